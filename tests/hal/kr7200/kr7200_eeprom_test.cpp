// The kr7200 calibration image: EEPROM word access on the simulated chip,
// the image attach and its checks, the parameter query and antenna
// configurations of the default layout, the spur getter, the diagnostic
// limits and the routines every layout shares.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hal/kel_hal_capability.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_eeprom_def.h"
#include "platform/sim_control.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using kr7200_test::Kr7200Test;
using I = sim::Kr7200DefaultImage;

/* ---- word access ---------------------------------------------------------------------- */

TEST_F(Kr7200Test, ReadStartsAtTheWindowAndPollsTheStatusUntilIdle)
{
    // Bit 16 alone, bit 18 alone and both together must each keep the read waiting. The chip is
    // rebuilt for each value, so the register log holds a single read.
    for (uint32_t busy_bits : {0x10000u, 0x40000u, 0x50000u}) {
        make_chip();
        chip().eeprom()[0x123] = 0xBEEF;
        chip().set_eeprom_read_busy_bits(busy_bits);
        chip().set_eeprom_read_busy_polls(3);
        new_state();
        log_registers();
        uint16_t w = 0;
        ASSERT_TRUE(kr7200EepromRead(kh(), 0x123, &w)) << std::hex << busy_bits;
        EXPECT_EQ(w, 0xBEEF);
        const auto& log = chip().bus().log();
        ASSERT_FALSE(log.empty());
        EXPECT_FALSE(log.front().write);
        // The address selects a 32-bit slot although an EEPROM word has 16 bits, hence the factor
        // 4: word 0x123 is read at 0x2000 + 0x48C = 0x248C. The value this access returns is not
        // the data; it only starts the read.
        EXPECT_EQ(log.front().offset, 0x2000u + 4 * 0x123);
        // Status and data share the register 0x407C, so everything after the first access has the
        // same offset.
        for (size_t i = 1; i < log.size(); i++)
            EXPECT_EQ(log[i].offset, 0x407Cu);
        EXPECT_EQ(log.size(), 1u + 4 + 1) << "three busy polls, the idle one, the data read";
    }
}

TEST_F(Kr7200Test, ReadThatNeverCompletesFailsAfter100Milliseconds)
{
    make_chip();
    // A count of -1 keeps the status busy for good, so only the time limit in the read can end the
    // loop.
    chip().set_eeprom_read_busy_polls(-1);
    new_state();
    const int64_t start = plat::now_100ns();
    // The seed shows that a failed read leaves the caller's word as it was.
    uint16_t w = 0x5555;
    EXPECT_FALSE(kr7200EepromRead(kh(), 5, &w));
    EXPECT_EQ(w, 0x5555);
    // The clock counts in 100 ns units, so dividing by 10 gives microseconds. The limit is 100000
    // of them, and the upper bound leaves 10 ms for the last poll to overshoot.
    const int64_t waited_us = (plat::now_100ns() - start) / 10;
    EXPECT_GE(waited_us, 100000);
    EXPECT_LT(waited_us, 110000);
}

TEST_F(Kr7200Test, WriteOpensTheWriteProtectionAroundTheWord)
{
    make_chip();
    new_state();
    // All ones make the cleared bits visible: taking bits 15-19 (0xF8000) out of 0xFFFFFFFF leaves
    // 0xFFF07FFF, so a plain overwrite of the register would fail the check below.
    chip().bus().poke(0x4060, 0xFFFFFFFF);
    // The value is 0x3FF, so bit 3 starts high and the low level seen later can only come from the
    // write routine.
    chip().bus().poke(0x4048, 0xFFFFFFFF & ((1u << 10) - 1));
    log_registers();
    ASSERT_TRUE(kr7200EepromWrite(kh(), 0x1F0, 0x1234));
    EXPECT_EQ(chip().eeprom()[0x1F0], 0x1234);
    EXPECT_EQ(chip().eeprom_writes_accepted(), 1u);

    // The order matters as much as the values: host access, pin setup and the low level on GPIO 3
    // must all come before the data word, and the high level must come last. A data write ahead of
    // the low level would meet a protected chip.
    const auto w = writes();
    ASSERT_GE(w.size(), 6u);
    EXPECT_EQ(w[0].first, 0x4054u);
    EXPECT_TRUE(w[0].second & (1u << 17));
    EXPECT_EQ(w[1].first, 0x4060u);
    EXPECT_EQ(w[1].second, 0xFFF07FFFu) << "bits 15-19 cleared, the others kept";
    EXPECT_EQ(w[2].first, 0x404Cu);
    EXPECT_EQ((w[2].second >> 6) & 3, 3u);
    EXPECT_EQ(w[3].first, 0x4048u);
    EXPECT_EQ(w[3].second & 8, 0u) << "GPIO 3 low";
    // Word 0x1F0 lies at 0x2000 + 0x7C0 = 0x27C0. The data goes straight to its own slot in the
    // window, the same address a read of that word would start from.
    EXPECT_EQ(w[4], std::make_pair(0x2000u + 4 * 0x1F0, 0x1234u));
    EXPECT_EQ(w.back().first, 0x4048u);
    EXPECT_EQ(w.back().second & 8, 8u) << "GPIO 3 high again";
    EXPECT_EQ(chip().bus().peek(0x4054) & (1u << 17), 1u << 17) << "host access stays on";
}

