// A-MSDU staging: per node and TID one A-MSDU being filled; small frames join
// it while it can take another, everything else flushes it first. The
// staging list holds the entries that started an A-MSDU since the last pass
// of the 15 ms timer or the drain. Every call into encapsulation, the device
// layer or completion happens without amsdu_lock.
#include "umac/adapter/kel_amsdu.h"

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/adapter/kel_adapter_internal.h"
#include "umac/adapter/kel_tx.h"
#include "umac/frame/ieee80211_txrx.h"

namespace {

// Collects small transmit frames by copying them into a shared buffer held in the node's per-TID
// entry, then encapsulates that buffer and hands it to the device layer. A frame enters through
// kel_amsdu_send, which either copies and completes it or gives it back to the caller. The shared
// buffer leaves through kel_amsdu_stageq_flush when it is sent, or is completed with an error by
// kel_amsdu_drain or kel_amsdu_node_detach. Whoever clears the entry's staged pointer under
// amsdu_lock owns the buffer from then on.
void complete_with(wbuf* buf, uint32_t flags)
{
    const ieee80211_tx_status ts = {flags, 0};
    ieee80211_tx_complete_wbuf(buf, &ts);
}

/* amsdu_lock held. */
void list_append(kel_net80211_radio* kr, kel_amsdu_entry* e)
{
    e->next = nullptr;
    // prev holds the address of the link that points at e: amsdu_first for the first entry,
    // otherwise the next field of the entry before it.
    e->prev = kr->amsdu_last;
    *kr->amsdu_last = e;
    kr->amsdu_last = &e->next;
    e->listed = 1;
}

/* amsdu_lock held. */
void list_remove(kel_net80211_radio* kr, kel_amsdu_entry* e)
{
    // The follower takes over e's back link; without a follower amsdu_last steps back, or the next
    // append would write through the removed entry.
    if (e->next)
        e->next->prev = e->prev;
    else
        kr->amsdu_last = e->prev;
    *e->prev = e->next;
    e->next = nullptr;
    e->prev = nullptr;
    e->listed = 0;
}

/* Takes the first listed entry off the list; null when it is empty. With
   take_buffer, also the entry's staged buffer into *staged. */
kel_amsdu_entry* pop_first(kel_net80211_radio* kr, bool take_buffer, wbuf** staged)
{
    kdl_os_spin_lock(&kr->amsdu_lock);
    kel_amsdu_entry* e = kr->amsdu_first;
    if (e) {
        list_remove(kr, e);
        // Without take_buffer the frame stays in the entry for kel_amsdu_stageq_flush to claim,
        // and more frames may join it in between.
        if (take_buffer) {
            *staged = e->staged;
            e->staged = nullptr;
        }
    }
    os_spin_unlock(&kr->amsdu_lock);
    return e;
}

int amsdu_timer_fn(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    return kel_amsdu_flush_all(static_cast<kel_net80211_radio*>(arg));
}

bool staging_allowed(const ieee80211_vap* vap, uint8_t tid)
{
    if (vap->iv_dp.frag_threshold <= 2345) {
        kel_assert_noop("ERROR: invalid fragthreshold\n");
        return false;
    }
    if (vap->iv_opmode != IEEE80211_M_STA && vap->iv_opmode != IEEE80211_M_HOSTAP) {
        kel_assert_noop("ERROR: invalid opmode\n");
        return false;
    }
    if (tid >= KEL_AMSDU_TIDS) {
        kel_assert_noop("ERROR: tidno out of bound\n");
        return false;
    }
    return true;
}

/* A kind-5 buffer: a frame buffer of its own, room in front for the headers,
   released to its owner like any data frame. */
wbuf* new_staging_buffer(ieee80211_radio* ic)
{
    wbuf* s = MpWbufAlloc(ic->ic_osdev, WBUF_TX_NBL, KEL_AMSDU_HEADROOM + KEL_AMSDU_BUFFER_ROOM);
    if (!s)
        return nullptr;
    // The length starts at the headroom, before a frame is copied in. If it cannot be set, the
    // buffer is released here and the caller sees the same null as for a failed allocation.
    if (!s->methods->set_pktlen || s->methods->set_pktlen(s, KEL_AMSDU_HEADROOM) != 0) {
        MpWbufRelease(s);
        return nullptr;
    }
    return s;
}

}  // namespace

