// Station power save: the object every station vap owns, its "pwrsav_sta"
// state machine with their timers, and the object's own interface.
#pragma once

#include "kdl/os/win_nwf/kdl.h"
#include "umac/power/ieee80211_power.h"

struct ieee80211_tsftimer;
struct ieee80211_txrx_event;

#define IEEE80211_STA_POWER_MAX_NOTIFY 10

/* ips_flags; changed by interlocked OR and AND from the machine and the
   interface alike. */
#define IEEE80211_PWRSAVE_VAP_UP 0x001          /* power save may run */
#define IEEE80211_PWRSAVE_CREATED 0x002
#define IEEE80211_PWRSAVE_PSPOLL 0x004          /* a TIM is answered with PS-Poll */
#define IEEE80211_PWRSAVE_PAUSED 0x008
#define IEEE80211_PWRSAVE_BIT4 0x010            /* cleared at vap down */
#define IEEE80211_PWRSAVE_MOREDATA_PSPOLL 0x020 /* More Data is fetched with another PS-Poll */
#define IEEE80211_PWRSAVE_FORCE_SLEEP 0x080
#define IEEE80211_PWRSAVE_NWSLEEP 0x100         /* holds one count of the vap's network sleep */
#define IEEE80211_PWRSAVE_DATA_PAUSE 0x200      /* data pause enabled */
#define IEEE80211_PWRSAVE_DATA_PAUSED 0x400     /* the BSS node carries the machine's pause count */
#define IEEE80211_PWRSAVE_SHAPING 0x800         /* coexistence traffic shaping */

/* Machine states, in table order. */
enum ieee80211_sta_power_state {
    IEEE80211_PWRSAVE_STATE_INIT = 0,
    IEEE80211_PWRSAVE_STATE_ACTIVE = 1,
    IEEE80211_PWRSAVE_STATE_PENDING_TX = 2,
    IEEE80211_PWRSAVE_STATE_NULL_SENT = 3,
    IEEE80211_PWRSAVE_STATE_SLEEP = 4,
    IEEE80211_PWRSAVE_STATE_PSPOLL = 5,
    IEEE80211_PWRSAVE_STATE_PAUSE = 6,
    IEEE80211_PWRSAVE_STATE_PAUSE_INIT = 7,
    IEEE80211_PWRSAVE_STATE_PAUSE_NOTIF_DELAY = 8,
    IEEE80211_PWRSAVE_STATE_FORCE_SLEEP = 9,
    IEEE80211_PWRSAVE_STATE_COUNT = 10,
};

/* Machine events. */
enum ieee80211_sta_power_sm_event {
    IEEE80211_PWRSAVE_EVENT_START = 0,
    IEEE80211_PWRSAVE_EVENT_STOP = 1,
    IEEE80211_PWRSAVE_EVENT_FORCE_SLEEP = 2,
    IEEE80211_PWRSAVE_EVENT_FORCE_AWAKE = 3,
    IEEE80211_PWRSAVE_EVENT_NO_ACTIVITY = 4,
    IEEE80211_PWRSAVE_EVENT_NO_PENDING_TX = 5,
    IEEE80211_PWRSAVE_EVENT_SEND_NULL_SUCCESS = 6,
    IEEE80211_PWRSAVE_EVENT_SEND_NULL_FAIL = 7,
    IEEE80211_PWRSAVE_EVENT_RECV_UCAST = 8,        /* 4 bytes: More Data 0 or 1 */
    IEEE80211_PWRSAVE_EVENT_TX_DATA = 9,
    IEEE80211_PWRSAVE_EVENT_LAST_MCAST = 10,
    IEEE80211_PWRSAVE_EVENT_TIM = 11,
    IEEE80211_PWRSAVE_EVENT_DTIM = 12,
    IEEE80211_PWRSAVE_EVENT_PAUSE = 13,            /* 4 bytes: timeout in ms (low 16 bits) */
    IEEE80211_PWRSAVE_EVENT_UNPAUSE = 14,
    IEEE80211_PWRSAVE_EVENT_SEND_KEEP_ALIVE = 15,
    IEEE80211_PWRSAVE_EVENT_PAUSE_TIMEOUT = 16,
    IEEE80211_PWRSAVE_EVENT_PAUSE_NOTIF_TIMEOUT = 17,
    IEEE80211_PWRSAVE_EVENT_TBTT = 18,
    IEEE80211_PWRSAVE_EVENT_TSF_CHANGED = 19,
    IEEE80211_PWRSAVE_EVENT_BCN_TIMEOUT = 20,
    IEEE80211_PWRSAVE_EVENT_BCN_RECVD = 21,
    IEEE80211_PWRSAVE_EVENT_COEX_TRAFFIC_SHAPING = 22,  /* 4 bytes: 1 on, 0 off */
    IEEE80211_PWRSAVE_EVENT_COUNT = 23,
};

