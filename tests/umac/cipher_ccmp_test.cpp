// The CCMP cipher: the 802.11 test vector and OpenSSL's AES-128-CCM over a
// table of frames, decryption, the replay rule per TID, the packet-number
// step, protected management frames the hardware handles partly, and the
// failures each counted once.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "tests/umac/cipher_fixture.h"

namespace umac_test {
namespace {

using kel_fake::TestFrame;

const Bytes kTk = hex("c97c1f67ce371185514a8a19f2bdd52f");
// The low bit of the first octet is clear, so this receiver is unicast and the failures are
// counted in the unicast statistics that the fixture reads.
const uint8_t kA1[6] = {0x0E, 0xD2, 0xE1, 0x28, 0xA5, 0x7C};
const uint8_t kA2[6] = {0x50, 0x30, 0xF1, 0x84, 0x44, 0x08};
const uint8_t kA3[6] = {0xAB, 0xAE, 0xA5, 0xB8, 0xFC, 0xBA};
const uint8_t kA4[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// A header: frame control, duration, three addresses, sequence control,
// the fourth address and QoS control when the frame has them.
Bytes header(uint8_t fc0, uint8_t fc1, uint8_t tid = 0)
{
    // The length follows from the frame control bytes: 24 bytes at base, 6 more for a fourth
    // address, 2 more for QoS control and 4 more for HT Control. A four-address QoS frame with HT
    // Control has 36.
    Bytes h = {fc0, fc1, 0x00, 0x00};
    h.insert(h.end(), kA1, kA1 + 6);
    h.insert(h.end(), kA2, kA2 + 6);
    h.insert(h.end(), kA3, kA3 + 6);
    h.push_back(0x35);   // sequence control: fragment number 5
    h.push_back(0x12);
    if ((fc1 & 3) == 3)
        h.insert(h.end(), kA4, kA4 + 6);
    // The mask keeps the two type bits and the QoS subtype bit, so 0x88 matches QoS data only. The
    // Order bit is looked at inside this branch, so non-QoS frames with 0x80 set get no HT Control
    // field.
    if ((fc0 & 0x8C) == 0x88) {
        h.push_back((uint8_t)(0x30 | tid));   // EOSP and ack policy bits do not enter
        h.push_back(0x00);
        if (fc1 & 0x80)
            h.insert(h.end(), {0x01, 0x02, 0x03, 0x04});   // +HTC: the HT Control field
    }
    return h;
}

// The receive counter a frame's packet number lands in.
size_t rsc_index(uint8_t fc0, uint8_t tid)
{
    // Type 0 is management and has a slot of its own. Other frames without a TID share slot 16,
    // after the sixteen TID slots 0 to 15.
    if ((fc0 & 0x0C) == 0x00)
        return IEEE80211_RSC_MGMT;
    return (fc0 & 0x8C) == 0x88 ? tid : 16;
}

// The nonce and AAD of the frame as the standard defines them.
void standard_nonce_aad(const Bytes& h, uint64_t pn, bool mgmt, Bytes* nonce, Bytes* aad)
{
    // h must be the header without radio padding, since the offsets below are those of the frame
    // on the air. QoS control sits at 24, or at 30 behind a fourth address.
    bool qos = (h[0] & 0x8C) == 0x88;
    bool four = (h[1] & 3) == 3;
    uint8_t tid = qos ? (uint8_t)(h[four ? 30 : 24] & 0x0F) : 0;
    *nonce = {(uint8_t)(tid | (mgmt ? 0x10 : 0))};
    // The nonce is 13 bytes: the flags byte, the transmitter address and the packet number with
    // its most significant byte first.
    nonce->insert(nonce->end(), h.begin() + 10, h.begin() + 16);
    for (int i = 5; i >= 0; i--)
        nonce->push_back((uint8_t)(pn >> (8 * i)));
    // The Order bit is masked in QoS data only.
    *aad = {mgmt ? h[0] : (uint8_t)(h[0] & 0x8F), (uint8_t)((h[1] & (qos ? 0x47 : 0xC7)) | 0x40)};
    // The three addresses go in unchanged. Of sequence control only the fragment number stays, so
    // the test header's 0x35 0x12 becomes 0x05 0x00.
    aad->insert(aad->end(), h.begin() + 4, h.begin() + 22);
    aad->push_back((uint8_t)(h[22] & 0x0F));
    aad->push_back(0);
    if (four)
        aad->insert(aad->end(), h.begin() + 24, h.begin() + 30);
    // Only the TID of QoS control is authenticated, and HT Control is left out. The AAD is thus 22
    // bytes for three addresses, 24 with QoS, 28 with four addresses and 30 with both.
    if (qos) {
        aad->push_back(tid);
        aad->push_back(0);
    }
}

class Ccmp : public CipherTest {
protected:
    // An encrypted frame as the software path builds it (key id 1).
    Bytes encap(ieee80211_crypto_key* key, const Bytes& frame, ieee80211_node* ni = nullptr)
    {
        // 1 << 6 puts key id 1 in the top two bits. Together with the extended IV bit 0x20 it
        // gives the 0x60 seen in the expected CCMP headers.
        TestFrame f(frame);
        f.buf.node = ni;
        EXPECT_EQ(1, key->wk_cipher->ic_encap(key, &f.buf, 1 << 6));
        return f.bytes();
    }
    // hdrlen counts any padding, because the CCMP header starts behind it. A caller that doesn't
    // need the receive flags may omit rs.
    int decap(ieee80211_crypto_key* key, TestFrame& f, uint32_t hdrlen, RxStatus* rs = nullptr)
    {
        RxStatus local;
        return key->wk_cipher->ic_decap(key, &f.buf, (int)hdrlen, rs ? rs : &local);
    }
    ieee80211_vap_stats& ucast() { return vap->iv_stats[IEEE80211_STATS_UCAST]; }
    // The sum of the three CCMP failure counters lets a test show that nothing beyond the expected
    // one moved.
    uint64_t failures()
    {
        return ucast().ivs_rx_ccmp_mic + ucast().ivs_rx_ccmp_replay + ucast().ivs_rx_ccmp_format;
    }
};

TEST_F(Ccmp, SoftwareEncryptionReproducesThe80211TestVector)
{
    ieee80211_crypto_key* key = make_key(IEEE80211_CIPHER_AES_CCM, 0x03 | IEEE80211_KEY_SWCRYPT, kTk);
    // One below the vector's packet number B5039776E70C, because encapsulation increments the
    // counter first and then uses it.
    key->wk_keytsc = 0xB5039776E70Bull;   // advanced before use
    Bytes frame = hex("08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33"
                      "f8 ba 1a 55 d0 2f 85 ae 96 7b b6 2f b6 cd a8 eb 7e 78 a0 50");
    TestFrame f(frame);
    ASSERT_EQ(1, key->wk_cipher->ic_encap(key, &f.buf, 0));
    // The CCMP header 0c e7 00 20 76 97 03 b5 holds the two low packet-number bytes, a zero byte,
    // the extended IV bit with key id 0, and then the four higher bytes. Behind it come 20 bytes
    // of ciphertext and 8 of MIC.
    EXPECT_EQ(hex("08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33"
                  "0c e7 00 20 76 97 03 b5"
                  "f3 d0 a2 fe 9a 3d bf 23 42 a6 43 e4 32 46 e8 0c 3c 04 d0 19"
                  "78 45 ce 0b 16 f9 76 23"),
              f.bytes());
    EXPECT_EQ(0xB5039776E70Cull, key->wk_keytsc);
}

struct FrameCase {
    const char* desc;
    uint8_t fc0, fc1;
    bool pad;    // the radio pads headers to 4
    bool mgmt;   // robust management frame: management nonce
};

const FrameCase kFrames[] = {
    {"three addresses", 0x08, 0x41, false, false},
    {"three addresses, QoS", 0x88, 0x41, false, false},
    {"four addresses", 0x08, 0x43, false, false},
    {"four addresses, QoS", 0x88, 0x43, false, false},
    {"QoS, padded header", 0x88, 0x42, true, false},
    {"protected action frame", 0xD0, 0x40, false, true},
    {"protected deauthentication", 0xC0, 0x48, false, true},
    {"retry, power management and more data masked", 0x08, 0x79, false, false},
    {"QoS +HTC: the Order bit masked", 0x88, 0xC1, false, false},
    {"four addresses, QoS +HTC", 0x88, 0xC3, false, false},
    {"non-QoS keeps the Order bit", 0x08, 0xC1, false, false},
};

TEST_F(Ccmp, TableOfFramesEqualsOpenSslAndDecryptsBack)
{
    Bytes tk = random_bytes(16);
    for (const FrameCase& c : kFrames) {
        // The flag belongs to the radio and outlasts a row, so it is cleared explicitly for rows
        // without padding.
        if (c.pad)
            ic()->ic_flags |= IEEE80211_F_DATAPAD;
        else
            ic()->ic_flags &= ~(uint32_t)IEEE80211_F_DATAPAD;
        // Every row sends the same packet number, and several use TID 6. A key that kept its
        // receive counters from the previous row would reject the frame as a replay.
        ieee80211_crypto_key* key = make_key(IEEE80211_CIPHER_AES_CCM, 0x03 | IEEE80211_KEY_SWCRYPT, tk);
        key->wk_keytsc = 0x0000A1B2C3D4ull;
        Bytes h = header(c.fc0, c.fc1, 6);
        // h stays unpadded for the nonce and AAD, while the frame carries the padded form: the
        // 26-byte QoS header grows to 28 with two zero bytes.
        Bytes padded = h;
        if (c.pad)
            padded.resize((h.size() + 3) & ~size_t(3));
        // 37 bytes make two whole blocks and 5 bytes, so the partial-block path runs as well.
        Bytes plain = random_bytes(37);
        Bytes frame = padded;
        frame.insert(frame.end(), plain.begin(), plain.end());

        Bytes out = encap(key, frame);
        uint64_t pn = 0x0000A1B2C3D5ull;
        Bytes nonce, aad;
        standard_nonce_aad(h, pn, c.mgmt, &nonce, &aad);
        Bytes expect = openssl_ccm(tk, nonce, aad, plain);
        ASSERT_EQ(padded.size() + 8 + expect.size(), out.size()) << c.desc;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + padded.size()), padded) << c.desc;
        // Packet number A1B2C3D5 is split as d5 c3, then 00 and 0x60, then b2 a1 00 00.
        EXPECT_EQ(hex("d5 c3 00 60 b2 a1 00 00"), Bytes(out.begin() + padded.size(), out.begin() + padded.size() + 8))
            << c.desc;
        EXPECT_EQ(expect, Bytes(out.begin() + padded.size() + 8, out.end())) << c.desc;

        TestFrame back(out);
        // The sending key also receives, since transmit and receive counters are separate.
        // Decapsulation must give back the padded header and the plaintext, without CCMP header
        // and MIC.
        ASSERT_EQ(1, decap(key, back, (uint32_t)padded.size())) << c.desc;
        EXPECT_EQ(frame, back.bytes()) << c.desc;
        EXPECT_EQ(pn, key->wk_keyrsc[rsc_index(c.fc0, 6)]) << c.desc;
    }
    EXPECT_EQ(0u, failures());
}

// The NDIS layer's vap hook table with only the alternate-format query
// (slot 8): it answers 1 and records the last argument (the management flag
// on transmit, the packet number on receive).
struct AltHooks {
    // Nine entries make index 8 the last one; the others stay null.
    void* slots[9] = {};
    std::vector<uint64_t> args;
};

// ctx is whatever iv_os_handle holds, which the test points at its AltHooks object. That is how
// the answer function reaches the argument list.
int alt_answer(void* ctx, wbuf*, uint32_t, uint64_t arg)
{
    static_cast<AltHooks*>(ctx)->args.push_back(arg);
    return 1;
}

TEST_F(Ccmp, AlternateFormatLeavesTheProtectedBitOutOfTheAadAndMarksManagementNonces)
{
    AltHooks hooks;
    // Both handles are put back at the end because hooks is local to the test, and the vap would
    // otherwise keep pointers to an object that is gone.
    void* saved[2] = {vap->iv_os_handle, vap->iv_os_handle2};
    hooks.slots[IEEE80211_ALT_FORMAT_SLOT] = reinterpret_cast<void*>(&alt_answer);
    vap->iv_os_handle = &hooks;
    vap->iv_os_handle2 = hooks.slots;
    struct {
        const char* desc;
        uint8_t fc0, fc1;
        bool mgmt;
        uint8_t nonce_flags;
        uint8_t aad_fc0;
    } cases[] = {
        {"QoS data without the protected bit yet", 0x88, 0x00, false, 6, 0x88 & 0xCF},
        {"protected action frame", 0xD0, 0x40, true, 0xFF, 0xD0},
    };
    Bytes tk = random_bytes(16);
    for (auto& c : cases) {
        hooks.args.clear();
        ieee80211_crypto_key* key = make_key(IEEE80211_CIPHER_AES_CCM, 0x03 | IEEE80211_KEY_SWCRYPT, tk);
        key->wk_keytsc = 41;
        Bytes h = header(c.fc0, c.fc1, 6);
        Bytes plain = random_bytes(29);
        Bytes frame = h;
        frame.insert(frame.end(), plain.begin(), plain.end());
        Bytes out = encap(key, frame);

        Bytes nonce, aad;
        // The standard values are computed first and then patched where the alternate format
        // differs: the nonce flags byte and the two frame control bytes of the AAD.
        standard_nonce_aad(h, 42, c.mgmt, &nonce, &aad);
        nonce[0] = c.nonce_flags;
        aad[0] = c.aad_fc0;
        // The standard AAD forces the protected bit on; here it stays as the header has it. The
        // QoS row's 0x00 gives 0x00 instead of 0x40, and the action frame's 0x40 remains 0x40.
        aad[1] = (uint8_t)(h[1] & 0xC7);
        EXPECT_EQ(openssl_ccm(tk, nonce, aad, plain), Bytes(out.begin() + h.size() + 8, out.end())) << c.desc;

        TestFrame back(out);
        ASSERT_EQ(1, decap(key, back, (uint32_t)h.size())) << c.desc;
        EXPECT_EQ(frame, back.bytes()) << c.desc;
        // Exactly two queries are expected per row and in this order: encapsulation passes the
        // management flag, then decapsulation passes packet number 42.
        EXPECT_EQ((std::vector<uint64_t>{c.mgmt ? 1u : 0u, 42}), hooks.args) << c.desc;
    }
    vap->iv_os_handle = saved[0];
    vap->iv_os_handle2 = saved[1];
}

TEST_F(Ccmp, OneFlippedBitFailsWithOneMicError)
{
    ieee80211_crypto_key* key = make_key(IEEE80211_CIPHER_AES_CCM, 0x03 | IEEE80211_KEY_SWCRYPT, kTk);
    Bytes h = header(0x88, 0x41, 3);
    Bytes frame = h;
    frame.resize(h.size() + 50, 0xAB);
    Bytes out = encap(key, frame);
    // With a 26-byte header the bits fall in the first ciphertext byte (behind the 8-byte CCMP
    // header), in the last MIC byte, and in the first byte of address 1, which only the AAD
    // covers.
    for (size_t bit : {h.size() * 8 + 64 + 3, out.size() * 8 - 1, (size_t)(4 * 8 + 1)}) {
        Bytes bad = out;
        bad[bit / 8] ^= (uint8_t)(1u << (bit % 8));
        TestFrame f(bad);
        uint64_t before = ucast().ivs_rx_ccmp_mic;
        EXPECT_EQ(0, decap(key, f, (uint32_t)h.size())) << bit;
        EXPECT_EQ(before + 1, ucast().ivs_rx_ccmp_mic) << bit;
    }
    EXPECT_EQ(0u, ucast().ivs_rx_ccmp_replay + ucast().ivs_rx_ccmp_format);
    // A failed frame must not move the counter. All three carry the same packet number, and a
    // moved counter would turn the later ones into replays.
    EXPECT_EQ(0u, key->wk_keyrsc[3]);
}

TEST_F(Ccmp, MissingExtendedIvCountsOneFormatError)
{
    ieee80211_crypto_key* key = make_key(IEEE80211_CIPHER_AES_CCM, 0x03 | IEEE80211_KEY_SWCRYPT, kTk);
    Bytes h = header(0x08, 0x41);
    Bytes frame = h;
    frame.resize(h.size() + 20);
    Bytes out = encap(key, frame);
    // The fourth CCMP header byte holds the extended IV bit. Only that bit is cleared, and
    // failures() then shows that no MIC or replay error is counted on top.
    out[h.size() + 3] &= (uint8_t)~0x20;
    TestFrame f(out);
    EXPECT_EQ(0, decap(key, f, (uint32_t)h.size()));
    EXPECT_EQ(1u, ucast().ivs_rx_ccmp_format);
    EXPECT_EQ(1u, failures());
}

TEST_F(Ccmp, FrameShorterThanHeaderAndMicIsAFormatErrorUnread)
{
    ieee80211_crypto_key* key = make_key(IEEE80211_CIPHER_AES_CCM, 0x03 | IEEE80211_KEY_SWCRYPT, kTk);
    Bytes h = header(0x08, 0x41);
    // The CCMP header and the MIC need 8 bytes each. 0 and 8 fall short of that, and 15 is the
    // largest length that is still one byte too small.
    for (size_t extra : {0, 8, 15}) {
        Bytes frame = h;
        frame.resize(h.size() + extra, 0x20);   // 0x20 would pass as the extended IV
        TestFrame f(frame);
        EXPECT_EQ(0, decap(key, f, (uint32_t)h.size())) << extra;
    }
    EXPECT_EQ(3u, ucast().ivs_rx_ccmp_format);
    EXPECT_EQ(3u, failures());
    EXPECT_EQ(0u, vap->iv_counters.is_ccmp_sw);
}

TEST_F(Ccmp, FourAddressQosFrameToAStep16NodeAdvancesThePnBy16)
{
    ieee80211_crypto_key* key = make_key(IEEE80211_CIPHER_AES_CCM, 0x03, kTk);
    ieee80211_node* ni = vap->iv_bss;
    struct {
        uint8_t fc0, fc1;
        uint32_t node_flags;
        // The first row meets all three conditions: QoS, four addresses and node flag 0x400. Each
        // other row drops one of them and must fall back to a step of 1.
        uint64_t step;
    } cases[] = {{0x88, 0x43, 0x400, 16}, {0x88, 0x43, 0, 1}, {0x08, 0x43, 0x400, 1}, {0x88, 0x41, 0x400, 1}};
    for (auto& c : cases) {
        // Only bit 0x400 is replaced; the node's other flags keep their values.
        ni->ni_flags = (ni->ni_flags & ~0x400u) | c.node_flags;
        uint64_t before = key->wk_keytsc;
        Bytes frame = header(c.fc0, c.fc1);
        frame.resize(frame.size() + 10);
        encap(key, frame, ni);
        EXPECT_EQ(before + c.step, key->wk_keytsc) << (int)c.fc0 << " " << (int)c.fc1 << " " << c.node_flags;
    }
}

// The hardware at level 0 decrypts a protected management frame as if it
// were QoS data: the key stream of the data nonce, the MIC left as it was.
Bytes hardware_qosdata_decrypt(const Bytes& tk, const Bytes& frame, size_t hdrlen, uint64_t pn)
{
    Bytes h(frame.begin(), frame.begin() + hdrlen);
    Bytes nonce, aad;
    // Passing false for mgmt leaves bit 0x10 out of the nonce flags. That alone gives a key stream
    // different from the one the sender used.
    standard_nonce_aad(h, pn, false, &nonce, &aad);
    // This is the CCM counter block: flags 0x01 for a two-byte counter, the 13 nonce bytes, then
    // the counter. It starts at 1 because block 0 encrypts the MIC.
    uint8_t ctr[16] = {0x01};
    std::memcpy(ctr + 1, nonce.data(), 13);
    ctr[15] = 1;
    Bytes out = frame;
    size_t off = hdrlen + 8, len = frame.size() - off - 8;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, tk.data(), ctr);
    int n = 0;
    // Counter mode is an XOR, so encrypting also decrypts. With the wrong nonce the payload
    // becomes neither plaintext nor the sent ciphertext, and running the same key stream over it
    // again restores what was sent.
    EVP_EncryptUpdate(c, out.data() + off, &n, frame.data() + off, (int)len);
    EVP_CIPHER_CTX_free(c);
    return out;
}

