// The protocol's transmit requests: GO Negotiation, Invitation and
// Provision Discovery frames the OS layer asks to send, accepted one at a
// time, built, sent on the peer's channel, retried and completed.
#pragma once

#include "umac/p2p/ieee80211_p2p_prot.h"

#define P2P_TX_FRAME_BUF_LEN 2346
#define P2P_TX_MAX_RETRIES 80
/* A request may be sent within the running on-channel period only with
   more than this many milliseconds of it left. */
#define P2P_TX_MIN_ONCHAN_LEFT_MS 14
/* The transmit path's failure as the completion reports it. */
#define P2P_TX_STATUS_FAILED 0x3FFFFFFFu

/* P2P status codes the builders write or change to. */
#define P2P_SC_SUCCESS 0
#define P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE 1
#define P2P_SC_FAIL_INCOMPATIBLE_PARAMS 2
#define P2P_SC_FAIL_INVALID_PARAMS 4
#define P2P_SC_FAIL_NO_COMMON_CHANNELS 7

struct p2p_group_id_rec {
    uint8_t dev_addr[IEEE80211_ADDR_LEN];
    uint32_t ssid_len;              /* at most 32 */
    uint8_t ssid[32];
};

/* A peer's Operating Channel attribute body. */
struct p2p_op_chan_rec {
    uint8_t country[3];
    uint8_t reg_class;
    uint8_t channel;
};

struct p2p_go_neg_req_params {
    uint8_t go_intent;              /* intent in bits 1-7, tie breaker in bit 0 */
    uint8_t go_config_timeout;      /* 10 ms units */
    uint8_t client_config_timeout;
    uint8_t intended_addr[IEEE80211_ADDR_LEN];
    uint8_t group_capab;
    const uint8_t* ies;
    uint32_t ies_len;
};

struct p2p_prov_disc_req_params {
    uint8_t group_capab;
    struct p2p_group_id_rec grp_id;
    uint32_t grp_id_given;
    const uint8_t* ies;
    uint32_t ies_len;
};

struct p2p_invit_req_params {
    uint8_t go_config_timeout;
    uint8_t client_config_timeout;
    uint8_t flags;                  /* bit 0: re-invoke a persistent group */
    uint8_t grp_bssid[IEEE80211_ADDR_LEN];
    uint32_t use_grp_bssid;
    uint8_t op_reg_class;
    uint8_t op_chan;
    uint32_t use_specified_op_chan;
    struct p2p_group_id_rec grp_id;
    const uint8_t* ies;
    uint32_t ies_len;
};

struct p2p_go_neg_resp_params {
    uint32_t status;
    uint8_t go_intent;
    uint8_t go_config_timeout;
    uint8_t client_config_timeout;
    uint8_t intended_addr[IEEE80211_ADDR_LEN];
    uint8_t group_capab;
    struct p2p_group_id_rec grp_id;
    uint32_t we_are_GO;
    uint32_t peer_op_chan_given;
    struct p2p_op_chan_rec peer_op_chan;
    uint32_t rx_frame_valid;
    const uint8_t* ies;
    uint32_t ies_len;
};

struct p2p_go_neg_conf_params {
    uint32_t status;
    uint8_t group_capab;
    struct p2p_group_id_rec grp_id;
    uint32_t we_are_GO;
    uint32_t peer_op_chan_given;
    struct p2p_op_chan_rec peer_op_chan;
    uint32_t rx_frame_valid;
    const uint8_t* ies;
    uint32_t ies_len;
};

struct p2p_prov_disc_resp_params {
    const uint8_t* ies;
    uint32_t ies_len;
};

struct p2p_invit_resp_params {
    uint32_t status;
    uint8_t go_config_timeout;
    uint8_t client_config_timeout;
    uint8_t grp_bssid[IEEE80211_ADDR_LEN];
    uint32_t use_grp_bssid;
    uint8_t op_reg_class;
    uint8_t op_chan;
    uint32_t use_specified_op_chan;
    uint32_t peer_op_chan_given;
    struct p2p_op_chan_rec peer_op_chan;
    uint32_t rx_frame_valid;
    const uint8_t* ies;
    uint32_t ies_len;
};

