// The kr7100 structures its interrupt path shares with deferred and passive
// callers, driven from them at once (in the stress and ThreadSanitizer
// lists): the pending-queue bitmap, and the noise-immunity state.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "hal/kr7100/kr7100_ani.h"
#include "hal/kr7100/kr7100_txq.h"
#include "ndis/kel_hw.h"
#include "platform/sim_control.h"
#include "sim/chip/pci_config.h"
#include "tests/fakes/fake_mp_interrupt.h"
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
        kh()->kh_caps.kh_num_tx_queues = 10;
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

/* ---- the noise-immunity state ---------------------------------------------------------- */

/* A chip with noise immunity on, its interrupt connected: the interrupt
   routine takes the MIB interrupt at the device level, as the device layer's
   interrupt routine does. */
class Kr7100AniConcurrent : public Kr7100Test {
protected:
    void SetUp() override
    {
        Kr7100Test::SetUp();
        kel_fake::reset_interrupt_handle();
        config_.kc_common.kc_ani_enable = 1;
        make_chip(chip_of(10, 5, 0x62));
        ASSERT_NE(attach(), nullptr);
        chan_.channel = 2412;
        chan_.channel_flags = CHANNEL_G;
        kh()->kh_curchan = &chan_;
        kh()->kh_opmode = HAL_M_STA;
        osdev_.MiniportAdapterHandle = &adapter_token_;
        osdev_.Adapter = reinterpret_cast<MP_ADAPTER*>(&adapter_record_);
        kh()->kh_osdev = &osdev_;
        plat::register_adapter_device(&adapter_token_, &pci_, kLine);
        ASSERT_EQ(kel_test::connect_interrupt(&adapter_token_, this, isr, nullptr, &intr_), NDIS_STATUS_SUCCESS);
        kel_fake::set_interrupt_handle(intr_);
        kr7100AniReset(kh(), true);
        ASSERT_NE(nullptr, k()->kh_aniCurState);
    }
    void TearDown() override
    {
        if (intr_)
            NdisMDeregisterInterruptEx(intr_);
        plat::unregister_adapter_device(&adapter_token_);
        kel_fake::reset_interrupt_handle();
        if (k()) {
            kh()->kh_osdev = nullptr;
            kh()->kh_curchan = nullptr;
        }
        Kr7100Test::TearDown();
    }
    static BOOLEAN isr(NDIS_HANDLE ctx, PBOOLEAN queue_dpc, PULONG)
    {
        auto* self = static_cast<Kr7100AniConcurrent*>(ctx);
        kel_hal_node_stats ns{};
        self->kh()->kh_process_mib_intr(self->kh(), &ns);
        self->mib_interrupts_++;
        *queue_dpc = FALSE;
        return TRUE;
    }

    static constexpr int kLine = 41;
    static constexpr uint32_t kPhyCount1 = 0x812C, kPhyCount2 = 0x8134, kCycles = 0x80F8;
    kel_hal_chan_entry chan_{};
    sim::PciConfig pci_{0x30};
    HW_BUS_INFO osdev_{};
    int adapter_token_ = 0;
    int adapter_record_ = 0;
    NDIS_HANDLE intr_ = nullptr;
    int mib_interrupts_ = 0;   // by the interrupt routine only
};

/* The calibration's poll (a timer's deferred routine), the receive path's
   PHY-error count (an interrupt's deferred routine), resets (a thread) and
   the MIB interrupt with its counters at their limit (the device level)
   move the same channel state: its levels stay in their ranges and every
   error counted on the receive path is in the statistics. */
TEST_F(Kr7100AniConcurrent, PollErrorCountResetAndMibInterruptShareTheChannelState)
{
    constexpr int kRounds = 60;
    const int64_t start = plat::now_100ns();
    for (int i = 0; i < kRounds; i++)
        plat::schedule_device_event(start + 9000 * (i + 1), [this] {
            chip().bus().poke(kPhyCount1, 0xC00000);
            chip().bus().poke(kPhyCount2, 0xC00000 - 200);
            plat::raise_interrupt(kLine);
        });
    const uint32_t errors_before = k()->kh_aniStats.cck_phy_errors;
    uint32_t counted = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) { kr7100AniReset(kh(), (round & 3) != 0); };
    steps.timer_dpc = [&](int) {
        chip().bus().poke(kCycles, chip().bus().peek(kCycles) + 150 * 44000);
        kel_hal_node_stats ns{};
        ns.ns_rssi[0] = 20 * 128;
        kh()->kh_ani_kr_poll(kh(), &ns, nullptr);
    };
    steps.interrupt_dpc = [&](int) {
        for (int i = 0; i < 8; i++) {
            kr7100AniCountPhyError(kh(), 25);
            counted++;
        }
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::run_for_ms(1);
    plat::quiesce();

    EXPECT_GT(mib_interrupts_, 0);
    const kel_hal_ani_state* st = k()->kh_aniCurState;
    ASSERT_NE(nullptr, st);
    EXPECT_LE(st->noise_level, 4);
    EXPECT_LE(st->spur_level, 7);
    EXPECT_LE(st->firstep_level, 2);
    EXPECT_GE(k()->kh_aniStats.cck_phy_errors - errors_before, counted) << "a counted error was lost";
}

}  // namespace
