// Hardware transmit queues: queue records and their set-up and release, the
// access-category map, the transmit pools, queue-property updates with the
// content-after-beacon ready time, and the queue accessors of the
// operations table.
#include <cstring>

#include "lmac/kel_dev_core.h"

namespace {

constexpr uint32_t kTxqTypeCfend = 6;
constexpr uint32_t kQflagsEdma = 1;
constexpr uint32_t kQflagsSpecial = 2;   // U-APSD, CF-End, PA pre-distortion
constexpr uint32_t kQflagsData = 6;
constexpr uint32_t kBeaconPoolBufs = 8;
// Used when the protocol layer offers no beacon configuration.
constexpr uint16_t kDefaultBeaconInterval = 100;
// Bounds, in percent of the beacon interval, for the content-after-beacon ready time.
constexpr uint8_t kCabqReadyMin = 50;
constexpr uint8_t kCabqReadyMax = 96;

uint32_t queue_flags(kel_dev* sc, uint32_t qtype)
{
    // Tested first because on EDMA hardware the queue type makes no difference to the flags.
    if (kel_dev_flags3(sc) & KEL_F3_EDMA)
        return kQflagsEdma;
    if (qtype == HAL_TX_QUEUE_UAPSD || qtype == kTxqTypeCfend || qtype == HAL_TX_QUEUE_PAPRD)
        return kQflagsSpecial;
    return kQflagsData;
}

}  // namespace

// Follows the usual 802.1D mapping: 0 is best effort, 1 background, 2 video and 3 voice. Values
// beyond 7 land in voice too, which is why kel_tx_ac_of_tid handles the non-QoS tid first.
uint32_t kel_tid_to_ac(uint32_t tid)
{
    switch (tid) {
    case 0:
    case 3:
        return 0;
    case 1:
    case 2:
        return 1;
    case 4:
    case 5:
        return 2;
    default:
        return 3;
    }
}

uint32_t kel_tx_ac_of_tid(uint32_t tid)
{
    // The non-QoS tid's frames (management, non-QoS data, block-ack
    // requests) go out on the best-effort queue the protocol layer gives
    // them. With voice's record they would wait on the tid under the
    // best-effort queue's lock while its drains and schedules took the voice
    // queue's, and the voice record would be queued on the best-effort queue.
    constexpr uint32_t kNonQosTid = KEL_NUM_TIDS - 1, kAcBestEffort = 0;
    return tid == kNonQosTid ? kAcBestEffort : kel_tid_to_ac(tid);
}

// Resets the software record only; the hardware queue is not touched. The list heads are made
// empty without looking at their contents, so a record that still holds frames would lose them.
void kel_txq_init(kel_txq* txq, uint32_t qnum, uint32_t qtype)
{
    txq->axq_qnum = qnum;
    txq->axq_link = nullptr;
    InitializeListHead(&txq->axq_q);
    InitializeListHead(&txq->axq_acq);
    kdl_os_spin_lock_init(&txq->axq_lock);
    txq->axq_depth = 0;
    txq->axq_aggr_depth = 0;
    txq->axq_totalqueued = 0;
    txq->axq_intrcnt = 0;
    txq->axq_lastbf = nullptr;
    txq->axq_type = qtype;
    txq->axq_flags = 0;
    for (LIST_ENTRY& slot : txq->axq_fifo)
        InitializeListHead(&slot);
    txq->axq_headindex = 0;
    txq->axq_tailindex = 0;
}

// The HAL picks the queue number, and that number selects the record in sc_txq. Returns null when
// the HAL has no queue to give or its number doesn't fit the array.
kel_txq* kel_txq_setup(kel_dev* sc, uint32_t qtype, uint32_t subtype)
{
    kel_hal* kh = sc->sc_hal;
    kel_hal_txq_info qi;
    std::memset(&qi, 0, sizeof qi);
    qi.subtype = subtype;
    qi.aifs = KH_TXQ_USE_DEFAULT;
    qi.cwmin = KH_TXQ_USE_DEFAULT;
    qi.cwmax = KH_TXQ_USE_DEFAULT;
    qi.flags = queue_flags(sc, qtype);

    uint32_t qnum = kh->kh_setup_tx_queue(kh, qtype, &qi);
    // The HAL's failure value must be caught before the range test, which would otherwise try to
    // release a queue that was never granted.
    if (qnum == 0xFFFFFFFF)
        return nullptr;
    if (qnum >= KEL_NUM_TX_QUEUES) {
        // Never index past the ten records: give the queue back at once.
        kel_assert_noop("hal qnum %u out of range, max %u!\n", qnum, KEL_NUM_TX_QUEUES);
        kh->kh_release_tx_queue(kh, qnum);
        return nullptr;
    }
    kel_txq* txq = &sc->sc_txq[qnum];
    // A record is initialised only while its bit in sc_txqsetup is clear, so setting up the same
    // queue again keeps its frames and counters.
    if (!(sc->sc_txqsetup & (1u << qnum))) {
        kel_txq_init(txq, qnum, qtype);
        sc->sc_txqsetup |= 1u << qnum;
    }
    return txq;
}

