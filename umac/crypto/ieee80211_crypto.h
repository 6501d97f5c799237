// The crypto framework: keys, cipher templates, the radio's cipher registry,
// key creation, setting and deletion, and the choice of key for a frame on
// transmit and receive. The ciphers themselves live with their own unit; the
// framework reaches them only through their templates.
#pragma once

#include "umac/crypto/ieee80211_aes.h"
#include "umac/include/ieee80211_defs.h"

struct wbuf;

/* Cipher ids (registry index of the radio's cipher table). */
#define IEEE80211_CIPHER_WEP 0
#define IEEE80211_CIPHER_TKIP 1
#define IEEE80211_CIPHER_AES_OCB 2   /* no template */
#define IEEE80211_CIPHER_AES_CCM 3
#define IEEE80211_CIPHER_WPI_SMS4 4
#define IEEE80211_CIPHER_CKIP 5      /* no template */
#define IEEE80211_CIPHER_IGTK 6      /* installed by ieee80211_set_igtk_key */
#define IEEE80211_CIPHER_NONE 7
#define IEEE80211_CIPHER_MAX 8

/* Radio and vap capability bits (ic_caps, iv_caps) of the ciphers. */
#define IEEE80211_C_CIPHER_WEP 0x00000001
#define IEEE80211_C_CIPHER_TKIP 0x00000002
#define IEEE80211_C_CIPHER_AES_OCB 0x00000004
#define IEEE80211_C_CIPHER_AES_CCM 0x00000008
#define IEEE80211_C_CIPHER_CKIP 0x00000020
#define IEEE80211_C_TKIPMIC 0x00020000        /* the hardware computes the TKIP MIC */
#define IEEE80211_C_CIPHER_WPI_SMS4 0x00040000
#define IEEE80211_C_WME_TKIPMIC 0x10000000    /* ... also with QoS frames */

#define IEEE80211_KEYIX_NONE 0xFFFF
#define IEEE80211_KEYBUF_SIZE 32
#define IEEE80211_KEY_MAXLEN 16               /* through the installation path */
#define IEEE80211_WPI_PN_LEN 16
#define IEEE80211_TID_SIZE 17
/* Receive counters: one per TID, [16] non-QoS data, [17] individually
   addressed robust management frames (their own replay space). */
#define IEEE80211_RSC_MGMT 17
#define IEEE80211_RSC_SIZE 18
#define IEEE80211_CRYPTO_MIN_FRAME 32         /* received frames shorter than this carry no key */

/* Key flags (wk_flags). */
#define IEEE80211_KEY_XMIT 0x01
#define IEEE80211_KEY_RECV 0x02
#define IEEE80211_KEY_GROUP 0x04
/* One bit, three readings: the installer's key-mapping flag, the adapter's
   "holds a second hardware slot" and the ciphers' management-frame
   protection. */
#define IEEE80211_KEY_MAPPING 0x08
#define IEEE80211_KEY_SWCRYPT 0x10
#define IEEE80211_KEY_SWMIC 0x20
#define IEEE80211_KEY_PERSISTENT 0x40
#define IEEE80211_KEY_PERSTA 0x80

struct ieee80211_cipher_template;

/* One key, inside a vap (default keys, IGTK) or a node. Key material never
   reaches debug output and is zeroed when the key is deleted or freed. */
struct ieee80211_crypto_key {
    uint8_t wk_keylen;                                  /* bytes */
    uint8_t wk_flags;                                   /* IEEE80211_KEY_ */
    uint32_t wk_valid;                                  /* non-zero once set and accepted */
    uint16_t wk_keyix;                                  /* hardware slot, IEEE80211_KEYIX_NONE */
    uint8_t wk_key[IEEE80211_KEYBUF_SIZE];              /* TKIP/WPI: 16-23 tx MIC, 24-31 rx MIC */
    uint8_t wk_wpi_pn[2][IEEE80211_WPI_PN_LEN];         /* WPI-SMS4 packet numbers */
    uint64_t wk_keyrsc[IEEE80211_RSC_SIZE];             /* receive sequence counters; IGTK: [0] the IPN */
    uint64_t wk_keytsc;                                 /* transmit sequence counter */
    const struct ieee80211_cipher_template* wk_cipher;
    void* wk_private;                                   /* the cipher's context */
    uint16_t wk_keyix2;                                 /* second hardware slot (flag 0x08) */
};

