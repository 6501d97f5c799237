// Pause, restart, the NDIS and internal resets, the hardware reset and
// surprise removal: every one closes the data path's gates and waits for
// them to drain before touching the hardware.
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_engines.h"
#include "ndis/mp_main.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_registry.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/port_main.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

constexpr NDIS_STATUS kResetInProgress = (NDIS_STATUS)0xC001000D;
constexpr NDIS_STATUS kHardErrors = (NDIS_STATUS)0x80010004;
constexpr NDIS_STATUS kSoftErrors = (NDIS_STATUS)0x80010003;
constexpr NDIS_STATUS kPhyStateChanged = (NDIS_STATUS)0x4003000B;
// Passed alike to PortResetStart and PortResetEnd, so both ends of one reset name the same kind.
constexpr ULONG kResetKind = 4096;
constexpr ULONG kFailuresTolerated = 5;
constexpr ULONG kResetFlagRadioOn = 0x1;
// When this is set, MpResetHardware skips its three queue flushes, so sends already accepted
// survive the reset.
constexpr ULONG kResetFlagKeepSends = 0x10;
constexpr ULONG kPalEventRadioOn = 6;
constexpr ULONG kPalEventRadioOff = 7;
constexpr ULONG kWakeOnPatternsAndMagicPacket = 0x3;
// Counted from D0 = 1, the numbering MpSetPower expects, so D3 is 4 and not 3.
constexpr ULONG kDeviceStateD3 = 4;

// Macros rather than functions, so that __func__ and __LINE__ name the place that takes or
// releases the mutex.
#define MUTEX_ACQUIRE(a) MpAcquireAdapterMutex((a), __func__, __LINE__)
#define MUTEX_RELEASE(a) MpReleaseAdapterMutex((a), __func__, __LINE__)

// Exchanging 0 for 0 never changes Flags; it is an atomic read with a full barrier.
bool radio_off(MP_ADAPTER* a) { return (InterlockedCompareExchange(&a->Flags, 0, 0) & MP_ADAPTER_RADIO_OFF) != 0; }

}  // namespace

// The untimed waits stay: a checked build would report one that takes
// longer than 2 s.
void MpPauseDataPath(MP_ADAPTER* a)
{
    // Pauses nest and only the first closes the gates. With an internal reset inside an adapter
    // pause the count goes 1, 2, 1, and the gates stay shut until the outer resume brings it to 0.
    if (InterlockedIncrement(&a->PauseCount) != 1)
        return;
    // An open gate holds one reference of its own. Dropping it gives zero only when no sender is
    // inside; otherwise the wait below lasts until the count has drained. A timeout of 0 means
    // wait without limit, so callers must be at PASSIVE_LEVEL and hold no spin lock.
    if (InterlockedDecrement(&a->SendHandoffCount) == 0)
        NdisSetEvent(&a->SendHandoffEvent);
    NdisWaitEvent(&a->SendHandoffEvent, 0);
    if (InterlockedDecrement(&a->MappingRefCount) == 0)
        NdisSetEvent(&a->MappingEvent);
    NdisWaitEvent(&a->MappingEvent, 0);
    // The receive gate rests at 1 when open, and a running pass makes it 2. Taking 1 away refuses
    // new passes and leaves 1 while a pass is still inside, so the loop polls every 10 ms until
    // that pass gives its share back.
    InterlockedDecrement(&a->RecvPassGate);
    while (InterlockedCompareExchange(&a->RecvPassGate, 0, 0) >= 1)
        NdisMSleep(10000);
}

void MpResumeDataPath(MP_ADAPTER* a)
{
    // Only the resume that matches the first pause reopens anything, so each MpPauseDataPath needs
    // exactly one call here.
    if (InterlockedDecrement(&a->PauseCount) != 0)
        return;
    InterlockedIncrement(&a->RecvPassGate);
    // Puts back the reference the gate itself holds, then rearms the event so that the next pause
    // waits again instead of passing on the old signal.
    InterlockedIncrement(&a->SendHandoffCount);
    NdisResetEvent(&a->SendHandoffEvent);
    if (InterlockedIncrement(&a->MappingRefCount) == 1)
        NdisResetEvent(&a->MappingEvent);
}