TEST_F(Kr7200Test, WriteThatNeverCompletesGivesUpAfter50000PollsWithTheProtectionBackOn)
{
    // Each of the four status bits 16 to 19 is tried alone, so a mask in the write routine that
    // lacks one of them would end the wait early and fail here.
    for (uint32_t bit = 16; bit <= 19; bit++) {
        make_chip();
        chip().set_eeprom_write_busy_polls(-1);
        chip().set_eeprom_write_busy_bits(1u << bit);
        new_state();
        const uint32_t reads_before = chip().eeprom_status_reads();
        EXPECT_FALSE(kr7200EepromWrite(kh(), 7, 0xAAAA)) << bit;
        // The write is bounded by a number of polls, unlike the read, which is bounded by time.
        // The counter is compared as a difference, so status reads made while the state was set up
        // do not count.
        EXPECT_EQ(chip().eeprom_status_reads() - reads_before, 50000u) << bit;
        // GPIO 3 must be high again on the failure path too, or the chip would stay open to later
        // writes.
        EXPECT_EQ(chip().bus().peek(0x4048) & 8, 8u) << bit;
    }
}

/* The window is 2048 words; past it lies the rest of the host interface. */
TEST_F(Kr7200Test, WordsOutsideTheWindowAreRefusedWithoutAnAccess)
{
    // Word 2048 would fall on 0x4000, the first register after the window. For 0xFFFFFFFF the
    // 32-bit product 4 * addr wraps to 0xFFFFFFFC and the sum becomes 0x1FFC, just below the
    // window, so the index itself has to be checked before an offset is formed.
    new_state();
    log_registers();
    uint16_t w = 0;
    for (uint32_t addr : {2048u, 2049u, 0xFFFFu, 0xFFFFFFFFu}) {
        EXPECT_FALSE(kh()->kh_eeprom_read(kh(), addr, &w)) << addr;
        EXPECT_FALSE(kh()->kh_eeprom_write(kh(), addr, 1)) << addr;
    }
    EXPECT_TRUE(chip().bus().log().empty());
    // Word 2047 at 0x3FFC is the last valid one. It is read only after the log was found empty,
    // because this access does reach the bus.
    EXPECT_TRUE(kh()->kh_eeprom_read(kh(), 2047, &w));
}

TEST_F(Kr7200Test, DiagnosticsLeaveTheWindowAndTheRegulatoryWordsAlone)
{
    // The image must be attached first, since the attach names the regulatory words that the
    // diagnostic write then refuses.
    put_image(sim::kr7200_default_image());
    ASSERT_NE(attach(), nullptr);
    kh()->kh_reg_window = 0x10000;
    // The four bytes of arguments are the word number followed by the value to store.
    uint16_t args[2] = {0x104, 0x7777};
    void* out = nullptr;
    uint32_t out_size = 0;
    for (uint16_t word : {0x104, 0x105}) {
        args[0] = word;
        EXPECT_FALSE(kel_hal_getdiagstate(kh(), KH_DIAG_EEPROM_WRITE, args, 4, &out, &out_size)) << word;
    }
    // Word 0x106 directly follows the two refused ones, so its success shows that the refusal
    // covers just the pair and does not block EEPROM writes as a whole.
    args[0] = 0x106;
    EXPECT_TRUE(kel_hal_getdiagstate(kh(), KH_DIAG_EEPROM_WRITE, args, 4, &out, &out_size));
    EXPECT_EQ(chip().eeprom()[0x106], 0x7777);
    EXPECT_NE(chip().eeprom()[0x104], 0x7777);

    /* A diagnostic read of the window starts no EEPROM access. */
    const uint32_t reads = chip().eeprom_reads();
    // This is offset 0x2410, the slot of word 0x104. A real bus read there would start an EEPROM
    // access, so the diagnostic call reports success with 0 and leaves the chip's read counter
    // unchanged.
    uint32_t reg = 0x2000 + 4 * 0x104;
    // Seeded with a nonzero value so that the 0 checked below must have been stored by the call.
    uint32_t value = 0xFFFF;
    out = &value;
    out_size = 4;
    EXPECT_TRUE(kel_hal_getdiagstate(kh(), KH_DIAG_REG_READ, &reg, 4, &out, &out_size));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(chip().eeprom_reads(), reads);
}

