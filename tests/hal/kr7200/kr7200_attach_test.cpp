// kr7200 attach and detach on the simulated kr7200: the revisions and the
// supported chips, the radio check, the choices by chip (register arrays,
// calibrations, trigger levels, noise-floor limits, SerDes), the failures
// and their unwinding, and the detach sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hal/kel_hal_reg.h"
#include "hal/kr7200/kr7200_cal.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_radio.h"
#include "hal/kr7200/kr7200_ini.h"
#include "kdl/os/win_nwf/kdl.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using kr7200_test::Kr7200Test;
using I = sim::Kr7200DefaultImage;

/* ---- revisions ---------------------------------------------------------------- */

struct RevisionCase {
    // Printed with each check, so a failing row names itself instead of only showing two numbers.
    const char* desc;
    uint32_t raw;
    // In the new format the low byte is 0xFF and the MAC is the word shifted right by 12 and
    // masked with 0xFFFC0, so 0x000823FF gives 0x82, then 0x80. In the old format it is bits 4-7,
    // so 0xC1 gives 0x0C.
    uint32_t mac;
    // Taken from bits 8-11 in the new format (0x23FF gives 3) and from bits 0-2 in the old one
    // (0xCF gives 7, not 15).
    uint16_t rev;
    // The new format tells it by bit 13 being clear. The old format has no such bit and tells it
    // by the MAC itself: 0x0C is on PCI Express, 0x0D is not.
    uint32_t pcie;
};
const RevisionCase kRevisions[] = {
    {"new format, kr7220 revision 1", 0x000801FF, 0x80, 1, 1},
    {"new format, bit 13 set: not PCI Express", 0x000823FF, 0x80, 3, 0},
    {"new format, kr7240 revision 2", 0x001802FF, 0x180, 2, 1},
    {"new format, MAC 0x1C0", 0x001C00FF, 0x1C0, 0, 1},
    {"old format, kr7200 on PCI Express", 0x000000C1, 0x0C, 1, 1},
    {"old format, kr7200 on PCI", 0x000000D2, 0x0D, 2, 0},
    {"old format, revision in bits 0-2 only", 0x000000CF, 0x0C, 7, 1},
};

TEST_F(Kr7200Test, RevisionRegisterDecodesInBothFormats)
{
    // A new chip and a new state for each row are needed because a handle keeps the first revision
    // it decoded.
    for (const RevisionCase& c : kRevisions) {
        make_chip();
        chip().set_silicon_revision(c.raw);
        new_state();
        EXPECT_EQ(kh()->kh_mac_version, c.mac) << c.desc;
        EXPECT_EQ(kh()->kh_mac_rev, c.rev) << c.desc;
        EXPECT_EQ(kh()->kh_chip_flag, c.pcie) << c.desc;
    }
}

/* Read, wait, read again until a pair agrees, five pairs at most; the first
   value of the last pair is decoded. */
TEST_F(Kr7200Test, RevisionReadsRetryUntilTwoAgree)
{
    struct Case {
        // How many reads at the start give changing values. With 3 of them the second pair is one
        // unsettled and one settled read, so it disagrees and a third pair is needed: six reads,
        // not four.
        uint32_t unsettled;
        uint32_t reads;
        // Zero marks the row where no pair agrees; the expected MAC is then worked out from the
        // chip's value below.
        uint32_t mac;
    } cases[] = {{0, 2, 0x80}, {2, 4, 0x80}, {3, 6, 0x80}, {8, 10, 0x80}, {100, 10, 0}};
    for (const Case& c : cases) {
        sim::Kr7200ChipConfig cfg;
        cfg.unsettled_reads = c.unsettled;
        make_chip(cfg);
        new_state();
        EXPECT_EQ(chip().srev_reads(), c.reads) << c.unsettled;
        if (c.mac) {
            EXPECT_EQ(kh()->kh_mac_version, c.mac) << c.unsettled;
        }
        else {
            // The simulator disturbs the ninth read by 9 << 20, which falls inside the MAC field:
            // a true 0x80 reads as 0x80 ^ 0x900 = 0x980. The shift binds tighter than the mask, so
            // the word is shifted first and masked after.
            EXPECT_EQ(kh()->kh_mac_version, (chip().silicon_revision() ^ (9u << 20)) >> 12 & 0xFFFC0)
                << "never settled: the ninth read's value";
        }
    }
}

// The second call reads another agreeing pair, which makes four reads in all, but leaves the
// decoded values of the handle alone even though the chip now answers as a kr7240.
TEST_F(Kr7200Test, RevisionsAreDecodedOnceAHandle)
{
    new_state();
    chip().set_silicon_revision(0x001802FF);
    kr7200ReadRevisions(kh());
    EXPECT_EQ(kh()->kh_mac_version, 0x80u);
    EXPECT_EQ(chip().srev_reads(), 4u) << "the register is still read";
}

