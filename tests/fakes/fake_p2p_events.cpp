/*
 * Turns each P2P event into a self-contained record as it arrives and lets a test query the list
 * afterwards, as text or by type. The handler appends to a plain vector, so events must not arrive
 * in parallel or while a test reads.
 */
#include "tests/fakes/fake_p2p_events.h"

#include <cstdio>

#include "platform/sim_control.h"

namespace kel_fake {

void P2pEvents::handler(void* arg, const ieee80211_p2p_event* e)
{
    // Value initialization leaves the frame fields zero or empty for events other than RX_FRAME.
    P2pEventRec r{};
    r.type = e->type;
    r.req_id = e->req_id;
    r.freq = e->freq;
    r.reason = e->reason;
    r.duration = e->duration;
    r.at_ms = plat::now_ms();
    if (e->type == IEEE80211_P2P_EVENT_RX_FRAME) {
        r.subtype = e->rx_frame.subtype;
        r.frame.assign(e->rx_frame.frame, e->rx_frame.frame + e->rx_frame.frame_len);
        // Keeps a null element pointer apart from an element part of length zero, as both leave
        // ies empty.
        r.has_ies = e->rx_frame.ie != nullptr;
        if (e->rx_frame.ie)
            r.ies.assign(e->rx_frame.ie, e->rx_frame.ie + e->rx_frame.ie_len);
        r.rssi = e->rx_frame.rssi;
        r.chan_freq = e->rx_frame.chan_freq;
    }
    static_cast<P2pEvents*>(arg)->events.push_back(std::move(r));
}

std::vector<std::string> P2pEvents::names() const
{
    std::vector<std::string> out;
    // The longest text, CHAN_END with two ten-digit numbers, takes 30 characters.
    char text[64];
    for (const P2pEventRec& r : events) {
        switch (r.type) {
        case IEEE80211_P2P_EVENT_CHAN_START:
            snprintf(text, sizeof(text), "CHAN_START %u", r.req_id);
            break;
        case IEEE80211_P2P_EVENT_CHAN_END:
            snprintf(text, sizeof(text), "CHAN_END %u/%u", r.req_id, r.reason);
            break;
        case IEEE80211_P2P_EVENT_RX_FRAME:
            snprintf(text, sizeof(text), "RX_FRAME %02x", r.subtype);
            break;
        default:
            snprintf(text, sizeof(text), "EVENT %u", r.type);
            break;
        }
        out.push_back(text);
    }
    return out;
}

size_t P2pEvents::count(uint32_t type) const
{
    size_t n = 0;
    for (const P2pEventRec& r : events)
        n += r.type == type;
    return n;
}

}  // namespace kel_fake
