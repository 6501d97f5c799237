// The station's network-list offload: the list the operating system installs,
// the channels its scans visit, the offload scan's fast-then-slow schedule,
// the beacons matched against the list and what is reported of a match.
#include "ndis/extsta/sta_nlo.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_named_events.h"
#include "ndis/mp_scan.h"
#include "ndis/mp_status.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

using sta_conn::lock;
using sta_conn::unlock;

constexpr ULONG kTagStation = KEL_POOL_TAG("RtlS");
constexpr NDIS_STATUS kStatusNloChanged = (NDIS_STATUS)0x40030023;
// Returned by StaStartNloScan while the offload is marked stopped; StaNloTimer takes it as a
// reason to try again one period later.
constexpr NDIS_STATUS kMediumInUse = (NDIS_STATUS)0xC0232001;
// Scan priorities: the fast one applies while Iteration is below FastIterations, the slow one from
// then on.
constexpr int32_t kPriorityFast = 3;
constexpr int32_t kPrioritySlow = 2;
constexpr ULONG kPhyInfoOffset = 36;

// The list record: the header, ulFlags, the schedule, the count, the entries.
constexpr ULONG kListFlags = 4;
// The two periods are in seconds in the list and are multiplied by 1000 when stored.
constexpr ULONG kListFastPeriod = 8;
constexpr ULONG kListFastIterations = 12;
constexpr ULONG kListSlowPeriod = 16;
constexpr ULONG kListCount = 20;
constexpr ULONG kListEntries = 24;
// An entry's four channel hints {PHY type, channel} after the SSID, cipher
// and algorithm.
constexpr ULONG kEntryHints = 44;
constexpr ULONG kHintCount = 4;
// Each hint is two 32-bit values with the channel second, so the channel of hint h sits at 44 + 8h
// + 4 in its entry: 48, 56, 64 and 72.
constexpr ULONG kHintSize = 8;


// Channels every offload scan visits after the hints: 2.4 GHz, then 5 GHz.
constexpr uint32_t kDefaultChannels[38] = {1,  2,  3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,
                                           14, 36, 40,  44,  48,  52,  56,  60,  64,  100, 104, 108, 112,
                                           116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161, 165};

ULONG u32(const UCHAR* p)
{
    // Copied bytewise because the list and its entries are plain byte arrays with no promised
    // alignment.
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

ieee80211_radio* radio_of(MP_PORT* port) { return (ieee80211_radio*)port->DeviceHandle; }

bool connected(MP_PORT* port)
{
    // Reads two fields that have to agree, so the caller holds the port lock. Any ConnState above
    // 1 counts, provided the association is complete.
    const STA_CONNECTION& c = StaOf(port)->Conn;
    return c.ConnState > 1 && c.AssocState == STA_ASSOC_STATE_ASSOCIATED;
}

void signal_slot(MP_PORT* port, ULONG slot)
{
    if (port->NotificationEvents[slot].Handle && port->NotificationEvents[slot].Event)
        KeSetEvent((PKEVENT)port->NotificationEvents[slot].Event, 0, FALSE);
}

struct ChannelList {
    // Only the first count elements are meaningful; the rest are never set. The order of insertion
    // is the order in which the scan gets the channels.
    uint32_t channels[STA_NLO_MAX_CHANNELS];
    ULONG count = 0;
};

// Adds a channel once; false when the list is full.
bool add_channel(ChannelList& l, uint32_t channel)
{
    // Duplicates are looked for before the size check, so a channel already present gives true
    // even when the list is full.
    for (ULONG i = 0; i < l.count; i++)
        if (l.channels[i] == channel)
            return true;
    if (l.count >= STA_NLO_MAX_CHANNELS)
        return false;
    l.channels[l.count++] = channel;
    return true;
}

bool channel_listed(const STA_NLO_STATE* nlo, uint32_t channel, ULONG* index)
{
    // Both callers hold the port lock, since an install replaces this array. The index is written
    // only when the channel is found.
    for (ULONG i = 0; i < nlo->ChannelCount; i++)
        if (nlo->Channels[i] == channel) {
            *index = i;
            return true;
        }
    return false;
}

void arm(STA_NLO_STATE* nlo, ULONG ms) { MpTimerSet(&nlo->Timer, ms); }

ULONG next_period(const STA_NLO_STATE* nlo)
{
    // Iteration starts at 1, so with FastIterations 3 the values 1 and 2 choose the fast period
    // and 3 the slow one. Callers hold the port lock.
    return nlo->Iteration < nlo->FastIterations ? nlo->FastPeriodMs : nlo->SlowPeriodMs;
}

// The station is connected: the companion hears of it when asked, and the
// offload's scan results are no longer kept for it.
void connection_seen(MP_PORT* port, STA_NLO_STATE* nlo, bool tell)
{
    // Takes the port lock itself, so callers must have released it. The event is set outside the
    // lock; clearing MatchPending afterwards keeps the next beacon in StaNloBeaconMatch from
    // signalling it again.
    if (tell)
        StaSignalNloConnectedEvent(port);
    lock(port);
    if (tell)
        nlo->MatchPending = 0;
    nlo->ResultsConsumed = 1;
    unlock(port);
}

void StaNloTimer(PVOID, PVOID context, PVOID, PVOID)
{
    auto* port = (MP_PORT*)context;
    STA_NLO_STATE* nlo = StaNloState(port);
    if (!nlo)
        return;
    // The schedule is sampled under the lock and the scan started without it, because
    // StaStartNloScan takes the same lock.
    lock(port);
    const bool active = nlo->Active != 0;
    const bool fast = nlo->Iteration < nlo->FastIterations;
    const ULONG period = next_period(nlo);
    unlock(port);
    // Re-arms only when the start was refused. After a success the next arming comes from
    // StaOnNloScanComplete, or from StaStartNloScan itself. An inactive list lets the schedule end
    // here.
    if (active && StaStartNloScan(port, fast ? kPriorityFast : kPrioritySlow) != NDIS_STATUS_SUCCESS)
        arm(nlo, period);
}

}  // namespace

