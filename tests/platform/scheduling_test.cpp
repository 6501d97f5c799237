// Kernel-faithful queuing on the simulated processor: DPC objects queued
// once, interrupts taken at DISPATCH, priority hand-over at the next
// scheduling point, routines on the thread that reaches them, a bounded set
// of work-item workers, lookaside lists that keep entries.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ndis_nbl.h"
#include "tests/support/platform_fixture.h"

namespace {

class SchedulingTest : public kel_test::PlatformTest {
protected:
    // These tests compare exact event orders and run counts, which stress scheduling could change.
    bool allows_stress() override { return false; }
};

NDIS_HANDLE const kAdapter = (NDIS_HANDLE)0x3000;

LARGE_INTEGER rel_us(int64_t us)
{
    LARGE_INTEGER d;
    // A negative due time is relative to now and counts units of 100 ns, so 100 us becomes -1000.
    d.QuadPart = -us * 10;
    return d;
}

// Context for the timer, work-item and thread routines; os_thread holds the host thread that ran
// the routine last.
struct Counter {
    int runs = 0;
    std::thread::id os_thread;
};

void count_timer(PVOID, PVOID ctx, PVOID, PVOID)
{
    auto* c = (Counter*)ctx;
    c->runs++;
    c->os_thread = std::this_thread::get_id();
}

NDIS_HANDLE make_timer(Counter* c)
{
    NDIS_HANDLE t = kel_test::make_timer_object(count_timer, c, KEL_POOL_TAG("Sch1"));
    EXPECT_NE(nullptr, t);
    return t;
}

TEST_F(SchedulingTest, TimerExpiringTwiceBeforeItsDpcRunsRunsItsRoutineOnce)
{
    Counter c;
    NDIS_HANDLE t = make_timer(&c);
    NdisSetTimerObject(t, rel_us(100), 1, nullptr);  // every millisecond
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The first expiry is at 100 us and the period is 1 ms, so a stall of 2500 us takes in those
    // at 100, 1100 and 2100 us. At DISPATCH_LEVEL the routine can't run, which leaves three
    // expiries and no runs.
    KeStallExecutionProcessor(2500);
    EXPECT_EQ(3u, plat::timer_info(t).expiries);
    EXPECT_EQ(0, c.runs);
    KeLowerIrql(old);
    EXPECT_EQ(1, c.runs) << "its DPC object was queued once";
    // The next expiry, at 3100 us, falls inside this millisecond. With the level low again its DPC
    // runs at once, for the second run in all.
    plat::run_for_ms(1);
    EXPECT_EQ(2, c.runs);
    // The timer is periodic and still armed, and its context is on this stack, so it is cancelled
    // before it is freed.
    NdisCancelTimerObject(t);
    NdisFreeTimerObject(t);
}

struct IsrLog {
    std::vector<std::string> events;
    NDIS_HANDLE interrupt = nullptr;
    volatile ULONG* regs = nullptr;
};

// Logs the level it runs at, asks for the DPC through queue_dpc, and returns TRUE to claim the
// interrupt.
BOOLEAN log_isr(NDIS_HANDLE ctx, PBOOLEAN queue_dpc, PULONG)
{
    ((IsrLog*)ctx)->events.push_back("isr at " + std::to_string(KeGetCurrentIrql()));
    *queue_dpc = TRUE;
    return TRUE;
}

void log_dpc(NDIS_HANDLE ctx, PVOID, PVOID, PVOID) { ((IsrLog*)ctx)->events.push_back("dpc"); }

TEST_F(SchedulingTest, InterruptDeliveredThreeTimesBeforeItsDpcRunsQueuesTheDpcOnce)
{
    plat::register_adapter_device(kAdapter, nullptr, 4);
    IsrLog log;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, kel_test::connect_interrupt(kAdapter, &log, log_isr, log_dpc, &log.interrupt));
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (int i = 0; i < 3; i++)
        plat::raise_interrupt(4);
    // The interrupt routine runs above DISPATCH_LEVEL, so all three deliveries got through while
    // the level was raised. Its DPC had to wait for this call, and the three requests had merged
    // into one by then.
    KeLowerIrql(old);
    EXPECT_EQ((std::vector<std::string>{"isr at 5", "isr at 5", "isr at 5", "dpc"}), log.events);
    EXPECT_EQ(3u, plat::interrupts_delivered(4));
    NdisMDeregisterInterruptEx(log.interrupt);
}

// A device that asserts its interrupt when register 0 is written.
class Doorbell : public plat::MmioDevice {
public:
    uint32_t mmio_read32(uint32_t) override { return 0; }
    void mmio_write32(uint32_t, uint32_t) override { plat::raise_interrupt(6); }
};