/* Timers started by the machine. */
enum ieee80211_sta_power_timer {
    IEEE80211_PWRSAVE_TIMER_ACTIVITY = 0,
    IEEE80211_PWRSAVE_TIMER_PAUSE = 1,
    IEEE80211_PWRSAVE_TIMER_PAUSE_NOTIF = 2,
    IEEE80211_PWRSAVE_TIMER_ASYNC_NULL = 3,
    IEEE80211_PWRSAVE_TIMER_BCN_TIMEOUT = 4,
    IEEE80211_PWRSAVE_TIMER_COUNT = 5,
};

#define IEEE80211_PWRSAVE_PENDING_TX_POLL_MS 5
#define IEEE80211_PWRSAVE_NULL_FAIL_DELAY_MS 1
#define IEEE80211_PWRSAVE_BCN_TIMEOUT_MS 10
#define IEEE80211_PWRSAVE_INACTIVE_TIME_MS 400
#define IEEE80211_PWRSAVE_NULL_RETRIES 2
#define IEEE80211_PWRSAVE_AUTOWAKE_MIN_MS 600
#define IEEE80211_PWRSAVE_AUTOWAKE_MAX_MS 60000
#define IEEE80211_PWRSAVE_AUTOWAKE_STEP_MS 100

struct ieee80211_sta_power {
    struct ieee80211_vap* ips_vap;
    struct ieee80211_sm* ips_sm;                 /* "pwrsav_sta" */
    uint32_t ips_mode;                           /* 0 off, 1..3 */
    MP_TIMER* ips_timer;                         /* activity (OS-timer variant) */
    MP_TIMER* ips_pause_timer;
    MP_TIMER* ips_pause_notif_timer;
    MP_TIMER* ips_async_null_event_timer;
    struct ieee80211_tsftimer* ips_tsf2_timer;   /* activity (second-TSF variant) */
    struct ieee80211_tsftimer* ips_tsf2_pause_timer;
    struct ieee80211_tsftimer* ips_tsf2_pause_notif_timer;
    struct ieee80211_tsftimer* ips_tsf2_async_null_event_timer;
    kdl_os_spinlock ips_lock;                    /* the notification table */
    volatile uint32_t ips_flags;                 /* IEEE80211_PWRSAVE_; interlocked */
    uint32_t ips_inactive_time;                  /* ms without sent data before dozing */
    uint32_t ips_sleep_time_max;                 /* ms, mode 3; also the auto-wake time */
    uint32_t ips_sleep_time;                     /* ms, mode 2 */
    uint32_t ips_sleep_time_perf;                /* ms, mode 1 */
    uint32_t ips_awake_time_max;                 /* inactivity ms of mode 3 */
    uint32_t ips_awake_time;
    uint32_t ips_awake_time_perf;
    uint16_t ips_null_retry_count;
    uint16_t ips_pause_timeout;                  /* ms to reach PAUSE, 0 unlimited */
    uint16_t ips_pause_notif_delay;              /* ms in PAUSE_INIT */
    ieee80211_sta_power_notify_fn ips_notify_handler[IEEE80211_STA_POWER_MAX_NOTIFY];  /* ips_lock */
    void* ips_notify_context[IEEE80211_STA_POWER_MAX_NOTIFY];
    struct ieee80211_tsftimer* ips_tbtt_timer;   /* first TSF; while the vap is up */
    MP_TIMER* ips_bcn_timeout_timer;
    struct ieee80211_tsftimer* ips_tsf2_bcn_timeout_timer;
    volatile int32_t ips_tx_pending;             /* transmits in progress; interlocked */
    volatile int32_t ips_tx_data_pending;        /* one TX_DATA queued at most; interlocked */
    /* Auto-wake works queued or running, and deletion's stop request. */
    volatile int32_t ips_wake_works;
    volatile int32_t ips_detaching;
};