TEST_F(Ccmp, LevelZeroReEncryptsAManagementFrameThenDecryptsItWithTheManagementNonce)
{
    Bytes tk = random_bytes(16);
    ieee80211_crypto_key* tx = make_key(IEEE80211_CIPHER_AES_CCM, 0x03 | IEEE80211_KEY_SWCRYPT, tk);
    ieee80211_crypto_key* rx = make_key(IEEE80211_CIPHER_AES_CCM, 0x03, tk);   // a hardware key
    Bytes h = header(0xD0, 0x40);
    Bytes frame = h;
    Bytes body = random_bytes(30);
    frame.insert(frame.end(), body.begin(), body.end());
    Bytes air = encap(tx, frame);
    // After encapsulation the transmit counter equals the packet number just sent.
    uint64_t pn = tx->wk_keytsc;
    // An arbitrary marker: the re-encryption has to use the received packet number, and any detour
    // through the transmit counter would show here.
    rx->wk_keytsc = 777;

    set_hwmfp(IEEE80211_HWMFP_QOSDATA);
    TestFrame f(hardware_qosdata_decrypt(tk, air, h.size(), pn));
    ASSERT_EQ(1, decap(rx, f, (uint32_t)h.size()));
    EXPECT_EQ(frame, f.bytes());
    EXPECT_EQ(777u, rx->wk_keytsc);   // the transmit PN is not borrowed
    EXPECT_EQ(pn, rx->wk_keyrsc[IEEE80211_RSC_MGMT]);

    /* Passed through untouched (level 1): decrypted with the management nonce. */
    set_hwmfp(IEEE80211_HWMFP_PASSTHRU);
    // Encapsulating again takes the next packet number, so the second frame passes the replay
    // check on the same receive key.
    Bytes air2 = encap(tx, frame);
    TestFrame f2(air2);
    ASSERT_EQ(1, decap(rx, f2, (uint32_t)h.size()));
    EXPECT_EQ(frame, f2.bytes());
    EXPECT_EQ(0u, failures());
}

