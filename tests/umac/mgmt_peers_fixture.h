// The fixture of the protocol layer's runs against scripted peers on frame
// bytes: a vap of a mode on channel 6 with its owner's MLME table, the
// peer's frames into the management receive dispatch, the driver's back to
// the peer, on the virtual clock.
#pragma once

#include <cstring>
#include <vector>

#include "platform/sim_control.h"
#include "sim/peers/scripted_frames.h"
#include "tests/fakes/fake_frame.h"
#include "tests/umac/umac_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_mgmt_input.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_adhoc.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/frame/ieee80211_beacon.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_priv.h"

namespace umac_test {
namespace peers {

using sim_peers::Frame;
using sim_peers::Mac;
using Heard = std::vector<std::pair<int, int>>;   // (slot, status or reason)

// What the vap's owner heard; on an association it leaves `verdict` as the
// pending status (0 admits).
struct Owner {
    Heard heard;
    int verdict = 0;
    ieee80211_radio* ic = nullptr;
};

inline void verdict(Owner* o, const uint8_t* mac)
{
    ieee80211_node* ni = ieee80211_node_lookup(&o->ic->ic_sta, mac);
    if (ni) {
        ni->ni_assocstatus = (uint16_t)o->verdict;
        ieee80211_node_unref(ni);
    }
}

const ieee80211_mlme_handler_table kOwner = {
    .mlme_join_complete_infra = [](void* c, int32_t st, wlan_if_t) { ((Owner*)c)->heard.push_back({0, st}); },
    .mlme_join_complete_adhoc = [](void* c, int32_t st, wlan_if_t) { ((Owner*)c)->heard.push_back({1, st}); },
    .mlme_auth_complete = [](void* c, int32_t st, wlan_if_t) { ((Owner*)c)->heard.push_back({2, st}); },
    .mlme_assoc_req_tx = nullptr,
    .mlme_assoc_complete = [](void* c, int32_t st, uint16_t, void*) { ((Owner*)c)->heard.push_back({4, st}); },
    .mlme_reassoc_complete = nullptr,
    .mlme_deauth_complete = nullptr,
    .mlme_disassoc_complete = nullptr,
    .mlme_auth_indication = [](void* c, const uint8_t*, uint16_t st) { ((Owner*)c)->heard.push_back({8, st}); },
    .mlme_deauth_indication = nullptr,
    .mlme_assoc_indication =
        [](void* c, const uint8_t* mac, uint16_t st, void*, void*) {
            ((Owner*)c)->heard.push_back({10, st});
            verdict((Owner*)c, mac);
        },
    .mlme_reassoc_indication = nullptr,
    .mlme_disassoc_indication = [](void* c, const uint8_t*, uint32_t r) { ((Owner*)c)->heard.push_back({12, (int)r}); },
    .mlme_ibss_merge_start_indication = nullptr,
    .mlme_ibss_merge_completion_indication = nullptr,
    .mlme_channel_switch_indication = nullptr,
};

inline Mac mac_of(const uint8_t* p)
{
    Mac m;
    std::memcpy(m.data(), p, 6);
    return m;
}

class MgmtPeers : public UmacTest {
protected:
    // A vap of the mode on channel 6 (11g) with a BSS node, ready, its MLME
    // connected, the owner's table registered.
    void make_vap(uint32_t opmode, const char* ssid)
    {
        attach();
        vap = create_vap(opmode);
        give_bss_node(vap);
        ieee80211_node* bss = vap->iv_bss;
        bss->ni_esslen = (uint8_t)strlen(ssid);
        memcpy(bss->ni_essid, ssid, bss->ni_esslen);
        bss->ni_intval = 100;
        vap->iv_des_nssid = 1;
        vap->iv_des_ssid[0].len = (uint32_t)strlen(ssid);
        memcpy(vap->iv_des_ssid[0].ssid, ssid, strlen(ssid));
        vap->iv_des_modes = 1;
        ieee80211_chan* c = ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11G);
        ASSERT_NE(nullptr, c);
        ic()->ic_curchan = vap->iv_bsschan = bss->ni_chan = c;
        ic()->ic_curmode = IEEE80211_MODE_11G;
        vap->iv_cur_mode = IEEE80211_MODE_11G;
        ieee80211_vap_init_rates(vap);
        ieee80211_node_set_chan_rates(bss, c);
        ic()->ic_scanner->ss_state = ic()->ic_scanner->ss_state | IEEE80211_SCAN_STATE_HOME_READY;
        vap->iv_state_flags |= IEEE80211_VAP_STARTED | IEEE80211_VAP_READY;
        vap->iv_mlme->im_connection_up = 1;
        owner.ic = ic();
        ASSERT_EQ(0, ieee80211_vap_register_mlme_events(vap, &owner, &kOwner));
    }
    void TearDown() override
    {
        if (vap) {
            if (vap->iv_opmode == IEEE80211_M_IBSS)
                ieee80211_mlme_adhoc_watchdog_stop(vap);
            ieee80211_vap_unregister_mlme_events(vap, &owner, &kOwner);
        }
        UmacTest::TearDown();
    }

    static uint64_t now_us() { return (uint64_t)plat::now_us(); }

    // A peer's frame into the driver's management receive, through the
    // sender's node (the BSS node for a sender without one).
    void deliver(const Frame& f)
    {
        ieee80211_node* ni = ieee80211_node_lookup(&ic()->ic_sta, &f[10]);
        if (!ni)
            ni = ieee80211_node_addref(vap->iv_bss);
        kel_fake::TestFrame t(f);
        ieee80211_rx_status rs{};
        ieee80211_recv_mgmt(ni, &t.buf, f[0], &rs);
        ieee80211_node_unref(ni);
    }
    // The frames the driver sent since the last call.
    std::vector<Frame> driver_sent()
    {
        std::vector<Frame> out;
        auto& all = fake().mgt_frames;
        for (; seen < all.size(); seen++)
            out.push_back(all[seen].bytes);
        return out;
    }
    // Carries frames both ways until neither side has more.
    template <class Peer>
    void exchange(Peer& peer, std::vector<Frame> to_driver)
    {
        for (int round = 0; round < 16; round++) {
            for (const Frame& f : to_driver)
                deliver(f);
            to_driver.clear();
            for (const Frame& f : driver_sent())
                for (Frame& a : peer.receive(f, now_us()))
                    to_driver.push_back(std::move(a));
            if (to_driver.empty())
                return;
        }
        ADD_FAILURE() << "the exchange never settled";
    }
    // Runs the virtual clock in 10-ms steps, the peer's timed frames in
    // between.
    template <class Peer>
    void run(Peer& peer, int ms)
    {
        for (int t = 0; t < ms; t += 10) {
            exchange(peer, peer.advance(now_us()));
            plat::run_for_ms(10);
        }
        exchange(peer, {});
    }
    int count(uint8_t fc0, const Mac& to)
    {
        int n = 0;
        for (const auto& m : fake().mgt_frames)
            n += m.bytes.size() >= 24 && m.bytes[0] == fc0 && memcmp(&m.bytes[4], to.data(), 6) == 0;
        return n;
    }
    bool has_node(const Mac& m)
    {
        ieee80211_node* ni = ieee80211_node_lookup(&ic()->ic_sta, m.data());
        if (ni)
            ieee80211_node_unref(ni);
        return ni != nullptr;
    }

    ieee80211_vap* vap = nullptr;
    Owner owner;
    size_t seen = 0;
};

}  // namespace peers
}  // namespace umac_test
