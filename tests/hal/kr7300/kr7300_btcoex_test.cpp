// kr7300 wired Bluetooth coexistence on the simulated chip: the weight and
// mode words, enable and disable, the parameters with the quiet-ACK rule,
// and the peak detector.
#include <gtest/gtest.h>

#include <vector>

#include "hal/kr7300/kr7300_btcoex.h"
#include "hal/kr7300/kr7300_mac.h"
#include "tests/hal/kr7300/kr7300_mci_fixture.h"

namespace {

using kr7300_test::Kr7300MciTest;

/* Slots 9 and 10 as a later kr7300 step fills them, recording their calls. */
struct SlotCalls {
    // Just the limit is kept from each call, in call order; the other arguments are ignored.
    std::vector<uint32_t> power_limits;
    std::vector<std::pair<uint32_t, uint16_t>> lna_div;   // (use BT antenna, channel MHz)
};
// Global because the handle's slots are plain function pointers with no room for a test object.
// SetUp() empties it for each test.
SlotCalls g_calls;
bool record_power_limit(kel_hal*, uint32_t limit, uint16_t, uint32_t)
{
    g_calls.power_limits.push_back(limit);
    return true;
}
// Dereferences the channel, so a test that triggers this slot must set kh_curchan first.
bool record_lna_div(kel_hal*, uint32_t use, const kel_channel* chan)
{
    g_calls.lna_div.emplace_back(use, chan->channel);
    return true;
}

// Each test starts on MAC 0x240 with both later-filled slots replaced by recorders. Parameters go
// in through the handle's slot, and the outcome is read from the coexistence state, the registers,
// the recorded calls or the captured prints.
class Kr7300BtCoex : public Kr7300MciTest {
protected:
    void SetUp() override
    {
        Kr7300MciTest::SetUp();
        g_calls = SlotCalls();
        chip_of(0x240, 1);
    }
    void chip_of(uint32_t mac, uint32_t rev, uint32_t mci_config = 0)
    {
        // The recorders go in after combo(), which sets up the handle they are stored in. Tests
        // that switch chips midway call this again and still see their slot calls recorded.
        combo(mac, rev, mci_config);
        kh()->kh_set_tx_power_limit = record_power_limit;
        kh()->kh_ant_ctrl_set_lna_div_use_bt_ant = record_lna_div;
    }
    void param(uint32_t id, uint32_t value) { kh()->kh_bt_coex_set_parameter(kh(), id, value); }
    // Bit 17 of KR_QUIET1 as 0 or 1.
    uint32_t quiet_ack_bit() { return (chip().bus().peek(KR_QUIET1) >> 17) & 1; }
};

/* ---- weights and mode ------------------------------------------------------------------------- */

struct WeightCase {
    uint32_t stomp;
    uint32_t wlan;
};
class Kr7300BtCoexWeights : public Kr7300BtCoex, public ::testing::WithParamInterface<WeightCase> {};

TEST_P(Kr7300BtCoexWeights, StompSettingChoosesTheWlanWeightsAndEnableWritesThem)
{
    kh()->kh_bt_coex_set_weights(kh(), GetParam().stomp);
    // Logging starts after the weights are chosen, so the writes checked below are those of the
    // enable call. Each register must be written exactly once.
    log_registers();
    kh()->kh_bt_coex_enable(kh());
    EXPECT_EQ(chip().bus().writes_to(KR_BT_COEX_WEIGHT), std::vector<uint32_t>{GetParam().wlan});
    EXPECT_EQ(chip().bus().writes_to(KR_BT_COEX_WEIGHT2), std::vector<uint32_t>{GetParam().wlan});
    // Four consecutive words. They are the same for each setting, so the stomp choice affects the
    // WLAN side alone.
    for (uint32_t r = KR_BT_COEX_BT_WEIGHT0; r < KR_BT_COEX_BT_WEIGHT0 + 16; r += 4)
        EXPECT_EQ(chip().bus().writes_to(r), std::vector<uint32_t>{0xCCCC4444u});
}

// Settings 0 and 3 both give zero weights, and 7, which has no pattern of its own here, comes out
// as the value 7.
INSTANTIATE_TEST_SUITE_P(Settings, Kr7300BtCoexWeights,
                         ::testing::Values(WeightCase{0, 0}, WeightCase{3, 0}, WeightCase{1, 0xFFFFFFF0},
                                           WeightCase{2, 0x88888880}, WeightCase{4, 0xFFFFFFFF},
                                           WeightCase{5, 0x88888888}, WeightCase{7, 7}));

TEST_F(Kr7300BtCoex, ConfigurationRecordFillsTheModeAroundTheQueueThreshold)
{
    // Both thresholds are wider than their fields: 0x1B is cut to 0xB in the four bits at bit 13,
    // and 0x1FE to 0xFE in the low byte of mode2. They are set before the record is applied, which
    // must keep them.
    kh()->kh_bt_coex_set_qcu_thresh(kh(), 0x1B);
    kh()->kh_bt_coex_set_bmiss_thresh(kh(), 0x1FE);
    const kel_hal_bt_coex_config cfg = {0x5A, 1, 0, 2, 1, 0, 0x7F, 0xC3, 1};
    kh()->kh_bt_coex_config(kh(), &cfg);
    // The sixth record field is 0 here and bit 17 is set; in the second record it is 1 and the bit
    // is clear, so it is stored inverted. 0x7F is cut to the six bits at bit 18.
    EXPECT_EQ(coex()->mode, 0x5Au | (1u << 8) | (2u << 10) | (1u << 12) | (0xBu << 13) | (1u << 17) |
                                (0x3Fu << 18) | (0xC3u << 24));
    EXPECT_EQ(coex()->mode2, 0xFEu | (1u << 16) | (1u << 20)) << "antenna flag 0 adds bit 20";

    coex()->antenna_flag = 1;
    // Wipes the earlier threshold and flags, so the 0 expected below shows that antenna flag 1 and
    // an all-zero record add nothing to mode2.
    coex()->mode2 = 0;
    const kel_hal_bt_coex_config polar = {0, 0, 0, 0, 0, 1, 0, 0, 0};
    kh()->kh_bt_coex_config(kh(), &polar);
    // The queue threshold survives a second record, although the rest of the mode word is rebuilt
    // from it.
    EXPECT_EQ(coex()->mode, 0xBu << 13);
    EXPECT_EQ(coex()->mode2, 0u);
}

/* ---- enable and disable ------------------------------------------------------------------------ */

TEST_F(Kr7300BtCoex, EnableProgramsTheUnitAndTheWlanActivePin)
{
    // The state is filled in by hand instead of through the configuration call, so the test covers
    // just what enable does with it.
    coex()->scheme = KR7300_COEX_SCHEME_3WIRE;
    coex()->wlan_active_pin = 8;
    coex()->bt_active_pin = 6;
    coex()->antenna_flag = 1;
    coex()->mode = 0x1234;
    coex()->mode2 = 0x55;
    coex()->flags = KR7300_COEX_LOW_ACK_POWER;
    EXPECT_EQ(kh()->kh_bt_coex_enable(kh()), 0u);
    EXPECT_EQ(chip().bus().peek(KR_BT_COEX_MODE), 0x1234u);
    EXPECT_EQ(chip().bus().peek(KR_BT_COEX_MODE2), 0x55u);
    EXPECT_EQ(chip().bus().peek(KR_ACK_POWER), 0u) << "low ACK power";
    EXPECT_EQ(quiet_ack_bit(), 1u);
    EXPECT_EQ((chip().bus().peek(KR_PCU_MISC_MODE) >> 20) & 1, 1u);
    // Pin 8 uses bits 10-14 of the second mux register, and the field there is one less than the
    // signal type named in the message.
    EXPECT_EQ((chip().bus().peek(chip().gpio_mux_reg(1)) >> 10) & 0x1F, 4u) << "signal type 5 on pin 8";
    // Two bits per pin, so pin 6 starts at bit 12.
    EXPECT_EQ((chip().bus().peek(0x4090) >> 12) & 3, 2u) << "BT-active pin 6 field";
    EXPECT_EQ(coex()->enabled, 1u);

    // Enabling again without a disable in between must reprogram the unit: the ACK power returns
    // to 0x3F3F3F and the pin's signal follows the new scheme.
    coex()->flags = 0;
    coex()->scheme = 2;
    kh()->kh_bt_coex_enable(kh());
    EXPECT_EQ(chip().bus().peek(KR_ACK_POWER), 0x3F3F3Fu);
    EXPECT_EQ((chip().bus().peek(chip().gpio_mux_reg(1)) >> 10) & 0x1F, 3u) << "signal type 6 on pin 8";
}

TEST_F(Kr7300BtCoex, DisableWithAntennaFlag0LeavesQuietAckAndMiscModeAlone)
{
    for (uint32_t flag : {0u, 1u}) {
        coex()->antenna_flag = flag;
        coex()->enabled = 1;
        // The start values are the opposite of what disable leaves with antenna flag 1, so the two
        // checks after the loop can tell a real change from an untouched register.
        chip().bus().poke(KR_QUIET1, 0);
        chip().bus().poke(KR_PCU_MISC_MODE, 1u << 20);
        log_registers();
        kh()->kh_bt_coex_disable(kh());
        // The register log must be empty exactly when the flag is 0, one expression serving both
        // passes of the loop.
        EXPECT_EQ(chip().bus().writes_to(KR_QUIET1).empty(), flag == 0) << flag;
        EXPECT_EQ(chip().bus().writes_to(KR_PCU_MISC_MODE).empty(), flag == 0) << flag;
        EXPECT_EQ(chip().bus().peek(KR_BT_COEX_MODE), 0x1C00u);
        for (uint32_t r : {KR_BT_COEX_MODE2, KR_BT_COEX_WEIGHT, KR_BT_COEX_WEIGHT2, 0x83ACu, 0x83B8u})
            EXPECT_EQ(chip().bus().writes_to(r), std::vector<uint32_t>{0}) << std::hex << r;
        EXPECT_EQ(coex()->enabled, 0u);
    }
    // The loop ends with flag 1, so this is the state after that pass: quiet ACK turned on and bit
    // 20 of the misc mode cleared.
    EXPECT_EQ(quiet_ack_bit(), 1u);
    EXPECT_EQ((chip().bus().peek(KR_PCU_MISC_MODE) >> 20) & 1, 0u);
}

/* ---- parameters and quiet ACK ------------------------------------------------------------------- */

struct QuietCase {
    // Also becomes the test's name suffix, which googletest limits to letters, digits and
    // underscores, without duplicates in the table.
    const char* name;
    uint32_t mac;
    // The MCI configuration word handed to the chip setup; bits 23, 24 and 27 are the ones tried
    // in the table.
    uint32_t config;
    uint8_t isolation;
    bool ack_sensitive;
    bool low_ack;
    // Expected in three places: the stored state, register bit 17 and the printed line.
    uint32_t quiet_ack;
};
class Kr7300BtCoexQuietAck : public Kr7300BtCoex, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(Kr7300BtCoexQuietAck, RecomputedAfterAParameterAndWrittenToBit17)
{
    const QuietCase& c = GetParam();
    chip_of(c.mac, 2, c.config);
    coex()->isolation = c.isolation;
    // The bit starts as the opposite of the expected result, so a missing write fails whichever
    // value is expected.
    chip().bus().poke(KR_QUIET1, c.quiet_ack ? 0 : 1u << 17);
    // The low-ACK setting goes in first, so the recomputation after the second parameter sees
    // both.
    param(KR7300_COEX_PARAM_LOW_ACK_PWR, c.low_ack);
    param(KR7300_COEX_PARAM_ACK_SENSITIVE, c.ack_sensitive);
    EXPECT_EQ(coex()->quiet_ack, c.quiet_ack);
    EXPECT_EQ(quiet_ack_bit(), c.quiet_ack);
    EXPECT_TRUE(printed("(MCI) Quiet ACK: " + std::to_string(c.quiet_ack)));
}

// With both settings on, an isolation of 20 is enough on Tesselin but not on Morvath, which passes
// at 26; 14 is too low on Tesselin. ACK-sensitive alone needs 30, as 29 fails. Without it quiet
// ACK is on even at isolation 5. Configuration bit 27 forces it on, while bits 23 and 24 keep it
// off even at isolation 40.
INSTANTIATE_TEST_SUITE_P(
    Rules, Kr7300BtCoexQuietAck,
    ::testing::Values(QuietCase{"TesselinIso20BothSet", 0x2C0, 0, 20, true, true, 1},
                      QuietCase{"MorvathIso20BothSet", 0x280, 0, 20, true, true, 0},
                      QuietCase{"MorvathIso26BothSet", 0x280, 0, 26, true, true, 1},
                      QuietCase{"TesselinIso14BothSet", 0x2C0, 0, 14, true, true, 0},
                      QuietCase{"AckSensitiveIso29", 0x2C0, 0, 29, true, false, 0},
                      QuietCase{"AckSensitiveIso30", 0x2C0, 0, 30, true, false, 1},
                      QuietCase{"NotAckSensitive", 0x2C0, 0, 5, false, true, 1},
                      QuietCase{"Forced1", 0x280, 1u << 27, 5, true, false, 1},
                      QuietCase{"ConfigurationOff", 0x2C0, 1u << 23, 40, false, false, 0},
                      QuietCase{"Arrangement1", 0x2C0, 1u << 24, 40, false, false, 0}),
    [](const ::testing::TestParamInfo<QuietCase>& i) { return std::string(i.param.name); });

TEST_F(Kr7300BtCoex, WithoutMciSupportTheQuietAckIsLeftAlone)
{
    // Clearing this capability word takes away MCI support, after which the parameter must cause
    // no register write at all.
    kh()->kh_caps.hc_word3 = 0;
    log_registers();
    param(KR7300_COEX_PARAM_ACK_SENSITIVE, 1);
    EXPECT_TRUE(writes().empty());
}

TEST_F(Kr7300BtCoex, AckAndTransmitPowerParametersReapplyTheStoredLimit)
{
    // Both parameters pass this stored limit to the slot again, so the recorder must see 40 twice.
    kh()->kh_power_limit = 40;
    param(KR7300_COEX_PARAM_LOW_ACK_PWR, 1);
    param(KR7300_COEX_PARAM_LOWER_TX_PWR, 1);
    EXPECT_EQ(g_calls.power_limits, (std::vector<uint32_t>{40, 40}));
    EXPECT_EQ(coex()->flags, KR7300_COEX_LOW_ACK_POWER | KR7300_COEX_LOWER_TX_POWER);

    kh()->kh_config.kc_common.kc_rssi_tx_power = 1;
    param(KR7300_COEX_PARAM_LOWER_TX_PWR, 0);
    EXPECT_EQ(coex()->flags & KR7300_COEX_LOWER_TX_POWER, KR7300_COEX_LOWER_TX_POWER)
        << "ignored while the RSSI-driven power feature is on";
    // The ignored parameter must not reapply the limit either, so the count stays at two.
    EXPECT_EQ(g_calls.power_limits.size(), 2u);

    kh()->kh_set_tx_power_limit = nullptr;
    // The flag must still change when the slot is null; just the reapplying of the limit is
    // skipped.
    param(KR7300_COEX_PARAM_LOW_ACK_PWR, 0);
    EXPECT_EQ(coex()->flags & KR7300_COEX_LOW_ACK_POWER, 0u) << "an empty slot is not called";
}

TEST_F(Kr7300BtCoex, ConcurrentTransmitParameterActsOnlyInModeOne)
{
    // Configuration 2 selects an arrangement in which the parameter is refused: no flag changes,
    // no limit is reapplied, and the print reports 0 although 1 was asked for.
    chip_of(0x280, 3, 2);
    param(KR7300_COEX_PARAM_CONCUR_TX, 1);
    EXPECT_EQ(coex()->flags & KR7300_COEX_CONCUR_TX, 0u);
    EXPECT_EQ(mci()->flags & (KR7300_MCI_FLAG_CONCUR_TX | KR7300_MCI_FLAG_PWR_RESTORE), 0u);
    EXPECT_TRUE(printed("(MCI) concur_tx_en = 0"));
    EXPECT_FALSE(printed("pwr_restore_req"));
    EXPECT_TRUE(g_calls.power_limits.empty());

    // The same chip with configuration 1, where the parameter takes effect. The call count of one
    // also shows that the refused request above added none.
    chip_of(0x280, 3, 1);
    param(KR7300_COEX_PARAM_CONCUR_TX, 1);
    EXPECT_NE(coex()->flags & KR7300_COEX_CONCUR_TX, 0u);
    EXPECT_NE(mci()->flags & KR7300_MCI_FLAG_CONCUR_TX, 0u);
    EXPECT_EQ(g_calls.power_limits.size(), 1u);
    param(KR7300_COEX_PARAM_CONCUR_TX, 0);
    EXPECT_EQ(coex()->flags & KR7300_COEX_CONCUR_TX, 0u);
    // Turning it off leaves a restore request behind in the MCI flags while the
    // concurrent-transmit flag itself goes away.
    EXPECT_EQ(mci()->flags & (KR7300_MCI_FLAG_CONCUR_TX | KR7300_MCI_FLAG_PWR_RESTORE),
              KR7300_MCI_FLAG_PWR_RESTORE);
    EXPECT_TRUE(printed("concur_tx_en 0, pwr_restore_req 1, reg 0xa3d0"));
}

TEST_F(Kr7300BtCoex, LnaDiversityUsesTheBluetoothAntennaOnSingleChainChips)
{
    for (uint32_t mac : {0x240u, 0x2C0u, 0x280u}) {
        chip_of(mac, 2);
        add_channel(2437, 0x80);
        // The diversity slot receives the current channel, and the recorder reads its frequency,
        // so one must be in place before the parameter is set.
        kh()->kh_curchan = &kh()->kh_channels[0];
        g_calls = SlotCalls();
        param(KR7300_COEX_PARAM_LNA_DIV, 1);
        // MAC 0x280 ignores the parameter completely: neither a flag nor a slot call.
        if (mac == 0x280) {
            EXPECT_TRUE(g_calls.lna_div.empty());
            EXPECT_EQ(coex()->flags, 0u);
            continue;
        }
        EXPECT_EQ(coex()->flags, KR7300_COEX_LNA_DIV_REQUESTED | KR7300_COEX_LNA_DIV_ON) << std::hex << mac;
        EXPECT_EQ(g_calls.lna_div, (std::vector<std::pair<uint32_t, uint16_t>>{{1, 2437}})) << std::hex << mac;
        // With a fixed antenna setting active, switching diversity off clears the ON flag but
        // makes no further slot call. The REQUESTED flag stays, so it records that the parameter
        // was used and not its latest value.
        kr_->kh_ant_switch_mode = 1;
        param(KR7300_COEX_PARAM_LNA_DIV, 0);
        EXPECT_EQ(coex()->flags, KR7300_COEX_LNA_DIV_REQUESTED);
        EXPECT_EQ(g_calls.lna_div.size(), 1u) << "another antenna-switch setting owns the antennas";
    }
}

TEST_F(Kr7300BtCoex, StompPatternAndAckSensitiveParametersSetTheirFlags)
{
    param(KR7300_COEX_PARAM_STOMP_LOW_A, 1);
    param(KR7300_COEX_PARAM_ACK_SENSITIVE, 1);
    param(KR7300_COEX_PARAM_STOMP_LOW_B, 1);
    EXPECT_EQ(coex()->flags, KR7300_COEX_STOMP_LOW_A | KR7300_COEX_ACK_SENSITIVE | KR7300_COEX_STOMP_LOW_B);
    // Clearing one flag must leave the other two, which shows that each parameter edits its own
    // bit.
    param(KR7300_COEX_PARAM_STOMP_LOW_A, 0);
    EXPECT_EQ(coex()->flags, KR7300_COEX_ACK_SENSITIVE | KR7300_COEX_STOMP_LOW_B);
}

/* ---- peak detector ----------------------------------------------------------------------------- */

TEST_F(Kr7300BtCoex, PeakDetectorSettingSetsOrClearsBit1AndZeroOnlyPrints)
{
    // Bit 0 is set as a bystander: it must survive both the setting and the clearing of bit 1,
    // giving 0x3 and then 0x1.
    chip().bus().poke(KR_PHY_PEAK_DET_CTRL_1, 0x1);
    kh()->kh_bt_coex_set_peakdet(kh(), 1);
    EXPECT_EQ(chip().bus().peek(KR_PHY_PEAK_DET_CTRL_1), 0x3u);
    EXPECT_EQ(kh()->kh_bt_coex_get_peakdet(kh()), 1u);
    kh()->kh_bt_coex_set_peakdet(kh(), 2);
    EXPECT_EQ(chip().bus().peek(KR_PHY_PEAK_DET_CTRL_1), 0x1u);
    // The getter reports the state of the detector, 1 or 0, not the setting, which is kept as 2.
    EXPECT_EQ(kh()->kh_bt_coex_get_peakdet(kh()), 0u);
    EXPECT_EQ(coex()->peakdet_cfg, 2u);
    log_registers();
    // Setting 0 is stored and printed but writes no register, so the control word keeps the 0x1
    // from the previous call, and the print shows it.
    kh()->kh_bt_coex_set_peakdet(kh(), 0);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(coex()->peakdet_cfg, 0u);
    EXPECT_TRUE(printed("kh_bt_coex_peakdet_cfg 0x0, KR_PHY_PEAK_DET_CTRL_1 0x1"));
}

}  // namespace
