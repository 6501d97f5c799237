// Inside the scan service: the scanner record and its state machine, the
// scan scheduler and its requests, and the calls between the two. Only the
// scan service's own files (and its tests) include this.
#pragma once

#include "kdl/os/win_nwf/kdl.h"
#include "umac/scan/ieee80211_scan.h"

struct ieee80211_resmgr;
struct ieee80211_scan_scheduler;

/* Channel extra flag of a radar channel, scanned passively. */
#define IEEE80211_CHANEXT_RADAR 0x20

/* Debug category of the scanner's and the scheduler's lines. */
#define IEEE80211_MSG_SCAN 21

/* Requester code and wait the scanner gives the resource manager. */
#define IEEE80211_SCAN_RESMGR_REQUESTER 77
#define IEEE80211_SCAN_RESMGR_WAIT 20

/* ss_run_flags */
#define IEEE80211_SCAN_RUN_MULTI_PORTS 0x01   /* multiple_ports_active */
#define IEEE80211_SCAN_RUN_RETURN_HOME 0x02   /* back home between foreign channels */
#define IEEE80211_SCAN_RUN_TRAFFIC_SUSPENDED 0x04
#define IEEE80211_SCAN_RUN_START_REQUESTED 0x08
#define IEEE80211_SCAN_RUN_RESTRICTED 0x10
#define IEEE80211_SCAN_RUN_START_POSTED 0x20  /* STARTED or RESTARTED posted */

#define IEEE80211_SCAN_EXIT_CRITERIA_INTERVAL 50
#define IEEE80211_SCAN_BT_IDLE_TIME 300
#define IEEE80211_SCAN_TERMINATING_TIMEOUT 1500
#define IEEE80211_SCAN_STOP_POLL_MS 20
#define IEEE80211_SCAN_STOP_WAIT_MS 5000

/* States of the "scan" machine. */
enum ieee80211_scan_state {
    SCANNER_STATE_IDLE = 0,
    SCANNER_STATE_SUSPENDING_TRAFFIC = 1,
    SCANNER_STATE_FOREIGN_CHANNEL = 2,
    SCANNER_STATE_RESUMING_TRAFFIC = 3,
    SCANNER_STATE_BSS_CHANNEL = 4,
    SCANNER_STATE_RADIO_MEASUREMENT = 5,
    SCANNER_STATE_REPEATER_CHANNEL = 6,
    SCANNER_STATE_TERMINATING = 7,
    SCANNER_STATE_COUNT = 8,
};

/* Events of the "scan" machine (0 is not used). */
enum ieee80211_scan_sm_event {
    SCANNER_EVENT_PROBEDELAY_EXPIRE = 1,
    SCANNER_EVENT_MINDWELL_EXPIRE = 2,
    SCANNER_EVENT_MAXDWELL_EXPIRE = 3,
    SCANNER_EVENT_RESTTIME_EXPIRE = 4,
    SCANNER_EVENT_EXIT_CRITERIA_EXPIRE = 5,
    SCANNER_EVENT_FAKESLEEP_ENTERED = 6,
    SCANNER_EVENT_FAKESLEEP_FAILED = 7,
    SCANNER_EVENT_RECEIVED_BEACON = 8,
    SCANNER_EVENT_SCAN_REQUEST = 9,
    SCANNER_EVENT_CANCEL_REQUEST = 10,
    SCANNER_EVENT_RESTART_REQUEST = 11,
    SCANNER_EVENT_MAXSCANTIME_EXPIRE = 12,
    SCANNER_EVENT_FAKESLEEP_EXPIRE = 13,
    SCANNER_EVENT_RADIO_MEASUREMENT_EXPIRE = 14,
    SCANNER_EVENT_PROBE_REQUEST_TIMER = 15,
    SCANNER_EVENT_BSSCHAN_SWITCH_COMPLETE = 16,
    SCANNER_EVENT_OFFCHAN_SWITCH_COMPLETE = 17,
    SCANNER_EVENT_OFFCHAN_SWITCH_FAILED = 18,
    SCANNER_EVENT_OFFCHAN_SWITCH_ABORTED = 19,
    SCANNER_EVENT_OFFCHAN_RETRY_EXPIRE = 20,
    SCANNER_EVENT_CHAN_SWITCH_COMPLETE = 21,
    SCANNER_EVENT_SCHEDULE_BSS_COMPLETE = 22,
    SCANNER_EVENT_TERMINATING_TIMEOUT = 23,
    SCANNER_EVENT_EXTERNAL_EVENT = 24,
    SCANNER_EVENT_PREEMPT_REQUEST = 25,
    SCANNER_EVENT_FATAL_ERROR = 26,
    SCANNER_EVENT_NAME_COUNT = 27,
};

