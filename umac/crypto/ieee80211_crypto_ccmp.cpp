// The "AES-CCM" cipher: the CCMP header, software encryption where the
// hardware does not encrypt, and on receive the header check, the per-TID
// packet-number replay rule and software decryption (software keys, keys
// the hardware missed, protected management frames the hardware handles
// only partly).
#include "umac/crypto/ieee80211_cipher_priv.h"

#define CCMP_HDR_LEN 8
#define CCMP_MIC_LEN 8
#define CCMP_KEY_LEN 16
#define CCMP_EXTIV 0x20
#define CCMP_PN_MASK 0xFFFFFFFFFFFFull
/* A jump of the packet number past this needs a good MIC. */
#define CCMP_PN_JUMP 33
/* Node flag: the peer's capability element asks four-address QoS data to
   step the packet number by 16. */
#define CCMP_NODE_PN_STEP16 0x00000400
#define CCMP_PN_STEP16 16

// A plain count that guards no other data, so relaxed atomics are enough.
static volatile int32_t g_ccmp_live;

int32_t ccmp_live_contexts(void) { return __atomic_load_n(&g_ccmp_live, __ATOMIC_RELAXED); }

/* ---- blocks -------------------------------------------------------------------------------------- */

/* The first counter block (index 0), the running MAC after B0 and the AAD,
   and S0 = E(counter 0). */
static void ccmp_prepare_blocks(const aes_context* aes, const uint8_t* hdr, uint64_t pn, uint32_t len, int mgmt,
                                int alt, uint8_t ctr[16], uint8_t mac[16], uint8_t s0[16])
{
    uint8_t b0[16];
    uint8_t aad[32] = {};
    // The CCM flags byte: 0x40 for AAD present, 0x18 for an 8-byte MIC ((8 - 2) / 2 = 3, shifted
    // left by 3) and 0x01 for a 2-byte length field.
    b0[0] = 0x59;
    memcpy(b0 + 2, hdr + IEEE80211_HDR_ADDR2, IEEE80211_ADDR_LEN);
    for (int i = 0; i < 6; i++)
        b0[8 + i] = (uint8_t)(pn >> (40 - 8 * i));
    b0[14] = (uint8_t)(len >> 8);
    b0[15] = (uint8_t)len;

    bool qos = ieee80211_is_qos_data(hdr);
    // 0x8F clears subtype bits 4 to 6, 0xCF only 4 and 5; a management frame keeps its whole first
    // byte. The next byte loses Retry, Power Management and More Data (0x38), which may change
    // when the frame is sent again.
    aad[2] = mgmt ? hdr[0] : (uint8_t)(hdr[0] & (alt ? 0xCF : 0x8F));
    /* QoS data leaves the Order bit out: on a +HTC frame it announces the
       HT Control field, which the AAD does not cover. */
    aad[3] = (uint8_t)((hdr[1] & (qos ? 0x47 : 0xC7)) | (alt ? 0 : IEEE80211_FC1_PROTECTED));
    memcpy(aad + 4, hdr + IEEE80211_HDR_ADDR1, 3 * IEEE80211_ADDR_LEN);
    aad[22] = (uint8_t)(hdr[IEEE80211_HDR_SEQ] & 0x0F);
    // aad_len does not count its own two bytes. Frame control, three addresses and sequence
    // control make 2 + 18 + 2 = 22; a fourth address adds 6 and QoS control 2, so 30 at most. With
    // the length bytes that fills the 32-byte array exactly.
    uint8_t nonce_flags;
    uint8_t aad_len;
    if (ieee80211_is_4addr(hdr)) {
        memcpy(aad + 24, hdr + IEEE80211_HDR_ADDR4, IEEE80211_ADDR_LEN);
        if (qos) {
            aad[30] = (uint8_t)(hdr[IEEE80211_HDR4_LEN] & IEEE80211_QOS_TID_MASK);
            nonce_flags = aad[30];
            aad_len = 30;
        } else {
            nonce_flags = (mgmt && !alt) ? 0x10 : 0;
            aad_len = 28;
        }
    } else if (qos) {
        aad[24] = (mgmt && alt) ? 0xFF : (uint8_t)(hdr[IEEE80211_HDR_LEN] & IEEE80211_QOS_TID_MASK);
        nonce_flags = aad[24];
        aad_len = 24;
    } else {
        nonce_flags = !mgmt ? 0 : (alt ? 0xFF : 0x10);
        aad_len = 22;
    }
    b0[1] = nonce_flags;
    aad[1] = aad_len;

    aes_encrypt(aes, b0, mac);
    // Two blocks whatever aad_len is: the bytes past it are still zero and serve as the padding.
    for (int half = 0; half < 2; half++) {
        for (int i = 0; i < 16; i++)
            mac[i] ^= aad[16 * half + i];
        aes_encrypt(aes, mac, mac);
    }
    // The counter block keeps B0's nonce. Its flags become 0x59 & 0x07 = 0x01 and its counter 0,
    // which is the block reserved for masking the MIC.
    memcpy(ctr, b0, 16);
    ctr[0] &= 0x07;
    ctr[14] = ctr[15] = 0;
    aes_encrypt(aes, ctr, s0);
}

