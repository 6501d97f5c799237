// The event lists between the tool's requests and the interrupt routine:
// the chip interrupts on its own schedule while the tool arms and fetches;
// under the stress mode the routine runs on the other processor too. Every
// interrupt is either fetched or counted as dropped, one-shot entries fire
// once, and nothing is lost or left.
#include "tests/radiotest/radiotest_fixture.h"

namespace radiotest_test {
namespace {

class Concurrent : public RadioTest {};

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
    for (int i = 0; i < kInterrupts; i++)
        plat::schedule_device_event(start + 1000 * (i + 1), [this, i] {
            wlan_regs_->poke(0xC0, i % 2 ? 0x3 : 0x1);
            plat::raise_interrupt(kWlanLine);
        });
    int repeating = 0, one_shots = 0;
    auto drain = [&] {
        for (;;) {
            host::IoReply r = fetch(h);
            if (data(r, 1) != 1)
                return;
            (data(r, 3) ? repeating : one_shots)++;
        }
    };
    while (plat::now_100ns() < start + 1000 * (kInterrupts + 2)) {
        drain();
        plat::run_for_us(37);
    }
    plat::quiesce();
    drain();
    const size_t delivered = plat::interrupts_delivered(kWlanLine);
    EXPECT_EQ((size_t)kInterrupts, delivered);
    EXPECT_EQ(delivered, (size_t)repeating + g_TarvSlots[0]->dropped) << "fetched or counted";
    EXPECT_EQ(3, one_shots);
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

}  // namespace
}  // namespace radiotest_test
