// The kr7300 family's state block: the kel_hal handle the device layer
// holds, then every field the family's code shares. Created by
// kr7300_new_state from the constant method template; the attach fills the
// rest. Everything in it is touched at PASSIVE during attach unless a field
// says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/kel_hal.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7300/kr7300_coex_state.h"
#include "hal/kr7300/kr7300_records.h"
#include "hal/kr7300/kr7300_wow_state.h"

/* ---- chip identity --------------------------------------------------------- */

/* MAC versions the family drives (silicon-revision register bits 18-31 >> 12). */
constexpr uint32_t KR7300_MAC_1C0 = 0x1C0;
constexpr uint32_t KR7300_MAC_200 = 0x200;
constexpr uint32_t KR7300_MAC_240 = 0x240;
constexpr uint32_t KR7300_MAC_MORVATH = 0x280;
constexpr uint32_t KR7300_MAC_TESSELIN = 0x2C0;
constexpr uint32_t KR7300_MAC_300 = 0x300;

/* The system-on-chip variant: its own host-interface map, always MAC 0x300. */
constexpr uint16_t KR7300_DEVID_SOC = 0x31;

/* ---- host-interface register map -------------------------------------------- */

/* Roles of the bus-interface registers; kh_hostif_regs[role] is the register
   on the chip in hand, 0 where the chip has none. */
constexpr uint32_t KR7300_HOSTIF_COUNT = 54;
constexpr uint32_t KR_HOSTIF_RESET_CONTROL = 0;
constexpr uint32_t KR_HOSTIF_WA = 1;               // KR_WA
constexpr uint32_t KR_HOSTIF_PM_CONTROL = 5;
constexpr uint32_t KR_HOSTIF_SREV = 8;             // silicon revision
constexpr uint32_t KR_HOSTIF_INTR_CAUSE = 9;
constexpr uint32_t KR_HOSTIF_SYNC_CAUSE = 9;       // synchronous cause, read
constexpr uint32_t KR_HOSTIF_SYNC_CAUSE_CLR = 10;  // the same register, write-one-to-clear
constexpr uint32_t KR_HOSTIF_SYNC_ENABLE = 11;
constexpr uint32_t KR_HOSTIF_ASYNC_MASK = 12;
constexpr uint32_t KR_HOSTIF_SYNC_MASK = 13;
constexpr uint32_t KR_HOSTIF_ASYNC_CAUSE_CLR = 14; // asynchronous cause, write-one-to-clear
constexpr uint32_t KR_HOSTIF_ASYNC_CAUSE = 15;     // the same register, read
constexpr uint32_t KR_HOSTIF_ASYNC_ENABLE = 16;
constexpr uint32_t KR_HOSTIF_GPIO_OUT = 19;
constexpr uint32_t KR_HOSTIF_GPIO_IN = 20;
constexpr uint32_t KR_HOSTIF_GPIO_OE = 21;         // 2-bit output-enable field per GPIO 0-15
constexpr uint32_t KR_HOSTIF_GPIO_OE2 = 22;        // GPIO 16 at bits 0-1
constexpr uint32_t KR_HOSTIF_GPIO_INTR_POL = 23;   // GPIO interrupt polarity, bit per pin
constexpr uint32_t KR_HOSTIF_GPIO_OUT_MUX1 = 27;   // 5-bit fields: GPIO 0-5
constexpr uint32_t KR_HOSTIF_GPIO_OUT_MUX2 = 28;   // GPIO 6-11
constexpr uint32_t KR_HOSTIF_GPIO_OUT_MUX3 = 29;   // GPIO 12-16
constexpr uint32_t KR_HOSTIF_EEPROM_STATUS_DATA = 34;
constexpr uint32_t KR_HOSTIF_MSI_CONTROL = 40;
constexpr uint32_t KR_HOSTIF_MSI_VECTOR2 = 50;     // second MSI vector register
constexpr uint32_t KR_HOSTIF_MSI_VECTOR_ENABLE = 53;

