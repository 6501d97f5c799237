// kr7300 interrupts on the simulated chip: causes to flags, clearing with and
// without read-and-clear registers, MSI, the reference-counted global
// enable, the MCI words, the slots the device layer's interrupt routine
// calls at device level, and the interrupt routine at device level through
// the platform's interrupt line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hal/kr7300/kr7300.h"
#include "platform/kernel_api.h"
#include "sim/chip/pci_config.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;
using sim::Kr7300Chip;

// Capability bits that the tests switch by hand. They are written straight into the HAL's
// capability words, so they change what the HAL does and not what the simulated chip can do.
constexpr uint32_t kWord2Rac = 1u << 16;
constexpr uint32_t kWord2AutoSleep = 1u << 5;
constexpr uint32_t kWord3Mci = 1u << 5;
// These offsets are the PCIe map's and do not hold for the device 0x31 tests, which use the SoC
// map. There 0x40C8 is MSI control, while on the PCIe map it is the register named kMsiVector2
// here.
constexpr uint32_t kResetControl = 0x4000, kSyncCause = 0x4028, kSyncEnable = 0x402C, kAsyncMask = 0x4030;
constexpr uint32_t kSyncMask = 0x4034, kAsyncCause = 0x4038, kAsyncEnable = 0x403C;
constexpr uint32_t kMsiControl = 0x40A4, kMsiVector2 = 0x40C8, kMsiVectorEnable = 0x40D4;
// The primary status comes first, followed by the secondary ones. The list serves both to filter
// the write log and to check that nothing is left set.
const std::vector<uint32_t> kStatusRegs = {0x80, 0x84, 0x88, 0x8C, 0x98};

class Kr7300Intr : public Kr7300Test {
protected:
    // Replaces the chip, so state set earlier on the HAL does not carry over. The capability word
    // is assigned as a whole: after this call automatic sleep is on and read-and-clear is off,
    // whatever a test had chosen before.
    void chip_of(uint32_t mac = 0x280, uint32_t rev = 3, uint16_t devid = 0x30)
    {
        sim::Kr7300ChipConfig cfg;
        cfg.mac_version = mac;
        cfg.mac_rev = rev;
        cfg.devid = devid;
        make(cfg);
        kh()->kh_caps.hc_word2 = kWord2AutoSleep;
    }
    void SetUp() override
    {
        Kr7300Test::SetUp();
        chip_of();
    }
    void rac(bool on)
    {
        kh()->kh_caps.hc_word2 = on ? kh()->kh_caps.hc_word2 | kWord2Rac : kh()->kh_caps.hc_word2 & ~kWord2Rac;
    }
    // The MAC's causes as the chip shows them to an unmasked interrupt.
    void mac_cause(uint32_t isr, uint32_t s2 = 0, uint32_t s5 = 0)
    {
        // The mask is opened fully first, so that what the tests see depends on the HAL's decoding
        // and not on which causes were enabled.
        chip().bus().poke(Kr7300Chip::kImr, 0xFFFFFFFF);
        chip().raise_mac(isr, s2, s5);
    }
    uint32_t pending(bool* found = nullptr, uint32_t type = KR7300_INTR_LINE, uint8_t vector = 0,
                     bool no_rtc = false)
    {
        // Starts with a value that no test expects, so a call that returns without writing the
        // flags fails even where the expected result is 0.
        uint32_t flags = 0xDEAD;
        bool f = kh()->kh_get_pending_interrupts(kh(), &flags, type, vector, no_rtc);
        if (found)
            *found = f;
        return flags;
    }
    // Returns the offsets in the order written, with duplicates kept and values dropped, so a test
    // can check the order of acknowledgement as well as its absence.
    std::vector<uint32_t> status_writes() const
    {
        std::vector<uint32_t> out;
        for (const auto& w : writes())
            if (std::find(kStatusRegs.begin(), kStatusRegs.end(), w.first) != kStatusRegs.end())
                out.push_back(w.first);
        return out;
    }
};

/* ---- global enable and its reference count -------------------------------------------- */

TEST_F(Kr7300Intr, TwoDisablesAndOneEnableLeaveIerOffTheNextEnableTurnsItOn)
{
    log_registers();
    // Calls without the global bit count up: the count goes 0, 1, 2. Each enable then takes one
    // off, and the interrupt enable register is switched on only by the call that brings the count
    // to 0. This lets nested disables end in any order without an early enable.
    kh()->kh_set_interrupts(kh(), HAL_INT_RX, false);
    kh()->kh_set_interrupts(kh(), HAL_INT_RX, false);
    EXPECT_EQ(kr_->kh_ier_ref_count, 2);
    kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_RX, false);
    EXPECT_EQ(kr_->kh_ier_ref_count, 1);
    // The first enable must not write the register at all. Its new mask is stored all the same,
    // which is why the next call finds a global bit in the previous mask and writes 0 before 1.
    EXPECT_TRUE(chip().bus().writes_to(Kr7300Chip::kIer).empty());
    EXPECT_EQ(chip().bus().peek(Kr7300Chip::kIer), 0u);
    log_registers();
    kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_RX, false);
    EXPECT_EQ(kr_->kh_ier_ref_count, 0);
    EXPECT_EQ(chip().bus().writes_to(Kr7300Chip::kIer), (std::vector<uint32_t>{0, 1}))
        << "the previous mask had the global bit: disabled first, then enabled";
    EXPECT_EQ(chip().bus().peek(kAsyncEnable), 0x2u);
    EXPECT_EQ(chip().bus().peek(kSyncEnable), 0x23F60u);
}

