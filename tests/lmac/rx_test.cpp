// Receive: the receive filter, the legacy descriptor ring with its held
// descriptor, the error checks, per-frame processing (rate, signal,
// antenna), the per-node statistics operation, and the enhanced-DMA FIFOs
// with their status-block checks and frame hooks.
#include <algorithm>
#include <cstring>

#include "tests/lmac/txrx_fixture.h"

namespace lmac_test {
namespace {

/* ---- receive filter --------------------------------------------------------------------- */

struct FilterCase {
    // One row of the filter test: the state to set up and the exact filter word expected from it.
    const char* desc;
    uint32_t opmode;
    LONG napvaps;
    LONG nstavaps;
    bool scanning;
    // Interface flags that the fake protocol layer reports.
    uint32_t netif;
    uint32_t hwbeaconproc;
    // What the chip's filter register already holds before the device attaches.
    uint32_t chip_filter;
    uint32_t expect;
};

class FilterTest : public TxRxTest, public ::testing::WithParamInterface<FilterCase> {};

// Compare each row with the plain station's 0x17. Unwanted beacons remove 0x10, scanning adds
// 0x80, promiscuous mode adds 0x20 and a second station vap adds 0x8000. Hardware beacon
// processing swaps 0x10 for 0x20000. The access point row sets the promiscuous interface flag too,
// yet its result has no 0x20.
const FilterCase kFilterCases[] = {
    {"station", HAL_M_STA, 0, 1, false, 0, 0, 0, 0x00017},
    {"station, beacons not wanted", HAL_M_STA, 0, 1, false, 0x8, 0, 0, 0x00007},
    {"station scanning", HAL_M_STA, 0, 1, true, 0, 0, 0, 0x00097},
    {"station, hardware beacon processing", HAL_M_STA, 0, 1, false, 0, 1, 0, 0x20007},
    {"station, promiscuous", HAL_M_STA, 0, 1, false, 0x2, 0, 0, 0x00037},
    {"two station vaps", HAL_M_STA, 0, 2, false, 0, 0, 0, 0x08017},
    {"station keeps the chip's PHY-error bits", HAL_M_STA, 0, 1, false, 0, 0, 0x2101, 0x02117},
    {"access point", HAL_M_HOSTAP, 1, 0, false, 0x2, 0, 0, 0x04097},
    {"ad hoc", HAL_M_IBSS, 0, 0, false, 0, 0, 0, 0x00097},
    {"monitor", HAL_M_MONITOR, 0, 0, false, 0, 0, 0, 0x000A6},
};

TEST_P(FilterTest, FilterFollowsModeVapsScanAndInterfaceFlags)
{
    const FilterCase& c = GetParam();
    // Has to come before attach_dev, which takes the simulated chip in the state prepared here.
    // The mode, vap counts and flags belong to the attached device and can only be set after it.
    next_chip().rx_filter = c.chip_filter;
    attach_dev();
    sc->sc_opmode = c.opmode;
    sc->sc_napvaps = c.napvaps;
    sc->sc_nstavaps = c.nstavaps;
    if (c.scanning)
        sc->sc_flags |= KEL_F_SCANNING;
    kel_fake::callbacks().netif_flags = c.netif;
    if (c.hwbeaconproc)
        live_cap(47);
    EXPECT_EQ(c.expect, kel_calc_rx_filter(sc)) << c.desc;
    // Working out the filter also has a side effect on the chip: the beacon CRC reset is expected
    // once when the hardware beacon bit is in the result, and not at all otherwise.
    EXPECT_EQ((c.expect & KEL_RX_FILTER_HWBEACON) ? 1u : 0u, hal_state().count("reset_hw_beacon_proc_crc"));
}

INSTANTIATE_TEST_SUITE_P(Modes, FilterTest, ::testing::ValuesIn(kFilterCases));

/* ---- legacy ring --------------------------------------------------------------------------- */

class RxTest : public TxRxTest {
protected:
    // Brings receive up with the ring or the FIFOs filled. The indication callback is in place
    // before the device opens, and the call record is emptied last, so the tests count only the
    // hardware calls they cause themselves.
    void up(bool edma = false, uint32_t nbufs = 8)
    {
        attach_dev(edma);
        rx_init(nbufs);
        // The protocol layer hands every indicated buffer straight back.
        kel_fake::callbacks().on_rx_indicate = [this](wbuf* b) {
            MpWbufClear(b);
            sc->sc_ops.rx_requeue(sc, b);
        };
        open_dev();
        hal_state().calls.clear();
    }
    // The callback captures this fixture and is still needed while stop delivers the remaining
    // frames, so it is removed only after stop and clean-up.
    void TearDown() override
    {
        if (sc && rx_up_) {
            // Stopping delivers what is left; the callback still hands it back.
            sc->sc_ops.stop(sc);
            sc->sc_ops.rx_cleanup(sc);
            rx_up_ = false;
        }
        kel_fake::callbacks().on_rx_indicate = nullptr;
        TxRxTest::TearDown();
    }
    // len is the number of bytes the simulated chip writes, while the status in rs carries the
    // length it reports; tests of bad lengths let the two differ. With done false the descriptor
    // is left incomplete.
    bool deliver(const kel_rx_status& rs, uint16_t len = 60, bool done = true)
    {
        return kel_fake::rx_deliver(sc->sc_hal, data_frame(len), rs, done);
    }
    void tasklet() { sc->sc_ops.rx_tasklet(sc, KEL_RX_FLUSH_DELIVER); }
    // Frames as they arrived at the protocol layer, copied into the record, so they can be checked
    // after their buffers have gone back.
    const std::vector<kel_fake::RxIndication>& indicated() { return kel_fake::callbacks().rx_indications; }
    kel_dev_mode_stats& mode() { return sc->sc_stats.ast_mode[sc->sc_curmode]; }
};

// Three different lengths make a swapped order visible.
TEST_F(RxTest, GoodFramesGoUpInRingOrderWithTheirLength)
{
    up();
    for (uint16_t len : {60, 61, 62})
        ASSERT_TRUE(deliver(good_rx(len), len));
    tasklet();
    ASSERT_EQ(3u, indicated().size());
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(60 + i, indicated()[i].frame.size());
    EXPECT_EQ(3u, sc->sc_stats.ast_rx_frames);
    EXPECT_EQ(3u, kel_fake::callbacks().count("rx_frame_hook"));
    // Twenty more frames take the eight-record ring round more than twice, which works only if
    // each descriptor, the held one included, comes back into use.
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(deliver(good_rx(60))) << "the ring keeps turning: frame " << i;
        tasklet();
    }
    EXPECT_EQ(23u, indicated().size());
}

// Opening the device was the first start, so this one raises the count to 2 and leaves the
// hardware alone. Stops must balance starts: the first one returns with the count at 1 and the
// receiver still running.
TEST_F(RxTest, ASecondStartWithoutAStopOnlyPrintsTheCount)
{
    up();
    plat::capture_debug_prints(true);
    EXPECT_EQ(STATUS_SUCCESS, kel_startrecv(sc));
    EXPECT_EQ(2, sc->sc_rx_started);
    EXPECT_EQ(0u, hal_state().count("set_rx_dp")) << "the ring is left as it was";
    EXPECT_EQ(0u, hal_state().count("enable_receive"));
    bool printed = false;
    for (const plat::DebugPrint& p : plat::debug_prints())
        printed |= p.text.find("Multiple Rx starts or stops; count=2") != std::string::npos;
    EXPECT_TRUE(printed);
    EXPECT_EQ(1u, kel_stoprecv(sc, 0));
    EXPECT_EQ(0u, hal_state().count("stop_pcu_receive")) << "the first stop only counts down";
}

// A stop and start (an internal reset) while the protocol layer still has
// the frame of the held descriptor: its return puts the record back on the
// ring, so none is lost and the clean-up frees every buffer.
TEST_F(RxTest, TheHeldRecordGivenUpAcrossAStopAndStartComesBackWithItsBuffer)
{
    up();
    std::vector<wbuf*> kept;
    // Keeps the buffers instead of returning them, so the test decides when the protocol layer
    // gives one back.
    kel_fake::callbacks().on_rx_indicate = [&kept](wbuf* b) { kept.push_back(b); };
    // Counts the records linked into the receive list by walking it until it comes back to the
    // list head.
    auto on_ring = [this] {
        size_t n = 0;
        for (LIST_ENTRY* e = sc->sc_rxbuf.Flink; e != &sc->sc_rxbuf; e = e->Flink)
            n++;
        return n;
    };
    ASSERT_TRUE(deliver(good_rx(60)));
    tasklet();
    ASSERT_EQ(1u, kept.size());
    EXPECT_TRUE(kel_rx_buf_of(kept[0])->bf_status & KEL_RXBUF_STALE) << "the held descriptor";
    EXPECT_EQ(1u, kel_stoprecv(sc, 0));
    ASSERT_EQ(STATUS_SUCCESS, kel_startrecv(sc));
    EXPECT_EQ(7u, on_ring()) << "the record with the protocol layer is off the ring";
    MpWbufClear(kept[0]);
    sc->sc_ops.rx_requeue(sc, kept[0]);
    EXPECT_EQ(8u, on_ring()) << "its return puts it back";
    EXPECT_FALSE(kel_rx_buf_of(kept[0])->bf_status & KEL_RXBUF_STALE);
    // Back to returning buffers at once; if they were still kept, the eight records would run out
    // during the twenty frames below.
    kel_fake::callbacks().on_rx_indicate = [this](wbuf* b) {
        MpWbufClear(b);
        sc->sc_ops.rx_requeue(sc, b);
    };
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(deliver(good_rx(60))) << "the ring keeps turning: frame " << i;
        tasklet();
    }
    // One frame from before the stop and twenty after it.
    EXPECT_EQ(21u, indicated().size());
    // The fixture's tear-down finds no receive buffer left allocated.
}