/* Each layout names its own regulatory-domain words. */
TEST_F(Kr7200Test, RegulatoryWordsOfEachLayout)
{
    // The pairs of MAC version and revision fall into three groups: 0x80 and 0x0C use word 0x104,
    // 0xC0 and 0x140 use 0x44, and 0x180 uses 0x84. The second word is the next one in each case.
    struct Case {
        uint32_t mac, rev;
        uint16_t first;
    } cases[] = {{0x80, 1, 0x104}, {0x0C, 1, 0x104}, {0xC0, 2, 0x44}, {0x140, 0, 0x44}, {0x180, 1, 0x84}};
    for (const auto& c : cases) {
        make_chip(chip_of(c.mac, c.rev));
        // The same default image goes on every chip, whatever layout that chip expects. The result
        // of the attach is therefore not checked; only the word numbers it names matter here.
        put_image(sim::kr7200_default_image());
        new_state();
        kr7200EepromAttach(kh());
        EXPECT_EQ(kh()->kh_regdomain_words_named, 1) << std::hex << c.mac;
        ASSERT_EQ(kh()->kh_regdomain_word_count, 2u);
        EXPECT_EQ(kh()->kh_regdomain_word[0], c.first) << std::hex << c.mac;
        EXPECT_EQ(kh()->kh_regdomain_word[1], c.first + 1) << std::hex << c.mac;
    }
}

/* ---- image attach and checks ------------------------------------------------------------- */

TEST_F(Kr7200Test, ImageIs1628WordsFromEepromWord0x100AndTheMagic)
{
    put_image(sim::kr7200_default_image());
    new_state();
    log_registers();
    ASSERT_EQ(kr7200EepromAttach(kh()), KH_OK);
    // Each EEPROM read touches the window once and then polls 0x407C, so keeping only offsets from
    // 0x2000 up to 0x3FFF leaves one entry per word, in the order the words were asked for.
    std::vector<uint32_t> window_reads;
    for (const auto& a : chip().bus().log())
        if (!a.write && a.offset >= 0x2000 && a.offset < 0x4000)
            window_reads.push_back((a.offset - 0x2000) / 4);
    // 1628 image words and one magic word make 1629 reads. Index 1627 is the last image word,
    // 0x100 + 1627 = 0x75B, and the magic at word 0 follows it.
    ASSERT_EQ(window_reads.size(), 1629u);
    EXPECT_EQ(window_reads.front(), 0x100u);
    EXPECT_EQ(window_reads[1627], 0x100u + 1627);
    EXPECT_EQ(window_reads.back(), 0u) << "the magic is read after the image";
    EXPECT_EQ(kr()->kh_eep_layout, KR7200_LAYOUT_DEFAULT);
    EXPECT_EQ(std::memcmp(kr()->kh_image + 4, sim::kr7200_default_image().bytes.data() + 4, 128), 0);
}

// A case can change the image at two stages. The edit hook sets fields before the EEPROM words are
// built, so the result still has a matching checksum; the after hook alters the finished words and
// can break the magic or the checksum. A null hook changes nothing.
struct CheckCase {
    const char* desc;
    uint32_t expect;
    void (*edit)(I& im);
    bool other_order;
    void (*after)(std::vector<uint16_t>& words);
};

// In the after hooks w[0] is the magic and w[0x100 + n] is image word n. The length field counts
// bytes: 1000 covers words 0 to 499, so a change in word 600 goes unnoticed, while 4000 is more
// than the 3256 bytes of the layout and is cut to them, so a change in word 1627, the last one, is
// still caught.
const CheckCase kChecks[] = {
    {"as written", KH_OK, nullptr, false, nullptr},
    {"the other byte order", KH_OK, nullptr, true, nullptr},
    {"magic in neither order", KH_STATUS_BAD_CHECKSUM, nullptr, false, [](std::vector<uint16_t>& w) { w[0] = 0x1234; }},
    {"other order, magic wrong", KH_STATUS_BAD_CHECKSUM, nullptr, true,
     [](std::vector<uint16_t>& w) { w[0] = 0xA55B; }},
    {"checksum off by one bit", KH_STATUS_BAD_CHECKSUM, nullptr, false,
     [](std::vector<uint16_t>& w) { w[0x100 + 300] ^= 0x0100; }},
    {"major version 13", KH_STATUS_BAD_CHECKSUM, [](I& im) { im.set_version(13, 20); }, false, nullptr},
    {"major version 15", KH_STATUS_BAD_CHECKSUM, [](I& im) { im.set_version(15, 20); }, true, nullptr},
    {"minor version 0", KH_STATUS_BAD_CHECKSUM, [](I& im) { im.set_version(14, 0); }, false, nullptr},
    {"minor version 1", KH_OK, [](I& im) { im.set_version(14, 1); }, false, nullptr},
    {"length 0: nothing summed", KH_STATUS_BAD_CHECKSUM, [](I& im) { im.set16(I::kLength, 0); }, false, nullptr},
    {"length past the layout covers the layout", KH_OK, [](I& im) { im.set16(I::kLength, 4000); }, false, nullptr},
    {"length past the layout: its last word counts", KH_STATUS_BAD_CHECKSUM, [](I& im) { im.set16(I::kLength, 4000); },
     false, [](std::vector<uint16_t>& w) { w[0x100 + 1627] ^= 0x0001; }},
    {"short length: bytes past it not summed", KH_OK, [](I& im) { im.set16(I::kLength, 1000); }, false,
     [](std::vector<uint16_t>& w) { w[0x100 + 600] ^= 0x8001; }},
    {"short length in the other order", KH_OK, [](I& im) { im.set16(I::kLength, 1000); }, true,
     [](std::vector<uint16_t>& w) { w[0x100 + 600] ^= 0x8001; }},
};

