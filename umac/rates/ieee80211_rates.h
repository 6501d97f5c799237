// Phy modes and rate sets: the phy-mode numbering, the rate set record, the
// radio's basic rates, a vap's desired modes and rates, and the negotiation
// of a peer's legacy and HT rate sets.
#pragma once

#include "umac/include/ieee80211_defs.h"

/* Phy modes; a mode is also a bit position in ic_modecaps and iv_des_modes. */
enum ieee80211_phymode {
    IEEE80211_MODE_AUTO = 0,
    IEEE80211_MODE_11A = 1,
    IEEE80211_MODE_11B = 2,
    IEEE80211_MODE_11G = 3,
    IEEE80211_MODE_FH = 4,
    IEEE80211_MODE_TURBO_A = 5,
    IEEE80211_MODE_TURBO_G = 6,
    IEEE80211_MODE_11NA_HT20 = 7,
    IEEE80211_MODE_11NG_HT20 = 8,
    IEEE80211_MODE_11NA_HT40PLUS = 9,
    IEEE80211_MODE_11NA_HT40MINUS = 10,
    IEEE80211_MODE_11NG_HT40PLUS = 11,
    IEEE80211_MODE_11NG_HT40MINUS = 12,
    IEEE80211_MODE_11NG_HT40 = 13,
    IEEE80211_MODE_11NA_HT40 = 14,
};
#define IEEE80211_MODE_MAX 15

#define IEEE80211_RATE_MAXSIZE 36
#define IEEE80211_RATE_BASIC 0x80
#define IEEE80211_RATE_VAL 0x7f

/* Supported Rates and Extended Supported Rates element ids, and the HT
   membership selector a peer may list among its basic rates. */
#define IEEE80211_ELEMID_RATES 1
#define IEEE80211_ELEMID_XRATES 50
#define IEEE80211_RATE_HT_MEMBERSHIP 0xff

/* A rate set: a count and up to 36 rates (500 kbit/s units or MCS numbers,
   bit 7 basic); 37 bytes. */
struct ieee80211_rate_set {
    uint8_t rs_nrates;
    uint8_t rs_rates[IEEE80211_RATE_MAXSIZE];
};
static_assert(sizeof(struct ieee80211_rate_set) == 37, "rate set is 37 bytes");

/* Flags of the node rate negotiation. */
#define IEEE80211_F_DOSORT 0x1
#define IEEE80211_F_DOFRATE 0x2
#define IEEE80211_F_DOXSECT 0x4
#define IEEE80211_F_DOBRS 0x8

/* Length of an HT Capabilities element body up to the end of its receive
   MCS bitmap, and of an HT Operation body up to the end of its basic MCS set. */
#define IEEE80211_HTCAP_MCS_OFFSET 3
#define IEEE80211_HTINFO_BASIC_MCS_OFFSET 6
#define IEEE80211_HT_MCS_SET_LEN 16

const char* ieee80211_phymode_to_name(uint32_t mode);
void ieee80211_ic_mark_basic_rates(struct ieee80211_radio* ic);
void ieee80211_rateset_mark_basic(struct ieee80211_rate_set* rs, uint32_t mode);
void ieee80211_rateset_mark_11b_basic(struct ieee80211_rate_set* rs);
int ieee80211_rateset_is_11b_only(const struct ieee80211_rate_set* rs);
int ieee80211_rate_is_ofdm(uint8_t rate);
int ieee80211_rateset_has_11g_mandatory(struct ieee80211_radio* ic, const struct ieee80211_rate_set* rs);
int ieee80211_mcs_streams(uint32_t mcs);
int ieee80211_chainmask_streams(struct ieee80211_radio* ic, uint8_t chainmask);
void ieee80211_vap_init_rates(struct ieee80211_vap* vap);
void ieee80211_node_set_chan_rates(struct ieee80211_node* ni, const struct ieee80211_chan* chan);
int ieee80211_rateset_acceptable(struct ieee80211_vap* vap, const struct ieee80211_chan* chan,
                                 const struct ieee80211_rate_set* peer);
/* Elements are whole information elements (id, length, body); the body
   length is checked against IEEE80211_RATE_MAXSIZE. */
int ieee80211_node_setup_rates(struct ieee80211_node* ni, const uint8_t* rates_ie, const uint8_t* xrates_ie,
                               uint32_t flags);
/* HT Capabilities and HT Operation element bodies with their lengths; the
   MCS sets are read only when the body holds them. */
int ieee80211_node_setup_ht_rates(struct ieee80211_node* ni, const uint8_t* htcap, uint32_t htcap_len,
                                  uint32_t flags);
void ieee80211_node_mark_ht_basic_rates(struct ieee80211_node* ni, const uint8_t* htinfo, uint32_t htinfo_len);
void ieee80211_rateset_sort(struct ieee80211_rate_set* rs);
void ieee80211_rateset_intersect(const struct ieee80211_rate_set* ours, const struct ieee80211_rate_set* theirs,
                                 struct ieee80211_rate_set* result);
int ieee80211_rateset_basic_contained(const struct ieee80211_rate_set* a, const struct ieee80211_rate_set* b);

int32_t wlan_get_supported_phymodes(wlan_dev_t ic, uint32_t* modes, uint16_t* count, uint32_t capacity);
int32_t wlan_get_desired_phymodes(wlan_if_t vap, uint32_t* modes, uint16_t* count, uint32_t capacity);
uint32_t wlan_vap_get_desired_phymode(wlan_if_t vap);
int32_t wlan_set_desired_phymode(wlan_if_t vap, uint32_t mode);
int32_t wlan_set_desired_phymodes(wlan_if_t vap, const uint32_t* modes, uint16_t count);
int32_t wlan_get_desired_rates(wlan_if_t vap, uint32_t mode, uint8_t* rates, uint32_t length, uint32_t* count);
int32_t ieee80211_ic_get_mode_rates(wlan_dev_t ic, uint32_t mode, uint8_t* rates, uint32_t length, uint32_t* count);
int32_t wlan_set_desired_rates(wlan_if_t vap, uint32_t mode, const uint8_t* rates, uint32_t length);
