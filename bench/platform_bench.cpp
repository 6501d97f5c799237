// The platform stand-in's primitives on the data path, each beside a plain
// baseline doing the same job without the platform: an interrupt with its
// deferred routine against a same-thread ring, a timer expiry against a
// binary heap, a work item against a ring of calls, a spin lock against an
// atomic flag, pool and lookaside memory against malloc (the pool with the
// verifier's fill of new blocks against malloc and the same fill), and raising
// and lowering the interrupt level against saving and restoring a byte.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <queue>
#include <vector>

#include "bench/bench_table.h"
#include "platform/ndis_nbl.h"
#include "platform/sim_control.h"

namespace {

// A ring of completed "frames", as a chip fills a status ring.
struct Ring {
    static constexpr uint32_t kSize = 4096;
    uint64_t slots[kSize];
    uint32_t head = 0;
    uint32_t tail = 0;
    uint64_t sum = 0;

    void push(uint64_t v) { slots[head++ & (kSize - 1)] = v; }
    void drain()
    {
        while (tail != head)
            sum += slots[tail++ & (kSize - 1)];
    }
};

void quiet_verifier()
{
    plat::set_verifier_sink([](const std::string& text) {
        std::fprintf(stderr, "platform verifier: %s\n", text.c_str());
        std::abort();
    });
}

// ---- interrupt -> ISR -> DPC ---------------------------------------------------

NDIS_HANDLE const kAdapter = (NDIS_HANDLE)0xB0;

BOOLEAN bench_isr(NDIS_HANDLE, PBOOLEAN queue_dpc, PULONG)
{
    *queue_dpc = TRUE;
    return TRUE;
}

void bench_dpc(NDIS_HANDLE ctx, PVOID, PVOID, PVOID) { ((Ring*)ctx)->drain(); }

void BM_InterruptDpc(benchmark::State& state)
{
    quiet_verifier();
    plat::World world;
    auto* ring = new Ring();
    plat::register_adapter_device(kAdapter, nullptr, 1);
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS c{};
    c.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT;
    c.Header.Revision = NDIS_MINIPORT_INTERRUPT_REVISION_1;
    c.Header.Size = sizeof c;
    c.InterruptHandler = bench_isr;
    c.InterruptDpcHandler = bench_dpc;
    c.InterruptType = NDIS_CONNECT_LINE_BASED;
    NDIS_HANDLE interrupt = nullptr;
    if (NdisMRegisterInterruptEx(kAdapter, ring, &c, &interrupt) != NDIS_STATUS_SUCCESS) {
        state.SkipWithError("interrupt not connected");
        return;
    }
    const int64_t batch = state.range(0);
    for (auto _ : state) {
        for (int64_t i = 0; i < batch; i++)
            ring->push((uint64_t)i);
        plat::raise_interrupt(1);
    }
    benchmark::DoNotOptimize(ring->sum);
    state.SetItemsProcessed(state.iterations() * batch);
    NdisMDeregisterInterruptEx(interrupt);
    plat::unregister_adapter_device(kAdapter);
    delete ring;
}
BENCHMARK(BM_InterruptDpc)->Arg(1)->Arg(1000);

// The same frames through a ring drained by a call on the same thread.
void BM_RingBaseline(benchmark::State& state)
{
    auto* ring = new Ring();
    void (*volatile drain)(Ring*) = [](Ring* r) { r->drain(); };
    const int64_t batch = state.range(0);
    for (auto _ : state) {
        for (int64_t i = 0; i < batch; i++)
            ring->push((uint64_t)i);
        drain(ring);
    }
    benchmark::DoNotOptimize(ring->sum);
    state.SetItemsProcessed(state.iterations() * batch);
    delete ring;
}
BENCHMARK(BM_RingBaseline)->Arg(1)->Arg(1000);

// ---- timer expiry -------------------------------------------------------------------

void bench_timer_routine(PVOID, PVOID ctx, PVOID, PVOID) { ++*(uint64_t*)ctx; }

void BM_TimerExpiry(benchmark::State& state)
{
    quiet_verifier();
    plat::World world;
    uint64_t fired = 0;
    NDIS_TIMER_CHARACTERISTICS c{};
    c.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    c.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    c.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    c.AllocationTag = KEL_POOL_TAG("Bnch");
    c.TimerFunction = bench_timer_routine;
    c.FunctionContext = &fired;
    NDIS_HANDLE timer = nullptr;
    NdisAllocateTimerObject(kAdapter, &c, &timer);
    LARGE_INTEGER due;
    due.QuadPart = -10;  // 1 us
    for (auto _ : state) {
        NdisSetTimerObject(timer, due, 0, nullptr);
        plat::run_for_us(1);
    }
    if (fired != (uint64_t)state.iterations())
        state.SkipWithError("a timer expiry was lost");
    state.SetItemsProcessed(state.iterations());
    NdisFreeTimerObject(timer);
}
BENCHMARK(BM_TimerExpiry);

// A due time pushed on a binary heap, popped when the clock passes it.
void BM_HeapBaseline(benchmark::State& state)
{
    using Entry = std::pair<int64_t, void (*)(uint64_t*)>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    uint64_t fired = 0;
    int64_t clock = 0;
    for (auto _ : state) {
        heap.push(Entry(clock + 10, [](uint64_t* f) { ++*f; }));
        clock += 10;
        while (!heap.empty() && heap.top().first <= clock) {
            auto fn = heap.top().second;
            heap.pop();
            fn(&fired);
        }
    }
    benchmark::DoNotOptimize(fired);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeapBaseline);

// ---- work item ----------------------------------------------------------------------

void bench_work(PVOID ctx, NDIS_HANDLE) { ++*(uint64_t*)ctx; }

void BM_WorkItem(benchmark::State& state)
{
    quiet_verifier();
    plat::World world;
    uint64_t ran = 0;
    NDIS_HANDLE item = NdisAllocateIoWorkItem(kAdapter);
    NdisQueueIoWorkItem(item, bench_work, &ran);  // starts the worker
    plat::pump();
    for (auto _ : state) {
        NdisQueueIoWorkItem(item, bench_work, &ran);
        plat::pump();
    }
    if (ran != (uint64_t)state.iterations() + 1)
        state.SkipWithError("a work item did not run");
    state.SetItemsProcessed(state.iterations());
    NdisFreeIoWorkItem(item);
}
BENCHMARK(BM_WorkItem);

// A routine and its context put on a ring and called from it.
void BM_CallRingBaseline(benchmark::State& state)
{
    struct Call {
        void (*fn)(PVOID, NDIS_HANDLE);
        PVOID ctx;
    };
    static Call calls[256];
    uint32_t head = 0, tail = 0;
    uint64_t ran = 0;
    void (*volatile fn)(PVOID, NDIS_HANDLE) = bench_work;
    for (auto _ : state) {
        calls[head++ & 255] = Call{fn, &ran};
        while (tail != head) {
            Call c = calls[tail++ & 255];
            c.fn(c.ctx, nullptr);
        }
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallRingBaseline);

// ---- spin lock ----------------------------------------------------------------------

void BM_SpinLock(benchmark::State& state)
{
    quiet_verifier();
    plat::World world;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpinLock);

// The driver's usual case: a lock taken while another is held, at DISPATCH,
// its order against the held one known from the first round.
void BM_SpinLockNested(benchmark::State& state)
{
    quiet_verifier();
    plat::World world;
    KSPIN_LOCK outer, inner;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    KIRQL old;
    KeAcquireSpinLock(&outer, &old);
    for (auto _ : state) {
        KIRQL at;
        KeAcquireSpinLock(&inner, &at);
        KeReleaseSpinLock(&inner, at);
    }
    KeReleaseSpinLock(&outer, old);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpinLockNested);

void BM_AtomicFlagBaseline(benchmark::State& state)
{
    std::atomic_flag flag = ATOMIC_FLAG_INIT;
    for (auto _ : state) {
        while (flag.test_and_set(std::memory_order_acquire)) {
        }
        flag.clear(std::memory_order_release);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AtomicFlagBaseline);

// ---- pool and lookaside memory ---------------------------------------------------

// The baselines first, on a heap the pool has not used yet.
void BM_MallocBaseline(benchmark::State& state)
{
    const size_t size = (size_t)state.range(0);
    for (auto _ : state) {
        void* p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocBaseline)->Arg(64)->Arg(1024);

void BM_MallocFillBaseline(benchmark::State& state)
{
    const size_t size = (size_t)state.range(0);
    for (auto _ : state) {
        void* p = std::malloc(size);
        std::memset(p, 0xA5, size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFillBaseline)->Arg(1024);

// Without the verifier's fill, as the kernel's pool.
plat::WorldOptions unfilled()
{
    plat::WorldOptions o;
    o.pool_fill = false;
    return o;
}

void pool_pairs(benchmark::State& state, const plat::WorldOptions& options)
{
    quiet_verifier();
    plat::World world(options);
    const size_t size = (size_t)state.range(0);
    for (auto _ : state) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, size, KEL_POOL_TAG("Bnch"));
        benchmark::DoNotOptimize(p);
        ExFreePoolWithTag(p, KEL_POOL_TAG("Bnch"));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Pool(benchmark::State& state) { pool_pairs(state, unfilled()); }
BENCHMARK(BM_Pool)->Arg(64)->Arg(1024);

// With the verifier's fill of new blocks, beside malloc and the same fill.
void BM_PoolFilled(benchmark::State& state) { pool_pairs(state, plat::WorldOptions()); }
BENCHMARK(BM_PoolFilled)->Arg(1024);

void BM_Lookaside(benchmark::State& state)
{
    quiet_verifier();
    plat::World world(unfilled());
    NPAGED_LOOKASIDE_LIST list;
    NdisInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, (SIZE_T)state.range(0), KEL_POOL_TAG("Bnch"), 0);
    for (auto _ : state) {
        void* p = NdisAllocateFromNPagedLookasideList(&list);
        benchmark::DoNotOptimize(p);
        NdisFreeToNPagedLookasideList(&list, p);
    }
    state.SetItemsProcessed(state.iterations());
    NdisDeleteNPagedLookasideList(&list);
}
BENCHMARK(BM_Lookaside)->Arg(1024);

// ---- interrupt level ---------------------------------------------------------------

void BM_RaiseLower(benchmark::State& state)
{
    quiet_verifier();
    plat::World world;
    for (auto _ : state) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeLowerIrql(old);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RaiseLower);

void BM_SaveRestoreBaseline(benchmark::State& state)
{
    static volatile uint8_t level = 0;
    for (auto _ : state) {
        uint8_t old = level;
        level = 2;
        level = old;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveRestoreBaseline);

}  // namespace

int main(int argc, char** argv)
{
    return kel_bench::run_and_tabulate(argc, argv,
                                       {
                                           {"BM_InterruptDpc/1", "BM_RingBaseline/1", 20},
                                           {"BM_InterruptDpc/1000", "BM_RingBaseline/1000", 20},
                                           {"BM_TimerExpiry", "BM_HeapBaseline", 20},
                                           {"BM_WorkItem", "BM_CallRingBaseline", 20},
                                           {"BM_SpinLock", "BM_AtomicFlagBaseline", 0},
                                           {"BM_SpinLockNested", "BM_AtomicFlagBaseline", 0},
                                           {"BM_Pool/64", "BM_MallocBaseline/64", 3},
                                           {"BM_Pool/1024", "BM_MallocBaseline/1024", 3},
                                           {"BM_PoolFilled/1024", "BM_MallocFillBaseline/1024", 3},
                                           {"BM_Lookaside/1024", "BM_MallocBaseline/1024", 1},
                                           {"BM_RaiseLower", "BM_SaveRestoreBaseline", 0},
                                       });
}
