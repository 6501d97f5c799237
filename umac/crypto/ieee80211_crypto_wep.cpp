// The "NONE" cipher, bound to every key without a cipher, which refuses to
// protect anything, and the "WEP" cipher, which inserts and strips the IV
// and ICV around hardware encryption and encrypts shared-key
// authentication frames itself when the hardware passes management frames
// through.
#include "umac/crypto/ieee80211_cipher_priv.h"

/* ---- NONE ------------------------------------------------------------------------------------ */

static void* null_attach(wlan_if_t vap, struct ieee80211_crypto_key*) { return vap; }
// Nothing to free: null_attach stores the vap pointer itself as wk_private, so there is no
// allocation behind a NONE key.
static void null_detach(struct ieee80211_crypto_key*) {}
// Returns 1 so that binding a key to NONE succeeds; the refusal comes later, when a frame is
// handed to encap, decap, enmic or demic.
static int null_setkey(struct ieee80211_crypto_key*) { return 1; }

// Returns 0, which refuses the frame, and counts it on the vap that null_attach left in
// wk_private.
static int null_encap(struct ieee80211_crypto_key* key, struct wbuf* wbuf, uint8_t keyid)
{
    wlan_if_t vap = static_cast<wlan_if_t>(key->wk_private);
    // The length test covers the receiver address that the message prints. A shorter frame is
    // still counted and refused, only without the message.
    if (wbuf->pktlen >= IEEE80211_HDR_ADDR1 + IEEE80211_ADDR_LEN)
        CIPHER_DPRINTF(vap, "[%s] key id %u is not set (encap)",
                       ieee80211_mac_to_text(wbuf->data + IEEE80211_HDR_ADDR1).text, (unsigned)(keyid >> 6));
    vap->iv_counters.is_crypto_nokey++;
    return 0;
}

static int null_decap(struct ieee80211_crypto_key*, struct wbuf*, int, void*) { return 0; }

static int null_enmic(struct ieee80211_crypto_key* key, struct wbuf*, int)
{
    static_cast<wlan_if_t>(key->wk_private)->iv_counters.is_crypto_nokey++;
    return 0;
}

static int null_demic(struct ieee80211_crypto_key*, struct wbuf*, int, int, void*) { return 0; }

// Has external linkage because ieee80211_crypto_key_reset binds keys to this template directly and
// calls its attach, without looking it up by cipher id.
const struct ieee80211_cipher_template ieee80211_cipher_none = {
    .ic_name = "NONE",
    .ic_cipher = IEEE80211_CIPHER_NONE,
    .ic_header = 0,
    .ic_trailer = 0,
    .ic_miclen = 0,
    .ic_attach = null_attach,
    .ic_detach = null_detach,
    .ic_setkey = null_setkey,
    .ic_encap = null_encap,
    .ic_decap = null_decap,
    .ic_enmic = null_enmic,
    .ic_demic = null_demic,
};

void ieee80211_crypto_register_none(wlan_dev_t ic) { ieee80211_crypto_register(ic, &ieee80211_cipher_none); }
void ieee80211_crypto_unregister_none(wlan_dev_t ic) { ieee80211_crypto_unregister(ic, &ieee80211_cipher_none); }

/* ---- WEP ------------------------------------------------------------------------------------- */

#define WEP_IV_LEN 4
#define WEP_ICV_LEN 4
#define WEP_IV_MASK 0xFFFFFFu
#define WEP_MAX_KEY_BYTES 13

/* The IV bytes b0 b1 b2 as they go on the air. */
int wep_iv_is_weak(uint32_t iv)
{
    uint8_t b0 = (uint8_t)iv, b1 = (uint8_t)(iv >> 8), b2 = (uint8_t)(iv >> 16);
    // First pattern: 03 FF xx up to 0F FF xx, whatever the third byte is.
    if (b1 == 0xFF && b0 >= 3 && b0 <= 15)
        return 1;
    // The sum is cut to 8 bits, so it equals 1 for the pairs 00 01 and 01 00, and also for
    // wrapping pairs such as 02 FF (0x101).
    if ((uint8_t)(b0 + b1) == 1 && (b2 <= 10 || b2 == 0xFF))
        return 1;
    // Here all three bytes are summed modulo 256. For example 0C 00 F2 gives 0xFE and is skipped,
    // while a third byte of FD is let through.
    if ((uint8_t)(b0 + b1 + b2) == 0xFE && b2 >= 0xF2 && b2 <= 0xFE && b2 != 0xFD)
        return 1;
    return 0;
}

static void* wep_attach(wlan_if_t vap, struct ieee80211_crypto_key*)
{
    auto* ctx = static_cast<wep_context*>(cipher_ctx_alloc(vap, sizeof(wep_context)));
    if (ctx) {
        ctx->vap = vap;
        ctx->ic = vap->iv_ic;
    }
    return ctx;
}

// The shortest key taken is 5 bytes; a 0 return rejects the key.
static int wep_setkey(struct ieee80211_crypto_key* key) { return key->wk_keylen >= 5; }

