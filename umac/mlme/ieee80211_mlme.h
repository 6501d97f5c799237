// The MLME as the radio, vap, node and pause code attach it, drive its
// periodic work and ask it for BSS and peer operations.
#pragma once

#include "umac/frame/ieee80211_txrx.h"
#include "umac/include/ieee80211_defs.h"

struct ieee80211_scan_entry;

/* A port's MLME completion and indication callbacks, registered per vap;
   the table's context comes first in every slot, a null slot is skipped. */
struct ieee80211_mlme_handler_table {
    void (*mlme_join_complete_infra)(void* ctx, int32_t status, wlan_if_t vap);                 /* 0 */
    void (*mlme_join_complete_adhoc)(void* ctx, int32_t status, wlan_if_t vap);                 /* 1 */
    void (*mlme_auth_complete)(void* ctx, int32_t status, wlan_if_t vap);                       /* 2 */
    void (*mlme_assoc_req_tx)(void* ctx, void* frame, wlan_if_t vap);                           /* 3 */
    void (*mlme_assoc_complete)(void* ctx, int32_t status, uint16_t aid, void* frame);          /* 4 */
    void (*mlme_reassoc_complete)(void* ctx, int32_t status, uint16_t aid, void* frame);        /* 5 */
    void (*mlme_deauth_complete)(void* ctx, const uint8_t* mac, int32_t status, wlan_if_t vap); /* 6 */
    void (*mlme_disassoc_complete)(void* ctx, const uint8_t* mac, uint32_t reason, int32_t st); /* 7 */
    void (*mlme_auth_indication)(void* ctx, const uint8_t* mac, uint16_t status);               /* 8 */
    void (*mlme_deauth_indication)(void* ctx, const uint8_t* mac, uint16_t reason);             /* 9 */
    void (*mlme_assoc_indication)(void* ctx, const uint8_t* mac, uint16_t status, void* req, void* resp); /* 10 */
    void (*mlme_reassoc_indication)(void* ctx, const uint8_t* mac, uint16_t status, void* req, void* resp); /* 11 */
    void (*mlme_disassoc_indication)(void* ctx, const uint8_t* mac, uint32_t reason);          /* 12 */
    void (*mlme_ibss_merge_start_indication)(void* ctx, const uint8_t* bssid, wlan_if_t vap);  /* 13 */
    void (*mlme_ibss_merge_completion_indication)(void* ctx, const uint8_t* bssid, wlan_if_t vap); /* 14 */
    void (*mlme_channel_switch_indication)(void* ctx, uint32_t ms, wlan_if_t vap);             /* 15 */
};
static_assert(offsetof(struct ieee80211_mlme_handler_table, mlme_deauth_indication) == 9 * sizeof(void*),
              "slot 9 is the departure indication");
static_assert(sizeof(struct ieee80211_mlme_handler_table) == 16 * sizeof(void*), "16 slots");

/* An internal listener's event: beacon-miss counts or a station event. */
struct ieee80211_mlme_event {
    uint32_t type;   /* IEEE80211_MLME_EVENT_ */
    union {
        struct {
            uint32_t count;
            uint32_t reset_threshold;
        } bmiss;
        struct {
            struct ieee80211_node* ni;
            uint32_t assoc_count;
            uint32_t ps_count;
        } sta;
    } u;
};
#define IEEE80211_MLME_EVENT_BEACON_MISS 0
#define IEEE80211_MLME_EVENT_BEACON_MISS_CLEAR 1
#define IEEE80211_MLME_EVENT_STA_JOIN 2
#define IEEE80211_MLME_EVENT_STA_LEAVE 3
#define IEEE80211_MLME_EVENT_STA_ENTER_PS 4
#define IEEE80211_MLME_EVENT_STA_EXIT_PS 5
#define IEEE80211_MLME_EVENT_STA_AUTH 6
typedef void (*ieee80211_mlme_event_handler)(wlan_if_t vap, struct ieee80211_mlme_event* event, void* arg);

/* Internal listeners: 0; 0x3FFFFF66 all 4 slots taken; 0x3FFFFFF3 the pair
   is not registered. A repeated pair takes one slot. */
int wlan_mlme_register_event_handlers(wlan_if_t vap, ieee80211_mlme_event_handler fn, void* arg);
int wlan_mlme_unregister_event_handlers(wlan_if_t vap, ieee80211_mlme_event_handler fn, void* arg);
void ieee80211_mlme_deliver_event(struct ieee80211_mlme_priv* mlme, struct ieee80211_mlme_event* event);

/* Request control. */
int wlan_mlme_operation_in_progress(wlan_if_t vap);
void wlan_mlme_set_default_timeout(wlan_if_t vap, uint32_t ms);

struct ieee80211_scan_entry;
/* 1 when some vap of the radio is associated with the entry's BSS: its BSS
   node has the entry's BSSID and exactly its SSID. */
