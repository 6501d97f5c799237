// The NIC-specific extension: one OID carrying one command of the user-mode
// companions (a command code and its payload, short or long form). The
// dispatchers enter through MpNicSpecificExtension (query) and
// MpNicSpecificExtensionMethod (method), declared with the OID handlers.
#pragma once

#include "ndis/mp_oids.h"

constexpr ULONG MP_NIC_CMD_SPECTRAL_CONTROL = 0xFFA3000A;   // a spectral command record
constexpr ULONG MP_NIC_CMD_SPECTRAL_SCAN = 0xFFA3000B;      // channel-selection spectral scan with a full scan
constexpr ULONG MP_NIC_LONG_FORM_HEADER = 24;               // direction, code, 8 unused, written/read, needed

// The virtual station's switches (its own file); the P2P-type ports' and
// the access-point role's commands are declared with their handlers. All of
// one form: (port, payload, length, bytes written or read, bytes needed).
// PASSIVE (the OID path).
#define MP_NIC_ROLE_COMMANDS(X) \
    X(P2pVstaNicCmdA) \
    X(P2pVstaNicCmdB) \

#define MP_DECLARE_NIC_ROLE_COMMAND(name) \
    NDIS_STATUS name(MP_PORT* port, PVOID payload, ULONG length, PULONG bytes_done, PULONG bytes_needed);
MP_NIC_ROLE_COMMANDS(MP_DECLARE_NIC_ROLE_COMMAND)

// The roles' other steps the commands use.
NDIS_STATUS P2pClientSetPowerMode(MP_PORT* port, ULONG value);
// The AP role's internal requests: 0 or 0xC000009A.
NDIS_STATUS VistaApQueueResetRequest(MP_PORT* port);
NDIS_STATUS VistaApQueueStartApRequest(MP_PORT* port);
// The OID tunnel's entries: the reset enables the role, the start-AP request disables its stand-in.
inline NDIS_STATUS VistaApQueueEnableRequest(MP_PORT* port) { return VistaApQueueResetRequest(port); }
inline NDIS_STATUS VistaApQueueDisableRequest(MP_PORT* port) { return VistaApQueueStartApRequest(port); }
// The station's CCX requests carried in the same OID: the vendor header
// test and the request's own handler (method form).
BOOLEAN StaCcxCheckVendorHeader(PVOID buffer, ULONG length);
NDIS_STATUS StaCcxNicSpecificRequest(MP_PORT* port, PVOID buffer, ULONG input_length, ULONG output_length,
                                     PULONG written, PULONG read, PULONG needed);

// The commands' own handlers (mp_nic_handlers.cpp), each with its checks
// before the port, the roles, the protocol layer or the hardware object.
NDIS_STATUS MpNicRoamCommand(MP_PORT* port, PVOID payload, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpNicReadDiagLog(MP_PORT* port, PVOID payload, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpNicGetTspecIe(MP_PORT* port, PVOID payload, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpNicSetPowerSave(MP_PORT* port, PVOID payload, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpNicSetHotspotIe(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpNicGetChannelList(MP_PORT* port, PVOID payload, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpOidSetAdditionalIeEx(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed);
// Vap parameter 47 of the port: set from the payload's first byte; the
// query only tells the one byte it needs.
NDIS_STATUS PortNicSpecificParam47(MP_PORT* port, BOOLEAN set, PVOID payload, ULONG length, PULONG done,
                                   PULONG needed);

// 0xFFA3000A: payload word 0 is the spectral command, its input follows and
// the answer overwrites it in place.
NDIS_STATUS MpNicSpectralControl(MP_PORT* port, PVOID payload, ULONG length, PULONG written, PULONG read,
                                 PULONG needed);

// 802.11r and 802.11k commands of station ports (0xFF100111 to 0xFF100113,
// 0xFF100210 to 0xFF100212): lengths and port type checked, then the
// station's handler. PASSIVE.
NDIS_STATUS MpNicSetFtAuthIes(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpNicSetFtAssocIes(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpNicSetFtRoamTarget(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpNicRrmSendRequest(MP_PORT* port, PVOID payload, ULONG length, PULONG read);
NDIS_STATUS MpNicRrmBeaconReport(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpNicNeighborReportRequest(MP_PORT* port, PVOID payload, ULONG length, PULONG read);
