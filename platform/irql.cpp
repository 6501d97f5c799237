// Interrupt levels and spin locks. A spin lock word holds the context that
// owns it (0 when free); every processor is simulated on one OS thread, so
// the word needs no atomic instruction. On one processor a lock is never contended, so the
// checks catch misuse rather than wait; with two (the stress mode) a context
// that finds the lock held on the other processor spins, and the other
// processor runs until it lets the lock go.
#include <cstdio>

#include "platform/internal.h"

using namespace plat::detail;

static void report_level(const char* who, const char* what, KIRQL a, KIRQL b)
{
    verifier_report("%s: %s (level %u, requested %u)", who, what, a, b);
}

KIRQL KeGetCurrentIrql(void) { return self()->irql; }

void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql)
{
    PKTHREAD me = self();
    if (new_irql < me->irql)
        report_level("KeRaiseIrql", "raising to a lower level", me->irql, new_irql);
    *old_irql = me->irql;
    me->irql = new_irql;
}

KIRQL KeRaiseIrqlToDpcLevel(void)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeLowerIrql(KIRQL new_irql)
{
    PKTHREAD me = self();
    if (new_irql > me->irql) {
        report_level("KeLowerIrql", "lowering to a higher level", me->irql, new_irql);
        return;
    }
    if (new_irql < me->frame->floor) {
        report_level("KeLowerIrql", "lowered below the level the running routine was entered at", me->frame->floor,
                     new_irql);
        new_irql = me->frame->floor;
    }
    me->irql = new_irql;
    if (new_irql < DISPATCH_LEVEL)
        preempt_point(false);
    else if (new_irql < KEL_SIM_DIRQL)
        run_pending_inline();  // interrupts held off while at the device level
}

void KeInitializeSpinLock(PKSPIN_LOCK lock)
{
    *lock = 0;
    forget_lock(lock);
}

static void take_lock(PKSPIN_LOCK lock, const char* who, void* site)
{
    PKTHREAD me = self();
    Frame* mine = me->frame;
    note_order(lock, site);
    for (;;) {
        KSPIN_LOCK owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
        if (owner == 0)
            break;
        auto* holder = (const Frame*)owner;
        if (holder == mine) {
            verifier_report("%s: spin lock acquired twice on one thread", who);
            return;
        }
        if (S().stress && spin_while_held_elsewhere(lock, holder))
            continue;
        if (holder->thread == me)
            verifier_report("%s: spin lock taken by an interrupt or deferred routine while the code it interrupted "
                            "holds it (deadlock)",
                            who);
        else
            verifier_report("%s: spin lock held by thread T%d while another thread runs (held across a wait?)", who,
                            holder->thread->id);
        break;
    }
    __atomic_store_n(lock, (KSPIN_LOCK)mine, __ATOMIC_RELAXED);
    KEL_TSAN_ACQUIRE(lock);
    push_held(lock, LockKind::Spin, site);
}

static bool drop_lock(PKSPIN_LOCK lock, const char* who)
{
    PKTHREAD me = self();
    KSPIN_LOCK owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (owner == 0) {
        verifier_report("%s: spin lock released that is not held", who);
        return false;
    }
    if (owner != (KSPIN_LOCK)me->frame) {
        verifier_report("%s: spin lock released by a thread that does not hold it", who);
        return false;
    }
    KEL_TSAN_RELEASE(lock);
    __atomic_store_n(lock, (KSPIN_LOCK)0, __ATOMIC_RELAXED);
    note_released(lock);
    return true;
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock)
{
    PLAT_STRESS_POINT();
    PKTHREAD me = self();
    if (me->irql > DISPATCH_LEVEL)
        report_level("KeAcquireSpinLock", "acquired above DISPATCH level", me->irql, DISPATCH_LEVEL);
    KIRQL old = me->irql;
    if (me->irql < DISPATCH_LEVEL)
        me->irql = DISPATCH_LEVEL;
    take_lock(lock, "KeAcquireSpinLock", __builtin_return_address(0));
    return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql)
{
    if (!drop_lock(lock, "KeReleaseSpinLock"))
        return;
    KeLowerIrql(new_irql);
    PLAT_STRESS_POINT();
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock)
{
    PLAT_STRESS_POINT();
    PKTHREAD me = self();
    if (me->irql < DISPATCH_LEVEL)
        report_level("KeAcquireSpinLockAtDpcLevel", "called below DISPATCH level", me->irql, DISPATCH_LEVEL);
    take_lock(lock, "KeAcquireSpinLockAtDpcLevel", __builtin_return_address(0));
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock)
{
    PKTHREAD me = self();
    if (me->irql < DISPATCH_LEVEL)
        report_level("KeReleaseSpinLockFromDpcLevel", "called below DISPATCH level", me->irql, DISPATCH_LEVEL);
    drop_lock(lock, "KeReleaseSpinLockFromDpcLevel");
    PLAT_STRESS_POINT();
}

namespace plat::detail {

// The interrupt's own lock, taken at the device level by its routine and by
// NdisMSynchronizeWithInterruptEx.
void take_interrupt_lock(PKSPIN_LOCK lock, void* site) { take_lock(lock, "interrupt lock", site); }
void drop_interrupt_lock(PKSPIN_LOCK lock) { drop_lock(lock, "interrupt lock"); }

}  // namespace plat::detail
