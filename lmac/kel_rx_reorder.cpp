// Receive reorder: the recipient side of block-ack agreements. Per node and
// tid a 128-slot buffer holds QoS data frames of an agreement until they can
// leave in sequence order, a block-ack request moves the window, or a held
// frame has waited the access category's time-out. Frames leave through the
// protocol layer's rx_deliver callback, under the tid's lock.
#include <cstring>

#include "lmac/kel_aggr.h"
#include "lmac/kel_dev_core.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

namespace {

constexpr uint32_t kQosOffset3 = 24;      // QoS control of a three-address frame
constexpr uint32_t kQosOffset4 = 30;      // and of a four-address frame
constexpr uint32_t kBarCtlOffset = 16;    // BAR control
constexpr uint32_t kBarSsnOffset = 18;    // BAR starting sequence control
constexpr uint8_t kFcBar = 0x84;
constexpr uint8_t kFcQosData = 0x88;
constexpr uint8_t kFc1ToFromDs = 0x03;
constexpr uint8_t kFc1Protected = 0x40;

// Frees the frame, so a caller must return at once without touching it again.
int32_t drop(kel_dev* sc, wbuf* buf)
{
    sc->sc_aggr_stats.rx_drops++;
    MpWbufFree(buf);
    return -1;
}

// The frame is given away in either case: freed when there is no callback, otherwise handed to
// rx_deliver.
int32_t deliver(kel_dev* sc, kel_node* an, wbuf* buf, kel_rx_ind* ind)
{
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    if (!cb || !cb->rx_deliver) {
        MpWbufFree(buf);
        return -1;
    }
    return cb->rx_deliver(an->an_node, buf, ind);
}

// Empties the slot and hands its frame up; nothing for an empty slot.
void deliver_slot(kel_dev* sc, kel_rx_tid* rt, kel_rxbuf_entry* e)
{
    wbuf* buf = e->wbuf_;
    if (!buf)
        return;
    // The slot is emptied before the callback runs. The indication record is passed by pointer
    // into the slot, so it holds only until the slot is used again.
    e->wbuf_ = nullptr;
    sc->sc_aggr_stats.rx_delivered++;
    deliver(sc, rt->node, buf, &e->rx_ind);
}

// Hands up the frames that are in order at the window start. Lock held.
void release_in_order(kel_dev* sc, kel_rx_tid* rt)
{
    // The slot at baw_head stands for sequence number seq_next, so the two must move together.
    // Equal head and tail mean that nothing is held; an empty slot at the head is a gap that stops
    // the release.
    while (rt->baw_head != rt->baw_tail && rt->rxbuf[rt->baw_head].wbuf_) {
        kel_rxbuf_entry* e = &rt->rxbuf[rt->baw_head];
        rt->baw_head = kel_baw_inc(rt->baw_head);
        rt->seq_next = (uint16_t)kel_seq_inc(rt->seq_next);
        deliver_slot(sc, rt, e);
    }
}

// The time-out is in milliseconds, as kel_rx_timer compares it with os_get_timestamp_ms
// differences.
uint32_t rx_timeout_of(kel_dev* sc, uint32_t tid) { return sc->sc_rx_timeout[kel_tid_to_ac(tid)]; }

// Works by pointer difference, so rt must be an element of this node's own array.
uint32_t tid_of(kel_node* an, kel_rx_tid* rt) { return (uint32_t)(rt - an->an_rx_tid); }

// Bytes 1 to 5 must match exactly, while the first byte is compared only in the bits set in the
// BSSID mask. With mask 0xFD, first bytes 0x00 and 0x02 count as the same address.
bool addr_is_mine(kel_dev* sc, const uint8_t* a1)
{
    for (int i = 1; i < 6; i++)
        if (a1[i] != sc->sc_myaddr[i])
            return false;
    return ((a1[0] ^ sc->sc_myaddr[0]) & sc->sc_bssidmask[0]) == 0;
}

}  // namespace

/* ---- ADDBA exchange, recipient side ------------------------------------------------------- */

