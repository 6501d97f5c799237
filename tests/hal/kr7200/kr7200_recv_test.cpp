// kr7200 receive on the simulated kr7200: status words into the receive
// status record (a table), the fast path, the filter and PHY-error mask,
// receive DMA stop and abort, EVM selection, the packet-log snapshot, the
// capture records (the PPI ones read back with tshark) and a frame through
// the chip's receive DMA.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hal/kr7200/kr7200_interrupt.h"
#include "hal/kr7200/kr7200_recv.h"
#include "hal/kr7200/kr7200_txq.h"
#include "platform/dma_map.h"
#include "sim/air/pcap_writer.h"
#include "tests/hal/kr7200/kr7200_fixture.h"
#include "tests/support/tshark.h"

namespace {

using kr7200_test::Kr7200Test;

// A descriptor as driver and chip share it: four words ahead of the status, with the buffer
// address in w[1] and the length in w[3], then the status words, so rs(8) is w[12]. The zeroed
// start leaves the done bit, rs8 bit 0, clear until a test sets it. The size is 152 bytes, a
// multiple of the 8-byte alignment, so in a vector the second one starts exactly sizeof(RxDesc)
// after the first.
struct RxDesc {
    alignas(8) uint32_t w[38] = {};
    uint32_t& rs(uint32_t n) { return w[4 + n]; }
};

// Tests start from the state new_state() makes, with no reset, and set handle fields by hand where
// a case depends on them. A failed ASSERT in SetUp keeps gtest from running the test body, so no
// test goes on without a state.
class Kr7200RecvTest : public Kr7200Test {
protected:
    void SetUp() override
    {
        Kr7200Test::SetUp();
        ASSERT_NE(new_state(), nullptr);
        // With this value kr7200SetupRxDesc clears just the done bit of rs8; with 0 it zeroes the
        // status words. DescriptorSetUp checks both.
        kh()->kh_caps.hc_word2 = 0x20;
    }
    uint32_t peek(uint32_t reg) { return chip().bus().peek(reg); }
};

// The other status words are the same in each row, so a difference between two rows comes from rs8
// alone.
TEST_F(Kr7200RecvTest, StatusWordsIntoTheRecord)
{
    struct Case {
        const char* what;
        uint32_t rs8;
        uint32_t ret;
        uint8_t status, phyerr, keyix, flags, aggr, more_aggr;
        int8_t rssi;
    };
    // Bit 0 of rs8 says the chip has finished with the descriptor, bit 1 that the frame is good. A
    // key miss is reported as status 0x40 even with bit 1 set.
    const uint32_t DONE = 1, OK = 2;
    // Bits 9 to 15 of rs8 count as a key index when bit 8 is set; on a PHY error the bits from 8
    // up hold the error code instead. So 1u << 8 | 9u << 9 gives key 9, while 0x16u << 8 on the
    // PHY error row gives code 0x16 and key 255, the value for no key.
    const Case cases[] = {
        {"incomplete", 0, 15, 0x20, 0, 0, 0, 0, 0, 0},
        {"good", DONE | OK, 0, 0, 0, 255, 0, 0, 0, 40},
        {"key index", DONE | OK | 1u << 8 | 9u << 9, 0, 0, 0, 9, 0, 0, 0, 40},
        {"CRC and PHY: only CRC", DONE | 1u << 2 | 1u << 4 | 0x16u << 8, 0, 0x01, 0, 255, 0, 0, 0, 40},
        {"PHY error code", DONE | 1u << 4 | 0x16u << 8, 0, 0x02, 0x16, 255, 0, 0, 0, 40},
        {"decryption", DONE | 1u << 3, 0, 0x08, 0, 255, 0, 0, 0, 40},
        {"MIC", DONE | 1u << 5, 0, 0x10, 0, 255, 0, 0, 0, 40},
        {"key miss", DONE | OK | 1u << 31, 0, 0x40, 0, 255, 0, 0, 0, 40},
        {"post-delimiter CRC", DONE | 1u << 18, 0, 0, 0, 255, 0x20, 0, 0, -128},
        {"pre-delimiter CRC, flags 28 and 30", DONE | OK | 1u << 6 | 1u << 28 | 1u << 30, 0, 0, 0, 255, 0xD0, 0, 0, 40},
        {"aggregate, more", DONE | OK | 1u << 17 | 1u << 16, 0, 0, 0, 255, 0, 1, 1, 40},
    };
    for (const Case& c : cases) {
        RxDesc d;
        d.rs(0) = 0x0B282828;  // chains 40, rate 0x0B
        // The low 12 bits are the length and bit 12 becomes rs_more.
        d.rs(1) = 100 | 1u << 12;
        d.rs(2) = 0xCAFE;
        d.rs(3) = 0x3 | 2u << 8;
        d.rs(4) = 0x28282828;
        // The low three bytes are the extension RSSI of chains 0 to 2, the top byte the combined
        // RSSI.
        d.rs(5) = 5;
        d.rs(8) = c.rs8;
        kel_rx_status rs;
        // A pattern no row expects, so a field the decode forgets to write shows up as 0xEE.
        std::memset(&rs, 0xEE, sizeof rs);
        EXPECT_EQ(kr7200ProcRxDesc(kh(), d.w, 0, nullptr, 0, &rs), c.ret) << c.what;
        EXPECT_EQ(rs.rs_status, c.status) << c.what;
        // For an unfinished descriptor just the return code and status 0x20 are promised; the
        // other fields are not compared.
        if (c.ret)
            continue;
        // The CRC row carries 0x16 in the same bits, but there the CRC error wins and the code
        // means nothing, so it is compared on PHY errors only.
        if (c.status & 0x02) {
            EXPECT_EQ(rs.rs_phyer, c.phyerr) << c.what;
        }
        EXPECT_EQ(rs.rs_keyix, c.keyix) << c.what;
        // The rs3 flags are merged with those of rs8: the pre-delimiter row ends up as 0xD0 | 0x0C
        // = 0xDC.
        EXPECT_EQ(rs.rs_flags, (uint8_t)(c.flags | 0x0C)) << c.what << ": rate flags of rs3 bits 0, 1";
        EXPECT_EQ(rs.rs_isaggr, c.aggr) << c.what;
        EXPECT_EQ(rs.rs_more_aggr, c.more_aggr) << c.what;
        // The post-delimiter CRC row expects -128 here and on each chain below although the
        // descriptor says 40: the decode drops the measured values for such a frame.
        EXPECT_EQ(rs.rs_rssi, c.rssi) << c.what;
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(rs.rs_rssi_ctl[i], c.rssi) << c.what;
            EXPECT_EQ(rs.rs_rssi_ext[i], c.rssi) << c.what;
        }
        EXPECT_EQ(rs.rs_datalen, 100);
        EXPECT_EQ(rs.rs_more, 1);
        EXPECT_EQ(rs.rs_timestamp, 0xCAFEu);
        EXPECT_EQ(rs.rs_rate, 0x0B);
        EXPECT_EQ(rs.rs_antenna, 2);
        EXPECT_EQ(rs.rs_evm[0], 5u);
    }
}

