// The interrupt, the watchdog, the delayed radio switch-on and the
// send-stall detectors.
#include "ndis/mp_interrupt.h"

#include "ndis/extsta/sta_attributes.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_main.h"
#include "ndis/mp_oids.h"
#include "ndis/port_main.h"

namespace {

// Connects the device's interrupt to NDIS and watches for sends that stop completing. The
// interrupt routines ask the hardware through HwIntr or HwMesgIntr, and HwHandleIntr does the
// deferred work. When a watchdog period is set, the line interrupt's two routines and the watchdog
// timer hand the device over through the IsrBusy word. The check-for-hang handler and the monitor
// thread share one set of stall counters, which restart when the completed-send count moves. The
// monitor's events must be initialised before its thread starts, and stopping it waits for that
// thread to end.
constexpr ULONG kIsrBusyIdle = 0;
constexpr ULONG kIsrBusyServicing = 1;
constexpr ULONG kMaxInternalResetsPerStall = 3;
// In these states the watchdog leaves the hardware alone but keeps its timer running.
constexpr ULONG kWatchdogSkipFlags =
    MP_ADAPTER_REMOVAL_REQUESTED | MP_ADAPTER_HALTING | MP_ADAPTER_REMOVED | MP_ADAPTER_RADIO_OFF;
constexpr ULONG kResetFlags = MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_DOT11_RESET;
// Either flag skips the stall counting and leads straight to a reset request.
constexpr ULONG kFailureFlags = MP_ADAPTER_DEVICE_FAILED | MP_ADAPTER_HARDWARE_FAILURE;

MP_ADAPTER* adapter_of(NDIS_HANDLE context) { return static_cast<MP_ADAPTER*>(context); }
// Exchanging 0 for 0 never changes the word; it is an atomic read.
ULONG flags_of(MP_ADAPTER* a) { return (ULONG)InterlockedCompareExchange(&a->Flags, 0, 0); }

}  // namespace

NDIS_HANDLE MpGetInterruptHandle(MP_ADAPTER* adapter) { return adapter ? adapter->InterruptHandle : nullptr; }

