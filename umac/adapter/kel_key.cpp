// Key handling of the adapter: the crypto framework decides which keys
// exist, the adapter places them in the device's hardware key cache, keeps
// the receive map from key-cache slot to node, and sets up a station's
// unicast key slot at association (with per-station static WEP keys).
#include "umac/adapter/kel_key.h"

#include "hal/kel_hal_records.h"
#include "umac/adapter/kel_adapter_internal.h"

#define KEY_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_CRYPTO, __VA_ARGS__)

namespace {

// The one value for "no slot" in this adapter: allocation returns it on failure, and delete, write
// and set-up all test for it before they touch the device.
constexpr uint16_t KEYIX_NONE = IEEE80211_KEYIX_NONE;
constexpr uint16_t DEFAULT_SLOTS = IEEE80211_NWEP_KEYS;   // 0..3: the vap default keys, never freed
constexpr uint16_t TKIP_MIC_SLOT = 64;                    // k + 64: the MIC entry of a pair
constexpr uint16_t SPLIT_MIC_SLOT = 32;                   // k + 32, k + 96 with split MIC
// Type for an entry that applies no cipher: kel_key_set uses it for software-crypto keys and for
// the second slot of a mapping key.
constexpr uint8_t KEY_TYPE_CLEAR = 5;
// Marks a cipher id that must never reach the key cache; kel_key_set returns 0 on it before any
// device call.
constexpr uint8_t KEY_TYPE_NONE = 0xFF;

/* Device key type by cipher id. */
constexpr uint8_t kKeyType[IEEE80211_CIPHER_MAX] = {0, 4, 1, 2, 6, 3, KEY_TYPE_NONE, KEY_TYPE_CLEAR};

kel_net80211_radio* kr_of(ieee80211_vap* vap) { return KEL_RADIO(vap->iv_ic); }

// A key with no cipher attached reads as IEEE80211_CIPHER_NONE, so callers can compare cipher ids
// without testing wk_cipher first.
uint32_t cipher_of(const ieee80211_crypto_key* key)
{
    return key->wk_cipher ? key->wk_cipher->ic_cipher : IEEE80211_CIPHER_NONE;
}

// With split MIC the two MIC keys of a TKIP key live in separate entries, so such a key takes four
// slots instead of two.
bool split_mic(const kel_net80211_radio* kr) { return (kr->flags & KEL_NET80211_F_CAP8) != 0; }
bool group_key_slots(const kel_net80211_radio* kr) { return (kr->flags & KEL_NET80211_F_CAP9) != 0; }

// Folds the -1 of a failed allocation, also the default given to KEL_DEV_CALL, into KEYIX_NONE, so
// callers have a single failure value to test.
uint16_t dev_slot(uint16_t v) { return v == (uint16_t)-1 ? KEYIX_NONE : v; }

/* The key's position among the vap's default keys, or 0xFFFF. */
uint16_t default_slot(ieee80211_vap* vap, const ieee80211_crypto_key* key)
{
    // The match is by address, not by wk_keyix or content: a copy of a default key is not found
    // and gets KEYIX_NONE.
    for (uint16_t i = 0; i < IEEE80211_NWEP_KEYS; i++)
        if (key == &vap->iv_nw_keys[i])
            return i;
    KEY_DPRINTF(vap, "%s: bogus group key\n", __func__);
    return KEYIX_NONE;
}

/* Clears one entry of the slot-to-node map and drops its reference. */
void clear_node_entry(kel_net80211_radio* kr, uint32_t slot)
{
    // Callers add 32, 64 or 96 to a base slot, so an index past the end of the map can arrive here
    // and is ignored.
    if (slot >= KEL_NET80211_KEYIX_MAX)
        return;
    // The entry is taken and emptied under the lock, but the reference is dropped after the
    // unlock: work set off by the unref must not run inside the spin lock, and
    // kel_net80211_node_cleanup takes this same lock.
    kdl_os_spin_lock(&kr->lock);
    ieee80211_node* ni = kr->keyix_node[slot];
    kr->keyix_node[slot] = nullptr;
    os_spin_unlock(&kr->lock);
    ieee80211_node_unref(ni);
}

void key_reset(kel_net80211_radio* kr, uint32_t slot, bool free_slot)
{
    if (slot < KEL_NET80211_KEYIX_MAX)
        KEL_DEV_CALL_VOID(kr, key_reset, (uint16_t)slot, free_slot ? 1u : 0u);
}

uint32_t keyset(kel_net80211_radio* kr, uint32_t slot, const kel_hal_keyval* hk, const uint8_t* mac)
{
    // An out-of-range slot gives 0, the same as a write the device refused, so callers need only
    // one failure test.
    if (slot >= KEL_NET80211_KEYIX_MAX)
        return 0;
    return KEL_DEV_CALL(kr, keyset, 0u, (uint16_t)slot, hk, mac);
}

}  // namespace