// The rate moves to rs3 only when the MAC version is below 0x40 and the revision is 0; the second
// and third rows each break one of the two conditions. rs0 and rs3 hold different rates, so the
// result tells which word was read.
TEST_F(Kr7200RecvTest, OldChipsTakeTheRateFromRs3)
{
    struct Case {
        const char* what;
        uint32_t mac, rev;
        uint8_t rate;
    };
    const Case cases[] = {
        {"below 0x40, revision 0: rs3", 0x0C, 0, 0x9A},
        {"0x40, revision 0: rs0", 0x40, 0, 0x8B},
        {"below 0x40, revision 1: rs0", 0x0C, 1, 0x8B},
    };
    for (const Case& c : cases) {
        kh()->kh_mac_version = c.mac;
        kh()->kh_mac_rev = c.rev;
        RxDesc d;
        d.rs(0) = 0x8B000000;
        // The field is bits 2 to 9. 0x39A has 0x9A in its low eight bits and two more set bits
        // above them, so too narrow a mask loses 0x80 and a shift off by one gives another value.
        d.rs(3) = 0x39Au << 2;   // the rate's top bit and the bit above the field
        d.rs(8) = 3;
        kel_rx_status rs{};
        kr7200ProcRxDesc(kh(), d.w, 0, nullptr, 0, &rs);
        EXPECT_EQ(rs.rs_rate, c.rate) << c.what;
    }
}