// Works on the payload in place and masks the first 8 MAC bytes with S0. It does not judge the
// result: on decryption the tag is the MIC the frame should carry, and the caller has to compare
// it with the received one.
void ccmp_crypt(const aes_context* aes, const uint8_t* hdr, uint64_t pn, uint8_t* payload, uint32_t len, int mgmt,
                int alt, int decrypt, uint8_t tag[8])
{
    uint8_t ctr[16], mac[16], s0[16];
    ccmp_prepare_blocks(aes, hdr, pn, len, mgmt, alt, ctr, mac, s0);
    aes_ccm_blocks(aes, mac, ctr, payload, len, decrypt);
    for (int i = 0; i < CCMP_MIC_LEN; i++)
        tag[i] = (uint8_t)(mac[i] ^ s0[i]);
}

/* ---- software encryption and decryption ---------------------------------------------------- */

static ccmp_context* ctx_of(struct ieee80211_crypto_key* key) { return static_cast<ccmp_context*>(key->wk_private); }

/* Encrypts the payload after the CCMP header and appends the MIC. */
static int ccmp_sw_encrypt(struct ieee80211_crypto_key* key, struct wbuf* wbuf, uint32_t hdrlen, int mgmt,
                           uint64_t pn)
{
    ccmp_context* ctx = ctx_of(key);
    int alt = ieee80211_cipher_alt_format(ctx->vap, wbuf, hdrlen, (uint64_t)mgmt);
    ctx->vap->iv_counters.is_ccmp_sw++;
    uint32_t off = hdrlen + CCMP_HDR_LEN;
    if (wbuf->pktlen < off)
        return 0;
    // The length is taken before the tail grows, so the MIC's own bytes are not encrypted. The
    // data pointer is read after it, so a buffer moved by the extension does no harm.
    uint32_t len = wbuf->pktlen - off;
    if (ieee80211_wbuf_extend_tail(wbuf, CCMP_MIC_LEN))
        return 0;
    uint8_t* frame = wbuf->data;
    ccmp_crypt(&ctx->aes, frame, pn, frame + off, len, mgmt, alt, 0, frame + off + len);
    return 1;
}

