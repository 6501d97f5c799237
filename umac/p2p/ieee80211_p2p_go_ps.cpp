// The group owner's power-save machine "P2PGOPS": each beacon interval
// TBTT -> TX_BCN -> {CTWIN, DOZE, OPP_PS, ACTIVE}, with TSF_RESYNC after a
// missed beacon or a TSF jump; DOZE force-pauses the vap and puts the radio
// into network sleep. Events come from TSF timers, the beacon-transmitted
// notification, vap and MLME events and the presence schedule, and are
// delivered one at a time by the engine's queue.
#include "umac/p2p/ieee80211_p2p_go_ps.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "umac/frame/ieee80211_beacon.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/tsftimer/ieee80211_tsftimer.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_kel_info.h"
#include "umac/vap/ieee80211_vap_pause.h"

// The arguments are evaluated only when the vap is set and P2P messages are on, so they must carry
// no side effects.
#define GO_PS_DPRINTF(ps, ...)                                                 \
    do {                                                                       \
        if ((ps)->vap && ieee80211_vap_msg_on((ps)->vap, IEEE80211_MSG_P2P))   \
            ieee80211_vap_print((ps)->vap, __VA_ARGS__);                       \
    } while (0)

#define GO_PS_SM_QUEUE_DEPTH 16
#define GO_PS_SM_EVENT_DATA 8
#define GO_PS_SM_DELIVERY 2   /* DISPATCH, from the queue's timer */
#define GO_PS_KEL_INFO_SLOT_OFFSET 1
#define GO_PS_KEL_INFO_MASK_TSF_OFFSET 1
#define GO_PS_OCS_DISABLE_HW_BEACON 0
#define GO_PS_OCS_ENABLE_HW_BEACON 1
// One poll lasts 1000 us, so with 100 polls take_to_init waits about 100 ms for the queue.
#define GO_PS_DETACH_POLL_US 1000
#define GO_PS_DETACH_POLLS 100
#define MLME_EVENT_STA_ENTER_PS 4

// Indexed by event number, so the order must follow enum p2p_go_ps_event; the state machine gets
// the same table for its own messages.
static const char* const kEventNames[P2P_GO_PS_EVENT_COUNT] = {
    "P2P_GO_PS_EVENT_NULL",           "P2P_GO_PS_EVENT_STARTED",           "P2P_GO_PS_EVENT_STOPPED",
    "P2P_GO_PS_EVENT_TBTT",           "P2P_GO_PS_EVENT_TX_BCN",            "P2P_GO_PS_EVENT_TSF_CHANGED",
    "P2P_GO_PS_EVENT_OPP_PS_OK",      "P2P_GO_PS_EVNET_NOA_FRAME_DONE",    "P2P_GO_PS_EVENT_TIMEOUT_TX_BCN",
    "P2P_GO_PS_EVENT_CTWIN_EXPIRE",   "P2P_GO_PS_EVENT_ONESHOT_NOA_SLEEP", "P2P_GO_PS_EVENT_PERIOD_NOA_SLEEP",
    "P2P_GO_PS_EVENT_NOA_WAKE",
};

// Indexed by timer number: 0 is CTWIN, 1 is TX_BCN, 2 is TBTT. Renumbering the timers means
// reordering this table.
static const uint32_t kTimerEvents[P2P_GO_PS_NUM_TIMERS] = {
    P2P_GO_PS_EVENT_CTWIN_EXPIRE, P2P_GO_PS_EVENT_TIMEOUT_TX_BCN, P2P_GO_PS_EVENT_TBTT};

const char* p2p_go_ps_event_name(uint32_t event)
{
    return event < P2P_GO_PS_EVENT_COUNT ? kEventNames[event] : "unknown_event";
}

// Queues the event without data and does not look at the result, so a caller cannot tell whether
// the queue took it.
static void post(struct ieee80211_p2p_go_ps* ps, uint32_t event)
{
    ieee80211_sm_post_event(ps->sm, (uint16_t)event, 0, nullptr);
}

// Flags such as running, in_oppps and go_absent are written in one callback and read in another,
// hence the sequentially consistent access.
static void atomic_set(volatile uint32_t* p, uint32_t v)
{
    __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}