TEST_F(Kr7200RecvTest, LengthAndKeyIndexFieldsToTheirTopBits)
{
    RxDesc d;
    d.rs(1) = 0xFFF;   // the longest length, no more bit
    // Gives 0xFF03: done, good, key valid and all seven index bits, with bit 16 clear right above
    // them.
    d.rs(8) = 3 | 1u << 8 | 0x7Fu << 9;
    kel_rx_status rs{};
    kr7200ProcRxDesc(kh(), d.w, 0, nullptr, 0, &rs);
    EXPECT_EQ(rs.rs_datalen, 0xFFF);
    EXPECT_EQ(rs.rs_more, 0);
    EXPECT_EQ(rs.rs_keyix, 0x7F);
    EXPECT_EQ(rs.rs_more_aggr, 0) << "bit 16 is not the key index's";
}

// kh_cfend_pending goes up by one for each good subframe that has more to follow, keeps its value
// over a subframe with a CRC error, and returns to 0 with the last one. It lives in the handle, so
// the order of the calls matters here.
TEST_F(Kr7200RecvTest, AggregateCountInTheHandle)
{
    RxDesc d;
    kel_rx_status rs{};
    d.rs(8) = 3 | 1u << 17 | 1u << 16;
    kr7200ProcRxDesc(kh(), d.w, 0, nullptr, 0, &rs);
    kr7200ProcRxDesc(kh(), d.w, 0, nullptr, 0, &rs);
    EXPECT_EQ(kh()->kh_cfend_pending, 2);
    d.rs(8) = 1 | 1u << 17 | 1u << 16 | 1u << 2;  // a CRC error leaves it
    kr7200ProcRxDesc(kh(), d.w, 0, nullptr, 0, &rs);
    EXPECT_EQ(kh()->kh_cfend_pending, 2);
    d.rs(8) = 3 | 1u << 17;  // the last subframe
    kr7200ProcRxDesc(kh(), d.w, 0, nullptr, 0, &rs);
    EXPECT_EQ(kh()->kh_cfend_pending, 0);
}

// The fast path compares the receive pointer with the descriptor's bus address, here 0x4000. While
// they match and the next descriptor is not done, it returns before writing to the record.
TEST_F(Kr7200RecvTest, FastPathWaitsWhileTheChipPointsAtTheDescriptor)
{
    RxDesc d, next;
    kel_rx_status rs;
    std::memset(&rs, 0xEE, sizeof rs);
    chip().bus().poke(KR7200_RXDP, 0x4000);
    EXPECT_EQ(kr7200ProcRxDescFast(kh(), d.w, 0x4000, next.w, &rs, nullptr), KH_STATUS_IN_PROGRESS);
    EXPECT_EQ(rs.rs_status, 0xEE) << "untouched";
    /* The chip moved on: processed (here: still incomplete). */
    chip().bus().poke(KR7200_RXDP, 0x4040);
    // The return code is the same as above, so only the record tells the two apart: this time the
    // decode ran and wrote status 0x20.
    EXPECT_EQ(kr7200ProcRxDescFast(kh(), d.w, 0x4000, next.w, &rs, nullptr), KH_STATUS_IN_PROGRESS);
    EXPECT_EQ(rs.rs_status, 0x20);
    /* The next one is done: this one is taken even while pointed at. */
    chip().bus().poke(KR7200_RXDP, 0x4000);
    d.rs(8) = 3;
    // A done bit in the next descriptor proves the chip is past this one, even though the pointer
    // still reads 0x4000.
    next.rs(8) = 1;
    EXPECT_EQ(kr7200ProcRxDescFast(kh(), d.w, 0x4000, next.w, &rs, nullptr), 0u);
}

// A shorter decode that fetches only the key index and a status. The index follows the same rule
// as in the full decode: bit 8 valid, bits 9 to 15 the value, 255 for none.
TEST_F(Kr7200RecvTest, KeyIndexQuery)
{
    RxDesc d;
    uint8_t key = 0, status = 0;
    EXPECT_EQ(kr7200GetRxKeyIdx(kh(), d.w, &key, &status), KH_STATUS_IN_PROGRESS);
    EXPECT_EQ(status, 0x20);
    d.rs(8) = 3 | 1u << 8 | 12u << 9;
    EXPECT_EQ(kr7200GetRxKeyIdx(kh(), d.w, &key, &status), 0u);
    EXPECT_EQ(key, 12);
    EXPECT_EQ(status, 0);
    d.rs(8) = 3 | 1u << 31;
    kr7200GetRxKeyIdx(kh(), d.w, &key, &status);
    EXPECT_EQ(key, 255);
    // For a key miss this query reports 0x20, where kr7200ProcRxDesc reports 0x40. Code that uses
    // both must not compare the two statuses.
    EXPECT_EQ(status, 0x20);
}

