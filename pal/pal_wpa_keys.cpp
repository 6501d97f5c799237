// The WPA key helpers on the system's block cipher and digests: OpenSSL's
// AES and SHA-1, libmd's MD5. Every intermediate value that derives from a
// key is wiped before it goes out of scope.
#define OPENSSL_SUPPRESS_DEPRECATED   // the one-block AES and SHA-1 calls, no heap contexts
#include "pal/pal_wpa_keys.h"

#include <cstring>

#include <md5.h>
#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "platform/ndis_api.h"

namespace {

// The tag is passed only when a context is allocated; wpa_aes_ctx_free frees by size and does not
// need it.
constexpr ULONG kTagPOsh = KEL_POOL_TAG("POsh");
constexpr size_t kHmacBlock = 64;
constexpr size_t kWrapBlock = 8;
constexpr uint8_t kWrapIv = 0xA6;

// A hash as hmac_parts sees it: parts writes exactly length bytes to its out, so one HMAC body
// serves both digests.
struct Digest {
    size_t length;
    void (*parts)(size_t count, const uint8_t* const* parts, const size_t* lengths, uint8_t* out);
};
const Digest kSha1 = {WPA_SHA1_LEN, wpa_sha1_parts};
const Digest kMd5 = {WPA_MD5_LEN, wpa_md5_parts};

// RFC 2104 over the concatenated parts: H(K ^ opad ‖ H(K ^ ipad ‖ parts)).
void hmac_parts(const Digest& d, const uint8_t* key, size_t key_length, size_t count, const uint8_t* const* parts,
                const size_t* lengths, uint8_t* out)
{
    // The inner list has one slot more than WPA_HMAC_MAX_PARTS, for the pad. A larger count would
    // overrun it, so the call returns with out untouched.
    if (count > WPA_HMAC_MAX_PARTS)
        return;
    // The zero fill matters: a key shorter than 64 bytes, or the 20 or 16 byte digest of a longer
    // one, must be padded with zeros to a full block. A key of exactly 64 bytes is used as it is.
    uint8_t k[kHmacBlock] = {};
    if (key_length > kHmacBlock)
        d.parts(1, &key, &key_length, k);
    else if (key_length)
        std::memcpy(k, key, key_length);
    uint8_t pad[kHmacBlock];
    for (size_t i = 0; i < kHmacBlock; i++)
        pad[i] = k[i] ^ 0x36;
    const uint8_t* inner_parts[WPA_HMAC_MAX_PARTS + 1] = {pad};
    size_t inner_lengths[WPA_HMAC_MAX_PARTS + 1] = {kHmacBlock};
    for (size_t i = 0; i < count; i++) {
        inner_parts[i + 1] = parts[i];
        inner_lengths[i + 1] = lengths[i];
    }
    // Sized for the larger digest. With MD5 only the first 16 bytes are filled, and outer_lengths
    // takes d.length so that the other 4 are not hashed.
    uint8_t inner[WPA_SHA1_LEN];
    d.parts(count + 1, inner_parts, inner_lengths, inner);
    // pad is reused for the outer key, which is only possible once the inner digest is finished,
    // since inner_parts[0] points at it.
    for (size_t i = 0; i < kHmacBlock; i++)
        pad[i] = k[i] ^ 0x5C;
    const uint8_t* outer_parts[2] = {pad, inner};
    const size_t outer_lengths[2] = {kHmacBlock, d.length};
    d.parts(2, outer_parts, outer_lengths, out);
    // OPENSSL_cleanse instead of memset, which a compiler may drop for buffers that are about to
    // die.
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(inner, sizeof inner);
}

// What a WPA_AES_CTX pointer really points to; the header leaves that type opaque and the
// functions here cast between the two.
struct AesContext {
    AES_KEY schedule;
};

WPA_AES_CTX* new_context(HW_BUS_INFO* os_handle, const uint8_t* key, size_t key_length, bool encrypt)
{
    // AES-128 only. Callers see a bad key and a failed allocation alike, as null.
    if (!key || key_length != 16)
        return nullptr;
    auto* c = (AesContext*)NdisAllocateMemoryWithTagPriority(os_handle ? os_handle->MiniportAdapterHandle : nullptr,
                                                              sizeof(AesContext), kTagPOsh, LowPoolPriority);
    if (!c)
        return nullptr;
    // The schedule fits one direction only: a context made for encryption must go to
    // wpa_aes_enc_block, one made for decryption to wpa_aes_dec_block.
    const int failed = encrypt ? AES_set_encrypt_key(key, 128, &c->schedule) : AES_set_decrypt_key(key, 128, &c->schedule);
    if (failed) {
        wpa_aes_ctx_free((WPA_AES_CTX*)c);
        return nullptr;
    }
    return (WPA_AES_CTX*)c;
}

}  // namespace

/* ---- digests and HMAC --------------------------------------------------------------------------------------- */

