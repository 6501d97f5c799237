// Hotspot action transport: one pending public action frame per radio, sent
// during a short foreign-channel dwell the scanner grants under the
// requestor "HOTSPOT", and a four-entry table of per-vap listeners to which
// the management receive path hands received action frames.
#pragma once

#include "umac/frame/ieee80211_txrx.h"
#include "umac/include/ieee80211_defs.h"
#include "umac/scan/ieee80211_scan.h"

#define IEEE80211_HS_MAX_PAYLOAD 1999
#define IEEE80211_HS_DWELL_MS 50
#define IEEE80211_HS_SCAN_PRIORITY 3
#define IEEE80211_HS_MAX_LISTENERS 4

/* A received action frame as the management receive path lays it out. */
struct ieee80211_hs_event {
    uint32_t type;                          /* 0 */
    uint32_t subtype;                       /* 0xD0 or 0xE0 */
    uint32_t frame_len;
    uint8_t ta[IEEE80211_ADDR_LEN];
    const struct ieee80211_rx_status* rs;
    const uint8_t* frame;
};

typedef void (*ieee80211_hs_event_handler)(wlan_if_t vap, const struct ieee80211_hs_event* event, void* arg);

/* One per radio, zeroed at creation. */
struct ieee80211_hs {
    void* hs_owner;
    kdl_mem_handle* hs_mem;
    uint32_t hs_chan;                       /* IEEE number of the frame's frequency, the one scan channel */
    struct ieee80211_scan_params hs_scan_params;
    uint16_t hs_requestor;
    uint32_t hs_scan_id;
    uint32_t hs_freq;                       /* MHz */
    uint32_t hs_dwell_ms;
    uint8_t hs_a1[IEEE80211_ADDR_LEN];
    uint8_t hs_a2[IEEE80211_ADDR_LEN];
    uint8_t hs_a3[IEEE80211_ADDR_LEN];
    uint8_t hs_payload[IEEE80211_HS_MAX_PAYLOAD];
    uint32_t hs_payload_len;
    ieee80211_wbuf_complete_fn hs_complete;
    void* hs_complete_arg;
    uint32_t hs_seq;
    uint32_t hs_send_count;
};

/* ieee80211_hs_attach (frame services) creates the object. */
/* Stores the frame and asks for the dwell: the dwell start's status, or -1
   for a payload over 1999 bytes (the stored frame is kept). */
int32_t wlan_hs_send_action_frame(wlan_if_t vap, uint32_t freq, ieee80211_wbuf_complete_fn complete, void* arg,
                                  const uint8_t* a1, const uint8_t* a2, const uint8_t* a3, const uint8_t* payload,
                                  uint32_t len);
/* 0, or 0xC000009A with every entry in use. */
int32_t wlan_hs_register_event_handler(wlan_if_t vap, void* arg, ieee80211_hs_event_handler handler);
void ieee80211_hs_deliver_event(wlan_if_t vap, const struct ieee80211_hs_event* event);
void ieee80211_hs_scan_evhandler(wlan_if_t vap, struct ieee80211_scan_event* event, void* arg);
