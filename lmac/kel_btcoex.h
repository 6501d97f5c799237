// Bluetooth coexistence of the device layer: the coexistence record the
// device object embeds, its attach and detach, the event entry with its
// event table, Bluetooth and WLAN state tracking, Bluetooth profile
// tracking, and the glue to the chip's message coexistence interface (MCI).
// The scheme bodies, tuning, the WLAN-state update, vap up and the watchdog
// are declared here and built with the schemes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/kel_hal.h"
#include "hal/kel_hal_records.h"
#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/mp_workitem.h"

struct kel_dev;

/* ---- events -------------------------------------------------------------------------- */

constexpr uint32_t KEL_BT_COEX_EVENT_RESET_START = 2;
constexpr uint32_t KEL_BT_COEX_EVENT_RESET_END = 3;
constexpr uint32_t KEL_BT_COEX_EVENT_SCAN = 4;          // 32-bit scan state
constexpr uint32_t KEL_BT_COEX_EVENT_POWER_STATE = 6;   // 32-bit: 1 entering network sleep, 0 leaving it
constexpr uint32_t KEL_BT_COEX_EVENT_STOP = 7;
constexpr uint32_t KEL_BT_COEX_EVENT_AMP_ASSOC = 8;     // 32-bit: 0 join, 1 up, 2 down
constexpr uint32_t KEL_BT_COEX_EVENT_AGGR_LIMIT = 9;    // 32-bit aggregate limit the scheme may lower
constexpr uint32_t KEL_BT_COEX_EVENT_VAP_UP = 11;       // vap record, value: the channel record
constexpr uint32_t KEL_BT_COEX_EVENT_VAP_DOWN = 12;     // vap record
constexpr uint32_t KEL_BT_COEX_EVENT_VAP_JOIN = 13;     // vap record
constexpr uint32_t KEL_BT_COEX_EVENT_VAP_CREATE = 14;   // vap record, value: the opmode
constexpr uint32_t KEL_BT_COEX_EVENT_VAP_DETACH = 15;   // vap record
constexpr uint32_t KEL_BT_COEX_EVENT_NODE_ATTACH = 16;  // vap record, value: the device node
constexpr uint32_t KEL_BT_COEX_EVENT_NODE_DETACH = 17;  // vap record, value: the device node
constexpr uint32_t KEL_BT_COEX_EVENT_UPPER_VALUE = 18;  // 32-bit
constexpr uint32_t KEL_BT_COEX_EVENT_MCI_NOOP = 19;
constexpr uint32_t KEL_BT_COEX_EVENT_BT_INQUIRY = 20;   // 32-bit: 0 start, 1 end
constexpr uint32_t KEL_BT_COEX_EVENT_BT_CONNECT = 21;   // 32-bit: 0 start, 1 end
constexpr uint32_t KEL_BT_COEX_EVENT_BT_ROLE_SWITCH = 22;
constexpr uint32_t KEL_BT_COEX_EVENT_BT_PROFILE = 23;
constexpr uint32_t KEL_BT_COEX_EVENT_BT_RESERVED = 24;
constexpr uint32_t KEL_BT_COEX_EVENT_BT_PROFILE_TYPE = 25;
constexpr uint32_t KEL_BT_COEX_EVENT_BT_ADAPTER_ENABLE = 26;
constexpr uint32_t KEL_BT_COEX_EVENT_BT_RX_RATES = 27;
constexpr uint32_t KEL_BT_COEX_EVENT_MCI_PROFILE = 28;
constexpr uint32_t KEL_BT_COEX_EVENT_MCI_STATUS = 29;

/* Values of KEL_BT_COEX_EVENT_SCAN and wlan_scanState. */
constexpr uint32_t KEL_BT_COEX_SCAN_NONE = 0;
constexpr uint32_t KEL_BT_COEX_SCAN_START = 1;
constexpr uint32_t KEL_BT_COEX_SCANNING = 2;
constexpr uint32_t KEL_BT_COEX_SCAN_END = 3;
constexpr uint32_t KEL_BT_COEX_CHANNEL_SET = 4;

/* The one record every vap and node event carries: a 64-bit value (the
   opmode at create, the channel record at vap up, the device node of node
   events, 0 otherwise) and the device-layer interface id. */
struct kel_bt_coex_vap_event {
    uint64_t value;
    uint32_t if_id;
};
static_assert(offsetof(kel_bt_coex_vap_event, if_id) == 8);

/* Agent events (the miniport's private requests). */
struct kel_bt_coex_profile_event {      // event 23
    uint32_t type;                      // 0 ACL, 1 SCO
    uint32_t state;                     // 0 connected, otherwise disconnected
    uint32_t role;
    uint32_t edr;                       // 0: a basic-rate link
    uint32_t handle;
};
static_assert(sizeof(kel_bt_coex_profile_event) == 20);
struct kel_bt_coex_role_event {         // event 22
    uint32_t role;
    uint32_t handle;
};
struct kel_bt_coex_type_event {         // event 25
    uint32_t type;                      // an activeProfile bit
    uint32_t handle;
};
struct kel_bt_coex_rx_rates_event {     // event 27, kbps
    uint32_t rate[4];
};
/* Event 29: a status message of the MCI. */
struct kel_bt_coex_mci_status_event {
    uint32_t type;
    uint32_t link;
    uint32_t state;                     // 1 critical
    uint32_t seq;
};