/* ---- serialisation and the radio ------------------------------------------------------- */

TEST_F(Kr7200Test, AutomaticSerialisationOnlyForTheKr7200OnPciAndAKr7220OffPcie)
{
    struct Case {
        uint32_t raw;
        // 2 asks for the automatic choice; 0 and 1 are taken as they are, whatever the chip, as
        // the last two rows show.
        uint32_t configured;
        uint32_t resolved;
    } cases[] = {
        {0x000000D1, 2, 1},  // kr7200 on PCI
        {0x000000C1, 2, 0},  // kr7200 on PCI Express
        {0x000823FF, 2, 1},  // kr7220 outside PCI Express
        {0x000801FF, 2, 0},  // kr7220 on PCI Express
        {0x000401FF, 2, 0},  // MAC 0x40
        {0x000000D1, 0, 0},
        {0x000801FF, 1, 1},
    };
    for (const auto& c : cases) {
        // Only the revision word differs between rows. The image is put back each time because it
        // belongs to the chip just made.
        make_chip();
        chip().set_silicon_revision(c.raw);
        put_image(sim::kr7200_default_image());
        config_.kc_serialize_reg_mode = c.configured;
        ASSERT_NE(attach(), nullptr) << std::hex << c.raw;
        EXPECT_EQ(kh()->kh_config.kel_hal_serialize_reg_mode, c.resolved) << std::hex << c.raw;
    }
}

TEST_F(Kr7200Test, RadioRevisionIsReadThroughTheSerialInterface)
{
    struct Case {
        uint8_t radio;
        uint32_t status;
        // A high nibble of zero is recorded as 0xC0 whatever the low nibble holds, so 0x0F and
        // 0x07 both give 0xC0. High nibbles 0xC to 0xF are recorded unchanged. In the refused rows
        // the zero is a filler that is not compared.
        uint16_t recorded;
    } cases[] = {{0x00, 0, 0xC0}, {0x0F, 0, 0xC0}, {0x07, 0, 0xC0}, {0xC5, 0, 0xC5}, {0xD2, 0, 0xD2},
                 {0xE0, 0, 0xE0}, {0xF1, 0, 0xF1}, {0x50, 13, 0},     {0xB3, 13, 0},    {0x10, 13, 0}};
    for (const auto& c : cases) {
        sim::Kr7200ChipConfig cfg;
        cfg.radio_rev = c.radio;
        make_chip(cfg);
        new_state();
        // Logging starts after the state is made, so that the write lists below hold the radio's
        // accesses alone.
        log_registers();
        EXPECT_EQ(kr7200RadioAttach(kh()), c.status) << std::hex << (int)c.radio;
        if (c.status == 0) {
            EXPECT_EQ(kh()->kh_analog_5ghz_rev, c.recorded) << std::hex << (int)c.radio;
        }
        /* 0x9800 = 7, 0x98D8 = 0x7058, eight shifts, then the readout. */
        EXPECT_EQ(writes_to(0x9800), std::vector<uint32_t>{7});
        EXPECT_EQ(writes_to(0x98D8), std::vector<uint32_t>{0x7058});
        // Comparing the whole list checks the count as well as the value: a ninth shift or a
        // different word would fail.
        EXPECT_EQ(writes_to(0x9880), std::vector<uint32_t>(8, 0x10000));
    }
}

/* ---- attach: order, choices ----------------------------------------------------------------- */

