// The node power-save queues: frames for a peer that cannot receive now
// (a sleeping station of an access point, a station's paused BSS node) wait
// in a data and a management queue; they age out, leave one at a time for a
// PS-Poll, all together when the peer wakes, or fail at node cleanup. The
// access point's TIM bit of the node follows the queues.
//
// Code that needs both locks takes the data lock first. Frames are sent and
// completed only after the lock that guarded their dequeue is released: a
// send may queue the frame again (its node was paused meanwhile) and a
// completion may send.
#include "kdl/os/win_nwf/wbuf.h"
#include "platform/shared_field.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/power/ieee80211_power.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_pause.h"

#define SAVEQ_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_POWER, __VA_ARGS__)

namespace {

typedef struct ieee80211_node_saveq_rec saveq_rec;

saveq_rec* data_q(struct ieee80211_node* ni) { return &ni->ni_saveq.nsq_data; }
saveq_rec* mgmt_q(struct ieee80211_node* ni) { return &ni->ni_saveq.nsq_mgmt; }

void lock_both(struct ieee80211_node* ni)
{
    kdl_os_spin_lock(&data_q(ni)->nsq_lock);
    kdl_os_spin_lock(&mgmt_q(ni)->nsq_lock);
}

void unlock_both(struct ieee80211_node* ni)
{
    os_spin_unlock(&mgmt_q(ni)->nsq_lock);
    os_spin_unlock(&data_q(ni)->nsq_lock);
}

void rec_init(saveq_rec* q)
{
    kdl_os_spin_lock_init(&q->nsq_lock);
    q->nsq_len = 0;
    q->nsq_bytes = 0;
    q->nsq_head = nullptr;
    q->nsq_tail = nullptr;
    q->nsq_maxlen = IEEE80211_PS_MAX_QUEUE;
    q->nsq_ps_null = 0;
}

/* The queue's lock held. */
struct wbuf* rec_dequeue(saveq_rec* q)
{
    KEL_SHARED_ACCESS(q->nsq_head);
    struct wbuf* buf = q->nsq_head;
    if (!buf)
        return nullptr;
    KEL_SHARED_ACCESS(q->nsq_head);
    q->nsq_head = wbuf_get_next(buf);
    if (!q->nsq_head)
        q->nsq_tail = nullptr;
    q->nsq_len--;
    q->nsq_bytes -= wbuf_get_pktlen(buf);
    wbuf_set_next(buf, nullptr);
    return buf;
}

/* A local chain of frames to send or complete once the locks are gone. */
struct frame_list {
    struct wbuf* head = nullptr;
    struct wbuf* tail = nullptr;
    uint32_t count = 0;