// A complete second descriptor shows that the chip has gone past the head, so waiting for the head
// would block the ring. It is looked at once more, counted as corrupt and skipped, and frame 70
// goes up.
TEST_F(RxTest, AnIncompleteHeadWithACompleteNextIsProcessedAgainAndMovedPast)
{
    up();
    ASSERT_TRUE(deliver(good_rx(60), 60, false));
    ASSERT_TRUE(deliver(good_rx(70), 70));
    tasklet();
    ASSERT_EQ(1u, indicated().size());
    EXPECT_EQ(70u, indicated()[0].frame.size());
    EXPECT_EQ(1u, sc->sc_stats.ast_rx_corrupt) << "still not complete: a corrupt descriptor";
    ASSERT_TRUE(deliver(good_rx(80), 80));
    tasklet();
    EXPECT_EQ(2u, indicated().size()) << "the walk goes on";
}

// With no later descriptor complete, the chip may still be writing the head. It is left in place
// and not counted as corrupt.
TEST_F(RxTest, AnIncompleteHeadWithNothingBehindItWaits)
{
    up();
    ASSERT_TRUE(deliver(good_rx(60), 60, false));
    tasklet();
    EXPECT_TRUE(indicated().empty());
    EXPECT_EQ(0u, sc->sc_stats.ast_rx_corrupt);
}

