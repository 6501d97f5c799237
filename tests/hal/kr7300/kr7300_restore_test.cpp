// Restore of the kr7300 calibration image from the simulated chip's stores:
// the store order, the compressed-block chain, patch lists, flash, OTP and
// the built-in templates, including the malformed chains an adapter may
// carry.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hal/kr7300/kr7300_image.h"
#include "sim/kr7300/kr7300_cal_image.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using sim::Kr7300Image;
using sim::kr7300_block;
using sim::kr7300_patch_diff;
using sim::kr7300_patch_list;
using sim::kr7300_store;
using kr7300_test::Kr7300Test;
using Bytes = std::vector<uint8_t>;
namespace L = kr7300_image_layout;

constexpr uint32_t kImage = KR7300_BLOCK_CODE_IMAGE;
constexpr uint32_t kPatch = KR7300_BLOCK_CODE_PATCH;

// Each test builds its own simulated chip with make_chip, lays block chains into a store, then
// runs one scan with scan() or the whole search with restore(), and compares the 1088 image bytes
// held by the driver. Messages are checked through printed().
class Kr7300Restore : public Kr7300Test {
protected:
    void TearDown() override
    {
        // Tests install tables that are locals of the test body, so the driver must not keep a
        // pointer to one after the test has ended.
        kr7300_template_table_install(nullptr);
        Kr7300Test::TearDown();
    }

    // The defaults describe a chip on which all three stores may be used. A non-zero flash_data
    // says the configuration offers calibration data in flash, and it has to be in config_ before
    // make() is given its address.
    void make_chip(uint32_t mac = 0x280, uint32_t rev = 3, bool eeprom = true, uint32_t flash_data = 0)
    {
        sim::Kr7300ChipConfig cfg;
        cfg.mac_version = mac;
        cfg.mac_rev = rev;
        cfg.eeprom_present = eeprom;
        config_.kc_flash_cal_data = flash_data;
        make(cfg, &config_);
        capture_prints();
        /* Every store on, as the image attach leaves them on this chip. */
        kr_->eeprom_source_enabled = 1;
        kr_->flash_source_enabled = 1;
        kr_->otp_source_enabled = 1;
    }
    // Blocks lie top down: the first header byte is at address top and later bytes go to falling
    // addresses, with the next block directly below. All 4096 bytes are written, so a second call
    // leaves nothing of an earlier chain.
    void eeprom_chain(uint32_t top, const std::vector<Bytes>& blocks)
    {
        chip().eeprom_put_bytes(0, kr7300_store(4096, top, blocks));
    }
    void otp_chain(uint32_t top, const std::vector<Bytes>& blocks)
    {
        chip().otp_put_bytes(true, 0, kr7300_store(1024, top, blocks));
    }
    Bytes image() const { return Bytes(kr_->kh_image.bytes, kr_->kh_image.bytes + KR7300_IMAGE_SIZE); }
    void set_image(const Bytes& b) { std::memcpy(kr_->kh_image.bytes, b.data(), KR7300_IMAGE_SIZE); }
    // Runs one chain from one start address, without the store order or any fallback. The source
    // has to be set first because it tells the scan which store to read. Returns the address just
    // below the last block examined, or -1 if the scan fails.
    int32_t scan(int32_t start, uint32_t source = KR7300_CAL_SOURCE_EEPROM)
    {
        kr_->calibration_source = source;
        return kr7300_eeprom_restore_internal_address(kh(), kr_->kh_image.bytes, KR7300_IMAGE_SIZE, start);
    }
    int32_t restore() { return kr7300_eeprom_restore_internal(kh(), kr_->kh_image.bytes, KR7300_IMAGE_SIZE); }
    // EEPROM word n is read at 0x2000 + 4 * n, so word 2047 at 0x3FFC is the last one in this
    // window. Bus logging has to be on before the code under test runs, or this reports false
    // whatever was read.
    bool touched_eeprom() const
    {
        for (const auto& a : chip_->bus().log())
            if (a.offset >= 0x2000 && a.offset < 0x4000)
                return true;
        return false;
    }

    kel_hal_config_block config_{};
};

// The two marker bytes make this image differ from a plain typical() one, so a comparison cannot
// pass on that by accident.
Bytes image_a()
{
    Kr7300Image img = Kr7300Image::typical();
    img.u8(L::device_kind, 0xA1).u8(900, 0x5A);
    return img.bytes;
}

// Differs from image_a in the MAC address and three single bytes. Bytes 40 and 1000 lie so far
// apart that a patch between the two images has to cross a gap of more than 255 bytes, the most
// one record offset can hold.
Bytes image_b()
{
    Kr7300Image img;
    img.bytes = image_a();
    img.mac({0x00, 0x0A, 0x4B, 0x45, 0xBB, 0xBB}).u8(L::device_kind, 0xB2).u8(1000, 0x77).u8(40, 0x3F);
    return img.bytes;
}

/* ---- EEPROM size and scan start -------------------------------------------------- */

