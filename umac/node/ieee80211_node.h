// Nodes: the reference-counted record of one peer, the radio's node table,
// creation, referencing, release, lookup and iteration, and the small
// wlan_node_ accessors. The adapter's node record begins with it.
#pragma once

#include "umac/crypto/ieee80211_crypto.h"
#include "umac/include/ieee80211_defs.h"
#include "umac/node/ieee80211_node_table.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/vap/ieee80211_vap.h"

struct wbuf;

/* One power-save queue of a node. */
struct ieee80211_node_saveq_rec {
    kdl_os_spinlock nsq_lock;     /* guards the record */
    uint32_t nsq_len;             /* frames */
    uint32_t nsq_bytes;           /* sum of their packet lengths */
    struct wbuf* nsq_head;        /* oldest; chained through the buffers' next links */
    struct wbuf* nsq_tail;
    uint16_t nsq_maxlen;          /* 500 at node creation */
    uint16_t nsq_ps_null;         /* management queue only: power-management null frames queued */
};
/* The node's two power-save queues, data first. */
struct ieee80211_node_saveq {
    struct ieee80211_node_saveq_rec nsq_data;
    struct ieee80211_node_saveq_rec nsq_mgmt;
};

/* ni_flags */
#define IEEE80211_NODE_AUTH 0x00000001
#define IEEE80211_NODE_QOS 0x00000002
#define IEEE80211_NODE_ERP 0x00000004
#define IEEE80211_NODE_HT 0x00000008
#define IEEE80211_NODE_UAPSD 0x00000040
#define IEEE80211_NODE_MAKER 0x00000200          /* maker element seen */
#define IEEE80211_NODE_MAKER_CAP0 0x00000400
#define IEEE80211_NODE_MAKER_CAP2 0x00080000
#define IEEE80211_NODE_PWR_MGT 0x00000010   /* the peer is in power save */
#define IEEE80211_NODE_NOHT 0x00001000
#define IEEE80211_NODE_WEPTKIPAGGR 0x00002000
#define IEEE80211_NODE_WEPTKIP 0x00004000
#define IEEE80211_NODE_TEMP 0x00008000
#define IEEE80211_NODE_40_INTOLERANT_EVAL 0x00020000
#define IEEE80211_NODE_PAUSED 0x00040000
#define IEEE80211_NODE_BTAMP 0x02000000
/* U-APSD receive bookkeeping of the adapter */
#define IEEE80211_NODE_UAPSD_SLEEP 0x00000080     /* asleep as the U-APSD receive side sees it */
#define IEEE80211_NODE_UAPSD_SP 0x00000100        /* a U-APSD service period runs */
#define IEEE80211_NODE_LMAC_PAUSED 0x00800000     /* traffic paused in the device layer */

#define IEEE80211_NODE_DEFKEY_NONE 0x7FFF
/* ni_qos_flags: the BSS advertises U-APSD. */
#define IEEE80211_NODE_C_UAPSD 0x0004
#define IEEE80211_NODE_AID(ni) ((ni)->ni_associd & 0x3FFF)
#define IEEE80211_SEQ_SLOTS 18
#define IEEE80211_ESSID_LEN 32
#define IEEE80211_NODE_ITER_MAX 128
#define IEEE80211_IBSS_NOT_JOINED 1
#define IEEE80211_IBSS_JOINED 2

/* Kinds of ieee80211_vap_iterate_nodes. */
#define IEEE80211_NODE_ITER_ASSOC 0x1
#define IEEE80211_NODE_ITER_UNASSOC 0x2

struct ieee80211_node {
    /* ---- links; st_lock */
    struct {
        struct ieee80211_node* tqe_next;
        struct ieee80211_node** tqe_prev;
    } ni_list;
    struct {
        struct ieee80211_node* le_next;
        struct ieee80211_node** le_prev;
    } ni_hash;
    struct ieee80211_station_table* ni_table;   /* null: temporary or removed */

    /* ---- owners */
    struct ieee80211_vap* ni_vap;
    struct ieee80211_radio* ni_ic;
    struct ieee80211_node* ni_bss_node;         /* itself (no reference) or a referenced BSS node */

