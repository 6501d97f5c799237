// Follow-ups of a completed station scan that read the scan table: the
// country most recent APs announce is adopted while the station is not
// associated, and on a 2.4 GHz HT channel the AP is told of 40 MHz
// intolerant neighbours and the channels of non-HT networks.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_roam.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/mlme/ieee80211_connection_sm.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

// Two follow-ups walk the scan table, each with the age limit from recent_limit. The country one
// walks twice: count_recent sizes an array, tally_country fills it with a counter per country, and
// the leader is set on the radio when it differs from the one last stored on the station. The
// coexistence one gathers intolerance and channels in one walk and sends them in an action frame.
// The country step does not test for an association, so its caller has to.
constexpr ULONG kTagRtlS = KEL_POOL_TAG("RtlS");
constexpr const char* kSource = "..\\Sta_scan.c";
constexpr ULONG kRecentWindowMs = 60000;

struct Tally {
    ULONG count;
    char country[3];
};

struct CountryWalk {
    wlan_dev_t ic;
    ULONG limit_ms;
    Tally* tally;
    ULONG capacity;
    ULONG used;
    ULONG recent;
};

// The limit grows with the time since the last full scan, so entries from that scan still count
// when this runs late: 5000 ms after it the limit is 65000 ms.
ULONG recent_limit(wlan_if_t vap)
{
    const uint64_t last_full = wlan_scan_get_last_full_scan_time(vap);
    return (ULONG)(sta_conn::now_ms() - last_full) + kRecentWindowMs;
}

int count_recent(void* arg, ieee80211_scan_entry* se)
{
    auto* w = static_cast<CountryWalk*>(arg);
    if (wlan_scan_entry_age(se) < w->limit_ms)
        w->recent++;
    return 0;
}

int tally_country(void* arg, ieee80211_scan_entry* se)
{
    auto* w = static_cast<CountryWalk*>(arg);
    if (wlan_scan_entry_age(se) >= w->limit_ms)
        return 0;
    char code[4] = {};
    wlan_scan_entry_lock(se);
    const bool present = wlan_scan_entry_country_code(se, code) == 0;
    wlan_scan_entry_unlock(se);
    if (!present || !w->ic->ic_find_countrycode || !w->ic->ic_find_countrycode(w->ic, code))
        return 0;
    // Codes match on their first two letters, so an AP with another third character joins the
    // counter of the first one seen. US, DE, US gives US 2 and DE 1.
    for (ULONG i = 0; i < w->used; i++)
        if (w->tally[i].country[0] == code[0] && w->tally[i].country[1] == code[1]) {
            w->tally[i].count++;
            return 0;
        }
    w->tally[w->used].count = 1;
    std::memcpy(w->tally[w->used].country, code, 3);
    w->used++;
    // The array has one slot for each entry count_recent saw, and the table may grow between the
    // walks, so a full array ends this walk before a write past it.
    return w->used == w->capacity ? 1 : 0;
}

}  // namespace

ULONG StaAdoptCountryFromScan(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    wlan_if_t vap = port->Vap;
    if (!vap)
        return 0;
    CountryWalk w{};
    w.ic = vap->iv_ic;
    w.limit_ms = recent_limit(vap);
    wlan_scan_table_iterate(vap, count_recent, &w);
    if (!w.recent)
        return 0;
    w.tally = (Tally*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, w.recent * sizeof(Tally), kTagRtlS,
                                               NormalPoolPriority, kSource, __LINE__, 0);
    if (!w.tally)
        return 0;
    std::memset(w.tally, 0, w.recent * sizeof(Tally));
    w.capacity = w.recent;
    wlan_scan_table_iterate(vap, tally_country, &w);
    ULONG best = 0;
    // Only a strictly larger count takes the lead, so a tie goes to the country met first.
    for (ULONG i = 1; i < w.used; i++)
        if (w.tally[i].count > w.tally[best].count)
            best = i;
    if (w.used && w.tally[best].count > 0) {
        const char* c = w.tally[best].country;
        // DB is not set on the radio, yet it is still stored as LastCountry below.
        if (std::memcmp(c, sta->LastCountry, 3) != 0 && !(c[0] == 'D' && c[1] == 'B')) {
            char name[4] = {c[0], c[1], c[2], 0};
            wlan_set_country_code(w.ic, name, 0, 0);
            wlan_scan_update_all_channels(vap);
        }
        std::memcpy(sta->LastCountry, c, 3);
    }
    kdl_os_mem_free_tracked(w.tally);
    return 1;
}

void StaSendCoexistenceReport(MP_PORT* port)
{
    wlan_if_t vap = port->Vap;
    if (!vap || !vap->iv_bss)
        return;
    connection_sm_2040_walk w;
    std::memset(&w, 0, sizeof w);
    w.limit_ms = recent_limit(vap);
    wlan_scan_table_iterate(vap, connection_sm_2040_coexistence_iter, &w);
    if (!w.intolerant && !w.nchannels)
        return;
    ieee80211_action_args args = {4, 0, w.intolerant ? 1u : 0u, 0, w.nchannels};
    ieee80211_send_action(vap->iv_bss, &args, w.channels);
}
