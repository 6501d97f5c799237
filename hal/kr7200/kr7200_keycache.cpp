// kr7200 key cache.
#include "hal/kr7200/kr7200_keycache.h"

#include "hal/kr7200/kr7200.h"
#include "hal/kr7200/kr7200_capability.h"
#include "hal/kr7200/kr7200_counters.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_txq.h"

using namespace kr7200_reg;

namespace {

// Installs, clears and tests entries of the hardware key cache. An install chooses the key type
// from the cipher and makes its checks before the first register write, so a refused key leaves
// the entry as it was. The key is then packed into five words and written with its type and peer
// address; TKIP with split MIC keys, and WAPI, also fill the companion entry 64 places on while
// the main entry is held inverted. Install and reset share kh_rifs_key_count, which decides when
// RIFS goes off and comes back.
constexpr uint32_t CAP_RIFS_KEYS = 52;
constexpr uint32_t REG_8344 = 0x8344;
constexpr uint32_t REG_8344_WAPI = 0x00040000;
constexpr uint32_t PCU_MISC_KEYSEARCH_ALWAYS = 0x10000000;

// Builds the value byte by byte, so neither alignment nor host byte order matters. With n = 2 the
// upper half is zero.
uint32_t le32(const uint8_t* b, uint32_t n = 4)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++)
        v |= (uint32_t)b[i] << (8 * i);
    return v;
}

bool in_range(kel_hal* kh, uint32_t entry) { return entry < kh->kh_caps.hc_keycache_size; }

bool split_mic(kel_hal* kh) { return kr7200_from_hal(kh)->kh_sta_id1_defaults & KR7200_STA_ID1_MIC_HW; }

bool combined_mic(kel_hal* kh) { return kr7200_from_hal(kh)->kh_misc_mode & KR7200_MISC_MODE_BIT2; }

/* The five key words of 16 bytes: 4, 2, 4, 2, 4 bytes. */
void pack(const uint8_t* k, uint32_t* w)
{
    // Sixteen bytes are read whatever the key's length, so the buffer must hold that many.
    w[0] = le32(k);
    w[1] = le32(k + 4, 2);
    w[2] = le32(k + 6);
    w[3] = le32(k + 10, 2);
    w[4] = le32(k + 12);
}

void write_words(kel_hal* kh, uint32_t entry, const uint32_t* w, uint32_t type)
{
    for (uint32_t i = 0; i < 5; i++)
        wr(kh, KR7200_KEY_REG(entry, i), w[i]);
    wr(kh, KR7200_KEY_REG(entry, KR7200_KEY_TYPE_WORD), type);
}

/* Entry e with w0 and w1 inverted first; the true ones follow once its
   companion entry is written, so the entry never matches half-written. */
void write_inverted(kel_hal* kh, uint32_t entry, const uint32_t* w, uint32_t type, const uint8_t* mac)
{
    // Words 2 to 4 are already final here, which is why write_true has just the first two left to
    // write.
    const uint32_t inv[5] = {~w[0], ~w[1], w[2], w[3], w[4]};
    write_words(kh, entry, inv, type);
    kr7200SetKeyCacheEntryMac(kh, entry, mac);
}

// The last step of a two-entry install, with the same words that were given to write_inverted;
// until it runs the main entry holds a wrong key.
void write_true(kel_hal* kh, uint32_t entry, const uint32_t* w)
{
    wr(kh, KR7200_KEY_REG(entry, 0), w[0]);
    wr(kh, KR7200_KEY_REG(entry, 1), w[1]);
}

// Also drops KR7200_KEY_VALID, so a companion entry holds key material without matching a peer
// address.
void clear_mac(kel_hal* kh, uint32_t entry)
{
    wr(kh, KR7200_KEY_REG(entry, KR7200_KEY_MAC0_WORD), 0);
    wr(kh, KR7200_KEY_REG(entry, KR7200_KEY_MAC1_WORD), 0);
}

bool holds_rifs_off(uint32_t type)
{
    return type == KR7200_KEYTYPE_WEP40 || type == KR7200_KEYTYPE_WEP104 || type == KR7200_KEYTYPE_WEP128 ||
           type == KR7200_KEYTYPE_TKIP;
}

// Without a current channel the answer is no, and the capability is not asked for.
bool rifs_coupled(kel_hal* kh) { return kh->kh_curchan && kr7200GetCapability(kh, CAP_RIFS_KEYS, 0, nullptr) == KH_CAP_YES; }

}  // namespace

