// Transmit completion: reaping the legacy hardware queues (each frame's
// status in its last descriptor, the last buffer kept as the holding
// descriptor) and the enhanced-DMA status ring, statistics and node
// averages, rate control, software retry and aggregate completion, the
// report upward, and the C3 workaround timer callbacks.
#include <cstring>

#include "lmac/kel_dev_core.h"

namespace {

// With ten queues this is 0x3FF, one bit for each queue number 0 to 9.
constexpr uint32_t kAllQueues = (1u << KEL_NUM_TX_QUEUES) - 1;
constexpr uint32_t kTxqTypeCfend = 6;
// The position in this table is also the index into ast_tx_aggr_flags; positions 1 and 2 (0x8 and
// 0x10) additionally raise the first C3 trigger in finish_frame.
constexpr uint8_t kAggrStatusFlags[3] = {0x4, 0x8, 0x10};
// Both reaping loops stop on this result: the descriptor or ring entry asked about has no finished
// status yet.
constexpr uint32_t kRingInProgress = 15;
constexpr uint32_t kRingBadEntry = 3;

// The range test comes first because the queue number may come straight from a status entry; it
// keeps both the shift and a later sc_txq index within bounds.
bool txq_is_setup(kel_dev* sc, uint32_t q) { return q < KEL_NUM_TX_QUEUES && (sc->sc_txqsetup & (1u << q)); }

// Rate of a completed frame from the rate-code map: {802.11 rate value, kbit/s}.
void completed_rate(kel_dev* sc, const kel_buf* bf, const kel_tx_status* ts, uint32_t* value, uint32_t* kbps)
{
    *value = 0;
    *kbps = 0;
    // Both outputs stay 0 for these frames, and rate_average ignores a zero sample, so they leave
    // the node's average alone.
    if (!(bf->bf_txflags & KEL_TXCTL_F_DATA) || (bf->bf_txflags & KEL_TXCTL_F_FIXED_RATE))
        return;
    const kel_hwmap_entry& e = sc->sc_hwmap[ts->ts_ratecode];
    *value = e.ieeerate;
    uint32_t rate = e.rate_kbps;
    // For codes with the top bit set, the map's rate is scaled by the flags of the series that
    // finally went out. A map rate of 65000 becomes 65000 * 27 / 13 = 135000 with KEL_RC_CW40,
    // then 135000 * 10 / 9 = 150000 with KEL_RC_SGI. The mask keeps the series index within 0..3.
    if (ts->ts_ratecode & 0x80) {
        uint16_t flags = bf->bf_rcs[ts->ts_final_series & 3].flags;
        if (flags & KEL_RC_CW40)
            rate = rate * 27 / 13;
        if (flags & KEL_RC_SGI)
            rate = rate * 10 / 9;
    }
    *kbps = rate;
}

// Running average kept at 128 times the sample's unit, a new sample weighing one eighth. The first
// sample is taken whole: 54000 stores 6912000. A following 6000 gives (768000 + 7 * 6912000) / 8 =
// 6144000, which stands for 48000. Readers must divide by 128.
void rate_average(uint32_t* avg, uint32_t sample)
{
    if (!sample)
        return;
    *avg = *avg == 0 ? sample * 128 : (uint32_t)(((uint64_t)sample * 128 + 7ull * *avg) >> 3);
}

// Takes one software-retried frame off the node's pending counts. Neither count goes below zero.
// The result is handed out through none_left so that the caller can flush or drain the node after
// an_swr_lock is released.
void swr_pending_done(kel_node* an, uint32_t qnum, bool* none_left)
{
    kdl_os_spin_lock(&an->an_swr_lock);
    if (qnum < KEL_NUM_TX_QUEUES && an->an_swr_txq[qnum])
        an->an_swr_txq[qnum]--;
    if (an->an_total_swrtx_pendfrms)
        an->an_total_swrtx_pendfrms--;
    *none_left = an->an_total_swrtx_pendfrms == 0;
    os_spin_unlock(&an->an_swr_lock);
}

void complete_by_kind(kel_dev* sc, kel_txq* txq, kel_node* an, kel_buf* bf, LIST_ENTRY* bf_head, int txok);

// Steps 9 and 10 of a completion: statistics, rate control, and the frame's
// completion by its kind. No queue lock is held.
void finish_frame(kel_dev* sc, kel_txq* txq, kel_buf* bf, LIST_ENTRY* bf_head, kel_tx_status* ts, int txok)
{
    // Everything that needs the node or the buffer's fields runs before the completion at the end,
    // because that completion gives the buffers back and may drop the node's last reference.
    kel_node* an = bf->bf_node;
    uint32_t nbad = 0;
    if (an) {
        kel_tx_update_stats(sc, bf, txq->axq_qnum, ts);
        // An aggregate's failed members are counted for rate control; a single frame instead
        // stores its long retries, which kel_tx_complete_buf later reports upward.
        if (bf->bf_state_flags & KEL_BUFS_BA) {
            nbad = kel_tx_num_badfrms(sc, bf, ts, txok);
        } else {
            bf->bf_retries = ts->ts_long_retries;
            // kel_tx_update_stats has counted the excessive retries already.
            if (ts->ts_status & KEL_TXERR_XRETRY)
                bf->bf_state_flags |= KEL_BUFS_XRETRY;
        }
        // Rate control learns only from acknowledged-type data frames that were not filtered, and
        // only while the node is neither being cleaned nor in power save; other results say
        // nothing about the chosen rate.
        if (!(ts->ts_status & KEL_TXERR_FILT) && !(bf->bf_flags & KEL_TXDESC_NOACK) &&
            (bf->bf_txflags & KEL_TXCTL_F_DATA) && !(an->an_flags & (KEL_NODE_CLEAN | KEL_NODE_PWRSAVE))) {
            const kel_tx_status* rts = ts;
            const kel_desc* rds = nullptr;
            // On a legacy chip the status lies in a descriptor, so the one to judge must be
            // picked: bf_ratebf when bf_rateflag is 1, otherwise the frame's last buffer. With
            // enhanced DMA the descriptor stays null and the ring's status is used.
            if (!(kel_dev_flags3(sc) & KEL_F3_EDMA)) {
                const kel_buf* rbf = (bf->bf_rateflag == 1 && bf->bf_ratebf) ? bf->bf_ratebf
                                                                              : (bf->bf_lastbf ? bf->bf_lastbf : bf);
                rds = rbf->bf_desc;
                if (rbf == bf->bf_ratebf)
                    rts = kel_desc_txstat(sc, bf->bf_ratebf->bf_desc);
            }
            kel_rate_tx_complete(sc, an, rds, rts, bf->bf_rcs, (uint8_t)kel_tid_to_ac(bf->bf_tidno), bf->bf_nframes,
                                 nbad, kel_txq_retry_limit(sc, txq));
        }
        if (!txok || (bf->bf_state_flags & KEL_BUFS_SWRETRIED))
            kel_debug_print(sc, KEL_DBG_XMIT,
                            "%s: SeqNo %d --> ts_status %08X ts_ratecode %02X bf_isswretry %d bf_swretries %d totaltries %d\n",
                            __func__, bf->bf_seqno, ts->ts_status, ts->ts_ratecode,
                            (bf->bf_state_flags & KEL_BUFS_SWRETRIED) ? 1 : 0, bf->bf_swretries,
                            bf->bf_totaltries + ts->ts_short_retries + ts->ts_long_retries);
    }

    // The retry mark wins over the frame's kind: the list goes to the resend routine and nothing
    // is reported upward from here. kel_tx_processq sets or clears the mark for each frame it
    // reaps.
    if (bf->bf_status & KEL_BUF_RETRY) {
        kel_tx_mpdu_resend(sc, txq, bf_head);
    } else if (bf->bf_state_flags & KEL_BUFS_BA) {
        for (uint32_t i = 0; i < 3; i++) {
            if (ts->ts_flags & kAggrStatusFlags[i]) {
                sc->sc_stats.ast_tx_aggr_flags[i]++;
                if (i > 0)
                    sc->sc_c3_war_trigger[0] = 1;
            }
        }
        kel_tx_complete_aggr_rifs(sc, txq, bf, bf_head, ts, txok);
    } else {
        // Logging has to come before complete_by_kind, which gives the buffers away.
        if (kel_pktlog_hook_table) {
            // Every buffer of the frame, also those a legacy queue still holds.
            kel_buf* lastbf = bf->bf_lastbf ? bf->bf_lastbf : bf;
            bool first_seen = false, last_seen = false;
            // For a legacy frame of buffers A, B, C the list holds only A and B, since C stays on
            // the queue, so C is logged separately below. A single-buffer frame may have an empty
            // list; then bf is logged once, and the lastbf != bf test prevents a second entry.
            for (LIST_ENTRY* e = bf_head->Flink; e != bf_head; e = e->Flink) {
                first_seen |= kel_buf_of(e) == bf;
                last_seen |= kel_buf_of(e) == lastbf;
                kel_pktlog_note_tx(sc, kel_buf_of(e), lastbf, ts, false);
            }
            if (!first_seen)
                kel_pktlog_note_tx(sc, bf, lastbf, ts, false);
            if (!last_seen && lastbf != bf)
                kel_pktlog_note_tx(sc, lastbf, lastbf, ts, false);
            kel_pktlog_note_tx(sc, bf, lastbf, ts, true);
        }
        complete_by_kind(sc, txq, an, bf, bf_head, txok);
    }
}

// A frame that is not an aggregate member completes by its queue and kind.
void complete_by_kind(kel_dev* sc, kel_txq* txq, kel_node* an, kel_buf* bf, LIST_ENTRY* bf_head, int txok)
{
    // The queue is tested before the kind, so a frame on the U-APSD queue takes that completion
    // whatever its other flags. The null test keeps a device without that queue from matching.
    if (sc->sc_uapsdq && txq == sc->sc_uapsdq) {
        kel_tx_uapsd_complete(sc, an, bf, bf_head, txok);
    } else if (bf->bf_txflags & KEL_TXCTL_F_BAR) {
        kel_tx_complete_resume_tid(sc, bf, bf_head, txok);
    } else {
        kel_tx_complete_buf(sc, bf, bf_head, txok);
    }
}

}  // namespace

