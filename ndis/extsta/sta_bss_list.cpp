// The station's read side of the scan table and the link: the BSS list the
// operating system enumerates and its flush, the one RSSI-to-quality
// mapping, link speeds, the infrastructure association entry, link loss,
// the candidates' roam helpers and the companions' TSPEC requests.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_nlo.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/p2p/p2p_client_port.h"
#include "ndis/mp_status.h"
#include "ndis/port_bss_entry.h"
#include "ndis/p2p/port_roles.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_action.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/scan/ieee80211_candidate_aplist.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

constexpr ULONG kArrayHeader = 12;           // DOT11_BYTE_ARRAY before its bytes
constexpr ULONG kDefaultMaxAgeMs = 60000;
constexpr ULONG kAssocInfoListHeader = 16;
constexpr ULONG kAssocInfoEntry = 328;
// Both TSPEC layouts end in the same 50 bytes (two 16-bit values, eleven 32-bit ones, one 16-bit).
// The plain record has 8 single bytes before them, the packed one 9.
constexpr ULONG kTspecRecord = 58;
constexpr ULONG kTspecPacked = 59;
constexpr ULONGLONG kFailCountHoldMs = 8000;
// A link lost without a frame from the AP has no reason of its own: the
// unspecified one (the CCX layer's "association lost").
constexpr USHORT kLinkLostReason = 1;

using sta_conn::active_bss;
using sta_conn::conn;
using sta_conn::ctx;
using sta_conn::lock;
using sta_conn::now_ms;
using sta_conn::unlock;

void put64(UCHAR* p, ULONGLONG v) { std::memcpy(p, &v, 8); }

// One TSPEC into the protocol layer's record: `single` bytes to bytes
// 0..8, then the two 16-bit values, the eleven 32-bit ones and the last
// 16-bit value from `at`.
void to_tspec(const UCHAR* b, bool packed, ieee80211_wmm_tspec_desc* d)
{
    std::memset(d, 0, sizeof *d);
    UCHAR single[9] = {};
    if (packed) {
        std::memcpy(single, b, 9);
    } else {
        // The plain record carries no TSID: its first three bytes fill slots 0 to 2, the next five
        // fill slots 4 to 8, and slot 3 keeps its zero.
        std::memcpy(single, b, 3);
        std::memcpy(single + 4, b + 3, 5);
    }
    d->traffic_type = single[0];
    d->direction = single[1];
    d->user_priority = single[2];
    d->tsid = single[3];
    d->access_policy0 = single[4];
    d->access_policy1 = single[5];
    d->aggregation = single[6];
    d->apsd = single[7];
    d->ack_policy = single[8];
    const UCHAR* p = b + (packed ? 9 : 8);
    // Copied bytewise since the wide values may be unaligned; in the packed form they start at
    // offset 9.
    std::memcpy(&d->nominal_msdu_size, p, 2);
    std::memcpy(&d->max_msdu_size, p + 2, 2);
    // The table fixes the order in which the values arrive in the record, independent of how the
    // descriptor lays out its members. The eleven words occupy offsets 4 to 47 from p, which puts
    // the last value at 48.
    uint32_t* words[] = {&d->min_service_interval, &d->max_service_interval, &d->inactivity_interval,
                         &d->suspension_interval,  &d->service_start_time,   &d->min_data_rate,
                         &d->mean_data_rate,       &d->peak_data_rate,       &d->burst_size,
                         &d->delay_bound,          &d->min_phy_rate};
    for (int i = 0; i < 11; i++)
        std::memcpy(words[i], p + 4 + 4 * i, 4);
    std::memcpy(&d->surplus_bandwidth, p + 48, 2);
}