TEST_F(Kr7300Intr, EnableWithNothingOutstandingWarnsAndEnables)
{
    capture_prints();
    // The return value is the mask that was in force before the call: 0 here, and the global bit
    // alone for the second call below. The count must stay at 0 and not go negative, or a later
    // disable and enable pair would no longer balance.
    EXPECT_EQ(kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL, false), 0u);
    EXPECT_TRUE(printed("kr7300_set_interrupts: WARNING: kh_ier_ref_count is 0 and attempting to enable IER"));
    EXPECT_EQ(chip().bus().peek(Kr7300Chip::kIer), 1u);
    EXPECT_EQ(kr_->kh_ier_ref_count, 0);
    EXPECT_EQ(kh()->kh_get_interrupts(kh()), HAL_INT_GLOBAL);
    EXPECT_EQ(kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_TX, false), HAL_INT_GLOBAL);
}

TEST_F(Kr7300Intr, NoRtcTouchesOnlyTheHostInterface)
{
    kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_RX, false);
    log_registers();
    // The last argument selects the no-RTC path. It may only reach offsets from 0x4000 up, the
    // host interface, because the MAC's own registers lie below that and are not to be touched
    // here.
    kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_MCI, true);
    for (const auto& w : writes())
        EXPECT_GE(w.first, 0x4000u) << std::hex << w.first;
    for (uint32_t r : reads())
        EXPECT_GE(r, 0x4000u) << std::hex << r;
    EXPECT_EQ(kh()->kh_get_interrupts(kh()), HAL_INT_GLOBAL | HAL_INT_RX) << "the mask is left alone";
    EXPECT_EQ(kr_->kh_ier_ref_count, 0);
    // The 0x2 is what a plain enable writes to this register, and 0x80 is added for the MCI flag,
    // giving 0x82. It is the same bit that the MCI tests raise as an asynchronous cause.
    EXPECT_EQ(chip().bus().peek(kAsyncEnable), 0x82u);
    EXPECT_EQ(chip().bus().peek(kAsyncMask), 0x82u);
}

// The three queue masks decide which transmit causes are unmasked: a zero mask keeps its cause out
// even when transmit is asked for. The expected sync value is compared only in rows that carry the
// global flag, so its 0 elsewhere is not a claim about the register.
struct MaskCase {
    const char* desc;
    uint32_t flags;
    bool rx_mitigation, tx_mitigation, auto_sleep;
    uint32_t txok, txerr, txeol;
    uint32_t imr, imr_s2, sync;
};

class Kr7300IntrMasks : public Kr7300Intr, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(Kr7300IntrMasks, FlagsBecomeMaskBits)
{
    const MaskCase& c = GetParam();
    kr_->kh_rx_mitigation_enabled = c.rx_mitigation;
    kr_->kh_intr_config_flag = c.tx_mitigation;
    kh()->kh_caps.hc_word2 = c.auto_sleep ? kWord2AutoSleep : 0;
    kr_->kh_txok_interrupt_mask = c.txok;
    kr_->kh_txerr_interrupt_mask = c.txerr;
    kr_->kh_txeol_interrupt_mask = c.txeol;
    kr_->kh_gpio_intr_mask = 0x9;
    // Filling the register with ones shows which bits the call preserves. 0x883EFFFF must survive,
    // and the remaining bits, 0x77C10000, are cleared unless the flags ask for them.
    chip().bus().poke(Kr7300Chip::kImr + 0xC, 0xFFFFFFFF);  // 0xAC: only its kept bits survive
    kh()->kh_set_interrupts(kh(), c.flags, false);
    EXPECT_EQ(chip().bus().peek(Kr7300Chip::kImr), c.imr) << c.desc;
    EXPECT_EQ(chip().bus().peek(0xAC), 0x883EFFFFu | c.imr_s2) << c.desc;
    if (c.flags & HAL_INT_GLOBAL) {
        EXPECT_EQ(chip().bus().peek(kSyncMask), c.sync) << c.desc;
    }
}

// Plain transmit adds one bit per queue kind: 0x40 for ok, 0x100 for error and 0x400 for end of
// list, together 0x540. Mitigation replaces these with 0x40080000. Without automatic sleep, bit 28
// joins the receive bits, turning 0x7 into 0x10000007. The GPIO row shifts the pin mask 0x9 up by
// 18, which gives 0x240000 and a synchronous mask of 0x263F60.
const MaskCase kMasks[] = {
    {"receive", HAL_INT_GLOBAL | HAL_INT_RX, false, false, true, 0, 0, 0, 0x7, 0, 0x23F60},
    {"receive, mitigated", HAL_INT_RX, true, false, true, 0, 0, 0, 0x81000005, 0, 0},
    {"receive without automatic sleep", HAL_INT_RX, false, false, false, 0, 0, 0, 0x10000007, 0, 0},
    {"transmit, all queue kinds", HAL_INT_TX, false, false, true, 1, 1, 1, 0x540, 0, 0},
    {"transmit, no queue asks for ok", HAL_INT_TX, false, false, true, 0, 1, 0, 0x100, 0, 0},
    {"transmit, mitigated", HAL_INT_TX, false, true, true, 1, 0, 0, 0x40080000, 0, 0},
    {"pass-through bits", 0x1000 | 0x10 | 0x20, false, false, true, 0, 0, 0, 0x1030, 0, 0},
    {"TSF out of range", HAL_INT_TSFOOR, false, false, true, 0, 0, 0, 0x800000, 0x40000000, 0},
    {"beacon miscellany group", 0x00600000 | 0x02000000, false, false, true, 0, 0, 0, 0x800000, 0x23000000, 0},
    {"second group", 0x30000000, false, false, true, 0, 0, 0, 0x800000, 0x00C00000, 0},
    {"baseband panic", HAL_INT_BB_PANIC, false, false, true, 0, 0, 0, 0, 0x10000, 0},
    {"generic timer", HAL_INT_GENTIMER, false, false, true, 0, 0, 0, 0x10000000, 0, 0},
    {"GPIO pins join the synchronous mask", HAL_INT_GLOBAL | HAL_INT_GPIO, false, false, true, 0, 0, 0, 0,
     0, 0x23F60 | (0x9u << 18)},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300IntrMasks, ::testing::ValuesIn(kMasks));

