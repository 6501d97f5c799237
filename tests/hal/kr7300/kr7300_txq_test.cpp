// kr7300 transmit queues on the simulated chip: allocation by type, the
// registers a queue reset programs, release, stopping and aborting queue
// DMA against held queues of the DMA engine, the FIFO trigger level and
// the status ring's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_txq.h"
#include "sim/kr7300/kr7300_dma.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;

class Kr7300Txq : public Kr7300Test {
protected:
    void SetUp() override
    {
        // The base set-up runs first, then make() builds the chip, and only then can the
        // capabilities and configuration be filled in through kh().
        Kr7300Test::SetUp();
        make();
        // Ten queues make 9 the highest valid number, which is why the tests use 10 and 12 as
        // out-of-range queues.
        kh()->kh_caps.kh_num_tx_queues = 10;
        // These two retry counts are what a queue set up without properties must take over.
        kh()->kh_config.kc_common.kh_defaultShortRetry = 10;
        kh()->kh_config.kc_common.kc_long_retry = 4;
    }
    uint32_t setup(uint32_t type, const kel_hal_txq_info* props = nullptr)
    {
        return kh()->kh_setup_tx_queue(kh(), type, props);
    }
    uint32_t reg(uint32_t r) { return chip().bus().peek(r); }
    // Time of the first driver write to r since log_registers, us; -1 if none.
    int64_t first_write_us(uint32_t r) const
    {
        for (const auto& a : chip_->bus().log())
            if (a.write && a.offset == r)
                return a.time_100ns / 10;
        return -1;
    }
    static kel_hal_txq_info props()
    {
        kel_hal_txq_info p{};
        // Marks the contention values as unset so that the driver fills in its own. Fields not
        // named here stay 0, and tests change only what they examine.
        p.aifs = p.cwmin = p.cwmax = KH_TXQ_USE_DEFAULT;
        p.flags = KH_TXQ_TXINT_ENABLE;
        return p;
    }
};

/* ---- allocation ---------------------------------------------------------------------------- */

TEST_F(Kr7300Txq, DataQueuesTakeZeroToFiveAndTheSeventhFailsWithQueueSixFree)
{
    capture_prints();
    log_registers();
    for (uint32_t q = 0; q < 6; q++)
        EXPECT_EQ(setup(HAL_TX_QUEUE_DATA), q);
    // Queue 6 is still free at this point, but data queues may not spill into it, so the call
    // returns the failure value instead of 6.
    EXPECT_EQ(setup(HAL_TX_QUEUE_DATA), KR7300_TX_QUEUE_NONE);
    EXPECT_TRUE(printed("kr7300_setup_tx_queue: no available tx queue"));
    EXPECT_EQ(kr_->kh_txq[6].type, HAL_TX_QUEUE_INACTIVE) << "queue 6 belongs to PA pre-distortion";
    EXPECT_TRUE(writes().empty()) << "set-up writes no register";

    // Frees a queue in the middle of the range, so the next set-up shows that the search starts
    // from the bottom.
    kh()->kh_release_tx_queue(kh(), 2);
    EXPECT_EQ(setup(HAL_TX_QUEUE_DATA), 2u) << "the lowest free data queue";
}

TEST_F(Kr7300Txq, SpecialQueuesSitAtTheTopAndTakeOneSetUpEach)
{
    capture_prints();
    EXPECT_EQ(setup(HAL_TX_QUEUE_BEACON), 9u);
    EXPECT_EQ(setup(HAL_TX_QUEUE_CAB), 8u);
    EXPECT_EQ(setup(HAL_TX_QUEUE_UAPSD), 7u);
    EXPECT_EQ(setup(HAL_TX_QUEUE_PAPRD), 6u);
    // Each special type has one fixed queue. Asking again while it is active fails rather than
    // moving to another number.
    EXPECT_EQ(setup(HAL_TX_QUEUE_BEACON), KR7300_TX_QUEUE_NONE);
    EXPECT_TRUE(printed("kr7300_setup_tx_queue: tx queue 9 already active"));
    EXPECT_EQ(setup(5), KR7300_TX_QUEUE_NONE) << "type 5 is programmed by reset, never set up";
    EXPECT_TRUE(printed("kr7300_setup_tx_queue: bad tx queue type 5"));
}

