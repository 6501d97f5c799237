// The scan service: the scan request record and its defaults, scan events
// and requestor ids, the radio's one scanner with its scheduler, and the
// wlan_scan_ interface through which ports, MLME and the connection machine
// ask for scans. Also the scan tables and AP lists as the radio and vap code
// attach and detach them.
#pragma once

#include "umac/include/ieee80211_defs.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/scan/ieee80211_aplist_config.h"

struct ieee80211_scanner;
struct ieee80211_scan_table;
struct ieee80211_aplist_config;
struct ieee80211_candidate_aplist;

/* ---- request record ---------------------------------------------------------- */

/* Scan types. Type 2 returns home between channels like a background scan
   and has no other behaviour; any value not listed behaves as foreground. */
#define IEEE80211_SCAN_BACKGROUND 0
#define IEEE80211_SCAN_FOREGROUND 1
#define IEEE80211_SCAN_REPEATER 3
#define IEEE80211_SCAN_RADIO_MEASUREMENT 5

/* Request flags; the scanner keeps the low 16 bits. */
#define IEEE80211_SCAN_PASSIVE 0x0001
#define IEEE80211_SCAN_ACTIVE 0x0002
#define IEEE80211_SCAN_2GHZ 0x0004
#define IEEE80211_SCAN_5GHZ 0x0008
#define IEEE80211_SCAN_CONTINUOUS 0x0010
#define IEEE80211_SCAN_FORCED 0x0020
#define IEEE80211_SCAN_RUNTIME_FORCED 0x0040
#define IEEE80211_SCAN_ADD_BCAST_PROBE 0x0080
#define IEEE80211_SCAN_BTCOEX_AWARE 0x0100
#define IEEE80211_SCAN_BURST 0x0200

#define IEEE80211_SCAN_MAX_SSID 20
#define IEEE80211_SCAN_MAX_BSSID 20
#define IEEE80211_SCAN_MAX_CHANNELS 255
#define IEEE80211_SCAN_MAX_SSID_LEN 32
/* Longest block of extra probe-request elements a request may carry: one
   management buffer's worth. */
#define IEEE80211_SCAN_MAX_IE_LEN 2500

/* Acceptance limits (ms). */
#define IEEE80211_SCAN_MAX_MIN_DWELL 10000
#define MIN_OFFCHAN_RETRY 50
#define MAX_OFFCHAN_RETRIES 20
#define MAX_OFFCHAN_RETRY_TIME 10000

/* Asked before every dwell decision on a foreign or repeater channel; 1 ends
   the scan with reason TERMINATION_FUNCTION. */
typedef int32_t (*ieee80211_scan_termination_fn)(void* context);

/* One scan request as its caller fills it. The chan_list and ie_data buffers
   stay the caller's: the scheduler duplicates them when it queues the request
   and the scanner copies them when the request starts. Times are ms. */
struct ieee80211_scan_params {
    int32_t type;
    int32_t min_dwell_time_active;
    int32_t max_dwell_time_active;
    int32_t min_dwell_time_passive;
    int32_t max_dwell_time_passive;
    int32_t min_rest_time;
    int32_t max_rest_time;           /* forced scans leave home after this, traffic or not */
    int32_t max_offchannel_time;     /* burst: longest off-channel period; 0 no grouping */
    int32_t repeat_probe_time;       /* second probe burst after this; 0 once */
    int32_t idle_time;               /* home channel quiet this long before leaving */
    int32_t max_scan_time;           /* lifetime from queueing; 0 unlimited */
    int32_t probe_delay;
    int32_t offchan_retry_delay;
    int32_t min_beacon_count;        /* own-BSS beacons to hear at home before leaving */
    int32_t max_offchan_retries;
    int32_t beacon_timeout;
    uint32_t flags;                  /* IEEE80211_SCAN_ flags */
    int32_t num_channels;            /* 0: every channel of the selected bands */
    int32_t multiple_ports_active;
    int32_t restricted_scan;         /* reported back only */
    uint32_t* chan_list;             /* MHz (>= 1000) or IEEE numbers */
    int32_t num_ssid;
    struct wlan_ssid_entry ssid_list[IEEE80211_SCAN_MAX_SSID];
    int32_t num_bssid;
    uint8_t bssid_list[IEEE80211_SCAN_MAX_BSSID][IEEE80211_ADDR_LEN];
    int32_t ie_len;
    uint8_t* ie_data;                /* appended to every probe request */
    ieee80211_scan_termination_fn check_termination_function;
    void* check_termination_context;
    int32_t internal_scan_mode;      /* 2, 3: resume at the vap's saved channel index */
    uint16_t internal_scan_channels; /* window of mode 3 */
};

