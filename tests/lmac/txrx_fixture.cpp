/*
 * Brings a device up on the fake hardware layer for the transmit and receive tests, builds the
 * nodes, vaps and frames they use, and takes everything down again. A frame travels from send()
 * into the device's tx_start, comes back through map_tx, which cuts it into segments, and reaches
 * kel_tx_start_dma by way of the hook that SetUp installs. Attaching comes first, then tx_init or
 * rx_init, and the flags these set tell TearDown what to undo. The device keeps raw pointers to
 * nodes, vaps, frames and controls, while vectors in the fixture own them.
 */
#include "tests/lmac/txrx_fixture.h"

#include <cstring>

#include "tests/support/os_layer.h"

namespace lmac_test {

namespace {

// Segment i starts at this base plus i x 0x1000, so a split frame's segments never adjoin in
// memory unless one fills its whole 0x1000.
constexpr ULONGLONG kSegmentBase = 0x20000000;

TestFrame* frame_of(wbuf* buf) { return static_cast<TestFrame*>(buf->owner); }

// Hands nsegs segments over the frame to the device layer's transmit start.
int map_tx(void*, wbuf* buf, uint32_t, void* arg)
{
    TestFrame* f = frame_of(buf);
    // Fails before the transmit start is called, so no descriptor has been filled when the caller
    // sees the error.
    if (f->map_fails)
        return 1;
    std::vector<MP_TX_FRAGMENT> frags(f->nsegs);
    // The last segment takes the remainder: 100 bytes in three segments become 33, 33 and 34.
    // nsegs must not be zero.
    const uint32_t per = buf->pktlen / f->nsegs;
    for (uint32_t i = 0; i < f->nsegs; i++) {
        frags[i].PhysicalAddress = kSegmentBase + i * 0x1000;
        frags[i].Length = i + 1 == f->nsegs ? buf->pktlen - per * i : per;
    }
    return (int)MpCallAtDispatch(buf, frags.data(), f->nsegs, arg);
}

void unmap_tx(void*, wbuf* buf, uint32_t) { frame_of(buf)->unmaps++; }
void post_tx(void*, wbuf* buf) { frame_of(buf)->post_tx++; }

// The transmit path gets by with three callbacks. A call through one of the empty entries would
// crash, so a test that needs another has to fill it in first.
const wbuf_methods kFrameMethods = {
    .set_pktlen = nullptr,
    .free = nullptr,
    .release = nullptr,
    .map_tx = map_tx,
    .unmap_tx = unmap_tx,
    .map_single = nullptr,
    .unmap_single = nullptr,
    .push = nullptr,
    .pull = nullptr,
    .extend_tail = nullptr,
    .trim_tail = nullptr,
    .append = nullptr,
    .copy_out = nullptr,
    .reserved13 = nullptr,
    .post_tx = post_tx,
};

// One acknowledgement time fills both duration fields, so tests on this table cannot tell which of
// the two was read.
kel_hal_rate_entry entry(uint8_t phy, uint32_t kbps, uint8_t code, uint8_t dot11, uint8_t ctl, uint16_t ack)
{
    kel_hal_rate_entry e{};
    e.valid = 1;
    e.phy = phy;
    e.rate_kbps = kbps;
    e.rate_code = code;
    e.dot11_rate = dot11;
    e.control_rate = ctl;
    e.lp_ack_duration = ack;
    e.sp_ack_duration = ack;
    return e;
}

}  // namespace

void TxRxTest::SetUp()
{
    LmacTest::SetUp();
    // The last argument travels untyped through the mapping call; it is the frame's kel_tx_control
    // and is cast back here.
    kel_fake::wbuf_pool().tx_start_hook = [](wbuf* b, MP_TX_FRAGMENT* f, ULONG n, PVOID arg) {
        return (NDIS_STATUS)kel_tx_start_dma(b, f, n, (kel_tx_control*)arg);
    };
    // Marks every code as unknown first; the loop below then enters only the codes of the table.
    std::memset(rt_.rate_code_to_index, KH_RATE_INDEX_NONE, sizeof rt_.rate_code_to_index);
    rt_.info[kRix6M] = entry(KH_PHY_OFDM, 6000, 0x0B, 0x8C, kRix6M, 44);
    rt_.info[kRix24M] = entry(KH_PHY_OFDM, 24000, 0x09, 0x30, kRix6M, 44);
    rt_.info[kRixMcs7] = entry(KH_PHY_HT, 65000, 0x87, 0x87, kRix24M, 44);
    rt_.info[kRixMcs15] = entry(KH_PHY_HT, 130000, 0x8F, 0x8F, kRix24M, 44);
    rt_.info[kRixMcs16] = entry(KH_PHY_HT, 19500, 0x90, 0x90, kRix6M, 44);
    rt_.info[kRix1M] = entry(KH_PHY_CCK, 1000, 0x1B, 0x82, kRix1M, 304);
    // The loop covers indexes 0 to 5. An entry added to the table needs a higher count, or its
    // code stays unknown.
    rt_.rate_count = 6;
    for (uint32_t i = 0; i < rt_.rate_count; i++)
        rt_.rate_code_to_index[rt_.info[i].rate_code] = (uint8_t)i;
    config_.shmem_attempts = 1;
}

// The order matters: receive is stopped before its buffers go, queues are drained before transmit
// cleanup, and the device is freed while the timer services still run. sc is checked because a
// test may end without a device.
void TxRxTest::TearDown()
{
    if (sc) {
        if (rx_up_) {
            sc->sc_ops.stop(sc);
            sc->sc_ops.rx_cleanup(sc);
        }
        if (tx_up_) {
            // As the device's own stop does: no queue keeps a buffer of the pools.
            kel_draintxq(sc, 0, 0);
            sc->sc_ops.tx_cleanup(sc);
        }
    }
    for (kel_rate_node* rn : rate_nodes_)
        kel_rate_node_destroy(rn);
    rate_nodes_.clear();
    if (sc && timers_up_)
        free_dev();
    stop_timers();
    kel_fake::wbuf_pool().tx_start_hook = nullptr;
    kel_fake::wbuf_pool().tx_starts.clear();
    // The callback may hold a pointer to this fixture, and the callback table outlives it.
    kel_fake::callbacks().on_rx_indicate = nullptr;
    LmacTest::TearDown();
}

// The capabilities must be set before attach_ok(), which is where the device reads them. The rate
// table is put in place afterwards so that rate indexes mean the entries of rt_.
void TxRxTest::attach_dev(bool edma)
{
    cap(76, 0, 4);
    cap(77, 0, kel_fake::kFakeTxDescLen);
    cap(78, 0, 36);
    if (edma) {
        cap(75);
        cap(79, 0, kel_fake::kFakeRxStatusLen);
        cap(80, 0, 16);
        cap(80, 1, 128);
    }
    attach_ok();
    sc->sc_currates = &rt_;
}

void TxRxTest::tx_init(uint32_t nbufs)
{
    // A failed ASSERT returns from this function before the flag is set, so TearDown does not
    // clean up a path that never came up.
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.tx_init(sc, nbufs));
    tx_up_ = true;
}

