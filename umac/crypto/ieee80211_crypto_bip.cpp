// Management-frame protection: whether it is in use with a peer, the vap's
// integrity group key (IGTK) and the BIP MIC (AES-128-CMAC cut to 64 bits)
// of the MMIE.
#include "umac/crypto/ieee80211_cipher_priv.h"
#include "umac/crypto/ieee80211_security.h"

#define RSN_CAP_MFP_REQUIRED 0x40
#define RSN_CAP_MFP_CAPABLE 0x80
#define IGTK_LEN 16
#define BIP_MIC_LEN 8
#define BIP_AAD_LEN 20

/* In force only once both sides agreed on it and the node's pairwise key is
   in: before that (the handshake of a new association) neither side can
   protect a frame, and a BSS that merely requires protection proves nothing
   about this node. */
int ieee80211_node_pmf_enabled(wlan_if_t vap, struct ieee80211_node* ni)
{
    if (!ni)
        return 0;
    const uint16_t mine = vap->iv_rsn.rsn.rsn_caps;
    if (!(mine & (RSN_CAP_MFP_REQUIRED | RSN_CAP_MFP_CAPABLE)) || !(ni->ni_rsn.rsn_caps & RSN_CAP_MFP_CAPABLE))
        return 0;
    const struct ieee80211_crypto_key* k = &ni->ni_ucastkey;
    return k->wk_valid && k->wk_cipher && k->wk_cipher->ic_cipher != IEEE80211_CIPHER_NONE;
}

int32_t ieee80211_set_igtk_key(wlan_if_t vap, uint16_t keyix, const struct ieee80211_keyval* kv)
{
    struct ieee80211_crypto_key* igtk = &vap->iv_igtk;
    /* Only a 128-bit key gives a schedule BIP can use. */
    if (kv->kv_keylen != IGTK_LEN || !kv->kv_keydata)
        return KEL_STATUS_INVALID_PARAMETER;
    CIPHER_DPRINTF(vap, "%s: index=%d, length=%d\n", __func__, (int)keyix, (int)kv->kv_keylen);
    /* The same key again keeps its IPNs: a replayed handshake must not
       rewind them. */
    if (igtk->wk_valid && vap->iv_crypto_buf && igtk->wk_keyix == keyix && igtk->wk_keylen == kv->kv_keylen &&
        memcmp(igtk->wk_key, kv->kv_keydata, IGTK_LEN) == 0) {
        if ((igtk->wk_keyrsc[0] & 0xFFFFFFFFFFFFull) < kv->kv_rsc)
            igtk->wk_keyrsc[0] = kv->kv_rsc;   /* forward only */
        return KEL_STATUS_SUCCESS;
    }

    igtk->wk_keylen = (uint8_t)kv->kv_keylen;
    igtk->wk_keyix = keyix;
    memset(igtk->wk_key, 0, sizeof(igtk->wk_key));
    memcpy(igtk->wk_key, kv->kv_keydata, IGTK_LEN);
    igtk->wk_keyrsc[0] = kv->kv_rsc;
    igtk->wk_keytsc = kv->kv_tsc;
    if (!vap->iv_crypto_buf) {
        vap->iv_crypto_buf = OS_MALLOC(ieee80211_ic_mem(vap->iv_ic), sizeof(aes_context), kdl_os_mem_zero_cb);
        if (!vap->iv_crypto_buf) {
            igtk->wk_valid = 0;
            return 1;
        }
    }
    igtk->wk_private = vap->iv_crypto_buf;
    aes_set_key(igtk->wk_private, igtk->wk_key, 8u * igtk->wk_keylen);
    igtk->wk_valid = 1;
    return KEL_STATUS_SUCCESS;
}

void ieee80211_igtk_release(wlan_if_t vap)
{
    memset(vap->iv_igtk.wk_key, 0, sizeof(vap->iv_igtk.wk_key));
    vap->iv_igtk.wk_valid = 0;
    if (vap->iv_crypto_buf) {
        memset(vap->iv_crypto_buf, 0, sizeof(aes_context));
        OS_FREE(ieee80211_ic_mem(vap->iv_ic), vap->iv_crypto_buf);
        vap->iv_crypto_buf = nullptr;
        vap->iv_igtk.wk_private = vap;   /* the NONE cipher's context again */
    }
}

/* One left shift of a block, 0x87 into the last byte when the top bit fell off. */
static void cmac_subkey(const uint8_t in[16], uint8_t out[16])
{
    uint8_t carry = in[0] >> 7;
    for (int i = 0; i < 15; i++)
        out[i] = (uint8_t)((in[i] << 1) | (in[i + 1] >> 7));
    out[15] = (uint8_t)(in[15] << 1);
    if (carry)
        out[15] ^= 0x87;
}

void ieee80211_aes_cmac(const struct aes_context* aes, const struct ieee80211_cmac_seg* segs, uint32_t nsegs,
                        uint8_t tag[16])
{
    uint8_t l[16] = {}, k1[16], k2[16];
    aes_encrypt(aes, l, l);
    cmac_subkey(l, k1);
    cmac_subkey(k1, k2);

    size_t total = 0;
    for (uint32_t s = 0; s < nsegs; s++)
        total += segs[s].len;
    /* Every complete block but the last goes through the chain. */
    size_t last_start = total == 0 ? 0 : ((total - 1) / 16) * 16;
    uint8_t x[16] = {}, block[16] = {};
    size_t pos = 0, fill = 0;
    for (uint32_t s = 0; s < nsegs; s++) {
        for (size_t i = 0; i < segs[s].len; i++, pos++) {
            block[fill++] = segs[s].data[i];
            if (fill == 16 && pos + 1 <= last_start) {
                for (int k = 0; k < 16; k++)
                    x[k] ^= block[k];
                aes_encrypt(aes, x, x);
                fill = 0;
            }
        }
    }
    if (fill == 16) {
        for (int k = 0; k < 16; k++)
            x[k] ^= (uint8_t)(block[k] ^ k1[k]);
    } else {
        block[fill] = 0x80;
        for (size_t k = fill + 1; k < 16; k++)
            block[k] = 0;
        for (int k = 0; k < 16; k++)
            x[k] ^= (uint8_t)(block[k] ^ k2[k]);
    }
    aes_encrypt(aes, x, tag);
    memset(l, 0, sizeof(l));
    memset(k1, 0, sizeof(k1));
    memset(k2, 0, sizeof(k2));
}

int ieee80211_bip_compute_mic(const struct ieee80211_crypto_key* igtk, const uint8_t aad[BIP_AAD_LEN],
                              const uint8_t* body, uint32_t body_len, uint8_t mic[BIP_MIC_LEN])
{
    if (!igtk->wk_valid || !igtk->wk_private || body_len < BIP_MIC_LEN)
        return IEEE80211_E_INVAL;
    static const uint8_t zero_mic[BIP_MIC_LEN] = {};
    const ieee80211_cmac_seg segs[3] = {
        {aad, BIP_AAD_LEN}, {body, body_len - BIP_MIC_LEN}, {zero_mic, BIP_MIC_LEN}};
    uint8_t tag[16];
    ieee80211_aes_cmac(static_cast<const aes_context*>(igtk->wk_private), segs, 3, tag);
    memcpy(mic, tag, BIP_MIC_LEN);
    return 0;
}
