// P2P and WSC parsing of received frames: the elements joined and checked
// attribute by attribute into one record, the action-frame classifiers,
// the dialog-token duplicate tracker, and the Channel List and Group ID
// bodies.
#pragma once

#include "umac/include/ieee80211_defs.h"
#include "umac/p2p/ieee80211_p2p_ie.h"

/* Debug category of the Wi-Fi Direct messages. */
#define IEEE80211_MSG_P2P 40

#define P2P_MAX_RATES 36
#define P2P_DEVICE_NAME_LEN 32
#define P2P_MAX_WPS_CREDENTIALS 10

/* flags */
#define P2P_PARSED_WILDCARD_SSID 0x01   /* the SSID element is exactly "DIRECT-" */

extern const char p2p_wildcard_ssid[8];   /* "DIRECT-" */
#define P2P_WILDCARD_SSID_LEN 7

/* Everything the P2P code reads of a received frame. Pointers are null for
   an absent attribute; those into the P2P attributes stay valid until
   p2p_free_parsed_ies, ssid points into the frame. */
struct ieee80211_p2p_parsed_msg {
    struct iebuf* p2p_attributes;   /* owned; joined P2P bodies */
    uint8_t dialog_token;
    const uint8_t* ssid;            /* SSID element (id, length, bytes) */
    uint8_t flags;
    uint8_t rates[1 + P2P_MAX_RATES];   /* count, rates without the basic bit */
    const uint8_t* capability;
    const uint8_t* go_intent;
    const uint8_t* status;
    const uint8_t* listen_channel;
    const uint8_t* operating_channel;
    const uint8_t* channel_list;
    uint8_t channel_list_len;
    const uint8_t* config_timeout;
    const uint8_t* intended_addr;
    const uint8_t* group_info;
    uint64_t group_info_len;
    const uint8_t* group_id;
    uint64_t group_id_len;
    const uint8_t* invitation_flags;
    const uint8_t* noa;
    uint8_t noa_count;
    const uint8_t* device_id;
    const uint8_t* device_info;
    uint64_t device_info_len;
    const uint8_t* p2p_device_addr;
    const uint8_t* pri_dev_type;
    uint8_t num_sec_dev_types;
    char device_name[P2P_DEVICE_NAME_LEN + 1];
    uint16_t config_methods;
    uint16_t wps_config_methods;
    uint32_t wps_sel_reg_present;
    uint8_t wps_selected_registrar;
    uint8_t wps_req_dev_type[WPS_DEV_TYPE_LEN];
};

/* The WSC attributes of one element, kept while it is parsed. */
struct wps_parse_attr {
    const uint8_t* version;
    const uint8_t* msg_type;
    const uint8_t* config_methods;
    const uint8_t* selected_registrar;
    const uint8_t* primary_dev_type;
    const uint8_t* req_dev_type;
    const uint8_t* dev_name;
    uint32_t dev_name_len;
    const uint8_t* cred[P2P_MAX_WPS_CREDENTIALS];
    uint32_t cred_len[P2P_MAX_WPS_CREDENTIALS];
    uint32_t num_cred;
};

#define P2P_DIALOG_TRACKER_ENTRIES 35
#define P2P_DIALOG_TRACKER_AGE_MS 4000

struct ieee80211_p2p_dialog_entry {
    uint16_t subtype;
    uint8_t addr[IEEE80211_ADDR_LEN];
    uint32_t dialog_token;
    uint32_t timestamp_ms;
};

struct ieee80211_p2p_dialog_tracker {
    struct ieee80211_p2p_dialog_entry entries[P2P_DIALOG_TRACKER_ENTRIES];
};

/* A public action body from the dialog token on: 0 or -1 (msg zeroed here). */
int ieee80211_p2p_parse(wlan_dev_t owner, wlan_if_t vap, const uint8_t* body, uint32_t len,
                        struct ieee80211_p2p_parsed_msg* msg);
/* The elements of a frame into msg (zeroed by the caller): 0 or -1; on -1
   nothing stays allocated. The owner's allocator holds the joined buffers. */
int ieee80211_p2p_parse_ies(wlan_dev_t owner, wlan_if_t vap, const uint8_t* ies, uint32_t len,
                            struct ieee80211_p2p_parsed_msg* msg);
int ieee80211_p2p_parse_p2p_ie(wlan_if_t vap, const struct iebuf* p2p, struct ieee80211_p2p_parsed_msg* msg);
int ieee80211_p2p_parse_subelement(wlan_if_t vap, uint8_t id, const uint8_t* body, uint32_t len,
                                   struct ieee80211_p2p_parsed_msg* msg);
int ieee80211_p2p_parse_wps_ie(wlan_if_t vap, const struct iebuf* wps, struct ieee80211_p2p_parsed_msg* msg);
int wps_parse_msg(wlan_if_t vap, const struct iebuf* wps, struct wps_parse_attr* attr);
int wps_set_attr(wlan_if_t vap, struct wps_parse_attr* attr, uint16_t type, const uint8_t* body, uint32_t len);
void p2p_free_parsed_ies(struct ieee80211_p2p_parsed_msg* msg);

/* A Notice of Absence body of count descriptors (as the parser checked it)
   into the record: 0. */
int ieee80211_p2p_parse_noa(const uint8_t* noa, uint8_t count, struct ieee80211_p2p_noa_info* info);
int ieee80211_p2p_parse_noa_index_ctwin(const uint8_t* noa, uint8_t* index, uint8_t* ctwin_oppps);

/* 1 with subtype and token when the frame (from its 802.11 header) is a P2P
   public action frame, else 0. */
int ieee80211_parse_p2p_action_frame_type_and_dialog_token(wlan_if_t vap, const uint8_t* frame, uint32_t frame_len,
                                                           uint8_t* subtype, uint8_t* dialog_token);
/* 1 for a P2P action frame of subtype 0-3, with the body after the dialog
   token; else 0. */
int ieee80211_parse_p2p_vender_specific_action_frame(wlan_if_t vap, const uint8_t* frame, uint32_t frame_len,
                                                     uint8_t* subtype, const uint8_t** body, uint32_t* body_len,
                                                     uint8_t* dialog_token);
/* 1 accept, 0 a retransmission to drop. frame holds at least its header. */
int ieee80211_check_p2p_dialog_token(wlan_if_t vap, struct ieee80211_p2p_dialog_tracker* tracker,
                                     const uint8_t* frame, uint16_t subtype, uint32_t dialog_token);

int wlan_p2p_parse_channel_list(wlan_if_t vap, const uint8_t* body, uint32_t len, struct p2p_chan_list* list,
                                uint8_t* country);
int wlan_p2p_parse_group_id(wlan_if_t vap, const uint8_t* body, uint32_t len, uint8_t* dev_addr,
                            const uint8_t** ssid, uint32_t* ssid_len);
/* Rewrites the first Status attribute of the P2P elements: 1, or 0 when
   there is none. */
int ieee80211_p2p_hack_p2p_ie_status_code(wlan_dev_t ic, wlan_if_t vap, uint8_t* ies, uint32_t len, uint8_t status);
