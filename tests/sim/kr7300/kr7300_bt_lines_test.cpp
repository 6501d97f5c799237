// The Bluetooth side's lines into the simulated kr7300: pulses of a set
// width and period on the virtual clock, and edges per second, seen in the
// GPIO input register and raising the GPIO cause when the pin enters its
// armed level.
#include <gtest/gtest.h>

#include <memory>

#include "platform/kernel_api.h"
#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_bt_script.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/kr7300/kr7300_mci_model.h"
#include "tests/support/platform_fixture.h"

namespace {

// Drives one GPIO pin from a script and watches it through the input register and the cause bit.
// SetUp stacks a chip, an MCI model built on it and a script built on that. Each test then
// schedules line activity, steps the virtual clock and samples the pin between steps.
constexpr uint32_t kPin = 5;

class Kr7300BtLines : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        chip_ = std::make_unique<sim::Kr7300Chip>();
        mci_ = std::make_unique<sim::Kr7300Mci>(*chip_);
        script_ = std::make_unique<sim::BtScript>(*mci_);
    }
    void TearDown() override
    {
        // The platform is quiesced first, then the objects go in reverse order of construction,
        // because each was built on the one before.
        plat::quiesce();
        script_.reset();
        mci_.reset();
        chip_.reset();
        PlatformTest::TearDown();
    }
    uint32_t rd(uint32_t off) { return READ_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip_->base() + off)); }
    bool level() { return (rd(chip_->gpio_in_reg()) >> kPin) & 1; }
    // Cause bits sit 18 above the pin number, so pin 5 is bit 23.
    bool cause() { return (chip_->bus().peek(chip_->sync_cause_reg()) >> (kPin + 18)) & 1; }
    void clear_cause() { chip_->bus().poke(chip_->sync_cause_reg(), 0); }

    std::unique_ptr<sim::Kr7300Chip> chip_;
    std::unique_ptr<sim::Kr7300Mci> mci_;
    std::unique_ptr<sim::BtScript> script_;
};

TEST_F(Kr7300BtLines, PulsesHaveTheirWidthAndPeriodAndRaiseTheArmedLevel)
{
    // Start 1000, width 1100, period 3750, count 2: high from 1000 to 2100 us and again from 4750
    // to 5850 us. The samples fall at 999, 1001, 2099, 2101, 4751 and 5951 us.
    script_->line_pulses(kPin, 1000, 1100, 3750, 2);
    plat::run_for_us(999);
    EXPECT_FALSE(level());
    EXPECT_FALSE(cause());
    plat::run_for_us(2);
    EXPECT_TRUE(level()) << "the first rise at 1000 us";
    EXPECT_TRUE(cause()) << "high is the armed level (polarity 0)";
    clear_cause();
    plat::run_for_us(1098);
    EXPECT_TRUE(level());
    plat::run_for_us(2);
    EXPECT_FALSE(level()) << "1100 us wide";
    EXPECT_FALSE(cause()) << "leaving the armed level raises nothing";
    plat::run_for_us(3750 - 1100);
    EXPECT_TRUE(level()) << "the next one a period later";
    plat::run_for_us(1200);
    EXPECT_FALSE(level());
    plat::run_for_us(10000);
    EXPECT_FALSE(level()) << "two pulses only";
}

TEST_F(Kr7300BtLines, EdgesPerSecondSpreadEvenly)
{
    uint32_t rises = 0;
    bool was = false;
    script_->line_edges(kPin, 0, 25, 2);
    // 25 rises a second for 2 s make 50, and 2100 steps leave 100 ms to spare.
    for (int step = 0; step < 2100; step++) {
        plat::run_for_ms(1);
        const bool now = level();
        rises += now && !was;
        was = now;
    }
    EXPECT_EQ(50u, rises);
}

}  // namespace
