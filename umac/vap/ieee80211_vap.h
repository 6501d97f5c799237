// The vap: one virtual interface of a radio, with its 22 per-vap method
// slots and the three handler tables through which other modules hear of
// vap events. The adapter's per-vap record begins with it.
#pragma once

#include <cstdarg>

#include "umac/crypto/ieee80211_crypto.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/frame/ieee80211_mgmt_rx_state.h"
#include "umac/frame/ieee80211_txrx_state.h"
#include "umac/include/ieee80211_defs.h"
#include "umac/radio/ieee80211_radio.h"

struct ieee80211_mlme_handler_table;
struct ieee80211_mlme_priv;
struct ieee80211_scan_table;
struct ieee80211_scan_entry;
struct ieee80211_aplist_config;
struct ieee80211_candidate_aplist;
struct ieee80211_vap_kel_info;
struct ieee80211_acl;
struct ieee80211_power;
struct ieee80211_pwrsave_smps;

/* iv_state_flags */
#define IEEE80211_VAP_DELETED 0x0001
#define IEEE80211_VAP_STARTED 0x0002
#define IEEE80211_VAP_ALWAYS_PAUSABLE 0x0004
#define IEEE80211_VAP_SMPS 0x0008
#define IEEE80211_VAP_READY 0x0010
#define IEEE80211_VAP_SM_BIT5 0x0020
#define IEEE80211_VAP_LISTENING IEEE80211_VAP_ALWAYS_PAUSABLE   /* listening: a scanning vap */
#define IEEE80211_VAP_STANDBY_REQ IEEE80211_VAP_SM_BIT5         /* BSS stop asked for standby */
#define IEEE80211_VAP_P2P 0x0040
#define IEEE80211_VAP_SWBMISS 0x0080
#define IEEE80211_VAP_KEEP_BEACON 0x0100
#define IEEE80211_VAP_WAPI 0x0200
#define IEEE80211_VAP_STA_OPTION 0x0400

/* iv_flags_ext2 */
#define IEEE80211_FEXT2_SPECTRUM_MGMT 0x0001
#define IEEE80211_FEXT2_BIT1 0x0002
#define IEEE80211_FEXT2_WME 0x0004
#define IEEE80211_FEXT2_APPLY_CHAN 0x0008
#define IEEE80211_FEXT2_DFS_WAIT IEEE80211_FEXT2_APPLY_CHAN     /* set only in DFS_WAIT */
#define IEEE80211_FEXT2_ERP_CHANGED 0x0010
#define IEEE80211_FEXT2_IGNORE_OTHER_CHAN_BCN 0x0080   /* beacons leaked from other channels */
#define IEEE80211_FEXT2_BIT9 0x0200
#define IEEE80211_FEXT2_RRM 0x0800
#define IEEE80211_FEXT2_BSS_TRANSITION 0x1000
#define IEEE80211_FEXT2_RADAR_CHECK 0x2000
#define IEEE80211_FEXT2_BIT14 0x4000

/* iv_flags bits; iv_flags_ext bit of a WDS vap. */
#define IEEE80211_F_SMPS 0x00000008             /* SM power save active */
#define IEEE80211_F_PRIVACY 0x00000010
#define IEEE80211_F_PS_FORCE_SLEEP 0x00000100   /* station power save forced asleep */
#define IEEE80211_F_PUREB_BASIC 0x00000020      /* 11b rates are basic in the beacon's rate set */
#define IEEE80211_F_TIM_CHANGED 0x00400000      /* the beacon update rebuilds the TIM element */
#define IEEE80211_F_HIDESSID 0x08000000         /* beacons carry an empty SSID */
/* iv_flags_ext: 11b rates only */
#define IEEE80211_FEXT_PUREB 0x01000000
#define IEEE80211_VF_BIT14 0x4000
#define IEEE80211_F_DROPUNENC 0x02000000   /* exclude unencrypted frames */
#define IEEE80211_F_COUNTERM 0x04000000    /* TKIP countermeasures active */
/* iv_flags_ext: an access point gives its stations static WEP keys of their
   own (the node's maker default-key index selects the receive key). */
#define IEEE80211_FEXT_PERSTA_WEP 0x00000010
#define IEEE80211_FEXT_QOSNULL_PM 0x00000020   /* QoS null frames carry the power-management bit */
#define IEEE80211_FEXT_SOFTAP 0x00000040      /* a plain soft AP or BT-AMP vap; a group owner clears it */
#define IEEE80211_VFEXT_WDS 0x0001

/* iv_options */
#define IEEE80211_VOPT_BSS_OPTION 0x0001     /* iv_bss_option holds the joined BSS node's option byte */
#define IEEE80211_VOPT_KEY_BSSID 0x0010      /* default keys are programmed with the BSSID */
#define IEEE80211_VOPT_AGGR_TXOP 0x0020      /* the aggressive BE row's TXOP applies */
#define IEEE80211_VOPT_STA_OPMODE 0x0040     /* an access point that alone leaves the radio in station mode */
#define IEEE80211_VOPT_EXTCAP37 0x0100       /* extended capability bit 37 */

/* iv_cryptocaps bits cleared per mode. */
#define IEEE80211_CRYPTOCAP_BIT0 0x01
#define IEEE80211_CRYPTOCAP_BIT3 0x08
#define IEEE80211_CRYPTOCAP_BIT6 0x40

/* iv_create_flags */
#define IEEE80211_CLONE_MACADDR 0x01
#define IEEE80211_CLONE_IFID1 0x20
#define IEEE80211_P2PGO_VAP 0x40
#define IEEE80211_P2PCLI_VAP 0x80