void wpa_sha1_parts(size_t count, const uint8_t* const* parts, const size_t* lengths, uint8_t* out)
{
    SHA_CTX c;
    SHA1_Init(&c);
    for (size_t i = 0; i < count; i++)
        SHA1_Update(&c, parts[i], lengths[i]);
    SHA1_Final(out, &c);
    // The hash state still holds input bytes, which under HMAC include the padded key.
    OPENSSL_cleanse(&c, sizeof c);
}

void wpa_md5_parts(size_t count, const uint8_t* const* parts, const size_t* lengths, uint8_t* out)
{
    MD5_CTX c;
    MD5Init(&c);
    for (size_t i = 0; i < count; i++)
        MD5Update(&c, parts[i], lengths[i]);
    MD5Final(out, &c);
    OPENSSL_cleanse(&c, sizeof c);
}

void wpa_hmac_sha1_parts(const uint8_t* key, size_t key_length, size_t count, const uint8_t* const* parts,
                         const size_t* lengths, uint8_t* out)
{
    hmac_parts(kSha1, key, key_length, count, parts, lengths, out);
}

void wpa_hmac_md5_parts(const uint8_t* key, size_t key_length, size_t count, const uint8_t* const* parts,
                        const size_t* lengths, uint8_t* out)
{
    hmac_parts(kMd5, key, key_length, count, parts, lengths, out);
}

void wpa_hmac_sha1_buf(const uint8_t* key, size_t key_length, const uint8_t* data, size_t length, uint8_t* out)
{
    hmac_parts(kSha1, key, key_length, 1, &data, &length, out);
}

void wpa_hmac_md5_buf(const uint8_t* key, size_t key_length, const uint8_t* data, size_t length, uint8_t* out)
{
    hmac_parts(kMd5, key, key_length, 1, &data, &length, out);
}

/* ---- key derivation and the MIC ----------------------------------------------------------------------------- */

void wpa_prf_sha1(const uint8_t* key, size_t key_length, const char* label, const uint8_t* data, size_t data_length,
                  uint8_t* out, size_t out_length)
{
    const uint8_t zero = 0;
    uint8_t counter = 0;
    // The last part points at the live counter, so each pass hashes the new value without
    // rebuilding the list. The label goes in without its terminator; the separate zero byte
    // follows it.
    const uint8_t* parts[4] = {(const uint8_t*)label, &zero, data, &counter};
    const size_t lengths[4] = {std::strlen(label), 1, data_length, 1};
    uint8_t block[WPA_SHA1_LEN];
    for (size_t done = 0; done < out_length; counter++) {
        wpa_hmac_sha1_parts(key, key_length, 4, parts, lengths, block);
        // The last block is cut to fit: 64 bytes of output take 20, 20, 20 and 4 bytes, with
        // counter 0 to 3.
        const size_t take = out_length - done < WPA_SHA1_LEN ? out_length - done : WPA_SHA1_LEN;
        std::memcpy(out + done, block, take);
        done += take;
    }
    OPENSSL_cleanse(block, sizeof block);
}

void wpa_derive_ptk(const uint8_t* pmk, size_t pmk_length, const uint8_t* addr1, const uint8_t* addr2,
                    const uint8_t* nonce1, const uint8_t* nonce2, uint8_t* ptk, size_t ptk_length)
{
    // 76 bytes: smaller address, larger address, smaller nonce, larger nonce. memcmp compares as
    // unsigned bytes from the first on, so swapping the arguments of either pair gives the same
    // data.
    uint8_t data[2 * 6 + 2 * WPA_NONCE_LEN];
    const bool a = std::memcmp(addr1, addr2, 6) < 0;
    std::memcpy(data, a ? addr1 : addr2, 6);
    std::memcpy(data + 6, a ? addr2 : addr1, 6);
    const bool n = std::memcmp(nonce1, nonce2, WPA_NONCE_LEN) < 0;
    std::memcpy(data + 12, n ? nonce1 : nonce2, WPA_NONCE_LEN);
    std::memcpy(data + 12 + WPA_NONCE_LEN, n ? nonce2 : nonce1, WPA_NONCE_LEN);
    wpa_prf_sha1(pmk, pmk_length, "Pairwise key expansion", data, sizeof data, ptk, ptk_length);
}

// kck must hold at least 16 bytes and mic have room for 16.
void wpa_eapol_mic(const uint8_t* kck, uint32_t version, const uint8_t* packet, size_t length, uint8_t* mic)
{
    constexpr size_t kKck = 16;
    constexpr size_t kMic = 16;
    if (version == 1) {
        wpa_hmac_md5_buf(kck, kKck, packet, length, mic);
    } else if (version == 2) {
        // SHA-1 yields 20 bytes, so it goes through a local buffer; written straight to mic it
        // would run 4 bytes past the end.
        uint8_t full[WPA_SHA1_LEN];
        wpa_hmac_sha1_buf(kck, kKck, packet, length, full);
        std::memcpy(mic, full, kMic);
        OPENSSL_cleanse(full, sizeof full);
    }
}

