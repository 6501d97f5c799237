// The aggregation scheduler: QoS frames wait on their tid; each hardware
// queue keeps a list of access-category records with tids to serve, and one
// pass serves one tid: as an A-MPDU under an agreement, as single frames
// otherwise, or as a burst of two aggregates toward an access point's SM
// power-save client. Also the transmit path's entries to the tids, the
// power-save poll service, block-ack request completion and the tid drains.
// Everything here runs under the queue's axq_lock; completions release it.
#include <cstring>

#include "lmac/kel_aggr.h"
#include "lmac/kel_dev_core.h"
#include "kdl/os/win_nwf/mp_wbuf_pool.h"

namespace {

// Frames enter through the two enqueue functions, which either hand a frame to the hardware queue
// at once or leave it on the tid's buf_q and link the tid, through its category, into axq_acq.
// kel_txq_schedule later picks a tid from those lists and calls the aggregate or the single-frame
// sender, which cut frames off buf_q until the queue is deep enough. A sched flag on tid and
// category mirrors list membership and must change together with it. The drains empty the tids
// first and complete the frames afterwards, with the lock released, because a completion can free
// the node and its tids.
constexpr uint32_t kSeqCtlOffset = 22;
constexpr uint8_t kFc1MoreData = 0x20;
constexpr uint32_t kBurstGuardUs = 32;

// Only EDMA chips have this limit; on others the send loops stop by their own depth checks.
bool edma_full(kel_dev* sc, kel_txq* txq)
{
    return (kel_dev_flags3(sc) & KEL_F3_EDMA) && txq->axq_depth >= KEL_TXFIFO_DEPTH;
}

// The request and its answer or timer change the pending flag interlocked, outside the queue's lock.
bool aggr_path(const kel_tx_tid* tid) { return (tid->flags & KEL_TID_AGGR_ACTIVE) || ReadAcquire(&tid->addba_pending); }

// A frame may span several buffers, from its first one to bf_lastfrm; a null bf_lastfrm means the
// frame is this one buffer. Lists are cut at the buffer returned here, so that a frame is never
// split.
kel_buf* lastfrm_of(kel_buf* bf) { return bf->bf_lastfrm ? bf->bf_lastfrm : bf; }

// Completes a list with the queue lock released around the completion.
void complete_unlocked(kel_dev* sc, kel_txq* txq, kel_buf* bf, LIST_ENTRY* head, int txok)
{
    // The queue may change while the lock is released: afterwards the caller must treat bf as gone
    // and read the queue's depth and lists afresh.
    os_spin_unlock(&txq->axq_lock);
    kel_tx_complete_buf(sc, bf, head, txok);
    kdl_os_spin_lock(&txq->axq_lock);
}

void clr_aggr_all(kel_hal* kh, LIST_ENTRY* head)
{
    // Visits every buffer and not only each frame's first, as each carries a descriptor of its
    // own.
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
        kh->kh_clr_11n_aggr(kh, kel_buf_of(e)->bf_desc);
}

// Marks the descriptors of a formed list as one aggregate.
void mark_aggregate(kel_dev* sc, kel_txq* txq, LIST_ENTRY* head, kel_buf* last)
{
    kel_hal* kh = sc->sc_hal;
    kel_buf* bf = kel_list_first(head);
    bf->bf_state_flags |= KEL_BUFS_AGGR;
    kh->kh_set_11n_aggr_first(kh, bf->bf_desc, bf->bf_al);
    // Starts at last and marks every buffer up to the end of that frame. If the final frame has
    // buffers A, B and C, all three are marked and the walk stops at C.
    for (LIST_ENTRY* e = &last->bf_list; e != head; e = e->Flink) {
        kh->kh_set_11n_aggr_last(kh, kel_buf_of(e)->bf_desc);
        if (kel_buf_of(e) == lastfrm_of(last))
            break;
    }
    // Counted before the hand-over; hand_over takes the count back if the queue refuses the list.
    txq->axq_aggr_depth++;
}

// Hands a formed list to the queue; a refused list leaves the window and
// fails. What a reset hold refuses goes onto held (see kel_tx_txqaddbuf_defer).
void hand_over(kel_dev* sc, kel_txq* txq, kel_tx_tid* tid, LIST_ENTRY* head, LIST_ENTRY* held)
{
    kel_buf* bf = kel_list_first(head);
    // Read before the call below, which may move the buffers off head.
    const bool aggr = bf && (bf->bf_state_flags & KEL_BUFS_AGGR);
    if (kel_tx_txqaddbuf_defer(sc, txq, head, held) == STATUS_SUCCESS)
        return;
    // Undoes the count from mark_aggregate; the check for zero keeps the counter from dropping
    // below it.
    if (aggr && txq->axq_aggr_depth)
        txq->axq_aggr_depth--;
    kel_tx_fail_refused(sc, txq, tid, head);
}

void fill_rates(kel_dev* sc, kel_node* an, kel_buf* bf)
{
    // The rate lookup wants a place for its probe result, but nothing here uses it.
    uint32_t probe = 0;
    // Set from every transmit path at once: interlocked, and only once, so
    // that no other bit of the word is lost to a plain read-modify-write.
    if (!(kel_dev_flags2(sc) & KEL_F2_AGGR_FORMED))
        kel_dev_word_set(&sc->sc_flags2, KEL_F2_AGGR_FORMED, true);
    kel_rate_findrate(sc, an, (bf->bf_txflags & KEL_TXCTL_F_SHORT_PREAMBLE) ? 1 : 0, bf->bf_frmlen,
                      sc->sc_config.tx_total_tries, 0x1, (uint8_t)kel_tid_to_ac(bf->bf_tidno), bf->bf_rcs, &probe, 0);
}

// Takes a tid off its category's list.
void unlink_tid(kel_tx_tid* tid)
{
    // An unlisted tid is left alone, so callers need not check. The category stays on axq_acq even
    // if this was its last tid; the next scheduling pass drops such an empty category.
    if (!tid->sched)
        return;
    RemoveEntryList(&tid->tid_qelem);
    InitializeListHead(&tid->tid_qelem);
    tid->sched = 0;
}

// Moves a tid's waiting frames to head; frames holding window places leave it.
void tid_collect(kel_dev* sc, kel_tx_tid* tid, LIST_ENTRY* head)
{
    while (kel_buf* bf = kel_list_first(&tid->buf_q)) {
        kel_list_cut_to_tail(head, &tid->buf_q, lastfrm_of(bf));
        // The retried flag tells a waiting frame that already has a window place from one that has
        // none yet.
        if (bf->bf_state_flags & KEL_BUFS_RETRIED)
            kel_tx_baw_update(sc, tid, bf->bf_seqno);
    }
}

// Completes every frame of a collected list as failed, frame by frame.
void fail_collected(kel_dev* sc, kel_txq* txq, LIST_ENTRY* head)
{
    // The lock is dropped once for the whole list, which works because head lives on the caller's
    // stack, out of reach of other threads. Callers must not touch the node or tid of these frames
    // afterwards unless something else keeps them alive.
    os_spin_unlock(&txq->axq_lock);
    while (kel_buf* bf = kel_list_first(head)) {
        LIST_ENTRY one;
        InitializeListHead(&one);
        kel_list_cut_to_tail(&one, head, lastfrm_of(bf));
        kel_tx_complete_buf(sc, bf, &one, 0);
    }
    kdl_os_spin_lock(&txq->axq_lock);
}

bool wbuf_ps(const kel_buf* bf) { return bf->bf_mpdu && (bf->bf_mpdu->flags & WBUF_FLAG_POWER_SAVE); }

}  // namespace

