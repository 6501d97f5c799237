// kr7300 board settings from the calibration image, on the simulated chip:
// thermometers, antenna switches and attenuation per chain, the internal
// regulator with its OTP trim and its bounded confirm loops, diversity and
// fixed antennas, tuning capacitors.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "hal/kr7300/kr7300_board.h"
#include "hal/kr7300/kr7300_image.h"
#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_analog.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;
namespace L = kr7300_image_layout;

// Runs the board-settings functions against a simulated chip and compares the registers they
// leave. A test picks a MAC and revision with chip_of(), writes fields straight into the handle's
// copy of the calibration image, calls one apply function and reads the result back from the
// register bus. Where the order or number of writes matters, the register log is started just
// before the call, so it lists what that call wrote. The chip is chosen before the image bytes are
// set, because make_mac() sets up the handle whose image the helpers edit.
class Kr7300Board : public Kr7300Test {
protected:
    void chip_of(uint32_t mac, uint32_t rev = 0) { make_mac(mac, rev); }
    uint8_t* img() { return kr_->kh_image.bytes; }
    // Stores the low byte first: 0xF5A5 becomes A5 then F5. Fields are placed by byte offset, so
    // no alignment of the image is needed.
    void u16(uint32_t off, uint16_t v)
    {
        img()[off] = (uint8_t)v;
        img()[off + 1] = (uint8_t)(v >> 8);
    }
    // Low byte first as well: 0x12345678 is stored as 78 56 34 12.
    void u32(uint32_t off, uint32_t v)
    {
        for (uint32_t i = 0; i < 4; i++)
            img()[off + i] = (uint8_t)(v >> (8 * i));
    }
    uint32_t peek(uint32_t reg) { return chip().bus().peek(reg); }
};

/* ---- thermometer -------------------------------------------------------------------------- */

struct ThermCase {
    const char* desc;
    uint32_t mac;
    uint8_t misc;           // bits 2-1 the selection + 1
    uint32_t bits[3];       // bits 28-29 expected in 0x1610C, 0x1650C, 0x1690C
};

class Kr7300Thermometer : public Kr7300Board, public ::testing::WithParamInterface<ThermCase> {};

// The chosen chain must end with bits 28 and 29 both set and the other chains with bit 29 alone.
// With selection 1 that gives 1 << 29, 3 << 28, 1 << 29.
TEST_P(Kr7300Thermometer, SelectsOneChainsThermometer)
{
    const ThermCase& c = GetParam();
    chip_of(c.mac);
    // Starting from both bits set makes a skipped chain visible: a register the apply never
    // touches still reads 3 << 28. Bit 0 must survive in all three, which shows a
    // read-modify-write of the two bits.
    for (uint32_t i = 0; i < 3; i++)
        chip().bus().poke(0x1610C + 0x400 * i, 0x30000001);  // both bits set to begin with, plus a bit kept
    img()[L::misc_config] = c.misc;
    kr7300_thermometer_apply(kh());
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(peek(0x1610C + 0x400 * i), c.bits[i] | 1u) << c.desc << " chain " << i;
}

// The image holds the selection plus one so that 0 can mean none: 2 << 1 is selection 1, 1 << 1 is
// selection 0, and 0 clears both bits on each chain of the three-chain chip. For MAC 0x280 the
// expected 3 << 28 on chain 2 is just the starting value left in place.
const ThermCase kThermCases[] = {
    {"selection 1, three chains", 0x1C0, 2 << 1, {1u << 29, 3u << 28, 1u << 29}},
    {"selection 0", 0x1C0, 1 << 1, {3u << 28, 1u << 29, 1u << 29}},
    {"none: both bits cleared", 0x1C0, 0, {0, 0, 0}},
    {"MAC 0x280 has no chain 2", 0x280, 2 << 1, {1u << 29, 3u << 28, 3u << 28}},
    {"single-chain MAC 0x240", 0x240, 2 << 1, {1u << 29, 3u << 28, 3u << 28}},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Thermometer, ::testing::ValuesIn(kThermCases));