    void append(struct wbuf* buf)
    {
        wbuf_set_next(buf, nullptr);
        if (tail)
            wbuf_set_next(tail, buf);
        else
            head = buf;
        tail = buf;
        count++;
    }
    struct wbuf* pop()
    {
        struct wbuf* buf = head;
        if (buf) {
            head = wbuf_get_next(buf);
            if (!head)
                tail = nullptr;
            wbuf_set_next(buf, nullptr);
            count--;
        }
        return buf;
    }
};

/* The queue's lock held: every frame moves to the list. */
void rec_take_all(saveq_rec* q, frame_list* out)
{
    while (struct wbuf* buf = rec_dequeue(q))
        out->append(buf);
    q->nsq_ps_null = 0;
}

void complete_error(struct ieee80211_node* ni, struct wbuf* buf)
{
    struct ieee80211_tx_status ts = {IEEE80211_TX_ERROR, 0};
    ieee80211_tx_complete_node(ni, buf, &ts);
}

void complete_all(struct ieee80211_node* ni, frame_list* list)
{
    while (struct wbuf* buf = list->pop())
        complete_error(ni, buf);
}

void clear_tim(struct ieee80211_node* ni)
{
    if (ni->ni_vap->iv_set_tim)
        ni->ni_vap->iv_set_tim(ni, 0);
}

/* Seconds a new frame may wait: four listen intervals, at least 15. The
   listen interval is the one the node announced (a station of an access
   point), the radio's own where it announced none. */
uint32_t lifetime(struct ieee80211_node* ni)
{
    const uint32_t listen = ni->ni_lintval ? ni->ni_lintval : ni->ni_ic->ic_lintval;
    uint32_t l = (uint32_t)(((uint64_t)ni->ni_intval * listen * 4u) / 1024u);
    return l < IEEE80211_PS_AGE_PERIOD ? IEEE80211_PS_AGE_PERIOD : l;
}

/* Both locks held. A new null frame is counted; any other frame makes the
   queued null frames stale: they move to the list, the other management
   frames stay in their order. */
void drop_stale_nulls(struct ieee80211_node* ni, struct wbuf* buf, frame_list* stale)
{
    saveq_rec* q = mgmt_q(ni);
    if (wbuf_is_pwrmgt_frame(buf)) {
        q->nsq_ps_null++;
        return;
    }
    if (q->nsq_ps_null == 0)
        return;
    frame_list keep;
    while (struct wbuf* f = rec_dequeue(q)) {
        if (wbuf_is_pwrmgt_frame(f)) {
            SAVEQ_DPRINTF(ni->ni_vap, "%s pwr save q: complete the PS frame with error \n", __func__);
            stale->append(f);
        } else {
            keep.append(f);
        }
    }
    q->nsq_ps_null = 0;
    /* Back in order; their ages stay as they were stored. */
    while (struct wbuf* f = keep.pop()) {
        if (q->nsq_tail)
            wbuf_set_next(q->nsq_tail, f);
        else
            q->nsq_head = f;
        q->nsq_tail = f;
        q->nsq_len++;
        q->nsq_bytes += wbuf_get_pktlen(f);
    }
}

/* The queue's lock held: head frames whose age is below one period move
   to the list; the head left loses one period. */
void age_rec(saveq_rec* q, frame_list* out, struct ieee80211_vap* vap, bool mgt)
{
    while (q->nsq_head && wbuf_get_ps_age(q->nsq_head) < IEEE80211_PS_AGE_PERIOD) {
        struct wbuf* buf = rec_dequeue(q);
        if (mgt)
            SAVEQ_DPRINTF(vap, "discard mgt frame, age %u \n", (unsigned)wbuf_get_ps_age(buf));
        else
            SAVEQ_DPRINTF(vap, "discard frame, age %u \n", (unsigned)wbuf_get_ps_age(buf));
        out->append(buf);
    }
    if (q->nsq_head)
        wbuf_set_ps_age(q->nsq_head, wbuf_get_ps_age(q->nsq_head) - IEEE80211_PS_AGE_PERIOD);
}

}  // namespace

void ieee80211_node_saveq_attach(struct ieee80211_node* ni)
{
    rec_init(data_q(ni));
    rec_init(mgmt_q(ni));
}

void ieee80211_node_saveq_detach(struct ieee80211_node* ni)
{
    if (data_q(ni)->nsq_len || mgmt_q(ni)->nsq_len)
        kel_assert_noop("node powersave queue is not empty");
    data_q(ni)->nsq_len = 0;
    mgmt_q(ni)->nsq_len = 0;
    kdl_os_spin_lock_destroy(&data_q(ni)->nsq_lock);
    kdl_os_spin_lock_destroy(&mgmt_q(ni)->nsq_lock);
}

