// What the cipher modules share among themselves: the 802.11 header tests
// they agree on, the receive statistics of a frame's direction, the
// per-key context allocation, the hardware's protected-management-frame
// level and the alternate-format query of the NDIS layer.
#pragma once

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/node/ieee80211_node.h"
#include "umac/proto/ieee80211_utils.h"
#include "umac/vap/ieee80211_vap.h"

#define CIPHER_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_CRYPTO, __VA_ARGS__)

/* Receive-status flags the ciphers read and write: the receive path's
   status record holds its 32-bit flag word after the 32-bit chain count. */
#define IEEE80211_RX_STATUS_FLAGS_OFFSET 4
#define IEEE80211_RX_MIC_ERROR 0x2
#define IEEE80211_RX_DECRYPT_ERROR 0x4
#define IEEE80211_RX_KEYMISS 0x200

/* Hardware protected-management-frame levels (ic_get_hwmfpsupport). */
#define IEEE80211_HWMFP_QOSDATA 0
#define IEEE80211_HWMFP_PASSTHRU 1
#define IEEE80211_HWMFP_HW 2

/* Slot of the NDIS layer's vap hook table answering the alternate-format
   query. */
#define IEEE80211_ALT_FORMAT_SLOT 8
/* The query: (hook context, frame, header length, management flag on
   transmit or packet number on receive) -> non-zero for the alternate
   nonce and AAD rules. */
typedef int (*ieee80211_alt_format_fn)(void* ctx, struct wbuf* frame, uint32_t hdrlen, uint64_t arg);

static inline uint32_t rx_status_flags(const void* rx_status)
{
    uint32_t f = 0;
    if (rx_status)
        memcpy(&f, (const uint8_t*)rx_status + IEEE80211_RX_STATUS_FLAGS_OFFSET, sizeof(f));
    return f;
}

static inline void rx_status_set_flags(void* rx_status, uint32_t f)
{
    if (rx_status)
        memcpy((uint8_t*)rx_status + IEEE80211_RX_STATUS_FLAGS_OFFSET, &f, sizeof(f));
}

/* Deauthentication, disassociation or action frame with the protected bit. */
static inline bool ieee80211_is_robust_mgmt(const uint8_t* hdr)
{
    if ((hdr[0] & IEEE80211_FC0_TYPE_MASK) != IEEE80211_FC0_TYPE_MGT || !(hdr[1] & IEEE80211_FC1_PROTECTED))
        return false;
    uint8_t sub = hdr[0] & IEEE80211_FC0_SUBTYPE_MASK;
    return sub == IEEE80211_FC0_SUBTYPE_DEAUTH || sub == IEEE80211_FC0_SUBTYPE_DISASSOC ||
           sub == IEEE80211_FC0_SUBTYPE_ACTION;
}

static inline bool ieee80211_is_qos_data(const uint8_t* hdr) { return (hdr[0] & 0x8C) == 0x88; }

static inline bool ieee80211_is_4addr(const uint8_t* hdr)
{
    return (hdr[1] & IEEE80211_FC1_DIR_MASK) == IEEE80211_FC1_DIR_DSTODS;
}

/* Offset of the QoS control field. */
static inline uint32_t ieee80211_qos_offset(const uint8_t* hdr)
{
    return ieee80211_is_4addr(hdr) ? IEEE80211_HDR4_LEN : IEEE80211_HDR_LEN;
}

/* The receive-counter index of a frame: its TID, 16 for data without a QoS
   field, IEEE80211_RSC_MGMT for management frames. */
