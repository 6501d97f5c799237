// The "TKIP" cipher: the 8-byte IV and extended IV, the transmit sequence
// counter and the per-TID receive counters, the Michael MIC, the two-phase
// key mixing with RC4 and the ICV for frames handled in software, the MIC
// failures the countermeasures policy above reacts to, and robust
// management frames protected with a management-header element under the
// MIC.
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "umac/crypto/ieee80211_cipher_priv.h"

#define TKIP_HDR_LEN 8
#define TKIP_ICV_LEN 4
#define TKIP_MIC_LEN 8
#define TKIP_MGMT_IE_LEN 14
#define TKIP_EXTIV 0x20
#define TKIP_KEY_LEN 16
#define TKIP_MIC_WINDOW_MS 60000u
#define TKIP_TSC_MASK 0xFFFFFFFFFFFFull

// tkip_encap writes these bytes into the element it appends, and tkip_demic refuses a robust
// management frame whose element has others.
static const uint8_t kMgmtIeOui[3] = {0x00, 0x40, 0x96};

/* ---- Michael ------------------------------------------------------------------------------------- */

static inline uint32_t rotl32(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }
static inline uint32_t rotr32(uint32_t v, int s) { return (v >> s) | (v << (32 - s)); }
// Swaps the two bytes inside each 16-bit half: 0x11223344 becomes 0x22114433.
static inline uint32_t xswap(uint32_t v) { return ((v & 0xFF00FF00u) >> 8) | ((v & 0x00FF00FFu) << 8); }

// l and r are the running hash. part collects bytes that do not yet make a 32-bit word, and npart
// stays between 0 and 3 from one update to the next.
struct michael_state {
    uint32_t l, r;
    uint8_t part[4];
    uint32_t npart;
};

// Mixes one word into the state. Each line uses the value the line before has just produced, so
// the order is part of the algorithm.
static inline void michael_block(michael_state* m, uint32_t w)
{
    uint32_t l = m->l ^ w, r = m->r;
    r ^= rotl32(l, 17);
    l += r;
    r ^= xswap(l);
    l += r;
    r ^= rotl32(l, 3);
    l += r;
    r ^= rotr32(l, 2);
    l += r;
    m->l = l;
    m->r = r;
}

// The result does not depend on how the input is split into calls. Whole words are taken directly
// only while nothing is pending. With 1 byte pending and 5 new ones, three complete the word and
// two stay in part.
static void michael_update(michael_state* m, const uint8_t* p, size_t n)
{
    while (n) {
        if (m->npart == 0 && n >= 4) {
            michael_block(m, kdl_le32(p));
            p += 4;
            n -= 4;
            continue;
        }
        m->part[m->npart & 3] = *p++;
        n--;
        if (++m->npart == 4) {
            michael_block(m, kdl_le32(m->part));
            m->npart = 0;
        }
    }
}

static void michael_final(michael_state* m, uint8_t mic[8])
{
    static const uint8_t pad[8] = {0x5A};
    /* 0x5A, zeros to the word boundary, then one zero word. */
    michael_update(m, pad, 1);
    // After 5 data bytes and the 0x5A, npart is 2, so fill is 2 and six zeros follow: two to end
    // the word and four for the zero word. At most 3 + 4 = 7 zeros are needed, which is what pad
    // holds after its first byte.
    uint32_t fill = (4 - m->npart) % 4;
    michael_update(m, pad + 1, fill + 4);
    kdl_put_le32(mic, m->l);
    kdl_put_le32(mic + 4, m->r);
}

/* Destination and source by the DS bits, the priority and three zeros. */
static void michael_header(const uint8_t* hdr, uint8_t out[16])
{
    const uint8_t* da;
    const uint8_t* sa;
    switch (hdr[1] & IEEE80211_FC1_DIR_MASK) {
    case IEEE80211_FC1_DIR_NODS: da = hdr + IEEE80211_HDR_ADDR1; sa = hdr + IEEE80211_HDR_ADDR2; break;
    case IEEE80211_FC1_DIR_TODS: da = hdr + IEEE80211_HDR_ADDR3; sa = hdr + IEEE80211_HDR_ADDR2; break;
    case IEEE80211_FC1_DIR_FROMDS: da = hdr + IEEE80211_HDR_ADDR1; sa = hdr + IEEE80211_HDR_ADDR3; break;
    default: da = hdr + IEEE80211_HDR_ADDR3; sa = hdr + IEEE80211_HDR_ADDR4; break;
    }
    memcpy(out, da, 6);
    memcpy(out + 6, sa, 6);
    uint8_t prio = 0;
    // This bit is set in QoS data subtypes but also in disassociation (0xA0), deauthentication
    // (0xC0) and action (0xD0) frames, hence the second test. Robust management frames have no TID
    // and use 0xFF; frames without the bit use priority 0.
    if (hdr[0] & 0x80)
        prio = ieee80211_is_robust_mgmt(hdr) ? 0xFF : (uint8_t)ieee80211_frame_tid(hdr);
    out[12] = prio;
    out[13] = out[14] = out[15] = 0;
}