struct ErrCase {
    const char* desc;
    uint8_t status;
    uint32_t opmode;
    // Value for sc_rx_monitor_flags; the rows with 1 are those with the filter on.
    uint32_t monitor_flags;
    bool delivered;
    uint32_t ri_flags;
};

class RxErrorTest : public RxTest, public ::testing::WithParamInterface<ErrCase> {};

// Decryption, MIC and hardware indications go up with a flag, while CRC, PHY and FIFO errors are
// dropped in station mode. Monitor mode lets CRC and PHY errors through. Turning the filter on
// there holds back PHY errors but not CRC errors.
const ErrCase kErrCases[] = {
    {"decryption error", KEL_RXERR_DECRYPT, HAL_M_STA, 0, true, KEL_RI_DECRYPTERR},
    {"MIC failure", KEL_RXERR_MIC, HAL_M_STA, 0, true, KEL_RI_MICERR},
    {"further hardware indication", KEL_RXERR_HW, HAL_M_STA, 0, true, KEL_RI_HW},
    {"CRC error", KEL_RXERR_CRC, HAL_M_STA, 0, false, 0},
    {"CRC error in monitor mode", KEL_RXERR_CRC, HAL_M_MONITOR, 0, true, KEL_RI_CRCERR},
    {"CRC error in monitor mode with the filter on", KEL_RXERR_CRC, HAL_M_MONITOR, 1, true, KEL_RI_CRCERR},
    {"PHY error", KEL_RXERR_PHY, HAL_M_STA, 0, false, 0},
    {"PHY error in monitor mode", KEL_RXERR_PHY, HAL_M_MONITOR, 0, true, 0},
    {"PHY error in monitor mode with the filter on", KEL_RXERR_PHY, HAL_M_MONITOR, 1, false, 0},
    {"FIFO overrun", KEL_RXERR_FIFO, HAL_M_STA, 0, false, 0},
};

TEST_P(RxErrorTest, ErroredFramesGoUpFlaggedOrAreReused)
{
    const ErrCase& c = GetParam();
    up();
    sc->sc_opmode = c.opmode;
    sc->sc_rx_monitor_flags = c.monitor_flags;
    kel_rx_status rs = good_rx(60);
    rs.rs_status = c.status;
    // Set for all rows, but it may only be counted when the status has the PHY bit. The code
    // selects its own counter, here KEL_MS_RX_PHY_CODES + 5.
    rs.rs_phyer = 5;
    ASSERT_TRUE(deliver(rs));
    tasklet();
    ASSERT_EQ(c.delivered ? 1u : 0u, indicated().size()) << c.desc;
    if (c.delivered) {
        // The mask limits the comparison to the bits at stake here, since the indication carries
        // other flags as well.
        EXPECT_EQ(c.ri_flags, indicated()[0].ind.ri_flags & 0x207) << c.desc;
    }
    // An error is counted whether or not its frame goes up.
    EXPECT_EQ(1u, mode().counters[KEL_MS_RX_ERRORS]);
    if (c.status & KEL_RXERR_PHY) {
        EXPECT_EQ(1u, mode().counters[KEL_MS_RX_PHY_CODES + 5]);
    }
    ASSERT_TRUE(deliver(good_rx(60))) << "a dropped frame's descriptor is reused";
}

INSTANTIATE_TEST_SUITE_P(Statuses, RxErrorTest, ::testing::ValuesIn(kErrCases));

struct LenCase {
    const char* desc;
    // The length the status claims. The chip writes 60 bytes in all cases.
    uint16_t datalen;
    uint32_t opmode;
    bool delivered;
};

