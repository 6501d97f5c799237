// Frame handling as the adapter uses it: the beacon template and its layout
// record, the null-data, Block Ack Request and CF-End builders, the action
// frame sender and the transmit completion of a buffer.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct wbuf;
struct ieee80211_tx_status;

/* Where the variable elements of a vap's beacon template sit. */
struct ieee80211_beacon_offsets {
    uint8_t* bo_intval;
    uint8_t* bo_caps;
    uint8_t* bo_tim;
    uint8_t* bo_wme;
    uint8_t* bo_tim_trailer;
    uint16_t bo_tim_len;
    uint16_t bo_tim_trailerlen;
    uint8_t* bo_chanswitch;
    uint16_t bo_chanswitch_trailerlen;
    uint8_t* bo_maker;
    uint8_t* bo_after_maker;
    uint8_t* bo_erp;
    uint8_t* bo_htinfo;
    uint8_t* bo_htinfo_vendor;
    uint8_t* bo_appie;
    uint16_t bo_appie_len;
    uint8_t* bo_obss;
    uint8_t* bo_extcap;
    uint8_t* bo_htcap;
};

/* The beacon of the BSS node's vap, or null; the buffer holds a reference
   to the node. */
struct wbuf* ieee80211_beacon_alloc(struct ieee80211_node* ni, struct ieee80211_beacon_offsets* bo);
/* 1 layout changed, 0 patched in place, -1 no beacon to send. */
int ieee80211_beacon_update(struct ieee80211_node* ni, struct ieee80211_beacon_offsets* bo, struct wbuf* wbuf,
                            int mcast);

/* ---- management, control and null frames. Senders return 0 on hand-off
   (also when the frame was queued or filtered), 0xC000009A without a
   buffer, 0xC000000D for bad arguments or a frame passing its buffer, else
   the status of the radio's management transmit. */
#define IEEE80211_MGMT_FRAME_MAX 2500          /* bytes of a management frame buffer */
#define IEEE80211_WBUF_CTS_OPTION 0x100        /* a CTS sent with option 1 */

/* Fills the 802.11 header (24 bytes; 30 for a WDS data frame) and takes
   the next management sequence number (256..4095) from the node; the
   position after the header. */
uint8_t* ieee80211_build_mgmt_header(wlan_if_t vap, struct ieee80211_node* ni, uint8_t* frm, uint8_t type,
                                     const uint8_t* sa, const uint8_t* da, const uint8_t* bssid);
/* Hands the frame to the device, or queues it for a paused node (unless
   force); the buffer is taken in every case. */
int ieee80211_send_mgmt(wlan_if_t vap, struct ieee80211_node* ni, struct wbuf* wbuf, int force);
/* A buffer with a header to the node (broadcast: an action header to
   ff:ff:ff:ff:ff:ff); *body points behind the header. Null without buffer. */
struct wbuf* ieee80211_alloc_mgmt_frame(struct ieee80211_node* ni, uint8_t type, uint8_t** body, int broadcast);
int ieee80211_send_auth_frame(struct ieee80211_node* ni, uint16_t seq, uint16_t status, const uint8_t* challenge,
                              uint8_t challenge_len);
int ieee80211_send_deauth_frame(struct ieee80211_node* ni, uint16_t reason);
/* The same with a completion handler, called once the frame went out or failed. */
int ieee80211_send_deauth_frame_cb(struct ieee80211_node* ni, uint16_t reason,
                                   void (*cb)(struct ieee80211_vap*, struct wbuf*, void*, const uint8_t*,
                                              const uint8_t*, const uint8_t*, const struct ieee80211_tx_status*),
                                   void* arg);
int ieee80211_send_disassoc_frame(struct ieee80211_node* ni, uint16_t reason,
                                  void (*cb)(struct ieee80211_vap*, struct wbuf*, void*, const uint8_t*,
                                             const uint8_t*, const uint8_t*, const struct ieee80211_tx_status*),
                                  void* arg);
int ieee80211_send_disassoc_nocb(struct ieee80211_node* ni, uint16_t reason);
/* A station's (re)association request to the node (reassoc: with the
   current AP's address), offered to slot 3 of the vap's MLME handler tables
   before it is sent. 0xC000000D when the operating system's elements would
   pass the buffer (nothing sent). */
