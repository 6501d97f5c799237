// kr7300 key cache.
#include "hal/kr7300/kr7300_keycache.h"

#include "hal/kel_hal_reg.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_capability.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

using namespace kr7300_reg;

namespace {

// Words per entry at offsets 0x00 to 0x10. They carry 4, 2, 4, 2 and 4 bytes, which makes the 16
// bytes of a key.
constexpr uint32_t KR_KEY_WORDS = 5;
// The multiplication repeats the byte in all four positions of a word, giving 0xA5A5A5A5.
constexpr uint32_t KR_KEY_MASK = (uint32_t)KR7300_KEY_MASK_BYTE * 0x01010101u;
const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

uint16_t cache_size(const kel_hal* kh) { return kh->kh_caps.hc_keycache_size; }

// Returns true when the entry must be refused, and logs it under the caller's name.
bool out_of_range(kel_hal* kh, uint32_t entry, const char* func)
{
    if (entry < cache_size(kh))
        return false;
    kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: entry %u out of range\n", func, entry);
    return true;
}

// Entries are 32 bytes apart, so the type word of entry 2 is at 0x8800 + 64 + 0x14 = 0x8854. The
// entry is not checked here; callers do that first, because a larger number would address other
// registers.
uint32_t reg(uint32_t entry, uint32_t off) { return KR_KEYCACHE(entry) + off; }

/* Key material goes to the chip without the register-write trace. */
void write_secret(kel_hal* kh, uint32_t entry, uint32_t off, uint32_t value)
{
    kel_hal_reg_write_raw(kh, reg(entry, off), value);
}

void write_key_words(kel_hal* kh, uint32_t entry, const uint32_t* w)
{
    for (uint32_t i = 0; i < KR_KEY_WORDS; i++)
        write_secret(kh, entry, 4 * i, w[i]);
}

/* Little-endian words of 16 key bytes, in the key cache's layout: bytes
   0-3, 4-5, 6-9, 10-11, 12-15. */
void key_words(const uint8_t* k, uint32_t* w)
{
    // Each byte is widened before the shift, so a top byte of 0x80 or more does not run into the
    // sign of an int.
    auto le32 = [k](uint32_t at) {
        return (uint32_t)k[at] | (uint32_t)k[at + 1] << 8 | (uint32_t)k[at + 2] << 16 | (uint32_t)k[at + 3] << 24;
    };
    w[0] = le32(0);
    w[1] = (uint32_t)k[4] | (uint32_t)k[5] << 8;
    w[2] = le32(6);
    w[3] = (uint32_t)k[10] | (uint32_t)k[11] << 8;
    w[4] = le32(12);
}

// XOR is its own inverse, so the same call masks and unmasks.
void mask_words(uint32_t* w, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        w[i] ^= KR_KEY_MASK;
}

/* Stack copies of key material do not outlive the call. */
void wipe(void* p, uint32_t bytes)
{
    // Writes through a volatile pointer have to be carried out, whereas a plain clear of a buffer
    // about to go out of scope could be optimised away.
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    for (uint32_t i = 0; i < bytes; i++)
        v[i] = 0;
}

// With this bit a TKIP key keeps its MIC in the entry 64 places up. The mode bit tested by
// combined_mic decides whether that entry also carries the transmit half.
bool split_mic(const kel_hal* kh) { return kr7300_from_hal(kh)->kh_keycache_word & KR7300_KEYCACHE_BIT27; }
bool combined_mic(const kel_hal* kh) { return kr7300_from_hal(kh)->kh_misc_mode & KR7300_MISC_MODE_BIT2; }

/* RIFS bookkeeping applies on a channel whose chip restricts RIFS for
   WEP and TKIP keys. */
bool rifs_restricted(kel_hal* kh)
{
    // The channel is tested first, so the capability is not asked for while no channel is set.
    return kh->kh_curchan && kh->kh_get_capability(kh, KR7300_CAP_RIFS_KEY_RESTRICT, 0, nullptr) == KH_CAP_YES;
}

// Compares the whole value: a type with any further bit set matches nothing here, and callers rely
// on that to leave out proxy keys.
bool rifs_key_type(uint32_t type)
{
    return type == KR_KEY_TYPE_WEP40 || type == KR_KEY_TYPE_WEP104 || type == KR_KEY_TYPE_WEP128 ||
           type == KR_KEY_TYPE_TKIP;
}

/* The hardware key type for the record, or false (with the message) when
   the entry cannot hold it. */
bool key_type_of(kel_hal* kh, uint32_t entry, const kel_hal_keyval* key, uint32_t* type, const char* func)
{
    // The cipher shares its field with flags such as KH_KEY_PROXY, which must be masked off before
    // the comparison.
    const uint32_t cipher = key->kv_type & KH_CIPHER_MASK;
    switch (cipher) {
    case KH_CIPHER_WEP:
        // Lengths below 5 are refused. A length of 5 selects WEP40, 6 to 13 WEP104, and anything
        // longer WEP128.
        if (key->kv_length < 5) {
            kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: WEP key length %u too small\n", func, key->kv_length);
            return false;
        }
        *type = key->kv_length == 5 ? KR_KEY_TYPE_WEP40 : key->kv_length <= 13 ? KR_KEY_TYPE_WEP104 : KR_KEY_TYPE_WEP128;
        return true;
    // Shares the hardware type of WAPI but uses no MIC entry, so the position in the cache does
    // not matter.
    case KH_CIPHER_AES_OCB:
        *type = KR_KEY_TYPE_WAPI;
        return true;
    case KH_CIPHER_WAPI:
        /* The MIC entry sits 64 places up; past the cache that would be
           baseband registers. */
        if (entry + KR7300_MIC_ENTRY_OFFSET >= cache_size(kh)) {
            kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: entry %u inappropriate for WAPI\n", func, entry);
            return false;
        }
        *type = KR_KEY_TYPE_WAPI;
        return true;
    case KH_CIPHER_AES_CCM:
        if (!(kh->kh_caps.hc_word1 & KR7300_CAP1_AES_CCM)) {
            kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: AES-CCM not supported by mac rev 0x%x\n", func,
                                (uint32_t)kh->kh_mac_rev);
            return false;
        }
        *type = KR_KEY_TYPE_AES_CCM;
        return true;
    // The upper entry is needed only when the MIC is split. In a cache of 128 entries, 63 would
    // then be the last one that can take a TKIP key.
    case KH_CIPHER_TKIP:
        if (split_mic(kh) && entry + KR7300_MIC_ENTRY_OFFSET >= cache_size(kh)) {
            kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: entry %u inappropriate for TKIP\n", func, entry);
            return false;
        }
        *type = KR_KEY_TYPE_TKIP;
        return true;
    case KH_CIPHER_CLR:
        *type = KR_KEY_TYPE_CLR;
        return true;
    default:
        kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: cipher %u not supported\n", func, cipher);
        return false;
    }
}