/* The coexistence values of the device configuration (the miniport's
   Bluetooth-coexistence registry group). */
struct kel_bt_coex_config {
    uint8_t active_gpio;                // BT-active GPIO
    uint8_t wlan_active_gpio;
    uint8_t priority_gpio;
    uint8_t active_polarity;
    uint8_t module;
    uint8_t scheme;                     // static scheme, period, duty cycle
    uint8_t period;
    uint8_t duty_cycle;
    uint16_t single_ant;
    uint16_t agent;                     // bit 0
    uint32_t low_ack_pwr;               // bit 0 enable, 8-15 receive threshold kbps, 16-23 rssiTxLimit
    uint8_t stomp_type;
    uint8_t aggr_limit;
    uint32_t weight;
    uint32_t disable_pta;               // bit 0 enable, 16-23 RSSI threshold
    uint8_t isolation;
    uint32_t ant_div;                   // bits 0, 1
    uint32_t enhance_a2dp;              // duty-cycle override
    uint32_t stomp_a2dp;                // bit 0 enable, 8-11, 12-15, 16-19 intervals, 20-27 RSSI threshold
    uint32_t stomp_sco;
    uint32_t misc;                      // bit 0 assocUtilimateStomp, 1 trafficShapingEn, 2 PFS detection
    uint16_t peakdet;                   // bit 0 enable, 1-7 RSSI, 8-11 hysteresis
    uint16_t concur_tx;                 // same layout
    uint32_t rssi_profile;
    uint8_t high_pri_profile;
    uint8_t any_chan_antdiv;
};

/* ---- the coexistence record ----------------------------------------------------------- */

constexpr uint32_t KEL_BT_IDLE = 0, KEL_BT_ON = 1, KEL_BT_MGT = 2;
constexpr uint32_t KEL_WLAN_DISCONNECT = 0, KEL_WLAN_CONNECT = 1, KEL_WLAN_SCAN = 2, KEL_WLAN_ASSOC = 3;
constexpr uint8_t KEL_VAP_DELETED = 0, KEL_VAP_CREATE = 1, KEL_VAP_JOIN = 2, KEL_VAP_UP = 3, KEL_VAP_DOWN = 4;

/* Kinds of Bluetooth profile (activeProfile bits, profile types). */
constexpr uint32_t KEL_BT_PROFILE_ACL = 0x1;
constexpr uint32_t KEL_BT_PROFILE_A2DP = 0x2;
constexpr uint32_t KEL_BT_PROFILE_HID = 0x4;
constexpr uint32_t KEL_BT_PROFILE_PAN = 0x8;
constexpr uint32_t KEL_BT_PROFILE_SCO = 0x10;