// Sends an ADDTS or DELTS to the current BSS. With no current BSS nothing
// reaches the protocol layer and the request is refused.
NDIS_STATUS send_tspec(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed, bool packed, bool add)
{
    *read = 0;
    *needed = 0;
    const ULONG size = packed ? kTspecPacked : kTspecRecord;
    // A short buffer reports the size it should have had; the bytes read stay zero until the
    // request is really about to be sent.
    if (length < size) {
        *needed = size;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    ieee80211_wmm_tspec_desc d;
    to_tspec((const UCHAR*)buffer, packed, &d);
    UCHAR bssid[6];
    lock(port);
    ieee80211_scan_entry* bss = active_bss(port);
    // The address is copied under the lock so that the send can run without the lock and without
    // touching the scan entry. Afterwards bss is only tested for null.
    if (bss)
        std::memcpy(bssid, ieee80211_scan_entry_bssid(bss), 6);
    unlock(port);
    if (!bss || !port->Vap)
        return NDIS_STATUS_FAILURE;
    *read = size;
    const int32_t s = add ? wlan_send_addts(port->Vap, bssid, &d) : wlan_send_delts(port->Vap, bssid, &d);
    // The voice admission state follows a request only once the protocol layer has accepted it; a
    // failed send leaves it alone and its status goes back to the caller.
    if (s == 0)
        StaCcxVoiceAdmission(port, d.user_priority, add);
    return (NDIS_STATUS)s;
}

int reset_fail_count(void*, ieee80211_scan_entry* se)
{
    StaResetEntryFailCount(se);
    return 0;
}

// The station's entry into the shared BSS entry writer.
void StaFillBssEntry(PORT_BSS_LIST* l, ieee80211_scan_entry* se, UCHAR* e, ULONG ie_room)
{
    PortBssFillEntry(l, se, e, ie_room);
}

}  // namespace

// Maps an adjusted RSSI to 0..100 in straight segments that never fall as the signal rises. On the
// default curve 7 gives 18, 8 gives 26 and 44 gives 98. The alternate curve rates weak signals
// lower: 5 gives 7, 15 gives 20, 25 gives 50, 26 gives 71 and 40 gives 90. The early returns leave
// -1 to 44 for the formulas, and none of them goes negative there, so the casts are sound.
ULONG StaLinkQualityOfRssi(LONG r, BOOLEAN alternate)
{
    if (r >= 45)
        return 100;
    if (r <= -2)
        return 0;
    if (!alternate)
        return (ULONG)(r <= 7 ? 2 * r + 4 : 2 * r + 10);
    if (r <= 5)
        return (ULONG)(r + 2);
    if (r <= 15)
        return (ULONG)(r + 5);
    if (r <= 25)
        return (ULONG)(2 * r);
    if (r <= 30)
        return (ULONG)(2 * r + 19);
    if (r <= 40)
        return (ULONG)(r + 50);
    return (ULONG)(2 * r + 10);
}

// Expects the port's RSSI adjustment to be included already. It also serves as the quality
// callback of the BSS list walk, so listed entries follow the same curve as other users of this
// mapping.
ULONG StaRssiToLinkQuality(MP_PORT* port, LONG rssi_plus_adjust)
{
    return StaLinkQualityOfRssi(rssi_plus_adjust, StaOf(port)->AltLinkQuality ? TRUE : FALSE);
}

/* ---- the BSS list ------------------------------------------------------------------------------------------- */

