// Block-ack agreements, originator side: the per-tid and per-access-category
// records of a node, the ADDBA request and response bookkeeping with its
// 200 ms response timer, pausing and resuming a tid, and teardown. The
// recipient half of the same operation slots lives in kel_rx_reorder.cpp.
#include <cstring>

#include "lmac/kel_aggr.h"
#include "lmac/kel_dev_core.h"

namespace {

// Sets up, answers, times out and ends block-ack agreements for a node's tids, holding a tid's
// frames back while one is being settled. A request raises addba_pending, starts the timer and
// pauses the tid. The answer and the timer then compete to swap that flag from 1 to 0, and only
// the winner resumes the tid, so one request is never resumed twice. Pauses are counted, so holds
// from different callers nest. Answers and teardown change the window under the lock of the queue
// kel_tid_txq finds, and drop it before resume_held, which takes it again.
bool addba_pending_clear(kel_tx_tid* tid) { return InterlockedCompareExchange(&tid->addba_pending, 0, 1) == 1; }

void resume_held(kel_dev* sc, kel_tx_tid* tid)
{
    kel_tx_enter(sc);
    kel_tx_resume_tid(sc, tid);
    kel_tx_leave(sc);
}

// Takes the node's access categories off every queue's list and their tids
// off the categories; with end_addba, a tid taken off that waits for its
// ADDBA answer stops waiting.
void unlink_node(kel_dev* sc, kel_node* an, bool end_addba)
{
    // Each queue is walked under its own lock, because the node's categories may hang on different
    // queues. Queues whose bit in sc_txqsetup is clear are skipped.
    for (uint32_t q = 0; q < KEL_NUM_TX_QUEUES; q++) {
        if (!(sc->sc_txqsetup & (1u << q)))
            continue;
        kel_txq* txq = &sc->sc_txq[q];
        kdl_os_spin_lock(&txq->axq_lock);
        LIST_ENTRY* e = txq->axq_acq.Flink;
        while (e != &txq->axq_acq) {
            kel_tx_ac* ac = CONTAINING_RECORD(e, kel_tx_ac, ac_qelem);
            // The step to the next entry comes before the unlink below, which takes ac off this
            // list and would spoil its links for the walk.
            e = e->Flink;
            // A category belongs to the node exactly when its address lies inside the node's
            // an_tx_ac array, so no back pointer is needed.
            if (ac < an->an_tx_ac || ac >= an->an_tx_ac + KEL_NUM_ACS)
                continue;
            kel_tx_ac_unlink(ac);
            while (kel_tx_tid* tid = kel_tx_ac_pop_tid(ac)) {
                if (end_addba && addba_pending_clear(tid)) {
                    kel_internal_timer_cancel(&tid->addba_timer);
                    // Only the count is lowered here. The resuming variant would put the tid
                    // straight back on the list this loop is emptying.
                    kel_tx_unpause_locked(tid);
                }
            }
        }
        os_spin_unlock(&txq->axq_lock);
    }
}

}  // namespace

/* ---- pause and resume --------------------------------------------------------------------- */

kel_txq* kel_tid_txq(kel_dev* sc, kel_tx_tid* tid)
{
    // The range test must come before the shift and the array index. A null result means there is
    // no queue to lock or schedule, and callers still adjust the tid's pause count without one.
    if (!tid->ac || tid->ac->qnum >= KEL_NUM_TX_QUEUES || !(sc->sc_txqsetup & (1u << tid->ac->qnum)))
        return nullptr;
    return &sc->sc_txq[tid->ac->qnum];
}

void kel_tx_pause_tid_locked(kel_dev* sc, kel_tx_tid* tid)
{
    // A count, not a flag: two pauses need two resumes before the tid may send again.
    tid->paused++;
    sc->sc_aggr_stats.tid_pauses++;
}