/* The 24 bytes an event carries: EXTERNAL_EVENT fills all five fields; a
   synchronous cancel or preemption has no vap and the stop flags in
   event_type. */
struct ieee80211_scan_sm_event_data {
    wlan_if_t vap;
    uint32_t scan_id;
    uint16_t requestor;
    uint32_t event_type;
    uint32_t reason;
};
static_assert(sizeof(struct ieee80211_scan_sm_event_data) == 24, "scanner events carry 24 bytes");
static_assert(offsetof(struct ieee80211_scan_sm_event_data, event_type) == 16, "event record layout");

/* Where a preempted scan stopped. */
struct ieee80211_scan_preemption_data {
    int32_t preempted;            /* 1 when valid */
    uint16_t num_req_channels;
    uint16_t num_channels;
    uint16_t num_all_channels;
    uint16_t next_channel;        /* resume here */
};

/* What the scheduler hands ieee80211_scan_run. */
struct ieee80211_scan_run_request {
    uint16_t requestor;
    int32_t priority;             /* 0..4 */
    uint32_t scan_id;
    uint64_t queue_time;          /* ms */
    uint64_t start_systime;
    struct ieee80211_scan_params params;
    struct ieee80211_scan_preemption_data preemption;
};

struct ieee80211_scan_requestor {
    uint16_t id;                  /* 0 free */
    char name[IEEE80211_REQUESTOR_NAME_MAX];
};

/* One per radio. Times are ms of os_get_timestamp_ms. */
struct ieee80211_scanner {
    volatile uint32_t ss_state;               /* IEEE80211_SCAN_STATE_; atomic */
    wlan_dev_t ss_ic;
    wlan_if_t ss_vap;                         /* vap of the running request; ss_lock */
    void* ss_osdev;
    struct ieee80211_resmgr* ss_resmgr;
    struct ieee80211_scan_scheduler* ss_scheduler;
    kdl_os_spinlock ss_lock;                  /* request copy, handler and requestor tables, ss_vap, all-channels list */
    volatile uint32_t ss_run_counter;         /* requests started */
    ieee80211_sm* ss_hsm;
    MP_TIMER* ss_timer;                       /* posts ss_timed_event */
    MP_TIMER* ss_maxscan_timer;
    volatile uint32_t ss_timed_event;         /* 0 none; atomic */
    int32_t ss_type;
    volatile uint16_t ss_flags;               /* low 16 request flags; atomic */
    uint16_t ss_requestor;
    volatile uint32_t ss_scan_id;
    volatile int32_t ss_priority;
    uint64_t ss_start_time;                   /* queue time of the running (last) request */
    uint64_t ss_last_full_scan_time;
    uint64_t ss_start_systime;
    uint16_t ss_offchan_retries;
    uint16_t ss_max_offchan_retries;
    uint16_t ss_num_handlers;                 /* ss_lock */
    ieee80211_scan_event_handler ss_event_handlers[IEEE80211_MAX_SCAN_EVENT_HANDLERS];
    void* ss_event_args[IEEE80211_MAX_SCAN_EVENT_HANDLERS];
    uint8_t ss_num_ssid;
    struct wlan_ssid_entry ss_ssid[IEEE80211_SCAN_MAX_SSID];
    uint8_t ss_num_bssid;
    uint8_t ss_bssid[IEEE80211_SCAN_MAX_BSSID][IEEE80211_ADDR_LEN];
    uint32_t ss_ie_len;                       /* bytes used of ss_ie_data */
    uint32_t ss_ie_alloc;                     /* bytes allocated at ss_ie_data */
    uint8_t* ss_ie_data;
    int32_t ss_internal_scan_mode;
    uint16_t ss_num_req_channels;
    uint32_t ss_req_channels[IEEE80211_SCAN_MAX_CHANNELS];
    uint16_t ss_num_channels;
    struct ieee80211_chan* ss_channels[IEEE80211_SCAN_MAX_CHANNELS];     /* the radio's records */
    uint16_t ss_num_all_channels;
    struct ieee80211_chan* ss_all_channels[IEEE80211_SCAN_MAX_CHANNELS];
    uint16_t ss_internal_scan_channels;
    uint16_t ss_next_channel;                 /* index of the next channel to visit */
    uint16_t ss_last_channel;                 /* end of an internal mode 3 window */
    int32_t ss_cur_min_dwell;
    int32_t ss_cur_max_dwell;
    int32_t ss_min_dwell_active;
    int32_t ss_max_dwell_active;
    int32_t ss_min_dwell_passive;
    int32_t ss_max_dwell_passive;
    int32_t ss_min_rest;
    int32_t ss_max_rest;
    int32_t ss_probe_delay;
    int32_t ss_repeat_probe_time;
    int32_t ss_offchan_retry_delay;
    int32_t ss_idle_time;
    int32_t ss_exit_criteria_interval;
    int32_t ss_max_scan_time;
    int32_t ss_min_beacon_count;
    volatile uint32_t ss_beacon_count;        /* own-BSS beacons since home; atomic */
    int32_t ss_beacon_timeout;
    int32_t ss_max_offchannel_time;
    uint64_t ss_offchannel_time;              /* start of the current off-channel period */
    volatile uint32_t ss_run_flags;           /* IEEE80211_SCAN_RUN_; atomic */
    volatile int32_t ss_wait_for_beacon;      /* atomic */
    volatile int32_t ss_beacon_received;      /* atomic */
    uint64_t ss_enter_channel_time;
    struct ieee80211_scan_requestor ss_requestors[IEEE80211_MAX_REQUESTORS];
    ieee80211_scan_termination_fn ss_check_termination_function;
    void* ss_check_termination_context;
    uint32_t ss_termination_reason;           /* first end reason of the running request */
    struct ieee80211_scan_preemption_data ss_preemption_data;
    ieee80211_scan_vap_ready_fn ss_vap_ready;
    ieee80211_scan_radio_test_fn ss_txq_empty;
    ieee80211_scan_radio_test_fn ss_sw_txq_empty;
};

