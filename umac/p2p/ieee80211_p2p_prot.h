// The Wi-Fi Direct protocol object behind one Wi-Fi Direct device port: it
// owns the P2P device, the "P2PPROTDISC" discovery machine with its eight
// timers, the protocol scan context, the device information every frame
// carries, the desired peers of a discovery and the pending transmit.
// The OS layer drives it through the wlan_p2p_prot_ operations and hears
// back through one event callback.
#pragma once

#include "kdl/os/win_nwf/ieee80211_sm.h"
#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "umac/include/ieee80211_defs.h"
#include "umac/p2p/ieee80211_p2p_chan.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/p2p/ieee80211_p2p_parse.h"
#include "umac/p2p/ieee80211_p2p_prot_scan.h"

struct ieee80211_scan_entry;
struct ieee80211_scan_p2p_info;
struct p2p_tx_event_info;
struct p2p_disc_scan_info;
struct wlan_mlme_app_ie;

/* ---- the discovery machine ---- */

enum p2p_disc_state {
    P2P_DISC_OFF = 0,
    P2P_DISC_IDLE = 1,
    P2P_DISC_PRE_LISTEN = 2,
    P2P_DISC_LISTEN = 3,
    P2P_DISC_PRE_ONCHAN = 4,
    P2P_DISC_ONCHAN = 5,
    P2P_DISC_DISCSCAN = 6,
    P2P_DISC_NUM_STATES = 7,
};
#define NO_STATE 0   /* "stay": P2P_DISC_OFF is never a target of an event */

enum p2p_disc_event {
    P2P_DISC_EVENT_NULL = 0,
    P2P_DISC_EVENT_START = 1,
    P2P_DISC_EVENT_RESET = 2,
    P2P_DISC_EVENT_SHUTDOWN = 3,
    P2P_DISC_EVENT_TX_GO_NEG_REQ = 4,
    P2P_DISC_EVENT_TX_GO_NEG_RESP = 5,
    P2P_DISC_EVENT_TX_GO_NEG_CONF = 6,
    P2P_DISC_EVENT_TX_INVITE_REQ = 7,
    P2P_DISC_EVENT_TX_INVITE_RESP = 8,
    P2P_DISC_EVENT_TX_PROV_DISC_REQ = 9,
    P2P_DISC_EVENT_TX_PROV_DISC_RESP = 10,
    P2P_DISC_EVENT_RX_GO_NEG_REQ = 11,
    P2P_DISC_EVENT_RX_GO_NEG_RESP = 12,
    P2P_DISC_EVENT_RX_GO_NEG_CONF = 13,
    P2P_DISC_EVENT_RX_INVITE_REQ = 14,
    P2P_DISC_EVENT_RX_INVITE_RESP = 15,
    P2P_DISC_EVENT_RX_PROV_DISC_REQ = 16,
    P2P_DISC_EVENT_RX_PROV_DISC_RESP = 17,
    P2P_DISC_EVENT_START_GO = 18,
    P2P_DISC_EVENT_START_CLIENT = 19,
    P2P_DISC_EVENT_SCAN_START = 20,
    P2P_DISC_EVENT_SCAN_END = 21,
    P2P_DISC_EVENT_SCAN_DEQUEUE = 22,
    P2P_DISC_EVENT_ON_CHAN_START = 23,
    P2P_DISC_EVENT_ON_CHAN_END = 24,
    P2P_DISC_EVENT_TX_COMPLETE = 25,
    P2P_DISC_EVENT_RX_MGMT = 26,
    P2P_DISC_EVENT_SCAN_INIT = 27,
    P2P_DISC_EVENT_DISC_SCAN_REQ = 28,
    P2P_DISC_EVENT_LISTEN_ST_DISC_REQ = 29,
    P2P_DISC_EVENT_START_PEND_DISCSCAN = 30,
    P2P_DISC_EVENT_APP_IE_UPDATE = 31,
    P2P_DISC_EVENT_DISC_SCAN_STOP = 32,
    P2P_DISC_EVENT_TMR_DISC_LISTEN = 33,
    P2P_DISC_EVENT_TMR_SET_CHAN_SWITCH = 34,
    P2P_DISC_EVENT_TMR_TX_RETRY = 35,
    P2P_DISC_EVENT_TMR_RETRY_SET_CHAN = 36,
    P2P_DISC_EVENT_TMR_RETRY_SET_SCAN = 37,
    P2P_DISC_EVENT_TMR_DISC_SCAN_EXPIRE = 38,
    P2P_DISC_EVENT_TMR_TX_REQ_EXPIRE = 39,
    P2P_DISC_EVENT_TMR_DISC_NEXT_CYCLE_START = 40,
    P2P_DISC_NUM_EVENTS = 41,
};

