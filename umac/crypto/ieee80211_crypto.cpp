// The crypto framework: the radio's cipher registry, key creation (hardware
// slot or software fallback), setting, deletion and release, the choice of
// key for transmitted and received frames, and the ciphers' failure
// notifications. The framework takes no lock of its own.
#include "umac/crypto/ieee80211_crypto.h"

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/node/ieee80211_node.h"
#include "umac/vap/ieee80211_vap.h"

#define CRYPTO_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_CRYPTO, __VA_ARGS__)

// In an 802.11 header, address 1 follows two octets of frame control and two of duration, so it
// fills octets 4 to 9. The end offset is exclusive: a frame needs at least 10 octets before the
// receiver address may be read.
#define IEEE80211_ADDR1_OFFSET 4
#define IEEE80211_ADDR1_END 10

// A key with no template counts as NONE, so encap can test a node's pairwise key without a
// separate null check.
static bool key_is_none(const struct ieee80211_crypto_key* key)
{
    return key->wk_cipher == nullptr || key->wk_cipher->ic_cipher == IEEE80211_CIPHER_NONE;
}

/* ---- registry ---------------------------------------------------------------- */

/* The registry slot the template may take or give back, or null (with the
   reason on the assertion sink) when it may not. */
static const struct ieee80211_cipher_template** registry_slot(wlan_dev_t ic,
                                                              const struct ieee80211_cipher_template* cip)
{
    // Null arguments are refused quietly; only the two refusals below report a reason.
    if (!ic || !cip)
        return nullptr;
    // Has to come before the table is indexed with the template's own id.
    if (cip->ic_cipher >= IEEE80211_CIPHER_MAX) {
        kel_assert_noop("%s: cipher %s has an invalid cipher index %u\n", __func__, cip->ic_name,
                        (unsigned)cip->ic_cipher);
        return nullptr;
    }
    const struct ieee80211_cipher_template** slot = &ic->ic_ciphers[cip->ic_cipher];
    // An empty slot or one holding this same template passes, so registering or unregistering
    // twice is harmless. A slot held by a different template is neither overwritten nor cleared.
    if (*slot && *slot != cip) {
        kel_assert_noop("%s: cipher %s registered with a different template\n", __func__, cip->ic_name);
        return nullptr;
    }
    return slot;
}

void ieee80211_crypto_register(wlan_dev_t ic, const struct ieee80211_cipher_template* cip)
{
    const struct ieee80211_cipher_template** slot = registry_slot(ic, cip);
    if (slot)
        *slot = cip;
}

// Clears only the registry slot. Keys already attached keep their wk_cipher pointer, so the
// template must outlive them; newkey fails for this cipher from here on.
void ieee80211_crypto_unregister(wlan_dev_t ic, const struct ieee80211_cipher_template* cip)
{
    const struct ieee80211_cipher_template** slot = registry_slot(ic, cip);
    if (slot)
        *slot = nullptr;
}

int ieee80211_crypto_available(wlan_dev_t ic, uint32_t cipher)
{
    return cipher < IEEE80211_CIPHER_MAX && ic->ic_ciphers[cipher] != nullptr;
}

// The bits do not follow the ids: CKIP is id 5 with bit 0x20, but WPI-SMS4 is id 4 with bit
// 0x40000. NONE and IGTK give 0, which no capability mask can match, so newkey treats a NONE key
// as a software one.
uint32_t ieee80211_cipher_cap_bit(uint32_t cipher)
{
    switch (cipher) {
    case IEEE80211_CIPHER_WEP: return IEEE80211_C_CIPHER_WEP;
    case IEEE80211_CIPHER_TKIP: return IEEE80211_C_CIPHER_TKIP;
    case IEEE80211_CIPHER_AES_OCB: return IEEE80211_C_CIPHER_AES_OCB;
    case IEEE80211_CIPHER_AES_CCM: return IEEE80211_C_CIPHER_AES_CCM;
    case IEEE80211_CIPHER_WPI_SMS4: return IEEE80211_C_CIPHER_WPI_SMS4;
    case IEEE80211_CIPHER_CKIP: return IEEE80211_C_CIPHER_CKIP;
    default: return 0;
    }
}

void ieee80211_crypto_register_all(wlan_dev_t ic)
{
    ieee80211_crypto_register_none(ic);
    ieee80211_crypto_register_wep(ic);
    ieee80211_crypto_register_tkip(ic);
    ieee80211_crypto_register_ccmp(ic);
    ieee80211_crypto_register_wpi(ic);
}

