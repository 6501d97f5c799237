// Device wireless-mode index -> protocol phy mode, shared by the rate set-up
// and the per-mode statistics. Indexes 0..10 hold the phy mode of the same
// band, modulation and width; index 11 has no rate table and is mapped to
// "auto" (a project choice).
#include "umac/adapter/kel_adapter_internal.h"
#include "umac/rates/ieee80211_rates.h"

const uint8_t kel_devmode_to_phymode[KEL_NUM_DEVICE_MODES] = {
    IEEE80211_MODE_11A,            // 0 11a
    IEEE80211_MODE_11B,            // 1 11b
    IEEE80211_MODE_11G,            // 2 11g
    IEEE80211_MODE_TURBO_A,        // 3 turbo 11a
    IEEE80211_MODE_TURBO_G,        // 4 turbo 11g
    IEEE80211_MODE_11NA_HT20,      // 5 11na HT20
    IEEE80211_MODE_11NG_HT20,      // 6 11ng HT20
    IEEE80211_MODE_11NA_HT40PLUS,  // 7 11na HT40 plus
    IEEE80211_MODE_11NA_HT40MINUS, // 8 11na HT40 minus
    IEEE80211_MODE_11NG_HT40PLUS,  // 9 11ng HT40 plus
    IEEE80211_MODE_11NG_HT40MINUS, // 10 11ng HT40 minus
    IEEE80211_MODE_AUTO,           // 11 no rate table
};