uint32_t kel_addba_request_process(kel_dev* sc, kel_node* an, uint8_t token, uint16_t ba_params, uint16_t,
                                   uint16_t start_seq)
{
    // The outcome is stored in the tid for kel_addba_response_setup to read; the return value is 0
    // even for a refusal.
    const uint32_t t = (ba_params >> KEL_BAPS_TID_SHIFT) & 0xF;
    kel_rx_tid* rt = &an->an_rx_tid[t];
    kdl_os_spin_lock(&rt->lock);
    if (!(kel_dev_flags(sc) & KEL_F_RX_AGGR)) {
        rt->status_code = KEL_ADDBA_STATUS_DECLINED;
    } else if (rt->forced_status) {
        rt->status_code = rt->forced_status;
    } else {
        // Frames may still be held after slot 60 cleared the agreement: they
        // go up before the buffer starts over.
        if (rt->rxbuf) {
            kel_internal_timer_cancel(&rt->timer);
            kel_rx_flush_tid(sc, rt, false);
            rt->agreement_up = 0;
        }
        const uint16_t bufsz = (uint16_t)(ba_params >> KEL_BAPS_BUFSZ_SHIFT);
        // A size of 0 leaves the choice to the recipient. The window is only ever lowered here and
        // stays lowered for later agreements: after a request for 32, one for 64 does not widen
        // it.
        if (bufsz && bufsz < rt->baw_size)
            rt->baw_size = bufsz;
        // The low four bits are the fragment number: 0x1230 starts the window at 0x123.
        rt->seq_next = (uint16_t)(start_seq >> 4);
        rt->status_code = 0;
        rt->ba_params = (uint16_t)(KEL_BAPS_POLICY_IMMEDIATE | (rt->baw_size << KEL_BAPS_BUFSZ_SHIFT));
        rt->ba_timeout = 0;
        kel_debug_print(sc, KEL_DBG_XMIT, "%s: Allcating rxbuffer for TID %d\n", __func__, (int)t);
        // The buffer outlives an agreement and is used again by the next one. Clearing it below
        // loses no frames, because the flush above has emptied it.
        if (!rt->rxbuf) {
            kdl_mem_handle* mem = sc->sc_osdev ? sc->sc_osdev->MemoryHandle : nullptr;
            rt->rxbuf = (kel_rxbuf_entry*)OS_MALLOC(mem, sizeof(kel_rxbuf_entry) * KEL_BAW_SLOTS, nullptr);
        }
        if (rt->rxbuf) {
            std::memset(rt->rxbuf, 0, sizeof(kel_rxbuf_entry) * KEL_BAW_SLOTS);
            rt->baw_head = rt->baw_tail = 0;
            kel_debug_print(sc, KEL_DBG_XMIT, "%s: rxbuf %p for TID %d\n", __func__, (void*)rt->rxbuf, (int)t);
            rt->agreement_up = 1;
        } else {
            // Without a buffer nothing can be held, so the peer gets a refusal and the agreement
            // stays down.
            rt->status_code = KEL_ADDBA_STATUS_DECLINED;
            kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: Unable to allocate RX buffer, refusing ADDBA\n", __func__);
        }
    }
    rt->dialog_token = token;
    // Runs for refusals too, so the answer names the right tid. It must follow the branches above,
    // as accepting rebuilds ba_params without the tid.
    rt->ba_params = (uint16_t)((rt->ba_params & ~(0xFu << KEL_BAPS_TID_SHIFT)) | KEL_BAPS_AMSDU |
                               (t << KEL_BAPS_TID_SHIFT));
    os_spin_unlock(&rt->lock);
    return 0;
}

void kel_addba_response_setup(kel_dev*, kel_node* an, uint8_t tid, uint8_t* token, uint16_t* status,
                              uint16_t* ba_params, uint16_t* ba_timeout)
{
    // For a tid out of range the outputs stay untouched, so the caller has to preset them.
    if (tid >= KEL_NUM_TIDS)
        return;
    kel_rx_tid* rt = &an->an_rx_tid[tid];
    *token = (uint8_t)rt->dialog_token;
    *status = rt->status_code;
    *ba_params = rt->ba_params;
    *ba_timeout = rt->ba_timeout;
}

void kel_set_addba_response(kel_dev*, kel_node* an, uint8_t tid, uint16_t status)
{
    // A non-zero status makes kel_addba_request_process refuse later requests with it; 0 lifts
    // that. An agreement already up is not affected.
    if (tid < KEL_NUM_TIDS)
        an->an_rx_tid[tid].forced_status = status;
}

void kel_clear_addba_response_status(kel_dev*, kel_node* an)
{
    for (kel_rx_tid& rt : an->an_rx_tid)
        rt.forced_status = 0;
}

