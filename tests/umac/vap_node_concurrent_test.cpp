// What a BT-AMP port's peers and its BSS stop share below the port, driven
// from several contexts at once: a station's node left by two contexts (a
// BSS stop's sweep and a peer's end), and the vap's second extended flag
// word, whose DFS-wait bit the vap's state machine changes from the context
// that posts a vap event while the channel set reads it and configuration
// changes other bits. The stress mode interleaves them on two processors;
// ThreadSanitizer reports what the node lock and the interlocked word do not
// order.
#include <atomic>

#include "tests/support/concurrent.h"
#include "tests/umac/umac_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace umac_test {
namespace {

constexpr int kRounds = 40;

// ---- a node left from two contexts ------------------------------------------

class NodeLeaveConcurrent : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        ap = create_vap(IEEE80211_M_HOSTAP);
    }
    ieee80211_node* joined(uint8_t who, int round)
    {
        const uint8_t mac[6] = {0x02, 0x00, 0x44, who, (uint8_t)(round >> 8), (uint8_t)round};
        ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, ap, mac);
        if (ni && ieee80211_node_assoc_join(ni) != 0) {
            ieee80211_node_unref(ni);
            return nullptr;
        }
        return ni;
    }
    ieee80211_vap* ap = nullptr;
};

TEST_F(NodeLeaveConcurrent, ANodeLeftFromTwoContextsLeavesOnceAndIsCountedOnce)
{
    // A station that stays: the counts must come back to it alone.
    ieee80211_node* stays = joined(0xFF, 0);
    ASSERT_NE(nullptr, stays);
    const uint16_t stays_aid = stays->ni_associd;

    // The thread joins a station, hands it over and leaves it; the deferred
    // routines take it and leave it too. The thread waits until the taker's
    // leave is over before the next join, so only leaves of one node meet.
    std::atomic<ieee80211_node*> handed{nullptr};
    std::atomic<int> removals{0};
    std::atomic<int> joins{0};
    std::atomic<int> taken{0};   // hand-overs whose leave is over
    auto leave = [&](ieee80211_node* ni) {
        removals.fetch_add(ieee80211_node_leave(ni));
        ieee80211_node_unref(ni);
    };
    auto take_and_leave = [&](int) {
        if (ieee80211_node* ni = handed.exchange(nullptr)) {
            leave(ni);
            taken.fetch_add(1);
        }
    };
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        ieee80211_node* ni = joined(1, round);
        if (!ni)
            return;
        const int handovers = joins.fetch_add(1) + 1;
        handed.store(ieee80211_node_addref(ni));
        leave(ni);
        for (int i = 0; i < 200 && taken.load() < handovers; i++)
            NdisMSleep(50);
        if (ieee80211_node* left = handed.exchange(nullptr)) {   // no taker came
            leave(left);
            taken.fetch_add(1);
        }
    };
    steps.timer_dpc = take_and_leave;
    steps.interrupt_dpc = take_and_leave;
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    EXPECT_EQ(kRounds, joins.load());
    EXPECT_EQ(joins.load(), removals.load()) << "each node out of the table once";
    EXPECT_EQ(1, (int)ap->iv_sta_assoc) << "each leave counted once";
    EXPECT_EQ(1, (int)ic()->ic_assoc_count);
    EXPECT_EQ(stays_aid, stays->ni_associd);
    // The ids the stations had are free again: the next one gets the first
    // after the staying station's.
    ieee80211_node* next = joined(2, 0);
    ASSERT_NE(nullptr, next);
    EXPECT_EQ((stays_aid & 0x3FFF) + 1, next->ni_associd & 0x3FFF);
    ieee80211_node_leave(next);
    ieee80211_node_unref(next);
    ieee80211_node_leave(stays);
    ieee80211_node_unref(stays);
}

// ---- the second extended flag word --------------------------------------------

class VapFlagWordConcurrent : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        vap = create_vap(IEEE80211_M_BTAMP);
    }
    ieee80211_vap* vap = nullptr;
};

TEST_F(VapFlagWordConcurrent, DfsWaitChannelSetAndConfigurationShareTheWordWithoutLosingBits)
{
    kel_test::ConcurrentSteps steps;
    // The port's defaults: the channel, and a bit of the word by parameter.
    steps.passive = [&](int round) {
        wlan_set_channel(vap, (round & 1) ? 6 : 11);
        wlan_vap_param_set(vap, 76, (uint32_t)(round & 1));
    };
    // A vap event's context: into DFS wait and out again.
    steps.timer_dpc = [&](int round) {
        ieee80211_state_event(vap, (round & 1) ? IEEE80211_VAP_EVENT_DFS_WAIT_CANCEL : IEEE80211_VAP_EVENT_DFS_WAIT);
    };
    // Another bit of the word from a deferred routine.
    steps.interrupt_dpc = [&](int round) {
        if (round & 1)
            ieee80211_vap_set_rrm_flag(vap);
        else
            ieee80211_vap_clear_rrm_flag(vap);
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    // Each context's last step stands: none was lost to another's change.
    const uint32_t word = ieee80211_vap_flags_ext2(vap);
    EXPECT_EQ((uint32_t)IEEE80211_S_INIT, ieee80211_vap_state_get(vap));
    EXPECT_FALSE(word & IEEE80211_FEXT2_DFS_WAIT) << "out of DFS wait";
    EXPECT_TRUE(word & IEEE80211_FEXT2_BSS_TRANSITION);
    EXPECT_TRUE(word & IEEE80211_FEXT2_RRM);
    ieee80211_state_event(vap, IEEE80211_VAP_EVENT_DFS_WAIT);
    EXPECT_TRUE(ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_DFS_WAIT);
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_channel(vap, 6));
    EXPECT_EQ(6, vap->iv_bsschan->ic_ieee) << "a waiting vap takes the channel at once";
    ieee80211_state_event(vap, IEEE80211_VAP_EVENT_DFS_WAIT_CANCEL);
}

}  // namespace
}  // namespace umac_test
