/*
 * Derives WPA2 keys and protects whole 802.11 frames with them through OpenSSL. Key material flows
 * from the passphrase to the PSK, then through prf_sha1, a loop over hmac_sha1, to the parts
 * derive_ptk cuts out. For CCMP, ccmp_encrypt lays out the header and packet number and passes the
 * frame to ccmp_seal, while ccmp_decrypt works on a copy through ccmp_open; both in-place
 * functions get their inputs from ccm_inputs and run ccm. The packet number is read back from the
 * frame itself, so the CCMP header must be in place before sealing. Group management frames take a
 * separate path through bip_mic and aes_cmac. No state is kept between calls.
 */
#include "sim/peers/rsn_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace sim_peers {

namespace {

constexpr size_t kCcmpHeaderLen = 8;
constexpr size_t kCcmpMicLen = 8;
constexpr uint8_t kFcProtected = 0x40;   // frame control byte 1
constexpr uint8_t kExtIv = 0x20;         // CCMP header byte 3

bool is_data(const uint8_t* f) { return (f[0] & 0x0C) == 0x08; }
bool is_mgmt(const uint8_t* f) { return (f[0] & 0x0C) == 0x00; }
// The top bit means QoS on data frames alone: 0x88 is QoS data, but 0x80 is a beacon.
bool is_qos_data(const uint8_t* f) { return is_data(f) && (f[0] & 0x80); }
bool four_addresses(const uint8_t* f) { return is_data(f) && (f[1] & 0x03) == 0x03; }

// Additional authentication data and nonce of a frame whose MAC header is
// hdr bytes long.
void ccm_inputs(const uint8_t* f, size_t hdr, uint64_t pn, Bytes* aad, uint8_t nonce[13])
{
    aad->clear();
    uint8_t fc0 = f[0], fc1 = f[1];
    // Bit 7, the QoS flag, survives the mask: 0xC8 becomes 0x88.
    if (is_data(f))
        fc0 &= 0x8F;                        // subtype bits 4-6 masked
    // Retransmission may change these bits, and a MIC covering them would then fail. Protected is
    // forced on, so sealing and opening agree even if the caller has not set it yet.
    fc1 = (uint8_t)((fc1 & ~0x38) | kFcProtected);   // retry, power management, more data masked
    if (is_qos_data(f))
        fc1 &= 0x7F;                        // the order bit of a QoS data frame masked
    aad->push_back(fc0);
    aad->push_back(fc1);
    // Starting at byte 4 leaves out the duration field in bytes 2 and 3, which the MIC does not
    // cover.
    aad->insert(aad->end(), f + 4, f + 22);   // addresses 1-3
    aad->push_back(f[22] & 0x0F);             // fragment number only
    aad->push_back(0);
    size_t off = 24;
    // A fourth address pushes the QoS control field from byte 24 to byte 30. The data comes to 22
    // bytes for a plain header and 30 for four addresses with QoS.
    if (four_addresses(f)) {
        aad->insert(aad->end(), f + 24, f + 30);
        off = 30;
    }
    uint8_t priority = 0;
    if (is_qos_data(f)) {
        priority = f[off] & 0x0F;
        aad->push_back(priority);
        aad->push_back(0);
    }
    (void)hdr;
    // The TID fills the low four bits and bit 4 marks a management frame, so the nonce differs
    // between them even at the same packet number.
    nonce[0] = (uint8_t)(priority | (is_mgmt(f) ? 0x10 : 0));
    std::memcpy(nonce + 1, f + 10, 6);   // address 2
    // Most significant byte first, the reverse of the order in the CCMP header: packet number 1
    // sets nonce[12] to 1.
    for (int i = 0; i < 6; i++)
        nonce[7 + i] = (uint8_t)(pn >> (8 * (5 - i)));
}

bool ccm(bool encrypt, const Bytes& tk, const uint8_t nonce[13], const Bytes& aad, const uint8_t* in, size_t len,
         uint8_t* out, uint8_t tag[8])
{
    // OpenSSL gets the key as a bare pointer and reads 16 bytes, so the length has to be checked
    // here.
    if (tk.size() != 16)
        return false;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (!c)
        return false;
    int n = 0;
    // The nonce and tag lengths must be set before the key and nonce are loaded below. Decryption
    // hands over the expected tag at this point, encryption just its length.
    bool ok = (encrypt ? EVP_EncryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr)
                       : EVP_DecryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 8, encrypt ? nullptr : tag) == 1;
    // CCM encodes the message length in its first block, so the total length is announced before
    // the additional data, and that before the text.
    if (ok && encrypt)
        ok = EVP_EncryptInit_ex(c, nullptr, nullptr, tk.data(), nonce) == 1 &&
             EVP_EncryptUpdate(c, nullptr, &n, nullptr, (int)len) == 1 &&
             EVP_EncryptUpdate(c, nullptr, &n, aad.data(), (int)aad.size()) == 1 &&
             EVP_EncryptUpdate(c, out, &n, in, (int)len) == 1 && EVP_EncryptFinal_ex(c, out + n, &n) == 1 &&
             EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 8, tag) == 1;
    else if (ok)
        // CCM decryption checks the tag in the update that carries the text.
        ok = EVP_DecryptInit_ex(c, nullptr, nullptr, tk.data(), nonce) == 1 &&
             EVP_DecryptUpdate(c, nullptr, &n, nullptr, (int)len) == 1 &&
             EVP_DecryptUpdate(c, nullptr, &n, aad.data(), (int)aad.size()) == 1 &&
             EVP_DecryptUpdate(c, out, &n, in, (int)len) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok;
}

