// BT-AMP links: authentication answered like an access point, the
// authentication request and its completion, peer beacons (protection,
// implicit join). Sent frames go through the frame oracle (suite name
// Mgmt*).
#include <cstring>
#include <vector>

#include "platform/sim_control.h"
#include "tests/fakes/fake_frame.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/umac/umac_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kPeer[6] = {0x00, 0x0A, 0x4B, 0x00, 0x0A, 0x01};

struct Heard {
    std::vector<std::pair<int, int>> slots;   // (slot, status)
};
const ieee80211_mlme_handler_table kTable = {
    .mlme_join_complete_infra = [](void* c, int32_t st, wlan_if_t) { ((Heard*)c)->slots.push_back({0, st}); },
    .mlme_join_complete_adhoc = nullptr,
    .mlme_auth_complete = [](void* c, int32_t st, wlan_if_t) { ((Heard*)c)->slots.push_back({2, st}); },
    .mlme_assoc_req_tx = nullptr,
    .mlme_assoc_complete = nullptr,
    .mlme_reassoc_complete = nullptr,
    .mlme_deauth_complete = nullptr,
    .mlme_disassoc_complete = nullptr,
    .mlme_auth_indication = [](void* c, const uint8_t*, uint16_t st) { ((Heard*)c)->slots.push_back({8, st}); },
    .mlme_deauth_indication = nullptr,
    .mlme_assoc_indication = nullptr,
    .mlme_reassoc_indication = nullptr,
    .mlme_disassoc_indication = nullptr,
    .mlme_ibss_merge_start_indication = nullptr,
    .mlme_ibss_merge_completion_indication = nullptr,
    .mlme_channel_switch_indication = nullptr,
};

uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

class MgmtBtamp : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        amp = create_vap(IEEE80211_M_BTAMP);
        give_bss_node(amp);
        chan = ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11G);
        ic()->ic_curchan = amp->iv_bsschan = amp->iv_bss->ni_chan = chan;
        amp->iv_state_flags |= IEEE80211_VAP_STARTED | IEEE80211_VAP_READY;
        amp->iv_mlme->im_connection_up = 1;
        peer = ieee80211_node_clone_bss(amp, kPeer);
        ASSERT_NE(nullptr, peer);
        memcpy(peer->ni_bssid, kPeer, 6);
        ASSERT_EQ(0, ieee80211_vap_register_mlme_events(amp, &heard, &kTable));
    }
    void TearDown() override
    {
        ieee80211_vap_unregister_mlme_events(amp, &heard, &kTable);
        if (peer)
            ieee80211_node_unref(peer);
        UmacTest::TearDown();
    }
    bool peer_in_table()
    {
        ieee80211_node* ni = ieee80211_node_lookup(&ic()->ic_sta, kPeer);
        if (ni)
            ieee80211_node_unref(ni);
        return ni != nullptr;
    }
    void auth(uint16_t alg, uint16_t seq, uint16_t status = 0)
    {
        Bytes f(24, 0);
        f[0] = 0xB0;
        memcpy(&f[4], amp->iv_myaddr, 6);
        memcpy(&f[10], kPeer, 6);
        memcpy(&f[16], kPeer, 6);
        kel_fake::TestFrame t(f);
        mlme_recv_auth_btamp(peer, alg, seq, status, nullptr, 0, &t.buf);
    }
    // The last authentication sent: (sequence, status), (0, 0) for none.
    std::pair<int, int> last_auth()
    {
        for (auto it = fake().mgt_frames.rbegin(); it != fake().mgt_frames.rend(); ++it)
            if (it->bytes.size() >= 30 && it->bytes[0] == 0xB0)
                return {le16(&it->bytes[26]), le16(&it->bytes[28])};
        return {0, 0};
    }
    void beacon(kel_fake::FakeScanEntry& se, const uint8_t* bssid)
    {
        Bytes f(24, 0);
        f[0] = 0x80;
        memset(&f[4], 0xFF, 6);
        memcpy(&f[10], kPeer, 6);
        memcpy(&f[16], bssid, 6);
        kel_fake::TestFrame t(f);
        ieee80211_recv_beacon_btamp(peer, &t.buf, 0x80, nullptr, se.get());
    }

    ieee80211_vap* amp = nullptr;
    ieee80211_node* peer = nullptr;
    ieee80211_chan* chan = nullptr;
    Heard heard;
};

TEST_F(MgmtBtamp, OpenSequence1IsAnsweredAndIndicatedWithZero)
{
    auth(0, 1);
    EXPECT_EQ((std::pair<int, int>{2, 0}), last_auth());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{8, 0}}), heard.slots);
    EXPECT_TRUE(peer_in_table());
}