kel_tx_status* kel_desc_txstat(kel_dev* sc, kel_desc* ds)
{
    // The status record fills the last bytes of the descriptor, so its place follows from the
    // chip's descriptor length. The result points into the descriptor itself and is not a copy.
    return (kel_tx_status*)((uint8_t*)ds + sc->sc_txdesclen - sizeof(kel_tx_status));
}

// Legacy completion: reaps the queues the hardware layer names, then tells the upper layer when
// nothing is left in any set-up queue.
void kel_tx_tasklet(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    // The mask goes in with every queue set, so if the call leaves it untouched all set-up queues
    // are reaped.
    uint32_t qmask = kAllQueues;
    kh->kh_get_tx_intr_queue(kh, &qmask);
    if (sc->sc_notify_tx_bcn && sc->sc_bhalq < KEL_NUM_TX_QUEUES && (qmask & (1u << sc->sc_bhalq)))
        kel_notify_tx_bcn(sc);

    // Waits out a transmit hold and counts this routine as a user until kel_tx_leave; each path
    // out must pass through that call.
    kel_tx_enter(sc);
    uint32_t pending = 0;
    for (uint32_t q = 0; q < KEL_NUM_TX_QUEUES; q++) {
        if (!txq_is_setup(sc, q))
            continue;
        // A queue that is not flagged is not reaped, but its depth still counts below, so the
        // notification waits for it too.
        if (qmask & (1u << q))
            kel_tx_processq(sc, &sc->sc_txq[q]);
        // Sends add to the depth on other processors meanwhile.
        kdl_os_spin_lock(&sc->sc_txq[q].axq_lock);
        pending += sc->sc_txq[q].axq_depth;
        os_spin_unlock(&sc->sc_txq[q].axq_lock);
    }
    kel_tx_leave(sc);
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    if (cb && cb->tx_done_notify && pending == 0)
        cb->tx_done_notify(sc->sc_ieee, (uint16_t)pending, 0);
    if (kel_dev_flags3(sc) & KEL_F3_OSNETIF_FLOWCNTRL)
        kel_tx_flush_end_mark(sc);
}

