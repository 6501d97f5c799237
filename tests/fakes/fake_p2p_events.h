// A recorder of the P2P device's owner events: every event the device hands
// its callback, copied (the pointers of an RX_FRAME are valid only during
// the call, so its frame bytes are kept).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "umac/p2p/ieee80211_p2p_device.h"

namespace kel_fake {

struct P2pEventRec {
    uint32_t type;
    uint32_t req_id;
    uint32_t freq;
    uint32_t reason;
    uint32_t duration;
    uint16_t subtype;               // RX_FRAME
    std::vector<uint8_t> frame;     // RX_FRAME: the whole frame
    std::vector<uint8_t> ies;       // RX_FRAME: the element part
    bool has_ies;
    int32_t rssi;
    uint32_t chan_freq;
    int64_t at_ms;
};

struct P2pEvents {
    std::vector<P2pEventRec> events;
    // Register with wlan_p2p_register_event_handlers(dev, &recorder, P2pEvents::handler).
    static void handler(void* arg, const ieee80211_p2p_event* event);
    // "CHAN_START 7", "CHAN_END 7/1", "RX_FRAME d0" in order.
    std::vector<std::string> names() const;
    size_t count(uint32_t type) const;
};

}  // namespace kel_fake
