// kr7200 transmit queues on the simulated kr7200: queue numbers by type,
// the QCU/DCU words a queue reset writes, the pending count, stop with the
// quiet-period kill, abort, the trigger level and the pending-queue bitmap
// shared with the interrupt path (its concurrent test in
// kr7200_concurrent_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>

#include "hal/kr7200/kr7200_interrupt.h"
#include "hal/kr7200/kr7200_txq.h"
#include "platform/sim_control.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using kr7200_test::Kr7200Test;

// Each test starts from a fresh state with ten transmit queues, a default short retry of 7, a
// trigger ceiling of 0x3F and a 2412 MHz CHANNEL_G channel. Tests that need other values overwrite
// these fields before the call they check.
class Kr7200TxqTest : public Kr7200Test {
protected:
    void SetUp() override
    {
        Kr7200Test::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so nothing reaches through kh()
        // without a state.
        ASSERT_NE(new_state(), nullptr);
        kh()->kh_caps.kh_num_tx_queues = 10;
        kh()->kh_config.kc_common.kh_defaultShortRetry = 7;
        kh()->kh_config.kc_common.kh_max_tx_trig_level = 0x3F;
        chan_ = entry(2412, CHANNEL_G);
        // The state points at the fixture's own entry, so a test changes the current channel by
        // writing chan_ in place.
        kh()->kh_curchan = &chan_;
    }
    sim::Kr7200Dma& dma() { return chip().dma(); }
    uint32_t peek(uint32_t reg) { return chip().bus().peek(reg); }

    kel_hal_chan_entry chan_{};
};

TEST_F(Kr7200TxqTest, QueueNumbersByType)
{
    // Data queues take the lowest free number, so six set-ups in a row must give 0 to 5 in order.
    for (uint32_t q = 0; q < 6; q++)
        EXPECT_EQ(kr7200SetupTxQueue(kh(), HAL_TX_QUEUE_DATA, nullptr), q);
    EXPECT_EQ(kr7200SetupTxQueue(kh(), HAL_TX_QUEUE_DATA, nullptr), KR7200_TX_QUEUE_NONE) << "the seventh data queue";
    // Queues 6 to 9 are still free here, so these two refusals come from the type and not from a
    // lack of numbers.
    EXPECT_EQ(kr7200SetupTxQueue(kh(), HAL_TX_QUEUE_PAPRD, nullptr), KR7200_TX_QUEUE_NONE) << "type 7 refused";
    EXPECT_EQ(kr7200SetupTxQueue(kh(), 5, nullptr), KR7200_TX_QUEUE_NONE);
    /* The special queues are still free. */
    EXPECT_EQ(kr7200SetupTxQueue(kh(), HAL_TX_QUEUE_UAPSD, nullptr), 6u);
    EXPECT_EQ(kr7200SetupTxQueue(kh(), HAL_TX_QUEUE_CFEND, nullptr), 7u);
    EXPECT_EQ(kr7200SetupTxQueue(kh(), HAL_TX_QUEUE_CAB, nullptr), 8u);
    EXPECT_EQ(kr7200SetupTxQueue(kh(), HAL_TX_QUEUE_BEACON, nullptr), 9u);
    EXPECT_EQ(kr7200SetupTxQueue(kh(), HAL_TX_QUEUE_BEACON, nullptr), KR7200_TX_QUEUE_NONE) << "already active";

    /* Release frees a number for the next set-up; twice is refused. */
    EXPECT_TRUE(kr7200ReleaseTxQueue(kh(), 3));
    EXPECT_FALSE(kr7200ReleaseTxQueue(kh(), 3));
    // With ten queues the valid numbers are 0 to 9, so 10 is the first one out of range.
    EXPECT_FALSE(kr7200ReleaseTxQueue(kh(), 10));
    // Queues 0, 1, 2, 4 and 5 are still active, which leaves the released 3 as the one number a
    // data queue can get.
    EXPECT_EQ(kr7200SetupTxQueue(kh(), HAL_TX_QUEUE_DATA, nullptr), 3u);

    /* Fewer than four queues: no queue number at all. */
    kh()->kh_caps.kh_num_tx_queues = 3;
    EXPECT_EQ(kr7200SetupTxQueue(kh(), HAL_TX_QUEUE_UAPSD, nullptr), KR7200_TX_QUEUE_NONE);
}

