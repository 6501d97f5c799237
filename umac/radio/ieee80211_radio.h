// The protocol layer's radio record: every vap, node, channel, rate set and
// protocol module of an adapter hangs off it, and every request of the
// protocol layer to the device layer goes through its 135 method slots.
// The adapter's radio record begins with it.
#pragma once

#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_txrx_state.h"
#include "umac/include/ieee80211_defs.h"
#include "umac/node/ieee80211_node_table.h"
#include "umac/rates/ieee80211_rates.h"

struct ieee80211_scanner;
struct ieee80211_scan_table;
struct ieee80211_resmgr;
struct ieee80211_tsftimer_mgr;
struct ieee80211_notify_tx_bcn_mgr;
struct ieee80211_cipher_template;

/* Vap operating modes (iv_opmode, ic_opmode). */
enum ieee80211_opmode {
    IEEE80211_M_IBSS = 0,
    IEEE80211_M_STA = 1,
    IEEE80211_M_WDS = 2,
    IEEE80211_M_AHDEMO = 3,
    IEEE80211_M_HOSTAP = 6,
    IEEE80211_M_MONITOR = 8,
    IEEE80211_M_BTAMP = 9,
    IEEE80211_M_ANY = 255,
};

/* ic_flags */
#define IEEE80211_F_SHSLOT 0x00000400
#define IEEE80211_F_PMGTON 0x00000800         /* station power management on */
#define IEEE80211_F_SHPREAMBLE 0x00040000     /* short preamble in use */
#define IEEE80211_F_USEPROT 0x00100000
#define IEEE80211_F_USEBARKER 0x00200000      /* long preamble required */
#define IEEE80211_F_HT_IBSS 0x00000020         /* HT allowed on ad hoc vaps */
#define IEEE80211_F_FLAG_BIT30 0x40000000
#define IEEE80211_F_CHANSWITCH 0x80000000     /* a channel switch is announced in the beacons */
/* ic_flags_ext */
#define IEEE80211_FEXT_BIT1 0x00000002
#define IEEE80211_FEXT_COUNTRY_IE IEEE80211_FEXT_BIT1   /* frames carry the Country element */
#define IEEE80211_FEXT_COUNTRY_SET 0x00002000     /* the country was set explicitly */
#define IEEE80211_FEXT_COUNTRY_REAPPLY 0x00008000 /* the next unconditional set applies the country again */
#define IEEE80211_FEXT_BIT7 0x00000080
#define IEEE80211_FEXT_HTASSOC 0x00020000     /* associated stations may use HT */
#define IEEE80211_FEXT_NO_COUNTRY_IE 0x00400000
#define IEEE80211_FEXT_BIT23 0x00800000
#define IEEE80211_FEXT_BIT26 0x04000000

/* ic_feature_flags */
#define IEEE80211_FEAT_HT_WEP_TKIP 0x001
#define IEEE80211_FEAT_NONHT_AP 0x002       /* a non-HT access point overlaps: HT protection */
#define IEEE80211_FEAT_DEVPARAM9 0x004
#define IEEE80211_FEAT_SPECTRUM_MGMT 0x008
#define IEEE80211_FEAT_IBSS_HT20 0x010
#define IEEE80211_FEAT_IBSS_HT40 0x020
#define IEEE80211_FEAT_IBSS_HT_EXT 0x040
#define IEEE80211_FEAT_KEEP_COUNTRY 0x080
#define IEEE80211_FEAT_P2P 0x100
#define IEEE80211_FEAT_SLEEP_KEEP_OPEN 0x200
#define IEEE80211_FEAT_BEACON_UPDATES_IES 0x400
#define IEEE80211_FEAT_CSA_CHANSWITCH 0x800

/* ic_caps: operating-mode bits a vap takes for its own mode, and WME. */
#define IEEE80211_C_HTCAP_PROBEREQ 0x00000010  /* HT Capabilities in probe requests */
#define IEEE80211_C_IBSS 0x00000100
#define IEEE80211_C_PMGT 0x00000200           /* power management supported */
#define IEEE80211_C_SHSLOT 0x00004000
#define IEEE80211_C_SHPREAMBLE 0x00008000
#define IEEE80211_C_HOSTAP 0x00000400
#define IEEE80211_C_AHDEMO 0x00000800
#define IEEE80211_C_MONITOR 0x00010000
#define IEEE80211_C_WME 0x04000000
#define IEEE80211_C_WDS 0x08000000
#define IEEE80211_C_BIT29 0x20000000
#define IEEE80211_C_OPMODE (IEEE80211_C_IBSS | IEEE80211_C_HOSTAP | IEEE80211_C_AHDEMO | IEEE80211_C_MONITOR)

/* ic_protmode */
#define IEEE80211_PROT_NONE 0
#define IEEE80211_PROT_CTSONLY 1
#define IEEE80211_PROT_RTSCTS 2

#define IEEE80211_INACT_WAIT_MS 15000      /* inactivity timer period */
#define IEEE80211_DEFRAG_AGE_MS 1000
#define IEEE80211_MAX_VAP_EVENT_HANDLERS 4  /* radio's device event handlers */
#define IEEE80211_FOR_EACH_VAP_MAX 8        /* vap snapshot of wlan_for_each_vap */
#define IEEE80211_DEV_EVENT_VAP_DELETED 3

/* The protocol layer's group of registry parameters (188 bytes), filled by
   the miniport's registry table and copied whole into the radio at attach.
   Only the members below are the protocol layer's; rp_other holds the
   members the miniport keeps between them. */
