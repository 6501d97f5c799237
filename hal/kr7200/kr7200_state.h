// The kr7200 family's state block: the kel_hal handle the device layer
// holds, the words both 802.11n families share, then every field of the
// family. Created by kr7200NewState from the constant method template and
// filled by the attach; the queue, coexistence and noise-immunity records are
// kept by their own units afterwards. Everything in it is touched at PASSIVE
// during attach unless a field says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/kel_hal.h"
#include "hal/kel_hal_records.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7200/kr7200.h"
#include "kdl/os/win_nwf/kdl_os.h"

/* ---- chip identity ---------------------------------------------------------- */

/* MAC versions of the family, as the revision register names them. */
constexpr uint32_t KR7200_MAC_VOR = 0x0C;       // kr7200 on PCI Express
constexpr uint32_t KR7200_MAC_VOR_PCI = 0x0D;   // kr7200 on PCI
constexpr uint32_t KR7200_MAC_40 = 0x40;        // the second two-chip member
constexpr uint32_t KR7200_MAC_KR7220 = 0x80;
constexpr uint32_t KR7200_MAC_KR7230 = 0xC0;
constexpr uint32_t KR7200_MAC_KR7250 = 0x140;
constexpr uint32_t KR7200_MAC_KR7240 = 0x180;

/* Device id whose revision register is not read before the first reset. */
constexpr uint16_t KR7200_DEVID_EARLY = 0x000B;
constexpr uint32_t KR7200_MAC_EARLY = 0x14;

/* ---- register initialisation arrays ----------------------------------------- */

/* One register-initialisation table: rows x cols 32-bit words in row order,
   column 0 the register, then one value per column. A role a chip does not
   use has no rows and programs nothing. */
struct kr7200IniArray {
    const uint32_t* ia_rows;
    uint32_t ia_rows_count;
    uint32_t ia_cols;
};

/* The 24 table roles, chosen once at attach by chip and revision (and, for
   the gain tables, by the calibration image). */
struct kr7200_ini_set {
    kr7200IniArray modes;             // register + 5 mode columns
    kr7200IniArray common;            // register + 1 value
    kr7200IniArray bank0;             // kr7210 radio banks (two-chip members)
    kr7200IniArray bb_rfgain;         // baseband RF gain, 0x9A00-0x9AFC, 2 mode columns
    kr7200IniArray bank1;
    kr7200IniArray bank2;
    kr7200IniArray bank3;
    kr7200IniArray bank6;
    kr7200IniArray bank6_tpc;         // bank 6 with transmit power control
    kr7200IniArray bank7;
    kr7200IniArray addac;             // 0x989C-0x98C4
    kr7200IniArray pcie_serdes;       // 0x4040/0x4044, by the clock-request setting
    kr7200IniArray pcie_serdes_sleep; // written before wake-on-wireless sleep
    kr7200IniArray fast_clock;        // register, HT20, HT40 (kr7220)
    kr7200IniArray kr7250_rev0_modes; // kr7250 revision 0 only
    kr7200IniArray kr7250_ani_modes;  // kr7250 noise-immunity registers
    kr7200IniArray kr7250_2484;       // kr7250: normal table, 0xA1F4-0xA1FC
    kr7200IniArray kr7250_2484_cck;   // kr7250: the 2484 MHz CCK filter table
    kr7200IniArray kr7250_tx_gain_type1;
    kr7200IniArray kr7250_tx_gain;    // transmit-gain types other than 1
    kr7200IniArray kr7240_2484;       // kr7240 revision 1 and later
    kr7200IniArray kr7240_2484_cck;
    kr7200IniArray rx_gain;
    kr7200IniArray tx_gain;
};
constexpr uint32_t KR7200_INI_ROLES = 24;
static_assert(sizeof(kr7200_ini_set) == KR7200_INI_ROLES * sizeof(kr7200IniArray), "24 table roles");

/* ---- radio backend ------------------------------------------------------------- */

/* The radio backend's operations, filled by kr7210RfAttach. */
struct kr7200_radio_ops {
    void (*detach)(kel_hal* kh);
    void (*write_rf_gain_table)(kel_hal* kh, uint32_t mode_col, uint32_t freq_col, uint32_t* write_count);
    bool (*set_channel)(kel_hal* kh, kel_hal_chan_entry* chan);
    bool (*set_rf_regs)(kel_hal* kh, kel_hal_chan_entry* chan, uint32_t freq_col);
    bool (*chip_power_limits)(kel_hal* kh, kel_channel* chans, uint32_t nchans);
    void (*reduce_chain_power)(kel_hal* kh, kel_hal_chan_entry* chan);
};

