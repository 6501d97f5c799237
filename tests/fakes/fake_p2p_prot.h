// Recording stand-ins of the Wi-Fi Direct protocol's later units that the
// protocol object and its "P2PPROTDISC" machine call: the discovery steps
// and mini-find, the transmit path, the protocol channels, the discovery
// intake and discoverable listening. Each call is logged by name; each does
// the least of its unit's job the machine depends on (a transmit request
// becomes the current one, a completion frees its request, a cancelled
// set-channel is marked pending), and the two event intakes copy and post
// as the real ones will.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "umac/p2p/ieee80211_p2p_prot.h"

namespace kel_fake {

struct P2pProtFake {
    std::vector<std::string> calls;          // "name" or "name arg"
    std::vector<std::pair<uint32_t, uint32_t>> tx_completions;   // (frame type, status)
    std::vector<uint32_t> disc_completions;  // status of each finished discovery
    int listen_scan_status = 0;              // p2p_prot_request_listen_scan's answer
    bool refuse_go_neg_req = false;          // the common check completes TX_GO_NEG_REQ with 0xC0232001
    // st_disc_scan_next_step; default: stay.
    std::function<void(ieee80211_p2p_prot*, uint8_t*)> next_step;
    // proc_event_rx_mgmt; default: nothing.
    std::function<void(ieee80211_p2p_prot*, uint8_t*)> rx_mgmt;
    // p2p_prot_get_chan_list's list; empty: class 81 channels 1-11.
    p2p_chan_list chan_list{};

    void reset();
    size_t count(const std::string& name) const;
    bool called(const std::string& name) const { return count(name) != 0; }
};
P2pProtFake& p2p_prot_fake();

// A transmit request from the radio's allocator, as the OS layer's entry
// will build it.
p2p_tx_event_info* make_tx_request(ieee80211_p2p_prot* prot, uint32_t frame_type, uint16_t freq,
                                   const uint8_t* peer, bool needs_minifind = false);
// A discovery record from the radio's allocator.
p2p_disc_scan_info* make_disc_scan(ieee80211_p2p_prot* prot, uint32_t disc_type, uint32_t timeout_ms);

}  // namespace kel_fake