struct ieee80211_reg_params {
    uint8_t rp_vap_setting_a;
    uint8_t rp_vap_setting_b;
    uint8_t rp_sta_setting;
    uint32_t rp_fixed_rate;
    uint32_t rp_fixed_rate2;
    uint16_t rp_ps_param_a;
    uint16_t rp_ps_param_b;
    uint16_t rp_ps_param_c;
    uint32_t rp_ps_param_d;
    uint32_t rp_ps_param_e;
    uint32_t rp_ps_param_f;
    uint8_t rp_vap_setting_c;
    uint8_t rp_no_country_ie;
    uint8_t rp_keep_country;
    uint8_t rp_ic_flags_ext_bit26;
    uint8_t rp_cwm_mode;
    uint8_t rp_cwm_extoffset;
    uint8_t rp_cwm_extprotmode;
    uint8_t rp_cwm_extprotspacing;
    uint8_t rp_ht40_2g;
    uint8_t rp_cwm_enable;
    uint8_t rp_cwm_extbusythreshold;
    uint8_t rp_reg_flags;
    uint8_t rp_wme;
    uint8_t rp_ps_param_h;
    uint8_t rp_uapsd_vo;
    uint8_t rp_uapsd_vi;
    uint8_t rp_uapsd_bk;
    uint8_t rp_uapsd_be;
    uint8_t rp_ht_wep_tkip;
    uint8_t rp_ps_param_g;
    uint8_t rp_roam_threshold_a;
    uint8_t rp_roam_threshold_b;
    uint8_t rp_ibss_ht20;
    uint8_t rp_ibss_ht40;
    uint8_t rp_ibss_ht_ext;
    uint8_t rp_default_chan_mode;
    uint8_t rp_ic_flags_bit30;
    uint8_t rp_sleep_keep_open;
    uint32_t rp_p2p_client_bmiss_max;
    uint32_t rp_passive_scan_ok;
    uint8_t rp_vap_setting_d;
    uint8_t rp_hotspot;
    uint8_t rp_wmm_ac;
    uint8_t rp_rrm;
    uint8_t rp_ft;
    uint8_t rp_tsf2_timer;
    uint8_t rp_p2p_macaddr;     /* 0: MAC-address slot 1 is the Wi-Fi Direct device address */
    uint8_t rp_short_preamble;  /* non-zero: the radio announces short preamble (ic_caps 0x8000) */
    uint8_t rp_vo_aifsn1;       /* non-zero: the voice queue runs with AIFSN 1 */
    uint8_t rp_other[108];
    uint8_t rp_ht_membership;   /* registry byte 185 */
    uint8_t rp_reserved[2];
};
static_assert(offsetof(struct ieee80211_reg_params, rp_fixed_rate) == 4, "registry group layout");
static_assert(offsetof(struct ieee80211_reg_params, rp_p2p_client_bmiss_max) == 60, "registry group layout");
static_assert(offsetof(struct ieee80211_reg_params, rp_ht_membership) == 185, "rp_ht_membership is byte 185");
static_assert(sizeof(struct ieee80211_reg_params) == 188, "the registry group is 188 bytes");

/* Per-phy-mode statistics, filled by the adapter's statistics method from
   the device's record of the mode; 64-bit counters by number. */
enum : uint32_t {
    IEEE80211_MS_TX_FRAMES = 0,
    IEEE80211_MS_TX_MCAST = 1,
    IEEE80211_MS_TX_FRAGMENTS = 2,
    IEEE80211_MS_TX_FAILED = 3,          /* the transmit errors */
    IEEE80211_MS_TX_RETRIES = 4,
    IEEE80211_MS_TX_MULTI_RETRIES = 5,
    IEEE80211_MS_TX_LIFETIME = 6,
    IEEE80211_MS_RX_FRAMES = 7,
    IEEE80211_MS_RX_MCAST = 8,
    IEEE80211_MS_RX_FRAGMENTS = 9,
    IEEE80211_MS_RX_LIFETIME = 10,
    IEEE80211_MS_RX_DUPLICATES = 11,
    IEEE80211_MS_RX_ERRORS = 12,
    IEEE80211_MS_RX_PROMISC = 13,
    IEEE80211_MS_RX_PROMISC_FRAGMENTS = 14,
    IEEE80211_MS_RTS_SUCCESS = 15,
    IEEE80211_MS_RTS_FAILURES = 16,
    IEEE80211_MS_ACK_FAILURES = 17,
    IEEE80211_MS_FCS_ERRORS = 18,
    IEEE80211_MS_COUNT = 21,
};
struct ieee80211_mode_stats {
    uint64_t ims_counter[IEEE80211_MS_COUNT];
};

/* WME parameters of one access category. */
struct ieee80211_wme_ac_params {
    uint8_t wmep_acm;
    uint8_t wmep_aifsn;
    uint8_t wmep_logcwmin;
    uint8_t wmep_logcwmax;
    uint16_t wmep_txop_limit;   /* 32 us units */
    uint8_t wmep_noack_policy;  /* frames of the category go without acknowledgement */
};

/* The radio's WME state; its apply method is slot 0, which follows it. */
struct ieee80211_wme_state {
    uint32_t wme_flags;                                 /* bit 0: aggressive mode allowed */
    uint32_t wme_burst_time;                            /* TU */
    uint8_t wme_rx_param_count;
    struct ieee80211_wme_ac_params wme_chan_params[4];  /* indexed by access category: 0 BE, 1 BK, 2 VI, 3 VO */
    struct ieee80211_wme_ac_params wme_bss_params[4];
    struct ieee80211_wme_ac_params wme_cur_chan_params[4];  /* what the hardware queues run with */
    uint8_t wme_bss_param_count;
    struct ieee80211_wme_ac_params wme_cur_bss_params[4];
};

/* The current country as the device layer reports it. */
struct ieee80211_country_info {
    uint16_t cc_code;
    char cc_iso[3];
};

#define IEEE80211_ISONAME_MAX 10
/* What the country unit keeps beside the device's current country. */
struct ieee80211_country_state {
    char cs_ie_str[3];          /* country string of the Country element; all 0: none set */
    uint8_t cs_option;          /* 802.11d option byte, set only while 802.11d is on */
    uint16_t cs_regdomain;
    uint8_t cs_isoname_len;     /* as the device's channel-list set-up reported it */
    uint8_t cs_isoname[IEEE80211_ISONAME_MAX];
};

/* Operating-system handlers of the radio; entry 0 is called by the
   adapter's OS notification. */
struct ieee80211_os_handler_table {
    void (*os_handler)(void* osdev, void* value, uint32_t value2);
    void (*os_notify)(void* osdev, void* value, uint32_t value2);
};

/* A device event handler table, registered by the miniport; entry 0 is
   called as (context, radio, OS port handle, event). */
struct ieee80211_device_event_table {
    void (*wlan_dev_event)(void* context, wlan_dev_t ic, void* os_port, int event);
};

/* Callbacks of a generic hardware timer. */
typedef int (*ieee80211_hwtimer_fn)(void* arg);
/* The beacon-transmitted callback: (argument, id, value). */
typedef void (*ieee80211_tx_bcn_fn)(void* arg, uint32_t id, uint32_t value);

/* The method slots, in slot order: X(slot number, name). Slot 0 lies among
   the fields; slots 1 to 134 close the record, interrupted by ic_addba_mode
   (after 35) and ic_hwmfp_config (after 109). */