bool kr7200SetKeyCacheEntryMac(kel_hal* kh, uint16_t entry, const uint8_t* mac)
{
    if (!in_range(kh, entry)) {
        kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: entry %u out of range\n", __func__, entry);
        return false;
    }
    // A null address leaves the address bits zero but still marks the entry valid.
    uint32_t lo = 0, hi = KR7200_KEY_VALID;
    if (mac) {
        // The address is stored without its lowest bit, as 47 bits over two words. For
        // 02:00:00:00:00:01 the 48-bit value is 0x010000000002, so lo = 0x00000001 and hi =
        // 0x0080, or 0x8080 with the valid bit.
        const uint64_t a = (uint64_t)le32(mac) | (uint64_t)le32(mac + 4, 2) << 32;
        lo = (uint32_t)(a >> 1);
        hi = (uint32_t)(a >> 33) & 0x7FFF;
        // The group bit is the one lost in the shift, so a group address is written without the
        // valid bit; otherwise it would match the station address that differs in that bit alone.
        if (!(mac[0] & 1))
            hi |= KR7200_KEY_VALID;
    }
    wr(kh, KR7200_KEY_REG(entry, KR7200_KEY_MAC0_WORD), lo);
    wr(kh, KR7200_KEY_REG(entry, KR7200_KEY_MAC1_WORD), hi);
    return true;
}

bool kr7200SetKeyCacheEntry(kel_hal* kh, uint16_t entry, const kel_hal_keyval* k, const uint8_t* mac, bool)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const uint32_t size = kh->kh_caps.hc_keycache_size;
    if (entry >= size) {
        kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: entry %u out of range\n", __func__, entry);
        return false;
    }
    // Recorded before the cipher is checked, so a key refused below still changes it.
    kr->kh_last_key_type = k->kv_type;
    const uint32_t cipher = k->kv_type & KH_CIPHER_MASK;
    // With 128 entries, 63 is the last that fits, its companion being 127.
    const bool second_entry_fits = entry + KR7200_KEY_MIC_OFFSET < size;
    uint32_t type;
    switch (cipher) {
    case KH_CIPHER_WEP:
        if (k->kv_length < 5) {
            kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: WEP key length %u too small\n", __func__, k->kv_length);
            return false;
        }
        // Lengths between the standard ones round up: 5 bytes is WEP40, 6 to 13 WEP104, and
        // anything longer WEP128.
        type = k->kv_length <= 5 ? KR7200_KEYTYPE_WEP40
               : k->kv_length <= 13 ? KR7200_KEYTYPE_WEP104
                                    : KR7200_KEYTYPE_WEP128;
        break;
    case KH_CIPHER_AES_OCB:
        type = KR7200_KEYTYPE_AES_OCB;
        break;
    case KH_CIPHER_AES_CCM:
        if (!(kh->kh_caps.hc_word1 & 0x1000)) {
            kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: AES-CCM not supported\n", __func__);
            return false;
        }
        type = KR7200_KEYTYPE_CCM;
        break;
    case KH_CIPHER_TKIP:
        // The companion entry matters only when MIC keys are kept apart; without split_mic the
        // TKIP key takes the ordinary single-entry path.
        if (split_mic(kh) && !second_entry_fits) {
            kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: entry %u inappropriate for TKIP\n", __func__, entry);
            return false;
        }
        type = KR7200_KEYTYPE_TKIP;
        break;
    case KH_CIPHER_CLR:
        type = KR7200_KEYTYPE_CLR;
        break;
    case KH_CIPHER_WAPI:
        /* Its second key goes to entry + 64: past the cache it would land
           on the registers that follow it. */
        if (!second_entry_fits) {
            kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: entry %u inappropriate for cipher %u\n", __func__, entry,
                                cipher);
            return false;
        }
        // WAPI uses the same hardware type number as AES-OCB; the bit set in 0x8344 further down
        // goes with it.
        type = KR7200_KEYTYPE_AES_OCB;
        break;
    default:
        kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: cipher %u not supported\n", __func__, cipher);
        return false;
    }

    uint32_t w[5];
    pack(k->kv_key, w);
    // Word 4 holds bytes 12 to 15. A key of 13 bytes or fewer has at most byte 12 there, so
    // whatever follows it in the buffer is kept out of the hardware.
    if (k->kv_length <= 13)
        w[4] &= 0xFF;

    if (k->kv_type & KH_KEY_PROXY) {
        static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        // The null test comes first, so the comparison is not handed a null address.
        if (!mac || kr7200CompareKeyMac(mac, bcast, 6))
            type |= 0x10;
        else
            type &= ~0x10u;
    }

    const uint32_t mic_entry = entry + KR7200_KEY_MIC_OFFSET;
    if (cipher == KH_CIPHER_TKIP && split_mic(kh)) {
        write_inverted(kh, entry, w, type, mac);
        uint32_t m[5];
        // The receive MIC key takes words 0 and 2. The transmit key is split over the rest: bytes
        // 2-3 in word 1, bytes 0-1 in word 3, bytes 4-7 in word 4.
        if (combined_mic(kh)) {
            m[0] = le32(k->kv_rx_mic);
            m[1] = le32(k->kv_tx_mic + 2, 2);
            m[2] = le32(k->kv_rx_mic + 4);
            m[3] = le32(k->kv_tx_mic, 2);
            m[4] = le32(k->kv_tx_mic + 4);
        } else {
            // Here the companion carries the receive MIC key alone, and the transmit key is not
            // written.
            m[0] = le32(k->kv_rx_mic);
            m[1] = 0;
            m[2] = le32(k->kv_rx_mic + 4);
            m[3] = 0;
            m[4] = 0;
        }
        write_words(kh, mic_entry, m, KR7200_KEYTYPE_CLR);
        clear_mac(kh, mic_entry);
        // Must stay last: it makes the main entry usable, and by now its MIC keys are in place.
        write_true(kh, entry, w);
    } else if (cipher == KH_CIPHER_WAPI) {
        write_inverted(kh, entry, w, type, mac);
        rmw(kh, REG_8344, 0, REG_8344_WAPI);
        if (combined_mic(kh)) {
            uint8_t second[16];
            // The second WAPI key arrives in the two MIC fields: receive bytes become its first
            // half, transmit bytes its second.
            for (uint32_t i = 0; i < 8; i++) {
                second[i] = k->kv_rx_mic[i];
                second[8 + i] = k->kv_tx_mic[i];
            }
            uint32_t s[5];
            pack(second, s);
            write_words(kh, mic_entry, s, KR7200_KEYTYPE_CLR);
        }
        clear_mac(kh, mic_entry);
        write_true(kh, entry, w);
    } else {
        write_words(kh, entry, w, type);
        kr7200SetKeyCacheEntryMac(kh, entry, mac);
    }
    kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: entry %u type %u\n", __func__, entry, type);

    if (rifs_coupled(kh) && holds_rifs_off(type)) {
        kr->kh_rifs_key_count++;
        kr7200SetRifsDelay(kh, false);
    }
    return true;
}

