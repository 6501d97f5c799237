// Calibrations of the kr7200 family against the simulated chip: the list a
// channel takes, the offset calibration, the measurements that end when
// 0x9920 bit 16 clears and the corrections computed from 0x9C10-0x9C1C.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hal/kel_hal_channels.h"
#include "hal/kr7200/kr7200_cal.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using kr7200_test::Kr7200Test;

constexpr uint32_t CH_2G_HT20 = CHANNEL_G | CHANNEL_HT20;
constexpr uint32_t CH_5G_HT20 = CHANNEL_A | CHANNEL_HT20;

// Fixture that runs the calibration code against the simulated chip. A test attaches a chip with
// on(), starts the calibrations with kr7200InitCal and then calls step() until it returns true.
// chan_ is the caller's channel and kh_curchan the entry the HAL keeps for it, so a test can tell
// which of the two a call changed.
class Kr7200CalTest : public Kr7200Test {
protected:
    /* An attached chip on the channel, which is the current one of a short list. */
    void on(uint32_t mac, uint32_t rev, uint16_t mhz, uint32_t flags)
    {
        ASSERT_NE(attach_of(mac, rev), nullptr);
        set_channels({entry(2412, CH_2G_HT20), entry(2412, CHANNEL_B), entry(2412, CHANNEL_G),
                      entry(5180, CH_5G_HT20)});
        chan_ = chan(mhz, flags);
        kh()->kh_curchan = kel_hal_checkchannel_for(chan_);
        ASSERT_NE(kh()->kh_curchan, nullptr);
    }
    kel_hal_chan_entry* kel_hal_checkchannel_for(const kel_channel& c) { return find(c.channel, c.channel_flags); }
    std::vector<uint32_t> list_types()
    {
        std::vector<uint32_t> out;
        kr7200CalState* head = kr()->kh_cal_list;
        // The list is a ring, so the walk ends when the next state is the head again, and a single
        // state that points to itself is counted once. A null head gives an empty vector, which is
        // how a channel without calibrations shows.
        for (kr7200CalState* c = head; c; c = c->cs_next == head ? nullptr : c->cs_next)
            out.push_back(c->cs_record->cr_type);
        return out;
    }
    /* One periodic step: whether the calibrations are done. */
    bool step(uint8_t rx_mask = 3, bool long_cal = false)
    {
        bool done = false;
        // Preset to a value other than 0, so that a test can tell a call that stored 0 from one
        // that stored nothing.
        uint32_t sched = 0xFF;
        EXPECT_TRUE(kh()->kh_calibration(kh(), &chan_, rx_mask, long_cal, &done, false, &sched));
        sched_ = sched;
        return done;
    }
    kel_channel chan_{};
    uint32_t sched_ = 0xFF;
};

TEST_F(Kr7200CalTest, TheListFollowsTheChannelAndTheChip)
{
    // The flags decide, not the frequency alone: MAC 0x80 on 2412 MHz takes three calibrations
    // with CHANNEL_G, one with CH_2G_HT20 and none with CHANNEL_B. MAC 0x180 leaves the gain
    // calibration out on 5180 MHz, and MAC 0x0C takes none there.
    struct Case {
        uint32_t mac;
        uint16_t mhz;
        uint32_t flags;
        std::vector<uint32_t> types;
    } cases[] = {
        {0x80, 5180, CH_5G_HT20, {KR7200_CAL_ADC_GAIN, KR7200_CAL_ADC_DC, KR7200_CAL_IQ}},
        {0x80, 2412, CHANNEL_G, {KR7200_CAL_ADC_GAIN, KR7200_CAL_ADC_DC, KR7200_CAL_IQ}},
        {0x80, 2412, CH_2G_HT20, {KR7200_CAL_IQ}},
        {0x80, 2412, CHANNEL_B, {}},
        {0x180, 5180, CH_5G_HT20, {KR7200_CAL_ADC_DC, KR7200_CAL_IQ}},
        {0x40, 5180, CH_5G_HT20, {KR7200_CAL_ADC_GAIN, KR7200_CAL_ADC_DC, KR7200_CAL_IQ}},
        {0x0C, 5180, CH_5G_HT20, {}},
    };
    for (const Case& c : cases) {
        on(c.mac, 1, c.mhz, c.flags);
        kh()->kh_curchan->cal_valid = 0xF;
        ASSERT_TRUE(kr7200InitCal(kh(), &chan_)) << std::hex << c.mac << " " << c.flags;
        EXPECT_EQ(list_types(), c.types) << std::hex << c.mac << " " << c.flags;
        EXPECT_EQ(kh()->kh_curchan->cal_valid, 0u);
        EXPECT_EQ(chip().cal_measurements(), c.types.empty() ? 0u : 1u) << "the first one started";
        EXPECT_EQ(chip().bus().peek(0x9860) & 2, 2u) << "a noise-floor measurement started";
    }
}

