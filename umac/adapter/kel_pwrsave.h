// Power-save and U-APSD receive handling in the adapter as the device-layer
// callbacks and the pause-control methods reach it.
#pragma once

#include "umac/adapter/kel_adapter.h"

void kel_net80211_uapsd_rx_trigger(void* upper, const uint8_t* hdr, uint16_t keyix, uint32_t selector);
void kel_net80211_pwrsave_rx_update(void* upper, const uint8_t* hdr, uint16_t keyix, uint8_t status, uint32_t value);
wbuf* kel_net80211_uapsd_alloc_qosnull(void* upper);
wbuf* kel_net80211_uapsd_get_qosnull(void* upper_node, wbuf* buf, uint32_t ac);
void kel_net80211_uapsd_eosp_done(void* upper_node, wbuf* buf, uint32_t error);

/* The per-node pause steps of the pause-control methods, run for every node
   of the radio: nodes of the filter vap, or all when it is null. */
struct kel_pause_args {
    ieee80211_vap* vap;
    int pause;
    uint32_t force;
};
void pause_control_cb(void* args, ieee80211_node* ni);
void kel_net80211_node_traffic_pause_cb(void* args, ieee80211_node* ni);
