// EEPROM and OTP word access of the kr7300 family and the byte readers of
// the calibration stores, against the simulated chip.
#include <gtest/gtest.h>

#include <vector>

#include "hal/kr7300/kr7300_image.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;
namespace L = kr7300_image_layout;

// Exercises word reads and writes of the EEPROM, OTP reads, and the byte readers built over both,
// with the simulated chip acting as the store. Tests fill the chip's arrays, set how long it stays
// busy, make one call and compare the data, the register accesses and the time spent. The helpers
// read the bus log, which has to be switched on before the call under test.
class Kr7300Eeprom : public Kr7300Test {
protected:
    std::vector<sim::RegisterBus::Access> log() const { return chip_->bus().log(); }
    // Keeps the order of the writes but not their values; tests check the values per register with
    // writes_to().
    std::vector<uint32_t> write_offsets() const
    {
        std::vector<uint32_t> w;
        for (const auto& a : chip_->bus().log())
            if (a.write)
                w.push_back(a.offset);
        return w;
    }
    size_t reads_of(uint32_t reg) const
    {
        size_t n = 0;
        for (const auto& a : chip_->bus().log())
            n += !a.write && a.offset == reg;
        return n;
    }
    // Adds up the recorded stalls and also requires each one to be at most 25 us, so a longer
    // pause has to be made of several short ones. Recording must be on beforehand.
    uint32_t stalled_us() const
    {
        uint32_t total = 0;
        for (ULONG s : plat::stalls()) {
            EXPECT_LE(s, 25u);
            total += s;
        }
        return total;
    }
};

TEST_F(Kr7300Eeprom, ReadStartsAtTheWindowAndWaitsForTheBusyBits)
{
    make();
    chip().eeprom()[5] = 0xBEEF;
    chip().set_eeprom_read_busy_polls(3);
    chip().bus().set_logging(true);
    uint16_t v = 0;
    ASSERT_TRUE(kh()->kh_eeprom_read(kh(), 5, &v));
    EXPECT_EQ(v, 0xBEEF);
    ASSERT_GE(log().size(), 2u);
    // Word 5 sits at 0x2000 + 4 * 5 = 0x2014. Reading that address starts the access; the data is
    // then fetched from the status register.
    EXPECT_EQ(log()[0].offset, 0x2014u);
    EXPECT_FALSE(log()[0].write);
    EXPECT_EQ(reads_of(0x4084), 5u) << "three busy, one clear, one for the data";
}

TEST_F(Kr7300Eeprom, OnlyBits16And18MeanBusy)
{
    make();
    int reads = 0;
    chip().bus().on_read(0x4084, [&](uint32_t, uint32_t) -> uint32_t {
        // 0x40000 is bit 18 alone, so two polls look busy. 0xA2ABCD has bits 16 and 18 clear,
        // which ends the wait, and its low 16 bits are the word. With the final read for the data
        // that makes four reads.
        reads++;
        return reads <= 2 ? 0x40000 : 0xA2ABCD;  // bits 17, 19 and 23 do not hold a read back
    });
    uint16_t v = 0;
    ASSERT_TRUE(kr7300_eeprom_read_word(kh(), 0, &v));
    EXPECT_EQ(v, 0xABCD);
    EXPECT_EQ(reads, 4);
}

TEST_F(Kr7300Eeprom, SocVariantReadsItsOwnStatusRegister)
{
    sim::Kr7300ChipConfig cfg;
    cfg.devid = 0x31;
    cfg.mac_version = 0x300;
    make(cfg);
    chip().eeprom()[7] = 0x1234;
    chip().bus().set_logging(true);
    uint16_t v = 0;
    ASSERT_TRUE(kr7300_eeprom_read_word(kh(), 7, &v));
    EXPECT_EQ(v, 0x1234);
    // At least one poll that finds the chip idle and one read for the data.
    EXPECT_GE(reads_of(0x40C4), 2u);
    EXPECT_EQ(reads_of(0x4084), 0u);
}