#define IEEE80211_MAX_MLME_HANDLERS 4
#define IEEE80211_MAX_MISC_HANDLERS 4
#define IEEE80211_MAX_VAP_EVENT_FNS 8
#define IEEE80211_MAX_DES_SSID 20
#define IEEE80211_NWEP_KEYS 4
#define IEEE80211_TX_CLASS_RECORDS 10

/* Vap debug categories used here. */
#define IEEE80211_MSG_POWER 18
#define IEEE80211_MSG_STATE 19
#define IEEE80211_MSG_ASSOC 23
#define IEEE80211_MSG_NODE 24
#define IEEE80211_MSG_RATE 26
#define IEEE80211_MSG_CRYPTO 28
#define IEEE80211_MSG_DEBUG 30
#define IEEE80211_MSG_MLME 31
#define IEEE80211_MSG_ANY 63

/* A vap event: the record starts with the event type. */
struct ieee80211_vap_event {
    uint32_t type;
};
typedef void (*ieee80211_vap_event_fn)(wlan_if_t vap, struct ieee80211_vap_event* event, void* arg);

/* A notification table; entries 0 (BSS channel taken away or resumed),
   3 and 4 (a cipher's MIC failure and replay) and 10 (access point stopped
   for radar detection) are called from the vap and crypto code, entry 1
   after a country change rebuilt the channel list, the others by their own
   units. */
struct ieee80211_vap_misc_handler_table {
    void (*wlan_channel_change)(void* context, struct ieee80211_chan* chan, wlan_if_t vap);
    void (*wlan_country_changed)(void* context, uint32_t value, wlan_if_t vap);
    void (*wlan_linkrate_notify)(void* context, uint32_t rx_rate, uint32_t tx_rate, wlan_if_t vap);
    void (*wlan_michael_failure)(void* context, const uint8_t* frame, uint32_t keyix);
    void (*wlan_replay_failure)(void* context, const uint8_t* frame, uint32_t keyix);
    void (*wlan_beacon_miss_indication)(void* context, wlan_if_t vap);
    void (*wlan_beacon_rssi_indication)(void* context, wlan_if_t vap);
    void (*wlan_reset_request)(void* context, wlan_if_t vap);   /* internal reset after beacon misses */
    void (*wlan_misc_entry8)(void);
    /* after every scan-table update: (context, entry or null, 1 created, vap) */
    void (*misc_scan_entry_update)(void* context, struct ieee80211_scan_entry* se, int created, wlan_if_t vap);
    void (*wlan_ap_stopped)(void* context, int reason, wlan_if_t vap);
};
static_assert(offsetof(struct ieee80211_vap_misc_handler_table, wlan_country_changed) == sizeof(void*),
              "entry 1: country changed");
static_assert(offsetof(struct ieee80211_vap_misc_handler_table, wlan_michael_failure) == 3 * sizeof(void*),
              "entry 3: MIC failure");
static_assert(offsetof(struct ieee80211_vap_misc_handler_table, wlan_linkrate_notify) == 2 * sizeof(void*));
static_assert(offsetof(struct ieee80211_vap_misc_handler_table, wlan_beacon_miss_indication) == 5 * sizeof(void*));
static_assert(offsetof(struct ieee80211_vap_misc_handler_table, wlan_reset_request) == 7 * sizeof(void*));
static_assert(offsetof(struct ieee80211_vap_misc_handler_table, misc_scan_entry_update) == 9 * sizeof(void*),
              "entry 9: scan entry updated");
static_assert(offsetof(struct ieee80211_vap_misc_handler_table, wlan_ap_stopped) == 10 * sizeof(void*),
              "entry 10: access point stopped");

/* A desired SSID. */
struct wlan_ssid_entry {
    uint32_t len;
    uint8_t ssid[32];
};

/* Protocol event counters of a vap. */
struct ieee80211_vap_counters {
    uint32_t is_rx_drop;
    uint32_t is_rx_assoc_refused;
    uint32_t is_rx_auth_refused;
    uint32_t is_rx_cipher_err;
    uint32_t is_rx_nonode_mcast;     /* group frames with no receiver on an AP without stations */
    uint32_t is_rx_rate_truncated;   /* rate sets cut to 36 */
    uint32_t is_node_alloc_fail;
    uint32_t is_node_timeout;        /* inactivity time-outs */
    uint32_t is_ps_poll_err;
    uint32_t is_ibss_merge_fail;     /* IBSS merges refused for a capability or SSID mismatch */
    /* crypto framework */
    uint32_t is_crypto_badcipher;    /* cipher id out of range */
    uint32_t is_crypto_attachfail;   /* the cipher's attach refused */
    uint32_t is_crypto_swfallback;   /* no hardware slot: software crypto */
    uint32_t is_crypto_nocipher;     /* no way to set the cipher up */
    uint32_t is_crypto_setkey_cipher;/* the cipher rejected the material */
    uint32_t is_crypto_setkey_nokey; /* key without hardware index at set time */
    uint32_t is_crypto_delkey;       /* the driver did not delete a key */
    uint32_t is_crypto_nokey;        /* frames offered to the NONE cipher */
    uint32_t is_tx_nodefkey;         /* no default transmit key */
    uint32_t is_tx_noheadroom;       /* headroom too small for the cipher header */
    uint32_t is_rx_noprivacy;        /* protected frame while privacy is off */
    /* ciphers */
    uint32_t is_tkip_sw_encrypt;     /* TKIP frames encrypted in software */
    uint32_t is_tkip_sw_mic;         /* Michael MICs computed in software */
    uint32_t is_tkip_cm_drop;        /* frames dropped during countermeasures */
    uint32_t is_ccmp_sw;             /* CCMP software encryptions and decryptions */
};

/* A statistics record of the NDIS statistics queries; the vap keeps one for
   frames whose first address is unicast ([0]) and one for group-addressed
   frames ([1]), the receive crypto counters among them. */
