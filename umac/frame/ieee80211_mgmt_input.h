// Management and control frame receive: the dispatch by subtype after the
// PMF decryption, the handlers of authentication, deauthentication,
// disassociation and probe requests, the Management MIC check of
// group-addressed robust frames and the station's SA Query procedure; and
// the per-subtype handlers of other units the dispatch hands frames to.
#pragma once

#include <cstdint>

#include "umac/include/ieee80211_defs.h"

struct wbuf;
struct ieee80211_rx_status;

#define IEEE80211_MMIE_ELEMID 76
#define IEEE80211_MMIE_BYTES 18          /* id, length 16, key id 2, IPN 6, MIC 8 */
#define IEEE80211_AUTH_ALG_SHARED 1
#define IEEE80211_REASON_NOT_AUTHED_CLASS2 6
#define IEEE80211_REASON_NOT_AUTHED_CLASS3 7
#define IEEE80211_ACTION_CAT_SA_QUERY 8

/* Decrypts a protected deauthentication, disassociation or action frame under
   PMF, then dispatches by subtype (frame-control byte 0 with the type bits).
   0, or -1 when a protected frame failed decryption. The caller keeps the
   frame. */
int ieee80211_recv_mgmt(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                        struct ieee80211_rx_status* rs);
/* PS-Polls of an access point's stations; other control frames are
   ignored. 0. */
int ieee80211_recv_ctl(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                       struct ieee80211_rx_status* rs);

/* The dispatch's own handlers: 0 handed on (also when an SA Query was
   started), 0xC000000D dropped (counted in the vap's receive statistics). */
int32_t ieee80211_recv_auth(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                            struct ieee80211_rx_status* rs);
int32_t ieee80211_recv_deauth(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype);
int32_t ieee80211_recv_disassoc(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype);
int32_t ieee80211_recv_probereq(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype);

/* The Management MIC element closing a group-addressed robust frame
   [frame, end): 1 accept (also without PMF), 0 reject (absent, replayed or
   a wrong MIC). The receive IPN moves only on an accepted MIC. */
int ieee80211_check_mmie(wlan_if_t vap, struct ieee80211_node* ni, const uint8_t* frame, const uint8_t* end);

/* Station SA Query: an unprotected deauthentication or disassociation with
   reason 6 or 7 from the access point of a protected association starts
   it (ieee80211_recv_deauth, ieee80211_recv_disassoc). A protected SA
   Query response naming one of the running procedure's identifiers (the
   action receive) ends it: 1, the unprotected frame is ignored; else 0.
   Without one within IEEE80211_SAQUERY_TIMEOUT_MS the frame is acted on. */
int ieee80211_sta_saquery_response(wlan_if_t vap, uint16_t id);
/* Ends a pending procedure and frees its timer (vap detach). */
void ieee80211_sta_saquery_detach(wlan_if_t vap);

/* The SSID table's entry whose 32-byte key (the first 32 SSID bytes) equals
   key, the last of several: 1 with its three chain RSSI bytes and receive
   word, else 0. Every entry of the table is compared. PASSIVE or DISPATCH. */
int wlan_vap_seen_ssid_lookup(wlan_if_t vap, const uint8_t key[32], uint8_t rssi[3], uint32_t* word);

/* ---- handlers of other units the dispatch hands frames to */

/* (Re)association requests of an access point's stations: 0 handed to the
   MLME, 0xC000000D refused. */
int32_t ieee80211_recv_asreq(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype);
/* A station's (re)association response: 0 handed to the MLME, 0xC000000D
   dropped. */
int32_t ieee80211_recv_assocresp(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype);
/* Action frames (0xD0, 0xE0) after decryption: 0 consumed, 0xC000000D
   dropped. */
int32_t ieee80211_recv_action(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                              struct ieee80211_rx_status* rs);
/* An access point's PS-Poll. */
void ieee80211_recv_pspoll(struct ieee80211_node* ni, struct wbuf* wbuf);