TEST_F(MgmtBtamp, SharedKeyAndUnknownAlgorithmsGet13AndThePeerLeaves)
{
    auth(1, 1);
    EXPECT_EQ((std::pair<int, int>{2, 13}), last_auth());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{8, 13}}), heard.slots);
    EXPECT_FALSE(peer_in_table());
    EXPECT_EQ(0u, amp->iv_mgmt_rx.stats.is_rx_auth_unsupported);
    auth(3, 1);
    EXPECT_EQ(1u, amp->iv_mgmt_rx.stats.is_rx_auth_unsupported);
}

TEST_F(MgmtBtamp, UnrequestedSequence3Gets14AndThePeerLeaves)
{
    auth(0, 3);
    EXPECT_EQ((std::pair<int, int>{4, 14}), last_auth());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{8, 14}}), heard.slots);
    EXPECT_FALSE(peer_in_table());
}

TEST_F(MgmtBtamp, RequestedAuthenticationCompletesOnSequence2Once)
{
    const uint8_t unknown[6] = {0x00, 0x0A, 0x4B, 0x00, 0x0A, 0x77};
    EXPECT_EQ(0x3FFFFFF3, ieee80211_mlme_auth_request_btamp(amp, unknown, 1000, nullptr));
    EXPECT_EQ(MLME_REQ_NONE, amp->iv_mlme->im_request_type);

    ASSERT_EQ(0, ieee80211_mlme_auth_request_btamp(amp, kPeer, 1000, nullptr));
    EXPECT_EQ((std::pair<int, int>{1, 0}), last_auth());
    EXPECT_EQ(MLME_REQ_AUTH, amp->iv_mlme->im_request_type);
    const size_t sent = fake().mgt_frames.size();
    auth(0, 4);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{8, 0}}), heard.slots) << "another sequence changes nothing";
    auth(0, 2, 0);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{8, 0}, {2, 0}, {8, 0}}), heard.slots);
    EXPECT_EQ(MLME_REQ_NONE, amp->iv_mlme->im_request_type);
    EXPECT_EQ(0, amp->iv_mlme->im_expected_auth_seq);
    EXPECT_EQ(sent, fake().mgt_frames.size()) << "the requester does not answer";
    EXPECT_TRUE(peer_in_table());
}

TEST_F(MgmtBtamp, TimeoutCompletesOnceAndALateSequence2IsUnrequested)
{
    ASSERT_EQ(0, ieee80211_mlme_auth_request_btamp(amp, kPeer, 100, nullptr));
    plat::run_for_ms(150);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 16}}), heard.slots);
    heard.slots.clear();
    auth(0, 2, 0);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{8, 14}}), heard.slots) << "no second completion";
    EXPECT_EQ((std::pair<int, int>{3, 14}), last_auth());
}

TEST_F(MgmtBtamp, UseProtectionFromAPeerSetsProtectionOnce)
{
    kel_fake::FakeScanEntry se = kel_fake::make_scan_entry(kPeer, chan, {'a'});
    kel_fake::add_element(se, 1, {0x82, 0x84, 0x0C, 0x18});
    se.erp = 0x02 | 0x04;
    beacon(se, kPeer);
    EXPECT_TRUE(ic()->ic_flags & IEEE80211_F_USEPROT);
    EXPECT_TRUE(ic()->ic_flags & IEEE80211_F_USEBARKER);
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 31));
    EXPECT_EQ(0x06, peer->ni_erp);
    EXPECT_EQ(0x82, peer->ni_minrate) << "1 Mb/s, basic bit kept";
    beacon(se, kPeer);
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 31));

    ic()->ic_flags &= ~(uint32_t)IEEE80211_F_USEPROT;
    ic()->ic_erp_fixed = 1;
    se.erp = 0x02;
    beacon(se, kPeer);
    EXPECT_FALSE(ic()->ic_flags & IEEE80211_F_USEPROT) << "the configuration keeps the protection";
}

TEST_F(MgmtBtamp, PeerBeaconsCompleteTheJoinUntilAnAssociationIdExists)
{
    kel_fake::FakeScanEntry se = kel_fake::make_scan_entry(kPeer, chan, {'a'});
    const uint8_t other[6] = {0x02, 0, 0, 0, 0, 1};
    beacon(se, other);
    EXPECT_TRUE(heard.slots.empty());
    beacon(se, kPeer);
    beacon(se, kPeer);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 0}, {0, 0}}), heard.slots);
    peer->ni_associd = 0xC001;
    beacon(se, kPeer);
    EXPECT_EQ(2u, heard.slots.size());
    peer->ni_associd = 0;
}

}  // namespace
}  // namespace umac_test