enum p2p_disc_timer_id {
    P2P_DISC_TIMER_DISC_LISTEN = 0,
    P2P_DISC_TIMER_SET_CHAN_SWITCH = 1,
    P2P_DISC_TIMER_TX_RETRY = 2,
    P2P_DISC_TIMER_RETRY_SET_CHAN = 3,
    P2P_DISC_TIMER_RETRY_SET_SCAN = 4,
    P2P_DISC_TIMER_DISC_SCAN_EXPIRE = 5,
    P2P_DISC_TIMER_TX_REQ_EXPIRE = 6,
    P2P_DISC_TIMER_DISC_NEXT_CYCLE_START = 7,
    P2P_DISC_NUM_TIMERS = 8,
};

#define P2P_DISC_EVENT_DATA_LEN 88
#define P2P_DISC_EVENT_QUEUE_DEPTH 6
#define P2P_DISC_SET_CHAN_SWITCH_MS 5000
#define P2P_DISC_RETRY_SET_MS 10
#define P2P_DISC_TX_RETRY_MS 25
#define P2P_DISC_PENDING_CANCEL_WAITS 3

/* The head of a P2P device event that the machine reads (CHAN_START,
   CHAN_END; RX_MGMT carries the rest of the copy with pointers cleared). */
struct p2p_disc_dev_event {
    uint32_t type;
    uint32_t req_id;
    uint32_t freq;       /* MHz */
    uint32_t reason;     /* CHAN_END: reason; CHAN_START: channel flags */
    uint32_t duration;   /* ms */
};

/* A copy of a scanner event. */
struct p2p_disc_scan_event {
    uint32_t type;
    uint32_t reason;
    struct ieee80211_chan* chan;
    uint16_t requestor;
    uint32_t scan_id;
};

/* The record every event carries (copied into the machine's queue). */
struct p2p_disc_event_data {
    uint32_t event;      /* == the posted id */
    uint32_t reserved;
    union {
        struct p2p_tx_event_info* tx_info;                 /* 4-10 */
        struct p2p_disc_scan_event scan;                   /* 20-22 */
        uint8_t device[80];                                /* 23, 24, 26: the device event's first bytes */
        struct {
            uint32_t status;
            struct p2p_tx_event_info* tx_info;
        } tx_complete;                                     /* 25 */
        struct p2p_disc_scan_info* disc_scan;              /* 28 */
        struct {
            uint8_t* ie;
            uint32_t len;
        } app_ie;                                          /* 31 */
    } u;
};
static_assert(sizeof(struct p2p_disc_event_data) == P2P_DISC_EVENT_DATA_LEN, "the queue's message size");

static inline const struct p2p_disc_dev_event* p2p_disc_dev_event_of(const struct p2p_disc_event_data* d)
{
    return (const struct p2p_disc_dev_event*)d->u.device;
}

struct ieee80211_p2p_prot;

struct p2p_disc_timer {
    struct ieee80211_p2p_prot* prot;
    uint32_t id;
    MP_TIMER* os_timer;
    uint32_t event;      /* 33 + id */
};