TEST_F(Kr7300Eeprom, ReadTimesOutAfterAHundredMilliseconds)
{
    sim::Kr7300ChipConfig cfg;
    cfg.eeprom_present = false;
    make(cfg);
    int64_t start = plat::now_us();
    uint16_t v = 0x5A5A;
    EXPECT_FALSE(kr7300_eeprom_read_word(kh(), 0, &v));
    // A timeout leaves the caller's variable as it was.
    EXPECT_EQ(v, 0x5A5A);
    EXPECT_GE(plat::now_us() - start, 100000);
    EXPECT_LT(plat::now_us() - start, 101000);
}

TEST_F(Kr7300Eeprom, WordsBeyondTheWindowAreRefusedWithoutAnAccess)
{
    make();
    chip().bus().set_logging(true);
    uint16_t v = 0;
    EXPECT_FALSE(kr7300_eeprom_read_word(kh(), 2048, &v));
    EXPECT_FALSE(kr7300_eeprom_read_word(kh(), 0xFFFF, &v));
    EXPECT_FALSE(kr7300_eeprom_write(kh(), 2048, 1));
    EXPECT_TRUE(log().empty()) << "0x2000 + 4 x 2048 is the host interface";
    // Word 2047, at 0x3FFC, is the last one allowed. It is read after the log check because this
    // read does reach the bus.
    EXPECT_TRUE(kr7300_eeprom_read_word(kh(), 2047, &v));
}

TEST_F(Kr7300Eeprom, WriteDrivesTheEnableLineLowAroundTheWrite)
{
    make();
    kr_->kh_image.bytes[L::eeprom_write_gpio] = 6;
    // Each GPIO has a five-bit mux field, with GPIO 6 in bits 0 to 4 and GPIO 7 in bits 5 to 9.
    // Clearing only the first turns 0x3FF into 0x3E0.
    chip().bus().poke(0x406C, 0x3FF);     // GPIO 6 and 7 muxed to something else
    chip().bus().poke(0x4048, 0xFFFF);    // every output high
    chip().bus().set_logging(true);
    plat::record_stalls(true);

    EXPECT_TRUE(kh()->kh_eeprom_write(kh(), 9, 0xC0DE));
    EXPECT_EQ(chip().eeprom()[9], 0xC0DE);
    EXPECT_EQ(chip().eeprom_writes_accepted(), 1u);
    // The order matters: mux the pin to GPIO, enable its output, pull it low, write the word at
    // 0x2000 + 4 * 9, then raise the line again. The chip takes the word only while its write
    // enable is low.
    EXPECT_EQ(write_offsets(), (std::vector<uint32_t>{0x406C, 0x4050, 0x4048, 0x2024, 0x4048}));
    EXPECT_EQ(chip().bus().writes_to(0x406C), (std::vector<uint32_t>{0x3E0})) << "GPIO 7's field untouched";
    // Two enable bits per GPIO: 3 << (2 * 6) is 0x3000.
    EXPECT_EQ(chip().bus().writes_to(0x4050), (std::vector<uint32_t>{0x3000}));
    EXPECT_EQ(chip().bus().writes_to(0x4048), (std::vector<uint32_t>{0xFFBF, 0xFFFF}));
    EXPECT_EQ(stalled_us(), 300u) << "three timed pauses";
}

class Kr7300EepromBusyBit : public Kr7300Eeprom, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(Kr7300EepromBusyBit, WriteWaitsWhileAnyOfBits16To19ShowsBusy)
{
    make();
    kr_->kh_image.bytes[L::eeprom_write_gpio] = 6;
    // One busy bit at a time, so a wait that ignored any of the four would end after a single
    // read. The read path differs: it waits on bits 16 and 18 only.
    chip().set_eeprom_write_busy_bits(1u << GetParam());
    chip().set_eeprom_write_busy_polls(3);
    // Counted as a difference, so status reads made before this point do not matter.
    uint32_t before = chip().eeprom_status_reads();
    EXPECT_TRUE(kr7300_eeprom_write(kh(), 9, 0x5A5A));
    EXPECT_EQ(chip().eeprom_status_reads() - before, 4u) << "three busy reads, then the idle one";
}