TEST_F(Kr7300Txq, SetUpWithoutPropertiesTakesTheDefaults)
{
    const uint32_t q = setup(HAL_TX_QUEUE_DATA);
    const kel_hal_tx_queue& t = kr_->kh_txq[q];
    EXPECT_EQ(t.flags, 0x0Bu);
    EXPECT_EQ(t.aifs, 2u);
    // The minimum window stays marked as default here. It is settled at queue reset, because it
    // depends on the current channel; the maximum is fixed at 1023 already.
    EXPECT_EQ(t.cwmin, KH_TXQ_USE_DEFAULT);
    EXPECT_EQ(t.cwmax, 1023u);
    EXPECT_EQ(t.short_retry, 10);
    EXPECT_EQ(t.long_retry, 4);

    kel_hal_txq_info out{};
    EXPECT_TRUE(kh()->kh_get_tx_queue_props(kh(), q, &out));
    EXPECT_EQ(out.cwmax, 1023u);
    // Queue 10 is one past the last, so both the read and the write of properties must refuse it.
    EXPECT_FALSE(kh()->kh_get_tx_queue_props(kh(), 10, &out));
    EXPECT_FALSE(kh()->kh_set_tx_queue_props(kh(), 10, &out));
}

/* ---- queue reset ---------------------------------------------------------------------------- */

struct CwCase {
    const char* desc;
    // The band and modulation are taken from these flags alone: every row with a channel uses 2412
    // MHz, even the 5 GHz one.
    uint32_t chan_flags;  // 0: no channel
    // The minimum window expected in bits 9-0 of the register.
    uint32_t expect;
};
const CwCase kCwCases[] = {
    {"2 GHz CCK", CHANNEL_B, 31},
    {"2 GHz OFDM", CHANNEL_G, 15},
    {"2 GHz CCK and OFDM", CHANNEL_B | CHANNEL_OFDM, 31},
    {"5 GHz", CHANNEL_A, 15},
    {"no channel", 0, 15},
};

TEST_F(Kr7300Txq, DefaultCwMinIs31OnA2GhzCckChannelElse15)
{
    for (const CwCase& c : kCwCases) {
        SCOPED_TRACE(c.desc);
        kh()->kh_curchan = c.chan_flags ? add_channel(2412, c.chan_flags) : nullptr;
        const uint32_t q = setup(HAL_TX_QUEUE_DATA);
        ASSERT_TRUE(kh()->kh_reset_tx_queue(kh(), q));
        // The register packs the minimum window from bit 0, the maximum from bit 10 and AIFS from
        // bit 20. For the first row that is 31 + 0xFFC00 + 0x200000 = 0x2FFC1F.
        EXPECT_EQ(reg(KR_D_LCL_IFS(q)), c.expect | 1023u << 10 | 2u << 20);
        // Gives the queue back so that each row starts from a fresh set-up with an unsettled
        // window.
        kh()->kh_release_tx_queue(kh(), q);
    }
}

