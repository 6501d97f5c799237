// What a BT-AMP port's peers and its BSS stop share below the port, driven
// from several contexts at once: a station's node left by two contexts (a
// BSS stop's sweep and a peer's end), the vap's association ids claimed by
// stations joining from three contexts, the flag word and the TIM between
// configuration, the power-save queues and the beacon update, and the vap's second extended flag
// word, whose DFS-wait bit the vap's state machine changes from the context
// that posts a vap event while the channel set reads it and configuration
// changes other bits. The stress mode interleaves them on two processors;
// ThreadSanitizer reports what the node lock and the interlocked word do not
// order.
#include <atomic>
#include <functional>

#include "kdl/os/win_nwf/wbuf.h"
#include "tests/support/concurrent.h"
#include "tests/umac/umac_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/frame/ieee80211_beacon.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/vap/ieee80211_vap_create.h"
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
    // Context 0 the thread, 1 the timer's routine, 2 the interrupt's.
    static void run_from_three_contexts(const std::function<void(int who, int round)>& step)
    {
        kel_test::ConcurrentSteps steps;
        steps.passive = [&](int round) { step(0, round); };
        steps.timer_dpc = [&](int round) { step(1, round); };
        steps.interrupt_dpc = [&](int round) { step(2, round); };
        kel_test::run_concurrently(steps, kRounds);
        plat::quiesce();
    }
    // The last station of each context leaves.
    static void leave_all(ieee80211_node* (&mine)[3])
    {
        for (ieee80211_node*& ni : mine) {
            ASSERT_NE(nullptr, ni);
            ieee80211_node_leave(ni);
            ieee80211_node_unref(ni);
            ni = nullptr;
        }
    }
    // The context's last station leaves and a new one, shaped by `shape`,
    // joins `vap` in its place.
    static void rejoin(ieee80211_node*& mine, ieee80211_vap* vap, const uint8_t (&mac)[6],
                       const std::function<void(ieee80211_node*)>& shape)
    {
        if (ieee80211_node* ni = mine) {
            mine = nullptr;
            ieee80211_node_leave(ni);
            ieee80211_node_unref(ni);
        }
        ieee80211_node* ni = ieee80211_alloc_node(&vap->iv_ic->ic_sta, vap, mac);
        if (!ni)
            return;
        shape(ni);
        if (ieee80211_node_assoc_join(ni) != 0) {
            ieee80211_node_unref(ni);
            return;
        }
        mine = ni;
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

// Stations join and leave the vap from three contexts at once (each holds
// one station at a time): no two stations associated together share an
// id, and every id and count comes back.
TEST_F(NodeLeaveConcurrent, StationsJoiningFromThreeContextsAtOnceGetDistinctIds)
{
    // Plain stations on a 5 GHz BSS: the ids and association counts are
    // all a join changes.
    ap->iv_bsschan = ieee80211_chan_lookup_freq(ic(), 5180, IEEE80211_CHAN_A);
    ASSERT_NE(nullptr, ap->iv_bsschan);
    std::atomic<uint16_t> held[3] = {};
    ieee80211_node* mine[3] = {};
    std::atomic<int> joins{0}, shared{0};
    auto step = [&](int who, int round) {
        if (ieee80211_node* ni = mine[who]) {
            held[who].store(0);
            mine[who] = nullptr;
            ieee80211_node_leave(ni);
            ieee80211_node_unref(ni);
        }
        ieee80211_node* ni = joined((uint8_t)who, round);
        if (!ni)
            return;
        mine[who] = ni;
        const uint16_t aid = ni->ni_associd & 0x3FFF;
        held[who].store(aid);
        joins.fetch_add(1);
        for (int other = 0; other < 3; other++)
            if (other != who && held[other].load() == aid)
                shared.fetch_add(1);
    };
    run_from_three_contexts(step);

    EXPECT_EQ(3 * kRounds, joins.load());
    EXPECT_EQ(0, shared.load()) << "two stations associated at once with one id";
    ASSERT_NO_FATAL_FAILURE(leave_all(mine));
    EXPECT_EQ(0, (int)ap->iv_sta_assoc);
    EXPECT_EQ(0, (int)ic()->ic_assoc_count);
    EXPECT_FALSE(wlan_vap_has_station(ap)) << "every id free again";
}

// Stations join and leave two access-point vaps of the radio at once (the
// first vap's from the thread and the timer's routine, the second's from the
// interrupt's), each under its own vap's locks: HT stations, greenfield and
// 40 MHz, needing the long slot time and without the 11g rates, on an 11g
// channel. The radio-wide counts follow them all and come back to 0. (A
// station vap on the radio keeps the slot time and protection as they are.)
TEST_F(NodeLeaveConcurrent, StationsOfTwoVapsJoiningAtOnceKeepTheRadioCountsWhole)
{
    ieee80211_vap* second = create_vap(IEEE80211_M_HOSTAP);
    ASSERT_NE(nullptr, second);
    ASSERT_NE(nullptr, create_vap(IEEE80211_M_STA));
    ieee80211_chan* g = ieee80211_chan_lookup_freq(ic(), 2437, IEEE80211_CHAN_PUREG);
    ASSERT_NE(nullptr, g);
    ap->iv_bsschan = second->iv_bsschan = g;
    ic()->ic_flags_ext |= IEEE80211_FEXT_HTASSOC;
    ieee80211_vap* vaps[3] = {ap, ap, second};
    ieee80211_node* mine[3] = {};
    std::atomic<int> joins{0};
    auto step = [&](int who, int round) {
        const uint8_t mac[6] = {0x02, 0x00, 0x45, (uint8_t)who, (uint8_t)(round >> 8), (uint8_t)round};
        rejoin(mine[who], vaps[who], mac, [](ieee80211_node* ni) {
            ni->ni_flags |= IEEE80211_NODE_HT;
            ni->ni_htcap |= 0x0010;                   // greenfield
            ni->ni_chwidth = 1;
            ni->ni_capinfo &= (uint16_t)~0x0400;       // no short slot time
            ni->ni_rates.rs_nrates = 0;                // no 11g rates
        });
        if (mine[who])
            joins.fetch_add(1);
    };
    run_from_three_contexts(step);

    EXPECT_EQ(3 * kRounds, joins.load());
    EXPECT_EQ(3, (int)ic()->ic_assoc_count);
    EXPECT_EQ(3, (int)ic()->ic_ht_count);
    EXPECT_EQ(3, (int)ic()->ic_ht_greenfield_count);
    EXPECT_EQ(3, (int)ic()->ic_ht40_count);
    EXPECT_EQ(3, (int)ic()->ic_long_slot_count);
    EXPECT_EQ(3, (int)ic()->ic_non_erp_count);
    ASSERT_NO_FATAL_FAILURE(leave_all(mine));
    EXPECT_EQ(0, (int)ic()->ic_assoc_count);
    EXPECT_EQ(0, (int)ic()->ic_ht_count);
    EXPECT_EQ(0, (int)ic()->ic_ht_greenfield_count);
    EXPECT_EQ(0, (int)ic()->ic_ht40_count);
    EXPECT_EQ(0, (int)ic()->ic_long_slot_count);
    EXPECT_EQ(0, (int)ic()->ic_non_erp_count);
}

// Stations of two access-point vaps that need protection and the long
// preamble join and leave, each vap's under its own node locks, while the
// radio's slot time is switched from a third context: every writer of the
// radio's flag word changes its own bits, so none may lose another's.
TEST_F(NodeLeaveConcurrent, ProtectionPreambleAndSlotTimeChangedAtOnceKeepEachOthersBits)
{
    ieee80211_vap* second = create_vap(IEEE80211_M_HOSTAP);
    ASSERT_NE(nullptr, second);
    ieee80211_chan* g = ieee80211_chan_lookup_freq(ic(), 2437, IEEE80211_CHAN_PUREG);
    ASSERT_NE(nullptr, g);
    ap->iv_bsschan = second->iv_bsschan = g;
    ic()->ic_protmode = 2;  // CTS to self
    ieee80211_vap* vaps[2] = {ap, second};
    ieee80211_node* mine[2] = {};
    auto step = [&](int who, int round) {
        if (who == 2) {
            ieee80211_set_shortslot(ic(), round & 1);
            return;
        }
        const uint8_t mac[6] = {0x02, 0x00, 0x46, (uint8_t)who, (uint8_t)(round >> 8), (uint8_t)round};
        rejoin(mine[who], vaps[who], mac, [](ieee80211_node* ni) {
            ni->ni_capinfo |= 0x0400;              // short slot time: leaves the slot time alone
            ni->ni_capinfo &= (uint16_t)~0x0020;   // no short preamble
            ni->ni_rates.rs_nrates = 0;            // no 11g rates: non-ERP
        });
    };
    run_from_three_contexts(step);

    // The slot-time context's last round was odd: short slot on.
    static_assert(kRounds % 2 == 0);
    EXPECT_TRUE(ieee80211_ic_flags_get(ic()) & IEEE80211_F_SHSLOT);
    ASSERT_NE(nullptr, mine[0]);
    ASSERT_NE(nullptr, mine[1]);
    EXPECT_EQ(2, (int)ic()->ic_non_erp_count);
    for (ieee80211_node*& ni : mine) {
        ieee80211_node_leave(ni);
        ieee80211_node_unref(ni);
        ni = nullptr;
    }
    EXPECT_EQ(0, (int)ic()->ic_non_erp_count);
    EXPECT_TRUE(ieee80211_ic_flags_get(ic()) & IEEE80211_F_SHSLOT);
}

// ---- the flag word and the TIM -----------------------------------------------

// Configuration changes the flag word at PASSIVE (privacy off, a bit by
// parameter) while the power-save queues of two stations set and clear
// their TIM bits, marking the TIM changed (one station's from the host's
// send path at PASSIVE, the other's from the receive path at DISPATCH), and
// the beacon is updated before each transmission (copying the bitmap,
// clearing the mark) at DISPATCH.
TEST_F(NodeLeaveConcurrent, ConfigurationTimBitsAndTheBeaconUpdateShareTheFlagWordWithoutLosingEither)
{
    ieee80211_node* bss = ap->iv_bss;
    ASSERT_NE(nullptr, bss);
    std::memcpy(bss->ni_essid, "kelap", 5);
    bss->ni_esslen = 5;
    bss->ni_intval = 100;
    ap->iv_dtim_period = 1;
    ASSERT_NE(nullptr, ap->iv_tim_bitmap);
    const uint32_t open = IEEE80211_AUTH_OPEN;
    ASSERT_EQ(0, wlan_set_authmodes(ap, &open, 1));
    ieee80211_beacon_offsets bo{};
    wbuf* beacon = ieee80211_beacon_alloc(bss, &bo);
    ASSERT_NE(nullptr, beacon);
    ieee80211_node* stations[2] = {joined(1, 0), joined(2, 0)};
    ASSERT_NE(nullptr, stations[0]);
    ASSERT_NE(nullptr, stations[1]);

    const uint32_t none = IEEE80211_CIPHER_NONE;
    ap->iv_flags |= IEEE80211_F_PRIVACY;
    bool param_on = false;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        if (round % 2 == 0) {
            ieee80211_ap_power_set_tim(stations[0], (round / 2) & 1);
        } else if (round % 4 == 1) {
            EXPECT_EQ(0, wlan_set_ucast_ciphers(ap, &none, 1));
        } else {
            param_on = (round & 4) != 0;
            wlan_vap_param_set(ap, 35, param_on ? 1 : 0);
        }
    };
    steps.timer_dpc = [&](int round) { ieee80211_ap_power_set_tim(stations[1], (round / 2) & 1); };
    steps.interrupt_dpc = [&](int) { ieee80211_beacon_update(bss, &bo, beacon, 0); };
    kel_test::run_concurrently(steps, kRounds + 1);
    plat::quiesce();

    EXPECT_FALSE(ap->iv_flags & IEEE80211_F_PRIVACY);
    EXPECT_EQ(param_on, !(ap->iv_flags & 0x10000000u)) << "the last parameter setting stands";
    ieee80211_beacon_update(bss, &bo, beacon, 0);
    const uint8_t* tim = bo.bo_tim;
    const uint32_t offset = tim[4] & 0xFEu, len = tim[1] - 3u;
    for (ieee80211_node* ni : stations) {
        const uint32_t aid = IEEE80211_NODE_AID(ni);
        const bool queued = (ap->iv_tim_bitmap[aid / 8] >> (aid % 8)) & 1;
        const bool announced =
            aid / 8 >= offset && aid / 8 - offset < len && ((tim[5 + aid / 8 - offset] >> (aid % 8)) & 1);
        EXPECT_EQ(queued, announced) << "station " << aid << ": the beacon's TIM lost a change";
    }
    for (ieee80211_node* ni : stations) {
        ieee80211_ap_power_set_tim(ni, 0);
        ieee80211_node_leave(ni);
        ieee80211_node_unref(ni);
    }
    ieee80211_node_unref(static_cast<ieee80211_node*>(beacon->node));
    MpWbufComplete(ic()->ic_osdev, beacon);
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