/* ---- antenna switches and attenuation -------------------------------------------------- */

class Kr7300BoardChains : public Kr7300Board {
protected:
    /* Distinct switch words and attenuations per chain for 2 GHz. */
    void chain_values()
    {
        // Gives switch words 0x100 to 0x102, attenuations 10 to 12 and margins 20 to 22, so a
        // value found in a register names the chain it came from. Switch words are two bytes
        // apart, the other two fields one byte.
        for (uint32_t c = 0; c < 3; c++) {
            u16(L::modal_2g + L::modal::antenna_switch_chain + 2 * c, (uint16_t)(0x100 + c));
            img()[L::modal_2g + L::modal::attenuation_db + c] = (uint8_t)(10 + c);
            img()[L::modal_2g + L::modal::attenuation_margin + c] = (uint8_t)(20 + c);
        }
    }
};

TEST_F(Kr7300BoardChains, MorvathWithOnlyChainOneReceivingGivesChainZeroChainOnesValues)
{
    chip_of(0x280, 3);
    chain_values();
    // Mask 2 leaves chain 1 as the sole receiving chain. Chain 0's registers must then carry
    // 0x101, 11 and 21, the image values of chain 1, not its own 0x100, 10 and 20.
    kr_->kh_rx_chainmask = 2;
    kr7300_ant_ctrl_apply(kh(), true);
    kr7300_attenuation_apply(kh(), 2412);
    EXPECT_EQ(peek(0xA284) & 0xFFF, 0x101u);
    EXPECT_EQ(peek(0xB284) & 0xFFF, 0x101u);
    EXPECT_EQ(peek(0x9E18) & 0x3F, 11u);
    // The attenuation occupies bits 0-5 of this register and the margin bits 12-16, hence the two
    // masks.
    EXPECT_EQ((peek(0x9E18) >> 12) & 0x1F, 21u);
    EXPECT_EQ(peek(0xC284), 0u) << "MAC 0x280 has no chain 2";
    EXPECT_EQ(peek(0xBE18), 0u);
}

TEST_F(Kr7300BoardChains, EachChainItsOwnValuesOtherwise)
{
    chip_of(0x1C0, 4);
    chain_values();
    // With all three chains receiving, the substitution from chain 1 must not happen on this chip.
    kr_->kh_rx_chainmask = 7;
    kr7300_ant_ctrl_apply(kh(), true);
    kr7300_attenuation_apply(kh(), 2412);
    for (uint32_t c = 0; c < 3; c++) {
        EXPECT_EQ(peek(0xA284 + 0x1000 * c) & 0xFFF, 0x100u + c);
        // Compares the whole word, so stray bits would fail too. Chain 0 gives 10 | 20 << 12 =
        // 0x1400A.
        EXPECT_EQ(peek(0x9E18 + 0x1000 * c), (10u + c) | ((20u + c) << 12));
    }
}

TEST_F(Kr7300BoardChains, ChainOneSwitchStaysZeroWhileTheReceiveGainReloadHolds)
{
    chip_of(0x1C0, 4);
    chain_values();
    kr_->kh_rx_gain_hold = 1;
    // A nonzero start value proves that the apply clears the field; without it a skipped write
    // would also read 0.
    chip().bus().poke(0xB284, 0xABC);
    kr7300_ant_ctrl_apply(kh(), true);
    EXPECT_EQ(peek(0xB284) & 0xFFF, 0u);
}

TEST_F(Kr7300BoardChains, MarginSwitchForcesChainZerosMarginWithGainTypeZero)
{
    chip_of(0x1C0, 4);
    chain_values();
    // Chain 0's margin in the image is 20, so reading 5 shows the forced value won. Chain 1 still
    // reads its image value, 20 + 1 = 21.
    kh()->kh_config.kc_common.kc_atten_margin_force = 1;
    kr7300_attenuation_apply(kh(), 2412);
    EXPECT_EQ((peek(0x9E18) >> 12) & 0x1F, 5u);
    EXPECT_EQ((peek(0xAE18) >> 12) & 0x1F, 21u) << "only chain 0";
}