/* ---- slots ----------------------------------------------------------------------------------------- */

uint16_t kel_key_alloc(ieee80211_vap* vap, ieee80211_crypto_key* key)
{
    kel_net80211_radio* kr = kr_of(vap);
    uint32_t cipher = cipher_of(key);

    // Group keys are settled by operating mode first. A case that ends in break instead of a
    // return falls through to the allocation for unicast keys below and so gets a slot of its own.
    if (key->wk_flags & IEEE80211_KEY_GROUP) {
        switch (vap->iv_opmode) {
        case IEEE80211_M_STA:
            return default_slot(vap, key);
        case IEEE80211_M_HOSTAP:
            // An access point uses the default slots when the device has no group key slots or the
            // cipher is WEP, unless iv_group_keyslot asks for an allocated slot anyway.
            if ((!group_key_slots(kr) || cipher == IEEE80211_CIPHER_WEP) && !vap->iv_group_keyslot)
                return default_slot(vap, key);
            break;
        case IEEE80211_M_IBSS:
            if (key->wk_flags & IEEE80211_KEY_PERSTA) {
                if (!(key->wk_flags & IEEE80211_KEY_RECV))
                    return KEYIX_NONE;
                // A per-station receive key that is already valid keeps its slot; allocating again
                // on a rekey would leak the old one.
                if (key->wk_valid)
                    return key->wk_keyix;
                break;
            }
            // Without group key slots, only an AES-CCM group key leaves the default slots here,
            // for one single allocated slot.
            if (group_key_slots(kr) || cipher != IEEE80211_CIPHER_AES_CCM)
                return default_slot(vap, key);
            return dev_slot(KEL_DEV_CALL(kr, key_alloc_single, (uint16_t)-1));
        default:
            return KEYIX_NONE;
        }
    }

    uint16_t slot;
    // This cipher needs its MIC entry at k + 64, the one kel_key_delete resets, so a pair is
    // reserved even for what would otherwise be a single key.
    if (cipher == IEEE80211_CIPHER_WPI_SMS4)
        return dev_slot(KEL_DEV_CALL(kr, key_alloc_pair, (uint16_t)-1));
    // Only TKIP with the MIC done in hardware needs more than one slot. For a base slot of 5 that
    // means 5 and 69 as a pair, or 5, 37, 69 and 101 with split MIC; kel_key_delete must reset the
    // same set.
    if ((key->wk_flags & IEEE80211_KEY_SWCRYPT) || cipher != IEEE80211_CIPHER_TKIP ||
        (key->wk_flags & IEEE80211_KEY_SWMIC))
        slot = dev_slot(KEL_DEV_CALL(kr, key_alloc_single, (uint16_t)-1));
    else if (split_mic(kr))
        slot = dev_slot(KEL_DEV_CALL(kr, key_alloc_2pair, (uint16_t)-1));
    else
        slot = dev_slot(KEL_DEV_CALL(kr, key_alloc_pair, (uint16_t)-1));
    // The extra slot is kept in wk_keyix2 and does not affect the return value: if this allocation
    // fails, wk_keyix2 is KEYIX_NONE and kel_key_delete skips it.
    if (key->wk_flags & IEEE80211_KEY_MAPPING)
        key->wk_keyix2 = dev_slot(KEL_DEV_CALL(kr, key_alloc_single, (uint16_t)-1));
    return slot;
}