#define IEEE80211_RADIO_METHOD_SLOTS(X) \
    X(0, ic_wme_apply_params) X(1, ic_vap_create) X(2, ic_vap_delete) X(3, ic_vap_alloc_macaddr) \
    X(4, ic_vap_free_macaddr) X(5, ic_tx_mgt_send) X(6, ic_open) X(7, ic_reset_start) X(8, ic_reset) \
    X(9, ic_reset_end) X(10, ic_set_macaddr) X(11, ic_get_current_country) X(12, ic_set_country) \
    X(13, ic_set_regdomain) X(14, ic_set_quiet_ie) X(15, ic_set_quiet_voe) X(16, ic_find_countrycode) \
    X(17, ic_updateslot) X(18, ic_node_assoc_init) X(19, ic_beacon_rx_notify) X(20, ic_node_attach) \
    X(21, ic_node_detach) X(22, ic_node_cleanup) X(23, ic_get_noderssi) X(24, ic_get_node_rate_by_type) \
    X(25, ic_scan_start) X(26, ic_scan_end) X(27, ic_led_scan_start) X(28, ic_led_scan_end) \
    X(29, ic_set_channel) X(30, ic_pwrsave_set_state) X(31, ic_set_protection_mode) X(32, ic_txq_depth) \
    X(33, ic_txq_depth_ac) X(34, ic_freq_to_ieee) X(35, ic_chwidth_change) X(36, ic_set_ampdu_params) \
    X(37, ic_set_weptkip_rxdelim) X(38, ic_ba_request_setup) X(39, ic_ba_response_setup) \
    X(40, ic_addba_requestprocess) X(41, ic_ba_response_process) X(42, ic_ba_clear_all) \
    X(43, ic_delba_receive) X(44, ic_ba_start_session) X(45, ic_ba_teardown_session) X(46, ic_ba_get_status) \
    X(47, ic_ba_set_response_status) X(48, ic_ba_clear_response_status) X(49, ic_sm_pwrsave_update) \
    X(50, ic_node_ps_update) X(51, ic_node_sched_tx) X(52, ic_node_queued_count) X(53, ic_get_chan_noise) \
    X(54, ic_get_chain_noise_floor) X(55, ic_vap_config) X(56, ic_get_mib_cycle_counts) \
    X(57, ic_clear_mib_counters) X(58, ic_get_mib_macstats) X(59, ic_rate_node_query) X(60, ic_gettsf32) \
    X(61, ic_gettsf2_32) X(62, ic_gettsf64) X(63, ic_gettsf2_64) X(64, ic_set_txpower_limit) \
    X(65, ic_get_5g_band_class) X(66, ic_rate_node_setup) X(67, ic_apply_rx_filter) \
    X(68, ic_get_customer_data) X(69, ic_get_mode_timing) X(70, ic_get_cur_rssi) X(71, ic_set_swretrystate) \
    X(72, ic_get_caps) X(73, ic_set_green_ap_ps) X(74, ic_get_green_ap_ps) X(75, ic_set_device_param11) \
    X(76, ic_get_device_param11) X(77, ic_set_device_param12) X(78, ic_get_device_param12) \
    X(79, ic_get_min_cca_pwr) X(80, ic_get_vow_stats) X(81, ic_update_mode_stats) X(82, ic_clear_stats) \
    X(83, ic_debug_print) X(84, ic_set_chainmask) X(85, ic_beacon_sync_pending) X(86, ic_cwm_switch_to40) \
    X(87, ic_cwm_switch_to20) X(88, ic_cwm_get_extprotmode) X(89, ic_cwm_get_extprotspacing) \
    X(90, ic_cwm_get_mode) X(91, ic_cwm_get_width) X(92, ic_cwm_get_enable) \
    X(93, ic_cwm_get_extbusythreshold) X(94, ic_cwm_get_extoffset) X(95, ic_cwm_set_extprotmode) \
    X(96, ic_cwm_set_extprotspacing) X(97, ic_cwm_set_enable) X(98, ic_cwm_set_extoffset) \
    X(99, ic_cwm_set_extbusythreshold) X(100, ic_cwm_set_mode) X(101, ic_cwm_set_width) \
    X(102, ic_hwtimer_alloc) X(103, ic_hwtimer_free) X(104, ic_hwtimer_start) X(105, ic_hwtimer_stop) \
    X(106, ic_bt_coex_get_info) X(107, ic_bt_coex_event) X(108, ic_get_hwmfpsupport) X(109, ic_set_hal_bool) \
    X(110, ic_set_hwmfpsupport) X(111, ic_node_get_txrate) X(112, ic_get_ctl_chan_duty_cycle) \
    X(113, ic_get_ext_chan_duty_cycle) X(114, ic_spectral_start_scan) X(115, ic_spectral_stop_scan) \
    X(116, ic_scan_antdiv_suspend) X(117, ic_scan_antdiv_resume) X(118, ic_get_ctl_by_country) \
    X(119, ic_reg_notify_tx_bcn) X(120, ic_dereg_notify_tx_bcn) X(121, ic_vap_lmac_pause_control) \
    X(122, ic_vap_nodes_pause_control) X(123, ic_vap_pause_control) X(124, ic_update_rx_rifs) \
    X(125, ic_get_hwbeaconproc_active) X(126, ic_get_hwbeaconproc_flag) \
    X(127, ic_hw_beacon_rssi_threshold_enable) X(128, ic_hw_beacon_rssi_threshold_disable) \
    X(129, ic_get_current_channel) X(130, ic_ocs_control) X(131, ic_check_channel) \
    X(132, ic_set_rx_mitigation_value) X(133, ic_set_rx_mitigation_flag) X(134, ic_get_beacon_interval)

#define IEEE80211_RADIO_NUM_METHODS 135

typedef struct ieee80211_radio* ic_t;
typedef struct ieee80211_node* ni_t;
typedef struct ieee80211_vap* vap_t;

