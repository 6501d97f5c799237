// The U-APSD trigger service of an access point: frames for a station's
// delivery-enabled categories wait on the node's U-APSD queue until the
// station sends a trigger; the service then moves up to the service-period
// length to the U-APSD hardware queue and ends the period with EOSP, or
// sends a QoS-null from a pool of 16 when nothing waits. Also the queue's
// completion and drain, the staging of frames a vap pause takes back, and
// the pause of the trigger service itself.
#include <cstring>

#include "lmac/kel_aggr.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_passthru.h"

namespace {

// Sizes the descriptor set-up in kel_tx_uapsd_init and the index walk in kel_tx_uapsd_cleanup;
// both must use the same count or cleanup would skip records or run past them.
constexpr uint32_t kQnullRecords = 16;
constexpr uint16_t kQnullLen = 30;
constexpr uint16_t kMaxQnullPower = 60;
// A three-address 802.11 header is 2 + 2 + 18 + 2 = 24 bytes, so the QoS control field starts at
// byte 24 and its first byte holds the EOSP bit.
constexpr uint32_t kQosCtlOffset = 24;
constexpr uint8_t kQosEosp = 0x10;
constexpr uint8_t kFc1MoreData = 0x20;
// A maxdepth of 100 is a marker for the whole queue, not a count: kel_process_uapsd_trigger
// replaces it with the node's current depth.
constexpr uint32_t kMaxDepthAll = 100;
constexpr uint32_t kNotYetSent = 15;
constexpr uint32_t kTxqTypeCfend = 6;

// Picks between two queue layouts: with the flag, frames sit in the axq_fifo ring of slots;
// without it they form one list, axq_q, whose frames are also chained through bf_next.
bool edma(const kel_dev* sc) { return kel_dev_flags3(sc) & KEL_F3_EDMA; }

// A frame may span several buffers. Its head names the last one in bf_lastfrm, and a null there
// means the head is the whole frame. List cuts and descriptor links both rely on this.
kel_buf* lastfrm_of(kel_buf* bf) { return bf->bf_lastfrm ? bf->bf_lastfrm : bf; }

const kel_dev_callbacks* cbs(kel_dev* sc) { return sc->sc_ieee_ops; }

// Changes the EOSP and More Data bits of a header: set_eosp/clear_eosp and
// set_more/clear_more. True when a bit changed.
bool patch_header(uint8_t* h, uint32_t len, bool set_eosp, bool clear_more)
{
    bool changed = false;
    // The length must exceed 24 for byte 24 to exist: a 24-byte frame is left alone, a 25-byte one
    // can be changed. A bit already in the wanted state does not count as a change, which spares
    // the caller a mapping.
    if (set_eosp && len > kQosCtlOffset && !(h[kQosCtlOffset] & kQosEosp)) {
        h[kQosCtlOffset] |= kQosEosp;
        changed = true;
    }
    if (clear_more && len > 1 && (h[1] & kFc1MoreData)) {
        h[1] &= (uint8_t)~kFc1MoreData;
        changed = true;
    }
    return changed;
}

// The chip reads the frame from its bus address: the same bits change there.
void patch_chip_copy(kel_dev* sc, kel_buf* bf, bool set_eosp, bool clear_more)
{
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = bf->bf_buf_addr[0];
    const SIZE_T len = bf->bf_buf_len[0];
    // Only the first segment is mapped, because the header lies at its start. A zero address or
    // length is treated like a failed mapping: the chip's copy keeps its old bits and the frame
    // still goes out.
    uint8_t* va = bf->bf_buf_addr[0] && len ? (uint8_t*)MmMapIoSpace(pa, len, MmNonCached) : nullptr;
    if (!va) {
        kel_debug_print(sc, KEL_DBG_ALWAYS,
                        "%s:Physical to virtual address mapping failed, unable to modify QoS EOSP or MoreDate bit.\n",
                        __func__);
        return;
    }
    patch_header(va, (uint32_t)len, set_eosp, clear_more);
    MmUnmapIoSpace(va, len);
}

// Reports one frame's result to the upper layer with sc_uapsdirqlock held around the call. The
// lock is taken here, so a caller must not hold it already. Without a node or a callback nothing
// is reported.
void frame_out(kel_dev* sc, kel_node* an, kel_buf* bf, uint32_t txok)
{
    const kel_dev_callbacks* cb = cbs(sc);
    if (!an || !cb || !cb->uapsd_frame_out)
        return;
    kdl_os_spin_lock(&sc->sc_uapsdirqlock);
    cb->uapsd_frame_out(an->an_node, bf->bf_mpdu, txok);
    os_spin_unlock(&sc->sc_uapsdirqlock);
}

// Completes a list the U-APSD queue refused: data frames as failed,
// QoS-null records back to their pool. sc_uapsdirqlock not held.
void fail_list(kel_dev* sc, kel_node* an, LIST_ENTRY* head)
{
    while (kel_buf* bf = kel_list_first(head)) {
        LIST_ENTRY one;
        InitializeListHead(&one);
        // Cuts one whole frame, from its head to its last buffer, off the list on each pass, so
        // the loop ends when the list is empty.
        kel_list_cut_to_tail(&one, head, lastfrm_of(bf));
        if (bf->bf_state_flags & KEL_BUFS_QOSNULL) {
            kel_tx_uapsdqnulbf_complete(sc, bf, false);
        } else {
            frame_out(sc, an, bf, 0);
            kel_tx_complete_buf(sc, bf, &one, 0);
        }
    }
}

// Gives a pool record the state that stays the same between sends. The node, the rates and
// possibly the wbuf are filled in per send by kel_uapsd_sendqosnull; the bus address is stored by
// kel_tx_uapsd_init once the wbuf is mapped.
void setup_qnull(kel_dev* sc, kel_buf* bf)
{
    kel_hal* kh = sc->sc_hal;
    bf->bf_status = 0;
    bf->bf_avail = (uint16_t)sc->sc_num_txmaps;
    kel_buf_state_clear(bf);
    std::memset(bf->bf_buf_addr, 0, sizeof bf->bf_buf_addr);
    std::memset(bf->bf_buf_len, 0, sizeof bf->bf_buf_len);
    bf->bf_frmlen = kQnullLen;
    bf->bf_txflags = (uint16_t)((bf->bf_txflags | KEL_TXCTL_F_DATA) & ~KEL_TXCTL_F_BAR);
    // The QOSNULL bit is what the completion, drain and staging paths test to return a record to
    // its own pool instead of completing it as a data frame.
    bf->bf_state_flags = (bf->bf_state_flags & ~(KEL_BUFS_AGGR | KEL_BUFS_BA)) | KEL_BUFS_QOSNULL;
    bf->bf_lastfrm = bf->bf_lastbf = bf;
    bf->bf_next = nullptr;
    bf->bf_node = nullptr;
    kh->kh_set_desc_link(kh, bf->bf_desc, 0);
    bf->bf_buf_len[0] = kQnullLen;
    // Takes the lower of the current transmit power and the cap: 40 stays 40, while 75 becomes 60.
    const uint16_t power = sc->sc_curtxpow < kMaxQnullPower ? sc->sc_curtxpow : kMaxQnullPower;
    kh->kh_set_11n_tx_desc(kh, bf->bf_desc, kQnullLen, 0, power, 0xFFFFFFFF, 0,
                           KEL_TXDESC_CLRDMASK | KEL_TXDESC_INTREQ);
}

// Hands the buffer address and length arrays to the descriptor, so it must run after the bus
// address is stored in bf_buf_addr[0].
void fill_qnull_desc(kel_dev* sc, kel_buf* bf)
{
    kel_hal* kh = sc->sc_hal;
    kh->kh_fill_tx_desc(kh, bf->bf_desc, bf->bf_buf_addr, bf->bf_buf_len, 0, sc->sc_uapsdq ? sc->sc_uapsdq->axq_qnum : 0,
                        0, true, true, bf->bf_desc);
}

}  // namespace

