// CCX's share of an association: the 100 ms wait for the companion's
// association elements and transmit power (OID 0xFFF00003), the elements in
// the association request, the AP's beacon as IHV data of the
// association-start indication, the CCX rate element; and the protection of
// received disassociation, deauthentication and action frames while a
// pairwise key of a vendor cipher is installed.
#include <cstring>

#include "include/kel_ccx.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_ccx_internal.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_record.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_engines.h"
#include "umac/adapter/kel_adapter.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

constexpr ULONG kTagRtlS = KEL_POOL_TAG("RtlS");
constexpr const char* kSource = "..\\Sta_ccxAssoc.c";
constexpr ULONG kWaitMs = 100;
constexpr ULONG kAssocInfoSize = 24;
constexpr ULONG kMaxUserPower = 1000;
constexpr ULONG kIhvHead = 12;   // {1, 3, body length}
constexpr ULONG kCipherTkip = 2;
constexpr ULONG kCipherCcmp = 4;

// Frame layout.
constexpr ULONG kHeader = 24;
constexpr UCHAR kSubtypeDisassoc = 10;
constexpr UCHAR kSubtypeDeauth = 12;
constexpr UCHAR kSubtypeAction = 13;
constexpr UCHAR kFc1Protected = 0x40;
constexpr UCHAR kFc1MoreFragments = 0x04;
constexpr UCHAR kFc1Volatile = 0x08 | 0x10 | 0x20;   // retry, power management, more data
constexpr ULONG kSecurityHeader = 8;
constexpr UCHAR kHeaderElementId = 0xDD;
constexpr UCHAR kHeaderElementLength = 12;
constexpr UCHAR kHeaderElementType = 0x10;

// Protection counters (1-based, as the companion numbers them).
constexpr ULONG kHeaderElementFailed = 4;
constexpr ULONG kReplayOther = 5;
constexpr ULONG kReplayCcmp = 6;
constexpr ULONG kUnprotectedOther = 7;
constexpr ULONG kUnprotectedCcmp = 8;
constexpr ULONG kGroupDisassoc = 9;
constexpr ULONG kGroupDeauth = 10;
constexpr ULONG kGroupAction = 11;

using sta_conn::active_bss;
using sta_ccx::radio;
using sta_conn::lock;
using sta_conn::unlock;
using sta_record::put32;



// ConnLock held (or the object not yet shared).
void free_elements(STA_CCX* ccx)
{
    if (ccx->AssocElements)
        kdl_os_mem_free_tracked(ccx->AssocElements);
    ccx->AssocElements = nullptr;
    ccx->AssocElementsLength = 0;
}

// A wait the companion left: a deauthentication that came meanwhile ends
// the attempt, as it would have ended it without the wait.
void fail_if_deauthenticated(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    lock(port);
    const bool deauthenticated = sta->Conn.AssocState == STA_AS_DEAUTHENTICATED;
    const ULONG status = STA_ASSOC_PEER_DEAUTHENTICATED | sta->Conn.SavedDeauthReason;
    if (deauthenticated)
        sta->Conn.AssocState = STA_AS_STARTED;
    unlock(port);
    if (deauthenticated)
        StaFailAssociation(port, status);
}

// The attempt waiting for the companion associates now.
NDIS_STATUS continue_association(MP_PORT* port)
{
    lock(port);
    ieee80211_scan_entry* entry = active_bss(port);
    unlock(port);
    return entry ? StaStartAssociation(port, entry, FALSE) : NDIS_STATUS_FAILURE;
}

void count(STA_CCX* ccx, ULONG n) { InterlockedIncrement(&ccx->Mfp.Counters[n - 1]); }

// The 48-bit packet number of a protected frame's security header (CCMP
// header or TKIP IV with its extended IV); false when the frame is too short.
bool packet_number(const UCHAR* f, ULONG length, ULONG cipher, ULONGLONG* pn)
{
    if (length < kHeader + kSecurityHeader)
        return false;
    const UCHAR* s = f + kHeader;
    const ULONGLONG high = (ULONGLONG)s[4] << 16 | (ULONGLONG)s[5] << 24 | (ULONGLONG)s[6] << 32 |
                           (ULONGLONG)s[7] << 40;
    *pn = cipher == kCipherTkip ? high | (ULONGLONG)s[2] | (ULONGLONG)s[0] << 8 : high | s[0] | (ULONGLONG)s[1] << 8;
    return true;
}

}  // namespace

/* ---- the wait for the companion's elements ------------------------------------------------------------------ */

