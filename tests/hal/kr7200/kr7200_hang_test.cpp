// Hang detection and register dumps of the kr7200 family against the
// simulated chip: the hang mask by chip, stable and moving observations,
// the baseband and MAC signatures, the diagnostic register print.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "hal/kr7200/kr7200_hang.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using kr7200_test::Kr7200Test;
using sim::Kr7200Periph;

// Shared by the whole file because the print hook is a plain function; the lines stay until
// capture_print() clears them.
std::vector<std::string> g_lines;

void capture(void*, const char* format, va_list args)
{
    // One call of the hook makes one element, trailing newline included; text beyond 511
    // characters is cut off.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    g_lines.emplace_back(text);
}

class Kr7200HangTest : public Kr7200Test {
protected:
    void start(uint32_t mac, uint32_t rev = 1)
    {
        ASSERT_NE(attach_of(mac, rev), nullptr);
        // Called with no place for the result, for its side effect: it stores kh_hang_mask in the
        // block, as the first test below checks.
        kr7200GetCapabilityMask(kh(), nullptr);
    }
    // The register print's lines from now on.
    void capture_print()
    {
        g_lines.clear();
        // The mask is a bit array of bytes: module 13, for example, would be bit 5 of byte 1.
        kh()->kh_print_module.mask[KH_DBG_PRINT_REG / 8] |= 1u << (KH_DBG_PRINT_REG % 8);
        kh()->kh_print_module.output = capture;
    }
    uint32_t reads_of(uint32_t reg) const
    {
        // Counts only accesses logged since log_registers(), so a test must call that right before
        // the code it measures.
        uint32_t n = 0;
        for (const auto& a : chip_->bus().log())
            n += !a.write && a.offset == reg;
        return n;
    }
    // The debug registers lie 4 bytes apart, so debug(3) is kDmaDebug0 + 12.
    static uint32_t debug(uint32_t n) { return Kr7200Periph::kDmaDebug0 + 4 * n; }
};

TEST_F(Kr7200HangTest, MaskFollowsTheChipsCapabilities)
{
    const struct {
        uint32_t mac, mask;
    } cases[] = {{0x0C, 0x8}, {0x0D, 0x8}, {0x40, 0xB}, {0x80, 0x4}, {0xC0, 0}, {0x140, 0}, {0x180, 0}};
    for (const auto& c : cases) {
        ASSERT_NE(attach_of(c.mac, 1), nullptr) << std::hex << c.mac;
        // A value no chip reports, so the rows expecting 0 prove that the mask was written and not
        // merely left alone.
        uint32_t mask = 0xDEAD;
        kr7200GetCapabilityMask(kh(), &mask);
        EXPECT_EQ(mask, c.mask) << std::hex << c.mac;
        EXPECT_EQ(kr()->kh_hang_mask, c.mask);
        detach();
    }
}

TEST_F(Kr7200HangTest, BasebandHangNeedsAStableKnownObservation)
{
    // A detection reads the register once and then 50 more times. The row with 49 therefore
    // changes at the 51st and last read and is no hang, while the row with 50 would change only at
    // a 52nd read that never comes.
    const struct {
        uint32_t obs;
        int changes_after;   // reads after the first before it moves; -1 stable
        bool hang;
        int counter;         // 1-4, 0 none
    } cases[] = {
        {0x1E0000FF, -1, true, 1},   // bits outside the mask do not matter
        {0x52000B00, -1, true, 2},
        {0x18000B00, -1, true, 3},
        {0x00702410, -1, true, 4},   // bit 4 is outside signature 4's mask
        {0x00000000, -1, false, 0},  // unknown pattern
        {0x1E000000, 30, false, 0},  // moves within the 50 further reads
        {0x1E000000, 49, false, 0},  // moves at the very last read
        {0x1E000000, 50, true, 1},   // moves only after them
    };
    for (const auto& c : cases) {
        start(0x80);
        // The count given to the model includes the first read, hence the + 1: with changes_after
        // 30, 31 reads return obs and the next ones obs ^ 0x100.
        if (c.changes_after < 0)
            chip().periph().set_observation(Kr7200Periph::kPcuObserve, c.obs);
        else
            chip().periph().set_observation(Kr7200Periph::kPcuObserve, c.obs, (uint32_t)c.changes_after + 1,
                                            c.obs ^ 0x100);
        log_registers();
        EXPECT_EQ(kr7200DetectBbHang(kh()), c.hang) << std::hex << c.obs << " " << std::dec << c.changes_after;
        // The table counts signatures from 1 and the array from 0, so counter 2 is
        // kh_hang_count[1]. Checking all four slots shows that a match raises its own counter and
        // no other.
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(kr()->kh_hang_count[i], i + 1 == c.counter ? 1u : 0u) << std::hex << c.obs;
        // The full 51 reads are required only where the value held still throughout; for a moving
        // value the number is left open.
        if (c.changes_after < 0 || c.hang) {
            EXPECT_EQ(reads_of(Kr7200Periph::kPcuObserve), 51u);
        }
        // Detection only observes: it must not write a single register.
        EXPECT_TRUE(writes().empty());
        detach();
    }
}