/* ---- queueing and the trigger ---------------------------------------------------------------- */

void kel_tx_queue_uapsd(kel_dev* sc, kel_txq*, LIST_ENTRY* bf_head, kel_tx_control* txctl)
{
    kel_hal* kh = sc->sc_hal;
    kel_buf* bf = kel_list_first(bf_head);
    // The node named in the control block wins, and the one on the buffer is the fallback. With
    // neither there is no queue to wait on, and the list is completed as failed.
    kel_node* an = txctl->an ? txctl->an : (bf ? bf->bf_node : nullptr);
    if (!bf)
        return;
    if (!an) {
        kel_tx_complete_buf(sc, bf, bf_head, 0);
        return;
    }
    if ((txctl->flags2 & KEL_TXCTL_F2_AMPDU) && (kel_dev_flags(sc) & KEL_F_TX_AGGR)) {
        // The frame keeps its sequence number and TID, but the BA bit is cleared before it waits
        // on the U-APSD queue as a single frame.
        bf->bf_state_flags &= ~KEL_BUFS_BA;
        bf->bf_seqno = txctl->seqno;
        bf->bf_tidno = txctl->tidno;
    }
    bf->bf_nframes = 1;
    // Ends the frame's own descriptor chain before it is published; the link to a following frame
    // is written when that one arrives.
    kh->kh_set_desc_link(kh, lastfrm_of(bf)->bf_desc, 0);
    bf->bf_lastbf = lastfrm_of(bf);
    bf->bf_next = nullptr;
    kdl_os_spin_lock(&sc->sc_uapsdirqlock);
    // Chains the new frame behind the queue's last one. With A and B waiting, adding C points B's
    // last descriptor at C's bus address, sets B's bf_next to C on a chip without the FIFO, and
    // makes C the new last frame.
    if (kel_buf* last = an->an_uapsd_last_frm) {
        kh->kh_set_desc_link(kh, lastfrm_of(last)->bf_desc, bf->bf_daddr);
        if (!edma(sc))
            last->bf_next = bf;
    }
    an->an_uapsd_last_frm = bf;
    kel_list_splice_tail(&an->an_uapsd_q, bf_head);
    // Depth counts frames, not buffers: a list holding one frame in three buffers adds 1.
    an->an_uapsd_qdepth++;
    kel_debug_print(sc, KEL_DBG_POWER_SAVE, "%s: depth %d \n", __func__, (int)an->an_uapsd_qdepth);
    sc->sc_aggr_stats.uapsd_queued++;
    os_spin_unlock(&sc->sc_uapsdirqlock);
}

