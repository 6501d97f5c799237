// Drain, flush and stop: every hardware queue stopped and emptied before a
// reset, a channel change, a radio switch-off, a vap going down or the
// device stopping. Frames come back failed (or, with the retry flag,
// aggregate members go back to the aggregate completion for a later retry);
// a chip that will not stop its queues is reset.
#include <cstring>

#include "lmac/kel_dev_core.h"

namespace {

constexpr uint32_t kTxqTypeCfend = 6;

bool edma(kel_dev* sc) { return (kel_dev_flags3(sc) & KEL_F3_EDMA) != 0; }
bool invalid(kel_dev* sc) { return (kel_dev_flags(sc) & KEL_F_INVALID) != 0; }
bool flowctrl(kel_dev* sc) { return (kel_dev_flags3(sc) & KEL_F3_OSNETIF_FLOWCNTRL) != 0; }
bool queue_setup(kel_dev* sc, uint32_t q) { return q < KEL_NUM_TX_QUEUES && (sc->sc_txqsetup & (1u << q)); }

// Chips that abort transmit DMA as a whole skip the per-queue stop while the
// device itself asked the operating system for a reset.
bool skip_queue_stop(kel_dev* sc) { return (kel_dev_flags3(sc) & KEL_F3_CAP101) && sc->sc_reset_internal; }

uint32_t ht_macmode(kel_dev* sc)
{
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    return (cb && cb->get_ht_macmode) ? cb->get_ht_macmode(sc->sc_ieee, &sc->sc_curchan) : 0;
}

// Stops every set-up data queue; the frames the hardware still holds.
uint32_t stop_data_queues(kel_dev* sc, uint32_t timeout_us)
{
    kel_hal* kh = sc->sc_hal;
    uint32_t pending = 0;
    if (invalid(sc))
        return 0;
    for (uint32_t q = 0; q < KEL_NUM_TX_QUEUES; q++) {
        if (!queue_setup(sc, q))
            continue;
        if (!skip_queue_stop(sc))
            kel_tx_stopdma(sc, &sc->sc_txq[q], timeout_us);
        pending += kh->kh_num_tx_pending(kh, q);
    }
    return pending;
}

bool reset_chip(kel_dev* sc, uint32_t macmode, uint32_t* hal_status)
{
    kel_hal* kh = sc->sc_hal;
    return kh->kh_reset(kh, sc->sc_opmode, &sc->sc_curchan, macmode, sc->sc_cur_txchainmask, sc->sc_cur_rxchainmask,
                        sc->sc_ht_macmode, false, hal_status, (kel_dev_flags(sc) & KEL_F_SCANNING) != 0);
}

void empty_queues(kel_dev* sc, uint32_t retry)
{
    for (uint32_t q = 0; q < KEL_NUM_TX_QUEUES; q++) {
        if (!queue_setup(sc, q))
            continue;
        kel_txq* txq = &sc->sc_txq[q];
        if (sc->sc_uapsdq && txq == sc->sc_uapsdq)
            kel_tx_uapsd_draintxq(sc);
        else
            kel_tx_draintxq(sc, txq, retry);
    }
}

// Frames a failed channel set left kept for a reset that never came: once
// the device stops nothing would send them.
void fail_held_frames(kel_dev* sc)
{
    for (uint32_t q = 0; q < KEL_NUM_TX_QUEUES; q++) {
        LIST_ENTRY frames;
        InitializeListHead(&frames);
        kel_txq_held* held = &sc->sc_txq_held[q];
        if (!held->list.Flink)
            continue;
        kdl_os_spin_lock(&held->lock);
        kel_list_splice_tail(&frames, &held->list);
        os_spin_unlock(&held->lock);
        while (kel_buf* bf = kel_list_first(&frames)) {
            LIST_ENTRY one;
            InitializeListHead(&one);
            kel_buf* last = bf->bf_lastbf ? bf->bf_lastbf : bf;
            last->bf_state_flags |= KEL_BUFS_DRAINED;
            kel_list_cut_to_tail(&one, &frames, last);
            kel_tx_fail_frame(sc, queue_setup(sc, q) ? &sc->sc_txq[q] : nullptr, bf, &one, nullptr);
        }
    }
}

// The beacon-queue part both drains share.
void stop_beacon_queue(kel_dev* sc, uint32_t timeout_us)
{
    kel_hal* kh = sc->sc_hal;
    if (invalid(sc))
        return;
    if (!skip_queue_stop(sc))
        kh->kh_stop_tx_dma(kh, sc->sc_bhalq, timeout_us);
    if (kel_dev_flags3(sc) & KEL_F3_CAP101)
        kel_tx_abortalldma(sc);
    kel_debug_print(sc, KEL_DBG_RESET, "%s: beacon queue %x\n", __func__, kh->kh_get_tx_dp(kh, sc->sc_bhalq));
}

// Takes the next frame off an EDMA queue into bf_head: its first buffer, or
// null when every FIFO slot is empty. Every occupied slot is reached, also
// when the indices disagree with the slots.
kel_buf* take_edma_frame(kel_dev* sc, kel_txq* txq, LIST_ENTRY* bf_head)
{
    uint32_t slot = txq->axq_headindex % KEL_TXFIFO_DEPTH;
    kel_buf* bf = kel_list_first(&txq->axq_fifo[slot]);
    if (!bf) {
        for (uint32_t i = 1; i < KEL_TXFIFO_DEPTH && !bf; i++) {
            const uint32_t s = (slot + i) % KEL_TXFIFO_DEPTH;
            if ((bf = kel_list_first(&txq->axq_fifo[s])) != nullptr)
                slot = s;
        }
        if (txq->axq_tailindex != txq->axq_headindex || bf)
            kel_assert_noop("kel_tx_draintxq: ERR head %d tail %d\n", txq->axq_headindex, txq->axq_tailindex);
        if (!bf) {
            txq->axq_headindex = 0;
            txq->axq_tailindex = 0;
            return nullptr;
        }
        txq->axq_headindex = (uint8_t)slot;
    }
    LIST_ENTRY* fifo = &txq->axq_fifo[slot];
    kel_list_cut_to_tail(bf_head, fifo, bf->bf_lastbf ? bf->bf_lastbf : bf);
    const bool multi = txq == sc->sc_cabq || (sc->sc_uapsdq && txq == sc->sc_uapsdq);
    if (multi) {
        if (txq->axq_totalqueued)
            txq->axq_totalqueued--;
    } else if (!IsListEmpty(fifo)) {
        kel_assert_noop("txq_move err\n");
    }
    if (IsListEmpty(fifo)) {
        txq->axq_headindex = (uint8_t)((txq->axq_headindex + 1) % KEL_TXFIFO_DEPTH);
        if (txq->axq_depth)
            txq->axq_depth--;
    }
    return bf;
}

}  // namespace