TEST_F(Kr7300Txq, ResetProgramsContentionSchedulingAndInterruptMasks)
{
    kel_hal_txq_info p = props();
    p.aifs = 3;
    p.cwmin = 63;
    p.short_retry = 7;
    p.cbr_period = 0x1234;
    p.cbr_overflow_limit = 5;
    p.burst_time = 500;
    p.ready_time = 200;
    // Both end-of-frame and end-of-list interrupts are asked for but not underrun, so the three
    // interrupt masks can be told apart below.
    p.flags = KH_TXQ_TXINT_ENABLE | KH_TXQ_TXEOLINT_ENABLE | KH_TXQ_BACKOFF_DISABLE | KH_TXQ_RDYTIME_EXP_POLICY |
              KH_TXQ_FRAG_BURST_BACKOFF;
    const uint32_t q = setup(HAL_TX_QUEUE_DATA, &p);
    log_registers();
    ASSERT_TRUE(kh()->kh_reset_tx_queue(kh(), q));

    EXPECT_EQ(reg(KR_D_LCL_IFS(q)), 63u | 1023u << 10 | 3u << 20);
    EXPECT_EQ(reg(KR_D_RETRY_LIMIT(q)), 7u | 0x82000u);
    // The period goes in the low bits and the overflow limit from bit 24, giving 0x05001234.
    EXPECT_EQ(reg(KR_Q_CBRCFG(q)), 0x1234u | 5u << 24);
    // 0x800 is also present for the plain U-APSD rows of kTypeCases; the other bits come from the
    // properties given in this test.
    EXPECT_EQ(reg(KR_Q_MISC(q)), 0x800u | 0x101u | 0x200u);
    // On a data queue the ready time is written as given, with bit 24 added. Only the
    // content-after-beacon queue converts it, as kCabCases shows.
    EXPECT_EQ(reg(KR_Q_RDYTIMECFG(q)), 200u | 0x1000000u);
    EXPECT_EQ(reg(KR_D_CHNTIME(q)), 500u | 0x100000u);
    EXPECT_EQ(reg(KR_D_MISC(q)), 0x1102u | 0x200000u | 0x200u);
    EXPECT_EQ(chip().bus().writes_to(KR_Q_DESC_CRCCHK), std::vector<uint32_t>{1});
    EXPECT_EQ(reg(0xA4), 1u << q);
    // This register holds two masks, with the same queue number at bit q and at bit q + 16.
    EXPECT_EQ(reg(0xA8), 1u << q | 1u << (q + 16));
    EXPECT_EQ(reg(0xAC) & 0x3FF, 0u) << "no underrun interrupt asked";

    capture_prints();
    // An inactive queue counts as success with a message, while a queue number out of range is a
    // failure.
    EXPECT_TRUE(kh()->kh_reset_tx_queue(kh(), 5)) << "an inactive queue resets to nothing";
    EXPECT_TRUE(printed("kr7300_reset_tx_queue: inactive queue 5"));
    EXPECT_FALSE(kh()->kh_reset_tx_queue(kh(), 10));
}

TEST_F(Kr7300Txq, ConfiguredAifsOverridesEveryQueue)
{
    kh()->kh_config.kc_common.kc_aifs_override = 9;
    const uint32_t q = setup(HAL_TX_QUEUE_DATA);
    kh()->kh_reset_tx_queue(kh(), q);
    EXPECT_EQ(reg(KR_D_LCL_IFS(q)) >> 20, 9u);
    // The override is also stored in the queue's state, replacing the default of 2, and not just
    // written to the register.
    EXPECT_EQ(kr_->kh_txq[q].aifs, 9u);
}

struct TypeCase {
    const char* desc;
    uint32_t type;
    // Only the U-APSD data row sets this. Its value 4 adds bits to the D_MISC word while the queue
    // stays an ordinary data queue.
    uint32_t subtype;
    uint32_t opmode;
    // The whole register words expected after the reset, so an extra option bit fails just like a
    // missing one.
    uint32_t q_misc, d_misc, lcl_ifs;
};
const TypeCase kTypeCases[] = {
    {"beacon, access point: AIFS only", HAL_TX_QUEUE_BEACON, 0, HAL_M_HOSTAP, 0x8A2, 0x251102, 2u << 20},
    {"beacon, ad hoc keeps the window", HAL_TX_QUEUE_BEACON, 0, HAL_M_IBSS, 0x8A2, 0x251102,
     15u | 1023u << 10 | 2u << 20},
    {"content after beacon", HAL_TX_QUEUE_CAB, 0, HAL_M_HOSTAP, 0x862, 0x41102, 15u | 1023u << 10 | 2u << 20},
    {"U-APSD", HAL_TX_QUEUE_UAPSD, 0, HAL_M_HOSTAP, 0x800, 0x201102, 15u | 1023u << 10 | 2u << 20},
    {"U-APSD data", HAL_TX_QUEUE_DATA, 4, HAL_M_HOSTAP, 0x800, 0x241102, 15u | 1023u << 10 | 2u << 20},
};

TEST_F(Kr7300Txq, ResetAddsTheOptionsOfTheQueueType)
{
    for (const TypeCase& c : kTypeCases) {
        SCOPED_TRACE(c.desc);
        // Set before the reset, which reads it: the two beacon rows differ only in this mode, and
        // only the access point gets both windows as 0.
        kh()->kh_opmode = c.opmode;
        kel_hal_txq_info p = props();
        p.subtype = c.subtype;
        const uint32_t q = setup(c.type, &p);
        ASSERT_NE(q, KR7300_TX_QUEUE_NONE);
        kh()->kh_reset_tx_queue(kh(), q);
        EXPECT_EQ(reg(KR_Q_MISC(q)), c.q_misc);
        EXPECT_EQ(reg(KR_D_MISC(q)), c.d_misc);
        EXPECT_EQ(reg(KR_D_LCL_IFS(q)), c.lcl_ifs);
        // Needed between rows because a special queue can be set up only once: without it the
        // second beacon row would get no queue.
        kh()->kh_release_tx_queue(kh(), q);
    }
}

