// Records the chip families exchange with the device layer through the
// method slots: MIB counters and cycle counts, the selected counters of slot
// 183, the periodic-calibration interval entries, keys, station beacon
// timers, the statistics handed to noise immunity, the descriptor geometry,
// the Bluetooth coexistence wiring and mode and the antenna-diversity
// combining record. Every family fills them the same way.
#pragma once

#include <cstddef>
#include <cstdint>

/* The five MIB MAC counters accumulated by slot 82 and copied out by slot
   83, in the order of registers 0x8090, 0x808C, 0x8088, 0x8094, 0x8098. */
constexpr uint32_t KH_MIB_MAC_COUNTERS = 5;
struct kel_hal_mib_stats {
    uint32_t counter[KH_MIB_MAC_COUNTERS];
};

/* Slot 182: the four cycle counters, then whether the receive- and the
   transmit-frame counters moved while they were read. */
struct kel_hal_cycle_counts {
    uint32_t tx_frame_count;
    uint32_t rx_frame_count;
    uint32_t rx_clear_count;
    uint32_t cycle_count;
    uint8_t rx_frame_moving;
    uint8_t tx_frame_moving;
};
static_assert(offsetof(kel_hal_cycle_counts, rx_frame_moving) == 16, "four counters, then the two flags");

/* Slot 183: selection bit n fills counter n; unselected ones are left. */
constexpr uint32_t KH_VOW_TX_FRAME = 0x01;
constexpr uint32_t KH_VOW_RX_FRAME = 0x02;
constexpr uint32_t KH_VOW_RX_CLEAR = 0x04;
constexpr uint32_t KH_VOW_CYCLES = 0x08;
constexpr uint32_t KH_VOW_EXT_RX_CLEAR = 0x10;
struct kel_hal_vow_stats {
    uint32_t tx_frame_count;
    uint32_t rx_frame_count;
    uint32_t rx_clear_count;
    uint32_t cycle_count;
    uint32_t ext_rx_clear_count;
};

/* One entry of the periodic-calibration table of slot 226. The device layer
   writes the last-run time; the hardware layer owns the table. */
struct kel_hal_cal_interval {
    uint32_t cal_types;     // calibration-type mask
    uint32_t interval_ms;   // period between runs
    uint64_t last_run_ms;   // device layer: time of the last run
};
static_assert(sizeof(kel_hal_cal_interval) == 16, "type mask, interval, 64-bit time");

/* ---- data path: keys, beacon timers, noise immunity, descriptor geometry ---- */

/* Key record of slot 103, filled by the device layer. The key and MIC bytes
   are secrets: the hardware layer never prints them. */
struct kel_hal_keyval {
    uint8_t kv_type;        // bits 0-3 cipher (KH_CIPHER_*), bit 4 proxy key
    uint8_t kv_type_ext;    // low 4 bits go to type-word bits 5-8
    uint16_t kv_length;     // key length in bytes
    uint8_t kv_key[16];
    uint8_t kv_rx_mic[8];   // TKIP receive MIC key; WAPI: first half of the second key
    uint8_t kv_tx_mic[8];   // TKIP transmit MIC key; WAPI: second half of the second key
};
static_assert(offsetof(kel_hal_keyval, kv_length) == 2 && offsetof(kel_hal_keyval, kv_key) == 4 &&
                  offsetof(kel_hal_keyval, kv_rx_mic) == 20 && sizeof(kel_hal_keyval) == 36,
              "cipher, its second byte, length, 16 key bytes, two 8-byte MIC keys");

/* Ciphers of kv_type bits 0-3. */
constexpr uint8_t KH_CIPHER_WEP = 0;
constexpr uint8_t KH_CIPHER_AES_OCB = 1;
constexpr uint8_t KH_CIPHER_AES_CCM = 2;
constexpr uint8_t KH_CIPHER_CKIP = 3;
constexpr uint8_t KH_CIPHER_TKIP = 4;
constexpr uint8_t KH_CIPHER_CLR = 5;
constexpr uint8_t KH_CIPHER_WAPI = 6;
constexpr uint8_t KH_CIPHER_MASK = 0x0F;
constexpr uint8_t KH_KEY_PROXY = 0x10;