// Zero and anything above KEL_RX_BUF_SIZE are refused, while exactly KEL_RX_BUF_SIZE is allowed.
// Monitor mode, which lets errored frames through, makes no exception here, because such a length
// cannot describe the buffer's contents.
TEST_F(RxTest, ALengthTheBufferCannotHoldIsACorruptDescriptorAlsoInMonitorMode)
{
    up();
    const LenCase cases[] = {
        {"zero", 0, HAL_M_STA, false},
        {"zero, monitor", 0, HAL_M_MONITOR, false},
        {"above the buffer, monitor", KEL_RX_BUF_SIZE + 1, HAL_M_MONITOR, false},
        {"the whole buffer", KEL_RX_BUF_SIZE, HAL_M_STA, true},
    };
    uint32_t corrupt = 0;
    for (const LenCase& c : cases) {
        kel_fake::callbacks().rx_indications.clear();
        sc->sc_opmode = c.opmode;
        kel_rx_status rs = good_rx(c.datalen);
        ASSERT_TRUE(deliver(rs, 60));
        tasklet();
        EXPECT_EQ(c.delivered ? 1u : 0u, indicated().size()) << c.desc;
        // The device's counter is not reset between cases, so the expectation adds up: 1, 2, 3 and
        // then still 3 after the good frame.
        corrupt += c.delivered ? 0 : 1;
        EXPECT_EQ(corrupt, sc->sc_stats.ast_rx_corrupt) << c.desc;
    }
}

// rs_more says that the frame continues in another buffer. The piece is not passed up alone but
// counted as spanned.
TEST_F(RxTest, AFrameSpanningBuffersIsDroppedOutsideMonitorMode)
{
    up();
    kel_rx_status rs = good_rx(60);
    rs.rs_more = 1;
    ASSERT_TRUE(deliver(rs));
    tasklet();
    EXPECT_TRUE(indicated().empty());
    EXPECT_EQ(1u, mode().counters[KEL_MS_RX_SPANNED]);
}

struct RateCase {
    const char* desc;
    uint8_t code;
    uint8_t flags;
    uint32_t kbps;
    uint32_t ri_flags;
};

// The guard interval flag is inverted on the way up: frames without KEL_RXF_HALF_GI are marked
// KEL_RI_LONG_GI. The legacy row has the 40 MHz flag set, and neither its rate nor its indication
// flags may change because of it.
TEST_F(RxTest, HtRatesAreScaledForWidthAndGuardInterval)
{
    up();
    // Sets the table rates by hand so that the results are exact. 65000 gives 135078 at 40 MHz
    // rather than the nominal 135000, so the test pins the driver's integer scaling, and a
    // different rounding would fail it.
    sc->sc_hwmap[0x87].rate_kbps = 65000;
    sc->sc_hwmap[0x0C].rate_kbps = 54000;
    sc->sc_hwmap[0x0C].ieeerate = 108;
    const RateCase cases[] = {
        {"40 MHz, half GI", 0x87, KEL_RXF_2040 | KEL_RXF_HALF_GI, 150058, KEL_RI_40},
        {"40 MHz", 0x87, KEL_RXF_2040, 135078, KEL_RI_40 | KEL_RI_LONG_GI},
        {"20 MHz, half GI", 0x87, KEL_RXF_HALF_GI, 72109, 0},
        {"20 MHz", 0x87, 0, 65000, KEL_RI_LONG_GI},
        {"legacy", 0x0C, KEL_RXF_2040, 54000, 0},
    };
    for (const RateCase& c : cases) {
        kel_fake::callbacks().rx_indications.clear();
        kel_rx_status rs = good_rx(60);
        rs.rs_rate = c.code;
        rs.rs_flags = c.flags;
        ASSERT_TRUE(deliver(rs));
        tasklet();
        ASSERT_EQ(1u, indicated().size());
        EXPECT_EQ(c.kbps, indicated()[0].ind.ri_ratekbps) << c.desc;
        EXPECT_EQ(c.ri_flags, indicated()[0].ind.ri_flags & (KEL_RI_40 | KEL_RI_LONG_GI)) << c.desc;
        EXPECT_EQ(c.code, indicated()[0].ind.ri_ratecode);
    }
}

// Two frames in a row on antenna 1 leave the default alone and the third switches it. The third
// comes in a later tasklet run, so the count must survive from one run to the next.
TEST_F(RxTest, ThreeFramesOnTheOtherAntennaSwitchTheDefault)
{
    up();
    sc->sc_flags |= KEL_F_DIVERSITY;
    sc->sc_defant = 0;
    kel_rx_status rs = good_rx(60);
    rs.rs_antenna = 1;
    ASSERT_TRUE(deliver(rs));
    ASSERT_TRUE(deliver(rs));
    tasklet();
    EXPECT_EQ(0u, hal_state().count("set_def_antenna"));
    ASSERT_TRUE(deliver(rs));
    tasklet();
    ASSERT_EQ(1u, hal_state().count("set_def_antenna"));
    EXPECT_EQ(1u, hal_state().only("set_def_antenna")[0].a);
    EXPECT_EQ(1, sc->sc_defant);
    EXPECT_EQ(3u, sc->sc_stats.ast_rx_antenna[1]);
}

