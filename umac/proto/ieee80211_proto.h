// The per-vap protocol attach, the vap state machine and the deferral
// service as the radio, vap and node code use them.
#pragma once

#include "umac/include/ieee80211_defs.h"
#include "umac/channel/ieee80211_country.h"

/* Vap states. */
enum ieee80211_vap_state {
    IEEE80211_S_INIT = 0,
    IEEE80211_S_SCAN = 1,
    IEEE80211_S_JOIN = 2,
    IEEE80211_S_AUTH = 3,          /* no transition leads here */
    IEEE80211_S_ASSOC = 4,         /* no transition leads here */
    IEEE80211_S_RUN = 5,
    IEEE80211_S_DFS_WAIT = 6,
    IEEE80211_S_WAIT_TXDONE = 7,   /* no transition leads here */
    IEEE80211_S_STOPPING = 8,
    IEEE80211_S_STANDBY = 9,
    IEEE80211_S_COUNT = 10,
};

/* Vap state machine events. */
#define IEEE80211_VAP_EVENT_STOP 0
#define IEEE80211_VAP_EVENT_START 1
#define IEEE80211_VAP_EVENT_SCAN_STARTED 2
#define IEEE80211_VAP_EVENT_SCAN_ENDED 3
#define IEEE80211_VAP_EVENT_UP 5
#define IEEE80211_VAP_EVENT_DFS_WAIT 6
#define IEEE80211_VAP_EVENT_DFS_WAIT_DONE 7
#define IEEE80211_VAP_EVENT_FORCE_STOP 8
#define IEEE80211_VAP_EVENT_BSS_STOP 9
#define IEEE80211_VAP_EVENT_NOTIFY 10
#define IEEE80211_VAP_EVENT_NODE_FREED 11
#define IEEE80211_VAP_EVENT_DFS_WAIT_CANCEL 12

/* Notifications the machine sends through the vap's event handlers. */
#define IEEE80211_VAP_UP 0
#define IEEE80211_VAP_DOWN 1
#define IEEE80211_VAP_ACTIVE 2
#define IEEE80211_VAP_FULL_SLEEP 4
#define IEEE80211_VAP_STANDBY 9
#define IEEE80211_VAP_RESUMED 10
#define IEEE80211_VAP_STOPPING 11

struct ieee80211_scan_event;

/* RTS and fragmentation thresholds, state INIT and the vap's scan event
   handler. */
void ieee80211_proto_vattach(wlan_if_t vap);
void ieee80211_proto_vdetach(wlan_if_t vap);
/* Scan events of the vap's own scans: started (2), completed or dequeued (3). */
void ieee80211_vap_scan_event_handler(wlan_if_t originator, struct ieee80211_scan_event* event, void* arg);
/* Runs the vap state machine for one event; an event posted from inside the
   machine is refused. */
void ieee80211_state_event(wlan_if_t vap, int event);
void ieee80211_vap_event_bss_stop(wlan_if_t vap);
/* State bits of the vap. */
void ieee80211_vap_set_listening(wlan_if_t vap);
void ieee80211_vap_clear_listening(wlan_if_t vap);
/* 1 unless the listening bit is set (between the vap's scan and its join);
   1 for a null vap. */
int ieee80211_vap_not_joining(wlan_if_t vap);
void ieee80211_vap_set_ready(wlan_if_t vap);
void ieee80211_vap_clear_ready(wlan_if_t vap);
void ieee80211_vap_set_standby(wlan_if_t vap);
void ieee80211_vap_clear_standby(wlan_if_t vap);
int ieee80211_vap_standby_requested(wlan_if_t vap);
void ieee80211_vap_clear_started(wlan_if_t vap);
void ieee80211_vap_set_dfs_wait(wlan_if_t vap);
void ieee80211_vap_clear_dfs_wait(wlan_if_t vap);

/* Work deferred to passive level: function(argument, work item). */
typedef void (*ieee80211_deferred_fn)(void* arg, void* work_item);
/* Runs fn at once when that is allowed, else from a work item; 0, or
   0xC000009A when no work item can be had. */
int32_t ieee80211_run_or_defer(void* osdev, ieee80211_deferred_fn fn, void* arg);
/* A deferred call its owner keeps ready for work that must not be lost when
   memory runs out: made once (null when it cannot be), then queued any
   number of times without allocating. A queueing while one is still to run
   adds nothing; fn(arg, null) runs at PASSIVE. Queue: 0, or 0xC000009A when
   the adapter's worker refuses it. Freed by its owner, idle or from fn. */
