/*
 * Builds and reads the CCX bytes that go with a scripted access point. ccx_ap_elements makes the
 * vendor elements and with_ccx puts them into a configuration; iapp_body and parse_iapp_body write
 * and read one shared layout, so a change to one needs the same change in the other. CcxAp filters
 * what the access point has stored and makes a deauthentication frame, which it returns to the
 * caller without sending it.
 */
#include "sim/peers/scripted_ccx_ap.h"

#include <algorithm>
#include <cstring>

#include "include/kel_ccx.h"
#include "sim/peers/scripted_frames.h"

namespace sim_peers {

namespace {

constexpr uint8_t kVendorElement = 221;
constexpr uint8_t kCcxVersionType = 3;
constexpr uint8_t kCcxCapabilityType = 20;
constexpr size_t kIappPrefix = sizeof KEL_CCX_IAPP_SNAP + 2;   // the prefix and a zero protocol id
constexpr size_t kIappHeader = 16;                              // length, type, subtype, two addresses

}  // namespace

std::vector<uint8_t> ccx_ap_elements(uint8_t version)
{
    std::vector<uint8_t> e;
    put_element(e, kVendorElement,
                {kCcxElementOui[0], kCcxElementOui[1], kCcxElementOui[2], kCcxVersionType, version});
    // Its byte 6, the first after the type (bit 0x2): the access point takes
    // fast roaming stations.
    put_element(e, kVendorElement,
                {kCcxElementOui[0], kCcxElementOui[1], kCcxElementOui[2], kCcxCapabilityType, 0x02, 0, 0});
    return e;
}

ApConfig with_ccx(ApConfig config, uint8_t version)
{
    const std::vector<uint8_t> e = ccx_ap_elements(version);
    config.elements.insert(config.elements.end(), e.begin(), e.end());
    return config;
}

std::vector<uint8_t> iapp_body(const Iapp& iapp)
{
    std::vector<uint8_t> b(KEL_CCX_IAPP_SNAP, KEL_CCX_IAPP_SNAP + sizeof KEL_CCX_IAPP_SNAP);
    b.insert(b.end(), {0, 0});
    // The length counts the header and payload but not the prefix: 4 payload bytes give 20,
    // written 00 14. The largest payload parse_iapp_body takes back is 4079 bytes, since 4079 + 16
    // is 0x0FFF.
    const uint16_t length = (uint16_t)(kIappHeader + iapp.payload.size());
    b.insert(b.end(), {(uint8_t)(length >> 8), (uint8_t)length, iapp.type, iapp.subtype});
    b.insert(b.end(), iapp.dst.begin(), iapp.dst.end());
    b.insert(b.end(), iapp.src.begin(), iapp.src.end());
    b.insert(b.end(), iapp.payload.begin(), iapp.payload.end());
    return b;
}

bool parse_iapp_body(const std::vector<uint8_t>& body, Iapp* out)
{
    // The size test has to come first: it keeps the prefix comparison and the header reads inside
    // the body, and keeps body.size() - at from wrapping below zero.
    if (body.size() < kIappPrefix + kIappHeader ||
        !std::equal(KEL_CCX_IAPP_SNAP, KEL_CCX_IAPP_SNAP + sizeof KEL_CCX_IAPP_SNAP, body.begin()))
        return false;
    const size_t at = kIappPrefix;
    const size_t length = (size_t)body[at] << 8 | body[at + 1];
    if ((length & 0xF000) || length < kIappHeader || length > body.size() - at)
        return false;
    out->type = body[at + 2];
    out->subtype = body[at + 3];
    std::copy_n(body.begin() + at + 4, 6, out->dst.begin());
    std::copy_n(body.begin() + at + 10, 6, out->src.begin());
    // Bytes past the stated length are dropped, and a length of 16 gives an empty payload. Nothing
    // is written to out before the checks have passed, so a refused body leaves it as it was.
    out->payload.assign(body.begin() + at + kIappHeader, body.begin() + at + length);
    return true;
}

std::vector<std::pair<Mac, Iapp>> CcxAp::iapp_received() const
{
    std::vector<std::pair<Mac, Iapp>> out;
    // The stored data is parsed anew on each call. The Mac of a pair is the data frame's sender,
    // which need not equal the src in the IAPP header.
    for (const DataReceived& d : ap_.data_received()) {
        Iapp iapp;
        if (parse_iapp_body(d.body, &iapp))
            out.emplace_back(d.from, iapp);
    }
    return out;
}

Frame CcxAp::broadcast_deauth(uint16_t reason)
{
    const Mac& bssid = ap_.config().bssid;
    Frame f = mgmt_header(kDeauth, kBroadcastMac, bssid, bssid, seq_++);
    put_le16(f, reason);
    return f;
}

}  // namespace sim_peers
