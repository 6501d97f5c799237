// Action frames with a body the caller built.
#pragma once

#include <cstdint>

#include "umac/frame/ieee80211_txrx.h"
#include "umac/include/ieee80211_defs.h"

/* The longest caller-built action body. */
#define IEEE80211_ACTION_BODY_MAX 2475

/* 0 once handed off or queued; 0xC000009A no buffer or a body over 2475
   bytes; 0xC000000D the vap is not started or has no node. */
int32_t ieee80211_vap_send_action_frame(wlan_if_t vap, const uint8_t* da, const uint8_t* sa, const uint8_t* bssid,
                                        const uint8_t* body, uint32_t len, ieee80211_wbuf_complete_fn cb, void* arg);
/* The same, refused with 0xC000000D when freq (MHz, 0 any) is not the
   current channel's. */
int32_t wlan_vap_send_action_frame(wlan_if_t vap, uint32_t freq, ieee80211_wbuf_complete_fn cb, void* arg,
                                   const uint8_t* da, const uint8_t* sa, const uint8_t* bssid, const uint8_t* body,
                                   uint32_t len);

/* A WMM traffic stream as the station port describes it. */
struct ieee80211_wmm_tspec_desc {
    uint8_t traffic_type;
    uint8_t direction;
    uint8_t user_priority;
    uint8_t tsid;
    uint8_t access_policy0;
    uint8_t access_policy1;
    uint8_t aggregation;
    uint8_t apsd;
    uint8_t ack_policy;
    uint16_t nominal_msdu_size;
    uint16_t max_msdu_size;
    uint32_t min_service_interval;
    uint32_t max_service_interval;
    uint32_t inactivity_interval;
    uint32_t suspension_interval;
    uint32_t service_start_time;
    uint32_t min_data_rate;
    uint32_t mean_data_rate;
    uint32_t peak_data_rate;
    uint32_t burst_size;
    uint32_t delay_bound;
    uint32_t min_phy_rate;
    uint16_t surplus_bandwidth;
    uint16_t medium_time;
};

#define IEEE80211_WMM_TSPEC_BODY 55      /* TS Info to medium time */
#define IEEE80211_WMM_TSPEC_RECORD 63    /* the body sits at bytes 8..62 */
#define IEEE80211_WMM_TSPEC_MIN_PHY 47   /* minimum PHY rate within the body */

/* The 55-byte TSPEC body of a description. */
void ieee80211_wmm_tspec_pack(const struct ieee80211_wmm_tspec_desc* d, uint8_t body[IEEE80211_WMM_TSPEC_BODY]);
/* A DELTS for the stream to the peer: 0 whatever the send did, 0xC000000D
   without a node for the peer. */
int32_t wlan_send_delts(wlan_if_t vap, const uint8_t* peer, const struct ieee80211_wmm_tspec_desc* d);
/* An ADDTS request for the stream (medium time 0) to the peer: 0 whatever
   the send did, 0xC000000D without a node for the peer. */
int32_t wlan_send_addts(wlan_if_t vap, const uint8_t* peer, const struct ieee80211_wmm_tspec_desc* d);