/* ---- lists ---------------------------------------------------------------------------------- */

void kel_tx_queue_tid(kel_txq* txq, kel_tx_tid* tid)
{
    kel_tx_ac* ac = tid->ac;
    // A listed tid must not be inserted again, as that would corrupt the list. A paused tid stays
    // off it, so its frames wait until something queues the tid after the pause.
    if (!ac || tid->paused || tid->sched || (tid->node && (tid->node->an_flags & KEL_NODE_CLEAN)))
        return;
    tid->sched = 1;
    InsertTailList(&ac->tid_q, &tid->tid_qelem);
    // The category joins the hardware queue's list with its first tid and stands there once,
    // however many tids it holds.
    if (!ac->sched) {
        ac->sched = 1;
        InsertTailList(&txq->axq_acq, &ac->ac_qelem);
    }
}

void kel_tx_ac_unlink(kel_tx_ac* ac)
{
    RemoveEntryList(&ac->ac_qelem);
    // Linking the entry to itself makes a second removal harmless.
    InitializeListHead(&ac->ac_qelem);
    ac->sched = 0;
}

kel_tx_tid* kel_tx_ac_pop_tid(kel_tx_ac* ac)
{
    if (IsListEmpty(&ac->tid_q))
        return nullptr;
    kel_tx_tid* tid = CONTAINING_RECORD(RemoveHeadList(&ac->tid_q), kel_tx_tid, tid_qelem);
    InitializeListHead(&tid->tid_qelem);
    // With the flag clear, kel_tx_queue_tid can put the tid back after it was served; a caller
    // that relinks it by hand must set the flag itself.
    tid->sched = 0;
    return tid;
}

