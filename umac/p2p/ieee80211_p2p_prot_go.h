// The group-owner side of the Wi-Fi Direct protocol: a module a group
// owner carries that keeps its members with the Device Info each sent, the
// P2P element of its probe responses and the P2P attributes of its beacons,
// forwards device discoverability to a member, gives the station role its
// certification-mode association element, and says whether the group may
// follow a channel change.
#pragma once

#include "kdl/os/win_nwf/kdl_os.h"
#include "umac/include/ieee80211_defs.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_ie.h"

struct ieee80211_p2p_prot_go;
struct ieee80211_chan;
struct p2p_dev_disc_req_info;

/* Status of the module's setters for an unknown id or no module. */
#define P2P_PROT_GO_NOT_HANDLED 0x3FFFFFF3u

/* Parameter ids the module takes. */
#define WLAN_P2P_GO_PRIMARY_DEVICE_TYPE 6
#define WLAN_P2P_GO_SECONDARY_DEVICE_TYPES 7
#define WLAN_P2P_GO_WPS_CONFIG_METHODS 8
#define WLAN_P2P_GO_DEVICE_CAPABILITY 9
#define WLAN_P2P_GO_GROUP_CAPABILITY 10
#define WLAN_P2P_GO_DEVICE_NAME 13
#define WLAN_P2P_GO_DEVICE_ADDRESS 14

struct p2p_go_member {
    struct p2p_go_member* next;
    uint8_t addr[IEEE80211_ADDR_LEN];
    uint32_t client_info_len;
    uint8_t* client_info;           /* the Device Info body of its last (re)association request */
};

struct ieee80211_p2p_prot_go {
    kdl_os_spinlock lock;
    wlan_if_t vap;
    wlan_dev_t ic;
    struct ieee80211_p2p_go* go;
    struct p2p_go_member* members;  /* newest first */
    char device_name[33];
    uint16_t device_name_len;
    uint8_t dev_capab;
    uint8_t group_capab;
    uint16_t config_methods;
    uint8_t pri_dev_type[WPS_DEV_TYPE_LEN];
    uint8_t num_sec_dev_types;
    uint8_t* sec_dev_types;         /* owned, num_sec_dev_types x 8 bytes */
    uint8_t dev_addr[IEEE80211_ADDR_LEN];
};

/* PASSIVE. 0, 0xC000000D (already attached or a registration refused),
   0xC000009A. */
int wlan_p2p_prot_go_attach(struct ieee80211_p2p_go* go);
void wlan_p2p_prot_go_detach(struct ieee80211_p2p_go* go);
/* 0 or P2P_PROT_GO_NOT_HANDLED. */
int wlan_p2p_prot_go_set_param(struct ieee80211_p2p_go* go, uint32_t id, uint32_t value);
/* 0 or P2P_PROT_GO_NOT_HANDLED (no module, or a buffer shorter than its
   field: nothing copied). Id 7 takes the buffer over on success. */
int wlan_p2p_prot_go_set_param_array(struct ieee80211_p2p_go* go, uint32_t id, uint8_t* bytes, uint32_t len);
/* 0, 0xC000009A (the previous element stays), 0xC0000001 without a module. */
int wlan_p2p_prot_GO_update_probe_resp_ie(struct ieee80211_p2p_prot_go* pgo);
void wlan_p2p_prot_go_update_beacon_ie(struct ieee80211_p2p_prot_go* pgo);
/* 0 with a buffer the caller frees, -1 no group owner, 0xC000009A. */
int p2p_prot_go_get_p2p_ie_for_sta_assoc_request(wlan_dev_t ic, uint8_t** out, uint32_t* out_len);
/* 0 when a GO Discoverability Request went to the transmit path (the
   pending request is then answered by its completion), -1 otherwise. */
int p2p_prot_go_handle_device_discoverability_req(wlan_dev_t ic, const uint8_t* target,
                                                  struct p2p_dev_disc_req_info* pending);
int p2p_prot_go_send_go_discoverability_action_frame(struct ieee80211_p2p_prot_go* pgo, const uint8_t* member,
                                                     struct p2p_dev_disc_req_info* pending);
/* 1 the group owner's BSS may move to the channel, 0 not. */
int wlan_p2p_prot_go_support_bss_channel_change(wlan_if_t vap, const struct ieee80211_chan* chan);