struct CabCase {
    const char* desc;
    // The ready time is in time units of 1024 us, while the two leads and the back-off are in
    // microseconds.
    uint32_t ready_tu, dma_lead, sw_lead, backoff;
    uint32_t expect;
};
// The first row is 102400 + 512 - 10240 = 92672 us, and the back-off lowers it to 91672. The last
// row would be 5120 + 512 - 10240 = -4608, which as an unsigned value would be a huge time, so it
// stops at 0.
const CabCase kCabCases[] = {
    {"defaults", 100, 512, 10240, 0, 100 * 1024 + 512 - 10240},
    {"with back-off", 100, 512, 10240, 1000, 100 * 1024 + 512 - 10240 - 1000},
    {"leads larger than the ready time stop at 0", 5, 512, 10240, 0, 0},
};

TEST_F(Kr7300Txq, ContentAfterBeaconReadyTimeIsReadyTimeMovedByTheMicrosecondLeads)
{
    for (const CabCase& c : kCabCases) {
        SCOPED_TRACE(c.desc);
        kh()->kh_config.kh_beacon_dma_lead = c.dma_lead;
        kh()->kh_config.kh_beacon_sw_lead = c.sw_lead;
        kh()->kh_config.kh_beacon_extra_backoff = c.backoff;
        kel_hal_txq_info p = props();
        p.ready_time = c.ready_tu;
        const uint32_t q = setup(HAL_TX_QUEUE_CAB, &p);
        kh()->kh_reset_tx_queue(kh(), q);
        // Bit 24 is expected even when the time comes out as 0.
        EXPECT_EQ(reg(KR_Q_RDYTIMECFG(q)), c.expect | 0x1000000u);
        kh()->kh_release_tx_queue(kh(), q);
    }
}

/* ---- release ---------------------------------------------------------------------------------- */

TEST_F(Kr7300Txq, ReleaseOfQueue3ClearsBit3OfTheMasksAndTouchesNoQueueRegister)
{
    // All three interrupt kinds are enabled so that each mask register has a bit to lose on
    // release.
    kel_hal_txq_info p = props();
    p.flags = KH_TXQ_TXINT_ENABLE | KH_TXQ_TXEOLINT_ENABLE | KH_TXQ_TXURNINT_ENABLE;
    for (uint32_t q = 0; q < 5; q++) {
        setup(HAL_TX_QUEUE_DATA, &p);
        kh()->kh_reset_tx_queue(kh(), q);
    }
    // Plants bits above the queue mask in 0xAC. The release must change only bit 3 of the low
    // part.
    chip().bus().poke(0xAC, 0xABC00000 | 0x1F);
    log_registers();
    EXPECT_TRUE(kh()->kh_release_tx_queue(kh(), 3));

    std::vector<uint32_t> touched;
    for (const auto& w : writes())
        touched.push_back(w.first);
    // Exactly three writes, in this order. The queue's own registers are not among them, so its
    // old settings stay in the chip until the next reset.
    EXPECT_EQ(touched, (std::vector<uint32_t>{0xA4, 0xA8, 0xAC}));
    // Queues 0 to 4 give 0x1F, and without bit 3 that is 0x17.
    EXPECT_EQ(reg(0xA4), 0x17u);
    EXPECT_EQ(reg(0xA8), 0x17u | 0x17u << 16);
    EXPECT_EQ(reg(0xAC), 0xABC00000u | 0x17u) << "the other bits of 0xAC stay";
    EXPECT_EQ(kr_->kh_txq[3].type, HAL_TX_QUEUE_INACTIVE);

    capture_prints();
    EXPECT_FALSE(kh()->kh_release_tx_queue(kh(), 3));
    EXPECT_TRUE(printed("kr7300_release_tx_queue: inactive queue 3"));
    EXPECT_FALSE(kh()->kh_release_tx_queue(kh(), 12));
    EXPECT_TRUE(printed("kr7300_release_tx_queue: invalid queue num 12"));
}