/* flags */
constexpr uint32_t KEL_BTF_SCO_STOMP = 0x1;
constexpr uint32_t KEL_BTF_ACL_SHIFT = 1;           // bits 1-3: number of ACL profiles
constexpr uint32_t KEL_BTF_ACL_MASK = 0x7u << 1;
constexpr uint32_t KEL_BTF_SCO = 0x10;
constexpr uint32_t btCoexAgent = 0x20;
constexpr uint32_t KEL_BTF_DETACHING = 0x40;
constexpr uint32_t KEL_BTF_LOWER_TXPWR_SHIFT = 7;   // bits 7-11: lowerTxPower reasons
constexpr uint32_t KEL_BTF_ANTDIV_CFG1 = 0x1000;
constexpr uint32_t KEL_BTF_ANTDIV_CFG2 = 0x2000;
constexpr uint32_t KEL_BTF_ANTDIV_ON = 0x4000;
constexpr uint32_t lowACKPower = 0x8000;
constexpr uint32_t KEL_BTF_SLAVE_PAN = 0x10000;
constexpr uint32_t KEL_BTF_CONCUR_ALLOWED = 0x20000;
constexpr uint32_t KEL_BTF_CONCUR_ON = 0x40000;
constexpr uint32_t mci_ftp_stomp_cap = 0x80000;
constexpr uint32_t ftp_stomp_low_on = 0x100000;
constexpr uint32_t KEL_BTF_MCI_TUNING = 0x200000;
constexpr uint32_t KEL_BTF_MORVATH = 0x400000;
constexpr uint32_t KEL_BTF_TESSELIN_1 = 0x800000;
constexpr uint32_t KEL_BTF_TESSELIN_2 = 0x1000000;
constexpr uint32_t aic_cal_pending = 0x2000000;
constexpr uint32_t aic_on = 0x4000000;
constexpr uint32_t KEL_BTF_WEAK_WLAN = 0x8000000;
constexpr uint32_t btHighPriProfile = 0x10000000;
/* flags2 */
constexpr uint32_t KEL_BTF2_FORCE_ASSOC = 0x1;         // force-stomp bits 0-3
constexpr uint32_t KEL_BTF2_FORCE_RX = 0x2;
constexpr uint32_t KEL_BTF2_FORCE_ULTIMATE = 0x4;
constexpr uint32_t KEL_BTF2_FORCE_MASK = 0xF;
constexpr uint32_t assocUtilimateStomp = 0x10;
constexpr uint32_t trafficShapingEn = 0x20;
constexpr uint32_t KEL_BTF2_TS_ON = 0x40;
constexpr uint32_t trafficShapingPFSDetEn = 0x80;
constexpr uint32_t KEL_BTF2_PFS_DET_ALLOWED = 0x100;
constexpr uint32_t KEL_BTF2_PFS_DET_RUNNING = 0x200;
constexpr uint32_t KEL_BTF2_LOW_RATE_SCO = 0x400;
constexpr uint32_t KEL_BTF2_RX_RATE_SHIFT = 11;       // bits 11-16: receive-rate history
constexpr uint32_t KEL_BTF2_RX_RATE_MASK = 0x3Fu << 11;
constexpr uint32_t sco_stomping = 0x20000;
constexpr uint32_t wlan_ht40_2g = 0x40000;
constexpr uint32_t KEL_BTF2_CHAN_IN_VAPS = 0x80000;
constexpr uint32_t KEL_BTF2_PEAKDET_READ = 0x100000;
constexpr uint32_t KEL_BTF2_PEAKDET_ENABLED = 0x200000;
constexpr uint32_t KEL_BTF2_PEAKDET_ON = 0x400000;
constexpr uint32_t KEL_BTF2_PEAKDET_PENDING = 0x800000;
/* The audio-stomp word. */
constexpr uint32_t wlanStompAudio = 0x1;
constexpr uint32_t wlanStompAudioTicket = 0x2;
constexpr uint32_t KEL_BT_STOMP_INTRVL_SHIFT = 2;          // bits 2-5
constexpr uint32_t KEL_BT_STOMP_NONE_INTRVL_SHIFT = 6;     // bits 6-9
constexpr uint32_t KEL_BT_STOMP_PERIODICAL_SHIFT = 10;     // bits 10-13

/* Cases of kel_bt_coex_lower_ACK_power: a reason set (even) or cleared. */
constexpr uint32_t KEL_BT_ACK_RX_RATE_CLEAR = 2, KEL_BT_ACK_RX_RATE_SET = 3;
constexpr uint32_t KEL_BT_ACK_HID_SET = 4, KEL_BT_ACK_HID_CLEAR = 5;
constexpr uint32_t KEL_BT_ACK_SCO_SET = 6, KEL_BT_ACK_SCO_CLEAR = 7;
constexpr uint32_t KEL_BT_ACK_A2DP_SET = 8, KEL_BT_ACK_A2DP_CLEAR = 9;
/* lowerTxPower reason bits (in flags). */
constexpr uint32_t KEL_BT_REASON_SCO = 0x01u << KEL_BTF_LOWER_TXPWR_SHIFT;
constexpr uint32_t KEL_BT_REASON_RX_RATE = 0x02u << KEL_BTF_LOWER_TXPWR_SHIFT;  // or any MCI profile
constexpr uint32_t KEL_BT_REASON_HID = 0x04u << KEL_BTF_LOWER_TXPWR_SHIFT;
constexpr uint32_t KEL_BT_REASON_A2DP = 0x08u << KEL_BTF_LOWER_TXPWR_SHIFT;

constexpr uint32_t KEL_BT_COEX_MAX_VAPS = 8;
constexpr uint32_t KEL_BT_COEX_VAP_NODES = 4;
constexpr uint32_t KEL_BT_COEX_MCI_PROFILES = 8;
constexpr uint32_t KEL_BT_COEX_ACL_PROFILES = 7;

/* Schemes (Part of the scheme code): 1 SCO, 2 A2DP, 3 hardware 3-wire, 4 traffic shaping. */
constexpr uint32_t KEL_BT_SCHEME_SCO = 1;
constexpr uint32_t KEL_BT_SCHEME_A2DP = 2;
constexpr uint32_t KEL_BT_SCHEME_HW3WIRE = 3;
constexpr uint32_t KEL_BT_SCHEME_TRAFFIC_SHAPING = 4;

struct kel_bt_coex_info;
typedef int (*kel_bt_coex_scheme_fn)(kel_dev* sc, kel_bt_coex_info* info);
/* The running scheme object; each scheme's record begins with it. */
struct kel_bt_coex_scheme {
    kel_bt_coex_scheme_fn init;
    kel_bt_coex_scheme_fn resume;
    kel_bt_coex_scheme_fn pause;
    kel_bt_coex_scheme_fn free;
    uint32_t type;                      // KEL_BT_SCHEME_*
    uint32_t sco_flags;                 // SCO scheme: KEL_BT_SCO_*
};
constexpr uint32_t KEL_BT_SCO_PULSE_SEEN = 0x1;
constexpr uint32_t KEL_BT_SCO_SLOT_LOST = 0x2;
constexpr uint32_t KEL_BT_SCO_IN_RESET = 0x4;
constexpr uint32_t KEL_BT_SCHEME_STORE_BYTES = 256;