void kel_tx_unpause_locked(kel_tx_tid* tid)
{
    // Slot 60 zeroes the count under a pause still owed a resume (a BAR or a
    // teardown in flight); that resume must not take it below zero, where the
    // tid would never be scheduled again.
    if (tid->paused > 0)
        tid->paused--;
}

void kel_tx_resume_tid_locked(kel_dev* sc, kel_txq* txq, kel_tx_tid* tid)
{
    kel_tx_unpause_locked(tid);
    // Going from 2 to 1 leaves the tid held by the other pause. Going from 1 to 0 schedules it,
    // provided frames wait and a queue exists.
    if (tid->paused >= 1 || IsListEmpty(&tid->buf_q) || !txq)
        return;
    kel_tx_queue_tid(txq, tid);
    // With the EDMA FIFO full the tid stays listed on the queue, but nothing is pushed to the
    // hardware now.
    if ((kel_dev_flags3(sc) & KEL_F3_EDMA) && txq->axq_depth >= KEL_TXFIFO_DEPTH)
        return;
    kel_txq_schedule(sc, txq);
}

void kel_tx_pause_tid(kel_dev* sc, kel_tx_tid* tid)
{
    kel_txq* txq = kel_tid_txq(sc, tid);
    if (txq)
        kdl_os_spin_lock(&txq->axq_lock);
    kel_tx_pause_tid_locked(sc, tid);
    if (txq)
        os_spin_unlock(&txq->axq_lock);
}

void kel_tx_resume_tid(kel_dev* sc, kel_tx_tid* tid)
{
    kel_txq* txq = kel_tid_txq(sc, tid);
    if (txq)
        kdl_os_spin_lock(&txq->axq_lock);
    kel_tx_resume_tid_locked(sc, txq, tid);
    if (txq)
        os_spin_unlock(&txq->axq_lock);
}

void kel_tx_node_pause(kel_dev* sc, kel_node* an)
{
    for (kel_tx_tid& tid : an->an_tx_tid)
        kel_tx_pause_tid(sc, &tid);
}

void kel_tx_node_resume(kel_dev* sc, kel_node* an)
{
    // One enter and leave pair spans the whole loop, whereas resume_held brackets a single tid.
    kel_tx_enter(sc);
    for (kel_tx_tid& tid : an->an_tx_tid)
        kel_tx_resume_tid(sc, &tid);
    kel_tx_leave(sc);
}

void kel_tx_vap_pause_tids(kel_dev* sc, kel_node* an, uint8_t tid)
{
    if (tid < KEL_NUM_TIDS)
        kel_tx_pause_tid(sc, &an->an_tx_tid[tid]);
}

void kel_tx_vap_resume_tids(kel_dev* sc, kel_node* an, uint8_t tid)
{
    if (tid < KEL_NUM_TIDS)
        resume_held(sc, &an->an_tx_tid[tid]);
}

void kel_tx_tid_end_agreement(kel_tx_tid* tid)
{
    // Clears only the active bit. KEL_TID_AMSDU_OK, the window and the pause count stay as they
    // are, so callers deal with the pause themselves. Zeroing addba_requested makes a straggling
    // answer count as ignored, and zeroing the tries lets kel_tx_aggr_check grant requests again.
    tid->flags &= ~KEL_TID_AGGR_ACTIVE;
    tid->addba_tries = 0;
    tid->addba_status = KEL_ADDBA_STATUS_NONE;
    tid->addba_requested = 0;
}

/* ---- operation slots ------------------------------------------------------------------------ */

uint32_t kel_tx_aggr_check(kel_dev* sc, kel_node* an, uint8_t t)
{
    if (t >= KEL_NUM_TIDS || !(kel_dev_flags(sc) & KEL_F_TX_AGGR))
        return 0;
    kel_tx_tid* tid = &an->an_tx_tid[t];
    // Refuses while a teardown is unfinished, an agreement runs, a request is unanswered or the
    // tries are used up. The tries return to 0 on teardown or node set-up, not on a refusal by the
    // peer.
    if (tid->cleanup_pending || (tid->flags & KEL_TID_AGGR_ACTIVE) || ReadAcquire(&tid->addba_pending) ||
        tid->addba_tries >= (int32_t)KEL_ADDBA_MAX_TRIES)
        return 0;
    // The try is spent by asking, not by sending: each call that returns 1 uses one up.
    tid->addba_tries++;
    return 1;
}