void ieee80211_crypto_unregister_all(wlan_dev_t ic)
{
    ieee80211_crypto_unregister_none(ic);
    ieee80211_crypto_unregister_wep(ic);
    ieee80211_crypto_unregister_tkip(ic);
    ieee80211_crypto_unregister_ccmp(ic);
    ieee80211_crypto_unregister_wpi(ic);
}

/* ---- keys ---------------------------------------------------------------------- */

int ieee80211_crypto_newkey(wlan_if_t vap, uint32_t cipher, uint32_t flags, struct ieee80211_crypto_key* key)
{
    // Prepares the record in two steps: attach the cipher's context, then obtain a key index from
    // the driver. The key is not usable until setkey has accepted its material.
    struct ieee80211_radio* ic = vap->iv_ic;

    if (cipher >= IEEE80211_CIPHER_MAX) {
        CRYPTO_DPRINTF(vap, "%s: invalid cipher %u\n", __func__, (unsigned)cipher);
        vap->iv_counters.is_crypto_badcipher++;
        return 0;
    }
    if (cipher == IEEE80211_CIPHER_IGTK)
        return 1;   /* installed by its own path */
    const struct ieee80211_cipher_template* cip = ic->ic_ciphers[cipher];
    // An unregistered cipher fails before the key is touched and without raising a counter.
    if (!cip)
        return 0;

    /* Callers cannot ask for software crypto; the framework decides. */
    flags &= ~(uint32_t)(IEEE80211_KEY_SWCRYPT | IEEE80211_KEY_SWMIC);
    // Per-station keys go to software even when the hardware knows the cipher. A software key
    // still needs an index from iv_key_alloc below.
    if (!(vap->iv_caps & ieee80211_cipher_cap_bit(cipher)) || (flags & IEEE80211_KEY_PERSTA)) {
        CRYPTO_DPRINTF(vap, "%s: no h/w support for cipher %s, falling back to s/w\n", __func__, cip->ic_name);
        flags |= IEEE80211_KEY_SWCRYPT;
    }
    // The MIC may be done in software while the cipher stays in hardware. With iv_caps 0x00020002
    // (TKIP and its MIC), turning WME on sets SWMIC because 0x10000000 is missing; with WME off
    // the flag stays clear.
    if (cipher == IEEE80211_CIPHER_TKIP &&
        (!(vap->iv_caps & IEEE80211_C_TKIPMIC) ||
         (!(vap->iv_caps & IEEE80211_C_WME_TKIPMIC) && (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_WME)))) {
        CRYPTO_DPRINTF(vap, "%s: using sw mic\n", __func__);
        flags |= IEEE80211_KEY_SWMIC;
    }

    // A key that already has this template and these flags keeps its context; any difference
    // forces a new attach, since the context was made under the old flags.
    bool attached = key->wk_cipher == cip && key->wk_flags == flags;
    // Runs at most twice. A hardware pass that gets no index sets SWCRYPT and repeats, and a pass
    // with SWCRYPT set always returns.
    for (;;) {
        if (!attached) {
            uint8_t oflags = key->wk_flags;
            // The flags are stored before ic_attach because it receives the key and may read them
            // there. If it fails, the old flags go back and the previous cipher remains attached.
            key->wk_flags = (uint8_t)flags;
            void* ctx = cip->ic_attach(vap, key);
            if (!ctx) {
                CRYPTO_DPRINTF(vap, "%s: unable to attach cipher %s\n", __func__, cip->ic_name);
                key->wk_flags = oflags;
                vap->iv_counters.is_crypto_attachfail++;
                return 0;
            }
            // The old context is released only once the new one exists, and before wk_private is
            // replaced, so that ic_detach still finds its own context. On the second pass this
            // releases the context made by the first.
            if (key->wk_cipher && key->wk_cipher->ic_detach)
                key->wk_cipher->ic_detach(key);
            key->wk_cipher = cip;
            key->wk_private = ctx;
        }
        key->wk_flags = (uint8_t)flags;
        // A key that already holds an index keeps it, even if its cipher or flags have changed;
        // delkey must reset the index before a new one is requested.
        if (key->wk_keyix != IEEE80211_KEYIX_NONE)
            return 1;
        // A missing hook counts as no index. With ieee80211_key_alloc_default, a hardware-capable
        // cipher fails here, raises is_crypto_swfallback, fails again in software, raises
        // is_crypto_nocipher and returns 0.
        uint16_t keyix = vap->iv_key_alloc ? vap->iv_key_alloc(vap, key) : IEEE80211_KEYIX_NONE;
        if (keyix != IEEE80211_KEYIX_NONE) {
            key->wk_keyix = keyix;
            return 1;
        }
        if (flags & IEEE80211_KEY_SWCRYPT) {
            CRYPTO_DPRINTF(vap, "%s: unable to setup cipher %s\n", __func__, cip->ic_name);
            vap->iv_counters.is_crypto_nocipher++;
            return 0;
        }
        CRYPTO_DPRINTF(vap, "%s: no h/w resources for cipher %s, falling back to s/w\n", __func__, cip->ic_name);
        vap->iv_counters.is_crypto_swfallback++;
        flags |= IEEE80211_KEY_SWCRYPT;
        // Once TKIP itself runs in software, its MIC has to as well, whatever the capability bits
        // said above.
        if (cipher == IEEE80211_CIPHER_TKIP)
            flags |= IEEE80211_KEY_SWMIC;
        attached = false;
    }
}