// Returns 1 when the MIC matches. The payload is already decrypted in place when the MIC is
// compared, so after a 0 the buffer holds unverified plaintext and the caller must drop the frame.
static int ccmp_sw_decrypt(struct ieee80211_crypto_key* key, uint64_t pn, struct wbuf* wbuf, uint32_t hdrlen,
                           int mgmt)
{
    ccmp_context* ctx = ctx_of(key);
    int alt = ieee80211_cipher_alt_format(ctx->vap, wbuf, hdrlen, pn);
    ctx->vap->iv_counters.is_ccmp_sw++;
    uint8_t* frame = wbuf->data;
    uint32_t off = hdrlen + CCMP_HDR_LEN;
    // This unsigned subtraction relies on the length check in ccmp_decap. With a 26-byte header
    // and 134 bytes in all, off is 34, len is 92 and the received MIC starts at 126.
    uint32_t len = wbuf->pktlen - off - CCMP_MIC_LEN;
    uint8_t tag[CCMP_MIC_LEN];
    ccmp_crypt(&ctx->aes, frame, pn, frame + off, len, mgmt, alt, 1, tag);
    if (memcmp(tag, frame + off + len, CCMP_MIC_LEN) == 0)
        return 1;
    CIPHER_DPRINTF(ctx->vap, "[%s] AES-CCM decrypt failed; MIC mismatch (keyix %u, rsc %llu)",
                   ieee80211_mac_to_text(frame + IEEE80211_HDR_ADDR2).text, (unsigned)key->wk_keyix,
                   (unsigned long long)pn);
    cipher_rx_stats(ctx->vap, frame)->ivs_rx_ccmp_mic++;
    return 0;
}

/* The MIC over a payload the hardware already decrypted. */
static int ccmp_verify_mic(struct ieee80211_crypto_key* key, struct wbuf* wbuf, uint32_t hdrlen, uint64_t pn)
{
    // Only the MAC is computed and the frame stays as it is. CCM authenticates the plaintext, so
    // the payload must be decrypted by now, with the CCMP header and the MIC still in place.
    ccmp_context* ctx = ctx_of(key);
    uint8_t* frame = wbuf->data;
    int mgmt = ieee80211_is_robust_mgmt(frame);
    int alt = ieee80211_cipher_alt_format(ctx->vap, wbuf, hdrlen, pn);
    uint32_t off = hdrlen + CCMP_HDR_LEN;
    uint32_t len = wbuf->pktlen - off - CCMP_MIC_LEN;
    uint8_t ctr[16], mac[16], s0[16];
    ccmp_prepare_blocks(&ctx->aes, frame, pn, len, mgmt, alt, ctr, mac, s0);
    for (uint32_t done = 0; done < len; done += 16) {
        // A short last block changes only its own n bytes of the MAC, which equals zero padding:
        // 20 bytes give a pass of 16 and one of 4.
        uint32_t n = len - done < 16 ? len - done : 16;
        for (uint32_t i = 0; i < n; i++)
            mac[i] ^= frame[off + done + i];
        aes_encrypt(&ctx->aes, mac, mac);
    }
    for (int i = 0; i < CCMP_MIC_LEN; i++)
        mac[i] ^= s0[i];
    return memcmp(mac, frame + off + len, CCMP_MIC_LEN) == 0;
}

/* ---- template ------------------------------------------------------------------------------------- */

static void* ccmp_attach(wlan_if_t vap, struct ieee80211_crypto_key*)
{
    auto* ctx = static_cast<ccmp_context*>(cipher_ctx_alloc(vap, sizeof(ccmp_context)));
    if (!ctx)
        return nullptr;
    ctx->vap = vap;
    ctx->ic = vap->iv_ic;
    // Counted only once a context exists, just as ccmp_detach counts down only for a key that has
    // one.
    __atomic_add_fetch(&g_ccmp_live, 1, __ATOMIC_RELAXED);
    return ctx;
}

static void ccmp_detach(struct ieee80211_crypto_key* key)
{
    if (!key->wk_private)
        return;
    memset(&ctx_of(key)->aes, 0, sizeof(aes_context));
    cipher_ctx_free(key);
    if (__atomic_sub_fetch(&g_ccmp_live, 1, __ATOMIC_RELAXED) < 0)
        kel_assert_noop("imbalanced attach/detach");
}