TEST_F(Kr7200Test, AttachRunsItsStepsInOrderAndProgramsTheHostRegisters)
{
    put_image(sim::kr7200_default_image());
    // All ones beforehand make the bits that attach clears visible. The value expected below,
    // 0xFFCAFF00, has lost bits 0-7 and bits 16, 18, 20 and 21.
    chip().bus().poke(0x825C, 0xFFFFFFFF);
    ASSERT_NE(attach(), nullptr);
    EXPECT_EQ(status_, KH_OK);
    // The threshold is 0xC00000, and 0xC00000 - 500 = 0xBFFE0C, so the counter reaches it after
    // 500 more errors. The CCK counter starts at 0xC00000 - 200 = 0xBFFF38 in the same way.
    EXPECT_EQ(chip().bus().peek(0x812C), 0xBFFE0Cu) << "the OFDM error counter armed 500 below its threshold";
    EXPECT_EQ(chip().bus().peek(0x8134), 0xBFFF38u) << "the CCK error counter 200 below";
    EXPECT_EQ(kr()->kh_ani_period, 100u);
    EXPECT_EQ(chip().rtc_power_ons(), 1u) << "a power-on reset";
    EXPECT_EQ(chip().rtc_resets(1), 1u) << "which ends in a warm reset";
    EXPECT_EQ(chip().bus().peek(0x7014), 0x142Cu) << "the PLL at full rate, 2 GHz";
    EXPECT_EQ(chip().bus().peek(0x7048), 2u);
    EXPECT_EQ(chip().bus().peek(0x704C) & 1, 1u) << "woken";
    EXPECT_EQ(chip().bus().peek(0x404C) & 0x30, 0x10u) << "the wake-on-wireless GPIO reset line driven";
    EXPECT_EQ(chip().bus().peek(0x4004), 0x0040073Bu) << "PCI Express power save programmed";
    EXPECT_EQ(kr()->kh_radio_ops.set_channel, &kr7220SetChannel) << "the radio backend installed";
    EXPECT_EQ(kh()->kh_caps.hc_low_5ghz_chan, 4920) << "the capability record is filled";
    EXPECT_EQ(chip().bus().peek(0x4014) & (1u << 21), 1u << 21);
    EXPECT_EQ(chip().bus().peek(0x825C), 0xFFCAFF00u);
    EXPECT_EQ(kh()->kh_phy_rev, 0x0C);
    const uint8_t mac[6] = {0x00, 0x03, 0x7F, 0x11, 0x22, 0x33};
    EXPECT_EQ(std::memcmp(kr()->kh_mac_addr, mac, 6), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(kh()->kh_customer_data), "kelwifi-7200");
    EXPECT_EQ(kh()->kh_get_spur_chan, &kr7200EepromGetSpurChan);
    EXPECT_EQ(kr()->kh_ni_total_desired[4], -62);
    EXPECT_EQ(kr()->kh_ni_firpwr[0], -78);
}

TEST_F(Kr7200Test, AttachThroughTheDispatchGivesARegisteredHandle)
{
    put_image(sim::kr7200_default_image());
    // A value that is not a success code, so the check for KH_OK proves that the dispatch wrote
    // the status.
    uint32_t status = 99;
    kel_hal* h = kel_hal_attach(0x0029, nullptr, nullptr, nullptr, chip().base(), 0, mem(), &config_, &status);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(status, KH_OK);
    EXPECT_EQ(h->kh_magic, KH_MAGIC_KR7200);
    EXPECT_EQ(h->kh_devid, 0x29);
    // The handle came straight from the dispatch and not from the fixture's attach(), so the test
    // gives it back itself.
    kel_hal_detach(h);
}

/* What attach chooses by chip: register arrays (rows x columns), transmit
   trigger level and ceiling, calibrations, noise-immunity functions. */