// Computes the MIC over len bytes from off, with the addresses and priority taken from the frame's
// own header. off must point past the IV if that is still in the frame. Returns 0 on success; ctx
// serves only the log and may be null.
int michael_mic(struct tkip_context* ctx, const uint8_t key[8], struct wbuf* wbuf, uint32_t off, uint32_t len,
                uint8_t mic[8])
{
    // The sum is made in 64 bits so that a large off plus len cannot wrap around and pass the
    // check.
    if ((uint64_t)off + len > wbuf->pktlen || wbuf->pktlen < IEEE80211_HDR_LEN) {
        if (ctx)
            CIPHER_DPRINTF(ctx->vap, "%s: out of data, data_len %zu\n", __func__, (size_t)len);
        return IEEE80211_E_INVAL;
    }
    const uint8_t* hdr = wbuf->data;
    // The fourth address ends at byte 30, beyond the minimum checked above, and michael_header
    // reads it as the source.
    if (ieee80211_is_4addr(hdr) && wbuf->pktlen < IEEE80211_HDR4_LEN)
        return IEEE80211_E_INVAL;
    uint8_t mh[16];
    michael_header(hdr, mh);
    michael_digest(key, mh, wbuf->data + off, len, mic);
    return 0;
}

// The two key halves are the starting state. mh may be null, and then only the data is hashed;
// otherwise it must hold the 16 bytes that michael_header builds.
void michael_digest(const uint8_t key[8], const uint8_t* mh, const uint8_t* data, size_t len, uint8_t mic[8])
{
    michael_state m = {kdl_le32(key), kdl_le32(key + 4), {}, 0};
    if (mh)
        michael_update(&m, mh, 16);
    michael_update(&m, data, len);
    michael_final(&m, mic);
}

/* ---- key mixing ------------------------------------------------------------------------------- */

namespace {

struct TkipSbox {
    uint16_t s[256];
};

/* The 16-bit S-box: the AES S-box byte times 2 in the high byte and times
   3 in the low byte. */
constexpr TkipSbox make_tkip_sbox()
{
    // Doubles a value in the AES field: shift left, and XOR 0x1B when the top bit falls out.
    auto xt = [](uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); };
    uint8_t exp[256] = {}, log[256] = {};
    uint8_t v = 1;
    // v ^ xt(v) multiplies by 3, whose powers run through all 255 nonzero bytes, so exp and log
    // are complete after the loop.
    for (int i = 0; i < 255; i++) {
        exp[i] = v;
        log[v] = (uint8_t)i;
        v = (uint8_t)(v ^ xt(v));
    }
    TkipSbox t{};
    for (int x = 0; x < 256; x++) {
        // The inverse is found by negating the logarithm. For x = 1 the log is 0, and the modulo
        // turns 255 into 0, giving exp[0] = 1. Zero has no logarithm and is mapped to 0 by itself.
        uint8_t inv = x ? exp[(255 - log[x]) % 255] : 0;
        uint8_t s = inv;
        // The affine step of the AES S-box: the inverse XORed with itself rotated left by 1 to 4
        // bits, then with 0x63.
        for (int k = 1; k < 5; k++)
            s ^= (uint8_t)((inv << k) | (inv >> (8 - k)));
        s ^= 0x63;
        t.s[x] = (uint16_t)((xt(s) << 8) | (uint8_t)(xt(s) ^ s));
    }
    return t;
}

constexpr TkipSbox kTkipSbox = make_tkip_sbox();
// Checks the generator at compile time. For x = 0 the S-box byte is 0x63, doubled 0xC6, tripled
// 0xC6 ^ 0x63 = 0xA5.
static_assert(kTkipSbox.s[0] == 0xC6A5, "first TKIP S-box entry");

// One table serves both bytes: the entry for the high byte is used with its two halves swapped.
inline uint16_t tkip_s(uint16_t v)
{
    uint16_t hi = kTkipSbox.s[v >> 8];
    return (uint16_t)(kTkipSbox.s[v & 0xFF] ^ (uint16_t)((hi >> 8) | (hi << 8)));
}

inline uint16_t mk16(uint8_t hi, uint8_t lo) { return (uint16_t)((hi << 8) | lo); }
inline uint16_t rotr1(uint16_t v) { return (uint16_t)((v >> 1) | (v << 15)); }

}  // namespace

