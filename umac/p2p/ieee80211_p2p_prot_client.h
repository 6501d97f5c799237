// The Wi-Fi Direct client's connection protocol: before the station side may
// join a group owner, the "P2PPROTCLIENT" machine finds the owner's channel
// (from the join parameters, the scan tables or scans) and, when asked to,
// waits until the owner shows group formation and a ready WPS registrar.
// It also keeps the P2P element the client's association requests carry.
// One module per P2P client object; the OS layer drives it through the
// wlan_p2p_prot_client_ operations and hears back through one completion.
#pragma once

#include "kdl/os/win_nwf/ieee80211_sm.h"
#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "umac/include/ieee80211_defs.h"
#include "umac/p2p/ieee80211_p2p_chan.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_prot_scan.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"

struct wlan_mlme_app_ie;
struct wlan_connection_sm;

/* ---- the machine ---- */

enum p2p_prot_client_state {
    P2P_CLIENT_OFF = 0,
    P2P_CLIENT_IDLE = 1,
    P2P_CLIENT_FIND_GO_OPCHAN = 2,
    P2P_CLIENT_GO_FOUND = 3,
    P2P_CLIENT_DO_FULLSCAN = 4,
    P2P_CLIENT_NUM_STATES = 5,
};

enum p2p_prot_client_event {
    P2P_CLIENT_EVENT_NULL = 0,
    P2P_CLIENT_EVENT_RESET = 1,
    P2P_CLIENT_EVENT_CONNECT_TO = 2,
    P2P_CLIENT_EVENT_SCAN_START = 3,
    P2P_CLIENT_EVENT_SCAN_END = 4,
    P2P_CLIENT_EVENT_SCAN_DEQUEUE = 5,
    P2P_CLIENT_EVENT_RX_MGMT = 6,
    P2P_CLIENT_EVENT_UPDATE_JOIN_PARAM = 7,
    P2P_CLIENT_EVENT_UPDATE_GROUP_ID = 8,
    P2P_CLIENT_EVENT_TMR_CONNECT_EXPIRE = 9,
    P2P_CLIENT_EVENT_TMR_NEXT_SCAN = 10,
    P2P_CLIENT_NUM_EVENTS = 11,
};

enum p2p_prot_client_timer_id {
    P2P_CLIENT_TIMER_CONNECT_EXPIRE = 0,
    P2P_CLIENT_TIMER_NEXT_SCAN = 1,
    P2P_CLIENT_NUM_TIMERS = 2,
};

#define P2P_CLIENT_EVENT_DATA_LEN 56
#define P2P_CLIENT_EVENT_QUEUE_DEPTH 4
#define P2P_CLIENT_CONNECT_TIMEOUT_MS 120000
#define P2P_CLIENT_ASSOC_IE_BUF 1024
#define P2P_CLIENT_CACHE_MAX_AGE_MS 75000
/* Client events the module listens to while it searches. */
#define P2P_CLIENT_PROT_EVENT_MASK 0x30

/* ---- the OS layer's records ---- */

/* Parameter 9: how to join the group (the OS layer's group-join
   parameters). */
struct p2p_client_join_param {
    uint8_t country[3];            /* GO operating channel */
    uint8_t op_class;
    uint8_t chan;                  /* 0: unknown */
    uint8_t pad[3];
    uint32_t go_config_time;       /* ms */
    uint32_t in_group_formation;   /* the owner must show group formation */
    uint32_t wait_for_wps_ready;   /* the owner must show its registrar selected */
};
static_assert(sizeof(struct p2p_client_join_param) == 20, "parameter 9's record");

/* Parameter 10: the group to join; the SSID is the search's desired SSID. */
struct p2p_client_group_id {
    uint8_t dev_addr[IEEE80211_ADDR_LEN];   /* the owner's P2P device address */
    uint8_t pad[2];
    struct wlan_ssid_entry ssid;
};
static_assert(sizeof(struct p2p_client_group_id) == 44, "parameter 10's record");

