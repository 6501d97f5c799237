// The vap's candidate AP list: which scan entries a station may join (age,
// failures, BSS type, SSID and addresses, PHY mode, rates, security, the
// station port's verification, mobility domain), the list built from the
// scan table with a reference on each entry, and its reads.
#include <cstring>
#include <initializer_list>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/frame/ieee80211_txrx_state.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_aplist_config.h"
#include "umac/scan/ieee80211_candidate_aplist.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_priv.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_param.h"

#define CL_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_SCAN, __VA_ARGS__)

namespace {

constexpr uint16_t kCapEss = 0x0001;
constexpr uint16_t kCapPrivacy = 0x0010;
constexpr uint32_t kConnFlagFailed = 0x1;
// Compared with "greater than": 10 failures still pass, 11 are refused when the high-cost check is
// on.
constexpr uint32_t kHighCostFailures = 10;
constexpr int32_t kScore5Ghz = 10;
constexpr int32_t kBoostRank = 256;
constexpr uint8_t kIdMobilityDomain = 54;
constexpr uint8_t kLenMobilityDomain = 3;
constexpr int kStatusListSlot = 0x3FFEFFE3;
constexpr int kStatusNoMemory = 0x3FFFFF66;
// Any non-zero return from the callback is meant to end the table walk; add_entry uses this one
// once its output is full.
constexpr int kStatusStopWalk = 0x7FFFFFFB;

// Only the low 32 bits are kept. Ages are unsigned differences and stay right across the wrap: now
// 0x10 minus stamp 0xFFFFFFF0 is 32 ms.
uint32_t now32() { return (uint32_t)os_get_timestamp_ms(); }

bool is_5ghz_mode(int mode) { return mode == 1 || mode == 7 || mode == 9 || mode == 10; }

/* PHY mode of the entry's channel; -1 without a real channel. */
int entry_mode(const ieee80211_scan_entry* se)
{
    return ieee80211_chan_is_real(se->se_chan) ? ieee80211_chan_phymode(se->se_chan) : -1;
}

bool desired_phymode(wlan_if_t vap, int mode)
{
    const uint16_t set = vap->iv_des_modes;
    // Bit 0 is the "auto" mode and accepts everything, even mode -1 of an entry without a real
    // channel.
    if (set & 0x1)
        return true;
    // Keeps the shift below within the 16 bits of the set; a negative shift would be undefined.
    if (mode < 0 || mode > 15)
        return false;
    if (set & (1u << mode))
        return true;
    // An HT mode is also accepted through its legacy band mode: 8, 11 and 12 through 11g (bit 3),
    // 7, 9 and 10 through 11a (bit 1). A set of 0x8 thus takes mode 11 although bit 11 is clear.
    if ((mode == 8 || mode == 11 || mode == 12) && (set & (1u << 3)))
        return true;
    return (mode == 7 || mode == 9 || mode == 10) && (set & (1u << 1));
}

bool match_ssid_and_addresses(wlan_if_t vap, const ieee80211_scan_entry* se)
{
    struct wlan_ssid_entry* want = nullptr;
    // No desired SSID, or one of length 0, leaves the SSID unrestricted. Otherwise the lengths are
    // compared before the bytes, so memcmp covers the same span on both sides.
    if (wlan_get_desired_ssid(vap, 0, &want) == 0 && want && want->len) {
        if (want->len > 32 || se->se_ssid.len != want->len || memcmp(se->se_ssid.ssid, want->ssid, want->len) != 0) {
            CL_DPRINTF(vap, " - Reject (mismatched SSID)\n");
            return false;
        }
    }
    struct ieee80211_aplist_config* cfg = vap->iv_aplist_config;
    // The ignore flag and the excluded list come before the accept-any test, so a broadcast entry
    // in the desired list cannot let an excluded address back in.
    if (cfg->ignore_all_macaddress) {
        CL_DPRINTF(vap, " - Reject (Ignore all MAC addresses)\n");
        return false;
    }
    // Exclusion looks at the entry's se_macaddr, while the desired list further down is compared
    // with se_bssid.
    if (ieee80211_aplist_is_mac_excluded(cfg, se->se_macaddr)) {
        CL_DPRINTF(vap, " - Reject (Excluded MAC addresses)\n");
        return false;
    }
    if (cfg->accept_any_bssid || vap->iv_any_bssid_override)
        return true;
    // Keeps the loop inside the array even if the stored count were above 8.
    const uint32_t n = cfg->desired_bssid_count < IEEE80211_DES_BSSID_MAX ? cfg->desired_bssid_count
                                                                          : IEEE80211_DES_BSSID_MAX;
    for (uint32_t i = 0; i < n; i++)
        if (ieee80211_addr_eq(cfg->desired_bssid[i], se->se_bssid))
            return true;
    CL_DPRINTF(vap, " - Reject (Not in desired BSSID list)\n");
    return false;
}

/* Parses the element as the kind the auth mode asks for; false (with the
   reason printed) when absent or unparsable. */
typedef int (*sec_parser)(wlan_if_t, const uint8_t*, struct ieee80211_security_settings*);
bool parse_sec(wlan_if_t vap, sec_parser parse, const uint8_t* ie, const char* absent, const char* invalid,
               struct ieee80211_security_settings* out)
{
    if (!ie) {
        CL_DPRINTF(vap, "%s", absent);
        return false;
    }
    if (parse(vap, ie, out) != 0) {
        CL_DPRINTF(vap, "%s", invalid);
        return false;
    }
    return true;
}

/* ie2: the WPA element, or the WAPI element on the second try. */
bool match_security(wlan_if_t vap, bool privacy, const uint8_t* rsn, const uint8_t* ie2)
{
    if (vap->iv_security_check_off)
        return true;
    const struct ieee80211_security_settings& own = vap->iv_rsn.rsn;
    // A vap without privacy refuses an AP that announces it. The other way round, a vap with
    // privacy takes an AP without it only if WEP is among its unicast ciphers and unencrypted
    // frames are not dropped.
    if (!(vap->iv_flags & IEEE80211_F_PRIVACY)) {
        if (privacy) {
            CL_DPRINTF(vap, " - Reject (Privacy bit set)\n");
            return false;
        }
    } else if (!privacy) {
        if (own.rsn_ucastcipherset & (1u << IEEE80211_CIPHER_WEP)) {
            if (vap->iv_flags & IEEE80211_F_DROPUNENC) {
                CL_DPRINTF(vap, " - Reject DROP_UNENC set (Privacy bit clear)\n");
                return false;
            }
        } else {
            CL_DPRINTF(vap, " - Reject (Privacy bit clear)\n");
            return false;
        }
    }
    struct ieee80211_security_settings peer;
    memset(&peer, 0, sizeof(peer));
    // The first mode found in this order decides alone. A vap with both RSNA and WPA set is judged
    // by the RSN element; a missing one is a rejection, not a reason to try WPA.
    const uint32_t modes = own.rsn_authmodeset;
    if (modes & (1u << IEEE80211_AUTH_WAPI)) {
        if (!parse_sec(vap, ieee80211_parse_wapi_ie, ie2, " - Reject (AP not WAPI enabled)\n",
                       " - Reject (AP contains invalid WAPI IE)\n", &peer))
            return false;
    } else if (modes & (1u << IEEE80211_AUTH_RSNA)) {
        if (!parse_sec(vap, ieee80211_parse_rsn_ie, rsn, " - Reject (AP not RSNA enabled)\n",
                       " - Reject (AP contains invalid RSN IE)\n", &peer))
            return false;
    } else if (modes & (1u << IEEE80211_AUTH_WPA)) {
        if (!parse_sec(vap, ieee80211_parse_wpa_ie, ie2, " - Reject (AP not WPA enabled)\n",
                       " - Reject (AP contains invalid WPA IE)\n", &peer))
            return false;
    } else if (modes & (1u << IEEE80211_AUTH_VENDOR)) {
        // This mode does have a fallback: an RSN element that is absent, unparsable or no match
        // leads on to the WPA element.
        if (rsn && ieee80211_parse_rsn_ie(vap, rsn, &peer) == 0 && ieee80211_check_rsn_match(vap, &peer))
            return true;
        // Clears what the RSN attempt may have left, so the WPA result is not mixed with it.
        memset(&peer, 0, sizeof(peer));
        if (!parse_sec(vap, ieee80211_parse_wpa_ie, ie2, " - Reject (AP not WPA enabled)\n",
                       " - Reject (AP contains invalid WPA IE)\n", &peer))
            return false;
    } else {
        // None of the modes above is set, so the privacy test has already decided.
        return true;
    }
    return ieee80211_check_rsn_match(vap, &peer) != 0;
}

// Carries one table walk's settings and output. out is either the list's own array, with capacity
// 32, or the caller's single pointer, with capacity 1.
struct walk_ctx {
    wlan_if_t vap;
    int high_cost_check;
    int rank;
    uint32_t max_age_ms;
    struct ieee80211_scan_entry** out;
    uint32_t count;
    uint32_t capacity;                   /* the walk stops when it is reached */
    struct ieee80211_scan_entry* current_ap;
};

int add_entry(void* arg, struct ieee80211_scan_entry* se)
{
    walk_ctx* c = (walk_ctx*)arg;
    if (!ieee80211_candidate_aplist_match_entry(se, c->vap, c->max_age_ms, c->high_cost_check, c->rank,
                                                c->current_ap))
        return 0;
    // The reference is taken during the walk, before the entry is stored, so whoever receives the
    // pointer owns one reference to drop.
    ieee80211_scan_entry_reference_inc(se, "ieee80211_candidate_aplist_add_entry", __LINE__);
    c->out[c->count++] = se;
    // Returning 0 for a refused entry goes on with the walk. Stopping as soon as count reaches
    // capacity keeps the next store from running past the output, so capacity must be at least 1.
    return c->count >= c->capacity ? kStatusStopWalk : 0;
}

// Null for a null vap as well as for a vap without a list; the wlan_ list forms then do nothing or
// return 0 or null.
struct ieee80211_candidate_aplist* list_of(wlan_if_t vap) { return vap ? vap->iv_candidate_aplist : nullptr; }

}  // namespace