struct ieee80211_vap_stats {
    uint64_t ivs_tx_frames;
    uint64_t ivs_rx_frames;
    uint64_t ivs_tx_bytes;
    uint64_t ivs_rx_bytes;
    uint64_t ivs_rx_tooshort;        /* too short to carry a key id */
    uint64_t ivs_rx_nokey;           /* no usable key */
    uint64_t ivs_rx_decrypt_ok;
    uint64_t ivs_rx_wep_fail;
    uint64_t ivs_rx_tkip_icv;
    uint64_t ivs_rx_tkip_replay;
    uint64_t ivs_rx_tkip_mic;
    uint64_t ivs_rx_tkip_format;
    uint64_t ivs_rx_ccmp_replay;
    uint64_t ivs_rx_ccmp_format;
    uint64_t ivs_rx_ccmp_mic;
    uint64_t ivs_rx_wpi_replay;
    uint64_t ivs_rx_wpi_mic;
    uint64_t ivs_rx_tkip_countermeasures;   /* second MIC failure inside 60 s */
    uint64_t ivs_rx_mfp_decrypt_ok;         /* management frames decrypted under PMF */
    uint64_t ivs_rx_mfp_decrypt_fail;
};

/* The last counted TKIP MIC failure of one direction. */
struct ieee80211_mic_failure_record {
    uint16_t count;
    uint32_t time_ms;   /* low 32 bits of the millisecond clock */
};
#define IEEE80211_STATS_UCAST 0
#define IEEE80211_STATS_MCAST 1

/* One per-class record of the vap's transmit bookkeeping. */
struct ieee80211_tx_class_record {
    uint32_t txc_frames;
    uint32_t txc_bytes;
};

/* (context, event mask, first value, second value). */
typedef void (*ieee80211_vap_kel_info_cb)(void* context, uint32_t event, uint32_t first, uint32_t second);

/* The per-vap method slots in slot order: X(slot number, name). */
#define IEEE80211_VAP_METHOD_SLOTS(X) \
    X(0, iv_vap_up) X(1, iv_vap_join) X(2, iv_vap_down) X(3, iv_vap_listen) X(4, iv_vap_stopping) \
    X(5, iv_beacon_sync) X(6, iv_key_alloc) X(7, iv_key_delete) X(8, iv_key_bind_node) X(9, iv_key_set) \
    X(10, iv_key_update_begin) X(11, iv_key_update_end) X(12, iv_rx_node_set_txpower) \
    X(13, iv_reg_vap_kel_info_notify) X(14, iv_update_vap_kel_info_notify) X(15, iv_dereg_vap_kel_info_notify) \
    X(16, iv_vap_info_get) X(17, iv_vap_info_set) X(18, iv_smartant_train_control) X(19, iv_wow_get_gtk_info) \
    X(20, iv_wow_get_info) X(21, iv_node_set_tid_pair)
#define IEEE80211_VAP_NUM_METHODS 22

/* Element sources of the management frame builders, by frame type: 0 probe
   request, 1 beacon, 2 probe response, 3 (re)association request,
   4 (re)association response, 5 authentication; 6-9 unused. */
#define IEEE80211_FRAME_TYPE_PROBEREQ 0
#define IEEE80211_FRAME_TYPE_BEACON 1
#define IEEE80211_FRAME_TYPE_PROBERESP 2
#define IEEE80211_FRAME_TYPE_ASSOCREQ 3
#define IEEE80211_FRAME_TYPE_ASSOCRESP 4
#define IEEE80211_FRAME_TYPE_AUTH 5
#define IEEE80211_APP_IE_FRAME_TYPES 10
/* One element buffer of the vap (length and bytes). */
struct ieee80211_ie_buf {
    uint32_t length;
    uint8_t* ie;
    uint32_t capacity;   /* bytes allocated at ie */
};
struct ieee80211_app_ie_entry;
struct wbuf;
/* The chain of one frame type's application elements. */
struct ieee80211_app_ie_list {
    struct ieee80211_app_ie_entry* head;
    uint16_t total_len;       /* bytes */
    uint32_t changed;         /* set when the chain changed, cleared when a builder copied it */
};
/* A filter of outgoing management frames: non-zero takes the frame. */
typedef int (*ieee80211_output_filter_fn)(struct wbuf* buf, struct ieee80211_node* ni, struct wbuf* same,
                                          int force);
/* Called on each QoS null frame built: (vap, node, buffer, TID). */
typedef void (*ieee80211_qosnull_hook_fn)(struct ieee80211_vap* vap, struct ieee80211_node* ni, struct wbuf* buf,
                                          int tid);

/* Vap parameter values that only their readers elsewhere interpret. */
struct ieee80211_vap_param_store {
    uint8_t p5;                  /* 10..10000 kept in 8 bits */
    uint8_t chwidth;             /* parameter 53 */
    uint8_t extoffset;           /* parameter 54 */
    uint8_t conn_byte;           /* parameter 68 */
    uint16_t txprep16;           /* parameter 63 */
    uint32_t ie_value;           /* parameter 58 */
    uint32_t txprep32;           /* parameter 69 */
    uint32_t mcast_rate_cfg;     /* parameter 11, kbit/s; 0 by band */
    uint32_t fixed_rate2;        /* parameter 50 */
};
#define IEEE80211_COUNTRY_IE_BUF 254
/* iv_ft_options: 0x40 fast transition only once CCMP or TKIP keys (pairwise
   and group) were installed; without it, 0x2 fast transition whatever the keys. */
constexpr uint8_t IEEE80211_FT_OPT_ANY_KEYS = 0x2;
constexpr uint8_t IEEE80211_FT_OPT_KEYS_NEEDED = 0x40;
struct ieee80211_rrm;
struct ieee80211_hs_event;