TEST_F(Kr7200RecvTest, FilterAndPhyErrorMask)
{
    // The written value is the request plus 0x1400: 0x2100 | 0x1400 = 0x3500. This request also
    // opens the PHY-error mask, and a mask other than zero goes together with bit 0x10 of the
    // receive configuration.
    kr7200SetRxFilter(kh(), 0x2100);
    EXPECT_EQ(peek(KR7200_RX_FILTER), 0x3500u);
    EXPECT_EQ(peek(KR7200_PHY_ERR_MASK), 0x02020020u);
    EXPECT_EQ(peek(KR7200_RXCFG) & 0x10, 0x10u);
    EXPECT_EQ(kr7200GetRxFilter(kh()), 0x3500u);

    // Without PHY-error bits in the request, the mask and bit 0x10 set by the call before must
    // both go back to zero.
    kr7200SetRxFilter(kh(), 0x18003);
    EXPECT_EQ(peek(KR7200_RX_FILTER), 0x9403u) << "bit 15 written, bits above not";
    EXPECT_EQ(peek(KR7200_PHY_ERR_MASK), 0u);
    EXPECT_EQ(peek(KR7200_RXCFG) & 0x10, 0u);

    // Version 0x80 in HOSTAP mode adds 0x4000 on top of the usual 0x1400, so a request of 0x1
    // becomes 0x5401.
    kh()->kh_mac_version = 0x80;
    kh()->kh_opmode = HAL_M_HOSTAP;
    kr7200SetRxFilter(kh(), 0x1);
    EXPECT_EQ(peek(KR7200_RX_FILTER), 0x5401u);
    // Promiscuous mode toggles bit 0x20 alone and keeps the rest of the current filter.
    kr7200PromiscMode(kh(), true);
    EXPECT_EQ(peek(KR7200_RX_FILTER), 0x5421u);
    kr7200PromiscMode(kh(), false);
    EXPECT_EQ(peek(KR7200_RX_FILTER), 0x5401u);
}

// Covers the three ways to stop receiving: the DMA stop, the abort through two bits of
// KR7200_DIAG_SW, and the start and stop of the PCU. For the first two, the simulated chip answers
// after a few polls or, with -1, not at all.
TEST_F(Kr7200RecvTest, ReceiveDmaStopAndAbort)
{
    chip().bus().poke(KR7200_CR, 0x4);
    chip().set_rx_stop_polls(3);
    EXPECT_TRUE(kr7200StopDmaReceive(kh(), 0));
    EXPECT_EQ(kr()->kh_dma_stuck, 0u);

    chip().bus().poke(KR7200_CR, 0x4);
    chip().set_rx_stop_polls(-1);
    const int64_t t0 = plat::now_us();
    EXPECT_FALSE(kr7200StopDmaReceive(kh(), 0));
    EXPECT_GE(plat::now_us() - t0, 10000);
    // The mark outlasts the call: it keeps the next channel change from taking the fast path, and
    // the full reset done instead clears it, as the reset tests check.
    EXPECT_EQ(kr()->kh_dma_stuck, 1u) << "an endless stop marks the DMA stuck";

    // The abort sets bits 0x20 and 0x02000000 and waits for the receiver to go idle. If that does
    // not happen it takes both bits back, so a failed abort does not leave reception blocked.
    chip().dma().set_rx_busy_reads(5);
    EXPECT_TRUE(kr7200SetRxAbort(kh(), true));
    EXPECT_EQ(peek(KR7200_DIAG_SW) & 0x02000020, 0x02000020u);
    EXPECT_TRUE(kr7200SetRxAbort(kh(), false));
    EXPECT_EQ(peek(KR7200_DIAG_SW) & 0x02000020, 0u);
    chip().dma().set_rx_busy_reads(-1);
    EXPECT_FALSE(kr7200SetRxAbort(kh(), true));
    EXPECT_EQ(peek(KR7200_DIAG_SW) & 0x02000020, 0u) << "undone after 100 ms";

    // The extra 0x400 shows that starting clears the two abort bits and nothing else in the
    // register.
    chip().bus().poke(KR7200_DIAG_SW, 0x02000020 | 0x400);
    chip().bus().poke(0x0040, 0x2);
    kr7200StartPcuReceive(kh(), false);
    EXPECT_EQ(peek(KR7200_DIAG_SW), 0x400u);
    EXPECT_EQ(peek(0x0040), 0u) << "the MIB counters run while receiving";
    EXPECT_EQ(peek(0x8130), 0x20000u);
    // Stopping sets only bit 0x20, not the second bit the abort uses: 0x400 becomes 0x420.
    kr7200StopPcuReceive(kh());
    EXPECT_EQ(peek(KR7200_DIAG_SW), 0x420u);
    EXPECT_EQ(peek(0x0040), 0x4u) << "and are frozen and cleared after";
}