int kel_key_delete(ieee80211_vap* vap, const ieee80211_crypto_key* key, ieee80211_node* ni)
{
    kel_net80211_radio* kr = kr_of(vap);
    uint32_t k = key->wk_keyix;
    // A key that never got a slot counts as deleted, so callers may delete without checking first.
    if (k == KEYIX_NONE)
        return 1;
    // Slots 0 to 3 are cleared but stay reserved for the vap's default keys; slot 4 and up go back
    // to the device's allocator.
    bool free_slot = k >= DEFAULT_SLOTS;
    uint32_t cipher = cipher_of(key);

    KEY_DPRINTF(vap, "%s: delete key %u\n", __func__, (unsigned)k);
    key_reset(kr, k, free_slot);
    clear_node_entry(kr, k);
    if (cipher == IEEE80211_CIPHER_WPI_SMS4) {
        clear_node_entry(kr, k + TKIP_MIC_SLOT);
        key_reset(kr, k + TKIP_MIC_SLOT, free_slot);
    }
    if (cipher == IEEE80211_CIPHER_TKIP && !(key->wk_flags & IEEE80211_KEY_SWMIC)) {
        // These resets mirror kel_key_alloc: the split layout adds k + 32 and k + 96 to the k and
        // k + 64 of a plain pair. A slot left out here would stay occupied.
        if (split_mic(kr)) {
            key_reset(kr, k + SPLIT_MIC_SLOT, free_slot);
            clear_node_entry(kr, k + SPLIT_MIC_SLOT);
            key_reset(kr, k + TKIP_MIC_SLOT + SPLIT_MIC_SLOT, free_slot);
        }
        key_reset(kr, k + TKIP_MIC_SLOT, free_slot);
    }
    if ((key->wk_flags & IEEE80211_KEY_MAPPING) && key->wk_keyix2 != KEYIX_NONE)
        key_reset(kr, key->wk_keyix2, key->wk_keyix2 >= DEFAULT_SLOTS);
    if (ni) {
        kel_net80211_node* an = KEL_NODE(ni);
        uint16_t off = an->keyix_offset;
        if (off) {
            an->keyix_offset = 0;
            key_reset(kr, k + off, true);
            clear_node_entry(kr, k + off);
        }
    }
    return 1;
}

// Binds in two steps, because the node lookup runs without kr->lock: test the slot, look the node
// up, then test the slot again under the lock before storing.
int kel_key_bind_node(ieee80211_vap* vap, ieee80211_crypto_key* key, const uint8_t* mac, ieee80211_node*)
{
    kel_net80211_radio* kr = kr_of(vap);
    uint32_t k = key->wk_keyix;
    if ((key->wk_flags & IEEE80211_KEY_GROUP) || k >= KEL_NET80211_KEYIX_MAX)
        return 0;
    kdl_os_spin_lock(&kr->lock);
    bool taken = kr->keyix_node[k] != nullptr;
    os_spin_unlock(&kr->lock);
    if (taken || !mac || ieee80211_is_multicast(mac))
        return 0;
    ieee80211_node* ni = ieee80211_node_lookup(&vap->iv_ic->ic_sta, mac);
    if (ni) {
        kdl_os_spin_lock(&kr->lock);
        // Another caller may have filled the slot since the first test. If it is still empty, the
        // map takes over the lookup's reference and ni is set to null so that it is not dropped
        // below; otherwise the reference is given back.
        if (!kr->keyix_node[k]) {
            kr->keyix_node[k] = ni;
            ni = nullptr;
        }
        os_spin_unlock(&kr->lock);
        ieee80211_node_unref(ni);
    }
    return 1;
}

/* ---- writes ------------------------------------------------------------------------------------------ */

