// Power save until it is built: the vap's power objects and U-APSD flags,
// the nodes' power-save queues (both logged and counted in the umac
// services record, queued frames kept for the test), recorders of the
// station power-save unpause and pending-transmit counter, the access
// point's power-save count hook, and node pause counts.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct ieee80211_node;
struct wbuf;

namespace kel_fake {

struct FakePower {
    std::vector<void*> unpaused;       // ieee80211_sta_power_unpause objects, in call order
    std::vector<int64_t> unpause_ms;   // when
    int unpause_status = 0;            // answer of ieee80211_sta_power_unpause
    std::vector<std::pair<ieee80211_node*, int>> saved;     // ieee80211_node_saveq_queue (node, type)
    std::vector<wbuf*> saved_frames;   // the queued frames, the test's to release
    int tx_pending = 0;                // station power-save pending-transmit counter
    int tx_pending_peak = 0;
    std::vector<std::pair<ieee80211_node*, int>> ps_count;  // ieee80211_ap_ps_count_hook (node, bit)
    int node_pauses = 0;               // ieee80211_node_pause calls
    int node_releases = 0;             // ieee80211_node_pause_release calls
};

FakePower& power_fake();
void reset_power_fake();

}  // namespace kel_fake
