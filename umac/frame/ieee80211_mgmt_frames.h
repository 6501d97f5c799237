// Frame handling as the adapter uses it: the beacon template and its layout
// record, the null-data, Block Ack Request and CF-End builders, the action
// frame sender and the transmit completion of a buffer.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct wbuf;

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

/* Null data to the node, power-management bit as given: 0 or 0xC000009A.
   Its completion is the vap transmit/receive event 0x20. */
int ieee80211_send_nulldata(struct ieee80211_node* ni, int pwr_save);
/* A PS-Poll to the node (association id | 0xC000): 0 or 0xC000009A. */
int ieee80211_send_pspoll(struct ieee80211_node* ni);
/* Sends a management frame; without bypass a frame for a paused node goes
   to its power-save queue instead. Takes the frame. */
int ieee80211_send_mgmt(wlan_if_t vap, struct ieee80211_node* ni, struct wbuf* wbuf, int bypass);
/* Block Ack Request for the TID from the starting sequence number. */
int ieee80211_send_block_ack_req(struct ieee80211_node* ni, uint8_t tid, uint16_t seq);
/* A 16-byte CF-End frame of the radio, or null. */
struct wbuf* ieee80211_build_cfend_frame(wlan_dev_t ic);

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