void ieee80211_node_saveq_queue(struct ieee80211_node* ni, struct wbuf* wbuf, int is_data)
{
    struct ieee80211_vap* vap = ni->ni_vap;
    lock_both(ni);
    saveq_rec* q = is_data ? data_q(ni) : mgmt_q(ni);
    if (q->nsq_len >= q->nsq_maxlen) {
        unlock_both(ni);
        ni->ni_ps_overflow_drops++;
        SAVEQ_DPRINTF(vap, "%s pwr save q: overflow, drops (size %d) \n", is_data ? "data" : "mgt",
                      (int)q->nsq_maxlen);
        complete_error(ni, wbuf);
        return;
    }
    frame_list stale;
    drop_stale_nulls(ni, wbuf, &stale);

    uint32_t age = lifetime(ni);
    wbuf_set_next(wbuf, nullptr);
    KEL_SHARED_ACCESS(q->nsq_tail);
    if (q->nsq_tail) {
        wbuf_set_next(q->nsq_tail, wbuf);
        /* Stored behind the head: what is left beyond the head's time. */
        uint32_t head_age = wbuf_get_ps_age(q->nsq_head);
        age = age > head_age ? age - head_age : 0;
    } else {
        q->nsq_head = wbuf;
    }
    KEL_SHARED_ACCESS(q->nsq_tail);
    q->nsq_tail = wbuf;
    q->nsq_len++;
    q->nsq_bytes += wbuf_get_pktlen(wbuf);
    wbuf_set_ps_age(wbuf, age);
    uint32_t total = data_q(ni)->nsq_len + mgmt_q(ni)->nsq_len;
    unlock_both(ni);

    complete_all(ni, &stale);
    if (total == 1 && vap->iv_set_tim)
        vap->iv_set_tim(ni, 1);
}

void ieee80211_node_saveq_handle_ps_frames(struct ieee80211_node* ni, struct wbuf* wbuf)
{
    frame_list stale;
    lock_both(ni);
    drop_stale_nulls(ni, wbuf, &stale);
    unlock_both(ni);
    complete_all(ni, &stale);
}

int ieee80211_node_saveq_send(struct ieee80211_node* ni, int is_data)
{
    struct ieee80211_vap* vap = ni->ni_vap;
    if (vap->iv_pause_flags & IEEE80211_VAP_PAUSED)
        return 0;
    lock_both(ni);
    saveq_rec* q = is_data ? data_q(ni) : mgmt_q(ni);
    struct wbuf* buf = rec_dequeue(q);
    if (!buf) {
        unlock_both(ni);
        return 0;
    }
    if (!is_data && wbuf_is_pwrmgt_frame(buf) && q->nsq_ps_null)
        q->nsq_ps_null--;
    uint32_t remaining = data_q(ni)->nsq_len + mgmt_q(ni)->nsq_len;
    unlock_both(ni);

    if (remaining) {
        buf->flags |= WBUF_FLAG_MORE_DATA;
        SAVEQ_DPRINTF(vap, "send packet, %u still queued \n", (unsigned)remaining);
    } else {
        clear_tim(ni);
    }
    wbuf_set_ps_flag(buf);
    if (is_data)
        ieee80211_vap_send_frame(vap, ni, buf);
    else
        ieee80211_send_mgmt(vap, ni, buf, 1);
    return 1;
}

void ieee80211_node_saveq_flush(struct ieee80211_node* ni)
{
    struct ieee80211_vap* vap = ni->ni_vap;
    bool more_data_ok = ni != vap->iv_bss;
    uint32_t data_len = data_q(ni)->nsq_len;

    frame_list mgmt;
    kdl_os_spin_lock(&mgmt_q(ni)->nsq_lock);
    rec_take_all(mgmt_q(ni), &mgmt);
    os_spin_unlock(&mgmt_q(ni)->nsq_lock);
    while (struct wbuf* buf = mgmt.pop()) {
        if (more_data_ok && (mgmt.count || data_len))
            buf->flags |= WBUF_FLAG_MORE_DATA;
        ieee80211_send_mgmt(vap, ni, buf, 0);
    }

    frame_list data;
    kdl_os_spin_lock(&data_q(ni)->nsq_lock);
    rec_take_all(data_q(ni), &data);
    os_spin_unlock(&data_q(ni)->nsq_lock);
    if (data.count) {
        if (vap->iv_ic->ic_ps_null_before_flush && vap->iv_conn_ctx) {
            SAVEQ_DPRINTF(vap, "%s: ieee80211_send_nulldata before data queue flush\n", __func__);
            ieee80211_send_nulldata(ni, 0);
        }
        while (struct wbuf* buf = data.pop()) {
            if (more_data_ok && data.count)
                buf->flags |= WBUF_FLAG_MORE_DATA;
            ieee80211_vap_send_frame(vap, ni, buf);
        }
    }
    clear_tim(ni);
}

