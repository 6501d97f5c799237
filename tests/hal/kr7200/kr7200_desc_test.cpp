// kr7200 transmit descriptors: the control words the slots write in the
// device layer's order, the rate scenario with its power cap, the marks,
// the completion status and the airtime; and a frame through the
// simulated chip's DMA.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hal/kr7200/kr7200_desc.h"
#include "hal/kr7200/kr7200_interrupt.h"
#include "hal/kr7200/kr7200_rates.h"
#include "hal/kr7200/kr7200_txq.h"
#include "platform/dma_map.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using kr7200_test::Kr7200Test;

// Builds transmit descriptors through the kr7200 functions and compares the control words bit by
// bit, then plants status words by hand and checks how they are decoded. A frame is set up on its
// first descriptor, each buffer is filled in, and the rate scenario is given the first and last
// descriptors, since both carry the rates. The last test runs the same steps through the kh()
// slots and lets the simulated DMA send the frame. All tests share a state made in SetUp without a
// full attach, with transmit power control on unless a test turns it off.
constexpr uint32_t kWords = KR7200_TX_DESC_LEN / 4;

// One descriptor as the chip and the software share it. Word 1 holds the buffer address, twelve
// control words start at word 2 and ten status words at word 14. The software's own status record
// follows in the same memory.
struct Desc {
    alignas(8) uint32_t w[kWords] = {};
    uint32_t& ctl(uint32_t n) { return w[2 + n]; }
    // The index runs from 0 to 9. The last word, st(9), carries the done bit, so a test sets it to
    // hand the descriptor back.
    uint32_t& st(uint32_t n) { return w[14 + n]; }
    kel_tx_status* ts() { return reinterpret_cast<kel_tx_status*>(reinterpret_cast<uint8_t*>(w) + KR7200_TX_STATUS_OFFSET); }
};

class Kr7200DescTest : public Kr7200Test {
protected:
    void SetUp() override
    {
        Kr7200Test::SetUp();
        ASSERT_NE(new_state(), nullptr);
        kh()->kh_config.kh_tpcEnabled = 1;
    }
    /* Four series, only the first used unless set. */
    static std::vector<kel_hal_11n_rate_series> series(uint32_t rate = 0x0B, uint32_t power = 30)
    {
        // The scenario is always told there are four series, so the vector needs four entries. The
        // ones left at zero have no tries.
        std::vector<kel_hal_11n_rate_series> s(4);
        // Four tries at the given rate for a duration of 300. The second 4 is the row of the
        // per-rate power table, and the last value is the power cap of the series.
        s[0] = {4, rate, 300, 1, 0, 4, power};
        return s;
    }
    // Sets one row of the power table. The power cases fill only the first column, the one their
    // series are capped by.
    void set_rate_power(uint32_t index, int16_t one, int16_t two, int16_t three)
    {
        kr()->kh_rate_power[index][0] = one;
        kr()->kh_rate_power[index][1] = two;
        kr()->kh_rate_power[index][2] = three;
    }
};

