// Recording fakes of what the adapter calls in units built later: MLME
// beacon events, the resource manager's multi-channel test, the WME parameter set-up and vap parameters.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/include/ieee80211_defs.h"

namespace kel_fake {

struct AdapterDeps {
    // records
    std::vector<std::string> log;

    int count(const std::string& name) const;
};

AdapterDeps& adapter_deps();
void reset_adapter_deps();

}  // namespace kel_fake