TEST_F(Kr7200CalTest, OffsetCalibrationWaitsForBit0AndTogglesItsCompanionBits)
{
    on(0x80, 1, 2412, CH_2G_HT20);
    chip().set_offset_cal_reads(5);
    // All ones make the toggling visible: the first write, 0xFFFF7FFF, clears bit 15 alone and the
    // second sets it again.
    chip().bus().poke(0x982C, 0xFFFFFFFF);
    log_registers();
    ASSERT_TRUE(kr7200InitCal(kh(), &chan_));
    EXPECT_EQ(writes_to(0x982C), (std::vector<uint32_t>{0xFFFF7FFF, 0xFFFFFFFF}));
    const auto agc = writes_to(0x9860);
    // Asserted, because the lines below index the first three writes. In order they set bit 16,
    // add bit 0, which starts the calibration and is the bit waited for, and then clear bit 16
    // again.
    ASSERT_GE(agc.size(), 3u);
    EXPECT_EQ(agc[0], 0x10000u);
    EXPECT_EQ(agc[1], 0x10001u);
    EXPECT_EQ(agc[2] & 0x10000, 0u) << "bit 16 cleared after the calibration";

    on(0x180, 1, 2412, CH_2G_HT20);
    log_registers();
    ASSERT_TRUE(kr7200InitCal(kh(), &chan_));
    EXPECT_FALSE(wrote(0x982C)) << "not on MAC 0x180";

    on(0x80, 1, 2412, CH_2G_HT20);
    chip().set_offset_cal_reads(-1);
    EXPECT_FALSE(kr7200InitCal(kh(), &chan_)) << "an offset calibration that never ends";

    on(0xC0, 2, 2412, CH_2G_HT20);
    /* the CL calibration refuses a gain table of 22 entries */
    chip().bus().poke(0xA274, 22u << 13);
    log_registers();
    EXPECT_FALSE(kr7200InitCal(kh(), &chan_));
    EXPECT_EQ(chip().bus().peek(0xA358) & 2, 2u) << "the CL calibration ran";
}

TEST_F(Kr7200CalTest, SingleRunEndsWhenTheChipClearsBit16AndMultiRunAfter64)
{
    on(0x80, 1, 5180, CH_5G_HT20);
    // With one busy read each calibration takes two steps: the first finds bit 16 still set, the
    // second finds it clear, stores the correction and starts the next calibration. Three
    // calibrations therefore need six steps, and only the sixth returns true.
    chip().set_cal_busy_reads(1);
    ASSERT_TRUE(kr7200InitCal(kh(), &chan_));
    EXPECT_FALSE(step()) << "still measuring";
    EXPECT_EQ(kh()->kh_curchan->cal_valid, 0u);
    EXPECT_FALSE(step()) << "gain done, DC started";
    EXPECT_EQ(kh()->kh_curchan->cal_valid, KR7200_CAL_ADC_GAIN);
    EXPECT_EQ(chip().bus().peek(0x99F0), 2u) << "DC mode";
    EXPECT_FALSE(step());
    EXPECT_FALSE(step());
    EXPECT_EQ(chip().bus().peek(0x99F0), 0u) << "I/Q mode";
    EXPECT_FALSE(step());
    EXPECT_EQ(sched_, 0xFFu);
    EXPECT_TRUE(step());
    EXPECT_EQ(sched_, 0u) << "the last one finished";
    EXPECT_EQ(kh()->kh_curchan->cal_valid, KR7200_CAL_ADC_GAIN | KR7200_CAL_ADC_DC | KR7200_CAL_IQ);

    on(0x40, 1, 5180, CH_5G_HT20);
    // Each step now finds its run finished. kr7200InitCal starts run 1 and steps 1 to 63 start
    // runs 2 to 64; step 64 writes the gain correction and starts the DC calibration, which makes
    // 65 measurements.
    chip().set_cal_busy_reads(0);
    ASSERT_TRUE(kr7200InitCal(kh(), &chan_));
    log_registers();
    for (int i = 1; i < 64; i++)
        EXPECT_FALSE(step()) << i;
    EXPECT_FALSE(wrote(0x99B4)) << "no correction before the 64th run";
    EXPECT_FALSE(step());
    EXPECT_TRUE(wrote(0x99B4));
    EXPECT_EQ(kh()->kh_curchan->cal_valid, KR7200_CAL_ADC_GAIN);
    EXPECT_EQ(chip().cal_measurements(), 65u) << "64 runs, then the DC calibration's first";
}