/* The OS layer's send request; it stays with the OS layer, which frees it
   once the request's completion event has come. */
struct p2p_tx_action_params {
    uint32_t frame_type;            /* p2p_tx_frame_type */
    struct ieee80211_p2p_prot* prot;
    union {
        struct {                    /* types 1, 4, 6 */
            uint8_t dialog_token;
            uint8_t peer_addr[IEEE80211_ADDR_LEN];
            uint32_t timeout_ms;
            union {
                struct p2p_go_neg_req_params go_neg;
                struct p2p_prov_disc_req_params prov_disc;
                struct p2p_invit_req_params invit;
            } u;
        } req;
        struct {                    /* types 2, 3, 5, 7 */
            uint8_t peer_addr[IEEE80211_ADDR_LEN];
            uint8_t dialog_token;
            struct ieee80211_p2p_rx_context* rx_context;
            uint32_t timeout_ms;
            union {
                struct p2p_go_neg_resp_params go_neg_resp;
                struct p2p_go_neg_conf_params go_neg_conf;
                struct p2p_prov_disc_resp_params prov_disc_resp;
                struct p2p_invit_resp_params invit_resp;
            } u;
        } reply;
    } u;
    void* queue_link[2];            /* the OS layer's; not copied */
};

/* The completion event to the OS layer (type 0). ie_offset counts from
   frame_type to the first element behind the 8-byte action header. */
struct p2p_tx_compl_event {
    uint32_t type;
    uint32_t frame_type;
    union {
        struct {                    /* 1, 2, 3, 5, 7 */
            uint8_t peer_addr[IEEE80211_ADDR_LEN];
            uint8_t dialog_token;
            uint32_t status;
            uint32_t ie_offset;
            uint32_t ie_len;
        } plain;
        struct {                    /* 4, 6 */
            uint8_t peer_addr[IEEE80211_ADDR_LEN];
            uint8_t peer_scan_addr[IEEE80211_ADDR_LEN];
            uint8_t dialog_token;
            uint32_t status;
            uint32_t ie_offset;
            uint32_t ie_len;
        } with_scan_addr;
    } u;
    struct p2p_tx_action_params* orig;
};

/* The transmit request: one zero-filled allocation, the additional
   elements behind the record. */
struct p2p_tx_event_info {
    uint32_t size;
    struct p2p_tx_action_params params;   /* copy; params.prot is the owner */
    struct p2p_tx_action_params* orig;
    struct p2p_tx_compl_event compl_event;
    uint8_t dialog_token;
    uint32_t tx_id;
    uint32_t timeout_ms;
    uint32_t needs_minifind;        /* the peer has no scan entry yet */
    uint64_t minifind_start_ms;
    uint32_t grp_id_given;          /* Provision Discovery Request only */
    struct p2p_group_id_rec grp_id;
    uint8_t peer_dev_addr[IEEE80211_ADDR_LEN];
    uint8_t peer_addr[IEEE80211_ADDR_LEN];   /* from its scan entry */
    uint16_t dest_freq;             /* MHz */
    int32_t go_role;                /* GO Negotiation Response: 1 GO, 0 client, -1 both 15 */
    uint32_t add_ies_offset;        /* the additional elements, from the record's start */
    uint32_t add_ies_len;
    uint32_t ie_offset;             /* frame + 8, from the record's start */
    uint32_t ie_len;
    uint32_t rx_frame_type;
    uint32_t peer_chan_list_valid;
    struct p2p_chan_list peer_chan_list;
    uint8_t peer_chan_list_country[3];
    struct p2p_chan_list intersect_chan_list;
    uint32_t we_are_GO;             /* of an answered Invitation Request */
    uint32_t start_new_group;
    int32_t payload_len;
    uint8_t frame[P2P_TX_FRAME_BUF_LEN];
};

static inline uint32_t p2p_tx_frame_type(const struct p2p_tx_event_info* tx) { return tx->params.frame_type; }
static inline const uint8_t* p2p_tx_add_ies(const struct p2p_tx_event_info* tx)
{
    return (const uint8_t*)tx + tx->add_ies_offset;
}