struct ChoiceCase {
    const char* desc;
    uint32_t mac, rev;
    uint16_t minor;            // image minor version (default layout) or the layout fake's answer
    uint8_t rx_type, tx_type;  // image gain types
    // Matters for the kr7230 revision 2 rows, where the transmit gain array follows 2 * tx_type +
    // this value: type 0 gives 0 or 1, and type 1 with 1 gives 3.
    uint32_t synth_7868;
    // Expected row counts, zero for an array the chip does not get. The table rows are filled by
    // position, so a new field here must be added to every row at the same place.
    uint32_t modes, common, addac, bank6, rfgain, rx_rows, tx_rows, fast_clock, serdes, ani;
    // Row counts cannot tell the gain arrays of one chip apart (each kr7220 receive array here has
    // 130 rows), so the index names the exact one. On the kr7220 the receive type counts at minor
    // 18 but not at 16, where type 1 still gives array 2; the transmit type counts from minor 19.
    int rx_index, tx_index;    // which array of the chip's set (-1: none)
    // The kr7230 and the kr7250 start at 4 with a ceiling of 31, the other chips at 8 with 63.
    uint16_t trig, ceiling;
    // Zero means that no calibration is set up at all; the test then expects the IQ record to stay
    // null.
    uint32_t cals;
    bool multi_run;
};
// Rows marked "no arrays" are still successful attaches: a supported MAC at a revision without
// register arrays leaves the arrays empty and does not fail.
const ChoiceCase kChoices[] = {
    {"kr7200", 0x0C, 1, 20, 0, 0, 0, 63, 374, 37, 33, 64, 0, 0, 0, 0, 0, -1, -1, 8, 63, 0, false},
    {"MAC 0x40 revision 1", 0x40, 1, 20, 0, 0, 0, 64, 374, 32, 33, 64, 0, 0, 0, 0, 0, -1, -1, 8, 63, 0x0E, true},
    {"kr7220 r1, minor 16", 0x80, 1, 16, 1, 1, 0, 46, 340, 0, 0, 0, 130, 31, 13, 10, 0, 2, 0, 8, 63, 0x0E, false},
    {"kr7220 r1, rx type 1", 0x80, 1, 18, 1, 1, 0, 46, 340, 0, 0, 0, 130, 31, 13, 10, 0, 0, 0, 8, 63, 0x0E, false},
    {"kr7220 r1, rx type 0", 0x80, 1, 18, 0, 0, 0, 46, 340, 0, 0, 0, 130, 31, 13, 10, 0, 1, 0, 8, 63, 0x0E, false},
    {"kr7220 r1, rx type 2", 0x80, 1, 18, 2, 0, 0, 46, 340, 0, 0, 0, 130, 31, 13, 10, 0, 2, 0, 8, 63, 0x0E, false},
    {"kr7220 r1, tx type 1 from 19", 0x80, 1, 19, 0, 1, 0, 46, 340, 0, 0, 0, 130, 31, 13, 10, 0, 1, 1, 8, 63, 0x0E,
     false},
    {"kr7220 r0: no arrays", 0x80, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, 8, 63, 0x0E, false},
    {"kr7230 r0: no arrays", 0xC0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, 4, 31, 0x0E, false},
    {"kr7230 r1: no arrays", 0xC0, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, 4, 31, 0x0E, false},
    {"kr7230 r2, type 0", 0xC0, 2, 20, 0, 0, 0, 302, 316, 0, 0, 0, 0, 37, 0, 10, 0, -1, 0, 4, 31, 0x0E, false},
    {"kr7230 r2, type 0, 2.0", 0xC0, 2, 20, 0, 0, 1, 302, 316, 0, 0, 0, 0, 37, 0, 10, 0, -1, 1, 4, 31, 0x0E, false},
    {"kr7230 r2, type 1, 2.0", 0xC0, 2, 20, 0, 1, 1, 302, 316, 0, 0, 0, 0, 37, 0, 10, 0, -1, 3, 4, 31, 0x0E, false},
    {"kr7250", 0x140, 0, 20, 0, 0, 0, 303, 325, 0, 0, 0, 0, 0, 0, 0, 8, -1, -1, 4, 31, 0x0E, false},
    {"kr7240 r0", 0x180, 0, 20, 0, 0, 0, 43, 368, 0, 0, 0, 258, 45, 0, 10, 0, 0, 0, 8, 63, 0x0C, false},
    {"kr7240 r1", 0x180, 1, 20, 0, 0, 0, 43, 365, 0, 0, 0, 258, 45, 0, 10, 0, 0, 0, 8, 63, 0x0C, false},
};

// Gives the set against which the gain indices are resolved. It is null for MACs 0x0C, 0x40 and
// 0x140, whose rows carry -1 for both indices, and only the kr7240 has separate sets by revision.
const kr7200_ini_chipset* chipset_of(uint32_t mac, uint32_t rev)
{
    switch (mac) {
    case 0x80:
        return &kr7200_ini_kr7220;
    case 0xC0:
        return &kr7200_ini_kr7230;
    case 0x180:
        return rev ? &kr7200_ini_kr7240_r1 : &kr7200_ini_kr7240_r0;
    default:
        return nullptr;
    }
}