// One pass walks the categories in order, passes over paused tids and stops after the first tid it
// serves. A tid with frames left goes to its category's tail and the category to the queue's tail,
// so service rotates: tids A, B, C become B, C, A.
void kel_txq_schedule(kel_dev* sc, kel_txq* txq)
{
    if (IsListEmpty(&txq->axq_acq)) {
        sc->sc_aggr_stats.sched_nowork++;
        return;
    }
    // What a reset hold refuses is failed only after the pass: the failure
    // may free the node whose tid and category the pass still holds.
    LIST_ENTRY held;
    InitializeListHead(&held);
    // Categories whose tids are all paused go back to the tail, where the walk would meet them
    // again; this pointer marks the end of the round.
    kel_tx_ac* first_requeued = nullptr;
    LIST_ENTRY* e = txq->axq_acq.Flink;
    while (e != &txq->axq_acq) {
        kel_tx_ac* ac = CONTAINING_RECORD(e, kel_tx_ac, ac_qelem);
        // Taken before the category is unlinked, which resets its links.
        LIST_ENTRY* next = e->Flink;
        kel_tx_ac_unlink(ac);

        LIST_ENTRY skipped;
        InitializeListHead(&skipped);
        bool served = false;
        while (kel_tx_tid* tid = kel_tx_ac_pop_tid(ac)) {
            if (tid->paused) {
                // The flag stays set while the tid sits on the local list, so that nothing queues
                // it a second time before it is put back.
                tid->sched = 1;
                InsertTailList(&skipped, &tid->tid_qelem);
                continue;
            }
            // An SM power-save client in dynamic mode takes aggregates only in pairs.
            if (!(tid->node && tid->node->an_smps == 2 && (txq->axq_depth & 1))) {
                if (aggr_path(tid))
                    kel_tx_sched_aggr(sc, txq, tid, &held);
                else
                    kel_tx_sched_normal(sc, txq, tid, &held);
            }
            // Set even when the power-save check held the tid back: an odd depth ends the pass as
            // well, and the tid waits at the tail for a later one.
            served = true;
            // Queuing the tid also relists its category, which is why ac->sched is tested again
            // below.
            if (!IsListEmpty(&tid->buf_q))
                kel_tx_queue_tid(txq, tid);
            break;
        }
        // Skipped tids keep their place at the head, in order.
        if (!IsListEmpty(&skipped)) {
            // Appends the unserved tids to the skipped ones, then moves all of them back: skipped
            // P with Q and R remaining gives P, Q, R.
            kel_list_splice_tail(&skipped, &ac->tid_q);
            kel_list_splice_tail(&ac->tid_q, &skipped);
        }
        if (!IsListEmpty(&ac->tid_q) && !ac->sched) {
            ac->sched = 1;
            InsertTailList(&txq->axq_acq, &ac->ac_qelem);
            if (!first_requeued)
                first_requeued = ac;
        }
        // With X and Y both fully paused, X is requeued behind Y and remembered; after Y, next is
        // X and the walk ends instead of circling. Once a tid was served next is not followed,
        // since the senders may have released the lock in between.
        if (served || next == &txq->axq_acq || (first_requeued && next == &first_requeued->ac_qelem))
            break;
        e = next;
    }
    kel_tx_fail_held(sc, txq, &held);
}

/* ---- per-tid send routines ------------------------------------------------------------------- */

