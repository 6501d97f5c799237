// The station's judgement of its link: roam thresholds by roaming profile
// and channel, the link-quality indication in 20-point bands, the link
// state with the current rates, and the PMKID candidates of RSNA
// connections.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_status.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_candidate_aplist.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

// Judges the link and reports on it. Thresholds come from the built-in profiles or from the custom
// row, which is initialised first and then overlaid with registry values; StaGetRoamThresholds
// picks the entry and StaLinkQualityOk holds the measured RSSI against it. Separately,
// StaUpdateLinkQuality turns RSSI into a percentage and sends it on through StaIndicateLinkQuality
// when its band changes. The PMKID path builds a candidate list under the port lock, compares it
// with the list last stored and indicates it if it differs.
constexpr ULONG kTagRtlS = KEL_POOL_TAG("RtlS");
constexpr const char* kSource = "..\\Sta_Roam.c";
constexpr ULONG kGroups = 7;
constexpr ULONG kProfileCustom = 6;
constexpr ULONG kProfileDefault = 3;
constexpr ULONG kAuthRsna = 6;
// The test uses <=, so a call 119999 ms after the last listing is still refused and one at 120000
// ms goes through.
constexpr ULONGLONG kPmkidIntervalMs = 119999;
// 12 bytes of header, count and offset, then a 6-byte peer address and 1 byte of quality: 12 + 6 +
// 1 = 19.
constexpr ULONG kLinkQualityRecord = 19;
constexpr ULONG kPmkidHeader = 12;
// A 6-byte BSSID, 2 bytes of padding and 4 bytes of flags, which therefore start at byte 8 of the
// entry.
constexpr ULONG kPmkidEntry = 12;
constexpr ULONG kMaxPmkid = 3;
constexpr ULONG kAdhocRunning = 4;

// Group offsets in registry group 2.
constexpr ULONG kG2RssiA = 8, kG2RssiB = 12, kG2RssiBOnly = 16, kG2RateA = 20, kG2RateB = 24, kG2RateBOnly = 28;

// Profiles 1..5, seven groups each of {RSSI, rate kbit/s, urgent}.
const STA_ROAM_THRESHOLDS kProfiles[5][kGroups] = {
    {{7, 6000, 0}, {7, 1000, 0}, {8, 1000, 0}, {8, 1000, 0}, {8, 1000, 0}, {4, 6000, 0}, {4, 6000, 0}},
    {{16, 12000, 0}, {12, 5000, 0}, {14, 12000, 0}, {16, 12000, 0}, {16, 12000, 0}, {16, 6000, 0}, {16, 6000, 0}},
    {{24, 24000, 0}, {24, 5000, 0}, {24, 24000, 0}, {24, 24000, 0}, {24, 54000, 0}, {24, 12000, 0}, {24, 68000, 0}},
    {{27, 36000, 1}, {29, 5000, 1}, {30, 36000, 1}, {29, 67000, 1}, {31, 70000, 1}, {29, 45000, 1}, {31, 90000, 1}},
    {{35, 36000, 1}, {35, 5000, 1}, {35, 36000, 1}, {37, 75000, 1}, {37, 90000, 1}, {34, 68000, 1}, {34, 93000, 1}},
};
// The custom row before the registry changes it.
const ULONG kCustomDefault[kGroups * 3] = {24, 24000, 0, 24, 5000, 0, 24, 24000, 0, 24, 54000, 0,
                                           24, 24000, 0, 24, 12000, 0, 24, 68000, 0};

using sta_conn::active_bss;
using sta_conn::lock;
using sta_conn::now_ms;
using sta_conn::unlock;

ULONG g2_value(const UCHAR* group2, ULONG offset)
{
    // Copied bytewise, so the offset needs no alignment. The group pointer must not be null.
    ULONG v;
    std::memcpy(&v, group2 + offset, 4);
    return v;
}