/* The state word, read from any context: the resource manager's deferred
   notifications and callers outside the machine read it while the machine's
   work item changes it. */
static inline uint32_t ieee80211_scan_state_get(const struct ieee80211_scanner* ss)
{
    return __atomic_load_n(&ss->ss_state, __ATOMIC_SEQ_CST);
}

/* ---- scheduler ----------------------------------------------------------------------- */

#define IEEE80211_SCAN_PRIORITY_MODES 10    /* one entry per operating mode 0..9 */
#define IEEE80211_SCAN_PRIORITY_ROWS 3      /* scan priority bases 0..2 */
#define IEEE80211_SCAN_PRIORITY_COUNT 5     /* requested priorities 0..4 */
#define IEEE80211_SCAN_SCHEDULER_MONITOR_PERIOD 1000
#define IEEE80211_SCAN_SCHEDULER_MESSAGES 8
#define SCAN_SCHEDULER_EVENT_START_NEXT 1

struct ieee80211_scan_priority_entry {
    uint8_t num_rows;
    uint32_t rows[IEEE80211_SCAN_PRIORITY_ROWS][IEEE80211_SCAN_PRIORITY_COUNT];
};
/* The radio's absolute priorities per operating mode, scan priority base and
   requested priority (placeholder values). */
extern const struct ieee80211_scan_priority_entry
    ieee80211_scan_default_priority_table[IEEE80211_SCAN_PRIORITY_MODES];

struct ieee80211_scan_request {
    struct ieee80211_scan_request* next;
    struct ieee80211_scan_request* prev;
    wlan_if_t vap;
    uint16_t requestor;
    int32_t priority;                          /* requested, 0..4 */
    uint32_t abs_priority;                     /* ordering key; larger wins */
    uint32_t scan_id;
    int32_t status;                            /* IEEE80211_SCAN_STATUS_ */
    struct ieee80211_scan_params params;       /* own copies of chan_list and ie_data */
    struct ieee80211_scan_preemption_data preemption;
    uint64_t queue_time;
    uint32_t max_queue_time;
};

struct ieee80211_scan_request_list {
    struct ieee80211_scan_request* head;
    struct ieee80211_scan_request* tail;
};

struct ieee80211_scan_scheduler {
    wlan_dev_t ssc_ic;
    struct ieee80211_scanner* ssc_scanner;
    struct ieee80211_scan_request_list ssc_queue;       /* highest first; ssc_queue_lock */
    struct ieee80211_scan_request_list ssc_free_list;   /* ssc_free_lock */
    kdl_os_spinlock ssc_queue_lock;                     /* before ssc_current_lock */
    kdl_os_spinlock ssc_free_lock;
    kdl_os_spinlock ssc_current_lock;
    kdl_os_spinlock ssc_priority_lock;
    struct ieee80211_scan_request* ssc_current_scan;    /* ssc_current_lock */
    volatile uint32_t ssc_scan_id_counter;
    volatile uint32_t ssc_enabled;                      /* ssc_queue_lock */
    uint32_t ssc_initialized;
    volatile uint32_t ssc_terminating;
    uint32_t ssc_monitor_period;
    uint32_t ssc_suspend_duration;
    uint64_t ssc_suspend_timestamp;
    uint16_t ssc_suspend_requestor;
    os_mesgq ssc_mesgq;
    MP_TIMER* ssc_monitor_timer;
    MP_TIMER* ssc_suspend_timer;
    struct ieee80211_scan_priority_entry ssc_priority_table[IEEE80211_SCAN_PRIORITY_MODES];  /* ssc_priority_lock */
};

