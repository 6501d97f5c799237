// kr7300 per-reset register setup on the simulated chip: 802.11n baseband
// mode, delta slope, narrow-channel spacing, chain masks, interrupt masks,
// management-frame protection, user settings and DMA.
#include <gtest/gtest.h>

#include <vector>

#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_reset_regs.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;

// The tests share one order: chip_of picks the MAC version and revision first, then fields and
// start values are set, then the HAL function under test runs, and peek reads what it left in the
// simulated registers.
class Kr7300ResetRegs : public Kr7300Test {
protected:
    void chip_of(uint32_t mac, uint32_t rev = 0) { make_mac(mac, rev); }
    uint32_t peek(uint32_t reg) { return chip().bus().peek(reg); }
};

/* ---- 802.11n baseband mode -------------------------------------------------------------- */

struct HtCase {
    const char* desc;
    uint32_t flags;
    // Goes into kh_ext_prot_spacing. The HT20 row sets it to 1 and still expects no added bits, so
    // it has an effect only together with an HT40 flag.
    uint32_t spacing;
    uint32_t set;  // bits added to 0xA204 besides 6-9
};

class Kr7300HtRegs : public Kr7300ResetRegs, public ::testing::WithParamInterface<HtCase> {};

TEST_P(Kr7300HtRegs, SetsTheModeBitsAndClearsBitTen)
{
    chip_of(0x280, 3);
    kr_->kh_ext_prot_spacing = GetParam().spacing;
    // The start value holds bit 10, which must go, and bits 31 and 0, which must survive. A
    // function that wrote the whole register instead of changing its own bits would lose those
    // two.
    chip().bus().poke(0xA204, 0x80000400 | 0x1);
    kel_channel c = chan(2412, GetParam().flags);
    kr7300_set_11n_regs(kh(), &c, 0);
    // For the first row this is 0x80000001 | 0x3C0 | 0x34 = 0x800003F5; for HT20 it is 0x800003C1.
    EXPECT_EQ(peek(0xA204), 0x80000001u | 0x3C0u | GetParam().set) << GetParam().desc;
    EXPECT_EQ(peek(0x0064), 0x190000u);
    EXPECT_EQ(peek(0x006C), 0xF0000u);
}