void TxRxTest::rx_init(uint32_t nbufs)
{
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.rx_init(sc, nbufs));
    rx_up_ = true;
}

void TxRxTest::tx_up(bool edma)
{
    attach_dev(edma);
    tx_init(32);
    an_ = node();
    q_ = sc->sc_haltype2q[0];
    txq_ = &sc->sc_txq[q_];
}

void TxRxTest::open_dev()
{
    ASSERT_EQ(STATUS_SUCCESS, open(5180, CHANNEL_A | CHANNEL_HT20));
    sc->sc_currates = &rt_;
}

void TxRxTest::data_path_up(bool edma)
{
    attach_dev(edma);
    tx_init(32);
    rx_init(8);
    // Plays the protocol layer: each indicated buffer is cleared and requeued at once, so the
    // eight receive buffers do not run out.
    kel_fake::callbacks().on_rx_indicate = [this](wbuf* b) {
        MpWbufClear(b);
        sc->sc_ops.rx_requeue(sc, b);
    };
    open_dev();
    an_ = node();
    q_ = sc->sc_haltype2q[0];
    txq_ = &sc->sc_txq[q_];
}

TestFrame* TxRxTest::send_data()
{
    TestFrame* f = frame(100);
    kel_tx_control tc = txctl(an_, q_);
    EXPECT_EQ(STATUS_SUCCESS, send(f, &tc));
    return f;
}

kel_node* TxRxTest::node()
{
    nodes_.push_back(std::make_unique<kel_node>());
    kel_node* an = nodes_.back().get();
    an->an_sc = sc;
    // Takes the vap registered at this moment. A test that needs the node tied to a vap must call
    // vap(0) first.
    an->an_avp = sc->sc_vaps[0];
    // An empty list head points to itself, so each one must be initialised before the driver
    // inserts into it or tests it; zeroed memory will not do.
    InitializeListHead(&an->an_uapsd_q);
    InitializeListHead(&an->an_uapsd_stage_q);
    InitializeListHead(&an->an_softxmit_q);
    InitializeListHead(&an->an_list);
    kdl_os_spin_lock_init(&an->an_swr_lock);
    for (uint32_t ac = 0; ac < KEL_NUM_ACS; ac++) {
        an->an_tx_ac[ac].qnum = (uint32_t)sc->sc_haltype2q[ac];
        InitializeListHead(&an->an_tx_ac[ac].ac_qelem);
        InitializeListHead(&an->an_tx_ac[ac].tid_q);
    }
    for (uint32_t t = 0; t < KEL_NUM_TIDS; t++) {
        kel_tx_tid& tid = an->an_tx_tid[t];
        tid.tidno = (int32_t)t;
        tid.baw_size = 64;
        tid.node = an;
        tid.ac = &an->an_tx_ac[kel_tx_ac_of_tid(t)];
        InitializeListHead(&tid.buf_q);
        InitializeListHead(&tid.tid_qelem);
    }
    for (auto& group : an->an_rssi)
        for (int32_t& v : group)
            v = KEL_RSSI_NONE;
    return an;
}

