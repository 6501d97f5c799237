// The protocol's own channels: its P2P channel list, its listen periods
// and their cancelling.
#pragma once

#include "umac/p2p/ieee80211_p2p_prot.h"

void p2p_prot_get_chan_list(struct ieee80211_p2p_prot* prot);
/* A listen period on the own listen channel (0: a random duration): the
   set-channel request's status. */
int p2p_prot_request_listen_scan(struct ieee80211_p2p_prot* prot, uint32_t duration_ms);
void p2p_prot_cancel_set_channel(struct ieee80211_p2p_prot* prot);
