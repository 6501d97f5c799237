// BIP and the IGTK (CMAC vectors, the BIP MIC against OpenSSL, installs and
// reinstalls, the protection test) and the WAPI module (packet numbers of
// the two roles, replays, the switch's masks).
#include <gtest/gtest.h>

#include "tests/umac/cipher_fixture.h"

namespace umac_test {
namespace {

using kel_fake::TestFrame;

TEST(Cmac, Rfc4493ExamplesAndOpenSsl)
{
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes msg = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    // The tags belong to prefixes of one 64-byte message: the empty message, one whole block, two
    // blocks plus 8 bytes, and four whole blocks. CMAC treats a complete last block and a padded
    // one differently, so both kinds are needed.
    struct {
        size_t len;
        const char* tag;
    } cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
                 {16, "070a16b46b4d4144f79bdd9dd04a287c"},
                 {40, "dfa66747de9ae63030ca32611497c827"},
                 {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
    aes_context aes{};
    aes_set_key(&aes, key.data(), 128);
    for (auto& c : cases) {
        ieee80211_cmac_seg seg = {msg.data(), c.len};
        uint8_t tag[16];
        ieee80211_aes_cmac(&aes, &seg, 1, tag);
        EXPECT_EQ(hex(c.tag), Bytes(tag, tag + 16)) << c.len;
    }
    // Lengths run 0, 7, 14 up to 63, and two pieces split each one at a third: 49 becomes 16 + 33,
    // 7 becomes 2 + 5, and 0 gives two empty pieces. A piece boundary must not act as a block
    // boundary.
    for (size_t len = 0; len < 70; len += 7) {
        Bytes k = random_bytes(16), m = random_bytes(len);
        aes_set_key(&aes, k.data(), 128);
        /* Pieces of odd sizes make one message. */
        ieee80211_cmac_seg segs[2] = {{m.data(), len / 3}, {m.data() + len / 3, len - len / 3}};
        uint8_t tag[16];
        ieee80211_aes_cmac(&aes, segs, 2, tag);
        EXPECT_EQ(openssl_cmac(k, m), Bytes(tag, tag + 16)) << len;
    }
}

class Bip : public CipherTest {
protected:
    // kv_keydata points into the fixture's material, not into the caller's key, so temporaries may
    // be passed. The next call overwrites material, so each keyval has to be installed before
    // another is built.
    ieee80211_keyval igtk(const Bytes& key, uint64_t rx_ipn = 7, uint64_t tx_ipn = 9)
    {
        material = key;
        ieee80211_keyval kv{};
        kv.kv_cipher = IEEE80211_CIPHER_IGTK;
        kv.kv_keylen = (uint16_t)key.size();
        kv.kv_keydata = material.data();
        kv.kv_rsc = rx_ipn;
        kv.kv_tsc = tx_ipn;
        return kv;
    }
    Bytes material;
};

TEST_F(Bip, MicIsTheCmacOfAadBodyAndZeroedMicTheShortMessageEndingPadded)
{
    Bytes key = random_bytes(16);
    ieee80211_keyval kv = igtk(key);
    ASSERT_EQ(KEL_STATUS_SUCCESS, ieee80211_set_igtk_key(vap, 4, &kv));
    const Bytes aad = hex("c0 00 ff ff ff ff ff ff 02 00 00 00 00 a0 02 00 00 00 00 a0");
    // The CMAC input is 20 bytes of AAD, 10 + extra bytes of body and 8 zero bytes: 38, 40, 50 and
    // 68 bytes. None is a multiple of 16, so each one ends in a padded block.
    for (size_t extra : {0, 2, 12, 30}) {
        /* The MMIE header part (and a body before it), then the MIC field. */
        Bytes body = random_bytes(10 + extra);
        // The field is random, so a MIC computed over its real contents instead of zeros would not
        // match the expected one.
        Bytes mic_field = random_bytes(8);
        body.insert(body.end(), mic_field.begin(), mic_field.end());
        uint8_t mic[8];
        ASSERT_EQ(0, ieee80211_bip_compute_mic(&vap->iv_igtk, aad.data(), body.data(), (uint32_t)body.size(), mic));
        Bytes msg = aad;
        msg.insert(msg.end(), body.begin(), body.end() - 8);
        msg.insert(msg.end(), 8, 0);   // 38 bytes for the bare MMIE: a padded last block
        Bytes expect = openssl_cmac(key, msg);
        // The BIP MIC is the first 8 of the 16 CMAC bytes.
        EXPECT_EQ(Bytes(expect.begin(), expect.begin() + 8), Bytes(mic, mic + 8)) << msg.size();
    }
}

TEST_F(Bip, IgtkOf17BytesIsRefusedAndASecondInstallReusesItsContext)
{
    // 17 is one byte above the 16 that the installs below use. The refusal must leave no trace: no
    // context buffer and no valid mark on the key.
    ieee80211_keyval too_long = igtk(random_bytes(17));
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_set_igtk_key(vap, 4, &too_long));
    EXPECT_EQ(nullptr, vap->iv_crypto_buf);
    EXPECT_FALSE(vap->iv_igtk.wk_valid);

    ieee80211_keyval first = igtk(random_bytes(16), 7, 9);
    ASSERT_EQ(KEL_STATUS_SUCCESS, ieee80211_set_igtk_key(vap, 4, &first));
    // Kept so that the later installs can be checked for using the same buffer instead of
    // allocating another.
    void* ctx = vap->iv_crypto_buf;
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(ctx, vap->iv_igtk.wk_private);
    EXPECT_EQ(7u, vap->iv_igtk.wk_keyrsc[0]);
    EXPECT_EQ(9u, vap->iv_igtk.wk_keytsc);

    /* The same key again keeps the IPNs it has used. */
    vap->iv_igtk.wk_keyrsc[0] = 50;
    vap->iv_igtk.wk_keytsc = 60;
    // The keyval offers 7 and 9 again, below the 50 and 60 already reached. Taking them would
    // accept old received IPNs a second time and send used ones again under the same key.
    ieee80211_keyval again = igtk(Bytes(material), 7, 9);
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_set_igtk_key(vap, 4, &again));
    EXPECT_EQ(50u, vap->iv_igtk.wk_keyrsc[0]);
    EXPECT_EQ(60u, vap->iv_igtk.wk_keytsc);