// Depends only on the temporal key, the transmitter address and the upper 32 bits of the TSC, so
// one result is good for 65536 consecutive packets. The callers cache it for that reason.
void tkip_mixing_phase1(uint16_t ttak[5], const uint8_t tk[16], const uint8_t ta[6], uint32_t iv32)
{
    ttak[0] = (uint16_t)iv32;
    ttak[1] = (uint16_t)(iv32 >> 16);
    ttak[2] = mk16(ta[1], ta[0]);
    ttak[3] = mk16(ta[3], ta[2]);
    ttak[4] = mk16(ta[5], ta[4]);
    for (int i = 0; i < 8; i++) {
        // Even rounds use key bytes 0-1, 4-5, 8-9 and 12-13, odd rounds the pairs two bytes
        // further on, so both halves of every 32-bit key word take part.
        int j = 2 * (i & 1);
        ttak[0] = (uint16_t)(ttak[0] + tkip_s(ttak[4] ^ mk16(tk[1 + j], tk[0 + j])));
        ttak[1] = (uint16_t)(ttak[1] + tkip_s(ttak[0] ^ mk16(tk[5 + j], tk[4 + j])));
        ttak[2] = (uint16_t)(ttak[2] + tkip_s(ttak[1] ^ mk16(tk[9 + j], tk[8 + j])));
        ttak[3] = (uint16_t)(ttak[3] + tkip_s(ttak[2] ^ mk16(tk[13 + j], tk[12 + j])));
        ttak[4] = (uint16_t)(ttak[4] + tkip_s(ttak[3] ^ mk16(tk[1 + j], tk[0 + j])) + i);
    }
}

// Runs for each packet, as the low 16 bits of the TSC go in here. Six S-box steps take key bytes 0
// to 11, two rotate steps take bytes 12 to 15, and the last four only spread the result.
void tkip_mixing_phase2(uint8_t rc4key[16], const uint8_t tk[16], const uint16_t ttak[5], uint16_t iv16)
{
    uint16_t ppk[6];
    for (int i = 0; i < 5; i++)
        ppk[i] = ttak[i];
    ppk[5] = (uint16_t)(ttak[4] + iv16);
    ppk[0] = (uint16_t)(ppk[0] + tkip_s(ppk[5] ^ mk16(tk[1], tk[0])));
    ppk[1] = (uint16_t)(ppk[1] + tkip_s(ppk[0] ^ mk16(tk[3], tk[2])));
    ppk[2] = (uint16_t)(ppk[2] + tkip_s(ppk[1] ^ mk16(tk[5], tk[4])));
    ppk[3] = (uint16_t)(ppk[3] + tkip_s(ppk[2] ^ mk16(tk[7], tk[6])));
    ppk[4] = (uint16_t)(ppk[4] + tkip_s(ppk[3] ^ mk16(tk[9], tk[8])));
    ppk[5] = (uint16_t)(ppk[5] + tkip_s(ppk[4] ^ mk16(tk[11], tk[10])));
    ppk[0] = (uint16_t)(ppk[0] + rotr1(ppk[5] ^ mk16(tk[13], tk[12])));
    ppk[1] = (uint16_t)(ppk[1] + rotr1(ppk[0] ^ mk16(tk[15], tk[14])));
    ppk[2] = (uint16_t)(ppk[2] + rotr1(ppk[1]));
    ppk[3] = (uint16_t)(ppk[3] + rotr1(ppk[2]));
    ppk[4] = (uint16_t)(ppk[4] + rotr1(ppk[3]));
    ppk[5] = (uint16_t)(ppk[5] + rotr1(ppk[4]));
    // The first three bytes equal the first three IV bytes that tkip_encap sends: iv16 = 0x1234
    // gives 12 32 34. The two places must stay in step, or the receiver derives another key.
    rc4key[0] = (uint8_t)(iv16 >> 8);
    rc4key[1] = (uint8_t)(((iv16 >> 8) | 0x20) & 0x7F);
    rc4key[2] = (uint8_t)iv16;
    rc4key[3] = (uint8_t)((ppk[5] ^ mk16(tk[1], tk[0])) >> 1);
    for (int i = 0; i < 6; i++) {
        rc4key[4 + 2 * i] = (uint8_t)ppk[i];
        rc4key[5 + 2 * i] = (uint8_t)(ppk[i] >> 8);
    }
}

/* ---- the cipher ---------------------------------------------------------------------------------- */

