// The PAL data path is entered from three sides at once: the host's ACL
// thread sends at PASSIVE, the supervision timer looks at the traffic flag
// and sends its request, and the 802.11 side's receive path delivers the
// peer's frames at DISPATCH, setting the traffic flag, clearing the misses
// and answering with frames of its own. They share the sequence counter,
// the transmit queue, the traffic flag and the link's misses. The receive
// path and the send completions (DISPATCH too) also meet the worker freeing
// links.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/btamp/amp_pal_ops.h"
#include "pal/pal_amp_assoc.h"
#include "pal/pal_data.h"
#include "pal/pal_events.h"
#include "pal/pal_hci.h"
#include "pal/pal_link_sm.h"
#include "pal/pal_links.h"
#include "platform/shared_field.h"
#include "tests/pal/pal_fixture.h"
#include "tests/support/concurrent.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pal_test::cat;
using pal_test::cmd;
using pal_test::PalTest;
using pal_test::tlv;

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

// Links 1 to count, link i to the peer whose address ends in first + i, in
// the given major state, each with one best-effort logical link.
void peer_links(PAL_CONTEXT* c, int count, uint8_t first, uint8_t major, PAL_PHYS_LINK** links, uint16_t* logical,
                Bytes* peers)
{
    for (int i = 0; i < count; i++) {
        peers[i] = kPeer;
        peers[i][5] = (uint8_t)(first + i);
        PAL_PHYS_LINK* l = links[i] = pal_link_alloc(c, (uint8_t)(i + 1));
        ASSERT_NE(nullptr, l);
        l->major = major;
        std::memcpy(l->amp_assoc + 3, peers[i].data(), 6);
        l->remote_addr = l->amp_assoc + 3;
        PAL_FLOW_SPEC fs{};
        fs.id = 1;
        fs.service_type = 1;
        logical[i] = pal_logical_alloc(l, &fs, &fs);
        ASSERT_NE(0, logical[i]);
    }
}

// Each freed link's slot is all zero: nothing was written into it after.
void expect_cleared(PAL_PHYS_LINK* const* links, int count)
{
    for (int i = 0; i < count; i++) {
        const uint8_t* slot = (const uint8_t*)links[i];
        EXPECT_TRUE(std::all_of(slot, slot + sizeof *links[i], [](uint8_t b) { return b == 0; }))
            << "slot of link " << i + 1 << " written after its free";
    }
}

// The peer's frames handed to the receive path one a round (at DISPATCH),
// counted by whether a link took them.
struct PeerFrames {
    std::vector<Bytes> frames;
    std::atomic<int> found{0}, unknown{0};
    void receive(PAL_CONTEXT* c, int round)
    {
        Bytes& f = frames[round];
        (pal_rx_frame(c, f.data(), (uint16_t)f.size()) == PAL_DATA_OK ? found : unknown)++;
    }
};

// Every frame on the air went to one of the peers (addresses 1 and 3).
void expect_sent_only_to(const std::vector<kel_fake::PalFrame>& air, const Bytes* peers, int count)
{
    for (const kel_fake::PalFrame& f : air) {
        ASSERT_GE(f.bytes.size(), 38u);
        const Bytes to(f.bytes.begin() + 4, f.bytes.begin() + 10);
        EXPECT_TRUE(std::find(peers, peers + count, to) != peers + count) << "a frame to an address no link had";
        EXPECT_EQ(to, Bytes(f.bytes.begin() + 16, f.bytes.begin() + 22));
    }
}

// The frames on the air carry sequence numbers given once each, none
// skipped (fewer than 4096 frames).
void expect_each_number_once(const std::vector<kel_fake::PalFrame>& air)
{
    std::vector<uint16_t> sequence;
    for (const kel_fake::PalFrame& f : air) {
        ASSERT_GE(f.bytes.size(), 24u);
        sequence.push_back(kdl_le16(&f.bytes[22]) >> 4);
    }
    std::sort(sequence.begin(), sequence.end());
    EXPECT_TRUE(std::adjacent_find(sequence.begin(), sequence.end()) == sequence.end())
        << "no sequence number given twice";
    ASSERT_FALSE(sequence.empty());
    EXPECT_EQ(sequence.size() - 1, (size_t)(sequence.back() - sequence.front())) << "none skipped";
}

