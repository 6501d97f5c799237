/*
 * Derives the fast transition keys and reads and writes the elements that carry them. Each level
 * feeds the next: ft_pmk_r0 turns the PSK into PMK-R0, ft_pmk_r1 binds that to a target, and
 * ft_ptk adds both nonces to give the session keys; each level also yields a 16-byte name that
 * identifies a key without revealing it. The element functions work on whole elements, id and
 * length included, because ft_mic covers those bytes too. The functions keep no state between
 * calls, and the readers check lengths before they touch a field.
 */
#include "sim/peers/ft_keys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>

namespace sim_peers {

namespace {

constexpr uint8_t kIeRsn = 48;
constexpr size_t kFteFixed = 2 + 16 + 32 + 32;   // MIC Control, MIC, ANonce, SNonce
constexpr uint8_t kSubR1kh = 1, kSubGtk = 2, kSubR0kh = 3;
constexpr size_t kGtkSubFixed = 2 + 1 + 8;        // key info, key length, RSC
constexpr size_t kR0khMax = 48;
const uint8_t kOui[3] = {0x00, 0x0F, 0xAC};

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
void append(Bytes& b, const Mac& m) { b.insert(b.end(), m.begin(), m.end()); }
void append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// Keeps the first 16 of the 32 digest bytes, the length of a key name.
Bytes sha256_128(const Bytes& data)
{
    uint8_t md[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), md);
    return Bytes(md, md + 16);
}

void put_suite(Bytes& b, uint8_t type)
{
    b.insert(b.end(), kOui, kOui + 3);
    b.push_back(type);
}

// The RSN element's key management suites and PMKIDs: offsets past the
// ciphers; false when malformed.
bool rsn_akm_at(const uint8_t* ie, size_t len, size_t* akm_count_at)
{
    // The smallest body accepted is 8 bytes: version, group cipher and the pairwise count. That
    // makes the count read at offset 8 lie inside the element.
    if (len < 2 || ie[0] != kIeRsn || (size_t)ie[1] + 2 > len || ie[1] < 2 + 4 + 2)
        return false;
    const size_t end = 2 + (size_t)ie[1];
    size_t at = 2 + 2 + 4;   // version, group cipher
    const size_t pairwise = (size_t)(ie[at] | ie[at + 1] << 8);
    // The count comes from the frame and may be as large as 65535, so the new offset is checked
    // against the end before it is used.
    at += 2 + 4 * pairwise;
    if (at + 2 > end)
        return false;
    *akm_count_at = at;
    const size_t akms = (size_t)(ie[at] | ie[at + 1] << 8);
    return at + 2 + 4 * akms <= end;
}

}  // namespace

Bytes hmac_sha256(const Bytes& key, const Bytes& data)
{
    Bytes out(32);
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), (int)key.size(), data.data(), data.size(), out.data(), &n);
    return out;
}

Bytes kdf_sha256(const Bytes& key, const std::string& label, const Bytes& context, size_t bits)
{
    Bytes out;
    // Each round adds 32 bytes and the counter starts at 1. For 384 bits two rounds give 64 bytes,
    // which the resize below cuts to 48.
    for (uint16_t i = 1; out.size() * 8 < bits; i++) {
        Bytes in = {(uint8_t)i, (uint8_t)(i >> 8)};
        append(in, label);
        append(in, context);
        // The requested length is part of the hashed input, so a shorter output is not a prefix of
        // a longer one made from the same key and context.
        in.push_back((uint8_t)bits);
        in.push_back((uint8_t)(bits >> 8));
        append(out, hmac_sha256(key, in));
    }
    out.resize(bits / 8);
    return out;
}

FtPmkR0 ft_pmk_r0(const Bytes& xxkey, const std::string& ssid, uint16_t mdid, const Bytes& r0kh_id, const Mac& s0kh_id)
{
    // The SSID and holder name vary in length, so each is preceded by its own length byte; without
    // it, different pairs could run together into the same context.
    Bytes context = {(uint8_t)ssid.size()};
    append(context, ssid);
    context.push_back((uint8_t)mdid);
    context.push_back((uint8_t)(mdid >> 8));
    context.push_back((uint8_t)r0kh_id.size());
    append(context, r0kh_id);
    append(context, s0kh_id);
    const Bytes data = kdf_sha256(xxkey, "FT-R0", context, 384);
    FtPmkR0 r0;
    r0.key.assign(data.begin(), data.begin() + 32);
    Bytes salted;
    append(salted, std::string("FT-R0N"));
    // The last 16 of the 48 derived bytes act as a salt for the name and are not part of the key.
    salted.insert(salted.end(), data.begin() + 32, data.end());
    r0.name = sha256_128(salted);
    return r0;
}