/* ---- one frame, one queue ------------------------------------------------------------------------ */

void kel_tx_fail_frame(kel_dev* sc, kel_txq* txq, kel_buf* bf, LIST_ENTRY* bf_head, const kel_tx_status* ts)
{
    if (bf->bf_state_flags & KEL_BUFS_BA) {
        if (!(bf->bf_state_flags & KEL_BUFS_AGGR))
            sc->sc_stats.ast_tx_drain_unaggr++;
        kel_tx_status none;
        std::memset(&none, 0, sizeof none);
        kel_tx_complete_aggr_rifs(sc, txq, bf, bf_head, ts ? ts : &none, 0);
    } else if (bf->bf_txflags & KEL_TXCTL_F_BAR) {
        kel_tx_complete_resume_tid(sc, bf, bf_head, 0);
    } else {
        kel_tx_complete_buf(sc, bf, bf_head, 0);
    }
}

void kel_tx_draintxq(kel_dev* sc, kel_txq* txq, uint32_t retry)
{
    for (;;) {
        LIST_ENTRY bf_head;
        InitializeListHead(&bf_head);
        kdl_os_spin_lock(&txq->axq_lock);
        kel_buf* bf;
        if (edma(sc)) {
            bf = take_edma_frame(sc, txq, &bf_head);
            if (!bf) {
                os_spin_unlock(&txq->axq_lock);
                break;
            }
        } else {
            bf = kel_list_first(&txq->axq_q);
            if (!bf) {
                txq->axq_link = nullptr;
                txq->axq_lastbf = nullptr;
                os_spin_unlock(&txq->axq_lock);
                break;
            }
            if (txq->axq_type == kTxqTypeCfend && (bf->bf_state_flags & KEL_BUFS_CFEND)) {
                RemoveEntryList(&bf->bf_list);
                InsertTailList(&bf_head, &bf->bf_list);
                txq->axq_depth--;
                os_spin_unlock(&txq->axq_lock);
                kel_tx_cfend_complete(sc, bf, &bf_head);
                return;
            }
            if (bf->bf_status & KEL_BUF_STALE) {
                // The holding descriptor of a queue the chip finished with.
                RemoveEntryList(&bf->bf_list);
                bf->bf_status &= ~KEL_BUF_STALE;
                os_spin_unlock(&txq->axq_lock);
                InsertTailList(&bf_head, &bf->bf_list);
                kel_txbuf_return_list(sc, &bf_head);
                if (flowctrl(sc))
                    kel_tx_flush_end_mark(sc);
                continue;
            }
            kel_list_cut_to_tail(&bf_head, &txq->axq_q, bf->bf_lastbf ? bf->bf_lastbf : bf);
            txq->axq_depth--;
        }
        kel_buf* lastbf = bf->bf_lastbf ? bf->bf_lastbf : bf;
        if (!retry)
            lastbf->bf_state_flags |= KEL_BUFS_DRAINED;
        if (bf->bf_state_flags & KEL_BUFS_AGGR) {
            if (txq->axq_aggr_depth)
                txq->axq_aggr_depth--;
            sc->sc_stats.ast_tx_drain_aggr++;
        }
        os_spin_unlock(&txq->axq_lock);
        kel_tx_fail_frame(sc, txq, bf, &bf_head, edma(sc) ? nullptr : kel_desc_txstat(sc, lastbf->bf_desc));
    }
    if (!retry) {
        kdl_os_spin_lock(&txq->axq_lock);
        kel_txq_drain_tids(sc, txq);
        os_spin_unlock(&txq->axq_lock);
        const kel_dev_callbacks* cb = sc->sc_ieee_ops;
        if (cb && cb->amsdu_flush)
            cb->amsdu_flush(sc->sc_ieee);
    }
    if (kel_dev_flags2(sc) & KEL_F2_BIT10)
        txq->axq_flags |= KEL_TXQ_F_CLEARDEST;
}

