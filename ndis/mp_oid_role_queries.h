// What the private Wi-Fi Direct queries hand to the Wi-Fi Direct ports
// (mp_oid_role_queries.cpp; the BT-AMP port's answers are in
// ndis/p2p/port_roles.h), and the adapter's Wi-Fi Direct extra-element
// block those queries keep.
#pragma once

#include "ndis/port_main.h"

// ---- the Wi-Fi Direct ports' answers ---------------------------------------------------------------
// The device list as a byte array: adds to its byte count and total.
NDIS_STATUS WfdEnumBssList(MP_PORT* port, PVOID array, ULONG length);
// 0, or 0xC000000D on a port that is not a Wi-Fi Direct device port.
NDIS_STATUS WfdQueryDialogToken(MP_PORT* port, PUCHAR token);
// The listen channel written 4 bytes into the record.
NDIS_STATUS WfdQueryListenChannel(MP_PORT* port, PVOID record);
// 0xC0010015 for buffers of 15 bytes or less.
NDIS_STATUS WfdQueryPeer(MP_PORT* port, PVOID buffer, ULONG length, ULONG length_again, PULONG written,
                         PULONG needed);

// Frees the adapter's Wi-Fi Direct extra-element block (before the radio goes).
void MpFreeWfdExtraIe(MP_ADAPTER* adapter);
