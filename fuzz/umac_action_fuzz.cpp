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
#include "tests/fakes/fake_mp_wbuf_pool.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/radio/ieee80211_radio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Protocol& p = kel_fuzz::protocol();
    ieee80211_vap* vap = p.vap;
    ieee80211_radio* ic = vap->iv_ic;
    static bool once = [] {
        kel_fake::wbuf_pool_setup(&kel_fuzz::machine().adapter, 32);
        return true;
    }();
    (void)once;
    kel_fuzz::Input in{data, size};
    p.radio->calls.clear();
    p.radio->debug_lines.clear();
    p.radio->mgt_frames.clear();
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
    std::vector<uint8_t> frame(24, 0);
    frame[0] = 0xD0;
    frame[1] = (sw & 8) ? 0x40 : 0;
    if (sw & 1)
        memset(&frame[4], 0xFF, 6);
    else
        memcpy(&frame[4], vap->iv_myaddr, 6);
    memcpy(&frame[10], sta, 6);
    memcpy(&frame[16], ni->ni_bssid, 6);
    std::vector<uint8_t> body(in.size - in.pos < 2048 ? in.size - in.pos : 2048);
    body.resize(in.take(body.data(), body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    wbuf buf{};
    buf.buf_start = buf.data = frame.data();
    buf.buf_size = buf.pktlen = (uint16_t)frame.size();
    ieee80211_recv_action(ni, &buf, 0xD0, nullptr);

    ieee80211_node_leave(ni);
    ieee80211_node_unref(ni);
    kel_fuzz::check_no_leak(before);
    return 0;
}
