// The Wi-Fi Direct device port (type 3): the port's tail over the protocol
// layer's P2P protocol object, its discovery and listen flags and the queue
// of action-frame requests (wfd_action.cpp) that reach the object one at a
// time. The OID path's entries are declared in ndis/p2p/port_roles.h.
#pragma once

#include "ndis/port_main.h"

struct ieee80211_p2p_prot;
struct ieee80211_p2p_rx_context;
struct p2p_tx_action_params;

// Received requests the operating system may still answer: their contexts
// outlive the protocol object's event only as the port's duplicates.
constexpr ULONG WFD_KEPT_CONTEXTS = 8;

typedef struct _WFD_DEVICE_PORT {
    MP_PORT Port;
    struct ieee80211_p2p_prot* P2pProtocol;
    // Requests waiting for the object, linked through their queue links;
    // Tail points at the last link (the head when empty). RequestLock.
    struct p2p_tx_action_params* PendingHead;
    struct p2p_tx_action_params** PendingTail;
    kdl_os_spinlock RequestLock;
    struct p2p_tx_action_params* InFlight;   // the one the object works on; RequestLock
    struct ieee80211_p2p_rx_context* KeptContexts[WFD_KEPT_CONTEXTS];   // RequestLock
    ULONG NextKept;                                                       // the oldest slot; RequestLock
    // Read without a lock by the station port's scan decision.
    volatile LONG Discovering;
    volatile LONG Listening;
} WFD_DEVICE_PORT;

inline WFD_DEVICE_PORT* WfdOf(MP_PORT* port) { return (WFD_DEVICE_PORT*)port; }

// The port's protocol object; null on other port types or a half-built port.
struct ieee80211_p2p_prot* WfdProtocolOf(MP_PORT* port);

// The protocol object's event callback (its message queue's delivery).
void WfdProtocolEventHandler(void* port, const void* event);

// Fills a DOT11_BYTE_ARRAY of `size` bytes (header included) with the
// device list: 0, or 0x80000005 when an entry did not fit. *entries_written
// and *entries_counted may be null; *needed_first gets the bytes the first
// 128 counted entries take.
NDIS_STATUS WfdFillDeviceList(MP_PORT* port, PVOID array, ULONG size, PULONG entries_written, PULONG entries_counted,
                              PULONG needed_first);
void WfdIndicateDiscoverComplete(MP_PORT* port);
