// The station's 802.11r object: the supplicant's element buffers, the two
// 400 ms waits of an FT attempt, the key flags a roam tests, the vendor
// indications that tell the supplicant what is due and mirror the station's
// indications, and the companion's commands that hand the elements over.
#include "ndis/extsta/sta_ft.h"

#include <cstring>

#include "include/kel_vendor.h"
#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_record.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/mp_status.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_candidate_aplist.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

// Holds back the frames of an 802.11r attempt until the supplicant has supplied their elements or
// a timer expires. The waits open a flag and a count with arm_wait; the expiry routine and
// StaFtSyncWait compete for the flag, and the winner decides how the attempt goes on. The
// companion's commands store elements under ConnLock and start the exchange, and StaApplyFtAuthIes
// and StaFtAppendAssocIes copy them out for the frames. Indications are built as a payload that
// indicate_vendor wraps. StaInitFt comes first: without its object nothing is held back and the
// commands are refused.
constexpr ULONG kTagRtlS = KEL_POOL_TAG("RtlS");
constexpr const char* kSource = "..\\Sta_ft.c";
constexpr ULONG kAuthTimeoutMs = 1000;
constexpr ULONG kMaxElements = 2306;       // slot 5's buffer
constexpr uint32_t kAppIeAuth = 5;
constexpr UCHAR kElemMobilityDomain = 54;
constexpr UCHAR kMobilityDomainLength = 3;
constexpr ULONG kSyncPollMs = 100;

using sta_conn::active_bss;
using sta_conn::lock;
using sta_conn::unlock;
using sta_record::header;
using sta_record::put32;

ieee80211_radio* radio(MP_PORT* port) { return (ieee80211_radio*)port->DeviceHandle; }
bool ft_on(MP_PORT* port) { return radio(port) && radio(port)->ic_mobility_domain; }

void* alloc(MP_PORT* port, ULONG size, ULONG tag, int line)
{
    return kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, tag, NormalPoolPriority, kSource, line, 0);
}

void free_ies(STA_FT_IES* ies)
{
    // Clearing the fields after the free lets StaResetFt, StaFreeFt and replace_ies run on the
    // same buffer one after another.
    if (ies->Data)
        kdl_os_mem_free_tracked(ies->Data);
    ies->Data = nullptr;
    ies->Length = 0;
    ies->Flags = 0;
}

// The elements a record names: {offset, length} at the given place of the
// payload, both inside it. False for a record that points outside.
bool record_elements(const UCHAR* payload, ULONG length, ULONG at, const UCHAR** data, ULONG* size)
{
    if (length < at + 8)
        return false;
    const ULONG offset = kdl_le32(payload + at);
    const ULONG n = kdl_le32(payload + at + 4);
    // Testing offset first keeps length - offset from wrapping. With length 20 and offset 12, 8
    // bytes are accepted and 9 refused; an empty record may start right at the end.
    if (offset > length || n > length - offset)
        return false;
    *data = payload + offset;
    *size = n;
    return true;
}

// Replaces an element buffer with a copy (none for an empty record). ConnLock held.
NDIS_STATUS replace_ies(MP_PORT* port, STA_FT_IES* ies, const UCHAR* data, ULONG size, int line)
{
    // The copy is made before the old buffer is freed, so when memory is short the old elements
    // stay as they were. Size 0 allocates nothing and leaves Data null, but still counts as a
    // successful replacement.
    UCHAR* copy = nullptr;
    if (size) {
        copy = (UCHAR*)alloc(port, size, kTagRtlS, line);
        if (!copy)
            return NDIS_STATUS_RESOURCES;
        std::memcpy(copy, data, size);
    }
    free_ies(ies);
    ies->Data = copy;
    ies->Length = size;
    ies->Flags = STA_FT_IES_NEW;
    return NDIS_STATUS_SUCCESS;
}

