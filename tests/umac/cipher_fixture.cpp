/*
 * Builds the setting the cipher tests run in and computes reference results with OpenSSL to
 * compare the driver's against. SetUp attaches the radio, makes a station vap and registers a
 * handler table whose two callbacks write into the fixture's notices. make_key then takes keys
 * through the framework and records them in keys_, which TearDown empties before the base fixture
 * goes down. The hardware's protection level sits in a file-wide variable that a radio callback
 * reads. The openssl_ helpers share no state with the fixture.
 */
#include "tests/umac/cipher_fixture.h"

#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "umac/vap/ieee80211_vap_create.h"

namespace umac_test {

// Spaces may stand between pairs but not inside one, and digits must come in whole pairs, because
// each step moves two characters on.
Bytes hex(const char* text)
{
    Bytes out;
    while (*text) {
        if (*text == ' ') {
            text++;
            continue;
        }
        char pair[3] = {text[0], text[1], 0};
        out.push_back((uint8_t)std::strtoul(pair, nullptr, 16));
        text += 2;
    }
    return out;
}

namespace {

// The radio slot is a plain function pointer without a context argument, so the level lives here.
// It outlasts a test, hence SetUp sets it again.
int g_hwmfp = 0;
int hwmfp_slot(ieee80211_radio*) { return g_hwmfp; }

void on_replay(void* ctx, const uint8_t*, uint32_t keyix)
{
    auto* n = static_cast<Notices*>(ctx);
    n->replays++;
    n->last_keyix = keyix;
}

void on_mic_failure(void* ctx, const uint8_t*, uint32_t keyix)
{
    auto* n = static_cast<Notices*>(ctx);
    n->mic_failures++;
    n->last_keyix = keyix;
}

const ieee80211_vap_misc_handler_table kNoticeTable = [] {
    ieee80211_vap_misc_handler_table t{};
    t.wlan_michael_failure = on_mic_failure;
    t.wlan_replay_failure = on_replay;
    return t;
}();

}  // namespace

void CipherTest::SetUp()
{
    UmacTest::SetUp();
    attach();
    vap = create_vap(IEEE80211_M_STA);
    vap->iv_caps |= kHwCiphers;
    vap->iv_flags |= IEEE80211_F_PRIVACY;
    kel_fake::install_key_slots(vap);
    ASSERT_EQ(0, ieee80211_vap_register_misc_handler(vap, &notices, &kNoticeTable));
    set_hwmfp(IEEE80211_HWMFP_HW);
}

void CipherTest::TearDown()
{
    // Freeing a key takes the vap, so this loop runs ahead of the base teardown.
    for (ieee80211_crypto_key* k : keys_) {
        ieee80211_crypto_freekey(vap, k);
        delete k;
    }
    keys_.clear();
    UmacTest::TearDown();
}

void CipherTest::set_hwmfp(int level)
{
    g_hwmfp = level;
    ic()->ic_get_hwmfpsupport = hwmfp_slot;
}

void CipherTest::install_igtk(uint16_t keyix, uint64_t ipn)
{
    Bytes key = random_bytes(16);
    ieee80211_keyval kv{};
    kv.kv_cipher = IEEE80211_CIPHER_IGTK;
    kv.kv_keylen = 16;
    kv.kv_keydata = key.data();
    ASSERT_EQ(KEL_STATUS_SUCCESS, ieee80211_set_igtk_key(vap, keyix, &kv));
    // Written after the key is set, so the caller's IPN is the value that stands.
    vap->iv_igtk.wk_keytsc = ipn;
}

ieee80211_crypto_key* CipherTest::make_key(uint32_t cipher, uint32_t flags, const Bytes& material, ieee80211_vap* v)
{
    v = v ? v : vap;
    auto* key = new ieee80211_crypto_key{};
    // Recorded before the checks below, so TearDown frees the key even when one of them fails.
    keys_.push_back(key);
    ieee80211_crypto_key_reset(v, key, IEEE80211_KEYIX_NONE);
    EXPECT_EQ(1, ieee80211_crypto_newkey(v, cipher, flags, key));
    /* The framework decides software crypto; the test's flags stand. */
    key->wk_flags = (uint8_t)flags;
    // The length counts the cipher key alone, while up to 32 bytes are copied. TKIP material of 32
    // bytes gives length 16, with the Michael keys behind it at 16 to 31.
    key->wk_keylen = (uint8_t)(material.size() > 16 ? 16 : material.size());
    std::memcpy(key->wk_key, material.data(), material.size() < 32 ? material.size() : 32);
    EXPECT_EQ(1, ieee80211_crypto_setkey(v, key, nullptr, nullptr));
    return key;
}

Bytes openssl_ccm(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    Bytes out(plain.size() + 8);
    // CCM wants the nonce and tag lengths before the key and nonce, and the total plaintext length
    // before any associated data.
    EVP_EncryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 8, nullptr);
    EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(c, nullptr, &len, nullptr, (int)plain.size());
    if (!aad.empty())
        EVP_EncryptUpdate(c, nullptr, &len, aad.data(), (int)aad.size());
    EVP_EncryptUpdate(c, out.data(), &len, plain.data(), (int)plain.size());
    EVP_EncryptFinal_ex(c, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 8, out.data() + plain.size());
    EVP_CIPHER_CTX_free(c);
    return out;
}

Bytes openssl_cmac(const Bytes& key, const Bytes& msg)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
    const char* name = key.size() == 16 ? "AES-128-CBC" : key.size() == 24 ? "AES-192-CBC" : "AES-256-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", (char*)name, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(c, key.data(), key.size(), params);
    EVP_MAC_update(c, msg.data(), msg.size());
    Bytes out(16);
    size_t n = 0;
    EVP_MAC_final(c, out.data(), &n, out.size());
    EVP_MAC_CTX_free(c);
    EVP_MAC_free(mac);
    return out;
}

Bytes openssl_ecb(const Bytes& key, const Bytes& block)
{
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb()
                                                                                      : EVP_aes_256_ecb();
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    Bytes out(16);
    int len = 0;
    // A whole block comes out of the update itself, so no final call follows.
    EVP_EncryptUpdate(c, out.data(), &len, block.data(), 16);
    EVP_CIPHER_CTX_free(c);
    return out;
}

Bytes random_bytes(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), (int)n);
    return b;
}

}  // namespace umac_test
