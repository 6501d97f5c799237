// The transmit path: a frame from the adapter is prepared (sequence number,
// first rate series, duration, interrupt and clear-destination-mask flags),
// mapped, turned into a chain of buffer records and descriptors, and handed
// to aggregation, U-APSD, a vap's multicast queue or a hardware queue.
#include <cstring>

#include "hal/kel_hal_txtime.h"
#include "lmac/kel_dev_core.h"
#include "kdl/os/win_nwf/mp_wbuf_pool.h"
#include "platform/shared_field.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

namespace {

// Turns a wbuf and its kel_tx_control into descriptors the chip can fetch. kel_tx_start runs
// kel_tx_prepare_frame and then the wbuf's map_tx hook; kel_tx_start_dma takes the mapped
// segments, builds the buffer chain and passes it on. Lists bound for a hardware queue go through
// kel_tx_txqaddbuf_defer, which queues, parks, holds or refuses them. Queue state is guarded by
// axq_lock, and the sending paths call kel_tx_enter before taking that lock and kel_tx_leave after
// dropping it, so a pause can shut them out.
constexpr uint32_t kHdrMin = 24;           // bytes of the 802.11 header read or written here
constexpr uint8_t kFcTypeMask = 0x0C;
constexpr uint8_t kFcTypeCtl = 0x04;
constexpr uint8_t kFcTypeData = 0x08;
constexpr uint8_t kFcSubtypeMask = 0xF0;
constexpr uint8_t kFcSubtypeNull = 0x40;
constexpr uint8_t kFcSubtypeQosNull = 0xC0;
constexpr uint8_t kFc1MoreFrag = 0x04;
constexpr uint8_t kFc1MoreData = 0x20;
constexpr uint8_t kEapolTries = 13;
constexpr uint8_t kFragTries = 13;
constexpr uint8_t kMgmtTries = 4;
constexpr uint32_t kTxPowerMax = 60;
constexpr uint32_t kWbufFlagOwnFrame = 0x2;  // the protocol layer's own sends
constexpr int32_t kVapRefused = 0x3FFFFFF3;

// A device reporting no maps still gets one segment per buffer, and the upper bound keeps slot
// numbers inside bf_buf_addr and bf_buf_len.
uint32_t segs_per_buf(kel_dev* sc)
{
    uint32_t n = sc->sc_num_txmaps;
    return n == 0 ? 1 : (n > KEL_MAX_TX_SEGS ? KEL_MAX_TX_SEGS : n);
}

bool eapol_frame(wbuf* buf) { return (buf->flags & WBUF_FLAG_INTERNAL) != 0; }

// The type sits in bits 2 and 3 of the first header byte: 0x88 masked with 0x0C gives 0x08, a data
// frame, while a beacon's 0x80 gives 0.
bool data_frame(const wbuf* buf) { return buf->data && buf->pktlen > 0 && (buf->data[0] & kFcTypeMask) == kFcTypeData; }

kel_txq* queue_of(kel_dev* sc, int32_t qnum)
{
    if (qnum < 0 || (uint32_t)qnum >= KEL_NUM_TX_QUEUES || !(sc->sc_txqsetup & (1u << qnum)))
        return nullptr;
    return &sc->sc_txq[qnum];
}

kel_dev_vap* vap_of(kel_dev* sc, int32_t if_id)
{
    return (if_id >= 0 && (uint32_t)if_id < KEL_MAX_VAPS) ? sc->sc_vaps[if_id] : nullptr;
}

void call_post_tx(kel_dev* sc, wbuf* buf)
{
    if (buf->methods && buf->methods->post_tx)
        buf->methods->post_tx(sc->sc_osdev, buf);
}

// Takes the tid's next sequence number under the queue lock, writes it into
// the header and calls the post-transmit hook there. True when one was taken.
bool take_seqno(kel_dev* sc, wbuf* buf, kel_tx_control* txctl)
{
    kel_node* an = txctl->an;
    kel_txq* txq = queue_of(sc, txctl->qnum);
    if (!an || txctl->tidno >= KEL_NUM_TIDS || !txq)
        return false;
    kel_tx_tid* tid = &an->an_tx_tid[txctl->tidno];
    bool taken = false;
    kdl_os_spin_lock(&txq->axq_lock);
    const bool defer = sc->sc_config.seqnum_defer != 0;
    // With deferral on, a tid that is aggregating or has an ADDBA pending gets no number here. The
    // test needs the queue lock, because kel_tx_start_dma chooses between the aggregate and normal
    // paths on the same state under it.
    if (!defer || (!(tid->flags & KEL_TID_AGGR_ACTIVE) && !ReadAcquire(&tid->addba_pending))) {
        // The low four bits of this field hold the fragment number, so the sequence number is
        // shifted up: 100 becomes 0x0640, stored as bytes 40 06.
        if (buf->pktlen >= kHdrMin)
            kdl_put_le16(buf->data + 22, (uint16_t)(tid->seq_next << 4));
        txctl->seqno = tid->seq_next;
        KEL_SHARED_ACCESS(tid->seq_next);
        tid->seq_next = (uint16_t)((tid->seq_next + 1) % KEL_SEQ_MAX);
        if (defer)
            txctl->flags2 |= KEL_TXCTL_F2_SEQ_TAKEN;
        // Called before the lock is dropped, so the hooks run in the order the numbers were given
        // out. A hook must not take this queue's lock itself.
        call_post_tx(sc, buf);
        taken = true;
    }
    os_spin_unlock(&txq->axq_lock);
    return taken;
}

// The top bit of a table entry is ignored, so an entry of 0x82 matches a request for 0x02. A
// request of zero, or one the table lacks, falls back to sc_minrateix.
uint8_t fixed_rate_index(kel_dev* sc, const kel_hal_rate_table* rt, uint8_t dot11_rate)
{
    if (dot11_rate) {
        for (uint32_t i = 0; i < rt->rate_count && i < KH_MAX_RATES; i++)
            if ((rt->info[i].dot11_rate & 0x7F) == dot11_rate)
                return (uint8_t)i;
    }
    return sc->sc_minrateix;
}

// Completes a list the queue cannot take while a reset holds transmission;
// the caller has released every lock.
void fail_held_frames(kel_dev* sc, kel_txq* txq, LIST_ENTRY* head)
{
    if (kel_buf* bf = kel_list_first(head))
        kel_tx_fail_frame(sc, txq, bf, head, nullptr);
}

// A list the hold refuses: onto the caller's refused list when it gave one,
// else completed at once with the queue lock released.
void refuse_held(kel_dev* sc, kel_txq* txq, LIST_ENTRY* head, LIST_ENTRY* refused)
{
    if (refused) {
        kel_list_splice_tail(refused, head);
        return;
    }
    // The queue can change while the lock is dropped, so a caller that passes no refused list must
    // not rely on queue state it read before the call.
    os_spin_unlock(&txq->axq_lock);
    fail_held_frames(sc, txq, head);
    kdl_os_spin_lock(&txq->axq_lock);
}

void c3_war_arm(kel_dev* sc, kel_buf* bf)
{
    if (!sc->sc_config.c3_war_enable || !sc->sc_c3_war_timer || !(bf->bf_txflags & KEL_TXCTL_F_DATA))
        return;
    kdl_os_spin_lock(&sc->sc_c3_war_lock);
    // One timer serves all the queues, and callers hold at most their own queue's lock, so the
    // running flag is tested and set under sc_c3_war_lock to start the timer once.
    if ((sc->sc_c3_war_trigger[0] || sc->sc_c3_war_trigger[1]) && !sc->sc_c3_war_running) {
        kel_hal* kh = sc->sc_hal;
        kel_gen_timer_start(sc, sc->sc_c3_war_timer, kh->kh_get_tsf32(kh) + sc->sc_c3_war_value,
                            sc->sc_c3_war_value);
        sc->sc_c3_war_running = 1;
        kel_debug_print(sc, KEL_DBG_XMIT, "%s: sc_c3_war_timer is started!!\n", __func__);
    }
    os_spin_unlock(&sc->sc_c3_war_lock);
}

}  // namespace