/* Creation and deletion, from the per-vap power attach. */
struct ieee80211_sta_power* ieee80211_sta_power_vattach(wlan_if_t vap, int flag, uint32_t sleep_max,
                                                        uint32_t sleep, uint32_t sleep_perf, uint32_t awake_max,
                                                        uint32_t awake, uint32_t awake_perf, int pspoll);
/* Null is ignored. PASSIVE: waits for the auto-wake work to end. */
void ieee80211_sta_power_vdetach(struct ieee80211_sta_power* pwr);
void ieee80211_sta_power_vap_event_handler(struct ieee80211_sta_power* pwr, struct ieee80211_vap_event* event);

void ieee80211_sta_power_set_mode(struct ieee80211_sta_power* pwr, uint32_t mode);
uint32_t ieee80211_sta_power_get_mode(struct ieee80211_sta_power* pwr);
int ieee80211_sta_power_force_sleep(struct ieee80211_sta_power* pwr, int on);
uint32_t ieee80211_sta_power_get_sleep_time_max(struct ieee80211_sta_power* pwr);
uint32_t ieee80211_sta_power_get_sleep_time(struct ieee80211_sta_power* pwr);
uint32_t ieee80211_sta_power_get_sleep_time_perf(struct ieee80211_sta_power* pwr);
/* Calls the registered handlers in slot order, outside the table lock; how
   many were called. */
int ieee80211_sta_power_notify(struct ieee80211_sta_power* pwr, uint32_t type, uint32_t status);

/* ---- between the object and its machine (ieee80211_sta_power_sm.cpp) ----------------------------- */

extern const ieee80211_sm_state_desc ieee80211_sta_power_states[IEEE80211_PWRSAVE_STATE_COUNT];
extern const char* const ieee80211_sta_power_event_names[IEEE80211_PWRSAVE_EVENT_COUNT];

uint32_t ieee80211_sta_power_flags(struct ieee80211_sta_power* pwr);
void ieee80211_sta_power_flag_set(struct ieee80211_sta_power* pwr, uint32_t bits);
void ieee80211_sta_power_flag_clear(struct ieee80211_sta_power* pwr, uint32_t bits);
void ieee80211_sta_power_post(struct ieee80211_sta_power* pwr, uint16_t event, uint16_t len, const void* data);
/* TX_DATA under its guard. */
void ieee80211_sta_power_post_tx_data(struct ieee80211_sta_power* pwr);
/* Starts a timer for ms (second-TSF variant: ms x 1000 us past the second
   TSF); stops it. */
void ieee80211_sta_power_timer_start(struct ieee80211_sta_power* pwr, int timer, uint32_t ms);
void ieee80211_sta_power_timer_stop(struct ieee80211_sta_power* pwr, int timer);
/* The transmit/receive handler of the machine's states. */
void ieee80211_sta_power_txrx_event_handler(struct ieee80211_vap* vap, struct ieee80211_txrx_event* event,
                                            void* arg);
/* The activity timer's expiry (both variants). */
void ieee80211_sta_power_activity_expired(struct ieee80211_sta_power* pwr);
/* Starts the TBTT timer 1000 us before the next TBTT when the vap's TSF
   offset exceeds 500 us. */
void ieee80211_sta_power_arm_tbtt_timer(struct ieee80211_sta_power* pwr);
/* The next TBTT of the vap's BSS, at least 5000 us ahead, as a low word of
   the hardware TSF into *next; false (nothing written) while the BSS has no
   beacon interval. */
bool ieee80211_sta_power_next_tbtt(struct ieee80211_sta_power* pwr, uint32_t direction, uint64_t offset,
                                   uint32_t* next);
/* SLEEP's auto-wake work, at passive level. */
void ieee80211_sta_power_start_autowake(struct ieee80211_sta_power* pwr);