// Reaps finished frames from the front of one legacy queue, one per pass. axq_lock is released
// around each completion, during which the list can change, so every pass reads the head afresh.
// All exits from the loop leave with the lock held.
void kel_tx_processq(kel_dev* sc, kel_txq* txq)
{
    kel_hal* kh = sc->sc_hal;
    kdl_os_spin_lock(&txq->axq_lock);
    for (;;) {
        txq->axq_intrcnt = 0;
        kel_buf* bf = kel_list_first(&txq->axq_q);
        // With no buffer left, the link and last-buffer pointers must go too, or a later append
        // could chain onto a descriptor that is no longer on the queue.
        if (!bf) {
            txq->axq_link = nullptr;
            txq->axq_lastbf = nullptr;
            break;
        }
        // A CF-End frame leaves the queue entirely, in a list of its own, so it never becomes the
        // holding buffer.
        if (txq->axq_type == kTxqTypeCfend && (bf->bf_state_flags & KEL_BUFS_CFEND)) {
            LIST_ENTRY one;
            InitializeListHead(&one);
            RemoveEntryList(&bf->bf_list);
            InsertTailList(&one, &bf->bf_list);
            txq->axq_depth--;
            os_spin_unlock(&txq->axq_lock);
            kel_tx_cfend_complete(sc, bf, &one);
            kdl_os_spin_lock(&txq->axq_lock);
            continue;
        }
        kel_buf* holdbf = nullptr;
        // A stale first buffer is the last one of a frame already completed. The next frame starts
        // behind it; if there is none, the holder simply stays where it is.
        if (bf->bf_status & KEL_BUF_STALE) {
            holdbf = bf;
            bf = kel_list_next(&txq->axq_q, bf);
            if (!bf)
                break;
        }
        // A frame's status is written in its last descriptor, so that one decides whether the
        // whole frame is done. Frames are queued oldest first, so an unfinished one ends the
        // reaping.
        kel_buf* lastbf = bf->bf_lastbf ? bf->bf_lastbf : bf;
        if (kh->kh_proc_tx_desc(kh, lastbf->bf_desc) == kRingInProgress)
            break;

        // The frame's last buffer stays on the queue as the new holder.
        lastbf->bf_status |= KEL_BUF_STALE;
        LIST_ENTRY bf_head;
        InitializeListHead(&bf_head);
        // Moves everything ahead of the last buffer, the old holder included. A queue of H, A, B,
        // C with C last gives a list of H, A, B and leaves C; a queue of H, A gives a list of just
        // H, and A becomes the holder.
        while (kel_list_first(&txq->axq_q) != lastbf)
            InsertTailList(&bf_head, RemoveHeadList(&txq->axq_q));
        txq->axq_depth--;
        if (bf->bf_state_flags & KEL_BUFS_AGGR)
            txq->axq_aggr_depth--;

        // This points into the last buffer's descriptor, so the changes made below are what
        // finish_frame sees.
        kel_tx_status* ts = kel_desc_txstat(sc, lastbf->bf_desc);
        int txok = ts->ts_status == 0;
        // A status for another tid cannot vouch for this aggregate's members, for example ts_tid 3
        // on a frame of tid 5. Clearing the bitmap makes every member count as unacknowledged, and
        // the frame is treated as failed.
        if ((bf->bf_state_flags & KEL_BUFS_BA) && ts->ts_tid != bf->bf_tidno) {
            ts->ts_status |= KEL_TXERR_OTHER;
            txok = 0;
            ts->ts_ba_low = ts->ts_ba_high = 0;
            kel_debug_print(sc, KEL_DBG_XMIT, "%s:%d identified bad tid status (buf:desc  %d:%d)\n", __func__,
                            __LINE__, bf->bf_tidno, ts->ts_tid);
        }
        // The last buffer must stay behind as the holder, so a resend needs a clone to take its
        // place in the list. For a single-buffer frame bf is that last buffer, and bf must move to
        // the clone so that later steps work on the resent frame.
        if (!txok && kel_tx_swretry_eligible(sc, bf)) {
            bf->bf_status |= KEL_BUF_RETRY;
            kel_buf* clone = kel_tx_clone_buf(sc, txq, &bf_head, lastbf);
            if (clone && bf == lastbf)
                bf = clone;
        } else {
            // Drops a mark left from an earlier attempt; otherwise finish_frame would send the
            // frame again instead of completing it.
            bf->bf_status &= ~KEL_BUF_RETRY;
        }
        os_spin_unlock(&txq->axq_lock);

        // A newer holder now stands on the queue, so the old one can be freed. It must come off
        // the list before finish_frame, which would otherwise treat it as part of this frame. QoS
        // null buffers go back through their own U-APSD completion, the others to sc_txbuf.
        if (holdbf) {
            RemoveEntryList(&holdbf->bf_list);
            holdbf->bf_status &= ~KEL_BUF_STALE;
            if (holdbf->bf_state_flags & KEL_BUFS_QOSNULL) {
                kel_tx_uapsdqnulbf_complete(sc, holdbf, false);
            } else {
                kdl_os_spin_lock(&sc->sc_txbuflock);
                InsertTailList(&sc->sc_txbuf, &holdbf->bf_list);
                os_spin_unlock(&sc->sc_txbuflock);
            }
        }
        finish_frame(sc, txq, bf, &bf_head, ts, txok);

        kdl_os_spin_lock(&txq->axq_lock);
        // The finished frame made room, so waiting tids get a chance to fill the queue before the
        // next pass.
        kel_txq_schedule(sc, txq);
    }
    if (kel_dev_flags2(sc) & KEL_F2_BIT10)
        txq->axq_flags |= KEL_TXQ_F_CLEARDEST;
    os_spin_unlock(&txq->axq_lock);
    if (kel_dev_flags3(sc) & KEL_F3_OSNETIF_FLOWCNTRL)
        kel_tx_flush_end_mark(sc);
}