    kdl_os_spinlock ni_lock;                    /* association bookkeeping, ni_ext_flags */
    volatile int32_t ni_refcnt;                 /* locked atomic add only */
    uint8_t ni_authmode;
    uint32_t ni_flags;                          /* IEEE80211_NODE_ */
    uint8_t ni_option;                          /* the BSS node's option byte, handed to its station vap at the join */
    uint8_t ni_maker_caps;
    uint16_t ni_maker_defkey;                   /* 0x7FFF none */
    uint16_t ni_associd;                        /* 0xC000 | AID, 0 not associated */
    uint32_t ni_scangen;
    uint64_t ni_assoc_time;                     /* cleared with ni_associd */
    uint16_t ni_peer_value2;                    /* the OS's Wi-Fi Direct status for the association */
    uint8_t p2p_peer;                        /* its last (re)association request carried a P2P element */
    uint16_t ni_txpower;
    uint64_t ni_counters[4];
    uint8_t* ni_challenge;                      /* 128-byte shared-key challenge */
    uint8_t* ni_security_ie;
    uint8_t* ni_wps_ie;
    uint8_t ni_country[3];
    uint8_t* ni_maker_ie;
    uint8_t* ni_wme_ie;
    uint16_t ni_rxseqs[IEEE80211_SEQ_SLOTS];    /* last received, 0xFFFF none */
    uint16_t ni_rxseqs_dup[IEEE80211_SEQ_SLOTS];
    /* The transmitter of each slot's last frame: senders without a node of
       their own share the BSS node, and one's retry is no duplicate of
       another's frame. */
    uint8_t ni_rxseqs_ta[IEEE80211_SEQ_SLOTS][IEEE80211_ADDR_LEN];
    volatile int32_t ni_xchg_word;              /* reset by locked exchange at creation */
    struct wbuf* ni_rxfrag;                     /* partial frame under reassembly */
    struct ieee80211_security_settings ni_rsn;  /* the peer's; a clone copies the BSS node's */
    uint8_t ni_ucast_keyid;                     /* key id of the unicast key (WAPI) */
    uint32_t ni_rx_noprivacy;                   /* protected frames while privacy was off */
    uint64_t ni_key_replay;                     /* replay counter taken back from wake-on-wireless */
    struct ieee80211_crypto_key ni_ucastkey;
    struct ieee80211_crypto_key ni_fallbackkey;
    struct ieee80211_crypto_key ni_persta_keys[IEEE80211_NWEP_KEYS];
    uint32_t ni_assoc_state;                    /* cleared by the cleanup */
    uint16_t ni_htcap;
    uint32_t ni_chwidth;                        /* 0 20 MHz, 1 40 MHz */
    uint64_t ni_last_seen;                      /* ms */
    uint8_t ni_maker_rxdelim;
    uint16_t ni_inact;                          /* sweep rounds left */
    uint16_t ni_inact_reload;
    uint8_t ni_rssi;
    uint8_t ni_macaddr[IEEE80211_ADDR_LEN];     /* hash key */
    uint8_t ni_bssid[IEEE80211_ADDR_LEN];
    uint64_t ni_tstamp;                         /* TSF of the last beacon */
    uint16_t ni_intval;                         /* TU */
    uint16_t ni_capinfo;
    uint16_t ni_qos_flags;
    uint8_t ni_esslen;
    uint8_t ni_essid[IEEE80211_ESSID_LEN + 1];
    struct ieee80211_rate_set ni_rates;
    struct ieee80211_rate_set ni_htrates;
    struct ieee80211_chan* ni_chan;
    struct ieee80211_node_txrx ni_dp;          /* data path */
    uint8_t ni_erp;
    uint16_t ni_lintval;
    uint8_t ni_minrate;
    uint16_t ni_pause_count;                    /* ni_lock */
    struct ieee80211_node_saveq ni_saveq;       /* power-save queues */
    uint32_t ni_ps_overflow_drops;              /* frames dropped on a full power-save queue */
    uint32_t ni_ps_age_discards;                /* frames discarded by power-save ageing */
    uint8_t ni_ibss_state;                      /* 1 not joined, 2 joined */
    uint8_t ni_streams;                         /* spatial streams of the peer's HT rates */
    uint8_t ni_dtim_period;                     /* from the last TIM element */
    uint8_t ni_dtim_count;
    /* U-APSD settings of an associated station */
    uint8_t ni_uapsd;                           /* QoS-information byte */
    uint8_t ni_uapsd_maxsp;                     /* frames per service period, 100 all */
    uint8_t ni_uapsd_trigena[4];                /* by access category */
    uint8_t ni_uapsd_delivena[4];
    uint16_t ni_uapsd_last_trigseq[4];          /* sequence control of the last trigger per AC, 0xFFFF none */
    int16_t ni_lmac_pause_count;                /* pauses forwarded to the device layer */
    struct {
        uint32_t triggers;
        uint32_t dup_triggers;
        uint32_t ignored_triggers;
        uint32_t wakes;
        uint32_t sleeps;
        uint32_t eosp_sent;
    } ni_uapsd_stats;
    /* HT values of the peer */
    uint8_t ni_htcap_known;                     /* ni_htcap was taken from an element */
    uint8_t ni_smps_field;                      /* SM power-save field (bits 2-3 of ni_htcap) */
    uint8_t ni_smps_mode;                       /* 1 disabled, 2 static, 4 dynamic */
    uint32_t ni_maxampdu;                       /* bytes */
    uint8_t ni_mpdudensity;                     /* us */
    int8_t ni_htoffset;                         /* secondary channel: +1, -1, 0 */
    uint8_t ni_htop_bits;                       /* OBSS non-HT (0x10), 0x08, non-greenfield (0x04) */
    uint8_t ni_csa_count;                       /* count of the last channel-switch announcement */
    uint64_t ni_join_ticks;                     /* tick count when a station's join started */
    uint64_t ni_join_to_assoc_ticks;            /* ticks from the join to the association */
    /* access point bookkeeping */
    uint16_t ni_assocstatus;                    /* the owner's verdict on a pending (re)association */
    uint8_t ni_smps_update;                     /* pending SM power-save update: 0x1 off, 0x2 static, 0x4 dynamic, 0x8 rate change */
    uint32_t ni_assocresp_ok;                   /* (re)association responses with status 0 */
    uint32_t ni_assocresp_fail;                 /* with another status */
    uint8_t ni_ibss_ticks;                      /* ad hoc watchdog rounds while new */
    uint32_t ni_ext_flags;                      /* ni_lock; last field */
};

