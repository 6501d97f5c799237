// The information-element library: builders write at a position in the
// frame being built and return the position after what they wrote (the same
// position when they leave the element out); parsers take the element from
// its ID byte.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct ieee80211_rate_set;
struct ieee80211_wme_state;
struct ieee80211_security_settings;

/* Element IDs. */
#define IEEE80211_ELEMID_SSID 0
#define IEEE80211_ELEMID_RATES 1
#define IEEE80211_ELEMID_DSPARMS 3
#define IEEE80211_ELEMID_IBSSPARMS 6
#define IEEE80211_ELEMID_COUNTRY 7
#define IEEE80211_ELEMID_CHALLENGE 16
#define IEEE80211_ELEMID_PWRCNSTR 32
#define IEEE80211_ELEMID_PWRCAP 33
#define IEEE80211_ELEMID_SUPPCHAN 36
#define IEEE80211_ELEMID_ERP 42
#define IEEE80211_ELEMID_HTCAP 45
#define IEEE80211_ELEMID_RSN 48
#define IEEE80211_ELEMID_XRATES 50
#define IEEE80211_ELEMID_HTCAP_PRE 51
#define IEEE80211_ELEMID_HTINFO_PRE 52
#define IEEE80211_ELEMID_MOBILITY_DOMAIN 54
#define IEEE80211_ELEMID_TIMEOUT_INTERVAL 56
#define IEEE80211_ELEMID_HTINFO 61
#define IEEE80211_ELEMID_WAPI 68
#define IEEE80211_ELEMID_OBSS_SCAN 74
#define IEEE80211_ELEMID_MMIE 76
#define IEEE80211_ELEMID_EXTCAP 127
#define IEEE80211_ELEMID_VENDOR 221

/* Reason code of a rejected element. */
#define IEEE80211_REASON_IE_INVALID 13

#define IEEE80211_SSID_MAXLEN 32
#define IEEE80211_MMIE_LEN 18
#define IEEE80211_WME_PARAM_IE_LEN 26
#define IEEE80211_TSPEC_IE_LEN 63

/* WME subtypes of the 00:50:F2 type 2 element. */
#define WME_INFO_OUI_SUBTYPE 0
#define WME_PARAM_OUI_SUBTYPE 1
#define WME_TSPEC_OUI_SUBTYPE 2

/* ---- basic elements */
uint8_t* ieee80211_add_ssid_ie(uint8_t* frm, const uint8_t* ssid, uint32_t len);
uint8_t* ieee80211_add_supp_rates_ie(uint8_t* frm, const struct ieee80211_rate_set* rs);
uint8_t* ieee80211_add_ext_rates_ie(uint8_t* frm, const struct ieee80211_rate_set* rs);
uint8_t* ieee80211_add_erp_ie(uint8_t* frm, wlan_dev_t ic);
uint8_t* ieee80211_add_power_cap_ie(uint8_t* frm, wlan_if_t vap);
uint8_t* ieee80211_add_pwrcap_supp_chan_ie(uint8_t* frm, wlan_if_t vap);
uint8_t* ieee80211_add_extcap_ie(uint8_t* frm, struct ieee80211_node* ni);

/* ---- WME elements */
uint8_t* ieee80211_add_wme_info_ie(uint8_t* frm, struct ieee80211_node* ni, uint8_t subtype, const uint8_t* tspec,
                                   uint32_t tspec_len);
uint8_t* ieee80211_add_wme_param_ie(uint8_t* frm, const struct ieee80211_wme_state* wme, int uapsd);
/* -1 malformed, 0 count unchanged, 1 new count stored (and parameters). */
int ieee80211_parse_wme_info(wlan_if_t vap, const uint8_t* ie, uint8_t* qosinfo);
int ieee80211_parse_wme_params(wlan_if_t vap, const uint8_t* ie, uint8_t* qosinfo, int force);
/* An association request's WME element: -1 malformed, else 1. */
int ieee80211_parse_wme_uapsd(const uint8_t* ie, struct ieee80211_node* ni);
int ieee80211_store_tspec_ie(wlan_if_t vap, const uint8_t* ie);
int ieee80211_is_wme_tspec_ie(const uint8_t* ie);

/* ---- vendor elements */
uint8_t* ieee80211_add_tpc_vendor_specific(uint8_t* frm, struct ieee80211_node* ni);
uint8_t* ieee80211_add_hs_vendor_specific(uint8_t* frm, struct ieee80211_node* ni);
uint8_t* ieee80211_add_maker_caps_ie(uint8_t* frm, uint8_t caps, uint16_t defkey);
uint8_t* ieee80211_add_maker_ext_ie(uint8_t* frm, uint16_t value, uint8_t byte);
/* A peer's maker element of type 1 (ID 221, the maker OUI, type 1). */
void ieee80211_parse_maker_caps_ie(struct ieee80211_node* ni, const uint8_t* ie);
int ieee80211_is_maker_ie(const uint8_t* ie, uint8_t type);

