// The adapter's LED service thread: polls the device layer's LED control every
// 50 ms while the device reports the LED feature.
#include "kdl/os/win_nwf/mp_adapter_record.h"
#include "kdl/os/win_nwf/mp_services.h"
#include "kdl/os/win_nwf/mp_workitem.h"

namespace {

// Start, routine and stop share LedStarted, LedStop and LedThread in the adapter: start admits one
// thread, the routine steps the LED until LedStop is set, and stop waits for its exit before
// permitting another start.
constexpr ULONG kPollUs = 50 * 1000;
constexpr ULONG kIdleUs = 1000 * 1000;

}  // namespace

NTSTATUS MpLedThreadStart(MP_ADAPTER* adapter)
{
    if (HwLedGetField(adapter->Hw) == 0)
        return STATUS_SUCCESS;
    // The exchange lets one of several concurrent callers through; the others return success
    // without creating a thread.
    if (InterlockedExchange(&adapter->LedStarted, 1) != 0)
        return STATUS_SUCCESS;
    InterlockedExchange(&adapter->LedStop, 0);
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           MpLedThreadRoutine, adapter);
    if (NT_SUCCESS(status)) {
        PVOID thread = nullptr;
        // The object reference outlives the handle closed below and gives MpLedThreadStop
        // something to wait on.
        if (NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                                                 nullptr)))
            adapter->LedThread = thread;
        ZwClose(handle);
    }
    return status;
}

void MpLedThreadRoutine(PVOID context)
{
    auto* adapter = (MP_ADAPTER*)context;
    for (;;) {
        NdisMSleep(kPollUs);
        if (InterlockedCompareExchange(&adapter->LedStop, 0, 0) != 0)
            PsTerminateSystemThread(STATUS_SUCCESS);
        // With no step due the next check comes after 1000 + 50 ms, so a stop can wait a little
        // over a second.
        if (HwLedIsActive(adapter->Hw))
            NdisMSleep(kIdleUs);
        else
            HwLedControl(adapter->Hw);
    }
}

NTSTATUS MpLedThreadStop(MP_ADAPTER* adapter)
{
    // Swapping in null gives the reference to one caller; a repeated stop finds null and does
    // nothing.
    PVOID thread = InterlockedExchangePointer(&adapter->LedThread, nullptr);
    if (thread) {
        InterlockedExchange(&adapter->LedStop, 1);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
        // Cleared only after the thread has exited; earlier, a new start could reset LedStop
        // before the old thread saw it.
        InterlockedExchange(&adapter->LedStarted, 0);
    }
    return STATUS_SUCCESS;
}