/* The scheme row in use (9 bytes). */
struct kel_bt_coex_scheme_row {
    uint8_t scheme;
    uint8_t bt_period;                  // ms
    uint8_t bt_dutyCycle;               // percent given to Bluetooth
    uint8_t stompType[4];               // 32-bit, unaligned
    uint8_t aggrLimit;                  // units of 250 us; 0 none
    uint8_t reserved;
};
static_assert(sizeof(kel_bt_coex_scheme_row) == 9);

/* Scheme objects, built in scheme_store. */
struct kel_bt_a2dp_scheme {
    kel_bt_coex_scheme base;
    struct kel_gen_timer* period_timer;
    struct kel_gen_timer* duty_timer;
    uint32_t period_us;
    uint32_t wlan_us;                   // the WLAN part of the period
    uint8_t realign_count;
    uint8_t a2dp_flags;                 // KEL_BT_A2DP_*
};
constexpr uint8_t stomp_deferred = 0x1;
constexpr uint8_t KEL_BT_A2DP_STARTED = 0x2;

struct kel_bt_sco_scheme {
    kel_bt_coex_scheme base;            // base.sco_flags: KEL_BT_SCO_*
    struct kel_gen_timer* slot_timer;
    struct kel_gen_timer* pspoll_timer; // only with ps_poll
    uint8_t slot_ticks;
    uint8_t overflow_ticks;
    uint8_t stomp_ticks;
    uint32_t pulse_start;               // TSF of the last rising BT-active level
    uint32_t pspoll_time;
};

/* The hardware 3-wire scheme and, continuing it, traffic shaping. */
struct kel_bt_hw3wire_scheme {
    kel_bt_coex_scheme base;
    kel_internal_timer period_timer;    // bt_period ms
    struct kel_gen_timer* no_stomp_timer;
    uint32_t period_us;
    uint32_t no_stomp_us;               // the WLAN part of the period
    int8_t rssiProfileThreshold;
    uint16_t rssi_high_count;
    uint16_t rssi_low_count;
    uint8_t rssiProfile11g;
    uint8_t rssiProfile11n;
    uint8_t rssi_profile_flags;         // KEL_BT_RSSI_PROFILE_*
};
constexpr uint8_t KEL_BT_RSSI_PROFILE_SWITCHING = 0x8;
constexpr uint8_t KEL_BT_RSSI_PROFILE_SPECIAL = 0x10;

struct kel_bt_ts_scheme {
    kel_bt_coex_scheme base;
    kel_internal_timer period_timer;
    struct kel_gen_timer* no_stomp_timer;
    uint32_t period_us;
    uint32_t no_stomp_us;
    uint32_t ts_pfs_period;             // us before the window's end the station announces power save
    uint32_t ts_pfs_period_raw;
    uint32_t pfs_det_max_duration;
    uint8_t pfs_det_count;
    uint8_t ts_flags;                   // KEL_BT_TS_*
};
constexpr uint8_t KEL_BT_TS_ANNOUNCE_NEXT = 0x1;
constexpr uint32_t KEL_BT_PFS_DET_PERIODS = 14;

struct kel_bt_coex_stomp_cfg {
    uint32_t enable;
    uint8_t rssiThreshold;
    uint8_t stompAudioPeriodicalIntrvl;
    uint8_t stompAudioNoneIntrvl;
    uint8_t stompAudioIntrvl;
};

/* One device-layer vap as coexistence sees it. */
struct kel_bt_coex_vap {
    uint8_t if_id;
    uint8_t opmode;
    int8_t rssi;
    uint8_t state;                      // KEL_VAP_*
    uint16_t chan;                      // MHz
    uint32_t chanflags;                 // kel_channel flags
    uint8_t node_num;                   // 0-4
    void* node[KEL_BT_COEX_VAP_NODES];
};

/* An ACL link of the agent; free: all three -1. */
struct kel_bt_coex_acl_profile {
    int32_t type;
    int32_t handle;
    int32_t role;
};

/* An MCI link (the record of event 28); free: handle and type -1. */
struct kel_bt_coex_mci_profile {
    int32_t type;                       // an activeProfile bit
    int32_t state;                      // 0 connected, 1 disconnected
    int32_t role;
    int32_t edr;                        // 0 basic rate
    int32_t handle;                     // link id, -1 none
    int32_t voice_type;
    int32_t T;                          // interval, slots
    int32_t W;                          // window
    int32_t A;                          // attempts
};
static_assert(sizeof(kel_bt_coex_mci_profile) == 36);

