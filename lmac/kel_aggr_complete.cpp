// Aggregate completion: every sub-frame of a block-ack window frame is
// acknowledged by the status's bitmap, retried in software (back at the head
// of its tid with the Retry bit, keeping its window place) or dropped; the
// window slides over what left it, a block-ack request follows dropped
// sub-frames, a teardown held until the window drained finishes here, and a
// station that hears no block ack asks for a chip reset.
#include <cstring>

#include "lmac/kel_aggr.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_os_glue.h"

namespace {

constexpr uint8_t kFc1Retry = 0x08;
// A block-ack bitmap covers 64 sequence numbers from its start; a sub-frame further away counts as
// not acknowledged.
constexpr uint32_t kBitmapSeqs = 64;

// A frame can span several buffers; without a bf_lastfrm the buffer is its own last one.
kel_buf* lastfrm_of(kel_buf* bf) { return bf->bf_lastfrm ? bf->bf_lastfrm : bf; }

// The mark is read from the aggregate's last buffer and answers for the whole aggregate, not for
// one sub-frame.
bool drained(const kel_buf* first) { return first->bf_lastbf && (first->bf_lastbf->bf_state_flags & KEL_BUFS_DRAINED); }

bool cleaned(const kel_node* an) { return an && (an->an_flags & KEL_NODE_CLEAN); }

bool acked(uint32_t seqno, uint32_t start, uint64_t bitmap)
{
    // The distance wraps at 4096: start 4090 and seqno 3 give 9, so bit 9 decides. A number just
    // below the start gives about 4095 and fails the range test. A zero bitmap acknowledges
    // nothing, which is how callers express a missing block ack.
    const uint32_t d = kel_seq_sub(seqno, start);
    return d < kBitmapSeqs && ((bitmap >> d) & 1);
}

// A copy of the legacy queue's holding buffer for a retried last sub-frame;
// null when no buffer is free. mine holds the sub-frame's other buffers.
kel_buf* clone_holder(kel_dev* sc, kel_buf* stale, LIST_ENTRY* mine)
{
    kel_hal* kh = sc->sc_hal;
    // Taken before anything is changed, so that on null the caller still has mine as it was.
    kel_buf* c = kel_txbuf_take(sc);
    if (!c)
        return nullptr;
    c->bf_mpdu = stale->bf_mpdu;
    c->bf_node = stale->bf_node;
    c->bf_vdata = stale->bf_vdata;
    for (uint32_t i = 0; i < sc->sc_num_txmaps && i < KEL_MAX_TX_SEGS; i++) {
        c->bf_buf_addr[i] = stale->bf_buf_addr[i];
        c->bf_buf_len[i] = stale->bf_buf_len[i];
        if (c->bf_avail)
            c->bf_avail--;
    }
    std::memcpy(c->bf_desc, stale->bf_desc, sc->sc_txdesclen);
    // With other buffers in mine, the copy only replaces the end of the frame: the last of them is
    // linked to it and the first one's bf_lastfrm names it. With mine empty, the holder was the
    // whole sub-frame, so the copy takes over its state, after kel_tx_set_retry has marked it.
    if (kel_buf* last = kel_list_last(mine)) {
        kh->kh_set_desc_link(kh, last->bf_desc, c->bf_daddr);
        kel_list_first(mine)->bf_lastfrm = c;
    } else {
        kel_buf_state_copy(c, stale);
        c->bf_lastfrm = c;
    }
    // The descriptor copy brought along the status of the finished transmission, which must not be
    // taken for the result of the next one.
    kh->kh_clear_tx_desc_status(kh, c->bf_desc);
    InsertTailList(mine, &c->bf_list);
    return c;
}

}  // namespace

void kel_tx_set_retry(kel_dev* sc, kel_buf* bf)
{
    sc->sc_aggr_stats.compl_retries++;
    // kel_tx_baw_add returns early on this flag, so a resent frame does not claim its window place
    // a second time.
    bf->bf_state_flags |= KEL_BUFS_RETRIED;
    bf->bf_retries++;
    wbuf* buf = bf->bf_mpdu;
    // The Retry bit sits in the second byte of the frame control field, hence the minimum of two
    // bytes.
    if (buf && buf->data && buf->pktlen >= 2)
        buf->data[1] |= kFc1Retry;
}

void kel_tx_send_bar(kel_dev* sc, kel_node* an, kel_tx_tid* tid)
{
    sc->sc_aggr_stats.bar_sent++;
    // Paused first, so that no frame of the tid is scheduled between the request and its
    // completion. The call takes the queue lock itself, so the caller must not hold it.
    kel_tx_pause_tid(sc, tid);
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    // Without a hand-over the tid must not wait for a completion that never comes.
    if (!cb || !cb->send_bar || cb->send_bar(an->an_node, (uint8_t)tid->tidno, tid->seq_start) != 0)
        kel_tx_resume_tid(sc, tid);
}