/* A cipher's constant descriptor; every operation takes the key first. */
struct ieee80211_cipher_template {
    const char* ic_name;
    uint32_t ic_cipher;
    uint32_t ic_header;
    uint32_t ic_trailer;
    uint32_t ic_miclen;
    /* The cipher's context for the key, or null when it cannot serve it. */
    void* (*ic_attach)(struct ieee80211_vap* vap, struct ieee80211_crypto_key* key);
    void (*ic_detach)(struct ieee80211_crypto_key* key);
    /* Non-zero when the material is acceptable. */
    int (*ic_setkey)(struct ieee80211_crypto_key* key);
    /* Writes the cipher header into the headroom (the frame's node is the
       buffer's); key id already shifted left by 6. Non-zero on success. */
    int (*ic_encap)(struct ieee80211_crypto_key* key, struct wbuf* wbuf, uint8_t keyid);
    /* Checks and strips the cipher header and trailer. Non-zero on success. */
    int (*ic_decap)(struct ieee80211_crypto_key* key, struct wbuf* wbuf, int hdrlen, void* rx_status);
    int (*ic_enmic)(struct ieee80211_crypto_key* key, struct wbuf* wbuf, int force);
    int (*ic_demic)(struct ieee80211_crypto_key* key, struct wbuf* wbuf, int hdrlen, int force, void* rx_status);
};

/* Cipher, authentication and key-management settings: a vap's own (the
   head of its ieee80211_rsn_settings), a node's for its peer, and what the
   RSN, WPA and WAPI element parsers fill. 24 bytes. */
struct ieee80211_security_settings {
    uint32_t rsn_authmodeset;     /* bit n = authentication mode n (0x20 WPA, 0x40 RSN, 0x100 WAPI) */
    uint32_t rsn_ucastcipherset;  /* bit n = cipher id n */
    uint32_t rsn_mcastcipherset;
    uint32_t rsn_keymgmtset;      /* management cipher set (0x40: BIP); the defaults use 0x40 and 0x80 */
    uint8_t rsn_ucast_keylen;     /* RSN parameter 0 */
    uint8_t rsn_mcast_keylen;     /* RSN parameter 1 */
    uint16_t rsn_akmset;          /* RSN parameter 3: the 16-bit key-management (AKM) set */
    uint8_t rsn_mgmt_keylen;      /* RSN parameter 2 */
    uint16_t rsn_caps;            /* RSN parameter 4: RSN Capabilities field (0x40 MFP required, 0x80 capable) */
};
static_assert(sizeof(struct ieee80211_security_settings) == 24, "security settings are 24 bytes");
static_assert(offsetof(struct ieee80211_security_settings, rsn_ucast_keylen) == 16, "settings layout");
static_assert(offsetof(struct ieee80211_security_settings, rsn_akmset) == 18, "settings layout");
static_assert(offsetof(struct ieee80211_security_settings, rsn_caps) == 22, "settings layout");

/* Authentication modes (bit n of an authentication-mode set). */
#define IEEE80211_AUTH_NONE 0
#define IEEE80211_AUTH_OPEN 1
#define IEEE80211_AUTH_SHARED 2
#define IEEE80211_AUTH_OPEN_VARIANT 3
#define IEEE80211_AUTH_AUTO 4        /* open and shared: stored as modes 1 and 2 */
#define IEEE80211_AUTH_WPA 5
#define IEEE80211_AUTH_RSNA 6
#define IEEE80211_AUTH_VENDOR 7
#define IEEE80211_AUTH_WAPI 8
#define IEEE80211_AUTHMODE_DEFAULT (1u << IEEE80211_AUTH_OPEN)   /* 0x2 */
#define IEEE80211_CIPHERSET_NONE (1u << IEEE80211_CIPHER_NONE)   /* 0x80 */

/* Vap event types raised by the security code. */
#define IEEE80211_VAP_EVENT_UNICAST_KEY 12

/* ---- cipher registry */
void ieee80211_crypto_register(wlan_dev_t ic, const struct ieee80211_cipher_template* cip);
void ieee80211_crypto_unregister(wlan_dev_t ic, const struct ieee80211_cipher_template* cip);
int ieee80211_crypto_available(wlan_dev_t ic, uint32_t cipher);
uint32_t ieee80211_cipher_cap_bit(uint32_t cipher);
void ieee80211_crypto_register_all(wlan_dev_t ic);
void ieee80211_crypto_unregister_all(wlan_dev_t ic);

/* ---- keys */
/* With privacy on, the security-header length of the vap's first set group
   key and of the BSS node's pairwise key: 4 (WEP and the others), 8 for
   TKIP and the AES ciphers; 0 for an unset key and without privacy. */
void ieee80211_crypto_get_iv_lengths(wlan_if_t vap, uint32_t* group, uint32_t* pairwise);
/* Resets a key to the NONE cipher with the given hardware index, flags
   receive and transmit and not installed. */
void ieee80211_crypto_key_reset(wlan_if_t vap, struct ieee80211_crypto_key* key, uint16_t keyix);
/* 1 on success, 0 on failure. */
int ieee80211_crypto_newkey(wlan_if_t vap, uint32_t cipher, uint32_t flags, struct ieee80211_crypto_key* key);
/* Non-zero on success. */
int ieee80211_crypto_setkey(wlan_if_t vap, struct ieee80211_crypto_key* key, const uint8_t* mac,
                            struct ieee80211_node* ni);