struct kel_bt_coex_info {
    uint32_t bt_enable;                 // the Bluetooth adapter reports itself enabled
    uint32_t coex_active;               // a non-idle state went into scheme selection
    kdl_os_spinlock bt_lock;            // guards the record unless a field says otherwise
    uint32_t bmiss_thresh;
    uint32_t hw_gpio_armed;             // the BT-active GPIO interrupt is armed here
    kel_hal_bt_coex_info hal_info;      // the wiring record of kh_set_bt_coex_info
    uint8_t detect_state;               // 2-wire detector: 0 quiet, 1 detected, 2 candidate
    uint32_t gpio_intr_count;
    kel_internal_timer active_check_timer;  // 2-wire, 1000 ms
    uint8_t gpio_level;
    uint8_t busy_secs;
    uint8_t storm_secs;
    uint32_t detect_settled;
    uint8_t detect_ticks;
    uint8_t bt_chainmask;               // chain mask once Bluetooth is detected
    kel_bt_coex_scheme* scheme;         // the running scheme, or none
    uint32_t bt_state;                  // KEL_BT_*
    uint32_t wlan_state;                // KEL_WLAN_*
    uint8_t wlan_scanState;             // KEL_BT_COEX_SCAN_* values
    uint8_t mgtPending;                 // inquiries, pages, critical MCI links in progress
    uint8_t mgt_holdoff;                // watchdog ticks
    kel_bt_coex_scheme_row cur_scheme;
    uint32_t period_timer_on;
    uint32_t duty_timer_on;
    kel_internal_timer watchdog_timer;  // 3-wire and MCI, 1000 ms
    kel_workitem watchdog_work;
    uint32_t watchdog_ticks;
    uint8_t ps_poll;
    uint16_t wlan_chan;                 // MHz
    int8_t wlan_rssi;
    uint32_t upper_value;               // event 18
    uint32_t btBDRHandle;               // the basic-rate A2DP link, 0 none
    uint32_t forcedWeight;
    uint16_t btRcvThreshold;            // kbps; 0xFFFF not configured
    uint32_t disablePTA;
    uint8_t pta_rssi_threshold;
    uint32_t pta_disabled;
    uint8_t pta_low_count;
    uint8_t pta_high_count;
    uint32_t activeProfile;             // KEL_BT_PROFILE_* bits
    uint8_t scan_end_countdown;
    uint8_t rx_rate_count;
    uint32_t flags;                     // KEL_BTF_*
    uint32_t flags2;                    // KEL_BTF2_*
    uint32_t amp_vap_up;
    kel_bt_coex_stomp_cfg stompA2DPCfg;
    kel_bt_coex_stomp_cfg stompSCOCfg;
    uint8_t wlanStompAudioCnt;
    uint8_t wlanStompAudioNoneCnt;
    uint32_t audio_stomp;               // wlanStompAudio, ticket, intervals (bits 2-13)
    uint16_t sco_timing[6];             // us: TM_LOW, TM_HIGH, TM_INTRVL, TM_IDLE, eSCO delay, last poll
    uint32_t rx_frames;
    uint32_t tx_frames;
    uint16_t window_ms;
    kel_bt_coex_vap vap[KEL_BT_COEX_MAX_VAPS];
    uint8_t vap_up_count;
    uint8_t up2g_count;
    uint8_t up2g_list[4];
    uint32_t pfs_seg_start;
    uint32_t pfs_last_rx;
    uint32_t ts_saved_pfs_period;
    kel_bt_coex_mci_profile mci_profile[KEL_BT_COEX_MCI_PROFILES];
    int32_t mci_status[KEL_BT_COEX_MCI_PROFILES];   // link id of a critical status, -1 free
    uint32_t profile_flags;
    kel_bt_coex_acl_profile acl_profile[KEL_BT_COEX_ACL_PROFILES];
    uint8_t lowack_low_count;
    uint8_t lowack_high_count;
    uint8_t concur_on_count;
    uint8_t concur_off_count;
    int8_t rssiTxLimit;
    alignas(8) uint8_t scheme_store[KEL_BT_SCHEME_STORE_BYTES];

    /* kept for the device core */
    uint8_t pcie_lcr_bits;              // ASPM bits 0..1 of the link-control byte
    uint32_t want_data_tsf;             // record the TSF of the last received data frame
    struct kel_gen_timer* data_timer;   // the generic timer whose TSF is read for it
    uint32_t last_data_tsf;
    uint32_t bmiss_override;            // station timers use a 50-beacon miss threshold
};

static_assert(sizeof(kel_bt_a2dp_scheme) <= KEL_BT_SCHEME_STORE_BYTES);
static_assert(sizeof(kel_bt_sco_scheme) <= KEL_BT_SCHEME_STORE_BYTES);
static_assert(sizeof(kel_bt_hw3wire_scheme) <= KEL_BT_SCHEME_STORE_BYTES);
static_assert(sizeof(kel_bt_ts_scheme) <= KEL_BT_SCHEME_STORE_BYTES);

