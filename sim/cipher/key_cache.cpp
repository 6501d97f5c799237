/*
 * Seals and opens 802.11 frames with WEP, TKIP or CCMP, under keys decoded afresh from the
 * simulated registers for each frame, so a rewritten key counts from the next one. encrypt() is
 * told the entry index, while decrypt() finds the entry from the frame's transmitter address or
 * key id; the entry's type then selects the cipher. WEP and TKIP share the RC4 and CRC-32 helpers
 * here, TKIP adding its key mixing and Michael, and CCMP is left to sim_peers. Frames are changed
 * in place, with the cipher header expected right after the MAC header.
 */
#include "sim/cipher/key_cache.h"

#include <cstring>

#include "sim/chip/register_bus.h"
#include "sim/peers/rsn_crypto.h"

namespace sim {

namespace {

// Values of the three type bits in an entry. 2 and 5 have no cipher here and take the same default
// paths as a clear entry.
enum : uint8_t { kWep40 = 0, kWep104 = 1, kWep128 = 3, kTkip = 4, kAesCcm = 6, kClear = 7 };
constexpr size_t kWepHeader = 4, kTkipHeader = 8, kIcv = 4, kMichael = 8;

// Bitwise, least significant bit first CRC-32, starting from all ones and inverted at the end, as
// the ICV requires.
uint32_t crc32(const uint8_t* p, size_t n)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // applied without a branch.
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// XORs the keystream into data, so the same call encrypts and decrypts. The state is rebuilt per
// call, which restarts the keystream for each frame; key_len must not be 0, as it is a divisor.
void rc4(const uint8_t* key, size_t key_len, uint8_t* data, size_t n)
{
    uint8_t s[256];
    for (int i = 0; i < 256; i++)
        s[i] = (uint8_t)i;
    for (int i = 0, j = 0; i < 256; i++) {
        j = (j + s[i] + key[i % key_len]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    for (size_t k = 0, i = 0, j = 0; k < n; k++) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        data[k] ^= s[(s[i] + s[j]) & 0xFF];
    }
}

// Callers take a length of 0 as a frame whose header cannot be used.
size_t header_len(const std::vector<uint8_t>& f) { return sim_peers::frame_header_len(f.data(), f.size()); }

// Appends the ICV over the body after `start` and encrypts body and ICV.
void rc4_seal(const uint8_t* seed, size_t seed_len, std::vector<uint8_t>& f, size_t start)
{
    const uint32_t icv = crc32(f.data() + start, f.size() - start);
    for (int i = 0; i < 4; i++)
        f.push_back((uint8_t)(icv >> (8 * i)));
    // f.size() now counts the four ICV bytes, so they are encrypted with the body; data() is
    // fetched again because push_back may have moved the buffer.
    rc4(seed, seed_len, f.data() + start, f.size() - start);
}

// Decrypts body and ICV after `start` in place; false (and the frame as it
// came) when the ICV does not match.
bool rc4_open(const uint8_t* seed, size_t seed_len, std::vector<uint8_t>& f, size_t start)
{
    if (f.size() < start + kIcv)
        return false;
    // Works on a copy, since the ICV can only be checked after decryption and a mismatch must
    // leave f untouched.
    std::vector<uint8_t> plain(f.begin() + (long)start, f.end());
    rc4(seed, seed_len, plain.data(), plain.size());
    const size_t n = plain.size() - kIcv;
    const uint32_t icv = crc32(plain.data(), n);
    const uint32_t got = (uint32_t)plain[n] | (uint32_t)plain[n + 1] << 8 | (uint32_t)plain[n + 2] << 16 |
                         (uint32_t)plain[n + 3] << 24;
    if (icv != got)
        return false;
    // The length is unchanged: the decrypted ICV stays as the last four bytes.
    std::copy(plain.begin(), plain.end(), f.begin() + (long)start);
    return true;
}

/* ---- TKIP: the key mixing and Michael ------------------------------------------------------------------- */

uint8_t gmul(uint8_t a, uint8_t b)
{
    // Shift-and-add product in the AES field GF(2^8): a is doubled each round, and a bit shifted
    // out is folded back with 0x1B, so 0x80 times 2 gives 0x1B.
    uint8_t p = 0;
    while (b) {
        if (b & 1)
            p ^= a;
        a = (uint8_t)((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
        b >>= 1;
    }
    return p;
}

// The TKIP S-box: per byte x of the AES S-box, 2x in the high byte and 3x in
// the low one.
struct TkipSbox {
    uint16_t t[256];
    TkipSbox()
    {
        for (int i = 0; i < 256; i++) {
            uint8_t inv = 0;
            // Finds the multiplicative inverse by trial. 0 has none, so the loop is skipped and
            // inv stays 0.
            for (int c = 1; c < 256 && i; c++)
                if (gmul((uint8_t)i, (uint8_t)c) == 1)
                    inv = (uint8_t)c;
            uint8_t s = inv;
            // The AES affine step: the inverse XORed with its rotations by 1 to 4, then with 0x63.
            // For i = 0, s is 0x63 and the entry is 0xC6A5.
            for (int r = 1; r <= 4; r++)
                s ^= (uint8_t)((inv << r) | (inv >> (8 - r)));
            s ^= 0x63;
            t[i] = (uint16_t)(gmul(s, 2) << 8 | gmul(s, 3));
        }
    }
};

uint16_t sbox(uint16_t v)
{
    // Built once, on the first call, as the inverse search is slow.
    static const TkipSbox box;
    const uint16_t hi = box.t[v >> 8];
    // The high byte uses the same table with the result's bytes swapped, which saves a second
    // table.
    return (uint16_t)(box.t[v & 0xFF] ^ (uint16_t)(hi << 8 | hi >> 8));
}

uint16_t rotr1(uint16_t v) { return (uint16_t)((v >> 1) | (v << 15)); }

// Mixes the temporal key, transmitter address and 48-bit sequence counter into the per-frame RC4
// key. Key and address bytes are paired into little-endian 16-bit words; sealing and opening must
// feed in identical values or the ICV fails.
void tkip_rc4_key(const uint8_t tk[16], const uint8_t ta[6], uint32_t iv32, uint16_t iv16, uint8_t out[16])
{
    auto k16 = [tk](int n) { return (uint16_t)(tk[2 * n] | tk[2 * n + 1] << 8); };
    uint16_t p[6] = {(uint16_t)iv32, (uint16_t)(iv32 >> 16), (uint16_t)(ta[0] | ta[1] << 8),
                     (uint16_t)(ta[2] | ta[3] << 8), (uint16_t)(ta[4] | ta[5] << 8), 0};
    for (int i = 0; i < 8; i++) {
        // Alternates the key words: even rounds use words 0, 2, 4, 6 and odd rounds 1, 3, 5, 7.
        const int j = i & 1;   // in 16-bit words of the key
        p[0] = (uint16_t)(p[0] + sbox((uint16_t)(p[4] ^ k16(j))));
        p[1] = (uint16_t)(p[1] + sbox((uint16_t)(p[0] ^ k16(j + 2))));
        p[2] = (uint16_t)(p[2] + sbox((uint16_t)(p[1] ^ k16(j + 4))));
        p[3] = (uint16_t)(p[3] + sbox((uint16_t)(p[2] ^ k16(j + 6))));
        p[4] = (uint16_t)(p[4] + sbox((uint16_t)(p[3] ^ k16(j))) + i);
    }
    // Second phase. Up to here the result depends only on key, address and iv32; iv16 enters now
    // and makes the key differ from frame to frame.
    p[5] = (uint16_t)(p[4] + iv16);
    p[0] = (uint16_t)(p[0] + sbox((uint16_t)(p[5] ^ k16(0))));
    p[1] = (uint16_t)(p[1] + sbox((uint16_t)(p[0] ^ k16(1))));
    p[2] = (uint16_t)(p[2] + sbox((uint16_t)(p[1] ^ k16(2))));
    p[3] = (uint16_t)(p[3] + sbox((uint16_t)(p[2] ^ k16(3))));
    p[4] = (uint16_t)(p[4] + sbox((uint16_t)(p[3] ^ k16(4))));
    p[5] = (uint16_t)(p[5] + sbox((uint16_t)(p[4] ^ k16(5))));
    p[0] = (uint16_t)(p[0] + rotr1((uint16_t)(p[5] ^ k16(6))));
    p[1] = (uint16_t)(p[1] + rotr1((uint16_t)(p[0] ^ k16(7))));
    p[2] = (uint16_t)(p[2] + rotr1(p[1]));
    p[3] = (uint16_t)(p[3] + rotr1(p[2]));
    p[4] = (uint16_t)(p[4] + rotr1(p[3]));
    p[5] = (uint16_t)(p[5] + rotr1(p[4]));
    out[0] = (uint8_t)(iv16 >> 8);
    // Forcing bit 5 on and bit 7 off avoids known weak RC4 keys. An iv16 of 0x1234 gives the first
    // three bytes 12 32 34.
    out[1] = (uint8_t)(((iv16 >> 8) | 0x20) & 0x7F);
    out[2] = (uint8_t)iv16;
    out[3] = (uint8_t)((p[5] ^ k16(0)) >> 1);
    for (int i = 0; i < 6; i++) {
        out[4 + 2 * i] = (uint8_t)p[i];
        out[5 + 2 * i] = (uint8_t)(p[i] >> 8);
    }
}

// n must be 1 to 31, since a shift by 32 is undefined.
uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Michael over destination, source, priority and the body.
void michael(const uint8_t key[8], const std::vector<uint8_t>& f, size_t hdr, size_t body_at, size_t body_len,
             uint8_t out[8])
{
    const uint8_t* a1 = f.data() + 4;
    const uint8_t* a2 = f.data() + 10;
    const uint8_t* a3 = f.data() + 16;
    // The DS bits decide which address fields hold the real destination and source; with both set
    // the source is the fourth address, at offset 24.
    const bool to_ds = f[1] & 1, from_ds = f[1] & 2;
    const uint8_t* da = to_ds ? a3 : a1;
    const uint8_t* sa = from_ds ? (to_ds ? f.data() + 24 : a3) : a2;
    std::vector<uint8_t> m(da, da + 6);
    m.insert(m.end(), sa, sa + 6);
    // For a QoS data frame the priority is the low four bits of the QoS control field, taken from
    // the header's last two bytes; other frames use 0.
    m.push_back((f[0] & 0x8C) == 0x88 ? (uint8_t)(f[hdr - 2] & 0x0F) : 0);
    m.insert(m.end(), 3, 0);
    m.insert(m.end(), f.begin() + (long)body_at, f.begin() + (long)(body_at + body_len));
    // Michael's padding: 0x5A, four zeros, then zeros to a multiple of 4. A 5-byte body gives 16 +
    // 5 + 5 = 26 bytes, padded to 28, or seven words.
    m.push_back(0x5A);
    m.insert(m.end(), 4, 0);
    while (m.size() % 4)
        m.push_back(0);
    uint32_t l = (uint32_t)key[0] | key[1] << 8 | key[2] << 16 | (uint32_t)key[3] << 24;
    uint32_t r = (uint32_t)key[4] | key[5] << 8 | key[6] << 16 | (uint32_t)key[7] << 24;
    for (size_t i = 0; i < m.size(); i += 4) {
        l ^= (uint32_t)m[i] | m[i + 1] << 8 | m[i + 2] << 16 | (uint32_t)m[i + 3] << 24;
        r ^= rotl(l, 17);
        l += r;
        // Swaps the two bytes in each 16-bit half: 0x11223344 becomes 0x22114433.
        r ^= ((l & 0xFF00FF00u) >> 8) | ((l & 0x00FF00FFu) << 8);
        l += r;
        r ^= rotl(l, 3);
        l += r;
        r ^= rotl(l, 30);
        l += r;
    }
    for (int i = 0; i < 4; i++) {
        out[i] = (uint8_t)(l >> (8 * i));
        out[4 + i] = (uint8_t)(r >> (8 * i));
    }
}

// Reads the counter from the TKIP header, which stays in clear, so it works before and after
// encryption. Bytes 0 and 2 are the high and low half of iv16; byte 1 is a filler and byte 3 holds
// the key id, so both are skipped.
void tkip_seed(const uint8_t key[16], const std::vector<uint8_t>& f, size_t hdr, uint8_t seed[16])
{
    const uint8_t* h = f.data() + hdr;
    const uint16_t iv16 = (uint16_t)(h[0] << 8 | h[2]);
    const uint32_t iv32 = (uint32_t)h[4] | h[5] << 8 | h[6] << 16 | (uint32_t)h[7] << 24;
    tkip_rc4_key(key, f.data() + 10, iv32, iv16, seed);
}

}  // namespace

size_t CacheKey::key_len() const
{
    switch (type) {
    case kWep40:
        return 5;
    case kWep104:
        return 13;
    default:
        return 16;
    }
}

bool wep_seal(const uint8_t* key, size_t key_len, std::vector<uint8_t>& f)
{
    const size_t hdr = header_len(f);
    if (!hdr || f.size() < hdr + kWepHeader || key_len > 16)
        return false;
    // Three IV bytes plus a key of at most 16, the limit checked above. The header's fourth byte,
    // with the key id, is not part of the seed.
    uint8_t seed[19];
    std::memcpy(seed, f.data() + hdr, 3);
    std::memcpy(seed + 3, key, key_len);
    rc4_seal(seed, 3 + key_len, f, hdr + kWepHeader);
    return true;
}

bool wep_open(const uint8_t* key, size_t key_len, std::vector<uint8_t>& f)
{
    const size_t hdr = header_len(f);
    // Header and ICV must both fit; an empty body is accepted.
    if (!hdr || f.size() < hdr + kWepHeader + kIcv || key_len > 16)
        return false;
    uint8_t seed[19];
    std::memcpy(seed, f.data() + hdr, 3);
    std::memcpy(seed + 3, key, key_len);
    return rc4_open(seed, 3 + key_len, f, hdr + kWepHeader);
}

bool tkip_seal(const uint8_t key[16], const uint8_t mic_key[8], std::vector<uint8_t>& f)
{
    const size_t hdr = header_len(f);
    if (!hdr || f.size() < hdr + kTkipHeader)
        return false;
    const size_t body = hdr + kTkipHeader;
    uint8_t mic[kMichael];
    // The MIC goes in before the ICV, so that the ICV covers it and both are encrypted. A 24-byte
    // header, 8-byte TKIP header and 100-byte body grow from 132 to 144 bytes.
    michael(mic_key, f, hdr, body, f.size() - body, mic);
    f.insert(f.end(), mic, mic + kMichael);
    uint8_t seed[16];
    tkip_seed(key, f, hdr, seed);
    rc4_seal(seed, sizeof seed, f, body);
    return true;
}

KeyCacheRx tkip_open(const uint8_t key[16], const uint8_t mic_key[8], std::vector<uint8_t>& f)
{
    const size_t hdr = header_len(f);
    if (!hdr || f.size() < hdr + kTkipHeader + kMichael + kIcv)
        return kRxDecryptError;
    const size_t body = hdr + kTkipHeader;
    uint8_t seed[16];
    tkip_seed(key, f, hdr, seed);
    std::vector<uint8_t> g = f;
    if (!rc4_open(seed, sizeof seed, g, body))
        return kRxDecryptError;
    uint8_t mic[kMichael];
    // Length of the body alone: for a 144-byte frame with a 24-byte header, 144 - 32 - 8 - 4 =
    // 100. The size check above keeps this from wrapping.
    const size_t len = g.size() - body - kMichael - kIcv;
    michael(mic_key, g, hdr, body, len, mic);
    f = g;   // decrypted either way: the driver looks at a failing frame's MIC itself
    return std::memcmp(mic, g.data() + body + len, kMichael) == 0 ? kRxOpened : kRxMicError;
}

CacheKey KeyCache::entry(uint32_t index) const
{
    CacheKey k;
    // Out of range yields the default entry: clear and not valid.
    if (index >= kEntries)
        return k;
    const uint32_t at = kBase + 32 * index;
    uint32_t w[8];
    for (int i = 0; i < 8; i++)
        w[i] = bus_.peek(at + 4 * i);
    // The key words hold 4, 2, 4, 2 and 4 bytes; the upper halves of the second and fourth are
    // ignored.
    const uint8_t bytes[16] = {(uint8_t)w[0], (uint8_t)(w[0] >> 8), (uint8_t)(w[0] >> 16), (uint8_t)(w[0] >> 24),
                               (uint8_t)w[1], (uint8_t)(w[1] >> 8),
                               (uint8_t)w[2], (uint8_t)(w[2] >> 8), (uint8_t)(w[2] >> 16), (uint8_t)(w[2] >> 24),
                               (uint8_t)w[3], (uint8_t)(w[3] >> 8),
                               (uint8_t)w[4], (uint8_t)(w[4] >> 8), (uint8_t)(w[4] >> 16), (uint8_t)(w[4] >> 24)};
    std::memcpy(k.key, bytes, sizeof k.key);
    k.type = w[5] & 7;
    k.valid = (w[7] >> 15) & 1;
    // Undoes the right shift: w[6] supplies address bits 1-32 and w[7] bits 33-47. Bit 0, the
    // group bit, is not stored and reads as 0, so w[6] = 1 gives a first byte of 02.
    const uint64_t mac = ((uint64_t)(w[7] & 0x7FFF) << 33) | ((uint64_t)w[6] << 1);
    for (int i = 0; i < 6; i++)
        k.mac[i] = (uint8_t)(mac >> (8 * i));
    // Only entries 0-63 have a partner for the Michael keys; a TKIP entry above that keeps zero
    // MIC keys.
    if (k.type == kTkip && index + kMicEntryOffset < kEntries) {
        const uint32_t m = kBase + 32 * (index + kMicEntryOffset);
        const uint32_t r0 = bus_.peek(m), t23 = bus_.peek(m + 4), r4 = bus_.peek(m + 8), t01 = bus_.peek(m + 12),
                       t4 = bus_.peek(m + 16);
        for (int i = 0; i < 4; i++) {
            k.rx_mic[i] = (uint8_t)(r0 >> (8 * i));
            k.rx_mic[4 + i] = (uint8_t)(r4 >> (8 * i));
        }
        // Any non-zero transmit word marks the combined layout; otherwise the receive key serves
        // both directions.
        if (t23 | t01 | t4) {
            // The combined layout: the transmit key split around the receive one.
            const uint8_t tx[8] = {(uint8_t)t01, (uint8_t)(t01 >> 8), (uint8_t)t23, (uint8_t)(t23 >> 8),
                                   (uint8_t)t4, (uint8_t)(t4 >> 8), (uint8_t)(t4 >> 16), (uint8_t)(t4 >> 24)};
            std::memcpy(k.tx_mic, tx, 8);
        } else {
            std::memcpy(k.tx_mic, k.rx_mic, 8);
        }
    }
    return k;
}

bool KeyCache::encrypt(uint32_t index, std::vector<uint8_t>& frame) const
{
    // The valid bit only gates the receive search: an access point's group
    // key carries a group address and is never valid, yet sends.
    const CacheKey k = entry(index);
    if (frame.size() < 2 || !(frame[1] & 0x40))
        return false;   // only a frame marked protected is encrypted
    switch (k.type) {
    case kWep40:
    case kWep104:
    case kWep128:
        return wep_seal(k.key, k.key_len(), frame);
    case kTkip:
        return tkip_seal(k.key, k.tx_mic, frame);
    case kAesCcm: {
        // Sealed in a copy, so a failure leaves the caller's frame unchanged.
        sim_peers::Bytes f(frame.begin(), frame.end());
        if (!sim_peers::ccmp_seal(sim_peers::Bytes(k.key, k.key + 16), f))
            return false;
        frame.assign(f.begin(), f.end());
        return true;
    }
    default:
        return false;
    }
}

KeyCacheRxResult KeyCache::decrypt(std::vector<uint8_t>& frame) const
{
    KeyCacheRxResult out;
    const size_t hdr = header_len(frame);
    // Leaves the result at not protected with index -1. The four bytes are needed because the key
    // id sits in the fourth byte of the cipher header.
    if (!hdr || !(frame[1] & 0x40) || frame.size() < hdr + 4)
        return out;
    const uint8_t* ta = frame.data() + 10;
    const bool group = frame[4] & 1;
    // The key id is the top two bits: 0x80 gives entry 2.
    const uint32_t key_id = frame[hdr + 3] >> 6;
    int found = -1;
    CacheKey k;
    if (group) {
        k = entry(key_id);
        const bool no_mac = std::memcmp(k.mac, "\0\0\0\0\0\0", 6) == 0;
        if (k.valid && (no_mac || std::memcmp(k.mac, ta, 6) == 0))
            found = (int)key_id;
    } else {
        // The lowest matching index wins, and the loop stops at once so that k still holds that
        // entry. Only the valid bit and address are compared, not the type.
        for (uint32_t i = 0; i < kEntries && found < 0; i++) {
            k = entry(i);
            if (k.valid && std::memcmp(k.mac, ta, 6) == 0)
                found = (int)i;
        }
    }
    if (found < 0) {
        out.outcome = kRxKeyMiss;
        return out;
    }
    out.key_index = found;
    // Assumed opened; the cipher cases below replace it on failure, while key_index still names
    // the entry used.
    out.outcome = kRxOpened;
    switch (k.type) {
    case kWep40:
    case kWep104:
    case kWep128:
        if (!wep_open(k.key, k.key_len(), frame))
            out.outcome = kRxDecryptError;
        break;
    case kTkip:
        // On a MIC error the frame has been replaced by its decrypted form; on a decryption error
        // it is unchanged.
        out.outcome = tkip_open(k.key, k.rx_mic, frame);
        break;
    case kAesCcm: {
        sim_peers::Bytes f(frame.begin(), frame.end());
        if (sim_peers::ccmp_open(sim_peers::Bytes(k.key, k.key + 16), f))
            frame.assign(f.begin(), f.end());
        else
            out.outcome = kRxDecryptError;
        break;
    }
    default:
        break;   // a clear entry: the frame goes up as it came
    }
    return out;
}

}  // namespace sim