// Reads the counter without sc_uapsdirqlock, so the value is a snapshot that may be out of date
// once the caller uses it.
uint32_t kel_uapsd_get_depth(kel_node* an) { return an->an_uapsd_qdepth; }

// Runs one service period for a node. It collects up to maxdepth frames under sc_uapsdirqlock,
// fixes the header of the last one and hands the batch over under axq_lock, nested inside. A
// nonzero wake delivers frames without marking EOSP and sends no QoS-null when the queue is empty.
void kel_process_uapsd_trigger(kel_dev* sc, kel_node* an, uint32_t maxdepth, uint32_t ac, uint32_t wake)
{
    kel_hal* kh = sc->sc_hal;
    kel_txq* txq = sc->sc_uapsdq;
    sc->sc_aggr_stats.uapsd_triggers++;
    if (!(an->an_flags & KEL_NODE_UAPSD)) {
        sc->sc_aggr_stats.uapsd_nonuapsd_triggers++;
        return;
    }
    // On a FIFO chip a batch needs a free slot. Leaving here keeps the frames on the node's queue
    // for a later trigger.
    if (!txq || (edma(sc) && txq->axq_depth >= KEL_TXFIFO_DEPTH))
        return;
    kel_tx_enter(sc);
    kdl_os_spin_lock(&sc->sc_uapsdirqlock);
    // Tested under the same lock that kel_uapsd_pause sets it with, so a trigger either sees the
    // pause and turns back, or raises its own flag first and is waited for. Each exit below must
    // lower that flag.
    if (sc->sc_uapsd_pause_in_progress) {
        os_spin_unlock(&sc->sc_uapsdirqlock);
        kel_tx_leave(sc);
        return;
    }
    sc->sc_uapsd_trigger_in_progress = 1;
    if (IsListEmpty(&an->an_uapsd_q)) {
        // An empty queue still owes the station an end of the service period, so a QoS-null goes
        // out. It is sent with sc_uapsdirqlock held, as kel_uapsd_sendqosnull expects.
        if (!wake)
            kel_uapsd_sendqosnull(sc, an, ac);
        sc->sc_uapsd_trigger_in_progress = 0;
        os_spin_unlock(&sc->sc_uapsdirqlock);
        kel_tx_leave(sc);
        return;
    }
    if (maxdepth == kMaxDepthAll)
        maxdepth = an->an_uapsd_qdepth;
    kel_rate_series rs[KEL_NUM_RATE_SERIES] = {};
    uint32_t probe = 0;
    // One rate lookup serves the whole batch; the loop below copies the resulting series into each
    // frame.
    kel_rate_findrate(sc, an, 0, 0, sc->sc_config.tx_total_tries, 0, (uint8_t)ac, rs, &probe, 0);

    LIST_ENTRY local;
    InitializeListHead(&local);
    uint32_t moved = 0;
    kel_buf* last = nullptr;
    // Stops at the limit or when the queue runs out. With five frames waiting and maxdepth 2, two
    // are moved and three stay, so the second frame gets EOSP (if wake is 0) and More Data is not
    // cleared.
    while (moved < maxdepth) {
        kel_buf* bf = kel_list_first(&an->an_uapsd_q);
        if (!bf)
            break;
        kel_list_cut_to_tail(&local, &an->an_uapsd_q, lastfrm_of(bf));
        std::memcpy(bf->bf_rcs, rs, sizeof rs);
        kel_tx_set_rate(sc, bf);
        last = bf;
        moved++;
    }
    // The last-frame pointer must not outlive the frames moved away, or the next queued frame
    // would be linked behind a buffer that now belongs to the hardware queue.
    if (IsListEmpty(&an->an_uapsd_q))
        an->an_uapsd_last_frm = nullptr;
    // Reached with a maxdepth of 0; last is still null then, and the code below would dereference
    // it.
    if (!moved) {
        sc->sc_uapsd_trigger_in_progress = 0;
        os_spin_unlock(&sc->sc_uapsdirqlock);
        kel_tx_leave(sc);
        return;
    }
    kel_buf* first = kel_list_first(&local);
    if (!edma(sc)) {
        // Without the FIFO the batch is handled as one unit: the first frame's bf_lastbf reaches
        // the batch's end, which the drain uses as its cut point, and the null bf_next stops the
        // walk in kel_tx_uapsd_complete.
        first->bf_lastbf = last->bf_lastbf;
        last->bf_next = nullptr;
    }
    an->an_uapsd_qdepth -= moved;
    // Requests an interrupt on the batch's last descriptor.
    kh->kh_tx_req_intr_desc(kh, lastfrm_of(last)->bf_desc);
    // The last frame may still be linked to one that stays on the node's queue. Cutting the link
    // keeps the chip from running on into frames this trigger did not release.
    kh->kh_set_desc_link(kh, lastfrm_of(last)->bf_desc, 0);
    const bool set_eosp = !wake;
    // More Data is cleared only when nothing remains for the station, since the bit tells it that
    // further frames are waiting.
    const bool clear_more = IsListEmpty(&an->an_uapsd_q);
    wbuf* buf = last->bf_mpdu;
    if (set_eosp)
        sc->sc_aggr_stats.uapsd_eosp++;
    sc->sc_aggr_stats.uapsd_delivered += moved;
    // The driver's copy is changed first, and the costlier mapping of the chip's copy happens only
    // if a bit really changed.
    if (buf && buf->data && patch_header(buf->data, buf->pktlen, set_eosp, clear_more))
        patch_chip_copy(sc, last, set_eosp, clear_more);

    kdl_os_spin_lock(&txq->axq_lock);
    const NTSTATUS status = kel_tx_txqaddbuf(sc, txq, &local);
    os_spin_unlock(&txq->axq_lock);
    sc->sc_uapsd_trigger_in_progress = 0;
    os_spin_unlock(&sc->sc_uapsdirqlock);
    if (status != STATUS_SUCCESS) {
        kel_assert_noop("kel_process_uapsd_trigger: HW Q Full - Not expected here\n");
        // Runs after sc_uapsdirqlock is released, because fail_list reaches frame_out and the
        // QoS-null completion, which take that lock themselves.
        fail_list(sc, an, &local);
    }
    kel_debug_print(sc, KEL_DBG_POWER_SAVE, "%s: HW queued %d SW queue depth %d \n", __func__, (int)moved,
                    (int)an->an_uapsd_qdepth);
    kel_tx_leave(sc);
}