int kel_amsdu_attach(kel_net80211_radio* kr)
{
    kr->amsdu_first = nullptr;
    // In an empty list amsdu_last points at amsdu_first, so list_append needs no special case for
    // the first entry.
    kr->amsdu_last = &kr->amsdu_first;
    kdl_os_spin_lock_init(&kr->amsdu_lock);
    if (kr->radio.ic_amsdu_max == 0)
        kr->radio.ic_amsdu_max = KEL_AMSDU_MAX_DEFAULT;
    kel_internal_timer_init(kr->osdev, &kr->amsdu_timer, KEL_AMSDU_PERIOD_MS, amsdu_timer_fn, kr);
    return 0;
}

void kel_amsdu_detach(kel_net80211_radio* kr)
{
    kel_internal_timer_cancel(&kr->amsdu_timer);
    kel_internal_timer_free(&kr->amsdu_timer);
}

int kel_amsdu_node_attach(kel_net80211_radio* kr, ieee80211_node* ni)
{
    auto* entries = static_cast<kel_amsdu_entry*>(
        OS_MALLOC(ieee80211_ic_mem(&kr->radio), sizeof(kel_amsdu_entry) * KEL_AMSDU_TIDS, kdl_os_mem_zero_cb));
    if (!entries)
        return IEEE80211_E_NOMEM;
    KEL_NODE(ni)->amsdu = entries;
    return 0;
}

void kel_amsdu_node_detach(kel_net80211_radio* kr, ieee80211_node* ni)
{
    kel_amsdu_entry* entries = KEL_NODE(ni)->amsdu;
    if (!entries)
        return;
    for (uint32_t tid = 0; tid < KEL_AMSDU_TIDS; tid++) {
        kel_amsdu_entry* e = &entries[tid];
        wbuf* staged = nullptr;
        kdl_os_spin_lock(&kr->amsdu_lock);
        // The entry must leave the list before the array is freed below, or the list would keep
        // links into freed memory.
        if (e->listed)
            list_remove(kr, e);
        staged = e->staged;
        e->staged = nullptr;
        os_spin_unlock(&kr->amsdu_lock);
        if (staged)
            complete_with(staged, IEEE80211_TX_ERROR);
    }
    KEL_NODE(ni)->amsdu = nullptr;
    OS_FREE(ieee80211_ic_mem(&kr->radio), entries);
}

int kel_amsdu_should_aggregate(kel_net80211_radio* kr, ieee80211_node* ni, uint32_t ac)
{
    kel_node* an = kel_an_of(ni);
    // A rate at or below 162000 kbit/s is enough by itself. A faster node, or a device without the
    // rate call, needs a depth of at least one on the category's queue.
    if (kr->ops && kr->ops->get_node_rate_by_type && kr->ops->get_node_rate_by_type(an, 1) <= KEL_AMSDU_RATE_THRESHOLD)
        return 1;
    return KEL_DEV_CALL(kr, txq_depth, 0u, kr->ac_qnum[ac & 3]) >= 1 ? 1 : 0;
}

