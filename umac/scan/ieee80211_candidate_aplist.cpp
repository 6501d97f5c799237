/*
 * Turns a scan entry's signal, channel mode, load, preference and demerit into a utility and a
 * rank, and orders an array of candidates. Ranking shifts the RSSI by the configured offset and
 * the hysteresis, interpolates the result in the mode's threshold table, and writes load, rank and
 * utility back into the entry. The sort compares those stored utilities and loads, so entries have
 * to be ranked before they are sorted. Rank plays no part in the order.
 */
#include "umac/scan/ieee80211_candidate_aplist.h"

#include "umac/channel/ieee80211_channel.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_aplist_config.h"
#include "umac/scan/ieee80211_scan_priv.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"

#define APLIST_DEMERIT_MS 8192u
#define APLIST_PREF_BASE 1000000
#define APLIST_PREF_STEP 5000
#define APLIST_LOAD_HYST 60
#define APLIST_BOOST_RANK 256

static const char* phymode_name(int mode)
{
    static const char* const names[] = {"auto", "11a", "11b", "11g", "fh", "108a", "108g", "11na_ht20", "11ng_ht20",
                                        "11na_ht40plus", "11na_ht40minus", "11ng_ht40plus", "11ng_ht40minus"};
    return mode >= 0 && mode < (int)(sizeof(names) / sizeof(names[0])) ? names[mode] : "unknown";
}

// Reads table[0] at once, so count must be at least 1, and the thresholds must descend strictly or
// the divisor could be 0.
int32_t ieee80211_aplist_interpolate(int32_t x, const struct ieee80211_aplist_threshold* table, int32_t count)
{
    if (x >= table[0].threshold)
        return table[0].value;
    for (int32_t i = 1; i < count; i++) {
        // Earlier pairs all lie above x, so this is the pair just below it. With (20, 100) and
        // (10, 50), x = 15 gives (100 * 5 + 50 * 5) / 10 = 75.
        if (table[i].threshold <= x)
            return (table[i - 1].value * (x - table[i].threshold) + table[i].value * (table[i - 1].threshold - x)) /
                   (table[i - 1].threshold - table[i].threshold);
    }
    return table[count - 1].value;
}

int32_t ieee80211_candidate_aplist_get_utility_table(uint32_t phymode, const struct ieee80211_aplist_threshold** table,
                                                     int32_t* count)
{
    // sizeof equals the number of modes because the entries are one byte wide.
    int index = phymode < sizeof(ieee80211_aplist_mode_table) ? ieee80211_aplist_mode_table[phymode] : -1;
    if (index < 0 || ieee80211_aplist_utility_tables[index].count < 1)
        return IEEE80211_E_INVAL;
    *table = ieee80211_aplist_utility_tables[index].pairs;
    *count = ieee80211_aplist_utility_tables[index].count;
    return 0;
}

void ieee80211_candidate_aplist_rank_entry(wlan_if_t vap, struct ieee80211_scan_entry* se,
                                           struct ieee80211_scan_entry* current_ap)
{
    int32_t rssi = ieee80211_scan_entry_rssi(se);
    // The current AP gains the hysteresis and its rivals lose it, which damps roaming. With RSSI
    // 40, offset 6 and hysteresis 4, x is 38 for the current AP, 30 for another and 34 when there
    // is no current AP.
    int32_t sign = !current_ap ? 0 : se == current_ap ? 1 : -1;
    int32_t hyst = current_ap ? ieee80211_aplist_interpolate(rssi, ieee80211_aplist_hysteresis_table, 5) : 0;
    int32_t x = rssi - ieee80211_aplist_get_rssi_offset(vap->iv_aplist_config) + hyst * sign;

    struct ieee80211_chan* chan = ieee80211_scan_entry_channel(se);
    int mode = ieee80211_chan_is_real(chan) ? ieee80211_chan_phymode(chan) : -1;
    const struct ieee80211_aplist_threshold* table = nullptr;
    int32_t count = 0;
    // Without a real channel or a table the entry's load, rank and utility stay as they were.
    if (mode < 0 || ieee80211_candidate_aplist_get_utility_table((uint32_t)mode, &table, &count) != 0)
        return;
    int32_t utility = ieee80211_aplist_interpolate(x, table, count);