// Takes one record from the pool and queues it as a single-frame batch. The caller must hold
// sc_uapsdirqlock, which guards the pool and its count. An empty pool is counted and the trigger
// goes unanswered.
void kel_uapsd_sendqosnull(kel_dev* sc, kel_node* an, uint32_t ac)
{
    kel_buf* bf = kel_list_first(&sc->sc_uapsdqnulbf);
    if (!bf) {
        sc->sc_aggr_stats.uapsd_qnull_nobuf++;
        kel_debug_print(sc, KEL_DBG_POWER_SAVE, "%s: qosnul buffers unavailable \n", __func__);
        return;
    }
    RemoveEntryList(&bf->bf_list);
    // Counts records out of the pool; kel_tx_uapsdqnulbf_complete lowers it again.
    sc->sc_uapsdqnuldepth++;
    kel_debug_print(sc, KEL_DBG_POWER_SAVE, "%s: bf %p ds %p depth %d\n", __func__, (void*)bf, (void*)bf->bf_desc,
                    (int)sc->sc_uapsdqnuldepth);
    uint32_t probe = 0;
    kel_rate_findrate(sc, an, 0, kQnullLen, sc->sc_config.tx_total_tries, 0, (uint8_t)ac, bf->bf_rcs, &probe, 0);
    bf->bf_node = an;
    kel_tx_set_rate(sc, bf);
    const kel_dev_callbacks* cb = cbs(sc);
    if (cb && cb->uapsd_get_qosnull) {
        // The callback may return a different wbuf; a null result keeps the one the record already
        // has.
        if (wbuf* q = cb->uapsd_get_qosnull(an->an_node, bf->bf_mpdu, ac))
            bf->bf_mpdu = q;
    }
    if (bf->bf_mpdu)
        bf->bf_mpdu->node = an->an_node;
    sc->sc_hal->kh_set_desc_link(sc->sc_hal, bf->bf_desc, 0);
    LIST_ENTRY one;
    InitializeListHead(&one);
    InsertTailList(&one, &bf->bf_list);
    kel_txq* txq = sc->sc_uapsdq;
    kdl_os_spin_lock(&txq->axq_lock);
    const NTSTATUS status = kel_tx_txqaddbuf(sc, txq, &one);
    os_spin_unlock(&txq->axq_lock);
    if (status != STATUS_SUCCESS) {
        kel_assert_noop("kel_uapsd_sendqosnull: HW Q Full - Not expected here\n");
        // The record is still on the local list, so it is unlinked before going back to the pool.
        // Passing true tells the completion that the lock is held.
        RemoveEntryList(&bf->bf_list);
        kel_tx_uapsdqnulbf_complete(sc, bf, true);
        return;
    }
    sc->sc_aggr_stats.uapsd_qnull_sent++;
}

/* ---- completion and drain ----------------------------------------------------------------------- */