kel_dev_vap* TxRxTest::vap(uint32_t if_id)
{
    vaps_.push_back(std::make_unique<kel_dev_vap>());
    kel_dev_vap* avp = vaps_.back().get();
    avp->av_opmode = HAL_M_HOSTAP;
    avp->av_bslot = -1;
    kel_txq_init(&avp->av_mcastq, 0, HAL_TX_QUEUE_CAB);
    sc->sc_vaps[if_id] = avp;
    return avp;
}

kel_rate_node* TxRxTest::rate_node(kel_node* an)
{
    kel_rate_node* rn = kel_rate_node_create(nullptr);
    EXPECT_NE(nullptr, rn);
    rate_nodes_.push_back(rn);
    an->an_rc = rn;
    return rn;
}

TestFrame* TxRxTest::frame(uint16_t len, uint8_t fc0, uint8_t fc1, uint32_t nsegs)
{
    frames_.push_back(std::make_unique<TestFrame>());
    TestFrame* f = frames_.back().get();
    f->bytes.assign(len, 0);
    // The buffer points straight into bytes, so the vector must not be resized once the frame is
    // built. A frame shorter than two bytes has no room for the frame control.
    if (len >= 2) {
        f->bytes[0] = fc0;
        f->bytes[1] = fc1;
    }
    f->nsegs = nsegs;
    f->buf.methods = &kFrameMethods;
    f->buf.owner = f;
    f->buf.buf_start = f->bytes.data();
    f->buf.data = f->bytes.data();
    f->buf.pktlen = len;
    f->buf.buf_size = len;
    return f;
}

kel_tx_control TxRxTest::txctl(kel_node* an, int32_t q, uint16_t flags)
{
    kel_tx_control tc{};
    tc.an = an;
    tc.qnum = q;
    tc.flags = flags;
    // Fixed at 104, four bytes more than the usual 100-byte frame, whatever length the test's own
    // frame has.
    tc.frmlen = 104;
    tc.keyix = 0xFFFFFFFF;
    return tc;
}

NTSTATUS TxRxTest::send(TestFrame* f, kel_tx_control* tc)
{
    // The control lives as long as the frame: the path keeps a pointer to it.
    txctls_.push_back(std::make_unique<kel_tx_control>(*tc));
    // Copying the control back shows the caller what the path wrote during the call, such as
    // seqno, tidno or rates. Later changes reach only the stored copy.
    NTSTATUS status = sc->sc_ops.tx_start(sc, &f->buf, txctls_.back().get());
    *tc = *txctls_.back();
    return status;
}

void TxRxTest::start_timers()
{
    kel_test::start_adapter_services(&adapter_, &handle_storage_);
    timers_up_ = true;
}

// For tests that end the transmit path themselves; clearing the flag keeps TearDown from cleaning
// up twice.
void TxRxTest::tx_down()
{
    kel_draintxq(sc, 0, 0);
    sc->sc_ops.tx_cleanup(sc);
    tx_up_ = false;
}

void TxRxTest::stop_timers()
{
    if (timers_up_)
        kel_test::stop_adapter_services(&adapter_);
    timers_up_ = false;
}

// Walks the free list up to its head, so it counts buffers and not frames: a frame of five
// segments lowers it by two.
size_t TxRxTest::free_txbufs()
{
    size_t n = 0;
    for (LIST_ENTRY* e = sc->sc_txbuf.Flink; e != &sc->sc_txbuf; e = e->Flink)
        n++;
    return n;
}

kel_rx_status good_rx(uint16_t len)
{
    kel_rx_status rs{};
    rs.rs_datalen = len;
    rs.rs_rssi = 40;
    rs.rs_keyix = 255;
    rs.rs_rate = 0x0B;
    // Every per-chain value is marked invalid, leaving rs_rssi as the only signal reading.
    for (int i = 0; i < 3; i++) {
        rs.rs_rssi_ctl[i] = KEL_RSSI_INVALID;
        rs.rs_rssi_ext[i] = KEL_RSSI_INVALID;
    }
    return rs;
}

std::vector<uint8_t> data_frame(uint16_t len, uint8_t fc0, uint8_t fc1)
{
    std::vector<uint8_t> f(len, 0);
    // The two addresses end at byte 16 (10 + 6). A shorter frame stays all zero, its frame control
    // included.
    if (len >= 16) {
        f[0] = fc0;
        f[1] = fc1;
        for (int i = 0; i < 6; i++) {
            f[4 + i] = (uint8_t)(0x10 + i);
            f[10 + i] = (uint8_t)(i == 0 ? 0x02 : (i == 5 ? 0x02 : 0));
        }
    }
    return f;
}

}  // namespace lmac_test
