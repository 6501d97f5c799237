// The data path's state inside the radio, vap and node records: the OS port
// operations and QoS hooks of a vap, its transmit/receive event handlers,
// statistics records and error counters, a node's transmit sequence
// counters, U-APSD flags and reassembly, the radio's per-phy-mode records
// and admission accounting.
#pragma once

#include <cstdint>

#include "umac/include/ieee80211_defs.h"

struct wbuf;
struct ieee80211_crypto_key;
struct ieee80211_txrx_event;
struct ieee80211_scan_entry;

/* ---- the vap's operations towards the OS port ------------------------------------- */

struct ieee80211_vap_os_ops {
    /* Takes the frame. type 0 management, 4 control, 8 data. */
    void (*rx_deliver)(void* os_port, struct wbuf* frame, uint32_t type, uint32_t subtype, void* rx_status);
    /* Non-zero: the frame must be discarded. */
    int (*rx_filter)(void* os_port, struct wbuf* frame, uint32_t type, uint32_t subtype, void* rx_status);
    /* Takes the frame. */
    void (*rx_monitor)(void* os_port, struct wbuf* frame, void* rx_status);
    /* Hands a data frame on to the adapter's transmit; a status. */
    int32_t (*tx_send)(void* os_port, struct wbuf* frame);
    /* Sends a received frame out again on the same port; takes the frame. */
    void (*rx_forward)(void* os_port, struct wbuf* frame);
    /* OS-side completion; the status record of the transmit completion. */
    void (*tx_complete)(void* os_port, struct wbuf* frame, const void* status);
};

/* The station port's hook table, in table order. */
struct ieee80211_vap_qos_hooks {
    void (*status_notify)(void* ctx, uint32_t code);
    void (*admission_state)(void* ctx, uint32_t admitted);
    void (*tspec_element)(void* ctx, uint8_t tsid, uint32_t min_phy_rate, uint8_t* out, uint8_t* out_len);
    int (*pmf_required)(void* vap, void* ni, const uint8_t* hdr, uint32_t subtype);
    /* Non-zero when the station may join the candidate; rssi: the current
       AP's, 0 without one. */
    int (*ccx_bss_verify)(void* ctx, struct ieee80211_scan_entry* se, uint8_t rssi);
    /* direction 1 transmit, 0 receive */
    void (*qos_notify)(void* ctx, uint32_t direction, uint32_t tid);
    /* 0 when the TID's MSDU lifetime is exceeded. */
    int (*msdu_lifetime_ok)(void* ctx, uint32_t tid);
    void (*nulldata_notify)(void* ctx, uint32_t pwr_mgt, const uint8_t* hdr, uint32_t subtype);
    /* Non-zero while the lifetime check is active. */
    int (*msdu_lifetime_enabled)(void* ctx);
};

/* ---- statistics --------------------------------------------------------------------- */

#define IEEE80211_DP_STATS_COUNT 21
/* A statistics record of 21 counters; the vap keeps one for unicast and one
   for group-addressed frames (by address 1, or the destination on
   receive), the radio one per phy mode. */
struct ieee80211_dp_stats {
    uint64_t c[IEEE80211_DP_STATS_COUNT];
};
/* vap record */
#define IEEE80211_DPS_TX_OK 0          /* frames completed successfully */
#define IEEE80211_DPS_RX_DELIVERED 1   /* data frames delivered */
#define IEEE80211_DPS_TX_OK_BYTES 2
#define IEEE80211_DPS_RX_BYTES 3       /* bytes delivered */
#define IEEE80211_DPS_RX_UNENCRYPTED 4 /* unencrypted frames refused */
#define IEEE80211_DPS_RX_DECRYPTED 6
#define IEEE80211_DPS_RX_DECRYPT_ERR 7 /* no key, or unencrypted refused */
#define IEEE80211_DPS_TX_FAIL 18       /* transmit failures and discards */
#define IEEE80211_DPS_RX_DISCARD 19
/* per-phy-mode record */
#define IEEE80211_PMS_TX_OK 0
#define IEEE80211_PMS_TX_GROUP_OK 1
#define IEEE80211_PMS_TX_OK2 2
#define IEEE80211_PMS_TX_XRETRY 3
#define IEEE80211_PMS_TX_RETRY 4
#define IEEE80211_PMS_TX_MULTI_RETRY 5
#define IEEE80211_PMS_RX_DELIVERED 7
#define IEEE80211_PMS_RX_GROUP_DELIVERED 8
#define IEEE80211_PMS_RX_DATA 9
#define IEEE80211_PMS_RX_DUP 11
#define IEEE80211_PMS_RX_DUP_REPEATED 12

