// The resource manager's records and the operations its object, its state
// machine and its off-channel states share. Private to umac/resmgr/ (and its
// tests).
#pragma once

#include "kdl/os/win_nwf/ieee80211_sm.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/resmgr/ieee80211_resmgr_oc.h"
#include "umac/vap/ieee80211_vap.h"

struct ieee80211_scan_event;

/* The vap as the resource manager sees it; 1 and 2 count as stopped, 4 to 7
   as running. */
enum ieee80211_resmgr_vap_state {
    VAP_STOPPED = 1,
    VAP_STARTING = 3,
    VAP_ACTIVE = 4,
    VAP_PAUSE_REQUESTED = 5,
    VAP_PAUSED = 6,
    VAP_SWITCHING = 7,
};

/* Chip power states of ic_pwrsave_set_state. */
enum ieee80211_pwrsave_state {
    AWAKE = 1,
    FULL_SLEEP = 2,
    NETWORK_SLEEP = 3,
    FAKE_SLEEP = 4,
};

/* A vap's power need. */
#define IEEE80211_RESMGR_NEED_FULL_SLEEP 1
#define IEEE80211_RESMGR_NEED_NETWORK_SLEEP 2
#define IEEE80211_RESMGR_NEED_AWAKE 3

/* Events of the "ResMgr" machine (id 0 unused). */
enum ieee80211_resmgr_event_id {
    IEEE80211_RESMGR_EVENT_NONE = 0,
    IEEE80211_RESMGR_EVENT_VAP_START_REQUEST = 1,
    IEEE80211_RESMGR_EVENT_VAP_UP = 2,
    IEEE80211_RESMGR_EVENT_VAP_STOPPED = 3,
    IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE = 4,
    IEEE80211_RESMGR_EVENT_VAP_PAUSE_FAIL = 5,
    IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE = 6,
    IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST = 7,
    IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST = 8,
    IEEE80211_RESMGR_EVENT_VAP_CANPAUSE_TIMER = 9,
    IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST = 10,
    IEEE80211_RESMGR_EVENT_CSA_COMPLETE = 11,
    IEEE80211_RESMGR_EVENT_SCHED_BSS_REQUEST = 12,
    IEEE80211_RESMGR_EVENT_TSF_TIMER_EXPIRED = 13,
    IEEE80211_RESMGR_EVENT_TSF_TIMER_CHANGED = 14,
    IEEE80211_RESMGR_EVENT_OC_SCHED_START_REQUEST = 15,
    IEEE80211_RESMGR_EVENT_OC_SCHED_STOP_REQUEST = 16,
    IEEE80211_RESMGR_EVENT_OC_SCHED_SWITCH_CHANNEL = 17,
    IEEE80211_RESMGR_EVENT_MEDIA_STREAM_STATE_CHANGE = 18,
    IEEE80211_RESMGR_EVENT_VAP_AUTH_COMPLETE = 19,
    IEEE80211_RESMGR_EVENT_COUNT = 20,
};

/* States of the "ResMgr" machine. */
enum ieee80211_resmgr_state_id {
    IEEE80211_RESMGR_STATE_IDLE = 0,
    IEEE80211_RESMGR_STATE_VAPPRESTART = 1,
    IEEE80211_RESMGR_STATE_VAPSTARTING = 2,
    IEEE80211_RESMGR_STATE_BSSCHAN = 3,
    IEEE80211_RESMGR_STATE_CANPAUSE = 4,
    IEEE80211_RESMGR_STATE_PAUSING = 5,
    IEEE80211_RESMGR_STATE_OFFCHAN = 6,
    IEEE80211_RESMGR_STATE_RESUMING = 7,
    IEEE80211_RESMGR_STATE_CHANSWITCH = 8,
    IEEE80211_RESMGR_STATE_OC_CHANSWITCH = 9,
    IEEE80211_RESMGR_STATE_COUNT = 10,
};