TEST_F(Ccmp, ProtectedManagementFramesHaveAReplayCounterApartFromNonQosData)
{
    Bytes tk = random_bytes(16);
    ieee80211_crypto_key* tx = make_key(IEEE80211_CIPHER_AES_CCM, 0x03 | IEEE80211_KEY_SWCRYPT, tk);
    ieee80211_crypto_key* rx = make_key(IEEE80211_CIPHER_AES_CCM, 0x03 | IEEE80211_KEY_SWCRYPT, tk);
    // (frame control byte, packet number, accepted) in the order received.
    struct {
        uint8_t fc0;
        uint64_t pn;
        bool accepted;
    } steps[] = {
        {0x08, 10, true},    // non-QoS data
        {0xD0, 5, true},     // an Action frame below the data counter
        {0xD0, 5, false},    // its replay
        {0x08, 9, false},    // data below its own counter
        {0xC0, 6, true},     // deauthentication shares the management counter
        {0xA0, 6, false},
    };
    // One receive key serves all steps, so the counters build up. Data goes to 10 and management
    // to 5, then 6; the second 5, the 9 and the second 6 are the three replays.
    for (const auto& s : steps) {
        Bytes h = header(s.fc0, 0x40);
        Bytes frame = h;
        frame.resize(h.size() + 20, 0x33);
        // Encapsulation adds 1, so this makes the frame carry exactly s.pn, including repeated and
        // lower numbers.
        tx->wk_keytsc = s.pn - 1;
        TestFrame f(encap(tx, frame));
        EXPECT_EQ(s.accepted ? 1 : 0, decap(rx, f, (uint32_t)h.size())) << (int)s.fc0 << " PN " << s.pn;
    }
    EXPECT_EQ(10u, rx->wk_keyrsc[16]);
    EXPECT_EQ(6u, rx->wk_keyrsc[IEEE80211_RSC_MGMT]);
    EXPECT_EQ(3u, ucast().ivs_rx_ccmp_replay);
}