static uint32_t atomic_get(const volatile uint32_t* p)
{
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

/* ---- timers ---- */

static void start_timer(struct ieee80211_p2p_go_ps* ps, int i, uint32_t tsf)
{
    // The running flag is raised after a successful start, so a timer that failed to start is
    // skipped by stop_timer.
    struct p2p_go_ps_timer* t = &ps->timers[i];
    const int rc = ieee80211_tsftimer_start(t->timer, tsf, 0);
    if (rc != 0) {
        GO_PS_DPRINTF(ps, "%s: ERROR: start_timer() returns error=%d\n", __func__, rc);
        return;
    }
    atomic_set(&t->running, 1);
}

// Does nothing for a timer that was not allocated or is not marked running, which lets init_entry
// call it for every index.
static void stop_timer(struct ieee80211_p2p_go_ps* ps, int i)
{
    struct p2p_go_ps_timer* t = &ps->timers[i];
    if (!t->timer || !atomic_get(&t->running))
        return;
    ieee80211_tsftimer_stop(t->timer);
    atomic_set(&t->running, 0);
}

// Finds the latest beacon time not after tsf, with beacons lying tsf_offset before each multiple
// of the interval. With bi 102400 and tsf 1000000, r is 78400 and the multiple is 921600. An
// offset of 20480 gives 921600 + 102400 - 20480 = 1003520, which is past now, so one interval
// comes off: 901120.
void p2p_go_ps_calc_curr_tbtt(struct ieee80211_p2p_go_ps* ps, uint64_t tsf)
{
    const uint32_t bi = ps->bintval_us;
    const uint32_t now = (uint32_t)tsf;
    // The remainder is taken on the full 64 bits, because 2^32 is not a multiple of a usual
    // interval such as 102400 and a truncated TSF would give another phase after a wrap. A zero
    // interval skips the division and leaves tbtt at tsf.
    const uint64_t r = bi ? tsf % bi : 0;
    uint32_t tbtt = (uint32_t)(tsf - r);
    if (ps->tsf_offset != 0) {
        tbtt = tbtt + bi - ps->tsf_offset;
        if (tbtt > now)
            tbtt -= bi;
    }
    ps->curr_tbtt = tbtt;
    ps->tbtt_valid = 1;
}

static uint64_t tsf64(struct ieee80211_p2p_go_ps* ps)
{
    return ps->ic->ic_gettsf64 ? ps->ic->ic_gettsf64(ps->ic) : 0;
}

// Works out the beacon time from the TSF afresh instead of adding an interval to the old one, so a
// late timeout or a TSF jump does not carry over into later beacons.
static void rearm_tbtt_timer(struct ieee80211_p2p_go_ps* ps)
{
    p2p_go_ps_calc_curr_tbtt(ps, tsf64(ps));
    start_timer(ps, P2P_GO_PS_TIMER_TBTT, ps->curr_tbtt + ps->bintval_us);
}

static void go_ps_tsftimer_timeout(struct ieee80211_tsftimer*, uint32_t arg, void* ctx, uint32_t)
{
    struct ieee80211_p2p_go_ps* ps = (struct ieee80211_p2p_go_ps*)ctx;
    if (arg >= P2P_GO_PS_NUM_TIMERS)
        return;
    // Cleared before the re-arm below, which sets it again for TBTT. In the other order a live
    // TBTT timer would be marked stopped and stop_timer would pass it over.
    atomic_set(&ps->timers[arg].running, 0);
    // Re-armed before the event is posted, so curr_tbtt already names the beacon now due when
    // tx_bcn_entry derives its timeout from it.
    if (arg == P2P_GO_PS_TIMER_TBTT)
        rearm_tbtt_timer(ps);
    post(ps, ps->timers[arg].event);
}

// Registered with the CTWIN timer alone, so one TSF jump is not reported once for each of the
// three timers.
static void go_ps_tsftimer_resync(struct ieee80211_tsftimer*, uint32_t, void* ctx, uint32_t)
{
    post((struct ieee80211_p2p_go_ps*)ctx, P2P_GO_PS_EVENT_TSF_CHANGED);
}

/* ---- pending changes ---- */

static void p2p_go_ps_handle_noa_frame_done(struct ieee80211_p2p_go_ps* ps)
{
    // Takes over settings stored under noa_lock: the flags are read and the requests copied while
    // it is held, and the schedule is set up from the copy after it is released.
    struct ieee80211_p2p_go_schedule_req* copy = nullptr;
    uint32_t n = 0;
    kdl_os_spin_lock(&ps->noa_lock);
    // Comes before the flags are read, because it may drop and re-take the lock and the record can
    // change in between.
    update_continuous_noa(ps);
    if (ps->params_changed) {
        // Bit 0 is opportunistic power save and the upper seven bits are the CTWindow in TU of
        // 1024 us. For example 0x15 gives oppps 1 and a window of 10 TU, 10240 us; a value of 1
        // has no window bits, so ctwin_on stays 0.
        const uint8_t b = ps->noa.oppps_ctwindow;
        ps->oppps = b & 1;
        ps->ctwin_on = b > 1;
        ps->ctwin_us = (uint32_t)(b >> 1) * 1024;
        ps->params_changed = 0;
    }
    if (ps->noa_pending) {
        n = ps->noa.num_descriptors < IEEE80211_P2P_GO_MAX_SCHEDULES ? ps->noa.num_descriptors
                                                                     : IEEE80211_P2P_GO_MAX_SCHEDULES;
        // With no descriptors one element is still allocated, so copy is non-null and the schedule
        // is set up with zero requests, replacing the earlier setup call's list.
        const uint32_t size = (uint32_t)sizeof(*copy) * (n ? n : 1);
        copy = (struct ieee80211_p2p_go_schedule_req*)OS_MALLOC(ps->mem, size, nullptr);
        if (!copy) {
            GO_PS_DPRINTF(ps, "%s : Memory alloction failed. req size=%d\n", __func__, (int)size);
        } else {
            memcpy(copy, ps->requests, sizeof(*copy) * n);
            // Cleared only once the copy exists; after a failed allocation the request stays
            // pending and the next call tries again.
            ps->noa_pending = 0;
        }
    }
    os_spin_unlock(&ps->noa_lock);
    if (copy) {
        ieee80211_p2p_go_schedule_setup(ps->sched, n, copy);
        OS_FREE(ps->mem, copy);
    }
}

static bool all_asleep(struct ieee80211_p2p_go_ps* ps)
{
    return ieee80211_vap_all_sta_in_ps(ps->vap) != 0;
}

// Picks the state by priority: CTWindow, then absence, then opportunistic power save. The window
// counts only right after a beacon; ctwin_event passes false so that an expired window does not
// lead back into itself. With a window and oppps set, no absence and all stations asleep, the path
// is TX_BCN, CTWIN, DOZE.
static uint8_t next_state(struct ieee80211_p2p_go_ps* ps, bool after_beacon)
{
    if (after_beacon && ps->ctwin_on)
        return GO_PS_CTWIN;
    if (atomic_get(&ps->go_absent))
        return GO_PS_DOZE;
    if (ps->oppps)
        return all_asleep(ps) ? GO_PS_DOZE : GO_PS_OPP_PS;
    return GO_PS_ACTIVE;
}

static void beacon_suspend(struct ieee80211_p2p_go_ps* ps, int up)
{
    ieee80211_mlme_beacon_suspend_adjust(ps->vap, up);
}

// A one-shot absence may span several beacons, so beaconing is suspended and the TBTT timer
// stopped; otherwise TBTT would pull the machine out of DOZE. A periodic absence leaves both
// running.
static void p2p_go_ps_oneshot_noa_started(struct ieee80211_p2p_go_ps* ps)
{
    beacon_suspend(ps, 1);
    stop_timer(ps, P2P_GO_PS_TIMER_TBTT);
}

// Counterpart of the function above. Clearing oneshot_noa at the end keeps doze_exit from resuming
// the beacons a second time when doze_wake has already called this.
static void p2p_go_ps_oneshot_noa_stopped(struct ieee80211_p2p_go_ps* ps)
{
    beacon_suspend(ps, 0);
    rearm_tbtt_timer(ps);
    ps->oneshot_noa = 0;
}

static void remove_noa_attr(struct ieee80211_p2p_go_ps* ps)
{
    wlan_p2p_go_update_noa_ie(ps->go, nullptr, 0);
}

// The handle is cleared before it is released, so a second call, as from detach after init_entry,
// finds null and does nothing.
static void dereg_bcn_notify(struct ieee80211_p2p_go_ps* ps)
{
    struct ieee80211_tx_bcn_notify* h = ps->bcn_notify;
    ps->bcn_notify = nullptr;
    if (h)
        ieee80211_dereg_notify_tx_bcn(h);
}

static void p2p_go_ps_tx_bcn_notify(struct ieee80211_tx_bcn_notify*, uint32_t, uint32_t, void* arg)
{
    post((struct ieee80211_p2p_go_ps*)arg, P2P_GO_PS_EVENT_TX_BCN);
}

// The 0 returned tells the state machine that the event was not handled; handlers return 1 for
// events they took, even if they ignored them.
static int rejected(struct ieee80211_p2p_go_ps* ps, uint16_t event)
{
    GO_PS_DPRINTF(ps, "%s: called. rejected event_type=%s. ctx=0x%x.\n", __func__, p2p_go_ps_event_name(event),
                  (unsigned)(uintptr_t)ps);
    return 0;
}

static void go_to(struct ieee80211_p2p_go_ps* ps, uint8_t state)
{
    ieee80211_sm_change_state(ps->sm, state);
}

/* The events every running state treats alike; -1 when not one of them. */
static int common_event(struct ieee80211_p2p_go_ps* ps, uint16_t event)
{
    switch (event) {
    case P2P_GO_PS_EVENT_STOPPED: go_to(ps, GO_PS_INIT); return 1;
    case P2P_GO_PS_EVENT_TSF_CHANGED: go_to(ps, GO_PS_TSF_RESYNC); return 1;
    case P2P_GO_PS_EVNET_NOA_FRAME_DONE: p2p_go_ps_handle_noa_frame_done(ps); return 1;
    default: return -1;
    }
}

static void oneshot_sleep(struct ieee80211_p2p_go_ps* ps)
{
    // Set before the transition, because doze_entry reads it to decide whether beacons are to be
    // suspended.
    ps->oneshot_noa = 1;
    go_to(ps, GO_PS_DOZE);
}

/* ---- states ---- */

static void init_entry(void* ctx)
{
    // Undoes what init_event set up: schedule, timers and beacon notification. take_to_init also
    // calls it directly, so it must work outside the state machine's own transition.
    struct ieee80211_p2p_go_ps* ps = (struct ieee80211_p2p_go_ps*)ctx;
    ps->sched_paused = 1;
    ieee80211_p2p_go_schedule_pause(ps->sched);
    remove_noa_attr(ps);
    for (int i = 0; i < P2P_GO_PS_NUM_TIMERS; i++)
        stop_timer(ps, i);
    dereg_bcn_notify(ps);
    atomic_set(&ps->ps_running, 0);
}

static int init_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct ieee80211_p2p_go_ps* ps = (struct ieee80211_p2p_go_ps*)ctx;
    if (event != P2P_GO_PS_EVENT_STARTED)
        return rejected(ps, event);
    p2p_go_ps_calc_curr_tbtt(ps, tsf64(ps));
    ps->bcn_notify = ieee80211_reg_notify_tx_bcn(ps->ic->ic_notify_tx_bcn, p2p_go_ps_tx_bcn_notify, 0, ps);
    // Without the notification the machine could not see its beacons go out, so it stays in INIT
    // with the schedule paused and ps_running at 0; the event still counts as handled.
    if (!ps->bcn_notify) {
        GO_PS_DPRINTF(ps, "%s: ERROR: unable to register Tx Beacon notify callbacks.\n", __func__);
        return 1;
    }
    ps->sched_paused = 0;
    ieee80211_p2p_go_schedule_unpause(ps->sched);
    atomic_set(&ps->ps_running, 1);
    go_to(ps, GO_PS_TSF_RESYNC);
    return 1;
}