TEST_F(Kr7200TxqTest, ResetProgramsTheDcuWords)
{
    struct Case {
        uint32_t chan_flags;
        uint32_t cwmin;          // given to set-up, or the default
        uint32_t cwmax, aifs;
        uint16_t short_retry;
        // The ifs word packs cwmin from bit 0, cwmax from bit 10 and aifs from bit 20. The retry
        // word carries the short retry in its low bits beside a constant 0x82000.
        uint32_t ifs, retry;     // 0x1040 + 4q, 0x1080 + 4q
    };
    // The first three rows leave cwmin to the default, which follows the channel: 31 for
    // CHANNEL_B, 15 for CHANNEL_G and CHANNEL_A. The third row asks for 20 short retries and
    // expects 15, the field's limit. The last row shows that an explicit cwmin of 7 is taken
    // unchanged.
    const Case cases[] = {
        {CHANNEL_B, KH_TXQ_USE_DEFAULT, 1023, 2, 4, 31 | 1023 << 10 | 2 << 20, 4 | 0x82000},
        {CHANNEL_G, KH_TXQ_USE_DEFAULT, 1023, 2, 4, 15 | 1023 << 10 | 2 << 20, 4 | 0x82000},
        {CHANNEL_A, KH_TXQ_USE_DEFAULT, 63, 3, 20, 15 | 63 << 10 | 3 << 20, 15 | 0x82000},
        {CHANNEL_A, 7, 255, 7, 1, 7 | 255 << 10 | 7 << 20, 1 | 0x82000},
    };
    for (const Case& c : cases) {
        chan_.channel_flags = c.chan_flags;
        kel_hal_txq_info info{};
        info.aifs = c.aifs;
        info.cwmin = c.cwmin;
        info.cwmax = c.cwmax;
        info.short_retry = c.short_retry;
        info.long_retry = 4;
        info.flags = KR7200_TXQ_TXINT;
        const uint32_t q = kr7200SetupTxQueue(kh(), HAL_TX_QUEUE_DATA, &info);
        ASSERT_LT(q, 6u);
        // The log restarts here, so the wrote() check below sees the reset's writes and not those
        // of an earlier round.
        log_registers();
        EXPECT_TRUE(kr7200ResetTxQueue(kh(), q));
        EXPECT_EQ(peek(KR7200_D_LCL_IFS(q)), c.ifs) << c.chan_flags;
        EXPECT_EQ(peek(KR7200_D_RETRY(q)), c.retry);
        EXPECT_EQ(peek(KR7200_Q_MISC(q)), 0x800u);
        EXPECT_EQ(peek(KR7200_D_MISC(q)), 0x1102u);
        // The properties carry no ready time, so for a data queue the reset must leave this
        // register unwritten.
        EXPECT_FALSE(wrote(KR7200_Q_RDYTIMECFG(q)));
        EXPECT_TRUE(kr7200ReleaseTxQueue(kh(), q));
    }

    /* Without properties: flags 0x0B (ok/error, descriptor, underrun). */
    const uint32_t q = kr7200SetupTxQueue(kh(), HAL_TX_QUEUE_DATA, nullptr);
    kr7200ResetTxQueue(kh(), q);
    EXPECT_EQ(peek(KR7200_D_RETRY(q)), 7u | 0x82000) << "the configured default short retry";
    // S0 and S1 are compared whole, so a bit left on for another queue would fail too. For q = 0
    // the expected S0 is 0x00010001.
    EXPECT_EQ(peek(KR7200_IMR_S0), (1u << q) | (1u << (16 + q)));
    EXPECT_EQ(peek(KR7200_IMR_S1), 1u << q);
    // Only the ten low bits, one per queue, are compared; the rest of S2 is not checked here.
    EXPECT_EQ(peek(KR7200_IMR_S2) & 0x3FF, 1u << q);
    EXPECT_FALSE(kr7200ResetTxQueue(kh(), 10)) << "invalid queue number";
    // A valid but inactive queue returns true, so the return value alone does not tell a caller
    // that anything was programmed. The register read below shows that nothing was.
    EXPECT_TRUE(kr7200ResetTxQueue(kh(), 5)) << "an inactive queue is not programmed";
    EXPECT_EQ(peek(KR7200_D_LCL_IFS(5)), 0u);
}