static void* tkip_attach(wlan_if_t vap, struct ieee80211_crypto_key*)
{
    auto* ctx = static_cast<tkip_context*>(cipher_ctx_alloc(vap, sizeof(tkip_context)));
    if (ctx) {
        ctx->vap = vap;
        ctx->ic = vap->iv_ic;
        // The lock guards the transmit cache only; the receive fields have no lock of their own.
        kdl_os_spin_lock_init(&ctx->tx_lock);
    }
    return ctx;
}

/* The phase-1 outputs and RC4 keys derive from the temporal key. */
static void tkip_detach(struct ieee80211_crypto_key* key)
{
    auto* ctx = static_cast<tkip_context*>(key->wk_private);
    if (!ctx)
        return;
    // Cleared while the context still exists, before cipher_ctx_free gives it up.
    memset(ctx->tx_ttak, 0, sizeof(ctx->tx_ttak));
    memset(ctx->tx_rc4key, 0, sizeof(ctx->tx_rc4key));
    memset(ctx->rx_ttak, 0, sizeof(ctx->rx_ttak));
    memset(ctx->rx_rc4key, 0, sizeof(ctx->rx_rc4key));
    cipher_ctx_free(key);
}

// wk_keylen counts only the 16-byte temporal key. The Michael keys lie behind it in wk_key, at
// offset 16 for sending and 24 for receiving.
static int tkip_setkey(struct ieee80211_crypto_key* key)
{
    auto* ctx = static_cast<tkip_context*>(key->wk_private);
    if (key->wk_keylen != TKIP_KEY_LEN) {
        CIPHER_DPRINTF(ctx->vap, "%s: Invalid key length %u, expecting %u\n", __func__, (unsigned)key->wk_keylen,
                       (unsigned)TKIP_KEY_LEN);
        return 0;
    }
    // Both cached phase-1 results came from the previous key. Unless they are dropped, a packet
    // with the same IV32 would still be mixed from it.
    ctx->tx_phase1_valid = 0;
    ctx->rx_phase1_valid = 0;
    return 1;
}

// Appends the Michael MIC. Without force it acts only for keys marked SWMIC and otherwise reports
// success with nothing done. The IV must already be in the frame, since the payload is taken to
// start 8 bytes after the header.
static int tkip_enmic(struct ieee80211_crypto_key* key, struct wbuf* wbuf, int force)
{
    auto* ctx = static_cast<tkip_context*>(key->wk_private);
    if (!force && !(key->wk_flags & IEEE80211_KEY_SWMIC))
        return 1;
    ctx->vap->iv_counters.is_tkip_sw_mic++;
    uint32_t hdrlen = ieee80211_hdrsize_padded(ctx->ic, wbuf->data);
    uint32_t off = hdrlen + TKIP_HDR_LEN;
    if (wbuf->pktlen < off)
        return 0;
    // Measured before the tail grows, so the MIC covers the payload (with the management element,
    // if tkip_encap added one) but not its own 8 bytes.
    uint32_t len = wbuf->pktlen - off;
    if (ieee80211_wbuf_extend_tail(wbuf, TKIP_MIC_LEN)) {
        CIPHER_DPRINTF(ctx->vap, "No room for Michael MIC, tailroom %u", (unsigned)ieee80211_wbuf_tailroom(wbuf));
        return 0;
    }
    uint8_t mic[TKIP_MIC_LEN];
    if (michael_mic(ctx, key->wk_key + 16, wbuf, off, len, mic) != 0)
        return 0;
    memcpy(wbuf->data + off + len, mic, sizeof(mic));
    return 1;
}

/* Encrypts from hdrlen + 8 to the end with the per-packet key of tsc and
   appends the ICV. */
static int tkip_sw_encrypt(tkip_context* ctx, struct ieee80211_crypto_key* key, struct wbuf* wbuf, uint32_t hdrlen,
                           uint64_t tsc)
{
    ctx->vap->iv_counters.is_tkip_sw_encrypt++;
    if (ieee80211_wbuf_tailroom(wbuf) < TKIP_ICV_LEN) {
        CIPHER_DPRINTF(ctx->vap, "No room for TKIP CRC, tailroom %u", (unsigned)ieee80211_wbuf_tailroom(wbuf));
        return 0;
    }
    uint32_t iv32 = (uint32_t)(tsc >> 16);
    // Held until RC4 is finished: tx_ttak and tx_rc4key live in the shared context, and a second
    // sender would overwrite them in the middle of a frame.
    kdl_os_spin_lock(&ctx->tx_lock);
    // Phase 1 is repeated only when the upper 32 bits change, for example from TSC 0x1FFFF to
    // 0x20000.
    if (!ctx->tx_phase1_valid || ctx->tx_iv32 != iv32) {
        tkip_mixing_phase1(ctx->tx_ttak, key->wk_key, wbuf->data + IEEE80211_HDR_ADDR2, iv32);
        ctx->tx_iv32 = iv32;
        ctx->tx_phase1_valid = 1;
    }
    tkip_mixing_phase2(ctx->tx_rc4key, key->wk_key, ctx->tx_ttak, (uint16_t)tsc);
    uint32_t off = hdrlen + TKIP_HDR_LEN;
    wep_rc4_encrypt(ctx->tx_rc4key, wbuf, off, wbuf->pktlen - off);
    /* The next TSC starts a new IV32. */
    if (((tsc + 1) & 0xFFFF) == 0)
        ctx->tx_phase1_valid = 0;
    os_spin_unlock(&ctx->tx_lock);
    return 1;
}

