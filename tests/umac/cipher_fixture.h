// Fixture of the cipher tests: an attached radio with the real cipher
// templates, a vap whose key slots are scripted, keys made through the
// crypto framework, frames with head and tail room, a receive status record
// and OpenSSL's AES-CCM and AES-CMAC to check against.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/fakes/fake_frame.h"
#include "tests/umac/umac_fixture.h"
#include "umac/crypto/ieee80211_cipher_priv.h"

namespace umac_test {

using Bytes = std::vector<uint8_t>;

// "0c e7 00" -> bytes.
Bytes hex(const char* text);

// The receive path's status record: its flag word follows the chain count.
struct RxStatus {
    uint32_t chains = 0;
    uint32_t flags = 0;
    uint8_t rest[64] = {};
};

// Replay and MIC-failure notifications a misc handler table records.
struct Notices {
    int replays = 0;
    int mic_failures = 0;
    uint32_t last_keyix = 0;
};

class CipherTest : public UmacTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A key of the cipher made and set through the framework (scripted slot).
    ieee80211_crypto_key* make_key(uint32_t cipher, uint32_t flags, const Bytes& material, ieee80211_vap* v = nullptr);
    // Sets the hardware's protected-management-frame level the ciphers read.
    void set_hwmfp(int level);
    // A random IGTK at the key index, its transmit IPN set.
    void install_igtk(uint16_t keyix, uint64_t ipn);

    ieee80211_vap* vap = nullptr;
    Notices notices;
    std::vector<ieee80211_crypto_key*> keys_;
};

// OpenSSL AES-128-CCM with a 13-byte nonce and an 8-byte tag: the
// ciphertext followed by the tag.
Bytes openssl_ccm(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain);
// OpenSSL AES-CMAC (key of 16, 24 or 32 bytes).
Bytes openssl_cmac(const Bytes& key, const Bytes& msg);
// OpenSSL AES-ECB of one block.
Bytes openssl_ecb(const Bytes& key, const Bytes& block);
// Random bytes from OpenSSL.
Bytes random_bytes(size_t n);

}  // namespace umac_test