NDIS_STATUS StaCcxAssociationTimerSetup(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return NDIS_STATUS_FAILURE;
    return MpTimerCreate(port->MiniportAdapterHandle, &ccx->AssocInfoTimer, StaCcxAssociationInfoTimeout, port);
}

void StaCcxAssociationRelease(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return;
    MpTimerFree(&ccx->AssocInfoTimer);
    free_elements(ccx);
}

NDIS_STATUS StaCcxAllocateAssociationElements(MP_PORT* port, ULONG length, UCHAR** elements)
{
    *elements = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, length, kTagRtlS, NormalPoolPriority,
                                                 kSource, __LINE__, 0);
    return *elements ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

void StaCcxFreeAssociationElements(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return;
    lock(port);
    free_elements(ccx);
    unlock(port);
}

BOOLEAN StaCcxWaitAssociationInfo(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx || !sta_ccx::read(&ccx->Enabled))
        return TRUE;
    // Counted and armed as one under the connection lock, which command 5's
    // drain takes too: it never meets a wait counted but not yet armed.
    lock(port);
    const ULONG state = StaOf(port)->Conn.AssocState;
    if (state != STA_AS_AUTHENTICATED && state != STA_AS_DEAUTHENTICATED) {
        // The companion answered between the start indication and here:
        // its answer went on with the association already.
        unlock(port);
        return FALSE;
    }
    InterlockedIncrement(&ccx->AssocInfoWaits);
    const int armed = MpTimerSet(&ccx->AssocInfoTimer, kWaitMs);
    // No timer to end the wait: associate now rather than never.
    if (!armed)
        InterlockedDecrement(&ccx->AssocInfoWaits);
    unlock(port);
    return armed ? FALSE : TRUE;
}

void StaCcxAssociationInfoTimeout(PVOID, PVOID context, PVOID, PVOID)
{
    auto* port = (MP_PORT*)context;
    STA_CCX* ccx = StaCcxOf(port);
    lock(port);
    const ULONG state = StaOf(port)->Conn.AssocState;
    unlock(port);
    if (state == STA_AS_AUTHENTICATED)
        continue_association(port);
    else if (state == STA_AS_DEAUTHENTICATED)
        fail_if_deauthenticated(port);
    InterlockedDecrement(&ccx->AssocInfoWaits);
}

void StaCcxDrainAssociationTimer(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return;
    // Only an expiry already on its way is waited for. A wait the station
    // arms meanwhile is cancelled on the next pass, not waited out: the
    // companion's answer is what it waits for.
    for (;;) {
        lock(port);
        MP_TIMER* t = ccx->AssocInfoTimer;
        if (!t) {
            unlock(port);
            return;
        }
        if (MpTimerCancel(&ccx->AssocInfoTimer)) {
            InterlockedDecrement(&ccx->AssocInfoWaits);
            unlock(port);
            return;
        }
        const bool on_its_way = sta_ccx::read(&ccx->AssocInfoWaits) > 0 &&
                                (InterlockedCompareExchange(&t->Armed, 0, 0) ||
                                 InterlockedCompareExchange(&t->Running, 0, 0));
        // An expiry that met an earlier cancel skipped its routine and left
        // its wait counted: nothing else is left to end it.
        if (!on_its_way)
            InterlockedExchange(&ccx->AssocInfoWaits, 0);
        unlock(port);
        if (!on_its_way)
            return;
        NdisMSleep(100);
    }
}