TEST_F(Kr7300Intr, AutoSleepBitOfMask5OnlyWithoutAutomaticSleep)
{
    // Without the capability the flag sets 0x10 in this register and a call without the flag
    // clears it again. With the capability the register must not be written at all, which the
    // empty log shows better than its value could.
    kh()->kh_caps.hc_word2 = 0;
    kh()->kh_set_interrupts(kh(), HAL_INT_AUTO_SLEEP, false);
    EXPECT_EQ(chip().bus().peek(0xB8), 0x10u);
    kh()->kh_set_interrupts(kh(), 0, false);
    EXPECT_EQ(chip().bus().peek(0xB8), 0u);
    kh()->kh_caps.hc_word2 = kWord2AutoSleep;
    log_registers();
    kh()->kh_set_interrupts(kh(), HAL_INT_AUTO_SLEEP, false);
    EXPECT_TRUE(chip().bus().writes_to(0xB8).empty());
}

TEST_F(Kr7300Intr, MsiSwitchProgramsTheVectorsOnEnableAndClearsThemOnDisable)
{
    kh()->kh_config.kc_common.kc_msi = 1;
    // A saved value that is not 0 is used in place of a fresh read of MSI control. The call sets
    // bit 0 in it and applies the chip's mask: 0x00030801 & 0xFFA0C9FF is 0x801, so the two bits
    // above 15 are dropped.
    kr_->kh_msi_saved = 0x00030800;
    kr_->kh_txok_interrupt_mask = 1;
    kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_RX | HAL_INT_TX, false);
    EXPECT_EQ(chip().bus().peek(kMsiVectorEnable), 7u);
    EXPECT_EQ(chip().bus().peek(kMsiVector2), 7u);
    EXPECT_EQ(chip().bus().peek(kMsiControl), (0x00030801u) & 0xFFA0C9FF);
    log_registers();
    kh()->kh_set_interrupts(kh(), 0, false);
    EXPECT_EQ(chip().bus().writes_to(kMsiVectorEnable), std::vector<uint32_t>{0});
}

TEST_F(Kr7300Intr, DisableTurnsOffMsiIerSyncThenAsyncReadingEachBack)
{
    kh()->kh_config.kc_common.kc_msi = 1;
    kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_RX, false);
    log_registers();
    kh()->kh_set_interrupts(kh(), HAL_INT_RX, false);
    // Reads and writes are gathered into one list, with bit 31 marking a write. The offsets are
    // far below that bit, so one comparison checks both the order of the registers and that each
    // write is followed by its own read, which on PCI pushes a posted write out to the device.
    std::vector<uint32_t> order;
    for (const auto& a : chip().bus().log())
        if (a.offset == kMsiVectorEnable || a.offset == Kr7300Chip::kIer || a.offset == kSyncEnable ||
            a.offset == kAsyncEnable)
            order.push_back(a.offset | (a.write ? 0x80000000u : 0));
    const uint32_t w = 0x80000000u;
    EXPECT_EQ(order, (std::vector<uint32_t>{kMsiVectorEnable | w, kMsiVectorEnable, Kr7300Chip::kIer | w,
                                            Kr7300Chip::kIer, kSyncEnable | w, kSyncEnable, kAsyncEnable | w,
                                            kAsyncEnable}));
    // Exactly one write of 0 to each register also proves that the call does not switch anything
    // back on after the disable.
    for (uint32_t reg : {kMsiVectorEnable, (uint32_t)Kr7300Chip::kIer, kSyncEnable, kAsyncEnable})
        EXPECT_EQ(chip().bus().writes_to(reg), std::vector<uint32_t>{0}) << std::hex << reg;
}

struct MacMaskCase {
    uint32_t mac, rev;
    uint16_t devid;
    uint32_t sync_mask, msi_mask;
};

// The test library finds this by argument-dependent lookup, so it must stay in the namespace of
// the struct. It makes a failing case show its MAC version in place of raw bytes.
void PrintTo(const MacMaskCase& c, std::ostream* os) { *os << "MAC 0x" << std::hex << c.mac; }

class Kr7300IntrMacMasks : public Kr7300Intr, public ::testing::WithParamInterface<MacMaskCase> {};

TEST_P(Kr7300IntrMacMasks, EnableProgramsTheMacsSyncCauseAndMsiMasks)
{
    const MacMaskCase& c = GetParam();
    chip_of(c.mac, c.rev, c.devid);
    kh()->kh_config.kc_common.kc_msi = 1;
    // All ones except bit 0. The enable sets bit 0 itself, so the value before masking is all ones
    // and what lands in MSI control is the mask alone.
    kr_->kh_msi_saved = 0xFFFFFFFE;
    kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL, false);
    // The offsets are looked up by role and not taken from the constants above, because the 0x300
    // row runs on the SoC map, where they differ.
    EXPECT_EQ(c.sync_mask, chip().bus().peek(kr7300_hostif(kr_, KR_HOSTIF_SYNC_ENABLE)));
    EXPECT_EQ(c.sync_mask, chip().bus().peek(kr7300_hostif(kr_, KR_HOSTIF_SYNC_MASK)));
    EXPECT_EQ(c.msi_mask, chip().bus().peek(kr7300_hostif(kr_, KR_HOSTIF_MSI_CONTROL)));
    EXPECT_EQ(c.sync_mask, kr7300_sync_default_mask(kh()));
}

// MAC 0x240 lacks 0x40 in its synchronous mask, giving 0x23F20 in place of 0x23F60, and 0x300 has
// a mask of its own. The MSI masks come in two kinds that differ in bit 11: 0x1C0, 0x200 and 0x300
// clear it, the others keep it.
const MacMaskCase kMacMasks[] = {
    {0x1C0, 4, 0x30, 0x23F60, 0xFFA0C1FF}, {0x200, 3, 0x30, 0x23F60, 0xFFA0C1FF},
    {0x240, 1, 0x30, 0x23F20, 0xFFA0C9FF}, {0x280, 3, 0x30, 0x23F60, 0xFFA0C9FF},
    {0x2C0, 2, 0x30, 0x23F60, 0xFFA0C9FF}, {0x300, 0, 0x31, 0x5C, 0xFFA0C1FF},
};
INSTANTIATE_TEST_SUITE_P(Macs, Kr7300IntrMacMasks, ::testing::ValuesIn(kMacMasks));