struct ProbeCase {
    uint32_t word;        // the only non-zero word (0: none)
    // In bytes, at two per word: word 2047 is the last word of a 4096-byte part, and the scan then
    // starts at its last byte, 4095. When no probed word is set the size is 0 and the start falls
    // back to 1023.
    uint32_t size;
    int32_t base;         // scan start for the EEPROM
};

class Kr7300SizeProbe : public Kr7300Restore, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Kr7300SizeProbe, TopWordsTellTheSizeAndTheScanStart)
{
    make_chip();
    if (GetParam().word)
        chip().eeprom()[GetParam().word] = 0x0100;
    chip().bus().set_logging(true);
    EXPECT_EQ(kr7300_eeprom_size_probe(kh()), GetParam().size);
    EXPECT_EQ(chip().bus().log()[0].offset, 0x2000u + 4 * 2047) << "the probe starts at word 2047";
    kr_->calibration_source = KR7300_CAL_SOURCE_EEPROM;
    EXPECT_EQ(kr7300_image_base_address(kh()), GetParam().base);
}

INSTANTIATE_TEST_SUITE_P(Table, Kr7300SizeProbe,
                         ::testing::Values(ProbeCase{2047, 4096, 4095}, ProbeCase{1023, 2048, 2047},
                                           ProbeCase{511, 1024, 1023}, ProbeCase{0, 0, 1023}));

TEST_F(Kr7300Restore, ScanStartWithoutEepromIsTheTopOfTheCalibrationArea)
{
    // On this chip the calibration area is 512 bytes. The blank EEPROM gives no size, so the start
    // is the last byte of that area, 511, and not the 1023 seen on the default chip.
    make_chip(0x240, 1);
    kr_->calibration_source = KR7300_CAL_SOURCE_EEPROM;
    EXPECT_EQ(kr7300_image_base_address(kh()), 511);
    // With this word set, an EEPROM probe would report 4096 bytes and a start of 4095. The OTP
    // start must stay at 511.
    chip().eeprom()[2047] = 1;
    kr_->calibration_source = KR7300_CAL_SOURCE_OTP;
    EXPECT_EQ(kr7300_image_base_address(kh()), 511) << "OTP never probes the EEPROM";
    // The version is changed in place on the handle, which shows that the area size is worked out
    // from it on every call. Version 0x200 moves from 512 to 1024 bytes between revisions 2 and 3.
    kh()->kh_mac_version = 0x200;
    kh()->kh_mac_rev = 2;
    EXPECT_EQ(kr7300_calibration_area_size(kh()), 512u);
    kh()->kh_mac_rev = 3;
    EXPECT_EQ(kr7300_calibration_area_size(kh()), 1024u);
}

TEST_F(Kr7300Restore, EepromScanStartsAtTheTopThenAt1023)
{
    make_chip();
    const uint8_t* generic = kr7300_template_by_id(2)->bytes;
    Kr7300Image expect;
    expect.bytes = Bytes(generic, generic + 1088);
    expect.mac({0x00, 0x0A, 0x4B, 0x45, 0x01, 0x02});
    // The store holds no whole image, just the MAC bytes that differ from template 2. The result
    // can match only if the template was loaded first and then patched.
    Bytes patches = kr7300_patch_diff(Bytes(generic, generic + 1088), expect.bytes);
    eeprom_chain(1023, {kr7300_block(kPatch, 2, patches)});
    // Words 2047 and 2046 hold bytes 4095 to 4092, which are the four header bytes of a block at
    // 4095. The non-zero word makes the probe report 4 KB, and the all-ones header ends that
    // chain.
    chip().eeprom()[2047] = 0xFFFF;  // a 4 KB part whose chain ends at once
    chip().eeprom()[2046] = 0xFFFF;
    chip().bus().set_logging(true);

    EXPECT_GE(restore(), 0);
    EXPECT_EQ(kr_->calibration_source, KR7300_CAL_SOURCE_EEPROM);
    EXPECT_EQ(kr_->calibration_address, 1023);
    EXPECT_EQ(image(), expect.bytes);
    // Both hold the log index plus one, so 0 can stand for "not read yet". Word 511 contains byte
    // 1023, the first byte of the second scan.
    size_t top = 0, low = 0;
    for (size_t i = 0; i < chip().bus().log().size(); i++) {
        uint32_t off = chip().bus().log()[i].offset;
        if (off == 0x2000 + 4 * 2047 && !top)
            top = i + 1;
        if (off == 0x2000 + 4 * 511 && !low)
            low = i + 1;
    }
    EXPECT_TRUE(top && low && top < low) << "4095 is scanned before 1023";
}

/* ---- block chains ---------------------------------------------------------------- */

TEST_F(Kr7300Restore, WholeImageThenPatchGivesThePatchedImage)
{
    make_chip();
    const Bytes patch = kr7300_patch_diff(image_a(), image_b());
    eeprom_chain(4095, {kr7300_block(kImage, 0, image_a()), kr7300_block(kPatch, 0, patch)});
    int32_t end = scan(4095);
    EXPECT_EQ(image(), image_b());
    // A block takes 4 header bytes, its data and 2 checksum bytes, so 6 more than its data. The
    // whole image uses 1094 addresses, which puts the patch block at 3001.
    EXPECT_EQ(end, 4095 - (1088 + 6) - (int32_t)(patch.size() + 6));
}

