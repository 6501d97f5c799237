// The PAL data path as the two sides see it: the frames the AMP port is
// given (the recording 802.11 side keeps their bytes), the ACL packets and
// events the Bluetooth host receives, and the reports posted to the worker.
#include <cstring>
#include <functional>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "pal/pal_data.h"
#include "pal/pal_events.h"
#include "pal/pal_hci.h"
#include "pal/pal_link_sm.h"
#include "pal/pal_links.h"
#include "pal/pal_timer.h"
#include "tests/pal/pal_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pal_test::PalTest;

// The fixture's AMP port address and two peers.
const Bytes kLocal = {0x02, 0x4B, 0x45, 0x00, 0x00, 0x01};
const Bytes kPeerA = {0x02, 0x4B, 0x45, 0x00, 0x00, 0xA1};
const Bytes kPeerB = {0x02, 0x4B, 0x45, 0x00, 0x00, 0xB2};
constexpr uint32_t kUnbounded = 0xFFFFFFFF;

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes le16(uint16_t v) { return {(uint8_t)v, (uint8_t)(v >> 8)}; }

Bytes counting(size_t n, uint8_t first = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(first + i);
    return b;
}

// A host ACL packet: handle and flags, data total length, data.
Bytes acl(uint16_t field, const Bytes& data) { return cat({le16(field), le16((uint16_t)data.size()), data}); }

// A PAL frame as the peer at `from` sends it to the fixture's port.
Bytes peer_frame(const Bytes& from, uint8_t protocol, const Bytes& payload)
{
    // The offsets that the tests index by follow from this order: receiver at 4, transmitter at
    // 10, destination at 16, sequence control at 22 (0x0010, number 1), source at 24, LLC/SNAP at
    // 30 with the protocol as its last byte at 37, and the payload from 38.
    return cat({{0x08, 0x03, 0, 0}, kLocal, from, kLocal, {0x10, 0x00}, from,
                {0xAA, 0xAA, 0x03, 0x00, 0x19, 0x58, 0x00, protocol}, payload});
}

Bytes without_last(Bytes b)
{
    b.pop_back();
    return b;
}

class PalDataTest : public PalTest {
protected:
    void SetUp() override
    {
        PalTest::SetUp();
        start_ready();
    }
    // A connected physical link to the peer, its address where the remote
    // AMP_ASSOC would hold it (none: not known yet).
    PAL_PHYS_LINK* peer(uint8_t handle, const Bytes& address = {})
    {
        // The remote address points into the link's own AMP_ASSOC buffer and so lives only as long
        // as the slot. Without an address the pointer stays as the allocation left it, which the
        // tests of a peer not yet known rely on.
        PAL_PHYS_LINK* l = pal_link_alloc(ctx(), handle);
        l->major = PAL_MAJOR_CONNECTED;
        l->minor = PAL_MINOR_CONNECTED;
        if (!address.empty()) {
            std::memcpy(l->amp_assoc + 3, address.data(), 6);
            l->remote_addr = l->amp_assoc + 3;
        }
        return l;
    }
    // The same flow spec serves both directions. The defaults give a best-effort link with no
    // bounds; the handle returned carries the physical link in its low byte, as in 0x0102 for the
    // first logical link on link 2.
    uint16_t logical(PAL_PHYS_LINK* l, uint8_t service_type = 1, uint32_t inter = kUnbounded,
                     uint32_t latency = kUnbounded)
    {
        PAL_FLOW_SPEC fs{};
        fs.id = 1;
        fs.service_type = service_type;
        fs.sdu_inter_arrival = inter;
        fs.access_latency = latency;
        return pal_logical_alloc(l, &fs, &fs);
    }
    uint32_t host_sends(const Bytes& packet) { return pal_hci_acl_data(ctx(), packet.data(), (uint32_t)packet.size()); }
    // The frame is taken by non-const reference because the receive path rewrites an ACL frame in
    // place, and tests look at the buffer afterwards.
    uint32_t received(Bytes& frame) { return pal_rx_frame(ctx(), frame.data(), (uint16_t)frame.size()); }
    // What reached the air once the transmit queue's work item ran.
    std::vector<kel_fake::PalFrame> air()
    {
        plat::quiesce();
        return fake().air;
    }
    // Everything queued so far reaches the air and is forgotten.
    void clear_air()
    {
        // Without the wait, a frame still queued would reach the air after the clearing and be
        // counted in the next step.
        plat::quiesce();
        fake().air.clear();
    }
    std::vector<Bytes> events()
    {
        std::vector<Bytes> out;
        for (const auto& e : fake().events)
            out.push_back(e.bytes);
        return out;
    }
    std::vector<uint32_t> slot20()
    {
        std::vector<uint32_t> out;
        for (const kel_fake::PalCall& c : fake().calls)
            if (c.slot == 20)
                out.push_back(c.value);
        return out;
    }
};

