// The resource manager's multi-channel machine side until it is built: no
// vap needs the scheduler, the layer in front of BSSCHAN handles nothing,
// and the voice/video reshaping of a schedule changes nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "umac/resmgr/ieee80211_resmgr_oc.h"

namespace kel_fake {

struct FakeOcScheduler {
    std::vector<uint16_t> bsschan_layer;    // events the layer in front of BSSCHAN saw
    int needs_scheduler_calls = 0;
    int vovi_parameter_calls = 0;           // ieee80211_rm_ocs_get_vovi_parameter
    std::vector<int> vovi_adjust_counts;    // ieee80211_rm_ocs_adjust_for_vovi counts
};

FakeOcScheduler& oc_fake();
void reset_oc_fake();

}  // namespace kel_fake
