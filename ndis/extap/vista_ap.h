// The AP role on a station port: an access-point port a user-mode companion
// runs while the operating system's 802.11 service still talks station
// OIDs to it. The role answers them with a simulated connection to a
// presented BSSID, relays the port's indications and the stations' EAPOL
// frames to the companion, translates data frames between the two views,
// sends the companion's frames, and queues the internal requests that
// start the access point and later take the port back to a station.
#pragma once

#include "ndis/p2p/p2p_vsta.h"

constexpr UCHAR VISTA_AP_BSSID_BITS = 0x0E;        // ORed into the presented BSSID's first byte
constexpr ULONG VISTA_AP_RELAY_ROOM = 256;         // relays up to this size use the record's buffer
constexpr ULONG VISTA_AP_LINK_SPEED = 54000000;    // bit/s of the simulated connection
constexpr ULONG OID_KEL_VISTA_AP_SEND_FRAME = 0xFFA30009;

// The role's record (tag "VtAp"), held by the access-point port.
typedef struct _VISTA_AP {
    P2P_PRESENTED_LINK Link;
    UCHAR ApStarted;                   // a start request went through; cleared when a reset passes. OID path
    UCHAR StartedInternally;           // set with ApStarted; cleared by the simulated disconnect. OID path
    // The relays' own buffer, taken by one relay at a time (a DPC's relay
    // meeting another finds it busy and allocates instead). Interlocked.
    volatile LONG RelayBusy;
    UCHAR RelayBuffer[VISTA_AP_RELAY_ROOM];
} VISTA_AP;

// ---- the record (PASSIVE) ---------------------------------------------------------------------
// 0, or 0xC000009A (NDIS 6.20 and later without the feature, no memory).
NDIS_STATUS VistaApAllocate(MP_PORT* port);
void VistaApFree(MP_PORT* port);
VISTA_AP* VistaApOf(MP_PORT* port);
// True with the record active and its simulated connection made.
BOOLEAN VistaApIsActive(MP_PORT* port);

// ---- the hooks the miniport core calls ------------------------------------------------------
// 0xC0010017 with *handled FALSE: not handled; else the request's answer.
NDIS_STATUS VistaApOidFilter(MP_PORT* port, PNDIS_OID_REQUEST request, BOOLEAN inner, PBOOLEAN handled);
// Relays a copy when the record is active; always FALSE (the port indicates too).
BOOLEAN VistaApIndicateStatus(MP_PORT* port, NDIS_STATUS code, PVOID request_id, PVOID buffer, ULONG size);
void VistaApReceive(MP_PORT* port, struct _NET_BUFFER_LIST** chain, ULONG* count, ULONG flags);
void VistaApSend(MP_PORT* port, struct _NET_BUFFER_LIST* nbl);
// The indication straight to NDIS, bypassing the roles.
void VistaApIndicateRaw(MP_PORT* port, NDIS_STATUS code, PVOID request_id, PVOID buffer, ULONG length);

// ---- internal requests, appended to the port's queue: 0 or 0xC000009A ------------------------
// The method request of OID_DOT11_RESET_REQUEST (type 3, the vap's address, default MIB).
NDIS_STATUS VistaApQueueResetRequest(MP_PORT* port);
// The set request of OID_DOT11_START_AP_REQUEST without a buffer.
NDIS_STATUS VistaApQueueStartApRequest(MP_PORT* port);
// The set request of OID_DOT11_CURRENT_OPERATION_MODE to the extensible station.
NDIS_STATUS VistaApQueueOpModeRequest(MP_PORT* port);