TEST_F(Kr7300Restore, PatchThenWholeImageGivesTheImageAlone)
{
    make_chip();
    const Bytes patch = kr7300_patch_diff(image_a(), image_b());
    // A whole image overwrites the full buffer, so whatever an earlier patch wrote is lost. Later
    // blocks win.
    eeprom_chain(4095, {kr7300_block(kPatch, 0, patch), kr7300_block(kImage, 0, image_a())});
    EXPECT_GE(scan(4095), 0);
    EXPECT_EQ(image(), image_a());
}

TEST_F(Kr7300Restore, PatchRecordsAreRelativeToTheEndOfThePreviousOne)
{
    make_chip();
    Bytes data = kr7300_patch_list({{10, {0xAA, 0xBB}}, {0, {}}, {5, {0xCC}}});
    EXPECT_EQ(data, (Bytes{10, 2, 0xAA, 0xBB, 0, 0, 5, 1, 0xCC}));
    // Bytes 10 and 11 are written and the position becomes 12. The empty record adds 0 + 0, and
    // the last one skips 5 more to reach 17. The return value 1 means that every record was
    // applied.
    EXPECT_EQ(kr7300_uncompress_block(kh(), kr_->kh_image.bytes, KR7300_IMAGE_SIZE, data.data(), (uint32_t)data.size()),
              1u);
    Bytes expect(1088, 0);
    expect[10] = 0xAA;
    expect[11] = 0xBB;
    expect[17] = 0xCC;
    EXPECT_EQ(image(), expect);
}

TEST_F(Kr7300Restore, CountZeroRecordsBridgeLongGaps)
{
    make_chip();
    Kr7300Image target;
    // A record offset is one byte. After byte 3 the position is 4, and 700 is 696 further on: 255
    // + 255 + 186, so two empty records must come before the one with data. From 701 to 1087 is
    // 386, or 255 + 131.
    target.u8(3, 1).u8(700, 2).u8(1087, 3);
    Bytes data = kr7300_patch_diff(Bytes(1088, 0), target.bytes);
    eeprom_chain(4095, {kr7300_block(kPatch, 0, data)});
    EXPECT_GE(scan(4095), 0);
    EXPECT_EQ(image(), target.bytes);
}

TEST_F(Kr7300Restore, BlockWithABadChecksumIsSkipped)
{
    make_chip();
    sim::Kr7300BlockOptions bad;
    bad.corrupt_checksum = true;
    // The length in the header of the bad block is still used to find the next one, so image_b is
    // reached 1094 bytes lower.
    eeprom_chain(4095, {kr7300_block(kImage, 0, image_a(), bad), kr7300_block(kImage, 0, image_b())});
    EXPECT_GE(scan(4095), 0);
    EXPECT_EQ(image(), image_b());
    EXPECT_TRUE(printed("skipping block with bad checksum"));
}

TEST_F(Kr7300Restore, PatchNamingAMissingTemplateIsSkippedWithoutTouchingTheImage)
{
    make_chip();
    // The record would set bytes 0 and 1. Without its template the block is dropped as a whole,
    // and the scan still succeeds because the first block was restored.
    eeprom_chain(4095, {kr7300_block(kImage, 0, image_a()), kr7300_block(kPatch, 9, kr7300_patch_list({{0, {1, 2}}}))});
    EXPECT_GE(scan(4095), 0);
    EXPECT_EQ(image(), image_a());
    EXPECT_TRUE(printed("cant find reference eeprom struct 9"));
}

TEST_F(Kr7300Restore, PatchNamingATemplateStartsFromIt)
{
    make_chip();
    Kr7300Image t5;
    t5.u8(0, 2).u8(1, 37).u8(300, 0x44);  // a 6-bit reference: bit 5 travels in header byte 1
    kr7300_template_table table{37, {}};
    kr7300_calibration_image t5_image;
    std::memcpy(t5_image.bytes, t5.bytes.data(), 1088);
    // The table holds pointers, so t5_image has to stay alive for as long as the table is
    // installed.
    table.entries[3] = &t5_image;
    kr7300_template_table_install(&table);

    // The buffer starts with different content, none of which may survive: a patch with a non-zero
    // reference replaces the whole buffer with the template before its records are applied.
    set_image(image_a());
    eeprom_chain(4095, {kr7300_block(kPatch, 37, kr7300_patch_list({{200, {0x99}}}))});
    EXPECT_GE(scan(4095), 0);
    Bytes expect = t5.bytes;
    expect[200] = 0x99;
    EXPECT_EQ(image(), expect);
}

TEST_F(Kr7300Restore, UnknownCodeIsSkipped)
{
    make_chip();
    // The unknown block takes 3 + 6 = 9 bytes, so the scan goes on at 4086 and finds the image
    // there.
    eeprom_chain(4095, {kr7300_block(1, 0, Bytes{1, 2, 3}), kr7300_block(kImage, 0, image_a())});
    EXPECT_GE(scan(4095), 0);
    EXPECT_EQ(image(), image_a());
    EXPECT_TRUE(printed("unknown compression code 1"));
}

