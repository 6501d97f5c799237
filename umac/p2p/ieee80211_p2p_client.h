// The Wi-Fi Direct client: a station vap that joins a group owner and follows
// the owner's presence. It keeps the owner's Notice of Absence (from the
// owner's frames or set by the OS layer), turns it into a presence schedule
// in the local TSF, runs the client power machine over that schedule, reports
// what the owner's frames say to up to four internal event handlers, and
// hands received action frames to one OS callback. The client protocol module
// (finding the owner) hangs off it when the device port attaches one.
#pragma once

#include <cstdint>

#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "umac/include/ieee80211_defs.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/p2p/ieee80211_p2p_ie.h"
#include "umac/p2p/ieee80211_p2p_parse.h"
#include "umac/vap/ieee80211_vap.h"

struct ieee80211_p2p_client_power;
struct ieee80211_p2p_go_schedule;
struct ieee80211_p2p_go_schedule_req;
struct ieee80211_p2p_prot_client;
struct ieee80211_p2p_parsed_msg;
struct ieee80211_mlme_event;
struct ieee80211_node;
struct wlan_mlme_app_ie;
struct wbuf;

/* The client's debug lines, in the vap's Wi-Fi Direct category. */
#define P2P_CLIENT_DPRINTF(vap, ...)                                  \
    do {                                                              \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P))  \
            ieee80211_vap_print((vap), __VA_ARGS__);                  \
    } while (0)

/* Status codes of the client's entries. */
#define P2P_CLIENT_INVALID_PARAM 0x3FFFFFF3u
#define P2P_CLIENT_NOT_REGISTERED 0x3FFEFFE3u
#define P2P_CLIENT_NT_INVALID_PARAMETER 0xC000000Du   /* NT code, not negated */
#define P2P_CLIENT_CALLBACK_TAKEN P2P_CLIENT_NT_INVALID_PARAMETER
#define P2P_CLIENT_NO_SLOT 0xC000009Au          /* NT code, not negated */

#define P2P_CLIENT_MAX_EVENT_HANDLERS 4

/* Internal client events: each a bit, so that a handler's mask selects them. */
#define IEEE80211_P2P_CLIENT_EVENT_BEACON 0x01               /* from the client's BSS */
#define IEEE80211_P2P_CLIENT_EVENT_PROBE_RESP 0x02           /* from the client's BSS */
#define IEEE80211_P2P_CLIENT_EVENT_UPDATE_CTWINDOW 0x04
#define IEEE80211_P2P_CLIENT_EVENT_UPDATE_OPPPS 0x08
#define IEEE80211_P2P_CLIENT_EVENT_BEACON_BY_SSID 0x10       /* the desired SSID, any BSS */
#define IEEE80211_P2P_CLIENT_EVENT_PROBE_RESP_BY_SSID 0x20   /* the desired SSID, any BSS */

/* NoA flags. */
#define P2P_CLIENT_NOA_PRESENT 0x1u     /* the record holds the owner's own NoA attribute */
#define P2P_CLIENT_NOA_STALE 0x2u       /* rebuild the schedule at the owner's next beacon */

/* Parameter ids of wlan_p2p_client_set_param handled by the client itself;
   every other id goes to the protocol module. */
#define WLAN_P2P_CLIENT_PARAM_OPPPS 0
#define WLAN_P2P_CLIENT_PARAM_CTWINDOW 1

/* Group-formation and selected-registrar states of the owner's last P2P
   element. */
#define P2P_CLIENT_ATTR_ABSENT 0
#define P2P_CLIENT_ATTR_BIT_CLEAR 1
#define P2P_CLIENT_ATTR_BIT_SET 2

#define P2P_CLIENT_REFRESH_MS 1800000u
/* The radio's can-pause minimum while the client follows an owner's
   absences. */
#define P2P_CLIENT_CANPAUSE_TIMEOUT_MS 220u