// Only readings that were valid may go up. Chains 0 and 2 report control values and chain 1 none,
// so its entry is 0. The extension reading is ignored for a 20 MHz frame, and KEL_RI_CHAIN_EXT
// stays clear.
TEST_F(RxTest, SignalStrengthsOfAnHtDeviceGoUpPerValidChain)
{
    up();
    kel_rx_status rs = good_rx(60);
    rs.rs_rssi = 40;
    rs.rs_rssi_ctl[0] = 38;
    rs.rs_rssi_ctl[2] = 35;
    rs.rs_rssi_ext[1] = 30;  // not at 40 MHz: ignored
    ASSERT_TRUE(deliver(rs));
    tasklet();
    ASSERT_EQ(1u, indicated().size());
    const kel_rx_ind& ind = indicated()[0].ind;
    EXPECT_EQ(KEL_RI_RSSI | KEL_RI_CHAIN_CTL, ind.ri_flags & (KEL_RI_RSSI | KEL_RI_CHAIN_CTL | KEL_RI_CHAIN_EXT));
    EXPECT_EQ(40, ind.ri_rssi);
    EXPECT_EQ(38, ind.ri_rssictl[0]);
    EXPECT_EQ(0, ind.ri_rssictl[1]);
    // The absolute value lies 95 below the relative one: 40 - 95 = -55.
    EXPECT_EQ(-55, ind.ri_abs_rssi);
    EXPECT_EQ(sc->sc_rx_chains, ind.ri_numchains);
}

struct NodeStatsCase {
    uint32_t aggr_ok;
    bool rx_aggr;
    bool reordered;
};

// The frame goes into reordering only if the peer's aggr_ok and the device's KEL_F_RX_AGGR are
// both set. Otherwise the call returns -1 with consumed at 0, and the frame has not been
// delivered.
TEST_F(RxTest, NodeStatisticsHandFramesToReorderOnlyWithAggregationOnBothSides)
{
    attach_dev();
    kel_node* an = node();
    const NodeStatsCase cases[] = {{1, true, true}, {0, true, false}, {1, false, false}, {0, false, false}};
    kel_fake::callbacks().rx_deliver_result = 8;
    for (const NodeStatsCase& c : cases) {
        kel_fake::callbacks().deliveries.clear();
        sc->sc_flags = c.rx_aggr ? (sc->sc_flags | KEL_F_RX_AGGR) : (sc->sc_flags & ~KEL_F_RX_AGGR);
        TestFrame* f = frame(60, 0x88, 0x02);
        std::memcpy(f->bytes.data() + 4, sc->sc_myaddr, 6);  // to this device; no agreement: delivered at once
        kel_rx_ind ind{};
        ind.ri_flags = KEL_RI_RSSI;
        ind.ri_rssi = 30;
        ind.ri_ratekbps = 65000;
        // Neither expected value is 7, so a call that left consumed unwritten would be noticed.
        uint32_t consumed = 7;
        int32_t r = sc->sc_ops.rx_node_stats_update(sc, an, c.aggr_ok, &f->buf, &ind, &consumed);
        EXPECT_EQ(c.reordered ? 1u : 0u, consumed) << "aggr_ok " << c.aggr_ok << " rx aggregation " << c.rx_aggr;
        EXPECT_EQ(c.reordered ? 8 : -1, r);
        EXPECT_EQ(c.reordered ? 1u : 0u, kel_fake::callbacks().deliveries.size());
    }
    // Averages are kept multiplied by 128: 30 * 128 = 3840. All four frames report the same signal
    // and rate, so averaging cannot move the result.
    EXPECT_EQ(3840, an->an_rssi[KEL_RSSI_GROUP_ALL][KEL_RSSI_COMBINED]);
    EXPECT_EQ(KEL_RSSI_NONE, an->an_rssi[KEL_RSSI_GROUP_BEACON][KEL_RSSI_COMBINED]) << "no beacon seen";
    EXPECT_EQ(65000u * 128u, an->an_rx_data_rate_avg);
    EXPECT_EQ(65000u, an->an_rx_data_rate_last);
}

/* ---- enhanced-DMA FIFOs ------------------------------------------------------------------------- */

class EdmaRxTest : public RxTest {
protected:
    // The two FIFOs take 16 and 128 buffers, so the default of 200 leaves 56 spare for refilling
    // at interrupt time.
    void up_edma(uint32_t nbufs = 200) { up(true, nbufs); }
    // Completes the next buffer of FIFO q. With good_tag false the status block at its start fails
    // the tag check, as if the chip had not finished it.
    bool fill(uint32_t q, const kel_rx_status& rs, bool good_tag = true, uint16_t len = 60)
    {
        return kel_fake::rx_fifo_deliver(sc->sc_hal, q, data_frame(len), rs, good_tag);
    }
    // Counts the buffers handed to FIFO q since the call record was last cleared; the second
    // argument of set_rx_dp is the FIFO.
    size_t pushes(uint32_t q)
    {
        size_t n = 0;
        for (const kel_fake::HalCall& c : hal_state().only("set_rx_dp"))
            n += c.b == q;
        return n;
    }
    kel_rx_fifo& fifo(uint32_t q) { return sc->sc_rxfifo[q]; }
    // Frames already harvested from the FIFO that still wait for the tasklet.
    size_t queued(uint32_t q)
    {
        size_t n = 0;
        for (LIST_ENTRY* e = fifo(q).rxqueue.Flink; e != &fifo(q).rxqueue; e = e->Flink)
            n++;
        return n;
    }
};