TEST_F(Kr7200DescTest, TwoDescriptorFrameInTheDeviceLayersOrder)
{
    Desc d0, d1;
    const uint32_t addr[1] = {0x1000}, len0[1] = {1000}, addr1[1] = {0x2000}, len1[1] = {600};
    // The 1604 is the length of the whole frame and goes into ctl 0, while each fill puts the
    // length of its own buffer (1000, then 600) into ctl 1.
    kr7200Set11nTxDesc(kh(), d0.w, 1604, 2, 0, 5, 1, KR7200_TXDESC_CLRDMASK | KR7200_TXDESC_INTREQ);
    // Leftovers in a reused descriptor: filling it must reset the word, as checked below.
    d1.ctl(0) = 0xFFFF;
    kr7200FillTxDesc(kh(), d0.w, addr, len0, 0, 0, 0, true, false, d0.w);
    auto s = series();
    s[1] = {2, 0x0A, 400, 1, 0, 6, 30};
    kr7200Set11nRateScenario(kh(), d0.w, d1.w, true, 0x1B, 0, s.data(), 4, 0, 0);
    kr7200FillTxDesc(kh(), d1.w, addr1, len1, 1, 0, 0, false, true, d0.w);

    EXPECT_EQ(d0.w[1], 0x1000u);
    EXPECT_EQ(d0.ctl(0) & 0xFFF, 1604u);
    EXPECT_EQ(d0.ctl(0) & 0x61000000, 0x61000000u) << "clear-destination, interrupt, key valid";
    // Bit 12 says that another buffer follows. The key index starts right above it at bit 13 and
    // the frame type at bit 20.
    EXPECT_EQ(d0.ctl(1), 1000u | 0x1000 | 5u << 13 | 2u << 20) << "key, type, length, more";
    EXPECT_EQ(d0.ctl(6), 1u << 26);
    EXPECT_EQ(d1.w[1], 0x2000u);
    EXPECT_EQ(d1.ctl(0), 0u);
    EXPECT_EQ(d1.ctl(1), 600u) << "its length without the more bit";
    // The last descriptor repeats the tries and rates of the first.
    EXPECT_EQ(d1.ctl(2), d0.ctl(2));
    EXPECT_EQ(d1.ctl(3), d0.ctl(3));
    // Tries take four bits per series from bit 16: 4 for the first, 2 for the second. The 0x8000
    // comes from the duration-update argument.
    EXPECT_EQ(d0.ctl(2), 4u << 16 | 2u << 20 | 0x8000);
    // One byte per series, the first lowest: 0x0B, then 0x0A.
    EXPECT_EQ(d0.ctl(3), 0x0A0Bu);
    EXPECT_EQ(d0.ctl(4), 300u | 400u << 16);
    EXPECT_EQ(d0.ctl(7), (1u << 2) | (1u << 7) | 0x1Bu << 20);

    /* One descriptor: key index and type kept, length without the more bit. */
    Desc one;
    kr7200Set11nTxDesc(kh(), one.w, 100, 0, 0, 0x7F, 0, 0);
    kr7200FillTxDesc(kh(), one.w, addr, len1, 0, 0, 0, true, true, one.w);
    // The largest index, 0x7F, fills bits 13-19 and must not run into the frame type at bit 20.
    EXPECT_EQ(one.ctl(1), 600u | 0x7Fu << 13);
    /* No key: neither the valid bit nor an index. */
    kr7200Set11nTxDesc(kh(), one.w, 100, 0, 0, 0xFFFFFFFF, 0, 0);
    // The descriptor still held a key and a buffer length from the frame before; setting it up
    // again replaces both words.
    EXPECT_EQ(one.ctl(0), 100u);
    EXPECT_EQ(one.ctl(1), 0u);
}

TEST_F(Kr7200DescTest, MiddleDescriptorsContinueAndCarryNoRates)
{
    Desc d0, mid;
    mid.ctl(2) = mid.ctl(3) = 0xFFFF;
    // A done bit left from earlier use would make the new frame look complete before it was sent.
    mid.st(9) = 1;
    const uint32_t addr[1] = {0x3000}, len[1] = {256};
    kr7200FillTxDesc(kh(), mid.w, addr, len, 1, 0, 0, false, false, d0.w);
    EXPECT_EQ(mid.ctl(1), 256u | 0x1000);
    EXPECT_EQ(mid.ctl(2), 0u);
    EXPECT_EQ(mid.ctl(3), 0u);
    EXPECT_EQ(mid.st(9), 0u) << "status cleared for reuse";
}

