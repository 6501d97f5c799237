// kr7100 attach and detach on the simulated kr7100: the supported MACs, the
// EEPROM size codes, the 5 GHz radio check with its substitutes, the radio
// backend by chip, the image's version, checksum and station address, the
// presets, and every failure leaving the chip in full sleep with nothing
// allocated.
#include <gtest/gtest.h>

#include <string>

#include "hal/kel_hal_txtime.h"
#include "tests/hal/kr7100/kr7100_fixture.h"

namespace {

using kr7100_test::Kr7100Test;

/* ---- chips: MAC, EEPROM size, radio, backend ------------------------------------ */

struct ChipCase {
    const char* desc;
    // Both go into the simulated chip and are read back from the attached state, so a row also
    // checks how the driver decodes them.
    uint32_t mac, rev;
    uint8_t radio;             // what the 5 GHz radio answers
    // The code the simulated EEPROM reports. 2 is accepted throughout the table, 1 and 3 fail with
    // status 10, and 0 passes just on the chips that attach then treats as PCI Express.
    uint32_t size_code;
    // Decides one case: a radio answering 0 on MAC 5 rev 9 is replaced with PHY 0x43 but refused
    // with 0x41.
    uint32_t phy;
    // The raw attach status: 0 is success, 10 a refused size code, 13 an unsupported MAC or radio.
    uint32_t status;
    uint16_t radio_rev;        // kh_analog_5ghz_rev after attach (when it succeeds)
    // Null in the failing rows, where the loop moves on before it is compared.
    const char* backend;       // the radio chosen
    uint32_t pcie;
};
const ChipCase kChips[] = {
    {"MAC 5 rev 1 below the row", 5, 1, 0x36, 2, 0x41, 13, 0, nullptr, 0},
    {"MAC 11: no row", 11, 3, 0x51, 2, 0x41, 13, 0, nullptr, 0},
    {"MAC 3: no row", 3, 3, 0x36, 2, 0x41, 13, 0, nullptr, 0},
    {"MAC 5 rev 6, kr7120 radio", 5, 6, 0x36, 2, 0x41, 0, 0x36, "kr7120", 0},
    {"MAC 5 rev 6, kr7110 radio", 5, 6, 0x17, 2, 0x41, 0, 0x17, "kr7110", 0},
    {"MAC 10 rev 3, size code 0: PCI Express", 10, 3, 0x62, 0, 0x41, 0, 0x62, "kr7140", 1},
    {"MAC 10 rev 4, size code 0", 10, 4, 0x62, 0, 0x41, 10, 0, nullptr, 0},
    {"MAC 9, size code 0: PCI Express", 9, 1, 0x62, 0, 0x41, 0, 0x62, "kr7140", 1},
    {"MAC 14, size code 0: PCI Express", 14, 0, 0xA2, 0, 0x41, 0, 0xA2, "kr7150", 1},
    {"MAC 5, size code 0", 5, 6, 0x36, 0, 0x41, 10, 0, nullptr, 0},
    {"size code 1", 5, 6, 0x36, 1, 0x41, 10, 0, nullptr, 0},
    {"size code 3", 5, 6, 0x36, 3, 0x41, 10, 0, nullptr, 0},
    {"radio 0 on MAC 5 rev 9, PHY 0x43", 5, 9, 0, 2, 0x43, 0, 0x46, "kr7120", 0},
    {"radio 0 on MAC 5 rev 9, PHY 0x41", 5, 9, 0, 2, 0x41, 13, 0, nullptr, 0},
    {"radio 0 on MAC 7", 7, 3, 0, 2, 0x41, 0, 0x51, "kr7130", 0},
    {"radio 0 on MAC 9", 9, 1, 0, 2, 0x41, 0, 0x62, "kr7140", 0},
    {"radio 0 on MAC 10", 10, 5, 0, 2, 0x41, 0, 0x62, "kr7140", 0},
    {"radio 0 on MAC 14", 14, 0, 0, 2, 0x41, 0, 0xA2, "kr7150", 0},
    {"radio 0 on MAC 15", 15, 0, 0, 2, 0x41, 0, 0xA2, "kr7150", 0},
    {"radio 0 on MAC 5 rev 6", 5, 6, 0, 2, 0x41, 13, 0, nullptr, 0},
    {"radio 0x46 answering (major 4)", 5, 6, 0x46, 2, 0x41, 13, 0, nullptr, 0},
    {"radio 0x72", 5, 6, 0x72, 2, 0x41, 13, 0, nullptr, 0},
    {"radio 0x33 on MAC 5: a first kr7120", 5, 6, 0x33, 2, 0x41, 13, 0, nullptr, 0},
    {"radio 0x33 on MAC 9", 9, 1, 0x33, 2, 0x41, 0, 0x33, "kr7140", 0},
    {"radio 0x35 on MAC 5", 5, 6, 0x35, 2, 0x41, 0, 0x35, "kr7120", 0},
    {"MAC 7 with a kr7120 radio: kr7130", 7, 3, 0x36, 2, 0x41, 0, 0x36, "kr7130", 0},
    {"MAC 15 with a kr7120 radio: kr7120", 15, 0, 0x36, 2, 0x41, 0, 0x36, "kr7120", 0},
    {"MAC 15, radio 0xA2: kr7150", 15, 0, 0xA2, 2, 0x41, 0, 0xA2, "kr7150", 0},
    {"MAC 5, radio 0xA2: kr7110", 5, 6, 0xA2, 2, 0x41, 0, 0xA2, "kr7110", 0},
};

// Each row builds its own chip, so the rows are independent and new ones can go anywhere in the
// table.
TEST_F(Kr7100Test, ChipsByMacEepromSizeAndRadio)
{
    for (const ChipCase& c : kChips) {
        SCOPED_TRACE(c.desc);
        sim::Kr7100ChipConfig cfg = chip_of(c.mac, c.rev, c.radio);
        // The size code and PHY revision are changed in the configuration before make_chip(),
        // since the chip is built from it.
        cfg.eeprom_size_code = c.size_code;
        cfg.phy_rev = c.phy;
        make_chip(cfg);
        kel_hal* h = attach();
        EXPECT_EQ(status_, c.status);
        if (c.status != KH_OK) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(chip().sleep_mode(), 1u) << "left in full sleep";
            // A failed attach leaves no state to look at, so the checks below apply to successes
            // only.
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(kh()->kh_mac_version, c.mac);
        EXPECT_EQ(kh()->kh_mac_rev, c.rev);
        EXPECT_EQ(kh()->kh_phy_rev, c.phy);
        EXPECT_EQ(kh()->kh_analog_5ghz_rev, c.radio_rev);
        EXPECT_EQ(k()->kh_isPciExpress, c.pcie);
        ASSERT_NE(k()->kh_radioIni, nullptr);
        EXPECT_STREQ(k()->kh_radioIni->name, c.backend);
        // The slot holds the backend's own function pointer, so callers reach the right radio
        // without knowing which one was chosen.
        EXPECT_EQ(kh()->kh_reserved_253, k()->kh_rfBackend.getNfAdjust) << "slot 253 is the radio's";
        EXPECT_EQ(kh()->kh_magic, KH_MAGIC_KR7100);
        EXPECT_EQ(chip().sleep_mode(), 0u) << "awake after attach";
    }
}

TEST_F(Kr7100Test, NoiseFloorAdjustmentInSlot253IsTheBackendsOwn)
{
    kel_hal_chan_entry e{};
    e.channel = 5180;
    make_chip(chip_of(5, 6, 0x17));
    ASSERT_NE(attach(), nullptr);
    EXPECT_EQ(kh()->kh_reserved_253, kr7110GetNfAdjust) << "kr7110: its own";
    // The same 5180 MHz entry gives 5 here and 1 with the family's function below, so the call as
    // well as the pointer tells them apart.
    EXPECT_EQ(kh()->kh_reserved_253(kh(), &e), 5);
    make_chip(chip_of(5, 6, 0x36));
    ASSERT_NE(attach(), nullptr);
    EXPECT_EQ(kh()->kh_reserved_253, kr7100GetNfAdjust) << "the others: the family's";
    EXPECT_EQ(kh()->kh_reserved_253(kh(), &e), 1);
}

/* The 2 GHz radio of a board whose 5 GHz radio is a separate chip. */
TEST_F(Kr7100Test, SecondRadioIsReadBehindItsSelectAndMustBeA2GhzOne)
{
    struct Case {
        // Bit 1 stands for 11b and decides whether a second radio is looked for: 0x3 has it, 0x1
        // doesn't.
        uint16_t modes;
        // The high digit must be 2. 0x30 therefore fails with 13 when it is read, but does no harm
        // in the last row, where the radio is never asked and its revision stays 0.
        uint8_t radio_2g;
        uint32_t status;
        uint16_t rev_2g;
    } cases[] = {{0x3, 0x23, 0, 0x23}, {0x3, 0x30, 13, 0}, {0x1, 0x30, 0, 0}};
    for (const Case& c : cases) {
        sim::Kr7100ChipConfig cfg = chip_of(5, 6, 0x17);
        cfg.radio_2g_rev = c.radio_2g;
        make_chip(cfg);
        sim::Kr7100Image img;
        img.modes = c.modes;
        put_image(img);
        log_registers();
        kel_hal* h = attach();
        EXPECT_EQ(status_, c.status) << c.modes << " " << int(c.radio_2g);
        if (h) {
            EXPECT_EQ(kh()->kh_analog_2ghz_rev, c.rev_2g);
        }
        const auto sel = writes_to(sim::Kr7100Chip::kPhySelect);
        // This also runs for the refused 0x30 radio: the 5 GHz radio has to be selected again even
        // when attach is about to fail.
        if (c.modes & 2) {
            ASSERT_GE(sel.size(), 3u);
            // 0x4007 is the normal select value 7 with bit 14 added. sel[0] is the write attach
            // makes before it looks for a second radio.
            EXPECT_EQ(sel[1], 0x4007u) << "2 GHz radio selected";
            EXPECT_EQ(sel[2], 7u) << "then the 5 GHz one again";
        } else {
            EXPECT_EQ(sel.size(), 1u) << "no 11b: no second radio";
        }
    }
}

/* ---- the image ----------------------------------------------------------------- */

TEST_F(Kr7100Test, ImageVersionChecksumAndAddress)
{
    struct Case {
        const char* desc;
        uint16_t version;
        // An upper word of 0 means the sum runs from 0xC0 to 0x3FF. With 0x0001 the lower word
        // sets the end: 0x300 - 0xC0 = 0x240 words, the last at 0x2FF, so a change at 0x3F0 goes
        // unseen and one at 0x2FF doesn't.
        uint16_t upper, lower;
        int32_t flip_word;      // word XORed after the checksum is made (-1 none)
        // Bit 0 of the first byte marks a group address and is refused with status 9; bit 1,
        // locally administered, is accepted.
        uint8_t mac0;
        bool all_ff;
        uint32_t status;
    } cases[] = {
        {"version 0x3001", 0x3001, 0, 0, -1, 0x00, false, 5},
        {"version 0x3002", 0x3002, 0, 0, -1, 0x00, false, 0},
        {"version 0x4003", 0x4003, 0, 0, -1, 0x00, false, 0},
        {"upper size 0 covers up to 0x3FF: last word", 0x5003, 0, 0, 0x3FF, 0x00, false, 7},
        {"upper size 0: first covered word", 0x5003, 0, 0, 0xC0, 0x00, false, 7},
        {"sized image: a word past its end is not summed", 0x5003, 0x0001, 0x300, 0x3F0, 0x00, false, 0},
        {"sized image: its last word is", 0x5003, 0x0001, 0x300, 0x2FF, 0x00, false, 7},
        {"address all 0xFF", 0x5003, 0, 0, -1, 0xFF, true, 9},
        {"group address", 0x5003, 0, 0, -1, 0x01, false, 9},
        {"locally administered address", 0x5003, 0, 0, -1, 0x02, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        sim::Kr7100Image img;
        img.version = c.version;
        img.upper_size = c.upper;
        img.lower_size = c.lower;
        img.mac[0] = c.mac0;
        if (c.all_ff)
            for (auto& b : img.mac)
                b = 0xFF;
        put_image(img);
        // Flipped after put_image(), which makes the checksum. Changed any earlier, the word would
        // be summed in and the image would still be valid.
        if (c.flip_word >= 0)
            chip().eeprom()[c.flip_word] ^= 0x0100;
        kel_hal* h = attach();
        EXPECT_EQ(status_, c.status);
        EXPECT_EQ(h != nullptr, c.status == 0);
        if (h) {
            EXPECT_EQ(k()->kh_eeImage.version, c.version);
            EXPECT_EQ(k()->kh_macAddr[0], c.mac0);
            // The last byte comes from the default image, which shows that the rest of the address
            // arrives as well as the byte the row sets.
            EXPECT_EQ(k()->kh_macAddr[5], 0x56);
        }
    }
}

/* A length the size words make zero or negative is no image: status 7 before
   any covered word is read. */
TEST_F(Kr7100Test, ChecksumLengthOfZeroOrLessFailsWithoutReading)
{
    // The two values give lengths of 0 and of 0x10 - 0xC0 = -176. The second shows that the length
    // has to be treated as signed: taken as unsigned it would be a huge count.
    for (uint16_t lower : {uint16_t(0xC0), uint16_t(0x10)}) {
        sim::Kr7100Image img;
        img.upper_size = 0x000F;  // bits 4-15 zero: the length is the lower word less 0xC0
        img.lower_size = lower;
        put_image(img);
        log_registers();
        EXPECT_EQ(attach(), nullptr);
        EXPECT_EQ(status_, KH_STATUS_BAD_CHECKSUM) << std::hex << lower;
        // Writes to the address register are the read requests, so their order shows how far
        // attach got. Ending at 0x1B means no word from 0xC0 up was requested for the sum.
        const auto addrs = writes_to(sim::Kr7100Chip::kEepAddr);
        ASSERT_FALSE(addrs.empty());
        EXPECT_EQ(addrs.back(), 0x1Bu) << "the lower size word is the last one read";
    }
}

TEST_F(Kr7100Test, StationAddressHighByteFirstFromWord0x1FDown)
{
    sim::Kr7100Image img;
    const uint8_t mac[6] = {0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
    std::copy(mac, mac + 6, img.mac);
    put_image(img);
    ASSERT_NE(attach(), nullptr);
    uint8_t out[6] = {};
    // Pins the layout of the simulated image first: bytes 0 and 1 share word 0x1F, high byte
    // first. The comparison below then tests the driver's decoding and not two matching mistakes.
    EXPECT_EQ(chip().eeprom()[0x1F], 0x000A);
    EXPECT_TRUE(std::equal(mac, mac + 6, k()->kh_macAddr));
    (void)out;
}

TEST_F(Kr7100Test, OlderImagesOnMac9And10GetTheBlockPresets)
{
    // The presets need both conditions, MAC 9 or 10 and an image below 0x5003. The last two rows
    // each break one of them.
    struct Case {
        uint32_t mac, rev;
        uint16_t version;
        bool preset;
    } cases[] = {{9, 1, 0x5002, true}, {10, 5, 0x4003, true}, {9, 1, 0x5003, false}, {5, 6, 0x5002, false}};
    for (const auto& c : cases) {
        make_chip(chip_of(c.mac, c.rev, 0x62));
        sim::Kr7100Image img;
        img.version = c.version;
        put_image(img);
        ASSERT_NE(attach(), nullptr) << status_;
        const auto& p = k()->kh_eeImage.v5003_pairs;
        if (c.preset) {
            // The pairs are the spur list, first value for 5 GHz and second for 2 GHz, and 0x8000
            // ends a list. So 5 GHz gets no spurs, while 2 GHz gets 1640 and 1200, in tenths of a
            // MHz above 2300: 2464 and 2420 MHz.
            EXPECT_EQ(p[0][0], 0x8000);
            EXPECT_EQ(p[0][1], 1640);
            EXPECT_EQ(p[1][1], 1200);
            EXPECT_EQ(p[2][1], 0x8000);
        } else {
            EXPECT_EQ(p[0][0], 0);
            EXPECT_EQ(p[0][1], 0);
        }
    }
}

TEST_F(Kr7100Test, AttachPresetsTheParserFieldsAndTheBlockDefaults)
{
    sim::Kr7100Image img;
    img.regdomain = 0x3A;
    // The twelfth byte is 'l' and not 0xFF, so the data is taken in its stored order; the reversed
    // form has its own test below.
    for (int i = 0; i < 12; i++)
        img.customer[i] = static_cast<uint8_t>('a' + i);
    put_image(img);
    config_.kc_antenna_switch = 2;
    ASSERT_NE(attach(), nullptr);
    const kel_hal_legacy_eeprom& ee = k()->kh_eeImage;
    EXPECT_EQ(ee.a_pier_count, 10);
    EXPECT_EQ(ee.g2_pier_count, 3);
    EXPECT_EQ(ee.raw_g[2].pcdac_count, 11);
    EXPECT_EQ(ee.regdomain, 0x3A);
    EXPECT_EQ(kh()->kh_current_rd, 0x3A);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kh()->kh_customer_data), 12), "abcdefghijkl");
    EXPECT_EQ(kh()->kh_power_limit, 63);
    EXPECT_EQ(kh()->kh_config.kh_tpcEnabled, 0);
    // Three bytes of 0x3F, each equal to the power limit of 63 checked above.
    EXPECT_EQ(k()->kh_tpcRegister, 0x3F3F3Fu);
    EXPECT_EQ(k()->kh_staId1Defaults, 0x08000000u);
    // -1 marks slot time and ACK timeout as not set, which 0 could not do without being mistaken
    // for a value.
    EXPECT_EQ(k()->kh_slotTime, -1);
    EXPECT_EQ(k()->kh_ackTimeout, -1);
    EXPECT_EQ(k()->kh_antennaSetting, 2u);
    EXPECT_EQ(k()->kh_bssidMask[3], 0xFF);
    EXPECT_EQ(k()->kh_chipFlags & KR7100_CHIP_OPTION_ZERO, KR7100_CHIP_OPTION_ZERO) << "option word 0";
    ASSERT_NE(k()->kh_nfPointer, nullptr);
    EXPECT_EQ(*k()->kh_nfPointer, -85);
    EXPECT_EQ(k()->kh_gainLadder.active, 1u);
    EXPECT_EQ(k()->kh_gainLadder.step_index, 1u) << "kr7120 radio: ladder 2 from step 1";
    EXPECT_EQ(k()->kh_gainLadder.high_trigger, 85u);
    EXPECT_EQ(std::string(k()->kh_gainLadder.cur_step->name), "FG6");
    EXPECT_EQ(k()->kh_aniLevelTables[0][4], -62) << "noise-immunity level tables";
    EXPECT_EQ(k()->kh_aniPeriod, 100u) << "noise immunity attached";
}

