// The WPA key helpers on published vectors (RFC 2202 HMAC, RFC 3394 key
// wrap, the 802.11i PRF, FIPS-197 AES) and against OpenSSL's own HMAC and
// key wrap where no published vector covers a case.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "kdl/os/win_nwf/hw_bus_info.h"
#include "pal/pal_wpa_keys.h"
#include "platform/nt_types.h"
#include "platform/sim_control.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Two digits make one byte, so "0a00" gives 10 and 0. A single digit left over at the end is
// dropped.
Bytes hex(const std::string& s)
{
    Bytes out;
    // Written as i + 1 < size() because size() - 1 would wrap round to a huge value for an empty
    // string.
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }
// Values wrap past 0xFF through the cast: 336 bytes counting from 42 run up to 255 and go on from
// 0.
Bytes counting(uint8_t from, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(from + i);
    return b;
}

/* ---- HMAC ----------------------------------------------------------------------------------------------------- */

struct HmacCase {
    const char* name;
    // The two digests have separate keys because in cases 1, 3 and 5 the key is as long as the
    // digest: 16 bytes for MD5 and 20 for SHA-1.
    Bytes md5_key;
    Bytes sha1_key;
    Bytes data;
    Bytes md5;
    Bytes sha1;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HmacCase. A failing case is then shown by its name rather than as a dump of its bytes.
void PrintTo(const HmacCase& c, std::ostream* os) { *os << c.name; }

class Rfc2202 : public ::testing::TestWithParam<HmacCase> {};

TEST_P(Rfc2202, HmacMd5AndSha1GiveThePublishedDigests)
{
    const HmacCase& c = GetParam();
    Bytes md5(16), sha1(20);
    wpa_hmac_md5_buf(c.md5_key.data(), c.md5_key.size(), c.data.data(), c.data.size(), md5.data());
    wpa_hmac_sha1_buf(c.sha1_key.data(), c.sha1_key.size(), c.data.data(), c.data.size(), sha1.data());
    EXPECT_EQ(c.md5, md5);
    EXPECT_EQ(c.sha1, sha1);

    // The same data in three parts, the middle one empty.
    const size_t cut = c.data.size() / 3;
    // For the 8 bytes of case 1, cut is 2 and the lengths are 2, 0 and 6. The empty part shares
    // its pointer with the third, so it must add nothing to the digest and must not end the input
    // early.
    const uint8_t* parts[3] = {c.data.data(), c.data.data() + cut, c.data.data() + cut};
    const size_t lengths[3] = {cut, 0, c.data.size() - cut};
    Bytes md5_parts(16), sha1_parts(20);
    wpa_hmac_md5_parts(c.md5_key.data(), c.md5_key.size(), 3, parts, lengths, md5_parts.data());
    wpa_hmac_sha1_parts(c.sha1_key.data(), c.sha1_key.size(), 3, parts, lengths, sha1_parts.data());
    EXPECT_EQ(c.md5, md5_parts);
    EXPECT_EQ(c.sha1, sha1_parts);
}

// Cases 6 and 7 use 80-byte keys, longer than the 64-byte block of both hashes, so HMAC first
// replaces the key by its digest. Case 7 also has data longer than one block. Case 5 is compared
// at full digest length in spite of its text.
const HmacCase kRfc2202[] = {
    {"1", filled(16, 0x0b), filled(20, 0x0b), text("Hi There"), hex("9294727a3638bb1c13f48ef8158bfc9d"),
     hex("b617318655057264e28bc0b6fb378c8ef146be00")},
    {"2", text("Jefe"), text("Jefe"), text("what do ya want for nothing?"), hex("750c783e6ab0b503eaa86e310a5db738"),
     hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79")},
    {"3", filled(16, 0xaa), filled(20, 0xaa), filled(50, 0xdd), hex("56be34521d144c88dbb8c733f0e8b3f6"),
     hex("125d7342b9ac11cd91a39af48aa17b4f63f175d3")},
    {"4", counting(1, 25), counting(1, 25), filled(50, 0xcd), hex("697eaf0aca3a3aea3a75164746ffaa79"),
     hex("4c9007f4026250c6bc8414f9bf50c86c2d7235da")},
    {"5", filled(16, 0x0c), filled(20, 0x0c), text("Test With Truncation"), hex("56461ef2342edc00f9bab995690efd4c"),
     hex("4c1a03424b55e07fe7f27be1d58bb9324a9a5a04")},
    {"6 (a key longer than a block)", filled(80, 0xaa), filled(80, 0xaa),
     text("Test Using Larger Than Block-Size Key - Hash Key First"), hex("6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"),
     hex("aa4ae5e15272d00e95705637ce8a3b55ed402112")},
    {"7", filled(80, 0xaa), filled(80, 0xaa),
     text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
     hex("6f630fad67cda0ee1fb1f562db3aa53e"), hex("e8e99d0f45237d786d6bbaa7965c7808bbff1a91")},
};
INSTANTIATE_TEST_SUITE_P(Vectors, Rfc2202, ::testing::ValuesIn(kRfc2202));

TEST(WpaHmac, MoreThanFivePartsWriteNothing)
{
    const Bytes key = text("Jefe"), data = text("abcdef");
    const uint8_t* parts[6];
    size_t lengths[6];
    for (int i = 0; i < 6; i++)
        parts[i] = data.data() + i, lengths[i] = 1;
    // The fill makes a write visible: if the call with six parts stored even a partial digest, the
    // buffer would no longer be all 0x5A.
    Bytes out = filled(20, 0x5A);
    wpa_hmac_sha1_parts(key.data(), key.size(), 6, parts, lengths, out.data());
    EXPECT_EQ(filled(20, 0x5A), out);
    wpa_hmac_sha1_parts(key.data(), key.size(), 5, parts, lengths, out.data());
    Bytes whole(20);
    // The first five one-byte parts spell "abcde", so hashing the first 5 bytes in one piece must
    // give the same digest.
    wpa_hmac_sha1_buf(key.data(), key.size(), data.data(), 5, whole.data());
    EXPECT_EQ(whole, out) << "five parts are taken";
}

/* ---- PRF, PTK, MIC -------------------------------------------------------------------------------------------- */

// HMAC-SHA1(key, label ‖ 0 ‖ data ‖ i) for i = 0, 1, … by OpenSSL, cut.
Bytes openssl_prf(const Bytes& key, const std::string& label, const Bytes& data, size_t length)
{
    Bytes out;
    // Whole 20-byte blocks are appended until there are enough: 64 bytes take counters 0 to 3,
    // giving 80 bytes, and the resize below drops the last 16. A length of 0 runs no block.
    for (uint8_t i = 0; out.size() < length; i++) {
        Bytes in = text(label);
        // text() copies only the characters of the label, so the zero byte between label and data
        // has to be added by hand.
        in.push_back(0);
        in.insert(in.end(), data.begin(), data.end());
        in.push_back(i);
        unsigned char block[20];
        unsigned int n = 0;
        HMAC(EVP_sha1(), key.data(), (int)key.size(), in.data(), in.size(), block, &n);
        out.insert(out.end(), block, block + n);
    }
    out.resize(length);
    return out;
}

TEST(WpaPrf, ThePublishedSixtyFourByteVectorTakesFourBlocks)
{
    const Bytes key = filled(20, 0x0b), data = text("Hi There");
    Bytes out(64);
    wpa_prf_sha1(key.data(), key.size(), "prefix", data.data(), data.size(), out.data(), out.size());
    EXPECT_EQ(hex("bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee"
                  "75df78c3d31e0f889f012120c0862beb67753e7439ae242edb8373698356cf5a"),
              out);
    // Four blocks of 20, the fourth cut to 4: the longer output begins the same.
    Bytes longer(80);
    wpa_prf_sha1(key.data(), key.size(), "prefix", data.data(), data.size(), longer.data(), longer.size());
    EXPECT_EQ(out, Bytes(longer.begin(), longer.begin() + 64));
    // Comparing all 80 bytes also covers the 16 that the published vector leaves out of the fourth
    // block.
    EXPECT_EQ(openssl_prf(key, "prefix", data, 80), longer);
}

TEST(WpaPrf, EveryLengthIsTheBlocksCut)
{
    // 76 bytes is the size of the real input to the pairwise key derivation: two 6-byte addresses
    // and two 32-byte nonces.
    const Bytes key = counting(0x40, 32), data = counting(0x90, 76);
    // The lengths sit on both sides of the 20-byte block: 19 cuts the first block, 20 takes it
    // whole, and 21 needs a second block for one byte. 48 and 64 end 8 and 4 bytes into their last
    // block.
    for (size_t length : {1u, 19u, 20u, 21u, 48u, 64u}) {
        // The extra byte is a guard: a function that wrote whole blocks straight into the output
        // would overwrite its 0xEE.
        Bytes out(length + 1, 0xEE);
        wpa_prf_sha1(key.data(), key.size(), "Pairwise key expansion", data.data(), data.size(), out.data(), length);
        EXPECT_EQ(openssl_prf(key, "Pairwise key expansion", data, length), Bytes(out.begin(), out.begin() + length))
            << length;
        EXPECT_EQ(0xEE, out[length]) << "nothing past the length asked for, " << length;
    }
}

TEST(WpaPtk, BothEndsDeriveTheSameKeysFromOrderedAddressesAndNonces)
{
    const Bytes pmk = counting(0x10, 32);
    const Bytes a = hex("020000000001"), b = hex("0a0000000001");   // a < b in the first byte
    const Bytes anonce = filled(32, 0xC0), snonce = filled(32, 0x3F);
    Bytes initiator(64), responder(64);
    wpa_derive_ptk(pmk.data(), 32, a.data(), b.data(), anonce.data(), snonce.data(), initiator.data(), 64);
    // Each end passes its own address and nonce first, so both pairs are swapped here. The keys
    // agree only if the function sorts the values itself instead of relying on argument order.
    wpa_derive_ptk(pmk.data(), 32, b.data(), a.data(), snonce.data(), anonce.data(), responder.data(), 64);
    EXPECT_EQ(initiator, responder);
    // Smaller address, larger address, smaller nonce, larger nonce.
    Bytes data = a;
    data.insert(data.end(), b.begin(), b.end());
    // snonce (0x3F) comes before anonce (0xC0), although anonce was passed first and belongs with
    // the smaller address. Addresses and nonces are therefore ordered independently of each other.
    data.insert(data.end(), snonce.begin(), snonce.end());
    data.insert(data.end(), anonce.begin(), anonce.end());
    EXPECT_EQ(openssl_prf(pmk, "Pairwise key expansion", data, 64), initiator);
    // Compared as unsigned bytes: 0x80 sorts above 0x7F.
    const Bytes high = hex("800000000000"), low = hex("7f0000000000");
    // As signed bytes 0x80 would be -128 and sort below 0x7F, so a signed comparison would put the
    // addresses the wrong way round. The larger address is passed first to make the sort do some
    // work.
    wpa_derive_ptk(pmk.data(), 32, high.data(), low.data(), anonce.data(), snonce.data(), initiator.data(), 64);
    data = low;
    data.insert(data.end(), high.begin(), high.end());
    data.insert(data.end(), snonce.begin(), snonce.end());
    data.insert(data.end(), anonce.begin(), anonce.end());
    EXPECT_EQ(openssl_prf(pmk, "Pairwise key expansion", data, 64), initiator);
}

TEST(WpaMic, VersionTwoIsHmacSha1CutVersionOneHmacMd5OthersNothing)
{
    const Bytes kck = counting(0x21, 16), packet = counting(0, 121);
    unsigned char full[20];
    unsigned int n = 0;
    HMAC(EVP_sha1(), kck.data(), 16, packet.data(), packet.size(), full, &n);
    Bytes mic(16);
    wpa_eapol_mic(kck.data(), 2, packet.data(), packet.size(), mic.data());
    // SHA-1 gives 20 bytes and the MIC field holds 16, so the last 4 bytes of the digest are
    // dropped.
    EXPECT_EQ(Bytes(full, full + 16), mic);
    // MD5 fills only the first 16 bytes of full; the last 4 are left over from SHA-1, which is why
    // the comparison stops at 16.
    HMAC(EVP_md5(), kck.data(), 16, packet.data(), packet.size(), full, &n);
    wpa_eapol_mic(kck.data(), 1, packet.data(), packet.size(), mic.data());
    EXPECT_EQ(Bytes(full, full + 16), mic);
    // An unknown version leaves the caller's buffer as it was, so a caller must not take its
    // contents for a MIC without having checked the version.
    for (uint32_t version : {0u, 3u}) {
        Bytes untouched = filled(16, 0x77);
        wpa_eapol_mic(kck.data(), version, packet.data(), packet.size(), untouched.data());
        EXPECT_EQ(filled(16, 0x77), untouched) << version;
    }
}

/* ---- AES and key wrap ----------------------------------------------------------------------------------------- */

class WpaAes : public ::testing::Test {
protected:
    // The failure switch lives in the simulated platform, not in the fixture, so it would outlast
    // a test that ended while it was on. Clearing it here keeps later tests able to allocate.
    void TearDown() override { plat::fail_allocations_with_tag(KEL_POOL_TAG("POsh"), false); }
    HW_BUS_INFO os_{};
};

TEST_F(WpaAes, OneBlockEachWayOnTheFips197Vector)
{
    const Bytes key = counting(0, 16), plain = hex("00112233445566778899aabbccddeeff");
    // Encryption and decryption each get a context of their own, both made from the same key. Each
    // one that is created has to be released with wpa_aes_ctx_free.
    WPA_AES_CTX* enc = wpa_aes_ctx_new_enc(&os_, key.data(), key.size());
    WPA_AES_CTX* dec = wpa_aes_ctx_new_dec(&os_, key.data(), key.size());
    ASSERT_NE(nullptr, enc);
    ASSERT_NE(nullptr, dec);
    Bytes block(16), back(16);
    wpa_aes_enc_block(enc, plain.data(), block.data());
    EXPECT_EQ(hex("69c4e0d86a7b0430d8cdb78070b4c55a"), block);
    wpa_aes_dec_block(dec, block.data(), back.data());
    EXPECT_EQ(plain, back);
    wpa_aes_ctx_free(enc);
    wpa_aes_ctx_free(dec);
    EXPECT_EQ(nullptr, wpa_aes_ctx_new_enc(&os_, key.data(), 15)) << "a 128-bit schedule only";
}

TEST_F(WpaAes, KeyWrapGivesTheRfc3394VectorAndUnwrapsIt)
{
    const Bytes kek = counting(0, 16), data = hex("00112233445566778899aabbccddeeff");
    Bytes wrapped(24);
    // The count is in 8-byte blocks, not bytes: 2 stands for the 16 bytes of data. The wrapped
    // form is one block longer, hence the 24-byte buffer.
    ASSERT_EQ(0, wpa_aes_key_wrap(&os_, kek.data(), 2, data.data(), wrapped.data()));
    EXPECT_EQ(hex("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5"), wrapped);
    Bytes back(16);
    ASSERT_EQ(0, wpa_aes_key_unwrap(&os_, kek.data(), 2, wrapped.data(), back.data()));
    EXPECT_EQ(data, back);
}

// OpenSSL's RFC 3394 wrap of the same blocks.
Bytes openssl_wrap(const Bytes& kek, const Bytes& plain)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // OpenSSL refuses to initialise a key wrap cipher through the EVP interface unless this flag
    // has been set on the context first.
    EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    Bytes out(plain.size() + 8);
    int n = 0, m = 0;
    // With a null IV OpenSSL uses the default initial value of RFC 3394, which the helper must use
    // too for the outputs to match.
    EVP_EncryptInit_ex(c, EVP_aes_128_wrap(), nullptr, kek.data(), nullptr);
    EVP_EncryptUpdate(c, out.data(), &n, plain.data(), (int)plain.size());
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize((size_t)(n + m));
    return out;
}

TEST_F(WpaAes, KeyWrapMatchesOpenSslUpToFortyTwoBlocksAndRefusesMore)
{
    const Bytes kek = counting(0x30, 16);
    // Key wrap makes six passes over the blocks and numbers every step, so 42 blocks end at step
    // 252, which fits in a byte, while 43 would reach 258.
    for (size_t n : {2u, 8u, 9u, 42u}) {   // 8: message 3's 64 bytes of key data
        const Bytes plain = counting((uint8_t)n, n * 8);
        Bytes wrapped(n * 8 + 8), back(n * 8);
        ASSERT_EQ(0, wpa_aes_key_wrap(&os_, kek.data(), n, plain.data(), wrapped.data())) << n;
        EXPECT_EQ(openssl_wrap(kek, plain), wrapped) << n;
        ASSERT_EQ(0, wpa_aes_key_unwrap(&os_, kek.data(), n, wrapped.data(), back.data())) << n;
        EXPECT_EQ(plain, back) << n;
    }
    // Past 42 blocks the step counter no longer fits its byte.
    const Bytes plain(43 * 8, 1);
    Bytes out(44 * 8, 0);
    EXPECT_EQ(-1, wpa_aes_key_wrap(&os_, kek.data(), 43, plain.data(), out.data()));
    EXPECT_EQ(-1, wpa_aes_key_unwrap(&os_, kek.data(), 43, out.data(), out.data()));
    // Zero blocks are refused as well, so the accepted range starts above 0 and ends at 42.
    EXPECT_EQ(-1, wpa_aes_key_wrap(&os_, kek.data(), 0, plain.data(), out.data()));
}

TEST_F(WpaAes, AChangedByteOrAnotherKekMakesTheUnwrapFail)
{
    const Bytes kek = counting(0, 16);
    const Bytes plain = counting(0x80, 64);
    Bytes wrapped(72);
    ASSERT_EQ(0, wpa_aes_key_wrap(&os_, kek.data(), 8, plain.data(), wrapped.data()));
    // 0 and 7 are the ends of the leading check block, 8 is the first byte of the wrapped data, 40
    // lies in the middle and 71 is the last byte. A change in any of these places must be noticed.
    for (size_t at : {0u, 7u, 8u, 40u, 71u}) {
        Bytes bad = wrapped;
        bad[at] ^= 0x01;
        // The fill differs from zero, so the check below tells a buffer that was cleared from one
        // that was never written. Callers must go by the return value, since a failed unwrap
        // leaves zeros and not their old data.
        Bytes out = filled(64, 0x55);
        EXPECT_EQ(-1, wpa_aes_key_unwrap(&os_, kek.data(), 8, bad.data(), out.data())) << at;
        EXPECT_EQ(filled(64, 0), out) << "no unchecked plaintext left behind, byte " << at;
    }
    Bytes other = kek;
    // One flipped bit in the key encryption key is enough: the recovered check block no longer
    // matches, though the wrapped data is intact.
    other[15] ^= 0x80;
    Bytes out(64);
    EXPECT_EQ(-1, wpa_aes_key_unwrap(&os_, other.data(), 8, wrapped.data(), out.data()));
}

TEST_F(WpaAes, WithoutAnAesContextWrapAndUnwrapFail)
{
    const Bytes kek = counting(0, 16), plain = counting(0, 16);
    Bytes wrapped(24);
    // Wrapped while allocations still work, so that the unwrap below gets valid input and its -1
    // can only come from the missing context.
    ASSERT_EQ(0, wpa_aes_key_wrap(&os_, kek.data(), 2, plain.data(), wrapped.data()));
    // Counted before the failures are switched on; the three failing calls that follow must leave
    // the number unchanged.
    const size_t before = plat::outstanding_allocations();
    plat::fail_allocations_with_tag(KEL_POOL_TAG("POsh"), true);
    // 24 bytes hold the result of either call, as the wrap of two blocks needs 24 and the unwrap
    // 16.
    Bytes out(24);
    EXPECT_EQ(-1, wpa_aes_key_wrap(&os_, kek.data(), 2, plain.data(), out.data()));
    EXPECT_EQ(-1, wpa_aes_key_unwrap(&os_, kek.data(), 2, wrapped.data(), out.data()));
    EXPECT_EQ(nullptr, wpa_aes_ctx_new_enc(&os_, kek.data(), 16));
    plat::fail_allocations_with_tag(KEL_POOL_TAG("POsh"), false);
    EXPECT_EQ(before, plat::outstanding_allocations()) << "each wrap frees its context";
}

}  // namespace
