// kr7300 receive: the receive status at the start of each buffer decoded
// into kel_rx_status (a table of raw words), frames landing in buffers of
// the simulated chip's receive queues, and the receive controls: filters,
// EVM selection, PCU start and stop, DMA stop and the receive abort with
// the chip busy for a set time.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_recv.h"
#include "sim/kr7300/kr7300_dma.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;

// Tests kr7300 receive from two sides: hand-built status words passed straight to the decoder, and
// frames that the simulated chip places in posted buffers. A buffer starts with twelve status
// words, 48 bytes, and the frame follows. The remaining tests drive the receive controls through
// the adapter's function slots and compare registers, write order, return values, messages and
// elapsed time. Many of them first poke a register to a value that the call has to change or
// preserve, so that a call which does nothing cannot pass.
class Kr7300Recv : public Kr7300Test {
protected:
    void SetUp() override
    {
        Kr7300Test::SetUp();
        make();
    }
    uint32_t reg(uint32_t r) { return chip().bus().peek(r); }
    // Puts the twelve status words at the start of a larger zeroed buffer, as the decoder finds
    // them at the start of a receive buffer.
    uint32_t decode(const uint32_t* status, kel_rx_status* rs)
    {
        uint32_t buf[16] = {};
        std::memcpy(buf, status, 12 * 4);
        return kh()->kh_proc_rx_desc_fast(kh(), nullptr, 0, nullptr, rs, buf);
    }
};

/* ---- receive status ----------------------------------------------------------------------------- */

constexpr uint32_t kTag = 0x4B450000;

// w0 and w11 are the two status words that vary. The last three fields are the values expected in
// kel_rx_status afterwards, including those the decoder must leave alone.
struct RxCase {
    const char* desc;
    uint32_t w0, w11;
    uint32_t result;
    uint8_t status, phyer, keyix;
};
/* The PHY error code shares bits 8-15 with the key index. */
const RxCase kRxCases[] = {
    {"frame ok wins over CRC error", kTag, 1 | 2 | 4, KH_OK, 0, 0xEE, 255},
    {"CRC error", kTag, 1 | 4, KH_OK, KEL_RXERR_CRC, 0xEE, 255},
    {"CRC error is taken before MIC", kTag, 1 | 4 | 32, KH_OK, KEL_RXERR_CRC, 0xEE, 255},
    {"PHY error 23 with bit 18 is no error", kTag, 1 | 16 | 23u << 8 | 1u << 18, KH_OK, 0, 0, 11},
    {"PHY error 23 without bit 18", kTag, 1 | 16 | 23u << 8, KH_OK, KEL_RXERR_PHY, 23, 11},
    {"other PHY error with bit 18", kTag, 1 | 16 | 5u << 8 | 1u << 18, KH_OK, KEL_RXERR_PHY, 5, 2},
    {"decryption error", kTag, 1 | 8, KH_OK, KEL_RXERR_DECRYPT, 0xEE, 255},
    {"MIC error", kTag, 1 | 32, KH_OK, KEL_RXERR_MIC, 0xEE, 255},
    {"key index with its valid bit", kTag, 1 | 2 | 1u << 8 | 0x45u << 9, KH_OK, 0, 0xEE, 0x45},
    {"key index bits without bit 8", kTag, 1 | 2 | 0x45u << 9, KH_OK, 0, 0xEE, 255},
    {"bit 31 sets status 0x40 on a good frame", kTag, 1 | 2 | 1u << 31, KH_OK, KEL_RXERR_HW, 0xEE, 255},
    {"wrong tag", 0x12340000, 1 | 2, KH_STATUS_NOT_HANDLED, 0x5A, 0xEE, 0x5A},
    {"done clear", kTag, 2, KH_STATUS_IN_PROGRESS, 0x5A, 0xEE, 0x5A},
    {"not a receive status", kTag | 1u << 14, 1 | 2, KH_STATUS_IN_PROGRESS, 0x5A, 0xEE, 0x5A},
};