uint32_t kel_keyset_tkip(kel_net80211_radio* kr, const ieee80211_crypto_key* key, kel_hal_keyval* hk,
                         const uint8_t* mac)
{
    if (cipher_of(key) != IEEE80211_CIPHER_TKIP) {
        kel_assert_noop("got a non-TKIP key, cipher %u", (unsigned)cipher_of(key));
        return 0;
    }
    // The key buffer holds 16 bytes of cipher key, then the 8-byte transmit MIC key at offset 16
    // and the receive one at offset 24.
    const uint8_t* tx_mic = key->wk_key + 16;
    const uint8_t* rx_mic = key->wk_key + 24;
    uint32_t k = key->wk_keyix;
    uint8_t dir = key->wk_flags & (IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV);
    if (dir == (IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV)) {
        // Without split MIC a single write carries both MIC keys, each in its own field.
        if (!split_mic(kr)) {
            memcpy(hk->kv_rx_mic, rx_mic, sizeof(hk->kv_rx_mic));
            memcpy(hk->kv_tx_mic, tx_mic, sizeof(hk->kv_tx_mic));
            return keyset(kr, k, hk, mac);
        }
        // With split MIC the transmit half goes first, to slot k with no address and its MIC key
        // in the kv_rx_mic field. The receive half then goes to k + 32 under the peer's address.
        // If the first write fails, the second is not tried and 0 is returned.
        memcpy(hk->kv_rx_mic, tx_mic, sizeof(hk->kv_rx_mic));
        uint32_t r = keyset(kr, k, hk, nullptr);
        if (r) {
            memcpy(hk->kv_rx_mic, rx_mic, sizeof(hk->kv_rx_mic));
            r = keyset(kr, k + SPLIT_MIC_SLOT, hk, mac);
        }
        return r;
    }
    if (!dir)
        return 0;
    // Where both MIC keys share an entry, a one-way key fits only a default slot: slot 3 passes,
    // slot 4 is refused.
    if (!split_mic(kr) && k >= DEFAULT_SLOTS) {
        IEEE80211_IC_DPRINTF(&kr->radio, IEEE80211_MSG_CRYPTO, "Cannot support setting tx and rx keys individually\n");
        return 0;
    }
    memcpy(hk->kv_rx_mic, (dir & IEEE80211_KEY_XMIT) ? tx_mic : rx_mic, sizeof(hk->kv_rx_mic));
    return keyset(kr, k, hk, mac);
}

