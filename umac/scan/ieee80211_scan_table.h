// The vap's scan table: one reference-counted entry per transmitter address
// and SSID heard in beacons and probe responses, each holding a private copy
// of the last frame body of each subtype with its elements located.
#pragma once

#include "kdl/os/win_nwf/kdl_mem.h"
#include "kdl/os/win_nwf/kdl_os.h"
#include "umac/include/ieee80211_defs.h"
#include "umac/scan/ieee80211_scan_entry.h"

struct ieee80211_chan;

/* Element pointers of a parsed beacon or probe response, in this order;
   each null or at the element's id byte, except htcap and htinfo, which
   point at the element's body. */
struct ieee80211_ie_list {
    uint8_t* tim;
    uint8_t* country;
    uint8_t* ssid;
    uint8_t* rates;
    uint8_t* xrates;
    uint8_t* csa;
    uint8_t* extcsa;
    uint8_t* wpa;
    uint8_t* wps_body;
    uint8_t* rsn;
    uint8_t* wps;
    uint8_t* wmeinfo;
    uint8_t* wmeparam;
    uint8_t* quiet;
    uint8_t* mdie;
    uint8_t* htcap;
    uint8_t* htinfo;
    uint8_t* kel_ie1;
    uint8_t* cisco_ie_type1;
    uint8_t* oui_000c43;
    uint8_t* kel_ie4;
    uint8_t* cisco_ie_type20;
    uint8_t* vendor;
    uint8_t* qbssload;
    uint8_t* wapi;
    uint8_t* p2p;
    uint8_t* hotspot;
    uint8_t* unused;
    uint8_t* pwrcnstr;
};
static_assert(sizeof(struct ieee80211_ie_list) == 29 * sizeof(void*), "29 element pointers");
static_assert(offsetof(struct ieee80211_ie_list, pwrcnstr) == 28 * sizeof(void*), "pwrcnstr is the last");

/* The parse result of a beacon or probe response body. */
struct scan_entry_parameters {
    uint16_t capinfo;
    uint16_t fhdwell;
    uint8_t fhindex;
    uint8_t erp;              /* 1 (Non-ERP present) without an ERP element */
    uint16_t intval;          /* TU */
    uint8_t timoff;
    uint32_t phymode;
    struct ieee80211_chan* chan;
    uint8_t* tsf;             /* the body's 8-byte timestamp */
    uint32_t chan_mismatch;   /* advertised channel differs from the one heard on */
    struct ieee80211_ie_list ie_list;
};

/* An SSID element copy: id, length (at most 32) and bytes. */
struct ieee80211_ssid_ie {
    uint8_t id;
    uint8_t len;
    uint8_t ssid[32];
};

#define IEEE80211_SCAN_HASHSIZE 32
/* Bound on the entries of one table, against floods of forged beacons. */
#define IEEE80211_SCAN_TABLE_MAX 256
#define IEEE80211_SCAN_AVGRSSI_NONE 295
#define IEEE80211_SCAN_WPS_SAVE_LEN 257
#define IEEE80211_SCAN_RSSI_RESTART_MS 5000
/* ic_flags_ext: a beacon may replace a stored probe response. */
#define IEEE80211_FEXT_BEACON_OVER_PROBERESP 0x00000400