/* The first received vendor-specific element whose OUI a companion watches
 * for, kept until the companion reads it (264 bytes). */
struct ieee80211_vendor_ie_capture {
    uint8_t data[255];
    uint8_t length;               /* 0: nothing captured */
    uint8_t oui[3];
    uint32_t armed;
};

struct ieee80211_vap {
    /* ---- links and identity */
    struct {
        struct ieee80211_vap* tqe_next;
        struct ieee80211_vap** tqe_prev;   /* address of the previous link; ic_lock */
    } iv_list;
    struct ieee80211_radio* iv_ic;
    uint32_t iv_unit;                      /* device-layer interface id, 0..7 */
    void* iv_ifp;                          /* OS port handle */
    void* iv_os_ctx;
    void* iv_mlme_ctx[IEEE80211_MAX_MLME_HANDLERS];                              /* iv_lock */
    const struct ieee80211_mlme_handler_table* iv_mlme_table[IEEE80211_MAX_MLME_HANDLERS];
    void* iv_misc_ctx[IEEE80211_MAX_MISC_HANDLERS];                              /* iv_lock */
    const struct ieee80211_vap_misc_handler_table* iv_misc_table[IEEE80211_MAX_MISC_HANDLERS];
    void* iv_event_arg[IEEE80211_MAX_VAP_EVENT_FNS];                             /* iv_lock */
    ieee80211_vap_event_fn iv_event_fn[IEEE80211_MAX_VAP_EVENT_FNS];
    void* iv_os_handle;
    void* iv_os_handle2;
    kdl_print_module iv_print;             /* begins with iv_debug (category mask), then iv_name */
    uint8_t iv_myaddr[IEEE80211_ADDR_LEN];
    uint8_t iv_my_hwaddr[IEEE80211_ADDR_LEN];

    /* ---- mode and flags */
    uint32_t iv_opmode;
    uint32_t iv_p2p_kind;                  /* 0 port, 1 group owner or client, 2 device */
    uint32_t iv_create_flags;
    uint32_t iv_flags;
    uint32_t iv_flags_ext;
    uint32_t iv_state_flags;               /* IEEE80211_VAP_ */
    uint32_t iv_state;                     /* vap state machine state, 0 INIT .. 9 STANDBY (5 RUN) */
    uint32_t iv_flags_ext2;                /* IEEE80211_FEXT2_ */
    uint32_t iv_caps;
    uint16_t iv_cryptocaps;
    uint32_t iv_fixed_tx_rate;             /* kbit/s */
    uint32_t iv_fixed_tx_rate_cfg;
    uint32_t iv_node_count;                /* iv_lock */
    struct ieee80211_reserved_call* iv_node_freed_call;   /* the node-freed event when no work item can be had */
    volatile int32_t iv_node_freed_pending;   /* node-freed events it has still to deliver; atomic */
    volatile int32_t iv_rx_guard;          /* atomic */
    struct ieee80211_vap_counters iv_counters;

    /* ---- lock, stations and rates */
    kdl_os_spinlock iv_lock;               /* handler tables, pause counters; saved level inside */
    kdl_os_spinlock iv_aid_lock;           /* the id bitmap's bits and the counts of associations; innermost */
    uint32_t* iv_aid_bitmap;               /* iv_aid_lock */
    uint16_t iv_max_aid;
    uint16_t iv_sta_assoc;                 /* changed under iv_aid_lock */
    uint16_t iv_sta_limit;
    struct ieee80211_node* iv_bss;
    struct ieee80211_rate_set iv_op_rates[IEEE80211_MODE_MAX];
    uint32_t iv_fixed_rate_mode;           /* non-zero with bit 0 clear: fixed legacy rate */
    uint32_t iv_fixed_rate;                /* bits 0..6 */
    uint16_t iv_def_txkey;                 /* default transmit key index, 0xFFFF none */
    struct ieee80211_crypto_key iv_nw_keys[IEEE80211_NWEP_KEYS];
    struct ieee80211_crypto_key iv_igtk;   /* integrity group key; follows the default keys */
    struct ieee80211_rsn_settings iv_rsn;  /* security settings */
    uint8_t iv_ucast_key_done;             /* a station's unicast key is installed */
    uint8_t iv_ibss_keyidx1;               /* IBSS: default keys and key id live at index 1 */
    void* iv_crypto_buf;                   /* buffer of the crypto state, freed at detach */

    /* ---- channels and SSIDs */
    uint32_t iv_cur_mode;                  /* phy mode of the BSS channel taken at a join */
    uint32_t iv_des_mode;
    uint16_t iv_des_modes;                 /* bit 0 auto */
    struct ieee80211_chan* iv_des_chan[IEEE80211_MODE_MAX];
    struct ieee80211_chan* iv_bsschan;
    /* The vap's Country element (id, length, body) and the band
       (IEEE80211_CHAN_2GHZ or _5GHZ) it was built for; 0: not built. */
    uint8_t iv_country_ie[IEEE80211_COUNTRY_IE_BUF];
    uint32_t iv_country_ie_band;
    struct ieee80211_rrm* iv_rrm;          /* radio-measurement state, between attach and detach */
    /* beacon template */
    uint8_t iv_csa_in_progress;            /* this vap's beacons carry a Channel Switch Announcement */
    uint8_t iv_chanchange_count;           /* CSA beacons sent so far */
    int32_t iv_beacon_suspend;             /* beacons suspended while non-zero */
    uint8_t* iv_beacon_copy;               /* the last beacon for the operating system (2346 bytes) */
    uint32_t iv_beacon_copy_len;
    uint32_t iv_beacon_refresh_ms;         /* when the copy was last refreshed */
    struct ieee80211_hs_listener {
        void (*handler)(wlan_if_t vap, const struct ieee80211_hs_event* event, void* arg);
        void* arg;
    } iv_hs_listeners[4];                  /* hotspot action-frame listeners; iv_lock */
    uint32_t iv_des_nssid;
    struct wlan_ssid_entry iv_des_ssid[IEEE80211_MAX_DES_SSID];
    uint16_t iv_scan_resume_idx;
    uint16_t iv_scan_requestor;            /* the vap's own scan requestor id; 0 none */
    uint8_t iv_scan_band;                  /* bands the vap may scan: 0 both, 1 2.4 GHz only, 2 5 GHz only */