NDIS_STATUS StaEnumBssList(MP_PORT* port, PVOID array, ULONG length)
{
    if (length < kArrayHeader)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    auto* a = (UCHAR*)array;
    std::memset(a + kArrayHeader, 0, length - kArrayHeader);
    // Without a VAP there is no scan table to read; the list stays empty and the call still
    // succeeds.
    if (!port->Vap)
        return NDIS_STATUS_SUCCESS;
    STA_PORT* sta = StaOf(port);
    PORT_BSS_LIST w;
    PortBssListInit(&w, port, a + kArrayHeader, length - kArrayHeader);
    // These settings come after PortBssListInit so that the station's own values are the ones the
    // walk sees.
    w.RssiAdjust = sta->RssiAdjust;
    w.MaxAgeMs = PortBssMaxAgeSinceFullScan(port->Vap, kDefaultMaxAgeMs);
    w.SizeLimit = sta->Config.BssListSizeLimit;
    w.LockEntry = TRUE;
    w.Quality = StaRssiToLinkQuality;
    w.Fill = StaFillBssEntry;
    // Every entry stamped 0.1 s after the last scan began, when so configured.
    if (sta->Config.ScanTimeStamp)
        w.FixedHostTime = wlan_scan_get_start_systime(port->Vap) + 1000000;
    PortBssListWalk(&w);
    // Written counts the bytes that were stored, Total the bytes of the whole list; both are added
    // to what the header already holds.
    kdl_put_le32(a + 4, kdl_le32(a + 4) + w.Written);
    kdl_put_le32(a + 8, kdl_le32(a + 8) + w.Total);
    return w.Status;
}

NDIS_STATUS PortEnumBssList(MP_PORT* port, PVOID array, ULONG length)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_STA:
        // A station with this flag set reports success without touching the array, so the caller
        // sees an empty list if it cleared the counts beforehand.
        if (port->PrivateBssListFlag)
            return NDIS_STATUS_SUCCESS;
        return StaEnumBssList(port, array, length);
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP: {
        // These two results are dropped: MpMethodEnumBssList takes its sizes from the counts in
        // the array header.
        ULONG written = 0, needed = 0;
        return ApEnumBss(port, array, length, &written, &needed);
    }
    case MP_PORT_TYPE_WFD_DEVICE:
        return WfdEnumBssList(port, array, length);
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_P2P_DEVICE:
    case MP_PORT_TYPE_SECONDARY_STA: {
        ULONG written = 0, needed = 0;
        return P2pClientEnumBss(port, array, length, &written, &needed);
    }
    default: return NDIS_STATUS_INVALID_PARAMETER;
    }
}