TEST_F(Kr7200TxqTest, CabReadyTimeLeadsTheBeaconAndStaysInItsBits)
{
    struct Case {
        uint32_t ready_tu;
        uint32_t expected;
    };
    // The ready time is turned from time units of 1024 us into microseconds, then shortened by
    // 10240 - 512 = 9728. So 100 gives 92672 and 10 gives 512, while 5 gives 5120, less than the
    // lead, and ends at 0. Bit 0x01000000 is set even for a ready time of 0, unlike on a data
    // queue, where the register is not written.
    const Case cases[] = {
        {100, (102400 - 10240 + 512) | 0x01000000},   // 100 x 1024 - 9728
        {10, (10240 - 9728) | 0x01000000},
        {5, 0x01000000},                             // below the leads: 0, never negative
        {0, 0x01000000},
    };
    for (const Case& c : cases) {
        kel_hal_txq_info info{};
        info.aifs = 2;
        info.cwmin = KH_TXQ_USE_DEFAULT;
        info.cwmax = KH_TXQ_USE_DEFAULT;
        info.ready_time = c.ready_tu;
        const uint32_t q = kr7200SetupTxQueue(kh(), HAL_TX_QUEUE_CAB, &info);
        // There is a single CAB number, so each round has to release it or the next set-up would
        // be refused.
        ASSERT_EQ(q, 8u);
        kr7200ResetTxQueue(kh(), q);
        EXPECT_EQ(peek(KR7200_Q_RDYTIMECFG(q)), c.expected) << c.ready_tu;
        EXPECT_EQ(peek(KR7200_Q_MISC(q)), 0x800u | 0x62);
        EXPECT_EQ(peek(KR7200_D_MISC(q)), 0x1102u | 0x40000);
        kr7200ReleaseTxQueue(kh(), q);
    }
    /* A data queue takes its ready time as it is. */
    kel_hal_txq_info info{};
    // 300 goes in without the conversion to microseconds or the beacon lead that the CAB queue
    // gets.
    info.ready_time = 300;
    info.burst_time = 2000;
    info.flags = KR7200_TXQ_RDYTIME_EXP | KR7200_TXQ_BACKOFF_DISABLE;
    const uint32_t q = kr7200SetupTxQueue(kh(), HAL_TX_QUEUE_DATA, &info);
    kr7200ResetTxQueue(kh(), q);
    EXPECT_EQ(peek(KR7200_Q_RDYTIMECFG(q)), 300u | 0x01000000);
    EXPECT_EQ(peek(KR7200_D_CHNTIME(q)), 2000u | 0x100000);
    // Against the plain data queue's 0x800 and 0x1102, this set-up adds 0x200 to the QCU word and
    // 0x200000 to the DCU word.
    EXPECT_EQ(peek(KR7200_Q_MISC(q)), 0x800u | 0x200);
    EXPECT_EQ(peek(KR7200_D_MISC(q)), 0x1102u | 0x200000);
}

TEST_F(Kr7200TxqTest, PendingCountsTheEnableBitWhenQstsIsEmpty)
{
    EXPECT_EQ(kr7200NumTxPending(kh(), 4), 0u);
    dma().set_txe_stuck(4, true);
    // The frame count is 0 but the queue is still enabled, so it counts as one pending frame and a
    // caller does not take it for drained.
    EXPECT_EQ(kr7200NumTxPending(kh(), 4), 1u);
    dma().set_txe_stuck(4, false);
    dma().hold_queue(4, 3);
    // Once the frame count is not zero it is the answer as it stands, with nothing added for the
    // enable bit.
    EXPECT_EQ(kr7200NumTxPending(kh(), 4), 3u);
}

