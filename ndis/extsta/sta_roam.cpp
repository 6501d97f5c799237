// Roaming: a connected station leaves its AP for a better candidate, or
// re-associates after losing it, within a roaming period bracketed by the
// roaming start and completion indications and bounded in time.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_ft.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/extsta/sta_scan.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_candidate_aplist.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

// Decides whether a connected station should change its BSS, detaches it from the old one and
// tries candidates until an association starts. After a scan, control runs from
// StaReconnectAfterScan through StaRoamIfNeeded to StaPerformRoam; the first two are entered and
// left with the port lock held, the last takes the lock itself. RoamState brackets the period: 1
// permits a start indication, 2 means it has been given. RoamStartTime bounds the period, with 0
// meaning that no roam is being timed. The lock is dropped for long steps, so the connection state
// is tested again after each gap.
constexpr ULONG kFastScanRoamLimitMs = 5000;
constexpr ULONG kRoamLimitMs = 20000;
constexpr ULONG kBssStopReasonLost = 4;
constexpr USHORT kReasonUnspecified = 1;
constexpr ULONG kAgeKindRecentFull = 1;
constexpr ULONG kAgeKindAfterLoss = 2;
constexpr ULONG kAgeKindLong = 3;
constexpr ULONG kTargetSsidRecord = 36;

using sta_conn::active_bss;
using sta_conn::conn;
using sta_conn::ctx;
using sta_conn::lock;
using sta_conn::now_ms;
using sta_conn::pending_dec;
using sta_conn::pending_inc;
using sta_conn::unlock;


bool ft_md_response(MP_PORT* port)
{
    // Both the mobility domain and FT authentication must be set; a missing radio counts as no.
    auto* ic = (ieee80211_radio*)port->DeviceHandle;
    return ic && ic->ic_mobility_domain && ic->ic_ft_auth;
}

// The first candidate naming the target's BSSID and SSID; 0 when none does.
ULONG target_index(MP_PORT* port, const UCHAR* target)
{
    ULONG ssid_length;
    std::memcpy(&ssid_length, target, 4);
    const UCHAR* ssid = target + 4;
    // The target holds a 4-byte SSID length, 32 bytes of SSID and then the BSSID, hence offset 4 +
    // 32 = 36.
    const UCHAR* bssid = target + kTargetSsidRecord;
    const ULONG n = wlan_candidate_list_count(port->Vap);
    for (ULONG i = 0; i < n; i++) {
        ieee80211_scan_entry* se = wlan_candidate_list_get(port->Vap, i);
        uint8_t len = 0;
        const uint8_t* s = se ? wlan_scan_entry_ssid(se, &len) : nullptr;
        // The SSID lengths must agree before any bytes are compared, and two empty SSIDs match on
        // the BSSID alone.
        if (se && std::memcmp(ieee80211_scan_entry_bssid(se), bssid, 6) == 0 && len == ssid_length &&
            (!len || (s && std::memcmp(s, ssid, len) == 0)))
            return i;
    }
    return 0;
}

}  // namespace

NDIS_STATUS StaStartRoaming(MP_PORT* port, ULONG reason)
{
    STA_CONNECT_CONTEXT* c = ctx(port);
    // Repeated calls within one period do nothing, so the start is indicated once. A start time
    // already present is kept, and the limit then runs from the earlier moment.
    if (c->RoamState == 1) {
        c->RoamState = 2;
        if (!c->RoamStartTime)
            c->RoamStartTime = now_ms();
        StaIndicateRoamingStart(port, reason);
    }
    return NDIS_STATUS_SUCCESS;
}

// Lets the next StaStartRoaming indicate a start again; RoamStartTime is not touched here.
void StaClearRoamState(MP_PORT* port) { ctx(port)->RoamState = 1; }

void StaResetRoamContext(MP_PORT* port)
{
    StaResetAllFailCounts(port);
    STA_SCAN_STATE* s = StaScanState(port);
    if (s) {
        // The backoff restarts at one second, not zero, while the other scan fields go back to
        // their idle values.
        s->BackoffSeconds = 1;
        s->ScanRoamNeeded = 0;
        s->BeaconLostFound = 0;
        s->RoamReason = 0;
    }
    StaConnectContext(port)->RoamStartTime = 0;
    StaCancelRoaming(port);
}

void StaReconnectAfterScan(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    // The lock is given up around StaStartConnection and taken again, so the caller must not rely
    // on state it read earlier. Combinations other than these two are left alone.
    if (sta->Conn.ConnState == STA_CS_CONNECTING && sta->Conn.AssocState == STA_AS_IDLE) {
        unlock(port);
        StaStartConnection(port, FALSE);
        lock(port);
    } else if (sta->Conn.ConnState == STA_CONN_STATE_CONNECTED) {
        StaRoamIfNeeded(port);
    }
}

