// The AMP security handshake as the link machine runs it: two PALs back to
// back, or one PAL against a scripted peer made of the EAPOL builders,
// with the frames as they leave the PAL and the link events they raise.
#include <cstring>

#include "pal/pal_data.h"
#include "pal/pal_eapol.h"
#include "pal/pal_handshake.h"
#include "pal/pal_links.h"
#include "pal/pal_link_sm.h"
#include "tests/pal/pal_link_fixture.h"

namespace {

using pal_test::amp_assoc;
using pal_test::Bytes;
using pal_test::PalLinkTest;
using pal_test::ScriptedPeer;
using pal_test::SentFrame;

constexpr uint8_t kPlc = 0x40;

// The offsets follow the EAPOL-Key layout: 4 bytes of 802.1X header, descriptor type, key
// information, key length and the 8-byte replay counter come first, so the 32-byte nonce fills
// bytes 17 to 48. The packet must be at least 49 bytes long.
Bytes nonce(const Bytes& packet) { return Bytes(packet.begin() + 17, packet.begin() + 49); }
// The counter is big-endian in bytes 9 to 16, so byte 16 is its lowest. One byte is enough for the
// small counters used here.
uint8_t replay_low(const Bytes& packet) { return packet[16]; }

class PalHandshakeTest : public PalLinkTest {
protected:
    // Looked up anew on each call, because a freed slot is zeroed, not deallocated: a kept pointer
    // would stay non-null, while this gives null once link 1 has ended.
    PAL_PHYS_LINK* link(PAL_CONTEXT* c = nullptr) { return pal_find_link(c ? c : ctx(), 1); }
    // Each entry is the whole event, {0x40, 2, status, handle}, so index 2 is the status.
    // Comparing the full list also proves how many completions the host got.
    std::vector<Bytes> plcs(PAL_CONTEXT* c)
    {
        std::vector<Bytes> out;
        for (const auto& e : events_of(c, kPlc))
            out.push_back(e.bytes);
        return out;
    }
    int link_events(uint16_t event)
    {
        // The fake's lock is held for the whole count. The link handle in e.first is not looked
        // at, so events of all links count together.
        std::lock_guard<std::mutex> g(fake().lock);
        int n = 0;
        for (const auto& e : fake().link_events)
            n += e.second == event;
        return n;
    }
    Bytes local_assoc(PAL_CONTEXT* c)
    {
        // The local link must exist already, so the PAL has to be ready before this is called. The
        // bytes are copied out and do not follow later changes.
        PAL_PHYS_LINK* l = c->amp_info.local_link;
        return Bytes(l->amp_assoc, l->amp_assoc + l->amp_assoc_length);
    }
    // Both PALs with link 1: A creates it, B accepts it, each given the
    // other's AMP_ASSOC.
    void two_pals()
    {
        // The second PAL comes first, since its AMP_ASSOC is needed to open A's link. The events
        // are then cleared so that those of the start do not mix with the handshake's.
        start_second_pal();
        fake().events.clear();
        open_link(1, true, local_assoc(ctx_b()));
        open_link(1, false, local_assoc(ctx()), ctx_b());
    }
    bool connected(PAL_CONTEXT* c)
    {
        PAL_PHYS_LINK* l = link(c);
        // The null test matters while polling: the link may be gone at the moment the condition is
        // evaluated.
        return l && l->major == PAL_MAJOR_CONNECTED;
    }
};

TEST_F(PalHandshakeTest, TwoPalsConnectWithOnePtk)
{
    two_pals();
    ASSERT_TRUE(run_until([&] { return connected(ctx()) && connected(ctx_b()); }, 15000));
    EXPECT_EQ(std::vector<Bytes>{(Bytes{kPlc, 2, 0x00, 1})}, plcs(ctx()));
    EXPECT_EQ(std::vector<Bytes>{(Bytes{kPlc, 2, 0x00, 1})}, plcs(ctx_b()));
    EXPECT_EQ(0, std::memcmp(link(ctx())->ptk, link(ctx_b())->ptk, 64)) << "one PTK at both ends";
    // Two keys left at zero would also compare equal, so this shows that a key was really derived.
    EXPECT_FALSE(std::all_of(link(ctx())->ptk, link(ctx())->ptk + 64, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(2, calls(21)) << "each end installs its key";

    // The four messages, each from its end, as PAL protocol 3 with the
    // EAPOL priority and the completion cookie of its kind.
    std::vector<std::pair<size_t, uint32_t>> seen;
    bool a_sends = true;
    for (const SentFrame& f : pal_test::sent_frames()) {
        if (f.protocol != PAL_PROTOCOL_EAPOL)
            continue;
        // The sender is known by its context and must match the cookie. The cookies differ in one
        // bit that moves up with each message: 0x00040000 for message 1, then 0x00080000,
        // 0x00100000 and 0x00200000 for message 4.
        a_sends = f.context == ctx();
        seen.emplace_back(f.payload.size(), f.cookie);
        EXPECT_EQ(pal_user_priority[PAL_UP_EAPOL], f.priority);
        EXPECT_EQ(a_sends, f.cookie == 0x80040001u || f.cookie == 0x80100001u) << "A sends 1 and 3, B 2 and 4";
    }
    // More than four frames are allowed, as message 1 goes again if the other end is slow to
    // answer. Just the last four are compared, and taking them needs at least four entries.
    ASSERT_GE(seen.size(), 4u);
    const std::vector<std::pair<size_t, uint32_t>> last4(seen.end() - 4, seen.end());
    // 99 bytes is a message without key data. Message 2 adds 22 bytes of key data (121) and
    // message 3 adds 72 (171).
    EXPECT_EQ((std::vector<std::pair<size_t, uint32_t>>{
                  {99, 0x80040001u}, {121, 0x80080001u}, {171, 0x80100001u}, {99, 0x80200001u}}),
              last4);
}

TEST_F(PalHandshakeTest, ResponderConnectsWhenItsMessage4IsTransmitted)
{
    // Set before the links open, so that message 4's transmit report is already held back when it
    // comes.
    hold_m4_report_ = true;
    two_pals();
    ASSERT_TRUE(run_until([&] { return connected(ctx()); }, 15000)) << "the initiator, on message 4's arrival";
    // A further second gives the responder time to connect wrongly. It must still sit in the
    // sending state, without a completion event, although the initiator is connected.
    run_ms(1000);
    ASSERT_NE(nullptr, link(ctx_b()));
    EXPECT_EQ(PAL_MINOR_M4_SENDING, link(ctx_b())->minor);
    EXPECT_TRUE(plcs(ctx_b()).empty());
    release_m4_reports();
    ASSERT_TRUE(run_until([&] { return connected(ctx_b()); }, 200));
    EXPECT_EQ(std::vector<Bytes>{(Bytes{kPlc, 2, 0x00, 1})}, plcs(ctx_b()));
}

TEST_F(PalHandshakeTest, MessageOneGoesFourTimesThenTheLinkEndsWith05)
{
    // No peer is scripted, so nothing answers. Message 1 goes out at 0, 1500, 3000 and 4500 ms
    // with counters 1 to 4, and the link ends one more interval later, at about 6000 ms.
    open_link(1, true, amp_assoc(kPeerAddress, kCommonList));
    ASSERT_TRUE(run_until([&] { return link() == nullptr; }, 15000));
    const auto m1 = eapol_sent();
    ASSERT_EQ(4u, m1.size());
    std::vector<Bytes> nonces;
    for (size_t i = 0; i < m1.size(); i++) {
        EXPECT_EQ(99u, m1[i].payload.size());
        EXPECT_EQ(i + 1, replay_low(m1[i].payload));
        // The times can be compared exactly because the clock is virtual. The end of the link
        // below is given 250 ms, which is five worker cycles.
        EXPECT_EQ((int64_t)(1500 * i), m1[i].at_ms - m1[0].at_ms);
        nonces.push_back(nonce(m1[i].payload));
    }
    EXPECT_NE(nonces[0], nonces[1]) << "each message 1 a fresh ANonce";
    EXPECT_NE(nonces[2], nonces[3]);
    EXPECT_EQ(std::vector<Bytes>{(Bytes{kPlc, 2, 0x05, 1})}, plcs(ctx()));
    const int64_t end = events_of(ctx(), kPlc).at(0).at_ms;
    EXPECT_NEAR(6000, end - m1[0].at_ms, 250) << "given up about 6 s after the first";
}

// Message 3 goes again, replay counter + 1, while the counter is at most 3:
// answered at the first message 1 it goes three times (counters 2-4), at the
// second twice (3-4); then the link ends with 0x05.
TEST_F(PalHandshakeTest, MessageThreeGoesAgainUntilTheCounterPassesThreeThenTheLinkEnds)
{
    for (size_t answered : {size_t{0}, size_t{1}}) {
        // Frames and events of the first round stay recorded, so the second round counts from
        // these marks.
        const size_t base = eapol_sent().size(), plc_base = plcs(ctx()).size();
        open_link(1, true, amp_assoc(kPeerAddress, kCommonList));
        ScriptedPeer peer(kPeerAddress, kLocalAddress, kKey, &bus_);
        ASSERT_TRUE(run_until([&] { return eapol_sent(base).size() == answered + 1; }, 4000)) << answered;
        // The newest message 1 is the one answered, since a message 2 has to carry the counter of
        // the last message sent.
        receive_eapol(1, peer.m2_for(eapol_sent(base)[answered].payload));
        ASSERT_TRUE(run_until([&] { return link() == nullptr; }, 15000)) << answered;
        const auto sent = eapol_sent(base);
        std::vector<size_t> m3;
        for (size_t i = answered + 1; i < sent.size(); i++) {
            EXPECT_EQ(171u, sent[i].payload.size()) << answered;
            m3.push_back(replay_low(sent[i].payload));
        }
        // Message 3 takes the counter after the answered message 1: index 0 carries 1, so message
        // 3 starts at 2, and index 1 carries 2, so it starts at 3.
        const std::vector<size_t> want = answered == 0 ? std::vector<size_t>{2, 3, 4} : std::vector<size_t>{3, 4};
        EXPECT_EQ(want, m3) << answered;
        // The spacing is checked from the second message 3 on, because the first is triggered by
        // message 2's arrival and not by the timer.
        for (size_t i = answered + 2; i < sent.size(); i++)
            EXPECT_EQ(1500, sent[i].at_ms - sent[i - 1].at_ms) << answered;
        const auto ends = plcs(ctx());
        ASSERT_EQ(plc_base + 1, ends.size()) << answered;
        EXPECT_EQ((Bytes{kPlc, 2, 0x05, 1}), ends.back()) << answered;
        const int64_t end = events_of(ctx(), kPlc).back().at_ms;
        EXPECT_NEAR(1500, end - sent.back().at_ms, 250) << answered;
    }
}

TEST_F(PalHandshakeTest, MessageTwoWithAnotherReplayCounterIsDroppedWithoutAnEvent)
{
    open_link(1, true, amp_assoc(kPeerAddress, kCommonList));
    ASSERT_TRUE(run_until([&] { return eapol_sent().size() == 1; }, 2000));
    ScriptedPeer peer(kPeerAddress, kLocalAddress, kKey, &bus_);
    // Just the counter is altered and the ANonce stays, so the answer built from this copy differs
    // from a right one by what follows from the counter.
    Bytes wrong = eapol_sent()[0].payload;
    wrong[16] = 7;   // the peer answers a message 1 never sent
    // The receive path returns 0 for a packet it passes on and 1 for one it refuses, so this
    // packet is dropped later, when its counter is compared.
    EXPECT_EQ(0u, receive_eapol(1, peer.m2_for(wrong))) << "the receive path passes it on";
    run_ms(200);
    EXPECT_EQ(0, link_events(PAL_LINK_EV_M2));
    ASSERT_NE(nullptr, link());
    EXPECT_EQ(PAL_MINOR_WAIT_M2, link()->minor);
    ASSERT_TRUE(run_until([&] { return eapol_sent().size() == 2; }, 2000)) << "message 1 again";
    receive_eapol(1, peer.m2_for(eapol_sent()[1].payload));
    ASSERT_TRUE(run_until([&] { return eapol_sent().size() == 3; }, 500));
    EXPECT_EQ(1, link_events(PAL_LINK_EV_M2));
    EXPECT_EQ(171u, eapol_sent()[2].payload.size()) << "message 3 answers the right one";
}

TEST_F(PalHandshakeTest, MessageOneTwiceWhileWaitingForThreeIsAnsweredTwiceWithTwoSnonces)
{
    open_link(1, false, amp_assoc(kPeerAddress, kCommonList));
    ASSERT_TRUE(run_until([&] { return link() && link()->minor == PAL_MINOR_WAIT_M1; }, 2000));
    ScriptedPeer peer(kPeerAddress, kLocalAddress, kKey, &bus_);
    const Bytes m1 = peer.m1();
    receive_eapol(1, m1);
    ASSERT_TRUE(run_until([&] { return eapol_sent().size() == 1; }, 500));
    EXPECT_EQ(PAL_MINOR_WAIT_M3, link()->minor);
    // The same bytes again, with the same counter. The PAL must make a new SNonce and answer once
    // more instead of treating the repeat as stale.
    receive_eapol(1, m1);
    ASSERT_TRUE(run_until([&] { return eapol_sent().size() == 2; }, 500));
    const Bytes a = eapol_sent()[0].payload, b = eapol_sent()[1].payload;
    EXPECT_EQ(121u, b.size());
    EXPECT_NE(nonce(a), nonce(b));
    EXPECT_EQ(replay_low(m1), replay_low(b));
    // The later answer is the one that holds: the peer's message 3 for it
    // gets message 4 back and the link connects.
    const Bytes m3 = peer.m3_for(b);
    ASSERT_EQ(171u, m3.size());
    receive_eapol(1, m3);
    ASSERT_TRUE(run_until([&] { return link()->major == PAL_MAJOR_CONNECTED; }, 500));
    // The peer derived its key from the second SNonce, so equal keys show that the PAL replaced
    // the first one too.
    EXPECT_EQ(0, std::memcmp(peer.link->ptk, link()->ptk, 64));
}

struct SizeCase {
    const char* name;
    // Size of the whole EAPOL packet, with its 4-byte header.
    size_t packet;
    bool answered;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class PalEapolSizeTest : public PalHandshakeTest, public ::testing::WithParamInterface<SizeCase> {};

// 354 is the 99 fixed bytes plus 255 bytes of key data, so 355 is the first size whose key data
// length needs a second byte.
const SizeCase kSizeCases[] = {
    {"Largest", 354, true},
    {"OneByteOver", 355, false},
};

TEST_P(PalEapolSizeTest, PacketsOver354BytesAreIgnored)
{
    open_link(1, false, amp_assoc(kPeerAddress, kCommonList));
    ASSERT_TRUE(run_until([&] { return link() && link()->minor == PAL_MINOR_WAIT_M1; }, 2000));
    ScriptedPeer peer(kPeerAddress, kLocalAddress, kKey, &bus_);
    Bytes m1 = peer.m1();
    // Key data up to the size, the lengths saying so.
    const size_t n = GetParam().packet;
    m1.resize(n, 0xDD);
    // The body length leaves out the 4 header bytes: 354 gives 350, stored as 0x01 0x5E. The key
    // data length leaves out the 99 fixed bytes: 354 gives 0x00 0xFF and 355 gives 0x01 0x00. With
    // both consistent, size is what separates the two cases.
    m1[2] = (uint8_t)((n - 4) >> 8);
    m1[3] = (uint8_t)(n - 4);
    m1[97] = (uint8_t)((n - 99) >> 8);
    m1[98] = (uint8_t)(n - 99);
    EXPECT_EQ(GetParam().answered ? 0u : 1u, receive_eapol(1, m1));
    run_ms(200);
    EXPECT_EQ(GetParam().answered ? 1u : 0u, eapol_sent().size());
    EXPECT_EQ(GetParam().answered ? 1 : 0, link_events(PAL_LINK_EV_M1));
}

INSTANTIATE_TEST_SUITE_P(Sizes, PalEapolSizeTest, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PalHandshakeTest, MessageFourWithoutAValidMicDoesNotConnect)
{
    open_link(1, true, amp_assoc(kPeerAddress, kCommonList));
    ScriptedPeer peer(kPeerAddress, kLocalAddress, kKey, &bus_);
    ASSERT_TRUE(run_until([&] { return eapol_sent().size() == 1; }, 2000));
    receive_eapol(1, peer.m2_for(eapol_sent()[0].payload));
    ASSERT_TRUE(run_until([&] { return eapol_sent().size() == 2; }, 500));
    Bytes m4 = peer.m4_for(eapol_sent()[1].payload);
    ASSERT_EQ(99u, m4.size());
    Bytes forged = m4;
    // Byte 81 is the first of the 16 MIC bytes. The good message is kept aside to be delivered
    // afterwards.
    forged[81] ^= 0x01;
    receive_eapol(1, forged);
    // 300 ms stays well below the 1500 ms after which message 3 would go again with a new counter,
    // so the good message 4 still fits the one outstanding.
    run_ms(300);
    EXPECT_EQ(PAL_MINOR_WAIT_M4, link()->minor);
    EXPECT_TRUE(plcs(ctx()).empty());
    receive_eapol(1, m4);
    ASSERT_TRUE(run_until([&] { return link()->major == PAL_MAJOR_CONNECTED; }, 500));
    EXPECT_EQ(std::vector<Bytes>{(Bytes{kPlc, 2, 0x00, 1})}, plcs(ctx()));
}

TEST_F(PalHandshakeTest, MessageTwoWithABadMicEndsTheLinkWith05)
{
    open_link(1, true, amp_assoc(kPeerAddress, kCommonList));
    ASSERT_TRUE(run_until([&] { return eapol_sent().size() == 1; }, 2000));
    ScriptedPeer peer(kPeerAddress, kLocalAddress, kKey, &bus_);
    Bytes m2 = peer.m2_for(eapol_sent()[0].payload);
    m2[81] ^= 0x80;
    receive_eapol(1, m2);
    ASSERT_TRUE(run_until([&] { return link() == nullptr; }, 5000));
    // Unlike a bad message 4, which is ignored, a bad message 2 ends the link. A count of one also
    // rules out a repeated message 1.
    EXPECT_EQ(1u, eapol_sent().size()) << "no message 3";
    EXPECT_EQ(std::vector<Bytes>{(Bytes{kPlc, 2, 0x05, 1})}, plcs(ctx()));
}

TEST_F(PalHandshakeTest, NoMessageThreeWithoutAnAesContextAndTheLinkEnds)
{
    open_link(1, true, amp_assoc(kPeerAddress, kCommonList));
    ASSERT_TRUE(run_until([&] { return eapol_sent().size() == 1; }, 2000));
    ScriptedPeer peer(kPeerAddress, kLocalAddress, kKey, &bus_);
    receive_eapol(1, peer.m2_for(eapol_sent()[0].payload));
    // The key wrap's context cannot be had while message 2 is answered.
    plat::fail_allocations_with_tag(KEL_POOL_TAG("POsh"), true);
    // One worker cycle handles message 2 under the failure. The injection is lifted right after
    // it, so that the teardown runs with allocations working again.
    run_ms(50);
    plat::clear_failure_injection();
    // Ended at once, not left to the accept timer.
    ASSERT_TRUE(run_until([&] { return link() == nullptr; }, 4000));
    EXPECT_EQ(1u, eapol_sent().size()) << "no message 3 without its key data";
    EXPECT_EQ(0, calls(21)) << "no key installed";
    ASSERT_EQ(1u, plcs(ctx()).size());
    // Byte 2 is the status. Any failure is accepted here, as long as the host is not told of
    // success.
    EXPECT_NE(0x00, plcs(ctx())[0][2]);
}

}  // namespace