TEST_F(Kr7200DescTest, SeriesPowerIsCappedByThePerRateTable)
{
    struct Case {
        uint32_t mac, rev;
        uint32_t series_power;
        int16_t rate_power;
        uint32_t ctl0_power;
        bool later_series_written;
    };
    const Case cases[] = {
        {0x80, 1, 30, 36, 36, true},   // the series power became 40: the table's 36 wins
        {0x80, 1, 20, 36, 30, true},   // 20 + 10
        {0x40, 0, 30, 36, 30, true},   // no offset below MAC 0x80
        {0x0C, 0, 30, 20, 20, false},  // the oldest chips keep words 9-11
    };
    for (const Case& c : cases) {
        kh()->kh_mac_version = c.mac;
        kh()->kh_mac_rev = (uint16_t)c.rev;
        // Rows 4 and 6 are the ones the two series below refer to, so both get the same limit.
        set_rate_power(4, c.rate_power, 0, 0);
        set_rate_power(6, c.rate_power, 0, 0);
        Desc d;
        // A marker that shows whether the power words of the later series were written at all.
        d.ctl(9) = d.ctl(10) = d.ctl(11) = 0xABCD;
        auto s = series(0x0B, c.series_power);
        s[1] = {1, 0x0A, 100, 1, 0, 6, c.series_power};
        const auto before = s[0].tx_power_cap;
        kr7200Set11nRateScenario(kh(), d.w, d.w, false, 0, 0, s.data(), 4, 0, 0);
        // Bits 16-21 hold the power of the first series. From MAC 0x80 it is the smaller of cap +
        // 10 and the table: min(40, 36) = 36 and min(30, 36) = 30. On the older chips it is
        // min(30, 36) = 30 and min(30, 20) = 20.
        EXPECT_EQ((d.ctl(0) >> 16) & 0x3F, c.ctl0_power) << c.mac;
        EXPECT_EQ(s[0].tx_power_cap, before) << "the caller's series untouched";
        if (c.later_series_written)
            EXPECT_EQ(d.ctl(9), c.ctl0_power << 24) << c.mac;
        else
            EXPECT_EQ(d.ctl(9), 0xABCDu) << c.mac;
    }
    /* Without transmit power control no power is written. */
    kh()->kh_config.kh_tpcEnabled = 0;
    Desc d;
    auto s = series();
    kr7200Set11nRateScenario(kh(), d.w, d.w, false, 0, 0, s.data(), 4, 0, 0);
    // The table still holds the limits of the last case, yet the field stays 0.
    EXPECT_EQ(d.ctl(0) & 0x3F0000, 0u);
}

TEST_F(Kr7200DescTest, ProtectionRtsWinsOverCtsToSelf)
{
    struct Case {
        uint32_t flags;
        uint32_t expected;  // ctl0 & 0x80400000
    };
    const Case cases[] = {{0x0C, 0x400000}, {0x04, 0x400000}, {0x08, 0x80000000}, {0, 0}};
    for (const Case& c : cases) {
        Desc d;
        // Both protection bits start set, so the call has to clear the one it does not choose as
        // well as set the other. With both flags (0x0C) only 0x400000 remains.
        d.ctl(0) = 0x80400000;
        auto s = series();
        kr7200Set11nRateScenario(kh(), d.w, d.w, false, 0, 0, s.data(), 4, c.flags, 0);
        EXPECT_EQ(d.ctl(0) & 0x80400000, c.expected) << c.flags;
    }
}

