// CCMP per frame: the software encryption and decryption of a 1500-byte
// data frame through the cipher's template (header insertion, replay check,
// strip), beside OpenSSL's EVP AES-128-CCM sealing and opening the same
// payload with the same nonce and AAD sizes in the same binary.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_table.h"
#include "ndis/kel_hw.h"
#include "platform/sim_control.h"
#include "tests/fakes/fake_frame.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

constexpr size_t kPayload = 1500;
constexpr uint8_t kKey[16] = {0xc9, 0x7c, 0x1f, 0x67, 0xce, 0x37, 0x11, 0x85,
                              0x51, 0x4a, 0x8a, 0x19, 0xf2, 0xbd, 0xd5, 0x2f};

// Builds 1524 bytes: a 24-byte header and a payload counting 0 to 255 over and over. The second
// header byte, 0x41, is ToDS (0x01) with the protected bit (0x40).
std::vector<uint8_t> plain_frame()
{
    std::vector<uint8_t> f = {0x08, 0x41, 0, 0,  0x02, 1, 2, 3, 4, 5, 0x02, 6,
                              7,    8,    9, 10, 0x02, 1, 1, 1, 1, 1, 0x10, 0};
    for (size_t i = 0; i < kPayload; i++)
        f.push_back((uint8_t)i);
    return f;
}

// Aborts the whole program, so a failed set-up or a wrong result never reaches the tables as a
// timing.
[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "cipher_bench: %s failed\n", what);
    std::abort();
}

// A radio, a vap and one software CCMP key on a fresh simulated machine.
class CcmpBench {
public:
    CcmpBench()
    {
        world_ = std::make_unique<plat::World>();
        bus_.MemoryHandle = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &bus_, nullptr,
                                                  nullptr, nullptr, nullptr);
        ic_.reset(new ieee80211_radio{});
        vap_.reset(new ieee80211_vap{});
        ic_->ic_osdev = &bus_;
        vap_->iv_ic = ic_.get();
        // Registration has to come first, as the next line takes the cipher from the radio's
        // table.
        ieee80211_crypto_register_ccmp(ic_.get());
        key_.wk_cipher = ic_->ic_ciphers[IEEE80211_CIPHER_AES_CCM];
        key_.wk_private = key_.wk_cipher->ic_attach(vap_.get(), &key_);
        if (!key_.wk_private)
            fail("attach");
        // The flags, length and key bytes must be in place before ic_setkey is handed the key; the
        // SWCRYPT flag asks for the software path.
        key_.wk_flags = 0x03 | IEEE80211_KEY_SWCRYPT;
        key_.wk_keylen = 16;
        std::memcpy(key_.wk_key, kKey, sizeof(kKey));
        if (!key_.wk_cipher->ic_setkey(&key_))
            fail("setkey");
    }
    // The body runs before any member is destroyed, so the detach still has its vap, radio and
    // memory handle.
    ~CcmpBench()
    {
        key_.wk_cipher->ic_detach(&key_);
        kdl_mem_handle_destroy(bus_.MemoryHandle, 0);
    }
    ieee80211_crypto_key* key() { return &key_; }

private:
    // Declared first so that it is destroyed last, after the key, vap, radio and bus that were set
    // up on it.
    std::unique_ptr<plat::World> world_;
    HW_BUS_INFO bus_{};
    std::unique_ptr<ieee80211_radio> ic_;
    std::unique_ptr<ieee80211_vap> vap_;
    ieee80211_crypto_key key_{};
};

void BM_CcmpEncapDecap1500(benchmark::State& state)
{
    CcmpBench b;
    ieee80211_crypto_key* key = b.key();
    const std::vector<uint8_t> plain = plain_frame();
    kel_fake::TestFrame f(plain, 64, 64);
    uint8_t rs[64] = {};
    for (auto _ : state) {
        // Each round starts again from the plaintext, because encapsulation and decapsulation work
        // on the frame in place. This copy is part of the measured time.
        f.assign(plain);
        if (!key->wk_cipher->ic_encap(key, &f.buf, 0) || !key->wk_cipher->ic_decap(key, &f.buf, 24, rs))
            fail("round trip");
        benchmark::DoNotOptimize(f.buf.data);
    }
    // Checked once, outside the timed loop: the last round trip must give back the exact frame,
    // header included, with nothing of the cipher's left in it.
    if (f.bytes() != plain)
        fail("plaintext");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CcmpEncapDecap1500);

// Seals and opens one payload per iteration, so an item covers both directions, as in the CCMP
// round trip it is compared with.
void BM_OpenSslCcm1500(benchmark::State& state)
{
    std::vector<uint8_t> plain = plain_frame();
    std::vector<uint8_t> ct(kPayload), back(kPayload);
    uint8_t nonce[13] = {0, 0x02, 6, 7, 8, 9, 10}, aad[22] = {0x08, 0x41}, tag[8];
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
    EVP_DecryptInit_ex(dec, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
    // CCM needs the nonce and tag lengths before the key and nonce are set. A 13-byte nonce leaves
    // 15 - 13 = 2 bytes for the length field, enough for 1500.
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_SET_TAG, 8, nullptr);
    uint64_t pn = 0;
    int len = 0;
    for (auto _ : state) {
        pn++;
        // The counter goes in big-endian: pn 258 gives nonce[11] = 1 and nonce[12] = 2.
        nonce[12] = (uint8_t)pn;
        nonce[11] = (uint8_t)(pn >> 8);
        EVP_EncryptInit_ex(enc, nullptr, nullptr, kKey, nonce);
        // With neither input nor output this call only declares the payload length, which CCM
        // authenticates in its first block and so must know before the AAD.
        EVP_EncryptUpdate(enc, nullptr, &len, nullptr, (int)kPayload);
        EVP_EncryptUpdate(enc, nullptr, &len, aad, sizeof(aad));
        EVP_EncryptUpdate(enc, ct.data(), &len, plain.data() + 24, (int)kPayload);
        EVP_EncryptFinal_ex(enc, ct.data(), &len);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 8, tag);
        // The expected tag has to be in place before the payload is decrypted.
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 8, tag);
        EVP_DecryptInit_ex(dec, nullptr, nullptr, kKey, nonce);
        EVP_DecryptUpdate(dec, nullptr, &len, nullptr, (int)kPayload);
        EVP_DecryptUpdate(dec, nullptr, &len, aad, sizeof(aad));
        // CCM checks the tag inside this one call, so a result of 0 or less means the open failed,
        // and no final call is needed.
        if (EVP_DecryptUpdate(dec, back.data(), &len, ct.data(), (int)kPayload) <= 0)
            fail("OpenSSL open");
        benchmark::DoNotOptimize(back.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslCcm1500);

}  // namespace

// The rate row has a goal of 0, so it shows its figure with dashes for goal and verdict; only the
// ratio is judged.
int main(int argc, char** argv)
{
    /* Frames per second: the CCMP round trip at most 1.25 times OpenSSL's
       time (at least 0.8 of its rate). */
    return kel_bench::run_and_tabulate(argc, argv, {{"BM_CcmpEncapDecap1500", "BM_OpenSslCcm1500", 1.25}},
                                       {{"BM_CcmpEncapDecap1500", 0}});
}