TEST_F(Kr7200HangTest, CountersOnlyGrow)
{
    start(0x80);
    chip().periph().set_observation(Kr7200Periph::kPcuObserve, 0x52000B00);
    EXPECT_TRUE(kr7200DetectBbHang(kh()));
    // The same unchanged observation is counted again on each call, taking the slot from 1 to 2;
    // detection does not reset it.
    EXPECT_TRUE(kr7200DetectBbHang(kh()));
    EXPECT_EQ(kr()->kh_hang_count[1], 2u);
    /* The MAC detector is not asked on a kr7220. */
    EXPECT_FALSE(kr7200DetectMacHang(kh()));
}

TEST_F(Kr7200HangTest, MacHangSignatures)
{
    // The first kind of signature joins a chain state from debug 4 or 5 with the completion state
    // in debug 6. The second sits wholly in debug 3, with stitch from bit 18, fetch from bit 22
    // and completion from bit 26: 9, 8 and 4 make 0x12240000. One part that differs is enough to
    // lose the match.
    const struct {
        uint32_t dbg3, dbg4, dbg5, dbg6;
        bool hang;
        int counter;
    } cases[] = {
        /* DCU 7's chain state (debug 5 bits 5-9) 6, completion state 1 */
        {0, 0, 6u << 5, 1, true, 5},
        /* DCU 0's chain state in debug 4 counts as well */
        {0, 6, 0, 1, true, 5},
        /* chain state 6 without the completion state */
        {0, 0, 6u << 5, 2, false, 0},
        /* stitch 9, fetch 8, completion 4 */
        {9u << 18 | 8u << 22 | 4u << 26, 0, 0, 0, true, 6},
        /* stitch 9, fetch 8, completion 3: neither */
        {9u << 18 | 8u << 22 | 3u << 26, 0, 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        start(0x0C);
        const uint32_t words[4] = {c.dbg3, c.dbg4, c.dbg5, c.dbg6};
        // words[0] goes to debug 3 and words[3] to debug 6.
        for (uint32_t n = 0; n < 4; n++)
            chip().periph().set_observation(debug(3 + n), words[n]);
        log_registers();
        EXPECT_EQ(kr7200DetectMacHang(kh()), c.hang) << std::hex << c.dbg3 << " " << c.dbg5;
        EXPECT_EQ(kr()->kh_hang_count[4], c.counter == 5 ? 1u : 0u);
        EXPECT_EQ(kr()->kh_hang_count[5], c.counter == 6 ? 1u : 0u);
        // Holds for the rows without a hang too: a stable state is sampled in full on all four
        // registers, whether or not it then matches.
        for (uint32_t n = 3; n <= 6; n++)
            EXPECT_EQ(reads_of(debug(n)), 51u);
        detach();
    }
}

TEST_F(Kr7200HangTest, MovingDmaStateIsNoHang)
{
    start(0x0C);
    chip().periph().set_observation(debug(3), 0);
    chip().periph().set_observation(debug(4), 0);
    // Without the change this would be the first row of the signature table, chain state 6 with
    // completion state 1. The value moves to 7 after 40 reads, inside the 51 that are taken, so
    // neither a hang nor a count may result.
    chip().periph().set_observation(debug(5), 6u << 5, 40, 7u << 5);
    chip().periph().set_observation(debug(6), 1);
    EXPECT_FALSE(kr7200DetectMacHang(kh()));
    EXPECT_EQ(kr()->kh_hang_count[4], 0u);
}

TEST_F(Kr7200HangTest, SignatureComparisonReportsEachPart)
{
    start(0x0C);
    const kr7200_hang_signature sig = {3, 2, {0, 0, 0}, 0xA, 0x5, 0x6};
    // The index is the debug register's number, so sample[3], sample[5] and sample[6] stand for
    // debug 3, 5 and 6.
    uint32_t sample[KR7200_HANG_SAMPLE_WORDS] = {};
    sample[3] = 0xAu << 18 | 0x5u << 22 | 0x6u << 26;
    sample[5] = 3u << 15;   // DCU 9
    sample[6] = 2;
    // The last argument selects the parts to compare and the result holds those that match. With
    // everything matching, each call returns just what it asked for.
    EXPECT_EQ(kr7200CompareHangSignature(kh(), sample, &sig, 0xE3), 0xE3u);
    EXPECT_EQ(kr7200CompareHangSignature(kh(), sample, &sig, 0x21), 0x21u);
    // Two parts are spoiled at once: the chain state moves past the last DCU's field, and the
    // completion field at bit 26 turns from 6 to 7. The result loses 0x01 and 0x80 from 0xE3,
    // which leaves 0x62 for the three parts that still match.
    sample[5] = 3u << 20;   // beyond DCU 9: not a chain state
    sample[3] ^= 1u << 26;
    EXPECT_EQ(kr7200CompareHangSignature(kh(), sample, &sig, 0xE3), 0x62u);
}

TEST_F(Kr7200HangTest, RegisterPrintOfTheDiagnosticRequest)
{
    start(0x80);
    // With the rates at 0 the counters stand still between calls, so the differences below are
    // exact.
    for (auto c : {sim::Kr7200Chip::kTxFrame, sim::Kr7200Chip::kRxFrame, sim::Kr7200Chip::kRxClear,
                   sim::Kr7200Chip::kCycles})
        chip().set_counter_rate(c, 0);
    chip().set_counter(sim::Kr7200Chip::kTxFrame, 100);
    chip().set_counter(sim::Kr7200Chip::kCycles, 1000);
    const uint32_t flags = KR7200_PRINT_REG_COUNTERS;
    // This first request only lays down the samples that the second one subtracts, here 100 and
    // 1000. It runs before capture_print(), so its output is not among the lines checked.
    ASSERT_TRUE(kr7200GetDiagState(kh(), KR7200_DIAG_PRINT_REG, &flags, sizeof flags, nullptr, nullptr));
    chip().set_counter(sim::Kr7200Chip::kTxFrame, 0x150);
    chip().set_counter(sim::Kr7200Chip::kCycles, 0x500);

    capture_print();
    log_registers();
    const uint32_t both = KR7200_PRINT_REG_COUNTERS | KR7200_PRINT_REG_RANGES;
    // Goes through the handle's slot, unlike the direct call above, so the wiring of the slot is
    // tested as well.
    ASSERT_TRUE(kh()->kh_get_diag_state(kh(), KR7200_DIAG_PRINT_REG, &both, sizeof both, nullptr, nullptr));
    auto has = [](const std::string& s) {
        for (const auto& l : g_lines)
            if (l == s)
                return true;
        return false;
    };
    EXPECT_EQ(g_lines.at(0).substr(0, 6), "0x80d0");
    EXPECT_TRUE(has("KR_TFCNT Diff= 0xec\n"));   // 0x150 - 100
    EXPECT_TRUE(has("KR_RFCNT Diff= 0x0\n"));
    EXPECT_TRUE(has("KR_CCCNT Diff= 0x118\n"));  // 0x500 - 1000
    EXPECT_TRUE(has("DMADBG7 = 0x0\n"));
    // The print leaves the new count behind as the base for the next difference.
    EXPECT_EQ(kr()->kh_printreg_samples[0], 0x150u);

    /* every register of the ranges once, the key cache none */
    uint32_t regs = 0;
    // A register line such as "0x80d0 0x00000000" has 18 characters with its newline. The length
    // and the two hex numbers together keep the counter and debug lines out of the count.
    for (const auto& l : g_lines) {
        unsigned reg = 0, value = 0;
        if (l.size() == 18 && std::sscanf(l.c_str(), "0x%x 0x%x", &reg, &value) == 2) {
            regs++;
            EXPECT_FALSE(reg >= 0x8800 && reg <= 0x97FC) << std::hex << reg;
        }
    }
    /* 0x80D0, then the sixteen ranges: 45 + 11 + 1 + 1 + 11 + 11 + 2 + 36 +
       16 + 7 + 39 + 76 + 368 (0x8240-0x87FC) + 125 + 60 + 28 */
    EXPECT_EQ(regs, 838u);
    // The log shows what the printed lines cannot: that a register is read once, and that the key
    // cache between 0x87FC and 0x9800 is not touched at either end.
    for (uint32_t reg : {0x0008u, 0x00B8u, 0x8240u, 0x87FCu, 0x9800u, 0xA26Cu})
        EXPECT_EQ(reads_of(reg), 1u) << std::hex << reg;
    EXPECT_EQ(reads_of(0x8800), 0u);
    EXPECT_EQ(reads_of(0x97FC), 0u);
    EXPECT_TRUE(writes().empty());
}

TEST_F(Kr7200HangTest, DiagnosticRequestNeedsItsFlagsWord)
{
    start(0x80);
    capture_print();
    log_registers();
    const uint32_t flags = KR7200_PRINT_REG_RANGES;
    // Three refusals: a size below the 4-byte word, no word at all, and an unknown request number.
    // Each must come before any print or register access, which the empty lines and log confirm.
    EXPECT_FALSE(kr7200GetDiagState(kh(), KR7200_DIAG_PRINT_REG, &flags, 3, nullptr, nullptr));
    EXPECT_FALSE(kr7200GetDiagState(kh(), KR7200_DIAG_PRINT_REG, nullptr, 4, nullptr, nullptr));
    EXPECT_FALSE(kr7200GetDiagState(kh(), 99, &flags, sizeof flags, nullptr, nullptr));
    EXPECT_TRUE(g_lines.empty());
    EXPECT_TRUE(chip().bus().log().empty());
    /* flags 0: only the one register */
    const uint32_t none = 0;
    EXPECT_TRUE(kr7200GetDiagState(kh(), KR7200_DIAG_PRINT_REG, &none, sizeof none, nullptr, nullptr));
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].substr(0, 6), "0x80d0");
}

TEST_F(Kr7200HangTest, DmaDumpSelectsTheObservationLinesFirst)
{
    start(0x80);
    // Fills the field that starts at bit 10 with 0x3F and also sets bit 9 just below it; the
    // printed 63 shows that the neighbouring bit does not leak in.
    chip().bus().poke(0xA228, 0x3Fu << 10 | 1u << 9);
    log_registers();
    kh()->kh_dma_reg_dump(kh());
    const auto& log = chip().bus().log();
    ASSERT_FALSE(log.empty());
    // The selection has to be the very first access, since reads made before it would show
    // whatever lines were selected earlier. It is also the only write of the dump.
    EXPECT_TRUE(log[0].write);
    EXPECT_EQ(log[0].offset, 0x0058u);
    EXPECT_EQ(log[0].value, 0x8100u);
    EXPECT_EQ(writes().size(), 1u);
    for (uint32_t n = 0; n < 8; n++)
        EXPECT_EQ(reads_of(debug(n)), 1u);
    EXPECT_STREQ(kel_hal_print_text(), "Barker RSSI Thresh = 0x3f (63)\n");
}

}  // namespace
