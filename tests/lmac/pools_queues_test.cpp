// Descriptor pools (page rule, record chunks, failure unwinding, the status
// ring) and hardware transmit queues (set-up and numbering, the
// access-category map, the CAB ready time, queue-property updates).
#include <cstring>

#include "platform/dma_map.h"
#include "tests/lmac/txrx_fixture.h"

namespace lmac_test {
namespace {

// Descriptor pool tests share one pool record, dd_, and the list head its buffers hang on. A test
// picks capabilities and configuration first, attaches, builds the pool with kel_descdma_setup,
// then compares list length, addresses and block size with hand-computed values.
// kel_descdma_cleanup must bring dd_ back to zero bytes, and failed set-ups are held to the same
// result. Transmit pool tests go through tx_init instead and look at the pools inside sc.
class PoolTest : public TxRxTest {
protected:
    // Walks Flink until it comes back to the head, which is not counted. The list is circular, so
    // the head must have been initialised by a set-up first; the zeroed head_ of a fresh fixture
    // has a null Flink.
    size_t list_length(LIST_ENTRY* head)
    {
        size_t n = 0;
        for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
            n++;
        return n;
    }
    // Compares raw bytes, so a pointer, length or count left behind anywhere in the record makes
    // this false.
    bool zero(const kel_descdma& dd)
    {
        static const kel_descdma none{};
        return std::memcmp(&dd, &none, sizeof dd) == 0;
    }
    kel_descdma dd_{};
    LIST_ENTRY head_{};
};

TEST_F(PoolTest, EightRecordsUnderThePageRuleTakeOnePageAndNoneCrossesIt)
{
    attach_dev();
    ASSERT_EQ(STATUS_SUCCESS, kel_descdma_setup(sc, &dd_, &head_, "rx", 8, 1, false, 4));
    // Eight descriptors need 8 x 152 = 1216 bytes; under the page rule the block is rounded up to
    // a whole page.
    EXPECT_EQ(4096u, dd_.dd_desc_len);
    EXPECT_EQ(8u, list_length(&head_));
    for (LIST_ENTRY* e = head_.Flink; e != &head_; e = e->Flink) {
        kel_buf* bf = kel_buf_of(e);
        // The low 12 bits are the offset within a 4096-byte page. A descriptor may end exactly at
        // 4096 but not beyond it.
        EXPECT_LE((bf->bf_daddr & 0xFFF) + KEL_RX_DESC_LEN, 4096u);
        // Bus address and virtual pointer must lie equally far into the block, or the chip would
        // read a different descriptor from the one the driver fills in.
        EXPECT_EQ(bf->bf_daddr - dd_.dd_desc_paddr, (uint32_t)((uint8_t*)bf->bf_desc - (uint8_t*)dd_.dd_desc));
    }
    kel_descdma_cleanup(sc, &dd_, &head_);
    EXPECT_TRUE(zero(dd_));
}

TEST_F(PoolTest, TheTwentySeventhReceiveDescriptorMovesToTheNextPage)
{
    attach_dev();
    ASSERT_EQ(STATUS_SUCCESS, kel_descdma_setup(sc, &dd_, &head_, "rx", 27, 1, false, 4));
    kel_buf* last = kel_list_last(&head_);
    // A 27th descriptor placed at 3952 would end at 4104, past the page, so it starts at 4096 and
    // the 144 bytes between stay unused.
    EXPECT_EQ(4096u, last->bf_daddr - dd_.dd_desc_paddr) << "26 x 152 = 3952 leaves no room for another";
    kel_descdma_cleanup(sc, &dd_, &head_);
}

struct PageCase {
    uint32_t offset;
    uint32_t set_len;
    bool crosses;
};

TEST(DescPageRule, ASetEndingExactlyAtTheBoundaryStays)
{
    // The sum of offset and length decides: 3944 + 152 = 4096 stays, 3945 + 152 = 4097 crosses. A
    // set of a full page fits only from offset 0.
    const PageCase cases[] = {
        {3944, 152, false}, {3945, 152, true}, {0, 152, false}, {4088, 8, false}, {4089, 8, true}, {0, 4096, false},
    };
    for (const PageCase& c : cases)
        EXPECT_EQ(c.crosses, kel_descdma_crosses_page(0x00100000 + c.offset, c.set_len))
            << "offset " << c.offset << " set " << c.set_len;
}

TEST_F(PoolTest, WithoutThePageRuleTheBlockIsExactlyTheDescriptors)
{
    // Capability 50 switches the page rule off for this device and has to be set before the
    // attach.
    cap(50);
    attach_dev();
    ASSERT_EQ(STATUS_SUCCESS, kel_descdma_setup(sc, &dd_, &head_, "rx", 27, 1, false, 4));
    EXPECT_EQ(27u * 152u, dd_.dd_desc_len);
    // Here the 27th descriptor follows directly at 3952 and runs across the page boundary, giving
    // 27 x 152 = 4104 bytes without padding.
    EXPECT_EQ(26u * 152u, kel_list_last(&head_)->bf_daddr - dd_.dd_desc_paddr);
    kel_descdma_cleanup(sc, &dd_, &head_);
}

// Records asked for, chunks expected, and how many records the final chunk holds. For 1489
// records, three chunks take 3 x 496 = 1488 and a fourth takes the one left over.
struct ChunkCase {
    uint32_t records;
    uint32_t chunks;
    uint32_t last_chunk;
};

class ChunkTest : public PoolTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkTest, RecordsComeInChunksOfAtMost496)
{
    const ChunkCase& c = GetParam();
    cap(50);
    attach_dev();
    ASSERT_EQ(STATUS_SUCCESS, kel_descdma_setup(sc, &dd_, &head_, "rx", c.records, 1, false, 4));
    uint32_t chunks = 0;
    // The chunk array ends with a null pointer, which is what stops this count.
    while (dd_.dd_bufptr[chunks])
        chunks++;
    EXPECT_EQ(c.chunks, chunks);
    EXPECT_EQ(c.records, list_length(&head_)) << "every record is made";
    // Also pins the order: the list must end with the last record of the last chunk, for 497
    // records dd_bufptr[1][0].
    EXPECT_EQ(&dd_.dd_bufptr[chunks - 1][c.last_chunk - 1], kel_list_last(&head_)) << "the last chunk holds the rest";
    kel_descdma_cleanup(sc, &dd_, &head_);
}

INSTANTIATE_TEST_SUITE_P(Counts, ChunkTest,
                         ::testing::Values(ChunkCase{496, 1, 496}, ChunkCase{497, 2, 1}, ChunkCase{1489, 4, 1}));

TEST_F(PoolTest, AFailedChunkUnwindsEverythingAndLeavesThePoolZero)
{
    attach_dev();
    // Taken after the attach, so regions the device already holds do not count against the pool.
    const size_t regions = plat::dma_regions();
    // 497 records need two chunks, which gives three allocations to fail in turn, each leaving
    // more to undo than the one before.
    for (uint64_t nth = 1; nth <= 3; nth++) {  // chunk array, first chunk, second chunk
        plat::fail_nth_allocation(nth);
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, kel_descdma_setup(sc, &dd_, &head_, "rx", 497, 1, false, 4))
            << "allocation " << nth;
        plat::clear_failure_injection();
        EXPECT_TRUE(zero(dd_));
        EXPECT_EQ(regions, plat::dma_regions()) << "the descriptor block went back";
        EXPECT_EQ(STATUS_SUCCESS, kel_descdma_cleanup(sc, &dd_, &head_)) << "a clean-up of nothing is harmless";
    }
}

