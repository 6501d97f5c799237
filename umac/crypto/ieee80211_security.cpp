// Key installation from the upper layers and a vap's security settings.
//
// Keyvals come from OIDs and the PAL: every length, index and offset is
// checked before the key record changes. Key material is never printed.
#include "umac/crypto/ieee80211_security.h"

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/node/ieee80211_node.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"

// Turns keyvals from the upper layers into installed keys and holds the vap's authentication
// modes, cipher sets, exemptions and PMKIDs. An installation picks a record, either a shared slot
// of the vap or a key of a peer node, binds the cipher with ieee80211_crypto_newkey and lets
// set_key test it against the cipher sets, copy the material and pass it to
// ieee80211_crypto_setkey. The order of calls matters: choosing an authentication mode rebuilds
// the cipher sets, so cipher lists come after modes, and keys after both. The same sets decide in
// ieee80211_check_rsn_match whether a peer fits.
#define SEC_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_CRYPTO, __VA_ARGS__)

/* The RSN key-management values the defaults use. */
#define IEEE80211_KEYMGMT_BIP 0x40
#define IEEE80211_KEYMGMT_NONE 0x80
#define IEEE80211_RSNCAP_STA_DEFAULT 0x3C
#define IEEE80211_MIC_KEY_LEN 8
/* A MIC key of 8 bytes read at the offset stays inside 32 bytes of material. */
#define IEEE80211_MIC_OFFSET_MAX (IEEE80211_KEYBUF_SIZE - IEEE80211_MIC_KEY_LEN)

// Shifting a 32-bit value by 32 or more is undefined, so larger numbers give an empty mask. A
// cipher id of 40 then matches no set and is refused by the ordinary membership tests.
static inline uint32_t bit(uint32_t n)
{
    return n < 32 ? (1u << n) : 0;
}

// A missing address counts as zero, so callers can treat "no address" and 00:00:00:00:00:00 alike.
static bool mac_is_zero(const uint8_t* mac)
{
    static const uint8_t zero[IEEE80211_ADDR_LEN] = {};
    return !mac || ieee80211_addr_eq(mac, zero);
}

// Points into the vap itself: a write through it changes the live settings at once.
static struct ieee80211_security_settings* sec(wlan_if_t vap)
{
    return &vap->iv_rsn.rsn;
}

// The vap must have the capability bit and the radio's crypto layer must also offer the cipher;
// either one alone is not enough.
static bool cipher_available(wlan_if_t vap, uint32_t cipher)
{
    return (vap->iv_caps & ieee80211_cipher_cap_bit(cipher)) && ieee80211_crypto_available(vap->iv_ic, cipher);
}

// For these ciphers set_key places two 8-byte MIC keys at bytes 16 and 24 of the material, so the
// offsets in the keyval matter only for them.
static bool cipher_reads_mic_keys(uint32_t cipher)
{
    return cipher == IEEE80211_CIPHER_TKIP || cipher == IEEE80211_CIPHER_WPI_SMS4;
}

/* What an OID may hand in: a length the record holds and MIC keys inside
   the material. Checked before anything changes. */
static int32_t keyval_check(const struct ieee80211_keyval* kv)
{
    if (kv->kv_keylen > IEEE80211_KEY_MAXLEN || kv->kv_cipher >= IEEE80211_CIPHER_MAX)
        return KEL_STATUS_INVALID_PARAMETER;
    // Offset 24 is the last one accepted, reading bytes 24 to 31. Offsets for other ciphers are
    // not tested because set_key does not read them.
    if (cipher_reads_mic_keys(kv->kv_cipher) &&
        (kv->kv_txmic_offset > IEEE80211_MIC_OFFSET_MAX || kv->kv_rxmic_offset > IEEE80211_MIC_OFFSET_MAX))
        return KEL_STATUS_INVALID_PARAMETER;
    return KEL_STATUS_SUCCESS;
}

// A node found here carries a reference that the caller drops with ieee80211_node_unref. A null
// address finds nothing.
static struct ieee80211_node* lookup(wlan_if_t vap, const uint8_t* mac)
{
    return mac ? ieee80211_node_lookup(&vap->iv_ic->ic_sta, mac) : nullptr;
}

static void notify_event(wlan_if_t vap, uint32_t type)
{
    // The event lives on this stack frame, so a handler may use the pointer only during the call.
    struct ieee80211_vap_event ev = {type};
    ieee80211_vap_notify_event_handlers(vap, &ev);
}

/* ---- key record fill ------------------------------------------------------------- */

/* Ciphers with packet numbers (receive and transmit counters). */
static bool counts_packets(uint32_t cipher)
{
    switch (cipher) {
    case IEEE80211_CIPHER_TKIP:
    case IEEE80211_CIPHER_WPI_SMS4:
    case IEEE80211_CIPHER_AES_OCB:
    case IEEE80211_CIPHER_AES_CCM:
    case IEEE80211_CIPHER_IGTK:
        return true;
    default:
        return false;
    }
}

/* Fills and installs the key; *same tells a reinstallation of the key
   already installed (index, cipher, length and material), which keeps its
   counters: a replayed handshake must not rewind them. A receive counter
   given beyond the kept one (the sender's key went on while this side was
   away) moves it forward, so the frames in between are not taken again. */
