// Diagnostic requests on the simulated kr7300: the registers whose read
// changes the chip answer 0 without being read, and the image write refuses
// exactly the EEPROM words the image's regulatory domain came from.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hal/kel_hal_capability.h"
#include "hal/kr7300/kr7300_image.h"
#include "sim/kr7300/kr7300_cal_image.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;
using sim::Kr7300Chip;

// Sends diagnostic requests to the simulated chip and judges them by the returned buffer and by
// the register log. Each test prepares chip registers or an EEPROM image, calls request(), then
// checks what the chip saw. A log has to be started before the request whose accesses are
// examined.
class Kr7300Diag : public Kr7300Test {
protected:
    void SetUp() override
    {
        Kr7300Test::SetUp();
        make();
        kh()->kh_reg_window = chip().bus().size();
    }
    bool request(uint32_t req, const std::vector<uint32_t>& args, void* buf, uint32_t* size)
    {
        void* result = buf;
        // The argument length is in bytes, four per word, and an empty list becomes a null pointer
        // with length 0. The handler may redirect result, but that pointer is local, so tests see
        // only what is written into buf.
        return kel_hal_getdiagstate(kh(), req, args.empty() ? nullptr : args.data(), (uint32_t)(4 * args.size()),
                                    &result, size);
    }
    bool read_logged(uint32_t reg)
    {
        for (const auto& a : chip().bus().log())
            if (a.offset == reg && !a.write)
                return true;
        return false;
    }
};

// Each of these would clear interrupt causes or start a store access.
class Kr7300DiagUnreadable : public Kr7300Diag, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(Kr7300DiagUnreadable, RegisterReadAnswersZeroWithoutReadingIt)
{
    chip().bus().poke(GetParam(), 0x12345678);
    log_registers();
    // The filler tells a zero written by the handler from a buffer it never touched.
    uint32_t value = 0xEEEEEEEE;
    uint32_t size = 4;
    ASSERT_TRUE(request(KH_DIAG_REG_READ, {GetParam()}, &value, &size));
    EXPECT_EQ(0u, value);
    EXPECT_TRUE(chip().bus().log().empty());
}

// 0x2000 + 4 * 2047 is 0x3FFC, the last word of the EEPROM window, so both ends of that window are
// covered.
INSTANTIATE_TEST_SUITE_P(Registers, Kr7300DiagUnreadable,
                         ::testing::Values(0xC0u, 0xDCu, 0x2000u, 0x2000u + 4 * 2047, 0x14000u, 0x143FCu, 0x30000u,
                                           0x64000u));

TEST_F(Kr7300Diag, DumpAcrossTheStatusBlockLeavesTheCausesPending)
{
    chip().bus().poke(Kr7300Chip::kImr, 0xFFFFFFFF);
    chip().raise_mac(0x1, 0, 0x80);
    chip().bus().poke(0xBC, 0xB0B0);
    log_registers();
    std::vector<uint32_t> out(2 + (0xE0 - 0xB8) / 4, 0xEEEEEEEE);  // header and 0xB8..0xE0
    uint32_t size = (uint32_t)(4 * out.size());
    ASSERT_TRUE(request(KH_DIAG_REG_DUMP, {0xB8, 0xE0}, out.data(), &size));
    EXPECT_EQ(4 * out.size(), size) << "the dump goes on past them";
    // Register r lands in out[1 + (r - 0xB8) / 4]: 0xBC in out[2], 0xC0 in out[3], 0xDC in
    // out[10]. Skipped registers keep their slot as 0, so later values do not shift.
    EXPECT_EQ(0xB0B0u, out[1 + (0xBC - 0xB8) / 4]);
    EXPECT_EQ(0u, out[1 + (0xC0 - 0xB8) / 4]);
    EXPECT_EQ(0u, out[1 + (0xDC - 0xB8) / 4]);
    EXPECT_TRUE(read_logged(0xBC));
    EXPECT_TRUE(read_logged(0xE0));
    EXPECT_FALSE(read_logged(0xC0));
    EXPECT_FALSE(read_logged(0xDC));
    EXPECT_EQ(0x1u, chip().primary_status() & 0x1) << "the receive cause is still there";
}

TEST_F(Kr7300Diag, ImageWriteRefusesOnlyTheWordsOfTheImagesDomain)
{
    sim::Kr7300Image img = sim::Kr7300Image::typical();
    chip().eeprom_put_bytes(0, sim::kr7300_store(4096, 4095, {sim::kr7300_block(KR7300_BLOCK_CODE_IMAGE, 0, img.bytes)}));
    ASSERT_EQ(KH_OK, kr7300_image_attach(kh()));
    ASSERT_EQ(KR7300_CAL_SOURCE_EEPROM, kr_->calibration_source);
    // Set after the attach, so the line number the write uses does not depend on the image just
    // loaded.
    kr_->kh_image.bytes[kr7300_image_layout::eeprom_write_gpio] = 6;

    const std::vector<uint16_t> before(chip().eeprom().begin(), chip().eeprom().end());
    uint32_t size = 0;
    for (uint16_t word : {2031, 2030}) {
        // The low half is the word index and the high half the data: word 2031 with 0x1234 gives
        // 0x123407EF.
        const uint32_t arg = word | (0x1234u << 16);
        EXPECT_FALSE(request(KH_DIAG_EEPROM_WRITE, {arg}, nullptr, &size)) << word;
    }
    EXPECT_EQ(before, std::vector<uint16_t>(chip().eeprom().begin(), chip().eeprom().end()));

    // 2029 and 2032 border the refused pair, so a refusal one word too wide on either side fails
    // here.
    for (uint16_t word : {100, 2029, 2032}) {
        const uint32_t arg = word | (0xBEEFu << 16);
        EXPECT_TRUE(request(KH_DIAG_EEPROM_WRITE, {arg}, nullptr, &size)) << word;
        EXPECT_EQ(0xBEEF, chip().eeprom()[word]);
    }
}

TEST_F(Kr7300Diag, ImageWriteReachesEveryWordWhenTheImageCameFromElsewhere)
{
    ASSERT_EQ(KH_OK, kr7300_image_attach(kh()));  // an empty EEPROM: the built-in template
    ASSERT_EQ(KR7300_CAL_SOURCE_NONE, kr_->calibration_source);
    kr_->kh_image.bytes[kr7300_image_layout::eeprom_write_gpio] = 6;
    uint32_t size = 0;
    // The same word 2031 that is refused for an EEPROM image is writable here, because the
    // calibration source is not the EEPROM.
    EXPECT_TRUE(request(KH_DIAG_EEPROM_WRITE, {2031u | (0x0101u << 16)}, nullptr, &size));
    EXPECT_EQ(0x0101, chip().eeprom()[2031]);
}

}  // namespace
