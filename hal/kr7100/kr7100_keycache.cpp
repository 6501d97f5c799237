// The kr7100 key table: entries of eight registers from 0x8800, a TKIP key's
// Michael keys in a second entry 64 places above it, written so that receive
// never decrypts with a half-written key. Key bytes are never printed.
#include "hal/kel_hal_reg.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_state.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

namespace {

// Programs, clears and tests key-table entries through register writes. Functions that change an
// entry check the index first, then write key words, type and address, leaving the address for
// last because its upper word carries the valid bit. When split_mic holds, a TKIP key also takes a
// companion entry, and the order of writes across the two entries matters. No copy of the table is
// kept here: validity and type are read back from the hardware.
constexpr uint32_t REG_KEYTABLE = 0x8800;
constexpr uint32_t KEY0 = 0x00, KEY1 = 0x04, KEY2 = 0x08, KEY3 = 0x0C, KEY4 = 0x10, TYPE = 0x14, MAC0 = 0x18,
                   MAC1 = 0x1C;
constexpr uint32_t REG_PCICFG = 0x4010;

constexpr uint32_t TYPE_WEP40 = 0, TYPE_WEP104 = 1, TYPE_WEP128 = 3, TYPE_TKIP = 4, TYPE_AES_OCB = 5,
                   TYPE_AES_CCM = 6, TYPE_CLR = 7;
// Sits just above the 15 address bits that MAC1 holds, so one write sets both the upper address
// and the valid flag.
constexpr uint32_t MAC1_VALID = 0x8000;

/* The one obscuring mask of every obscured key write. */
constexpr uint32_t KEY_OBSCURE_MASK = 0x5B3A9C17;

// Entries are 32 bytes apart: MAC1 of entry 2 is 0x8800 + 64 + 0x1C = 0x885C. The index is not
// checked here, so callers must do that first.
uint32_t reg(uint16_t entry, uint32_t off) { return REG_KEYTABLE + 32u * entry + off; }

/* Every key-table write; with read-back on, 0x4010 is read after it. */
void OS_KC_WRITE(kel_hal* kh, uint32_t r, uint32_t value)
{
    KH_REG_WRITE(kh, r, value);
    if (kr7100_from_hal(kh)->kh_kcReadBack)
        (void)KH_REG_READ(kh, REG_PCICFG);
}

bool in_range(kel_hal* kh, uint16_t entry)
{
    if (entry < kh->kh_caps.hc_keycache_size)
        return true;
    kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: entry %u out of range\n", __func__, entry);
    return false;
}

// Decided from the saved STA_ID1 defaults, not from the entry, so set and reset agree on the
// layout only while those defaults stay unchanged.
bool split_mic(kel_hal* kh) { return (kr7100_from_hal(kh)->kh_staId1Defaults & KR7100_STA_ID1_DEFAULTS) != 0; }


}  // namespace

uint16_t kr7100GetKeyCacheSize(kel_hal* kh) { return kh->kh_caps.hc_keycache_size; }

bool kr7100IsKeyCacheEntryValid(kel_hal* kh, uint16_t entry)
{
    // The range test comes first so that a bad index reads no register; unlike in_range it prints
    // nothing.
    return entry < kh->kh_caps.hc_keycache_size && (KH_REG_READ(kh, reg(entry, MAC1)) & MAC1_VALID);
}

bool kr7100ResetKeyCacheEntry(kel_hal* kh, uint16_t entry)
{
    if (!in_range(kh, entry))
        return false;
    // The type must be read before the wipe, because TYPE_CLR overwrites the only sign that the
    // entry had a TKIP companion.
    const uint32_t old_type = KH_REG_READ(kh, reg(entry, TYPE));
    static const uint32_t key_words[] = {KEY0, KEY1, KEY2, KEY3, KEY4};
    for (uint32_t off : key_words)
        OS_KC_WRITE(kh, reg(entry, off), 0);
    OS_KC_WRITE(kh, reg(entry, TYPE), TYPE_CLR);
    OS_KC_WRITE(kh, reg(entry, MAC0), 0);
    OS_KC_WRITE(kh, reg(entry, MAC1), 0);
    if (old_type == TYPE_TKIP && split_mic(kh)) {
        const uint16_t mic = static_cast<uint16_t>(entry + KR7100_MIC_ENTRY_OFFSET);
        for (uint32_t i = 0; i < 4; i++)
            OS_KC_WRITE(kh, reg(mic, key_words[i]), 0);
    }
    return true;
}

// Without an address it writes zero and still sets the valid bit.
bool kr7100SetKeyCacheEntryMac(kel_hal* kh, uint16_t entry, const uint8_t* mac)
{
    if (!in_range(kh, entry))
        return false;
    uint32_t lo = 0, hi = MAC1_VALID;
    if (mac) {
        // The 48-bit address is stored shifted right by one, so the group bit of the first byte
        // drops out and bit 0 of byte 4 becomes bit 31. For 02:11:22:33:44:55 lo is 0x19910881 and
        // hi is 0x2AA2 | 0x8000 = 0xAAA2.
        lo = (kdl_le32(mac) >> 1) | ((uint32_t)(mac[4] & 1) << 31);
        // A group address leaves the valid bit clear, so kr7100IsKeyCacheEntryValid returns false
        // for such an entry.
        hi = ((((uint32_t)mac[5] << 8) | mac[4]) >> 1) | ((mac[0] & 1) ? 0 : MAC1_VALID);
    }
    OS_KC_WRITE(kh, reg(entry, MAC0), lo);
    OS_KC_WRITE(kh, reg(entry, MAC1), hi);
    return true;
}