TEST_F(Kr7200Test, AttachChoosesByChip)
{
    for (const ChoiceCase& c : kChoices) {
        sim::Kr7200ChipConfig cfg = chip_of(c.mac, c.rev);
        // The configuration must be complete before make_chip, which builds the simulated chip
        // from it.
        cfg.synth_7868 = c.synth_7868;
        make_chip(cfg);
        I im = sim::kr7200_default_image();
        // Version and gain types go into the image before it is put on the chip, since attach
        // picks the gain arrays from what it reads there.
        im.set_version(14, c.minor);
        im.set8(I::kRxGainType, c.rx_type);
        im.set8(I::kTxGainType, c.tx_type);
        put_image(im);
        ASSERT_NE(attach(), nullptr) << c.desc << " status " << status_;
        const kr7200_ini_set& ini = kr()->kh_ini;
        // False for an empty array, so the callers below ask for the shape only where rows are
        // expected.
        auto shape = [](const kr7200IniArray& a, uint32_t cols) { return a.ia_rows_count && a.ia_cols == cols; };
        EXPECT_EQ(ini.modes.ia_rows_count, c.modes) << c.desc;
        if (c.modes) {
            EXPECT_TRUE(shape(ini.modes, 6)) << c.desc;
        }
        EXPECT_EQ(ini.common.ia_rows_count, c.common) << c.desc;
        if (c.common) {
            EXPECT_TRUE(shape(ini.common, 2)) << c.desc;
        }
        EXPECT_EQ(ini.addac.ia_rows_count, c.addac) << c.desc;
        EXPECT_EQ(ini.bank6.ia_rows_count, c.bank6) << c.desc;
        EXPECT_EQ(ini.bb_rfgain.ia_rows_count, c.rfgain) << c.desc;
        if (c.rfgain) {
            EXPECT_TRUE(shape(ini.bb_rfgain, 3)) << c.desc;
            // For the small banks rows and columns are folded into one number. In the two checks
            // of the form rows * 10 + columns, 13 stands for one row of three columns and 32 for
            // three rows of two.
            EXPECT_EQ(ini.bank0.ia_rows_count * ini.bank0.ia_cols, 4u) << c.desc;
            EXPECT_EQ(ini.bank3.ia_rows_count * 10 + ini.bank3.ia_cols, 13u) << c.desc;
            EXPECT_EQ(ini.bank6_tpc.ia_rows_count, 33u) << c.desc;
            EXPECT_EQ(ini.bank7.ia_rows_count * 10 + ini.bank7.ia_cols, 32u) << c.desc;
        }
        EXPECT_EQ(ini.rx_gain.ia_rows_count, c.rx_rows) << c.desc;
        EXPECT_EQ(ini.tx_gain.ia_rows_count, c.tx_rows) << c.desc;
        EXPECT_EQ(ini.fast_clock.ia_rows_count, c.fast_clock) << c.desc;
        EXPECT_EQ(ini.pcie_serdes.ia_rows_count, c.serdes) << c.desc;
        EXPECT_EQ(ini.kr7250_ani_modes.ia_rows_count, c.ani) << c.desc;
        if (const kr7200_ini_chipset* cs = chipset_of(c.mac, c.rev)) {
            if (c.rx_index >= 0) {
                // Compares the data pointer, not the contents: the state must refer to the very
                // array in the chip's set.
                EXPECT_EQ(ini.rx_gain.ia_rows, cs->rx_gain[c.rx_index].ia_rows) << c.desc;
            }
            if (c.tx_index >= 0) {
                EXPECT_EQ(ini.tx_gain.ia_rows, cs->tx_gain[c.tx_index].ia_rows) << c.desc;
            }
        }
        EXPECT_EQ(kr()->kh_11n.kh_tx_trig_level, c.trig) << c.desc;
        EXPECT_EQ(kh()->kh_config.kc_common.kh_max_tx_trig_level, c.ceiling) << c.desc;
        EXPECT_EQ(kr()->kh_supported_cals, c.cals) << c.desc;
        if (c.cals) {
            EXPECT_EQ(kr()->kh_cal_iq.cs_record, c.multi_run ? &kr7200_iq_cal_multi : &kr7200_iq_cal_single);
            EXPECT_EQ(kr()->kh_cal_adc_dc_init.cs_record, &kr7200_adc_dc_init_cal);
        } else {
            EXPECT_EQ(kr()->kh_cal_iq.cs_record, nullptr) << c.desc;
        }
        // 0xFFFD is every function bit except bit 1, which is withheld from MAC 0x80 onwards.
        EXPECT_EQ(kr()->kh_ani_function_mask, c.mac >= 0x80 ? 0xFFFDu : 0xFFFFu) << c.desc;
        EXPECT_EQ(kr()->kh_rifs_enabled, c.mac == 0x40 ? 1u : 0u) << c.desc;
        EXPECT_EQ(kr()->kh_eep_layout, kr7200EepromLayoutOf(c.mac)) << c.desc;
    }
}

TEST_F(Kr7200Test, AttachKeepsAConfiguredTriggerCeilingAndTheKr7220DropsPciePowerSave)
{
    put_image(sim::kr7200_default_image());
    // 20 differs from both defaults in the table above, 63 and 31, so finding it after attach
    // shows that the configured value won.
    config_.kc_common.kh_max_tx_trig_level = 20;
    config_.kc_pcie_powersave = 1;
    ASSERT_NE(attach(), nullptr);
    EXPECT_EQ(kh()->kh_config.kc_common.kh_max_tx_trig_level, 20);
    // The request for power save is made with 1 and must come back as 0 on this chip, which is why
    // the resolved configuration is read and not config_.
    EXPECT_EQ(kh()->kh_config.halPciePowerSaveEnable, 0u);
}

TEST_F(Kr7200Test, PcieClockRequestPicksTheSerdesArray)
{
    put_image(sim::kr7200_default_image());
    // The setting is used directly as the index into the pcie_serdes pair: 0 takes the first array
    // and 1 the second.
    for (uint32_t req : {0u, 1u}) {
        config_.kc_pcie_clock_req = req;
        ASSERT_NE(attach(), nullptr);
        EXPECT_EQ(kr()->kh_ini.pcie_serdes.ia_rows, kr7200_ini_kr7220.pcie_serdes[req].ia_rows);
    }
}