// An attempt the supplicant left: a deauthentication that came meanwhile ends it.
void fail_if_deauthenticated(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    lock(port);
    const bool deauthenticated = sta->Conn.AssocState == STA_AS_DEAUTHENTICATED;
    // The peer's reason is added to the status base: reason 7 gives 0x10007. It is read under the
    // lock together with the state it belongs to.
    const ULONG status = STA_ASSOC_PEER_DEAUTHENTICATED + sta->Conn.SavedDeauthReason;
    // Leaving the deauthenticated state before the lock is dropped means that a second caller no
    // longer sees it and does not fail the same attempt again.
    if (deauthenticated)
        sta->Conn.AssocState = STA_AS_STARTED;
    unlock(port);
    if (deauthenticated)
        StaFailAssociation(port, status);
}

void indicate_vendor(MP_PORT* port, UCHAR subtype, ULONG type, PVOID request_id, const VOID* payload, ULONG length)
{
    // Head and closing word are added to the length next. Without this test a length near
    // 0xFFFFFFFF would wrap to a small size and the copy would run past the buffer.
    if (length > 0xFFFFFFFFu - STA_VENDOR_HEAD - 4)
        return;
    const ULONG size = length + STA_VENDOR_HEAD + 4;
    UCHAR stack[STA_VENDOR_STACK_LIMIT];
    UCHAR* b = stack;
    // Records that fit use the stack and cannot fail here. A larger one is dropped when its
    // allocation fails, and the caller is not told.
    if (size > sizeof stack) {
        b = (UCHAR*)alloc(port, size, kTagRtlS, __LINE__);
        if (!b)
            return;
    }
    // This count covers what follows it up to the end of the payload: 4 bytes of OUI and subtype,
    // 4 of type, 4 of length, then the payload. A payload of 20 bytes gives 32; the closing zero
    // word is not counted.
    put32(b, 0, length + 12);
    b[4] = KEL_OUI[0];
    b[5] = KEL_OUI[1];
    b[6] = KEL_OUI[2];
    b[7] = subtype;
    put32(b, 8, type);
    put32(b, 12, length);
    if (length)
        std::memcpy(b + STA_VENDOR_HEAD, payload, length);
    put32(b, STA_VENDOR_HEAD + length, 0);

    NDIS_STATUS_INDICATION ind;
    NdisZeroMemory(&ind, sizeof ind);
    ind.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    ind.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
    ind.Header.Size = sizeof ind;
    ind.SourceHandle = port->MiniportAdapterHandle;
    ind.StatusCode = NDIS_STATUS_MEDIA_SPECIFIC_INDICATION;
    ind.RequestId = request_id;
    ind.StatusBuffer = b;
    ind.StatusBufferSize = size;
    MpIndicateStatusRaw(port, &ind);
    if (b != stack)
        kdl_os_mem_free_tracked(b);
}

// Target address and desired SSID of the FT payloads.
void put_target(MP_PORT* port, UCHAR* b, ieee80211_scan_entry* entry)
{
    STA_PORT* sta = StaOf(port);
    std::memcpy(b + 4, wlan_scan_entry_macaddr(entry), 6);
    // The cap of 32 keeps the SSID within bytes 16 to 47, clear of the fields both callers write
    // from 48 on. Unused SSID bytes are zero because the callers clear the record first.
    const ULONG n = sta->Config.DesiredSsidLength <= 32 ? sta->Config.DesiredSsidLength : 32;
    put32(b, 12, n);
    std::memcpy(b + 16, sta->Config.DesiredSsid, n);
}

// One 400 ms wait: opened and counted, then armed (a refused timer undoes
// both). A wait armed again before its end only moves the due time.
void arm_wait(MP_TIMER** timer, volatile LONG* count, volatile LONG* open)
{
    // Only the call that turns the flag from 0 to 1 raises the count, so arming an open wait again
    // does not count it twice and one decrement still balances it.
    const bool fresh = InterlockedExchange(open, 1) == 0;
    if (fresh)
        InterlockedIncrement(count);
    // The undo checks the flag again because a rival may have closed the wait meanwhile; that
    // rival then lowers the count, and a second decrement here would unbalance it.
    if (!MpTimerSet(timer, STA_FT_WAIT_MS) && fresh && InterlockedExchange(open, 0) == 1)
        InterlockedDecrement(count);
}