// Writes the IV and then adds the MIC and encrypts as far as software has to do it. Returns 0 for
// a frame that must not go out. Frames stopped by countermeasures are refused before they take a
// TSC.
static int tkip_encap(struct ieee80211_crypto_key* key, struct wbuf* wbuf, uint8_t keyid)
{
    auto* ctx = static_cast<tkip_context*>(key->wk_private);
    wlan_if_t vap = ctx->vap;
    if (vap->iv_flags & IEEE80211_F_COUNTERM) {
        if (wbuf->pktlen >= IEEE80211_HDR_ADDR2 + IEEE80211_ADDR_LEN)
            CIPHER_DPRINTF(vap, "Discard frame due to countermeasures (%s)",
                           ieee80211_mac_to_text(wbuf->data + IEEE80211_HDR_ADDR2).text);
        vap->iv_counters.is_tkip_cm_drop++;
        return 0;
    }
    if (wbuf->pktlen < IEEE80211_HDR_LEN)
        return 0;
    uint32_t hdrlen = ieee80211_hdrsize_padded(ctx->ic, wbuf->data);
    uint8_t* frame = cipher_push_header(wbuf, hdrlen, TKIP_HDR_LEN);
    if (!frame)
        return 0;
    /* Each frame takes its own TSC, whoever else sends with the key. */
    uint64_t tsc = __atomic_fetch_add(&key->wk_keytsc, 1, __ATOMIC_RELAXED) & TKIP_TSC_MASK;
    // The add above returns the old value, so wk_keytsc holds the next TSC to use, unlike CCMP,
    // where it holds the last one. TSC 0xABCD gives the IV bytes AB 2B CD. keyid must come already
    // shifted to bits 6 and 7.
    uint8_t* iv = frame + hdrlen;
    iv[0] = (uint8_t)(tsc >> 8);
    iv[1] = (uint8_t)((iv[0] | 0x20) & 0x7F);
    iv[2] = (uint8_t)tsc;
    iv[3] = (uint8_t)(keyid | TKIP_EXTIV);
    for (int i = 0; i < 4; i++)
        iv[4 + i] = (uint8_t)(tsc >> (16 + 8 * i));

    bool robust = ieee80211_is_robust_mgmt(frame);
    if (robust) {
        // The old end is noted first because the element starts there, and the frame pointer is
        // read again after the extension in case the buffer has moved.
        uint32_t end = wbuf->pktlen;
        if (ieee80211_wbuf_extend_tail(wbuf, TKIP_MGMT_IE_LEN)) {
            CIPHER_DPRINTF(vap, "No room for Michael MIC, tailroom %u", (unsigned)ieee80211_wbuf_tailroom(wbuf));
            return 0;
        }
        frame = wbuf->data;
        // Retry, Power Management and More Data are cleared and Protected is set before this byte
        // is copied into the element, because tkip_demic insists on exactly that.
        frame[1] = (uint8_t)((frame[1] & 0xC7) | IEEE80211_FC1_PROTECTED);
        frame[IEEE80211_HDR_SEQ] = frame[IEEE80211_HDR_SEQ + 1] = 0;
        uint8_t* ie = frame + end;
        // Element 221 is the vendor-specific one. Its length of 12 is 3 + 1 + 2 + 6 bytes, and
        // with the two bytes in front it fills TKIP_MGMT_IE_LEN.
        ie[0] = 221;
        ie[1] = 12;
        memcpy(ie + 2, kMgmtIeOui, 3);
        ie[5] = 0x10;
        ie[6] = frame[0];
        ie[7] = frame[1];
        memcpy(ie + 8, frame + IEEE80211_HDR_ADDR3, IEEE80211_ADDR_LEN);
    }
    // The MIC has to go on before the encryption, since it travels under the cipher and the ICV
    // covers it too.
    if ((key->wk_flags & IEEE80211_KEY_SWCRYPT) || ((key->wk_flags & IEEE80211_KEY_MAPPING) && robust)) {
        if (!tkip_enmic(key, wbuf, 1) || !tkip_sw_encrypt(ctx, key, wbuf, hdrlen, tsc))
            return 0;
    } else if (!(frame[1] & IEEE80211_FC1_MORE_FRAG) && !(frame[IEEE80211_HDR_SEQ] & 0x0F)) {
        /* The chip seals a key it holds without its MIC key: the MIC goes on
           here (a key the chip computes it for is left alone). */
        if (!tkip_enmic(key, wbuf, 0))
            return 0;
    }
    return 1;
}

