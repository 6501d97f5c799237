// The device layer's interface: the operations table `kel_dev_ops` (290
// operations in a fixed order) that the protocol layer's adapter and the NDIS
// layer's hardware object call, and the callback table `kel_dev_callbacks`
// through which the device layer reports upward.
//
// Every operation takes the device object first (two exceptions say so). A
// slot whose implementation has not been built yet is null: callers test the
// slot before calling it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/kel_hal.h"
#include "platform/nt_types.h"

// Two tables of function pointers form the border of the device layer: calls go down through
// kel_dev_ops and reports come up through kel_dev_callbacks. The types declared here are passed by
// pointer only, so this header needs no layout of theirs. A frame, for example, goes down in
// tx_start as a wbuf and is reported through tx_complete with a kel_tx_complete_status. Every slot
// starts out null, so a caller has to know or test that it was filled. Position in a table is part
// of the contract, and the asserts after each table stop the build when a slot moves.
struct kel_dev;
// The device layer's own node. The protocol layer's node is a different object and appears in the
// callbacks as void* upper_node. Since a kel_node* converts to void* silently, the compiler does
// not notice when the device node is passed where the upper node is wanted.
struct kel_node;
// The operations do not take this type; they name a vap by if_id, a uint32_t. The beacon callbacks
// take the same number as a uint8_t, so an id has to stay within 0 to 255 to survive the way up:
// 256 would arrive as 0.
struct kel_dev_vap;
// The frame buffer that both tables exchange: tx_start and rx_requeue take one downward, while
// tx_complete, rx_indicate and rx_deliver carry one upward.
struct wbuf;
// Travels with a frame in both directions of call: tx_start receives it beside the buffer, and the
// get_beacon callback is given one beside the beacon it returns.
struct kel_tx_control;      // per-frame transmit control, filled by the adapter
struct kel_rx_ind;          // receive indication record
// Callers hold it as a handle only: gen_timer_alloc returns it, and start, stop and free take it
// back together with the device.
struct kel_gen_timer;       // a generic hardware timer
struct kel_dev_stats;       // the statistics block
// get_stats_record returns a pointer to one of these for a given mode, whereas get_stats returns
// the whole kel_dev_stats block.
struct kel_dev_mode_stats;  // one wireless mode's statistics record

/* A vap's beacon configuration, filled by the protocol layer's
   get_beacon_config; the device layer's further fields follow. */
struct kel_beacon_conf {
    // A TU is 1024 microseconds, not a millisecond: an interval of 100 TU is 102400 us, or 102.4
    // ms. Treating it as milliseconds drifts by 2.4 ms with each beacon.
    uint16_t bc_intval;         // beacon interval, TU
    // Counted in beacons while its neighbours bc_intval and bc_bmiss_time are in TU, so it has to
    // be multiplied by bc_intval before it is compared with them: 3 beacons at 100 TU are 300 TU.
    uint16_t bc_listen_intval;  // beacons
    // Beacons from one DTIM to the next. With a period of 3 and an interval of 100 TU, DTIM
    // beacons are 300 TU apart; a period of 1 makes every beacon a DTIM.
    uint16_t bc_dtim_period;    // beacons
    // A time span, not a number of missed beacons. At an interval of 100 TU, a value of 700 would
    // span seven beacons.
    uint16_t bc_bmiss_time;     // TU
    // In 802.11 the DTIM count tells how many beacons are still to come before the next DTIM, and
    // 0 marks the DTIM itself. It stays below bc_dtim_period: for a period of 3 it runs 2, 1, 0
    // and starts again.
    uint8_t bc_dtim_count;
    // The TSF counts microseconds, so this value has another unit than the TU fields above; a
    // difference of two time stamps is divided by 1024 to get TU. The full 64 bits matter, because
    // the low 32 wrap after about 71.6 minutes.
    uint64_t bc_tstamp;         // TSF of the BSS's last beacon
};
// Four 16-bit fields take bytes 0 to 7, so the count has to land on byte 8. Adding, removing or
// widening a field before it breaks the build here instead of silently shifting what the other
// layer reads.
static_assert(offsetof(kel_beacon_conf, bc_dtim_count) == 8, "beacon configuration layout");
// The count at byte 8 is followed by seven bytes of padding, since a 64-bit value wants an address
// divisible by 8. Under one-byte packing the stamp would sit at 9 and this assert would fail.
static_assert(offsetof(kel_beacon_conf, bc_tstamp) == 16, "the time stamp at its natural alignment");

// gen_timer_alloc takes three functions of this one type in a row: trigger, overflow and
// tsf_changed. The compiler cannot tell them apart, so swapping two of them builds without a
// warning. Each receives only a void*, so whatever it needs, the device included, has to be
// reachable from that argument.
typedef int (*kel_gen_timer_fn)(void* arg);
// The argument order differs between registering and being called: reg_notify_tx_bcn takes the
// function first and arg after it, while the function itself receives arg first.
typedef void (*kel_notify_tx_bcn_fn)(void* arg, uint32_t a, uint32_t b);
/* (argument, event, value, 0). */
typedef void (*kel_vap_info_notify_fn)(void* arg, uint32_t event, uint32_t value, uint32_t zero);

/* ---- operations ------------------------------------------------------------ */

struct kel_dev_ops {
    /*   0 */ uint32_t (*get_device_info)(kel_dev* sc, uint32_t type) = nullptr;
    /*   1 */ uint32_t (*get_caps)(kel_dev* sc, uint32_t id) = nullptr;
    /*   2 */ uint32_t (*has_cipher)(kel_dev* sc, uint32_t cipher) = nullptr;
    /*   3 */ NTSTATUS (*open)(kel_dev* sc, const kel_channel* chan, uint32_t init_hold) = nullptr;
    /*   4 */ NTSTATUS (*stop)(kel_dev* sc) = nullptr;

    /* vaps */
    /*   5 */ NTSTATUS (*vap_attach)(kel_dev* sc, uint32_t if_id, void* if_data, uint32_t opmode, uint32_t vap_opmode,
                                     uint32_t no_sta_beacons) = nullptr;
    /*   6 */ NTSTATUS (*vap_detach)(kel_dev* sc, uint32_t if_id) = nullptr;
    /*   7 */ NTSTATUS (*vap_config)(kel_dev* sc, uint32_t if_id, const uint8_t* config) = nullptr;
    /*   8 */ NTSTATUS (*vap_down)(kel_dev* sc, uint32_t if_id, uint32_t flags) = nullptr;
    /*   9 */ NTSTATUS (*vap_listen)(kel_dev* sc, uint32_t if_id) = nullptr;
    /*  10 */ NTSTATUS (*vap_join)(kel_dev* sc, uint32_t if_id, const uint8_t* bssid, uint32_t flags) = nullptr;
    /*  11 */ NTSTATUS (*vap_up)(kel_dev* sc, uint32_t if_id, const uint8_t* bssid, uint32_t aid, uint32_t flags) = nullptr;
    /*  12 */ NTSTATUS (*vap_stopping)(kel_dev* sc, uint32_t if_id) = nullptr;

    /* nodes */
    /*  13 */ kel_node* (*node_attach)(kel_dev* sc, uint32_t if_id, void* node, uint32_t tmp_node) = nullptr;
    /*  14 */ void (*node_detach)(kel_dev* sc, kel_node* an) = nullptr;
    /*  15 */ kel_node* (*node_cleanup)(kel_dev* sc, kel_node* an) = nullptr;
    /*  16 */ void (*node_set_pwrsave)(kel_dev* sc, kel_node* an, uint32_t asleep) = nullptr;
    /*  17 */ uint32_t (*node_sched_tx)(kel_dev* sc, kel_node* an, uint32_t more_data) = nullptr;
    /*  18 */ void (*node_teardown)(kel_dev* sc, kel_node* an, uint32_t keep_aggr, uint32_t uapsd_clean) = nullptr;

    /* interrupts and reset */
    /*  19 */ void (*enable_interrupts)(kel_dev* sc) = nullptr;
    /*  20 */ void (*disable_interrupts)(kel_dev* sc) = nullptr;
    /*  21 */ uint32_t (*intr)(kel_dev* sc) = nullptr;
    /*  22 */ uint32_t (*mesg_intr)(kel_dev* sc, uint32_t message_id) = nullptr;
    /*  23 */ void (*handle_intr)(kel_dev* sc) = nullptr;
    /*  24 */ NTSTATUS (*reset_start)(kel_dev* sc, uint32_t no_flush, uint32_t tx_stop_arg, uint32_t rx_stop_arg) = nullptr;
    /*  25 */ NTSTATUS (*reset)(kel_dev* sc) = nullptr;
    /*  26 */ NTSTATUS (*reset_end)(kel_dev* sc, uint32_t restart_queues) = nullptr;
    /*  27 */ NTSTATUS (*switch_opmode)(kel_dev* sc, uint32_t opmode) = nullptr;

    /* channel and scan */
    /*  28 */ NTSTATUS (*set_channel)(kel_dev* sc, const kel_channel* chan, uint32_t tx_stop_arg, uint32_t rx_stop_arg) = nullptr;
    /*  29 */ kel_channel* (*get_current_channel)(kel_dev* sc) = nullptr;
    /*  30 */ void (*scan_start)(kel_dev* sc) = nullptr;
    /*  31 */ void (*scan_end)(kel_dev* sc) = nullptr;
    /*  32 */ void (*led_scan_start)(kel_dev* sc) = nullptr;
    /*  33 */ void (*led_scan_end)(kel_dev* sc) = nullptr;
    /*  34 */ uintptr_t (*identity)(kel_dev* sc, uintptr_t value, void* unused) = nullptr;
    /*  35 */ void (*beacon_sync)(kel_dev* sc, uint32_t if_id) = nullptr;
    /*  36 */ void (*update_tx_power_by_rssi)(kel_dev* sc, int32_t rssi) = nullptr;
    /*  37 */ void (*led_set_custom)(kel_dev* sc, uint32_t on, uint32_t arg) = nullptr;
    /*  38 */ uint32_t (*update_hw_phystate)(kel_dev* sc) = nullptr;