void kel_set_ampdu_params(kel_dev*, kel_node* an, uint16_t max_len, uint16_t density)
{
    an->an_max_ampdu_len = max_len;
    an->an_mpdu_density = density;
}

void kel_set_weptkip_rxdelim(kel_dev* sc, kel_node* an, uint8_t count)
{
    uint32_t hw = 0;
    kel_hal* kh = sc->sc_hal;
    if (kh->kh_get_capability(kh, 65, 0, &hw) != KH_CAP_YES)
        hw = 0;
    // The larger of the caller's count and the hardware's own figure wins: 4 asked and 10 reported
    // gives 10. A failed capability read counts as 0, so the caller's count stands.
    an->an_weptkip_rxdelim = (uint8_t)(count > hw ? count : hw);
}

void kel_addba_request_setup(kel_dev* sc, kel_node* an, uint8_t t, uint16_t* ba_params, uint16_t* ba_timeout,
                             uint16_t* start_seq, uint16_t buffer_size)
{
    // On a tid out of range the three output values are left unwritten.
    if (t >= KEL_NUM_TIDS)
        return;
    kel_tx_tid* tid = &an->an_tx_tid[t];
    const uint16_t amsdu = (kel_dev_flags2(sc) & KEL_F2_AMSDU_IN_AMPDU) ? KEL_BAPS_AMSDU : 0;
    *ba_params = (uint16_t)(amsdu | KEL_BAPS_POLICY_IMMEDIATE | ((t & 0xF) << KEL_BAPS_TID_SHIFT) |
                            ((buffer_size & 0x3FF) << KEL_BAPS_BUFSZ_SHIFT));
    *ba_timeout = 0;
    // The window start moves with sends and completions, at DPC, under the queue's lock.
    kel_txq* txq = kel_tid_txq(sc, tid);
    // Only the read of seq_start needs the lock. The value is kept to 12 bits and moved up by
    // four, so a window start of 0x123 goes out as 0x1230.
    if (txq)
        kdl_os_spin_lock(&txq->axq_lock);
    *start_seq = (uint16_t)((tid->seq_start & 0xFFF) << 4);
    if (txq)
        os_spin_unlock(&txq->axq_lock);
    tid->addba_requested = 1;
    // Only the caller that moves the flag from 0 to 1 may start the timer, and not if it is
    // already running.
    if (InterlockedCompareExchange(&tid->addba_pending, 1, 0) == 0 &&
        !kel_internal_timer_is_active(&tid->addba_timer))
        kel_internal_timer_start(&tid->addba_timer);
    // Frames wait from here until the answer or the timer wins addba_pending and gives this pause
    // back.
    kel_tx_pause_tid(sc, tid);
}

int kel_addba_timer(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    kel_tx_tid* tid = (kel_tx_tid*)arg;
    kel_dev* sc = tid->node->an_sc;
    kel_ps_wakeup(sc);
    int stop = 1;
    // During a scan the flag and the pause stay untouched and 0 is returned, so the request
    // remains open and an answer can still be in time.
    if (kel_dev_flags(sc) & KEL_F_SCANNING) {
        kel_debug_print(sc, KEL_DBG_XMIT, "%s: Scanning : Addba Timer Expired, but rescheduled \n", __func__);
        stop = 0;
    } else if (addba_pending_clear(tid)) {
        // If the answer took the flag first, this branch is not reached. A second resume would
        // cancel a pause that belongs to someone else. addba_requested stays set, so an answer
        // after the timeout is still accepted, as late.
        resume_held(sc, tid);
    }
    kel_ps_restore(sc);
    return stop;
}

