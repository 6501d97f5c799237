// Common diagnostic requests and the register dump, against the simulated
// register bus. The requests come from user mode: malformed ones must be
// refused without touching the chip.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hal/kel_hal.h"
#include "hal/kel_hal_capability.h"
#include "sim/chip/register_bus.h"
#include "tests/fakes/hal_stub_family.h"
#include "tests/support/platform_fixture.h"

namespace {

// Size in bytes of the register range that requests may touch. Registers are 4 bytes wide, so the
// last usable offset is kWindow - 4 = 0x1FFFC.
constexpr uint32_t kWindow = 0x20000;

class HalDiag : public kel_test::PlatformTest {
protected:
    // The handle needs both the base address and the window length, because the diagnostic
    // requests check offsets against kh_reg_window. Logging is switched on last, after the bus and
    // handle are in place.
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_fake::reset_stub_family();
        bus_ = std::make_unique<sim::RegisterBus>(kWindow);
        kh_ = kel_fake::stub_create(KH_MAGIC_KR7300, 0x30, &config_);
        kh_->kh_sh = bus_->base();
        kh_->kh_reg_window = kWindow;
        bus_->set_logging(true);
    }
    void TearDown() override
    {
        // The handle still holds the bus's base address, so it is detached before the bus is
        // destroyed. The platform goes last, in the reverse order of SetUp.
        kel_hal_detach(kh_);
        bus_.reset();
        PlatformTest::TearDown();
    }

    // Sends one request the way a caller would. An empty argument list is passed as a null pointer
    // with length 0. size works both ways: it holds the room in buf on entry and the bytes
    // produced on return.
    bool request(uint32_t req, const std::vector<uint8_t>& args, void* buf, uint32_t* size)
    {
        // The call takes the address of the result pointer and may redirect it to memory of its
        // own. This helper drops the redirected pointer, so tests of such requests call
        // kel_hal_getdiagstate directly.
        void* result = buf;
        return kel_hal_getdiagstate(kh_, req, args.empty() ? nullptr : args.data(), (uint32_t)args.size(),
                                    &result, size);
    }

    // Packs 32-bit values into argument bytes in the machine's own byte order, 4 bytes each. The
    // count matters, since requests check the argument's exact size.
    static std::vector<uint8_t> words(std::initializer_list<uint32_t> w)
    {
        std::vector<uint8_t> out(w.size() * 4);
        memcpy(out.data(), std::data(w), out.size());
        return out;
    }
    // The same with 16-bit values, 2 bytes each: an offset alone gives 2 bytes, and an offset with
    // a value gives 4.
    static std::vector<uint8_t> halves(std::initializer_list<uint16_t> h)
    {
        std::vector<uint8_t> out(h.size() * 2);
        memcpy(out.data(), std::data(h), out.size());
        return out;
    }

    // Counts reads and writes together, so 0 means that a refused request did not reach the chip
    // in either direction.
    size_t bus_accesses() const { return bus_->log().size(); }

    kel_hal_config_block config_{};
    std::unique_ptr<sim::RegisterBus> bus_;
    kel_hal* kh_ = nullptr;
};

// A range includes its end, so 0x8000 to 0x8008 covers three registers. The header packs both
// offsets into one word, 0x8000 << 16 | 0x8008 = 0x80008008, and the result is 4 + 3 x 4 = 16
// bytes.
TEST_F(HalDiag, RegisterDumpOfOneRangeFillsHeaderAndThreeRegisters)
{
    bus_->poke(0x8000, 0xA0);
    bus_->poke(0x8004, 0xA4);
    bus_->poke(0x8008, 0xA8);
    const uint32_t ranges[] = {0x8000, 0x8008};
    uint32_t out[4] = {};
    EXPECT_EQ(kel_hal_getregdump(kh_, ranges, 1, out, sizeof out), 16u);
    EXPECT_EQ(out[0], 0x80008008u);
    EXPECT_EQ(out[1], 0xA0u);
    EXPECT_EQ(out[2], 0xA4u);
    EXPECT_EQ(out[3], 0xA8u);
}

TEST_F(HalDiag, RegisterDumpStopsAtTheCallersRangeCount)
{
    // A buffer larger than the ranges need: the walk must end with the list
    // (the sanitizer catches a read past the two-word array).
    const uint32_t* ranges = new uint32_t[2]{0x10, 0x14};
    std::vector<uint32_t> out(64, 0xEEEEEEEE);
    // One header and the registers 0x10 and 0x14 make 12 bytes, although 256 were offered. out[3]
    // is the first word that must stay untouched.
    EXPECT_EQ(kel_hal_getregdump(kh_, ranges, 1, out.data(), 256), 12u);
    EXPECT_EQ(out[3], 0xEEEEEEEEu);
    delete[] ranges;
}