TEST_F(Kr7200DescTest, CompletionStatus)
{
    // Leaves room for the trigger level to rise. The present level, 8, is set in the state and in
    // the register alike, so that the two agree at the start.
    kh()->kh_config.kc_common.kh_max_tx_trig_level = 0x3F;
    kr()->kh_11n.kh_tx_trig_level = 8;
    chip().bus().poke(KR7200_TXCFG, 8u << 4);

    Desc d;
    // One rate code per byte, series 0 lowest, so the decoded code tells which series was picked.
    d.ctl(3) = 0x44332211;
    d.st(9) = 0;
    std::memset(d.ts(), 0xEE, sizeof(kel_tx_status));
    // Bit 0 of st(9) is still clear, so the function returns before it writes anything to the
    // record.
    EXPECT_EQ(kr7200ProcTxDesc(kh(), d.w), KH_STATUS_IN_PROGRESS);
    EXPECT_EQ(d.ts()->ts_seqno, 0xEEEE) << "untouched while the chip owns it";

    d.st(0) = 0x00F0E0D0;                         // no block-ack bitmap
    d.st(1) = 0x2 | 3u << 4 | 5u << 8 | 1u << 12;  // excessive retries
    d.st(2) = 0x12345678;
    d.st(3) = 0xAAAA;
    d.st(4) = 0xBBBB;
    d.st(5) = 0xC4030201;
    // Done bit, then sequence number 0x123 from bit 1, final series 2 at bit 21 and TID 6 at bit
    // 28.
    d.st(9) = 1 | 0x123u << 1 | 2u << 21 | 6u << 28;
    EXPECT_EQ(kr7200ProcTxDesc(kh(), d.w), 0u);
    kel_tx_status* ts = d.ts();
    EXPECT_EQ(ts->ts_seqno, 0x123);
    EXPECT_EQ(ts->ts_timestamp, 0x12345678u);
    EXPECT_EQ(ts->ts_status, KEL_TXERR_XRETRY);
    EXPECT_EQ(ts->ts_final_series, 2);
    EXPECT_EQ(ts->ts_ratecode, 0x33) << "ctl3 bits 16-23 for the final series 2";
    EXPECT_EQ(ts->ts_short_retries, 3);
    EXPECT_EQ(ts->ts_long_retries, 5);
    EXPECT_EQ(ts->ts_virtual_collisions, 1);
    EXPECT_EQ(ts->ts_tid, 6);
    // Signal strengths are signed bytes: 0xC4 is -60 and 0xD0 is -48.
    EXPECT_EQ(ts->ts_rssi, (int8_t)0xC4);
    EXPECT_EQ(ts->ts_rssi_ctl[0], (int8_t)0xD0);
    EXPECT_EQ(ts->ts_rssi_ext[2], 3);
    EXPECT_EQ(ts->ts_flags, 0);
    EXPECT_EQ(ts->ts_ba_low, 0xEEEEEEEEu) << "bitmap words only with st0 bit 30";
    EXPECT_EQ(kr()->kh_11n.kh_tx_trig_level, 8);

    /* Block ack, and all three underruns: the level rises once for each. */
    d.st(0) = 0x40000000;
    d.st(1) = 0x4 | 1u << 16 | 1u << 17 | 1u << 18 | 1u << 19;
    d.st(9) = 1 | 1u << 17;
    EXPECT_EQ(kr7200ProcTxDesc(kh(), d.w), 0u);
    // The retry error of the first completion is gone, so the status is built anew each time and
    // not added to.
    EXPECT_EQ(ts->ts_status, KEL_TXERR_FIFO | KEL_TXERR_XTXOP | KEL_TXERR_TIMER_EXPIRED);
    EXPECT_EQ(ts->ts_flags, KEL_TXSTAT_BA | KEL_TXSTAT_DESC_CFG_ERR | KEL_TXSTAT_DATA_UNDERRUN |
                                KEL_TXSTAT_DELIM_UNDERRUN);
    EXPECT_EQ(ts->ts_ba_low, 0xAAAAu);
    EXPECT_EQ(ts->ts_ba_high, 0xBBBBu);
    EXPECT_EQ(ts->ts_ratecode, 0x11);
    // Three underrun causes in one status raise the level from 8 to 11, and the register follows
    // the state.
    EXPECT_EQ(kr()->kh_11n.kh_tx_trig_level, 11);
    EXPECT_EQ((chip().bus().peek(KR7200_TXCFG) >> 4) & 0x3F, 11u);
}

TEST_F(Kr7200DescTest, AirtimeOfTheSeriesTried)
{
    Desc d;
    d.ctl(2) = 2u << 16 | 3u << 20 | 4u << 24;
    // The 0x8000 is a flag beside the duration and must not count as airtime: the first series
    // lasts 100, not 32,868.
    d.ctl(4) = 100 | 200u << 16 | 0x8000;
    d.ctl(5) = 300 | 400u << 16;
    kel_tx_status ts{};
    struct Case {
        uint32_t final;
        uint8_t long_retries, flags;
        uint32_t airtime;
    };
    const Case cases[] = {
        {0, 0, 0, 0},                          // no retries, no bitmap
        {0, 1, 0, 100},
        {0, 0, KEL_TXSTAT_BA, 100},
        {2, 0, 0, 2 * 100 + 3 * 200},
        {3, 2, 0, 400 + 2 * 100 + 3 * 200 + 4 * 300},
    };
    for (const Case& c : cases) {
        d.st(9) = 1 | c.final << 21;
        ts.ts_long_retries = c.long_retries;
        ts.ts_flags = c.flags;
        // Each series before the final one counts all its tries. The final one counts once, and
        // only with long retries or a block ack: for final series 3 that is 2 x 100 + 3 x 200 + 4
        // x 300 + 400 = 2400, although there were two long retries.
        EXPECT_EQ(kr7200CalcTxAirtime(kh(), d.w, &ts), c.airtime) << c.final;
    }
}

