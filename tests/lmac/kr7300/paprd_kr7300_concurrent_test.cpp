// PA pre-distortion runs started by the calibration (PASSIVE) while the
// transmit completions (the interrupt's deferred routine) carry them on and
// end them, on the real kr7300 hardware layer and the simulated chip's
// trainer: the busy flag hands the run's state from one side to the other.
#include <gtest/gtest.h>

#include <vector>

#include "tests/lmac/kr7300/paprd_kr7300_fixture.h"
#include "tests/support/concurrent.h"

namespace {

using kel_test::PaprdKr7300;

size_t free_training_buffers(kel_dev* sc)
{
    size_t n = 0;
    for (LIST_ENTRY* e = sc->sc_paprdbuf.Flink; e != &sc->sc_paprdbuf; e = e->Flink)
        n++;
    return n;
}

// Every measurement fits no curve, so each run ends at its first frame's
// completion and the next calibration starts another: a run starts only
// once the last has ended (one chain-0 frame each, the buffers all back),
// and neither side touches the run's state while the other owns it.
TEST_F(PaprdKr7300, CalibrationsWhileTheCompletionsEndTheRunsStartEachOnceTheLastHasEnded)
{
    model_->arm_all(std::vector<sim::PaprdBin>(23));
    const size_t buffers = free_training_buffers(sc_);
    constexpr int kRounds = 40;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) {
        // The short calibration due again, as its timer would find it.
        sc_->sc_cal_done = 0;
        sc_->sc_cal_short_time = os_get_timestamp_ms() - 2000;
        kel_calibrate(sc_);
    };
    steps.interrupt_dpc = [&](int) { sc_->sc_ops.tx_tasklet(sc_); };
    kel_test::run_concurrently(steps, kRounds);
    service();

    const std::vector<uint32_t> chains = chains_of_frames(0);
    EXPECT_GT(chains.size(), 1u) << "runs ended and others started";
    for (uint32_t c : chains)
        EXPECT_EQ(1u, c) << "each run's one frame trains chain 0";
    EXPECT_EQ(chains.size(), (size_t)model_->trainings());
    EXPECT_EQ(0, sc_->sc_paprd_busy) << "the last run ended";
    EXPECT_EQ(buffers, free_training_buffers(sc_));
    EXPECT_FALSE(any_enabled());
}

}  // namespace