/* ---- table and life cycle */
void ieee80211_station_table_attach(wlan_dev_t ic);
void ieee80211_station_table_detach(wlan_dev_t ic);
void ieee80211_node_table_init(wlan_dev_t ic, struct ieee80211_station_table* nt, const char* name);
struct ieee80211_node* ieee80211_alloc_node(struct ieee80211_station_table* nt, wlan_if_t vap,
                                            const uint8_t* macaddr);
struct ieee80211_node* ieee80211_node_addref(struct ieee80211_node* ni);
void ieee80211_node_unref(struct ieee80211_node* ni);
/* Unlinks the node; the caller holds st_lock exclusive. Returns the node when
   it was in the table: the table's reference is then the caller's, dropped
   after st_lock is released. Null otherwise. */
struct ieee80211_node* ieee80211_node_reclaim(struct ieee80211_station_table* nt, struct ieee80211_node* ni);
void ieee80211_node_table_reset(struct ieee80211_station_table* nt, wlan_if_t vap);
int ieee80211_sta_leave(struct ieee80211_node* ni);
struct ieee80211_node* ieee80211_node_clone_bss(wlan_if_t vap, const uint8_t* macaddr);
struct ieee80211_node* ieee80211_vap_get_bss_node_ref(wlan_if_t vap);
/* Takes the vap's BSS node out of the table, also once the vap is marked
   deleted; 1 when it was in the table. */
int ieee80211_node_remove_bss(wlan_if_t vap);
void ieee80211_node_set_bss_channel(struct ieee80211_node* ni);
/* A new node's six keys reset to NONE, no maker default key, not joined. */
void ieee80211_node_reset_keys(wlan_if_t vap, struct ieee80211_node* ni);