TEST_F(Kr7300Recv, StatusWordsDecodeToResultErrorsAndKeyIndex)
{
    for (const RxCase& c : kRxCases) {
        SCOPED_TRACE(c.desc);
        uint32_t s[12] = {};
        s[0] = c.w0;
        s[11] = c.w11;
        kel_rx_status rs{};
        // Preset values that a decode would not leave by chance. The rows that end without KH_OK
        // must keep all three, and 0xEE stays in rs_phyer unless the PHY error bit is set.
        rs.rs_status = 0x5A;
        rs.rs_phyer = 0xEE;
        rs.rs_keyix = 0x5A;
        EXPECT_EQ(decode(s, &rs), c.result);
        EXPECT_EQ(rs.rs_status, c.status);
        EXPECT_EQ(rs.rs_phyer, c.phyer);
        EXPECT_EQ(rs.rs_keyix, c.keyix);
    }
}

TEST_F(Kr7300Recv, EveryFieldComesFromItsWord)
{
    uint32_t s[12] = {};
    s[0] = kTag;
    s[1] = 0x8A030201;               // rate 0x8A, control RSSIs 1, 2, 3
    s[2] = 0x5DC | 1u << 12;         // 1500 bytes, more
    s[3] = 0xCAFEF00D;
    s[4] = 1 | 2 | 5u << 8;          // short GI, 40 MHz, antenna 5
    // The top byte is signed: 0xF6 is 246, and 246 - 256 = -10.
    s[5] = 0xF6060504;               // combined -10, extension 4, 5, 6
    // Each word holds a different number, so a field read from the wrong word shows up.
    s[6] = 6, s[7] = 7, s[8] = 8, s[9] = 9;
    s[10] = 0xABCD1234;
    s[11] = 1 | 2 | 1u << 6 | 1u << 7 | 1u << 16 | 1u << 17 | 1u << 18 | 1u << 28 | 1u << 30;
    kel_rx_status rs{};
    ASSERT_EQ(decode(s, &rs), KH_OK);
    EXPECT_EQ(rs.rs_rate, 0x8A);
    EXPECT_EQ(rs.rs_rssi_ctl[0], 1);
    EXPECT_EQ(rs.rs_rssi_ctl[2], 3);
    EXPECT_EQ(rs.rs_datalen, 1500);
    EXPECT_EQ(rs.rs_more, 1);
    EXPECT_EQ(rs.rs_timestamp, 0xCAFEF00Du);
    EXPECT_EQ(rs.rs_antenna, 5);
    EXPECT_EQ(rs.rs_rssi, -10);
    EXPECT_EQ(rs.rs_rssi_ext[1], 5);
    EXPECT_EQ(rs.rs_evm[0], 6u);
    EXPECT_EQ(rs.rs_evm[3], 9u);
    EXPECT_EQ(rs.rs_evm_low16, 0x1234u);
    EXPECT_EQ(rs.rs_isaggr, 1);
    EXPECT_EQ(rs.rs_more_aggr, 1);
    EXPECT_EQ(rs.rs_status11_bit7, 1);
    EXPECT_EQ(rs.rs_flags, KEL_RXF_HALF_GI | KEL_RXF_2040 | 0x10 | 0x20 | 0x40 | 0x80);
    EXPECT_EQ(rs.rs_status, 0);
}

TEST_F(Kr7300Recv, OlderDescriptorSlotsAreNotSupported)
{
    kel_rx_status rs{};
    EXPECT_EQ(kh()->kh_proc_rx_desc(kh(), nullptr, 0, nullptr, 0, &rs), KH_STATUS_UNSUPPORTED);
    // The outputs start at other values because the call fills them even though it reports that it
    // is unsupported: 255 for the key index and 0 for the flag.
    uint8_t key = 0, flag = 9;
    EXPECT_EQ(kh()->kh_get_rx_key_idx(kh(), nullptr, &key, &flag), KH_STATUS_UNSUPPORTED);
    EXPECT_EQ(key, 255);
    EXPECT_EQ(flag, 0);
}

