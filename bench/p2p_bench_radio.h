// The fuzz targets' protocol world made ready for the Wi-Fi Direct roles'
// benchmarks: the radio on channel 6 answering its current channel, the P2P
// device attached, and the vaps the roles create made whole (the device
// layer's vap information answered as the adapter does: no slot offset,
// notices taken).
#pragma once

#include "fuzz/umac_fuzz_support.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/vap/ieee80211_vap.h"

namespace kel_bench {

// The radio's channel 6 (2437 MHz); aborts when the radio has none.
ieee80211_chan* channel6(ieee80211_radio* ic);

// Once per process, before a role is created on p's radio.
void prepare_p2p_radio(kel_fuzz::Protocol& p);

// A vap started on channel 6, ready to answer, its BSS beaconing every 100 TU.
void start_on_channel6(ieee80211_vap* vap);

}  // namespace kel_bench