static void resync_entry(void* ctx)
{
    rearm_tbtt_timer((struct ieee80211_p2p_go_ps*)ctx);
}

static int resync_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct ieee80211_p2p_go_ps* ps = (struct ieee80211_p2p_go_ps*)ctx;
    switch (event) {
    case P2P_GO_PS_EVENT_STOPPED: go_to(ps, GO_PS_INIT); return 1;
    case P2P_GO_PS_EVENT_TBTT: go_to(ps, GO_PS_TX_BCN); return 1;
    // A beacon seen here does not move the machine on. The phase is worked out again and the state
    // is kept until the next TBTT, so TX_BCN is entered from a known beacon time.
    case P2P_GO_PS_EVENT_TX_BCN:
    case P2P_GO_PS_EVENT_TSF_CHANGED: rearm_tbtt_timer(ps); return 1;
    case P2P_GO_PS_EVNET_NOA_FRAME_DONE: p2p_go_ps_handle_noa_frame_done(ps); return 1;
    default: return rejected(ps, event);
    }
}

static void tx_bcn_entry(void* ctx)
{
    struct ieee80211_p2p_go_ps* ps = (struct ieee80211_p2p_go_ps*)ctx;
    // The limit runs from the beacon time, not from entry: with curr_tbtt 921600 it falls at
    // 929600. If no beacon is reported by then, the machine goes back to TSF_RESYNC.
    start_timer(ps, P2P_GO_PS_TIMER_TX_BCN, ps->curr_tbtt + P2P_GO_PS_TX_BCN_TIMEOUT_US);
}