/* ---- frames from the simulated chip -------------------------------------------------------------- */

class Kr7300RecvDma : public Kr7300Recv {
protected:
    void SetUp() override
    {
        Kr7300Recv::SetUp();
        // With 256-byte buffers and 48 bytes of status, each buffer has room for 208 bytes of
        // frame.
        chip().dma().set_rx_buffer_bytes(256);
        kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_RX, false);
        kh()->kh_enable_receive(kh());
    }
    // Posts the new buffer to the queue by its physical address. Tests read the result through va,
    // and buffers fill in the order they were posted.
    Shared buffer(uint32_t queue)
    {
        Shared b = shared(256);
        kh()->kh_set_rx_dp(kh(), b.pa, queue);
        return b;
    }
    std::vector<uint8_t> frame(size_t n)
    {
        std::vector<uint8_t> f(n);
        // Multiplying by 7 gives a pattern that repeats only after 256 bytes, so a frame copied to
        // a shifted offset does not compare equal.
        for (size_t i = 0; i < n; i++)
            f[i] = (uint8_t)(i * 7);
        return f;
    }
};

TEST_F(Kr7300RecvDma, FrameLandsBehindItsStatusAndRaisesItsQueuesReceiveFlag)
{
    struct Q {
        uint32_t queue, flag;
    };
    // Both rounds use one adapter. The second expects the low-priority flag alone, so the first
    // queue's flag must be gone once its interrupt has been fetched.
    for (Q q : {Q{0, HAL_INT_RX}, Q{1, HAL_INT_RXLP}}) {
        SCOPED_TRACE(q.queue);
        Shared b = buffer(q.queue);
        EXPECT_EQ(kh()->kh_get_rx_dp(kh(), q.queue), b.pa);
        sim::Kr7300RxMeta meta;
        meta.key_index = 3;
        ASSERT_TRUE(chip().dma().inject_rx(q.queue, frame(100), meta));
        uint32_t flags = 0;
        EXPECT_TRUE(kh()->kh_get_pending_interrupts(kh(), &flags, KR7300_INTR_LINE, 0, false));
        EXPECT_EQ(flags & (HAL_INT_RX | HAL_INT_RXLP), q.flag);
        kel_rx_status rs{};
        ASSERT_EQ(kh()->kh_proc_rx_desc_fast(kh(), nullptr, 0, nullptr, &rs, b.va), KH_OK);
        EXPECT_EQ(rs.rs_datalen, 100);
        EXPECT_EQ(rs.rs_keyix, 3);
        EXPECT_EQ(rs.rs_rate, 0x0B);
        const std::vector<uint8_t> f = frame(100);
        // The payload starts right after the 12 * 4 = 48 status bytes.
        EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(b.va) + 48, f.data(), f.size()), 0);
    }
}

TEST_F(Kr7300RecvDma, FrameLongerThanABufferContinuesInTheNextWithTheMoreBit)
{
    Shared a = buffer(1);
    Shared b = buffer(1);
    // 300 bytes split into 208 for the first buffer and 300 - 208 = 92 for the second, where the
    // more bit is clear because the frame ends there.
    ASSERT_TRUE(chip().dma().inject_rx(1, frame(300)));
    kel_rx_status rs{};
    ASSERT_EQ(kh()->kh_proc_rx_desc_fast(kh(), nullptr, 0, nullptr, &rs, a.va), KH_OK);
    EXPECT_EQ(rs.rs_datalen, 208);
    EXPECT_EQ(rs.rs_more, 1);
    ASSERT_EQ(kh()->kh_proc_rx_desc_fast(kh(), nullptr, 0, nullptr, &rs, b.va), KH_OK);
    EXPECT_EQ(rs.rs_datalen, 92);
    EXPECT_EQ(rs.rs_more, 0);
}