// Enhanced-DMA completion: walks the shared status ring instead of the queues. Each entry names a
// queue, and the frame it belongs to is the first one in that queue's oldest filled FIFO slot.
void kel_tx_edma_tasklet(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    uint32_t met = 0;
    kel_tx_enter(sc);
    for (;;) {
        kel_tx_status ts;
        std::memset(&ts, 0, sizeof ts);
        // The ring is shared by all queues, so taking an entry has its own lock, released before
        // any queue lock is taken.
        kdl_os_spin_lock(&sc->sc_txs_lock);
        uint32_t r = kh->kh_proc_tx_desc(kh, &ts);
        os_spin_unlock(&sc->sc_txs_lock);
        if (r == kRingInProgress)
            break;
        if (r == kRingBadEntry) {
            kel_debug_print(sc, KEL_DBG_XMIT, "%s: error processing status\n", __func__);
            break;
        }
        const uint32_t qnum = ts.ts_queue_id;
        // Beacon entries are used up here and only trigger the notification; no FIFO slot is
        // touched for them.
        if (qnum == sc->sc_bhalq) {
            if (sc->sc_notify_tx_bcn)
                kel_notify_tx_bcn(sc);
            continue;
        }
        if (!txq_is_setup(sc, qnum)) {
            kel_debug_print(sc, KEL_DBG_XMIT, "%s: bad txq->axq_qnum:%d, HAL_NUM_TX_QUEUES:%d\n", __func__, qnum,
                            KEL_NUM_TX_QUEUES);
            continue;
        }
        kel_txq* txq = &sc->sc_txq[qnum];
        kdl_os_spin_lock(&txq->axq_lock);
        txq->axq_intrcnt = 0;
        LIST_ENTRY* slot = &txq->axq_fifo[txq->axq_headindex];
        kel_buf* bf = kel_list_first(slot);
        // An entry without a waiting frame ends the run. This exit skips the common tail, so it
        // has to call kel_tx_leave itself.
        if (!bf) {
            kel_debug_print(sc, KEL_DBG_XMIT, "%s: TXQ[%d] tailindex %d, status:%d\n", __func__, qnum,
                            txq->axq_tailindex, ts.ts_status);
            kel_txq_schedule(sc, txq);
            os_spin_unlock(&txq->axq_lock);
            kel_tx_leave(sc);
            return;
        }
        kel_buf* lastbf = bf->bf_lastbf ? bf->bf_lastbf : bf;
        LIST_ENTRY bf_head;
        InitializeListHead(&bf_head);
        // Cuts exactly one frame off the slot. If the slot holds A, B, C, D and A's last buffer is
        // B, the list gets A, B and the slot keeps C, D. No holding buffer is left behind, unlike
        // on a legacy queue.
        kel_list_cut_to_tail(&bf_head, slot, lastbf);
        // Only the content-after-beacon and U-APSD queues may have several frames in one slot; on
        // any other queue a remainder is unexpected.
        const bool multi = txq == sc->sc_cabq || (sc->sc_uapsdq && txq == sc->sc_uapsdq);
        if (multi)
            txq->axq_totalqueued--;
        else if (!IsListEmpty(slot))
            kel_assert_noop("txq_move err\n");
        // The depth counts slots here, so a slot of two frames lowers it only on the second
        // status. The index wraps from 7 to 0.
        if (IsListEmpty(slot)) {
            // Only an emptied slot is passed; the chip still owns the rest.
            txq->axq_headindex = (uint8_t)((txq->axq_headindex + 1) % KEL_TXFIFO_DEPTH);
            txq->axq_depth--;
        }
        if (bf->bf_state_flags & KEL_BUFS_AGGR)
            txq->axq_aggr_depth--;
        // With the fallback on, each completion raises the trigger and restarts the timer, so
        // kel_c3_war_timeout clears it only after a quiet spell. Without it, the trigger follows
        // whether the queue just served has a burst time.
        if (sc->sc_config.c3_war_enable) {
            if (sc->sc_config.c3_war_fallback) {
                sc->sc_c3_war_trigger[1] = 1;
                kel_internal_timer_cancel(&sc->sc_c3_war_fallback);
                kel_internal_timer_start(&sc->sc_c3_war_fallback);
            } else {
                sc->sc_c3_war_trigger[1] = txq->axq_burst_time ? 1 : 0;
            }
        }
        os_spin_unlock(&txq->axq_lock);

        const int txok = ts.ts_status == 0;
        if (bf->bf_node) {
            // Has to run before finish_frame, whose statistics and rate control read the rate code
            // from ts.
            kh->kh_get_tx_rate_code(kh, lastbf->bf_desc, &ts);
            finish_frame(sc, txq, bf, &bf_head, &ts, txok);
        } else if (bf->bf_state_flags & KEL_BUFS_PAPRD) {
            kel_tx_paprd_complete(sc, bf, &bf_head);
            break;
        } else {
            // Nothing else hands the hardware a nodeless frame; complete it
            // rather than lose its buffers and packet.
            kel_tx_complete_buf(sc, bf, &bf_head, 0);
        }
        kdl_os_spin_lock(&txq->axq_lock);
        kel_txq_schedule(sc, txq);
        os_spin_unlock(&txq->axq_lock);
        met |= 1u << qnum;
    }
    kel_tx_leave(sc);
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    // Only the queues that completed a frame in this run are summed, and a run that completed none
    // sends no notification.
    if (cb && cb->tx_done_notify) {
        uint32_t sum = 0;
        for (uint32_t q = 0; q < KEL_NUM_TX_QUEUES; q++)
            if (met & (1u << q)) {
                // Sends add to the depth on other processors meanwhile.
                kdl_os_spin_lock(&sc->sc_txq[q].axq_lock);
                sum += sc->sc_txq[q].axq_depth;
                os_spin_unlock(&sc->sc_txq[q].axq_lock);
            }
        if (met && sum == 0)
            cb->tx_done_notify(sc->sc_ieee, 0, 0);
    }
}