// Comes after newkey, with the material already in the key. The cipher judges it first, then the
// driver; wk_valid, which encap and decap insist on, is set only when both accept.
int ieee80211_crypto_setkey(wlan_if_t vap, struct ieee80211_crypto_key* key, const uint8_t* mac,
                            struct ieee80211_node* ni)
{
    const struct ieee80211_cipher_template* cip = key->wk_cipher;

    if (!cip) {
        CRYPTO_DPRINTF(vap, "%s: No cipher!\n", __func__);
        return 0;
    }
    if (!cip->ic_setkey(key)) {
        CRYPTO_DPRINTF(vap, "%s: cipher %s rejected key index %u len %u flags 0x%x\n", __func__, cip->ic_name,
                       (unsigned)key->wk_keyix, (unsigned)key->wk_keylen, (unsigned)key->wk_flags);
        vap->iv_counters.is_crypto_setkey_cipher++;
        return 0;
    }
    if (key->wk_keyix == IEEE80211_KEYIX_NONE) {
        CRYPTO_DPRINTF(vap, "%s: no key index; should not happen!\n", __func__);
        vap->iv_counters.is_crypto_setkey_nokey++;
        return 0;
    }
    int ok;
    // The driver is not told about such a key, and delkey makes the same test so that it does not
    // ask the driver to delete it.
    if ((key->wk_flags & IEEE80211_KEY_PERSTA) && key->wk_keyix < IEEE80211_NWEP_KEYS) {
        ok = 1;   /* decrypted in software; the slot number is the key id */
    } else {
        // A missing set hook is a refusal, whereas the default hook accepts. Binding to the node
        // follows only after the driver has taken the key.
        ok = vap->iv_key_set ? vap->iv_key_set(vap, key, mac) : 0;
        if (ok && vap->iv_key_bind_node)
            vap->iv_key_bind_node(vap, key, mac, ni);
    }
    if (ok) {
        key->wk_valid = 1;
        CRYPTO_DPRINTF(vap, "%s: key is valid\n", __func__);
    }
    return ok;
}

int _ieee80211_crypto_delkey(wlan_if_t vap, struct ieee80211_crypto_key* key, struct ieee80211_node* ni)
{
    if (!vap || !key || !key->wk_cipher)
        return 1;
    if ((key->wk_flags & IEEE80211_KEY_PERSTA) && key->wk_keyix < IEEE80211_NWEP_KEYS)
        return 1;   /* keeps its state */
    // Encap and decap turn down a key whose wk_valid is zero.
    if (key->wk_valid) {
        key->wk_valid = 0;
        memset(key->wk_key, 0, sizeof(key->wk_key));
    }
    // The driver needs the index, so it is called before wk_keyix is reset. Its refusal is only
    // logged and counted; the record gives up the index either way.
    if (!vap->iv_key_delete || !vap->iv_key_delete(vap, key, ni)) {
        CRYPTO_DPRINTF(vap, "%s: driver did not delete key index %u\n", __func__, (unsigned)key->wk_keyix);
        vap->iv_counters.is_crypto_delkey++;
    }
    // Makes the next newkey ask for a fresh index. Template and context stay attached, so the same
    // cipher and flags can reuse them.
    key->wk_keyix = IEEE80211_KEYIX_NONE;
    return 1;
}

int ieee80211_crypto_delkey(wlan_if_t vap, struct ieee80211_crypto_key* key, struct ieee80211_node* ni)
{
    return _ieee80211_crypto_delkey(vap, key, ni);
}

