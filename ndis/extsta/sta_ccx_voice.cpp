// The CCX voice-quality watch: repeated failures of voice transmissions
// (traffic identifiers above 5 under admission control) arm a 10 ms timer
// whose expiry orders a roam. The roam stops the periodic scan and may
// cancel scans for up to 5 s, so it runs on a work item at PASSIVE, never in
// the timer routine.
#include <cstring>

#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_ccx_internal.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/extsta/sta_scan.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

constexpr UCHAR kLastNonVoiceTid = 5;
// The failure count stops here. The watch asks no more of it than whether it exceeds 1.
constexpr LONG kMaxFailures = 15;
constexpr ULONG kRearmGapMs = 9;          // failures closer than this do not re-arm
constexpr ULONG kTimerMs = 10;
constexpr ULONG kMarkAgeMs = 30;
constexpr ULONG kBlockedUntilMs = 390;
constexpr USHORT kVoiceRoamReason = 32;
constexpr ULONGLONG kCancelLimitMs = 5000;
constexpr ULONG kCancelPauseUs = 1000;

using sta_ccx::read;
using sta_ccx::write;

// 0 stands for "no time": a clock reading of 0 counts as 1 ms.
LONG now32()
{
    const LONG t = (LONG)(ULONG)sta_conn::now_ms();
    return t ? t : 1;
}
// The unsigned difference stays right when the 32-bit millisecond clock wraps: from 0xFFFFFFF0 to
// 0x10 it gives 32 ms.
ULONG since(LONG then) { return (ULONG)now32() - (ULONG)then; }

bool admission(MP_PORT* port) { return wlan_vap_get_admission_flag(port->Vap) != 0; }

bool voice(MP_PORT* port, UCHAR tid) { return tid > kLastNonVoiceTid && admission(port); }

void voice_work(PVOID context, NDIS_HANDLE)
{
    auto* port = (MP_PORT*)context;
    StaCcxRoamByVoice(port);
    // Cleared as the last step, because StaCcxVoiceRelease waits for this flag before it frees the
    // work item. Clearing it earlier would let the port go while the roam still runs.
    InterlockedExchange(&StaCcxOf(port)->Voice.WorkQueued, 0);
}

}  // namespace

/* ---- set-up ------------------------------------------------------------------------------------------------ */

NDIS_STATUS StaCcxVoiceSetup(MP_PORT* port)
{
    STA_CCX_VOICE* v = &StaCcxOf(port)->Voice;
    const NDIS_STATUS s = MpTimerCreate(port->MiniportAdapterHandle, &v->Timer, StaCcxVoiceTimer, port);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    v->WorkItem = NdisAllocateIoWorkItem(port->MiniportAdapterHandle);
    return v->WorkItem ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

void StaCcxVoiceRelease(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return;
    STA_CCX_VOICE* v = &ccx->Voice;
    // A zero count and a fresh mark each make a late expiry return without queueing a roam. The
    // timer is then freed before the wait below, since its routine is what queues the work item.
    write(&v->FailureCount, 0);
    write(&v->LastMark, now32());
    MpTimerFree(&v->Timer);
    // A roam already queued runs to its end before the port goes.
    while (read(&v->WorkQueued))
        NdisMSleep(kCancelPauseUs);
    if (v->WorkItem)
        NdisFreeIoWorkItem(v->WorkItem);
    v->WorkItem = nullptr;
}

/* ---- the watch --------------------------------------------------------------------------------------------- */

void StaCcxVoiceEvent(MP_PORT* port, ULONG kind, UCHAR tid)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx || !voice(port, tid))
        return;
    STA_CCX_VOICE* v = &ccx->Voice;
    const LONG now = now32();
    switch (kind) {
    case STA_CCX_VOICE_MARK:
        write(&v->LastMark, now);
        break;
    case STA_CCX_VOICE_FAILURE: {
        LONG count = read(&v->FailureCount);
        // The first failure of a run starts the clock that StaCcxVoiceTransmitAllowed measures its
        // blocking window from.
        if (!count)
            write(&v->FirstEvent, now);
        if (count < kMaxFailures)
            count = InterlockedIncrement(&v->FailureCount);
        // LastFailure still holds the previous failure here, so it must be updated after this
        // test. With failures at 100, 105 and 120 ms, the first has a count of 1, the second
        // follows after 5 ms, and the third, 15 ms later, arms the timer.
        if (count > 1 && since(read(&v->LastFailure)) > kRearmGapMs)
            MpTimerSet(&v->Timer, kTimerMs);
        write(&v->LastFailure, now);
        break;
    }
    case STA_CCX_VOICE_SUCCESS:
        write(&v->FirstEvent, now);
        write(&v->FailureCount, 0);
        break;
    default:
        break;
    }
}