// A path counts itself first and backs out while the hold is set, so a pause
// that has seen the count fall to 0 keeps every path out.
void kel_tx_enter(kel_dev* sc)
{
    for (;;) {
        InterlockedIncrement(&sc->sc_tx_inuse);
        if (!sc->sc_tx_hold)
            return;
        InterlockedDecrement(&sc->sc_tx_inuse);
        // The count has been given back by now, so the pause can see zero. A path already inside
        // must not enter a second time: its first count would keep the pause waiting while it
        // spins here for the pause to end.
        while (sc->sc_tx_hold)
            KeStallExecutionProcessor(10);
    }
}

void kel_tx_leave(kel_dev* sc) { InterlockedDecrement(&sc->sc_tx_inuse); }

NTSTATUS kel_tx_start(kel_dev* sc, wbuf* buf, kel_tx_control* txctl)
{
    // A control block used before may still carry this mark, and the failure path below would then
    // give back a number this call did not take.
    if (sc->sc_config.seqnum_defer)
        txctl->flags2 &= ~KEL_TXCTL_F2_SEQ_TAKEN;
    int r = kel_tx_prepare_frame(sc, buf, txctl);
    if (r)
        return r;
    int status = (buf->methods && buf->methods->map_tx) ? buf->methods->map_tx(sc->sc_osdev, buf, 0, txctl)
                                                         : (int)STATUS_UNSUCCESSFUL;
    if (status == 0)
        return STATUS_SUCCESS;

    // Not mapped: the sequence number goes back to the tid.
    kel_txq* txq = queue_of(sc, txctl->qnum);
    if ((txctl->flags2 & KEL_TXCTL_F2_AMPDU) && (kel_dev_flags(sc) & KEL_F_TX_AGGR) && txctl->an &&
        txctl->tidno < KEL_NUM_TIDS && txq) {
        const bool defer = sc->sc_config.seqnum_defer != 0;
        if (!defer || (txctl->flags2 & KEL_TXCTL_F2_SEQ_TAKEN)) {
            kel_tx_tid* tid = &txctl->an->an_tx_tid[txctl->tidno];
            kdl_os_spin_lock(&txq->axq_lock);
            // Steps back by one without going below zero: adding KEL_SEQ_MAX - 1 before the modulo
            // turns 5 into 4 and 0 into KEL_SEQ_MAX - 1.
            tid->seq_next = (uint16_t)((tid->seq_next + KEL_SEQ_MAX - 1) % KEL_SEQ_MAX);
            os_spin_unlock(&txq->axq_lock);
            if (defer)
                kel_debug_print(sc, KEL_DBG_XMIT, "%s: reclaim txctl->seqno %d, tid->seq_next %d\n", __func__,
                                txctl->seqno, tid->seq_next);
        }
    }
    return (NTSTATUS)status;
}

