// TSF timers over one generic hardware timer: a sorted list of started
// timers, the hardware armed for the earliest, the low word's wrap handled
// with a 64-bit expiry per timer.
#include "umac/tsftimer/ieee80211_tsftimer.h"

#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

#define TSFTIMER_MSG IEEE80211_MSG_POWER

namespace {

// The literal is unsigned, so the negation wraps: the stored value is 0x3FFFFFF3, which is
// positive, unlike the -1 that start returns for its other failures.
constexpr int32_t kInvalid = -0xC000000D;
constexpr uint32_t kBad = 0xDEADBEEFu;
constexpr uint32_t kHwPeriod = 200;
constexpr uint32_t kBeforeWrap = 0xFFFFFF37u;       // 201 us before the low word wraps
// One tick above kBeforeWrap, so an action that was armed there and runs a microsecond or more
// later finds the low word inside the guard and carries the time over the wrap itself.
constexpr uint32_t kWrapGuard = 0xFFFFFF38u;        // within 200 us of the wrap
constexpr uint32_t kOverdueUs = 5000;
// Each poll stalls 10 us, so a waiting free gives up after about 10 seconds of stalling.
constexpr uint32_t kFreePolls = 1000000;
/* tt_dying */
constexpr uint32_t kDyingWaiterFrees = 1;           // a free() on another context waits and frees
constexpr uint32_t kDyingActionFrees = 2;           // the running action frees after the callback

// Picks the clock that matches the manager's tsf_id. On an unknown id it returns false and leaves
// *tsf unwritten, so callers must not use the value then.
bool read_tsf64(ieee80211_tsftimer_mgr* mgr, uint64_t* tsf)
{
    wlan_dev_t ic = mgr->tm_ic;
    if (mgr->tm_tsf_id == IEEE80211_TSF_TIMER_TSF)
        *tsf = ic->ic_gettsf64(ic);
    else if (mgr->tm_tsf_id == IEEE80211_TSF_TIMER_TSF2)
        *tsf = ic->ic_gettsf2_64(ic);
    else {
        IEEE80211_IC_DPRINTF(ic, TSFTIMER_MSG, "%s : tsf_id must be GEN_TIMER_TSF or GEN_TIMER_TSF2\n", __func__);
        return false;
    }
    return true;
}

/* Expiry (hi, lo) at or before (cur_hi, cur_lo). */
bool due(const ieee80211_tsftimer* t, uint32_t cur_hi, uint32_t cur_lo)
{
    return t->tt_expiry_hi < cur_hi || (t->tt_expiry_hi == cur_hi && t->tt_expiry_lo <= cur_lo);
}

// Strict order on the full 64-bit expiry. Equal expiries are not earlier than one another, which
// decides where insert_sorted puts ties.
bool earlier(const ieee80211_tsftimer* a, const ieee80211_tsftimer* b)
{
    return a->tt_expiry_hi < b->tt_expiry_hi || (a->tt_expiry_hi == b->tt_expiry_hi && a->tt_expiry_lo < b->tt_expiry_lo);
}

// Caller holds tm_lock, has set tt_expiry_hi already, and has made sure the timer is off the list;
// only the low word is stored here. The scan stops at the first entry that is not earlier, so a
// timer with the same expiry as an existing one goes in front of it and fires first.
void insert_sorted(ieee80211_tsftimer_mgr* mgr, ieee80211_tsftimer* t, uint32_t lo)
{
    t->tt_active = 1;
    t->tt_expiry_lo = lo;
    mgr->tm_nactive++;
    ieee80211_tsftimer** link = &mgr->tm_active;
    while (*link && earlier(*link, t))
        link = &(*link)->tt_active_next;
    t->tt_active_next = *link;
    if (*link)
        (*link)->tt_active_pprev = &t->tt_active_next;
    t->tt_active_pprev = link;
    *link = t;
}

// tt_active_pprev holds the address of whichever pointer leads to this timer, tm_active or the
// previous entry's next, so the head needs no special case. A timer that is not started is left
// alone, which lets callers use this without checking.
void remove_active(ieee80211_tsftimer_mgr* mgr, ieee80211_tsftimer* t)
{
    if (!t->tt_active)
        return;
    *t->tt_active_pprev = t->tt_active_next;
    if (t->tt_active_next)
        t->tt_active_next->tt_active_pprev = t->tt_active_pprev;
    t->tt_active_next = nullptr;
    t->tt_active_pprev = nullptr;
    t->tt_active = 0;
    mgr->tm_nactive--;
}

void remove_all(ieee80211_tsftimer_mgr* mgr, ieee80211_tsftimer* t)
{
    // A null back link means the timer is already off the list. The waiting path of free depends
    // on this, since it unlinks before the wait and then reaches the common unlink again.
    if (!t->tt_all_pprev)
        return;
    *t->tt_all_pprev = t->tt_all_next;
    if (t->tt_all_next)
        t->tt_all_next->tt_all_pprev = t->tt_all_pprev;
    t->tt_all_next = nullptr;
    t->tt_all_pprev = nullptr;
    mgr->tm_nalloc--;
}

// The timer must be off both lists by now, and nothing may touch it afterwards.
void release(ieee80211_tsftimer_mgr* mgr, ieee80211_tsftimer* t)
{
    OS_FREE(ieee80211_ic_mem(mgr->tm_ic), t);
}

/* Arms the hardware for the head. Caller holds tm_lock. */
void arm_head(ieee80211_tsftimer_mgr* mgr, uint32_t cur_hi, uint32_t cur_lo)
{
    wlan_dev_t ic = mgr->tm_ic;
    ieee80211_tsftimer* head = mgr->tm_active;
    // The hardware takes only a low word, so an expiry beyond the wrap cannot be given to it
    // directly. With cur_hi 5 and a head at (6, 0x100), it is armed for 0xFFFFFF37 instead; the
    // action then finds nothing due, waits out the wrap and arms 0x100. The list must not be empty
    // here.
    uint32_t at = head->tt_expiry_hi > cur_hi ? kBeforeWrap : head->tt_expiry_lo;
    IEEE80211_IC_DPRINTF(ic, TSFTIMER_MSG, "%s: rearm hw timer to 0x%x, curr=0x%x\n", __func__, at, cur_lo);
    ic->ic_hwtimer_start(ic, mgr->tm_hwtimer, at, kHwPeriod);
}

/* Before a callback: flagged as running in this context. Caller holds tm_lock. */
void enter_callback(ieee80211_tsftimer* t, uint32_t bit)
{
    // Set before the lock is dropped: a free() on another context then sees the timer as running
    // and does not release it under the callback. The thread is recorded so that a free() made
    // inside the callback can be told apart from one that may wait.
    t->tt_running = t->tt_running | bit;
    t->tt_cb_thread = KeGetCurrentThread();
}

/* After a callback, with tm_lock taken again: a timer freed meanwhile whose
   release fell to this action is released here, never under the callback. */
void leave_callback(ieee80211_tsftimer_mgr* mgr, ieee80211_tsftimer* t, uint32_t bit)
{
    if (t->tt_dying)
        IEEE80211_IC_DPRINTF(mgr->tm_ic, TSFTIMER_MSG, "%s: dead tsftimer 0x%p after callback.\n", __func__,
                             (void*)t);
    t->tt_running = t->tt_running & ~bit;
    t->tt_cb_thread = nullptr;
    // The timer may be gone after this, so callers must not read it again. With kDyingWaiterFrees
    // the release is left to the waiting free().
    if (t->tt_dying == kDyingActionFrees && !t->tt_running)
        release(mgr, t);
}

// Runs each due timer's callback without the lock, then arms the hardware for whatever is at the
// head. Due is judged by the 64-bit TSF and not by why the action was called, so an early call
// with nothing due just arms again.
int trigger_action(void* arg)
{
    auto* mgr = static_cast<ieee80211_tsftimer_mgr*>(arg);
    wlan_dev_t ic = mgr->tm_ic;
    kdl_os_spin_lock(&mgr->tm_lock);
    ic->ic_hwtimer_stop(ic, mgr->tm_hwtimer);
    // The lock is dropped around callbacks, so a second call can get in during a pass. It leaves
    // at once even though it has stopped the hardware, because the pass in progress arms it again
    // at its end if timers remain.
    if (mgr->tm_flags & IEEE80211_TSFTIMER_TRIGGER_RUNNING) {
        IEEE80211_IC_DPRINTF(ic, TSFTIMER_MSG, "%s : Re-entrant Timeout callback, skip. arg=0x%p\n", __func__, arg);
        os_spin_unlock(&mgr->tm_lock);
        return 0;
    }
    mgr->tm_flags |= IEEE80211_TSFTIMER_TRIGGER_RUNNING;
    if (!mgr->tm_active)
        goto out;
    {
        uint64_t tsf = 0;
        if (!read_tsf64(mgr, &tsf))
            goto out;
        uint32_t hi = (uint32_t)(tsf >> 32), lo = (uint32_t)tsf;
        if (hi == kBad) {
            IEEE80211_IC_DPRINTF(ic, TSFTIMER_MSG, "%s[1]: curr_tsfhigh32=0x%x, curr_tsflow32=0x%x\n", __func__, hi,
                                 lo);
            goto out;
        }
        if (lo == kBad) {
            IEEE80211_IC_DPRINTF(ic, TSFTIMER_MSG, "%s[2]: curr_tsfhigh32=0x%x, curr_tsflow32=0x%x\n", __func__, hi,
                                 lo);
            IEEE80211_IC_DPRINTF(ic, TSFTIMER_MSG, "head->high32_timeout=0x%x, head->timeout=0x%x\n",
                                 mgr->tm_active->tt_expiry_hi, mgr->tm_active->tt_expiry_lo);
            // A low word equal to kBad is believed only when the head expires in the same 64K
            // range. With a head at 0xDEADB000 the pass goes on; with one at 0x12340000 it ends
            // here.
            if ((mgr->tm_active->tt_expiry_lo >> 16) != 0xDEAD)
                goto out;
        }
        // The head is read afresh each round, since callbacks may start, stop or free timers while
        // the lock is dropped. hi and lo stay as read at entry.
        while (mgr->tm_active && due(mgr->tm_active, hi, lo)) {
            ieee80211_tsftimer* t = mgr->tm_active;
            // Taken off the list before its callback, so the callback can start the same timer
            // again.
            remove_active(mgr, t);
            enter_callback(t, IEEE80211_TSFTIMER_IN_TRIGGER);
            os_spin_unlock(&mgr->tm_lock);
            t->tt_trigger(t, t->tt_arg, t->tt_ctx, lo);
            kdl_os_spin_lock(&mgr->tm_lock);
            leave_callback(mgr, t, IEEE80211_TSFTIMER_IN_TRIGGER);
        }
        if (lo >= kWrapGuard) {
            // Too close to the wrap to arm the hardware reliably: wait it out.
            for (uint32_t left = (uint32_t)(0x100000000ull - lo); left;) {
                // The last step is cut to what remains: at lo = 0xFFFFFFE0, 32 us are left,
                // stalled as 25 and then 7.
                uint32_t step = left < 25 ? left : 25;
                KeStallExecutionProcessor(step);
                left -= step;
            }
            // Time now counts as the start of the next high word. Without this step a head just
            // past the wrap would still look out of reach, and arm_head would choose kBeforeWrap
            // again.
            hi++;
            lo = 0;
        }
        if (mgr->tm_active)
            arm_head(mgr, hi, lo);
    }
out:
    mgr->tm_flags &= ~IEEE80211_TSFTIMER_TRIGGER_RUNNING;
    os_spin_unlock(&mgr->tm_lock);
    return 0;
}

// An expiry that had already passed needs no path of its own, as trigger_action compares the list
// with the current TSF and runs what is due.
int overflow_action(void* arg)
{
    auto* mgr = static_cast<ieee80211_tsftimer_mgr*>(arg);
    IEEE80211_IC_DPRINTF(mgr->tm_ic, TSFTIMER_MSG, "%s : called. Called trigger instead. arg=0x%p\n", __func__, arg);
    return trigger_action(arg);
}

// Tells each timer that has a tt_tsf_changed callback about the current low word, whether or not
// the timer is started, since the walk goes over tm_all. Expiries are not adjusted here.
int outofrange_action(void* arg)
{
    auto* mgr = static_cast<ieee80211_tsftimer_mgr*>(arg);
    wlan_dev_t ic = mgr->tm_ic;
    kdl_os_spin_lock(&mgr->tm_lock);
    if (mgr->tm_flags & IEEE80211_TSFTIMER_OUTOFRANGE_RUNNING) {
        IEEE80211_IC_DPRINTF(ic, TSFTIMER_MSG, "%s : Re-entrant Timeout callback, skip. arg=0x%p\n", __func__, arg);
        os_spin_unlock(&mgr->tm_lock);
        return 0;
    }
    mgr->tm_flags |= IEEE80211_TSFTIMER_OUTOFRANGE_RUNNING;
    // A new number for each walk makes all earlier visit marks stale at once, so no pass is needed
    // to clear them. A timer allocated during the walk does not carry this number and goes in at
    // the head, so it is visited too.
    const uint32_t gen = ++mgr->tm_walk_gen;
    // Each visit releases the lock, so the walk starts again from the head
    // and skips the timers already visited: a timer that followed the visited
    // one may have been freed meanwhile.
    bool visited = true;
    while (visited) {
        visited = false;
        for (ieee80211_tsftimer* t = mgr->tm_all; t; t = t->tt_all_next) {
            if (t->tt_walk_gen == gen || !t->tt_tsf_changed)
                continue;
            // Marked before the lock is dropped, so the restarted scan passes over it and the loop
            // ends once a full scan finds nobody left to call.
            t->tt_walk_gen = gen;
            enter_callback(t, IEEE80211_TSFTIMER_IN_TSF_CHANGED);
            os_spin_unlock(&mgr->tm_lock);
            uint32_t lo = 0;
            bool ok = true;
            if (mgr->tm_tsf_id == IEEE80211_TSF_TIMER_TSF)
                lo = ic->ic_gettsf32(ic);
            else if (mgr->tm_tsf_id == IEEE80211_TSF_TIMER_TSF2)
                lo = ic->ic_gettsf2_32(ic);
            else {
                IEEE80211_IC_DPRINTF(ic, TSFTIMER_MSG, "%s : tsf_id must be GEN_TIMER_TSF or GEN_TIMER_TSF2\n",
                                     __func__);
                ok = false;
            }
            if (ok)
                t->tt_tsf_changed(t, t->tt_arg, t->tt_ctx, lo);
            kdl_os_spin_lock(&mgr->tm_lock);
            leave_callback(mgr, t, IEEE80211_TSFTIMER_IN_TSF_CHANGED);
            // The id belongs to the manager, so every other timer would fail the same way; the
            // walk ends after the first.
            if (!ok)
                goto out;
            visited = true;
            break;
        }
    }
out:
    mgr->tm_flags &= ~IEEE80211_TSFTIMER_OUTOFRANGE_RUNNING;
    os_spin_unlock(&mgr->tm_lock);
    return 0;
}

}  // namespace