class PalDataConcurrentTest : public PalTest {
protected:
    static constexpr int kStopping = 4;

    // Links 1 to 4 to the peers from first on, waiting for their BSS stop;
    // the worker takes one report a 50 ms cycle, each stop posted
    // (post_stop) tearing one link down.
    void stopping_links(uint8_t first)
    {
        ASSERT_NO_FATAL_FAILURE(
            peer_links(ctx(), kStopping, first, PAL_MAJOR_DISCONNECTING, stopping_, stopping_logical_, stopping_peers_));
        for (PAL_PHYS_LINK* l : stopping_)
            l->minor = PAL_MINOR_BSS_STOPPING;
    }
    void post_stop() { kel_fake::inject_report(ctx(), PAL_EV_BSS_STOPPED, false); }
    // The worker's last teardowns done; every slot cleared.
    void expect_stopping_links_freed()
    {
        plat::quiesce();
        for (int i = 0; i < 20 && pal_find_link_by_state(ctx(), PAL_MINOR_BSS_STOPPING); i++)
            cycles(1);
        expect_cleared(stopping_, kStopping);
    }

    PAL_PHYS_LINK* stopping_[kStopping];
    uint16_t stopping_logical_[kStopping];
    Bytes stopping_peers_[kStopping];
};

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
    for (const kel_fake::PalFrame& f : air) {
        ASSERT_GE(f.bytes.size(), 38u);
        acl += f.bytes[37] == PAL_PROTO_ACL;
        reports += f.bytes[37] == PAL_PROTO_ACTIVITY;
        replies += f.bytes[37] == PAL_PROTO_SUPERVISION_REPLY;
    }
    EXPECT_EQ(kRounds, acl) << "the host's packets all sent";
    EXPECT_EQ(1, reports) << "one activity report, for the first frame";
    EXPECT_LE(replies, kRounds / 3);
    expect_each_number_once(air);
    EXPECT_EQ((size_t)kRounds / 3, fake().acl.size()) << "the peer's data reached the host";
    EXPECT_EQ(kRounds, (int)l->frames_received);
    EXPECT_LE(pal_supervision_misses(l), kRounds);
}

// Frames built on three sides at once, each side sending bursts: the host's
// ACL data from the control device's writer (PASSIVE) and from the Bluetooth
// side's deferred routine, activity reports from a timer's. Each frame takes
// the sequence number in the frame it builds and advances it: every frame
// reaches the air with a number of its own.
TEST_F(PalDataConcurrentTest, FramesBuiltOnThreeSidesAtOnceEachTakeANumberOfTheirOwn)
{
    start_ready();
    PAL_PHYS_LINK* links[1];
    uint16_t logical[1];
    Bytes peers[1];
    ASSERT_NO_FATAL_FAILURE(peer_links(ctx(), 1, 0xA8, PAL_MAJOR_CONNECTED, links, logical, peers));
    // The stress mode may switch processors between the read of the number
    // and its advance.
    plat::mark_shared_field(&ctx()->sequence, sizeof ctx()->sequence);

    constexpr int kRounds = 100, kBurst = 3;
    auto host_acl = [&](int round) {
        const uint8_t packet[] = {(uint8_t)logical[0], (uint8_t)(logical[0] >> 8), 4, 0, (uint8_t)round, 1, 2, 3};
        for (int i = 0; i < kBurst; i++)
            pal_hci_acl_data(ctx(), packet, sizeof packet);
    };
    kel_test::ConcurrentSteps steps;
    steps.passive = host_acl;
    steps.timer_dpc = [&](int) {
        for (int i = 0; i < kBurst; i++)
            pal_send_activity_report(ctx(), links[0], 1, 0, nullptr);
    };
    steps.interrupt_dpc = host_acl;
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    const std::vector<kel_fake::PalFrame> air = fake().air;
    EXPECT_EQ((size_t)3 * kRounds * kBurst, air.size()) << "every frame built reached the air";
    expect_each_number_once(air);
    expect_sent_only_to(air, peers, 1);
}