TEST_F(Kr7200Test, NoiseFloorLimitsByChip)
{
    struct Case {
        uint32_t mac, rev;
        // The kr7220 alone differs on 5 GHz; the five other chips share one set there. On 2 GHz
        // MACs 0x0C and 0x40 share theirs, while each later chip has its own.
        kel_nf_limits g2, g5;
    } cases[] = {
        {0x0C, 1, {-90, -100, -80}, {-100, -110, -90}},   {0x40, 1, {-90, -100, -80}, {-100, -110, -90}},
        {0x80, 1, {-112, -127, -97}, {-112, -122, -102}}, {0xC0, 2, {-118, -127, -108}, {-100, -110, -90}},
        {0x140, 0, {-118, -127, -116}, {-100, -110, -90}}, {0x180, 1, {-120, -127, -110}, {-100, -110, -90}},
    };
    for (const auto& c : cases) {
        make_chip(chip_of(c.mac, c.rev));
        put_image(sim::kr7200_default_image());
        ASSERT_NE(attach(), nullptr) << std::hex << c.mac;
        const kel_hal_11n_shared& s = kr()->kh_11n;
        EXPECT_EQ(s.kh_nf_limits_2g.nominal, c.g2.nominal) << std::hex << c.mac;
        EXPECT_EQ(s.kh_nf_limits_2g.min, c.g2.min) << std::hex << c.mac;
        EXPECT_EQ(s.kh_nf_limits_2g.max, c.g2.max) << std::hex << c.mac;
        EXPECT_EQ(s.kh_nf_limits_5g.nominal, c.g5.nominal) << std::hex << c.mac;
        EXPECT_EQ(s.kh_nf_limits_5g.min, c.g5.min) << std::hex << c.mac;
        EXPECT_EQ(s.kh_nf_limits_5g.max, c.g5.max) << std::hex << c.mac;
        EXPECT_EQ(s.kh_nf_interference_delta, 30);
        // The nominal 2 GHz value is kept a second time in the common part of the handle, and both
        // copies must agree.
        EXPECT_EQ(kh()->kh_nf_nominal_2ghz, c.g2.nominal);
    }
}

/* Off PCI Express the SerDes is powered down instead of programmed; only
   the kr7200 from revision 1 has words for it. MAC 0x140 always counts as
   off PCI Express. */
TEST_F(Kr7200Test, SerdesPowerDownOffPcieOnTheKr7200FromRevision1)
{
    // All nine words go to the one register 0x4040, so their order is part of the check. Five of
    // them differ from the power-save list below, enough to tell which of the two paths ran.
    const std::vector<uint32_t> words = {0x9248FC00, 0x24924924, 0x28000029, 0x57160824, 0x25980579,
                                         0x00000000, 0x1AAABE40, 0xBE105554, 0x000E1007};
    /* On PCI Express the power-save programming writes its own words. */
    const std::vector<uint32_t> pcie_words = {0x9248FC00, 0x24924924, 0x28000039, 0x53160824, 0xE5980579,
                                              0x001DEFFF, 0x1AAABE40, 0xBE105554, 0x000E3007};
    struct Case {
        // 0xD1 and 0xD0 differ only in the revision, 1 against 0, which decides whether there are
        // words to write. 0x001400FF has bit 13 clear and would count as PCI Express if MAC 0x140
        // were not an exception.
        uint32_t raw;
        bool power_down, pcie_call;
    } cases[] = {{0x000000D1, true, false},
                 {0x000000D0, false, false},
                 {0x000000C1, false, true},
                 {0x000823FF, false, false},
                 {0x001400FF, false, false}};
    for (const auto& c : cases) {
        make_chip();
        chip().set_silicon_revision(c.raw);
        put_image(sim::kr7200_default_image());
        log_registers();
        ASSERT_NE(attach(), nullptr) << std::hex << c.raw;
        const std::vector<uint32_t> none;
        // The power-down list is tried first, then the power-save list, and a row with neither
        // flag expects no write to 0x4040 at all. Register 0x4044 is written once, with 0, after
        // either list and otherwise left alone.
        EXPECT_EQ(writes_to(0x4040), c.power_down ? words : c.pcie_call ? pcie_words : none) << std::hex << c.raw;
        EXPECT_EQ(writes_to(0x4044), c.power_down || c.pcie_call ? std::vector<uint32_t>{0} : none);
        if (c.raw == 0x001400FF) {
            EXPECT_EQ(kh()->kh_chip_flag, 0u) << "MAC 0x140 clears the PCI Express flag";
        }
    }
}

/* ---- failures ------------------------------------------------------------------------------ */

struct FailureCase {
    const char* desc;
    uint32_t status;
    // Null marks the radio revision row: that value is part of the chip's configuration and has to
    // be set before the chip exists, too early for this callback.
    void (*arrange)(Kr7200Test& t, sim::Kr7200Chip& chip, I& image);
    bool block_made;  // the state block existed (and was unwound)
};

