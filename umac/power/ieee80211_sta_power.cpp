// Station power save: the object of a station vap, its timers, its
// notification table, its vap events and the interface other modules and the
// NDIS layer call. The behaviour itself is the machine's
// (ieee80211_sta_power_sm.cpp); every timer callback only posts to it.
#include "umac/power/ieee80211_sta_power.h"

#include <cstdarg>
#include <cstdio>

#include "umac/frame/ieee80211_txrx.h"
#include "umac/node/ieee80211_node.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/tsftimer/ieee80211_tsftimer.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_pause.h"

// Turns timer expiries, vap events, beacon news and calls from other modules into events for one
// state machine, and holds the object they share. Vattach creates the machine before the timers,
// because their callbacks post to it; vdetach stops the callbacks and the auto-wake work before it
// frees either. The vap's up or down state and the mode decide together whether START or STOP is
// posted. The flag word and the counters are changed with atomic operations, while the
// notification table has ips_lock. A return of 0 from a function that posts says nothing yet about
// what the machine has done.
#define PS_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_POWER, __VA_ARGS__)

#define PWRSAVE_SM_QUEUE_DEPTH 50
// Bytes an event may carry: one uint32_t, as PAUSE and COEX_TRAFFIC_SHAPING pass. A larger
// argument needs this raised.
#define PWRSAVE_SM_EVENT_DATA 4
#define PWRSAVE_SM_DELIVERY 2          /* DISPATCH, from the queue's timer */
#define PWRSAVE_DETACH_POLL_US 10000

/* The vap calls slot 0 of its misc tables when it notifies a pause; station
   power save has nothing to do then. */
static const struct ieee80211_vap_misc_handler_table kStaPowerMiscTable = {};

/* ---- flags and posting ----------------------------------------------------------------------- */

uint32_t ieee80211_sta_power_flags(struct ieee80211_sta_power* pwr)
{
    return __atomic_load_n(&pwr->ips_flags, __ATOMIC_SEQ_CST);
}

void ieee80211_sta_power_flag_set(struct ieee80211_sta_power* pwr, uint32_t bits)
{
    // One atomic step, so two contexts changing different bits at the same time do not lose each
    // other's change.
    __atomic_fetch_or(&pwr->ips_flags, bits, __ATOMIC_SEQ_CST);
}

void ieee80211_sta_power_flag_clear(struct ieee80211_sta_power* pwr, uint32_t bits)
{
    __atomic_fetch_and(&pwr->ips_flags, ~bits, __ATOMIC_SEQ_CST);
}

static bool flag_on(struct ieee80211_sta_power* pwr, uint32_t bit)
{
    return (ieee80211_sta_power_flags(pwr) & bit) != 0;
}

void ieee80211_sta_power_post(struct ieee80211_sta_power* pwr, uint16_t event, uint16_t len, const void* data)
{
    ieee80211_sm_post_event(pwr->ips_sm, event, len, data);
}