static int32_t set_key(wlan_if_t vap, struct ieee80211_crypto_key* key, const struct ieee80211_keyval* kv,
                       bool* same)
{
    *same = false;
    // Checked again although the callers here did so before ieee80211_crypto_newkey, because
    // ieee80211_set_key can also be entered directly.
    int32_t status = keyval_check(kv);
    if (status != KEL_STATUS_SUCCESS)
        return status;

    const uint8_t* mac = kv->kv_macaddr;
    bool group_mac = mac && ieee80211_is_multicast(mac);
    uint32_t b = bit(kv->kv_cipher);
    const struct ieee80211_security_settings* rsn = sec(vap);
    // The three tests split by kind of key. A key without the GROUP flag and without a multicast
    // address is pairwise, so its cipher has to be in the unicast set.
    if (!(key->wk_flags & IEEE80211_KEY_GROUP) && !group_mac && !(rsn->rsn_ucastcipherset & b))
        return KEL_STATUS_INVALID_PARAMETER;
    // Per-station keys carry GROUP as well as PERSTA, so they skip the test above and are held to
    // the group set here.
    if (((key->wk_flags & IEEE80211_KEY_PERSTA) || group_mac) && !(rsn->rsn_mcastcipherset & b))
        return KEL_STATUS_INVALID_PARAMETER;
    // What remains, such as a shared slot key without an address, may use a cipher from either
    // set. With AES for unicast and AES, TKIP and WEP for group, a WEP slot key passes here.
    if (!((rsn->rsn_ucastcipherset | rsn->rsn_mcastcipherset) & b))
        return KEL_STATUS_INVALID_PARAMETER;

    // Starts zeroed so that bytes beyond the key length are defined: the comparison below covers
    // the whole buffer, and the copy overwrites the whole old key.
    uint8_t material[IEEE80211_KEYBUF_SIZE] = {};
    if (kv->kv_keylen)
        memcpy(material, kv->kv_keydata, kv->kv_keylen);
    // Runs after the plain copy and overwrites bytes 16 to 31. With offsets 16 and 24 nothing
    // changes; with 24 and 16 the two MIC keys trade places, so that transmit always ends up first
    // in the record.
    if (cipher_reads_mic_keys(kv->kv_cipher)) {
        memcpy(material + 16, kv->kv_keydata + kv->kv_txmic_offset, IEEE80211_MIC_KEY_LEN);
        memcpy(material + 24, kv->kv_keydata + kv->kv_rxmic_offset, IEEE80211_MIC_KEY_LEN);
    }
    // The record must still be valid and bound when this runs, so recognising a repeated key
    // depends on what the caller's ieee80211_crypto_newkey left in it.
    if (key->wk_valid && key->wk_cipher && key->wk_cipher->ic_cipher == kv->kv_cipher &&
        key->wk_keylen == kv->kv_keylen && memcmp(key->wk_key, material, sizeof(material)) == 0) {
        memset(material, 0, sizeof(material));
        *same = true;
        // Only raises: a kept counter of 900 stays when 0 is handed in and becomes 1000 when 1000
        // is. The transmit counter of the keyval is ignored, since going back under the same key
        // would use packet numbers twice.
        if (counts_packets(kv->kv_cipher))
            for (int i = 0; i < IEEE80211_RSC_SIZE; i++)
                if (key->wk_keyrsc[i] < kv->kv_rsc)
                    key->wk_keyrsc[i] = kv->kv_rsc;
        return KEL_STATUS_SUCCESS;
    }

    // The cast loses nothing, as keyval_check has already bounded the length by
    // IEEE80211_KEY_MAXLEN.
    key->wk_keylen = (uint8_t)kv->kv_keylen;
    memcpy(key->wk_key, material, sizeof(material));
    memset(material, 0, sizeof(material));
    // A new key starts all receive slots from the one counter given, since the keyval does not
    // carry one per slot.
    if (counts_packets(kv->kv_cipher)) {
        for (int i = 0; i < IEEE80211_RSC_SIZE; i++)
            key->wk_keyrsc[i] = kv->kv_rsc;
        key->wk_keytsc = kv->kv_tsc;
    }   /* WEP, CKIP, NONE: the material only */

    // A 0 return means failure here, unlike the status codes of this module. The steps below it
    // run only for a key that was taken.
    if (!ieee80211_crypto_setkey(vap, key, mac, nullptr))
        return KEL_STATUS_INVALID_PARAMETER;
    // The repeated-key path has returned long before, so the WPI packet numbers restart only with
    // new material. Any other cipher takes the vap out of the WAPI state set by
    // wlan_set_wapi_enable.
    if (kv->kv_cipher == IEEE80211_CIPHER_WPI_SMS4)
        wpi_init_pn(vap, key);
    else
        wlan_vap_clear_wapi_flag(vap);
    // Tells the handlers that the pairwise key is in place. It is limited to a station in a
    // key-management mode with a real unicast address, and a repeated key does not raise it again.
    if (!mac_is_zero(mac) && !group_mac && vap->iv_opmode == IEEE80211_M_STA && wlan_vap_is_key_mgmt_auth(vap))
        notify_event(vap, IEEE80211_VAP_EVENT_UNICAST_KEY);
    return KEL_STATUS_SUCCESS;
}

// For callers with no node at hand. Paths that own a node call set_key directly, because they need
// to know whether the material was new before dropping a partial frame.
int32_t ieee80211_set_key(wlan_if_t vap, struct ieee80211_crypto_key* key, const struct ieee80211_keyval* kv)
{
    bool same;
    return set_key(vap, key, kv, &same);
}

/* New material starts a new key: a partial frame of the old one goes. */
static void drop_partial_frame(struct ieee80211_node* ni)
{
    // The pointer is cleared along with the buffer, so later fragments are not joined to freed
    // memory.
    if (ni->ni_rxfrag) {
        MpWbufFree(ni->ni_rxfrag);
        ni->ni_rxfrag = nullptr;
    }
}

/* ---- installation paths ---------------------------------------------------------- */

int32_t wlan_set_key(wlan_if_t vap, uint16_t keyix, const struct ieee80211_keyval* kv)
{
    // No index means that the key belongs to the peer named by the address and not to one of the
    // shared slots.
    if (keyix == IEEE80211_KEYIX_NONE)
        return ieee80211_set_keymapping_key(vap, kv);
    return ieee80211_set_default_key(vap, keyix, kv);
}

// Installs a key by slot. The mode of the vap decides between a per-station key, an IGTK and a
// shared slot, and also which directions the key may serve.
int32_t ieee80211_set_default_key(wlan_if_t vap, uint16_t keyix, const struct ieee80211_keyval* kv)
{
    // Only an IGTK may lie beyond the shared slots. It leaves through ieee80211_set_igtk_key
    // below, before keyix is used to index iv_nw_keys; that branch has to stay ahead of the
    // indexing.
    if (keyix >= IEEE80211_NWEP_KEYS && kv->kv_cipher != IEEE80211_CIPHER_IGTK)
        return KEL_STATUS_INVALID_PARAMETER;
    if (vap->iv_opmode == IEEE80211_M_IBSS && !mac_is_zero(kv->kv_macaddr))
        return ieee80211_set_persta_default_key(vap, keyix, kv);

    uint32_t flags = (kv->kv_flags & IEEE80211_KEYVAL_PERSISTENT) ? IEEE80211_KEY_PERSISTENT : 0;
    // In an IBSS a shared non-WEP key only transmits, since group frames from a peer are received
    // under that peer's per-station key. A WEP key starts as receive only and gains XMIT when
    // wlan_set_default_keyid selects it.
    if (vap->iv_opmode == IEEE80211_M_IBSS) {
        flags |= kv->kv_cipher == IEEE80211_CIPHER_WEP ? (IEEE80211_KEY_RECV | IEEE80211_KEY_GROUP)
                                                       : (IEEE80211_KEY_XMIT | IEEE80211_KEY_GROUP);
    } else if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
        // An AP follows the direction in the keyval; a value that is neither BOTH nor TX is taken
        // as receive.
        flags |= IEEE80211_KEY_GROUP;
        if (kv->kv_direction == IEEE80211_KEYDIR_BOTH)
            flags |= IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV;
        else if (kv->kv_direction == IEEE80211_KEYDIR_TX)
            flags |= IEEE80211_KEY_XMIT;
        else
            flags |= IEEE80211_KEY_RECV;
    } else {
        // A station only receives under a group key, as its own frames go to the AP under the
        // pairwise one.
        flags |= IEEE80211_KEY_RECV | IEEE80211_KEY_GROUP;
    }
    // The same redirection to slot 1 is made in ieee80211_set_persta_default_key and
    // wlan_set_default_keyid. All three have to agree, or the transmit slot would not be the one
    // that was filled.
    if (vap->iv_opmode == IEEE80211_M_IBSS && vap->iv_ibss_keyidx1)
        keyix = 1;
    if (kv->kv_cipher == IEEE80211_CIPHER_IGTK)
        return ieee80211_set_igtk_key(vap, keyix, kv);

    // Tested before ieee80211_crypto_newkey, so that a malformed keyval does not rebind a slot
    // already in use.
    int32_t status = keyval_check(kv);
    if (status != KEL_STATUS_SUCCESS)
        return status;
    struct ieee80211_crypto_key* key = &vap->iv_nw_keys[keyix];
    if (!ieee80211_crypto_newkey(vap, kv->kv_cipher, flags, key))
        return KEL_STATUS_UNSUCCESSFUL;
    return ieee80211_set_key(vap, key, kv);
}