const FailureCase kFailures[] = {
    {"no memory for the state block", KH_STATUS_NO_MEMORY,
     [](Kr7200Test&, sim::Kr7200Chip&, I&) { plat::fail_nth_allocation(1); }, false},
    {"the RTC stays in MAC reset", KH_STATUS_RESET_FAILED,
     [](Kr7200Test&, sim::Kr7200Chip& c, I&) { c.set_rtc_reset_clear_us(-1); }, true},
    {"the RTC does not come up after the power-on reset", KH_STATUS_RESET_FAILED,
     [](Kr7200Test&, sim::Kr7200Chip& c, I&) {
         // Both calls are needed: the RTC is first put in its shut-down state, and the -1 then
         // keeps it from ever reporting that it woke.
         c.set_rtc_shut_down();
         c.set_rtc_wake_polls(-1);
     },
     true},
    {"unsupported MAC 0x1C0", KH_STATUS_UNSUPPORTED,
     [](Kr7200Test&, sim::Kr7200Chip& c, I&) { c.set_silicon_revision(0x001C00FF); }, true},
    {"unsupported MAC 0x0E", KH_STATUS_UNSUPPORTED,
     [](Kr7200Test&, sim::Kr7200Chip& c, I&) { c.set_silicon_revision(0x000000E1); }, true},
    {"radio revision 0x50", KH_STATUS_UNSUPPORTED, nullptr, true},
    {"image unreadable", KH_STATUS_RESET_FAILED,
     [](Kr7200Test&, sim::Kr7200Chip& c, I&) { c.set_eeprom_read_busy_polls(-1); }, true},
    {"image version 13", KH_STATUS_BAD_CHECKSUM, [](Kr7200Test&, sim::Kr7200Chip&, I& im) { im.set_version(13, 5); },
     true},
    {"radio backend without memory", KH_STATUS_NO_MEMORY,
     [](Kr7200Test&, sim::Kr7200Chip& c, I&) {
         c.set_silicon_revision(0x000000C1);  // a kr7200: the radio's buffers
         // The first allocation is the state block, as the first row shows, so counting to the
         // third lets attach get as far as the radio backend.
         plat::fail_nth_allocation(3);
     },
     true},
    {"address all zero", KH_STATUS_MAC_ADDR_FAILED,
     [](Kr7200Test&, sim::Kr7200Chip&, I& im) { im.set_mac({0, 0, 0, 0, 0, 0}); }, true},
    {"address all ones", KH_STATUS_MAC_ADDR_FAILED,
     [](Kr7200Test&, sim::Kr7200Chip&, I& im) { im.set_mac({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}); }, true},
    {"group address", KH_STATUS_MAC_ADDR_FAILED,
     [](Kr7200Test&, sim::Kr7200Chip&, I& im) { im.set_mac({0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}); }, true},
};

TEST_F(Kr7200Test, EveryFailedAttachIsUnwound)
{
    for (const FailureCase& f : kFailures) {
        sim::Kr7200ChipConfig cfg;
        if (f.arrange == nullptr)
            cfg.radio_rev = 0x50;
        make_chip(cfg);
        // Called for its effect, ahead of the arrangement and the count, so that nothing it sets
        // up uses up an injected allocation failure or shows as a leaked block.
        mem();
        I im = sim::kr7200_default_image();
        // Runs after the default image is made and before it is put on the chip, so a row may
        // alter either one.
        if (f.arrange)
            f.arrange(*this, chip(), im);
        put_image(im);
        log_registers();
        // The baseline for the leak check. It is taken after all preparation, so a difference
        // afterwards can only come from attach.
        const size_t before = plat::outstanding_allocations();
        EXPECT_EQ(attach(), nullptr) << f.desc;
        // Disarms an injection that attach may not have reached, before it can hit the next row.
        plat::clear_failure_injection();
        EXPECT_EQ(status_, f.status) << f.desc;
        EXPECT_EQ(plat::outstanding_allocations(), before) << f.desc << ": left blocks behind";
        // The chip has to be reset before its revision can be refused, so even an unsupported one
        // shows one power-on reset, one warm reset and a programmed PLL.
        if (f.status == KH_STATUS_UNSUPPORTED) {
            EXPECT_EQ(chip().rtc_power_ons(), 1u) << f.desc << ": refused after the reset";
            EXPECT_EQ(chip().rtc_resets(1), 1u) << f.desc;
            EXPECT_NE(chip().bus().peek(0x7014), 0u) << f.desc << ": and the PLL";
        }
        // Without a state block there is no handle through which the chip could be put to sleep,
        // so the first row skips these checks.
        if (f.block_made) {
            EXPECT_EQ(chip().bus().peek(0x4000), 0x101u) << f.desc << ": the chip goes to full sleep";
            EXPECT_EQ(chip().bus().peek(0x704C) & 1, 0u) << f.desc;
            const auto ofdm = writes_to(0x812C);
            // Early failures never touch the counter and leave the list empty. Once it has been
            // written, the last write must be the 0 that stops it.
            if (!ofdm.empty()) {
                EXPECT_EQ(ofdm.back(), 0u) << f.desc << ": PHY error counters started are stopped";
            }
        }
    }
}

