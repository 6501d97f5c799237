// The Wi-Fi Direct group owner: an access-point vap with the group's P2P
// state (its P2P elements, the Notice of Absence it announces, admission
// limits, the OS event callback), its management-frame filters, its notice
// of absence and its power save (a "P2PGOPS" machine following the beacon
// cycle over the presence schedule).
#pragma once

#include <cstdint>

#include "kdl/os/win_nwf/kdl_os.h"
#include "umac/include/ieee80211_defs.h"
#include "umac/p2p/ieee80211_p2p_go_schedule.h"
#include "umac/p2p/ieee80211_p2p_ie.h"
#include "umac/p2p/ieee80211_p2p_parse.h"

struct ieee80211_p2p_prot_go;
struct ieee80211_p2p_go_ps;
struct ieee80211_p2p_event;
struct ieee80211_node;
struct ieee80211_resmgr_noa_schedule;
struct wlan_mlme_app_ie;
struct wbuf;

#define IEEE80211_P2P_GO_MAGIC 0xDE0198FAu
#define P2P_GO_NOA_ATTR_MAX (3 + 2 + P2P_MAX_NOA_DESCRIPTORS * P2P_NOA_DESCRIPTOR_LEN)   /* 57 */

/* Status codes of the group owner's entries. */
#define P2P_GO_INVALID_PARAM 0x3FFFFFF3u
#define P2P_GO_NO_RESOURCES 0x3FFFFF66u
#define P2P_GO_CALLBACK_TAKEN 0xC000000Du
#define P2P_GO_NO_MEMORY 0xC000009Au
#define P2P_GO_UNSUCCESSFUL 0xC0000001u

/* Vap extra-flag bits the group owner keeps. */
#define IEEE80211_FEXT_SCAN_VIA_SCHED 0x20u    /* iv_flags_ext: scans through the off-channel scheduler */

/* Parameter ids of wlan_p2p_go_set_param. */
#define WLAN_P2P_GO_CTWINDOW 1
#define WLAN_P2P_GO_OPP_PS 2
#define WLAN_P2P_GO_SCAN_VIA_SCHED 3
#define WLAN_P2P_GO_REJECT_LEGACY 4
#define WLAN_P2P_GO_MAX_CLIENTS 5

typedef void (*wlan_p2p_go_event_handler)(void* ctx, struct ieee80211_p2p_event* event);

struct ieee80211_p2p_go {
    wlan_dev_t ic;                              /* first field: p2p_get_ic; the radio handle it was made on */
    uint32_t magic;
    wlan_if_t vap;
    struct ieee80211_p2p_go_ps* go_ps;          /* none when power save could not be attached */
    kdl_os_spinlock lock;                       /* element lock: noa_attr, bcn_p2p_attrs, suppress-beacon state */
    struct wlan_mlme_app_ie* app_ie;
    wlan_p2p_go_event_handler event_cb;
    void* event_ctx;
    uint32_t event_req_id;
    uint8_t noa_attr[P2P_GO_NOA_ATTR_MAX];
    uint16_t noa_attr_len;
    uint8_t* bcn_p2p_attrs;                     /* owned */
    uint16_t bcn_p2p_attrs_len;
    kdl_os_spinlock presp_lock;                 /* the two probe-response elements */
    uint8_t* presp_p2p_ie;                      /* owned, whole elements */
    uint16_t presp_p2p_ie_len;
    uint8_t* new_presp_p2p_ie;                  /* owned, promoted on the next answered probe request */
    uint16_t new_presp_p2p_ie_len;
    uint32_t suppress_beacon;
    uint32_t beacon_suppressed;
    uint32_t scan_via_scheduler;
    uint32_t reject_legacy_assoc;
    uint16_t max_clients;
    struct ieee80211_p2p_prot_go* prot_go;      /* set by attach, cleared by detach */
    struct ieee80211_p2p_dialog_tracker dialog_tokens;
    uint32_t mlme_registered;
    uint32_t noa_registered;
};

/* The record wlan_p2p_GO_get_noa fills (72 bytes). */
struct ieee80211_p2p_go_noa_record {
    uint32_t tsf;
    uint8_t index;
    uint8_t oppps;
    uint8_t ctwindow;
    uint8_t count;
    struct {
        uint32_t count_type;
        uint32_t duration;
        uint32_t interval;
        uint32_t start;
    } desc[P2P_MAX_NOA_DESCRIPTORS];
};
static_assert(sizeof(struct ieee80211_p2p_go_noa_record) == 72, "72-byte record");

