// The software retry queue: on devices that do not aggregate, a unicast
// frame the hardware gave up on is sent again by the driver at a freshly
// chosen rate, a limited number of times, and every newer frame for the same
// station waits in the node's software transmit queue until no retried frame
// is outstanding.
#include <cstring>

#include "lmac/kel_aggr.h"
#include "lmac/kel_dev_core.h"

namespace {

// Resends failed frames and keeps the per-node counters that decide whether newer ones wait.
// kel_tx_mpdu_resend reads the old transmit status, has kel_tx_retry_rate choose a rate, settles
// the clear-destination mark and requeues the list through kel_tx_txqaddbuf. That function parks
// newer frames on an_softxmit_q while an_total_swrtx_pendfrms is non-zero; kel_tx_drain_sxmitq
// feeds them back once it is zero. The counters and the parked queue change under an_swr_lock,
// which nests inside a queue's axq_lock, not the other way round.
constexpr uint8_t kFc1Retry = 0x08;
constexpr uint8_t kResendTries = 13;

// A parked entry may span several buffers: bf_lastbf names its end if set, then bf_lastfrm, and a
// buffer with neither ends itself.
kel_buf* last_of(kel_buf* bf) { return bf->bf_lastbf ? bf->bf_lastbf : (bf->bf_lastfrm ? bf->bf_lastfrm : bf); }

// The caller holds an_swr_lock. Both counters stop at zero, because a non-zero total makes
// kel_tx_txqaddbuf_defer keep parking newer frames.
void lower_pending(kel_node* an, uint32_t q)
{
    if (q < KEL_NUM_TX_QUEUES && an->an_swr_txq[q])
        an->an_swr_txq[q]--;
    if (an->an_total_swrtx_pendfrms)
        an->an_total_swrtx_pendfrms--;
}

// Takes the first held frame off the node's queue; null when it is empty.
kel_buf* take_held(kel_node* an, LIST_ENTRY* one)
{
    InitializeListHead(one);
    kdl_os_spin_lock(&an->an_swr_lock);
    kel_buf* bf = kel_list_first(&an->an_softxmit_q);
    if (bf) {
        kel_list_cut_to_tail(one, &an->an_softxmit_q, last_of(bf));
        if (an->an_softxmit_qdepth)
            an->an_softxmit_qdepth--;
    }
    os_spin_unlock(&an->an_swr_lock);
    return bf;
}

}  // namespace

void kel_set_swretrystate(kel_dev* sc, kel_node* an, uint32_t enable)
{
    if (!(kel_dev_flags2(sc) & KEL_F2_BIT10) || !an)
        return;
    InterlockedExchange((volatile LONG*)&an->an_swrenabled, enable ? 1 : 0);
    kel_debug_print(sc, KEL_DBG_XMIT, "%s: an_swrenabled ---> %s\n", __func__, enable ? "ENABLED" : "DISABLED");
}

bool kel_tx_swretry_eligible(kel_dev* sc, kel_buf* bf)
{
    return !(kel_dev_flags(sc) & KEL_F_SCANNING) && bf->bf_node && bf->bf_node->an_swrenabled;
}

