// The access point's SA Query: a station whose association is protected by
// management-frame protection is asked, under protection, whether it still
// holds that association before an unprotected authentication or
// deauthentication is allowed to end it. One query per station, a few
// stations at a time; one timer serves them all.
#include <string.h>

#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/kdl_random.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "umac/frame/ieee80211_action.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_mgmt_rx_state.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

// Keeps a small per-vap table of running queries, created on first use, and drives each one to a
// single outcome. ieee80211_ap_saquery_start fills a slot, arms the shared timer and sends the
// request; a matching response empties the slot and the association stays, while saquery_timer
// empties overdue slots and ends their associations. Slots are claimed and emptied under iv_lock
// while queries run, and whoever empties a slot takes over its node reference and must release it.
#define SAQ_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_MLME, __VA_ARGS__)

struct ieee80211_ap_saquery_entry {
    struct ieee80211_node* ni;   /* referenced while the query runs; null: free */
    uint16_t id;
    uint16_t reason;             /* of the deauthentication that started it; 0 for an authentication */
    // Low 32 bits of the millisecond clock, which wrap; compare by signed difference, not by
    // magnitude.
    uint32_t deadline_ms;
};

struct ieee80211_ap_saquery {
    MP_TIMER* timer;
    struct ieee80211_ap_saquery_entry entries[IEEE80211_AP_SAQUERY_MAX];
};

namespace {

constexpr int32_t kNoMem = (int32_t)0xC000009A;
// Returned both when the table is full and when no random identifier could be drawn.
constexpr int32_t kBusy = (int32_t)0xC0000001;
constexpr uint8_t kCatSaQuery = 8;
constexpr uint16_t kReasonStaLeaving = 8;

/* Earliest deadline of the running queries: the timer's next due time. */
void rearm(wlan_if_t vap, struct ieee80211_ap_saquery* q)
{
    // Callers hold iv_lock, as the walk and the timer setting must agree on the same table. With
    // 150 ms and 40 ms left in two slots, the timer is set to 40.
    const uint32_t now = (uint32_t)os_get_timestamp_ms();
    bool any = false;
    uint32_t wait = 0;
    for (const auto& e : q->entries) {
        if (!e.ni)
            continue;
        // The signed difference survives the clock's wrap: deadline 0x00000010 at now 0xFFFFFFF0
        // leaves 32 ms. A deadline already passed gives a negative value and becomes a wait of 0.
        const int32_t left = (int32_t)(e.deadline_ms - now);
        const uint32_t w = left > 0 ? (uint32_t)left : 0;
        if (!any || w < wait)
            wait = w;
        any = true;
    }
    if (any)
        MpTimerSet(&q->timer, wait);
    else
        MpTimerCancel(&q->timer);
    (void)vap;
}

/* The station never answered: its association ends as the frame that
   started the query asked. */
void query_expired(wlan_if_t vap, struct ieee80211_node* ni, uint16_t reason)
{
    SAQ_DPRINTF(vap, "%s: no SA Query answer from %s\n", __func__, ieee80211_mac_str(ni->ni_macaddr).s);
    if (reason) {
        ieee80211_mlme_recv_deauth(ni, reason);
        return;
    }
    // The address is copied first so that the indication does not read the node after it has left.
    // The event goes out only if ieee80211_node_leave reports a nonzero result.
    uint8_t mac[IEEE80211_ADDR_LEN];
    ieee80211_addr_copy(mac, ni->ni_macaddr);
    if (ieee80211_node_leave(ni))
        IEEE80211_DELIVER_EVENT_MLME(vap, mlme_disassoc_indication, mac, kReasonStaLeaving);
}

void saquery_timer(PVOID, PVOID context, PVOID, PVOID)
{
    auto vap = (wlan_if_t)context;
    struct ieee80211_ap_saquery* q = vap->iv_mlme ? vap->iv_mlme->im_ap_saquery : nullptr;
    if (!q)
        return;
    const uint32_t now = (uint32_t)os_get_timestamp_ms();
    struct ieee80211_ap_saquery_entry expired[IEEE80211_AP_SAQUERY_MAX];
    uint32_t n = 0;
    kdl_os_spin_lock(&vap->iv_lock);
    for (auto& e : q->entries) {
        // Due when now has reached the deadline, across a wrap too: now 0x00000005 against
        // deadline 0xFFFFFFF0 is 21 ms late. The slot is copied out with its reference and freed
        // at once, so a late response no longer matches.
        if (e.ni && (int32_t)(now - e.deadline_ms) >= 0) {
            expired[n++] = e;
            e.ni = nullptr;
        }
    }
    rearm(vap, q);
    os_spin_unlock(&vap->iv_lock);
    // Runs after iv_lock is dropped, so ending the association and delivering its event happen
    // without the lock. The reference taken over from the slot keeps the node valid until
    // query_expired returns.
    for (uint32_t i = 0; i < n; i++) {
        query_expired(vap, expired[i].ni, expired[i].reason);
        ieee80211_node_unref(expired[i].ni);
    }
}

// Returns the vap's table, building it on the first query; null without an MLME or when memory or
// the timer cannot be had. The table is published in im_ap_saquery only once its timer exists,
// because every user of it may arm that timer. A slot is free only while its ni is null, so the
// block has to start zeroed.
struct ieee80211_ap_saquery* saquery_state(wlan_if_t vap)
{
    struct ieee80211_mlme_priv* mlme = vap->iv_mlme;
    if (!mlme)
        return nullptr;
    if (mlme->im_ap_saquery)
        return mlme->im_ap_saquery;
    auto* q = (struct ieee80211_ap_saquery*)OS_MALLOC(ieee80211_ic_mem(vap->iv_ic), sizeof(struct ieee80211_ap_saquery),
                                                      kdl_os_mem_zero_cb);
    if (!q)
        return nullptr;
    if (MpTimerCreateCtx(vap->iv_ic->ic_osdev, &q->timer, saquery_timer, vap) != NDIS_STATUS_SUCCESS) {
        OS_FREE(ieee80211_ic_mem(vap->iv_ic), q);
        return nullptr;
    }
    mlme->im_ap_saquery = q;
    return q;
}

}  // namespace