void kel_tx_uapsdqnulbf_complete(kel_dev* sc, kel_buf* bf, bool lock_held)
{
    // The record must be off any list when it gets here, as InsertTailList below overwrites its
    // links. One without a node skips the callback but still returns to the pool.
    const kel_dev_callbacks* cb = cbs(sc);
    if (!bf->bf_node) {
        kel_debug_print(sc, KEL_DBG_POWER_SAVE, "%s: Error: bf or bf_node is null. bf=%p\n", __func__, (void*)bf);
    } else if (cb && cb->uapsd_qosnull_complete) {
        // The callback runs without the lock, so a caller that passes lock_held must expect queue
        // state to change across this call.
        if (lock_held)
            os_spin_unlock(&sc->sc_uapsdirqlock);
        cb->uapsd_qosnull_complete(bf->bf_node->an_node, bf->bf_mpdu);
        if (lock_held)
            kdl_os_spin_lock(&sc->sc_uapsdirqlock);
    }
    if (!lock_held)
        kdl_os_spin_lock(&sc->sc_uapsdirqlock);
    InsertTailList(&sc->sc_uapsdqnulbf, &bf->bf_list);
    // The test keeps the unsigned count from wrapping below 0.
    if (sc->sc_uapsdqnuldepth)
        sc->sc_uapsdqnuldepth--;
    if (!lock_held)
        os_spin_unlock(&sc->sc_uapsdirqlock);
}

// Completes the frames of one batch, reporting data frames to the upper layer and returning
// QoS-null records to their pool. Call it without sc_uapsdirqlock, because both of those paths
// take it.
void kel_tx_uapsd_complete(kel_dev* sc, kel_node* an, kel_buf* bf, LIST_ENTRY* bf_head, int txok)
{
    if (!an)
        kel_debug_print(sc, KEL_DBG_POWER_SAVE, "%s: kel_node is null in bf %p\n", __func__, (void*)bf);
    for (kel_buf* s = bf; s;) {
        const bool last_legacy = !edma(sc) && !s->bf_next;
        // Read before the frame is completed, since after that the buffer may already be in use
        // elsewhere.
        kel_buf* next = s->bf_next;
        if (!(s->bf_state_flags & KEL_BUFS_QOSNULL))
            frame_out(sc, an, s, (uint32_t)txok);
        LIST_ENTRY one;
        InitializeListHead(&one);
        // The final frame of a chain takes everything left on the list. For A, B, C linked by
        // bf_next, A and B are each cut at their own last buffer and C gets the rest.
        if (last_legacy) {
            if (!IsListEmpty(bf_head) && s->bf_lastfrm != s->bf_lastbf)
                kel_assert_noop("bf_lastfrm != bf->bf_lastbf");
            kel_list_splice_tail(&one, bf_head);
        } else if (!IsListEmpty(bf_head)) {
            kel_list_cut_to_tail(&one, bf_head, lastfrm_of(s));
        } else {
            kel_assert_noop("bf_q EMPTY");
        }
        if (s->bf_state_flags & KEL_BUFS_QOSNULL) {
            if (!IsListEmpty(&one))
                kel_tx_uapsdqnulbf_complete(sc, s, false);
            sc->sc_aggr_stats.uapsd_qnull_completed++;
        } else {
            kel_tx_complete_buf(sc, s, &one, txok);
            sc->sc_aggr_stats.uapsd_completed++;
        }
        // Frames of one service period on a FIFO chip follow in the list.
        s = edma(sc) ? kel_list_first(bf_head) : next;
    }
}

void kel_tx_uapsd_draintxq(kel_dev* sc)
{
    kel_txq* txq = sc->sc_uapsdq;
    if (!txq)
        return;
    kel_tx_enter(sc);
    kdl_os_spin_lock(&sc->sc_uapsdirqlock);
    for (;;) {
        // The source and its head are read afresh on each pass, because the lock is dropped during
        // completions and the head slot can advance.
        LIST_ENTRY* src = edma(sc) ? &txq->axq_fifo[txq->axq_headindex] : &txq->axq_q;
        kel_buf* bf = kel_list_first(src);
        if (!bf) {
            if (!edma(sc)) {
                txq->axq_link = nullptr;
                txq->axq_lastbf = nullptr;
            } else if (txq->axq_tailindex != txq->axq_headindex) {
                kel_assert_noop("kel_tx_uapsd_draintxq: ERR head %d tail %d\n", txq->axq_headindex,
                                txq->axq_tailindex);
                txq->axq_headindex = txq->axq_tailindex = 0;
            }
            break;
        }
        // A stale buffer is not reported or completed again; it is unlinked and goes straight back
        // to its pool or to the free list.
        if (!edma(sc) && (bf->bf_status & KEL_BUF_STALE)) {
            RemoveEntryList(&bf->bf_list);
            bf->bf_status &= ~KEL_BUF_STALE;
            if (bf->bf_state_flags & KEL_BUFS_QOSNULL) {
                kel_tx_uapsdqnulbf_complete(sc, bf, true);
            } else {
                // sc_uapsdirqlock is released before sc_txbuflock is taken, so the two are not
                // nested here.
                os_spin_unlock(&sc->sc_uapsdirqlock);
                kdl_os_spin_lock(&sc->sc_txbuflock);
                InsertTailList(&sc->sc_txbuf, &bf->bf_list);
                os_spin_unlock(&sc->sc_txbuflock);
                if (kel_dev_flags3(sc) & KEL_F3_OSNETIF_FLOWCNTRL)
                    kel_tx_flush_end_mark(sc);
                kdl_os_spin_lock(&sc->sc_uapsdirqlock);
            }
            continue;
        }
        kel_buf* lastbf = bf->bf_lastbf;
        if (!lastbf) {
            kel_assert_noop("bf->bf_lastbf is NULL");
            lastbf = kel_list_last(src);
        }
        // Marks the end of the batch as drained before it is handed to completion.
        lastbf->bf_state_flags |= KEL_BUFS_DRAINED;
        LIST_ENTRY local;
        InitializeListHead(&local);
        kel_list_cut_to_tail(&local, src, lastbf);
        // The counters differ by layout. Without the FIFO, axq_depth falls by one per batch. With
        // it, axq_totalqueued falls per batch, while axq_depth falls only when a slot empties and
        // the head index steps on, wrapping from KEL_TXFIFO_DEPTH - 1 to 0.
        if (!edma(sc)) {
            if (txq->axq_depth)
                txq->axq_depth--;
        } else {
            if (txq->axq_totalqueued)
                txq->axq_totalqueued--;
            if (IsListEmpty(src)) {
                txq->axq_headindex = (uint8_t)((txq->axq_headindex + 1) % KEL_TXFIFO_DEPTH);
                if (txq->axq_depth)
                    txq->axq_depth--;
            }
        }
        os_spin_unlock(&sc->sc_uapsdirqlock);
        kel_tx_uapsd_complete(sc, bf->bf_node, bf, &local, 0);
        kdl_os_spin_lock(&sc->sc_uapsdirqlock);
    }
    os_spin_unlock(&sc->sc_uapsdirqlock);
    kel_tx_leave(sc);
}