uint32_t kel_tx_num_badfrms(kel_dev*, kel_buf* bf, const kel_tx_status* ts, int txok)
{
    // Frames of a cleaned node or a drained aggregate are not counted as bad.
    if (cleaned(bf->bf_node) || drained(bf))
        return 0;
    const bool aggr = bf->bf_state_flags & KEL_BUFS_AGGR;
    const bool ba = ts && (ts->ts_flags & KEL_TXSTAT_BA);
    const uint32_t start = ba ? ts->ts_seqno : 0;
    const uint64_t bitmap = ba ? ((uint64_t)ts->ts_ba_high << 32) | ts->ts_ba_low : 0;
    uint32_t nbad = 0;
    // With sub-frames 100, 101 and 102, start 100 and bitmap 0b101, only 101 counts and the result
    // is 1. An aggregate sent without a block ack counts in full; a single frame that went out
    // counts 0.
    for (kel_buf* s = bf; s; s = s->bf_next) {
        if (!txok)
            nbad++;
        else if (aggr && !acked(s->bf_seqno, start, bitmap))
            nbad++;
    }
    return nbad;
}

void kel_tx_complete_aggr_rifs(kel_dev* sc, kel_txq* txq, kel_buf* bf, LIST_ENTRY* bf_head, const kel_tx_status* ts,
                               int txok)
{
    kel_hal* kh = sc->sc_hal;
    kel_node* an = bf->bf_node;
    if (kel_pktlog_hook_table) {
        // A transmit-control record for every buffer of the aggregate.
        kel_buf* lastbf = bf->bf_lastbf ? bf->bf_lastbf : bf;
        for (LIST_ENTRY* e = bf_head->Flink; e != bf_head; e = e->Flink)
            kel_pktlog_note_tx(sc, kel_buf_of(e), lastbf, ts, false);
    }
    // Without a node or a valid tid there is no window to update, so the whole list is completed
    // with one result.
    if (!an || bf->bf_tidno >= KEL_NUM_TIDS) {
        kel_tx_complete_buf(sc, bf, bf_head, txok);
        return;
    }
    kel_tx_tid* tid = &an->an_tx_tid[bf->bf_tidno];
    // The queue can still be null after this, which is why each lock below is conditional.
    if (!txq)
        txq = kel_tid_txq(sc, tid);
    const bool edma = kel_dev_flags3(sc) & KEL_F3_EDMA;
    const bool is_aggr = bf->bf_state_flags & KEL_BUFS_AGGR;
    // Read once before the loop, because the loop hands buffers over for completion.
    const bool was_drained = drained(bf);
    kel_buf* stale = bf->bf_lastbf;
    uint32_t start = 0;
    uint64_t bitmap = 0;
    bool ba_missing = false;
    if (is_aggr) {
        sc->sc_aggr_stats.compl_aggregates++;
        if (txok && ts && (ts->ts_flags & KEL_TXSTAT_BA)) {
            start = ts->ts_seqno;
            // If neither this branch nor a single-frame success applies, the bitmap stays 0 and
            // every sub-frame is retried or dropped.
            bitmap = ((uint64_t)ts->ts_ba_high << 32) | ts->ts_ba_low;
        } else if (txok) {
            sc->sc_aggr_stats.compl_noba++;
            kel_debug_print(sc, KEL_DBG_XMIT, "%s: BA bit not set.\n", __func__);
            if (!(kel_dev_flags3(sc) & KEL_F3_MULTICHAN_RUNNING))
                ba_missing = true;
        }
    }

    LIST_ENTRY retry;
    InitializeListHead(&retry);
    LIST_ENTRY pending;  // the sub-frame classified last, completed when the next is known
    InitializeListHead(&pending);
    kel_buf* pending_bf = nullptr;
    int pending_ok = 0;
    bool bar = false;
    // Completes the sub-frame classified before and makes this one (its
    // buffers in mine) the next to complete.
    auto settle = [&](kel_buf* s, LIST_ENTRY* mine, int ok) {
        if (pending_bf)
            kel_tx_complete_buf(sc, pending_bf, &pending, pending_ok);
        InitializeListHead(&pending);
        kel_list_splice_tail(&pending, mine);
        pending_bf = s;
        pending_ok = ok;
    };

    for (kel_buf* s = bf; s;) {
        kel_buf* next = s->bf_next;
        bool retry_it = false, dropped = false;
        // A single frame has no bitmap and is judged by txok alone; a sub-frame of an aggregate
        // needs its own bit.
        if (!(acked(s->bf_seqno, start, bitmap) || (!is_aggr && txok))) {
            // Dropping instead of retrying lets the window empty, which a held teardown waits for.
            if (cleaned(an) || tid->cleanup_pending || was_drained) {
                dropped = true;
                if (was_drained)
                    sc->sc_aggr_stats.compl_drained++;
            } else if (s->bf_retries < KEL_MAX_SW_RETRIES || sc->sc_in_reset) {
                // A frame with 9 retries is sent once more and reaches 10; its next failure drops
                // it, unless a reset is running, which suspends the limit.
                kel_tx_set_retry(sc, s);
                retry_it = true;
            } else {
                dropped = true;
                sc->sc_aggr_stats.compl_drops++;
                s->bf_state_flags |= KEL_BUFS_XRETRY;
                kel_debug_print(sc, KEL_DBG_XMIT, "%s drop tx frame tid %d bf_seqno %d\n", __func__, tid->tidno,
                                (int)s->bf_seqno);
                if (edma && ReadAcquire(&sc->sc_hold_reset))
                    kel_debug_print(sc, KEL_DBG_XMIT, "%s hold_reset %d\n", __func__,
                                    (int)ReadAcquire(&sc->sc_hold_reset));
                else if (tid->flags & KEL_TID_AGGR_ACTIVE)
                    bar = true;
            }
        }
        LIST_ENTRY mine;
        InitializeListHead(&mine);
        // On the legacy path the last sub-frame takes whatever is left: its final buffer may be
        // kept back as the queue's holding buffer, so there may be no lastfrm in the list to cut
        // at.
        if (!next && !edma) {
            kel_list_splice_tail(&mine, bf_head);
        } else if (!IsListEmpty(bf_head)) {
            kel_list_cut_to_tail(&mine, bf_head, lastfrm_of(s));
        }

        if (retry_it) {
            if (edma) {
                kel_list_splice_tail(&retry, &mine);
            } else if (next) {
                kh->kh_clear_tx_desc_status(kh, lastfrm_of(s)->bf_desc);
                kel_list_splice_tail(&retry, &mine);
            } else if (stale && (stale->bf_status & KEL_BUF_STALE)) {
                if (!clone_holder(sc, stale, &mine)) {
                    // No buffer for a copy of the holder: this sub-frame is not retried.
                    sc->sc_aggr_stats.clone_nobuf++;
                    // The sub-frame gives up its window place, or the window could never slide
                    // past it, and is completed as failed. It is the last one, so the loop can end
                    // here.
                    if (txq)
                        kdl_os_spin_lock(&txq->axq_lock);
                    kel_tx_baw_update(sc, tid, s->bf_seqno);
                    if (txq)
                        os_spin_unlock(&txq->axq_lock);
                    settle(s, &mine, 0);
                    break;
                }
                kel_list_splice_tail(&retry, &mine);
            } else {
                kh->kh_clear_tx_desc_status(kh, lastfrm_of(s)->bf_desc);
                kel_list_splice_tail(&retry, &mine);
            }
        } else {
            if (txq)
                kdl_os_spin_lock(&txq->axq_lock);
            // Acknowledged and dropped sub-frames both free their place; retried ones keep it.
            kel_tx_baw_update(sc, tid, s->bf_seqno);
            // Equal head and tail mean an empty window. For a cleaned node the agreement ends here
            // with only the pause count lowered; the resume further down is for nodes still in
            // use.
            if (cleaned(an) && tid->cleanup_pending && tid->baw_head == tid->baw_tail) {
                kel_tx_tid_end_agreement(tid);
                kel_tx_unpause_locked(tid);
                tid->cleanup_pending = 0;
                sc->sc_aggr_stats.compl_cleanups++;
            }
            if (txq)
                os_spin_unlock(&txq->axq_lock);
            settle(s, &mine, dropped ? 0 : 1);
        }
        s = next;
    }

    if (!cleaned(an)) {
        if (tid->cleanup_pending) {
            bool resume = false;
            if (txq)
                kdl_os_spin_lock(&txq->axq_lock);
            if (tid->baw_head == tid->baw_tail) {
                kel_tx_tid_end_agreement(tid);
                tid->cleanup_pending = 0;
                resume = true;
            }
            if (resume)
                kel_tx_resume_tid_locked(sc, txq, tid);
            if (txq)
                os_spin_unlock(&txq->axq_lock);
        } else {
            // Sent before the retries are put back, so the tid is already paused when it is queued
            // again, and outside the queue lock, which the pause takes.
            if (bar)
                kel_tx_send_bar(sc, an, tid);
            if (!IsListEmpty(&retry)) {
                sc->sc_aggr_stats.compl_requeues++;
                if (txq)
                    kdl_os_spin_lock(&txq->axq_lock);
                // Two splices put the retries in front: retry 3, 5 and queue 7, 8 become 3, 5, 7,
                // 8, which then moves back to the tid. Older numbers must lead, as formation takes
                // frames from the head and the window cannot slide past them.
                kel_list_splice_tail(&retry, &tid->buf_q);
                kel_list_splice_tail(&tid->buf_q, &retry);
                if (txq)
                    kel_tx_queue_tid(txq, tid);
                if (txq)
                    os_spin_unlock(&txq->axq_lock);
            }
            // Only a station asks for the reset; sc_reset_internal is set just for the duration of
            // the request.
            if (ba_missing && sc->sc_opmode == HAL_M_STA) {
                sc->sc_reset_internal = 1;
                OsRequestReset(sc);
                sc->sc_reset_internal = 0;
            }
        }
    }
    // The last sub-frame is completed only after the final use of the node and its tid above.
    if (pending_bf)
        kel_tx_complete_buf(sc, pending_bf, &pending, pending_ok);
}