/* ---- register initialisation arrays ------------------------------------------ */

/* One INI table: rows x cols 32-bit words in row order; column 0 is the
   register, then one value (2 columns), two alternatives (3) or one value per
   mode column (5). No table and 0 rows program nothing. */
struct kr7300_ini_array {
    const uint32_t* table;
    uint32_t rows;
    uint32_t cols;
};

/* The arrays reset writes, chosen at attach by MAC version and revision;
   the gain tables are chosen again from the calibration image. */
struct kr7300_ini_set {
    kr7300_ini_array mac_pre, mac_core, mac_post;
    kr7300_ini_array bb_pre, bb_core, bb_post;
    kr7300_ini_array radio_pre, radio_core, radio_post;
    kr7300_ini_array soc_pre, soc_core, soc_post;
    kr7300_ini_array rx_gain;
    kr7300_ini_array tx_gain;
    kr7300_ini_array cck_filter;          // 2484 MHz only
    kr7300_ini_array addl_modes;          // per-clock or fast-clock registers
    kr7300_ini_array addl_modes2;         // MAC 0x300
    kr7300_ini_array radio_post_extra;    // MAC 0x280 revision 2 and later
    kr7300_ini_array bus_extra;
    kr7300_ini_array serdes_power_off;    // PCIe PHY, 3 rows each
    kr7300_ini_array serdes_power_on;
    kr7300_ini_array rx_gain_extra1;      // receive-gain types 2 and 3 on MAC 0x280
    kr7300_ini_array rx_gain_extra2;
    kr7300_ini_array rx_gain_extra3;
};

/* ---- calibration image --------------------------------------------------------- */

/* The adapter's calibration image, byte for byte as stored (little-endian
   multi-byte fields); read through the accessors of kr7300_image.h. */
constexpr uint32_t KR7300_IMAGE_SIZE = 1088;
struct kr7300_calibration_image {
    uint8_t bytes[KR7300_IMAGE_SIZE];
};
static_assert(sizeof(kr7300_calibration_image) == KR7300_IMAGE_SIZE, "the image is 1088 packed bytes");

/* Where the image came from (calibration_source). */
constexpr uint32_t KR7300_CAL_SOURCE_NONE = 0;     // built-in template
constexpr uint32_t KR7300_CAL_SOURCE_FLASH = 1;
constexpr uint32_t KR7300_CAL_SOURCE_EEPROM = 2;
constexpr uint32_t KR7300_CAL_SOURCE_OTP = 3;

/* Baseband values spectral scan changes, as the full reset left them after
   its register initialisation. */
struct kr7300_spectral_saved {
    uint32_t valid;                    // 1 once a reset took them
    uint32_t strong_bins;              // 0x9838 bits 24-26
    uint32_t dc_offset;                // 0x9804 bit 27
    uint32_t cck_detect;               // 0xA208 bit 8
    uint32_t radar;                    // 0x9834 (bits 31, 12-23 and 0 are restored)
    uint32_t radar_983c;               // 0x983C bit 14
    uint32_t radar_803c;               // 0x803C bit 13
};

/* Radio operations installed by kr7300_radio_attach. */
typedef bool (*kr7300_radio_set_channel_fn)(kel_hal* kh, kel_hal_chan_entry* chan);
typedef bool (*kr7300_radio_power_limits_fn)(kel_hal* kh, kel_channel* chans, uint32_t nchans);

constexpr uint32_t KR7300_CAL_INTERVALS = 2;      // entries of the periodic-calibration table
constexpr uint32_t KR7300_RATE_POWER_RATES = 36;  // rate indices of the per-rate power table
constexpr uint32_t KR7300_RATE_TABLES = 9;         // rate tables of the family (kr7300_rates.h)
constexpr uint32_t KR7300_IMMUNITY_FIELDS = 6;
constexpr uint32_t KR7300_TARGET_POWERS = 36;      // per-rate-group transmit targets (kr7300_txpower.h)

