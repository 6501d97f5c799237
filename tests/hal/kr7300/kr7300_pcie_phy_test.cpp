// kr7300 PCIe, PHY and receive services on the simulated chip.
#include <gtest/gtest.h>

#include <vector>

#include "hal/kel_hal_capability.h"
#include "hal/kr7300/kr7300.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// Builds the chip for each test: chip_of passes a MAC version and revision to make(), and the
// tests call it before they poke registers or set fields through kr_ and kh(), because the state
// under test belongs to that chip.
class Kr7300Services : public Kr7300Test {
protected:
    void chip_of(uint32_t mac, uint32_t rev = 2)
    {
        sim::Kr7300ChipConfig cfg;
        cfg.mac_version = mac;
        cfg.mac_rev = rev;
        make(cfg);
    }
};

/* ---- PCIe power save ---------------------------------------------------------------- */

const uint32_t kSerdesOff[] = {0x4040, 0x11, 0x4040, 0x22, 0x4044, 0x33};
// Both tables are flat address and value pairs. The off table names 0x4040 twice, so a test can
// tell whether repeated addresses are all written and in table order.
const uint32_t kSerdesOn[] = {0x4040, 0xAA, 0x4044, 0xBB};

// Sets up a PCI Express chip with a saved workaround word and both serdes tables. In the calls
// below, the second argument is the restore flag and the third picks the table: 0 writes the
// power-on rows, 1 the power-off rows.
class Kr7300PciPowerSave : public Kr7300Services {
protected:
    void SetUp() override
    {
        Kr7300Services::SetUp();
        chip_of(0x280, 3);
        kr_->kh_wa_saved = 0x0001C000;
        // The counts are rows and then columns, and must match the arrays: six words make 3 rows
        // of 2, four words make 2 rows of 2.
        kr_->kh_ini.serdes_power_off = {kSerdesOff, 3, 2};
        kr_->kh_ini.serdes_power_on = {kSerdesOn, 2, 2};
        kh()->kh_config.kc_common.kc_pcie_serdes = 1;
    }
};

// The PHY word is one that would be programmed on a PCI Express chip, so the empty logs prove that
// the bus check comes before it, and before the first register read.
TEST_F(Kr7300PciPowerSave, NotPciExpressWritesNothingEvenOnMorvath)
{
    kr_->kh_is_pcie = 0;
    kh()->kh_config.kc_common.kc_pcie_phy = 0x17123456;
    log_registers();
    kh()->kh_config_pci_power_save(kh(), 0, 0);
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(reads().empty());
}

TEST_F(Kr7300PciPowerSave, RestoreZeroSetsPowerControlAndWaThenThePowerOnRows)
{
    // Bits 0 and 1 are preset to show that bit 19 is merged into the register: 0x3 becomes
    // 0x80003.
    chip().bus().poke(0x4014, 0x3);
    log_registers();
    kh()->kh_config_pci_power_save(kh(), 0, 0);
    const Writes expect = {
        {0x4014, 0x3 | (1u << 19)}, {0x4004, 0x0001C000}, {0x4040, 0xAA}, {0x4044, 0xBB},
    };
    EXPECT_EQ(writes(), expect);
}

TEST_F(Kr7300PciPowerSave, ConfiguredWaOverrideAndPowerOffRows)
{
    // A nonzero configured word replaces the saved 0x0001C000; the test above, which leaves it
    // unset, sees the saved word go out instead.
    kh()->kh_config.kc_common.kc_pcie_wa = 0x00ABC000;
    log_registers();
    kh()->kh_config_pci_power_save(kh(), 0, 1);
    EXPECT_EQ(chip().bus().writes_to(0x4004), std::vector<uint32_t>{0x00ABC000});
    // Both values for the repeated address arrive, 0x11 before 0x22, so rows may be neither merged
    // nor reordered.
    EXPECT_EQ(chip().bus().writes_to(0x4040), (std::vector<uint32_t>{0x11, 0x22}));
    EXPECT_EQ(chip().bus().writes_to(0x4044), std::vector<uint32_t>{0x33});
}

