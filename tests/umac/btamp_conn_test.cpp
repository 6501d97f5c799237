// The BT-AMP connection machine against the scripted AMP peer on frame
// bytes, on the virtual clock. The driver's frames go through the frame
// oracle (suite name Mgmt*).
#include <cstring>
#include <vector>

#include "sim/peers/scripted_amp_peer.h"
#include "tests/umac/mgmt_peers_fixture.h"
#include "umac/mlme/ieee80211_btamp_conn_sm.h"
#include "umac/mlme/ieee80211_mlme_priv.h"

namespace umac_test {
namespace {

using peers::Frame;
using peers::Mac;
using Notices = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr int32_t kAlreadyRunning = (int32_t)0xC001001D;
constexpr const char* kOurSsid = "AMP-02-0a-4b-00-00-01";
constexpr uint8_t kProbeReq = 0x40, kAuth = 0xB0, kAssocReq = 0x00, kDeauth = 0xC0;

void heard(BTAMP_CONN*, const uint8_t*, void* argument, const btamp_conn_notification* n)
{
    ((Notices*)argument)->push_back({n->event, n->status});
}

class MgmtBtampConn : public peers::MgmtPeers {
protected:
    void SetUp() override
    {
        MgmtPeers::SetUp();
        make_vap(IEEE80211_M_BTAMP, kOurSsid);
        memcpy(vap->iv_bss->ni_bssid, vap->iv_myaddr, 6);
        memcpy(me.data(), vap->iv_myaddr, 6);
        kdl_os_spin_lock_init(&slots.lock);
    }
    void TearDown() override
    {
        for (BTAMP_CONN*& r : records)
            if (r) {
                wlan_btamp_conn_sm_delete(r);
                r = nullptr;
            }
        MgmtPeers::TearDown();
    }
    BTAMP_CONN* create(bool joining)
    {
        // Joining our BSS, the peer asks for our SSID.
        if (!joining)
            cfg.ssid = kOurSsid;
        BTAMP_CONN* r = wlan_btamp_conn_sm_create(vap, &slots, cfg.mac.data(), joining ? 1 : 0);
        EXPECT_NE(nullptr, r);
        if (r) {
            records[0] = r;
            btamp_conn_set_callback(r, &notices, heard);
        }
        return r;
    }
    uint8_t state(BTAMP_CONN* r) { return ieee80211_sm_current_state(r->hsm); }
    // The subtypes of the frames the driver sent to the peer, in order.
    std::vector<uint8_t> sent_to_peer()
    {
        std::vector<uint8_t> out;
        for (const auto& m : fake().mgt_frames)
            if (m.bytes.size() >= 24 && memcmp(&m.bytes[4], cfg.mac.data(), 6) == 0)
                out.push_back(m.bytes[0]);
        return out;
    }
    int sent(uint8_t fc0)
    {
        int n = 0;
        for (uint8_t s : sent_to_peer())
            n += s == fc0;
        return n;
    }
    uint16_t last_deauth_reason()
    {
        for (auto it = fake().mgt_frames.rbegin(); it != fake().mgt_frames.rend(); ++it)
            if (it->bytes.size() >= 26 && it->bytes[0] == kDeauth)
                return (uint16_t)(it->bytes[24] | (it->bytes[25] << 8));
        return 0;
    }
    bool authorized()
    {
        ieee80211_node* ni = ieee80211_node_lookup(&ic()->ic_sta, cfg.mac.data());
        bool a = ni && (ni->ni_flags & IEEE80211_NODE_AUTH);
        if (ni)
            ieee80211_node_unref(ni);
        return a;
    }
    // Runs until the record reaches the state (or the time runs out).
    void run_until(sim_peers::ScriptedAmpPeer& peer, BTAMP_CONN* r, uint8_t s, int max_ms)
    {
        for (int t = 0; t < max_ms && state(r) != s; t += 10)
            run(peer, 10);
    }

