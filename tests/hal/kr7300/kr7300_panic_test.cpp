// kr7300 baseband panic watchdog, the panic report, hang checks and card
// presence on the simulated chip.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hal/kr7300/kr7300.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;

// Runs the shared set-up before make(), so each test body starts with a chip and a handle and
// changes only the state it is about.
class Kr7300Panic : public Kr7300Test {
protected:
    void SetUp() override
    {
        Kr7300Test::SetUp();
        make();
    }
};

struct WatchdogCase {
    const char* desc;
    uint32_t ms;
    uint32_t flags;     // current channel, 0 for none
    uint32_t control1;
    const char* message;
};

class Kr7300Watchdog : public Kr7300Panic, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(Kr7300Watchdog, ArmsWithTheTimeoutInCountUnits)
{
    const WatchdogCase& c = GetParam();
    capture_prints();
    if (c.flags)
        kh()->kh_curchan = add_channel(2437, c.flags);
    kr_->kh_bb_panic_watchdog_ms = c.ms;
    // 0xF3 has bit 1 set and bit 2 clear, the reverse of what enabling leaves. The upper bits must
    // survive, so the expected 0xF5 also shows that the register is modified and not overwritten.
    chip().bus().poke(0xA7C8, 0xF3);
    kr7300_config_bb_panic_watchdog(kh());
    EXPECT_EQ(chip().bus().peek(0xA7C4), c.control1) << c.desc;
    EXPECT_EQ(chip().bus().peek(0xA7C8), 0xF5u) << "bit 1 cleared, bit 2 set";
    EXPECT_TRUE(printed(c.message));
}

// The low half of control1 is the count shifted left by 2 with bit 0 set. At 20 MHz the count is
// ms * 100 / 74, so 25 ms gives 33 and 0x85; the HT40 row fits a divisor of 37, giving 67 and
// 0x10D. The limit applies before the conversion: 10000 ms gives 13513 and 0xD325.
const WatchdogCase kWatchdog[] = {
    {"25 ms on a 20 MHz channel", 25, CHANNEL_G, 0xFFFF0085,
     "kr7300_config_bb_panic_watchdog: Enabled BB Panic Watchdog tmo=25ms"},
    {"25 ms on HT40", 25, CHANNEL_2GHZ | CHANNEL_HT40MINUS, 0xFFFF010D, "tmo=25ms"},
    {"no channel counts as 20 MHz", 85, 0, 0xFFFF0001 | (((85 * 100 / 74) << 2) & 0xFFFC), "tmo=85ms"},
    {"20000 ms is limited to 10000", 20000, CHANNEL_G, 0xFFFFD325, "tmo=10000ms"},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Watchdog, ::testing::ValuesIn(kWatchdog));

TEST_F(Kr7300Panic, ZeroTimeoutDisablesTheWatchdog)
{
    capture_prints();
    chip().bus().poke(0xA7C8, 0xFF);
    // Disabling clears bits 0 and 1 here, 0x87 to 0x84, and leaves the count above them in place.
    chip().bus().poke(0xA7C4, 0xFFFF0087);
    kr7300_config_bb_panic_watchdog(kh());
    EXPECT_EQ(chip().bus().peek(0xA7C8), 0xF9u);
    EXPECT_EQ(chip().bus().peek(0xA7C4), 0xFFFF0084u);
    EXPECT_TRUE(printed("Disabled BB Panic Watchdog tmo=0ms"));
}

TEST_F(Kr7300Panic, HandlerLatchesTheStatusAndClearsTheLatchBit)
{
    // The low digit F comes back as 7: the single write returns the value read with only bit 3
    // cleared, while the handle keeps the unmodified status for the report.
    chip().bus().poke(0xA7C0, 0x1234567F);
    log_registers();
    kr7300_handle_bb_panic(kh());
    EXPECT_EQ(kr_->kh_bb_panic_status, 0x1234567Fu);
    EXPECT_EQ(writes(), (std::vector<std::pair<uint32_t, uint32_t>>{{0xA7C0, 0x12345677}}));
}

TEST_F(Kr7300Panic, ReportOfTheRadarStatusPrintsAndReadsNothing)
{
    kr_->kh_bb_panic_status = 0x04000539;
    // Leaves a known text in the print buffer, so that a report which prints anything is noticed.
    kel_hal_print(kh(), "before");
    log_registers();
    kh()->kh_print_bb_panic_info(kh());
    EXPECT_STREQ(kel_hal_print_text(), "before");
    EXPECT_TRUE(chip().bus().log().empty());
    EXPECT_EQ(kr_->kh_pct_cycles, 0u) << "the busy snapshot is untouched";
}

TEST_F(Kr7300Panic, ReportReadsTheWatchdogRegistersAndAdvancesTheBusySnapshot)
{
    kr_->kh_bb_panic_status = 0x1234567F;
    chip().set_counter(sim::Kr7300Chip::kCycleCount, 777);
    log_registers();
    kh()->kh_print_bb_panic_info(kh());
    // The comparison is exact, so an added, dropped or reordered register read in the report fails
    // here.
    const std::vector<uint32_t> expect = {0x804C, 0xA7C8, 0xA7C4, 0xA204, 0x80F4, 0x80F0, 0x80EC, 0x80F8};
    EXPECT_EQ(reads(), expect);
    EXPECT_EQ(kr_->kh_pct_cycles, 777u);
    EXPECT_STREQ(kel_hal_print_text(), "==== BB update: done ====\n\n");
}

TEST_F(Kr7300Panic, HangChecksFindNothingAndReadNothing)
{
    kr_->kh_cap_mask = 0;
    log_registers();
    EXPECT_FALSE(kh()->kh_detect_bb_hang(kh()));
    EXPECT_FALSE(kh()->kh_detect_mac_hang(kh()));
    EXPECT_TRUE(chip().bus().log().empty());
}

struct PresenceCase {
    const char* desc;
    uint32_t srev;
    uint32_t mac, rev;   // the handle's
    bool present;
};

class Kr7300CardPresent : public Kr7300Panic, public ::testing::WithParamInterface<PresenceCase> {};

TEST_P(Kr7300CardPresent, ComparesTheRevisionWithAttach)
{
    const PresenceCase& c = GetParam();
    chip().set_silicon_revision(c.srev);
    kh()->kh_mac_version = c.mac;
    kh()->kh_mac_rev = (uint16_t)c.rev;
    EXPECT_EQ(kh()->kh_detect_card_present(kh()), c.present) << c.desc;
}

// In 0x002803FF the low byte is all ones, 0x280 starts at bit 12 and the revision 3 sits in bits 8
// to 11. In the older layout the low byte itself holds both: 0xA2 is version 0xA, revision 2.
const PresenceCase kPresence[] = {
    {"the chip attached", 0x002803FF, 0x280, 3, true},
    {"another revision", 0x002802FF, 0x280, 3, false},
    {"a removed card reads all ones", 0xFFFFFFFF, 0x280, 3, false},
    {"the older layout", 0x000000A2, 0xA, 2, true},
    {"the older layout, other revision", 0x000000A5, 0xA, 2, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300CardPresent, ::testing::ValuesIn(kPresence));

TEST_F(Kr7300Panic, SimulatedChipIsPresentAsRead)
{
    EXPECT_TRUE(kh()->kh_detect_card_present(kh()));
}

}  // namespace