/* kh_rf_banks: the kr7210 bank buffers, the ADDAC working copy and the bank
   6 scratch. */
constexpr uint32_t KR7200_RF_BANKS = 9;

/* ---- calibrations ------------------------------------------------------------------ */

/* Calibration types. */
constexpr uint32_t KR7200_CAL_ADC_DC_INIT = 0x1;
constexpr uint32_t KR7200_CAL_ADC_GAIN = 0x2;
constexpr uint32_t KR7200_CAL_ADC_DC = 0x4;
constexpr uint32_t KR7200_CAL_IQ = 0x8;

/* One calibration kind and sampling style (constant). The collect and
   post-process steps come with the calibrations themselves. */
struct kr7200CalRecord {
    uint32_t cr_type;          // KR7200_CAL_*
    uint32_t cr_runs;          // measurement runs accumulated
    uint32_t cr_log2_samples;  // samples per run, log2
    void (*cr_collect)(kel_hal* kh);
    void (*cr_post_process)(kel_hal* kh, uint8_t chains);
};

/* A calibration in the family's circular list. */
struct kr7200CalState {
    const kr7200CalRecord* cs_record;
    uint32_t cs_state;         // 0 idle, 1 waiting, 2 running, 3 done
    kr7200CalState* cs_next;
};

/* ---- calibration image ------------------------------------------------------------- */

/* The image buffer holds the largest layout (the default one). */
constexpr uint32_t KR7200_IMAGE_BYTES = 3256;
constexpr uint32_t KR7200_IMAGE_WORDS = KR7200_IMAGE_BYTES / 2;

/* Image layouts (kh_eep_layout). */
constexpr uint32_t KR7200_LAYOUT_DEFAULT = 0;
constexpr uint32_t KR7200_LAYOUT_4K = 1;
constexpr uint32_t KR7200_LAYOUT_7240 = 2;

/* ---- noise immunity ------------------------------------------------------------------- */

constexpr uint32_t KR7200_ANI_STATES = 255;

/* Immunity of one channel (frequency); channel 0 marks a free record. */
struct kr7200AniState {
    uint16_t channel;
    uint32_t channel_flags;
    uint8_t noiseImmunityLevel;        // 0-4
    uint8_t spurImmunityLevel;         // 0-7
    uint8_t firstepLevel;              // 0-2
    uint8_t ofdmWeakSigDetectOff;      // 1: OFDM weak-signal detection off
    uint8_t cckWeakSigThreshold;       // 0 or 1
    uint32_t listenTime;               // ms since the last restart
    uint32_t ofdmTrigHigh;             // errors per second that raise immunity
    uint32_t ofdmTrigLow;              // errors per second under which it may drop
    uint32_t cckTrigHigh;
    uint32_t cckTrigLow;
    int32_t rssiThrLow;                // beacon RSSI thresholds
    int32_t rssiThrHigh;
    uint32_t txFrameCount;             // last 0x80EC
    uint32_t rxFrameCount;             // last 0x80F0
    uint32_t cycleCount;               // last 0x80F8
    uint32_t ofdmPhyErrCount;          // since the last restart
    uint32_t cckPhyErrCount;
    uint32_t ofdmPhyErrBase;           // start values of the PHY error counters
    uint32_t cckPhyErrBase;
    int16_t reserved[6];               // reported, never set
};

/* Noise-immunity statistics, in this order. */
struct kr7200AniStats {
    uint32_t ast_ani_niup, ast_ani_nidown;
    uint32_t ast_ani_spurup, ast_ani_spurdown;
    uint32_t ast_ani_ofdmon, ast_ani_ofdmoff;
    uint32_t ast_ani_cckhigh, ast_ani_ccklow;
    uint32_t ast_ani_stepup, ast_ani_stepdown;
    uint32_t ast_ani_ofdmerrs, ast_ani_cckerrs;
    uint32_t ast_ani_reset;
    uint32_t ast_ani_lzero;            // listen-time restarts (cycle counter zero or wrapped)
    uint32_t ast_ani_lneg;             // negative listen times
};

/* ---- the state block ----------------------------------------------------------------- */

