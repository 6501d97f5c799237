// The adapter object: allocation, initialise and halt, termination and
// release, the registry's group 0, the resource check, the lower layers, the
// adapter mutex, the soft-AP vap count and the refusal status.
#include "ndis/mp_adapter.h"

#include "kdl/os/win_nwf/adapter_list.h"
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/btamp/pal_host.h"
#include "ndis/extap/ap_attributes.h"
#include "ndis/extsta/sta_attributes.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_engines.h"
#include "ndis/mp_glue.h"
#include "ndis/mp_interrupt.h"
#include "ndis/mp_main.h"
#include "ndis/mp_oid_role_queries.h"
#include "ndis/mp_oids.h"
#include "ndis/mp_registry.h"
#include "ndis/port_main.h"
#include "ndis/kel_hw_object.h"
#include "ndis/p2p/wfd_attributes.h"
#include "umac/rates/ieee80211_rates.h"

namespace {

constexpr ULONG kTagKelM = KEL_POOL_TAG("KelM");
constexpr const char* kSource = "..\\Mp_main.c";
// An NDIS version packs the major number in the upper 16 bits and the minor in the lower, so
// 0x6001E is major 6, minor 30 (0x1E). Plain integer comparison therefore orders versions
// correctly, which the attribute builders rely on.
constexpr ULONG kNdis61 = 0x60001;
constexpr ULONG kNdis620 = 0x60014;
constexpr ULONG kNdis630 = 0x6001E;
// NdisMSleep takes microseconds, so one poll of the reset flag in MPHalt sleeps 20 ms. The next
// constant is in milliseconds, because NdisWaitEvent counts in those.
constexpr ULONG kHaltPollUs = 20000;
constexpr UINT kHaltWaitMs = 2000;
// These three values accompany the resource conflict code and tell the event log which check
// failed: a port range was assigned, no interrupt was assigned, or no memory range was assigned.
constexpr ULONG kResourceErrorPort = 103;
constexpr ULONG kResourceErrorInterrupt = 107;
constexpr ULONG kResourceErrorMemory = 108;
constexpr ULONG kHardwareFailureValue = 113;

void* alloc_tracked(NDIS_HANDLE handle, ULONG size, int line)
{
    return kdl_os_mem_alloc_tracked(handle, size, kTagKelM, NormalPoolPriority, kSource, line, 0);
}

// The adapter's worker threads, in the halt's order.
void stop_worker_threads(MP_ADAPTER* a)
{
    // MpAllocateAdapter also comes here when only part of its setup has run, so the three calls
    // must cope with a thread or list that was never started.
    MpWorkitemListStop(a);
    MpWorkerThreadDrain(a);
    MpLedThreadStop(a);
}

// An armed MP_TIMER's expiry must not reach an adapter that is gone.
void cancel_and_free(MP_TIMER** timer)
{
    if (*timer) {
        MpTimerCancel(timer);
        MpTimerFree(timer);
    }
}

}  // namespace

/* ---- small services --------------------------------------------------------------- */

void MpQueueInit(MP_QUEUE* queue) { NdisZeroMemory(queue, sizeof *queue); }
BOOLEAN MpQueueIsEmpty(const MP_QUEUE* queue) { return queue->Head == nullptr; }
NDIS_STATUS MpNopSuccess(void) { return NDIS_STATUS_SUCCESS; }

// Sets and clears bits in one atomic step and returns the flags as they were before. A bit named
// in both masks ends up clear, since clear is applied last: old 0x1, set 0x6, clear 0x4 gives 0x3.
// Callers use the returned value to learn whether they were the one who changed a bit.
LONG MpAtomicModifyFlags(MP_ADAPTER* adapter, LONG set, LONG clear)
{
    // Exchanging 0 for 0 never changes the word. It serves as an atomic read with a full memory
    // barrier, and the same idiom is used for the flag reads elsewhere in this file.
    LONG old = InterlockedCompareExchange(&adapter->Flags, 0, 0);
    for (;;) {
        LONG seen = InterlockedCompareExchange(&adapter->Flags, (old | set) & ~clear, old);
        if (seen == old)
            return old;
        // Another processor changed the flags in between. The new value is computed again from
        // what was actually seen, so the other change is kept.
        old = seen;
    }
}

BOOLEAN MpIsHalting(MP_ADAPTER* adapter)
{
    return (InterlockedCompareExchange(&adapter->Flags, 0, 0) & MP_ADAPTER_HALTING) ? TRUE : FALSE;
}

// Turns the adapter's flags into the status for a refused request. Several flags can be set
// together and the first match wins: an adapter both paused and in low power answers 0xC023002F,
// not 0xC023002A. Reordering the tests changes what the host is told. With none of the flags set
// the answer is the general failure.
NDIS_STATUS MpGetRefusalStatus(MP_ADAPTER* adapter)
{
    ULONG flags = (ULONG)InterlockedCompareExchange(&adapter->Flags, 0, 0);
    if (flags & MP_ADAPTER_LOW_POWER)
        return (NDIS_STATUS)0xC023002F;
    if (flags & MP_ADAPTER_PAUSED)
        return (NDIS_STATUS)0xC023002A;
    if (flags & MP_ADAPTER_RESET_IN_PROGRESS)
        return (NDIS_STATUS)0xC001000D;
    if (flags & (MP_ADAPTER_HALTING | MP_ADAPTER_REMOVED | MP_ADAPTER_REMOVAL_REQUESTED))
        return (NDIS_STATUS)0xC0010002;
    if (flags & MP_ADAPTER_DEVICE_FAILED)
        return (NDIS_STATUS)0xC0010008;
    return NDIS_STATUS_FAILURE;
}

// Logs the failure and asks NDIS to remove the miniport, once per adapter. Returns 1 to the caller
// that made the request and 0 to later ones.
ULONG MpReportHardwareFailure(MP_ADAPTER* adapter)
{
    // The previous flags decide who goes on. When two processors report at the same moment, only
    // one finds the bit clear, so there is one log entry and one removal request.
    if (MpAtomicModifyFlags(adapter, MP_ADAPTER_REMOVAL_REQUESTED, 0) & MP_ADAPTER_REMOVAL_REQUESTED)
        return 0;
    NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_HARDWARE_FAILURE, 1, kHardwareFailureValue);
    NdisMRemoveMiniport(adapter->MiniportAdapterHandle);
    return 1;
}