// Chooses the first rate series by kind of frame: group data gets the multicast rate, unicast data
// is left zeroed by that choice, and the rest gets a fixed rate with a try count of its own.
// Header fields are written here because kel_tx_start maps the frame straight afterwards.
int kel_tx_prepare_frame(kel_dev* sc, wbuf* buf, kel_tx_control* txctl)
{
    txctl->sc = sc;
    txctl->eapol = 0;
    const kel_hal_rate_table* rt = sc->sc_currates;
    if (!rt) {
        kel_assert_noop("no rate table, mode %u", sc->sc_curmode);
        return 0;
    }
    std::memset(txctl->rates, 0, sizeof txctl->rates);
    uint8_t* hdr = buf->data;
    const bool has_hdr = hdr && buf->pktlen >= kHdrMin;
    const bool is_data = (txctl->flags & KEL_TXCTL_F_DATA) != 0;
    const bool fixed = (txctl->flags & KEL_TXCTL_F_FIXED_RATE) != 0;
    bool seq_taken = false;

    if (is_data && !fixed) {
        if (txctl->flags & KEL_TXCTL_F_GROUP) {
            txctl->rates[0].rix = kel_rate_index_by_kbps(rt, txctl->mcast_rate);
            // Group frames are not acknowledged, so the chip would have no sign of failure to
            // repeat them on.
            txctl->rates[0].tries = 1;
        } else {
            txctl->tidno = buf->tid;
            if ((txctl->flags2 & KEL_TXCTL_F2_AMPDU) && (kel_dev_flags(sc) & KEL_F_TX_AGGR) &&
                !(txctl->desc_flags & KEL_TXDESC_NO_SEQ) && txctl->tidno < KEL_NUM_TIDS)
                seq_taken = take_seqno(sc, buf, txctl);
        }
    } else {
        if (eapol_frame(buf)) {
            txctl->tidno = buf->tid;
            txctl->eapol = 1;
            // An EAPOL frame is not aggregated but still draws its number from the tid, so that it
            // stays in one sequence with the tid's data frames.
            if (txctl->tidno < KEL_NUM_TIDS)
                seq_taken = take_seqno(sc, buf, txctl);
        } else {
            txctl->tidno = KEL_NUM_TIDS - 1;
        }
        txctl->rates[0].rix = fixed_rate_index(sc, rt, txctl->fixed_rate);
        if (txctl->eapol) {
            txctl->rates[0].tries = sc->sc_config.eapol_tries ? sc->sc_config.eapol_tries : kEapolTries;
            txctl->flags2 &= ~KEL_TXCTL_F2_AMPDU;  // never aggregated
        } else if (buf->flags & kWbufFlagOwnFrame) {
            txctl->rates[0].tries = sc->sc_config.data_tries;
        } else {
            txctl->rates[0].tries = sc->sc_config.mgmt_tries ? sc->sc_config.mgmt_tries : kMgmtTries;
        }
        // The timestamp is the first eight bytes after the header, lowest byte first, and the
        // length test makes sure they exist. An av_tsfadjust of 3 gives 3072, or 0x0C00, stored as
        // 00 0C and six zero bytes; without a vap the field is zero.
        if (txctl->atype == KEL_ATYPE_PROBE_RESP && buf->pktlen >= kHdrMin + 8) {
            kel_dev_vap* avp = vap_of(sc, txctl->if_id);
            uint64_t ts = avp ? avp->av_tsfadjust * 1024 : 0;
            for (int i = 0; i < 8; i++)
                hdr[kHdrMin + i] = (uint8_t)(ts >> (8 * i));
        }
        if (txctl->desc_flags & (KEL_TXDESC_RTSENA | KEL_TXDESC_CTSENA))
            txctl->rates[0].flags |= KEL_RC_RTS_CTS;
    }
    // A frame that took a number had its hook called inside take_seqno, so calling it again here
    // would run it twice.
    if (!seq_taken)
        call_post_tx(sc, buf);

    // Duration field.
    const uint8_t fc0 = has_hdr ? hdr[0] : 0;
    const uint8_t rix0 = txctl->rates[0].rix < KH_MAX_RATES ? txctl->rates[0].rix : 0;
    const bool sp = (txctl->flags & KEL_TXCTL_F_SHORT_PREAMBLE) != 0;
    if (has_hdr && !(txctl->desc_flags & KEL_TXDESC_NOACK) && (fc0 & kFcTypeMask) != kFcTypeCtl) {
        uint32_t dur = sp ? rt->info[rix0].sp_ack_duration : rt->info[rix0].lp_ack_duration;
        // When another fragment follows, the medium is reserved for this acknowledgement, the next
        // fragment and its acknowledgement. With a 44 microsecond acknowledgement and 300 for the
        // next fragment, the field is 2 * 44 + 300 = 388.
        if (hdr[1] & kFc1MoreFrag)
            dur = 2 * dur + kel_hal_computetxtime(sc->sc_hal, rt, txctl->nextfraglen, rix0, sp);
        kdl_put_le16(hdr + 2, (uint16_t)dur);
    }
    if (txctl->flags2 & KEL_TXCTL_F2_FRAG) {
        for (uint32_t i = 1; i < KEL_NUM_RATE_SERIES; i++)
            std::memset(&txctl->rates[i], 0, sizeof txctl->rates[i]);
        txctl->rates[0].tries = kFragTries;
    }

    kel_txq* txq = queue_of(sc, txctl->qnum);
    const bool swr = txctl->an && txctl->an->an_swrenabled;
    // Without software retry each frame clears the destination mask by itself. With it, the flag
    // is set just on request, here from the queue or later in kel_tx_modify_cleardestmask.
    if (!swr)
        txctl->desc_flags |= KEL_TXDESC_CLRDMASK;
    const bool count_intr = txq && !(txctl->flags2 & KEL_TXCTL_F2_UAPSD);
    // The interrupt count and the clear-destination flag in one hold.
    if (txq && (count_intr || swr)) {
        kdl_os_spin_lock(&txq->axq_lock);
        // Spreads completion interrupts over several frames: with a period of 8, seven frames pass
        // without a request, the eighth asks for one and the count restarts at zero.
        if (count_intr && ++txq->axq_intrcnt >= sc->sc_txintrperiod) {
            txctl->desc_flags |= KEL_TXDESC_INTREQ;
            txq->axq_intrcnt = 0;
        }
        if (swr && (txq->axq_flags & KEL_TXQ_F_CLEARDEST)) {
            txctl->desc_flags |= KEL_TXDESC_CLRDMASK;
            // Other frames carry the flag too but leave the queue's request standing, so the next
            // data frame still gets it.
            if (is_data)
                txq->axq_flags &= ~KEL_TXQ_F_CLEARDEST;
        }
        os_spin_unlock(&txq->axq_lock);
    }

    const uint8_t subtype = fc0 & kFcSubtypeMask;
    if (has_hdr && (fc0 & kFcTypeMask) == kFcTypeData && subtype != kFcSubtypeNull && subtype != kFcSubtypeQosNull)
        kel_led_report_traffic(&sc->sc_led_control, buf->pktlen);
    if (sp)
        sc->sc_stats.ast_tx_shortpre++;
    if (txctl->desc_flags & KEL_TXDESC_NOACK)
        sc->sc_stats.ast_tx_noack++;
    return 0;
}

