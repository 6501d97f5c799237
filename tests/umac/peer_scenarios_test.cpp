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
#include "tests/umac/mgmt_peers_fixture.h"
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

using peers::Frame;
using peers::Heard;
using peers::Mac;
using peers::MgmtPeers;
using peers::mac_of;

// ---- a station against the access point ------------------------------------------------------

TEST_F(MgmtPeers, StationProbesAuthenticatesAndIsAdmittedOrRefusedByTheOwner)
{
    make_vap(IEEE80211_M_HOSTAP, "kelap");
    // The vap's own address becomes the BSSID, and it is the address the station must report as
    // its BSSID further down.
    memcpy(vap->iv_bss->ni_bssid, vap->iv_myaddr, 6);
    vap->iv_sta_limit = 128;
    vap->iv_rsn.rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_OPEN;
    struct {
        const char* desc;
        // Last byte of the station's address. The two cases need different addresses because the
        // admitted station's node is still in the table when the second case runs.
        uint8_t last;
        int verdict;
        sim_peers::ScriptedStation::State state;
        uint16_t code;
        // Both cases expect the same two notifications, so a refusal shows only in the owner's
        // verdict, the station's state and code, and the missing node.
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
        // The owner is shared by the cases and its record only grows, so it starts empty for each
        // station.
        owner.heard.clear();
        owner.verdict = c.verdict;
        exchange(sta, {sta.start(now_us())});
        EXPECT_EQ(c.state, sta.state());
        EXPECT_EQ(c.code, sta.last_code());
        EXPECT_EQ(mac_of(vap->iv_myaddr), sta.bssid());
        EXPECT_EQ(c.heard, owner.heard);
        // The lookup returns a referenced node, or null when the address is unknown. The reference
        // is given back at the end of the loop body.
        ieee80211_node* ni = ieee80211_node_lookup(&ic()->ic_sta, cfg.mac.data());
        if (c.verdict == 0) {
            ASSERT_NE(nullptr, ni);
            EXPECT_NE(0, sta.aid());
            // The node keeps the id with its two top bits set, the station without them: a stored
            // 0xC001 masked with 0x3FFF compares as 1.
            EXPECT_EQ(ni->ni_associd & 0x3FFF, sta.aid()) << "the id the station was given";
        } else {
            EXPECT_EQ(nullptr, ni) << "a refused station leaves";
        }
        if (ni)
            ieee80211_node_unref(ni);
    }
    // Two stations went through and one was refused, so the count must stand at one.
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
    // The virtual clock moves on 500 ms, long enough for the station to use up its tries and reach
    // Failed.
    run(sta, 500);
    EXPECT_EQ(sim_peers::ScriptedStation::State::Failed, sta.state());
    // 0x50 is the first frame control byte of a probe response; none may go to this station.
    EXPECT_EQ(0, count(0x50, cfg.mac));
    EXPECT_EQ(3u, vap->iv_mgmt_rx.stats.is_rx_ssidmismatch) << "three tries, each refused";
}

// ---- an ad hoc peer --------------------------------------------------------------------------