bool wrap(bool forward, const Bytes& kek, const Bytes& in, Bytes* out)
{
    // Wrapped text is one block longer than its plaintext, hence the larger minimum for
    // unwrapping.
    if (kek.size() != 16 || in.size() % 8 || in.size() < (forward ? 16u : 24u))
        return false;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (!c)
        return false;
    // OpenSSL refuses wrap modes through the EVP interface unless this flag is set.
    EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // Room for the extra block: wrapping 16 bytes gives 24, unwrapping 24 gives 16, and the resize
    // below trims to what was written.
    Bytes buf(in.size() + 8);
    int n = 0, m = 0;
    bool ok = EVP_CipherInit_ex(c, EVP_aes_128_wrap(), nullptr, kek.data(), nullptr, forward ? 1 : 0) == 1 &&
              EVP_CipherUpdate(c, buf.data(), &n, in.data(), (int)in.size()) == 1 &&
              EVP_CipherFinal_ex(c, buf.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok)
        return false;
    buf.resize((size_t)(n + m));
    *out = buf;
    return true;
}

}  // namespace

Bytes psk_from_passphrase(const std::string& passphrase, const std::string& ssid)
{
    Bytes psk(32);
    PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), (int)passphrase.size(), (const unsigned char*)ssid.data(),
                           (int)ssid.size(), 4096, (int)psk.size(), psk.data());
    return psk;
}

Bytes hmac_sha1(const Bytes& key, const uint8_t* data, size_t len)
{
    Bytes out(20);
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), (int)key.size(), data, len, out.data(), &n);
    out.resize(n);
    return out;
}