/* ---- MSI shortcut --------------------------------------------------------------------- */

struct MsiCase {
    uint8_t vector;
    uint32_t isr_write;
    uint32_t flags;
};

class Kr7300Msi : public Kr7300Intr, public ::testing::WithParamInterface<MsiCase> {};

// A vector other than 0 already tells the cause, so the call acknowledges a fixed set of status
// bits and reads no cause register. The acknowledgement must come before the re-arm, as the
// ordered list of writes requires. The re-arm value is 0x00030801 & 0xFFA0C9FF = 0x801, while the
// saved copy keeps the value as read, without bit 0 and before masking.
TEST_P(Kr7300Msi, VectorReportsWithoutReadingACauseAndRearms)
{
    const MsiCase& c = GetParam();
    chip().bus().poke(kMsiControl, 0x00030800);
    log_registers();
    bool found = false;
    EXPECT_EQ(pending(&found, KR7300_INTR_MSI, c.vector), c.flags);
    EXPECT_TRUE(found);
    const std::vector<std::pair<uint32_t, uint32_t>> expect = {
        {0x80, c.isr_write}, {kMsiControl, (0x00030800u | 1) & 0xFFA0C9FF}};
    EXPECT_EQ(writes(), expect);
    EXPECT_EQ(reads(), std::vector<uint32_t>{kMsiControl}) << "only the first re-arm reads MSI control";
    EXPECT_EQ(kr_->kh_msi_saved, 0x00030800u);
}

// Vectors 3, 2 and 1 stand for the two receive kinds and transmit. Vector 2 also clears the two
// mitigated-receive bits, hence 0x81000002 and not just 0x2.
const MsiCase kMsi[] = {{3, 0x1, HAL_INT_RX}, {2, 0x81000002, HAL_INT_RXLP}, {1, 0x40, HAL_INT_TX}};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Msi, ::testing::ValuesIn(kMsi));

TEST_F(Kr7300Intr, MsiVectorZeroReadsTheCausesAndRearmsWithTheChipsMask)
{
    chip_of(0x300, 0, 0x31);
    // With a saved value in place there is no need to read MSI control first. The re-arm must
    // happen even though no cause was found, or the chip could send no further message.
    kr_->kh_msi_saved = 0x0000FFFF;
    log_registers();
    bool found = true;
    EXPECT_EQ(pending(&found, KR7300_INTR_MSI, 0), 0u);
    EXPECT_FALSE(found);
    // On the SoC map MSI control sits at this offset. The value is 0xFFFF & 0xFFA0C1FF = 0xC1FF;
    // the other mask would have left bit 11 set.
    EXPECT_EQ(chip().bus().writes_to(0x40C8), std::vector<uint32_t>{0xFFFFu & 0xFFA0C1FF});
}

/* ---- causes to flags --------------------------------------------------------------------- */

TEST_F(Kr7300Intr, WithReadAndClearNothingIsWrittenBack)
{
    rac(true);
    chip().bus().poke(0xA7C0, 0x0400053D);
    // Primary bits 0 and 6 give receive and transmit, bit 23 leads to the second argument and bit
    // 28 to the third. The generic timer word splits in halves: the low half 0x3F80 is the trigger
    // set and the high half 0x0080 the threshold set, and both are kept in the HAL for later.
    mac_cause(0x1 | 0x40 | (1u << 23) | (1u << 28), 0x01000000 | 0x10000, 0x00803F80);
    log_registers();
    bool found = false;
    const uint32_t flags = pending(&found);
    EXPECT_TRUE(found);
    EXPECT_EQ(flags, HAL_INT_RX | HAL_INT_TX | HAL_INT_GENTIMER | 0x00200000 | HAL_INT_BB_PANIC);
    EXPECT_TRUE(status_writes().empty());
    const std::vector<uint32_t> r = reads();
    // The copies at 0xC0 and 0xDC must be what is read, because reading them clears the status
    // registers. A write back as well could wipe out a cause that arrived after the read.
    EXPECT_NE(std::find(r.begin(), r.end(), 0xC0u), r.end());
    EXPECT_NE(std::find(r.begin(), r.end(), 0xDCu), r.end());
    for (uint32_t reg : kStatusRegs)
        EXPECT_EQ(chip().bus().peek(reg), 0u) << std::hex << reg << " cleared by the read";
    EXPECT_EQ(kr_->kh_gen_timer_trigger, 0x3F80u);
    EXPECT_EQ(kr_->kh_gen_timer_thresh, 0x80u);
    EXPECT_EQ(kr_->kh_bb_panic_status, 0x0400053Du) << "the panic was latched";
}

TEST_F(Kr7300Intr, WithoutReadAndClearEveryStatusReadIsWrittenBack)
{
    rac(false);
    chip().raise_mac_secondary(0x3, 0x40000);  // transmit ok and end of list on queues
    mac_cause(0x1, 0x01000000, 0x00803F80);
    log_registers();
    const uint32_t flags = pending();
    EXPECT_EQ(flags, HAL_INT_RX | HAL_INT_TX | HAL_INT_GENTIMER | 0x00200000);
    // The secondary registers are written before the primary one that summarises them. Only 0x1 is
    // then left to write to the primary status, and the final read back makes sure the
    // acknowledgement has reached the chip before the routine goes on.
    EXPECT_EQ(status_writes(), (std::vector<uint32_t>{0x8C, 0x84, 0x88, 0x98, 0x80}));
    EXPECT_EQ(chip().bus().writes_to(0x80), std::vector<uint32_t>{0x1}) << "bits serviced above are dropped";
    EXPECT_EQ(reads().back(), 0x80u) << "the primary status is read back last";
    for (uint32_t reg : kStatusRegs)
        EXPECT_EQ(chip().bus().peek(reg), 0u) << std::hex << reg;
}