// Ends one frame's life: drops its workaround count and key reference, unmaps and reports the
// packet, then returns the buffers. bf itself need not be in bf_head.
void kel_tx_complete_buf(kel_dev* sc, kel_buf* bf, LIST_ENTRY* bf_head, int txok)
{
    wbuf* buf = bf->bf_mpdu;
    if (!buf) {
        kel_assert_noop("%s: NULL wbuf: lastbf %p lastfrm %p next %p flags %x status %x desc %p framelen %d seq %d tid %d keytype %x",
                        __func__, bf->bf_lastbf, bf->bf_lastfrm, bf->bf_next, bf->bf_flags, bf->bf_status, bf->bf_desc,
                        bf->bf_frmlen, bf->bf_seqno, bf->bf_tidno, bf->bf_keytype);
        return;
    }
    // Counts down the outstanding data frames; the one that brings the count to zero stops the
    // workaround. The decrement is interlocked because no queue lock is held here.
    if (sc->sc_config.c3_war_enable && (bf->bf_txflags & KEL_TXCTL_F_DATA)) {
        if (InterlockedDecrement(&sc->sc_c3_war_outstanding) == 0)
            kel_c3_war_stop(sc);
    }
    // The field holds the key index plus one, so 0 can mean no reference: a value of 5 releases
    // key 4. It is cleared first so the reference is dropped only once.
    if (const uint32_t keyref = bf->bf_keyref) {
        bf->bf_keyref = 0;
        kel_key_tx_release(sc, keyref - 1);
    }
    kel_tx_complete_status report;
    // After software retries the total over all attempts is reported, otherwise the retries of the
    // single attempt.
    report.retries = (bf->bf_state_flags & KEL_BUFS_SWRETRIED) ? bf->bf_totaltries : bf->bf_retries;
    if (bf->bf_state_flags & KEL_BUFS_PAPRD) {
        kel_tx_paprd_complete(sc, bf, bf_head);
        return;
    }
    report.flags = 0;
    if (!txok) {
        report.flags |= KEL_TXC_FAILED;
        if (bf->bf_state_flags & KEL_BUFS_XRETRY)
            report.flags |= KEL_TXC_XRETRY;
    }
    // The mapping is undone before the report, since the packet belongs to the upper layer
    // afterwards.
    if (buf->methods && buf->methods->unmap_tx)
        buf->methods->unmap_tx(sc->sc_osdev, buf, 0);
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    if (cb && cb->tx_complete)
        cb->tx_complete(sc->sc_ieee, buf, &report);
    // Cleared apart from the loop because on a legacy queue bf may be the holding buffer, which is
    // not in bf_head. It must not keep a pointer to a packet already reported.
    bf->bf_mpdu = nullptr;
    for (LIST_ENTRY* e = bf_head->Flink; e != bf_head; e = e->Flink)
        kel_buf_of(e)->bf_mpdu = nullptr;
    sc->sc_stats.ast_tx_complete++;
    kel_txbuf_return_list(sc, bf_head);
    if (kel_dev_flags3(sc) & KEL_F3_OSNETIF_FLOWCNTRL)
        kel_tx_flush_end_mark(sc);
}