    /* transmit */
    /*  39 */ NTSTATUS (*tx_init)(kel_dev* sc, uint32_t nbufs) = nullptr;
    /*  40 */ NTSTATUS (*tx_cleanup)(kel_dev* sc) = nullptr;
    /*  41 */ int32_t (*tx_get_qnum)(kel_dev* sc, uint32_t qtype, uint32_t haltype) = nullptr;
    /*  42 */ NTSTATUS (*txq_update)(kel_dev* sc, uint32_t qnum, kel_hal_txq_info* props) = nullptr;
    /*  43 */ NTSTATUS (*tx_start)(kel_dev* sc, wbuf* buf, kel_tx_control* txctl) = nullptr;
    /*  44 */ void (*tx_tasklet)(kel_dev* sc) = nullptr;
    /*  45 */ void (*tx_flush)(kel_dev* sc) = nullptr;
    /*  46 */ uint32_t (*txq_depth)(kel_dev* sc, uint32_t qnum) = nullptr;
    /*  47 */ uint32_t (*txq_aggr_depth)(kel_dev* sc, uint32_t qnum) = nullptr;

    /* receive */
    /*  48 */ NTSTATUS (*rx_init)(kel_dev* sc, uint32_t nbufs) = nullptr;
    /*  49 */ void (*rx_cleanup)(kel_dev* sc) = nullptr;
    /*  50 */ uint32_t (*rx_tasklet)(kel_dev* sc, uint32_t flush) = nullptr;
    /*  51 */ void (*rx_requeue)(kel_dev* sc, wbuf* buf) = nullptr;
    /*  52 */ int32_t (*rx_node_stats_update)(kel_dev* sc, kel_node* an, uint32_t aggr_ok, wbuf* buf,
                                               kel_rx_ind* ind, uint32_t* out_consumed) = nullptr;

    /* block acknowledgement */
    /*  53 */ uint32_t (*tx_aggr_check)(kel_dev* sc, kel_node* an, uint8_t tid) = nullptr;
    /*  54 */ void (*set_ampdu_params)(kel_dev* sc, kel_node* an, uint16_t max_len, uint16_t density) = nullptr;
    /*  55 */ void (*set_weptkip_rxdelim)(kel_dev* sc, kel_node* an, uint8_t count) = nullptr;
    /*  56 */ void (*addba_request_setup)(kel_dev* sc, kel_node* an, uint8_t tid, uint16_t* ba_params,
                                          uint16_t* ba_timeout, uint16_t* start_seq, uint16_t buffer_size) = nullptr;
    /*  57 */ void (*addba_response_setup)(kel_dev* sc, kel_node* an, uint8_t tid, uint8_t* token, uint16_t* status,
                                           uint16_t* ba_params, uint16_t* ba_timeout) = nullptr;
    /*  58 */ uint32_t (*addba_request_process)(kel_dev* sc, kel_node* an, uint8_t token, uint16_t ba_params,
                                                uint16_t ba_timeout, uint16_t start_seq) = nullptr;
    /*  59 */ void (*addba_response_process)(kel_dev* sc, kel_node* an, uint16_t status, uint16_t ba_params) = nullptr;
    /*  60 */ void (*addba_clear)(kel_dev* sc, kel_node* an) = nullptr;
    /*  61 */ void (*addba_cancel_timers)(kel_dev* sc, kel_node* an) = nullptr;
    /*  62 */ void (*delba_process)(kel_dev* sc, kel_node* an, uint16_t delba_params, uint16_t reason) = nullptr;
    /*  63 */ uint16_t (*addba_status)(kel_dev* sc, kel_node* an, uint8_t tid) = nullptr;
    /*  64 */ void (*aggr_teardown)(kel_dev* sc, kel_node* an, uint8_t tid, uint8_t initiator) = nullptr;
    /*  65 */ void (*set_addba_response)(kel_dev* sc, kel_node* an, uint8_t tid, uint16_t status) = nullptr;
    /*  66 */ void (*clear_addba_response_status)(kel_dev* sc, kel_node* an) = nullptr;

    /* MAC settings, addresses, keys */
    /*  67 */ void (*update_slot)(kel_dev* sc, uint32_t slottime) = nullptr;
    /*  68 */ void (*set_protmode)(kel_dev* sc, uint32_t mode) = nullptr;
    /*  69 */ NTSTATUS (*set_ht_power_limit)(kel_dev* sc, uint16_t limit, uint32_t is_2ghz) = nullptr;
    /*  70 */ void (*enable_tpc)(kel_dev* sc) = nullptr;
    /*  71 */ void (*get_macaddr)(kel_dev* sc, uint8_t* mac) = nullptr;
    /*  72 */ void (*get_hw_macaddr)(kel_dev* sc, uint8_t* mac) = nullptr;
    /*  73 */ uint32_t (*set_macaddr)(kel_dev* sc, const uint8_t* mac) = nullptr;
    /*  74 */ void (*set_mcastlist)(kel_dev* sc) = nullptr;
    /*  75 */ void (*set_rxfilter)(kel_dev* sc) = nullptr;
    /*  76 */ void (*opmode_init)(kel_dev* sc) = nullptr;
    /*  77 */ uint16_t (*key_alloc_2pair)(kel_dev* sc) = nullptr;
    /*  78 */ uint16_t (*key_alloc_pair)(kel_dev* sc) = nullptr;
    /*  79 */ uint16_t (*key_alloc_single)(kel_dev* sc) = nullptr;
    /*  80 */ void (*key_reset)(kel_dev* sc, uint16_t keyix, uint32_t free_slot) = nullptr;
    /*  81 */ uint32_t (*keyset)(kel_dev* sc, uint16_t keyix, const kel_hal_keyval* key, const uint8_t* mac) = nullptr;
    /*  82 */ uint32_t (*get_keycache_size)(kel_dev* sc) = nullptr;

    /* PHY state, radio, power */
    /*  83 */ uint32_t (*get_sw_phystate)(kel_dev* sc) = nullptr;
    /*  84 */ uint32_t (*get_hw_phystate)(kel_dev* sc) = nullptr;
    /*  85 */ void (*set_sw_phystate)(kel_dev* sc, uint32_t on) = nullptr;
    /*  86 */ NTSTATUS (*radio_enable)(kel_dev* sc) = nullptr;
    /*  87 */ NTSTATUS (*radio_disable)(kel_dev* sc) = nullptr;
    /*  88 */ void (*led_suspend)(kel_dev* sc) = nullptr;
    /*  89 */ void (*pwrsave_awake)(kel_dev* sc) = nullptr;
    /*  90 */ void (*pwrsave_netsleep)(kel_dev* sc) = nullptr;
    /*  91 */ void (*pwrsave_fullsleep)(kel_dev* sc) = nullptr;
    /*  92 */ uint32_t (*pwrsave_get_state)(kel_dev* sc) = nullptr;
    /*  93 */ void (*pwrsave_set_state)(kel_dev* sc, uint32_t state) = nullptr;

    /* country and regulatory */
    /*  94 */ NTSTATUS (*set_country)(kel_dev* sc, const char* iso_name, uint16_t cc, uint32_t arg) = nullptr;
    /*  95 */ void (*get_current_country)(kel_dev* sc, void* info) = nullptr;
    /*  96 */ NTSTATUS (*set_regdomain)(kel_dev* sc, uint32_t regdomain, uint32_t mode_flag) = nullptr;
    /*  97 */ uint32_t (*get_regdomain)(kel_dev* sc) = nullptr;
    /*  98 */ uint32_t (*set_quiet)(kel_dev* sc, uint32_t period, uint32_t duration, uint32_t next_start,
                                    uint32_t enable) = nullptr;
    /*  99 */ uint16_t (*find_countrycode)(kel_dev* sc, const char* iso_name) = nullptr;
    /* 100 */ uint8_t (*get_ctl_by_country)(kel_dev* sc, const char* iso_name, uint32_t is_2ghz) = nullptr;

    /* antennas, presence, statistics */
    /* 101 */ NTSTATUS (*set_tx_antenna_select)(kel_dev* sc, uint32_t antenna) = nullptr;
    /* 102 */ uint32_t (*get_current_tx_antenna)(kel_dev* sc) = nullptr;
    /* 103 */ uint32_t (*get_default_antenna)(kel_dev* sc) = nullptr;
    /* 104 */ void (*notify_device_removal)(kel_dev* sc) = nullptr;
    /* 105 */ uint32_t (*detect_card_present)(kel_dev* sc) = nullptr;
    /* 106 */ uint32_t (*freq_to_ieee_chan)(kel_dev* sc, uint32_t freq, uint32_t flags) = nullptr;
    /* 107 */ kel_dev_mode_stats* (*get_stats_record)(kel_dev* sc, uint32_t mode) = nullptr;
    /* 108 */ kel_dev_stats* (*get_stats)(kel_dev* sc) = nullptr;
    /* 109 */ void* (*get_phy_stats)(kel_dev* sc) = nullptr;
    /* 110 */ NTSTATUS (*clear_stats)(kel_dev* sc) = nullptr;
    /* 111 */ void (*set_macmode)(kel_dev* sc, uint32_t macmode) = nullptr;
    /* 112 */ void (*set_ht_macmode)(kel_dev* sc, uint32_t value) = nullptr;
    /* 113 */ int32_t (*get_ext_busy)(kel_dev* sc) = nullptr;

