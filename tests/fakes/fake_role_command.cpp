// One role's NIC-specific command as the extension's form and lock tests
// meet it, by link-time wrapping: while a test scripts it (the handler hook
// or a status), the call is noted in the miniport fake's log and answered
// from its settings; otherwise the real command runs.
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/p2p/p2p_nic_cmd.h"
#include "tests/fakes/fake_miniport.h"

using kel_fake::miniport;

extern "C" {

NDIS_STATUS __real__Z17P2pNicCmdSetOppPsP8_MP_PORTPvjPjS2_(MP_PORT*, PVOID, ULONG, PULONG, PULONG);

NDIS_STATUS __wrap__Z17P2pNicCmdSetOppPsP8_MP_PORTPvjPjS2_(MP_PORT* port, PVOID payload, ULONG length, PULONG read,
                                                            PULONG needed)
{
    static const char kName[] = "P2pNicCmdSetOppPs";
    if (!miniport().on_handler && !miniport().status.count(kName))
        return __real__Z17P2pNicCmdSetOppPsP8_MP_PORTPvjPjS2_(port, payload, length, read, needed);
    *read = 0;
    *needed = 0;
    miniport().note(kName);
    miniport().handler_ports.push_back(port);
    if (miniport().on_handler)
        return miniport().on_handler(kName, port, payload, length, read, needed);
    return miniport().status_of(kName);
}

}  // extern "C"