// Installs the pairwise key of one peer. The node reference taken below is held through the
// installation and dropped on each way out.
int32_t ieee80211_set_keymapping_key(wlan_if_t vap, const struct ieee80211_keyval* kv)
{
    // A pairwise key serves both directions and needs a peer, so one-way or address-less requests
    // stop here.
    if (kv->kv_direction != IEEE80211_KEYDIR_BOTH || mac_is_zero(kv->kv_macaddr))
        return KEL_STATUS_INVALID_PARAMETER;
    int32_t status = keyval_check(kv);
    if (status != KEL_STATUS_SUCCESS)
        return status;

    struct ieee80211_node* ni = lookup(vap, kv->kv_macaddr);
    // The key may arrive before the peer has a node, so one is made. The per-station path, in
    // contrast, requires an existing node.
    if (!ni) {
        ni = ieee80211_alloc_node(&vap->iv_ic->ic_sta, vap, kv->kv_macaddr);
        if (!ni)
            return KEL_STATUS_INSUFFICIENT_RESOURCES;
    }
    // A station has one peer, its AP. The pointers are compared while both references are held;
    // only the result is used after the BSS reference is dropped.
    if (vap->iv_opmode == IEEE80211_M_STA) {
        struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
        bool is_bss = bss == ni;
        ieee80211_node_unref(bss);
        if (!is_bss) {
            ieee80211_node_unref(ni);
            return KEL_STATUS_INVALID_PARAMETER;
        }
    }

    // Kept on the node because a pairwise key has no slot from which its key id could be derived.
    ni->ni_ucast_keyid = kv->kv_keyid;
    uint32_t flags = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV;
    if (kv->kv_flags & IEEE80211_KEYVAL_PERSISTENT)
        flags |= IEEE80211_KEY_PERSISTENT;
    if (kv->kv_flags & IEEE80211_KEYVAL_MAPPING)
        flags |= IEEE80211_KEY_MAPPING;
    if (!ieee80211_crypto_newkey(vap, kv->kv_cipher, flags, &ni->ni_ucastkey)) {
        status = KEL_STATUS_UNSUCCESSFUL;
    } else {
        bool same;
        status = set_key(vap, &ni->ni_ucastkey, kv, &same);
        // A repeated key leaves the fragments alone: they were received under the same material
        // and can still be completed.
        if (status == KEL_STATUS_SUCCESS && !same)
            drop_partial_frame(ni);
        if (status == KEL_STATUS_SUCCESS && vap->iv_opmode == IEEE80211_M_STA)
            vap->iv_ucast_key_done = 1;
    }
    ieee80211_node_unref(ni);
    return status;
}

// Installs the key under which one IBSS peer sends its group frames. It is limited to RSNA with
// AES in both cipher sets, and the peer's node must already exist.
int32_t ieee80211_set_persta_default_key(wlan_if_t vap, uint16_t keyix, const struct ieee80211_keyval* kv)
{
    const struct ieee80211_security_settings* rsn = sec(vap);
    if (keyix >= IEEE80211_NWEP_KEYS)
        return KEL_STATUS_INVALID_PARAMETER;
    if (!(rsn->rsn_authmodeset & bit(IEEE80211_AUTH_RSNA))) {
        SEC_DPRINTF(vap, "%s: per-station key is only supported in RSNA", __func__);
        return KEL_STATUS_INVALID_PARAMETER;
    }
    uint32_t aes = bit(IEEE80211_CIPHER_AES_CCM);
    if (!(rsn->rsn_ucastcipherset & aes) || !(rsn->rsn_mcastcipherset & aes)) {
        SEC_DPRINTF(vap, "%s: per-station key is only supported for AES\n", __func__);
        return KEL_STATUS_INVALID_PARAMETER;
    }
    int32_t status = keyval_check(kv);
    if (status != KEL_STATUS_SUCCESS)
        return status;
    struct ieee80211_node* ni = lookup(vap, kv->kv_macaddr);
    if (!ni)
        return KEL_STATUS_UNSUCCESSFUL;
    // Comes after the range check, so the substitute index is within the per-station keys too.
    if (vap->iv_ibss_keyidx1)
        keyix = 1;

    uint32_t persist = (kv->kv_flags & IEEE80211_KEYVAL_PERSISTENT) ? IEEE80211_KEY_PERSISTENT : 0;
    // GROUP together with PERSTA makes set_key hold the cipher to the group set. XMIT is absent
    // because this key is only for receiving from the peer.
    uint32_t flags = IEEE80211_KEY_PERSTA | IEEE80211_KEY_RECV | IEEE80211_KEY_GROUP | persist;
    struct ieee80211_crypto_key* key = &ni->ni_persta_keys[keyix];
    key->wk_keyix = keyix;   /* the key id: software keys, never a hardware slot */
    bool same = false;
    if (!ieee80211_crypto_newkey(vap, kv->kv_cipher, flags, key))
        status = KEL_STATUS_UNSUCCESSFUL;
    else
        status = set_key(vap, key, kv, &same);
    // The partial frame goes only when the material really changed, as for a pairwise key.
    if (status == KEL_STATUS_SUCCESS && !same)
        drop_partial_frame(ni);

    struct ieee80211_crypto_key* fb = &ni->ni_fallbackkey;
    // One fallback key serves all per-station slots of the node. It is made with the first of
    // them, left alone while valid, and removed by wlan_del_key with the last.
    if (status == KEL_STATUS_SUCCESS && !fb->wk_valid) {
        if (!ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_NONE, flags, fb)) {
            status = KEL_STATUS_UNSUCCESSFUL;
        } else {
            memset(fb->wk_key, 0, sizeof(fb->wk_key));
            fb->wk_keylen = IEEE80211_KEY_MAXLEN;
            if (!ieee80211_crypto_setkey(vap, fb, kv->kv_macaddr, ni))
                status = KEL_STATUS_UNSUCCESSFUL;
        }
    }
    ieee80211_node_unref(ni);
    return status;
}