int kel_key_set(ieee80211_vap* vap, const ieee80211_crypto_key* key, const uint8_t* mac)
{
    kel_net80211_radio* kr = kr_of(vap);
    if (!key->wk_cipher || key->wk_keyix == KEYIX_NONE)
        return 0;
    uint32_t cipher = cipher_of(key);
    if (cipher >= IEEE80211_CIPHER_MAX) {
        kel_assert_noop("invalid cipher type %u", (unsigned)cipher);
        return 0;
    }
    // A software-crypto key still occupies its cache slot, but is written with the clear type
    // instead of its cipher's type.
    uint8_t type = (key->wk_flags & IEEE80211_KEY_SWCRYPT) ? KEY_TYPE_CLEAR : kKeyType[cipher];
    if (type == KEY_TYPE_NONE)
        return 0;   /* the integrity group key has no hardware entry */

    kel_hal_keyval hk{};
    hk.kv_type = type;
    hk.kv_length = key->wk_keylen;
    // The whole field is copied whatever the key's length; kv_length tells the device how much of
    // it counts.
    memcpy(hk.kv_key, key->wk_key, sizeof(hk.kv_key));
    if (cipher == IEEE80211_CIPHER_WPI_SMS4) {
        memcpy(hk.kv_rx_mic, key->wk_key + 16, sizeof(hk.kv_rx_mic));
        memcpy(hk.kv_tx_mic, key->wk_key + 24, sizeof(hk.kv_tx_mic));
    }

    uint8_t group_mac[IEEE80211_ADDR_LEN];
    // The address the entry is stored under. It stays null for group keys in modes the switch does
    // not name, and for an IBSS group key that is not a per-station receive key.
    const uint8_t* program = nullptr;
    if (key->wk_flags & IEEE80211_KEY_GROUP) {
        switch (vap->iv_opmode) {
        case IEEE80211_M_IBSS:
            if ((key->wk_flags & IEEE80211_KEY_RECV) && (key->wk_flags & IEEE80211_KEY_PERSTA)) {
                if (!mac)
                    return 0;
                ieee80211_addr_copy(group_mac, mac);
                // Bit 0 of the first octet marks a group address, so a station address starting
                // 0x02 is stored starting 0x03 and its group key gets an entry separate from its
                // unicast key.
                group_mac[0] |= 0x01;
                program = group_mac;
            } else if (!(key->wk_flags & (IEEE80211_KEY_RECV | IEEE80211_KEY_XMIT))) {
                return 0;
            }
            break;
        case IEEE80211_M_HOSTAP:
            if (group_key_slots(kr)) {
                // The address comes from the BSS node here, so the key cannot be written before
                // the vap has one.
                if (!vap->iv_bss)
                    return 0;
                ieee80211_addr_copy(group_mac, vap->iv_bss->ni_macaddr);
                group_mac[0] |= 0x01;
                program = group_mac;
            } else {
                program = mac;
            }
            break;
        default:
            break;
        }
    } else {
        program = mac;
    }

    uint32_t ok;
    if (cipher == IEEE80211_CIPHER_TKIP && !(key->wk_flags & IEEE80211_KEY_SWMIC))
        ok = kel_keyset_tkip(kr, key, &hk, program);
    else
        ok = keyset(kr, key->wk_keyix, &hk, program);
    int result = ok ? 1 : 0;

    // A station on TKIP is flagged and its rate flags are worked out again, since the flag has to
    // be set before kel_net80211_node_rate_flags reads the node. The lookup's reference is dropped
    // once that is done.
    if (program && cipher == IEEE80211_CIPHER_TKIP) {
        ieee80211_node* ni = ieee80211_node_lookup(&vap->iv_ic->ic_sta, program);
        if (ni) {
            ni->ni_flags |= IEEE80211_NODE_WEPTKIP;
            kel_net80211_node_rate_flags(kr, ni, 1);
            ieee80211_node_unref(ni);
        }
    }
    if ((key->wk_flags & IEEE80211_KEY_MAPPING) && vap->iv_opmode == IEEE80211_M_STA) {
        kel_hal_keyval clear{};
        clear.kv_type = KEY_TYPE_CLEAR;
        result = keyset(kr, key->wk_keyix2, &clear, nullptr) ? 1 : 0;
    }
    memset(&hk, 0, sizeof(hk));
    return result;
}

void kel_key_update_begin(ieee80211_vap* vap)
{
    KEY_DPRINTF(vap, "%s:\n", __func__);
    KEL_DEV_CALL_VOID(kr_of(vap), tx_flush_start_mark);
}

void kel_key_update_end(ieee80211_vap* vap)
{
    KEY_DPRINTF(vap, "%s:\n", __func__);
    KEL_DEV_CALL_VOID(kr_of(vap), tx_flush_end_mark);
}

/* ---- station key slot ----------------------------------------------------------------------------------- */

/* Per-station static WEP keys: the node's unicast key takes the vap's
   default transmit key; a node whose own default key differs also gets a
   receive-only copy of that key in a second slot. */