// The slot must be null on entry. The scanner and the last argument are not used; the memory comes
// from the radio's allocator, whose handle is kept for delete.
int ieee80211_candidate_aplist_create(struct ieee80211_candidate_aplist** list, wlan_if_t vap,
                                      struct ieee80211_scan_table* table, struct ieee80211_scanner*, void*)
{
    if (*list)
        return kStatusListSlot;
    kdl_mem_handle* mem = ieee80211_ic_mem(vap->iv_ic);
    auto* cl = (struct ieee80211_candidate_aplist*)OS_MALLOC(mem, sizeof(struct ieee80211_candidate_aplist),
                                                             kdl_os_mem_zero_cb);
    if (!cl)
        return kStatusNoMemory;
    // A count of 0 makes the first build's free of the old list a no-op.
    memset(cl, 0, sizeof(*cl));
    cl->cl_vap = vap;
    cl->cl_scan_table = table;
    cl->cl_osdev = mem;
    *list = cl;
    return 0;
}

int ieee80211_candidate_aplist_delete(struct ieee80211_candidate_aplist** list)
{
    if (!*list)
        return kStatusListSlot;
    // The array is the list's record of its references, so they are dropped before the block
    // holding it is freed.
    ieee80211_candidate_list_free(*list);
    OS_FREE((kdl_mem_handle*)(*list)->cl_osdev, *list);
    *list = nullptr;
    return 0;
}