/* ---- transmit and receive event handlers ------------------------------------------------ */

#define IEEE80211_TXRX_HANDLERS 4
typedef void (*ieee80211_txrx_event_fn)(struct ieee80211_vap* vap, struct ieee80211_txrx_event* event, void* arg);
struct ieee80211_txrx_handler {
    ieee80211_txrx_event_fn fn;    /* null: a free slot */
    void* arg;
    uint32_t mask;
};

/* The vap's data-path state. */
struct ieee80211_vap_txrx {
    struct ieee80211_txrx_handler handlers[IEEE80211_TXRX_HANDLERS];  /* iv_lock */
    uint32_t handler_mask;                          /* OR of the used slots' masks; iv_lock */
    struct ieee80211_dp_stats stats[2];             /* 0 unicast, 1 group */
    /* error counters */
    uint32_t rx_ctl;                                /* control frames received */
    uint32_t rx_wds_short;
    uint32_t rx_wds_wrong_ra;
    uint32_t rx_baddir;
    uint32_t rx_mcast_echo;
    uint32_t rx_unknown_src;                        /* unknown or unassociated senders */
    uint32_t rx_unauth_port;
    uint32_t rx_4addr_off;                          /* four-address data while WDS is off */
    /* An access point's answers to class 3 frames from stations without an
       association: those of the current window, and its start (ms); the
       receive guard. */
    uint32_t class3_answers;
    uint32_t class3_window_ms;
    /* time stamps, low 32 bits of the ms clock */
    uint32_t last_data_ms;                          /* data sent or received */
    uint32_t last_ap_frame_ms;
    uint32_t last_directed_ms;
    uint64_t traffic_bytes;                         /* data bytes sent and received */
    uint8_t eapol_prio;                             /* TID of EAPOL frames */
    uint16_t rts_threshold;                         /* bytes */
    uint16_t frag_threshold;                        /* bytes */
    uint16_t ps_sta_count;                          /* associated stations in power save */
    uint16_t mgt_rate;                              /* management rate override, 0 none */
    uint32_t mcast_rate;                            /* group-addressed data, kbit/s */
    /* The access point's TIM method (power save), or null: (node, set, two
       values of the send path). */
    void (*set_tim)(struct ieee80211_node* ni, int set, uint32_t a, uint32_t b);
    /* The management input filter (ieee80211_set_input_mgmt_filter), or
       null: non-zero when it took care of the frame. */
    int (*input_mgmt_filter)(struct ieee80211_node* ni, struct wbuf* frame, uint32_t subtype, void* rx_status);
};

/* The node's data-path state. */
struct ieee80211_node_txrx {
    uint16_t txseqs[17];                  /* next sequence number by TID, 16 non-QoS */
    uint8_t uapsd_flags;                  /* bit n: U-APSD delivery-enabled on access category n */
    uint32_t uapsd_frames;                /* frames sent on the U-APSD queue */
    uint8_t rate_override;                /* 500 kbit/s units, 0 none */
    uint64_t tx_data;
    uint64_t tx_ucast;
    uint64_t tx_mcast;
    uint64_t tx_bytes;
    volatile int32_t defrag_guard;        /* compare-exchange 0 -> 1 */
    uint32_t rxfrag_ms;                   /* arrival of the last fragment; defrag_guard */
    const struct ieee80211_crypto_key* rxfrag_key;  /* key of the pending fragments; defrag_guard */
    uint64_t rxfrag_pn;                   /* CCMP packet number of the last fragment held; defrag_guard */
    uint32_t last_heard_ms;               /* ad hoc watchdog */
    uint32_t missed;
};

/* The radio's data-path state. */
struct ieee80211_radio_txrx {
    struct ieee80211_dp_stats phy_stats[16];  /* by phy mode */
    volatile int32_t voice_video_count;       /* frames of priority voice or video */
    uint8_t ibss_ap_mode;                     /* ad hoc access-point flag */
    uint8_t wme_noack[4];                     /* no-acknowledgement policy by access category */
    /* admission accounting */
    uint8_t acct_switch;
    uint16_t acct_enable;
    uint32_t vo_cost_us;
    uint32_t vi_cost_us;
    uint32_t usedtime[4];                     /* us per second, by access category */
    uint32_t admittedtime[4];
    uint32_t acct_reset_ms;
};