void kel_addba_response_process(kel_dev* sc, kel_node* an, uint16_t status, uint16_t ba_params)
{
    const uint32_t t = (ba_params >> KEL_BAPS_TID_SHIFT) & 0xF;
    kel_tx_tid* tid = &an->an_tx_tid[t];
    // An answer to no request of ours (none since the last teardown) changes nothing.
    if (!tid->addba_requested) {
        sc->sc_aggr_stats.addba_ignored++;
        return;
    }
    // False when the timer, or a cancel, has already cleared the flag. The answer is then still
    // recorded below, but the tid is not resumed again.
    const bool in_time = addba_pending_clear(tid);
    if (in_time)
        kel_internal_timer_cancel(&tid->addba_timer);
    else
        sc->sc_aggr_stats.addba_late++;
    kel_txq* txq = kel_tid_txq(sc, tid);
    if (txq)
        kdl_os_spin_lock(&txq->axq_lock);
    const uint16_t bufsz = (uint16_t)(ba_params >> KEL_BAPS_BUFSZ_SHIFT);
    if (status == 0 && bufsz == 0) {
        // A window of 0 could never send a frame: taken as a refusal.
        tid->addba_status = KEL_ADDBA_STATUS_DECLINED;
    } else {
        tid->addba_status = status;
        if (status == 0) {
            tid->flags |= KEL_TID_AGGR_ACTIVE;
            // The answer can shrink the window but not widen it: with baw_size 64, an answer of 32
            // gives 32 and one of 128 leaves 64.
            if (bufsz < tid->baw_size)
                tid->baw_size = bufsz;
            // A window below the default lowers min_depth from the 2 set by kel_tx_node_init to 1.
            if (tid->baw_size < KEL_BAW_DEFAULT)
                tid->min_depth = 1;
            if (ba_params & KEL_BAPS_AMSDU)
                tid->flags |= KEL_TID_AMSDU_OK;
            else
                tid->flags &= ~KEL_TID_AMSDU_OK;
        }
    }
    if (txq)
        os_spin_unlock(&txq->axq_lock);
    // Done after the lock is released, because the resume takes the same queue lock. A refused
    // request is resumed too, so its frames go out without an agreement.
    if (in_time)
        resume_held(sc, tid);
}

void kel_addba_clear(kel_dev* sc, kel_node* an)
{
    for (kel_tx_tid& tid : an->an_tx_tid) {
        if (!(tid.flags & KEL_TID_AGGR_ACTIVE))
            continue;
        kel_tx_tid_end_agreement(&tid);
        // Drops every pause at once instead of giving back one. Resumes still owed for them later
        // stop at 0 in kel_tx_unpause_locked. Tids without an active agreement keep their count.
        tid.paused = 0;
    }
    kel_rx_addba_clear(sc, an);
}

void kel_addba_cancel_timers(kel_dev*, kel_node* an)
{
    // Clears the flag without resuming, so a pause taken for the request remains in the count.
    for (kel_tx_tid& tid : an->an_tx_tid)
        if (addba_pending_clear(&tid))
            kel_internal_timer_cancel(&tid.addba_timer);
}

void kel_delba_process(kel_dev* sc, kel_node* an, uint16_t delba_params, uint16_t)
{
    const uint8_t t = (uint8_t)(delba_params >> KEL_DELBA_TID_SHIFT);
    // The bit speaks of the peer that sent the DELBA: if it was the originator, our receiving half
    // ends, otherwise our sending half does. In kel_aggr_teardown the initiator is this side, so
    // the branches there are the other way round.
    if (delba_params & KEL_DELBA_INITIATOR)
        kel_rx_aggr_teardown(sc, an, t);
    else
        kel_tx_aggr_teardown(sc, an, t);
}