int ieee80211_candidate_aplist_match_mobility_domain(wlan_if_t vap, const uint8_t* mdie)
{
    const uint8_t* own = vap->iv_ic->ic_mdie;
    if (!mdie) {
        ieee80211_print_discarded_ie(vap, "Mobility Domain", "Invalid empty mobility Domain element.");
        return 0;
    }
    // Both elements must have id 54 and length 3 before bytes 2 to 4 are compared. The radio's own
    // comes first, so a radio without a valid element matches no AP.
    for (const uint8_t* ie : {own, mdie}) {
        if (ie[0] != kIdMobilityDomain) {
            ieee80211_print_discarded_ie(vap, "Mobility Domain", "Invalid element id: %u", ie[0]);
            return 0;
        }
        if (ie[1] != kLenMobilityDomain) {
            ieee80211_print_discarded_ie(vap, "Mobility Domain", "Invalid element length: %u", ie[1]);
            return 0;
        }
    }
    // Bytes 2 and 3 are the domain id, low byte first: 0x34, 0x12 prints as 0x1234.
    if (own[2] != mdie[2] || own[3] != mdie[3]) {
        ieee80211_print_discarded_ie(vap, "Mobility Domain",
                                     " - Reject (no matching mobility domain id) 0x%x 0x%x \n",
                                     (unsigned)(own[2] | own[3] << 8), (unsigned)(mdie[2] | mdie[3] << 8));
        return 0;
    }
    // The capability and policy byte has to be equal as a whole; a single differing bit is a
    // mismatch.
    if (own[4] != mdie[4]) {
        ieee80211_print_discarded_ie(vap, "Mobility Domain",
                                     " - Reject (no matching mobility domain capability and policy) 0x%x 0x%x \n",
                                     own[4], mdie[4]);
        return 0;
    }
    return 1;
}