// Does not call the driver's delete hook, so a key holding a hardware slot must go through delkey
// first; the index is lost here.
void ieee80211_crypto_freekey(wlan_if_t vap, struct ieee80211_crypto_key* key)
{
    // Must precede the memset, which erases the context pointer that ic_detach needs.
    if (key->wk_cipher && key->wk_cipher->ic_detach)
        key->wk_cipher->ic_detach(key);
    memset(key, 0, sizeof(*key));
    // After the memset wk_keyix reads 0, which is a usable index, so the reset has to put
    // IEEE80211_KEYIX_NONE back.
    ieee80211_crypto_key_reset(vap, key, IEEE80211_KEYIX_NONE);
}

/* ---- frames ------------------------------------------------------------------------ */

struct ieee80211_crypto_key* ieee80211_crypto_encap(struct ieee80211_node* ni, struct wbuf* wbuf)
{
    struct ieee80211_vap* vap = ni->ni_vap;
    struct ieee80211_crypto_key* key;
    uint8_t keyid;

    if (!(vap->iv_flags & IEEE80211_F_PRIVACY)) {
        CRYPTO_DPRINTF(vap, "%s: privacy not enabled on vap \n", __func__);
        return nullptr;
    }
    if (wbuf->pktlen < IEEE80211_ADDR1_END)
        return nullptr;
    const uint8_t* ra = wbuf->data + IEEE80211_ADDR1_OFFSET;

    // Once a pairwise cipher is attached, unicast frames depend on that key alone: if it is not
    // valid yet, the frame is refused below and does not fall back to the default key. Nodes
    // without one share the vap's default key with multicast.
    if (!ieee80211_is_multicast(ra) && !key_is_none(&ni->ni_ucastkey)) {
        key = &ni->ni_ucastkey;
        keyid = ieee80211_vap_wapi_active(vap) ? ni->ni_ucast_keyid : 0;
    } else {
        if (vap->iv_def_txkey >= IEEE80211_NWEP_KEYS) {
            CRYPTO_DPRINTF(vap, "no default transmit key (%s) deftxkey %u", ieee80211_mac_to_text(ra).text,
                           (unsigned)vap->iv_def_txkey);
            vap->iv_counters.is_tx_nodefkey++;
            return nullptr;
        }
        keyid = (uint8_t)vap->iv_def_txkey;
        key = &vap->iv_nw_keys[vap->iv_def_txkey];
    }
    if (!key->wk_valid)
        return nullptr;
    // The cipher header is written in front of the frame, into the octets between buf_start and
    // data. With 6 octets there and an ic_header of 8, the frame is refused and counted.
    uint32_t headroom = (uint32_t)(wbuf->data - wbuf->buf_start);
    if (headroom < key->wk_cipher->ic_header) {
        CRYPTO_DPRINTF(vap, "%s: malformed packet for cipher %s; headroom %u \n", __func__, key->wk_cipher->ic_name,
                       (unsigned)headroom);
        vap->iv_counters.is_tx_noheadroom++;
        return nullptr;
    }
    // The key id travels in the top two bits of its octet, so id 2 is passed as 0x80; decap shifts
    // it back.
    return key->wk_cipher->ic_encap(key, wbuf, (uint8_t)(keyid << 6)) ? key : nullptr;
}

