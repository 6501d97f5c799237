// Interrupt levels and spin locks. A spin lock word holds the context that
// owns it (0 when free); every processor is simulated on one OS thread, so
// the word needs no atomic instruction. On one processor a lock is never contended, so the
// checks catch misuse rather than wait; with two (the stress mode) a context
// that finds the lock held on the other processor spins, and the other
// processor runs until it lets the lock go.
#include <cstdio>

#include "platform/internal.h"

using namespace plat::detail;

namespace {

__attribute__((noinline, cold)) void report_level(const char* who, const char* what, KIRQL a, KIRQL b)
{
    verifier_report("%s: %s (level %u, requested %u)", who, what, a, b);
}

__attribute__((always_inline)) inline void lower_to(PKTHREAD me, KIRQL new_irql)
{
    if (__builtin_expect(new_irql > me->irql, 0)) {
        report_level("KeLowerIrql", "lowering to a higher level", me->irql, new_irql);
        return;
    }
    const KIRQL floor = me->frame->floor;
    if (__builtin_expect(new_irql < floor, 0)) {
        report_level("KeLowerIrql", "lowered below the level the running routine was entered at", floor, new_irql);
        new_irql = floor;
    }
    me->irql = new_irql;
    if (held_off_work(new_irql)) {
        if (new_irql < DISPATCH_LEVEL)
            preempt_point(false);
        else
            run_pending_inline();  // interrupts held off while at the device level
    }
}

// A lock word found set as the lock is taken: misuse on one processor; in the
// stress mode, possibly the other processor's hold, waited out. False when
// the caller must not take the lock (it holds it already).
__attribute__((noinline)) bool lock_busy(PKTHREAD me, PKSPIN_LOCK lock, const char* who)
{
    const Frame* mine = me->frame;
    for (;;) {
        KSPIN_LOCK owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
        if (owner == 0)
            return true;
        auto* holder = (const Frame*)owner;
        if (holder == mine) {
            verifier_report("%s: spin lock acquired twice on one thread", who);
            return false;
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
        return true;
    }
}

__attribute__((always_inline)) inline void take_lock(PKTHREAD me, PKSPIN_LOCK lock, const char* who, void* site)
{
    Frame* mine = me->frame;
    if (!orders_known(mine, lock))
        note_order_slow(lock, site);
    if (__builtin_expect(__atomic_load_n(lock, __ATOMIC_RELAXED) != 0, 0) && !lock_busy(me, lock, who))
        return;
    __atomic_store_n(lock, (KSPIN_LOCK)mine, __ATOMIC_RELAXED);
    KEL_TSAN_ACQUIRE(lock);
    push_held(mine, lock, LockKind::Spin, site);
}

__attribute__((noinline, cold)) void report_release(KSPIN_LOCK owner, const char* who)
{
    if (owner == 0)
        verifier_report("%s: spin lock released that is not held", who);
    else
        verifier_report("%s: spin lock released by a thread that does not hold it", who);
}

__attribute__((always_inline)) inline bool drop_lock(PKTHREAD me, PKSPIN_LOCK lock, const char* who)
{
    Frame* mine = me->frame;
    const KSPIN_LOCK owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (__builtin_expect(owner != (KSPIN_LOCK)mine, 0)) {
        report_release(owner, who);
        return false;
    }
    KEL_TSAN_RELEASE(lock);
    __atomic_store_n(lock, (KSPIN_LOCK)0, __ATOMIC_RELAXED);
    pop_held(mine, lock);
    return true;
}

// The usual round trip, with every check made but no call: one processor, a
// free lock whose orders against the ones held are known, released last in
// first out, nothing waiting for the lower level. The rest, misuse included,
// takes the general path below.
__attribute__((always_inline)) inline PKTHREAD quick_self()
{
    return __builtin_expect(kel_plat_stress_flag, 0) ? nullptr : t_self;
}

__attribute__((always_inline)) inline bool quick_take(Frame* mine, PKSPIN_LOCK lock, void* site)
{
    if (__builtin_expect(__atomic_load_n(lock, __ATOMIC_RELAXED) != 0 || mine->held_count >= Frame::kMaxHeld ||
                             !orders_known(mine, lock),
                         0))
        return false;
    __atomic_store_n(lock, (KSPIN_LOCK)mine, __ATOMIC_RELAXED);
    KEL_TSAN_ACQUIRE(lock);
    push_held(mine, lock, LockKind::Spin, site);
    return true;
}

__attribute__((always_inline)) inline bool quick_drop(Frame* mine, PKSPIN_LOCK lock)
{
    const uint8_t n = mine->held_count;
    if (__builtin_expect(__atomic_load_n(lock, __ATOMIC_RELAXED) != (KSPIN_LOCK)mine || n == 0 ||
                             mine->held[n - 1].lock != lock,
                         0))
        return false;
    KEL_TSAN_RELEASE(lock);
    __atomic_store_n(lock, (KSPIN_LOCK)0, __ATOMIC_RELAXED);
    mine->held_count = n - 1;
    return true;
}

__attribute__((noinline)) KIRQL acquire_raising(PKSPIN_LOCK lock, void* site)
{
    stress_point(site);
    PKTHREAD me = self();
    const KIRQL old = me->irql;
    if (old > DISPATCH_LEVEL)
        report_level("KeAcquireSpinLock", "acquired above DISPATCH level", old, DISPATCH_LEVEL);
    if (old < DISPATCH_LEVEL)
        me->irql = DISPATCH_LEVEL;
    take_lock(me, lock, "KeAcquireSpinLock", site);
    return old;
}

__attribute__((noinline)) void release_lowering(PKSPIN_LOCK lock, KIRQL new_irql, void* site)
{
    PKTHREAD me = self();
    if (!drop_lock(me, lock, "KeReleaseSpinLock"))
        return;
    lower_to(me, new_irql);
    stress_point(site);
}

__attribute__((noinline)) void acquire_at_dpc(PKSPIN_LOCK lock, void* site)
{
    stress_point(site);
    PKTHREAD me = self();
    if (me->irql < DISPATCH_LEVEL)
        report_level("KeAcquireSpinLockAtDpcLevel", "called below DISPATCH level", me->irql, DISPATCH_LEVEL);
    take_lock(me, lock, "KeAcquireSpinLockAtDpcLevel", site);
}

__attribute__((noinline)) void release_at_dpc(PKSPIN_LOCK lock, void* site)
{
    PKTHREAD me = self();
    if (me->irql < DISPATCH_LEVEL)
        report_level("KeReleaseSpinLockFromDpcLevel", "called below DISPATCH level", me->irql, DISPATCH_LEVEL);
    drop_lock(me, lock, "KeReleaseSpinLockFromDpcLevel");
    stress_point(site);
}

}  // namespace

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

void KeLowerIrql(KIRQL new_irql) { lower_to(self(), new_irql); }

void KeInitializeSpinLock(PKSPIN_LOCK lock)
{
    *lock = 0;
    forget_lock(lock);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock)
{
    void* site = __builtin_return_address(0);
    if (PKTHREAD me = quick_self()) {
        const KIRQL old = me->irql;
        if (__builtin_expect(old <= DISPATCH_LEVEL, 1) && quick_take(me->frame, lock, site)) {
            me->irql = DISPATCH_LEVEL;
            return old;
        }
    }
    return acquire_raising(lock, site);
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql)
{
    if (PKTHREAD me = quick_self()) {
        if (__builtin_expect(new_irql <= me->irql && new_irql >= me->frame->floor && !held_off_work(new_irql), 1) &&
            quick_drop(me->frame, lock)) {
            me->irql = new_irql;
            return;
        }
    }
    release_lowering(lock, new_irql, __builtin_return_address(0));
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock)
{
    void* site = __builtin_return_address(0);
    if (PKTHREAD me = quick_self())
        if (__builtin_expect(me->irql >= DISPATCH_LEVEL, 1) && quick_take(me->frame, lock, site))
            return;
    acquire_at_dpc(lock, site);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock)
{
    if (PKTHREAD me = quick_self())
        if (__builtin_expect(me->irql >= DISPATCH_LEVEL, 1) && quick_drop(me->frame, lock))
            return;
    release_at_dpc(lock, __builtin_return_address(0));
}

namespace plat::detail {

// The interrupt's own lock, taken at the device level by its routine and by
// NdisMSynchronizeWithInterruptEx.
void take_interrupt_lock(PKSPIN_LOCK lock, void* site) { take_lock(self(), lock, "interrupt lock", site); }
void drop_interrupt_lock(PKSPIN_LOCK lock) { drop_lock(self(), lock, "interrupt lock"); }

}  // namespace plat::detail
