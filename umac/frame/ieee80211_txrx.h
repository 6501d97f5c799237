// The data path of the protocol layer: the send path from the OS port
// (wlan_vap_send, classification, encapsulation, the transmit A-MSDU
// building blocks), the vap's transmit/receive events and the completion of
// transmitted frames, and the receive path from the adapter up to the OS
// port (validation, filters, duplicates, decryption, reassembly, A-MSDU
// split, privacy filters, Ethernet conversion, access-point forwarding).
#pragma once

#include <cstdint>

#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx_state.h"
#include "umac/include/ieee80211_defs.h"

struct wbuf;
struct ieee80211_crypto_key;

/* ---- packet-buffer flags of the data path ---------------------------------------------- */

#define IEEE80211_WBUF_PWR_MGT 0x2          /* completion raises COMPLETE_PS_NULL */
#define IEEE80211_WBUF_QOS 0x4              /* received QoS frame */
#define IEEE80211_WBUF_COALESCED 0x10       /* already contiguous */
#define IEEE80211_WBUF_AMSDU 0x20
#define IEEE80211_WBUF_EAPOL 0x40           /* set by the OS send path */
#define IEEE80211_WBUF_RATE_OVERRIDE 0x40   /* (transmit preparation) fixed rate, no automatic ADDBA */
#define IEEE80211_WBUF_MORE_DATA 0x80
#define IEEE80211_WBUF_UAPSD_HELD 0x80      /* (adapter) held for a U-APSD node */
#define IEEE80211_WBUF_SMPS 0x100           /* the vap was in SM power save */
#define IEEE80211_WBUF_ACTION 0x200         /* action frame of the action sender */
#define IEEE80211_WBUF_NO_AMSDU 0x1000      /* never aggregate; send on the U-APSD queue */
#define IEEE80211_WBUF_TAIL_TRIMMED 0x2000

/* Exemption types of a transmitted frame. */
#define IEEE80211_EXEMPT_NONE 0
#define IEEE80211_EXEMPT_ALWAYS 1
#define IEEE80211_EXEMPT_NO_PAIRWISE 2

/* Per-frame completion callback of a buffer (management senders):
   (vap, frame, argument, address 1, address 2, address 3, status). */
typedef void (*ieee80211_wbuf_complete_fn)(struct ieee80211_vap* vap, struct wbuf* frame, void* arg,
                                           const uint8_t* a1, const uint8_t* a2, const uint8_t* a3,
                                           const struct ieee80211_tx_status* ts);
void ieee80211_wbuf_set_complete_handler(struct wbuf* buf, ieee80211_wbuf_complete_fn fn, void* arg);
inline void wbuf_set_complete_handler(struct wbuf* buf, ieee80211_wbuf_complete_fn fn, void* arg)
{
    ieee80211_wbuf_set_complete_handler(buf, fn, arg);
}
/* The next buffer of the chain that carries one received frame. */
inline struct wbuf* ieee80211_wbuf_get_next(struct wbuf* buf) { return wbuf_get_next(buf); }
ieee80211_wbuf_complete_fn ieee80211_wbuf_get_complete_handler(struct wbuf* buf, void** arg);
uint32_t wbuf_get_exemption_type(const struct wbuf* buf);
void wbuf_set_exemption_type(struct wbuf* buf, uint32_t type);

/* ---- the vap's OS port -------------------------------------------------------------------- */

/* The vap's OS operations (wlan_vap_set_os_ctx), the handle they take
   (wlan_vap_set_os_port), the station port's QoS hooks and their context
   (wlan_vap_set_os_handles: context, table); null when not installed. */
const struct ieee80211_vap_os_ops* ieee80211_vap_os_ops_of(const struct ieee80211_vap* vap);
void* ieee80211_vap_os_port(const struct ieee80211_vap* vap);
const struct ieee80211_vap_qos_hooks* ieee80211_vap_qos_hooks_of(const struct ieee80211_vap* vap);
void* ieee80211_vap_qos_ctx(const struct ieee80211_vap* vap);

