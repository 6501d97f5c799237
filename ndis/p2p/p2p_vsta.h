// The P2P virtual station: a port a user-mode companion runs (station, AP,
// station role or AP role) shown to the operating system as a station
// connected to one fixed network. Its OID pre-filter answers the station
// OIDs with a simulated connection, its relay hands the port's indications
// to the companion, and its receive and send hooks translate the addresses
// of data frames between the two views. The simulated connection and the
// frame translations are shared with the AP role on a station port.
#pragma once

#include "ndis/mp_dot11_records.h"
#include "ndis/p2p/p2p_private_tags.h"
#include "ndis/port_main.h"

// The network both station-port roles present: the OID path writes it, the
// data-path hooks read Connected.
typedef struct _P2P_PRESENTED_LINK {
    UCHAR Active;
    volatile LONG Connected;           // 1 after the simulated connection; interlocked
    ULONGLONG ConnectTimeMs;           // OID path only
    ULONG AuthAlgorithm;               // 1 open
    ULONG UnicastCipher;
    ULONG MulticastCipher;
    DOT11_SSID Ssid;                   // OID path only
    UCHAR PresentedBssid[6];
    UCHAR OwnAddress[6];
} P2P_PRESENTED_LINK;

// The virtual-station record (tag "P2pV"), held by the port header.
typedef struct _P2P_VSTA {
    P2P_PRESENTED_LINK Link;
    // The port's real association (station types): written by the relay of
    // its association completions, read by the hooks per frame.
    kdl_os_spinlock RealLock;
    UCHAR RealLinkUp;                  // RealLock
    UCHAR RealBssid[6];                // RealLock
} P2P_VSTA;

constexpr ULONG P2P_RELAY_HEAD = MP_PRIVATE_PAYLOAD_HEADER;   // length, signature, code, data length
constexpr UCHAR P2P_VSTA_BSSID_BITS = 0x1E;        // ORed into the presented BSSID's first byte
constexpr ULONG P2P_PRESENTED_LINK_QUALITY = 80;

// ---- the record (PASSIVE) ---------------------------------------------------------------------
// 0, or 0xC000009A (NDIS 6.20 and later without the virtual-station feature,
// no memory); an existing record is kept.
NDIS_STATUS P2pVstaAllocate(MP_PORT* port);
void P2pVstaFree(MP_PORT* port);
BOOLEAN P2pVstaIsActive(MP_PORT* port);
inline P2P_VSTA* P2pVstaOf(MP_PORT* port) { return (P2P_VSTA*)port->VirtualStationRecord; }

// ---- the hooks the miniport core calls --------------------------------------------------------
// 0xC0010017 with *handled FALSE: not handled; else the request's answer.
NDIS_STATUS P2pVstaOidFilter(MP_PORT* port, PNDIS_OID_REQUEST request, BOOLEAN inner, PBOOLEAN handled);
// True when consumed (relayed or dropped). Up to DISPATCH.
BOOLEAN P2pVstaIndicateStatus(MP_PORT* port, NDIS_STATUS code, PVOID request_id, PVOID buffer, ULONG size);
// Takes EAPOL frames (and everything before the simulated connection) out
// of the chain, lowering the count, and returns them. DISPATCH.
void P2pVstaReceive(MP_PORT* port, struct _NET_BUFFER_LIST** chain, ULONG* count, ULONG flags);
// Rewrites an operating-system data frame to the port's real addresses. DISPATCH.
void P2pVstaSend(MP_PORT* port, struct _NET_BUFFER_LIST* nbl);

// ---- what both station-port roles share -------------------------------------------------------
// Fills the link from the vap's address; the presented BSSID's first byte
// gets the role's bits.
void P2pPresentedLinkInit(P2P_PRESENTED_LINK* link, const UCHAR* own, UCHAR bssid_bits);
// Builds the relay payload (P2P_RELAY_HEAD + length bytes) into out.
void P2pBuildRelayPayload(UCHAR* out, ULONG signature, ULONG code, const void* data, ULONG length);
// Indicates the payload as a media-specific indication on the port,
// bypassing the roles.
void P2pIndicateRelayPayload(MP_PORT* port, PVOID request_id, UCHAR* payload, ULONG size);