/* ---- packet log ------------------------------------------------------------------------------ */

// What the receive paths hand the packet log: the frame as indicated, its
// status and its descriptor words.
std::vector<std::vector<uint8_t>> g_logged_rx;
// Copies the frame, since the buffer behind the notice goes back to the ring and may be
// overwritten before the test compares it. The hook is a plain function with no context of its
// own, which is why the log is a global that each test clears first.
void log_rx(kel_dev*, const kel_pktlog_rx_notice* n, uint32_t)
{
    EXPECT_NE(nullptr, n->rs);
    EXPECT_NE(nullptr, n->desc);
    g_logged_rx.emplace_back(n->frame, n->frame + n->frame_len);
}
const kel_pktlog_hooks kRxLog = {.pktlog_log_rx = log_rx};

// The hook table is global too. It is set after receive is up and taken out straight after the
// tasklet, so frames delivered during tear-down do not reach the log.
TEST_F(RxTest, TheLegacyPathLogsEveryFrameItIndicates)
{
    up();
    g_logged_rx.clear();
    kel_pktlog_hook_table = &kRxLog;
    for (uint16_t len : {60, 70})
        ASSERT_TRUE(deliver(good_rx(len), len));
    tasklet();
    kel_pktlog_hook_table = nullptr;
    ASSERT_EQ(2u, g_logged_rx.size());
    EXPECT_EQ(data_frame(60), g_logged_rx[0]);
    EXPECT_EQ(data_frame(70), g_logged_rx[1]);
}

// Here a frame takes two steps: kel_rx_intr harvests it from the FIFO and the tasklet then
// processes it. Both must run before the log is checked.
TEST_F(EdmaRxTest, TheEnhancedDmaPathLogsEveryFrameItIndicates)
{
    up_edma();
    g_logged_rx.clear();
    kel_pktlog_hook_table = &kRxLog;
    ASSERT_TRUE(fill(0, good_rx(60)));
    ASSERT_TRUE(fill(0, good_rx(70), true, 70));
    kel_rx_intr(sc, 0);
    tasklet();
    kel_pktlog_hook_table = nullptr;
    ASSERT_EQ(2u, g_logged_rx.size());
    EXPECT_EQ(data_frame(60), g_logged_rx[0]);
    EXPECT_EQ(data_frame(70), g_logged_rx[1]);
}

// The log sees what the chip completed, not only what goes up: errored
// frames reach it and are reused all the same.
TEST_F(RxTest, TheLegacyPathLogsErroredFramesItDoesNotIndicate)
{
    up();
    g_logged_rx.clear();
    kel_pktlog_hook_table = &kRxLog;
    // One frame per status; station mode drops both kinds, yet two log entries are expected.
    for (uint32_t status : {KEL_RXERR_CRC, KEL_RXERR_PHY}) {
        kel_rx_status rs = good_rx(60);
        rs.rs_status = status;
        ASSERT_TRUE(deliver(rs));
    }
    tasklet();
    kel_pktlog_hook_table = nullptr;
    EXPECT_TRUE(indicated().empty());
    ASSERT_EQ(2u, g_logged_rx.size());
    EXPECT_EQ(data_frame(60), g_logged_rx[1]);
}

TEST_F(EdmaRxTest, TheEnhancedDmaPathLogsErroredFramesItDoesNotIndicate)
{
    up_edma();
    g_logged_rx.clear();
    kel_pktlog_hook_table = &kRxLog;
    for (uint32_t status : {KEL_RXERR_CRC, KEL_RXERR_PHY}) {
        kel_rx_status rs = good_rx(60);
        rs.rs_status = status;
        ASSERT_TRUE(fill(0, rs));
    }
    kel_rx_intr(sc, 0);
    tasklet();
    kel_pktlog_hook_table = nullptr;
    EXPECT_TRUE(indicated().empty());
    ASSERT_EQ(2u, g_logged_rx.size());
    EXPECT_EQ(data_frame(60), g_logged_rx[0]);
}

// 200 buffers cover the 16 + 128 = 144 slots, so both FIFOs must be full once the device is open.
TEST_F(EdmaRxTest, StartFillsBothFifos)
{
    attach_dev(true);
    rx_init(200);
    open_dev();
    EXPECT_EQ(16u, fifo(0).rxfifodepth);
    EXPECT_EQ(128u, fifo(1).rxfifodepth);
    EXPECT_EQ(3852u + 48u, sc->sc_rxbufsize);
}

