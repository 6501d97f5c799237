// The group owner on the fake radio: created as the access-point port
// creates it, its vap started on channel 6 with a 100 TU beacon interval,
// the device layer's vap information (slot offset, TSF-offset notices)
// played here; frames from peers built as bytes and handed to its input
// filter; what it sends read from the radio's management frames; the TSF
// moved by hand (its timers fire as it passes them) and the power-save
// machine's queued events delivered.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kdl/os/win_nwf/wbuf.h"
#include "platform/sim_control.h"
#include "tests/umac/umac_fixture.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/node/ieee80211_node.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_go_ps.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/radio/ieee80211_device_param.h"
#include "umac/vap/ieee80211_vap.h"

namespace umac_test {

using Bytes = std::vector<uint8_t>;

inline const uint8_t kGoAddr[6] = {0x02, 0x03, 0x7F, 0x00, 0x00, 0x60};
inline const uint8_t kPeerA[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
inline const uint8_t kPeerB[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x02};
inline const uint8_t kBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Elements.
inline Bytes ssid_ie(const std::string& s)
{
    Bytes e = {0, (uint8_t)s.size()};
    e.insert(e.end(), s.begin(), s.end());
    return e;
}
inline Bytes rates_ie(const Bytes& rates) { Bytes e = {1, (uint8_t)rates.size()}; e.insert(e.end(), rates.begin(), rates.end()); return e; }
// A P2P element with the attributes given whole.
inline Bytes p2p_ie(const Bytes& attrs = {0x02, 0x02, 0x00, 0x25, 0x00})
{
    Bytes e = {0xDD, (uint8_t)(4 + attrs.size()), 0x50, 0x6F, 0x9A, 0x09};
    e.insert(e.end(), attrs.begin(), attrs.end());
    return e;
}
inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline const Bytes kOfdmRates = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
inline const Bytes kBRates = {0x82, 0x84, 0x8B, 0x96};

// A management frame: header (da, sa, bssid) then body.
inline Bytes mgmt(uint8_t fc0, const uint8_t* da, const uint8_t* sa, const uint8_t* bssid, const Bytes& body,
                  uint16_t seq = 0x200)
{
    Bytes f = {fc0, 0, 0, 0};
    f.insert(f.end(), da, da + 6);
    f.insert(f.end(), sa, sa + 6);
    f.insert(f.end(), bssid, bssid + 6);
    f.push_back((uint8_t)(seq << 4));
    f.push_back((uint8_t)(seq >> 4));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

class GoTest : public UmacTest {
public:
    void SetUp() override;
    void TearDown() override;

    // The group owner as the port creates it; its vap started on channel 6.
    void create(const uint8_t* mac = kGoAddr);
    void destroy();
    void start_vap();
    // The vap entering (up) or leaving (down) the run state.
    void vap_event(uint32_t type);
    // Hands the frame to the group owner's input filter from the node (the
    // BSS node when none): its result.
    int input(const Bytes& frame, ieee80211_node* ni = nullptr);
    // Management frames the radio was given since the last call, from their header.
    std::vector<Bytes> sent();
    // A station node of the vap (referenced; released at teardown).
    ieee80211_node* station(const uint8_t* mac, uint16_t aid = 0);
    // Moves the TSF to t (absolute) in small steps, firing what it passes,
    // and delivers the machine's queued events after each step.
    void tsf_to(uint64_t t, uint32_t step = 250);
    void settle() { plat::run_for_ms(1); }
    // A beacon of the vap reported sent by the device.
    void beacon_sent();
    uint8_t state() const { return ieee80211_sm_current_state(go->go_ps->sm); }
    ieee80211_p2p_go_ps* ps() const { return go->go_ps; }
    // The TSF-offset notice of the device layer (value in TU).
    void tsf_offset_notice(uint32_t tu);

    ieee80211_p2p_go* go = nullptr;
    ieee80211_vap* vap = nullptr;
    ieee80211_chan* chan6 = nullptr;
    std::vector<ieee80211_p2p_event> events;
    std::vector<Bytes> event_frames;
    size_t sent_seen = 0;
    std::vector<ieee80211_node*> nodes;
    // The device side of the vap information.
    uint32_t slot_offset_tu = 0;
    ieee80211_vap_kel_info_cb info_cb = nullptr;
    void* info_ctx = nullptr;
    std::vector<uint32_t> ocs_calls;   // (operation << 16) | mask
};

}  // namespace umac_test
