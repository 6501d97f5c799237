// Recording fakes of what the adapter calls in units built later (the action
// sender's record is fake_action_sender's): the frame
// senders (null data is the frame senders' fake), MLME beacon events, the resource manager's
// multi-channel test, the WME parameter set-up, vap parameters and the HT40
// test of a node.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/fakes/fake_action_sender.h"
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