TEST_F(Kr7300Restore, WholeImageOfTheWrongSizeEndsTheScanWithFailure)
{
    make_chip();
    // Unlike a bad checksum or an unknown code, which cost just the one block, a whole image of
    // another size fails the entire scan, and the image restored before it does not turn the
    // result into success.
    eeprom_chain(4095, {kr7300_block(kImage, 0, image_a()), kr7300_block(kImage, 0, Bytes(1000, 1))});
    EXPECT_EQ(scan(4095), -1) << "even after a restored block";
    EXPECT_TRUE(printed("EEPROM structure size mismatch memory=1088 eeprom=1000"));
}

// A header of all zeros or all ones ends the chain. Nothing was restored before it, so the result
// is -1.
TEST_F(Kr7300Restore, EndMarkersStopTheChain)
{
    make_chip();
    for (uint8_t fill : {0x00, 0xFF}) {
        chip().eeprom_put_bytes(0, Bytes(4096, fill));
        EXPECT_EQ(scan(4095), -1) << (int)fill;
    }
}

TEST_F(Kr7300Restore, ScanExaminesAtMostOneHundredBlocks)
{
    make_chip();
    std::vector<Bytes> chain;
    // Every block writes its own number to byte 100, so the final value tells how many were
    // applied. Block 101 would leave 101 there.
    for (int i = 1; i <= 101; i++)
        chain.push_back(kr7300_block(kPatch, 0, kr7300_patch_list({{100, {(uint8_t)i}}})));
    eeprom_chain(4095, chain);
    // One record of offset, count and value makes 3 data bytes, plus 6 for header and checksum.
    // The scan therefore ends at 4095 - 900 = 3195.
    const int32_t block = 3 + 6;
    EXPECT_EQ(scan(4095), 4095 - 100 * block);
    EXPECT_EQ(image()[100], 100);
}

/* ---- malformed chains (the image is outside input) ---------------------------------- */

TEST_F(Kr7300Restore, BlockLongerThanTheBufferIsSkippedUnread)
{
    make_chip();
    sim::Kr7300BlockOptions huge;
    huge.length_override = 2047;  // 2053 bytes with header and checksum
    Bytes store = kr7300_store(4096, 4095, {kr7300_block(kPatch, 0, Bytes{0, 1, 0xEE}, huge)});
    Bytes next = kr7300_block(kPatch, 0, kr7300_patch_list({{5, {0x55}}}));
    // The refused block claims addresses 4095 down to 2043, so the next one is written by hand
    // from 2042 down. Finding it shows that the claimed length is still used to step over the
    // block.
    for (size_t k = 0; k < next.size(); k++)
        store[4095 - 2053 - k] = next[k];
    chip().eeprom_put_bytes(0, store);
    chip().bus().set_logging(true);
    EXPECT_EQ(scan(4095), 4095 - 2053 - (int32_t)next.size());
    EXPECT_EQ(image()[5], 0x55);
    EXPECT_EQ(image()[0], 0) << "the bad block's data was not applied";
    EXPECT_TRUE(printed("skipping bad block: length 2047"));
    for (const auto& a : chip().bus().log()) {
        // Covers words 1024 to 2044, which lie wholly inside the refused block. The header sits in
        // words 2047 and 2046 and the next block starts in word 1021, so reads needed for those
        // two do not count.
        const bool inside = a.offset > 0x2000 + 4 * (2046 / 2) && a.offset < 0x2000 + 4 * (4091 / 2);
        EXPECT_FALSE(inside) << "read inside the refused block at word " << (a.offset - 0x2000) / 4;
    }
}

TEST_F(Kr7300Restore, BlockReachingBelowAddressZeroIsRefused)
{
    make_chip();
    Bytes data = kr7300_patch_list({{0, Bytes(250, 0x11)}, {0, Bytes(250, 0x22)}});
    Bytes block = kr7300_block(kPatch, 0, data);  // 510 bytes, but only 400 from the start down
    Bytes store(1024, 0);
    // Block byte k belongs at address 399 - k. The last 110 of the 510 bytes would fall below
    // address 0, and they are left out of the store.
    for (size_t k = 0; k < 400; k++)
        store[399 - k] = block[k];
    chip().otp_put_bytes(true, 0, store);
    // With no room for another block underneath, the scan cannot go on after the refusal and ends
    // with nothing restored.
    EXPECT_EQ(scan(399, KR7300_CAL_SOURCE_OTP), -1);
    EXPECT_EQ(image(), Bytes(1088, 0));
    EXPECT_TRUE(printed("skipping bad block"));
}

struct BadPatch {
    const char* desc;
    Bytes data;
    std::vector<std::pair<uint32_t, uint8_t>> applied;   // image bytes written before the bad record
};

class Kr7300BadPatch : public Kr7300Restore, public ::testing::WithParamInterface<BadPatch> {};