struct ieee80211_radio {
    /* ---- identity, links and locks */
    void* ic_osdev;                                      /* OS device record; owns allocations and timers */
    struct ieee80211_scanner* ic_scanner;
    struct ieee80211_scan_table* ic_scan_table_state;    /* null: no radio-level table */
    struct ieee80211_scan_table* ic_reserved_scan_table; /* kept for the next vap */
    uint32_t ic_keep_scan_table;
    kdl_os_spinlock ic_lock;        /* ic_vaps membership, event-handler slots; saved level inside */
    kdl_os_spinlock ic_state_lock;  /* held by the vap state machine per event */
    kdl_os_spinlock ic_sta_count_lock;  /* the associated-station counts; nothing taken inside */
    struct {
        struct ieee80211_vap* tqh_first;
        struct ieee80211_vap** tqh_last;  /* address of the last vap's next link; ic_lock */
    } ic_vaps;
    uint32_t ic_opmode;
    uint8_t ic_myaddr[IEEE80211_ADDR_LEN];
    uint8_t ic_my_hwaddr[IEEE80211_ADDR_LEN];
    uint8_t ic_broadcast[IEEE80211_ADDR_LEN];

    /* ---- flags and capabilities */
    uint32_t ic_flags;
    uint32_t ic_flags_ext;
    uint32_t ic_feature_flags;   /* IEEE80211_FEAT_ */
    uint32_t ic_caps;
    uint32_t ic_caps_ext;
    uint8_t ic_cryptocaps;
    uint32_t ic_caps_ext2;

    /* ---- rate sets */
    struct ieee80211_rate_set ic_sup_rates[IEEE80211_MODE_MAX];
    struct ieee80211_rate_set ic_sup_half_rates;
    struct ieee80211_rate_set ic_sup_quarter_rates;
    struct ieee80211_rate_set ic_sup_ht_rates[IEEE80211_MODE_MAX];

    /* ---- phy mode, timing and device values */
    uint32_t ic_modecaps;        /* bit n: phy mode n supported; bits 15 and up kept */
    uint16_t ic_curmode;
    uint16_t ic_intval;          /* beacon interval, TU */
    uint16_t ic_lintval;         /* listen interval, beacon intervals */
    uint16_t ic_listen_time;     /* TU */
    uint16_t ic_txpower;         /* given to new nodes */
    uint8_t ic_ht40_2g;
    uint32_t ic_amsdu_max;       /* bytes */
    uint8_t ic_tx_chainmask;
    uint8_t ic_rx_chainmask;
    uint8_t ic_rx_streams;
    uint8_t ic_tx_streams;
    uint8_t ic_max_streams;      /* 2, 3 or 4 */
    uint8_t ic_country_ie_mode;

    /* ---- channels */
    int32_t ic_nchans;                                /* 1..255 */
    struct ieee80211_chan ic_channels[IEEE80211_CHAN_MAX + 1];
    uint8_t ic_chan_active[32];                       /* bit per IEEE number: usable now */
    uint8_t ic_chan_avail[32];                        /* ic_chan_active at the last set-up */
    struct ieee80211_chan* ic_curchan;
    struct ieee80211_chan* ic_prevchan;

    /* ---- other members */
    struct ieee80211_station_table ic_sta;
    MP_TIMER* ic_inact_timer;                         /* 15-second inactivity timer */
    uint32_t ic_protmode;
    /* Stations of every vap, counted as they join and leave from their
       vaps' contexts at once; ic_sta_count_lock. */
    uint16_t ic_assoc_count;
    uint16_t ic_non_erp_count;
    uint16_t ic_long_slot_count;
    uint16_t ic_ht_count;
    uint16_t ic_ht_greenfield_count;
    uint16_t ic_ht40_count;
    uint32_t ic_last_erp_prot_ms;   /* last neighbour beacon that asked for ERP protection */
    uint32_t ic_last_nonht_ms;      /* last beacon of a non-HT neighbour */
    uint8_t ic_erp_fixed;           /* configuration: beacons never change the protection */
    uint8_t ic_curchan_maxpower;
    uint8_t ic_chanswitch_ieee;   /* channel number of an announced switch */
    uint8_t ic_chanswitch_count;  /* beacons before it */
    uint8_t ic_11d_setting;       /* vap parameter 17; cleared on a country reset */
    uint32_t ic_rx_setting;       /* vap parameter 26, read by the adapter's receive path */

