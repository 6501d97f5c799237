// The one writer of BSS-list entries from a vap's scan table.
#include "ndis/port_bss_entry.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"

namespace {

constexpr ULONG kTypeInfrastructure = 1;
constexpr ULONG kTypeIndependent = 2;

// The low half goes first and the high half at p + 4, so the value lands little-endian:
// 0x0000000100000002 is stored as 02 00 00 00 01 00 00 00.
void put64(UCHAR* p, ULONGLONG v)
{
    kdl_put_le32(p, (uint32_t)v);
    kdl_put_le32(p + 4, (uint32_t)(v >> 32));
}

}  // namespace

// Total goes on growing once the array is full, so after the walk it tells the caller how much
// room a complete list needs.
int PortBssListEntry(void* arg, ieee80211_scan_entry* se)
{
    auto* l = static_cast<PORT_BSS_LIST*>(arg);
    if (l->LockEntry)
        wlan_scan_entry_lock(se);
    const ULONG ies = ieee80211_scan_entry_ie_data_len(se);
    const ULONG size = PORT_BSS_ENTRY_FIXED + ies;
    // The limit itself is excluded: with SizeLimit 1000 and Total 800, an entry of 199 bytes is
    // listed and one of 200 is not.
    if (ieee80211_scan_entry_age(se) <= l->MaxAgeMs && (!l->SizeLimit || l->Total + size < l->SizeLimit)) {
        l->Total += size;
        // Written must not exceed Room when the walk starts, or this unsigned difference wraps. A
        // smaller entry that comes later may still fit and be written; Status keeps the overflow.
        if (size > l->Room - l->Written) {
            l->Status = NDIS_STATUS_BUFFER_OVERFLOW;
        } else {
            l->Fill(l, se, l->Entries + l->Written, ies);
            l->Written += size;
        }
    }
    if (l->LockEntry)
        wlan_scan_entry_unlock(se);
    return 0;
}

LONG ClampRssiDbm(LONG dbm) { return dbm < -200 ? -200 : dbm > -10 ? -10 : dbm; }

void PortBssFillEntry(PORT_BSS_LIST* l, ieee80211_scan_entry* se, UCHAR* e, ULONG ie_room)
{
    ieee80211_chan* chan = wlan_scan_entry_channel(se);
    const LONG rssi = (LONG)ieee80211_scan_entry_rssi(se) + l->RssiAdjust;
    kdl_put_le32(e + 0, chan ? MpGetPhyIdForMode(l->Port->Adapter, (ULONG)ieee80211_chan_phymode(chan)) : 0xFFFFFFFF);
    kdl_put_le32(e + 4, chan ? chan->ic_freq : 0);
    std::memcpy(e + 16, ieee80211_scan_entry_bssid(se), 6);
    ULONG type = l->FixedType;
    if (!type)
        type = ieee80211_scan_entry_is_ess(se) ? kTypeInfrastructure : kTypeIndependent;
    kdl_put_le32(e + 24, type);
    // The RSSI counts from the noise floor: a floor of -95 and an adjusted RSSI of 40 give -55
    // dBm. Quality below gets the 40.
    kdl_put_le32(e + 28, (ULONG)ClampRssiDbm(l->NoiseFloor + rssi));
    kdl_put_le32(e + 32, l->Quality(l->Port, rssi));
    e[36] = 1;   // in the regulatory domain
    kdl_put_le16(e + 38, ieee80211_scan_entry_beacon_interval(se));
    std::memcpy(e + 40, wlan_scan_entry_tsf(se), 8);
    ULONGLONG host_time = l->FixedHostTime;
    if (!host_time) {
        LARGE_INTEGER now;
        NdisGetCurrentSystemTime(&now);
        // The age is in milliseconds and the system time in 100 ns units: an entry 250 ms old is
        // dated 2,500,000 units back.
        host_time = (ULONGLONG)now.QuadPart - (ULONGLONG)ieee80211_scan_entry_age(se) * 10000;
    }
    put64(e + 48, host_time);
    kdl_put_le16(e + 56, ieee80211_scan_entry_capinfo(se));
    uint16_t length = (uint16_t)(ie_room > 0xFFFF ? 0xFFFF : ie_room);
    if (wlan_scan_entry_copy_ie_data(se, e + PORT_BSS_ENTRY_FIXED, &length) == 0)
        kdl_put_le32(e + 60, length);
}

// The zeroed limits and overrides mean "none", but Quality has no default and PortBssFillEntry
// calls it unconditionally, so the role must set it before the walk.
void PortBssListInit(PORT_BSS_LIST* list, MP_PORT* port, UCHAR* entries, ULONG room)
{
    std::memset(list, 0, sizeof *list);
    list->Port = port;
    list->Entries = entries;
    list->Room = room;
    list->Status = NDIS_STATUS_SUCCESS;
    list->NoiseFloor = HwGetNoiseFloor(port->Hw);
    list->Fill = PortBssFillEntry;
}

void PortBssListWalk(PORT_BSS_LIST* list) { wlan_scan_table_iterate(list->Port->Vap, PortBssListEntry, list); }

ULONG PortBssMaxAgeSinceFullScan(ieee80211_vap* vap, ULONG base_ms)
{
    const ULONGLONG last_full = wlan_scan_get_last_full_scan_time(vap);
    LARGE_INTEGER up;
    NdisGetSystemUpTimeEx(&up);
    const ULONGLONG now = (ULONGLONG)up.QuadPart;
    // Without a full scan, or with one dated after the current uptime, the difference below would
    // be meaningless.
    if (!last_full || now < last_full)
        return base_ms;
    const ULONGLONG limit = base_ms + (now - last_full);
    // A base of 60000 and a full scan 15000 ms ago give 75000; sums beyond 32 bits saturate
    // instead of wrapping to a short limit.
    return limit > 0xFFFFFFFFull ? 0xFFFFFFFF : (ULONG)limit;
}
