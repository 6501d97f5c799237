// The protocol's transmit requests: GO Negotiation, Invitation and
// Provision Discovery frames the OS layer asks to send, accepted one at a
// time, sent on the peer's channel, retried and completed.
#pragma once

#include "umac/p2p/ieee80211_p2p_prot.h"

#define P2P_TX_FRAME_BUF_LEN 2346
#define P2P_TX_MAX_RETRIES 80

/* The transmit request (one allocation, the additional elements behind it). */
struct p2p_tx_event_info {
    uint32_t size;
    uint32_t frame_type;            /* p2p_tx_frame_type */
    struct ieee80211_p2p_prot* prot;
    uint8_t dialog_token;
    uint32_t tx_id;
    uint32_t timeout_ms;
    uint32_t needs_minifind;        /* the peer has no scan entry yet */
    uint64_t minifind_start_ms;
    uint32_t grp_id_given;
    uint8_t grp_id_dev_addr[IEEE80211_ADDR_LEN];
    struct p2p_ssid grp_id_ssid;
    uint8_t peer_dev_addr[IEEE80211_ADDR_LEN];
    uint8_t peer_addr[IEEE80211_ADDR_LEN];
    uint16_t dest_freq;             /* MHz */
    int32_t payload_len;
    uint8_t frame[P2P_TX_FRAME_BUF_LEN];
};

/* 0 go on; -1 the request was completed here (0xC0232001). */
int p2p_prot_proc_common_tx_action_frame_event(struct ieee80211_p2p_prot* prot, uint32_t event,
                                               struct p2p_disc_event_data* data);
void proc_event_tx_frame(struct ieee80211_p2p_prot* prot, uint32_t event, struct p2p_tx_event_info* tx_info,
                         uint8_t* next_state);
void proc_event_tx_complete(struct ieee80211_p2p_prot* prot, struct p2p_disc_event_data* data, uint8_t* next_state);
void proc_event_tx_complete_no_retry(struct ieee80211_p2p_prot* prot, struct p2p_disc_event_data* data);
void p2p_prot_send_action_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx_info);
/* Completes the request to the OS layer with the status and frees it. */
void complete_tx_action_frame_event(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx_info,
                                    uint32_t status);

/* Service discovery: an empty request to the peer. */
int wlan_p2p_send_sd_request_action_frame(struct ieee80211_p2p_prot* prot, const uint8_t* peer_addr,
                                          uint32_t freq);
