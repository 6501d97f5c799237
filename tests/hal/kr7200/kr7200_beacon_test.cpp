// kr7200 beacon timers on the simulated kr7200, the rate tables by mode and
// the per-rate transmit power table.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "hal/kr7200/kr7200_beacon.h"
#include "hal/kr7200/kr7200_rates.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using kr7200_test::Kr7200Test;

// Gives the tests a state made by new_state() instead of a full attach, so the registers they read
// hold what the beacon functions wrote or what the test put there.
class Kr7200BeaconTest : public Kr7200Test {
protected:
    void SetUp() override
    {
        // The base set-up comes first because new_state() builds on it. A null state fails the
        // assertion here, and the test body is then not run.
        Kr7200Test::SetUp();
        ASSERT_NE(new_state(), nullptr);
    }
    uint32_t peek(uint32_t reg) { return chip().bus().peek(reg); }
};

TEST_F(Kr7200BeaconTest, AccessPointBeaconSchedule)
{
    // A large starting value makes a reset visible: without the reset bit the TSF stays at or
    // above it, and with the bit it drops below 1000.
    chip().set_tsf(5000000);
    kr7200BeaconInit(kh(), 800, 800 | KR7200_BEACON_ENABLE, HAL_M_HOSTAP);
    // Times come in eighths of a TU and are shifted left by 7: 800 * 128 = 102400 microseconds, or
    // 100 TU. The next two timers run ahead of the beacon by 512 and 10240 microseconds.
    EXPECT_EQ(peek(0x8200), 102400u);
    EXPECT_EQ(peek(0x8204), 102400u - 512);
    EXPECT_EQ(peek(0x8208), 102400u - 10240);
    // The three period registers get the same 102400; the enable flag carried in the period word
    // must not leak into them.
    for (uint32_t reg : {0x8220u, 0x8224u, 0x8228u})
        EXPECT_EQ(peek(reg), 102400u) << std::hex << reg;
    EXPECT_EQ(peek(0x8240) & 0xFF, 0x7u);
    EXPECT_EQ(peek(0x0030) & 0x800, 0u);
    EXPECT_GE(chip().tsf(), 5000000u) << "no TSF reset without 0x01000000";

    /* Ad hoc beacons as well, with the transmit-configuration bit; the
       period word's reset bit resets the TSF. */
    kr7200BeaconInit(kh(), 800, 800 | KR7200_BEACON_ENABLE | KR7200_BEACON_RESET_TSF, HAL_M_IBSS);
    EXPECT_EQ(peek(0x0030) & 0x800, 0x800u);
    EXPECT_LT(chip().tsf(), 1000u);

    /* A station: the target beacon time only. */
    chip().bus().poke(0x8240, 0);
    // The beacon time is 16 * 128 = 2048. The two timers after it get fixed values here, not ones
    // derived from the beacon time, and a single enable bit is set.
    kr7200BeaconInit(kh(), 16, 800, HAL_M_STA);
    EXPECT_EQ(peek(0x8200), 16u << 7);
    EXPECT_EQ(peek(0x8204), 0xFFFFu);
    EXPECT_EQ(peek(0x8208), 0x7FFFFu);
    EXPECT_EQ(peek(0x8240), 0x1u);

    /* Any other mode: periods only, no enables. */
    log_registers();
    chip().bus().poke(0x8240, 0);
    kr7200BeaconInit(kh(), 16, 800, 3);
    EXPECT_FALSE(wrote(0x8200));
    EXPECT_EQ(peek(0x8240), 0u);
}