// The group of the vap's BSS channel and the radio's width.
ULONG threshold_group(MP_PORT* port)
{
    ieee80211_vap* vap = port->Vap;
    const ieee80211_chan* c = vap ? vap->iv_bsschan : nullptr;
    if (!c || c == IEEE80211_CHAN_ANYC)
        return 2;
    const uint32_t f = c->ic_flags;
    // Matches when all bits of the mask are set: 0x100 alone does not satisfy 0x140 and falls
    // through to the later tests.
    auto has = [f](uint32_t m) { return (f & m) == m; };
    if (has(0x140))
        return 0;
    if (has(0xA0))
        return 1;
    if (has(0xC0) || has(0x150) || has(0xD0))
        return 2;
    // Any one of these three bits is enough here, unlike the masks above. Flags 0x10080 pass the
    // earlier tests unmatched and give group 4 at width 1, otherwise 3; 0x10100 gives 6 or 5. A
    // radio without the width callback counts as narrow.
    if (f & 0x70000) {
        ieee80211_radio* ic = vap->iv_ic;
        const bool wide = ic && ic->ic_cwm_get_width && ic->ic_cwm_get_width(ic) == 1;
        if (f & 0x80)
            return wide ? 4 : 3;
        if (f & 0x100)
            return wide ? 6 : 5;
    }
    return 2;
}

}  // namespace

void StaInitCustomRoamThresholds(MP_PORT* port)
{
    // Has to run before StaSetCustomRoamThresholds, which fills in RSSI and rate but not the
    // urgent column.
    std::memcpy(StaOf(port)->CustomRoamRow, kCustomDefault, sizeof kCustomDefault);
}

void StaSetCustomRoamThresholds(MP_PORT* port, const UCHAR* group2)
{
    ULONG* row = StaOf(port)->CustomRoamRow;
    // Each group takes three slots, so group 3 writes row[9] and row[10] and leaves its urgent
    // value in row[11] alone. Three registry pairs cover seven groups: A feeds 0, 5 and 6, B feeds
    // 2, 3 and 4, and the B-only pair feeds 1.
    auto set = [row](ULONG group, ULONG rssi, ULONG rate) {
        row[3 * group] = rssi;
        row[3 * group + 1] = rate;
    };
    const ULONG ra = g2_value(group2, kG2RssiA), rb = g2_value(group2, kG2RssiB),
                rbo = g2_value(group2, kG2RssiBOnly);
    const ULONG ta = g2_value(group2, kG2RateA), tb = g2_value(group2, kG2RateB),
                tbo = g2_value(group2, kG2RateBOnly);
    set(0, ra, ta);
    set(5, ra, ta);
    set(6, ra, ta);
    set(1, rbo, tbo);
    set(2, rb, tb);
    set(3, rb, tb);
    set(4, rb, tb);
}

const STA_ROAM_THRESHOLDS* StaGetRoamThresholds(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    const ULONG group = threshold_group(port);
    // The cast reads three consecutive ULONGs as one threshold record, so the row must keep the
    // order RSSI, rate, urgent. Group 5 starts at index 15. The result points into the live row,
    // so later changes to the row show through it.
    if (sta->RoamPolicy == kProfileCustom)
        return reinterpret_cast<const STA_ROAM_THRESHOLDS*>(&sta->CustomRoamRow[3 * group]);
    // Policies outside 1 to 5 fall back to profile 3: policy 9 with group 1 yields {24, 5000, 0}.
    const ULONG profile = sta->RoamPolicy >= 1 && sta->RoamPolicy <= 5 ? sta->RoamPolicy : kProfileDefault;
    return &kProfiles[profile - 1][group];
}

BOOLEAN StaLinkQualityOk(MP_PORT* port, UCHAR* urgent)
{
    *urgent = 0;
    // With beacon processing in hardware, the link is taken as good until a threshold hit is
    // flagged. The flag is cleared as it is read, so one hit leads to one RSSI comparison; without
    // a context there is no hit.
    if (port->Vap && wlan_get_hwbeaconproc_active(port->Vap)) {
        STA_CONNECT_CONTEXT* c = StaConnectContext(port);
        const bool hit = c && c->RssiThresholdHit;
        if (c)
            c->RssiThresholdHit = 0;
        if (!hit)
            return TRUE;
    }
    // The urgent flag comes from the profile and is set whether or not the RSSI turns out too low.
    // The rate threshold is not used in this check.
    const STA_ROAM_THRESHOLDS* t = StaGetRoamThresholds(port);
    *urgent = (UCHAR)t->Urgent;
    const LONG rssi = HwGetNodeRssi(port->Vap);
    // A missing reading counts as good, so it cannot trigger a roam. The cast keeps the comparison
    // signed; against the unsigned threshold a negative RSSI would look huge and pass.
    return rssi == HW_NODE_RSSI_NONE || rssi >= (LONG)t->Rssi ? TRUE : FALSE;
}

