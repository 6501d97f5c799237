// CCX roaming and keep-alive: the companion's roam parameter list and its
// roam order (OIDs 0xFFF00005 and 0xFFF00006), the CCX roam reason the
// roaming engine indicates, the candidate filter of the list's parameter
// block, fast roaming and the roam a link loss asks of the periodic
// decision, the keep-alive null frame every N seconds (OID 0xFFF00008),
// and the parameters of the CCX measurement scans.
#include <cstring>

#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_ccx_internal.h"
#include "ndis/extsta/sta_ccx_rm.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/mp_registry.h"
#include "ndis/mp_scan.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

constexpr ULONG kTagRtlS = KEL_POOL_TAG("RtlS");
constexpr const char* kSource = "..\\Sta_ccxRoam.c";
constexpr ULONG kListHead = 24;          // {total, count, size, 12 unread}, then the entries
constexpr ULONG kBlockBase = 8;          // the block's offset counts from byte 8
constexpr ULONG kBlockSize = 6;
constexpr uint32_t kG3CcxFastRoam = 87;      // "EnhanceCCXFastRoam"
constexpr int32_t kScanTypeCcx = 5;
constexpr size_t kType20Capability = 6;   // the element's byte after its OUI and type
constexpr uint8_t kType20FastRoam = 0x02;

// The parameter block of a stored list, or null: the list must hold its
// head, its entries and the block it names.
const UCHAR* roam_block(const UCHAR* list)
{
    // The pointer returned lies inside the list, so it holds only while Roam.Lock is held. A
    // caller that needs the block for longer copies it out first, as the candidate filter does.
    if (!list)
        return nullptr;
    const ULONG total = kdl_le32(list);
    // The head and the first entry's offset field take 28 bytes. Refusing a shorter list also
    // keeps the unsigned subtractions below from wrapping.
    if (total < kListHead + 4)
        return nullptr;
    // The product is taken in 64 bits: 0x10000 entries of 0x10000 bytes would multiply to 0 in 32
    // bits, while here they exceed the list and are refused.
    const ULONGLONG entries = (ULONGLONG)kdl_le32(list + 4) * kdl_le32(list + 8);
    if (entries < 4 || entries > total - kListHead)
        return nullptr;
    const ULONG offset = kdl_le32(list + kListHead);
    // The offset is bounded first so that the second subtraction cannot wrap. With a total of 40,
    // offset 26 puts the block at bytes 34 to 39 and passes, while offset 27 leaves five bytes and
    // is refused.
    if (!offset || offset > total - kBlockBase || total - kBlockBase - offset < kBlockSize)
        return nullptr;
    return list + kBlockBase + offset;
}

}  // namespace

/* ---- the roaming block ------------------------------------------------------------------------------------ */

void StaCcxRoamSetup(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    // The lock lives inside the cleared block, so it has to be initialised after the memset.
    std::memset(&ccx->Roam, 0, sizeof ccx->Roam);
    kdl_os_spin_lock_init(&ccx->Roam.Lock);
}

void StaCcxRoamRelease(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return;
    if (ccx->Roam.List)
        kdl_os_mem_free_tracked(ccx->Roam.List);
    ccx->Roam.List = nullptr;
    sta_ccx::write(&ccx->Roam.Reason, 0);
    sta_ccx::write(&ccx->Roam.Requested, 0);
}

ULONG StaCcxMapRoamReason(USHORT reason)
{
    switch (reason) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9:
        return 12;
    case 14:
        return 0x8000800D;
    case 32: case 33: case 34: case 35: case 37: case 39: case 45:
        return 0x80008003;
    default:
        return 0x80008000;
    }
}

ULONG StaCcxGetRoamReason(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    return ccx ? (ULONG)sta_ccx::read(&ccx->Roam.Reason) : 0;
}

void StaCcxSetRoamReason(MP_PORT* port, ULONG reason)
{
    if (STA_CCX* ccx = StaCcxOf(port))
        sta_ccx::write(&ccx->Roam.Reason, (LONG)reason);
}

ULONG StaCcxTakeRoamRequest(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    // Reading and clearing are one interlocked step, so a request raised by StaCcxLinkLost goes to
    // one caller even when two ask at once.
    return ccx && InterlockedExchange(&ccx->Roam.Requested, 0) ? 1 : 0;
}

NDIS_STATUS StaCcxStoreRoamList(MP_PORT* port, const UCHAR* buffer)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx || !buffer)
        return NDIS_STATUS_FAILURE;
    // The size comes from the list's own first word, so the caller must have checked that the
    // buffer holds that many bytes; take_list does.
    const ULONG total = kdl_le32(buffer);
    UCHAR* copy = total ? (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, total, kTagRtlS,
                                                           NormalPoolPriority, kSource, __LINE__, 0)
                        : nullptr;
    if (copy)
        std::memcpy(copy, buffer, total);
    // The copy is finished before the lock is taken, and the old list is freed after it is
    // dropped. Readers use the list under this lock, so none can still be looking at the old one.
    kdl_os_spin_lock(&ccx->Roam.Lock);
    UCHAR* old = ccx->Roam.List;
    ccx->Roam.List = copy;
    os_spin_unlock(&ccx->Roam.Lock);
    if (old)
        kdl_os_mem_free_tracked(old);
    // A total of 0 or a failed allocation still replaces the previous list with none, and then
    // reports failure.
    return copy ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