wbuf* kel_amsdu_send(wbuf* buf)
{
    auto* ni = static_cast<ieee80211_node*>(buf->node);
    ieee80211_vap* vap = ni->ni_vap;
    ieee80211_radio* ic = ni->ni_ic;
    kel_net80211_radio* kr = KEL_RADIO(ic);
    kel_amsdu_entry* entries = KEL_NODE(ni)->amsdu;
    const uint8_t tid = buf->tid;

    if (!entries) {
        kel_assert_noop("ERROR: kel_amsdu_attach not called\n");
        return buf;
    }
    if (!staging_allowed(vap, tid))
        return buf;

    const uint32_t len = buf->pktlen;
    // Rounds up to the 4-byte boundary on which the next subframe starts: 61 becomes 64, and 64
    // stays 64.
    const uint32_t padded = (len + 3) & ~3u;
    const bool small = len <= KEL_AMSDU_SMALL_FRAME && !ieee80211_tx_frame_exempt(vap, buf);
    kel_amsdu_entry* e = &entries[tid];
    static const ieee80211_tx_status ok = {0, 0};

    kdl_os_spin_lock(&kr->amsdu_lock);
    wbuf* s = e->staged;
    if (s) {
        // The staged frames go out before the caller sends this one, which keeps the order within
        // the TID.
        if (!small) {
            os_spin_unlock(&kr->amsdu_lock);
            kel_amsdu_stageq_flush(kr, e);
            return buf;
        }
        // The 100 is a margin: with the default limit of 1600 and 1400 bytes staged, a 98-byte
        // frame pads to 100, and the sum of 1600 is not below the limit, so the frame closes the
        // A-MSDU instead.
        if (kel_amsdu_should_aggregate(kr, ni, s->priority) && padded + s->pktlen + 100 < ic->ic_amsdu_max &&
            ieee80211_wbuf_copy_hdr(vap, s, buf, padded, 0) == 0) {
            os_spin_unlock(&kr->amsdu_lock);
            ieee80211_tx_complete_wbuf(buf, &ok);
            return nullptr;
        }
        /* It closes the A-MSDU: its exact length, then the A-MSDU goes. */
        const bool joined = ieee80211_wbuf_copy_hdr(vap, s, buf, len, 0) == 0;
        os_spin_unlock(&kr->amsdu_lock);
        if (joined)
            ieee80211_tx_complete_wbuf(buf, &ok);
        // Runs whether or not the copy worked; a frame that was not copied goes back to the caller
        // and follows the A-MSDU.
        kel_amsdu_stageq_flush(kr, e);
        return joined ? nullptr : buf;
    }

    if (!small) {
        os_spin_unlock(&kr->amsdu_lock);
        return buf;
    }
    s = new_staging_buffer(ic);
    if (!s) {
        os_spin_unlock(&kr->amsdu_lock);
        return buf;
    }
    if (ieee80211_wbuf_copy_hdr(vap, s, buf, padded, 1) != 0) {
        os_spin_unlock(&kr->amsdu_lock);
        MpWbufRelease(s);
        return buf;
    }
    // The A-MSDU takes priority, TID and node from its first frame. It needs a node reference of
    // its own because that frame is completed below.
    s->priority = buf->priority;
    s->tid = buf->tid;
    s->node = ieee80211_node_addref(ni);
    s->flags |= IEEE80211_WBUF_AMSDU;
    e->staged = s;
    // The entry can still be listed from an earlier A-MSDU, since kel_amsdu_stageq_flush leaves it
    // on the list; a second append would break the links.
    if (!e->listed)
        list_append(kr, e);
    os_spin_unlock(&kr->amsdu_lock);
    ieee80211_tx_complete_wbuf(buf, &ok);
    if (!kel_internal_timer_is_active(&kr->amsdu_timer))
        kel_internal_timer_start(&kr->amsdu_timer);
    return nullptr;
}

void kel_amsdu_stageq_flush(kel_net80211_radio* kr, kel_amsdu_entry* e)
{
    kdl_os_spin_lock(&kr->amsdu_lock);
    wbuf* s = e->staged;
    e->staged = nullptr;
    os_spin_unlock(&kr->amsdu_lock);
    if (!s)
        return;
    auto* ni = static_cast<ieee80211_node*>(s->node);
    // The result replaces s, so the later steps, the node lookup included, work on the returned
    // buffer.
    s = ieee80211_encap(ni, s);
    if (!s) {
        kel_assert_noop("%s[%d] : ERROR: ieee80211_encap ret NULL\n", __func__, __LINE__);
        return;
    }
    kel_tx_control* txctl = kel_txctl_of(s);
    NTSTATUS status = kel_tx_prepare(&kr->radio, s, 0, txctl);
    if (status == STATUS_SUCCESS) {
        txctl->an = kel_an_of(static_cast<ieee80211_node*>(s->node));
        status = KEL_DEV_CALL(kr, tx_start, STATUS_UNSUCCESSFUL, s, txctl);
    }
    if (status != STATUS_SUCCESS)
        complete_with(s, IEEE80211_TX_ERROR);
}

int kel_amsdu_flush_all(kel_net80211_radio* kr)
{
    while (kel_amsdu_entry* e = pop_first(kr, false, nullptr))
        kel_amsdu_stageq_flush(kr, e);
    return 1;
}

void kel_amsdu_drain(kel_net80211_radio* kr)
{
    wbuf* staged = nullptr;
    while (pop_first(kr, true, &staged)) {
        // Null for an entry whose A-MSDU kel_amsdu_send flushed earlier while the entry stayed
        // listed.
        if (staged)
            complete_with(staged, IEEE80211_TX_ERROR);
        staged = nullptr;
    }
}

void kel_net80211_amsdu_timer_cb(void* upper) { kel_amsdu_flush_all(static_cast<kel_net80211_radio*>(upper)); }