// Each rejection happens before the first register write, so a false result leaves the entry as it
// was.
bool kr7100SetKeyCacheEntry(kel_hal* kh, uint16_t entry, const kel_hal_keyval* k, const uint8_t* mac, bool masked)
{
    if (!in_range(kh, entry))
        return false;
    const uint32_t cipher = k->kv_type & KH_CIPHER_MASK;
    uint32_t type;
    switch (cipher) {
    case KH_CIPHER_WEP:
        if (k->kv_length < 5) {
            kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: WEP key length %u too small\n", __func__, k->kv_length);
            return false;
        }
        // 5 bytes select WEP40, 6 to 13 WEP104, and longer keys WEP128.
        type = k->kv_length <= 5 ? TYPE_WEP40 : k->kv_length <= 13 ? TYPE_WEP104 : TYPE_WEP128;
        break;
    case KH_CIPHER_AES_OCB:
        type = TYPE_AES_OCB;
        break;
    case KH_CIPHER_AES_CCM:
        if (!(kh->kh_caps.hc_word1 & (1u << 12))) {
            kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: AES-CCM not supported by mac rev 0x%x\n", __func__,
                                kh->kh_mac_rev);
            return false;
        }
        type = TYPE_AES_CCM;
        break;
    case KH_CIPHER_TKIP:
        // The companion index must exist too. With 128 entries, entry 63 pairs with 127 and
        // passes, while 64 would need 128 and is refused.
        if (split_mic(kh) && entry + KR7100_MIC_ENTRY_OFFSET >= kh->kh_caps.hc_keycache_size) {
            kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: entry %u inappropriate for TKIP\n", __func__, entry);
            return false;
        }
        type = TYPE_TKIP;
        break;
    case KH_CIPHER_CLR:
        type = TYPE_CLR;
        break;
    default:
        kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s: cipher %u not supported\n", __func__, cipher);
        return false;
    }

    const uint32_t m = masked ? KEY_OBSCURE_MASK : 0;
    const uint8_t* key = k->kv_key;
    // The key is cut into pieces of 4, 2, 4, 2 and 4 bytes. The 16-bit pieces are masked after the
    // XOR, which would otherwise set their upper half.
    const uint32_t key0 = kdl_le32(key) ^ m;
    const uint32_t key1 = (kdl_le16(key + 4) ^ m) & 0xFFFF;
    const uint32_t key2 = kdl_le32(key + 6) ^ m;
    const uint32_t key3 = (kdl_le16(key + 10) ^ m) & 0xFFFF;
    // For keys of 13 bytes or fewer just byte 12 goes into the last word; bytes 13 to 15 are read
    // only for longer keys.
    const uint32_t key4 = k->kv_length > 13 ? kdl_le32(key + 12) ^ m : (key[12] ^ m) & 0xFF;

    if (type != TYPE_TKIP || !split_mic(kh)) {
        OS_KC_WRITE(kh, reg(entry, KEY0), key0);
        OS_KC_WRITE(kh, reg(entry, KEY1), key1);
        OS_KC_WRITE(kh, reg(entry, KEY2), key2);
        OS_KC_WRITE(kh, reg(entry, KEY3), key3);
        OS_KC_WRITE(kh, reg(entry, KEY4), key4);
        OS_KC_WRITE(kh, reg(entry, TYPE), type);
        return kr7100SetKeyCacheEntryMac(kh, entry, mac);
    }

    /* Inverted first: until the last two writes the entry cannot decrypt. */
    const uint16_t mic = static_cast<uint16_t>(entry + KR7100_MIC_ENTRY_OFFSET);
    OS_KC_WRITE(kh, reg(entry, KEY0), ~key0);
    OS_KC_WRITE(kh, reg(entry, KEY1), ~key1);
    OS_KC_WRITE(kh, reg(entry, KEY2), key2);
    OS_KC_WRITE(kh, reg(entry, KEY3), key3);
    OS_KC_WRITE(kh, reg(entry, KEY4), key4);
    OS_KC_WRITE(kh, reg(entry, TYPE), type);
    (void)kr7100SetKeyCacheEntryMac(kh, entry, mac);

    const bool tx_mic = (kr7100_from_hal(kh)->kh_miscMode & 4) != 0;
    const uint8_t* rx = k->kv_rx_mic;
    const uint8_t* tx = k->kv_tx_mic;
    // The receive Michael key fills KEY0 and KEY2. The transmit key, if enabled, is spread over
    // the gaps: bytes 2-3 in KEY1, 0-1 in KEY3 and 4-7 in KEY4.
    OS_KC_WRITE(kh, reg(mic, KEY0), kdl_le32(rx));
    OS_KC_WRITE(kh, reg(mic, KEY1), tx_mic ? kdl_le16(tx + 2) : 0);
    OS_KC_WRITE(kh, reg(mic, KEY2), kdl_le32(rx + 4));
    OS_KC_WRITE(kh, reg(mic, KEY3), tx_mic ? kdl_le16(tx) : 0);
    OS_KC_WRITE(kh, reg(mic, KEY4), tx_mic ? kdl_le32(tx + 4) : 0);
    // The companion gets no address and no valid bit, so kr7100IsKeyCacheEntryValid returns false
    // for it although it is in use.
    OS_KC_WRITE(kh, reg(mic, TYPE), TYPE_CLR);
    OS_KC_WRITE(kh, reg(mic, MAC0), 0);
    OS_KC_WRITE(kh, reg(mic, MAC1), 0);

    // The true words replace the inverted ones only after the Michael keys are in place; moving
    // these writes up would let the entry decrypt without them.
    OS_KC_WRITE(kh, reg(entry, KEY0), key0);
    OS_KC_WRITE(kh, reg(entry, KEY1), key1);
    return true;
}