void StaRoamIfNeeded(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    // The comparison relies on the numeric order of the states: those below STA_CS_CONNECTING have
    // no connection to repair.
    if (sta->Config.DesiredBssType != STA_BSS_TYPE_INFRASTRUCTURE || sta->Conn.ConnState < STA_CS_CONNECTING)
        return;
    const bool associated = sta->Conn.AssocState == STA_ASSOC_STATE_ASSOCIATED;
    if (associated && !StaIsConnectionPending(port))
        return;
    unlock(port);
    // TRUE says the scan has finished, so StaPerformRoam will not turn back because of scan flags
    // that are still set.
    StaPerformRoam(port, TRUE);
    lock(port);
}

// Call without the port lock. FAILURE means the roam could not be taken up; SUCCESS does not
// promise an association, since it is also returned after a timeout, when no roam was needed and
// when no candidate could be started.
NDIS_STATUS StaPerformRoam(MP_PORT* port, BOOLEAN scan_done)
{
    STA_PORT* sta = StaOf(port);
    STA_CONNECT_CONTEXT* c = ctx(port);
    STA_SCAN_STATE* s = StaScanState(port);
    wlan_if_t vap = port->Vap;
    if (!sta->RoamingEnabled || !vap || !s)
        return NDIS_STATUS_FAILURE;
    const ULONGLONG now = now_ms();
    // Exits that neither start an association nor call StaCompleteConnection take this count back
    // themselves; a new early exit must do the same.
    pending_inc(port);
    lock(port);

    if (c->RoamStartTime) {
        // The cap can shorten the limit but not extend it: with the 20000 ms limit, a cap of 3000
        // gives 3000 and a cap of 30000 leaves 20000.
        ULONG limit = c->LastConnectionType == 2 ? kFastScanRoamLimitMs : kRoamLimitMs;
        // A cap of 0 is no cap: the default would end every roam at once.
        if (sta->RoamTimeCap && sta->RoamTimeCap < limit)
            limit = sta->RoamTimeCap;
        if (now - c->RoamStartTime > limit) {
            StaClearLastConnectionContext(port);
            unlock(port);
            StaCompleteConnection(port, STA_ASSOC_CANDIDATES_EXHAUSTED, FALSE);
            return NDIS_STATUS_SUCCESS;
        }
    }

    const bool targeted = vap->iv_targeted_roam != 0;
    const bool ft = ft_md_response(port);
    const bool scanning = (s->Flags & (STA_SCAN_PERIODIC_RUNNING | STA_SCAN_OS_PENDING)) != 0;
    // A targeted or FT roam does not wait for a scan and cancels it; an ordinary one gives up
    // while a scan is running, unless the caller says it is done.
    if (targeted || ft) {
        if (scanning)
            wlan_scan_cancel(vap, s->ExtStaRequestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_SYNC);
    } else if (scanning && !scan_done) {
        unlock(port);
        pending_dec(port);
        return NDIS_STATUS_FAILURE;
    }
    if (sta->Conn.ConnState != STA_CONN_STATE_CONNECTED) {
        unlock(port);
        pending_dec(port);
        return NDIS_STATUS_FAILURE;
    }
    ieee80211_scan_entry* old = nullptr;
    bool still_associated = false;
    if (sta->Conn.AssocState == STA_ASSOC_STATE_ASSOCIATED && active_bss(port)) {
        old = active_bss(port);
        // Keeps the old entry alive once the lock is released, independently of the association's
        // own reference.
        wlan_scan_entry_reference_inc(old, "StaPerformRoam", __LINE__);
        // With its beacons lost, an associated station is treated like one that has lost its AP.
        still_associated = !s->BeaconLostFound;
    }
    const bool lost = !still_associated;
    ieee80211_scan_entry* remembered = StaGetLastConnectionBss(port);
    unlock(port);

    // The candidates: a remembered BSS alone, else the list.
    NDIS_STATUS built = NDIS_STATUS_SUCCESS;
    ULONG count = 1;
    if (!remembered) {
        // A pending voice roam or a target takes precedence over the link state when the age kind
        // is chosen.
        const ULONG kind = (StaCcxVoiceRoamPending(port) || targeted) ? kAgeKindLong
                           : still_associated                        ? kAgeKindRecentFull
                                                                     : kAgeKindAfterLoss;
        built = StaBuildCandidates(port, still_associated ? TRUE : FALSE, kind);
        count = built == NDIS_STATUS_SUCCESS ? wlan_candidate_list_count(vap) : 0;
    }
    ieee80211_scan_entry* first = remembered ? remembered : (count ? wlan_candidate_list_get(vap, 0) : nullptr);
    // A station still linked whose first candidate is its current entry stays where it is, as it
    // does when the list is empty. A lost link or a forced roam goes ahead even with no candidate.
    const bool needed = built == NDIS_STATUS_SUCCESS && (sta->ForcedRoam || lost || (first && first != old));
    if (!needed) {
        if (old)
            wlan_scan_entry_reference_dec(old, "StaPerformRoam", __LINE__);
        if (built == NDIS_STATUS_SUCCESS && !remembered)
            StaFreeCandidates(port);
        pending_dec(port);
        return built;
    }
    sta->ForcedRoam = 0;

    c->Reassociate = 0;
    std::memset(c->PreviousBssid, 0, sizeof c->PreviousBssid);
    const ULONG reason = StaCcxGetRoamReason(port);

    lock(port);
    // The lock was free while candidates were built, so a disconnect may have come in between; the
    // roam is then dropped before anything is torn down.
    if (sta->Conn.ConnState != STA_CONN_STATE_CONNECTED) {
        unlock(port);
        if (old)
            wlan_scan_entry_reference_dec(old, "StaPerformRoam", __LINE__);
        if (!remembered)
            StaFreeCandidates(port);
        pending_dec(port);
        return built;
    }
    // The association's own reference on the old entry: given up once an
    // attempt runs or the roam stops (the loop may come back to the old BSS).
    ieee80211_scan_entry* association_ref = nullptr;
    if (sta->Conn.AssocState == STA_ASSOC_STATE_ASSOCIATED) {
        c->ConnectionScanCount = 0;
        sta->Conn.AssocState = STA_AS_BETWEEN;
        // Clearing CurrentBss under the lock moves the association's reference into this variable,
        // so it must be released once below.
        association_ref = active_bss(port);
        sta->Conn.CurrentBss = nullptr;
        unlock(port);
        ieee80211_node* bss = vap->iv_bss;
        // Reassociation names the previous AP, so it is chosen while the link still stands or for
        // FT. A lost link leads to a plain association.
        if (association_ref && (still_associated || ft)) {
            c->Reassociate = 1;
            std::memcpy(c->PreviousBssid, ieee80211_scan_entry_bssid(association_ref), 6);
        }
        if (lost && !ft && association_ref) {
            ieee80211_chan* chan = wlan_scan_entry_channel(association_ref);
            // No deauthentication is sent on a channel marked passive-only, where a station may
            // not transmit unprompted. An unknown channel does not prevent it.
            if (bss && !(chan && wlan_chan_is_passive_only(chan)))
                wlan_mlme_deauth_request(vap, bss->ni_macaddr, kReasonUnspecified);
        }
        // FT keeps the old BSS running. For other roams it is stopped, and a disassociation is
        // indicated just when the link was lost.
        if (!ft) {
            PortStopBss(port, kBssStopReasonLost, FALSE);
            if (lost && association_ref)
                StaIndicateDisassociation(port, wlan_scan_entry_macaddr(association_ref), STA_ASSOC_UNREACHABLE);
        }
        // Leaving by target is not held against the old AP; other departures add one failure, read
        // and written under the entry lock.
        if (!targeted && association_ref) {
            wlan_scan_entry_lock(association_ref);
            wlan_scan_entry_set_assoc_fail_count(association_ref,
                                                      wlan_scan_entry_assoc_fail_count(association_ref) + 1);
            wlan_scan_entry_unlock(association_ref);
        }
    } else {
        sta->Conn.AssocState = STA_AS_BETWEEN;
        unlock(port);
    }
    if (old)
        wlan_scan_entry_reference_dec(old, "StaPerformRoam", __LINE__);
    ieee80211_scan_entry* fallback = association_ref;
    StaStartRoaming(port, reason);

    c->CandidateIndex = 0;
    // A remembered BSS has no list to search, so the target applies just to a list that was built.
    // If it is not found, index 0 starts with the first candidate.
    if (const UCHAR* target = StaFtRoamTarget(port); targeted && target && !remembered && count)
        c->CandidateIndex = target_index(port, target);
    ULONG status = STA_ASSOC_CANDIDATES_EXHAUSTED;
    bool started = false;
    for (;;) {
        ieee80211_scan_entry* entry = remembered ? remembered
                                      : c->CandidateIndex < count ? wlan_candidate_list_get(vap, c->CandidateIndex)
                                                                  : nullptr;
        // Reached when the list yields nothing: with count 0 the old BSS gets one attempt, then
        // the index becomes 1 and the loop ends. With two candidates, indexes 0 and 1 are tried
        // and the fallback is not used.
        if (!entry)
            entry = fallback;
        lock(port);
        // Tested before each attempt, because a disconnect can arrive while the lock is free; the
        // roam then ends as cancelled rather than exhausted.
        if (sta->Conn.ConnState != STA_CONN_STATE_CONNECTED) {
            unlock(port);
            status = STA_ASSOC_CANCELLED;
            break;
        }
        sta->Conn.AssocState = STA_AS_BETWEEN;
        unlock(port);
        StaFtChooseRoamAuth(port, entry);
        if (entry && StaStartAssociationProcess(port, entry) == NDIS_STATUS_SUCCESS) {
            started = true;
            break;
        }
        c->CandidateIndex++;
        // A remembered BSS is tried once, since advancing the index would select the same entry
        // again.
        if (!entry || remembered || c->CandidateIndex >= count)
            break;
    }
    if (association_ref)
        wlan_scan_entry_reference_dec(association_ref, "StaPerformRoam", __LINE__);
    // Once an association has started, its outcome is not reported here; this call closes the
    // roams in which no attempt could be started.
    if (!started)
        StaCompleteConnection(port, status, TRUE);
    return NDIS_STATUS_SUCCESS;
}