struct SyncCtx {
    IsrLog* log;
};

// Called with the interrupt's lock held. Each write raises the line, but the interrupt routine
// can't run until this function has returned, so both "sync write" entries come first in the log.
BOOLEAN ring_under_sync(NDIS_HANDLE ctx)
{
    auto* l = (IsrLog*)ctx;
    WRITE_REGISTER_ULONG(l->regs, 1);
    l->events.push_back("sync write 1");
    WRITE_REGISTER_ULONG(l->regs, 2);
    l->events.push_back("sync write 2");
    return TRUE;
}

TEST_F(SchedulingTest, InterruptComesBetweenTwoDispatchLevelAccessesButNotInsideSynchronize)
{
    Doorbell bell;
    plat::register_adapter_device(kAdapter, nullptr, 6);
    IsrLog log;
    log.regs = plat::map_mmio(&bell, 4096);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, kel_test::connect_interrupt(kAdapter, &log, log_isr, log_dpc, &log.interrupt));
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The interrupt is taken inside this write, so "isr at 5" is logged before "write 1"; the DPC
    // follows only when the level drops.
    WRITE_REGISTER_ULONG(log.regs, 1);
    log.events.push_back("write 1");
    KeLowerIrql(old);
    EXPECT_EQ((std::vector<std::string>{"isr at 5", "write 1", "dpc"}), log.events);

    log.events.clear();
    // Both raises are kept while the lock is held: the interrupt routine runs twice afterwards,
    // yet the DPC runs once.
    NdisMSynchronizeWithInterruptEx(log.interrupt, 0, ring_under_sync, &log);
    EXPECT_EQ((std::vector<std::string>{"sync write 1", "sync write 2", "isr at 5", "isr at 5", "dpc"}), log.events)
        << "the interrupt's lock holds its routine off until the function returns";
    // Disconnected before the mapping goes and before log, the context of both routines, leaves
    // scope.
    NdisMDeregisterInterruptEx(log.interrupt);
    plat::unmap_mmio(log.regs);
}

struct Handover {
    KEVENT event;
    std::vector<std::string> order;
};

void high_priority_waiter(PVOID ctx)
{
    auto* h = (Handover*)ctx;
    // The priority is raised before the wait, so the thread already outranks the setter when the
    // event is set.
    KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
    KeWaitForSingleObject(&h->event, Executive, KernelMode, FALSE, nullptr);
    h->order.push_back("waiter runs");
}

TEST_F(SchedulingTest, SetEventHandsAHigherPriorityWaiterTheProcessorAtTheNextSchedulingPoint)
{
    Handover h;
    KeInitializeEvent(&h.event, SynchronizationEvent, FALSE);
    PVOID thread = kel_test::start_system_thread(high_priority_waiter, &h);
    ASSERT_NE(nullptr, thread);
    // Lets the new thread run up to its wait, so that KeSetEvent finds a waiter to make ready.
    plat::pump();
    KeSetEvent(&h.event, 0, FALSE);
    h.order.push_back("setter goes on");
    // KeSetEvent only makes the waiter ready; this stall of 1 us is the scheduling point at which
    // it takes the processor.
    KeStallExecutionProcessor(1);
    h.order.push_back("setter after its stall");
    // Waits for the thread to end, since it writes into h on this stack, and only then drops the
    // reference to it.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    EXPECT_EQ((std::vector<std::string>{"setter goes on", "waiter runs", "setter after its stall"}), h.order);
}

void note_os_thread(PVOID ctx, NDIS_HANDLE) { ((Counter*)ctx)->os_thread = std::this_thread::get_id(); }

void note_os_thread_of_system_thread(PVOID ctx) { ((Counter*)ctx)->os_thread = std::this_thread::get_id(); }

TEST_F(SchedulingTest, RoutinesAndThreadsRunWithoutAnOsThreadSwitch)
{
    const std::thread::id here = std::this_thread::get_id();
    Counter timer_run, work_run, thread_run;
    NDIS_HANDLE t = make_timer(&timer_run);
    // A period of 0 makes the timer fire once, 10 us from now and well within the millisecond run
    // below.
    NdisSetTimerObject(t, rel_us(10), 0, nullptr);
    plat::run_for_ms(1);
    EXPECT_EQ(here, timer_run.os_thread);
    NDIS_HANDLE w = NdisAllocateIoWorkItem(kAdapter);
    NdisQueueIoWorkItem(w, note_os_thread, &work_run);
    plat::pump();
    EXPECT_EQ(here, work_run.os_thread);
    HANDLE handle;
    PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, note_os_thread_of_system_thread,
                         &thread_run);
    // Closing the handle doesn't end the thread; it still runs in the pump that follows.
    ZwClose(handle);
    plat::pump();
    EXPECT_EQ(here, thread_run.os_thread);
    NdisFreeIoWorkItem(w);
    NdisFreeTimerObject(t);
}

