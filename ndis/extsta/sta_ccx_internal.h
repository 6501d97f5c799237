// Helpers the CCX layer's units share.
#pragma once

#include <cstring>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/extsta/sta_main.h"

struct ieee80211_radio;

namespace sta_ccx {

// Flags and counters the OID path and the receive and completion paths share.
inline LONG read(volatile LONG* v) { return InterlockedCompareExchange(v, 0, 0); }
inline void write(volatile LONG* v, LONG value) { InterlockedExchange(v, value); }

inline ieee80211_radio* radio(MP_PORT* port) { return (ieee80211_radio*)port->DeviceHandle; }

}  // namespace sta_ccx
