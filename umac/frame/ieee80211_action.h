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