/* Takes the next IV that is not weak and moves the context past it. */
static uint32_t wep_take_iv(wep_context* ctx)
{
    // A failed exchange reloads old with the current value and the search starts again from there,
    // so two senders sharing the context do not take the same IV until the 24-bit counter wraps.
    uint32_t old = __atomic_load_n(&ctx->next_iv, __ATOMIC_RELAXED);
    uint32_t iv;
    do {
        iv = old & WEP_IV_MASK;
        // From 0x00FF03 the loop steps past 0x00FF0F, returns 0x00FF10 and leaves next_iv at
        // 0x00FF11. The skipped bound makes the loop end even if no acceptable value turned up.
        for (uint32_t skipped = 0; wep_iv_is_weak(iv) && skipped < WEP_IV_MASK; skipped++)
            iv = (iv + 1) & WEP_IV_MASK;
    } while (!__atomic_compare_exchange_n(&ctx->next_iv, &old, (iv + 1) & WEP_IV_MASK, false, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    return iv;
}

static int wep_encap(struct ieee80211_crypto_key* key, struct wbuf* wbuf, uint8_t keyid)
{
    auto* ctx = static_cast<wep_context*>(key->wk_private);
    uint32_t hdrlen = ieee80211_hdrsize_padded(ctx->ic, wbuf->data);
    // Opens 4 bytes between the 802.11 header and the body. From here on offsets are taken from
    // the returned frame start, not from a pointer read before the push.
    uint8_t* frame = cipher_push_header(wbuf, hdrlen, WEP_IV_LEN);
    if (!frame)
        return 0;
    uint32_t iv = wep_take_iv(ctx);
    uint8_t* ivp = frame + hdrlen;
    ivp[0] = (uint8_t)iv;
    ivp[1] = (uint8_t)(iv >> 8);
    ivp[2] = (uint8_t)(iv >> 16);
    // The key id already sits in the top two bits of keyid, where the fourth IV byte carries it:
    // key 2 arrives as 0x80.
    ivp[3] = keyid;

    /* A shared-key authentication frame the hardware would pass through. */
    if (frame[0] == (IEEE80211_FC0_TYPE_MGT | 0xB0) && ieee80211_cipher_hwmfp(ctx->ic) == IEEE80211_HWMFP_PASSTHRU) {
        uint8_t seed[3 + WEP_MAX_KEY_BYTES];
        uint32_t klen = key->wk_keylen < WEP_MAX_KEY_BYTES ? key->wk_keylen : WEP_MAX_KEY_BYTES;
        memcpy(seed, ivp, 3);
        memcpy(seed + 3, key->wk_key, klen);
        uint8_t rc4key[16];
        // Fills 16 bytes by repeating IV plus key. A 5-byte key gives an 8-byte seed written
        // twice, which yields the same RC4 key schedule as the seed alone; a 13-byte key fills the
        // 16 bytes exactly once.
        for (uint32_t i = 0; i < sizeof(rc4key); i++)
            rc4key[i] = seed[i % (3 + klen)];
        // Encryption starts behind the IV, because the receiver needs the IV and key id in clear
        // to build the same RC4 key.
        uint32_t off = hdrlen + WEP_IV_LEN;
        wep_rc4_encrypt(rc4key, wbuf, off, wbuf->pktlen - off);
        memset(seed, 0, sizeof(seed));
        memset(rc4key, 0, sizeof(rc4key));
    }
    return 1;
}

static int wep_decap(struct ieee80211_crypto_key* key, struct wbuf* wbuf, int hdrlen, void* rx_status)
{
    auto* ctx = static_cast<wep_context*>(key->wk_private);
    struct ieee80211_vap_stats* st = cipher_rx_stats(ctx->vap, wbuf->data);
    // Room for both IV and ICV is checked before cipher_strip removes them from the two ends of
    // the body.
    if (!cipher_frame_fits(wbuf, hdrlen, WEP_IV_LEN + WEP_ICV_LEN)) {
        st->ivs_rx_tooshort++;
        return 0;
    }
    // The hardware has already decrypted and checked the frame; this flag is how a failed check
    // shows up, and it is counted apart from short frames.
    if (rx_status_flags(rx_status) & IEEE80211_RX_DECRYPT_ERROR) {
        st->ivs_rx_wep_fail++;
        return 0;
    }
    // cipher_strip reports success as 0 while a decap handler reports it as 1, hence the
    // comparison.
    return cipher_strip(wbuf, (uint32_t)hdrlen, WEP_IV_LEN, WEP_ICV_LEN) == 0;
}

static const struct ieee80211_cipher_template ieee80211_cipher_wep = {
    .ic_name = "WEP",
    .ic_cipher = IEEE80211_CIPHER_WEP,
    .ic_header = WEP_IV_LEN,
    .ic_trailer = WEP_ICV_LEN,
    .ic_miclen = 0,
    .ic_attach = wep_attach,
    .ic_detach = cipher_ctx_free,
    .ic_setkey = wep_setkey,
    .ic_encap = wep_encap,
    .ic_decap = wep_decap,
    .ic_enmic = ieee80211_cipher_return_one_enmic,
    .ic_demic = ieee80211_cipher_return_one_demic,
};

void ieee80211_crypto_register_wep(wlan_dev_t ic) { ieee80211_crypto_register(ic, &ieee80211_cipher_wep); }
void ieee80211_crypto_unregister_wep(wlan_dev_t ic) { ieee80211_crypto_unregister(ic, &ieee80211_cipher_wep); }
