// kr7100 transmit queues and descriptors on the simulated kr7100: queue
// allocation by type, the register programming of a queue reset, stopping
// DMA with the quiet-period kill, the FIFO trigger level, the descriptor
// words the device layer's calls fill and the completion status, and the
// pending-queue bitmap between the interrupt path and its collector.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hal/kel_hal_capability.h"
#include "hal/kr7100/kr7100_txq.h"
#include "tests/hal/kr7100/kr7100_fixture.h"

namespace {

using kr7100_test::Kr7100Test;

constexpr uint32_t kTxe = 0x0840, kTxd = 0x0880, kTxcfg = 0x0030, kImr = 0x00A0, kImrS0 = 0x00A4,
                   kImrS1 = 0x00A8, kDiag = 0x8048, kQuiet1 = 0x8100, kQuiet2 = 0x80FC;
constexpr uint32_t lcl_ifs(uint32_t q) { return 0x1040 + 4 * q; }
constexpr uint32_t retry(uint32_t q) { return 0x1080 + 4 * q; }
constexpr uint32_t qmisc(uint32_t q) { return 0x09C0 + 4 * q; }
constexpr uint32_t dmisc(uint32_t q) { return 0x1100 + 4 * q; }
constexpr uint32_t rdytime(uint32_t q) { return 0x0900 + 4 * q; }
constexpr uint32_t cbr(uint32_t q) { return 0x08C0 + 4 * q; }
constexpr uint32_t chntime(uint32_t q) { return 0x10C0 + 4 * q; }
constexpr uint32_t qsts(uint32_t q) { return 0x0A00 + 4 * q; }

class Kr7100Txq : public Kr7100Test {
protected:
    void SetUp() override
    {
        Kr7100Test::SetUp();
        on_mac(5);
    }
    void on_mac(uint32_t mac)
    {
        make_chip(chip_of(mac, 4));
        new_state();
        kh()->kh_caps.kh_num_tx_queues = 10;
        kh()->kh_config.kc_common.kh_defaultShortRetry = 7;
        kh()->kh_config.kh_beacon_dma_lead = 512;
        kh()->kh_config.kh_beacon_sw_lead = 10240;
        kh()->kh_config.kh_beacon_extra_backoff = 0;
        on_channel(2412, CHANNEL_G);
    }
    void on_channel(uint16_t mhz, uint32_t flags)
    {
        kh()->kh_channels[0] = kel_hal_chan_entry{};
        kh()->kh_channels[0].channel = mhz;
        kh()->kh_channels[0].channel_flags = flags;
        kh()->kh_nchan = 1;
        kh()->kh_curchan = &kh()->kh_channels[0];
    }
    uint32_t reg(uint32_t r) { return chip().bus().peek(r); }
    uint32_t setup(uint32_t type, const kel_hal_txq_info* props = nullptr)
    {
        return kh()->kh_setup_tx_queue(kh(), type, props);
    }
    // The value a register holds after its last logged write, or ~0.
    uint32_t last_write(uint32_t r)
    {
        const auto w = writes_to(r);
        return w.empty() ? 0xFFFFFFFF : w.back();
    }
};

TEST_F(Kr7100Txq, QueuesByType)
{
    capture_prints();
    EXPECT_EQ(setup(HAL_TX_QUEUE_DATA), 0u);
    EXPECT_EQ(setup(HAL_TX_QUEUE_DATA), 1u) << "queue 0 is active";
    EXPECT_EQ(setup(HAL_TX_QUEUE_BEACON), 9u);
    EXPECT_EQ(setup(HAL_TX_QUEUE_CAB), 8u);
    EXPECT_EQ(setup(HAL_TX_QUEUE_UAPSD), 7u);
    EXPECT_EQ(setup(HAL_TX_QUEUE_UAPSD), KR7100_TX_QUEUE_NONE);
    EXPECT_TRUE(printed("no available UAPSD tx queue"));
    EXPECT_EQ(setup(HAL_TX_QUEUE_BEACON), KR7100_TX_QUEUE_NONE);
    EXPECT_TRUE(printed("tx queue 9 already active"));
    EXPECT_EQ(setup(5), KR7100_TX_QUEUE_NONE);
    EXPECT_TRUE(printed("bad tx queue type 5"));

    EXPECT_TRUE(kh()->kh_release_tx_queue(kh(), 0));
    EXPECT_FALSE(kh()->kh_release_tx_queue(kh(), 0)) << "already inactive";
    EXPECT_FALSE(kh()->kh_release_tx_queue(kh(), 10));
    EXPECT_TRUE(printed("invalid queue num 10"));
    EXPECT_EQ(setup(HAL_TX_QUEUE_DATA), 0u) << "the released queue is taken again";
    for (uint32_t q = 2; q < 7; q++)
        EXPECT_EQ(setup(HAL_TX_QUEUE_DATA), q);
    EXPECT_EQ(setup(HAL_TX_QUEUE_DATA), KR7100_TX_QUEUE_NONE) << "data queues may take every free queue";
    EXPECT_TRUE(printed("no available tx queue"));

    const kel_hal_tx_queue& d = k()->kh_txq[1];
    EXPECT_EQ(d.flags, KR7100_TXQ_TXINT | KR7100_TXQ_TXDESCINT | KR7100_TXQ_TXURNINT);
    EXPECT_EQ(d.aifs, 2u);
    EXPECT_EQ(d.cwmin, KH_TXQ_USE_DEFAULT);
    EXPECT_EQ(d.cwmax, 1023u);
    EXPECT_EQ(d.short_retry, 7);
    EXPECT_EQ(d.long_retry, 10);

    kh()->kh_caps.kh_num_tx_queues = 13;
    EXPECT_TRUE(kh()->kh_release_tx_queue(kh(), 7));
    EXPECT_EQ(setup(HAL_TX_QUEUE_UAPSD), KR7100_TX_QUEUE_NONE) << "more than 12 queues";
}

TEST_F(Kr7100Txq, PropertiesAndTheSetupWord)
{
    kel_hal_txq_info p{};
    p.aifs = 3;
    p.cwmin = 7;
    p.cwmax = 255;
    p.setup_word = 0x1234;
    ASSERT_EQ(setup(HAL_TX_QUEUE_DATA, &p), 0u);
    EXPECT_EQ(k()->kh_txq[0].family_word, 0x1234u);
    kel_hal_txq_info out{};
    EXPECT_TRUE(kh()->kh_get_tx_queue_props(kh(), 0, &out));
    EXPECT_EQ(out.aifs, 3u);
    EXPECT_EQ(out.cwmin, 7u);
    EXPECT_FALSE(kh()->kh_set_tx_queue_props(kh(), 10, &p));
    EXPECT_FALSE(kh()->kh_get_tx_queue_props(kh(), 11, &out));
}

TEST_F(Kr7100Txq, ResettingAnInactiveQueueWritesNothing)
{
    log_registers();
    EXPECT_TRUE(kh()->kh_reset_tx_queue(kh(), 4));
    EXPECT_TRUE(writes().empty());
}

TEST_F(Kr7100Txq, DefaultDataQueueProgramming)
{
    struct Case {
        uint32_t flags;
        uint32_t ifs;
    } cases[] = {{CHANNEL_G, 0x2FFC0F}, {CHANNEL_B, 0x2FFC1F}, {CHANNEL_A, 0x2FFC0F}};
    for (const auto& c : cases) {
        on_channel(2412, c.flags);
        k()->kh_txq[3] = kel_hal_tx_queue{};
        k()->kh_txOkMask = k()->kh_txDescMask = k()->kh_txErrMask = k()->kh_txEolMask = k()->kh_txUrnMask = 0;
        kh()->kh_caps.kh_num_tx_queues = 10;
        for (uint32_t q = 0; q < 3; q++)
            k()->kh_txq[q].type = HAL_TX_QUEUE_DATA;
        ASSERT_EQ(setup(HAL_TX_QUEUE_DATA), 3u);
        log_registers();
        ASSERT_TRUE(kh()->kh_reset_tx_queue(kh(), 3));
        const auto w = writes();
        ASSERT_GE(w.size(), 5u);
        EXPECT_EQ(w[0], std::make_pair(lcl_ifs(3), c.ifs)) << c.flags;
        EXPECT_EQ(w[1], std::make_pair(retry(3), 7u | (10u << 4) | 0x82000u));
        EXPECT_EQ(w[2], std::make_pair(qmisc(3), 0x800u));
        EXPECT_EQ(last_write(dmisc(3)) & 0x100, 0x100u);
        EXPECT_EQ(last_write(chntime(3)), 0u);
        EXPECT_TRUE(writes_to(cbr(3)).empty());
        EXPECT_TRUE(writes_to(rdytime(3)).empty());
        EXPECT_EQ(reg(kImrS0), (1u << 3) | (1u << 19)) << "tx-ok and descriptor";
        EXPECT_EQ(reg(kImrS1), 1u << 3) << "tx-error, no end-of-list";
        EXPECT_EQ(reg(0x00AC) & 0x3FF, 1u << 3) << "underrun";
        for (uint32_t q = 0; q < 4; q++)
            k()->kh_txq[q].type = HAL_TX_QUEUE_INACTIVE;
    }
    ASSERT_TRUE(kh()->kh_release_tx_queue(kh(), 3) == false);
    k()->kh_txq[3].type = HAL_TX_QUEUE_DATA;
    EXPECT_TRUE(kh()->kh_release_tx_queue(kh(), 3));
    EXPECT_EQ(reg(kImrS0), 0u) << "release clears the queue's masks";
    EXPECT_EQ(reg(0x00AC) & 0x3FF, 0u);
}

TEST_F(Kr7100Txq, QueueProgrammingByKind)
{
    struct Case {
        const char* what;
        uint32_t type;
        kel_hal_txq_info p;
        uint32_t qmisc, dmisc, rdy, cbr, chn;   // ~0: not written
    };
    auto props = [](uint32_t flags, uint32_t cbr_period, uint32_t ovf, uint32_t burst, uint32_t ready) {
        kel_hal_txq_info p{};
        p.aifs = 2;
        p.cwmin = 15;
        p.cwmax = 1023;
        p.flags = flags;
        p.cbr_period = cbr_period;
        p.cbr_overflow_limit = ovf;
        p.burst_time = burst;
        p.ready_time = ready;
        return p;
    };
    const Case cases[] = {
        {"beacon", HAL_TX_QUEUE_BEACON, props(0, 0, 0, 0, 0), 0x8A2, 0x250100, ~0u, ~0u, 0},
        {"CAB ready time 20 TU", HAL_TX_QUEUE_CAB, props(0, 0, 0, 0, 20), 0x862, 0x40100,
         (20 * 1024 + 512 - 10240) | 0x1000000, ~0u, 0},
        {"CAB ready time 5 TU stops at 0", HAL_TX_QUEUE_CAB, props(0, 0, 0, 0, 5), 0x862, 0x40100, 0x1000000, ~0u, 0},
        {"data CBR with overflow", HAL_TX_QUEUE_DATA, props(0, 5000, 3, 0, 0), 0x901, 0x100, ~0u, 5000 | (3u << 24), 0},
        {"data CBR", HAL_TX_QUEUE_DATA, props(0, 5000, 0, 0, 0), 0x801, 0x100, ~0u, 5000, 0},
        {"data ready time, burst, flags 0xD0", HAL_TX_QUEUE_DATA, props(0xD0, 0, 0, 3000, 40), 0xA00, 0x200300,
         40 | 0x1000000, ~0u, 3000 | 0x100000},
    };
    for (const auto& c : cases) {
        for (auto& q : k()->kh_txq)
            q.type = HAL_TX_QUEUE_INACTIVE;
        const uint32_t q = setup(c.type, &c.p);
        ASSERT_NE(q, KR7100_TX_QUEUE_NONE) << c.what;
        chip().bus().poke(dmisc(q), 0);
        log_registers();
        ASSERT_TRUE(kh()->kh_reset_tx_queue(kh(), q));
        EXPECT_EQ(last_write(qmisc(q)), c.qmisc) << c.what;
        EXPECT_EQ(last_write(dmisc(q)), c.dmisc) << c.what;
        EXPECT_EQ(last_write(rdytime(q)), c.rdy) << c.what;
        EXPECT_EQ(last_write(cbr(q)), c.cbr) << c.what;
        EXPECT_EQ(last_write(chntime(q)), c.chn) << c.what;
    }

    /* A compression word and a U-APSD data queue. */
    for (auto& q : k()->kh_txq)
        q.type = HAL_TX_QUEUE_INACTIVE;
    kel_hal_txq_info p = props(0, 0, 0, 0, 0);
    p.setup_word = 0xABC;
    ASSERT_EQ(setup(HAL_TX_QUEUE_DATA, &p), 0u);
    k()->kh_txq[0].uapsd_data = 1;
    chip().bus().poke(dmisc(0), 0);
    log_registers();
    ASSERT_TRUE(kh()->kh_reset_tx_queue(kh(), 0));
    EXPECT_EQ(writes_to(0x0B00), std::vector<uint32_t>{80});
    EXPECT_EQ(writes_to(0x0B04), std::vector<uint32_t>{0xABC});
    EXPECT_EQ(writes_to(0x0B08), std::vector<uint32_t>{9});
    EXPECT_EQ(last_write(qmisc(0)), 0x1800u);
    EXPECT_EQ(last_write(dmisc(0)), 0x240100u);
}

TEST_F(Kr7100Txq, DescriptorPointerStartAndPending)
{
    EXPECT_TRUE(kh()->kh_set_tx_dp(kh(), 4, 0x1000));
    EXPECT_EQ(kh()->kh_get_tx_dp(kh(), 4), 0x1000u);
    EXPECT_EQ(kh()->kh_num_tx_pending(kh(), 4), 0u);
    kh()->kh_set_tx_dp(kh(), 4, 0);   // nothing for the chip's DMA to walk
    EXPECT_TRUE(kh()->kh_start_tx_dma(kh(), 4));
    EXPECT_EQ(kh()->kh_num_tx_pending(kh(), 4), 1u) << "enabled with no frame counted yet";
    chip().set_tx_pending(4, 2);
    EXPECT_EQ(kh()->kh_num_tx_pending(kh(), 4), 2u);

    kh()->kh_start_tx_dma = nullptr;
    kr7100SelectStartTxDma(kh(), 1);
    EXPECT_EQ(kh()->kh_start_tx_dma, &kr7100StartTxDma);
}

TEST_F(Kr7100Txq, StopThatDrainsInTimeSucceeds)
{
    chip().set_tx_pending(2, 3);
    kh()->kh_start_tx_dma(kh(), 2);
    chip().set_tx_drain_per_read(true);
    log_registers();
    EXPECT_TRUE(kh()->kh_stop_tx_dma(kh(), 2, 1000));
    EXPECT_EQ(writes_to(kTxd), (std::vector<uint32_t>{1u << 2, 0}));
    EXPECT_TRUE(writes_to(kQuiet1).empty());
    EXPECT_EQ(chip().tx_enabled(), 0u);
}

TEST_F(Kr7100Txq, StopTimingOutKillsTheLastFrameOnTheMacsThatNeedIt)
{
    struct Case {
        uint32_t mac;
        bool frees;
        bool kills;
    } cases[] = {{10, true, true}, {10, false, true}, {7, true, true}, {15, true, true}, {5, true, false}};
    for (const auto& c : cases) {
        on_mac(c.mac);
        messages_.clear();
        capture_prints();
        chip().set_tsf(0x123400);
        chip().set_tx_pending(5, 1);
        chip().set_tx_kill_frees(c.frees);
        log_registers();
        EXPECT_FALSE(kh()->kh_stop_tx_dma(kh(), 5, 0)) << "false even when the kill emptied the queue";

        /* Timeout 0 is 4000 us: 40 polls, then the status report. */
        uint32_t polls = 0;
        for (const auto& a : accesses()) {
            if (a == "r a40")
                break;
            if (a == "r a14")
                polls++;
        }
        EXPECT_EQ(polls, 41u) << c.mac;
        EXPECT_TRUE(printed("queue 5 DMA did not stop in 100 msec"));
        EXPECT_EQ(writes_to(kTxd), (std::vector<uint32_t>{1u << 5, 0})) << c.mac;
        if (!c.kills) {
            EXPECT_TRUE(writes_to(kQuiet1).empty()) << c.mac;
            EXPECT_TRUE(writes_to(kDiag).empty());
            continue;
        }
        EXPECT_EQ(writes_to(kQuiet1), std::vector<uint32_t>{0x000A0064}) << c.mac;
        const auto q2 = writes_to(kQuiet2);
        ASSERT_EQ(q2.size(), 2u);
        /* The TSF ran on through the 4 ms of polling. */
        EXPECT_EQ(q2[0] & 0x10000, 0x10000u) << "enabled";
        EXPECT_GE(q2[0] & 0xFFFF, (0x123400u + 4000) >> 10) << "starts in this TU";
        EXPECT_LE(q2[0] & 0xFFFF, (0x123400u + 4500) >> 10);
        EXPECT_EQ(q2[1] & 0x10000, 0u) << "disarmed after the stall";
        const auto diag = writes_to(kDiag);
        ASSERT_EQ(diag.size(), 2u);
        EXPECT_EQ(diag[0] & (1u << 22), 1u << 22);
        EXPECT_EQ(diag[1] & (1u << 22), 0u);
        EXPECT_EQ(chip().tx_pending(5), c.frees ? 0u : 1u);
        EXPECT_EQ(printed("Failed to stop Tx DMA in 4 msec after killing last frame"), !c.frees) << c.mac;
    }
}

TEST_F(Kr7100Txq, TsfCrossingATuRetriesTheQuietTimeOnce)
{
    on_mac(10);
    capture_prints();
    chip().set_tsf(0x3FF);
    chip().set_tsf_tick_per_read(1024);
    chip().set_tx_pending(0, 1);
    log_registers();
    EXPECT_FALSE(kh()->kh_stop_tx_dma(kh(), 0, 200));
    EXPECT_EQ(writes_to(kQuiet1).size(), 2u) << "twice at most";
    EXPECT_TRUE(printed("TSF have moved while trying to set quiet time"));
}

TEST_F(Kr7100Txq, TriggerLevelRaisesHalfwayTo37AndLowersByOne)
{
    struct Case {
        uint32_t level;
        bool raise;
        uint32_t want;
    } cases[] = {{10, true, 23}, {36, true, 36}, {37, true, 37}, {10, false, 9}, {1, false, 1}, {2, false, 1}};
    k()->kh_imask = KR7100_INT_GLOBAL | KR7100_INT_RX;
    for (const auto& c : cases) {
        chip().bus().poke(kTxcfg, 0xF00F | (c.level << 4));
        log_registers();
        EXPECT_EQ(kh()->kh_update_tx_trig_level(kh(), c.raise), c.want != c.level) << c.level;
        EXPECT_EQ(reg(kTxcfg), 0xF00F | (c.want << 4)) << c.level;
        EXPECT_EQ(writes_to(kTxcfg).size(), c.want != c.level ? 1u : 0u) << "written only when changed";
        EXPECT_EQ(k()->kh_txTrigLevel, c.want);
        /* The master enable off around the change, back after. */
        const auto a = accesses();
        size_t first_imr = a.size(), txcfg = a.size(), last_imr = 0;
        for (size_t i = 0; i < a.size(); i++) {
            if (a[i].rfind("w a0=", 0) == 0) {
                first_imr = std::min(first_imr, i);
                last_imr = i;
            }
            if (a[i] == "r 30")
                txcfg = i;
        }
        EXPECT_LT(first_imr, txcfg);
        EXPECT_GT(last_imr, txcfg);
        EXPECT_EQ(k()->kh_imask, KR7100_INT_GLOBAL | KR7100_INT_RX);
    }
}

/* ---- descriptors --------------------------------------------------------------------- */

struct Desc {
    alignas(8) uint32_t w[KR7100_TX_DESC_LEN / 4] = {};
    kel_tx_status& ts() { return *reinterpret_cast<kel_tx_status*>(reinterpret_cast<uint8_t*>(w) + KR7100_TX_STATUS_OFFSET); }
};

TEST_F(Kr7100Txq, CapabilitySizesTheDescriptorAroundItsStatusRecord)
{
    put_image(sim::Kr7100Image());
    ASSERT_NE(attach(), nullptr);
    uint32_t v = 0;
    EXPECT_EQ(kel_hal_get_capability(kh(), 77, 0, &v), 0u);
    EXPECT_EQ(v, 152u);
    EXPECT_NE(kel_hal_get_capability(kh(), 79, 0, &v), 0u) << "no receive status record";
    EXPECT_EQ(kh()->kh_caps.hc_num_tx_maps, 1);
    static_assert(KR7100_TX_STATUS_OFFSET + sizeof(kel_tx_status) == 152);
}

TEST_F(Kr7100Txq, FrameFieldsIntoControlWords)
{
    struct Case {
        uint32_t power;
        int16_t offset;
        uint32_t key;
        uint32_t flags;
        uint32_t ctl0, ctl1;
    } cases[] = {
        {20, 0, 0xFFFFFFFF, 0, 1500 | (20u << 16), 2u << 20},
        {60, 10, 0xFFFFFFFF, 0, 1500 | (63u << 16), 2u << 20},
        {20, 2, 5, 0x33, 1500 | (22u << 16) | (1u << 23) | (1u << 24) | (1u << 29) | (1u << 30),
         (5u << 13) | (2u << 20) | (1u << 24)},
        {3, -10, 127, 0, 1500 | (1u << 30), (127u << 13) | (2u << 20)},
    };
    for (const auto& c : cases) {
        k()->kh_powerOffset = c.offset;
        Desc d;
        kh()->kh_set_11n_tx_desc(kh(), d.w, 1500, 2, c.power, c.key, 0, c.flags);
        EXPECT_EQ(d.w[2], c.ctl0) << c.power << "/" << c.offset;
        EXPECT_EQ(d.w[3], c.ctl1) << c.power << "/" << c.offset;
    }
    Desc d;
    kh()->kh_tx_req_intr_desc(kh(), d.w);
    kh()->kh_set_clear_dest_mask(kh(), d.w);
    EXPECT_EQ(d.w[2], (1u << 29) | (1u << 24));
    kh()->kh_set_desc_link(kh(), d.w, 0xBEEF);
    uint32_t* link = nullptr;
    kh()->kh_get_desc_link_ptr(kh(), d.w, &link);
    EXPECT_EQ(link, &d.w[0]);
    EXPECT_EQ(*link, 0xBEEFu);
}

TEST_F(Kr7100Txq, RateScenarioAndProtection)
{
    kel_hal_11n_rate_series s[4] = {};
    for (uint32_t i = 0; i < 4; i++) {
        s[i].tries = i + 1;
        s[i].rate = 0x08 + i;
    }
    const uint32_t series_ctl2 = (1u << 16) | (2u << 20) | (3u << 24) | (4u << 28);
    const uint32_t series_ctl3 = 0x08 | (0x09 << 5) | (0x0A << 10) | (0x0B << 15);
    struct Case {
        const char* what;
        uint32_t flags, rate;
        bool valid;
        uint32_t ctl0;
    } cases[] = {
        {"none", 0, 0, true, 0},
        {"RTS at CCK 0x1B", 0x04, 0x1B, true, 1u << 22},
        {"CTS at OFDM 0x0B", 0x08, 0x0B, true, 1u << 31},
        {"RTS and CTS: RTS", 0x0C, 0x0B, true, 1u << 22},
        {"RTS at 0x10 refused", 0x04, 0x10, false, 1u << 22},
        {"RTS at 0x1F refused", 0x04, 0x1F, false, 1u << 22},
        {"RTS at 200 refused", 0x04, 200, false, 1u << 22},
    };
    for (const auto& c : cases) {
        capture_prints();
        Desc first, last;
        first.w[2] = 0x80000000 | 100;   // an earlier CTS
        if (c.flags == 0 || (c.flags & 0x04))
            first.w[2] = 100;
        last.w[4] = last.w[5] = 0x5A5A;
        kh()->kh_set_11n_rate_scenario(kh(), first.w, last.w, true, c.rate, 0x1234, s, 4, c.flags, 0);
        EXPECT_EQ(first.w[2], 100 | c.ctl0) << c.what;
        const uint32_t ctl2 = 0x8000 | series_ctl2 | (c.flags && c.valid ? 0x1234u : 0);
        const uint32_t ctl3 = series_ctl3 | (c.flags && c.valid ? (c.rate & 0x1F) << 20 : 0);
        EXPECT_EQ(first.w[4], ctl2) << c.what;
        EXPECT_EQ(first.w[5], ctl3) << c.what;
        EXPECT_EQ(last.w[4], c.valid ? ctl2 : 0x5A5Au) << c.what;
        EXPECT_EQ(last.w[5], c.valid ? ctl3 : 0x5A5Au) << c.what;
        EXPECT_EQ(printed("invalid rts/cts rate"), !c.valid) << c.what;
    }
}

TEST_F(Kr7100Txq, SegmentsChainTheirControlWords)
{
    Desc d0, d1, d2;
    const uint32_t len[1] = {400};
    uint32_t addr[1] = {0x1000};
    kh()->kh_set_11n_tx_desc(kh(), d0.w, 1200, 0, 10, 0xFFFFFFFF, 0, 0x10);
    d0.w[4] = 0x11110000;
    d0.w[5] = 0x2222;
    d0.w[6] = d0.w[7] = 0xFF;
    EXPECT_TRUE(kh()->kh_fill_tx_desc(kh(), d0.w, addr, len, 0, 0, 0, true, false, d0.w));
    EXPECT_EQ(d0.w[1], 0x1000u);
    EXPECT_EQ(d0.w[3], 400u | 0x1000) << "more follows";
    EXPECT_EQ(d0.w[6] | d0.w[7], 0u);
    addr[0] = 0x2000;
    d1.w[2] = d1.w[4] = d1.w[5] = 0xFFFF;
    EXPECT_TRUE(kh()->kh_fill_tx_desc(kh(), d1.w, addr, len, 0, 0, 0, false, false, d0.w));
    EXPECT_EQ(d1.w[2], 1u << 29) << "only the interrupt request";
    EXPECT_EQ(d1.w[3], 400u | 0x1000);
    EXPECT_EQ(d1.w[4] | d1.w[5], 0u);
    EXPECT_TRUE(kh()->kh_fill_tx_desc(kh(), d2.w, addr, len, 0, 0, 0, false, true, d0.w));
    EXPECT_EQ(d2.w[3], 400u);
    EXPECT_EQ(d2.w[4], 0x11110000u);
    EXPECT_EQ(d2.w[5], 0x2222u);

    Desc one;
    EXPECT_TRUE(kh()->kh_fill_tx_desc(kh(), one.w, addr, len, 0, 0, 0, true, true, one.w));
    EXPECT_EQ(one.w[3], 400u) << "a single segment: no more bit";
    one.w[6] = one.w[7] = 7;
    kh()->kh_clear_tx_desc_status(kh(), one.w);
    EXPECT_EQ(one.w[6] | one.w[7], 0u);
}

TEST_F(Kr7100Txq, CompletionStatus)
{
    struct Case {
        const char* what;
        uint32_t st0, st1;
        uint8_t status, rate, series, longr, antenna;
    } cases[] = {
        {"sent, series 0", 0x1 | (2u << 4) | (1u << 8) | (3u << 12), 1 | (100u << 1) | (40u << 13), 0, 0x0C, 0, 1, 1},
        {"series 2 adds 1 + 2 tries", 0x1 | (1u << 8), 1 | (2u << 21) | (1u << 24), 0, 0x0A, 2, 4, 2},
        {"series 3 adds 1 + 2 + 3", 0x1, 1 | (3u << 21), 0, 0x0B, 3, 6, 1},
        {"excessive retries", 0x2, 1, KEL_TXERR_XRETRY, 0x0C, 0, 0, 1},
        {"underrun", 0x8, 1, KEL_TXERR_FIFO, 0x0C, 0, 0, 1},
        {"filtered", 0x4, 1, KEL_TXERR_FILT, 0x0C, 0, 0, 1},
        {"sent wins over error bits", 0xF, 1, 0, 0x0C, 0, 0, 1},
    };
    for (const auto& c : cases) {
        Desc d;
        d.w[4] = (1u << 16) | (2u << 20) | (3u << 24) | (4u << 28);
        d.w[5] = 0x0C | (0x09 << 5) | (0x0A << 10) | (0x0B << 15);
        d.w[6] = c.st0 | (0xBEEFu << 16);
        d.w[7] = c.st1;
        ASSERT_EQ(kh()->kh_proc_tx_desc(kh(), d.w), 0u) << c.what;
        const kel_tx_status& ts = d.ts();
        EXPECT_EQ(ts.ts_status, c.status) << c.what;
        EXPECT_EQ(ts.ts_ratecode, c.rate) << c.what;
        EXPECT_EQ(ts.ts_final_series, c.series) << c.what;
        EXPECT_EQ(ts.ts_long_retries, c.longr) << c.what;
        EXPECT_EQ(ts.ts_antenna, c.antenna) << c.what;
        EXPECT_EQ(ts.ts_timestamp, 0xBEEFu);
        EXPECT_EQ(ts.ts_seqno, (c.st1 >> 1) & 0xFFF);
        EXPECT_EQ(ts.ts_short_retries, (c.st0 >> 4) & 0xF);
        EXPECT_EQ(ts.ts_virtual_collisions, (c.st0 >> 12) & 0xF);
        EXPECT_EQ((uint8_t)ts.ts_rssi, (c.st1 >> 13) & 0xFF);
    }
    Desc busy;
    busy.w[6] = 1;
    busy.ts().ts_status = 0x77;
    EXPECT_EQ(kh()->kh_proc_tx_desc(kh(), busy.w), KH_STATUS_IN_PROGRESS);
    EXPECT_EQ(busy.ts().ts_status, 0x77) << "untouched while the chip owns it";
}

/* ---- the pending-queue bitmap -------------------------------------------------------- */

TEST_F(Kr7100Txq, TransmitInterruptQueuesAreTakenOnce)
{
    k()->kh_txIntrPending = 0x15;
    uint32_t q = 0;
    kh()->kh_get_tx_intr_queue(kh(), &q);
    EXPECT_EQ(q, 0u);
    q = 0x3;
    kh()->kh_get_tx_intr_queue(kh(), &q);
    EXPECT_EQ(q, 0x1u);
    EXPECT_EQ((uint32_t)k()->kh_txIntrPending, 0x14u);
}

}  // namespace