// Harvesting and refilling both happen inside the interrupt routine, before a frame goes up. Spare
// buffers replace the five taken, so the FIFO is back at 16 while the frames wait in the queue.
TEST_F(EdmaRxTest, FiveHarvestedOfSixteenAreRefilledWithExactlyFive)
{
    up_edma();
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(fill(0, good_rx(60)));
    hal_state().causes = KEL_INT_RX;
    hal_state().intr_pending = true;
    EXPECT_EQ(1u, sc->sc_ops.intr(sc));
    EXPECT_EQ(5u, pushes(0));
    EXPECT_EQ(0u, pushes(1));
    EXPECT_EQ(16u, fifo(0).rxfifodepth);
    EXPECT_EQ(5u, queued(0)) << "harvested at interrupt time";
    // From here the deferred routine also runs the tasklet, which empties the queue.
    kel_fake::services().set.os_runs_tasklets = true;
    sc->sc_ops.handle_intr(sc);
    EXPECT_EQ(5u, indicated().size());
    EXPECT_EQ(0u, queued(0));
}

// With no buffer behind it, nothing shows that the chip has moved past this one, so its status may
// yet be completed. It is marked KEL_RXBUF_DROP but neither taken out nor queued.
TEST_F(EdmaRxTest, ABadTagBeforeAnEmptySlotStaysInItsSlot)
{
    up_edma(1);  // one buffer: the high-priority FIFO's first slot
    ASSERT_EQ(1u, fifo(0).rxfifodepth);
    ASSERT_TRUE(fill(0, good_rx(60), false));
    kel_rx_intr(sc, 0);
    EXPECT_EQ(1u, fifo(0).rxfifodepth);
    EXPECT_NE(nullptr, fifo(0).rxfifo[0]) << "the decision waits for the next interrupt";
    EXPECT_TRUE(kel_rx_buf_of(fifo(0).rxfifo[0])->bf_status & KEL_RXBUF_DROP);
    EXPECT_EQ(0u, queued(0));
}

// The second slot is occupied, so the first buffer is taken out at once and the drop mark is put
// on its successor. That frame arrives with a good tag but is dropped all the same because of the
// mark. Both pass through the queue, and the tasklet recycles them without indicating either.
TEST_F(EdmaRxTest, ABadTagBeforeAFilledSlotDropsBothFrames)
{
    up_edma(2);
    ASSERT_EQ(2u, fifo(0).rxfifodepth);
    ASSERT_TRUE(fill(0, good_rx(60), false));
    kel_rx_intr(sc, 0);
    EXPECT_EQ(1u, queued(0)) << "the first at once";
    ASSERT_NE(nullptr, fifo(0).rxfifo[1]);
    EXPECT_TRUE(kel_rx_buf_of(fifo(0).rxfifo[1])->bf_status & KEL_RXBUF_DROP);
    ASSERT_TRUE(fill(0, good_rx(60)));
    kel_rx_intr(sc, 0);
    EXPECT_EQ(2u, queued(0)) << "the second when harvesting reaches it";
    sc->sc_ops.rx_tasklet(sc, KEL_RX_FLUSH_DELIVER);
    EXPECT_TRUE(indicated().empty());
    EXPECT_EQ(0u, queued(0));
}

struct HookCase {
    const char* desc;
    bool cap104;
    uint32_t q;
    // The callback expected before the indication.
    const char* hook;  // null: none
};

class EdmaHookTest : public EdmaRxTest, public ::testing::WithParamInterface<HookCase> {};

const HookCase kHookCases[] = {
    {"high priority", false, 0, "rx_frame_hook"},
    {"low priority", false, 1, "rx_frame_hook"},
    {"capability 104, high priority", true, 0, "rx_indicate_edma"},
    {"capability 104, low priority", true, 1, nullptr},
};

// Without the capability both FIFOs use the ordinary hook, and its extra value is 0. With it, the
// high-priority FIFO uses rx_indicate_edma, which also receives the 0x5A from the status, and the
// low-priority FIFO calls no hook. The frame itself is indicated in all four cases.
TEST_P(EdmaHookTest, CapabilityOneHundredFourIndicatesHighPriorityFramesEarly)
{
    const HookCase& c = GetParam();
    if (c.cap104)
        cap(104);
    up_edma();
    kel_rx_status rs = good_rx(60);
    rs.rs_keyix = 3;
    rs.rs_status11_bit7 = 0x5A;
    ASSERT_TRUE(fill(c.q, rs));
    kel_rx_intr(sc, c.q);
    sc->sc_ops.rx_tasklet(sc, KEL_RX_FLUSH_DELIVER);
    ASSERT_EQ(1u, indicated().size()) << c.desc;
    const auto& hooks = kel_fake::callbacks().frame_hooks;
    if (!c.hook) {
        EXPECT_TRUE(hooks.empty()) << c.desc;
        return;
    }
    ASSERT_EQ(1u, hooks.size()) << c.desc;
    EXPECT_STREQ(c.hook, hooks[0].name);
    EXPECT_EQ(3, hooks[0].keyix);
    EXPECT_EQ(c.cap104 ? 0x5Au : 0u, hooks[0].extra);
}

INSTANTIATE_TEST_SUITE_P(Fifos, EdmaHookTest, ::testing::ValuesIn(kHookCases));