constexpr uint32_t KR7200_MAGIC = KH_MAGIC_KR7200;
constexpr uint32_t KR7200_STA_ID1_DEFAULTS = 0x08000000;  // transmit MIC in hardware
constexpr uint32_t KR7200_TIMING_UNSET = 0xFFFFFFFF;
constexpr uint32_t KR7200_NI_LEVELS = 5;
constexpr uint32_t KR7200_CAL_INTERVALS = 1;
constexpr uint32_t KR7200_NUM_TX_QUEUES = 10;
constexpr uint32_t KR7200_RATE_POWER_ENTRIES = 28;  // 4 CCK, 8 OFDM, two groups of 8 HT
constexpr uint32_t KR7200_RATE_TABLES = 7;          // 11a, turbo, 11b, 11g, mode 0x100, 11ng, 11na
constexpr uint32_t KR7200_VPD_CURVE = 64;           // entries of a power-detector work curve
constexpr uint32_t KR7200_OLPC_DETECTORS = 22;

struct kel_hal_kr7200 {
    kel_hal kh;                        // the handle; first, so a kel_hal* is the block
    kel_hal_11n_shared kh_11n;         // words of the operations both 802.11n families share

    /* identity, decided at the first power-on reset and at attach */
    uint16_t kh_revisions_read;        // 1 once the revision register was decoded
    uint32_t kh_emulated_image;        // 1: attach went on without an image (nothing read from it is trusted)

    /* calibration image: the bytes in little-endian order, whatever order
       the EEPROM held them in */
    uint8_t kh_image[KR7200_IMAGE_BYTES];

    /* addresses and counters */
    uint8_t kh_mac_addr[6];
    uint8_t kh_bssid[6];
    uint8_t kh_bssid_mask[6];          // all ones at creation
    uint16_t kh_assoc_id;
    uint32_t kh_mib_stats[5];

    /* radio backend */
    kr7200_radio_ops kh_radio_ops;
    uint8_t kh_tx_chainmask;           // chains of the last reset
    uint8_t kh_rx_chainmask;
    uint32_t kh_ext_prot_spacing;      // 1: 25 MHz extension spacing at the last reset

    /* antennas */
    uint32_t kh_ant_div_control;       // 0 variable, 1 fixed A, 2 fixed B
    uint16_t kh_ant_switch_swap;       // antenna-switch swap bits
    uint8_t kh_saved_chain_masks[2];   // transmit, receive: saved by the antenna switch
    uint8_t kh_saved_chain_masks_valid; // 1 once the antenna switch saved them

    /* calibrations */
    uint32_t kh_supported_cals;        // KR7200_CAL_* the chip runs
    kr7200CalState kh_cal_iq;
    kr7200CalState kh_cal_adc_gain;
    kr7200CalState kh_cal_adc_dc_init;
    kr7200CalState kh_cal_adc_dc;
    kr7200CalState* kh_cal_list;       // head of the circular list of the last full reset
    kr7200CalState* kh_cal_list_last;
    kr7200CalState* kh_cal_list_curr;  // the calibration the periodic steps advance
    /* accumulators per chain: I/Q: I power, Q power, correlation; ADC:
       odd I, even I, odd Q, even Q (sums wrap in 32 bits) */
    uint32_t kh_cal_total[4][3];
    uint16_t kh_cal_samples;           // runs collected
    uint32_t kh_nf_start_tsf;          // TSF low word when the last noise-floor measurement started
    uint8_t kh_pa_cal_skip;            // PA calibrations skipped before the next (single-chip variants)
    int8_t kh_pa_cal_step;             // back-off of the PA calibration: 1, 2, 4 or 8
    uint32_t kh_pa_cal_code;           // the PA code the last calibration found
    /* periodic-calibration list handed to the device layer (slot 226), which
       writes the last-run times */
    kel_hal_cal_interval kh_cal_intervals[KR7200_CAL_INTERVALS];

    /* protocol-control unit defaults */
    uint32_t kh_sta_id1_defaults;      // ORed into 0x8004 at reset
    uint32_t kh_misc_mode;
    uint32_t* kh_rf_banks[KR7200_RF_BANKS];
    uint32_t kh_slot_time;             // us; KR7200_TIMING_UNSET when not set
    uint32_t kh_ack_timeout;           // us; KR7200_TIMING_UNSET when not set
    uint32_t kh_rfsilent_gpio;
    uint32_t kh_rfsilent_polarity;
    uint8_t kh_num_ant_cfg_2ghz;       // antenna configurations of the image, per band (capabilities 56, 57)
    uint8_t kh_num_ant_cfg_5ghz;

