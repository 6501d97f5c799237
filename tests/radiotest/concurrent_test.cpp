// The event lists between the tool's requests and the interrupt routine:
// the chip interrupts on its own schedule while the tool arms and fetches;
// under the stress mode the routine runs on the other processor too. Every
// interrupt is either fetched or counted as dropped, one-shot entries fire
// once, and nothing is lost or left. The tool's requests come from a
// system thread too, so that ThreadSanitizer holds them against the
// interrupt routine.
#include "tests/radiotest/radiotest_fixture.h"
#include "tests/support/concurrent.h"

namespace radiotest_test {
namespace {

class Concurrent : public RadioTest {
protected:
    // The chip raises its interrupt count times, period (100 ns units) apart,
    // with cause 0x1 and 0x3 by turns.
    void interrupt_every(int64_t period, int count)
    {
        const int64_t start = plat::now_100ns();
        for (int i = 0; i < count; i++)
            plat::schedule_device_event(start + period * (i + 1), [this, i] {
                wlan_regs_->poke(0xC0, i % 2 ? 0x3 : 0x1);
                plat::raise_interrupt(kWlanLine);
            });
    }
    // Fetches until the fired list is empty, counting repeating and one-shot
    // entries.
    void drain(host::WdmHost::Handle* h)
    {
        for (;;) {
            host::IoReply r = fetch(h);
            if (data(r, 1) != 1)
                return;
            (data(r, 3) ? repeating_ : one_shots_)++;
        }
    }
    int repeating_ = 0, one_shots_ = 0;
};

TEST_F(Concurrent, InterruptsWhileTheToolFetches)
{
    bring_up_wlan();
    host::WdmHost::Handle* h = open();
    ASSERT_NE(nullptr, h);
    wlan_regs_->poke(0x4020, 100);
    wlan_regs_->poke(0x4008, 1);
    ASSERT_EQ(0u, result(arm(h, 0x1, true, 1)));
    for (uint32_t i = 0; i < 3; i++)
        ASSERT_EQ(0u, result(arm(h, 0x2, false, 100 + i)));

    constexpr int kInterrupts = 40;
    const int64_t start = plat::now_100ns();
    interrupt_every(1000, kInterrupts);
    while (plat::now_100ns() < start + 1000 * (kInterrupts + 2)) {
        drain(h);
        plat::run_for_us(37);
    }
    plat::quiesce();
    drain(h);
    const size_t delivered = plat::interrupts_delivered(kWlanLine);
    EXPECT_EQ((size_t)kInterrupts, delivered);
    EXPECT_EQ(delivered, (size_t)repeating_ + g_TarvSlots[0]->dropped) << "fetched or counted";
    EXPECT_EQ(3, one_shots_);
    EXPECT_EQ(1u, g_TarvSlots[0]->armed.count);
    EXPECT_EQ(0u, g_TarvSlots[0]->fired.count);
}

TEST_F(Concurrent, TheToolClosesWhileTheChipInterrupts)
{
    bring_up_wlan();
    wlan_regs_->poke(0x4020, 100);
    wlan_regs_->poke(0x4008, 1);
    wlan_regs_->poke(0xC0, 0x1);
    const int64_t start = plat::now_100ns();
    for (int i = 0; i < 30; i++)
        plat::schedule_device_event(start + 700 * (i + 1), [] { plat::raise_interrupt(kWlanLine); });
    const size_t entries = plat::outstanding_allocations_with_tag(TARV_POOL_TAG);
    for (int round = 0; round < 3; round++) {
        host::WdmHost::Handle* h = open();
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(0u, result(arm(h, 0x1, true)));
        ASSERT_EQ(0u, result(arm(h, 0x1, false)));
        plat::run_for_us(500);
        close(h);
        EXPECT_EQ(entries, plat::outstanding_allocations_with_tag(TARV_POOL_TAG)) << "round " << round;
        EXPECT_EQ(0u, g_TarvSlots[0]->fired.count);
    }
    plat::quiesce();
}

// The tool arms and fetches from its own thread while the chip interrupts:
// the event lists are changed on both sides only under the interrupt's spin
// lock, every interrupt is fetched or counted as dropped and each one-shot
// entry fires once or still waits.
TEST_F(Concurrent, TheToolsThreadArmsAndFetchesWhileTheChipInterrupts)
{
    bring_up_wlan();
    host::WdmHost::Handle* h = open();
    ASSERT_NE(nullptr, h);
    wlan_regs_->poke(0x4020, 100);
    wlan_regs_->poke(0x4008, 1);
    ASSERT_EQ(0u, result(arm(h, 0x1, true, 1)));

    constexpr int kRounds = 40;
    constexpr int kInterrupts = 60;
    interrupt_every(2500, kInterrupts);
    int armed = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        if (round % 8 == 0 && result(arm(h, 0x2, false, 100 + round)) == 0)
            armed++;
        drain(h);
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::run_for_ms(1);
    plat::quiesce();
    drain(h);

    const size_t delivered = plat::interrupts_delivered(kWlanLine);
    EXPECT_EQ((size_t)kInterrupts, delivered);
    EXPECT_EQ(delivered, (size_t)repeating_ + g_TarvSlots[0]->dropped) << "fetched or counted";
    EXPECT_EQ(kRounds / 8, armed);
    EXPECT_EQ(armed, one_shots_ + (int)g_TarvSlots[0]->armed.count - 1) << "each one-shot entry fired once or waits";
    EXPECT_EQ(0u, g_TarvSlots[0]->fired.count);
    close(h);
}

}  // namespace
}  // namespace radiotest_test