void ieee80211_node_saveq_send_mgmt(struct ieee80211_node* ni)
{
    frame_list mgmt;
    kdl_os_spin_lock(&mgmt_q(ni)->nsq_lock);
    rec_take_all(mgmt_q(ni), &mgmt);
    os_spin_unlock(&mgmt_q(ni)->nsq_lock);
    while (struct wbuf* buf = mgmt.pop())
        ieee80211_send_mgmt(ni->ni_vap, ni, buf, 1);
}

int ieee80211_node_saveq_age(struct ieee80211_node* ni)
{
    struct ieee80211_vap* vap = ni->ni_vap;
    frame_list discard;
    if (data_q(ni)->nsq_len || mgmt_q(ni)->nsq_len) {
        kdl_os_spin_lock(&data_q(ni)->nsq_lock);
        age_rec(data_q(ni), &discard, vap, false);
        os_spin_unlock(&data_q(ni)->nsq_lock);
        kdl_os_spin_lock(&mgmt_q(ni)->nsq_lock);
        age_rec(mgmt_q(ni), &discard, vap, true);
        os_spin_unlock(&mgmt_q(ni)->nsq_lock);
    }
    int n = (int)discard.count;
    if (n) {
        SAVEQ_DPRINTF(vap, "discard %u frames for age \n", (unsigned)n);
        ni->ni_ps_age_discards += (uint32_t)n;
        complete_all(ni, &discard);
    }
    if (data_q(ni)->nsq_len == 0 && mgmt_q(ni)->nsq_len == 0)
        clear_tim(ni);
    return n;
}

int ieee80211_node_saveq_drain(struct ieee80211_node* ni)
{
    int n = (int)(data_q(ni)->nsq_len + mgmt_q(ni)->nsq_len);
    frame_list all;
    kdl_os_spin_lock(&data_q(ni)->nsq_lock);
    rec_take_all(data_q(ni), &all);
    os_spin_unlock(&data_q(ni)->nsq_lock);
    kdl_os_spin_lock(&mgmt_q(ni)->nsq_lock);
    rec_take_all(mgmt_q(ni), &all);
    os_spin_unlock(&mgmt_q(ni)->nsq_lock);
    complete_all(ni, &all);
    return n;
}

void ieee80211_node_saveq_cleanup(struct ieee80211_node* ni)
{
    /* A node may be released without ever having had a vap. */
    struct ieee80211_vap* vap = ni->ni_vap;
    if (vap && vap->iv_opmode == IEEE80211_M_HOSTAP)
        ieee80211_ap_node_ps_hook(ni);
    else
        ni->ni_flags &= ~(uint32_t)IEEE80211_NODE_PWR_MGT;
    if (ieee80211_node_saveq_drain(ni) && vap && vap->iv_set_tim)
        vap->iv_set_tim(ni, 0);
}

void ieee80211_node_saveq_get_stats(struct ieee80211_node* ni, struct ieee80211_node_saveq_info* info)
{
    lock_both(ni);
    info->mgt_len = (uint16_t)mgmt_q(ni)->nsq_len;
    info->data_len = (uint16_t)data_q(ni)->nsq_len;
    info->mgt_bytes = (uint16_t)mgmt_q(ni)->nsq_bytes;
    info->data_bytes = (uint16_t)data_q(ni)->nsq_bytes;
    info->ps_null_count = mgmt_q(ni)->nsq_ps_null;
    unlock_both(ni);
}

void ieee80211_node_saveq_set_maxlen(struct ieee80211_node* ni, int queue, uint32_t maxlen)
{
    if (queue == IEEE80211_NODE_SAVEQ_DATA)
        data_q(ni)->nsq_maxlen = (uint16_t)maxlen;
    else if (queue == IEEE80211_NODE_SAVEQ_MGMT)
        mgmt_q(ni)->nsq_maxlen = (uint16_t)maxlen;
}

int ieee80211_node_has_flag(struct ieee80211_node* ni, uint16_t mask)
{
    return (ni->ni_flags & 0xFFFFu & mask) != 0;
}

int ieee80211_node_flag_test(struct ieee80211_node* ni, uint16_t mask)
{
    return ieee80211_node_has_flag(ni, mask);
}