#define IEEE80211_RESMGR_QUEUE_DEPTH 16
#define IEEE80211_RESMGR_MAX_NOTIFY 8
#define IEEE80211_RESMGR_VAP_SCHED_REQS 5
#define IEEE80211_RESMGR_CANPAUSE_STEP_MS 20
#define IEEE80211_RESMGR_BUDGET_UNLIMITED 1   /* can-pause budget value: wait without limit */

/* rm_flags */
#define IEEE80211_RESMGR_F_PAUSE_FAILURES 0x00FF   /* pause failures counted in PAUSING */
#define IEEE80211_RESMGR_F_SCAN_RUNNING 0x0100
#define IEEE80211_RESMGR_F_BSSCHAN_PENDING 0x0200  /* back to the BSS channel once the pauses complete */
#define IEEE80211_RESMGR_F_OFFCHAN_HELD 0x0400     /* an off-channel request held by the scheduler */
#define IEEE80211_RESMGR_F_MULTICHAN 0x0800        /* multi-channel operation active */

/* Radio debug category of the machine's messages. */
#define IEEE80211_RESMGR_MSG 19

/* What the radio serves now. */
enum ieee80211_resmgr_oc_op_type {
    OC_SCHED_OP_NONE = 0,
    OC_SCHED_OP_VAP = 1,
    OC_SCHED_OP_SCAN = 2,
};
struct ieee80211_resmgr_oc_op {
    int32_t type;       /* ieee80211_resmgr_oc_op_type */
    wlan_if_t vap;
};

/* What one pass of the channel check found. */
struct ieee80211_resmgr_chan_check {
    struct ieee80211_chan* ref_chan;
    wlan_if_t ref_vap;
    int32_t multichan;    /* the pass compares channels (mode 1 with a scheduler) */
    int32_t go;           /* a vap with extra flag 0x20 runs */
    int32_t conflict;     /* two vaps need different channels */
};

/* The record every machine event carries (copied into the queue). */
struct ieee80211_resmgr_event {
    wlan_if_t vap;                    /* or null */
    struct ieee80211_node* node;      /* the vap's BSS node, referenced at posting; released by the handler */
    void* data;                       /* the channel of VAP_START, OFFCHAN and CHAN_SWITCH requests */
    uint16_t wait;                    /* OFFCHAN_REQUEST: ms to wait for vaps that cannot pause; 0 no limit */
    uint32_t estimate;                /* OFFCHAN_REQUEST: expected off-channel time, ms */
};

/* One per radio, zero-filled from the radio's allocator. */
struct ieee80211_resmgr {
    wlan_dev_t rm_ic;
    int32_t rm_mode;                                  /* 0 single-channel, 1 multi-channel */
    kdl_os_spinlock rm_power_lock;                    /* rm_pwrsave and its computation */
    kdl_os_spinlock rm_notify_lock;                   /* the slots and every delivery */
    ieee80211_sm* rm_sm;
    ieee80211_resmgr_notification_handler rm_notify[IEEE80211_RESMGR_MAX_NOTIFY];   /* null: free */
    void* rm_notify_ctx[IEEE80211_RESMGR_MAX_NOTIFY];
    struct ieee80211_chan* rm_pending_chan;           /* foreign channel asked for, or the one to return to */
    struct ieee80211_resmgr_event rm_deferred;        /* the event deferred without vap */
    uint16_t rm_deferred_id;                          /* 0: empty */
    MP_TIMER* rm_canpause_timer;
    struct ieee80211_resmgr_oc_sched_req* rm_scan_req;
    uint32_t rm_offchan_estimate;                     /* ms */
    uint32_t rm_canpause_budget;                      /* ms; IEEE80211_RESMGR_BUDGET_UNLIMITED */
    int32_t rm_pwrsave;                               /* ieee80211_pwrsave_state; rm_power_lock */
    uint16_t rm_flags;                                /* IEEE80211_RESMGR_F_; changed atomically */
    struct ieee80211_resmgr_event rm_saved_offchan;   /* the request the scheduler serves */
    struct ieee80211_oc_scheduler* rm_oc_scheduler;   /* null without multi-channel capability */
    struct ieee80211_resmgr_oc_op rm_cur_op;
    struct ieee80211_resmgr_oc_op rm_prev_op;
    uint8_t rm_vaps_to_pause;
    uint8_t rm_pauses_failed;
    uint8_t rm_pauses_completed;
};