// Needs the context from ccmp_attach. A wrong length returns 0 and leaves the earlier schedule
// untouched.
static int ccmp_setkey(struct ieee80211_crypto_key* key)
{
    ccmp_context* ctx = ctx_of(key);
    if (key->wk_keylen != CCMP_KEY_LEN) {
        CIPHER_DPRINTF(ctx->vap, "%s: Invalid key length %u, expecting %u\n", __func__, (unsigned)key->wk_keylen,
                       (unsigned)CCMP_KEY_LEN);
        return 0;
    }
    aes_set_key(&ctx->aes, key->wk_key, 128);
    return 1;
}

// Returns 1 when the frame may be sent and 0 when it must not. Where neither software branch
// applies, the payload leaves here as plaintext without a MIC, for the hardware to seal.
static int ccmp_encap(struct ieee80211_crypto_key* key, struct wbuf* wbuf, uint8_t keyid)
{
    ccmp_context* ctx = ctx_of(key);
    if (wbuf->pktlen < IEEE80211_HDR_LEN)
        return 0;
    uint32_t hdrlen = ieee80211_hdrsize_padded(ctx->ic, wbuf->data);
    uint8_t* frame = cipher_push_header(wbuf, hdrlen, CCMP_HDR_LEN);
    if (!frame)
        return 0;
    auto* ni = static_cast<struct ieee80211_node*>(wbuf->node);
    // wk_keytsc holds the last number used, since the add returns the new value: from 0 the first
    // frame carries 1, or 16 and then 32 with the larger step.
    uint64_t step = 1;
    if (ieee80211_is_4addr(frame) && ieee80211_is_qos_data(frame) && ni && (ni->ni_flags & CCMP_NODE_PN_STEP16))
        step = CCMP_PN_STEP16;
    /* Each frame takes its own packet number, whoever else sends with the key. */
    uint64_t pn = __atomic_add_fetch(&key->wk_keytsc, step, __ATOMIC_RELAXED) & CCMP_PN_MASK;
    // Packet number 0x010203040506 is laid out as 06 05 00, the key byte, then 04 03 02 01. keyid
    // is merged unshifted, so it must arrive already in bits 6 and 7.
    uint8_t* h = frame + hdrlen;
    h[0] = (uint8_t)pn;
    h[1] = (uint8_t)(pn >> 8);
    h[2] = 0;
    h[3] = (uint8_t)(keyid | CCMP_EXTIV);
    for (int i = 0; i < 4; i++)
        h[4 + i] = (uint8_t)(pn >> (16 + 8 * i));

    bool robust = ieee80211_is_robust_mgmt(frame);
    if (key->wk_flags & IEEE80211_KEY_SWCRYPT)
        return ccmp_sw_encrypt(key, wbuf, hdrlen, robust, pn);
    /* Protected management frames the hardware does not encrypt itself. */
    if (robust &&
        ((key->wk_flags & IEEE80211_KEY_MAPPING) || (ni && ni->ni_vap && ieee80211_node_pmf_enabled(ni->ni_vap, ni))) &&
        ieee80211_cipher_hwmfp(ctx->ic) != IEEE80211_HWMFP_HW)
        return ccmp_sw_encrypt(key, wbuf, hdrlen, 1, pn);
    return 1;
}

static void ccmp_replay(ccmp_context* ctx, struct ieee80211_crypto_key* key, const uint8_t* frame, uint32_t hdrlen,
                        uint64_t pn, uint32_t tid)
{
    uint64_t cur = key->wk_keyrsc[tid];
    uint32_t seq = (uint32_t)frame[IEEE80211_HDR_SEQ] | ((uint32_t)frame[IEEE80211_HDR_SEQ + 1] << 8);
    CIPHER_DPRINTF(ctx->vap,
                   "%s: CCMP Replay! Throw away. new pn=0x%x%x, current pn=0x%x%x. seq=0x%x,Rsvd=0x%x,keyID=0x%x,"
                   "tid=%d\n",
                   __func__, (unsigned)(pn >> 32), (unsigned)pn, (unsigned)(cur >> 32), (unsigned)cur, seq,
                   (unsigned)frame[hdrlen + 2], (unsigned)(frame[hdrlen + 3] >> 6), (int)tid);
    ieee80211_notify_replay_failure(ctx->vap, frame, key);
    cipher_rx_stats(ctx->vap, frame)->ivs_rx_ccmp_replay++;
}