// On failure the buffers taken here go back detached from buf, so the frame itself is not
// released. On success the key hold passes to the first buffer through bf_keyref. an_active_tx_cnt
// is raised just for the time spent in here, and each exit taken after the increment has to lower
// it again.
NTSTATUS kel_tx_start_dma(wbuf* buf, const MP_TX_FRAGMENT* segs, uint32_t nsegs, kel_tx_control* txctl)
{
    kel_dev* sc = txctl->sc;
    kel_hal* kh = sc->sc_hal;
    kel_node* an = txctl->an;
    LIST_ENTRY bf_head;
    InitializeListHead(&bf_head);
    kel_buf* bf = nullptr;
    kel_buf* first = nullptr;
    kel_buf* prev = nullptr;
    kel_txq* txq = nullptr;
    kel_dev_vap* avp = nullptr;
    bool use_mcastq = false;
    uint32_t qnum = 0;
    const uint32_t per_buf = segs_per_buf(sc);

    // Frames already waiting on the tid are scheduled first, so that the EAPOL frame, which skips
    // aggregation, does not overtake them. This runs before any lock is taken, since the call
    // takes the queue lock itself.
    if (txctl->eapol)
        kel_tx_eapol_sched_tid(buf, txctl);
    // A frame the chip seals holds its key slot until it completes; one whose
    // key is gone (or going) is refused, never sent with a cleared entry.
    const bool keyed = txctl->keytype != 0 && txctl->keyix < KEL_KEYMAX;
    if (keyed && !kel_key_tx_hold(sc, txctl->keyix))
        return STATUS_UNSUCCESSFUL;
    if (an && (an->an_flags & KEL_NODE_LEFT) && data_frame(buf)) {
        if (keyed)
            kel_key_tx_release(sc, txctl->keyix);
        return STATUS_UNSUCCESSFUL;
    }
    if (an) {
        // Counted before the flag is tested: a cleanup that sets KEL_NODE_CLEAN and then finds the
        // count at zero cannot miss a frame on its way in, because that frame will see the flag
        // and back out.
        InterlockedIncrement(&an->an_active_tx_cnt);
        if ((an->an_flags & KEL_NODE_CLEAN) && !(txctl->flags2 & KEL_TXCTL_F2_PASS_CLEANUP)) {
            InterlockedDecrement(&an->an_active_tx_cnt);
            if (keyed)
                kel_key_tx_release(sc, txctl->keyix);
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (txctl->flags & KEL_TXCTL_F_GROUP) {
        avp = vap_of(sc, txctl->if_id);
        // Once group frames are waiting in the vap's queue, later ones join them even without the
        // flag, or they would go out ahead of older frames.
        use_mcastq = avp && ((txctl->flags2 & KEL_TXCTL_F2_MCASTQ) || avp->av_mcastq.axq_depth);
    }
    txq = queue_of(sc, txctl->qnum);
    if (!txq || (use_mcastq && !sc->sc_cabq))
        goto fail;
    qnum = use_mcastq ? sc->sc_cabq->axq_qnum : txq->axq_qnum;

    for (uint32_t i = 0; i < nsegs; i++) {
        if (!bf || bf->bf_avail == 0) {
            bf = kel_txbuf_take(sc);
            if (!bf) {
                kel_debug_print(sc, KEL_DBG_XMIT, "%s no more kel bufs. num phys frags %d \n", __func__, nsegs);
                goto fail;
            }
            if (bf->bf_avail > per_buf)
                bf->bf_avail = (uint16_t)per_buf;
            InsertTailList(&bf_head, &bf->bf_list);
        }
        // Slots fill from 0 upwards as bf_avail falls. With four slots per buffer, bf_avail of 4
        // gives slot 0 and 3 gives slot 1; six segments take one full buffer and two slots of a
        // second.
        const uint32_t slot = per_buf - bf->bf_avail;
        bf->bf_buf_addr[slot] = (uint32_t)segs[i].PhysicalAddress;
        bf->bf_buf_len[slot] = segs[i].Length;
        bf->bf_avail--;
        const bool last_seg = i + 1 == nsegs;
        if (!last_seg && bf->bf_avail > 0)
            continue;

        // Finish this buffer.
        bf->bf_keytype = txctl->keytype;
        bf->bf_frmlen = txctl->frmlen;
        bf->bf_tidno = txctl->tidno;
        bf->bf_txflags = txctl->flags;
        bf->bf_qnum = qnum;
        bf->bf_flags = txctl->desc_flags;
        std::memcpy(bf->bf_rcs, txctl->rates, sizeof bf->bf_rcs);
        bf->bf_node = an;
        bf->bf_mpdu = buf;
        bf->bf_txpower = txctl->txpower;
        bf->bf_vdata = buf->data;
        kh->kh_set_desc_link(kh, bf->bf_desc, 0);
        // The frame-wide settings go into the first descriptor. Later ones are linked from their
        // predecessor and are filled with a reference to the first.
        if (!first) {
            first = bf;
            kh->kh_set_11n_tx_desc(kh, bf->bf_desc, txctl->frmlen, txctl->atype,
                                   txctl->txpower < kTxPowerMax ? txctl->txpower : kTxPowerMax, txctl->keyix,
                                   txctl->keytype, txctl->desc_flags);
            kh->kh_fill_tx_desc(kh, bf->bf_desc, bf->bf_buf_addr, bf->bf_buf_len, 0, qnum, txctl->keytype, true,
                                last_seg, bf->bf_desc);
        } else {
            kh->kh_set_desc_link(kh, prev->bf_desc, bf->bf_daddr);
            kh->kh_fill_tx_desc(kh, bf->bf_desc, bf->bf_buf_addr, bf->bf_buf_len, 0, qnum, txctl->keytype, false,
                                last_seg, first->bf_desc);
        }
        prev = bf;
    }
    if (!first)
        goto fail;
    if (sc->sc_config.c3_war_enable && (txctl->flags & KEL_TXCTL_F_DATA))
        InterlockedIncrement(&sc->sc_c3_war_outstanding);
    first->bf_lastfrm = prev;
    // Stored one higher than the slot number so that 0 can mean no key: slot 0 is kept as 1, and
    // kel_tx_txqaddbuf_defer subtracts the one again.
    first->bf_keyref = keyed ? txctl->keyix + 1 : 0;
    if (txctl->flags2 & KEL_TXCTL_F2_AMPDU)
        first->bf_state_flags |= KEL_BUFS_AMPDU_OK;
    else
        first->bf_state_flags &= ~KEL_BUFS_AMPDU_OK;

    // The node is marked before its data is dropped, so data frames arriving afterwards are turned
    // away at the top of this function instead of refilling the queues. This frame is past that
    // test and still goes out.
    if (an && (txctl->flags2 & KEL_TXCTL_F2_ENDS_LINK)) {
        kdl_os_spin_lock(&an->an_swr_lock);
        an->an_flags |= KEL_NODE_LEFT;
        os_spin_unlock(&an->an_swr_lock);
        kel_tx_node_drop_data(sc, an);
    }

    if (txctl->flags2 & KEL_TXCTL_F2_UAPSD) {
        kel_tx_queue_uapsd(sc, txq, &bf_head, txctl);
        if (an)
            InterlockedDecrement(&an->an_active_tx_cnt);
        return STATUS_SUCCESS;
    }

    // Entering can spin for as long as the hold lasts, so it is done before axq_lock is taken and
    // not under it.
    kel_tx_enter(sc);
    kdl_os_spin_lock(&txq->axq_lock);
    if ((txctl->flags2 & KEL_TXCTL_F2_AMPDU) && (kel_dev_flags(sc) & KEL_F_TX_AGGR) && an &&
        txctl->tidno < KEL_NUM_TIDS) {
        kel_tx_tid* tid = &an->an_tx_tid[txctl->tidno];
        if ((tid->flags & KEL_TID_AGGR_ACTIVE) || ReadAcquire(&tid->addba_pending))
            kel_tx_enqueue_aggr(sc, txq, tid, &bf_head, txctl);
        else
            kel_tx_enqueue_normal(sc, txq, tid, &bf_head, txctl);
    } else {
        first->bf_lastbf = prev;
        first->bf_nframes = 1;
        // kel_tx_prepare_frame files frames like this under the last tid, so the tid the frame is
        // about is put back from the wbuf.
        if (txctl->flags & KEL_TXCTL_F_BAR)
            first->bf_tidno = buf->tid;
        if (!use_mcastq) {
            kel_tx_tid* tid = (an && txctl->tidno < KEL_NUM_TIDS) ? &an->an_tx_tid[txctl->tidno] : nullptr;
            kel_tx_enqueue_normal(sc, txq, tid, &bf_head, txctl);
        } else {
            // The use count goes up before av_stopping is read, so a vap that sets the flag and
            // then waits for the count to reach zero cannot have its queue used behind its back.
            InterlockedIncrement(&avp->av_beacon_cabq_use_count);
            if (avp->av_stopping || !avp->av_bcbuf) {
                InterlockedDecrement(&avp->av_beacon_cabq_use_count);
                os_spin_unlock(&txq->axq_lock);
                kel_tx_leave(sc);
                // The shared exit below does not know about the queue lock, the enter count or
                // this outstanding count, so the three are undone before jumping there.
                if (sc->sc_config.c3_war_enable && (txctl->flags & KEL_TXCTL_F_DATA))
                    InterlockedDecrement(&sc->sc_c3_war_outstanding);
                goto fail;
            }
            kel_tx_set_rate(sc, first);
            kdl_os_spin_lock(&avp->av_mcastq.axq_lock);
            kel_tx_mcastqaddbuf_internal(sc, &avp->av_mcastq, &bf_head);
            os_spin_unlock(&avp->av_mcastq.axq_lock);
            InterlockedDecrement(&avp->av_beacon_cabq_use_count);
        }
    }
    os_spin_unlock(&txq->axq_lock);
    kel_tx_leave(sc);
    if (an)
        InterlockedDecrement(&an->an_active_tx_cnt);
    return STATUS_SUCCESS;

fail:
    if (keyed)
        kel_key_tx_release(sc, txctl->keyix);
    // The buffers are cut loose from the frame and the key first: the frame stays with the caller,
    // and the key hold was released just above and must not be released again through bf_keyref.
    for (LIST_ENTRY* e = bf_head.Flink; e != &bf_head; e = e->Flink) {
        kel_buf_of(e)->bf_mpdu = nullptr;
        kel_buf_of(e)->bf_keyref = 0;
    }
    kel_txbuf_return_list(sc, &bf_head);
    sc->sc_stats.ast_tx_nobuf++;
    if (txctl->qnum >= 0 && (uint32_t)txctl->qnum < KEL_NUM_TX_QUEUES)
        sc->sc_stats.ast_txq_fail[txctl->qnum]++;
    if (an)
        InterlockedDecrement(&an->an_active_tx_cnt);
    return STATUS_INSUFFICIENT_RESOURCES;
}

// With no refused list given, a refused frame is completed inside this call, which drops axq_lock
// and takes it again on the way.
NTSTATUS kel_tx_txqaddbuf(kel_dev* sc, kel_txq* txq, LIST_ENTRY* head)
{
    return kel_tx_txqaddbuf_defer(sc, txq, head, nullptr);
}

// The caller holds axq_lock on entry and again on return, but not while the frames complete. The
// refused list must therefore be private to the caller.
void kel_tx_fail_held(kel_dev* sc, kel_txq* txq, LIST_ENTRY* refused)
{
    if (IsListEmpty(refused))
        return;
    os_spin_unlock(&txq->axq_lock);
    while (kel_buf* bf = kel_list_first(refused)) {
        // One refused list: a frame or an aggregate, its last buffer marked.
        LIST_ENTRY one;
        InitializeListHead(&one);
        kel_list_cut_to_tail(&one, refused, bf->bf_lastbf ? bf->bf_lastbf : kel_list_last(refused));
        fail_held_frames(sc, txq, &one);
    }
    kdl_os_spin_lock(&txq->axq_lock);
}

// The caller holds axq_lock. STATUS_SUCCESS means the list has been dealt with: queued, parked
// behind a retry, held for a reset, or refused. An error status leaves the buffers on head, and
// the caller has to complete them, as kel_tx_drain_sxmitq does.
NTSTATUS kel_tx_txqaddbuf_defer(kel_dev* sc, kel_txq* txq, LIST_ENTRY* head, LIST_ENTRY* refused)
{
    kel_hal* kh = sc->sc_hal;
    kel_buf* bf = kel_list_first(head);
    if (!txq || !bf)
        return STATUS_SUCCESS;
    kel_node* an = bf->bf_node;

    // A frame whose key was removed while it waited does not reach the chip.
    if (bf->bf_keyref && kel_key_retiring(sc, bf->bf_keyref - 1)) {
        refuse_held(sc, txq, head, refused);
        return STATUS_SUCCESS;
    }

    // Behind a frame being retried in software the frame waits its turn.
    if (!(bf->bf_state_flags & KEL_BUFS_SWRETRIED) && !(bf->bf_status & KEL_BUF_RETRY) && an &&
        an->an_total_swrtx_pendfrms && !(an->an_flags & KEL_NODE_SWR_FLUSH)) {
        kdl_os_spin_lock(&an->an_swr_lock);
        kel_list_splice_tail(&an->an_softxmit_q, head);
        an->an_softxmit_qdepth++;
        os_spin_unlock(&an->an_swr_lock);
        kel_debug_print(sc, KEL_DBG_XMIT, "%s: Queued to SxQ SeqNo %d an_softxmit_qdepth %d an_total_swrtx_pendfrms %d\n",
                        __func__, bf->bf_seqno, an->an_softxmit_qdepth, an->an_total_swrtx_pendfrms);
        return STATUS_SUCCESS;
    }
    c3_war_arm(sc, bf);

    if (kel_dev_flags3(sc) & KEL_F3_EDMA) {
        if (txq->axq_depth >= KEL_TXFIFO_DEPTH) {
            kel_debug_print(sc, KEL_DBG_XMIT, "[%d] TXQ MAX DEPTH!!!\n", txq->axq_qnum);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (ReadAcquire(&sc->sc_hold_reset) || ReadAcquire(&sc->sc_reset_queue)) {
            kel_debug_print(sc, KEL_DBG_XMIT, "%s hold_reset %d, reset_queue %d wbuf %p return fail\n", __func__,
                            (int)ReadAcquire(&sc->sc_hold_reset), (int)ReadAcquire(&sc->sc_reset_queue),
                            (void*)bf->bf_mpdu);
            refuse_held(sc, txq, head, refused);
            return STATUS_SUCCESS;
        }
        // Each FIFO slot holds one whole list, which the chip is given by its first address
        // without a link to the list before. The tail index names the next slot and wraps to 0
        // after KEL_TXFIFO_DEPTH - 1.
        LIST_ENTRY* slot = &txq->axq_fifo[txq->axq_tailindex];
        if (!IsListEmpty(slot)) {
            // A slot the chip still owns is never overwritten.
            kel_assert_noop("txq_concat err\n");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        kel_list_splice_tail(slot, head);
        txq->axq_tailindex = (uint8_t)((txq->axq_tailindex + 1) % KEL_TXFIFO_DEPTH);
        txq->axq_depth++;
        txq->axq_totalqueued++;
        kh->kh_set_tx_dp(kh, txq->axq_qnum, bf->bf_daddr);
        return STATUS_SUCCESS;
    }

    // The hold flag is tested and the count raised under one lock. A reset that sets the flag
    // under this lock then either sees the count of a path already past the test, or knows the
    // path will turn back.
    kdl_os_spin_lock(&sc->sc_txrx_lock);
    if (ReadAcquire(&sc->sc_hold_reset)) {
        // With sc_reset_queue set, the frames are kept on the queue's held list; with the hold
        // alone they are refused.
        if (ReadAcquire(&sc->sc_reset_queue)) {
            kel_tx_hold_frames(sc, txq->axq_qnum, head);
            os_spin_unlock(&sc->sc_txrx_lock);
        } else {
            kel_debug_print(sc, KEL_DBG_XMIT, "%s hold_reset %d, reset_queue %d wbuf %p return fail\n", __func__,
                            (int)ReadAcquire(&sc->sc_hold_reset), (int)ReadAcquire(&sc->sc_reset_queue),
                            (void*)bf->bf_mpdu);
            // Released before refusing, because refuse_held may complete the frame and retake
            // axq_lock, which is ordered outside this lock.
            os_spin_unlock(&sc->sc_txrx_lock);
            refuse_held(sc, txq, head, refused);
        }
        return STATUS_SUCCESS;
    }
    InterlockedIncrement(&sc->sc_txaddbuf_cnt);
    os_spin_unlock(&sc->sc_txrx_lock);
    _kel_tx_txqaddbuf(sc, txq, head);
    InterlockedDecrement(&sc->sc_txaddbuf_cnt);
    return STATUS_SUCCESS;
}

NTSTATUS _kel_tx_txqaddbuf(kel_dev* sc, kel_txq* txq, LIST_ENTRY* head)
{
    kel_buf* bf = txq ? kel_list_first(head) : nullptr;
    if (!bf)
        return STATUS_SUCCESS;
    kel_hal* kh = sc->sc_hal;
    // The last buffer is looked up before the splice, which moves the buffers off head.
    kel_buf* last = kel_list_last(head);
    kel_list_splice_tail(&txq->axq_q, head);
    txq->axq_depth++;
    txq->axq_totalqueued++;
    txq->axq_lastbf = last;
    kel_debug_print(sc, KEL_DBG_XMIT, "%s: txq depth = %d\n", __func__, txq->axq_depth);
    // With an earlier list on the queue, the new one is joined by writing its address into the
    // link word of the last descriptor. Without one, the queue's descriptor pointer is set
    // instead.
    if (txq->axq_link) {
        *(uint32_t*)txq->axq_link = bf->bf_daddr;
        kel_debug_print(sc, KEL_DBG_XMIT, "%s: link[%u] (%p)=%llx (%p)\n", __func__, txq->axq_qnum, txq->axq_link,
                        (unsigned long long)bf->bf_daddr, (void*)bf->bf_desc);
    } else {
        kh->kh_set_tx_dp(kh, txq->axq_qnum, bf->bf_daddr);
        kel_debug_print(sc, KEL_DBG_XMIT, "%s: TXDP[%u] = %llx (%p)\n", __func__, txq->axq_qnum,
                        (unsigned long long)bf->bf_daddr, (void*)bf->bf_desc);
    }
    uint32_t* link = nullptr;
    kh->kh_get_desc_link_ptr(kh, last->bf_desc, &link);
    txq->axq_link = link;
    // Started after the link or pointer is in place, and also for a queue already running, since
    // the chip may have stopped at the old end of the chain.
    kh->kh_start_tx_dma(kh, txq->axq_qnum);
    return STATUS_SUCCESS;
}

void kel_tx_hold_frames(kel_dev* sc, uint32_t qnum, LIST_ENTRY* head)
{
    if (qnum >= KEL_NUM_TX_QUEUES)
        return;
    // The held list has its own lock, taken here inside axq_lock and sc_txrx_lock when called from
    // kel_tx_txqaddbuf_defer.
    kel_txq_held* held = &sc->sc_txq_held[qnum];
    kdl_os_spin_lock(&held->lock);
    kel_list_splice_tail(&held->list, head);
    os_spin_unlock(&held->lock);
}

void kel_tx_mcastqaddbuf_internal(kel_dev* sc, kel_txq* txq, LIST_ENTRY* head)
{
    kel_hal* kh = sc->sc_hal;
    kel_buf* first = kel_list_first(head);
    if (!first)
        return;
    kel_buf* last = kel_list_last(head);
    // Interrupts stay masked while the list, its tail and the link are out of step, and the last
    // line restores the device's mask. The empty-list return has to come before this point. The
    // caller holds the queue's axq_lock.
    kh->kh_set_interrupts(kh, 0, false);
    if (txq->axq_depth && txq->axq_lastbf) {
        // The group frame before this one tells the stations more follows.
        uint8_t* hdr = (uint8_t*)txq->axq_lastbf->bf_vdata;
        if (hdr)
            hdr[1] |= kFc1MoreData;
    }
    kel_list_splice_tail(&txq->axq_q, head);
    txq->axq_depth++;
    txq->axq_totalqueued++;
    txq->axq_lastbf = last;
    // axq_link means different things in the two modes: with EDMA it is the last descriptor
    // itself, otherwise the address of that descriptor's link word. In both, null means there is
    // no earlier list to join.
    if (kel_dev_flags3(sc) & KEL_F3_EDMA) {
        if (txq->axq_link)
            kh->kh_set_desc_link(kh, txq->axq_link, first->bf_daddr);
        txq->axq_link = last->bf_desc;
    } else {
        if (txq->axq_link)
            *(uint32_t*)txq->axq_link = first->bf_daddr;
        uint32_t* link = nullptr;
        kh->kh_get_desc_link_ptr(kh, last->bf_desc, &link);
        txq->axq_link = link;
    }
    kh->kh_set_interrupts(kh, kel_dev_imask(sc), false);
}

// A vap that is stopping or has no beacon buffer refuses the list, and head is left untouched for
// the caller. The use count brackets the whole operation, as in kel_tx_start_dma.
int32_t kel_tx_vap_mcastq_add(kel_dev* sc, kel_dev_vap* avp, LIST_ENTRY* head)
{
    InterlockedIncrement(&avp->av_beacon_cabq_use_count);
    if (avp->av_stopping || !avp->av_bcbuf) {
        InterlockedDecrement(&avp->av_beacon_cabq_use_count);
        return kVapRefused;
    }
    kdl_os_spin_lock(&avp->av_mcastq.axq_lock);
    kel_tx_mcastqaddbuf_internal(sc, &avp->av_mcastq, head);
    os_spin_unlock(&avp->av_mcastq.axq_lock);
    InterlockedDecrement(&avp->av_beacon_cabq_use_count);
    return 0;
}

void kel_tx_eapol_sched_tid(wbuf* buf, kel_tx_control* txctl)
{
    kel_dev* sc = txctl->sc;
    kel_node* an = txctl->an;
    if (!an || buf->tid >= KEL_NUM_TIDS)
        return;
    kel_tx_tid* tid = &an->an_tx_tid[buf->tid];
    // The queue comes from the access category the tid is attached to; a tid with none yet falls
    // back to the category its number maps to.
    const int32_t qnum = tid->ac ? (int32_t)tid->ac->qnum : kel_tx_ac_qnum(sc, kel_tid_to_ac(buf->tid));
    kel_txq* txq = queue_of(sc, qnum);
    if (!txq)
        return;
    kel_tx_enter(sc);
    kdl_os_spin_lock(&txq->axq_lock);
    // A null Flink is a list head that was not set up. IsListEmpty would report it as holding
    // entries, since null differs from the head's own address, so it is tested first.
    if (!tid->paused && tid->buf_q.Flink && !IsListEmpty(&tid->buf_q))
        kel_tx_sched_tid_now(sc, tid);
    os_spin_unlock(&txq->axq_lock);
    kel_tx_leave(sc);
}
