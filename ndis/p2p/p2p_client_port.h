// The Wi-Fi Direct client port (P2P_CLIENT_PORT): port type 4 (a client of
// the operating system's Wi-Fi Direct model) and type 8 (the station role on
// a secondary port, shown through the virtual station). One layout for both:
// the scan block the P2P-type ports share, the protocol layer's P2P client
// with its station vap, the connection state machine whose owner events
// become the port's indications, and the group owner the port is joined to.
#pragma once

#include <cstdint>

#include "kdl/os/win_nwf/mp_workitem.h"
#include "ndis/port_main.h"

struct ieee80211_p2p_client;
struct ieee80211_scan_entry;
struct ieee80211_scan_event;
struct ieee80211_vap;
struct wbuf;
struct wlan_connection_sm;
struct wlan_connection_sm_event;

// Scan flags of the P2P-type ports' scan block.
constexpr ULONG P2P_SCAN_REQUESTED = 0x1;
constexpr ULONG P2P_SCAN_RUNNING = 0x2;
constexpr ULONG P2P_SCAN_STARTED = 0x4;
constexpr ULONG P2P_SCAN_PREEMPTED = 0x8;

// The scan block every P2P-type port with scans of its own (types 4, 7, 8)
// keeps right after its header.
typedef struct _P2P_PORT_SCAN {
    volatile ULONG Pending;            // 1 while a scan of the port is outstanding; Lock
    PVOID RequestHandle;               // given back with the scan confirmation; Lock
    ULONG PrivateTag;                  // non-zero: the private command path's scan, echoed at its end; Lock
    kdl_os_spinlock Lock;              // with the saved level
    ULONG Flags;                       // P2P_SCAN_*; Lock
    USHORT Requestor;                  // the scanner's requestor id of the port
    uint32_t ScanId;                   // written by the scanner at the start
} P2P_PORT_SCAN;

// Indications of a connecting client (Native 802.11).
constexpr NDIS_STATUS NDIS_STATUS_DOT11_WFD_GROUP_OPERATING_CHANNEL = (NDIS_STATUS)0x40030022;
constexpr ULONG P2P_CLIENT_COMPLETION_FIXED = 96;       // revision 2; revision 1 is 88
constexpr ULONG P2P_CLIENT_COMPLETION_FIXED_1 = 88;
constexpr ULONG P2P_CLIENT_PHY_LIST_AT = 96;            // both revisions
constexpr ULONG P2P_CLIENT_BEACON_AT = 100;
constexpr ULONG P2P_CLIENT_MGMT_HEADER = 24;
constexpr ULONG P2P_CLIENT_ROAM_REASON = 12;
constexpr ULONG P2P_CLIENT_REASON_STOPPED = 7;
constexpr ULONG P2P_CLIENT_REASON_LOST = 2;
constexpr ULONG P2P_CLIENT_SCAN_HOLD_MS = 1000;         // after an association with a secured owner

typedef struct _P2P_CLIENT_PORT {
    MP_PORT Port;
    P2P_PORT_SCAN Scan;
    struct ieee80211_p2p_client* Client;
    struct wlan_connection_sm* Connection;
    MP_WORKITEM* ConnectWorkItem;      // type 4: starts the connection once the owner is found
    volatile LONG Connected;           // 1 from connection up (or roam) until the disassociation; atomic
    UCHAR MediaStreaming;              // the last OID_DOT11_MEDIA_STREAMING_ENABLED value
    struct ieee80211_scan_entry* Bss;  // the group owner's entry, one reference held; PortLock
    UCHAR Bssid[6];                    // zero when not connected; PortLock
    kdl_os_spinlock PortLock;          // Connected's companions and the frame copies
    UCHAR* SpareCompletion;            // 96 bytes, from start to terminate
    USHORT AssocRespLength;            // PortLock
    UCHAR* AssocResp;                  // the last successful association response; PortLock
    UCHAR* AssocReq;                   // the last association request sent; PortLock
    USHORT AssocReqLength;             // PortLock
    volatile LONG ConnectPending;      // type 4: the protocol's signal queued the work item; atomic
    volatile LONG ConnectWorkActive;   // type 4: the work item is queued or running; atomic
    ULONG ScanHandlerRegistered;
    ULONG RequestorRegistered;
} P2P_CLIENT_PORT;