const HtCase kHtCases[] = {
    {"HT40 above, wide spacing", CHANNEL_2GHZ | CHANNEL_HT40PLUS, 1, 0x4 | 0x10 | 0x20},
    {"HT40 below, narrow spacing", CHANNEL_2GHZ | CHANNEL_HT40MINUS, 0, 0x4},
    {"HT20", CHANNEL_2GHZ | CHANNEL_HT20, 1, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300HtRegs, ::testing::ValuesIn(kHtCases));

TEST_F(Kr7300ResetRegs, QuarterRateChannelSetsItsModeAndSpacing)
{
    chip_of(0x280, 3);
    kel_channel c = chan(5180, CHANNEL_A | CHANNEL_QUARTER);
    kr7300_set_11n_regs(kh(), &c, 0);
    EXPECT_EQ(peek(0xA208) & 0x60, 0x40u);
    EXPECT_EQ(peek(0xA238) & 3, 3u);
    // The same value as the quarter-rate row without fast clock in kIfsCases, so setting the 11n
    // registers also programs the narrow-channel timing.
    EXPECT_EQ(peek(0x801C), 9u | 0x360000u | 0xA000000u);
}

/* ---- delta slope -------------------------------------------------------------------------- */

TEST_F(Kr7300ResetRegs, DeltaSlopeAt5180)
{
    chip_of(0x280, 3);
    kel_hal_chan_entry* e = add_channel(5180, CHANNEL_A);
    kr7300_set_delta_slope(kh(), e);
    /* 0x64000000 / 5180 = 323884: top bit 18, mantissa (323884 + 8) >> 4 */
    EXPECT_EQ(peek(0x9808) >> 17, 20243u);
    // The exponent field is 22 minus the top bit, not the shift of the mantissa. Here both come to
    // 4; at half rate the shift is 3 and the field 5.
    EXPECT_EQ((peek(0x9808) >> 13) & 0xF, 4u);
    /* short guard interval: 323884 x 9 / 10 = 291495 -> (291495 + 8) >> 4 */
    EXPECT_EQ((peek(0x9C14) >> 4) & 0x7FFF, 18218u);
    // 291495 is still above 2^18 = 262144, so the short guard interval keeps the exponent 4. In
    // this register the exponent sits in bits 0-3 with the mantissa directly above it.
    EXPECT_EQ(peek(0x9C14) & 0xF, 4u);
}

TEST_F(Kr7300ResetRegs, DeltaSlopeOfAHalfRateChannelUsesHalfTheClock)
{
    chip_of(0x280, 3);
    kel_hal_chan_entry* e = add_channel(5180, CHANNEL_A | CHANNEL_HALF);
    kr7300_set_delta_slope(kh(), e);
    /* 0x32000000 / 5180 = 161942: top bit 17, (161942 + 4) >> 3 = 20243, exponent 5 */
    EXPECT_EQ(peek(0x9808) >> 17, 20243u);
    // Half the clock halves the quotient, and normalising it gives back the mantissa of the
    // full-rate channel. The exponent, one higher than there, is what tells the two apart.
    EXPECT_EQ((peek(0x9808) >> 13) & 0xF, 5u);
}

/* ---- narrow-channel spacing ----------------------------------------------------------------- */

struct IfsCase {
    const char* desc;
    uint32_t flags;
    uint8_t fast;
    // Despite its name, this is not a time but the three fields expected in 0x801C, already
    // shifted into place. The spacings below are in microseconds.
    uint32_t usec;
    uint32_t sifs, eifs;
};

class Kr7300Ifs : public Kr7300ResetRegs, public ::testing::WithParamInterface<IfsCase> {};

TEST_P(Kr7300Ifs, ProgramsTheClockFieldsAndSpacings)
{
    const IfsCase& c = GetParam();
    chip_of(0x280, 3);
    kh()->kh_config.kc_common.kc_fast_clock = c.fast;
    // Starting from all ones shows which bits the function owns: it must clear its old fields
    // before it ORs in new ones, and leave bits 8-13 and 29-31 (0xE0003F00) as they were. The
    // first row ends as 0xE51B3F13.
    chip().bus().poke(0x801C, 0xFFFFFFFF);
    kel_channel ch = chan(5180, c.flags);
    kr7300_set_ifs_timing(kh(), &ch);
    EXPECT_EQ(peek(0x801C), c.usec | 0xE0003F00u) << c.desc;
    // The expected clocks come from the HAL's own conversion, so this checks which microsecond
    // value reaches which register, not the conversion itself.
    EXPECT_EQ(peek(0x1070), kr7300_usec_to_clks(kh(), c.sifs)) << c.desc;
    EXPECT_EQ(peek(0x10B0), kr7300_usec_to_clks(kh(), c.eifs)) << c.desc;
}

const IfsCase kIfsCases[] = {
    {"half", CHANNEL_A | CHANNEL_HALF, 0, 19 | 0x1B0000 | 0x5000000, 13, 175},
    {"half, fast clock", CHANNEL_A | CHANNEL_HALF, 1, 21 | 0x1DC000 | 0x9000000, 13, 175},
    {"quarter", CHANNEL_A | CHANNEL_QUARTER, 0, 9 | 0x360000 | 0xA000000, 21, 340},
    {"quarter, fast clock", CHANNEL_A | CHANNEL_QUARTER, 1, 10 | 0x3B8000 | 0x11800000, 21, 340},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Ifs, ::testing::ValuesIn(kIfsCases));

TEST_F(Kr7300ResetRegs, FastClockOnlyCountsOn5Ghz)
{
    chip_of(0x280, 3);
    kh()->kh_config.kc_common.kc_fast_clock = 1;
    // The fast-clock setting is on, yet the expected value is that of the half-rate row without
    // it, because the channel is in the 2 GHz band.
    kel_channel ch = chan(2412, CHANNEL_G | CHANNEL_HALF);
    kr7300_set_ifs_timing(kh(), &ch);
    EXPECT_EQ(peek(0x801C), 19u | 0x1B0000u | 0x5000000u);
}

/* ---- chain masks ----------------------------------------------------------------------------- */

struct MaskCase {
    const char* desc;
    uint32_t rx, tx;
    bool cap26, single;
    // rx_written is expected in both receive mask registers. self_gen is the transmit mask, except
    // that capability bit 26 turns a mask of 7 into 3.
    uint32_t rx_written, self_gen;
    bool swap;
};

class Kr7300ChainMasks : public Kr7300ResetRegs, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(Kr7300ChainMasks, WritesTheMasks)
{
    const MaskCase& c = GetParam();
    chip_of(0x1C0, 4);
    if (c.cap26)
        kh()->kh_caps.hc_word2 |= 1u << 26;
    kr_->kh_11n.kh_single_rx_chain = c.single;
    kr7300_init_chain_masks(kh(), c.rx, c.tx);
    EXPECT_EQ(peek(0xA2A0), c.rx_written) << c.desc;
    EXPECT_EQ(peek(0xA2C0), c.rx_written) << c.desc;
    EXPECT_EQ(peek(0x832C), c.self_gen) << c.desc;
    // Bit 6 is expected as soon as either mask is 5, that is, chains 0 and 2 without chain 1. The
    // masks themselves are still written as 5.
    EXPECT_EQ((peek(0xA34C) >> 6) & 1, c.swap ? 1u : 0u) << c.desc;
}

const MaskCase kMaskCases[] = {
    {"three chains with capability bit 26", 7, 7, true, false, 7, 3, false},
    {"three chains without it", 7, 7, false, false, 7, 7, false},
    {"chains 0 and 2 receive", 5, 3, false, false, 5, 3, true},
    {"chains 0 and 2 transmit", 3, 5, false, false, 3, 5, true},
    {"forced to one receive chain", 7, 7, false, true, 1, 7, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300ChainMasks, ::testing::ValuesIn(kMaskCases));

/* ---- interrupt masks -------------------------------------------------------------------------- */

struct ImrCase {
    bool rx_mit, tx_mit;
    uint32_t opmode;
    uint32_t imr;
};

class Kr7300InterruptMasks : public Kr7300ResetRegs, public ::testing::WithParamInterface<ImrCase> {};

TEST_P(Kr7300InterruptMasks, MaskForModeAndMitigations)
{
    const ImrCase& c = GetParam();
    chip_of(0x280, 3);
    kr_->kh_rx_mitigation_enabled = c.rx_mit;
    // This field is the transmit counterpart of the receive mitigation switch above, and the
    // function must read both before it builds the mask.
    kr_->kh_intr_config_flag = c.tx_mit;
    kr7300_init_interrupt_masks(kh(), c.opmode);
    // The software copy and the register must agree, since the same mask is expected in both.
    EXPECT_EQ(kr_->kh_intr_mask, c.imr);
    EXPECT_EQ(peek(KR_IMR), c.imr);
    EXPECT_TRUE(peek(KR_IMR_S2) & (1u << 23));
}

// The second and third rows differ in receive mitigation and mode, and their masks differ in three
// bits: bit 1 is given up and bits 24 and 31 are added.
const ImrCase kImrCases[] = {
    {true, true, HAL_M_HOSTAP, 0xC1881925},
    {false, false, HAL_M_STA, 0x800967},
    {true, false, HAL_M_IBSS, 0x81800965},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300InterruptMasks, ::testing::ValuesIn(kImrCases));

TEST_F(Kr7300ResetRegs, InterruptMaskSetupProgramsTheHostInterfaceAndMsi)
{
    chip_of(0x240, 1);
    kh()->kh_config.kc_common.kc_msi = 1;
    kr_->kh_rx_mitigation_enabled = 1;
    chip().bus().poke(chip().msi_control_reg(), 0x00FF0600);
    kr7300_init_interrupt_masks(kh(), HAL_M_STA);
    // The function sets bit 25 and masks the rest, so the start value becomes 0x02FF0600 &
    // 0xFFA0C9FF = 0x02A00000. The result is kept in the handle as well as being meant for the
    // chip.
    EXPECT_EQ(kr_->kh_msi_saved, (0x00FF0600u | 0x2000000u) & 0xFFA0C9FFu);
    EXPECT_EQ(peek(0x005C), 6u);
    EXPECT_EQ(peek(chip().sync_enable_reg()), 0x23F20u);
    EXPECT_EQ(peek(chip().sync_mask_reg()), 0u);
}

/* ---- management-frame protection ----------------------------------------------------------- */

struct MfpCase {
    uint32_t mode;
    uint32_t support;
    uint32_t reg_8344, reg_8060;
    const char* message;
};

class Kr7300Mfp : public Kr7300ResetRegs, public ::testing::WithParamInterface<MfpCase> {};

TEST_P(Kr7300Mfp, ProgramsTheModeCapability70Gives)
{
    const MfpCase& c = GetParam();
    chip_of(0x280, 3);
    capture_prints();
    kh()->kh_caps.hc_cap70 = c.mode;
    kh()->kh_mfp_support = c.support;
    // Bits 1 and 2 both start set, so each mode shows what it clears: mode 0 neither, mode 1 bit
    // 1, mode 2 bit 2.
    chip().bus().poke(0x8344, 0x6);
    kr7300_init_mfp(kh());
    EXPECT_EQ(peek(0x8344), c.reg_8344);
    EXPECT_EQ(peek(0x8060), c.reg_8060);
    EXPECT_TRUE(printed(c.message));
}

// In mode 2 the byte at bits 8-15 depends on kh_mfp_support: 0x10 with it, giving 0x1002, and 0xFF
// without it, giving 0xFF02. The value for 0x8060 is the same in both.
const MfpCase kMfpCases[] = {
    {0, 0, 0x6, 0, "kr7300_init_mfp forced to use QOSDATA"},
    {1, 0, 0x4, 0, "kr7300_init_mfp using passthru"},
    {2, 1, 0x2 | (0x10u << 8), 0xC7FFu << 16, "kr7300_init_mfp using HW crypto"},
    {2, 0, 0x2 | (0xFFu << 8), 0xC7FFu << 16, "kr7300_init_mfp using HW crypto"},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Mfp, ::testing::ValuesIn(kMfpCases));

/* ---- user settings and DMA ------------------------------------------------------------------- */

TEST_F(Kr7300ResetRegs, UserSettingsAreWrittenAgain)
{
    chip_of(0x280, 3);
    kr_->kh_misc_mode = 0x4;
    kr_->kh_rx_sel_evm_off = 1;
    kh()->kh_caps.hc_cap11 = 0x30;
    // Bit 27 is set beforehand because its disappearance is the proof that kh_rx_sel_evm_off was
    // applied; from zero the test could not tell.
    chip().bus().poke(0x8120, 1u << 27);
    kr7300_init_user_settings(kh());
    EXPECT_EQ(peek(0x8120), 0x4u) << "misc bits ORed, the EVM selection kept off";
    EXPECT_EQ(peek(KR_DIAG_SW), 0x30u);
}

TEST_F(Kr7300ResetRegs, UserSettingsLeaveUnsetTimingsAlone)
{
    chip_of(0x280, 3);
    log_registers();
    kr7300_init_user_settings(kh());
    // Fresh from set-up, the handle's timing fields are unset, and an unset field must cause no
    // register write at all. The empty log also means that any write seen below comes from the
    // second call.
    EXPECT_TRUE(writes().empty());
    kr_->kh_slot_time = 9;
    kr7300_init_user_settings(kh());
    EXPECT_FALSE(writes().empty()) << "a set slot time is written";
}

TEST_F(Kr7300ResetRegs, DmaSettingsForAnAccessPoint)
{
    chip_of(0x280, 3);
    kh()->kh_opmode = HAL_M_HOSTAP;
    kr_->kh_reg_0x60_val = 0x123;
    // All ones again make cleared bits visible: 0xFFFF becomes 0xC1F1, so bits 1-3 and 9-13 end at
    // zero.
    chip().bus().poke(0x0018, 0xFFFF);
    kr7300_set_dma(kh());
    EXPECT_EQ(peek(0x0030) & 7, 5u);
    EXPECT_EQ(peek(0x0034) & 7, 5u);
    EXPECT_EQ(peek(0x8114), 0x200u);
    EXPECT_EQ(peek(0x8340), 0x700u);
    EXPECT_EQ(peek(0x83A8), 0x100021u);
    EXPECT_EQ(peek(0x0018), 0xC1F1u);
    EXPECT_EQ(peek(0x0060), 0x123u);
}

TEST_F(Kr7300ResetRegs, DmaSettingsForAStationLeaveTheApRegister)
{
    chip_of(0x280, 3);
    kh()->kh_opmode = HAL_M_STA;
    kr7300_set_dma(kh());
    // An access point gets 0x100021 here; for a station the register must keep its zero.
    EXPECT_EQ(peek(0x83A8), 0u);
    EXPECT_EQ(peek(0x0060), 0u);
}

}  // namespace
