// The vap's device-layer pause state (the last pause told to the device
// layer, tested and set under the vap's lock) driven from a PASSIVE thread
// (forced pauses of the vap and their undoing) and from deferred routines
// (the multi-channel pause of the vaps of the channel left, with the
// node-pause option, their unpause on return, and the device-layer pause
// itself) at once. Whatever the interleaving, each change of the state
// reaches the device layer once: its pauses and unpauses add up to the
// recorded state. The stress mode interleaves them on two processors,
// ThreadSanitizer reports what the vap's lock does not order.
#include <atomic>

#include "tests/support/concurrent.h"
#include "tests/umac/resmgr_oc_fixture.h"
#include "umac/vap/ieee80211_vap_pause.h"

namespace umac_test {
namespace {

constexpr int kRounds = 60;

class LmacPauseConcurrent : public OcTest {
protected:
    void SetUp() override
    {
        OcTest::SetUp();
        lmac_on = lmac_off = nodes = 0;
        ic()->ic_vap_lmac_pause_control = [](ieee80211_radio*, ieee80211_vap*, int pause) {
            (pause ? lmac_on : lmac_off).fetch_add(1);
            return 0;
        };
        ic()->ic_vap_pause_control = [](ieee80211_radio*, ieee80211_vap*, int, uint32_t) { return 0; };
        ic()->ic_vap_nodes_pause_control = [](ieee80211_radio*, ieee80211_vap*, int, uint32_t) {
            nodes.fetch_add(1);
            return 0;
        };
        ic()->ic_ocs_node_pause = 1;
    }
    // The device layer's view: paused when it was told more pauses than
    // unpauses (never more than one ahead).
    static int device_paused() { return lmac_on.load() - lmac_off.load(); }

    static std::atomic<int> lmac_on, lmac_off, nodes;
};

std::atomic<int> LmacPauseConcurrent::lmac_on{0};
std::atomic<int> LmacPauseConcurrent::lmac_off{0};
std::atomic<int> LmacPauseConcurrent::nodes{0};

TEST_F(LmacPauseConcurrent, ForcedAndMultiChannelPausesTellTheDeviceLayerEachChangeOnce)
{
    // An access point on channel 11 (its ordinary pause completes at once)
    // beside a station on channel 1; several channels share the radio.
    ieee80211_vap* ap = oc_vap(IEEE80211_M_HOSTAP, 11);
    oc_vap(IEEE80211_M_STA, 1, 100, -(int64_t)kBi / 2);
    ieee80211_resmgr_change_state(rm(), IEEE80211_RESMGR_STATE_BSSCHAN);
    settle();
    ASSERT_EQ(1, ieee80211_resmgr_oc_scheduler_change_state(rm(), 1));
    int forced = 0, multichan = 0, direct = 0;

    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        if (round % 2 == 0) {
            forced += ieee80211_vap_force_pause(ap) == 0;
        } else {
            ieee80211_vap_force_unpause(ap);
        }
    };
    steps.interrupt_dpc = [&](int round) {
        if (round % 2 == 0) {
            multichan += ieee80211_resmgr_oc_pause_vaps(ap);
        } else {
            ieee80211_resmgr_oc_unpause_vaps(ap);
        }
    };
    steps.timer_dpc = [&](int round) {
        // A late unpause from the single-channel path, and its pause.
        ieee80211_resgmr_lmac_vap_pause_control(ap, round % 3 == 0);
        direct++;
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    EXPECT_EQ(kRounds / 2, forced) << "each forced pause found the vap unforced";
    EXPECT_EQ(kRounds / 2, multichan);
    EXPECT_EQ(kRounds, direct);
    EXPECT_EQ(0, ap->iv_force_pause_count);
    EXPECT_EQ(0, ap->iv_pause_count);
    const int recorded = priv(ap)->rv_lmac_paused;
    EXPECT_TRUE(recorded == 0 || recorded == 1) << recorded;
    EXPECT_EQ(recorded, device_paused()) << "pauses " << lmac_on.load() << ", unpauses " << lmac_off.load();
    EXPECT_GT(lmac_on.load(), 0);

    // Once quiet, an unpause brings both to 0 and a second one is not told.
    ieee80211_resgmr_lmac_vap_pause_control(ap, 0);
    const int off = lmac_off.load();
    ieee80211_resgmr_lmac_vap_pause_control(ap, 0);
    EXPECT_EQ(off, lmac_off.load());
    EXPECT_EQ(0, priv(ap)->rv_lmac_paused);
    EXPECT_EQ(0, device_paused());
}

}  // namespace
}  // namespace umac_test
