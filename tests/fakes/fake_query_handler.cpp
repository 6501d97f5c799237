// The multi-domain capability query as the dispatcher's tests meet it, by
// link-time wrapping: while a test scripts it (a status or the handler
// hook) the call is noted in the miniport fake's log and answered from its
// settings; otherwise the real handler answers.
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/mp_oid_handlers.h"
#include "tests/fakes/fake_miniport.h"

using kel_fake::miniport;

extern "C" {

NDIS_STATUS __real__Z44MpQueryDot11MultiDomainCapabilityImplementedP8_MP_PORTPvjPjS2_(MP_PORT*, PVOID, ULONG, PULONG,
                                                                                      PULONG);

NDIS_STATUS __wrap__Z44MpQueryDot11MultiDomainCapabilityImplementedP8_MP_PORTPvjPjS2_(MP_PORT* port, PVOID buffer,
                                                                                      ULONG length, PULONG written,
                                                                                      PULONG needed)
{
    static const char kName[] = "MpQueryDot11MultiDomainCapabilityImplemented";
    if (!miniport().on_handler && !miniport().status.count(kName))
        return __real__Z44MpQueryDot11MultiDomainCapabilityImplementedP8_MP_PORTPvjPjS2_(port, buffer, length,
                                                                                         written, needed);
    *written = 0;
    *needed = 0;
    miniport().note(kName);
    miniport().handler_ports.push_back(port);
    if (miniport().on_handler)
        return miniport().on_handler(kName, port, buffer, length, written, needed);
    return miniport().status_of(kName);
}

}  // extern "C"
