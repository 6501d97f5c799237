// The discovery the "P2PPROTDISC" machine runs: the discovery record and
// its steps, mini-finds, discoverable listening, transmits during an
// on-channel period, and the intake of discovery requests, desired peers
// and the scanner's and P2P device's events. Every function here runs in
// the machine's delivery unless it says otherwise.
#pragma once

#include "umac/p2p/ieee80211_p2p_prot.h"

enum p2p_disc_type {
    disc_type_scan_only = 1,
    disc_type_find_only = 2,
    disc_type_auto = 3,
    disc_type_find_dev = 4,
    disc_type_scan_social_channels = 5,
};

/* The OS layer's discovery request (the filters follow it in the same
   allocation); a mini-find builds one of its own. */
struct p2p_disc_request {
    uint32_t disc_type;
    uint32_t forced;
    uint32_t scan_type;             /* 0 active, 1 passive, 2 auto */
    uint32_t timeout;               /* ms */
    struct p2p_device_filter* filters;
    uint32_t num_filters;           /* at most P2P_MAX_DESIRED_PEERS */
    const uint8_t* ies;
    uint32_t ies_len;
    uint32_t force_legacy;
};
static_assert(sizeof(struct p2p_disc_request) == 48, "the head a mini-find's filter follows");

/* The completion notice of a discovery to the OS layer. */
struct p2p_prot_disc_compl_event {
    uint32_t type;      /* IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL */
    uint32_t status;
};

/* One discovery (the OS layer's or a mini-find); one allocation, the head
   followed by the elements, the filter copies and the SSID record. */
struct p2p_disc_scan_info {
    uint32_t size;
    uint32_t disc_type;
    uint32_t forced;
    uint32_t scan_type;             /* 0 active, 1 passive, 2 auto */
    uint32_t timeout;               /* ms */
    const void* filters;
    uint32_t num_filters;
    const uint8_t* ies;
    uint32_t ies_len;
    uint32_t force_legacy;
    struct p2p_prot_disc_compl_event compl_event;
    uint32_t minifind;
    uint32_t minifind_event;
    struct p2p_tx_event_info* minifind_tx_info;
    uint32_t minifind_aborted;
    uint32_t scan_step;             /* 0 none, else a P2P_PROT_SCAN_TYPE_ */
    uint32_t has_ies;
    int32_t num_find_cycle;
    uint32_t scan_started;
    uint32_t on_chan_started;
    uint64_t req_time_ms;
    uint32_t time_left;             /* ms */
    uint32_t found;
    uint32_t dest_freq;
    uint32_t ie_offset;
    uint32_t ie_len;
    uint32_t soc_chans_only;
    uint32_t stop_when_disc;
    uint32_t filter_offset;
    uint32_t filter_num;
    uint32_t ssid_offset;
    uint64_t cycle_start_ms;
    uint32_t idle_done;
};

/* ---- discovery steps, mini-find, on-channel transmits ---- */
/* Posts DISC_SCAN_REQ carrying the record; a refused post frees it and
   reports 0xC000009A. Any context. */
int dispatch_disc_scan_req(struct ieee80211_p2p_prot* prot, struct p2p_disc_scan_info* info);
void st_disc_scan_next_step(struct ieee80211_p2p_prot* prot, uint32_t disc_type, uint8_t* next_state);
void p2p_disc_scan_abort(struct ieee80211_p2p_prot* prot);
void disc_scan_timer_expired(struct ieee80211_p2p_prot* prot);
void start_minifind(struct ieee80211_p2p_prot* prot, uint32_t event, struct p2p_tx_event_info* tx_info,
                    int go_to_discscan, uint8_t* next_state);
void complete_outstanding_tx_req(struct ieee80211_p2p_prot* prot);
void st_listen_n_onchan_proc_tx_action_fr_event(struct ieee80211_p2p_prot* prot, uint32_t event,
                                                struct p2p_disc_event_data* data, uint8_t* next_state);
