// What the receive data path hands frames to or calls in units built with
// their own Parts: the management and control receive dispatch, the scan
// table's update from a foreign beacon, the frames the access point answers
// unknown senders with, the beacon-miss reset and the access point's
// power-save count.
#pragma once

#include <cstdint>

#include "umac/include/ieee80211_defs.h"

struct wbuf;
struct ieee80211_rx_status;

/* Management and control receive; the caller still owns the frame. */
int ieee80211_recv_mgmt(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                        struct ieee80211_rx_status* rs);
int ieee80211_recv_ctl(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                       struct ieee80211_rx_status* rs);
struct ieee80211_scan_entry;
/* A beacon or probe response updates the scan table and tells the scanner
   whether it came from the node's BSS; the entry, or null. */
struct ieee80211_scan_entry* ieee80211_scan_entry_update_from_frame(struct ieee80211_node* ni, struct wbuf* wbuf, const uint8_t* hdr,
                                            uint32_t subtype, struct ieee80211_rx_status* rs);
/* Deauthentication and disassociation to the node with the reason. */
int ieee80211_send_deauth_frame(struct ieee80211_node* ni, uint16_t reason);
int ieee80211_send_disassoc_nocb(struct ieee80211_node* ni, uint16_t reason);
/* An access point refuses a class 3 frame from the transmitter: a station
   it does not know (the node is the vap's BSS node) is deauthenticated, an
   authenticated one disassociated, both with reason 7; nothing when the vap
   is not ready. */
void ieee80211_ap_refuse_class3(struct ieee80211_node* ni, const uint8_t* ta);
/* The station heard its BSS again: the beacon-miss count restarts. */
void ieee80211_mlme_reset_bmiss(wlan_if_t vap);
/* An access point's station changed its Power Management bit. */
void ieee80211_ap_ps_count_hook(struct ieee80211_node* ni, int pwr_mgt);
