// A-MSDU staging in the adapter: small data frames to an HT peer whose TID
// aggregates are collected into one A-MSDU per node and TID, sent when the
// next frame cannot join or when the 15 ms staging timer fires.
#pragma once

#include "umac/adapter/kel_adapter.h"

/* One node's staging entry of a TID. */
struct kel_amsdu_entry {
    wbuf* staged;                 // the A-MSDU being filled, or null; amsdu_lock
    kel_amsdu_entry* next;        // staging list; amsdu_lock
    kel_amsdu_entry** prev;       // the previous entry's forward link; amsdu_lock
    uint32_t listed;              // in the staging list; amsdu_lock
};

constexpr uint32_t KEL_AMSDU_TIDS = 17;
constexpr uint32_t KEL_AMSDU_MAX_DEFAULT = 1600;   // bytes
constexpr uint32_t KEL_AMSDU_SMALL_FRAME = 100;    // bytes: larger frames are never staged
constexpr uint32_t KEL_AMSDU_BUFFER_ROOM = 2048;   // bytes of the staging buffer
constexpr uint32_t KEL_AMSDU_HEADROOM = 64;        // room in front for the 802.11 and cipher headers
constexpr uint32_t KEL_AMSDU_PERIOD_MS = 15;
constexpr uint32_t KEL_AMSDU_RATE_THRESHOLD = 162000;   // kbit/s

int kel_amsdu_attach(kel_net80211_radio* kr);
void kel_amsdu_detach(kel_net80211_radio* kr);
/* 0, or 0x3FFFFF66 when the node's staging array cannot be allocated. */
int kel_amsdu_node_attach(kel_net80211_radio* kr, ieee80211_node* ni);
/* Completes the node's staged A-MSDUs as failed and frees its entries. */
void kel_amsdu_node_detach(kel_net80211_radio* kr, ieee80211_node* ni);
/* The frame when it was not taken (the caller sends it), or null when it
   went into an A-MSDU. DISPATCH or below. */
wbuf* kel_amsdu_send(wbuf* buf);
/* 1 when aggregation is worthwhile for the node and access category. */
int kel_amsdu_should_aggregate(kel_net80211_radio* kr, ieee80211_node* ni, uint32_t ac);
/* Sends the entry's staged A-MSDU, if any. */
void kel_amsdu_stageq_flush(kel_net80211_radio* kr, kel_amsdu_entry* entry);
/* Sends every staged A-MSDU; 1 (the staging timer stays idle). */
int kel_amsdu_flush_all(kel_net80211_radio* kr);
/* Completes every staged A-MSDU as failed. */
void kel_amsdu_drain(kel_net80211_radio* kr);
/* Sends every staged A-MSDU (the device layer's flush callback). */
void kel_net80211_amsdu_timer_cb(void* upper);
