// The U-APSD trigger service: service periods of the station's length end
// with EOSP, an empty queue answers with a QoS-null, a wake-up delivers
// everything, the pool of 16 QoS-nulls runs dry only into a counter, the
// chip's copy of the header is patched through its bus address, and the
// patched headers decode in tshark as built.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <unistd.h>

#include "lmac/kel_aggr.h"
#include "platform/dma_map.h"
#include "platform/sim_control.h"
#include "sim/air/pcap_writer.h"
#include "tests/support/tshark.h"
#include "tests/lmac/txrx_fixture.h"

namespace lmac_test {
namespace {

// Second frame-control byte of a frame sent by an access point: 0x02 is the From DS bit and 0x20
// is More Data, the bit more() reads back. Frames are queued with More Data set so that a test can
// see the service clear it.
constexpr uint8_t kFc1FromDsMoreData = 0x22;

// Each test puts frames on the node's U-APSD queue or leaves it empty, calls the trigger
// operation, and then reads the result in three places: the header bytes of the test frames, the
// hardware queue uq_ and the device's counters.
class UapsdTest : public TxRxTest {
protected:
    // The node must carry KEL_NODE_UAPSD, since a trigger for a node without it is merely counted
    // and delivers nothing. The upper-layer node pointer is set because a QoS-null's packet buffer
    // is expected to carry it.
    void up(bool edma = false)
    {
        tx_up(edma);
        ASSERT_NE(nullptr, sc->sc_uapsdq);
        uq_ = sc->sc_uapsdq;
        an_->an_flags |= KEL_NODE_UAPSD;
        an_->an_node = &upper_node_;
    }
    // Frames a test left waiting hold transmit buffers, so the node's U-APSD queue is emptied
    // while the node and the pools still exist; the base tear-down then takes those away.
    void TearDown() override
    {
        if (sc && an_)
            kel_tx_uapsd_node_cleanup(sc, an_);
        TxRxTest::TearDown();
    }
    // Queues a QoS data frame (More Data set, as the protocol layer leaves
    // it for a buffered frame) on the node's U-APSD queue.
    TestFrame* queue_frame(uint16_t seq)
    {
        TestFrame* f = frame(100, 0x88, kFc1FromDsMoreData);
        // The sequence number fills the upper 12 bits of the little-endian sequence-control field,
        // above the 4-bit fragment number. Sequence 3 gives the bytes 0x30 0x00, and 0x123 would
        // give 0x30 0x12.
        f->bytes[22] = (uint8_t)(seq << 4);
        f->bytes[23] = (uint8_t)(seq >> 4);
        // The low four bits of this QoS control byte are the tid; EOSP is bit 0x10 of the same
        // byte, so each frame starts with EOSP clear.
        f->bytes[24] = 5;  // tid 5
        kel_buf* bf = kel_txbuf_take(sc);
        EXPECT_NE(nullptr, bf);
        bf->bf_mpdu = &f->buf;
        bf->bf_node = an_;
        // A frame of one buffer is its own last buffer.
        bf->bf_lastfrm = bf;
        bf->bf_frmlen = 104;
        bf->bf_txflags = KEL_TXCTL_F_DATA;
        LIST_ENTRY head;
        InitializeListHead(&head);
        InsertTailList(&head, &bf->bf_list);
        // The control names the U-APSD queue by number, and its default flags match the bf_txflags
        // set on the buffer.
        kel_tx_control tc = txctl(an_, (int32_t)uq_->axq_qnum);
        kel_tx_queue_uapsd(sc, uq_, &head, &tc);
        return f;
    }
    // maxdepth bounds the frames delivered in one service period. A nonzero wake marks a wake-up
    // instead of a trigger: it sets no EOSP and draws no QoS-null from an empty queue.
    void trigger(uint32_t maxdepth, uint32_t wake = 0) { sc->sc_ops.process_uapsd_trigger(sc, an_, maxdepth, 2, wake); }
    static bool eosp(const TestFrame* f) { return f->bytes[24] & 0x10; }
    static bool more(const TestFrame* f) { return f->bytes[1] & 0x20; }
    // Frames the queue holds in the hardware (legacy: one hand-over per trigger).
    uint32_t frames_in_hw()
    {
        // The list is circular, so the walk stops on coming back to its head, and an empty queue
        // counts 0. Buffers without a packet and QoS-nulls are passed over, leaving just the data
        // frames.
        uint32_t n = 0;
        for (LIST_ENTRY* e = uq_->axq_q.Flink; e != &uq_->axq_q; e = e->Flink)
            n += kel_buf_of(e)->bf_mpdu && !(kel_buf_of(e)->bf_state_flags & KEL_BUFS_QOSNULL) ? 1 : 0;
        return n;
    }