// Returns null if the slot is taken, memory runs out or no hardware timer can be had. The
// duplicate check looks at ic_tsf_timer, which this function does not fill in itself.
struct ieee80211_tsftimer_mgr* ieee80211_tsf_timer_attach(wlan_dev_t ic, int tsf_id)
{
    if (tsf_id >= 0 && tsf_id < 2 && ic->ic_tsf_timer[tsf_id]) {
        IEEE80211_IC_DPRINTF(ic, TSFTIMER_MSG,
                             tsf_id == 0 ? "%s : TSF timer manager already exists \n"
                                         : "%s : TSF2 timer manager already exists \n",
                             __func__);
        return nullptr;
    }
    auto* mgr = (ieee80211_tsftimer_mgr*)OS_MALLOC(ieee80211_ic_mem(ic), sizeof(ieee80211_tsftimer_mgr),
                                                    kdl_os_mem_zero_cb);
    if (!mgr) {
        IEEE80211_IC_DPRINTF(ic, TSFTIMER_MSG, "%s : TsfTimer memory alloction failed\n", __func__);
        return nullptr;
    }
    mgr->tm_ic = ic;
    mgr->tm_tsf_id = tsf_id;
    // Must be ready before the hardware timer is allocated, because that call is handed the
    // actions that take this lock.
    kdl_os_spin_lock_init(&mgr->tm_lock);
    mgr->tm_hwtimer = ic->ic_hwtimer_alloc
                          ? ic->ic_hwtimer_alloc(ic, tsf_id, trigger_action, overflow_action, outofrange_action, mgr)
                          : nullptr;
    if (!mgr->tm_hwtimer) {
        IEEE80211_IC_DPRINTF(ic, TSFTIMER_MSG,
                             "%s : Unable to allocate Kel TSF Timer. Maybe, the hw does not support it.\n", __func__);
        kdl_os_spin_lock_destroy(&mgr->tm_lock);
        OS_FREE(ieee80211_ic_mem(ic), mgr);
        return nullptr;
    }
    return mgr;
}

