// The PAL data path is entered from three sides at once: the host's ACL
// thread sends at PASSIVE, the supervision timer looks at the traffic flag
// and sends its request, and the 802.11 side's receive path delivers the
// peer's frames at DISPATCH, setting the traffic flag, clearing the misses
// and answering with frames of its own. They share the sequence counter,
// the transmit queue, the traffic flag and the link's misses.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "pal/pal_data.h"
#include "pal/pal_links.h"
#include "tests/pal/pal_fixture.h"
#include "tests/support/concurrent.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pal_test::PalTest;

const Bytes kLocal = {0x02, 0x4B, 0x45, 0x00, 0x00, 0x01};
const Bytes kPeer = {0x02, 0x4B, 0x45, 0x00, 0x00, 0xA1};

Bytes peer_frame(uint8_t protocol, size_t payload)
{
    Bytes f = {0x08, 0x03, 0, 0};
    f.insert(f.end(), kLocal.begin(), kLocal.end());
    f.insert(f.end(), kPeer.begin(), kPeer.end());
    f.insert(f.end(), kLocal.begin(), kLocal.end());
    f.insert(f.end(), {0x10, 0x00});
    f.insert(f.end(), kPeer.begin(), kPeer.end());
    f.insert(f.end(), {0xAA, 0xAA, 0x03, 0x00, 0x19, 0x58, 0x00, protocol});
    f.resize(f.size() + payload, 0x5A);
    return f;
}

class PalDataConcurrentTest : public PalTest {};

TEST_F(PalDataConcurrentTest, HostDataSupervisionAndReceptionAtOnceEachFrameOnceInSequence)
{
    start_ready();
    PAL_PHYS_LINK* l = pal_link_alloc(ctx(), 2);
    l->major = PAL_MAJOR_CONNECTED;
    std::memcpy(l->amp_assoc + 3, kPeer.data(), 6);
    l->remote_addr = l->amp_assoc + 3;
    PAL_FLOW_SPEC fs{};
    fs.id = 1;
    fs.service_type = 1;
    const uint16_t h = pal_logical_alloc(l, &fs, &fs);

    constexpr int kRounds = 30;
    // The peer's frames, one buffer each (rewritten in place): ACL data,
    // its supervision requests and replies in turn.
    std::vector<Bytes> from_peer;
    for (int i = 0; i < kRounds; i++)
        from_peer.push_back(i % 3 == 0 ? peer_frame(1, 40) : peer_frame(i % 3 == 1 ? 4 : 5, 0));
    Bytes packet = {(uint8_t)h, (uint8_t)(h >> 8), 64, 0};
    packet.resize(4 + 64, 0xC3);
    std::atomic<int> received_unknown{0};

    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) { pal_hci_acl_data(ctx(), packet.data(), (uint32_t)packet.size()); };
    steps.timer_dpc = [&](int) { pal_send_link_supervision(l, PAL_PROTO_SUPERVISION_REQ); };
    steps.interrupt_dpc = [&](int round) {
        Bytes& f = from_peer[round];
        if (pal_rx_frame(ctx(), f.data(), (uint16_t)f.size()) != PAL_DATA_OK)
            received_unknown++;
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    const std::vector<kel_fake::PalFrame> air = fake().air;
    EXPECT_EQ(0, received_unknown.load());
    EXPECT_EQ((size_t)fake().count(15), air.size()) << "every frame taken reached the air once";
    int acl = 0, reports = 0, replies = 0;
    std::vector<uint16_t> sequence;
    for (const kel_fake::PalFrame& f : air) {
        ASSERT_GE(f.bytes.size(), 38u);
        sequence.push_back(kdl_le16(&f.bytes[22]) >> 4);
        acl += f.bytes[37] == PAL_PROTO_ACL;
        reports += f.bytes[37] == PAL_PROTO_ACTIVITY;
        replies += f.bytes[37] == PAL_PROTO_SUPERVISION_REPLY;
    }
    EXPECT_EQ(kRounds, acl) << "the host's packets all sent";
    EXPECT_EQ(1, reports) << "one activity report, for the first frame";
    EXPECT_LE(replies, kRounds / 3);
    std::sort(sequence.begin(), sequence.end());
    EXPECT_TRUE(std::adjacent_find(sequence.begin(), sequence.end()) == sequence.end())
        << "no sequence number given twice";
    ASSERT_FALSE(sequence.empty());
    EXPECT_EQ(sequence.size() - 1, (size_t)(sequence.back() - sequence.front())) << "none skipped";
    EXPECT_EQ((size_t)kRounds / 3, fake().acl.size()) << "the peer's data reached the host";
    EXPECT_EQ(kRounds, (int)l->frames_received);
    EXPECT_LE(pal_supervision_misses(l), kRounds);
}

}  // namespace