struct ieee80211_crypto_key* ieee80211_crypto_decap(struct ieee80211_node* ni, struct wbuf* wbuf, int hdrlen,
                                                    void* rx_status)
{
    struct ieee80211_vap* vap = ni->ni_vap;
    const uint8_t* frame = wbuf->data;
    uint32_t len = wbuf->pktlen;
    // A frame too short to hold address 1 counts as unicast, so its too-short error lands in the
    // unicast statistics.
    bool mcast = len >= IEEE80211_ADDR1_END && ieee80211_is_multicast(frame + IEEE80211_ADDR1_OFFSET);
    struct ieee80211_vap_stats* stats = &vap->iv_stats[mcast ? IEEE80211_STATS_MCAST : IEEE80211_STATS_UCAST];
    bool wapi = ieee80211_vap_wapi_active(vap) != 0;

    if (!(vap->iv_flags & IEEE80211_F_PRIVACY)) {
        vap->iv_counters.is_rx_noprivacy++;
        ni->ni_rx_noprivacy++;
        return nullptr;
    }
    /* The key-id octet must lie inside the frame before it is read. */
    uint32_t need = hdrlen < 0 ? UINT32_MAX : (uint32_t)hdrlen + (wapi ? 1u : 4u);
    // With a 24-octet header, WAPI needs 25 octets and the other ciphers 28. A negative hdrlen
    // becomes UINT32_MAX and is refused here, before it can serve as an index.
    if (len < IEEE80211_CRYPTO_MIN_FRAME || len < need) {
        CRYPTO_DPRINTF(vap, "%s: WEP data frame too short, len %u.\n", __func__, (unsigned)len);
        stats->ivs_rx_tooshort++;
        return nullptr;
    }
    // WAPI puts the key index in the first octet after the header; the other ciphers put it in the
    // fourth, after three octets of IV or packet number. An octet of 0x60 gives key id 1 in the
    // second form.
    uint8_t octet = wapi ? frame[hdrlen] : frame[hdrlen + 3];
    uint32_t keyid = wapi ? (octet & 0x1u) : (uint32_t)(octet >> 6);

    // In an RSNA ad hoc network each peer sends multicast under its own group key, so the sender's
    // node supplies it. Unicast uses a valid pairwise key whatever id the frame carries.
    // Everything else, including unicast before the pairwise key is valid, takes the vap key named
    // by the frame.
    struct ieee80211_crypto_key* key;
    if (vap->iv_opmode == IEEE80211_M_IBSS && (vap->iv_rsn.rsn.rsn_authmodeset & (1u << IEEE80211_AUTH_RSNA)) &&
        mcast)
        key = &ni->ni_persta_keys[octet >> 6];
    else if (!mcast && ni->ni_ucastkey.wk_valid)
        key = &ni->ni_ucastkey;
    else
        key = &vap->iv_nw_keys[keyid];

    if (!key->wk_valid) {
        CRYPTO_DPRINTF(vap, "%s: WEP data frame no valid key, len %u mcast %d.\n", __func__, (unsigned)len,
                       mcast ? 1 : 0);
        stats->ivs_rx_nokey++;
        return nullptr;
    }
    return key->wk_cipher->ic_decap(key, wbuf, hdrlen, rx_status) ? key : nullptr;
}

// TKIP and the AES ciphers add a 4-octet extended IV to the basic 4. A key without a template, or
// on NONE, also yields 4 here, so callers check wk_valid first.
static uint32_t key_header_len(const struct ieee80211_crypto_key* key)
{
    uint32_t id = key->wk_cipher ? key->wk_cipher->ic_cipher : IEEE80211_CIPHER_NONE;
    return (id == IEEE80211_CIPHER_TKIP || id == IEEE80211_CIPHER_AES_OCB || id == IEEE80211_CIPHER_AES_CCM) ? 8 : 4;
}

void ieee80211_crypto_key_header_lens(wlan_if_t vap, uint32_t* group_len, uint32_t* pairwise_len)
{
    *group_len = 0;
    *pairwise_len = 0;
    if (!(vap->iv_flags & IEEE80211_F_PRIVACY))
        return;
    // The lowest-numbered valid key decides, not the default transmit key: with WEP valid at index
    // 1 and CCMP at index 2, the group length is 4.
    for (int i = 0; i < IEEE80211_NWEP_KEYS; i++) {
        if (vap->iv_nw_keys[i].wk_valid) {
            *group_len = key_header_len(&vap->iv_nw_keys[i]);
            break;
        }
    }
    // The reference keeps the BSS node in place while its key is read and is given back below.
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
    if (bss && bss->ni_ucastkey.wk_valid)
        *pairwise_len = key_header_len(&bss->ni_ucastkey);
    ieee80211_node_unref(bss);
}

/* ---- vaps ------------------------------------------------------------------------------ */

uint16_t ieee80211_key_alloc_default(wlan_if_t vap, struct ieee80211_crypto_key* key)
{
    (void)vap;
    (void)key;
    return IEEE80211_KEYIX_NONE;
}

int ieee80211_key_op_default(wlan_if_t vap, const struct ieee80211_crypto_key* key, const uint8_t* mac)
{
    (void)vap;
    (void)key;
    (void)mac;
    return 1;
}

// Adapts the common default to the delete hook, which takes a node where the set hook takes a MAC
// address.
static int key_delete_default(wlan_if_t vap, const struct ieee80211_crypto_key* key, struct ieee80211_node* ni)
{
    (void)ni;
    return ieee80211_key_op_default(vap, key, nullptr);
}

static void key_update_default(wlan_if_t vap)
{
    (void)vap;
}

