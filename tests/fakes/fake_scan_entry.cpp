#include "tests/fakes/fake_scan_entry.h"

#include <algorithm>
#include <cstring>

namespace kel_fake {

ieee80211_scan_entry make_scan_entry(const uint8_t* mac, ieee80211_chan* chan, std::initializer_list<uint8_t> ssid)
{
    ieee80211_scan_entry se;
    std::copy(mac, mac + 6, se.macaddr.begin());
    se.bssid = se.macaddr;
    se.channel = chan;
    se.ssid.assign(ssid.begin(), ssid.end());
    return se;
}

void add_element(ieee80211_scan_entry& se, uint8_t id, std::initializer_list<uint8_t> body)
{
    se.body.push_back(id);
    se.body.push_back((uint8_t)body.size());
    se.body.insert(se.body.end(), body.begin(), body.end());
}

void add_raw(ieee80211_scan_entry& se, std::initializer_list<uint8_t> bytes)
{
    se.body.insert(se.body.end(), bytes.begin(), bytes.end());
}

}  // namespace kel_fake

namespace {

enum { ID_COUNTRY = 7, ID_RATES = 1, ID_XRATES = 50, ID_HTCAP = 45, ID_HTINFO = 61, ID_RSN = 48, ID_WAPI = 68,
       ID_VENDOR = 221 };

bool vendor_is(const uint8_t* e, uint8_t a, uint8_t b, uint8_t c, int type)
{
    if (e[0] != ID_VENDOR || e[1] < (type < 0 ? 3 : 4))
        return false;
    return e[2] == a && e[3] == b && e[4] == c && (type < 0 || e[5] == type);
}

// The first element the predicate accepts, walking whole elements only.
template <typename Pred>
const uint8_t* find(ieee80211_scan_entry* se, Pred pred)
{
    const std::vector<uint8_t>& b = se->body;
    size_t off = 12;
    while (off + 2 <= b.size() && off + 2 + b[off + 1] <= b.size()) {
        const uint8_t* e = b.data() + off;
        if (pred(e))
            return e;
        off += 2 + e[1];
    }
    return nullptr;
}

const uint8_t* by_id(ieee80211_scan_entry* se, uint8_t id)
{
    return find(se, [id](const uint8_t* e) { return e[0] == id; });
}

const uint8_t* wme(ieee80211_scan_entry* se, uint8_t subtype)
{
    return find(se, [subtype](const uint8_t* e) { return vendor_is(e, 0x00, 0x50, 0xF2, 2) && e[1] >= 5 && e[6] == subtype; });
}

}  // namespace

const uint8_t* ieee80211_scan_entry_macaddr(ieee80211_scan_entry* se) { return se->macaddr.data(); }
const uint8_t* ieee80211_scan_entry_bssid(ieee80211_scan_entry* se) { return se->bssid.data(); }
ieee80211_chan* ieee80211_scan_entry_channel(ieee80211_scan_entry* se) { return se->channel; }
const uint8_t* ieee80211_scan_entry_ssid(ieee80211_scan_entry* se, uint8_t* len)
{
    *len = (uint8_t)se->ssid.size();
    return se->ssid.data();
}
uint16_t ieee80211_scan_entry_capinfo(ieee80211_scan_entry* se) { return se->capinfo; }
uint8_t ieee80211_scan_entry_erp(ieee80211_scan_entry* se) { return se->erp; }
uint16_t ieee80211_scan_entry_beacon_interval(ieee80211_scan_entry* se) { return se->intval; }
const uint8_t* ieee80211_scan_entry_tsf(ieee80211_scan_entry* se) { return se->tsf.data(); }
const uint8_t* ieee80211_scan_entry_country_ie(ieee80211_scan_entry* se) { return by_id(se, ID_COUNTRY); }
const uint8_t* ieee80211_scan_entry_rates_ie(ieee80211_scan_entry* se) { return by_id(se, ID_RATES); }
const uint8_t* ieee80211_scan_entry_xrates_ie(ieee80211_scan_entry* se) { return by_id(se, ID_XRATES); }
const uint8_t* ieee80211_scan_entry_wmeinfo_ie(ieee80211_scan_entry* se) { return wme(se, 0); }
const uint8_t* ieee80211_scan_entry_wmeparam_ie(ieee80211_scan_entry* se) { return wme(se, 1); }
const uint8_t* ieee80211_scan_entry_rsn_ie(ieee80211_scan_entry* se) { return by_id(se, ID_RSN); }
const uint8_t* ieee80211_scan_entry_wpa_ie(ieee80211_scan_entry* se)
{
    return find(se, [](const uint8_t* e) { return vendor_is(e, 0x00, 0x50, 0xF2, 1); });
}
const uint8_t* ieee80211_scan_entry_wapi_ie(ieee80211_scan_entry* se) { return by_id(se, ID_WAPI); }
const uint8_t* ieee80211_scan_entry_kel_ie4(ieee80211_scan_entry* se)
{
    return find(se, [](const uint8_t* e) { return vendor_is(e, 0x0A, 0x4B, 0x45, 4); });
}
const uint8_t* ieee80211_scan_entry_cisco_ie_type1(ieee80211_scan_entry* se)
{
    return find(se, [](const uint8_t* e) { return vendor_is(e, 0x00, 0x40, 0x96, 1); });
}
const uint8_t* ieee80211_scan_entry_oui_000c43_ie(ieee80211_scan_entry* se)
{
    return find(se, [](const uint8_t* e) { return vendor_is(e, 0x00, 0x0C, 0x43, -1); });
}
const uint8_t* ieee80211_scan_entry_htcap_ie(ieee80211_scan_entry* se)
{
    const uint8_t* e = by_id(se, ID_HTCAP);
    if (e)
        return e + 2;
    e = find(se, [](const uint8_t* v) { return vendor_is(v, 0x00, 0x90, 0x4C, 0x33); });
    return e ? e + 6 : nullptr;
}
const uint8_t* ieee80211_scan_entry_htinfo_ie(ieee80211_scan_entry* se)
{
    const uint8_t* e = by_id(se, ID_HTINFO);
    return e ? e + 2 : nullptr;
}