// Updates device counters and, on success, the node's averages from one status. The error bits are
// tested one by one, so a single frame can raise several error counters.
void kel_tx_update_stats(kel_dev* sc, kel_buf* bf, uint32_t qnum, const kel_tx_status* ts)
{
    kel_node* an = bf->bf_node;
    kel_dev_stats* st = &sc->sc_stats;
    const bool ht = (kel_dev_flags2(sc) & KEL_F2_HT) != 0;
    if (ts->ts_status) {
        if (ts->ts_status & KEL_TXERR_XRETRY)
            st->ast_tx_xretries++;
        if (ts->ts_status & KEL_TXERR_FILT)
            st->ast_tx_filtered++;
        if (ts->ts_status & KEL_TXERR_FIFO)
            st->ast_tx_fifoerr++;
        if (ts->ts_status & KEL_TXERR_XTXOP)
            st->ast_tx_xtxop++;
        if (ts->ts_status & KEL_TXERR_TIMER_EXPIRED)
            st->ast_tx_timer_exp++;
        if (ts->ts_status & KEL_TXERR_OTHER)
            st->ast_tx_other_err++;
        // A software-retried frame without the retry mark has been given up. Once the node has no
        // other such frame pending, its software transmit queue is flushed; the success branch
        // below drains it instead.
        if ((bf->bf_state_flags & KEL_BUFS_SWRETRIED) && !(bf->bf_status & KEL_BUF_RETRY) && an) {
            st->ast_tx_swr_dropped++;
            bool none_left = false;
            swr_pending_done(an, qnum, &none_left);
            if (none_left)
                kel_tx_flush_node_sxmitq(sc, an);
        }
    } else {
        st->ast_tx_antenna[ts->ts_antenna & 7]++;
        sc->sc_curtxant = ts->ts_antenna;
        if (ts->ts_final_series)
            st->ast_tx_altrate++;
        st->ast_tx_rssi = ts->ts_rssi;
        if (ht) {
            for (int i = 0; i < 3; i++) {
                st->ast_tx_rssi_chain[i] = ts->ts_rssi_ctl[i];
                st->ast_tx_rssi_chain[3 + i] = ts->ts_rssi_ext[i];
            }
        }
        uint32_t value = 0, kbps = 0;
        completed_rate(sc, bf, ts, &value, &kbps);
        // The same condition as in completed_rate, so the code is 0 exactly when that routine
        // skipped the rate lookup.
        const bool rated = (bf->bf_txflags & KEL_TXCTL_F_DATA) && !(bf->bf_txflags & KEL_TXCTL_F_FIXED_RATE);
        const uint32_t code = rated ? ts->ts_ratecode : 0;
        kel_hal* kh = sc->sc_hal;
        kel_buf* lastbf = bf->bf_lastbf ? bf->bf_lastbf : bf;
        const kel_dev_callbacks* cb = sc->sc_ieee_ops;
        if (cb && cb->tx_stats_report && an) {
            // RSSI, six chains, rate value, kbit/s, rate code, flags, air time.
            uint32_t record[KEL_TX_STATS_WORDS] = {
                (uint32_t)(int32_t)ts->ts_rssi,
                (uint32_t)(int32_t)ts->ts_rssi_ctl[0],
                (uint32_t)(int32_t)ts->ts_rssi_ctl[1],
                (uint32_t)(int32_t)ts->ts_rssi_ctl[2],
                (uint32_t)(int32_t)ts->ts_rssi_ext[0],
                (uint32_t)(int32_t)ts->ts_rssi_ext[1],
                (uint32_t)(int32_t)ts->ts_rssi_ext[2],
                value,
                kbps,
                code,
                ht ? 1u : 0u,
                (bf->bf_txflags & KEL_TXCTL_F_AIRTIME) ? kh->kh_calc_tx_airtime(kh, lastbf->bf_desc, ts) : 0,
            };
            cb->tx_stats_report(an->an_node, record);
        }
        if (an) {
            kel_rssi_average(&an->an_rssi[KEL_RSSI_GROUP_TX][KEL_RSSI_COMBINED], ts->ts_rssi);
            // A zero rate is skipped by the average but still overwrites the last-rate fields.
            rate_average(&an->an_tx_rate_avg, kbps);
            an->an_tx_rate_last = kbps;
            an->an_tx_ratecode_last = (uint8_t)code;
            if (ht) {
                for (int i = 0; i < 3; i++) {
                    kel_rssi_average(&an->an_rssi[KEL_RSSI_GROUP_TX][KEL_RSSI_CTL0 + i], ts->ts_rssi_ctl[i]);
                    kel_rssi_average(&an->an_rssi[KEL_RSSI_GROUP_TX][KEL_RSSI_EXT0 + i], ts->ts_rssi_ext[i]);
                }
            }
        }
        if (bf->bf_flags & KEL_TXDESC_RTSENA)
            kel_mode_stats(sc)->counters[KEL_MS_TX_RTS]++;
        if ((bf->bf_state_flags & KEL_BUFS_SWRETRIED) && an) {
            st->ast_tx_swr_success++;
            bool none_left = false;
            swr_pending_done(an, qnum, &none_left);
            if (none_left)
                kel_tx_drain_sxmitq(sc, an);
        }
    }
    // Each status counts as either a failed or a sent frame; the retry counters grow in both
    // cases.
    kel_mode_stats(sc)->counters[ts->ts_status ? KEL_MS_TX_FAILED : KEL_MS_TX_FRAMES]++;
    kel_mode_stats(sc)->counters[KEL_MS_TX_SHORT_RETRIES] += ts->ts_short_retries;
    kel_mode_stats(sc)->counters[KEL_MS_TX_LONG_RETRIES] += ts->ts_long_retries;
}