// Counts one more soft-AP vap. There is no upper limit here and the call always succeeds; each
// successful acquire is to be paired with one MpReleaseApVapSlot.
NDIS_STATUS MpAcquireApVapSlot(MP_ADAPTER* adapter)
{
    InterlockedIncrement(&adapter->ApVapCount);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpReleaseApVapSlot(MP_ADAPTER* adapter)
{
    // A release without a vap leaves the count at 0: a negative count would
    // switch the stall detection off for good.
    LONG count = InterlockedCompareExchange(&adapter->ApVapCount, 0, 0);
    // The test for zero and the decrement have to act on the same value. With a count of 1 and two
    // releases racing, one exchange takes it to 0; the other fails, sees 0 and returns
    // NDIS_STATUS_INVALID_DATA.
    for (;;) {
        if (count <= 0)
            return NDIS_STATUS_INVALID_DATA;
        LONG seen = InterlockedCompareExchange(&adapter->ApVapCount, count - 1, count);
        if (seen == count)
            return NDIS_STATUS_SUCCESS;
        count = seen;
    }
}

// Waits without a timeout, so the caller must run at an IRQL where blocking is allowed. A kernel
// mutex belongs to the thread that took it: the same thread may take it again, and must release it
// as many times. The function and line are kept as a record of the last two acquirers.
void MpAcquireAdapterMutex(MP_ADAPTER* adapter, const char* function, ULONG line)
{
    KeWaitForSingleObject(&adapter->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
    // Written after the wait has succeeded, so the mutex itself guards the two acquirer fields.
    MpRecordMutexOwner(&adapter->MutexPrevAcquirer, &adapter->MutexLastAcquirer, function, line);
}

void MpReleaseAdapterMutex(MP_ADAPTER* adapter, const char* function, ULONG line)
{
    // The releaser is recorded while the mutex is still held. After KeReleaseMutex another thread
    // could be writing the same fields.
    MpRecordMutexOwner(&adapter->MutexPrevReleaser, &adapter->MutexLastReleaser, function, line);
    KeReleaseMutex(&adapter->AdapterMutex, FALSE);
}

/* ---- allocation and release ---------------------------------------------------------- */

NDIS_STATUS MpAllocateAdapter(NDIS_HANDLE adapter_handle, MP_ADAPTER** out)
{
    NDIS_STATUS status;
    *out = nullptr;
    auto* a = (MP_ADAPTER*)alloc_tracked(adapter_handle, sizeof(MP_ADAPTER), __LINE__);
    if (!a)
        return NDIS_STATUS_RESOURCES;
    // The failure path depends on this: MpFreeAdapter tells by a null pointer which parts were
    // never allocated. Zero is also the default for registry values that are not applied later.
    NdisZeroMemory(a, sizeof *a);

    // The link must be a valid list entry before the adapter is added to the global list.
    InitializeListHead(&a->AdapterListLink);
    a->MiniportAdapterHandle = adapter_handle;
    a->SupportedOidCount = MpBuildSupportedOidList(a->SupportedOids, MP_SUPPORTED_OID_COUNT);
    MpGlobalAdapterListAdd(a);

    kdl_os_spin_lock_init(&a->Lock);
    kdl_os_spin_lock_init(&a->SecondLock);
    NdisInitializeEvent(&a->SpareEvent);
    NdisInitializeEvent(&a->SendHandoffEvent);
    NdisInitializeEvent(&a->MappingEvent);
    NdisInitializeEvent(&a->HaltEvent);
    NdisInitializeEvent(&a->RecvReturnEvent);
    kdl_os_spin_lock_init(&a->RecvLock);
    kdl_os_spin_lock_init(&a->CompletedSendLock);
    KeInitializeMutex(&a->AdapterMutex, 0);
    NdisInitializeReadWriteLock(&a->PortLock);
    kdl_os_spin_lock_init(&a->TimerLock);
    KeInitializeMutex(&a->SecondMutex, 0);

    // From here on each failure goes through the common exit, which stops the threads and then
    // frees whatever exists.
    status = MpWorkerThreadInit(a);
    if (status != STATUS_SUCCESS)
        goto fail;
    status = MpWorkitemListInit(a);
    if (status != STATUS_SUCCESS)
        goto fail;
    status = MpAllocateRegistryInfo(adapter_handle, (MP_REG_INFO**)&a->RegInfo);
    if (status != NDIS_STATUS_SUCCESS)
        goto fail;
    status = PalAllocate(adapter_handle, &a->PalObject);
    if (status != NDIS_STATUS_SUCCESS)
        goto fail;

    a->Dot11ResetWorkItem = MpAllocateWorkitem(adapter_handle);
    a->ResetWorkItem = MpAllocateWorkitem(adapter_handle);
    a->OidWorkItems[0] = MpAllocateWorkitem(adapter_handle);
    a->OidWorkItems[1] = MpAllocateWorkitem(adapter_handle);
    // All four are requested first and tested together. If some succeeded, MpFreeAdapter frees
    // those and passes over the null ones.
    if (!a->Dot11ResetWorkItem || !a->ResetWorkItem || !a->OidWorkItems[0] || !a->OidWorkItems[1]) {
        status = NDIS_STATUS_RESOURCES;
        goto fail;
    }

    // The hardware object receives the adapter pointer as its back reference. Release runs the
    // other way: MpFreeAdapter lets go of the hardware object before the adapter's own memory.
    status = HwAttach(adapter_handle, &a->Hw, a);
    if (status != NDIS_STATUS_SUCCESS)
        goto fail;

    MpQueueInit(&a->PendingSendQueue);
    MpQueueInit(&a->CompletedSendQueue);
    for (MP_QUEUE& q : a->RecvQueues)
        MpQueueInit(&q);
    MpSetDataPathDefaults(a);

    a->IndicationBuffer = (PUCHAR)alloc_tracked(adapter_handle, MP_INDICATION_BUFFER_SIZE, __LINE__);
    if (!a->IndicationBuffer) {
        status = NDIS_STATUS_RESOURCES;
        goto fail;
    }
    a->VendorBuffer = nullptr;
    a->VendorBufferLength = 0;
    a->VendorBufferUsed = 0;
    *out = a;
    return NDIS_STATUS_SUCCESS;

fail:
    // The threads started above hold the adapter: they end before it goes.
    stop_worker_threads(a);
    MpFreeAdapter(a);
    return status;
}

// Frees an adapter that may be only partly built, so each owned pointer is tested first. The
// caller must already have stopped the worker threads and timers and, if they were brought up,
// called MpTerminateAdapter for the lower layers. The pointer is invalid on return.
void MpFreeAdapter(MP_ADAPTER* adapter)
{
    HwClearProtocolOffloads(adapter);
    if (adapter->Hw) {
        HwRelease(adapter->Hw);
        adapter->Hw = nullptr;
    }
    MP_WORKITEM** items[] = {&adapter->Dot11ResetWorkItem, &adapter->ResetWorkItem, &adapter->OidWorkItems[0],
                             &adapter->OidWorkItems[1]};
    for (MP_WORKITEM** item : items) {
        if (*item) {
            MpFreeWorkitem(*item);
            *item = nullptr;
        }
    }
    // Only reported: packets still queued here are neither completed nor freed by this function.
    // Draining the queues is the job of the earlier shutdown steps.
    if (!MpQueueIsEmpty(&adapter->PendingSendQueue) || !MpQueueIsEmpty(&adapter->CompletedSendQueue))
        kel_assert_noop("%s: send queues not empty\n", "MpFreeAdapter");
    if (adapter->IndicationBuffer) {
        kdl_os_mem_free_tracked(adapter->IndicationBuffer);
        adapter->IndicationBuffer = nullptr;
    }
    if (adapter->VendorBuffer) {
        OS_FREE(nullptr, adapter->VendorBuffer);
        adapter->VendorBuffer = nullptr;
    }
    adapter->VendorBufferLength = 0;
    adapter->VendorBufferUsed = 0;
    if (adapter->RegInfo) {
        kdl_os_mem_free_tracked(adapter->RegInfo);
        adapter->RegInfo = nullptr;
    }
    if (adapter->PalObject) {
        kdl_os_mem_free_tracked(adapter->PalObject);
        adapter->PalObject = nullptr;
    }
    // The adapter leaves the global list before its memory is freed, otherwise the list would keep
    // a link into freed memory.
    MpGlobalAdapterListRemove(adapter);
    kdl_os_mem_free_tracked(adapter);
}

// Adds the port at the end and gives it its index. A full list returns NDIS_STATUS_RESOURCES and
// leaves the port untouched, so the caller still owns it.
NDIS_STATUS MpAppendPortToList(MP_ADAPTER* adapter, MP_PORT* port)
{
    const ULONG index = adapter->NumberOfPorts;
    if (index >= MP_MAX_PORTS)
        return NDIS_STATUS_RESOURCES;
    port->PortIndex = index;
    MpSetPortAt(adapter, index, port);
    // The count is raised after the slot is filled. The interlocked exchange is a full barrier, so
    // a processor that sees the new count also sees the port in its slot.
    InterlockedExchange((LONG volatile*)&adapter->NumberOfPorts, (LONG)(index + 1));
    return NDIS_STATUS_SUCCESS;
}

// Takes the port out and closes the gap, keeping PortIndex equal to the position in PortList. With
// A, B, C in the list, removing A leaves B at 0, C at 1, slot 2 null and a count of 2. A port that
// is not in the list changes nothing. The port itself is not freed.
void MpRemovePortFromList(MP_ADAPTER* adapter, MP_PORT* port, const char*)
{
    const ULONG count = adapter->NumberOfPorts;
    for (ULONG i = 0; i < count; i++) {
        if (adapter->PortList[i] != port)
            continue;
        MpSetPortAt(adapter, i, nullptr);
        for (ULONG j = i + 1; j < count; j++) {
            MP_PORT* moved = adapter->PortList[j];
            moved->PortIndex = j - 1;
            MpSetPortAt(adapter, j - 1, moved);
            MpSetPortAt(adapter, j, nullptr);
        }
        InterlockedExchange((LONG volatile*)&adapter->NumberOfPorts, (LONG)(count - 1));
        return;
    }
}

// Undoes MpInitializeLowerLayers and removes every port, including those added later. The engines
// end first, while the ports still exist. The adapter's memory and its hardware object remain for
// MpFreeAdapter.
void MpTerminateAdapter(MP_ADAPTER* adapter)
{
    MpTerminateReceiveEngine(adapter);
    MpTerminateSendEngine(adapter);
    while (adapter->NumberOfPorts) {
        // Ports go from the end of the list, so no other port has to move. The loop ends because
        // each removal lowers NumberOfPorts by one.
        MP_PORT* port = adapter->PortList[adapter->NumberOfPorts - 1];
        ULONG number = port->PortNumber;
        MpRemovePortFromList(adapter, port, "MpTerminateAdapter");
        UCHAR address[6];
        // The port number and the creation address are copied out beforehand, because the port is
        // not to be read after PortTerminate and both are needed for the steps that follow.
        NdisMoveMemory(address, port->CreationAddress, sizeof address);
        PortTerminate(port);
        HwFreeMacAddress(adapter->Hw, address);
        // Ports with one of these four numbers skip the NDIS deactivation and release; for any
        // other number the two calls are made in that order.
        if (number != 0 && number != 0xFFFFFFFF && number != 100 && number != 256) {
            MpDeactivateNdisPort(adapter, number);
            MpFreeNdisPort(adapter, number);
        }
    }
    MpFreeWfdExtraIe(adapter);
    // The detach comes last because the loop above still returns MAC addresses to the hardware
    // object.
    HwDetachLowerLayers(adapter->Hw);
}

/* ---- registry group 0 -------------------------------------------------------------------- */

NDIS_STATUS MpApplyAdapterRegistry(MP_ADAPTER* a, UCHAR* g0)
{
    if (!g0)
        return NDIS_STATUS_SUCCESS;
    a->SwRadioState = MpRegU32(g0, MP_G0_SW_RADIO_STATE);
    a->RadioPollInterval = MpRegU32(g0, MP_G0_RADIO_POLL_INTERVAL);
    a->WatchdogPeriod = MpRegU32(g0, MP_G0_WATCHDOG_PERIOD);
    a->SurpriseRemovalAllowed = MpRegU32(g0, MP_G0_SURPRISE_REMOVAL);
    a->HangCheckEnable = MpRegU32(g0, MP_G0_HANG_CHECK_ENABLE);
    a->SendMonitorEnable = MpRegU32(g0, MP_G0_SEND_MONITOR_ENABLE);
    a->Group0Values[0] = MpRegU32(g0, MP_G0_VALUE_32);
    a->AmpValue = MpRegU32(g0, MP_G0_AMP);
    a->PalArgument = MpRegU32(g0, MP_G0_PAL_ARGUMENT);
    a->Group0Values[1] = MpRegU32(g0, MP_G0_VALUE_48);
    NdisMoveMemory(a->Group0Text, g0 + MP_G0_TEXT, MP_G0_TEXT_SIZE);
    a->Group0Values[2] = MpRegU32(g0, MP_G0_VALUE_92);
    a->Group0Values[3] = MpRegU32(g0, MP_G0_VALUE_96);
    a->Group0Values2[0] = MpRegU32(g0, MP_G0_VALUE_112);
    a->Group0Values2[1] = MpRegU32(g0, MP_G0_VALUE_116);
    for (ULONG i = 0; i < MP_G0_BLOCK_128_COUNT; i++)
        a->Group0Block[i] = MpRegU32(g0, MP_G0_BLOCK_128 + 4 * i);
    a->Group0Byte180 = g0[MP_G0_BYTE_180];
    a->Group0Value184 = MpRegU32(g0, MP_G0_VALUE_184);
    a->HangLimit = MpRegU16(g0, MP_G0_HANG_LIMIT);
    a->InternalResetLimit = MpRegU16(g0, MP_G0_INTERNAL_RESET_LIMIT);
    a->LowPowerIntrFilter = MpRegU32(g0, MP_G0_LOW_POWER_FILTER);
    a->Group0Value200 = MpRegU32(g0, MP_G0_VALUE_200);
    a->SendMonitorPeriod = MpRegU16(g0, MP_G0_SEND_MONITOR_PERIOD);
    a->PhyModePolicy = MpRegU16(g0, MP_G0_PHY_MODE_POLICY);

    const ULONG version = NdisGetVersion();
    // On earlier NDIS versions the switch stays 0; only the 6.30 branch of MpSetGeneralAttributes
    // reads it.
    if (version >= kNdis630)
        a->PmCapabilitiesSwitch = MpRegU16(g0, MP_G0_PM_CAPABILITIES);

    // Up to NDIS 6.1 one registry value decides both features. On later versions this assignment
    // gives 0, and the block below may turn them on again from other values.
    a->FeatureF1 = a->FeatureF2 = version <= kNdis61 && MpRegU32(g0, MP_G0_FEATURE_108) != 0;
    if (version >= kNdis620) {
        // This test has to come before the one for MP_G0_FEATURE_104, since it writes that value
        // into the group. With FEATURE_100 set and FEATURE_104 at 0, the store makes it 1, and F1,
        // F2, F3 and F5 all end up set.
        if (MpRegU32(g0, MP_G0_FEATURE_100)) {
            a->FeatureF3 = 1;
            // The group is the adapter's own copy: the virtual-station value follows.
            const ULONG one = 1;
            NdisMoveMemory(g0 + MP_G0_FEATURE_104, &one, sizeof one);
        }
        if (MpRegU32(g0, MP_G0_FEATURE_120))
            a->FeatureF4 = 1;
        if (MpRegU32(g0, MP_G0_FEATURE_104))
            a->FeatureF1 = a->FeatureF2 = a->FeatureF5 = 1;
    }
    a->ModeField = 2;
    return NDIS_STATUS_SUCCESS;
}

/* ---- resources -------------------------------------------------------------------------------- */

NDIS_STATUS MpValidateResources(MP_ADAPTER* a, PNDIS_RESOURCE_LIST resources, ULONG* error_code, ULONG* error_value)
{
    bool port = false, interrupt = false, memory = false;
    // A missing list counts as an empty one. It then fails for want of an interrupt, with error
    // value 107.
    const ULONG count = resources ? resources->Count : 0;
    for (ULONG i = 0; i < count; i++) {
        const CM_PARTIAL_RESOURCE_DESCRIPTOR* d = &resources->PartialDescriptors[i];
        switch (d->Type) {
        case CmResourceTypePort:
            port = true;
            break;
        case CmResourceTypeInterrupt:
            interrupt = true;
            break;
        case CmResourceTypeMemory:
            memory = true;
            break;
        default:
            break;
        }
        // Every descriptor is passed on, including types the switch ignores. A refusal ends the
        // loop at once and leaves the error outputs alone, so MPInitialize does not add a log
        // entry from here.
        NDIS_STATUS status = HwSetResource(a->Hw, d);
        if (status != NDIS_STATUS_SUCCESS)
            return status;   // logged by the hardware object
    }
    if (!port && interrupt && memory)
        return NDIS_STATUS_SUCCESS;
    *error_code = NDIS_ERROR_CODE_RESOURCE_CONFLICT;
    *error_value = port ? kResourceErrorPort : !interrupt ? kResourceErrorInterrupt : kResourceErrorMemory;
    return NDIS_STATUS_RESOURCE_CONFLICT;
}

/* ---- lower layers ------------------------------------------------------------------------------- */

NDIS_STATUS MpInitializeLowerLayers(MP_ADAPTER* a)
{
    UCHAR address[6];
    MP_PORT* port = nullptr;
    NDIS_STATUS status = HwAttachDevice(a->Hw, MpGetRegistryGroup(a, 4), MpGetRegistryGroup(a, 5),
                                        MpGetRegistryGroup(a, 3));
    if (status != NDIS_STATUS_SUCCESS)
        return status;

    ieee80211_radio* ic = &a->Hw->Radio.radio;
    // Without group support in the radio the virtual-station features go.
    if (a->FeatureF3 && !ieee80211_ic_p2p_enabled(ic))
        a->FeatureF1 = a->FeatureF2 = a->FeatureF3 = a->FeatureF5 = 0;
    wlan_device_register_event_handler(ic, a, &MpRadioEventTable);

    status = HwAllocMacAddress(a->Hw, address);
    if (status != NDIS_STATUS_SUCCESS)
        goto fail_detach;
    status = PortAllocate(a, MP_PORT_TYPE_STA, address, &port);
    // A null port is treated as a failure even if the status says success. Either way the caller
    // sees NDIS_STATUS_RESOURCES, not the status PortAllocate gave.
    if (status != NDIS_STATUS_SUCCESS || !port) {
        status = NDIS_STATUS_RESOURCES;
        goto fail_free_address;
    }
    // The first port: the array is empty.
    (void)MpAppendPortToList(a, port);

    status = PortStart(port);
    // The chain runs each step only if the one before succeeded, so the first failing status is
    // the one returned.
    if (status == NDIS_STATUS_SUCCESS)
        status = MpBuildPhyTables(a);
    if (status == NDIS_STATUS_SUCCESS)
        status = MpInitializeSendEngine(a);
    if (status == NDIS_STATUS_SUCCESS)
        status = MpInitializeReceiveEngine(a);
    if (status == NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_SUCCESS;

    // Reached from a failure at any step of the chain, so both terminate calls must accept an
    // engine that was never initialised. The undo order is the reverse of the setup: engines, list
    // entry, port, address, device.
    MpTerminateReceiveEngine(a);
    MpTerminateSendEngine(a);
    MpRemovePortFromList(a, port, "MpInitializeLowerLayers");
    PortTerminate(port);
fail_free_address:
    HwFreeMacAddress(a->Hw, address);
fail_detach:
    HwDetachLowerLayers(a->Hw);
    return status;
}

/* ---- PHY tables ----------------------------------------------------------------------------------- */

NDIS_STATUS MpBuildPhyTables(MP_ADAPTER* a)
{
    ieee80211_radio* ic = &a->Hw->Radio.radio;
    uint32_t modes[MP_MAX_PHYS];
    uint16_t count = 0;
    if (wlan_get_supported_phymodes(ic, modes, &count, MP_MAX_PHYS) != 0)
        return NDIS_STATUS_FAILURE;
    // The loop below indexes modes[] by this count, so it is held to the size of the array
    // whatever the radio reported.
    if (count > MP_MAX_PHYS)
        count = MP_MAX_PHYS;

    for (ULONG i = 0; i < MP_MAX_PHYS; i++) {
        // 0xFFFFFFFF marks a mode without a PHY. Zero would not do, because 0 is a valid PHY
        // index.
        a->PhyOfPhyMode[i] = 0xFFFFFFFF;
        a->PhyTypes[i] = 0;
        a->PhyModeOfPhy[i] = 0;
    }
    ULONG phy = 0;
    ULONG ht_phy = 0xFFFFFFFF;
    for (uint16_t i = 0; i < count; i++) {
        const ULONG mode = modes[i];
        // The mode is also an index into PhyOfPhyMode, so one beyond the table is dropped.
        if (mode >= MP_MAX_PHYS)
            continue;
        ULONG type;
        switch (mode) {
        case 1:
            type = 4;            // OFDM
            break;
        case 2:
            type = 5;            // HR/DSSS
            break;
        case 3:
            type = 6;            // ERP
            break;
        case 5:
            type = 0x80000000;   // the first vendor PHY type
            break;
        case 7: case 8: case 9: case 10: case 11: case 12:
            if (ht_phy != 0xFFFFFFFF) {
                a->PhyOfPhyMode[mode] = ht_phy;   // every HT mode on the first one's PHY
                continue;
            }
            type = 7;            // HT
            // PhyModeOfPhy holds just the first HT mode reported. That is the mode
            // MpBuildPhyAttributes later uses to ask for the HT rates.
            ht_phy = phy;
            break;
        default:
            // Continues the for loop, not just the switch: an unlisted mode uses up no PHY index,
            // and the list stays without gaps.
            continue;
        }
        a->PhyTypes[phy] = type;
        a->PhyModeOfPhy[phy] = mode;
        a->PhyOfPhyMode[mode] = phy;
        phy++;
    }
    a->PhyCount = phy;
    a->CurrentPhyId = 0xFFFFFFFF;
    static const ULONG kPowerLevels[] = {10, 20, 30, 50};
    a->PowerLevelCount = 4;
    for (ULONG i = 0; i < 4; i++)
        a->PowerLevels[i] = kPowerLevels[i];
    a->CurrentPowerLevel = 1;
    return NDIS_STATUS_SUCCESS;
}

// Looks up the PHY index for a mode, or 0xFFFFFFFF if there is none. Modes 5 and 6 answer with the
// PHY of modes 1 and 3. For mode 5 this holds even where MpBuildPhyTables gave it an entry of its
// own. Valid only after the tables have been built.
ULONG MpGetPhyIdForMode(MP_ADAPTER* a, ULONG phy_mode)
{
    if (phy_mode == 0)
        return 0xFFFFFFFF;
    if (phy_mode == 5)
        return a->PhyOfPhyMode[1];
    if (phy_mode == 6)
        return a->PhyOfPhyMode[3];
    return phy_mode < MP_MAX_PHYS ? a->PhyOfPhyMode[phy_mode] : 0xFFFFFFFF;
}

/* ---- attributes ---------------------------------------------------------------------------------- */

NDIS_STATUS MpBuildPhyAttributes(MP_ADAPTER* a, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attrs)
{
    KEL_HW* hw = a->Hw;
    ieee80211_radio* ic = &hw->Radio.radio;
    attrs->NumOfTXBuffers = 0;
    attrs->NumOfRXBuffers = 512;
    attrs->MultiDomainCapabilityImplemented = TRUE;
    attrs->NumSupportedPhys = a->PhyCount;
    const ULONG bytes = a->PhyCount * sizeof(DOT11_PHY_ATTRIBUTES);
    auto* phys = (PDOT11_PHY_ATTRIBUTES)kdl_os_mem_alloc_tracked(a->MiniportAdapterHandle, bytes, kTagKelM,
                                                                 NormalPoolPriority, "..\\Mp_Oids.c", __LINE__, 0);
    if (!phys)
        return NDIS_STATUS_RESOURCES;
    NdisZeroMemory(phys, bytes);
    attrs->SupportedPhyAttributes = phys;

    // Read once before the loop, so all PHYs report the same radio state even if it changes
    // meanwhile.
    const BOOLEAN hw_on = HwGetHwPhystate(hw) ? TRUE : FALSE;
    const BOOLEAN sw_on = HwGetSwPhystate(hw) ? TRUE : FALSE;
    const ULONG diversity = HwGetCaps(hw);
    for (ULONG i = 0; i < a->PhyCount; i++) {
        DOT11_PHY_ATTRIBUTES* p = &phys[i];
        p->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        p->Header.Revision = 1;
        p->Header.Size = sizeof(DOT11_PHY_ATTRIBUTES);
        p->PhyType = a->PhyTypes[i];
        p->bHardwarePhyState = hw_on;
        p->bSoftwarePhyState = sw_on;
        p->bCFPollable = FALSE;
        p->uMPDUMaxLength = HwGetMaxMpduLength(hw);
        p->TempType = 1;
        p->DiversitySupport = diversity;
        p->uNumberSupportedPowerLevels = a->PowerLevelCount;
        // Two limits apply: the number of levels the adapter has and the fixed size of the array
        // in the NDIS structure.
        for (ULONG j = 0; j < a->PowerLevelCount && j < DOT11_MAX_NUM_DEFAULT_POWER_LEVELS; j++)
            p->TxPowerLevels[j] = a->PowerLevels[j];
        switch (p->PhyType) {
        case 4:
            p->PhySpecificAttributes.OFDMAttributes.uFrequencyBandsSupported = 7;
            break;
        case 5:
            p->PhySpecificAttributes.HRDSSSAttributes.uHRCCAModeSupported = 4;
            break;
        case 6:
            p->PhySpecificAttributes.ERPAttributes.uHRCCAModeSupported = 4;
            p->PhySpecificAttributes.ERPAttributes.bShortSlotTimeOptionImplemented = TRUE;
            break;
        default:
            break;
        }
        uint8_t rates[MAX_NUM_SUPPORTED_RATES_V2];
        uint32_t nrates = 0;
        // A PHY whose rates cannot be read is still reported, with empty rate lists; the call as a
        // whole does not fail.
        if (ieee80211_ic_get_mode_rates(ic, a->PhyModeOfPhy[i], rates, sizeof rates, &nrates) != 0)
            nrates = 0;
        if (nrates > sizeof rates)
            nrates = sizeof rates;
        NdisMoveMemory(p->SupportedDataRatesValue.ucSupportedTxDataRatesValue, rates, nrates);
        NdisMoveMemory(p->SupportedDataRatesValue.ucSupportedRxDataRatesValue, rates, nrates);
        ULONG entries = 0;
        for (uint32_t j = 0; j < nrates && entries < DOT11_RATE_SET_MAX_LENGTH; j++) {
            // Zero entries are left out of the mapping table, though the two raw lists above keep
            // them. Rates 12, 0, 24 give two mapping entries, 12 and 24, each with the rate as
            // both index and value.
            if (!rates[j])
                continue;
            p->DataRateMappingEntries[entries].ucDataRateIndex = rates[j];
            p->DataRateMappingEntries[entries].ucDataRateFlag = 0;
            p->DataRateMappingEntries[entries].usDataRateValue = rates[j];
            entries++;
        }
        p->uNumDataRateMappingEntries = entries;
    }
    return NDIS_STATUS_SUCCESS;
}

// Clearing the pointer makes a second call harmless, and a call after a failed build finds null
// and does nothing.
void MpFreePhyAttributes(MP_ADAPTER*, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attrs)
{
    if (attrs->SupportedPhyAttributes) {
        kdl_os_mem_free_tracked(attrs->SupportedPhyAttributes);
        attrs->SupportedPhyAttributes = nullptr;
    }
}

// Collects the native 802.11 attributes from the PHY, virtual WiFi, station, soft-AP and WFD
// builders and registers them. The lower layers must be up, because the PHY tables and the radio
// are read.
NDIS_STATUS MpSetNative80211Attributes(MP_ADAPTER* a)
{
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attrs;
    NdisZeroMemory(&attrs, sizeof attrs);
    const ULONG version = NdisGetVersion();
    attrs.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES;
    // The revision and size must match the running NDIS version. Each older layout is a prefix of
    // the newest structure, so its size is the offset of the first member it does not have.
    if (version <= kNdis61) {
        attrs.Header.Revision = 1;
        attrs.Header.Size = offsetof(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES, VWiFiAttributes);
    } else if (version < kNdis630) {
        attrs.Header.Revision = 2;
        attrs.Header.Size = offsetof(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES, WFDAttributes);
    } else {
        attrs.Header.Revision = 3;
        attrs.Header.Size = sizeof attrs;
    }
    attrs.OpModeCapability = 0x80000004;   // extensible station, network monitor

    const UCHAR* g0 = MpGetRegistryGroup(a, 0);
    NDIS_STATUS status = MpBuildPhyAttributes(a, &attrs);
    if (status == NDIS_STATUS_SUCCESS)
        status = MpBuildVWifiAttributes(a, &attrs);
    if (status == NDIS_STATUS_SUCCESS)
        status = StaBuildAttributes(a, &attrs);
    if (status == NDIS_STATUS_SUCCESS && version > kNdis61 && g0 && MpRegU32(g0, MP_G0_SOFTAP) != 0)
        status = ApBuildAttributes(a, &attrs);
    if (status == NDIS_STATUS_SUCCESS && version >= kNdis630)
        status = WfdBuildAttributes(a, &attrs);
    if (status == NDIS_STATUS_SUCCESS)
        status = NdisMSetMiniportAttributes(a->MiniportAdapterHandle, (PNDIS_MINIPORT_ADAPTER_ATTRIBUTES)&attrs);

    // NDIS needs the arrays only during the call above, so they are freed on success and failure
    // alike. All five run even if a builder was skipped; the zeroed structure then holds null
    // pointers for its part.
    MpFreePhyAttributes(a, &attrs);
    MpFreeVWifiAttributes(a, &attrs);
    StaFreeAttributes(a, &attrs);
    ApFreeAttributes(a, &attrs);
    WfdFreeAttributes(a, &attrs);
    return status;
}

// Registers the general attributes: link limits, addresses, OIDs and power management. It reads
// both MAC addresses from the first port, so MPInitialize fills those in beforehand.
NDIS_STATUS MpSetGeneralAttributes(MP_ADAPTER* a)
{
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES g;
    NdisZeroMemory(&g, sizeof g);
    const ULONG version = NdisGetVersion();
    g.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
    if (version <= kNdis61) {
        g.Header.Revision = 1;
        g.Header.Size = offsetof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, PowerManagementCapabilitiesEx);
    } else {
        g.Header.Revision = 2;
        g.Header.Size = sizeof g;
    }
    g.MediaType = 16;            // native 802.11
    g.PhysicalMediumType = 9;    // native 802.11
    g.MtuSize = 2318;
    g.MaxXmitLinkSpeed = 54000000;
    g.MaxRcvLinkSpeed = 54000000;
    g.XmitLinkSpeed = ~0ULL;     // no speed yet
    g.RcvLinkSpeed = ~0ULL;
    g.MediaConnectState = 1;
    g.MediaDuplexState = 2;
    g.LookaheadSize = 220;
    g.MacOptions = 0x4D;
    g.SupportedPacketFilters = 0x0F;
    g.MaxMulticastListSize = MP_MAX_MCAST_LIST;
    g.MacAddressLength = 6;
    if (MP_PORT* port = a->PortList[0]) {
        NdisMoveMemory(g.PermanentMacAddress, port->HardwareAddress, 6);
        NdisMoveMemory(g.CurrentMacAddress, port->MacAddress, 6);
    }
    g.RecvScaleCapabilities = nullptr;
    g.AccessType = 2;            // broadcast
    g.DirectionType = 0;
    g.IfType = 71;
    g.IfConnectorPresent = TRUE;
    g.DataBackFillSize = 64;
    ULONG oid_bytes = 0;
    g.SupportedOidList = MpGetSupportedOidList(a, &oid_bytes);
    g.SupportedOidListLength = oid_bytes;

    // Both structures are declared at function level because g points into them. They must stay
    // alive until NdisMSetMiniportAttributes returns.
    NDIS_PNP_CAPABILITIES pnp;
    NDIS_PM_CAPABILITIES pm;
    NdisZeroMemory(&pnp, sizeof pnp);
    NdisZeroMemory(&pm, sizeof pm);
    if (version <= kNdis61) {
        HwQueryPnpCapabilities(a->Hw, &pnp);
        g.PowerManagementCapabilities = &pnp;
    } else if (version < kNdis630) {
        HwQueryPmCapabilities(a->Hw, &pm);
        g.PowerManagementCapabilitiesEx = &pm;
    } else if (a->PmCapabilitiesSwitch) {
        HwQueryPmCapabilities(a->Hw, &pm);
        pm.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        pm.Header.Revision = 2;
        pm.Header.Size = sizeof pm;
        HW_WAKE_EVENT_RECORD events;
        HwInitWakeEventRecord(&events, 1);
        HwQueryWakeEvents(a->Hw, &events);
        // The wake events come from a separate query and replace whatever HwQueryPmCapabilities
        // put in these two fields.
        pm.SupportedWakeUpEvents = events.WakeUpEvents;
        pm.MediaSpecificWakeUpEvents = events.MediaSpecificWakeUpEvents;
        g.PowerManagementCapabilitiesEx = &pm;
    }
    return NdisMSetMiniportAttributes(a->MiniportAdapterHandle, (PNDIS_MINIPORT_ADAPTER_ATTRIBUTES)&g);
}

// Takes the vap's current address into the port, clears the port's traffic counters and refreshes
// the adapter's maximum frame size, which is also the return value. The port must already have a
// vap. A later call loses the counts gathered so far.
ULONG MpPortSyncMacAddress(MP_PORT* port)
{
    MP_ADAPTER* a = port->Adapter;
    NdisMoveMemory(port->MacAddress, port->Vap->iv_myaddr, 6);
    a->DefragAgeLimitMs = 512;
    NdisZeroMemory(port->TrafficCounters64, sizeof port->TrafficCounters64);
    NdisZeroMemory(port->TrafficCounters32, sizeof port->TrafficCounters32);
    a->MaxFrameSize = HwGetMaxMpduLength(a->Hw);
    return a->MaxFrameSize;
}

/* ---- initialise and halt ------------------------------------------------------------------------- */

namespace {

// Runs on a system worker thread, outside MPInitialize. The work item was allocated for this
// single run, so the routine frees it itself as its last step.
void MpPalStartWorkItem(PVOID context, NDIS_HANDLE work_item)
{
    auto* a = (MP_ADAPTER*)context;
    PalInitialize(a->PalObject, a->Hw, a, g_MpDriverObject, a->PalArgument);
    NdisFreeIoWorkItem(work_item);
}

}  // namespace

// Brings the adapter up in stages: memory, registration, registry, resources, lower layers,
// interrupt, radio and then the background services. The boolean flags record which stages are
// complete, and the common exit undoes just those. An error is logged only if a stage supplied an
// error code.
NDIS_STATUS MPInitialize(NDIS_HANDLE adapter_handle, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS init_parameters)
{
    MP_ADAPTER* a = nullptr;
    MP_PORT* port = nullptr;
    ULONG error_code = 0;
    ULONG error_value = 0;
    bool interrupt_registered = false, port_released = false, mutex_held = false, device_started = false,
         lower_layers = false;
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES reg;

    NDIS_STATUS status = MpAllocateAdapter(adapter_handle, &a);
    if (status != NDIS_STATUS_SUCCESS)
        goto exit;
    a->DevicePowerState = 1;

    NdisZeroMemory(&reg, sizeof reg);
    reg.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
    reg.Header.Revision = 1;
    reg.Header.Size = sizeof reg;
    reg.MiniportAdapterContext = a;
    reg.AttributeFlags = NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER;
    reg.CheckForHangTimeInSeconds = 2;
    reg.InterfaceType = NdisInterfacePci;
    if (NdisGetVersion() >= kNdis630) {
        reg.Header.Revision = 2;
        reg.AttributeFlags |= NDIS_MINIPORT_ATTRIBUTES_NO_PAUSE_ON_SUSPEND;
    }
    // Gives NDIS the context pointer that later comes back to MPHalt. It precedes the registry
    // read, so options from the registry cannot be in this first call.
    status = NdisMSetMiniportAttributes(adapter_handle, (PNDIS_MINIPORT_ADAPTER_ATTRIBUTES)&reg);
    if (status != NDIS_STATUS_SUCCESS)
        goto exit;

    MpReadRegistry(a);
    pktlog_global_setup();
    MpApplyAdapterRegistry(a, MpGetRegistryGroup(a, 0));
    if (a->SurpriseRemovalAllowed) {
        reg.AttributeFlags |= NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK;
        // Registered again because the option becomes known only after the registry is read. The
        // result is not checked: if NDIS refuses, initialisation goes on with the first
        // registration.
        NdisMSetMiniportAttributes(adapter_handle, (PNDIS_MINIPORT_ADAPTER_ATTRIBUTES)&reg);
    }

    status = HwProbePciDevice(a->Hw, &error_code, &error_value);
    if (status != NDIS_STATUS_SUCCESS)
        goto exit;
    status = MpValidateResources(a, init_parameters ? init_parameters->AllocatedResources : nullptr, &error_code,
                                 &error_value);
    if (status != NDIS_STATUS_SUCCESS)
        goto exit;
    status = MpInitializeLowerLayers(a);
    if (status != NDIS_STATUS_SUCCESS)
        goto exit;
    lower_layers = true;
    status = MpSetNative80211Attributes(a);
    if (status != NDIS_STATUS_SUCCESS)
        goto exit;
    MpNopSuccess();
    status = MpRegisterInterrupt(a, &error_code, &error_value);
    if (status != NDIS_STATUS_SUCCESS)
        goto exit;
    interrupt_registered = true;

    // Held from here across the radio start, the attributes and the port release. An error in
    // between jumps to the exit with mutex_held still true, and the mutex is released there on the
    // same thread.
    MpAcquireAdapterMutex(a, "MPInitialize", __LINE__);
    mutex_held = true;
    if (a->SendMonitorEnable)
        MpSendMonitorInit(a);
    status = HwRestoreRadioState(a->Hw, 0);
    if (status != NDIS_STATUS_SUCCESS)
        goto exit;
    device_started = true;

    port = a->PortList[0];
    // The permanent address comes from the vap's hardware address, the current one from
    // MpPortSyncMacAddress. Both must be in place before the general attributes are registered,
    // which report them to the host.
    NdisMoveMemory(port->HardwareAddress, port->Vap->iv_my_hwaddr, 6);
    MpPortSyncMacAddress(port);
    status = MpSetGeneralAttributes(a);
    if (status != NDIS_STATUS_SUCCESS)
        goto exit;

    a->State = MP_ADAPTER_STATE_INITIALIZED;
    InterlockedIncrement(&a->PauseCount);
    // This is the adapter's own reference. MPHalt drops it and then waits until the count has
    // reached 0.
    InterlockedIncrement(&a->RefCount);

    if (a->RadioPollInterval && a->SwRadioState) {
        // The interval is multiplied by 1000 here, while WatchdogPeriod goes to the same
        // MpTimerSet unscaled: a value of 5 arms this timer with 5000.
        if (MpTimerCreate(adapter_handle, &a->RadioPollTimer, MpRadioPollTimer, a) == NDIS_STATUS_SUCCESS)
            MpTimerSet(&a->RadioPollTimer, a->RadioPollInterval * 1000);
        a->SwRadioState = 0;
    } else {
        // An interval of 0 tells MPHalt that no poll timer was created.
        a->RadioPollInterval = 0;
    }
    HwSetSwPhystate(a->Hw, a->SwRadioState & 0xFF);
    // The radio counts as on only if the hardware and the software state both allow it. Where
    // polling was chosen above, SwRadioState is 0 by now, and 0 is the software state set here.
    a->RadioOn = HwGetHwPhystate(a->Hw) && HwGetSwPhystate(a->Hw);
    if (!a->RadioOn) {
        HwRadioDisable(a->Hw);
        MpAtomicModifyFlags(a, MP_ADAPTER_RADIO_OFF, 0);
    }
    status = PortRelease(port);
    if (status != NDIS_STATUS_SUCCESS)
        goto exit;
    // Set only after PortRelease has succeeded, so the exit calls PortStop just for a port that
    // was really released.
    port_released = true;
    if (InterlockedCompareExchange(&a->Flags, 0, 0) & MP_ADAPTER_RADIO_OFF)
        PortCancelActivity(port, nullptr, TRUE);
    MpReleaseAdapterMutex(a, "MPInitialize", __LINE__);
    mutex_held = false;

    MpLedThreadStart(a);
    if (a->WatchdogPeriod &&
        MpTimerCreate(adapter_handle, &a->WatchdogTimer, MpWatchdogTimer, a) == NDIS_STATUS_SUCCESS)
        MpTimerSet(&a->WatchdogTimer, a->WatchdogPeriod);

    if (a->AmpValue) {
        // Failing to get a work item is not an error: the adapter comes up without this part.
        if (NDIS_HANDLE work_item = NdisAllocateIoWorkItem(adapter_handle)) {
            // Called before the item is queued, because the worker may run MpPalStartWorkItem
            // before NdisQueueIoWorkItem even returns.
            PalStartQueued(a->PalObject);
            NdisQueueIoWorkItem(work_item, MpPalStartWorkItem, a);
        }
    }
    // The registry constants are byte offsets, while Group0Block holds ULONGs. The difference
    // divided by 4 is the element: an option 8 bytes into the block is element 2.
    if (a->Group0Block[(MP_G0_CONTROL_DEVICE - MP_G0_BLOCK_128) / 4] || (a->AmpValue && (a->PalArgument & 1))) {
        MpDevRegister(g_MpDriverHandle, a, &g_MpControlDeviceMutex);
        a->DevRegistered = TRUE;
    }
    // Still part of initialisation: a failure here takes the whole adapter down again through the
    // exit below.
    if (a->SendMonitorEnable)
        status = MpSendMonitorStart(a);

exit:
    if (status != NDIS_STATUS_SUCCESS && a) {
        // No timer of the adapter may fire once it is freed.
        cancel_and_free(&a->WatchdogTimer);
        cancel_and_free(&a->RadioPollTimer);
        if (a->DevRegistered)
            MpDevDeregister(a, &g_MpControlDeviceMutex);
        if (interrupt_registered) {
            // The interrupt goes before the port, the radio and the lower layers, so no interrupt
            // can arrive while they are being taken apart.
            NdisMDeregisterInterruptEx(a->InterruptHandle);
            a->InterruptHandle = nullptr;
        }
        if (port_released)
            PortStop(a->PortList[0]);
        // PortStop above runs with the mutex held or not, depending on where the failure happened.
        // It is released before MpTerminateAdapter and MpFreeAdapter, since the mutex lies inside
        // the adapter.
        if (mutex_held)
            MpReleaseAdapterMutex(a, "MPInitialize", __LINE__);
        if (device_started)
            HwSetRadioState(a->Hw, FALSE);
        if (lower_layers)
            MpTerminateAdapter(a);
        stop_worker_threads(a);
        MpFreeAdapter(a);
    }
    if (status != NDIS_STATUS_SUCCESS && error_code)
        NdisWriteErrorLogEntry(adapter_handle, error_code, 1, error_value);
    return status;
}

// Stops everything MPInitialize started and frees the adapter; it blocks until that is done and
// cannot fail. New activity is turned away first, then the sources of work stop, then the
// hardware, and the memory goes last.
void MPHalt(NDIS_HANDLE adapter_context, NDIS_HALT_ACTION)
{
    auto* a = (MP_ADAPTER*)adapter_context;

    // The halting flag is raised before the wait for a running reset, so code that tests
    // MpIsHalting can already see it while the reset finishes.
    MpAtomicModifyFlags(a, MP_ADAPTER_HALTING, 0);
    while (InterlockedCompareExchange(&a->Flags, 0, 0) & MP_ADAPTER_RESET_IN_PROGRESS)
        NdisMSleep(kHaltPollUs);
    // NDIS halts a paused adapter. One halted while it runs is paused here
    // first: the receive pools go only once every list the host still holds
    // is back, and no send is left outstanding.
    if (a->State == MP_ADAPTER_STATE_RUNNING) {
        MpAcquireAdapterMutex(a, "MPHalt", __LINE__);
        MpPauseAdapter(a, TRUE);
        MpReleaseAdapterMutex(a, "MPHalt", __LINE__);
    }
    if (a->DevRegistered)
        MpDevDeregister(a, &g_MpControlDeviceMutex);
    // AmpValue is the same condition under which MPInitialize started the PAL object. Its memory
    // is freed later, in MpFreeAdapter.
    if (a->AmpValue)
        PalFree(a->PalObject);
    if (a->SendMonitorEnable)
        MpSendMonitorStop(a);
    for (ULONG i = 0; i < a->NumberOfPorts; i++)
        PortStop(a->PortList[i]);
    MPShutdown(a, NdisShutdownPowerOff);
    if (a->RadioPollInterval)
        cancel_and_free(&a->RadioPollTimer);
    // The watchdog re-arms itself: it is stopped here, before the interrupt
    // it synchronises with goes.
    cancel_and_free(&a->WatchdogTimer);
    NdisMDeregisterInterruptEx(a->InterruptHandle);
    a->InterruptHandle = nullptr;
    // If this was the last reference, the event is set here and the wait below ends at once.
    // Otherwise whoever drops the last one has to set it.
    if (InterlockedDecrement(&a->RefCount) == 0)
        NdisSetEvent(&a->HaltEvent);
    // There is no overall time limit: each round waits up to 2 seconds and then starts again. A
    // reference that is never returned keeps the halt here, as going on would free an adapter
    // still in use.
    while (!NdisWaitEvent(&a->HaltEvent, kHaltWaitMs))
        ;
    HwSetRadioState(a->Hw, FALSE);
    // The worker threads end before the ports and the hardware object they may be using are taken
    // apart.
    stop_worker_threads(a);
    MpTerminateAdapter(a);
    MpFreeAdapter(a);
}