/* ---- staging across a vap pause ----------------------------------------------------------------- */

void kel_tx_stage_queue_uapsd(kel_dev* sc, kel_node* an, LIST_ENTRY* bf_head)
{
    kel_hal* kh = sc->sc_hal;
    kel_buf* first = kel_list_first(bf_head);
    if (!first) {
        kel_debug_print(sc, KEL_DBG_POWER_SAVE, "#####%s : %d  bf_head is empty \n", __func__, __LINE__);
        return;
    }
    kh->kh_set_desc_link(kh, lastfrm_of(first)->bf_desc, 0);
    uint32_t queued = 0, completed = 0, qnull = 0;
    // Sorts each frame one of three ways: QoS-null records return to the pool, unsent data frames
    // go to the node's stage queue in order, and frames the chip has finished are completed with
    // their real status.
    while (kel_buf* bf = kel_list_first(bf_head)) {
        LIST_ENTRY one;
        InitializeListHead(&one);
        kel_list_cut_to_tail(&one, bf_head, lastfrm_of(bf));
        bf->bf_status &= ~KEL_BUF_STALE;
        kel_desc* ds = lastfrm_of(bf)->bf_desc;
        const bool unsent = kh->kh_proc_tx_desc(kh, ds) == kNotYetSent;
        if (bf->bf_state_flags & KEL_BUFS_QOSNULL) {
            RemoveEntryList(&bf->bf_list);
            kel_tx_uapsdqnulbf_complete(sc, bf, false);
            if (!unsent)
                sc->sc_aggr_stats.uapsd_qnull_completed++;
            qnull++;
            continue;
        }
        if (unsent) {
            // Undoes the batching done by the trigger, where the first frame's bf_lastbf could
            // reach the end of the batch. Each staged frame must stand alone again.
            bf->bf_lastbf = bf->bf_lastfrm;
            bf->bf_next = nullptr;
            wbuf* buf = bf->bf_mpdu;
            if (buf && buf->data && buf->pktlen > kQosCtlOffset) {
                // Withdraws the end-of-period marking from the earlier trigger. The frame is
                // waiting again, and a later trigger decides afresh which frame ends the period.
                buf->data[kQosCtlOffset] &= (uint8_t)~kQosEosp;
                buf->data[1] |= kFc1MoreData;
            }
            kdl_os_spin_lock(&sc->sc_uapsdirqlock);
            if (kel_buf* last = an->an_uapsd_last_stage_frm) {
                kh->kh_set_desc_link(kh, lastfrm_of(last)->bf_desc, bf->bf_daddr);
                if (!edma(sc))
                    last->bf_next = bf;
            }
            an->an_uapsd_last_stage_frm = bf;
            kel_list_splice_tail(&an->an_uapsd_stage_q, &one);
            an->an_uapsd_stage_qdepth++;
            os_spin_unlock(&sc->sc_uapsdirqlock);
            queued++;
            continue;
        }
        const uint32_t txok = kel_desc_txstat(sc, ds)->ts_status == 0 ? 1 : 0;
        frame_out(sc, an, bf, txok);
        kel_tx_complete_buf(sc, bf, &one, (int)txok);
        sc->sc_aggr_stats.uapsd_completed++;
        completed++;
    }
    kel_debug_print(sc, KEL_DBG_POWER_SAVE, "%s : staging queued %d completed %d qosnull %d\n", __func__, (int)queued,
                    (int)completed, (int)qnull);
}