INSTANTIATE_TEST_SUITE_P(Bits, Kr7300EepromBusyBit, ::testing::Values(16u, 17u, 18u, 19u));

TEST_F(Kr7300Eeprom, WriteStillBusyAfterFiftyThousandReadsFails)
{
    make();
    kr_->kh_image.bytes[L::eeprom_write_gpio] = 3;
    // -1 keeps the chip busy for good, so only the limit on polls can end the wait.
    chip().set_eeprom_write_busy_polls(-1);
    uint32_t before = chip().eeprom_status_reads();
    EXPECT_FALSE(kr7300_eeprom_write(kh(), 1, 0x1111));
    EXPECT_EQ(chip().eeprom_status_reads() - before, 50000u);
    // The failure path has to raise the line too, or the EEPROM would stay open to writes; bit 3
    // belongs to GPIO 3.
    EXPECT_EQ((chip().bus().peek(0x4048) >> 3) & 1, 1u) << "write enable left high";
}

TEST_F(Kr7300Eeprom, SocWriteReachesTheEnableLineThroughTheMap)
{
    sim::Kr7300ChipConfig cfg;
    cfg.devid = 0x31;
    cfg.mac_version = 0x300;
    cfg.eeprom_write_gpio = 8;
    make(cfg);
    kr_->kh_image.bytes[L::eeprom_write_gpio] = 8;
    // On this variant 0x4048 is a mux register, not the output register. A write that used the
    // other chips' offsets would change this marker, which is checked at the end.
    chip().bus().poke(0x4048, 0x12345678);  // the SoC's first output mux register
    chip().bus().set_logging(true);
    EXPECT_TRUE(kr7300_eeprom_write(kh(), 3, 0xABCD));
    EXPECT_EQ(chip().eeprom()[3], 0xABCD) << "the chip saw its write enable";
    // The GPIO registers move on this variant, with the output register at 0x4028, but the EEPROM
    // window does not: word 3 is still at 0x200C.
    EXPECT_EQ(write_offsets(), (std::vector<uint32_t>{0x404C, 0x4030, 0x4028, 0x200C, 0x4028}));
    EXPECT_EQ(chip().bus().peek(0x4048), 0x12345678u);
}

TEST_F(Kr7300Eeprom, GpioSixteenUsesTheSecondEnableRegisterAndTheThirdMux)
{
    sim::Kr7300ChipConfig cfg;
    cfg.eeprom_write_gpio = 16;
    make(cfg);
    kr_->kh_image.bytes[L::eeprom_write_gpio] = 16;
    // Six GPIOs share a mux register, so GPIO 16 is field 4 of the third one, bits 20 to 24, which
    // is 0x1F00000. Only that field is set, hence the 0 written back.
    chip().bus().poke(0x4070, 0x1F00000);
    chip().bus().set_logging(true);
    EXPECT_TRUE(kr7300_eeprom_write(kh(), 0, 0x0102));
    EXPECT_EQ(chip().eeprom()[0], 0x0102);
    EXPECT_EQ(write_offsets(), (std::vector<uint32_t>{0x4070, 0x4054, 0x4048, 0x2000, 0x4048}));
    EXPECT_EQ(chip().bus().writes_to(0x4070), (std::vector<uint32_t>{0}));
    // Sixteen GPIOs fit in one enable register at two bits each, so GPIO 16 takes the lowest two
    // bits of the next one.
    EXPECT_EQ(chip().bus().writes_to(0x4054), (std::vector<uint32_t>{3}));
}