/* ---- defaults of the radio's node slots */
struct ieee80211_node* ieee80211_node_alloc_default(struct ieee80211_station_table* nt, wlan_if_t vap, int tmp);
void ieee80211_node_free_default(struct ieee80211_node* ni);
void ieee80211_node_cleanup_default(struct ieee80211_node* ni);
int8_t ieee80211_node_rssi_default(struct ieee80211_node* ni, uint8_t chain, uint8_t flags);

/* ---- lookup: the node with one new reference, or null */
struct ieee80211_node* ieee80211_node_lookup(struct ieee80211_station_table* nt, const uint8_t* macaddr);
struct ieee80211_node* ieee80211_node_lookup_locked(struct ieee80211_station_table* nt, const uint8_t* macaddr);
/* frame: an 802.11 header of at least the address it is keyed by. */
struct ieee80211_node* ieee80211_node_lookup_rx(wlan_dev_t ic, const uint8_t* frame);
struct ieee80211_node* ieee80211_node_lookup_rx_locked(wlan_dev_t ic, const uint8_t* frame);
struct ieee80211_node* ieee80211_node_for_rx(wlan_if_t vap, const uint8_t* addr);

/* ---- iteration */
typedef void (*ieee80211_node_iter_fn)(void* arg, struct ieee80211_node* ni);
void ieee80211_for_each_node(wlan_dev_t ic, ieee80211_node_iter_fn fn, void* arg);
uint32_t ieee80211_vap_iterate_nodes(wlan_if_t vap, ieee80211_node_iter_fn fn, void* arg, uint32_t kind);
uint32_t ieee80211_vap_for_each_node(wlan_if_t vap, ieee80211_node_iter_fn fn, void* arg);
uint32_t ieee80211_vap_for_each_node_mode3(wlan_if_t vap, ieee80211_node_iter_fn fn, void* arg);

/* Frees an association id of the vap's bitmap (0 and ids past it: nothing). */
void ieee80211_node_aid_clear(wlan_if_t vap, uint16_t associd);

/* ---- authorization */
void ieee80211_node_set_authorized(struct ieee80211_node* ni);
void ieee80211_node_unauthorize(struct ieee80211_node* ni);

/* ---- wlan_node_ interface (negated status) */
int wlan_node_set_ext_flags(wlan_if_t vap, const uint8_t* mac, uint32_t bits);
int wlan_node_clear_ext_flags(wlan_if_t vap, const uint8_t* mac, uint32_t bits);
int wlan_node_get_ext_flags(wlan_if_t vap, const uint8_t* mac, uint32_t* out);
int wlan_node_set_txparams(wlan_if_t vap, const uint8_t* mac, uint16_t first, uint16_t second);
int wlan_node_get_txparam(wlan_if_t vap, const uint8_t* mac);
void wlan_node_set_txpower(wlan_if_t vap, uint16_t value, const uint8_t* mac);
struct ieee80211_chan* wlan_node_get_chan(wlan_node_t ni);
uint16_t wlan_node_get_capinfo(wlan_node_t ni);
int wlan_node_has_cap(wlan_node_t ni, uint16_t mask);
int wlan_node_get_rssi(wlan_node_t ni, int8_t out[8], int type);

/* ---- association bookkeeping and HT tests */
/* A temporary node (not in the table) with the caller's reference, or null. */
struct ieee80211_node* ieee80211_node_alloc_temp(wlan_if_t vap, const uint8_t* macaddr);
/* The node announced 40 MHz and the radio supports it. */
int ieee80211_node_ht40_capable(struct ieee80211_node* ni);

/* ---- tests and small helpers */
int ieee80211_ic_extcap_test(wlan_dev_t ic, uint32_t mask);
int ieee80211_node_weptkip_aggr_capable(struct ieee80211_node* ni);
int ieee80211_ic_flagext_bit0(wlan_dev_t ic);
int ieee80211_ic_flagext_bit4(wlan_dev_t ic);
int ieee80211_ic_flagext_bit6(wlan_dev_t ic);
void ieee80211_node_set_txpower(struct ieee80211_node* ni, uint16_t value);
/* "xx:xx:xx:xx:xx:xx" in storage of the call's own. */
os_mac_text ieee80211_mac_to_text(const uint8_t* mac);