// The expiry and the supplicant's command race for the wait's end; the one
// that closes the wait acts, the other does nothing. A cancelled timer whose
// expiry was already on its way skips its routine, so the timer cannot say
// who won.
bool take_wait_end(volatile LONG* open) { return InterlockedExchange(open, 0) == 1; }

}  // namespace

/* ---- the object ------------------------------------------------------------------------------------ */

NDIS_STATUS StaInitFt(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    if (sta->FtObject)
        return NDIS_STATUS_SUCCESS;
    auto* ft = (STA_FT*)alloc(port, sizeof(STA_FT), kTagRtlS, __LINE__);
    if (!ft)
        return NDIS_STATUS_RESOURCES;
    // StaResetFt frees each pointer that is not null, so the fresh memory has to be cleared before
    // it runs.
    std::memset(ft, 0, sizeof *ft);
    if (MpTimerCreate(port->MiniportAdapterHandle, &ft->AuthWaitTimer, StaFtAuthWaitTimeout, port) !=
        NDIS_STATUS_SUCCESS)
        goto fail_free;
    if (MpTimerCreate(port->MiniportAdapterHandle, &ft->AssocWaitTimer, StaFtAssocWaitTimeout, port) !=
        NDIS_STATUS_SUCCESS)
        goto fail_auth_timer;
    // The object is stored once both timers exist, and before StaResetFt, which takes it from the
    // port and not as an argument.
    sta->FtObject = ft;
    StaResetFt(port);
    return NDIS_STATUS_SUCCESS;

// The labels undo in reverse order: a failure at the second timer frees the first one and then the
// object, a failure at the first only the object.
fail_auth_timer:
    MpTimerFree(&ft->AuthWaitTimer);
fail_free:
    kdl_os_mem_free_tracked(ft);
    return NDIS_STATUS_RESOURCES;
}

// Drops the elements and the roam target but keeps the object, its timers, the key flags and a
// wait that is open. Active is a snapshot of ic_mobility_domain taken here; the key flag and roam
// code functions work from the snapshot, not from the radio.
void StaResetFt(MP_PORT* port)
{
    STA_FT* ft = StaFtOf(port);
    if (!ft)
        return;
    ft->Active = ft_on(port) ? 1 : 0;
    ft->AuthIesPending = 1;
    free_ies(&ft->AssocIes);
    free_ies(&ft->AuthIes);
    if (ft->RoamTarget)
        kdl_os_mem_free_tracked(ft->RoamTarget);
    ft->RoamTarget = nullptr;
}

void StaFreeFt(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    STA_FT* ft = StaFtOf(port);
    if (!ft)
        return;
    // The timers go before the buffers and the object, since their expiry routines work on the
    // object.
    MpTimerFree(&ft->AuthWaitTimer);
    MpTimerFree(&ft->AssocWaitTimer);
    free_ies(&ft->AssocIes);
    free_ies(&ft->AuthIes);
    if (ft->RoamTarget)
        kdl_os_mem_free_tracked(ft->RoamTarget);
    sta->FtObject = nullptr;
    kdl_os_mem_free_tracked(ft);
}

BOOLEAN StaFtAttemptIsFt(MP_PORT* port)
{
    // Without RSN no FT key management names the transition: the attempt's
    // own FT authentication does.
    if (port->Vap && wlan_vap_is_ihv_auth(port->Vap))
        return TRUE;
    return radio(port) && radio(port)->ic_fast_transition ? TRUE : FALSE;
}

BOOLEAN StaFtIsActive(MP_PORT* port)
{
    STA_FT* ft = StaFtOf(port);
    // Both the radio's present setting and the snapshot of the last reset must be on, so turning
    // the mobility domain off takes effect here without a reset.
    return ft_on(port) && ft && ft->Active ? TRUE : FALSE;
}

/* ---- waits ------------------------------------------------------------------------------------------ */

