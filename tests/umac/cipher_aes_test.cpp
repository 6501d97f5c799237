// The AES block cipher in both forms (tables, the processor's AES
// instructions): the FIPS-197 example vectors, in place, and agreement with
// each other and with OpenSSL; the CCM block chains of both forms agree.
#include <gtest/gtest.h>

#include "tests/umac/cipher_fixture.h"

namespace umac_test {
namespace {

// One row per key length. cipher is the expected output for the single plaintext that the test
// encrypts under each of these keys.
struct Fips197 {
    uint32_t bits;
    const char* key;
    const char* cipher;
};

const Fips197 kFips197[] = {
    {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
};

class AesImpl : public ::testing::TestWithParam<aes_impl_kind> {
protected:
    void SetUp() override
    {
        // The skip has to come before the select. GTEST_SKIP returns from SetUp, and gtest then
        // leaves out the test body but still runs TearDown.
        if (GetParam() == AES_IMPL_AESNI && !aes_ni_present())
            GTEST_SKIP() << "no AES instructions on this processor";
        ASSERT_EQ(0, aes_select_impl(GetParam()));
    }
    // aes_select_impl takes no context, so its choice outlives the test. Without this reset, later
    // tests would run on the form picked here.
    void TearDown() override { aes_select_impl(AES_IMPL_AUTO); }
};

TEST_P(AesImpl, Fips197ExampleVectorsAlsoInPlace)
{
    const Bytes plain = hex("00112233445566778899aabbccddeeff");
    for (const Fips197& v : kFips197) {
        aes_context ctx{};
        // The return value and ctx.rounds both carry the round count, bits / 32 + 6: 10 for 128
        // bits, 12 for 192 and 14 for 256.
        EXPECT_EQ((int)(v.bits / 32 + 6), aes_set_key(&ctx, hex(v.key).data(), v.bits));
        EXPECT_EQ(v.bits / 32 + 6, ctx.rounds);
        uint8_t out[16];
        aes_encrypt(&ctx, plain.data(), out);
        EXPECT_EQ(hex(v.cipher), Bytes(out, out + 16)) << v.bits;
        // Input and output are one buffer here, so a form that stored output before reading the
        // whole input would fail.
        Bytes inplace = plain;
        aes_encrypt(&ctx, inplace.data(), inplace.data());
        EXPECT_EQ(hex(v.cipher), inplace) << v.bits << " in place";
    }
}

TEST_P(AesImpl, RandomKeysAndBlocksEqualOpenSsl)
{
    for (int i = 0; i < 64; i++) {
        // i % 3 steps through 128, 192 and 256 bits, so the 64 passes use each key length at least
        // 21 times.
        uint32_t bits = 128 + 64 * (i % 3);
        Bytes key = random_bytes(bits / 8);
        Bytes block = random_bytes(16);
        aes_context ctx{};
        aes_set_key(&ctx, key.data(), bits);
        uint8_t out[16];
        aes_encrypt(&ctx, block.data(), out);
        ASSERT_EQ(openssl_ecb(key, block), Bytes(out, out + 16)) << bits;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, AesImpl, ::testing::Values(AES_IMPL_TABLE, AES_IMPL_AESNI),
                         [](const ::testing::TestParamInfo<aes_impl_kind>& p) {
                             return p.param == AES_IMPL_TABLE ? std::string("Tables") : std::string("AesInstructions");
                         });

TEST(Aes, BothFormsGiveTheSameBlocksAndCcmChains)
{
    if (!aes_ni_present())
        GTEST_SKIP() << "no AES instructions on this processor";
    for (int i = 0; i < 32; i++) {
        uint32_t bits = 128 + 64 * (i % 3);
        Bytes key = random_bytes(bits / 8);
        aes_context ctx{};
        // The key is expanded once and both forms encrypt from this context, so the schedule must
        // suit either of them.
        aes_set_key(&ctx, key.data(), bits);
        Bytes block = random_bytes(16);
        uint8_t a[16], b[16];
        aes_select_impl(AES_IMPL_TABLE);
        aes_encrypt(&ctx, block.data(), a);
        aes_select_impl(AES_IMPL_AESNI);
        aes_encrypt(&ctx, block.data(), b);
        ASSERT_EQ(Bytes(a, a + 16), Bytes(b, b + 16));

        /* CCM chains over lengths with and without a partial block. */
        size_t len = (size_t)(i * 7) % 61;
        // len is 0 at i = 0, 16 at i = 11 and 32 at i = 22; the other values of i leave a partial
        // last block.
        Bytes data = random_bytes(len), ctr = random_bytes(16), mac0 = random_bytes(16);
        for (int decrypt = 0; decrypt < 2; decrypt++) {
            // The call changes data and MAC in place, so each form starts from its own copies. The
            // counter block is shared, so a form that advanced it would make the second result
            // differ.
            Bytes d1 = data, d2 = data, m1 = mac0, m2 = mac0;
            aes_select_impl(AES_IMPL_TABLE);
            aes_ccm_blocks(&ctx, m1.data(), ctr.data(), d1.data(), len, decrypt);
            aes_select_impl(AES_IMPL_AESNI);
            aes_ccm_blocks(&ctx, m2.data(), ctr.data(), d2.data(), len, decrypt);
            ASSERT_EQ(d1, d2) << len << " " << decrypt;
            ASSERT_EQ(m1, m2) << len << " " << decrypt;
        }
    }
    // This test has no fixture to restore the automatic choice, and the loop ends with the AES
    // instructions selected.
    aes_select_impl(AES_IMPL_AUTO);
}

TEST(Aes, UnsupportedKeySizeRecordsNoRounds)
{
    aes_context ctx{};
    // A nonzero start value makes the later 0 prove that the refused call wrote the field.
    ctx.rounds = 10;
    uint8_t key[16] = {};
    EXPECT_EQ(0, aes_set_key(&ctx, key, 64));
    EXPECT_EQ(0u, ctx.rounds);
}

}  // namespace
}  // namespace umac_test