/* ---- deletion and re-installation ------------------------------------------------ */

int32_t wlan_del_key(wlan_if_t vap, uint16_t keyix, const uint8_t* mac)
{
    struct ieee80211_node* ni = nullptr;
    struct ieee80211_crypto_key* key;
    bool persta = false;

    // Picks the record in the same way as installation: no index means the peer's pairwise key, an
    // IBSS address means a per-station key, and anything else is a shared slot. The range test
    // sits in the middle so that both indexed cases below it are covered.
    if (keyix == IEEE80211_KEYIX_NONE) {
        ni = lookup(vap, mac);
        if (!ni) {
            SEC_DPRINTF(vap, "%s: can't find matching node", __func__);
            return KEL_STATUS_INVALID_PARAMETER;
        }
        key = &ni->ni_ucastkey;
    } else if (keyix >= IEEE80211_NWEP_KEYS) {
        SEC_DPRINTF(vap, "%s: invalid key index = %d", __func__, (int)keyix);
        return KEL_STATUS_INVALID_PARAMETER;
    } else if (vap->iv_opmode == IEEE80211_M_IBSS && !mac_is_zero(mac)) {
        ni = lookup(vap, mac);
        if (!ni) {
            SEC_DPRINTF(vap, "%s: can't find matching node", __func__);
            return KEL_STATUS_INVALID_PARAMETER;
        }
        key = &ni->ni_persta_keys[keyix];
        // Remembered because only this kind of key needs the extra clean-up after
        // ieee80211_crypto_delkey.
        persta = true;
    } else {
        key = &vap->iv_nw_keys[keyix];
    }

    int32_t status = KEL_STATUS_SUCCESS;
    if (!key->wk_valid) {
        SEC_DPRINTF(vap, "%s: invalid key", __func__);
        status = KEL_STATUS_INVALID_PARAMETER;
    } else {
        // ni is null for a shared slot, which tells the crypto layer that no peer is involved.
        ieee80211_crypto_delkey(vap, key, ni);
        if (persta) {
            /* A per-station key lives in software under its key id; the
               framework leaves such keys alone, so the delete asked for
               here takes it out itself. */
            if (key->wk_valid) {
                key->wk_valid = 0;
                memset(key->wk_key, 0, sizeof(key->wk_key));
            }
            // The fallback key may go only when no per-station key is left. With slots 1 and 2 in
            // use, deleting 1 keeps it and deleting 2 then removes it.
            bool any = false;
            for (int i = 0; i < IEEE80211_NWEP_KEYS; i++)
                any |= ni->ni_persta_keys[i].wk_valid != 0;
            if (!any && ni->ni_fallbackkey.wk_valid)
                ieee80211_crypto_delkey(vap, &ni->ni_fallbackkey, ni);
        }
    }
    // For a shared slot ni is still null here, so this relies on ieee80211_node_unref taking a
    // null node.
    ieee80211_node_unref(ni);
    return status;
}

// Records the transmit slot and moves the XMIT flag to it. With valid keys in slots 0 and 2,
// choosing 2 sets the flag there and clears it in slot 0.
int32_t wlan_set_default_keyid(wlan_if_t vap, uint32_t keyix)
{
    if (keyix >= IEEE80211_NWEP_KEYS)
        return KEL_STATUS_INVALID_PARAMETER;
    if (vap->iv_opmode == IEEE80211_M_IBSS && vap->iv_ibss_keyidx1)
        keyix = 1;
    vap->iv_def_txkey = (uint16_t)keyix;
    for (uint32_t i = 0; i < IEEE80211_NWEP_KEYS; i++) {
        struct ieee80211_crypto_key* k = &vap->iv_nw_keys[i];
        // Empty slots are passed over. A key put there later gets its flags from
        // ieee80211_set_default_key, not from this choice.
        if (!k->wk_valid)
            continue;
        if (i == keyix)
            k->wk_flags |= IEEE80211_KEY_XMIT;
        else
            k->wk_flags &= (uint8_t)~IEEE80211_KEY_XMIT;
    }
    return KEL_STATUS_SUCCESS;
}

uint32_t wlan_get_default_keyid(wlan_if_t vap)
{
    return vap->iv_def_txkey;
}

// Hands one node's valid keys to the crypto layer again. Per-station keys are not included: they
// are software keys with no hardware slot to refill.
static void reinstall_node(void* arg, struct ieee80211_node* ni)
{
    (void)arg;
    // Taken from the node, because the walk covers the nodes of the radio and passes no vap along.
    struct ieee80211_vap* vap = ni->ni_vap;
    if (!vap)
        return;
    bool ucast_ok = true;
    if (ni->ni_ucastkey.wk_valid)
        ucast_ok = ieee80211_crypto_setkey(vap, &ni->ni_ucastkey, ni->ni_macaddr, ni) != 0;
    // The fallback key follows only if the pairwise key went in or there was none to install.
    if (ni->ni_fallbackkey.wk_valid && ucast_ok)
        ieee80211_crypto_setkey(vap, &ni->ni_fallbackkey, ni->ni_macaddr, ni);
}

// Puts the recorded keys back without changing the records' choice of cipher or slot. Without the
// privacy flag there is nothing to restore and it returns at once.
void ieee80211_reinstall_node_keys(wlan_if_t vap)
{
    if (!(ieee80211_vap_flags_get(vap) & IEEE80211_F_PRIVACY))
        return;
    // Shared keys go first, with neither address nor node, and the peers' keys follow in the node
    // walk.
    for (int i = 0; i < IEEE80211_NWEP_KEYS; i++) {
        if (vap->iv_nw_keys[i].wk_valid)
            ieee80211_crypto_setkey(vap, &vap->iv_nw_keys[i], nullptr, nullptr);
    }
    ieee80211_for_each_node(vap->iv_ic, reinstall_node, nullptr);
}

