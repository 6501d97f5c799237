// Action frames into the receive path: the common checks and every category
// (block ack, coexistence report, HT, radio measurement, SA Query, WMM
// admission). The first input byte picks the switches (broadcast receiver,
// an HT peer, management-frame protection required, a protected frame, the
// radio's measurement option); the rest is the body behind the 24-byte
// header, in a buffer of its own exact size. Each input gets a fresh peer
// node, which leaves again at the end.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_fuzz_support.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/radio/ieee80211_radio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Protocol& p = kel_fuzz::protocol();
    ieee80211_vap* vap = p.vap;
    ieee80211_radio* ic = vap->iv_ic;
    kel_fuzz::ensure_wbuf_pool();
    kel_fuzz::Input in{data, size};
    kel_fuzz::begin_input(p);
    const size_t before = kel_fuzz::allocations();

    const uint8_t sw = in.u8();
    ic->ic_curchan = ieee80211_chan_lookup_ieee_mode(ic, 6, IEEE80211_MODE_11NG_HT20);
    vap->iv_bsschan = vap->iv_bss->ni_chan = ic->ic_curchan;
    vap->iv_state_flags |= IEEE80211_VAP_READY | IEEE80211_VAP_STARTED;
    vap->iv_rsn.rsn.rsn_caps = (sw & 4) ? 0x40 : 0;
    ic->ic_config.rp_rrm = (sw >> 4) & 1;

    static const uint8_t sta[6] = {0x00, 0x0A, 0x4B, 0x00, 0x00, 0x6B};
    ieee80211_node* ni = ieee80211_node_clone_bss(vap, sta);
    if (!ni)
        return 0;
    ni->ni_chan = ic->ic_curchan;
    if (sw & 2)
        ni->ni_flags = (ni->ni_flags | IEEE80211_NODE_HT) & ~(uint32_t)IEEE80211_NODE_NOHT;
    static const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    kel_fuzz::RxFrame frame;
    kel_fuzz::frame_from_rest(in, 0xD0, (sw & 8) ? 0x40 : 0, (sw & 1) ? broadcast : vap->iv_myaddr, sta,
                              ni->ni_bssid, &frame);
    ieee80211_recv_action(ni, &frame.buf, 0xD0, nullptr);

    ieee80211_node_leave(ni);
    ieee80211_node_unref(ni);
    kel_fuzz::check_no_leak(before);
    return 0;
}