static void tx_bcn_exit(void* ctx)
{
    stop_timer((struct ieee80211_p2p_go_ps*)ctx, P2P_GO_PS_TIMER_TX_BCN);
}

static int tx_bcn_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct ieee80211_p2p_go_ps* ps = (struct ieee80211_p2p_go_ps*)ctx;
    switch (event) {
    case P2P_GO_PS_EVENT_TX_BCN:
        // Stored settings are applied before next_state reads oppps and ctwin_on, so new values
        // govern the interval that this beacon opens.
        p2p_go_ps_handle_noa_frame_done(ps);
        go_to(ps, next_state(ps, true));
        return 1;
    case P2P_GO_PS_EVENT_TIMEOUT_TX_BCN: go_to(ps, GO_PS_TSF_RESYNC); return 1;
    case P2P_GO_PS_EVENT_ONESHOT_NOA_SLEEP: oneshot_sleep(ps); return 1;
    default: {
        const int r = common_event(ps, event);
        return r >= 0 ? r : rejected(ps, event);
    }
    }
}

static void ctwin_entry(void* ctx)
{
    struct ieee80211_p2p_go_ps* ps = (struct ieee80211_p2p_go_ps*)ctx;
    if (ps->ctwin_us != 0) {
        // The window is measured from TBTT, not from when the beacon went out: 921600 + 10240 ends
        // at 931840, and a late beacon shortens what is left of it.
        start_timer(ps, P2P_GO_PS_TIMER_CTWIN, ps->curr_tbtt + ps->ctwin_us);
        return;
    }
    GO_PS_DPRINTF(ps, "%s: Error: CTWin duration is zero. Should not be in here.\n", __func__);
    // Posting the expiry by hand lets the machine leave the state, since no timer was started for
    // a zero window.
    post(ps, P2P_GO_PS_EVENT_CTWIN_EXPIRE);
}

static void ctwin_exit(void* ctx)
{
    stop_timer((struct ieee80211_p2p_go_ps*)ctx, P2P_GO_PS_TIMER_CTWIN);
}