NDIS_STATUS StaCcxSetAssociationInfo(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (!buffer || length < kAssocInfoSize) {
        *needed = kAssocInfoSize;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    STA_PORT* sta = StaOf(port);
    STA_CCX* ccx = StaCcxOf(port);
    lock(port);
    const ULONG state = sta->Conn.AssocState;
    unlock(port);
    if (state != STA_AS_AUTHENTICATED) {
        if (state == STA_AS_DEAUTHENTICATED)
            fail_if_deauthenticated(port);
        return NDIS_STATUS_SUCCESS;
    }
    const auto* b = (const UCHAR*)buffer;
    const ULONG power = kdl_le32(b + 12);
    const ULONG offset = kdl_le32(b + 16);
    const ULONG size = kdl_le32(b + 20);
    *read = kAssocInfoSize;
    // The elements must lie inside the buffer; others are not taken.
    const bool inside = offset <= length && size <= length - offset;
    UCHAR* copy = nullptr;
    if (ccx && size && inside && StaCcxAllocateAssociationElements(port, size, &copy) == NDIS_STATUS_SUCCESS) {
        std::memcpy(copy, b + offset, size);
        if (MpValidateIeList(copy, size) != NDIS_STATUS_SUCCESS) {
            kdl_os_mem_free_tracked(copy);
            copy = nullptr;
        }
    }
    if (ccx) {
        lock(port);
        free_elements(ccx);
        if (copy) {
            ccx->AssocElements = copy;
            ccx->AssocElementsLength = size;
            *read += size;
        }
        unlock(port);
    }
    if (power > 0 && power <= kMaxUserPower) {
        ieee80211_chan* c = port->Vap ? wlan_get_bss_channel(port->Vap) : nullptr;
        const ULONG is_2ghz = c && c != IEEE80211_CHAN_ANYC && (c->ic_flags & IEEE80211_CHAN_2GHZ) ? 1 : 0;
        kel_net80211_set_txpower_user_wrap(sta_ccx::radio(port), (int16_t)(power * 2), 0, is_2ghz);
    }
    return continue_association(port);
}

/* ---- elements in the association request and the start indication ---------------------------------------------- */

void StaCcxAppendAssociationElements(MP_PORT* port, UCHAR* frame, ULONG room, USHORT* offset)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return;
    if (room && ccx->AssocElements && ccx->AssocElementsLength && room >= ccx->AssocElementsLength) {
        std::memcpy(frame + *offset, ccx->AssocElements, ccx->AssocElementsLength);
        *offset = (USHORT)(*offset + ccx->AssocElementsLength);
        return;
    }
    ieee80211_radio* ic = radio(port);
    if (ic && port->Vap && ic->ic_get_hwmfpsupport && ic->ic_set_hwmfpsupport) {
        const int configured = (int)wlan_vap_get_hwmfp_config(port->Vap);
        if (ic->ic_get_hwmfpsupport(ic) != configured)
            ic->ic_set_hwmfpsupport(ic, configured);
    }
}

ULONG StaCcxIhvDataSize(MP_PORT* port, ieee80211_scan_entry* entry)
{
    if (!StaCcxOf(port) || !entry)
        return 0;
    wlan_scan_entry_lock(entry);
    const ULONG n = wlan_scan_entry_beacon_buf_len(entry);
    wlan_scan_entry_unlock(entry);
    return n + kIhvHead + 4;
}

BOOLEAN StaCcxFillIhvData(MP_PORT* port, ieee80211_scan_entry* entry, UCHAR* data, ULONG size)
{
    if (!StaCcxOf(port) || !entry || size < kIhvHead)
        return FALSE;
    uint32_t n = size - kIhvHead;
    wlan_scan_entry_lock(entry);
    const int32_t copied = wlan_scan_entry_copy_beacon_buf(entry, data + kIhvHead, &n);
    wlan_scan_entry_unlock(entry);
    if (copied != 0)
        return FALSE;
    put32(data, 0, 1);
    put32(data, 4, 3);
    put32(data, 8, n);
    return TRUE;
}

void StaCcxBuildRateElement(MP_PORT* port, UCHAR identifier, ULONG rate_bps, UCHAR* body, UCHAR* length)
{
    *length = 0;
    if (!StaCcxIsActive(port))
        return;
    UCHAR units;
    if (rate_bps >= 24000000)
        units = 48;
    else if (rate_bps >= 12000000)
        units = 24;
    else if (rate_bps >= 11000000)
        units = 22;
    else if (rate_bps >= 6000000)
        units = 12;
    else if (rate_bps >= 5500000)
        units = 11;
    else
        units = 2;
    const UCHAR b[6] = {0x00, 0x40, 0x96, 0x08, identifier, units};
    std::memcpy(body, b, sizeof b);
    *length = sizeof b;
}

/* ---- management-frame protection ----------------------------------------------------------------------------------- */

ULONG StaCcxCipherAlgorithmA() { return 0x80000001; }
ULONG StaCcxCipherAlgorithmB() { return 0x80000002; }
BOOLEAN StaCcxIsCipherAlgorithmA(ULONG algorithm) { return algorithm == StaCcxCipherAlgorithmA() ? TRUE : FALSE; }
BOOLEAN StaCcxIsCipherAlgorithmB(ULONG algorithm) { return algorithm == StaCcxCipherAlgorithmB() ? TRUE : FALSE; }

void StaCcxEnableMfp(MP_PORT* port)
{
    if (STA_CCX* ccx = StaCcxOf(port))
        sta_ccx::write(&ccx->Mfp.Enabled, 1);
}

void StaCcxDisableMfp(MP_PORT* port)
{
    if (STA_CCX* ccx = StaCcxOf(port))
        sta_ccx::write(&ccx->Mfp.Enabled, 0);
}

