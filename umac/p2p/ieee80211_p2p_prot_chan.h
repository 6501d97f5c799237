// The protocol's own channels: its P2P channel list, which channels may
// carry P2P, the operating-channel restriction other networks impose, the
// channel choice of GO Negotiation answers, a peer's Channel List, its
// listen periods and their cancelling.
#pragma once

#include "umac/p2p/ieee80211_p2p_prot.h"

struct p2p_tx_event_info;

void p2p_prot_get_chan_list(struct ieee80211_p2p_prot* prot);
/* The radio's channels that may carry P2P as (class, channel) of the
   country, into list; the default list (class 81, channels 1-11) when the
   query cannot be made. vap only prints. */
void p2p_build_chan_list(wlan_dev_t ic, wlan_if_t vap, const uint8_t* country, struct p2p_chan_list* list);
/* 1 when P2P may use the channel: not a radar channel, and a passive one
   only when its number is a common one or passive channels are allowed. */
int p2p_channel_is_usable(const struct ieee80211_chan* chan, int passive_allowed);
/* 1 when the radio's other networks restrict the operating channel, else 0;
   the outputs (all 0 at first) give the preferred flag and a frequency of
   the list with its class and channel. */
int p2p_prot_is_op_chan_restricted(struct ieee80211_p2p_prot* prot, const struct p2p_chan_list* list,
                                   int* have_preferred, uint32_t* freq, uint8_t* reg_class, uint8_t* chan);
/* The channel list and operating channel a GO Negotiation Response
   (response 1) or Confirmation (0) announces; may change the request's
   status. A channel of 0: no Operating Channel attribute. */
void p2p_prot_check_and_set_chan_info(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx, int response,
                                      int* status_changed, const struct p2p_chan_list** list_out,
                                      uint8_t* reg_class_out, uint8_t* chan_out);
/* Takes in the Channel List attribute of a received frame's context. */
void proc_channel_list_attrib(struct ieee80211_p2p_prot* prot, struct ieee80211_p2p_rx_context* ctx);
/* A listen period on the own listen channel (0: a random duration): the
   set-channel request's status. */
int p2p_prot_request_listen_scan(struct ieee80211_p2p_prot* prot, uint32_t duration_ms);
void p2p_prot_cancel_set_channel(struct ieee80211_p2p_prot* prot);