/* ---- authentication modes and cipher sets ---------------------------------------- */

void ieee80211_rsn_ciphers_for_authmode(wlan_if_t vap, uint32_t mode)
{
    struct ieee80211_security_settings* rsn = sec(vap);
    bool ibss = vap->iv_opmode == IEEE80211_M_IBSS;

    // Cleared for each mode, so sets do not add up: when wlan_set_authmodes passes several modes,
    // the last one decides the ciphers.
    rsn->rsn_ucastcipherset = 0;
    rsn->rsn_mcastcipherset = 0;
    rsn->rsn_keymgmtset = 0;
    switch (mode) {
    case IEEE80211_AUTH_OPEN:
    case IEEE80211_AUTH_OPEN_VARIANT:
        // The group set keeps NONE next to WEP, while the unicast set holds one of the two: WEP if
        // it is available, NONE otherwise.
        rsn->rsn_mcastcipherset = bit(IEEE80211_CIPHER_NONE);
        rsn->rsn_keymgmtset = IEEE80211_KEYMGMT_NONE;
        if (cipher_available(vap, IEEE80211_CIPHER_WEP)) {
            rsn->rsn_ucastcipherset |= bit(IEEE80211_CIPHER_WEP);
            rsn->rsn_mcastcipherset |= bit(IEEE80211_CIPHER_WEP);
        } else {
            rsn->rsn_ucastcipherset = bit(IEEE80211_CIPHER_NONE);
        }
        break;
    case IEEE80211_AUTH_SHARED:
    case IEEE80211_AUTH_AUTO:
        rsn->rsn_ucastcipherset = bit(IEEE80211_CIPHER_WEP);
        rsn->rsn_mcastcipherset = bit(IEEE80211_CIPHER_WEP);
        rsn->rsn_keymgmtset = IEEE80211_KEYMGMT_NONE;
        break;
    case IEEE80211_AUTH_WPA:
    case IEEE80211_AUTH_RSNA:
    case IEEE80211_AUTH_VENDOR: {
        // AES wins for unicast when available, with TKIP as the substitute outside an IBSS. A
        // station offering AES, TKIP and WEP gets AES for unicast, all three for group, and key
        // management 0x40.
        bool aes = cipher_available(vap, IEEE80211_CIPHER_AES_CCM);
        if (aes)
            rsn->rsn_ucastcipherset = bit(IEEE80211_CIPHER_AES_CCM);
        else if (!ibss)
            rsn->rsn_ucastcipherset = bit(IEEE80211_CIPHER_TKIP);
        if (aes) {
            rsn->rsn_mcastcipherset = bit(IEEE80211_CIPHER_AES_CCM);
            rsn->rsn_keymgmtset = IEEE80211_KEYMGMT_BIP;
        } else {
            rsn->rsn_keymgmtset = IEEE80211_KEYMGMT_NONE;
        }
        // The group set is wider than the unicast one because a network with mixed peers sends
        // group frames under a cipher they all share. In an IBSS without AES both sets stay empty,
        // so no peer can match.
        if (cipher_available(vap, IEEE80211_CIPHER_TKIP) && !ibss)
            rsn->rsn_mcastcipherset |= bit(IEEE80211_CIPHER_TKIP);
        if (vap->iv_opmode == IEEE80211_M_STA && cipher_available(vap, IEEE80211_CIPHER_WEP))
            rsn->rsn_mcastcipherset |= bit(IEEE80211_CIPHER_WEP);
        break;
    }
    // Leaves the key-management set at 0; wlan_set_wapi_enable fills it in after choosing this
    // mode.
    case IEEE80211_AUTH_WAPI:
        rsn->rsn_ucastcipherset = bit(IEEE80211_CIPHER_WPI_SMS4);
        rsn->rsn_mcastcipherset = bit(IEEE80211_CIPHER_WPI_SMS4);
        break;
    // A mode not listed leaves all three sets empty, and set_key then refuses any cipher.
    default:
        break;
    }
}

// Chooses the strongest mode that the available ciphers allow: RSNA, then WAPI, then open. The AKM
// set is written along with it, since ieee80211_check_rsn_match compares that too.
void ieee80211_rsn_default_authmode(wlan_if_t vap)
{
    struct ieee80211_security_settings* rsn = sec(vap);
    uint32_t mode;

    if (cipher_available(vap, IEEE80211_CIPHER_TKIP) || cipher_available(vap, IEEE80211_CIPHER_AES_CCM)) {
        // An IBSS needs AES for RSNA. With TKIP alone it falls back to open and an empty AKM set,
        // which agrees with the cipher choice in ieee80211_rsn_ciphers_for_authmode.
        if (vap->iv_opmode == IEEE80211_M_IBSS) {
            bool aes = cipher_available(vap, IEEE80211_CIPHER_AES_CCM);
            mode = aes ? IEEE80211_AUTH_RSNA : IEEE80211_AUTH_OPEN;
            rsn->rsn_akmset = aes ? 2 : 0;
        } else {
            mode = IEEE80211_AUTH_RSNA;
            rsn->rsn_akmset = 1;
        }
    } else if (cipher_available(vap, IEEE80211_CIPHER_WPI_SMS4)) {
        mode = IEEE80211_AUTH_WAPI;
        rsn->rsn_akmset = 3;
    } else {
        mode = IEEE80211_AUTH_OPEN;
        rsn->rsn_akmset = 0;
    }
    rsn->rsn_authmodeset = bit(mode);
    // The cipher sets are derived last, from the mode just chosen, so the two cannot disagree.
    ieee80211_rsn_ciphers_for_authmode(vap, mode);
}

// Drops the shared keys, the exemptions and the PMKIDs and returns to the default mode. Key
// lengths and capabilities are not touched here; ieee80211_rsn_set_defaults sets those.
void ieee80211_security_reset(wlan_if_t vap)
{
    struct ieee80211_rsn_settings* s = &vap->iv_rsn;

    for (int i = 0; i < IEEE80211_NWEP_KEYS; i++)
        ieee80211_crypto_delkey(vap, &vap->iv_nw_keys[i], nullptr);
    vap->iv_def_txkey = 0;
    ieee80211_rsn_default_authmode(vap);
    memset(s->rsn_exempt, 0, sizeof(s->rsn_exempt));
    s->rsn_exempt_count = 0;
    memset(s->rsn_pmkid, 0, sizeof(s->rsn_pmkid));
    s->rsn_pmkid_count = 0;
    ieee80211_vap_flags_clear(vap, IEEE80211_F_DROPUNENC);
}

