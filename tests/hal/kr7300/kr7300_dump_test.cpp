// kr7300 register dumps and diagnostic requests against the simulated chip:
// which registers each dump reads and writes, in order, the counter
// snapshots, and the family's requests beside the common ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "hal/kel_hal_capability.h"
#include "hal/kr7300/kr7300_dump.h"
#include "hal/kr7300/kr7300_mac.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;

// Runs the register dumps and the family's diagnostic requests on the simulated chip and compares
// the logged reads and writes with the expected ones. Tests restart the log before a call, then
// look at reads(), writes() and the text the dump printed. Counter snapshots live in kr_ and carry
// over from one dump to the next.
class Kr7300Dump : public Kr7300Test {
protected:
    void SetUp() override
    {
        Kr7300Test::SetUp();
        make();
    }
    bool was_read(uint32_t reg) const
    {
        const auto r = reads();
        return std::find(r.begin(), r.end(), reg) != r.end();
    }
};

TEST_F(Kr7300Dump, PrintRegFlagsChooseCountersOrRanges)
{
    struct Case {
        uint32_t flags;
        bool counters, ranges;
    };
    // Bit 0 selects the counters and bit 31 the ranges; the two are independent, so both and
    // neither are tried as well.
    const Case cases[] = {{0x1, true, false}, {0x80000000u, false, true}, {0x80000001u, true, true}, {0, false, false}};
    for (const Case& c : cases) {
        // Snapshots outlast a dump. Without this reset the values stored by the first case would
        // still be nonzero in the ranges-only case and fail its check.
        memset(kr_->kh_print_reg_counters, 0, sizeof kr_->kh_print_reg_counters);
        chip().set_counter(KR_TFCNT, 0x1234);
        log_registers();
        kr7300_print_reg(kh(), c.flags);
        // 0x80D0 is read first whatever the flags are, even 0, so the list of reads is never empty
        // here.
        EXPECT_EQ(reads().front(), 0x80D0u) << std::hex << c.flags;
        EXPECT_EQ(was_read(0xE0) && was_read(0xFC), c.counters) << std::hex << c.flags;
        EXPECT_EQ(kr_->kh_print_reg_counters[0] != 0, c.counters) << std::hex << c.flags;
        EXPECT_EQ(was_read(0x8240) && was_read(0x97FC) && was_read(0xA26C) && was_read(0x0840), c.ranges)
            << std::hex << c.flags;
        EXPECT_FALSE(was_read(0x99F4) || was_read(0x8204)) << "ranges end where they end";
        EXPECT_TRUE(writes().empty());
    }
}

TEST_F(Kr7300Dump, FirstCounterDumpTakesRawValuesThenDifferences)
{
    chip().set_counter(KR_TFCNT, 100);
    chip().set_counter(KR_RFCNT, 200);
    chip().set_counter(KR_RCCNT, 300);
    chip().set_counter(KR_CCCNT, 400);
    kr7300_print_reg(kh(), KR7300_PRINT_REG_COUNTERS);
    EXPECT_EQ(kr_->kh_print_reg_counters[0], 100u);
    EXPECT_EQ(kr_->kh_print_reg_counters[3], 400u);
    chip().set_counter(KR_CCCNT, 450);
    kr7300_print_reg(kh(), KR7300_PRINT_REG_COUNTERS);
    // The snapshot takes the new raw value 450, not the difference of 50, so that the next dump
    // again subtracts from a true counter reading.
    EXPECT_EQ(kr_->kh_print_reg_counters[3], 450u);
    /* the last line printed is DMADBG7: the dump went through to the end */
    EXPECT_NE(std::strstr(kel_hal_print_text(), "DMADBG7"), nullptr);
}