/* ---- AES ------------------------------------------------------------------------------------------------------ */

WPA_AES_CTX* wpa_aes_ctx_new_enc(HW_BUS_INFO* os_handle, const uint8_t* key, size_t key_length)
{
    return new_context(os_handle, key, key_length, true);
}

WPA_AES_CTX* wpa_aes_ctx_new_dec(HW_BUS_INFO* os_handle, const uint8_t* key, size_t key_length)
{
    return new_context(os_handle, key, key_length, false);
}

void wpa_aes_enc_block(WPA_AES_CTX* ctx, const uint8_t* in, uint8_t* out)
{
    AES_encrypt(in, out, &((AesContext*)ctx)->schedule);
}

void wpa_aes_dec_block(WPA_AES_CTX* ctx, const uint8_t* in, uint8_t* out)
{
    AES_decrypt(in, out, &((AesContext*)ctx)->schedule);
}

void wpa_aes_ctx_free(WPA_AES_CTX* ctx)
{
    if (!ctx)
        return;
    // Wiped before the memory goes back to the pool, because the key can be recovered from its
    // schedule.
    OPENSSL_cleanse(ctx, sizeof(AesContext));
    NdisFreeMemory(ctx, sizeof(AesContext), 0);
}

int wpa_aes_key_wrap(HW_BUS_INFO* os_handle, const uint8_t* kek, size_t n, const uint8_t* plain, uint8_t* out)
{
    // Both failure returns come before out is written.
    if (n < 1 || n > WPA_KEY_WRAP_MAX_BLOCKS)
        return -1;
    WPA_AES_CTX* ctx = wpa_aes_ctx_new_enc(os_handle, kek, 16);
    if (!ctx)
        return -1;
    uint8_t* r = out + kWrapBlock;
    // The data blocks are worked on in place behind the slot for the integrity block. memmove lets
    // plain overlap out.
    std::memmove(r, plain, n * kWrapBlock);
    uint8_t b[WPA_AES_BLOCK];
    std::memset(b, kWrapIv, kWrapBlock);   // A
    for (size_t j = 0; j <= 5; j++) {
        for (size_t i = 1; i <= n; i++) {
            // b holds A in its first half and the current data block in its second; after
            // encryption the halves are the new A and the new block.
            std::memcpy(b + kWrapBlock, r + (i - 1) * kWrapBlock, kWrapBlock);
            wpa_aes_enc_block(ctx, b, b);
            // The step number runs on across rounds: with n = 2 it goes from 1 to 12, with n = 42
            // up to 252, so one byte is enough.
            b[kWrapBlock - 1] ^= (uint8_t)(n * j + i);
            std::memcpy(r + (i - 1) * kWrapBlock, b + kWrapBlock, kWrapBlock);
        }
    }
    std::memcpy(out, b, kWrapBlock);
    OPENSSL_cleanse(b, sizeof b);
    wpa_aes_ctx_free(ctx);
    return 0;
}

int wpa_aes_key_unwrap(HW_BUS_INFO* os_handle, const uint8_t* kek, size_t n, const uint8_t* in, uint8_t* out)
{
    if (n < 1 || n > WPA_KEY_WRAP_MAX_BLOCKS)
        return -1;
    WPA_AES_CTX* ctx = wpa_aes_ctx_new_dec(os_handle, kek, 16);
    if (!ctx)
        return -1;
    uint8_t b[WPA_AES_BLOCK];
    // A is saved before the memmove, which would overwrite it if out were the same buffer as in.
    std::memcpy(b, in, kWrapBlock);   // A
    std::memmove(out, in + kWrapBlock, n * kWrapBlock);
    // The wrap steps are undone in reverse, from step 6n down to 1. The test decrements j after
    // comparing, so the unsigned counter covers 5 to 0 and stops.
    for (size_t j = 6; j-- > 0;) {
        for (size_t i = n; i >= 1; i--) {
            // The step number is removed before decrypting, because wrapping added it after
            // encrypting.
            b[kWrapBlock - 1] ^= (uint8_t)(n * j + i);
            std::memcpy(b + kWrapBlock, out + (i - 1) * kWrapBlock, kWrapBlock);
            wpa_aes_dec_block(ctx, b, b);
            std::memcpy(out + (i - 1) * kWrapBlock, b + kWrapBlock, kWrapBlock);
        }
    }
    wpa_aes_ctx_free(ctx);
    // Differences are gathered over all 8 bytes without leaving early, so the loop does not show
    // where the first mismatch lies.
    uint8_t iv_bits = 0;
    for (size_t i = 0; i < kWrapBlock; i++)
        iv_bits |= (uint8_t)(b[i] ^ kWrapIv);
    OPENSSL_cleanse(b, sizeof b);
    if (iv_bits) {
        // A wrong key or altered input leaves unverified bytes in out; they are cleared so that a
        // caller cannot use them as a key.
        OPENSSL_cleanse(out, n * kWrapBlock);
        return -1;
    }
    return 0;
}