TEST_F(Kr7200Test, ImageChecks)
{
    // Each case gets its own chip, image and state, so an edit made for one case cannot leak into
    // the next.
    for (const CheckCase& c : kChecks) {
        make_chip();
        I im = sim::kr7200_default_image();
        if (c.edit)
            c.edit(im);
        std::vector<uint16_t> words = sim::kr7200_eeprom_words(im, c.other_order);
        if (c.after)
            c.after(words);
        chip().eeprom() = words;
        new_state();
        EXPECT_EQ(kr7200EepromAttach(kh()), c.expect) << c.desc;
    }
}

/* An image in the other byte order reads back field for field as written. */
TEST_F(Kr7200Test, OtherByteOrderComesBackFieldForField)
{
    // The fields are a mix of 8, 16 and 32 bits, since each width needs its own treatment when the
    // bytes are reordered. The wider values have unequal bytes, so a missed or doubled swap shows:
    // 0x0123 would come back as 0x2301.
    I im = sim::kr7200_default_image();
    im.set_version(14, 0x0D);
    im.set16(I::kRegDomain, 0x0123);
    im.set16(I::kRegDomain + 2, 0x4567);
    im.set16(I::kRfSilent, 0x0302);
    im.set16(I::kDeviceCapability, 0xABCD);
    im.set8(I::kCapabilityFlags, 0x17);
    im.set8(I::kTxChainMask, 5);
    im.set8(I::kRxChainMask, 7);
    im.set32(I::kModal2G + I::kAntCtrlCommon, 0x11223344);
    im.set32(I::kModal5G + I::kAntCtrlChain + 8, 0xA1B2C3D4);
    im.set16(I::kModal2G + I::kSpurs + 4, 24210);
    im.set8(I::kModal2G + I::kThreshold, 0x2D);
    im.set8(I::kModal2G + I::kModalFlags, 0x80);
    ASSERT_EQ(image_state(im, sim::Kr7200ChipConfig(), true), KH_OK);
    // The assertion stops at the first differing byte, which names the field that went wrong
    // without a failure for each byte after it.
    for (uint32_t off = 4; off < I::kSize; off++)
        ASSERT_EQ(kr()->kh_image[off], im.bytes[off]) << "byte " << off;
}

TEST_F(Kr7200Test, UnreadableImageFailsUnlessRunningWithoutOne)
{
    // The same dead EEPROM gives two results. Normally the attach fails with the reset status;
    // when running without an image is allowed it succeeds and sets kh_emulated_image, so later
    // code can tell that no image was read.
    for (bool allowed : {false, true}) {
        make_chip();
        put_image(sim::kr7200_default_image());
        chip().set_eeprom_read_busy_polls(-1);
        config_.kc_common.kc_run_without_image = allowed;
        new_state();
        EXPECT_EQ(kr7200EepromAttach(kh()), allowed ? KH_OK : KH_STATUS_RESET_FAILED);
        EXPECT_EQ(kr()->kh_emulated_image, allowed ? 1u : 0u);
    }
}

/* From flash the magic is read but not judged. */
TEST_F(Kr7200Test, ImageFromFlashSkipsTheMagicCheck)
{
    std::vector<uint16_t> words = sim::kr7200_eeprom_words(sim::kr7200_default_image());
    // Zero matches the magic in neither byte order. The same kind of damage is refused in kChecks,
    // so the success here depends on the image source set below.
    words[0] = 0x0000;
    chip().eeprom() = words;
    config_.kc_common.kc_image_source = 0;
    new_state();
    EXPECT_EQ(kr7200EepromAttach(kh()), KH_OK);
}

namespace {
// Only word 0, where the magic lies, fails. All other words go through the real read, so the image
// itself loads and the attach gets as far as its checks.
bool fail_magic_read(kel_hal* kh, uint32_t addr, uint16_t* data)
{
    return addr != 0 && kr7200EepromRead(kh, addr, data);
}
}  // namespace

TEST_F(Kr7200Test, FailedMagicReadFailsTheCheck)
{
    put_image(sim::kr7200_default_image());
    new_state();
    // The hook goes in after the state is made and before the attach that uses it. The expected
    // status is the checksum one, not the reset one that an unreadable image gives.
    kh()->kh_eeprom_read = fail_magic_read;
    EXPECT_EQ(kr7200EepromAttach(kh()), KH_STATUS_BAD_CHECKSUM);
}

TEST_F(Kr7200Test, EepromImageIsTheWholeBufferWhateverTheLayout)
{
    new_state();
    for (uint32_t layout : {KR7200_LAYOUT_DEFAULT, KR7200_LAYOUT_4K, KR7200_LAYOUT_7240}) {
        // The layout is set by hand, without an attach. The size stays 1628 * 2 = 3256 bytes and
        // the pointer is the state's own buffer, not a copy, so a caller that writes through it
        // changes the live image.
        kr()->kh_eep_layout = layout;
        void* image = nullptr;
        EXPECT_EQ(kh()->kh_get_eeprom_image(kh(), &image), 3256u) << layout;
        EXPECT_EQ(image, kr()->kh_image) << layout;
    }
}