int wlan_candidate_aplist_match_mobility_domain(wlan_if_t vap, const uint8_t* mdie)
{
    return ieee80211_candidate_aplist_match_mobility_domain(vap, mdie);
}

void ieee80211_candidate_aplist_merge_rates(const uint8_t* rates, const uint8_t* xrates,
                                            struct ieee80211_rate_set* out)
{
    uint32_t n = 0;
    // Appends the bodies in order, without sorting or removing duplicates: 8 supported and 4
    // extended rates give 12. The cap is shared, so rates past it are dropped, and a null element
    // is skipped.
    for (const uint8_t* ie : {rates, xrates}) {
        if (!ie)
            continue;
        for (uint32_t i = 0; i < ie[1] && n < IEEE80211_RATE_MAXSIZE; i++)
            out->rs_rates[n++] = ie[2 + i];
    }
    out->rs_nrates = (uint8_t)n;
}

bool ieee80211_candidate_aplist_match_entry(struct ieee80211_scan_entry* se, wlan_if_t vap, uint32_t max_age_ms,
                                            int high_cost_check, int rank, struct ieee80211_scan_entry* current_ap)
{
    // Runs the tests in a fixed order and returns at the first failure. Each test group passed
    // adds to a score that becomes the starting rank. Expired failure marks are cleared on the
    // way, even when the caller asks for no ranking or a later test refuses the entry.
    ieee80211_radio* ic = vap->iv_ic;
    struct ieee80211_aplist_config* cfg = vap->iv_aplist_config;
    const int mode = entry_mode(se);
    const uint8_t rssi = ieee80211_scan_entry_rssi(se);
    const uint8_t* b = se->se_bssid;
    CL_DPRINTF(vap, "%s: %02X:%02X:%02X:%02X:%02X:%02X PhyMode=%08X Ch=%3d RSSI=%2d", __func__, b[0], b[1], b[2],
               b[3], b[4], b[5], (unsigned)mode, ieee80211_chan_is_real(se->se_chan) ? se->se_chan->ic_ieee : 0,
               rssi);
    int32_t score = 0;
    const uint32_t now = now32();

    const uint32_t age = now - se->se_timestamp;
    // The limit itself is already too old, so a max_age_ms of 0 refuses every entry.
    if (age >= max_age_ms) {
        CL_DPRINTF(vap, "%s Age %d, MaxAge %d\n", " - Reject (Old Entry)", (int)age, (int)max_age_ms);
        return false;
    }
    if (high_cost_check && se->se_assoc_fail_count > kHighCostFailures) {
        CL_DPRINTF(vap, " - Reject (High Cost)\n");
        return false;
    }
    // An entry nobody references is being deleted; add_entry must not take a new reference on it.
    if (se->se_refcount == 0) {
        CL_DPRINTF(vap, " - Reject (Deleting)\n");
        return false;
    }
    if (se->se_conn_flags & kConnFlagFailed) {
        // With the default time-out the AP is still refused at 6000 ms and gets its chance again
        // at 6001 ms, when time and flags are reset.
        if ((uint32_t)(now - (uint32_t)se->se_last_fail_time) <= cfg->bad_ap_timeout) {
            CL_DPRINTF(vap, " - Reject Marked Bad AP\n");
            return false;
        }
        se->se_last_fail_time = 0;
        se->se_conn_flags = 0;
        CL_DPRINTF(vap, " - Bad AP status Expired\n");
    }
    // Unlike the failure mark, this one has no time-out here: any non-zero value refuses the
    // entry.
    if (se->se_blocked_time) {
        CL_DPRINTF(vap, " - Reject Marked radar detected AP\n");
        return false;
    }
    if (is_5ghz_mode(mode))
        score += kScore5Ghz;
    const bool ess = (se->se_capinfo & kCapEss) != 0;
    // Type 1 needs the ESS bit, type 0 needs it clear, and other values skip the test.
    if ((cfg->desired_bss_type == 1 && !ess) || (cfg->desired_bss_type == 0 && ess)) {
        CL_DPRINTF(vap, " - Reject (mismatched BSS)\n");
        return false;
    }
    score++;
    // An entry without an SSID is refused even if the vap has no desired SSID; no reason is
    // printed.
    if (se->se_ssid.len == 0)
        return false;
    if (!match_ssid_and_addresses(vap, se))
        return false;
    score++;
    if (!desired_phymode(vap, mode)) {
        CL_DPRINTF(vap, " - Reject (Not in desired PHY list)\n");
        return false;
    }
    score++;
    struct ieee80211_rate_set rs;
    memset(&rs, 0, sizeof(rs));
    ieee80211_candidate_aplist_merge_rates(se->se_ie_list.rates, se->se_ie_list.xrates, &rs);
    if (!ieee80211_rateset_acceptable(vap, se->se_chan, &rs)) {
        CL_DPRINTF(vap, " - Reject (Mismatched data rate)\n");
        return false;
    }
    score++;
    const bool privacy = (se->se_capinfo & kCapPrivacy) != 0;
    // The second try offers the WAPI element where the first offered the WPA one. A rejection
    // printed by the first try therefore does not mean that the entry is refused.
    if (!match_security(vap, privacy, se->se_ie_list.rsn, se->se_ie_list.wpa) &&
        !match_security(vap, privacy, se->se_ie_list.rsn, se->se_ie_list.wapi)) {
        CL_DPRINTF(vap, " - Reject (Mismatched security)\n");
        return false;
    }
    const struct ieee80211_vap_qos_hooks* hooks = ieee80211_vap_qos_hooks_of(vap);
    // The hook is optional and without it the entry passes. It gets the current AP's RSSI for
    // comparison, or 0 when there is none.
    if (hooks && hooks->ccx_bss_verify &&
        !hooks->ccx_bss_verify(ieee80211_vap_qos_ctx(vap), se, current_ap ? ieee80211_scan_entry_rssi(current_ap) : 0)) {
        CL_DPRINTF(vap, " - Reject (CCX Bss Verification Failed)\n");
        return false;
    }
    // The domain counts only when the radio has both mobility domain and fast transition on.
    if (ic->ic_mobility_domain && ic->ic_fast_transition &&
        !ieee80211_candidate_aplist_match_mobility_domain(vap, se->se_ie_list.mdie)) {
        CL_DPRINTF(vap, " - Reject (Mobility Domain Verification Failed)\n");
        return false;
    }
    // Callers that want just a match leave here, before rank, load and utility are touched.
    if (!rank)
        return true;
    score++;
    // Assigned, not added, so a rank or boost from an earlier build does not pile up. The score is
    // 5 here, or 15 for a 5 GHz mode; ranking then adds the utility's share.
    se->se_rank = score;
    CL_DPRINTF(vap, " - Accepted, RSSI %2d\n", rssi);
    ieee80211_candidate_aplist_rank_entry(vap, se, current_ap);
    return true;
}