/* ---- events -------------------------------------------------------------------- */

enum ieee80211_scan_event_type {
    IEEE80211_SCAN_STARTED = 0,
    IEEE80211_SCAN_COMPLETED = 1,
    IEEE80211_SCAN_RADIO_MEASUREMENT_START = 2,
    IEEE80211_SCAN_RADIO_MEASUREMENT_END = 3,
    IEEE80211_SCAN_RESTARTED = 4,
    IEEE80211_SCAN_HOME_CHANNEL = 5,
    IEEE80211_SCAN_FOREIGN_CHANNEL = 6,
    IEEE80211_SCAN_BSSID_MATCH = 7,      /* never posted */
    IEEE80211_SCAN_FOREIGN_CHANNEL_GET_NF = 8,
    IEEE80211_SCAN_DEQUEUED = 9,
    IEEE80211_SCAN_PREEMPTED = 10,
    IEEE80211_SCAN_EVENT_COUNT = 11,
};

enum ieee80211_scan_completion_reason {
    IEEE80211_REASON_NONE = 0,
    IEEE80211_REASON_COMPLETED = 1,
    IEEE80211_REASON_CANCELLED = 2,
    IEEE80211_REASON_TIMEDOUT = 3,
    IEEE80211_REASON_TERMINATION_FUNCTION = 4,
    IEEE80211_REASON_MAX_OFFCHAN_RETRIES = 5,
    IEEE80211_REASON_PREEMPTED = 6,
    IEEE80211_REASON_RUN_FAILED = 7,
    IEEE80211_REASON_INTERNAL_STOP = 8,
    IEEE80211_REASON_COUNT = 9,
};

/* Built by the scanner for every event; valid only during the handler call. */
struct ieee80211_scan_event {
    uint32_t type;                   /* ieee80211_scan_event_type */
    uint32_t reason;                 /* ieee80211_scan_completion_reason */
    struct ieee80211_chan* chan;     /* the radio's current channel when posted */
    uint16_t requestor;
    uint32_t scan_id;
};

/* Called from the scanner's event context, never with a scanner lock held;
   may register and unregister handlers, its own pair included. */
typedef void (*ieee80211_scan_event_handler)(wlan_if_t vap, struct ieee80211_scan_event* event, void* arg);

#define IEEE80211_MAX_SCAN_EVENT_HANDLERS 40
#define IEEE80211_MAX_REQUESTORS 18
#define IEEE80211_REQUESTOR_NAME_MAX 64     /* 63 characters and the terminator */
#define IEEE80211_REQUESTOR_ID_BASE 0x8000

/* Scan id selectors (cancel, priority, forced flag, information). */
#define IEEE80211_SCAN_ID_ALL 0x04000000u        /* every request */
#define IEEE80211_SCAN_ID_VAP_ALL 0x01000000u    /* every request of the calling vap */
#define IEEE80211_SCAN_ID_MASK 0x00FFFFFFu

/* Stop flags of wlan_scan_cancel. */
#define IEEE80211_SCAN_CANCEL_WAIT 0x1   /* sleep until the scan has ended; PASSIVE only */
#define IEEE80211_SCAN_CANCEL_SYNC 0x2   /* acts even before the scan's STARTED */

/* Request status in the information record. */
#define IEEE80211_SCAN_STATUS_QUEUED 0
#define IEEE80211_SCAN_STATUS_RUNNING 1
#define IEEE80211_SCAN_STATUS_PREEMPTED 2
#define IEEE80211_SCAN_STATUS_COMPLETED 3

/* info_flags */
#define IEEE80211_SCAN_INFO_RUNNING 0x1
#define IEEE80211_SCAN_INFO_CANCELLED 0x2
#define IEEE80211_SCAN_INFO_PREEMPTED 0x4
#define IEEE80211_SCAN_INFO_RESTRICTED 0x8