bool kr7200ResetKeyCacheEntry(kel_hal* kh, uint16_t entry)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (!in_range(kh, entry)) {
        kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: entry %u out of range\n", __func__, entry);
        return false;
    }
    // Read before the entry is wiped, since the old type decides both the companion clean-up and
    // the RIFS count.
    const uint32_t old_type = rd(kh, KR7200_KEY_REG(entry, KR7200_KEY_TYPE_WORD));
    const uint32_t zero[5] = {};
    write_words(kh, entry, zero, KR7200_KEYTYPE_CLR);
    clear_mac(kh, entry);

    const uint32_t mic_entry = entry + KR7200_KEY_MIC_OFFSET;
    if (old_type == KR7200_KEYTYPE_TKIP && split_mic(kh) && in_range(kh, mic_entry))
        for (uint32_t i = 0; i < 4; i++)
            wr(kh, KR7200_KEY_REG(mic_entry, i), 0);

    /* A reset of an entry this handle never counted leaves the count alone. */
    if (rifs_coupled(kh) && holds_rifs_off(old_type) && kr->kh_rifs_key_count > 0) {
        // RIFS returns when the last counted key goes; while others remain the delay setting is
        // left alone.
        if (--kr->kh_rifs_key_count == 0) {
            kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "Count = %d, enabling RIFS\n", (int)kr->kh_rifs_key_count);
            kr7200SetRifsDelay(kh, true);
        }
    }
    return true;
}

bool kr7200IsKeyCacheEntryValid(kel_hal* kh, uint16_t entry)
{
    // The range test short-circuits the read, so an entry past the cache never reaches a register
    // outside it.
    return in_range(kh, entry) && (rd(kh, KR7200_KEY_REG(entry, KR7200_KEY_MAC1_WORD)) & KR7200_KEY_VALID);
}

void kr7200_enable_keysearch_always(kel_hal* kh, bool on)
{
    if (!kh)
        return;
    rmw(kh, KR7200_PCU_MISC, on ? 0 : PCU_MISC_KEYSEARCH_ALWAYS, on ? PCU_MISC_KEYSEARCH_ALWAYS : 0);
}