// The worker frees links while the receive path hands their peers' frames
// on at DISPATCH: a frame finds its link whole or finds none, nothing is
// written into a slot once it is cleared, and no frame goes out to a
// half-cleared address.
TEST_F(PalDataConcurrentTest, ReceptionWhileTheWorkerFreesTheLinksFindsEachWholeOrNotAtAll)
{
    start_ready();
    constexpr int kLinks = 4;
    PAL_PHYS_LINK* links[kLinks];
    uint16_t logical[kLinks];
    Bytes peers[kLinks];
    ASSERT_NO_FATAL_FAILURE(peer_links(ctx(), kLinks, 0xB0, PAL_MAJOR_CONNECTED, links, logical, peers));

    constexpr int kRounds = 40;
    // Round r goes to peer r % 4: ACL data, a supervision request (answered),
    // an activity report, a supervision reply.
    const uint8_t protocols[4] = {PAL_PROTO_ACL, PAL_PROTO_SUPERVISION_REQ, PAL_PROTO_ACTIVITY,
                                  PAL_PROTO_SUPERVISION_REPLY};
    PeerFrames from_peer;
    for (int r = 0; r < kRounds; r++) {
        const uint8_t protocol = protocols[(r / kLinks) % 4];
        Bytes f = peer_frame(protocol, protocol == PAL_PROTO_ACL ? 40 : protocol == PAL_PROTO_ACTIVITY ? 2 : 0);
        std::memcpy(&f[10], peers[r % kLinks].data(), 6);
        std::memcpy(&f[24], peers[r % kLinks].data(), 6);
        if (protocol == PAL_PROTO_ACTIVITY)
            f[38] = 1;
        from_peer.frames.push_back(f);
    }

    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        if (round % 8 == 5 && round / 8 < kLinks)
            pal_link_free(links[round / 8]);
    };
    steps.interrupt_dpc = [&](int round) { from_peer.receive(ctx(), round); };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    EXPECT_GT(from_peer.found.load(), 0);
    EXPECT_GT(from_peer.unknown.load(), 0) << "frames to freed links dropped";
    expect_cleared(links, kLinks);
    expect_sent_only_to(fake().air, peers, kLinks);
}

// Send completions come back at DISPATCH (message 4's from the timer's DPC,
// failed ACL packets from the interrupt's) while the worker frees the links
// (each BSS stop reported tears one down): a completion finds its link whole
// or finds none, and the failed-contact count lands in no cleared slot.
TEST_F(PalDataConcurrentTest, CompletionsWhileTheWorkerFreesTheLinksFindEachWholeOrNotAtAll)
{
    start_ready();
    ASSERT_NO_FATAL_FAILURE(stopping_links(0xC0));

    // The four stops are posted first and the links go one a cycle while
    // completions come in.
    constexpr int kRounds = 300;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        if (round < kStopping)
            post_stop();
    };
    steps.timer_dpc = [&](int round) {
        if (round % 25 == 0)
            pal_tx_status(ctx(), 0x80200000u | (uint32_t)(round / 25 % kStopping + 1), 0);
    };
    steps.interrupt_dpc = [&](int round) { pal_tx_status(ctx(), stopping_logical_[round % kStopping], 1); };
    kel_test::run_concurrently(steps, kRounds);

    expect_stopping_links_freed();
    EXPECT_EQ((size_t)kRounds, fake().events_with_code(HCI_EV_FLUSH_OCCURRED).size())
        << "every failed ACL packet reported";
}