// With KEL_F_INVALID set the HAL call is skipped, but the bit is cleared either way, so the next
// set-up starts the record anew. Frames still on the queue are not handled here.
void kel_txq_release(kel_dev* sc, kel_txq* txq)
{
    if (!(kel_dev_flags(sc) & KEL_F_INVALID))
        sc->sc_hal->kh_release_tx_queue(sc->sc_hal, txq->axq_qnum);
    sc->sc_txqsetup &= ~(1u << txq->axq_qnum);
}

// The argument is a HAL subtype, not an access category in the order of kel_tid_to_ac;
// kel_tx_ac_qnum translates between the two. Returns 1 on success, and on failure leaves the map
// entry as it was.
int kel_tx_setup_ac(kel_dev* sc, uint32_t ac)
{
    if (ac >= KEL_NUM_ACS) {
        kel_assert_noop("HAL AC %u out of range, max %zu!\n", ac, (size_t)KEL_NUM_ACS);
        return 0;
    }
    kel_txq* txq = kel_txq_setup(sc, HAL_TX_QUEUE_DATA, ac);
    if (!txq)
        return 0;
    sc->sc_haltype2q[ac] = (int32_t)txq->axq_qnum;
    return 1;
}

// Only the queue of subtype 0 is required. If one of the others can't be had, all four subtypes
// share that queue and neither the WMM flag nor a U-APSD queue is set up. A missing U-APSD or
// PAPRD queue is logged but doesn't fail the call.
int kel_set_tx(kel_dev* sc)
{
    if (!kel_tx_setup_ac(sc, 0)) {
        kel_assert_noop("unable to setup xmit queue for BE traffic!\n");
        return 0;
    }
    // The chain stops at the first failure, so subtype 3 is reached only after 1 and 2 have
    // succeeded.
    bool all = kel_tx_setup_ac(sc, 1) && kel_tx_setup_ac(sc, 2) && kel_tx_setup_ac(sc, 3);
    if (all) {
        sc->sc_flags |= KEL_F_WMM_QUEUES;
        sc->sc_uapsdq = kel_txq_setup(sc, HAL_TX_QUEUE_UAPSD, 0);
        if (sc->sc_uapsdq)
            sc->sc_flags2 |= KEL_F2_BIT12;
        else
            kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: unable to setup UAPSD xmit queue!\n", __func__);
    } else {
        // Subtype 3 comes last, so after a failure it has no queue to give back. Entries of -1 and
        // those sharing the queue of subtype 0 are passed over, since that queue stays in use.
        for (uint32_t ac = 1; ac <= 2; ac++) {
            int32_t q = sc->sc_haltype2q[ac];
            if (q != -1 && q != sc->sc_haltype2q[0])
                kel_txq_release(sc, &sc->sc_txq[q]);
        }
        sc->sc_haltype2q[1] = sc->sc_haltype2q[2] = sc->sc_haltype2q[3] = sc->sc_haltype2q[0];
    }
    sc->sc_paprdq = kel_txq_setup(sc, HAL_TX_QUEUE_PAPRD, 0);
    if (!sc->sc_paprdq)
        kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: unable to setup PAPRD xmit queue!\n", __func__);
    return 1;
}