    // With different key bytes the counters do come from the keyval, even though 1 is below 50,
    // because IPNs count per key.
    ieee80211_keyval next = igtk(random_bytes(16), 1, 2);
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_set_igtk_key(vap, 5, &next));
    EXPECT_EQ(ctx, vap->iv_crypto_buf);
    EXPECT_EQ(1u, vap->iv_igtk.wk_keyrsc[0]);
    EXPECT_EQ(5, vap->iv_igtk.wk_keyix);
}

TEST_F(Bip, ProtectionIsInForceOnceAgreedWithThePeerAndItsPairwiseKeyIsIn)
{
    ieee80211_node* ni = vap->iv_bss;
    // Read together, the rows say: our side needs 0x80 or 0x40, the peer needs 0x80 (0x40 alone is
    // not enough), and the pairwise key must be valid. Each refused row lacks at least one of
    // these.
    struct {
        uint16_t mine, peer;
        bool key;
        int expect;
    } cases[] = {
        {0x80, 0x80, true, 1}, {0xC0, 0x80, true, 1}, {0x40, 0x80, true, 1},
        {0x80, 0x80, false, 0},   // agreed, the handshake not done
        {0xC0, 0x80, false, 0},   // required by the BSS, still no key
        {0x40, 0, true, 0},       // required by us, never agreed by the peer
        {0x80, 0, true, 0}, {0, 0x80, true, 0}, {0, 0, true, 0}, {0x80, 0x40, true, 0},
    };
    for (auto& c : cases) {
        vap->iv_rsn.rsn.rsn_caps = c.mine;
        ni->ni_rsn.rsn_caps = c.peer;
        if (c.key) {
            ASSERT_EQ(1, ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_AES_CCM, 0x03, &ni->ni_ucastkey));
            ni->ni_ucastkey.wk_valid = 1;   // set and accepted
        }
        EXPECT_EQ(c.expect, ieee80211_node_pmf_enabled(vap, ni)) << c.mine << " " << c.peer << " " << c.key;
        // The key is released after each row, because the rows without a key rely on finding
        // ni_ucastkey empty.
        if (c.key)
            ieee80211_crypto_freekey(vap, &ni->ni_ucastkey);
    }
    EXPECT_EQ(0, ieee80211_node_pmf_enabled(vap, nullptr));
}