/* A vap's record (iv_resmgr_priv), zero-filled. */
struct ieee80211_resmgr_vap_priv {
    struct ieee80211_resmgr* rv_resmgr;
    int32_t rv_state;                                 /* ieee80211_resmgr_vap_state */
    int32_t rv_power_need;                            /* IEEE80211_RESMGR_NEED_; 0 counts as 1 */
    struct ieee80211_chan* rv_bsschan;                /* the channel the resource manager runs the vap on */
    struct ieee80211_resmgr_event rv_deferred;
    uint16_t rv_deferred_id;                          /* 0: empty */
    uint16_t rv_resume_mark;                          /* bit 0: resume the BSS when the others resume */
    uint32_t rv_chan_freq;                            /* MHz, of the channel given to vap_start */
    uint32_t rv_chan_mode;                            /* its flags & IEEE80211_CHAN_LOOKUP_MASK */
    int32_t rv_lmac_paused;                           /* last device-layer pause state; iv_lock */
    uint8_t rv_node_pause_count;
    int32_t rv_pause_kind;                            /* -1 none, 0 ordinary, 1 forced */
    int32_t rv_data_paused;
    struct ieee80211_resmgr_oc_sched_req* rv_sched_req[IEEE80211_RESMGR_VAP_SCHED_REQS];
    int32_t rv_chan_share;
    struct ieee80211_resmgr_noa_schedule rv_noa_periodic;
    struct ieee80211_resmgr_noa_schedule rv_noa_oneshot;
    uint8_t rv_noa_periodic_valid;
    uint8_t rv_noa_oneshot_valid;
};

/* Counts of one pass over the vaps (stopped vaps and vaps without record
   skipped); with a channel, only vaps on its frequency count by state. */
struct ieee80211_resmgr_vap_summary {
    uint8_t paused;
    uint8_t pausing;
    uint8_t active;
    uint8_t starting;
    uint8_t switching;
    uint8_t running;
    uint8_t sta;
    uint8_t ap;
    uint8_t ibss;
};

/* ---- object (ieee80211_resmgr.cpp) */
static inline struct ieee80211_resmgr_vap_priv* ieee80211_resmgr_priv_of(wlan_if_t vap)
{
    return vap ? (struct ieee80211_resmgr_vap_priv*)vap->iv_resmgr_priv : nullptr;
}
/* Posts the event, a reference to the vap's BSS node taken into it: 0 when
   queued or dropped (a vap without nodes or being deleted); the post's
   failure status otherwise (the reference released again). */
int32_t ieee80211_resmgr_sm_dispatch(struct ieee80211_resmgr* resmgr, uint16_t event,
                                     struct ieee80211_resmgr_event* record);
int ieee80211_resmgr_singlechan_sm_create(struct ieee80211_resmgr* resmgr);
/* Recomputes the chip power state from the vaps' needs and the scan. */
void ieee80211_resmgr_reset_power_state(struct ieee80211_resmgr* resmgr);
void ieee80211_resmgr_notify(struct ieee80211_resmgr* resmgr, int32_t type, int32_t status, wlan_if_t vap);
void ieee80211_resmgr_notify_vap_start_complete(struct ieee80211_resmgr* resmgr, wlan_if_t vap, int32_t status);
void ieee80211_resmgr_vap_event_handler(wlan_if_t vap, struct ieee80211_vap_event* event, void* arg);
void ieee80211_resmgr_scan_event_handler(wlan_if_t vap, struct ieee80211_scan_event* event, void* arg);
void ieee80211_resmgr_canpause_timer(PVOID system1, PVOID context, PVOID system2, PVOID system3);
void ieee80211_resmgr_country_changed(void* context, uint32_t value, wlan_if_t vap);
void ieee80211_resmgr_flag_set(struct ieee80211_resmgr* resmgr, uint16_t bits);
void ieee80211_resmgr_flag_clear(struct ieee80211_resmgr* resmgr, uint16_t bits);
uint16_t ieee80211_resmgr_flags(struct ieee80211_resmgr* resmgr);