/* Images before 0x4000 carry no 2 GHz piers: the presets stand. */
TEST_F(Kr7100Test, OldImagesKeepThePresetPiers)
{
    sim::Kr7100Image img;
    // The oldest version attach accepts; 0x3001 is refused with status 5.
    img.version = 0x3002;
    put_image(img);
    ASSERT_NE(attach(), nullptr) << status_;
    const kel_hal_legacy_eeprom& ee = k()->kh_eeImage;
    EXPECT_EQ(ee.b_piers[0], 2412);
    EXPECT_EQ(ee.b_piers[1], 2447);
    EXPECT_EQ(ee.b_piers[2], 2484);
    EXPECT_EQ(ee.g_piers[0], 2312);
    EXPECT_EQ(ee.g_piers[1], 2412);
    EXPECT_EQ(ee.g_piers[2], 2484);
}

TEST_F(Kr7100Test, CustomerDataMarkedWithFfIsReversed)
{
    sim::Kr7100Image img;
    for (int i = 0; i < 11; i++)
        img.customer[i] = static_cast<uint8_t>('a' + i);
    // The marker sits in the last byte and is not data: the eleven bytes before it come out in
    // reverse, and the marker's place becomes 0, which ends the string.
    img.customer[11] = 0xFF;
    put_image(img);
    ASSERT_NE(attach(), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kh()->kh_customer_data), 11), "kjihgfedcba");
    EXPECT_EQ(kh()->kh_customer_data[11], 0);
}