void kel_rx_addba_clear(kel_dev*, kel_node* an)
{
    // Only marks the agreements down. Held frames, buffer and timer stay, while new frames go
    // straight up; the held ones leave through the timer, the next request or the teardown.
    for (kel_rx_tid& rt : an->an_rx_tid)
        if (rt.agreement_up)
            rt.agreement_up = 0;
}

/* ---- frame input ---------------------------------------------------------------------------- */

int32_t kel_ampdu_input(kel_dev* sc, kel_node* an, wbuf* buf, kel_rx_ind* ind)
{
    // Takes over the buffer on each path: it is freed, delivered or held in a slot. Returns -1 for
    // a dropped frame, 8 for one handled by the window, kel_bar_rx's result for a block-ack
    // request, and otherwise what rx_deliver returned.
    sc->sc_aggr_stats.rx_frames++;
    const uint8_t* h = buf->data;
    const uint32_t len = h ? buf->pktlen : 0;
    // Every field read below must lie inside the frame.
    if (len < 2)
        return drop(sc, buf);
    if (h[0] & 0x3) {
        kel_debug_print(sc, KEL_DBG_XMIT, "%s[%d]: DROPPING bad version\n", __func__, __LINE__);
        return drop(sc, buf);
    }
    if (ind->ri_flags & KEL_RI_DECRYPTERR) {
        kel_debug_print(sc, KEL_DBG_XMIT, "%s[%d]: DROPPING rx decrypt error\n", __func__, __LINE__);
        return drop(sc, buf);
    }
    // Ten bytes reach to the end of the first address, which the checks below read.
    if (len < 10)
        return drop(sc, buf);
    const bool four_addr = (h[1] & kFc1ToFromDs) == kFc1ToFromDs;
    const uint32_t qos_off = four_addr ? kQosOffset4 : kQosOffset3;
    const bool qos_data = h[0] == kFcQosData;
    // This minimum, 26 or 32 bytes, also covers the sequence control read at byte 22.
    if (qos_data && len < qos_off + 2)
        return drop(sc, buf);
    if (qos_data && !four_addr && sc->rb_enabled && sc->rb_mode == 1 && !(h[1] & kFc1Protected) &&
        ((h[qos_off] >> 5) & 0x3) != 0)
        kel_rb_set_callback(&sc->sc_rb, h);

    const bool group = h[4] & 0x01;
    if (!group && !addr_is_mine(sc, h + 4)) {
        kel_debug_print(sc, KEL_DBG_XMIT, "%s: frame to another address dropped\n", __func__);
        return drop(sc, buf);
    }
    if (h[0] == kFcBar)
        return kel_bar_rx(sc, an, buf);
    // Only individually addressed QoS data belongs to an agreement; the exact compare sends QoS
    // null frames this way too.
    if (!qos_data || group) {
        sc->sc_aggr_stats.rx_direct++;
        return deliver(sc, an, buf, ind);
    }

    const uint32_t t = h[qos_off] & 0xF;
    kel_rx_tid* rt = &an->an_rx_tid[t];
    kdl_os_spin_lock(&rt->lock);
    if (!rt->agreement_up || !rt->rxbuf) {
        os_spin_unlock(&rt->lock);
        sc->sc_aggr_stats.rx_direct++;
        return deliver(sc, an, buf, ind);
    }
    const uint32_t s = kdl_le16(h + 22) >> 4;
    // Set by kel_rx_node_init: the first frame to reach this point defines the window start,
    // whatever the request named, so its index is 0.
    if (rt->seq_reset) {
        sc->sc_aggr_stats.rx_seq_reset++;
        rt->seq_reset = 0;
        rt->seq_next = (uint16_t)s;
    }
    // Distance from the window start, modulo the 4096 sequence numbers. With seq_next 4090, frame
    // 5 is 11 ahead, while frame 4089 gives 4095 and counts as old.
    uint32_t index = kel_seq_sub(s, rt->seq_next);
    // Half the sequence space behind the window start is the past: such a
    // frame is discarded and the window stays, as IEEE 802.11 has it.
    if (index >= KEL_SEQ_HALF) {
        os_spin_unlock(&rt->lock);
        sc->sc_aggr_stats.rx_old++;
        kel_debug_print(sc, KEL_DBG_XMIT,
                        "%s[%d]: DROPPING frame tid %d, baw_head %d, baw_tail %d, seq_next %d, index(%d) > %d, seq[%d]\n",
                        __func__, __LINE__, (int)t, rt->baw_head, rt->baw_tail, rt->seq_next, (int)index,
                        (int)(KEL_SEQ_HALF - 1), (int)s);
        MpWbufFree(buf);
        return 8;
    }
    // A frame beyond the window pushes the start forward until it fits as the last entry; held
    // frames passed on the way go up, and gaps are given up. Example: size 64, seq_next 100 and
    // frame 170 give index 70; seven steps move the start to 107 and leave index 63.
    if (index >= rt->baw_size) {
        sc->sc_aggr_stats.rx_window_moves++;
        while (index >= rt->baw_size) {
            kel_rxbuf_entry* e = &rt->rxbuf[rt->baw_head];
            rt->baw_head = kel_baw_inc(rt->baw_head);
            rt->seq_next = (uint16_t)kel_seq_inc(rt->seq_next);
            // The window start may overtake the last filled slot.
            if (kel_baw_inc(rt->baw_head, -1) == rt->baw_tail)
                rt->baw_tail = rt->baw_head;
            deliver_slot(sc, rt, e);
            index--;
        }
    }
    const int32_t slot = kel_baw_inc(rt->baw_head, (int32_t)index);
    kel_rxbuf_entry* e = &rt->rxbuf[slot];
    // A filled slot within the window already holds this sequence number, so the earlier copy is
    // kept.
    if (e->wbuf_) {
        kel_debug_print(sc, KEL_DBG_XMIT, "%s[%d]:Dup frame tid %d, baw_head %d, baw_tail %d, seq_next %d, cindex %d\n",
                        __func__, __LINE__, (int)t, rt->baw_head, rt->baw_tail, rt->seq_next, slot);
        os_spin_unlock(&rt->lock);
        sc->sc_aggr_stats.rx_dup++;
        MpWbufFree(buf);
        return 8;
    }
    e->wbuf_ = buf;
    e->rx_time = os_get_timestamp_ms();
    // Copied, because the frame may leave long after the caller's record is gone.
    e->rx_ind = *ind;
    sc->sc_aggr_stats.rx_held++;
    // The tail is one past the last filled slot, and it moves only when this frame lies beyond it.
    // Example: head 120 and tail 2 span 10 slots; index 12 lands in slot 4, so the tail becomes 5.
    if ((int32_t)index >= kel_baw_inc(rt->baw_tail, -rt->baw_head))
        rt->baw_tail = kel_baw_inc(slot);
    release_in_order(sc, rt);
    // Something is still held behind a gap. Each such arrival restarts the timer with the full
    // time-out, and kel_rx_timer then judges each frame by its own rx_time.
    if (rt->baw_head != rt->baw_tail) {
        kel_internal_timer_set_period(&rt->timer, rx_timeout_of(sc, t));
        kel_internal_timer_cancel(&rt->timer);
        kel_internal_timer_start(&rt->timer);
    } else if (kel_internal_timer_is_active(&rt->timer)) {
        sc->sc_aggr_stats.rx_timer_stops++;
        kel_internal_timer_cancel(&rt->timer);
    }
    os_spin_unlock(&rt->lock);
    return 8;
}