/* ---- data path ------------------------------------------------------------------------ */

constexpr uint32_t KR7300_NUM_TX_QUEUES = 10;
constexpr uint32_t KR7300_TS_WORDS = 9;           // words of one transmit status entry
constexpr uint32_t KR7300_ANI_STATES = 255;       // per-channel noise-immunity records
constexpr uint32_t KR7300_ANI_COUNTERS = 13;
constexpr uint32_t KR7300_ANI_WEAK_FIELDS = 10;   // self-correlation fields of weak-signal detection

/* Noise-immunity state of one channel, kept across channel changes. */
struct kr7300_ani_state {
    uint16_t chan_mhz;            // 0: record free
    uint32_t chan_flags;          // flags when the record was claimed
    uint32_t unused[2];
    uint32_t must_restore;        // levels forced to defaults while scanning
    uint32_t ofdm_turn;           // a tie goes to OFDM; OFDM is lowered first
    uint8_t ofdm_level;           // 0-9
    uint8_t cck_level;            // 0-8
    uint8_t spur_level;           // 0-7, as last programmed
    uint8_t firstep_level;        // 0-8, as last programmed
    uint8_t ofdm_weak_off;        // 1: weak-signal detection off
    uint8_t mrc_cck_off;          // 1: CCK MRC off
    int32_t listen_time;          // ms since the last restart
    uint32_t ofdm_trig_high;      // errors per second
    uint32_t ofdm_trig_low;
    uint32_t cck_trig_high;
    uint32_t cck_trig_low;
    int32_t rssi_thr_low;         // dB
    int32_t rssi_thr_high;
    int32_t last_rssi;            // RSSI at the last level change
    uint32_t cycles_a;            // the three cycle counters at the last listen-time reading
    uint32_t cycles_b;
    uint32_t cycles_total;
    uint32_t ofdm_err_count;      // PHY error counter 1 since the last restart
    uint32_t cck_err_count;       // PHY error counter 2 since the last restart
    uint16_t ini_weak[KR7300_ANI_WEAK_FIELDS];
    uint16_t ini_firstep;
    uint16_t ini_firstep_low;
    uint16_t ini_cycpwr_thr1;
    uint16_t ini_cycpwr_thr1_ext;
};

/* kh_ani_flags */
constexpr uint32_t KR7300_ANI_ENABLED = 0x1;

/* ---- periodic calibration ------------------------------------------------------------- */

struct kel_hal_kr7300;
/* One calibration kind: its type, the measurements before post-processing,
   log2 of the measurement length and the collect and post-process steps
   (number of active chains). */
struct kr7300_cal_desc {
    uint32_t type;
    uint32_t samples;
    uint32_t log2_len;
    uint32_t reserved;
    void (*collect)(kel_hal* kh, uint8_t chains);
    void (*post_process)(kel_hal* kh, uint8_t chains);
};
/* A calibration in the periodic list. */
struct kr7300_cal_record {
    const kr7300_cal_desc* desc;
    uint32_t state;                    // KR7300_CAL_WAITING, _RUNNING, _DONE
    kr7300_cal_record* next;
};
constexpr uint32_t KR7300_CAL_IQ = 1;
constexpr uint32_t KR7300_CAL_TEMP = 2;
constexpr uint32_t KR7300_CAL_WAITING = 1;
constexpr uint32_t KR7300_CAL_RUNNING = 2;
constexpr uint32_t KR7300_CAL_DONE = 3;

/* ---- the state block ------------------------------------------------------------------ */

constexpr uint32_t KR7300_MAGIC = KH_MAGIC_KR7300;
constexpr uint32_t KR7300_SERIAL_LEN = 12;

/* Key-cache capability word after new-state: bit 27 (capability 2) set. */
constexpr uint32_t KR7300_KEYCACHE_WORD_DEFAULT = 0x08000000;
constexpr uint32_t KR7300_TIMING_UNSET = 0xFFFFFFFF;

