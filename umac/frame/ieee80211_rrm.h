// Radio resource measurement (802.11k) of a station vap: link measurement
// requests answered here, beacon requests and neighbour reports passed up
// to the operating system, the beacon report it prepares sent, and the RM
// Enabled Capabilities and Request elements.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct ieee80211_node;

constexpr uint32_t IEEE80211_RRM_REPORT_TYPE = 0x10030001;   // report type of every indication

/* Per-vap state, allocated with the vap's attach. */
struct ieee80211_rrm {
    volatile uint32_t rrm_busy;          /* 1 while a link measurement request is answered */
    kdl_mem_handle* rrm_mem;
    wlan_if_t rrm_vap;
    struct ieee80211_node* rrm_req_node; /* sender of the last radio measurement request; not referenced */
    uint32_t rrm_pending_len;
    uint8_t* rrm_pending;                /* held for the operating system's answer */
    void* rrm_list;                      /* spin lock and an empty list, 32 bytes */
    uint8_t rrm_bcnreq_flags[2];         /* both 1 while a passed-up beacon request waits for its report */
};

/* The radio-measurement action dispatch (category 5): 0, or 0xC000000D for
   a frame the handler refuses. body: the action body from the category. */
int32_t ieee80211_rrm_recv_action(wlan_if_t vap, struct ieee80211_node* ni, uint8_t action, const uint8_t* body,
                                  uint32_t len);
int32_t ieee80211_recv_radio_measurement_req(wlan_if_t vap, struct ieee80211_node* ni, const uint8_t* body,
                                             uint32_t len);
int32_t ieee80211_recv_link_measurement_req(wlan_if_t vap, struct ieee80211_node* ni, const uint8_t* body,
                                            uint32_t len);
int32_t ieee80211_recv_nr_resp(wlan_if_t vap, struct ieee80211_node* ni, const uint8_t* body, uint32_t len);
int32_t ieee80211_send_link_measurement_resp(wlan_if_t vap, struct ieee80211_node* ni, uint32_t len);
/* The operating system's beacon report to the peer: 0, 0xC000000D without
   a node or when the report passes the frame, 0xC000009A without a frame. */
int32_t ieee80211_send_beaconreport_response(wlan_if_t vap, const uint8_t* peer, uint8_t token, uint32_t len,
                                             const uint8_t* report);
uint8_t* ieee80211_rrm_add_request_ie(uint8_t* frm);
/* Written only while the vap's radio-measurement option is on. */
uint8_t* ieee80211_add_rm_enabled_cap_ie(uint8_t* frm, struct ieee80211_node* ni);
uint16_t ieee80211_node_get_txpower(const struct ieee80211_node* ni);