uint8_t wlan_scan_entry_reference_inc(ieee80211_scan_entry* se, const char*, int)
{
    if ((se->refcount & 0xFF) != 0xFF)
        se->refcount++;
    return (uint8_t)se->refcount;
}
uint8_t wlan_scan_entry_reference_dec(ieee80211_scan_entry* se, const char*, int)
{
    if (se->refcount)
        se->refcount--;
    return (uint8_t)se->refcount;
}
uint32_t ieee80211_scan_entry_assoc_state(ieee80211_scan_entry* se) { return se->assoc_state; }
void ieee80211_scan_entry_set_assoc_state(ieee80211_scan_entry* se, uint32_t state) { se->assoc_state = state; }
uint64_t ieee80211_scan_entry_last_fail_time(ieee80211_scan_entry* se) { return se->last_fail_time; }
void ieee80211_scan_entry_set_last_fail_time(ieee80211_scan_entry* se, uint64_t ms) { se->last_fail_time = ms; }
uint64_t ieee80211_scan_entry_last_connect_time(ieee80211_scan_entry* se) { return se->last_connect_time; }
void ieee80211_scan_entry_set_last_connect_time(ieee80211_scan_entry* se, uint64_t ms) { se->last_connect_time = ms; }
uint32_t ieee80211_scan_entry_conn_flags(ieee80211_scan_entry* se) { return se->conn_flags; }
void ieee80211_scan_entry_set_conn_flags(ieee80211_scan_entry* se, uint32_t flags) { se->conn_flags = flags; }
uint8_t ieee80211_scan_entry_rssi(ieee80211_scan_entry* se) { return se->rssi; }
int32_t ieee80211_scan_entry_rank(ieee80211_scan_entry* se) { return se->rank; }
void ieee80211_scan_entry_set_rank(ieee80211_scan_entry* se, int32_t rank) { se->rank = rank; }
int32_t ieee80211_scan_entry_utility(ieee80211_scan_entry* se) { return se->utility; }
void ieee80211_scan_entry_set_utility(ieee80211_scan_entry* se, int32_t utility) { se->utility = utility; }
int32_t ieee80211_scan_entry_load(ieee80211_scan_entry* se) { return se->load; }
void ieee80211_scan_entry_set_load(ieee80211_scan_entry* se, int32_t load) { se->load = load; }
uint32_t ieee80211_scan_entry_pref(ieee80211_scan_entry* se) { return se->pref; }
uint8_t ieee80211_scan_entry_demerit(ieee80211_scan_entry* se) { return se->demerit; }
void ieee80211_scan_entry_set_demerit(ieee80211_scan_entry* se, uint8_t demerit) { se->demerit = demerit; }
uint64_t ieee80211_scan_entry_demerit_time(ieee80211_scan_entry* se) { return se->demerit_time; }
const uint8_t* ieee80211_scan_entry_qbssload_ie(ieee80211_scan_entry* se) { return by_id(se, 11); }
uint32_t wlan_scan_entry_beacon_buf_len(ieee80211_scan_entry* se) { return (uint32_t)se->body.size(); }

int32_t wlan_scan_entry_copy_beacon_buf(ieee80211_scan_entry* se, uint8_t* buffer, uint32_t* length)
{
    if (*length < se->body.size()) {
        *length = 0;
        return -(int32_t)0xC000000D;
    }
    std::memcpy(buffer, se->body.data(), se->body.size());
    *length = (uint32_t)se->body.size();
    return 0;
}