// A register is written whole or not at all. With 14 bytes, the header and two registers take 12,
// and the last 2 bytes stay unused.
TEST_F(HalDiag, RegisterDumpStopsWhenTheBufferIsFull)
{
    const uint32_t ranges[] = {0x8000, 0x8020, 0x9000, 0x9004};
    std::vector<uint32_t> out(8, 0xEEEEEEEE);
    // 14 bytes: header and two registers; the rest of the range does not fit.
    EXPECT_EQ(kel_hal_getregdump(kh_, ranges, 2, out.data(), 14), 12u);
    EXPECT_EQ(out[3], 0xEEEEEEEEu);
    // Less than 8 bytes left after the first range: no second header.
    const uint32_t two[] = {0x8000, 0x8000, 0x9000, 0x9004};
    // The first range takes 8 of the 15 bytes. The 7 left would hold a header but no register
    // after it, so the second range is not started.
    EXPECT_EQ(kel_hal_getregdump(kh_, two, 2, out.data(), 15), 8u);
}

// A bad range ends the walk instead of being skipped: the third range is valid but is not read,
// and the 8 bytes of the first are still returned. The second range is bad because its end,
// kWindow, is the first offset outside.
TEST_F(HalDiag, RegisterDumpStopsAtARangeOutsideTheWindow)
{
    const uint32_t ranges[] = {0x10, 0x10, kWindow - 4, kWindow, 0x20, 0x20};
    uint32_t out[8] = {};
    EXPECT_EQ(kel_hal_getregdump(kh_, ranges, 3, out, sizeof out), 8u);
    const uint32_t unaligned[] = {0x11, 0x15};
    EXPECT_EQ(kel_hal_getregdump(kh_, unaligned, 1, out, sizeof out), 0u);
    const uint32_t reversed[] = {0x20, 0x10};
    EXPECT_EQ(kel_hal_getregdump(kh_, reversed, 1, out, sizeof out), 0u);
    EXPECT_EQ(bus_accesses(), 1u);  // only the first range was read
}

// The caller supplies no buffer. The request points result at fields inside the handle, starting
// with kh_devid, so the pointer is usable only as long as the handle exists.
TEST_F(HalDiag, RevisionBlockIsHandedOut)
{
    kh_->kh_mac_version = 0x280;
    kh_->kh_mac_rev = 3;
    void* result = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(kel_hal_getdiagstate(kh_, KH_DIAG_REVISIONS, nullptr, 0, &result, &size));
    EXPECT_EQ(result, &kh_->kh_devid);
    EXPECT_EQ(size, 16u);
}

// The pointer handed back is the family's own image, not a copy. A family may leave this slot
// null, and the request must then fail instead of calling it.
TEST_F(HalDiag, CalibrationImageComesFromTheFamily)
{
    kel_fake::stub_chip(kh_).image = std::vector<uint8_t>(1088, 0x5A);
    void* result = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(kel_hal_getdiagstate(kh_, KH_DIAG_EEPROM_IMAGE, nullptr, 0, &result, &size));
    EXPECT_EQ(result, kel_fake::stub_chip(kh_).image.data());
    EXPECT_EQ(size, 1088u);

    kh_->kh_get_eeprom_image = nullptr;  // a family without the slot
    EXPECT_FALSE(kel_hal_getdiagstate(kh_, KH_DIAG_EEPROM_IMAGE, nullptr, 0, &result, &size));
}

// The argument words are start and end pairs. size goes in as 16, the room available, and comes
// back as 12: the header 0x00400044 and two registers.
TEST_F(HalDiag, RegisterDumpRequestUsesArgumentsAsRanges)
{
    bus_->poke(0x40, 0x40404040);
    uint32_t out[4] = {};
    uint32_t size = sizeof out;
    ASSERT_TRUE(request(KH_DIAG_REG_DUMP, words({0x40, 0x44}), out, &size));
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(out[0], 0x00400044u);
    EXPECT_EQ(out[1], 0x40404040u);
}

// Here all ranges are checked before the first read, so one bad range refuses the request although
// the first one is good. kel_hal_getregdump by itself would have returned the part before the bad
// range.
TEST_F(HalDiag, RegisterDumpRequestRefusesBadRangesBeforeReading)
{
    uint32_t out[4] = {};
    uint32_t size = sizeof out;
    EXPECT_FALSE(request(KH_DIAG_REG_DUMP, words({0x40, 0x44, kWindow, kWindow + 8}), out, &size));
    // Three words are 12 bytes, not a multiple of the 8 that a start and end pair takes.
    EXPECT_FALSE(request(KH_DIAG_REG_DUMP, words({0x40, 0x44, 0x48}), out, &size));  // half a range
    EXPECT_FALSE(request(KH_DIAG_REG_DUMP, {}, out, &size));
    EXPECT_FALSE(request(KH_DIAG_REG_DUMP, words({0x40, 0x44}), nullptr, &size));
    EXPECT_EQ(bus_accesses(), 0u);
}

