// The P2P device port (type 7): a user-mode companion's own Wi-Fi Direct
// device beside a station port, created and deleted by its NIC-specific
// commands, never seen by the operating system as an NDIS port (its number
// is 256). It runs the protocol layer's P2P device with private scans, and
// every event it has goes up as a private indication on the default port.
// The per-type steps the port manager calls are declared in
// ndis/p2p/port_roles.h and ndis/mp_scan.h.
#pragma once

#include "ndis/p2p/p2p_client_port.h"
#include "ndis/port_main.h"

struct ieee80211_p2p_device;
struct ieee80211_p2p_event;
struct ieee80211_scan_event;
struct ieee80211_tx_status;
struct ieee80211_vap;
struct wbuf;

constexpr ULONG P2P_DEVICE_PORT_NUMBER = 256;

// Private events of the P2P-type ports (the payload's event code).
constexpr ULONG P2P_EVENT_CHANNEL_START = 0x10010002;     // frequency, duration, request id
constexpr ULONG P2P_EVENT_CHANNEL_END = 0x10010003;       // frequency, duration, reason, request id
constexpr ULONG P2P_EVENT_RX_FRAME = 0x10010004;          // frequency, then the frame
constexpr ULONG P2P_EVENT_ACTION_SENT = 0x10010005;       // three addresses, success, then the frame
constexpr ULONG P2P_EVENT_TAGGED_ACTION_SENT = 0x10010006;  // cookie, three addresses, success, then the frame
constexpr ULONG P2P_EVENT_PRIVATE_SCAN_END = 0x10010007;  // private scan id, status
constexpr ULONG P2P_EVENT_SCAN_END = 0x40030000;          // 0: a scan without a private scan id

typedef struct _P2P_DEVICE_PORT {
    MP_PORT Port;
    P2P_PORT_SCAN Scan;                    // in the same place as the client port's
    struct ieee80211_p2p_device* Device;
    ULONG ScanHandlerRegistered;
    ULONG RequestorRegistered;
} P2P_DEVICE_PORT;

inline P2P_DEVICE_PORT* P2pDevOf(MP_PORT* port) { return reinterpret_cast<P2P_DEVICE_PORT*>(port); }

// The companion's creation and deletion of the P2P device port attached to
// the carrying port: 0 or the failure. PASSIVE.
NDIS_STATUS MpCreateP2pDevHandler(MP_PORT* carrier);
NDIS_STATUS MpDeleteP2pDevHandler(MP_PORT* carrier);

// Cancels the port's scans and waits (50 ms steps, 5 s at most) until its
// scan is over. PASSIVE.
void P2pDevCancelScan(MP_PORT* port);
// The scanner pre-empted the port's scan: the held sends resume.
void P2pDevScanPreempted(MP_PORT* port);
// Ends the port's scan with the scanner's reason: its private event, the
// adapter's scan-pending state left.
void P2pDevCompleteScan(MP_PORT* port, ULONG reason);
void P2pDevScanEventHandler(struct ieee80211_vap* vap, struct ieee80211_scan_event* event, void* port);
void P2pDevEventHandler(void* port, const struct ieee80211_p2p_event* event);

// Releases a packet buffer handed to the port (null: nothing). Any level up
// to DISPATCH.
void P2pFreeWbuf(void* context, struct wbuf* buffer);

// What a tagged action frame's completion needs: the sending port and the
// companion's cookie. Taken by the command, freed by the completion.
typedef struct _P2P_TAGGED_TX_RECORD {
    MP_PORT* Port;
    ULONG Cookie;
} P2P_TAGGED_TX_RECORD;

// The port types that send the companion's tagged action frames and
// report their completion.
inline bool P2pSendsTaggedActions(const MP_PORT* port)
{
    return port->PortType == MP_PORT_TYPE_P2P_DEVICE || port->PortType == MP_PORT_TYPE_SECONDARY_STA ||
           port->PortType == MP_PORT_TYPE_SECONDARY_AP;
}

// Transmit completions of the companion's action frames (the context: the
// sending port, or its tagged record): the three addresses, whether the
// frame went out and the frame itself as a private event of the sending
// port. The transmit-completion context, DISPATCH.
void P2pDevTxComplete(struct ieee80211_vap* vap, struct wbuf* frame, void* port, const uint8_t* a1,
                      const uint8_t* a2, const uint8_t* a3, const struct ieee80211_tx_status* status);
void P2pDevTaggedTxComplete(struct ieee80211_vap* vap, struct wbuf* frame, void* record, const uint8_t* a1,
                            const uint8_t* a2, const uint8_t* a3, const struct ieee80211_tx_status* status);
