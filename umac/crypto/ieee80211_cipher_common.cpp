// Helpers the cipher modules share: context allocation, the header moves
// around a cipher header, the radio's and the NDIS layer's answers the
// ciphers ask for, and RC4 with the CRC-32 ICV.
#include "umac/crypto/ieee80211_cipher_priv.h"

int ieee80211_cipher_hwmfp(wlan_dev_t ic)
{
    return ic && ic->ic_get_hwmfpsupport ? ic->ic_get_hwmfpsupport(ic) : IEEE80211_HWMFP_QOSDATA;
}

namespace {
/* The NDIS layer's hook table as far as the query needs it. */
struct alt_format_table_view {
    // Placeholders that put alt_format at index 8, byte offset 64 with 8-byte pointers. They are
    // not called through this view.
    void (*before[IEEE80211_ALT_FORMAT_SLOT])(void);
    ieee80211_alt_format_fn alt_format;
};
}  // namespace

int ieee80211_cipher_alt_format(wlan_if_t vap, struct wbuf* frame, uint32_t hdrlen, uint64_t arg)
{
    const auto* table = static_cast<const alt_format_table_view*>(vap->iv_os_handle2);
    if (!table || !table->alt_format)
        return 0;
    // Any non-zero answer from the hook is reduced to 1.
    return table->alt_format(vap->iv_os_handle, frame, hdrlen, arg) != 0;
}

void* cipher_ctx_alloc(wlan_if_t vap, uint32_t size)
{
    void* ctx = OS_MALLOC(ieee80211_ic_mem(vap->iv_ic), size, kdl_os_mem_zero_cb);
    // The failure is only counted here; the caller still gets null and has to handle it.
    if (!ctx)
        vap->iv_counters.is_crypto_attachfail++;
    return ctx;
}

/* Every context starts with its vap. */
void cipher_ctx_free(struct ieee80211_crypto_key* key)
{
    if (!key->wk_private)
        return;
    // Reads the vap through the context's first member, so a new context type must keep the vap
    // first. This has to precede the free, since the vap leads to the allocator.
    wlan_if_t vap = *static_cast<wlan_if_t*>(key->wk_private);
    OS_FREE(ieee80211_ic_mem(vap->iv_ic), key->wk_private);
    // Clearing the pointer makes a repeated call return early instead of freeing twice.
    key->wk_private = nullptr;
}

int ieee80211_cipher_return_one_enmic(struct ieee80211_crypto_key*, struct wbuf*, int) { return 1; }

int ieee80211_cipher_return_one_demic(struct ieee80211_crypto_key*, struct wbuf*, int, int, void*) { return 1; }

int ieee80211_crypto_demic_rx(struct ieee80211_crypto_key* key, struct wbuf* wbuf, int hdrlen, void* rx_status)
{
    // A missing key, cipher or demic slot ends in 0, unlike the stub above, which answers 1.
    const struct ieee80211_cipher_template* cip = key ? key->wk_cipher : nullptr;
    if (!cip || !cip->ic_demic)
        return 0;
    return cip->ic_demic(key, wbuf, hdrlen, 0, rx_status);
}

uint8_t* cipher_push_header(struct wbuf* wbuf, uint32_t hdrlen, uint32_t n)
{
    if (hdrlen > wbuf->pktlen)
        return nullptr;
    uint8_t* p = ieee80211_wbuf_push(wbuf, (uint16_t)n);
    if (!p)
        return nullptr;
    // With a 24-byte header and n = 8, bytes 8-31 move to 0-23 and leave 24-31 free for the cipher
    // header. The ranges can overlap, hence memmove.
    memmove(p, p + n, hdrlen);
    return p;
}

int cipher_strip(struct wbuf* wbuf, uint32_t hdrlen, uint32_t n, uint32_t trailer)
{
    if ((uint32_t)wbuf->pktlen < hdrlen + n + trailer)
        return 1;
    uint8_t* p = wbuf->data;
    // The header moves before the pull, while its old place is still inside the frame. If the pull
    // then fails, the frame has already been altered.
    memmove(p + n, p, hdrlen);
    if (!ieee80211_wbuf_pull(wbuf, (uint16_t)n))
        return 1;
    return trailer ? ieee80211_wbuf_trim_tail(wbuf, (uint16_t)trailer) : 0;
}

/* ---- CRC-32 and RC4 ---------------------------------------------------------------------------------- */

