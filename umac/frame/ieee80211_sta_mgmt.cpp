// A station's (re)association response: addressed to the vap by its BSS and
// long enough for the fixed fields, then handed to the MLME.
#include "umac/frame/ieee80211_sta_mgmt.h"

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/mlme/ieee80211_mlme_sta.h"
#include "umac/node/ieee80211_node.h"
#include "umac/vap/ieee80211_vap.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

// Screens an association or reassociation response before the MLME acts on it. The checks run from
// the vap's mode through the addresses to the fixed fields, so a later read of the frame stays
// inside bytes already known to be present. A frame that passes has its status, association ID and
// remaining elements handed on. The buffer is not released on any path here.
#define STA_RX_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_MLME, __VA_ARGS__)

namespace {

constexpr int32_t kInvalid = (int32_t)0xC000000D;
constexpr uint32_t kAddr1 = 4;
constexpr uint32_t kAddr3 = 16;
constexpr uint32_t kStatusOffset = 26;
constexpr uint32_t kAidOffset = 28;
// The 24-byte header plus capability, status and association ID of 2 bytes each: the elements
// start at 30.
constexpr uint32_t kFixedEnd = 30;
constexpr uint32_t kSubtypeReassocResp = 0x30;

}  // namespace

int32_t ieee80211_recv_assocresp(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype)
{
    wlan_if_t vap = ni->ni_vap;
    if (vap->iv_opmode != IEEE80211_M_STA && vap->iv_opmode != IEEE80211_M_BTAMP) {
        vap->iv_mgmt_rx.stats.is_rx_tooshort++;
        return kInvalid;
    }
    const uint8_t* f = wbuf->data;
    // A buffer without data counts as length 0, so the next length test rejects it before f is
    // read.
    const uint32_t len = f ? wbuf->pktlen : 0;
    const char* name = subtype == kSubtypeReassocResp ? "reassoc resp" : "assoc resp";
    if (len < kAddr3 + IEEE80211_ADDR_LEN || !ieee80211_addr_eq(f + kAddr1, vap->iv_myaddr) ||
        !ieee80211_addr_eq(f + kAddr3, ni->ni_bssid)) {
        STA_RX_DPRINTF(vap, "[%s] discard %s frame, %s\n", ieee80211_mac_str(ni->ni_macaddr).s, name,
                       "frame not for me");
        return kInvalid;
    }
    // Exactly 30 bytes passes, with an element length of 0.
    if (len < kFixedEnd) {
        STA_RX_DPRINTF(vap, "ie too short\n");
        vap->iv_mgmt_rx.stats.is_rx_tooshort++;
        return kInvalid;
    }
    /* Fragments from before this (re)association join nothing after it. */
    if (kdl_le16(f + kStatusOffset) == 0)
        ieee80211_defrag_flush(ni);
    ieee80211_mlme_recv_assoc_response(ni, subtype, kdl_le16(f + kStatusOffset), kdl_le16(f + kAidOffset), f + kFixedEnd,
                                       len - kFixedEnd, wbuf);
    return 0;
}
