// The device-wide transmit hold and the per-vap transmit pause: the queues
// holding a paused vap's frames are stopped, finished frames are reaped, and
// each remaining frame of the vap goes back where it came from (its tid, its
// node's U-APSD queue, its vap's multicast queue) while other vaps' frames
// go straight back into the hardware.
#include <cstring>

#include "lmac/kel_aggr.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_os_glue.h"

namespace {

constexpr uint32_t kTxqTypeCfend = 6;
constexpr uint32_t kOcsStopTimeout = 100;
constexpr uint32_t kMaxCabStages = 8;

kel_buf* lastbf_of(kel_buf* bf) { return bf->bf_lastbf ? bf->bf_lastbf : (bf->bf_lastfrm ? bf->bf_lastfrm : bf); }

bool txq_setup(kel_dev* sc, uint32_t q) { return q < KEL_NUM_TX_QUEUES && (sc->sc_txqsetup & (1u << q)); }

uint32_t stop_queue(kel_dev* sc, uint32_t q, uint32_t timeout)
{
    kel_hal* kh = sc->sc_hal;
    kh->kh_stop_tx_dma(kh, q, timeout);
    return kh->kh_num_tx_pending(kh, q);
}

// Step 2 of a pause: the queues to take back, and the frames the chip still holds.
uint32_t stop_queues(kel_dev* sc, kel_dev_vap* avp, uint32_t* marked)
{
    kel_hal* kh = sc->sc_hal;
    uint32_t pending = 0;
    if (kel_dev_flags(sc) & KEL_F_INVALID)
        return 0;
    if (!avp && (kel_dev_flags3(sc) & KEL_F3_CAP101)) {
        kh->kh_abort_tx_dma(kh);
        for (uint32_t q = 0; q < KEL_NUM_TX_QUEUES; q++) {
            if (!txq_setup(sc, q))
                continue;
            if (kh->kh_num_tx_pending(kh, q))
                pending += stop_queue(sc, q, 0);
            *marked |= 1u << q;
        }
        return pending;
    }
    for (uint32_t q = 0; q < KEL_NUM_TX_QUEUES; q++) {
        if (!txq_setup(sc, q) || !kel_txq_has_vap_frames(sc, &sc->sc_txq[q], avp))
            continue;
        pending += stop_queue(sc, q, sc->sc_ocs_pause_req ? kOcsStopTimeout : 0);
        kel_txq* txq = &sc->sc_txq[q];
        kel_debug_print(sc, KEL_DBG_XMIT, "%s: tx queue [%u] %x, link %p\n", __func__, q,
                        kh->kh_get_tx_dp ? kh->kh_get_tx_dp(kh, q) : 0u, txq->axq_link);
        *marked |= 1u << q;
    }
    return pending;
}

// Takes every frame off a stopped queue, in order, into head; holders of a
// legacy queue go back to the free list, or to qnulls for the U-APSD pool,
// whose lock is never taken inside a queue's. Queue lock held.
void take_all(kel_dev* sc, kel_txq* txq, LIST_ENTRY* head, LIST_ENTRY* qnulls)
{
    if (kel_dev_flags3(sc) & KEL_F3_EDMA) {
        for (uint32_t n = 0; n < KEL_TXFIFO_DEPTH; n++) {
            LIST_ENTRY* slot = &txq->axq_fifo[txq->axq_headindex];
            if (IsListEmpty(slot)) {
                if (txq->axq_headindex != txq->axq_tailindex) {
                    kel_assert_noop("kel_tx_draintxq: ERR head %d tail %d\n", txq->axq_headindex,
                                    txq->axq_tailindex);
                    txq->axq_headindex = txq->axq_tailindex = 0;
                }
                break;
            }
            for (kel_buf* bf = kel_list_first(slot); bf; bf = kel_list_first(slot)) {
                if (bf->bf_state_flags & KEL_BUFS_AGGR && txq->axq_aggr_depth)
                    txq->axq_aggr_depth--;
                kel_list_cut_to_tail(head, slot, lastbf_of(bf));
                if (txq->axq_totalqueued)
                    txq->axq_totalqueued--;
            }
            txq->axq_headindex = (uint8_t)((txq->axq_headindex + 1) % KEL_TXFIFO_DEPTH);
            if (txq->axq_depth)
                txq->axq_depth--;
        }
        return;
    }
    while (kel_buf* bf = kel_list_first(&txq->axq_q)) {
        if (bf->bf_status & KEL_BUF_STALE) {
            RemoveEntryList(&bf->bf_list);
            bf->bf_status &= ~KEL_BUF_STALE;
            if (bf->bf_state_flags & KEL_BUFS_QOSNULL) {
                InsertTailList(qnulls, &bf->bf_list);
            } else {
                kdl_os_spin_lock(&sc->sc_txbuflock);
                InsertTailList(&sc->sc_txbuf, &bf->bf_list);
                os_spin_unlock(&sc->sc_txbuflock);
            }
            continue;
        }
        if (bf->bf_state_flags & KEL_BUFS_AGGR && txq->axq_aggr_depth)
            txq->axq_aggr_depth--;
        kel_list_cut_to_tail(head, &txq->axq_q, lastbf_of(bf));
        if (txq->axq_depth)
            txq->axq_depth--;
    }
    txq->axq_link = nullptr;
    txq->axq_lastbf = nullptr;
}

// Cuts the first frame (first buffer to its last) off head into one.
kel_buf* cut_frame(LIST_ENTRY* head, LIST_ENTRY* one)
{
    InitializeListHead(one);
    kel_buf* bf = kel_list_first(head);
    if (bf)
        kel_list_cut_to_tail(one, head, lastbf_of(bf));
    return bf;
}

struct cab_stage {
    kel_dev_vap* avp;
    LIST_ENTRY frames;
};

// Returns unicast frames of the vap to the head of their tids, in order.
void return_to_tids(kel_dev* sc, LIST_ENTRY* back)
{
    while (kel_buf* last = kel_list_last(back)) {
        kel_buf* first = last;
        while (first->bf_lastbf != last && first->bf_list.Blink != back)
            first = kel_buf_of(first->bf_list.Blink);
        LIST_ENTRY one;
        InitializeListHead(&one);
        // Cut [first .. last] off the tail of back.
        while (kel_list_last(back) != first)
            InsertHeadList(&one, RemoveTailList(back));
        InsertHeadList(&one, RemoveTailList(back));
        kel_node* an = first->bf_node;
        kel_tx_tid* tid = &an->an_tx_tid[first->bf_tidno < KEL_NUM_TIDS ? first->bf_tidno : KEL_NUM_TIDS - 1];
        kel_txq* txq = kel_tid_txq(sc, tid);
        if (txq)
            kdl_os_spin_lock(&txq->axq_lock);
        first->bf_lastfrm = last;
        kel_list_splice_tail(&one, &tid->buf_q);
        kel_list_splice_tail(&tid->buf_q, &one);
        if (txq) {
            kel_tx_queue_tid(txq, tid);
            os_spin_unlock(&txq->axq_lock);
        }
        InterlockedDecrement(&an->an_active_tx_cnt);
    }
}

}  // namespace