// kr7200SetRxSelEvm returns the selection as it was before the call, so the call that switches it
// on returns false and the one that switches it off returns true. With the last argument true it
// leaves the register alone.
TEST_F(Kr7200RecvTest, EvmSelectionAndPktlogSnapshot)
{
    // Starts at 1 so that the 0 expected below must come from switching the EVM selection on.
    kr()->kh_rx_chain_info = 1;
    EXPECT_FALSE(kr7200SetRxSelEvm(kh(), true, true)) << "query only";
    EXPECT_EQ(peek(KR7200_PCU_MISC), 0u);
    EXPECT_FALSE(kr7200SetRxSelEvm(kh(), true, false));
    EXPECT_EQ(peek(KR7200_PCU_MISC), 0x08000000u);
    EXPECT_EQ(kr()->kh_rx_chain_info, 0u);
    EXPECT_TRUE(kr7200SetRxSelEvm(kh(), false, false));
    EXPECT_EQ(peek(KR7200_PCU_MISC), 0u);

    // Four values that all differ from the wide-open ones, so both the opening and the restore are
    // visible in each register.
    chip().bus().poke(KR7200_RX_FILTER, 0x1401);
    chip().bus().poke(KR7200_RXCFG, 0x2);
    chip().bus().poke(KR7200_PHY_ERR_MASK, 0x20);
    chip().bus().poke(KR7200_PCU_PHY_ERR, 0x3);
    uint32_t f, c, m, p;
    kr7200ReadPktlogReg(kh(), &f, &c, &m, &p);
    kr7200WritePktlogReg(kh(), true, f, c, m, p);
    EXPECT_EQ(peek(KR7200_RX_FILTER), 0xFFFFu);
    EXPECT_EQ(peek(KR7200_PHY_ERR_MASK), 0xFFFFFFFFu);
    EXPECT_EQ(peek(KR7200_RXCFG), 0x12u);
    EXPECT_EQ(peek(KR7200_PCU_PHY_ERR), 0xFFu);
    // Switching off writes back the four values read earlier, so the caller has to keep them in
    // between. Bit 0x10 of the receive configuration goes too, as the snapshot did not have it.
    kr7200WritePktlogReg(kh(), false, f, c, m, p);
    EXPECT_EQ(peek(KR7200_RX_FILTER), 0x1401u);
    EXPECT_EQ(peek(KR7200_PHY_ERR_MASK), 0x20u);
    EXPECT_EQ(peek(KR7200_RXCFG), 0x2u);
    EXPECT_EQ(peek(KR7200_PCU_PHY_ERR), 0x3u);
}

TEST_F(Kr7200RecvTest, DescriptorSetUp)
{
    RxDesc d;
    for (uint32_t i = 4; i < 24; i++)
        d.w[i] = 0xFFFFFFFF;
    // The length field has 12 bits: 0x1ABC is cut to 0xABC, and with the interrupt request at
    // 0x2000 the word becomes 0x2ABC.
    kr7200SetupRxDesc(kh(), d.w, 0x1ABC, KR7200_RXDESC_INTREQ);
    EXPECT_EQ(d.w[3], 0xABCu | 0x2000);
    EXPECT_EQ(d.rs(8), 0xFFFFFFFEu) << "only the done bit cleared";
    EXPECT_EQ(d.rs(0), 0xFFFFFFFFu);
    // Most status words are still all ones from above, so the zeros expected below must come from
    // the second set-up.
    kh()->kh_caps.hc_word2 = 0;
    kr7200SetupRxDesc(kh(), d.w, 100, 0);
    EXPECT_EQ(d.w[3], 100u);
    for (uint32_t i = 4; i < 24; i++)
        EXPECT_EQ(d.w[i], 0u) << i;
}