/* ---- start and free --------------------------------------------------------------------------- */

NDIS_STATUS StaInitNloScan(MP_PORT* port)
{
    // A second call keeps the existing state, with its timer and any installed list.
    if (StaNloState(port))
        return NDIS_STATUS_SUCCESS;
    auto* nlo = (STA_NLO_STATE*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, sizeof(STA_NLO_STATE),
                                                        kTagStation, NormalPoolPriority, __FILE__, __LINE__, 0);
    if (!nlo)
        return NDIS_STATUS_RESOURCES;
    NdisZeroMemory(nlo, sizeof *nlo);
    if (MpTimerCreate(port->MiniportAdapterHandle, &nlo->Timer, StaNloTimer, port) != NDIS_STATUS_SUCCESS) {
        kdl_os_mem_free_tracked(nlo);
        return NDIS_STATUS_RESOURCES;
    }
    // Prepares the request that later installs hand to StaBuildScanParams: infrastructure
    // networks, automatic scan type and the broadcast address as BSSID, which means any BSS.
    UCHAR* r = nlo->ScanRequest;
    const ULONG bss_type = STA_BSS_TYPE_INFRASTRUCTURE, scan_type = DOT11_SCAN_TYPE_AUTO, phy = kPhyInfoOffset;
    std::memcpy(r + DOT11_SCAN_BSS_TYPE, &bss_type, 4);
    std::memset(r + DOT11_SCAN_BSSID, 0xFF, 6);
    std::memcpy(r + DOT11_SCAN_TYPE, &scan_type, 4);
    std::memcpy(r + DOT11_SCAN_PHY_INFOS_OFFSET, &phy, 4);
    nlo->ScanRequestLength = STA_NLO_REQUEST_SIZE;
    // A missing requestor id doesn't fail the start: 0 stands for none, and StaFreeNloScan then
    // has nothing to give back.
    if (port->Vap && wlan_scan_get_requestor_id(port->Vap, "ExtStaProfile", &nlo->Requestor) != 0)
        nlo->Requestor = 0;
    // Stored only when the state is complete, because the other routines take a non-null NloState
    // as ready for use.
    StaOf(port)->NloState = nlo;
    return NDIS_STATUS_SUCCESS;
}