/* Parameter ids of wlan_p2p_prot_client_set_param(_array). */
#define WLAN_P2P_CLIENT_PRIMARY_DEVICE_TYPE 2
#define WLAN_P2P_CLIENT_SECONDARY_DEVICE_TYPES 3
#define WLAN_P2P_CLIENT_CONFIG_METHODS 4
#define WLAN_P2P_CLIENT_DEVICE_CAPABILITY 5
#define WLAN_P2P_CLIENT_GROUP_CAPABILITY 6
#define WLAN_P2P_CLIENT_DEVICE_NAME 7
#define WLAN_P2P_CLIENT_DEVICE_ADDRESS 8
#define WLAN_P2P_CLIENT_JOIN_PARAM 9
#define WLAN_P2P_CLIENT_GROUP_ID 10

/* Results of the module beyond the NT codes. */
#define P2P_CLIENT_UNSUCCESSFUL 0x3FFFFFFFu     /* the search failed inside the module */
#define P2P_CLIENT_PENDING 0x3FDCDFFFu          /* completes later */

/* Called as (client, 0, context, status) when a CONNECT_TO ends: 0 the
   owner is found (and ready when asked), P2P_CLIENT_UNSUCCESSFUL or
   0xC000000D (reset or time-out) otherwise. */
typedef void (*p2p_prot_client_complete_fn)(struct ieee80211_p2p_client* client, uint32_t zero, void* context,
                                            uint32_t status);

/* ---- event data ---- */

/* Payload of RX_MGMT: what the client learnt from an owner's beacon (16) or
   probe response (32) carrying the desired SSID. */
struct p2p_client_rx_mgmt {
    uint32_t client_event;
    uint32_t in_group_formation;      /* P2P_CLIENT_ATTR_ */
    uint32_t wps_selected_registrar;  /* P2P_CLIENT_ATTR_ */
    uint8_t src[IEEE80211_ADDR_LEN];
};

struct p2p_prot_client_event_data {
    uint32_t event;
    uint32_t reserved;
    union {
        struct p2p_client_rx_mgmt rx_mgmt;
        struct ieee80211_scan_event scan;
        struct p2p_client_join_param join_param;
        struct p2p_client_group_id group_id;
        uint8_t raw[P2P_CLIENT_EVENT_DATA_LEN - 8];
    } u;
};
static_assert(sizeof(struct p2p_prot_client_event_data) == P2P_CLIENT_EVENT_DATA_LEN, "the queue's message size");

struct ieee80211_p2p_prot_client;

struct p2p_prot_client_timer {
    struct ieee80211_p2p_prot_client* owner;
    uint32_t id;
    MP_TIMER* os_timer;
    uint32_t event;
};

/* ---- the object ---- */

/* The device information the association request carries. */
struct p2p_prot_client_devinfo {
    char device_name[33];
    uint16_t device_name_len;
    uint8_t dev_capab;
    uint8_t group_capab;               /* stored only */
    uint16_t config_methods;
    uint8_t pri_dev_type[8];
    uint8_t num_sec_dev_types;
    uint8_t* sec_dev_types;            /* owned, num_sec_dev_types x 8 bytes */
    uint8_t p2p_dev_addr[IEEE80211_ADDR_LEN];
};

struct ieee80211_p2p_prot_client {
    kdl_os_spinlock lock;              /* the association-request element's rebuild */
    wlan_if_t vap;                     /* the client's station vap */
    struct wlan_mlme_app_ie* app_ie;   /* association-request element */
    wlan_dev_t ic;                     /* its allocator holds everything here */
    struct ieee80211_p2p_client* client;
    uint8_t assoc_req_ie[P2P_CLIENT_ASSOC_IE_BUF];
    uint32_t assoc_req_ie_len;         /* installed bytes */

    struct p2p_prot_client_devinfo info;

    struct p2p_prot_client_timer timers[P2P_CLIENT_NUM_TIMERS];
    struct p2p_client_group_id group_id;
    ieee80211_sm* sm;                  /* "P2PPROTCLIENT" */
    uint16_t scan_requestor;           /* "P2P_PROT_CLIENT" */
    struct p2p_prot_scan_ctx scan_ctx; /* find_dev_chan: the owner's MHz, 0 unknown */
    uint32_t search_scan_type;         /* 0 none, else a P2P_PROT_SCAN_TYPE_ */
    struct p2p_client_join_param join_param;
    uint32_t last_in_group_formation;
    uint32_t last_wps_selected_registrar;
    uint32_t have_connect_to_req;
    uint64_t last_scan_end_ms;
    uint64_t connect_to_ms;
    uint32_t scan_cnt;                 /* scans completed in the current state */
    uint32_t wait_for_scan_end_before_ind;
    uint32_t handler_registered;
    p2p_prot_client_complete_fn complete_cb;
    void* complete_ctx;
    volatile LONG reset_complete;      /* interlocked: polled by the OS layer */
    struct p2p_chan_list chan_list;
    uint8_t country[3];                /* third octet P2P_COUNTRY_GLOBAL */
};

