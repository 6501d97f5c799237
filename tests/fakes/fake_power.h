// Station power save as the vap pause code uses it, until power save is
// built: notification registrations per power-save object, pause and
// unpause requests that are refused on script or answered later when the
// test completes them, and the node power-save queue operations.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "umac/power/ieee80211_power.h"

namespace kel_fake {

struct PowerFake {
    std::vector<std::pair<ieee80211_sta_power_notify_fn, void*>> notify;   // registered
    bool refuse_pause = false;
    bool refuse_unpause = false;
    std::vector<uint32_t> pause_requests;   // timeouts asked for
    int unpause_requests = 0;
    std::map<ieee80211_node*, int> flushed;
    std::map<ieee80211_node*, int> aged;
    std::map<ieee80211_node*, uint32_t> data_maxlen;
};

PowerFake& power_fake();
void reset_power_fake();
// The power-save machine reports: a pause done (status) or an unpause.
void power_report(uint32_t type, int32_t status);

}  // namespace kel_fake
