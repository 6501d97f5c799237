// The kr7100 structures its interrupt path shares with deferred and passive
// callers, driven from them at once (in the stress and ThreadSanitizer
// lists): the pending-queue bitmap.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "hal/kr7100/kr7100_txq.h"
#include "tests/hal/kr7100/kr7100_fixture.h"
#include "tests/support/concurrent.h"

namespace {

using kr7100_test::Kr7100Test;

constexpr uint32_t kImr = 0x00A0;

class Kr7100Concurrent : public Kr7100Test {
protected:
    void SetUp() override
    {
        Kr7100Test::SetUp();
        make_chip(chip_of(5, 4));
        new_state();
        kh()->kh_caps.hc_total_queues = 10;
    }
};

/* Between the interrupt path (the translation adds the queues of S0/S1)
   and the deferred or passive collection: every raise is collected exactly
   once, none lost to an interleaving. */
TEST_F(Kr7100Concurrent, PendingQueuesSurviveTheInterruptAndTheCollectorAtOnce)
{
    constexpr int kRounds = 400;
    std::atomic<uint32_t> outstanding{0};
    uint32_t raised[10] = {}, collected[10] = {};
    chip().bus().poke(0x0024, 1);
    chip().bus().poke(kImr, 0x40);
    kel_test::ConcurrentSteps steps;
    steps.interrupt_dpc = [&](int round) {
        const uint32_t q = (uint32_t)round % 10;
        if (outstanding.load() & (1u << q))
            return;
        outstanding.fetch_or(1u << q);
        raised[q]++;
        chip().raise(0x40, 1u << q);
        uint32_t flags = 0;
        kh()->kh_get_pending_interrupts(kh(), &flags, 0, 0, false);
    };
    steps.passive = [&](int) {
        uint32_t want = 0x3FF;
        kh()->kh_get_tx_intr_queue(kh(), &want);
        for (uint32_t q = 0; q < 10; q++)
            if (want & (1u << q)) {
                collected[q]++;
                outstanding.fetch_and(~(1u << q));
            }
    };
    kel_test::run_concurrently(steps, kRounds);
    uint32_t rest = 0x3FF;
    kh()->kh_get_tx_intr_queue(kh(), &rest);
    for (uint32_t q = 0; q < 10; q++)
        if (rest & (1u << q))
            collected[q]++;
    for (uint32_t q = 0; q < 10; q++)
        EXPECT_EQ(collected[q], raised[q]) << "queue " << q;
    EXPECT_GT(std::accumulate(raised, raised + 10, 0u), 10u);
}

}  // namespace