/* flags and flags2 change from the scheme timers and the receive path
   without bt_lock, so every writer changes bits with locked operations. */
inline void kel_bt_set(uint32_t* word, uint32_t bits) { InterlockedOr((volatile LONG*)word, (LONG)bits); }
inline void kel_bt_clear(uint32_t* word, uint32_t bits) { InterlockedAnd((volatile LONG*)word, (LONG)~bits); }
/* A read of such a word beside those writers. */
inline uint32_t kel_bt_get(const uint32_t* word) { return (uint32_t)ReadAcquire((const volatile LONG*)word); }
inline void kel_bt_put(uint32_t* word, uint32_t bits, bool on)
{
    if (on)
        kel_bt_set(word, bits);
    else
        kel_bt_clear(word, bits);
}
/* Replaces the bits of mask by value. */
inline void kel_bt_replace(uint32_t* word, uint32_t mask, uint32_t value)
{
    LONG old = (LONG)kel_bt_get(word);
    for (;;) {
        const LONG next = (LONG)(((uint32_t)old & ~mask) | (value & mask));
        const LONG seen = InterlockedCompareExchange((volatile LONG*)word, next, old);
        if (seen == old)
            return;
        old = seen;
    }
}

/* The information record of kel_bt_coex_get_info type 2. */
struct kel_bt_coex_info_record {
    uint32_t bt_enable;
    uint32_t coex_active;
    uint8_t unwritten0[8];
    uint32_t bt_state;
    uint32_t wlan_state;
    uint8_t wlan_scanState;
    uint8_t unwritten1[16];
    uint8_t pad0;
    uint16_t wlan_chan;
    uint8_t wlan_rssi;
    uint8_t unwritten2[11];
    uint8_t flag_byte;                  // bit 0 SCO stomp raised, bit 5 agent
    uint8_t pad1;
    uint16_t sco_timing[5];
};

/* ---- block and attach ------------------------------------------------------------------ */

/* 0 always. After the hardware layer is attached. PASSIVE. */
int kel_bt_coex_attach(kel_dev* sc);
void kel_bt_coex_detach(kel_dev* sc);
/* Device operation 225. No lock. */
uint32_t kel_bt_coex_get_info(kel_dev* sc, uint32_t type, void* out);
/* Device operation 224: 1 while a scheme runs. */
uint32_t kel_bt_coex_op(kel_dev* sc, uint32_t type);
void kel_bt_coex_reset_start(kel_dev* sc);
void kel_bt_coex_reset_end(kel_dev* sc);
void kel_bt_coex_vap_create(kel_dev* sc, const kel_bt_coex_vap_event* ev);
void kel_bt_coex_vap_delete(kel_dev* sc, const kel_bt_coex_vap_event* ev);
void kel_bt_coex_vap_join(kel_dev* sc, const kel_bt_coex_vap_event* ev);
void kel_bt_coex_vap_down(kel_dev* sc, const kel_bt_coex_vap_event* ev);
void kel_bt_coex_node_attach(kel_dev* sc, const kel_bt_coex_vap_event* ev);
void kel_bt_coex_node_detach(kel_dev* sc, const kel_bt_coex_vap_event* ev);
void kel_bt_coex_assoc(kel_dev* sc, uint32_t assoc_state);
uint32_t kel_bt_coex_chan_in_up_vaps(kel_dev* sc);
uint32_t kel_bt_coex_bt_off(const kel_bt_coex_info* info);
const char* kel_bt_coex_opmode_name(uint32_t opmode);
const char* kel_bt_coex_vap_state_name(uint32_t state);

/* ---- events ------------------------------------------------------------------------------ */

/* Device operation 226; 1 for a handled event. Any level up to DISPATCH. */
uint32_t kel_bt_coex_event(kel_dev* sc, uint32_t event, void* arg);
const char* kel_bt_coex_bt_state_name(uint32_t state);
const char* kel_bt_coex_scan_state_name(uint32_t state);
void kel_bt_coex_bt_profile_flush(kel_dev* sc);
void kel_bt_coex_bt_inquiry(kel_dev* sc, uint32_t state);
void kel_bt_coex_bt_connect(kel_dev* sc, uint32_t state);
void kel_bt_coex_bt_adapter_enable(kel_dev* sc, uint32_t value);
void kel_bt_coex_power(kel_dev* sc, uint32_t value);
void kel_bt_coex_aggr_scale(kel_dev* sc, uint32_t* limit);
void kel_bt_coex_scan(kel_dev* sc, uint32_t state);

/* ---- profiles ---------------------------------------------------------------------------- */

