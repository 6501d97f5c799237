// The P2P device: the radio's Wi-Fi Direct identity outside any group. A
// vap of its own that answers P2P probe requests and takes P2P action
// frames, sent to a channel for a while (listen or remain-on-channel)
// through one-channel scans, reporting to one owner's callback.
#pragma once

#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/os_mesgq.h"
#include "umac/include/ieee80211_defs.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/p2p/ieee80211_p2p_parse.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"

struct wbuf;

#define P2P_DEVICE_NAME_MAX 32
#define P2P_MAX_SEC_DEV_TYPES 5
#define P2P_SEQ_TRACKER_ENTRIES 10
#define P2P_SEQ_TRACKER_AGE_MS 2000
#define P2P_DEVICE_MESGQ_LEN 48
#define P2P_DEVICE_MESGQ_COUNT 10

/* Radio parameter 22 (wlan_get_device_param / wlan_set_device_param). */
#define IEEE80211_DEVICE_P2P_ENABLE 22
/* ic_p2p_priv_flags: answer probe requests outside a LISTEN request. */
#define IEEE80211_P2P_DISCOVERABLE_MASK 0x03

enum ieee80211_p2p_event_type {
    IEEE80211_P2P_EVENT_CHAN_START = 0,
    IEEE80211_P2P_EVENT_CHAN_END = 1,
    IEEE80211_P2P_EVENT_DEV_FOUND = 2,
    IEEE80211_P2P_EVENT_GO_NEG_RECVD = 3,
    IEEE80211_P2P_EVENT_GO_NEG_COMPLETE = 4,
    IEEE80211_P2P_EVENT_SD_REQUEST_RECVD = 5,
    IEEE80211_P2P_EVENT_SD_RESPONSE_RECVD = 6,
    IEEE80211_P2P_EVENT_RX_FRAME = 7,
    IEEE80211_P2P_EVENT_PROV_DISC_REQ = 8,
    IEEE80211_P2P_EVENT_PROV_DISC_RESP = 9,
};

/* CHAN_END reasons. */
#define IEEE80211_P2P_CHAN_END_COMPLETED 0
#define IEEE80211_P2P_CHAN_END_CANCELLED 1
#define IEEE80211_P2P_CHAN_END_OTHER 2

enum ieee80211_p2p_req_type {
    IEEE80211_P2P_REQ_NONE = 0,
    IEEE80211_P2P_REQ_LISTEN = 2,        /* answer probe requests on the channel */
    IEEE80211_P2P_REQ_SET_CHANNEL = 3,   /* only be on the channel */
};

/* What the owner's callback is handed; valid only during the call. */
struct ieee80211_p2p_event {
    uint32_t type;
    uint32_t req_id;
    uint32_t freq;          /* MHz */
    uint32_t reason;        /* CHAN_END: reason; CHAN_START: the channel's flags */
    uint32_t duration;      /* ms */
    struct {
        uint16_t subtype;   /* 0x40, 0x50 or 0xD0 */
        uint32_t frame_len;
        const uint8_t* frame;       /* from the 802.11 header */
        uint32_t ie_len;
        const uint8_t* ie;          /* elements of a probe request or response; null for an action frame */
        const uint8_t* src_addr;
        int32_t rssi;
        uint32_t chan_freq;
        uint32_t chan_flags;
        struct wbuf* wbuf;
    } rx_frame;
};

typedef void (*ieee80211_p2p_event_handler)(void* arg, const struct ieee80211_p2p_event* event);

/* Optional argument of wlan_p2p_create. */
struct ieee80211_p2p_create_params {
    uint8_t pri_dev_type[WPS_DEV_TYPE_LEN];
    uint8_t sec_dev_types[P2P_MAX_SEC_DEV_TYPES][WPS_DEV_TYPE_LEN];   /* ends at the first category 0 */
    char name[P2P_DEVICE_NAME_MAX];          /* used when its first byte is not 0 */
    uint8_t dev_addr[IEEE80211_ADDR_LEN];    /* all zero: the vap creation chooses */
};

struct ieee80211_p2p_seq_entry {
    uint16_t seq_ctrl;      /* the whole field, fragment number included */
    uint8_t addr[IEEE80211_ADDR_LEN];
    uint32_t timestamp_ms;
};

