// A-MSDU staging in the adapter as attach, detach, the node records and the
// device layer's drain callback use it.
#pragma once

#include "umac/adapter/kel_adapter.h"

int kel_amsdu_attach(kel_net80211_radio* kr);
void kel_amsdu_detach(kel_net80211_radio* kr);
/* 0, or 0x3FFFFF66 when the node's staging array cannot be allocated. */
int kel_amsdu_node_attach(kel_net80211_radio* kr, ieee80211_node* ni);
void kel_amsdu_node_detach(kel_net80211_radio* kr, ieee80211_node* ni);
/* Sends every staged A-MSDU. */
void kel_net80211_amsdu_timer_cb(void* upper);
