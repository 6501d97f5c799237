// The BT-AMP port (port type 6): the NDIS port through which the PAL uses
// the radio. One BT-AMP vap beaconing "AMP-<address>", up to seven AMP peers
// each run by a connection machine, and the port events the PAL is told of.
// Driven only by the PAL's private OIDs; the per-type steps and the OID
// targets are declared with the other ports' in ndis/p2p/port_roles.h.
#pragma once

#include <cstdint>

#include "ndis/port_main.h"
#include "umac/mlme/ieee80211_btamp_conn_sm.h"

struct ieee80211_vap;
struct ieee80211_scan_event;

constexpr ULONG AMP_PEER_SLOTS = BTAMP_CONN_RECORDS;

// Run states (the access point's, read and set with ApPortGetState/ApPortSetState).
constexpr LONG AMP_STATE_ALLOCATED = -1;
constexpr LONG AMP_STATE_READY = 0;
constexpr LONG AMP_STATE_STARTING = 1;
constexpr LONG AMP_STATE_STARTED = 2;
constexpr LONG AMP_STATE_STOPPING = 3;

constexpr ULONG AMP_SCAN_RUNNING = 0x4;
constexpr ULONG AMP_SCAN_PREEMPTED = 0x8;

// Causes of Amp11StopPort.
constexpr ULONG AMP_STOP_PORT = 1;      // port stop or reset
constexpr ULONG AMP_STOP_REQUEST = 2;   // asked by the PAL: event 2 follows
constexpr ULONG AMP_STOP_POWER = 8;     // leaving D0

typedef struct _AMP_PORT {
    MP_PORT Port;
    volatile LONG RunState;            // AMP_STATE_*; at the access point's offset, atomic exchange only
    ULONG ScanPending;                 // ScanLock
    ULONG ScanWord;                    // ScanLock
    kdl_os_spinlock ScanLock;
    ULONG ScanFlags;                   // AMP_SCAN_*; ScanLock
    uint32_t ScanId;                   // the scan in progress; ScanLock
    USHORT ScanRequestor;              // "BTAMP"
    btamp_conn_slots Slots;            // the peers' records and their lock, which the MLME handlers take
    volatile LONG WorkPending;         // queued start, stop and peer-gone work items; atomic
    LONG BssGoing;                     // BSS stops under way (a peer's end, the port's stop); Slots.lock
    LONG PeersComing;                  // peer records being made from the BSS node; Slots.lock
    LONG PeersLeaving;                 // peer records out of their slots, their nodes leaving; Slots.lock
    volatile LONG PeersEnding;         // peer-gone steps queued or running; atomic
} AMP_PORT, *PAMP_PORT;

inline AMP_PORT* AmpOf(MP_PORT* port) { return reinterpret_cast<AMP_PORT*>(port); }

// The vap defaults applied at start and after every stop.
void Amp11ApplyVapDefaults(MP_PORT* port);
// The start work item's end (and the MLME's completion of an asynchronous
// BSS start): the BSS up or the run state back to ready, then event 1.
void Amp11StartPortDone(MP_PORT* port, BOOLEAN failed);
// The radio came (nonzero: event 6) or went (every peer stopped, reason 4).
void Amp11OnPortNotification(MP_PORT* port, ULONG flag);
// The "BTAMP" requestor's scan events (port type 6 only).
void Amp11ScanEventHandler(struct ieee80211_vap* vap, struct ieee80211_scan_event* event, void* port);
// The port state (MP_PORT_STATE_*), read interlocked: the work items and
// the BSS start's completion set it while requests read it.
ULONG Amp11PortState(MP_PORT* port);
// The connection records in use.
ULONG Amp11PeerCount(MP_PORT* port);