// Works on the TSC that tkip_decap has just left in rx_rsc. It returns 1 when the ICV matches, and
// the IV and ICV are still in the frame afterwards.
static int tkip_sw_decrypt(tkip_context* ctx, struct ieee80211_crypto_key* key, struct wbuf* wbuf, uint32_t hdrlen)
{
    uint16_t iv16 = (uint16_t)ctx->rx_rsc;
    uint32_t iv32 = (uint32_t)(ctx->rx_rsc >> 16);
    uint32_t tid = ieee80211_frame_tid(wbuf->data);
    bool new_iv32 = iv32 != (uint32_t)(key->wk_keyrsc[tid] >> 16);
    if (new_iv32 || !ctx->rx_phase1_valid || ctx->rx_iv32 != iv32) {
        tkip_mixing_phase1(ctx->rx_ttak, key->wk_key, wbuf->data + IEEE80211_HDR_ADDR2, iv32);
        ctx->rx_iv32 = iv32;
        ctx->rx_phase1_valid = 1;
    }
    tkip_mixing_phase2(ctx->rx_rc4key, key->wk_key, ctx->rx_ttak, iv16);
    uint32_t off = hdrlen + TKIP_HDR_LEN;
    if (wep_rc4_decrypt(ctx->rx_rc4key, wbuf, off, wbuf->pktlen - off - TKIP_ICV_LEN) == 0)
        return 1;
    // The cached phase 1 came from the IV32 of a frame that has just failed, so it is not kept for
    // the next one.
    if (new_iv32)
        ctx->rx_phase1_valid = 0;
    CIPHER_DPRINTF(ctx->vap, "[%s] TKIP ICV mismatch on decrypt (keyix %d, rsc %llu)\n",
                   ieee80211_mac_to_text(wbuf->data + IEEE80211_HDR_ADDR2).text, (int)key->wk_keyix,
                   (unsigned long long)ctx->rx_rsc);
    cipher_rx_stats(ctx->vap, wbuf->data)->ivs_rx_tkip_icv++;
    return 0;
}

// Checks, decrypts where software must, and strips the IV and ICV but leaves the MIC. It does not
// advance wk_keyrsc: the ICV is no keyed check, so that waits for tkip_demic. rx_rsc carries the
// TSC there, so no other frame may be handled with this key between the two calls.
static int tkip_decap(struct ieee80211_crypto_key* key, struct wbuf* wbuf, int hdrlen, void* rx_status)
{
    auto* ctx = static_cast<tkip_context*>(key->wk_private);
    wlan_if_t vap = ctx->vap;
    uint8_t* frame = wbuf->data;
    struct ieee80211_vap_stats* st = cipher_rx_stats(vap, frame);

    if (!cipher_frame_fits(wbuf, hdrlen, TKIP_HDR_LEN + TKIP_ICV_LEN + TKIP_MIC_LEN) ||
        (ieee80211_is_qos_data(frame) && (uint32_t)hdrlen < ieee80211_qos_offset(frame) + 2)) {
        st->ivs_rx_tkip_format++;
        return 0;
    }
    if (rx_status_flags(rx_status) & IEEE80211_RX_DECRYPT_ERROR) {
        st->ivs_rx_tkip_icv++;
        return 0;
    }
    const uint8_t* iv = frame + hdrlen;
    if (!(iv[3] & TKIP_EXTIV)) {
        CIPHER_DPRINTF(vap, "[%s] missing ExtIV for TKIP cipher",
                       ieee80211_mac_to_text(frame + IEEE80211_HDR_ADDR2).text);
        st->ivs_rx_tkip_format++;
        return 0;
    }
    if (vap->iv_flags & IEEE80211_F_COUNTERM) {
        CIPHER_DPRINTF(vap, "discard frame due to countermeasures (%s)",
                       ieee80211_mac_to_text(frame + IEEE80211_HDR_ADDR2).text);
        vap->iv_counters.is_tkip_cm_drop++;
        return 0;
    }
    // The two low bytes are stored high byte first with the derived seed byte between them, so IV
    // bytes 12 32 34 mean 0x1234. iv[1] is not read.
    uint64_t tsc = (uint64_t)iv[2] | ((uint64_t)iv[0] << 8) | ((uint64_t)iv[4] << 16) | ((uint64_t)iv[5] << 24) |
                   ((uint64_t)iv[6] << 32) | ((uint64_t)iv[7] << 40);
    ctx->rx_rsc = tsc;
    uint32_t tid = ieee80211_frame_tid(frame);
    // An equal TSC is refused as well, so a counter of 0 accepts 1 as the first number.
    if (key->wk_keyrsc[tid] >= tsc) {
        CIPHER_DPRINTF(vap, "%s: replay violation caught rx_rsc %x, keyrsc %x, tid %x\n", __func__, (unsigned)tsc,
                       (unsigned)key->wk_keyrsc[tid], (unsigned)tid);
        ieee80211_notify_replay_failure(vap, frame, key);
        st->ivs_rx_tkip_replay++;
        return 0;
    }
    bool sw = (key->wk_flags & IEEE80211_KEY_SWCRYPT) != 0;
    if (sw && !tkip_sw_decrypt(ctx, key, wbuf, (uint32_t)hdrlen))
        return 0;
    /* A frame decrypted above is not decrypted a second time. */
    if (!sw && ieee80211_is_robust_mgmt(frame)) {
        CIPHER_DPRINTF(vap, "%s MFP frame\n", __func__);
        if (ieee80211_cipher_hwmfp(ctx->ic) == IEEE80211_HWMFP_PASSTHRU) {
            CIPHER_DPRINTF(vap, "%s MFP PASSTHRU calling tkip_decrypt\n", __func__);
            if (!tkip_sw_decrypt(ctx, key, wbuf, (uint32_t)hdrlen)) {
                CIPHER_DPRINTF(vap, "%s tkip_decrypt failed\n", __func__);
                return 0;
            }
        }
    }
    return cipher_strip(wbuf, (uint32_t)hdrlen, TKIP_HDR_LEN, TKIP_ICV_LEN) == 0;
}