// The argument is a 16-bit offset and the answer a 16-bit word. The refusals cover a failing read
// in the family, an argument of the wrong size and a buffer of 1 byte.
TEST_F(HalDiag, ImageWordReadNeedsTwoByteArgumentAndRoom)
{
    kel_fake::stub_chip(kh_).eeprom[0x10] = 0xBEEF;
    uint16_t word = 0;
    uint32_t size = 2;
    ASSERT_TRUE(request(KH_DIAG_EEPROM_READ, halves({0x10}), &word, &size));
    EXPECT_EQ(word, 0xBEEF);
    EXPECT_EQ(size, 2u);

    // Set again before the refusals, so that they are caused by the argument or the read and not
    // by a lack of room.
    size = 2;
    EXPECT_FALSE(request(KH_DIAG_EEPROM_READ, halves({0x11}), &word, &size));        // read fails
    EXPECT_FALSE(request(KH_DIAG_EEPROM_READ, words({0x10}), &word, &size));         // 4-byte argument
    size = 1;
    EXPECT_FALSE(request(KH_DIAG_EEPROM_READ, halves({0x10}), &word, &size));        // no room
}

// The family lists the offsets that hold the regulatory domain, here 14 and 15, and a write to one
// of them is refused before the family's write slot is called. Offset 16, just past the list, goes
// through.
TEST_F(HalDiag, ImageWordWriteRefusesRegulatoryDomainWords)
{
    kh_->kh_regdomain_words_named = 1;
    kh_->kh_regdomain_word_count = 2;
    kh_->kh_regdomain_word[0] = 14;
    kh_->kh_regdomain_word[1] = 15;
    uint32_t size = 0;
    for (uint16_t off : {14, 15})
        EXPECT_FALSE(request(KH_DIAG_EEPROM_WRITE, halves({off, 0x1234}), nullptr, &size)) << off;
    EXPECT_TRUE(kel_fake::stub_chip(kh_).eeprom_writes.empty());

    ASSERT_TRUE(request(KH_DIAG_EEPROM_WRITE, halves({16, 0x1234}), nullptr, &size));
    ASSERT_EQ(kel_fake::stub_chip(kh_).eeprom_writes.size(), 1u);
    EXPECT_EQ(kel_fake::stub_chip(kh_).eeprom_writes[0], (std::pair<uint32_t, uint16_t>{16, 0x1234}));

    // Offset 16 was accepted a moment ago, so this failure can come only from the family's write
    // slot.
    kel_fake::stub_chip(kh_).eeprom_write_ok = false;  // the slot's answer is passed on
    EXPECT_FALSE(request(KH_DIAG_EEPROM_WRITE, halves({16, 1}), nullptr, &size));
    EXPECT_FALSE(request(KH_DIAG_EEPROM_WRITE, halves({16}), nullptr, &size));      // 2-byte argument
}

// The same kind of protected word as in the test above, but with kc_allow_regdomain_write set the
// request is let through.
TEST_F(HalDiag, ImageWordWriteOfRegulatoryDomainNeedsConfiguration)
{
    kh_->kh_regdomain_words_named = 1;
    kh_->kh_regdomain_word_count = 1;
    kh_->kh_regdomain_word[0] = 0xCA;
    kh_->kh_config.kc_common.kc_allow_regdomain_write = 1;
    uint32_t size = 0;
    EXPECT_TRUE(request(KH_DIAG_EEPROM_WRITE, halves({0xCA, 0x10}), nullptr, &size));
}

// Without the family's list the request cannot tell which words are protected, so it refuses the
// write altogether, and nothing reaches the write slot.
TEST_F(HalDiag, ImageWordWriteIsRefusedWhenTheFamilyNamedNoDomainWords)
{
    uint32_t size = 0;
    EXPECT_FALSE(request(KH_DIAG_EEPROM_WRITE, halves({0x20, 0x10}), nullptr, &size));
    EXPECT_TRUE(kel_fake::stub_chip(kh_).eeprom_writes.empty());
}

struct RegCase {
    uint32_t reg;
    bool ok;
};

// Runs each offset against its own bus, so the log holds just the accesses of that row.
class HalDiagRegister : public HalDiag, public ::testing::WithParamInterface<RegCase> {};