NDIS_STATUS MpMethodEnumBssList(MP_PORT* port, PVOID buffer, ULONG, ULONG output_length, PULONG written, PULONG read,
                                PULONG needed)
{
    *written = 0;
    *read = 0;
    *needed = 0;
    // Anything shorter than the array header cannot even take the counts, so nothing is written.
    // The size asked for is 16, the same value that goes into the object header below.
    if (output_length < kArrayHeader) {
        *needed = 16;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    auto* a = (UCHAR*)buffer;
    a[0] = NDIS_OBJECT_TYPE_DEFAULT;
    a[1] = 1;
    kdl_put_le16(a + 2, 16);
    // Both counts must be zero before the call, since StaEnumBssList adds to them.
    kdl_put_le32(a + 4, 0);
    kdl_put_le32(a + 8, 0);
    // The sizes are worked out from the header whatever the status is, so an overflow still tells
    // the caller how much to provide. Counts of 500 and 900 bytes become 512 written and 912
    // needed once the array header is included.
    const NDIS_STATUS status = PortEnumBssList(port, buffer, output_length);
    *written = kdl_le32(a + 4) + kArrayHeader;
    *needed = kdl_le32(a + 8) + kArrayHeader;
    return status;
}

NDIS_STATUS Sta11FlushBssList(MP_PORT* port)
{
    STA_NLO_STATE* nlo = StaNloState(port);
    MP_ADAPTER* a = port->Adapter;
    // While a match-driven offload is active, the first flush is only noted in FlushDeferred and
    // the table keeps its entries. Another flush arriving with the note still set falls through
    // and empties the table at once.
    if (a && nlo && (nlo->Flags & STA_NLO_FLAG_MATCH_DRIVEN) && nlo->Active && !nlo->FlushDeferred) {
        nlo->FlushDeferred = 1;
        return NDIS_STATUS_SUCCESS;
    }
    if (port->Vap)
        wlan_scan_table_flush(port->Vap);
    return NDIS_STATUS_SUCCESS;
}

/* ---- association information ------------------------------------------------------------------------------ */

NDIS_STATUS Sta11EnumerateAssociationInfoInfra(MP_PORT* port, void* list, ULONG length)
{
    auto* l = (UCHAR*)list;
    lock(port);
    ieee80211_scan_entry* bss = active_bss(port);
    // The reference is taken before the port lock is dropped; without it the entry could go away
    // while its fields are being copied. Both the short-buffer and the normal path reach the
    // matching release at the end.
    if (bss)
        wlan_scan_entry_reference_inc(bss, "Sta11EnumerateAssociationInfoInfra", __LINE__);
    unlock(port);
    if (!bss) {
        kdl_put_le32(l + 4, 0);
        kdl_put_le32(l + 8, 0);
        return NDIS_STATUS_SUCCESS;
    }
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    // The total is 1 even when the entry does not fit. A complete answer needs 16 + 328 = 344
    // bytes.
    kdl_put_le32(l + 8, 1);
    if (length < kAssocInfoListHeader + kAssocInfoEntry) {
        kdl_put_le32(l + 4, 0);
        status = NDIS_STATUS_BUFFER_OVERFLOW;
    } else {
        UCHAR* e = l + kAssocInfoListHeader;
        std::memset(e, 0, kAssocInfoEntry);
        // The entry's own lock keeps its fields consistent with each other while they are copied.
        wlan_scan_entry_lock(bss);
        std::memcpy(e + 0, wlan_scan_entry_macaddr(bss), 6);
        std::memcpy(e + 6, ieee80211_scan_entry_bssid(bss), 6);
        kdl_put_le16(e + 12, ieee80211_scan_entry_capinfo(bss));
        kdl_put_le16(e + 14, ieee80211_scan_entry_beacon_interval(bss));
        kdl_put_le32(e + 276, ieee80211_scan_entry_assoc_state(bss));
        // Entries start at offset 16, so this 64-bit value lies at 304 in the list, a multiple of
        // 8.
        put64(e + 288, ieee80211_scan_entry_last_connect_time(bss));
        wlan_scan_entry_unlock(bss);
        // The association ID comes from the connect context, not from the scan entry, and is
        // reported as 0 when there is no context.
        kdl_put_le16(e + 272, ctx(port) ? ctx(port)->AssociationIdInfo : 0);
        kdl_put_le32(l + 4, 1);
    }
    wlan_scan_entry_reference_dec(bss, "Sta11EnumerateAssociationInfoInfra", __LINE__);
    return status;
}

NDIS_STATUS Sta11EnumAssociationInfo(MP_PORT* port, void* list, ULONG length)
{
    switch (StaOf(port)->Config.DesiredBssType) {
    case STA_BSS_TYPE_INFRASTRUCTURE: return Sta11EnumerateAssociationInfoInfra(port, list, length);
    case STA_BSS_TYPE_INDEPENDENT: return StaAdhocEnumAssociationInfo(port, list, length);
    // For any other BSS type the list is left untouched, counts included.
    default: return (NDIS_STATUS)0xC0000184;
    }
}

/* ---- link speeds ------------------------------------------------------------------------------------------- */

namespace {

// Covers both kinds of network: an infrastructure association or the ad hoc state that counts as
// connected.
bool link_up(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    return sta->Conn.AssocState == STA_ASSOC_STATE_ASSOCIATED || StaAdhocState(port) == 4;
}

ULONG link_speed(MP_PORT* port, bool rx) { return link_up(port) ? PortNodeLinkSpeed(port, rx) : 0; }

// Packs a kbit/s rate into one word: whole Mbit/s from 1000 up, otherwise kbit/s marked by bit 31.
// 54000 becomes 54, 5500 is cut to 5, and 500 becomes 0x800001F4. port_state_speed undoes this,
// apart from the lost fraction.
ULONG port_speed(ULONG kbps) { return kbps < 1000 ? kbps | 0x80000000u : kbps / 1000; }

}  // namespace

// Returns kbit/s. The rate kept for the node wins; only when it is zero is the VAP's link rate
// used, divided by 1000 to reach the same unit, so 6000000 gives 6000.
ULONG PortNodeLinkSpeed(MP_PORT* port, BOOLEAN rx)
{
    if (!port->Vap)
        return 0;
    const ULONG rate = rx ? HwGetNodeRxRate(port->Vap) : HwGetNodeTxRate(port->Vap);
    if (rate)
        return rate;
    uint32_t rx_rate = 0, tx_rate = 0;
    wlan_get_linkrate(port->Vap, &rx_rate, &tx_rate);
    return (rx ? rx_rate : tx_rate) / 1000;
}

ULONG Sta11GetRxLinkSpeed(MP_PORT* port) { return link_speed(port, true); }
ULONG Sta11GetTxLinkSpeed(MP_PORT* port) { return link_speed(port, false); }

ULONG PortGetRxLinkSpeed(MP_PORT* port)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_STA: return port_speed(Sta11GetRxLinkSpeed(port));
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP: return port_speed(ApGetRxLinkSpeed(port));
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_SECONDARY_STA: return port_speed(P2pClientGetRxLinkSpeed(port));
    // Port types without a link speed of their own yield a plain 0, without the kbit/s flag that
    // port_speed would set for a zero rate.
    default: return 0;
    }
}

