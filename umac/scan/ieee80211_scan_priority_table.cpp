// The scan scheduler's absolute priorities: one entry per operating mode
// (0..9), one row per scan priority base (0..2), one column per requested
// priority (0..4). The product's values are not available: every row is a
// placeholder that passes the requested priority through, so requests of
// every vap compete by their requested priority alone.
#include "umac/scan/ieee80211_scan_priv.h"

#define PLACEHOLDER_ROWS                                                                \
    {                                                                                   \
        IEEE80211_SCAN_PRIORITY_ROWS, { {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4} } \
    }

const struct ieee80211_scan_priority_entry ieee80211_scan_default_priority_table[IEEE80211_SCAN_PRIORITY_MODES] = {
    PLACEHOLDER_ROWS, PLACEHOLDER_ROWS, PLACEHOLDER_ROWS, PLACEHOLDER_ROWS, PLACEHOLDER_ROWS,
    PLACEHOLDER_ROWS, PLACEHOLDER_ROWS, PLACEHOLDER_ROWS, PLACEHOLDER_ROWS, PLACEHOLDER_ROWS,
};