    sim_peers::AmpPeerConfig cfg;
    Mac me{};
    btamp_conn_slots slots{};
    BTAMP_CONN* (&records)[BTAMP_CONN_RECORDS] = slots.records;
    Notices notices;
};

TEST_F(MgmtBtampConn, JoiningSideProbesJoinsAuthenticatesAssociatesAndAuthorizes)
{
    sim_peers::ScriptedAmpPeer peer(cfg);
    BTAMP_CONN* r = create(true);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0, memcmp(r->node->ni_essid, "AMP-02-a3-00-00-00-01", 21));
    EXPECT_EQ(21, r->node->ni_esslen);
    EXPECT_TRUE(r->node->ni_flags & IEEE80211_NODE_BTAMP);
    ASSERT_EQ(0, wlan_btamp_conn_sm_start(r));
    EXPECT_EQ(kAlreadyRunning, wlan_btamp_conn_sm_start(r)) << "a second start";
    run(peer, 300);
    EXPECT_EQ(BTAMP_CONN_STATE_AUTHORIZED, state(r));
    EXPECT_EQ((Notices{{1, 0}}), notices);
    EXPECT_EQ((std::vector<uint8_t>{kProbeReq, kAuth, kAssocReq}), sent_to_peer());
    EXPECT_EQ(std::vector<Mac>{me}, peer.authenticated());
    EXPECT_EQ(std::vector<Mac>{me}, peer.associated());
    EXPECT_TRUE(authorized());
}

TEST_F(MgmtBtampConn, WaitingSideIsAuthorizedOnThePeersRequests)
{
    BTAMP_CONN* r = create(false);
    sim_peers::ScriptedAmpPeer peer(cfg);
    ASSERT_NE(nullptr, r);
    EXPECT_FALSE(r->node->ni_flags & IEEE80211_NODE_BTAMP);
    ASSERT_EQ(0, wlan_btamp_conn_sm_start(r));
    run(peer, 50);
    EXPECT_EQ(BTAMP_CONN_STATE_AUTH, state(r)) << "the waiting side sends nothing first";
    EXPECT_TRUE(sent_to_peer().empty());
    exchange(peer, {peer.authenticate_into(me)});
    run(peer, 20);
    EXPECT_EQ(BTAMP_CONN_STATE_ASSOC, state(r));
    exchange(peer, {peer.associate(me)});
    run(peer, 20);
    EXPECT_EQ(BTAMP_CONN_STATE_AUTHORIZED, state(r));
    EXPECT_EQ((Notices{{1, 0}}), notices);
    EXPECT_EQ((std::vector<uint16_t>{0}), peer.auth_answers());
    EXPECT_EQ((std::vector<uint16_t>{0}), peer.assoc_answers());
    EXPECT_TRUE(authorized());
}

TEST_F(MgmtBtampConn, SilentPeerTimesOutThreeAuthenticationsThenGivesUp)
{
    sim_peers::ScriptedAmpPeer peer(cfg);
    peer.set_silent(true);   // beacons, answers nothing
    BTAMP_CONN* r = create(true);
    ASSERT_EQ(0, wlan_btamp_conn_sm_start(r));
    run(peer, 1000);
    EXPECT_EQ((Notices{{2, 1}}), notices);
    EXPECT_EQ(3, sent(kAuth)) << "three attempts, no fourth";
    EXPECT_EQ(BTAMP_CONN_STATE_INIT, state(r));
    EXPECT_TRUE(btamp_conn_is_flag4_clear(r));
    run(peer, 1000);
    EXPECT_EQ(3, sent(kAuth));
    EXPECT_EQ(1u, notices.size());
}

struct WaitCase {
    const char* name;
    bool authenticate_first;
    uint8_t waits_in;
};

class MgmtBtampConnWait : public MgmtBtampConn, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(MgmtBtampConnWait, WaitingSideGivesUpAfterNineSeconds)
{
    BTAMP_CONN* r = create(false);
    sim_peers::ScriptedAmpPeer peer(cfg);
    ASSERT_EQ(0, wlan_btamp_conn_sm_start(r));
    run(peer, 20);
    if (GetParam().authenticate_first) {
        exchange(peer, {peer.authenticate_into(me)});
        run(peer, 20);
    }
    ASSERT_EQ(GetParam().waits_in, state(r));
    const int64_t t0 = plat::now_ms();
    run(peer, 8900);
    EXPECT_TRUE(notices.empty()) << "not before 9000 ms";
    run(peer, 200);
    EXPECT_EQ((Notices{{2, 1}}), notices);
    EXPECT_EQ(BTAMP_CONN_STATE_INIT, state(r));
    EXPECT_LT(plat::now_ms() - t0, 9200);
}

INSTANTIATE_TEST_SUITE_P(States, MgmtBtampConnWait,
                         ::testing::Values(WaitCase{"Auth", false, BTAMP_CONN_STATE_AUTH},
                                           WaitCase{"Assoc", true, BTAMP_CONN_STATE_ASSOC}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MgmtBtampConn, JoinCompletionWithAFailureChangesNothing)
{
    BTAMP_CONN* r = create(true);
    ASSERT_EQ(0, wlan_btamp_conn_sm_start(r));
    plat::run_for_ms(10);
    ASSERT_EQ(BTAMP_CONN_STATE_JOIN, state(r));
    IEEE80211_DELIVER_EVENT_MLME(vap, mlme_join_complete_infra, 5, vap);
    plat::run_for_ms(100);
    EXPECT_EQ(BTAMP_CONN_STATE_JOIN, state(r));
    EXPECT_EQ(0, sent(kAuth));
    plat::run_for_ms(9000);
    EXPECT_EQ((Notices{{2, 1}}), notices) << "the join's own timeout ends it";
}

TEST_F(MgmtBtampConn, StopDuringAssociationDeauthenticatesWithReasonThree)
{
    BTAMP_CONN* r = create(false);
    sim_peers::ScriptedAmpPeer peer(cfg);
    ASSERT_EQ(0, wlan_btamp_conn_sm_start(r));
    run(peer, 20);
    exchange(peer, {peer.authenticate_into(me)});
    run(peer, 20);
    ASSERT_EQ(BTAMP_CONN_STATE_ASSOC, state(r));
    ASSERT_EQ(0, wlan_btamp_conn_sm_stop(r, 0x13));
    EXPECT_EQ(kAlreadyRunning, wlan_btamp_conn_sm_stop(r, 0x13)) << "already being stopped";
    run(peer, 20);
    EXPECT_EQ(BTAMP_CONN_STATE_INIT, state(r));
    EXPECT_EQ(1, sent(kDeauth));
    EXPECT_EQ(3, last_deauth_reason());
    EXPECT_EQ((Notices{{3, 0x13}}), notices);
    EXPECT_EQ(kAlreadyRunning, wlan_btamp_conn_sm_stop(r, 1)) << "stopped";
    EXPECT_EQ((int32_t)0xC000000D, wlan_btamp_conn_sm_start(r)) << "once stopping, never again";
}

TEST_F(MgmtBtampConn, PeersDeauthenticationEndsTheLinkWithThree)
{
    sim_peers::ScriptedAmpPeer peer(cfg);
    BTAMP_CONN* r = create(true);
    ASSERT_EQ(0, wlan_btamp_conn_sm_start(r));
    run_until(peer, r, BTAMP_CONN_STATE_AUTHORIZED, 500);
    ASSERT_EQ(BTAMP_CONN_STATE_AUTHORIZED, state(r));
    notices.clear();
    exchange(peer, {peer.deauthenticate(me, 1)});
    run(peer, 20);
    EXPECT_EQ(BTAMP_CONN_STATE_INIT, state(r));
    EXPECT_EQ((Notices{{3, 3}}), notices);
    EXPECT_EQ(0, sent(kDeauth)) << "nothing sent back";
}

TEST_F(MgmtBtampConn, StopWhileAuthorizedDeauthenticatesAndReportsTheReason)
{
    sim_peers::ScriptedAmpPeer peer(cfg);
    BTAMP_CONN* r = create(true);
    ASSERT_EQ(0, wlan_btamp_conn_sm_start(r));
    run_until(peer, r, BTAMP_CONN_STATE_AUTHORIZED, 500);
    notices.clear();
    ASSERT_EQ(0, wlan_btamp_conn_sm_stop(r, 0x16));
    run(peer, 20);
    EXPECT_EQ((Notices{{3, 0x16}}), notices);
    EXPECT_EQ(3, last_deauth_reason());
}

TEST_F(MgmtBtampConn, HoldKeepsThePeerAuthorizedAndLeavingUnauthorizesIt)
{
    sim_peers::ScriptedAmpPeer peer(cfg);
    BTAMP_CONN* r = create(true);
    ASSERT_EQ(0, wlan_btamp_conn_sm_start(r));
    run_until(peer, r, BTAMP_CONN_STATE_AUTHORIZED, 500);
    ieee80211_sm_post_event(r->hsm, BTAMP_CONN_EVENT_HOLD, 0, nullptr);
    plat::run_for_ms(10);
    EXPECT_EQ(BTAMP_CONN_STATE_AUTHORIZED_HOLD, state(r));
    EXPECT_TRUE(authorized());
    exchange(peer, {peer.deauthenticate(me, 1)});
    run(peer, 20);
    EXPECT_EQ(BTAMP_CONN_STATE_INIT, state(r));
}

TEST_F(MgmtBtampConn, StopOfARecordNeverStartedIsRefused)
{
    BTAMP_CONN* r = create(true);
    EXPECT_EQ(kAlreadyRunning, wlan_btamp_conn_sm_stop(r, 1));
    EXPECT_EQ((int32_t)0xC000000D, wlan_btamp_conn_sm_start(nullptr));
    EXPECT_EQ((int32_t)0xC000000D, wlan_btamp_conn_sm_stop(nullptr, 1));
    EXPECT_TRUE(notices.empty());
}

TEST_F(MgmtBtampConn, RecordsAreFoundByPeerOrByState)
{
    BTAMP_CONN* r = create(true);
    const uint8_t other[6] = {2, 0xA3, 0, 0, 0, 9};
    BTAMP_CONN* q = wlan_btamp_conn_sm_create(vap, &slots, other, 0);
    ASSERT_NE(nullptr, q);
    records[3] = q;
    EXPECT_EQ(q, btamp_conn_find_peer(records, other, 0));
    EXPECT_EQ(r, btamp_conn_find_peer(records, cfg.mac.data(), 0));
    EXPECT_EQ(r, btamp_conn_find_peer(records, nullptr, BTAMP_CONN_STATE_INIT)) << "the first in that state";
    EXPECT_EQ(nullptr, btamp_conn_find_peer(records, nullptr, BTAMP_CONN_STATE_ASSOC));
    EXPECT_EQ(0, ieee80211_btamp_wds_learn(nullptr, vap, other, 1));
}

}  // namespace
}  // namespace umac_test