static int ctwin_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct ieee80211_p2p_go_ps* ps = (struct ieee80211_p2p_go_ps*)ctx;
    switch (event) {
    // The owner stays present through the window, so the sleep is put off, not lost: go_absent is
    // already set and next_state turns to DOZE at expiry.
    case P2P_GO_PS_EVENT_PERIOD_NOA_SLEEP: return 1;
    case P2P_GO_PS_EVENT_CTWIN_EXPIRE: go_to(ps, next_state(ps, false)); return 1;
    // A one-shot absence, unlike a periodic one, cuts the window short.
    case P2P_GO_PS_EVENT_ONESHOT_NOA_SLEEP: oneshot_sleep(ps); return 1;
    default: {
        const int r = common_event(ps, event);
        return r >= 0 ? r : rejected(ps, event);
    }
    }
}

static void opp_ps_entry(void* ctx)
{
    struct ieee80211_p2p_go_ps* ps = (struct ieee80211_p2p_go_ps*)ctx;
    // Covers stations that were already asleep before this state was entered and so would raise no
    // new power-save event.
    if (all_asleep(ps))
        post(ps, P2P_GO_PS_EVENT_OPP_PS_OK);
    atomic_set(&ps->in_oppps, 1);
}

static void opp_ps_exit(void* ctx)
{
    atomic_set(&((struct ieee80211_p2p_go_ps*)ctx)->in_oppps, 0);
}

static int opp_ps_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct ieee80211_p2p_go_ps* ps = (struct ieee80211_p2p_go_ps*)ctx;
    switch (event) {
    case P2P_GO_PS_EVENT_TBTT: go_to(ps, GO_PS_TX_BCN); return 1;
    case P2P_GO_PS_EVENT_ONESHOT_NOA_SLEEP: oneshot_sleep(ps); return 1;
    case P2P_GO_PS_EVENT_OPP_PS_OK:
    case P2P_GO_PS_EVENT_PERIOD_NOA_SLEEP: go_to(ps, GO_PS_DOZE); return 1;
    default: {
        const int r = common_event(ps, event);
        return r >= 0 ? r : rejected(ps, event);
    }
    }
}

static int active_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct ieee80211_p2p_go_ps* ps = (struct ieee80211_p2p_go_ps*)ctx;
    switch (event) {
    case P2P_GO_PS_EVENT_TBTT: go_to(ps, GO_PS_TX_BCN); return 1;
    case P2P_GO_PS_EVENT_ONESHOT_NOA_SLEEP: oneshot_sleep(ps); return 1;
    case P2P_GO_PS_EVENT_PERIOD_NOA_SLEEP: go_to(ps, GO_PS_DOZE); return 1;
    default: {
        const int r = common_event(ps, event);
        return r >= 0 ? r : rejected(ps, event);
    }
    }
}

// Both doze_entry and doze_exit ask this, so entering and leaving network sleep stay paired as
// long as the flag does not change during the doze.
static bool can_sleep(struct ieee80211_p2p_go_ps* ps)
{
    return (ieee80211_vap_state_flags_get(ps->vap) & IEEE80211_VAP_P2P) != 0;
}

static void doze_entry(void* ctx)
{
    struct ieee80211_p2p_go_ps* ps = (struct ieee80211_p2p_go_ps*)ctx;
    // Beacons are suspended first, then the vap is paused, and the radio goes to sleep last, once
    // traffic has been held back.
    if (ps->oneshot_noa)
        p2p_go_ps_oneshot_noa_started(ps);
    ieee80211_vap_force_pause(ps->vap);
    if (can_sleep(ps))
        ieee80211_power_enter_nwsleep(ps->vap);
}

static void doze_exit(void* ctx)
{
    struct ieee80211_p2p_go_ps* ps = (struct ieee80211_p2p_go_ps*)ctx;
    // Runs on every transition out of DOZE, STOPPED included, so beacons and the TBTT timer come
    // back however the absence ends.
    if (ps->oneshot_noa)
        p2p_go_ps_oneshot_noa_stopped(ps);
    if (can_sleep(ps))
        ieee80211_power_exit_nwsleep(ps->vap);
    // Comes after network sleep is left, so traffic resumes on an awake radio.
    ieee80211_vap_force_unpause(ps->vap);
}

// The absence is over, but that alone need not end the doze: with opportunistic power save on and
// all stations asleep the machine stays here until the next TBTT.
static void doze_wake(struct ieee80211_p2p_go_ps* ps)
{
    if (ps->oneshot_noa) {
        const uint64_t t = tsf64(ps);
        p2p_go_ps_calc_curr_tbtt(ps, t);
        // The TBTT timer was stopped, so curr_tbtt had to be recomputed to see whether the window
        // is still open. With curr_tbtt 921600 and a window of 10240, waking at 925000 is 3400 in
        // and goes to CTWIN; at 1000000 it is 78400 in and does not. The unsigned subtraction
        // holds across a 32-bit wrap.
        if (ps->ctwin_on && ps->ctwin_us != 0 && (uint32_t)((uint32_t)t - ps->curr_tbtt) < ps->ctwin_us) {
            go_to(ps, GO_PS_CTWIN);
        } else if (ps->oppps) {
            // The state does not change here, so doze_exit will not run; beacons and the TBTT
            // timer must be restored by hand or nothing would wake the machine for the next
            // beacon.
            if (all_asleep(ps))
                p2p_go_ps_oneshot_noa_stopped(ps);
            else
                go_to(ps, GO_PS_OPP_PS);
        } else {
            go_to(ps, GO_PS_ACTIVE);
        }
        return;
    }
    // After a periodic absence the TBTT timer is still running, so staying in DOZE needs no
    // further step.
    if (ps->oppps) {
        if (!all_asleep(ps))
            go_to(ps, GO_PS_OPP_PS);
    } else {
        go_to(ps, GO_PS_ACTIVE);
    }
}