void kel_tx_fail_refused(kel_dev* sc, kel_txq* txq, kel_tx_tid* tid, LIST_ENTRY* head)
{
    // Each frame is cut off and completed with a list of its own. Frames without KEL_BUFS_BA take
    // no part in the window and skip the update, which has to come first because bf may not be
    // read after its completion.
    while (kel_buf* bf = kel_list_first(head)) {
        LIST_ENTRY one;
        InitializeListHead(&one);
        kel_list_cut_to_tail(&one, head, lastfrm_of(bf));
        if (tid && (bf->bf_state_flags & KEL_BUFS_BA))
            kel_tx_baw_update(sc, tid, bf->bf_seqno);
        complete_unlocked(sc, txq, bf, &one, 0);
    }
}

void kel_tx_sched_aggr(kel_dev* sc, kel_txq* txq, kel_tx_tid* tid, LIST_ENTRY* held)
{
    kel_hal* kh = sc->sc_hal;
    while (!edma_full(sc, txq)) {
        if (IsListEmpty(&tid->buf_q))
            return;
        LIST_ENTRY bf_q;
        InitializeListHead(&bf_q);
        kel_buf* last = nullptr;
        uint32_t nframes = 0;
        const int status = kel_tx_form_aggr(sc, tid, &bf_q, &last, false, &nframes);
        kel_buf* bf = kel_list_first(&bf_q);
        // Nothing formed although frames wait means that none may go now; they stay on buf_q.
        if (!bf)
            return;
        bf->bf_lastbf = kel_list_last(&bf_q);
        // A lone frame goes out without aggregate marks but keeps KEL_BUFS_BA, so it still counts
        // in the window.
        if (bf->bf_nframes == 1) {
            sc->sc_aggr_stats.aggr_frames++;
            bf->bf_state_flags &= ~KEL_BUFS_AGGR;
            clr_aggr_all(kh, &bf_q);
            kel_tx_set_rate(sc, bf);
            hand_over(sc, txq, tid, &bf_q, held);
        } else {
            mark_aggregate(sc, txq, &bf_q, last);
            kel_tx_set_rate(sc, bf);
            sc->sc_aggr_stats.aggr_aggregates++;
            sc->sc_aggr_stats.aggr_subframes += bf->bf_nframes;
            // This status alone selects the burst; the first aggregate's nframes goes along for
            // forming the second.
            if (status == KEL_AGGR_8K_LIMITED) {
                kel_tx_sched_mimoburst(sc, txq, tid, &bf_q, nframes, held);
                sc->sc_aggr_stats.aggr_bursts++;
            } else {
                hand_over(sc, txq, tid, &bf_q, held);
            }
        }
        // Frames beyond min_depth stay on the tid, where later ones can still join their
        // aggregate. With the window closed or a reset under way, another round would gain
        // nothing.
        if (txq->axq_depth >= tid->min_depth || status == KEL_AGGR_BAW_CLOSED || sc->sc_in_reset)
            return;
    }
}

void kel_tx_sched_normal(kel_dev* sc, kel_txq* txq, kel_tx_tid* tid, LIST_ENTRY* held)
{
    kel_hal* kh = sc->sc_hal;
    bool have_rates = false;
    // Rates are worked out for the first unicast data frame and reused for the others of this
    // call: of three such frames, the first fills kept and the next two copy it. Group and
    // fixed-rate frames keep the series they came with.
    kel_rate_series kept[KEL_NUM_RATE_SERIES];
    while (!edma_full(sc, txq)) {
        kel_buf* bf = kel_list_first(&tid->buf_q);
        if (!bf)
            return;
        if ((bf->bf_txflags & KEL_TXCTL_F_DATA) && !(bf->bf_txflags & (KEL_TXCTL_F_GROUP | KEL_TXCTL_F_FIXED_RATE))) {
            if (!have_rates) {
                bool not_aggr = false;
                kel_tx_aggr_limit(sc, tid->node, bf, false, &not_aggr);
                std::memcpy(kept, bf->bf_rcs, sizeof kept);
                have_rates = true;
            } else {
                std::memcpy(bf->bf_rcs, kept, sizeof kept);
            }
        }
        kel_buf* lastfrm = lastfrm_of(bf);
        bf->bf_next = nullptr;
        // Ends the descriptor chain at this frame, so that the hardware does not run on into the
        // next waiting one.
        kh->kh_set_desc_link(kh, lastfrm->bf_desc, 0);
        LIST_ENTRY one;
        InitializeListHead(&one);
        kel_list_cut_to_tail(&one, &tid->buf_q, lastfrm);
        bf->bf_lastbf = lastfrm;
        bf->bf_state_flags &= ~(KEL_BUFS_AGGR | KEL_BUFS_BA);
        clr_aggr_all(kh, &one);
        kel_tx_set_rate(sc, bf);
        // KEL_BUFS_BA is clear here, so a refused frame is completed directly, without the window
        // update that hand_over arranges.
        if (kel_tx_txqaddbuf_defer(sc, txq, &one, held) != STATUS_SUCCESS)
            complete_unlocked(sc, txq, bf, &one, 0);
        // Single frames go by the configured depth, where the aggregate path goes by the tid's own
        // min_depth.
        if (txq->axq_depth >= sc->sc_config.txq_min_depth || sc->sc_in_reset)
            return;
    }
}