/* The last or running scan, or a queued request. */
struct ieee80211_scan_request_info {
    int32_t type;
    int32_t requestor;
    int32_t scan_id;
    int32_t priority;
    int32_t status;
    int32_t min_dwell_time_active;
    int32_t max_dwell_time_active;
    int32_t min_dwell_time_passive;
    int32_t max_dwell_time_passive;
    int32_t min_rest_time;
    int32_t max_rest_time;
    int32_t max_offchannel_time;
    int32_t repeat_probe_time;
    int32_t min_beacon_count;
    int32_t flags;
    uint64_t start_time;             /* when the scan was queued; 0 for a queued request */
    int32_t next_channel;
    int32_t num_all_channels;
    int32_t num_channels;
    uint32_t info_flags;
};

/* The scanner's state word (ss_state). */
#define IEEE80211_SCAN_STATE_HOME_READY 0x1   /* on the home channel, traffic allowed */
#define IEEE80211_SCAN_STATE_ON_HOME 0x2
#define IEEE80211_SCAN_STATE_IN_PROGRESS 0x4

/* ---- the wlan_scan_ interface ----------------------------------------------------- */

/* Fills params with the defaults for the vap and the caller's situation;
   returns the number of desired BSSIDs copied. */
int wlan_set_default_scan_params(wlan_if_t vap, struct ieee80211_scan_params* params, uint32_t opmode,
                                 int active, int forced, int connected, int bt_aware, int32_t num_ssid,
                                 const struct wlan_ssid_entry* ssids, int32_t adhoc_activity);
/* Queues a copy of the request (priority 0..4) and writes its scan id. The
   times are checked only when the request starts; a refusal then arrives as
   an event. May overwrite the six dwell and rest times of params in place
   when the radio imposes its own. */
int wlan_scan_start(wlan_if_t vap, struct ieee80211_scan_params* params, uint16_t requestor, int32_t priority,
                    uint32_t* scan_id);
int wlan_scan_cancel(wlan_if_t vap, uint16_t requestor, uint32_t selector, uint32_t stop_flags);
int wlan_scan_scheduler_set_priority(wlan_if_t vap, uint16_t requestor, uint32_t selector, int32_t priority);
int wlan_scan_scheduler_set_forced_flag(wlan_if_t vap, uint16_t requestor, uint32_t selector, int forced);
/* Holds every start back for duration ms (0: until enabled by requestor). */
int wlan_scan_scheduler_disable(wlan_dev_t ic, uint16_t requestor, uint32_t duration_ms);
int wlan_scan_scheduler_enable(wlan_dev_t ic, uint16_t requestor);
int wlan_scan_get_request_info(wlan_if_t vap, uint32_t selector, struct ieee80211_scan_request_info* info);
int wlan_scan_get_last_scan_info(wlan_if_t vap, struct ieee80211_scan_request_info* info);
uint64_t wlan_scan_get_last_full_scan_time(wlan_if_t vap);
uint64_t wlan_scan_get_current_scan_time(wlan_if_t vap);
uint64_t wlan_scan_get_start_systime(wlan_if_t vap);
int wlan_scan_get_num_channels(wlan_if_t vap);
/* After a country or channel-set change. */
void wlan_scan_update_all_channels(wlan_if_t vap);
/* 1 while the radio is on its home channel with traffic allowed. */
int wlan_scan_on_home_channel(wlan_if_t vap);
/* The radio's scanner state word (IEEE80211_SCAN_STATE_), 0 without one. */
uint32_t ieee80211_scanner_state(wlan_dev_t ic);
/* 1 while a scan runs or the scheduler holds a request. */
int wlan_scan_is_pending(wlan_if_t vap);
/* Takes a requestor id for the module and stores it in the vap too. */
int wlan_scan_get_requestor_id(wlan_if_t vap, const char* module_name, uint16_t* id);
void wlan_scan_clear_requestor_id(wlan_if_t vap, uint16_t id);
const char* wlan_scan_get_requestor_name(wlan_if_t vap, uint16_t id);
int wlan_scan_register_event_handler(wlan_if_t vap, ieee80211_scan_event_handler handler, void* arg);
int wlan_scan_unregister_event_handler(wlan_if_t vap, ieee80211_scan_event_handler handler, void* arg);

/* ---- operations on the scanner for the rest of the protocol layer ------------------- */

typedef int (*ieee80211_scan_vap_ready_fn)(wlan_if_t vap);
typedef int (*ieee80211_scan_radio_test_fn)(wlan_dev_t ic);

/* Creates the scanner and its scheduler into *scanner: 0, 0x3FFEFFE3 when
   *scanner is already set, 0x3FFFFF66 when the scanner cannot be built, or
   the scheduler's failure (the scanner then stays in place). PASSIVE. */
