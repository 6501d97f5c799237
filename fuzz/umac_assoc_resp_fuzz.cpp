// A station's (re)association response: the receive checks and the MLME's
// element processing (rates, WMM, TSPEC, HT in its three forms, mobility
// domain, the maker's element). The first input byte picks the switches
// (reassociation, the request pending, fast transition, an HT channel,
// privacy with TKIP only); the rest is the frame body after the header:
// capability, status, association id and elements, in a buffer of its own
// exact size.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_fuzz_support.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_sta_mgmt.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/radio/ieee80211_radio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Protocol& p = kel_fuzz::protocol();
    ieee80211_vap* vap = p.vap;
    ieee80211_node* ni = p.peer;
    ieee80211_radio* ic = vap->iv_ic;
    kel_fuzz::Input in{data, size};

    const uint8_t sw = in.u8();
    const bool reassoc = sw & 1;
    const uint32_t subtype = (sw & 2) ? 0x30 : 0x10;
    ic->ic_fast_transition = (sw >> 2) & 1;
    ic->ic_curchan = ieee80211_chan_lookup_ieee_mode(ic, 6, (sw & 8) ? IEEE80211_MODE_11NG_HT20 : IEEE80211_MODE_11G);
    const uint32_t privacy = vap->iv_flags & IEEE80211_F_PRIVACY;
    if (sw & 16)
        vap->iv_flags |= IEEE80211_F_PRIVACY;

    kel_fuzz::RxFrame frame;
    kel_fuzz::frame_from_rest(in, (uint8_t)subtype, 0, vap->iv_myaddr, ni->ni_bssid, ni->ni_bssid, &frame);

    const uint32_t opmode = vap->iv_opmode;
    vap->iv_opmode = IEEE80211_M_STA;
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    if (sw & 32) {
        mlme->im_request_type = reassoc ? MLME_REQ_REASSOC : MLME_REQ_ASSOC;
        MpTimerSet(&mlme->im_timeout_timer, 1000);
    }
    ieee80211_recv_assocresp(ni, &frame.buf, subtype);
    MpTimerCancel(&mlme->im_timeout_timer);
    mlme->im_request_type = MLME_REQ_NONE;
    vap->iv_opmode = opmode;
    vap->iv_flags = (vap->iv_flags & ~IEEE80211_F_PRIVACY) | privacy;
    ni->ni_associd = 0;
    return 0;
}