// Asks the hardware layer for the queue's current settings on each call. The record is zeroed
// first, so a field the call does not fill reads as 0.
uint32_t kel_txq_retry_limit(kel_dev* sc, kel_txq* txq)
{
    kel_hal_txq_info qi;
    std::memset(&qi, 0, sizeof qi);
    sc->sc_hal->kh_get_tx_queue_props(sc->sc_hal, txq->axq_qnum, &qi);
    return qi.short_retry;
}

void kel_txto_tasklet(kel_dev* sc) { kel_debug_print(sc, KEL_DBG_XMIT, "%s\n", __func__); }

int kel_stub_zero_ap(void*) { return 0; }

// Ends the spell that kel_tx_edma_tasklet started when it raised this trigger and restarted the
// timer.
int kel_c3_war_timeout(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    kel_dev* sc = (kel_dev*)arg;
    sc->sc_c3_war_trigger[1] = 0;
    return 1;
}

// Passes one buffer, or with status set the finished frame, to the matching packet-log hook; an
// absent table or hook is skipped. The notice lives on this stack, so a hook must not keep a
// pointer to it.
void kel_pktlog_note_tx(kel_dev* sc, const kel_buf* bf, const kel_buf* lastbf, const kel_tx_status* ts, bool status)
{
    const kel_pktlog_hooks* h = kel_pktlog_hook_table;
    if (!h || !bf)
        return;
    const kel_buf* last = lastbf ? lastbf : bf;
    const kel_pktlog_tx_notice n = {reinterpret_cast<const uint32_t*>(bf->bf_desc),
                                    reinterpret_cast<const uint32_t*>(last->bf_desc), bf, ts, 0, {}};
    if (status && h->pktlog_log_tx_status)
        h->pktlog_log_tx_status(sc, &n, 0);
    else if (!status && h->pktlog_log_tx_ctrl)
        h->pktlog_log_tx_ctrl(sc, &n, 0);
}
