// Fixture of the data-path tests: an attached adapter over the recording
// device layer and the fake send and receive engines, a vap of the test's
// mode with its BSS node and peers, the OS port's operations recorded (the
// port's tx_send hands frames to kel_tx_send as the NDIS layer does), and
// builders of Ethernet frames (send descriptors with room in front) and of
// received 802.11 frames.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "tests/fakes/fake_mp_wbuf_pool.h"
#include "tests/umac/adapter/adapter_fixture.h"
#include "umac/frame/ieee80211_txrx.h"

namespace adapter_test {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

constexpr Mac kApMac = {0x00, 0x0A, 0x4B, 0x45, 0x00, 0xAA};
constexpr Mac kStaMac = {0x00, 0x0A, 0x4B, 0x45, 0x00, 0x51};
constexpr Mac kSta2Mac = {0x00, 0x0A, 0x4B, 0x45, 0x00, 0x52};
constexpr Mac kHostMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct Delivered {
    uint32_t type;
    uint32_t subtype;
    Bytes bytes;
};

// What the OS port saw.
struct OsPort {
    std::vector<Delivered> delivered;
    std::vector<Bytes> forwarded;
    std::vector<Bytes> monitored;
    std::vector<uint32_t> completed;        // tx_complete: status flags
    std::vector<int> filtered;              // rx_filter answers given
    bool filter_all = false;
    int tx_sends = 0;
};

// An 802.11 header with the fields the tests set.
struct Hdr {
    uint8_t fc0 = 0x08;
    uint8_t fc1 = 0x02;
    Mac a1 = kStaMac;
    Mac a2 = kApMac;
    Mac a3 = kHostMac;
    uint16_t seqctl = 0x100;
    bool four = false;
    Mac a4 = kHostMac;
    bool qos = false;
    uint8_t qos0 = 0;
    uint32_t pad = 0;    // padding bytes after the header
};
Bytes header_bytes(const Hdr& h);
Bytes llc_snap(uint16_t type, uint8_t oui2 = 0x00);

class DataPathTest : public AdapterTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A vap of the mode, ready and started, with its OS port. A station's
    // BSS node is the access point (QoS, authorized, associated); an access
    // point's and an IBSS vap's BSS node carries the vap's own address.
    ieee80211_vap* make_vap(uint32_t opmode);
    // Completes what the device layer holds, drops the peers and the vaps
    // (a table case starts afresh).
    void reset_vaps();
    // A peer of the vap in the node table (associated, authorized, QoS).
    ieee80211_node* make_peer(ieee80211_vap* vap, const Mac& mac, uint32_t flags = 0x1 | 0x2);
    // An Ethernet frame on a send descriptor with 64 bytes of room in front.
    wbuf* eth_frame(const Mac& da, const Mac& sa, uint16_t type, size_t payload, uint8_t fill = 0x5A);
    // A frame of the given bytes on a send descriptor (802.11 form).
    wbuf* tx_bytes(const Bytes& bytes);
    // A frame of the network stack on a send descriptor (kind 0): its
    // completion, with the status, is recorded by the fake send engine.
    wbuf* stack_frame(const Bytes& bytes);
    // A received frame (receive-pool buffer) of the bytes.
    wbuf* rx_frame(const Bytes& bytes);
    // Header then body.
    wbuf* rx_data(const Hdr& h, const Bytes& body);
    // A data frame from the access point to this station.
    Hdr from_ap(uint16_t seq = 0x100) const;

    ieee80211_vap* vap_ = nullptr;
    ieee80211_node* bss_ = nullptr;
    Mac me_{};                      // the vap's own address
    OsPort port_;
    std::vector<ieee80211_node*> peers_;
    std::vector<kel_fake::StackFrame> stack_frames_;
};

}  // namespace adapter_test
