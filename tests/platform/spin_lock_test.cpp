// Spin-lock round trips: what the release's lower level lets through runs at
// the release, and in the stress mode the other processor may run at each
// call.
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
        PVOID thread = kel_test::start_system_thread(urgent_thread, &log);
        ASSERT_NE(nullptr, thread);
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

// The stress mode: each spin-lock call is a point where the other processor
// may run. A count read under one hold and written back under the next, with
// nothing else between the calls, loses updates under some seed.
struct SplitCount {
    KSPIN_LOCK lock = 0;
    int count = 0;
    int by_thread = 0;
    int by_dpc = 0;
};

void add_from_thread(SplitCount* s)
{
    KIRQL old;
    KeAcquireSpinLock(&s->lock, &old);
    const int seen = s->count;
    KeReleaseSpinLock(&s->lock, old);
    KeAcquireSpinLock(&s->lock, &old);
    s->count = seen + 1;
    s->by_thread++;
    KeReleaseSpinLock(&s->lock, old);
}

void add_from_dpc(PVOID, PVOID ctx, PVOID, PVOID)
{
    auto* s = (SplitCount*)ctx;
    for (int i = 0; i < 3; i++) {
        KeAcquireSpinLockAtDpcLevel(&s->lock);
        const int seen = s->count;
        KeReleaseSpinLockFromDpcLevel(&s->lock);
        KeAcquireSpinLockAtDpcLevel(&s->lock);
        s->count = seen + 1;
        s->by_dpc++;
        KeReleaseSpinLockFromDpcLevel(&s->lock);
    }
}

TEST(SpinLockStressTest, TheOtherProcessorMayRunAtEverySpinLockCall)
{
    plat::set_verifier_sink([](const std::string& text) { ADD_FAILURE() << "platform verifier: " << text; });
    int lost = 0;
    for (uint64_t seed = 1; seed <= 16; seed++) {
        plat::WorldOptions o;
        o.processors = 2;
        o.seed = seed;
        plat::World world(o);
        SplitCount s;
        KeInitializeSpinLock(&s.lock);
        NDIS_HANDLE timer = kel_test::make_timer_object(add_from_dpc, &s);
        LARGE_INTEGER due;
        due.QuadPart = -10000;
        NdisSetTimerObject(timer, due, 1, nullptr);
        for (int i = 0; i < 150; i++) {
            add_from_thread(&s);
            KeStallExecutionProcessor(300);
        }
        NdisCancelTimerObject(timer);
        plat::quiesce();
        NdisFreeTimerObject(timer);
        EXPECT_GT(s.by_dpc, 0) << "seed " << seed;
        if (s.count != s.by_thread + s.by_dpc)
            lost++;
    }
    EXPECT_GT(lost, 0);
    plat::set_verifier_sink(nullptr);
}

}  // namespace
