#include "sim/peers/scripted_p2p_device.h"

#include <algorithm>

namespace sim_peers {

namespace {

constexpr uint8_t kAction = 13;

void attr(std::vector<uint8_t>& out, uint8_t id, const std::vector<uint8_t>& body)
{
    out.push_back(id);
    out.push_back((uint8_t)body.size());
    out.push_back((uint8_t)(body.size() >> 8));
    out.insert(out.end(), body.begin(), body.end());
}

void wattr(std::vector<uint8_t>& out, uint16_t type, const std::vector<uint8_t>& body)
{
    out.push_back((uint8_t)(type >> 8));
    out.push_back((uint8_t)type);
    out.push_back((uint8_t)(body.size() >> 8));
    out.push_back((uint8_t)body.size());
    out.insert(out.end(), body.begin(), body.end());
}

// A vendor element of the OUI and type around the body.
void vendor(Frame& f, const std::vector<uint8_t>& oui_type, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> e = oui_type;
    e.insert(e.end(), body.begin(), body.end());
    put_element(f, 221, e);
}

const std::vector<uint8_t> kP2pOui = {0x50, 0x6F, 0x9A, 0x09};
const std::vector<uint8_t> kWscOui = {0x00, 0x50, 0xF2, 0x04};
const std::vector<uint8_t> kCountry = {'X', 'X', 0x04};

}  // namespace

std::vector<uint8_t> ScriptedP2pDevice::device_info() const
{
    std::vector<uint8_t> b(config_.mac.begin(), config_.mac.end());
    b.push_back(0x01);   // config methods: PBC, display, keypad
    b.push_back(0x88);
    b.insert(b.end(), config_.primary_type.begin(), config_.primary_type.end());
    b.push_back(0);      // no secondary types
    b.push_back(0x10);
    b.push_back(0x11);
    b.push_back((uint8_t)(config_.name.size() >> 8));
    b.push_back((uint8_t)config_.name.size());
    b.insert(b.end(), config_.name.begin(), config_.name.end());
    return b;
}

std::vector<uint8_t> ScriptedP2pDevice::p2p_element(bool with_listen) const
{
    std::vector<uint8_t> a;
    attr(a, 2, {0x25, 0x00});   // service discovery, client discoverability, invitation
    if (with_listen) {
        std::vector<uint8_t> l = kCountry;
        l.push_back(config_.listen_class);
        l.push_back(config_.listen_channel);
        attr(a, 6, l);
    }
    attr(a, 13, device_info());
    return a;
}

std::vector<uint8_t> ScriptedP2pDevice::wsc_element(bool probe) const
{
    std::vector<uint8_t> w;
    wattr(w, 0x104A, {0x10});                       // version
    if (probe)
        wattr(w, 0x103A, {0x00});                   // request type: enrollee, info only
    else
        wattr(w, 0x1044, {0x01});                   // not configured
    wattr(w, 0x1008, {0x01, 0x88});                 // config methods
    wattr(w, 0x1047, std::vector<uint8_t>(16, 0x5C));   // UUID-E
    wattr(w, 0x1054, std::vector<uint8_t>(config_.primary_type.begin(), config_.primary_type.end()));
    wattr(w, 0x103C, {0x01});                       // RF bands: 2.4 GHz
    wattr(w, 0x1011, std::vector<uint8_t>(config_.name.begin(), config_.name.end()));
    if (probe && config_.request_type)
        wattr(w, 0x106A, std::vector<uint8_t>(config_.requested_type.begin(), config_.requested_type.end()));
    return w;
}

Frame ScriptedP2pDevice::probe_request_elements() const
{
    Frame f;
    put_element(f, 0, {'D', 'I', 'R', 'E', 'C', 'T', '-'});
    if (config_.only_11b)
        put_element(f, 1, {0x82, 0x84, 0x8B, 0x96});
    else
        put_element(f, 1, {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    put_element(f, 3, {config_.listen_channel});
    vendor(f, kP2pOui, p2p_element(true));
    vendor(f, kWscOui, wsc_element(true));
    return f;
}

Frame ScriptedP2pDevice::probe_request()
{
    Frame f = mgmt_header(kProbeReq, kBroadcastMac, config_.mac, kBroadcastMac, seq_++);
    const Frame e = probe_request_elements();
    f.insert(f.end(), e.begin(), e.end());
    return f;
}

Frame ScriptedP2pDevice::probe_response(const Mac& to, uint64_t tsf_us)
{
    Frame f = mgmt_header(kProbeResp, to, config_.mac, config_.mac, seq_++);
    put_bss_fixed_fields(f, tsf_us, 100, 0x0000);
    put_element(f, 0, {'D', 'I', 'R', 'E', 'C', 'T', '-'});
    put_element(f, 1, {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    put_element(f, 3, {config_.listen_channel});
    vendor(f, kWscOui, wsc_element(false));
    vendor(f, kP2pOui, p2p_element(false));
    return f;
}

Frame ScriptedP2pDevice::beacon(uint64_t tsf_us)
{
    Frame f = mgmt_header(kBeacon, kBroadcastMac, config_.go_mac, config_.go_mac, seq_++);
    put_bss_fixed_fields(f, tsf_us, 100, 0x0011);   // ESS, privacy
    put_element(f, 0, std::vector<uint8_t>(config_.group_ssid.begin(), config_.group_ssid.end()));
    put_element(f, 1, {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    put_element(f, 3, {config_.listen_channel});
    put_element(f, 5, {0, 1, 0, 0});
    std::vector<uint8_t> a;
    attr(a, 2, {0x25, 0x09});   // group owner, persistent group
    attr(a, 3, std::vector<uint8_t>(config_.mac.begin(), config_.mac.end()));
    vendor(f, kP2pOui, a);
    return f;
}

Frame ScriptedP2pDevice::public_action(const Mac& to, const std::vector<uint8_t>& body)
{
    Frame f = mgmt_header(kAction, to, config_.mac, to, seq_++);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

Frame ScriptedP2pDevice::retransmission(const Frame& f)
{
    Frame r = f;
    if (r.size() > 1)
        r[1] |= 0x08;
    return r;
}

std::vector<uint8_t> ScriptedP2pDevice::go_negotiation_request_body(uint8_t dialog_token) const
{
    std::vector<uint8_t> b = {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, 0x00, dialog_token};
    std::vector<uint8_t> a;
    attr(a, 2, {0x25, 0x00});
    attr(a, 4, {(uint8_t)((7 << 1) | 1)});
    attr(a, 5, {100, 20});
    std::vector<uint8_t> l = kCountry;
    l.push_back(config_.listen_class);
    l.push_back(config_.listen_channel);
    attr(a, 6, l);
    attr(a, 9, std::vector<uint8_t>(config_.mac.begin(), config_.mac.end()));
    std::vector<uint8_t> cl = kCountry;
    cl.insert(cl.end(), {81, 3, 1, 6, 11});
    attr(a, 11, cl);
    attr(a, 13, device_info());
    std::vector<uint8_t> op = kCountry;
    op.insert(op.end(), {81, 6});
    attr(a, 17, op);
    std::vector<uint8_t> e = kP2pOui;
    e.insert(e.end(), a.begin(), a.end());
    b.push_back(221);
    b.push_back((uint8_t)e.size());
    b.insert(b.end(), e.begin(), e.end());
    return b;
}

std::vector<Frame> ScriptedP2pDevice::heard_to_me(uint8_t subtype) const
{
    std::vector<Frame> out;
    for (const Frame& f : heard_)
        if (f.size() >= kMgmtHdrLen && (f[0] & 0x0C) == 0 && (f[0] >> 4) == subtype &&
            std::equal(config_.mac.begin(), config_.mac.end(), f.begin() + 4))
            out.push_back(f);
    return out;
}

std::vector<P2pActionSeen> ScriptedP2pDevice::heard_p2p_actions() const
{
    static const uint8_t kHead[6] = {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09};
    std::vector<P2pActionSeen> out;
    for (const Frame& f : heard_to_me(0x0D)) {
        const size_t body = kMgmtHdrLen;
        if (f.size() < body + 8 || !std::equal(kHead, kHead + 6, f.begin() + body))
            continue;
        P2pActionSeen seen;
        seen.subtype = f[body + 6];
        seen.dialog_token = f[body + 7];
        // The bodies of the P2P elements, joined.
        std::vector<uint8_t> joined;
        size_t pos = body + 8;
        while (pos < f.size()) {
            if (pos + 2 > f.size() || pos + 2 + f[pos + 1] > f.size()) {
                seen.malformed = true;
                break;
            }
            const uint8_t len = f[pos + 1];
            if (f[pos] == 0xDD && len >= 4 && f[pos + 2] == 0x50 && f[pos + 3] == 0x6F && f[pos + 4] == 0x9A &&
                f[pos + 5] == 0x09)
                joined.insert(joined.end(), f.begin() + (long)pos + 6, f.begin() + (long)pos + 2 + len);
            pos += 2u + len;
        }
        for (size_t a = 0; a < joined.size();) {
            if (a + 3 > joined.size()) {
                seen.malformed = true;
                break;
            }
            const size_t alen = joined[a + 1] | (size_t)joined[a + 2] << 8;
            if (a + 3 + alen > joined.size()) {
                seen.malformed = true;
                break;
            }
            seen.attributes.push_back(joined[a]);
            a += 3 + alen;
        }
        out.push_back(seen);
    }
    return out;
}

}  // namespace sim_peers