    /* ---- HT and device values the adapter fills */
    uint16_t ic_htcap;            /* HT Capabilities Information field */
    uint16_t ic_htextcap;
    uint32_t ic_htflags;          /* 0x1 short GI at 40 MHz allowed, 0x2 at 20 MHz */
    uint8_t ic_maxampdu;          /* A-MPDU length exponent */
    uint8_t ic_mpdudensity;       /* minimum MPDU start spacing code */
    uint8_t ic_maker_value;       /* the maker element's byte */
    uint16_t ic_maker_value16;    /* the maker element's 16-bit value; 0: no element */
    uint8_t ic_tspec[2][63];      /* stored WME TSPEC elements: TSID 6, any other */
    uint8_t ic_tspec_in_force;    /* a traffic stream is admitted */
    uint8_t ic_mdie[6];           /* the last Mobility Domain element */
    uint8_t ic_mobility_domain;   /* 802.11r on */
    uint8_t ic_demerit_mode;      /* 1: a demerited candidate's utility grows back as 8192 / elapsed */
    uint8_t ic_vendor_ht;         /* vendor-form HT elements too */
    uint8_t ic_ts_option;         /* traffic streams kept across a reassociation */
    uint8_t ic_ht_withhold;       /* HT elements withheld from a vap associating without HT */
    uint8_t ic_bcn_notify;        /* own-BSS beacons are posted to station power save */
    uint8_t ic_csa_running;       /* a channel switch is under way */
    uint8_t ic_quiet_set;         /* a quiet period was handed to the device */
    int16_t ic_user_txpow_offset[2];   /* half-dB from a power constraint: [0] 5 GHz, [1] 2.4 GHz */
    uint8_t ic_phytype;           /* 1 frequency hopping */
    uint8_t ic_chan_from_frame;   /* 1: a beacon's advertised channel names its BSS channel */
    uint8_t ic_fast_transition;   /* the current attempt authenticates with fast transition */
    uint8_t ic_ibss_ap_mode;      /* an ad hoc vap answers as an access point */
    uint8_t ic_txpowlimit;        /* transmit power limit, dBm */
    uint16_t ic_offchan_time;     /* off-channel timing value read by the off-channel scheduler */
    uint8_t ic_wapi_tx_streams;   /* stream limits while WPI_SMS4 is in use */
    uint8_t ic_wapi_rx_streams;
    uint32_t ic_hwmfp_level;      /* hardware protected-management-frame support, 0..2 */
    uint32_t ic_minrxlen;         /* bytes */
    uint32_t ic_coex_opmode;      /* Bluetooth-coexistence operating mode */
    struct ieee80211_country_info ic_country;
    struct ieee80211_country_state ic_country_state;
    const struct ieee80211_os_handler_table* ic_os_handlers;   /* ic_lock */
    struct ieee80211_mode_stats ic_mode_stats[IEEE80211_MODE_MAX];
    struct ieee80211_radio_txrx ic_dp;                /* data path */
    struct ieee80211_resmgr* ic_resmgr;
    int32_t ic_mcc_pause;      /* 1 while the resource manager handles a vap's pause; handed to ic_vap_pause_control */
    /* Resource-manager settings of the configuration (defaults set by the
       protocol attach). */
    uint8_t ic_go_prefer_single;      /* "goprefersingle": how running vaps make way for a station on
                                         another channel: 1 they stop (access points disassociate their
                                         stations), 2 access points stop without disassociating,
                                         3 access points announce the switch */
    uint8_t ic_resmgr_sync_events;    /* deliver the machine's events synchronously (refused by the engine) */
    uint8_t ic_resmgr_low_priority;   /* deliver them at PASSIVE from a work item */
    uint8_t ic_full_sleep_when_idle;  /* no vap needing the chip: full sleep rather than network sleep */
    uint8_t ic_vap_pause_option;      /* handed to ieee80211_vap_pause */
    uint8_t ic_ocs_node_pause;        /* multi-channel pauses also pause the nodes in the device layer */
    uint16_t canpause_timeout;        /* ms an off-channel request waits at least for vaps to be pausable */
    uint8_t ic_ocs_vovi;              /* bit 0: vap 0 carries voice/video, bit 1: vap 3 */
    uint8_t ic_ocs_slot_tu;           /* slot of the vap beside a voice/video vap, TU */
    uint16_t ic_p2p_cli_ps;
    /* Wi-Fi Direct: "WfdListenChan", "WfdOpChan" and "WfdRegClass" (channel
       numbers and an operating class), and bits 0-1 telling the P2P device
       to answer probe requests outside its own listen (the protocol's
       discoverable listen states). */
    uint8_t ic_p2p_listen_chan;
    uint8_t ic_p2p_op_chan;
    uint8_t ic_p2p_op_reg_class;
    uint8_t ic_p2p_priv_flags;
    uint8_t ic_p2p_force_set_op_chan;   /* "WfdForceSetOpChan" */
    uint8_t ic_p2p_cert;                /* Wi-Fi Direct certification behaviour */
    uint8_t ic_beacon_action_option;    /* beacon reception raises ic_beacon_action_flag */
    volatile LONG ic_beacon_action_flag; /* a beacon was heard since the last connection start */
    uint8_t ic_p2p_force_resp_status;   /* certification test: a GO Negotiation Response of status 0 is taken as 1 */
    uint16_t ic_p2p_on_chan_time;       /* "WfdOnChanTime": ms of a transmit's on-channel period */
    uint8_t ic_p2p_devport;             /* the Wi-Fi Direct device port's frames reach a group owner */
    uint8_t ic_p2p_offchan_noa;         /* group owners announce the radio's off-channel absences */
    uint8_t ic_p2p_noa_lead_us;         /* an announced absence starts this early */
    uint8_t ic_p2p_neg_option;          /* read when a GO Negotiation Response is processed; a companion sets it */
    uint32_t ic_p2p_go_hint_lifetime;   /* s: how long the device's channel hint holds for a group owner */
    uint8_t ic_p2p_go_pref_chan;        /* the preferred group-owner channel */
    uint8_t ic_p2p_go_pref_wins;        /* the preferred channel wins over the port manager's choice */
    /* Power-save settings of the configuration. */
    uint32_t ic_ps_activity_check_ms;                 /* station inactivity and SM power-save sampling period */
    uint16_t ic_ps_notif_delay_ms;                    /* pause-notification delay */
    uint8_t ic_ps_bcn_notify;                         /* beacons of the BSS reach station power save */
    uint8_t ic_ps_null_before_flush;                  /* a PM=0 null frame before a data flush */
    uint8_t ic_ps_nwsleep_after_4way;                 /* no network sleep before the 4-way handshake */
    struct ieee80211_tsftimer_mgr* ic_tsf_timer[2];
    struct ieee80211_notify_tx_bcn_mgr* ic_notify_tx_bcn;
    void* ic_hotspot;                                 /* hotspot state when rp_hotspot */
    uint32_t ic_reg_flags;                            /* transmit coalescing mode (vap parameter 48): 0 off, 1 after transmit errors, 2 on */
    uint32_t ic_diag_flags;   /* the maker's tools: a flag word they test bit by bit */
    uint32_t ic_diag_word;    /* a word they store */
    uint32_t ic_diag_switch;  /* a switch word they set and clear */
    struct ieee80211_reg_params ic_config;
    const struct ieee80211_device_event_table* ic_evhandler_table[IEEE80211_MAX_VAP_EVENT_HANDLERS]; /* ic_lock */
    void* ic_evhandler_ctx[IEEE80211_MAX_VAP_EVENT_HANDLERS];
    kdl_print_module ic_print;   /* begins with ic_debug (category mask), then ic_name */
    uint8_t ic_ts_admitted;
    struct ieee80211_wme_state ic_wme;
    int (*ic_wme_apply_params)(ic_t ic);                                 /* slot 0 */
    const struct ieee80211_cipher_template* ic_ciphers[8];
    uint32_t ic_assoc_sta_count;
    uint32_t ic_chan_width_flags;  /* 0, IEEE80211_CHAN_HALF or IEEE80211_CHAN_QUARTER */
    uint8_t ic_ft_auth;           /* the last authentication or association response carried a Mobility Domain element */
    uint8_t ic_ft_active;
    uint16_t ic_ft_authresp_len;  /* the last FT authentication response's elements, kept for the supplicant */
    uint8_t* ic_ft_authresp;      /* ieee80211_ic_mem; null when none */
    uint8_t ic_same_candidate_retry;  /* a failed connection attempt is repeated on the same BSS; default off */
    /* Dwell and rest times the registry imposes on every scan request when
       the switch is set: minimum and maximum active dwell, minimum and
       maximum passive dwell, minimum and maximum rest; ms. */
    uint8_t ic_scan_time_override;
    int32_t ic_scan_times[6];