// The address formatted here, not in the layer's shared text buffer: two
// adapters set keys at once.
void print_entry(kel_hal* kh, const char* func, uint32_t entry, const uint8_t* mac, const kel_hal_keyval* key)
{
    // Only the address and the proxy flag are printed, nothing from the key itself.
    const int proxy = (key->kv_type & KH_KEY_PROXY) ? 1 : 0;
    if (!mac) {
        kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s[%d] mac null proxy %d\n", func, (int)entry, proxy);
        return;
    }
    kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s[%d] mac %02x:%02x:%02x:%02x:%02x:%02x proxy %d\n", func, (int)entry,
                        mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], proxy);
}

/* Entry i with its first two key words inverted (the chip ignores an entry
   in that state), then its type and address. */
void write_inverted_entry(kel_hal* kh, uint32_t entry, const uint32_t* w, uint32_t type, const uint8_t* mac)
{
    // Works on a copy, because finish_split_entry still needs the true words in w.
    uint32_t inverted[KR_KEY_WORDS] = {~w[0], ~w[1], w[2], w[3], w[4]};
    write_key_words(kh, entry, inverted);
    wipe(inverted, sizeof inverted);
    wr(kh, reg(entry, KR_KEY_TYPE_OFF), type);
    kr7300_set_key_cache_entry_mac(kh, (uint16_t)entry, mac);
}

/* Clears the MIC entry's address and makes entry i usable with its true
   first words, last. */
void finish_split_entry(kel_hal* kh, uint32_t entry, uint32_t mic_entry, const uint32_t* w)
{
    // Zeroing the second address word also clears its valid bit, so the MIC entry does not count
    // as a peer entry of its own.
    wr(kh, reg(mic_entry, KR_KEY_MAC0_OFF), 0);
    wr(kh, reg(mic_entry, KR_KEY_MAC1_OFF), 0);
    write_secret(kh, entry, 0x00, w[0]);
    write_secret(kh, entry, 0x04, w[1]);
}

}  // namespace

void kr7300_enable_keysearch_always(kel_hal* kh, bool on)
{
    if (!kh)
        return;
    rmw(kh, KR_PCU_MISC, KR_PCU_MISC_KEYSEARCH_ALWAYS, on ? KR_PCU_MISC_KEYSEARCH_ALWAYS : 0);
}