/* A counted MIC failure: the notification, and the second failure inside
   the window raises the countermeasures counter. */
static void tkip_mic_failure(tkip_context* ctx, struct ieee80211_crypto_key* key, const uint8_t* frame)
{
    // Multicast and unicast failures have separate records, so one failure of each kind does not
    // make a pair.
    wlan_if_t vap = ctx->vap;
    uint32_t dir = ieee80211_is_multicast(frame + IEEE80211_HDR_ADDR1) ? IEEE80211_STATS_MCAST : IEEE80211_STATS_UCAST;
    vap->iv_stats[dir].ivs_rx_tkip_mic++;
    ieee80211_notify_michael_failure(vap, frame, key->wk_keyix);
    struct ieee80211_mic_failure_record* rec = &vap->iv_tkip_mic_failure[dir];
    uint32_t now = (uint32_t)os_get_timestamp_ms();
    /* No failure counted yet also starts a window (the record's time is not
       a failure then). */
    if (rec->count == 0 || now - rec->time_ms > TKIP_MIC_WINDOW_MS) {
        rec->count = 1;
        rec->time_ms = now;
        return;
    }
    // Stops at 0xFFFF, since a wrap would bring the count round to 2 again and report a pair that
    // did not occur.
    if (rec->count < 0xFFFF)
        rec->count++;
    if (rec->count == 2) {
        vap->iv_stats[dir].ivs_rx_tkip_countermeasures++;
        rec->time_ms = now;
    }
}