void kel_tx_sched_mimoburst(kel_dev* sc, kel_txq* txq, kel_tx_tid* tid, LIST_ENTRY* first, uint32_t nframes,
                            LIST_ENTRY* held)
{
    kel_hal* kh = sc->sc_hal;
    LIST_ENTRY second;
    InitializeListHead(&second);
    kel_buf* last2 = nullptr;
    // If nothing more waits, or no second list can be formed, bf2 stays null and the first
    // aggregate goes out alone without burst marks.
    if (!IsListEmpty(&tid->buf_q))
        kel_tx_form_aggr(sc, tid, &second, &last2, true, &nframes);
    kel_buf* bf1 = kel_list_first(first);
    kel_buf* bf2 = kel_list_first(&second);
    if (bf2) {
        bf2->bf_lastbf = kel_list_last(&second);
        if (bf2->bf_nframes == 1) {
            bf2->bf_state_flags &= ~KEL_BUFS_AGGR;
            clr_aggr_all(kh, &second);
        } else {
            mark_aggregate(sc, txq, &second, last2);
        }
        // Set only around the rate set-up, for kel_tx_set_rate to see, and cleared again before
        // the hand-over.
        bf2->bf_state_flags |= KEL_BUFS_BURST2;
        // The second aggregate gets a single try at its first rate, no fallback series and no RTS,
        // so its airtime is known when the first one has to announce it.
        bf2->bf_rcs[0].tries = 1;
        for (uint32_t i = 1; i < KEL_NUM_RATE_SERIES; i++) {
            bf2->bf_rcs[i].tries = 0;
            bf2->bf_rcs[i].rix = 0;
        }
        bf2->bf_flags &= ~KEL_TXDESC_RTSENA;
        kel_tx_set_rate(sc, bf2);
        const kel_rate_series& rs = bf2->bf_rcs[0];
        // Airtime of the second aggregate at its only rate, plus what kel_tx_ctl_rate_airtime
        // returns, plus the guard: 400 and 44 microseconds would give 400 + 44 + 32 = 476.
        const uint32_t d = kel_pkt_duration(sc, rs.rix, bf2, rs.flags & KEL_RC_CW40, rs.flags & KEL_RC_SGI,
                                            bf2->bf_txflags & KEL_TXCTL_F_SHORT_PREAMBLE) +
                           kel_tx_ctl_rate_airtime(sc, bf2) + kBurstGuardUs;
        // Goes into the first aggregate's descriptor, so both lists must be ready before the first
        // is handed to the queue.
        kh->kh_set_11n_burst_duration(kh, bf1->bf_desc, d);
        kh->kh_set_11n_virtual_more_frag(kh, bf1->bf_desc, true);
        bf2->bf_state_flags &= ~KEL_BUFS_BURST2;
    }
    kel_debug_print(sc, KEL_DBG_XMIT, "%s Queuing both the aggrs\n", __func__);
    hand_over(sc, txq, tid, first, held);
    if (bf2)
        hand_over(sc, txq, tid, &second, held);
}

/* ---- entries of the transmit path -------------------------------------------------------------- */