/* ---- operations of the OS layer (on the P2P client object) ---- */

/* PASSIVE. 0, 0xC000000D when attached already, 0xC000009A without memory,
   or the scanner's refusal of the event handler. */
int wlan_p2p_prot_client_attach(struct ieee80211_p2p_client* client, p2p_prot_client_complete_fn complete,
                                void* context);
void wlan_p2p_prot_client_detach(struct ieee80211_p2p_client* client);
/* 0 after posting; 0xC000000D when not attached. */
int wlan_p2p_prot_client_connect_to(struct ieee80211_p2p_client* client);
/* P2P_CLIENT_PENDING after posting the reset; 0xC000000D when not attached. */
uint32_t wlan_p2p_prot_client_reset(struct ieee80211_p2p_client* client);
/* P2P_CLIENT_PENDING until the last reset was handled, then 0 (0 when not
   attached). */
uint32_t wlan_p2p_prot_client_is_reset_complete(struct ieee80211_p2p_client* client);
/* Also declared with the client, which forwards its parameters here. Id 3
   of the array form takes the buffer over on success (from the radio's
   allocator); on an error the caller keeps it. */
int wlan_p2p_prot_client_set_param(struct ieee80211_p2p_client* client, uint32_t id, uint32_t value);
int wlan_p2p_prot_client_set_param_array(struct ieee80211_p2p_client* client, uint32_t id, uint8_t* buf,
                                         uint32_t len);
/* Rebuilds and installs the association-request P2P element: 0, or
   P2P_CLIENT_INVALID_PARAM when it would not fit one element (the
   installed one stays). */
uint32_t wlan_p2p_prot_client_update_assoc_req_ie(struct ieee80211_p2p_prot_client* m);
/* The client port's connection machine scans only the search's channels:
   its result, or P2P_CLIENT_INVALID_PARAM when not attached. */
int32_t wlan_p2p_prot_client_update_roaming_scan_channels(struct ieee80211_p2p_client* client,
                                                          struct wlan_connection_sm* conn);
/* The vap's BSS channel in P2P terms: 0, or 0xC0000001 when the vap has
   none or it does not convert. country receives 3 bytes. */
int wlan_p2p_prot_get_chan_info(wlan_dev_t ic, wlan_if_t vap, uint8_t* country, uint8_t* op_class, uint8_t* chan);

/* ---- finding the group owner (the machine's delivery) ---- */

/* 1 when the join parameters can start a search (the GO frequency then set
   or 0 when unknown), 0 when the vap has no desired SSID. */
int check_and_setup_join_params(struct ieee80211_p2p_prot_client* m);
/* 1 with *freq when the scan tables know a recent owner of the group. */
int p2p_prot_client_find_go_op_chan(struct ieee80211_p2p_prot_client* m, const struct wlan_ssid_entry* ssid,
                                    const uint8_t* dev_addr, uint32_t* freq);
/* 0 when the frame shows the owner on a known frequency (*matched: its bits
   are the ones the join parameters ask for), 0xC000000D when it is
   rejected. */
int proc_event_rx_mgmt(struct ieee80211_p2p_prot_client* m, const struct p2p_client_rx_mgmt* rx, int* matched);
/* The P2P channel list of the module's country and the distinct channels
   the search scans. */
void p2p_prot_client_get_chan_list(struct ieee80211_p2p_prot_client* m);
/* Delay in ms before the next find-device scan, or -1: give up to full
   scans. Uses last_scan_end_ms. */
void st_FIND_GO_OPCHAN_scan_next_step(struct ieee80211_p2p_prot_client* m, int32_t* delay);
/* Delay in ms before the next scan once scan_cnt counts the ended one. */
void st_GO_FOUND_scan_next_step(struct ieee80211_p2p_prot_client* m, int32_t* delay);
/* Copies len bytes and a terminating NUL; returns dest. */
char* p2p_copy_string(char* dest, const uint8_t* src, uint32_t len);