/* ---- scanner object and state machine ------------------------------------------------ */

/* The acceptance rules of a request, in order: 0 or 0x3FFFFFF3. */
int ieee80211_scan_check_params(const struct ieee80211_scan_params* params);
/* Takes a request into the scanner and starts it; called only by the
   scheduler, with its locks held. 0 or a negated status. */
int ieee80211_scan_run(struct ieee80211_scanner* scanner, wlan_if_t vap, const struct ieee80211_scan_run_request* req);
/* Kind 1 preempts, other kinds cancel. 0, 0x3FFFFFFF with nothing in
   progress, 0x3FFFFFF3 for another scan id, 0x7FFFFFFB when a waiting stop
   gives up, or the status of a synchronous stop's post. */
int ieee80211_scan_stop(struct ieee80211_scanner* scanner, uint16_t requestor, uint32_t scan_id, int kind,
                        uint32_t stop_flags);
/* Delivers an event about a request that is not running from the scanner's
   context. */
int ieee80211_scan_external_event(struct ieee80211_scanner* scanner, wlan_if_t vap, uint32_t type, uint32_t reason,
                                  uint32_t scan_id, uint16_t requestor);
int ieee80211_scan_set_priority(struct ieee80211_scanner* scanner, uint16_t requestor, uint32_t scan_id,
                                int32_t priority);
int ieee80211_scan_set_forced_flag(struct ieee80211_scanner* scanner, uint16_t requestor, uint32_t scan_id,
                                   int forced);
int ieee80211_scan_get_preemption_data(struct ieee80211_scanner* scanner, uint16_t requestor, uint32_t scan_id,
                                       struct ieee80211_scan_preemption_data* data);
/* Builds the event and hands it to the scheduler and to every handler. */
void scanner_post_event(struct ieee80211_scanner* scanner, wlan_if_t vap, uint32_t type, uint32_t reason,
                        uint32_t scan_id, uint16_t requestor);
/* Removes the scanner's handler from the vap's event table. */
void ieee80211_scan_unregister_connection_handler(struct ieee80211_scanner* scanner, wlan_if_t vap);
/* The scanner's state machine and its timers. */
int ieee80211_scan_sm_create(struct ieee80211_scanner* scanner);
void ieee80211_scan_sm_free(struct ieee80211_scanner* scanner);

/* ---- scheduler ------------------------------------------------------------------------- */

int ieee80211_scan_scheduler_attach(struct ieee80211_scan_scheduler** handle, struct ieee80211_scanner* scanner,
                                    wlan_dev_t ic, void* osdev);
int ieee80211_scan_scheduler_detach(struct ieee80211_scan_scheduler** handle);
int ieee80211_scan_scheduler_add(struct ieee80211_scan_scheduler* ssc, wlan_if_t vap,
                                 const struct ieee80211_scan_params* params, uint16_t requestor, int32_t priority,
                                 uint32_t* scan_id);
int ieee80211_scan_scheduler_remove(struct ieee80211_scan_scheduler* ssc, wlan_if_t vap, uint16_t requestor,
                                    uint32_t selector, uint32_t stop_flags);
int ieee80211_scan_scheduler_set_priority(struct ieee80211_scan_scheduler* ssc, wlan_if_t vap, uint16_t requestor,
                                          uint32_t selector, int32_t priority);
int ieee80211_scan_scheduler_set_forced_flag(struct ieee80211_scan_scheduler* ssc, wlan_if_t vap,
                                             uint16_t requestor, uint32_t selector, int forced);
int ieee80211_disable_scan_scheduler(struct ieee80211_scan_scheduler* ssc, uint16_t requestor, uint32_t duration_ms);
int ieee80211_enable_scan_scheduler(struct ieee80211_scan_scheduler* ssc, uint16_t requestor);
int ieee80211_scan_scheduler_get_request_info(struct ieee80211_scan_scheduler* ssc, uint32_t selector,
                                              struct ieee80211_scan_request_info* info);
int ieee80211_scan_scheduler_busy(struct ieee80211_scan_scheduler* ssc);
uint32_t ieee80211_scan_scheduler_get_absolute_priority(struct ieee80211_scan_scheduler* ssc, wlan_if_t vap,
                                                        int32_t priority);
void ieee80211_scan_scheduler_preprocess_event(struct ieee80211_scan_scheduler* ssc,
                                               const struct ieee80211_scan_event* event);
void ieee80211_scan_scheduler_postprocess_event(struct ieee80211_scan_scheduler* ssc,
                                                const struct ieee80211_scan_event* event);