BOOLEAN StaFtAuthenticationWait(MP_PORT* port)
{
    STA_FT* ft = StaFtOf(port);
    // TRUE means that nothing is held back and the caller may go on at once. FALSE means that a
    // wait is open and authentication follows from its expiry or from the supplicant's command.
    if (!ft || !radio(port) || !radio(port)->ic_fast_transition)
        return TRUE;
    arm_wait(&ft->AuthWaitTimer, &ft->AuthWaitCount, &ft->AuthWaitOpen);
    return FALSE;
}

BOOLEAN StaFtAssociationWait(MP_PORT* port, ieee80211_scan_entry* entry)
{
    ieee80211_radio* ic = radio(port);
    STA_FT* ft = StaFtOf(port);
    // The flag is cleared even when no wait follows, so a mark left by earlier elements does not
    // carry over. Sta11SetFtAssocIes sets it again when the new elements begin with a mobility
    // domain.
    if (ic)
        ic->ic_ft_auth = 0;
    if (!ft || !ft_on(port) || !entry || !ieee80211_scan_entry_mdie(entry) || !StaFtAttemptIsFt(port))
        return TRUE;
    arm_wait(&ft->AssocWaitTimer, &ft->AssocWaitCount, &ft->AssocWaitOpen);
    return FALSE;
}

void StaFtAuthWaitTimeout(PVOID, PVOID context, PVOID, PVOID)
{
    auto* port = (MP_PORT*)context;
    STA_PORT* sta = StaOf(port);
    STA_FT* ft = StaFtOf(port);
    // A closed flag means that StaFtSyncWait has ended the wait and lowered the count already, so
    // this expiry must not lower it again.
    if (!take_wait_end(&ft->AuthWaitOpen))
        return;
    lock(port);
    const ULONG state = sta->Conn.AssocState;
    unlock(port);
    // Only an attempt that is still joined goes on to authenticate. In a state other than the two
    // tested here the attempt has moved on, and the expiry does no more than lower the count.
    if (state == STA_AS_JOINED) {
        ft->AuthIesPending = 0;
        StaStartAuthentication(port, kAuthTimeoutMs);
    } else if (state == STA_AS_DEAUTHENTICATED) {
        fail_if_deauthenticated(port);
    }
    // The count drops last because StaFtSyncWait polls it to learn that this routine is through;
    // lowered earlier, the command could answer while the authentication is still being started.
    InterlockedDecrement(&ft->AuthWaitCount);
}

void StaFtAssocWaitTimeout(PVOID, PVOID context, PVOID, PVOID)
{
    auto* port = (MP_PORT*)context;
    STA_PORT* sta = StaOf(port);
    STA_FT* ft = StaFtOf(port);
    if (!take_wait_end(&ft->AssocWaitOpen))
        return;
    lock(port);
    const ULONG state = sta->Conn.AssocState;
    ieee80211_scan_entry* entry = active_bss(port);
    unlock(port);
    if (state == STA_AS_AUTHENTICATED && entry) {
        // No elements came in time, so the fast transition flag is cleared before the association
        // starts. StaFtAuthenticationWait and StaFtAttemptIsFt read the same flag.
        if (radio(port))
            radio(port)->ic_fast_transition = 0;
        StaStartAssociation(port, entry, FALSE);
    } else if (state == STA_AS_DEAUTHENTICATED) {
        fail_if_deauthenticated(port);
    }
    InterlockedDecrement(&ft->AssocWaitCount);
}