static int doze_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct ieee80211_p2p_go_ps* ps = (struct ieee80211_p2p_go_ps*)ctx;
    switch (event) {
    // Even in a periodic absence the machine wakes for the beacon; next_state then sends it back
    // to DOZE, after any CTWindow, if go_absent is still set.
    case P2P_GO_PS_EVENT_TBTT: go_to(ps, GO_PS_TX_BCN); return 1;
    case P2P_GO_PS_EVENT_TX_BCN:
        GO_PS_DPRINTF(ps, "%s: called. got unexpected event TX_BCN. Do a re-sync.\n", __func__);
        go_to(ps, GO_PS_TSF_RESYNC);
        return 1;
    case P2P_GO_PS_EVENT_ONESHOT_NOA_SLEEP:
        // Already dozing, so doze_entry will not run again and the suspension is done here. The
        // flag keeps a repeated event from suspending the beacons twice.
        if (!ps->oneshot_noa) {
            ps->oneshot_noa = 1;
            p2p_go_ps_oneshot_noa_started(ps);
        } else {
            GO_PS_DPRINTF(ps, "%s: Warning: one-shot NOA already in progress.\n", __func__);
        }
        return 1;
    case P2P_GO_PS_EVENT_PERIOD_NOA_SLEEP: return 1;
    case P2P_GO_PS_EVENT_NOA_WAKE: doze_wake(ps); return 1;
    default: {
        const int r = common_event(ps, event);
        return r >= 0 ? r : rejected(ps, event);
    }
    }
}

#define NONE IEEE80211_HSM_STATE_NONE
// The rows must follow enum p2p_go_ps_state, because take_to_init indexes the table by state
// number to find the exit. The three functions in a row are entry, exit and event handler; null
// means there is nothing to run.
static const struct ieee80211_sm_state_desc kStates[GO_PS_STATE_COUNT] = {
    {GO_PS_INIT, NONE, NONE, 0, "GO_PS_INIT", init_entry, nullptr, init_event},
    {GO_PS_TSF_RESYNC, NONE, NONE, 0, "GO_PS_TSF_RESYNC", resync_entry, nullptr, resync_event},
    {GO_PS_ACTIVE, NONE, NONE, 0, "GO_PS_ACTIVE", nullptr, nullptr, active_event},
    {GO_PS_DOZE, NONE, NONE, 0, "GO_PS_DOZE", doze_entry, doze_exit, doze_event},
    {GO_PS_OPP_PS, NONE, NONE, 0, "GO_PS_OPP_PS", opp_ps_entry, opp_ps_exit, opp_ps_event},
    {GO_PS_TX_BCN, NONE, NONE, 0, "GO_PS_TX_BCN", tx_bcn_entry, tx_bcn_exit, tx_bcn_event},
    {GO_PS_CTWIN, NONE, NONE, 0, "GO_PS_CTWIN", ctwin_entry, ctwin_exit, ctwin_event},
};
#undef NONE

static void p2p_go_ps_sm_print(void* ctx, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    ieee80211_vap_vprint_on(((struct ieee80211_p2p_go_ps*)ctx)->vap, IEEE80211_MSG_P2P, format, ap);
    va_end(ap);
}

/* ---- event sources ---- */

static void p2p_go_ps_vap_evhandler(wlan_if_t vap, struct ieee80211_vap_event* event, void* arg)
{
    struct ieee80211_p2p_go_ps* ps = (struct ieee80211_p2p_go_ps*)arg;
    wlan_dev_t ic = vap->iv_ic;
    // One bit for this vap's unit number: unit 3 gives 0x8.
    uint32_t mask = 1u << vap->iv_unit;
    if (event->type == IEEE80211_VAP_UP) {
        if (ic->ic_ocs_control)
            ic->ic_ocs_control(ic, GO_PS_OCS_DISABLE_HW_BEACON, &mask);
        ps->vap_up = 1;
        p2p_go_ps_param_changed(ps);
    } else if (event->type == IEEE80211_VAP_DOWN) {
        if (ic->ic_ocs_control)
            ic->ic_ocs_control(ic, GO_PS_OCS_ENABLE_HW_BEACON, &mask);
        ps->vap_up = 0;
        post(ps, P2P_GO_PS_EVENT_STOPPED);
    }
}

static void go_ps_ap_mlme_event_handler(wlan_if_t, struct ieee80211_mlme_event* event, void* arg)
{
    struct ieee80211_p2p_go_ps* ps = (struct ieee80211_p2p_go_ps*)arg;
    // The station check runs only while the machine is in OPP_PS; elsewhere next_state or
    // opp_ps_entry asks it when needed.
    if (event->type == MLME_EVENT_STA_ENTER_PS && atomic_get(&ps->in_oppps) && all_asleep(ps))
        post(ps, P2P_GO_PS_EVENT_OPP_PS_OK);
}