NTSTATUS kel_tx_enqueue_aggr(kel_dev* sc, kel_txq* txq, kel_tx_tid* tid, LIST_ENTRY* bf_head, kel_tx_control* txctl)
{
    kel_buf* bf = kel_list_first(bf_head);
    if (!bf)
        return STATUS_SUCCESS;
    wbuf* buf = bf->bf_mpdu;
    // With deferred numbering the sequence number is taken here, under the lock, so that numbers
    // follow the order in which frames enter the tid.
    if (sc->sc_config.seqnum_defer && !(txctl->desc_flags & KEL_TXDESC_NO_SEQ)) {
        if (buf && buf->data && buf->pktlen >= kSeqCtlOffset + 2) {
            uint8_t* sc_field = buf->data + kSeqCtlOffset;
            // The low four bits are the fragment number and are kept; the sequence number fills
            // the upper twelve, low byte first. Number 0x123 with fragment 0 gives 0x1230, stored
            // as 30 12.
            const uint16_t v = (uint16_t)((sc_field[0] & 0x0F) | (tid->seq_next << 4));
            sc_field[0] = (uint8_t)v;
            sc_field[1] = (uint8_t)(v >> 8);
        }
        txctl->seqno = tid->seq_next;
        txctl->flags2 |= KEL_TXCTL_F2_SEQ_TAKEN;
        tid->seq_next = (uint16_t)kel_seq_inc(tid->seq_next);
    }
    bf->bf_state_flags |= KEL_BUFS_BA;
    bf->bf_seqno = txctl->seqno;
    bf->bf_tidno = txctl->tidno;
    // A direct send must neither overtake waiting frames nor leave the window: with seq_start 100
    // and a window of 64, number 163 may go and 164 waits. Power-save frames skip these checks.
    if (wbuf_ps(bf) || (IsListEmpty(&tid->buf_q) && !tid->paused && txq->axq_depth == 0 &&
                        kel_seq_sub(bf->bf_seqno, tid->seq_start) < tid->baw_size)) {
        fill_rates(sc, tid->node, bf);
        // The window place is taken before the hand-over, so that kel_tx_fail_refused has a place
        // to give back if the queue refuses.
        kel_tx_baw_add(sc, tid, bf);
        bf->bf_nframes = 1;
        bf->bf_lastbf = kel_list_last(bf_head);
        kel_tx_set_rate(sc, bf);
        // A refused frame is completed inside this call; the caller sees success either way and
        // must not complete it again.
        hand_over(sc, txq, tid, bf_head, nullptr);
        return STATUS_SUCCESS;
    }
    kel_list_splice_tail(&tid->buf_q, bf_head);
    kel_tx_queue_tid(txq, tid);
    return STATUS_SUCCESS;
}

NTSTATUS kel_tx_enqueue_normal(kel_dev* sc, kel_txq* txq, kel_tx_tid* tid, LIST_ENTRY* bf_head, kel_tx_control* txctl)
{
    kel_buf* bf = kel_list_first(bf_head);
    if (!bf)
        return STATUS_SUCCESS;
    bf->bf_state_flags &= ~KEL_BUFS_BA;
    // Moves the window start along with frames sent outside an agreement, so that a later window
    // does not begin at numbers already used.
    if (tid && (txctl->flags2 & KEL_TXCTL_F2_AMPDU))
        tid->seq_start = (uint16_t)kel_seq_inc(tid->seq_start);
    bool now = true;
    // On a tid that aggregates or is asking to, an EAPOL frame goes out past any backlog, even
    // while the tid is paused.
    if (tid && txctl->eapol && aggr_path(tid))
        now = true;
    else if (wbuf_ps(bf))
        now = true;
    else if (tid && (!IsListEmpty(&tid->buf_q) || tid->paused || txq->axq_depth != 0))
        now = false;
    // A backlog, a pause or a busy hardware queue makes the frame wait; a frame without a tid has
    // nowhere to wait and is sent at once.
    if (!now) {
        kel_list_splice_tail(&tid->buf_q, bf_head);
        kel_tx_queue_tid(txq, tid);
        return STATUS_SUCCESS;
    }
    if ((txctl->flags & KEL_TXCTL_F_DATA) && !(txctl->flags & (KEL_TXCTL_F_FIXED_RATE | KEL_TXCTL_F_GROUP)))
        fill_rates(sc, txctl->an, bf);
    bf->bf_nframes = 1;
    bf->bf_lastbf = kel_list_last(bf_head);
    kel_tx_set_rate(sc, bf);
    const NTSTATUS status = kel_tx_txqaddbuf(sc, txq, bf_head);
    // When an error status returns, the frame is already completed and the caller must not
    // complete it too.
    if (status != STATUS_SUCCESS)
        complete_unlocked(sc, txq, bf, bf_head, 0);
    return status;
}