TEST_F(Kr7200RecvTest, CaptureRecordPacksTheActiveChains)
{
    kel_hal_chan_entry chan = entry(2437, CHANNEL_G | CHANNEL_HT20);
    chan.max_reg_tx_power = 20;
    // The handle keeps a pointer to this local entry, so the entry has to live until the record is
    // filled.
    kh()->kh_curchan = &chan;
    // Mask 0x5 means chains 0 and 2. The record has no gap for chain 1: its values 0x14, 0x15 and
    // 0x222 are left out and chain 2 takes the second slot.
    kr()->kh_rx_chainmask = 0x5;
    kr()->kh_rx_chain_info = 0;
    RxDesc d;
    // One byte per chain from the bottom, chain 0 being 0x0A and chain 2 being 0x1E, with the rate
    // in the top byte.
    d.rs(0) = 0x8A000000 | 0x1E << 16 | 0x14 << 8 | 0x0A;
    d.rs(1) = 50 | 7u << 14;
    d.rs(3) = 0x1;
    d.rs(4) = 0x2D000000 | 0x1F << 16 | 0x15 << 8 | 0x0B;
    d.rs(5) = 0x111;
    d.rs(6) = 0x222;
    d.rs(7) = 0x333;
    d.rs(8) = 3 | 1u << 17;
    kel_rx_status rs{};
    ASSERT_EQ(kr7200ProcRxDesc(kh(), d.w, 0, nullptr, 0, &rs), 0u);
    kel_hal_radiotap_record r;
    // Either record may be null: this call fills the radiotap record only,
    // PpiRecordsDecodeInTshark the PPI ones only. The decoded status goes in as well, so
    // kr7200ProcRxDesc runs first.
    kr7200FillRadiotapHdr(kh(), &r, nullptr, d.w, &rs);
    const uint8_t* b = r.bytes;
    EXPECT_EQ(b[KH_RT_RATE], 0x8A);
    EXPECT_EQ(b[KH_RT_FREQ] | b[KH_RT_FREQ + 1] << 8, 2437);
    EXPECT_EQ(b[KH_RT_RSSI], 0x2D);
    EXPECT_EQ(b[KH_RT_IEEE_CHAN], 6);
    EXPECT_EQ(b[KH_RT_MAX_POWER], 20);
    EXPECT_EQ(b[KH_RT_RX_FLAGS], 0x12) << "rs3 bit 0, aggregate";
    EXPECT_EQ(b[KH_RT_MCS_FLAGS], 0x04);
    EXPECT_EQ(b[KH_RT_CHAINS], 2);
    EXPECT_EQ(b[KH_RT_RSSI_CTL + 0], 0x0A);
    EXPECT_EQ(b[KH_RT_RSSI_CTL + 1], 0x1E) << "chain 2 in the second slot";
    EXPECT_EQ(b[KH_RT_RSSI_EXT + 1], 0x1F);
    EXPECT_EQ(b[KH_RT_EVM + 4], 0x33) << "chain 2's EVM word moves with it";
    EXPECT_EQ(b[KH_RT_DELIMS], 7);
    EXPECT_EQ(b[32], 3);
    EXPECT_EQ(b[33], 0x7F);
    EXPECT_EQ(b[35], 0x1C);
}

