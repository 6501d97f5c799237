// kr7300 spectral scan and channel noise floor against the simulated chip:
// the parameter fields with their keep value, baseband preparation, stop
// restoring what the reset saved (radar detection included), and the
// noise-floor fields.
#include <gtest/gtest.h>

#include "hal/kr7300/kr7300_spectral.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;

// SetUp runs the base set-up first and then make(), so each test starts with a created state
// block; reg and poke reach the simulated chip's registers directly, without going through the
// driver.
class Kr7300Spectral : public Kr7300Test {
protected:
    void SetUp() override
    {
        Kr7300Test::SetUp();
        make();
    }
    uint32_t reg(uint32_t r) { return chip().bus().peek(r); }
    void poke(uint32_t r, uint32_t v) { chip().bus().poke(r, v); }
};

TEST_F(Kr7300Spectral, ParametersWriteTheirFieldsAndKeepOnFFFF)
{
    struct Case {
        const char* what;
        kel_hal_spectral_param in;
        uint32_t before, after;
    };
    const uint32_t K = KH_SPECTRAL_KEEP;
    // Keeping a field leaves its old bits, and bit 0 ends up set in each row. In the fifth row
    // 0xFFFFFFFE loses bit 28 and gains bit 0, giving 0xEFFFFFFF. A count of 128 is written as 0,
    // so 0x0FFF0000 becomes 1.
    const Case cases[] = {
        {"all fields", {0x1F, 0x1AB, 0x345, 1}, 0, (0xFu << 4) | (0xABu << 8) | (0x345u << 16) | (1u << 28) | 1u},
        {"count 128 writes 0", {K, K, 128, 0}, 0x0FFF0000, 1u},
        {"each value cut to its field", {0x1F, K, 0x1FFF, 0}, 0, (0xFu << 4) | (0xFFFu << 16) | 1u},
        {"0xFFFF keeps the count", {K, K, K, 0}, 0x01230000, 0x01230001},
        {"all kept, short 0: bit 28 cleared, bit 0 set", {K, K, K, 0}, 0xFFFFFFFE, 0xEFFFFFFF},
        {"short report 2 is not 1", {K, K, K, 2}, 0x10000000, 1u},
    };
    for (const Case& c : cases) {
        poke(0xA228, c.before);
        // The call writes the fields in effect back into its argument, so it works on a copy of
        // the const row. A count of 0x1FFF comes back as 0xFFF, and a kept one as the register's
        // own value.
        kel_hal_spectral_param p = c.in;
        const uint32_t short_bit = kh()->kh_configure_spectral_scan(kh(), &p);
        EXPECT_EQ(reg(0xA228), c.after) << c.what;
        EXPECT_EQ(short_bit, (c.after >> 28) & 1) << c.what;
        EXPECT_EQ(p.scan_count, (c.after >> 16) & 0xFFF) << c.what << ": read back";
        EXPECT_EQ(p.fft_period, (c.after >> 4) & 0xF) << c.what;
    }
}

TEST_F(Kr7300Spectral, PrepareTurnsRadarOffAndSetsTheBaseband)
{
    struct Case {
        uint16_t mhz;
        uint32_t flags;
        uint8_t fast_clock;
        bool cck_cleared;
    };
    // Only the 5 GHz channel on the fast clock has 0xA208 cleared; the other two rows each miss
    // one of the two conditions, and bit 8 must survive there.
    const Case cases[] = {{5180, CHANNEL_A, 1, true}, {5180, CHANNEL_A, 0, false}, {2412, CHANNEL_G, 1, false}};
    for (const Case& c : cases) {
        kh()->kh_curchan = add_channel(c.mhz, c.flags);
        kh()->kh_config.kc_common.kc_fast_clock = c.fast_clock;
        // Every register starts with the opposite of what prepare leaves, on each pass, so a
        // result cannot be left over from the previous row.
        poke(0x9834, 0x00000001);
        poke(0x983C, 1u << 14);
        poke(0x803C, 0);
        poke(0x9838, 0);
        poke(0x9804, 1u << 27);
        poke(0xA208, 1u << 8);
        kr7300_start_spectral_scan(kh());
        EXPECT_EQ(reg(0x9834), (1u << 31) | (0x3Fu << 18) | (0x3Fu << 12));
        EXPECT_EQ(reg(0x983C), 0u);
        EXPECT_EQ(reg(0x803C), 1u << 13);
        EXPECT_EQ(reg(0x9838), 1u << 24);
        EXPECT_EQ(reg(0x9804), 0u);
        EXPECT_EQ(reg(0xA208) == 0, c.cck_cleared) << c.mhz << " " << int(c.fast_clock);
        EXPECT_EQ(reg(0x810C), 0x26u);
        EXPECT_EQ(reg(0xA228) & 3, 3u);
        EXPECT_EQ(kr7300_is_spectral_enabled(kh()), 1u);
        EXPECT_EQ(kr7300_is_spectral_active(kh()), 1u);
    }
}