/* The board's own 5 GHz external-PA bias replaces the image's on a kr7220. */
TEST_F(Kr7200Test, Kr7220BiasOverrideSetsThe5GHzLevelOnly)
{
    // The two override words differ only in bit 8. With 0x102 the bit is set and the low bits
    // replace the image's 3 with 2; with 0x002 it is clear and the 3 stays. MAC version 0x40
    // ignores the override even with the bit set.
    struct Case {
        uint32_t mac;
        uint16_t override_word;
        uint8_t level5, level2;
    } cases[] = {{0x80, 0x102, 2, 1}, {0x80, 0x002, 3, 1}, {0x40, 0x102, 3, 1}};
    for (const auto& c : cases) {
        make_chip(chip_of(c.mac, 1));
        I im = sim::kr7200_default_image();
        im.set8(I::kModal5G + I::kXpaBiasLevel, 3);
        im.set8(I::kModal2G + I::kXpaBiasLevel, 1);
        put_image(im);
        config_.kc_common.kc_xpa_bias_override = c.override_word;
        new_state();
        ASSERT_EQ(kr7200EepromAttach(kh()), KH_OK);
        EXPECT_EQ(kr()->kh_image[I::kModal5G + I::kXpaBiasLevel], c.level5) << std::hex << c.override_word;
        EXPECT_EQ(kr()->kh_image[I::kModal2G + I::kXpaBiasLevel], c.level2);
    }
}

/* ---- parameter query ----------------------------------------------------------------------- */

struct ParamCase {
    // The id picks the parameter and the minor version is the one written into the image, because
    // some parameters exist only from a certain minor version on.
    uint32_t id;
    uint16_t minor;
    uint32_t expect;
};

TEST_F(Kr7200Test, ParameterQueryFollowsTheMinorVersion)
{
    I im = sim::kr7200_default_image();
    // Ids 2, 3 and 4 return this address in pairs of bytes starting from its end, the earlier byte
    // on top: 0xB2C3, 0x7FA1, 0x0003.
    im.set_mac({0x00, 0x03, 0x7F, 0xA1, 0xB2, 0xC3});
    im.set16(I::kRegDomain, 0x0037);
    im.set16(I::kRegDomain + 2, 0x0152);
    im.set16(I::kDeviceCapability, 0x1234);
    im.set8(I::kCapabilityFlags, 0x03);
    im.set16(I::kRfSilent, 0x0009);
    im.set8(I::kTxChainMask, 7);
    im.set8(I::kRxChainMask, 5);
    im.set8(I::kFastClock5G, 1);
    im.set8(I::kRxGainType, 2);
    im.set8(I::kOpenLoop, 4);
    im.set8(I::kTxGainType, 1);
    im.set8(I::kAuxChainMask, 3);
    im.set8(I::kDacSetting5G, 9);
    im.set8(I::kFracN5G, 1);
    im.set8(I::kDeviceType, 0x15);
    // A signed value kept in one byte as 0xFD. The query widens it with its sign, so from minor
    // version 21 on id 27 gives 0xFFFFFFFD; at 20 the field is not used and the answer is the
    // fixed -5, 0xFFFFFFFB.
    im.set8(I::kPowerTableOffset, (uint8_t)-3);
    im.set8(I::kModal5G + I::kChainThreshold, 0x1C);
    im.set8(I::kModal2G + I::kChainThreshold, 0x2C);
    im.set8(I::kModal5G + I::kBiasA, 1);
    im.set8(I::kModal5G + I::kBiasB, 2);
    im.set8(I::kModal2G + I::kBiasA, 3);
    im.set8(I::kModal2G + I::kBiasB, 4);

    // Pairs with the same id straddle the version where a field begins to count: 19 for ids 19 and
    // 21, 20 for id 22, 22 for id 23. Below it the query gives 0 even though the image byte is
    // set. An unknown id such as 0xFFFF also gives 0.
    const ParamCase cases[] = {
        {0, 20, 0x1C},        {1, 20, 0x2C},        {2, 20, 0xB2C3},      {3, 20, 0x7FA1},
        {4, 20, 0x0003},      {5, 20, 0x37},        {6, 20, 0x152},       {7, 20, 0x1234},
        {8, 20, 3},           {9, 20, 9},           {10, 20, 1},          {11, 20, 2},
        {12, 20, 3},          {13, 20, 4},          {14, 20, 20},         {15, 20, 7},
        {16, 20, 5},          {17, 20, 1},          {18, 20, 2},          {19, 19, 1},
        {19, 18, 0},          {20, 20, 1},          {21, 19, 3},          {21, 18, 0},
        {22, 20, 9},          {22, 19, 0},          {23, 22, 1},          {23, 21, 0},
        {24, 20, 0x15},       {25, 20, 0},          {26, 20, 0},          {27, 21, 0xFFFFFFFD},
        {27, 20, 0xFFFFFFFB}, {28, 20, 0},          {31, 20, 0},          {32, 20, 1},
        {33, 20, 0},          {0xFFFF, 20, 0},
    };
    for (const ParamCase& c : cases) {
        // The image is rebuilt and attached again for each case, since the version is part of the
        // checked image.
        im.set_version(14, c.minor);
        ASSERT_EQ(image_state(im, sim::Kr7200ChipConfig()), KH_OK);
        EXPECT_EQ(kr7200EepromGetParam(kh(), c.id), c.expect) << "id " << c.id << " minor " << c.minor;
    }
}