TEST_F(Kr7200DescTest, AggregateAndRifsMarks)
{
    Desc d;
    kr7200Set11nAggrFirst(kh(), d.w, 0x1234);
    // Bit 30 marks membership of an aggregate and bit 29 says that more subframes follow. The last
    // subframe drops bit 29 only, and clearing drops both.
    EXPECT_EQ(d.ctl(1), 0x60000000u);
    EXPECT_EQ(d.ctl(6) & 0xFFFF, 0x1234u);
    kr7200Set11nAggrMiddle(kh(), d.w, 0x5A);
    EXPECT_EQ((d.ctl(6) >> 18) & 0xFF, 0x5Au);
    kr7200Set11nAggrLast(kh(), d.w);
    EXPECT_EQ(d.ctl(1), 0x40000000u) << "still in the aggregate, no more subframes";
    EXPECT_EQ(d.ctl(6) & 0x03FC0000, 0u) << "pad delimiters gone";
    kr7200Clr11nAggr(kh(), d.w);
    EXPECT_EQ(d.ctl(1), 0u);

    d.ctl(0) = 0x20000000;
    kr7200Set11nRifsBurstMiddle(kh(), d.w);
    // Inside a burst the interrupt request in ctl 0 is taken away, and the last frame of the burst
    // puts it back.
    EXPECT_EQ(d.ctl(0), 0u);
    EXPECT_EQ(d.ctl(1), 0x81000000u);
    kr7200Set11nRifsBurstLast(kh(), d.w);
    EXPECT_EQ(d.ctl(0), 0x20000000u);
    EXPECT_EQ(d.ctl(1), 0u);
    d.ctl(1) = 0xA0000000;
    kr7200Clr11nRifsBurst(kh(), d.w);
    EXPECT_EQ(d.ctl(1), 0u);
    d.ctl(1) = 0x80000000;
    kr7200Set11nAggrRifsBurst(kh(), d.w);
    EXPECT_EQ(d.ctl(1), 0x01000000u);
    EXPECT_EQ(d.ctl(0), 0u);

    d.ctl(2) = 0xFFFF0000;
    kr7200Set11nBurstDuration(kh(), d.w, 0x8123);
    // The duration has 15 bits, so bit 15 of 0x8123 is dropped instead of setting the update flag.
    // The tries in the upper half are kept.
    EXPECT_EQ(d.ctl(2), 0xFFFF0123u);
    kr7200Set11nVirtualMoreFrag(kh(), d.w, true);
    EXPECT_EQ(d.ctl(0) & 0x1000, 0x1000u);
    kr7200Set11nVirtualMoreFrag(kh(), d.w, false);
    EXPECT_EQ(d.ctl(0) & 0x1000, 0u);
}

TEST_F(Kr7200DescTest, DescriptorGeometry)
{
    kel_hal_desc_info info{};
    kr7200GetDescInfo(kh(), &info);
    // First control word 2, twelve of them, then first status word 14, ten of them. The comparison
    // covers only the first eight bytes of the structure.
    const uint8_t expected[8] = {2, 12, 14, 10, 3, 1, 4, 9};
    EXPECT_EQ(std::memcmp(&info, expected, 8), 0);
    kh()->kh_mac_version = 0x0C;
    kh()->kh_mac_rev = 0;
    kr7200GetDescInfo(kh(), &info);
    // With eight control words instead of twelve the status starts at 2 + 8 = 10.
    EXPECT_EQ(info.tx_ctl_words, 8);
    EXPECT_EQ(info.tx_status_first, 10);

    /* The status record sits where the device layer looks for it: the
       descriptor length of capability 77 less the record. */
    EXPECT_EQ(KR7200_TX_STATUS_OFFSET, 0x98u - sizeof(kel_tx_status));
    // The hardware words end at (14 + 10) x 4 = 96 bytes; a record below that would be overwritten
    // by the chip's status.
    EXPECT_GE(KR7200_TX_STATUS_OFFSET, 96u);
}

/* A frame built through the slots in the device layer's order goes out of
   the simulated chip's queue at its final series' rate and completes into
   its last descriptor with the transmit interrupt. */
