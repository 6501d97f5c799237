/*
 * Sets up and takes down the simulated adapter that the OS-layer tests run on. SetUp clears the
 * driver's globals and then initialises the adapter list, which bring_up needs before it registers
 * an adapter and starts its timer service and worker. TearDown halts main_ if it is still up, and
 * only then looks for leaks. The wrapper around NdisFreeMemory lets the spy copy a watched block
 * before its memory is released.
 */
#include "tests/kdl/os/win_nwf/kdl_fixture.h"
#include "tests/support/os_layer.h"

#include <cstring>

#include "tests/fakes/fake_ndis_led.h"

namespace kdl_test {

FreeSpy& free_spy()
{
    static FreeSpy spy;
    return spy;
}

size_t list_length(LIST_ENTRY* head)
{
    size_t n = 0;
    // The head isn't counted, and an empty list, whose head points at itself, gives 0.
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
        n++;
    return n;
}

namespace {

void reset_driver_globals()
{
    kel_test::reset_os_layer_globals();
    kel_fake::reset_led_hooks();
    free_spy() = FreeSpy();
}

}  // namespace

void KdlTest::SetUp()
{
    PlatformTest::SetUp();
    reset_driver_globals();
    MpGlobalAdapterListInit();
}

void KdlTest::TearDown()
{
    if (main_.up)
        halt(main_);
    // Tracked blocks left behind would dangle on the driver's list once the
    // world releases them: report, then sweep them as unload does.
    if (plat::outstanding_allocations() != 0)
        ADD_FAILURE() << "still allocated at the end of the test:\n" << plat::leak_report();
    kdl_os_mem_free_all();
    reset_driver_globals();
    PlatformTest::TearDown();
}

void KdlTest::bring_up(TestAdapter& t)
{
    MP_ADAPTER* a = &t.adapter;
    a->MiniportAdapterHandle = t.handle();
    MpGlobalAdapterListAdd(a);
    KeInitializeMutex(&a->AdapterMutex, 0);
    KeInitializeMutex(&a->SecondMutex, 0);
    kdl_os_spin_lock_init(&a->TimerLock);
    t.bus.MiniportAdapterHandle = t.handle();
    t.bus.Adapter = a;
    ASSERT_EQ(STATUS_SUCCESS, MpTimerThreadInit(a));
    ASSERT_EQ(STATUS_SUCCESS, MpWorkerThreadInit(a));
    // Set last: a failed ASSERT above returns early and leaves it false, so TearDown then skips
    // halt.
    t.up = true;
}

void KdlTest::halt(TestAdapter& t)
{
    MpTimerThreadShutdown(&t.adapter);
    MpWorkerThreadShutdown(&t.adapter);
    MpLedThreadStop(&t.adapter);
    MpGlobalAdapterListRemove(&t.adapter);
    t.up = false;
}

}  // namespace kdl_test

// Every NdisFreeMemory of the test program passes here first.
extern "C" void __real__Z14NdisFreeMemoryPvjj(void* block, unsigned length, unsigned flags);
extern "C" void __wrap__Z14NdisFreeMemoryPvjj(void* block, unsigned length, unsigned flags)
{
    kdl_test::FreeSpy& spy = kdl_test::free_spy();
    if (block && block == spy.watched) {
        spy.bytes.assign((const uint8_t*)block, (const uint8_t*)block + spy.length);
        // One shot: a later block at the same address can't overwrite the copied bytes.
        spy.watched = nullptr;
    }
    __real__Z14NdisFreeMemoryPvjj(block, length, flags);
}