struct ieee80211_scan_entry {
    struct {
        struct ieee80211_scan_entry* tqe_next;
        struct ieee80211_scan_entry** tqe_prev;
    } se_list;                                   /* st_lock */
    struct {
        struct ieee80211_scan_entry* le_next;
        struct ieee80211_scan_entry** le_prev;
    } se_hash;                                   /* st_lock */
    kdl_os_spinlock se_lock;                     /* readers of several fields; level saved inside */
    volatile int32_t se_refcount;                /* locked increments; the table holds one */
    uint32_t se_phymode;
    uint8_t se_rssi;
    uint32_t se_avgrssi;                         /* RSSI x 128; 295 no sample yet */
    uint8_t se_macaddr[IEEE80211_ADDR_LEN];
    uint8_t se_bssid[IEEE80211_ADDR_LEN];
    struct ieee80211_ssid_ie se_ssid;            /* written at creation only */
    uint32_t se_timestamp;                       /* ms of the last accepted frame; 0 aged out */
    uint32_t se_rssi_timestamp;                  /* ms */
    struct ieee80211_chan* se_chan;
    uint8_t se_tsf[8];
    uint16_t se_intval;                          /* TU */
    uint16_t se_capinfo;
    uint16_t se_timoff;
    uint16_t se_fhdwell;
    uint8_t se_fhindex;
    uint8_t se_erp;
    uint8_t se_dtimperiod;
    uint8_t* se_beacon_data;                     /* stored body, then the appended WPS element */
    uint16_t se_beacon_len;
    uint16_t se_beacon_alloc;
    uint8_t* se_ie_data;                         /* se_beacon_data + 12 */
    uint16_t se_ie_len;                          /* with the appended WPS element */
    uint16_t se_frame_ie_len;                    /* the frame's own elements */
    struct ieee80211_ie_list se_ie_list;         /* into se_beacon_data */
    uint32_t se_p2p_wildcard;
    uint32_t se_p2p_dev_addr_valid;
    uint8_t se_p2p_dev_addr[IEEE80211_ADDR_LEN];
    uint8_t* se_alt_beacon_data;                 /* the stored frame of the other subtype */
    uint16_t se_alt_beacon_len;
    uint8_t* se_alt_ie_data;
    uint16_t se_alt_ie_len;
    uint16_t se_alt_beacon_alloc;
    struct ieee80211_chan* se_alt_chan;
    uint32_t se_alt_timestamp;                   /* ms */
    uint32_t se_subtype;                         /* 0x80 beacon, 0x50 probe response */
    uint8_t* se_saved_wps;                       /* 257 bytes once needed */
    uint32_t se_saved_wps_len;                   /* with its header; 0 none */
    /* connection bookkeeping of the candidate list and connection machine */
    uint64_t se_last_connect_time;               /* ms */
    uint64_t se_last_fail_time;                  /* ms */
    uint32_t se_assoc_fail_count;
    uint8_t se_demerit;
    uint32_t se_pref;
    uint32_t se_conn_flags;
    int32_t se_rank;
    int32_t se_utility;
    uint32_t se_assoc_state;                     /* 0 none, 1 authenticated, 2 associated */
    int32_t se_load;
    uint64_t se_blocked_time;                    /* ms; 0 not blocked */
    uint32_t se_blocked_duration;                /* ms */
    uint64_t se_demerit_time;                    /* ms */
};

struct ieee80211_scan_table {
    struct ieee80211_radio* st_ic;
    kdl_mem_handle* st_osdev;
    kdl_os_spinlock st_lock;                     /* list, buckets, every entry update */
    struct {
        struct ieee80211_scan_entry* tqh_first;
        struct ieee80211_scan_entry** tqh_last;
    } st_entries;
    struct ieee80211_scan_entry* st_hash[IEEE80211_SCAN_HASHSIZE];
    uint32_t st_count;                           /* entries listed; st_lock */
};

typedef int (*ieee80211_scan_iterate_func)(void* arg, struct ieee80211_scan_entry* se);

/* Table life cycle: 0, 0x3FFFFF66 no memory, 0x3FFEFFE3 slot used / empty. */
int ieee80211_scan_table_create(wlan_if_t vap, struct ieee80211_scan_table** slot, kdl_mem_handle* osdev);
int ieee80211_scan_table_delete(struct ieee80211_scan_table** slot);

/* The receive path's entry: the entry updated or created, or null. DISPATCH. */
struct ieee80211_scan_entry* ieee80211_scan_table_update(wlan_if_t vap, const uint8_t* frame, uint32_t len,
                                                         uint32_t subtype, int rssi);
struct ieee80211_scan_entry* ieee80211_scan_entry_add(wlan_if_t vap, struct ieee80211_scan_table* table,
                                                      const uint8_t* frame, uint32_t len, uint32_t subtype,
                                                      int rssi, uint32_t now,
                                                      struct scan_entry_parameters* params);
/* Frees every entry nobody else references. */
void ieee80211_scan_table_flush(struct ieee80211_scan_table* table);
void wlan_scan_table_flush(wlan_if_t vap);
/* Under st_lock, fn(arg, entry) in list order until one returns nonzero. */
int ieee80211_scan_table_iterate(struct ieee80211_scan_table* table, ieee80211_scan_iterate_func fn, void* arg);
int wlan_scan_table_iterate(wlan_if_t vap, ieee80211_scan_iterate_func fn, void* arg);
int ieee80211_scan_table_iterate_macaddr(struct ieee80211_scan_table* table, const uint8_t* mac,
                                         ieee80211_scan_iterate_func fn, void* arg);
int wlan_scan_table_iterate_macaddr(wlan_if_t vap, const uint8_t* mac, ieee80211_scan_iterate_func fn, void* arg);

/* 1 when the SSID element is absent, empty or all zero. */
int ieee80211_is_hidden_ssid(const uint8_t* ssid_ie);
