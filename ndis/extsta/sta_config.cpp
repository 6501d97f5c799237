// The station's configuration OIDs that are neither security nor power
// OIDs: auto-configuration, excluded addresses, the unreachable threshold,
// switches, IBSS parameters, PMKIDs, association parameters, the private
// roam policy and connection blob, the reset clean-up; and the per-type
// steps of the port configuration OIDs (channel, reset, direct requests,
// the offload list, the node report).
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extap/ap_main.h"
#include "ndis/extsta/sta_ft.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/extsta/sta_nlo.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/mp_adapter.h"
#include "ndis/port_oids.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/port_main.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

constexpr NDIS_STATUS kRadioOff = (NDIS_STATUS)0xC0232002;
constexpr ULONG kTagRtlS = KEL_POOL_TAG("RtlS");
constexpr ULONG kMaxExcluded = 4;
constexpr ULONG kMaxPmkids = 3;
// The code uses 22 bytes of an entry, 6 of BSSID and 16 of PMKID; the other 6 are skipped when
// read and zeroed when written.
constexpr ULONG kPmkidEntry = 28;
constexpr ULONG kAppIeBeacon = 1, kAppIeProbeResponse = 2;
constexpr ULONG kStopReasonExcluded = 8;
constexpr uint32_t kParamSafeMode = 18, kParamSafeModeHt = 19;
constexpr ULONG kRoamPolicyDefault = 3, kRoamPolicyMax = 6;
constexpr ULONG kMlmeTimeoutMin = 5000, kMlmeTimeoutMax = 30000;
constexpr ULONG kRoamMarginAbove = 5999, kRoamMargin = 2000;
constexpr ULONG kNodeReportSlots = 8;
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

PUCHAR copy_bytes(MP_PORT* port, const UCHAR* data, ULONG length)
{
    // The copy belongs to the caller, which frees it through free_bytes. A failed allocation gives
    // null, and no old buffer is touched here.
    auto* p = (PUCHAR)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, length, kTagRtlS, NormalPoolPriority,
                                               __FILE__, __LINE__, 0);
    if (p)
        std::memcpy(p, data, length);
    return p;
}

void free_bytes(PUCHAR* p, ULONG* length)
{
    // Pointer and length are cleared together, because StaAppendConfiguredAssocIes tests the
    // length alone before it reads through the pointer.
    if (*p)
        kdl_os_mem_free_tracked(*p);
    *p = nullptr;
    *length = 0;
}

// A record's data {offset, length} inside a buffer of `length`, without wrap.
bool data_fits(ULONG offset, ULONG data_length, ULONG length)
{
    // The sum is taken in 64 bits: offset 0xFFFFFFF0 with 0x20 bytes would wrap to 0x10 in 32 bits
    // and seem to fit.
    return (uint64_t)offset + data_length <= length;
}

// A negative code is returned as its magnitude, -5 as 5; other values pass unchanged. The
// subtraction is unsigned, so even the lowest int32_t is negated without overflow.
NDIS_STATUS from_wlan(int32_t rc) { return rc < 0 ? (NDIS_STATUS)(0u - (uint32_t)rc) : (NDIS_STATUS)rc; }

}  // namespace

/* ---- switches and values --------------------------------------------------------------------------- */

NDIS_STATUS PortSetAutoConfig(MP_PORT* port, ULONG flags)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_STA:
        // The station knows two flag bits, so values 0 to 3 are taken and a larger one leaves the
        // old setting in place.
        if (flags > 3)
            return NDIS_STATUS_INVALID_DATA;
        StaOf(port)->Config.AutoConfigFlags = flags;
        return NDIS_STATUS_SUCCESS;
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_SECONDARY_AP: return ApSetAutoConfig(port, flags);
    // The remaining port types accept the request and keep nothing of it.
    default: return NDIS_STATUS_SUCCESS;
    }
}