NDIS_STATUS MpRegisterInterrupt(MP_ADAPTER* adapter, ULONG* error_code, ULONG* error_value)
{
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS chars;
    NdisZeroMemory(&chars, sizeof chars);
    chars.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT;
    chars.Header.Revision = NDIS_MINIPORT_INTERRUPT_REVISION_1;
    chars.Header.Size = sizeof chars;
    chars.InterruptHandler = MPInterruptHandler;
    chars.InterruptDpcHandler = MPInterruptDpc;
    chars.DisableInterruptHandler = MPDisableInterrupt;
    chars.EnableInterruptHandler = MPEnableInterrupt;
    chars.MsiSupported = TRUE;
    chars.MsiSyncWithAllMessages = TRUE;
    chars.MessageInterruptHandler = MPMessageInterruptHandler;
    chars.MessageInterruptDpcHandler = MPMessageInterruptDpc;
    chars.DisableMessageInterruptHandler = MPDisableInterrupt;
    chars.EnableMessageInterruptHandler = MPEnableInterrupt;

    NDIS_STATUS status =
        NdisMRegisterInterruptEx(adapter->MiniportAdapterHandle, adapter, &chars, &adapter->InterruptHandle);
    if (status != NDIS_STATUS_SUCCESS) {
        *error_code = NDIS_ERROR_CODE_INTERRUPT_CONNECT;
        *error_value = 110;
        return status;
    }
    // NDIS reports here which kind of interrupt it connected. The message table has meaning for
    // message-based interrupts alone, so for a line interrupt MessageTable is left as it was.
    if (chars.InterruptType == NDIS_CONNECT_MESSAGE_BASED)
        adapter->MessageTable = chars.MessageInfoTable;
    adapter->InterruptType = chars.InterruptType;
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN MPInterruptHandler(NDIS_HANDLE context, PBOOLEAN queue_dpc, PULONG target_processors)
{
    MP_ADAPTER* a = adapter_of(context);
    if (target_processors)
        *target_processors = 0;
    // The device is not touched in low power. The interrupt is reported as foreign, which lets
    // another driver on a shared line claim it.
    if (a->LowPowerIntrFilter && InterlockedCompareExchange(&a->InLowPower, 0, 0) == 1) {
        *queue_dpc = FALSE;
        return FALSE;
    }
    if (!a->WatchdogPeriod)
        return HwIntr(a->Hw, queue_dpc);

    // Moves the word from idle to servicing in one step. If the watchdog or a pending deferred
    // routine already holds it, the interrupt is turned down without asking the hardware.
    if (InterlockedCompareExchange(&a->IsrBusy, kIsrBusyServicing, kIsrBusyIdle) != kIsrBusyIdle) {
        *queue_dpc = FALSE;
        return FALSE;
    }
    BOOLEAN ours = HwIntr(a->Hw, queue_dpc);
    // Only a queued deferred routine clears the word later; without one it
    // would stay set and every later interrupt would look foreign.
    if (!ours || !*queue_dpc)
        InterlockedExchange(&a->IsrBusy, kIsrBusyIdle);
    return ours;
}

void MPInterruptDpc(NDIS_HANDLE context, PVOID, PVOID, PVOID)
{
    MP_ADAPTER* a = adapter_of(context);
    // The word goes back to idle only after this work; released earlier, it would let the watchdog
    // enter the same work in parallel.
    HwHandleIntr(a->Hw);
    if (a->WatchdogPeriod)
        InterlockedExchange(&a->IsrBusy, kIsrBusyIdle);
}

BOOLEAN MPMessageInterruptHandler(NDIS_HANDLE context, ULONG message_id, PBOOLEAN queue_dpc, PULONG)
{
    // This path does not use IsrBusy, and it claims the interrupt whatever the hardware object
    // finds; only the deferred routine depends on that.
    HwMesgIntr(adapter_of(context)->Hw, message_id, queue_dpc);
    return TRUE;
}

void MPMessageInterruptDpc(NDIS_HANDLE context, ULONG, PVOID, PVOID, PVOID) { HwHandleIntr(adapter_of(context)->Hw); }

void MPDisableInterrupt(NDIS_HANDLE context) { HwDisableInterrupts(adapter_of(context)->Hw); }
void MPEnableInterrupt(NDIS_HANDLE context) { HwEnableInterrupts(adapter_of(context)->Hw); }
void MPDisableMessageInterrupt(NDIS_HANDLE context, ULONG) { HwDisableInterrupts(adapter_of(context)->Hw); }
void MPEnableMessageInterrupt(NDIS_HANDLE context, ULONG) { HwEnableInterrupts(adapter_of(context)->Hw); }

BOOLEAN MpWatchdogSyncIsr(NDIS_HANDLE context)
{
    // The request for a deferred routine is dropped, because the watchdog calls HwHandleIntr
    // itself when this returns true.
    BOOLEAN queue_dpc = FALSE;
    return HwIntr(adapter_of(context)->Hw, &queue_dpc);
}

void MpWatchdogTimer(PVOID, PVOID context, PVOID, PVOID)
{
    MP_ADAPTER* a = adapter_of(context);
    if (a->DevicePowerState == 1) {
        kdl_os_spin_lock(&a->Lock);
        ULONG flags = flags_of(a);
        os_spin_unlock(&a->Lock);
        if (!(flags & kWatchdogSkipFlags) &&
            InterlockedCompareExchange(&a->IsrBusy, kIsrBusyServicing, kIsrBusyIdle) == kIsrBusyIdle) {
            // NDIS runs the callback with the interrupt routine held off. The deferred half then
            // runs inside the timer, while the busy word still keeps the line interrupt out.
            if (NdisMSynchronizeWithInterruptEx(a->InterruptHandle, 0, MpWatchdogSyncIsr, a))
                HwHandleIntr(a->Hw);
            InterlockedExchange(&a->IsrBusy, kIsrBusyIdle);
        }
    }
    // Set again on every path, including the skipped ones; otherwise a single skipped round would
    // end the polling.
    MpTimerSet(&a->WatchdogTimer, a->WatchdogPeriod);
}

void MpRadioPollTimer(PVOID, PVOID context, PVOID, PVOID)
{
    MP_ADAPTER* a = adapter_of(context);
    // The software state is already on, so there is nothing left to switch.
    if (HwGetSwPhystate(a->Hw) == 1)
        return;
    if (HwGetHwPhystate(a->Hw)) {
        a->RadioOn = 1;
        HwSetSwPhystate(a->Hw, 1);
        a->SwRadioState = 1;
        // The work item establishes the desired state: on.
        a->DesiredSwPhyState = 1;
        MP_WORKITEM* item = MpAllocateWorkitem(a->MiniportAdapterHandle);
        // Only a refused item is freed here; once accepted, it must be left to the queue.
        if (item && MpQueueWorkitem(item, MpPHYStateChangeWorkItem, a, 0, 0) == MP_WORKITEM_REFUSED)
            MpFreeWorkitem(item);
        return;
    }
    // The hardware state still reads zero, so just the software state is switched on, and each
    // port is told without queuing a state change.
    HwSetSwPhystate(a->Hw, 1);
    MpForEachPort(a, [a](MP_PORT* port) { MpIndicatePhyState(a, port->PortNumber); });
}

BOOLEAN MpHwHangCheck(MP_ADAPTER*) { return FALSE; }

namespace {

// The default port has sends outstanding and nothing excuses a stall.
bool stall_watch_applies(MP_ADAPTER* a, ULONG enable)
{
    // An idle link completes nothing either, so an unchanged count means a stall only while sends
    // are outstanding.
    MP_PORT* port = a->PortList[0];
    return port && InterlockedCompareExchange(&port->OutstandingSends, 0, 0) != 0 && !StaCcxIsActive(port) &&
           enable != 0;
}

// True when sends completed since the last look (and the stall counts restart).
bool sends_progressed(MP_ADAPTER* a)
{
    // Any difference counts as progress, not just a larger number. The comparison uses up the
    // change: the next look needs a further completion to report progress again.
    ULONGLONG completed = (ULONGLONG)a->CompletedSends;
    if (completed == a->LastCompletedSends)
        return false;
    a->LastCompletedSends = completed;
    a->StallCount = 0;
    a->InternalResetCount = 0;
    return true;
}

}  // namespace

BOOLEAN MPCheckForHang(NDIS_HANDLE context)
{
    MP_ADAPTER* a = adapter_of(context);
    if (!a)
        return FALSE;
    ULONG flags = flags_of(a);
    // A reset already under way is neither counted as a stall nor answered with another request.
    if (flags & kResetFlags)
        return FALSE;
    if (MpHwHangCheck(a) || (flags & kFailureFlags))
        return TRUE;
    if (!stall_watch_applies(a, a->HangCheckEnable) || InterlockedCompareExchange(&a->ApVapCount, 0, 0) != 0)
        return FALSE;
    if (sends_progressed(a))
        return FALSE;
    a->StallCount++;
    // Internal resets are tried before NDIS is asked for a full one. With InternalResetLimit 2 and
    // HangLimit 6, and the counters otherwise untouched, counted passes 2, 3 and 4 each request an
    // internal reset, pass 5 requests nothing because three were used, and pass 6 returns TRUE.
    if (a->StallCount >= a->InternalResetLimit && a->InternalResetCount < kMaxInternalResetsPerStall) {
        a->InternalResetCount++;
        MpRequestInternalReset(a);
    }
    if (a->StallCount >= a->HangLimit) {
        a->HangCount++;
        return TRUE;
    }
    return FALSE;
}

NDIS_STATUS MpSendMonitorInit(MP_ADAPTER* adapter)
{
    // Synchronization events reset themselves when a wait is satisfied, so each set releases one
    // wait.
    KeInitializeEvent(&adapter->MonitorEventA, SynchronizationEvent, FALSE);
    KeInitializeEvent(&adapter->MonitorEventB, SynchronizationEvent, FALSE);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpSendMonitorStart(MP_ADAPTER* adapter)
{
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           MpSendMonitorThread, adapter);
    if (!NT_SUCCESS(status)) {
        MpSendMonitorStop(adapter);
        return NDIS_STATUS_FAILURE;
    }
    PVOID thread = nullptr;
    // The stop waits on this referenced object rather than on the handle, so the handle can be
    // closed right away.
    if (NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr)))
        InterlockedExchangePointer(&adapter->MonitorThread, thread);
    ZwClose(handle);
    NdisMSleep(100);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpSendMonitorStop(MP_ADAPTER* adapter)
{
    // Taking the pointer out atomically leaves one caller to wait and drop the reference; a later
    // call finds null and just returns success. It must precede the events, since the thread reads
    // the null pointer as its order to quit.
    PVOID thread = InterlockedExchangePointer(&adapter->MonitorThread, nullptr);
    if (thread) {
        // The thread may be in either of its two waits, so both events are set.
        KeSetEvent(&adapter->MonitorEventA, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&adapter->MonitorEventB, IO_NO_INCREMENT, FALSE);
        // The thread uses the adapter until it ends, so the adapter must stay valid until this
        // wait returns.
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
    return NDIS_STATUS_SUCCESS;
}

void MpSendMonitorThread(PVOID context)
{
    MP_ADAPTER* a = adapter_of(context);
    if (!a || !a->PortList[0])
        PsTerminateSystemThread(STATUS_SUCCESS);
    LARGE_INTEGER period;
    // A negative time is relative and counts units of 100 ns, so 10000000 is one second: a
    // SendMonitorPeriod of 5 gives -50000000.
    period.QuadPart = -(LONGLONG)a->SendMonitorPeriod * 10000000;

    for (;;) {
        // Every round starts here, so each continue below waits for event A to be set again before
        // anything more is checked.
        KeWaitForSingleObject(&a->MonitorEventA, Executive, KernelMode, FALSE, nullptr);
        // The stop takes the thread object out first: a stop that finds the
        // thread past its wait for event B would otherwise never end it.
        if (!InterlockedCompareExchangePointer(&a->MonitorThread, nullptr, nullptr))
            PsTerminateSystemThread(STATUS_SUCCESS);
        if (MpHwHangCheck(a) || (flags_of(a) & kFailureFlags)) {
            MpRequestInternalReset(a);
            continue;
        }
        // Only a full period without event B leads on to the stall check; a set event ends the
        // thread.
        if (KeWaitForSingleObject(&a->MonitorEventB, Executive, KernelMode, FALSE, &period) != STATUS_TIMEOUT)
            PsTerminateSystemThread(STATUS_SUCCESS);
        // Read again because the flags may have changed during the wait.
        ULONG flags = flags_of(a);
        if (flags & kResetFlags)
            continue;
        if (MpHwHangCheck(a) || (flags & kFailureFlags)) {
            MpRequestInternalReset(a);
            continue;
        }
        if (!stall_watch_applies(a, a->SendMonitorEnable))
            continue;
        if (InterlockedCompareExchange(&a->ApVapCount, 0, 0) != 0)
            return;
        if (sends_progressed(a))
            continue;
        a->StallCount++;
        // Unlike the check-for-hang handler, this has no cap: each stalled round at or past the
        // limit requests a reset. The raised count also uses up that handler's allowance of three.
        if (a->StallCount >= a->InternalResetLimit) {
            a->InternalResetCount++;
            MpRequestInternalReset(a);
        }
    }
}