struct kel_hal_kr7300 {
    kel_hal kh;                        // the handle; first, so a kel_hal* is the block
    kel_hal_11n_shared kh_11n;         // words of the operations both 802.11n families share

    /* identity and bus interface */
    uint32_t kh_hostif_regs[KR7300_HOSTIF_COUNT]; // register per host-interface role
    uint32_t kh_is_pcie;               // 1 on PCI Express chips
    uint32_t kh_wa_saved;              // KR_WA value written back by the chip reset
    uint32_t kh_chip_options;          // register 0x40D8 at attach
    uint8_t kh_clk_25mhz;              // 1: 25 MHz reference clock (MAC 0x300 only)
    char kh_serial[KR7300_SERIAL_LEN + 1];

    /* register initialisation */
    kr7300_ini_set kh_ini;
    uint32_t kh_green_tx;              // transmit-gain type asks for green transmit

    /* calibration image and the stores it came from */
    kr7300_calibration_image kh_image;
    uint32_t kh_paprd_rate_mask[4];    // working masks: 2 GHz HT20, 2 GHz HT40, 5 GHz HT20, 5 GHz HT40
    uint32_t eeprom_source_enabled;
    uint32_t flash_source_enabled;
    uint32_t otp_source_enabled;
    uint32_t calibration_source;       // KR7300_CAL_SOURCE_*
    int32_t calibration_address;       // start of the block scan in that store
    uint32_t source_restriction;       // 0 every store, 1 flash, 2 EEPROM, 3 OTP only
    int32_t forced_address;            // non-zero: scan from here
    const uint8_t* flash_image;        // memory-mapped flash copy, when a platform supplies one
    int32_t kh_domain_origin[4];       // store byte each regulatory-domain byte of the image came from, -1 none

    /* addresses, MAC timing and counters */
    uint8_t kh_macaddr[6];
    uint8_t kh_bssid_mask[6];
    uint8_t kh_bssid[6];
    uint16_t kh_assoc_id;
    uint32_t kh_mib_stats[5];
    uint32_t kh_slot_time;             // us; KR7300_TIMING_UNSET when not set
    uint32_t kh_ack_timeout;           // us; KR7300_TIMING_UNSET when not set

    /* capabilities beside kh_caps */
    uint32_t kh_keycache_word;         // bit 27 capability 2, bit 31 capability 19; ORed into 0x8004
    uint32_t kh_misc_mode;             // PCU miscellaneous-mode bits ORed into 0x8120 at reset
    uint32_t kh_cap_mask;
    uint8_t kh_cap56;                  // capability 56
    uint8_t kh_cap57;                  // capability 57
    uint8_t kh_cap112;                 // capability 112
    uint8_t kh_ant_div_supported;      // equal to capability word 2 bit 23
    uint8_t kh_rfkill_gpio;            // RF-kill GPIO pin
    uint8_t kh_rfkill_polarity;
    uint16_t kh_gen_timer_free;        // generic timers free for allocation

    /* defaults attach sets */
    uint32_t kh_bb_panic_watchdog_ms;
    volatile LONG kh_rx_gain_reload_active; // atomic exchange; the reload thread and detach
    volatile LONG kh_rx_gain_hold;          // atomic exchange; the reload thread and detach
    uint16_t kh_reg_0x60_val;
    uint32_t kh_rx_mitigation_enabled;
    uint32_t kh_intr_config_flag;
    uint32_t kh_sm_power_mode;
    uint32_t kh_ani_word;
    uint32_t kh_rifs_enabled;
    uint32_t kh_ant_switch_mode;
    uint8_t kh_rtt_chains;             // radio-retention chains
    uint8_t kh_rtt_flags;              // bit 0 radio retention enabled
    uint8_t kh_cal_flags;              // bit 0 transmit IQ cal, bit 1 transmit IQ inside AGC cal