    /* ---- timing and traffic */
    uint64_t iv_last_bss_rx;               /* ms */
    uint64_t iv_last_traffic;              /* ms */
    uint64_t iv_last_tx;                   /* ms */
    void* iv_pwrsave_sta;                  /* struct ieee80211_sta_power, stations only */
    uint8_t iv_dtim_period;
    uint32_t iv_bmiss_count;
    uint32_t iv_bmiss_reset;
    uint32_t iv_bmiss_max;
    uint64_t iv_last_assoc;                /* ms of the last association */
    uint8_t iv_noht_assoc;                 /* associate without HT */
    uint8_t iv_ht_override;                /* HT offered even so */
    uint64_t iv_last_beacon;               /* ms of the last beacon of the BSS */
    volatile int32_t iv_beacon_count;      /* beacons of the BSS; atomic */
    struct {
        uint8_t pending;                   /* an announced switch waits for its timer */
        struct ieee80211_node* ni;         /* the announcing node (the BSS node) */
        struct ieee80211_chan* target;
        MP_TIMER* timer;
    } iv_csa;
    uint16_t iv_keepalive_interval;        /* s */
    uint16_t iv_keepalive_countdown;       /* 15-second ticks */
    volatile int32_t iv_tx_pending;        /* atomic */
    struct ieee80211_vap_stats iv_stats[2];
    struct ieee80211_scan_table* iv_scan_table;
    struct ieee80211_aplist_config* iv_aplist_config;
    struct ieee80211_candidate_aplist* iv_candidate_aplist;
    void* iv_resmgr_priv;
    uint8_t iv_ht40_offset_mode;
    struct ieee80211_tx_class_record iv_tx_class[IEEE80211_TX_CLASS_RECORDS];

    /* ---- pause state */
    uint8_t iv_pause_flags;                /* 0x1 paused, 0x2 force-paused; iv_lock */
    uint8_t iv_pause_count;
    uint8_t iv_force_pause_count;
    kdl_os_spinlock iv_stats_lock;
    volatile int32_t iv_beacons_since_pause;
    uint16_t iv_pause_min_beacons;
    uint16_t iv_pause_min_idle_ms;
    uint32_t iv_tx_bytes;
    uint32_t iv_tx_frames;
    uint32_t iv_pause_counter_a;
    uint32_t iv_pause_counter_b;

    /* ---- power save */
    struct ieee80211_power* iv_power;              /* network-sleep count; null when its allocation failed */
    struct ieee80211_pwrsave_smps* iv_pwrsave_smps;/* stations only */
    /* Access point: the node's TIM bit follows its power-save queues. */
    void (*iv_set_tim)(struct ieee80211_node* ni, int set);
    uint8_t* iv_tim_bitmap;                /* bit aid % 8 of byte aid / 8 */
    uint16_t iv_tim_len;                   /* bytes; 0 when the allocation failed */
    uint16_t iv_ps_pending;                /* bits set in the TIM bitmap */
    uint16_t iv_ps_sta;                    /* associated stations in power save */
    uint8_t iv_uapsd;                      /* QoS info: bits 0-3 U-APSD categories, bits 5-6 Max SP Length */
    uint8_t iv_uapsd_maxsp;
    uint8_t iv_ps_state;                   /* 2-bit station power state */
    uint8_t iv_4way_done;                  /* a station's 4-way handshake completed */
    void* iv_conn_ctx;                     /* the connection's context; null while there is none */
    struct {
        uint32_t direction;                /* non-zero: the BSS's TSF is the hardware TSF minus offset */
        uint64_t offset;                   /* us */
    } iv_tsf_offset;                       /* iv_lock */

    /* ---- module links */
    struct ieee80211_acl* iv_acl;
    struct ieee80211_vap_kel_info* iv_kel_info;

    /* ---- inactivity values, in sweep rounds */
    uint8_t iv_inact_init;
    uint8_t iv_inact_auth;
    uint8_t iv_inact_run;
    uint8_t iv_inact_probe;

