// The group owner's answer to a move of its BSS, scripted by link-time
// wrapping while a test asks for it; otherwise the real answer (or its
// stand-in) is given.
#pragma once

#include <utility>
#include <vector>

#include "umac/p2p/ieee80211_p2p_prot.h"

namespace kel_fake {

struct FakeGoChan {
    bool scripted = false;
    int answer = 0;
    std::vector<std::pair<wlan_if_t, const ieee80211_chan*>> asked;   // (group owner, channel)
};

FakeGoChan& go_chan_fake();

}  // namespace kel_fake