void StaUpdateLinkQuality(MP_PORT* port, BOOLEAN force)
{
    STA_PORT* sta = StaOf(port);
    if (!port->Vap)
        return;
    UCHAR peer[6];
    LONG rssi;
    ULONG* last;
    const uint32_t mode = port->Vap->iv_opmode;
    if (mode == (uint32_t)STA_VAP_MODE_STA) {
        lock(port);
        ieee80211_scan_entry* bss = active_bss(port);
        if (sta->Conn.AssocState != STA_ASSOC_STATE_ASSOCIATED || !bss) {
            unlock(port);
            return;
        }
        // The order is port lock, then entry lock. Address and RSSI are copied out so that the
        // indication below runs with neither held.
        wlan_scan_entry_lock(bss);
        std::memcpy(peer, wlan_scan_entry_macaddr(bss), 6);
        rssi = wlan_scan_entry_rssi(bss);
        wlan_scan_entry_unlock(bss);
        unlock(port);
        last = &sta->LastLinkQuality;
    } else if (mode == (uint32_t)STA_VAP_MODE_IBSS) {
        if (StaAdhocState(port) != kAdhocRunning || !StaAdhocLinkPeer(port, peer, &rssi))
            return;
        last = &sta->LastAdhocLinkQuality;
    } else {
        return;
    }
    const ULONG quality = StaRssiToLinkQuality(port, rssi + sta->RssiAdjust);
    // Compares bands, not values: 59 and 41 both fall in band 2 and stay quiet, while 60 after 59
    // moves to band 3 and is indicated. The comparison is with the last value indicated, so slow
    // drift is still noticed.
    if (!force && quality / 20 == *last / 20)
        return;
    StaIndicateLinkQuality(port, peer, quality);
    *last = quality;
}

NDIS_STATUS StaIndicateLinkQuality(MP_PORT* port, const UCHAR* peer, ULONG quality)
{
    auto* b = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, kLinkQualityRecord, kTagRtlS,
                                               NormalPoolPriority, kSource, __LINE__, 0);
    if (!b)
        return NDIS_STATUS_RESOURCES;
    std::memset(b, 0, kLinkQualityRecord);
    b[0] = NDIS_OBJECT_TYPE_DEFAULT;
    b[1] = 1;
    // The size field covers the 12-byte header alone; the single entry is described by count 1 and
    // offset 12.
    const USHORT header_size = 12;
    std::memcpy(b + 2, &header_size, 2);
    const ULONG count = 1, offset = 12;
    std::memcpy(b + 4, &count, 4);
    std::memcpy(b + 8, &offset, 4);
    std::memcpy(b + 12, peer, 6);
    b[18] = (UCHAR)quality;
    StaIndicateStatus(port, NDIS_STATUS_DOT11_LINK_QUALITY, nullptr, b, kLinkQualityRecord);
    // Freed as soon as the indication returns, so the record is valid just for the duration of
    // that call.
    kdl_os_mem_free_tracked(b);
    return NDIS_STATUS_SUCCESS;
}

void StaIndicateLinkSpeed(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    if (sta->Conn.AssocState != STA_ASSOC_STATE_ASSOCIATED && StaAdhocState(port) != kAdhocRunning)
        return;
    // Widened before the multiplication: 54000 kbit/s becomes 54000000 bit/s, and rates above
    // 4294967 kbit/s would overflow 32 bits. The receive speed is passed on without scaling.
    const ULONG64 tx = (ULONG64)HwGetNodeTxRateKbps(port->Vap) * 1000;
    MpIndicateLinkState(port, tx, (ULONG64)sta->LastRxLinkSpeed);
}