void StaFreeNloScan(MP_PORT* port)
{
    STA_NLO_STATE* nlo = StaNloState(port);
    if (!nlo)
        return;
    // The requestor id goes back through the vap, so this runs before the vap is deleted;
    // StaTerminatePort keeps that order.
    if (port->Vap && nlo->Requestor)
        wlan_scan_clear_requestor_id(port->Vap, nlo->Requestor);
    // The timer goes before the state, because its callback reads that state. The port's pointer
    // is then cleared before the memory is freed, so later calls find no offload.
    if (nlo->Timer)
        MpTimerFree(&nlo->Timer);
    PortFreeScanParams(port, &nlo->ScanParams);
    StaOf(port)->NloState = nullptr;
    kdl_os_mem_free_tracked(nlo);
}

/* ---- installing ------------------------------------------------------------------------------- */

NDIS_STATUS StaBuildNloChannelList(MP_PORT* port, MP_SCAN_PARAMS* params, STA_NLO_STATE* nlo)
{
    // Built aside: the receive path reads the installed list under the lock.
    ieee80211_radio* ic = radio_of(port);
    static_assert(sizeof(ChannelList::channels) == sizeof(nlo->Channels));
    ChannelList l;
    // The hints are copied out so that the radio lookups below run without the lock. They are
    // stored flat, with entry 2's hint 1 at index 9. At 128 entries the copy takes 128 x 4 x 4 =
    // 2048 bytes of stack.
    lock(port);
    const ULONG entries = nlo->EntryCount;
    ULONG hints[STA_NLO_MAX_ENTRIES * kHintCount];
    for (ULONG e = 0; e < entries; e++)
        for (ULONG h = 0; h < kHintCount; h++)
            hints[e * kHintCount + h] = u32(nlo->Entries[e] + kEntryHints + h * kHintSize + 4);
    unlock(port);
    for (ULONG i = 0; ic && i < entries * kHintCount; i++) {
        // A zero hint is an unused slot. A hinted channel the radio doesn't know is left out, so a
        // list can't send the scan to a channel the hardware lacks.
        if (!hints[i])
            continue;
        const ieee80211_chan* c = ieee80211_chan_lookup_ieee_mode(ic, (int)hints[i], 0);
        if (c)
            add_channel(l, (uint32_t)wlan_chan_ieee_number(c));
    }
    for (uint32_t channel : kDefaultChannels)
        add_channel(l, channel);
    // The radio's own channels come last and add only what the hints and defaults lacked. A
    // negative count adds nothing, and the first channel that doesn't fit ends the loop.
    if (ic) {
        ieee80211_chan* list[STA_NLO_MAX_CHANNELS];
        int32_t n = wlan_get_channel_list(ic, 0, list, STA_NLO_MAX_CHANNELS);
        for (int32_t i = 0; i < n && i < (int32_t)STA_NLO_MAX_CHANNELS; i++)
            if (!add_channel(l, (uint32_t)wlan_chan_ieee_number(list[i])))
                break;
    }
    // Array and count change under one hold of the lock, so StaNloBeaconMatch never pairs the new
    // count with old channels.
    lock(port);
    std::memcpy(nlo->Channels, l.channels, sizeof l.channels);
    nlo->ChannelCount = l.count;
    unlock(port);
    // The scan parameters point into nlo instead of holding a copy, so nlo has to outlive them,
    // and a later install changes the channels they refer to.
    params->Params.chan_list = nlo->Channels;
    params->Params.num_channels = (int32_t)l.count;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaSetOffloadNetworkList(MP_PORT* port, const UCHAR* list, ULONG length)
{
    // Installs a list, or removes the present one when the count is 0. The length must cover the
    // 24-byte header before the count can be read.
    STA_NLO_STATE* nlo = StaNloState(port);
    STA_SCAN_STATE* s = StaScanState(port);
    if (!nlo || !s || length < kListEntries)
        return NDIS_STATUS_FAILURE;
    lock(port);
    // Disarmed first, so that StaNloMatchTermination returns 0 while the list is being changed.
    nlo->TerminationArmed = 0;
    const bool running = nlo->ScanRunning != 0;
    unlock(port);
    const ULONG count = u32(list + kListCount);
    if (!count) {
        if (running) {
            MpTimerCancel(&nlo->Timer);
            StaCancelPortScans(port, STA_CANCEL_OFFLOAD);
        }
        lock(port);
        // The stopped flag makes StaStartNloScan refuse, which covers a timer callback that had
        // already passed its own check of Active.
        s->Flags = (s->Flags & ~STA_SCAN_NLO_RUNNING) | STA_SCAN_NLO_STOPPED;
        nlo->Active = 0;
        nlo->Woken = 0;
        nlo->MatchPending = 0;
        nlo->ResultsConsumed = 1;
        unlock(port);
        // Cancelled again even after a running scan was stopped: until Active was cleared above,
        // the completion of that scan could arm the timer once more. When no scan ran, this is the
        // only cancel.
        MpTimerCancel(&nlo->Timer);
        return NDIS_STATUS_SUCCESS;
    }
    // The table holds 128 networks; a longer list is refused whole.
    if (count > STA_NLO_MAX_ENTRIES || (ULONGLONG)kListEntries + (ULONGLONG)count * STA_NLO_ENTRY_SIZE > length)
        return NDIS_STATUS_INVALID_DATA;
    const ULONG flags = u32(list + kListFlags);
    // All checks are done by now, so a refused list leaves the installed one in place. The new
    // list and its schedule are swapped in under one hold of the lock.
    lock(port);
    nlo->Active = 1;
    nlo->MatchPending = 1;
    nlo->ResultsConsumed = 0;
    s->Flags &= ~STA_SCAN_NLO_STOPPED;
    nlo->RequestId = port->CurrentOidRequest ? (ULONGLONG)(uintptr_t)port->CurrentOidRequest->RequestId : 0;
    nlo->Flags = flags;
    nlo->FastPeriodMs = u32(list + kListFastPeriod) * 1000;
    nlo->SlowPeriodMs = u32(list + kListSlowPeriod) * 1000;
    // Counting from 1 fits the first arming below, which has already used up one fast period.
    nlo->Iteration = 1;
    nlo->FastIterations = u32(list + kListFastIterations);
    nlo->EntryCount = count;
    std::memcpy(nlo->Entries, list + kListEntries, count * STA_NLO_ENTRY_SIZE);
    // The marks are kept by entry and channel index, so those of the previous list would point at
    // the wrong networks.
    std::memset(nlo->MatchedEntries, 0, sizeof nlo->MatchedEntries);
    std::memset(nlo->MatchedChannels, 0, sizeof nlo->MatchedChannels);
    unlock(port);

    // The old parameters are released and cleared before being rebuilt. The channel list is built
    // after StaBuildScanParams so that its channels are the ones that stay in the parameters.
    PortFreeScanParams(port, &nlo->ScanParams);
    NdisZeroMemory(&nlo->ScanParams, sizeof nlo->ScanParams);
    NDIS_STATUS status = StaBuildScanParams(port, &nlo->ScanParams, nlo->ScanRequest, nlo->ScanRequestLength,
                                            kPriorityFast, TRUE, nullptr);
    if (status == NDIS_STATUS_SUCCESS)
        status = StaBuildNloChannelList(port, &nlo->ScanParams, nlo);
    if (flags & STA_NLO_FLAG_MATCH_DRIVEN) {
        lock(port);
        nlo->Woken = 0;
        unlock(port);
    } else if (HwGetWowHostState(port->Hw)) {
        // Gives the hardware the header and exactly the counted entries; bytes beyond them in the
        // caller's buffer are left out.
        HwSetNloProfile(port->Hw, list, kListEntries + STA_NLO_ENTRY_SIZE * count);
    }
    // Nothing else starts the schedule: the first offload scan follows the fast period.
    if (status == NDIS_STATUS_SUCCESS)
        arm(nlo, (ULONG)u32(list + kListFastPeriod) * 1000);
    return status;
}

/* ---- the schedule ----------------------------------------------------------------------------- */

NDIS_STATUS StaStartNloScan(MP_PORT* port, int32_t priority)
{
    STA_NLO_STATE* nlo = StaNloState(port);
    STA_SCAN_STATE* s = StaScanState(port);
    if (!nlo || !s || !port->Vap)
        return NDIS_STATUS_FAILURE;
    lock(port);
    if (s->Flags & STA_SCAN_NLO_STOPPED) {
        unlock(port);
        return kMediumInUse;
    }
    // Marked as running before the scan is requested. A completion that arrives before
    // wlan_scan_start returns then clears the marks; set afterwards, they would stay on with no
    // scan behind them.
    nlo->ScanRunning = 1;
    s->Flags |= STA_SCAN_NLO_RUNNING;
    unlock(port);
    uint32_t id = 0;
    if (wlan_scan_start(port->Vap, &nlo->ScanParams.Params, nlo->Requestor, priority, &id) != 0) {
        // A failed start is undone and retried after the fast period. Success is returned because
        // the timer is already armed here; an error would make StaNloTimer arm it a second time.
        lock(port);
        nlo->ScanRunning = 0;
        s->Flags &= ~STA_SCAN_NLO_RUNNING;
        const ULONG fast = nlo->FastPeriodMs;
        unlock(port);
        arm(nlo, fast);
        return NDIS_STATUS_SUCCESS;
    }
    lock(port);
    nlo->ScanId = id;
    unlock(port);
    return NDIS_STATUS_SUCCESS;
}

void StaOnNloScanComplete(MP_PORT* port, ULONG)
{
    STA_NLO_STATE* nlo = StaNloState(port);
    STA_SCAN_STATE* s = StaScanState(port);
    if (!nlo || !s)
        return;
    lock(port);
    s->Flags &= ~STA_SCAN_NLO_RUNNING;
    nlo->ScanRunning = 0;
    nlo->ScanId = 0;
    const bool active = nlo->Active != 0;
    ULONG period = 0;
    if (active) {
        // The period is chosen before the step advances. With FastIterations 3, the install arms a
        // fast period, the first and second completions arm fast ones too, and the third arms the
        // slow one, so three scans follow a fast period. Iteration stops at FastIterations and
        // can't run past it.
        period = next_period(nlo);
        if (nlo->Iteration < nlo->FastIterations)
            nlo->Iteration++;
    }
    unlock(port);
    MpClearPendingScanFlags(port->Adapter);
    // Armed from the completion, so the period is the gap between the end of one scan and the
    // start of the next. A list removed during the scan is no longer active and ends the schedule.
    if (active)
        arm(nlo, period);
}

void StaOnNloScanStarted(MP_PORT* port) { PortCallLocked(port->Adapter, FALSE); }

void StaOnNloScanPreempted(MP_PORT* port) { MpClearPendingScanFlags(port->Adapter); }

/* ---- matching and reporting ------------------------------------------------------------------- */

BOOLEAN StaIsNloMatchPending(MP_PORT* port)
{
    STA_NLO_STATE* nlo = StaNloState(port);
    // Takes no lock itself: the callers here already hold the port lock, and taking it again would
    // deadlock. It is true only for an active, match-driven list on capable hardware whose match
    // is still awaited.
    return nlo && HwWowOffloadSupported(port->Hw) && (nlo->Flags & STA_NLO_FLAG_MATCH_DRIVEN) && nlo->Active &&
                   nlo->MatchPending
               ? TRUE
               : FALSE;
}

void StaNloBeaconMatch(MP_PORT* port, ieee80211_scan_entry* entry, int flag)
{
    STA_NLO_STATE* nlo = StaNloState(port);
    ieee80211_radio* ic = radio_of(port);
    if (!nlo || !entry || !ic || !ic->ic_curchan)
        return;
    lock(port);
    // Once connected, no matching is done. The pending state is read under the lock, which is then
    // released because connection_seen takes it.
    if (connected(port)) {
        const bool pending = StaIsNloMatchPending(port) != FALSE;
        unlock(port);
        connection_seen(port, nlo, pending);
        return;
    }
    uint8_t ssid_length = 0;
    const uint8_t* ssid = wlan_scan_entry_ssid(entry, &ssid_length);
    // Only calls with a nonzero flag are compared, which for sta_scan_entry_update means its
    // created argument. Entries with no SSID or an empty one are skipped, since there is no name
    // to compare.
    bool look = nlo->Active && ssid && ssid_length && flag && !(nlo->Flags & STA_NLO_FLAG_NO_SSID_MATCH);
    // A match-driven list whose match is no longer pending is looked at only after a wake-up and
    // while the port has a scan of its own.
    if (look && (nlo->Flags & STA_NLO_FLAG_MATCH_DRIVEN) && !StaIsNloMatchPending(port)) {
        STA_SCAN_STATE* s = StaScanState(port);
        look = nlo->Woken && s && MpScanIdRead(&s->PortScanId) != 0;
    }
    bool matched = false;
    // This is the channel the radio is on now, not one read from the scan entry.
    const uint32_t current = (uint32_t)wlan_chan_ieee_number(ic->ic_curchan);
    const ULONG count = nlo->EntryCount < STA_NLO_MAX_ENTRIES ? nlo->EntryCount : STA_NLO_MAX_ENTRIES;
    for (ULONG i = 0; look && i < count && !matched; i++) {
        const UCHAR* e = nlo->Entries[i];
        // Lengths are compared first, so "Home" doesn't match "HomeGuest", and the byte comparison
        // covers only the beacon's own length.
        if (u32(e + STA_NLO_ENTRY_SSID_LENGTH) != ssid_length ||
            std::memcmp(e + STA_NLO_ENTRY_SSID, ssid, ssid_length) != 0)
            continue;
        nlo->MatchedEntries[i] = 1;
        ULONG at = 0;
        if (channel_listed(nlo, current, &at))
            nlo->MatchedChannels[at] = 1;
        // The first matching entry ends the loop, so one beacon marks one entry and causes at most
        // one indication.
        matched = true;
    }
    unlock(port);
    // Indicated after the lock is released, so that whatever the indication sets off can take it.
    // No buffer goes with it; the status only says that something matched.
    if (matched)
        MpIndicateStatus(port, kStatusNloChanged, nullptr, nullptr, 0);
}

int32_t StaNloMatchTermination(void* context)
{
    auto* port = (MP_PORT*)context;
    STA_NLO_STATE* nlo = StaNloState(port);
    if (!nlo)
        return 0;
    int32_t stop = 0;
    lock(port);
    // Walks the entries in list order; the first matched one ends the scan. An unmatched entry
    // before it holds the scan open while one of its hinted channels is unmarked. With A hinting
    // channel 36 and B matched on 6, A keeps the scan going until 36 is marked; if A has no hints,
    // B's match stops it. With no match at all the result is 0.
    if (nlo->TerminationArmed && StaIsNloMatchPending(port)) {
        const ULONG count = nlo->EntryCount < STA_NLO_MAX_ENTRIES ? nlo->EntryCount : STA_NLO_MAX_ENTRIES;
        bool walking = true;
        for (ULONG i = 0; walking && i < count; i++) {
            if (nlo->MatchedEntries[i]) {
                stop = 1;
                break;
            }
            for (ULONG h = 0; walking && h < kHintCount; h++) {
                const ULONG hint = u32(nlo->Entries[i] + kEntryHints + h * kHintSize + 4);
                ULONG at = 0;
                if (hint && channel_listed(nlo, hint, &at) && !nlo->MatchedChannels[at])
                    walking = false;   // a hinted channel still to be seen: keep scanning
            }
        }
    }
    unlock(port);
    return stop;
}

void StaNloOnConnectionCompletion(MP_PORT* port)
{
    STA_NLO_STATE* nlo = StaNloState(port);
    if (!nlo)
        return;
    lock(port);
    // Unlike the roaming case below, a match already cleared doesn't matter here: an active,
    // match-driven list is enough for the connected event.
    const bool tell = (nlo->Flags & STA_NLO_FLAG_MATCH_DRIVEN) && nlo->Active;
    unlock(port);
    connection_seen(port, nlo, tell && HwWowOffloadSupported(port->Hw));
}

void StaNloOnRoamingCompletion(MP_PORT* port)
{
    STA_NLO_STATE* nlo = StaNloState(port);
    if (!nlo)
        return;
    lock(port);
    // Signals only while a match is still pending, so a roam after the connection was already
    // reported sets no further event. The results are marked consumed either way.
    const bool tell = StaIsNloMatchPending(port) != FALSE;
    unlock(port);
    connection_seen(port, nlo, tell);
}

void StaSignalNloMatchEvent(MP_PORT* port) { Sta11SignalWowEvent(port); }

void StaSignalNloNoMatchEvent(MP_PORT* port) { signal_slot(port, MP_EVENT_NLO_NO_MATCH); }

void StaSignalNloConnectedEvent(MP_PORT* port) { signal_slot(port, MP_EVENT_NLO_CONNECTED); }

void StaSignalRoamRetryEvent(MP_PORT* port) { signal_slot(port, MP_EVENT_ROAM_RETRY); }