// Accepts null. The hardware timer goes first, as its actions use the lock and the manager. Timers
// are not freed here and reach the manager through tt_mgr, so they must be freed beforehand.
void ieee80211_tsf_timer_detach(struct ieee80211_tsftimer_mgr* mgr)
{
    if (!mgr)
        return;
    wlan_dev_t ic = mgr->tm_ic;
    ic->ic_hwtimer_free(ic, mgr->tm_hwtimer);
    kdl_os_spin_lock_destroy(&mgr->tm_lock);
    OS_FREE(ieee80211_ic_mem(ic), mgr);
}

// The new timer is only on tm_all; it cannot fire until it is started. The second argument is
// ignored. The returned timer has to be given back through ieee80211_tsftimer_free.
struct ieee80211_tsftimer* ieee80211_tsftimer_alloc(struct ieee80211_tsftimer_mgr* mgr, uint32_t,
                                                    ieee80211_tsftimer_function trigger, uint32_t arg, void* ctx,
                                                    ieee80211_tsftimer_function tsf_changed)
{
    if (!mgr)
        return nullptr;
    auto* t = (ieee80211_tsftimer*)OS_MALLOC(ieee80211_ic_mem(mgr->tm_ic), sizeof(ieee80211_tsftimer),
                                              kdl_os_mem_zero_cb);
    if (!t) {
        IEEE80211_IC_DPRINTF(mgr->tm_ic, TSFTIMER_MSG, "%s : Vap Tsf Timer memory alloction failed\n", __func__);
        return nullptr;
    }
    t->tt_mgr = mgr;
    t->tt_trigger = trigger;
    t->tt_arg = arg;
    t->tt_ctx = ctx;
    t->tt_tsf_changed = tsf_changed;
    kdl_os_spin_lock(&mgr->tm_lock);
    t->tt_all_next = mgr->tm_all;
    if (mgr->tm_all)
        mgr->tm_all->tt_all_pprev = &t->tt_all_next;
    t->tt_all_pprev = &mgr->tm_all;
    mgr->tm_all = t;
    mgr->tm_nalloc++;
    os_spin_unlock(&mgr->tm_lock);
    return t;
}