TEST_F(Kr7200BeaconTest, StationWakesForTheBeaconOrTheDtim)
{
    struct Case {
        // Zero makes the station wake for each beacon, at 1000 - 3 = 997 TU. With 300, equal to
        // the DTIM period, the first wake moves to 1200 - 3 = 1197 TU and the wake period grows
        // from 100 to 300 TU.
        uint32_t sleep;
        uint32_t wake;         // 0x8210
        uint32_t wake_period;  // 0x8230
        uint32_t dtim_period;  // 0x8234
    };
    const Case cases[] = {
        {0, (1000 - 3) << 10, 100 << 10, 300 << 10},    // the next TBTT, 3 TU early
        {300, (1200 - 3) << 10, 300 << 10, 300 << 10},  // sleeping through: the DTIM
    };
    // With this capability bit 0x80D8 is expected to be 0x0A000000; the call after the loop clears
    // the word and expects 0x00200000.
    kh()->kh_caps.hc_word2 = 0x20;
    for (const Case& c : cases) {
        // Chosen to show which enables survive: bit 0x40 is kept, bits 0x06 are dropped and 0x31
        // is added, which gives 0x71.
        chip().bus().poke(0x8240, 0x46);
        // Nonzero neighbours prove that the missed-beacon threshold is merged in: 7 lands from bit
        // 8 up, and 0x1234 and 0x56 stay.
        chip().bus().poke(0x8018, 0x12340056);
        kel_hal_beacon_state bs{};
        bs.bs_nexttbtt = 1000;
        bs.bs_nextdtim = 1200;
        // The bit above the interval must be masked off; the period registers below expect plain
        // 100 << 10.
        bs.bs_intval = 100 | 0x10000;
        bs.bs_dtimperiod = 300;
        bs.bs_bmissthreshold = 7;
        bs.bs_sleepduration = c.sleep;
        bs.bs_tsfoor_threshold = 0x4240;
        kr7200SetStaBeaconTimers(kh(), &bs);
        EXPECT_EQ(peek(0x8200), 1000u << 10);
        EXPECT_EQ(peek(0x8220), 100u << 10);
        EXPECT_EQ(peek(0x8224), 100u << 10);
        EXPECT_EQ(peek(0x8018), 0x12340756u);
        EXPECT_EQ(peek(0x8214), (1200u - 3) << 10);
        EXPECT_EQ(peek(0x8210), c.wake) << c.sleep;
        EXPECT_EQ(peek(0x8230), c.wake_period) << c.sleep;
        EXPECT_EQ(peek(0x8234), c.dtim_period) << c.sleep;
        EXPECT_EQ(peek(0x80D4), 0x0A080000u);
        EXPECT_EQ(peek(0x80D8), 0x0A000000u);
        EXPECT_EQ(peek(0x8240), 0x40u | 0x31);
        EXPECT_EQ(peek(0x813C), 0x4240u);
    }
    kh()->kh_caps.hc_word2 = 0;
    kel_hal_beacon_state bs{};
    bs.bs_intval = 100;
    kr7200SetStaBeaconTimers(kh(), &bs);
    EXPECT_EQ(peek(0x80D8), 0x00200000u);
}

TEST_F(Kr7200BeaconTest, RateTablesByMode)
{
    struct Case {
        uint32_t mode;
        // The counts add up from groups: 4 rates for 11b, 8 for 11a, 12 for 11g, and 16 HT rates
        // on top give 28 for 11ng and 24 for 11na.
        uint32_t count;
        uint8_t code0, code_last;
    };
    const Case cases[] = {
        {KH_MODE_11A, 8, 0x0B, 0x0C},          {KH_MODE_TURBO, 8, 0x0B, 0x0C}, {KH_MODE_108G, 8, 0x0B, 0x0C},
        {KH_MODE_11B, 4, 0x1B, 0x18},          {KH_MODE_11G, 12, 0x1B, 0x0C},  {0x100, 8, 0x0B, 0x0C},
        {KH_MODE_11NG_HT20, 28, 0x1B, 0x8F},   {KH_MODE_11NG_HT40PLUS, 28, 0x1B, 0x8F},
        {KH_MODE_11NA_HT40MINUS, 24, 0x0B, 0x8F},
    };
    for (const Case& c : cases) {
        kel_hal_rate_table* rt = kr7200GetRateTable(kh(), c.mode);
        ASSERT_NE(rt, nullptr) << c.mode;
        EXPECT_EQ(rt->rate_count, c.count) << c.mode;
        EXPECT_EQ(rt->info[0].rate_code, c.code0) << c.mode;
        EXPECT_EQ(rt->info[c.count - 1].rate_code, c.code_last) << c.mode;
        // The reverse map from code to index has to be filled by the time the table is returned,
        // because the caller gets no other chance to build it.
        EXPECT_EQ(rt->rate_code_to_index[c.code_last], c.count - 1) << "set up before it is handed out";
        EXPECT_NE(rt->info[0].lp_ack_duration, 0);
    }
    EXPECT_EQ(kr7200GetRateTable(kh(), KH_MODE_108A), nullptr);
    /* The per-rate layout: 11ng HT groups at 12 and 20, 11na at 8 and 16. */
    EXPECT_EQ(kr7200GetRateTable(kh(), KH_MODE_11NG_HT20)->info[12].rate_code, 0x80);
    // The 12 legacy rates come first, then eight HT codes from 0x80 at index 12, so 0x88 starts at
    // 20. 11na has 8 legacy rates, which moves both groups down by four.
    EXPECT_EQ(kr7200GetRateTable(kh(), KH_MODE_11NG_HT20)->info[20].rate_code, 0x88);
    EXPECT_EQ(kr7200GetRateTable(kh(), KH_MODE_11NA_HT20)->info[8].rate_code, 0x80);
    EXPECT_EQ(kr7200GetRateTable(kh(), KH_MODE_11NA_HT20)->info[16].rate_code, 0x88);
    /* Each handle has its own copy. */
    EXPECT_NE(kr7200GetRateTable(kh(), KH_MODE_11A), &kr()->kh_rate_tables[1]);
    EXPECT_EQ(kr7200GetRateTable(kh(), KH_MODE_11A), &kr()->kh_rate_tables[0]);
}