/* OS absence entry (6 bytes). */
struct ieee80211_p2p_go_os_noa_entry {
    uint8_t count;
    uint8_t unused;
    uint16_t start_ms;      /* after the reference TBTT */
    uint16_t duration_ms;   /* 0: entry ignored */
};

/* ---- the group owner (PASSIVE unless said) ---- */
struct ieee80211_p2p_go* wlan_p2p_GO_create(wlan_dev_t ic, const uint8_t* mac);
int wlan_p2p_GO_delete(struct ieee80211_p2p_go* go);
wlan_if_t wlan_p2p_GO_get_vap(struct ieee80211_p2p_go* go);
/* 0, or 0xC000000D (not negated) when another callback is registered; a null
   callback unregisters. */
int wlan_p2p_GO_register_event_handlers(struct ieee80211_p2p_go* go, void* ctx, wlan_p2p_go_event_handler cb);
int wlan_p2p_go_set_param(struct ieee80211_p2p_go* go, uint32_t id, uint32_t value);
int wlan_p2p_go_set_param_array(struct ieee80211_p2p_go* go, uint32_t id, uint8_t* bytes, uint32_t len);
int wlan_p2p_GO_set_suppress_beacon(struct ieee80211_p2p_go* go, uint32_t value);
/* 0, or 0x3FFFFFF3 with a zero record when no NoA is announced. */
int wlan_p2p_GO_get_noa(struct ieee80211_p2p_go* go, struct ieee80211_p2p_go_noa_record* out);
int ieee80211_p2p_go_has_prot(struct ieee80211_p2p_go* go);
void ieee80211_p2p_go_deliver_p2p_event(struct ieee80211_p2p_go* go, struct ieee80211_p2p_event* event);

/* ---- frame filters and P2P elements ---- */
int ieee80211_p2p_go_input_filter_mgmt(struct ieee80211_node* ni, struct wbuf* frame, uint32_t subtype,
                                       void* rx_status);
int ieee80211_p2p_go_output_filter(struct wbuf* buf, struct ieee80211_node* ni, struct wbuf* same, int force);
/* Frame type 2 (probe response) or 4 (association response). */
int wlan_p2p_GO_set_appie(struct ieee80211_p2p_go* go, uint32_t frame_type, const uint8_t* ies, uint32_t len);
/* Both take the buffer over (radio's allocator). */
void ieee80211_p2p_go_store_proberesp_p2p_ie(struct ieee80211_p2p_go* go, uint8_t* ie, uint32_t len);
int wlan_p2p_go_update_p2p_ie(struct ieee80211_p2p_go* go, uint8_t* attrs, uint32_t len);
void ieee80211_p2p_go_update_beacon_p2p_ie(struct ieee80211_p2p_go* go);
/* Kind 1 beacon, 2 probe response; element lock held. Writes at p (room
   bytes); returns the bytes written (0 when there is nothing or no room). */
uint32_t ieee80211_p2p_go_build_p2p_ie(struct ieee80211_p2p_go* go, uint32_t kind, uint8_t* p, uint32_t room);
/* A vendor element of length > 3 with the P2P OUI and type among the elements. */
int ieee80211_p2p_ie_present(const uint8_t* ies, uint32_t len);

/* ---- notice of absence ---- */
void p2p_go_resmgr_noa_event_cb(void* arg, struct ieee80211_resmgr_noa_schedule* schedules, uint8_t count);
/* Status of the power-save call; 0xFFFFFFFF for 4 or more entries; 0x3FFFFFF3
   without power save. */
int wlan_p2p_GO_set_noa_schedule(struct ieee80211_p2p_go* go, uint32_t count,
                                 const struct ieee80211_p2p_go_os_noa_entry* entries);
uint32_t ieee80211_p2p_go_next_tbtt(wlan_if_t vap);
void wlan_p2p_go_update_noa_ie(struct ieee80211_p2p_go* go, const struct ieee80211_p2p_noa_info* noa,
                               uint32_t tsf_offset);
int wlan_p2p_go_send_noa_action_frame(struct ieee80211_p2p_go* go, const struct ieee80211_p2p_noa_info* noa,
                                      uint32_t tsf_offset);
int wlan_p2p_send_presence_response_action_frame(struct ieee80211_p2p_go* go, const uint8_t* da, uint8_t token,
                                                 const struct ieee80211_p2p_noa_info* noa, uint32_t tsf_offset,
                                                 uint8_t status);

/* Every associated station of the vap is in power save (true with none). */
int ieee80211_vap_all_sta_in_ps(wlan_if_t vap);