int ieee80211_scan_attach(struct ieee80211_scanner** scanner, wlan_dev_t ic, void* osdev,
                          ieee80211_scan_vap_ready_fn vap_ready, ieee80211_scan_radio_test_fn txq_empty,
                          ieee80211_scan_radio_test_fn no_tx_pending);
/* Registers the scanner with the radio's resource manager once that exists. */
void ieee80211_scan_attach_complete(struct ieee80211_scanner* scanner);
void ieee80211_scan_detach_prepare(struct ieee80211_scanner* scanner);
/* A station power-save notification handler of the scanner's shape. The
   scanner registers it nowhere; an event that reaches it is only reported. */
struct ieee80211_sta_power;
struct ieee80211_sta_power_event;
void ieee80211_scan_handle_sta_power_events(struct ieee80211_sta_power* pwr, struct ieee80211_sta_power_event* event,
                                            void* arg);
/* 0, or 0x3FFEFFE3 without a scanner. PASSIVE. */
int ieee80211_scan_detach(struct ieee80211_scanner** scanner);
/* Rebuilds the scanner's all-channel list from the radio's channels (null
   scanner ignored). */
void ieee80211_scan_init_all_channels(struct ieee80211_scanner* scanner);

int ieee80211_scan_set_default_params(wlan_if_t vap, struct ieee80211_scan_params* params, uint32_t opmode,
                                      int active, int forced, int connected, int bt_aware, int32_t num_ssid,
                                      const struct wlan_ssid_entry* ssids, int32_t adhoc_activity);
/* 1 when another up vap of the radio is in IBSS, STA, HOSTAP or BTAMP mode. */
int ieee80211_scan_other_vaps_active(wlan_dev_t ic, wlan_if_t vap);

int ieee80211_scan_get_requestor_id(struct ieee80211_scanner* scanner, const char* module_name, uint16_t* id);
void ieee80211_scan_clear_requestor_id(struct ieee80211_scanner* scanner, uint16_t id);
const char* ieee80211_scan_get_requestor_name(struct ieee80211_scanner* scanner, uint16_t id);
int ieee80211_scan_register_event_handler(struct ieee80211_scanner* scanner, ieee80211_scan_event_handler handler,
                                          void* arg);
int ieee80211_scan_unregister_event_handler(struct ieee80211_scanner* scanner,
                                            ieee80211_scan_event_handler handler, void* arg);
const char* ieee80211_scan_event_name(uint32_t type);
const char* ieee80211_scan_reason_name(uint32_t reason);

int ieee80211_scan_get_last_scan_info(struct ieee80211_scanner* scanner, struct ieee80211_scan_request_info* info);
uint64_t ieee80211_scan_get_last_full_scan_time(struct ieee80211_scanner* scanner);
uint64_t ieee80211_scan_get_start_systime(struct ieee80211_scanner* scanner);
int ieee80211_scan_get_num_channels(struct ieee80211_scanner* scanner);

/* The beacon and probe-response receive path, for every frame that updated
   the scan table; own_bss when the frame's BSSID is the vap's. Any level. */
int ieee80211_scan_receive_beacon(struct ieee80211_scanner* scanner, int own_bss);
/* The scan's vap lost its connection: a background scan goes on as a
   foreground one. */
void ieee80211_scan_connection_lost(struct ieee80211_scanner* scanner);

/* ---- scan tables and AP lists -------------------------------------------------------- */

/* The radio has no radio-level scan table: both store null. */
int ieee80211_scan_table_ic_attach(wlan_dev_t ic, struct ieee80211_scan_table** state);
int ieee80211_scan_table_ic_detach(wlan_dev_t ic, struct ieee80211_scan_table** state);
/* A vap's scan table: 0 or a negated status. */
int ieee80211_scan_table_vattach(wlan_if_t vap, struct ieee80211_scan_table** table, void* osdev);
int ieee80211_scan_table_vdetach(wlan_if_t vap, struct ieee80211_scan_table** table, void* osdev);

int ieee80211_candidate_aplist_create(struct ieee80211_candidate_aplist** list, wlan_if_t vap,
                                      struct ieee80211_scan_table* table, struct ieee80211_scanner* scanner,
                                      void* osdev);
int ieee80211_candidate_aplist_delete(struct ieee80211_candidate_aplist** list);
