// kr7300 LEDs, antennas, RF kill, coexistence set-up, the RSSI-driven
// transmit power reduction and green transmit, and LNA diversity with the
// Bluetooth antenna, on the simulated chip.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "hal/kr7300/kr7300_antenna.h"
#include "hal/kr7300/kr7300_btcoex.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_txpower.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;
namespace L = kr7300_image_layout;

// Register offsets that the pin tests read back. The coexistence tests check 24 and 25; RF kill
// checks 36 on MAC 0x2C0, and 24 and 26 on MAC 0x1C0.
constexpr uint32_t kRole24 = 0x405C, kRole25 = 0x4060, kRole26 = 0x4064, kRole36 = 0x408C;

class Kr7300Antenna : public Kr7300Test {
protected:
    // Must run before a test uses kh(), kr_ or the bus, since make_mac sets those up for the
    // requested MAC version and revision. A test may call it again to carry on with another
    // revision, as the last diversity test does.
    void chip_of(uint32_t mac, uint32_t rev = 0)
    {
        make_mac(mac, rev);
        kh()->kh_caps.hc_num_gpio_pins = 17;
    }
    uint32_t peek(uint32_t reg) { return chip().bus().peek(reg); }
};

/* ---- LEDs ---------------------------------------------------------------------------------- */

struct LedCase {
    uint32_t state;
    // Expected value of bits 10 and 11 of KR_MAC_LED.
    uint32_t pattern;
};

class Kr7300LedState : public Kr7300Antenna, public ::testing::WithParamInterface<LedCase> {};

TEST_P(Kr7300LedState, PatternBits)
{
    chip_of(0x280, 3);
    // 0xF3FF has bits 10 and 11 clear and the rest of the low 16 bits set, so the comparison
    // checks both the pattern and that its neighbours are kept. State 1 expects pattern 2: 0xF3FF
    // | 0x800 = 0xFBFF.
    chip().bus().poke(KR_MAC_LED, 0xF3FF);
    kh()->kh_set_led_state(kh(), GetParam().state);
    EXPECT_EQ(peek(KR_MAC_LED), 0xF3FFu | (GetParam().pattern << 10));
}

// Several states share a pattern: 1 and 4 both give 2, 5 and 6 both give 1, and state 0 leaves the
// field at 0.
const LedCase kLedCases[] = {{0, 0}, {1, 2}, {4, 2}, {5, 1}, {6, 1}};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300LedState, ::testing::ValuesIn(kLedCases));

TEST_F(Kr7300Antenna, NetworkAndPowerLeds)
{
    chip_of(0x280, 3);
    kh()->kh_set_network_led_state(kh(), 0x100);  // the low byte decides: off
    // Bit 9 is set in both states and bit 8 carries on or off, so the two-bit field reads 2 for
    // off and 3 for on.
    EXPECT_EQ((peek(KR_MAC_LED) >> 8) & 3, 2u);
    kh()->kh_set_network_led_state(kh(), 1);
    EXPECT_EQ((peek(KR_MAC_LED) >> 8) & 3, 3u);
    // Clearing the register drops the network LED bits, so the power LED values below can be
    // compared whole. Bit 9 is set either way and bit 7 follows the state: 0x280 for on, 0x200 for
    // off.
    chip().bus().poke(KR_MAC_LED, 0);
    kh()->kh_set_power_led_state(kh(), 1);
    EXPECT_EQ(peek(KR_MAC_LED), (1u << 7) | (1u << 9));
    kh()->kh_set_power_led_state(kh(), 0);
    EXPECT_EQ(peek(KR_MAC_LED), 1u << 9);
}

/* ---- antenna switch ------------------------------------------------------------------------- */

struct SwitchCase {
    const char* desc;
    uint8_t tx_cap;
    uint32_t setting;
    uint8_t tx, rx;
    // Expected value of the output flag, which the test starts at 0.
    uint8_t changed;
};