int ieee80211_mlme_is_home_ap(wlan_dev_t ic, struct ieee80211_scan_entry* se);

struct ieee80211_mlme_priv;
/* Per-vap MLME object: 0, -1 already attached, 0xC000009A no memory. */
int ieee80211_mlme_vattach(wlan_if_t vap);
int ieee80211_mlme_vdetach(wlan_if_t vap);
/* Per-vap periodic handling, from the radio's 15-second inactivity timer. */
void ieee80211_mlme_opmode_hook(wlan_if_t vap);

/* The device layer's hardware beacon miss and beacon-RSSI notification. */
void ieee80211_beacon_miss(wlan_dev_t ic);
void ieee80211_notify_beacon_rssi(wlan_dev_t ic);

/* Flags of wlan_mlme_stop_bss. */
#define IEEE80211_STOP_BSS_F_DEAUTH 0x01      /* an ad hoc node-list clear tells joined peers */
#define IEEE80211_STOP_BSS_F_CLEAR_NODES 0x02 /* ad hoc: the peers leave */
#define IEEE80211_STOP_BSS_F_FORCE 0x04       /* forced stop of the vap state machine */
#define IEEE80211_STOP_BSS_F_RX_GATE 0x08     /* hold the vap's receive path during the stop */
#define IEEE80211_STOP_BSS_F_KEEP_BSS 0x10    /* keep the BSS node (result 0) */
#define IEEE80211_STOP_BSS_F_STANDBY 0x20     /* BSS stop of the vap state machine (standby) */
#define IEEE80211_STOP_BSS_F_NO_TX 0x40       /* access point: stations leave without a frame */
#define IEEE80211_STOP_BSS_RESET 12
#define IEEE80211_STOP_BSS_DELETE 27
#define IEEE80211_STOP_BSS_IBSS_PAUSE 27
#define IEEE80211_STOP_BSS_RESMGR 35
#define IEEE80211_STOP_BSS_RESMGR_NOFLAG 99

/* Pauses the vap's BSS: an ad hoc vap stops with its peers gone and keeps
   its BSS node; a station stops its software beacon-miss timer. 0. */
int32_t wlan_mlme_pause_bss(wlan_if_t vap);
/* Brings a vap up without a BSS (a monitor): vap state up, a reset of the
   radio alone, then the channel of the vap's desired mode when it has one.
   0, or the first error of the reset sequence. */
int32_t wlan_mlme_start_vap(wlan_if_t vap);
/* The connection is down (im_connection_up = 0). */
void wlan_mlme_connection_down(wlan_if_t vap);
/* Connection down, vap stopped, the BSS node out of the node table and a
   station's software beacon-miss timer stopped. */
void wlan_mlme_connection_reset(wlan_if_t vap);
/* Creates the BSS of an IBSS, access point, monitor or BT-AMP vap (0 for
   other modes); resumes a paused IBSS or a station's beacon-miss timer. */
int32_t wlan_mlme_start_bss(wlan_if_t vap);
int32_t wlan_mlme_resume_bss(wlan_if_t vap);
/* Null data to the BSS with the power-management bit; the send status. */
int32_t wlan_mlme_send_nulldata(wlan_if_t vap, int pwr_save);
/* Tells the resource manager the vap's media streams changed. */
int32_t wlan_mlme_media_stream_state_change(wlan_if_t vap);
/* Completes the vap's pending MLME request at once where it can (status
   -1); 0. */
int wlan_mlme_cancel(wlan_if_t vap);
/* Stops the vap's BSS by its mode (peers leave, a station's link and
   beacon-miss timer end), then the vap state machine (forced stop, BSS stop
   or stop) and, without IEEE80211_STOP_BSS_F_KEEP_BSS, a fresh BSS node:
   its status; 0 with the flag; 0x3FFFFFF3 without a vap. The end reaches
   the radio's device event tables through the vap state machine. */
int32_t wlan_mlme_stop_bss(wlan_if_t vap, uint32_t flags);
/* An access point announces its switch to the channel number (up to three
   sends after failures; the vap pauses once one went out). 0, 0x3FFFFFF3
   no vap or no buffer, else the send's refusal. */
int32_t wlan_mlme_csa_bss(wlan_if_t vap, uint32_t ieee);
/* Continue a station join, an IBSS join or an access point's creation once
   the resource manager granted the channel (0) or refused it. */
void ieee80211_mlme_join_infra_continue(wlan_if_t vap, int32_t status);
void ieee80211_mlme_adhoc_continue(wlan_if_t vap, int32_t status);
void ieee80211_mlme_create_infra_continue_async(wlan_if_t vap, int32_t status);
/* Sends a deauthentication (an access point's node leaves); 0xC000009A
   without a node, a send error as is; completion slot 6. */
int32_t wlan_mlme_deauth_request(wlan_if_t vap, const uint8_t* mac, uint16_t reason);
/* The same, cb called with arg once the frame went out or failed (only when
   the request returns 0). */