    kel_txq* uq_ = nullptr;
    // Only its address matters: it stands for the protocol layer's node and is compared, not read.
    int upper_node_ = 0;
};

TEST_F(UapsdTest, AServicePeriodOfTwoEndsWithEospAndKeepsMoreData)
{
    up();
    std::vector<TestFrame*> f;
    for (uint16_t s = 0; s < 5; s++)
        f.push_back(queue_frame(s));
    EXPECT_EQ(5u, sc->sc_ops.uapsd_get_depth(an_));
    // Two of the five frames go out and three stay. EOSP belongs on the second frame alone,
    // because a station may go back to sleep once it sees that bit.
    trigger(2);
    EXPECT_EQ(2u, frames_in_hw());
    EXPECT_EQ(3u, an_->an_uapsd_qdepth);
    EXPECT_FALSE(eosp(f[0]));
    EXPECT_TRUE(eosp(f[1]));
    EXPECT_TRUE(more(f[1])) << "frames still wait";
    // One interrupt is requested for the whole service period, not one for each frame.
    EXPECT_EQ(1u, hal_state().count("tx_req_intr_desc"));
    EXPECT_EQ(1u, sc->sc_aggr_stats.uapsd_eosp);
}

TEST_F(UapsdTest, AWakeUpDeliversEverythingWithoutEospAndClearsMoreDataOnTheLast)
{
    up();
    std::vector<TestFrame*> f;
    for (uint16_t s = 0; s < 3; s++)
        f.push_back(queue_frame(s));
    // The depth of 100 is far above the three queued frames, so the queue empties and the last
    // frame has nothing behind it to announce.
    trigger(100, 1);
    EXPECT_EQ(3u, frames_in_hw());
    EXPECT_EQ(0u, an_->an_uapsd_qdepth);
    // The pointer to the last queued frame must go with the frames, or it would still name a
    // buffer that has left the queue.
    EXPECT_EQ(nullptr, an_->an_uapsd_last_frm);
    for (TestFrame* x : f)
        EXPECT_FALSE(eosp(x));
    EXPECT_TRUE(more(f[0]));
    EXPECT_FALSE(more(f[2]));
}

TEST_F(UapsdTest, AnEmptyQueueAnswersATriggerWithAQosNullButAWakeWithNothing)
{
    up();
    // The wake-up comes first, while no QoS-null has been sent yet, so the empty hardware queue
    // and the zero count can be put down to it alone.
    trigger(2, 1);
    EXPECT_TRUE(IsListEmpty(&uq_->axq_q));
    EXPECT_EQ(0u, sc->sc_uapsdqnuldepth);
    trigger(2);
    EXPECT_EQ(1u, sc->sc_uapsdqnuldepth);
    EXPECT_EQ(1u, sc->sc_aggr_stats.uapsd_qnull_sent);
    ASSERT_EQ(1u, kel_fake::callbacks().qosnull_gets.size());
    kel_buf* bf = kel_list_first(&uq_->axq_q);
    ASSERT_NE(nullptr, bf);
    EXPECT_TRUE(bf->bf_state_flags & KEL_BUFS_QOSNULL);
    // The QoS-null belongs to the device-layer node, while its packet buffer carries the protocol
    // layer's node that up() stored in an_node.
    EXPECT_EQ(an_, bf->bf_node);
    EXPECT_EQ(&upper_node_, bf->bf_mpdu->node);
}

TEST_F(UapsdTest, WithAllSixteenQosNullsOutATriggerOnlyCounts)
{
    up();
    // Nothing completes between the triggers, so each one takes another record and the sixteenth
    // takes the last. The seventeenth leaves the sent count at 16 and raises only the no-buffer
    // count.
    for (int i = 0; i < 16; i++)
        trigger(2);
    EXPECT_EQ(16u, sc->sc_uapsdqnuldepth);
    EXPECT_EQ(0u, sc->sc_aggr_stats.uapsd_qnull_nobuf);
    trigger(2);
    EXPECT_EQ(16u, sc->sc_aggr_stats.uapsd_qnull_sent);
    EXPECT_EQ(1u, sc->sc_aggr_stats.uapsd_qnull_nobuf);
    // The chip finishes them: every record returns to the pool.
    kel_tx_status ts{};
    kel_fake::tx_complete_frames(sc->sc_hal, uq_->axq_qnum, 16, ts);
    sc->sc_ops.tx_tasklet(sc);
    // The counts are checked after both the tasklet and this drain, so the test asks that the two
    // together return 16 records, not how many each returns.
    kel_tx_uapsd_draintxq(sc);
    EXPECT_EQ(0u, sc->sc_uapsdqnuldepth);
    EXPECT_EQ(16u, kel_fake::callbacks().qosnull_completes.size());
}

TEST_F(UapsdTest, TriggersWhilePausedOrOfDepthZeroChangeNothing)
{
    up();
    TestFrame* f = queue_frame(0);
    kel_uapsd_pause(sc);
    trigger(2);
    EXPECT_EQ(1u, an_->an_uapsd_qdepth);
    kel_uapsd_resume(sc);
    // The pause is lifted first, so that the depth of zero is the one reason left for the frame to
    // stay queued.
    trigger(0);
    EXPECT_EQ(1u, an_->an_uapsd_qdepth);
    EXPECT_FALSE(eosp(f));
    EXPECT_EQ(0, sc->sc_uapsd_trigger_in_progress) << "a following pause does not wait";
    an_->an_flags &= (uint8_t)~KEL_NODE_UAPSD;
    trigger(2);
    EXPECT_EQ(1u, an_->an_uapsd_qdepth) << "a station without U-APSD";
    // Three triggers were refused, but just the last counts here: the paused one and the one of
    // depth zero came while the node still had the U-APSD flag.
    EXPECT_EQ(1u, sc->sc_aggr_stats.uapsd_nonuapsd_triggers);
}

TEST_F(UapsdTest, TheChipsCopyOfTheLastHeaderIsPatchedThroughItsBusAddress)
{
    up();
    queue_frame(0);
    TestFrame* last = queue_frame(1);
    // The copy is separate memory taken before the trigger, so a change in it can only come
    // through the bus address. Its second byte starts as 0x22 and should end as 0x02.
    std::vector<uint8_t> chip_copy = last->bytes;
    const uint32_t bus = plat::dma_map(chip_copy.data(), chip_copy.size(), "frame copy");
    ASSERT_NE(0u, bus);
    kel_buf* bf = kel_list_last(&an_->an_uapsd_q);
    bf->bf_buf_addr[0] = bus;
    bf->bf_buf_len[0] = (uint32_t)chip_copy.size();
    trigger(100);
    EXPECT_TRUE(chip_copy[24] & 0x10) << "EOSP in the copy the chip reads";
    EXPECT_FALSE(chip_copy[1] & 0x20) << "More Data cleared there too";
    // The mapping points into chip_copy, so it is removed before the vector is destroyed.
    plat::dma_unmap(bus);
}

TEST_F(UapsdTest, AnUnmappedBusAddressLeavesTheChipsCopyAndOnlyReports)
{
    up();
    TestFrame* f = queue_frame(0);
    // This test maps nothing at that bus address, so turning it into a pointer fails and the
    // service must go on without the second patch.
    kel_list_last(&an_->an_uapsd_q)->bf_buf_addr[0] = 0x7FF00000;
    kel_list_last(&an_->an_uapsd_q)->bf_buf_len[0] = 100;
    plat::capture_debug_prints(true);
    trigger(100);
    EXPECT_TRUE(eosp(f)) << "the driver's own copy still changes";
    bool reported = false;
    for (const auto& p : plat::debug_prints())
        reported |= p.text.find("Physical to virtual address mapping failed") != std::string::npos;
    EXPECT_TRUE(reported);
}

TEST_F(UapsdTest, AListTheQueueRefusesIsCompletedAsFailedNotLost)
{
    up(true);
    queue_frame(0);
    queue_frame(1);
    // The slot the next hand-over would fill is still the chip's.
    InsertTailList(&uq_->axq_fifo[uq_->axq_tailindex], &kel_txbuf_take(sc)->bf_list);
    trigger(100);
    EXPECT_TRUE(kel_fake::services().asserted("HW Q Full"));
    const auto& done = kel_fake::callbacks().tx_completions;
    ASSERT_EQ(2u, done.size());
    EXPECT_TRUE(done[0].status.flags & KEL_TXC_FAILED);
    EXPECT_EQ(2u, kel_fake::callbacks().uapsd_outs.size());
    // The test put this buffer in the slot itself, so it hands it back to the pool itself.
    kel_txbuf_return_list(sc, &uq_->axq_fifo[uq_->axq_tailindex]);
}

// The headers as patched decode in tshark with the bits the service set.
using kel_test::have_tshark;
std::string run(const std::string& cmd) { return kel_test::run_command(cmd); }

TEST_F(UapsdTest, PatchedHeadersDecodeWithTheirEospMoreDataAndRetryBits)
{
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    up();
    std::vector<TestFrame*> f;
    for (uint16_t s = 0; s < 3; s++)
        f.push_back(queue_frame(s));
    for (TestFrame* x : f) {
        std::memcpy(&x->bytes[4], "\x02\x00\x00\x00\x00\x07", 6);
        std::memcpy(&x->bytes[10], sc->sc_myaddr, 6);
        std::memcpy(&x->bytes[16], sc->sc_myaddr, 6);
    }
    // This serves the first two frames. The third stays queued with More Data as it was built,
    // which leaves its header free for the retry step.
    trigger(2);
    // A sub-frame retried by the aggregate completion carries the Retry bit.
    kel_buf retried{};
    // Setting the retry bit works on the header behind bf_mpdu, so a bare record on the stack
    // pointing at the third frame is enough.
    retried.bf_mpdu = &f[2]->buf;
    kel_tx_set_retry(sc, &retried);

    // The process id in the name keeps test processes that run side by side from overwriting each
    // other's capture.
    const std::string path = "/tmp/kel_uapsd_" + std::to_string(getpid()) + ".pcap";
    {
        // The writer lives in its own block so that it is destroyed, and its file finished, before
        // tshark opens it.
        sim_air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        for (TestFrame* x : f)
            w.write(std::vector<uint8_t>(x->bytes.begin(), x->bytes.begin() + 100), 0);
    }
    const std::string bad =
        run("tshark -r " + path + " -Y '_ws.malformed || _ws.expert.severity >= 0x600000' -T fields -e frame.number");
    // No frame number may come back. A run that printed nothing at all would pass here too, but
    // the count of three lines below would then fail.
    EXPECT_EQ("", bad);
    std::istringstream in(run("tshark -r " + path +
                              " -T fields -E separator=';' -e wlan.qos.eosp -e wlan.fc.moredata -e wlan.fc.retry"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(3u, lines.size());
    // tshark prints a boolean field as 1 or as True depending on its version, so both are
    // accepted.
    auto is = [](const std::string& v) { return v == "1" || v == "True"; };
    // Returns field i of a line, counted from 0, by reading up to the separator i + 1 times. For
    // "0;1;0" and i = 1 it reads "0", then "1", and returns "1".
    auto field = [](const std::string& line, int i) {
        std::istringstream s(line);
        std::string v;
        for (int k = 0; k <= i; k++)
            std::getline(s, v, ';');
        return v;
    };
    EXPECT_FALSE(is(field(lines[0], 0))) << lines[0];
    EXPECT_TRUE(is(field(lines[1], 0))) << lines[1];
    EXPECT_TRUE(is(field(lines[1], 1))) << "More Data kept while a frame waits: " << lines[1];
    EXPECT_TRUE(is(field(lines[2], 1))) << lines[2];
    EXPECT_TRUE(is(field(lines[2], 2))) << "Retry: " << lines[2];
    EXPECT_FALSE(is(field(lines[0], 2))) << lines[0];
    std::remove(path.c_str());
}

}  // namespace
}  // namespace lmac_test