// Overwrites the key hooks unconditionally, so a driver must install its own after this call.
void ieee80211_crypto_vap_init(wlan_if_t vap)
{
    vap->iv_def_txkey = 0;
    for (int i = 0; i < IEEE80211_NWEP_KEYS; i++)
        ieee80211_crypto_key_reset(vap, &vap->iv_nw_keys[i], IEEE80211_KEYIX_NONE);
    ieee80211_crypto_key_reset(vap, &vap->iv_igtk, IEEE80211_KEYIX_NONE);
    vap->iv_key_alloc = ieee80211_key_alloc_default;
    vap->iv_key_delete = key_delete_default;
    // Null is a valid setting here: setkey tests this hook before calling it.
    vap->iv_key_bind_node = nullptr;
    vap->iv_key_set = ieee80211_key_op_default;
    vap->iv_key_update_begin = key_update_default;
    vap->iv_key_update_end = key_update_default;
    ieee80211_rsn_set_defaults(vap);
}

void ieee80211_crypto_vap_detach(wlan_if_t vap)
{
    // These keys belong to the vap, so the driver's delete hook receives a null node and must
    // accept one.
    for (int i = 0; i < IEEE80211_NWEP_KEYS; i++)
        ieee80211_crypto_delkey(vap, &vap->iv_nw_keys[i], nullptr);
    ieee80211_igtk_release(vap);
}

int ieee80211_vap_wapi_active(wlan_if_t vap)
{
    return vap && (vap->iv_state_flags & IEEE80211_VAP_WAPI) != 0;
}

/* ---- notifications ------------------------------------------------------------------------ */

template <typename Fn>
static void misc_tables_call(wlan_if_t vap, Fn call)
{
    // The loop walks these local arrays, so a handler that changes the vap's registrations while
    // being called does not disturb it.
    void* ctx[IEEE80211_MAX_MISC_HANDLERS];
    const struct ieee80211_vap_misc_handler_table* tables[IEEE80211_MAX_MISC_HANDLERS];

    ieee80211_vap_misc_snapshot(vap, ctx, tables);
    for (int i = 0; i < IEEE80211_MAX_MISC_HANDLERS; i++) {
        if (tables[i])
            call(tables[i], ctx[i]);
    }
}

void ieee80211_notify_michael_failure(wlan_if_t vap, const uint8_t* frame, uint32_t keyix)
{
    misc_tables_call(vap, [&](const struct ieee80211_vap_misc_handler_table* t, void* ctx) {
        if (t->wlan_michael_failure)
            t->wlan_michael_failure(ctx, frame, keyix);
    });
}

void ieee80211_notify_replay_failure(wlan_if_t vap, const uint8_t* frame, const struct ieee80211_crypto_key* key)
{
    misc_tables_call(vap, [&](const struct ieee80211_vap_misc_handler_table* t, void* ctx) {
        if (t->wlan_replay_failure)
            t->wlan_replay_failure(ctx, frame, key->wk_keyix);
    });
}

namespace {

// Unlike key_header_len, this gives 0 for NONE and goes by wk_keylen, not wk_valid, so a key with
// a cipher and length counts even before setkey accepts it.
uint32_t iv_length(const struct ieee80211_crypto_key* k)
{
    if (!k || !k->wk_cipher || k->wk_cipher->ic_cipher == IEEE80211_CIPHER_NONE || !k->wk_keylen)
        return 0;
    const uint32_t c = k->wk_cipher->ic_cipher;
    // Relies on TKIP, AES-OCB and AES-CCM having consecutive ids 1 to 3. WEP (0) and WPI-SMS4 (4)
    // fall outside and give 4; renumbering the ids would break this.
    return c >= IEEE80211_CIPHER_TKIP && c <= IEEE80211_CIPHER_AES_CCM ? 8 : 4;
}

}  // namespace

void ieee80211_crypto_get_iv_lengths(wlan_if_t vap, uint32_t* group, uint32_t* pairwise)
{
    *group = *pairwise = 0;
    if (!vap || !(vap->iv_flags & IEEE80211_F_PRIVACY))
        return;
    for (const struct ieee80211_crypto_key& k : vap->iv_nw_keys) {
        if (iv_length(&k)) {
            *group = iv_length(&k);
            break;
        }
    }
    // Reads iv_bss without taking a reference, so the caller must keep that node alive during the
    // call.
    if (vap->iv_bss)
        *pairwise = iv_length(&vap->iv_bss->ni_ucastkey);
}