// Puts staged frames back ahead of those queued since, so the station receives them in their old
// order.
void kel_tx_prepend_uapsd_stage_queue(kel_dev* sc, kel_node* an)
{
    kel_hal* kh = sc->sc_hal;
    kdl_os_spin_lock(&sc->sc_uapsdirqlock);
    if (IsListEmpty(&an->an_uapsd_stage_q)) {
        os_spin_unlock(&sc->sc_uapsdirqlock);
        return;
    }
    if (an->an_flags & KEL_NODE_CLEAN) {
        os_spin_unlock(&sc->sc_uapsdirqlock);
        // The lock is released first, because the clean-up takes it again for each frame.
        kel_tx_uapsd_stage_cleanup(sc, an);
        return;
    }
    kel_buf* last_stage = an->an_uapsd_last_stage_frm;
    // Joins the last staged frame to the head of the waiting queue. That queue's last frame stays
    // last, so an_uapsd_last_frm changes only when the queue was empty.
    if (kel_buf* head = kel_list_first(&an->an_uapsd_q)) {
        if (last_stage) {
            kh->kh_set_desc_link(kh, lastfrm_of(last_stage)->bf_desc, head->bf_daddr);
            if (!edma(sc))
                last_stage->bf_next = head;
        }
    } else {
        if (last_stage)
            last_stage->bf_next = nullptr;
        an->an_uapsd_last_frm = last_stage;
    }
    // Two splices make a prepend. With S1, S2 staged and Q1 waiting, the first gives S1, S2, Q1 on
    // the stage queue, and the second moves all three back to the node's queue.
    kel_list_splice_tail(&an->an_uapsd_stage_q, &an->an_uapsd_q);
    kel_list_splice_tail(&an->an_uapsd_q, &an->an_uapsd_stage_q);
    an->an_uapsd_qdepth += an->an_uapsd_stage_qdepth;
    an->an_uapsd_stage_qdepth = 0;
    an->an_uapsd_last_stage_frm = nullptr;
    kel_debug_print(sc, KEL_DBG_POWER_SAVE, "%s: requeued %d depth %d \n", __func__, 0, (int)an->an_uapsd_qdepth);
    os_spin_unlock(&sc->sc_uapsdirqlock);
}

namespace {

// Completes every frame of a node's list as failed, one at a time with
// sc_uapsdirqlock released around each completion; depth and last follow.
void fail_node_list(kel_dev* sc, LIST_ENTRY* list, uint32_t* depth, kel_buf** last)
{
    for (;;) {
        kdl_os_spin_lock(&sc->sc_uapsdirqlock);
        // The head is fetched again on each pass, as the list may change while the lock is
        // released. On an empty list the depth and last pointer are reset under the same lock.
        kel_buf* bf = kel_list_first(list);
        LIST_ENTRY one;
        InitializeListHead(&one);
        if (bf) {
            kel_list_cut_to_tail(&one, list, lastfrm_of(bf));
            if (*depth)
                (*depth)--;
        } else {
            *depth = 0;
            *last = nullptr;
        }
        os_spin_unlock(&sc->sc_uapsdirqlock);
        if (!bf)
            return;
        kel_tx_complete_buf(sc, bf, &one, 0);
    }
}

}  // namespace

void kel_tx_uapsd_stage_cleanup(kel_dev* sc, kel_node* an)
{
    fail_node_list(sc, &an->an_uapsd_stage_q, &an->an_uapsd_stage_qdepth, &an->an_uapsd_last_stage_frm);
}

void kel_tx_uapsd_node_cleanup(kel_dev* sc, kel_node* an)
{
    fail_node_list(sc, &an->an_uapsd_q, &an->an_uapsd_qdepth, &an->an_uapsd_last_frm);
}

/* ---- pause of the trigger service ------------------------------------------------------------------ */

void kel_uapsd_pause(kel_dev* sc)
{
    kdl_os_spin_lock(&sc->sc_uapsdirqlock);
    // Raised before the wait so that new triggers turn back and the loop only has to outlast one
    // already running. The lock is released around each 10-microsecond stall, letting that trigger
    // finish.
    sc->sc_uapsd_pause_in_progress = 1;
    while (sc->sc_uapsd_trigger_in_progress) {
        os_spin_unlock(&sc->sc_uapsdirqlock);
        KeStallExecutionProcessor(10);
        kdl_os_spin_lock(&sc->sc_uapsdirqlock);
    }
    os_spin_unlock(&sc->sc_uapsdirqlock);
}

// Lets triggers run again but does not touch staged frames; those return through
// kel_tx_prepend_uapsd_stage_queue.
void kel_uapsd_resume(kel_dev* sc)
{
    kdl_os_spin_lock(&sc->sc_uapsdirqlock);
    sc->sc_uapsd_pause_in_progress = 0;
    os_spin_unlock(&sc->sc_uapsdirqlock);
}

void kel_tx_vap_pause(kel_dev* sc, kel_dev_vap* avp, uint32_t pause)
{
    if (pause) {
        // Triggers stop before the queues are paused, so none can add frames behind that step. The
        // pause flag belongs to the device, so triggers for nodes of other vaps are held as well.
        kel_uapsd_pause(sc);
        kel_tx_vap_pause_txqs(sc, avp);
    } else {
        kel_uapsd_resume(sc);
    }
}

