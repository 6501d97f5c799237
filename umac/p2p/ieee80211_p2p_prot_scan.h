// The scans the Wi-Fi Direct protocol and the client's connection protocol
// search for peers with: every channel, a slice of them, the three social
// channels, or the one channel a device is expected on.
#pragma once

#include "umac/include/ieee80211_defs.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"

enum p2p_prot_scan_type {
    P2P_PROT_SCAN_TYPE_FULL = 1,
    P2P_PROT_SCAN_TYPE_PARTIAL = 2,
    P2P_PROT_SCAN_TYPE_SOCIAL = 3,
    P2P_PROT_SCAN_TYPE_LISTEN = 4,     /* the P2P device's listen serves it */
    P2P_PROT_SCAN_TYPE_FIND_DEV = 5,
};

#define P2P_SOCIAL_CHANNELS 3
#define P2P_PARTIAL_SCAN_STEP 7
#define P2P_SCAN_MAX_CHANS 255

/* The scan state the owner embeds. */
struct p2p_prot_scan_ctx {
    wlan_if_t vap;                          /* the owner's vap */
    uint32_t request_id;                    /* scanner id of the last started scan */
    int32_t scan_requested;                 /* a scan started here is outstanding */
    int32_t cancel_scan_requested;          /* cancel_scan_id's end not seen yet */
    uint32_t cancel_scan_id;
    uint32_t pending_cancel_retries;        /* 10 ms waits left for a pending cancel */
    /* The protocol's set-channel (remain-on-channel) request. */
    uint32_t set_chan_req_id;               /* incremented before each request */
    uint32_t set_chan_requested;
    uint16_t on_chan_freq;                  /* MHz */
    uint32_t set_chan_started;
    uint64_t on_chan_start_ms;
    uint32_t on_chan_duration_ms;
    uint32_t cancel_set_chan_pending;       /* cancel_set_chan_id's end not seen yet */
    uint32_t cancel_set_chan_id;
    struct ieee80211_scan_params scan_params;
    uint32_t social_chans[P2P_SOCIAL_CHANNELS];   /* channel numbers, set by the owner */
    uint32_t num_scan_chans;
    uint32_t scan_chans[P2P_SCAN_MAX_CHANS];      /* channel numbers of full scans */
    uint32_t partial_scan_num;              /* channels per partial step (0: 7) */
    uint32_t skip_listen_chan;              /* partial scans leave the listen channel out */
    uint16_t scan_requestor;
    uint32_t partial_scan_index;            /* next index into scan_chans */
    uint32_t find_dev_chan;                 /* MHz */
    const struct wlan_ssid_entry* scan_ssid;
    uint32_t probe_ie_len;
    uint8_t* probe_ie;
    int32_t force_legacy;                   /* full and partial scans add flag 0x80 */
    int32_t short_dwell;                    /* full and partial scans dwell 20 ms active */
    uint32_t chan_list[P2P_SCAN_MAX_CHANS + 1];   /* what scan_params.chan_list points at */
};

/* Called after the record is filled and before the scan starts; may change
   the record and the priority (2 on entry). */
typedef void (*p2p_prot_scan_adjust_fn)(struct ieee80211_scan_params* params, int type, int32_t* priority);

/* 0 or the scanner's error; 0xC0000001 for an unknown type; 0 without any
   action for LISTEN. */
int ieee80211_p2p_prot_request_scan(struct p2p_prot_scan_ctx* ctx, int type, p2p_prot_scan_adjust_fn adjust);
int ieee80211_p2p_prot_cancel_scan(struct p2p_prot_scan_ctx* ctx);
/* 1 (once) when the ending scan is the cancelled one, else 0. */
int event_scan_end_from_cancel_scan(struct p2p_prot_scan_ctx* ctx, uint32_t scan_id);