/* The second configuration needs the whole version word at 0x0E0D or
   above and the band's flag: a checked image (major 14) always has the
   word; a buffer kept without a check (no image) may not. */
TEST_F(Kr7200Test, AntennaConfigurationsNeedVersion0E0DAndTheFlag)
{
    // A checked image keeps the major version in the top four bits, so 14.20 is 0xE014 and even
    // 14.1, 0xE001, is far above 0x0E0D. For such images only flag bit 7 decides; 0x0E0C and
    // 0x0E0D test the border itself.
    struct Case {
        uint16_t version;
        uint8_t flags;
        uint8_t count;
        uint32_t status1;
    } cases[] = {{0x0E0C, 0x80, 1, KH_STATUS_NOT_HANDLED},
                 {0x0E0D, 0x80, 2, KH_OK},
                 {0xE014, 0x00, 1, KH_STATUS_NOT_HANDLED},
                 {0xE001, 0x80, 2, KH_OK},
                 {0xE014, 0xFF, 2, KH_OK}};
    I im = sim::kr7200_default_image();
    // One 32-bit word holds both configurations: number 0 is the low half, 0x1234, and number 1
    // the high half, 0xBEEF.
    im.set32(I::kModal2G + I::kAntCtrlCommon, 0xBEEF1234);
    ASSERT_EQ(image_state(im), KH_OK);
    const kel_hal_chan_entry g = entry(2412, CHANNEL_G);
    const kel_hal_chan_entry a = entry(5180, CHANNEL_A);
    for (const auto& c : cases) {
        // The version goes into the attached buffer, low byte first, because the image checks
        // would refuse a major version other than 14.
        kr()->kh_image[I::kVersion] = (uint8_t)c.version;
        kr()->kh_image[I::kVersion + 1] = (uint8_t)(c.version >> 8);
        kr()->kh_image[I::kModal2G + I::kModalFlags] = c.flags;
        EXPECT_EQ(kr7200EepromGetNumAntConfig(kh(), true), c.count) << std::hex << c.version;
        EXPECT_EQ(kr7200EepromGetNumAntConfig(kh(), false), 1) << "5 GHz header has no flag";
        uint32_t v = 0;
        EXPECT_EQ(kr7200EepromGetAntCfg(kh(), &g, 0, &v), KH_OK);
        EXPECT_EQ(v, 0x1234u);
        // Cleared again so that a refused query can be seen to leave the caller's value alone.
        v = 0;
        EXPECT_EQ(kr7200EepromGetAntCfg(kh(), &g, 1, &v), c.status1) << std::hex << c.version;
        EXPECT_EQ(v, c.status1 == KH_OK ? 0xBEEFu : 0u);
        EXPECT_EQ(kr7200EepromGetAntCfg(kh(), &g, 2, &v), KH_STATUS_NOT_HANDLED);
        EXPECT_EQ(kr7200EepromGetAntCfg(kh(), &a, 1, &v), KH_STATUS_NOT_HANDLED);
    }
}

/* Only device 0x29's 0x7894 value, and only when the low byte of the
   version word is above 10. */
TEST_F(Kr7200Test, IniFixupSetsBit22FromPwdclkindOnDevice0x29Only)
{
    // The minor version has 12 bits but only its low byte is compared with 10. 0x10A is 266 as a
    // whole, yet its low byte is 10 and nothing changes; 0x10B has 11 and the fixup applies. There
    // the indicator is 0, so bit 22 is cleared and 0x00400001 becomes 0x00000001 with the other
    // bits kept.
    struct Case {
        uint16_t devid;
        uint16_t minor;
        uint8_t pwd;
        uint32_t reg, in, out;
    } cases[] = {{0x29, 11, 1, 0x7894, 0x00000000, 0x00400000}, {0x29, 10, 1, 0x7894, 0x00000000, 0x00000000},
                 {0x29, 0x10A, 1, 0x7894, 0x00000000, 0x00000000}, {0x29, 0x10B, 0, 0x7894, 0x00400001, 0x00000001},
                 {0x29, 11, 1, 0x7898, 0x00000000, 0x00000000}, {0x2A, 11, 1, 0x7894, 0x00000000, 0x00000000}};
    for (const auto& c : cases) {
        I im = sim::kr7200_default_image();
        im.set_version(14, c.minor);
        im.set8(I::kPwdClkInd, c.pwd);
        sim::Kr7200ChipConfig cfg;
        cfg.devid = c.devid;
        ASSERT_EQ(image_state(im, cfg), KH_OK);
        EXPECT_EQ(kr7200EepromIniFixup(kh(), kr()->kh_image, c.reg, c.in), c.out)
            << std::hex << c.devid << " " << c.minor << " " << c.reg;
    }
}

/* ---- spur getter ------------------------------------------------------------------------------ */