uint16_t kel_addba_status(kel_dev*, kel_node* an, uint8_t t)
{
    if (t >= KEL_NUM_TIDS)
        return KEL_ADDBA_NO_RESULT;
    kel_tx_tid* tid = &an->an_tx_tid[t];
    // Status 0 means success only while the agreement is active. Without one, 0 reads as no result
    // yet, while any other status is reported as it stands.
    if (tid->addba_status || (tid->flags & KEL_TID_AGGR_ACTIVE))
        return tid->addba_status;
    return KEL_ADDBA_NO_RESULT;
}

void kel_aggr_teardown(kel_dev* sc, kel_node* an, uint8_t t, uint8_t initiator)
{
    if (initiator)
        kel_tx_aggr_teardown(sc, an, t);
    else
        kel_rx_aggr_teardown(sc, an, t);
}

uint32_t kel_node_tid_aggr_flag(kel_dev* sc, kel_node* an, uint8_t t)
{
    if (t >= KEL_NUM_TIDS)
        return 0;
    const uint32_t want = KEL_TID_AGGR_ACTIVE | KEL_TID_AMSDU_OK;
    // Both tid bits are tested because ending an agreement leaves KEL_TID_AMSDU_OK set, so that
    // bit alone proves nothing.
    return (kel_dev_flags2(sc) & KEL_F2_AMSDU_IN_AMPDU) && (an->an_tx_tid[t].flags & want) == want ? 1 : 0;
}

/* ---- teardown ------------------------------------------------------------------------------------ */

void kel_tx_aggr_teardown(kel_dev* sc, kel_node* an, uint8_t t)
{
    if (t >= KEL_NUM_TIDS)
        return;
    kel_tx_tid* tid = &an->an_tx_tid[t];
    // The earlier teardown still holds its pause. Going on would take a second one for the same
    // job.
    if (tid->cleanup_pending)
        return;
    // With no agreement only the records are reset. If a request is still open, its answer will
    // now be ignored, and the timer gives the pause back.
    if (!(tid->flags & KEL_TID_AGGR_ACTIVE)) {
        tid->addba_tries = 0;
        tid->addba_status = KEL_ADDBA_STATUS_NONE;
        tid->addba_requested = 0;
        return;
    }
    // Paused before the lock is taken below, since kel_tx_pause_tid locks the same queue.
    kel_tx_pause_tid(sc, tid);
    if (addba_pending_clear(tid))
        kel_internal_timer_cancel(&tid->addba_timer);
    kel_txq* txq = kel_tid_txq(sc, tid);
    if (txq)
        kdl_os_spin_lock(&txq->axq_lock);
    // Frames sent before hold window places: they leave the window as failures.
    while (kel_buf* bf = kel_list_first(&tid->buf_q)) {
        // The first frame not marked as retried ends the walk. It and those behind it stay queued
        // for sending after the agreement.
        if (!(bf->bf_state_flags & KEL_BUFS_RETRIED))
            break;
        LIST_ENTRY one;
        InitializeListHead(&one);
        // A frame may span several buffers, so the cut runs to bf_lastfrm, or takes bf alone when
        // that is null. Once on the local list it can be completed with the lock dropped, and the
        // loop reads the head afresh after locking again.
        kel_list_cut_to_tail(&one, &tid->buf_q, bf->bf_lastfrm ? bf->bf_lastfrm : bf);
        kel_tx_baw_update(sc, tid, bf->bf_seqno);
        if (txq)
            os_spin_unlock(&txq->axq_lock);
        kel_tx_complete_buf(sc, bf, &one, 0);
        if (txq)
            kdl_os_spin_lock(&txq->axq_lock);
    }
    // Differing head and tail mean sent frames still hold window places. The function then returns
    // with the pause kept and the agreement not yet ended, and cleanup_pending blocks new requests
    // meanwhile.
    if (tid->baw_head != tid->baw_tail) {
        tid->cleanup_pending = 1;
        if (txq)
            os_spin_unlock(&txq->axq_lock);
        return;
    }
    kel_tx_tid_end_agreement(tid);
    if (txq)
        os_spin_unlock(&txq->axq_lock);
    resume_held(sc, tid);
}