int ieee80211_aplist_clear_stale_failure(void* arg, struct ieee80211_scan_entry* se)
{
    wlan_if_t vap = (wlan_if_t)arg;
    const uint32_t timeout = vap->iv_aplist_config->bad_ap_timeout;
    // "Greater than" mirrors the match, which refuses up to and including the time-out. A time of
    // 0 clears the flags too, since such a mark could not be aged.
    if (se->se_last_fail_time == 0 || (uint32_t)(now32() - (uint32_t)se->se_last_fail_time) > timeout) {
        se->se_last_fail_time = 0;
        se->se_conn_flags = 0;
    }
    return 0;
}

void ieee80211_candidate_aplist_build(struct ieee80211_candidate_aplist* list, int high_cost_check,
                                      struct ieee80211_scan_entry* current_ap, uint32_t max_age_ms)
{
    /* References still held by a build nobody freed would leak. */
    ieee80211_candidate_list_free(list);
    if (!list->cl_scan_table)
        return;
    // Matches go straight into the list's array. The walk ends at the 32nd, so the sort chooses
    // among the first 32 matches in table order.
    walk_ctx c = {list->cl_vap, high_cost_check, 1, max_age_ms, list->cl_entries, 0, IEEE80211_CANDIDATE_MAX,
                  current_ap};
    ieee80211_scan_table_iterate(list->cl_scan_table, add_entry, &c);
    list->cl_count = c.count;
    // Stale marks are swept only when nothing matched. The sweep adds no entries, so the list
    // stays empty until another build.
    if (list->cl_count)
        ieee80211_candidate_aplist_sort(list->cl_entries, list->cl_count);
    else
        ieee80211_scan_table_iterate(list->cl_scan_table, ieee80211_aplist_clear_stale_failure, list->cl_vap);
}

