// The "WPI_SMS4" cipher: the hardware does SMS4 and the MIC; this module
// builds and strips the 18-byte WPI header, keeps the 128-bit packet
// numbers with the odd/even rule of the two roles and refuses replays.
// Also the vap switch that turns WAPI on.
#include "umac/crypto/ieee80211_cipher_priv.h"
#include "umac/crypto/ieee80211_security.h"

// Frames the SMS4 work of the hardware: encap takes a new packet number from the key record,
// writes it byte-reversed into an 18-byte header, and decap reverses it again, compares it with
// the last one accepted and strips header and MIC. The numbers live in the key, one per direction,
// and start from wpi_init_pn, which set_key calls after a new key is installed. Parity separates
// the roles: unicast from an AP is odd, unicast from a station is even. wlan_set_wapi_enable
// prepares the vap's modes and cipher sets, without which set_key would refuse an SMS4 key.
#define WPI_HDR_LEN 18
#define WPI_MIC_LEN 16
#define WPI_KEY_LEN 16
#define WPI_PN_RX 0
#define WPI_PN_TX 1

// Per-key state kept in wk_private. It holds no packet number: those are in the key record, and
// the lock here only orders senders that advance the transmit one.
struct wpi_context {
    wlan_if_t vap;
    wlan_dev_t ic;
    kdl_os_spinlock lock;   /* the transmit packet number */
};

// Counts live contexts across all vaps; it serves only to catch a detach without a matching
// attach.
static volatile int32_t g_wpi_live;

/* Adds n to a 128-bit number held as four big-endian 32-bit words, the
   carry running towards the first word. */
void wpi_pn_add(uint8_t pn[IEEE80211_WPI_PN_LEN], uint32_t n)
{
    uint64_t carry = n;
    // Stops as soon as no carry is left, so usually only the last word is rewritten. FFFFFFFF plus
    // 1 leaves 00000000 there and carries 1 into the word before; a carry out of the first word is
    // dropped and the number wraps.
    for (int w = 3; w >= 0 && carry; w--) {
        uint8_t* p = pn + 4 * w;
        uint64_t v = ((uint64_t)p[0] << 24) | ((uint64_t)p[1] << 16) | ((uint64_t)p[2] << 8) | p[3];
        v += carry;
        carry = v >> 32;
        p[0] = (uint8_t)(v >> 24);
        p[1] = (uint8_t)(v >> 16);
        p[2] = (uint8_t)(v >> 8);
        p[3] = (uint8_t)v;
    }
}

// Gives both directions the pattern 5C 36 repeated. On an AP the last byte becomes 37, which makes
// its numbers odd.
void wpi_init_pn(wlan_if_t vap, struct ieee80211_crypto_key* key)
{
    for (int dir = 0; dir < 2; dir++) {
        uint8_t* pn = key->wk_wpi_pn[dir];
        for (int i = 0; i < IEEE80211_WPI_PN_LEN; i += 2) {
            pn[i] = 0x5C;
            pn[i + 1] = 0x36;
        }
        // With unicast steps of 2 the parity then holds: an AP sends ..39, ..3B and a station
        // ..38, ..3A. Each first number also lies above the peer's receive start, so the replay
        // test accepts it.
        if (vap->iv_opmode == IEEE80211_M_HOSTAP)
            pn[IEEE80211_WPI_PN_LEN - 1] = 0x37;
    }
}

static void* wpi_attach(wlan_if_t vap, struct ieee80211_crypto_key*)
{
    auto* ctx = static_cast<wpi_context*>(cipher_ctx_alloc(vap, sizeof(wpi_context)));
    if (!ctx)
        return nullptr;
    ctx->vap = vap;
    ctx->ic = vap->iv_ic;
    kdl_os_spin_lock_init(&ctx->lock);
    __atomic_add_fetch(&g_wpi_live, 1, __ATOMIC_RELAXED);
    return ctx;
}

static void wpi_detach(struct ieee80211_crypto_key* key)
{
    // Without a context nothing was counted in wpi_attach, so the live count must not go down
    // either.
    if (!key->wk_private)
        return;
    cipher_ctx_free(key);
    if (__atomic_sub_fetch(&g_wpi_live, 1, __ATOMIC_RELAXED) < 0)
        kel_assert_noop("imbalanced attach/detach");
}

