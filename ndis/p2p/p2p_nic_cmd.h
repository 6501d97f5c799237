// The companion's NIC-specific commands that belong to the P2P-type ports
// (the extension's routing table reaches them): all of one form (port,
// payload, length, bytes written or read, bytes needed). PASSIVE.
#pragma once

#include "ndis/port_main.h"

#define P2P_NIC_COMMANDS(X) \
    X(P2pNicCmdDeviceOnOff) \
    X(P2pNicCmdDeviceStop)

#define P2P_DECLARE_NIC_COMMAND(name) \
    NDIS_STATUS name(MP_PORT* port, PVOID payload, ULONG length, PULONG bytes_done, PULONG bytes_needed);
P2P_NIC_COMMANDS(P2P_DECLARE_NIC_COMMAND)