void ieee80211_rsn_set_defaults(wlan_if_t vap)
{
    struct ieee80211_security_settings* rsn = sec(vap);

    // Has to precede the reset, which writes the mode and cipher sets into this same structure.
    // The lengths and capabilities come afterwards for the same reason.
    memset(rsn, 0, sizeof(*rsn));
    ieee80211_security_reset(vap);
    rsn->rsn_ucast_keylen = 13;
    // Narrows the group set to the unicast one. A station defaulting to RSNA with AES drops from
    // AES, TKIP and WEP to AES alone, until a later wlan_set_authmodes widens it again.
    rsn->rsn_mcastcipherset = rsn->rsn_ucastcipherset;
    rsn->rsn_mcast_keylen = 16;
    if (vap->iv_opmode == IEEE80211_M_STA)
        rsn->rsn_caps |= IEEE80211_RSNCAP_STA_DEFAULT;
}

// Replaces the mode set and rebuilds the cipher sets with it, so cipher lists set earlier are lost
// and have to be given again.
int32_t wlan_set_authmodes(wlan_if_t vap, const uint32_t* modes, uint32_t count)
{
    struct ieee80211_security_settings* rsn = sec(vap);

    // A station or an IBSS works in one mode at a time; only other vap types may list several.
    if (count >= 2 && (vap->iv_opmode == IEEE80211_M_IBSS || vap->iv_opmode == IEEE80211_M_STA)) {
        SEC_DPRINTF(vap, "%s: invalid authentcation type\n", __func__);
        return KEL_STATUS_INVALID_PARAMETER;
    }
    rsn->rsn_authmodeset = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t mode = modes[i];
        // Mode 32 and above has no bit in the set and would otherwise vanish without an error.
        if (mode == IEEE80211_AUTH_NONE || mode >= 32) {
            SEC_DPRINTF(vap, "%s: invalid authentcation type\n", __func__);
            return KEL_STATUS_INVALID_PARAMETER;
        }
        // AUTO is stored as the open and shared bits, not as a bit of its own, so
        // wlan_get_authmodes reports those two. It also ends the list: entries behind it are not
        // read.
        if (mode == IEEE80211_AUTH_AUTO) {
            rsn->rsn_authmodeset |= bit(IEEE80211_AUTH_OPEN) | bit(IEEE80211_AUTH_SHARED);
            ieee80211_rsn_ciphers_for_authmode(vap, mode);
            return KEL_STATUS_SUCCESS;
        }
        rsn->rsn_authmodeset |= bit(mode);
        ieee80211_rsn_ciphers_for_authmode(vap, mode);
    }
    return KEL_STATUS_SUCCESS;
}

// Lists the stored modes in ascending order and returns how many were written. A buffer too small
// for all of them yields an error status instead of a shortened count.
int32_t wlan_get_authmodes(wlan_if_t vap, uint32_t* modes, uint32_t capacity)
{
    uint32_t n = 0;
    for (uint32_t mode = IEEE80211_AUTH_OPEN; mode <= IEEE80211_AUTH_WAPI; mode++) {
        if (!(sec(vap)->rsn_authmodeset & bit(mode)))
            continue;
        if (n >= capacity)
            return KEL_STATUS_INVALID_PARAMETER;
        modes[n++] = mode;
    }
    return (int32_t)n;
}

/* Whether the vap's authentication modes take the cipher in a cipher list;
   the first of modes 1, 2, 5 or 6, 7 and 8 in the set decides. */
static bool cipher_matches_authmode(wlan_if_t vap, uint32_t cipher, bool unicast)
{
    uint32_t set = sec(vap)->rsn_authmodeset;
    uint32_t ok;

    // The order decides when several bits are set. After AUTO both open and shared are present,
    // the open branch is taken, and NONE is therefore accepted beside WEP.
    if (set & bit(IEEE80211_AUTH_OPEN))
        ok = bit(IEEE80211_CIPHER_WEP) | bit(IEEE80211_CIPHER_NONE);
    else if (set & bit(IEEE80211_AUTH_SHARED))
        ok = bit(IEEE80211_CIPHER_WEP);
    else if (set & (bit(IEEE80211_AUTH_WPA) | bit(IEEE80211_AUTH_RSNA)))
        ok = bit(IEEE80211_CIPHER_TKIP) | bit(IEEE80211_CIPHER_AES_CCM) | (unicast ? 0 : bit(IEEE80211_CIPHER_WEP));
    else if (set & bit(IEEE80211_AUTH_VENDOR))
        ok = bit(IEEE80211_CIPHER_WEP) | bit(IEEE80211_CIPHER_TKIP) | bit(IEEE80211_CIPHER_AES_CCM);
    else if (set & bit(IEEE80211_AUTH_WAPI))
        ok = bit(IEEE80211_CIPHER_WPI_SMS4);
    else
        ok = 0;
    return (ok & bit(cipher)) != 0;
}

/* The unicast list turns privacy on, or off at a NONE; the group list may
   name NONE without it being available. */
static int32_t set_ciphers(wlan_if_t vap, const uint32_t* ciphers, uint32_t count, bool unicast)
{
    struct ieee80211_security_settings* rsn = sec(vap);
    // One routine fills either set; the unicast flag also selects the stricter rules and the
    // effect on privacy.
    uint32_t* set = unicast ? &rsn->rsn_ucastcipherset : &rsn->rsn_mcastcipherset;

    *set = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t c = ciphers[i];
        if (!cipher_matches_authmode(vap, c, unicast)) {
            SEC_DPRINTF(vap, "%s: cipher doesn't match auth mode\n", __func__);
            return KEL_STATUS_INVALID_PARAMETER;
        }
        if (unicast && c == IEEE80211_CIPHER_NONE) {
            ieee80211_vap_flags_clear(vap, IEEE80211_F_PRIVACY);
            return KEL_STATUS_SUCCESS;
        }
        // Fitting the mode is not enough: the vap and its radio must also support the cipher.
        if ((unicast || c != IEEE80211_CIPHER_NONE) && !cipher_available(vap, c)) {
            SEC_DPRINTF(vap, "%s: invalid cipher type\n", __func__);
            return KEL_STATUS_INVALID_PARAMETER;
        }
        *set |= bit(c);
    }
    if (unicast)
        ieee80211_vap_flags_set(vap, IEEE80211_F_PRIVACY);
    return KEL_STATUS_SUCCESS;
}

// Call after wlan_set_authmodes: entries are judged by the current modes, and setting a mode
// overwrites this list.
int32_t wlan_set_ucast_ciphers(wlan_if_t vap, const uint32_t* ciphers, uint32_t count)
{
    return set_ciphers(vap, ciphers, count, true);
}

