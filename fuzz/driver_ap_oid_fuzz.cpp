// The access point's OIDs through the host into the whole driver running a
// soft AP with one scripted station associated: any buffer for the decision
// (direct), excluded list, additional elements, peer disassociation, peer
// information, BSS list, auto-configuration, WPS, media streaming and start
// OIDs. The input: per request a selector byte (the OID and request type by
// index in the table below), a 16-bit buffer length (at most 4096; a
// method's output length follows), then the buffer's bytes (the rest zero).
// The buffer has its own exact size, so an access past its length is a
// sanitizer report. Several requests may follow one another; the station
// joins again when one sent it away. Each input runs under the leak
// check.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/driver_fuzz_support.h"
#include "fuzz/fuzz_support.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/mp_oids.h"
#include "ndis/port_main.h"
#include "platform/host/host.h"
#include "platform/sim_control.h"
#include "tools/kelsim/scenario.h"

namespace {

constexpr uint32_t kMaxBuffer = 4096;
constexpr ULONG kDecisionOid = 0x0E030106;
constexpr ULONG kStartApOid = 0x0E030102;
constexpr NDIS_STATUS kRequestReceived = (NDIS_STATUS)0x40030011;
const char kSsid[] = "kelfuzz";

struct ApOid {
    ULONG type;
    ULONG oid;
    bool direct;
};

const ApOid kOids[] = {
    {NdisRequestSetInformation, kDecisionOid, true},
    {NdisRequestSetInformation, OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, false},
    {NdisRequestQueryInformation, OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, false},
    {NdisRequestSetInformation, OID_DOT11_ADDITIONAL_IE, false},
    {NdisRequestQueryInformation, OID_DOT11_ADDITIONAL_IE, false},
    {NdisRequestSetInformation, OID_DOT11_DISASSOCIATE_PEER_REQUEST, false},
    {NdisRequestQueryInformation, OID_DOT11_ENUM_PEER_INFO, false},
    {NdisRequestMethod, OID_DOT11_ENUM_BSS_LIST, false},
    {NdisRequestSetInformation, OID_DOT11_AUTO_CONFIG_ENABLED, false},
    {NdisRequestQueryInformation, OID_DOT11_AUTO_CONFIG_ENABLED, false},
    {NdisRequestSetInformation, OID_DOT11_WPS_ENABLED, false},
    {NdisRequestSetInformation, OID_DOT11_MEDIA_STREAMING_ENABLED, false},
    {NdisRequestQueryInformation, OID_DOT11_MEDIA_STREAMING_ENABLED, false},
    {NdisRequestSetInformation, kStartApOid, false},
};
constexpr size_t kOidCount = sizeof kOids / sizeof kOids[0];

std::vector<uint8_t> le32(ULONG v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

std::vector<uint8_t> dot11_list(ULONG value)
{
    std::vector<uint8_t> b = {0x80, 1, 16, 0};
    for (ULONG v : {1u, 1u, value}) {
        const std::vector<uint8_t> x = le32(v);
        b.insert(b.end(), x.begin(), x.end());
    }
    return b;
}

NDIS_OID_REQUEST request(ULONG type, ULONG oid, void* buffer, uint32_t length, uint32_t out_length)
{
    return kel_fuzz::oid_request(type, oid, 0, buffer, length, out_length, (PVOID)0xA9);
}

// The process's soft AP: the port made an access point (open, the SSID),
// started, the scripted station associated with the host accepting it.
kelsim::Scenario& soft_ap()
{
    static kelsim::Scenario* s = [] {
        kel_fuzz::process_world();
        kelsim::ScenarioConfig config;
        config.ap.channel = 1;
        config.scripted_station = true;
        config.station_channel = 11;
        config.station_ssid = kSsid;
        config.adapter_parameters = {{u"defaultApChannel", 11}, {u"defaultApPhyMode", 8}};
        auto* made = new kelsim::Scenario(config);
        if (!made->up().ok())
            kel_fuzz::harness_failed("bring-up");
        made->adapter()->set_indication_hook([made](const host::StatusRecord& r) {
            if (r.code != kRequestReceived || r.buffer.size() < 10)
                return;
            std::vector<uint8_t> d(24, 0);
            d[0] = 0x80;
            d[1] = 1;
            d[2] = 24;
            std::memcpy(&d[4], &r.buffer[4], 6);
            d[10] = 1;
            NDIS_OID_REQUEST req = request(NdisRequestSetInformation, kDecisionOid, d.data(), 24, 0);
            made->host().direct_oid_request(made->adapter(), &req);
        });
        std::vector<uint8_t> mode = le32(0);
        const std::vector<uint8_t> ap = le32(DOT11_OPERATION_MODE_EXTENSIBLE_AP);
        mode.insert(mode.end(), ap.begin(), ap.end());
        std::vector<uint8_t> ssid = {0x80, 1, 52, 0, 1, 0, 0, 0, 1, 0, 0, 0, (uint8_t)(sizeof kSsid - 1), 0, 0, 0};
        ssid.insert(ssid.end(), kSsid, kSsid + sizeof kSsid - 1);
        ssid.resize(52, 0);
        if (made->set_oid(0, OID_DOT11_CURRENT_OPERATION_MODE, mode) != NDIS_STATUS_SUCCESS ||
            made->set_oid(0, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, dot11_list(1)) != NDIS_STATUS_SUCCESS ||
            made->set_oid(0, OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, dot11_list(0)) != NDIS_STATUS_SUCCESS ||
            made->set_oid(0, OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, dot11_list(0)) != NDIS_STATUS_SUCCESS ||
            made->set_oid(0, OID_DOT11_DESIRED_SSID_LIST, ssid) != NDIS_STATUS_SUCCESS)
            kel_fuzz::harness_failed("access-point configuration");
        if (made->set_oid(0, kStartApOid, {}) != NDIS_STATUS_SUCCESS)
            kel_fuzz::harness_failed("start");
        plat::run_for_ms(300);
        if (!made->scripted_station_joins())
            kel_fuzz::harness_failed("station");
        return made;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kelsim::Scenario& s = soft_ap();
    const auto rejoin = [&s] {
        if (s.scripted_station()->state() != sim_peers::ScriptedStation::State::Associated)
            s.scripted_station_joins();
    };
    rejoin();
    kel_fuzz::leak_checked([&] {
        kel_fuzz::Input in{data, size};
        for (int requests = 0; requests < 4 && !in.empty(); requests++) {
            const ApOid& o = kOids[in.u8() % kOidCount];
            const uint32_t len = in.u16() % (kMaxBuffer + 1);
            const uint32_t out_len = o.type == NdisRequestMethod ? in.u16() % (kMaxBuffer + 1) : 0;
            const uint32_t room = len > out_len ? len : out_len;
            std::vector<uint8_t> buffer(room);
            in.take(buffer.data(), len);
            NDIS_OID_REQUEST req = request(o.type, o.oid, buffer.empty() ? nullptr : buffer.data(), len, out_len);
            kel_fuzz::request(s, req, o.direct);
            plat::run_for_ms(1);
        }
        rejoin();
    });
    return 0;
}