// ---- WAPI -----------------------------------------------------------------------------------------

Bytes data_header(const uint8_t* a1)
{
    // The header is 24 bytes: 4 fixed bytes, the receiver address, 12 bytes filling the other two
    // addresses, and sequence control. decap below passes this length as a constant.
    Bytes h = {0x08, 0x41, 0, 0};
    h.insert(h.end(), a1, a1 + 6);
    h.insert(h.end(), 12, 0x02);
    h.insert(h.end(), {0x10, 0});
    return h;
}

const uint8_t kUnicast[6] = {0x02, 0, 0, 0, 0, 0x01};

class Wapi : public CipherTest {
protected:
    // The packet number is set up after the key exists and depends on the interface given, so v
    // must be the one that owns the key.
    ieee80211_crypto_key* wpi_key(ieee80211_vap* v)
    {
        ieee80211_crypto_key* k = make_key(IEEE80211_CIPHER_WPI_SMS4, 0x03, random_bytes(32), v);
        wpi_init_pn(v, k);
        return k;
    }
    int decap(ieee80211_crypto_key* k, const Bytes& air)
    {
        TestFrame f(air);
        RxStatus rs;
        return k->wk_cipher->ic_decap(k, &f.buf, 24, &rs);
    }
};

TEST_F(Wapi, AccessPointAndStationPacketNumbersPassEachOthersRules)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    kel_fake::install_key_slots(ap);
    ieee80211_crypto_key* ap_key = wpi_key(ap);
    ieee80211_crypto_key* sta_key = wpi_key(vap);
    EXPECT_EQ(1u, ap_key->wk_keytsc);

    Bytes frame = data_header(kUnicast);
    frame.resize(40, 0x11);
    TestFrame f(frame);
    // The key id travels in the top two bits of this argument, so 1 << 6 shows up as key id 1 at
    // offset 24.
    ASSERT_EQ(1, ap_key->wk_cipher->ic_encap(ap_key, &f.buf, 1 << 6));
    Bytes air = f.bytes();
    EXPECT_EQ(1, air[24]);   // key id
    // The 18-byte WPI header starts at offset 24 and the 16-byte packet number at 26, so offset 24
    // + 17 holds its most significant byte. The access point steps by two and stays odd: 37
    // becomes 39.
    EXPECT_EQ(0x39, air[26]);   // least significant first: ... 5C 39
    EXPECT_EQ(0x5C, air[27]);
    EXPECT_EQ(0x5C, air[24 + 17]);
    EXPECT_EQ(2u, ap_key->wk_keytsc);

    /* A station's first unicast frame: ... 5C 38, even, above the AP's 5C 37. */
    TestFrame g(frame);
    ASSERT_EQ(1, sta_key->wk_cipher->ic_encap(sta_key, &g.buf, 0));
    Bytes up = g.bytes();
    EXPECT_EQ(0x38, up[26]);
    up.insert(up.end(), 16, 0xCC);   // the MIC the hardware added
    EXPECT_EQ(1, decap(ap_key, up));
    // The stored number has its most significant byte first, the reverse of the air order, so the
    // low byte from offset 26 ends up at index 15.
    EXPECT_EQ(0x38, ap_key->wk_wpi_pn[0][15]);
    EXPECT_EQ(1u, ap_key->wk_keyrsc[16]);
    EXPECT_EQ(0, decap(ap_key, up)) << "equal number: a replay";
    EXPECT_EQ(1u, ap->iv_stats[IEEE80211_STATS_UCAST].ivs_rx_wpi_replay);

    /* An odd number at the access point is dropped without a count. */
    Bytes odd = up;
    // 0x41 is above the accepted 0x38, so only its oddness can cause the drop. The unchanged
    // number and counters show that neither the replay nor the MIC path was taken.
    odd[26] = 0x41;
    EXPECT_EQ(0, decap(ap_key, odd));
    EXPECT_EQ(0x38, ap_key->wk_wpi_pn[0][15]);
    EXPECT_EQ(1u, ap->iv_stats[IEEE80211_STATS_UCAST].ivs_rx_wpi_replay);
    EXPECT_EQ(0u, ap->iv_stats[IEEE80211_STATS_UCAST].ivs_rx_wpi_mic);
}