/* ---- the transmit hold --------------------------------------------------------------------- */

void kel_tx_hold_start(kel_dev* sc)
{
    // Paths count themselves before they look at the hold, so once the hold
    // is set the count can only fall.
    InterlockedExchange(&sc->sc_tx_hold, 1);
    while (sc->sc_tx_inuse)
        KeStallExecutionProcessor(10);
}

void kel_tx_hold_end(kel_dev* sc) { InterlockedExchange(&sc->sc_tx_hold, 0); }

/* ---- pause ------------------------------------------------------------------------------------ */

void kel_tx_vap_pause_txqs(kel_dev* sc, kel_dev_vap* avp)
{
    kdl_os_spin_lock(&sc->sc_txpause_lock);
    kel_tx_hold_start(sc);
    uint32_t marked = 0;
    uint32_t pending = stop_queues(sc, avp, &marked);
    if (pending) {
        kel_tx_hold_end(sc);
        os_spin_unlock(&sc->sc_txpause_lock);
        kel_debug_print(sc, KEL_DBG_ALWAYS, "%s : Unable to stop TxDMA. Reset HAL!\n", __func__);
        // A chip reset waits and sleeps: inline only at PASSIVE, else the
        // miniport runs it later and the pause goes on as an off-channel one.
        const bool inline_reset = KeGetCurrentIrql() == PASSIVE_LEVEL;
        if (inline_reset) {
            kel_reset_start(sc, (kel_dev_flags3(sc) & KEL_F3_MULTICHAN_RUNNING) ? 1 : 0, 0, 0);
            kel_reset(sc);
            kel_reset_end(sc, 1);
        } else {
            OsRequestReset(sc);
        }
        kdl_os_spin_lock(&sc->sc_txpause_lock);
        kel_tx_hold_start(sc);
        if (sc->sc_ocs_pause_req || !inline_reset) {
            kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: OCS pause req,unable to stop TxDMA, ignore and continue \n",
                            __func__);
        } else if (stop_queues(sc, avp, &marked)) {
            kel_debug_print(sc, KEL_DBG_ALWAYS,
                            "%s: Unable to stop TxDMA Even after Reset, ignore and continue \n", __func__);
        }
    }
    kel_tx_hold_end(sc);
    os_spin_unlock(&sc->sc_txpause_lock);
    // What the chip finished is completed, not taken back: a frame sent and
    // acknowledged must not go out again. An EDMA chip reports its finished
    // frames in the status ring, not on the queues.
    const bool edma = (kel_dev_flags3(sc) & KEL_F3_EDMA) != 0;
    if (edma && marked)
        kel_tx_edma_tasklet(sc);
    for (uint32_t q = 0; q < KEL_NUM_TX_QUEUES; q++) {
        if (!(marked & (1u << q)))
            continue;
        if (!edma)
            kel_tx_processq(sc, &sc->sc_txq[q]);
        kel_tx_vap_pause_txq(sc, &sc->sc_txq[q], avp);
    }
}