TEST_F(Kr7300Board, CommonSwitchWordsAndSpdtOnTheNewerComboChips)
{
    chip_of(0x280, 2);
    // The top bytes are filled with FF to show that the switch registers receive just the low 24
    // bits.
    u32(L::modal_2g + L::modal::antenna_switch_common, 0xFFABCDEF);
    u32(L::modal_2g + L::modal::antenna_switch_common2, 0xFF123456);
    u16(L::modal_2g + L::modal::spdt_switch_setting, 0xF5A5);
    kr7300_ant_ctrl_apply(kh(), true);
    EXPECT_EQ(peek(0xA288), 0xABCDEFu);
    EXPECT_EQ(peek(0xA28C), 0x123456u);
    // The SPDT word keeps its low 12 bits, 0xF5A5 becoming 0x5A5, which move up by four with bit 0
    // set beside them: 0x5A51.
    EXPECT_EQ(peek(0x20044), (0x5A5u << 4) | 1u);
}

TEST_F(Kr7300Board, MorvathRevisionZeroForcesTheSwitchNibble)
{
    chip_of(0x280, 0);
    u32(L::modal_5g + L::modal::antenna_switch_common, 0x00ABCDEF);
    kr7300_ant_ctrl_apply(kh(), false);
    // Bits 20-23 are replaced by 1 and the rest passes through, so 0xABCDEF turns into 0x1BCDEF.
    // The false argument selects the 5 GHz part of the image.
    EXPECT_EQ(peek(0xA288), 0x1BCDEFu);
    EXPECT_EQ(peek(0x20044), 0u) << "no SPDT word before revision 2";
}

/* ---- diversity and fixed antennas ------------------------------------------------------ */

TEST_F(Kr7300Board, TesselinWithTheBluetoothAntennaInDiversity)
{
    chip_of(0x2C0, 2);
    kr_->kh_lna_div_use_bt_ant = 1;
    kr7300_ant_ctrl_apply(kh(), true);
    /* parameter 32 is 0xC9 on MAC 0x2C0: settings 9, bit 6 set */
    EXPECT_EQ(peek(0x9E28), (9u << 25) | (1u << 24) | (1u << 23));
    // These three registers are checked for a single bit each, so other bits in them do not matter
    // here; the gain register above is compared whole.
    EXPECT_TRUE(peek(0x9E24) & (1u << 21));
    EXPECT_TRUE(peek(0x1A64) & (1u << 15));
    EXPECT_TRUE(peek(0x9FC0) & (1u << 13));
}

TEST_F(Kr7300Board, TesselinWithoutTheBluetoothAntennaClearsItsBits)
{
    chip_of(0x2C0, 2);
    // All four bits are set beforehand, so the zeros below can come only from the apply clearing
    // them. The settings value 9 in bits 25 and up stays, as it does not depend on the Bluetooth
    // antenna.
    chip().bus().poke(0x9E24, 1u << 21);
    chip().bus().poke(0x1A64, 1u << 15);
    chip().bus().poke(0x9E28, 1u << 23);
    chip().bus().poke(0x9FC0, 1u << 13);
    kr7300_ant_ctrl_apply(kh(), true);
    EXPECT_EQ(peek(0x9E28), 9u << 25);
    EXPECT_EQ(peek(0x9E24), 0u);
    EXPECT_EQ(peek(0x1A64), 0u);
    EXPECT_EQ(peek(0x9FC0), 0u);
}