TEST_F(Kr7300RecvDma, NothingLandsAfterThePcuStops)
{
    // One buffer serves both attempts: the refused frame must not use it up, or the second one
    // would have nowhere to land.
    buffer(0);
    kh()->kh_stop_pcu_receive(kh());
    EXPECT_FALSE(chip().dma().inject_rx(0, frame(10)));
    kh()->kh_start_pcu_receive(kh(), false);
    EXPECT_TRUE(chip().dma().inject_rx(0, frame(10)));
}

/* ---- filters, EVM, PCU --------------------------------------------------------------------------- */

struct FilterCase {
    const char* desc;
    uint32_t mac, bits;
    uint32_t filter, mask;
};
// The base is 0x400 + 0x1000 = 0x1400, and 0x80000 on top gives 0x81400 for the two MACs with bit
// 19. Requesting 0x2000 or 0x100 also fills the PHY error mask, each with its own value; the
// promiscuous bit leaves the mask at 0.
const FilterCase kFilterCases[] = {
    {"0 still sets bits 10 and 12", 0x300, 0, 0x1400, 0},
    {"Morvath adds bit 19", 0x280, 0, 0x81400, 0},
    {"Tesselin adds bit 19", 0x2C0, 0, 0x81400, 0},
    {"radar errors", 0x300, 0x2000, 0x3400, 0x20},
    {"other PHY errors", 0x300, 0x100, 0x1500, 0x2020000},
    {"promiscuous", 0x300, 0x20, 0x1420, 0},
};

TEST_F(Kr7300Recv, ReceiveFilterAlwaysKeepsBits10And12AndDrivesThePhyErrorMask)
{
    for (const FilterCase& c : kFilterCases) {
        SCOPED_TRACE(c.desc);
        kh()->kh_mac_version = c.mac;
        // Bit 4 starts as the opposite of what the row expects, so the call has to change it each
        // time, while bit 0 must survive. The error mask starts at all ones for the same reason.
        chip().bus().poke(KR_RXCFG, c.mask ? 0x1 : 0x11);
        chip().bus().poke(KR_PHY_ERR_MASK, 0xFFFFFFFF);
        kh()->kh_set_rx_filter(kh(), c.bits);
        EXPECT_EQ(reg(KR_RX_FILTER), c.filter);
        EXPECT_EQ(reg(KR_PHY_ERR_MASK), c.mask);
        EXPECT_EQ(reg(KR_RXCFG), c.mask ? 0x11u : 0x1u) << "bit 4 while PHY errors are reported";
        // The rows' filter words already contain any requested 0x2000 or 0x100, so the getter has
        // to return the same value as the register.
        EXPECT_EQ(kh()->kh_get_rx_filter(kh()), c.filter | (c.bits & 0x2100));
    }
}

TEST_F(Kr7300Recv, PromiscuousMulticastAndQueuePointers)
{
    // Bits 0, 10 and 12 are set beforehand to show that promiscuous mode switches bit 5 alone, on
    // and off again.
    chip().bus().poke(KR_RX_FILTER, 0x1401);
    kh()->kh_promisc_mode(kh(), true);
    EXPECT_EQ(reg(KR_RX_FILTER), 0x1421u);
    kh()->kh_promisc_mode(kh(), false);
    EXPECT_EQ(reg(KR_RX_FILTER), 0x1401u);
    kh()->kh_set_multicast_filter(kh(), 0x11111111, 0x22222222);
    EXPECT_EQ(reg(KR_MCAST_FIL0), 0x11111111u);
    EXPECT_EQ(reg(KR_MCAST_FIL1), 0x22222222u);
}