    /* radio synthesizer and channel; the reset and channel paths, PASSIVE */
    kr7300_radio_set_channel_fn kh_radio_set_channel;            // kr7300_set_channel after radio attach
    kr7300_radio_power_limits_fn kh_radio_get_chip_power_limits; // reached through slot 252
    uint32_t kh_ini_mode_index;        // INI mode column last written; 0 before the first reset
    uint32_t kh_rtc_reset_done;        // 1 from the first MAC reset on, never cleared
    uint32_t kh_ext_prot_spacing;      // reset: non-zero for the wide HT40 extension spacing
    uint8_t kh_tx_chainmask;           // reset: transmit chains in use
    uint8_t kh_rx_chainmask;           // reset: receive chains in use

    /* counter snapshots; the device layer serialises their users */
    uint32_t kh_ext_busy_cycles;       // extension-busy snapshot, 0 after attach
    uint32_t kh_ext_busy_rx_clear;
    uint32_t kh_ext_busy_ext_rx_clear;
    uint32_t kh_pct_cycles;            // busy-percentage snapshot, 0 after attach
    uint32_t kh_pct_rx_clear;
    uint32_t kh_pct_rx_frame;
    uint32_t kh_pct_tx_frame;
    uint32_t kh_rifs_saved_a230;       // 0xA230 and 0x9E38 as they were when RIFS went off
    uint32_t kh_rifs_saved_9e38;

    /* PCIe, PHY and receive services */
    uint32_t kh_rx_mitigation_value;   // last value given to slot 245
    uint32_t kh_rx_mitigation_flag;    // slot 246; read by reset
    uint8_t kh_hw_beacon_rssi_threshold; // re-applied by reset
    uint32_t kh_immunity_state;        // last value given to slot 161
    uint32_t kh_immunity_defaults[KR7300_IMMUNITY_FIELDS]; // b..g as reset found them
    uint32_t kh_rx_abort_nowait;       // 1: receive abort does not wait for idle
    kel_hal_cal_interval kh_cal_intervals[KR7300_CAL_INTERVALS]; // slot 226; last-run times written by the device layer

    /* baseband panic: written in the interrupt path, read by the recovery report */
    uint32_t kh_bb_panic_status;

    /* interrupts; the device layer synchronises the mask changes with its interrupt */
    uint32_t kh_intr_mask;             // flags of the last kh_set_interrupts
    volatile LONG kh_ier_ref_count;    // outstanding global-disable requests; interlocked
    uint32_t kh_msi_saved;             // MSI control as first read; 0 until then
    uint32_t kh_gen_timer_trigger;     // generic-timer bits of the last interrupt
    uint32_t kh_gen_timer_thresh;
    uint32_t kh_txok_interrupt_mask;   // transmit queues with each interrupt kind enabled
    uint32_t kh_txerr_interrupt_mask;
    uint32_t kh_txeol_interrupt_mask;
    uint32_t kh_gpio_intr_mask;        // pins whose interrupt is enabled
    volatile LONG kh_mci_int_raw;      // MCI raw interrupt bits gathered at device level; interlocked
    volatile LONG kh_mci_rx_msg_raw;   // MCI received-message bits gathered at device level; interlocked
    uint32_t kh_mci_rx_status;         // last MCI receive-status word
    uint32_t kh_mci_cont_status;       // last MCI continuous-status word

    /* Bluetooth coexistence: the message interface and the wired unit */
    kr7300_mci_block kh_mci;
    kr7300_coex_block kh_coex;
    uint32_t kh_wow_offload_flag;      // last value of kh_wow_set_offload_flag; 1 stops the MCI busy waits
    uint32_t kh_chip_full_sleep;       // 1 while the chip is in full sleep (power-mode code, chip reset)