TEST_F(Ccmp, HardwareDecryptionErrorOnAManagementFrameBecomesAMicError)
{
    ieee80211_crypto_key* key = make_key(IEEE80211_CIPHER_AES_CCM, 0x03, kTk);
    Bytes frame = header(0xD0, 0x40);
    // The 30 added bytes are zero and carry no extended IV bit, so the result has to come from the
    // receive flag and not from the contents.
    frame.resize(frame.size() + 30);
    TestFrame f(frame);
    RxStatus rs;
    rs.flags = IEEE80211_RX_DECRYPT_ERROR;
    EXPECT_EQ(0, decap(key, f, 24, &rs));
    // Equality, not a bit test: the decryption error flag must be replaced by the MIC error, not
    // joined by it.
    EXPECT_EQ((uint32_t)IEEE80211_RX_MIC_ERROR, rs.flags);
    EXPECT_EQ(1u, ucast().ivs_rx_ccmp_mic);
}

// Frames the hardware decrypted (plaintext payload, the MIC behind it) for
// the replay rule.
class CcmpReplay : public Ccmp {
protected:
    void SetUp() override
    {
        // The base SetUp runs first, since make_key works on the interface that the fixture
        // prepares.
        Ccmp::SetUp();
        key = make_key(IEEE80211_CIPHER_AES_CCM, 0x03, kTk);
    }
    // A QoS frame of the TID with packet number pn; good or corrupt MIC.
    int receive(uint8_t tid, uint64_t pn, bool good_mic = true)
    {
        Bytes h = header(0x88, 0x41, tid);
        Bytes plain(24, 0x5A);
        Bytes nonce, aad;
        standard_nonce_aad(h, pn, false, &nonce, &aad);
        // Only the last 8 bytes, the MIC, are taken from this result. The payload goes in as
        // plaintext, the way the hardware hands it over.
        Bytes enc = openssl_ccm(kTk, nonce, aad, plain);
        Bytes frame = h;
        // Key id 0 with the extended IV bit gives 0x20; the packet number is split 2 + 4 bytes
        // around it, low bytes first.
        Bytes ccmp = {(uint8_t)pn, (uint8_t)(pn >> 8), 0, 0x20, (uint8_t)(pn >> 16), (uint8_t)(pn >> 24),
                      (uint8_t)(pn >> 32), (uint8_t)(pn >> 40)};
        frame.insert(frame.end(), ccmp.begin(), ccmp.end());
        frame.insert(frame.end(), plain.begin(), plain.end());
        frame.insert(frame.end(), enc.end() - 8, enc.end());
        if (!good_mic)
            frame.back() ^= 1;
        TestFrame f(frame);
        return decap(key, f, (uint32_t)h.size());
    }
    ieee80211_crypto_key* key = nullptr;
};