// Failed ACL packets complete at DISPATCH (each counted into its logical
// link) while the worker creates logical links on the physical link, reads
// and resets their failed-contact counts and disconnects them: the test's
// thread plays the worker, handing each command to the command path. A
// count lands only in a logical link in use, none in one cleared, and every
// failure is reported.
TEST_F(PalDataConcurrentTest, FailedCompletionsWhileTheWorkerCountsAndFreesLogicalLinksLandInNoFreedOne)
{
    start_ready();
    PAL_PHYS_LINK* links[1];
    uint16_t logical[1];
    Bytes peers[1];
    ASSERT_NO_FATAL_FAILURE(peer_links(ctx(), 1, 0xD0, PAL_MAJOR_CONNECTED, links, logical, peers));
    PAL_PHYS_LINK* l = links[0];
    // Best effort, no bounds (id, type, SDU, inter-arrival, latency, flush).
    const Bytes best_effort = {1, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint16_t current = logical[0];   // the worker's own
    auto command = [&](const Bytes& packet) { pal_hci_command(ctx(), packet.data(), (uint32_t)packet.size()); };

    constexpr int kRounds = 120;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        const uint16_t h = current;
        const Bytes handle = {(uint8_t)h, (uint8_t)(h >> 8)};
        switch (round % 4) {
        case 0: command(cmd(0x1401, handle)); break;   // Read_Failed_Contact_Counter
        case 1: command(cmd(0x1402, handle)); break;   // Reset_Failed_Contact_Counter
        case 2: command(cmd(0x043A, handle)); break;   // Disconnect_Logical_Link
        default:                                       // Create_Logical_Link
            command(cmd(0x0438, cat({{l->handle}, best_effort, best_effort})));
            current = l->last_logical;
        }
    };
    // Completions come for every logical handle of the link in turn, some
    // late (their logical link gone, or gone and given again).
    auto complete_failed = [&](int index) { pal_tx_status(ctx(), (uint32_t)(index % 16) << 8 | l->handle, 1); };
    steps.timer_dpc = [&](int round) { complete_failed(round); };
    steps.interrupt_dpc = [&](int round) { complete_failed(round * 7 + 3); };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();
    command(cmd(0x043A, {(uint8_t)current, (uint8_t)(current >> 8)}));

    EXPECT_EQ((size_t)2 * kRounds, fake().events_with_code(HCI_EV_FLUSH_OCCURRED).size())
        << "every failed ACL packet reported";
    EXPECT_EQ((size_t)kRounds / 4 + 1, fake().events_with_code(HCI_EV_DISCONN_LOGICAL_LINK_COMPLETE).size());
    for (const PAL_LOGICAL_LINK& g : l->logical) {
        const uint8_t* b = (const uint8_t*)&g;
        EXPECT_TRUE(std::all_of(b, b + sizeof g, [](uint8_t x) { return x == 0; }))
            << "a failure counted into a logical link after its disconnection";
    }
}