    /* antennas and transmit power: the reset and channel paths and the device
       layer's antenna and coexistence calls, which the device layer serialises */
    uint32_t kh_lna_div_use_bt_ant;    // last enable given to slot 10: 1 while the Bluetooth antenna serves diversity
    uint8_t kh_ant_saved_tx_chainmask; // chain masks at the first antenna-switch request; 0 until then
    uint8_t kh_ant_saved_rx_chainmask;
    uint8_t kh_default_targets[KR7300_TARGET_POWERS]; // targets last programmed (RSSI reduction state 3), half dB
    uint32_t kh_saved_radio_16044;     // 0x16044, 0x80E8 and 0xA3E0 as that programming left them
    uint32_t kh_saved_ack_power;
    uint32_t kh_saved_a3e0;
    int8_t kh_olpc_chain0_correction;  // chain 0's open-loop correction, the RSSI reduction's base, half dB

    /* per-descriptor transmit power, half dB, by [rate index][chains - 1] */
    uint16_t kh_rate_txpower[KR7300_RATE_POWER_RATES][3];
    /* This adapter's copies of the family's rate tables, by kr7300_rate_table_id:
       copied and set up when first handed out, so that their acknowledgement
       durations follow this adapter's channel; rate_count 0 until then. */
    kel_hal_rate_table kh_rate_tables[KR7300_RATE_TABLES];

    /* ---- data path: transmit queues, status ring, receive, noise immunity,
       key cache, timers. The device layer serialises each group's callers. */

    /* transmit queues; reset and release follow the records */
    kel_hal_tx_queue kh_txq[KR7300_NUM_TX_QUEUES];
    uint32_t kh_txurn_interrupt_mask;  // queues with the underrun interrupt (beside txok/txerr/txeol)

    /* transmit status ring: the device layer's memory, indexed here; only
       its transmit-completion work advances the index */
    volatile uint32_t* kh_ts_ring;     // entry 0, KR7300_TS_WORDS words per entry
    uint16_t kh_ts_index;              // next entry to examine
    uint16_t kh_ts_size;               // entries, a power of two
    uint32_t kh_ts_start_pa;
    uint32_t kh_ts_end_pa;             // start + 36 x size

    /* receive */
    uint32_t kh_rx_sel_evm_off;        // 1: the last selection turned EVM off

    /* noise immunity; poll, reset and MIB processing come one at a time */
    kr7300_ani_state kh_ani_states[KR7300_ANI_STATES];
    kr7300_ani_state* kh_curani;       // the current channel's record; null before the first reset
    uint32_t kh_ani_flags;             // KR7300_ANI_ENABLED
    uint32_t kh_ani_period;            // ms
    kel_hal_node_stats kh_ani_stats_in;// the caller's record as last handed in
    uint32_t kh_ani_counters[KR7300_ANI_COUNTERS];

    /* key cache */
    uint32_t kh_rifs_key_count;        // WEP and TKIP keys installed while RIFS is restricted
    uint8_t kh_key_cipher;             // cipher byte of the last entry written

    /* generic timers */
    uint32_t kh_tsf2_started;          // 1 once a timer on TSF2 was allocated

    /* ---- periphery: register dumps, PA pre-distortion, spectral scan.
       The device layer serialises each group's callers (PASSIVE). */

    /* register dump: the counters KR_TFCNT, KR_RFCNT, KR_RCCNT, KR_CCCNT at the previous dump */
    uint32_t kh_print_reg_counters[4];

    /* PA pre-distortion (the rate masks are kh_paprd_rate_mask) */
    uint8_t kh_paprd_status;           // bit 0 broken (0xDEADBEEF read-backs), bit 1 force-AGC-clear state
    int32_t kh_paprd_training_power;   // half dB, as the target-power table
    uint32_t kh_paprd_table[3][24];    // per chain, the fitted table words
    uint16_t kh_paprd_small_signal_gain[3];
    uint32_t kh_paprd_gain_table[32];  // 0xA500-0xA57C as read at table set-up
    uint32_t kh_paprd_gain_index[32];  // bits 24-31 of each

    /* spectral scan */
    kr7300_spectral_saved kh_spectral_saved; // taken by the full reset (kr7300_spectral_save_baseband)