TEST_F(CcmpReplay, PacketNumberNotAboveTheTidsCounterIsAReplayFromTheFirstFrameOn)
{
    // The counter starts at 0 and a number must be strictly greater, so 0 is refused on a fresh
    // key and 1 is the first to pass.
    EXPECT_EQ(0, receive(0, 0)) << "PN 0 against counter 0";
    EXPECT_EQ(1u, ucast().ivs_rx_ccmp_replay);
    EXPECT_EQ(1, notices.replays);
    EXPECT_EQ(key->wk_keyix, notices.last_keyix);
    EXPECT_EQ(1, receive(0, 1));
    EXPECT_EQ(1, receive(0, 2));
    EXPECT_EQ(0, receive(0, 2)) << "equal";
    EXPECT_EQ(0, receive(0, 1)) << "below";
    // TID 0 already stands at 2, so a counter shared between TIDs would refuse this 1.
    EXPECT_EQ(1, receive(5, 1)) << "each TID has its own counter";
    EXPECT_EQ(2u, key->wk_keyrsc[0]);
    EXPECT_EQ(1u, key->wk_keyrsc[5]);
    EXPECT_EQ(3u, ucast().ivs_rx_ccmp_replay);
    EXPECT_EQ(3, notices.replays);
}

TEST_F(CcmpReplay, JumpsNeedAGoodMicAndEveryAcceptedFrameSetsTheCounter)
{
    // From 100 to 2000 is far beyond the 33 that pass on the hardware's word, so the MIC is
    // verified before the counter moves. A false jump would otherwise shut out every real number
    // up to 2000.
    key->wk_keyrsc[2] = 100;
    EXPECT_EQ(0, receive(2, 2000, false));
    EXPECT_EQ(100u, key->wk_keyrsc[2]);
    EXPECT_EQ(0u, failures()) << "the jump rule's MIC failure counts nothing";
    EXPECT_EQ(1, receive(2, 2000));
    EXPECT_EQ(2000u, key->wk_keyrsc[2]);
    EXPECT_EQ(0, receive(2, 1999));
    EXPECT_EQ(0, receive(2, 50));
    EXPECT_EQ(2u, ucast().ivs_rx_ccmp_replay);

    // The frame at 2 + 33 = 35 is accepted despite its corrupt MIC and moves the counter to 35.
    // The next limit is therefore 35 + 33 = 68, and 69 passes only with a good MIC.
    key->wk_keyrsc[3] = 2;
    EXPECT_EQ(1, receive(3, 2 + 33, false)) << "up to 33 ahead the hardware's MIC check stands";
    EXPECT_EQ(0, receive(3, 35 + 34, false)) << "34 ahead needs the MIC";
    EXPECT_EQ(1, receive(3, 35 + 34));
}

}  // namespace
}  // namespace umac_test