    /* ---- configuration copies */
    uint8_t iv_cfg_setting_c;
    uint8_t iv_cfg_setting_a;
    uint8_t iv_cfg_setting_b;
    uint8_t iv_cfg_sta_setting;
    uint32_t iv_cfg_fixed_rate;
    uint32_t iv_cfg_fixed_rate2;
    uint8_t iv_cfg_roam_threshold_a;
    uint8_t iv_cfg_roam_threshold_b;
    uint8_t iv_link_speed_snap;            /* the reported link speed is snapped to a rate of the node's PHY */
    uint8_t iv_link_state_report;          /* the station re-indicates the link state with the current rate */
    uint8_t iv_targeted_roam;              /* set while a roam to a named BSS runs */
    uint8_t iv_ft_options;                 /* IEEE80211_FT_OPT_: when a roam within the mobility domain
                                              authenticates with fast transition */
    uint16_t iv_roam_count;                /* cleared by the companion's roam command */
    struct ieee80211_vendor_ie_capture* iv_vendor_ie_capture;   /* armed by a companion; the port frees it */
    uint8_t iv_cfg_setting_d;
    uint8_t iv_wme_cfg;
    uint8_t iv_ccmp_sw_unicast_check;      /* tested by the CCMP receive path; 1 at creation */
    uint8_t iv_group_keyslot;              /* vap parameter 62: an access point's group keys get slots of their own */
    struct ieee80211_vap_param_store iv_param;  /* values kept for the parameters' readers */
    /* ---- protocol state and element inputs */
    volatile int32_t iv_in_sm;             /* 1 while the state machine handles an event; ic_state_lock */
    void* volatile iv_sm_owner;            /* the thread handling it */
    uint32_t iv_options;                   /* IEEE80211_VOPT_ */
    uint8_t iv_bss_option;                 /* the option byte taken from the BSS node (IEEE80211_VOPT_BSS_OPTION) */
    uint8_t iv_same_candidate_retries;     /* repetitions of a connect request (radio's same-candidate option) */
    uint8_t iv_uapsd_on;                   /* U-APSD on (an access point announces it) */
    uint8_t iv_wme_params_changed;         /* the beacon rewrites its WME element */
    uint8_t iv_ht40_intolerant;
    uint8_t iv_ht_width_override;          /* 0 automatic, 1 20 MHz, 2 40 MHz */
    uint8_t iv_ht_secoffset_override;      /* 0 automatic, 1 none, 2 above, 3 below */
    uint8_t iv_smps_enabled;               /* SM power save on */
    uint16_t iv_obss_trigger_interval;     /* s, 0: 300 */
    uint32_t iv_assoc_comeback_time;       /* from a Timeout Interval element */
    uint32_t iv_mgt_rate_cfg;              /* configured management rate, kbit/s; 0 by band */
    uint32_t iv_mgt_rate;                  /* kbit/s */
    /* ---- element sources of the management frames (iv_lock) */
    struct ieee80211_ie_buf iv_app_ie[IEEE80211_APP_IE_FRAME_TYPES];   /* one buffer per frame type */
    struct ieee80211_ie_buf iv_hs_ie;      /* hotspot elements */
    struct ieee80211_ie_buf iv_opt_ie;     /* optional elements handed down by the OS */
    struct ieee80211_app_ie_list iv_app_ie_list[IEEE80211_APP_IE_FRAME_TYPES];
    uint8_t iv_app_ie_changed;             /* cleared while a chain changes */
    uint8_t iv_any_bssid_override;         /* any BSSID is a candidate (the station port's directed roam) */
    uint8_t iv_security_check_off;         /* candidates are taken whatever their security */
    ieee80211_output_filter_fn iv_output_filter;
    void* iv_filter_context;               /* what the vap's filters find (ieee80211_set_filter_context) */
    ieee80211_qosnull_hook_fn iv_qosnull_hook;
    uint64_t iv_last_mgmt_tx;              /* ms */
    struct ieee80211_mic_failure_record iv_tkip_mic_failure[2];   /* per direction, as iv_stats */
    /* ---- lists the miniport's private queries read and clear */
    uint8_t iv_node_report[8][IEEE80211_ADDR_LEN];   /* addresses of the vap's nodes, collected on request */
    uint8_t iv_node_report_count;
    uint8_t iv_entry_list[100][44];
    uint8_t iv_entry_count;

    /* ---- data path */
    struct ieee80211_vap_txrx iv_dp;
    /* ---- management receive and the MLME */
    struct ieee80211_vap_mgmt_rx iv_mgmt_rx;
    struct ieee80211_mlme_priv* iv_mlme;   /* from ieee80211_mlme_vattach */

    /* ---- per-vap method slots */
    int (*iv_vap_up)(vap_t vap);
    int (*iv_vap_join)(vap_t vap);
    int (*iv_vap_down)(vap_t vap);
    int (*iv_vap_listen)(vap_t vap);
    int (*iv_vap_stopping)(vap_t vap);
    void (*iv_beacon_sync)(vap_t vap);
    uint16_t (*iv_key_alloc)(vap_t vap, struct ieee80211_crypto_key* key);
    int (*iv_key_delete)(vap_t vap, const struct ieee80211_crypto_key* key, ni_t ni);
    int (*iv_key_bind_node)(vap_t vap, struct ieee80211_crypto_key* key, const uint8_t* mac, ni_t ni);
    int (*iv_key_set)(vap_t vap, const struct ieee80211_crypto_key* key, const uint8_t* mac);
    void (*iv_key_update_begin)(vap_t vap);
    void (*iv_key_update_end)(vap_t vap);
    void (*iv_rx_node_set_txpower)(vap_t vap, uint16_t value, const uint8_t* frame);
    int (*iv_reg_vap_kel_info_notify)(vap_t vap, uint32_t mask, ieee80211_vap_kel_info_cb cb, void* context);
    int (*iv_update_vap_kel_info_notify)(vap_t vap, uint32_t mask);
    int (*iv_dereg_vap_kel_info_notify)(vap_t vap);
    int (*iv_vap_info_get)(vap_t vap, uint32_t item, uint32_t* a, uint32_t* b);
    int (*iv_vap_info_set)(vap_t vap, uint32_t item, uint32_t a, uint32_t b);
    int (*iv_smartant_train_control)(vap_t vap, uint32_t event);
    int (*iv_wow_get_gtk_info)(vap_t vap, void* record);
    int (*iv_wow_get_info)(vap_t vap, uint32_t type, void* out);
    void (*iv_node_set_tid_pair)(vap_t vap, ni_t ni, uint16_t a, uint16_t b);
};

