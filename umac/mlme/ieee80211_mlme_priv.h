// The per-vap MLME object and the delivery of completions and indications
// to the vap's handler tables, for the MLME's own units.
#pragma once

#include "kdl/os/win_nwf/mp_timer.h"
#include "umac/include/ieee80211_defs.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_sta_swbmiss.h"

enum ieee80211_mlme_request_type {
    MLME_REQ_NONE = 0,
    MLME_REQ_JOIN_INFRA = 1,
    MLME_REQ_JOIN_ADHOC = 2,
    MLME_REQ_AUTH = 3,
    MLME_REQ_ASSOC = 4,
    MLME_REQ_REASSOC = 5,
};

#define IEEE80211_MLME_MAX_LISTENERS 4
#define IEEE80211_MLME_DEFAULT_TIMEOUT_MS 2000

/* Completion statuses of the handler tables besides the peer's codes. */
#define IEEE80211_MLME_STATUS_LOCAL_FAIL 1
#define IEEE80211_MLME_STATUS_TIMEOUT 16
#define IEEE80211_MLME_STATUS_CANCEL (-1)
#define IEEE80211_MLME_STATUS_REFUSED 37

struct ieee80211_mlme_priv {
    wlan_if_t im_vap;
    void* im_osdev;
    MP_TIMER* im_timeout_timer;            /* mlme_timeout_callback with 16 */
    uint32_t im_join_timeout;              /* ms, armed past the resource manager */
    volatile uint32_t im_request_type;     /* ieee80211_mlme_request_type */
    uint8_t im_connection_up;
    volatile int32_t im_join_pending;      /* exchanged atomically */
    uint16_t im_expected_auth_seq;
    void* im_listener_arg[IEEE80211_MLME_MAX_LISTENERS];                  /* iv_lock */
    ieee80211_mlme_event_handler im_listener_fn[IEEE80211_MLME_MAX_LISTENERS];
    uint32_t im_default_timeout;           /* ms */
    uint8_t im_csa_retries;                /* channel-switch announcement failures in a row, this vap's */
    uint8_t im_csa_chan;                   /* the announced channel number */
    struct ieee80211_mlme_swbmiss im_swbmiss;   /* a station's software beacon miss */
    /* ad hoc watchdog */
    MP_TIMER* im_adhoc_watchdog_timer;
    uint32_t im_adhoc_watchdog_period;     /* ms, 500 */
    uint32_t im_adhoc_inactivity;          /* ms, 1000 */
    uint8_t im_adhoc_watchdog_stop;
    volatile int32_t im_adhoc_watchdog_busy;   /* compare-exchange 0 -> 1 */
    uint8_t im_ibss_chan;                  /* configured IBSS channel number, 0 none */
    struct ieee80211_ap_saquery* im_ap_saquery;   /* an access point's SA Queries, made on first use */
    struct ieee80211_ap_assoc_backlog* im_ap_assoc_backlog;   /* requests waiting for an answer's buffer */
    volatile int32_t im_create_pending;    /* an access point's BSS waits for its channel; exchanged atomically */
};

/* The timeout path: ends the pending request with the status (16 from the
   timer, -1 from a cancel). */
void mlme_timeout_callback(wlan_if_t vap, int32_t status);

/* Calls slot N of every registered handler table that has it, in index
   order, with the table's context first; tables are read under iv_lock
   and called without it. */
#define IEEE80211_DELIVER_EVENT_MLME(vap, slot, ...)                                       \
    do {                                                                                   \
        void* ctx_[IEEE80211_MAX_MLME_HANDLERS];                                           \
        const struct ieee80211_mlme_handler_table* tab_[IEEE80211_MAX_MLME_HANDLERS];      \
        ieee80211_vap_mlme_snapshot((vap), ctx_, tab_);                                    \
        for (int i_ = 0; i_ < IEEE80211_MAX_MLME_HANDLERS; i_++)                           \
            if (tab_[i_] && tab_[i_]->slot)                                                \
                tab_[i_]->slot(ctx_[i_], __VA_ARGS__);                                     \
    } while (0)

/* The first step of every request's completion path: cancels the request
   timer; 1 when the completion may proceed (the request is then over),
   0 when the timer fired already ("Timed-out already") or another request
   is pending. */
int ieee80211_mlme_request_complete_begin(wlan_if_t vap, uint32_t type);

/* The station keep-alive ticker, every 15 s while the connection is up. */
void ieee80211_mlme_sta_keepalive_tick(wlan_if_t vap);

/* Parts of the MLME built with their own units. */
void ieee80211_mlme_ibss_watchdog_attach(wlan_if_t vap);
void ieee80211_mlme_ibss_watchdog_detach(wlan_if_t vap);
/* BSS creation and resumption of the IBSS and access-point MLME. */
int32_t mlme_create_adhoc_bss(wlan_if_t vap);
int32_t mlme_create_infra_bss(wlan_if_t vap);
int32_t mlme_resume_adhoc_bss(wlan_if_t vap);
/* Authentication frames by mode: the station's join, the access point (and
   an IBSS acting as one), an IBSS peer's open-system request, the BT-AMP
   link. */
void mlme_recv_auth_ap(struct ieee80211_node* ni, uint16_t algo, uint16_t seq, uint16_t status,
                       const uint8_t* challenge, uint8_t challenge_len, struct wbuf* wbuf);
void mlme_recv_auth_ibss(struct ieee80211_node* ni, uint16_t algo, uint16_t seq, uint16_t status);
void mlme_recv_auth_btamp(struct ieee80211_node* ni, uint16_t algo, uint16_t seq, uint16_t status,
                          const uint8_t* challenge, uint8_t challenge_len, struct wbuf* wbuf);
