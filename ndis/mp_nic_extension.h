// The NIC-specific extension: one OID carrying one command of the user-mode
// companions (a command code and its payload, short or long form). The
// dispatchers enter through MpNicSpecificExtension (query) and
// MpNicSpecificExtensionMethod (method), declared with the OID handlers.
#pragma once

#include "ndis/mp_oids.h"

constexpr ULONG MP_NIC_CMD_SPECTRAL_CONTROL = 0xFFA3000A;   // a spectral command record
constexpr ULONG MP_NIC_CMD_SPECTRAL_SCAN = 0xFFA3000B;      // channel-selection spectral scan with a full scan
constexpr ULONG MP_NIC_LONG_FORM_HEADER = 24;               // direction, code, 8 unused, written/read, needed

// The commands of the table whose handlers are not built yet, on a parsed
// command: the payload with its input and output lengths, the header length
// and payload offset added back to the counters. PASSIVE (the OID path).
NDIS_STATUS MpNicSpecificCommand(MP_PORT* port, ULONG code, ULONG direction, PVOID payload, ULONG input_length,
                                 ULONG output_length, ULONG header_length, ULONG payload_offset, PULONG written,
                                 PULONG read, PULONG needed);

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