// The request itself never goes up: it is freed on each path. Returns -1 when it was too short,
// otherwise 4, also when it had no effect.
int32_t kel_bar_rx(kel_dev* sc, kel_node* an, wbuf* buf)
{
    sc->sc_aggr_stats.rx_bar++;
    const uint8_t* h = buf->data;
    // A frame too short to hold the BAR control and its starting sequence never moves a window.
    if (!h || buf->pktlen < kBarSsnOffset + 2)
        return drop(sc, buf);
    // The tid is in the top four bits of the BAR control: 0x5005 means tid 5.
    const uint32_t t = kdl_le16(h + kBarCtlOffset) >> 12;
    const uint32_t ssn = kdl_le16(h + kBarSsnOffset) >> 4;
    kel_rx_tid* rt = &an->an_rx_tid[t];
    kdl_os_spin_lock(&rt->lock);
    if (!rt->agreement_up || !rt->rxbuf) {
        os_spin_unlock(&rt->lock);
        MpWbufFree(buf);
        return 4;
    }
    // A start behind the window would move it backwards, so such a request is ignored.
    uint32_t g = kel_seq_sub(ssn, rt->seq_next);
    if (g >= KEL_SEQ_HALF) {
        os_spin_unlock(&rt->lock);
        sc->sc_aggr_stats.rx_bar_old++;
        MpWbufFree(buf);
        kel_debug_print(sc, KEL_DBG_XMIT,
                        "%s[%d]: DROPPING old sequence: tid %d, baw_head %d, baw_tail %d, seq_next %d\n", __func__,
                        __LINE__, (int)t, rt->baw_head, rt->baw_tail, rt->seq_next);
        return 4;
    }
    // Everything before the request's starting sequence goes up; the window
    // then starts there, also when that lies beyond the last held frame.
    while (g && rt->baw_head != rt->baw_tail) {
        kel_rxbuf_entry* e = &rt->rxbuf[rt->baw_head];
        rt->baw_head = kel_baw_inc(rt->baw_head);
        rt->seq_next = (uint16_t)kel_seq_inc(rt->seq_next);
        deliver_slot(sc, rt, e);
        g--;
    }
    // The held part ran out before the new start was reached, so the empty window jumps the rest.
    // Example: seq_next 100, only frame 103 held, request for 110: the loop passes four slots and
    // delivers 103, then head and tail skip the remaining 6.
    if (g) {
        rt->baw_head = rt->baw_tail = kel_baw_inc(rt->baw_head, (int32_t)(g & (KEL_BAW_SLOTS - 1)));
        rt->seq_next = (uint16_t)ssn;
    }
    // Frames from the new start onward may now be in order, since the gap before them has been
    // given up.
    release_in_order(sc, rt);
    if (rt->baw_head == rt->baw_tail && kel_internal_timer_is_active(&rt->timer)) {
        sc->sc_aggr_stats.rx_timer_stops++;
        kel_internal_timer_cancel(&rt->timer);
    }
    os_spin_unlock(&rt->lock);
    MpWbufFree(buf);
    return 4;
}