// Returns 1 with the CCMP header and MIC removed, 0 for a frame to drop. The replay counter moves
// only at the very end, so a frame refused at any step cannot push it ahead and shut out genuine
// frames with lower numbers.
static int ccmp_decap(struct ieee80211_crypto_key* key, struct wbuf* wbuf, int hdrlen, void* rx_status)
{
    ccmp_context* ctx = ctx_of(key);
    wlan_if_t vap = ctx->vap;
    uint8_t* frame = wbuf->data;
    struct ieee80211_vap_stats* st = cipher_rx_stats(vap, frame);
    // The QoS control field must lie inside hdrlen, because the TID read from it selects the
    // replay counter and enters the nonce.
    if (!cipher_frame_fits(wbuf, hdrlen, CCMP_HDR_LEN + CCMP_MIC_LEN) ||
        (ieee80211_is_qos_data(frame) && (uint32_t)hdrlen < ieee80211_qos_offset(frame) + 2)) {
        st->ivs_rx_ccmp_format++;
        return 0;
    }
    const uint32_t h = (uint32_t)hdrlen;
    bool robust = ieee80211_is_robust_mgmt(frame);
    uint32_t flags = rx_status_flags(rx_status);
    if (flags & IEEE80211_RX_DECRYPT_ERROR) {
        CIPHER_DPRINTF(vap, "%s decrypt error\n", __func__);
        // The error is passed on as MIC_ERROR, the flag the software path below also sets for a
        // robust management frame.
        if (robust)
            rx_status_set_flags(rx_status, (flags & ~(uint32_t)IEEE80211_RX_DECRYPT_ERROR) | IEEE80211_RX_MIC_ERROR);
        st->ivs_rx_ccmp_mic++;
        return 0;
    }
    const uint8_t* ch = frame + h;
    if (!(ch[3] & CCMP_EXTIV)) {
        CIPHER_DPRINTF(vap, "[%s] Missing ExtIV for AES-CCM cipher",
                       ieee80211_mac_to_text(frame + IEEE80211_HDR_ADDR2).text);
        st->ivs_rx_ccmp_format++;
        return 0;
    }
    uint32_t tid = ieee80211_frame_tid(frame);
    uint64_t pn = (uint64_t)ch[0] | ((uint64_t)ch[1] << 8) | ((uint64_t)ch[4] << 16) | ((uint64_t)ch[5] << 24) |
                  ((uint64_t)ch[6] << 32) | ((uint64_t)ch[7] << 40);
    /* A number not above the TID's counter is a replay, from the first frame on. */
    if (pn <= key->wk_keyrsc[tid]) {
        ccmp_replay(ctx, key, frame, h, pn, tid);
        return 0;
    }
    bool sw = (key->wk_flags & IEEE80211_KEY_SWCRYPT) != 0;
    if (!robust) {
        // With the vap's check switched on, a unicast frame flagged as a key miss is decrypted
        // here even though the key belongs to the hardware.
        bool keymiss = vap->iv_ccmp_sw_unicast_check && (flags & IEEE80211_RX_KEYMISS) &&
                       !ieee80211_is_multicast(frame + IEEE80211_HDR_ADDR1);
        if ((sw || keymiss) && !ccmp_sw_decrypt(key, pn, wbuf, h, 0))
            return 0;
    } else {
        // A software key counts as PASSTHRU: the payload is still encrypted as it came, so there
        // is nothing to undo before decrypting it.
        int level = sw ? IEEE80211_HWMFP_PASSTHRU : ieee80211_cipher_hwmfp(ctx->ic);
        if (level != IEEE80211_HWMFP_HW) {
            if (level == IEEE80211_HWMFP_QOSDATA) {
                /* Undo the hardware's decryption as QoS data: encrypt the
                   payload again with the data nonce, the MIC left as it came. */
                uint8_t tag[CCMP_MIC_LEN];
                uint32_t off = h + CCMP_HDR_LEN;
                int alt = ieee80211_cipher_alt_format(vap, wbuf, h, 0);
                vap->iv_counters.is_ccmp_sw++;
                // Counter mode XORs a key stream, so a second run with the same nonce restores the
                // ciphertext. The tag is a by-product that is not used.
                ccmp_crypt(&ctx->aes, frame, pn, frame + off, wbuf->pktlen - off - CCMP_MIC_LEN, 0, alt, 0, tag);
            }
            if (!ccmp_sw_decrypt(key, pn, wbuf, h, 1)) {
                rx_status_set_flags(rx_status, rx_status_flags(rx_status) | IEEE80211_RX_MIC_ERROR);
                return 0;
            }
        }
    }
    uint64_t r = key->wk_keyrsc[tid];
    // With r = 100, number 133 passes and 134 needs the MIC. A counter of 0 or 1 is too fresh to
    // call anything a jump. The check has to come before cipher_strip, which takes away the MIC it
    // compares.
    if (r > 1 && pn > r + CCMP_PN_JUMP) {
        uint32_t seq = (uint32_t)frame[IEEE80211_HDR_SEQ] | ((uint32_t)frame[IEEE80211_HDR_SEQ + 1] << 8);
        CIPHER_DPRINTF(vap, "%s: Error: Big jump in pn number. TID=%d, from %x %x to %x %x. Frame seq=0x%x\n",
                       __func__, (int)tid, (unsigned)(r >> 32), (unsigned)r, (unsigned)(pn >> 32), (unsigned)pn, seq);
        if (!ccmp_verify_mic(key, wbuf, h, pn)) {
            CIPHER_DPRINTF(vap, "%s: The MIC is corrupted. Drop this frame.\n", __func__);
            return 0;
        }
        CIPHER_DPRINTF(vap, "%s: The MIC is OK. Still use this frame and update PN.\n", __func__);
    }
    if (cipher_strip(wbuf, h, CCMP_HDR_LEN, CCMP_MIC_LEN))
        return 0;
    key->wk_keyrsc[tid] = pn;
    return 1;
}

// ic_miclen is 0 because the MIC is counted as the trailer and handled in encap and decap; the
// enmic and demic entries have nothing left to do.
static const struct ieee80211_cipher_template ieee80211_cipher_ccmp = {
    .ic_name = "AES-CCM",
    .ic_cipher = IEEE80211_CIPHER_AES_CCM,
    .ic_header = CCMP_HDR_LEN,
    .ic_trailer = CCMP_MIC_LEN,
    .ic_miclen = 0,
    .ic_attach = ccmp_attach,
    .ic_detach = ccmp_detach,
    .ic_setkey = ccmp_setkey,
    .ic_encap = ccmp_encap,
    .ic_decap = ccmp_decap,
    .ic_enmic = ieee80211_cipher_return_one_enmic,
    .ic_demic = ieee80211_cipher_return_one_demic,
};

void ieee80211_crypto_register_ccmp(wlan_dev_t ic)
{
    /* The AES implementation is settled before the first key. */
    aes_impl_in_use();
    ieee80211_crypto_register(ic, &ieee80211_cipher_ccmp);
}

void ieee80211_crypto_unregister_ccmp(wlan_dev_t ic) { ieee80211_crypto_unregister(ic, &ieee80211_cipher_ccmp); }
