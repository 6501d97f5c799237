// What the protocol receives: P2P public action frames validated and
// indicated to the OS layer, GAS service-discovery frames, and the Device
// Discoverability exchange. Everything here runs in the P2P device's event
// delivery unless it says otherwise.
#pragma once

#include "umac/p2p/ieee80211_p2p_prot.h"

struct p2p_buf;
struct wbuf;
struct ieee80211_tx_status;

/* ---- received frames ---- */
/* 1 when a beacon or probe response matched the desired peers, else 0. */
int proc_rx_mgmt_frame(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_event* ev);
void proc_rx_action_frame(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_event* ev);
/* body from the category byte. */
void proc_rx_public_action_frame(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_event* ev,
                                 const uint8_t* body, uint32_t len);
/* data from the OUI subtype byte. */
void proc_rx_p2p_public_action_frame(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_event* ev,
                                     const uint8_t* ta, const uint8_t* data, uint32_t len);

/* Validators: 1 valid, 0 invalid. data from the dialog token on. */
int validate_p2p_go_neg_req(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_parsed_msg* msg,
                            const uint8_t* data, const uint8_t* ta);
int validate_p2p_go_neg_resp(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_parsed_msg* msg,
                             const uint8_t* data, const uint8_t* ta);
int validate_p2p_go_neg_conf(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_parsed_msg* msg,
                             const uint8_t* data, const uint8_t* ta);
int validate_p2p_invit_req(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_parsed_msg* msg,
                           const uint8_t* data, const uint8_t* ta);
int validate_p2p_prov_disc_req(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_parsed_msg* msg,
                               const uint8_t* data, const uint8_t* ta);
/* Reports events of the machine whose data is missing or short: 0. */
int validate_event_param(struct ieee80211_p2p_prot* prot, uint32_t event, const void* data, uint32_t len);

/* ---- service discovery (any context below DISPATCH) ---- */
#define P2P_GAS_INITIAL_REQUEST 10
#define P2P_GAS_INITIAL_RESPONSE 11

/* The frame record of a service-discovery frame; freed by its completion. */
struct p2p_sd_frame_record {
    uint32_t size;
    struct ieee80211_p2p_prot* prot;
    uint32_t frame_len;
    uint8_t frame[2346];
};

/* 0, 0xC000009A, or the send's error (the record freed through the
   completion with a failed status). tlvs: bytes from start to cursor, may be
   empty. */
int wlan_p2p_send_sd_request_action_frame(struct ieee80211_p2p_prot* prot, const uint8_t* dest,
                                          const struct p2p_buf* tlvs);
/* tlvs may be null: the response ends at its query response length. */
int wlan_p2p_send_sd_response_action_frame(struct ieee80211_p2p_prot* prot, const uint8_t* dest, uint8_t dialog_token,
                                           uint16_t status, uint16_t comeback_delay, uint16_t update_indicator,
                                           const struct p2p_buf* tlvs);
void p2p_send_sd_action_frame_complete_handler(wlan_if_t vap, struct wbuf* frame, void* arg, const uint8_t* a1,
                                               const uint8_t* a2, const uint8_t* a3,
                                               const struct ieee80211_tx_status* ts);

/* ---- device discoverability ---- */
#define P2P_SC_FAIL_UNABLE_TO_ACCOMMODATE 5

/* A pending Device Discoverability Request: the record, then the frame
   copy from the dialog token on. */
struct p2p_dev_disc_req_info {
    struct ieee80211_p2p_prot* prot;
    struct ieee80211_p2p_parsed_msg msg;
    uint8_t requester[IEEE80211_ADDR_LEN];
    const uint8_t* frame;
    uint32_t frame_len;
};

struct p2p_dev_disc_resp_record {
    uint32_t size;
    struct ieee80211_p2p_prot* prot;
    uint8_t reserved;
    uint32_t frame_len;
    uint8_t frame[2346];
};

void p2p_process_dev_disc_req(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_event* ev,
                              const uint8_t* ta, const uint8_t* data, uint32_t len);
void p2p_process_dev_disc_resp(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_event* ev,
                               const uint8_t* ta, const uint8_t* data, uint32_t len);
/* Answers the pending request (status 0 when the result's low byte is 0,
   else 5) and frees it. */
void p2p_prot_go_dev_disc_complete(struct p2p_dev_disc_req_info* req, uint32_t result);
int p2p_prot_send_device_discoverability_resp_action_frame(struct ieee80211_p2p_prot* prot, const uint8_t* dest,
                                                           uint8_t dialog_token, uint8_t status);
void p2p_port_send_device_discoverability_resp_complete_handler(wlan_if_t vap, struct wbuf* frame, void* arg,
                                                                const uint8_t* a1, const uint8_t* a2,
                                                                const uint8_t* a3,
                                                                const struct ieee80211_tx_status* ts);