// The range test comes first and stops the register read for an entry outside the cache. Such an
// entry is simply reported as not valid.
bool kr7300_is_key_cache_entry_valid(kel_hal* kh, uint16_t entry)
{
    return entry < cache_size(kh) && (rd(kh, reg(entry, KR_KEY_MAC1_OFF)) & KR_KEY_VALID);
}

// Stores the address shifted right by one bit, which leaves 47 bits: 32 in the first word and 15
// in the second, with the valid bit above them. 02:00:00:00:00:01 gives 0x00000001 and 0x0080, the
// latter written as 0x8080. A null address is written as zero with the valid bit set.
bool kr7300_set_key_cache_entry_mac(kel_hal* kh, uint16_t entry, const uint8_t* mac)
{
    if (out_of_range(kh, entry, __func__))
        return false;
    uint32_t lo = 0, hi = KR_KEY_VALID;
    if (mac) {
        const uint64_t a = (uint64_t)mac[0] | (uint64_t)mac[1] << 8 | (uint64_t)mac[2] << 16 |
                           (uint64_t)mac[3] << 24 | (uint64_t)mac[4] << 32 | (uint64_t)mac[5] << 40;
        const uint64_t shifted = a >> 1;
        // The shift drops the group bit of the first byte. A group address is told apart by
        // leaving the valid bit clear.
        const bool group = mac[0] & 1;
        lo = (uint32_t)shifted;
        hi = (uint32_t)(shifted >> 32) & 0x7FFF;
        if (!group)
            hi |= KR_KEY_VALID;
    }
    // The word holding the valid bit is written second, so an entry that was not valid before does
    // not become so with half an address.
    wr(kh, reg(entry, KR_KEY_MAC0_OFF), lo);
    wr(kh, reg(entry, KR_KEY_MAC1_OFF), hi);
    return true;
}

// Prepares the key words and type in memory, then writes them in one of three ways: TKIP with a
// split MIC, WAPI, or a plain entry. Both split ways keep the entry unusable until its MIC entry
// is complete.
bool kr7300_set_key_cache_entry(kel_hal* kh, uint16_t entry, const kel_hal_keyval* key, const uint8_t* mac,
                                bool masked)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (out_of_range(kh, entry, __func__))
        return false;
    print_entry(kh, __func__, entry, mac, key);
    kr->kh_key_cipher = key->kv_type;

    uint32_t key_type;
    // The last point of refusal. It comes before the first write to the chip and also guarantees
    // that the MIC entry used below lies inside the cache.
    if (!key_type_of(kh, entry, key, &key_type, __func__))
        return false;
    const uint32_t cipher = key->kv_type & KH_CIPHER_MASK;
    // The low four bits of the extension land in bits 5 to 8 of the type word, so 3 becomes 0x60.
    const uint32_t ext_bits = ((uint32_t)key->kv_type_ext << 5) & 0x1E0;

    uint32_t w[KR_KEY_WORDS];
    key_words(key->kv_key, w);
    // Unmasking has to precede the trimming below; the other way round, the XOR would put mask
    // bytes back into the cleared positions.
    if (masked)
        mask_words(w, KR_KEY_WORDS);
    // Byte 12 is the last one such a key can have, and it is the low byte of this word. The other
    // three are cleared.
    if (key->kv_length <= 13)
        w[4] &= 0xFF;

    // Bit 9 is read back from the chip and carried over, since the type word is written whole.
    uint32_t type = key_type | ext_bits | (rd(kh, reg(entry, KR_KEY_TYPE_OFF)) & KR_KEY_TYPE_BIT9);
    if (key->kv_type & KH_KEY_PROXY) {
        // A proxy key for the broadcast address is stored without the proxy bit. With a null
        // address the bit is set.
        if (mac && kr7200CompareKeyMac(mac, kBroadcast, 6) == 0)
            type &= ~KR_KEY_TYPE_PROXY;
        else
            type |= KR_KEY_TYPE_PROXY;
    }

    const uint32_t m = entry + KR7300_MIC_ENTRY_OFFSET;
    if (cipher == KH_CIPHER_TKIP && split_mic(kh)) {
        write_inverted_entry(kh, entry, w, type, mac);
        const uint32_t m_type = KR_KEY_TYPE_CLR | (rd(kh, reg(m, KR_KEY_TYPE_OFF)) & KR_KEY_TYPE_BIT9) | ext_bits;
        // The receive MIC fills words 0 and 2. Words 1, 3 and 4 stay zero unless the transmit MIC
        // shares the entry.
        uint32_t mic[KR_KEY_WORDS] = {kdl_le32(&key->kv_rx_mic[0]), 0, kdl_le32(&key->kv_rx_mic[4]), 0, 0};
        if (combined_mic(kh)) {
            // The transmit MIC goes into the remaining words: bytes 2 and 3 in word 1, bytes 0 and
            // 1 in word 3, bytes 4 to 7 in word 4.
            mic[1] = kdl_le16(&key->kv_tx_mic[2]);
            mic[3] = kdl_le16(&key->kv_tx_mic[0]);
            mic[4] = kdl_le32(&key->kv_tx_mic[4]);
        }
        write_key_words(kh, m, mic);
        wipe(mic, sizeof mic);
        wr(kh, reg(m, KR_KEY_TYPE_OFF), m_type);
        finish_split_entry(kh, entry, m, w);
    } else if (cipher == KH_CIPHER_WAPI) {
        write_inverted_entry(kh, entry, w, type, mac);
        // Turned on while the entry still holds inverted words, so the mode is set by the time the
        // key becomes usable.
        rmw(kh, KR_PCU_MISC_MODE2, 0, KR_MISC2_WAPI);
        if (combined_mic(kh)) {
            uint8_t second_key[16];
            // The two MIC halves together form a second 16-byte key, receive half first, which is
            // then laid out and unmasked like the main one.
            for (uint32_t i = 0; i < 8; i++) {
                second_key[i] = key->kv_rx_mic[i];
                second_key[8 + i] = key->kv_tx_mic[i];
            }
            uint32_t mic[KR_KEY_WORDS];
            key_words(second_key, mic);
            wipe(second_key, sizeof second_key);
            if (masked)
                mask_words(mic, KR_KEY_WORDS);
            const uint32_t m_type = KR_KEY_TYPE_CLR | (rd(kh, reg(m, KR_KEY_TYPE_OFF)) & KR_KEY_TYPE_BIT9) | ext_bits;
            write_key_words(kh, m, mic);
            wipe(mic, sizeof mic);
            wr(kh, reg(m, KR_KEY_TYPE_OFF), m_type);
        }
        finish_split_entry(kh, entry, m, w);
    } else {
        // No second entry is involved, so the true words go out at once. The address follows last,
        // because it carries the valid bit.
        write_key_words(kh, entry, w);
        wr(kh, reg(entry, KR_KEY_TYPE_OFF), type);
        kr7300_set_key_cache_entry_mac(kh, entry, mac);
    }
    wipe(w, sizeof w);

    if (rifs_restricted(kh)) {
        // The mask removes the extension bits and bit 9 but keeps the proxy bit. A TKIP key with
        // proxy gives 0x14, matches no listed type and is not counted.
        if (rifs_key_type(type & (0x7 | KR_KEY_TYPE_PROXY))) {
            kr->kh_rifs_key_count++;
            kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: Count = %d, disabling RIFS\n", __func__,
                                (int)kr->kh_rifs_key_count);
            kr7300_set_rifs_delay(kh, false);
        }
    }
    if (kh->kh_curchan)
        print_entry(kh, __func__, entry, mac, key);
    return true;
}

