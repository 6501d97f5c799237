// The BT-AMP port's targets of the private OIDs as the miniport's handler
// tests meet them, by link-time wrapping: on a port that is not an AMP port
// (the handler rows are driven on the station port) or when a test scripts
// the step (a status or the handler hook), the call is noted in the
// miniport fake's log and answered from its settings; otherwise the real
// step runs.
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/p2p/port_roles.h"
#include "tests/fakes/fake_miniport.h"

using kel_fake::miniport;

namespace {

bool scripted(MP_PORT* port, const char* name)
{
    // Any one of the three conditions selects the script. The hook takes over all the steps at
    // once, a stored status only its own: one set for Amp11AddPeer leaves Amp11RemovePeer real on
    // an AMP port. The presence of the entry counts, not its value, so a stored success also keeps
    // the real step from running.
    return port->PortType != MP_PORT_TYPE_AMP || miniport().on_handler || miniport().status.count(name);
}

NDIS_STATUS answer(const char* name, MP_PORT* port, PVOID buffer, ULONG length, PULONG a, PULONG b)
{
    // Both counters are zeroed before the hook runs, so a script that leaves them alone, or a
    // plain status answer, reports nothing written and nothing needed. Steps without counters pass
    // null.
    if (a)
        *a = 0;
    if (b)
        *b = 0;
    // The name and port are logged ahead of the hook, so a hook that looks at the log finds its
    // own call there.
    miniport().note(name);
    miniport().handler_ports.push_back(port);
    if (miniport().on_handler)
        return miniport().on_handler(name, port, buffer, length, a, b);
    return miniport().status_of(name);
}

// A length in-out word is handed to the script as its first counter.
NDIS_STATUS length_in_out(const char* name, MP_PORT* port, PVOID buffer, PULONG length)
{
    miniport().note(name);
    miniport().handler_ports.push_back(port);
    // The caller's word goes in twice, by value as the buffer's length and by address as the first
    // counter. Unlike in answer it is not zeroed, since it carries the input size: with 64 in it
    // the hook sees a length of 64 and may overwrite the word. Without a hook the word keeps its
    // value.
    if (miniport().on_handler)
        return miniport().on_handler(name, port, buffer, *length, length, nullptr);
    return miniport().status_of(name);
}

}  // namespace