void StaIndicatePmkidCandidates(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    if (!port->Vap)
        return;
    lock(port);
    const ULONGLONG now = now_ms();
    // A list time of 0 means nothing has been listed yet, and the interval test is skipped.
    if (StaGetAuthAlgorithm(port) != kAuthRsna || sta->Conn.ConnState != STA_CONN_STATE_CONNECTED ||
        sta->Conn.AssocState != STA_ASSOC_STATE_ASSOCIATED ||
        (sta->PmkidListTime && now - sta->PmkidListTime <= kPmkidIntervalMs)) {
        unlock(port);
        return;
    }
    // Stamped before the list is built, so a failed, empty or unchanged result also uses up the
    // interval.
    sta->PmkidListTime = now;
    if (StaBuildCandidates(port, TRUE, 1) != NDIS_STATUS_SUCCESS || wlan_candidate_list_count(port->Vap) == 0) {
        StaFreeCandidates(port);
        unlock(port);
        return;
    }
    ULONG n = wlan_candidate_list_count(port->Vap);
    if (n > kMaxPmkid)
        n = kMaxPmkid;
    // A different count settles it; otherwise one BSSID not yet stored is enough. Order does not
    // matter: stored A, B against B, A is unchanged, against B, C it is changed.
    bool changed = sta->PmkidCandidateCount != n;
    for (ULONG i = 0; i < n && !changed; i++) {
        const uint8_t* bssid = ieee80211_scan_entry_bssid(wlan_candidate_list_get(port->Vap, i));
        bool stored = false;
        for (ULONG j = 0; j < sta->PmkidCandidateCount; j++)
            stored = stored || std::memcmp(sta->PmkidCandidates[j].Bssid, bssid, 6) == 0;
        changed = !stored;
    }
    if (!changed) {
        StaFreeCandidates(port);
        unlock(port);
        return;
    }
    ULONG stored = 0;
    for (ULONG i = 0; i < n; i++) {
        ieee80211_scan_entry* se = wlan_candidate_list_get(port->Vap, i);
        uint16_t caps = 0;
        wlan_scan_entry_lock(se);
        const int32_t read = wlan_scan_entry_rsn_caps(port->Vap, se, &caps);
        // Candidates whose RSN capabilities cannot be read are left out, and the separate index
        // closes the gap. Bit 0 of the capabilities is the preauthentication bit.
        if (read == 0) {
            std::memcpy(sta->PmkidCandidates[stored].Bssid, ieee80211_scan_entry_bssid(se), 6);
            sta->PmkidCandidates[stored].Flags = (caps & 0x1) ? 1 : 0;
            stored++;
        }
        wlan_scan_entry_unlock(se);
    }
    sta->PmkidCandidateCount = stored;
    StaFreeCandidates(port);
    // Sized for three entries and zeroed, which also clears the padding after each BSSID. The
    // length indicated follows the entries stored: two give 12 + 2 * 12 = 36 bytes.
    UCHAR record[kPmkidHeader + kPmkidEntry * kMaxPmkid] = {};
    record[0] = NDIS_OBJECT_TYPE_DEFAULT;
    record[1] = 1;
    const USHORT header_size = 12;
    std::memcpy(record + 2, &header_size, 2);
    const ULONG offset = kPmkidHeader;
    std::memcpy(record + 4, &stored, 4);
    std::memcpy(record + 8, &offset, 4);
    for (ULONG i = 0; i < stored; i++) {
        std::memcpy(record + kPmkidHeader + kPmkidEntry * i, sta->PmkidCandidates[i].Bssid, 6);
        std::memcpy(record + kPmkidHeader + kPmkidEntry * i + 8, &sta->PmkidCandidates[i].Flags, 4);
    }
    // Indicated under the lock, as the list was built.
    StaIndicateStatus(port, NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, nullptr, record, kPmkidHeader + kPmkidEntry * stored);
    unlock(port);
}