Bytes prf_sha1(const Bytes& key, const std::string& label, const Bytes& data, size_t len)
{
    Bytes out;
    Bytes in(label.begin(), label.end());
    // A zero byte ends the label; the last byte pushed is the block counter, overwritten in each
    // round.
    in.push_back(0);
    in.insert(in.end(), data.begin(), data.end());
    in.push_back(0);
    // Each round yields 20 bytes, so 48 bytes take three rounds and the surplus 12 are cut off.
    // The one-byte counter limits len to 256 blocks, 5120 bytes.
    for (uint8_t i = 0; out.size() < len; i++) {
        in.back() = i;
        const Bytes block = hmac_sha1(key, in.data(), in.size());
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(len);
    return out;
}

bool aes_key_wrap(const Bytes& kek, const Bytes& plain, Bytes* wrapped) { return wrap(true, kek, plain, wrapped); }

bool aes_key_unwrap(const Bytes& kek, const Bytes& wrapped, Bytes* plain) { return wrap(false, kek, wrapped, plain); }

Bytes random_bytes(size_t len)
{
    Bytes out(len);
    // A failing generator ends the process, so no caller goes on with an all-zero buffer as its
    // nonce or key.
    if (len && RAND_bytes(out.data(), (int)len) != 1)
        std::abort();
    return out;
}

Ptk derive_ptk(const Bytes& pmk, const Mac& aa, const Mac& spa, const Bytes& anonce, const Bytes& snonce)
{
    Bytes data;
    // Sorting the addresses, and the nonces below, gives both ends the same input whichever of
    // them computes it.
    const bool a_first = std::lexicographical_compare(aa.begin(), aa.end(), spa.begin(), spa.end());
    const Mac& lo = a_first ? aa : spa;
    const Mac& hi = a_first ? spa : aa;
    data.insert(data.end(), lo.begin(), lo.end());
    data.insert(data.end(), hi.begin(), hi.end());
    const bool an_first = std::lexicographical_compare(anonce.begin(), anonce.end(), snonce.begin(), snonce.end());
    const Bytes& nlo = an_first ? anonce : snonce;
    const Bytes& nhi = an_first ? snonce : anonce;
    data.insert(data.end(), nlo.begin(), nlo.end());
    data.insert(data.end(), nhi.begin(), nhi.end());
    const Bytes k = prf_sha1(pmk, "Pairwise key expansion", data, 48);
    Ptk p;
    p.kck.assign(k.begin(), k.begin() + 16);
    p.kek.assign(k.begin() + 16, k.begin() + 32);
    p.tk.assign(k.begin() + 32, k.end());
    return p;
}

Bytes rsn_element(uint16_t caps)
{
    // The length 20 counts what follows it: 2 + 4 + 6 + 6 + 2. Capabilities go low byte first, so
    // 0x80 becomes 80 00.
    return {48, 20,
            1, 0,                     // version
            0x00, 0x0F, 0xAC, 4,      // group: CCMP
            1, 0, 0x00, 0x0F, 0xAC, 4,   // one pairwise: CCMP
            1, 0, 0x00, 0x0F, 0xAC, 2,   // one key management: PSK
            (uint8_t)caps, (uint8_t)(caps >> 8)};
}

namespace {

// Element id and length, 2 bytes of key id, 6 of IPN and 8 of MIC.
constexpr size_t kMmieLen = 18;

// AES-128-CMAC of the masked header (frame control without retry, power
// management and more data; the three addresses) and the body, the MMIE's
// MIC field zero, cut to 64 bits.
Bytes bip_mic(const Bytes& igtk, const Bytes& frame)
{
    // The frame must already end in its MMIE. Duration and sequence control (bytes 2-3 and 22-23)
    // are left out.
    Bytes m = {frame[0], (uint8_t)(frame[1] & ~0x38)};
    m.insert(m.end(), frame.begin() + 4, frame.begin() + 22);
    m.insert(m.end(), frame.begin() + 24, frame.end() - 8);
    m.insert(m.end(), 8, 0);
    const Bytes tag = aes_cmac(igtk, m);
    // An empty tag, as from a key of the wrong size, stays empty, so callers must test the size
    // before using the MIC.
    return tag.size() == 16 ? Bytes(tag.begin(), tag.begin() + 8) : Bytes();
}

}  // namespace

Bytes aes_cmac(const Bytes& key, const Bytes& data)
{
    uint8_t tag[16] = {};
    size_t tag_len = 0;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // A writable array because the parameter constructor takes a non-const pointer; length 0 makes
    // it measure the string itself.
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0), OSSL_PARAM_construct_end()};
    // The chain stops at a null context, and both free calls below accept null.
    const bool ok = ctx && key.size() == 16 && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
                    EVP_MAC_final(ctx, tag, &tag_len, sizeof tag) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return ok ? Bytes(tag, tag + 16) : Bytes();
}

Bytes with_mmie(const Bytes& igtk, uint16_t key_id, uint64_t ipn, const Bytes& frame)
{
    Bytes f = frame;
    f.insert(f.end(), {76, 16, (uint8_t)key_id, (uint8_t)(key_id >> 8)});
    // The IPN goes least significant byte first.
    for (int i = 0; i < 6; i++)
        f.push_back((uint8_t)(ipn >> (8 * i)));
    f.insert(f.end(), 8, 0);
    // The MIC covers the key id and IPN too, so it is computed once the element is complete. With
    // a key that is not 16 bytes the MIC field stays zero.
    const Bytes mic = bip_mic(igtk, f);
    if (mic.size() == 8)
        std::copy(mic.begin(), mic.end(), f.end() - 8);
    return f;
}

bool mmie_ok(const Bytes& igtk, const Bytes& frame)
{
    // The size test comes first so that indexing back from the end stays inside the frame.
    if (frame.size() < 24 + kMmieLen || frame[frame.size() - kMmieLen] != 76 ||
        frame[frame.size() - kMmieLen + 1] != 16)
        return false;
    const Bytes mic = bip_mic(igtk, frame);
    // The size test matters: comparing an empty MIC would succeed without looking at a single
    // byte.
    return mic.size() == 8 && std::equal(mic.begin(), mic.end(), frame.end() - 8);
}

size_t frame_header_len(const uint8_t* f, size_t len)
{
    // This also covers the reads of the two frame control bytes below.
    if (len < 24)
        return 0;
    size_t hdr = 0;
    if (is_mgmt(f))
        hdr = 24;
    else if (is_data(f))
        hdr = 24 + (four_addresses(f) ? 6 : 0) + (is_qos_data(f) ? 2 : 0);
    // Control frames match neither branch and keep 0. A QoS frame with four addresses needs 32
    // bytes.
    return hdr <= len ? hdr : 0;
}