// The worker takes a link slot, stores the peer's AMP_ASSOC (its first
// fragment, which names the peer's address), refreshes the local link's
// AMP_ASSOC (as each new link makes it) and frees the slot, over and over,
// while the peer's frames arrive at DISPATCH (the receive path looks for the
// sender among the slots) and failed packets complete (the completion looks
// for the link by handle). A frame finds the link with the whole address or
// finds none, and every answer goes to the peer's address.
TEST_F(PalDataConcurrentTest, ReceptionWhileTheWorkerTakesSlotsAndStoresTheirAddressesFindsEachWholeOrNotAtAll)
{
    start_ready();
    PAL_PHYS_LINK* local = ctx()->amp_info.local_link;
    ASSERT_NE(nullptr, local);
    Bytes peer = kPeer;
    peer[5] = 0xE1;
    // Handle 1, 0 bytes so far, 300 remaining: a first fragment of 248 bytes,
    // more to come (no channel choice yet).
    Bytes fragment = tlv(PAL_TLV_MAC_ADDRESS, peer);
    fragment.resize(PAL_AMP_ASSOC_FRAGMENT, 0);
    const Bytes write_assoc = cmd(0x140B, cat({{1, 0, 0, 0x2C, 0x01}, fragment}));
    PeerFrames from_peer;
    constexpr int kRounds = 120;
    for (int r = 0; r < kRounds; r++) {
        Bytes f = peer_frame(r % 2 ? PAL_PROTO_SUPERVISION_REQ : PAL_PROTO_ACL, r % 2 ? 0 : 24);
        std::memcpy(&f[10], peer.data(), 6);
        std::memcpy(&f[24], peer.data(), 6);
        from_peer.frames.push_back(f);
    }
    PAL_PHYS_LINK* l = nullptr;

    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        switch (round % 4) {
        case 0: l = pal_link_alloc(ctx(), 1); break;
        case 1: pal_hci_command(ctx(), write_assoc.data(), (uint32_t)write_assoc.size()); break;
        case 2: pal_build_amp_assoc_default(ctx(), local); break;
        default: pal_link_free(l);
        }
    };
    steps.timer_dpc = [&](int) { pal_tx_status(ctx(), 0x0101, 1); };
    steps.interrupt_dpc = [&](int round) { from_peer.receive(ctx(), round); };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    EXPECT_GT(from_peer.found.load(), 0);
    EXPECT_GT(from_peer.unknown.load(), 0) << "frames while no slot had the peer's address dropped";
    ASSERT_NE(nullptr, l);
    expect_cleared(&l, 1);
    expect_sent_only_to(fake().air, &peer, 1);
}

// The host's ACL data comes down from the Bluetooth side's deferred routines
// while the worker (the test's thread) takes the physical link, stores its
// peer's AMP_ASSOC, creates and disconnects logical links on it and frees
// it, to take it again for the next peer: a packet finds its link and
// logical link whole or not at all, and goes out only to the peer the link
// had, with its logical link's priority and handle.
TEST_F(PalDataConcurrentTest, HostDataWhileTheWorkerFreesAndRetakesItsLinkFindsEachWholeOrNotAtAll)
{
    start_ready();
    constexpr int kPeers = 6;
    Bytes peers[kPeers];
    std::vector<Bytes> write_assoc;
    for (int i = 0; i < kPeers; i++) {
        peers[i] = kPeer;
        peers[i][5] = (uint8_t)(0xF0 + i);
        Bytes fragment = tlv(PAL_TLV_MAC_ADDRESS, peers[i]);
        fragment.resize(PAL_AMP_ASSOC_FRAGMENT, 0);
        write_assoc.push_back(cmd(0x140B, cat({{1, 0, 0, 0x2C, 0x01}, fragment})));
    }
    const Bytes best_effort = {1, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto command = [&](const Bytes& packet) { pal_hci_command(ctx(), packet.data(), (uint32_t)packet.size()); };
    PAL_PHYS_LINK* l = nullptr;

    // A link's life in six rounds: its first logical link is 0x0101, the
    // next 0x0201.
    constexpr int kRounds = 6 * kPeers;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        switch (round % 6) {
        case 0: l = pal_link_alloc(ctx(), 1); break;
        case 1:
            command(write_assoc[round / 6]);
            l->major = PAL_MAJOR_CONNECTED;
            break;
        case 2:
        case 4: command(cmd(0x0438, cat({{1}, best_effort, best_effort}))); break;
        case 3: command(cmd(0x043A, {0x01, 0x01})); break;
        default: pal_link_free(l);
        }
    };
    auto host_acl = [&](int round) {
        const uint8_t packet[] = {0x01, (uint8_t)(1 + round % 2), 4, 0, (uint8_t)round, 1, 2, 3};
        pal_hci_acl_data(ctx(), packet, sizeof packet);
    };
    steps.timer_dpc = host_acl;
    steps.interrupt_dpc = host_acl;
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    ASSERT_NE(nullptr, l);
    expect_cleared(&l, 1);
    expect_sent_only_to(fake().air, peers, kPeers);
    int sent = 0;
    for (const kel_fake::PalFrame& f : fake().air) {
        if (f.bytes[37] != PAL_PROTO_ACL)
            continue;
        sent++;
        EXPECT_TRUE(f.cookie == 0x0101 || f.cookie == 0x0201) << std::hex << f.cookie;
        EXPECT_EQ(pal_user_priority[PAL_UP_BEST_EFFORT], f.priority);
        EXPECT_EQ(42u, f.bytes.size());
    }
    EXPECT_GT(sent, 0);
}