// Ends the wait that a supplicant's command answers. TRUE means that the command came first, or
// that the port is no station or has no object; FALSE means that no wait was open, because the
// expiry took it or none was armed. It may sleep in 100 ms steps until a running expiry has
// lowered the count, so it needs PASSIVE_LEVEL.
BOOLEAN StaFtSyncWait(MP_PORT* port, BOOLEAN association)
{
    if (port->PortType != MP_PORT_TYPE_STA)
        return TRUE;
    STA_FT* ft = StaFtOf(port);
    if (!ft)
        return TRUE;
    MP_TIMER** timer = association ? &ft->AssocWaitTimer : &ft->AuthWaitTimer;
    volatile LONG* count = association ? &ft->AssocWaitCount : &ft->AuthWaitCount;
    volatile LONG* open = association ? &ft->AssocWaitOpen : &ft->AuthWaitOpen;
    if (take_wait_end(open)) {
        MpTimerCancel(timer);
        InterlockedDecrement(count);
        return TRUE;
    }
    // The expiry ended the wait and sent what was held back: the elements
    // come too late. A running expiry finishes before the command answers.
    while (InterlockedCompareExchange(count, 0, 0) > 0)
        NdisMSleep(kSyncPollMs * 1000);
    return FALSE;
}

/* ---- element buffers ---------------------------------------------------------------------------------- */

NDIS_STATUS StaApplyFtAuthIes(MP_PORT* port)
{
    STA_FT* ft = StaFtOf(port);
    auto* b = (UCHAR*)alloc(port, kMaxElements, kTagRtlS, __LINE__);
    if (!b)
        return NDIS_STATUS_RESOURCES;
    ULONG used = 0;
    // Up to 2305 bytes are copied. With no elements, or with more than that, used stays 0 and the
    // slot is set to null and length 0.
    if (ft && ft->AuthIes.Data && ft->AuthIes.Length < kMaxElements) {
        std::memcpy(b, ft->AuthIes.Data, ft->AuthIes.Length);
        used = ft->AuthIes.Length;
    }
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (wlan_mlme_set_appie(port->Vap, kAppIeAuth, used ? b : nullptr, used) != 0) {
        // When the set is refused the slot is emptied, so that elements from an earlier attempt do
        // not stay there for the next authentication.
        wlan_mlme_set_appie(port->Vap, kAppIeAuth, nullptr, 0);
        status = NDIS_STATUS_RESOURCES;
    }
    kdl_os_mem_free_tracked(b);
    return status;
}

ULONG StaFtAppendAssocIes(MP_PORT* port, UCHAR* out, ULONG room)
{
    STA_FT* ft = StaFtOf(port);
    // The elements are added whole or not at all, and the return value is the number of bytes
    // added. They must be shorter than the room: with room 100, 99 bytes fit and 100 do not.
    if (!ft || !ft->AssocIes.Data || ft->AssocIes.Length >= room)
        return 0;
    std::memcpy(out, ft->AssocIes.Data, ft->AssocIes.Length);
    return ft->AssocIes.Length;
}

void StaFtMarkAssocIesInUse(MP_PORT* port)
{
    STA_FT* ft = StaFtOf(port);
    if (!ft_on(port) || !ft || !ft->AssocIes.Data || !(ft->AssocIes.Flags & STA_FT_IES_NEW))
        return;
    // The mark decides what StaFtResetRequest does: it frees elements marked as in use, while
    // elements still marked new outlive the reset of a request.
    ft->AssocIes.Flags = (ft->AssocIes.Flags & ~STA_FT_IES_NEW) | STA_FT_IES_IN_USE;
}

void StaFtNewConnectRequest(MP_PORT* port)
{
    if (!ft_on(port))
        return;
    // StaFtChooseRoamAuth reads this flag and both key flags, so they are cleared here to keep the
    // state of the last connection from choosing a fast transition in the new one.
    radio(port)->ic_ft_auth = 0;
    if (STA_FT* ft = StaFtOf(port)) {
        ft->PairwiseKeyFlag = 0;
        ft->GroupKeyFlag = 0;
    }
}

void StaFtResetRequest(MP_PORT* port)
{
    STA_FT* ft = StaFtOf(port);
    if (ft_on(port) && ft && ft->AssocIes.Data && (ft->AssocIes.Flags & STA_FT_IES_IN_USE))
        free_ies(&ft->AssocIes);
}