TEST_P(Kr7300BadPatch, StopsAtTheBadRecordKeepingEarlierOnes)
{
    make_chip();
    const Bytes& d = GetParam().data;
    // The records go straight to the decompressor here, without the chain scan and its own checks.
    // It returns 0 at the bad record and does not undo the ones before it.
    EXPECT_EQ(kr7300_uncompress_block(kh(), kr_->kh_image.bytes, KR7300_IMAGE_SIZE, d.data(), (uint32_t)d.size()), 0u);
    Bytes expect(1088, 0);
    for (const auto& [offset, value] : GetParam().applied)
        expect[offset] = value;
    EXPECT_EQ(image(), expect);
    EXPECT_TRUE(printed("Bad restore at"));
}

// Four empty records of 255 move the position to 1020. Adding 68 gives 1088, one past the last
// image byte, so nothing is written. Adding 67 gives 1087, where a single byte still fits; the
// position is then 1088, and the two-byte record that follows is refused.
const BadPatch kBadPatches[] = {
    {"count runs past the data", {0, 1, 0x11, 3, 5, 0xAA, 0xBB}, {{0, 0x11}}},
    {"record cut after its offset", {0, 1, 0x11, 3}, {{0, 0x11}}},
    {"spot past the image", {255, 0, 255, 0, 255, 0, 255, 0, 68, 2, 1, 2}, {}},
    {"one byte past the image", {255, 0, 255, 0, 255, 0, 255, 0, 67, 1, 9, 0, 2, 7, 7}, {{1087, 9}}},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300BadPatch, ::testing::ValuesIn(kBadPatches));

TEST_F(Kr7300Restore, BlockWithARecordOutsideTheImageStillCountsAsRestored)
{
    make_chip();
    // The records fit the block's data, so the block itself is accepted. The first leaves the
    // position at 1, four steps of 255 bring it to 1021, and 70 more give 1091, outside the image.
    // Byte 0 stays written and the scan reports success.
    eeprom_chain(4095, {kr7300_block(kPatch, 0, Bytes{0, 1, 0x11, 255, 0, 255, 0, 255, 0, 255, 0, 70, 1, 0xAA})});
    EXPECT_GE(scan(4095), 0);
    EXPECT_EQ(image()[0], 0x11);
    EXPECT_TRUE(printed("Bad restore at"));
}

struct OverrunCase {
    const char* desc;
    Bytes data;
};

class Kr7300PatchOverrun : public Kr7300Restore, public ::testing::WithParamInterface<OverrunCase> {};

// In a chain the record lengths are checked against the block's data before anything is changed.
// The same kind of data given directly to kr7300_uncompress_block would keep its first record;
// here not even that is applied.
TEST_P(Kr7300PatchOverrun, BlockIsSkippedAsABadBlockBeforeAnyPatch)
{
    make_chip();
    kr7300_template_table table{2, {}};
    kr7300_calibration_image t7;
    std::memset(t7.bytes, 0x77, sizeof t7.bytes);
    // Byte 1 is the identifier that reference 7 is matched against. The 0x77 filling would show up
    // in the image if the template were copied before the check.
    t7.bytes[1] = 7;
    table.entries[0] = &t7;
    kr7300_template_table_install(&table);
    // Reference 0 patches the buffer as it stands, while reference 7 would first load t7. The
    // refusal must come before either step.
    for (uint32_t reference : {0u, 7u}) {
        set_image(image_a());
        eeprom_chain(4095, {kr7300_block(kPatch, reference, GetParam().data)});
        EXPECT_EQ(scan(4095), -1) << "reference " << reference;
        EXPECT_EQ(image(), image_a()) << "neither the template nor any record was applied";
    }
    EXPECT_TRUE(printed("skipping bad block: patch records run past its data"));
}

INSTANTIATE_TEST_SUITE_P(Table, Kr7300PatchOverrun,
                         ::testing::Values(OverrunCase{"count past the data", {0, 1, 0x11, 3, 9, 0xAA}},
                                           OverrunCase{"record cut after its offset", {0, 1, 0x11, 3}},
                                           OverrunCase{"count with no bytes", {5, 1}}));

/* ---- the stores in order ---------------------------------------------------------- */

Bytes flash_with(const Bytes& image)
{
    // The calibration image sits 4096 bytes into the flash, and everything before it reads 0xFF,
    // as erased flash does.
    Bytes f(4096 + 1088, 0xFF);
    std::copy(image.begin(), image.end(), f.begin() + 4096);
    return f;
}

struct FlashCase {
    const char* desc;
    uint8_t byte0, byte1;
    bool no_flash_data;     // kh_flags bit 0
    bool accepted;
};

class Kr7300Flash : public Kr7300Restore, public ::testing::WithParamInterface<FlashCase> {};