// A role's OID pre-filter: its answers by request kind, each on the
// request's counters (a kind without a counter gets null); 0xC0010017 is
// "not handled", the core goes on with its own handlers.
typedef struct _P2P_ROLE_COUNTERS {
    PULONG written;
    PULONG read;
    PULONG needed;
} P2P_ROLE_COUNTERS;

typedef struct _P2P_ROLE_OID_OPS {
    NDIS_STATUS (*query)(MP_PORT* port, PVOID record, BOOLEAN inner, ULONG oid, PVOID buffer, ULONG length,
                         const P2P_ROLE_COUNTERS& c);
    NDIS_STATUS (*set)(MP_PORT* port, PVOID record, PNDIS_OID_REQUEST request, BOOLEAN inner, ULONG oid, PVOID buffer,
                       ULONG length, const P2P_ROLE_COUNTERS& c);
    NDIS_STATUS (*method)(MP_PORT* port, PVOID record, BOOLEAN inner, ULONG oid, PVOID buffer, ULONG output,
                          const P2P_ROLE_COUNTERS& c);
} P2P_ROLE_OID_OPS;

// Hands the request to the role's answer for its kind (other kinds:
// 0xC00000BB, handled); a handled request gets the answer's counters and
// *handled TRUE, one not handled is left as it came.
NDIS_STATUS P2pRoleOidFilter(MP_PORT* port, PVOID record, PNDIS_OID_REQUEST request, BOOLEAN inner,
                             const P2P_ROLE_OID_OPS* ops, PBOOLEAN handled);

// The OID answers of the presented station, on the request's counters.
// The simulated connection's indications; the association completion's status.
NDIS_STATUS P2pPresentedConnect(MP_PORT* port, P2P_PRESENTED_LINK* link, ULONG64 link_speed);
NDIS_STATUS P2pPresentedAssociationInfo(P2P_PRESENTED_LINK* link, PVOID buffer, ULONG length, PULONG written,
                                        PULONG needed);
NDIS_STATUS P2pPresentedBssType(PVOID buffer, ULONG length, PULONG written, PULONG needed);
// Checks the one-entry SSID list and stores its SSID; 0 or the refusal.
NDIS_STATUS P2pPresentedSsidList(P2P_PRESENTED_LINK* link, PVOID buffer, ULONG length, PULONG read, PULONG needed);
// The empty list's head (types without a listing of their own).
NDIS_STATUS P2pPresentedEmptyBssList(PVOID buffer, ULONG length, PULONG written, PULONG needed);
// The immediate scan: the confirm through the roles (through_roles) or raw.
NDIS_STATUS P2pPresentedScan(MP_PORT* port, PNDIS_OID_REQUEST request, PVOID buffer, ULONG length, PULONG read,
                             PULONG needed, BOOLEAN through_roles);

// ---- frame translations (frames of the data path, in place) -------------------------------------
enum P2P_FRAME_VERDICT { P2P_FRAME_PASS, P2P_FRAME_EAPOL, P2P_FRAME_REWRITTEN };
// A station's frame to the access point (ToDS): EAPOL for the companion, or
// rewritten to the station's view through the presented BSSID.
P2P_FRAME_VERDICT P2pApViewReceive(UCHAR* frame, ULONG length, const P2P_PRESENTED_LINK* link);
// The operating system's frame to the presented BSSID becomes the access point's.
BOOLEAN P2pApViewSend(UCHAR* frame, ULONG length, const P2P_PRESENTED_LINK* link);
// The frame's bytes the hooks may read: the first NET_BUFFER's mapped data,
// at most its data length; null on a mapping failure.
PUCHAR P2pFrameOf(struct _NET_BUFFER_LIST* nbl, PULONG length);
// Takes *at out of the chain (the count lowered) and returns it; *at moves on.
void P2pTakeOutOfChain(MP_PORT* port, struct _NET_BUFFER_LIST** at, ULONG* count, ULONG flags);