static void go_scheduler_callback(struct ieee80211_p2p_go_schedule*, const uint32_t* state, void* ctx,
                                  uint32_t one_shot)
{
    struct ieee80211_p2p_go_ps* ps = (struct ieee80211_p2p_go_ps*)ctx;
    const uint32_t present = *state;
    // go_absent follows the periodic schedule alone, since a one-shot absence is tracked by
    // oneshot_noa. It is stored before the event is posted, so a handler that calls next_state
    // sees the new value. States other than 0 and 1 count as absent here but post no event.
    if (!one_shot)
        atomic_set(&ps->go_absent, present != 1);
    if (present == 1)
        post(ps, P2P_GO_PS_EVENT_NOA_WAKE);
    else if (present == 0)
        post(ps, one_shot ? P2P_GO_PS_EVENT_ONESHOT_NOA_SLEEP : P2P_GO_PS_EVENT_PERIOD_NOA_SLEEP);
}

/* ---- creation and deletion ---- */

static void free_timers(struct ieee80211_p2p_go_ps* ps)
{
    // Stops each timer whatever its running flag says, then clears the pointer, so a later pass or
    // stop_timer skips it.
    for (auto& t : ps->timers) {
        if (!t.timer)
            continue;
        ieee80211_tsftimer_stop(t.timer);
        ieee80211_tsftimer_free(t.timer, 1);
        t.timer = nullptr;
        t.running = 0;
    }
}

struct ieee80211_p2p_go_ps* ieee80211_p2p_go_power_vattach(kdl_mem_handle* mem, struct ieee80211_p2p_go* go)
{
    wlan_if_t vap = go->vap;
    wlan_dev_t ic = go->ic;
    // The memory must come back zeroed: the fail path tests pointers and flags of steps that may
    // not have been reached.
    struct ieee80211_p2p_go_ps* ps =
        (struct ieee80211_p2p_go_ps*)OS_MALLOC(mem, sizeof(*ps), kdl_os_mem_zero_cb);
    if (!ps) {
        if (ieee80211_vap_msg_on(vap, IEEE80211_MSG_P2P))
            ieee80211_vap_print(vap, "%s : P2P GO PS memory alloction failed\n", __func__);
        return nullptr;
    }
    ps->vap = vap;
    ps->ic = ic;
    ps->mem = mem;
    ps->go = go;
    // The interval is in TU, so 100 becomes 102400 us; without a BSS node it is 0, which
    // p2p_go_ps_calc_curr_tbtt guards against in its division.
    ps->bintval_us = vap->iv_bss ? (uint32_t)vap->iv_bss->ni_intval * 1024 : 0;
    kdl_os_spin_lock_init(&ps->noa_lock);
    int code = 0;
    uint32_t slot = 0, unused = 0;
    for (int i = 0; i < P2P_GO_PS_NUM_TIMERS; i++) {
        ps->timers[i].event = kTimerEvents[i];
        // The index travels as the callback argument, by which go_ps_tsftimer_timeout finds the
        // timer and its event.
        ps->timers[i].timer = ieee80211_tsftimer_alloc(ic->ic_tsf_timer[0], 0, go_ps_tsftimer_timeout, (uint32_t)i,
                                                       ps, i == P2P_GO_PS_TIMER_CTWIN ? go_ps_tsftimer_resync : nullptr);
        if (!ps->timers[i].timer) {
            GO_PS_DPRINTF(ps, "%s: Error: unable to alloc timer=%d\n", __func__, i);
            code = (int)P2P_GO_UNSUCCESSFUL;
            goto fail;
        }
    }
    if (ieee80211_vap_kel_info_get(vap, GO_PS_KEL_INFO_SLOT_OFFSET, &slot, &unused) != 0) {
        GO_PS_DPRINTF(ps, "%s: Error=%d from ieee80211_vap_kel_info_get(SLOT_OFFSET)\n", __func__, -1);
        code = (int)P2P_GO_UNSUCCESSFUL;
        goto fail;
    }
    // The slot is in TU too: slot 20 moves the beacon 20480 us ahead of the interval multiple.
    ps->tsf_offset = slot * 1024;
    ps->sm = ieee80211_sm_create(ic->ic_osdev, "P2PGOPS", ps, GO_PS_INIT, kStates, GO_PS_STATE_COUNT,
                                 GO_PS_SM_QUEUE_DEPTH, GO_PS_SM_EVENT_DATA, GO_PS_SM_DELIVERY, 0, p2p_go_ps_sm_print,
                                 kEventNames, P2P_GO_PS_EVENT_COUNT);
    if (!ps->sm) {
        GO_PS_DPRINTF(ps, "%s : ieee80211_sm_create failed \n", __func__);
        code = (int)P2P_GO_NO_MEMORY;
        goto fail;
    }
    code = ieee80211_vap_register_event_handler(vap, p2p_go_ps_vap_evhandler, ps);
    if (code != 0) {
        GO_PS_DPRINTF(ps, "%s: Error from ieee80211_vap_register_event_handler=%d\n", __func__, code);
        goto fail;
    }
    ps->vap_handler_registered = 1;
    ps->sched = ieee80211_p2p_go_schedule_create(mem, vap);
    if (!ps->sched) {
        GO_PS_DPRINTF(ps, "%s: ERROR, ieee80211_p2p_go_schedule_create fails.\n", __func__);
        code = (int)P2P_GO_NO_MEMORY;
        goto fail;
    }
    // Paused before the callback is registered and until init_event unpauses it, so presence
    // changes are held off until the machine has started.
    ps->sched_paused = 1;
    ieee80211_p2p_go_schedule_pause(ps->sched);
    if (ieee80211_p2p_go_schedule_register_event_handler(ps->sched, go_scheduler_callback, ps) != 0) {
        ieee80211_p2p_go_schedule_delete(ps->sched);
        // Cleared because the fail path would otherwise delete the schedule a second time.
        ps->sched = nullptr;
        code = (int)P2P_GO_UNSUCCESSFUL;
        goto fail;
    }
    if (!vap->iv_mlme || wlan_mlme_register_event_handlers(vap, go_ps_ap_mlme_event_handler, ps) != 0) {
        GO_PS_DPRINTF(ps, "%s: ERROR, ieee80211_mlme_register_event_handler failed \n", __func__);
        code = (int)P2P_GO_UNSUCCESSFUL;
        goto fail;
    }
    ps->mlme_registered = 1;
    // The last step that can fail, so the fail path has no info notification to take back.
    ps->info_notify = ieee80211_vap_kel_info_reg_notify(vap, GO_PS_KEL_INFO_MASK_TSF_OFFSET,
                                                         p2p_GO_PS_kel_info_notify, ps);
    if (!ps->info_notify) {
        GO_PS_DPRINTF(ps, "%s: Error in init. KEL_INFO_NOTIFY\n", __func__);
        code = (int)P2P_GO_UNSUCCESSFUL;
        goto fail;
    }
    return ps;

fail:
    GO_PS_DPRINTF(ps, "%s: ERROR: code=%d.\n", __func__, code);
    // Each test matches a step that succeeded. The MLME, schedule and vap callbacks post to the
    // state machine, so they are removed before it is freed.
    if (ps->mlme_registered)
        wlan_mlme_unregister_event_handlers(vap, go_ps_ap_mlme_event_handler, ps);
    if (ps->sched)
        ieee80211_p2p_go_schedule_delete(ps->sched);
    if (ps->vap_handler_registered)
        ieee80211_vap_unregister_event_handler(vap, p2p_go_ps_vap_evhandler, ps);
    if (ps->sm)
        ieee80211_sm_free(ps->sm);
    free_timers(ps);
    OS_FREE(mem, ps);
    return nullptr;
}