int32_t ieee80211_send_assoc(struct ieee80211_node* ni, int reassoc, const uint8_t* cur_ap);
/* SSIDs over 32 bytes are refused. */
int ieee80211_send_probe_request(struct ieee80211_node* ni, const uint8_t* sa, const uint8_t* da,
                                 const uint8_t* bssid, const uint8_t* ssid, uint32_t ssid_len, const uint8_t* ie,
                                 uint32_t ie_len);
int ieee80211_send_proberesp(struct ieee80211_node* ni, const uint8_t* da, const uint8_t* extra, uint32_t extra_len);
/* Null data to the node, power-management bit as given; not sent (0) while
   the radio is off the vap's BSS channel. */
int ieee80211_send_nulldata(struct ieee80211_node* ni, int pwr_save);
int ieee80211_send_qosnulldata(struct ieee80211_node* ni, int ac);
void ieee80211_build_qosnull(struct ieee80211_node* ni, struct wbuf* buf, int ac);
/* A PS-Poll to the node's BSSID (association id | 0xC000). */
int ieee80211_send_pspoll(struct ieee80211_node* ni);
/* Block Ack Request for the TID from the starting sequence number. */
int ieee80211_send_block_ack_req(struct ieee80211_node* ni, uint8_t tid, uint16_t seq);
int ieee80211_send_cts(struct ieee80211_node* ni, int option);
/* The power-save code's entry into the CTS sender. */
inline int ieee80211_send_single_mgmt(struct ieee80211_node* ni, int option) { return ieee80211_send_cts(ni, option); }
/* A 16-byte CF-End frame of the radio, or null; not sent here. */
struct wbuf* ieee80211_build_cfend_frame(wlan_dev_t ic);
/* An action body the caller built completely, to a1 from a2 in BSS a3,
   with a completion callback: 0, or 0xC000000D when the frequency (MHz;
   0 any) is not the current channel's. */
int32_t wlan_vap_send_action_frame(wlan_if_t vap, uint32_t freq,
                                   void (*handler)(struct ieee80211_vap*, struct wbuf*, void*, const uint8_t*,
                                                   const uint8_t*, const uint8_t*, const struct ieee80211_tx_status*),
                                   void* arg,
                                   const uint8_t* a1, const uint8_t* a2, const uint8_t* a3, const uint8_t* body,
                                   uint32_t len);
/* The address as text for a debug line, returned by value: each use has a
   buffer of its own, living to the end of the statement (the callers print
   from several contexts at once). */
struct ieee80211_mac_text {
    char s[18];
};
struct ieee80211_mac_text ieee80211_mac_str(const uint8_t* mac);
const uint8_t* ieee80211_node_macaddr(const struct ieee80211_node* ni);
uint32_t ieee80211_chan_get_flags(const struct ieee80211_chan* c);
int ieee80211_node_is_paused(const struct ieee80211_node* ni);
void ieee80211_wbuf_mark_pwrmgt(struct wbuf* buf);
/* 1 when the sender set the frame's power-management bit and marked it. */
int wbuf_is_pwrmgt_frame(const struct wbuf* buf);
/* 1 when HT may be used on the vap. */
int ieee80211_vap_ht_allowed(wlan_if_t vap);

/* Argument record of ieee80211_send_action. */
struct ieee80211_action_args {
    uint8_t category;   /* 3 block ack, 4 public, 7 HT, 8 SA Query, 17 WMM */
    uint8_t action;
    uint32_t first;
    uint32_t second;
    uint32_t third;
};
#define IEEE80211_ACTION_CAT_BA 3
#define IEEE80211_ACTION_CAT_HT 7
#define IEEE80211_ACTION_BA_ADDBA_REQUEST 0
#define IEEE80211_ACTION_BA_DELBA 2
#define IEEE80211_ACTION_HT_TXCHWIDTH 0
/* 0, 0xC000000D (refused), 0xC000009A (no buffer) or the send status. */
int32_t ieee80211_send_action(struct ieee80211_node* ni, struct ieee80211_action_args* args, void* data);

/* A transmitted buffer's completion record. */
struct ieee80211_tx_status {
    uint32_t ts_flags;     /* 0x1 failed, 0x2 excessive retries */
    uint32_t ts_retries;
};
#define IEEE80211_TX_ERROR 0x1
#define IEEE80211_TX_XRETRY 0x2
/* Completes the buffer to its sender. */
void ieee80211_tx_complete_wbuf(struct wbuf* wbuf, const struct ieee80211_tx_status* ts);
/* The per-vap transmit-status processing after a completion pass. */
int ieee80211_for_each_vap_status(wlan_dev_t ic, uint16_t count);
