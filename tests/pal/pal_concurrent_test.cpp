// The PAL's message queue and transmit queue are fed from DISPATCH-level
// paths (timer routines, completion and receive paths) while the worker and
// the host's threads use them at PASSIVE.
#include <atomic>

#include "pal/pal_txq.h"
#include "tests/pal/pal_fixture.h"
#include "tests/support/concurrent.h"

namespace {

using pal_test::PalTest;

class PalConcurrentTest : public PalTest {};

TEST_F(PalConcurrentTest, MessagesPostedFromEveryContextAreEachHandledOnce)
{
    ASSERT_EQ(0, start_pal());
    constexpr int kRounds = 40;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) { EXPECT_EQ(0, control(0x222118)); };
    steps.timer_dpc = [&](int) { EXPECT_EQ(0, control(0x22211C)); };
    steps.interrupt_dpc = [&](int) { EXPECT_EQ(0, control(0x222128)); };
    kel_test::run_concurrently(steps, kRounds);
    cycles(3 * kRounds + 10);
    EXPECT_EQ(kRounds, fake().count(3));
    EXPECT_EQ(kRounds, fake().count(4));
    EXPECT_EQ(kRounds, fake().count(9));
    EXPECT_EQ(nullptr, ctx()->msg_head);
}

TEST_F(PalConcurrentTest, FramesQueuedFromEveryContextEachLeaveOnce)
{
    ASSERT_EQ(0, start_pal());
    constexpr int kRounds = 30;
    std::atomic<uint32_t> next{1};
    std::atomic<int> refused{0};
    auto send = [&](int) {
        PAL_TX_DESC d{};
        d.context = ctx();
        d.cookie = next++;
        if (pal_txq_send(&ctx()->txq, &d) != 0)
            refused++;
    };
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        send(round);
        if (round == kRounds / 2)
            pal_txq_stop(&ctx()->txq);   // the radio goes while frames flow
        if (round == kRounds / 2 + 5)
            pal_txq_start(&ctx()->txq);
    };
    steps.timer_dpc = send;
    steps.interrupt_dpc = send;
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();
    const int total = 3 * kRounds;
    EXPECT_EQ(total, fake().count(16) + fake().count(18)) << "every frame sent or given back, once";
    EXPECT_EQ(0, refused.load());
}

}  // namespace
