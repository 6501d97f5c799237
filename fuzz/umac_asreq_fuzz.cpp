// (Re)association requests on an access point: the element walk and its
// checks, the security element parsers, the admission by an owner and the
// response built for it. The first input byte picks the switches
// (reassociation, an RSN BSS, WPS, 11g-only, 11n-only, an HT channel with
// vendor-form elements, an owner that admits); the rest is the body behind
// the 24-byte header, in a buffer of its own exact size. Each input gets a
// fresh station node, which leaves again at the end.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_fuzz_support.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/radio/ieee80211_radio.h"

namespace {

bool g_admit = false;
ieee80211_radio* g_ic = nullptr;

void verdict(void*, const uint8_t* mac, uint16_t, void*, void*)
{
    ieee80211_node* ni = ieee80211_node_lookup(&g_ic->ic_sta, mac);
    if (ni) {
        if (g_admit)
            ni->ni_assocstatus = 0;
        ieee80211_node_unref(ni);
    }
}

const ieee80211_mlme_handler_table kOwner = {
    .mlme_join_complete_infra = nullptr,
    .mlme_join_complete_adhoc = nullptr,
    .mlme_auth_complete = nullptr,
    .mlme_assoc_req_tx = nullptr,
    .mlme_assoc_complete = nullptr,
    .mlme_reassoc_complete = nullptr,
    .mlme_deauth_complete = nullptr,
    .mlme_disassoc_complete = nullptr,
    .mlme_auth_indication = nullptr,
    .mlme_deauth_indication = nullptr,
    .mlme_assoc_indication = verdict,
    .mlme_reassoc_indication = verdict,
    .mlme_disassoc_indication = nullptr,
    .mlme_ibss_merge_start_indication = nullptr,
    .mlme_ibss_merge_completion_indication = nullptr,
    .mlme_channel_switch_indication = nullptr,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Protocol& p = kel_fuzz::protocol();
    ieee80211_vap* vap = p.vap;
    ieee80211_radio* ic = vap->iv_ic;
    g_ic = ic;
    kel_fuzz::ensure_wbuf_pool();
    static bool once = [&] {
        ieee80211_vap_register_mlme_events(vap, nullptr, &kOwner);
        return true;
    }();
    (void)once;
    kel_fuzz::Input in{data, size};
    kel_fuzz::begin_input(p);
    const size_t before = kel_fuzz::allocations();

    const uint8_t sw = in.u8();
    const bool reassoc = sw & 1;
    vap->iv_bss->ni_rsn.rsn_authmodeset = (sw & 2) ? (1u << IEEE80211_AUTH_RSNA) : (1u << IEEE80211_AUTH_OPEN);
    vap->iv_rsn.rsn_forced_keymgmt = (sw >> 2) & 1;
    vap->iv_flags = (sw & 8) ? (vap->iv_flags | 0x20) : (vap->iv_flags & ~0x20u);
    vap->iv_flags_ext = (sw & 16) ? (vap->iv_flags_ext | 0x80000000u) : (vap->iv_flags_ext & ~0x80000000u);
    ic->ic_vendor_ht = (sw >> 5) & 1;
    ic->ic_curchan = ieee80211_chan_lookup_ieee_mode(ic, 6, (sw & 32) ? IEEE80211_MODE_11NG_HT20 : IEEE80211_MODE_11G);
    vap->iv_bsschan = ic->ic_curchan;
    vap->iv_bss->ni_chan = ic->ic_curchan;
    g_admit = (sw & 64) != 0;
    vap->iv_state_flags |= IEEE80211_VAP_READY | IEEE80211_VAP_STARTED;
    vap->iv_mlme->im_connection_up = 1;

    static const uint8_t sta[6] = {0x00, 0x0A, 0x4B, 0x00, 0x00, 0x5A};
    ieee80211_node* ni = ieee80211_node_clone_bss(vap, sta);
    if (!ni)
        return 0;
    kel_fuzz::RxFrame frame;
    kel_fuzz::frame_from_rest(in, reassoc ? 0x20 : 0x00, 0, vap->iv_myaddr, sta, vap->iv_bss->ni_bssid, &frame);
    ieee80211_recv_asreq(ni, &frame.buf, reassoc ? 0x20 : 0x00);

    ieee80211_node_leave(ni);
    ieee80211_node_unref(ni);
    kel_fuzz::check_no_leak(before);
    return 0;
}