/* ---- desired peers ---- */

#define P2P_MAX_DESIRED_PEERS 2
#define P2P_FILTER_DEVICE 0x01
#define P2P_FILTER_GO 0x02

struct p2p_ssid {
    uint32_t len;
    uint8_t ssid[32];
};

struct p2p_device_filter {
    uint8_t dev_addr[IEEE80211_ADDR_LEN];
    uint8_t bitmask;           /* P2P_FILTER_DEVICE, P2P_FILTER_GO */
    uint8_t pad;
    struct p2p_ssid grp_ssid;
    uint32_t ssid_is_wildcard; /* the SSID is exactly "DIRECT-" */
    uint32_t discovered;
};
static_assert(sizeof(struct p2p_device_filter) == 52, "as the discovery request lays it out");

struct p2p_desired_peer {
    volatile LONG pend_update;   /* interlocked */
    volatile LONG active;        /* interlocked */
    uint32_t pend_valid;
    kdl_os_spinlock lock;
    uint32_t pend_num;
    struct p2p_device_filter pend_filters[P2P_MAX_DESIRED_PEERS];
    uint32_t num;
    struct p2p_device_filter filters[P2P_MAX_DESIRED_PEERS];
};

/* The group a peer was last heard of; kept by the discovery requests. */
#define P2P_CACHE_ADDR_VALID 0x01
#define P2P_CACHE_SSID_VALID 0x02
struct p2p_peer_cache_entry {
    uint32_t flags;
    uint64_t timestamp_ms;
    uint32_t freq;
    uint8_t dev_addr[IEEE80211_ADDR_LEN];
    uint8_t ssid[32];
    uint8_t ssid_len;
};
#define P2P_PEER_CACHE_ENTRIES 2

/* ---- the received-request context ---- */

struct ieee80211_p2p_rx_context;

/* A received P2P public action frame to the OS layer (event 1), laid out by
   its frame type; the elements are those after the dialog token. Valid
   only during the callback. */
struct p2p_rx_frame_indication {
    uint32_t type;                  /* IEEE80211_P2P_PROT_EVENT_RX_ACT_FRAME */
    uint32_t frame_type;            /* p2p_tx_frame_type */
    union {
        struct {                    /* 1, 2 */
            uint8_t ta[IEEE80211_ADDR_LEN];
            uint8_t dialog_token;
            struct ieee80211_p2p_rx_context* rx_context;
            const uint8_t* ies;
            uint32_t ie_len;
        } go_neg;
        struct {                    /* 3 */
            uint8_t ta[IEEE80211_ADDR_LEN];
            uint8_t dialog_token;
            uint8_t status;
            const uint8_t* ies;
            uint32_t ie_len;
        } go_neg_conf;
        struct {                    /* 4, 6 */
            uint8_t ta[IEEE80211_ADDR_LEN];
            uint8_t bssid[IEEE80211_ADDR_LEN];
            uint8_t dialog_token;
            struct ieee80211_p2p_rx_context* rx_context;
            const uint8_t* ies;
            uint32_t ie_len;
        } req;
        struct {                    /* 5, 7 */
            uint8_t ta[IEEE80211_ADDR_LEN];
            uint8_t bssid[IEEE80211_ADDR_LEN];
            uint8_t dialog_token;
            const uint8_t* ies;
            uint32_t ie_len;
        } resp;
    } u;
};

/* One received GO Negotiation, Invitation or Provision Discovery frame as
   handed to the OS layer (one block: the context, then the copy of the
   frame's elements); the OS layer keeps only duplicates
   (wlan_p2p_prot_dup_req_context), each owning its own attribute copy. */