/* Station beacon timers of slot 131, built by the device layer. Times and
   periods in TU (1024 us). */
struct kel_hal_beacon_state {
    uint32_t bs_nexttbtt;         // next target beacon transmission time
    uint32_t bs_nextdtim;
    uint32_t bs_intval;           // beacon interval in bits 0-15
    uint32_t bs_dtimperiod;
    uint16_t bs_cfpperiod;        // not used by the 802.11n families
    uint16_t bs_cfpmaxduration;
    uint32_t bs_cfpnext;
    uint16_t bs_timoffset;
    uint16_t bs_bmissthreshold;   // beacons; low 8 bits used
    uint32_t bs_sleepduration;
    uint32_t bs_tsfoor_threshold; // TSF out-of-range threshold, us
};
static_assert(offsetof(kel_hal_beacon_state, bs_cfpperiod) == 16 &&
                  offsetof(kel_hal_beacon_state, bs_bmissthreshold) == 26 &&
                  offsetof(kel_hal_beacon_state, bs_sleepduration) == 28 && sizeof(kel_hal_beacon_state) == 36,
              "beacon-state record in its order");

/* Statistics the device layer hands to noise immunity (slots 53, 54): RSSI
   averages x 128 (295 = none; the first is the beacon RSSI noise immunity
   reads) and a count word, then two words the hardware layer keeps with its
   copy. */
struct kel_hal_node_stats {
    int32_t ns_rssi[3];
    uint32_t ns_count;
    uint32_t ns_spare[2];
};
static_assert(sizeof(kel_hal_node_stats) == 24, "the 24-byte statistics record");
constexpr int32_t KH_RSSI_NONE = 295;

/* Slot 93: (first word, word count) of the transmit control, transmit
   status, receive control and receive status words. */
struct kel_hal_desc_info {
    uint8_t tx_ctl_first, tx_ctl_words;
    uint8_t tx_status_first, tx_status_words;
    uint8_t rx_ctl_first, rx_ctl_words;
    uint8_t rx_status_first, rx_status_words;
};
static_assert(sizeof(kel_hal_desc_info) == 8, "eight bytes");

/* Slot 187: the device layer's coexistence wiring, copied field by field
   into the family's coexistence state. */
struct kel_hal_bt_coex_info {
    uint32_t bt_module;          // Bluetooth module kind
    uint8_t bt_coex_config;      // scheme: 1-3 two-wire, 4 three-wire, 5 message interface
    uint8_t bt_active_gpio;
    uint8_t bt_priority_gpio;
    uint8_t wlan_active_gpio;
    uint8_t bt_active_polarity;
    uint32_t bt_single_ant;      // 1: the radios share one antenna
    uint8_t cfg_duty_cycle;
    uint8_t isolation;           // antenna isolation between the radios, dB
    uint8_t cfg_period;
};

/* Slots 206 and 207: the antenna-diversity combining record (11 bytes). The
   hardware layer reads and writes bytes 0-5; the rest belongs to the device
   layer's diversity code. */
struct kel_ant_comb_config {
    uint8_t main_lna_conf;       // 2 bits
    uint8_t alt_lna_conf;        // 2 bits
    uint8_t fast_div_bias;       // 6 bits
    uint8_t main_flag;           // first switch, 1 bit
    uint8_t alt_flag;            // second switch, 1 bit
    uint8_t conf_group;          // chip class: 1, 2, 3 or 0
    int8_t rssi_margin;
    int8_t lna_margin;
    uint8_t div_off;
    uint8_t rx_switch;
    uint8_t tx_switch;
};
static_assert(sizeof(kel_ant_comb_config) == 11, "the 11-byte combining record");

/* The mode record of slot 188, in this order. */
struct kel_hal_bt_coex_config {
    uint8_t time_extend;        // mode bits 0-7
    uint32_t tx_state_extend;   // mode bit 8
    uint32_t tx_frame_extend;   // mode bit 9
    uint32_t bt_mode;           // mode bits 10-11
    uint32_t quiet_collision;   // mode bit 12
    uint32_t rx_clear_polarity; // 0 sets mode bit 17
    uint8_t priority_time;      // mode bits 18-23
    uint8_t first_slot_time;    // mode bits 24-31
    uint32_t hold_rx_clear;     // mode 2 bit 16
};
