// The client protocol fed from its three contexts at once: the OS layer's
// requests at PASSIVE (join parameters, CONNECT_TO, reset, the device
// information that rebuilds the association element), the owner's frames
// from the receive path's deferred routines, while the machine runs its
// deliveries in work items and its timers fire. The stress mode interleaves
// them on two processors and ThreadSanitizer reports what nothing orders;
// afterwards a reset leaves the module idle with no request, handler or
// scan left over.
#include <gtest/gtest.h>

#include "kdl/os/win_nwf/kdl_print.h"
#include "tests/support/concurrent.h"
#include "tests/umac/scan/p2p_client_fixture.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"

namespace umac_test {
namespace {

constexpr int kRounds = 40;

// The fake print sink records lines unlocked: the contexts here print nothing.
class P2pProtClientConcurrent : public P2pProtClientTest {
protected:
    void SetUp() override
    {
        P2pProtClientTest::SetUp();
        for (uint32_t category : {(uint32_t)IEEE80211_MSG_P2P, (uint32_t)IEEE80211_MSG_SCAN}) {
            kdl_print_mask_set_bit(ic()->ic_print.mask, category, false);
            kdl_print_mask_set_bit(cli_vap->iv_print.mask, category, false);
            kdl_print_mask_set_bit(vap_->iv_print.mask, category, false);
        }
    }
};

TEST_F(P2pProtClientConcurrent, RequestsFramesAndTimersAtOnceLeaveOneConsistentMachine)
{
    group();
    run(1);
    int connects = 0, resets = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        if (round % 3 == 2) {
            EXPECT_EQ(kPending, wlan_p2p_prot_client_reset(&client));
            resets++;
            return;
        }
        join(81, 6, 0, 1, round % 2);
        EXPECT_EQ(0, wlan_p2p_prot_client_connect_to(&client));
        connects++;
        EXPECT_EQ(0, wlan_p2p_prot_client_set_param(&client, WLAN_P2P_CLIENT_CONFIG_METHODS, (uint32_t)round));
    };
    steps.timer_dpc = [&](int round) { owner_frame(2, round % 2 ? 2 : 1); };
    steps.interrupt_dpc = [&](int) { owner_frame(1, 0, 32); };
    kel_test::run_concurrently(steps, kRounds);

    ASSERT_EQ(kPending, wlan_p2p_prot_client_reset(&client));
    run(1000);
    EXPECT_EQ(0u, wlan_p2p_prot_client_is_reset_complete(&client));
    EXPECT_EQ(P2P_CLIENT_IDLE, state());
    EXPECT_EQ(0u, m->have_connect_to_req);
    EXPECT_EQ(0u, client.handler_mask) << "no handler of a finished search left";
    EXPECT_EQ(0u, m->scan_ctx.scan_requested);
    EXPECT_LE(done.size(), (size_t)connects) << "at most one completion a request";
    for (const auto& d : done)
        EXPECT_TRUE(d.second == 0 || d.second == kEnded || d.second == kFailed) << std::hex << d.second;
    EXPECT_GT(resets, 0);
    EXPECT_GT(done.size(), 0u) << "requests were searched and ended";
    const size_t n = done.size();
    run(P2P_CLIENT_CONNECT_TIMEOUT_MS + 1000);
    EXPECT_EQ(n, done.size()) << "no connect timer left running";
    // The element holds the last configuration methods the OS layer set.
    const std::vector<uint8_t> chain = [&] {
        std::vector<uint8_t> out(ieee80211_app_ies_len(cli_vap, 3));
        ieee80211_add_app_ies(cli_vap, 3, out.data());
        return out;
    }();
    ASSERT_GE(chain.size(), 22u);
    EXPECT_EQ(0, chain[20]);
    EXPECT_EQ(kRounds - 1, chain[21]) << "round 39 set them last";
}

}  // namespace
}  // namespace umac_test
