// Device-layer features the core attaches, starts and stops: Bluetooth
// coexistence and its message interface, LED control, spectral scan, smart
// antenna, antenna diversity, the rb detector, the packet-log hook table and
// the wake-on-wireless blocks. The records the device object embeds are here;
// the feature code fills in the fields it owns beyond those the core touches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/kel_hal.h"
#include "kdl/os/win_nwf/kdl.h"
#include "lmac/kel_btcoex.h"

struct kel_dev;
struct kel_dev_config;
struct kel_gen_timer;

/* ---- Bluetooth coexistence (kel_btcoex.h) ------------------------------------ */

/* Deferred-routine work of the coexistence GPIO. */
void kel_bt_coex_gpio_intr(kel_dev* sc);
/* Chain mask of one rate series under coexistence. */
uint32_t kel_bt_coex_series_adjust(kel_dev* sc, uint32_t chainmask, uint32_t rate_code);
/* Coexistence bookkeeping of a received frame (enhanced-DMA interrupt work). */
void kel_bt_coex_rx_update(kel_dev* sc, const kel_rx_status* rs);

/* ---- LED control ---------------------------------------------------------------- */

/* LED settings of the device configuration. */
struct kel_led_config {
    uint8_t gpio_pin[3];      // link, activity, connection
    uint8_t active_high[3];
    uint8_t steady_on;
    uint8_t chip_led;
    uint8_t swap;
    uint16_t function_word[3];
    int8_t custom_mode;
    uint8_t default_on;
    uint8_t hw_led_off;
    uint8_t shared_pin[3];
    uint32_t mode7_level;
};

/* LED states; the number is also the hardware layer's LED state. */
constexpr uint32_t KEL_LED_RESET = 0;
constexpr uint32_t KEL_LED_INIT = 1;
constexpr uint32_t KEL_LED_READY = 2;
constexpr uint32_t KEL_LED_SCAN = 3;
constexpr uint32_t KEL_LED_AUTH = 4;
constexpr uint32_t KEL_LED_ASSOC = 5;
constexpr uint32_t KEL_LED_RUN = 6;
constexpr uint32_t KEL_LED_WPS = 7;
constexpr uint32_t KEL_LED_NUM_STATES = 8;

/* kel_led flags */
constexpr uint32_t KEL_LED_F_HW_STATE = 1u << 0;     // states go to kh_set_led_state
constexpr uint32_t KEL_LED_F_DISABLED = 1u << 1;
constexpr uint32_t KEL_LED_F_SUSPENDED = 1u << 2;
constexpr uint32_t KEL_LED_F_CHIP_LEDS = 1u << 3;    // the chip's power and network LED outputs
constexpr uint32_t KEL_LED_F_GPIO = 1u << 4;         // GPIO LEDs present
constexpr uint32_t KEL_LED_F_FUNC_WORDS = 1u << 5;   // LED function words configured
constexpr uint32_t KEL_LED_F_TIMER_BLINK = 1u << 6;  // traffic blink on the blink timer

/* LED levels of one state (0 off, 1 on) and its blink times in ms; a zero
   time means no blinking. */
struct kel_led_pattern {
    uint32_t link;
    uint32_t activity;
    uint32_t connection;
    uint32_t off_ms;
    uint32_t on_ms;
};
/* One row of a traffic table (17 rows, thresholds descending). */
struct kel_led_rate {
    uint32_t threshold;   // units of 16384 bytes per sample
    uint32_t on_ms;
    uint32_t off_ms;
};
struct kel_led_gpio {
    uint8_t valid;
    uint8_t pin;
    uint8_t off_level;
    uint8_t on_level;
};
struct kel_led;
typedef void (*kel_led_driver)(kel_led* led, uint32_t level);
struct kel_led_blinker {
    uint32_t phase;
    kel_led_driver driver;
};

/* The LED block embedded in the device object. The lock guards the state,
   durations, blinkers, timer and flags; the traffic count is also changed
   by locked operations. */