TEST_F(Kr7300PciPowerSave, RestoreSkipsWaAndSerdesSwitchSkipsTheRows)
{
    // With restore set, 0x4014 and 0x4004 are left alone and only the table rows go out. Clearing
    // kc_pcie_serdes then removes the rows as well, which leaves nothing to write.
    log_registers();
    kh()->kh_config_pci_power_save(kh(), 1, 0);
    EXPECT_EQ(writes(), (Writes{{0x4040, 0xAA}, {0x4044, 0xBB}}));
    kh()->kh_config.kc_common.kc_pcie_serdes = 0;
    log_registers();
    kh()->kh_config_pci_power_save(kh(), 1, 1);
    EXPECT_TRUE(writes().empty());
}

TEST_F(Kr7300PciPowerSave, MorvathPhyWordIsWrittenAndModeTwoStopsThere)
{
    kh()->kh_config.kc_common.kc_pcie_phy = 0x17123456;
    // Mode 2 ends the call after the PHY word. Without it the power control, workaround and serdes
    // writes would follow, as the tests above expect.
    kh()->kh_config.halPciePowerSaveEnable = 2;
    log_registers();
    kh()->kh_config_pci_power_save(kh(), 0, 0);
    // The low 24 bits pass through unchanged and the top byte goes from 0x17 to 0x27.
    EXPECT_EQ(writes(), (Writes{{0x570C, 0x27123456}}));
    // A top byte of 0x18 fails the match, and mode 2 still blocks the later steps, so the log
    // stays empty.
    kh()->kh_config.kc_common.kc_pcie_phy = 0x18123456;
    log_registers();
    kh()->kh_config_pci_power_save(kh(), 0, 0);
    EXPECT_TRUE(writes().empty()) << "only 0x17xxxxxx words are programmed";
}

/* ---- PCIe error monitor -------------------------------------------------------------------- */

TEST_F(Kr7300Services, PcieErrorMonitorStartsReadsAndStops)
{
    chip_of(0x280, 3);
    // The high nibble is preset so that each later value shows the monitor changing only the low
    // ten bits of 0x40E8.
    chip().bus().poke(0x40E8, 0xF000);
    log_registers();
    EXPECT_EQ(kh()->kh_start_pcie_error_monitor(kh(), 1), 0u);
    // Both counter registers are zeroed before the control word changes. The control then takes
    // two writes: 0x2AA is set first, and 0x155 is added to give 0x3FF over the preset 0xF000.
    const Writes start = {{0x40E0, 0}, {0x40E4, 0}, {0x40E8, 0xF2AA}, {0x40E8, 0xF3FF}};
    EXPECT_EQ(writes(), start);
    kh()->kh_start_pcie_error_monitor(kh(), 0);
    // Starting with 0 drops the 0x2AA bits and keeps the 0x155 bits: 0xF3FF becomes 0xF155.
    EXPECT_EQ(chip().bus().peek(0x40E8), 0xF155u);

    chip().bus().poke(0x40E0, 0xAA112233);
    chip().bus().poke(0x40E4, 0xBBCC4455);
    // The record is five bytes long, and the 0xEE in the sixth catches a write past its end.
    uint8_t rec[6] = {0, 0, 0, 0, 0, 0xEE};
    EXPECT_EQ(kh()->kh_read_pcie_error_monitor(kh(), rec), 0u);
    // Three bytes come from 0x40E0 and two from 0x40E4, lowest first. The top byte 0xAA and the
    // upper half 0xBBCC are dropped.
    EXPECT_EQ(std::vector<uint8_t>(rec, rec + 6), (std::vector<uint8_t>{0x33, 0x22, 0x11, 0x55, 0x44, 0xEE}));

    EXPECT_EQ(kh()->kh_stop_pcie_error_monitor(kh()), 0u);
    // Stopping clears all ten control bits and leaves the preset high nibble.
    EXPECT_EQ(chip().bus().peek(0x40E8), 0xF000u);
}

/* ---- receive mitigation --------------------------------------------------------------------- */

struct MitigationCase {
    const char* desc;
    uint32_t mac;
    // The high half is a multiplier and the low half a right shift, applied to the defaults 500
    // and 2000 with the shift first. For 0x00020003, 500 >> 3 is 62 and times 2 is 124;
    // multiplying first would give 125.
    uint32_t word;
    uint32_t value;
    // The expected halves of register 0x2C: last in the low 16 bits, first in the high 16 bits.
    uint32_t last, first;
};

class Kr7300RxMitigation : public Kr7300Services, public ::testing::WithParamInterface<MitigationCase> {};