/* ---- time-out, flush, teardown ----------------------------------------------------------------- */

int kel_rx_timer(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    // Runs when held frames may have waited too long. Returning 0 keeps the timer going, 1 ends
    // it.
    kel_rx_tid* rt = (kel_rx_tid*)arg;
    kel_node* an = rt->node;
    kel_dev* sc = an->an_sc;
    const uint32_t t = rx_timeout_of(sc, tid_of(an, rt));
    kel_ps_wakeup(sc);
    sc->sc_aggr_stats.rx_timeouts++;
    kdl_os_spin_lock(&rt->lock);
    const uint64_t now = os_get_timestamp_ms();
    int32_t k = 0;
    // k counts the empty slots since the window start. The buffer is tested under the lock because
    // a teardown may have freed it before this callback got in.
    for (int32_t i = rt->baw_head; rt->rxbuf && i != rt->baw_tail; i = kel_baw_inc(i)) {
        kel_rxbuf_entry* e = &rt->rxbuf[i];
        if (!e->wbuf_) {
            k++;
            continue;
        }
        const uint64_t waited = now - e->rx_time;
        if (waited < t) {
            // The first frame that is not yet due ends the walk, even if later slots hold older
            // ones, as order must be kept. With a time-out of 100 and 60 waited, the next run
            // comes in 40 ms.
            kel_internal_timer_set_period(&rt->timer, (uint32_t)(t - waited));
            break;
        }
        sc->sc_aggr_stats.rx_timeout_holes += (uint32_t)k;
        // Steps over the gaps and the expired frame in one go. Example: head 10, slots 10 and 11
        // empty and 12 expired: k is 2, the head becomes 13 and seq_next grows by 3.
        rt->baw_head = kel_baw_inc(rt->baw_head, k + 1);
        rt->seq_next = (uint16_t)kel_seq_inc(rt->seq_next, (uint32_t)k + 1);
        deliver_slot(sc, rt, e);
        k = 0;
    }
    int stop = 1;
    if (rt->baw_head != rt->baw_tail) {
        sc->sc_aggr_stats.rx_timer_stops++;
        stop = 0;
    }
    os_spin_unlock(&rt->lock);
    kel_ps_restore(sc);
    return stop;
}