void st_listen_n_onchan_proc_tx_complete(struct ieee80211_p2p_prot* prot, struct p2p_disc_event_data* data);
void st_listen_n_onchan_proc_tx_retry_event(struct ieee80211_p2p_prot* prot);
void st_idle_discoverability_listen_timer_event(struct ieee80211_p2p_prot* prot, uint8_t* next_state);
void st_pre_listen_req_scan(struct ieee80211_p2p_prot* prot);
int st_disc_scan_request_scan(struct ieee80211_p2p_prot* prot, uint32_t scan_type, struct p2p_disc_scan_info* info);
void st_disc_scan_complete_req(struct ieee80211_p2p_prot* prot, uint32_t status, uint8_t* next_state);
void complete_disc_scan_req_event(struct ieee80211_p2p_prot* prot, struct p2p_disc_scan_info* info, uint32_t status,
                                  uint8_t* next_state);
void calc_listen_period_n_interval(struct ieee80211_p2p_prot* prot, uint16_t* period, uint16_t* interval);
/* Rebuilds the probe-response P2P element and installs it: 0 or a status. */
int create_and_add_probe_resp_ie(struct ieee80211_p2p_prot* prot);
struct p2p_disc_scan_info* create_minifind_disc_scan_request(struct ieee80211_p2p_prot* prot, uint32_t event,
                                                             struct p2p_tx_event_info* tx_info);
void complete_minifind_tx_fr_req_event(struct ieee80211_p2p_prot* prot, struct p2p_disc_scan_info* info,
                                       uint32_t status, uint8_t* next_state);

/* ---- intake ---- */
/* 0 accepted (the record pended), 0xC000000D refused (the record was
   completed with 0xC0000001). */
int proc_event_disc_scan_req(struct ieee80211_p2p_prot* prot, struct p2p_disc_event_data* data,
                             uint8_t* next_state);
void proc_event_rx_mgmt(struct ieee80211_p2p_prot* prot, struct p2p_disc_event_data* data, uint8_t* next_state);
void proc_event_app_ie_update(struct ieee80211_p2p_prot* prot, struct p2p_disc_event_data* data);
/* OS request context: copies the elements and posts APP_IE_UPDATE. */
int p2p_prot_set_probe_req_appie(struct ieee80211_p2p_prot* prot, const uint8_t* bytes, uint16_t len);
/* The callbacks registered at creation: copy the event and post it. */
void p2p_prot_scan_evhandler(wlan_if_t vap, struct ieee80211_scan_event* event, void* arg);
void p2p_prot_device_evhandler(void* arg, const struct ieee80211_p2p_event* event);

/* A new record for the request, or null (no memory). */
struct p2p_disc_scan_info* prepare_disc_scan_event_info(struct ieee80211_p2p_prot* prot,
                                                        const struct p2p_disc_request* req);
/* Installs the current record's filters as the pending desired peers. */
void set_device_filters(struct ieee80211_p2p_prot* prot);
/* Completes a discovery record the machine cannot take with 0xC0000001
   (a mini-find's transmit request with it) and frees it. */
void p2p_prot_refuse_disc_scan_record(struct ieee80211_p2p_prot* prot, struct p2p_disc_scan_info* info);
/* The receive path: takes a pending filter set in. */
void update_dev_filters(struct ieee80211_p2p_prot* prot);

/* OS request context. 0 posted, 0xC001001D a discovery is current,
   0xC000009A no record, 0xC000000D more filters than 2 or a group SSID over
   32 bytes. The request stays the caller's. */
int wlan_p2p_prot_disc_scan_request(struct ieee80211_p2p_prot* prot, const struct p2p_disc_request* req);
int wlan_p2p_prot_disc_scan_stop(struct ieee80211_p2p_prot* prot);

/* The peer cache: 1 with the frequency of a match at most 60000 ms old. */
#define P2P_PEER_CACHE_MAX_AGE_MS 60000
int p2p_prot_find_p2p_cache(struct ieee80211_p2p_prot* prot, const uint8_t* addr, const uint8_t* ssid,
                            uint32_t ssid_len, uint32_t* freq);
void p2p_prot_update_p2p_cache(struct ieee80211_p2p_prot* prot, const uint8_t* addr, const uint8_t* ssid,
                               uint32_t ssid_len, uint32_t freq);

/* ---- discoverable listening ---- */
void p2p_discoverability_listen_timer_param_changed(struct ieee80211_p2p_prot* prot);
void p2p_discoverability_listen_start_timer(struct ieee80211_p2p_prot* prot);
/* 1 when a find cycle of this value listens under the listen state. */
int should_listen_in_find_cycle(struct ieee80211_p2p_prot* prot, int32_t cycle);