void kel_bt_coex_bt_profile(kel_dev* sc, const kel_bt_coex_profile_event* p);
void kel_bt_coex_bt_profile_add(kel_dev* sc, const kel_bt_coex_profile_event* p);
void kel_bt_coex_bt_profile_delete(kel_dev* sc, const kel_bt_coex_profile_event* p);
void kel_bt_coex_bt_profile_type_update(kel_dev* sc, const kel_bt_coex_type_event* t);
void kel_bt_coex_bt_role_switch(kel_dev* sc, const kel_bt_coex_role_event* r);
void kel_bt_coex_bt_rx_rates(kel_dev* sc, const kel_bt_coex_rx_rates_event* r);
void kel_bt_coex_bt_mci_profile_info(kel_dev* sc, const kel_bt_coex_mci_profile* p);
void kel_bt_coex_bt_mci_status_update(kel_dev* sc, const kel_bt_coex_mci_status_event* s);
/* 1 added, 0 refused; bt_lock held. */
uint32_t kel_bt_coex_bt_mci_profile_add(kel_dev* sc, const kel_bt_coex_mci_profile* p);
void kel_bt_coex_bt_mci_profile_delete(kel_dev* sc, int32_t handle);
void kel_bt_coex_bt_mci_profile_delete_all(kel_dev* sc);
kel_bt_coex_mci_profile* kel_bt_coex_bt_mci_profile_find(kel_dev* sc, int32_t handle);
void kel_bt_coex_mci_profile_recount(kel_dev* sc);
/* Recomputes activeProfile, profile_flags and the profile-driven ACK-power
   reasons; takes no lock. */
void kel_bt_coex_bt_active_profile(kel_dev* sc);
void kel_bt_coex_slave_pan_update(kel_dev* sc);
void kel_bt_coex_update_bt_priority(kel_dev* sc);
/* ACL links counted in flags bits 1-3. */
inline uint32_t kel_bt_coex_acl_count(const kel_bt_coex_info* bt)
{
    return (kel_bt_get(&bt->flags) & KEL_BTF_ACL_MASK) >> KEL_BTF_ACL_SHIFT;
}

/* ---- message coexistence interface glue ---------------------------------------------------------- */

constexpr uint32_t KEL_MCI_BUF_BYTES = 512;
constexpr uint32_t KEL_MCI_SCHED_BYTES = 256;
constexpr uint32_t KEL_MCI_GPM_BYTES = 256;
constexpr uint32_t KEL_MCI_GPM_ENTRY = 16;

struct kel_coex_mci_mem {
    uint8_t* va;
    uint32_t pa;
    uint32_t length;
};

/* The glue's fields of the device object; used only with capability 118. */
struct kel_coex_mci {
    uint32_t mci_flags;                 // bit 25 request pending, bit 26 interface ready
    uint8_t mci_attached;               // set by kel_coex_mci_defer_setup
    uint8_t mci_coex_active;            // the coexistence state is active (hardware beacon processing stays off)
    uint8_t mci_int_defer;              // process MCI interrupts in a work item
    kel_coex_mci_mem mci_buf;           // the 512-byte block (256 once set up: the SCHED half)
    kel_coex_mci_mem gpm_buf;           // the GPM ring, its second half
    uint32_t bt_cal_start;              // TSF at the last Bluetooth calibration reset
    uint8_t sco_priority;               // Bluetooth priority of an SCO link
    os_workitem mci_work;
    volatile LONG mci_intr_pending;     // compare-and-swap only
    KGUARDED_MUTEX mci_mutex;           // serialises the deferred processing
};

int kel_coex_mci_defer_setup(kel_dev* sc);
/* Allocates the MCI buffers: 0 or 0xC000009A. PASSIVE. */
NTSTATUS kel_coex_mci_setup(kel_dev* sc);
void kel_coex_mci_detach(kel_dev* sc);
/* The deferred interrupt routine's MCI cause. */
void kel_coex_mci_isr(kel_dev* sc);
void kel_coex_mci_defer_tasklet(PVOID context, MP_WORKITEM* work_item);
void kel_coex_mci_intr_process(kel_dev* sc);
void kel_coex_mci_cal_msg(kel_dev* sc, uint8_t type, const uint8_t* msg);
void kel_coex_mci_coex_msg(kel_dev* sc, uint8_t opcode, const uint8_t* msg);
void kel_coex_mci_bt_debug_msg(kel_dev* sc, uint8_t opcode, uint8_t* msg);
void kel_coex_mci_parse_profile_info(kel_dev* sc, kel_bt_coex_mci_profile* out, const uint8_t* msg);
uint32_t kel_coex_mci_bt_cal_do(kel_dev* sc, uint32_t drain_timeout, uint32_t stop_timeout);
void kel_coex_mci_send_gpm(kel_dev* sc, const uint32_t* payload);
/* Sends Bluetooth the WLAN channel map; bt_lock held. */
void kel_coex_mci_update_wlan_channels(kel_dev* sc);
/* The map of 79 Bluetooth channels left free around the up 2 GHz vaps. */
void kel_coex_mci_channel_map(kel_bt_coex_info* bt, uint8_t map[16]);

/* ---- scheme selection and the A2DP scheme ------------------------------------------------------ */