// Starts the timer, or moves it if already started, to fire when the low TSF word reaches
// next_tsf. Returns 0, or nonzero for a null handle, a timer being freed or an unknown tsf_id; in
// the last case a started timer has already been taken off the list. The third argument is
// ignored.
int ieee80211_tsftimer_start(struct ieee80211_tsftimer* timer, uint32_t next_tsf, uint32_t)
{
    if (!timer) {
        kel_assert_noop("%s: Error: NULL handle.\n", __func__);
        return kInvalid;
    }
    ieee80211_tsftimer_mgr* mgr = timer->tt_mgr;
    wlan_dev_t ic = mgr->tm_ic;
    kdl_os_spin_lock(&mgr->tm_lock);
    if (timer->tt_dying) {
        IEEE80211_IC_DPRINTF(ic, TSFTIMER_MSG, "%s: Error: tsftimer 0x%p is slated for deletion.\n", __func__,
                             (void*)timer);
        os_spin_unlock(&mgr->tm_lock);
        return -1;
    }
    remove_active(mgr, timer);
    uint64_t tsf = 0;
    if (!read_tsf64(mgr, &tsf)) {
        os_spin_unlock(&mgr->tm_lock);
        return -1;
    }
    uint32_t hi = (uint32_t)(tsf >> 32), lo = (uint32_t)tsf;
    timer->tt_expiry_hi = hi;
    // A target more than half the range behind now is taken to lie after the wrap: lo 0xFFFFFF00
    // with next_tsf 0x100 differs by 0xFFFFFE00, so the high word goes up by one. With lo 0x2000
    // and next_tsf 0x1000 the difference is only 0x1000, so the timer counts as already due.
    if (next_tsf < lo && lo - next_tsf > 0x80000000u)
        timer->tt_expiry_hi++;  // after the low word's wrap
    IEEE80211_IC_DPRINTF(ic, TSFTIMER_MSG, "%s: rearm hw timer to 0x%x %x, curr=0x%x\n", __func__,
                         timer->tt_expiry_hi, next_tsf, lo);
    insert_sorted(mgr, timer, next_tsf);
    // Only a new head changes what the hardware must wait for. If this timer was the head and has
    // moved back, the hardware stays armed for the earlier time, and the action then arms for the
    // real head. During a trigger pass nothing is armed here, as the pass does so at its end.
    if (mgr->tm_active == timer && !(mgr->tm_flags & IEEE80211_TSFTIMER_TRIGGER_RUNNING)) {
        ic->ic_hwtimer_stop(ic, mgr->tm_hwtimer);
        ic->ic_hwtimer_start(ic, mgr->tm_hwtimer, timer->tt_expiry_hi > hi ? kBeforeWrap : next_tsf, kHwPeriod);
    }
    os_spin_unlock(&mgr->tm_lock);
    return 0;
}