    /* wake-on-wireless, its offload records and the network-list offload;
       the device layer calls them one at a time around a sleep */
    kr7300_wow_block kh_wow;
    kr7300_nlo_block kh_nlo;

    /* ---- reset onto a channel and the calibrations; the reset path and the
       device layer's calibration work, PASSIVE, one at a time */
    volatile LONG kh_already_in_reset; // 1 while a reset of this handle runs; interlocked
    uint8_t kh_cal_tx_chainmask;       // chains calibrated (initial calibration's mask)
    uint8_t kh_cal_rx_chainmask;
    uint32_t kh_imr_initialised;       // 1 after a full reset wrote the interrupt masks
    int32_t kh_ani_ini_defaults[KR7300_IMMUNITY_FIELDS]; // baseband fields after the register arrays
    int32_t kh_ani_cached_level;       // last immunity level applied; cleared by every full reset
    uint32_t kh_nf_start_tsf;          // TSF low word at the last noise-floor measurement start
    /* periodic calibration: one circular list of records */
    uint32_t kh_supported_cals;        // KR7300_CAL_* types the chip runs
    kr7300_cal_record kh_iq_cal_rec;
    kr7300_cal_record kh_temp_cal_rec;
    kr7300_cal_record* kh_cal_list;
    kr7300_cal_record* kh_cal_list_last;
    kr7300_cal_record* kh_cal_list_curr;
    uint16_t kh_cal_samples;           // measurements of the running calibration
    /* receive IQ measurements per chain */
    uint32_t kh_rx_iq_pwr_i[3];
    uint32_t kh_rx_iq_pwr_q[3];
    uint32_t kh_rx_iq_corr[3];
};
static_assert(offsetof(kel_hal_kr7300, kh) == 0, "the handle begins the state block");
static_assert(offsetof(kel_hal_kr7300, kh_11n) == sizeof(kel_hal),
              "the shared 802.11n words follow the handle directly");

inline kel_hal_kr7300* kr7300_from_hal(kel_hal* kh) { return reinterpret_cast<kel_hal_kr7300*>(kh); }
inline const kel_hal_kr7300* kr7300_from_hal(const kel_hal* kh)
{
    return reinterpret_cast<const kel_hal_kr7300*>(kh);
}

inline uint32_t kr7300_hostif(const kel_hal_kr7300* kr, uint32_t role) { return kr->kh_hostif_regs[role]; }

inline bool kr7300_is_mac(const kel_hal* kh, uint32_t version) { return kh->kh_mac_version == version; }
/* MAC 0x280 or 0x2C0: the family's two chips with their own register paths in several Parts. */
inline bool kr7300_is_morvath_or_tesselin(const kel_hal* kh)
{
    return kr7300_is_mac(kh, KR7300_MAC_MORVATH) || kr7300_is_mac(kh, KR7300_MAC_TESSELIN);
}

/* ---- creation --------------------------------------------------------------------------- */

/* The constant template every handle's slots and common fields start from. */
extern const kel_hal kr7300_hal_template;

/* Allocates the zero-filled state block through os_context and fills it from
   the template and the arguments; null with status 2 when the allocation
   fails. PASSIVE. */
kel_hal_kr7300* kr7300_new_state(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag,
                                 volatile uint32_t* reg_base, uint32_t bus_type, kdl_mem_handle* os_context,
                                 const kel_hal_config_block* config, uint32_t* status);

/* Walks patterns through register 0x8000: true when every one reads back
   (the register is restored); false at the first mismatch, which stays in
   the register. PASSIVE; the chip must be awake. */
bool kr7300_chip_test(kel_hal* kh);

/* Slots 196, 204 and 205. */
uint32_t kr7300_get_wlan_active_gpio(kel_hal* kh, uint32_t unused, uint32_t value, uint32_t pin);
void kr7300_set_aux_word(kel_hal* kh, uint32_t value);
uint32_t kr7300_get_aux_word(kel_hal* kh);