TEST_F(Kr7300Eeprom, EnableLineAboveSixteenIsRefused)
{
    make();
    kr_->kh_image.bytes[L::eeprom_write_gpio] = 17;
    chip().bus().set_logging(true);
    EXPECT_FALSE(kr7300_eeprom_write(kh(), 0, 0x0102));
    // The refusal must come before the first access, so no pin is reconfigured for a line that
    // cannot be used.
    EXPECT_TRUE(log().empty());
}

/* ---- OTP --------------------------------------------------------------------- */

struct OtpPollCase {
    // -1 means done is never shown.
    int64_t busy;   // status reads before done
    bool ok;
    uint32_t status_reads;
};

class Kr7300OtpPoll : public Kr7300Eeprom, public ::testing::WithParamInterface<OtpPollCase> {};

TEST_P(Kr7300OtpPoll, DoneMustBeSeenWithinAThousandReads)
{
    make();
    capture_prints();
    // The bool picks the bank and must match the last argument of kr7300_otp_read below.
    chip().otp(true)[4] = 0xA1B2C3D4;
    chip().set_otp_busy_polls(GetParam().busy);
    uint32_t v = 0;
    EXPECT_EQ(kr7300_otp_read(kh(), 4, &v, true), GetParam().ok);
    EXPECT_EQ(chip().otp_status_reads(), GetParam().status_reads);
    if (GetParam().ok)
        EXPECT_EQ(v, 0xA1B2C3D4u);
    else
        EXPECT_TRUE(printed("kr7300_otp_read: Timed out during OTP Status0 validation"));
}

// With n busy reads, done appears on read n + 1: 998 succeeds on read 999. With 999 it would
// appear on read 1000, which already counts as a timeout, so these two rows pin the limit.
INSTANTIATE_TEST_SUITE_P(Table, Kr7300OtpPoll,
                         ::testing::Values(OtpPollCase{0, true, 1}, OtpPollCase{3, true, 4},
                                           OtpPollCase{998, true, 999}, OtpPollCase{999, false, 1000},
                                           OtpPollCase{-1, false, 1000}));

TEST_F(Kr7300Eeprom, OtpBanksSitWhereTheChipPutsThem)
{
    sim::Kr7300ChipConfig cfg;
    cfg.mac_version = 0x300;
    make(cfg);
    chip().otp(true)[2] = 0x11;
    chip().otp(false)[2] = 0x22;
    chip().bus().set_logging(true);
    uint32_t v = 0;
    ASSERT_TRUE(kr7300_otp_read(kh(), 2, &v, true));
    EXPECT_EQ(v, 0x11u);
    // OTP words are four bytes wide, so word 2 is at 0x30000 + 4 * 2.
    EXPECT_EQ(log()[0].offset, 0x30008u);
    ASSERT_TRUE(kr7300_otp_read(kh(), 2, &v, false));
    EXPECT_EQ(v, 0x22u);
    // Each bank is polled through a status register of its own; the log still covers both reads.
    EXPECT_GE(reads_of(0x3101C), 1u);
    EXPECT_GE(reads_of(0x65F1C), 1u);
}

/* ---- byte readers -------------------------------------------------------------- */

TEST_F(Kr7300Eeprom, EepromBytesComeLowByteFirstWithinBounds)
{
    make();
    chip().eeprom()[10] = 0x2211;
    chip().eeprom()[11] = 0x4433;
    uint8_t b[4] = {};
    ASSERT_TRUE(kr7300_calibration_data_read_eeprom(kh(), 20, b, 4));
    EXPECT_EQ(b[0], 0x11);
    EXPECT_EQ(b[1], 0x22);
    EXPECT_EQ(b[2], 0x33);
    EXPECT_EQ(b[3], 0x44);
    // An odd address takes the high byte of its word: byte 21 is the upper half of word 10.
    ASSERT_TRUE(kr7300_calibration_data_read_eeprom(kh(), 21, b, 1));
    EXPECT_EQ(b[0], 0x22);

    chip().bus().set_logging(true);
    EXPECT_FALSE(kr7300_calibration_data_read_eeprom(kh(), -1, b, 1));
    // The start is in range but the second byte is not, so the check has to include the length.
    EXPECT_FALSE(kr7300_calibration_data_read_eeprom(kh(), 16383, b, 2));
    EXPECT_TRUE(log().empty());
}