struct ieee80211_p2p_device {
    wlan_dev_t ic;                          /* first field: p2p_get_ic */
    void* os_device;                        /* the radio's OS device */
    char name[P2P_DEVICE_NAME_MAX];
    os_mesgq mesgq;                         /* scan events, delivered at PASSIVE */
    kdl_os_spinlock lock;                   /* everything below but the trackers */
    wlan_if_t vap;
    uint8_t pri_dev_type[WPS_DEV_TYPE_LEN];         /* category 0: none */
    uint32_t num_sec_dev_types;
    uint8_t (*sec_dev_types)[WPS_DEV_TYPE_LEN];     /* owned */
    ieee80211_p2p_event_handler event_cb;
    void* event_cb_arg;
    /* Channel requests: the one in progress and the one pending. */
    uint32_t pending_req_id;
    uint16_t scan_requestor;                /* "P2P_DEVICE_UMAC" */
    uint32_t scan_id;
    uint32_t cur_type;
    uint32_t cur_req_id, cur_freq, cur_duration;
    uint32_t pending_type;
    uint32_t scan_chan;                     /* the request's one channel number */
    struct ieee80211_scan_params scan_params;
    uint32_t pending_freq, pending_duration;
    int32_t scan_handler_registered;        /* ieee80211_p2p_scan_evhandler is registered */
    /* Receive path only, no lock. */
    struct ieee80211_p2p_seq_entry seq_tracker[P2P_SEQ_TRACKER_ENTRIES];
    struct ieee80211_p2p_dialog_tracker dialog_tracker;
};

/* ---- radio level ---- */
/* The radio of a P2P object (whose first field is the radio). */
static inline wlan_dev_t p2p_get_ic(const void* object) { return *(wlan_dev_t const*)object; }

/* ---- vap helpers ---- */
void ieee80211_vap_set_p2p(wlan_if_t vap);
/* The P2P rate set on phy modes 11a, 11g and the six 802.11n modes. */
void ieee80211_p2p_set_vap_defaults(wlan_if_t vap);
/* The vap's management input filter, its filter context and output
   filter; each setter returns what it replaced. */
typedef int (*ieee80211_input_mgmt_filter_fn)(struct ieee80211_node* ni, struct wbuf* frame, uint32_t subtype,
                                              void* rx_status);
ieee80211_input_mgmt_filter_fn ieee80211_set_input_mgmt_filter(wlan_if_t vap, ieee80211_input_mgmt_filter_fn filter);
void ieee80211_set_filter_context(wlan_if_t vap, void* context);
void* ieee80211_get_filter_context(wlan_if_t vap);
ieee80211_output_filter_fn ieee80211_set_output_filter(wlan_if_t vap, ieee80211_output_filter_fn filter);

/* ---- the device ---- */
/* PASSIVE. Null when P2P is off (parameter 22), or on any failure (nothing
   left allocated). */
struct ieee80211_p2p_device* wlan_p2p_create(wlan_dev_t ic, const struct ieee80211_p2p_create_params* params);
/* The owner stops the device and removes its callback first. */
int wlan_p2p_delete(struct ieee80211_p2p_device* dev);
int wlan_p2p_register_event_handlers(struct ieee80211_p2p_device* dev, void* arg, ieee80211_p2p_event_handler cb);
void ieee80211_p2p_deliver_event(struct ieee80211_p2p_device* dev, const struct ieee80211_p2p_event* event);
int wlan_p2p_set_primary_dev_type(struct ieee80211_p2p_device* dev, const uint8_t* type);
int wlan_p2p_set_secondary_dev_type(struct ieee80211_p2p_device* dev, uint32_t count, const uint8_t* types);
int wlan_p2p_reset_start(struct ieee80211_p2p_device* dev);
int wlan_p2p_reset_end(struct ieee80211_p2p_device* dev);

/* ---- listen and frames ---- */
/* 0, -1, or the negated 0xC0232001 when the scanner refuses. */
int wlan_p2p_set_channel(struct ieee80211_p2p_device* dev, int listen, uint32_t freq_mhz, uint32_t req_id,
                         uint32_t duration_ms, int32_t priority);
int wlan_p2p_cancel_set_channel(struct ieee80211_p2p_device* dev, uint32_t flags);
int wlan_p2p_stop(struct ieee80211_p2p_device* dev, uint32_t flags);
int ieee80211_p2p_stop(struct ieee80211_p2p_device* dev, uint32_t flags);
int ieee80211_p2p_start_listen(struct ieee80211_p2p_device* dev, uint32_t freq, uint32_t req_id, uint32_t duration,
                               uint32_t type, int32_t priority);
int ieee80211_p2p_stop_listen(struct ieee80211_p2p_device* dev, uint32_t flags);
void ieee80211_p2p_scan_evhandler(wlan_if_t vap, struct ieee80211_scan_event* event, void* arg);
void ieee80211_p2p_mesgq_event_handler(void* ctx, uint16_t type, uint16_t length, void* data);
int ieee80211_p2p_input_filter_mgmt(struct ieee80211_node* ni, struct wbuf* frame, uint32_t subtype,
                                    void* rx_status);
int ieee80211_p2p_send_proberesp(struct ieee80211_node* ni, const uint8_t* da);
int ieee80211_check_seq_counter(struct ieee80211_p2p_device* dev, const uint8_t* frame);
int ieee80211_p2p_match_req_dev_type(struct ieee80211_p2p_device* dev, const uint8_t* requested);