TEST_F(Kr7200TxqTest, StopPollsFortyTimesThenKillsTheFrameWithAQuietPeriod)
{
    dma().hold_queue(2, 1);  // freed only by the kill
    log_registers();
    const int64_t t0 = plat::now_us();
    EXPECT_TRUE(kr7200StopTxDma(kh(), 2, 0));
    // A wait argument of 0 gives the default of 40 polls 100 us apart, 4000 us, and the kill adds
    // at least 200 us more.
    EXPECT_GE(plat::now_us() - t0, 40 * 100 + 200);
    EXPECT_EQ(dma().kills(), 1u);
    EXPECT_EQ(kr()->kh_dma_stuck, 0u);

    /* 40 polls of QSTS before the kill, the kill's writes in order, Q_TXD
       released last. */
    const auto& log = chip().bus().log();
    uint32_t qsts_reads = 0;
    // Counting ends at the first QUIET1 write, where the kill begins, so status reads made during
    // or after the kill stay out of the total.
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i].write && log[i].offset == KR7200_QUIET1)
            break;
        if (!log[i].write && log[i].offset == KR7200_Q_STS(2))
            qsts_reads++;
    }
    EXPECT_EQ(qsts_reads, 42u) << "40 polls, the debug log's read and the check before the kill";
    // Only the registers of the stop and kill sequence are collected, so other writes may come
    // between them without failing the test.
    std::vector<uint32_t> order;
    for (const auto& [reg, v] : writes())
        if (reg == KR7200_QUIET1 || reg == KR7200_QUIET_PERIOD || reg == KR7200_QUIET_NEXT ||
            reg == KR7200_TIMER_MODE || reg == KR7200_DIAG_SW || reg == KR7200_Q_TXD)
            order.push_back(reg);
    // TIMER_MODE and DIAG_SW appear twice because each is set for the quiet period and then
    // cleared again. Q_TXD frames the whole sequence: the stop request goes first and its release
    // comes last, so the queue cannot restart while the kill runs.
    const std::vector<uint32_t> expected = {KR7200_Q_TXD,      KR7200_QUIET1,   KR7200_QUIET_PERIOD,
                                            KR7200_QUIET_NEXT, KR7200_TIMER_MODE, KR7200_DIAG_SW,
                                            KR7200_TIMER_MODE, KR7200_DIAG_SW, KR7200_Q_TXD};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(writes_to(KR7200_Q_TXD), (std::vector<uint32_t>{1u << 2, 0}));
    EXPECT_EQ(writes_to(KR7200_QUIET1), std::vector<uint32_t>{0x000A0000});
    EXPECT_EQ(writes_to(KR7200_QUIET_PERIOD), std::vector<uint32_t>{100});
    EXPECT_EQ(peek(KR7200_DIAG_SW) & KR7200_DIAG_FORCE_CH_IDLE, 0u);
    EXPECT_EQ(peek(KR7200_TIMER_MODE) & 0x40, 0u);
}

TEST_F(Kr7200TxqTest, StopOfAQueueThatDrainedBeforeTheKillSucceeds)
{
    /* The polls run out just as the queue empties: no kill, and the stop
       reports success. */
    dma().hold_queue(1, 1, 40);
    EXPECT_TRUE(kr7200StopTxDma(kh(), 1, 0));
    // The check just before the kill finds the queue empty, so a poll loop that ran out does not
    // by itself mean failure.
    EXPECT_EQ(dma().kills(), 0u);
    EXPECT_EQ(peek(KR7200_Q_TXD), 0u);
}

TEST_F(Kr7200TxqTest, StuckQueueFailsTheStopAndMarksDmaStuck)
{
    // Two frames are held with no end, and the last argument keeps the kill from freeing them.
    dma().hold_queue(0, 2, -1, false);
    const int64_t t0 = plat::now_us();
    EXPECT_FALSE(kr7200StopTxDma(kh(), 0, 1000));
    // Even when the kill does not help, the stop must give up within a bounded time.
    EXPECT_LT(plat::now_us() - t0, 3000);
    EXPECT_EQ(kr()->kh_dma_stuck, 1u);
    EXPECT_EQ(peek(KR7200_Q_TXD), 0u) << "always released";
    EXPECT_EQ(peek(KR7200_DIAG_SW) & KR7200_DIAG_FORCE_CH_IDLE, 0u);
}

TEST_F(Kr7200TxqTest, AbortLeavesItsBitsWhenAQueueStaysPending)
{
    // With no frames held the abort succeeds and takes back the bits it set, which the three reads
    // below confirm.
    EXPECT_TRUE(kr7200AbortTxDma(kh()));
    EXPECT_EQ(peek(KR7200_Q_TXD), 0u);
    EXPECT_EQ(peek(KR7200_PCU_MISC) & 0x01040000, 0u);
    EXPECT_EQ(peek(KR7200_D_GBL_MISC) & 0x10000000, 0u);

    dma().hold_queue(3, 1, -1, false);
    const int64_t t0 = plat::now_us();
    EXPECT_FALSE(kr7200AbortTxDma(kh()));
    // The stuck queue uses up the full wait of 1000 polls of 5 us.
    EXPECT_NEAR((double)(plat::now_us() - t0), 1000 * 5, 10);
    // 0x3FF is one stop bit for each of the ten queues. A failed abort leaves them set, so
    // transmission stays blocked for the caller, whereas kr7200StopTxDma releases Q_TXD on failure
    // too.
    EXPECT_EQ(peek(KR7200_Q_TXD), 0x3FFu);
    EXPECT_EQ(peek(KR7200_PCU_MISC) & 0x01040000, 0x01040000u);
    EXPECT_EQ(peek(KR7200_DIAG_SW) & KR7200_DIAG_FORCE_CH_IDLE, KR7200_DIAG_FORCE_CH_IDLE);
    EXPECT_EQ(peek(KR7200_D_GBL_MISC) & 0x10000000, 0x10000000u);
}

