// The words the interrupt routine shares with PASSIVE paths and the deferred
// routine, driven from both sides at once: the interrupt mask that
// wake-on-wireless wake-up restores while the routine filters causes with
// it, the in-flight counts a reset waits on, and the first and second flag
// words, whose bits the routine sets while configuration, scan and
// wake-on-wireless paths change others. ThreadSanitizer reports an access
// nothing orders; the stress mode interleaves the two sides on two
// processors.
#include "lmac/kel_dev_core.h"
#include "lmac/kel_settings.h"
#include "lmac/kel_wow.h"
#include "platform/shared_field.h"
#include "tests/fakes/fake_lmac_hal.h"
#include "tests/fakes/fake_lmac_services.h"
#include "tests/lmac/txrx_fixture.h"
#include "tests/support/concurrent.h"

namespace lmac_test {
namespace {

constexpr int kRounds = 31;

class IntrConcurrentTest : public TxRxTest {
protected:
    void up()
    {
        cap(37);  // wake-on-wireless
        attach_dev();
        open_dev();
        hal_state().quiet = true;
        kel_fake::services().set.quiet = true;
    }
    void TearDown() override
    {
        if (sc)
            hal_state().quiet = false;
        kel_fake::services().set.quiet = false;
        TxRxTest::TearDown();
    }
    // The interrupt routine for these causes, on the calling context.
    uint32_t raise(uint32_t causes)
    {
        hal_state().causes = causes;
        hal_state().intr_pending = true;
        return sc->sc_ops.intr(sc);
    }
};

// Wake-up puts back the mask arming saved while receive interrupts already
// arrive; the routine filters each with the mask it reads, whole.
TEST_F(IntrConcurrentTest, WakeUpRestoresTheMaskWhileTheInterruptRoutineFiltersWithIt)
{
    up();
    kel_wow_info* wow = sc->sc_wow_info;
    ASSERT_NE(nullptr, wow);
    const uint32_t open_mask = kel_dev_imask(sc);
    ASSERT_TRUE(open_mask & KEL_INT_RX);
    wow->saved_imask = open_mask;
    plat::mark_shared_field(&sc->sc_imask, sizeof sc->sc_imask);

    uint32_t answers[3] = {};
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) {
        kel_dev_set_imask(sc, KEL_INT_GLOBAL);  // as arming leaves it
        EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.wow_wakeup(sc));
    };
    steps.interrupt_dpc = [&](int) {
        const uint32_t r = raise(KEL_INT_RX);
        answers[r < 2 ? r : 2]++;
    };
    kel_test::run_concurrently(steps, kRounds);

    EXPECT_EQ(0u, answers[2]) << "every interrupt is the device's";
    EXPECT_EQ(open_mask, kel_dev_imask(sc)) << "the saved mask back whole";
    EXPECT_EQ(1u, raise(KEL_INT_RX)) << "receive scheduled after the wake-up";
}

// Reset start waits for the interrupt and deferred routines in flight while
// both keep running and counting themselves in and out.
TEST_F(IntrConcurrentTest, TheResetWaitReadsTheCountsTheRoutinesChange)
{
    up();
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) {
        kel_reset_hold_and_wait(sc);
        EXPECT_EQ(0, kel_reset_wait_intr_dpc_finished(sc));
        InterlockedDecrement(&sc->sc_hold_reset);
    };
    steps.interrupt_dpc = [&](int) {
        if (raise(KEL_INT_TX) == 1)
            sc->sc_ops.handle_intr(sc);
    };
    kel_test::run_concurrently(steps, kRounds);

    EXPECT_EQ(0, ReadAcquire(&sc->sc_intr_cnt));
    EXPECT_EQ(0, ReadAcquire(&sc->sc_dpc_cnt));
    EXPECT_EQ(0, ReadAcquire(&sc->sc_inuse_cnt));
    EXPECT_EQ(0, ReadAcquire(&sc->sc_hold_reset));
}

// The routine records network-sleep wake events (receive abort, TSF out of
// range: first word) and a beacon miss while armed (second word) as the
// configuration turns aggregation and the receive STBC field on and off:
// neither side loses the other's bits.
TEST_F(IntrConcurrentTest, TheInterruptRoutinesFlagBitsAndTheConfigurationsLoseNoChange)
{
    up();
    const uint32_t causes[] = {KEL_INT_BMISC, KEL_INT_TSFOOR, KEL_INT_BMISS};
    kel_dev_imask_change(sc, 0, KEL_INT_BMISC | KEL_INT_TSFOOR | KEL_INT_BMISS);
    ASSERT_FALSE(kel_dev_flags(sc) & KEL_F_PS_NO_RX_ABORT) << "the receive-abort event counts";
    kel_dev_word_set(&sc->sc_flags2, KEL_F2_WOW_SLEEP, true);
    plat::mark_shared_field(&sc->sc_flags, sizeof sc->sc_flags);
    plat::mark_shared_field(&sc->sc_flags2, sizeof sc->sc_flags2);

    uint32_t lost = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        const uint32_t on = (uint32_t)(round & 1) ^ 1u;
        const uint32_t stbc = on ? 2u : 1u;
        sc->sc_ops.set_config_param(sc, KEL_CFG_TX_AMPDU, &on, nullptr);
        sc->sc_ops.set_config_param(sc, KEL_CFG_RX_STBC, &stbc, nullptr);
        if (((kel_dev_flags(sc) & KEL_F_TX_AGGR) != 0) != (on != 0))
            lost++;
        if ((kel_dev_flags2(sc) & KEL_F2_RX_STBC_MASK) >> KEL_F2_RX_STBC_SHIFT != stbc)
            lost++;
    };
    steps.interrupt_dpc = [&](int round) {
        raise(causes[round % 3]);
        kel_dev_word_set(&sc->sc_flags, KEL_F_NETSLEEP_WAKE, false);
        kel_dev_word_set(&sc->sc_flags2, KEL_F2_WOW_SLEEP, true);
    };
    kel_test::run_concurrently(steps, kRounds);

    EXPECT_EQ(0u, lost) << "the interrupt routine wrote back a stale configuration bit";
    EXPECT_TRUE(kel_dev_flags(sc) & KEL_F_TX_AGGR) << "the last round turned aggregation on";
    EXPECT_EQ(2u, (kel_dev_flags2(sc) & KEL_F2_RX_STBC_MASK) >> KEL_F2_RX_STBC_SHIFT);
    EXPECT_TRUE(kel_dev_flags2(sc) & KEL_F2_WOW_BMISS) << "the beacon miss while armed kept";
}

}  // namespace
}  // namespace lmac_test