ULONG StaCcxGetNeighbourCount(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return 0;
    kdl_os_spin_lock(&ccx->Roam.Lock);
    // The count sits in bytes 4 to 7 and a stored list may be shorter than that, so a total below
    // 8 counts as no neighbours.
    const ULONG n = ccx->Roam.List && kdl_le32(ccx->Roam.List) >= 8 ? kdl_le32(ccx->Roam.List + 4) : 0;
    os_spin_unlock(&ccx->Roam.Lock);
    return n;
}

namespace {

// The list in the buffer when the buffer holds all of it; else its need.
NDIS_STATUS take_list(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (!buffer || length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const ULONG total = kdl_le32((const UCHAR*)buffer);
    if (length < total) {
        *needed = total;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const NDIS_STATUS s = StaCcxStoreRoamList(port, (const UCHAR*)buffer);
    if (s == NDIS_STATUS_SUCCESS)
        *read = total;
    return s;
}

}  // namespace

NDIS_STATUS StaCcxSetRoamParameters(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    return take_list(port, buffer, length, read, needed);
}

NDIS_STATUS StaCcxRequestRoam(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    const NDIS_STATUS s = take_list(port, buffer, length, read, needed);
    // The companion's order roams even when its list could not be taken.
    if (STA_SCAN_STATE* scan = StaScanState(port))
        scan->BeaconLostFound = 1;
    StaCcxSetRoamReason(port, STA_CCX_ROAM_REASON_ORDERED);
    StaPerformRoam(port, FALSE);
    return s;
}

BOOLEAN StaCcxRoamCandidateFilter(MP_PORT* port, ieee80211_scan_entry* candidate, LONG reference)
{
    STA_CCX* ccx = StaCcxOf(port);
    // TRUE keeps the candidate. Without CCX state, a current BSS or a usable parameter block there
    // is nothing to judge by, so those cases accept.
    if (!ccx || !candidate)
        return TRUE;
    if (sta_ccx::read(&ccx->AssociationMode)) {
        wlan_scan_entry_lock(candidate);
        // The element is classified only with its capability byte present.
        const uint8_t* e = wlan_scan_entry_cisco_ie_type20(candidate);
        // A candidate without the element passes; one whose element has the fast-roam bit clear is
        // refused. The test runs before the current BSS is exempted, so it applies to that one
        // too.
        const bool refuses = e && !(e[kType20Capability] & kType20FastRoam);
        wlan_scan_entry_unlock(candidate);
        if (refuses)
            return FALSE;
    }
    // Compared, never followed: candidate lists are also built under the
    // connection lock, so the filter cannot take it.
    auto* current = (ieee80211_scan_entry*)__atomic_load_n(&StaOf(port)->Conn.CurrentBss, __ATOMIC_RELAXED);
    if (!current || current == candidate)
        return TRUE;
    kdl_os_spin_lock(&ccx->Roam.Lock);
    const UCHAR* block = roam_block(ccx->Roam.List);
    UCHAR b[kBlockSize] = {};
    // Copied under the lock because StaCcxStoreRoamList may free the list as soon as the lock is
    // released. From then on block is tested for null but not followed.
    if (block)
        std::memcpy(b, block, sizeof b);
    os_spin_unlock(&ccx->Roam.Lock);
    if (!block)
        return TRUE;
    wlan_scan_entry_lock(candidate);
    const LONG signal = ieee80211_scan_entry_rssi(candidate);
    const ULONG interval = ieee80211_scan_entry_beacon_interval(candidate);
    wlan_scan_entry_unlock(candidate);
    const LONG minimum = (signed char)b[0];
    LONG noise_floor;
    StaCcxMeasuredNoiseFloor(port, &noise_floor);
    if (signal + noise_floor < minimum)
        return FALSE;
    // With b[5] equal to 2, an interval of 200 passes and 201 is refused.
    if (interval > (ULONG)b[5] * 100)
        return FALSE;
    // The margin is doubled: with b[3] equal to 4 the candidate must be at least 8 above the
    // reference.
    if (signal - reference < 2 * (LONG)b[3])
        return FALSE;
    return TRUE;
}

int StaCcxBssVerify(void* context, ieee80211_scan_entry* candidate, uint8_t current_rssi)
{
    return StaCcxRoamCandidateFilter((MP_PORT*)context, candidate, current_rssi) ? 1 : 0;
}

/* ---- keep-alive ------------------------------------------------------------------------------------------- */

NDIS_STATUS StaCcxKeepAliveSetup(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    return MpTimerCreate(port->MiniportAdapterHandle, &ccx->KeepAliveTimer, StaCcxKeepAliveTimer, port);
}

void StaCcxKeepAliveRelease(MP_PORT* port)
{
    if (STA_CCX* ccx = StaCcxOf(port))
        MpTimerFree(&ccx->KeepAliveTimer);
}

NDIS_STATUS StaCcxSetKeepAlivePeriod(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (!buffer || !length) {
        *needed = 1;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return NDIS_STATUS_FAILURE;
    const UCHAR period = *(const UCHAR*)buffer;
    // The period is written before the timer is armed so that the next expiry reads the new value.
    // A period of 30 arms it for 30000 ms; with 0 the timer routine returns without re-arming,
    // which ends the keep-alive.
    sta_ccx::write(&ccx->KeepAlivePeriod, period);
    MpTimerSet(&ccx->KeepAliveTimer, (uint32_t)period * 1000);
    *read = 1;
    return NDIS_STATUS_SUCCESS;
}

void StaCcxKeepAliveTimer(PVOID, PVOID context, PVOID, PVOID)
{
    auto* port = (MP_PORT*)context;
    STA_CCX* ccx = StaCcxOf(port);
    const LONG period = sta_ccx::read(&ccx->KeepAlivePeriod);
    // Each expiry arms the next one, so returning here breaks the chain: after an expiry outside
    // an association the timer has to be set anew, as StaCcxSetKeepAlivePeriod does.
    if (StaOf(port)->Conn.AssocState != STA_ASSOC_STATE_ASSOCIATED || !period)
        return;
    // Re-armed ahead of the checks on the send, so a scan in progress costs one null frame and not
    // the whole keep-alive.
    MpTimerSet(&ccx->KeepAliveTimer, (uint32_t)period * 1000);
    if (port->Vap && !wlan_scan_is_pending(port->Vap) && port->Vap->iv_bss)
        ieee80211_send_nulldata(port->Vap->iv_bss, 0);
}

/* ---- fast roaming and link loss ----------------------------------------------------------------------------- */

// ConnLock held (the periodic decision's callers hold it).
BOOLEAN StaCcxFastRoamAllowed(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx || port->PortType != MP_PORT_TYPE_STA)
        return FALSE;
    const UCHAR* g3 = MpGetRegistryGroup(port->Adapter, 3);
    if (!g3 || !g3[kG3CcxFastRoam])
        return FALSE;
    if (!ccx->AssocElementsLength || !ccx->AssocElements)
        return FALSE;
    // The count takes Roam.Lock while ConnLock is held, which fixes the lock order: code holding
    // Roam.Lock must not go on to take ConnLock.
    return StaCcxGetNeighbourCount(port) ? TRUE : FALSE;
}

void StaCcxLinkLost(MP_PORT* port, USHORT reason)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return;
    StaCcxSetRoamReason(port, StaCcxMapRoamReason(reason));
    // Called before the lock below is taken, since it takes the connection lock itself.
    StaCcxMarkCurrentBssFailed(port);
    sta_conn::lock(port);
    if (StaOf(port)->Conn.ConnState > STA_CS_DISCONNECTING) {
        StaScheduleScanNow(port, 0);
        // Set in the same hold of the lock that schedules the scan, so a decision made under
        // ConnLock cannot see the one without the other.
        sta_ccx::write(&ccx->Roam.Requested, 1);
    }
    sta_conn::unlock(port);
}

/* ---- the CCX measurement scans' parameters -------------------------------------------------------------------- */

NDIS_STATUS StaBuildScanParameters(MP_PORT* port, MP_SCAN_PARAMS* params, const UCHAR* request, ULONG length,
                                   int32_t, BOOLEAN os_scan, ieee80211_scan_termination_fn)
{
    STA_PORT* sta = StaOf(port);
    wlan_ssid_entry ssids[IEEE80211_SCAN_MAX_SSID];
    std::memset(ssids, 0, sizeof ssids);
    const ULONG count = StaScanRequestSsids(request, length, ssids);
    const int32_t peers = sta->Config.DesiredBssType == STA_BSS_TYPE_INDEPENDENT ? StaAdhocGetPeerCount(port) : 0;
    const int ready = sta->Conn.ConnState == STA_CONN_STATE_CONNECTED;
    wlan_set_default_scan_params(port->Vap, &params->Params, port->Vap ? port->Vap->iv_opmode : 0, 1, 1, ready,
                                 os_scan, (int32_t)count, ssids, peers);
    // The type is set after the defaults, which fill the same structure and could overwrite it.
    params->Params.type = kScanTypeCcx;
    return NDIS_STATUS_SUCCESS;
}