void StaCcxVoiceTimer(PVOID, PVOID context, PVOID, PVOID)
{
    auto* port = (MP_PORT*)context;
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return;
    STA_CCX_VOICE* v = &ccx->Voice;
    const LONG mark = read(&v->LastMark);
    // A roam needs an association, admission control, no hold, at least two failures and a mark
    // more than 30 ms old. With the mark at 1000 ms, an expiry at 1030 does nothing and one at
    // 1031 goes on.
    if (StaOf(port)->Conn.AssocState != STA_ASSOC_STATE_ASSOCIATED || !admission(port) || !mark ||
        read(&v->Hold) || since(mark) <= kMarkAgeMs || read(&v->FailureCount) <= 1)
        return;
    write(&v->FailureCount, 0);
    // Without a mark the timer routine returns early, so no second roam is ordered until a new
    // mark arrives.
    write(&v->LastMark, 0);
    write(&v->FirstEvent, 0);
    write(&v->RoamByVoice, 1);
    // The exchange lets one roam be queued at a time; voice_work opens the way again when it has
    // finished.
    if (v->WorkItem && InterlockedCompareExchange(&v->WorkQueued, 1, 0) == 0)
        NdisQueueIoWorkItem(v->WorkItem, voice_work, port);
}

BOOLEAN StaCcxVoiceTransmitAllowed(MP_PORT* port, UCHAR tid)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx || !voice(port, tid))
        return TRUE;
    STA_CCX_VOICE* v = &ccx->Voice;
    const LONG first = read(&v->FirstEvent);
    // The signed difference copes with a clock wrap and asks whether a failure came after
    // FirstEvent. A success moves FirstEvent forward and clears the count, so older failures no
    // longer block.
    if (!first || (LONG)((ULONG)read(&v->LastFailure) - (ULONG)first) <= 0 || read(&v->FailureCount) <= 1)
        return TRUE;
    const ULONG age = since(first);
    // With a first event at 1000 ms, voice is held back from 1031 to 1389 ms. From 1390 on it
    // flows again even if no roam took place.
    return age > kMarkAgeMs && age < kBlockedUntilMs ? FALSE : TRUE;
}

void StaCcxVoiceReset(MP_PORT* port, BOOLEAN keep_roam)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return;
    STA_CCX_VOICE* v = &ccx->Voice;
    write(&v->FailureCount, 0);
    write(&v->LastMark, 0);
    write(&v->FirstEvent, 0);
    // With keep_roam set, an ordered roam stays pending although the watch's counts and times are
    // cleared. Hold is left alone either way.
    if (!keep_roam)
        write(&v->RoamByVoice, 0);
}

void StaCcxVoiceHold(MP_PORT* port, ULONG value)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx || !admission(port))
        return;
    STA_CCX_VOICE* v = &ccx->Voice;
    // Without a mark and a first event the hold is left unchanged, so a caller that lifts it has
    // to set the mark beforehand.
    if (!read(&v->LastMark) || !read(&v->FirstEvent))
        return;
    const LONG now = now32();
    write(&v->Hold, (LONG)value);
    write(&v->LastMark, now);
    write(&v->FirstEvent, now);
}

void StaCcxVoiceAdmission(MP_PORT* port, UCHAR user_priority, BOOLEAN add)
{
    if (!voice(port, user_priority))
        return;
    if (!add) {
        StaCcxVoiceReset(port, TRUE);
        return;
    }
    // A stream asked for again (renegotiated) restarts the watch's clock and
    // lifts a hold.
    StaCcxVoiceEvent(port, STA_CCX_VOICE_MARK, user_priority);
    // Comes after the mark, because StaCcxVoiceHold does nothing while LastMark is 0.
    StaCcxVoiceHold(port, 0);
}