TEST_F(Kr7200DescTest, FrameThroughTheChip)
{
    // Has to be set before a queue is asked for, as this state did not come from a full attach.
    kh()->kh_caps.kh_num_tx_queues = 10;
    kh()->kh_config.kh_tpcEnabled = 0;
    std::vector<Desc> descs(2);
    std::vector<uint8_t> frame(60);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = (uint8_t)i;
    // The bus addresses point into the vectors, so neither may be resized until it is unmapped at
    // the end.
    const uint32_t dbus = plat::dma_map(descs.data(), sizeof(Desc) * 2, "kr7200 test descriptors");
    const uint32_t bbus = plat::dma_map(frame.data(), frame.size(), "kr7200 test frame");
    ASSERT_NE(dbus, 0u);

    const uint32_t q = kh()->kh_setup_tx_queue(kh(), HAL_TX_QUEUE_DATA, nullptr);
    ASSERT_EQ(q, 0u);
    kh()->kh_reset_tx_queue(kh(), q);
    kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_TX, false);

    Desc& d0 = descs[0];
    Desc& d1 = descs[1];
    // The frame is split 24 + 36. Its bytes count upwards, so a gap or a swapped buffer would show
    // in what was sent.
    const uint32_t a0[1] = {bbus}, l0[1] = {24}, a1[1] = {bbus + 24}, l1[1] = {36};
    kh()->kh_set_11n_tx_desc(kh(), d0.w, 60, 0, 0, 0xFFFFFFFF, 0, KR7200_TXDESC_INTREQ);
    kh()->kh_fill_tx_desc(kh(), d0.w, a0, l0, 0, q, 0, true, false, d0.w);
    kh()->kh_fill_tx_desc(kh(), d1.w, a1, l1, 1, q, 0, false, true, d0.w);
    auto s = series(0x0B);
    s[1] = {2, 0x1B, 800, 1, 0, 0, 0};
    kh()->kh_set_11n_rate_scenario(kh(), d0.w, d1.w, false, 0, 0, s.data(), 4, 0, 0);
    // The link takes a bus address, not a pointer; the 0 in the second descriptor ends the chain.
    kh()->kh_set_desc_link(kh(), d0.w, dbus + sizeof(Desc));
    kh()->kh_set_desc_link(kh(), d1.w, 0);
    kh()->kh_set_tx_dp(kh(), q, dbus);
    sim::Kr7200TxOutcome o;
    o.final_series = 1;
    o.long_retries = 4;
    // The outcome has to be in place before the queue starts, as the frame is already sent when
    // kh_start_tx_dma returns.
    chip().dma().set_tx_outcome(o);
    kh()->kh_start_tx_dma(kh(), q);

    ASSERT_EQ(chip().dma().sent().size(), 1u);
    EXPECT_EQ(chip().dma().sent()[0].bytes, frame);
    EXPECT_EQ(chip().dma().sent()[0].rate_code, 0x1B) << "the final series' rate";
    EXPECT_TRUE(chip().dma().line());

    uint32_t flags = 0;
    ASSERT_TRUE(kh()->kh_is_interrupt_pending(kh()));
    ASSERT_TRUE(kh()->kh_get_pending_interrupts(kh(), &flags, 0, 0, false));
    EXPECT_EQ(flags & HAL_INT_TX, HAL_INT_TX);
    uint32_t txqs = 1u << q;
    // Comes after the pending interrupts were read, since that call is what notes the queue. The
    // argument asks about queue q and returns with the answer.
    kh()->kh_get_tx_intr_queue(kh(), &txqs);
    EXPECT_EQ(txqs, 1u << q);
    EXPECT_EQ(kh()->kh_proc_tx_desc(kh(), d0.w), KH_STATUS_IN_PROGRESS) << "the first descriptor holds no status";
    EXPECT_EQ(kh()->kh_proc_tx_desc(kh(), d1.w), 0u);
    EXPECT_EQ(d1.ts()->ts_final_series, 1);
    EXPECT_EQ(d1.ts()->ts_ratecode, 0x1B);
    EXPECT_EQ(d1.ts()->ts_long_retries, 4);
    // Series 0 used up its four tries of 300 and series 1 counts once with 800, which makes 2000.
    EXPECT_EQ(kh()->kh_calc_tx_airtime(kh(), d1.w, d1.ts()), 800u + 4 * 300);
    EXPECT_FALSE(chip().dma().line()) << "every cause cleared";
    plat::dma_unmap(bbus);
    plat::dma_unmap(dbus);
}

}  // namespace