TEST_F(Kr7300Dump, DiagnosticRequests)
{
    add_channel(2412, CHANNEL_G);
    add_channel(5180, CHANNEL_A);
    void* result = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(kh()->kh_get_diag_state(kh(), KR7300_DIAG_CHANNEL_LIST, nullptr, 0, &result, &size));
    // The answer points straight at the handle's own channel table and is no copy; the size is in
    // bytes, here two entries.
    EXPECT_EQ(result, kh()->kh_channels);
    EXPECT_EQ(size, 2 * sizeof(kel_hal_chan_entry));

    const uint32_t flags = KR7300_PRINT_REG_COUNTERS;
    log_registers();
    EXPECT_TRUE(kh()->kh_get_diag_state(kh(), KR7300_DIAG_PRINT_REG, &flags, sizeof flags, &result, &size));
    EXPECT_TRUE(was_read(0xE0));
    log_registers();
    // Two bytes cannot hold the 32-bit flags. The log was restarted just above, so the empty read
    // list proves that the refusal comes before any register access.
    EXPECT_FALSE(kh()->kh_get_diag_state(kh(), KR7300_DIAG_PRINT_REG, &flags, 2, &result, &size))
        << "a short argument is refused";
    EXPECT_TRUE(reads().empty());

    EXPECT_FALSE(kh()->kh_get_diag_state(kh(), 99, nullptr, 0, &result, &size));
    EXPECT_FALSE(kh()->kh_get_diag_state(kh(), 31, nullptr, 0, &result, &size));
    uint8_t revisions[16];
    // This request fills a buffer of the caller's, so result must be pointed at one again; the
    // earlier requests left it aimed elsewhere.
    result = revisions;
    size = sizeof revisions;
    EXPECT_TRUE(kh()->kh_get_diag_state(kh(), KH_DIAG_REVISIONS, nullptr, 0, &result, &size))
        << "the common handler answers first";
}

TEST_F(Kr7300Dump, DmaDumpSelectsTheObservationBusAndRunsTheSevenProbesInOrder)
{
    // Both rounds expect the same accesses, so the dump must also work while no current channel is
    // set.
    for (bool with_channel : {true, false}) {
        kh()->kh_curchan = with_channel ? add_channel(with_channel ? 2412 : 2417, CHANNEL_G) : nullptr;
        // Starting from all ones makes every bit the dump clears visible in the values it writes
        // back.
        chip().bus().poke(0xA360, 0xFFFFFFFF);
        chip().bus().poke(0x9C20, 0xFFFC0123);
        log_registers();
        kr7300_dma_reg_dump(kh());
        const auto w = writes();
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.front(), std::make_pair(0x58u, 0x8100u));
        std::vector<std::pair<uint32_t, uint32_t>> probes;
        for (const auto& p : w)
            if (p.first == 0xA360 || p.first == 0xA364)
                probes.push_back(p);
        const uint32_t all = 0xFFFFFFFF;
        // Each probe updates 0xA360 first and then writes its selection to 0xA364. From all ones
        // the first three write 0xFF7FFFFF, the next two 0xFE7BFFFF and the last two 0xFE7FFFFF,
        // so bit 18 must be set again at the sixth probe and not just left cleared.
        const std::vector<std::pair<uint32_t, uint32_t>> want = {
            {0xA360, all & ~(1u << 23)}, {0xA364, 0x1000},
            {0xA360, all & ~(1u << 23)}, {0xA364, 0x1400},
            {0xA360, all & ~(1u << 23)}, {0xA364, 0x3C00},
            {0xA360, all & ~((1u << 23) | (1u << 18) | (1u << 24))}, {0xA364, 0x5005D},
            {0xA360, all & ~((1u << 23) | (1u << 18) | (1u << 24))}, {0xA364, 0x7005D},
            {0xA360, all & ~((1u << 23) | (1u << 24))}, {0xA364, 0x3005D},
            {0xA360, all & ~((1u << 23) | (1u << 24))}, {0xA364, 0x6005D},
        };
        EXPECT_EQ(probes, want) << with_channel;
        EXPECT_EQ(chip().bus().peek(0xA360), all & ~((1u << 23) | (1u << 24))) << "left as the last probe set it";
        const auto r = reads();
        // Three reads here and four of 0xA368 add up to the seven probes.
        EXPECT_EQ(std::count(r.begin(), r.end(), 0x9C20u), 3);
        EXPECT_EQ(std::count(r.begin(), r.end(), 0xA368u), 4);
        for (uint32_t d = 0xE0; d <= 0xFC; d += 4)
            EXPECT_TRUE(was_read(d)) << std::hex << d;
        EXPECT_TRUE(was_read(0x9E1C) && was_read(0xAE1C) && was_read(0x9830) && was_read(0xA830));
        // The per-chain registers are 0x1000 apart, 0x9E1C then 0xAE1C, so a third chain would
        // show up as a read of 0xBE1C.
        EXPECT_FALSE(was_read(0xBE1C)) << "Morvath has two chains";
        EXPECT_NE(std::strstr(kel_hal_print_text(), "0xa368[17:0] = 0x"), nullptr);
    }
}

}  // namespace