struct kel_led {
    void* osdev;
    kel_dev* sc;
    kel_hal* kh;
    kel_led_pattern patterns[KEL_LED_NUM_STATES];
    const kel_led_rate* traffic;
    int8_t traffic_rows;
    uint32_t soft_blink;          // the LED thread must poll kel_led_control
    uint32_t running;
    uint32_t freed;
    kel_internal_timer blink_timer;
    kdl_os_spinlock lock;
    uint32_t durations[2];        // off, on: by the phase of the blinker in use
    kel_led_blinker blinker_a;    // the state patterns outside RUN
    kel_led_blinker blinker_b;    // the traffic blink in RUN
    uint32_t state;
    uint32_t saved_state;
    volatile LONG traffic_bytes;
    uint64_t scan_start_ms;
    uint64_t last_toggle_ms;
    uint64_t last_sample_ms;
    uint32_t scanStateDuration;   // ms SCAN is shown at least; 0: no SCAN state
    uint32_t flags;               // KEL_LED_F_*
    kel_led_gpio gpio[3];         // link, activity, connection
    uint8_t shared_pin[3];
    int8_t custom_mode;
    int8_t hw_led_off;
    uint32_t gpio_pin_count;
};

/* hw_led_input: 1 when the hardware layer cannot tell whether it drives the
   LEDs itself (capability 29 fails). */
void kel_led_init(kel_dev* sc, void* osdev, kel_hal* kh, kel_led* led, const kel_led_config* config,
                  uint32_t hw_led_input);
void kel_led_free(kel_led* led);
void kel_led_start_control(kel_led* led, uint32_t radio_on);
void kel_led_enable(kel_led* led);
void kel_led_disable(kel_led* led);
void kel_led_halt_control(kel_led* led);
/* LED states of the vap operations. */
constexpr uint32_t KEL_LED_STATE_VAP_DOWN = KEL_LED_INIT;
constexpr uint32_t KEL_LED_STATE_LISTEN = KEL_LED_READY;
constexpr uint32_t KEL_LED_STATE_VAP_UP = KEL_LED_RUN;
/* Scan, suspend and custom-LED indications; the configuration applied again. */
void kel_led_scan_start(kel_led* led);
void kel_led_scan_end(kel_led* led);
void kel_led_suspend(kel_led* led);
/* The new custom mode. */
int32_t kel_led_custom_set(kel_led* led, uint32_t on);
void kel_led_reconfig(kel_dev* sc);
/* A state transition; the caller holds the block's lock. */
void kel_led_state_transition(kel_led* led, uint32_t state);
/* A state transition under the LED block's lock. */
void kel_led_state_transition_locked(kel_led* led, uint32_t state);
/* Feeds the traffic-dependent blinking with a frame length. */
void kel_led_report_traffic(kel_led* led, uint32_t length);
/* The LED thread's tick; 0. */
uint32_t kel_led_control(kel_led* led);
uint32_t kel_led_get_field(kel_led* led);
/* 1 when freed or not running. */
uint32_t kel_led_is_idle(kel_led* led);

/* ---- spectral scan, smart antenna, antenna diversity ------------------------------- */

/* 1 on success, 0 when the chip cannot do spectral scan. */
int spectral_attach(kel_dev* sc);
void spectral_detach(kel_dev* sc);

/* true when the smart-antenna block was created. */
bool kel_smartant_attach(kel_dev* sc);
void kel_smartant_detach(kel_dev* sc);
void kel_smartant_rx_update(void* smartant, const uint8_t* hdr, const kel_rx_status* rs, uint32_t rate_kbps);
void kel_smartant_vap_up(void* smartant, const uint8_t* bssid);
void kel_smartant_vap_down(void* smartant);
void kel_smartant_peer_lookup(void* smartant, const uint8_t* mac);
void kel_smartant_chan_config(void* smartant, const kel_channel* chan);
/* Told the rate of each adaptive 802.11n choice that is not a probe. */
void kel_smartant_rate_hook(void* smartant, uint32_t rate_kbps);
/* The index of the first largest of count values and the sum of each
   value's distance below it; nothing written for no values. */
void kel_ant_peak_index(const int8_t* values, uint32_t count, uint8_t* index, uint16_t* spread);
/* Programs the spectral scan for the current channel (under the spectral
   lock): 0, or 0xC0000001 without a spectral block. */
int spectral_scan_enable(kel_dev* sc);

/* The spectral module's commands and scan control; the scan starts and
   stops run under the spectral block's lock. */
uint32_t spectral_control(kel_dev* sc, uint32_t command, void* in, uint32_t in_len, void* out, uint32_t* out_len);
void start_spectral_scan(kel_dev* sc);
void stop_current_scan(kel_dev* sc);
uint32_t get_eacs_control_duty_cycle(kel_dev* sc);
uint32_t get_eacs_extension_duty_cycle(kel_dev* sc);

/* The lock of the device's spectral block (scan start and stop, report
   processing); null without a block. */