// Writes first, so the read that follows has a known value to find. An accepted offset must be
// written exactly once, and a refused one must leave the log empty.
TEST_P(HalDiagRegister, ReadAndWriteOnlyAlignedOffsetsInsideTheWindow)
{
    const RegCase& c = GetParam();
    uint32_t value = 0;
    uint32_t size = 4;
    EXPECT_EQ(request(KH_DIAG_REG_WRITE, words({c.reg, 0x600DF00D}), nullptr, &size), c.ok);
    EXPECT_EQ(request(KH_DIAG_REG_READ, words({c.reg}), &value, &size), c.ok);
    if (c.ok) {
        EXPECT_EQ(value, 0x600DF00Du);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(bus_->writes_to(c.reg), std::vector<uint32_t>{0x600DF00D});
    } else {
        EXPECT_EQ(bus_accesses(), 0u);
    }
}

// kWindow - 4 is the last register and kWindow the first offset outside. 0xFFFFFFFC is aligned,
// but adding 4 wraps to 0 in 32 bits, so a check of the form offset + 4 <= window would accept it.
INSTANTIATE_TEST_SUITE_P(Table, HalDiagRegister,
                         ::testing::Values(RegCase{0x0, true}, RegCase{0x8000, true}, RegCase{kWindow - 4, true},
                                           RegCase{kWindow, false}, RegCase{kWindow - 2, false},
                                           RegCase{0x8002, false}, RegCase{0xFFFFFFFC, false}));

// A read takes exactly one word and a write exactly two, offset then value. A read also needs room
// for 4 bytes, so a size of 3 is refused before the register is touched.
TEST_F(HalDiag, RegisterRequestsCheckArgumentSizeAndRoom)
{
    uint32_t value = 0;
    uint32_t size = 4;
    EXPECT_FALSE(request(KH_DIAG_REG_READ, words({0x10, 0x10}), &value, &size));
    EXPECT_FALSE(request(KH_DIAG_REG_WRITE, words({0x10}), nullptr, &size));
    size = 3;
    EXPECT_FALSE(request(KH_DIAG_REG_READ, words({0x10}), &value, &size));
    EXPECT_FALSE(request(KH_DIAG_REG_READ, words({0x10}), nullptr, &size));
    EXPECT_EQ(bus_accesses(), 0u);
}

// With a window length of 0 no offset lies inside, so even 0x10, accepted elsewhere, is refused.
TEST_F(HalDiag, WindowOfZeroRefusesRegisterRequests)
{
    kh_->kh_reg_window = 0;
    uint32_t value = 0, size = 4;
    EXPECT_FALSE(request(KH_DIAG_REG_READ, words({0x10}), &value, &size));
    EXPECT_EQ(bus_accesses(), 0u);
}

// The buffer has room for a 64-bit address, so the refusal is not about size, and base must keep
// its 0.
TEST_F(HalDiag, RegisterBaseIsNotHandedOut)
{
    uint64_t base = 0;
    uint32_t size = 8;
    EXPECT_FALSE(request(KH_DIAG_REG_BASE, {}, &base, &size));
    EXPECT_EQ(base, 0u);
}

// Tries both a 2-byte and a 4-byte argument, to show that the refusal does not depend on the
// argument's size.
TEST_F(HalDiag, SetRegulatoryDomainRequestAlwaysFails)
{
    uint32_t size = 0;
    EXPECT_FALSE(request(KH_DIAG_SET_REGDOMAIN, halves({0x10}), nullptr, &size));
    EXPECT_FALSE(request(KH_DIAG_SET_REGDOMAIN, words({0x10}), nullptr, &size));
}

// Takes no argument and narrows the stored domain to 16 bits, so 2 bytes of room are enough.
TEST_F(HalDiag, GetRegulatoryDomainAnswers16Bits)
{
    kh_->kh_regdomain = 0x8348;
    uint16_t rd = 0;
    uint32_t size = 2;
    ASSERT_TRUE(request(KH_DIAG_GET_REGDOMAIN, {}, &rd, &size));
    EXPECT_EQ(rd, 0x8348);
    EXPECT_EQ(size, 2u);
}

TEST_F(HalDiag, UnknownRequestsAndMissingOutputsFail)
{
    uint32_t buf[4];
    uint32_t size = sizeof buf;
    for (uint32_t req : {2u, 12u, 27u, 30u, 1000u})
        EXPECT_FALSE(request(req, {}, buf, &size)) << req;
    void* result = buf;
    // The result pointer and the size pointer are both required, even for a request that succeeds
    // without a buffer.
    EXPECT_FALSE(kel_hal_getdiagstate(kh_, KH_DIAG_REVISIONS, nullptr, 0, nullptr, &size));
    EXPECT_FALSE(kel_hal_getdiagstate(kh_, KH_DIAG_REVISIONS, nullptr, 0, &result, nullptr));
    // A length of 4 with a null argument pointer has to be refused before the argument is read.
    EXPECT_FALSE(kel_hal_getdiagstate(kh_, KH_DIAG_REG_READ, nullptr, 4, &result, &size));  // size, no data
}

}  // namespace
