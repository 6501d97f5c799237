// The adapter's transmit paths as the radio methods use them.
#pragma once

#include "umac/adapter/kel_adapter.h"

/* Sends a management frame; the buffer is always consumed. 0 or a status. */
int kel_tx_mgt_send(ieee80211_radio* ic, void* wbuf);