static int wpi_sms4_setkey(struct ieee80211_crypto_key* key)
{
    auto* ctx = static_cast<wpi_context*>(key->wk_private);
    if (key->wk_keylen != WPI_KEY_LEN) {
        CIPHER_DPRINTF(ctx->vap, "%s: Invalid key length %u, expecting %u\n", __func__, (unsigned)key->wk_keylen,
                       (unsigned)WPI_KEY_LEN);
        return 0;
    }
    // A frame counter that wpi_encap raises once per frame; it is separate from the 128-bit number
    // that goes into the header.
    key->wk_keytsc = 1;
    return 1;
}

static int wpi_encap(struct ieee80211_crypto_key* key, struct wbuf* wbuf, uint8_t keyid)
{
    auto* ctx = static_cast<wpi_context*>(key->wk_private);
    // Must come first, since the header size and the receiver address are read from the frame
    // next.
    if (wbuf->pktlen < IEEE80211_HDR_LEN)
        return 0;
    uint32_t hdrlen = ieee80211_hdrsize_padded(ctx->ic, wbuf->data);
    bool group = ieee80211_is_multicast(wbuf->data + IEEE80211_HDR_ADDR1);
    uint8_t* frame = cipher_push_header(wbuf, hdrlen, WPI_HDR_LEN);
    if (!frame)
        return 0;
    uint8_t pn[IEEE80211_WPI_PN_LEN];
    // Adding and copying happen under one lock, so that two senders cannot put the same number on
    // two frames. The copy lets the header be written after the lock is released.
    kdl_os_spin_lock(&ctx->lock);
    // Unicast moves by 2 to keep the role's parity. Group frames move by 1 and so alternate, which
    // is why wpi_decap exempts multicast from the station's odd test.
    wpi_pn_add(key->wk_wpi_pn[WPI_PN_TX], group ? 1 : 2);
    memcpy(pn, key->wk_wpi_pn[WPI_PN_TX], sizeof(pn));
    os_spin_unlock(&ctx->lock);
    uint8_t* h = frame + hdrlen;
    // The key id comes in the top two bits of keyid: 0x40 is written as 1.
    h[0] = (uint8_t)((keyid >> 6) & 0x3);
    h[1] = 0;
    // The number is stored highest byte first but sent lowest byte first: one ending in 5C 38 puts
    // 38 in h[2] and 5C in h[3].
    for (int i = 0; i < IEEE80211_WPI_PN_LEN; i++)
        h[2 + i] = pn[IEEE80211_WPI_PN_LEN - 1 - i];
    __atomic_add_fetch(&key->wk_keytsc, 1, __ATOMIC_RELAXED);
    return 1;
}

static int wpi_decap(struct ieee80211_crypto_key* key, struct wbuf* wbuf, int hdrlen, void* rx_status)
{
    auto* ctx = static_cast<wpi_context*>(key->wk_private);
    wlan_if_t vap = ctx->vap;
    uint8_t* frame = wbuf->data;
    struct ieee80211_vap_stats* st = cipher_rx_stats(vap, frame);
    if (!cipher_frame_fits(wbuf, hdrlen, WPI_HDR_LEN + WPI_MIC_LEN)) {
        st->ivs_rx_tooshort++;
        return 0;
    }
    if (rx_status_flags(rx_status) & IEEE80211_RX_DECRYPT_ERROR) {
        st->ivs_rx_wpi_mic++;
        return 0;
    }
    uint8_t pn[IEEE80211_WPI_PN_LEN];
    // Undoes the reversal of wpi_encap, so that memcmp below orders the numbers by value.
    for (int i = 0; i < IEEE80211_WPI_PN_LEN; i++)
        pn[i] = frame[hdrlen + 2 + IEEE80211_WPI_PN_LEN - 1 - i];
    // An equal number is refused as well as a lower one: after ..38 has been accepted, a second
    // ..38 compares as 0 and is dropped.
    if (memcmp(pn, key->wk_wpi_pn[WPI_PN_RX], sizeof(pn)) <= 0) {
        CIPHER_DPRINTF(vap, "[%s] WAPI IV replay attack", ieee80211_mac_to_text(frame + IEEE80211_HDR_ADDR1).text);
        st->ivs_rx_wpi_replay++;
        return 0;
    }
    // The lowest bit tells the sender's role. An AP takes even numbers only; a station wants odd
    // ones on unicast, which also keeps either role from accepting its own unicast frames sent
    // back to it.
    bool odd = pn[IEEE80211_WPI_PN_LEN - 1] & 1;
    if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
        if (odd) {
            CIPHER_DPRINTF(vap, "AP WAPI IV is even");
            return 0;
        }
    } else if (!odd && !ieee80211_is_multicast(frame + IEEE80211_HDR_ADDR1)) {
        CIPHER_DPRINTF(vap, "STA WAPI IV is odd");
        return 0;
    }
    // Read while the frame is still whole, before cipher_strip changes it.
    uint32_t tid = ieee80211_frame_tid(frame);
    if (cipher_strip(wbuf, (uint32_t)hdrlen, WPI_HDR_LEN, WPI_MIC_LEN))
        return 0;
    // The receive number moves only after all checks and the strip have passed, so a rejected
    // frame cannot push it ahead and block genuine ones.
    memcpy(key->wk_wpi_pn[WPI_PN_RX], pn, sizeof(pn));
    key->wk_keyrsc[tid]++;
    return 1;
}