static inline uint32_t ieee80211_frame_tid(const uint8_t* hdr)
{
    if ((hdr[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_MGT)
        return IEEE80211_RSC_MGMT;
    return ieee80211_is_qos_data(hdr) ? (hdr[ieee80211_qos_offset(hdr)] & IEEE80211_QOS_TID_MASK) : 16u;
}

/* The statistics of the frame's direction, by address 1. */
static inline struct ieee80211_vap_stats* cipher_rx_stats(wlan_if_t vap, const uint8_t* hdr)
{
    return &vap->iv_stats[ieee80211_is_multicast(hdr + IEEE80211_HDR_ADDR1) ? IEEE80211_STATS_MCAST
                                                                             : IEEE80211_STATS_UCAST];
}

/* The hardware's protected-management-frame level; 0 without the slot. */
int ieee80211_cipher_hwmfp(wlan_dev_t ic);
/* The NDIS layer's answer to the alternate-format query; 0 without one. */
int ieee80211_cipher_alt_format(wlan_if_t vap, struct wbuf* frame, uint32_t hdrlen, uint64_t arg);
/* A zeroed per-key context from the radio's allocator; a failure counts in
   the vap's failed-attachment counter. */
void* cipher_ctx_alloc(wlan_if_t vap, uint32_t size);
/* Frees the key's cipher context. */
void cipher_ctx_free(struct ieee80211_crypto_key* key);
/* Template slot answering 1. */
int ieee80211_cipher_return_one_enmic(struct ieee80211_crypto_key* key, struct wbuf* wbuf, int force);
int ieee80211_cipher_return_one_demic(struct ieee80211_crypto_key* key, struct wbuf* wbuf, int hdrlen, int force,
                                      void* rx_status);
/* A received frame carries header, cipher header and trailer; else it is
   not read. */
static inline bool cipher_frame_fits(const struct wbuf* wbuf, int hdrlen, uint32_t need)
{
    return hdrlen >= 0 && (uint32_t)wbuf->pktlen >= (uint32_t)hdrlen + need;
}
/* Opens n bytes in front and moves the (padded) header of hdrlen bytes to
   the new front; the frame start, or null without the room. */
uint8_t* cipher_push_header(struct wbuf* wbuf, uint32_t hdrlen, uint32_t n);
/* Moves the header forward by n over the cipher header, strips n bytes in
   front and trailer bytes at the tail; 0, or non-zero when the buffer
   refuses. */
int cipher_strip(struct wbuf* wbuf, uint32_t hdrlen, uint32_t n, uint32_t trailer);

/* RC4 and the CRC-32 ICV (WEP, TKIP). */
uint32_t ieee80211_crc32(uint32_t crc, const uint8_t* data, size_t len);
/* Encrypts len bytes at off in place and appends the encrypted ICV when the
   tail can be extended. */
void wep_rc4_encrypt(const uint8_t key[16], struct wbuf* wbuf, uint32_t off, uint32_t len);
/* 0 when the ICV after the len bytes at off matches, -1 otherwise. */
int wep_rc4_decrypt(const uint8_t key[16], struct wbuf* wbuf, uint32_t off, uint32_t len);
/* The RC4 key stream XORed into buf (standard schedule over a 16-byte key). */
void ieee80211_rc4(const uint8_t key[16], uint8_t* buf, size_t len);

/* ---- per-key contexts; each starts with its vap (cipher_ctx_free) ---------------------- */

struct wep_context {
    wlan_if_t vap;
    wlan_dev_t ic;
    volatile uint32_t next_iv;   /* 24 bits go on the air; compare-and-exchange only */
};
/* An IV whose air bytes b0 b1 b2 belong to a weak-key class. */
int wep_iv_is_weak(uint32_t iv);

struct tkip_context {
    wlan_if_t vap;
    wlan_dev_t ic;
    kdl_os_spinlock tx_lock;     /* the transmit phase-1 cache and RC4 key */
    uint16_t tx_ttak[5];         /* phase-1 output */
    uint32_t tx_phase1_valid;
    uint32_t tx_iv32;            /* the IV32 tx_ttak belongs to */
    uint8_t tx_rc4key[16];
    uint16_t rx_ttak[5];
    uint32_t rx_phase1_valid;
    uint32_t rx_iv32;            /* the IV32 rx_ttak belongs to */
    uint8_t rx_rc4key[16];
    uint64_t rx_rsc;             /* TSC of the frame being received: decap to demic */
};

/* Michael over the 16-byte Michael header of the frame and len bytes at
   off; 0, or IEEE80211_E_INVAL when the buffer holds less. */
int michael_mic(struct tkip_context* ctx, const uint8_t key[8], struct wbuf* wbuf, uint32_t off, uint32_t len,
                uint8_t mic[8]);
/* Michael over the 16-byte Michael header (null: none) and the data. */
void michael_digest(const uint8_t key[8], const uint8_t* mh, const uint8_t* data, size_t len, uint8_t mic[8]);
/* The key mixing: phase 1 (TTAK from the temporal key, transmitter address
   and IV32) and phase 2 (the per-packet RC4 key). */
void tkip_mixing_phase1(uint16_t ttak[5], const uint8_t tk[16], const uint8_t ta[6], uint32_t iv32);
void tkip_mixing_phase2(uint8_t rc4key[16], const uint8_t tk[16], const uint16_t ttak[5], uint16_t iv16);

#include "umac/crypto/ieee80211_aes.h"

struct ccmp_context {
    wlan_if_t vap;
    wlan_dev_t ic;
    struct aes_context aes;
};
/* Live CCMP contexts (attach minus detach). */
int32_t ccmp_live_contexts(void);

/* CCM over a frame's payload at payload (len bytes) in place with the
   frame's nonce and AAD at pn: the 8-byte tag into tag. M: management
   nonce; A: the alternate format. */
void ccmp_crypt(const struct aes_context* aes, const uint8_t* hdr, uint64_t pn, uint8_t* payload, uint32_t len,
                int mgmt, int alt, int decrypt, uint8_t tag[8]);