TEST_F(Kr7300Eeprom, EepromReaderStopsAtAFailedWord)
{
    make();
    capture_prints();
    uint8_t b[2] = {7, 7};
    // Byte 4095 is the high half of word 2047 and can be read; byte 4096 needs word 2048. The
    // request passes the reader's own bounds check, so the failure comes from the word read.
    EXPECT_FALSE(kr7300_calibration_data_read_eeprom(kh(), 4095, b, 2)) << "word 2048 lies beyond the window";
    EXPECT_TRUE(printed("Unable to read eeprom region"));
}

TEST_F(Kr7300Eeprom, OtpBytesComeByLaneWithinBounds)
{
    make();
    chip().otp(true)[1] = 0x44332211;
    uint8_t b[3] = {};
    // Byte 5 is lane 1 of word 1, so the copy starts at 0x22 and skips the lowest byte.
    ASSERT_TRUE(kr7300_calibration_data_read_otp(kh(), 5, b, 3, true));
    EXPECT_EQ(b[0], 0x22);
    EXPECT_EQ(b[1], 0x33);
    EXPECT_EQ(b[2], 0x44);
    chip().bus().set_logging(true);
    EXPECT_FALSE(kr7300_calibration_data_read_otp(kh(), -4, b, 1, true));
    EXPECT_FALSE(kr7300_calibration_data_read_otp(kh(), 1023, b, 2, true));
    EXPECT_TRUE(log().empty());
}

TEST_F(Kr7300Eeprom, ReadDispatchesOnTheCurrentSource)
{
    make();
    // The two stores hold different bytes at address 0, so the value returned shows which one was
    // read.
    chip().eeprom()[0] = 0x00AA;
    chip().otp(true)[0] = 0xBB;
    uint8_t b = 0;
    kr_->calibration_source = KR7300_CAL_SOURCE_NONE;
    EXPECT_FALSE(kr7300_calibration_data_read(kh(), 0, &b, 1));
    kr_->calibration_source = KR7300_CAL_SOURCE_FLASH;
    EXPECT_FALSE(kr7300_calibration_data_read(kh(), 0, &b, 1)) << "flash is only read whole";
    kr_->calibration_source = KR7300_CAL_SOURCE_EEPROM;
    EXPECT_TRUE(kr7300_calibration_data_read(kh(), 0, &b, 1));
    EXPECT_EQ(b, 0xAA);
    kr_->calibration_source = KR7300_CAL_SOURCE_OTP;
    EXPECT_TRUE(kr7300_calibration_data_read(kh(), 0, &b, 1));
    EXPECT_EQ(b, 0xBB);
}

TEST_F(Kr7300Eeprom, ReadDownGoesBackwardAndKeepsBytesItCannotRead)
{
    make();
    chip().eeprom()[0] = 0x2211;
    kr_->calibration_source = KR7300_CAL_SOURCE_EEPROM;
    uint8_t b[3] = {0xEE, 0xEE, 0xEE};
    // Addresses 1, 0 and -1 go to b[0], b[1] and b[2]. A byte that cannot be read keeps its old
    // value and the call still returns true, so callers cannot detect the gap from the result.
    EXPECT_TRUE(kr7300_calibration_data_read_down(kh(), 1, b, 3));
    EXPECT_EQ(b[0], 0x22);
    EXPECT_EQ(b[1], 0x11);
    EXPECT_EQ(b[2], 0xEE) << "address -1 is refused";
}

}  // namespace
