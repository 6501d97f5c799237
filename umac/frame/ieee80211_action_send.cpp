// Action frames whose body the caller built completely (Wi-Fi Direct,
// hotspot, radio measurement, roaming): a header around the body, the
// caller's completion, and the vap's forced pause respected.
#include <cstring>

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/frame/ieee80211_action.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/node/ieee80211_node.h"
#include "umac/power/ieee80211_power.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_pause.h"

#define ACT_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_ACTION, __VA_ARGS__)

namespace {

constexpr uint32_t IEEE80211_MSG_ACTION = 24;   /* the output category */
constexpr int32_t kInvalid = (int32_t)0xC000000D;
constexpr int32_t kNoResources = (int32_t)0xC000009A;
constexpr uint8_t kFcAction = 0xD0;
constexpr uint32_t kHdrLen = 24;

}  // namespace

int32_t ieee80211_vap_send_action_frame(wlan_if_t vap, const uint8_t* da, const uint8_t* sa, const uint8_t* bssid,
                                        const uint8_t* body, uint32_t len, ieee80211_wbuf_complete_fn cb, void* arg)
{
    if (len > IEEE80211_ACTION_BODY_MAX)
        return kNoResources;
    if (!ieee80211_vap_started(vap)) {
        ACT_DPRINTF(vap, "%s: Error: vap is not set\n", __func__);
        return kInvalid;
    }
    ieee80211_radio* ic = vap->iv_ic;
    wbuf* buf = MpWbufAlloc(ic->ic_osdev, WBUF_TX_MGMT, IEEE80211_MGMT_FRAME_MAX);
    if (!buf)
        return kNoResources;
    /* the pool buffer's headroom leaves less than header plus the largest
       body; what does not fit is refused like a body over the limit */
    if (kHdrLen + len > (uint32_t)(buf->buf_size - (buf->data - buf->buf_start))) {
        MpWbufFree(buf);
        return kNoResources;
    }
    ieee80211_node* ni = ieee80211_node_for_rx(vap, da);
    if (!ni)
        ni = ieee80211_vap_get_bss_node_ref(vap);
    if (!ni || !vap->iv_bss) {
        ACT_DPRINTF(vap, "%s: Error: ni is null\n", __func__);
        if (ni)
            ieee80211_node_unref(ni);
        MpWbufFree(buf);
        return kInvalid;
    }
    uint8_t* frm = ieee80211_build_mgmt_header(vap, vap->iv_bss, buf->data, kFcAction, sa, da,
                                               bssid ? bssid : ni->ni_bssid);
    memcpy(frm, body, len);
    buf->pktlen = (uint16_t)(kHdrLen + len);
    if (cb)
        ieee80211_wbuf_set_complete_handler(buf, cb, arg);
    if (vap->iv_pause_flags & IEEE80211_VAP_FORCE_PAUSED) {
        ACT_DPRINTF(vap, "[%s] queue action management frame, the vap is in forced pause state\n", __func__);
        ieee80211_node_saveq_queue(ni, buf, 0);
    } else if (ieee80211_send_mgmt(vap, ni, buf, 0) != 0) {
        ACT_DPRINTF(vap, "[%s] failed to send management frame\n", __func__);
    }
    ieee80211_node_unref(ni);
    return 0;
}

int32_t wlan_vap_send_action_frame(wlan_if_t vap, uint32_t freq, ieee80211_wbuf_complete_fn cb, void* arg,
                                   const uint8_t* da, const uint8_t* sa, const uint8_t* bssid, const uint8_t* body,
                                   uint32_t len)
{
    ieee80211_radio* ic = vap->iv_ic;
    const uint32_t cur = ieee80211_chan_is_real(ic->ic_curchan) ? ic->ic_curchan->ic_freq : 0;
    if (freq && freq != cur) {
        ACT_DPRINTF(vap, "%s: Error: frequency does not match. req=%d, curr=%d\n", __func__, (int)freq, (int)cur);
        return kInvalid;
    }
    return ieee80211_vap_send_action_frame(vap, da, sa, bssid, body, len, cb, arg);
}