TEST_F(Kr7100Test, GainLadderFollowsTheRadioClass)
{
    // 0x36 and 0x62 share one ladder, starting at step 1 with a high trigger of 85. 0x17 and 0xA2
    // share the other, starting at step 4 with 35. The low trigger is 20 in both.
    struct Case {
        uint8_t radio;
        uint32_t step;
        uint32_t high;
        const char* name;
    } cases[] = {{0x36, 1, 85, "FG6"}, {0x62, 1, 85, "FG6"}, {0x17, 4, 35, "FG4"}, {0xA2, 4, 35, "FG4"}};
    for (const auto& c : cases) {
        // 0x62 is paired with MAC 9 rev 1 and the others with MAC 5 rev 6. On MAC 5 a 0xA2 radio
        // runs on the kr7110 backend.
        make_chip(chip_of(c.radio == 0x62 ? 9 : 5, c.radio == 0x62 ? 1 : 6, c.radio));
        ASSERT_NE(attach(), nullptr) << int(c.radio);
        EXPECT_EQ(k()->kh_gainLadder.step_index, c.step);
        EXPECT_EQ(k()->kh_gainLadder.low_trigger, 20u);
        EXPECT_EQ(k()->kh_gainLadder.high_trigger, c.high);
        EXPECT_EQ(std::string(k()->kh_gainLadder.cur_step->name), c.name);
    }
}

