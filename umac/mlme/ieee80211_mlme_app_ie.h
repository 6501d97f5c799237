// Application-element handles: protocol-layer modules and the NDIS layer
// each keep one element blob per frame type on a vap; the vap chains the
// blobs of all handles per frame type and the frame builders append the
// chain.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct ieee80211_app_ie_entry {
    uint32_t linked;                           /* 1 while in the vap's chain */
    struct ieee80211_app_ie_entry* next;
    struct ieee80211_app_ie_entry** prev_next; /* the previous entry's next, or the chain head */
    uint32_t length;
    uint8_t* buf;
    uint16_t capacity;
};

struct wlan_mlme_app_ie {
    wlan_if_t vap;
    struct ieee80211_app_ie_entry entries[10];
};
typedef struct wlan_mlme_app_ie* wlan_mlme_app_ie_t;

/* The largest chain a frame type may hold, bytes: a frame buffer. */
#define IEEE80211_APP_IE_CHAIN_MAX 2500

wlan_mlme_app_ie_t wlan_mlme_app_ie_create(wlan_if_t vap);
void wlan_mlme_app_ie_delete(wlan_mlme_app_ie_t handle);
/* 0, 0xC000000D (bad type, or the chain would pass its maximum) or
   0xC000009A (no memory; the old blob stays). Length 0 or no data unlinks. */
int32_t wlan_mlme_app_ie_set(wlan_mlme_app_ie_t handle, uint32_t frame_type, const uint8_t* data, uint32_t length);
/* Copies the type's chain at frm (the caller holds the vap lock and has
   room for the chain's total); the position after it. */
uint8_t* ieee80211_add_app_ies(wlan_if_t vap, uint32_t frame_type, uint8_t* frm);
/* The type's chain total, bytes. */
uint32_t ieee80211_app_ies_len(wlan_if_t vap, uint32_t frame_type);
/* 1 with an empty association-request chain or when the last blob offered
   to the security parser was taken, else 0. */
int ieee80211_optie_has_security_ie(wlan_if_t vap);
/* The first element of a management frame of frame_len bytes, or null. */
const uint8_t* ieee80211_get_mgmt_body(const uint8_t* frame, uint32_t frame_len, uint8_t subtype);