bool ccmp_seal(const Bytes& tk, Bytes& frame)
{
    // The Protected bit is left to the caller; ccmp_open refuses a frame without it.
    const size_t hdr = frame_header_len(frame.data(), frame.size());
    if (!hdr || frame.size() < hdr + kCcmpHeaderLen)
        return false;
    uint64_t pn = 0;
    ccmp_header(frame, &pn, nullptr);
    Bytes aad;
    uint8_t nonce[13];
    ccm_inputs(frame.data(), hdr, pn, &aad, nonce);
    const size_t off = hdr + kCcmpHeaderLen;
    const size_t body = frame.size() - off;
    // The body is copied because the resize may move the buffer and the ciphertext is written over
    // the same place. If ccm then fails, the frame has already grown by 8 bytes.
    const Bytes plain(frame.begin() + (long)off, frame.end());
    frame.resize(frame.size() + kCcmpMicLen);
    return ccm(true, tk, nonce, aad, plain.data(), body, frame.data() + off, frame.data() + off + body);
}

Bytes ccmp_encrypt(const Bytes& tk, uint64_t pn, uint8_t key_id, const Bytes& frame)
{
    const size_t hdr = frame_header_len(frame.data(), frame.size());
    if (!hdr)
        return {};
    Bytes out(frame.begin(), frame.begin() + (long)hdr);
    out[1] |= kFcProtected;
    // The packet number is split around a zero byte and the flag byte: 0x010203040506 with key id
    // 1 gives 06 05 00 60 04 03 02 01.
    const uint8_t ccmp[kCcmpHeaderLen] = {(uint8_t)pn, (uint8_t)(pn >> 8), 0, (uint8_t)(kExtIv | (key_id & 3) << 6),
                                          (uint8_t)(pn >> 16), (uint8_t)(pn >> 24), (uint8_t)(pn >> 32),
                                          (uint8_t)(pn >> 40)};
    out.insert(out.end(), ccmp, ccmp + kCcmpHeaderLen);
    out.insert(out.end(), frame.begin() + (long)hdr, frame.end());
    if (!ccmp_seal(tk, out))
        return {};
    return out;
}

bool ccmp_header(const Bytes& frame, uint64_t* pn, uint8_t* key_id)
{
    const size_t hdr = frame_header_len(frame.data(), frame.size());
    if (!hdr || frame.size() < hdr + kCcmpHeaderLen)
        return false;
    const uint8_t* h = frame.data() + hdr;
    // Undoes the layout of ccmp_encrypt, skipping bytes 2 and 3.
    if (pn)
        *pn = (uint64_t)h[0] | (uint64_t)h[1] << 8 | (uint64_t)h[4] << 16 | (uint64_t)h[5] << 24 |
              (uint64_t)h[6] << 32 | (uint64_t)h[7] << 40;
    if (key_id)
        *key_id = h[3] >> 6;
    return true;
}

bool ccmp_open(const Bytes& tk, Bytes& frame)
{
    const size_t hdr = frame_header_len(frame.data(), frame.size());
    if (!hdr || frame.size() < hdr + kCcmpHeaderLen + kCcmpMicLen || !(frame[1] & kFcProtected) ||
        !(frame[hdr + 3] & kExtIv))
        return false;
    uint64_t pn = 0;
    ccmp_header(frame, &pn, nullptr);
    Bytes aad;
    uint8_t nonce[13];
    ccm_inputs(frame.data(), hdr, pn, &aad, nonce);
    const size_t off = hdr + kCcmpHeaderLen;
    const size_t body = frame.size() - off - kCcmpMicLen;
    // Decrypting into a separate buffer keeps unverified text out of the frame, which changes
    // after the MIC matched.
    Bytes plain(body);
    uint8_t tag[kCcmpMicLen];
    std::memcpy(tag, frame.data() + off + body, kCcmpMicLen);
    if (!ccm(false, tk, nonce, aad, frame.data() + off, body, plain.data(), tag))
        return false;
    std::copy(plain.begin(), plain.end(), frame.begin() + (long)off);
    return true;
}

bool ccmp_decrypt(const Bytes& tk, const Bytes& frame, Bytes* plain, uint64_t* pn, uint8_t* key_id)
{
    Bytes f = frame;
    if (!ccmp_open(tk, f))
        return false;
    const size_t hdr = frame_header_len(f.data(), f.size());
    // The packet number and key id are written after the MIC verified, so a failed call leaves the
    // caller's values alone.
    ccmp_header(f, pn, key_id);
    if (plain) {
        // Rebuilds the frame as it was before encryption: the CCMP header and MIC are dropped and
        // the Protected bit cleared.
        plain->assign(f.begin(), f.begin() + (long)hdr);
        (*plain)[1] &= (uint8_t)~kFcProtected;
        plain->insert(plain->end(), f.begin() + (long)(hdr + kCcmpHeaderLen), f.end() - (long)kCcmpMicLen);
    }
    return true;
}

}  // namespace sim_peers