TEST_F(Kr7300Recv, EvmSelectionReportsThePreviousState)
{
    // Bit 27 is the selection and bit 0 a neighbour that must survive. The first flag of the call
    // is the wanted state and the second makes it a query. The calls return true, false, false,
    // true: the state before each one, with the query in between leaving the register as it was.
    chip().bus().poke(KR_PCU_MISC, 1u << 27 | 1);
    EXPECT_TRUE(kh()->kh_set_rx_sel_evm(kh(), false, false));
    EXPECT_EQ(reg(KR_PCU_MISC), 1u);
    EXPECT_FALSE(kh()->kh_set_rx_sel_evm(kh(), true, true)) << "a query changes nothing";
    EXPECT_EQ(reg(KR_PCU_MISC), 1u);
    EXPECT_FALSE(kh()->kh_set_rx_sel_evm(kh(), true, false));
    EXPECT_EQ(reg(KR_PCU_MISC), 1u | 1u << 27);
    EXPECT_TRUE(kh()->kh_set_rx_sel_evm(kh(), false, true));
}

TEST_F(Kr7300Recv, PcuStartEnablesCountersThenReceiveAndStopDisablesReceiveThenCounters)
{
    // All ones beforehand shows that start clears bits 5 and 25 and no others.
    chip().bus().poke(KR_DIAG_SW, 0xFFFFFFFF);
    log_registers();
    kh()->kh_start_pcu_receive(kh(), false);
    EXPECT_EQ(reg(KR_DIAG_SW), ~(1u << 5 | 1u << 25));
    std::vector<uint32_t> order;
    // Keeps only the two registers whose order matters, so other writes in between do not disturb
    // the comparison.
    for (const auto& w : writes())
        if (w.first == KR_MIBC || w.first == KR_DIAG_SW)
            order.push_back(w.first);
    EXPECT_EQ(order, (std::vector<uint32_t>{KR_MIBC, KR_DIAG_SW}));
    EXPECT_EQ(chip().bus().writes_to(KR_MIBC), std::vector<uint32_t>{0});

    // Begins a fresh log, so the writes of the start call do not count towards the stop sequence.
    log_registers();
    kh()->kh_stop_pcu_receive(kh());
    order.clear();
    for (const auto& w : writes())
        if (w.first == KR_MIBC || w.first == KR_DIAG_SW)
            order.push_back(w.first);
    EXPECT_EQ(order, (std::vector<uint32_t>{KR_DIAG_SW, KR_MIBC}));
    EXPECT_EQ(reg(KR_DIAG_SW) & (1u << 5), 1u << 5);
    EXPECT_EQ(chip().bus().writes_to(KR_MIBC), std::vector<uint32_t>{6});
}

TEST_F(Kr7300Recv, PacketLogRegistersRoundTrip)
{
    // The MAC version matters: bit 19 appears in both filter values read back although neither
    // call passed it.
    kh()->kh_mac_version = 0x280;
    kh()->kh_write_pktlog_reg(kh(), true, 0x1, 0x2, 0x3, 0x4);
    uint32_t f, c, m, e;
    kh()->kh_read_pktlog_reg(kh(), &f, &c, &m, &e);
    // Enabling widens the arguments instead of storing them as given: the filter 0x1 gains the low
    // 16 bits and 0x2 becomes 0x12. Disabling writes the arguments themselves, apart from bit 19
    // in the filter.
    EXPECT_EQ(f, 0x8FFFFu);
    EXPECT_EQ(c, 0x12u);
    EXPECT_EQ(m, 0xFFFFFFFFu);
    EXPECT_EQ(e, 0xFFu);
    kh()->kh_write_pktlog_reg(kh(), false, 0x1, 0x2, 0x3, 0x4);
    kh()->kh_read_pktlog_reg(kh(), &f, &c, &m, &e);
    EXPECT_EQ(f, 0x80001u);
    EXPECT_EQ(c, 0x2u);
    EXPECT_EQ(m, 0x3u);
    EXPECT_EQ(e, 0x4u);
}

/* ---- abort and DMA stop ---------------------------------------------------------------------------- */