void wlan_candidate_list_build(wlan_if_t vap, int high_cost_check, struct ieee80211_scan_entry* current_ap,
                               uint32_t max_age_ms)
{
    if (list_of(vap))
        ieee80211_candidate_aplist_build(list_of(vap), high_cost_check, current_ap, max_age_ms);
}

uint32_t ieee80211_candidate_aplist_count(struct ieee80211_candidate_aplist* list) { return list->cl_count; }
uint32_t wlan_candidate_list_count(wlan_if_t vap) { return list_of(vap) ? list_of(vap)->cl_count : 0; }

struct ieee80211_scan_entry* ieee80211_candidate_aplist_get(struct ieee80211_candidate_aplist* list, uint32_t index)
{
    return index < list->cl_count ? list->cl_entries[index] : nullptr;
}

struct ieee80211_scan_entry* wlan_candidate_list_get(wlan_if_t vap, uint32_t index)
{
    return list_of(vap) ? ieee80211_candidate_aplist_get(list_of(vap), index) : nullptr;
}

void ieee80211_candidate_list_free(struct ieee80211_candidate_aplist* list)
{
    for (uint32_t i = 0; i < list->cl_count; i++) {
        ieee80211_scan_entry_reference_dec(list->cl_entries[i], "ieee80211_candidate_list_free", __LINE__);
        list->cl_entries[i] = nullptr;
    }
    // With the count at 0 a second free drops nothing, so build and delete can both call this
    // without knowing whether the list was freed before.
    list->cl_count = 0;
}

void wlan_candidate_list_free(wlan_if_t vap)
{
    if (list_of(vap))
        ieee80211_candidate_list_free(list_of(vap));
}

int ieee80211_candidate_aplist_get_first_match(struct ieee80211_candidate_aplist* list, int high_cost_check,
                                               struct ieee80211_scan_entry** out, uint32_t max_age_ms)
{
    if (!list->cl_scan_table)
        return 0;
    // Rank is 0 and capacity 1, so the walk ends at the first match in table order, not the best
    // one. The vap's own list is left alone, and *out is written only on a match.
    walk_ctx c = {list->cl_vap, high_cost_check, 0, max_age_ms, out, 0, 1, nullptr};
    ieee80211_scan_table_iterate(list->cl_scan_table, add_entry, &c);
    return c.count ? 1 : 0;
}

int wlan_candidate_list_get_first_match(wlan_if_t vap, int high_cost_check, struct ieee80211_scan_entry** out,
                                        uint32_t max_age_ms)
{
    return list_of(vap) ? ieee80211_candidate_aplist_get_first_match(list_of(vap), high_cost_check, out, max_age_ms)
                        : 0;
}

void ieee80211_candidate_aplist_prioritize_bssid(struct ieee80211_candidate_aplist* list, const uint8_t* bssid)
{
    if (!list->cl_count)
        return;
    for (uint32_t i = 0; i < list->cl_count; i++) {
        if (!ieee80211_addr_eq(list->cl_entries[i]->se_bssid, bssid))
            continue;
        struct ieee80211_scan_entry* se = list->cl_entries[i];
        // Shifts from the found position down to the front, so no pointer is overwritten before it
        // is moved: [A, B, C] with C wanted becomes [C, A, B]. The others keep their order, and
        // references are unchanged because entries only change place.
        for (uint32_t k = i; k > 0; k--)
            list->cl_entries[k] = list->cl_entries[k - 1];
        list->cl_entries[0] = se;
        break;
    }
    // Whatever is first now gets the boost, on top of the 256 the sort gave to its own winner. If
    // no entry has the BSSID, that is the entry which already led the list.
    ieee80211_scan_entry* top = list->cl_entries[0];
    top->se_rank += kBoostRank;
    top->se_conn_flags = 0;
}

void wlan_candidate_list_prioritize_bssid(wlan_if_t vap, const uint8_t* bssid)
{
    if (list_of(vap))
        ieee80211_candidate_aplist_prioritize_bssid(list_of(vap), bssid);
}