/* bt_lock held; released only around the antenna-diversity and beacon calls. */
void kel_bt_coex_switch_scheme(kel_dev* sc, uint32_t force);
/* 0 or 0xC000009A. */
NTSTATUS kel_bt_coex_newscheme(kel_dev* sc, uint32_t scheme);
void kel_bt_coex_stop_scheme(kel_dev* sc);
/* 1 when it replaced the row. */
uint32_t kel_bt_coex_traffic_shaping_tuning(kel_dev* sc, kel_bt_coex_scheme_row* row);
void kel_bt_coex_mci_perform_tuning(kel_dev* sc, kel_bt_coex_scheme_row* row);
void kel_bt_coex_adjust_aggr_limit(kel_dev* sc, kel_bt_coex_scheme_row* row);
void kel_bt_coex_clear_row(kel_bt_coex_scheme_row* row);
uint32_t kel_bt_coex_row_stomp(const kel_bt_coex_scheme_row* row);
/* The SCO stomp raised (on) or dropped; returns flags bit 0. */
uint32_t kel_bt_coex_sco_stomp(kel_dev* sc, uint32_t on);
/* The A2DP scheme applies its deferred stomp type (bt_coex_op type 3). */
void kel_bt_coex_a2dp_stomp_deferred(kel_dev* sc);
/* The hardware 3-wire scheme clears rssi_profile_flags bit 0 (bt_coex_op type 4). */
void kel_bt_coex_hw3wire_rssi_profile_clear(kel_dev* sc);
/* The WLAN window edges of the A2DP and traffic-shaping schemes. */
void kel_bt_coex_wlan_awake(kel_dev* sc, uint32_t drop_lock);
void kel_bt_coex_wlan_doze(kel_dev* sc, uint32_t drop_lock);
kel_bt_coex_scheme* kel_bt_a2dp_alloc(kel_dev* sc);
/* The scheme rows of the selection (tables by ACL count and SCO, by state). */
const kel_bt_coex_scheme_row* kel_bt_coex_acl_row(uint32_t acl, uint32_t sco);
const kel_bt_coex_scheme_row* kel_bt_coex_state_row(uint32_t bt_state, uint32_t wlan_state);
/* Channel kinds by channel flags. */
bool kel_bt_coex_chan_11g(uint32_t chanflags);

/* ---- tuning ------------------------------------------------------------------------------------ */

/* The record of a vap's RSSI: rssi, then the interface id. */
struct kel_bt_coex_rssi_record {
    int8_t rssi;
    uint32_t if_id;
};
void kel_bt_coex_rssi_update(kel_dev* sc, const kel_bt_coex_rssi_record* record);
void kel_bt_coex_lower_ACK_power(kel_dev* sc, uint32_t which);
/* 0 no change, 1 switch the peak detector on, 2 off; bt_lock held. */
uint32_t kel_bt_coex_peakdet_cfg_update(kel_dev* sc);
void kel_bt_coex_set_peakdet(kel_dev* sc, uint32_t value);
void kel_bt_coex_concur_tx_update(kel_dev* sc);
void kel_bt_coex_audio_stomp_tuning(kel_dev* sc);
int kel_bt_coex_active_check(void* arg, kel_internal_timer* timer, PVOID system2, PVOID system3);
void kel_bt_coex_set_chainmask(kel_dev* sc);
void kel_bt_coex_gpio_sco_detect(kel_dev* sc);

/* ---- timer-driven schemes ---------------------------------------------------------------------- */

void kel_bt_stomp_coex(kel_dev* sc, kel_bt_coex_info* info, uint32_t stomp_type);
/* The weight preset a stomp type takes. */
uint32_t kel_bt_stomp_preset(const kel_bt_coex_info* info, uint32_t stomp_type);
void kel_bt_enable_coex(kel_dev* sc, kel_bt_coex_info* info);
void kel_bt_disable_coex(kel_dev* sc);
kel_bt_coex_scheme* kel_bt_sco_alloc(kel_dev* sc);
kel_bt_coex_scheme* kel_bt_hw3wire_alloc(kel_dev* sc);
kel_bt_coex_scheme* kel_bt_ts_alloc(kel_dev* sc);
int kel_bt_hw3wire_init(kel_dev* sc, kel_bt_coex_info* info);
uint32_t kel_bt_ts_clamp_pfs_period(uint32_t no_stomp_us, uint32_t raw_us);
/* Non-zero when at least three bits of the receive-rate history are set. */
uint32_t kel_bt_coex_rate_drop(uint32_t flags2);

/* ---- WLAN state, vap up, watchdog ---------------------------------------------------------------- */

/* bt_lock held. */
void kel_bt_coex_wlan_state_update(kel_dev* sc, uint32_t force);
const char* kel_bt_coex_wlan_state_name(uint32_t state);
void kel_bt_coex_vap_up(kel_dev* sc, const kel_bt_coex_vap_event* ev);
int kel_bt_watchdog_timer(void* arg, kel_internal_timer* timer, PVOID system2, PVOID system3);
void kel_bt_watchdog_defer(void* context, kel_workitem* item);