namespace {

ieee80211_reset_request protocol_request(const MP_RESET_PARAMETERS* p)
{
    ieee80211_reset_request r{};
    r.rr_type = p->Type;
    r.rr_flags = p->Flags;
    r.rr_macaddr = p->Address;
    r.rr_mode = p->DefaultPhyMode;
    return r;
}

void reset_work_item(PVOID context, MP_WORKITEM*)
{
    // The deferred half of MPReset. It runs as a work item because pausing the data path blocks,
    // and it owes NDIS one NdisMResetComplete whatever the outcome.
    auto* a = (MP_ADAPTER*)context;
    MUTEX_ACQUIRE(a);
    MpForEachPort(a, [](MP_PORT* p) { PortCancelActivity(p, nullptr, TRUE); });
    MpPauseDataPath(a);
    // Read once and reused below, so PortResetStart and PortResetEnd stay paired even if the radio
    // flag changes during the reset.
    const bool off = radio_off(a);
    if (!off)
        MpForEachPort(a, [](MP_PORT* p) { PortResetStart(p, kResetKind); });
    MP_RESET_PARAMETERS params{};
    params.Type = 0;
    // kResetFlagKeepSends is left out, so this reset drops the queued sends, unlike the internal
    // one.
    params.Flags = off ? 0 : kResetFlagRadioOn;
    NDIS_STATUS status = MpResetHardware(a, &params, a->PortList[0]);
    a->StallCount = 0;
    a->InternalResetCount = 0;
    MpResumeDataPath(a);
    if (!off)
        MpForEachPort(a, [](MP_PORT* p) { PortResetEnd(p, kResetKind); });
    // Soft errors count as a working reset and are reported to NDIS as plain success.
    if (status == NDIS_STATUS_SUCCESS || status == kSoftErrors) {
        a->ResetSuccesses++;
        a->ResetFailures = 0;
        MpAtomicModifyFlags(a, 0, MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_DEVICE_FAILED | MP_ADAPTER_HARDWARE_FAILURE);
        status = NDIS_STATUS_SUCCESS;
    } else {
        // Failures one to five in a row raise the counter from 0 to 5; the sixth reports a
        // hardware failure. The counter then stays at 5, so further failures report again until a
        // success sets it to 0.
        if (a->ResetFailures >= kFailuresTolerated)
            MpReportHardwareFailure(a);
        else
            a->ResetFailures++;
        MpAtomicModifyFlags(a, 0, MP_ADAPTER_RESET_IN_PROGRESS);
    }
    MUTEX_RELEASE(a);
    KIRQL old = MpRaiseToDispatch();
    // The in-progress flag is already clear here, so a reset that NDIS requests right after
    // completion is not answered with kResetInProgress. FALSE tells NDIS that it need not restore
    // addressing information.
    NdisMResetComplete(a->MiniportAdapterHandle, status, FALSE);
    KeLowerIrql(old);
}

void MpInternalResetWorkItem(PVOID context, MP_WORKITEM* work_item)
{
    auto* a = (MP_ADAPTER*)context;
    MpAtomicModifyFlags(a, MP_ADAPTER_RESET_IN_PROGRESS, 0);
    MpPauseDataPath(a);
    MP_RESET_PARAMETERS params{};
    params.Type = 2;
    // The conditional covers both flags: with the radio off the value is 0, so the queued sends
    // are flushed as well.
    params.Flags = radio_off(a) ? 0 : kResetFlagRadioOn | kResetFlagKeepSends;
    MpResetHardware(a, &params, a->PortList[0]);
    MpResumeDataPath(a);
    // Cleared only after the gates are open again; the pending sends that were kept across the
    // reset are then taken up.
    MpAtomicModifyFlags(a, 0, MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_INTERNAL_RESET);
    MpProcessPendingSendsAtDispatch(a);
    // The item was allocated by MpRequestInternalReset and belongs to this function once queued.
    MpFreeWorkitem(work_item);
}

}  // namespace

/* ---- pause and restart -------------------------------------------------------------------------- */

NDIS_STATUS MPPause(NDIS_HANDLE context, PNDIS_MINIPORT_PAUSE_PARAMETERS)
{
    auto* a = (MP_ADAPTER*)context;
    MUTEX_ACQUIRE(a);
    a->NdisPauseMarker |= 0x2;
    // Waiting for the indicated lists here means the pause is complete on return, with no later
    // completion call.
    NDIS_STATUS status = MpPauseAdapter(a, TRUE);
    MUTEX_RELEASE(a);
    return status;
}