extern "C" {

// The linker's wrap option sends calls of a symbol to its __wrap_ name and binds the __real_ name
// to the original. The names contain the mangled C++ signature, so changing a target's parameter
// types means changing both names here.
NDIS_STATUS __real__Z14Amp11StartPortP8_MP_PORTPK11_DOT11_SSIDPKhh(MP_PORT*, const DOT11_SSID*, const UCHAR*, UCHAR);
NDIS_STATUS __real__Z20Amp11StopPortRequestP8_MP_PORT(MP_PORT*);
NDIS_STATUS __real__Z12Amp11AddPeerP8_MP_PORTPKhh(MP_PORT*, const UCHAR*, UCHAR);
NDIS_STATUS __real__Z15Amp11RemovePeerP8_MP_PORTPKh(MP_PORT*, const UCHAR*);
NDIS_STATUS __real__Z22Amp11SetShortRangeModeP8_MP_PORTtPv(MP_PORT*, USHORT, PVOID);
NDIS_STATUS __real__Z22Amp11GetLocalAssocDataP8_MP_PORTPvPj(MP_PORT*, PVOID, PULONG);
NDIS_STATUS __real__Z22Amp11GetRegulatoryInfoP8_MP_PORTPvPj(MP_PORT*, PVOID, PULONG);
NDIS_STATUS __real__Z14Amp11QueryPortP8_MP_PORTPvjPjS2_(MP_PORT*, PVOID, ULONG, PULONG, PULONG);

NDIS_STATUS __wrap__Z14Amp11StartPortP8_MP_PORTPK11_DOT11_SSIDPKhh(MP_PORT* port, const DOT11_SSID* ssid,
                                                                   const UCHAR* country, UCHAR channel)
{
    if (!scripted(port, "Amp11StartPort"))
        return __real__Z14Amp11StartPortP8_MP_PORTPK11_DOT11_SSIDPKhh(port, ssid, country, channel);
    // The hook's arguments have no place for the channel, so it is kept in nic_values, on the
    // scripted path only. The country is not recorded.
    miniport().nic_values.push_back(channel);
    return answer("Amp11StartPort", port, (PVOID)ssid, sizeof *ssid, nullptr, nullptr);
}

NDIS_STATUS __wrap__Z20Amp11StopPortRequestP8_MP_PORT(MP_PORT* port)
{
    if (!scripted(port, "Amp11StopPortRequest"))
        return __real__Z20Amp11StopPortRequestP8_MP_PORT(port);
    return answer("Amp11StopPortRequest", port, nullptr, 0, nullptr, nullptr);
}

NDIS_STATUS __wrap__Z12Amp11AddPeerP8_MP_PORTPKhh(MP_PORT* port, const UCHAR* peer, UCHAR joining)
{
    if (!scripted(port, "Amp11AddPeer"))
        return __real__Z12Amp11AddPeerP8_MP_PORTPKhh(port, peer, joining);
    miniport().nic_values.push_back(joining);
    return answer("Amp11AddPeer", port, (PVOID)peer, 6, nullptr, nullptr);
}

NDIS_STATUS __wrap__Z15Amp11RemovePeerP8_MP_PORTPKh(MP_PORT* port, const UCHAR* peer)
{
    if (!scripted(port, "Amp11RemovePeer"))
        return __real__Z15Amp11RemovePeerP8_MP_PORTPKh(port, peer);
    return answer("Amp11RemovePeer", port, (PVOID)peer, 6, nullptr, nullptr);
}

NDIS_STATUS __wrap__Z22Amp11SetShortRangeModeP8_MP_PORTtPv(MP_PORT* port, USHORT power, PVOID peer)
{
    if (!scripted(port, "Amp11SetShortRangeMode"))
        return __real__Z22Amp11SetShortRangeModeP8_MP_PORTtPv(port, power, peer);
    miniport().nic_values.push_back(power);
    // The peer is passed with length 0, so a hook cannot take the address size from it as it can
    // for Amp11AddPeer, which passes 6.
    return answer("Amp11SetShortRangeMode", port, peer, 0, nullptr, nullptr);
}

NDIS_STATUS __wrap__Z22Amp11GetLocalAssocDataP8_MP_PORTPvPj(MP_PORT* port, PVOID buffer, PULONG length)
{
    if (!scripted(port, "Amp11GetLocalAssocData"))
        return __real__Z22Amp11GetLocalAssocDataP8_MP_PORTPvPj(port, buffer, length);
    return length_in_out("Amp11GetLocalAssocData", port, buffer, length);
}

NDIS_STATUS __wrap__Z22Amp11GetRegulatoryInfoP8_MP_PORTPvPj(MP_PORT* port, PVOID buffer, PULONG length)
{
    if (!scripted(port, "Amp11GetRegulatoryInfo"))
        return __real__Z22Amp11GetRegulatoryInfoP8_MP_PORTPvPj(port, buffer, length);
    return length_in_out("Amp11GetRegulatoryInfo", port, buffer, length);
}

NDIS_STATUS __wrap__Z14Amp11QueryPortP8_MP_PORTPvjPjS2_(MP_PORT* port, PVOID record, ULONG length, PULONG written,
                                                        PULONG needed)
{
    if (!scripted(port, "Amp11QueryPort"))
        return __real__Z14Amp11QueryPortP8_MP_PORTPvjPjS2_(port, record, length, written, needed);
    return answer("Amp11QueryPort", port, record, length, written, needed);
}

}  // extern "C"