ULONG PortGetTxLinkSpeed(MP_PORT* port)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_STA: return port_speed(Sta11GetTxLinkSpeed(port));
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP: return port_speed(ApGetTxLinkSpeed(port));
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_SECONDARY_STA: return port_speed(P2pClientGetTxLinkSpeed(port));
    default: return 0;
    }
}

// A link-speed word in kbit/s: Mbit/s words times 1000, a word below 1 Mbit/s
// (kbit/s with bit 31 set) without its flag.
static ULONGLONG port_state_speed(ULONG word)
{
    // 54 gives 54000 and 0x800001F4 gives 500. Widening before the multiplication keeps the
    // product from being cut to 32 bits.
    return (word & 0x80000000u) ? (ULONGLONG)(word & 0x7FFFFFFFu) : (ULONGLONG)word * 1000;
}

static void put_le64(UCHAR* b, ULONGLONG v)
{
    kdl_put_le32(b, (uint32_t)v);
    kdl_put_le32(b + 4, (uint32_t)(v >> 32));
}

// Fills the record from offset 4 on, transmit speed before receive speed; the first four bytes
// belong to the caller. The speeds are queried even when connected is false.
void PortWriteState(MP_PORT* port, PVOID record, BOOLEAN connected)
{
    auto* b = (UCHAR*)record;
    kdl_put_le32(b + 4, connected ? 1 : 0);
    put_le64(b + 8, port_state_speed(PortGetTxLinkSpeed(port)));
    put_le64(b + 16, port_state_speed(PortGetRxLinkSpeed(port)));
}

/* ---- link state and loss ----------------------------------------------------------------------------------- */

void StaSetLinkState(MP_PORT* port, ULONG speed) { MpIndicateLinkState(port, speed, speed); }

NDIS_STATUS Sta11OnLinkLost(MP_PORT* port)
{
    if (!port)
        return NDIS_STATUS_INVALID_PARAMETER;
    lock(port);
    // The state is sampled under the lock and acted on after it is released, so the indications
    // below do not run with the port lock held.
    const bool joining = conn(port).AssocState == STA_AS_JOINING;
    unlock(port);
    // A join in progress ends as a cancelled connection, but only if its start was indicated, so
    // that no completion appears without a start. A join not yet indicated passes silently, and in
    // any other state the CCX layer is told of the loss.
    if (joining && StaConnectionStartIndicated(port))
        StaIndicateConnectionCompletion(port, STA_ASSOC_CANCELLED);
    else if (!joining)
        StaCcxLinkLost(port, kLinkLostReason);
    return NDIS_STATUS_SUCCESS;
}