// Byte 37 ends the 38-byte header. A shorter frame gives 0xFF, which matches no protocol used
// here, instead of a read past its end.
uint8_t protocol_of(const kel_fake::PalFrame& f) { return f.bytes.size() > 37 ? f.bytes[37] : 0xFF; }

/* ---- host ACL data out ------------------------------------------------------------------------------ */

TEST_F(PalDataTest, HundredAclBytesBecomeA138ByteFrameAndTheNextOneSixteenSequenceStepsOn)
{
    PAL_PHYS_LINK* l = peer(2, kPeerA);
    const uint16_t h = logical(l);
    // Read before sending, because building a frame advances the counter.
    const uint16_t first = ctx()->sequence;
    const Bytes data = counting(100, 0x40);
    EXPECT_EQ(0u, host_sends(acl(h, data)));
    EXPECT_EQ(0u, host_sends(acl(h, data)));
    const auto sent = air();
    ASSERT_EQ(2u, sent.size());
    // The sequence number sits above the four fragment bits, so it appears on the air multiplied
    // by 16: number 5 would be sent as 0x0050.
    const Bytes expect = cat({{0x08, 0x03, 0x00, 0x00}, kPeerA, kLocal, kPeerA, le16((uint16_t)(first * 16)), kLocal,
                              {0xAA, 0xAA, 0x03, 0x00, 0x19, 0x58, 0x00, 0x01}, data});
    EXPECT_EQ(138u, sent[0].bytes.size());
    EXPECT_EQ(expect, sent[0].bytes);
    EXPECT_EQ(h, sent[0].cookie) << "an ACL frame completes as its logical handle";
    EXPECT_EQ(pal_user_priority[PAL_UP_BEST_EFFORT], sent[0].priority);
    // The sum is computed as an int and does not wrap, so the check needs a first sequence number
    // below 4095.
    EXPECT_EQ(kdl_le16(&sent[0].bytes[22]) + 16, kdl_le16(&sent[1].bytes[22]));
    EXPECT_EQ(1, ctx()->traffic);
}

// The packet is made by a function because the logical handle is known only once the test has
// allocated the link.
struct AclCase {
    const char* name;
    std::function<Bytes(uint16_t handle)> packet;
    size_t frame_length;   // 0: nothing sent
};

void PrintTo(const AclCase& c, std::ostream* os) { *os << c.name; }

class PalAclTest : public PalDataTest, public ::testing::WithParamInterface<AclCase> {};

// Frame lengths are the 38-byte header plus the data: 1492 bytes give 1530, and one byte more is
// refused. With handle 0x0102, the unknown physical link becomes 0x0109 and the unknown logical
// link 0x0602, so each case breaks just one half of the handle.
const AclCase kAclCases[] = {
    {"NoDataGivesTheBareHeader", [](uint16_t h) { return acl(h, {}); }, 38},
    {"LargestPduFits", [](uint16_t h) { return acl(h, counting(1492)); }, 1530},
    {"BoundaryFlagsDoNotTouchTheHandle", [](uint16_t h) { return acl((uint16_t)(h | 0xF000), counting(3)); }, 41},
    {"OverTheLargestPduDropped", [](uint16_t h) { return acl(h, counting(1493)); }, 0},
    {"ShorterThanItsHeaderDropped", [](uint16_t h) { return Bytes{(uint8_t)h, (uint8_t)(h >> 8), 0}; }, 0},
    {"TotalLengthPastTheBytesGivenDropped",
     [](uint16_t h) {
         // The length field still says 10 while only 9 data bytes follow.
         Bytes p = acl(h, counting(10));
         p.pop_back();
         return p;
     },
     0},
    {"UnknownPhysicalLinkDropped", [](uint16_t h) { return acl((uint16_t)((h & 0xF00) | 9), counting(4)); }, 0},
    {"UnknownLogicalLinkDropped", [](uint16_t h) { return acl((uint16_t)(h + 0x500), counting(4)); }, 0},
};

