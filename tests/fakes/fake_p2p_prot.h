// Recording stand-ins of the Wi-Fi Direct protocol's units not built yet
// that the protocol object, its "P2PPROTDISC" machine and its discovery
// call: the discovery intake (request records, desired-peer filters,
// element updates, the scanner's and P2P device's events), service
// discovery, and discoverable listening. Each call is logged by name; each
// does the least of its unit's job the machine depends on, and the two
// event intakes copy and post as the real ones will.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "umac/p2p/ieee80211_p2p_prot.h"

namespace kel_fake {

struct P2pProtFake {
    std::vector<std::string> calls;          // "name" or "name arg"
    // proc_event_rx_mgmt; default: nothing.
    std::function<void(ieee80211_p2p_prot*, uint8_t*)> rx_mgmt;
    int prepare_fails = 0;                   // prepare_disc_scan_event_info returns none this many times
    std::vector<std::vector<uint8_t>> pending_filter_addrs;   // set_device_filters: the first address of each

    void reset();
    size_t count(const std::string& name) const;
    bool called(const std::string& name) const { return count(name) != 0; }
};
P2pProtFake& p2p_prot_fake();

}  // namespace kel_fake
