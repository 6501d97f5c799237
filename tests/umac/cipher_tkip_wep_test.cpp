// TKIP, WEP and NONE: the Michael and key-mixing vectors, RC4 and CRC-32,
// the TKIP receive rules (replay, MIC failures and countermeasures, PN
// gaps), the phase-1 cache across an IV32 change, the WEP IV choice and
// the failures each counted once.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/sim_control.h"
#include "tests/umac/cipher_fixture.h"

namespace umac_test {
namespace {

using kel_fake::TestFrame;

// ---- Michael, key mixing, RC4, CRC-32 --------------------------------------------------------------

struct MichaelVector {
    const char* key;
    // Plain text, hashed without its terminator, while the key and the MIC are hex.
    const char* msg;
    const char* mic;
};

// The chained vectors: each key is the MIC before.
const MichaelVector kMichael[] = {
    {"0000000000000000", "", "82925c1ca1d130b8"},
    {"82925c1ca1d130b8", "M", "434721ca40639b3f"},
    {"434721ca40639b3f", "Mi", "e8f9becae97e5d29"},
    {"e8f9becae97e5d29", "Mic", "90038fc6cf13c1db"},
    {"90038fc6cf13c1db", "Mich", "d55e100510128986"},
    {"d55e100510128986", "Michael", "0a942b124ecaa546"},
};

// The header argument is null, so the message alone is hashed. The lengths 0, 1, 2, 3, 4 and 7
// leave every remainder modulo four, which exercises each padding of the last word.
TEST(Michael, TestVectors)
{
    for (const MichaelVector& v : kMichael) {
        uint8_t mic[8];
        michael_digest(hex(v.key).data(), nullptr, (const uint8_t*)v.msg, strlen(v.msg), mic);
        EXPECT_EQ(hex(v.mic), Bytes(mic, mic + 8)) << v.msg;
    }
}

// One packet number split as TKIP uses it: iv32 is the upper 32 bits and feeds phase one, iv16 the
// lower 16 bits and feeds phase two.
struct MixVector {
    const char* tk;
    const char* ta;
    uint32_t iv32;
    uint16_t iv16;
    uint16_t p1k[5];
    const char* rc4key;
};

// The first two rows share IV32 and so the phase-one words. The last two step from IV16 FFFF to
// 0000 with IV32 one higher, and all five words change. The first three key bytes come from IV16
// alone: FFFF gives ff 7f ff, where the middle byte is the high byte with 0x20 set and 0x80
// cleared.
const MixVector kMix[] = {
    {"000102030405060708090a0b0c0d0e0f", "102233445566", 0x00000000, 0x0000, {0x3DD2, 0x016E, 0x76F4, 0x8697, 0xB2E8},
     "00200033ea8d2f60ca6d1374234a660b"},
    {"000102030405060708090a0b0c0d0e0f", "102233445566", 0x00000000, 0x0001, {0x3DD2, 0x016E, 0x76F4, 0x8697, 0xB2E8},
     "00200190ffdc314389a9d9d074fd20aa"},
    {"63893b250840b8ae0bd0fa7e61d2783e", "64f2eaeddc25", 0x20DCFD43, 0xFFFF, {0x7C67, 0x49D7, 0x9724, 0xB5E9, 0xB4F1},
     "ff7fff93810fc6e58f5dd3262515 44ce"},
    {"63893b250840b8ae0bd0fa7e61d2783e", "64f2eaeddc25", 0x20DCFD44, 0x0000, {0x5A5D, 0x73A8, 0xA859, 0x2EC1, 0xDC8B},
     "00200049 8ca471fcfbfaa16e3610f005"},
};

TEST(TkipMixing, PhaseOneAndTwoVectors)
{
    for (const MixVector& v : kMix) {
        uint16_t ttak[5];
        tkip_mixing_phase1(ttak, hex(v.tk).data(), hex(v.ta).data(), v.iv32);
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(v.p1k[i], ttak[i]) << v.iv32 << " word " << i;
        uint8_t rc4key[16];
        // Phase two takes the words just computed, not those of the table, so an error in phase
        // one shows up here as well.
        tkip_mixing_phase2(rc4key, hex(v.tk).data(), ttak, v.iv16);
        EXPECT_EQ(hex(v.rc4key), Bytes(rc4key, rc4key + 16)) << v.iv32 << " " << v.iv16;
    }
}

TEST(Rc4, Rfc6229KeyStreams)
{
    struct {
        const char* key16;   // 16 key bytes (the 64-bit key repeated)
        const char* at0;
        const char* at16;
    } cases[] = {
        {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b97", "5248c4959014126a6e8a84f11d1a9e1c"},
        {"01020304050607080102030405060708", "97ab8a1bf0afb96132f2f67258da15a8", "8263efdb45c4a18684ef87e6b19e5b09"},
    };
    for (auto& c : cases) {
        // RC4 XORs its key stream into the buffer, so 32 zero bytes come back as the key stream
        // itself.
        Bytes stream(32, 0);
        ieee80211_rc4(hex(c.key16).data(), stream.data(), stream.size());
        EXPECT_EQ(hex(c.at0), Bytes(stream.begin(), stream.begin() + 16)) << c.key16;
        EXPECT_EQ(hex(c.at16), Bytes(stream.begin() + 16, stream.end())) << c.key16;
    }
}

TEST(Crc32, CheckValue)
{
    const char* s = "123456789";
    // The function neither seeds nor inverts: the caller passes all ones and complements the
    // result. The ICV checks below use the same form.
    EXPECT_EQ(0xCBF43926u, ~ieee80211_crc32(0xFFFFFFFFu, (const uint8_t*)s, 9));
}

// ---- TKIP -----------------------------------------------------------------------------------------

const uint8_t kSta[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t kAp[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xA0};
const uint8_t kSrc[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x5C};

// A data frame from the access point (from-DS): address 1 the station,
// address 2 the access point, address 3 the source.
Bytes from_ds_header(uint8_t fc0 = 0x08)
{
    // 0x42 is the protected bit 0x40 with the from-DS bit 0x02. With three addresses and the
    // sequence control the header is 24 bytes, the offset used throughout these tests. The closing
    // 10 00 is sequence number 1, fragment 0.
    Bytes h = {fc0, 0x42, 0, 0};
    h.insert(h.end(), kSta, kSta + 6);
    h.insert(h.end(), kAp, kAp + 6);
    h.insert(h.end(), kSrc, kSrc + 6);
    h.push_back(0x10);
    h.push_back(0x00);
    return h;
}

// Tests share 32 random bytes: the temporal key at 0, the transmit Michael key at 16 and the
// receive Michael key at 24. Each call of key() makes a new key from these same bytes, so a second
// key acting as the peer needs the transmit Michael key copied over its receive one before it can
// verify a frame.
class Tkip : public CipherTest {
protected:
    void SetUp() override
    {
        CipherTest::SetUp();
        material = random_bytes(32);
        plat::run_for_ms(1000);
    }
    ieee80211_crypto_key* key(uint32_t flags) { return make_key(IEEE80211_CIPHER_TKIP, 0x03 | flags, material); }
    Bytes encap(ieee80211_crypto_key* k, const Bytes& frame)
    {
        TestFrame f(frame);
        // The key ID travels in the top two bits of this argument, here ID 1. It shows up as 0x40
        // in the fourth IV byte.
        EXPECT_EQ(1, k->wk_cipher->ic_encap(k, &f.buf, 1 << 6));
        return f.bytes();
    }
    // decap then the MIC check, as the receive path calls them; the frame left.
    int receive(ieee80211_crypto_key* k, const Bytes& air, Bytes* out = nullptr, uint32_t flags = 0)
    {
        TestFrame f(air);
        RxStatus rs;
        rs.flags = flags;
        // A failed decap skips the MIC check, as && stops there. The frame is handed back in
        // either case, so a caller can inspect what a refusal left.
        int ok = k->wk_cipher->ic_decap(k, &f.buf, 24, &rs) && ieee80211_crypto_demic_rx(k, &f.buf, 24, &rs);
        if (out)
            *out = f.bytes();
        return ok;
    }
    // A frame the hardware decrypted: IV, payload, the Michael MIC (good or
    // not) under the receive MIC key, and the ICV bytes behind it.
    Bytes plain_frame(uint64_t tsc, bool good_mic)
    {
        Bytes h = from_ds_header();
        Bytes payload(20, 0x33);
        // Michael covers a 16-byte pseudo header ahead of the payload: destination, source,
        // priority and three zero bytes. In a from-DS frame the destination is address 1 and the
        // source address 3.
        Bytes mh(kSta, kSta + 6);
        mh.insert(mh.end(), kSrc, kSrc + 6);
        mh.insert(mh.end(), {0, 0, 0, 0});
        uint8_t mic[8];
        michael_digest(material.data() + 24, mh.data(), payload.data(), payload.size(), mic);
        if (!good_mic)
            mic[0] ^= 1;
        Bytes f = h;
        // The low 16 bits of the TSC surround a byte derived from the high one, then come the
        // extended-IV flag 0x20 with key ID 0 and the upper 32 bits, lowest byte first. TSC 5
        // gives 00 20 05 20 00 00 00 00.
        Bytes iv = {(uint8_t)(tsc >> 8), (uint8_t)(((tsc >> 8) | 0x20) & 0x7F), (uint8_t)tsc, 0x20,
                    (uint8_t)(tsc >> 16), (uint8_t)(tsc >> 24), (uint8_t)(tsc >> 32), (uint8_t)(tsc >> 40)};
        f.insert(f.end(), iv.begin(), iv.end());
        f.insert(f.end(), payload.begin(), payload.end());
        f.insert(f.end(), mic, mic + 8);
        // Filler, not a real ICV. It passes because the keys used with these frames lack the
        // software decryption flag, so the bytes are stripped unchecked.
        f.insert(f.end(), 4, 0xEE);
        return f;
    }
    // Returned by reference so that tests can also reset a counter. The frames go to a unicast
    // address 1, hence this slot.
    ieee80211_vap_stats& ucast() { return vap->iv_stats[IEEE80211_STATS_UCAST]; }
    Bytes material;
};

TEST_F(Tkip, SoftwareMpduCarriesIvMicAndIcvUnderThePerPacketKeyAndDecryptsBack)
{
    ieee80211_crypto_key* tx = key(IEEE80211_KEY_SWCRYPT | IEEE80211_KEY_SWMIC);
    ieee80211_crypto_key* rx = key(IEEE80211_KEY_SWCRYPT | IEEE80211_KEY_SWMIC);
    // Every byte of the number differs, so a swapped byte shows in the IV.
    tx->wk_keytsc = 0x0000123456789ABCull;
    Bytes frame = from_ds_header();
    Bytes payload = random_bytes(41);
    frame.insert(frame.end(), payload.begin(), payload.end());
    Bytes air = encap(tx, frame);
    // 8 bytes of IV, 8 of MIC and 4 of ICV: 65 bytes become 85.
    ASSERT_EQ(frame.size() + 8 + 8 + 4, air.size());
    // TSC 0x123456789ABC splits into IV16 9ABC and IV32 12345678. The second byte is 9a with 0x20
    // set and 0x80 cleared, 3a; the fourth is the extended-IV flag 0x20 plus key ID 1, 60.
    EXPECT_EQ(hex("9a 3a bc 60 78 56 34 12"), Bytes(air.begin() + 24, air.begin() + 32));
    // The counter holds the next number to send, so it ends one past the TSC in the frame.
    EXPECT_EQ(0x123456789ABDull, tx->wk_keytsc);

    /* Independently: the per-packet key of the vectors' mixing, RC4, Michael, CRC-32. */
    uint16_t ttak[5];
    uint8_t rc4key[16];
    tkip_mixing_phase1(ttak, material.data(), kAp, 0x12345678);
    tkip_mixing_phase2(rc4key, material.data(), ttak, 0x9ABC);
    Bytes body(air.begin() + 32, air.end());
    ieee80211_rc4(rc4key, body.data(), body.size());
    EXPECT_EQ(payload, Bytes(body.begin(), body.begin() + 41));
    Bytes mh(kSta, kSta + 6);
    mh.insert(mh.end(), kSrc, kSrc + 6);
    mh.insert(mh.end(), {0, 0, 0, 0});
    uint8_t mic[8];
    michael_digest(material.data() + 16, mh.data(), payload.data(), payload.size(), mic);
    EXPECT_EQ(Bytes(mic, mic + 8), Bytes(body.begin() + 41, body.begin() + 49));
    // The ICV covers the 41 payload bytes and the 8 MIC bytes, not the IV, and follows them lowest
    // byte first.
    uint32_t icv = ~ieee80211_crc32(0xFFFFFFFFu, body.data(), 49);
    EXPECT_EQ(Bytes({(uint8_t)icv, (uint8_t)(icv >> 8), (uint8_t)(icv >> 16), (uint8_t)(icv >> 24)}),
              Bytes(body.begin() + 49, body.end()));

    /* The receive MIC key of the other side is this side's transmit key. */
    std::memcpy(rx->wk_key + 24, material.data() + 16, 8);
    Bytes out;
    ASSERT_EQ(1, receive(rx, air, &out));
    EXPECT_EQ(frame, out);
    // Slot 16 is the receive counter for these frames, which have no QoS field and so no TID. It
    // takes the accepted TSC itself, one behind the sender's counter.
    EXPECT_EQ(0x123456789ABCull, rx->wk_keyrsc[16]);
}

// A key the chip seals without its MIC key: the frame leaves the framework
// with the IV, the payload in the clear for the chip and Michael behind it;
// a key whose MIC the chip computes gets none here.
TEST_F(Tkip, AHardwareKeyWithASoftwareMicCarriesTheMicForTheChip)
{
    Bytes frame = from_ds_header();
    const Bytes payload = random_bytes(33);
    frame.insert(frame.end(), payload.begin(), payload.end());
    ieee80211_crypto_key* sw_mic = key(IEEE80211_KEY_SWMIC);
    const Bytes air = encap(sw_mic, frame);
    // IV and MIC but no ICV: with encryption left to the chip, the framework adds 16 bytes instead
    // of 20.
    ASSERT_EQ(frame.size() + 8 + 8, air.size());
    EXPECT_EQ(payload, Bytes(air.begin() + 32, air.begin() + 32 + 33)) << "sealed by the chip";
    Bytes mh(kSta, kSta + 6);
    mh.insert(mh.end(), kSrc, kSrc + 6);
    mh.insert(mh.end(), {0, 0, 0, 0});
    uint8_t mic[8];
    michael_digest(material.data() + 16, mh.data(), payload.data(), payload.size(), mic);
    EXPECT_EQ(Bytes(mic, mic + 8), Bytes(air.end() - 8, air.end()));

    EXPECT_EQ(frame.size() + 8, encap(key(0), frame).size()) << "the chip's own MIC";
}

TEST_F(Tkip, EqualTscIsAReplayAndTheCounterMovesOnlyAfterAGoodMic)
{
    ieee80211_crypto_key* rx = key(IEEE80211_KEY_SWMIC);
    // With the counter at 5, a frame numbered 5 is refused although its MIC is good, and 6 is the
    // lowest number that passes.
    rx->wk_keyrsc[16] = 5;
    EXPECT_EQ(0, receive(rx, plain_frame(5, true)));
    EXPECT_EQ(1u, ucast().ivs_rx_tkip_replay);
    EXPECT_EQ(1, notices.replays);

    // Decap and the MIC check are called apart here, so the counter can be read between them. TSC
    // 6 directly follows 5, so the bad MIC is counted as a failure and not dropped as a gap.
    TestFrame f(plain_frame(6, false));
    RxStatus rs;
    ASSERT_EQ(1, rx->wk_cipher->ic_decap(rx, &f.buf, 24, &rs));
    EXPECT_EQ(5u, rx->wk_keyrsc[16]) << "not on decap";
    EXPECT_EQ(0, rx->wk_cipher->ic_demic(rx, &f.buf, 24, 0, &rs));
    EXPECT_EQ(5u, rx->wk_keyrsc[16]) << "not after a bad MIC";
    EXPECT_EQ(1u, ucast().ivs_rx_tkip_mic);
    EXPECT_EQ(1, notices.mic_failures);
    // The same number 6 is accepted now: had the bad frame moved the counter, this genuine one
    // would be refused as a replay.
    EXPECT_EQ(1, receive(rx, plain_frame(6, true)));
    EXPECT_EQ(6u, rx->wk_keyrsc[16]);
}

TEST_F(Tkip, MicFailuresWithinSixtySecondsRaiseCountermeasuresOnce)
{
    struct {
        int64_t gap_ms;
        uint64_t countermeasures;
    } cases[] = {{60000, 1}, {60001, 0}};
    // The window includes its end: a second failure exactly 60000 ms after the first raises
    // countermeasures, one at 60001 ms does not.
    for (auto& c : cases) {
        // Without this reset the first failure of the second case would be paired with those of
        // the first case, which lie close before it.
        vap->iv_tkip_mic_failure[IEEE80211_STATS_UCAST] = {};
        ucast().ivs_rx_tkip_countermeasures = 0;
        ieee80211_crypto_key* rx = key(IEEE80211_KEY_SWMIC);
        // A bad MIC leaves the receive counter where it was, so frames 2 and 3 skip numbers. The
        // hardware's flag makes them count all the same.
        const uint32_t hw = IEEE80211_RX_MIC_ERROR;   // not a PN gap's silent drop
        EXPECT_EQ(0, receive(rx, plain_frame(1, false), nullptr, hw));
        plat::run_for_ms(c.gap_ms);
        EXPECT_EQ(0, receive(rx, plain_frame(2, false), nullptr, hw));
        EXPECT_EQ(c.countermeasures, ucast().ivs_rx_tkip_countermeasures) << c.gap_ms;
        if (c.countermeasures) {
            plat::run_for_ms(10);
            EXPECT_EQ(0, receive(rx, plain_frame(3, false), nullptr, hw));
            EXPECT_EQ(1u, ucast().ivs_rx_tkip_countermeasures) << "a third inside the window changes nothing";
        }
    }
}

TEST_F(Tkip, PnGapWithABadMicDropsSilentlyUnlessTheHardwareSawAMicError)
{
    ieee80211_crypto_key* rx = key(0);
    // From 10 to 20 nine numbers are missing. All three frames below can carry TSC 20, because
    // neither bad one moves the counter.
    rx->wk_keyrsc[16] = 10;
    EXPECT_EQ(0, receive(rx, plain_frame(20, false)));
    EXPECT_EQ(0u, ucast().ivs_rx_tkip_mic);
    EXPECT_EQ(0, notices.mic_failures);
    // The same frame as before; the status flag alone turns the silent drop into a counted failure
    // with a notice.
    EXPECT_EQ(0, receive(rx, plain_frame(20, false), nullptr, IEEE80211_RX_MIC_ERROR));
    EXPECT_EQ(1u, ucast().ivs_rx_tkip_mic);
    EXPECT_EQ(1, receive(rx, plain_frame(20, true)));   // the gap alone is no failure
    EXPECT_EQ(20u, rx->wk_keyrsc[16]);
}

TEST_F(Tkip, PhaseOneIsRecomputedAfterTheTscLow16BitsWrap)
{
    ieee80211_crypto_key* tx = key(IEEE80211_KEY_SWCRYPT | IEEE80211_KEY_SWMIC);
    ieee80211_crypto_key* rx = key(IEEE80211_KEY_SWCRYPT | IEEE80211_KEY_SWMIC);
    std::memcpy(rx->wk_key + 24, material.data() + 16, 8);
    // Two below the wrap of the low 16 bits, so the third frame is the first to need new phase-one
    // words.
    tx->wk_keytsc = 0xFFFE;
    Bytes frame = from_ds_header();
    frame.resize(frame.size() + 30, 0x77);
    for (int i = 0; i < 3; i++) {   // TSC 0xFFFE, 0xFFFF, then 0x10000 with IV32 1
        Bytes out;
        ASSERT_EQ(1, receive(rx, encap(tx, frame), &out)) << i;
        EXPECT_EQ(frame, out) << i;
    }
    EXPECT_EQ(0x10000u, rx->wk_keyrsc[16]);
    // A side that kept the words of IV32 0 while the other moved on would produce a different RC4
    // key, and the third frame would fail its ICV.
    EXPECT_EQ(0u, ucast().ivs_rx_tkip_icv);
}

TEST_F(Tkip, CountermeasuresRefuseBothDirectionsAndFormatErrorsAreCountedUnread)
{
    ieee80211_crypto_key* k = key(0);
    vap->iv_flags |= IEEE80211_F_COUNTERM;
    TestFrame f(from_ds_header());
    EXPECT_EQ(0, k->wk_cipher->ic_encap(k, &f.buf, 0));
    EXPECT_EQ(0, receive(k, plain_frame(1, true)));
    // One drop from encap and one from decap: both directions share this counter.
    EXPECT_EQ(2u, vap->iv_counters.is_tkip_cm_drop);
    // Lifted again, so that the refusals below come from the frames' format.
    vap->iv_flags &= ~(uint32_t)IEEE80211_F_COUNTERM;

    Bytes no_extiv = plain_frame(1, true);
    // The fourth IV byte holds the extended-IV flag. Cleared, the header no longer announces the
    // upper 32 bits of the TSC.
    no_extiv[24 + 3] = 0;
    EXPECT_EQ(0, receive(k, no_extiv));
    Bytes shorter = plain_frame(1, true);
    // IV, ICV and a MIC take 20 bytes even with no payload. These 19 leave the frame one byte
    // short.
    shorter.resize(24 + 8 + 4 + 7);
    EXPECT_EQ(0, receive(k, shorter));
    EXPECT_EQ(2u, ucast().ivs_rx_tkip_format);

    RxStatus rs;
    // The frame itself is good, so the refusal and the ICV count come from the hardware's status
    // alone.
    rs.flags = IEEE80211_RX_DECRYPT_ERROR;
    TestFrame g(plain_frame(1, true));
    EXPECT_EQ(0, k->wk_cipher->ic_decap(k, &g.buf, 24, &rs));
    EXPECT_EQ(1u, ucast().ivs_rx_tkip_icv);
}

TEST_F(Tkip, RobustManagementFrameCarriesTheHeaderElementAndNeedsRoomForIt)
{
    ieee80211_crypto_key* tx = key(IEEE80211_KEY_SWCRYPT | IEEE80211_KEY_SWMIC);
    ieee80211_crypto_key* rx = key(IEEE80211_KEY_SWCRYPT | IEEE80211_KEY_SWMIC);
    std::memcpy(rx->wk_key + 24, material.data() + 16, 8);
    tx->wk_keytsc = 1;   // the TSC a new key starts with
    // 0xD0 is an action frame. Its second byte becomes 0x40 below: protected, with neither DS bit
    // set.
    Bytes frame = from_ds_header(0xD0);
    frame[1] = 0x40;
    frame.resize(frame.size() + 12, 0x04);
    Bytes out;
    Bytes air = encap(tx, frame);
    // The 14 bytes are the header element, on top of the IV, MIC and ICV of a data frame: 36 bytes
    // become 70.
    ASSERT_EQ(frame.size() + 8 + 14 + 8 + 4, air.size());
    EXPECT_EQ(0, air[22]);   // sequence control cleared under the MIC
    ASSERT_EQ(1, receive(rx, air, &out));
    Bytes expect = frame;
    // The receiver does not restore the sequence control that the sender cleared, so the round
    // trip returns the frame with a zero there.
    expect[22] = 0;
    EXPECT_EQ(expect, out);

    // One byte less room than the 14 the element needs, so encap refuses the frame.
    TestFrame tight(frame, 64, 13);
    EXPECT_EQ(0, tx->wk_cipher->ic_encap(tx, &tight.buf, 0));
}

// ---- WEP and NONE -----------------------------------------------------------------------------------

class Wep : public CipherTest {
protected:
    // Each call sends one frame and so uses up an IV. The key ID passed is 2, which appears as 80
    // in the fourth byte.
    Bytes iv_of(ieee80211_crypto_key* k)
    {
        TestFrame f(from_ds_header());
        EXPECT_EQ(1, k->wk_cipher->ic_encap(k, &f.buf, 2 << 6));
        Bytes b = f.bytes();
        return Bytes(b.begin() + 24, b.begin() + 28);
    }
};

// The value is packed with the first byte on the air lowest: 0x0AFF03 goes out as 03 FF 0A.
// Several rows sit on either side of a boundary. With a second byte of FF, first byte 0F is weak
// and 10 is not; behind 00 01, third byte 0A is weak and 0B is not.
TEST(WepIv, WeakClasses)
{
    struct {
        uint32_t iv;   // b0 | b1 << 8 | b2 << 16
        int weak;
    } cases[] = {
        {0x000000, 0}, {0x000001, 1}, {0x0AFF03, 1}, {0x00FF0F, 1}, {0x00FF10, 0}, {0x00FF02, 1},
        {0x0A0100, 1}, {0x0B0100, 0}, {0xFF0100, 1}, {0xF20006, 0}, {0xF2000C, 1}, {0xFD0001, 0},
        {0xFE0000, 1}, {0x000002, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.weak, wep_iv_is_weak(c.iv)) << std::hex << c.iv;
}

TEST_F(Wep, FirstIvIsZeroTheNextOneAndWeakCandidatesAreSkipped)
{
    ieee80211_crypto_key* k = make_key(IEEE80211_CIPHER_WEP, 0x03, hex("0102030405"));
    auto* ctx = static_cast<wep_context*>(k->wk_private);
    EXPECT_EQ(hex("00 00 00 80"), iv_of(k));
    // The stored value is a candidate, not yet tested: 1 is weak, and it is the next call that
    // passes over it and sends 2.
    EXPECT_EQ(1u, ctx->next_iv);
    EXPECT_EQ(hex("02 00 00 80"), iv_of(k));   // 1 is weak
    ctx->next_iv = 0x00FF03;
    EXPECT_EQ(hex("10 ff 00 80"), iv_of(k));   // 03 FF .. 0F FF .. skipped
    // One past the IV just sent. The thirteen weak candidates from 03 to 0F were used up within a
    // single call.
    EXPECT_EQ(0x00FF11u, ctx->next_iv);
}

TEST_F(Wep, KeyOfFourBytesIsRefusedFiveAccepted)
{
    // Made by hand because make_key would set the length and install the key itself. It is
    // therefore not in keys_ and has to be freed at the end of the test.
    ieee80211_crypto_key k{};
    ieee80211_crypto_key_reset(vap, &k, IEEE80211_KEYIX_NONE);
    ASSERT_EQ(1, ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_WEP, 0x03, &k));
    k.wk_keylen = 4;
    EXPECT_EQ(0, k.wk_cipher->ic_setkey(&k));
    k.wk_keylen = 5;
    EXPECT_EQ(1, k.wk_cipher->ic_setkey(&k));
    ieee80211_crypto_freekey(vap, &k);
}

TEST_F(Wep, ReceiveStripsIvAndIcvAndAHardwareErrorCountsOneFailure)
{
    ieee80211_crypto_key* k = make_key(IEEE80211_CIPHER_WEP, 0x03, hex("0102030405"));
    Bytes frame = from_ds_header();
    Bytes body = {0xAA, 0xBB, 0xCC};
    Bytes air = frame;
    // IV 01 02 03 with key ID 0. The ICV bytes of 9 are arbitrary: decryption is the hardware's,
    // so decap just strips both ends and leaves the body as it was.
    air.insert(air.end(), {1, 2, 3, 0});
    air.insert(air.end(), body.begin(), body.end());
    air.insert(air.end(), {9, 9, 9, 9});
    TestFrame f(air);
    RxStatus rs;
    ASSERT_EQ(1, k->wk_cipher->ic_decap(k, &f.buf, 24, &rs));
    frame.insert(frame.end(), body.begin(), body.end());
    EXPECT_EQ(frame, f.bytes());

    // A fresh copy, since the first call stripped its frame.
    TestFrame g(air);
    rs.flags = IEEE80211_RX_DECRYPT_ERROR;
    EXPECT_EQ(0, k->wk_cipher->ic_decap(k, &g.buf, 24, &rs));
    EXPECT_EQ(1u, vap->iv_stats[IEEE80211_STATS_UCAST].ivs_rx_wep_fail);
}

// Header plus cipher header plus trailer, less one byte: a format error,
// the frame left as it came.
using ShortFrame = CipherTest;

TEST_F(ShortFrame, WepAndWpiFramesWithoutRoomForIvAndTrailerAreCountedUnread)
{
    struct {
        uint32_t cipher;
        size_t material;
        // The frame gets one byte less than this behind its header: 7 for WEP, 33 for SMS4.
        size_t need;   // cipher header + trailer
    } cases[] = {{IEEE80211_CIPHER_WEP, 5, 4 + 4}, {IEEE80211_CIPHER_WPI_SMS4, 32, 18 + 16}};
    for (auto& c : cases) {
        ieee80211_crypto_key* k = make_key(c.cipher, 0x03, random_bytes(c.material));
        ieee80211_vap_stats& st = vap->iv_stats[IEEE80211_STATS_UCAST];
        // Cleared for each cipher, so the count of 1 belongs to the current case.
        st = {};
        Bytes air = from_ds_header();
        air.resize(air.size() + c.need - 1, 0x5A);
        TestFrame f(air);
        RxStatus rs;
        EXPECT_EQ(0, k->wk_cipher->ic_decap(k, &f.buf, 24, &rs)) << c.cipher;
        EXPECT_EQ(1u, st.ivs_rx_tooshort) << c.cipher;
        EXPECT_EQ(air, f.bytes()) << c.cipher;
    }
}

TEST_F(Wep, SharedKeyAuthenticationIsEncryptedInSoftwareWhenTheHardwarePassesItThrough)
{
    // Thirteen key bytes and three of IV make exactly the 16 that the RC4 routine takes, so the
    // seed needs no repeating.
    Bytes key13 = hex("0102030405060708090a0b0c0d");
    ieee80211_crypto_key* k = make_key(IEEE80211_CIPHER_WEP, 0x03, key13);
    Bytes frame = from_ds_header(0xB0);
    frame[1] = 0x40;
    Bytes body = random_bytes(20);
    frame.insert(frame.end(), body.begin(), body.end());
    // The same key and frame go through both levels. At the first, encap adds just the 4-byte IV;
    // at the second it also encrypts the body and appends a 4-byte ICV.
    for (int level : {IEEE80211_HWMFP_HW, IEEE80211_HWMFP_PASSTHRU}) {
        set_hwmfp(level);
        TestFrame f(frame);
        ASSERT_EQ(1, k->wk_cipher->ic_encap(k, &f.buf, 0));
        Bytes air = f.bytes();
        if (level == IEEE80211_HWMFP_HW) {
            EXPECT_EQ(body, Bytes(air.begin() + 28, air.end())) << "left to the hardware";
            continue;
        }
        ASSERT_EQ(frame.size() + 8, air.size());
        // The per-packet key is the three IV bytes followed by the key. The fourth header byte,
        // with the key ID, stays out of it.
        Bytes rc4key(air.begin() + 24, air.begin() + 27);
        rc4key.insert(rc4key.end(), key13.begin(), key13.end());
        Bytes plain(air.begin() + 28, air.end());
        ieee80211_rc4(rc4key.data(), plain.data(), plain.size());
        EXPECT_EQ(body, Bytes(plain.begin(), plain.begin() + 20));
        uint32_t icv = ~ieee80211_crc32(0xFFFFFFFFu, body.data(), body.size());
        EXPECT_EQ(Bytes({(uint8_t)icv, (uint8_t)(icv >> 8), (uint8_t)(icv >> 16), (uint8_t)(icv >> 24)}),
                  Bytes(plain.begin() + 20, plain.end()));
    }
}

TEST_F(Wep, NoneCipherRefusesToProtectAndCountsOnce)
{
    ieee80211_crypto_key k{};
    // A reset without a following newkey leaves the key on the NONE cipher, whose methods can
    // still be called.
    ieee80211_crypto_key_reset(vap, &k, IEEE80211_KEYIX_NONE);
    TestFrame f(from_ds_header());
    EXPECT_EQ(0, k.wk_cipher->ic_encap(&k, &f.buf, 1 << 6));
    EXPECT_EQ(1u, vap->iv_counters.is_crypto_nokey);
    EXPECT_EQ(from_ds_header(), f.bytes());
    // Adding a MIC is refused as well and counts on its own, which brings the counter to 2.
    EXPECT_EQ(0, k.wk_cipher->ic_enmic(&k, &f.buf, 1));
    EXPECT_EQ(2u, vap->iv_counters.is_crypto_nokey);
}

}  // namespace
}  // namespace umac_test