TEST_F(Kr7300Board, Mac240DiversitySettingsFromTheImageAndTheCapability)
{
    chip_of(0x240, 1);
    img()[L::antenna_diversity_control] = 0x85;  // settings 5, bit 7
    kr7300_ant_ctrl_apply(kh(), true);
    EXPECT_EQ(peek(0x9E28), 5u << 25);
    EXPECT_EQ(peek(0x9FC0), 0u) << "bit 13 follows the LNA-diversity mode on MAC 0x240";
    // The apply runs again on the same handle and image. With capability bit 23 set, the settings
    // become 9 although the image still says 5.
    kh()->kh_caps.hc_word2 |= 1u << 23;
    kr7300_ant_ctrl_apply(kh(), true);
    EXPECT_EQ(peek(0x9E28), 9u << 25) << "diversity capability: settings 9";
}

TEST_F(Kr7300Board, Mac240WithTheBluetoothAntennaTakesTheCommon2Override)
{
    chip_of(0x240, 1);
    img()[L::antenna_diversity_control] = 0x05;
    u32(L::modal_2g + L::modal::antenna_switch_common2, 0x00111111);
    // The configured word replaces the image's 0x111111, and its top byte is dropped like that of
    // an image word: 0xFF222222 is written as 0x222222.
    kh()->kh_config.kc_common.kc_ant_switch_common2 = 0xFF222222;
    kr_->kh_lna_div_use_bt_ant = 1;
    kr7300_ant_ctrl_apply(kh(), true);
    EXPECT_EQ(peek(0xA28C), 0x222222u);
    EXPECT_EQ(peek(0x9E28), (5u << 25) | (1u << 24));
    EXPECT_TRUE(peek(0x9FC0) & (1u << 13));
}

// One fixed-antenna setting, stored in kh_ant_switch_mode, and the whole word expected in 0x9E28
// for it.
struct FixedCase {
    uint32_t setting;
    uint32_t mc_gain;
};

class Kr7300FixedAntenna : public Kr7300Board, public ::testing::WithParamInterface<FixedCase> {};

TEST_P(Kr7300FixedAntenna, Mac240SetsTheFixedPatternAndTheOverride)
{
    chip_of(0x240, 0);
    kr_->kh_ant_switch_mode = GetParam().setting;
    kh()->kh_config.kc_common.kc_ant_switch_common2 = 0x333333;
    // Bit 13 starts set so that the later check for 0 shows a fixed antenna turning it off.
    chip().bus().poke(0x9FC0, 1u << 13);
    kr7300_ant_ctrl_apply(kh(), true);
    EXPECT_EQ(peek(0x9E28), GetParam().mc_gain);
    EXPECT_EQ(peek(0x9FC0), 0u);
    EXPECT_EQ(peek(0xA28C), 0x333333u);
}

// Read as a field starting at bit 25, the four expected words are 9, 6, 14 and 2. For setting 2,
// 0x8000000 | 1 << 26 = 0xC000000 = 6 << 25.
const FixedCase kFixedCases[] = {
    {1, 0x12000000}, {2, 0x8000000 | (1u << 26)}, {3, 0x18000000 | (1u << 26)}, {4, 1u << 26},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300FixedAntenna, ::testing::ValuesIn(kFixedCases));

// Global because the GPIO slot takes a plain function pointer, which cannot carry a test object.
// The parameterized cases share it, so each one must clear it first.
std::vector<std::pair<uint32_t, uint32_t>> g_outputs;
// Stands in for the handle's GPIO output slot and records the pin and type in call order instead
// of touching the chip.
bool record_output(kel_hal*, uint32_t pin, uint32_t type)
{
    g_outputs.emplace_back(pin, type);
    return true;
}

struct GpioMaskCase {
    uint32_t mask;
    uint8_t gain_types;
    std::vector<std::pair<uint32_t, uint32_t>> outputs;
};

class Kr7300BoardGpio : public Kr7300Board, public ::testing::WithParamInterface<GpioMaskCase> {};

TEST_P(Kr7300BoardGpio, Mac240DrivesTheMaskedGpiosWithReceiveGainTypeZero)
{
    chip_of(0x240, 1);
    g_outputs.clear();
    kh()->kh_gpio_cfg_output = record_output;
    kh()->kh_config.kc_common.kc_gpio_mask_240 = GetParam().mask;
    img()[L::gain_table_types] = GetParam().gain_types;
    kr7300_ant_ctrl_apply(kh(), true);
    // Vector comparison checks the order of the pins as well as the set.
    EXPECT_EQ(g_outputs, GetParam().outputs);
}

