// What the private AMP queries hand to the BT-AMP port (mp_oid_role_queries.cpp),
// and the adapter's Wi-Fi Direct extra-element block the Wi-Fi Direct queries keep
// (the Wi-Fi Direct ports' answers are declared in ndis/p2p/port_roles.h).
#pragma once

#include "ndis/p2p/port_roles.h"
#include "ndis/port_main.h"

// ---- the BT-AMP port's answers -----------------------------------------------------------------------
// The local AMP association data; 0x80000005 with the needed length in *length.
NDIS_STATUS Amp11GetLocalAssocData(MP_PORT* port, PVOID buffer, PULONG length);
// The regulatory class and channel for the country string at the buffer's
// start, into bytes 3 and 4.
NDIS_STATUS Amp11GetRegulatoryInfo(MP_PORT* port, PVOID buffer, PULONG length);
// The port record (version, the port's value, channel once started).
NDIS_STATUS Amp11QueryPort(MP_PORT* port, PVOID record, ULONG length, PULONG written, PULONG needed);

// Frees the adapter's Wi-Fi Direct extra-element block (before the radio goes).
void MpFreeWfdExtraIe(MP_ADAPTER* adapter);