struct ieee80211_reserved_call;
struct ieee80211_reserved_call* ieee80211_reserved_call_create(void* osdev, ieee80211_deferred_fn fn, void* arg);
int32_t ieee80211_reserved_call_queue(struct ieee80211_reserved_call* call);
void ieee80211_reserved_call_free(struct ieee80211_reserved_call* call);

/* The radio's WME parameters for the vap's phy mode and BSS, pushed to the
   hardware queues. */
void ieee80211_wme_init_params(wlan_if_t vap);
/* Push the current parameters (updateparams) or only the advertised count
   (updateinfo) to the device; the _locked forms run without the interrupt
   synchronisation. */
void ieee80211_wme_updateparams(wlan_if_t vap);
void ieee80211_wme_updateparams_locked(wlan_if_t vap);
void ieee80211_wme_updateinfo(wlan_if_t vap);
void ieee80211_wme_updateinfo_locked(wlan_if_t vap);
/* The radio's configured BE TXOP into both current BE records, then a push. */
void ieee80211_wme_set_be_txop(wlan_if_t vap, uint8_t txop);
/* Protection, slot time and preamble for a new phy mode. */
void ieee80211_reset_protection_for_mode(wlan_dev_t ic, uint32_t mode, uint32_t opmode);

/* ---- beacon-transmitted notification manager ----------------------------- */

#define IEEE80211_NOTIFY_TX_BCN_MAX 4

struct ieee80211_notify_tx_bcn_mgr;
struct ieee80211_tx_bcn_notify;
/* A client's callback: (its handle, id, value, argument). */
typedef void (*ieee80211_tx_bcn_notify_fn)(struct ieee80211_tx_bcn_notify* handle, uint32_t id, uint32_t value,
                                           void* arg);

/* One registration; its address is the client's handle. */
struct ieee80211_tx_bcn_notify {
    uint32_t in_use;
    uint32_t id;
    ieee80211_tx_bcn_notify_fn callback;
    void* arg;
    struct ieee80211_notify_tx_bcn_mgr* mgr;
    uint32_t in_callback;      /* lock */
    uint32_t delete_pending;   /* lock */
};

/* One per radio, referenced from ic_notify_tx_bcn. */
struct ieee80211_notify_tx_bcn_mgr {
    wlan_dev_t ic;
    uint32_t count;            /* registered clients; lock */
    kdl_os_spinlock lock;      /* the entries and the count */
    struct ieee80211_tx_bcn_notify entries[IEEE80211_NOTIFY_TX_BCN_MAX];
};

/* A new manager, or null (one exists already, or no memory). */
struct ieee80211_notify_tx_bcn_mgr* ieee80211_notify_tx_bcn_attach(wlan_dev_t ic);
/* Frees it (null ignored) and clears ic_notify_tx_bcn. */
void ieee80211_notify_tx_bcn_detach(struct ieee80211_notify_tx_bcn_mgr* mgr);
/* The client's handle, or null (no manager, four clients, or the device
   refused the first registration). Registering the same callback, id and
   argument again returns the same handle. PASSIVE or DISPATCH. */
struct ieee80211_tx_bcn_notify* ieee80211_reg_notify_tx_bcn(struct ieee80211_notify_tx_bcn_mgr* mgr,
                                                            ieee80211_tx_bcn_notify_fn callback, uint32_t id,
                                                            void* arg);
/* Removes a registration; allowed from inside its own callback. */
void ieee80211_dereg_notify_tx_bcn(struct ieee80211_tx_bcn_notify* handle);
/* The callback registered with the device layer: (manager, id, value). */
void ieee80211_notify_tx_bcn_callback(void* mgr, uint32_t id, uint32_t value);

/* Vap state machine events: start (1), up (5), stop (0, or the forced
   stop 8 when forced). */
void ieee80211_vap_event_start(wlan_if_t vap);
void ieee80211_vap_event_up(wlan_if_t vap);
void ieee80211_vap_event_stop(wlan_if_t vap, int forced);


/* Short (1) or long (0) slot time: radio flag 0x400 and ic_updateslot. */
void ieee80211_set_shortslot(wlan_dev_t ic, int on);
/* Switches the MAC between 20 and 20/40 MHz by the associated 40 MHz-capable
   HT nodes. */
void ieee80211_update_chwidth_by_nodes(wlan_dev_t ic);