BOOLEAN StaCcxVoiceRoamPending(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return FALSE;
    STA_CCX_VOICE* v = &ccx->Voice;
    if (read(&v->RoamByVoice))
        return TRUE;
    return admission(port) && read(&v->FirstEvent) && read(&v->LastMark) ? TRUE : FALSE;
}

/* ---- the roam ---------------------------------------------------------------------------------------------- */

// Marks the current BSS's scan entry failed now.
void StaCcxMarkCurrentBssFailed(MP_PORT* port)
{
    sta_conn::lock(port);
    auto* bss = (ieee80211_scan_entry*)StaOf(port)->Conn.CurrentBss;
    // The reference is taken under the connection lock, where CurrentBss cannot change. It keeps
    // the entry alive once that lock is dropped and the entry's own lock is used.
    if (bss)
        wlan_scan_entry_reference_inc(bss, "StaCcxMarkCurrentBssFailed", __LINE__);
    sta_conn::unlock(port);
    if (!bss)
        return;
    wlan_scan_entry_lock(bss);
    ieee80211_scan_entry_set_conn_flags(bss, ieee80211_scan_entry_conn_flags(bss) | 0x1);
    ieee80211_scan_entry_set_last_fail_time(bss, sta_conn::now_ms());
    wlan_scan_entry_unlock(bss);
    wlan_scan_entry_reference_dec(bss, "StaCcxMarkCurrentBssFailed", __LINE__);
}

void StaCcxRoamByVoice(MP_PORT* port)
{
    STA_SCAN_STATE* s = StaScanState(port);
    StaCcxSetRoamReason(port, StaCcxMapRoamReason(kVoiceRoamReason));
    StaCcxMarkCurrentBssFailed(port);
    if (!s)
        return;
    sta_conn::lock(port);
    s->ScanRoamNeeded = 1;
    const ULONG flags = s->Flags;
    sta_conn::unlock(port);
    // A scan under way is cancelled and no roam is started from here; StaPerformRoam is called
    // directly when neither flag is set. The lock is released first because StaCcxStopPeriodicScan
    // takes it again.
    if (flags & STA_SCAN_PERIODIC_RUNNING)
        StaCcxStopPeriodicScan(port, FALSE);
    else if (flags & STA_SCAN_OS_PENDING)
        wlan_scan_cancel(port->Vap, s->ExtStaRequestor, IEEE80211_SCAN_ID_VAP_ALL, 0);
    else
        StaPerformRoam(port, FALSE);
}

void StaCcxStopPeriodicScan(MP_PORT* port, BOOLEAN wait)
{
    STA_SCAN_STATE* s = StaScanState(port);
    if (!s)
        return;
    sta_conn::lock(port);
    s->Flags |= STA_SCAN_STOPPED;
    // A successful cancel means the timer routine will not run for this round, so its flags are
    // cleared here and there is no scan to wait for.
    if (MpTimerCancel(&s->PeriodicTimer))
        s->Flags &= ~(STA_SCAN_PERIODIC_TIMER | STA_SCAN_PERIODIC_RUNNING);
    const bool running = (s->Flags & STA_SCAN_PERIODIC_RUNNING) != 0;
    sta_conn::unlock(port);
    if (running)
        StaCcxCancelScansUntilIdle(port, wait);
}

void StaCcxCancelScansUntilIdle(MP_PORT* port, BOOLEAN wait)
{
    STA_SCAN_STATE* s = StaScanState(port);
    if (!s || !port->Vap)
        return;
    const ULONGLONG start = sta_conn::now_ms();
    for (;;) {
        sta_conn::lock(port);
        const bool running = (s->Flags & STA_SCAN_PERIODIC_RUNNING) != 0;
        sta_conn::unlock(port);
        // Giving up after 5000 ms looks the same to the caller as a finished scan, so it must not
        // take the return as proof that the scan has ended. The sleep in this loop requires
        // PASSIVE level.
        if (!running || sta_conn::now_ms() - start >= kCancelLimitMs)
            return;
        wlan_scan_cancel(port->Vap, s->ExtStaRequestor, IEEE80211_SCAN_ID_VAP_ALL,
                         wait ? IEEE80211_SCAN_CANCEL_WAIT : 0);
        // The scan's end, which clears the flag, runs elsewhere: give it the processor.
        NdisMSleep(kCancelPauseUs);
    }
}