inline P2P_CLIENT_PORT* P2pClientOf(MP_PORT* port) { return reinterpret_cast<P2P_CLIENT_PORT*>(port); }
inline bool P2pIsClientPortType(MP_PORT_TYPE type)
{
    return type == MP_PORT_TYPE_WFD_CLIENT || type == MP_PORT_TYPE_SECONDARY_STA;
}
// A zeroed record of `size` bytes for a Wi-Fi Direct port of the type: its
// header's locks, event, adapter and handles set. Null without memory.
MP_PORT* P2pAllocatePortRecord(MP_ADAPTER* adapter, ULONG size, MP_PORT_TYPE type, const UCHAR* address, ULONG tag,
                               const char* source);
// Makes the vap the port's: debug mask, OS port and operations, the port's
// MLME and misc handler tables and its scan event handler (0, or
// 0xC000009A when that cannot be registered).
NDIS_STATUS P2pBindPortVap(MP_PORT* port, struct ieee80211_vap* vap, const struct ieee80211_mlme_handler_table* mlme,
                           const struct ieee80211_vap_misc_handler_table* misc,
                           void (*scan_events)(struct ieee80211_vap*, struct ieee80211_scan_event*, void*));
// The scan block of a P2P-type port that has one (types 4, 7, 8), else null.
P2P_PORT_SCAN* P2pPortScanBlock(MP_PORT* port);

// ---- object and life cycle (PASSIVE) ---------------------------------------------------------
// Clears the scan block but its requestor and initialises its lock.
void P2pResetScanBlock(P2P_PORT_SCAN* scan);
// Clears the scan block, initialises its lock and registers "P2P_CLIENT".
void P2pClientInitScanState(MP_PORT* port);
void P2pClientReleaseRequestor(MP_PORT* port);
// The vap's scans cancelled and waited for (every 50 ms, at most 5 s) while
// one of the port's is requested.
void P2pClientCancelScanAndWait(MP_PORT* port);

// ---- connection --------------------------------------------------------------------------------
// 0xC0000001 without a desired SSID or BSSID or without the machine; else
// the machine stopped and the port's link waited for (10 x 10 ms at most).
NDIS_STATUS P2pClientPrepareConnect(MP_PORT* port);
// The connection machine's owner callback (its message queue's context).
void P2pClientHandleStaSmEvent(struct wlan_connection_sm* sm, void* port, struct wlan_connection_sm_event* event);
// Builds and indicates the association report; status 0 success. Roam: the
// roaming pair instead of the connection pair.
void P2pClientReportAssociation(MP_PORT* port, ULONG status, BOOLEAN roam);
// NDIS_STATUS_DOT11_DISASSOCIATION for the port's group owner.
void P2pClientIndicateDisassociation(MP_PORT* port, ULONG reason);
// The indication of a type-4 port (nothing on other types).
void P2pClientIndicate(MP_PORT* port, NDIS_STATUS code, PVOID buffer, ULONG size);
// The vap's MLME events the port keeps.
void P2pClientOnAssocRequest(MP_PORT* port, struct wbuf* frame);
void P2pClientOnAssocResponse(MP_PORT* port, int32_t status, struct wbuf* frame);
void P2pClientOnDisassoc(MP_PORT* port, const UCHAR* peer, ULONG reason);
void P2pClientScanEventHandler(struct ieee80211_vap* vap, struct ieee80211_scan_event* event, void* port);

// ---- queries ---------------------------------------------------------------------------------------
// OID_DOT11_ENUM_BSS_LIST of a station-role port: a DOT11_BYTE_ARRAY.
NDIS_STATUS P2pClientEnumBss(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed);
// kbit/s; 0 when not connected.
ULONG P2pClientGetRxLinkSpeed(MP_PORT* port);
ULONG P2pClientGetTxLinkSpeed(MP_PORT* port);

// ---- the client protocol's glue of a type-4 port (p2p_client_join.cpp) ------------------------------
NDIS_STATUS WfdClientAttachProtocol(MP_PORT* port);
// Detaches the protocol and waits until no connect work item is queued or
// running.
void WfdClientQuiesce(MP_PORT* port);
// Posts the protocol's reset and waits for it (2 ms, then every 4 ms, at
// most 101 polls); nothing to wait for without the protocol.
void WfdClientResetWait(MP_PORT* port);
NDIS_STATUS WfdSetGroupJoinParameters(MP_PORT* port, PVOID record);
void WfdIndicateGroupOperatingChannel(MP_PORT* port);
