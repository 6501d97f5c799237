// The scripted peers' WPA2-PSK: the building blocks against published
// vectors, CCMP on frames of every header shape, the key handshakes of the
// two sides against each other (and against bad input), and the access
// point and station on frame bytes through association, handshakes, data
// and a rekey.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/peers/eapol_handshake.h"
#include "sim/peers/rsn_crypto.h"
#include "sim/peers/scripted_ap.h"
#include "sim/peers/scripted_station.h"

namespace {

using namespace sim_peers;

// Non-hex characters are skipped, so a vector may be written with or without spaces: "9A 78" gives
// the two bytes 0x9A and 0x78.
Bytes hex(const std::string& s)
{
    Bytes out;
    std::string digits;
    // The cast matters: isxdigit is undefined for a negative char, and plain char may be signed.
    for (char c : s)
        if (isxdigit((unsigned char)c))
            digits += c;
    // Writing the bound as i + 1 < size keeps an empty string from looping and drops an odd last
    // digit instead of reading past it.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((uint8_t)std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// The psk is hex text of 64 digits, turned into the 32 key bytes by hex() when the test compares
// them.
struct PskVector {
    std::string passphrase, ssid, psk;
};

class PassphraseToPsk : public ::testing::TestWithParam<PskVector> {};

TEST_P(PassphraseToPsk, MatchesTheStandardsExample)
{
    EXPECT_EQ(hex(GetParam().psk), psk_from_passphrase(GetParam().passphrase, GetParam().ssid));
}

INSTANTIATE_TEST_SUITE_P(
    Annex, PassphraseToPsk,
    ::testing::Values(PskVector{"password", "IEEE", "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"},
                      PskVector{"ThisIsAPassword", "ThisIsASSID",
                                "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af"},
                      PskVector{std::string(32, 'a'), std::string(32, 'Z'),
                                "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62"}));

TEST(RsnCrypto, PrfMatchesTheStandardsExample)
{
    // The 64 bytes asked for are more than three 20-byte SHA-1 outputs, so the result needs a
    // fourth HMAC round cut to its first 4 bytes. An error in the round counter or in the cut
    // shows here.
    const Bytes key(20, 0x0B);
    const std::string data = "Hi There";
    // The data goes in as its 8 characters without the string's closing zero, which would change
    // every output byte.
    EXPECT_EQ(hex("bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee"
                  "75df78c3d31e0f889f012120c0862beb67753e7439ae242edb8373698356cf5a"),
              prf_sha1(key, "prefix", Bytes(data.begin(), data.end()), 64));
}

// Wrapping adds one 8-byte check block, so the 16-byte key comes out as 24 bytes. That is also the
// shortest input the unwrap takes.
TEST(RsnCrypto, KeyWrapMatchesRfc3394AndRefusesTamperedOrShortInput)
{
    const Bytes kek = hex("000102030405060708090A0B0C0D0E0F");
    const Bytes plain = hex("00112233445566778899AABBCCDDEEFF");
    Bytes wrapped, back;
    ASSERT_TRUE(aes_key_wrap(kek, plain, &wrapped));
    EXPECT_EQ(hex("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"), wrapped);
    ASSERT_TRUE(aes_key_unwrap(kek, wrapped, &back));
    EXPECT_EQ(plain, back);
    // One flipped bit anywhere spoils the check block recovered on unwrapping, so the call has to
    // fail rather than return a wrong key.
    wrapped[5] ^= 1;
    EXPECT_FALSE(aes_key_unwrap(kek, wrapped, &back)) << "the integrity check";
    EXPECT_FALSE(aes_key_unwrap(kek, Bytes(16, 0), &back)) << "shorter than two blocks and the check";
    EXPECT_FALSE(aes_key_unwrap(kek, Bytes(25, 0), &back)) << "not whole blocks";
    // Wrapping works on whole 8-byte blocks, and 12 bytes are one and a half.
    EXPECT_FALSE(aes_key_wrap(kek, Bytes(12, 0), &back));
}

// The expected frame is the 24-byte header unchanged, the 8-byte CCMP header, 20 bytes of
// ciphertext and the 8-byte MIC. Packet number 0xB5039776E70C is split in the CCMP header: 0c e7
// come first, then a zero byte and the key id byte 0x20, then 76 97 03 b5.
TEST(RsnCrypto, CcmpReproducesTheStandardsTestVector)
{
    const Bytes tk = hex("c97c1f67ce371185514a8a19f2bdd52f");
    const Bytes hdr = hex("08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33");
    Bytes frame = hdr;
    const Bytes plain = hex("f8 ba 1a 55 d0 2f 85 ae 96 7b b6 2f b6 cd a8 eb 7e 78 a0 50");
    frame.insert(frame.end(), plain.begin(), plain.end());
    const Bytes expected = hex("08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33"
                               "0c e7 00 20 76 97 03 b5"
                               "f3 d0 a2 fe 9a 3d bf 23 42 a6 43 e4 32 46 e8 0c 3c 04 d0 19"
                               "78 45 ce 0b 16 f9 76 23");
    EXPECT_EQ(expected, ccmp_encrypt(tk, 0xB5039776E70Cull, 0, frame));
    Bytes back;
    uint64_t pn = 0;
    // Starts at a value the frame does not carry, so the later check for 0 proves that decryption
    // wrote it.
    uint8_t key_id = 9;
    ASSERT_TRUE(ccmp_decrypt(tk, expected, &back, &pn, &key_id));
    EXPECT_EQ(0xB5039776E70Cull, pn);
    EXPECT_EQ(0, key_id);
    Bytes clear = frame;
    // Decryption hands back a frame that no longer counts as protected: byte 1 goes from 0x48 to
    // 0x08, and the retry bit stays.
    clear[1] &= (uint8_t)~0x40;
    EXPECT_EQ(clear, back);
}

// Frames of every header shape: what the MIC covers (addresses, the
// fragment number, the TID) cannot change, what it leaves out (retry,
// power management, more data, the sequence number) can.
struct CcmpShape {
    // Here hdr is the expected header length for the two frame control bytes. The test builds the
    // frame from it and then checks that frame_header_len finds the same length.
    const char* name;
    uint8_t fc0, fc1;
    size_t hdr;
};

class CcmpShapes : public ::testing::TestWithParam<CcmpShape> {};

TEST_P(CcmpShapes, RoundTripsAndTheMicCoversWhatTheStandardSays)
{
    const CcmpShape& c = GetParam();
    const Bytes tk = hex("000102030405060708090a0b0c0d0e0f");
    Bytes frame = {c.fc0, c.fc1, 0, 0};
    // Each header byte gets its own value, so a mix-up of addresses or offsets cannot cancel out.
    for (size_t i = 4; i < c.hdr; i++)
        frame.push_back((uint8_t)(0x10 + i));
    // Byte 23 keeps 0x27 from the loop, so the sequence control field reads 0x2731: fragment 1 in
    // the low four bits, sequence number 0x273 above them.
    frame[22] = 0x31;   // fragment 1, sequence 0x123 in the low bits
    for (int i = 0; i < 40; i++)
        frame.push_back((uint8_t)i);
    // Packet number 77 and key id 2. A key id other than 0 shows that its bits make it into the
    // CCMP header and back.
    const Bytes enc = ccmp_encrypt(tk, 77, 2, frame);
    // The 16 extra bytes are the 8-byte CCMP header after the frame header and the 8-byte MIC at
    // the end.
    ASSERT_EQ(frame.size() + 16, enc.size());
    EXPECT_EQ(frame.size(), frame_header_len(frame.data(), frame.size()) + 40);
    Bytes back;
    uint8_t key_id = 0;
    ASSERT_TRUE(ccmp_decrypt(tk, enc, &back, nullptr, &key_id));
    EXPECT_EQ(2, key_id);
    EXPECT_EQ(frame, back);

    Bytes masked = enc;
    // 0x38 is 0x08, 0x10 and 0x20 together. A sender may change these bits when it repeats a frame
    // without encrypting it anew, so the MIC has to ignore them.
    masked[1] ^= 0x38;          // retry, power management, more data
    masked[23] ^= 0x40;         // sequence number
    // Null output pointers are allowed here and in the checks below; just the verdict is wanted.
    EXPECT_TRUE(ccmp_decrypt(tk, masked, nullptr, nullptr, nullptr)) << c.name;
    // Offset 9 is the last byte of address 1 (bytes 4 to 9) and 16 is the first of address 3.
    // Flipping bit 0 of byte 22 changes the fragment number and leaves the sequence number alone.
    // The explicit size_t gives the braced list a single type.
    for (size_t off : {size_t(4 + 2 + 3), size_t(16), size_t(22)}) {
        Bytes bad = enc;
        bad[off] ^= 0x01;       // address 1, address 3, the fragment number
        EXPECT_FALSE(ccmp_decrypt(tk, bad, nullptr, nullptr, nullptr)) << c.name << " byte " << off;
    }
    // These two lengths are the QoS shapes. The QoS control field is the last two bytes of the
    // header, so its first byte, with the TID in the low four bits, is at 24 or at 30.
    if (c.hdr == 26 || c.hdr == 32) {
        Bytes bad = enc;
        bad[c.hdr - 2] ^= 0x01;  // the TID
        EXPECT_FALSE(ccmp_decrypt(tk, bad, nullptr, nullptr, nullptr)) << c.name;
    }
    Bytes body = enc;
    // Skips the header and the 8-byte CCMP header to reach the fourth byte of ciphertext.
    body[c.hdr + 8 + 3] ^= 0x80;
    EXPECT_FALSE(ccmp_decrypt(tk, body, nullptr, nullptr, nullptr)) << c.name;
}

// Header lengths build up from 24: a fourth address, present when both DS bits are set, adds 6,
// and QoS control adds 2, so QoS with four addresses is 32.
INSTANTIATE_TEST_SUITE_P(Frames, CcmpShapes,
                         ::testing::Values(CcmpShape{"data to DS", 0x08, 0x01, 24},
                                           CcmpShape{"data from DS", 0x08, 0x02, 24},
                                           CcmpShape{"four addresses", 0x08, 0x03, 30},
                                           CcmpShape{"QoS data", 0x88, 0x01, 26},
                                           CcmpShape{"QoS four addresses", 0x88, 0x03, 32},
                                           CcmpShape{"protected management", 0xC0, 0x00, 24}));

/* ---- the handshakes ------------------------------------------------------------------------------------- */

const Mac kAa{0x02, 0xA0, 0, 0, 0, 0x01};
const Mac kSpa{0x02, 0x5A, 0, 0, 0, 0x01};

// Both ends must get the same two addresses and, to succeed, the same passphrase, since the
// pairwise key is derived from all of them. Just the authenticator flag tells the roles apart. The
// network name is the salt of the key derivation, so it is fixed here.
HandshakeConfig side(bool authenticator, const std::string& passphrase)
{
    HandshakeConfig c;
    c.authenticator = authenticator;
    c.pmk = psk_from_passphrase(passphrase, "kelnet");
    c.aa = kAa;
    c.spa = kSpa;
    return c;
}

// Two ends that share a passphrase, with the four messages kept so that a test can parse, repeat
// or damage them after the exchange.
struct Pair {
    Handshake a{side(true, "correct horse")};
    Handshake s{side(false, "correct horse")};
    Bytes m1, m2, m3, m4;
    // Each message is the answer to the one before, so the order is fixed. The last call returns
    // nothing of use but completes the authenticator's side.
    void four_way()
    {
        m1 = a.start();
        m2 = s.receive(m1);
        m3 = a.receive(m2);
        m4 = s.receive(m3);
        a.receive(m4);
    }
};

TEST(Handshake, FourWayGivesBothSidesThePairwiseAndGroupKeys)
{
    Pair p;
    const Bytes gtk(16, 0x5C);
    // Set before the start, because message 3 is what carries the group key to the supplicant.
    p.a.set_group_key(gtk, 1);
    p.four_way();
    ASSERT_TRUE(p.a.ptk_ready());
    ASSERT_TRUE(p.s.ptk_ready());
    EXPECT_EQ(p.a.tk(), p.s.tk());
    EXPECT_EQ(16u, p.s.tk().size());
    EXPECT_EQ(gtk, p.s.gtk());
    EXPECT_EQ(1, p.s.gtk_key_id());
    EXPECT_EQ(1u, p.a.handshakes());
    EXPECT_EQ(1u, p.s.handshakes());

    // The frames as the standard lays them out: descriptor 2, version 2,
    // the bits of each message, message 3's key data wrapped.
    EapolKey k;
    ASSERT_TRUE(parse_eapol_key(p.m1.data(), p.m1.size(), &k));
    // The low three bits are the descriptor version, 2. Adding 0x08 for pairwise and 0x80 for ack
    // gives 0x008A.
    EXPECT_EQ(0x008Au, k.info) << "message 1: pairwise, ack";
    EXPECT_EQ(16, k.key_len);
    EXPECT_EQ(1u, k.replay);
    ASSERT_TRUE(parse_eapol_key(p.m2.data(), p.m2.size(), &k));
    // The ack bit is gone because the supplicant expects no answer of its own; 0x0100 marks the
    // MIC that message 2 is the first to carry.
    EXPECT_EQ(0x010Au, k.info) << "message 2: pairwise, MIC";
    EXPECT_EQ(rsn_element(), k.key_data) << "the supplicant's RSN element";
    ASSERT_TRUE(parse_eapol_key(p.m3.data(), p.m3.size(), &k));
    // The sum is 0x1000 encrypted, 0x0200 secure, 0x0100 MIC, 0x80 ack, 0x40 install, 0x08
    // pairwise and version 2.
    EXPECT_EQ(0x13CAu, k.info) << "message 3: pairwise, install, ack, MIC, secure, encrypted";
    // The authenticator raises the counter for each new message it sends: 1 in message 1, 2 in
    // message 3.
    EXPECT_EQ(2u, k.replay);
    // Key wrap output comes in 8-byte blocks, so a remainder would mean the data was not padded
    // and wrapped.
    EXPECT_EQ(0u, k.key_data.size() % 8);
    ASSERT_TRUE(parse_eapol_key(p.m4.data(), p.m4.size(), &k));
    EXPECT_EQ(0x030Au, k.info) << "message 4: pairwise, MIC, secure";

    // The group-key handshake: a new key and key id, answered.
    const Bytes gtk2(16, 0xA7);
    const Bytes g1 = p.a.rekey_group(gtk2, 2);
    ASSERT_TRUE(parse_eapol_key(g1.data(), g1.size(), &k));
    // The pairwise bit 0x08 and the install bit 0x40 are clear, which is how a group message
    // differs from message 3.
    EXPECT_EQ(0x1382u, k.info) << "group message 1: ack, MIC, secure, encrypted";
    const Bytes g2 = p.s.receive(g1);
    ASSERT_FALSE(g2.empty());
    EXPECT_EQ(gtk2, p.s.gtk());
    EXPECT_EQ(2, p.s.gtk_key_id());
    EXPECT_TRUE(p.a.receive(g2).empty());
    // One install comes from the four-way handshake and one from the rekey, counted alike on both
    // sides.
    EXPECT_EQ(2u, p.a.group_installs());
    EXPECT_EQ(2u, p.s.group_installs());
}

// The group key's receive counter travels in the Key RSC field of each
// frame that hands the key out, least significant byte first.
TEST(Handshake, TheGroupKeysCounterReachesTheSupplicant)
{
    Pair p;
    p.a.set_group_key(Bytes(16, 0x5C), 1);
    p.m1 = p.a.start();
    p.m2 = p.s.receive(p.m1);
    // Set after message 1 is out and before message 2 is taken in. Message 3 is built while
    // message 2 is received, so this is the last moment at which the counter can still get into
    // it.
    p.a.set_group_rsc(0x0000123456789Aull);
    p.m3 = p.a.receive(p.m2);
    EapolKey k;
    ASSERT_TRUE(parse_eapol_key(p.m3.data(), p.m3.size(), &k));
    EXPECT_EQ(hex("9A 78 56 34 12 00 00 00"), k.rsc);
    p.m4 = p.s.receive(p.m3);
    EXPECT_EQ(0x123456789Aull, p.s.gtk_rsc());
    p.a.receive(p.m4);

    // A group rekey has to carry the counter as it stands then, not the one sent in message 3.
    p.a.set_group_rsc(77);
    const Bytes g1 = p.a.rekey_group(Bytes(16, 0xA7), 2);
    ASSERT_FALSE(p.s.receive(g1).empty());
    EXPECT_EQ(77u, p.s.gtk_rsc());
}

// Message 3 sent again (its message 4 lost): answered with message 4 again,
// but neither key counts as new, so nothing is installed twice (which
// would start the key's packet numbers over).
TEST(Handshake, ARetransmittedMessage3IsAnsweredButInstallsNothingAgain)
{
    Pair p;
    p.four_way();
    ASSERT_EQ(1u, p.s.handshakes());
    // No group key was set on this pair, so the count is noted rather than assumed, and the later
    // check is for no change.
    const unsigned groups = p.s.group_installs();
    // The authenticator's resend: the next replay counter, the MIC over it.
    Bytes again = p.m3;
    // Skips the 4-byte 802.1X header, descriptor type, key information and key length to the last
    // byte of the 8-byte counter, offset 16. It goes from 2 to 3, with no carry to handle.
    again[4 + 1 + 2 + 2 + 7]++;   // the replay counter's last byte
    EapolKey k1, k2;
    ASSERT_TRUE(parse_eapol_key(p.m1.data(), p.m1.size(), &k1));
    ASSERT_TRUE(parse_eapol_key(p.m2.data(), p.m2.size(), &k2));
    // The supplicant's key is rebuilt from the two nonces that crossed the air. The first comes
    // from message 1 and the second from message 2; swapped arguments would name the wrong sides.
    const Ptk ptk = derive_ptk(psk_from_passphrase("correct horse", "kelnet"), kAa, kSpa, k1.nonce, k2.nonce);
    // The MIC is computed over the frame with its own field zeroed, so the old value must go
    // first. The field starts at 4 + 77 = 81 and is 16 bytes long.
    std::fill(again.begin() + 81, again.begin() + 97, 0);
    const Bytes mic = hmac_sha1(ptk.kck, again.data(), again.size());
    // HMAC-SHA1 gives 20 bytes, of which the frame carries the first 16.
    std::copy(mic.begin(), mic.begin() + 16, again.begin() + 81);

    const Bytes m4 = p.s.receive(again);
    ASSERT_FALSE(m4.empty()) << "answered";
    ASSERT_TRUE(parse_eapol_key(m4.data(), m4.size(), &k1));
    // The answer repeats the counter of the frame it answers, 3 and not the 2 of the first message
    // 3.
    EXPECT_EQ(3u, k1.replay);
    EXPECT_EQ(1u, p.s.handshakes()) << "the pairwise key is not installed again";
    EXPECT_EQ(groups, p.s.group_installs()) << "nor the group key";
    EXPECT_EQ(ptk.tk, p.s.tk());
    EXPECT_TRUE(p.s.receive(again).empty()) << "the same frame again is a replay";
}

TEST(Handshake, ReplayedAndMicFailingFramesAreDropped)
{
    Pair p;
    p.four_way();
    ASSERT_TRUE(p.s.ptk_ready());
    EXPECT_TRUE(p.s.receive(p.m3).empty()) << "message 3 again: an old replay counter";
    EXPECT_EQ(1u, p.s.dropped_replay());
    // The authenticator has finished, so a second message 4 counts as a replay on its side.
    EXPECT_TRUE(p.a.receive(p.m4).empty()) << "message 4 again: nothing awaited";
    EXPECT_EQ(1u, p.a.dropped_replay());

    Bytes g1 = p.a.rekey_group(Bytes(16, 1), 2);
    Bytes bad = g1;
    // The fixed part of the descriptor is 95 bytes after the 4-byte header, so this is the fourth
    // byte of key data.
    bad[4 + 95 + 3] ^= 1;   // the wrapped key data
    EXPECT_TRUE(p.s.receive(bad).empty());
    EXPECT_EQ(1u, p.s.dropped_mic());
    // Holds only if the failed frame did not move the replay counter: both copies carry the same
    // one, and advancing it before the MIC check would lock out the true frame.
    EXPECT_FALSE(p.s.receive(g1).empty()) << "the true frame still goes through";
    EXPECT_TRUE(p.s.receive(g1).empty()) << "once";
    EXPECT_EQ(2u, p.s.dropped_replay());
}

// Message 1 carries no MIC, so the supplicant cannot yet tell that the keys differ and answers.
// The authenticator is the first to notice, from the MIC of message 2, and message 3 is never
// sent.
TEST(Handshake, AWrongPassphraseNeverGetsPastMessage2)
{
    Handshake a(side(true, "correct horse"));
    Handshake s(side(false, "battery staple"));
    const Bytes m2 = s.receive(a.start());
    ASSERT_FALSE(m2.empty());
    EXPECT_TRUE(a.receive(m2).empty());
    EXPECT_EQ(1u, a.dropped_mic());
    EXPECT_FALSE(a.ptk_ready());
    EXPECT_FALSE(s.ptk_ready());
}

// Bad input from the air: every one dropped, nothing read past the frame
// (the sanitizers watch), the handshake unharmed.
struct BadEapol {
    // One way to damage message 3. An offset past the frame's end, such as 99999, means that no
    // byte is changed.
    const char* name;
    size_t keep;        // bytes of message 3 kept (0: all)
    size_t at;          // a byte to change
    uint8_t flip;       // the bits changed in it
};

class BadEapolKey : public ::testing::TestWithParam<BadEapol> {};

TEST_P(BadEapolKey, IsDroppedAndTheHandshakeStillEnds)
{
    const BadEapol& c = GetParam();
    Pair p;
    p.m1 = p.a.start();
    p.m2 = p.s.receive(p.m1);
    p.m3 = p.a.receive(p.m2);
    Bytes bad = p.m3;
    // The byte is changed before the cut, so an offset refers to the whole frame.
    if (c.at < bad.size())
        bad[c.at] ^= c.flip;
    if (c.keep)
        bad.resize(c.keep);
    EXPECT_TRUE(p.s.receive(bad.data(), bad.size()).empty()) << c.name;
    // The sum is checked because the cases fail at different stages; whichever check catches the
    // frame, it must be counted exactly once.
    EXPECT_EQ(1u, p.s.dropped_malformed() + p.s.dropped_mic() + p.s.dropped_replay()) << c.name;
    // The untouched message 3 must still be answered, so a dropped frame may not advance the
    // replay counter or disturb the pending keys.
    EXPECT_FALSE(p.s.receive(p.m3).empty()) << c.name;
    EXPECT_TRUE(p.s.ptk_ready()) << c.name;
}

// Offsets of 4 + n are field n of the descriptor: 13 nonce, 77 MIC, 93 and 94 the key data length.
// Flips work on known values: type 2 ^ 0xFC is 254, and version 2 becomes 1 with 0x03 or 3 with
// 0x01. The wrapped length is a multiple of 8, so flipping its lowest bit adds exactly one.
INSTANTIATE_TEST_SUITE_P(
    Frames, BadEapolKey,
    ::testing::Values(BadEapol{"one byte", 1, 99999, 0}, BadEapol{"802.1X header only", 4, 99999, 0},
                      BadEapol{"cut inside the descriptor", 60, 99999, 0},
                      BadEapol{"cut inside the key data", 110, 99999, 0},
                      BadEapol{"body length past the frame", 0, 2, 0x01},
                      BadEapol{"key data length past the body", 0, 4 + 93, 0x7F},
                      BadEapol{"key data length one past", 0, 4 + 94, 0x01},
                      BadEapol{"not an EAPOL-Key frame", 0, 1, 0x03},
                      BadEapol{"descriptor type 254", 0, 4, 0xFC},
                      BadEapol{"descriptor version 1", 0, 6, 0x03},
                      BadEapol{"descriptor version 3", 0, 6, 0x01},
                      BadEapol{"a changed nonce", 0, 4 + 13, 0x01},
                      BadEapol{"a changed MIC", 0, 4 + 77, 0x01}));

/* ---- the access point and station on frame bytes ---------------------------------------------------------- */

// Carries frames between the two until neither has more to say.
void exchange(ScriptedAp& ap, ScriptedStation& sta, std::vector<Frame> to_ap, std::vector<Frame> to_sta)
{
    // Each round delivers what the other side said in the round before, and the answers become the
    // next round's input. The limit of 20 ends a run in which the two would answer each other for
    // ever.
    for (int round = 0; round < 20 && (!to_ap.empty() || !to_sta.empty()); round++) {
        std::vector<Frame> next_ap, next_sta;
        for (const Frame& f : to_ap)
            for (Frame& a : ap.receive(f, 0))
                next_sta.push_back(a);
        for (const Frame& f : to_sta)
            for (Frame& a : sta.receive(f, 0))
                next_ap.push_back(a);
        to_ap = next_ap;
        to_sta = next_sta;
    }
}

TEST(Wpa2Peers, StationJoinsHandshakesMovesCcmpDataAndFollowsARekey)
{
    ApConfig ac;
    ac.passphrase = "correct horse";
    ScriptedAp ap(ac);
    const Frame beacon = ap.beacon(0);
    Bytes rsn;
    // Elements start at 36: the 24-byte header, then time stamp (8), beacon interval (2) and
    // capabilities (2).
    ASSERT_TRUE(find_element(beacon, 36, 48, &rsn));
    const Bytes full = rsn_element();
    // find_element gives the body alone, so the id and length bytes of the full element are
    // skipped for the comparison.
    EXPECT_EQ(Bytes(full.begin() + 2, full.end()), rsn) << "CCMP/CCMP/PSK in the beacon";
    EXPECT_EQ(0x0010, le16(beacon, 34) & 0x0010) << "privacy";

    StationConfig sc;
    sc.passphrase = "correct horse";
    ScriptedStation sta(sc);
    // One frame sets off the whole chain, since exchange carries each answer across until
    // authentication, association and the handshake are done.
    exchange(ap, sta, {sta.start(0)}, {});
    ASSERT_EQ(ScriptedStation::State::Associated, sta.state());
    ASSERT_TRUE(sta.keys_ready());
    ASSERT_TRUE(ap.keys_ready(sc.mac));
    EXPECT_EQ(ap.handshake(sc.mac)->tk(), sta.handshake()->tk());

    const Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const Bytes up = {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'u', 'p'};
    const Frame f = sta.data_to_ds(wired, up);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(0x41, f[1]) << "to DS, protected";
    exchange(ap, sta, {f}, {});
    ASSERT_EQ(1u, ap.data_received().size());
    EXPECT_EQ(up, ap.data_received()[0].body);
    // The same bytes carry the same packet number, which the access point has already accepted
    // under this key.
    exchange(ap, sta, {f}, {});
    EXPECT_EQ(1u, ap.data_received().size()) << "a replayed frame is dropped";
    EXPECT_EQ(1u, ap.data_dropped());
    Frame clear = f;
    // Keeps the 24-byte header, drops the CCMP header, ciphertext and MIC, and puts the plain body
    // back. With the protected bit cleared this is the same data sent in the open.
    clear.resize(24);
    clear[1] = 0x01;
    clear.insert(clear.end(), up.begin(), up.end());
    exchange(ap, sta, {clear}, {});
    EXPECT_EQ(1u, ap.data_received().size()) << "nothing unprotected but EAPOL";

    const Bytes down = {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'd'};
    exchange(ap, sta, {}, {ap.data_to(sc.mac, wired, down)});
    ASSERT_EQ(1u, sta.data_received().size());
    EXPECT_EQ(down, sta.data_received()[0].body);

    // QoS data (as the access point sends it under a block-ack agreement)
    // is protected as well, under the next packet number.
    uint64_t plain_pn = 0;
    // This frame is only read for its packet number and never delivered, so the station's count of
    // received frames stays at 1.
    ASSERT_TRUE(ccmp_header(ap.data_to(sc.mac, wired, down), &plain_pn, nullptr));
    const Frame qos = ap.qos_data_to(sc.mac, wired, down, 5);
    ASSERT_GE(qos.size(), 26u);
    EXPECT_EQ(0x88, qos[0]) << "QoS data";
    EXPECT_EQ(0x42, qos[1]) << "from DS, protected";
    EXPECT_EQ(5, qos[24] & 0xF) << "its TID";
    Bytes opened;
    uint64_t pn = 0;
    ASSERT_TRUE(ccmp_decrypt(ap.handshake(sc.mac)->tk(), qos, &opened, &pn, nullptr)) << "sealed under the pairwise key";
    ASSERT_EQ(26 + down.size(), opened.size());
    EXPECT_EQ(down, Bytes(opened.begin() + 26, opened.end()));
    // Plain and QoS data share one counter under the pairwise key. Separate counters could use a
    // packet number twice with the same key, which breaks CCMP.
    EXPECT_EQ(plain_pn + 1, pn);

    // A rekey: the group-key handshake (under the pairwise key), then group
    // frames under the new key.
    const Bytes old_gtk = sta.handshake()->gtk();
    exchange(ap, sta, {}, ap.rekey_group());
    EXPECT_NE(old_gtk, sta.handshake()->gtk());
    EXPECT_EQ(2u, ap.handshake(sc.mac)->group_installs());
    exchange(ap, sta, {}, {ap.group_data(wired, down)});
    ASSERT_EQ(2u, sta.data_received().size());
    // The destination is a group address, so the frame was opened with the group key from the
    // rekey.
    EXPECT_EQ(0xFF, sta.data_received()[1].to[0]);
    EXPECT_EQ(0u, sta.data_dropped());
}

TEST(Wpa2Peers, AStationWithoutTheRsnElementIsRefused)
{
    ApConfig ac;
    ac.passphrase = "correct horse";
    ScriptedAp ap(ac);
    // The default configuration has no passphrase, so this station asks without the RSN element
    // while the access point requires it.
    ScriptedStation sta(StationConfig{});   // open
    exchange(ap, sta, {sta.start(0)}, {});
    EXPECT_EQ(ScriptedStation::State::Refused, sta.state());
    EXPECT_EQ(40, sta.last_code());
}

}  // namespace