void kel_tx_vap_pause_txq(kel_dev* sc, kel_txq* txq, kel_dev_vap* avp)
{
    LIST_ENTRY all, others, back, qnulls;
    InitializeListHead(&qnulls);
    InitializeListHead(&all);
    InitializeListHead(&others);
    InitializeListHead(&back);
    cab_stage stages[kMaxCabStages] = {};
    for (cab_stage& st : stages)
        InitializeListHead(&st.frames);

    kdl_os_spin_lock(&txq->axq_lock);
    take_all(sc, txq, &all, &qnulls);
    os_spin_unlock(&txq->axq_lock);
    while (kel_buf* q = kel_list_first(&qnulls)) {
        RemoveEntryList(&q->bf_list);
        kel_tx_uapsdqnulbf_complete(sc, q, false);
    }

    const bool uapsdq = sc->sc_uapsdq && txq == sc->sc_uapsdq;
    const bool cabq = sc->sc_cabq && txq == sc->sc_cabq;
    LIST_ENTRY one;
    while (kel_buf* bf = cut_frame(&all, &one)) {
        kel_node* an = bf->bf_node;
        if (txq->axq_type == kTxqTypeCfend && (bf->bf_state_flags & KEL_BUFS_CFEND)) {
            kel_tx_cfend_complete(sc, bf, &one);
            continue;
        }
        if (avp && an && an->an_avp != avp) {
            kel_list_splice_tail(&others, &one);
            continue;
        }
        if (uapsdq) {
            if (an) {
                kel_tx_stage_queue_uapsd(sc, an, &one);
                kel_tx_prepend_uapsd_stage_queue(sc, an);
            } else {
                kel_tx_uapsd_complete(sc, an, bf, &one, 0);
            }
            continue;
        }
        if (cabq) {
            // Without a vap given, each frame returns to its own vap's queue.
            kel_dev_vap* owner = avp ? avp : (an ? an->an_avp : nullptr);
            cab_stage* st = nullptr;
            for (cab_stage& s : stages) {
                if (s.avp == owner || !s.avp) {
                    st = &s;
                    break;
                }
            }
            if (!owner || !st) {
                kel_debug_print(sc, KEL_DBG_XMIT, "%s: mcat_stage_q is NULL \n", __func__);
                kel_tx_complete_buf(sc, bf, &one, 0);
                continue;
            }
            st->avp = owner;
            kel_list_splice_tail(&st->frames, &one);
            continue;
        }
        if (bf->bf_state_flags & KEL_BUFS_BA) {
            sc->sc_aggr_stats.pause_aggr_returned++;
            kel_tx_status none{};
            kel_tx_complete_aggr_rifs(sc, txq, bf, &one, &none, 0);
            continue;
        }
        if (bf->bf_txflags & KEL_TXCTL_F_BAR) {
            kel_debug_print(sc, KEL_DBG_XMIT, "*****%s: BAR frame \n", __func__);
            kel_tx_complete_resume_tid(sc, bf, &one, 0);
            continue;
        }
        if (!an || (an->an_flags & (KEL_NODE_TEMP | KEL_NODE_CLEAN))) {
            if (an && (an->an_flags & KEL_NODE_TEMP))
                kel_debug_print(sc, KEL_DBG_XMIT, "%s: an=0x%x is Temp-node.\n", __func__, (unsigned)(uintptr_t)an);
            else if (an)
                kel_debug_print(sc, KEL_DBG_XMIT, "%s: an=0x%x is already CLEAN.\n", __func__,
                                (unsigned)(uintptr_t)an);
            kel_tx_complete_buf(sc, bf, &one, 0);
            continue;
        }
        InterlockedIncrement(&an->an_active_tx_cnt);
        kel_list_splice_tail(&back, &one);
    }
    return_to_tids(sc, &back);

    for (cab_stage& st : stages) {
        if (!st.avp)
            continue;
        kel_txq* mq = &st.avp->av_mcastq;
        kdl_os_spin_lock(&mq->axq_lock);
        kel_list_splice_tail(&st.frames, &mq->axq_q);
        mq->axq_depth = 0;
        mq->axq_totalqueued = 0;
        mq->axq_lastbf = nullptr;
        mq->axq_link = nullptr;
        os_spin_unlock(&mq->axq_lock);
        while (kel_buf* bf = cut_frame(&st.frames, &one)) {
            kel_debug_print(sc, KEL_DBG_XMIT, "%s: queue mcast frame back seq # %d \n", __func__, (int)bf->bf_seqno);
            if (kel_tx_vap_mcastq_add(sc, st.avp, &one) != 0)
                kel_tx_complete_buf(sc, bf, &one, 0);
        }
    }

    while (kel_buf* bf = cut_frame(&others, &one)) {
        kdl_os_spin_lock(&txq->axq_lock);
        const NTSTATUS status = kel_tx_txqaddbuf(sc, txq, &one);
        os_spin_unlock(&txq->axq_lock);
        if (status != STATUS_SUCCESS) {
            kel_debug_print(sc, KEL_DBG_XMIT, "++++====%s[%d]: kel_tx_txqaddbuf failed \n", __func__, __LINE__);
            kel_tx_complete_buf(sc, bf, &one, 0);
        }
    }
}