    /* wake-on-wireless and network-list offload */
    /* 114 */ uint32_t (*wow_offload_enabled)(kel_dev* sc) = nullptr;
    /* 115 */ NTSTATUS (*set_wow_enable)(kel_dev* sc, uint32_t arg) = nullptr;
    /* 116 */ NTSTATUS (*wow_wakeup)(kel_dev* sc) = nullptr;
    /* 117 */ void (*wow_set_enable_word)(kel_dev* sc, uint32_t word) = nullptr;
    /* 118 */ uint32_t (*wow_get_enable_word)(kel_dev* sc) = nullptr;
    /* 119 */ int32_t (*wow_add_wakeup_pattern)(kel_dev* sc, uint32_t id, const uint8_t* pattern,
                                                const uint8_t* mask, uint32_t length) = nullptr;
    /* 120 */ int32_t (*wow_remove_wakeup_pattern)(kel_dev* sc, const uint8_t* pattern, const uint8_t* mask) = nullptr;
    /* 121 */ int32_t (*wow_get_wakeup_pattern)(kel_dev* sc) = nullptr;
    /* 122 */ uint32_t (*wow_get_info_field)(kel_dev* sc) = nullptr;
    /* 123 */ uint32_t (*wow_capability_query)(kel_dev* sc) = nullptr;
    /* 124 */ void (*wow_set_info_u16)(kel_dev* sc, uint16_t value) = nullptr;
    /* 125 */ void (*wow_set_info_if_capable)(kel_dev* sc, uint32_t value) = nullptr;
    /* 126 */ uint32_t (*wow_get_info_if_capable)(kel_dev* sc) = nullptr;
    /* 127 */ void (*wow_set_timing)(kel_dev* sc, uint32_t patterns, uint32_t offloads, uint32_t events) = nullptr;
    /* 128 */ void (*wow_get_timing)(kel_dev* sc, uint32_t* patterns, uint32_t* offloads, uint32_t* events) = nullptr;
    /* 129 */ uint32_t (*wow_offload_cap)(kel_dev* sc) = nullptr;
    /* 130 */ uint32_t (*wow_cap_hal120)(kel_dev* sc) = nullptr;
    /* 131 */ uint32_t (*wow_cap_hal126)(kel_dev* sc) = nullptr;
    /* 132 */ uint32_t (*wow_return_2a)(kel_dev* sc) = nullptr;
    /* 133 */ uint32_t (*wow_cap_hal127)(kel_dev* sc) = nullptr;
    /* 134 */ uint32_t (*wow_return_2b)(kel_dev* sc) = nullptr;
    /* 135 */ uint32_t (*wow_cap_hal128)(kel_dev* sc) = nullptr;
    /* 136 */ uint32_t (*wow_magic_packet_cap)(kel_dev* sc) = nullptr;
    /* 137 */ uint32_t (*wow_keepalive_cap)(kel_dev* sc, uint32_t id) = nullptr;
    /* 138 */ uint32_t (*wow_offload_supported)(kel_dev* sc) = nullptr;
    /* 139 */ uint32_t (*wow_magic_password_enabled)(kel_dev* sc) = nullptr;
    /* 140 */ uint32_t (*wow_add_gtk_offload)(kel_dev* sc, uint32_t id, const uint8_t* kck, const uint8_t* kek,
                                             const uint64_t* replay_counter) = nullptr;
    /* 141 */ uint32_t (*wow_remove_offload)(kel_dev* sc, uint32_t id) = nullptr;
    /* 142 */ uint32_t (*wow_get_gtk_info)(kel_dev* sc, const void* gtk_record) = nullptr;
    /* 143 */ uint32_t (*wow_get_info_by_type)(kel_dev* sc, void* out, uint32_t type) = nullptr;
    /* 144 */ uint32_t (*wow_get_offload_block)(kel_dev* sc, void** out) = nullptr;
    /* 145 */ uint32_t (*wow_set_tid_pair)(kel_dev* sc, kel_node* an, uint32_t tid, uint16_t seq) = nullptr;
    /* 146 */ uint32_t (*wow_set_keepalive)(kel_dev* sc, uint32_t id, uint32_t period_ms, uint32_t size,
                                           const uint8_t* frame) = nullptr;
    /* 147 */ uint32_t (*wow_get_keepalive)(kel_dev* sc, uint32_t id) = nullptr;
    /* 148 */ uint32_t (*wow_enable_magic_password)(kel_dev* sc, const uint8_t* password) = nullptr;
    /* 149 */ uint32_t (*wow_enable_fixed_pattern)(kel_dev* sc, const uint8_t* pattern) = nullptr;
    /* 150 */ uint32_t (*wow_get_fixed_pattern)(kel_dev* sc, uint8_t* pattern) = nullptr;
    /* 151 */ uint32_t (*wow_set_wakeup_timer)(kel_dev* sc, uint32_t ms) = nullptr;
    /* 152 */ uint32_t (*wow_pattern_support_query)(kel_dev* sc, uint8_t* support) = nullptr;
    /* 153 */ uint32_t (*wow_disable_magic_and_fixed)(kel_dev* sc) = nullptr;
    /* 154 */ uint32_t (*wow_get_magic_password)(kel_dev* sc) = nullptr;
    /* 155 */ uint32_t (*wow_set_swoi_pattern)(kel_dev* sc, const uint8_t* pattern, const uint8_t* mask,
                                              uint32_t* length) = nullptr;
    /* 156 */ uint32_t (*wow_disable_swoi_pattern)(kel_dev* sc) = nullptr;
    /* 157 */ uint32_t (*wow_get_swoi_pattern)(kel_dev* sc, uint8_t* pattern, uint8_t* mask) = nullptr;
    /* 158 */ uint32_t (*wow_add_arp_offload)(kel_dev* sc, uint32_t id, const void* params) = nullptr;
    /* 159 */ uint32_t (*wow_add_ns_offload)(kel_dev* sc, uint32_t id, const void* params) = nullptr;
    /* 160 */ uint32_t (*wow_refreshed_gtk_info)(kel_dev* sc, uint32_t* key_ix, uint8_t* key) = nullptr;
    /* 161 */ int32_t (*wow_bt_patched)(kel_dev* sc) = nullptr;
    /* 162 */ uint32_t (*wowoffload_get_swwow_version)(kel_dev* sc) = nullptr;
    /* 163 */ NTSTATUS (*set_nlo_profile)(kel_dev* sc, uint32_t arg, const void* profile, uint32_t value) = nullptr;
    /* 164 */ uint32_t (*nlo_enabled)(kel_dev* sc) = nullptr;
    /* 165 */ uint32_t (*get_nlo_status)(kel_dev* sc) = nullptr;

    /* configuration, noise, rate control */
    /* 166 */ int32_t (*get_config_param)(kel_dev* sc, uint32_t id, uint32_t* value, void* reserved) = nullptr;
    /* 167 */ int32_t (*set_config_param)(kel_dev* sc, uint32_t id, const uint32_t* value, void* reserved) = nullptr;
    /* 168 */ int16_t (*get_chan_noise)(kel_dev* sc, uint16_t freq, uint32_t flags) = nullptr;
    /* 169 */ void (*get_chain_noise_floor)(kel_dev* sc, int16_t* nf, uint16_t freq, uint32_t flags) = nullptr;
    /* 170 */ void (*update_sm_pwrsave)(kel_dev* sc, kel_node* an, uint32_t mode, uint32_t notify) = nullptr;
    /* 171 */ uint32_t (*rate_get_maxindex)(kel_dev* sc, kel_node* an) = nullptr;
    /* 172 */ uint32_t (*rate_node_setup)(kel_dev* sc, kel_node* an) = nullptr;
    /* 173 */ uint32_t (*rate_node_assoc_setup)(kel_dev* sc, kel_node* an, uint32_t setup, uint32_t capflags,
                                                const void* rates, const void* htrates) = nullptr;
    /* 174 */ void (*rate_select_mode_tables)(kel_dev* sc, uint32_t if_id, uint32_t notify) = nullptr;
    /* 175 */ NTSTATUS (*set_txpower_user)(kel_dev* sc, int16_t value, uint32_t is_2ghz) = nullptr;
    /* 176 */ NTSTATUS (*set_txpower_limit2)(kel_dev* sc, uint32_t value, uint16_t limit, uint32_t is_2ghz) = nullptr;
    /* 177 */ uint32_t (*get_5g_band_class)(uint32_t freq) = nullptr;  // no device handle
    /* 178 */ uint32_t (*gettsf32)(kel_dev* sc) = nullptr;
    /* 179 */ uint32_t (*gettsf2_32)(kel_dev* sc) = nullptr;
    /* 180 */ uint64_t (*gettsf64)(kel_dev* sc) = nullptr;
    /* 181 */ uint64_t (*gettsf2_64)(kel_dev* sc) = nullptr;
    /* 182 */ uint32_t (*apply_rx_filter)(kel_dev* sc) = nullptr;
    /* 183 */ uint32_t (*set_sel_evm)(kel_dev* sc, uint32_t select, uint32_t query) = nullptr;
    /* 184 */ NTSTATUS (*get_mib_cycle_counts)(kel_dev* sc, kel_hal_cycle_counts* counts) = nullptr;
    /* 185 */ NTSTATUS (*update_mib_macstats)(kel_dev* sc) = nullptr;
    /* 186 */ NTSTATUS (*get_mib_macstats)(kel_dev* sc, kel_hal_mib_stats* stats) = nullptr;
    /* 187 */ uint32_t (*module_query_by_chip)(kel_dev* sc, kel_node* an, uint32_t rate_kbps) = nullptr;
    /* 188 */ void (*clear_mib_counters)(kel_dev* sc) = nullptr;
    /* 189 */ NTSTATUS (*get_customer_data)(kel_dev* sc, uint8_t* buf, uint32_t length) = nullptr;
    /* 190 */ NTSTATUS (*get_mode_timing)(kel_dev* sc, const kel_channel* chan, void* timing) = nullptr;
    /* 191 */ uint32_t (*get_cur_rssi)(kel_dev* sc) = nullptr;
    /* 192 */ uint32_t (*node_tid_aggr_flag)(kel_dev* sc, kel_node* an, uint8_t tid) = nullptr;
    /* 193 */ void (*set_swretrystate)(kel_dev* sc, kel_node* an, uint32_t enable) = nullptr;
    /* 194 */ void (*process_uapsd_trigger)(kel_dev* sc, kel_node* an, uint32_t maxdepth, uint32_t ac, uint32_t wake) = nullptr;
    /* 195 */ uint32_t (*uapsd_get_depth)(kel_node* an) = nullptr;  // the device node, not the device
    /* 196 */ uint32_t (*pktlog_hook_query)(kel_dev* sc, uint32_t arg) = nullptr;
    /* 197 */ uint32_t (*pktlog_hook_request_a)(kel_dev* sc, void* buf, uint32_t length, uint32_t* needed,
                                                uint32_t* written) = nullptr;
    /* 198 */ uint32_t (*pktlog_hook_request_b)(kel_dev* sc, void* buf, uint32_t length, uint32_t* needed,
                                                uint32_t* written) = nullptr;
    /* 199 */ void (*do_pwrworkaround)(kel_dev* sc, uint16_t freq, uint32_t flags, uint32_t reserved,
                                       uint32_t reset_flag) = nullptr;
    /* 200 */ void (*get_txq_props)(kel_dev* sc, uint32_t qnum, uint32_t selector, uint16_t* value) = nullptr;
    /* 201 */ void (*set_txq_props)(kel_dev* sc, uint32_t qnum, uint32_t selector, uint16_t value) = nullptr;
    /* 202 */ void (*nop)(kel_dev* sc) = nullptr;
    /* 203 */ uint32_t (*rate_hal_hook)(kel_dev* sc, uint32_t mode, uint32_t want_code) = nullptr;
    /* 204 */ int32_t (*rate_index_of_mbps)(kel_dev* sc, uint32_t mbps) = nullptr;
    /* 205 */ void (*set_def_antenna)(kel_dev* sc, uint32_t antenna) = nullptr;
    /* 206 */ uint32_t (*set_diversity)(kel_dev* sc, uint32_t on) = nullptr;
    /* 207 */ uint8_t (*set_rx_chainmask)(kel_dev* sc, uint8_t mask) = nullptr;
    /* 208 */ uint8_t (*set_tx_chainmask)(kel_dev* sc, uint8_t mask) = nullptr;
    /* 209 */ void (*set_rx_chainmask_cfg)(kel_dev* sc, uint8_t mask) = nullptr;
    /* 210 */ void (*set_tx_chainmask_cfg)(kel_dev* sc, uint8_t mask) = nullptr;
    /* 211 */ uint32_t (*get_max_txpower)(kel_dev* sc, uint32_t* power) = nullptr;
    /* 212 */ uint32_t (*get_diag_state)(kel_dev* sc, uint16_t arg, uint32_t length, void* buf, uint32_t* size) = nullptr;
    /* 213 */ uint32_t (*log_text)(kel_dev* sc, uint32_t category, const char* format, ...) = nullptr;
    /* 214 */ uint32_t (*pktlog_hook_text)(kel_dev* sc, const char* text, uint32_t reserved, uint32_t arg) = nullptr;
    /* 215 */ uint32_t (*tx_node_queued_count)(kel_dev* sc, kel_node* an) = nullptr;
    /* 216 */ uint32_t (*rate_select_mode_tables_vap)(kel_dev* sc, uint32_t if_id, uint32_t notify) = nullptr;
    /* 217 */ uint8_t (*dot11_rate_to_rate_code)(kel_dev* sc, uint8_t dot11_rate) = nullptr;
    /* 218 */ void (*printreg)(kel_dev* sc, uint32_t selector) = nullptr;
    /* 219 */ uint32_t (*get_cap70_state)(kel_dev* sc) = nullptr;
    /* 220 */ uint8_t (*set_rx_timeout_ac)(kel_dev* sc, uint8_t ac, uint8_t timeout_ms) = nullptr;
    /* 221 */ void (*set_hwmfpsupport)(kel_dev* sc, uint32_t mode) = nullptr;
    /* 222 */ void (*fill_radiotap_hdr)(kel_dev* sc, void* radiotap, void* ppi, wbuf* buf) = nullptr;
    /* 223 */ uint32_t (*monitor_rx_error_filter)(kel_dev* sc, uint32_t value, uint32_t query) = nullptr;