TEST_P(Kr7300Flash, OnlyAVersionTwoImageIsTaken)
{
    const FlashCase& c = GetParam();
    make_chip(0x280, 3, true, c.no_flash_data ? 0 : 1);
    Bytes img = image_a();
    img[0] = c.byte0;
    img[1] = c.byte1;
    chip().flash() = flash_with(img);
    // Ask for the mapping after the contents have been assigned, so that it refers to the data
    // this case set up.
    kr_->flash_image = chip().flash_mapping();
    // The buffer starts with image_b, so both outcomes are visible: an accepted copy replaces it
    // and a refused one leaves it whole.
    set_image(image_b());

    int32_t r = kr7300_image_restore_flash(kh(), kr_->kh_image.bytes, KR7300_IMAGE_SIZE);
    if (c.accepted) {
        EXPECT_EQ(r, 1088);
        EXPECT_EQ(image(), img);
    } else {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(image(), image_b()) << "a refused copy leaves the image alone";
    }
}

// Every refused row changes one thing from the accepted first row. Byte 0 must be exactly 2, byte
// 1 must be neither 0 nor 0xFF, and the configuration must offer flash data.
const FlashCase kFlashCases[] = {
    {"version 2", 2, 7, false, true},
    {"version 3", 3, 7, false, false},
    {"version 0", 0, 7, false, false},
    {"identifier 0xFF", 2, 0xFF, false, false},
    {"identifier 0", 2, 0, false, false},
    {"no flash data configured", 2, 7, true, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Flash, ::testing::ValuesIn(kFlashCases));

TEST_F(Kr7300Restore, FlashFollowsAnEmptyEeprom)
{
    make_chip(0x280, 3, true, 1);
    chip().flash() = flash_with(image_a());
    kr_->flash_image = chip().flash_mapping();
    // For flash the result is the number of bytes copied, not an address as in a chain scan, and
    // the recorded calibration address is 0.
    EXPECT_EQ(restore(), 1088);
    EXPECT_EQ(kr_->calibration_source, KR7300_CAL_SOURCE_FLASH);
    EXPECT_EQ(kr_->calibration_address, 0);
    EXPECT_EQ(image(), image_a());
}

TEST_F(Kr7300Restore, FlashWithoutAMappingIsNoImage)
{
    // Flash data is configured, but flash_image is not assigned as it is in the other flash tests.
    make_chip(0x280, 3, true, 1);
    EXPECT_EQ(kr7300_image_restore_flash(kh(), kr_->kh_image.bytes, KR7300_IMAGE_SIZE), -1);
    EXPECT_TRUE(printed("Restoring Cal data from Flash"));
}

TEST_F(Kr7300Restore, Mac240WithoutEepromReadsOtpFrom511)
{
    make_chip(0x240, 1, /*eeprom=*/false);
    otp_chain(511, {kr7300_block(kPatch, 2, kr7300_patch_list({{2, {0x00, 0x0A, 0x4B, 0x45, 0x24, 0x01}}}))});
    ASSERT_EQ(kr7300_image_attach(kh()), KH_OK);
    EXPECT_EQ(kr_->calibration_source, KR7300_CAL_SOURCE_OTP);
    EXPECT_EQ(kr_->calibration_address, 511);
    // The record writes the six MAC bytes at image offset 2. The parameters return them as 16-bit
    // words with the first byte high: 00 0A reads as 0x000A and 24 01 as 0x2401.
    EXPECT_EQ(kr7300_image_param_get(kh(), 4), 0x000Au);
    EXPECT_EQ(kr7300_image_param_get(kh(), 2), 0x2401u);
}

TEST_F(Kr7300Restore, Mac300NeverTriesTheEeprom)
{
    make_chip(0x300, 0);
    // A non-zero top word would make the EEPROM look like a 4 KB part to any probe, so the absence
    // of reads is due to the chip version and not to a blank store.
    chip().eeprom()[2047] = 0x1234;
    otp_chain(1023, {kr7300_block(kPatch, 2, kr7300_patch_list({{40, {0x3F}}}))});
    chip().bus().set_logging(true);
    ASSERT_EQ(kr7300_image_attach(kh()), KH_OK);
    // make_chip had switched this source on, so attach itself must have cleared it.
    EXPECT_EQ(kr_->eeprom_source_enabled, 0u);
    EXPECT_FALSE(touched_eeprom());
    EXPECT_EQ(kr_->calibration_source, KR7300_CAL_SOURCE_OTP);
    EXPECT_EQ(kr_->calibration_address, 1023);
    EXPECT_EQ(kr7300_tuning_caps_param_get(kh()), 0x3F);
}

TEST_F(Kr7300Restore, EarlyMac200RevisionsSkipTheEeprom)
{
    make_chip(0x200, 2);
    kr7300_image_attach(kh());
    EXPECT_EQ(kr_->eeprom_source_enabled, 0u);
    // The second attach runs on the same handle and turns the source back on, so the flags are set
    // afresh from the chip version each time.
    kh()->kh_mac_rev = 3;
    kr7300_image_attach(kh());
    EXPECT_EQ(kr_->eeprom_source_enabled, 1u);
    EXPECT_EQ(kr_->flash_source_enabled, 1u);
    EXPECT_EQ(kr_->otp_source_enabled, 1u);
}

TEST_F(Kr7300Restore, RestrictionAndForcedAddressChooseTheScan)
{
    make_chip();
    eeprom_chain(3000, {kr7300_block(kImage, 0, image_a())});
    otp_chain(1023, {kr7300_block(kPatch, 2, kr7300_patch_list({{40, {0x3F}}}))});
    // Restriction 3 leaves OTP as the one store to search. The EEPROM holds a good chain, yet it
    // must not even be probed for its size.
    kr_->source_restriction = 3;
    chip().bus().set_logging(true);
    EXPECT_GE(restore(), 0);
    EXPECT_FALSE(touched_eeprom()) << "OTP only";
    EXPECT_EQ(kr_->calibration_source, KR7300_CAL_SOURCE_OTP);

    // Restriction 2 selects the EEPROM. The chain begins at 3000, which is neither the top of the
    // part nor 1023, so the forced address is what leads the scan to it.
    kr_->source_restriction = 2;
    kr_->forced_address = 3000;
    EXPECT_GE(restore(), 0);
    EXPECT_EQ(kr_->calibration_source, KR7300_CAL_SOURCE_EEPROM);
    EXPECT_EQ(kr_->calibration_address, 3000);
    EXPECT_EQ(image(), image_a());
}

TEST_F(Kr7300Restore, ForcedAddressIsNotRetriedAt1023)
{
    make_chip();
    eeprom_chain(1023, {kr7300_block(kPatch, 2, kr7300_patch_list({{40, {0x3F}}}))});
    // With no template installed there is nothing to fall back on. Otherwise restore() could
    // succeed from a template, which also reports KR7300_CAL_SOURCE_NONE.
    kr7300_template_table empty{2, {}};
    kr_->source_restriction = 2;
    kr_->forced_address = 2000;
    set_image(image_a());
    kr7300_template_table_install(&empty);
    EXPECT_EQ(restore(), -1);
    EXPECT_EQ(kr_->calibration_source, KR7300_CAL_SOURCE_NONE);
}

/* ---- templates -------------------------------------------------------------------- */

struct TemplateCase {
    const char* desc;
    uint8_t default_id;
    std::vector<std::pair<uint32_t, uint8_t>> entries;   // index, template id
    int expect_id;                                       // -1: none
};

class Kr7300Templates : public Kr7300Restore, public ::testing::WithParamInterface<TemplateCase> {};

TEST_P(Kr7300Templates, FallbackOrderIsDefaultThenGenericThenHighestIndex)
{
    const TemplateCase& c = GetParam();
    make_chip();
    // Sized once before the loop, because the table keeps pointers to the elements and a growing
    // vector would move them.
    std::vector<kr7300_calibration_image> images(c.entries.size());
    kr7300_template_table table{c.default_id, {}};
    for (size_t i = 0; i < c.entries.size(); i++) {
        std::memset(images[i].bytes, 0x10 + (int)i, 1088);
        images[i].bytes[0] = 2;
        // Templates are looked up by this identifier byte, not by their place in the table, so a
        // case can put any identifier at any index.
        images[i].bytes[1] = c.entries[i].second;
        table.entries[c.entries[i].first] = &images[i];
    }
    kr7300_template_table_install(&table);
    set_image(image_a());

    uint32_t status = kr7300_image_attach(kh());  // every store is empty
    if (c.expect_id < 0) {
        EXPECT_EQ(status, KH_STATUS_RESET_FAILED);
        EXPECT_TRUE(printed("No vaid CAL, calling default template"));
        return;
    }
    EXPECT_EQ(status, KH_OK);
    EXPECT_EQ(kr_->calibration_source, KR7300_CAL_SOURCE_NONE);
    EXPECT_EQ(kr_->calibration_address, 0);
    EXPECT_EQ(image()[1], c.expect_id);
}

// In the first row identifier 7 at index 4 wins over the generic 2 at index 1 and over index 9. In
// the second, 2 at index 6 still beats index 9. The table position decides only when both
// identifiers are missing, and index 0 counts as well.
const TemplateCase kTemplateCases[] = {
    {"the default identifier", 7, {{1, 2}, {4, 7}, {9, 3}}, 7},
    {"default absent: the generic one", 7, {{6, 2}, {9, 3}}, 2},
    {"neither: the highest index", 7, {{3, 4}, {8, 5}}, 5},
    {"only index 0", 7, {{0, 9}}, 9},
    {"no template at all", 7, {}, -1},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Templates, ::testing::ValuesIn(kTemplateCases));

// No chip is made, since the lookups work on the installed table alone. Valid indexes are 0 to 9,
// and identifier 0 finds nothing, in line with patches that use reference 0 for "no template".
TEST_F(Kr7300Restore, TemplateLookupsStayInsideTheTable)
{
    EXPECT_EQ(kr7300_template_count(), 10u);
    EXPECT_EQ(kr7300_image_size(), 1088u);
    EXPECT_EQ(kr7300_template_by_index(10), nullptr);
    EXPECT_EQ(kr7300_template_by_index(0xFFFFFFFF), nullptr);
    EXPECT_EQ(kr7300_template_by_id(0), nullptr);
    EXPECT_EQ(kr7300_template_table_current(), &kr7300_builtin_templates);
}

TEST_F(Kr7300Restore, BuiltInTableCarriesTheGenericPlaceholder)
{
    // The default and the generic identifier are both 2 in the built-in table. The patches in
    // these tests that use reference 2 without installing a table depend on this entry.
    EXPECT_EQ(kr7300_builtin_templates.default_id, 2);
    const kr7300_calibration_image* t = kr7300_template_by_id(2);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->bytes[0], 2) << "image version";
    EXPECT_EQ(t->bytes[1], 2) << "template identifier";
}

