// The Wi-Fi Direct client on the fake radio: created as the client port
// creates it, its vap joined to a group owner on channel 6 with a 100 TU
// beacon interval; the owner's beacons, probe responses and action frames
// built as bytes (P2P element with NoA, capability and WPS attributes) and
// handed to the client's input filter; the internal events and the OS events
// recorded; the TSF moved by hand.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "kdl/os/win_nwf/wbuf.h"
#include "platform/sim_control.h"
#include "tests/umac/p2p_go_fixture.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_go_schedule.h"

namespace umac_test {

inline const uint8_t kOwner[6] = {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x01};
inline const uint8_t kOtherOwner[6] = {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x02};
inline const uint8_t kClientAddr[6] = {0x02, 0x03, 0x7F, 0x00, 0x00, 0x70};

struct NoaDesc {
    uint8_t count;
    uint32_t duration, interval, start;
};

// The NoA attribute as the owner sends it: OppPS in bit 7, CTWindow below.
inline Bytes noa_attr(uint8_t index, uint8_t ctwindow, bool oppps, const std::vector<NoaDesc>& d = {})
{
    const uint16_t len = (uint16_t)(2 + 13 * d.size());
    Bytes a = {12, (uint8_t)len, (uint8_t)(len >> 8), index, (uint8_t)((oppps ? 0x80 : 0) | (ctwindow & 0x7F))};
    auto le32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            a.push_back((uint8_t)(v >> (8 * i)));
    };
    for (const NoaDesc& x : d) {
        a.push_back(x.count);
        le32(x.duration);
        le32(x.interval);
        le32(x.start);
    }
    return a;
}
// P2P Capability attribute.
inline Bytes capability_attr(uint8_t group_capab) { return {2, 2, 0, 0x25, group_capab}; }
// WPS element with Version and, when given, Selected Registrar.
inline Bytes wps_ie(int selected_registrar = -1)
{
    Bytes attrs = {0x10, 0x4A, 0x00, 0x01, 0x10};
    if (selected_registrar >= 0)
        attrs.insert(attrs.end(), {0x10, 0x41, 0x00, 0x01, (uint8_t)selected_registrar});
    Bytes e = {0xDD, (uint8_t)(4 + attrs.size()), 0x00, 0x50, 0xF2, 0x04};
    e.insert(e.end(), attrs.begin(), attrs.end());
    return e;
}
// A beacon (fc0 0x80) or probe response (0x50) from sa with the elements.
inline Bytes owner_frame(uint8_t fc0, const uint8_t* sa, const uint8_t* da, const Bytes& ies)
{
    Bytes fixed = {1, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0x21, 0x04};
    return mgmt(fc0, da, sa, sa, cat({fixed, ies}));
}
// A P2P action frame (vendor-specific category) of the subtype with the
// elements as its body.
inline Bytes p2p_action(const uint8_t* sa, const uint8_t* da, uint8_t subtype, const Bytes& body)
{
    return mgmt(0xD0, da, sa, sa, cat({Bytes{0x7F, 0x50, 0x6F, 0x9A, 0x09, subtype, 0x01}, body}));
}

// On the group owner's fixture for its radio (channel 6, the vap creation,
// the beacon-processing switch recorded in ocs_calls).
class ClientTest : public GoTest {
public:
    void TearDown() override;

    void create(const uint8_t* mac = kClientAddr);
    void destroy();
    // The vap started, ready and in the state given, its BSS the owner.
    void join(uint32_t state = 5, uint16_t intval = 100);
    // Hands the frame to the client's input filter from the BSS node.
    int input(const Bytes& frame);
    // The schedule's requests as they stand (a schedule that can never make
    // the owner absent, a CTWindow window alone, stops at once and holds none).
    std::vector<ieee80211_p2p_go_schedule_req> schedule();
    // The first request of the last set-up, whether or not it holds.
    ieee80211_p2p_go_schedule_req first_request();
    void set_tsf(uint64_t t) { fake().tsf64 = t; }
    // A recorder on the client for the mask.
    void listen(uint32_t mask);
    ieee80211_p2p_noa_info noa() const { return client->noa; }

    ieee80211_p2p_client* client = nullptr;
    std::vector<ieee80211_p2p_client_event> client_events;
    std::vector<ieee80211_p2p_event> os_events;
    std::vector<Bytes> frames;
};

}  // namespace umac_test