    /* Bluetooth coexistence, green AP, spectral, PCIe monitor */
    /* 224 */ uint32_t (*bt_coex_op)(kel_dev* sc, uint32_t type) = nullptr;
    /* 225 */ uint32_t (*bt_coex_get_info)(kel_dev* sc, uint32_t type, void* out) = nullptr;
    /* 226 */ uint32_t (*bt_coex_event)(kel_dev* sc, uint32_t event, void* arg) = nullptr;
    /* 227 */ uint32_t (*get_bt_active_gpio)(kel_dev* sc, uint32_t arg) = nullptr;
    /* 228 */ uint32_t (*get_wlan_active_gpio)(kel_dev* sc, uint32_t arg, uint32_t value) = nullptr;
    /* 229 */ void (*set_green_ap_ps)(kel_dev* sc, uint32_t value) = nullptr;
    /* 230 */ uint32_t (*reserved_230)(kel_dev* sc) = nullptr;
    /* 231 */ uint32_t (*reserved_231)(kel_dev* sc, uint32_t value) = nullptr;
    /* 232 */ uint32_t (*reserved_232)(kel_dev* sc) = nullptr;
    /* 233 */ uint32_t (*reserved_233)(kel_dev* sc, uint32_t value) = nullptr;
    /* 234 */ uint32_t (*reserved_234)(kel_dev* sc) = nullptr;
    /* 235 */ int16_t (*get_min_cca_pwr)(kel_dev* sc) = nullptr;
    /* 236 */ uint32_t (*spectral_control)(kel_dev* sc, uint32_t command, void* in, uint32_t in_len, void* out,
                                           uint32_t* out_len) = nullptr;
    /* 237 */ void (*get_vow_stats)(kel_dev* sc, uint32_t* stats) = nullptr;
    /* 238 */ int32_t (*start_pcie_error_monitor)(kel_dev* sc, uint32_t mode) = nullptr;
    /* 239 */ int32_t (*read_pcie_error_monitor)(kel_dev* sc, uint8_t* record) = nullptr;
    /* 240 */ int32_t (*stop_pcie_error_monitor)(kel_dev* sc) = nullptr;
    /* 241 */ uint32_t (*get_eacs_control_duty_cycle)(kel_dev* sc) = nullptr;
    /* 242 */ uint32_t (*get_eacs_extension_duty_cycle)(kel_dev* sc) = nullptr;
    /* 243 */ void (*start_spectral_scan)(kel_dev* sc) = nullptr;
    /* 244 */ void (*stop_spectral_scan)(kel_dev* sc) = nullptr;
    /* 245 */ uint32_t (*set_proxysta)(kel_dev* sc, uint32_t on) = nullptr;

    /* generic timers, radio switch, antenna diversity */
    /* 246 */ kel_gen_timer* (*gen_timer_alloc)(kel_dev* sc, uint32_t tsf, kel_gen_timer_fn trigger,
                                                kel_gen_timer_fn overflow, kel_gen_timer_fn tsf_changed, void* arg) = nullptr;
    /* 247 */ void (*gen_timer_free)(kel_dev* sc, kel_gen_timer* timer) = nullptr;
    /* 248 */ void (*gen_timer_start)(kel_dev* sc, kel_gen_timer* timer, uint32_t next, uint32_t period) = nullptr;
    /* 249 */ void (*gen_timer_stop)(kel_dev* sc, kel_gen_timer* timer) = nullptr;
    /* 250 */ void (*rfkill_poll_control)(kel_dev* sc, uint32_t on) = nullptr;
    /* 251 */ void (*antdiv_resume)(kel_dev* sc) = nullptr;
    /* 252 */ void (*antdiv_pause)(kel_dev* sc) = nullptr;

    /* beacon-transmit notification and per-vap information */
    /* 253 */ int32_t (*reg_notify_tx_bcn)(kel_dev* sc, kel_notify_tx_bcn_fn fn, void* arg) = nullptr;
    /* 254 */ int32_t (*dereg_notify_tx_bcn)(kel_dev* sc) = nullptr;
    /* 255 */ NTSTATUS (*reg_vap_info_notify)(kel_dev* sc, uint32_t if_id, uint32_t event_mask,
                                              kel_vap_info_notify_fn fn, void* arg) = nullptr;
    /* 256 */ NTSTATUS (*vap_info_update_notify)(kel_dev* sc, uint32_t if_id, uint32_t event_mask) = nullptr;
    /* 257 */ NTSTATUS (*dereg_vap_info_notify)(kel_dev* sc, uint32_t if_id) = nullptr;
    /* 258 */ NTSTATUS (*vap_info_get)(kel_dev* sc, uint32_t if_id, uint32_t type, uint32_t* value) = nullptr;
    /* 259 */ NTSTATUS (*vap_info_set)(kel_dev* sc, uint32_t if_id, uint32_t type, const uint32_t* value) = nullptr;

    /* pause control, node statistics */
    /* 260 */ void (*vap_pause_control)(kel_dev* sc, uint32_t if_id, uint32_t pause, uint32_t ocs) = nullptr;
    /* 261 */ void (*node_pause_control)(kel_dev* sc, kel_node* an, uint32_t pause) = nullptr;
    /* 262 */ NTSTATUS (*vap_traffic_pause_control)(kel_dev* sc, kel_node* an, uint32_t pause, uint32_t tid) = nullptr;
    /* 263 */ uint32_t (*node_get_rate_info)(kel_dev* sc, kel_node* an) = nullptr;
    /* 264 */ uint32_t (*set_11n_rx_rifs)(kel_dev* sc, uint32_t enable) = nullptr;
    /* 265 */ uint32_t (*set_legacy_single_chain)(kel_dev* sc, uint32_t flag) = nullptr;
    /* 266 */ int8_t (*get_noderssi)(kel_node* an, int32_t chain, uint32_t selector) = nullptr;  // the device node first
    /* 267 */ uint32_t (*get_node_rate_by_type)(kel_node* an, uint32_t type) = nullptr;       // the device node first
    /* 268 */ uint32_t (*set_hal_bool)(kel_dev* sc, uint32_t value) = nullptr;
    /* 269 */ void (*tx_flush_start_mark)(kel_dev* sc) = nullptr;
    /* 270 */ void (*tx_flush_end_mark)(kel_dev* sc) = nullptr;
    /* 271 */ uint32_t (*get_osnetif_flowcntrl)(kel_dev* sc) = nullptr;

    /* smart antenna, LNA diversity, hardware beacon processing */
    /* 272 */ uint32_t (*smartant_get_status)(kel_dev* sc, void* status) = nullptr;
    /* 273 */ void (*smartant_set_mode)(kel_dev* sc, const uint32_t* mode) = nullptr;
    /* 274 */ void (*smartant_train)(kel_dev* sc, uint32_t start) = nullptr;
    /* 275 */ void (*set_lna_div_use_bt_ant)(kel_dev* sc, uint32_t on) = nullptr;
    /* 276 */ uint32_t (*get_hwbeaconproc_active)(kel_dev* sc) = nullptr;
    /* 277 */ uint32_t (*get_hwbeaconproc_flag)(kel_dev* sc) = nullptr;
    /* 278 */ void (*hw_beacon_rssi_threshold_enable)(kel_dev* sc, uint32_t threshold) = nullptr;
    /* 279 */ void (*hw_beacon_rssi_threshold_disable)(kel_dev* sc) = nullptr;
    /* 280 */ void (*set_beacon_flag)(kel_dev* sc) = nullptr;
    /* 281 */ uint32_t (*mac_version_ge_0x80)(kel_dev* sc) = nullptr;
    /* 282 */ uint32_t (*check_channel)(kel_dev* sc, const kel_channel* chan) = nullptr;