// The lock and both list heads are prepared before the first allocation, and a failing step jumps
// to the common exit, which undoes the earlier ones. The caller gets the status of the step that
// failed.
NTSTATUS kel_tx_init(kel_dev* sc, uint32_t nbufs)
{
    NTSTATUS status;
    kdl_os_spin_lock_init(&sc->sc_txbuflock);
    InitializeListHead(&sc->sc_txbuf);
    InitializeListHead(&sc->sc_bbuf);

    status = kel_descdma_setup(sc, &sc->sc_txdma, &sc->sc_txbuf, "tx", nbufs, 1, true, KEL_MAX_TX_SEGS);
    if (status != STATUS_SUCCESS) {
        kel_assert_noop("failed to allocate tx descriptors: %d\n", status);
        goto fail;
    }
    status = kel_descdma_setup(sc, &sc->sc_bdma, &sc->sc_bbuf, "beacon", kBeaconPoolBufs, 1, true, KEL_MAX_TX_SEGS);
    if (status != STATUS_SUCCESS) {
        kel_assert_noop("failed to allocate beacon descripotrs: %d\n", status);
        goto fail;
    }
    status = kel_tx_uapsd_init(sc);
    if (status != STATUS_SUCCESS) {
        kel_assert_noop("failed to allocate UAPSD descripotrs: %d\n", status);
        goto fail;
    }
    status = kel_tx_cfend_init(sc);
    if (status != STATUS_SUCCESS)
        goto fail;
    status = kel_tx_paprd_init(sc);
    if (status != STATUS_SUCCESS)
        goto fail;
    status = kel_tx_edma_init(sc);
    if (status != STATUS_SUCCESS) {
        kel_assert_noop("failed to allocate tx status descriptors: %d\n", status);
        goto fail;
    }
    if (kel_dev_hal_cap(sc->sc_hal, 118)) {
        status = kel_coex_mci_setup(sc);
        if (status != STATUS_SUCCESS) {
            kel_assert_noop("failed to allocate MCI buffers: %d\n", status);
            goto fail;
        }
    }
    return STATUS_SUCCESS;

fail:
    // Works on a half-finished set-up, because the cleanup passes over descriptor pools that have
    // no length.
    kel_tx_cleanup(sc);
    return status;
}

NTSTATUS kel_tx_cleanup(kel_dev* sc)
{
    kel_ps_wakeup(sc);
    kel_tx_uapsd_cleanup(sc);
    // A nonzero descriptor length marks a pool that was allocated.
    if (sc->sc_bdma.dd_desc_len)
        kel_descdma_cleanup(sc, &sc->sc_bdma, &sc->sc_bbuf);
    if (sc->sc_txdma.dd_desc_len)
        kel_descdma_cleanup(sc, &sc->sc_txdma, &sc->sc_txbuf);
    kel_tx_cfend_cleanup(sc);
    kel_tx_paprd_cleanup(sc);
    kel_tx_edma_cleanup(sc);
    kel_ps_restore(sc);
    return STATUS_SUCCESS;
}

int32_t kel_tx_ac_qnum(kel_dev* sc, uint32_t ac)
{
    // The queue set-up's subtypes put background first: a tid queued on
    // another queue than its frames go out on is scheduled under the wrong
    // lock and never served by the resume of a pause.
    static constexpr uint32_t kSubtypeOfAc[KEL_NUM_ACS] = {1, 0, 2, 3};
    if (ac >= KEL_NUM_ACS)
        return -1;
    // The table swaps the first two entries: tid 0 has access category 0 and looks up subtype 1,
    // while tid 1 has category 1 and looks up subtype 0.
    return kel_tx_get_qnum(sc, HAL_TX_QUEUE_DATA, kSubtypeOfAc[ac]);
}

// The haltype argument matters for data queues only. Callers must check for -1 before using the
// result as a subscript; it stands for an unknown type, a subtype out of range or a queue that was
// not set up.
int32_t kel_tx_get_qnum(kel_dev* sc, uint32_t qtype, uint32_t haltype)
{
    switch (qtype) {
    case HAL_TX_QUEUE_DATA:
        if (haltype >= KEL_NUM_ACS) {
            kel_assert_noop("HAL AC %u out of range, max %zu!\n", haltype, (size_t)KEL_NUM_ACS);
            return -1;
        }
        return sc->sc_haltype2q[haltype];
    case HAL_TX_QUEUE_BEACON:
        return (int32_t)sc->sc_bhalq;
    case HAL_TX_QUEUE_CAB:
        return sc->sc_cabq ? (int32_t)sc->sc_cabq->axq_qnum : -1;
    case HAL_TX_QUEUE_UAPSD:
        return sc->sc_uapsdq ? (int32_t)sc->sc_uapsdq->axq_qnum : -1;
    default:
        return -1;
    }
}