/* ---- fast transition */
int ieee80211_parse_mobility_domain_ie(wlan_if_t vap, const uint8_t* ie);
int ieee80211_parse_timeout_interval_ie(wlan_if_t vap, const uint8_t* ie);

/* Appends the Management MIC element to the frame (header and body of
   frame_len bytes at frame) under the vap's IGTK; the position after it, or
   null without a usable IGTK. */
uint8_t* ieee80211_add_mmie(wlan_if_t vap, uint8_t* frame, uint32_t frame_len);

/* 0 with the element's length and body, or 13 with 0 and null. */
int ieee80211_find_ie(const uint8_t* buf, uint32_t len, uint8_t id, uint8_t* ie_len, const uint8_t** body);

/* ---- security elements */
uint8_t* ieee80211_add_rsn_ie(wlan_if_t vap, uint8_t* frm);
uint8_t* ieee80211_add_wpa_ie(wlan_if_t vap, uint8_t* frm);
uint8_t* ieee80211_add_wapi_ie(wlan_if_t vap, uint8_t* frm);
/* Overwrites the caller's RSN element (ID 48, length 20 or more) with the
   vap's: 0; 0x80000005 for a shorter one; 0 and untouched for another ID. */
int32_t ieee80211_fill_rsn_ie(wlan_if_t vap, uint8_t* ie);
int32_t wlan_fill_rsn_ie(wlan_if_t vap, uint8_t* ie);
/* 0 accepted, 13 rejected. */
int ieee80211_parse_rsn_ie(wlan_if_t vap, const uint8_t* ie, struct ieee80211_security_settings* rsn);
int ieee80211_parse_wpa_ie(wlan_if_t vap, const uint8_t* ie, struct ieee80211_security_settings* rsn);
int ieee80211_parse_wapi_ie(wlan_if_t vap, const uint8_t* ie, struct ieee80211_security_settings* rsn);
/* ID 221, OUI 00:50:F2, type 1, and long enough to say so. */
int ieee80211_is_wpa_ie(const uint8_t* ie);
/* 1 when no security element was taken from the buffer, else 0. */
int ieee80211_vap_apply_rsn_ie(wlan_if_t vap, const uint8_t* buf, uint32_t len);

/* The largest security element the builders expect to write. */
#define IEEE80211_SEC_IE_MAX 100

/* ---- HT elements */
#define IEEE80211_HTCAP_LEN 26
#define IEEE80211_HTINFO_LEN 22
#define IEEE80211_OBSS_SCAN_LEN 14
/* Management subtypes the HT Capabilities builder distinguishes. */
#define IEEE80211_FC0_SUBTYPE_PROBE_REQ 0x40
#define IEEE80211_FC0_SUBTYPE_BEACON 0x80
/* HT Capabilities Information bits. */
#define IEEE80211_HTCAP_C_CHWIDTH40 0x0002
#define IEEE80211_HTCAP_C_SM_MASK 0x000C
#define IEEE80211_HTCAP_C_SHORTGI20 0x0020
#define IEEE80211_HTCAP_C_SHORTGI40 0x0040
#define IEEE80211_HTCAP_C_DSSSCCK40 0x1000
#define IEEE80211_HTCAP_C_INTOLERANT40 0x4000
/* ic_htflags */
#define IEEE80211_HTF_SHORTGI40 0x1
#define IEEE80211_HTF_SHORTGI20 0x2

void ieee80211_build_htcap_body(struct ieee80211_node* ni, uint8_t* body, uint8_t subtype);
uint8_t* ieee80211_add_htcap_ie(uint8_t* frm, struct ieee80211_node* ni, uint8_t subtype);
uint8_t* ieee80211_add_htcap_pre_ana(uint8_t* frm, struct ieee80211_node* ni, uint8_t subtype);
uint8_t* ieee80211_add_htcap_vendor_specific(uint8_t* frm, struct ieee80211_node* ni, uint8_t subtype);
void ieee80211_build_htinfo_body(struct ieee80211_node* ni, uint8_t* body);
uint8_t* ieee80211_add_htinfo_ie(uint8_t* frm, struct ieee80211_node* ni);
uint8_t* ieee80211_add_htinfo_pre_ana(uint8_t* frm, struct ieee80211_node* ni);
uint8_t* ieee80211_add_htinfo_vendor_specific(uint8_t* frm, struct ieee80211_node* ni);
/* Rewrites bytes 1-3 of an HT Operation body in place. */
void ieee80211_update_htinfo_opmode(uint8_t* body, struct ieee80211_node* ni);
uint8_t* ieee80211_add_obss_scan_ie(uint8_t* frm, struct ieee80211_node* ni);
/* Rewrites the trigger interval of a built OBSS Scan Parameters element. */
void ieee80211_update_obss_trigger_interval(uint8_t* ie, struct ieee80211_node* ni);