void kel_tx_stopdma(kel_dev* sc, kel_txq* txq, uint32_t timeout_us)
{
    kel_hal* kh = sc->sc_hal;
    kh->kh_stop_tx_dma(kh, txq->axq_qnum, timeout_us);
    kel_debug_print(sc, KEL_DBG_RESET, "%s: tx queue [%u] %x, link %p\n", __func__, txq->axq_qnum,
                    kh->kh_get_tx_dp(kh, txq->axq_qnum), txq->axq_link);
}

void kel_tx_abortalldma(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    kh->kh_abort_tx_dma(kh);
    kel_debug_print(sc, KEL_DBG_RESET, "%s: all tx queues\n", __func__);
}

void kel_txq_complete_all(kel_dev* sc, kel_txq* txq)
{
    for (;;) {
        LIST_ENTRY bf_head;
        InitializeListHead(&bf_head);
        kdl_os_spin_lock(&txq->axq_lock);
        kel_buf* bf = kel_list_first(&txq->axq_q);
        if (!bf) {
            if (!edma(sc)) {
                txq->axq_link = nullptr;
                txq->axq_lastbf = nullptr;
            }
            os_spin_unlock(&txq->axq_lock);
            return;
        }
        kel_buf* lastbf = bf->bf_lastbf ? bf->bf_lastbf : bf;
        kel_list_cut_to_tail(&bf_head, &txq->axq_q, lastbf);
        lastbf->bf_state_flags |= KEL_BUFS_DRAINED;
        if (txq->axq_depth)
            txq->axq_depth--;
        os_spin_unlock(&txq->axq_lock);
        kel_tx_complete_buf(sc, bf, &bf_head, 0);
    }
}