void StaFtChooseRoamAuth(MP_PORT* port, ieee80211_scan_entry* candidate)
{
    ieee80211_radio* ic = radio(port);
    if (!ft_on(port) || !candidate || !port->Vap)
        return;
    // Fast transition needs ic_ft_auth and a candidate whose mobility domain matches. With
    // KEYS_NEEDED both key flags must be set, so pairwise 1 and group 0 gives 0, even if ANY_KEYS
    // is set as well; without it ANY_KEYS is enough. In the remaining cases the 0 is written too,
    // which removes the choice of an earlier roam.
    UCHAR on = 0;
    if (ic->ic_ft_auth && wlan_candidate_aplist_match_mobility_domain(port->Vap, ieee80211_scan_entry_mdie(candidate))) {
        const UCHAR options = port->Vap->iv_ft_options;
        if (options & IEEE80211_FT_OPT_KEYS_NEEDED)
            on = StaFtGetPairwiseKeyFlag(port) && StaFtGetGroupKeyFlag(port);
        else
            on = (options & IEEE80211_FT_OPT_ANY_KEYS) ? 1 : 0;
    }
    ic->ic_fast_transition = on;
}

const UCHAR* StaFtRoamTarget(MP_PORT* port)
{
    STA_FT* ft = StaFtOf(port);
    // The buffer still belongs to the object. The next target command, a reset or StaFreeFt frees
    // it, so a caller must not keep the pointer.
    return ft ? ft->RoamTarget : nullptr;
}

/* ---- key flags and roam code ---------------------------------------------------------------------------- */

UCHAR StaFtSetPairwiseKeyFlag(MP_PORT* port, UCHAR value)
{
    STA_FT* ft = StaFtOf(port);
    // While the object is inactive the value is dropped and 0 returned, so a caller sees from the
    // result whether a nonzero flag was stored.
    if (!ft || !ft->Active)
        return 0;
    ft->PairwiseKeyFlag = value;
    return value;
}

UCHAR StaFtSetGroupKeyFlag(MP_PORT* port, UCHAR value)
{
    STA_FT* ft = StaFtOf(port);
    if (!ft || !ft->Active)
        return 0;
    ft->GroupKeyFlag = value;
    return value;
}

UCHAR StaFtGetPairwiseKeyFlag(MP_PORT* port)
{
    STA_FT* ft = StaFtOf(port);
    // An inactive object reads as 0 although the stored flag is kept, and StaFtChooseRoamAuth then
    // turns down a transition that needs keys.
    return ft && ft->Active ? ft->PairwiseKeyFlag : 0;
}

UCHAR StaFtGetGroupKeyFlag(MP_PORT* port)
{
    STA_FT* ft = StaFtOf(port);
    return ft && ft->Active ? ft->GroupKeyFlag : 0;
}

void StaFtSetRoamCode(MP_PORT* port, ULONG value)
{
    STA_FT* ft = StaFtOf(port);
    if (ft && ft->Active)
        ft->RoamCode = value;
}

/* ---- indications ------------------------------------------------------------------------------------------ */

void StaIndicateFtVendor(MP_PORT* port, ULONG type, PVOID request_id, const VOID* payload, ULONG length)
{
    indicate_vendor(port, STA_VENDOR_SUBTYPE_FT, type, request_id, payload, length);
}

void StaIndicateRrmVendor(MP_PORT* port, ULONG type, PVOID request_id, const VOID* payload, ULONG length)
{
    indicate_vendor(port, STA_VENDOR_SUBTYPE_RRM, type, request_id, payload, length);
}

// The beacon record at the request's fixed part: 1, 3, the beacon's length
// and the stored beacon (the entry locked by the caller).
static void StaFtFillBeaconRecord(UCHAR* b, ieee80211_scan_entry* entry, uint32_t beacon)
{
    // The copy takes its length by address, so it gets a variable of its own. The record states
    // the length the caller measured under the same entry lock.
    uint32_t copied = beacon;
    wlan_scan_entry_copy_beacon_buf(entry, b + STA_FT_AUTH_REQUEST_FIXED + STA_FT_BEACON_RECORD_HEAD, &copied);
    put32(b, STA_FT_AUTH_REQUEST_FIXED, 1);
    put32(b, STA_FT_AUTH_REQUEST_FIXED + 4, 3);
    put32(b, STA_FT_AUTH_REQUEST_FIXED + 8, beacon);
}

