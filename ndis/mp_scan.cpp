// OID_DOT11_SCAN_REQUEST: the set branch, the common handler with its
// validation and reset waits, the scan start under the adapter lock, and
// the adapter's scan-pending flags.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_scan.h"
#include "ndis/mp_status.h"

namespace {

// Takes a scan request from an OID handler to the radio. The set, query and internal entry points
// meet in scan_request, which refuses a switched-off radio, validates the bytes and waits out a
// reset before handing the request to the port. MpStartScan checks the adapter's state again,
// because it can change between validation and start, and builds the parameters under the adapter
// lock. A separate group of flags, claimed through PortCallLocked and dropped by
// MpClearPendingScanFlags, lets one scan-like operation at a time hold the radio.
constexpr ULONG kResetWaitUs = 50000;
// Ten waits of 50000 microseconds make one round of about 500 ms.
constexpr ULONG kResetWaits = 10;
constexpr ULONG kMaxSsidLength = 32;

// The whole value must match, so an unlisted bit makes a type unknown. The forced bit is accepted
// with active, passive or auto, but no case pairs it with the vendor type.
bool is_known_scan_type(ULONG type)
{
    switch (type) {
    case DOT11_SCAN_TYPE_ACTIVE:
    case DOT11_SCAN_TYPE_PASSIVE:
    case DOT11_SCAN_TYPE_AUTO:
    case DOT11_SCAN_TYPE_VENDOR:
    case DOT11_SCAN_TYPE_FORCED | DOT11_SCAN_TYPE_ACTIVE:
    case DOT11_SCAN_TYPE_FORCED | DOT11_SCAN_TYPE_PASSIVE:
    case DOT11_SCAN_TYPE_FORCED | DOT11_SCAN_TYPE_AUTO:
        return true;
    default:
        return false;
    }
}

// True when [offset, offset + size) of the variable buffer lies inside the request.
bool inside(ULONG length, uint64_t offset, uint64_t size)
{
    // The sum is made in 64 bits: an offset of 0xFFFFFFFF plus a size of 2 would wrap to 1 in 32
    // bits and pass. An empty range still needs its offset inside the request.
    return DOT11_SCAN_BUFFER + offset + size <= length;
}

NDIS_STATUS scan_request(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed, ULONG internal)
{
    MP_ADAPTER* a = port->Adapter;
    *read = 0;
    // The flags change interlocked from work items and DPCs.
    if (InterlockedCompareExchange(&a->Flags, 0, 0) & MP_ADAPTER_RADIO_OFF)
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    *needed = DOT11_SCAN_REQUEST_SIZE;
    // The fixed part must be complete before validation, which reads its fields without checking
    // for them. This is the one return that leaves the required size in needed.
    if (length < DOT11_SCAN_REQUEST_SIZE)
        return NDIS_STATUS_INVALID_LENGTH;
    *needed = 0;
    const UCHAR* request = (const UCHAR*)buffer;
    NDIS_STATUS status = MpValidateScanRequest(a, request, length);
    // Offsets or counts that point past the request are its content at fault.
    if (status == NDIS_STATUS_INVALID_LENGTH)
        return NDIS_STATUS_INVALID_DATA;
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    *read = DOT11_SCAN_REQUEST_SIZE;
    // An internal scan answers no OID, so it carries no request id.
    PVOID request_id = internal ? nullptr : MpCurrentRequestId(port);
    return MpScanAfterReset(port, 0, request_id, request, length, internal, kResetWaits);
}

}  // namespace

// Sleeps in both loops, so it must run at PASSIVE_LEVEL with no spin lock held. With retries at 10
// the nominal waiting is at most 500 ms before the first attempt and 500 ms after it.
NDIS_STATUS MpScanAfterReset(MP_PORT* port, ULONG argument, PVOID request_id, const UCHAR* request, ULONG length,
                             ULONG internal, ULONG retries)
{
    MP_ADAPTER* a = port->Adapter;
    for (ULONG i = 0; i < kResetWaits && (InterlockedCompareExchange(&a->Flags, 0, 0) & MP_ADAPTER_RESET_IN_PROGRESS);
         i++)
        NdisMSleep(kResetWaitUs);
    // The attempt is made even if the reset bit is still set when the waits run out; the status
    // then decides whether to retry. Any status other than reset in progress ends the retries.
    NDIS_STATUS status = PortScanRequest(port, argument, request_id, request, length, internal);
    for (ULONG i = 0; i < retries && status == NDIS_STATUS_RESET_IN_PROGRESS; i++) {
        NdisMSleep(kResetWaitUs);
        status = PortScanRequest(port, argument, request_id, request, length, internal);
    }
    return status;
}