// Puts a copy of bf at the tail of bf_head so the frame can go out again without bf's own
// descriptor. Returns the clone if it starts the frame, bf if earlier live buffers precede it, and
// null when no buffer is free.
kel_buf* kel_tx_clone_buf(kel_dev* sc, kel_txq*, LIST_ENTRY* bf_head, kel_buf* bf)
{
    kel_hal* kh = sc->sc_hal;
    kel_buf* c = kel_txbuf_take(sc);
    if (!c) {
        // Nothing to stand in for the holder: the frame is not retried.
        if (kel_buf* first = kel_list_first(bf_head))
            first->bf_status &= ~KEL_BUF_RETRY;
        bf->bf_status &= ~KEL_BUF_RETRY;
        return nullptr;
    }
    InsertTailList(bf_head, &c->bf_list);
    c->bf_mpdu = bf->bf_mpdu;
    c->bf_node = bf->bf_node;
    c->bf_vdata = bf->bf_vdata;
    for (uint32_t i = 0; i < sc->sc_num_txmaps && i < KEL_MAX_TX_SEGS; i++) {
        c->bf_buf_addr[i] = bf->bf_buf_addr[i];
        c->bf_buf_len[i] = bf->bf_buf_len[i];
    }
    std::memcpy(c->bf_desc, bf->bf_desc, sc->sc_txdesclen);
    kel_buf_state_copy(c, bf);
    c->bf_status = bf->bf_status & ~KEL_BUF_STALE;
    c->bf_flags = bf->bf_flags;
    // The copied descriptor still carries the original's link, so it is zeroed to end the chain
    // here.
    kh->kh_set_desc_link(kh, c->bf_desc, 0);

    kel_buf* prev = c->bf_list.Blink == bf_head ? nullptr : kel_buf_of(c->bf_list.Blink);
    if (!prev || (prev->bf_status & KEL_BUF_STALE)) {
        c->bf_lastbf = c->bf_lastfrm = c;
        c->bf_status |= bf->bf_status & KEL_BUF_RETRY;
        bf->bf_status &= ~KEL_BUF_RETRY;
        bf->bf_lastbf = bf->bf_lastfrm = nullptr;
        return c;
    }
    kh->kh_set_desc_link(kh, prev->bf_desc, c->bf_daddr);
    // Walks back to the buffer that records the frame's end and points it at the clone, since
    // kel_tx_mpdu_resend reads the status through bf_lastfrm. With A, B and a replaced C, B is
    // linked to the clone and A's end becomes the clone.
    for (kel_buf* b = prev;; b = kel_buf_of(b->bf_list.Blink)) {
        if (b->bf_lastbf) {
            b->bf_lastbf = c;
            b->bf_lastfrm = c;
            break;
        }
        if (b->bf_list.Blink == bf_head)
            break;
    }
    return bf;
}

void kel_tx_retry_rate(kel_dev* sc, LIST_ENTRY* bf_head)
{
    kel_buf* bf = kel_list_first(bf_head);
    if (!bf)
        return;
    wbuf* buf = bf->bf_mpdu;
    const uint8_t ac = (uint8_t)kel_tid_to_ac(buf ? buf->tid : 0);
    kel_rate_series rs[KEL_NUM_RATE_SERIES] = {};
    uint32_t probe = 0;
    // Past half the retry limit the lowest rate is requested: with a limit of 6, retries 1 to 3
    // pass 0 and retry 4 passes 1.
    const uint32_t use_lowest = bf->bf_swretries > sc->sc_flags2_bit10_value / 2 ? 1 : 0;
    kel_rate_findrate(sc, bf->bf_node, (bf->bf_txflags & KEL_TXCTL_F_SHORT_PREAMBLE) ? 1 : 0, bf->bf_frmlen,
                      kResendTries, 0, ac, rs, &probe, use_lowest);
    // One series is kept, so after 13 failed tries the frame comes back to software for a new
    // choice instead of stepping down in hardware.
    for (uint32_t i = 1; i < KEL_NUM_RATE_SERIES; i++)
        rs[i] = kel_rate_series{};
    rs[0].tries = kResendTries;
    std::memcpy(bf->bf_rcs, rs, sizeof rs);
    if (buf)
        std::memcpy(buf->context, rs, sizeof rs);
    kel_tx_set_rate(sc, bf);
}