TEST_F(Kr7200BeaconTest, PerRatePowerColumns)
{
    // Each entry holds 100 plus its own index, so a power in the table tells which element it came
    // from.
    int16_t a[32];
    for (int i = 0; i < 32; i++)
        a[i] = (int16_t)(100 + i);
    a[9] = 50;   // min(a[9], a[10]) picks it
    a[12] = 40;  // min(a[11], a[12]) picks it
    kel_channel ht20{2412, CHANNEL_G | CHANNEL_HT20, 0, 0, 0, 0, 0, 0};
    kel_channel ht40{2412, CHANNEL_G | CHANNEL_HT40PLUS, 0, 0, 0, 0, 0, 0};

    kr7200InitRateTxPower(kh(), KH_MODE_11NG_HT20, &ht20, 6, a, 1);
    // The four 11b rates come from a[8] to a[13]: a[8] = 108, min(50, 110) = 50, min(111, 40) = 40
    // and a[13] = 113. The two lowered entries sit on opposite sides of their pairs, so taking a
    // fixed side would fail.
    EXPECT_EQ(kr()->kh_rate_power[0][0], 108);
    EXPECT_EQ(kr()->kh_rate_power[1][0], 50);
    EXPECT_EQ(kr()->kh_rate_power[2][0], 40);
    EXPECT_EQ(kr()->kh_rate_power[3][0], 113);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(kr()->kh_rate_power[4 + i][0], 100 + i);
        EXPECT_EQ(kr()->kh_rate_power[12 + i][0], 116 + i) << "HT20: a[16..23], increment ignored";
        EXPECT_EQ(kr()->kh_rate_power[20 + i][0], 116 + i);
    }
    kr7200InitRateTxPower(kh(), KH_MODE_11NG_HT40PLUS, &ht40, 6, a, 1);
    for (int i = 0; i < 8; i++) {
        // Both HT groups read the same eight entries, so the first rate of each is 124 + 6 = 130.
        EXPECT_EQ(kr()->kh_rate_power[12 + i][0], 124 + i + 6) << "HT40: a[24..31] + increment";
        EXPECT_EQ(kr()->kh_rate_power[20 + i][0], 124 + i + 6);
    }

    /* Chain mask 5 writes the two-chain column only; 6 writes nothing. */
    kr7200InitRateTxPower(kh(), KH_MODE_11A, nullptr, 0, a, 5);
    EXPECT_EQ(kr()->kh_rate_power[0][1], 100);
    EXPECT_EQ(kr()->kh_rate_power[0][0], 108) << "the one-chain column kept";
    EXPECT_EQ(kr()->kh_rate_power[0][2], 0);
    // Changed so that a write under mask 6 would show as 7 in one of the columns; both keep their
    // old contents.
    a[0] = 7;
    kr7200InitRateTxPower(kh(), KH_MODE_11A, nullptr, 0, a, 6);
    EXPECT_EQ(kr()->kh_rate_power[0][1], 100);
    EXPECT_EQ(kr()->kh_rate_power[0][2], 0);
    kr7200InitRateTxPower(kh(), KH_MODE_11NA_HT20, nullptr, 0, a, 7);
    // Mask 7 fills the three-chain column. Here a[0], now 7, is the first OFDM rate, and the HT
    // rates at 8 and 16 both take a[16] = 116.
    EXPECT_EQ(kr()->kh_rate_power[0][2], 7);
    EXPECT_EQ(kr()->kh_rate_power[8][2], 116);
    EXPECT_EQ(kr()->kh_rate_power[16][2], 116);

    /* The lookup: 1 one chain, 3 and 5 two, anything else three. */
    EXPECT_EQ(kr7200GetRatePower(kh(), 0, 0, 1), 108);
    EXPECT_EQ(kr7200GetRatePower(kh(), 0, 0, 3), 100);
    EXPECT_EQ(kr7200GetRatePower(kh(), 0, 0, 5), 100);
    // The lookup accepts mask 6 and reads the three-chain column, although filling the table with
    // that mask wrote nothing.
    EXPECT_EQ(kr7200GetRatePower(kh(), 0, 0, 6), 7);
    // 0x108 cut to 8 bits is 8, the first HT rate of 11na.
    EXPECT_EQ(kr7200GetRatePower(kh(), 0, 0x100 + 8, 7), 116) << "the rate index is 8 bits";
    EXPECT_EQ(kr7200GetRatePower(kh(), 0, 200, 1), 0);
}