struct ieee80211_p2p_client_event {
    uint32_t type;   /* one IEEE80211_P2P_CLIENT_EVENT_ bit */
    union {
        uint32_t ctwindow;   /* UPDATE_CTWINDOW: time units */
        uint32_t oppps;      /* UPDATE_OPPPS: 0 or 1 */
        struct {
            uint32_t in_group_formation;       /* P2P_CLIENT_ATTR_ */
            uint32_t wps_selected_registrar;   /* P2P_CLIENT_ATTR_ */
            uint8_t src_addr[IEEE80211_ADDR_LEN];
        } ssid_match;                          /* BEACON_BY_SSID, PROBE_RESP_BY_SSID */
    } u;
};

struct ieee80211_p2p_client;

/* Runs without the client's lock; it may register or unregister handlers. */
typedef void (*ieee80211_p2p_client_event_handler)(struct ieee80211_p2p_client* client,
                                                   const struct ieee80211_p2p_client_event* event, void* arg);

struct ieee80211_p2p_client_handler_slot {
    ieee80211_p2p_client_event_handler fn;   /* null: free */
    void* arg;
    uint32_t mask;
};

struct ieee80211_p2p_client {
    wlan_dev_t ic;
    wlan_if_t vap;
    struct ieee80211_p2p_client_power* power;
    struct ieee80211_p2p_go_schedule* schedule;
    struct ieee80211_p2p_noa_info noa;
    ieee80211_p2p_event_handler event_cb;    /* the OS layer's */
    void* event_arg;
    uint32_t event_req_id;                   /* copied into every OS event */
    struct ieee80211_p2p_client_handler_slot handlers[P2P_CLIENT_MAX_EVENT_HANDLERS];
    volatile uint32_t handler_mask;          /* union of the slots' masks; read unlocked by the filters */
    kdl_os_spinlock lock;                    /* OS callback, handler slots, mask; forwarded parameter calls */
    MP_TIMER* refresh_timer;                 /* marks the schedule stale */
    struct wlan_mlme_app_ie* app_ie;
    volatile uint32_t noa_flags;             /* P2P_CLIENT_NOA_ */
    uint32_t in_group_formation;             /* P2P_CLIENT_ATTR_ */
    uint32_t wps_selected_registrar;         /* P2P_CLIENT_ATTR_ */
    struct wlan_ssid_entry desired_ssid;
    struct ieee80211_p2p_prot_client* prot_client;   /* null when not attached */
    uint32_t vap_handler_registered;
    uint32_t mlme_registered;
};

/* ---- the client (PASSIVE unless said) ---- */
/* Null without Wi-Fi Direct support or when a step fails (what was built is
   undone). Without mac the radio chooses the vap's address. */
struct ieee80211_p2p_client* wlan_p2p_client_create(wlan_dev_t ic, const uint8_t* mac);
int wlan_p2p_client_delete(struct ieee80211_p2p_client* client);
wlan_if_t wlan_p2p_client_get_vap(struct ieee80211_p2p_client* client);

/* Any IRQL. 0; P2P_CLIENT_INVALID_PARAM for a null client; P2P_CLIENT_NO_SLOT
   with four slots taken. A registered (fn, arg) pair is replaced. */
int ieee80211_p2p_client_register_event_handler(struct ieee80211_p2p_client* client,
                                                ieee80211_p2p_client_event_handler fn, void* arg, uint32_t mask);
/* 0; P2P_CLIENT_INVALID_PARAM for a null client; P2P_CLIENT_NOT_REGISTERED. */
int ieee80211_p2p_client_unregister_event_handler(struct ieee80211_p2p_client* client,
                                                  ieee80211_p2p_client_event_handler fn, void* arg);
/* Raises the event to every slot whose mask shares a bit with its type; the
   client's lock is dropped around each handler. Any IRQL. */
void ieee80211_p2p_client_notify_handlers(struct ieee80211_p2p_client* client,
                                          const struct ieee80211_p2p_client_event* event);

/* 0, or P2P_CLIENT_CALLBACK_TAKEN when another callback is registered; a null
   callback unregisters. */
int wlan_p2p_client_register_event_handlers(struct ieee80211_p2p_client* client, void* arg,
                                            ieee80211_p2p_event_handler cb);
void ieee80211_p2p_client_deliver_p2p_event(struct ieee80211_p2p_client* client, struct ieee80211_p2p_event* event);