// Stopping a timer that is not started succeeds and does nothing. It does not wait for a callback:
// a timer whose trigger is running is already off the list, so 0 can be returned while the
// callback is still at work.
int ieee80211_tsftimer_stop(struct ieee80211_tsftimer* timer)
{
    if (!timer) {
        kel_assert_noop("%s: Error: NULL handle.\n", __func__);
        return kInvalid;
    }
    ieee80211_tsftimer_mgr* mgr = timer->tt_mgr;
    wlan_dev_t ic = mgr->tm_ic;
    kdl_os_spin_lock(&mgr->tm_lock);
    if (timer->tt_active) {
        bool was_head = mgr->tm_active == timer;
        if (was_head)
            ic->ic_hwtimer_stop(ic, mgr->tm_hwtimer);
        remove_active(mgr, timer);
        if (mgr->tm_active && was_head && !(mgr->tm_flags & IEEE80211_TSFTIMER_TRIGGER_RUNNING)) {
            uint32_t cur = mgr->tm_tsf_id == IEEE80211_TSF_TIMER_TSF2 ? ic->ic_gettsf2_32(ic) : ic->ic_gettsf32(ic);
            IEEE80211_IC_DPRINTF(ic, TSFTIMER_MSG, "%s: rearm hw timer to 0x%x, curr=0x%x\n", __func__,
                                 mgr->tm_active->tt_expiry_lo, cur);
            ic->ic_hwtimer_start(ic, mgr->tm_hwtimer, mgr->tm_active->tt_expiry_lo, kHwPeriod);
        }
    }
    os_spin_unlock(&mgr->tm_lock);
    return 0;
}

