// Power save until it is built: the vap's power objects and U-APSD flags and
// the nodes' power-save queues (attach and detach logged and counted in the
// umac services record; flush, ageing and queue limits counted here; frames
// queued by the send path kept for the test), and station power save:
// notification registrations, pause requests refused on script or answered
// later when the test reports them, a recorder of the unpause requests and
// the pending-transmit counter; the access point's power-save count hook.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "umac/power/ieee80211_power.h"

struct ieee80211_node;
struct wbuf;

namespace kel_fake {

struct FakePower {
    std::vector<std::pair<ieee80211_sta_power_notify_fn, void*>> notify;   // registered
    std::vector<uint32_t> pause_requests;   // timeouts asked for
    int pause_status = 0;                   // answer of ieee80211_sta_power_pause
    std::vector<void*> unpaused;            // ieee80211_sta_power_unpause objects, in call order
    std::vector<int64_t> unpause_ms;        // when
    int unpause_status = 0;                 // answer of ieee80211_sta_power_unpause
    std::map<ieee80211_node*, int> flushed;
    std::map<ieee80211_node*, int> aged;
    std::map<ieee80211_node*, uint32_t> data_maxlen;
    std::vector<std::pair<ieee80211_node*, int>> saved;     // ieee80211_node_saveq_queue (node, type)
    std::vector<wbuf*> saved_frames;        // the queued frames, the test's to release
    int tx_pending = 0;                     // station power-save pending-transmit counter
    int tx_pending_peak = 0;
    std::vector<std::pair<ieee80211_node*, int>> ps_count;  // ieee80211_ap_ps_count_hook (node, bit)
};

FakePower& power_fake();
void reset_power_fake();
// The power-save machine reports: a pause done (status) or an unpause.
void power_report(uint32_t type, int32_t status);

}  // namespace kel_fake
