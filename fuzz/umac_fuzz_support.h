// The protocol layer as the umac fuzz targets drive it: a radio as the
// adapter fills it, attached, with one access-point vap, its BSS node and
// one peer, built once per process.
#pragma once

#include "tests/fakes/fake_radio.h"
#include "umac/node/ieee80211_node.h"
#include "umac/vap/ieee80211_vap.h"

namespace kel_fuzz {

struct Protocol {
    kel_fake::FakeRadio* radio;
    ieee80211_vap* vap;
    ieee80211_node* peer;
};

Protocol& protocol();

}  // namespace kel_fuzz
