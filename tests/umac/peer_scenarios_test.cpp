// The access point, ad hoc and BT-AMP MLME against scripted peers on frame
// bytes: what the driver sends goes to the peer, what the peer answers goes
// back through the management receive dispatch, on the virtual clock. The
// driver's frames also go through the frame oracle (suite names Mgmt*).
#include <cstring>
#include <vector>

#include "kdl/os/win_nwf/wbuf.h"
#include "platform/sim_control.h"
#include "sim/peers/scripted_amp_peer.h"
#include "sim/peers/scripted_ibss_peer.h"
#include "sim/peers/scripted_station.h"
#include "tests/fakes/fake_frame.h"
#include "tests/umac/umac_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_beacon.h"
#include "umac/frame/ieee80211_mgmt_input.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_adhoc.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_priv.h"

namespace umac_test {
namespace {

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

void verdict(Owner* o, const uint8_t* mac)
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

Mac mac_of(const uint8_t* p)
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

// ---- a station against the access point ------------------------------------------------------

TEST_F(MgmtPeers, StationProbesAuthenticatesAndIsAdmittedOrRefusedByTheOwner)
{
    make_vap(IEEE80211_M_HOSTAP, "kelap");
    memcpy(vap->iv_bss->ni_bssid, vap->iv_myaddr, 6);
    vap->iv_sta_limit = 128;
    vap->iv_rsn.rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_OPEN;
    struct {
        const char* desc;
        uint8_t last;
        int verdict;
        sim_peers::ScriptedStation::State state;
        uint16_t code;
        Heard heard;
    } cases[] = {
        {"admitted", 1, 0, sim_peers::ScriptedStation::State::Associated, 0, {{8, 0}, {10, 0}}},
        {"refused", 2, 1, sim_peers::ScriptedStation::State::Refused, 1, {{8, 0}, {10, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        sim_peers::StationConfig cfg;
        cfg.mac = {0x02, 0x5A, 0, 0, 0, c.last};
        cfg.ssid = "kelap";
        sim_peers::ScriptedStation sta(cfg);
        owner.heard.clear();
        owner.verdict = c.verdict;
        exchange(sta, {sta.start(now_us())});
        EXPECT_EQ(c.state, sta.state());
        EXPECT_EQ(c.code, sta.last_code());
        EXPECT_EQ(mac_of(vap->iv_myaddr), sta.bssid());
        EXPECT_EQ(c.heard, owner.heard);
        ieee80211_node* ni = ieee80211_node_lookup(&ic()->ic_sta, cfg.mac.data());
        if (c.verdict == 0) {
            ASSERT_NE(nullptr, ni);
            EXPECT_NE(0, sta.aid());
            EXPECT_EQ(ni->ni_associd & 0x3FFF, sta.aid()) << "the id the station was given";
        } else {
            EXPECT_EQ(nullptr, ni) << "a refused station leaves";
        }
        if (ni)
            ieee80211_node_unref(ni);
    }
    EXPECT_EQ(1, vap->iv_sta_assoc);
}

TEST_F(MgmtPeers, StationRepeatsAnUnansweredProbeAndGivesUp)
{
    make_vap(IEEE80211_M_HOSTAP, "kelap");
    memcpy(vap->iv_bss->ni_bssid, vap->iv_myaddr, 6);
    sim_peers::StationConfig cfg;
    cfg.ssid = "elsewhere";   // the access point does not answer another SSID
    sim_peers::ScriptedStation sta(cfg);
    exchange(sta, {sta.start(now_us())});
    run(sta, 500);
    EXPECT_EQ(sim_peers::ScriptedStation::State::Failed, sta.state());
    EXPECT_EQ(0, count(0x50, cfg.mac));
    EXPECT_EQ(3u, vap->iv_mgmt_rx.stats.is_rx_ssidmismatch) << "three tries, each refused";
}

// ---- an ad hoc peer --------------------------------------------------------------------------

TEST_F(MgmtPeers, IbssPeerJoinsOurIbssFromOurBeaconAndLeavesWhenSilent)
{
    make_vap(IEEE80211_M_IBSS, "kelibss");
    const Mac ours = {0x02, 0x0A, 0x4B, 0x00, 0x1B, 0xBB};
    memcpy(vap->iv_bss->ni_bssid, ours.data(), 6);
    sim_peers::IbssPeerConfig cfg;   // no IBSS of its own yet
    sim_peers::ScriptedIbssPeer peer(cfg);
    ASSERT_EQ(0, mlme_resume_adhoc_bss(vap));   // up, the watchdog running

    ieee80211_beacon_offsets bo{};
    wbuf* beacon = ieee80211_beacon_alloc(vap->iv_bss, &bo);
    ASSERT_NE(nullptr, beacon);
    const Frame ours_on_air(beacon->data, beacon->data + beacon->pktlen);
    ieee80211_node_unref(static_cast<ieee80211_node*>(beacon->node));
    MpWbufComplete(ic()->ic_osdev, beacon);
    EXPECT_TRUE(peer.receive(ours_on_air, now_us()).empty());
    ASSERT_TRUE(peer.joined());
    EXPECT_EQ(ours, peer.bssid());

    run(peer, 300);
    EXPECT_EQ((Heard{{10, 0}}), owner.heard) << "its beacons made it a member";
    ieee80211_node* ni = ieee80211_node_lookup(&ic()->ic_sta, cfg.mac.data());
    ASSERT_NE(nullptr, ni);
    EXPECT_EQ(IEEE80211_IBSS_JOINED, ni->ni_ibss_state);
    ieee80211_node_unref(ni);

    // Open-system authentication between members.
    exchange(peer, {peer.authenticate(mac_of(vap->iv_myaddr))});
    EXPECT_EQ((std::vector<uint16_t>{0}), peer.auth_answers());
    EXPECT_EQ((Heard{{10, 0}, {8, 0}}), owner.heard);

    peer.set_silent(true);
    owner.heard.clear();
    run(peer, 1600);
    EXPECT_EQ(1, peer.probes_heard()) << "one directed probe";
    EXPECT_TRUE(owner.heard.empty());
    run(peer, 600);
    EXPECT_EQ((Heard{{12, 3}}), owner.heard) << "silent past the unreachable threshold";
    EXPECT_FALSE(has_node(cfg.mac));
}

// ---- a BT-AMP peer ---------------------------------------------------------------------------

TEST_F(MgmtPeers, AmpPeerBeaconsCompleteTheJoinThenBothSidesAuthenticateAndWeAssociate)
{
    make_vap(IEEE80211_M_BTAMP, "AMP-02-0a-4b-00-00-01");
    memcpy(vap->iv_bss->ni_bssid, vap->iv_myaddr, 6);
    sim_peers::AmpPeerConfig cfg;
    sim_peers::ScriptedAmpPeer peer(cfg);
    // The PAL knows its peer: a node for it.
    ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, vap, cfg.mac.data());
    ASSERT_NE(nullptr, ni);
    memcpy(ni->ni_bssid, cfg.mac.data(), 6);

    run(peer, 250);   // beacons at 0, 102.4 and 204.8 ms
    EXPECT_EQ((Heard{{0, 0}, {0, 0}, {0, 0}}), owner.heard) << "every beacon completes the join again";
    EXPECT_NE(0u, ni->ni_rates.rs_nrates) << "the peer's rates taken from its beacons";

    owner.heard.clear();
    ASSERT_EQ(0, ieee80211_mlme_auth_request_btamp(vap, cfg.mac.data(), 500, nullptr));
    exchange(peer, {});
    EXPECT_EQ((std::vector<Mac>{mac_of(vap->iv_myaddr)}), peer.authenticated());
    EXPECT_EQ((Heard{{2, 0}, {8, 0}}), owner.heard);

    owner.heard.clear();
    ASSERT_EQ(0, ieee80211_mlme_assoc_request_btamp(vap, cfg.mac.data(), 500, nullptr));
    exchange(peer, {});
    EXPECT_EQ((std::vector<Mac>{mac_of(vap->iv_myaddr)}), peer.associated());
    ASSERT_FALSE(owner.heard.empty());
    EXPECT_EQ(4, owner.heard.back().first);
    EXPECT_EQ(0, owner.heard.back().second);
    EXPECT_EQ(cfg.aid, ni->ni_associd & 0x3FFF);

    owner.heard.clear();
    run(peer, 110);
    EXPECT_TRUE(owner.heard.empty()) << "with an association id beacons complete nothing";

    // The peer as initiator: answered like an access point would.
    exchange(peer, {peer.authenticate(mac_of(vap->iv_myaddr))});
    EXPECT_EQ((std::vector<uint16_t>{0}), peer.auth_answers());
    EXPECT_EQ((Heard{{8, 0}}), owner.heard);
    ieee80211_node_unref(ni);
}

TEST_F(MgmtPeers, AmpPeerAskingForProtectionSetsItOnce)
{
    make_vap(IEEE80211_M_BTAMP, "AMP-02-0a-4b-00-00-01");
    memcpy(vap->iv_bss->ni_bssid, vap->iv_myaddr, 6);
    sim_peers::AmpPeerConfig cfg;
    cfg.erp = 0x02;   // Use_Protection
    sim_peers::ScriptedAmpPeer peer(cfg);
    ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, vap, cfg.mac.data());
    ASSERT_NE(nullptr, ni);
    memcpy(ni->ni_bssid, cfg.mac.data(), 6);
    int calls = 0;
    static int* g_calls;
    g_calls = &calls;
    ic()->ic_set_protection_mode = [](ieee80211_radio*) { (*g_calls)++; };
    run(peer, 350);
    EXPECT_TRUE(ic()->ic_flags & IEEE80211_F_USEPROT);
    EXPECT_EQ(1, calls) << "later beacons with the same ERP byte change nothing";
    ic()->ic_set_protection_mode = nullptr;
    ieee80211_node_unref(ni);
}

}  // namespace
}  // namespace umac_test