/* ---- the drains ------------------------------------------------------------------------------------- */

void kel_drain_txdataq(kel_dev* sc, uint32_t retry, uint32_t timeout_us)
{
    const uint32_t macmode = ht_macmode(sc);
    if (flowctrl(sc))
        kel_tx_flush_start_mark(sc);
    const uint32_t pending = stop_data_queues(sc, timeout_us);
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        kel_assert_noop("Enter DPC level in kel_drain_txdataq");
    } else if (pending) {
        // A queue that does not stop: reset the chip under the reset mutex
        // with transmission held.
        kel_debug_print(sc, KEL_DBG_RESET, "%s: Unable to stop TxDMA. Reset HAL!\n", __func__);
        kel_c3_war_stop(sc);
        KeAcquireGuardedMutex(&sc->sc_reset_mutex);
        kel_reset_hold_and_wait(sc);
        // The chip reset stops receive, drops the buffers queued to it and
        // masks the interrupts: a receiver that ran is stopped first (its
        // buffers taken back) and started again after it, and the mask put
        // back, or the device stays deaf and mute once the flush is over.
        kel_hal* kh = sc->sc_hal;
        const bool receiving = kh->kh_get_rx_filter(kh) != 0;
        const uint32_t interrupts = kh->kh_get_interrupts(kh);
        if (receiving)
            kel_stoprecv(sc, 0);
        uint32_t hal_status = KH_OK;
        if (!reset_chip(sc, macmode, &hal_status))
            kel_debug_print(sc, KEL_DBG_RESET, "%s: unable to reset hardware; hal status %u\n", __func__, hal_status);
        InterlockedDecrement(&sc->sc_hold_reset);
        if (receiving && kel_startrecv(sc) != STATUS_SUCCESS)
            kel_debug_print(sc, KEL_DBG_RESET, "%s: unable to start recv logic\n", __func__);
        kh->kh_set_interrupts(kh, interrupts, false);
        KeReleaseGuardedMutex(&sc->sc_reset_mutex);
    }
    empty_queues(sc, retry);
    if (flowctrl(sc))
        kel_tx_flush_end_mark(sc);
}

void kel_reset_drain_txdataq(kel_dev* sc, uint32_t retry, uint32_t timeout_us)
{
    const uint32_t macmode = ht_macmode(sc);
    if (stop_data_queues(sc, timeout_us)) {
        kel_debug_print(sc, KEL_DBG_RESET, "%s: Unable to stop TxDMA. Reset HAL!\n", __func__);
        kel_c3_war_stop(sc);
        uint32_t hal_status = KH_OK;
        if (!reset_chip(sc, macmode, &hal_status))
            kel_assert_noop("%s: unable to reset hardware; hal status %u\n", __func__, hal_status);
    }
    empty_queues(sc, retry);
}

void kel_draintxq(kel_dev* sc, uint32_t retry, uint32_t timeout_us)
{
    kel_tx_enter(sc);
    stop_beacon_queue(sc, timeout_us);
    kel_drain_txdataq(sc, retry, timeout_us);
    fail_held_frames(sc);
    kel_tx_leave(sc);
}

void kel_reset_draintxq(kel_dev* sc, uint32_t retry, uint32_t timeout_us)
{
    kel_tx_enter(sc);
    stop_beacon_queue(sc, timeout_us);
    kel_reset_drain_txdataq(sc, retry, timeout_us);
    kel_tx_leave(sc);
}

void kel_tx_flush(kel_dev* sc)
{
    kel_ps_wakeup(sc);
    kel_tx_enter(sc);
    kel_drain_txdataq(sc, 0, 0);
    kel_tx_leave(sc);
    kel_ps_restore(sc);
}