// Returns 1 only if the timer is inside a callback and wait is zero; it is then untouched and
// still belongs to the caller. On 0 the caller must not use the handle again, even though the
// release itself may be left to the running action.
int ieee80211_tsftimer_free(struct ieee80211_tsftimer* timer, int wait)
{
    if (!timer) {
        kel_assert_noop("%s: Error: NULL handle.\n", __func__);
        return kInvalid;
    }
    ieee80211_tsftimer_mgr* mgr = timer->tt_mgr;
    wlan_dev_t ic = mgr->tm_ic;
    kdl_os_spin_lock(&mgr->tm_lock);
    if (timer->tt_running) {
        if (!wait) {
            IEEE80211_IC_DPRINTF(ic, TSFTIMER_MSG, "%s: note: Timer is triggering, cannot free.\n", __func__);
            os_spin_unlock(&mgr->tm_lock);
            return 1;
        }
        // Unlinked before any wait, so it can neither fire again nor be met by the out-of-range
        // walk. tt_dying, set under the same hold of the lock, makes start refuse it.
        remove_active(mgr, timer);
        remove_all(mgr, timer);
        if (timer->tt_cb_thread == KeGetCurrentThread()) {
            // Freed from its own callback: waiting would never end.
            timer->tt_dying = kDyingActionFrees;
            os_spin_unlock(&mgr->tm_lock);
            return 0;
        }
        timer->tt_dying = kDyingWaiterFrees;
        os_spin_unlock(&mgr->tm_lock);
        uint32_t polls = 0;
        // Polls without the lock, because the action needs the lock to clear tt_running.
        while (timer->tt_running && polls < kFreePolls) {
            KeStallExecutionProcessor(10);
            polls++;
        }
        // Taking the lock makes sure leave_callback has finished with the timer, since it still
        // reads tt_dying after clearing tt_running. The flag is then checked again under the lock
        // to settle who releases.
        kdl_os_spin_lock(&mgr->tm_lock);
        if (timer->tt_running) {
            IEEE80211_IC_DPRINTF(ic, TSFTIMER_MSG, "%s: Error: waiting too long for timer to complete.\n", __func__);
            // Hands the release over to the action, so the timer stays valid for as long as the
            // callback runs.
            timer->tt_dying = kDyingActionFrees;
            os_spin_unlock(&mgr->tm_lock);
            return 0;
        }
    }
    // The hardware is left armed even if this timer was the head; the action then finds nothing
    // due for it and arms for the next one.
    remove_active(mgr, timer);
    remove_all(mgr, timer);
    release(mgr, timer);
    os_spin_unlock(&mgr->tm_lock);
    return 0;
}