NDIS_STATUS MpPauseAdapter(MP_ADAPTER* a, BOOLEAN wait)
{
    // State and flag change together under Lock, which is released before the waits below because
    // they block.
    kdl_os_spin_lock(&a->Lock);
    a->State = MP_ADAPTER_STATE_PAUSING;
    MpAtomicModifyFlags(a, MP_ADAPTER_PAUSED, 0);
    os_spin_unlock(&a->Lock);
    MpForEachPort(a, [](MP_PORT* p) { PortCancelActivity(p, nullptr, TRUE); });
    MpPauseDataPath(a);
    // Drops the reference a running adapter holds on the indication count. What remains is one per
    // list still out, and the last return signals the event. Power-down passes wait as FALSE and
    // goes on with lists possibly still out.
    if (InterlockedDecrement(&a->RecvIndicationCount) == 0)
        NdisSetEvent(&a->RecvReturnEvent);
    if (wait)
        NdisWaitEvent(&a->RecvReturnEvent, 0);
    if (!radio_off(a))
        MpFlushSendQueues(a);
    a->State = MP_ADAPTER_STATE_INITIALIZED;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MPRestart(NDIS_HANDLE context, PNDIS_MINIPORT_RESTART_PARAMETERS)
{
    auto* a = (MP_ADAPTER*)context;
    MUTEX_ACQUIRE(a);
    NDIS_STATUS status = MpRestartAdapter(a);
    MpForEachPort(a, [a](MP_PORT* p) { MpIndicatePhyState(a, p->PortNumber); });
    MUTEX_RELEASE(a);
    return status;
}

NDIS_STATUS MpRestartAdapter(MP_ADAPTER* a)
{
    // Undoes one MpPauseAdapter. Lock can be held across MpResumeDataPath because resuming, unlike
    // pausing, does not wait.
    kdl_os_spin_lock(&a->Lock);
    MpResumeDataPath(a);
    // Takes the running adapter's reference again; while it is held, returned lists cannot bring
    // the count to zero.
    InterlockedIncrement(&a->RecvIndicationCount);
    NdisResetEvent(&a->RecvReturnEvent);
    // The hardware object's restart step is empty and cannot fail.
    MpAtomicModifyFlags(a, 0, MP_ADAPTER_PAUSED);
    a->State = MP_ADAPTER_STATE_RUNNING;
    os_spin_unlock(&a->Lock);
    MpForEachPort(a, [](MP_PORT* p) { PortRestart(p); });
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpInternalPause(MP_ADAPTER* a)
{
    if (a->State != MP_ADAPTER_STATE_RUNNING)
        return NDIS_STATUS_SUCCESS;
    // Marks the pause as an internal one, so that MpInternalRestart undoes only a pause made here
    // and not one NDIS asked for.
    MpAtomicModifyFlags(a, MP_ADAPTER_INTERNAL_PAUSE, 0);
    return MpPauseAdapter(a, TRUE);
}

NDIS_STATUS MpInternalRestart(MP_ADAPTER* a)
{
    if (!(InterlockedCompareExchange(&a->Flags, 0, 0) & MP_ADAPTER_INTERNAL_PAUSE))
        return NDIS_STATUS_SUCCESS;
    NDIS_STATUS status = MpRestartAdapter(a);
    MpAtomicModifyFlags(a, 0, MP_ADAPTER_INTERNAL_PAUSE);
    return status;
}

void MpFlushSendQueues(MP_ADAPTER* a)
{
    // The send gate should be closed first, as MpPauseAdapter does, or new sends could refill a
    // queue already emptied.
    MpFlushMappingQueue(a);
    MpFlushReadyQueue(a);
    HwTxFlush(a->Hw);
    MpFlushPendingSends(a);
}

/* ---- resets --------------------------------------------------------------------------------------- */

NDIS_STATUS MPReset(NDIS_HANDLE context, PBOOLEAN addressing_reset)
{
    auto* a = (MP_ADAPTER*)context;
    *addressing_reset = FALSE;
    NDIS_STATUS status;
    kdl_os_spin_lock(&a->Lock);
    // The flag is claimed first and the previous flags decide. The two refusals below give it
    // back, but when a reset was already running the flag is that reset's and stays set.
    const LONG old = MpAtomicModifyFlags(a, MP_ADAPTER_RESET_IN_PROGRESS, 0);
    if (old & MP_ADAPTER_RESET_IN_PROGRESS) {
        status = kResetInProgress;
    } else if (old & MP_ADAPTER_HALTING) {
        MpAtomicModifyFlags(a, 0, MP_ADAPTER_RESET_IN_PROGRESS);
        status = NDIS_STATUS_SUCCESS;
    } else if (old & MP_ADAPTER_HARDWARE_FAILURE) {
        MpAtomicModifyFlags(a, 0, MP_ADAPTER_RESET_IN_PROGRESS);
        status = kHardErrors;
    } else {
        status = NDIS_STATUS_PENDING;
    }
    os_spin_unlock(&a->Lock);
    if (status == kHardErrors)
        MpReportHardwareFailure(a);
    // Queued after the spin lock is released; reset_work_item later completes the pending status.
    if (status == NDIS_STATUS_PENDING)
        MpQueueWorkitem(a->ResetWorkItem, reset_work_item, a, 0, 0);
    return status;
}

void MpResetWorkItem(MP_ADAPTER* a, MP_WORKITEM* work_item) { reset_work_item(a, work_item); }

void MpRequestInternalReset(MP_ADAPTER* a)
{
    const LONG both = MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_INTERNAL_RESET;
    kdl_os_spin_lock(&a->Lock);
    // Both bits are claimed in one step, and each refusal removes only what this call added. If an
    // NDIS reset was running, the internal bit goes and the in-progress bit stays; if an internal
    // reset was pending, both stay.
    const LONG old = MpAtomicModifyFlags(a, both, 0);
    bool proceed = true;
    if (old & MP_ADAPTER_RESET_IN_PROGRESS) {
        if (!(old & MP_ADAPTER_INTERNAL_RESET))
            MpAtomicModifyFlags(a, 0, MP_ADAPTER_INTERNAL_RESET);
        proceed = false;
    } else if (old & MP_ADAPTER_DOT11_RESET) {
        MpAtomicModifyFlags(a, 0, both & ~old);
        proceed = false;
    } else if (old & MP_ADAPTER_HALTING) {
        MpAtomicModifyFlags(a, 0, both);
        proceed = false;
    }
    os_spin_unlock(&a->Lock);
    if (!proceed)
        return;
    MP_WORKITEM* item = MpAllocateWorkitem(a->MiniportAdapterHandle);
    // Without a queued item nobody would clear the two flags and later resets would be refused, so
    // they are taken back here.
    if (!item || MpQueueWorkitem(item, MpInternalResetWorkItem, a, 1, 1) == MP_WORKITEM_REFUSED) {
        if (item)
            MpFreeWorkitem(item);
        kdl_os_spin_lock(&a->Lock);
        MpAtomicModifyFlags(a, 0, both);
        os_spin_unlock(&a->Lock);
    }
}

NDIS_STATUS MpResetHardware(MP_ADAPTER* a, MP_RESET_PARAMETERS* params, MP_PORT* port)
{
    // Timers are held off first and the pending ones waited out, so none fires into the hardware
    // reset. The caller must already have paused the data path.
    kdl_os_spin_lock(&a->TimerLock);
    a->DeferTimers = 1;
    os_spin_unlock(&a->TimerLock);
    while (MpGetPendingTimerCount(a) != 0)
        KeStallExecutionProcessor(1);
    MpForEachPort(a, [](MP_PORT* p) { PortP2pPreReset(p); });
    if (port)
        PortP2pPreReset(port);
    NDIS_STATUS result = NDIS_STATUS_FAILURE;
    const ieee80211_reset_request request = protocol_request(params);
    ieee80211_vap* vap = port ? port->Vap : nullptr;
    // Without a port, a Vap or a successful start the result stays a failure, but the timers are
    // still released below.
    if (vap && wlan_reset_start(vap, &request) == 0) {
        if (!(params->Flags & kResetFlagKeepSends)) {
            MpFlushMappingQueue(a);
            MpFlushReadyQueue(a);
            MpFlushPendingSends(a);
        }
        wlan_reset(vap, &request);
        // The paused receive pass cannot deliver what is queued, so it is done directly. If the
        // adapter itself is paused, the lists are recycled instead of indicated.
        MpIndicateReceiveQueues(a, FALSE);
        result = wlan_reset_end(vap, &request);
        MpForEachPort(a, [](MP_PORT* p) { PortP2pPostReset(p); });
    }
    kdl_os_spin_lock(&a->TimerLock);
    a->DeferTimers = 0;
    os_spin_unlock(&a->TimerLock);
    MpTimerRunDeferred(a);
    return result;
}

/* ---- shutdown --------------------------------------------------------------------------------------- */

void MPShutdown(NDIS_HANDLE context, NDIS_SHUTDOWN_ACTION)
{
    auto* a = (MP_ADAPTER*)context;
    const UCHAR* g4 = MpGetRegistryGroup(a, 4);
    // Both registry values must be nonzero to keep the link for wake-up; otherwise the radio is
    // simply switched off.
    if (!g4 || !MpRegU16(g4, MP_G4_KEEP_LINK_WAKE) || !MpRegU16(g4, MP_G4_KEEP_LINK_PME)) {
        HwSetRadioState(a->Hw, FALSE);
        return;
    }
    // The first connected station in port order is enough; without one the radio state is left as
    // it is.
    MP_PORT* station = nullptr;
    MpForEachPort(a, [&station](MP_PORT* p) {
        if (!station && p->PortType == MP_PORT_TYPE_STA && PortIsStaConnected(p))
            station = p;
    });
    if (!station)
        return;
    // The whole record is passed; its header announces the first revision's 8 bytes.
    NDIS_PM_PARAMETERS pm{};
    pm.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, 8};
    pm.EnabledWoLPacketPatterns = kWakeOnPatternsAndMagicPacket;
    HwSetPmParameters(a->Hw, &pm);
    ULONG state = kDeviceStateD3;
    ULONG read = 0, needed = 0;
    // Takes the same path as the power OID, so the ports can still vote to keep the radio on.
    MpSetPower(a->PortList[0], &state, sizeof state, &read, &needed);
}

/* ---- surprise removal and PHY state ------------------------------------------------------------------ */

void MPDevicePnPEventNotify(NDIS_HANDLE context, PNET_DEVICE_PNP_EVENT event)
{
    if (event && event->DevicePnPEvent == NdisDevicePnPEventSurpriseRemoved)
        MpOnSurpriseRemoval((MP_ADAPTER*)context);
}

void MpOnSurpriseRemoval(MP_ADAPTER* a)
{
    MUTEX_ACQUIRE(a);
    kdl_os_spin_lock(&a->Lock);
    // Set before the pause, so code that checks the flag sees the removal while the gates drain.
    // No resume follows here, so the data path stays closed.
    MpAtomicModifyFlags(a, MP_ADAPTER_REMOVED, 0);
    os_spin_unlock(&a->Lock);
    HwNotifyDeviceRemoval(a->Hw);
    MpPauseDataPath(a);
    MpForEachPort(a, [](MP_PORT* p) { PortOnSurpriseRemoval(p); });
    HwTxFlush(a->Hw);
    MpFlushMappingQueue(a);
    MpFlushReadyQueue(a);
    MpFlushPendingSends(a);
    MUTEX_RELEASE(a);
}

void MpIndicatePhyState(MP_ADAPTER* a, ULONG port_number)
{
    DOT11_PHY_STATE_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof p};
    p.uPhyId = 0xFFFFFFFF;
    p.bHardwarePhyState = HwGetHwPhystate(a->Hw) ? TRUE : FALSE;
    p.bSoftwarePhyState = HwGetSwPhystate(a->Hw) ? TRUE : FALSE;
    MP_PORT* port = PortFindByNumber(a, port_number);
    if (!port)
        return;
    MpIndicateStatus(port, kPhyStateChanged, nullptr, &p, sizeof p);
    // The PAL hears radio on only when the hardware and the software state are both on.
    if (port->PortType == MP_PORT_TYPE_AMP)
        Amp11IndicatePalEvent(port, p.bHardwarePhyState && p.bSoftwarePhyState ? kPalEventRadioOn : kPalEventRadioOff,
                              nullptr, nullptr, 0);
}

/* ---- configuration ------------------------------------------------------------------------------------ */

// Placeholders of the registry's data-path values.
void MpSetDataPathDefaults(MP_ADAPTER* a)
{
    // Also creates SendLock, so this must run before anything takes that lock.
    kdl_os_spin_lock_init(&a->Send.SendLock);
    a->Send.DescriptorCount = 512;
    a->Send.PerVapPendingLimit = 256;
    a->Recv.BufferCount = 512;
}
