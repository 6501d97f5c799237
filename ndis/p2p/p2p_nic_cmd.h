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