int32_t wlan_mlme_deauth_request_with_callback(wlan_if_t vap, const uint8_t* mac, uint16_t reason,
                                               ieee80211_wbuf_complete_fn cb, void* arg);
/* Deauthenticates the current IBSS members before a merge. */
void ieee80211_mlme_adhoc_merge_prepare(wlan_if_t vap);

/* An access point's node that leaves while in power save is counted off the
   vap's power-save stations. */
void ieee80211_ap_node_ps_hook(struct ieee80211_node* ni);

/* ---- station requests. Each ends exactly once through the vap's MLME
   handler tables (join slot 0, authentication slot 2, association slot 4,
   reassociation slot 5); 0 when started, else the start error. */
int32_t wlan_mlme_join_infra(wlan_if_t vap, struct ieee80211_scan_entry* entry, uint32_t timeout_ms);
int32_t wlan_mlme_auth_request(wlan_if_t vap, uint32_t timeout_ms);
int32_t wlan_mlme_assoc_request(wlan_if_t vap, uint32_t timeout_ms);
int32_t wlan_mlme_reassoc_request(wlan_if_t vap, const uint8_t* prev_bssid, uint32_t timeout_ms);

/* Element stores by frame type 0..5 (probe request, beacon, probe response,
   (re)association request and response, authentication): 0; 0xC000000D
   bad type or a length without data; 0xC000009A no memory (unchanged);
   0x80000005 a buffer smaller than the stored length, which is reported. */
int32_t wlan_mlme_set_appie(wlan_if_t vap, uint32_t ftype, const uint8_t* data, uint32_t len);
int32_t wlan_mlme_get_appie(wlan_if_t vap, uint32_t ftype, uint8_t* buf, uint32_t* written, uint32_t buf_len);
int32_t wlan_mlme_get_optie(wlan_if_t vap, uint8_t* buf, uint32_t* written, uint32_t buf_len);
int32_t wlan_mlme_set_hsie(wlan_if_t vap, uint32_t index, const uint8_t* data, uint32_t len);

/* Peers. Disassociation of one station (0xC000009A when it has no node; a
   send error as is) or, to ff:ff:ff:ff:ff:ff on a non-station vap, of every
   node of the vap (0; a station vap sends nothing); completion slot 7. */
int32_t wlan_mlme_disassoc_request(wlan_if_t vap, const uint8_t* mac, uint16_t reason);
int32_t wlan_mlme_disassoc_request_with_callback(wlan_if_t vap, const uint8_t* mac, uint16_t reason,
                                                 ieee80211_wbuf_complete_fn cb, void* arg);
int32_t wlan_mlme_ap_disassoc_request_start(wlan_if_t vap, const uint8_t* mac, uint16_t reason,
                                            ieee80211_wbuf_complete_fn cb, void* arg);
int32_t wlan_mlme_ap_disassoc_request_complete(wlan_if_t vap, const uint8_t* mac, uint16_t reason);
/* Node iterators: (pointer to the reason or null, node); the second sends
   no frame. */
void sta_disassoc(void* reason, struct ieee80211_node* ni);
void sta_disassoc_without_tx_frame(void* reason, struct ieee80211_node* ni);
/* Received departures and channel switch of the sender's node. */
void ieee80211_mlme_recv_deauth(struct ieee80211_node* ni, uint16_t reason);
void ieee80211_mlme_recv_disassoc(struct ieee80211_node* ni, uint16_t reason);
void ieee80211_mlme_recv_csa(struct ieee80211_node* ni, uint32_t ms);
/* A received authentication frame of the sender's node, routed by the vap's
   mode (station, IBSS, access point, BT-AMP; others ignore it). */
void ieee80211_mlme_recv_auth(struct ieee80211_node* ni, uint16_t algo, uint16_t seq, uint16_t status,
                              const uint8_t* challenge, uint8_t challenge_len, const uint8_t* ies, uint32_t ie_len,
                              struct wbuf* wbuf);
/* im_connection_up = 1; 1 for a station using key management, else 0 after
   the vap's event handlers heard event 12. */
int32_t wlan_mlme_connection_up(wlan_if_t vap);
uint32_t wlan_get_assoc_comeback_time(wlan_if_t vap);
uint32_t ieee80211_vap_get_assoc_comeback_time(wlan_if_t vap);
/* The vap's link rates in bit/s: those of its BSS node (0 and 0 without
   one). */
void wlan_get_linkrate(wlan_if_t vap, uint32_t* rx_rate, uint32_t* tx_rate);
/* 40 MHz and HT allowed in an IBSS (the radio's feature flag 0x20). */
int ieee80211_ic_flag_bit5(wlan_dev_t ic);
/* A candidate's age from a time stamp (ms): 0 for none or now, the elapsed
   time plus 1000 up to 75 000 ms, then 76 000. */
uint32_t ieee80211_mlme_candidate_age(uint64_t stamp_ms);