/* ---- machine (ieee80211_resmgr_sm.cpp) */
extern const ieee80211_sm_state_desc ieee80211_resmgr_states[IEEE80211_RESMGR_STATE_COUNT];
extern const char* const ieee80211_resmgr_event_names[IEEE80211_RESMGR_EVENT_COUNT];
void ieee80211_resmgr_count_vaps(struct ieee80211_resmgr* resmgr, struct ieee80211_chan* chan,
                                 struct ieee80211_resmgr_vap_summary* summary);
void ieee80211_resmgr_change_state(struct ieee80211_resmgr* resmgr, uint8_t state);
/* The machine's event functions share this frame: the state's handler runs,
   then the record's node reference is released. */
typedef bool (*ieee80211_resmgr_state_handler)(struct ieee80211_resmgr* resmgr, uint16_t event,
                                               struct ieee80211_resmgr_event* record);
int ieee80211_resmgr_run_state_event(void* context, uint16_t event, uint16_t length, void* data,
                                     ieee80211_resmgr_state_handler handler);
int ieee80211_resmgr_handle_vap_start_request(struct ieee80211_resmgr* resmgr, wlan_if_t vap);
/* The channel of a starting vap (BSSCHAN with in_bsschan, else CANPAUSE). */
void ieee80211_resmgr_choose_start_channel(struct ieee80211_resmgr* resmgr, wlan_if_t vap, bool in_bsschan);
void ieee80211_resmgr_chanswitch(struct ieee80211_resmgr* resmgr, wlan_if_t vap, struct ieee80211_chan* chan,
                                 bool back);
int ieee80211_resmgr_defer_event(struct ieee80211_resmgr* resmgr, struct ieee80211_resmgr_vap_priv* priv,
                                 struct ieee80211_resmgr_event* record, uint16_t event);
void ieee80211_resmgr_clear_event(struct ieee80211_resmgr* resmgr, struct ieee80211_resmgr_vap_priv* priv);
void ieee80211_resmgr_process_deferred_events(struct ieee80211_resmgr* resmgr);
/* A BSSCHAN_REQUEST where the machine cannot serve it: a deferred
   off-channel request is cancelled and BSSCHAN_SWITCH_COMPLETE sent. */
void ieee80211_resmgr_bsschan_request_answered(struct ieee80211_resmgr* resmgr,
                                               struct ieee80211_resmgr_event* record);
/* Hands a scheduler event to the off-channel scheduler (when there is one):
   false for any other event. */
bool ieee80211_resmgr_oc_sched_event(struct ieee80211_resmgr* resmgr, uint16_t event);
/* Defers a vap's start or channel switch in its slot: false (dropped) for a
   vap without record. */
bool ieee80211_resmgr_defer_for_vap(struct ieee80211_resmgr* resmgr, uint16_t event,
                                    struct ieee80211_resmgr_event* record);
void ieee80211_resmgr_switch_to_offchan(struct ieee80211_resmgr* resmgr, struct ieee80211_chan* chan);
/* Makes the channel current and tunes the radio to it. */
void ieee80211_resmgr_tune(struct ieee80211_resmgr* resmgr, struct ieee80211_chan* chan);
struct ieee80211_chan* ieee80211_resmgr_find_chan_with_width(wlan_dev_t ic, struct ieee80211_chan* freq_source,
                                                             struct ieee80211_chan* width_source);
int ieee80211_resmgr_chan_is_wider(const struct ieee80211_chan* a, const struct ieee80211_chan* b);
int ieee80211_resmgr_chan_same_freq(const struct ieee80211_chan* a, const struct ieee80211_chan* b);