TEST_P(Kr7300RxMitigation, TimersFromTheConfiguredWord)
{
    const MitigationCase& c = GetParam();
    chip_of(c.mac, 2);
    // The register is programmed only while this flag is set; without it the value is merely
    // stored, as RxMitigationOffOnlyStoresAndFlagsAreKept shows.
    kr_->kh_rx_mitigation_enabled = 1;
    kh()->kh_config.kc_common.kc_rx_mitigation = c.word;
    log_registers();
    kh()->kh_set_rx_mitigation_value(kh(), c.value);
    EXPECT_EQ(kr_->kh_rx_mitigation_value, c.value);
    EXPECT_EQ(chip().bus().peek(0x2C), (c.first << 16) | c.last) << c.desc;
    EXPECT_EQ(chip().bus().writes_to(0x2C).size(), 2u) << "one read-modify-write per half";
}

// The configured word counts only on MAC 0x2C0 and with a nonzero value; otherwise the defaults
// are written. With multiplier 64, 2000 * 64 = 128000 does not fit 16 bits and is cut to 62464, so
// it cannot spill out of its half. A shift of 0x28, which is 40, must give 0.
const MitigationCase kMitigation[] = {
    {"multiplier 2, shift 3 on Tesselin", 0x2C0, 0x00020003, 1, 124, 500},
    {"no word: defaults", 0x2C0, 0, 1, 500, 2000},
    {"value 0: defaults", 0x2C0, 0x00020003, 0, 500, 2000},
    {"not Tesselin: defaults", 0x280, 0x00020003, 1, 500, 2000},
    {"results keep 16 bits", 0x2C0, 0x00400000, 1, (500 * 64) & 0xFFFF, (2000 * 64) & 0xFFFF},
    {"a shift past the width leaves nothing", 0x2C0, 0x00010028, 1, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300RxMitigation, ::testing::ValuesIn(kMitigation));

// Uses the MAC that honours the configured word, so the missing writes come from the feature being
// off and not from the chip type. The flag and the abort setting are plain stores too.
TEST_F(Kr7300Services, RxMitigationOffOnlyStoresAndFlagsAreKept)
{
    chip_of(0x2C0);
    log_registers();
    kh()->kh_set_rx_mitigation_value(kh(), 7);
    EXPECT_EQ(kr_->kh_rx_mitigation_value, 7u);
    kh()->kh_set_rx_mitigation_flag(kh(), 3);
    kh()->kh_set_rx_abort_nowait(kh(), 1);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(kr_->kh_rx_mitigation_flag, 3u);
    EXPECT_EQ(kr_->kh_rx_abort_nowait, 1u);
}

/* ---- MFP and proxy station -------------------------------------------------------------------- */

TEST_F(Kr7300Services, HardwareMfpUsesHardwareCryptoWithTheQosMark)
{
    chip_of(0x280, 3);
    capture_prints();
    chip().bus().poke(0x8060, 0x1234ABCD);
    chip().bus().poke(0x8344, 0xFFFF0004);
    kh()->kh_mfp_support = 1;
    kh()->kh_set_hwmfpsupport(kh(), 2);
    EXPECT_EQ(kh()->kh_config.kc_common.kc_hw_mfp, 2u);
    EXPECT_EQ(kh()->kh_caps.hc_cap70, 2u);
    // The upper half is replaced by 0xC7FF while the lower half, 0xABCD, survives.
    EXPECT_EQ(chip().bus().peek(0x8060), 0xC7FFABCDu);
    // Mode 2 clears bit 2, sets bit 1 and puts the QoS mark in bits 8 to 15. The mark is 0x10
    // while kh_mfp_support is set, and the message prints it in hex without a prefix.
    EXPECT_EQ(chip().bus().peek(0x8344), 0xFFFF1002u);
    EXPECT_TRUE(printed("kr7300_set_hwmfpsupport using HW crypto, mfp_qos = 10"));

    kh()->kh_mfp_support = 0;
    kh()->kh_set_hwmfpsupport(kh(), 2);
    // Without kh_mfp_support the mark becomes 0xFF.
    EXPECT_EQ(chip().bus().peek(0x8344), 0xFFFFFF02u);

    kh()->kh_set_hwmfpsupport(kh(), 1);
    // Passthrough swaps the two mode bits, clearing bit 1 and setting bit 2; the mark still reads
    // 0xFF.
    EXPECT_EQ(chip().bus().peek(0x8344), 0xFFFFFF04u);
    EXPECT_TRUE(printed("kr7300_set_hwmfpsupport using passthru"));
    log_registers();
    // Mode 0 touches no register, so 0x8344 keeps what the previous mode left. Only the stored
    // configuration changes.
    kh()->kh_set_hwmfpsupport(kh(), 0);
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(printed("kr7300_set_hwmfpsupport forced to use QOSDATA"));
    EXPECT_EQ(kh()->kh_config.kc_common.kc_hw_mfp, 0u);
}

TEST_F(Kr7300Services, ProxyStationSetsAndClearsItsBits)
{
    chip_of(0x280, 3);
    chip().bus().poke(0x8300, 0x1000);
    log_registers();
    EXPECT_EQ(kh()->kh_set_proxy_sta(kh(), true), 0u);
    // Register 0x8264 has to be the first one read and the first one written, ahead of the mode
    // bits in 0x8300 and 0x8120.
    EXPECT_EQ(reads().front(), 0x8264u);
    EXPECT_EQ(writes().front(), (std::pair<uint32_t, uint32_t>{0x8264, 0x9D400010}));
    // Enabling adds 0x2C2 to the preset 0x1000. Disabling removes only 0xC2, so bit 9 stays set
    // and the register reads 0x1200.
    EXPECT_EQ(chip().bus().peek(0x8300), 0x12C2u);
    EXPECT_EQ(chip().bus().peek(0x8120), 1u << 28);
    kh()->kh_set_proxy_sta(kh(), false);
    EXPECT_EQ(chip().bus().peek(0x8300), 0x1200u);
}

/* ---- hardware beacon processing ---------------------------------------------------------------- */

TEST_F(Kr7300Services, HardwareBeaconProcessingBits)
{
    chip_of(0x280, 3);
    kh()->kh_set_hw_beacon_proc(kh(), true);
    // Enabling sets 0x11, the CRC reset adds bit 1 to give 0x13, and disabling takes away only
    // 0x11. Bit 1 therefore outlasts the disable.
    EXPECT_EQ(chip().bus().peek(0x83C8), 0x11u);
    kh()->kh_reset_hw_beacon_proc_crc(kh());
    EXPECT_EQ(chip().bus().peek(0x83C8), 0x13u);
    kh()->kh_set_hw_beacon_proc(kh(), false);
    EXPECT_EQ(chip().bus().peek(0x83C8), 0x02u);

    chip().bus().poke(0x8018, 0x0000FF00);
    // The threshold is wider than its 8-bit field on purpose: 0x1A5 is cut to 0xA5 both in the
    // register and in the stored copy, and 0xFF in the next byte is untouched.
    kh()->kh_set_hw_beacon_rssi_threshold(kh(), 0x1A5);
    EXPECT_EQ(chip().bus().peek(0x8018), 0x0000FFA5u);
    EXPECT_EQ(kr_->kh_hw_beacon_rssi_threshold, 0xA5);
    kh()->kh_reset_hw_beacon_rssi(kh());
    // The RSSI reset sets bit 29 and keeps the threshold in the low byte.
    EXPECT_EQ(chip().bus().peek(0x8018), 0x2000FFA5u);
    chip().bus().poke(0x8010, 0xFFFF3C5F);
    // The result is bits 4 to 11 of 0x8010: 0x3C5F shifted right by 4 is 0x3C5, whose low byte is
    // 0xC5.
    EXPECT_EQ(kh()->kh_get_hw_beacon_rssi(kh()), 0xC5u);
}

/* ---- PPM ------------------------------------------------------------------------------------ */

TEST_F(Kr7300Services, PpmForceClampsANegativeOffsetAndKeepsTheHighBits)
{
    chip_of(0x280, 3);
    capture_prints();
    chip().bus().poke(0xA378, 0x900);  // -1792
    chip().bus().poke(0x9804, 0xFFFFE123);
    log_registers();
    // The offset is a 12-bit two's complement number limited to -320 to 320. 0x900 is 2304 - 4096
    // = -1792, so it is clamped to -320, which is 0xEC0. The message gives the size of the
    // original in hex, 1792 being 0x700.
    EXPECT_EQ(kr7300_ppm_force_offset(kh()), 0xEC0u);
    EXPECT_EQ(reads().front(), 0xA34Cu);
    // The low 12 bits of 0x9804 take the offset and bit 12 turns the force on; the bits from 13 up
    // are kept.
    EXPECT_EQ(chip().bus().peek(0x9804), 0xFFFFE000u | 0x1000 | 0xEC0);
    EXPECT_TRUE(printed("kr7300_ppm_force Correcting ppm out of range 700"));
    EXPECT_EQ(kh()->kh_ppm_get_force_state(kh()), 0x1EC0u);
    kh()->kh_ppm_un_force(kh());
    // Releasing the force clears bit 12 alone and leaves the offset in place.
    EXPECT_EQ(chip().bus().peek(0x9804), 0xFFFFE000u | 0xEC0);
}

TEST_F(Kr7300Services, PpmForceThroughTheSlotKeepsAnInRangeOffset)
{
    chip_of(0x280, 3);
    // These are 80, -80, 320 and -320. The last two sit exactly on the limits, so the range check
    // must include both ends.
    for (uint32_t raw : {0x050u, 0xFB0u, 0x140u, 0xEC0u}) {
        chip().bus().poke(0xA378, 0x7000 | raw);  // bits above the 12-bit field are ignored
        chip().bus().poke(0x9804, 0);
        kh()->kh_ppm_force(kh());
        EXPECT_EQ(chip().bus().peek(0x9804), 0x1000u | raw) << std::hex << raw;
    }
}

TEST_F(Kr7300Services, PpmTriggerArmsAtTheTsfAndReportsFiring)
{
    chip_of(0x280, 3);
    chip().set_tsf(0xABCDEF);
    chip().bus().poke(0xA370, 0x10);
    EXPECT_EQ(kh()->kh_ppm_arm_trigger(kh()), 0xABCDEFu);
    // Arming sets bit 0 beside the bits already there and returns the TSF. While bit 0 reads 1 the
    // trigger counts as pending.
    EXPECT_EQ(chip().bus().peek(0xA370), 0x11u);
    EXPECT_EQ(kh()->kh_ppm_get_trigger(kh()), 0u);
    // Clearing bit 0 by hand stands for the chip firing, after which the trigger reports 1.
    chip().bus().poke(0xA370, 0x10);
    EXPECT_EQ(kh()->kh_ppm_get_trigger(kh()), 1u);
}

TEST_F(Kr7300Services, PpmRssiDumpSwapsTheOuterChainsOnRequest)
{
    chip_of(0x280, 3);
    // Each value has a bit above the low byte, which shows that only 8 bits of each register enter
    // the result, 0xA380 in the lowest byte.
    chip().bus().poke(0xA380, 0x111);
    chip().bus().poke(0xB380, 0x222);
    chip().bus().poke(0xC380, 0x333);
    EXPECT_EQ(kh()->kh_ppm_get_rssi_dump(kh()), 0x332211u);
    // Bit 6 of 0xA34C exchanges the bytes from 0xB380 and 0xC380; the lowest byte does not move.
    chip().bus().poke(0xA34C, 1u << 6);
    EXPECT_EQ(kh()->kh_ppm_get_rssi_dump(kh()), 0x223311u);
}

/* ---- immunity ------------------------------------------------------------------------------- */

TEST_F(Kr7300Services, ImmunityWritesOncePerChangeAndRestoresTheDefaults)
{
    chip_of(0x280, 3);
    // Six different values make a swapped field visible on restore. The first four each feed two
    // registers: 10, for example, lands in bit 14 of both 0x9828 and 0x982C.
    const uint32_t defaults[6] = {10, 11, 12, 13, 14, 15};
    std::copy(defaults, defaults + 6, kr_->kh_immunity_defaults);
    kh()->kh_set_immunity(kh(), true);
    const uint32_t r24 = chip().bus().peek(0x9824), r28 = chip().bus().peek(0x9828), r2c = chip().bus().peek(0x982C);
    // With immunity on, each field takes a fixed value and bit 0 of 0x9828 is clear. Restoring the
    // defaults sets that bit again.
    EXPECT_EQ(r28, (127u << 14) | (127u << 21) | (63u << 8));
    EXPECT_EQ(r24, (127u << 17) | (127u << 24) | 31u);
    EXPECT_EQ(r2c, (127u << 14) | (127u << 21) | 127u | (127u << 7));

    log_registers();
    kh()->kh_set_immunity(kh(), true);
    EXPECT_TRUE(writes().empty()) << "the same state again writes nothing";
    EXPECT_TRUE(reads().empty());

    kh()->kh_set_immunity(kh(), false);
    EXPECT_EQ(chip().bus().peek(0x9828), (10u << 14) | (11u << 21) | (15u << 8) | 1u);
    EXPECT_EQ(chip().bus().peek(0x9824), (12u << 17) | (13u << 24) | 14u);
    EXPECT_EQ(chip().bus().peek(0x982C), (10u << 14) | (11u << 21) | 12u | (13u << 7));
    // Eleven writes cover ten fields and bit 0 of 0x9828, one change per write. The log opened
    // before the repeated call is still valid here because that call wrote nothing.
    const std::vector<uint32_t> order = {0x9828, 0x9828, 0x9824, 0x9824, 0x9824, 0x9828,
                                         0x982C, 0x982C, 0x982C, 0x982C, 0x9828};
    std::vector<uint32_t> written;
    for (const auto& w : writes())
        written.push_back(w.first);
    EXPECT_EQ(written, order);
}

/* ---- calibration intervals -------------------------------------------------------------------- */

TEST_F(Kr7300Services, CalibrationIntervalsArePerHandleWithTheirCount)
{
    chip_of(0x280, 3);
    kel_hal_cal_interval* list = nullptr;
    EXPECT_EQ(kh()->kh_get_cal_intervals(kh(), &list, 0), KR7300_CAL_INTERVALS);
    // The list is the handle's own array, not the shared default table, so callers may update it
    // in place.
    EXPECT_EQ(list, kr_->kh_cal_intervals);
    EXPECT_EQ(list[0].cal_types, kr7300_cal_interval_defaults[0].cal_types);
    list[0].last_run_ms = 1234;  // the device layer's write stays with this handle
    EXPECT_EQ(kr7300_cal_interval_defaults[0].last_run_ms, 0u);
    // A query number with no meaning here yields a count of 0.
    EXPECT_EQ(kh()->kh_get_cal_intervals(kh(), &list, 5), 0u);
}

struct CalNeedCase {
    const char* desc;
    // Only the number of set bits matters: it decides how many of the three chain registers are
    // read.
    uint8_t rx_mask;
    uint32_t r0, r1, r2;
    // The exact registers read, in order, so an extra read of an unused chain fails the case.
    std::vector<uint32_t> reads;
    uint32_t needed;
};

class Kr7300CalNeeded : public Kr7300Services, public ::testing::WithParamInterface<CalNeedCase> {};

TEST_P(Kr7300CalNeeded, FromTheReceiveIqWordsOfTheChains)
{
    const CalNeedCase& c = GetParam();
    chip_of(0x280, 3);
    kr_->kh_rx_chainmask = c.rx_mask;
    chip().bus().poke(0x98DC, c.r0);
    chip().bus().poke(0xA8DC, c.r1);
    chip().bus().poke(0xB8DC, c.r2);
    log_registers();
    kel_hal_cal_interval* list = nullptr;
    EXPECT_EQ(kh()->kh_get_cal_intervals(kh(), &list, 1), c.needed) << c.desc;
    EXPECT_EQ(reads(), c.reads);
    // The list pointer is filled in for this query as well, whatever the answer.
    EXPECT_NE(list, nullptr);
}

// Bit 14 is tested in the first word only, and the low bits hold a correction that must not be
// zero. The first row passes with 0x5 and 0x6, which lack bit 14.
const uint32_t kIqOk = (1u << 14) | 0x123;
// In the second row 0x4000 has bit 14 but a zero correction, so calibration is needed. Mask 4 has
// one bit set and reads chain 0's register, not chain 2's. With mask 0 the first word is still
// read, and its missing bit 14 alone asks for calibration.
const CalNeedCase kCalNeed[] = {
    {"all chains corrected", 7, kIqOk, 0x5, 0x6, {0x98DC, 0xA8DC, 0xB8DC}, 0},
    {"a zero correction", 3, kIqOk, 0x4000, 0x6, {0x98DC, 0xA8DC}, 1},
    {"chain 0 not enabled", 1, 0x123, 0, 0, {0x98DC}, 1},
    {"chains counted, not placed", 4, kIqOk, 0, 0, {0x98DC}, 0},
    {"no chains: bit 14 alone", 0, 0x0, 0, 0, {0x98DC}, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300CalNeeded, ::testing::ValuesIn(kCalNeed));

TEST_F(Kr7300Services, PhyA20cClearWritesZero)
{
    chip_of(0x280, 3);
    // A nonzero start value makes the final zero evidence of a write.
    chip().bus().poke(0xA20C, 0x55);
    kr7300_phy_a20c_clear(kh());
    EXPECT_EQ(chip().bus().peek(0xA20C), 0u);
}

}  // namespace