int32_t ieee80211_ap_saquery_start(struct ieee80211_node* ni, uint16_t reason)
{
    wlan_if_t vap = ni->ni_vap;
    struct ieee80211_ap_saquery* q = saquery_state(vap);
    if (!q)
        return kNoMem;
    kdl_os_spin_lock(&vap->iv_lock);
    struct ieee80211_ap_saquery_entry* slot = nullptr;
    for (auto& e : q->entries) {
        // A repeated start leaves the running query untouched: its first reason and deadline
        // stand, and the new reason is dropped.
        if (e.ni == ni) {
            os_spin_unlock(&vap->iv_lock);
            return 0;   /* one query per station */
        }
        if (!e.ni && !slot)
            slot = &e;
    }
    if (!slot) {
        os_spin_unlock(&vap->iv_lock);
        SAQ_DPRINTF(vap, "%s: too many SA Queries running\n", __func__);
        return kBusy;
    }
    uint16_t id = 0;
    if (pal_get_random_bytes(&id, sizeof(id)) != 0) {
        os_spin_unlock(&vap->iv_lock);
        return kBusy;
    }
    slot->ni = ieee80211_node_addref(ni);
    slot->id = id;
    slot->reason = reason;
    slot->deadline_ms = (uint32_t)os_get_timestamp_ms() + IEEE80211_SAQUERY_TIMEOUT_MS;
    rearm(vap, q);
    os_spin_unlock(&vap->iv_lock);

    // Action 0 is the SA Query request. The slot is already filled and the timer armed, so an
    // answer that arrives before the send returns still finds its query.
    struct ieee80211_action_args args = {kCatSaQuery, 0, id, 0, 0};
    const int32_t r = ieee80211_send_action(ni, &args, nullptr);
    SAQ_DPRINTF(vap, "%s: SA Query 0x%x to %s: %d\n", __func__, id, ieee80211_mac_str(ni->ni_macaddr).s, (int)r);
    if (r != 0) {
        /* never left: nothing to wait for */
        kdl_os_spin_lock(&vap->iv_lock);
        // The lock was released during the send, so the slot may have been emptied or reused
        // meanwhile. Node and identifier must both still match; otherwise whoever emptied it has
        // taken the reference, and releasing it here would drop it twice.
        const bool mine = slot->ni == ni && slot->id == id;
        if (mine)
            slot->ni = nullptr;
        rearm(vap, q);
        os_spin_unlock(&vap->iv_lock);
        if (mine)
            ieee80211_node_unref(ni);
    }
    return r;
}

// Both the node and the identifier must match, so an answer carrying a stale or foreign identifier
// leaves the query running towards its deadline.
int ieee80211_ap_saquery_response(struct ieee80211_node* ni, uint16_t id)
{
    wlan_if_t vap = ni->ni_vap;
    struct ieee80211_ap_saquery* q = vap->iv_mlme ? vap->iv_mlme->im_ap_saquery : nullptr;
    if (!q)
        return 0;
    struct ieee80211_node* done = nullptr;
    kdl_os_spin_lock(&vap->iv_lock);
    for (auto& e : q->entries) {
        if (e.ni == ni && e.id == id) {
            done = e.ni;
            e.ni = nullptr;
        }
    }
    if (done)
        rearm(vap, q);
    os_spin_unlock(&vap->iv_lock);
    if (!done)
        return 0;
    SAQ_DPRINTF(vap, "%s: %s still holds its association\n", __func__, ieee80211_mac_str(ni->ni_macaddr).s);
    ieee80211_node_unref(done);
    return 1;
}

int ieee80211_ap_saquery_pending(struct ieee80211_node* ni)
{
    wlan_if_t vap = ni->ni_vap;
    struct ieee80211_ap_saquery* q = vap->iv_mlme ? vap->iv_mlme->im_ap_saquery : nullptr;
    int pending = 0;
    if (!q)
        return 0;
    kdl_os_spin_lock(&vap->iv_lock);
    for (const auto& e : q->entries)
        pending |= e.ni == ni;
    os_spin_unlock(&vap->iv_lock);
    return pending;
}

// Queries still running are dropped without ending their associations or reporting anything; only
// their node references are released. The timer goes first because its callback works on this
// table.
void ieee80211_ap_saquery_detach(wlan_if_t vap)
{
    struct ieee80211_mlme_priv* mlme = vap->iv_mlme;
    struct ieee80211_ap_saquery* q = mlme ? mlme->im_ap_saquery : nullptr;
    if (!q)
        return;
    MpTimerCancel(&q->timer);
    MpTimerFree(&q->timer);
    for (auto& e : q->entries) {
        if (e.ni)
            ieee80211_node_unref(e.ni);
        e.ni = nullptr;
    }
    mlme->im_ap_saquery = nullptr;
    OS_FREE(ieee80211_ic_mem(vap->iv_ic), q);
}
