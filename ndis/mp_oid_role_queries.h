// What the private Wi-Fi Direct and AMP queries hand to the Wi-Fi Direct and
// BT-AMP ports (mp_oid_role_queries.cpp), and the adapter's Wi-Fi Direct
// extra-element block those queries keep.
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
