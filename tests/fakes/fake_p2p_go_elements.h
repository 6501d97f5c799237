// What the group owner's protocol module hands the group owner, recorded by
// link-time wrapping (each element or attribute buffer kept as bytes per
// group owner, with a count) before the group owner takes it over.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

struct ieee80211_p2p_go;

namespace kel_fake {

struct P2pGoElements {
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
P2pGoElements& p2p_go_elements();

}  // namespace kel_fake