/* ---- stop and abort ------------------------------------------------------------------------------- */

class Kr7300TxqDma : public Kr7300Txq {
protected:
    void SetUp() override
    {
        Kr7300Txq::SetUp();
        // The status ring is set before a test pushes a frame, as these tests let frames complete.
        status_ring(16);
    }
    // Writes the descriptor pointer straight to the hardware queue. The queue is not set up first,
    // because pending, stop and abort are tested here on the chip's state alone.
    void push(uint32_t q) { kh()->kh_set_tx_dp(kh(), q, one_frame(q, 100, 1)); }
    // A write to 0x8100 serves as the sign that the driver went on to the quiet-period kill.
    bool quiet_kill_ran() { return !chip().bus().writes_to(0x8100).empty(); }
};

struct PendingCase {
    const char* desc;
    uint32_t sts;    // pending frames in the queue's status
    uint32_t txe;    // the transmit-enable word
    uint32_t expect;
};

TEST_F(Kr7300Txq, PendingFramesComeFromTheStatusElseOneWhileTheQueueIsStillEnabled)
{
    const uint32_t q = 3;
    const PendingCase cases[] = {
        {"two pending", 2, 1u << q, 2},
        {"none pending, the queue still enabled", 0, 1u << q, 1},
        {"none pending, only the other queues enabled", 0, 0x3FFu & ~(1u << q), 0},
        {"none pending, none enabled", 0, 0, 0},
    };
    for (const PendingCase& c : cases) {
        SCOPED_TRACE(c.desc);
        // The chip answers the two words as the case has them.
        chip().bus().set_read_filter([&c](uint32_t off, uint32_t v) {
            return off == KR_Q_STS(q) ? c.sts : off == KR_Q_TXE ? c.txe : v;
        });
        EXPECT_EQ(kh()->kh_num_tx_pending(kh(), q), c.expect);
    }
    // The filter holds a reference to the loop's case, which is gone after the loop, so it must be
    // removed here.
    chip().bus().set_read_filter(nullptr);
}

TEST_F(Kr7300TxqDma, StopOfADrainingQueueNeedsNoKill)
{
    // The queue is held only for a while, so polling alone sees it drain, in contrast to the -1 of
    // the following tests.
    chip().dma().hold_queue(2, 3);
    push(2);
    EXPECT_EQ(kh()->kh_num_tx_pending(kh(), 2), 1u);
    log_registers();
    EXPECT_TRUE(kh()->kh_stop_tx_dma(kh(), 2, 0));
    EXPECT_FALSE(quiet_kill_ran());
    // The disable bit is set for this queue and cleared again once it has stopped, so that the
    // queue can be used afterwards.
    EXPECT_EQ(chip().bus().writes_to(KR_Q_TXD), (std::vector<uint32_t>{1u << 2, 0}));
    EXPECT_EQ(chip().dma().frames_sent(), 1u);
}

TEST_F(Kr7300TxqDma, StopWithTimeoutZeroPollsFortySlicesThenKillsTheFrameWithAQuietPeriod)
{
    // This queue never drains by itself, but its last argument lets the kill complete the frame.
    chip().dma().hold_queue(1, -1, true);
    push(1);
    // A nonzero start value shows that the driver adds bit 0x40 for the quiet period and then
    // restores the rest: 0x31, 0x71, 0x31.
    chip().bus().poke(KR_TIMER_MODE, 0x31);
    log_registers();
    EXPECT_TRUE(kh()->kh_stop_tx_dma(kh(), 1, 0));

    // A timeout of 0 therefore means a default wait of 4000 us between disabling the queue and
    // starting the quiet period.
    EXPECT_EQ(first_write_us(0x8100) - first_write_us(KR_Q_TXD), 40 * 100) << "40 polls of 100 us";
    const uint32_t tsf_tu = (uint32_t)(chip().tsf() >> 10);
    EXPECT_EQ(chip().bus().writes_to(0x8100), std::vector<uint32_t>{0xA0000});
    EXPECT_EQ(chip().bus().writes_to(0x8238), std::vector<uint32_t>{100});
    ASSERT_EQ(chip().bus().writes_to(0x8218).size(), 1u);
    // The clock may have moved into the next unit before the test reads it, so a difference of 1
    // is allowed.
    EXPECT_LE(tsf_tu - chip().bus().writes_to(0x8218)[0], 1u) << "quiet time starts in the current TU";
    EXPECT_EQ(chip().bus().writes_to(KR_TIMER_MODE), (std::vector<uint32_t>{0x71, 0x31}));
    EXPECT_EQ(chip().bus().writes_to(KR_DIAG_SW), (std::vector<uint32_t>{1u << 22, 0}));
    EXPECT_EQ(chip().bus().writes_to(KR_Q_TXD), (std::vector<uint32_t>{1u << 1, 0}));
    EXPECT_EQ(chip().dma().frames_sent(), 1u) << "the killed frame completes";
}