TEST_F(Kr7200TxqTest, TriggerLevelMovesOneStepWithInterruptsMasked)
{
    kr()->kh_intr_mask = HAL_INT_GLOBAL | HAL_INT_RX;
    // The level sits from bit 4 up. The 0x5 below it is there to show that a change keeps the
    // neighbouring bits: 0x15 must become 0x25.
    chip().bus().poke(KR7200_TXCFG, 1 << 4 | 0x5);
    // The remembered level has to agree with the register, because both are checked after the
    // step.
    kr()->kh_11n.kh_tx_trig_level = 1;
    log_registers();
    EXPECT_FALSE(kr7200UpdateTxTrigLevel(kh(), false)) << "never below 1";
    EXPECT_FALSE(wrote(KR7200_TXCFG));

    log_registers();
    EXPECT_TRUE(kr7200UpdateTxTrigLevel(kh(), true));
    EXPECT_EQ(peek(KR7200_TXCFG), 2u << 4 | 0x5);
    EXPECT_EQ(kr()->kh_11n.kh_tx_trig_level, 2);
    EXPECT_EQ(writes_to(KR7200_IER), (std::vector<uint32_t>{0, 1})) << "masked around the change";
    EXPECT_EQ(kr()->kh_intr_mask, HAL_INT_GLOBAL | HAL_INT_RX);

    kh()->kh_config.kc_common.kh_max_tx_trig_level = 2;
    log_registers();
    EXPECT_FALSE(kr7200UpdateTxTrigLevel(kh(), true)) << "at the ceiling";
    // The log holds reads as well as writes, so a refused raise must not touch the chip at all,
    // not even to mask interrupts.
    EXPECT_TRUE(chip().bus().log().empty());
    EXPECT_EQ(kh()->kh_get_tx_trig_level(kh()), 2);
}

TEST_F(Kr7200TxqTest, TransmitInterruptQueuesAreTakenOnce)
{
    // 0x15 marks queues 0, 2 and 4.
    kr()->kh_intr_txqs = 0x15;
    uint32_t q = 0;
    kr7200GetTxIntrQueue(kh(), &q);
    EXPECT_EQ(q, 0u);
    EXPECT_EQ(kr()->kh_intr_txqs, 0x15) << "an empty request takes nothing";
    q = 0x3;
    kr7200GetTxIntrQueue(kh(), &q);
    // The request for queues 0 and 1 is cut down to those marked, 0x3 & 0x15 = 0x1. Only that bit
    // is cleared from the bitmap, so queues 2 and 4 remain for a later call.
    EXPECT_EQ(q, 0x1u);
    EXPECT_EQ(kr()->kh_intr_txqs, 0x14);
}

TEST_F(Kr7200TxqTest, ExtensionChannelAndFastClock)
{
    kh()->kh_nchan = 3;
    kh()->kh_channels[0] = entry(5180, CHANNEL_A | CHANNEL_HT40PLUS);
    kh()->kh_channels[1] = entry(5200, CHANNEL_A | CHANNEL_HT40MINUS);
    kh()->kh_channels[2] = entry(5220, CHANNEL_A);
    kh()->kh_curchan = &kh()->kh_channels[0];
    // HT40PLUS puts the extension 20 MHz above, 5180 + 20 = 5200; HT40MINUS below takes 5200 back
    // to 5180. The answer is a pointer into the channel list, not a copy.
    EXPECT_EQ(kr7200GetExtensionChannel(kh()), &kh()->kh_channels[1]);
    kh()->kh_curchan = &kh()->kh_channels[1];
    EXPECT_EQ(kr7200GetExtensionChannel(kh()), &kh()->kh_channels[0]) << "the list's first entry";
    kh()->kh_curchan = &kh()->kh_channels[2];
    EXPECT_EQ(kr7200GetExtensionChannel(kh()), nullptr) << "a 20 MHz channel";
    // Shortening the list to one entry hides 5200, though its entry is still in the array, so the
    // search must respect kh_nchan.
    kh()->kh_nchan = 1;
    kh()->kh_curchan = &kh()->kh_channels[0];
    EXPECT_EQ(kr7200GetExtensionChannel(kh()), nullptr) << "extension not in the list";

    kh()->kh_config.kc_common.kc_fast_clock = 0;
    EXPECT_FALSE(kr7200IsFastClockEnabled(kh()));
}

}  // namespace