kdl_os_spinlock* kel_spectral_lock(kel_dev* sc);
/* Non-zero when a PHY error carries spectral data. */
uint32_t kel_spectral_phyerr_filter(kel_dev* sc, struct kel_buf* bf, const kel_rx_status* rs);
/* Turns a spectral report into a sample; the caller holds the block's lock. */
void kel_process_spectraldata(kel_dev* sc, struct kel_buf* bf, const kel_rx_status* rs, uint64_t tsf);

/* Slow antenna diversity, one per device; its lock guards it all. */
constexpr uint32_t KEL_ANTDIV_IDLE = 0;
constexpr uint32_t KEL_ANTDIV_SCAN = 1;
struct kel_slow_antdiv {
    kel_dev* sc;
    uint8_t running;
    uint8_t suspended;
    uint32_t antdiv_state;          // KEL_ANTDIV_*
    uint8_t antdiv_num_antcfg;      // 1 or 2
    uint8_t cur_antcfg, best_antcfg, def_antcfg;
    int8_t rssi_trig;
    uint32_t min_dwell_us, settle_us;
    int8_t cfg_rssi[3][2];          // per chain, per configuration: the last beacon's RSSI
    uint64_t cfg_tsf[2];            // per configuration: the last beacon's TSF
    uint64_t last_switch_tsf;
    uint8_t bssid[6];
    kdl_os_spinlock lock;
};

/* LNA combining, one per device; the receive path only. */
struct kel_ant_comb {
    kel_dev* sc;
    uint16_t eval_count;            // evaluations; a probe cycle every 100th
    uint16_t pkt_count;             // frames counted since the last evaluation
    uint8_t scan_on, scan_pending;
    int32_t main_rssi_sum, alt_rssi_sum;
    int32_t low_rssi_thresh;
    uint8_t bias_override;          // 0 none
    uint32_t alt_count, main_count;
    int8_t rssi_conf2, rssi_conf1, rssi_conf3, rssi_conf0;
    int8_t probe_main_rssi, probe1_rssi, probe2_rssi;
    uint8_t alt_good;
    uint32_t last_switch_ms;
    uint8_t probe_step;
    uint8_t probe_main_conf, probe1_conf, probe2_conf;
    uint8_t probe1_ok, probe2_ok;
};
void kel_slow_ant_div_init(kel_slow_antdiv* antdiv, kel_dev* sc, int8_t threshold, uint32_t min_dwell_ms,
                           uint32_t settle_ms);
void kel_ant_comb_init(kel_ant_comb* comb, kel_dev* sc);
/* A received beacon (with a valid combined RSSI). */
void kel_slow_ant_div(kel_slow_antdiv* antdiv, const uint8_t* hdr, const kel_rx_status* rs);
void kel_slow_ant_div_start(kel_slow_antdiv* antdiv, uint8_t value, const uint8_t* bssid);
void kel_slow_ant_div_stop(kel_slow_antdiv* antdiv);
/* Operations 251 and 252: off the home channel the default configuration,
   back on it the diversity again. */
void kel_scan_antdiv_suspend(kel_dev* sc);
void kel_scan_antdiv_resume(kel_dev* sc);
/* A received frame's per-chain RSSI and LNA codes. */
void kel_ant_comb_update(kel_ant_comb* comb, const kel_rx_status* rs);
/* 1 when the alternate configuration looks good enough to become the main. */
uint32_t kel_ant_comb_alt_check(uint8_t group, int32_t alt_ratio, int32_t ratio_thresh, uint8_t cm, uint8_t ca,
                                int32_t alt_avg, int32_t main_avg, int32_t low_rssi_thresh);
/* The fast-diversity bias (and flags) for the record's (main, alternate). */
void kel_ant_comb_set_bias(kel_ant_comb* comb, int32_t alt_ratio, int32_t ratio_thresh, uint8_t group,
                           struct kel_ant_comb_config* conf);
/* The RSSI and LNA margins by the record's configuration group. */
void kel_ant_comb_set_margins(struct kel_ant_comb_config* conf);

/* ---- rb detector ------------------------------------------------------------------ */

struct kel_rb;
typedef void (*kel_rb_state_fn)(kel_rb* rb, uint32_t event);

/* The RIFS-burst detector, one per device. */
struct kel_rb {
    kel_dev* sc;
    kel_internal_timer timer;  // quiet timer; cancelled by the device stop
    kel_rb_state_fn state;
    const uint8_t* frame;
    uint16_t prev_seq;
    uint16_t last_seq;
    uint8_t count;
    // Events come from the receive DPC, the quiet timer's DPC and the
    // receive start and configuration at PASSIVE: one event at a time.
    kdl_os_spinlock lock;
};
/* Attach (no capability 39): the quiet timer made, the detector restarted
   in its starting state. */