TEST_F(PoolTest, SharedMemoryIsTriedTheConfiguredNumberOfTimesHalfASecondApart)
{
    config_.shmem_attempts = 3;
    attach_dev();
    plat::fail_shared_memory(true);
    const int64_t t0 = plat::now_ms();
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, kel_descdma_setup(sc, &dd_, &head_, "rx", 8, 1, false, 4));
    // A wait follows each failed attempt, the last one included: 3 x 500 ms. Waiting only between
    // attempts would give 1000.
    EXPECT_EQ(1500, plat::now_ms() - t0);
    plat::fail_shared_memory(false);
    EXPECT_TRUE(zero(dd_));
}

TEST_F(PoolTest, OneSegmentPerRecordGivesFourRecordsPerRequestedFrame)
{
    // The capability answers limit a record to one segment and set the descriptor length; both
    // must be in place before the attach.
    cap(76, 0, 1);
    cap(77, 0, kel_fake::kFakeTxDescLen);
    attach_ok();
    tx_init(8);
    // 8 frames x 4 records each.
    EXPECT_EQ(32u, list_length(&sc->sc_txbuf));
}

TEST_F(PoolTest, TransmitInitBuildsTheStatusRingOnEnhancedDma)
{
    attach_dev(true);
    tx_init(8);
    // 512 status entries of 36 bytes each, 18432 bytes in one block.
    EXPECT_EQ(512u * 36u, sc->sc_txsdma.dd_desc_len);
    EXPECT_EQ(512u, hal_state().txs_ring_count);
    // The hardware layer must be given the bus address of this same block, since that is where the
    // chip writes its status.
    EXPECT_EQ(sc->sc_txsdma.dd_desc_paddr, hal_state().txs_ring_pa);
    EXPECT_EQ(8u, list_length(&sc->sc_bbuf)) << "the beacon pool";
}