void kel_tx_sched_tid_now(kel_dev* sc, kel_tx_tid* tid)
{
    kel_txq* txq = kel_tid_txq(sc, tid);
    if (!txq)
        return;
    LIST_ENTRY held;
    InitializeListHead(&held);
    // The tid gives up its place in line; if frames remain, it queues again at the tail.
    unlink_tid(tid);
    if (aggr_path(tid))
        kel_tx_sched_aggr(sc, txq, tid, &held);
    else
        kel_tx_sched_normal(sc, txq, tid, &held);
    if (!IsListEmpty(&tid->buf_q))
        kel_tx_queue_tid(txq, tid);
    // Comes last, since failing the held frames may free the node and this tid with it.
    kel_tx_fail_held(sc, txq, &held);
}

void kel_tx_complete_resume_tid(kel_dev* sc, kel_buf* bf, LIST_ENTRY* bf_head, int txok)
{
    kel_node* an = bf->bf_node;
    // Resumed first, because the completion may free the node that holds the tid. A tid number out
    // of range has nothing to resume.
    if (an && bf->bf_tidno < KEL_NUM_TIDS)
        kel_tx_resume_tid(sc, &an->an_tx_tid[bf->bf_tidno]);
    kel_tx_complete_buf(sc, bf, bf_head, txok);
}

/* ---- power-save poll ----------------------------------------------------------------------------- */

uint32_t kel_tx_node_sched(kel_dev* sc, kel_node* an, uint32_t more_data)
{
    kel_hal* kh = sc->sc_hal;
    // Serves the highest tid with a waiting frame and sends one frame. Each queue's lock is taken
    // here, so callers must not hold it. The result is 1 for a frame handed over, and 0 if none
    // waited, the fifo was full or the queue refused.
    for (int t = (int)KEL_NUM_TIDS - 1; t >= 0; t--) {
        kel_tx_tid* tid = &an->an_tx_tid[t];
        kel_txq* txq = kel_tid_txq(sc, tid);
        if (!txq)
            continue;
        kdl_os_spin_lock(&txq->axq_lock);
        kel_buf* bf = kel_list_first(&tid->buf_q);
        if (!bf) {
            os_spin_unlock(&txq->axq_lock);
            continue;
        }
        // A full fifo ends the search; lower tids are not tried in its place.
        if (edma_full(sc, txq)) {
            os_spin_unlock(&txq->axq_lock);
            return 0;
        }
        wbuf* buf = bf->bf_mpdu;
        if (buf) {
            buf->flags |= WBUF_FLAG_POWER_SAVE;
            // Sets the More Data bit in the second frame control byte, which tells the sleeping
            // client that further frames wait.
            if (more_data) {
                buf->flags |= 0x80;
                if (buf->data && buf->pktlen >= 2)
                    buf->data[1] |= kFc1MoreData;
            }
        }
        if ((bf->bf_txflags & KEL_TXCTL_F_DATA) && !(bf->bf_txflags & (KEL_TXCTL_F_GROUP | KEL_TXCTL_F_FIXED_RATE))) {
            bool not_aggr = false;
            kel_tx_aggr_limit(sc, an, bf, false, &not_aggr);
        }
        kel_buf* lastfrm = lastfrm_of(bf);
        LIST_ENTRY one;
        InitializeListHead(&one);
        // The tid stays listed even if this was its last frame; both send routines return at once
        // on an empty buf_q.
        kel_list_cut_to_tail(&one, &tid->buf_q, lastfrm);
        bf->bf_next = nullptr;
        kh->kh_set_desc_link(kh, lastfrm->bf_desc, 0);
        bf->bf_lastbf = lastfrm;
        bf->bf_state_flags &= ~(KEL_BUFS_AGGR | KEL_BUFS_BA);
        clr_aggr_all(kh, &one);
        kel_tx_set_rate(sc, bf);
        uint32_t sent = 1;
        if (kel_tx_txqaddbuf(sc, txq, &one) != STATUS_SUCCESS) {
            complete_unlocked(sc, txq, bf, &one, 0);
            sent = 0;
        }
        os_spin_unlock(&txq->axq_lock);
        return sent;
    }
    return 0;
}