TEST_F(Kr7300TxqDma, QuietPeriodIsSetAgainWhenTheTsfCrossesATu)
{
    chip().dma().hold_queue(1, -1, true);
    push(1);
    capture_prints();
    bool moved = false;
    chip().bus().on_write(0x8218, [this, &moved](uint32_t off, uint32_t v) {
        // The hook stores the value itself, then moves the clock by one whole time unit, on the
        // first write only. The driver finds the start time stale, sets it again one unit later
        // and then finds it current.
        chip().bus().poke(off, v);
        if (!moved)
            chip().set_tsf(chip().tsf() + 1024);
        moved = true;
    });
    log_registers();
    EXPECT_TRUE(kh()->kh_stop_tx_dma(kh(), 1, 0));
    const std::vector<uint32_t> next = chip().bus().writes_to(0x8218);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[1], next[0] + 1);
    EXPECT_TRUE(printed("TSF have moved while trying to set quiet time"));
}

TEST_F(Kr7300TxqDma, StopOfAStuckQueueFailsAndLeavesTheChannelAndQueueEnabled)
{
    // With false as the last argument even the kill cannot finish the frame, which forces the
    // failure path through both waits.
    chip().dma().hold_queue(4, -1, false);
    push(4);
    capture_prints();
    log_registers();
    EXPECT_FALSE(kh()->kh_stop_tx_dma(kh(), 4, 1000));
    EXPECT_TRUE(printed("kr7300_stop_tx_dma: queue 4 DMA did not stop in 100 msec"));
    EXPECT_TRUE(printed("kr7300_stop_tx_dma: Num of pending TX Frames 1 on Q 4"));
    EXPECT_TRUE(printed("kr7300_stop_tx_dma: Failed to stop Tx DMA in 1 msec after killing last frame"));
    // Failure still has to undo the forced channel state and the queue disable, or the other
    // queues would stay blocked.
    EXPECT_EQ(reg(KR_DIAG_SW) & (1u << 22), 0u);
    EXPECT_EQ(reg(KR_Q_TXD), 0u);
    EXPECT_EQ(chip().dma().frames_sent(), 0u);
}

TEST_F(Kr7300TxqDma, AbortWithQueuesDrainedClearsEveryAbortBit)
{
    // Start bits that must survive: 0x1040000 is added during the abort and removed at the end,
    // leaving 0x3.
    chip().bus().poke(KR_PCU_MISC, 0x3);
    log_registers();
    EXPECT_TRUE(kh()->kh_abort_tx_dma(kh()));
    // 0x3FF disables all ten queues in a single write, and one more write releases them.
    EXPECT_EQ(chip().bus().writes_to(KR_Q_TXD), (std::vector<uint32_t>{0x3FF, 0}));
    EXPECT_EQ(chip().bus().writes_to(KR_PCU_MISC), (std::vector<uint32_t>{0x1040003, 0x3}));
    EXPECT_EQ(chip().bus().writes_to(KR_D_GBL_IFS_MISC), (std::vector<uint32_t>{1u << 28, 0}));
    EXPECT_EQ(reg(KR_DIAG_SW), 0u);
}

