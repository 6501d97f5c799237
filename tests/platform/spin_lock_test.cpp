// Spin-lock round trips: what the release's lower level lets through runs at
// the release, and a lock's order is learned against every lock held, not
// only the last one taken.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/ndis_api.h"
#include "tests/support/platform_fixture.h"

namespace {

class SpinLockTest : public kel_test::PlatformTest {
protected:
    bool allows_stress() override { return false; }  // the order of events is exact on one processor
    void SetUp() override
    {
        PlatformTest::SetUp();
        expect_reports(true);
    }
};

NDIS_HANDLE const kAdapter = (NDIS_HANDLE)0x3100;
constexpr int kLine = 9;

struct Log {
    std::vector<std::string> events;
    KEVENT wake;
    NDIS_HANDLE interrupt = nullptr;
};

BOOLEAN log_isr(NDIS_HANDLE ctx, PBOOLEAN queue_dpc, PULONG)
{
    ((Log*)ctx)->events.push_back("isr");
    *queue_dpc = TRUE;
    return TRUE;
}

void log_dpc(NDIS_HANDLE ctx, PVOID, PVOID, PVOID) { ((Log*)ctx)->events.push_back("dpc"); }

void urgent_thread(PVOID ctx)
{
    auto* log = (Log*)ctx;
    KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
    KeWaitForSingleObject(&log->wake, Executive, KernelMode, FALSE, nullptr);
    log->events.push_back("thread");
}

struct Release {
    const char* name;
    bool nested;                       // the work is queued under a second lock inside the first
    void (*queue)(Log* log);           // queues the work, holding the lock(s)
    std::vector<std::string> events;   // "inner" and "outer" mark the releases
};

TEST_F(SpinLockTest, WorkQueuedUnderALockRunsAtTheReleaseThatLowersTheLevel)
{
    const Release cases[] = {
        {"an interrupt's DPC", false, [](Log*) { plat::raise_interrupt(kLine); }, {"isr", "dpc", "outer"}},
        {"a DPC under a nested lock", true, [](Log*) { plat::raise_interrupt(kLine); },
         {"isr", "inner", "dpc", "outer"}},
        {"a higher-priority thread made ready", false, [](Log* log) { KeSetEvent(&log->wake, 0, FALSE); },
         {"thread", "outer"}},
    };
    for (const Release& c : cases) {
        SCOPED_TRACE(c.name);
        Log log;
        KeInitializeEvent(&log.wake, SynchronizationEvent, FALSE);
        plat::register_adapter_device(kAdapter, nullptr, kLine);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, kel_test::connect_interrupt(kAdapter, &log, log_isr, log_dpc, &log.interrupt));
        HANDLE handle;
        ASSERT_EQ(STATUS_SUCCESS,
                  PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, urgent_thread, &log));
        PVOID thread;
        ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
        ZwClose(handle);
        plat::pump();  // the thread waits

        KSPIN_LOCK outer, inner;
        KeInitializeSpinLock(&outer);
        KeInitializeSpinLock(&inner);
        KIRQL old, at;
        KeAcquireSpinLock(&outer, &old);
        if (c.nested) {
            KeAcquireSpinLock(&inner, &at);
            c.queue(&log);
            KeReleaseSpinLock(&inner, at);
            log.events.push_back("inner");
        } else {
            c.queue(&log);
        }
        KeReleaseSpinLock(&outer, old);
        log.events.push_back("outer");
        EXPECT_EQ(c.events, log.events);

        KeSetEvent(&log.wake, 0, FALSE);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
        NdisMDeregisterInterruptEx(log.interrupt);
        plat::unregister_adapter_device(kAdapter);
        EXPECT_TRUE(take_reports().empty());
    }
}

void take_three(PKSPIN_LOCK a, PKSPIN_LOCK b, PKSPIN_LOCK c)
{
    KIRQL x, y, z;
    KeAcquireSpinLock(a, &x);
    KeAcquireSpinLock(b, &y);
    KeAcquireSpinLock(c, &z);
    KeReleaseSpinLock(c, z);
    KeReleaseSpinLock(b, y);
    KeReleaseSpinLock(a, x);
}

void take_two(PKSPIN_LOCK a, PKSPIN_LOCK b)
{
    KIRQL x, y;
    KeAcquireSpinLock(a, &x);
    KeAcquireSpinLock(b, &y);
    KeReleaseSpinLock(b, y);
    KeReleaseSpinLock(a, x);
}

TEST_F(SpinLockTest, AnOrderKnownForTheLastLockHeldIsStillLearnedForTheOnesBelowIt)
{
    KSPIN_LOCK a, b, c;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KeInitializeSpinLock(&c);
    take_two(&b, &c);       // b then c: known
    take_three(&a, &b, &c); // c under b again, and for the first time under a
    EXPECT_TRUE(take_reports().empty());
    take_two(&c, &a);
    std::vector<std::string> r = take_reports();
    ASSERT_EQ(1u, r.size());
    // Reported as the direct inversion of a then c, with both places, not as
    // a cycle through b.
    EXPECT_NE(std::string::npos, r[0].find("lock order inversion")) << r[0];
    char text[32];
    std::snprintf(text, sizeof text, "%p", (void*)&b);
    EXPECT_EQ(std::string::npos, r[0].find(text)) << r[0];
}

}  // namespace