namespace ieee80211_vap_layout {
#define IEEE80211_VAP_SLOT_OFFSET(n, name) offsetof(struct ieee80211_vap, name),
inline constexpr size_t kSlotOffsets[] = {IEEE80211_VAP_METHOD_SLOTS(IEEE80211_VAP_SLOT_OFFSET)};
#undef IEEE80211_VAP_SLOT_OFFSET
#define IEEE80211_VAP_SLOT_NUMBER(n, name) n,
inline constexpr int kSlotNumbers[] = {IEEE80211_VAP_METHOD_SLOTS(IEEE80211_VAP_SLOT_NUMBER)};
#undef IEEE80211_VAP_SLOT_NUMBER
constexpr bool slots_in_order()
{
    for (size_t i = 0; i < sizeof(kSlotNumbers) / sizeof(kSlotNumbers[0]); i++) {
        if (kSlotNumbers[i] != (int)i)
            return false;
        if (i > 0 && kSlotOffsets[i] - kSlotOffsets[i - 1] != sizeof(void*))
            return false;
    }
    return true;
}
}  // namespace ieee80211_vap_layout
static_assert(sizeof(ieee80211_vap_layout::kSlotOffsets) / sizeof(size_t) == IEEE80211_VAP_NUM_METHODS,
              "a vap has 22 method slots");
static_assert(ieee80211_vap_layout::slots_in_order(), "vap method slots in slot order");

/* ---- initialisation, late attach, teardown and free (the adapter) */
/* 1, or 0 when a module could not be attached (the vap is then torn down). */
int ieee80211_vap_init_fields(wlan_dev_t ic, wlan_if_t vap, uint32_t opmode, uint32_t p2p_kind, uint32_t flags);
int32_t ieee80211_vap_attach_late(wlan_if_t vap);
void ieee80211_vap_detach_all(wlan_if_t vap);
void ieee80211_vap_free_record(wlan_if_t vap);

/* ---- handler tables (negated status) */
int ieee80211_vap_register_mlme_events(wlan_if_t vap, void* context,
                                       const struct ieee80211_mlme_handler_table* table);
int ieee80211_vap_unregister_mlme_events(wlan_if_t vap, void* context,
                                         const struct ieee80211_mlme_handler_table* table);
int wlan_vap_register_mlme_event_handlers(wlan_if_t vap, void* context,
                                          const struct ieee80211_mlme_handler_table* table);
int wlan_vap_unregister_mlme_event_handlers(wlan_if_t vap, void* context,
                                            const struct ieee80211_mlme_handler_table* table);
int ieee80211_vap_register_misc_handler(wlan_if_t vap, void* context,
                                        const struct ieee80211_vap_misc_handler_table* table);
int ieee80211_vap_unregister_misc_handler(wlan_if_t vap, void* context,
                                          const struct ieee80211_vap_misc_handler_table* table);
int wlan_vap_register_misc_handler(wlan_if_t vap, void* context,
                                   const struct ieee80211_vap_misc_handler_table* table);
int wlan_vap_unregister_misc_handler(wlan_if_t vap, void* context,
                                     const struct ieee80211_vap_misc_handler_table* table);
int ieee80211_vap_register_event_handler(wlan_if_t vap, ieee80211_vap_event_fn fn, void* arg);
int ieee80211_vap_unregister_event_handler(wlan_if_t vap, ieee80211_vap_event_fn fn, void* arg);
void ieee80211_vap_notify_event_handlers(wlan_if_t vap, struct ieee80211_vap_event* event);
/* Copies the registered tables and their contexts under iv_lock, for calls
   made without it (a null table: a free slot). */
void ieee80211_vap_misc_snapshot(wlan_if_t vap, void* ctx[IEEE80211_MAX_MISC_HANDLERS],
                                 const struct ieee80211_vap_misc_handler_table* tables[IEEE80211_MAX_MISC_HANDLERS]);
void ieee80211_vap_mlme_snapshot(wlan_if_t vap, void* ctx[IEEE80211_MAX_MLME_HANDLERS],
                                 const struct ieee80211_mlme_handler_table* tables[IEEE80211_MAX_MLME_HANDLERS]);

/* ---- small accessors */
const char* ieee80211_opmode_to_name(uint32_t opmode);
int ieee80211_vap_match_ssid(wlan_if_t vap, const uint8_t* ssid, uint32_t len);
void ieee80211_vap_set_deleted(wlan_if_t vap);
void ieee80211_vap_clear_deleted(wlan_if_t vap);
int ieee80211_vap_in_list(wlan_if_t vap);
/* The radio's vap list, ic_lock held: append at the tail; take out and
   clear the links. */
void ieee80211_vap_list_append_locked(wlan_dev_t ic, wlan_if_t vap);
void ieee80211_vap_list_remove_locked(wlan_dev_t ic, wlan_if_t vap);
void ieee80211_vap_set_sta_flag(wlan_if_t vap);
void ieee80211_vap_set_flagext2_bit1(wlan_if_t vap);
void ieee80211_vap_wme_on(wlan_if_t vap);
void ieee80211_vap_wme_off(wlan_if_t vap);
int ieee80211_ic_has_cap(wlan_dev_t ic, uint32_t bits);
void ieee80211_vap_update_fixed_tx_rate(wlan_if_t vap);
void* ieee80211_vap_get_resmgr_priv(wlan_if_t vap);
void ieee80211_vap_set_resmgr_priv(wlan_if_t vap, void* priv);
/* State predicates (0 for a null vap). */
int ieee80211_vap_is_ready(wlan_if_t vap);
int ieee80211_vap_is_deleted(wlan_if_t vap);
int ieee80211_vap_started(wlan_if_t vap);

/* ---- numbered vap parameters */
#define IEEE80211_PARAM_WPS 15   /* the forced key-management byte (WPS in progress) */
#define IEEE80211_PARAM_GROUP_KEYSLOT 62   /* iv_group_keyslot */
uint32_t wlan_vap_param_get(wlan_if_t vap, uint32_t id);

