// Keys, cipher templates and the crypto framework's interface as the radio,
// vap and node code use it. The framework's bodies and the ciphers live with
// their own units.
#pragma once

#include "umac/include/ieee80211_defs.h"

/* Cipher ids (registry index of the radio's cipher table). */
#define IEEE80211_CIPHER_WEP 0
#define IEEE80211_CIPHER_TKIP 1
#define IEEE80211_CIPHER_AES_OCB 2
#define IEEE80211_CIPHER_AES_CCM 3
#define IEEE80211_CIPHER_WPI_SMS4 4
#define IEEE80211_CIPHER_IGTK 6
#define IEEE80211_CIPHER_NONE 7
#define IEEE80211_CIPHER_MAX 8

#define IEEE80211_KEYIX_NONE 0xFFFF
#define IEEE80211_KEYBUF_SIZE 32
#define IEEE80211_WPI_PN_LEN 16
#define IEEE80211_TID_SIZE 17

/* Key flags (wk_flags). */
#define IEEE80211_KEY_XMIT 0x01
#define IEEE80211_KEY_RECV 0x02
#define IEEE80211_KEY_GROUP 0x04
#define IEEE80211_KEY_MAPPING 0x08
#define IEEE80211_KEY_SWCRYPT 0x10
#define IEEE80211_KEY_SWMIC 0x20
#define IEEE80211_KEY_PERSISTENT 0x40
#define IEEE80211_KEY_PERSTA 0x80

struct ieee80211_cipher_template;

/* One key, inside a vap (default keys) or a node. */
struct ieee80211_crypto_key {
    uint8_t wk_keylen;                                  /* bytes */
    uint8_t wk_flags;                                   /* IEEE80211_KEY_ */
    uint32_t wk_valid;                                  /* non-zero once set and accepted */
    uint16_t wk_keyix;                                  /* hardware slot, IEEE80211_KEYIX_NONE */
    uint8_t wk_key[IEEE80211_KEYBUF_SIZE];              /* TKIP/WPI: 16-23 tx MIC, 24-31 rx MIC */
    uint8_t wk_wpi_pn[2][IEEE80211_WPI_PN_LEN];         /* WPI-SMS4 packet numbers */
    uint64_t wk_keyrsc[IEEE80211_TID_SIZE];             /* receive sequence counters */
    uint64_t wk_keytsc;                                 /* transmit sequence counter */
    const struct ieee80211_cipher_template* wk_cipher;
    void* wk_private;                                   /* the cipher's context */
    uint16_t wk_keyix2;                                 /* second hardware slot (flag 0x08) */
};

/* A cipher's constant descriptor. */
struct ieee80211_cipher_template {
    const char* ic_name;
    uint32_t ic_cipher;
    uint32_t ic_header;
    uint32_t ic_trailer;
    uint32_t ic_miclen;
    void* (*ic_attach)(struct ieee80211_vap* vap, struct ieee80211_crypto_key* key);
    void (*ic_detach)(struct ieee80211_crypto_key* key);
    int (*ic_setkey)(struct ieee80211_crypto_key* key);
    int (*ic_encap)(struct ieee80211_crypto_key* key, void* wbuf, uint8_t keyid);
    int (*ic_decap)(struct ieee80211_crypto_key* key, void* wbuf, int hdrlen, void* rx_status);
    int (*ic_enmic)(struct ieee80211_crypto_key* key, void* wbuf, int force);
    int (*ic_demic)(struct ieee80211_crypto_key* key, void* wbuf, int hdrlen, int force);
};

/* RSN parameters of a peer; the first 24 bytes of a vap's security
   settings, copied whole when a node is cloned from the BSS node. */
struct ieee80211_rsn_parms {
    uint32_t rsn_authmodeset;     /* bit = authentication mode id */
    uint32_t rsn_ucastcipherset;  /* bit = cipher id */
    uint32_t rsn_mcastcipherset;
    uint32_t rsn_keymgmtset;
    uint32_t rsn_params;
    uint16_t rsn_akmset;
    uint16_t rsn_caps;
};
static_assert(sizeof(struct ieee80211_rsn_parms) == 24, "RSN parameters are 24 bytes");

#define IEEE80211_AUTH_OPEN 1
#define IEEE80211_AUTHMODE_DEFAULT (1u << IEEE80211_AUTH_OPEN)   /* 0x2 */
#define IEEE80211_CIPHERSET_NONE (1u << IEEE80211_CIPHER_NONE)   /* 0x80 */

/* The NONE cipher's template. */
extern const struct ieee80211_cipher_template ieee80211_cipher_none;

/* Crypto framework. */
void ieee80211_crypto_register_all(struct ieee80211_radio* ic);
void ieee80211_crypto_unregister_all(struct ieee80211_radio* ic);
void ieee80211_crypto_vap_init(struct ieee80211_vap* vap);
void ieee80211_crypto_vap_detach(struct ieee80211_vap* vap);
void ieee80211_crypto_freekey(struct ieee80211_vap* vap, struct ieee80211_crypto_key* key);
int ieee80211_crypto_delkey(struct ieee80211_vap* vap, struct ieee80211_crypto_key* key,
                            struct ieee80211_node* ni);

/* Resets a key to the NONE cipher with the given hardware index, flags
   receive and transmit and not installed. */
void ieee80211_crypto_key_reset(struct ieee80211_vap* vap, struct ieee80211_crypto_key* key, uint16_t keyix);

/* ---- frames */
struct wbuf;
/* The key a frame to the node goes out with (the cipher header written), or
   null when it may not be sent encrypted. */
struct ieee80211_crypto_key* ieee80211_crypto_encap(struct ieee80211_node* ni, struct wbuf* wbuf);
/* The key a received frame checked out with, or null. */
struct ieee80211_crypto_key* ieee80211_crypto_decap(struct ieee80211_node* ni, struct wbuf* wbuf, int hdrlen,
                                                    void* rx_status);
/* The cipher's receive MIC check: non-zero when the frame passes. */
int ieee80211_crypto_demic_rx(struct ieee80211_crypto_key* key, struct wbuf* wbuf, int hdrlen, void* rx_status);
