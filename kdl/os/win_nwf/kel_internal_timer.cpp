// The device layer's periodic timer: an MP_TIMER that re-arms itself after
// each run until its callback asks it to stop.
#include "kdl/os/win_nwf/kdl_assert.h"
#include "kdl/os/win_nwf/mp_timer.h"

namespace {

// The period is changed at PASSIVE while the routine re-arms with it at
// DISPATCH, maybe on another processor.
uint32_t period_of(kel_internal_timer* timer)
{
    // Comparing with 0 and exchanging for 0 never changes the value, so this is purely an
    // interlocked read.
    return (uint32_t)InterlockedCompareExchange((LONG volatile*)&timer->period, 0, 0);
}

}  // namespace

bool kel_internal_timer_module_init(void) { return true; }

bool kel_internal_timer_init(void* osdev, kel_internal_timer* timer, uint32_t period_ms, kel_internal_timer_fn callback,
                             void* arg)
{
    if (!timer || !callback)
        return false;
    if (MpTimerCreateCtx(osdev, &timer->os_timer, _kel_internal_timer_handler, timer) != NDIS_STATUS_SUCCESS)
        return false;
    timer->active = 0;
    timer->period = period_ms;
    timer->arg = arg;
    timer->callback = callback;
    // Set last, so the magic vouches for a created OS timer and filled fields; a failed creation
    // returns before any of them is written.
    timer->magic = KEL_INTERNAL_TIMER_MAGIC;
    return true;
}

bool kel_internal_timer_start(kel_internal_timer* timer)
{
    // Must precede the arming: with a short period the handler could run first, see an inactive
    // timer and return without re-arming.
    timer->active = 1;
    MpTimerSet(&timer->os_timer, period_of(timer));
    return true;
}

void _kel_internal_timer_handler(PVOID, PVOID context, PVOID system2, PVOID system3)
{
    auto* timer = (kel_internal_timer*)context;
    if (!timer->active) {
        kel_assert_noop("%s: Timer is not active!! Investigate!!\n", "_kel_internal_timer_handler");
        return;
    }
    // Re-arming happens after the callback returns, so its run time adds to the period: 100 ms
    // with a 5 ms callback gives starts about 105 ms apart.
    if (timer->callback(timer->arg, timer, system2, system3) != 0)
        timer->active = 0;
    else
        MpTimerSet(&timer->os_timer, period_of(timer));
}

bool kel_internal_timer_cancel(kel_internal_timer* timer)
{
    // On false the active flag stays as it was, so a handler run under way can still re-arm; the
    // caller must not take the timer as stopped.
    if (!MpTimerCancel(&timer->os_timer))
        return false;
    timer->active = 0;
    return true;
}

void kel_internal_timer_free(kel_internal_timer* timer)
{
    // The magic is cleared at the end, which turns a second free into a no-op.
    if (timer->magic != KEL_INTERNAL_TIMER_MAGIC)
        return;
    MpTimerFree(&timer->os_timer);
    timer->active = 0;
    timer->period = 0;
    timer->arg = nullptr;
    timer->callback = nullptr;
    timer->magic = 0;
}

void kel_internal_timer_set_period(kel_internal_timer* timer, uint32_t period_ms)
{
    // Takes effect at the next arming; a wait already running keeps the old period.
    InterlockedExchange((LONG volatile*)&timer->period, (LONG)period_ms);
}
bool kel_internal_timer_is_active(kel_internal_timer* timer) { return timer->active != 0; }
bool kel_internal_timer_is_initialized(kel_internal_timer* timer) { return timer->magic == KEL_INTERNAL_TIMER_MAGIC; }
