// The resource manager's multi-channel side until it is built, answering as
// a radio without off-channel scheduler would: the scheduler's creation
// (a stand-in object, or a scripted failure), its events and requests
// recorded, no vap needs the scheduler, the layer in front of BSSCHAN
// handles nothing, and the absence announcement of group owners answers
// from a script.
#pragma once

#include <cstdint>
#include <vector>

#include "umac/resmgr/ieee80211_resmgr_oc.h"

namespace kel_fake {

struct FakeOcScheduler {
    int create_status = 0;                  // non-zero: the scheduler cannot be built
    int creates = 0;
    int deletes = 0;
    int vattaches = 0;
    int vdetaches = 0;
    std::vector<int> events;                // ieee80211_resmgr_oc_scheduler events
    std::vector<ieee80211_resmgr_oc_sched_req*> req_starts;
    std::vector<ieee80211_resmgr_oc_sched_req*> req_stops;
    int noa_answer = 0;                     // ieee80211_rm_send_noa_for_active_go: 1 announced
    std::vector<int> noa_calls;             // its counts, in order
    std::vector<uint16_t> bsschan_layer;    // events the layer in front of BSSCHAN saw
    int needs_scheduler_calls = 0;
    int32_t vap_status = 0;                 // the channel share answered
    std::vector<wlan_if_t> noa_registered;  // vaps of the group-owner handler registrations
};

FakeOcScheduler& oc_fake();
void reset_oc_fake();

}  // namespace kel_fake
