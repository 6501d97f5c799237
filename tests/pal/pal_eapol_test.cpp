// The handshake's EAPOL-Key messages between two links (initiator and
// responder, each with its own context) that share a dedicated AMP key:
// the bytes of each message as a table, one PTK at both ends, message 3's
// wrapped key data, and the checks a received message must pass.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kdl/os/win_nwf/hw_bus_info.h"
#include "pal/pal_eapol.h"
#include "pal/pal_wpa_keys.h"
#include "platform/nt_types.h"
#include "platform/sim_control.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The two addresses already differ in their first byte, the initiator's being the larger, and each
// end uses its own as local and the other's as remote.
const uint8_t kAddrA[6] = {0x0A, 0x4B, 0x45, 0x00, 0x00, 0xA1};
const uint8_t kAddrB[6] = {0x02, 0x4B, 0x45, 0x00, 0x00, 0xB2};
// The AMP port's RSN element as slot 11 returns it.
const Bytes kPortRsn = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00,
                        0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x0C, 0x00};

// Reads a big-endian field, so the bytes 0x01 0x0A give 0x010A. It has no bounds check: the
// packet's size must be established first.
uint16_t be16(const Bytes& p, size_t at) { return (uint16_t)(p[at] << 8 | p[at + 1]); }

// m1() to m4() each play one step of the handshake, taking the packet before and returning the
// next. They change the links as they go (nonces, PTK, replay counter), so a second call continues
// from the state the first one left.
class PalEapol : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The addresses are crossed between the two calls: what is local at one end is remote at
        // the other, as a common PTK needs.
        setup(*a_, *ctx_a_, kAddrA, kAddrB);
        setup(*b_, *ctx_b_, kAddrB, kAddrA);
    }
    // Clears the failure switch here too, since an ASSERT that ends a test early would skip the
    // test's own reset and leave it on for the next test.
    void TearDown() override { plat::fail_allocations_with_tag(KEL_POOL_TAG("POsh"), false); }
    void setup(PAL_PHYS_LINK& link, PAL_CONTEXT& ctx, const uint8_t* local, const uint8_t* remote)
    {
        ctx.os_handle = &os_;
        std::memcpy(ctx.local_addr, local, 6);
        // The link keeps only a pointer, so the bytes must outlive it. When remote_ grows, its
        // inner vectors are moved and keep their buffers, so the first link's pointer stays valid
        // after the second call.
        remote_.emplace_back(remote, remote + 6);
        link.remote_addr = remote_.back().data();
        for (size_t i = 0; i < PAL_KEY_SIZE; i++)
            link.key[i] = (uint8_t)(0x60 + i);
    }
    // The builders use EXPECT rather than ASSERT because a function that returns a value cannot
    // hold an ASSERT, so a failure here is reported but the test runs on.
    Bytes m1()
    {
        Bytes out(PAL_EAPOL_M1_SIZE);
        EXPECT_EQ(PAL_EAPOL_M1_SIZE, pal_eapol_build_m1(a_.get(), out.data()));
        return out;
    }
    Bytes m2(const Bytes& first)
    {
        uint8_t replay[8];
        // The counter read from message 1 is handed on to the builder, which is how message 2
        // comes to echo it. No derive call is needed at this end: the message built already
        // carries a MIC.
        EXPECT_EQ(PAL_EAPOL_OK, pal_eapol_take_m1(b_.get(), first.data(), first.size(), replay));
        Bytes out(PAL_EAPOL_M2_SIZE);
        EXPECT_EQ(PAL_EAPOL_M2_SIZE, pal_eapol_build_m2(ctx_b_.get(), b_.get(), replay, out.data()));
        return out;
    }
    Bytes m3(const Bytes& second)
    {
        // The order matters: taking message 2 gives the link the responder's nonce, the PTK is
        // derived from it, and only with that PTK can the message's MIC be checked.
        EXPECT_EQ(PAL_EAPOL_OK, pal_eapol_take_m2(a_.get(), second.data(), second.size()));
        EXPECT_EQ(PAL_EAPOL_OK, pal_derive_link_ptk(ctx_a_.get(), a_.get()));
        EXPECT_EQ(PAL_EAPOL_OK, pal_eapol_check_mic(a_.get(), second.data(), second.size()));
        Bytes out(PAL_EAPOL_M3_SIZE);
        EXPECT_EQ(PAL_EAPOL_M3_SIZE, pal_eapol_build_m3(ctx_a_.get(), a_.get(), kPortRsn.data(), out.data()));
        return out;
    }
    Bytes m4(const Bytes& third)
    {
        EXPECT_EQ(PAL_EAPOL_OK, pal_eapol_take_m3(b_.get(), third.data(), third.size()));
        EXPECT_EQ(PAL_EAPOL_OK, pal_eapol_check_mic(b_.get(), third.data(), third.size()));
        Bytes out(PAL_EAPOL_M4_SIZE);
        // The counter is passed straight from message 3's bytes, so message 4 answers with 2, not
        // with the 1 of the first exchange.
        EXPECT_EQ(PAL_EAPOL_M4_SIZE, pal_eapol_build_m4(b_.get(), third.data() + PAL_EAPOL_REPLAY, out.data()));
        return out;
    }

    HW_BUS_INFO os_{};
    std::vector<Bytes> remote_;
    // make_unique value-initialises the contexts and links, so each test starts from a fresh
    // handshake and message 1 goes out with counter 1.
    std::unique_ptr<PAL_CONTEXT> ctx_a_ = std::make_unique<PAL_CONTEXT>();
    std::unique_ptr<PAL_CONTEXT> ctx_b_ = std::make_unique<PAL_CONTEXT>();
    std::unique_ptr<PAL_PHYS_LINK> a_ = std::make_unique<PAL_PHYS_LINK>();   // initiator
    std::unique_ptr<PAL_PHYS_LINK> b_ = std::make_unique<PAL_PHYS_LINK>();   // responder
};