/* ---- drains ------------------------------------------------------------------------------------------ */

void kel_txq_drain_tids(kel_dev* sc, kel_txq* txq)
{
    // A failed frame may hold the last reference to its node, whose
    // completion frees the node with its tids and categories: every waiting
    // frame leaves its tid first, and none is completed while a tid or a
    // category is still in hand. Completions may queue tids again.
    while (!IsListEmpty(&txq->axq_acq)) {
        LIST_ENTRY head;
        InitializeListHead(&head);
        while (!IsListEmpty(&txq->axq_acq)) {
            kel_tx_ac* ac = CONTAINING_RECORD(txq->axq_acq.Flink, kel_tx_ac, ac_qelem);
            kel_tx_ac_unlink(ac);
            while (kel_tx_tid* tid = kel_tx_ac_pop_tid(ac)) {
                tid_collect(sc, tid, &head);
                // The window is empty and numbering restarts at its start; no
                // stale place may survive to stop a later slide.
                tid->seq_next = tid->seq_start;
                // Equal head and tail are what an empty window looks like; kel_tx_tid_drain tests
                // for the same.
                tid->baw_tail = tid->baw_head;
                std::memset(tid->tx_buf, 0, sizeof tid->tx_buf);
            }
        }
        // Releases the lock, so tids may have been listed again by now; the outer loop goes round
        // until none is.
        fail_collected(sc, txq, &head);
    }
}

void kel_tx_node_drop_data(kel_dev* sc, kel_node* an)
{
    // Data waiting for a node whose link ends would only follow the goodbye:
    // it leaves its tids as failed, management frames keep their places.
    for (kel_tx_tid& tid : an->an_tx_tid) {
        kel_txq* txq = kel_tid_txq(sc, &tid);
        if (!txq)
            continue;
        kdl_os_spin_lock(&txq->axq_lock);
        // A null link is a list head that was not set up; IsListEmpty alone would take it for a
        // list with entries.
        if (!tid.buf_q.Flink || IsListEmpty(&tid.buf_q)) {
            os_spin_unlock(&txq->axq_lock);
            continue;
        }
        LIST_ENTRY all, drop;
        InitializeListHead(&all);
        InitializeListHead(&drop);
        // The whole queue moves to a local list and is dealt out again, so the frames that stay
        // keep their order.
        kel_list_splice_tail(&all, &tid.buf_q);
        while (kel_buf* bf = kel_list_first(&all)) {
            const uint8_t* hdr = (const uint8_t*)bf->bf_vdata;
            // Tests the type bits of the first frame control byte: 0x88, QoS data, gives 0x08 and
            // is dropped, while 0xD0, an action frame, gives 0 and stays. A frame without a header
            // pointer stays too.
            const bool data = hdr && (hdr[0] & 0x0C) == 0x08;
            kel_list_cut_to_tail(data ? &drop : &tid.buf_q, &all, lastfrm_of(bf));
            if (data && (bf->bf_state_flags & KEL_BUFS_RETRIED))
                kel_tx_baw_update(sc, &tid, bf->bf_seqno);
        }
        if (IsListEmpty(&tid.buf_q))
            unlink_tid(&tid);
        // The loop goes on to the next tid after these completions, so the caller must keep the
        // node alive throughout.
        fail_collected(sc, txq, &drop);
        os_spin_unlock(&txq->axq_lock);
    }
}

void kel_tx_tid_drain(kel_dev* sc, kel_txq* txq, kel_tx_tid* tid)
{
    LIST_ENTRY head;
    InitializeListHead(&head);
    tid_collect(sc, tid, &head);
    if (!tid->cleanup_pending) {
        // Equal ends mean that no frame holds a window place, so the agreement can end now.
        // Otherwise the tid is paused and marked; the mark also keeps a second drain from pausing
        // it twice.
        if (tid->baw_head == tid->baw_tail) {
            kel_tx_tid_end_agreement(tid);
        } else {
            tid->paused++;
            tid->cleanup_pending = 1;
        }
    }
    // Left to the end, as a completion may free the node together with the tid tested above.
    fail_collected(sc, txq, &head);
}