void kel_tx_modify_cleardestmask(kel_dev* sc, kel_txq* txq, LIST_ENTRY* bf_head)
{
    kel_buf* bf = kel_list_first(bf_head);
    kel_node* an = bf ? bf->bf_node : nullptr;
    if (!an || txq->axq_qnum >= KEL_NUM_TX_QUEUES)
        return;
    kdl_os_spin_lock(&an->an_swr_lock);
    const bool clear = an->an_swr_need_cleardest[txq->axq_qnum] || (txq->axq_flags & KEL_TXQ_F_CLEARDEST);
    if (clear) {
        an->an_swr_need_cleardest[txq->axq_qnum] = 0;
        txq->axq_flags &= ~KEL_TXQ_F_CLEARDEST;
        sc->sc_hal->kh_set_clear_dest_mask(sc->sc_hal, bf->bf_desc);
    }
    os_spin_unlock(&an->an_swr_lock);
    kel_debug_print(sc, KEL_DBG_XMIT, "%s: SeqNo %d cleardest %s\n", __func__, (int)bf->bf_seqno,
                    clear ? "TRUE" : "FALSE");
}

// Returns 0 once the list is requeued, 12 for an empty list and 15 when the frame was completed
// instead. bf_node must be set, and the caller holds neither axq_lock nor an_swr_lock, since both
// are taken here.
int kel_tx_mpdu_resend(kel_dev* sc, kel_txq* txq, LIST_ENTRY* bf_head)
{
    kel_hal* kh = sc->sc_hal;
    kel_buf* bf = kel_list_first(bf_head);
    if (!bf)
        return 12;
    kel_node* an = bf->bf_node;
    const uint32_t q = txq->axq_qnum < KEL_NUM_TX_QUEUES ? txq->axq_qnum : 0;
    kel_buf* lastfrm = bf->bf_lastfrm ? bf->bf_lastfrm : kel_list_last(bf_head);
    const kel_tx_status* ts = kel_desc_txstat(sc, lastfrm->bf_desc);
    const bool was_retry = bf->bf_state_flags & KEL_BUFS_SWRETRIED;
    bool add_pending = false;
    bool counted = was_retry;

    if (ts->ts_status & KEL_TXERR_XRETRY) {
        kdl_os_spin_lock(&an->an_swr_lock);
        an->an_swr_need_cleardest[q] = 1;
        bf->bf_totaltries += ts->ts_short_retries + ts->ts_long_retries;
        bf->bf_swretries++;
        // The limit applies from the second failure on. With a limit of 4, failures 1 to 4 each
        // lead to a resend and the fifth, raising bf_swretries to 5, drops the frame.
        if (was_retry && bf->bf_swretries > sc->sc_flags2_bit10_value) {
            bf->bf_status &= ~KEL_BUF_RETRY;
            sc->sc_aggr_stats.swr_dropped++;
            sc->sc_stats.ast_tx_swr_dropped++;
            lower_pending(an, q);
            os_spin_unlock(&an->an_swr_lock);
            counted = false;
            goto drop;
        }
        if (!was_retry) {
            if (bf->bf_mpdu && bf->bf_mpdu->data && bf->bf_mpdu->pktlen >= 2)
                bf->bf_mpdu->data[1] |= kFc1Retry;
            sc->sc_aggr_stats.swr_first_retries++;
            add_pending = true;
        }
        os_spin_unlock(&an->an_swr_lock);
    } else if (!was_retry) {
        // A frame that came back without running out of tries is resent too, but bf_swretries
        // stays as it was, so this costs nothing against the limit.
        add_pending = true;
        kdl_os_spin_lock(&an->an_swr_lock);
        if (!an->an_total_swrtx_pendfrms)
            an->an_swr_need_cleardest[q] = 1;
        os_spin_unlock(&an->an_swr_lock);
        kel_debug_print(sc, KEL_DBG_XMIT, "%s: SeqNo %d swr_need_cleardest %d\n", __func__, (int)bf->bf_seqno,
                        (int)an->an_swr_need_cleardest[q]);
    }
    // This mark lets the frame past the parking test in kel_tx_txqaddbuf_defer and tells the next
    // call here that it is already counted.
    bf->bf_state_flags |= KEL_BUFS_SWRETRIED;
    kh->kh_clear_tx_desc_status(kh, lastfrm->bf_desc);
    kel_tx_retry_rate(sc, bf_head);
    kel_tx_modify_cleardestmask(sc, txq, bf_head);
    {
        kdl_os_spin_lock(&txq->axq_lock);
        const NTSTATUS status = kel_tx_txqaddbuf(sc, txq, bf_head);
        os_spin_unlock(&txq->axq_lock);
        if (status == STATUS_SUCCESS) {
            if (add_pending) {
                kdl_os_spin_lock(&an->an_swr_lock);
                an->an_swr_txq[q]++;
                an->an_total_swrtx_pendfrms++;
                os_spin_unlock(&an->an_swr_lock);
            }
            return 0;
        }
    }
    // Refused by the queue: a frame already counted as outstanding stops counting.
    if (counted) {
        kdl_os_spin_lock(&an->an_swr_lock);
        lower_pending(an, q);
        os_spin_unlock(&an->an_swr_lock);
    }
    bf->bf_status &= ~KEL_BUF_RETRY;
drop:
    kel_debug_print(sc, KEL_DBG_XMIT, "%s: Dropping swretry SeqNo %d --> bf_swretries %d bf_totaltries %d\n",
                    __func__, (int)bf->bf_seqno, (int)bf->bf_swretries, (int)bf->bf_totaltries);
    kel_tx_complete_buf(sc, bf, bf_head, 0);
    // Dropping this frame may have removed the last outstanding retry, and then the parked frames
    // have nothing left to wait for.
    if (!an->an_total_swrtx_pendfrms)
        kel_tx_drain_sxmitq(sc, an);
    return 15;
}