NDIS_STATUS PortQueryAutoConfig(MP_PORT* port, PULONG flags)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_STA: *flags = StaOf(port)->Config.AutoConfigFlags; return NDIS_STATUS_SUCCESS;
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_SECONDARY_AP: return ApQueryAutoConfig(port, flags);
    default: return NDIS_STATUS_SUCCESS;
    }
}

NDIS_STATUS Sta11SetUnicastUseGroup(MP_PORT* port, UCHAR value)
{
    StaOf(port)->Config.UnicastUseGroup = value;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11QueryUnicastUseGroup(MP_PORT* port, PUCHAR value)
{
    *value = StaOf(port)->Config.UnicastUseGroup;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetHiddenNetwork(MP_PORT* port, UCHAR value)
{
    StaOf(port)->Config.HiddenNetwork = value;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11QueryHiddenNetwork(MP_PORT* port, PUCHAR value)
{
    *value = StaOf(port)->Config.HiddenNetwork;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetMediaStreaming(MP_PORT* port, UCHAR value)
{
    return PortSetMediaStreaming(port, &StaOf(port)->Config.MediaStreaming, value);
}

NDIS_STATUS Sta11QueryMediaStreaming(MP_PORT* port, PUCHAR value)
{
    *value = StaOf(port)->Config.MediaStreaming;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetSafeMode(MP_PORT* port, UCHAR value)
{
    // The setting is held by the VAP and not in STA_CONFIG, which is why the query reads it back
    // from there.
    return (NDIS_STATUS)wlan_vap_param_set(port->Vap, kParamSafeMode, value);
}

NDIS_STATUS Sta11SetSafeModeHt(MP_PORT* port, UCHAR value)
{
    return (NDIS_STATUS)wlan_vap_param_set(port->Vap, kParamSafeModeHt, value);
}

NDIS_STATUS Sta11QuerySafeMode(MP_PORT* port, PUCHAR value)
{
    *value = wlan_vap_param_get(port->Vap, kParamSafeMode) ? 1 : 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11QuerySafeModeHt(MP_PORT* port, PUCHAR value)
{
    *value = wlan_vap_param_get(port->Vap, kParamSafeModeHt) ? 1 : 0;
    return NDIS_STATUS_SUCCESS;
}

void Sta11SetUnreachableThreshold(MP_PORT* port, ULONG ms)
{
    STA_CONFIG& c = StaOf(port)->Config;
    c.UnreachableThreshold = ms;
    // The roam threshold runs 2000 ms ahead of the configured one, but for values of 6000 and up:
    // 10000 gives 8000, while 5999 stays 5999. Taking the margin off a small value would leave
    // little or wrap below zero.
    c.RoamUnreachableThreshold = ms > kRoamMarginAbove ? ms - kRoamMargin : ms;
    // The protocol layer's timeout is kept between 5000 and 30000 ms, so 2000 becomes 5000 and
    // 60000 becomes 30000. The stored threshold keeps the value as given, and that is what the
    // query returns.
    const ULONG timeout = ms < kMlmeTimeoutMin ? kMlmeTimeoutMin : ms > kMlmeTimeoutMax ? kMlmeTimeoutMax : ms;
    if (port->Vap)
        wlan_mlme_set_default_timeout(port->Vap, timeout);
}

NDIS_STATUS Sta11QueryUnreachableThreshold(MP_PORT* port, PULONG ms)
{
    *ms = StaOf(port)->Config.UnreachableThreshold;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetPrivate1139(MP_PORT* port, UCHAR value)
{
    StaOf(port)->Config.BackgroundScan = value;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetPrivate1164(MP_PORT* port, UCHAR value)
{
    StaOf(port)->Config.ExternalScanWithOthers = value;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetPrivateMode(MP_PORT* port, ULONG value)
{
    // 0 asks for the default and is stored as 3, so the policy set here is 1 to 6 and a later
    // query never shows the 0.
    if (value == 0)
        value = kRoamPolicyDefault;
    if (value > kRoamPolicyMax)
        return NDIS_STATUS_INVALID_DATA;
    StaOf(port)->RoamPolicy = value;
    return NDIS_STATUS_SUCCESS;
}

ULONG Sta11GetPrivate1560(MP_PORT* port) { return StaOf(port)->RoamPolicy; }

NDIS_STATUS Sta11QueryPrivate40(MP_PORT*, PULONG first, PULONG second)
{
    *first = 0;
    *second = 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11RejectPrivate40(MP_PORT*, BOOLEAN) { return NDIS_STATUS_INVALID_DATA; }

/* ---- excluded addresses ---------------------------------------------------------------------------- */

NDIS_STATUS Sta11SetExcludedMACAddressList(MP_PORT* port, const void* list, PULONG bytes_read)
{
    STA_PORT* sta = StaOf(port);
    STA_CONFIG& c = sta->Config;
    const ULONG count = Dot11U32(list, 4);
    // Checked before anything is changed, so a list that is too long leaves the old exclusions in
    // force. No buffer length is passed in; the caller must have made sure that the buffer holds
    // the entries counted.
    if (count > kMaxExcluded)
        return NDIS_STATUS_INVALID_LENGTH;
    const UCHAR* entries = (const UCHAR*)list + DOT11_LIST_HEAD;
    c.ExcludeAll = 0;
    std::memcpy(c.ExcludedMac, entries, count * 6);
    c.ExcludedMacCount = count;
    // The broadcast address excludes everything when it is the sole entry. Among several entries
    // it is stored like an ordinary address.
    if (count == 1 && std::memcmp(entries, kBroadcast, 6) == 0)
        c.ExcludeAll = 1;
    *bytes_read = DOT11_LIST_HEAD + 6 * count;

    for (ULONG i = 0; i < count; i++) {
        const UCHAR* mac = entries + 6 * i;
        // The lock is taken anew for each address, because a match has to drop it for the
        // disconnect.
        sta_conn::lock(port);
        auto* current = (ieee80211_scan_entry*)sta->Conn.CurrentBss;
        if (current && std::memcmp(ieee80211_scan_entry_bssid(current), mac, 6) == 0) {
            // Saved before the states are reset, since the disconnect is told which association
            // state it is leaving.
            const ULONG previous = sta->Conn.AssocState;
            // Clearing CurrentBss under the lock moves its reference to the local pointer. Others
            // then see an idle station while the disconnect runs unlocked.
            sta->Conn.CurrentBss = nullptr;
            sta->Conn.ConnState = STA_CS_IDLE;
            sta->Conn.AssocState = STA_AS_IDLE;
            sta_conn::unlock(port);
            StaDisconnectFromAP(port, current, previous);
            // The reference taken over from CurrentBss is dropped after the disconnect, the last
            // use of the entry here.
            wlan_scan_entry_reference_dec(current, "Sta11SetExcludedMACAddressList", __LINE__);
            PortStopBss(port, kStopReasonExcluded, TRUE);
            // Taken again because the check of the last connection and the unlock after it expect
            // the lock to be held on both paths.
            sta_conn::lock(port);
        }
        ieee80211_scan_entry* last = StaGetLastConnectionBss(port);
        // The last connection is compared on its own: it may name the excluded BSS even when the
        // station is no longer connected to it.
        if (last && std::memcmp(ieee80211_scan_entry_bssid(last), mac, 6) == 0)
            StaClearLastConnectionContext(port);
        sta_conn::unlock(port);
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PortSetExcludedMacList(MP_PORT* port, const void* list, PULONG bytes_read)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_STA: return Sta11SetExcludedMACAddressList(port, list, bytes_read);
    case MP_PORT_TYPE_WFD_CLIENT: return P2pClientSetExcludedMacList(port, list, bytes_read);
    case MP_PORT_TYPE_SECONDARY_AP: {
        // The request's size was checked against its entries before it came here.
        ULONG needed = 0;
        // The AP's routine wants a length, so it is rebuilt from the entry count: three addresses
        // give the head plus 18 bytes.
        const ULONG length = DOT11_LIST_HEAD + 6 * Dot11U32((const UCHAR*)list, 4);
        return ApSetExcludedMacList(port, const_cast<void*>(list), length, bytes_read, &needed);
    }
    default: return NDIS_STATUS_INVALID_PARAMETER;
    }
}

NDIS_STATUS Sta11QueryExcludedMacList(MP_PORT* port, void* list, ULONG length)
{
    const STA_CONFIG& c = StaOf(port)->Config;
    auto* counts = (UCHAR*)list;
    // The total goes in before the size check, so a buffer with room for the head alone still
    // learns how many entries exist. The caller must supply at least that head.
    Dot11PutU32(counts, 8, c.ExcludedMacCount);
    // Two addresses need the head plus 12 bytes. A shorter buffer gets no partial list: the count
    // of returned entries is set to 0.
    if (length < DOT11_LIST_HEAD + 6 * c.ExcludedMacCount) {
        Dot11PutU32(counts, 4, 0);
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    Dot11PutU32(counts, 4, c.ExcludedMacCount);
    std::memcpy(counts + DOT11_LIST_HEAD, c.ExcludedMac, 6 * c.ExcludedMacCount);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PortQueryExcludedMacList(MP_PORT* port, void* list, ULONG length)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_STA: return Sta11QueryExcludedMacList(port, list, length);
    case MP_PORT_TYPE_WFD_CLIENT: return P2pClientQueryExcludedMacList(port, list, length);
    case MP_PORT_TYPE_SECONDARY_AP: {
        ULONG written = 0, needed = 0;
        return ApQueryExcludedMacList(port, list, length, &written, &needed);
    }
    default: return NDIS_STATUS_INVALID_PARAMETER;
    }
}

/* ---- IBSS parameters ---------------------------------------------------------------------------------- */

NDIS_STATUS Sta11SetIbssParams(MP_PORT* port, const void* record, PULONG bytes_read)
{
    // Offset and length are used as they stand and no buffer size is passed in, so the caller must
    // have checked that the elements lie inside the record.
    const ULONG offset = Dot11U32(record, 8), length = Dot11U32(record, 12);
    if (length) {
        const UCHAR* ies = (const UCHAR*)record + offset;
        int32_t rc = wlan_mlme_set_appie(port->Vap, kAppIeBeacon, ies, length);
        if (rc == 0) {
            // Beacons and probe responses must carry the same elements. If the second step fails,
            // those just set for beacons are removed, so neither frame type keeps them alone.
            rc = wlan_mlme_set_appie(port->Vap, kAppIeProbeResponse, ies, length);
            if (rc != 0)
                wlan_mlme_set_appie(port->Vap, kAppIeBeacon, nullptr, 0);
        }
        if (rc != 0) {
            *bytes_read = 16;
            return from_wlan(rc);
        }
    }
    // Reached after both element sets were accepted, or when the record has none. A length of 0
    // leaves the elements already set as they are and changes the join flag alone.
    StaOf(port)->Config.IbssJoinOnly = *((const UCHAR*)record + 4);
    *bytes_read = offset + length;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11QueryIbssParams(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_written, PULONG bytes_needed)
{
    *bytes_written = 0;
    // The fixed head takes 16 bytes: the join flag at 4, the elements' offset at 8 and their
    // length at 12.
    if (length <= 15) {
        *bytes_needed = 16;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    uint32_t ie_length = 0;
    // The elements go straight to their final place behind the head. Reading the beacon's copy is
    // enough, because Sta11SetIbssParams gives the probe responses the same ones.
    const int32_t rc = wlan_mlme_get_appie(port->Vap, kAppIeBeacon, (uint8_t*)buffer + 16, &ie_length, length - 16);
    if (rc != 0) {
        *bytes_needed = 16 + ie_length;
        return from_wlan(rc);
    }
    auto* b = (UCHAR*)buffer;
    // The head is filled in after the elements were fetched, since their length is not known
    // before; on a failure it stays unwritten.
    b[4] = StaOf(port)->Config.IbssJoinOnly;
    Dot11PutU32(b, 8, 16);
    Dot11PutU32(b, 12, ie_length);
    *bytes_written = 16 + ie_length;
    *bytes_needed = 16 + ie_length;
    return NDIS_STATUS_SUCCESS;
}

/* ---- PMKIDs -------------------------------------------------------------------------------------------- */

NDIS_STATUS Sta11SetPmkidList(MP_PORT* port, const void* list, PULONG bytes_read)
{
    const ULONG count = Dot11U32(list, 4);
    *bytes_read = DOT11_LIST_HEAD;
    // The protocol layer answers 0 or more than three entries with 0x80000005.
    if (count == 0 || count > kMaxPmkids)
        return (NDIS_STATUS)wlan_set_pmkid_list(port->Vap, nullptr, count);
    ieee80211_pmkid_entry entries[kMaxPmkids];
    const UCHAR* in = (const UCHAR*)list + DOT11_LIST_HEAD;
    for (ULONG i = 0; i < count; i++) {
        // Entries lie 28 bytes apart: the second one's BSSID starts 28 bytes after the list head
        // and its PMKID at 34.
        std::memcpy(entries[i].pk_bssid, in + kPmkidEntry * i, 6);
        std::memcpy(entries[i].pk_pmkid, in + kPmkidEntry * i + 6, 16);
    }
    const NDIS_STATUS s = (NDIS_STATUS)wlan_set_pmkid_list(port->Vap, entries, count);
    // A refused list reports just its head as read, the value set at the start.
    if (s == NDIS_STATUS_SUCCESS)
        *bytes_read = DOT11_LIST_HEAD + kPmkidEntry * count;
    return s;
}

NDIS_STATUS Sta11QueryPmkidList(MP_PORT* port, void* list, ULONG length)
{
    ieee80211_pmkid_entry entries[kMaxPmkids];
    uint32_t count = 0;
    // The limit passed along matches the local array, so no more than three entries can come back.
    const NDIS_STATUS s = (NDIS_STATUS)wlan_get_pmkid_list(port->Vap, entries, &count, kMaxPmkids);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    auto* out = (UCHAR*)list;
    // Written ahead of the size check so that a caller whose buffer is too small can work out the
    // need: three entries take the head plus 84 bytes.
    Dot11PutU32(out, 8, count);
    if (length < DOT11_LIST_HEAD + kPmkidEntry * count) {
        Dot11PutU32(out, 4, 0);
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    Dot11PutU32(out, 4, count);
    for (uint32_t i = 0; i < count; i++) {
        UCHAR* e = out + DOT11_LIST_HEAD + kPmkidEntry * i;
        // Clears the 6 bytes of the entry that the two copies below do not fill, so no stale
        // buffer content is returned.
        std::memset(e, 0, kPmkidEntry);
        std::memcpy(e, entries[i].pk_bssid, 6);
        std::memcpy(e + 6, entries[i].pk_pmkid, 16);
    }
    return NDIS_STATUS_SUCCESS;
}

/* ---- association parameters and the private connection blob --------------------------------------------- */

NDIS_STATUS Sta11SetAssociationParams(MP_PORT* port, const void* record, ULONG length)
{
    const ULONG offset = Dot11U32(record, 12), ie_length = Dot11U32(record, 16);
    if (!data_fits(offset, ie_length, length))
        return NDIS_STATUS_RESOURCES;
    PUCHAR copy = nullptr;
    if (ie_length) {
        // The copy is made before the lock is taken and before anything is changed, so a failed
        // allocation leaves the earlier parameters intact.
        copy = copy_bytes(port, (const UCHAR*)record + offset, ie_length);
        if (!copy)
            return NDIS_STATUS_RESOURCES;
    }
    STA_PORT* sta = StaOf(port);
    sta_conn::lock(port);
    // BSSID, elements and length change in one hold of the lock, so elements are never paired with
    // another BSSID. An empty set drops the stored elements but still records the BSSID.
    std::memcpy(sta->AssocParamsBssid, (const UCHAR*)record + 4, 6);
    free_bytes(&sta->AssocIes, &sta->AssocIesLength);
    sta->AssocIes = copy;
    sta->AssocIesLength = ie_length;
    sta_conn::unlock(port);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetPrivate60(MP_PORT* port, PVOID buffer, ULONG length)
{
    STA_PORT* sta = StaOf(port);
    const ULONG flags = Dot11U32(buffer, 0), offset = Dot11U32(buffer, 4), data_length = Dot11U32(buffer, 8);
    PUCHAR copy = nullptr;
    if (data_length) {
        if (!data_fits(offset, data_length, length))
            return NDIS_STATUS_RESOURCES;
        copy = copy_bytes(port, (const UCHAR*)buffer + offset, data_length);
        if (!copy)
            return NDIS_STATUS_RESOURCES;
    }
    // The old blob goes in any case, so a request without data serves to delete it. The flags are
    // kept just when there is a blob they can belong to.
    sta_conn::lock(port);
    free_bytes(&sta->PrivateBlob, &sta->PrivateBlobLength);
    sta->PrivateBlobFlags = 0;
    if (copy) {
        sta->PrivateBlob = copy;
        sta->PrivateBlobLength = data_length;
        sta->PrivateBlobFlags = flags;
    }
    sta_conn::unlock(port);
    return NDIS_STATUS_SUCCESS;
}

ULONG StaAppendConfiguredAssocIes(MP_PORT* port, const UCHAR* bssid, UCHAR* out, ULONG room)
{
    STA_PORT* sta = StaOf(port);
    ULONG used = 0;
    // The elements go to the BSSID they were set for and are skipped whole when they do not fit.
    // The comparison is strict, so 20 bytes need a room of 21. No lock is taken here; the caller
    // must keep the buffers from being replaced meanwhile.
    if (sta->AssocIesLength && bssid && std::memcmp(sta->AssocParamsBssid, bssid, 6) == 0 &&
        sta->AssocIesLength < room) {
        std::memcpy(out, sta->AssocIes, sta->AssocIesLength);
        used = sta->AssocIesLength;
    }
    // The blob is added for any BSS. With room for 100 bytes and 60 used, 39 more fit and 40 do
    // not. As used stays below a nonzero room, the subtraction cannot wrap.
    if (sta->PrivateBlobLength && sta->PrivateBlobLength < room - used) {
        std::memcpy(out + used, sta->PrivateBlob, sta->PrivateBlobLength);
        used += sta->PrivateBlobLength;
    }
    return used;
}

void Sta11ResetRequest(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    sta_conn::lock(port);
    free_bytes(&sta->AssocIes, &sta->AssocIesLength);
    // Bit 0 of the flags ties the blob to the reset; without it the blob outlives the request. The
    // association elements are dropped regardless.
    if (sta->PrivateBlob && (sta->PrivateBlobFlags & 1)) {
        free_bytes(&sta->PrivateBlob, &sta->PrivateBlobLength);
        sta->PrivateBlobFlags = 0;
    }
    // Runs with the connection lock held, so that the fast-transition state is reset in the same
    // step as the buffers.
    StaFtResetRequest(port);
    sta_conn::unlock(port);
}

void StaFreeConfigBuffers(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    // Frees the blob whatever its flags say, unlike the reset. No lock is taken, so the buffers
    // must have no other users by then.
    free_bytes(&sta->AssocIes, &sta->AssocIesLength);
    free_bytes(&sta->PrivateBlob, &sta->PrivateBlobLength);
    sta->PrivateBlobFlags = 0;
}

/* ---- per-type steps ------------------------------------------------------------------------------------------ */

NDIS_STATUS PortQueryActivePhyList(MP_PORT* port, void* list, ULONG length)
{
    auto* out = (UCHAR*)list;
    Dot11PutU32(out, 8, 1);
    // The list has one entry, and 16 bytes hold the head and its 4-byte PHY id. A smaller buffer
    // gets a total of 1 and a returned count of 0.
    if (length < 16) {
        Dot11PutU32(out, 4, 0);
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    Dot11PutU32(out, 4, 1);
    Dot11PutU32(out, DOT11_LIST_HEAD, MpGetPhyIdForMode(port->Adapter, wlan_vap_bsschan_phymode(port->Vap)));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PortSetChannel(MP_PORT* port, ULONG value)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_STA:
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP:
        // Any failure of the protocol layer comes back as an invalid parameter, the same answer
        // that port types without a channel setting get.
        return wlan_set_channel(port->Vap, (int)value) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_PARAMETER;
    default: return NDIS_STATUS_INVALID_PARAMETER;
    }
}

NDIS_STATUS PortDot11Reset(MP_PORT* port)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_STA: StaAdhocDisconnect(port); return NDIS_STATUS_SUCCESS;
    case MP_PORT_TYPE_AP:
    // The AP types hand on the status of their stop; the other stops return nothing that is looked
    // at, so they report success.
    case MP_PORT_TYPE_SECONDARY_AP: return ApStopPort(port);
    case MP_PORT_TYPE_WFD_CLIENT: P2pClientStop(port); return NDIS_STATUS_SUCCESS;
    case MP_PORT_TYPE_SECONDARY_STA: P2pClientCommonStop(port); return NDIS_STATUS_SUCCESS;
    default: return NDIS_STATUS_INVALID_PARAMETER;
    }
}

NDIS_STATUS PortDirectOidRequest(MP_PORT* port, PNDIS_OID_REQUEST request)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP: return ApDirectOidRequest(port, request);
    case MP_PORT_TYPE_WFD_DEVICE: return WfdDirectOidRequest(port, request);
    // The other port types answer with success and leave the request untouched.
    default: return NDIS_STATUS_SUCCESS;
    }
}

NDIS_STATUS PortSetOffloadNetworkList(MP_PORT* port, PVOID record)
{
    if (port->PortType != MP_PORT_TYPE_STA)
        return kRadioOff;
    const ULONG entries = Dot11U32(record, 20);
    // The record's size follows from its entry count: a 24-byte head and 76 bytes each, so two
    // entries make 176 bytes. The caller must have checked that the count fits the buffer.
    return StaSetOffloadNetworkList(port, (const UCHAR*)record, 24 + 76 * entries);
}

namespace {

void collect_node(void* arg, ieee80211_node* ni)
{
    auto* vap = (ieee80211_vap*)arg;
    const uint8_t* mac = ni->ni_macaddr;
    // A station already listed is passed over before the table is tested for room, so a repeated
    // one neither takes a slot nor logs a full table.
    for (ULONG i = 0; i < vap->iv_node_report_count; i++)
        if (std::memcmp(vap->iv_node_report[i], mac, 6) == 0)
            return;
    if (vap->iv_node_report_count >= kNodeReportSlots) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_NODE, "Too many node to report\n");
        return;
    }
    // The eight slots fill in the order of the walk and the count moves on with each copy. It is
    // not reset here, so a later walk adds to what the table already holds.
    std::memcpy(vap->iv_node_report[vap->iv_node_report_count++], mac, 6);
}

}  // namespace

NDIS_STATUS PortIterateNodes(MP_PORT* port)
{
    if (!port->Vap)
        return NDIS_STATUS_INVALID_PARAMETER;
    // The VAP is passed twice: as the one whose nodes are walked and as the argument through which
    // collect_node reaches the report table.
    ieee80211_vap_for_each_node(port->Vap, collect_node, port->Vap);
    return NDIS_STATUS_SUCCESS;
}