TEST_F(Kr7200CalTest, IqCorrectionFromTheChipsSums)
{
    // The first two correlations are one count apart but fall on either side of the sign test.
    // Their results, 59 and 5, add up to 64, so in a six-bit field they are the same step with
    // opposite signs.
    struct Case {
        const char* desc;
        uint32_t corr;
        uint8_t rx_mask;
        uint32_t chain0;     // 0x9920 bits 0-10 of chain 0
        bool chain1_written;
    } cases[] = {
        {"0x80000000 counts as positive", 0x80000000, 3, 59u << 5, true},
        {"0x80000001 is negative", 0x80000001, 3, 5u << 5, true},
        {"one chain in the mask: chain 0 only", 0x80000000, 1, 59u << 5, false},
    };
    for (const Case& c : cases) {
        on(0x80, 1, 2412, CH_2G_HT20);
        ASSERT_TRUE(kr7200InitCal(kh(), &chan_));
        chip().set_cal_results(0, 0x101200, 0x101200, c.corr, 0);
        chip().set_cal_results(1, 0x101200, 0x101200 * 2, 0x1000, 0);
        chip().set_cal_results(2, 0x101200, 0, 0x1000, 0);  // zero Q power: skipped
        // Chains 1 and 2 have the registers of chain 0 at offsets 0x1000 and 0x2000. Bits 0-10 are
        // filled with ones, so a chain that is skipped still reads 0x7FF.
        chip().bus().poke(0xA920, 0x7FF);
        chip().bus().poke(0xB920, 0x7FF);
        while (!step(c.rx_mask)) {
        }
        EXPECT_EQ(chip().bus().peek(0x9920) & 0xFFF, c.chain0 | 0x800) << c.desc << ": enable bit set";
        /* chain 1: a correlation too small for a step (64, cut to 6 bits),
           Q twice I (-32, limited to -16) */
        EXPECT_EQ(chip().bus().peek(0xA920) & 0x7FF, c.chain1_written ? 0x10u : 0x7FFu) << c.desc;
        EXPECT_EQ(chip().bus().peek(0xB920) & 0x7FF, 0x7FFu) << c.desc;
    }
}

TEST_F(Kr7200CalTest, AdcGainAndDcCorrections)
{
    on(0x80, 1, 5180, CH_5G_HT20);
    chip().bus().poke(0x99B4, 0x3FFFFFFF);
    chip().bus().poke(0xA9B4, 0x00000ABC);
    ASSERT_TRUE(kr7200InitCal(kh(), &chan_));
    chip().set_cal_results(0, 1000, 1100, 900, 1000);
    chip().set_cal_results(1, 0, 1100, 900, 1000);  // odd I zero: skipped
    step(3);
    step(3);
    // 35 is 32 x 1100 / 1000 (35.2) and 28 is 32 x 900 / 1000 (28.8), both rounded down. The gains
    // take bits 0-11 only; bits 12-29 keep their ones and bit 30 is added.
    EXPECT_EQ(chip().bus().peek(0x99B4), 0x7FFFF000u | 35u << 6 | 28u);
    EXPECT_EQ(chip().bus().peek(0xA9B4), 0xABCu);

    /* DC: one run of 1024 samples counts 32768; 2 x (even I - odd I) is
       -3 counts, 2 x (odd Q - even Q) 5. */
    chip().set_cal_results(0, 1000 + 49152, 1000, 1000 + 81920, 1000);
    step(3);
    step(3);
    const uint32_t v = chip().bus().peek(0x99B4);
    EXPECT_EQ((v >> 21) & 0x1FF, 0x1FDu);
    EXPECT_EQ((v >> 12) & 0x1FF, 5u);
    // The DC correction must leave the gains in bits 0-11 and bit 30 as they were and add bit 31.
    EXPECT_EQ(v & 0xC0000FFF, 0xC0000FFFu & (0x40000000u | 35u << 6 | 28u | 0x80000000u));
}

TEST_F(Kr7200CalTest, AfterTheLastNothingIsTouchedUntilResetCalValid)
{
    on(0x80, 1, 2412, CH_2G_HT20);
    ASSERT_TRUE(kr7200InitCal(kh(), &chan_));
    while (!step()) {
    }
    log_registers();
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(step());
    for (uint32_t r : {0x9920u, 0x99F0u, 0x99B4u, 0xA920u})
        EXPECT_FALSE(wrote(r)) << std::hex << r;

    // Preset to true, so the false below must come from the call: once the calibration has
    // finished, re-arming clears its valid bit and the next step measures again.
    bool done = true;
    kh()->kh_reset_cal_valid(kh(), &chan_, &done, 0xF);
    EXPECT_FALSE(done);
    EXPECT_EQ(kh()->kh_curchan->cal_valid, 0u);
    EXPECT_FALSE(step()) << "measured again";
    EXPECT_TRUE(wrote(0x9920));

    /* Re-arming a calibration that has not finished changes nothing. */
    kh()->kh_reset_cal_valid(kh(), &chan_, &done, 0xF);
    EXPECT_TRUE(done);
}