// Clears an entry and undoes its share of the RIFS count. Resetting the last counted key lets RIFS
// back on.
bool kr7300_reset_key_cache_entry(kel_hal* kh, uint16_t entry)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (out_of_range(kh, entry, __func__))
        return false;
    // Read before anything is cleared, because the MIC and RIFS steps below depend on what the
    // entry held.
    const uint32_t was = rd(kh, reg(entry, KR_KEY_TYPE_OFF));
    for (uint32_t i = 0; i < KR_KEY_WORDS; i++)
        wr(kh, reg(entry, 4 * i), 0);
    // An unused entry gets the clear type and not zero, as zero stands for WEP40.
    wr(kh, reg(entry, KR_KEY_TYPE_OFF), KR_KEY_TYPE_CLR);
    wr(kh, reg(entry, KR_KEY_MAC0_OFF), 0);
    wr(kh, reg(entry, KR_KEY_MAC1_OFF), 0);

    /* A TKIP entry's MIC keys; the MIC entry always lies inside the cache. */
    const uint32_t m = entry + KR7300_MIC_ENTRY_OFFSET;
    if (was == KR_KEY_TYPE_TKIP && split_mic(kh) && m < cache_size(kh)) {
        for (uint32_t off = 0; off <= 0x0C; off += 4)
            wr(kh, reg(m, off), 0);
    }

    /* Compared whole: a proxy or flagged key never counted. */
    if (rifs_restricted(kh) && rifs_key_type(was) && kr->kh_rifs_key_count > 0) {
        // The test for a positive count above keeps this from wrapping below zero when an entry is
        // reset that was never counted.
        kr->kh_rifs_key_count--;
        if (kr->kh_rifs_key_count == 0) {
            kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: Count = %d, enabling RIFS\n", __func__, 0);
            kr7300_set_rifs_delay(kh, true);
        }
    }
    return true;
}