/* A privacy-exemption entry of the vap's list as the receive filters read
   it: the stored 12 bytes are {ether type (16 bits, host order), 2 bytes,
   action (32 bits: 0 always exempt, 1 exempt without a key-mapping key),
   packet type (32 bits: 0 unicast, 1 group, 2 both)}. */
struct ieee80211_dp_exemption {
    uint16_t ether_type;
    uint32_t action;
    uint32_t packet_type;
};
/* Entry i of the vap's list; false past its count. */
bool ieee80211_vap_exemption(const struct ieee80211_vap* vap, uint32_t i, struct ieee80211_dp_exemption* out);

/* ---- events -------------------------------------------------------------------------------- */

#define IEEE80211_VAP_INPUT_EVENT_UNICAST 1
#define IEEE80211_VAP_INPUT_EVENT_LAST_MULTICAST 2
#define IEEE80211_VAP_INPUT_EVENT_SP_END 4
#define IEEE80211_VAP_OUTPUT_EVENT_SEND 16
#define IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL 32
#define IEEE80211_VAP_OUTPUT_EVENT_COMPLETE 64
#define IEEE80211_VAP_OUTPUT_EVENT_TX_DONE_NOTIFY 128

struct ieee80211_txrx_event {
    uint32_t type;
    const uint8_t* frame;   /* the 802.11 header (completion events) */
    uint32_t u;             /* completion: the status; UNICAST: bit 0 More Data */
};

/* 0, or 0xC000009A when the 4 slots are taken. An identical (fn, arg) is
   replaced. */
int32_t ieee80211_vap_txrx_register_handler(wlan_if_t vap, ieee80211_txrx_event_fn fn, void* arg, uint32_t mask);
/* 0, or 0xC001001D when no slot holds (fn, arg). */
int32_t ieee80211_vap_txrx_unregister_handler(wlan_if_t vap, ieee80211_txrx_event_fn fn, void* arg);
/* Calls every handler whose mask meets the event type, without iv_lock. */
void ieee80211_vap_txrx_deliver_event(wlan_if_t vap, struct ieee80211_txrx_event* event);

/* ---- transmit completion -------------------------------------------------------------------- */

/* ieee80211_tx_complete_wbuf (ieee80211_mgmt_frames.h) completes a buffer to
   its sender (events, statistics, the OS completion) and drops the node
   reference it carried; a buffer without a node is released as failed. */
/* The same for a buffer whose node the caller holds. */
void ieee80211_tx_complete_node(struct ieee80211_node* ni, struct wbuf* wbuf, const struct ieee80211_tx_status* ts);
/* Completes every buffer of a chain with status 1 and 0 retries. */
void ieee80211_tx_complete_chain_failed(struct wbuf* wbuf);

/* ---- send path ---------------------------------------------------------------------------------- */

/* Sends, queues or fails the frame (always consumed): 0 or 0xC0000001. */
int32_t wlan_vap_send(wlan_if_t vap, struct wbuf* wbuf);
/* 0, or -1 when the frame must be dropped (admission exceeded). */
int ieee80211_classify(struct ieee80211_node* ni, struct wbuf* wbuf);
/* tx_send's status, 0xC0000001 (frame completed failed) when not ready. */
int32_t ieee80211_vap_tx_start(wlan_if_t vap, struct wbuf* wbuf);
/* Power-save queue release: a frame saved for the node goes out. */
int32_t ieee80211_vap_send_frame(wlan_if_t vap, struct ieee80211_node* ni, struct wbuf* wbuf);
/* The finished 802.11 frame, or null after the chain was completed failed. */
struct wbuf* ieee80211_encap(struct ieee80211_node* ni, struct wbuf* wbuf);
struct wbuf* ieee80211_encap_8023(struct ieee80211_node* ni, struct wbuf* wbuf);
struct wbuf* ieee80211_encap_80211(struct ieee80211_node* ni, struct wbuf* wbuf);
/* A contiguous copy, or the frame itself when the copy fails. */
struct wbuf* ieee80211_tx_coalescing(struct ieee80211_node* ni, struct wbuf* wbuf);
/* 1 when the frame must not go into an A-MSDU. */
int ieee80211_tx_frame_exempt(wlan_if_t vap, struct wbuf* wbuf);
/* Appends the frame to the A-MSDU buffer as a subframe of len bytes (the
   frame's length, rounded up to 4 unless it closes the A-MSDU). 0, or
   non-zero when it does not fit (nothing appended). */