NTSTATUS kel_txq_update(kel_dev* sc, uint32_t qnum, kel_hal_txq_info* qi)
{
    kel_hal* kh = sc->sc_hal;
    // Tested before the range check: for the beacon queue the properties are only stored, and the
    // hardware is left alone.
    if (qnum == sc->sc_bhalq) {
        sc->sc_beacon_qi = *qi;  // applied by the beacon set-up
        return STATUS_SUCCESS;
    }
    if (qnum >= KEL_NUM_TX_QUEUES)
        return STATUS_UNSUCCESSFUL;

    NTSTATUS status = STATUS_SUCCESS;
    kel_ps_wakeup(sc);
    kel_hal_txq_info cur;
    std::memset(&cur, 0, sizeof cur);
    // The present properties are read first because only five fields are replaced; the others go
    // back as the HAL reported them.
    kh->kh_get_tx_queue_props(kh, qnum, &cur);
    cur.aifs = qi->aifs;
    cur.cwmin = qi->cwmin;
    cur.cwmax = qi->cwmax;
    cur.burst_time = qi->burst_time;
    cur.ready_time = qi->ready_time;
    // Subtypes 2 and 3, video and voice, also keep their burst time in the queue record.
    if (qi->subtype == 2 || qi->subtype == 3)
        sc->sc_txq[qnum].axq_burst_time = qi->burst_time;
    if (!kh->kh_set_tx_queue_props(kh, qnum, &cur)) {
        kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: unable to update hardware queue %u!\n", __func__, qnum);
        status = STATUS_UNSUCCESSFUL;
    } else {
        // Reset only once the HAL has accepted the new properties.
        kh->kh_reset_tx_queue(kh, qnum);
    }
    kel_ps_restore(sc);
    return status;
}

int kel_cabq_update(kel_dev* sc)
{
    if (!sc->sc_cabq)
        return 0;
    kel_hal* kh = sc->sc_hal;
    kel_hal_txq_info qi;
    std::memset(&qi, 0, sizeof qi);
    // kel_txq_update copies the contention and burst fields out of qi, so they must be loaded here
    // or the update would zero them.
    kh->kh_get_tx_queue_props(kh, sc->sc_cabq->axq_qnum, &qi);

    uint8_t pct = sc->sc_cabq_readytime;
    if (pct < kCabqReadyMin)
        pct = kCabqReadyMin;
    else if (pct > kCabqReadyMax)
        pct = kCabqReadyMax;
    // The clamped percentage is written back, so sc_cabq_readytime holds what is really used.
    sc->sc_cabq_readytime = pct;

    kel_beacon_conf conf;
    std::memset(&conf, 0, sizeof conf);
    conf.bc_intval = kDefaultBeaconInterval;
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    if (cb && cb->get_beacon_config)
        cb->get_beacon_config(sc->sc_ieee, 255, &conf);
    // Multiplying first keeps the integer division from losing the percentage: an interval of 100
    // at 80 percent gives 8000 / 100 = 80, in the unit of the interval.
    qi.ready_time = (uint32_t)conf.bc_intval * pct / 100;
    kel_txq_update(sc, sc->sc_cabq->axq_qnum, &qi);
    return 0;
}

// An unknown queue counts as empty. No lock is taken here, so the number is a snapshot unless the
// caller holds the queue's lock.
uint32_t kel_txq_depth(kel_dev* sc, uint32_t qnum)
{
    return qnum < KEL_NUM_TX_QUEUES ? sc->sc_txq[qnum].axq_depth : 0;
}

uint32_t kel_txq_aggr_depth(kel_dev* sc, uint32_t qnum)
{
    return qnum < KEL_NUM_TX_QUEUES ? sc->sc_txq[qnum].axq_aggr_depth : 0;
}

// Read by kel_tx_set_rate: 0 turns this protection off, 1 selects RTS and other values CTS. It
// applies to frames whose rates are set afterwards.
void kel_set_protmode(kel_dev* sc, uint32_t mode) { sc->sc_protmode = mode; }

// Counts by walking the software queue of each tid, so the cost grows with the backlog. No lock is
// taken, so the caller has to keep the lists from changing meanwhile.
uint32_t kel_tx_node_queued_count(kel_dev*, kel_node* an)
{
    uint32_t n = 0;
    for (kel_tx_tid& tid : an->an_tx_tid) {
        // A zeroed list head has no self-link, so the walk below would follow a null pointer
        // instead of ending at the head.
        if (!tid.buf_q.Flink)
            continue;  // never initialised
        for (LIST_ENTRY* e = tid.buf_q.Flink; e != &tid.buf_q; e = e->Flink)
            n++;
    }
    return n;
}
