// The BT-AMP connection machine ("btamp_conn"): one per AMP peer of the
// BT-AMP port. The joining side probes, joins on the peer's beacon,
// authenticates and associates with retries; the waiting side waits for the
// peer's requests; both authorize the peer and tell their owner, and end in
// INIT on a stop, a failure or the peer's departure.
#pragma once

#include <cstdint>

#include "kdl/os/win_nwf/ieee80211_sm.h"
#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "umac/include/ieee80211_defs.h"

struct ieee80211_node;

constexpr uint32_t BTAMP_CONN_RECORDS = 7;   // records a BT-AMP port keeps

// Flags.
constexpr uint32_t BTAMP_CONN_JOINING = 0x1;   // this side joins the peer's BSS
constexpr uint32_t BTAMP_CONN_STOPPING = 0x2;
constexpr uint32_t BTAMP_CONN_RUNNING = 0x4;
constexpr uint32_t BTAMP_CONN_BEGUN = 0x8;     // a connection attempt has begun

enum btamp_conn_state : uint8_t {
    BTAMP_CONN_STATE_INIT = 0,
    BTAMP_CONN_STATE_JOIN = 1,
    BTAMP_CONN_STATE_AUTH = 2,
    BTAMP_CONN_STATE_ASSOC = 3,
    BTAMP_CONN_STATE_AUTHORIZED = 4,
    BTAMP_CONN_STATE_AUTHORIZED_HOLD = 5,
    BTAMP_CONN_STATE_COUNT = 6,
};

enum btamp_conn_event : uint16_t {
    BTAMP_CONN_EVENT_START = 0,
    BTAMP_CONN_EVENT_STOP = 1,
    BTAMP_CONN_EVENT_JOIN_SUCCESS = 2,
    BTAMP_CONN_EVENT_AUTH_SUCCESS = 3,
    BTAMP_CONN_EVENT_AUTH_FAIL = 4,
    BTAMP_CONN_EVENT_ASSOC_SUCCESS = 5,
    BTAMP_CONN_EVENT_ASSOC_FAIL = 6,
    BTAMP_CONN_EVENT_TIMEOUT = 7,
    BTAMP_CONN_EVENT_DEAUTH = 8,
    BTAMP_CONN_EVENT_DISASSOC = 9,
    BTAMP_CONN_EVENT_HOLD = 10,
    BTAMP_CONN_EVENT_COUNT = 11,
};

// Owner notifications: {event, status}.
constexpr uint32_t BTAMP_CONN_NOTIFY_AUTHORIZED = 1;   // status 0
constexpr uint32_t BTAMP_CONN_NOTIFY_FAILED = 2;       // status 0 refused, 1 timed out
constexpr uint32_t BTAMP_CONN_NOTIFY_ENDED = 3;        // status 3 peer left, or the stop reason

struct btamp_conn_notification {
    uint32_t event;
    uint32_t status;
};

struct BTAMP_CONN;
typedef void (*btamp_conn_callback)(BTAMP_CONN* record, const uint8_t* peer, void* argument,
                                    const btamp_conn_notification* notification);

// OS_MALLOC'd, zero-filled.
struct BTAMP_CONN {
    void* osdev;                          // memory and timer owner
    wlan_if_t vap;                        // the BT-AMP vap
    ieee80211_sm* hsm;
    btamp_conn_callback callback;
    void* callback_arg;
    uint8_t peer[6];
    MP_TIMER* timer;                      // runs btamp_conn_sm_timer_handler
    uint8_t max_assoc_attempts;           // 3
    uint8_t assoc_attempts;
    uint8_t max_auth_attempts;            // 3
    uint8_t auth_attempts;
    uint32_t timeout;                     // ms, 9000
    uint8_t notify_event;
    uint8_t notify_status;
    volatile LONG flags;                  // BTAMP_CONN_*
    struct ieee80211_node* node;          // the peer's node, cloned from the BSS node (referenced)
};

// The owner's records: it places and clears them under the lock (and deletes
// a record only once out of its slot); the MLME handlers, at DISPATCH, find
// a record and post to it under the same lock.
struct btamp_conn_slots {
    kdl_os_spinlock lock;
    BTAMP_CONN* records[BTAMP_CONN_RECORDS];   // null when free
};

// A record on the vap for the peer, its machine in INIT, its MLME handlers
// registered with the owner's slots as context. Null on failure. PASSIVE.
BTAMP_CONN* wlan_btamp_conn_sm_create(wlan_if_t vap, btamp_conn_slots* slots, const uint8_t* peer, int joining);
// 0; 0xC000000D for a null or stopping record; 0xC001001D when running.
int32_t wlan_btamp_conn_sm_start(BTAMP_CONN* record);
// 0; 0xC000000D for a null record; 0xC001001D when not running or already
// stopping. The run ends in INIT with (3, reason).
int32_t wlan_btamp_conn_sm_stop(BTAMP_CONN* record, uint32_t reason);
// Frees the record, its machine and timer; the peer node leaves. PASSIVE.
void wlan_btamp_conn_sm_delete(BTAMP_CONN* record);

void btamp_conn_set_callback(BTAMP_CONN* record, void* argument, btamp_conn_callback callback);
const uint8_t* btamp_conn_get_peer_addr(BTAMP_CONN* record);
// True when the record is not running.
bool btamp_conn_is_flag4_clear(BTAMP_CONN* record);
// With an address, the record of that peer; without, the first record
// whose machine is in the state. Under the slots' lock.
BTAMP_CONN* btamp_conn_find_peer(BTAMP_CONN** records, const uint8_t* peer, uint8_t state);
// The peer node authorized; unauthorized with its keys deleted.
void btamp_conn_authorize_peer(void* record);
void btamp_conn_unauthorize_peer(void* record);
// The 4-address learning hook of the BT-AMP vap: nothing to learn. 0.
int ieee80211_btamp_wds_learn(void* node_table, wlan_if_t vap, const uint8_t* address, int kind);