TEST_F(Kr7300TxqDma, AbortGivesUpAfterAThousandPollsAndLeavesTheQueuesDisabled)
{
    chip().dma().hold_queue(4, -1, false);
    push(4);
    log_registers();
    const int64_t t0 = plat::now_us();
    EXPECT_FALSE(kh()->kh_abort_tx_dma(kh()));
    // Unlike a failed stop, a failed abort leaves the disable and the forced bits in place, so the
    // caller has to bring the chip back before it can send again.
    EXPECT_EQ(reg(KR_Q_TXD), 0x3FFu);
    EXPECT_EQ(reg(KR_PCU_MISC) & 0x1040000, 0x1040000u);
    EXPECT_NE(reg(KR_DIAG_SW) & (1u << 22), 0u);
    const std::vector<uint32_t> r = reads();
    EXPECT_EQ(std::count(r.begin(), r.end(), KR_Q_STS(4)), 1000);
    // The 5 us pause falls between polls and not after the last one, so 1000 polls take 4995 us.
    EXPECT_EQ(plat::now_us() - t0, 999 * 5);
}

/* ---- trigger level ---------------------------------------------------------------------------------- */

struct TrigCase {
    const char* desc;
    uint32_t level;
    bool increase;
    bool changed;
    uint32_t after;
};
const TrigCase kTrigCases[] = {
    {"up", 8, true, true, 9},
    {"down", 8, false, true, 7},
    {"never below 1", 1, false, false, 1},
    {"up to 63", 62, true, true, 63},
};

TEST_F(Kr7300Txq, TriggerLevelMovesOneStepBetween1And63UnderMaskedInterrupts)
{
    // Interrupts are turned on first, so that switching them off and on again around the change
    // can be seen.
    kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_TX, false);
    for (const TrigCase& c : kTrigCases) {
        SCOPED_TRACE(c.desc);
        // The level sits from bit 4 up, with other settings on both sides. Going from 8 to 9 must
        // turn 0xC08F into 0xC09F and leave those bits alone.
        chip().bus().poke(KR_TXCFG, 0xC00F | c.level << 4);
        // The driver's stored level is set along with the register, so both start from the same
        // value.
        kr_->kh_11n.kh_tx_trig_level = (uint16_t)c.level;
        log_registers();
        EXPECT_EQ(kh()->kh_update_tx_trig_level(kh(), c.increase), c.changed);
        EXPECT_EQ(reg(KR_TXCFG), 0xC00Fu | c.after << 4);
        EXPECT_EQ(kh()->kh_get_tx_trig_level(kh()), c.after);
        // Expected even for the row that changes nothing: the lower bound is checked with
        // interrupts already off, while an increase at 63 returns earlier.
        EXPECT_EQ(chip().bus().writes_to(0x24), (std::vector<uint32_t>{0, 1})) << "interrupts off around it";
        EXPECT_EQ(kh()->kh_get_interrupts(kh()), HAL_INT_GLOBAL | HAL_INT_TX);
        // Each disable has been matched by an enable, so the nesting count is back at 0.
        EXPECT_EQ(kr_->kh_ier_ref_count, 0);
    }
}

TEST_F(Kr7300Txq, IncreaseAt63ReturnsFalseWithoutTouchingARegister)
{
    kr_->kh_11n.kh_tx_trig_level = 63;
    log_registers();
    EXPECT_FALSE(kh()->kh_update_tx_trig_level(kh(), true));
    // The log must hold no reads either, so the answer comes from the stored level alone.
    EXPECT_TRUE(chip().bus().log().empty());
}

/* ---- status ring bounds ------------------------------------------------------------------------------ */

TEST_F(Kr7300Txq, StatusRingSetUpEmptiesTheRingAndProgramsItsBounds)
{
    // 32 entries of 36 bytes, which is 9 words each.
    Shared ring = shared(36 * 32);
    // Filled with ones so that the check for zeros proves the driver cleared the memory, since a
    // leftover status could be taken for a finished frame.
    std::fill(ring.words(), ring.words() + 9 * 32, 0xFFFFFFFFu);
    kr_->kh_ts_index = 7;
    kh()->kh_setup_tx_status_ring(kh(), ring.va, ring.pa, 32);
    EXPECT_EQ(reg(KR_Q_STATUS_RING_START), ring.pa);
    // The end register holds the address just past the last entry, 1152 bytes after the start.
    EXPECT_EQ(reg(KR_Q_STATUS_RING_END), ring.pa + 36 * 32);
    EXPECT_EQ(kr_->kh_ts_index, 0);
    EXPECT_TRUE(std::all_of(ring.words(), ring.words() + 9 * 32, [](uint32_t w) { return w == 0; }));
}

}  // namespace