// True for an infrastructure port that has begun connecting and is either idle between attempts or
// associated but in need of a roam. A join under way gives FALSE, as does the ad hoc type.
BOOLEAN StaIsConnectionPending(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    if (sta->Config.DesiredBssType == STA_BSS_TYPE_INDEPENDENT || sta->Conn.ConnState < STA_CS_CONNECTING)
        return FALSE;
    if (sta->Conn.AssocState == STA_AS_IDLE)
        return TRUE;
    STA_SCAN_STATE* d = StaScanState(port);
    return sta->Conn.AssocState == STA_ASSOC_STATE_ASSOCIATED && d && d->ScanRoamNeeded ? TRUE : FALSE;
}

/* ---- candidates for roaming ------------------------------------------------------------------------------- */

BOOLEAN StaHasBetterCandidate(MP_PORT* port)
{
    STA_SCAN_STATE* d = StaScanState(port);
    if (!d || !d->ScanRoamNeeded || !port->Vap)
        return FALSE;
    lock(port);
    // With beacons lost or no association, the candidate list is built with the strict arguments;
    // otherwise the station is still served and the other pair is used.
    const bool strict = d->BeaconLostFound || d->NotAssociated;
    ieee80211_scan_entry* current = active_bss(port);
    unlock(port);
    if (StaBuildCandidates(port, strict ? TRUE : FALSE, strict ? 0 : 2) != NDIS_STATUS_SUCCESS)
        return FALSE;
    // The current entry is used for a pointer comparison alone and is not dereferenced after the
    // unlock. The head of the list must be read before StaFreeCandidates runs. If there is no
    // current BSS, a candidate at the head counts as better.
    const bool better = wlan_candidate_list_count(port->Vap) != 0 && wlan_candidate_list_get(port->Vap, 0) != current;
    StaFreeCandidates(port);
    return better ? TRUE : FALSE;
}

// Forgives a BSS its earlier association failures once the connection has lasted. The count is
// kept up to and including 8000 ms after the last connect, so an AP that accepts and soon drops
// the station does not get a fresh start.
void StaClearFailCountAfterConnect(MP_PORT* port)
{
    STA_CONNECT_CONTEXT* c = ctx(port);
    ieee80211_scan_entry* bss = active_bss(port);
    if (!c || !c->AssociatedOnce || !bss)
        return;
    const ULONGLONG last = ieee80211_scan_entry_last_connect_time(bss);
    if (now_ms() - last <= kFailCountHoldMs)
        return;
    StaResetEntryFailCount(bss);
    // Makes the reset happen once; later calls return early until AssociatedOnce is set again.
    c->AssociatedOnce = 0;
}

void StaResetEntryFailCount(ieee80211_scan_entry* se) { wlan_scan_entry_set_assoc_fail_count(se, 0); }

// Visits every entry the table iterator delivers; without a VAP there is nothing to reset.
void StaResetAllFailCounts(MP_PORT* port)
{
    if (port->Vap)
        wlan_scan_table_iterate(port->Vap, reset_fail_count, nullptr);
}

/* ---- TSPEC requests ------------------------------------------------------------------------------------------ */

NDIS_STATUS Sta11SendAddtsA(MP_PORT* port, PVOID b, ULONG n, PULONG r, PULONG need)
{
    return send_tspec(port, b, n, r, need, false, true);
}
NDIS_STATUS Sta11SendDeltsA(MP_PORT* port, PVOID b, ULONG n, PULONG r, PULONG need)
{
    return send_tspec(port, b, n, r, need, false, false);
}
NDIS_STATUS Sta11SendAddtsB(MP_PORT* port, PVOID b, ULONG n, PULONG r, PULONG need)
{
    return send_tspec(port, b, n, r, need, true, true);
}
NDIS_STATUS Sta11SendDeltsB(MP_PORT* port, PVOID b, ULONG n, PULONG r, PULONG need)
{
    return send_tspec(port, b, n, r, need, true, false);
}