NDIS_STATUS StaIndicateFtAuthRequest(MP_PORT* port, ieee80211_scan_entry* entry)
{
    if (!entry)
        return NDIS_STATUS_INVALID_PARAMETER;
    // The beacon is copied under the entry's lock: its length may change between reads otherwise.
    wlan_scan_entry_lock(entry);
    uint32_t beacon = 0;
    // This first call passes no buffer and fetches the length, from which the payload is sized;
    // the bytes are copied in StaFtFillBeaconRecord.
    wlan_scan_entry_copy_beacon_buf(entry, nullptr, &beacon);
    const ULONG length = beacon + STA_FT_AUTH_REQUEST_FIXED + STA_FT_BEACON_RECORD_HEAD + 1;
    auto* b = (UCHAR*)alloc(port, length, kTagRtlS, __LINE__);
    if (!b) {
        wlan_scan_entry_unlock(entry);
        return NDIS_STATUS_RESOURCES;
    }
    std::memset(b, 0, length);
    header(b, 1, (USHORT)length);
    put_target(port, b, entry);
    if (beacon) {
        put32(b, 48, STA_FT_AUTH_REQUEST_FIXED);
        // This size includes the one byte after the beacon, which stays zero from the memset. The
        // length inside the record counts the beacon alone.
        put32(b, 52, beacon + STA_FT_BEACON_RECORD_HEAD + 1);
        StaFtFillBeaconRecord(b, entry, beacon);
    } else {
        put32(b, 48, 8);
    }
    // The payload is now a copy of its own, so the entry need not stay locked while the indication
    // goes up.
    wlan_scan_entry_unlock(entry);
    StaIndicateFtVendor(port, STA_FT_IND_AUTH_REQUEST, nullptr, b, length);
    kdl_os_mem_free_tracked(b);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaIndicateFtAuthComplete(MP_PORT* port, ieee80211_scan_entry* entry, ULONG assoc_status)
{
    ieee80211_radio* ic = radio(port);
    if (!entry || !ic)
        return NDIS_STATUS_INVALID_PARAMETER;
    // With no stored authentication response the payload is the fixed part alone, and the offset
    // at 52 and the length at 56 stay zero.
    const ULONG ies = ic->ic_ft_authresp ? ic->ic_ft_authresp_len : 0;
    const ULONG length = ies + STA_FT_AUTH_COMPLETE_FIXED;
    auto* b = (UCHAR*)alloc(port, length, kTagRtlS, __LINE__);
    if (!b)
        return NDIS_STATUS_RESOURCES;
    std::memset(b, 0, length);
    header(b, 1, (USHORT)length);
    put_target(port, b, entry);
    put32(b, 48, assoc_status);
    if (ies) {
        put32(b, 52, STA_FT_AUTH_COMPLETE_FIXED);
        put32(b, 56, ies);
        std::memcpy(b + STA_FT_AUTH_COMPLETE_FIXED, ic->ic_ft_authresp, ies);
    }
    StaIndicateFtVendor(port, STA_FT_IND_AUTH_COMPLETE, nullptr, b, length);
    kdl_os_mem_free_tracked(b);
    return NDIS_STATUS_SUCCESS;
}

/* ---- the companion's commands ---------------------------------------------------------------------------- */

NDIS_STATUS Sta11SetFtRoamTarget(MP_PORT* port, PVOID payload, ULONG length)
{
    STA_FT* ft = StaFtOf(port);
    if (length < STA_FT_TARGET_SIZE || !payload)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    if (!ft || !port->Vap)
        return NDIS_STATUS_INVALID_PARAMETER;
    lock(port);
    const bool has_bss = active_bss(port) != nullptr;
    unlock(port);
    if (!has_bss)
        return NDIS_STATUS_FAILURE;
    // The new target is allocated before the old one is freed, so a failure here leaves the
    // earlier target in place.
    auto* target = (UCHAR*)alloc(port, STA_FT_TARGET_SIZE, kTagRtlS, __LINE__);
    if (!target)
        return NDIS_STATUS_RESOURCES;
    std::memcpy(target, payload, STA_FT_TARGET_SIZE);
    if (ft->RoamTarget)
        kdl_os_mem_free_tracked(ft->RoamTarget);
    ft->RoamTarget = target;

    STA_SCAN_STATE* s = StaScanState(port);
    if (s && !(radio(port) && radio(port)->ic_ft_auth))
        s->BeaconLostFound = 1;
    // The mark is set just for the duration of StaPerformRoam and cleared whatever the result, so
    // a later roam does not count as targeted. The stored target stays with the object.
    port->Vap->iv_targeted_roam = 1;
    StaFtSetRoamCode(port, STA_FT_ROAM_CODE_TARGETED);
    const NDIS_STATUS status = StaPerformRoam(port, FALSE);
    port->Vap->iv_targeted_roam = 0;
    return status;
}

NDIS_STATUS Sta11SetFtAssocIes(MP_PORT* port, PVOID payload, ULONG length)
{
    STA_FT* ft = StaFtOf(port);
    ieee80211_radio* ic = radio(port);
    if (!ft || !ic || !port->Vap)
        return NDIS_STATUS_INVALID_PARAMETER;
    const UCHAR* data = nullptr;
    ULONG size = 0;
    lock(port);
    ieee80211_scan_entry* bss = active_bss(port);
    if (!bss) {
        unlock(port);
        return NDIS_STATUS_FAILURE;
    }
    // This status also answers a missing payload and a record that points outside it, not just a
    // failed allocation.
    NDIS_STATUS status = NDIS_STATUS_RESOURCES;
    if (payload && record_elements((const UCHAR*)payload, length, 4, &data, &size))
        status = replace_ies(port, &ft->AssocIes, data, size, __LINE__);
    if (status == NDIS_STATUS_SUCCESS) {
        const UCHAR* e = ft->AssocIes.Data;
        // The flag needs a mobility domain as the first element: 54, 3 and three bytes, 5 in all.
        // An empty record succeeds as well; Data is then null, the flag drops to 0 and the
        // association still starts.
        if (e && ft->AssocIes.Length >= 2u + kMobilityDomainLength && e[0] == kElemMobilityDomain &&
            e[1] == kMobilityDomainLength) {
            ic->ic_ft_auth = 1;
            ieee80211_parse_mobility_domain_ie(port->Vap, e);
        } else {
            ic->ic_ft_auth = 0;
        }
    }
    unlock(port);
    if (status == NDIS_STATUS_SUCCESS)
        return StaStartAssociation(port, bss, FALSE);
    // No association follows a refusal, so a deauthentication noted during the wait is acted on
    // here, as the expiry would have done.
    fail_if_deauthenticated(port);
    return status;
}

NDIS_STATUS Sta11SetFtAuthIes(MP_PORT* port, PVOID payload, ULONG length)
{
    STA_FT* ft = StaFtOf(port);
    if (!ft || !port->Vap)
        return NDIS_STATUS_INVALID_PARAMETER;
    const UCHAR* data = nullptr;
    ULONG size = 0;
    lock(port);
    if (!active_bss(port)) {
        unlock(port);
        return NDIS_STATUS_FAILURE;
    }
    NDIS_STATUS status = NDIS_STATUS_RESOURCES;
    // The offset and length pair stands at byte 0 here, while the association command has it at
    // byte 4.
    if (payload && record_elements((const UCHAR*)payload, length, 0, &data, &size))
        status = replace_ies(port, &ft->AuthIes, data, size, __LINE__);
    unlock(port);
    if (status == NDIS_STATUS_SUCCESS) {
        // A reset sets this mark to 1. As in the expiry routine it is cleared before the
        // authentication starts, here only while the object is active.
        if (ft->Active)
            ft->AuthIesPending = 0;
        return StaStartAuthentication(port, kAuthTimeoutMs);
    }
    fail_if_deauthenticated(port);
    return status;
}