FtPmkR1 ft_pmk_r1(const FtPmkR0& r0, const Mac& r1kh_id, const Mac& s1kh_id)
{
    Bytes context;
    append(context, r1kh_id);
    append(context, s1kh_id);
    FtPmkR1 r1;
    r1.key = kdf_sha256(r0.key, "FT-R1", context, 256);
    Bytes named;
    append(named, std::string("FT-R1N"));
    append(named, r0.name);
    append(named, context);
    r1.name = sha256_128(named);
    return r1;
}

FtPtk ft_ptk(const FtPmkR1& r1, const Bytes& snonce, const Bytes& anonce, const Mac& bssid, const Mac& sta)
{
    // The order is SNonce, ANonce, BSSID, station address. Both sides must use it exactly, as any
    // swap gives different keys.
    Bytes context = snonce;
    append(context, anonce);
    append(context, bssid);
    append(context, sta);
    const Bytes k = kdf_sha256(r1.key, "FT-PTK", context, 384);
    FtPtk p;
    // The 48 bytes split evenly: 0-15 are the KCK for the MIC, 16-31 the KEK for wrapping the
    // group key, and 32-47 the TK for data.
    p.ptk.kck.assign(k.begin(), k.begin() + 16);
    p.ptk.kek.assign(k.begin() + 16, k.begin() + 32);
    p.ptk.tk.assign(k.begin() + 32, k.end());
    Bytes named = r1.name;
    append(named, std::string("FT-PTKN"));
    append(named, context);
    p.name = sha256_128(named);
    return p;
}

Bytes rsn_element_ft(bool with_psk, const Bytes& pmkid, uint16_t caps)
{
    Bytes b = {kIeRsn, 0, 1, 0};
    put_suite(b, 4);                  // group: CCMP
    b.insert(b.end(), {1, 0});
    put_suite(b, 4);                  // pairwise: CCMP
    b.insert(b.end(), {(uint8_t)(with_psk ? 2 : 1), 0});
    if (with_psk)
        put_suite(b, 2);
    put_suite(b, kAkmFtPsk);
    b.push_back((uint8_t)caps);
    b.push_back((uint8_t)(caps >> 8));
    // The PMKID count is written only along with a PMKID; without one the element ends after the
    // capabilities.
    if (!pmkid.empty()) {
        b.insert(b.end(), {1, 0});
        append(b, pmkid);
    }
    // The length is filled in last, when the size is known: one key management suite gives 20, and
    // a 16-byte PMKID raises that to 38.
    b[1] = (uint8_t)(b.size() - 2);
    return b;
}

bool rsn_pmkid(const uint8_t* ie, size_t len, Bytes* pmkid)
{
    size_t at = 0;
    if (!rsn_akm_at(ie, len, &at))
        return false;
    const size_t end = 2 + (size_t)ie[1];
    // With one pairwise and one key management suite the count is at offset 14, so this moves to
    // 14 + 6 + 2 = 22, and the PMKID occupies 24-39.
    at += 2 + 4 * (size_t)(ie[at] | ie[at + 1] << 8) + 2;   // suites, capabilities
    if (at + 2 > end)
        return false;
    const size_t count = (size_t)(ie[at] | ie[at + 1] << 8);
    // Only the first PMKID is returned, even if the count is higher.
    if (count == 0 || at + 2 + kPmkNameLen > end)
        return false;
    pmkid->assign(ie + at + 2, ie + at + 2 + kPmkNameLen);
    return true;
}

bool rsn_has_ft_psk(const uint8_t* ie, size_t len)
{
    size_t at = 0;
    if (!rsn_akm_at(ie, len, &at))
        return false;
    // rsn_akm_at has already checked that this many suites fit, so the loop needs no bounds test
    // of its own.
    const size_t akms = (size_t)(ie[at] | ie[at + 1] << 8);
    for (size_t i = 0; i < akms; i++) {
        const uint8_t* s = ie + at + 2 + 4 * i;
        if (std::equal(kOui, kOui + 3, s) && s[3] == kAkmFtPsk)
            return true;
    }
    return false;
}

Bytes fte_build(const Fte& f)
{
    // The MIC and nonces are appended as they are and must be 16, 32 and 32 bytes long, because
    // fte_parse and ft_mic rely on fixed offsets.
    Bytes b = {kIeFastTransition, 0, 0, f.element_count};
    append(b, f.mic);
    append(b, f.anonce);
    append(b, f.snonce);
    if (f.has_r1kh) {
        b.insert(b.end(), {kSubR1kh, 6});
        append(b, f.r1kh_id);
    }
    if (!f.gtk.empty()) {
        b.insert(b.end(), {kSubGtk, (uint8_t)f.gtk.size()});
        append(b, f.gtk);
    }
    if (!f.r0kh_id.empty()) {
        b.insert(b.end(), {kSubR0kh, (uint8_t)f.r0kh_id.size()});
        append(b, f.r0kh_id);
    }
    // The length has to fit one byte. With a 16-byte group key and a 48-byte holder name it is 82
    // + 8 + 37 + 50 = 177.
    b[1] = (uint8_t)(b.size() - 2);
    return b;
}