void kel_rb_attach(kel_dev* sc);
/* A receive start, or automatic detection switched on: the detector
   restarts, when it runs in automatic mode. */
void kel_rb_rx_event(kel_dev* sc);
/* RIFS reception on or off in the chip, counted in the statistics; nothing
   without a detector. */
void kel_rb_hal_rx(kel_dev* sc, uint32_t on);
/* Posts a received frame's 802.11 header (at least 24 bytes) to the
   detector's current state, under the detector's lock (as the restart and
   the quiet timer post theirs). */
void kel_rb_set_callback(kel_rb* rb, const uint8_t* hdr);
/* The state routines (events 1 restart, 2 frame, 3 detected, 4 quiet
   time over) and the quiet timer's callback. */
void kel_rb_starting(kel_rb* rb, uint32_t event);
void kel_rb_detecting(kel_rb* rb, uint32_t event);
void kel_rb_inrb(kel_rb* rb, uint32_t event);
int kel_rb_timer(void* arg, kel_internal_timer* timer, PVOID system2, PVOID system3);
/* Operations 227 and 228: the Bluetooth-active and WLAN-active lines as the
   hardware layer reads (and drives) them. */
uint32_t kel_get_bt_active_gpio_op(kel_dev* sc, uint32_t arg);
uint32_t kel_get_wlan_active_gpio_op(kel_dev* sc, uint32_t arg, uint32_t value);

/* ---- packet-log hook table ----------------------------------------------------------- */

constexpr uint32_t KEL_PKTLOG_MAX_EXTRA = 15;

/* What the transmit completion paths hand in: the frame's first and last
   descriptors (as 32-bit words), its buffer, the decoded status and the
   aggregate's bad subframes. */
struct kel_pktlog_tx_notice {
    const uint32_t* first_desc;
    const uint32_t* last_desc;
    const struct kel_buf* buf;
    const kel_tx_status* ts;
    int32_t bad_subframes;
    uint32_t extra[KEL_PKTLOG_MAX_EXTRA];
};

/* What the receive paths hand in: the receive descriptor (or status area)
   as 32-bit words, the decoded status, the frame and its length. */
struct kel_pktlog_rx_notice {
    const uint32_t* desc;
    const kel_rx_status* rs;
    const uint8_t* frame;
    uint32_t frame_len;
    uint32_t extra[KEL_PKTLOG_MAX_EXTRA];
};

/* Installed by the packet log at driver initialisation; null while absent. */
struct kel_pktlog_hooks {
    /* 0 */ NTSTATUS (*pktlog_attach)(kel_dev* sc) = nullptr;
    /* 1 */ void (*pktlog_detach)(kel_dev* sc) = nullptr;
    /* 2 */ void (*pktlog_log_tx_ctrl)(kel_dev* sc, const kel_pktlog_tx_notice* n, uint32_t flags) = nullptr;
    /* 3 */ void (*pktlog_log_tx_status)(kel_dev* sc, const kel_pktlog_tx_notice* n, uint32_t flags) = nullptr;
    /* 4 */ void (*pktlog_log_rx)(kel_dev* sc, const kel_pktlog_rx_notice* n, uint32_t flags) = nullptr;
    /* 5 */ int (*pktlog_log_text)(kel_dev* sc, const char* text, uint32_t flags) = nullptr;
    /* 6 */ NTSTATUS (*pktlog_start_logging)(kel_dev* sc, uint32_t mask) = nullptr;
    /* 7 */ NTSTATUS (*pktlog_read_header)(kel_dev* sc, void* buf, uint32_t length, uint32_t* needed,
                                          uint32_t* written) = nullptr;
    /* 8 */ NTSTATUS (*pktlog_read_buffer)(kel_dev* sc, void* buf, uint32_t length, uint32_t* needed,
                                          uint32_t* written) = nullptr;
};
static_assert(offsetof(kel_pktlog_hooks, pktlog_log_text) == 5 * sizeof(void*));
static_assert(offsetof(kel_pktlog_hooks, pktlog_read_buffer) == 8 * sizeof(void*));

extern const kel_pktlog_hooks* kel_pktlog_hook_table;

/* A logging point of the transmit paths: a transmit-control record for the
   buffer (status false) or the frame's transmit-status record. */
void kel_pktlog_note_tx(kel_dev* sc, const struct kel_buf* bf, const struct kel_buf* lastbf, const kel_tx_status* ts,
                        bool status);
