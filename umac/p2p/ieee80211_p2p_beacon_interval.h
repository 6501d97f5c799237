// The beacon interval of a vap's BSS in microseconds, as the group roles
// and the off-channel scheduler count time.
#pragma once

#include <cstdint>

#include "umac/include/ieee80211_defs.h"

/* TU x 1024 of the vap's BSS node; a node without one (no beacon heard
   yet, or a beacon announcing 0) counts as 100 TU. */
uint32_t ieee80211_get_beacon_interval_us(wlan_if_t vap);
