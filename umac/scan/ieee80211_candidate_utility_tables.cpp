// Ranking data of the candidate list: the hysteresis towards the current AP
// and the RSSI-to-utility tables. Which table serves which PHY mode is this
// system's own choice (legacy a/b/g, FH, turbo, HT on each band).
#include "umac/scan/ieee80211_candidate_aplist.h"

const struct ieee80211_aplist_threshold ieee80211_aplist_hysteresis_table[5] = {
    {35, 7}, {25, 5}, {15, 3}, {10, 2}, {5, 2},
};

static const struct ieee80211_aplist_threshold kTable1[] = {
    {100, 30600}, {21, 30500}, {20, 28500}, {15, 23700}, {11, 17700},
    {8, 14100},   {6, 10100},  {4, 7800},   {3, 5400},   {1, 0},
};
static const struct ieee80211_aplist_threshold kTable2[] = {
    {100, 6500}, {7, 6400}, {4, 4300}, {3, 1800}, {2, 900}, {0, 1},
};
static const struct ieee80211_aplist_threshold kTable3[] = {
    {100, 28000}, {21, 27450}, {20, 25650}, {15, 21330}, {11, 15930}, {8, 12690},
    {7, 9090},    {6, 6400},   {4, 4300},   {3, 1800},   {2, 900},    {0, 1},
};
static const struct ieee80211_aplist_threshold kTable4[] = {
    {100, 55000}, {21, 54800}, {20, 51500}, {15, 43600}, {11, 33200},
    {8, 26800},   {7, 19400},  {6, 15100},  {4, 10600},  {2, 0},
};
static const struct ieee80211_aplist_threshold kTable5[] = {
    {100, 50000}, {21, 49320}, {20, 46350}, {15, 39240}, {11, 29880},
    {8, 24120},   {7, 17460},  {6, 13590},  {4, 9540},   {2, 0},
};
static const struct ieee80211_aplist_threshold kTable6[] = {
    {100, 6100}, {6, 6000},   {4, 5000},  {3, 4000},  {0, 2770},
    {-3, 1820},  {-5, 880},   {-8, 390},  {-9, 160},  {-12, 2},
};

#define TABLE(t) {t, (int32_t)(sizeof(t) / sizeof(t[0]))}
const struct ieee80211_aplist_utility_table ieee80211_aplist_utility_tables[8] = {
    TABLE(kTable1), TABLE(kTable2), TABLE(kTable3), TABLE(kTable4),
    TABLE(kTable5), TABLE(kTable6), TABLE(kTable1), TABLE(kTable3),
};
#undef TABLE

/* auto: none; 11a: 1; 11b: 2; 11g: 3; FH: 6; turbo A: 7; turbo G: 8;
   5 GHz HT: 4; 2.4 GHz HT: 5 (1-based table numbers). */
const int8_t ieee80211_aplist_mode_table[13] = {-1, 0, 1, 2, 5, 6, 7, 3, 4, 3, 3, 4, 4};