// Returns 1 with the head's expiry if it should have fired already, otherwise 0 with both outputs
// zero. Only the manager in slot 0 is looked at, and it changes nothing.
int ieee80211_tsftimer_check_overdue(wlan_dev_t ic, uint32_t* out_lo, uint32_t* out_hi)
{
    *out_lo = 0;
    *out_hi = 0;
    ieee80211_tsftimer_mgr* mgr = ic->ic_tsf_timer[0];
    if (!mgr)
        return 0;
    uint64_t tsf = ic->ic_gettsf64(ic);
    uint32_t hi = (uint32_t)(tsf >> 32), lo = (uint32_t)tsf;
    if (lo == kBad)
        return 0;
    int overdue = 0;
    kdl_os_spin_lock(&mgr->tm_lock);
    const ieee80211_tsftimer* head = mgr->tm_active;
    // The head is the earliest, so checking it is enough. Within the same high word it must be
    // 5000 us late: an expiry of 0x1000 is reported from lo = 0x2388 on. An expiry in an earlier
    // high word is reported without that margin.
    if (head && (head->tt_expiry_hi < hi ||
                 (head->tt_expiry_hi == hi && lo >= head->tt_expiry_lo && lo - head->tt_expiry_lo >= kOverdueUs))) {
        *out_lo = head->tt_expiry_lo;
        *out_hi = head->tt_expiry_hi;
        overdue = 1;
    }
    os_spin_unlock(&mgr->tm_lock);
    return overdue;
}
