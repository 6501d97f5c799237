// Interrupt levels and spin locks. A spin lock word holds the owning thread's
// id while held (0 when free); on one simulated processor a lock is never
// contended, so the checks catch misuse rather than wait.
#include <cstdio>

#include "platform/internal.h"

using namespace plat::detail;

static void report_level(const char* who, const char* what, KIRQL a, KIRQL b)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s: %s (level %u, requested %u)", who, what, a, b);
    verifier_report_string(buf);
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
    if (new_irql < me->floor) {
        report_level("KeLowerIrql", "lowered below the level the running routine was entered at", me->floor,
                     new_irql);
        new_irql = me->floor;
    }
    me->irql = new_irql;
    if (new_irql < DISPATCH_LEVEL) {
        std::unique_lock<std::mutex> lk(S().mu);
        preempt_point(lk, false);
    }
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

static void take_lock(PKSPIN_LOCK lock, const char* who)
{
    PKTHREAD me = self();
    KSPIN_LOCK owner = __atomic_load_n(lock, __ATOMIC_SEQ_CST);
    if (owner == (KSPIN_LOCK)me->id) {
        verifier_report_string(std::string(who) + ": spin lock acquired twice on one thread");
        return;
    }
    if (owner != 0) {
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "%s: spin lock held by thread T%lu while another thread runs (held across a wait?)", who,
                      (unsigned long)owner);
        verifier_report_string(buf);
    }
    __atomic_store_n(lock, (KSPIN_LOCK)me->id, __ATOMIC_SEQ_CST);
}

static bool drop_lock(PKSPIN_LOCK lock, const char* who)
{
    PKTHREAD me = self();
    KSPIN_LOCK owner = __atomic_load_n(lock, __ATOMIC_SEQ_CST);
    if (owner == 0) {
        verifier_report_string(std::string(who) + ": spin lock released that is not held");
        return false;
    }
    if (owner != (KSPIN_LOCK)me->id) {
        verifier_report_string(std::string(who) + ": spin lock released by a thread that does not hold it");
        return false;
    }
    __atomic_store_n(lock, (KSPIN_LOCK)0, __ATOMIC_SEQ_CST);
    return true;
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock)
{
    PKTHREAD me = self();
    if (me->irql > DISPATCH_LEVEL)
        report_level("KeAcquireSpinLock", "acquired above DISPATCH level", me->irql, DISPATCH_LEVEL);
    KIRQL old = me->irql;
    if (me->irql < DISPATCH_LEVEL)
        me->irql = DISPATCH_LEVEL;
    take_lock(lock, "KeAcquireSpinLock");
    return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql)
{
    if (!drop_lock(lock, "KeReleaseSpinLock"))
        return;
    KeLowerIrql(new_irql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock)
{
    PKTHREAD me = self();
    if (me->irql < DISPATCH_LEVEL)
        report_level("KeAcquireSpinLockAtDpcLevel", "called below DISPATCH level", me->irql, DISPATCH_LEVEL);
    take_lock(lock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock)
{
    PKTHREAD me = self();
    if (me->irql < DISPATCH_LEVEL)
        report_level("KeReleaseSpinLockFromDpcLevel", "called below DISPATCH level", me->irql, DISPATCH_LEVEL);
    drop_lock(lock, "KeReleaseSpinLockFromDpcLevel");
}