TEST_F(Kr7200CalTest, LongCalibrationStoresLoadsAndRestartsTheNoiseFloor)
{
    on(0x80, 1, 2412, CH_2G_HT20);
    kr7200_shared(kh())->kh_nf_limits = &kr7200_shared(kh())->kh_nf_limits_2g;
    ASSERT_TRUE(kr7200InitCal(kh(), &chan_));
    chip().set_noise_floor(0, -100);
    chan_.channel_flags &= ~CHANNEL_CW_INT;
    log_registers();
    step(3, true);
    EXPECT_EQ(kh()->kh_curchan->nf_history.nf_cal_buffer[0][0], -100);
    EXPECT_NE(chan_.channel_flags & CHANNEL_CW_INT, 0u) << "the empty history's zero median flags the channel";
    EXPECT_EQ(kh()->kh_curchan->channel_flags & CHANNEL_CW_INT, 0u) << "moved to the caller's channel";
    EXPECT_TRUE(wrote(0x9864)) << "loaded";
    // Bits 17, 15 and 1 are checked together; bit 1 is the one that starts a noise-floor
    // measurement.
    EXPECT_EQ(chip().bus().peek(0x9860) & 0x28002, 0x28002u) << "and measuring again";

    /* A measurement still running stores nothing and loads nothing. */
    chip().set_nf_busy_us(-1);
    kr7200StartNFCal(kh());
    log_registers();
    step(3, true);
    EXPECT_FALSE(wrote(0x9864));
}

TEST_F(Kr7200CalTest, LongCalibrationsRunThePaCalibrationUnlessSkipped)
{
    // The switch stops the PA calibration on 0xC0 but not on 0x140, as the last two rows show.
    // 0xC0 revision 0 and 0x80 do not run it even with the switch at 0.
    struct Case {
        uint32_t mac, rev;
        uint8_t no_pa_recal;  // the configuration's kr7230 switch
        bool call;
    } cases[] = {{0x140, 1, 0, true}, {0xC0, 1, 0, true}, {0xC0, 0, 0, false}, {0x80, 1, 0, false},
                 {0xC0, 2, 1, false}, {0x140, 1, 1, true}};
    /* a PA calibration leaves its set-up word in 0x7868 */
    auto pa_ran = [this] {
        for (uint32_t v : writes_to(0x7868))
            if (v == 0xCA0358A0)
                return true;
        return false;
    };
    for (const Case& c : cases) {
        config_.kc_common.kc_kr7230_no_pa_recal = c.no_pa_recal;
        on(c.mac, c.rev, 2412, CH_2G_HT20);
        config_.kc_common.kc_rssi_tx_power = 1;
        kh()->kh_config.kc_common.kc_rssi_tx_power = 1;
        // The first long step uses the skip up without calibrating, but only on chips that would
        // calibrate; the others leave it at 1, which is why it is cleared by hand before the
        // second round.
        kr()->kh_pa_cal_skip = 1;
        log_registers();
        step(3, true);
        EXPECT_FALSE(pa_ran()) << std::hex << c.mac << ": skipped once";
        EXPECT_EQ(kr()->kh_pa_cal_skip, c.call ? 0u : 1u) << std::hex << c.mac;
        kr()->kh_pa_cal_skip = 0;
        kh()->kh_rssi_tx_power_state = 2;
        log_registers();
        step(3, true);
        step(3, false);
        if (c.call) {
            EXPECT_TRUE(pa_ran()) << std::hex << c.mac;
            EXPECT_EQ(kh()->kh_rssi_tx_power_state, 0u) << "the strong-signal state starts again";
        } else {
            EXPECT_FALSE(pa_ran()) << std::hex << c.mac;
            EXPECT_EQ(kh()->kh_rssi_tx_power_state, 2u);
        }
    }
}

TEST_F(Kr7200CalTest, AChannelOutsideTheListChangesNothing)
{
    on(0x80, 1, 2412, CH_2G_HT20);
    // Same flags as an entry in the list but another frequency, so no entry matches. The call must
    // return false before it touches a register, and it gets by without a schedule pointer here.
    kel_channel other = chan(2462, CH_2G_HT20);
    bool done = false;
    log_registers();
    EXPECT_FALSE(kh()->kh_calibration(kh(), &other, 3, true, &done, false, nullptr));
    EXPECT_TRUE(writes().empty());
}

}  // namespace