struct AbortCase {
    const char* desc;
    // How long the simulated receive state machine stays busy; -1 means it never goes idle.
    int64_t busy_us;
    uint32_t nowait;
    bool result;
    bool bits_left;
    int64_t waited_us;
};
// A wait that succeeds leaves the abort bits set for the caller to clear later. A wait that fails
// takes them back and returns false, after 100 ms, or without any delay when no-wait is set.
const AbortCase kAbortCases[] = {
    {"idle at once", 0, 0, true, true, 0},
    {"idle after 50 ms", 50000, 0, true, true, 50000},
    {"never idle: undone after 100 ms", -1, 0, false, false, 100000},
    {"no-wait: undone at once", -1, 1, false, false, 0},
};

TEST_F(Kr7300Recv, AbortWaitsForTheReceiveStateMachineElseUndoesItself)
{
    capture_prints();
    for (const AbortCase& c : kAbortCases) {
        SCOPED_TRACE(c.desc);
        chip().bus().poke(KR_DIAG_SW, 0x1);
        chip().dma().set_rx_state_busy_us(c.busy_us);
        kr_->kh_rx_abort_nowait = c.nowait;
        log_registers();
        const int64_t t0 = plat::now_us();
        EXPECT_EQ(kh()->kh_set_rx_abort(kh(), true), c.result);
        EXPECT_NEAR((double)(plat::now_us() - t0), (double)c.waited_us, 20);
        // The first write is looked at separately because a failed abort restores the register,
        // and its final value would not show that the bits were ever set.
        EXPECT_EQ(chip().bus().writes_to(KR_DIAG_SW).front(), 0x1u | 1u << 5 | 1u << 25);
        EXPECT_EQ(reg(KR_DIAG_SW), c.bits_left ? (0x1u | 1u << 5 | 1u << 25) : 0x1u);
        // Ending the abort succeeds in each case, also after a failed one that has already put the
        // register back to 0x1.
        EXPECT_TRUE(kh()->kh_set_rx_abort(kh(), false));
        EXPECT_EQ(reg(KR_DIAG_SW), 0x1u);
    }
    EXPECT_TRUE(printed("kr7300_set_rx_abort: rx failed to go idle in 10 ms RXSM=0x100000"));
}

struct StopCase {
    const char* desc;
    int64_t stop_delay_us, debug_busy_us;
    uint32_t timeout;
    bool result;
    const char* message;
};
// A timeout of 0 still waits: the first row needs 300 us and succeeds. The last row gives 1000 us,
// reported as 1 ms. A busy DMA debug register only adds a message and does not turn the result
// into a failure.
const StopCase kStopCases[] = {
    {"stops after 300 us", 300, 0, 0, true, nullptr},
    {"DMA debug busy: noted, goes on", 0, -1, 0, true, "reg KR_DMADBG_7 is not 0, instead 0x00000100"},
    {"never stops", -1, 0, 1000, false, "kr7300_stop_dma_receive: dma failed to stop in 1 ms"},
};

TEST_F(Kr7300Recv, DmaStopAlwaysRestoresTheObservationSelect)
{
    capture_prints();
    for (const StopCase& c : kStopCases) {
        SCOPED_TRACE(c.desc);
        // The previous round stopped receive, so each round has to enable it again before there is
        // anything to stop.
        kh()->kh_enable_receive(kh());
        chip().dma().set_rx_stop_delay_us(c.stop_delay_us);
        chip().dma().set_dma_debug_busy_us(c.debug_busy_us);
        chip().bus().poke(KR_MAC_MISC, 0x1234);
        log_registers();
        EXPECT_EQ(kh()->kh_stop_dma_receive(kh(), c.timeout), c.result);
        // The select is switched to 0x8100 for the stop and then put back to the 0x1234 found
        // there. The row that times out checks that the failure path restores it too.
        EXPECT_EQ(chip().bus().writes_to(KR_MAC_MISC), (std::vector<uint32_t>{0x8100, 0x1234}));
        EXPECT_EQ(chip().bus().writes_to(KR_CR), std::vector<uint32_t>{0x20});
        if (c.message) {
            EXPECT_TRUE(printed(c.message));
        }
        chip().dma().set_dma_debug_busy_us(0);
    }
}

}  // namespace