/* Always 1; the bracketed form calls the vap's update brackets around it. */
int _ieee80211_crypto_delkey(wlan_if_t vap, struct ieee80211_crypto_key* key, struct ieee80211_node* ni);
int ieee80211_crypto_delkey(wlan_if_t vap, struct ieee80211_crypto_key* key, struct ieee80211_node* ni);
/* Detaches the cipher, zeroes the record and resets it. */
void ieee80211_crypto_freekey(wlan_if_t vap, struct ieee80211_crypto_key* key);

/* ---- frames */
/* The key a frame to the node goes out with (the cipher header written), or
   null when it may not be sent encrypted. */
struct ieee80211_crypto_key* ieee80211_crypto_encap(struct ieee80211_node* ni, struct wbuf* wbuf);
/* The key a received frame checked out with, or null. */
struct ieee80211_crypto_key* ieee80211_crypto_decap(struct ieee80211_node* ni, struct wbuf* wbuf, int hdrlen,
                                                    void* rx_status);
void ieee80211_crypto_key_header_lens(wlan_if_t vap, uint32_t* group_len, uint32_t* pairwise_len);

/* ---- vaps */
void ieee80211_crypto_vap_init(wlan_if_t vap);
void ieee80211_crypto_vap_detach(wlan_if_t vap);
/* The per-vap key slots' defaults. */
uint16_t ieee80211_key_alloc_default(wlan_if_t vap, struct ieee80211_crypto_key* key);
int ieee80211_key_op_default(wlan_if_t vap, const struct ieee80211_crypto_key* key, const uint8_t* mac);
int ieee80211_vap_wapi_active(wlan_if_t vap);

/* ---- failure notifications of the ciphers */
void ieee80211_notify_michael_failure(wlan_if_t vap, const uint8_t* frame, uint32_t keyix);
void ieee80211_notify_replay_failure(wlan_if_t vap, const uint8_t* frame, const struct ieee80211_crypto_key* key);

/* ---- the ciphers' unit (registration, WPI packet numbers, IGTK, AES) */
void ieee80211_crypto_register_none(wlan_dev_t ic);
void ieee80211_crypto_unregister_none(wlan_dev_t ic);
void ieee80211_crypto_register_wep(wlan_dev_t ic);
void ieee80211_crypto_unregister_wep(wlan_dev_t ic);
void ieee80211_crypto_register_tkip(wlan_dev_t ic);
void ieee80211_crypto_unregister_tkip(wlan_dev_t ic);
void ieee80211_crypto_register_ccmp(wlan_dev_t ic);
void ieee80211_crypto_unregister_ccmp(wlan_dev_t ic);
void ieee80211_crypto_register_wpi(wlan_dev_t ic);
void ieee80211_crypto_unregister_wpi(wlan_dev_t ic);
/* The NONE cipher's template: every key starts out with it. */
extern const struct ieee80211_cipher_template ieee80211_cipher_none;
/* Writes a WPI-SMS4 key's two packet numbers (an access point's differ). */
void wpi_init_pn(wlan_if_t vap, struct ieee80211_crypto_key* key);
struct ieee80211_keyval;
/* Installs the integrity group key (cipher 6) at index 4 or 5; NT status. */
int32_t ieee80211_set_igtk_key(wlan_if_t vap, uint16_t keyix, const struct ieee80211_keyval* kv);
/* 1 when protected management frames are in use with the node. */
int ieee80211_node_pmf_enabled(wlan_if_t vap, struct ieee80211_node* ni);
/* Zeroes and frees the IGTK's AES context (vap detach). */
void ieee80211_igtk_release(wlan_if_t vap);
/* AES-CMAC over the concatenated segments: the 16-byte tag. */
struct ieee80211_cmac_seg {
    const uint8_t* data;
    size_t len;
};
void ieee80211_aes_cmac(const struct aes_context* aes, const struct ieee80211_cmac_seg* segs, uint32_t nsegs,
                        uint8_t tag[16]);
/* The BIP MIC of a management frame: CMAC under the IGTK over the 20-byte
   AAD, the body without its last 8 bytes and 8 zero bytes; 0, or
   IEEE80211_E_INVAL without an installed IGTK or a body shorter than 8. */
int ieee80211_bip_compute_mic(const struct ieee80211_crypto_key* igtk, const uint8_t aad[20], const uint8_t* body,
                              uint32_t body_len, uint8_t mic[8]);
/* Adds n to a WPI packet number (16 bytes, most significant first). */
void wpi_pn_add(uint8_t pn[IEEE80211_WPI_PN_LEN], uint32_t n);
/* Turns WAPI on (mask bits 0x1 and 0x2 and one of 0xC required; 0x10 sets
   the capabilities word) or off (0): 0, or 0xC000000D. */
int32_t wlan_set_wapi_enable(wlan_if_t vap, uint32_t mask);

/* The cipher's receive MIC check: non-zero when the frame passes. */
int ieee80211_crypto_demic_rx(struct ieee80211_crypto_key* key, struct wbuf* wbuf, int hdrlen, void* rx_status);