    /* LED, receive mitigation, beacon interval, rekey flag */
    /* 283 */ uint32_t (*led_get_field)(kel_dev* sc) = nullptr;
    /* 284 */ uint32_t (*led_is_active)(kel_dev* sc) = nullptr;
    /* 285 */ void (*led_control)(kel_dev* sc) = nullptr;
    /* 286 */ uint32_t (*set_rx_mitigation_value)(kel_dev* sc, uint32_t enable, uint32_t a, uint32_t b) = nullptr;
    /* 287 */ void (*set_rx_mitigation_flag)(kel_dev* sc, uint32_t a, uint32_t b, uint32_t c) = nullptr;
    /* 288 */ uint16_t (*get_beacon_interval)(kel_dev* sc) = nullptr;
    /* 289 */ uint32_t (*set_wow_rekey_flag)(kel_dev* sc, uint32_t flag) = nullptr;
};

// One more than the highest slot number, 289. Appending an operation means a new member, a new
// KEL_OPS_SLOT line and a higher value here; otherwise the size check after the slot list fails.
constexpr uint32_t KEL_DEV_NUM_OPS = 290;

// Compares a member's byte offset with n times the size of a function pointer. With 8-byte
// pointers slot 29 has to lie at byte 232. This works because the table holds function pointers
// only; a member of another size or with padding would shift everything after it. #name puts the
// member's name into the message, and the use of the macro supplies the closing semicolon.
#define KEL_OPS_SLOT(name, n) \
    static_assert(offsetof(kel_dev_ops, name) == (n) * sizeof(void (*)()), "operation " #name " out of order")

// The list catches changes the type system lets through. If enable_interrupts and
// disable_interrupts traded places, a unit built against the old order would still compile and
// call the wrong one, since both have the same signature. Inserting a member moves all the later
// ones, so the first failing line points to the place: with one added after stop, vap_attach lies
// at byte 48 instead of 40 on a 64-bit build.
KEL_OPS_SLOT(get_device_info, 0);
KEL_OPS_SLOT(get_caps, 1);
KEL_OPS_SLOT(has_cipher, 2);
// The channel is passed as a pointer to const, so the operation cannot change the caller's record
// through it. The result is an NTSTATUS, where 0 means success; many other slots return a plain
// uint32_t whose meaning is their own, so NT_SUCCESS is not a test for the whole table.
KEL_OPS_SLOT(open, 3);
KEL_OPS_SLOT(stop, 4);
// Takes two mode arguments side by side, opmode and then vap_opmode, both uint32_t, so the
// compiler accepts them in the wrong order. The vap operations that follow pick the vap by the
// same if_id.
KEL_OPS_SLOT(vap_attach, 5);
KEL_OPS_SLOT(vap_detach, 6);
KEL_OPS_SLOT(vap_config, 7);
KEL_OPS_SLOT(vap_down, 8);
KEL_OPS_SLOT(vap_listen, 9);
KEL_OPS_SLOT(vap_join, 10);
// vap_join and vap_up both take a BSSID and a flag word, but vap_up has aid between them. The
// KEL_IF_* bits in kel_dev_core.h are meant for that last word, not for aid, and a mix-up compiles
// because both are uint32_t.
KEL_OPS_SLOT(vap_up, 11);
KEL_OPS_SLOT(vap_stopping, 12);
// The node pointer returned here is what the other node, aggregation and pause operations take.
// The node argument going in is a void*, a separate object from the kel_node coming out, so a
// caller has to keep both apart.
KEL_OPS_SLOT(node_attach, 13);
KEL_OPS_SLOT(node_detach, 14);
// Unlike node_detach and node_teardown, this one returns a kel_node*, so a caller has a result to
// look at instead of assuming that the pointer it passed in still stands.
KEL_OPS_SLOT(node_cleanup, 15);
KEL_OPS_SLOT(node_set_pwrsave, 16);
KEL_OPS_SLOT(node_sched_tx, 17);
KEL_OPS_SLOT(node_teardown, 18);
KEL_OPS_SLOT(enable_interrupts, 19);
KEL_OPS_SLOT(disable_interrupts, 20);
// The answer has three values, not two: 2 for an interrupt that is not this device's, 0 for one
// that is recognised, 1 when handle_intr has to be queued. Testing it as a boolean would queue the
// deferred routine for another device's interrupt on a shared line.
KEL_OPS_SLOT(intr, 21);
// Same answers as intr, with the message number added for message-signalled interrupts. Both lead
// to the one deferred routine in slot 23.
KEL_OPS_SLOT(mesg_intr, 22);
KEL_OPS_SLOT(handle_intr, 23);
// The three reset slots form one bracket. reset_start takes the reset mutex and raises the hold,
// and reset_end gives them back, so a caller still has to reach reset_end when reset in the middle
// reports failure; otherwise the device stays held. Each returns its own NTSTATUS, so the result
// of reset has to be kept before reset_end is called.
KEL_OPS_SLOT(reset_start, 24);
KEL_OPS_SLOT(reset, 25);
KEL_OPS_SLOT(reset_end, 26);
KEL_OPS_SLOT(switch_opmode, 27);
// Shares its last two arguments, tx_stop_arg and rx_stop_arg, with reset_start, since a channel
// change also stops both directions before the chip is touched.
KEL_OPS_SLOT(set_channel, 28);
KEL_OPS_SLOT(get_current_channel, 29);
KEL_OPS_SLOT(scan_start, 30);
KEL_OPS_SLOT(scan_end, 31);
KEL_OPS_SLOT(led_scan_start, 32);
KEL_OPS_SLOT(led_scan_end, 33);
// In the template this is kel_return_arg, so the result depends on the second argument alone.
KEL_OPS_SLOT(identity, 34);
KEL_OPS_SLOT(beacon_sync, 35);
KEL_OPS_SLOT(update_tx_power_by_rssi, 36);
KEL_OPS_SLOT(led_set_custom, 37);
KEL_OPS_SLOT(update_hw_phystate, 38);
KEL_OPS_SLOT(tx_init, 39);
KEL_OPS_SLOT(tx_cleanup, 40);
// The result is signed while txq_update, txq_depth and txq_aggr_depth take the queue number as
// uint32_t. A negative result passed straight on would turn into a huge number: -1 becomes
// 4294967295. It has to be checked before it is used as qnum.
KEL_OPS_SLOT(tx_get_qnum, 41);
KEL_OPS_SLOT(txq_update, 42);
// Returns a status at once, while the fate of the frame is told later through the tx_complete
// callback with its retry count and flags. A success here therefore does not mean that the frame
// was sent.
KEL_OPS_SLOT(tx_start, 43);
KEL_OPS_SLOT(tx_tasklet, 44);
KEL_OPS_SLOT(tx_flush, 45);
KEL_OPS_SLOT(txq_depth, 46);
KEL_OPS_SLOT(txq_aggr_depth, 47);
KEL_OPS_SLOT(rx_init, 48);
KEL_OPS_SLOT(rx_cleanup, 49);
KEL_OPS_SLOT(rx_tasklet, 50);
KEL_OPS_SLOT(rx_requeue, 51);
// Gives two answers: the signed return value and *out_consumed. The caller provides the storage
// for the second.
KEL_OPS_SLOT(rx_node_stats_update, 52);
KEL_OPS_SLOT(tx_aggr_check, 53);
KEL_OPS_SLOT(set_ampdu_params, 54);
KEL_OPS_SLOT(set_weptkip_rxdelim, 55);
// Of its last four arguments three are pointers through which the request's fields are written
// (ba_params, ba_timeout, start_seq), while buffer_size goes in by value. The response setup in
// the next slot likewise fills fields through pointers, whereas the two process slots take the
// received fields by value.
KEL_OPS_SLOT(addba_request_setup, 56);
KEL_OPS_SLOT(addba_response_setup, 57);
KEL_OPS_SLOT(addba_request_process, 58);
KEL_OPS_SLOT(addba_response_process, 59);
KEL_OPS_SLOT(addba_clear, 60);
KEL_OPS_SLOT(addba_cancel_timers, 61);
KEL_OPS_SLOT(delba_process, 62);
KEL_OPS_SLOT(addba_status, 63);
// The last two arguments, tid and initiator, are both uint8_t and adjacent, so a swapped pair
// compiles. 802.11 sets up block acknowledgement per TID and direction, which is why the TID alone
// does not name the session to tear down.
KEL_OPS_SLOT(aggr_teardown, 64);
KEL_OPS_SLOT(set_addba_response, 65);
KEL_OPS_SLOT(clear_addba_response_status, 66);
KEL_OPS_SLOT(update_slot, 67);
KEL_OPS_SLOT(set_protmode, 68);
KEL_OPS_SLOT(set_ht_power_limit, 69);
KEL_OPS_SLOT(enable_tpc, 70);
KEL_OPS_SLOT(get_macaddr, 71);
KEL_OPS_SLOT(get_hw_macaddr, 72);
KEL_OPS_SLOT(set_macaddr, 73);
KEL_OPS_SLOT(set_mcastlist, 74);
KEL_OPS_SLOT(set_rxfilter, 75);
KEL_OPS_SLOT(opmode_init, 76);
// The three allocators return a 16-bit key index. KEL_KEYIX_NONE, 0xFFFF, is the value
// kel_dev_core.h sets aside for no index, so a result has to be compared with it, not with 0:
// index 0 is a number like the others.
KEL_OPS_SLOT(key_alloc_2pair, 77);
KEL_OPS_SLOT(key_alloc_pair, 78);
KEL_OPS_SLOT(key_alloc_single, 79);
// free_slot is a switch of its own, so a key can be reset without giving its slot back to the
// allocators. The index it takes is the one an allocator in slots 77 to 79 returned.
KEL_OPS_SLOT(key_reset, 80);
KEL_OPS_SLOT(keyset, 81);
KEL_OPS_SLOT(get_keycache_size, 82);
KEL_OPS_SLOT(get_sw_phystate, 83);
KEL_OPS_SLOT(get_hw_phystate, 84);
KEL_OPS_SLOT(set_sw_phystate, 85);
KEL_OPS_SLOT(radio_enable, 86);
KEL_OPS_SLOT(radio_disable, 87);
KEL_OPS_SLOT(led_suspend, 88);
// The template fills slots 89 to 93 with the _op forms, which take the power-save lock themselves.
// Code that already holds sc_pwrsave_lock has to call kel_pwrsave_set_state directly, because
// going through slot 93 would ask for the same lock again, and a Windows spin lock is not
// recursive.
KEL_OPS_SLOT(pwrsave_awake, 89);
KEL_OPS_SLOT(pwrsave_netsleep, 90);
KEL_OPS_SLOT(pwrsave_fullsleep, 91);
KEL_OPS_SLOT(pwrsave_get_state, 92);
KEL_OPS_SLOT(pwrsave_set_state, 93);
// A country can come as an ISO name or as the numeric code cc; find_countrycode in slot 99 is the
// lookup from the name to such a 16-bit code.
KEL_OPS_SLOT(set_country, 94);
KEL_OPS_SLOT(get_current_country, 95);
KEL_OPS_SLOT(set_regdomain, 96);
KEL_OPS_SLOT(get_regdomain, 97);
// Four uint32_t arguments follow the device: period, duration, next_start, enable. The switch
// comes last, so a call that starts with it shifts all the values and still compiles.
KEL_OPS_SLOT(set_quiet, 98);
KEL_OPS_SLOT(find_countrycode, 99);
KEL_OPS_SLOT(get_ctl_by_country, 100);
KEL_OPS_SLOT(set_tx_antenna_select, 101);
KEL_OPS_SLOT(get_current_tx_antenna, 102);
KEL_OPS_SLOT(get_default_antenna, 103);
KEL_OPS_SLOT(notify_device_removal, 104);
KEL_OPS_SLOT(detect_card_present, 105);
KEL_OPS_SLOT(freq_to_ieee_chan, 106);
KEL_OPS_SLOT(get_stats_record, 107);
KEL_OPS_SLOT(get_stats, 108);
KEL_OPS_SLOT(get_phy_stats, 109);
KEL_OPS_SLOT(clear_stats, 110);
KEL_OPS_SLOT(set_macmode, 111);
KEL_OPS_SLOT(set_ht_macmode, 112);
KEL_OPS_SLOT(get_ext_busy, 113);
KEL_OPS_SLOT(wow_offload_enabled, 114);
KEL_OPS_SLOT(set_wow_enable, 115);
KEL_OPS_SLOT(wow_wakeup, 116);
KEL_OPS_SLOT(wow_set_enable_word, 117);
KEL_OPS_SLOT(wow_get_enable_word, 118);
// Takes the length of the pattern as its last argument, since neither byte array carries one. The
// matching removal in the next slot has no length and no id, only the pattern and its mask.
KEL_OPS_SLOT(wow_add_wakeup_pattern, 119);
KEL_OPS_SLOT(wow_remove_wakeup_pattern, 120);
KEL_OPS_SLOT(wow_get_wakeup_pattern, 121);
KEL_OPS_SLOT(wow_get_info_field, 122);
KEL_OPS_SLOT(wow_capability_query, 123);
KEL_OPS_SLOT(wow_set_info_u16, 124);
KEL_OPS_SLOT(wow_set_info_if_capable, 125);
KEL_OPS_SLOT(wow_get_info_if_capable, 126);
// Set and get keep the same order (patterns, offloads, events), by value in one and by pointer in
// the other. All three have one type, so the order is the only thing that tells them apart.
KEL_OPS_SLOT(wow_set_timing, 127);
KEL_OPS_SLOT(wow_get_timing, 128);
KEL_OPS_SLOT(wow_offload_cap, 129);
KEL_OPS_SLOT(wow_cap_hal120, 130);
KEL_OPS_SLOT(wow_cap_hal126, 131);
KEL_OPS_SLOT(wow_return_2a, 132);
KEL_OPS_SLOT(wow_cap_hal127, 133);
KEL_OPS_SLOT(wow_return_2b, 134);
KEL_OPS_SLOT(wow_cap_hal128, 135);
KEL_OPS_SLOT(wow_magic_packet_cap, 136);
KEL_OPS_SLOT(wow_keepalive_cap, 137);
KEL_OPS_SLOT(wow_offload_supported, 138);
KEL_OPS_SLOT(wow_magic_password_enabled, 139);
// kck and kek are two byte pointers side by side with no lengths, so the compiler checks neither
// their order nor their size. The replay counter comes by pointer to a uint64_t; 802.11 sends that
// counter in big-endian order, so its byte order needs care on a little-endian machine.
KEL_OPS_SLOT(wow_add_gtk_offload, 140);
KEL_OPS_SLOT(wow_remove_offload, 141);
KEL_OPS_SLOT(wow_get_gtk_info, 142);
KEL_OPS_SLOT(wow_get_info_by_type, 143);
KEL_OPS_SLOT(wow_get_offload_block, 144);
KEL_OPS_SLOT(wow_set_tid_pair, 145);
KEL_OPS_SLOT(wow_set_keepalive, 146);
KEL_OPS_SLOT(wow_get_keepalive, 147);
KEL_OPS_SLOT(wow_enable_magic_password, 148);
KEL_OPS_SLOT(wow_enable_fixed_pattern, 149);
KEL_OPS_SLOT(wow_get_fixed_pattern, 150);
KEL_OPS_SLOT(wow_set_wakeup_timer, 151);
KEL_OPS_SLOT(wow_pattern_support_query, 152);
KEL_OPS_SLOT(wow_disable_magic_and_fixed, 153);
KEL_OPS_SLOT(wow_get_magic_password, 154);
KEL_OPS_SLOT(wow_set_swoi_pattern, 155);
KEL_OPS_SLOT(wow_disable_swoi_pattern, 156);
KEL_OPS_SLOT(wow_get_swoi_pattern, 157);
KEL_OPS_SLOT(wow_add_arp_offload, 158);
KEL_OPS_SLOT(wow_add_ns_offload, 159);
KEL_OPS_SLOT(wow_refreshed_gtk_info, 160);
KEL_OPS_SLOT(wow_bt_patched, 161);
KEL_OPS_SLOT(wowoffload_get_swwow_version, 162);
KEL_OPS_SLOT(set_nlo_profile, 163);
KEL_OPS_SLOT(nlo_enabled, 164);
KEL_OPS_SLOT(get_nlo_status, 165);
// Reading and writing use the same id space and both pass the value by pointer: the get slot
// writes to *value, the set slot takes it const. A plain number therefore has to be put into a
// variable first. The result is signed, and the value itself never comes back in it.
KEL_OPS_SLOT(get_config_param, 166);
KEL_OPS_SLOT(set_config_param, 167);
KEL_OPS_SLOT(get_chan_noise, 168);
KEL_OPS_SLOT(get_chain_noise_floor, 169);
KEL_OPS_SLOT(update_sm_pwrsave, 170);
KEL_OPS_SLOT(rate_get_maxindex, 171);
KEL_OPS_SLOT(rate_node_setup, 172);
KEL_OPS_SLOT(rate_node_assoc_setup, 173);
KEL_OPS_SLOT(rate_select_mode_tables, 174);
KEL_OPS_SLOT(set_txpower_user, 175);
KEL_OPS_SLOT(set_txpower_limit2, 176);
// One of four slots that do not take the device first: this one takes only a frequency, while 195,
// 266 and 267 start with the node. A wrapper that adds the device to every call has to leave these
// four out.
KEL_OPS_SLOT(get_5g_band_class, 177);
// The 32-bit form wraps after 4294967296 us, about 71.6 minutes. An unsigned difference stays
// right across one wrap: from 0xFFFFFFF0 to 0x10 gives 0x20, or 32 us, while a plain less-than
// would put the later time first. Longer spans need the 64-bit slots 180 and 181.
KEL_OPS_SLOT(gettsf32, 178);
KEL_OPS_SLOT(gettsf2_32, 179);
KEL_OPS_SLOT(gettsf64, 180);
KEL_OPS_SLOT(gettsf2_64, 181);
KEL_OPS_SLOT(apply_rx_filter, 182);
KEL_OPS_SLOT(set_sel_evm, 183);
KEL_OPS_SLOT(get_mib_cycle_counts, 184);
KEL_OPS_SLOT(update_mib_macstats, 185);
KEL_OPS_SLOT(get_mib_macstats, 186);
KEL_OPS_SLOT(module_query_by_chip, 187);
KEL_OPS_SLOT(clear_mib_counters, 188);
KEL_OPS_SLOT(get_customer_data, 189);
KEL_OPS_SLOT(get_mode_timing, 190);
KEL_OPS_SLOT(get_cur_rssi, 191);
KEL_OPS_SLOT(node_tid_aggr_flag, 192);
KEL_OPS_SLOT(set_swretrystate, 193);
KEL_OPS_SLOT(process_uapsd_trigger, 194);
KEL_OPS_SLOT(uapsd_get_depth, 195);
KEL_OPS_SLOT(pktlog_hook_query, 196);
KEL_OPS_SLOT(pktlog_hook_request_a, 197);
KEL_OPS_SLOT(pktlog_hook_request_b, 198);
KEL_OPS_SLOT(do_pwrworkaround, 199);
// One pair of slots reads and writes the properties of a queue, chosen by selector after qnum. The
// value is 16 bits wide in both directions, by pointer here and by value in set_txq_props, so a
// larger number loses its upper half: 65536 becomes 0.
KEL_OPS_SLOT(get_txq_props, 200);
KEL_OPS_SLOT(set_txq_props, 201);
// The template points this slot at a function with an empty body, so calling it is allowed and has
// no effect.
KEL_OPS_SLOT(nop, 202);
KEL_OPS_SLOT(rate_hal_hook, 203);
KEL_OPS_SLOT(rate_index_of_mbps, 204);
KEL_OPS_SLOT(set_def_antenna, 205);
KEL_OPS_SLOT(set_diversity, 206);
KEL_OPS_SLOT(set_rx_chainmask, 207);
KEL_OPS_SLOT(set_tx_chainmask, 208);
KEL_OPS_SLOT(set_rx_chainmask_cfg, 209);
KEL_OPS_SLOT(set_tx_chainmask_cfg, 210);
KEL_OPS_SLOT(get_max_txpower, 211);
KEL_OPS_SLOT(get_diag_state, 212);
// The only variadic slot. The arguments after format are not checked against it by the type of
// this pointer, so a 64-bit value under a 32-bit specifier compiles and prints wrongly. A macro
// around it still has to test the slot for null before the call.
KEL_OPS_SLOT(log_text, 213);
KEL_OPS_SLOT(pktlog_hook_text, 214);
KEL_OPS_SLOT(tx_node_queued_count, 215);
KEL_OPS_SLOT(rate_select_mode_tables_vap, 216);
KEL_OPS_SLOT(dot11_rate_to_rate_code, 217);
KEL_OPS_SLOT(printreg, 218);
KEL_OPS_SLOT(get_cap70_state, 219);
KEL_OPS_SLOT(set_rx_timeout_ac, 220);
KEL_OPS_SLOT(set_hwmfpsupport, 221);
KEL_OPS_SLOT(fill_radiotap_hdr, 222);
KEL_OPS_SLOT(monitor_rx_error_filter, 223);
KEL_OPS_SLOT(bt_coex_op, 224);
KEL_OPS_SLOT(bt_coex_get_info, 225);
KEL_OPS_SLOT(bt_coex_event, 226);
KEL_OPS_SLOT(get_bt_active_gpio, 227);
KEL_OPS_SLOT(get_wlan_active_gpio, 228);
KEL_OPS_SLOT(set_green_ap_ps, 229);
// Of the five reserved slots, the template gives 230, 232 and 234 a function that answers 0, while
// 231 and 233, which also take a value, stay null. A caller may not conclude from one reserved
// slot that its neighbour can be called. The places are kept so that the numbers from 235 on do
// not move.
KEL_OPS_SLOT(reserved_230, 230);
KEL_OPS_SLOT(reserved_231, 231);
KEL_OPS_SLOT(reserved_232, 232);
KEL_OPS_SLOT(reserved_233, 233);
KEL_OPS_SLOT(reserved_234, 234);
KEL_OPS_SLOT(get_min_cca_pwr, 235);
// A command with an input and an output buffer. in_len goes by value, out_len by pointer, so the
// caller has to set up a variable for it rather than pass a number.
KEL_OPS_SLOT(spectral_control, 236);
KEL_OPS_SLOT(get_vow_stats, 237);
KEL_OPS_SLOT(start_pcie_error_monitor, 238);
KEL_OPS_SLOT(read_pcie_error_monitor, 239);
KEL_OPS_SLOT(stop_pcie_error_monitor, 240);
KEL_OPS_SLOT(get_eacs_control_duty_cycle, 241);
KEL_OPS_SLOT(get_eacs_extension_duty_cycle, 242);
KEL_OPS_SLOT(start_spectral_scan, 243);
KEL_OPS_SLOT(stop_spectral_scan, 244);
KEL_OPS_SLOT(set_proxysta, 245);
// Comes first in the life of a timer: its result is the handle for the next three slots. The
// return type is a pointer, so a caller checks it for null before starting the timer.
KEL_OPS_SLOT(gen_timer_alloc, 246);
KEL_OPS_SLOT(gen_timer_free, 247);
// next and period are both uint32_t, so swapping them compiles. next comes first, then the
// distance between later expiries.
KEL_OPS_SLOT(gen_timer_start, 248);
KEL_OPS_SLOT(gen_timer_stop, 249);
KEL_OPS_SLOT(rfkill_poll_control, 250);
KEL_OPS_SLOT(antdiv_resume, 251);
KEL_OPS_SLOT(antdiv_pause, 252);
// Registration passes both the function and its arg, but the removal in the next slot names
// neither. A caller therefore cannot pick out one registration among several on the same device.
KEL_OPS_SLOT(reg_notify_tx_bcn, 253);
KEL_OPS_SLOT(dereg_notify_tx_bcn, 254);
// Here, unlike the beacon notice above, registration is per vap: the if_id given here is what
// slots 256 and 257 use to change the event mask or to remove the entry. The arg has to stay valid
// until the removal, because it is handed to fn with each notice.
KEL_OPS_SLOT(reg_vap_info_notify, 255);
KEL_OPS_SLOT(vap_info_update_notify, 256);
KEL_OPS_SLOT(dereg_vap_info_notify, 257);
KEL_OPS_SLOT(vap_info_get, 258);
KEL_OPS_SLOT(vap_info_set, 259);
// Three pause slots differ in what they name: a vap by if_id here, a node in the next, a node and
// a tid in 262. The place of pause differs as well; in 262 it stands before tid, and both are
// uint32_t.
KEL_OPS_SLOT(vap_pause_control, 260);
KEL_OPS_SLOT(node_pause_control, 261);
KEL_OPS_SLOT(vap_traffic_pause_control, 262);
KEL_OPS_SLOT(node_get_rate_info, 263);
KEL_OPS_SLOT(set_11n_rx_rifs, 264);
KEL_OPS_SLOT(set_legacy_single_chain, 265);
// The node comes first and there is no device argument, so the routine can use only what it
// reaches from the node. chain is signed and the result is an int8_t, so an RSSI is limited to
// -128 to 127 and has to be kept in a signed type.
KEL_OPS_SLOT(get_noderssi, 266);
KEL_OPS_SLOT(get_node_rate_by_type, 267);
KEL_OPS_SLOT(set_hal_bool, 268);
KEL_OPS_SLOT(tx_flush_start_mark, 269);
KEL_OPS_SLOT(tx_flush_end_mark, 270);
KEL_OPS_SLOT(get_osnetif_flowcntrl, 271);
KEL_OPS_SLOT(smartant_get_status, 272);
KEL_OPS_SLOT(smartant_set_mode, 273);
KEL_OPS_SLOT(smartant_train, 274);
KEL_OPS_SLOT(set_lna_div_use_bt_ant, 275);
KEL_OPS_SLOT(get_hwbeaconproc_active, 276);
KEL_OPS_SLOT(get_hwbeaconproc_flag, 277);
KEL_OPS_SLOT(hw_beacon_rssi_threshold_enable, 278);
KEL_OPS_SLOT(hw_beacon_rssi_threshold_disable, 279);
KEL_OPS_SLOT(set_beacon_flag, 280);
KEL_OPS_SLOT(mac_version_ge_0x80, 281);
KEL_OPS_SLOT(check_channel, 282);
KEL_OPS_SLOT(led_get_field, 283);
KEL_OPS_SLOT(led_is_active, 284);
KEL_OPS_SLOT(led_control, 285);
KEL_OPS_SLOT(set_rx_mitigation_value, 286);
KEL_OPS_SLOT(set_rx_mitigation_flag, 287);
KEL_OPS_SLOT(get_beacon_interval, 288);
// The last slot, at byte 2312 with 8-byte pointers. This line alone would not notice a member
// added after it; the size check below does.
KEL_OPS_SLOT(set_wow_rekey_flag, 289);
// Closes the gap the offset checks leave at the end: a member appended after slot 289 moves none
// of the others, but makes the table larger than 290 pointers. With 8-byte pointers the size has
// to be 2320 bytes; one more member would make it 2328.
static_assert(sizeof(kel_dev_ops) == KEL_DEV_NUM_OPS * sizeof(void (*)()), "exactly 290 operations");

/* ---- callbacks into the protocol layer ----------------------------------------- */

/* Completion report of one frame handed back through tx_complete. */
struct kel_tx_complete_status {
    // Kept apart from the outcome: a frame can need retries and still succeed, so a nonzero count
    // is no sign of failure. The flags tell that.
    uint32_t retries;
    // A set of bits, to be tested with & and not with ==. 0 means that neither of the bits below
    // is set.
    uint32_t flags;  // KEL_TXC_*
};
// Bit 0. A word of 0x3 carries this bit and KEL_TXC_XRETRY together, so comparing the whole word
// with 0x1 would miss that case.
constexpr uint32_t KEL_TXC_FAILED = 0x1;
// Bit 1, independent of bit 0 in the word, so a receiver can tell a frame that ran out of retries
// from other failures.
constexpr uint32_t KEL_TXC_XRETRY = 0x2;

/* The protocol layer's callback table (46 slots), handed to kel_dev_attach
   with the upper handle. The first argument is the upper handle unless the
   slot says it takes the protocol node. Slots marked optional may be null. */
struct kel_dev_callbacks {
    /*  0 */ uint32_t (*get_netif_flags)(void* upper) = nullptr;
    /*  1 */ uint32_t (*get_mcast_filter)(void* upper, uint32_t filter[2]) = nullptr;
    /*  2 */ void (*setup_channel_list)(void* upper, uint32_t kind, const kel_channel* chans, uint32_t nchans,
                                        const uint8_t* reg_classes, uint32_t nclasses, uint32_t flag) = nullptr;
    /*  3 */ void (*ext_chan_busy)(void* upper) = nullptr;  // never called by the device layer
    /*  4 */ void (*update_txpow)(void* upper, uint32_t cur_limit, uint32_t max_power) = nullptr;
    /*  5 */ int32_t (*get_beacon_config)(void* upper, uint8_t if_id, kel_beacon_conf* conf) = nullptr;  // optional
    /*  6 */ wbuf* (*get_beacon)(void* upper, uint8_t if_id, void* boff, kel_tx_control* txctl) = nullptr;
    /*  7 */ int32_t (*update_beacon)(void* upper, uint8_t if_id, void** boff, wbuf* buf, uint32_t mcast) = nullptr;
    /*  8 */ void (*notify_beacon_miss)(void* upper) = nullptr;
    /*  9 */ void (*notify_beacon_rssi)(void* upper) = nullptr;
    /* 10 */ void (*notify_pwrsave_intr_a)(void* upper) = nullptr;
    /* 11 */ void (*notify_pwrsave_intr_b)(void* upper) = nullptr;
    /* 12 */ NTSTATUS (*send_bar)(void* upper_node, uint8_t tid, uint16_t seq) = nullptr;  // optional
    /* 13 */ void (*tx_done_notify)(void* upper, uint16_t pending, uint32_t zero) = nullptr;  // optional
    /* 14 */ void (*tx_complete)(void* upper, wbuf* buf, const kel_tx_complete_status* status) = nullptr;
    /* 15 */ void (*tx_stats_report)(void* upper_node, const uint32_t* stats) = nullptr;  // optional
    /* 16 */ int32_t (*rx_indicate)(void* upper, wbuf* buf, kel_rx_ind* ind, uint16_t keyix) = nullptr;
    /* 17 */ int32_t (*rx_deliver)(void* upper_node, wbuf* buf, kel_rx_ind* ind) = nullptr;
    /* 18 */ uint32_t (*get_ht_macmode)(void* upper, const kel_channel* chan) = nullptr;
    /* 19 */ void (*ext_chan_clear)(void* upper) = nullptr;  // never called by the device layer
    /* 20 */ void (*vap_event_by_id)(void* upper, uint8_t if_id, uint32_t event) = nullptr;  // never called
    /* 21 */ NTSTATUS (*apply_country)(void* upper, void* a, void* b, void* c, void* d) = nullptr;  // never called
    /* 22 */ void (*reserved_22)(void* upper) = nullptr;  // never called
    /* 23 */ void (*rate_setup)(void* upper, uint32_t mode, uint32_t kind, const kel_hal_rate_table* rt) = nullptr;
    /* 24 */ void (*rate_node_update)(void* upper_node, uint8_t value) = nullptr;  // optional
    /* 25 */ void (*rate_vap_update)(void* upper, void* upper_vap, uint32_t flag) = nullptr;
    /* 26 */ void (*rate_notify)(void* upper, void* upper_node, uint32_t one) = nullptr;
    /* 27 */ void (*amsdu_flush)(void* upper) = nullptr;
    /* 28 */ uint32_t (*frame_no_aggr)(void* upper, wbuf* buf) = nullptr;
    /* 29 */ void (*os_notify)(void* upper, void* a, uint32_t b) = nullptr;  // optional
    /* 30 */ void (*rx_frame_hook)(void* upper, const uint8_t* hdr, uint16_t keyix, uint32_t selector) = nullptr;
    /* 31 */ void (*uapsd_frame_out)(void* upper_node, wbuf* buf, uint32_t txok) = nullptr;
    /* 32 */ wbuf* (*uapsd_alloc_qosnull)(void* upper) = nullptr;
    /* 33 */ wbuf* (*uapsd_get_qosnull)(void* upper_node, wbuf* buf, uint32_t ac) = nullptr;
    /* 34 */ void (*uapsd_qosnull_complete)(void* upper_node, wbuf* buf) = nullptr;
    /* 35 */ void (*pwrsave_rx_update)(void* upper, const uint8_t* hdr, uint16_t keyix, uint8_t status,
                                       uint32_t value) = nullptr;
    /* 36 */ uint16_t (*rate_get_value)(void* upper_node) = nullptr;  // optional
    /* 37 */ uint32_t (*btcoex_pause_control)(void* upper, uint32_t kind) = nullptr;
    /* 38 */ void (*btcoex_sco_notify)(void* upper, uint32_t tsf) = nullptr;  // optional
    /* 39 */ wbuf* (*cfend_alloc_frame)(void* upper) = nullptr;
    /* 40 */ uint8_t* (*rx_payload_position)(void* upper, wbuf* buf, void* upper_node, const uint8_t* hdr,
                                             uint16_t keyix) = nullptr;
    /* 41 */ void (*rx_wds_notify)(void* upper, const uint8_t* hdr, uint8_t* addr) = nullptr;
    /* 42 */ void (*stbc_change)(void* upper, uint32_t value, uint8_t tx) = nullptr;
    /* 43 */ void (*ldpc_change)(void* upper, uint32_t value) = nullptr;
    /* 44 */ uint32_t (*keep_chip_awake)(void* upper) = nullptr;
    /* 45 */ int32_t (*gen_timer_tsf_adjust)(void* upper, uint32_t* trigger, uint32_t* thresh) = nullptr;
    /* 46 */ void (*pktlog_notify)(void* upper, wbuf* buf, void* upper_node, const uint8_t* hdr,
                                   uint8_t rx_status) = nullptr;  // optional: the packet log's protocol summary
};

// The same check as KEL_OPS_SLOT for the table going up. The provider of the table fills it and
// the device layer calls through it, so both have to agree on each position: with 8-byte pointers
// slot 16 lies at byte 128.
#define KEL_CB_SLOT(name, n) \
    static_assert(offsetof(kel_dev_callbacks, name) == (n) * sizeof(void (*)()), "callback " #name " out of order")

// Many callbacks take a void* first, either the upper handle or the upper node, and the compiler
// cannot tell these apart. The parameter name in the table (upper or upper_node) is what says
// which one a slot expects; passing the wrong one compiles and fails only at run time.
KEL_CB_SLOT(get_netif_flags, 0);
KEL_CB_SLOT(get_mcast_filter, 1);
// Hands up two arrays, each followed by its own count: channels with nchans, then regulatory
// classes with nclasses. Both are const, so the receiver may read but not edit them.
KEL_CB_SLOT(setup_channel_list, 2);
KEL_CB_SLOT(ext_chan_busy, 3);
KEL_CB_SLOT(update_txpow, 4);
// The receiver fills the caller's kel_beacon_conf through conf. Since the slot may be null, a
// caller tests it first and needs values of its own for that case; the structure has no defaults,
// so an unfilled local one holds garbage.
KEL_CB_SLOT(get_beacon_config, 5);
KEL_CB_SLOT(get_beacon, 6);
// Belongs to get_beacon: both carry boff, but get_beacon takes it as void* and this slot as
// void**. A void** converts to void* without a cast, whereas the reverse does not compile, so only
// one of the two mistakes is caught.
KEL_CB_SLOT(update_beacon, 7);
KEL_CB_SLOT(notify_beacon_miss, 8);
KEL_CB_SLOT(notify_beacon_rssi, 9);
KEL_CB_SLOT(notify_pwrsave_intr_a, 10);
KEL_CB_SLOT(notify_pwrsave_intr_b, 11);
// Takes the upper node where most slots take the upper handle, and may be null. It returns an
// NTSTATUS, so the caller can tell whether the request to send was accepted.
KEL_CB_SLOT(send_bar, 12);
KEL_CB_SLOT(tx_done_notify, 13);
// The upward half of tx_start: it returns the wbuf with the retry count and the KEL_TXC_* flags.
// The status is const and passed by pointer, so a receiver that needs it later should copy it.
KEL_CB_SLOT(tx_complete, 14);
KEL_CB_SLOT(tx_stats_report, 15);
// Two receive callbacks with different first arguments: rx_indicate gets the upper handle and a
// key index, so no node has to be known yet, while rx_deliver in the next slot gets the upper
// node. Both pass the same kind of wbuf and kel_rx_ind.
KEL_CB_SLOT(rx_indicate, 16);
KEL_CB_SLOT(rx_deliver, 17);
KEL_CB_SLOT(get_ht_macmode, 18);
KEL_CB_SLOT(ext_chan_clear, 19);
KEL_CB_SLOT(vap_event_by_id, 20);
KEL_CB_SLOT(apply_country, 21);
// Holds its number so that rate_setup stays at 23. Removing it would shift the 24 slots after it
// by one.
KEL_CB_SLOT(reserved_22, 22);
KEL_CB_SLOT(rate_setup, 23);
// May be null, and so may rate_get_value in slot 36, but the two rate callbacks between them,
// rate_vap_update and rate_notify, are not marked so. Each optional slot needs its own test.
KEL_CB_SLOT(rate_node_update, 24);
KEL_CB_SLOT(rate_vap_update, 25);
KEL_CB_SLOT(rate_notify, 26);
KEL_CB_SLOT(amsdu_flush, 27);
KEL_CB_SLOT(frame_no_aggr, 28);
KEL_CB_SLOT(os_notify, 29);
KEL_CB_SLOT(rx_frame_hook, 30);
KEL_CB_SLOT(uapsd_frame_out, 31);
// Four U-APSD callbacks pass a QoS null frame along: this one returns a new wbuf, the next takes a
// buffer with the node and access category and returns a wbuf, and slot 34 takes it back on
// completion. The returns are pointers, so a caller has to be ready for null when no buffer is to
// be had.
KEL_CB_SLOT(uapsd_alloc_qosnull, 32);
KEL_CB_SLOT(uapsd_get_qosnull, 33);
KEL_CB_SLOT(uapsd_qosnull_complete, 34);
KEL_CB_SLOT(pwrsave_rx_update, 35);
KEL_CB_SLOT(rate_get_value, 36);
KEL_CB_SLOT(btcoex_pause_control, 37);
KEL_CB_SLOT(btcoex_sco_notify, 38);
KEL_CB_SLOT(cfend_alloc_frame, 39);
// Returns a pointer to bytes, not an offset. It takes the header pointer beside the wbuf, so the
// result is good only as long as that buffer is.
KEL_CB_SLOT(rx_payload_position, 40);
KEL_CB_SLOT(rx_wds_notify, 41);
KEL_CB_SLOT(stbc_change, 42);
KEL_CB_SLOT(ldpc_change, 43);
KEL_CB_SLOT(keep_chip_awake, 44);
// Both values go in and out through pointers, so the receiver can change the trigger and the
// threshold in place, and the signed result is separate from them. The caller has to read the
// variables again afterwards instead of using copies made before.
KEL_CB_SLOT(gen_timer_tsf_adjust, 45);
// Optional, so tested before use. It is the last slot: number 46, which makes 47 slots in all,
// counted from 0.
KEL_CB_SLOT(pktlog_notify, 46);
// Like the size check of the operations, this catches a callback appended at the end, which no
// offset line would notice. With 8-byte pointers 47 slots make 376 bytes. A new callback needs its
// member, its KEL_CB_SLOT line and a new count here, and both layers have to be built again with
// the same header.
static_assert(sizeof(kel_dev_callbacks) == 47 * sizeof(void (*)()), "exactly 47 callbacks");
