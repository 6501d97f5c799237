// Per-vap state of the management receive path: refusal counters, the
// tables of networks seen that the NDIS layer's private queries read and
// clear, the vendor-element capture record and the station's SA Query
// procedure. Plain data embedded in the vap record.
#pragma once

#include <cstdint>

#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/mp_timer.h"

/* Refusal counters of the management receive path. */
struct ieee80211_mgmt_rx_stats {
    uint32_t is_rx_tooshort;        /* shorter than the fixed fields, vap not ready, bad action */
    uint32_t is_rx_elem_missing;    /* rates or SSID absent */
    uint32_t is_rx_elem_toobig;     /* element longer than allowed */
    uint32_t is_rx_ssidmismatch;
    uint32_t is_rx_wrongbss;
    uint32_t is_rx_notassoc;
    uint32_t is_rx_assoc_capmismatch;
    uint32_t is_rx_assoc_norate;
    uint32_t is_rx_assoc_badwpaie;
    uint32_t is_rx_action;
    uint32_t is_rx_auth_dropped;    /* bad challenge element */
    uint32_t is_ps_unassoc;
    uint32_t is_ps_badaid;
    uint32_t is_rx_notauth;         /* (re)association from a station that never authenticated */
    uint32_t is_rx_assoc_secrefused;/* security element missing or refused */
    uint32_t is_rx_auth_fail;       /* shared-key exchange failures */
    uint32_t is_rx_auth_acl;        /* authentication refused by the access list */
    uint32_t is_rx_auth_countermeasures;
    uint32_t is_rx_auth_unsupported;
    uint32_t is_rx_auth_mismatch;   /* wrong challenge text */
};

#define IEEE80211_SEEN_SSIDS 100
#define IEEE80211_SEEN_BSSIDS 8

struct ieee80211_seen_ssid {
    uint8_t ssid[33];
    uint8_t len;
    uint8_t chain_rssi[3];
    uint32_t rx_word;               /* the receive status's first word */
};

/* Vendor elements of probe requests whose OUI matches the filter. */
struct ieee80211_vendor_capture {
    uint8_t ie[255];
    uint8_t len;
    uint8_t oui[3];
    uint32_t enable;
};

/* The SA Query's time-outs, the standard's defaults: the procedure ends
   without a protected answer after 1000 TU, and asks again every 201 TU
   meanwhile, each request with a fresh identifier. */
#define IEEE80211_SAQUERY_TIMEOUT_MS 1024
#define IEEE80211_SAQUERY_RETRY_MS 206
#define IEEE80211_SAQUERY_MAX_REQUESTS \
    ((IEEE80211_SAQUERY_TIMEOUT_MS + IEEE80211_SAQUERY_RETRY_MS - 1) / IEEE80211_SAQUERY_RETRY_MS)

struct ieee80211_node;

struct ieee80211_vap_mgmt_rx {
    struct ieee80211_mgmt_rx_stats stats;
    kdl_os_spinlock seen_lock;      /* the SSID table: written on receive, read by the NDIS layer */
    uint8_t ind_vap;                /* ignores beacons leaked from other channels */
    uint8_t last_ssid_len;
    uint8_t last_ssid[33];
    struct ieee80211_seen_ssid seen_ssid[IEEE80211_SEEN_SSIDS];
    uint8_t seen_ssid_count;
    uint8_t seen_bssid[IEEE80211_SEEN_BSSIDS][6];
    uint8_t seen_bssid_count;
    struct ieee80211_vendor_capture* capture;   /* the NDIS layer's, or null */
    /* station SA Query procedure, under iv_lock */
    uint8_t saquery_pending;
    uint8_t saquery_ran;            /* a procedure started since the vap was made */
    uint8_t saquery_nids;           /* requests sent in the running procedure */
    uint8_t saquery_subtype;        /* the unprotected frame that started it */
    uint16_t saquery_reason;        /* and its reason */
    uint16_t saquery_ids[IEEE80211_SAQUERY_MAX_REQUESTS];
    uint32_t saquery_start_ms;
    struct ieee80211_node* saquery_ni;   /* the access point asked, referenced while pending */
    MP_TIMER* saquery_timer;
};