    /* generic timers and noise immunity */
    uint32_t kh_gentimer_free_mask;    // bit t: timer t free
    uint32_t kh_tsf2_used;             // 1 once a timer on the second TSF started it
    int32_t kh_ni_total_desired[KR7200_NI_LEVELS];
    int32_t kh_ni_coarse_high[KR7200_NI_LEVELS];
    int32_t kh_ni_coarse_low[KR7200_NI_LEVELS];
    int32_t kh_ni_firpwr[KR7200_NI_LEVELS];
    uint32_t kh_rx_mitigation;         // 1: receive interrupt mitigation
    uint32_t kh_intr_mask;             // the interrupt mask of the last reset (0xA0)
    uint32_t kh_rx_chain_info;         // non-zero: the reset clears 0x8120 bit 27
    uint32_t kh_btcoex_module;         // first word of the coexistence wiring (slot 187): 2 sends on chain 2
    kel_hal_bt_coex_info kh_btcoex_info; // the wiring as slot 187 last gave it
    uint32_t kh_btcoex_mode;           // shadows of 0x8170, 0x8174 (0x81C4), 0x817C
    uint32_t kh_btcoex_weight_low;
    uint32_t kh_btcoex_weight_high;
    uint32_t kh_btcoex_mode2;
    uint32_t kh_btcoex_flags;          // KR7200_BTCOEX_*
    uint32_t kh_btcoex_enabled;
    uint32_t kh_tx_mitigation;         // 1: transmit interrupt mitigation
    uint32_t kh_ext_busy_samples[3];
    uint32_t kh_ani_function_mask;     // noise-immunity functions in use
    uint32_t kh_ani_hw_phy_counters;   // 1: noise-immunity attach found the hardware PHY error counters
    uint32_t kh_ani_enable;            // bit 0: noise immunity runs
    uint32_t kh_ani_period;            // ms
    kr7200AniState kh_ani_states[KR7200_ANI_STATES];
    kr7200AniState* kh_curani;         // the current channel's record; null before the first reset
    kel_hal_node_stats kh_ani_node_stats; // the caller's record as last handed in
    kr7200AniStats kh_ani_stats;
    uint32_t kh_rifs_enabled;
    uint32_t kh_rifs_saved[11];
    uint32_t kh_cycle_samples[4];
    uint32_t kh_hang_count[6];
    uint32_t kh_hang_mask;

    /* register initialisation, calibration-image layout */
    kr7200_ini_set kh_ini;
    uint32_t kh_eep_layout;            // KR7200_LAYOUT_*
    uint32_t kh_immunity_saved[6];
    uint32_t kh_immunity_state;
    uint32_t kh_printreg_samples[4];
    uint32_t kh_rssi_txpower_sets[3][9]; // strong-signal register sets, in write-back order
    uint32_t kh_rssi_analog[3][2];     // strong-signal variants 0-2 of analog registers 0x7828, 0x782C
    uint32_t kh_rssi_7838;             // analog register 0x7838 as the board values left it
    uint32_t kh_rssi_txpower_base;

    /* power modes and wake-on-wireless */
    uint32_t kh_power_mode;            // KR7200_PM_* last set
    uint32_t kh_chip_full_sleep;       // 1 from full sleep until the next chip reset
    uint32_t kh_sm_power_mode;         // MIMO power-save mode last set
    uint32_t kh_wow_flags;             // bits 8-15 patterns, 17 magic, 20 keep-alive, 21 beacon miss armed

    /* transmit queues: records by queue number and the per-queue transmit
       interrupt bitmaps (bit q = queue q), PASSIVE under the device layer's
       queue serialisation */
    kel_hal_tx_queue kh_txq[KR7200_NUM_TX_QUEUES];
    uint32_t kh_tx_ok_mask;
    uint32_t kh_tx_err_mask;
    uint32_t kh_tx_desc_mask;
    uint32_t kh_tx_eol_mask;
    uint32_t kh_tx_urn_mask;
    /* queues with transmit interrupts not yet collected: set at interrupt
       level, taken at DISPATCH or PASSIVE, so only interlocked */
    volatile LONG kh_intr_txqs;
    uint32_t kh_dma_stuck;             // a DMA stop timed out; the next reset is a full one

    /* interrupts */
    uint32_t kh_gentimer_trigger;      // generic-timer triggers of the last status read
    uint32_t kh_gentimer_thresh;
    uint32_t kh_gpio_intr_mask;        // GPIO pins with interrupts armed
    /* causes the pending test read, for the translation right after it in
       the same interrupt */
    uint8_t kh_async_cause_cached;
    uint8_t kh_sync_cause_cached;
    uint32_t kh_async_cause;
    uint32_t kh_sync_cause;

    /* key cache */
    uint8_t kh_last_key_type;          // kv_type of the latest set
    uint32_t kh_rifs_key_count;        // WEP and TKIP keys holding RIFS off (MAC 0x40)