    /* ---- method slots 1 to 134 */
    struct ieee80211_vap* (*ic_vap_create)(ic_t ic, int opmode, int p2p_kind, uint32_t flags, const uint8_t* mac);
    void (*ic_vap_delete)(vap_t vap);
    int (*ic_vap_alloc_macaddr)(ic_t ic, uint8_t* mac);
    int (*ic_vap_free_macaddr)(ic_t ic, const uint8_t* mac);
    int (*ic_tx_mgt_send)(ic_t ic, void* wbuf);
    int (*ic_open)(ic_t ic, int reset);
    int (*ic_reset_start)(ic_t ic, int no_flush);
    int (*ic_reset)(ic_t ic);
    int (*ic_reset_end)(ic_t ic, int no_flush);
    int (*ic_set_macaddr)(ic_t ic, const uint8_t* mac);
    void (*ic_get_current_country)(ic_t ic, void* country);
    int (*ic_set_country)(ic_t ic, const char* iso_name, uint16_t cc, uint32_t flags);
    int (*ic_set_regdomain)(ic_t ic, uint32_t regdomain);
    int (*ic_set_quiet_ie)(ni_t ni, const uint8_t* quiet_ie);
    int (*ic_set_quiet_voe)(ni_t ni, const uint8_t* quiet_ie);
    uint16_t (*ic_find_countrycode)(ic_t ic, const char* iso_name);
    void (*ic_updateslot)(ic_t ic);
    void (*ic_node_assoc_init)(ni_t ni, int isnew);
    void (*ic_beacon_rx_notify)(ni_t ni);
    struct ieee80211_node* (*ic_node_attach)(struct ieee80211_station_table* nt, vap_t vap, int tmp);
    void (*ic_node_detach)(ni_t ni);
    void (*ic_node_cleanup)(ni_t ni);
    int8_t (*ic_get_noderssi)(ni_t ni, uint8_t chain, uint8_t flags);  /* chain 0..2, 0xFF combined */
    uint32_t (*ic_get_node_rate_by_type)(ni_t ni, uint8_t type);
    void (*ic_scan_start)(ic_t ic);
    void (*ic_scan_end)(ic_t ic);
    void (*ic_led_scan_start)(ic_t ic);
    void (*ic_led_scan_end)(ic_t ic);
    int (*ic_set_channel)(ic_t ic);
    int (*ic_pwrsave_set_state)(ic_t ic, int state);
    void (*ic_set_protection_mode)(ic_t ic);
    int (*ic_txq_depth)(ic_t ic);
    int (*ic_txq_depth_ac)(ic_t ic, int ac);
    int (*ic_freq_to_ieee)(ic_t ic, uint32_t freq, uint32_t flags);
    void (*ic_chwidth_change)(ni_t ni);
    uint8_t ic_addba_mode;   /* 0: the transmit path starts block-ack sessions itself */
    void (*ic_set_ampdu_params)(ni_t ni);
    void (*ic_set_weptkip_rxdelim)(ni_t ni, uint8_t rxdelim);
    void (*ic_ba_request_setup)(ni_t ni, uint8_t tid, uint16_t* ba_params, uint16_t* ba_timeout, uint16_t* start_seq,
                                uint16_t buffer_size);
    void (*ic_ba_response_setup)(ni_t ni, uint8_t tid, uint8_t* token, uint16_t* status, uint16_t* ba_params,
                                 uint16_t* ba_timeout);
    uint32_t (*ic_addba_requestprocess)(ni_t ni, uint8_t dialog_token, uint16_t ba_params, uint16_t ba_timeout,
                                        uint16_t start_seq);
    void (*ic_ba_response_process)(ni_t ni, uint16_t status, uint16_t ba_params);
    void (*ic_ba_clear_all)(ni_t ni);
    void (*ic_delba_receive)(ni_t ni, uint16_t delba_params, uint16_t reason);
    int (*ic_ba_start_session)(ni_t ni, uint8_t tid, uint16_t buffer_size);
    int (*ic_ba_teardown_session)(ni_t ni, uint8_t tid, uint8_t initiator, uint16_t reason);
    uint16_t (*ic_ba_get_status)(ni_t ni, uint8_t dir, uint8_t tid, uint16_t* status);
    void (*ic_ba_set_response_status)(ni_t ni, uint8_t tid, uint16_t status);
    void (*ic_ba_clear_response_status)(ni_t ni);
    void (*ic_sm_pwrsave_update)(ni_t ni, int smen, int dyn, int ratechg);
    void (*ic_node_ps_update)(ni_t ni, int pwrsave, int pause_resume);
    /* Sends one frame the device holds for a sleeping station; more_data:
       frames remain after it. 0 when none could be sent. */
    int (*ic_node_sched_tx)(ic_t ic, ni_t ni, int more_data);
    int (*ic_node_queued_count)(ni_t ni);
    int16_t (*ic_get_chan_noise)(ic_t ic, struct ieee80211_chan* chan);
    int16_t (*ic_get_chain_noise_floor)(ic_t ic, struct ieee80211_chan* chan, int a, int b);
    void (*ic_vap_config)(vap_t vap, uint32_t param, uint32_t value);
    int (*ic_get_mib_cycle_counts)(ic_t ic, void* counts);
    void (*ic_clear_mib_counters)(ic_t ic);
    int (*ic_get_mib_macstats)(ic_t ic, void* stats);
    int (*ic_rate_node_query)(ic_t ic, ni_t ni, uint32_t a, uint32_t b);
    uint32_t (*ic_gettsf32)(ic_t ic);
    uint32_t (*ic_gettsf2_32)(ic_t ic);
    uint64_t (*ic_gettsf64)(ic_t ic);
    uint64_t (*ic_gettsf2_64)(ic_t ic);
    void (*ic_set_txpower_limit)(ic_t ic, uint32_t limit, uint16_t value, uint32_t value2);
    int (*ic_get_5g_band_class)(ic_t ic, struct ieee80211_chan* chan);
    void (*ic_rate_node_setup)(ni_t ni);
    void (*ic_apply_rx_filter)(ic_t ic);
    int (*ic_get_customer_data)(ic_t ic, uint8_t* data, uint32_t len);
    int (*ic_get_mode_timing)(ic_t ic, struct ieee80211_chan* chan, void* timing);
    int (*ic_get_cur_rssi)(ic_t ic);
    void (*ic_set_swretrystate)(ni_t ni, int flag);
    uint32_t (*ic_get_caps)(ic_t ic);
    int (*ic_set_green_ap_ps)(ic_t ic, uint32_t value);
    uint32_t (*ic_get_green_ap_ps)(ic_t ic);
    int (*ic_set_device_param11)(ic_t ic, uint32_t value);
    uint32_t (*ic_get_device_param11)(ic_t ic);
    int (*ic_set_device_param12)(ic_t ic, uint32_t value);
    uint32_t (*ic_get_device_param12)(ic_t ic);
    int16_t (*ic_get_min_cca_pwr)(ic_t ic);
    int (*ic_get_vow_stats)(ic_t ic, uint32_t* a, uint32_t* b);
    void (*ic_update_mode_stats)(ic_t ic, uint32_t mode);
    void (*ic_clear_stats)(ic_t ic);
    void (*ic_debug_print)(ic_t ic, const char* text);
    int (*ic_set_chainmask)(ic_t ic, uint32_t type, uint8_t mask);
    int (*ic_beacon_sync_pending)(ic_t ic);
    void (*ic_cwm_switch_to40)(ic_t ic);
    void (*ic_cwm_switch_to20)(ic_t ic);
    int (*ic_cwm_get_extprotmode)(ic_t ic);
    int (*ic_cwm_get_extprotspacing)(ic_t ic);
    int (*ic_cwm_get_mode)(ic_t ic);
    int (*ic_cwm_get_width)(ic_t ic);
    int (*ic_cwm_get_enable)(ic_t ic);
    int (*ic_cwm_get_extbusythreshold)(ic_t ic);
    int (*ic_cwm_get_extoffset)(ic_t ic);
    void (*ic_cwm_set_extprotmode)(ic_t ic, int value);
    void (*ic_cwm_set_extprotspacing)(ic_t ic, int value);
    void (*ic_cwm_set_enable)(ic_t ic, int value);
    void (*ic_cwm_set_extoffset)(ic_t ic, int value);
    void (*ic_cwm_set_extbusythreshold)(ic_t ic, int value);
    void (*ic_cwm_set_mode)(ic_t ic, int value);
    void (*ic_cwm_set_width)(ic_t ic, int value);
    void* (*ic_hwtimer_alloc)(ic_t ic, int tsf_id, ieee80211_hwtimer_fn trigger, ieee80211_hwtimer_fn overflow,
                              ieee80211_hwtimer_fn outofrange, void* arg);
    void (*ic_hwtimer_free)(ic_t ic, void* timer);
    void (*ic_hwtimer_start)(ic_t ic, void* timer, uint32_t next_tsf, uint32_t period);
    void (*ic_hwtimer_stop)(ic_t ic, void* timer);
    uint32_t (*ic_bt_coex_get_info)(ic_t ic, uint32_t type, void* arg);
    void (*ic_bt_coex_event)(ic_t ic, vap_t vap, uint32_t event);
    int (*ic_get_hwmfpsupport)(ic_t ic);
    void (*ic_set_hal_bool)(ic_t ic, uint32_t value);
    uint32_t ic_hwmfp_config;   /* configured hardware protected-management-frame level */
    void (*ic_set_hwmfpsupport)(ic_t ic, int value);
    uint32_t (*ic_node_get_txrate)(ni_t ni);
    int (*ic_get_ctl_chan_duty_cycle)(ic_t ic);
    int (*ic_get_ext_chan_duty_cycle)(ic_t ic);
    int (*ic_spectral_start_scan)(ic_t ic);
    int (*ic_spectral_stop_scan)(ic_t ic);
    void (*ic_scan_antdiv_suspend)(ic_t ic);
    void (*ic_scan_antdiv_resume)(ic_t ic);
    uint8_t (*ic_get_ctl_by_country)(ic_t ic, const uint8_t* iso_name, int is_2ghz);
    int (*ic_reg_notify_tx_bcn)(ic_t ic, ieee80211_tx_bcn_fn callback, void* arg);
    int (*ic_dereg_notify_tx_bcn)(ic_t ic);
    int (*ic_vap_lmac_pause_control)(ic_t ic, vap_t vap, int pause);
    int (*ic_vap_nodes_pause_control)(ic_t ic, vap_t vap, int pause, uint32_t force);
    int (*ic_vap_pause_control)(ic_t ic, vap_t vap, int pause, uint32_t ocs);
    void (*ic_update_rx_rifs)(ni_t ni, int left);
    int (*ic_get_hwbeaconproc_active)(ic_t ic);
    int (*ic_get_hwbeaconproc_flag)(ic_t ic);
    void (*ic_hw_beacon_rssi_threshold_enable)(ic_t ic, uint32_t threshold);
    void (*ic_hw_beacon_rssi_threshold_disable)(ic_t ic);
    struct ieee80211_chan* (*ic_get_current_channel)(ic_t ic, uint16_t* freq, uint32_t* flags);
    int (*ic_ocs_control)(ic_t ic, uint32_t command, void* arg);
    int (*ic_check_channel)(ic_t ic, struct ieee80211_chan* chan);
    void (*ic_set_rx_mitigation_value)(ic_t ic, uint32_t value);
    void (*ic_set_rx_mitigation_flag)(ic_t ic, uint32_t value);
    uint32_t (*ic_get_beacon_interval)(ic_t ic);
};