struct DumpCase {
    const char* what;
    uint32_t category;          // the print category switched on
    uint32_t mac_version;
    std::vector<std::string> lines;   // the listing's lines checked, by index; empty: nothing printed
};

class RatePowerDump : public Kr7200BeaconTest, public ::testing::WithParamInterface<DumpCase> {
protected:
    // Static because the print module takes a plain function pointer; the test object travels
    // through the context argument.
    static void collect(void* context, const char* format, va_list args)
    {
        char text[256];
        vsnprintf(text, sizeof text, format, args);
        static_cast<RatePowerDump*>(context)->printed_.emplace_back(text);
    }
    std::vector<std::string> printed_;
};

TEST_P(RatePowerDump, ListsTheModesPowersInDbAtItsPrintLevel)
{
    const DumpCase& c = GetParam();
    int16_t a[32] = {};
    for (int i = 0; i < 8; i++)
        a[i] = (int16_t)(30 + i);   // OFDM, half dB
    a[7] = -3;
    // Fills the one-chain column with 30 half dB for the first rate, printed as 15.0. The second
    // call, after a[0] becomes 41, fills the two-chain column with 20.5. The three-chain column
    // stays at zero.
    kr7200InitRateTxPower(kh(), KH_MODE_11A, nullptr, 0, a, 1);
    a[0] = 41;
    kr7200InitRateTxPower(kh(), KH_MODE_11A, nullptr, 0, a, 3);
    kh()->kh_mac_version = c.mac_version;
    kdl_print_module* pm = &kh()->kh_print_module;
    // Output, context and mask are put back right after the dump, ahead of the assertions, because
    // an early return would otherwise leave the module pointing at this object.
    const kdl_print_output_fn saved = pm->output;
    void* const saved_ctx = pm->output_ctx;
    uint8_t saved_mask[8];
    memcpy(saved_mask, pm->mask, sizeof saved_mask);
    // With the mask emptied and one bit set, output can be due to the chosen category alone.
    memset(pm->mask, 0, sizeof pm->mask);
    kdl_print_mask_set_bit(pm->mask, c.category, true);
    pm->output = collect;
    pm->output_ctx = this;
    // Wiped so that the rebuild can be seen: afterwards code 0x0C must map to index 7 again, even
    // when the category prints nothing.
    memset(kr()->kh_rate_tables[0].rate_code_to_index, 0, sizeof kr()->kh_rate_tables[0].rate_code_to_index);
    kr7200DumpRatePower(kh(), KH_MODE_11A);
    pm->output = saved;
    pm->output_ctx = saved_ctx;
    memcpy(pm->mask, saved_mask, sizeof saved_mask);

    EXPECT_EQ(7u, kr()->kh_rate_tables[0].rate_code_to_index[0x0C]) << "the rate table rebuilt either way";
    if (c.lines.empty()) {
        EXPECT_TRUE(printed_.empty());
        return;
    }
    // Asserted, not just expected, because the lines are indexed below.
    ASSERT_EQ(9u, printed_.size()) << "a heading and the eight 11a rates";
    EXPECT_NE(std::string::npos, printed_[0].find("mode 0x1"));
    for (size_t i = 0; i < c.lines.size(); i++)
        if (!c.lines[i].empty())
            EXPECT_EQ(c.lines[i] + "\n", printed_[1 + i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RatePowerDump,
    ::testing::Values(
        DumpCase{"reset category, before MAC 0x80", KH_DBG_RESET, 0x40,
                 {" 0 0x0b   6000 15.0 20.5 0.0", "", "", "", "", "", "", " 7 0x0c  54000 -1.5 -1.5 0.0"}},
        DumpCase{"register category, MAC 0x80 holds 5 dB more", KH_DBG_REG_IO, 0x80,
                 {" 0 0x0b   6000 10.0 15.5 -5.0", "", "", "", "", "", "", " 7 0x0c  54000 -6.5 -6.5 -5.0"}},
        DumpCase{"queue category", KH_DBG_QUEUE, 0x40, {" 0 0x0b   6000 15.0 20.5 0.0"}},
        DumpCase{"another category: nothing", KH_DBG_CHANNEL, 0x40, {}},
        DumpCase{"the PHY category: nothing", KH_DBG_PHY_IO, 0x40, {}}),
    [](const ::testing::TestParamInfo<DumpCase>& i) { return "Case" + std::to_string(i.index); });

}  // namespace