struct ieee80211_p2p_rx_context {
    uint64_t reserved;
    struct ieee80211_p2p_parsed_msg msg;
    uint32_t frame_valid;
    uint16_t rx_freq;
    uint8_t peer_go_intent;
    uint32_t rx_kind;             /* p2p_tx_frame_type of the frame, 0 for others */
    uint32_t has_chan_list;
    struct p2p_chan_list chan_list;
    uint8_t chan_list_country[3];
    uint32_t start_new_group;
    uint32_t we_are_GO;
    const struct ieee80211_p2p_event* rx_event;
    struct p2p_rx_frame_indication indication;
    uint32_t ie_len;              /* the element copy behind the context */
};

/* Frame types of the OS layer's transmit requests and replies. */
enum p2p_tx_frame_type {
    P2P_TX_GO_NEG_REQ = 1,
    P2P_TX_GO_NEG_RESP = 2,
    P2P_TX_GO_NEG_CONF = 3,
    P2P_TX_PROV_DISC_REQ = 4,
    P2P_TX_PROV_DISC_RESP = 5,
    P2P_TX_INVITE_REQ = 6,
    P2P_TX_INVITE_RESP = 7,
};

/* The head every OS reply request begins with: its frame type and the
   duplicate of the request context it answers (types 2, 3, 5, 7). */
struct p2p_os_reply_head {
    uint32_t frame_type;
    struct ieee80211_p2p_rx_context* rx_context;
};

/* ---- the object ---- */

/* Events to the OS layer. */
#define IEEE80211_P2P_PROT_EVENT_TX_ACT_FRAME_COMPL 0
#define IEEE80211_P2P_PROT_EVENT_RX_ACT_FRAME 1
#define IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL 2
#define IEEE80211_P2P_PROT_EVENT_OP_CHAN_SELECTED 3
typedef void (*ieee80211_p2p_prot_event_handler)(void* arg, const void* event);

/* Parameter ids. */
#define WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE 0
#define WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES 1
#define WLAN_P2P_PROT_WPS_CONFIG_METHODS 2
#define WLAN_P2P_PROT_DEVICE_CAPABILITY 3
#define WLAN_P2P_PROT_GROUP_CAPABILITY 10
#define WLAN_P2P_PROT_WPS_VERSION_ENABLED 17
#define WLAN_P2P_PROT_MAX_GROUP_LIMIT 18
#define WLAN_P2P_PROT_DEVICE_NAME 19
#define WLAN_P2P_PROT_LISTEN_STATE 20
#define WLAN_P2P_PROT_LISTEN_CHANNEL 21

#define P2P_LISTEN_REG_CLASS 81
#define P2P_DEFAULT_LISTEN_CHAN 11
#define P2P_DEFAULT_OP_CHAN 11
#define P2P_DEFAULT_OP_REG_CLASS 81

struct ieee80211_p2p_prot {
    wlan_dev_t ic;
    struct ieee80211_p2p_device* p2p_device;
    wlan_if_t vap;
    kdl_os_spinlock lock;         /* device information and listen_state */
    ieee80211_sm* disc_sm;
    struct wlan_mlme_app_ie* app_ie;
    uint16_t my_scan_requestor;   /* "P2P_PROT" */

    struct p2p_prot_scan_ctx scan_ctx;
    struct p2p_disc_timer timers[P2P_DISC_NUM_TIMERS];
    uint32_t is_discoverable;
    uint16_t listen_period;       /* ms */
    uint16_t listen_interval;     /* ms */

    /* device information */
    char device_name[P2P_DEVICE_NAME_MAX + 1];
    uint16_t device_name_len;
    uint8_t dev_capab;
    uint8_t group_capab;
    uint8_t wps_versions;
    uint8_t max_group_count;
    uint16_t config_methods;
    uint8_t pri_dev_type[WPS_DEV_TYPE_LEN];
    uint8_t num_sec_dev_types;
    uint8_t* sec_dev_types;       /* owned, num_sec_dev_types x 8 bytes */
    uint32_t listen_state;        /* 0 off, 1 auto, 2 high */
    uint32_t delay_probe_req_ie;
    uint8_t* probe_req_ie;        /* owned */
    uint32_t probe_req_ie_len;
    struct p2p_peer_cache_entry p2p_cache[P2P_PEER_CACHE_ENTRIES];