/* A radio backend that was attached is detached by the unwind: its
   buffers go. */
TEST_F(Kr7200Test, FailureAfterTheRadioBackendDetachesIt)
{
    // A kr7200 is used because its radio backend allocates buffers. The zero address is refused
    // only after that backend is attached, so a missing detach would show as blocks left over.
    make_chip(chip_of(0x0C, 1));
    I im = sim::kr7200_default_image();
    im.set_mac({0, 0, 0, 0, 0, 0});
    put_image(im);
    mem();
    const size_t before = plat::outstanding_allocations();
    EXPECT_EQ(attach(), nullptr);
    EXPECT_EQ(status_, KH_STATUS_MAC_ADDR_FAILED);
    EXPECT_EQ(plat::outstanding_allocations(), before);
}

TEST_F(Kr7200Test, AnyOtherAddressIsAccepted)
{
    I im = sim::kr7200_default_image();
    // One nonzero byte is enough, and the first byte is even, so this is neither the zero address
    // nor a group address.
    im.set_mac({0, 0, 0, 0, 0, 1});
    put_image(im);
    ASSERT_NE(attach(), nullptr);
    EXPECT_EQ(kr()->kh_mac_addr[5], 1);
    EXPECT_EQ(kr()->kh_mac_addr[0], 0);
}

/* ---- detach --------------------------------------------------------------------------------- */

TEST_F(Kr7200Test, DetachWakesClearsTheWorkaroundBitDetachesTheRadioThenSleeps)
{
    std::vector<std::string> calls;
    // The companion setting decides whether detach touches the workaround bit: with it the bit is
    // cleared, without it register 0x4004 is not written.
    for (bool companion : {true, false}) {
        make_chip();
        put_image(sim::kr7200_default_image());
        // The workaround word is a mask, here bit 14. Clearing it from all ones gives 0xFFFFBFFF,
        // the value expected at the end.
        config_.kc_common.kc_pcie_wa = 0x4000;
        config_.kc_common.kc_pcie_wa_companion = companion;
        ASSERT_NE(attach(), nullptr);
        chip().bus().poke(0x4004, 0xFFFFFFFF);
        // The hooks are set only after attach, so its own writes to these registers stay out of
        // the list. Each hook stores the value itself so that the final contents can still be
        // read.
        chip().bus().on_write(0x4004, [this, &calls](uint32_t off, uint32_t v) {
            calls.push_back("write 0x4004");
            chip().bus().poke(off, v);
        });
        chip().bus().on_write(0x812C, [this, &calls](uint32_t off, uint32_t v) {
            calls.push_back("write 0x812C " + std::to_string(v));
            chip().bus().poke(off, v);
        });
        // The list outlives the loop, so the entries of the first round must go before the second
        // is recorded.
        calls.clear();
        const size_t before = plat::outstanding_allocations();
        detach();
        EXPECT_LT(plat::outstanding_allocations(), before) << "the block is freed";
        std::vector<std::string> expected = {"write 0x4004", "write 0x812C 0"};
        if (!companion)
            expected.erase(expected.begin());
        // Compares the sequence as a whole, so a swapped order fails as surely as a missing write.
        EXPECT_EQ(calls, expected) << "the workaround bit, then the PHY error counters stopped";
        EXPECT_EQ(chip().bus().peek(0x4000), 0x101u) << "full sleep";
        EXPECT_EQ(chip().bus().peek(0x4004), companion ? 0xFFFFBFFFu : 0xFFFFFFFFu);
    }
}

TEST_F(Kr7200Test, DetachGoesOnWhenTheChipDoesNotWake)
{
    put_image(sim::kr7200_default_image());
    ASSERT_NE(attach(), nullptr);
    chip().set_rtc_shut_down();
    chip().set_rtc_wake_polls(-1);
    // Clears the wake bit left by attach; together with the two calls above, detach finds a chip
    // that is asleep and stays so.
    chip().bus().poke(0x704C, 0);
    // Any nonzero value will do: the zero read after detach then proves that the counter was
    // stopped and had not been zero already.
    chip().bus().poke(0x812C, 0x123);
    detach();
    EXPECT_EQ(chip().bus().peek(0x812C), 0u) << "the PHY error counters stopped";
    EXPECT_EQ(chip().bus().peek(0x4000), 0x101u) << "put to sleep all the same";
}

}  // namespace