void ieee80211_sta_power_post_tx_data(struct ieee80211_sta_power* pwr)
{
    // Only the caller that turns the word from 0 to 1 posts. Further calls while it stays 1 add
    // nothing, so a burst of three frames takes one of the 50 queue places rather than three; the
    // next TX_DATA can go out after the word is back at 0.
    int32_t expected = 0;
    if (__atomic_compare_exchange_n(&pwr->ips_tx_data_pending, &expected, 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
        ieee80211_sta_power_post(pwr, IEEE80211_PWRSAVE_EVENT_TX_DATA, 0, nullptr);
}

static void post_simple(void* pso, uint16_t event)
{
    // The object may be null here, so a caller such as ieee80211_sta_power_event_tim needs no test
    // of its own.
    if (pso)
        ieee80211_sta_power_post((struct ieee80211_sta_power*)pso, event, 0, nullptr);
}

/* ---- timers ---------------------------------------------------------------------------------------- */

namespace {

// Addresses of the object's two pointers for one timer, not the pointers themselves, so allocation
// and freeing can write them through the slot.
struct timer_slot {
    MP_TIMER** os;
    struct ieee80211_tsftimer** tsf;
};

timer_slot slot_of(struct ieee80211_sta_power* pwr, int timer)
{
    switch (timer) {
    case IEEE80211_PWRSAVE_TIMER_ACTIVITY:
        return {&pwr->ips_timer, &pwr->ips_tsf2_timer};
    case IEEE80211_PWRSAVE_TIMER_PAUSE:
        return {&pwr->ips_pause_timer, &pwr->ips_tsf2_pause_timer};
    case IEEE80211_PWRSAVE_TIMER_PAUSE_NOTIF:
        return {&pwr->ips_pause_notif_timer, &pwr->ips_tsf2_pause_notif_timer};
    case IEEE80211_PWRSAVE_TIMER_ASYNC_NULL:
        return {&pwr->ips_async_null_event_timer, &pwr->ips_tsf2_async_null_event_timer};
    default:
        return {&pwr->ips_bcn_timeout_timer, &pwr->ips_tsf2_bcn_timeout_timer};
    }
}

/* All five timers live on the second TSF when the first of them does. */
bool uses_tsf2(struct ieee80211_sta_power* pwr)
{
    // Holds only between alloc_timers and free_timers, which clears the pointer; stops have to
    // come before the free.
    return pwr->ips_tsf2_timer != nullptr;
}

}  // namespace

void ieee80211_sta_power_timer_start(struct ieee80211_sta_power* pwr, int timer, uint32_t ms)
{
    timer_slot slot = slot_of(pwr, timer);
    if (uses_tsf2(pwr)) {
        wlan_dev_t ic = pwr->ips_vap->iv_ic;
        uint32_t now = ic->ic_gettsf2_32 ? ic->ic_gettsf2_32(ic) : 0;
        // The second TSF counts microseconds: 10 ms become now + 10000, and the 32-bit sum wraps
        // as the counter does. A start that fails is only logged, so the caller cannot tell that
        // the expiry will not come.
        int rc = ieee80211_tsftimer_start(*slot.tsf, now + ms * 1000u, 0);
        if (rc != 0)
            PS_DPRINTF(pwr->ips_vap, "%s: tsf timer %d start failed %d\n", __func__, timer, rc);
    } else if (!MpTimerSet(slot.os, ms)) {
        PS_DPRINTF(pwr->ips_vap, "%s: timer %d not armed\n", __func__, timer);
    }
}

void ieee80211_sta_power_timer_stop(struct ieee80211_sta_power* pwr, int timer)
{
    timer_slot slot = slot_of(pwr, timer);
    if (uses_tsf2(pwr)) {
        int rc = ieee80211_tsftimer_stop(*slot.tsf);
        if (rc != 0)
            PS_DPRINTF(pwr->ips_vap, "%s: tsf timer %d stop failed %d\n", __func__, timer, rc);
    } else {
        MpTimerCancel(slot.os);
    }
}

void ieee80211_sta_power_activity_expired(struct ieee80211_sta_power* pwr)
{
    struct ieee80211_vap* vap = pwr->ips_vap;
    wlan_dev_t ic = vap->iv_ic;
    // Armed again before anything is decided, so the check repeats at each interval whatever it
    // finds, until the timer is stopped.
    ieee80211_sta_power_timer_start(pwr, IEEE80211_PWRSAVE_TIMER_ACTIVITY, ic->ic_ps_activity_check_ms);
    uint64_t idle = os_get_timestamp_ms() - vap->iv_last_tx;
    bool sync_pending = ic->ic_beacon_sync_pending && ic->ic_beacon_sync_pending(ic);
    // Times are in ms and the limit itself does not count: with ips_inactive_time 200 and the last
    // send at 1000, a check at 1200 posts nothing and one at 1250 posts. A pending beacon sync or
    // a missed beacon holds the event back even when the vap is idle.
    if (idle > pwr->ips_inactive_time && !sync_pending && vap->iv_bmiss_count == 0)
        ieee80211_sta_power_post(pwr, IEEE80211_PWRSAVE_EVENT_NO_ACTIVITY, 0, nullptr);
    // Independent of the idle test. A radio that cannot report its queue depth counts as having
    // nothing queued, so the event still comes there.
    if (!ic->ic_txq_depth || ic->ic_txq_depth(ic) == 0)
        ieee80211_sta_power_post(pwr, IEEE80211_PWRSAVE_EVENT_NO_PENDING_TX, 0, nullptr);
}

/* OS-timer callbacks: (system argument 1, the object, ...). */
static void ieee80211_sta_power_activity_timer(PVOID, PVOID ctx, PVOID, PVOID)
{
    ieee80211_sta_power_activity_expired((struct ieee80211_sta_power*)ctx);
}
static void ieee80211_sta_power_pause_timer(PVOID, PVOID ctx, PVOID, PVOID)
{
    post_simple(ctx, IEEE80211_PWRSAVE_EVENT_PAUSE_TIMEOUT);
}
static void ieee80211_sta_power_pause_notif_timer(PVOID, PVOID ctx, PVOID, PVOID)
{
    post_simple(ctx, IEEE80211_PWRSAVE_EVENT_PAUSE_NOTIF_TIMEOUT);
}
static void ieee80211_sta_power_null_fail_timer(PVOID, PVOID ctx, PVOID, PVOID)
{
    post_simple(ctx, IEEE80211_PWRSAVE_EVENT_SEND_NULL_FAIL);
}
static void ieee80211_sta_power_bcn_timeout_timer(PVOID, PVOID ctx, PVOID, PVOID)
{
    post_simple(ctx, IEEE80211_PWRSAVE_EVENT_BCN_TIMEOUT);
}

/* TSF-timer callbacks: (timer, word, the object, TSF low word). */
static void ieee80211_sta_power_tsf2_activity_timer(struct ieee80211_tsftimer*, uint32_t, void* ctx, uint32_t)
{
    ieee80211_sta_power_activity_expired((struct ieee80211_sta_power*)ctx);
}
static void ieee80211_sta_power_tsf2_pause_timer(struct ieee80211_tsftimer*, uint32_t, void* ctx, uint32_t)
{
    post_simple(ctx, IEEE80211_PWRSAVE_EVENT_PAUSE_TIMEOUT);
}
static void ieee80211_sta_power_tsf2_pause_notif_timer(struct ieee80211_tsftimer*, uint32_t, void* ctx, uint32_t)
{
    post_simple(ctx, IEEE80211_PWRSAVE_EVENT_PAUSE_NOTIF_TIMEOUT);
}
static void ieee80211_sta_power_tsf2_null_fail_timer(struct ieee80211_tsftimer*, uint32_t, void* ctx, uint32_t)
{
    post_simple(ctx, IEEE80211_PWRSAVE_EVENT_SEND_NULL_FAIL);
}
static void ieee80211_sta_power_tsf2_bcn_timeout_timer(struct ieee80211_tsftimer*, uint32_t, void* ctx, uint32_t)
{
    post_simple(ctx, IEEE80211_PWRSAVE_EVENT_BCN_TIMEOUT);
}

/* The TBTT timer fires 1 ms before the beacon: wake for it, and give up on
   it 10 ms later. */
static void ieee80211_sta_power_tbtt_handler(struct ieee80211_tsftimer*, uint32_t, void* ctx, uint32_t)
{
    struct ieee80211_sta_power* pwr = (struct ieee80211_sta_power*)ctx;
    ieee80211_sta_power_post(pwr, IEEE80211_PWRSAVE_EVENT_TBTT, 0, nullptr);
    ieee80211_sta_power_post(pwr, IEEE80211_PWRSAVE_EVENT_TBTT, 0, nullptr);
    ieee80211_sta_power_timer_start(pwr, IEEE80211_PWRSAVE_TIMER_BCN_TIMEOUT, IEEE80211_PWRSAVE_BCN_TIMEOUT_MS);
}

// Given only to the TBTT timer; the five others pass a null callback. It tells the machine that
// the clock the TBTT was set against has changed.
static void ieee80211_sta_power_tsf_changed(struct ieee80211_tsftimer*, uint32_t, void* ctx, uint32_t)
{
    post_simple(ctx, IEEE80211_PWRSAVE_EVENT_TSF_CHANGED);
}

// Indexed by the timer number, as slot_of is: an entry out of place would make one timer post
// another's event.
static const MP_TIMER_ROUTINE kOsTimerRoutines[IEEE80211_PWRSAVE_TIMER_COUNT] = {
    ieee80211_sta_power_activity_timer, ieee80211_sta_power_pause_timer, ieee80211_sta_power_pause_notif_timer,
    ieee80211_sta_power_null_fail_timer, ieee80211_sta_power_bcn_timeout_timer,
};
static const ieee80211_tsftimer_function kTsfTimerRoutines[IEEE80211_PWRSAVE_TIMER_COUNT] = {
    ieee80211_sta_power_tsf2_activity_timer, ieee80211_sta_power_tsf2_pause_timer,
    ieee80211_sta_power_tsf2_pause_notif_timer, ieee80211_sta_power_tsf2_null_fail_timer,
    ieee80211_sta_power_tsf2_bcn_timeout_timer,
};

/* Frees the timers allocated so far, in either variant. */
static void free_timers(struct ieee80211_sta_power* pwr)
{
    for (int t = 0; t < IEEE80211_PWRSAVE_TIMER_COUNT; t++) {
        timer_slot slot = slot_of(pwr, t);
        // Each slot is tested by its own pointer, not with uses_tsf2: freeing the activity timer
        // clears ips_tsf2_timer and would turn that answer round for the timers still to be freed.
        if (*slot.tsf) {
            int rc = ieee80211_tsftimer_free(*slot.tsf, 1);
            if (rc != 0)
                PS_DPRINTF(pwr->ips_vap, "%s: tsf timer %d free failed %d\n", __func__, t, rc);
            *slot.tsf = nullptr;
        }
        if (*slot.os)
            MpTimerFree(slot.os);
    }
}

/* 0, or non-zero after freeing what was allocated. */
static int alloc_timers(struct ieee80211_sta_power* pwr)
{
    wlan_dev_t ic = pwr->ips_vap->iv_ic;
    // One manager serves all the timers or none; uses_tsf2 depends on this when it looks at a
    // single pointer.
    struct ieee80211_tsftimer_mgr* tsf2 = ic->ic_tsf_timer[1];
    for (int t = 0; t < IEEE80211_PWRSAVE_TIMER_COUNT; t++) {
        timer_slot slot = slot_of(pwr, t);
        bool ok;
        if (tsf2) {
            *slot.tsf = ieee80211_tsftimer_alloc(tsf2, 0, kTsfTimerRoutines[t], 0, pwr, nullptr);
            ok = *slot.tsf != nullptr;
        } else {
            ok = MpTimerCreateCtx(ic->ic_osdev, slot.os, kOsTimerRoutines[t], pwr) == NDIS_STATUS_SUCCESS;
        }
        if (!ok) {
            free_timers(pwr);
            return -1;
        }
    }
    return 0;
}

/* ---- auto-wake ------------------------------------------------------------------------------------- */

/* PASSIVE. Sleeps out the auto-wake time in steps while the machine stays
   in SLEEP, then posts TIM. Deletion waits for it. */
static void ieee80211_sta_power_state_sleep_wake_up(void* arg, void*)
{
    struct ieee80211_sta_power* pwr = (struct ieee80211_sta_power*)arg;
    bool whole = true;
    // Slept in whole steps, rounded up: if a step were 100 ms, an ips_sleep_time_max of 250 would
    // take three steps, 300 ms. With 0 the loop does not run and TIM is posted at once.
    for (uint32_t slept = 0; slept < pwr->ips_sleep_time_max; slept += IEEE80211_PWRSAVE_AUTOWAKE_STEP_MS) {
        NdisMSleep(IEEE80211_PWRSAVE_AUTOWAKE_STEP_MS * 1000u);
        // Looked at after each step, so vdetach waits for about one step and not the whole sleep,
        // and a machine found awake gets no late TIM.
        if (__atomic_load_n(&pwr->ips_detaching, __ATOMIC_SEQ_CST) ||
            ieee80211_sm_current_state(pwr->ips_sm) != IEEE80211_PWRSAVE_STATE_SLEEP) {
            whole = false;
            break;
        }
    }
    if (whole)
        ieee80211_sta_power_post(pwr, IEEE80211_PWRSAVE_EVENT_TIM, 0, nullptr);
    /* The object may be gone from here on. */
    __atomic_sub_fetch(&pwr->ips_wake_works, 1, __ATOMIC_SEQ_CST);
}

void ieee80211_sta_power_start_autowake(struct ieee80211_sta_power* pwr)
{
    // Counted before the work is handed over: it may run and finish before the call returns, and
    // vdetach must not see 0 while it is outstanding.
    __atomic_add_fetch(&pwr->ips_wake_works, 1, __ATOMIC_SEQ_CST);
    if (ieee80211_run_or_defer(pwr->ips_vap->iv_ic->ic_osdev, ieee80211_sta_power_state_sleep_wake_up, pwr) != 0) {
        PS_DPRINTF(pwr->ips_vap, "%s: no work item for the auto-wake\n", __func__);
        // The work will not run, so its count is given back here; otherwise vdetach would wait
        // forever.
        __atomic_sub_fetch(&pwr->ips_wake_works, 1, __ATOMIC_SEQ_CST);
    }
}

/* ---- creation and deletion ------------------------------------------------------------------------ */

static void ieee80211_sta_power_sm_debug_print(void* ctx, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ieee80211_vap_vprint_on(((struct ieee80211_sta_power*)ctx)->ips_vap, IEEE80211_MSG_POWER, fmt, ap);
    va_end(ap);
}

struct ieee80211_sta_power* ieee80211_sta_power_vattach(wlan_if_t vap, int flag, uint32_t sleep_max,
                                                        uint32_t sleep, uint32_t sleep_perf, uint32_t awake_max,
                                                        uint32_t awake, uint32_t awake_perf, int pspoll)
{
    wlan_dev_t ic = vap->iv_ic;
    kdl_mem_handle* mem = ieee80211_ic_mem(ic);
    auto* pwr = (struct ieee80211_sta_power*)OS_MALLOC(mem, sizeof(struct ieee80211_sta_power), nullptr);
    if (!pwr)
        return nullptr;
    memset(pwr, 0, sizeof(*pwr));
    // Set before the machine is created, since its debug printer reaches the vap through the
    // object.
    pwr->ips_vap = vap;

    pwr->ips_sm = ieee80211_sm_create(ic->ic_osdev, "pwrsav_sta", pwr, IEEE80211_PWRSAVE_STATE_INIT,
                                      ieee80211_sta_power_states, IEEE80211_PWRSAVE_STATE_COUNT,
                                      PWRSAVE_SM_QUEUE_DEPTH, PWRSAVE_SM_EVENT_DATA, PWRSAVE_SM_DELIVERY, 0,
                                      ieee80211_sta_power_sm_debug_print, ieee80211_sta_power_event_names,
                                      IEEE80211_PWRSAVE_EVENT_COUNT);
    if (!pwr->ips_sm)
        goto fail_free_object;

    ieee80211_sta_power_flag_set(pwr, IEEE80211_PWRSAVE_DATA_PAUSE);
    kdl_os_spin_lock_init(&pwr->ips_lock);
    // On failure alloc_timers has already freed its own part; the labels undo the earlier steps in
    // reverse order.
    if (alloc_timers(pwr) != 0)
        goto fail_free_sm;

    pwr->ips_inactive_time = IEEE80211_PWRSAVE_INACTIVE_TIME_MS;
    // No mode yet: an up event alone posts STOP until ieee80211_sta_power_set_mode has stored
    // another one.
    pwr->ips_mode = 0;
    if (flag)
        ieee80211_sta_power_flag_set(pwr, IEEE80211_PWRSAVE_CREATED);
    if (pspoll)
        ieee80211_sta_power_flag_set(pwr, IEEE80211_PWRSAVE_PSPOLL);
    // Sleep times become the listen interval in wlan_set_powersave, awake times the idle limit in
    // ieee80211_sta_power_set_mode. In both, mode 1 takes the perf value, 2 the plain one and 3
    // the max. The auto-wake also sleeps for ips_sleep_time_max.
    pwr->ips_sleep_time_max = sleep_max;
    pwr->ips_sleep_time = sleep;
    pwr->ips_sleep_time_perf = sleep_perf;
    pwr->ips_awake_time_max = awake_max;
    pwr->ips_awake_time = awake;
    pwr->ips_awake_time_perf = awake_perf;

    if (ieee80211_vap_register_misc_handler(vap, pwr, &kStaPowerMiscTable) != 0)
        PS_DPRINTF(vap, "%s: misc handler table full\n", __func__);
    return pwr;

fail_free_sm:
    ieee80211_sm_free(pwr->ips_sm);
fail_free_object:
    OS_FREE(mem, pwr);
    return nullptr;
}

void ieee80211_sta_power_vdetach(struct ieee80211_sta_power* pwr)
{
    if (!pwr)
        return;
    struct ieee80211_vap* vap = pwr->ips_vap;
    ieee80211_vap_unregister_misc_handler(vap, pwr, &kStaPowerMiscTable);
    ieee80211_vap_txrx_unregister_handler(vap, ieee80211_sta_power_txrx_event_handler, pwr);

    /* The auto-wake work reads the object and its machine after each of
       its sleeps: it is told to stop, and waited for. */
    __atomic_store_n(&pwr->ips_detaching, 1, __ATOMIC_SEQ_CST);
    // NdisMSleep takes microseconds, so the count is read again about every 10 ms. It also needs
    // PASSIVE_LEVEL, which vdetach therefore requires of its caller.
    while (__atomic_load_n(&pwr->ips_wake_works, __ATOMIC_SEQ_CST) > 0)
        NdisMSleep(PWRSAVE_DETACH_POLL_US);

    // Stopped while the machine exists, because the callbacks post to it, and before free_timers,
    // because the stop picks the variant by a pointer that function clears.
    for (int t = 0; t < IEEE80211_PWRSAVE_TIMER_COUNT; t++)
        ieee80211_sta_power_timer_stop(pwr, t);
    if (pwr->ips_tbtt_timer) {
        /* Left by a vap deleted without going down first. */
        ieee80211_tsftimer_stop(pwr->ips_tbtt_timer);
        ieee80211_tsftimer_free(pwr->ips_tbtt_timer, 1);
        pwr->ips_tbtt_timer = nullptr;
    }
    ieee80211_sm_free(pwr->ips_sm);
    free_timers(pwr);
    OS_FREE(ieee80211_ic_mem(vap->iv_ic), pwr);
}

/* START with a mode while the vap is up, else STOP. */
static void ieee80211_sta_power_update_enable(struct ieee80211_sta_power* pwr)
{
    // A change of either input leads here, so their order does not matter: mode 2 set while the
    // vap is down posts STOP, and the later up event posts START. Going from mode 1 to 2 while up
    // posts START once more.
    bool start = flag_on(pwr, IEEE80211_PWRSAVE_VAP_UP) && pwr->ips_mode != 0;
    ieee80211_sta_power_post(pwr, start ? IEEE80211_PWRSAVE_EVENT_START : IEEE80211_PWRSAVE_EVENT_STOP, 0, nullptr);
}

void ieee80211_sta_power_vap_event_handler(struct ieee80211_sta_power* pwr, struct ieee80211_vap_event* event)
{
    wlan_dev_t ic = pwr->ips_vap->iv_ic;
    switch (event->type) {
    case 0:   /* up */
        ieee80211_sta_power_flag_set(pwr, IEEE80211_PWRSAVE_VAP_UP);
        ieee80211_sta_power_update_enable(pwr);
        // A second up keeps the timer it has. Without a manager for the first TSF, or when the
        // allocation fails, the pointer stays null, and the down path tests for that.
        if (!pwr->ips_tbtt_timer && ic->ic_tsf_timer[0])
            pwr->ips_tbtt_timer = ieee80211_tsftimer_alloc(ic->ic_tsf_timer[0], 0, ieee80211_sta_power_tbtt_handler,
                                                           0, pwr, ieee80211_sta_power_tsf_changed);
        break;
    case 1:   /* down */
    case 4:   /* stopped */
        /* The per-vap record resets the count on the same events. */
        ieee80211_sta_power_flag_clear(pwr, IEEE80211_PWRSAVE_NWSLEEP);
        // A stop that follows a down finds the bit clear, so STOP is posted once for the pair.
        if (flag_on(pwr, IEEE80211_PWRSAVE_VAP_UP)) {
            ieee80211_sta_power_flag_clear(pwr, IEEE80211_PWRSAVE_VAP_UP | IEEE80211_PWRSAVE_BIT4);
            ieee80211_sta_power_post(pwr, IEEE80211_PWRSAVE_EVENT_STOP, 0, nullptr);
        }
        if (pwr->ips_tbtt_timer) {
            ieee80211_tsftimer_stop(pwr->ips_tbtt_timer);
            if (ieee80211_tsftimer_free(pwr->ips_tbtt_timer, 1) != 0)
                PS_DPRINTF(pwr->ips_vap, "%s: TBTT timer free failed\n", __func__);
            // Cleared so that a following stop or vdetach does not free it again and the next up
            // allocates a new one.
            pwr->ips_tbtt_timer = nullptr;
        }
        break;
    default:
        break;
    }
}

/* ---- notification table ---------------------------------------------------------------------------- */

int ieee80211_sta_power_register_notify(struct ieee80211_sta_power* pwr, ieee80211_sta_power_notify_fn fn, void* arg)
{
    if (!pwr)
        return IEEE80211_E_INVAL;
    // Drops an equal pair first, so registering twice still gives one call per notification. It
    // takes ips_lock itself and so has to run before the lock is taken here.
    ieee80211_sta_power_unregister_notify(pwr, fn, arg);
    int status = KEL_STATUS_INSUFFICIENT_RESOURCES;
    kdl_os_spin_lock(&pwr->ips_lock);
    for (int i = 0; i < IEEE80211_STA_POWER_MAX_NOTIFY; i++) {
        if (!pwr->ips_notify_handler[i]) {
            pwr->ips_notify_handler[i] = fn;
            pwr->ips_notify_context[i] = arg;
            status = 0;
            break;
        }
    }
    os_spin_unlock(&pwr->ips_lock);
    return status;
}

int ieee80211_sta_power_unregister_notify(struct ieee80211_sta_power* pwr, ieee80211_sta_power_notify_fn fn,
                                          void* arg)
{
    if (!pwr)
        return IEEE80211_E_INVAL;
    int status = IEEE80211_E_NOENT;
    kdl_os_spin_lock(&pwr->ips_lock);
    for (int i = 0; i < IEEE80211_STA_POWER_MAX_NOTIFY; i++) {
        // Function and context must both match: one function registered with two contexts holds
        // two slots, and only the named one is freed.
        if (pwr->ips_notify_handler[i] == fn && pwr->ips_notify_context[i] == arg) {
            pwr->ips_notify_handler[i] = nullptr;
            pwr->ips_notify_context[i] = nullptr;
            status = 0;
            break;
        }
    }
    os_spin_unlock(&pwr->ips_lock);
    return status;
}

int ieee80211_sta_power_notify(struct ieee80211_sta_power* pwr, uint32_t type, uint32_t status)
{
    ieee80211_sta_power_notify_fn fns[IEEE80211_STA_POWER_MAX_NOTIFY];
    void* ctxs[IEEE80211_STA_POWER_MAX_NOTIFY];
    int n = 0;
    // The table is copied under the lock and called after its release, so a handler may register
    // or unregister without deadlock. A change made meanwhile shows in the next notification; a
    // handler just removed may still get this one.
    kdl_os_spin_lock(&pwr->ips_lock);
    for (int i = 0; i < IEEE80211_STA_POWER_MAX_NOTIFY; i++) {
        if (pwr->ips_notify_handler[i]) {
            fns[n] = pwr->ips_notify_handler[i];
            ctxs[n] = pwr->ips_notify_context[i];
            n++;
        }
    }
    os_spin_unlock(&pwr->ips_lock);
    for (int i = 0; i < n; i++) {
        // Built anew for each handler, so that one writing to its event does not change what the
        // next one sees.
        struct ieee80211_sta_power_event ev = {type, status};
        fns[i](pwr, &ev, ctxs[i]);
    }
    return n;
}

/* ---- the object's interface ----------------------------------------------------------------------- */

void ieee80211_sta_power_set_mode(struct ieee80211_sta_power* pwr, uint32_t mode)
{
    struct ieee80211_vap* vap = pwr->ips_vap;
    // A mode above 3 or equal to the current one is dropped in silence, without a new event to the
    // machine.
    if (vap->iv_opmode != IEEE80211_M_STA || mode > 3 || mode == pwr->ips_mode)
        return;
    if (mode != 0) {
        pwr->ips_inactive_time = mode == 1 ? pwr->ips_awake_time_perf
                                 : mode == 2 ? pwr->ips_awake_time
                                             : pwr->ips_awake_time_max;
        if (vap->iv_beacon_sync)
            vap->iv_beacon_sync(vap);
    }
    // Stored before the call below, which reads it to choose START or STOP.
    pwr->ips_mode = mode;
    ieee80211_sta_power_update_enable(pwr);
}

uint32_t ieee80211_sta_power_get_mode(struct ieee80211_sta_power* pwr) { return pwr->ips_mode; }

/* Forced sleep and traffic shaping act only on an up, ready station. */
static bool may_post(struct ieee80211_sta_power* pwr)
{
    struct ieee80211_vap* vap = pwr->ips_vap;
    return flag_on(pwr, IEEE80211_PWRSAVE_VAP_UP) && ieee80211_vap_is_ready(vap) &&
           vap->iv_opmode == IEEE80211_M_STA;
}

int ieee80211_sta_power_force_sleep(struct ieee80211_sta_power* pwr, int on)
{
    if (!pwr)
        return IEEE80211_E_INVAL;
    // Returns 0 even when nothing was posted; only a null object is an error.
    if (may_post(pwr))
        ieee80211_sta_power_post(pwr, on ? IEEE80211_PWRSAVE_EVENT_FORCE_SLEEP : IEEE80211_PWRSAVE_EVENT_FORCE_AWAKE,
                                 0, nullptr);
    return 0;
}

int ieee80211_sta_power_pause(struct ieee80211_sta_power* pwr, uint32_t timeout_ms)
{
    if (!pwr || !flag_on(pwr, IEEE80211_PWRSAVE_VAP_UP))
        return IEEE80211_E_INVAL;
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(pwr->ips_vap);
    if (bss) {
        // The node is paused before the machine hears of it, so frames for it already wait in its
        // save queues while PAUSE is handled. A vap without a BSS node still gets the event. The
        // reference keeps the node valid across the call.
        ieee80211_node_pause(bss);
        ieee80211_node_unref(bss);
    }
    uint32_t data = timeout_ms;
    ieee80211_sta_power_post(pwr, IEEE80211_PWRSAVE_EVENT_PAUSE, sizeof(data), &data);
    return 0;
}

int ieee80211_sta_power_unpause(struct ieee80211_sta_power* pwr)
{
    if (!pwr || !flag_on(pwr, IEEE80211_PWRSAVE_VAP_UP))
        return IEEE80211_E_INVAL;
    // Mirror of the pause: the machine's event is posted before the node is released and its
    // frames can go.
    ieee80211_sta_power_post(pwr, IEEE80211_PWRSAVE_EVENT_UNPAUSE, 0, nullptr);
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(pwr->ips_vap);
    if (bss) {
        ieee80211_node_pause_release(bss);
        ieee80211_node_unref(bss);
    }
    return 0;
}

int ieee80211_sta_power_send_keepalive(struct ieee80211_sta_power* pwr)
{
    if (!pwr || !flag_on(pwr, IEEE80211_PWRSAVE_VAP_UP))
        return IEEE80211_E_INVAL;
    ieee80211_sta_power_post(pwr, IEEE80211_PWRSAVE_EVENT_SEND_KEEP_ALIVE, 0, nullptr);
    return 0;
}

void ieee80211_sta_power_event_tim(void* pso) { post_simple(pso, IEEE80211_PWRSAVE_EVENT_TIM); }
void ieee80211_sta_power_event_dtim(void* pso) { post_simple(pso, IEEE80211_PWRSAVE_EVENT_DTIM); }
void ieee80211_sta_power_bcn_recvd(void* pso) { post_simple(pso, IEEE80211_PWRSAVE_EVENT_BCN_RECVD); }

void ieee80211_sta_power_tx_pending_inc(struct ieee80211_sta_power* pwr)
{
    if (pwr)
        __atomic_add_fetch(&pwr->ips_tx_pending, 1, __ATOMIC_SEQ_CST);
}

void ieee80211_sta_power_tx_pending_dec(struct ieee80211_sta_power* pwr)
{
    // No floor at 0: each decrement has to pair with one increment, or the count drifts.
    if (pwr)
        __atomic_sub_fetch(&pwr->ips_tx_pending, 1, __ATOMIC_SEQ_CST);
}

int ieee80211_sta_power_get_pspoll(struct ieee80211_sta_power* pwr)
{
    // pwr must not be null; the getters and setters from here to the sleep times do not test it.
    return flag_on(pwr, IEEE80211_PWRSAVE_PSPOLL) ? 1 : 0;
}

int ieee80211_sta_power_set_pspoll(struct ieee80211_sta_power* pwr, int on)
{
    if (on)
        ieee80211_sta_power_flag_set(pwr, IEEE80211_PWRSAVE_PSPOLL);
    else
        ieee80211_sta_power_flag_clear(pwr, IEEE80211_PWRSAVE_PSPOLL);
    return 0;
}

int ieee80211_sta_power_get_moredata_wake(struct ieee80211_sta_power* pwr)
{
    // The flag has the opposite sense: a set bit reads as wake 0. Vattach leaves it clear, which
    // makes 1 the default.
    return flag_on(pwr, IEEE80211_PWRSAVE_MOREDATA_PSPOLL) ? 0 : 1;
}

int ieee80211_sta_power_set_moredata_wake(struct ieee80211_sta_power* pwr, int wake)
{
    if (wake)
        ieee80211_sta_power_flag_clear(pwr, IEEE80211_PWRSAVE_MOREDATA_PSPOLL);
    else
        ieee80211_sta_power_flag_set(pwr, IEEE80211_PWRSAVE_MOREDATA_PSPOLL);
    return 0;
}

uint32_t ieee80211_sta_power_get_sleep_time_max(struct ieee80211_sta_power* pwr) { return pwr->ips_sleep_time_max; }
uint32_t ieee80211_sta_power_get_sleep_time(struct ieee80211_sta_power* pwr) { return pwr->ips_sleep_time; }
uint32_t ieee80211_sta_power_get_sleep_time_perf(struct ieee80211_sta_power* pwr)
{
    return pwr->ips_sleep_time_perf;
}

int ieee80211_sta_power_set_state(wlan_if_t vap, uint32_t state)
{
    // Accepts 0, 2, 4 and 6 and stores 0 to 3: 6 becomes 3, while 3 is refused as odd and 8 as too
    // large.
    if (!vap || (state & 1) || state > 6)
        return IEEE80211_E_INVAL;
    vap->iv_ps_state = (uint8_t)(state >> 1);
    return 0;
}

void ieee80211_vap_set_ps_force_sleep(wlan_if_t vap)
{
    // Only marks the vap; no event is posted here, unlike in ieee80211_sta_power_force_sleep.
    if (vap)
        __atomic_fetch_or(&vap->iv_flags, (uint32_t)IEEE80211_F_PS_FORCE_SLEEP, __ATOMIC_SEQ_CST);
}

void ieee80211_vap_clear_ps_force_sleep(wlan_if_t vap)
{
    if (vap)
        __atomic_fetch_and(&vap->iv_flags, ~(uint32_t)IEEE80211_F_PS_FORCE_SLEEP, __ATOMIC_SEQ_CST);
}

void ieee80211_vap_get_tsf_offset(wlan_if_t vap, uint32_t* direction, uint64_t* offset)
{
    // Held over both reads, so a direction is not paired with the offset of another update made
    // under the lock.
    kdl_os_spin_lock(&vap->iv_lock);
    *direction = vap->iv_tsf_offset.direction;
    *offset = vap->iv_tsf_offset.offset;
    os_spin_unlock(&vap->iv_lock);
}

/* ---- the wlan_ interface ----------------------------------------------------------------------------- */

static struct ieee80211_sta_power* sta_power_of(wlan_if_t vap)
{
    // Null for a vap without the object, which the wlan_ callers test for. The vap itself must not
    // be null.
    return (struct ieee80211_sta_power*)vap->iv_pwrsave_sta;
}

int wlan_set_powersave(wlan_if_t vap, uint32_t mode)
{
    struct ieee80211_sta_power* pwr = sta_power_of(vap);
    if (!pwr)
        return IEEE80211_E_INVAL;
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
    if (!bss)
        return IEEE80211_E_INVAL;
    wlan_dev_t ic = vap->iv_ic;
    bool store = false;
    uint16_t lintval = ic->ic_lintval;
    if (mode == 0) {
        ieee80211_ic_flags_clear(ic, IEEE80211_F_PMGTON);
        lintval = 1;
        store = true;
    } else if (ic->ic_caps & IEEE80211_C_PMGT) {
        ieee80211_ic_flags_set(ic, IEEE80211_F_PMGTON);
        uint32_t sleep = mode == 1 ? pwr->ips_sleep_time_perf
                         : mode == 2 ? pwr->ips_sleep_time
                                     : pwr->ips_sleep_time_max;
        /* A radio without a beacon interval keeps its listen interval. */
        if (ic->ic_intval) {
            // Whole beacon intervals, rounded down: a sleep time of 250 with an interval of 100
            // gives 2.
            lintval = (uint16_t)(sleep / ic->ic_intval);
            store = true;
        }
    }
    if (store) {
        // Both copies change together: the save queue takes the node's own first when it works out
        // how long a frame may wait, and the radio's only where that is 0.
        ic->ic_lintval = lintval;
        bss->ni_lintval = lintval;
    }
    ieee80211_node_unref(bss);
    ieee80211_sta_power_set_mode(pwr, mode);
    return 0;
}

uint32_t wlan_get_powersave_mode(wlan_if_t vap)
{
    struct ieee80211_sta_power* pwr = sta_power_of(vap);
    return pwr ? pwr->ips_mode : 0;
}

uint32_t wlan_get_powersave_state(wlan_if_t vap)
{
    struct ieee80211_sta_power* pwr = sta_power_of(vap);
    if (!pwr)
        return 0;
    switch (ieee80211_sm_current_state(pwr->ips_sm)) {
    case IEEE80211_PWRSAVE_STATE_INIT:
    case IEEE80211_PWRSAVE_STATE_ACTIVE:
        // A vap that is not up reads as 2, the value also given for sleep.
        return flag_on(pwr, IEEE80211_PWRSAVE_VAP_UP) ? 0 : 2;
    case IEEE80211_PWRSAVE_STATE_PENDING_TX:
    case IEEE80211_PWRSAVE_STATE_NULL_SENT:
        // Both states lie between active and rest; the PAUSED flag alone separates 3 from 1.
        return flag_on(pwr, IEEE80211_PWRSAVE_PAUSED) ? 3 : 1;
    case IEEE80211_PWRSAVE_STATE_SLEEP:
    case IEEE80211_PWRSAVE_STATE_PSPOLL:
        return 2;
    case IEEE80211_PWRSAVE_STATE_PAUSE:
        return 4;
    default:
        return 5;
    }
}

int wlan_sta_power_force_sleep(wlan_if_t vap, int on)
{
    struct ieee80211_sta_power* pwr = sta_power_of(vap);
    if (!pwr)
        return IEEE80211_E_INVAL;
    return ieee80211_sta_power_force_sleep(pwr, on);
}

int wlan_set_powersave_timeout(wlan_if_t vap, uint16_t ms)
{
    struct ieee80211_sta_power* pwr = sta_power_of(vap);
    if (!pwr)
        return IEEE80211_E_INVAL;
    // Sets the delay of the pause notification, not the idle limit. It is only stored here, and no
    // running timer is changed.
    pwr->ips_pause_notif_delay = ms;
    return 0;
}

int wlan_set_coex_traffic_shaping(wlan_if_t vap, int on)
{
    struct ieee80211_sta_power* pwr = sta_power_of(vap);
    if (!pwr)
        return IEEE80211_E_INVAL;
    if (may_post(pwr)) {
        // Reduced to 0 or 1, so the machine sees one value for each non-zero argument; the
        // uint32_t fills the 4 bytes an event may carry.
        uint32_t data = on ? 1 : 0;
        ieee80211_sta_power_post(pwr, IEEE80211_PWRSAVE_EVENT_COEX_TRAFFIC_SHAPING, sizeof(data), &data);
    }
    return 0;
}