static const struct ieee80211_cipher_template ieee80211_cipher_wpi = {
    .ic_name = "WPI_SMS4",
    .ic_cipher = IEEE80211_CIPHER_WPI_SMS4,
    .ic_header = WPI_HDR_LEN,
    .ic_trailer = WPI_MIC_LEN,
    .ic_miclen = 0,
    .ic_attach = wpi_attach,
    .ic_detach = wpi_detach,
    .ic_setkey = wpi_sms4_setkey,
    .ic_encap = wpi_encap,
    .ic_decap = wpi_decap,
    .ic_enmic = ieee80211_cipher_return_one_enmic,
    .ic_demic = ieee80211_cipher_return_one_demic,
};

void ieee80211_crypto_register_wpi(wlan_dev_t ic) { ieee80211_crypto_register(ic, &ieee80211_cipher_wpi); }
void ieee80211_crypto_unregister_wpi(wlan_dev_t ic) { ieee80211_crypto_unregister(ic, &ieee80211_cipher_wpi); }

/* ---- the vap switch ------------------------------------------------------------------------------ */

#define WAPI_MASK_REQUIRED 0x3
#define WAPI_MASK_KEYMGMT 0xC
#define WAPI_MASK_CAPS 0x10
/* iv_flags cleared when WAPI goes on. */
#define WAPI_CLEAR_VAP_FLAGS (0x00800000u | 0x01000000u)

// Mask 0 switches privacy off and puts the BSS node back to open authentication. Any other mask is
// read as bits that choose key management and capabilities.
int32_t wlan_set_wapi_enable(wlan_if_t vap, uint32_t mask)
{
    CIPHER_DPRINTF(vap, "set IEEE80211_FEXT_WAPI_ENABLE = %d\n", (int)mask);
    struct ieee80211_node* bss = vap->iv_bss;
    if (mask == 0) {
        ieee80211_vap_flags_clear(vap, IEEE80211_F_PRIVACY);
        if (bss)
            bss->ni_authmode = IEEE80211_AUTH_OPEN;
        return 0;
    }
    ieee80211_vap_flags_set(vap, IEEE80211_F_PRIVACY);
    if (bss)
        bss->ni_authmode = IEEE80211_AUTH_WAPI;
    // Both low bits and at least one of 0x4 and 0x8 are needed: 0x7 and 0xB pass, 0x3 and 0x5 are
    // refused.
    if ((mask & WAPI_MASK_REQUIRED) != WAPI_MASK_REQUIRED || !(mask & WAPI_MASK_KEYMGMT))
        return KEL_STATUS_INVALID_PARAMETER;

    /* The authentication mode first: setting it resets the cipher and
       key-management sets for the mode, which would undo the settings. */
    const uint32_t modes[1] = {IEEE80211_AUTH_WAPI};
    wlan_set_authmodes(vap, modes, 1);
    struct ieee80211_security_settings* rsn = &vap->iv_rsn.rsn;
    uint32_t wpi = 1u << IEEE80211_CIPHER_WPI_SMS4;
    rsn->rsn_ucastcipherset |= wpi;
    rsn->rsn_mcastcipherset |= wpi;
    // The same length that wpi_sms4_setkey insists on.
    rsn->rsn_ucast_keylen = WPI_KEY_LEN;
    rsn->rsn_mcast_keylen = WPI_KEY_LEN;
    // The two bits change places: mask 0x7 gives 2, 0xB gives 1 and 0xF gives 3.
    rsn->rsn_keymgmtset = ((mask & 0x4) ? 2u : 0u) | ((mask & 0x8) ? 1u : 0u);
    if (mask & WAPI_MASK_CAPS)
        rsn->rsn_caps = 1;
    ieee80211_vap_flags_clear(vap, WAPI_CLEAR_VAP_FLAGS);
    // This state lasts until set_key installs a key of another cipher, which clears it through
    // wlan_vap_clear_wapi_flag.
    ieee80211_vap_state_flags_set(vap, IEEE80211_VAP_WAPI);
    return 0;
}