/* 0, or 0xC000000D when the vap refuses the one-entry desired list. */
int wlan_p2p_client_set_desired_ssid(struct ieee80211_p2p_client* client, const struct wlan_ssid_entry* ssid);
int wlan_p2p_client_set_param(struct ieee80211_p2p_client* client, uint32_t id, uint32_t value);
int wlan_p2p_client_set_param_array(struct ieee80211_p2p_client* client, uint32_t id, uint8_t* buf, uint32_t len);
int wlan_p2p_client_prot_attached(struct ieee80211_p2p_client* client);

/* An OS layer's absence: 6 bytes. */
struct ieee80211_p2p_client_os_noa {
    uint8_t count;
    uint8_t unused;
    uint16_t start_ms;      /* after the owner's next TBTT */
    uint16_t duration_ms;
};
static_assert(sizeof(struct ieee80211_p2p_client_os_noa) == 6, "6-byte descriptor");

/* 0; P2P_CLIENT_INVALID_PARAM with more than four descriptors (record kept). */
int wlan_p2p_client_set_noa(struct ieee80211_p2p_client* client, uint32_t count,
                            const struct ieee80211_p2p_client_os_noa* desc);

/* The OS layer's NoA snapshot (72 bytes). */
struct ieee80211_p2p_client_noa_record {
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
static_assert(sizeof(struct ieee80211_p2p_client_noa_record) == 72, "72-byte record");
int wlan_p2p_client_get_noa_info(struct ieee80211_p2p_client* client, struct ieee80211_p2p_client_noa_record* out);

/* ---- frame filters and the owner's presence (DISPATCH) ---- */
int ieee80211_p2p_client_input_filter_mgmt(struct ieee80211_node* ni, struct wbuf* frame, uint32_t subtype,
                                           void* rx_status);
int ieee80211_p2p_client_output_filter(struct wbuf* buf, struct ieee80211_node* ni, struct wbuf* same, int force);
int ieee80211_p2p_client_parse_p2p_ie(struct ieee80211_p2p_client* client, const struct ieee80211_p2p_parsed_msg* msg,
                                      int from_bss);
void ieee80211_p2p_client_update_go_schedule(struct ieee80211_p2p_client* client);
/* Moves requests [first, end)'s start times from the owner's TSF to ours. */
void ieee80211_p2p_client_update_noa_descriptor_offsets(struct ieee80211_p2p_client* client,
                                                        struct ieee80211_p2p_go_schedule_req* requests, uint32_t first,
                                                        uint32_t end);
/* The owner's next TBTT at least 5000 us ahead, in the local TSF. */
uint32_t ieee80211_p2p_client_next_tbtt(wlan_if_t vap);
void ieee80211_p2p_client_schedule_update_timer_handler(PVOID system1, PVOID context, PVOID system2, PVOID system3);
void ieee80211_p2p_client_mlme_event_handler(wlan_if_t vap, struct ieee80211_mlme_event* event, void* arg);
void ieee80211_p2p_client_vap_event_handler(wlan_if_t vap, struct ieee80211_vap_event* event, void* arg);

/* ---- shared by the client's units ---- */
/* The union of the handlers' masks (any IRQL, no lock). */
uint32_t ieee80211_p2p_client_handler_mask(const struct ieee80211_p2p_client* client);
/* Raises a CTWindow or OppPS event with its value. */
void ieee80211_p2p_client_raise(struct ieee80211_p2p_client* client, uint32_t type, uint32_t value);
/* Both 16-bit can-pause values of the radio. */
void ieee80211_p2p_client_set_canpause(wlan_dev_t ic, uint16_t ms);
/* The BSS beacon interval in us; 100 TU while the BSS gave none. */
uint32_t ieee80211_p2p_client_bss_interval_us(wlan_if_t vap);
/* Empties the NoA record and rebuilds the schedule. */
void ieee80211_p2p_client_forget_noa(struct ieee80211_p2p_client* client);

/* ---- the client protocol module's entries the client forwards to ---- */
/* Defined by the protocol module. */
int wlan_p2p_prot_client_set_param(struct ieee80211_p2p_client* client, uint32_t id, uint32_t value);
int wlan_p2p_prot_client_set_param_array(struct ieee80211_p2p_client* client, uint32_t id, uint8_t* buf,
                                         uint32_t len);
void wlan_p2p_prot_client_detach(struct ieee80211_p2p_client* client);