    /* transmit power: the power-detector work curves of the closed-loop
       step (two gains; scratch), and the open-loop temperature and detector
       values at calibration */
    uint8_t kh_vpd_left[2][KR7200_VPD_CURVE];
    uint8_t kh_vpd_right[2][KR7200_VPD_CURVE];
    uint8_t kh_vpd_curve[2][KR7200_VPD_CURVE];
    uint8_t kh_olpc_temp_init;
    uint8_t kh_olpc_detector_init[KR7200_OLPC_DETECTORS];
    int32_t kh_olpc_last_delta;        // the temperature correction last applied (kr7220)

    /* per-rate transmit power, half dB, by rate index and chain count */
    int16_t kh_rate_power[KR7200_RATE_POWER_ENTRIES][3];
    /* the rate tables, per handle: their acknowledgement durations follow
       this adapter's channel and are rebuilt each time one is handed out */
    kel_hal_rate_table kh_rate_tables[KR7200_RATE_TABLES];
};
static_assert(offsetof(kel_hal_kr7200, kh) == 0, "the handle begins the state block");
static_assert(offsetof(kel_hal_kr7200, kh_11n) == sizeof(kel_hal),
              "the shared 802.11n words follow the handle directly");

inline kel_hal_kr7200* kr7200_from_hal(kel_hal* kh) { return reinterpret_cast<kel_hal_kr7200*>(kh); }
inline const kel_hal_kr7200* kr7200_from_hal(const kel_hal* kh)
{
    return reinterpret_cast<const kel_hal_kr7200*>(kh);
}

inline bool kr7200_is_mac(const kel_hal* kh, uint32_t version) { return kh->kh_mac_version == version; }
/* The two-chip members (kr7200 proper, MAC 0x40): the separate kr7210 radio. */
inline bool kr7200_is_two_chip(const kel_hal* kh) { return kh->kh_mac_version < KR7200_MAC_KR7220; }

/* ---- creation and attach ------------------------------------------------------------------ */

/* The constant template every handle's slots and common fields start from. */
extern const kel_hal kr7200_hal_template;

/* The state block, zero-filled through the allocator handle and filled from
   the template and the arguments; null with status 2 when the allocation
   fails. PASSIVE. */
kel_hal_kr7200* kr7200NewState(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                               uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                               uint32_t* status);

/* Attach of a created block, steps 2-24: 0, or the status attach fails
   with (the caller detaches). PASSIVE. */
uint32_t kr7200AttachChip(kel_hal* kh);

/* Reads the revision register until two reads in a row agree and decodes
   it on the first call for the handle only. Called by every power-on reset. */
void kr7200ReadRevisions(kel_hal* kh);
/* The radio revision byte read through the radio's serial interface. */
uint8_t kr7200GetRadioRev(kel_hal* kh);
/* 0, or 13 for a radio revision the family does not drive. */
uint32_t kr7200RadioAttach(kel_hal* kh);
/* Radio check, calibration image, customer data, radio backend, noise-
   immunity tables and attach: the first non-zero status. */
uint32_t kr7200HwAttach(kel_hal* kh);
/* The radio backend's attach: 0 or its status. */
uint32_t kr7200RfAttach(kel_hal* kh);
/* The station address from the image: 0, or 9 for a blank or group address. */
uint32_t kr7200InitMacAddr(kel_hal* kh);
void kr7200InitNoiseImmunityTables(kel_hal* kh);
/* 12 bytes of customer data from the image, NUL-terminated; 1. */
uint32_t kr7200CopyCustomerData(kel_hal* kh);
/* The kr7200's PCI SerDes power-down (MAC 0x0C/0x0D revision 1 and later). */
void kr7200PcieSerdesPowerDown(kel_hal* kh);
/* Chooses the register-initialisation arrays that do not depend on the
   image (before the image is read). */
void kr7200IniSelect(kel_hal* kh);
/* Chooses the receive- and transmit-gain arrays from the image. */
void kr7200IniSelectGainTables(kel_hal* kh);

/* Slot 1: wakes the chip, detaches the radio parts, puts the chip to full
   sleep and frees the block. Also the unwind of a failed attach. PASSIVE. */
void kr7200Detach(kel_hal* kh);
/* Noise-immunity detach, then the radio backend's detach when installed. */
void kr7200DetachRadioParts(kel_hal* kh);

/* Slot 226: the handle's periodic-calibration list; 1 (its entry count)
   for query 0, 0 otherwise. */
uint32_t kr7200GetCalIntervals(kel_hal* kh, kel_hal_cal_interval** list, uint32_t query);
/* Slot 252: the radio backend's chip power limits; false without a backend. */
bool kr7200GetChipPowerLimits(kel_hal* kh, kel_channel* chans, uint32_t nchans);