/* ---- the EEPROM words holding the regulatory domain ------------------------------- */

std::vector<uint16_t> domain_words(const kel_hal* kh)
{
    // Only the first kh_regdomain_word_count entries of the array are copied.
    return std::vector<uint16_t>(kh->kh_regdomain_word, kh->kh_regdomain_word + kh->kh_regdomain_word_count);
}

TEST_F(Kr7300Restore, WholeImageFromEepromNamesTheWordsOfItsDomainCodes)
{
    make_chip();
    // A word number is the byte address divided by two: image byte 28 is at 4063 and byte 29 at
    // 4062, both in word 2031.
    eeprom_chain(4095, {kr7300_block(kImage, 0, image_a())});
    ASSERT_GE(restore(), 0);
    EXPECT_TRUE(kh()->kh_regdomain_words_named);
    // Image byte j lies at 4095 - 4 - j: bytes 28-29 in word 2031, 30-31 in 2030.
    EXPECT_EQ(domain_words(kh()), (std::vector<uint16_t>{2031, 2030}));
}

TEST_F(Kr7300Restore, PatchedDomainCodesNameTheWordsOfThePatch)
{
    make_chip();
    Kr7300Image patched;
    patched.bytes = image_a();
    patched.u16(L::regulatory_domain, 0x1234);
    // The low byte of the code comes first, so 0x1234 is stored as 34 12. The offset must fit in
    // one byte to be reached by a single record.
    const Bytes patch = kr7300_patch_list({{(uint8_t)L::regulatory_domain, {0x34, 0x12}}});
    eeprom_chain(4095, {kr7300_block(kImage, 0, image_a()), kr7300_block(kPatch, 0, patch)});
    ASSERT_GE(restore(), 0);
    ASSERT_EQ(image(), patched.bytes);
    // The patch block starts at 4095 - 1094 = 3001; its record's bytes are
    // data bytes 2 and 3, at 3001 - 4 - 2 = 2995 and 2994: word 1497. Code 1
    // still comes from the whole image (word 2030).
    EXPECT_EQ(domain_words(kh()), (std::vector<uint16_t>{1497, 2030}));
}