// Call with an_total_swrtx_pendfrms at zero or KEL_NODE_SWR_FLUSH set; otherwise kel_tx_txqaddbuf
// parks each frame on the same queue again and the loop keeps finding it.
void kel_tx_drain_sxmitq(kel_dev* sc, kel_node* an)
{
    LIST_ENTRY one;
    while (kel_buf* bf = take_held(an, &one)) {
        kel_debug_print(sc, KEL_DBG_XMIT,
                        "%s: drain frm with SeqNo %d from SxQ: an_softxmit_qdepth %d an_total_swrtx_pendfrms %d\n",
                        __func__, (int)bf->bf_seqno, (int)an->an_softxmit_qdepth, (int)an->an_total_swrtx_pendfrms);
        if (bf->bf_qnum >= KEL_NUM_TX_QUEUES || !(sc->sc_txqsetup & (1u << bf->bf_qnum))) {
            kel_tx_complete_buf(sc, bf, &one, 0);
            continue;
        }
        kel_txq* txq = &sc->sc_txq[bf->bf_qnum];
        kdl_os_spin_lock(&txq->axq_lock);
        const NTSTATUS status = kel_tx_txqaddbuf(sc, txq, &one);
        os_spin_unlock(&txq->axq_lock);
        // A refusal leaves the frame on the local list, which the next take_held reinitialises, so
        // it is completed first.
        if (status != STATUS_SUCCESS)
            kel_tx_complete_buf(sc, bf, &one, 0);
    }
}

// Completes the parked frames without sending them, oldest first; completion runs after take_held
// has released an_swr_lock.
void kel_tx_flush_node_sxmitq(kel_dev* sc, kel_node* an)
{
    LIST_ENTRY one;
    while (kel_buf* bf = take_held(an, &one)) {
        an->an_swr_flushed++;
        kel_debug_print(sc, KEL_DBG_XMIT,
                        "%s: flush frm with SeqNo %d from SxQ: an_softxmit_qdepth %d an_total_swrtx_pendfrms %d\n",
                        __func__, (int)bf->bf_seqno, (int)an->an_softxmit_qdepth, (int)an->an_total_swrtx_pendfrms);
        kel_tx_complete_buf(sc, bf, &one, 0);
    }
}