// A zero mask falls back to pin 9. Mask 0x401 has bits 0 and 10 set, so those pins are driven in
// rising order, each with type 1. A gain-types byte of 1 suppresses the outputs even with a mask
// given.
const GpioMaskCase kGpioMaskCases[] = {
    {0, 0, {{9, 1}}},
    {0x401, 0, {{0, 1}, {10, 1}}},
    {0x401, 0x01, {}},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300BoardGpio, ::testing::ValuesIn(kGpioMaskCases));

/* ---- regulator --------------------------------------------------------------------------------- */

TEST_F(Kr7300Board, EarlyMac200RegulatorTakesTrimAndLevelFromOtp)
{
    chip_of(0x200, 1);
    kr_->kh_clk_25mhz = 1;
    img()[L::feature_flags] = 1u << 4;  // internal regulator on
    chip().otp(true)[5] = 0;
    chip().otp(true)[1] = 0x85000087;
    // Sets bits 20 and 21. The log must then show them going one at a time: bit 20 first, leaving
    // 1 << 21, then bit 21, leaving 0, and after that the value 7 placed at bit 22.
    chip().bus().poke(0x16C88, 3u << 20);
    log_registers();
    ASSERT_TRUE(kr7300_internal_regulator_apply(kh()));
    EXPECT_EQ(chip().bus().writes_to(0x16C88), (std::vector<uint32_t>{1u << 21, 0, 7u << 22}));
    EXPECT_EQ(chip().bus().writes_to(0x16C40), std::vector<uint32_t>{0x31C4356});
    // The control word is cleared, then gets bit 28, then bit 21 in addition. The order is part of
    // the check, since a final value of 0x10200000 alone would not show it.
    EXPECT_EQ(chip().bus().writes_to(0x16C44), (std::vector<uint32_t>{0, 0x10000000, 0x10200000}));
}

TEST_F(Kr7300Board, RegulatorWordWithoutTrimOrTheSlowClock)
{
    chip_of(0x240, 1);
    img()[L::feature_flags] = 1u << 4;
    log_registers();
    kr7300_internal_regulator_apply(kh());
    // Differs from the word of the previous test, which ran on MAC 0x200 with the 25 MHz clock
    // flag set.
    EXPECT_EQ(chip().bus().writes_to(0x16C40), std::vector<uint32_t>{0x131C827A});
    EXPECT_EQ(chip().bus().writes_to(0x16C88), std::vector<uint32_t>{}) << "no OTP trim off MAC 0x200";
}

TEST_F(Kr7300Board, RegulatorThatNeverConfirmsStopsAfterItsTriesAndTheStepCompletes)
{
    chip_of(0x200, 1);
    capture_prints();
    img()[L::feature_flags] = 1u << 4;
    // The simulated regulator now never confirms a write, which would hang an unbounded loop. The
    // apply must still return true and leave a message.
    chip().analog().set_regulator_stuck(true);
    EXPECT_TRUE(kr7300_internal_regulator_apply(kh()));
    /* the clearing of bit 21, then three write-and-confirm steps */
    EXPECT_EQ(chip().analog().regulator_writes(), 1u + 3u * KR7300_REGULATOR_TRIES);
    EXPECT_TRUE(printed("never read back"));
}

TEST_F(Kr7300Board, RegulatorOffWaitsForEachBitAndGivesUpOnOneThatNeverSettles)
{
    chip_of(0x240, 1);
    capture_prints();
    chip().analog().set_regulator_stuck(true);
    // The feature flags are not set here, so the apply takes the path that turns the regulator
    // off.
    chip().bus().poke(0x16C44, 1u << 21);  // stays set: the first wait never ends
    const int64_t start = plat::now_us();
    EXPECT_TRUE(kr7300_internal_regulator_apply(kh()));
    // Both failing waits use their full allowance of tries times step length on the platform
    // clock; any extra wait or retry would change the sum.
    EXPECT_EQ(plat::now_us() - start, 2 * KR7300_REGULATOR_TRIES * KR7300_REGULATOR_STEP_US)
        << "bit 21 never clears, bit 0 never sets; the last wait sees bit 21 set";
    EXPECT_TRUE(printed("never read 0"));
    EXPECT_TRUE(printed("never read 1"));
}

