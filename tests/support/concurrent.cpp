#include "tests/support/concurrent.h"

#include <gtest/gtest.h>

#include "platform/ndis_api.h"
#include "platform/sim_control.h"
#include "tests/support/platform_fixture.h"

namespace kel_test {

namespace {

constexpr int kLine = 61;  // an interrupt line no simulated adapter uses

struct Run {
    const ConcurrentSteps* steps;
    int rounds;
    int thread_done = 0;
    int timer_done = 0;
    int interrupt_done = 0;
    int raised = 0;
    int storage = 0;  // its address is the adapter handle
    // A deferred routine queued again while it runs may run on the other
    // processor at once: each step stays one context, one run at a time.
    KSPIN_LOCK timer_step_lock = 0;
    KSPIN_LOCK interrupt_step_lock = 0;
};

void thread_steps(PVOID ctx)
{
    auto* r = (Run*)ctx;
    for (; r->thread_done < r->rounds; r->thread_done++) {
        // The busy wait moves the clock: the timer and the interrupt come
        // due, and their routines may start on the other processor while
        // this thread takes its step.
        KeStallExecutionProcessor(200);
        r->steps->passive(r->thread_done);
        NdisMSleep(100);
    }
}

void timer_step(PVOID, PVOID ctx, PVOID, PVOID)
{
    auto* r = (Run*)ctx;
    KeAcquireSpinLockAtDpcLevel(&r->timer_step_lock);
    if (r->timer_done < r->rounds)
        r->steps->timer_dpc(r->timer_done++);
    KeReleaseSpinLockFromDpcLevel(&r->timer_step_lock);
}

BOOLEAN isr(NDIS_HANDLE, PBOOLEAN queue_dpc, PULONG)
{
    *queue_dpc = TRUE;
    return TRUE;
}

void interrupt_dpc(NDIS_HANDLE ctx, PVOID, PVOID, PVOID)
{
    auto* r = (Run*)ctx;
    // Deliveries that come before the DPC runs are served by one run.
    KeAcquireSpinLockAtDpcLevel(&r->interrupt_step_lock);
    if (r->interrupt_done < r->rounds)
        r->steps->interrupt_dpc(r->interrupt_done++);
    KeReleaseSpinLockFromDpcLevel(&r->interrupt_step_lock);
}

void raise_next(Run* r)
{
    if (r->raised >= 4 * r->rounds)
        return;
    r->raised++;
    plat::raise_interrupt(kLine);
    plat::schedule_device_event(plat::now_100ns() + 7000, [r] { raise_next(r); });
}

}  // namespace

void run_concurrently(const ConcurrentSteps& steps, int rounds)
{
    Run r{&steps, rounds};
    KeInitializeSpinLock(&r.timer_step_lock);
    KeInitializeSpinLock(&r.interrupt_step_lock);
    if (!steps.timer_dpc)
        r.timer_done = rounds;
    if (!steps.interrupt_dpc)
        r.interrupt_done = rounds;
    if (!steps.passive)
        r.thread_done = rounds;
    NDIS_HANDLE adapter = &r.storage;
    NDIS_HANDLE interrupt = nullptr;
    if (steps.interrupt_dpc) {
        plat::register_adapter_device(adapter, nullptr, kLine);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, connect_interrupt(adapter, &r, isr, interrupt_dpc, &interrupt));
        plat::schedule_device_event(plat::now_100ns() + 5000, [&r] { raise_next(&r); });
    }
    NDIS_HANDLE timer = nullptr;
    if (steps.timer_dpc) {
        timer = make_timer_object(timer_step, &r);
        ASSERT_NE(nullptr, timer);
        LARGE_INTEGER due;
        due.QuadPart = -10000;
        NdisSetTimerObject(timer, due, 1, nullptr);
    }
    HANDLE thread = nullptr;
    if (steps.passive) {
        ASSERT_EQ(STATUS_SUCCESS, PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                                       thread_steps, &r));
    }
    // One stretch of virtual time: the test's own steps would order the
    // contexts (with ThreadSanitizer on, each pump is a barrier).
    plat::run_for_ms(2 * rounds + 20);
    EXPECT_EQ(rounds, r.thread_done);
    EXPECT_EQ(rounds, r.timer_done);
    EXPECT_EQ(rounds, r.interrupt_done);
    if (timer) {
        NdisCancelTimerObject(timer);
        plat::pump();
        NdisFreeTimerObject(timer);
    }
    r.raised = 4 * rounds;  // stops raising
    plat::quiesce(100);
    if (interrupt) {
        NdisMDeregisterInterruptEx(interrupt);
        plat::unregister_adapter_device(adapter);
    }
    if (thread)
        ZwClose(thread);
}

}  // namespace kel_test