    const uint8_t* load_ie = ieee80211_scan_entry_qbssload_ie(se);
    uint8_t chan_util = 0;
    // Byte 4 is the channel utilisation, the third body byte, hence the length test. A value of
    // 100 is stored as 40 for the current AP and 160 for a rival; results below 1 become 0.
    if (load_ie && load_ie[1] >= 3) {
        chan_util = load_ie[4];
        int32_t load = chan_util ? (int32_t)chan_util - APLIST_LOAD_HYST * sign : 0;
        ieee80211_scan_entry_set_load(se, load < 1 ? 0 : load);
    }
    uint32_t pref = ieee80211_scan_entry_pref(se);
    // The base lifts preferred entries far above the rest: utility 300 with preference 2 becomes
    // 1010300.
    if (pref)
        utility += (int32_t)pref * APLIST_PREF_STEP + APLIST_PREF_BASE;
    // Uses the utility before any demerit, so a demerit lowers the sort position but not the rank.
    ieee80211_scan_entry_set_rank(se, ieee80211_scan_entry_rank(se) + (int32_t)((uint32_t)utility / 500u));

    if (ieee80211_scan_entry_demerit(se)) {
        uint32_t elapsed = (uint32_t)(os_get_timestamp_ms() - ieee80211_scan_entry_demerit_time(se));
        if (elapsed >= APLIST_DEMERIT_MS) {
            ieee80211_scan_entry_set_demerit(se, 0);
        } else if (vap->iv_ic->ic_demerit_mode == 1) {
            /* 64-bit: a preferred entry's utility times 8192 overflows 32 bits. */
            utility = (int32_t)((uint64_t)(uint32_t)utility * APLIST_DEMERIT_MS / (elapsed ? elapsed : 1));
        } else {
            // The penalty fades linearly: 2048 ms after the demerit a utility of 400 counts as
            // 100, and at 8192 ms the mark is cleared above.
            utility = (int32_t)((uint64_t)elapsed * (uint32_t)utility / APLIST_DEMERIT_MS);
        }
    }
    ieee80211_scan_entry_set_utility(se, utility);
    const uint8_t* b = ieee80211_scan_entry_bssid(se);
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_SCAN,
                      "BSSID=%02X:%02X:%02X:%02X:%02X:%02X Ut=%5d Rk=%3d (hyst=(%d * %d) RSSI:%2d => %d, mode:%s, "
                      "pref:%d, demerit:%d delta=%d load:%d)\n",
                      b[0], b[1], b[2], b[3], b[4], b[5], utility, ieee80211_scan_entry_rank(se), hyst, sign, rssi, x,
                      phymode_name(mode), (int)pref, ieee80211_scan_entry_demerit(se),
                      (int)(uint32_t)(os_get_timestamp_ms() - ieee80211_scan_entry_last_connect_time(se)), chan_util);
}

static int32_t candidate_compare(struct ieee80211_scan_entry* a, struct ieee80211_scan_entry* b)
{
    int32_t d = ieee80211_scan_entry_utility(a) - ieee80211_scan_entry_utility(b);
    return d ? d : ieee80211_scan_entry_load(a) - ieee80211_scan_entry_load(b);
}

void ieee80211_candidate_aplist_sort(struct ieee80211_scan_entry** entries, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        for (uint32_t j = i + 1; j < count; j++) {
            // Exchange sort, quadratic but run on at most 32 entries by the list build.
            if (candidate_compare(entries[i], entries[j]) < 0) {
                struct ieee80211_scan_entry* t = entries[i];
                entries[i] = entries[j];
                entries[j] = t;
            }
        }
    }
    // The boost goes to the rank alone, so it cannot disturb the order just made.
    if (count) {
        ieee80211_scan_entry_set_rank(entries[0], ieee80211_scan_entry_rank(entries[0]) + APLIST_BOOST_RANK);
        ieee80211_scan_entry_set_conn_flags(entries[0], 0);
    }
}
