// CF-End after an aggregate whose last sub-frame failed its CRC, and the PA
// pre-distortion training run over the transmit chains.
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/air/pcap_writer.h"
#include "tests/fakes/fake_mp_wbuf_pool.h"
#include "tests/lmac/txrx_fixture.h"
#include "tests/support/tshark.h"

namespace lmac_test {
namespace {

// Exercises the CF-End sender and the PA pre-distortion training against a simulated chip. The
// CF-End tests bring the device up, hand kel_cfend_check a received sub-frame and count the
// set_tx_dp calls that follow. The training tests start a run with kel_paprd_cal, then play the
// hardware: each pushed transmit status lets the tasklet finish one training frame and, where
// chains remain, go on to the next. Capabilities, configuration and callbacks have to be set
// before attach. The address here serves as BSSID in the first group and as the station's own
// address in the second.
const uint8_t kBssid[6] = {0x02, 0x4B, 0x45, 0x00, 0x00, 0x07};

std::string tshark_fields(const std::vector<uint8_t>& frame, const std::string& fields)
{
    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's capture.
    const std::string path = "/tmp/kel_cfend_paprd_" + std::to_string(getpid()) + ".pcap";
    {
        // The inner scope destroys the writer before tshark opens the file.
        sim_air::PcapWriter w(path);
        w.write(frame, 0);
    }
    // Standard error is merged into the result, so a complaint from tshark shows up in the text a
    // failing expectation prints.
    std::string out = kel_test::run_command("tshark -r " + path + " -T fields " + fields + " 2>&1");
    std::remove(path.c_str());
    return out;
}

/* ---- CF-End ------------------------------------------------------------------------------ */

class CfendTest : public TxRxTest {
protected:
    // A chip answering capability 91 with value, its transmit pools, a CF-End frame.
    void up(uint32_t value)
    {
        cap(91, 0, value);
        // Must be installed before attach_dev and tx_init, because the frame is asked for during
        // bring-up: cfend_ is already set when up() returns.
        kel_fake::callbacks().on_cfend_alloc_frame = [this]() {
            cfend_ = frame(16, 0xE4, 0x00);
            // Bytes 4 to 9 are the receiver address, here broadcast. The BSSID field at bytes 10
            // to 15 is left for kel_cfend_check to fill in.
            std::memset(cfend_->bytes.data() + 4, 0xFF, 6);
            return &cfend_->buf;
        };
        attach_dev();
        tx_init(8);
        // trigger() computes its receive timestamps from this same 50000, so the two values have
        // to change together.
        hal_chip().tsf64 = 50000;
    }
    // The last sub-frame of an aggregate, received age_us ago, announcing duration_us.
    void trigger(uint16_t duration_us, uint32_t age_us = 100, uint8_t good = 2, uint8_t status = KEL_RXERR_CRC,
                 uint8_t more = 0)
    {
        rx_ = frame(40);
        // The duration field is little-endian: 300 is 0x012C, giving 0x2C in byte 2 and 0x01 in
        // byte 3.
        rx_->bytes[2] = (uint8_t)duration_us;
        rx_->bytes[3] = (uint8_t)(duration_us >> 8);
        // A fresh buffer drops the status bits of an earlier trigger, so the seen mark can only
        // come from this call.
        rxbf_ = kel_buf{};
        rxbf_.bf_mpdu = &rx_->buf;
        // Set again on each trigger, since this count lives in the hardware layer's state and not
        // in the receive status.
        sc->sc_hal->kh_cfend_pending = good;
        kel_rx_status rs{};
        rs.rs_timestamp = 50000 - age_us;
        rs.rs_isaggr = 1;
        rs.rs_more_aggr = more;
        rs.rs_status = status;
        kel_cfend_check(sc, &rs, 0, &rxbf_, kBssid);
    }
    // Counts over the whole test, as nothing here clears the recorded calls: a second successful
    // send reads as 2, not 1.
    size_t sends() { return hal_state().only("set_tx_dp").size(); }
    TestFrame* cfend_ = nullptr;
    TestFrame* rx_ = nullptr;
    kel_buf rxbf_{};
};

TEST_F(CfendTest, FailedLastSubframeReleasesTheMediumWithTheBssid)
{
    up(1);
    ASSERT_NE(nullptr, sc->sc_cfendq);
    ASSERT_NE(nullptr, cfend_);
    trigger(300);
    ASSERT_EQ(1u, sends());
    EXPECT_EQ((uint64_t)sc->sc_cfendq->axq_qnum, hal_state().only("set_tx_dp")[0].a);
    // Offset 10 follows two bytes of frame control, two of duration and six of receiver address.
    EXPECT_EQ(0, std::memcmp(cfend_->bytes.data() + 10, kBssid, 6));
    EXPECT_EQ(0x20u, rxbf_.bf_status & 0x20u) << "the receive buffer is marked seen";
    EXPECT_EQ(1u, sc->sc_cfend_sent);

    // No completion has run since the first send, so the single CF-End buffer is still out and
    // this trigger has nothing to send.
    trigger(300);
    EXPECT_EQ(1u, sends()) << "the one CF-End frame is still queued";
    EXPECT_EQ(1u, sc->sc_cfend_sent);
    EXPECT_EQ(1u, sc->sc_cfendq->axq_depth);

    if (!kel_test::have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    std::string out = tshark_fields(cfend_->bytes, "-e wlan.fc.type_subtype -e wlan.bssid");
    EXPECT_NE(std::string::npos, out.find("02:4b:45:00:00:07")) << out;
    // Leaving off the first letter matches the word with a capital or a small m.
    EXPECT_EQ(std::string::npos, out.find("alformed")) << out;
}

struct TriggerCase {
    const char* desc;
    uint16_t duration;
    uint32_t age;
    uint8_t good;
    uint8_t status;
    uint8_t more;
    size_t sends;
};

class CfendTriggerTest : public CfendTest, public ::testing::WithParamInterface<TriggerCase> {};

// Each row after the first changes one input of the first. The last two pin the time limit to the
// microsecond: with age 799 the frame came at 49201, and 49201 + 300 + 500 = 50001 is still ahead
// of the clock at 50000; with age 800 the sum is exactly 50000 and nothing is sent. Duration 200
// is 0x00C8, so its high byte is 0, while 300 has high byte 1.
const TriggerCase kTriggers[] = {
    {"duration 300, 100 us ago", 300, 100, 2, KEL_RXERR_CRC, 0, 1},
    {"duration 200: high byte 0", 200, 100, 2, KEL_RXERR_CRC, 0, 0},
    {"no good sub-frame before", 300, 100, 0, KEL_RXERR_CRC, 0, 0},
    {"not the last sub-frame", 300, 100, 2, KEL_RXERR_CRC, 1, 0},
    {"no CRC error", 300, 100, 2, 0, 0, 0},
    {"within the 500 us slack", 300, 799, 2, KEL_RXERR_CRC, 0, 1},
    {"the reservation has run out", 300, 800, 2, KEL_RXERR_CRC, 0, 0},
};

TEST_P(CfendTriggerTest, SendsOnlyForAReservationStillRunning)
{
    const TriggerCase& c = GetParam();
    up(1);
    trigger(c.duration, c.age, c.good, c.status, c.more);
    EXPECT_EQ(c.sends, sends()) << c.desc;
}

INSTANTIATE_TEST_SUITE_P(Frames, CfendTriggerTest, ::testing::ValuesIn(kTriggers));

TEST_F(CfendTest, CompletionMakesTheFrameAvailableAgain)
{
    up(1);
    trigger(300);
    kel_buf* bf = kel_list_first(&sc->sc_cfendq->axq_q);
    ASSERT_NE(nullptr, bf);
    ASSERT_TRUE(bf->bf_state_flags & KEL_BUFS_CFEND);
    LIST_ENTRY one;
    InitializeListHead(&one);
    // The test does the tasklet's part by hand: it unlinks the buffer, puts it on a list of its
    // own and lowers the depth, because the completion handler is given frames already taken off
    // the queue.
    RemoveEntryList(&bf->bf_list);
    InsertTailList(&one, &bf->bf_list);
    sc->sc_cfendq->axq_depth--;
    kel_tx_cfend_complete(sc, bf, &one);
    EXPECT_FALSE(bf->bf_state_flags & KEL_BUFS_CFEND);
    EXPECT_EQ(bf, kel_list_first(&sc->sc_cfendbuf));
    // The manual removal emptied the queue but left its link as the first send set it. Clearing it
    // makes the next send start an empty queue, which shows as a second set_tx_dp.
    sc->sc_cfendq->axq_link = nullptr;
    trigger(300);
    EXPECT_EQ(2u, sends());
}

TEST_F(CfendTest, DuringAResetPreparationTheFrameGoesStraightBack)
{
    up(1);
    sc->sc_in_reset = 1;
    trigger(300);
    // Cleared before the checks so that the trigger at the end runs outside reset preparation and
    // can send.
    sc->sc_in_reset = 0;
    EXPECT_EQ(0u, sends());
    EXPECT_EQ(0u, sc->sc_cfendq->axq_depth);
    kel_buf* bf = kel_list_first(&sc->sc_cfendbuf);
    ASSERT_NE(nullptr, bf) << "back on the free list";
    EXPECT_FALSE(bf->bf_state_flags & KEL_BUFS_CFEND);
    trigger(300);
    EXPECT_EQ(1u, sends()) << "available for the next reservation";
}

TEST_F(CfendTest, OtherCapabilityValueBuildsTheFrameButNoQueue)
{
    // Value 2 separates the two steps of bring-up: the frame is still allocated, but without a
    // queue a trigger that would otherwise qualify sends nothing.
    up(2);
    EXPECT_EQ(nullptr, sc->sc_cfendq);
    EXPECT_NE(nullptr, cfend_) << "the frame is asked for";
    EXPECT_EQ(1u, kel_fake::callbacks().count("cfend_alloc_frame"));
    trigger(300);
    EXPECT_EQ(0u, sends());
}

TEST_F(CfendTest, NoCapabilityNoFrame)
{
    // Attaches directly instead of through up(), which would announce capability 91.
    attach_dev();
    tx_init(8);
    EXPECT_EQ(nullptr, sc->sc_cfendq);
    EXPECT_EQ(0u, kel_fake::callbacks().count("cfend_alloc_frame"));
}

/* ---- PA pre-distortion ------------------------------------------------------------------------ */

class PaprdTest : public TxRxTest {
protected:
    void up(uint8_t txmask, uint32_t mac_version = 0x1C0)
    {
        kel_fake::wbuf_pool_setup(&adapter_, 4);
        // Noted at once, so TearDown releases the pool even if a later step of up() fails.
        pool_ = true;
        config_.paprd_enable = 1;
        cap(103);
        next_chip().mac_version = mac_version;
        attach_dev(true);  // the chips with pre-distortion have enhanced DMA
        tx_init(8);
        ASSERT_TRUE(sc->sc_paprd_enabled);
        // One bit per transmit chain to train: mask 5 is binary 101, chains 0 and 2.
        sc->sc_cur_txchainmask = txmask;
        // A 2.4 GHz channel, which is why the rate test compares against sc_txpow_limit_2g.
        sc->sc_curchan.channel = 2412;
        sc->sc_curchan.channel_flags = CHANNEL_G;
        std::memcpy(sc->sc_myaddr, kBssid, 6);
        q_ = sc->sc_paprdq->axq_qnum;
    }
    void TearDown() override
    {
        if (sc && tx_up_) {
            // Frames still in the hardware complete first; training stops.
            sc->sc_paprd_enabled = 0;
            for (int i = 0; i < 3 && sc->sc_paprdq->axq_depth; i++)
                complete_one();
            sc->sc_ops.tx_cleanup(sc);
            tx_up_ = false;
        }
        if (pool_)
            kel_fake::wbuf_pool_teardown();
        TxRxTest::TearDown();
    }
    // The chip sends the queued training frame; the completion runs.
    void complete_one()
    {
        kel_tx_status ts{};
        // The status names its queue, so the tasklet can tell that this completion belongs to the
        // training queue.
        ts.ts_queue_id = (uint8_t)q_;
        kel_fake::tx_ring_push(sc->sc_hal, 0, ts);
        kel_tx_edma_tasklet(sc);
    }
    std::vector<uint64_t> chains(const char* slot)
    {
        // Keeps the first argument of each recorded call in call order; for the slots used here
        // that is the chain number.
        std::vector<uint64_t> out;
        for (const auto& c : hal_state().only(slot))
            out.push_back(c.a);
        return out;
    }
    size_t free_bufs()
    {
        size_t n = 0;
        // The list is circular, so the walk ends on coming back to the head; an empty list gives
        // 0.
        for (LIST_ENTRY* e = sc->sc_paprdbuf.Flink; e != &sc->sc_paprdbuf; e = e->Flink)
            n++;
        return n;
    }
    bool pool_ = false;
    uint32_t q_ = 0;
};

TEST_F(PaprdTest, MaskFiveTrainsChainZeroThenChainTwo)
{
    up(5);
    ASSERT_EQ(0, kel_paprd_cal(sc));
    // One completion per chain: the first ends chain 0 and sends the frame for chain 2, the second
    // ends the run.
    complete_one();
    complete_one();
    EXPECT_EQ((std::vector<uint64_t>{0, 2}), chains("paprd_setup_gain_table"));
    EXPECT_EQ((std::vector<uint64_t>{0, 2}), chains("set_paprd_tx_desc"));
    // Chains 0 and 2 as bits, 1 + 4, equal to the transmit mask once every chain is trained.
    EXPECT_EQ(5, sc->sc_paprd_chains_done);
    EXPECT_TRUE(sc->sc_curchan.paprd_state & 0x01);
    EXPECT_EQ(2412, sc->sc_paprd_last_chan);
    EXPECT_EQ(3u, free_bufs());

    EXPECT_EQ(0, kel_apply_paprd_table(sc));
    EXPECT_EQ((std::vector<uint64_t>{0, 2}), chains("populate_paprd_single_table"));
}

TEST_F(PaprdTest, FiveRetrainAnswersEndTheRunUndone)
{
    up(1);
    // Preset so that the check for 0 further down proves the end of the run clears it.
    sc->sc_paprd_busy = 1;
    // Five answers of 15 ask for a re-train each time. The first attempt plus four repeats use
    // them up, and the fifth answer ends the run without marking the channel as trained.
    for (int i = 0; i < 5; i++)
        hal_state().paprd_curve_answers.push_back(15);
    ASSERT_EQ(0, kel_paprd_cal(sc));
    for (int i = 0; i < 5; i++)
        complete_one();
    EXPECT_EQ(5u, chains("paprd_create_curve").size());
    EXPECT_EQ(5u, chains("paprd_setup_gain_table").size()) << "four re-trains, then the run ends";
    EXPECT_EQ(0, sc->sc_paprd_busy);
    EXPECT_FALSE(sc->sc_curchan.paprd_state & 0x01);
    EXPECT_EQ(-1, kel_apply_paprd_table(sc));
}

TEST_F(PaprdTest, LastCompleteFrequencyIsDoneAtOnce)
{
    up(1);
    // Matches the channel set by up(), so the earlier result is taken over and no frame is needed.
    sc->sc_paprd_last_chan = 2412;
    EXPECT_EQ(0, kel_paprd_cal(sc));
    EXPECT_TRUE(sc->sc_curchan.paprd_state & 0x01);
    EXPECT_EQ(0u, hal_state().count("paprd_init_table")) << "no training";
}

TEST_F(PaprdTest, HundredAndFirstFailureDisablesTraining)
{
    up(1);
    // The limit is checked on entry: the first call fails and raises the count to 101 with
    // training still enabled, and the second finds the count past 100 and disables it.
    sc->sc_paprd_failures = 100;
    hal_state().paprd_init_answer = 1;
    EXPECT_EQ(-1, kel_paprd_cal(sc));
    EXPECT_EQ(101, sc->sc_paprd_failures);
    EXPECT_TRUE(sc->sc_paprd_enabled);
    EXPECT_EQ(-1, kel_paprd_cal(sc));
    EXPECT_FALSE(sc->sc_paprd_enabled);
    // Cleared so that the count below covers the third call alone.
    hal_state().calls.clear();
    EXPECT_EQ(-1, kel_paprd_cal(sc));
    EXPECT_EQ(0u, hal_state().count("paprd_init_table"));
}

TEST_F(PaprdTest, CompletionWhileDisabledReturnsItsBuffer)
{
    up(1);
    ASSERT_EQ(0, kel_paprd_cal(sc));
    // One of the three training buffers is out with the hardware.
    EXPECT_EQ(2u, free_bufs());
    sc->sc_paprd_enabled = 0;
    complete_one();
    EXPECT_EQ(3u, free_bufs());
    EXPECT_EQ(0u, hal_state().count("paprd_create_curve"));
}

struct RateCase {
    uint32_t mac_version;
    uint32_t rate;
    uint32_t rate_index;
};

class PaprdRateTest : public PaprdTest, public ::testing::WithParamInterface<RateCase> {};

// Mask 3 has to come back as the chain selection of each series, and each series gets a single
// try.
TEST_P(PaprdRateTest, TrainingFrameRateFollowsTheMacVersion)
{
    up(3, GetParam().mac_version);
    ASSERT_EQ(0, kel_paprd_cal(sc));
    ASSERT_FALSE(hal_state().scenarios.empty());
    const kel_fake::RateScenario& s = hal_state().scenarios.back();
    for (const kel_hal_11n_rate_series& r : s.series) {
        EXPECT_EQ(1u, r.tries);
        EXPECT_EQ(GetParam().rate, r.rate);
        EXPECT_EQ(GetParam().rate_index, r.rate_index);
        EXPECT_EQ(3u, r.ch_sel);
        EXPECT_EQ((uint32_t)sc->sc_txpow_limit_2g, r.tx_power_cap);
    }
}

// The chanlist_rates_test.cpp tables list code 0x0B as 6 Mb/s and 0x0C as 54 Mb/s.
INSTANTIATE_TEST_SUITE_P(MacVersions, PaprdRateTest,
                         ::testing::Values(RateCase{0x280, 0x0B, 0}, RateCase{0x1C0, 0x0C, 7}));

TEST_F(PaprdTest, TrainingFrameIsDataFromOurOwnAddress)
{
    up(1);
    // Looked up before the run starts, because the send takes the first free buffer and removes it
    // from this list.
    kel_buf* bf = kel_list_first(&sc->sc_paprdbuf);  // the one the send takes
    ASSERT_NE(nullptr, bf);
    ASSERT_EQ(0, kel_paprd_cal(sc));
    ASSERT_TRUE(bf->bf_state_flags & KEL_BUFS_PAPRD) << "in the hardware";
    wbuf* buf = bf->bf_mpdu;
    EXPECT_EQ(1800, buf->pktlen);
    // Copied while the frame is still in the hardware, since the buffer goes back to the free list
    // on completion.
    std::vector<uint8_t> frame(buf->data, buf->data + buf->pktlen);
    complete_one();
    if (!kel_test::have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    std::string out =
        tshark_fields(frame, "-e wlan.fc.type_subtype -e wlan.duration -e wlan.ra -e wlan.ta -e wlan.bssid");
    // Duration 10, then receiver, transmitter and BSSID, all three the station's own address.
    EXPECT_NE(std::string::npos, out.find("10\t02:4b:45:00:00:07\t02:4b:45:00:00:07\t02:4b:45:00:00:07")) << out;
    EXPECT_EQ(std::string::npos, out.find("alformed")) << out;
}

}  // namespace
}  // namespace lmac_test