static void setup_persta_wep(ieee80211_vap* vap, ieee80211_node* ni)
{
    // Both indexes select an entry of iv_nw_keys further down, so each is checked before a slot is
    // allocated and nothing has to be undone.
    if (ni->ni_maker_defkey >= IEEE80211_NWEP_KEYS) {
        kel_assert_noop("got invalid node key index 0x%x", (unsigned)ni->ni_maker_defkey);
        return;
    }
    if (vap->iv_def_txkey >= IEEE80211_NWEP_KEYS) {
        kel_assert_noop("got invalid vap def key index 0x%x", (unsigned)vap->iv_def_txkey);
        return;
    }
    const uint32_t both = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV;
    ieee80211_crypto_key* key = &ni->ni_ucastkey;
    if (!ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_WEP, both, key))
        return;
    // With vap transmit key 0 and station key 2, the unicast key becomes a transmit-only copy of
    // key 0 and the second slot a receive-only copy of key 2. With both at 0, one slot serves both
    // directions.
    bool two = ni->ni_maker_defkey != vap->iv_def_txkey;
    ieee80211_crypto_key second;
    // The second record is put into a defined state even when it is not used, because the failure
    // path below passes it to ieee80211_crypto_freekey.
    ieee80211_crypto_key_reset(vap, &second, KEYIX_NONE);
    if (two && !ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_WEP, both, &second)) {
        // Without the second slot the station could not be received, so the first slot is given
        // back as well instead of leaving half a set-up.
        ieee80211_crypto_delkey(vap, key, ni);
        ieee80211_crypto_freekey(vap, &second);
        return;
    }
    const ieee80211_crypto_key* txkey = &vap->iv_nw_keys[vap->iv_def_txkey];
    key->wk_flags = (uint8_t)(two ? IEEE80211_KEY_XMIT : both);
    key->wk_keylen = txkey->wk_keylen;
    memcpy(key->wk_key, txkey->wk_key, sizeof(key->wk_key));
    memcpy(key->wk_keyrsc, txkey->wk_keyrsc, sizeof(key->wk_keyrsc));
    key->wk_keytsc = txkey->wk_keytsc;
    static const uint8_t zero[IEEE80211_ADDR_LEN] = {};
    if (!two) {
        ieee80211_crypto_setkey(vap, key, ni->ni_macaddr, ni);
        return;
    }
    KEL_NODE(ni)->keyix_offset = (uint16_t)(second.wk_keyix - key->wk_keyix);
    // The transmit entry is written under an all-zero address, so that the station's own address
    // is attached to the receive entry alone.
    ieee80211_crypto_setkey(vap, key, zero, ni);
    const ieee80211_crypto_key* rxkey = &vap->iv_nw_keys[ni->ni_maker_defkey];
    second.wk_flags = IEEE80211_KEY_RECV;
    second.wk_keylen = rxkey->wk_keylen;
    memcpy(second.wk_key, rxkey->wk_key, sizeof(second.wk_key));
    ieee80211_crypto_setkey(vap, &second, ni->ni_macaddr, ni);
    /* The slot stays with the node (released through its offset); the
       record and its cipher context go. */
    ieee80211_crypto_freekey(vap, &second);
}

void kel_node_setup_station_key(ieee80211_node* ni)
{
    ieee80211_vap* vap = ni->ni_vap;
    ieee80211_crypto_key* key = &ni->ni_ucastkey;
    // A station that associates again may still hold a slot; it is released first so that the
    // allocation below does not leak it.
    if (key->wk_keyix != KEYIX_NONE)
        ieee80211_crypto_delkey(vap, key, ni);
    bool persta = (vap->iv_flags_ext & IEEE80211_FEXT_PERSTA_WEP) != 0;
    // With per-station WEP and no default key known for this node, there is nothing to copy and
    // the node is left without a slot.
    if (persta && ni->ni_maker_defkey == IEEE80211_NODE_DEFKEY_NONE)
        return;
    if (persta) {
        setup_persta_wep(vap, ni);
        return;
    }
    if (key->wk_keyix != KEYIX_NONE)
        kel_assert_noop("new node with a ucast key already setup (keyix %u)", (unsigned)key->wk_keyix);
    uint16_t keyix = kel_key_alloc(vap, key);
    // When no slot can be had, the key stays without an index and nothing is written to the
    // device.
    if (keyix == KEYIX_NONE)
        return;
    key->wk_keyix = keyix;
    // Index and valid flag belong together: kel_net80211_node_cleanup looks at the slot-to-node
    // map only for a key that has both.
    key->wk_valid = 1;
    kel_key_set(vap, key, ni->ni_macaddr);
}