class Kr7300AntennaSwitch : public Kr7300Antenna, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(Kr7300AntennaSwitch, SetsTheChainMasksForTheSetting)
{
    const SwitchCase& c = GetParam();
    chip_of(0x280, 3);
    // 0x77 holds 7 in both nibbles, in step with the starting masks of 7. The later tests pair
    // 0x33 with masks of 3 and 0x11 with masks of 1 in the same way.
    kr_->kh_image.bytes[L::chain_masks] = 0x77;
    kh()->kh_caps.hc_tx_chainmask = c.tx_cap;
    kel_channel ch = chan(2412, CHANNEL_G);
    // The masks are both input and output. Starting at 7 lets a row tell a mask that was kept,
    // which still reads 7, from one that was set to 1 or 2.
    uint8_t tx = 7, rx = 7, changed = 0;
    EXPECT_TRUE(kh()->kh_set_antenna_switch(kh(), c.setting, &ch, &tx, &rx, &changed));
    EXPECT_EQ(tx, c.tx) << c.desc;
    EXPECT_EQ(rx, c.rx) << c.desc;
    EXPECT_EQ(changed, c.changed) << c.desc;
}

// changed reports that a setting was applied, not that the masks differ: setting 0 gives back 7
// and 7 yet reports 1. With transmit capability 1, setting 2 moves the receive mask alone, and
// that still counts as a change. An unknown setting such as 9 also returns true, so a caller can
// tell it apart only by changed staying 0.
const SwitchCase kSwitchCases[] = {
    {"setting 1: chain 0", 7, 1, 1, 1, 1},
    {"setting 2, three transmit chains", 7, 2, 2, 2, 1},
    {"setting 2, transmit capability 1: transmit mask kept", 1, 2, 7, 2, 1},
    {"setting 0: the masks of the first call", 7, 0, 7, 7, 1},
    {"unknown setting: nothing", 7, 9, 7, 7, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300AntennaSwitch, ::testing::ValuesIn(kSwitchCases));

TEST_F(Kr7300Antenna, SettingZeroRestoresTheMasksOfTheFirstCall)
{
    chip_of(0x280, 3);
    kr_->kh_image.bytes[L::chain_masks] = 0x33;
    uint8_t tx = 3, rx = 3, changed = 0;
    kr7300_set_antenna_switch(kh(), 1, nullptr, &tx, &rx, &changed);
    ASSERT_EQ(tx, 1);
    // The caller now passes in the reduced masks. Getting 3 back shows that setting 0 takes the
    // masks saved on the first call and ignores the ones handed to it.
    tx = rx = 1;
    kr7300_set_antenna_switch(kh(), 0, nullptr, &tx, &rx, &changed);
    EXPECT_EQ(tx, 3);
    EXPECT_EQ(rx, 3);
}

// The call succeeds and stores setting 3 while changed stays 0. The stored mode still has an
// effect elsewhere: kr7300_ant_div_comb_set_config writes nothing while a fixed setting is stored
// there.
TEST_F(Kr7300Antenna, SingleChainBoardOnlyRecordsTheSetting)
{
    chip_of(0x240, 1);
    kr_->kh_image.bytes[L::chain_masks] = 0x11;
    uint8_t tx = 1, rx = 1, changed = 0;
    EXPECT_TRUE(kr7300_set_antenna_switch(kh(), 3, nullptr, &tx, &rx, &changed));
    EXPECT_EQ(kr_->kh_ant_switch_mode, 3u);
    EXPECT_EQ(changed, 0);
}

/* ---- combining settings ---------------------------------------------------------------------- */

TEST_F(Kr7300Antenna, CombiningSettingsRoundTripThroughTheRegisterKeepingTheOtherBits)
{
    chip_of(0x2C0, 2);
    // Starting from all ones exposes which bits the write clears before it fills them in. The mask
    // 0x81FF81FF below has gaps at bits 9 to 14 and 25 to 30, and everything outside those gaps
    // must stay set.
    chip().bus().poke(0x9E28, 0xFFFFFFFF);
    kel_ant_comb_config set{};
    set.main_lna_conf = 2;
    set.alt_lna_conf = 1;
    set.fast_div_bias = 0x2A;
    set.main_flag = 1;
    set.alt_flag = 0;
    kh()->kh_ant_div_comb_set_config(kh(), &set);
    // Main LNA setting 2 lands at bits 27 and 28, alternate setting 1 at bits 25 and 26, the bias
    // 0x2A at bits 9 to 14 and the main flag at bit 30. Together with the kept bits this makes
    // 0xD3FFD5FF.
    EXPECT_EQ(peek(0x9E28), 0x81FF81FFu | (1u << 30) | (2u << 27) | (1u << 25) | (0x2Au << 9));
    kel_ant_comb_config got{};
    got.main_flag = 7;  // not touched by the read
    kh()->kh_ant_div_comb_get_config(kh(), &got);
    EXPECT_EQ(got.main_lna_conf, 2);
    EXPECT_EQ(got.alt_lna_conf, 1);
    EXPECT_EQ(got.fast_div_bias, 0x2A);
    EXPECT_EQ(got.conf_group, 3);
    EXPECT_EQ(got.main_flag, 7);
}

TEST_F(Kr7300Antenna, CombiningSettingsStayWhileAFixedAntennaIsInForce)
{
    chip_of(0x2C0, 2);
    // A stored setting of 2 means the user fixed the antenna, so the combining code must not
    // override it. The call returns without touching the register.
    kr_->kh_ant_switch_mode = 2;
    chip().bus().poke(0x9E28, 0x1234);
    kel_ant_comb_config set{};
    set.main_lna_conf = 3;
    log_registers();
    kr7300_ant_div_comb_set_config(kh(), &set);
    EXPECT_TRUE(writes().empty());
}

struct ClassCase {
    uint32_t mac, rev;
    // Expected conf_group, which the read derives from the chip version and not from the register.
    uint8_t group;
};

class Kr7300CombClass : public Kr7300Antenna, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(Kr7300CombClass, ChipClassByVersion)
{
    chip_of(GetParam().mac, GetParam().rev);
    kel_ant_comb_config got{};
    kr7300_ant_div_comb_get_config(kh(), &got);
    EXPECT_EQ(got.conf_group, GetParam().group);
}

// The revision counts as well as the MAC version. 0x200 is group 1 at revision 1 but 0 at revision
// 2, and 0x240 is group 2 at revision 1 but 0 at revision 0. MAC 0x2C0 is group 3 at revision 0
// here and at revision 2 in the round trip above.
const ClassCase kClassCases[] = {
    {0x200, 1, 1}, {0x200, 2, 0}, {0x240, 0, 0}, {0x240, 1, 2}, {0x2C0, 0, 3}, {0x280, 3, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300CombClass, ::testing::ValuesIn(kClassCases));

TEST_F(Kr7300Antenna, NoStoredAntennaConfigurationsAndTransmitPowerControlOn)
{
    chip_of(0x280, 3);
    log_registers();
    // Selecting a stored configuration is answered with a status instead of being silently
    // accepted, and the registers stay as they were.
    EXPECT_EQ(kh()->kh_select_ant_config(kh(), 1), KH_STATUS_NOT_HANDLED);
    EXPECT_TRUE(writes().empty());
    // Cleared first, so that the 1 read back must come from kh_enable_tpc, which updates the
    // configuration as well as bit 6 of the register.
    kh()->kh_config.kh_tpcEnabled = 0;
    kh()->kh_enable_tpc(kh());
    EXPECT_EQ(kh()->kh_config.kh_tpcEnabled, 1);
    EXPECT_EQ(peek(KR_PHY_TPC_1), 1u << 6);
}

/* ---- RF kill and coexistence pins --------------------------------------------------------- */

struct RfKillCase {
    const char* desc;
    bool level;
    uint32_t polarity;
    // Whether the pin is expected to be routed, which happens when the level equals the polarity.
    bool on;
};

class Kr7300RfKillCombo : public Kr7300Antenna, public ::testing::WithParamInterface<RfKillCase> {};

TEST_P(Kr7300RfKillCombo, FollowsThePinAgainstItsPolarity)
{
    chip_of(0x2C0, 2);
    kr_->kh_rfkill_gpio = 3;
    kr_->kh_rfkill_polarity = (uint8_t)GetParam().polarity;
    chip().set_gpio_input(3, GetParam().level);
    // Both registers start with an unrelated bit set. When RF kill is on, bit 0 joins 0x10 to give
    // 0x11, and bit 13 joins 0x1 to give 0x2001. When it is off, both must still hold the values
    // poked here.
    chip().bus().poke(kRole36, 0x10);
    chip().bus().poke(0xA360, 0x1);
    kr7300_enable_rf_kill(kh());
    EXPECT_EQ(peek(kRole36), GetParam().on ? 0x11u : 0x10u) << GetParam().desc;
    EXPECT_EQ(peek(0xA360), GetParam().on ? 0x2001u : 0x1u) << GetParam().desc;
}

// The comparison works for both polarities: a low pin with polarity 0 counts as on just as a high
// pin with polarity 1 does.
const RfKillCase kRfKillCases[] = {
    {"level equals the polarity", true, 1, true},
    {"level differs", false, 1, false},
    {"low level, polarity 0", false, 0, true},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300RfKillCombo, ::testing::ValuesIn(kRfKillCases));

TEST_F(Kr7300Antenna, RfKillOnOtherChipsRoutesThePinAsAnInput)
{
    chip_of(0x1C0, 4);
    kr_->kh_rfkill_gpio = 0x15;  // only the low 4 bits reach the multiplexer
    kr7300_enable_rf_kill(kh());
    EXPECT_EQ(peek(kRole24), 1u << 15);
    // 0x15 & 0xF = 5, placed in the four-bit field that starts at bit 4. Without the masking, the
    // extra bit of 0x15 would spill into the field's neighbour at bit 8.
    EXPECT_EQ(peek(kRole26), 0x5u << 4);
    EXPECT_EQ(peek(0xA360), 1u << 13);
}

// The pins get 5, 6 and 7 so that a swapped pair would fail. Some fields change name on the way:
// bt_coex_config becomes scheme, bt_single_ant becomes antenna_flag and isolation becomes
// isolation_cfg.
TEST_F(Kr7300Antenna, CoexistenceInfoIsCopiedField)
{
    chip_of(0x280, 3);
    kel_hal_bt_coex_info info{};
    info.bt_module = 9;
    info.bt_coex_config = 4;
    info.bt_active_gpio = 5;
    info.bt_priority_gpio = 6;
    info.wlan_active_gpio = 7;
    info.bt_active_polarity = 1;
    info.bt_single_ant = 1;
    info.isolation = 22;
    kh()->kh_set_bt_coex_info(kh(), &info);
    const kr7300_coex_block& c = kr_->kh_coex;
    EXPECT_EQ(c.module, 9u);
    EXPECT_EQ(c.scheme, 4);
    EXPECT_EQ(c.bt_active_pin, 5);
    EXPECT_EQ(c.bt_priority_pin, 6);
    EXPECT_EQ(c.wlan_active_pin, 7);
    EXPECT_EQ(c.polarity, 1u);
    EXPECT_EQ(c.antenna_flag, 1u);
    EXPECT_EQ(c.isolation_cfg, 22);
}

TEST_F(Kr7300Antenna, ThreeWireSchemeRoutesBothPinsThenEnables)
{
    chip_of(0x280, 3);
    kr_->kh_coex.scheme = KR7300_COEX_SCHEME_3WIRE;
    kr_->kh_coex.bt_active_pin = 0x15;
    kr_->kh_coex.bt_priority_pin = 6;
    // enabled decides what ends up in KR_BT_COEX_MODE: the block's own mode word, here 0xABC, or
    // the disabled value that the next test expects.
    kr_->kh_coex.enabled = 1;
    kr_->kh_coex.mode = 0xABC;
    kr7300_init_bt_coex(kh());
    EXPECT_EQ(peek(kRole24), 0x1400u);
    // The active pin goes to the field at bit 16, cut to four bits (0x15 becomes 5), and the
    // priority pin to the field at bit 8, giving 0x50600. In the register above, 0x1400 is bits 10
    // and 12; the two-wire test, which has no priority pin, sees bit 12 alone.
    EXPECT_EQ(peek(kRole25), (0x5u << 16) | (6u << 8));
    EXPECT_EQ(peek(KR_BT_COEX_MODE), 0xABCu);
}

// With enabled left at 0, the three-wire scheme still writes a mode, unlike the two-wire scheme,
// which then writes nothing at all.
TEST_F(Kr7300Antenna, ThreeWireSchemeDisabledWritesTheDisabledMode)
{
    chip_of(0x280, 3);
    kr_->kh_coex.scheme = KR7300_COEX_SCHEME_3WIRE;
    kr7300_init_bt_coex(kh());
    EXPECT_EQ(peek(KR_BT_COEX_MODE), KR_BT_COEX_MODE_DISABLED);
}

TEST_F(Kr7300Antenna, TwoWireSchemesOnlyWhenEnabled)
{
    chip_of(0x280, 3);
    kr_->kh_coex.scheme = 2;
    // Bits 2 and 3 are preset so that the final comparison with bit 12 alone proves they were
    // cleared. The first call must leave them, since the block is not yet enabled.
    chip().bus().poke(kRole24, 0xC);
    log_registers();
    kr7300_init_bt_coex(kh());
    EXPECT_TRUE(writes().empty());
    kr_->kh_coex.enabled = 1;
    kr_->kh_coex.bt_active_pin = 4;
    kr7300_init_bt_coex(kh());
    EXPECT_EQ(peek(kRole24), 1u << 12);
    EXPECT_EQ(peek(kRole25), 4u << 16);
    EXPECT_EQ(kr_->kh_coex.enabled, 1u);
}

/* ---- RSSI-driven transmit power reduction -------------------------------------------------- */

struct RssiCase {
    int32_t rssi;
    uint32_t state;
};

class Kr7300RssiState : public Kr7300Antenna, public ::testing::WithParamInterface<RssiCase> {};

TEST_P(Kr7300RssiState, ThresholdsPickTheState)
{
    chip_of(0x280, 3);  // not MAC 0x240: the state follows, nothing is written
    // Bit 0 switches the feature on; FeatureOffDoesNothing uses 0xE, which lacks just that bit.
    kh()->kh_config.kc_common.kc_rssi_tx_power = 0xF;
    kh()->kh_config.kc_common.kc_rssi_tx_power_thr1 = 40;
    kh()->kh_config.kc_common.kc_rssi_tx_power_thr2 = 20;
    log_registers();
    kh()->kh_chk_rssi_update_tx_pwr(kh(), GetParam().rssi);
    EXPECT_EQ(kh()->kh_rssi_tx_power_state, GetParam().state);
    EXPECT_TRUE(writes().empty());
    EXPECT_FALSE(kh()->kh_is_rssi_tx_power_reduced(kh())) << "only MAC 0x240 reduces";
}

// Both thresholds belong to the state below them. Above 40 is state 1, from 40 down to 21 is state
// 2, and 20 or less is state 3, so the rows at 41, 40 and 20 pin the edges.
const RssiCase kRssiCases[] = {{45, 1}, {41, 1}, {40, 2}, {30, 2}, {20, 3}, {10, 3}};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300RssiState, ::testing::ValuesIn(kRssiCases));

class Kr7300RssiReduction : public Kr7300Antenna {
protected:
    void SetUp() override
    {
        Kr7300Antenna::SetUp();
        chip_of(0x240, 1);
        kh()->kh_config.kc_common.kc_rssi_tx_power = 0xF;
        kh()->kh_config.kc_common.kc_rssi_tx_power_thr1 = 40;
        kh()->kh_config.kc_common.kc_rssi_tx_power_thr2 = 20;
        // Default targets of 30 show up as 0x1E in each byte of the rate registers once state 3
        // restores them, clearly apart from the 6 that state 1 writes.
        for (uint32_t i = 0; i < 36; i++)
            kr_->kh_default_targets[i] = 30;
        // These saved values stand for what programming the transmit power would have left behind.
        // They differ from one another, so the restore test can tell which one reached which
        // register.
        kr_->kh_saved_radio_16044 = 0xFFFFFFFF;
        kr_->kh_saved_ack_power = 0x3F3F3F;
        kr_->kh_saved_a3e0 = 0x1111;
        kr_->kh_olpc_chain0_correction = -4;
        // The reduction rewrites the byte at bits 16 to 23 of this register. The 0xAB in the top
        // byte shows that the neighbouring bits are kept.
        chip().bus().poke(0xA420, 0xAB000000);
    }
};

TEST_F(Kr7300RssiReduction, StateOneWritesItsTableAndRegistersInOrder)
{
    log_registers();
    kr7300_chk_rssi_update_tx_pwr(kh(), 50);
    ASSERT_EQ(kh()->kh_rssi_tx_power_state, 1u);
    EXPECT_TRUE(kr7300_is_rssi_tx_power_reduced(kh()));
    // 16 + (-4) = 12, so the whole register reads 0xAB0C0000.
    EXPECT_EQ(peek(0xA420), 0xAB000000u | (12u << 16)) << "16 over a correction of -4";
    EXPECT_EQ(peek(0xA3C0), 0x06060606u) << "state 1's table: 6 for OFDM";
    EXPECT_EQ(peek(0xA3C4), 0x04060606u);
    Writes tail;
    // Keeps just the three registers whose relative order matters here; the rate table and the
    // 0xA420 write are dropped from the comparison.
    for (const auto& w : writes())
        if (w.first == 0x16044 || w.first == 0x80E8 || w.first == 0xA3E0)
            tail.push_back(w);
    EXPECT_EQ(tail, (Writes{{0x16044, 0xFD24FFFF}, {0x80E8, 0x06060606}, {0xA3E0, 0x06060606}}));
}

TEST_F(Kr7300RssiReduction, StateThreeRestoresWhatTheTransmitPowerProgrammed)
{
    kr7300_chk_rssi_update_tx_pwr(kh(), 50);
    // An RSSI of 0 is under the lower threshold of 20 and so leads to state 3. The first call is
    // needed to have a reduction in place that this one can undo.
    kr7300_chk_rssi_update_tx_pwr(kh(), 0);
    ASSERT_EQ(kh()->kh_rssi_tx_power_state, 3u);
    EXPECT_FALSE(kr7300_is_rssi_tx_power_reduced(kh()));
    EXPECT_EQ(peek(0xA3C0), 0x1E1E1E1Eu);
    EXPECT_EQ(peek(0x16044), 0xFFFFFFFFu);
    EXPECT_EQ(peek(0x80E8), 0x3F3F3Fu);
    EXPECT_EQ(peek(0xA3E0), 0x1111u);
    // State 1's extra 16 is gone, and -4 stored in one byte is 0xFC.
    EXPECT_EQ((peek(0xA420) >> 16) & 0xFF, 0xFCu) << "the correction alone";
}

TEST_F(Kr7300RssiReduction, UnchangedStateWritesNothing)
{
    kr7300_chk_rssi_update_tx_pwr(kh(), 50);
    log_registers();
    // 50 and 60 are both above 40, so the state stays 1. Returning early keeps repeated RSSI
    // reports from rewriting the same registers.
    kr7300_chk_rssi_update_tx_pwr(kh(), 60);
    EXPECT_TRUE(writes().empty());
}

TEST_F(Kr7300RssiReduction, GreenTransmitUsesItsThresholdsAndLeavesTheRadioRegister)
{
    kr_->kh_green_tx = 1;
    log_registers();
    // With the configured threshold of 40 an RSSI of 50 would be state 1. Green transmit replaces
    // the thresholds, so reaching state 2 proves that the configured ones were not used.
    kr7300_chk_rssi_update_tx_pwr(kh(), 50);  // below 56: state 2
    ASSERT_EQ(kh()->kh_rssi_tx_power_state, 2u);
    EXPECT_EQ(chip().bus().writes_to(0x16044), std::vector<uint32_t>{});
    EXPECT_EQ(peek(0x80E8), 0x12121212u);
    EXPECT_EQ(peek(0xA3E0), 0x10100E0Eu);
}

TEST_F(Kr7300RssiReduction, FeatureOffDoesNothing)
{
    kh()->kh_config.kc_common.kc_rssi_tx_power = 0xE;
    kr7300_chk_rssi_update_tx_pwr(kh(), 50);
    // The state keeps its initial 0, which is none of the three states the thresholds can pick.
    EXPECT_EQ(kh()->kh_rssi_tx_power_state, 0u);
}

/* ---- green transmit ------------------------------------------------------------------------------ */

TEST_F(Kr7300Antenna, GreenTransmitControlSignalsAndPalSpare)
{
    chip_of(0x240, 1);
    log_registers();
    kr7300_control_signals_for_green_tx_mode(kh());
    kh()->kh_hwgreentx_set_pal_spare(kh(), 1);
    EXPECT_TRUE(writes().empty()) << "not in green-transmit mode";
    kr_->kh_green_tx = 1;
    // Bits 30 and 31 lie outside the fields being written and must survive.
    chip().bus().poke(0xA884, 0xC0000000);
    kr7300_control_signals_for_green_tx_mode(kh());
    // Five six-bit fields, starting at bits 0, 6, 12, 18 and 24. Their values fall by 8 from one
    // to the next: 45, 37, 29, 21, 13.
    EXPECT_EQ(peek(0xA884), 0xC0000000u | 0x2D | (0x25u << 6) | (0x1Du << 12) | (0x15u << 18) | (0x0Du << 24));
    kh()->kh_hwgreentx_set_pal_spare(kh(), 1);
    EXPECT_EQ(peek(0x16048), 1u);
    // Tried while the register holds 1, so that treating 2 as either a clear or a plain value
    // would show.
    kh()->kh_hwgreentx_set_pal_spare(kh(), 2);
    EXPECT_EQ(peek(0x16048), 1u) << "values other than 0 and 1 do nothing";
    kh()->kh_hwgreentx_set_pal_spare(kh(), 0);
    EXPECT_EQ(peek(0x16048), 0u);
}

/* ---- LNA diversity with the Bluetooth antenna ---------------------------------------------- */

class Kr7300LnaDiv : public Kr7300Antenna {
protected:
    kel_channel ch_ = chan(2412, CHANNEL_G);
    // Sets up what the diversity call looks at: the channel must be in the HAL's list or the call
    // fails, and the image's antenna byte must allow diversity. In that byte the low six bits are
    // the settings, so 0x85 and 0x05 both carry 5.
    void listed_chip(uint32_t mac, uint32_t rev, uint8_t ant_byte)
    {
        chip_of(mac, rev);
        add_channel(2412, CHANNEL_G);
        kr_->kh_image.bytes[L::antenna_diversity_control] = ant_byte;
    }
    // Pairs of register offset and bit mask. On MAC 0x2C0 these bits are set together when the
    // Bluetooth antenna is used and cleared together when it is not.
    static constexpr uint32_t kFiveBits[5][2] = {
        {0x9E28, 1u << 24}, {0x9E28, 1u << 23}, {0x9FC0, 1u << 13}, {0x9E24, 1u << 21}, {0x1A64, 1u << 15}};
};

TEST_F(Kr7300LnaDiv, TesselinUsingTheBluetoothAntennaSetsItsBitsAndTheImagesSettings)
{
    listed_chip(0x2C0, 2, 0x85);
    EXPECT_TRUE(kh()->kh_ant_ctrl_set_lna_div_use_bt_ant(kh(), 1, &ch_));
    // 0x85 & 0x3F = 5, the image's own settings, placed at bits 25 to 30.
    EXPECT_EQ((peek(0x9E28) >> 25) & 0x3F, 5u);
    for (const auto& b : kFiveBits)
        EXPECT_TRUE(peek(b[0]) & b[1]) << std::hex << b[0];
    EXPECT_EQ(kr_->kh_lna_div_use_bt_ant, 1u);
    EXPECT_TRUE(kh()->kh_caps.hc_word2 & (1u << 23));
}

TEST_F(Kr7300LnaDiv, TesselinNotUsingItClearsTheBitsAndTakesSettingsNine)
{
    listed_chip(0x2C0, 2, 0x85);
    // Sets the bits by hand first, since on a fresh chip a call that clears nothing could pass
    // unnoticed.
    for (const auto& b : kFiveBits)
        chip().bus().poke(b[0], chip().bus().peek(b[0]) | b[1]);
    EXPECT_TRUE(kr7300_ant_ctrl_set_lna_div_use_bt_ant(kh(), 0, &ch_));
    for (const auto& b : kFiveBits)
        EXPECT_FALSE(peek(b[0]) & b[1]) << std::hex << b[0];
    // When the Bluetooth antenna is not used, the fixed settings 9 replace the 5 held in the
    // image.
    EXPECT_EQ((peek(0x9E28) >> 25) & 0x3F, 9u);
    EXPECT_FALSE(kh()->kh_caps.hc_word2 & (1u << 23)) << "back to the attach-time value";
}

// Success here does not mean the feature is on: kh_lna_div_use_bt_ant stays 0, so a caller that
// needs to know must look there.
TEST_F(Kr7300LnaDiv, ChipsWithoutLnaDiversityAcceptTheCallAndTouchNothing)
{
    listed_chip(0x280, 3, 0x85);
    log_registers();
    EXPECT_TRUE(kr7300_ant_ctrl_set_lna_div_use_bt_ant(kh(), 1, &ch_));
    EXPECT_TRUE(chip().bus().log().empty());
    EXPECT_EQ(kr_->kh_lna_div_use_bt_ant, 0u);
}

TEST_F(Kr7300LnaDiv, UnlistedChannelFails)
{
    listed_chip(0x2C0, 2, 0x85);
    capture_prints();
    // Only 2412 was added by listed_chip, so 2462 finds no entry. The 0xc0 in the message is the
    // channel's flags.
    kel_channel other = chan(2462, CHANNEL_G);
    EXPECT_FALSE(kr7300_ant_ctrl_set_lna_div_use_bt_ant(kh(), 1, &other));
    EXPECT_TRUE(printed("kr7300_ant_ctrl_set_lna_div_use_bt_ant: invalid channel 2462/0xc0; no mapping"));
}

TEST_F(Kr7300LnaDiv, ImageWithoutDiversityFailsAfterTheOverrideWasWritten)
{
    listed_chip(0x240, 1, 0);
    capture_prints();
    // This override goes to 0xA28C before the image is checked, so a false return does not mean
    // the chip was left untouched. The diversity register 0x9E28 is still 0 because the call stops
    // ahead of it.
    kh()->kh_config.kc_common.kc_ant_switch_common2 = 0x444444;
    EXPECT_FALSE(kr7300_ant_ctrl_set_lna_div_use_bt_ant(kh(), 1, &ch_));
    EXPECT_EQ(peek(0xA28C), 0x444444u);
    EXPECT_TRUE(printed("Rx diversity off for EEP_ANTDIV_control 0"));
    EXPECT_EQ(peek(0x9E28), 0u);
}

TEST_F(Kr7300LnaDiv, Mac240TakesSettingsNineWithTheDiversityCapability)
{
    listed_chip(0x240, 1, 0x05);
    EXPECT_TRUE(kr7300_ant_ctrl_set_lna_div_use_bt_ant(kh(), 1, &ch_));
    // At revision 1 the fixed settings 9 win over the image's 5: (9 << 25) | (1 << 24) =
    // 0x13000000. The same image at revision 0 gives 0x0B000000.
    EXPECT_EQ(peek(0x9E28), (9u << 25) | (1u << 24));
    EXPECT_TRUE(peek(0x9FC0) & (1u << 13));
    listed_chip(0x240, 0, 0x05);
    EXPECT_TRUE(kr7300_ant_ctrl_set_lna_div_use_bt_ant(kh(), 1, &ch_));
    EXPECT_EQ(peek(0x9E28), (5u << 25) | (1u << 24)) << "revision 0 keeps the image's settings";
}

}  // namespace