/* A logging point of the receive paths. */
inline void kel_pktlog_note_rx(kel_dev* sc, const void* desc, const kel_rx_status* rs, const uint8_t* frame,
                               uint32_t len)
{
    const kel_pktlog_hooks* h = kel_pktlog_hook_table;
    if (h && h->pktlog_log_rx) {
        const kel_pktlog_rx_notice n = {static_cast<const uint32_t*>(desc), rs, frame, len, {}};
        h->pktlog_log_rx(sc, &n, 0);
    }
}

/* ---- rate-log hook ------------------------------------------------------------------- */

/* What rate control tells the log after a choice (op 0) and an update (op 1). */
struct kel_rate_log_record {
    void* node;             // the rate node
    uint32_t rate_index;    // table index chosen or updated
    uint32_t rate_code;
    uint32_t kind;          // update: 0 success, 1 failure, 2 success after retries
    uint32_t retries;
    int32_t rssi;           // choice: the ageing reduction; update: the RSSI used
    uint32_t per;           // error rate, percent
    int32_t rssi_threshold;
    uint32_t probe;
    uint32_t turbo_flags;   // legacy: bit 0 dynamic turbo, bit 1 turbo channel
    uint8_t log_byte;
};
struct kel_pktlog_rate_hooks {
    void (*pktlog_log_rate_find)(kel_dev* sc, const kel_rate_log_record* rec, uint32_t flags);
    void (*pktlog_log_rate_update)(kel_dev* sc, const kel_rate_log_record* rec, uint32_t flags);
};
/* Stored by the packet log's global set-up; null before. */
extern const kel_pktlog_rate_hooks* kel_pktlog_rate_hook_table;

/* ---- wake-on-wireless blocks --------------------------------------------------------- */

constexpr uint32_t KEL_WOW_MAX_PATTERNS = 22;
constexpr uint32_t KEL_WOW_PATTERN_BYTES = 256;

struct kel_wow_pattern {
    uint32_t valid;
    uint8_t pattern[KEL_WOW_PATTERN_BYTES];
    uint8_t mask[KEL_WOW_PATTERN_BYTES];  // one bit per pattern byte
    uint32_t id;                          // 1005 for the SWOI pattern
    uint32_t length;
};
static_assert(sizeof(kel_wow_pattern) == 524, "pattern slot is 524 bytes");

/* Byte layouts handed to the hardware layer as they are. */
struct alignas(4) kel_wow_keepalive {
    uint8_t bytes[104];   // 0 enabled, 4 id, 8 period ms, 12 frame size, 16 frame (88)
};
struct alignas(4) kel_wow_arp_offload {
    uint8_t bytes[28];    // 0 valid, 4 id, 8 reserved, 12 remote IPv4, 16 host IPv4, 20 MAC, 26 zero
};
struct alignas(4) kel_wow_ns_offload {
    uint8_t bytes[84];    // 0 valid, 4 id, 8 reserved, 12 remote, 28 solicited-node, 44 MAC, 52/68 targets
};

/* Offload results and rekey data (936 bytes). */
struct alignas(8) kel_wow_offload_info {
    uint8_t bytes[936];
};
static_assert(sizeof(kel_wow_offload_info) == 936, "offload block is 936 bytes");

/* Wake-on-wireless settings, allocated zeroed at attach with capability 37. */
struct kel_wow_info {
    uint32_t enable_word;         // wake events requested
    uint32_t wake_reason;
    uint32_t saved_imask;
    kel_wow_pattern patterns[KEL_WOW_MAX_PATTERNS];
    uint32_t hw_cap_num_patterns; // capability 134 at attach
    uint16_t assoc_id;
    uint32_t arm_param;
    uint32_t option_word1;        // pattern flags
    uint32_t option_word2;        // offload events
    uint32_t option_word3;        // wireless wake events: 0xE0, or 0xC0 with sc_flags2 bit 17
    uint32_t swoi_options;
    uint32_t wakeup_timer_ms;
    kel_wow_offload_info* offload;
    uint32_t magic_password_enabled;
    uint8_t magic_password[6];
    uint32_t fixed_pattern_enabled;
    uint8_t fixed_pattern[6];
    kel_wow_keepalive keepalive[2];
    kel_wow_arp_offload arp[2];
    kel_wow_ns_offload ns[2];
    // The slot whose pattern the last arming wrote at each chip index
    // (-1: a default pattern or none), to name a captured wake's pattern.
    int8_t written_slot[KEL_WOW_MAX_PATTERNS];
};