int32_t wlan_set_mcast_ciphers(wlan_if_t vap, const uint32_t* ciphers, uint32_t count)
{
    return set_ciphers(vap, ciphers, count, false);
}

// Writes the members of the set in the sequence given by order and returns their number. For a set
// of WEP and AES under the group order, a capacity of 2 gives AES, WEP and the result 2; a
// capacity of 1 gives an error.
static int32_t list_ciphers(uint32_t set, const uint32_t* order, uint32_t n_order, uint32_t* out, uint32_t capacity)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < n_order; i++) {
        if (!(set & bit(order[i])))
            continue;
        if (n >= capacity)
            return KEL_STATUS_INVALID_PARAMETER;
        out[n++] = order[i];
    }
    return (int32_t)n;
}

int32_t wlan_get_ucast_ciphers(wlan_if_t vap, uint32_t* ciphers, uint32_t capacity)
{
    // Unicast ciphers are reported by ascending id, so their position says nothing about
    // preference.
    static const uint32_t order[] = {0, 1, 2, 3, 4, 5, 6, 7};
    return list_ciphers(sec(vap)->rsn_ucastcipherset, order, 8, ciphers, capacity);
}

int32_t wlan_get_mcast_ciphers(wlan_if_t vap, uint32_t* ciphers, uint32_t capacity)
{
    // Group ciphers are reported with AES first and NONE last, so the first entry is the preferred
    // one of those in the set.
    static const uint32_t order[] = {IEEE80211_CIPHER_AES_CCM, IEEE80211_CIPHER_TKIP, IEEE80211_CIPHER_WEP,
                                     IEEE80211_CIPHER_WPI_SMS4, IEEE80211_CIPHER_NONE};
    return list_ciphers(sec(vap)->rsn_mcastcipherset, order, 5, ciphers, capacity);
}

// Sets one field, picked by number. Values are narrowed to the field's width without a range
// check, so a key length has to fit in 8 bits: 272 would be stored as 16.
int32_t wlan_set_rsn_cipher_param(wlan_if_t vap, uint32_t type, uint32_t value)
{
    struct ieee80211_security_settings* rsn = sec(vap);
    switch (type) {
    case 0: rsn->rsn_ucast_keylen = (uint8_t)value; break;
    case 1: rsn->rsn_mcast_keylen = (uint8_t)value; break;
    case 2: rsn->rsn_mgmt_keylen = (uint8_t)value; break;
    case 3: rsn->rsn_akmset = (uint16_t)value; break;
    case 4: rsn->rsn_caps = (uint16_t)value; break;
    default:
        SEC_DPRINTF(vap, "%s: unsupported rsn parameter\n", __func__);
        return KEL_STATUS_INVALID_PARAMETER;
    }
    return KEL_STATUS_SUCCESS;
}

int32_t wlan_get_rsn_cipher_param(wlan_if_t vap, uint32_t type)
{
    const struct ieee80211_security_settings* rsn = sec(vap);
    // The numbers mean the same fields as in wlan_set_rsn_cipher_param and have to be changed
    // together with them. The value and the error status share the return.
    switch (type) {
    case 0: return rsn->rsn_ucast_keylen;
    case 1: return rsn->rsn_mcast_keylen;
    case 3: return rsn->rsn_akmset;
    case 4: return rsn->rsn_caps;
    default:
        SEC_DPRINTF(vap, "%s: unsupported rsn parameter\n", __func__);
        return KEL_STATUS_INVALID_PARAMETER;
    }
}

/* ---- lists ------------------------------------------------------------------------- */

int32_t wlan_set_privacy_exemption_list(wlan_if_t vap, const struct ieee80211_privacy_exemption* list,
                                        uint32_t count)
{
    struct ieee80211_rsn_settings* s = &vap->iv_rsn;
    // Tested before the old list is cleared, so an oversized request leaves the stored exemptions
    // as they were.
    if (count > IEEE80211_PRIVACY_EXEMPT_MAX)
        return KEL_STATUS_BUFFER_OVERFLOW;
    // The new list replaces the old one entirely. With count 0 this just empties it and the list
    // pointer is not read.
    memset(s->rsn_exempt, 0, sizeof(s->rsn_exempt));
    if (count)
        memcpy(s->rsn_exempt, list, count * sizeof(*list));
    s->rsn_exempt_count = count;
    return KEL_STATUS_SUCCESS;
}

/* Copies a stored list out: an empty one answers count 0, a short buffer
   the count and STATUS_BUFFER_OVERFLOW. */
template <typename T>
static int32_t list_out(const T* stored, uint32_t n, T* list, uint32_t* count, uint32_t capacity)
{
    *count = n;
    if (n == 0)
        return KEL_STATUS_SUCCESS;
    if (capacity < n)
        return KEL_STATUS_BUFFER_OVERFLOW;
    memcpy(list, stored, n * sizeof(*list));
    return KEL_STATUS_SUCCESS;
}

int32_t wlan_get_privacy_exemption_list(wlan_if_t vap, struct ieee80211_privacy_exemption* list,
                                        uint32_t* count, uint32_t capacity)
{
    return list_out(vap->iv_rsn.rsn_exempt, vap->iv_rsn.rsn_exempt_count, list, count, capacity);
}

// Without a configuration, or when any BSSID is acceptable, everything passes. Otherwise the
// address must equal one of the desired entries, and an entry that cannot be fetched is passed
// over.
static bool bssid_desired(struct ieee80211_aplist_config* config, const uint8_t* bssid)
{
    if (!config || ieee80211_aplist_get_accept_any_bssid(config))
        return true;
    uint32_t n = ieee80211_aplist_get_desired_bssid_count(config);
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* desired = nullptr;
        if (ieee80211_aplist_get_desired_bssid(config, i, &desired) == 0 && desired &&
            ieee80211_addr_eq(desired, bssid))
            return true;
    }
    return false;
}

int32_t wlan_set_pmkid_list(wlan_if_t vap, const struct ieee80211_pmkid_entry* list, uint32_t count)
{
    struct ieee80211_rsn_settings* s = &vap->iv_rsn;
    // An empty list is refused with the same status as an oversized one, so this call cannot be
    // used to clear the stored PMKIDs.
    if (count == 0 || count > IEEE80211_PMKID_MAX)
        return KEL_STATUS_BUFFER_OVERFLOW;
    memset(s->rsn_pmkid, 0, sizeof(s->rsn_pmkid));
    uint16_t kept = 0;
    // Entries for unwanted BSSIDs are left out and the rest close up: of three entries with the
    // second unwanted, the first and third are stored at 0 and 1 and the count is 2. The filter is
    // applied when storing, not when the list is read back.
    for (uint32_t i = 0; i < count; i++) {
        if (!bssid_desired(vap->iv_aplist_config, list[i].pk_bssid))
            continue;
        s->rsn_pmkid[kept++] = list[i];
    }
    s->rsn_pmkid_count = kept;
    return KEL_STATUS_SUCCESS;
}