// The set keeps one entry per distinct worker thread, so its size tells how many workers served
// the items.
struct WorkerSeen {
    std::set<PKTHREAD> threads;
    int runs = 0;
    KEVENT* block_on = nullptr;
};

void note_worker(PVOID ctx, NDIS_HANDLE)
{
    auto* s = (WorkerSeen*)ctx;
    s->threads.insert(KeGetCurrentThread());
    s->runs++;
}

TEST_F(SchedulingTest, ThousandQueuedWorkItemsShareOneIdleWorker)
{
    WorkerSeen seen;
    std::vector<NDIS_HANDLE> items;
    for (int i = 0; i < 1000; i++) {
        items.push_back(NdisAllocateIoWorkItem(kAdapter));
        NdisQueueIoWorkItem(items.back(), note_worker, &seen);
    }
    plat::pump();
    EXPECT_EQ(1000, seen.runs);
    EXPECT_EQ(1u, seen.threads.size());
    for (NDIS_HANDLE w : items)
        NdisQueueIoWorkItem(w, note_worker, &seen);
    plat::pump();
    EXPECT_EQ(1u, seen.threads.size()) << "the idle worker is served first";
    for (NDIS_HANDLE w : items)
        NdisFreeIoWorkItem(w);
}

void wait_in_work_item(PVOID ctx, NDIS_HANDLE)
{
    auto* s = (WorkerSeen*)ctx;
    s->threads.insert(KeGetCurrentThread());
    KeWaitForSingleObject(s->block_on, Executive, KernelMode, FALSE, nullptr);
    // Counted only after the wait returns, so a run count of 1 proves that the item was released.
    s->runs++;
}

void set_event_item(PVOID ctx, NDIS_HANDLE)
{
    auto* s = (WorkerSeen*)ctx;
    s->threads.insert(KeGetCurrentThread());
    KeSetEvent(s->block_on, 0, FALSE);
}

TEST_F(SchedulingTest, WorkItemThatBlocksLeavesTheQueueToAnotherWorker)
{
    KEVENT e;
    // A notification event stays set once signalled, so the waiter gets through even if the set
    // comes before its wait.
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    WorkerSeen seen;
    seen.block_on = &e;
    NDIS_HANDLE a = NdisAllocateIoWorkItem(kAdapter);
    NDIS_HANDLE b = NdisAllocateIoWorkItem(kAdapter);
    NdisQueueIoWorkItem(a, wait_in_work_item, &seen);
    // With the first item blocking its worker, this one needs a second worker. If it had to wait
    // for the first, the event would never be set and runs would stay 0.
    NdisQueueIoWorkItem(b, set_event_item, &seen);
    plat::pump();
    EXPECT_EQ(1, seen.runs) << "the waiting item was released by the one queued behind it";
    EXPECT_EQ(2u, seen.threads.size());
    NdisFreeIoWorkItem(a);
    NdisFreeIoWorkItem(b);
}

TEST_F(SchedulingTest, LookasideListKeepsFreedEntriesAndStillInjectsFailures)
{
    NPAGED_LOOKASIDE_LIST l;
    NdisInitializeNPagedLookasideList(&l, nullptr, nullptr, 0, 64, KEL_POOL_TAG("LkKp"), 4);
    void* a = NdisAllocateFromNPagedLookasideList(&l);
    NdisFreeToNPagedLookasideList(&l, a);
    // The entry was freed to the list, but its pool block is still outstanding because the list
    // holds on to it.
    EXPECT_EQ(1u, plat::outstanding_allocations_with_tag(KEL_POOL_TAG("LkKp"))) << "kept, not given back";
    EXPECT_EQ(a, NdisAllocateFromNPagedLookasideList(&l)) << "the kept entry is handed out again";
    plat::fail_nth_allocation(1);
    // The only entry made so far is out in a, so the list has none to hand over and the injected
    // failure shows as a null return.
    EXPECT_EQ(nullptr, NdisAllocateFromNPagedLookasideList(&l));
    NdisFreeToNPagedLookasideList(&l, a);
    // The entry went back to the list just before; deleting the list returns it to the pool, which
    // brings the tag's count to 0.
    NdisDeleteNPagedLookasideList(&l);
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(KEL_POOL_TAG("LkKp")));
}

}  // namespace