/* The radio's flag word, atomically: the connection's resource machine sets
   the protection and preamble bits from its timer while a scan's end reads
   them on a work item. */
static inline uint32_t ieee80211_ic_flags_get(const struct ieee80211_radio* ic)
{
    return __atomic_load_n(&ic->ic_flags, __ATOMIC_SEQ_CST);
}
static inline void ieee80211_ic_flags_set(struct ieee80211_radio* ic, uint32_t bits)
{
    __atomic_fetch_or(&ic->ic_flags, bits, __ATOMIC_SEQ_CST);
}
static inline void ieee80211_ic_flags_clear(struct ieee80211_radio* ic, uint32_t bits)
{
    __atomic_fetch_and(&ic->ic_flags, ~bits, __ATOMIC_SEQ_CST);
}

/* Slot order and count: every slot follows the one before it, directly
   except where a data field is named to lie between, and slot 134 closes the
   record. */
namespace ieee80211_radio_layout {
#define IEEE80211_RADIO_SLOT_OFFSET(n, name) offsetof(struct ieee80211_radio, name),
inline constexpr size_t kSlotOffsets[] = {IEEE80211_RADIO_METHOD_SLOTS(IEEE80211_RADIO_SLOT_OFFSET)};
#undef IEEE80211_RADIO_SLOT_OFFSET
#define IEEE80211_RADIO_SLOT_NUMBER(n, name) n,
inline constexpr int kSlotNumbers[] = {IEEE80211_RADIO_METHOD_SLOTS(IEEE80211_RADIO_SLOT_NUMBER)};
#undef IEEE80211_RADIO_SLOT_NUMBER
constexpr bool slots_in_order()
{
    for (size_t i = 0; i < sizeof(kSlotNumbers) / sizeof(kSlotNumbers[0]); i++) {
        if (kSlotNumbers[i] != (int)i)
            return false;
        if (i >= 2) {
            size_t gap = kSlotOffsets[i] - kSlotOffsets[i - 1];
            bool after_data = (i == 36 || i == 110);
            if (!after_data && gap != sizeof(void*))
                return false;
            if (after_data && gap != 2 * sizeof(void*))
                return false;
        }
    }
    return true;
}
}  // namespace ieee80211_radio_layout
static_assert(sizeof(ieee80211_radio_layout::kSlotOffsets) / sizeof(size_t) == IEEE80211_RADIO_NUM_METHODS,
              "the radio has 135 method slots");