TEST_F(Kr7300Restore, ImageFromTemplateOrOtpNamesNoEepromWords)
{
    make_chip(0x280, 3, false);
    ASSERT_GE(restore(), 0);
    EXPECT_EQ(kr_->calibration_source, KR7300_CAL_SOURCE_NONE);
    // The flag is set even though the list is empty, so a reader can tell "no EEPROM word holds
    // the codes" from "not worked out yet".
    EXPECT_TRUE(kh()->kh_regdomain_words_named);
    EXPECT_TRUE(domain_words(kh()).empty());

    // The second restore runs on the same handle. The patch does write a domain code, but its
    // bytes lie in OTP and so must not be reported as EEPROM words.
    otp_chain(1023, {kr7300_block(kPatch, 2, kr7300_patch_list({{(uint8_t)L::regulatory_domain, {0x10, 0}}}))});
    ASSERT_GE(restore(), 0);
    EXPECT_EQ(kr_->calibration_source, KR7300_CAL_SOURCE_OTP);
    EXPECT_TRUE(domain_words(kh()).empty());
}

TEST_F(Kr7300Restore, AttachInstallsTheSpurQueryAndCopiesThePaprdMasks)
{
    make_chip();
    Kr7300Image img = Kr7300Image::typical();
    // Four different values, so that a swapped band or channel width shows. The copies are ordered
    // by band first: 2 GHz HT20 and HT40, then 5 GHz HT20 and HT40.
    img.u32(L::modal_2g + L::modal::paprd_rate_mask_ht20, 0x01000001)
        .u32(L::modal_2g + L::modal::paprd_rate_mask_ht40, 0x02000002)
        .u32(L::modal_5g + L::modal::paprd_rate_mask_ht20, 0x03000003)
        .u32(L::modal_5g + L::modal::paprd_rate_mask_ht40, 0x04000004);
    eeprom_chain(4095, {kr7300_block(kImage, 0, img.bytes)});  // its header makes word 2047 non-zero
    EXPECT_EQ(kr7300_image_attach(kh()), KH_OK);
    EXPECT_EQ(kh()->kh_get_spur_chan, kr7300_spur_channel_none);
    EXPECT_EQ(kr_->kh_paprd_rate_mask[0], 0x01000001u);
    EXPECT_EQ(kr_->kh_paprd_rate_mask[1], 0x02000002u);
    EXPECT_EQ(kr_->kh_paprd_rate_mask[2], 0x03000003u);
    EXPECT_EQ(kr_->kh_paprd_rate_mask[3], 0x04000004u);
}

}  // namespace