TEST_F(Kr7200Test, SpurGetterByMode)
{
    // Spur entries are 4 bytes apart, so index 1 starts at byte 4 of each band's list.
    I im = sim::kr7200_default_image();
    im.set16(I::kModal5G + I::kSpurs + 4 * 1, 51234);
    im.set16(I::kModal2G + I::kSpurs + 4 * 1, 24321);
    ASSERT_EQ(image_state(im), KH_OK);

    // Mode 0 reports no spur, which is the value 0x8000. Mode 1 takes the configured table and
    // mode 2 the image; a mode outside these, such as 3, counts as no spur as well.
    kh()->kh_config.kc_spur_enable = 0;
    EXPECT_EQ(kh()->kh_get_spur_chan(kh(), 1, true), 0x8000);
    kh()->kh_config.kc_spur_enable = 1;
    // The second index of the table is the band: 0 for 5 GHz, 1 for 2 GHz.
    kh()->kh_config.kc_spur_chans[1][0] = 5900;
    kh()->kh_config.kc_spur_chans[1][1] = 2450;
    EXPECT_EQ(kh()->kh_get_spur_chan(kh(), 1, false), 5900);
    EXPECT_EQ(kh()->kh_get_spur_chan(kh(), 1, true), 2450);
    kh()->kh_config.kc_spur_enable = 2;
    // 51234 does not fit a signed 16-bit value and would turn into -14302, so the getter has to
    // return it unsigned.
    EXPECT_EQ(kh()->kh_get_spur_chan(kh(), 1, false), 51234);
    EXPECT_EQ(kh()->kh_get_spur_chan(kh(), 1, true), 24321);
    EXPECT_EQ(kh()->kh_get_spur_chan(kh(), 5, true), 0x8000) << "five spurs per band";
    kh()->kh_config.kc_spur_enable = 3;
    EXPECT_EQ(kh()->kh_get_spur_chan(kh(), 1, true), 0x8000);

    /* The single-chip layouts keep one list at their own offsets. */
    kh()->kh_config.kc_spur_enable = 2;
    // Spur 2 starts 2 * 4 = 8 bytes into the list, low byte first, so 0x34 and 0x12 read as
    // 0x1234. The list starts at byte 100 in the 4K layout and at 175 in the 7240 one.
    kr()->kh_image[100 + 8] = 0x34;
    kr()->kh_image[100 + 9] = 0x12;
    kr()->kh_image[175 + 8] = 0x78;
    kr()->kh_image[175 + 9] = 0x56;
    kr()->kh_eep_layout = KR7200_LAYOUT_4K;
    EXPECT_EQ(kh()->kh_get_spur_chan(kh(), 2, true), 0x1234);
    kr()->kh_eep_layout = KR7200_LAYOUT_7240;
    EXPECT_EQ(kh()->kh_get_spur_chan(kh(), 2, false), 0x5678);
}

/* ---- shared routines ---------------------------------------------------------------------------- */

TEST(Kr7200Interpolate, StraightLineTruncatedTowardZero)
{
    // The rows follow y1 + (y2 - y1) * (x - x1) / (x2 - x1): for 5180 it is 30 + 6 * 10 / 30 = 32.
    // With 0 and -2 over a span of 3, x = 2 gives -4 / 3, which is -1 and not -2. When x1 equals
    // x2 the result is y1, which avoids a division by zero.
    struct Case {
        uint16_t x, x1, x2;
        int16_t y1, y2, out;
    } cases[] = {
        {2, 0, 4, 5, 7, 6},     {7, 7, 7, 3, 9, 3},       {0, 0, 4, 5, 7, 5},  {4, 0, 4, 5, 7, 7},
        {1, 0, 3, 0, -2, 0},    {2, 0, 3, 0, -2, -1},     {5180, 5170, 5200, 30, 36, 32},
        {2417, 2412, 2422, -10, 10, 0}, {6, 0, 4, 5, 7, 8},  // past x2: extrapolated
    };
    for (const auto& c : cases)
        EXPECT_EQ(kr7200Interpolate(c.x, c.x1, c.x2, c.y1, c.y2), c.out) << c.x << " " << c.x1 << " " << c.x2;
}

TEST(Kr7200LowerUpper, BracketsTheTarget)
{
    const uint8_t list[] = {10, 20, 40, 80};
    // The exact flag means that one index is enough, not that the target is in the list. 5 lies
    // below the first entry and 255 above the last, and both return true with the two indices on
    // that end.
    struct Case {
        uint8_t target;
        bool exact;
        uint16_t lower, upper;
    } cases[] = {{5, true, 0, 0},   {10, true, 0, 0},  {15, false, 0, 1}, {20, true, 1, 1},
                 {39, false, 1, 2}, {40, true, 2, 2},  {79, false, 2, 3}, {80, true, 3, 3},
                 {255, true, 3, 3}};
    for (const auto& c : cases) {
        // The seed 99 is no valid index, so an output left unwritten shows up.
        uint16_t lo = 99, up = 99;
        EXPECT_EQ(kr7200GetLowerUpperIndex(c.target, list, 4, &lo, &up), c.exact) << (int)c.target;
        EXPECT_EQ(lo, c.lower) << (int)c.target;
        EXPECT_EQ(up, c.upper) << (int)c.target;
    }
}