/* ---- node life cycle ---------------------------------------------------------------------------- */

void kel_tx_node_init(kel_dev* sc, kel_node* an)
{
    an->an_max_ampdu_len = (uint16_t)sc->sc_max_aggr_len;
    for (uint32_t i = 0; i < KEL_NUM_TIDS; i++) {
        kel_tx_tid* tid = &an->an_tx_tid[i];
        tid->node = an;
        tid->tidno = (int32_t)i;
        tid->seq_next = 0;
        tid->seq_start = 0;
        tid->baw_size = KEL_BAW_DEFAULT;
        tid->baw_head = tid->baw_tail = 0;
        tid->min_depth = 2;
        tid->sched = 0;
        tid->bit1 = 0;
        tid->paused = 0;
        tid->cleanup_pending = 0;
        // An empty list head points to itself, so these must be set up before anything tests or
        // links them.
        InitializeListHead(&tid->buf_q);
        InitializeListHead(&tid->tid_qelem);
        tid->ac = &an->an_tx_ac[kel_tx_ac_of_tid(i)];
        for (uint32_t& w : tid->tx_buf)
            w = 0;
        // The timer is only prepared here; kel_addba_request_setup starts it. The tid is its
        // argument, and kel_addba_timer reaches the device through tid->node.
        kel_internal_timer_init(sc->sc_osdev, &tid->addba_timer, KEL_ADDBA_TIMEOUT_MS, kel_addba_timer, tid);
        tid->flags = 0;
        tid->addba_pending = 0;
        tid->addba_tries = 0;
        tid->addba_status = KEL_ADDBA_STATUS_NONE;
        tid->addba_requested = 0;
    }
    for (uint32_t ac = 0; ac < KEL_NUM_ACS; ac++) {
        kel_tx_ac* a = &an->an_tx_ac[ac];
        a->sched = 0;
        a->spare0 = 0;
        a->spare1 = 0;
        InitializeListHead(&a->ac_qelem);
        InitializeListHead(&a->tid_q);
        // kel_tid_txq checks this number on each use, so a value out of range leaves the
        // category's tids without a queue.
        a->qnum = (uint32_t)kel_tx_ac_qnum(sc, ac);
    }
}

void kel_tx_node_cleanup(kel_dev* sc, kel_node* an)
{
    // Unlinking covers only tids found on a category list. A tid paused for its answer may be on
    // none, so the loop below settles the rest, and the flag swap keeps any from being unpaused
    // twice.
    unlink_node(sc, an, true);
    for (kel_tx_tid& tid : an->an_tx_tid) {
        kel_txq* txq = kel_tid_txq(sc, &tid);
        if (!txq)
            continue;
        kdl_os_spin_lock(&txq->axq_lock);
        if (addba_pending_clear(&tid)) {
            kel_internal_timer_cancel(&tid.addba_timer);
            kel_tx_unpause_locked(&tid);
        }
        // Drained under the queue lock, after the node has been taken off the queue's list.
        kel_tx_tid_drain(sc, txq, &tid);
        os_spin_unlock(&txq->axq_lock);
    }
}

void kel_tx_node_free(kel_dev* sc, kel_node* an)
{
    // Whatever queued a tid since the clean-up (or with none before), no
    // queue reaches the node once it is gone.
    unlink_node(sc, an, false);
    for (kel_tx_tid& tid : an->an_tx_tid) {
        // A node that never went through kel_tx_node_init has no timers to release. For the others
        // the cancel comes before the free, so a running timer is not freed.
        if (!kel_internal_timer_is_initialized(&tid.addba_timer))
            continue;
        kel_internal_timer_cancel(&tid.addba_timer);
        kel_internal_timer_free(&tid.addba_timer);
    }
}
