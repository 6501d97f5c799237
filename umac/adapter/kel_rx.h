// The adapter's receive path as the device-layer callbacks reach it.
#pragma once

#include "umac/adapter/kel_adapter.h"

int32_t kel_net80211_rx(void* upper, wbuf* buf, kel_rx_ind* ind, uint16_t keyix);
int32_t kel_net80211_rx_deliver(void* upper_node, wbuf* buf, kel_rx_ind* ind);
uint8_t* kel_net80211_rx_payload_position(void* upper, wbuf* buf, void* upper_node, const uint8_t* hdr,
                                          uint16_t keyix);
void kel_net80211_node_macaddr_for_tx(void* upper, const uint8_t* hdr, uint8_t* addr);