/* ---- debug prints: format into 256 bytes, hand to the radio's
   ic_debug_print; callers test the category first. */
void ieee80211_vap_print(wlan_if_t vap, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void ieee80211_ic_print(wlan_dev_t ic, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* A state machine's print callback: the line only when the vap exists and
   the category is on. */
void ieee80211_vap_vprint_on(wlan_if_t vap, uint32_t category, const char* fmt, va_list args);
/* Prefix "vap-%d: [address]". */
void ieee80211_vap_print_mac(wlan_if_t vap, const uint8_t* mac, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* The address a discard message names: the transmitter on a station vap,
   else the receiver of a frame to or from the DS or of a PS-Poll, else the
   BSSID. frame holds at least the three-address header. */
const uint8_t* ieee80211_frame_print_addr(wlan_if_t vap, const uint8_t* frame);
/* "[vap-%d: address] discard <kind> frame " and the caller's text. */
void ieee80211_print_discarded_frame(wlan_if_t vap, const uint8_t* frame, const char* kind, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ieee80211_print_discarded_from(wlan_if_t vap, const uint8_t* mac, const char* kind, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
/* "vap-%d:  discard <kind> information element " and the caller's text. */
void ieee80211_print_discarded_ie(wlan_if_t vap, const char* kind, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* A state machine's print callback: the message when the category is on. */
void ieee80211_ic_vprint(wlan_dev_t ic, uint32_t category, const char* fmt, va_list args)
    __attribute__((format(printf, 3, 0)));
/* The state flags and the state, read from any context: callers outside the
   vap's state machine (scan requests, scan event handlers) read them while
   its transitions change them. */
static inline uint32_t ieee80211_vap_state_flags_get(const struct ieee80211_vap* vap)
{
    return __atomic_load_n(&vap->iv_state_flags, __ATOMIC_SEQ_CST);
}
static inline uint32_t ieee80211_vap_state_get(const struct ieee80211_vap* vap)
{
    return __atomic_load_n(&vap->iv_state, __ATOMIC_SEQ_CST);
}
static inline void ieee80211_vap_state_flags_set(struct ieee80211_vap* vap, uint32_t bits)
{
    __atomic_fetch_or(&vap->iv_state_flags, bits, __ATOMIC_SEQ_CST);
}
static inline void ieee80211_vap_state_flags_clear(struct ieee80211_vap* vap, uint32_t bits)
{
    __atomic_fetch_and(&vap->iv_state_flags, ~bits, __ATOMIC_SEQ_CST);
}
/* The flag word, likewise: configuration (privacy, the unencrypted drop)
   changes bits from PASSIVE while the power-save queues mark the TIM changed
   and beacon updates clear it at DISPATCH. */
static inline uint32_t ieee80211_vap_flags_get(const struct ieee80211_vap* vap)
{
    return __atomic_load_n(&vap->iv_flags, __ATOMIC_SEQ_CST);
}
static inline void ieee80211_vap_flags_set(struct ieee80211_vap* vap, uint32_t bits)
{
    __atomic_fetch_or(&vap->iv_flags, bits, __ATOMIC_SEQ_CST);
}
static inline void ieee80211_vap_flags_clear(struct ieee80211_vap* vap, uint32_t bits)
{
    __atomic_fetch_and(&vap->iv_flags, ~bits, __ATOMIC_SEQ_CST);
}
/* The stations associated with the vap, read under the id lock: stations
   join and leave from their own contexts at once. */
static inline uint16_t ieee80211_vap_assoc_count(struct ieee80211_vap* vap)
{
    kdl_os_spin_lock(&vap->iv_aid_lock);
    const uint16_t n = vap->iv_sta_assoc;
    os_spin_unlock(&vap->iv_aid_lock);
    return n;
}
/* The second extended flag word, likewise: the state machine's DFS-wait bit
   changes from whichever context posts a vap event while configuration,
   beacon updates and the channel set touch the other bits. */
static inline uint32_t ieee80211_vap_flags_ext2(const struct ieee80211_vap* vap)
{
    return __atomic_load_n(&vap->iv_flags_ext2, __ATOMIC_SEQ_CST);
}
static inline void ieee80211_vap_flags_ext2_set(struct ieee80211_vap* vap, uint32_t bits)
{
    __atomic_fetch_or(&vap->iv_flags_ext2, bits, __ATOMIC_SEQ_CST);
}
static inline void ieee80211_vap_flags_ext2_clear(struct ieee80211_vap* vap, uint32_t bits)
{
    __atomic_fetch_and(&vap->iv_flags_ext2, ~bits, __ATOMIC_SEQ_CST);
}
static inline bool ieee80211_vap_msg_on(const struct ieee80211_vap* vap, uint32_t category)
{
    return category < 64 && (__atomic_load_n(&vap->iv_print.mask[category >> 3], __ATOMIC_RELAXED) & (1u << (category & 7))) != 0;
}
static inline bool ieee80211_ic_msg_on(const struct ieee80211_radio* ic, uint32_t category)
{
    return category < 64 && (__atomic_load_n(&ic->ic_print.mask[category >> 3], __ATOMIC_RELAXED) & (1u << (category & 7))) != 0;
}
#define IEEE80211_DPRINTF(vap, category, ...)                  \
    do {                                                       \
        if (ieee80211_vap_msg_on((vap), (category)))           \
            ieee80211_vap_print((vap), __VA_ARGS__);           \
    } while (0)
#define IEEE80211_IC_DPRINTF(ic, category, ...)                \
    do {                                                       \
        if (ieee80211_ic_msg_on((ic), (category)))             \
            ieee80211_ic_print((ic), __VA_ARGS__);             \
    } while (0)