    /* channels */
    struct ieee80211_chan* listen_chan;
    uint8_t country[3];
    uint8_t listen_reg_class;
    uint8_t listen_chan_num;
    uint8_t op_reg_class;
    uint8_t op_chan_num;
    struct p2p_chan_list chan_list;

    /* discovery and transmit bookkeeping (the machine's handlers only) */
    uint32_t disc_scan_active;
    uint32_t pre_listen_abort;
    uint32_t pre_onchan_abort;
    uint16_t dest_freq;
    void* evhandler_arg;
    ieee80211_p2p_prot_event_handler evhandler;
    struct p2p_tx_event_info* curr_tx_info;
    uint32_t curr_tx_id;
    uint32_t num_outstanding_tx;
    uint32_t tx_retry_mode;       /* 2 or 4 */
    struct p2p_tx_event_info* retry_tx_info;
    struct p2p_disc_scan_info* curr_disc_scan_info;
    struct p2p_desired_peer desired_peer;
    uint32_t num_tx_frame_retries;
    volatile LONG dialog_token;
    uint32_t min_disc_interval;   /* 100 TU units */
    uint32_t max_disc_interval;
};

/* ---- operations of the OS layer (NT status results) ---- */

/* PASSIVE. None when Wi-Fi Direct is off, no callback is given, or any step
   fails (everything before it undone). */
struct ieee80211_p2p_prot* wlan_p2p_prot_create(wlan_dev_t ic, const struct ieee80211_p2p_create_params* params,
                                                void* evhandler_arg, ieee80211_p2p_prot_event_handler evhandler);
int wlan_p2p_prot_delete(struct ieee80211_p2p_prot* prot);
int wlan_p2p_prot_stop(struct ieee80211_p2p_prot* prot, uint32_t flags);
int wlan_p2p_prot_reset_start(struct ieee80211_p2p_prot* prot);
int wlan_p2p_prot_reset_end(struct ieee80211_p2p_prot* prot);
int wlan_p2p_prot_set_param(struct ieee80211_p2p_prot* prot, uint32_t id, uint32_t value);
int wlan_p2p_prot_get_param(struct ieee80211_p2p_prot* prot, uint32_t id, uint32_t* value);
/* Id 1 takes the buffer over on success (allocated from the radio's
   allocator); on an error the caller keeps it. */
int wlan_p2p_prot_set_param_array(struct ieee80211_p2p_prot* prot, uint32_t id, uint8_t* bytes, uint32_t len);
int wlan_p2p_prot_set_listen_channel(wlan_dev_t ic, uint32_t chan);
int wlan_p2p_prot_set_operating_channel(wlan_dev_t ic, uint32_t chan);
int wlan_p2p_prot_update_ic_settings(struct ieee80211_p2p_prot* prot, wlan_dev_t ic);
int wlan_p2p_prot_set_appie(struct ieee80211_p2p_prot* prot, uint32_t type, const uint8_t* bytes, uint32_t len);
uint8_t wlan_p2p_prot_gen_dialog_token(struct ieee80211_p2p_prot* prot);
struct ieee80211_p2p_rx_context* wlan_p2p_prot_dup_req_context(struct ieee80211_p2p_prot* prot,
                                                               const struct ieee80211_p2p_rx_context* ctx);
void wlan_p2p_prot_free_req_context(struct ieee80211_p2p_prot* prot, const struct p2p_os_reply_head* reply);
int wlan_p2p_prot_chan_in_list(struct ieee80211_p2p_prot* prot, uint8_t reg_class, uint8_t chan);

/* ---- the machine (all handlers run in its deferred delivery) ---- */