// Checks and removes the MIC of a frame whose IV and ICV tkip_decap has already stripped, so the
// payload starts right at hdrlen. Without force or SWMIC the hardware's verdict stands and the MIC
// is only cut off.
static int tkip_demic(struct ieee80211_crypto_key* key, struct wbuf* wbuf, int hdrlen, int force, void* rx_status)
{
    auto* ctx = static_cast<tkip_context*>(key->wk_private);
    wlan_if_t vap = ctx->vap;
    uint8_t* frame = wbuf->data;
    if (!cipher_frame_fits(wbuf, hdrlen, TKIP_MIC_LEN))
        return 0;
    bool hw_mic_err = false, pn_gap = false;
    if (wbuf->next)
        force = 1;
    // A hardware error does not drop the frame by itself; the MIC computed below decides.
    if (rx_status_flags(rx_status) & IEEE80211_RX_MIC_ERROR) {
        CIPHER_DPRINTF(vap, "%s: HW mic error is detected.\n", __func__);
        hw_mic_err = true;
        force = 1;
    }
    uint32_t tid = ieee80211_frame_tid(frame);
    uint64_t rsc = key->wk_keyrsc[tid];
    uint32_t seq = (uint32_t)frame[IEEE80211_HDR_SEQ] | ((uint32_t)frame[IEEE80211_HDR_SEQ + 1] << 8);
    CIPHER_DPRINTF(vap, "%s: check for PN gap: TID=%d, from %x %x to %x %x. Frame seq=0x%x\n", __func__, (int)tid,
                   (unsigned)(rsc >> 32), (unsigned)rsc, (unsigned)(ctx->rx_rsc >> 32), (unsigned)ctx->rx_rsc, seq);
    // After 5, TSC 6 is the expected successor (6 < 6 is false), while 7 counts as a gap and makes
    // the software check the MIC.
    if (rsc + 1 < ctx->rx_rsc) {
        CIPHER_DPRINTF(vap, "%s: PN gap detected: TID=%d, from %x %x to %x %x. Frame seq=0x%x\n", __func__, (int)tid,
                       (unsigned)(rsc >> 32), (unsigned)rsc, (unsigned)(ctx->rx_rsc >> 32), (unsigned)ctx->rx_rsc,
                       seq);
        pn_gap = true;
        force = 1;
    }
    uint32_t len = wbuf->pktlen;
    bool robust = ieee80211_is_robust_mgmt(frame);
    if (robust) {
        bool ok = len >= (uint32_t)hdrlen + TKIP_MIC_LEN + TKIP_MGMT_IE_LEN;
        if (ok) {
            // The element sits directly before the MIC, so it starts 22 bytes from the end. Its
            // copies of the flags byte and the third address are checked, and a mismatch counts as
            // a MIC failure.
            const uint8_t* ie = frame + len - TKIP_MIC_LEN - TKIP_MGMT_IE_LEN;
            ok = ie[0] == 221 && ie[1] == 12 && memcmp(ie + 2, kMgmtIeOui, 3) == 0 && !(ie[7] & 0x38) &&
                 (ie[7] & IEEE80211_FC1_PROTECTED) && ieee80211_addr_eq(ie + 8, frame + IEEE80211_HDR_ADDR3);
        }
        if (!ok) {
            tkip_mic_failure(ctx, key, frame);
            return 0;
        }
    }
    if ((key->wk_flags & IEEE80211_KEY_SWMIC) || force) {
        uint8_t mic[TKIP_MIC_LEN];
        if (michael_mic(ctx, key->wk_key + 24, wbuf, (uint32_t)hdrlen, len - hdrlen - TKIP_MIC_LEN, mic) != 0) {
            CIPHER_DPRINTF(vap, "%s: michael_mic failed.\n", __func__);
            return 0;
        }
        if (memcmp(mic, frame + len - TKIP_MIC_LEN, TKIP_MIC_LEN) != 0) {
            // A bad MIC noticed only because of the gap drops the frame without being counted, so
            // it brings countermeasures no closer.
            if (pn_gap && !hw_mic_err) {
                CIPHER_DPRINTF(vap, "%s: PN gap but no HW mic error is detected, drop this frame.\n", __func__);
                return 0;
            }
            tkip_mic_failure(ctx, key, frame);
            return 0;
        }
    }
    // A robust management frame loses 8 + 14 = 22 bytes, any other frame 8.
    if (ieee80211_wbuf_trim_tail(wbuf, (uint16_t)(TKIP_MIC_LEN + (robust ? TKIP_MGMT_IE_LEN : 0))))
        return 0;
    // Only here, with the MIC accepted, does the TSC become the new replay limit for the TID.
    key->wk_keyrsc[tid] = ctx->rx_rsc;
    return 1;
}

// The trailer is the ICV alone. The MIC has its own length and its own enmic and demic steps,
// unlike CCMP, where it is the trailer.
static const struct ieee80211_cipher_template ieee80211_cipher_tkip = {
    .ic_name = "TKIP",
    .ic_cipher = IEEE80211_CIPHER_TKIP,
    .ic_header = TKIP_HDR_LEN,
    .ic_trailer = TKIP_ICV_LEN,
    .ic_miclen = TKIP_MIC_LEN,
    .ic_attach = tkip_attach,
    .ic_detach = tkip_detach,
    .ic_setkey = tkip_setkey,
    .ic_encap = tkip_encap,
    .ic_decap = tkip_decap,
    .ic_enmic = tkip_enmic,
    .ic_demic = tkip_demic,
};

void ieee80211_crypto_register_tkip(wlan_dev_t ic) { ieee80211_crypto_register(ic, &ieee80211_cipher_tkip); }
void ieee80211_crypto_unregister_tkip(wlan_dev_t ic) { ieee80211_crypto_unregister(ic, &ieee80211_cipher_tkip); }