BOOLEAN StaCcxIsMfpEnabled(MP_PORT* port)
{
    STA_CCX* ccx = port && port->PortType == MP_PORT_TYPE_STA ? StaCcxOf(port) : nullptr;
    return ccx && sta_ccx::read(&ccx->Mfp.Enabled) ? TRUE : FALSE;
}

void StaCcxFollowPairwiseKey(MP_PORT* port, ULONG algorithm)
{
    if (StaCcxIsCipherAlgorithmA(algorithm) || StaCcxIsCipherAlgorithmB(algorithm)) {
        StaCcxEnableMfp(port);
        StaCcxAdjustHardwareMfp(port);
    } else {
        StaCcxDisableMfp(port);
    }
}

void StaCcxAdjustHardwareMfp(MP_PORT* port)
{
    ieee80211_radio* ic = radio(port);
    if (!StaCcxIsMfpEnabled(port) || !ic || !ic->ic_get_hwmfpsupport || !ic->ic_set_hwmfpsupport)
        return;
    if (ic->ic_get_hwmfpsupport(ic) == 2)
        ic->ic_set_hwmfpsupport(ic, 1);
}

NDIS_STATUS StaCcxCheckHeaderElement(MP_PORT* port, const UCHAR* frame, ULONG length)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx || length < kHeader)
        return NDIS_STATUS_FAILURE;
    const UCHAR subtype = frame[0] >> 4;
    if (subtype == kSubtypeAction)
        return NDIS_STATUS_FAILURE;
    const ULONG at = subtype == kSubtypeDisassoc || subtype == kSubtypeDeauth ? kHeader + 2 : kHeader;
    STA_CCX_MFP& m = ccx->Mfp;
    if (!m.FragmentHeld) {
        std::memcpy(m.HeaderRef, frame, kHeader);
        m.HeaderRef[1] &= (UCHAR)~kFc1Volatile;
        m.FragmentHeld = (frame[1] & kFc1MoreFragments) ? 1 : 0;
    } else if (!(frame[1] & kFc1MoreFragments)) {
        m.FragmentHeld = 0;
    }
    constexpr ULONG kElement = 14;
    if (length < at || length - at < kElement)
        return NDIS_STATUS_FAILURE;
    const UCHAR* e = frame + at;
    const bool ok = e[0] == kHeaderElementId && e[1] == kHeaderElementLength &&
                    std::memcmp(e + 2, KEL_CCX_HEADER_ELEMENT_OUI, 3) == 0 && e[5] == kHeaderElementType &&
                    e[6] == m.HeaderRef[0] && e[7] == m.HeaderRef[1] && std::memcmp(e + 8, m.HeaderRef + 16, 6) == 0;
    return ok ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

NDIS_STATUS StaCcxProtectionCheck(MP_PORT* port, const UCHAR* frame, ULONG length)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx || !sta_ccx::read(&ccx->Mfp.Enabled) || length < kHeader)
        return NDIS_STATUS_SUCCESS;
    // Only the receive path, one frame at a time, keeps the packet number.
    if (InterlockedExchange(&ccx->Mfp.CounterReset, 0))
        ccx->Mfp.FrameCounter = 0;
    const UCHAR subtype = frame[0] >> 4;
    if (frame[4] & 0x01) {
        count(ccx, subtype == kSubtypeDisassoc ? kGroupDisassoc : subtype == kSubtypeDeauth ? kGroupDeauth : kGroupAction);
        return NDIS_STATUS_FAILURE;
    }
    const ULONG cipher = StaGetUnicastCipher(port);
    if (!(frame[1] & kFc1Protected)) {
        count(ccx, cipher == kCipherCcmp ? kUnprotectedCcmp : kUnprotectedOther);
        return NDIS_STATUS_FAILURE;
    }
    // A protected frame must carry a packet number above the last one accepted.
    ULONGLONG pn = 0;
    if (!packet_number(frame, length, cipher, &pn) || pn <= ccx->Mfp.FrameCounter) {
        count(ccx, cipher == kCipherCcmp ? kReplayCcmp : kReplayOther);
        return NDIS_STATUS_FAILURE;
    }
    if (cipher == kCipherTkip && StaCcxCheckHeaderElement(port, frame, length) != NDIS_STATUS_SUCCESS) {
        count(ccx, kHeaderElementFailed);
        return NDIS_STATUS_FAILURE;
    }
    ccx->Mfp.FrameCounter = pn;
    return NDIS_STATUS_SUCCESS;
}
