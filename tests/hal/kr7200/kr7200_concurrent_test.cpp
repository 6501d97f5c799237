// The kr7200 structures its interrupt path shares with deferred and passive
// callers, driven from them at once (in the stress and ThreadSanitizer
// lists): the pending-queue bitmap.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "hal/kr7200/kr7200_interrupt.h"
#include "hal/kr7200/kr7200_txq.h"
#include "platform/sim_control.h"
#include "tests/hal/kr7200/kr7200_fixture.h"
#include "tests/support/concurrent.h"

namespace {

using kr7200_test::Kr7200Test;

class Kr7200Concurrent : public Kr7200Test {
protected:
    void SetUp() override
    {
        Kr7200Test::SetUp();
        ASSERT_NE(new_state(), nullptr);
        kh()->kh_caps.kh_num_tx_queues = 10;
        chan_ = entry(2412, CHANNEL_G);
        kh()->kh_curchan = &chan_;
    }
    sim::Kr7200Dma& dma() { return chip().dma(); }

    kel_hal_chan_entry chan_{};
};

/* The pending-queue bitmap between the interrupt path (the translation adds
   the queues of S0/S1) and the deferred or passive collection: every raise
   is collected exactly once, none lost to an interleaving. */
TEST_F(Kr7200Concurrent, PendingQueuesSurviveTheInterruptAndTheCollectorAtOnce)
{
    constexpr int kRounds = 400;
    std::atomic<uint32_t> outstanding{0};
    uint32_t raised[10] = {}, collected[10] = {};
    chip().bus().poke(KR7200_IER, 1);
    chip().bus().poke(0x00A0, 0x40);
    kel_test::ConcurrentSteps steps;
    steps.interrupt_dpc = [&](int round) {
        const uint32_t q = (uint32_t)round % 10;
        if (outstanding.load() & (1u << q))
            return;
        outstanding.fetch_or(1u << q);
        raised[q]++;
        dma().raise(0x40, 1u << q);
        uint32_t flags = 0;
        kr7200IsInterruptPending(kh());
        kr7200GetPendingInterrupts(kh(), &flags, 0, 0, false);
    };
    steps.passive = [&](int) {
        uint32_t want = 0x3FF;
        kr7200GetTxIntrQueue(kh(), &want);
        for (uint32_t q = 0; q < 10; q++)
            if (want & (1u << q)) {
                collected[q]++;
                outstanding.fetch_and(~(1u << q));
            }
    };
    kel_test::run_concurrently(steps, kRounds);
    uint32_t rest = 0x3FF;
    kr7200GetTxIntrQueue(kh(), &rest);
    for (uint32_t q = 0; q < 10; q++)
        if (rest & (1u << q))
            collected[q]++;
    for (uint32_t q = 0; q < 10; q++)
        EXPECT_EQ(collected[q], raised[q]) << "queue " << q;
    EXPECT_GT(std::accumulate(raised, raised + 10, 0u), 10u);
}

}  // namespace