TEST_F(Kr7200RecvTest, CaptureRecordsCarryEachStatusBitAndTheChannelsLowFlags)
{
    kel_hal_chan_entry chan = entry(5180, CHANNEL_A);
    chan.channel_flags = CHANNEL_A | CHANNEL_QUARTER | 0x10000;   // the low half's top bit and one above it
    kh()->kh_curchan = &chan;
    kr()->kh_rx_chain_info = 0;
    struct Case {
        const char* what;
        uint32_t rs8, rs3;
        uint16_t rx_flags;   // radiotap receive flags
        uint16_t ppi_flags;  // PPI common record flags
    };
    const Case cases[] = {
        {"CRC error", 1 | 1u << 2, 0, 0x0001, 0x4},
        {"PHY error", 1 | 1u << 4 | 0x16u << 8, 0, 0x0200, 0x8},
        {"rs8 bit 29", 3 | 1u << 29, 0, 0x0800, 0},
        {"rs8 bit 28 is not a capture flag", 3 | 1u << 28, 0, 0, 0},
        {"rs3 bits 2 and 3", 3, 0xC, 0x2008, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RxDesc d;
        d.rs(3) = c.rs3;
        d.rs(4) = 0x24000000;   // combined RSSI 36
        d.rs(8) = c.rs8;
        kel_rx_status rs{};
        kr7200ProcRxDesc(kh(), d.w, 0, nullptr, 0, &rs);
        kel_hal_radiotap_record r;
        // The common record starts as 0xEE because its unused bytes must be written as zero, which
        // a zeroed buffer would hide.
        std::vector<uint8_t> common(KH_PPI_COMMON_LEN, 0xEE), mac(KH_PPI_MAC_EXT_LEN), macphy(KH_PPI_MACPHY_EXT_LEN);
        kel_hal_ppi_record ppi{common.data(), mac.data(), macphy.data()};
        kr7200FillRadiotapHdr(kh(), &r, &ppi, d.w, &rs);
        EXPECT_EQ(r.bytes[KH_RT_RX_FLAGS] | r.bytes[KH_RT_RX_FLAGS + 1] << 8, c.rx_flags);
        EXPECT_EQ(common[8] | common[9] << 8, c.ppi_flags);
        EXPECT_EQ(common[12] | common[13] << 8, 5180);
        EXPECT_EQ(common[14] | common[15] << 8, (int)((CHANNEL_A | CHANNEL_QUARTER) & 0xFFFF));
        // RSSI becomes dBm against a fixed noise floor of -96: 36 - 96 = -60, stored as the byte
        // 196.
        EXPECT_EQ(common[18], (uint8_t)(36 - 96));
        for (uint32_t i : {10u, 11u, 16u, 17u, 19u})
            EXPECT_EQ(common[i], 0) << "byte " << i << " zeroed";
        EXPECT_EQ(macphy[11], 36) << "combined RSSI";
        EXPECT_EQ(macphy[22] | macphy[23] << 8, (int)((CHANNEL_A | CHANNEL_QUARTER) & 0xFFFF));
    }
}

/* The extended records behind a PPI header (link type 192) decode in tshark
   with no malformed packet or expert warning. */
TEST_F(Kr7200RecvTest, PpiRecordsDecodeInTshark)
{
    if (!kel_test::have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    kel_hal_chan_entry chan = entry(5180, CHANNEL_A | CHANNEL_HT20);
    kh()->kh_curchan = &chan;
    kr()->kh_rx_chainmask = 0x3;
    RxDesc d;
    // Chain 0 has 0x22 = 34 and chain 1 has 0x20 = 32. In the output below chain 0 reads as -62
    // dBm, which is 34 - 96, and the EVM word 0x2222 as 8738.
    d.rs(0) = 0x87000000 | 0x20 << 8 | 0x22;
    d.rs(1) = 36 | 2u << 14;
    d.rs(3) = 0x1;
    d.rs(4) = 0x24000000 | 0x18 << 8 | 0x19;
    d.rs(5) = 0x2222;
    d.rs(8) = 3 | 1u << 17 | 1u << 16;
    kel_rx_status rs{};
    ASSERT_EQ(kr7200ProcRxDesc(kh(), d.w, 0, nullptr, 0, &rs), 0u);
    std::vector<uint8_t> common(KH_PPI_COMMON_LEN), mac(KH_PPI_MAC_EXT_LEN), macphy(KH_PPI_MACPHY_EXT_LEN);
    kel_hal_ppi_record ppi{common.data(), mac.data(), macphy.data()};
    kr7200FillRadiotapHdr(kh(), nullptr, &ppi, d.w, &rs);

    // The process id keeps test runs going on at the same time out of each other's file.
    const std::string path = "/tmp/kel_kr7200_ppi_" + std::to_string(getpid()) + ".pcap";
    {
        // The inner scope ends the writer before tshark opens the file.
        sim_air::PcapWriter w(path, sim_air::PcapWriter::kLinkTypePpi);
        ASSERT_TRUE(w.ok());
        /* an ACK to 02:00:00:00:00:01 */
        const std::vector<uint8_t> ack = {0xD4, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
        // 2, 3 and 4 are the PPI field types for the 802.11 common, the 802.11n MAC and the
        // 802.11n MAC and PHY records.
        w.write_ppi({{2, common}, {3, mac}, {4, macphy}}, ack, 1000);
    }
    const std::string out = kel_test::run_command("tshark -r " + path + " -V 2>&1");
    std::remove(path.c_str());
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Expert Info"), std::string::npos) << out;
    for (const char* want : {"Channel frequency: 5180", "dBm antenna signal: -60", "Num-Delimiters: 2",
                             "RSSI combined: 36", "Antenna 1 control RSSI: 32", "Antenna 1 extension RSSI: 24",
                             "dBm antenna 0 signal: -62", "dBm antenna 1 noise: -96", "EVM-0: 8738"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

/* A peer's frame lands in the receive ring: the chip writes it behind the
   descriptor at the receive pointer, raises the receive cause and moves on. */
TEST_F(Kr7200RecvTest, FrameThroughTheChip)
{
    std::vector<RxDesc> descs(2);
    std::vector<uint8_t> bufs(2 * 256);
    const uint32_t dbus = plat::dma_map(descs.data(), sizeof(RxDesc) * 2, "kr7200 test rx descriptors");
    const uint32_t bbus = plat::dma_map(bufs.data(), bufs.size(), "kr7200 test rx buffers");
    for (uint32_t i = 0; i < 2; i++) {
        kh()->kh_setup_rx_desc(kh(), descs[i].w, 256, 0);
        descs[i].w[1] = bbus + 256 * i;
        // The first descriptor links to the second by bus address; link 0 ends the list.
        kh()->kh_set_desc_link(kh(), descs[i].w, i == 0 ? dbus + sizeof(RxDesc) : 0);
    }
    // The chip needs the start of the list before reception is enabled, or it would have no
    // descriptor for the frame.
    kh()->kh_set_rx_dp(kh(), dbus, 0);
    kh()->kh_enable_receive(kh());
    kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_RX, false);

    const std::vector<uint8_t> frame(80, 0x5A);
    sim::Kr7200RxMeta meta;
    meta.rate_code = 0x0A;
    meta.rssi = 33;
    meta.chain_rssi[0] = 33;
    meta.chain_rssi[1] = 21;
    meta.chain_rssi[2] = -128;
    ASSERT_TRUE(chip().dma().inject_rx(frame, meta));
    EXPECT_EQ(kh()->kh_get_rx_dp(kh(), 0), dbus + sizeof(RxDesc));
    uint32_t flags = 0;
    ASSERT_TRUE(kh()->kh_is_interrupt_pending(kh()));
    ASSERT_TRUE(kh()->kh_get_pending_interrupts(kh(), &flags, 0, 0, false));
    EXPECT_EQ(flags, HAL_INT_RX);
    kel_rx_status rs{};
    // The receive pointer already stands on the second descriptor, so the fast path takes the
    // first although the second is not done.
    EXPECT_EQ(kh()->kh_proc_rx_desc_fast(kh(), descs[0].w, dbus, descs[1].w, &rs, nullptr), 0u);
    EXPECT_EQ(rs.rs_status, 0);
    EXPECT_EQ(rs.rs_datalen, 80);
    EXPECT_EQ(rs.rs_rate, 0x0A);
    EXPECT_EQ(rs.rs_rssi, 33);
    const int8_t chains[3] = {33, 21, -128};
    for (int c = 0; c < 3; c++) {
        EXPECT_EQ(chains[c], rs.rs_rssi_ctl[c]) << "chain " << c;
        EXPECT_EQ(chains[c], rs.rs_rssi_ext[c]) << "chain " << c;
    }
    EXPECT_EQ(std::vector<uint8_t>(bufs.begin(), bufs.begin() + 80), frame);
    EXPECT_EQ(kh()->kh_proc_rx_desc(kh(), descs[1].w, 0, nullptr, 0, &rs), KH_STATUS_IN_PROGRESS);
    // The mappings end before the vectors behind them are destroyed.
    plat::dma_unmap(bbus);
    plat::dma_unmap(dbus);
}

}  // namespace