int32_t wlan_get_pmkid_list(wlan_if_t vap, struct ieee80211_pmkid_entry* list, uint32_t* count,
                            uint32_t capacity)
{
    return list_out(vap->iv_rsn.rsn_pmkid, vap->iv_rsn.rsn_pmkid_count, list, count, capacity);
}

/* ---- small queries and setters ------------------------------------------------------ */

static uint32_t lowest_cipher(uint32_t set)
{
    // The lowest id wins when a set holds several ciphers. An empty set also answers NONE, so a
    // caller cannot tell it from a set that names NONE.
    for (uint32_t id = 0; id < IEEE80211_CIPHER_MAX; id++) {
        if (set & bit(id))
            return id;
    }
    return IEEE80211_CIPHER_NONE;
}

// Reads the sets recorded on the BSS node, not the vap's own, and reports one cipher. The
// reference is held while they are read; without a BSS the answer is NONE.
static uint32_t bss_cipher(wlan_if_t vap, bool pairwise)
{
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
    uint32_t id = IEEE80211_CIPHER_NONE;
    if (bss)
        id = lowest_cipher(pairwise ? bss->ni_rsn.rsn_ucastcipherset : bss->ni_rsn.rsn_mcastcipherset);
    ieee80211_node_unref(bss);
    return id;
}

uint32_t wlan_get_bss_cipher(wlan_if_t vap)
{
    return bss_cipher(vap, true);
}

uint32_t wlan_get_bss_cipher_wrap(wlan_if_t vap)
{
    return wlan_get_bss_cipher(vap);
}

// The group counterpart of wlan_get_bss_cipher, which reports the pairwise cipher.
uint32_t wlan_get_bss_cipher2(wlan_if_t vap)
{
    return bss_cipher(vap, false);
}

// Opens or closes a peer by address. The lookup reference keeps the node alive through the change,
// and an unknown address is an error.
int32_t wlan_node_set_authorized(wlan_if_t vap, int authorize, const uint8_t* mac)
{
    struct ieee80211_node* ni = lookup(vap, mac);
    if (!ni)
        return KEL_STATUS_INVALID_PARAMETER;
    if (authorize)
        ieee80211_node_set_authorized(ni);
    else
        ieee80211_node_unauthorize(ni);
    ieee80211_node_unref(ni);
    return KEL_STATUS_SUCCESS;
}

// Tells whether the mode involves a key handshake; set_key uses it to decide on the unicast key
// event. A forced setting overrides the modes.
int wlan_vap_is_key_mgmt_auth(wlan_if_t vap)
{
    if (vap->iv_rsn.rsn_forced_keymgmt)
        return 1;
    uint32_t set = sec(vap)->rsn_authmodeset;
    // Also needed for the next step, as __builtin_ctz is undefined for 0.
    if (set == 0)
        return 0;
    // The lowest mode in the set decides. After AUTO that is open, so the answer is 0 although a
    // second bit is set.
    uint32_t first = (uint32_t)__builtin_ctz(set);
    return (first == IEEE80211_AUTH_OPEN || first == IEEE80211_AUTH_SHARED) ? 0 : 1;
}

// Called by set_key when a key of a cipher other than SMS4 has been installed.
void wlan_vap_clear_wapi_flag(wlan_if_t vap)
{
    ieee80211_vap_state_flags_clear(vap, IEEE80211_VAP_WAPI);
}

void wlan_set_hal_bool(wlan_if_t vap, uint32_t value)
{
    struct ieee80211_radio* ic = vap->iv_ic;
    // The hook is optional; on a radio without it the request has no effect.
    if (ic->ic_set_hal_bool)
        ic->ic_set_hal_bool(ic, value);
}

/* ---- peer match --------------------------------------------------------------------- */

int ieee80211_check_rsn_match(wlan_if_t vap, const struct ieee80211_security_settings* peer)
{
    const struct ieee80211_security_settings* rsn = sec(vap);

    // In an IBSS no AP picks among several offers, so a peer naming more than one cipher or mode
    // is ambiguous. A peer naming none passes these two tests and fails the overlap tests below.
    if (vap->iv_opmode == IEEE80211_M_IBSS) {
        if (__builtin_popcount(peer->rsn_ucastcipherset) > 1) {
            SEC_DPRINTF(vap, " - Reject (AdHoc network does not specify exactly one pairwise cipher)\n");
            return 0;
        }
        if (__builtin_popcount(peer->rsn_authmodeset) > 1) {
            SEC_DPRINTF(vap, " - Reject (AdHoc network does not specify exactly one AKM)\n");
            return 0;
        }
    }
    // From here one common bit per set is enough. The tests run in turn and the first mismatch is
    // reported with both sets.
    if (!(peer->rsn_authmodeset & rsn->rsn_authmodeset)) {
        SEC_DPRINTF(vap, " - Reject (no matching AKM suite) 0x%x 0x%x \n", (unsigned)peer->rsn_authmodeset,
                    (unsigned)rsn->rsn_authmodeset);
        return 0;
    }
    if (!(peer->rsn_ucastcipherset & rsn->rsn_ucastcipherset)) {
        SEC_DPRINTF(vap, " - Reject (no matching pairwise cipher) 0x%x 0x%x\n", (unsigned)peer->rsn_ucastcipherset,
                    (unsigned)rsn->rsn_ucastcipherset);
        return 0;
    }
    if (!(peer->rsn_mcastcipherset & rsn->rsn_mcastcipherset)) {
        SEC_DPRINTF(vap, " - Reject (no matching group cipher)  0x%x 0x%x \n", (unsigned)peer->rsn_mcastcipherset,
                    (unsigned)rsn->rsn_mcastcipherset);
        return 0;
    }
    // Two empty AKM sets count as a match, which open networks need. Peer 0 against own 1 is
    // refused, and so is 2 against 1; 3 against 1 passes.
    if (!(peer->rsn_akmset & rsn->rsn_akmset) && (peer->rsn_akmset || rsn->rsn_akmset)) {
        SEC_DPRINTF(vap, " - Reject (no matching key mgtset) 0x%x 0x%x\n", (unsigned)peer->rsn_akmset,
                    (unsigned)rsn->rsn_akmset);
        return 0;
    }
    return 1;
}