// Null when the port has no OID request in progress.
PVOID MpCurrentRequestId(MP_PORT* port) { return port->CurrentOidRequest ? port->CurrentOidRequest->RequestId : nullptr; }

void MpIndicateScanConfirm(MP_PORT* port, PVOID request_id, NDIS_STATUS status)
{
    NDIS_STATUS confirm = status;
    MpIndicateStatus(port, NDIS_STATUS_DOT11_SCAN_CONFIRM, request_id, &confirm, sizeof confirm);
}

// The caller must have checked that length covers the fixed part. INVALID_LENGTH here means that
// an offset, count or SSID length is bad, and scan_request turns it into INVALID_DATA.
NDIS_STATUS MpValidateScanRequest(MP_ADAPTER*, const UCHAR* request, ULONG length)
{
    const ULONG ssids = MpScanU32(request, DOT11_SCAN_SSID_COUNT);
    const ULONG ssid_offset = MpScanU32(request, DOT11_SCAN_SSIDS_OFFSET);
    if (ssids == 0)
        return NDIS_STATUS_INVALID_DATA;
    if (!inside(length, ssid_offset, (uint64_t)ssids * DOT11_SSID_SIZE))
        return NDIS_STATUS_INVALID_LENGTH;
    // The range check above covers the whole array, so each length word can be read. A length of
    // 32 passes and 33 fails; zero is accepted.
    for (ULONG i = 0; i < ssids; i++)
        if (MpScanU32(request, DOT11_SCAN_BUFFER + ssid_offset + i * DOT11_SSID_SIZE) > kMaxSsidLength)
            return NDIS_STATUS_INVALID_LENGTH;
    const ULONG bss_type = MpScanU32(request, DOT11_SCAN_BSS_TYPE);
    if (bss_type < 1 || bss_type > 3)
        return NDIS_STATUS_NOT_SUPPORTED;
    if (!is_known_scan_type(MpScanU32(request, DOT11_SCAN_TYPE)))
        return NDIS_STATUS_NOT_SUPPORTED;
    // PHY entries vary in size, so they are walked one after another instead of indexed. With a
    // count of zero the offset is not checked.
    uint64_t at = MpScanU32(request, DOT11_SCAN_PHY_INFOS_OFFSET);
    for (ULONG i = 0; i < MpScanU32(request, DOT11_SCAN_PHY_INFO_COUNT); i++) {
        // The entry's fixed part must be inside before its list size is read, and the list must be
        // inside before the walk steps over it.
        if (!inside(length, at, DOT11_PHY_INFO_SIZE))
            return NDIS_STATUS_INVALID_LENGTH;
        const ULONG list = MpScanU32(request, (ULONG)(DOT11_SCAN_BUFFER + at + DOT11_PHY_INFO_LIST_SIZE));
        if (!inside(length, at + DOT11_PHY_INFO_SIZE, list))
            return NDIS_STATUS_INVALID_LENGTH;
        at += DOT11_PHY_INFO_SIZE + (uint64_t)list;
    }
    if (!inside(length, MpScanU32(request, DOT11_SCAN_IES_OFFSET), MpScanU32(request, DOT11_SCAN_IES_LENGTH)))
        return NDIS_STATUS_INVALID_LENGTH;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpOidScanRequest(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed, ULONG internal)
{
    return scan_request(port, buffer, length, read, needed, internal);
}

NDIS_STATUS MpQueryPrivateFF000080(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return MpOidScanRequest(port, buffer, length, written, needed, 0);
}

NDIS_STATUS MpSetScanRequest(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    // Only port 0 scans: another port refuses the request rather than
    // answer success for a scan that never starts.
    if (port->PortNumber != 0)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    // A refused request is answered by its status alone: only a scan that
    // started is confirmed, when it ends.
    NDIS_STATUS status;
    if (port->PortType == MP_PORT_TYPE_P2P_DEVICE || port->PortType == MP_PORT_TYPE_SECONDARY_STA ||
        port->PortType == MP_PORT_TYPE_SECONDARY_AP) {
        // These port types take the request behind a zeroed 4-byte word, so a 60-byte request is
        // passed as 64 bytes. A returned count of 64 becomes 60 again, and counts up to 4 become
        // 0.
        auto* copy = (UCHAR*)OS_MALLOC(nullptr, length + 4, nullptr);
        if (!copy) {
            status = NDIS_STATUS_RESOURCES;
        } else {
            std::memset(copy, 0, 4);
            std::memcpy(copy + 4, buffer, length);
            status = WfdOidScanRequest(port, copy, length + 4, read, needed);
            OS_FREE(nullptr, copy);
            // Its counts include the word put in front of the caller's bytes.
            *read = *read > 4 ? *read - 4 : 0;
            *needed = *needed > 4 ? *needed - 4 : 0;
        }
    } else {
        status = scan_request(port, buffer, length, read, needed, 0);
    }
    return status;
}

// Paused is tested before reset, so an adapter in both states reports paused. The lock is held
// from the flag test through the start and the release of the parameters, so nothing in between
// may sleep.
NDIS_STATUS MpStartScan(MP_PORT* port, const UCHAR* request, ULONG length, int32_t priority,
                        ieee80211_scan_termination_fn termination, LONG kind)
{
    MP_ADAPTER* a = port->Adapter;
    MP_SCAN_PARAMS params;
    std::memset(&params, 0, sizeof params);
    NDIS_STATUS status;
    kdl_os_spin_lock(&a->Lock);
    // Scan ends clear their flags interlocked from DPCs without this lock.
    const LONG flags = InterlockedCompareExchange(&a->Flags, 0, 0);
    if (flags & MP_ADAPTER_PAUSED) {
        status = NDIS_STATUS_PAUSED;
    } else if (flags & (MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_DOT11_RESET)) {
        status = NDIS_STATUS_RESET_IN_PROGRESS;
    } else {
        USHORT requestor = 0;
        // The requestor lookup may leave this null; the id of the started scan then goes into
        // unused_id.
        uint32_t* scan_id = nullptr;
        uint32_t unused_id = 0;
        PortGetScanRequestor(port, &requestor, &scan_id, kind);
        const BOOLEAN os_scan = port->PortType == MP_PORT_TYPE_STA ? StaIsScanPending(port) : TRUE;
        status = PortBuildScanParams(port, &params, request, length, priority, os_scan, termination, kind);
        // A failed build skips the start and keeps its own status; any non-zero start result
        // becomes INVALID_DATA.
        if (status == NDIS_STATUS_SUCCESS &&
            wlan_scan_start(port->Vap, &params.Params, requestor, priority, scan_id ? scan_id : &unused_id) != 0)
            status = NDIS_STATUS_INVALID_DATA;
        // Runs after a failed build too, which is why params is zeroed at the top.
        PortFreeScanParams(port, &params);
    }
    os_spin_unlock(&a->Lock);
    return status;
}

// Sets the pending flag atomically; the flags as they were before.
static LONG MpTrySetScanPendingFlags(MP_ADAPTER* adapter, LONG pending)
{
    // The second argument holds the bits to set, the third those to clear.
    return MpAtomicModifyFlags(adapter, pending, 0);
}

// The first scan-like operation takes the radio (running); a later one
// leaves only the strongest pending kind set, a forced one winning.
static NDIS_STATUS MpTrySetScanPending(MP_ADAPTER* adapter, BOOLEAN forced)
{
    constexpr LONG kAny = MP_ADAPTER_SCAN_PENDING | MP_ADAPTER_SCAN_PENDING_FORCED | MP_ADAPTER_SCAN_RUNNING;
    // The earlier flags come from the same atomic step that sets the new bit, so the test below
    // cannot mistake this caller's own bit for another operation.
    const LONG before =
        MpTrySetScanPendingFlags(adapter, forced ? MP_ADAPTER_SCAN_PENDING_FORCED : MP_ADAPTER_SCAN_PENDING);
    if (!(before & kAny)) {
        MpAtomicModifyFlags(adapter, MP_ADAPTER_SCAN_RUNNING, 0);
        return NDIS_STATUS_SUCCESS;
    }
    if (before & MP_ADAPTER_SCAN_PENDING_FORCED)
        MpAtomicModifyFlags(adapter, 0, MP_ADAPTER_SCAN_PENDING);
    else
        MpAtomicModifyFlags(adapter, 0, MP_ADAPTER_SCAN_PENDING_FORCED);
    return NDIS_STATUS_DOT11_MEDIA_IN_USE;
}

// The lock keeps the several flag updates of one claim from mixing with another claim made here.
// Success means the caller has the radio; MEDIA_IN_USE means another operation was already pending
// or running.
NDIS_STATUS PortCallLocked(MP_ADAPTER* adapter, BOOLEAN forced)
{
    kdl_os_spin_lock(&adapter->Lock);
    const NDIS_STATUS status = MpTrySetScanPending(adapter, forced);
    os_spin_unlock(&adapter->Lock);
    return status;
}

void MpClearPendingScanFlags(MP_ADAPTER* adapter)
{
    // All three bits go in one atomic step, so a new claim never sees a partly cleared set. The
    // pending sends are processed only after that.
    MpAtomicModifyFlags(adapter, 0, MP_ADAPTER_SCAN_PENDING | MP_ADAPTER_SCAN_PENDING_FORCED | MP_ADAPTER_SCAN_RUNNING);
    MpProcessPendingSendsAtDispatch(adapter);
}