/* ---- OS layer entries (any context below DISPATCH): 0 posted,
   0xC000000D refused, 0xC000009A no memory; nothing posted on an error ---- */
int wlan_p2p_prot_tx_action_request_fr(struct ieee80211_p2p_prot* prot, struct p2p_tx_action_params* params);
int wlan_p2p_prot_tx_action_reply_fr(struct ieee80211_p2p_prot* prot, struct p2p_tx_action_params* params);

/* ---- builders (the machine's delivery): 0 or an error status ---- */
int p2p_prot_build_group_neg_req_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx);
int p2p_prot_build_group_neg_resp_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx);
int p2p_prot_build_group_neg_conf_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx);
int p2p_prot_build_prov_disc_req_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx);
int p2p_prot_build_prov_disc_resp_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx);
int p2p_prot_build_invit_req_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx);
int p2p_prot_build_invit_resp_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx);
/* The P2P element of probe requests for a discovery naming filters device
   filters (filter addresses at dev_addrs, 6 bytes each): 0. */
struct p2p_disc_request;
int p2p_prot_add_probe_req_ie(struct ieee80211_p2p_prot* prot, const struct p2p_disc_request* req, uint8_t* buf,
                              uint32_t size, uint32_t* out_len);
int p2p_prot_add_probe_resp_ie(struct ieee80211_p2p_prot* prot, uint8_t* buf, uint32_t size, uint32_t* out_len);
int p2p_prot_add_single_channel_list(struct ieee80211_p2p_prot* prot, struct p2p_buf* buf, uint8_t reg_class,
                                     uint8_t chan);
/* Bytes of the P2P element a frame of the type may need at most with the
   object's current settings (0 for the Provision Discovery Response). */
uint32_t p2p_prot_p2p_ie_max_len(struct ieee80211_p2p_prot* prot, uint32_t frame_type);

/* ---- transmission (the machine's delivery unless said) ---- */
uint32_t p2p_prot_tx_id(uint8_t dialog_token, uint32_t frame_type, const uint8_t* peer);
/* 1 we become GO, 0 client, -1 both intents are 15. */
int p2p_go_determine(uint8_t our_intent, uint8_t peer_intent_byte);
/* 0 go on; -1 the request was completed here (0xC0232001). */
int p2p_prot_proc_common_tx_action_frame_event(struct ieee80211_p2p_prot* prot, uint32_t event,
                                               struct p2p_disc_event_data* data);
int setup_tx_action_frame_request(struct ieee80211_p2p_prot* prot, uint32_t event, struct p2p_tx_event_info* tx);
int p2p_prot_can_tx_action_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx);
void proc_event_tx_frame(struct ieee80211_p2p_prot* prot, uint32_t event, struct p2p_tx_event_info* tx_info,
                         uint8_t* next_state);
void proc_event_tx_complete(struct ieee80211_p2p_prot* prot, struct p2p_disc_event_data* data, uint8_t* next_state);
void proc_event_tx_complete_no_retry(struct ieee80211_p2p_prot* prot, struct p2p_disc_event_data* data);
void p2p_prot_send_action_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx_info);
/* The transmit path's completion (its context): posts TX_COMPLETE. */
struct wbuf;
struct ieee80211_tx_status;
void p2p_prot_action_frame_complete_handler(wlan_if_t vap, struct wbuf* frame, void* arg, const uint8_t* a1,
                                            const uint8_t* a2, const uint8_t* a3,
                                            const struct ieee80211_tx_status* ts);
void post_minifind_start_tx_action(struct ieee80211_p2p_prot* prot, struct p2p_disc_scan_info* info,
                                   struct ieee80211_scan_entry* entry, uint32_t freq, uint8_t* next_state);
void p2p_prot_update_selected_op_chan(struct ieee80211_p2p_prot* prot, uint8_t chan, uint8_t reg_class);
/* Completes the request to the OS layer with the status and frees it. */
void complete_tx_action_frame_event(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx_info,
                                    uint32_t status);

/* The OS layer's operating-channel event (type 3). */
struct p2p_op_chan_event {
    uint32_t type;
    uint8_t reg_class;
    uint8_t chan;
};