/* Vap passes; each returns what the pass records. */
void ieee80211_resmgr_pass_pause(struct ieee80211_resmgr* resmgr);
void ieee80211_resmgr_pass_cancel_pausing(struct ieee80211_resmgr* resmgr);
void ieee80211_resmgr_pass_pause_notify(struct ieee80211_resmgr* resmgr, int setting);
void ieee80211_resmgr_pass_announce_channel(struct ieee80211_resmgr* resmgr);
/* true when a paused vap was resumed. */
bool ieee80211_resmgr_pass_resume_bss(struct ieee80211_resmgr* resmgr, struct ieee80211_chan* chan);
/* true when a paused vap was unpaused. */
bool ieee80211_resmgr_pass_unpause(struct ieee80211_resmgr* resmgr, struct ieee80211_chan* chan);
void ieee80211_resmgr_pass_set_bss_channel(struct ieee80211_resmgr* resmgr, struct ieee80211_chan* chan);
bool ieee80211_resmgr_pass_can_pause(struct ieee80211_resmgr* resmgr);
struct ieee80211_chan* ieee80211_resmgr_pass_paused_channel(struct ieee80211_resmgr* resmgr);
void ieee80211_resmgr_pass_refresh_beacon_interval(struct ieee80211_resmgr* resmgr);
/* The first vap with a deferred event. */
wlan_if_t ieee80211_resmgr_find_deferred(struct ieee80211_resmgr* resmgr);
/* The first vap in the state (any state but stopped for 0). */
wlan_if_t ieee80211_resmgr_find_vap(struct ieee80211_resmgr* resmgr, int32_t state);

/* ---- off-channel states (ieee80211_resmgr_offchan.cpp) */
void ieee80211_resmgr_state_canpause_entry(void* context);
int ieee80211_resmgr_state_canpause_event(void* context, uint16_t event, uint16_t length, void* data);
void ieee80211_resmgr_state_pausing_entry(void* context);
int ieee80211_resmgr_state_pausing_event(void* context, uint16_t event, uint16_t length, void* data);
void ieee80211_resmgr_state_pausing_exit(void* context);
void ieee80211_resmgr_state_offchan_entry(void* context);
int ieee80211_resmgr_state_offchan_event(void* context, uint16_t event, uint16_t length, void* data);
void ieee80211_resmgr_state_resuming_entry(void* context);
int ieee80211_resmgr_state_resuming_event(void* context, uint16_t event, uint16_t length, void* data);

/* ---- multi-channel operation (ieee80211_resmgr_multichan.cpp) */
const char* ieee80211_resmgr_oc_op_name(int32_t type);
/* "TYPE vap-N" or "TYPE" into buf (debug). */
const char* ieee80211_resmgr_oc_op_to_string(const struct ieee80211_resmgr_oc_op* op, char* buf, size_t size);
/* wlan_for_each_vap callbacks: arg a zeroed ieee80211_resmgr_chan_check, and
   the resource manager. */
void ieee80211_vap_iter_check_channel(void* arg, wlan_if_t vap, int is_last);
void ieee80211_vap_iter_start_scheduling_vaps(void* arg, wlan_if_t vap, int is_last);
/* 0 unchanged, 1 switched on, 2 switched off. */
int ieee80211_resmgr_oc_check_and_change_state(struct ieee80211_resmgr* resmgr, uint16_t event);
/* 1 when it changed the state. */
int ieee80211_resmgr_oc_scheduler_change_state(struct ieee80211_resmgr* resmgr, int on);
int ieee80211_resmgr_oc_needs_channel_change(struct ieee80211_resmgr* resmgr);
/* Pauses the vaps on vap's channel: 1 when pauses are under way (their
   completions, or the event posted when all failed, end the switch); 0 when
   nothing was paused. */
int ieee80211_resmgr_oc_pause_vaps(wlan_if_t vap);
void ieee80211_resmgr_oc_unpause_vaps(wlan_if_t vap);
void ieee80211_resmgr_vap_stopped_off_chan_scheduler_turned_off(struct ieee80211_resmgr* resmgr, wlan_if_t vap);