TEST_F(Kr7300Spectral, StopRestoresWhatTheResetSavedIncludingRadar)
{
    struct Case {
        uint16_t mhz;
        uint32_t flags;
    };
    const Case cases[] = {{2412, CHANNEL_G}, {5180, CHANNEL_A}};
    for (const Case& c : cases) {
        kh()->kh_curchan = add_channel(c.mhz, c.flags);
        kh()->kh_config.kc_common.kc_fast_clock = 1;
        /* the reset's values */
        poke(0x9834, 0x00ABC001);
        poke(0x983C, 1u << 14);
        poke(0x803C, 0);
        // Prepare puts 1 into this field, so a saved 5 shows whether stop wrote back the saved
        // value.
        poke(0x9838, 5u << 24);
        poke(0x9804, 1u << 27);
        poke(0xA208, 1u << 8);
        // The save has to come before the start, which overwrites these same registers; stop has
        // nothing else to restore from.
        kr7300_spectral_save_baseband(kh());
        kr7300_start_spectral_scan(kh());
        poke(0xA208, 0);   // as prepare leaves it on the fast clock; the 2 GHz stop must not touch it
        log_registers();
        EXPECT_EQ(kr7300_stop_spectral_scan(kh()), 0u);
        EXPECT_EQ(reg(0xA228) & 3, 0u);
        EXPECT_EQ(reg(0x9838), 5u << 24);
        EXPECT_EQ(reg(0x9804), 1u << 27);
        EXPECT_EQ(reg(0x9834), 0x00ABC001u);
        EXPECT_EQ(reg(0x983C), 1u << 14);
        EXPECT_EQ(reg(0x803C), 0u);
        // The final value alone would not show a write of 0 at 2 GHz, since the register already
        // holds 0. The log, begun after the start, holds the stop's writes and does show it.
        bool touched_a208 = false;
        for (const auto& [r, v] : writes())
            touched_a208 |= r == 0xA208;
        EXPECT_EQ(touched_a208, c.mhz > 5000) << c.mhz;
        EXPECT_EQ(reg(0xA208) != 0, c.mhz > 5000) << c.mhz;
    }
}

TEST_F(Kr7300Spectral, NoiseFloorFieldsAreNineBitSigned)
{
    struct Case {
        uint32_t field;
        int16_t nf;
    };
    // Bit 8 is the sign: 0x1FF is 511 - 512 = -1, 0x100 is 256 - 512 = -256, and 0x0FF stays 255.
    const Case cases[] = {{0x1FF, -1}, {0x100, -256}, {0x0FF, 255}, {0, 0}};
    for (const Case& c : cases) {
        poke(0xA2C4, 0);
        // The control field begins at bit 20 and the extension field at bit 16. All bits below
        // them are ones, so a wrong shift would change the result.
        poke(0x9E1C, (c.field << 20) | 0xFFFFF);
        poke(0x9830, (c.field << 16) | 0xFFFF);
        EXPECT_EQ(kr7300_get_ctl_chan_nf(kh()), c.nf) << std::hex << c.field;
        EXPECT_EQ(kr7300_get_ext_chan_nf(kh()), c.nf) << std::hex << c.field;
    }
}

TEST_F(Kr7300Spectral, RunningCalibrationGivesTheBandsNominal)
{
    kr_->kh_11n.kh_nf_limits_2g = {-110, -125, -95};
    kr_->kh_11n.kh_nf_limits_5g = {-115, -125, -95};
    // Bit 1 marks a running calibration. The control field then holds -1, so an answer of -110 can
    // only come from the limits, whose first number is the nominal one.
    poke(0xA2C4, 2);
    poke(0x9E1C, 0x1FFu << 20);
    kr_->kh_11n.kh_nf_limits = &kr_->kh_11n.kh_nf_limits_2g;
    EXPECT_EQ(kr7300_get_ctl_chan_nf(kh()), -110);
    kr_->kh_11n.kh_nf_limits = &kr_->kh_11n.kh_nf_limits_5g;
    EXPECT_EQ(kr7300_get_ext_chan_nf(kh()), -115);
    kr_->kh_11n.kh_nf_limits = nullptr;
    kh()->kh_curchan = add_channel(2412, CHANNEL_G);
    EXPECT_EQ(kr7300_get_ctl_chan_nf(kh()), -110) << "before the first reset: the current channel's band";
}

}  // namespace