/* A running machine leaves its state through its exits (the vap unpaused,
   network sleep left, beacons resumed) before it is freed. */
static void take_to_init(struct ieee80211_p2p_go_ps* ps)
{
    if (ieee80211_sm_current_state(ps->sm) == GO_PS_INIT)
        return;
    // A result of 0 means the event was queued; the loop then sleeps until the queue has delivered
    // it. NdisMSleep needs PASSIVE_LEVEL, so detach must not be called with a spin lock held.
    if (ieee80211_sm_post_event(ps->sm, P2P_GO_PS_EVENT_STOPPED, 0, nullptr) == 0) {
        for (int i = 0; i < GO_PS_DETACH_POLLS && ieee80211_sm_current_state(ps->sm) != GO_PS_INIT; i++)
            NdisMSleep(GO_PS_DETACH_POLL_US);
    }
    // Remembered before the state is forced, since the exit to run belongs to the state being
    // left.
    const uint8_t st = ieee80211_sm_current_state(ps->sm);
    if (st == GO_PS_INIT)
        return;
    /* The queue would not take it: run the exit and the entry here. */
    ieee80211_sm_force_state(ps->sm, GO_PS_INIT, nullptr);
    if (kStates[st].exit)
        kStates[st].exit(ps);
    init_entry(ps);
}

void ieee80211_p2p_go_power_vdettach(struct ieee80211_p2p_go_ps* ps)
{
    if (!ps)
        return;
    wlan_if_t vap = ps->vap;
    // First, while the vap, schedule and timers that the exits use still exist.
    take_to_init(ps);
    remove_noa_attr(ps);
    if (ps->info_notify)
        ieee80211_vap_kel_info_dereg_notify(ps->info_notify);
    ps->info_notify = nullptr;
    dereg_bcn_notify(ps);
    free_timers(ps);
    ieee80211_p2p_go_schedule_delete(ps->sched);
    if (ps->mlme_registered)
        wlan_mlme_unregister_event_handlers(vap, go_ps_ap_mlme_event_handler, ps);
    if (ps->vap_handler_registered)
        ieee80211_vap_unregister_event_handler(vap, p2p_go_ps_vap_evhandler, ps);
    // Freed after the timers, schedule and callbacks that post to it are gone; ps goes last
    // because it is their context.
    ieee80211_sm_free(ps->sm);
    OS_FREE(ps->mem, ps);
}
