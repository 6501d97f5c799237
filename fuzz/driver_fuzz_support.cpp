#include "fuzz/driver_fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sim_control.h"

namespace kel_fuzz {

[[noreturn]] void harness_failed(const char* step)
{
    std::fprintf(stderr, "fuzz harness: %s failed\n", step);
    std::abort();
}

kelsim::Scenario& driver()
{
    static kelsim::Scenario* s = [] {
        process_world();
        auto* made = new kelsim::Scenario(kelsim::ScenarioConfig());
        if (!made->up().ok())
            harness_failed("bring-up");
        if (!made->scan().ok())
            harness_failed("scan");
        if (!made->connect().ok())
            harness_failed("connect");
        made->set_packet_filter();
        return made;
    }();
    return *s;
}

void keep_connected()
{
    kelsim::Scenario& s = driver();
    if (s.ap().associated(s.chip_mac()))
        return;
    s.disconnect();
    s.connect();
    s.set_packet_filter();
}

void settle(int64_t ms) { plat::run_for_ms(ms); }

void process_world()
{
    static plat::World* world = [] {
        plat::set_verifier_sink([](const std::string& text) {
            std::fprintf(stderr, "platform verifier: %s\n", text.c_str());
            std::abort();
        });
        return new plat::World();   // for the life of the process
    }();
    (void)world;
}

NDIS_OID_REQUEST oid_request(ULONG type, ULONG oid, ULONG port, void* buffer, uint32_t length, uint32_t out_length,
                             PVOID id)
{
    NDIS_OID_REQUEST req{};
    req.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    req.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
    req.Header.Size = sizeof req;
    req.RequestType = type;
    req.PortNumber = port;
    req.RequestId = id;
    switch (type) {
    case NdisRequestSetInformation:
        req.DATA.SET_INFORMATION.Oid = oid;
        req.DATA.SET_INFORMATION.InformationBuffer = buffer;
        req.DATA.SET_INFORMATION.InformationBufferLength = length;
        break;
    case NdisRequestMethod:
        req.DATA.METHOD_INFORMATION.Oid = oid;
        req.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
        req.DATA.METHOD_INFORMATION.InputBufferLength = length;
        req.DATA.METHOD_INFORMATION.OutputBufferLength = out_length;
        break;
    default:
        req.DATA.QUERY_INFORMATION.Oid = oid;
        req.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
        req.DATA.QUERY_INFORMATION.InformationBufferLength = length;
        break;
    }
    return req;
}

}  // namespace kel_fuzz