// The device is already open and its FIFOs are full, so another start must push nothing and leave
// the same buffer in slot 0. A pushed buffer belongs to the chip until it is harvested.
TEST_F(EdmaRxTest, AStartFillsOnlyFreeSlotsAndNeverTakesBackBuffersTheChipHolds)
{
    up_edma();
    wbuf* held = fifo(0).rxfifo[0];
    ASSERT_EQ(STATUS_SUCCESS, kel_startrecv(sc));
    EXPECT_EQ(0u, pushes(0));
    EXPECT_EQ(0u, pushes(1));
    EXPECT_EQ(held, fifo(0).rxfifo[0]);
    ASSERT_TRUE(fill(0, good_rx(60)));
    ASSERT_TRUE(fill(0, good_rx(60)));
    kel_rx_intr(sc, 0);
    kel_rx_removebuffer(sc, 1);  // the low-priority FIFO empty, the high-priority one full
    // Harvesting two frames has refilled two slots; those pushes must not count towards the start
    // that follows.
    hal_state().calls.clear();
    ASSERT_EQ(STATUS_SUCCESS, kel_startrecv(sc));
    EXPECT_EQ(0u, pushes(0));
    EXPECT_EQ(128u, pushes(1));
}

// With 10 of 16 slots taken, the start may add 6. Filling all 16 again would push beyond the depth
// and trip the assertion checked at the end.
TEST_F(EdmaRxTest, AStartTopsUpAPartlyFilledFifo)
{
    up_edma(150);
    kel_rx_removebuffer(sc, 0);
    kel_rx_addbuffer(sc, 0, 10);
    ASSERT_EQ(10u, fifo(0).rxfifodepth);
    hal_state().calls.clear();
    ASSERT_EQ(STATUS_SUCCESS, kel_startrecv(sc));
    EXPECT_EQ(6u, pushes(0));
    EXPECT_EQ(16u, fifo(0).rxfifodepth);
    EXPECT_FALSE(kel_fake::services().asserted("rxfifodepth")) << "never pushed past a full FIFO";
}

struct EdmaLenCase {
    const char* desc;
    uint16_t datalen;
    bool delivered;
};

// The enhanced-DMA path keeps the same limits as the ring: 1 to KEL_RX_BUF_SIZE. The indicated
// frame has the reported length, not the 60 bytes the chip wrote.
TEST_F(EdmaRxTest, OnlyALengthTheBufferHoldsIsBelieved)
{
    up_edma();
    const EdmaLenCase cases[] = {
        {"zero", 0, false},
        {"one past the data area", KEL_RX_BUF_SIZE + 1, false},
        {"the whole data area", KEL_RX_BUF_SIZE, true},
    };
    uint32_t corrupt = 0;
    for (const EdmaLenCase& c : cases) {
        kel_fake::callbacks().rx_indications.clear();
        ASSERT_TRUE(fill(0, good_rx(c.datalen)));
        kel_rx_intr(sc, 0);
        sc->sc_ops.rx_tasklet(sc, KEL_RX_FLUSH_DELIVER);
        EXPECT_EQ(c.delivered ? 1u : 0u, indicated().size()) << c.desc;
        corrupt += c.delivered ? 0 : 1;
        EXPECT_EQ(corrupt, sc->sc_stats.ast_rx_corrupt) << c.desc;
        if (c.delivered) {
            EXPECT_EQ(KEL_RX_BUF_SIZE, indicated()[0].frame.size());
        }
    }
}

// The one spare buffer goes into the slot freed by the harvested frame, and then none is left. An
// end-of-list interrupt would keep firing in that state, so the handler masks it together with the
// overrun interrupt.
TEST_F(EdmaRxTest, EndOfListMasksItselfUntilABufferComesBack)
{
    up_edma(145);  // one record beyond what the FIFOs hold
    // Switched on by hand so that the test can see them being cleared and set again.
    sc->sc_imask |= KEL_INT_RXEOL | KEL_INT_RXORN;
    ASSERT_TRUE(fill(0, good_rx(60)));
    hal_state().causes = KEL_INT_RX | KEL_INT_RXEOL;
    hal_state().intr_pending = true;
    EXPECT_EQ(1u, sc->sc_ops.intr(sc));
    EXPECT_FALSE(sc->sc_imask & (KEL_INT_RXEOL | KEL_INT_RXORN));
    // The tasklet indicates the frame and the callback returns its buffer at once. That return
    // sets both bits again in sc_imask, and the chip's mask follows at the end of the deferred
    // routine.
    kel_fake::services().set.os_runs_tasklets = true;
    sc->sc_ops.handle_intr(sc);
    EXPECT_EQ(1u, indicated().size());
    EXPECT_EQ(KEL_INT_RXEOL | KEL_INT_RXORN, sc->sc_imask & (KEL_INT_RXEOL | KEL_INT_RXORN))
        << "the returned buffer brought both back";
    EXPECT_EQ(sc->sc_imask, hal_state().imask) << "programmed when the deferred routine ended";
}

}  // namespace
}  // namespace lmac_test