static_assert(ieee80211_radio_layout::slots_in_order(), "radio method slots in slot order");
static_assert(offsetof(struct ieee80211_radio, ic_wme_apply_params) < offsetof(struct ieee80211_radio, ic_vap_create),
              "slot 0 lies among the fields");
static_assert(offsetof(struct ieee80211_radio, ic_addba_mode) > offsetof(struct ieee80211_radio, ic_chwidth_change) &&
                  offsetof(struct ieee80211_radio, ic_addba_mode) < offsetof(struct ieee80211_radio, ic_set_ampdu_params),
              "ic_addba_mode lies between slots 35 and 36");
static_assert(offsetof(struct ieee80211_radio, ic_hwmfp_config) > offsetof(struct ieee80211_radio, ic_set_hal_bool) &&
                  offsetof(struct ieee80211_radio, ic_hwmfp_config) <
                      offsetof(struct ieee80211_radio, ic_set_hwmfpsupport),
              "ic_hwmfp_config lies between slots 109 and 110");
static_assert(offsetof(struct ieee80211_radio, ic_get_beacon_interval) + sizeof(void*) == sizeof(struct ieee80211_radio),
              "slot 134 closes the radio record");

/* ---- attach and detach (the adapter) */
int ieee80211_ic_attach(struct ieee80211_radio* ic, const struct ieee80211_reg_params* config);
void ieee80211_ic_detach(struct ieee80211_radio* ic);
void ieee80211_ic_start_inact_timer(struct ieee80211_radio* ic);
void ieee80211_ic_stop_inact_timer(struct ieee80211_radio* ic);

/* ---- feature-flag accessors */
void ieee80211_ic_set_ht_wep_tkip(struct ieee80211_radio* ic);
void ieee80211_ic_clear_ht_wep_tkip(struct ieee80211_radio* ic);
void ieee80211_ic_set_devparam9(struct ieee80211_radio* ic);
void ieee80211_ic_clear_devparam9(struct ieee80211_radio* ic);
int ieee80211_ic_devparam9(struct ieee80211_radio* ic);
void ieee80211_ic_clear_spectrum_mgmt(struct ieee80211_radio* ic);
void ieee80211_ic_set_ibss_ht20(struct ieee80211_radio* ic);
void ieee80211_ic_set_ibss_ht40(struct ieee80211_radio* ic);
void ieee80211_ic_set_ibss_ht_ext(struct ieee80211_radio* ic);
void ieee80211_ic_set_keep_country(struct ieee80211_radio* ic);
void ieee80211_ic_clear_keep_country(struct ieee80211_radio* ic);
void ieee80211_ic_enable_p2p(struct ieee80211_radio* ic);
void ieee80211_ic_disable_p2p(struct ieee80211_radio* ic);
int ieee80211_ic_p2p_enabled(struct ieee80211_radio* ic);
void ieee80211_ic_set_beacon_updates_ies(struct ieee80211_radio* ic);
void ieee80211_ic_clear_beacon_updates_ies(struct ieee80211_radio* ic);
int ieee80211_ic_beacon_updates_ies(struct ieee80211_radio* ic);
void ieee80211_ic_set_csa_chanswitch(struct ieee80211_radio* ic);
void ieee80211_ic_clear_csa_chanswitch(struct ieee80211_radio* ic);
int ieee80211_ic_csa_chanswitch(struct ieee80211_radio* ic);
uint8_t ieee80211_ic_get_curchan_maxpower(struct ieee80211_radio* ic);
void ieee80211_ic_set_curchan_maxpower(struct ieee80211_radio* ic, uint8_t value);

/* ---- vap iteration and counting */
/* fn (arg, vap, is_last) for each live vap of a snapshot of at most 8;
   returns the snapshot size. Callbacks run without ic_lock. */
typedef void (*ieee80211_vap_iter_fn)(void* arg, wlan_if_t vap, int is_last);
int wlan_for_each_vap(wlan_dev_t ic, ieee80211_vap_iter_fn fn, void* arg);
uint16_t wlan_count_vaps(wlan_dev_t ic);
uint32_t wlan_vap_count_by_opmode(wlan_dev_t ic, uint32_t opmode);
uint64_t wlan_get_last_traffic_time(wlan_dev_t ic);
struct ieee80211_vap_opmode_count {
    uint32_t total;
    uint32_t ibss;
    uint32_t sta;
    uint32_t wds;
    uint32_t ahdemo;
    uint32_t hostap;
    uint32_t monitor;
    uint32_t btamp;
    uint32_t other;
};
void wlan_iterate_vaps_by_opmode(wlan_dev_t ic, struct ieee80211_vap_opmode_count* counts);
int ieee80211_vaps_no_tx_pending(wlan_dev_t ic);

/* ---- device event handlers (plain NT status) */
int32_t wlan_device_register_event_handler(wlan_dev_t ic, void* context,
                                           const struct ieee80211_device_event_table* table);
int32_t ieee80211_ic_unregister_event_handler(wlan_dev_t ic, void* context,
                                              const struct ieee80211_device_event_table* table);

/* The radio's allocator handle for every allocation of the protocol layer. */
kdl_mem_handle* ieee80211_ic_mem(struct ieee80211_radio* ic);