TEST_F(Kr7300Board, ComboChipsWriteTheSwitchingRegulatorWord)
{
    chip_of(0x2C0, 2);
    img()[L::feature_flags] = 1u << 4;
    u32(L::switching_regulator, 0x12345678);
    kr7300_internal_regulator_apply(kh());
    EXPECT_EQ(peek(0x16340), 0x12345678u);
    img()[L::feature_flags] = 0;
    kr7300_internal_regulator_apply(kh());
    // The image word is even, so setting bit 0 adds one. The other bits stay as the first apply
    // left them.
    EXPECT_EQ(peek(0x16340), 0x12345679u) << "off: bit 0 set";
}

/* ---- the whole apply ------------------------------------------------------------------------ */

TEST_F(Kr7300Board, TuningCapsOnlyWithTheirFeatureBit)
{
    // The chip and image stay the same for both applies; the feature bit is the one thing that
    // changes.
    chip_of(0x280, 3);
    img()[L::tuning_caps] = 0xC5;
    kel_hal_chan_entry* e = add_channel(2412, CHANNEL_G);
    log_registers();
    EXPECT_TRUE(kr7300_board_settings_apply(kh(), e));
    EXPECT_EQ(chip().bus().writes_to(0x16298), std::vector<uint32_t>{});
    img()[L::feature_flags] = 1u << 6;
    kr7300_board_settings_apply(kh(), e);
    // Bit 7 of the byte is dropped, 0xC5 & 0x7F = 0x45, and the same seven bits go to two adjacent
    // fields at bits 17 and 24.
    EXPECT_EQ(peek(0x16298), (0x45u << 24) | (0x45u << 17));
}

TEST_F(Kr7300Board, EarlyMac200AndMac300LeaveTheRegulatorToTheChipReset)
{
    // The internal regulator is flagged on, yet the board apply must not write its registers for
    // these chips. Calling kr7300_internal_regulator_apply() directly does program MAC 0x200
    // revision 1, as the OTP test shows, so the skip belongs to the caller.
    for (uint32_t mac : {0x200u, 0x300u}) {
        chip_of(mac, 1);
        img()[L::feature_flags] = 1u << 4;
        kel_hal_chan_entry* e = add_channel(2412, CHANNEL_G);
        log_registers();
        kr7300_board_settings_apply(kh(), e);
        EXPECT_EQ(chip().bus().writes_to(0x16C40), std::vector<uint32_t>{}) << std::hex << mac;
        EXPECT_EQ(chip().bus().writes_to(0x7008), std::vector<uint32_t>{}) << std::hex << mac;
    }
}

TEST_F(Kr7300Board, XpaBiasByChip)
{
    chip_of(0x1C0, 4);
    img()[L::modal_5g + L::modal::xpa_bias_level] = 0x7;
    kr7300_xpa_bias_level_apply(kh(), false);
    // On this chip the level is split over two registers: the low two bits of 7 land at bits 8-9
    // here and the rest goes through 0x16290.
    EXPECT_EQ(peek(0x16288), 3u << 8);
    EXPECT_EQ(peek(0x16290), 1u | 4u);
    chip_of(0x240, 1);
    // The level is set again after the change of chip, since the image belongs to the handle set
    // up by chip_of(). MAC 0x240 takes the whole value in one field at bit 12.
    img()[L::modal_5g + L::modal::xpa_bias_level] = 0x7;
    kr7300_xpa_bias_level_apply(kh(), false);
    EXPECT_EQ(peek(0x16284), 7u << 12);
}

}  // namespace