extern const char* const p2p_disc_event_names[P2P_DISC_NUM_EVENTS];
extern const struct ieee80211_sm_state_desc p2p_disc_sm_states[P2P_DISC_NUM_STATES];
const char* p2p_disc_event_name(uint32_t event);
void p2p_prot_disc_sm_print(void* ctx, const char* fmt, ...);

/* Posts an event with or without its record: the engine's status. A
   refused post leaves the record's data with the poster. */
int p2p_disc_post(struct ieee80211_p2p_prot* prot, uint16_t event, const struct p2p_disc_event_data* data);

/* Releases the data of an event discarded undelivered (at deletion). */
void p2p_disc_drop_event(void* sm, uint16_t event, uint16_t len, void* data);

int p2p_disc_timers_init(struct ieee80211_p2p_prot* prot);
void p2p_disc_timer_start(struct ieee80211_p2p_prot* prot, uint32_t id, uint32_t ms);
void p2p_disc_timer_stop(struct ieee80211_p2p_prot* prot, uint32_t id);
void p2p_disc_timers_stop_all(struct ieee80211_p2p_prot* prot);
void p2p_disc_timers_free(struct ieee80211_p2p_prot* prot);
const char* timer_name_by_id(uint32_t id);

int have_pended_disc_scan_req(const struct ieee80211_p2p_prot* prot);
int event_scan_id_is_mine(const struct ieee80211_p2p_prot* prot, uint32_t scan_id);
int event_on_chan_end_is_from_cancel_scan(struct ieee80211_p2p_prot* prot, uint32_t req_id);
int p2p_prot_have_pending_cancel_scan(const struct ieee80211_p2p_prot* prot);
void proc_event_reset(struct ieee80211_p2p_prot* prot);
void proc_event_shutdown(struct ieee80211_p2p_prot* prot);
void proc_event_disc_scan_stop(struct ieee80211_p2p_prot* prot);
void p2p_prot_start_disc_scan(struct ieee80211_p2p_prot* prot, uint8_t* next_state);
void p2p_discoverability_listen_stop(struct ieee80211_p2p_prot* prot);
void st_listen_n_onchan_proc_on_chan_end(struct ieee80211_p2p_prot* prot, uint8_t* next_state);

/* ---- peer search ---- */

#define P2P_PEER_ENTRY_MAX_AGE_MS 75000
#define P2P_PEER_SEARCH_IE_BUF 3852

int find_p2p_peer(struct ieee80211_p2p_prot* prot, const uint8_t* dev_addr, uint8_t find_mask,
                  const struct p2p_ssid* ssid, struct ieee80211_scan_entry** entry,
                  struct ieee80211_scan_p2p_info* info);
int find_p2p_GO_listen_freq(struct ieee80211_p2p_prot* prot, const uint8_t* dev_addr, const struct p2p_ssid* ssid,
                            uint32_t* freq);
int find_p2p_device_listen_freq(struct ieee80211_p2p_prot* prot, const uint8_t* dev_addr, uint32_t* freq);
/* frame from its 802.11 header; freq the MHz it was received on. */
int check_for_desired_peers(struct ieee80211_p2p_prot* prot, const uint8_t* frame, uint32_t frame_len, uint32_t freq);
void clear_desired_peer(struct ieee80211_p2p_prot* prot);
int p2p_prot_chan_list_contains(struct p2p_chan_list* list, uint8_t reg_class, uint8_t chan);
/* The channel-list builders' name for the same insert. */
inline int p2p_prot_chan_list_add(struct p2p_chan_list* list, uint8_t reg_class, uint8_t chan)
{
    return p2p_prot_chan_list_contains(list, reg_class, chan);
}
void ieee80211_vap_set_started(wlan_if_t vap);

/* Whether the group owner on this vap may move its BSS to the channel: 1 it
   may, 0 it may not. */
int wlan_p2p_prot_go_support_bss_channel_change(wlan_if_t vap, const struct ieee80211_chan* chan);
