// The channel resource manager's notification table and device-layer vap
// pause, as the vap pause code uses them, until the resource manager is
// built: registrations are kept (8 slots), notifications are delivered on
// the test's request, pause requests are recorded with the state they leave.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "umac/resmgr/ieee80211_resmgr.h"

namespace kel_fake {

struct ResmgrFake {
    std::vector<std::pair<ieee80211_resmgr_notification_handler, void*>> handlers;   // registered, in order
    std::vector<std::pair<wlan_if_t, int>> lmac_pause_calls;                          // (vap, pause)
    std::map<wlan_if_t, int> lmac_paused;                                             // device-layer state per vap
};

ResmgrFake& resmgr_fake();
void reset_resmgr_fake();
// Calls every registered handler with the notification.
void resmgr_notify(uint32_t type, wlan_if_t vap, int32_t status);

}  // namespace kel_fake