TEST(WapiPn, AdditionCarriesAcrossAllFourWords)
{
    uint8_t pn[16];
    std::memset(pn, 0xFF, sizeof(pn));
    // The top byte is 00 and the other fifteen are FF. Adding 2 leaves 01 in the lowest byte and
    // carries through all four 32-bit words, which turns the top byte into 01.
    pn[0] = 0x00;
    wpi_pn_add(pn, 2);
    Bytes expect(16, 0);
    expect[0] = 0x01;
    expect[15] = 0x01;
    EXPECT_EQ(expect, Bytes(pn, pn + 16));
    uint8_t small[16] = {};
    // Only the lower eight bytes are full, so adding 1 clears both lower words and the carry stops
    // in byte 7.
    small[11] = 0xFF;
    small[10] = 0xFF;
    small[9] = 0xFF;
    small[8] = 0xFF;
    small[15] = 0xFF;
    small[14] = 0xFF;
    small[13] = 0xFF;
    small[12] = 0xFF;
    wpi_pn_add(small, 1);
    EXPECT_EQ(1, small[7]);
    EXPECT_EQ(0, small[8]);
    EXPECT_EQ(0, small[15]);
}

TEST_F(Wapi, SwitchAcceptsMasks11And7AndRefuses3WithPrivacyOn)
{
    // 11 has bit 8, 7 has bit 4 and 0x1F has both, which gives key management 1, 2 and 3. Mask 3
    // has neither, so no key management results and the call is refused.
    struct {
        uint32_t mask;
        int32_t status;
        uint32_t keymgmt;
    } cases[] = {{11, 0, 1}, {7, 0, 2}, {0x1F, 0, 3}, {3, KEL_STATUS_INVALID_PARAMETER, 0}};
    for (auto& c : cases) {
        // Cleared before each row so that a result cannot be left over from the previous mask.
        vap->iv_rsn.rsn.rsn_keymgmtset = 0;
        vap->iv_flags &= ~(uint32_t)IEEE80211_F_PRIVACY;
        vap->iv_state_flags &= ~(uint32_t)IEEE80211_VAP_WAPI;
        EXPECT_EQ(c.status, wlan_set_wapi_enable(vap, c.mask)) << c.mask;
        // These two checks hold for the refused mask as well: privacy and the WAPI authentication
        // mode are set although WAPI does not become active.
        EXPECT_TRUE(vap->iv_flags & IEEE80211_F_PRIVACY) << c.mask;
        EXPECT_EQ(IEEE80211_AUTH_WAPI, vap->iv_bss->ni_authmode) << c.mask;
        EXPECT_EQ(c.keymgmt, vap->iv_rsn.rsn.rsn_keymgmtset) << c.mask;
        EXPECT_EQ(c.status == 0, ieee80211_vap_wapi_active(vap) != 0) << c.mask;
        if (c.status == 0) {
            EXPECT_TRUE(vap->iv_rsn.rsn.rsn_ucastcipherset & 0x10);
            EXPECT_EQ(0x100u, vap->iv_rsn.rsn.rsn_authmodeset);
        }
    }
    // Mask 0 is the off switch. It succeeds, unlike mask 3, and undoes the privacy flag and the
    // authentication mode.
    EXPECT_EQ(0, wlan_set_wapi_enable(vap, 0));
    EXPECT_FALSE(vap->iv_flags & IEEE80211_F_PRIVACY);
    EXPECT_EQ(IEEE80211_AUTH_OPEN, vap->iv_bss->ni_authmode);
}

}  // namespace
}  // namespace umac_test
