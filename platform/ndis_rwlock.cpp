// NDIS read-write locks: a spin lock underneath, so both forms raise to
// DISPATCH level. On one processor a reader and a writer never overlap; the
// checks catch a thread that asks for the lock it already holds in a
// conflicting mode, which deadlocks on the real system. With two processors
// a conflicting request spins while the other processor holds the lock.
#include <cstdio>
#include <utility>

#include "platform/internal.h"

using namespace plat::detail;

static constexpr ULONG kRwMagic = 0x52574C4B;

void NdisInitializeReadWriteLock(PNDIS_RW_LOCK lock)
{
    lock->SpinLock = 0;
    lock->Readers = 0;
    lock->WriterId = 0;
    lock->Magic = kRwMagic;
}

static bool conflicts(const void* arg)
{
    auto* l = (const std::pair<PNDIS_RW_LOCK, bool>*)arg;
    return l->first->WriterId != 0 || (l->second && l->first->Readers > 0);
}

void NdisAcquireReadWriteLock(PNDIS_RW_LOCK lock, BOOLEAN write, PLOCK_STATE state)
{
    PLAT_STRESS_POINT();
    PKTHREAD me = self();
    if (lock->Magic != kRwMagic)
        verifier_report_string("NdisAcquireReadWriteLock: lock used before it was initialised");
    if (me->irql > DISPATCH_LEVEL)
        verifier_report_string("NdisAcquireReadWriteLock: called above DISPATCH level");
    state->OldIrql = me->irql;
    if (me->irql < DISPATCH_LEVEL)
        me->irql = DISPATCH_LEVEL;
    note_order(lock, __builtin_return_address(0));
    std::pair<PNDIS_RW_LOCK, bool> want(lock, write != FALSE);
    if (lock->WriterId != (ULONG)me->id && S().stress)
        spin_while(conflicts, &want);
    if (lock->WriterId == (ULONG)me->id)
        verifier_report_string("NdisAcquireReadWriteLock: the thread already holds the lock for writing");
    else if (write && lock->Readers > 0)
        verifier_report_string("NdisAcquireReadWriteLock: write requested while the lock is held for reading");
    push_held(lock, LockKind::ReadWrite, __builtin_return_address(0));
    KEL_TSAN_ACQUIRE(lock);
    if (write) {
        lock->WriterId = (ULONG)me->id;
        state->LockState = 2;
    } else {
        lock->Readers++;
        state->LockState = 1;
    }
}

void NdisReleaseReadWriteLock(PNDIS_RW_LOCK lock, PLOCK_STATE state)
{
    PKTHREAD me = self();
    if (state->LockState == 2) {
        if (lock->WriterId != (ULONG)me->id)
            verifier_report_string("NdisReleaseReadWriteLock: write lock released by a thread that does not hold it");
        lock->WriterId = 0;
    } else if (state->LockState == 1) {
        if (lock->Readers <= 0)
            verifier_report_string("NdisReleaseReadWriteLock: read lock released that is not held");
        else
            lock->Readers--;
    } else {
        verifier_report_string("NdisReleaseReadWriteLock: lock state does not describe a held lock");
        return;
    }
    state->LockState = 0;
    KEL_TSAN_RELEASE(lock);
    note_released(lock);
    KeLowerIrql(state->OldIrql);
}
