// Key installation and a vap's security settings: default, key-mapping and
// per-station default keys, their deletion and re-installation, the
// authentication modes, cipher and key-management sets, RSN parameters, the
// privacy-exemption and PMKID lists, and the match of a peer's settings.
// Results are plain NT status codes.
#pragma once

#include "umac/crypto/ieee80211_crypto.h"

#define IEEE80211_PRIVACY_EXEMPT_MAX 4
#define IEEE80211_PRIVACY_EXEMPT_LEN 12
#define IEEE80211_PMKID_MAX 3
#define IEEE80211_PMKID_LEN 16

/* A privacy-exemption entry, stored without interpretation. */
struct ieee80211_privacy_exemption {
    uint8_t pe_bytes[IEEE80211_PRIVACY_EXEMPT_LEN];
};

/* A PMKID cache entry. */
struct ieee80211_pmkid_entry {
    uint8_t pk_bssid[IEEE80211_ADDR_LEN];
    uint8_t pk_pmkid[IEEE80211_PMKID_LEN];
};
static_assert(sizeof(struct ieee80211_pmkid_entry) == 22, "a PMKID entry is 22 bytes");

/* A vap's security settings block: the settings a node also holds, then
   the lists and the forced key management. */
struct ieee80211_rsn_settings {
    struct ieee80211_security_settings rsn;
    struct ieee80211_privacy_exemption rsn_exempt[IEEE80211_PRIVACY_EXEMPT_MAX];
    uint32_t rsn_exempt_count;
    struct ieee80211_pmkid_entry rsn_pmkid[IEEE80211_PMKID_MAX];
    uint16_t rsn_pmkid_count;
    uint8_t rsn_forced_keymgmt;   /* vap parameter: the vap counts as using key management */
};
static_assert(offsetof(struct ieee80211_rsn_settings, rsn_exempt) == 24, "the node's part comes first");

/* Key directions of a keyval. */
#define IEEE80211_KEYDIR_TX 0
#define IEEE80211_KEYDIR_RX 1
#define IEEE80211_KEYDIR_BOTH 2
/* Keyval flags. */
#define IEEE80211_KEYVAL_PERSISTENT 0x1
#define IEEE80211_KEYVAL_MAPPING 0x2

/* The description of a key handed to the installation functions. */
struct ieee80211_keyval {
    uint32_t kv_cipher;
    uint32_t kv_direction;        /* IEEE80211_KEYDIR_ */
    uint32_t kv_flags;            /* IEEE80211_KEYVAL_ */
    uint16_t kv_keylen;           /* bytes */
    const uint8_t* kv_macaddr;    /* all zero: none; group bit: a group key */
    uint64_t kv_rsc;              /* initial receive sequence counter */
    uint64_t kv_tsc;              /* initial transmit sequence counter */
    uint16_t kv_txmic_offset;     /* of the transmit MIC key within the material */
    uint16_t kv_rxmic_offset;
    const uint8_t* kv_keydata;    /* the material: at least 32 bytes for TKIP and WPI */
    uint8_t kv_keyid;             /* key id of a key-mapping key (WAPI) */
};

/* Peer RSN checks: 1 match, 0 reject. */
int ieee80211_check_rsn_match(wlan_if_t vap, const struct ieee80211_security_settings* peer);

/* ---- keys */
int32_t wlan_set_key(wlan_if_t vap, uint16_t keyix, const struct ieee80211_keyval* kv);
int32_t ieee80211_set_default_key(wlan_if_t vap, uint16_t keyix, const struct ieee80211_keyval* kv);
int32_t ieee80211_set_keymapping_key(wlan_if_t vap, const struct ieee80211_keyval* kv);
int32_t ieee80211_set_persta_default_key(wlan_if_t vap, uint16_t keyix, const struct ieee80211_keyval* kv);
int32_t ieee80211_set_key(wlan_if_t vap, struct ieee80211_crypto_key* key, const struct ieee80211_keyval* kv);
int32_t wlan_del_key(wlan_if_t vap, uint16_t keyix, const uint8_t* mac);
int32_t wlan_set_default_keyid(wlan_if_t vap, uint32_t keyix);
uint32_t wlan_get_default_keyid(wlan_if_t vap);
void ieee80211_reinstall_node_keys(wlan_if_t vap);

/* ---- settings */
int32_t wlan_set_authmodes(wlan_if_t vap, const uint32_t* modes, uint32_t count);
int32_t wlan_get_authmodes(wlan_if_t vap, uint32_t* modes, uint32_t capacity);
int32_t wlan_set_ucast_ciphers(wlan_if_t vap, const uint32_t* ciphers, uint32_t count);
int32_t wlan_set_mcast_ciphers(wlan_if_t vap, const uint32_t* ciphers, uint32_t count);
int32_t wlan_get_ucast_ciphers(wlan_if_t vap, uint32_t* ciphers, uint32_t capacity);
int32_t wlan_get_mcast_ciphers(wlan_if_t vap, uint32_t* ciphers, uint32_t capacity);
int32_t wlan_set_rsn_cipher_param(wlan_if_t vap, uint32_t type, uint32_t value);
/* The value, or STATUS_INVALID_PARAMETER for a type that cannot be read. */
int32_t wlan_get_rsn_cipher_param(wlan_if_t vap, uint32_t type);
int32_t wlan_set_privacy_exemption_list(wlan_if_t vap, const struct ieee80211_privacy_exemption* list,
                                        uint32_t count);
int32_t wlan_get_privacy_exemption_list(wlan_if_t vap, struct ieee80211_privacy_exemption* list,
                                        uint32_t* count, uint32_t capacity);
int32_t wlan_set_pmkid_list(wlan_if_t vap, const struct ieee80211_pmkid_entry* list, uint32_t count);
int32_t wlan_get_pmkid_list(wlan_if_t vap, struct ieee80211_pmkid_entry* list, uint32_t* count,
                            uint32_t capacity);
uint32_t wlan_get_bss_cipher(wlan_if_t vap);
uint32_t wlan_get_bss_cipher_wrap(wlan_if_t vap);
uint32_t wlan_get_bss_cipher2(wlan_if_t vap);
int32_t wlan_node_set_authorized(wlan_if_t vap, int authorize, const uint8_t* mac);
int wlan_vap_is_key_mgmt_auth(wlan_if_t vap);
void ieee80211_rsn_set_defaults(wlan_if_t vap);
void ieee80211_security_reset(wlan_if_t vap);
void ieee80211_rsn_ciphers_for_authmode(wlan_if_t vap, uint32_t mode);
void ieee80211_rsn_default_authmode(wlan_if_t vap);
void wlan_vap_clear_wapi_flag(wlan_if_t vap);
void wlan_set_hal_bool(wlan_if_t vap, uint32_t value);