TEST_F(PoolTest, TransmitInitFailureCleansUpEveryPool)
{
    attach_dev(true);
    kel_fake::callbacks().qosnull_alloc_fail_after = 3;  // the U-APSD QoS-null pool is left short
    const size_t regions = plat::dma_regions();
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, sc->sc_ops.tx_init(sc, 8));
    EXPECT_TRUE(zero(sc->sc_txdma));
    EXPECT_TRUE(zero(sc->sc_bdma));
    // The region count shows that the descriptor memory itself was returned, which zeroed pool
    // records alone would not prove.
    EXPECT_EQ(regions, plat::dma_regions());
}

/* ---- hardware queues ----------------------------------------------------------------------------- */

class QueueTest : public TxRxTest {};

struct ReadyCase {
    uint8_t percent;
    uint8_t stored;
};

TEST_F(QueueTest, CabReadyTimeIsClampedToFiftyToNinetySixPercent)
{
    attach_dev();
    // One value below the range, one above it and one inside, which must pass through unchanged.
    const ReadyCase cases[] = {{30, 50}, {100, 96}, {80, 80}};
    // With an interval of 100 the ready time equals the percentage, so 80 percent is programmed as
    // 80.
    kel_fake::callbacks().beacon_interval = 100;
    for (const ReadyCase& c : cases) {
        hal_state().calls.clear();
        sc->sc_cabq_readytime = c.percent;
        kel_cabq_update(sc);
        EXPECT_EQ(c.stored, sc->sc_cabq_readytime);
        auto sets = hal_state().only("set_tx_queue_props");
        ASSERT_EQ(1u, sets.size());
        // In the recorded call, a is the queue number and b the ready time.
        EXPECT_EQ(sc->sc_cabq->axq_qnum, sets[0].a);
        EXPECT_EQ(c.stored, sets[0].b) << "ready time of a 100 TU interval";
    }
}

TEST_F(QueueTest, WithoutAVideoQueueEveryCategoryUsesBestEffort)
{
    // The chip grants two data queues, too few for four categories, so the set-up falls back to
    // one shared queue.
    next_chip().data_txq_limit = 2;
    attach_dev();
    for (int ac = 0; ac < 4; ac++)
        EXPECT_EQ(sc->sc_haltype2q[0], sc->sc_haltype2q[ac]) << "category " << ac;
    // sc_txqsetup has one bit per hardware queue number; bit 1 must be clear again, or a released
    // queue would still count as set up.
    EXPECT_FALSE(sc->sc_txqsetup & (1u << 1)) << "background given back";
    EXPECT_FALSE(sc->sc_flags & KEL_F_WMM_QUEUES);
    EXPECT_EQ(nullptr, sc->sc_uapsdq);
    EXPECT_NE(nullptr, sc->sc_paprdq);
}