// The host's ACL data comes down from the Bluetooth side's deferred routines
// while the worker frees its link and takes it again, over and over: a
// packet that found the link is built and queued before the slot is cleared
// (the free waits for it), never from a slot cleared under it, and goes out
// to the link's peer with its logical link's handle.
TEST_F(PalDataConcurrentTest, HostSendsWhileTheWorkerFreesTheirLinkFinishBeforeItsSlotIsCleared)
{
    start_ready();
    PAL_PHYS_LINK* links[1] = {};
    uint16_t logical[1];
    Bytes peers[1];
    constexpr int kRounds = 300;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        if (round % 2 == 0)
            peer_links(ctx(), 1, 0xF8, PAL_MAJOR_CONNECTED, links, logical, peers);
        else
            pal_link_free(links[0]);
    };
    auto host_acl = [&](int round) {
        const uint8_t packet[] = {0x01, 0x01, 4, 0, (uint8_t)round, 1, 2, 3};
        pal_hci_acl_data(ctx(), packet, sizeof packet);
    };
    steps.timer_dpc = host_acl;
    steps.interrupt_dpc = host_acl;
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    ASSERT_NE(nullptr, links[0]);
    expect_cleared(links, 1);
    expect_sent_only_to(fake().air, peers, 1);
    for (const kel_fake::PalFrame& f : fake().air)
        EXPECT_EQ(0x0101u, f.cookie);
    EXPECT_GT(fake().air.size(), 0u);
}

// The host's ACL data comes down on two sides, the control device's writer
// (PASSIVE) and the Bluetooth side's deferred routine, while the worker tears
// the links down (each BSS stop reported ends one, its logical link
// released): a packet finds its link whole or not at all, nothing is written
// into a freed slot, and every packet sent went to its link's peer.
TEST_F(PalDataConcurrentTest, HostDataWhileTheWorkerTearsTheLinksDownFindsEachWholeOrNotAtAll)
{
    start_ready();
    ASSERT_NO_FATAL_FAILURE(stopping_links(0xE8));
    const uint16_t* logical = stopping_logical_;
    const Bytes* peers = stopping_peers_;

    constexpr int kRounds = 300;
    auto host_acl = [&](int round) {
        const uint16_t h = logical[round % kStopping];
        const uint8_t packet[] = {(uint8_t)h, (uint8_t)(h >> 8), 4, 0, (uint8_t)round, 1, 2, 3};
        pal_hci_acl_data(ctx(), packet, sizeof packet);
    };
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        if (round < kStopping)
            post_stop();
        host_acl(round);
    };
    steps.timer_dpc = [&](int round) { host_acl(round + 1); };
    kel_test::run_concurrently(steps, kRounds);

    expect_stopping_links_freed();
    expect_sent_only_to(fake().air, peers, kStopping);
    for (const kel_fake::PalFrame& f : fake().air) {
        const Bytes to(f.bytes.begin() + 4, f.bytes.begin() + 10);
        const int i = (int)(std::find(peers, peers + kStopping, to) - peers);
        if (i < kStopping) {
            EXPECT_EQ(logical[i], f.cookie) << "a packet sent to another link's peer";
        }
    }
}

}  // namespace
