// The PAL's message queue and transmit queue are fed from DISPATCH-level
// paths (timer routines, completion and receive paths) while the worker and
// the host's threads use them at PASSIVE; the transmit frame pool hands
// frames out at PASSIVE while send completions give them back at DISPATCH.
#include <atomic>
#include <mutex>
#include <vector>

#include "ndis/btamp/amp_pal_host.h"
#include "pal/pal_txq.h"
#include "tests/pal/pal_fixture.h"
#include "tests/support/concurrent.h"

namespace {

using pal_test::PalTest;

class PalConcurrentTest : public PalTest {};

// Each context sends its own control code, 40 times, so a message lost or handled twice shows as a
// wrong count for that code. The empty queue head at the end shows that nothing was left waiting.
TEST_F(PalConcurrentTest, MessagesPostedFromEveryContextAreEachHandledOnce)
{
    ASSERT_EQ(0, start_pal());
    constexpr int kRounds = 40;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) { EXPECT_EQ(0, control(0x222118)); };
    steps.timer_dpc = [&](int) { EXPECT_EQ(0, control(0x22211C)); };
    steps.interrupt_dpc = [&](int) { EXPECT_EQ(0, control(0x222128)); };
    kel_test::run_concurrently(steps, kRounds);
    // The run posts 3 * 40 = 120 messages, and 130 cycles leave ten to spare even if the worker
    // takes only one message a cycle.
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
    // The atomic counter gives the frames cookies 1 to 90 without repeats, whichever context
    // sends. Refusals are only counted here, since the lambda also runs in the DPCs, and are
    // checked after the run.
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
        // The stop follows the send of round 15 and the start follows that of round 20, so the
        // passive sends of rounds 16 to 20 meet a stopped queue. They too must return 0, as the
        // test expects no refusal.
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
    // How many frames the stop catches depends on timing, so only the sum of both outcomes is
    // fixed: 90.
    EXPECT_EQ(total, fake().count(16) + fake().count(18)) << "every frame sent or given back, once";
    EXPECT_EQ(0, refused.load());
}

// The status callback is a plain function and can't capture a test's local, hence a counter at
// file scope. It is atomic because both DPCs complete frames, and the test resets it before use.
std::atomic<int> g_completed{0};

uint32_t count_completion(PAL_CONTEXT*, uint32_t, uint8_t)
{
    g_completed++;
    return 0;
}

TEST_F(PalConcurrentTest, PoolFramesTakenAndCompletedAtOnceAreEachBackOnce)
{
    ASSERT_EQ(0, start_pal());
    AMP_HOST host{};
    host.tx_status = count_completion;
    ctx()->amp_host = &host;
    amp_tx_pool_init(ctx(), &host.pool);
    ASSERT_EQ(AMP_TX_FRAMES, host.pool.free_count);
    g_completed = 0;
    std::mutex lock;
    std::vector<PNET_BUFFER_LIST> in_flight;
    std::atomic<int> taken{0};
    constexpr int kRounds = 60;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        for (int i = 0; i < 2; i++) {
            PAL_TX_DESC d{};
            d.context = ctx();
            d.cookie = (uint32_t)(round * 2 + i);
            d.length = 64;
            if (amp_tx_frame_alloc(&host.pool, &d) != 0)
                continue;
            auto* nbl = (PNET_BUFFER_LIST)d.packet;
            // The completion is given only the buffer list and a status, so the descriptor has to
            // travel in the list's context area.
            std::memcpy(nbl->Context, &d, sizeof d);
            taken++;
            std::lock_guard<std::mutex> g(lock);
            in_flight.push_back(nbl);
        }
    };
    auto complete = [&](int) {
        PNET_BUFFER_LIST nbl = nullptr;
        {
            // The mutex guards only the test's own list and is released before the completion is
            // called, so it does not serialise the pool's take and give-back paths.
            std::lock_guard<std::mutex> g(lock);
            if (in_flight.empty())
                return;
            nbl = in_flight.back();
            in_flight.pop_back();
        }
        Amp11PalSendComplete(nbl, 0);
    };
    steps.timer_dpc = complete;
    steps.interrupt_dpc = complete;
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();
    // A completion step that finds the list empty returns without work, so frames may be left
    // over. They are completed here, without the lock because the concurrent steps have ended;
    // otherwise the counts below would not match.
    for (PNET_BUFFER_LIST nbl : in_flight)
        Amp11PalSendComplete(nbl, 0);
    EXPECT_EQ(taken.load(), g_completed.load()) << "every frame completed once";
    EXPECT_EQ(AMP_TX_FRAMES, host.pool.free_count);
    EXPECT_EQ(0u, host.pool.busy_count);
    amp_tx_pool_free(ctx(), &host.pool);
    // The host is a local of this test, so the context must drop its pointer before the host goes
    // out of scope.
    ctx()->amp_host = nullptr;
}

}  // namespace