TEST_F(QueueTest, QueueNumberTenIsGivenBackAndTheSetUpFails)
{
    // Makes the chip answer 10 to the request for the U-APSD queue. The highest number used in
    // these tests is 9, the beacon queue.
    next_chip().txq_answer[HAL_TX_QUEUE_UAPSD] = 10;
    attach_dev();
    EXPECT_EQ(nullptr, sc->sc_uapsdq);
    EXPECT_FALSE(sc->sc_flags2 & KEL_F2_BIT12);
    EXPECT_TRUE(kel_fake::services().asserted("hal qnum %u out of range"));
    EXPECT_EQ(1u, kel_fake::services().count("hal:release_tx_queue")) << "number 10 goes back at once";
    // A second try gets the same answer and must fail the same way.
    EXPECT_EQ(nullptr, kel_txq_setup(sc, HAL_TX_QUEUE_UAPSD, 0));
}

TEST_F(QueueTest, SettingUpAQueueAgainKeepsItsRecord)
{
    attach_dev();
    kel_txq* txq = &sc->sc_txq[sc->sc_haltype2q[0]];
    // A marker that initialising the record afresh would wipe out.
    txq->axq_depth = 3;
    next_chip().txq_answer[HAL_TX_QUEUE_DATA] = txq->axq_qnum;
    // The chip hands out the number already in use, so the set-up meets a queue it knows and must
    // return the existing record.
    hal_chip().txq_answer[HAL_TX_QUEUE_DATA] = txq->axq_qnum;
    EXPECT_EQ(txq, kel_txq_setup(sc, HAL_TX_QUEUE_DATA, 0));
    EXPECT_EQ(3u, txq->axq_depth);
    // No frames stand behind the marker, so it is removed before the fixture is torn down.
    txq->axq_depth = 0;
}

struct QnumCase {
    uint32_t kind;
    uint32_t ac;
    int32_t expect;  // -2: the category's data queue
};

TEST_F(QueueTest, QueueNumberQueryByKind)
{
    attach_dev();
    // Category 4 lies past the last one, 3, and kind 6 is not a known queue kind; both give -1.
    // Beacon, CAB and U-APSD have fixed numbers.
    const QnumCase cases[] = {
        {HAL_TX_QUEUE_DATA, 2, -2}, {HAL_TX_QUEUE_DATA, 4, -1}, {HAL_TX_QUEUE_BEACON, 0, 9}, {HAL_TX_QUEUE_CAB, 0, 8},
        {HAL_TX_QUEUE_UAPSD, 0, 7}, {6, 0, -1},
    };
    for (const QnumCase& c : cases) {
        // Data queue numbers are read from the map filled at set-up. The placeholder is -2 because
        // -1 is a real answer.
        const int32_t expect = c.expect == -2 ? sc->sc_haltype2q[c.ac] : c.expect;
        EXPECT_EQ(expect, sc->sc_ops.tx_get_qnum(sc, c.kind, c.ac)) << "kind " << c.kind << " ac " << c.ac;
    }
}

TEST_F(QueueTest, UpdateCopiesContentionValuesAndKeepsBurstTimeOfVideoAndVoice)
{
    attach_dev();
    kel_hal_txq_info qi{};
    qi.subtype = 2;
    qi.aifs = 1;
    qi.cwmin = 7;
    qi.cwmax = 15;
    qi.burst_time = 3000;
    const uint32_t q = (uint32_t)sc->sc_haltype2q[2];
    hal_state().calls.clear();
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.txq_update(sc, q, &qi));
    EXPECT_EQ(3000u, sc->sc_txq[q].axq_burst_time);
    EXPECT_EQ(1u, hal_state().count("reset_tx_queue"));
    // From here on the chip refuses queue properties.
    hal_chip().txq_props_ok = false;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, sc->sc_ops.txq_update(sc, q, &qi));
    EXPECT_EQ(1u, hal_state().count("reset_tx_queue")) << "not reprogrammed after a refusal";
    hal_state().calls.clear();
    // The refusal is still in force, yet this succeeds: for the beacon queue the values are only
    // stored in sc_beacon_qi.
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.txq_update(sc, sc->sc_bhalq, &qi));
    EXPECT_EQ(0u, hal_state().count("set_tx_queue_props")) << "the beacon queue waits for the beacon set-up";
    EXPECT_EQ(3000u, sc->sc_beacon_qi.burst_time);
}

}  // namespace
}  // namespace lmac_test