namespace {

struct CrcTable {
    uint32_t t[256];
};

// Builds the table for the bit-reflected CRC-32, lowest bit first. Entry 128 shifts down to 1 in
// seven steps, and the eighth makes it 0xEDB88320.
constexpr CrcTable make_crc_table()
{
    CrcTable c{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v = i;
        for (int k = 0; k < 8; k++)
            v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
        c.t[i] = v;
    }
    return c;
}

constexpr CrcTable kCrc = make_crc_table();

struct rc4_state {
    uint8_t s[256];
    uint8_t i;
    uint8_t j;
};

void rc4_init(rc4_state* st, const uint8_t key[16])
{
    for (int k = 0; k < 256; k++)
        st->s[k] = (uint8_t)k;
    uint8_t j = 0;
    for (int k = 0; k < 256; k++) {
        // The 16-byte key repeats across the 256 steps, and j wraps at 256 through the cast.
        j = (uint8_t)(j + st->s[k] + key[k & 15]);
        uint8_t t = st->s[k];
        st->s[k] = st->s[j];
        st->s[j] = t;
    }
    st->i = 0;
    st->j = 0;
}

void rc4_xor(rc4_state* st, uint8_t* buf, size_t len)
{
    // The position is taken from the state and put back at the end, so a later call continues the
    // same key stream.
    uint8_t i = st->i, j = st->j;
    for (size_t k = 0; k < len; k++) {
        i = (uint8_t)(i + 1);
        j = (uint8_t)(j + st->s[i]);
        uint8_t t = st->s[i];
        st->s[i] = st->s[j];
        st->s[j] = t;
        buf[k] ^= st->s[(uint8_t)(st->s[i] + st->s[j])];
    }
    st->i = i;
    st->j = j;
}

}  // namespace

/* crc is the running value (all ones to start); the caller complements. */
uint32_t ieee80211_crc32(uint32_t crc, const uint8_t* data, size_t len)
{
    for (size_t k = 0; k < len; k++)
        crc = kCrc.t[(crc ^ data[k]) & 0xFF] ^ (crc >> 8);
    return crc;
}

void ieee80211_rc4(const uint8_t key[16], uint8_t* buf, size_t len)
{
    rc4_state st;
    rc4_init(&st, key);
    rc4_xor(&st, buf, len);
    memset(&st, 0, sizeof(st));
}

void wep_rc4_encrypt(const uint8_t key[16], struct wbuf* wbuf, uint32_t off, uint32_t len)
{
    // The sum is made in 64 bits: in 32 bits an offset of 0xFFFFFFFF plus 2 would wrap to 1 and
    // pass.
    if ((uint64_t)off + len > wbuf->pktlen)
        return;
    uint8_t* data = wbuf->data + off;
    // The ICV covers the plaintext, so it has to be computed before RC4 changes the data in place.
    uint32_t icv = ~ieee80211_crc32(0xFFFFFFFFu, data, len);
    rc4_state st;
    rc4_init(&st, key);
    rc4_xor(&st, data, len);
    uint32_t end = off + len;
    // The ICV is added only when the data ends at the frame's end and the tail can grow; otherwise
    // the data is encrypted without one, and no error is returned.
    if (end == wbuf->pktlen && ieee80211_wbuf_extend_tail(wbuf, 4) == 0) {
        uint8_t* p = wbuf->data + end;
        for (int k = 0; k < 4; k++)
            p[k] = (uint8_t)(icv >> (8 * k));
        // Uses the key stream from position len onward, so st must not be set up again between the
        // two calls.
        rc4_xor(&st, p, 4);
    }
    memset(&st, 0, sizeof(st));
}

int wep_rc4_decrypt(const uint8_t key[16], struct wbuf* wbuf, uint32_t off, uint32_t len)
{
    // The extra 4 accounts for the ICV, which lies after the len data bytes.
    if ((uint64_t)off + len + 4 > wbuf->pktlen)
        return -1;
    uint8_t* data = wbuf->data + off;
    rc4_state st;
    rc4_init(&st, key);
    // Data and ICV are decrypted in one pass, matching the continuous stream used to encrypt them.
    rc4_xor(&st, data, len + 4);
    memset(&st, 0, sizeof(st));
    uint32_t icv = ~ieee80211_crc32(0xFFFFFFFFu, data, len);
    uint32_t got = (uint32_t)data[len] | ((uint32_t)data[len + 1] << 8) | ((uint32_t)data[len + 2] << 16) |
                   ((uint32_t)data[len + 3] << 24);
    // On a mismatch the buffer already holds the decrypted bytes, so the caller has to go by the
    // result.
    return icv == got ? 0 : -1;
}