TEST_F(MgmtPeers, IbssPeerJoinsOurIbssFromOurBeaconAndLeavesWhenSilent)
{
    make_vap(IEEE80211_M_IBSS, "kelibss");
    // The peer starts without an IBSS, so it can know this BSSID only from the beacon it is handed
    // below.
    const Mac ours = {0x02, 0x0A, 0x4B, 0x00, 0x1B, 0xBB};
    memcpy(vap->iv_bss->ni_bssid, ours.data(), 6);
    sim_peers::IbssPeerConfig cfg;   // no IBSS of its own yet
    sim_peers::ScriptedIbssPeer peer(cfg);
    ASSERT_EQ(0, mlme_resume_adhoc_bss(vap));   // up, the watchdog running

    ieee80211_beacon_offsets bo{};
    wbuf* beacon = ieee80211_beacon_alloc(vap->iv_bss, &bo);
    ASSERT_NE(nullptr, beacon);
    // The bytes are copied out first, because the beacon buffer is given back before the peer
    // receives them.
    const Frame ours_on_air(beacon->data, beacon->data + beacon->pktlen);
    // The beacon holds a reference on its node. It is dropped while the buffer can still be read
    // for the node pointer, that is, before the completion.
    ieee80211_node_unref(static_cast<ieee80211_node*>(beacon->node));
    MpWbufComplete(ic()->ic_osdev, beacon);
    // Joining is passive: the peer takes the BSSID from the beacon and has no frame to send in
    // reply.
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
    // The record was not cleared after the beacons, so the membership entry is still first and
    // authentication adds the second.
    EXPECT_EQ((Heard{{10, 0}, {8, 0}}), owner.heard);

    peer.set_silent(true);
    owner.heard.clear();
    // The two runs bracket the threshold: 1600 ms of silence brings a probe but no notification,
    // and 600 ms more, 2200 ms in all, brings the departure.
    run(peer, 1600);
    EXPECT_EQ(1, peer.probes_heard()) << "one directed probe";
    EXPECT_TRUE(owner.heard.empty());
    run(peer, 600);
    EXPECT_EQ((Heard{{12, 3}}), owner.heard) << "silent past the unreachable threshold";
    // The notification alone is not enough; the peer's node must also be gone from the station
    // table.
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
    // The test holds this node until the unref at its end, so ni stays usable through all the
    // steps below.
    ASSERT_NE(nullptr, ni);
    memcpy(ni->ni_bssid, cfg.mac.data(), 6);

    run(peer, 250);   // beacons at 0, 102.4 and 204.8 ms
    EXPECT_EQ((Heard{{0, 0}, {0, 0}, {0, 0}}), owner.heard) << "every beacon completes the join again";
    EXPECT_NE(0u, ni->ni_rates.rs_nrates) << "the peer's rates taken from its beacons";

    owner.heard.clear();
    ASSERT_EQ(0, ieee80211_mlme_auth_request_btamp(vap, cfg.mac.data(), 500, nullptr));
    // The peer opens with no frame of its own here: the request just made is what starts the
    // exchange.
    exchange(peer, {});
    EXPECT_EQ((std::vector<Mac>{mac_of(vap->iv_myaddr)}), peer.authenticated());
    // The 2 goes with the driver's own request. The 8 marks the peer authenticating towards us, as
    // it does at the end of the test, where the peer alone starts.
    EXPECT_EQ((Heard{{2, 0}, {8, 0}}), owner.heard);

    owner.heard.clear();
    ASSERT_EQ(0, ieee80211_mlme_assoc_request_btamp(vap, cfg.mac.data(), 500, nullptr));
    exchange(peer, {});
    EXPECT_EQ((std::vector<Mac>{mac_of(vap->iv_myaddr)}), peer.associated());
    // Guards back(), which must not be called on an empty record. Only the last entry is checked,
    // so others may come before it.
    ASSERT_FALSE(owner.heard.empty());
    EXPECT_EQ(4, owner.heard.back().first);
    EXPECT_EQ(0, owner.heard.back().second);
    EXPECT_EQ(cfg.aid, ni->ni_associd & 0x3FFF);

    owner.heard.clear();
    // 110 ms is longer than the 102.4 ms between beacons, so at least one beacon arrives in this
    // run.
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
    // The hook is a plain function pointer, so its lambda cannot capture. A local static can be
    // used without capture and leads it to the counter.
    static int* g_calls;
    g_calls = &calls;
    ic()->ic_set_protection_mode = [](ieee80211_radio*) { (*g_calls)++; };
    // At one beacon per 102.4 ms, four arrive in this time (0, 102.4, 204.8 and 307.2 ms), yet the
    // hook may run only once.
    run(peer, 350);
    EXPECT_TRUE(ic()->ic_flags & IEEE80211_F_USEPROT);
    EXPECT_EQ(1, calls) << "later beacons with the same ERP byte change nothing";
    // The hook writes through a pointer to a local of this test, so it is removed before that
    // local goes out of scope.
    ic()->ic_set_protection_mode = nullptr;
    ieee80211_node_unref(ni);
}

}  // namespace
}  // namespace umac_test