bool fte_parse(const uint8_t* ie, size_t len, Fte* out)
{
    if (len < 2 || ie[0] != kIeFastTransition || (size_t)ie[1] + 2 > len || ie[1] < kFteFixed)
        return false;
    const uint8_t* p = ie + 2;
    const size_t end = ie[1];
    Fte f;
    f.element_count = p[1];
    f.mic.assign(p + 2, p + 18);
    f.anonce.assign(p + 18, p + 50);
    f.snonce.assign(p + 50, p + 82);
    for (size_t at = kFteFixed; at < end;) {
        // The first test makes the subelement's length byte readable, the second keeps its body
        // inside the element.
        if (at + 2 > end || at + 2 + p[at + 1] > end)
            return false;
        const uint8_t id = p[at], n = p[at + 1];
        const uint8_t* body = p + at + 2;
        if (id == kSubR1kh) {
            if (n != 6)
                return false;
            f.has_r1kh = true;
            std::copy(body, body + 6, f.r1kh_id.begin());
        } else if (id == kSubR0kh) {
            if (n < 1 || n > kR0khMax)
                return false;
            f.r0kh_id.assign(body, body + n);
        } else if (id == kSubGtk) {
            // AES key wrap adds 8 bytes and its shortest input is 16, so a wrapped key takes at
            // least 24 bytes after the 11 fixed ones. Subelements with other ids are skipped.
            if (n < kGtkSubFixed + 24)
                return false;
            f.gtk.assign(body, body + n);
        }
        at += 2 + (size_t)n;
    }
    *out = f;
    return true;
}

Bytes ft_gtk_subelement(const Bytes& kek, uint8_t key_id, uint64_t rsc, const Bytes& gtk)
{
    Bytes b = {(uint8_t)(key_id & 3), 0, (uint8_t)gtk.size()};
    for (int i = 0; i < 8; i++)
        b.push_back((uint8_t)(rsc >> (8 * i)));
    Bytes padded = gtk;
    // Key wrap needs at least 16 bytes in multiples of 8. A 16-byte key stays as it is; a 5-byte
    // key gets 0xDD and ten zeros. The true length in the third byte of the body lets the reader
    // drop the padding.
    while (padded.size() < 16 || padded.size() % 8)
        padded.push_back(padded.size() == gtk.size() ? 0xDD : 0);
    Bytes wrapped;
    if (!aes_key_wrap(kek, padded, &wrapped))
        return {};
    append(b, wrapped);
    return b;
}

bool ft_gtk_take(const Bytes& kek, const Bytes& sub, uint8_t* key_id, uint64_t* rsc, Bytes* gtk)
{
    if (sub.size() < kGtkSubFixed + 24)
        return false;
    const size_t key_len = sub[2];
    Bytes plain;
    // The length byte lies outside the wrapped data, so the unwrap does not vouch for it and it is
    // compared with the unwrapped size. The outputs are written only after these checks.
    if (!aes_key_unwrap(kek, Bytes(sub.begin() + kGtkSubFixed, sub.end()), &plain) || key_len > plain.size() ||
        key_len == 0)
        return false;
    *key_id = sub[0] & 3;
    uint64_t r = 0;
    for (int i = 7; i >= 0; i--)
        r = r << 8 | sub[3 + i];
    *rsc = r;
    gtk->assign(plain.begin(), plain.begin() + (long)key_len);
    return true;
}

Bytes ft_mic(const Bytes& kck, const Mac& sta, const Mac& bssid, uint8_t transaction, const Bytes& rsne,
             const Bytes& mde, const Bytes& fte)
{
    Bytes m;
    // The station's address comes first in both directions, whoever sends the frame.
    append(m, sta);
    append(m, bssid);
    m.push_back(transaction);
    append(m, rsne);
    append(m, mde);
    // The sender computes the MIC while its field is still zero, so the receiver must blank bytes
    // 4-19 to hash the same input.
    Bytes zeroed = fte;
    if (zeroed.size() >= 4 + 16)
        std::fill(zeroed.begin() + 4, zeroed.begin() + 20, 0);
    append(m, zeroed);
    return aes_cmac(kck, m);
}

Bytes find_whole_element(const uint8_t* p, size_t len, uint8_t id)
{
    for (size_t at = 0; at + 2 <= len;) {
        const size_t n = p[at + 1];
        if (at + 2 + n > len)
            return {};
        // The copy keeps the id and length bytes, as the element parsers and the MIC expect them.
        if (p[at] == id)
            return Bytes(p + at, p + at + 2 + n);
        at += 2 + n;
    }
    return {};
}

}  // namespace sim_peers