// Empties the window, either delivering or freeing what is held, and leaves seq_next past the last
// held frame. The buffer itself stays allocated. The caller must hold the tid's lock.
void kel_rx_flush_tid(kel_dev* sc, kel_rx_tid* rt, bool drop_frames)
{
    if (!rt->rxbuf)
        return;
    while (rt->baw_head != rt->baw_tail) {
        kel_rxbuf_entry* e = &rt->rxbuf[rt->baw_head];
        if (e->wbuf_) {
            if (drop_frames) {
                kel_debug_print(sc, KEL_DBG_XMIT, "%s[%d]:drop baw_head %d, baw_tail %d, seq_next %d\n", __func__,
                                __LINE__, rt->baw_head, rt->baw_tail, rt->seq_next);
                MpWbufFree(e->wbuf_);
                e->wbuf_ = nullptr;
            } else {
                deliver_slot(sc, rt, e);
            }
        } else {
            sc->sc_aggr_stats.rx_flush_holes++;
        }
        rt->baw_head = kel_baw_inc(rt->baw_head);
        rt->seq_next = (uint16_t)kel_seq_inc(rt->seq_next);
    }
}

namespace {

// The window must be flushed first, or held frames would be lost with their slots. The pointer is
// cleared because frame input and the timer test it to see whether a buffer exists.
void free_rxbuf(kel_dev* sc, kel_rx_tid* rt)
{
    kdl_mem_handle* mem = sc->sc_osdev ? sc->sc_osdev->MemoryHandle : nullptr;
    OS_FREE(mem, rt->rxbuf);
    rt->rxbuf = nullptr;
}

}  // namespace

void kel_rx_aggr_teardown(kel_dev* sc, kel_node* an, uint8_t tid)
{
    if (tid >= KEL_NUM_TIDS)
        return;
    kel_rx_tid* rt = &an->an_rx_tid[tid];
    // After slot 60 the agreement is down but the buffer may still hold frames.
    if (!rt->agreement_up && !rt->rxbuf)
        return;
    // Should the callback still run afterwards, it finds no buffer once it gets the lock, and ends
    // the timer.
    kel_internal_timer_cancel(&rt->timer);
    kdl_os_spin_lock(&rt->lock);
    // Held frames are delivered here, since the node lives on; kel_rx_node_cleanup drops them
    // instead.
    kel_rx_flush_tid(sc, rt, false);
    rt->agreement_up = 0;
    if (rt->rxbuf) {
        kel_debug_print(sc, KEL_DBG_XMIT, "%s: tid %d rxbuf %p freed\n", __func__, (int)tid, (void*)rt->rxbuf);
        free_rxbuf(sc, rt);
    }
    os_spin_unlock(&rt->lock);
}

void kel_rx_node_init(kel_dev* sc, kel_node* an)
{
    if (!(kel_dev_flags(sc) & KEL_F_RX_AGGR))
        return;
    for (uint32_t t = 0; t < KEL_NUM_TIDS; t++) {
        kel_rx_tid* rt = &an->an_rx_tid[t];
        // Needed by the timer callback, which gets only the tid and finds the node and device
        // through it.
        rt->node = an;
        rt->seq_reset = 1;
        rt->seq_next = 0;
        rt->baw_size = KEL_BAW_DEFAULT;
        rt->baw_head = rt->baw_tail = 0;
        rt->rxbuf = nullptr;
        // Set up but not started; kel_ampdu_input starts it when a frame has to wait. The
        // time-outs must be in place by now.
        kel_internal_timer_init(sc->sc_osdev, &rt->timer, rx_timeout_of(sc, t), kel_rx_timer, rt);
        kdl_os_spin_lock_init(&rt->lock);
        rt->agreement_up = 0;
        rt->forced_status = 0;
    }
}

void kel_rx_node_cleanup(kel_dev* sc, kel_node* an)
{
    if (!(kel_dev_flags(sc) & KEL_F_RX_AGGR))
        return;
    for (kel_rx_tid& rt : an->an_rx_tid) {
        if (kel_internal_timer_is_initialized(&rt.timer))
            kel_internal_timer_cancel(&rt.timer);
        // A tid whose agreement is down may still own a buffer with frames, so both are tested.
        if (!rt.agreement_up && !rt.rxbuf)
            continue;
        kdl_os_spin_lock(&rt.lock);
        // Frames are dropped, not delivered, because the node is going away. Timers and locks stay
        // initialised; kel_rx_node_free releases the timers afterwards.
        kel_rx_flush_tid(sc, &rt, true);
        if (rt.rxbuf)
            free_rxbuf(sc, &rt);
        rt.agreement_up = 0;
        os_spin_unlock(&rt.lock);
    }
}
