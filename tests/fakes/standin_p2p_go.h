// Stand-in of the group roles' services the group owner's protocol module
// calls (the group-owner object itself is built later): each element or
// attribute buffer handed over is kept as bytes per group owner and freed.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

struct ieee80211_p2p_go;

namespace kel_fake {

struct P2pGoStandIn {
    struct Stored {
        std::vector<uint8_t> proberesp_ie;   // the latest probe-response P2P element(s)
        std::vector<uint8_t> beacon_attrs;   // the latest beacon P2P attributes
        int proberesp_stores = 0;
        int beacon_updates = 0;
    };
    std::map<const ieee80211_p2p_go*, Stored> by_go;
    Stored& of(const ieee80211_p2p_go* go) { return by_go[go]; }
    void reset() { by_go.clear(); }
};
P2pGoStandIn& p2p_go_standin();

}  // namespace kel_fake