TEST_F(PalEapol, TheFourMessagesByteByByteAndOnePtkAtBothEnds)
{
    const Bytes one = m1(), two = m2(one), three = m3(two), four = m4(three);
    // Each length is 99 fixed bytes plus the key data: 99 + 22 = 121 and 99 + 72 = 171. The bit
    // 0x0100 of info is set in exactly the rows whose mic is true.
    struct Row {
        const char* name;
        const Bytes& packet;
        size_t length;
        uint16_t info;
        uint16_t key_length;
        uint8_t replay;       // the counter's last byte; the others zero
        uint16_t data_length;
        bool mic;
    } const rows[] = {
        {"message 1", one, 99, 0x008A, 16, 1, 0, false},
        {"message 2", two, 121, 0x010A, 0, 1, 22, true},
        {"message 3", three, 171, 0x13CA, 16, 2, 72, true},
        {"message 4", four, 99, 0x030A, 0, 2, 0, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // An ASSERT, because the reads below index up to byte 98 without checking the size.
        ASSERT_EQ(r.length, r.packet.size());
        EXPECT_EQ(1, r.packet[0]) << "EAPOL version";
        EXPECT_EQ(3, r.packet[1]) << "EAPOL-Key";
        // The body length leaves out the 4 header bytes, so a 99-byte message states 95.
        EXPECT_EQ(r.length - 4, be16(r.packet, 2)) << "body length";
        EXPECT_EQ(2, r.packet[4]) << "RSN descriptor";
        EXPECT_EQ(r.info, be16(r.packet, 5));
        EXPECT_EQ(r.key_length, be16(r.packet, 7));
        EXPECT_EQ(Bytes(7, 0), Bytes(r.packet.begin() + 9, r.packet.begin() + 16));
        EXPECT_EQ(r.replay, r.packet[16]);
        EXPECT_EQ(Bytes(8, 0), Bytes(r.packet.begin() + 73, r.packet.begin() + 81)) << "key ID";
        // Tests only that a MIC is present, as bytes 81 to 96 are not all zero. Its value is
        // verified by pal_eapol_check_mic in m3(), in m4() and at the end of this test.
        EXPECT_EQ(r.mic, Bytes(r.packet.begin() + 81, r.packet.begin() + 97) != Bytes(16, 0));
        EXPECT_EQ(r.data_length, be16(r.packet, 97));
    }
    EXPECT_EQ(Bytes(a_->anonce, a_->anonce + 32), Bytes(one.begin() + 17, one.begin() + 49));
    EXPECT_EQ(Bytes(b_->snonce, b_->snonce + 32), Bytes(two.begin() + 17, two.begin() + 49));
    // Message 3 must repeat the nonce of message 1, since the responder refuses it otherwise.
    EXPECT_EQ(Bytes(a_->anonce, a_->anonce + 32), Bytes(three.begin() + 17, three.begin() + 49));
    EXPECT_EQ(Bytes(32, 0), Bytes(four.begin() + 17, four.begin() + 49)) << "message 4 carries no nonce";
    EXPECT_NE(Bytes(a_->anonce, a_->anonce + 32), Bytes(b_->snonce, b_->snonce + 32));
    // The same element as kPortRsn except for its last two bytes, which are 0x00 0x00 here and
    // 0x0C 0x00 there.
    const Bytes m2_rsn = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00,
                          0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
    EXPECT_EQ(m2_rsn, Bytes(two.begin() + 99, two.end()));
    // Message 3's key RSC: 0x59 and seven zero bytes.
    EXPECT_EQ((Bytes{0x59, 0, 0, 0, 0, 0, 0, 0}), Bytes(three.begin() + 65, three.begin() + 73));
    // One PTK at both ends; the initiator checks message 4 with it too.
    EXPECT_EQ(Bytes(a_->ptk, a_->ptk + 64), Bytes(b_->ptk, b_->ptk + 64));
    EXPECT_EQ(PAL_EAPOL_OK, pal_eapol_check_mic(a_.get(), four.data(), four.size()));
}

TEST_F(PalEapol, MessageThreesKeyDataUnwrapsToTheElementTheGroupKeyAndPadding)
{
    const Bytes three = m3(m2(m1()));
    Bytes plain(64);
    // The second 16 bytes of the PTK are the wrapping key. The 8 counts blocks of 8 bytes: 72
    // wrapped bytes yield 64 plain ones, the wrap adding one block.
    ASSERT_EQ(0, wpa_aes_key_unwrap(&os_, b_->ptk + 16, 8, three.data() + 99, plain.data()));
    EXPECT_EQ(kPortRsn, Bytes(plain.begin(), plain.begin() + 22));
    // The length 38 is the 6 bytes that follow it here plus the 32-byte group key.
    EXPECT_EQ((Bytes{0xDD, 38, 0x00, 0x0F, 0xAC, 0x01, 0x01, 0x00}), Bytes(plain.begin() + 22, plain.begin() + 30));
    EXPECT_EQ(Bytes(a_->group_key, a_->group_key + 32), Bytes(plain.begin() + 30, plain.begin() + 62));
    // 22 + 8 + 32 makes 62 bytes, so two bytes of padding bring the data to 64, a multiple of the
    // wrap's 8-byte block.
    EXPECT_EQ((Bytes{0xDD, 0x00}), Bytes(plain.begin() + 62, plain.end()));
    // The group key is drawn per link, never all zero.
    EXPECT_NE(Bytes(32, 0), Bytes(a_->group_key, a_->group_key + 32));
    // A second link with the same PTK and nonce but its group key still zero, so the builder has
    // to draw one, and it must differ from the first link's.
    PAL_PHYS_LINK other{};
    std::memcpy(other.ptk, a_->ptk, sizeof other.ptk);
    std::memcpy(other.anonce, a_->anonce, sizeof other.anonce);
    Bytes again(PAL_EAPOL_M3_SIZE);
    ASSERT_EQ(PAL_EAPOL_M3_SIZE, pal_eapol_build_m3(ctx_a_.get(), &other, kPortRsn.data(), again.data()));
    EXPECT_NE(Bytes(a_->group_key, a_->group_key + 32), Bytes(other.group_key, other.group_key + 32));
    // A resent message 3 keeps the link's group key, one replay counter up.
    const Bytes kept(a_->group_key, a_->group_key + 32);
    ASSERT_EQ(PAL_EAPOL_M3_SIZE, pal_eapol_build_m3(ctx_a_.get(), a_.get(), kPortRsn.data(), again.data()));
    EXPECT_EQ(kept, Bytes(a_->group_key, a_->group_key + 32));
    // Message 1 took counter 1, the first message 3 took 2, and this one takes 3.
    EXPECT_EQ(3, again[16]);
}

// The responder accepts the same message 1 again, with an unchanged counter, and must still draw a
// fresh nonce for each answer.
TEST_F(PalEapol, AnAnswerToMessageOneTwiceCarriesTwoSnonces)
{
    const Bytes one = m1();
    const Bytes first = m2(one);
    const Bytes second = m2(one);
    EXPECT_NE(Bytes(first.begin() + 17, first.begin() + 49), Bytes(second.begin() + 17, second.begin() + 49));
}

TEST_F(PalEapol, ReceivedMessagesThatFailTheirChecksAreRefused)
{
    const Bytes one = m1(), two = m2(one);
    // Message 2 answering another message 1 than the last one sent.
    Bytes stale = two;
    // Byte 16 is the counter's last byte, so 1 becomes 0 while the initiator last sent 1.
    stale[16] ^= 0x01;
    const Bytes snonce_before(a_->snonce, a_->snonce + 32);
    EXPECT_EQ(PAL_EAPOL_REFUSED, pal_eapol_take_m2(a_.get(), stale.data(), stale.size()));
    EXPECT_EQ(snonce_before, Bytes(a_->snonce, a_->snonce + 32)) << "its nonce not taken";
    // Built only now, from the genuine message 2, which also shows that the refused one left the
    // initiator able to go on.
    const Bytes three = m3(two);

    struct Case {
        const char* what;
        Bytes packet;
        size_t frame;   // 0: the packet's size
    };
    Bytes changed = three;
    // Byte 120 lies in the wrapped key data, which runs from 99 to 170.
    changed[120] ^= 0x01;
    Bytes body_past = three;
    body_past[3] += 1;   // the body claims one byte more than the frame
    // The copied header still states message 3's own body length and its MIC is unchanged, so it
    // is the frame's size that has to fail this case.
    Bytes larger(PAL_EAPOL_MAX_SIZE + 1, 0);
    std::memcpy(larger.data(), three.data(), three.size());
    const Case cases[] = {
        {"a changed byte", changed, 0},
        {"a body past the frame", body_past, 0},
        {"a frame cut short", three, 98},
        {"a packet over 354 bytes", larger, 0},
    };
    for (const Case& c : cases) {
        const size_t frame = c.frame ? c.frame : c.packet.size();
        EXPECT_EQ(PAL_EAPOL_AUTH_FAILURE, pal_eapol_check_mic(b_.get(), c.packet.data(), frame)) << c.what;
    }
    // Message 3 with another nonce than the ANonce of message 1.
    Bytes other_nonce = three;
    // Byte 17 is the first byte of the nonce. pal_eapol_take_m3 must catch this itself, as it runs
    // before the MIC check.
    other_nonce[17] ^= 0x80;
    EXPECT_EQ(PAL_EAPOL_AUTH_FAILURE, pal_eapol_take_m3(b_.get(), other_nonce.data(), other_nonce.size()));
}

// The MIC covers the whole packet, 4 + its body length, even past 256 bytes.
TEST_F(PalEapol, TheMicCoversTheWholePacketNotItsLengthModulo256)
{
    const Bytes three = m3(m2(m1()));
    // With 300 bytes the body is 296, or 0x0128, stored as 0x01 and 0x28. A length cut to one byte
    // would cover only 300 - 256 = 44 bytes.
    Bytes big(300, 0);
    std::memcpy(big.data(), three.data(), PAL_EAPOL_DATA);
    big[2] = (uint8_t)((300 - 4) >> 8);
    big[3] = (uint8_t)(300 - 4);
    for (size_t i = PAL_EAPOL_DATA; i < big.size(); i++)
        big[i] = (uint8_t)i;
    // The MIC is computed with its own field zero, and the copied header brought message 3's MIC
    // along.
    std::memset(big.data() + PAL_EAPOL_MIC, 0, 16);
    wpa_eapol_mic(b_->ptk, 2, big.data(), big.size(), big.data() + PAL_EAPOL_MIC);
    EXPECT_EQ(PAL_EAPOL_OK, pal_eapol_check_mic(b_.get(), big.data(), big.size()));
    big[299] ^= 0x01;   // past 256: still covered
    EXPECT_EQ(PAL_EAPOL_AUTH_FAILURE, pal_eapol_check_mic(b_.get(), big.data(), big.size()));
}

TEST_F(PalEapol, WithoutAKeyWrapNoMessageThreeGoesOut)
{
    const Bytes two = m2(m1());
    // The steps of m3() are written out because that helper expects the build to succeed.
    ASSERT_EQ(PAL_EAPOL_OK, pal_eapol_take_m2(a_.get(), two.data(), two.size()));
    ASSERT_EQ(PAL_EAPOL_OK, pal_derive_link_ptk(ctx_a_.get(), a_.get()));
    const uint8_t counter = a_->replay_counter;
    plat::fail_allocations_with_tag(KEL_POOL_TAG("POsh"), true);
    Bytes out(PAL_EAPOL_M3_SIZE);
    EXPECT_EQ(0u, pal_eapol_build_m3(ctx_a_.get(), a_.get(), kPortRsn.data(), out.data()));
    EXPECT_EQ(counter, a_->replay_counter) << "no message 3 counted";
    // Allocations must work again here, so that the failure below comes from the missing address
    // alone.
    plat::fail_allocations_with_tag(KEL_POOL_TAG("POsh"), false);
    // Without the peer's address there are no keys to derive.
    b_->remote_addr = nullptr;
    EXPECT_EQ(PAL_EAPOL_AUTH_FAILURE, pal_derive_link_ptk(ctx_b_.get(), b_.get()));
}

}  // namespace