/* ---- failures ------------------------------------------------------------------- */

TEST_F(Kr7100Test, FailuresReportTheirStatusAndLeaveTheChipAsleepWithNothingAllocated)
{
    struct Case {
        const char* desc;
        uint32_t status;
        // A plain function pointer, so the lambdas in the table can't capture. They work through
        // the chip and image passed in.
        void (*arrange)(sim::Kr7100Chip&, sim::Kr7100Image&);
    } cases[] = {
        {"wake", 3, [](sim::Kr7100Chip& c, sim::Kr7100Image&) { c.set_wake_polls(-1); }},
        {"chip reset", 3, [](sim::Kr7100Chip& c, sim::Kr7100Image&) { c.set_reset_stuck(true); }},
        {"self-test 0x8000", 14, [](sim::Kr7100Chip& c, sim::Kr7100Image&) { c.set_selftest_mismatch(0x8000, 0x00070007); }},
        {"self-test 0x9820", 14, [](sim::Kr7100Chip& c, sim::Kr7100Image&) { c.set_selftest_mismatch(0x9820, 0xAAAAAAAA); }},
        {"version unreadable", 8, [](sim::Kr7100Chip& c, sim::Kr7100Image&) { c.set_eeprom_unreadable_word(0xC1); }},
        {"protection unreadable", 8, [](sim::Kr7100Chip& c, sim::Kr7100Image&) { c.set_eeprom_unreadable_word(0x3F); }},
        {"upper size unreadable", 8, [](sim::Kr7100Chip& c, sim::Kr7100Image&) { c.set_eeprom_unreadable_word(0x1C); }},
        {"covered word unreadable", 8, [](sim::Kr7100Chip& c, sim::Kr7100Image&) { c.set_eeprom_unreadable_word(0x200); }},
        {"checksum", 7, [](sim::Kr7100Chip&, sim::Kr7100Image& i) { i.fix_checksum = false; }},
        {"domain unreadable", 8, [](sim::Kr7100Chip& c, sim::Kr7100Image&) { c.set_eeprom_unreadable_word(0xBF); }},
        {"capabilities", 8,
         [](sim::Kr7100Chip& c, sim::Kr7100Image& i) {
             // The sum must stop short of the bad word. 0xC9 - 0xC0 = 9 words puts the end at
             // 0xC8, so 0xC9 is first met when the capabilities are read. With the full range the
             // checksum pass would fail on it, with the same status 8, and this path would go
             // untested.
             i.upper_size = 0x0001;
             i.lower_size = 0xC9;  // covers 0xC0-0xC8 only
             c.set_eeprom_unreadable_word(0xC9);
         }},
        {"address unreadable", 8, [](sim::Kr7100Chip& c, sim::Kr7100Image&) { c.set_eeprom_unreadable_word(0x1E); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        make_chip();
        sim::Kr7100Image img;
        // The fault is set up before put_image(), so changes to the image, such as leaving the
        // checksum unfixed, still reach the EEPROM.
        c.arrange(chip(), img);
        put_image(img);
        EXPECT_EQ(attach(), nullptr);
        EXPECT_EQ(status_, c.status);
        EXPECT_EQ(chip().sleep_mode(), 1u) << "full sleep";
        // Destroying the handle doubles as the leak check: the test takes a result of 0 to mean
        // that attach gave back whatever it had allocated before the fault.
        EXPECT_EQ(kdl_mem_handle_destroy(mem(), nullptr), 0) << "nothing left allocated";
        // The handle is gone, so the fixture must not destroy it a second time.
        mem_ = nullptr;
    }
}

TEST_F(Kr7100Test, DetachUnwindsInOrderAndSleeps)
{
    ASSERT_NE(attach(), nullptr);
    // Started after attach, whose own resets also write the reset control register, so the last
    // value seen below belongs to detach.
    log_registers();
    detach();
    /* Noise immunity's counters stop and clear first (MAC 5 rev 6 has none:
       nothing), then the radio's buffers go (the fixture's leak check). */
    EXPECT_TRUE(writes_to(0x812C).empty());
    const auto rc = writes_to(sim::Kr7100Chip::kResetControl);
    ASSERT_FALSE(rc.empty());
    EXPECT_EQ(rc.back(), 0x3u) << "disabled: MAC and baseband held in reset (the MAC stopped: no bus reset)";
    EXPECT_EQ(chip().sleep_mode(), 1u);
}

/* ---- self-test, clock option ------------------------------------------------------ */

TEST_F(Kr7100Test, SelfTestWritesTheCountingAndFixedPatternsAndRestores)
{
    // Builds the state without attaching: attach runs the self-test itself, and its writes would
    // be mixed into the log.
    new_state();
    // Known contents for the test to save and put back; the last write to each register is
    // compared with them.
    chip().bus().poke(0x8000, 0x12345678);
    chip().bus().poke(0x9820, 0x9ABC);
    log_registers();
    ASSERT_TRUE(kr7100ChipTest(kh()));
    const auto w0 = writes_to(0x8000);
    // 256 counting patterns, 4 fixed ones and the final restore make 261.
    ASSERT_EQ(w0.size(), 261u);
    EXPECT_EQ(w0[0], 0u);
    // Counting pattern i holds i in both halves, so 255 gives 0x00FF00FF and the last one is at
    // index 255.
    EXPECT_EQ(w0[255], 0x00FF00FFu);
    EXPECT_EQ(w0[256], 0x55555555u);
    EXPECT_EQ(w0[259], 0x99999999u);
    EXPECT_EQ(w0[260], 0x12345678u) << "restored";
    EXPECT_EQ(writes_to(0x9820).back(), 0x9ABCu);
    // One of the fixed patterns now reads back wrong. The test stops right there, so that pattern
    // is the last value written and the saved one isn't put back.
    chip().set_selftest_mismatch(0x9820, 0x66666666);
    log_registers();
    EXPECT_FALSE(kr7100ChipTest(kh()));
    EXPECT_EQ(writes_to(0x9820).back(), 0x66666666u) << "not restored after a mismatch";
}

TEST_F(Kr7100Test, AlternateClockOnlyForMac14WithImage5004AndWord11Set)
{
    // Each of the last three rows breaks one condition: the image version, the word and the MAC.
    // The word 2 doesn't count, so being nonzero is not enough.
    struct Case {
        uint32_t mac;
        uint16_t version;
        uint16_t word11;
        bool alt;
    } cases[] = {{14, 0x5004, 1, true}, {14, 0x5003, 1, false}, {14, 0x5004, 2, false}, {15, 0x5004, 1, false}};
    for (const auto& c : cases) {
        make_chip(chip_of(c.mac, 0, 0xA2));
        sim::Kr7100Image img;
        img.version = c.version;
        img.extra[11] = c.word11;
        put_image(img);
        ASSERT_NE(attach(), nullptr);
        EXPECT_EQ((k()->kh_chipFlags & KR7100_CHIP_ALT_CLOCK) != 0, c.alt) << c.mac << " " << c.version;
    }
}

/* The PCI Express boards read the SerDes variant and program the SerDes in
   its first-time form at attach. */
TEST_F(Kr7100Test, PciExpressBoardsRunTheFirstTimeSerdesSequence)
{
    // The two words differ in bit 0 alone, which picks the variant. Of the nine SerDes writes the
    // variant is checked in the fifth.
    struct Case {
        uint16_t word2;
        uint32_t variant;
        uint32_t fifth;
    } cases[] = {{0x40, 0, 0xE5980579}, {0x41, 1, 0xF6800579}};
    for (const auto& c : cases) {
        make_chip(chip_of(9, 1, 0x62, true));
        sim::Kr7100Image img;
        img.serdes_word = c.word2;
        put_image(img);
        log_registers();
        ASSERT_NE(attach(), nullptr) << status_;
        EXPECT_EQ(k()->kh_serdesVariant, c.variant);
        const auto s = writes_to(0x4080);
        ASSERT_EQ(s.size(), 9u);
        EXPECT_EQ(s[4], c.fifth);
        EXPECT_EQ(s[5], 0x001DEFFFu) << "first-time form, no clock option";
    }
    // A MAC 5 chip with the usual size code is not PCI Express, so the SerDes register must see no
    // write during its attach.
    make_chip(chip_of(5, 6));
    log_registers();
    ASSERT_NE(attach(), nullptr);
    EXPECT_TRUE(writes_to(0x4080).empty()) << "not on PCI";
}

}  // namespace
