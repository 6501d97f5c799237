// The companion's NIC-specific commands that belong to the P2P-type ports
// (the extension's routing table reaches them): all of one form (port,
// payload, length, bytes written or read, bytes needed). PASSIVE.
#pragma once

#include "ndis/port_main.h"

// The P2P device port's creation and stop; the frame, listen and cancel
// commands; the group roles' power-save, absence and client settings, the
// capability query and the access-point role's channel choice.
#define P2P_NIC_COMMANDS(X) \
    X(P2pNicCmdDeviceOnOff) \
    X(P2pNicCmdDeviceStop) \
    \
    X(P2pNicCmdSendFrame) \
    X(P2pNicCmdSendAction) \
    X(P2pNicCmdSendTaggedAction) \
    X(P2pNicCmdRemainOnChannel) \
    X(P2pNicCmdStopListen) \
    X(P2pNicCmdCancel) \
    \
    X(P2pNicCmdVstaConfig) \
    X(P2pNicCmdSetOppPs) \
    X(P2pNicCmdSetCtWindow) \
    X(P2pNicCmdSetNoa) \
    X(P2pNicCmdQueryClient) \
    X(ApNicCmdSetPair) \
    X(ApNicCmdSetTriple) \

#define P2P_DECLARE_NIC_COMMAND(name) \
    NDIS_STATUS name(MP_PORT* port, PVOID payload, ULONG length, PULONG bytes_done, PULONG bytes_needed);
P2P_NIC_COMMANDS(P2P_DECLARE_NIC_COMMAND)

// The extension's routing table knows the same commands by these names.
#define P2P_NIC_COMMAND_ENTRIES(X) \
    X(P2pNicCmdSetList, P2pNicCmdSendFrame) \
    X(P2pNicCmdConfig22, P2pNicCmdSendAction) \
    X(P2pNicCmdConfig26, P2pNicCmdSendTaggedAction) \
    X(P2pNicCmdConfig16, P2pNicCmdRemainOnChannel) \
    X(P2pNicCmdDeviceEnable, P2pNicCmdStopListen) \
    X(P2pNicCmdQuery4, P2pNicCmdCancel) \
    X(P2pNicCmdSetMode2, P2pNicCmdSetOppPs) \
    X(P2pNicCmdSetMode1, P2pNicCmdSetCtWindow) \
    X(P2pNicCmdData, P2pNicCmdSetNoa)

#define P2P_DEFINE_NIC_COMMAND_ENTRY(name, command) \
    inline NDIS_STATUS name(MP_PORT* port, PVOID payload, ULONG length, PULONG bytes_done, PULONG bytes_needed) \
    { \
        return command(port, payload, length, bytes_done, bytes_needed); \
    }
P2P_NIC_COMMAND_ENTRIES(P2P_DEFINE_NIC_COMMAND_ENTRY)

// The companion's data frame record (an object header of type 0x80,
// revision 1 and size 16, the frame length at 4, the frame from 12) sent
// as the port's own frame; 0xC0010015 unless the frame lies inside the
// record. The bytes read are the record's. PASSIVE.
NDIS_STATUS P2pSendDataFrame(MP_PORT* port, const UCHAR* record, ULONG length, PULONG read);

// The client port's pass-throughs to its P2P client object (types 4 and 8):
// the client's status as 0 or 0xC0000001, also without a client object.
struct ieee80211_p2p_client_os_noa;
struct ieee80211_p2p_client_noa_record;
NDIS_STATUS P2pClientSetParam(MP_PORT* port, ULONG id, ULONG value);
NDIS_STATUS P2pClientSetNoa(MP_PORT* port, ULONG count, const struct ieee80211_p2p_client_os_noa* entries);
NDIS_STATUS P2pClientGetNoa(MP_PORT* port, struct ieee80211_p2p_client_noa_record* out);