TEST(Kr7200Fbin, BinsBothWays)
{
    // A 2 GHz bin counts 1 MHz steps from 2300, so 112 is 2412. A 5 GHz bin counts 5 MHz steps
    // from 4800, so 76 is 4800 + 380 = 5180.
    EXPECT_EQ(kr7200FbinToFreq(112, true), 2412);
    EXPECT_EQ(kr7200FbinToFreq(76, false), 5180);
    // 255 marks an unused bin and comes back unchanged instead of as a frequency.
    EXPECT_EQ(kr7200FbinToFreq(255, false), 255);
    EXPECT_EQ(kr7200FreqToFbin(2412, true), 112);
    EXPECT_EQ(kr7200FreqToFbin(5180, false), 76);
    // The division drops the remainder: 382 / 5 gives 76, so 5182 falls into the same bin as 5180.
    EXPECT_EQ(kr7200FreqToFbin(5182, false), 76);
}

TEST_F(Kr7200Test, TargetPowersBelowBetweenAboveAndAnEmptyFirstEntry)
{
    new_state();
    /* 2 GHz bins 12 (2312), 112 (2412), 137 (2437), then empty. */
    const TargetPowerHt ht[4] = {{12, {10, 11, 12, 13, 14, 15, 16, 17}},
                                 {112, {20, 22, 24, 26, 28, 30, 32, 34}},
                                 {137, {30, 32, 34, 36, 38, 40, 42, 44}},
                                 {255, {99, 99, 99, 99, 99, 99, 99, 99}}};
    // Between two entries only the powers are computed. At 2422, 10 of the 25 MHz from 2412 to
    // 2437, the first rate gets 20 + 10 * 10 / 25 = 24. The HT40+ rows show the last argument:
    // centred on 2427 the result is 20 + 10 * 15 / 25 = 26, on the control channel 2417 it is 22.
    struct Case {
        uint16_t mhz;
        uint32_t flags;
        bool synth;
        uint8_t bin;
        uint8_t p0, p7;
    } cases[] = {
        {2300, CHANNEL_G, false, 12, 10, 17},           // below the first entry
        {2312, CHANNEL_G, false, 12, 10, 17},
        {2412, CHANNEL_G, false, 112, 20, 34},          // exact
        {2422, CHANNEL_G, false, 0xEE, 24, 38},         // between 2412 and 2437: bin kept
        {2472, CHANNEL_G, false, 137, 30, 44},          // above the last valid entry
        {2417, CHANNEL_G | CHANNEL_HT40PLUS, true, 0xEE, 26, 40},   // synthesiser 2427
        {2417, CHANNEL_G | CHANNEL_HT40PLUS, false, 0xEE, 22, 36},  // control 2417
    };
    for (const auto& c : cases) {
        const kel_hal_chan_entry e = entry(c.mhz, c.flags);
        // 0xEE is none of the table's bins, so finding it afterwards proves that the bin field was
        // not written.
        TargetPowerHt out{0xEE, {}};
        kr7200GetTargetPowers(kh(), &e, ht, 4, &out, 8, c.synth);
        EXPECT_EQ(out.bChannel, c.bin) << c.mhz;
        EXPECT_EQ(out.tPow2x[0], c.p0) << c.mhz;
        EXPECT_EQ(out.tPow2x[7], c.p7) << c.mhz;
    }

    /* A table whose first entry is empty gives that entry, not what lies
       before the table. */
    struct Guarded {
        // This entry sits right in front of the table, so a lookup that stepped back from index 0
        // would return its powers 1 to 4 rather than the expected 7.
        TargetPowerLegacy before;
        TargetPowerLegacy table[2];
    } g = {{1, {1, 2, 3, 4}}, {{255, {7, 7, 7, 7}}, {255, {8, 8, 8, 8}}}};
    const kel_hal_chan_entry e = entry(2412, CHANNEL_G);
    TargetPowerLegacy out{0, {}};
    kr7200GetTargetPowersLeg(kh(), &e, g.table, 2, &out, 4, false);
    EXPECT_EQ(out.bChannel, 255);
    EXPECT_EQ(out.tPow2x[0], 7);

    /* Legacy with the extension centre: an HT40+ channel at 2412 has its
       extension at 2432 (20 MHz spacing). */
    const TargetPowerLegacy leg[2] = {{112, {10, 10, 10, 10}}, {132, {20, 20, 20, 20}}};
    // For legacy rates the last argument selects the extension channel, not the synthesiser centre
    // as for HT. The table has an entry exactly at 2412 and one at 2432, so the answer is a plain
    // 10 or 20 with no interpolation.
    const kel_hal_chan_entry e40 = entry(2412, CHANNEL_G | CHANNEL_HT40PLUS);
    kr7200GetTargetPowersLeg(kh(), &e40, leg, 2, &out, 4, true);
    EXPECT_EQ(out.tPow2x[0], 20);
    kr7200GetTargetPowersLeg(kh(), &e40, leg, 2, &out, 4, false);
    EXPECT_EQ(out.tPow2x[0], 10);
}

}  // namespace