// Answers 1 when the queue holds a frame of the given vap; a null avp asks about any vap. The
// queue is searched under axq_lock, and a CF-End queue is reported as empty.
uint32_t kel_txq_has_vap_frames(kel_dev* sc, kel_txq* txq, kel_dev_vap* avp)
{
    if (txq->axq_type == kTxqTypeCfend)
        return 0;
    uint32_t found = 0;
    kdl_os_spin_lock(&txq->axq_lock);
    if (edma(sc)) {
        if (txq->axq_depth && !avp) {
            found = 1;
        } else if (txq->axq_depth) {
            uint8_t i = txq->axq_headindex;
            // The head slot is examined before the index is compared, so the walk can go once
            // round the whole ring and stops on returning to the head.
            do {
                LIST_ENTRY* slot = &txq->axq_fifo[i];
                for (LIST_ENTRY* e = slot->Flink; e != slot && !found; e = e->Flink) {
                    kel_buf* bf = kel_buf_of(e);
                    found = bf->bf_node && bf->bf_node->an_avp == avp;
                }
                i = (uint8_t)((i + 1) % KEL_TXFIFO_DEPTH);
            } while (!found && i != txq->axq_headindex);
        }
    } else if (!IsListEmpty(&txq->axq_q)) {
        if (!avp) {
            found = 1;
        } else {
            for (LIST_ENTRY* e = txq->axq_q.Flink; e != &txq->axq_q && !found; e = e->Flink) {
                kel_buf* bf = kel_buf_of(e);
                // Stale buffers are passed over here, since they remain on the list without being
                // pending frames.
                found = !(bf->bf_status & KEL_BUF_STALE) && bf->bf_node && bf->bf_node->an_avp == avp;
            }
        }
    }
    os_spin_unlock(&txq->axq_lock);
    return found;
}

/* ---- set-up and clean-up ------------------------------------------------------------------------------- */

NTSTATUS kel_tx_uapsd_init(kel_dev* sc)
{
    kdl_os_spin_lock_init(&sc->sc_uapsdirqlock);
    InitializeListHead(&sc->sc_uapsdqnulbf);
    sc->sc_uapsdqnuldepth = 0;
    NTSTATUS status =
        kel_descdma_setup(sc, &sc->sc_uapsdqnuldma, &sc->sc_uapsdqnulbf, "uapsd_qnull", kQnullRecords, 1, true, 1);
    if (status != STATUS_SUCCESS) {
        kel_assert_noop("failed to allocate UAPSD QoS NULL tx descriptors: %d\n", status);
        return status;
    }
    const kel_dev_callbacks* cb = cbs(sc);
    for (LIST_ENTRY* e = sc->sc_uapsdqnulbf.Flink; e != &sc->sc_uapsdqnulbf; e = e->Flink) {
        kel_buf* bf = kel_buf_of(e);
        setup_qnull(sc, bf);
        wbuf* buf = cb && cb->uapsd_alloc_qosnull ? cb->uapsd_alloc_qosnull(sc->sc_ieee) : nullptr;
        uint32_t bus = buf ? wbuf_call_dma_map(sc->sc_osdev, buf, 0, nullptr) : 0;
        // A wbuf that failed to map is given back here because it is not yet in bf_mpdu, where the
        // clean-up would find it. Records finished earlier are released by kel_tx_uapsd_cleanup.
        if (!buf || !bus) {
            if (buf)
                MpWbufComplete(sc->sc_osdev, buf);
            kel_assert_noop("failed to allocate UAPSD QoS NULL wbuf\n");
            kel_tx_uapsd_cleanup(sc);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        bf->bf_mpdu = buf;
        bf->bf_buf_addr[0] = bus;
        fill_qnull_desc(sc, bf);
    }
    return STATUS_SUCCESS;
}

void kel_tx_uapsd_cleanup(kel_dev* sc)
{
    // A zero descriptor length is taken to mean that there is no descriptor memory to release.
    if (!sc->sc_uapsdqnuldma.dd_desc_len)
        return;
    // Every record, also those still out on the queue, gives its buffer back.
    for (uint32_t i = 0; sc->sc_uapsdqnuldma.dd_bufptr && i < kQnullRecords; i++) {
        // Records live in chunks of KEL_DESCDMA_CHUNK, so index KEL_DESCDMA_CHUNK is entry 0 of
        // chunk 1. Walking by index rather than along the pool list is what reaches records still
        // queued.
        kel_buf* chunk = sc->sc_uapsdqnuldma.dd_bufptr[i / KEL_DESCDMA_CHUNK];
        if (!chunk)
            break;
        kel_buf* bf = &chunk[i % KEL_DESCDMA_CHUNK];
        wbuf* buf = bf->bf_mpdu;
        if (!buf)
            continue;
        // The mapping is undone while the wbuf is still held; completing it first would give the
        // memory away while still mapped.
        if (buf->methods && buf->methods->unmap_single && bf->bf_buf_addr[0])
            buf->methods->unmap_single(sc->sc_osdev, buf, 0, bf->bf_buf_addr[0]);
        MpWbufComplete(sc->sc_osdev, buf);
        bf->bf_mpdu = nullptr;
    }
    // Comes last, since the loop above still reads the records through dd_bufptr.
    kel_descdma_cleanup(sc, &sc->sc_uapsdqnuldma, &sc->sc_uapsdqnulbf);
}