TEST_P(PalAclTest, HostPacket)
{
    const uint16_t h = logical(peer(2, kPeerA));
    // The entry point returns 0 for dropped packets as well, so a drop can be seen only by what
    // does not reach the air.
    EXPECT_EQ(0u, host_sends(GetParam().packet(h)));
    const auto sent = air();
    if (GetParam().frame_length == 0) {
        EXPECT_TRUE(sent.empty());
        // The packet is checked before a frame is taken, so a drop has no frame to give back.
        EXPECT_EQ(0, fake().count(15)) << "no frame taken from the pool";
    } else {
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(GetParam().frame_length, sent[0].bytes.size());
        EXPECT_EQ(h, sent[0].cookie);
    }
    EXPECT_TRUE(events().empty()) << "dropped without an event";
}

INSTANTIATE_TEST_SUITE_P(Acl, PalAclTest, ::testing::ValuesIn(kAclCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FlowCase {
    const char* name;
    uint8_t service_type;
    uint32_t inter_arrival;
    uint32_t latency;
    int use;   // PAL_UP_*, -1: dropped as unusable
};

TEST_F(PalDataTest, TransmitFlowSpecChoosesThePriorityOrDropsThePacket)
{
    // For a guaranteed link the latency bound decides first: 1000 with 10000 gets the latency
    // priority, 1000 with an unbounded latency the plain guaranteed one. With neither bounded
    // there is nothing to choose by, and the packet is dropped.
    const FlowCase cases[] = {
        {"best effort", 1, kUnbounded, kUnbounded, PAL_UP_BEST_EFFORT},
        {"guaranteed, nothing bounded", 2, kUnbounded, kUnbounded, -1},
        {"guaranteed, latency unbounded", 2, 1000, kUnbounded, PAL_UP_GUARANTEED},
        {"guaranteed, latency bounded", 2, kUnbounded, 10000, PAL_UP_GUARANTEED_LATENCY},
        {"guaranteed, both bounded", 2, 1000, 10000, PAL_UP_GUARANTEED_LATENCY},
        {"no traffic", 0, kUnbounded, kUnbounded, -1},
        {"unknown service type", 3, 1000, 10000, -1},
    };
    PAL_PHYS_LINK* l = peer(2, kPeerA);
    for (const FlowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t h = logical(l, c.service_type, c.inter_arrival, c.latency);
        const Bytes packet = acl(h, counting(8));
        // This calls the inner send function, whose result names the reason for a drop; the outer
        // entry point would return 0 here too.
        EXPECT_EQ(c.use < 0 ? PAL_DATA_BAD_FLOW_SPEC : PAL_DATA_OK,
                  pal_hci_acl_send(ctx(), packet.data(), (uint32_t)packet.size()));
        const auto sent = air();
        if (c.use < 0) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(1u, sent.size());
            EXPECT_EQ(pal_user_priority[c.use], sent[0].priority);
        }
        // The logical link is released and the recorded frames forgotten, so that the next case
        // starts with a fresh flow spec and its frame is the first one recorded.
        pal_logical_free(l, h);
        clear_air();
    }
    // Were the two priorities equal, the loop could not tell a guaranteed link from a best-effort
    // one.
    EXPECT_NE(pal_user_priority[PAL_UP_GUARANTEED], pal_user_priority[PAL_UP_BEST_EFFORT]);
}

TEST_F(PalDataTest, PendingFlushDropsAllButNonFlushableStartsOnItsHandle)
{
    PAL_PHYS_LINK* l = peer(2, kPeerA);
    const uint16_t h = logical(l);
    const uint16_t other = logical(l);
    // Enhanced Flush, opcode 0x0C5F with its low byte first, then three parameter bytes: the
    // handle and the packet type 0.
    const Bytes flush = {0x5F, 0x0C, 3, (uint8_t)h, (uint8_t)(h >> 8), 0};
    pal_hci_command(ctx(), flush.data(), (uint32_t)flush.size());
    // Events raised by the command itself are removed, leaving only those of the dropped packets
    // to compare.
    fake().events.clear();
    // Packet-boundary flags 00, 01, 10, 11 on the flushed handle, then 10 on another.
    for (uint16_t flags = 0; flags < 4; flags++)
        host_sends(acl((uint16_t)(h | flags << 12), counting(10)));
    host_sends(acl((uint16_t)(other | 0x2000), counting(10)));
    const Bytes occurred = {0x11, 2, (uint8_t)h, (uint8_t)(h >> 8)};
    // Of the four flag values on the flushed handle, 01, 10 and 11 are dropped with one Flush
    // Occurred event each. Flag 00 passes, and the packet on the other handle is untouched
    // although its flag 10 would be dropped on the first.
    EXPECT_EQ((std::vector<Bytes>{occurred, occurred, occurred}), events());
    auto sent = air();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(h, sent[0].cookie) << "flag 00 goes out";
    EXPECT_EQ(other, sent[1].cookie);
    // Once the flush completed, a flushable packet goes out again.
    cycles(25);
    // The Enhanced Flush Complete event must have come before the next send, or the packet would
    // still meet the pending flush.
    ASSERT_EQ(1u, fake().events_with_code(0x39).size());
    host_sends(acl((uint16_t)(h | 0x2000), counting(10)));
    // The record was not cleared, so this counts the two earlier frames and the new one.
    EXPECT_EQ(3u, air().size());
}

/* ---- frames received -------------------------------------------------------------------------------- */

TEST_F(PalDataTest, ReceivedAclReachesTheHostInPlaceAndTheFirstFrameIsAnsweredWithOneActivityReport)
{
    peer(2, kPeerA);
    const Bytes data = counting(100, 0x80);
    Bytes frame = peer_frame(kPeerA, 1, data);
    ASSERT_EQ(138u, frame.size());
    EXPECT_EQ(PAL_DATA_OK, received(frame));
    // The host gets the physical link handle 2 with boundary flags 11 (0x3002) and the length 100.
    // No logical link is needed for reception, and this test creates none.
    const Bytes packet = cat({{0x02, 0x30, 100, 0}, data});
    ASSERT_EQ(1u, fake().acl.size());
    EXPECT_EQ(packet, fake().acl[0]);
    // The 4-byte ACL header overwrites bytes 34 to 37, the end of the LLC/SNAP header, so it lies
    // directly before the data and nothing has to be moved.
    EXPECT_EQ(packet, Bytes(frame.begin() + 34, frame.end())) << "rewritten in the frame itself";
    EXPECT_EQ(1, ctx()->traffic);
    Bytes second = peer_frame(kPeerA, 1, data);
    EXPECT_EQ(PAL_DATA_OK, received(second));
    EXPECT_EQ(2u, fake().acl.size());
    const auto sent = air();
    ASSERT_EQ(1u, sent.size()) << "one activity report, for the first frame only";
    EXPECT_EQ(40u, sent[0].bytes.size());
    EXPECT_EQ(cat({kPeerA, kLocal}), Bytes(sent[0].bytes.begin() + 4, sent[0].bytes.begin() + 16));
    // The slice starts at 36 and so shows the end of the header with protocol 2, then the two
    // payload bytes; 38 + 2 makes the 40 bytes checked above.
    EXPECT_EQ((Bytes{0x00, 0x02, 1, 0}), Bytes(sent[0].bytes.begin() + 36, sent[0].bytes.end()));
    // A control frame's cookie has the top bit set, its kind in the upper half and the physical
    // link handle in the low byte, which keeps it apart from a logical handle such as 0x0102.
    EXPECT_EQ(0x80020002u, sent[0].cookie);
    EXPECT_EQ(pal_user_priority[PAL_UP_CONTROL], sent[0].priority);
}

struct RxCase {
    const char* name;
    Bytes frame;
    uint32_t result;
    size_t acl;                       // packets the host received
    std::vector<uint32_t> slot20;     // RTS/CTS settings
    Bytes sent;                       // protocols of the frames sent back, in order
    uint8_t misses;                   // supervision misses after (3 before)
};

void PrintTo(const RxCase& c, std::ostream* os) { *os << c.name; }

class PalRxTest : public PalDataTest, public ::testing::WithParamInterface<RxCase> {};

// Any frame from a known peer clears the three misses, even an EAPOL frame or an unknown protocol,
// but those two bring no activity report. A supervision request is answered first (5) and the
// report (2) follows. A dropped frame leaves the misses at 3.
const RxCase kRxCases[] = {
    {"Acl", peer_frame(kPeerA, 1, counting(20)), 0, 1, {}, {2}, 0},
    {"ScheduleUnknownAsksForRtsCts", peer_frame(kPeerA, 2, {0, 0}), 0, 0, {1}, {2}, 0},
    {"ScheduleKnownNormalThreshold", peer_frame(kPeerA, 2, {1, 0}), 0, 0, {0}, {2}, 0},
    {"ScheduleKnownWithReportsChangesNothing", peer_frame(kPeerA, 2, cat({{1, 1}, counting(12)})), 0, 0, {}, {2}, 0},
    {"ActivityReportCutShortIgnored", peer_frame(kPeerA, 2, {0}), 0, 0, {}, {2}, 0},
    {"SupervisionRequestAnswered", peer_frame(kPeerA, 4, {}), 0, 0, {}, {5, 2}, 0},
    {"SupervisionReply", peer_frame(kPeerA, 5, {}), 0, 0, {}, {2}, 0},
    {"EapolNotCounted", peer_frame(kPeerA, 3, counting(99)), 0, 0, {}, {}, 0},
    {"UnknownProtocolIgnored", peer_frame(kPeerA, 9, counting(4)), 0, 0, {}, {}, 0},
    {"UnknownSenderDropped", peer_frame(kPeerB, 1, counting(20)), 2, 0, {}, {}, 3},
    {"ShorterThanThePalHeaderDropped", without_last(peer_frame(kPeerA, 1, {})), 2, 0, {}, {}, 3},
};

TEST_P(PalRxTest, Frame)
{
    const RxCase& c = GetParam();
    PAL_PHYS_LINK* l = peer(2, kPeerA);
    // A start value other than zero lets the test tell misses that were cleared from misses that
    // were not touched.
    l->supervision_misses = 3;
    // The parameter is shared and const while reception may rewrite the buffer, so a copy is
    // passed; the original also serves for the comparison at the end.
    Bytes frame = c.frame;
    EXPECT_EQ(c.result, received(frame));
    EXPECT_EQ(c.acl, fake().acl.size());
    EXPECT_EQ(c.slot20, slot20());
    Bytes protocols;
    for (const auto& f : air())
        protocols.push_back(protocol_of(f));
    EXPECT_EQ(c.sent, protocols);
    EXPECT_EQ(c.misses, pal_supervision_misses(l));
    if (c.result != PAL_DATA_OK) {
        EXPECT_EQ(c.frame, frame) << "a dropped frame is left as it came";
    }
}

INSTANTIATE_TEST_SUITE_P(Rx, PalRxTest, ::testing::ValuesIn(kRxCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PalDataTest, EapolKeyFrameIsHandedToTheHandshakeOfItsLink)
{
    peer(2, kPeerA);
    // Message 1's shape: EAPOL-Key, descriptor 2, key information 0x008A.
    Bytes packet = counting(99);
    packet[0] = 1;
    packet[1] = 3;
    packet[2] = 0;
    // The EAPOL body length, high byte first: 99 bytes less the 4-byte header make 95.
    packet[3] = 95;
    packet[4] = 2;
    packet[5] = 0x00;
    packet[6] = 0x8A;
    Bytes frame = peer_frame(kPeerA, 3, packet);
    EXPECT_EQ(PAL_DATA_OK, received(frame));
    // The worker has not run since: the reception waits in its queue.
    PAL_MESSAGE* m = ctx()->msg_head;
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(PAL_MSG_80211_EVENT, m->type);
    EXPECT_EQ(PAL_EV_M1, m->code);
    // The message carries the sender's address and the whole EAPOL packet in its own payload, so
    // the worker does not depend on the received frame's buffer.
    EXPECT_EQ(kPeerA, Bytes(m->payload + PAL_EV_ADDR, m->payload + PAL_EV_ADDR + 6));
    EXPECT_EQ(packet, Bytes(m->payload + PAL_EV_DATA, m->payload + PAL_EV_DATA + packet.size()));
    EXPECT_TRUE(air().empty()) << "not counted: no activity report";
}

TEST_F(PalDataTest, SecondPeerFoundPastASlotWithoutRemoteAddress)
{
    peer(2, kPeerA);
    // This slot lies between the two peers, so the search by address has to step over a link
    // without one and go on, neither comparing against it nor stopping there.
    peer(3);   // created, its AMP_ASSOC not yet written
    peer(4, kPeerB);
    Bytes frame = peer_frame(kPeerB, 1, counting(6));
    EXPECT_EQ(PAL_DATA_OK, received(frame));
    ASSERT_EQ(1u, fake().acl.size());
    EXPECT_EQ((Bytes{0x04, 0x30, 6, 0}), Bytes(fake().acl[0].begin(), fake().acl[0].begin() + 4));
    uint8_t handle = 0;
    EXPECT_TRUE(pal_handle_by_addr(ctx(), kPeerB.data(), &handle));
    EXPECT_EQ(4, handle);
}

/* ---- completions ------------------------------------------------------------------------------------ */

struct StatusCase {
    const char* name;
    uint32_t cookie;   // 0xFFFF: the logical handle
    uint8_t failed;
    std::vector<Bytes> events;
    bool posted;       // message 4's transmission reported to the worker
};

TEST_F(PalDataTest, CompletionsReportAclPacketsAndMessageFourOnly)
{
    PAL_PHYS_LINK* l = peer(2, kPeerA);
    const uint16_t h = logical(l);
    // The table below writes the handle out in its cookies and events, so the test stops here if
    // the allocation gives another one.
    ASSERT_EQ(0x0102, h);
    // Number Of Completed Data Blocks with nine parameter bytes: 66 blocks in total, one handle,
    // 0x0102, then one packet and one block completed.
    const Bytes blocks = {0x48, 9, 66, 0, 1, 0x02, 0x01, 1, 0, 1, 0};
    const StatusCase cases[] = {
        {"acl sent", 0x0102, 0, {blocks}, false},
        {"acl failed", 0x0102, 1, {blocks, {0x11, 2, 0x02, 0x01}}, false},
        {"message 4", 0x80200002, 0, {}, true},
        {"message 4 failed: not looked at", 0x80200002, 1, {}, true},
        {"message 4 of no link", 0x80200007, 0, {}, false},
        {"message 1", 0x80040002, 0, {}, false},
        {"supervision", 0x80010002, 1, {}, false},
        {"activity report", 0x80020002, 0, {}, false},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake().events.clear();
        EXPECT_EQ(0u, pal_tx_status(ctx(), c.cookie, c.failed));
        EXPECT_EQ(c.events, events());
        // The worker has not run since: the report waits in its queue.
        PAL_MESSAGE* m = ctx()->msg_head;
        ASSERT_EQ(c.posted, m != nullptr);
        if (!m)
            continue;
        EXPECT_EQ(PAL_MSG_80211_EVENT, m->type);
        EXPECT_EQ(20u, m->code);
        EXPECT_EQ(20, m->payload[PAL_EV_CODE]);
        EXPECT_EQ(kPeerA, Bytes(m->payload + PAL_EV_ADDR, m->payload + PAL_EV_ADDR + 6));
        // The worker takes the report off the queue, so that the next case's look at the queue
        // head sees only its own message.
        cycles(2);
        ASSERT_EQ(nullptr, ctx()->msg_head);
    }
}

/* ---- link supervision and activity reports ---------------------------------------------------------- */

TEST_F(PalDataTest, SupervisionRequestsCountMissesUntilTrafficOrAReply)
{
    PAL_PHYS_LINK* l = peer(2, kPeerA);
    const uint16_t h = logical(l);
    // With no traffic in between, each request goes out and adds one miss, so the count runs from
    // 1 to 4.
    for (uint8_t i = 1; i <= 4; i++) {
        pal_send_link_supervision(l, PAL_PROTO_SUPERVISION_REQ);
        EXPECT_EQ(i, pal_supervision_misses(l));
    }
    auto sent = air();
    ASSERT_EQ(4u, sent.size());
    EXPECT_EQ(38u, sent[0].bytes.size()) << "no payload";
    EXPECT_EQ(4, protocol_of(sent[0]));
    EXPECT_EQ(0x80010002u, sent[0].cookie);
    EXPECT_EQ(pal_user_priority[PAL_UP_CONTROL], sent[0].priority);

    // Host data since the last look: nothing sent, the misses cleared, once.
    host_sends(acl(h, counting(4)));
    clear_air();
    // Looking at the traffic flag also clears it: this call finds the host's data and sends
    // nothing, while the next one finds no traffic, sends and counts a miss.
    pal_send_link_supervision(l, PAL_PROTO_SUPERVISION_REQ);
    EXPECT_EQ(0, pal_supervision_misses(l));
    EXPECT_TRUE(air().empty());
    pal_send_link_supervision(l, PAL_PROTO_SUPERVISION_REQ);
    EXPECT_EQ(1, pal_supervision_misses(l));

    // Data from the peer count as traffic too, for replies as for requests.
    Bytes frame = peer_frame(kPeerA, 1, counting(4));
    received(frame);
    // The peer's data was the first frame received on this link and is answered with an activity
    // report. It is cleared away so that the empty air below speaks for the supervision reply
    // alone.
    clear_air();
    pal_send_link_supervision(l, PAL_PROTO_SUPERVISION_REPLY);
    EXPECT_TRUE(air().empty());

    // A reply does not count as a miss; the peer's reply clears them.
    pal_send_link_supervision(l, PAL_PROTO_SUPERVISION_REQ);
    pal_send_link_supervision(l, PAL_PROTO_SUPERVISION_REPLY);
    EXPECT_EQ(1, pal_supervision_misses(l));
    sent = air();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(5, protocol_of(sent[1]));
    Bytes reply = peer_frame(kPeerA, 5, {});
    received(reply);
    EXPECT_EQ(0, pal_supervision_misses(l));
}

// The supervision requests slot 18 sent: their times.
std::vector<int64_t> supervision_requests(kel_fake::PalFake& f, uint8_t handle)
{
    std::vector<int64_t> at;
    // The lock keeps the list of calls still while it is walked. Filtering by cookie picks out one
    // link's requests, leaving out its replies and reports if their kinds differ.
    std::lock_guard<std::mutex> g(f.lock);
    for (const kel_fake::PalCall& c : f.calls)
        if (c.slot == 18 && c.cookie == pal_control_cookie(PAL_COOKIE_SUPERVISION, handle))
            at.push_back(c.at_ms);
    return at;
}

TEST_F(PalDataTest, WithoutTrafficTheLinkIsLostAtTheFourthSupervisionExpiry)
{
    PAL_PHYS_LINK* l = peer(2, kPeerA);
    ASSERT_EQ(0x7D00, l->supervision_timeout);
    const int64_t t0 = plat::now_ms();
    pal_start_supervision_timer(l);
    // At 50 ms a cycle, 800 cycles allow 40 seconds, well past the fourth expiry at 25.6 seconds.
    // The loop ends early once the link is reported lost.
    for (int i = 0; i < 800 && fake().events_with_code(0x42).empty(); i++)
        cycles(1);
    const std::vector<int64_t> at = supervision_requests(fake(), 2);
    ASSERT_EQ(4u, at.size()) << "no answer: lost at the fourth";
    // Requests are due at 6400, 12800, 19200 and 25600 ms after the start. The 100 ms allowed
    // either way cover two worker cycles.
    for (size_t i = 0; i < at.size(); i++)
        EXPECT_NEAR((double)(t0 + 6400 * (int64_t)(i + 1)), (double)at[i], 100.0) << "request " << i + 1;
    const auto lost = fake().events_with_code(0x42);
    ASSERT_EQ(1u, lost.size());
    // Disconnection Physical Link Complete with status 0, link 2 and reason 0x08, connection
    // timeout.
    EXPECT_EQ((Bytes{0x42, 3, 0x00, 2, 0x08}), lost[0].bytes);
    EXPECT_GT(lost[0].at_ms, at.back());
}

TEST_F(PalDataTest, WithTrafficBothWaysNoSupervisionFrameIsSent)
{
    PAL_PHYS_LINK* l = peer(2, kPeerA);
    const uint16_t h = logical(l);
    pal_start_supervision_timer(l);
    // Twenty cycles make a second, so the 40 rounds span six expiries of 6.4 seconds. Each of them
    // finds traffic since the last one and sends no request.
    for (int second = 0; second < 40; second++) {
        host_sends(acl(h, counting(16)));
        Bytes frame = peer_frame(kPeerA, 1, counting(16));
        received(frame);
        cycles(20);
    }
    EXPECT_TRUE(supervision_requests(fake(), 2).empty());
    EXPECT_EQ(0, pal_supervision_misses(l));
    EXPECT_TRUE(fake().events_with_code(0x42).empty());
    EXPECT_EQ(PAL_MAJOR_CONNECTED, l->major);
    // The timer has to be armed again after an expiry that sent nothing, or a later loss of the
    // peer would go unnoticed.
    EXPECT_TRUE(pal_timer_linked(&l->supervision_timer.timer)) << "still watching";
}

TEST_F(PalDataTest, NothingGoesToAPeerWithoutAddress)
{
    PAL_PHYS_LINK* l = peer(3);
    const uint16_t h = logical(l);
    pal_send_link_supervision(l, PAL_PROTO_SUPERVISION_REQ);
    pal_send_activity_report(ctx(), l, 1, 0, nullptr);
    host_sends(acl(h, counting(4)));
    EXPECT_TRUE(air().empty());
    // A request that could not be sent must not count as a miss, or a link still waiting for its
    // peer's address would move towards being lost.
    EXPECT_EQ(0, pal_supervision_misses(l));
}

TEST_F(PalDataTest, DebugFlagsShowSupervisionAndActivityAsVendorEvents)
{
    PAL_PHYS_LINK* l = peer(2, kPeerA);
    // Both flags are set, so the vendor events (code 0xFF, then their length) show the request,
    // the reply and the received report in the order they happened.
    ctx()->debug_flags = PAL_DBG_SUPERVISION | PAL_DBG_ACTIVITY;
    pal_send_link_supervision(l, PAL_PROTO_SUPERVISION_REQ);
    pal_send_link_supervision(l, PAL_PROTO_SUPERVISION_REPLY);
    Bytes report = peer_frame(kPeerA, 2, {1, 0});
    received(report);
    EXPECT_EQ((std::vector<Bytes>{{0xFF, 1, 1}, {0xFF, 1, 2}, {0xFF, 2, 3, 1}}), events());
    const auto sent = air();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ((Bytes{0x00, 0x02, 0, 0}), Bytes(sent[2].bytes.begin() + 36, sent[2].bytes.end()))
        << "the answering report says the schedule is not known";
}

TEST_F(PalDataTest, FramesTheSideCannotGiveOrQueueAreDropped)
{
    PAL_PHYS_LINK* l = peer(2, kPeerA);
    const uint16_t h = logical(l);
    // The fake now fails frame allocation with STATUS_INSUFFICIENT_RESOURCES, for the control
    // frame sent directly and for the host's ACL packet alike.
    fake().alloc_status = 0xC000009A;
    const uint16_t sequence = ctx()->sequence;
    pal_send_data_frame(l, nullptr, 0, PAL_PROTO_SUPERVISION_REQ, 6, 0x80010002);
    host_sends(acl(h, counting(4)));
    // The number is taken only once a frame is there to carry it, so a failed allocation leaves no
    // gap in the sequence.
    EXPECT_EQ(sequence, ctx()->sequence) << "no sequence number spent";
    EXPECT_EQ(0, fake().count(17));
    EXPECT_TRUE(air().empty());
    EXPECT_TRUE(events().empty()) << "no completion for a dropped frame";
}

}  // namespace