int ieee80211_wbuf_copy_hdr(wlan_if_t vap, struct wbuf* amsdu, struct wbuf* frame, uint32_t len, int first);

/* Predicates. */
int ieee80211_vap_pm_bit_enabled(wlan_if_t vap);
int ieee80211_vap_extflag_0x4000(wlan_if_t vap);
int ieee80211_node_ht_usable(const struct ieee80211_node* ni);
uint16_t ieee80211_node_get_associd(const struct ieee80211_node* ni);
/* Access category of a TID: 0, 3 best effort; 1, 2 background; 4, 5
   video; others voice. */
uint32_t ieee80211_tid_to_ac(uint32_t tid);

/* ---- receive path ------------------------------------------------------------------------------ */

/* The protocol receive status the adapter builds from the device's. */
struct ieee80211_rx_status {
    uint32_t rs_numchains;
    uint32_t rs_flags;          /* device flags & 0x207 */
    int32_t rs_rssi;
    int32_t rs_abs_rssi;        /* dBm */
    uint32_t rs_ratekbps;
    uint32_t rs_rate;           /* 802.11 rate byte */
    uint32_t rs_ratecode;
    int8_t rs_rssictl[3];
    int8_t rs_rssiextn[3];
    uint32_t rs_phymode;
    uint32_t rs_freq;
    uint64_t rs_tstamp;
};

/* The frame type (0, 4, 8, 12), or -1 for a frame too short or of another
   protocol version. Always consumes the frame. */
int ieee80211_rx_vap_frame(struct ieee80211_node* ni, struct wbuf* wbuf, struct ieee80211_rx_status* rs);
/* The last result of a vap that took the frame, -1 when none did. */
int ieee80211_rx_all_vaps(wlan_dev_t ic, struct wbuf* wbuf, struct ieee80211_rx_status* rs);
/* 0; the first ready monitor vap takes the frame. */
int ieee80211_rx_monitor_vaps(wlan_dev_t ic, struct wbuf* wbuf, struct ieee80211_rx_status* rs);

/* Consumes the frame. */
void ieee80211_rx_data_frame(struct ieee80211_node* ni, struct wbuf* wbuf, struct ieee80211_rx_status* rs,
                             uint32_t subtype, uint32_t dir);
/* 8; consumes the frame. */
int ieee80211_amsdu_split(struct ieee80211_node* ni, struct wbuf* wbuf, struct ieee80211_rx_status* rs, int group,
                          uint32_t subtype);
/* 1 drop, 0 pass. */
int ieee80211_check_privacy_filters(struct ieee80211_node* ni, struct wbuf* wbuf, int group);
/* The frame in Ethernet form, or null after freeing it. */
struct wbuf* ieee80211_decap_8023(wlan_if_t vap, struct wbuf* wbuf, uint32_t hdrlen);
void ieee80211_deliver_data(wlan_if_t vap, struct wbuf* wbuf, struct ieee80211_node* ni,
                            struct ieee80211_rx_status* rs, uint32_t hdrlen, int group, uint32_t subtype);
/* The complete frame, or null (fragment held or dropped; owned here). pn:
   the fragment's CCMP packet number, or IEEE80211_DEFRAG_NO_PN when its key
   numbers nothing: fragments of a CCMP key join only with consecutive
   numbers. */
#define IEEE80211_DEFRAG_NO_PN UINT64_MAX
struct wbuf* ieee80211_defrag(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t hdrlen,
                              const struct ieee80211_crypto_key* key, uint64_t pn);

/* Frees every buffer of a chain. */
void ieee80211_wbuf_free_chain(struct wbuf* wbuf);