struct IsrCase {
    const char* desc;
    uint32_t isr;
    bool rx_mitigation, tx_mitigation;
    uint32_t flags;
};

class Kr7300IsrFlags : public Kr7300Intr, public ::testing::WithParamInterface<IsrCase> {};

// No secondary causes are raised here, so a primary bit that needs one reports nothing: the
// generic timer bit alone gives no flag. The mitigated receive bit counts only while mitigation is
// on, and 0x4 is passed through as it is in addition to giving the low-priority receive flag.
TEST_P(Kr7300IsrFlags, PrimaryStatusBitsMapAsTabled)
{
    const IsrCase& c = GetParam();
    rac(true);
    kr_->kh_rx_mitigation_enabled = c.rx_mitigation;
    kr_->kh_intr_config_flag = c.tx_mitigation;
    mac_cause(c.isr);
    EXPECT_EQ(pending(), c.flags) << c.desc;
}

const IsrCase kIsr[] = {
    {"receive low priority", 0x1, false, false, HAL_INT_RX},
    {"receive high priority", 0x2, false, false, HAL_INT_RXLP},
    {"receive bit 2", 0x4, false, false, 0x4 | HAL_INT_RXLP},
    {"transmit ok", 0x40, false, false, HAL_INT_TX},
    {"transmit error", 0x100, false, false, HAL_INT_TX},
    {"transmit end of list", 0x400, false, false, HAL_INT_TX},
    {"receive end of list and overrun", 0x30, false, false, 0x30},
    {"MIB", 0x1000, false, false, HAL_INT_MIB},
    {"software beacon alert and beacon miss", 0x50000, false, false, HAL_INT_SWBA | HAL_INT_BMISS},
    {"GPIO", 0x01000000, false, false, HAL_INT_GPIO},
    {"mitigated receive without mitigation", 0x80000000, false, false, 0},
    {"mitigated receive", 0x80000000, true, false, HAL_INT_RXLP},
    {"mitigated transmit", 0x00080000, false, true, HAL_INT_TX},
    {"generic timer without a trigger", 1u << 28, false, false, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300IsrFlags, ::testing::ValuesIn(kIsr));

struct S2Case {
    uint32_t s2;
    uint32_t flag;
};

class Kr7300S2Flags : public Kr7300Intr, public ::testing::WithParamInterface<S2Case> {};

TEST_P(Kr7300S2Flags, BeaconMiscellanyBitsMapAsTabled)
{
    rac(true);
    // Primary bit 23 is the summary for the register under test, the same bit that the mask table
    // sets when one of these causes is enabled.
    mac_cause(1u << 23, GetParam().s2);
    EXPECT_EQ(pending(), GetParam().flag);
}

// This is the reverse of the mapping used for masks: flag 0x00200000 unmasks bit 0x01000000, and
// that bit comes back as 0x00200000. A change to one direction needs the same change in the other.
const S2Case kS2[] = {
    {0x01000000, 0x00200000}, {0x20000000, 0x00400000}, {0x04000000, 0x00080000}, {0x02000000, 0x02000000},
    {0x00800000, 0x20000000}, {0x00400000, 0x10000000}, {0x40000000, 0x04000000}, {0x00010000, 0x00000400},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300S2Flags, ::testing::ValuesIn(kS2));

TEST_F(Kr7300Intr, PrimaryStatusOfAllOnesReportsNothing)
{
    rac(false);
    mac_cause(0x1);
    // A PCI read from a device that does not answer returns all ones. Taken literally that would
    // be every cause at once, so it must be treated as no interrupt and must not be written back.
    // A real cause is pending underneath, which shows that the value read decides.
    chip().bus().on_read(0x80, [](uint32_t, uint32_t) { return 0xFFFFFFFFu; });
    log_registers();
    bool found = true;
    EXPECT_EQ(pending(&found), 0u);
    EXPECT_FALSE(found);
    EXPECT_TRUE(writes().empty());
}

TEST_F(Kr7300Intr, ReadAndClearCopyOfAllOnesReportsNothing)
{
    rac(true);
    mac_cause(0x1);
    chip().bus().on_read(0xC0, [](uint32_t, uint32_t) { return 0xFFFFFFFFu; });
    bool found = true;
    EXPECT_EQ(pending(&found), 0u);
    EXPECT_FALSE(found);
}

// The parameter is the interrupt type. The MSI case uses vector 0, the one that reads the causes,
// since the other vectors report without looking at them.
class Kr7300IntrGone : public Kr7300Intr, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(Kr7300IntrGone, AChipThatHasGoneReportsNothingAndIsNotTouched)
{
    // With a value saved, the re-arm could go ahead without reading MSI control, so the check for
    // a missing chip has to come before it.
    kr_->kh_msi_saved = 0x00030800;  // from an interrupt while the chip was there
    for (uint32_t reg : {0x80u, 0xC0u, 0x7044u, kAsyncCause, kSyncCause, kMsiControl})
        chip().bus().on_read(reg, [](uint32_t, uint32_t) { return 0xFFFFFFFFu; });
    log_registers();
    EXPECT_FALSE(kh()->kh_is_interrupt_pending(kh()));
    bool found = true;
    EXPECT_EQ(pending(&found, GetParam()), 0u);
    EXPECT_FALSE(found);
    EXPECT_TRUE(writes().empty()) << "no MSI re-arm either";
}

INSTANTIATE_TEST_SUITE_P(Types, Kr7300IntrGone, ::testing::Values(KR7300_INTR_LINE, KR7300_INTR_MSI));

TEST_F(Kr7300Intr, MsiControlOfAllOnesIsNotKeptNorWrittenBack)
{
    bool gone = true;
    chip().bus().poke(kMsiControl, 0x00030800);
    // The hook captures the flag by reference, so clearing it later lets the same hook pass the
    // true register value through.
    chip().bus().on_read(kMsiControl, [&gone](uint32_t, uint32_t v) { return gone ? 0xFFFFFFFFu : v; });
    log_registers();
    // Transmit is still reported, because the vector alone names the cause. What has to stop is
    // the bad value: if all ones were saved, it would be used for the re-arm from then on, as a
    // saved value is not read again.
    EXPECT_EQ(pending(nullptr, KR7300_INTR_MSI, 1), HAL_INT_TX);
    EXPECT_TRUE(chip().bus().writes_to(kMsiControl).empty());
    EXPECT_EQ(0u, kr_->kh_msi_saved);

    gone = false;
    EXPECT_EQ(pending(nullptr, KR7300_INTR_MSI, 1), HAL_INT_TX);
    EXPECT_EQ(0x00030800u, kr_->kh_msi_saved) << "the first good read is kept";
    EXPECT_EQ(chip().bus().writes_to(kMsiControl), std::vector<uint32_t>{(0x00030800u | 1) & 0xFFA0C9FF});
}

TEST_F(Kr7300Intr, PrimaryStatusIsReadOnlyWhileTheMacIsOn)
{
    rac(false);
    mac_cause(0x1);
    // The MAC is taken out of its on state while its cause is still raised. The primary status
    // must then not be read, so no flags come out, yet the host interface still shows a cause and
    // the call reports an interrupt.
    chip().set_rtc_state(1);
    log_registers();
    bool found = false;
    EXPECT_EQ(pending(&found), 0u);
    EXPECT_TRUE(found) << "the asynchronous cause is still an interrupt";
    const std::vector<uint32_t> r = reads();
    EXPECT_EQ(std::find(r.begin(), r.end(), 0x80u), r.end());
}

/* ---- host-interface causes ------------------------------------------------------------- */

TEST_F(Kr7300Intr, CompletionTimeoutIsFatalAndPulsesTheResetControl)
{
    capture_prints();
    // Bit 19 is GPIO pin 1, as the pins start at bit 18. The fatal and GPIO flags must both come
    // out of one call, and the write back must carry exactly the three bits raised.
    chip().raise_sync(0x1000 | 0x2000 | (1u << 19));
    log_registers();
    EXPECT_EQ(pending(), HAL_INT_FATAL | HAL_INT_GPIO);
    // The reset control is pulsed: 0x100 is written and then 0, so the bit is not left set.
    EXPECT_EQ(chip().bus().writes_to(kResetControl), (std::vector<uint32_t>{0x100, 0}));
    EXPECT_TRUE(printed("kr7300_get_pending_interrupts: KR_INTR_SYNC_RADM_CPL_TIMEOUT"));
    EXPECT_TRUE(printed("KR_INTR_SYNC_LOCAL_TIMEOUT"));
    EXPECT_TRUE(printed("KR_INTR_SYNC_GPIO"));
    EXPECT_EQ(chip().bus().writes_to(kSyncCause), std::vector<uint32_t>{0x1000 | 0x2000 | (1u << 19)});
    EXPECT_EQ(chip().bus().peek(kSyncCause), 0u);
}

TEST_F(Kr7300Intr, OnMac300ACompletionTimeoutCauseIsNothingFatal)
{
    chip_of(0x300, 0, 0x31);
    capture_prints();
    // The same bit 12 that is fatal in the test above has no such meaning here, so no flag comes
    // out and no reset pulse is written. The call still returns true, because a cause was present;
    // a caller must not take flags of 0 to mean that there was no interrupt.
    chip().raise_sync(0x1000 | 0x10);
    bool found = false;
    EXPECT_EQ(pending(&found), 0u);
    EXPECT_TRUE(found);
    EXPECT_TRUE(printed("KR_INTR_SYNC_LOCAL_TIMEOUT")) << "bit 4 is the local time-out on MAC 0x300";
    EXPECT_TRUE(chip().bus().writes_to(0x4000).empty());
}

TEST_F(Kr7300Intr, AsyncGpioIsReportedButLeftPendingUnlessNoRtc)
{
    chip().raise_async(1u << 20);
    EXPECT_TRUE(kh()->kh_is_interrupt_pending(kh()));
    EXPECT_EQ(pending(), HAL_INT_GPIO);
    // The ordinary path reports the pin but does not acknowledge it, so the cause stays asserted
    // after the call. The no-RTC path does the opposite: it writes the cause back and reports no
    // flag.
    EXPECT_EQ(chip().async_cause(), 1u << 20);
    log_registers();
    EXPECT_EQ(pending(nullptr, KR7300_INTR_LINE, 0, true), 0u);
    EXPECT_EQ(chip().async_cause(), 0u) << "written back under no-RTC";
    EXPECT_FALSE(kh()->kh_is_interrupt_pending(kh()));
}

TEST_F(Kr7300Intr, NothingPendingIsNoInterrupt)
{
    EXPECT_FALSE(kh()->kh_is_interrupt_pending(kh()));
    bool found = true;
    EXPECT_EQ(pending(&found), 0u);
    EXPECT_FALSE(found);
    // Bit 0 is not in 0x23F60, so a synchronous cause outside the chip's default mask is not taken
    // for an interrupt.
    chip().raise_sync(0x1);  // outside the chip's default mask
    EXPECT_FALSE(kh()->kh_is_interrupt_pending(kh()));
    EXPECT_EQ(kh()->kh_get_extra_param(kh(), 3), 0u);
}

TEST_F(Kr7300Intr, GpioCauseInTheSyncRegisterIsPending)
{
    // The default mask 0x23F60 ends at bit 17, so a test against it alone would miss the pins.
    // They have to be looked at separately.
    chip().raise_sync(1u << 18);  // GPIO 0, outside the default mask
    EXPECT_TRUE(kh()->kh_is_interrupt_pending(kh()));
}

/* ---- MCI ----------------------------------------------------------------------------------- */

class Kr7300IntrMci : public Kr7300Intr {
protected:
    void SetUp() override
    {
        // The base class must run first: it makes the chip, and with it the HAL whose capability
        // word is set next.
        Kr7300Intr::SetUp();
        kh()->kh_caps.hc_word3 = kWord3Mci;
    }
    // The two MCI words are put in place before the asynchronous cause is raised, so they are
    // complete when the cause is seen.
    void mci(uint32_t raw, uint32_t rx_msg)
    {
        chip().bus().poke(0x1828, raw);
        chip().bus().poke(0x1838, rx_msg);
        chip().raise_async(0x80);
    }
};

TEST_F(Kr7300IntrMci, RawWordsAreGatheredAcrossInterruptsAndHandedOverOnce)
{
    chip().bus().poke(0x1844, 0x44);
    chip().bus().poke(0x1848, 0x48);
    // Message bit 3 (0x8) is what makes the call fetch 0x1848 into the continuation status. Both
    // words are then acknowledged by writing back the bits that were read.
    mci(0x1, 0x8);
    log_registers();
    EXPECT_EQ(pending(), HAL_INT_MCI);
    EXPECT_EQ(chip().bus().writes_to(0x1838), std::vector<uint32_t>{0x8});
    EXPECT_EQ(chip().bus().writes_to(0x1828), std::vector<uint32_t>{0x1});
    EXPECT_EQ(kr_->kh_mci_rx_status, 0x44u);
    EXPECT_EQ(kr_->kh_mci_cont_status, 0x48u) << "bit 3 of the message status";

    // A second interrupt before the first was collected must add to the stored words and not
    // replace them: 0x1 | 0x100 is 0x101 and 0x8 | 0x20 is 0x28. Taking the words also clears
    // them.
    mci(0x100, 0x20);
    EXPECT_EQ(pending(), HAL_INT_MCI);
    uint32_t raw = 0, rx = 0;
    kr7300_mci_take_interrupt_words(kh(), &raw, &rx);
    EXPECT_EQ(raw, 0x101u);
    EXPECT_EQ(rx, 0x28u);
    kr7300_mci_take_interrupt_words(kh(), &raw, &rx);
    EXPECT_EQ(raw, 0u) << "nothing is handed over twice";
    EXPECT_EQ(rx, 0u);
}

TEST_F(Kr7300IntrMci, DeadRegistersAreLoggedAndLeftAlone)
{
    capture_prints();
    // 0xDEADBEEF in the raw word marks a register block that does not answer. It must not be
    // stored, as its bits would be gathered with real causes, nor written back, and no MCI flag
    // may come out.
    mci(0xDEADBEEF, 0x8);
    log_registers();
    EXPECT_EQ(pending(), 0u);
    EXPECT_TRUE(printed("(MCI) Get 0xdeadbeef during MCI int processingnew int_raw=0xdeadbeef"));
    EXPECT_TRUE(chip().bus().writes_to(0x1828).empty());
    EXPECT_EQ(kr_->kh_mci_int_raw, 0);
}

TEST_F(Kr7300IntrMci, WithoutMciTheBitIsIgnored)
{
    kh()->kh_caps.hc_word3 = 0;
    mci(0x1, 0x1);
    log_registers();
    pending();
    const std::vector<uint32_t> r = reads();
    EXPECT_EQ(std::find(r.begin(), r.end(), 0x1828u), r.end());
}

/* ---- the slots of the device layer's interrupt routine, at device level ---------------------- */

// The device layer's interrupt routine classifies causes through these slots
// at the device level, where taking a spin lock is a verifier report.
struct DeviceLevelSlot {
    const char* desc;
    // A plain function pointer is enough because the lambdas below capture nothing; all they need
    // comes in as arguments.
    void (*run)(kel_hal* kh, Kr7300Chip& chip);
};

class Kr7300IntrSlotAtDeviceLevel : public Kr7300IntrMci, public ::testing::WithParamInterface<DeviceLevelSlot> {};

TEST_P(Kr7300IntrSlotAtDeviceLevel, TakesNoSpinLock)
{
    expect_reports(true);
    KIRQL old;
    // Spin locks may be taken only up to dispatch level, and this raises the processor above it.
    // The level is lowered again before the reports are compared, so that the check itself does
    // not run at device level.
    KeRaiseIrql(KEL_SIM_DIRQL, &old);
    GetParam().run(kh(), chip());
    KeLowerIrql(old);
    expect_reports(false);
    EXPECT_EQ(take_reports(), std::vector<std::string>{}) << GetParam().desc;
}

const DeviceLevelSlot kDeviceLevelSlots[] = {
    {"every cause source read and cleared",
     [](kel_hal* kh, Kr7300Chip& chip) {
         chip.bus().poke(Kr7300Chip::kImr, 0xFFFFFFFF);
         // The bits are chosen to reach as many branches as possible in one call: receive, the
         // generic timer with a trigger, the secondary register behind bit 23 with a baseband
         // panic, then MCI and GPIO as asynchronous causes and a GPIO pin as a synchronous one.
         chip.raise_mac(0x10000001 | (1u << 23), 0x00010000, 0x80);
         chip.raise_async(0x80 | 1u << 20);
         chip.raise_sync(1u << 18);
         uint32_t flags = 0;
         EXPECT_TRUE(kh->kh_is_interrupt_pending(kh));
         EXPECT_TRUE(kh->kh_get_pending_interrupts(kh, &flags, KR7300_INTR_LINE, 0, false));
         EXPECT_TRUE(flags & HAL_INT_MCI);
     }},
    {"the mask programmed and taken away",
     [](kel_hal* kh, Kr7300Chip&) {
         // Enabling and then passing 0 runs both the programming and the shutdown path, either of
         // which could take a lock.
         kh->kh_set_interrupts(kh, HAL_INT_GLOBAL | HAL_INT_RX | HAL_INT_TX | HAL_INT_GPIO | HAL_INT_MCI, false);
         kh->kh_set_interrupts(kh, 0, false);
     }},
    {"the transmit trigger level raised", [](kel_hal* kh, Kr7300Chip&) { kh->kh_update_tx_trig_level(kh, true); }},
    {"the beacon RSSI threshold cleared",
     [](kel_hal* kh, Kr7300Chip&) { kh->kh_set_hw_beacon_rssi_threshold(kh, 0); }},
    {"a MIB event with noise immunity on",
     [](kel_hal* kh, Kr7300Chip&) {
         // Noise immunity is switched on by hand so that the handler does not run with it
         // disabled.
         kr7300_from_hal(kh)->kh_ani_flags |= KR7300_ANI_ENABLED;
         kel_hal_node_stats stats{};
         kh->kh_process_mib_intr(kh, &stats);
     }},
    {"a GPIO pin read and re-armed",
     [](kel_hal* kh, Kr7300Chip&) {
         kh->kh_caps.hc_num_gpio_pins = 17;
         kh->kh_gpio_get(kh, 0);
         kh->kh_gpio_set_intr(kh, 0, KR7300_GPIO_INTR_LEVEL_HIGH);
         kh->kh_gpio_set_intr(kh, 0, KR7300_GPIO_INTR_DISABLE);
     }},
    {"the receive abort ended", [](kel_hal* kh, Kr7300Chip&) { kh->kh_set_rx_abort(kh, false); }},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300IntrSlotAtDeviceLevel, ::testing::ValuesIn(kDeviceLevelSlots));

/* ---- the interrupt routine at device level ------------------------------------------------ */

class Kr7300IntrLine : public Kr7300Intr {
protected:
    static constexpr int kLine = 4;

    void SetUp() override
    {
        // The direct base's SetUp is passed over, because the chip has to be made with an
        // interrupt line. Its capability setup is skipped with it, so both words are set here,
        // this time with read-and-clear on.
        Kr7300Test::SetUp();
        sim::Kr7300ChipConfig cfg;
        cfg.interrupt_line = kLine;
        make(cfg);
        kh()->kh_caps.hc_word2 = kWord2AutoSleep | kWord2Rac;
        kh()->kh_caps.hc_word3 = kWord3Mci;
        // The adapter is registered before the interrupt is connected, since the connection names
        // it by the same token.
        plat::register_adapter_device(&adapter_token_, &pci_, kLine);
        ASSERT_EQ(kel_test::connect_interrupt(&adapter_token_, this, isr, nullptr, &intr_), NDIS_STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // Taken down in the reverse order: the routine is disconnected first, so that it cannot
        // run against a device or a chip that is already gone.
        NdisMDeregisterInterruptEx(intr_);
        plat::unregister_adapter_device(&adapter_token_);
        Kr7300Test::TearDown();
    }

    static BOOLEAN isr(NDIS_HANDLE ctx, PBOOLEAN queue_dpc, PULONG)
    {
        Kr7300IntrLine* self = static_cast<Kr7300IntrLine*>(ctx);
        kel_hal* kh = self->kh();
        // Recorded before the cause is examined, so levels_ counts every call of the routine,
        // while flags_ grows only for the calls that found an interrupt.
        self->levels_.push_back(KeGetCurrentIrql());
        *queue_dpc = FALSE;
        // Returning FALSE tells the system that the interrupt is not this device's, as a line may
        // be shared. The causes are read, and so acknowledged, only after this test.
        if (!kh->kh_is_interrupt_pending(kh))
            return FALSE;
        uint32_t flags = 0;
        kh->kh_get_pending_interrupts(kh, &flags, KR7300_INTR_LINE, 0, false);
        self->flags_.push_back(flags);
        return TRUE;
    }

    // Only its address is used, as a unique handle for the adapter.
    int adapter_token_ = 0;
    sim::PciConfig pci_{0x30};
    NDIS_HANDLE intr_ = nullptr;
    std::vector<KIRQL> levels_;
    std::vector<uint32_t> flags_;
};

TEST_F(Kr7300IntrLine, EnabledCauseRunsTheRoutineAtDeviceLevel)
{
    kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_RX | HAL_INT_MCI, false);
    // The interrupt mask is not opened by hand here: the enable above must have unmasked receive,
    // or the routine would not run.
    chip().raise_mac(0x1);
    plat::pump();
    // A single entry also shows that the line dropped after the first run. A cause left
    // unacknowledged would keep the line asserted.
    EXPECT_EQ(levels_, std::vector<KIRQL>{KEL_SIM_DIRQL});
    EXPECT_EQ(flags_, std::vector<uint32_t>{HAL_INT_RX});
    EXPECT_FALSE(chip().line_asserted()) << "the read-and-clear copy acknowledged the cause";

    chip().bus().poke(0x1828, 0x3);
    chip().bus().poke(0x1838, 0x1);
    chip().raise_async(0x80);
    plat::pump();
    EXPECT_EQ(flags_.back(), HAL_INT_MCI);
    uint32_t raw = 0, rx = 0;
    // The routine at device level only gathers the words; they are collected afterwards at passive
    // level. This is the split that the stored copies in the HAL are for.
    kr7300_mci_take_interrupt_words(kh(), &raw, &rx);  // passive level
    EXPECT_EQ(raw, 0x3u);
    EXPECT_EQ(rx, 0x1u);
}

TEST_F(Kr7300IntrLine, MaskedOrGloballyDisabledCausesStayQuiet)
{
    kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_TX, false);
    chip().raise_mac(0x1);  // receive is not in IMR
    plat::pump();
    EXPECT_TRUE(levels_.empty());
    // This call raises the disable count to 1, so the single enable further down is enough to
    // bring it back to 0 and turn interrupts on.
    kh()->kh_set_interrupts(kh(), HAL_INT_RX, false);  // global disable, receive unmasked
    chip().raise_mac(0x1);
    plat::pump();
    EXPECT_TRUE(levels_.empty());
    kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_RX, false);
    // No new cause is raised before this: the one raised while interrupts were off must still be
    // pending in the chip and fire now, exactly once.
    plat::pump();
    EXPECT_EQ(levels_.size(), 1u) << "the pending cause fires once enabled";
}

}  // namespace
