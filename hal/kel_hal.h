// The hardware-layer handle `kel_hal`: 254 method slots that each chip family
// fills from its constant template, then the fields every family and the
// device layer share. Also the records the slots and the common code
// exchange: channels, channel entries, queue properties, capabilities and
// the configuration copied from the device layer.
//
// The device layer is the only caller; it reaches a chip only through the
// slots and the common kel_hal_* functions.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/kdl_print.h"

struct kel_hal;
struct kel_dev;  // the device-layer object, passed back through the OS callback

/* Records of the data path and of the family Parts: those every family fills
   in hal/kel_hal_records.h, the others with their family. */
struct kel_hal_rate_table;      // per-mode rate table (slot 0)
struct kel_hal_keyval;          // key-cache key record
struct kel_hal_beacon_state;    // station beacon timers (slot 131)
struct kel_hal_node_stats;      // RSSI statistics handed to noise immunity (slots 53, 54)
struct kel_hal_mib_stats;       // the five MIB MAC counters (slot 83)
struct kel_hal_cycle_counts;    // cycle-count record (slot 182)
struct kel_hal_vow_stats;       // selected MIB counters (slot 183)
struct kel_hal_desc_info;       // descriptor geometry, 8 bytes (slot 93)
struct kel_hal_wow_arp_info;    // ARP offload record (slot 120)
struct kel_hal_wow_ns_info;     // neighbour-solicitation offload record (slot 121)
struct kel_hal_bt_coex_info;    // wired coexistence set-up (slot 187)
struct kel_hal_bt_coex_config;  // wired coexistence mode record (slot 188)
struct kel_ant_comb_config;     // antenna diversity combining (slots 206, 207)
struct kel_hal_spectral_param;  // spectral scan parameters (slots 214, 215)
struct kel_hal_cal_interval;    // periodic-calibration interval entry (slot 226)
struct kel_hal_radiotap_record; // 64-byte capture record (slot 227)
struct kel_hal_ppi_record;      // PPI capture fields (slot 227)

/* ---- data-path records shared with the device layer ------------------- */

/* Status of one transmitted frame, filled by kh_proc_tx_desc (the rate code
   by kh_get_tx_rate_code). The device layer owns it. */
struct kel_tx_status {
    uint32_t ts_timestamp;           /* transmit time stamp (low TSF bits) */
    uint16_t ts_seqno;               /* sequence number; block-ack start with ts_flags 0x01 */
    uint8_t ts_status;               /* KEL_TXERR_*; 0 for a good frame */
    uint8_t ts_ratecode;             /* rate code of the final attempt */
    uint8_t ts_final_series;         /* index of the final rate series, 0..3 */
    int8_t ts_rssi;                  /* combined acknowledgement RSSI */
    uint8_t ts_short_retries;        /* RTS failures */
    uint8_t ts_long_retries;         /* data failures */
    uint8_t ts_virtual_collisions;
    uint8_t ts_antenna;
    uint8_t ts_flags;                /* KEL_TXSTAT_* */
    int8_t ts_rssi_ctl[3];           /* per chain, control channel */
    int8_t ts_rssi_ext[3];           /* per chain, extension channel */
    uint8_t ts_queue_id;             /* hardware queue (status-ring chips) */
    uint16_t ts_desc_id;
    uint32_t ts_ba_low;              /* block-ack bitmap, bit i acknowledges start + i */
    uint32_t ts_ba_high;
    uint32_t ts_evm[3];              /* first 802.11n family only */
    uint8_t ts_pad;
    uint8_t ts_tid;
};

/* ts_status bits. */
constexpr uint8_t KEL_TXERR_XRETRY = 0x01;   /* excessive retries */
constexpr uint8_t KEL_TXERR_FILT = 0x02;     /* filtered by the chip */
constexpr uint8_t KEL_TXERR_FIFO = 0x04;     /* FIFO underrun */
constexpr uint8_t KEL_TXERR_XTXOP = 0x08;
constexpr uint8_t KEL_TXERR_TIMER_EXPIRED = 0x10;
constexpr uint8_t KEL_TXERR_OTHER = 0x20;
/* ts_flags bits. */
constexpr uint8_t KEL_TXSTAT_BA = 0x01;         /* block-ack bitmap valid */
constexpr uint8_t KEL_TXSTAT_DESC_CFG_ERR = 0x04;
constexpr uint8_t KEL_TXSTAT_DATA_UNDERRUN = 0x08;
constexpr uint8_t KEL_TXSTAT_DELIM_UNDERRUN = 0x10;

/* Status of one received frame, filled by kh_proc_rx_desc(_fast). The
   device layer owns it. */
struct kel_rx_status {
    uint32_t rs_timestamp;           /* receive time stamp (low TSF bits) */
    uint16_t rs_datalen;             /* frame length in this buffer */
    uint8_t rs_status;               /* KEL_RXERR_* */
    uint8_t rs_phyer;                /* PHY error code */
    int8_t rs_rssi;                  /* combined; -128 = not valid */
    uint8_t rs_keyix;                /* key-cache index; 255 = none */
    uint8_t rs_rate;                 /* hardware rate code; bit 7 = MCS */
    uint8_t rs_antenna;
    uint8_t rs_more;                 /* frame continues in the next buffer */
    int8_t rs_rssi_ctl[3];           /* per chain, control channel */
    int8_t rs_rssi_ext[3];           /* per chain, extension channel */
    uint8_t rs_isaggr;               /* part of an A-MPDU */
    uint8_t rs_more_aggr;            /* another subframe follows */
    uint8_t rs_status11_bit7;        /* extra flags handed to the EDMA receive hook */
    uint8_t rs_pad;
    uint8_t rs_flags;                /* KEL_RXF_* */
    uint32_t rs_evm[4];
    uint32_t rs_evm_low16;
};

/* rs_status bits. */
constexpr uint8_t KEL_RXERR_CRC = 0x01;
constexpr uint8_t KEL_RXERR_PHY = 0x02;
constexpr uint8_t KEL_RXERR_FIFO = 0x04;
constexpr uint8_t KEL_RXERR_DECRYPT = 0x08;
constexpr uint8_t KEL_RXERR_MIC = 0x10;
constexpr uint8_t KEL_RXERR_INCOMPLETE = 0x20;  /* descriptor not complete */
constexpr uint8_t KEL_RXERR_HW = 0x40;          /* further hardware indication */
/* rs_flags bits. */
constexpr uint8_t KEL_RXF_HALF_GI = 0x04;
constexpr uint8_t KEL_RXF_2040 = 0x08;
constexpr uint8_t KEL_RXF_STBC = 0x10;
constexpr uint8_t KEL_RXF_TWO_BIT7 = 0x20;
constexpr uint8_t KEL_RXF_FIRST_AGGR = 0x40;
constexpr uint8_t KEL_RXF_INDICATE = 0x80;      /* passed on as indication flag 0x100 */

/* One of the four rate series handed to kh_set_11n_rate_scenario. */
struct kel_hal_11n_rate_series {
    uint32_t tries;
    uint32_t rate;                   /* rate code, 8 bits used */
    uint32_t pkt_duration;           /* microseconds, 15 bits used */
    uint32_t ch_sel;                 /* chain mask, 3 bits */
    uint32_t rate_flags;             /* KEL_RATESERIES_* */
    uint32_t rate_index;             /* into the per-rate power table */
    uint32_t tx_power_cap;
};
constexpr uint32_t KEL_RATESERIES_RTS_CTS = 0x1;
constexpr uint32_t KEL_RATESERIES_2040 = 0x2;
constexpr uint32_t KEL_RATESERIES_HALFGI = 0x4;
constexpr uint32_t KEL_RATESERIES_STBC = 0x8;

static_assert(sizeof(kel_hal_11n_rate_series) == 28, "seven 32-bit fields");
static_assert(offsetof(kel_tx_status, ts_ba_low) == 24 && offsetof(kel_tx_status, ts_tid) == 45,
              "transmit status in its memory order");
static_assert(offsetof(kel_rx_status, rs_evm) == 24 && sizeof(kel_rx_status) == 44,
              "receive status in its memory order");

/* ---- status numbers ---------------------------------------------------- */
constexpr uint32_t KH_OK = 0;
constexpr uint32_t KH_STATUS_UNSUPPORTED_DEVID = 1;  // PCI device id of no family
constexpr uint32_t KH_STATUS_NO_MEMORY = 2;
constexpr uint32_t KH_STATUS_RESET_FAILED = 3;       // also bad tx status entry, chip set-up failures
constexpr uint32_t KH_STATUS_BAD_IMAGE_VERSION = 5;
constexpr uint32_t KH_STATUS_BAD_CHECKSUM = 7;
constexpr uint32_t KH_STATUS_READ_FAILED = 8;        // also a failed kr7300 capability fill
constexpr uint32_t KH_STATUS_MAC_ADDR_FAILED = 9;
constexpr uint32_t KH_STATUS_BAD_IMAGE_SIZE = 10;
constexpr uint32_t KH_STATUS_NOT_HANDLED = 12;       // argument, id or channel not handled
constexpr uint32_t KH_STATUS_UNSUPPORTED = 13;       // not supported / unsupported chip
constexpr uint32_t KH_STATUS_SELFTEST_FAILED = 14;   // also a failed initial calibration
constexpr uint32_t KH_STATUS_IN_PROGRESS = 15;       // descriptor or status still owned by the chip
constexpr uint32_t KH_STATUS_CHIP_ASLEEP = 17;       // chip did not wake at reset
constexpr uint32_t KH_STATUS_RESET_BUSY = 18;        // a reset is already running

/* Capability answers: 0 yes, 1 supported but off, 12 sub-id not handled,
   13 not supported. */
constexpr uint32_t KH_CAP_YES = 0;
constexpr uint32_t KH_CAP_OFF = 1;
constexpr uint32_t KH_CAP_NOT_HANDLED = 12;
constexpr uint32_t KH_CAP_NOT_SUPPORTED = 13;

/* Capability ids with a name of their own; the others go by number. */
constexpr uint32_t KH_CAP_REG_DMN = 0;
constexpr uint32_t KH_CAP_KEYCACHE_SIZE = 6;
constexpr uint32_t KH_CAP_NUM_TXQUEUES = 7;
constexpr uint32_t KH_CAP_TXPOW = 15;
constexpr uint32_t KH_CAP_RFKILL = 25;
constexpr uint32_t KH_CAP_DFS_DOMAIN = 44;
constexpr uint32_t KH_CAP_REG_FLAGS = 51;

/* Family tags in kh_magic (device-information item 0). */
constexpr uint32_t KH_MAGIC_KR7100 = 0x19541014;
constexpr uint32_t KH_MAGIC_KR7200 = 0x19641014;
constexpr uint32_t KH_MAGIC_KR7300 = 0x19741014;

/* Operating modes (kh_opmode). */
constexpr uint32_t HAL_M_IBSS = 0;
constexpr uint32_t HAL_M_STA = 1;
constexpr uint32_t HAL_M_HOSTAP = 6;
constexpr uint32_t HAL_M_MONITOR = 8;

/* ---- wireless modes (bit set) ------------------------------------------ */
constexpr uint32_t KH_MODE_11A = 0x1;
constexpr uint32_t KH_MODE_TURBO = 0x2;
constexpr uint32_t KH_MODE_11B = 0x4;
constexpr uint32_t KH_MODE_11G = 0x8;
constexpr uint32_t KH_MODE_108G = 0x20;
constexpr uint32_t KH_MODE_108A = 0x40;
constexpr uint32_t KH_MODE_11NG_HT20 = 0x800;
constexpr uint32_t KH_MODE_11NA_HT20 = 0x1000;
constexpr uint32_t KH_MODE_11NG_HT40PLUS = 0x2000;
constexpr uint32_t KH_MODE_11NG_HT40MINUS = 0x4000;
constexpr uint32_t KH_MODE_11NA_HT40PLUS = 0x8000;
constexpr uint32_t KH_MODE_11NA_HT40MINUS = 0x10000;
constexpr uint32_t KH_MODE_ALL = 0x1F86F;

/* ---- channel flags ------------------------------------------------------ */
constexpr uint32_t CHANNEL_CW_INT = 0x2;        // continuous interference found (families)
constexpr uint32_t CHANNEL_TURBO = 0x10;
constexpr uint32_t CHANNEL_CCK = 0x20;
constexpr uint32_t CHANNEL_OFDM = 0x40;
constexpr uint32_t CHANNEL_2GHZ = 0x80;
constexpr uint32_t CHANNEL_5GHZ = 0x100;
constexpr uint32_t CHANNEL_PASSIVE = 0x200;
constexpr uint32_t CHANNEL_XMODE = 0x800;
constexpr uint32_t CHANNEL_STURBO = 0x2000;
constexpr uint32_t CHANNEL_HALF = 0x4000;
constexpr uint32_t CHANNEL_QUARTER = 0x8000;
constexpr uint32_t CHANNEL_HT20 = 0x10000;
constexpr uint32_t CHANNEL_HT40PLUS = 0x20000;
constexpr uint32_t CHANNEL_HT40MINUS = 0x40000;
/* Flags that make two records with one frequency the same channel. */
constexpr uint32_t CHANNEL_ALL = 0x7C1F0;

constexpr uint32_t CHANNEL_A = CHANNEL_5GHZ | CHANNEL_OFDM;             // 0x140
constexpr uint32_t CHANNEL_B = CHANNEL_2GHZ | CHANNEL_CCK;              // 0xA0
constexpr uint32_t CHANNEL_G = CHANNEL_2GHZ | CHANNEL_OFDM;             // 0xC0
constexpr uint32_t CHANNEL_108G = CHANNEL_2GHZ | CHANNEL_OFDM | CHANNEL_TURBO;
constexpr uint32_t CHANNEL_108A = CHANNEL_5GHZ | CHANNEL_OFDM | CHANNEL_TURBO;
constexpr uint32_t CHANNEL_ST = CHANNEL_108A | CHANNEL_STURBO;          // 0x2150

/* Private channel flags (priv_flags). */
constexpr uint8_t CHANNEL_INTERFERENCE = 0x01;  // set by other layers; a DFS channel with it is unusable
constexpr uint8_t CHANNEL_DFS = 0x02;
constexpr uint8_t CHANNEL_4MS_LIMIT = 0x04;     // the domain's flag 0x40
constexpr uint8_t CHANNEL_RESTRICTED = 0x10;
constexpr uint8_t CHANNEL_DOMAIN_08 = 0x20;     // the domain's flag 0x08
constexpr uint8_t CHANNEL_EDGE = 0x40;          // near a 2 GHz band edge

/* ---- channels ------------------------------------------------------------- */

/* The device layer's channel record (an array it owns). The channel-list
   builder fills the fields up to reg_class_id. */
struct kel_channel {
    uint16_t channel;          // centre frequency, MHz
    uint32_t channel_flags;    // CHANNEL_*
    uint8_t priv_flags;        // CHANNEL_DFS, ...
    int8_t max_reg_tx_power;   // regulatory maximum, dBm
    int8_t max_tx_power;       // chip limit (slot 252), half dB
    int8_t min_tx_power;       // chip limit (slot 252), half dB
    uint8_t reg_class_id;      // the band's regulatory class
    uint8_t paprd_state;       // device layer: bit 0 training done here, bit 1 table written
};

constexpr uint32_t KH_NF_CHAINS = 6;    // noise-floor values per reading: 3 control + 3 extension
constexpr uint32_t KH_NF_HIST_LEN = 5;  // readings kept per channel

/* A channel's noise-floor history: the last readings and the clamped
   medians programmed from them, kept per channel by every family. */
struct kr7200NFHistory {
    uint8_t nf_hist_index;           // next reading slot
    int8_t nf_invalid_count;         // readings rejected in a row (kr7100)
    int16_t nf_per_chain[KH_NF_CHAINS];                  // control chains 0-2, extension chains 0-2
    int16_t nf_cal_buffer[KH_NF_HIST_LEN][KH_NF_CHAINS];
};

/* The hardware layer's channel record; 256 of them in kh_channels, each
   zero-filled when the list is built; kh_chan_lock guards the array. The
   family areas hold per-channel calibration results of the chip families. */
struct kel_hal_chan_entry {
    uint16_t channel;          // as kel_channel
    uint32_t channel_flags;
    uint8_t priv_flags;
    int8_t max_reg_tx_power;
    int8_t max_tx_power;
    int8_t min_tx_power;
    uint8_t reg_class_id;

    /* family area: calibration results kept per channel */
    uint32_t cal_valid;              // periodic calibrations finished here (kr7300)
    int32_t tx_iq_saved;             // transmit IQ results kept (kr7300)
    int32_t carrier_leak_saved;      // carrier-leak table kept (kr7300)
    uint32_t carrier_leak[3][16];    // per-chain carrier-leak registers (kr7300)
    uint32_t rtt_sets[3][2][6];      // radio retention sets (kr7300)
    int8_t rtt_set_count;            // 0-3 (kr7300)
    uint8_t rtt_latest_set;          // 0-2 (kr7300)
    uint8_t pkdet_offset[2];         // 6-bit peak-detector offsets, chains 0 and 1 (kr7300)
    uint32_t iq_cal_valid;           // IQ correction valid (kr7100, kr7200)
    int8_t i_coff;                   // IQ correction (kr7100, kr7200)
    int8_t q_coff;
    uint16_t spur_cache;             // 0 not searched, 0x8000 none (kr7100)
    uint32_t fast_change_marker;     // 1 after a fast channel change (kr7200)
    uint64_t tsf_at_entry;           // TSF when the entry became current
    uint64_t tsf_saved;              // companion 64-bit time

    int16_t raw_noise_floor;         // last measured noise floor, 0 when none
    int8_t antenna_max;              // dBi, from the band
    uint32_t reg_dmn_flags;          // flags of the unitary domain the channel came from
    uint32_t ctl;                    // conformance test limit: domain CTL | mode CTL

    kr7200NFHistory nf_history;

    /* family area: the two bytes the channel-list builder clears */
    uint8_t cal_flags;               // kr7300: bit 0 peak-detector results, bit 1 AGC cal done, bit 3 PAPRD active
    uint8_t cal_flags_ext;

    /* family area: transmit IQ results kept per channel (kr7300) */
    uint32_t tx_iq_count[3];         // measurements per chain
    int32_t tx_iq_coeff[8][3];       // 14-bit coefficient words [measurement][chain]
};

constexpr uint32_t KH_MAX_CHANNELS = 256;

/* ---- transmit queues ------------------------------------------------------ */

/* The caller's view of a queue's properties (52 bytes). 0xFFFFFFFF in aifs,
   cwmin or cwmax asks for the default. */
struct kel_hal_txq_info {
    uint32_t version;            // kept and returned unchanged
    uint32_t subtype;            // access category or use
    uint32_t flags;              // queue flags
    uint32_t priority;           // kept and returned unchanged
    uint32_t aifs;               // slots
    uint32_t cwmin;              // 2^n - 1
    uint32_t cwmax;              // 2^n - 1
    uint16_t short_retry;        // 0 = the handle's default
    uint16_t long_retry;
    uint32_t cbr_period;
    uint32_t cbr_overflow_limit;
    uint32_t burst_time;         // microseconds
    uint32_t ready_time;
    uint32_t setup_word;         // copied into the queue by kh_setup_tx_queue only
};
static_assert(sizeof(kel_hal_txq_info) == 52, "queue properties are 52 bytes");

/* A family's per-queue state (kh_txq of the family); the common property
   functions copy into and out of it. */
struct kel_hal_tx_queue {
    uint32_t version;
    uint32_t type;               // HAL_TX_QUEUE_INACTIVE, HAL_TX_QUEUE_DATA, ...
    uint32_t subtype;
    uint32_t flags;
    uint32_t priority;
    uint32_t aifs;
    uint32_t cwmin;              // 0xFFFFFFFF: the family's default at queue reset
    uint32_t cwmax;
    uint16_t short_retry;
    uint16_t long_retry;
    uint32_t cbr_period;
    uint32_t cbr_overflow_limit;
    uint32_t burst_time;
    uint32_t ready_time;
    uint32_t family_word;        // the setup word
    uint32_t uapsd_data;         // 1 for a data queue set up with subtype 4
};

constexpr uint32_t HAL_TX_QUEUE_INACTIVE = 0;
constexpr uint32_t HAL_TX_QUEUE_DATA = 1;
constexpr uint32_t HAL_TX_QUEUE_BEACON = 2;
constexpr uint32_t HAL_TX_QUEUE_CAB = 3;
constexpr uint32_t HAL_TX_QUEUE_UAPSD = 4;
constexpr uint32_t HAL_TX_QUEUE_PAPRD = 7;
constexpr uint32_t KH_TXQ_USE_DEFAULT = 0xFFFFFFFF;

/* ---- capabilities ---------------------------------------------------------- */

/* The capability record, filled by the family attach; the common query
   answers from it. Fields are named by use where the callers give one, else
   by the capability id that reports them. */
struct kel_hal_caps {
    uint32_t hc_word1;           // flag words, bit meanings in kel_hal_get_capability
    uint32_t hc_word2;
    uint32_t hc_word3;
    uint32_t hc_wireless_modes;  // KH_MODE_*; slot 248
    uint16_t kh_num_tx_queues;   // id 7
    uint16_t hc_keycache_size;   // id 6
    uint16_t hc_low_5ghz_chan;   // MHz; slot 247
    uint16_t hc_high_5ghz_chan;
    uint16_t hc_low_2ghz_chan;
    uint16_t hc_high_2ghz_chan;
    uint16_t hc_cap82;           // id 82
    uint16_t hc_rts_aggr_limit;  // id 42
    uint16_t hc_tx_trig_level_max; // id 35
    uint16_t hc_reg_cap_bits;    // id 51, the regulatory capability word
    uint16_t hc_cap65;           // id 65
    uint16_t hc_cap66;           // id 66
    uint8_t hc_cap134;           // id 134
    uint8_t hc_cap74;            // id 74
    uint8_t hc_tx_chainmask;     // id 33
    uint8_t hc_rx_chainmask;     // id 34
    uint8_t hc_num_gpio_pins;    // id 36
    uint8_t hc_num_tx_maps;      // id 76
    uint8_t hc_tx_desc_len;      // id 77
    uint8_t hc_tx_status_len;    // id 78
    uint8_t hc_rx_status_len;    // id 79
    uint8_t hc_rx_fifo_depth[2]; // id 80, sub-ids 0 (high priority) and 1 (low)
    uint8_t hc_cap73;            // id 73
    uint32_t hc_cap70;           // id 70 (management-frame protection mode)
    uint8_t hc_cap95;            // id 95
    uint8_t hc_rx_tstamp_bits;   // id 100
    uint16_t hc_cal_interval;    // id 102
    uint16_t hc_cap109;          // id 109
    uint8_t hc_cap125;           // id 125
    uint8_t hc_cap114;           // id 114
    uint8_t hc_cap115;           // id 115
    uint32_t hc_cap11;           // id 11
};

/* ---- configuration ----------------------------------------------------------- */

/* The registry-derived settings the device layer's block and kh_config have
   in common; kel_hal_config_init copies them whole. The fields named kc_cfgN
   are configuration value N (kel_hal_get_config_param). */
struct kel_hal_config_common {
    uint32_t kc_cfg5;
    uint32_t kc_cfg6;
    uint8_t kc_cfg7;             // capability 29 sub-id 1 tests it for 1
    uint8_t kc_cfg8;
    uint8_t kc_cfg9;
    uint32_t kc_cfg10;
    uint32_t kc_cfg11;
    uint32_t kc_cfg12;
    uint8_t kc_cfg13;
    uint8_t kc_cfg14;            // read by the device layer at attach
    uint8_t kc_cfg15;
    uint32_t kc_cfg17;
    uint32_t kc_cfg18;
    uint32_t kc_cfg19;
    uint32_t kc_cfg20;
    uint32_t kc_cfg21;
    uint32_t kc_cfg22;           // calibration-interval flag
    uint8_t kc_cfg23;
    uint32_t kc_cfg24;
    uint32_t kc_cfg25;
    uint8_t kc_cfg26;
    uint8_t kc_cfg27;
    int8_t kc_cfg28;
    int8_t kc_cfg29;
    uint16_t kc_cfg30;
    uint16_t kc_cfg31;
    uint32_t kc_cfg32;
    uint8_t kc_cfg33;
    uint8_t kc_default_antenna;  // configuration value 36
    uint32_t kc_print_mask;      // HAL print categories 0-29 (configuration value 34)
    uint32_t kc_wow_feature;     // wake-on-wireless offload feature word
    uint32_t kc_hw_mfp;          // management-frame protection mode (capability 70)
    uint16_t kh_defaultShortRetry; // default retry limits of kel_hal_set_tx_q_props
    uint16_t kc_long_retry;
    uint8_t kc_allow_regdomain_write; // lets diagnostic image writes touch the regulatory domain
    uint32_t kc_rssi_tx_power;   // RSSI-driven transmit power reduction: bit 0 on, bits 1-3 its states
    uint8_t kc_pcie_serdes;      // program the PCIe SerDes when power save changes
    uint32_t kc_pcie_wa;         // KR_WA value to use in place of the chip's, 0 for none
    uint32_t kc_pcie_phy;        // PCIe PHY word (MAC 0x280): 0x17xxxxxx programs it
    uint32_t kc_pcie_l1_timer;   // PCIe L1 timer (first-generation family); 0 selects 15
    uint32_t kc_rx_mitigation;   // receive mitigation timers: bits 0-15 shift, 16-31 multiplier
    uint8_t kc_fast_clock;       // 5 GHz fast (44 MHz) clock
    uint8_t kc_msi;              // message-signalled interrupts

    /* Data path, transmit power and board (second-generation 802.11n family). */
    uint8_t kc_ani_enable;       // adaptive noise immunity runs
    uint32_t kc_ani_ofdm_trig_high; // noise-immunity triggers of an access point (errors per second);
    uint32_t kc_ani_ofdm_trig_low;  // 0 keeps the family's default
    uint32_t kc_ani_cck_trig_high;
    uint32_t kc_ani_cck_trig_low;
    uint8_t kc_aifs_override;    // non-zero: every transmit-queue reset programs this AIFS
    uint8_t kc_txpower_per_desc; // per-descriptor transmit power from the per-rate table
    int8_t kc_rssi_tx_power_thr1;   // RSSI-driven reduction: state 1 above this RSSI
    int8_t kc_rssi_tx_power_thr2;   // state 2 above this RSSI
    uint8_t kc_ctl_edge_disable;    // non-zero: the CTL band edges limit nothing
    uint32_t kc_gpio_mask_240;      // GPIOs a MAC 0x240 board drives as outputs; 0 means GPIO 9
    uint32_t kc_ant_switch_common2; // bits 0-23: second antenna-switch word while the Bluetooth antenna serves diversity (MAC 0x240)
    uint8_t kc_atten_margin_force;  // non-zero: chain 0's attenuation margin is 5 with receive gain type 0

    /* Wake-on-wireless and its offload engine (second-generation 802.11n family). */
    uint32_t kc_wow_watchdog;         // bit 28 original wake-up flow, 29 card-disappear fix, 30 patch, 31 recovery
    uint8_t kc_wow_handshake_timeout; // one offload handshake wait, 100 ms units; 0 selects 3 s
    uint32_t kc_strong_rssi;          // bits 0-7 threshold, 8-15 keep-awake delay, 31 strong-signal gain change
    uint8_t kc_wow_engine_param0;     // offload-engine timing values, written unchanged to 0xEFDC,
    uint32_t kc_wow_engine_param1;    // 0xEFE0, 0xF054, 0xEFE4 and 0xEFE8
    uint32_t kc_wow_engine_param2;
    uint32_t kc_wow_engine_param3;
    uint8_t kc_wow_engine_param4;
    uint32_t kc_pcie_cfg_000;         // PCIe configuration words the offload engine restores after a
    uint32_t kc_pcie_cfg_008;         // card reset (device-id workaround list)
    uint32_t kc_pcie_cfg_02c;
    uint32_t kc_pcie_cfg_70c;
    uint32_t kc_pcie_cfg_040;         // bit 27 is cleared when the list is written

    /* Reset and calibration (second-generation 802.11n family). */
    uint32_t kc_rx_gain_reload_s;   // receive-gain reload window after attach, seconds; 0 none
    uint8_t kc_rx_gain_cap_2g;      // receive-gain cap inside that window, 2 GHz; 0 no cap
    uint8_t kc_rx_gain_cap_5g;      // the same, 5 GHz
    uint32_t kc_cal_reuse;          // bit 0 keep and re-apply calibration results per channel; bit 1 forget them at every full reset
    uint32_t kc_rtt;                // bit 0 radio retention wanted; bit 1 store a fresh set even when three are kept
    uint32_t kc_force_chan_change;  // non-zero: a channel with kept results may take the fast change
    uint32_t kc_nf_recovery;        // non-zero: a noise-floor load that never ends gets an RTC reset
    uint32_t kc_pilot_deweight;     // bit 31 on; four 7-bit offsets from 2402 MHz; bits 28-30 weight
    uint32_t kc_reg_83cc;           // non-zero: low 8 bits go to 0x83CC bits 8-15 at reset
    uint32_t kc_reg_9884_enable;    // with the receive-mitigation flag: 0x9884 := kc_reg_9884_value
    uint32_t kc_reg_9884_value;
    uint8_t kc_8344_bit7;           // non-zero: register 0x8344 bit 7 set at reset
    uint32_t kc_tx_intr_mitigation; // non-zero: transmit interrupt mitigation on

    /* Board and image settings (first 802.11n family). */
    uint8_t kc_rx_intr_mitigation;  // non-zero: receive interrupt mitigation on
    uint8_t kc_analog_shift_delay;  // us waited after each analog shift-register write
    uint8_t kc_pcie_wa_companion;   // with bit 14 of kc_pcie_wa: detach clears bit 14 of 0x4004
    uint8_t kc_ant_config_index;    // antenna configuration of the image the board values program
    uint8_t kc_image_source;        // bit 0 set: the calibration image comes from the EEPROM, else flash
    uint8_t kc_run_without_image;   // non-zero: attach goes on without an image when the EEPROM is unreadable
    uint16_t kc_xpa_bias_override;  // kr7220: bit 8 set, bits 0-7 replace the image's 5 GHz external-PA bias
    uint8_t kh_max_tx_trig_level;   // transmit trigger level ceiling, 64-byte units; 0 the family's
    uint32_t kc_ant_div_control;    // antenna diversity: 0 variable, 1 fixed A, 2 fixed B
    uint16_t kc_ant_switch_swap;    // antenna-switch swap bits
    uint32_t kc_kr7220_no_fast_change; // non-zero: a kr7220 changes channel by a full reset only
    uint8_t kc_kr7230_no_pa_recal;  // non-zero: the kr7230's periodic calibration leaves the PA alone
    uint32_t kc_ini_fixup;          // bit 0: device 0x29's mode values pass the image's fix-up
    uint8_t kc_tx_gain_5g_override; // non-zero: the 5 GHz transmit-gain override word at every reset
    uint8_t kc_synth_div_auto;      // kr7200: the 2 GHz synthesiser divider chosen by frequency
    uint8_t kc_synth_div_force;     // kr7200: bits 0-2 the divider forced (0: none)
    uint32_t kc_reg_570c;           // kr7230E 2.0: value for 0x570C (bits 8-15 replaced), 0 for none
    uint32_t kc_wow_beacon;         // wake-on-wireless beacon value (0x8278 = 32 x it)
};

/* The hardware-layer settings the device layer hands down at attach. */
struct kel_hal_config_block {
    kel_hal_config_common kc_common;
    uint32_t kc_serialize_reg_mode; // "serializeRegMode": 0 off, 1 on, 2 auto
    uint32_t kc_nlo;             // network-list offload: bits 0-2 level
    uint8_t kc_option_bits;      // bits 0-3 become four switches of kh_config
    uint32_t kc_flash_cal_data;  // 0 when the board has no calibration data in flash

    /* Chip settings the second-generation 802.11n family reads by name. */
    uint32_t kc_ht_enable;       // "htEnable": offer the 802.11n modes
    uint32_t kc_antenna_switch;  // "antennaSwitch": initial antenna-switch mode
    uint32_t kc_mci_config;      // "mciConfig": message-coexistence options; bit 31 turns it off
    uint32_t kc_pcie_powersave;  // "halPciePowerSaveEnable": 2 leaves the PCIe settings alone
    uint32_t kc_pcie_clock_req;  // "halPcieClockReq": PCIe clock request
    uint8_t kc_pll_pwrsave;      // "halPllPwrSave": SerDes PLL power-save choice
};

/* kh_config: the hardware layer's configuration. Read by every family; set
   at new-state by kel_hal_config_init and afterwards only through
   kel_hal_set_config_param and the few setters that say so. */
struct kel_hal_config {
    uint32_t kh_beacon_dma_lead;     // value 0: 512
    uint32_t kh_beacon_sw_lead;      // value 1: 10240
    uint32_t kh_beacon_extra_backoff;// value 2: 0
    uint32_t kc_cfg3;                // value 3: 0
    uint32_t kc_cfg4;                // value 4: 0
    kel_hal_config_common kc_common; // copied whole from the block
    uint32_t kel_hal_serialize_reg_mode; // 0 off, 1 on; 2 (auto) is resolved by the family attach
    uint32_t halNlo;                 // network-list offload enabled
    uint32_t kc_mac2040_disable;     // 0; a non-zero value keeps the MAC out of 20/40 mode
    uint32_t kc_zero_word;           // 0
    uint8_t kc_zero_byte;            // 0
    uint8_t kh_tpcEnabled;           // 1 (the kr7100 family clears it)
    int16_t kc_spur_chans[5][2];     // configured spurs, 5 GHz then 2 GHz; 0x8000 = not set
    uint32_t kc_wow_timeout;         // 900
    bool kc_option[4];               // bits 0-3 of the block's option byte

    /* Named chip settings (second-generation 802.11n family), copied from
       the block. halPciePowerSaveEnable and halPllPwrSave may be adjusted by
       the family's INI selection at attach. */
    uint32_t htEnable;               // 802.11n modes and capability 30
    uint32_t antennaSwitch;          // initial antenna-switch mode
    uint32_t mciConfig;              // message-coexistence options; bit 31 turns the interface off
    uint32_t halPciePowerSaveEnable; // 2 leaves the PCIe settings alone
    uint32_t halPcieClockReq;        // PCIe clock request
    uint8_t halPllPwrSave;           // bit 0 use, 1/2 power-off/on variant, 3/4 second choice
    uint32_t kc_spur_enable;         // slot 178's enable word beside kc_spur_chans
};

constexpr int16_t KH_CONFIG_NOT_SET = -32768;  // 0x8000: a spur pair not given

/* ---- attach arguments --------------------------------------------------------- */

/* The device layer's OS callback record; the hardware layer calls its first
   word through kel_hal_os_callback. */
typedef int (*kel_hal_os_callback_fn)(kel_dev* sc, uint32_t a, void* b, uint32_t c);
struct kel_hal_os_callbacks {
    kel_hal_os_callback_fn os_callback;
};

/* The first three words of the device layer's bus record. */
struct kel_hal_bus_record {
    void* bus_tag;
    volatile uint32_t* reg_base;  // mapped register window
    uintptr_t bus_type;           // low 32 bits used
};

/* Family attach: (PCI device id, OS device record, device object, bus tag,
   register base, bus type, allocator handle, configuration block, out status)
   -> the family state block, beginning with kel_hal, or null with the status. */
typedef kel_hal* (*kel_hal_family_attach_fn)(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag,
                                             volatile uint32_t* reg_base, uint32_t bus_type,
                                             kdl_mem_handle* os_context, const kel_hal_config_block* config,
                                             uint32_t* status);

/* A family's spur-channel query: (handle, spur index, is 2 GHz) -> spur
   channel in 100 kHz units, 0x8000 for none. */
typedef uint16_t (*kel_hal_spur_chan_fn)(kel_hal* kh, uint16_t index, bool is_2ghz);

constexpr uint32_t KH_NUM_SLOTS = 254;
constexpr uint32_t KH_CUSTOMER_DATA_LEN = 13;

/* ---- the handle ------------------------------------------------------------------ */

/* Registers first..last (inclusive, 4-byte steps). */
struct kel_hal_reg_range {
    uint32_t first;
    uint32_t last;
};

/* Image words a family may name as holding the regulatory domain: two
   16-bit codes, each possibly split over two words. */
constexpr uint32_t KH_REGDOMAIN_WORDS = 4;

struct kel_hal {
    /* ---- Life cycle, reset and channel ---- */
    /*   0 */ kel_hal_rate_table* (*kh_get_rate_table)(kel_hal* kh, uint32_t mode);
    /*   1 */ void (*kh_detach)(kel_hal* kh);
    /*   2 */ bool (*kh_reset)(
              kel_hal* kh, uint32_t opmode, kel_channel* chan, uint32_t macmode, uint8_t tx_chainmask,
              uint8_t rx_chainmask, uint32_t ext_spacing, bool allow_chan_change, uint32_t* status,
              bool scanning);
    /*   3 */ bool (*kh_phy_disable)(kel_hal* kh);
    /*   4 */ bool (*kh_disable)(kel_hal* kh);
    /*   5 */ void (*kh_config_pci_power_save)(kel_hal* kh, uint32_t restore, uint32_t power_off);
    /*   6 */ void (*kh_set_pcu_config)(kel_hal* kh);
    /*   7 */ bool (*kh_calibration)(
              kel_hal* kh, kel_channel* chan, uint8_t rx_chainmask, bool do_nf, bool* is_cal_done,
              bool scanning, uint32_t* sched_cals);
    /*   8 */ void (*kh_reset_cal_valid)(
              kel_hal* kh, kel_channel* chan, bool* is_cal_done, uint32_t cal_types);
    /*   9 */ bool (*kh_set_tx_power_limit)(kel_hal* kh, uint32_t limit, uint16_t extra, uint32_t unused);
    /*  10 */ bool (*kh_ant_ctrl_set_lna_div_use_bt_ant)(
              kel_hal* kh, uint32_t use_bt_ant, const kel_channel* chan);
    /*  11 */ kel_hal_chan_entry* (*kh_get_extension_channel)(kel_hal* kh);
    /*  12 */ bool (*kh_is_fast_clock_enabled)(kel_hal* kh);

    /* ---- Transmit queues and descriptors ---- */
    /*  13 */ bool (*kh_update_tx_trig_level)(kel_hal* kh, bool increase);
    /*  14 */ uint16_t (*kh_get_tx_trig_level)(kel_hal* kh);
    /*  15 */ uint32_t (*kh_setup_tx_queue)(kel_hal* kh, uint32_t type, const kel_hal_txq_info* props);
    /*  16 */ bool (*kh_set_tx_queue_props)(kel_hal* kh, uint32_t q, const kel_hal_txq_info* props);
    /*  17 */ bool (*kh_get_tx_queue_props)(kel_hal* kh, uint32_t q, kel_hal_txq_info* props);
    /*  18 */ bool (*kh_release_tx_queue)(kel_hal* kh, uint32_t q);
    /*  19 */ bool (*kh_reset_tx_queue)(kel_hal* kh, uint32_t q);
    /*  20 */ uint32_t (*kh_get_tx_dp)(kel_hal* kh, uint32_t q);
    /*  21 */ bool (*kh_set_tx_dp)(kel_hal* kh, uint32_t q, uint32_t txdp);
    /*  22 */ uint32_t (*kh_num_tx_pending)(kel_hal* kh, uint32_t q);
    /*  23 */ bool (*kh_start_tx_dma)(kel_hal* kh, uint32_t q);
    /*  24 */ bool (*kh_stop_tx_dma)(kel_hal* kh, uint32_t q, uint32_t timeout_us);
    /*  25 */ bool (*kh_abort_tx_dma)(kel_hal* kh);
    /*  26 */ bool (*kh_fill_tx_desc)(
              kel_hal* kh, void* ds, const uint32_t* buf_addr, const uint32_t* seg_len, uint32_t desc_id,
              uint32_t qcu, uint32_t key_type, bool first_seg, bool last_seg, const void* ds0);
    /*  27 */ void (*kh_set_desc_link)(kel_hal* kh, void* ds, uint32_t link);
    /*  28 */ void (*kh_get_desc_link_ptr)(kel_hal* kh, void* ds, uint32_t** link);
    /*  29 */ void (*kh_clear_tx_desc_status)(kel_hal* kh, void* ds);
    /*  30 */ void (*kh_set_clear_dest_mask)(kel_hal* kh, void* ds);
    /*  31 */ uint32_t (*kh_proc_tx_desc)(kel_hal* kh, void* ds_or_status);
    /*  32 */ void (*kh_get_raw_tx_status)(kel_hal* kh, uint32_t* raw_status);
    /*  33 */ void (*kh_get_tx_rate_code)(kel_hal* kh, void* ds, kel_tx_status* ts);
    /*  34 */ void (*kh_get_tx_intr_queue)(kel_hal* kh, uint32_t* txqs);
    /*  35 */ void (*kh_tx_req_intr_desc)(kel_hal* kh, void* ds);
    /*  36 */ uint32_t (*kh_calc_tx_airtime)(kel_hal* kh, void* ds, const kel_tx_status* ts);
    /*  37 */ void (*kh_setup_tx_status_ring)(kel_hal* kh, void* ring_va, uint32_t ring_pa, uint16_t count);

    /* ---- Receive ---- */
    /*  38 */ uint32_t (*kh_get_rx_dp)(kel_hal* kh, uint32_t queue);
    /*  39 */ void (*kh_set_rx_dp)(kel_hal* kh, uint32_t rxdp, uint32_t queue);
    /*  40 */ void (*kh_enable_receive)(kel_hal* kh);
    /*  41 */ bool (*kh_stop_dma_receive)(kel_hal* kh, uint32_t timeout_us);
    /*  42 */ void (*kh_start_pcu_receive)(kel_hal* kh, bool scanning);
    /*  43 */ void (*kh_stop_pcu_receive)(kel_hal* kh);
    /*  44 */ void (*kh_set_multicast_filter)(kel_hal* kh, uint32_t filter_lo, uint32_t filter_hi);
    /*  45 */ uint32_t (*kh_get_rx_filter)(kel_hal* kh);
    /*  46 */ void (*kh_set_rx_filter)(kel_hal* kh, uint32_t bits);
    /*  47 */ bool (*kh_set_rx_sel_evm)(kel_hal* kh, bool select_evm, bool query_only);
    /*  48 */ bool (*kh_set_rx_abort)(kel_hal* kh, bool abort);
    /*  49 */ bool (*kh_setup_rx_desc)(kel_hal* kh, void* ds, uint32_t size, uint32_t flags);
    /*  50 */ uint32_t (*kh_proc_rx_desc)(
              kel_hal* kh, void* ds, uint32_t pa, void* next_ds, uint64_t tsf, kel_rx_status* rs);
    /*  51 */ uint32_t (*kh_get_rx_key_idx)(kel_hal* kh, void* ds, uint8_t* key_ix, uint8_t* status);
    /*  52 */ uint32_t (*kh_proc_rx_desc_fast)(
              kel_hal* kh, void* ds, uint32_t pa, void* next_ds, kel_rx_status* rs, void* buf);

    /* ---- Noise immunity, capabilities, diagnostics ---- */
    /*  53 */ void (*kh_ani_kr_poll)(kel_hal* kh, kel_hal_node_stats* stats, const kel_channel* chan);
    /*  54 */ void (*kh_process_mib_intr)(kel_hal* kh, kel_hal_node_stats* stats);
    /*  55 */ uint32_t (*kh_get_capability)(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t* result);
    /*  56 */ bool (*kh_set_capability)(
              kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t value, uint32_t* status);
    /*  57 */ bool (*kh_get_diag_state)(
              kel_hal* kh, uint32_t request, const void* args, uint32_t args_size, void** result,
              uint32_t* result_size);

    /* ---- Addresses, regulatory, LEDs, association ---- */
    /*  58 */ void (*kh_get_mac_address)(kel_hal* kh, uint8_t* mac);
    /*  59 */ bool (*kh_set_mac_address)(kel_hal* kh, const uint8_t* mac);
    /*  60 */ void (*kh_get_bss_id_mask)(kel_hal* kh, uint8_t* mask);
    /*  61 */ bool (*kh_set_bss_id_mask)(kel_hal* kh, const uint8_t* mask);
    /*  62 */ bool (*kh_set_regulatory_domain)(kel_hal* kh, uint16_t regdomain, uint32_t* status);
    /*  63 */ void (*kh_set_led_state)(kel_hal* kh, uint32_t state);
    /*  64 */ void (*kh_set_power_led_state)(kel_hal* kh, uint32_t on);
    /*  65 */ void (*kh_set_network_led_state)(kel_hal* kh, uint32_t on);
    /*  66 */ void (*kh_write_associd)(kel_hal* kh, const uint8_t* bssid, uint16_t assoc_id);
    /*  67 */ void (*kh_force_tsf_sync)(kel_hal* kh, const uint8_t* bssid, uint16_t assoc_id);

    /* ---- GPIO ---- */
    /*  68 */ bool (*kh_gpio_cfg_input)(kel_hal* kh, uint32_t pin);
    /*  69 */ bool (*kh_gpio_cfg_output)(kel_hal* kh, uint32_t pin, uint32_t type);
    /*  70 */ bool (*kh_gpio_cfg_output_led_off)(kel_hal* kh, uint32_t pin, uint32_t type);
    /*  71 */ uint32_t (*kh_gpio_get)(kel_hal* kh, uint32_t pin);
    /*  72 */ bool (*kh_gpio_set)(kel_hal* kh, uint32_t pin, uint32_t value);
    /*  73 */ uint32_t (*kh_gpio_get_intr)(kel_hal* kh);
    /*  74 */ void (*kh_gpio_set_intr)(kel_hal* kh, uint32_t pin, uint32_t level);
    /*  75 */ uint32_t (*kh_gpio_get_mask)(kel_hal* kh);

    /* ---- TSF and MAC miscellany ---- */
    /*  76 */ uint32_t (*kh_get_tsf32)(kel_hal* kh);
    /*  77 */ uint64_t (*kh_get_tsf64)(kel_hal* kh);
    /*  78 */ uint32_t (*kh_get_tsf2_32)(kel_hal* kh);
    /*  79 */ uint64_t (*kh_get_tsf2_64)(kel_hal* kh);
    /*  80 */ void (*kh_reset_tsf)(kel_hal* kh);
    /*  81 */ bool (*kh_detect_card_present)(kel_hal* kh);
    /*  82 */ void (*kh_update_mib_mac_stats)(kel_hal* kh);
    /*  83 */ void (*kh_get_mib_mac_stats)(kel_hal* kh, kel_hal_mib_stats* stats);
    /*  84 */ uint32_t (*kh_get_rf_gain)(kel_hal* kh);
    /*  85 */ uint32_t (*kh_get_def_antenna)(kel_hal* kh);
    /*  86 */ void (*kh_set_def_antenna)(kel_hal* kh, uint32_t antenna);
    /*  87 */ bool (*kh_set_slot_time)(kel_hal* kh, uint32_t us);
    /*  88 */ bool (*kh_set_ack_timeout)(kel_hal* kh, uint32_t us);
    /*  89 */ uint32_t (*kh_get_ack_timeout)(kel_hal* kh);
    /*  90 */ void (*kh_set_coverage_class)(kel_hal* kh, uint8_t coverage_class, uint32_t now);
    /*  91 */ uint32_t (*kh_set_quiet)(
              kel_hal* kh, uint32_t period, uint32_t duration, uint32_t next_start, uint32_t flags);
    /*  92 */ bool (*kh_set_antenna_switch)(
              kel_hal* kh, uint32_t setting, const kel_channel* chan, uint8_t* tx_chainmask,
              uint8_t* rx_chainmask, uint8_t* changed);
    /*  93 */ void (*kh_get_desc_info)(kel_hal* kh, kel_hal_desc_info* info);
    /*  94 */ uint32_t (*kh_select_ant_config)(kel_hal* kh, uint32_t cfg);
    /*  95 */ void (*kh_enable_tpc)(kel_hal* kh);
    /*  96 */ void (*kh_olpc_temp_compensation)(kel_hal* kh);
    /*  97 */ uint32_t (*kh_disable_phy_restart)(kel_hal* kh, bool disable);
    /*  98 */ void (*kh_enable_keysearch_always)(kel_hal* kh, bool on);
    /*  99 */ bool (*kh_interference_is_present)(kel_hal* kh);

    /* ---- Key cache ---- */
    /* 100 */ uint16_t (*kh_get_key_cache_size)(kel_hal* kh);
    /* 101 */ bool (*kh_reset_key_cache_entry)(kel_hal* kh, uint16_t entry);
    /* 102 */ bool (*kh_is_key_cache_entry_valid)(kel_hal* kh, uint16_t entry);
    /* 103 */ bool (*kh_set_key_cache_entry)(
              kel_hal* kh, uint16_t entry, const kel_hal_keyval* key, const uint8_t* mac, bool masked);
    /* 104 */ bool (*kh_set_key_cache_entry_mac)(kel_hal* kh, uint16_t entry, const uint8_t* mac);

    /* ---- Power and wake-on-wireless ---- */
    /* 105 */ bool (*kh_set_power_mode)(kel_hal* kh, uint32_t mode, bool set_chip);
    /* 106 */ void (*kh_set_sm_power_mode)(kel_hal* kh, uint32_t mode);
    /* 107 */ void (*kh_wow_apply_pattern)(
              kel_hal* kh, const uint8_t* pattern, const uint8_t* mask, uint32_t index, uint32_t length);
    /* 108 */ bool (*kh_wow_enable)(
              kel_hal* kh, uint32_t events, uint32_t timer_s, bool clear_bssid, bool offload);
    /* 109 */ uint32_t (*kh_wow_wake_up)(kel_hal* kh, bool offload);
    /* 110 */ void (*kh_wowoffload_prep)(kel_hal* kh);
    /* 111 */ void (*kh_wowoffload_post)(kel_hal* kh);
    /* 112 */ uint32_t (*kh_wowoffload_download_rekey_data)(
              kel_hal* kh, const uint32_t* data, uint32_t bytes);
    /* 113 */ void (*kh_wowoffload_retrieve_data)(kel_hal* kh, void* buf, uint32_t kind);
    /* 114 */ void (*kh_wowoffload_get_refreshed_gtk_info)(kel_hal* kh, uint32_t* key_ix, uint8_t* key);
    /* 115 */ void (*kh_wowoffload_bt_patched)(kel_hal* kh, int32_t* state);
    /* 116 */ void (*kh_wowoffload_get_swwow_version)(kel_hal* kh, uint32_t* version);
    /* 117 */ void (*kh_wowoffload_download_vexa_magic)(kel_hal* kh, uint32_t enable, const uint8_t* value);
    /* 118 */ void (*kh_wowoffload_download_fixed_pattern)(
              kel_hal* kh, uint32_t enable, const uint8_t* value);
    /* 119 */ void (*kh_wowoffload_download_vexa_swka)(
              kel_hal* kh, uint32_t id, bool enable, uint32_t period_ms, uint32_t size, const uint32_t* data);
    /* 120 */ void (*kh_wowoffload_download_arp_info)(
              kel_hal* kh, uint32_t id, const kel_hal_wow_arp_info* info);
    /* 121 */ void (*kh_wowoffload_download_ns_info)(
              kel_hal* kh, uint32_t id, const kel_hal_wow_ns_info* info);
    /* 122 */ void (*kh_wowoffload_download_timer_wakeup_interval)(kel_hal* kh, uint32_t interval_ms);
    /* 123 */ bool (*kh_wow_offload_supported)(kel_hal* kh);
    /* 124 */ void (*kh_wow_set_offload_flag)(kel_hal* kh, uint32_t value);
    /* 125 */ uint32_t (*kh_nlo_prep)(kel_hal* kh, const uint8_t* profile, uint32_t count);
    /* 126 */ uint32_t (*kh_get_nlo_status)(kel_hal* kh);
    /* 127 */ void (*kh_wow_set_feature)(kel_hal* kh, uint32_t op, uint32_t value);

    /* ---- Noise floor, beacons, interrupts ---- */
    /* 128 */ int16_t (*kh_get_chan_noise)(kel_hal* kh, const kel_channel* chan);
    /* 129 */ void (*kh_get_chain_noise_floor)(kel_hal* kh, int16_t* nf, const kel_channel* chan);
    /* 130 */ void (*kh_beacon_init)(kel_hal* kh, uint32_t next_beacon, uint32_t period, uint32_t opmode);
    /* 131 */ void (*kh_set_sta_beacon_timers)(kel_hal* kh, const kel_hal_beacon_state* bs);
    /* 132 */ bool (*kh_is_interrupt_pending)(kel_hal* kh);
    /* 133 */ bool (*kh_get_pending_interrupts)(
              kel_hal* kh, uint32_t* masked, uint32_t type, uint8_t msi_vector, bool no_rtc);
    /* 134 */ uint32_t (*kh_get_interrupts)(kel_hal* kh);
    /* 135 */ uint32_t (*kh_set_interrupts)(kel_hal* kh, uint32_t ints, bool no_rtc);
    /* 136 */ void (*kh_set_extra_param)(kel_hal* kh, uint32_t a, uint32_t b);
    /* 137 */ uint32_t (*kh_get_extra_param)(kel_hal* kh, uint32_t index);

    /* ---- 802.11n descriptor fields and PA pre-distortion ---- */
    /* 138 */ void (*kh_set_11n_tx_desc)(
              kel_hal* kh, void* ds, uint32_t pkt_len, uint32_t frame_type, uint32_t tx_power,
              uint32_t key_ix, uint32_t key_type, uint32_t flags);
    /* 139 */ void (*kh_set_paprd_tx_desc)(kel_hal* kh, void* ds, uint32_t chain);
    /* 140 */ int32_t (*kh_paprd_init_table)(kel_hal* kh, const kel_channel* chan);
    /* 141 */ int32_t (*kh_paprd_setup_gain_table)(kel_hal* kh, uint32_t chain);
    /* 142 */ int32_t (*kh_paprd_create_curve)(kel_hal* kh, const kel_channel* chan, uint32_t chain);
    /* 143 */ uint32_t (*kh_paprd_is_done)(kel_hal* kh);
    /* 144 */ void (*kh_enable_paprd)(kel_hal* kh, uint32_t enable, const kel_channel* chan);
    /* 145 */ void (*kh_populate_paprd_single_table)(kel_hal* kh, const kel_channel* chan, uint32_t chain);
    /* 146 */ uint32_t (*kh_get_tx_status_done)(kel_hal* kh);
    /* 147 */ uint32_t (*kh_paprd_thermal_send)(kel_hal* kh);
    /* 148 */ void (*kh_paprd_force_agc_clr)(kel_hal* kh, uint32_t opt);
    /* 149 */ void (*kh_set_11n_rate_scenario)(
              kel_hal* kh, void* ds, void* last_ds, bool dur_update, uint32_t rts_cts_rate,
              uint32_t rts_cts_duration, const kel_hal_11n_rate_series* series, uint32_t nseries,
              uint32_t flags, uint32_t smart_antenna);
    /* 150 */ void (*kh_set_11n_aggr_first)(kel_hal* kh, void* ds, uint32_t aggr_len);
    /* 151 */ void (*kh_set_11n_aggr_middle)(kel_hal* kh, void* ds, uint32_t num_delims);
    /* 152 */ void (*kh_set_11n_aggr_last)(kel_hal* kh, void* ds);
    /* 153 */ void (*kh_clr_11n_aggr)(kel_hal* kh, void* ds);
    /* 154 */ void (*kh_set_11n_rifs_burst_middle)(kel_hal* kh, void* ds);
    /* 155 */ void (*kh_clr_11n_rifs_burst)(kel_hal* kh, void* ds);
    /* 156 */ void (*kh_set_11n_rifs_burst_last)(kel_hal* kh, void* ds);
    /* 157 */ void (*kh_set_11n_aggr_rifs_burst)(kel_hal* kh, void* ds);
    /* 158 */ bool (*kh_set_11n_rx_rifs)(kel_hal* kh, bool enable);

    /* ---- Hang detection and 802.11n MAC ---- */
    /* 159 */ bool (*kh_detect_bb_hang)(kel_hal* kh);
    /* 160 */ bool (*kh_detect_mac_hang)(kel_hal* kh);
    /* 161 */ void (*kh_set_immunity)(kel_hal* kh, bool on);
    /* 162 */ void (*kh_get_capability_mask)(kel_hal* kh, uint32_t* mask);
    /* 163 */ void (*kh_set_11n_burst_duration)(kel_hal* kh, void* ds, uint32_t burst_us);
    /* 164 */ void (*kh_set_11n_virtual_more_frag)(kel_hal* kh, void* ds, bool on);
    /* 165 */ uint32_t (*kh_get_11n_ext_busy)(kel_hal* kh);
    /* 166 */ void (*kh_set_11n_mac2040)(kel_hal* kh, uint32_t mode);
    /* 167 */ uint32_t (*kh_get_11n_rx_clear)(kel_hal* kh);
    /* 168 */ void (*kh_set_11n_rx_clear)(kel_hal* kh, uint32_t flags);
    /* 169 */ bool (*kh_get_mib_cycle_counts_pct)(
              kel_hal* kh, uint32_t* rx_clear_pct, uint32_t* rx_frame_pct, uint32_t* tx_frame_pct);

    /* ---- Dumps, PPM, spur, chains, counters ---- */
    /* 170 */ void (*kh_dma_reg_dump)(kel_hal* kh);
    /* 171 */ uint32_t (*kh_ppm_get_rssi_dump)(kel_hal* kh);
    /* 172 */ uint32_t (*kh_ppm_arm_trigger)(kel_hal* kh);
    /* 173 */ uint32_t (*kh_ppm_get_trigger)(kel_hal* kh);
    /* 174 */ void (*kh_ppm_force)(kel_hal* kh);
    /* 175 */ void (*kh_ppm_un_force)(kel_hal* kh);
    /* 176 */ uint32_t (*kh_ppm_get_force_state)(kel_hal* kh);
    /* 177 */ uint32_t (*kh_get_spur_info)(kel_hal* kh, uint32_t* enable, uint32_t count, int16_t* values);
    /* 178 */ uint32_t (*kh_set_spur_info)(
              kel_hal* kh, uint32_t enable, uint32_t count, const uint16_t* values);
    /* 179 */ int16_t (*kh_get_min_cca_pwr)(kel_hal* kh);
    /* 180 */ void (*kh_set_single_rx_chain)(kel_hal* kh, uint16_t single);  // a 16-bit flag
    /* 181 */ bool (*kh_is_multi_stream)(kel_hal* kh);
    /* 182 */ void (*kh_get_mib_cycle_counts)(kel_hal* kh, kel_hal_cycle_counts* counts);
    /* 183 */ void (*kh_get_vow_stats)(kel_hal* kh, kel_hal_vow_stats* stats, uint32_t mask);
    /* 184 */ void (*kh_clear_mib_counters)(kel_hal* kh);
    /* 185 */ uint32_t (*kh_get_cca_threshold)(kel_hal* kh);
    /* 186 */ uint32_t (*kh_get_cur_rssi)(kel_hal* kh);

    /* ---- Bluetooth coexistence ---- */
    /* 187 */ void (*kh_set_bt_coex_info)(kel_hal* kh, const kel_hal_bt_coex_info* info);
    /* 188 */ void (*kh_bt_coex_config)(kel_hal* kh, const kel_hal_bt_coex_config* config);
    /* 189 */ void (*kh_bt_coex_set_qcu_thresh)(kel_hal* kh, uint32_t qnum);
    /* 190 */ void (*kh_bt_coex_set_weights)(kel_hal* kh, uint32_t stomp);
    /* 191 */ void (*kh_bt_coex_set_bmiss_thresh)(kel_hal* kh, uint32_t thresh);
    /* 192 */ void (*kh_bt_coex_set_parameter)(kel_hal* kh, uint32_t type, uint32_t value);
    /* 193 */ void (*kh_bt_coex_disable)(kel_hal* kh);
    /* 194 */ uint32_t (*kh_bt_coex_enable)(kel_hal* kh);
    /* 195 */ uint32_t (*kh_get_bt_active_gpio)(kel_hal* kh, uint32_t unused, uint32_t a, uint32_t b);
    /* 196 */ uint32_t (*kh_get_wlan_active_gpio)(kel_hal* kh, uint32_t unused, uint32_t value, uint32_t pin);
    /* 197 */ uint32_t (*kh_bt_coex_get_peakdet)(kel_hal* kh);
    /* 198 */ void (*kh_bt_coex_set_peakdet)(kel_hal* kh, uint32_t setting);

    /* ---- Generic timers and miscellany ---- */
    /* 199 */ uint32_t (*kh_alloc_generic_timer)(kel_hal* kh, uint32_t tsf);
    /* 200 */ void (*kh_free_generic_timer)(kel_hal* kh, uint32_t timer);
    /* 201 */ void (*kh_start_generic_timer)(kel_hal* kh, uint32_t timer, uint32_t next, uint32_t period);
    /* 202 */ void (*kh_stop_generic_timer)(kel_hal* kh, uint32_t timer);
    /* 203 */ void (*kh_get_gen_timer_interrupts)(kel_hal* kh, uint32_t* trigger, uint32_t* thresh);
    /* 204 */ void (*kh_set_aux_word)(kel_hal* kh, uint32_t value);
    /* 205 */ uint32_t (*kh_get_aux_word)(kel_hal* kh);
    /* 206 */ void (*kh_ant_div_comb_get_config)(kel_hal* kh, kel_ant_comb_config* config);
    /* 207 */ void (*kh_ant_div_comb_set_config)(kel_hal* kh, const kel_ant_comb_config* config);
    /* 208 */ void (*kh_print_bb_panic_info)(kel_hal* kh);
    /* 209 */ bool (*kh_handle_radar_bb_panic)(kel_hal* kh);
    /* 210 */ void (*kh_set_rx_abort_nowait)(kel_hal* kh, uint32_t value);
    /* 211 */ uint32_t (*kh_start_pcie_error_monitor)(kel_hal* kh, uint32_t flag);
    /* 212 */ uint32_t (*kh_read_pcie_error_monitor)(kel_hal* kh, uint8_t* record);
    /* 213 */ uint32_t (*kh_stop_pcie_error_monitor)(kel_hal* kh);

    /* ---- Spectral scan ---- */
    /* 214 */ uint32_t (*kh_configure_spectral_scan)(kel_hal* kh, kel_hal_spectral_param* params);
    /* 215 */ uint32_t (*kh_get_spectral_params)(kel_hal* kh, kel_hal_spectral_param* params);
    /* 216 */ uint32_t (*kh_start_spectral_scan)(kel_hal* kh);
    /* 217 */ uint32_t (*kh_stop_spectral_scan)(kel_hal* kh);
    /* 218 */ uint32_t (*kh_is_spectral_enabled)(kel_hal* kh);
    /* 219 */ uint32_t (*kh_is_spectral_active)(kel_hal* kh);
    /* 220 */ int16_t (*kh_get_ctl_chan_nf)(kel_hal* kh);
    /* 221 */ int16_t (*kh_get_ext_chan_nf)(kel_hal* kh);

    /* ---- Miscellany and coexistence interface ---- */
    /* 222 */ void (*kh_promisc_mode)(kel_hal* kh, bool on);
    /* 223 */ void (*kh_read_pktlog_reg)(
              kel_hal* kh, uint32_t* filter, uint32_t* rx_config, uint32_t* phy_err_mask,
              uint32_t* mac_pcu_phy_err);
    /* 224 */ void (*kh_write_pktlog_reg)(
              kel_hal* kh, bool enable, uint32_t filter, uint32_t rx_config, uint32_t phy_err_mask,
              uint32_t mac_pcu_phy_err);
    /* 225 */ uint32_t (*kh_set_proxy_sta)(kel_hal* kh, bool on);
    /* 226 */ uint32_t (*kh_get_cal_intervals)(kel_hal* kh, kel_hal_cal_interval** list, uint32_t query);
    /* 227 */ void (*kh_fill_radiotap_hdr)(
              kel_hal* kh, kel_hal_radiotap_record* radiotap, kel_hal_ppi_record* ppi, void* ds,
              const kel_rx_status* rs);
    /* 228 */ void (*kh_chk_rssi_update_tx_pwr)(kel_hal* kh, int32_t rssi);
    /* 229 */ bool (*kh_is_rssi_tx_power_reduced)(kel_hal* kh);
    /* 230 */ void (*kh_hwgreentx_set_pal_spare)(kel_hal* kh, uint32_t value);
    /* 231 */ void (*kh_mci_setup)(
              kel_hal* kh, uint32_t gpm_pa, void* gpm_va, uint16_t gpm_len, uint32_t sched_pa);
    /* 232 */ bool (*kh_mci_send_message)(
              kel_hal* kh, uint8_t header, uint32_t flag, const uint32_t* payload, uint8_t len,
              bool wait_done, bool check_bt);
    /* 233 */ uint32_t (*kh_mci_get_interrupt)(kel_hal* kh, uint32_t* raw_intr, uint32_t* rx_msg_intr);
    /* 234 */ uint32_t (*kh_mci_state)(kel_hal* kh, uint32_t op, uint32_t* arg);
    /* 235 */ void (*kh_mci_detach)(kel_hal* kh);

    /* ---- Beacon processing in hardware and the rest ---- */
    /* 236 */ void (*kh_reset_hw_beacon_proc_crc)(kel_hal* kh);
    /* 237 */ uint32_t (*kh_get_hw_beacon_rssi)(kel_hal* kh);
    /* 238 */ void (*kh_set_hw_beacon_rssi_threshold)(kel_hal* kh, uint32_t threshold);
    /* 239 */ void (*kh_reset_hw_beacon_rssi)(kel_hal* kh);
    /* 240 */ void (*kh_set_hw_beacon_proc)(kel_hal* kh, bool on);
    /* 241 */ void (*kh_set_high_phy_flc_pwr_thresh)(kel_hal* kh);
    /* 242 */ void (*kh_wait_bt_cal_done)(kel_hal* kh);
    /* 243 */ bool (*kh_check_channel)(kel_hal* kh, const kel_channel* chan);
    /* 244 */ void (*kh_set_hwmfpsupport)(kel_hal* kh, uint32_t mode);
    /* 245 */ void (*kh_set_rx_mitigation_value)(kel_hal* kh, uint32_t value);
    /* 246 */ void (*kh_set_rx_mitigation_flag)(kel_hal* kh, uint32_t value);
    /* 247 */ bool (*kh_get_channel_edges)(kel_hal* kh, uint16_t flags, uint16_t* low, uint16_t* high);
    /* 248 */ uint32_t (*kh_get_wireless_modes)(kel_hal* kh);
    /* 249 */ bool (*kh_eeprom_read)(kel_hal* kh, uint32_t off, uint16_t* data);
    /* 250 */ bool (*kh_eeprom_write)(kel_hal* kh, uint32_t off, uint16_t data);
    /* 251 */ uint32_t (*kh_get_eeprom_image)(kel_hal* kh, void** image);
    /* 252 */ bool (*kh_get_chip_power_limits)(kel_hal* kh, kel_channel* chans, uint32_t nchans);
    /* 253 */ int16_t (*kh_reserved_253)(kel_hal* kh, const kel_hal_chan_entry* entry);  // noise-floor adjustment  // noise-floor adjustment  // noise-floor adjustment  // noise-floor adjustment  // noise-floor adjustment  // noise-floor adjustment  // noise-floor adjustment

    /* ---- common fields (all zero in a family template) ---- */

    kel_hal_spur_chan_fn kh_get_spur_chan;  // family's spur-channel query, installed at attach

    void* kh_osdev;                // OS device record (HW_BUS_INFO); its second word is the adapter
    void* kh_st;                   // bus tag
    volatile uint32_t* kh_sh;      // register base: register r is the 32-bit word at kh_sh + r
    kel_dev* kh_sc;                // device-layer object, passed to the OS callback
    uint32_t kh_magic;             // KH_MAGIC_*
    /* revision block: kh_devid .. kh_analog_2ghz_rev, 16 bytes (diagnostic request 0) */
    uint16_t kh_devid;             // PCI device id after the forcing of kel_hal_attach
    uint32_t kh_mac_version;
    uint16_t kh_mac_rev;
    uint16_t kh_phy_rev;
    uint16_t kh_analog_5ghz_rev;
    uint16_t kh_analog_2ghz_rev;
    uint32_t kh_flags;             // bit 0: no flash calibration data (skip the flash store)
    uint8_t kh_cfend_pending;      // set by the family transmit path; kel_hal_get_and_clear_flag
    uint32_t kh_opmode;            // HAL_M_* of the last reset
    kel_hal_config kh_config;
    kel_hal_caps kh_caps;
    int16_t kh_power_limit;        // half dB; 63 after new-state
    uint16_t kh_max_power_level;   // reported by the family
    uint32_t kh_tp_scale;          // transmit power scale 0..4
    uint32_t kh_rssi_tx_power_state; // RSSI-driven transmit power reduction: 0 never changed, else 1-3
    uint16_t kh_power_limit_extra; // companion power word (capability 15 sub-id 4)
    kdl_print_module kh_print_module; // "HAL", level 30

    /* regulatory state; the channel-list builder owns it */
    uint16_t kh_regdomain;         // image regulatory word; bit 15 = country code
    uint16_t kh_regcap;            // image regulatory capability bits
    uint16_t kh_countrycode;
    uint16_t kh_current_rd;
    uint16_t kh_current_rd_5g;
    uint16_t kh_current_rd_2g;
    char kh_iso_name[2];
    uint32_t kh_dfs_domain;        // 0 none, 1 FCC, 2 ETSI, 3 MKK
    uint32_t kh_nchan;             // entries in kh_channels; kh_chan_lock
    kel_hal_chan_entry* kh_curchan;// set by the family reset; null before the first; kh_chan_lock

    uint16_t kh_rfkill_word;       // GPIO pin in bits 2-7, polarity in bit 1
    uint32_t kh_rfkill_enabled;
    uint32_t kh_rfkill_state;      // cleared when the switch goes from disabled to enabled
    uint32_t kh_chip_flag;         // set by the family attach; capability 29
    int16_t kh_nf_nominal_2ghz;    // seeds the channels' noise-floor histories
    int16_t kh_nf_nominal_5ghz;
    uint8_t kh_customer_data[KH_CUSTOMER_DATA_LEN];
    uint16_t kh_cap71_value;       // capability 71
    kdl_mem_handle* kh_os_context; // allocator handle given to the family attach
    uint32_t kh_bus_type;
    kdl_os_spinlock kh_chan_lock;  // guards kh_channels, kh_nchan, kh_curchan lookups
    uint32_t kh_init_channels_busy;// 1 while kel_hal_init_channels runs
    uint32_t kh_mfp_support;       // management-frame protection support mode 0 or 1
    kdl_os_spinlock kh_hw_lock;    // family register sequences (timers, quiet time, WoW)

    uint32_t kh_phy_restart_disabled; // PHY restart marked disabled (family reset)
    uint32_t kh_keysearch_always;  // re-enable key search at every reset (family)
    /* Limits of diagnostic register access, set by the family attach: the
       mapped register window in bytes (zero refuses register requests); the
       registers whose read has side effects (a read-and-clear status copy,
       a store access it starts), which diagnostic reads answer with 0; and
       the image words holding the regulatory domain, which diagnostic image
       writes refuse unless the configuration allows them. A family that has
       not named its domain words (kh_regdomain_words_named 0) gets every
       image write refused. */
    uint32_t kh_reg_window;
    const kel_hal_reg_range* kh_diag_unreadable;
    uint32_t kh_diag_unreadable_count;
    uint8_t kh_regdomain_words_named;
    uint32_t kh_regdomain_word_count;
    uint16_t kh_regdomain_word[KH_REGDOMAIN_WORDS];

    kel_hal_chan_entry kh_channels[KH_MAX_CHANNELS];  // kh_chan_lock
    /* the family state block continues here */
};

#define KH_SLOT_AT(name, n) \
    static_assert(offsetof(kel_hal, name) == (n) * sizeof(void (*)()), "slot " #name " out of order")

/* Slot order is part of the contract with every family template. */
KH_SLOT_AT(kh_get_rate_table, 0);
KH_SLOT_AT(kh_detach, 1);
KH_SLOT_AT(kh_reset, 2);
KH_SLOT_AT(kh_phy_disable, 3);
KH_SLOT_AT(kh_disable, 4);
KH_SLOT_AT(kh_config_pci_power_save, 5);
KH_SLOT_AT(kh_set_pcu_config, 6);
KH_SLOT_AT(kh_calibration, 7);
KH_SLOT_AT(kh_reset_cal_valid, 8);
KH_SLOT_AT(kh_set_tx_power_limit, 9);
KH_SLOT_AT(kh_ant_ctrl_set_lna_div_use_bt_ant, 10);
KH_SLOT_AT(kh_get_extension_channel, 11);
KH_SLOT_AT(kh_is_fast_clock_enabled, 12);
KH_SLOT_AT(kh_update_tx_trig_level, 13);
KH_SLOT_AT(kh_get_tx_trig_level, 14);
KH_SLOT_AT(kh_setup_tx_queue, 15);
KH_SLOT_AT(kh_set_tx_queue_props, 16);
KH_SLOT_AT(kh_get_tx_queue_props, 17);
KH_SLOT_AT(kh_release_tx_queue, 18);
KH_SLOT_AT(kh_reset_tx_queue, 19);
KH_SLOT_AT(kh_get_tx_dp, 20);
KH_SLOT_AT(kh_set_tx_dp, 21);
KH_SLOT_AT(kh_num_tx_pending, 22);
KH_SLOT_AT(kh_start_tx_dma, 23);
KH_SLOT_AT(kh_stop_tx_dma, 24);
KH_SLOT_AT(kh_abort_tx_dma, 25);
KH_SLOT_AT(kh_fill_tx_desc, 26);
KH_SLOT_AT(kh_set_desc_link, 27);
KH_SLOT_AT(kh_get_desc_link_ptr, 28);
KH_SLOT_AT(kh_clear_tx_desc_status, 29);
KH_SLOT_AT(kh_set_clear_dest_mask, 30);
KH_SLOT_AT(kh_proc_tx_desc, 31);
KH_SLOT_AT(kh_get_raw_tx_status, 32);
KH_SLOT_AT(kh_get_tx_rate_code, 33);
KH_SLOT_AT(kh_get_tx_intr_queue, 34);
KH_SLOT_AT(kh_tx_req_intr_desc, 35);
KH_SLOT_AT(kh_calc_tx_airtime, 36);
KH_SLOT_AT(kh_setup_tx_status_ring, 37);
KH_SLOT_AT(kh_get_rx_dp, 38);
KH_SLOT_AT(kh_set_rx_dp, 39);
KH_SLOT_AT(kh_enable_receive, 40);
KH_SLOT_AT(kh_stop_dma_receive, 41);
KH_SLOT_AT(kh_start_pcu_receive, 42);
KH_SLOT_AT(kh_stop_pcu_receive, 43);
KH_SLOT_AT(kh_set_multicast_filter, 44);
KH_SLOT_AT(kh_get_rx_filter, 45);
KH_SLOT_AT(kh_set_rx_filter, 46);
KH_SLOT_AT(kh_set_rx_sel_evm, 47);
KH_SLOT_AT(kh_set_rx_abort, 48);
KH_SLOT_AT(kh_setup_rx_desc, 49);
KH_SLOT_AT(kh_proc_rx_desc, 50);
KH_SLOT_AT(kh_get_rx_key_idx, 51);
KH_SLOT_AT(kh_proc_rx_desc_fast, 52);
KH_SLOT_AT(kh_ani_kr_poll, 53);
KH_SLOT_AT(kh_process_mib_intr, 54);
KH_SLOT_AT(kh_get_capability, 55);
KH_SLOT_AT(kh_set_capability, 56);
KH_SLOT_AT(kh_get_diag_state, 57);
KH_SLOT_AT(kh_get_mac_address, 58);
KH_SLOT_AT(kh_set_mac_address, 59);
KH_SLOT_AT(kh_get_bss_id_mask, 60);
KH_SLOT_AT(kh_set_bss_id_mask, 61);
KH_SLOT_AT(kh_set_regulatory_domain, 62);
KH_SLOT_AT(kh_set_led_state, 63);
KH_SLOT_AT(kh_set_power_led_state, 64);
KH_SLOT_AT(kh_set_network_led_state, 65);
KH_SLOT_AT(kh_write_associd, 66);
KH_SLOT_AT(kh_force_tsf_sync, 67);
KH_SLOT_AT(kh_gpio_cfg_input, 68);
KH_SLOT_AT(kh_gpio_cfg_output, 69);
KH_SLOT_AT(kh_gpio_cfg_output_led_off, 70);
KH_SLOT_AT(kh_gpio_get, 71);
KH_SLOT_AT(kh_gpio_set, 72);
KH_SLOT_AT(kh_gpio_get_intr, 73);
KH_SLOT_AT(kh_gpio_set_intr, 74);
KH_SLOT_AT(kh_gpio_get_mask, 75);
KH_SLOT_AT(kh_get_tsf32, 76);
KH_SLOT_AT(kh_get_tsf64, 77);
KH_SLOT_AT(kh_get_tsf2_32, 78);
KH_SLOT_AT(kh_get_tsf2_64, 79);
KH_SLOT_AT(kh_reset_tsf, 80);
KH_SLOT_AT(kh_detect_card_present, 81);
KH_SLOT_AT(kh_update_mib_mac_stats, 82);
KH_SLOT_AT(kh_get_mib_mac_stats, 83);
KH_SLOT_AT(kh_get_rf_gain, 84);
KH_SLOT_AT(kh_get_def_antenna, 85);
KH_SLOT_AT(kh_set_def_antenna, 86);
KH_SLOT_AT(kh_set_slot_time, 87);
KH_SLOT_AT(kh_set_ack_timeout, 88);
KH_SLOT_AT(kh_get_ack_timeout, 89);
KH_SLOT_AT(kh_set_coverage_class, 90);
KH_SLOT_AT(kh_set_quiet, 91);
KH_SLOT_AT(kh_set_antenna_switch, 92);
KH_SLOT_AT(kh_get_desc_info, 93);
KH_SLOT_AT(kh_select_ant_config, 94);
KH_SLOT_AT(kh_enable_tpc, 95);
KH_SLOT_AT(kh_olpc_temp_compensation, 96);
KH_SLOT_AT(kh_disable_phy_restart, 97);
KH_SLOT_AT(kh_enable_keysearch_always, 98);
KH_SLOT_AT(kh_interference_is_present, 99);
KH_SLOT_AT(kh_get_key_cache_size, 100);
KH_SLOT_AT(kh_reset_key_cache_entry, 101);
KH_SLOT_AT(kh_is_key_cache_entry_valid, 102);
KH_SLOT_AT(kh_set_key_cache_entry, 103);
KH_SLOT_AT(kh_set_key_cache_entry_mac, 104);
KH_SLOT_AT(kh_set_power_mode, 105);
KH_SLOT_AT(kh_set_sm_power_mode, 106);
KH_SLOT_AT(kh_wow_apply_pattern, 107);
KH_SLOT_AT(kh_wow_enable, 108);
KH_SLOT_AT(kh_wow_wake_up, 109);
KH_SLOT_AT(kh_wowoffload_prep, 110);
KH_SLOT_AT(kh_wowoffload_post, 111);
KH_SLOT_AT(kh_wowoffload_download_rekey_data, 112);
KH_SLOT_AT(kh_wowoffload_retrieve_data, 113);
KH_SLOT_AT(kh_wowoffload_get_refreshed_gtk_info, 114);
KH_SLOT_AT(kh_wowoffload_bt_patched, 115);
KH_SLOT_AT(kh_wowoffload_get_swwow_version, 116);
KH_SLOT_AT(kh_wowoffload_download_vexa_magic, 117);
KH_SLOT_AT(kh_wowoffload_download_fixed_pattern, 118);
KH_SLOT_AT(kh_wowoffload_download_vexa_swka, 119);
KH_SLOT_AT(kh_wowoffload_download_arp_info, 120);
KH_SLOT_AT(kh_wowoffload_download_ns_info, 121);
KH_SLOT_AT(kh_wowoffload_download_timer_wakeup_interval, 122);
KH_SLOT_AT(kh_wow_offload_supported, 123);
KH_SLOT_AT(kh_wow_set_offload_flag, 124);
KH_SLOT_AT(kh_nlo_prep, 125);
KH_SLOT_AT(kh_get_nlo_status, 126);
KH_SLOT_AT(kh_wow_set_feature, 127);
KH_SLOT_AT(kh_get_chan_noise, 128);
KH_SLOT_AT(kh_get_chain_noise_floor, 129);
KH_SLOT_AT(kh_beacon_init, 130);
KH_SLOT_AT(kh_set_sta_beacon_timers, 131);
KH_SLOT_AT(kh_is_interrupt_pending, 132);
KH_SLOT_AT(kh_get_pending_interrupts, 133);
KH_SLOT_AT(kh_get_interrupts, 134);
KH_SLOT_AT(kh_set_interrupts, 135);
KH_SLOT_AT(kh_set_extra_param, 136);
KH_SLOT_AT(kh_get_extra_param, 137);
KH_SLOT_AT(kh_set_11n_tx_desc, 138);
KH_SLOT_AT(kh_set_paprd_tx_desc, 139);
KH_SLOT_AT(kh_paprd_init_table, 140);
KH_SLOT_AT(kh_paprd_setup_gain_table, 141);
KH_SLOT_AT(kh_paprd_create_curve, 142);
KH_SLOT_AT(kh_paprd_is_done, 143);
KH_SLOT_AT(kh_enable_paprd, 144);
KH_SLOT_AT(kh_populate_paprd_single_table, 145);
KH_SLOT_AT(kh_get_tx_status_done, 146);
KH_SLOT_AT(kh_paprd_thermal_send, 147);
KH_SLOT_AT(kh_paprd_force_agc_clr, 148);
KH_SLOT_AT(kh_set_11n_rate_scenario, 149);
KH_SLOT_AT(kh_set_11n_aggr_first, 150);
KH_SLOT_AT(kh_set_11n_aggr_middle, 151);
KH_SLOT_AT(kh_set_11n_aggr_last, 152);
KH_SLOT_AT(kh_clr_11n_aggr, 153);
KH_SLOT_AT(kh_set_11n_rifs_burst_middle, 154);
KH_SLOT_AT(kh_clr_11n_rifs_burst, 155);
KH_SLOT_AT(kh_set_11n_rifs_burst_last, 156);
KH_SLOT_AT(kh_set_11n_aggr_rifs_burst, 157);
KH_SLOT_AT(kh_set_11n_rx_rifs, 158);
KH_SLOT_AT(kh_detect_bb_hang, 159);
KH_SLOT_AT(kh_detect_mac_hang, 160);
KH_SLOT_AT(kh_set_immunity, 161);
KH_SLOT_AT(kh_get_capability_mask, 162);
KH_SLOT_AT(kh_set_11n_burst_duration, 163);
KH_SLOT_AT(kh_set_11n_virtual_more_frag, 164);
KH_SLOT_AT(kh_get_11n_ext_busy, 165);
KH_SLOT_AT(kh_set_11n_mac2040, 166);
KH_SLOT_AT(kh_get_11n_rx_clear, 167);
KH_SLOT_AT(kh_set_11n_rx_clear, 168);
KH_SLOT_AT(kh_get_mib_cycle_counts_pct, 169);
KH_SLOT_AT(kh_dma_reg_dump, 170);
KH_SLOT_AT(kh_ppm_get_rssi_dump, 171);
KH_SLOT_AT(kh_ppm_arm_trigger, 172);
KH_SLOT_AT(kh_ppm_get_trigger, 173);
KH_SLOT_AT(kh_ppm_force, 174);
KH_SLOT_AT(kh_ppm_un_force, 175);
KH_SLOT_AT(kh_ppm_get_force_state, 176);
KH_SLOT_AT(kh_get_spur_info, 177);
KH_SLOT_AT(kh_set_spur_info, 178);
KH_SLOT_AT(kh_get_min_cca_pwr, 179);
KH_SLOT_AT(kh_set_single_rx_chain, 180);
KH_SLOT_AT(kh_is_multi_stream, 181);
KH_SLOT_AT(kh_get_mib_cycle_counts, 182);
KH_SLOT_AT(kh_get_vow_stats, 183);
KH_SLOT_AT(kh_clear_mib_counters, 184);
KH_SLOT_AT(kh_get_cca_threshold, 185);
KH_SLOT_AT(kh_get_cur_rssi, 186);
KH_SLOT_AT(kh_set_bt_coex_info, 187);
KH_SLOT_AT(kh_bt_coex_config, 188);
KH_SLOT_AT(kh_bt_coex_set_qcu_thresh, 189);
KH_SLOT_AT(kh_bt_coex_set_weights, 190);
KH_SLOT_AT(kh_bt_coex_set_bmiss_thresh, 191);
KH_SLOT_AT(kh_bt_coex_set_parameter, 192);
KH_SLOT_AT(kh_bt_coex_disable, 193);
KH_SLOT_AT(kh_bt_coex_enable, 194);
KH_SLOT_AT(kh_get_bt_active_gpio, 195);
KH_SLOT_AT(kh_get_wlan_active_gpio, 196);
KH_SLOT_AT(kh_bt_coex_get_peakdet, 197);
KH_SLOT_AT(kh_bt_coex_set_peakdet, 198);
KH_SLOT_AT(kh_alloc_generic_timer, 199);
KH_SLOT_AT(kh_free_generic_timer, 200);
KH_SLOT_AT(kh_start_generic_timer, 201);
KH_SLOT_AT(kh_stop_generic_timer, 202);
KH_SLOT_AT(kh_get_gen_timer_interrupts, 203);
KH_SLOT_AT(kh_set_aux_word, 204);
KH_SLOT_AT(kh_get_aux_word, 205);
KH_SLOT_AT(kh_ant_div_comb_get_config, 206);
KH_SLOT_AT(kh_ant_div_comb_set_config, 207);
KH_SLOT_AT(kh_print_bb_panic_info, 208);
KH_SLOT_AT(kh_handle_radar_bb_panic, 209);
KH_SLOT_AT(kh_set_rx_abort_nowait, 210);
KH_SLOT_AT(kh_start_pcie_error_monitor, 211);
KH_SLOT_AT(kh_read_pcie_error_monitor, 212);
KH_SLOT_AT(kh_stop_pcie_error_monitor, 213);
KH_SLOT_AT(kh_configure_spectral_scan, 214);
KH_SLOT_AT(kh_get_spectral_params, 215);
KH_SLOT_AT(kh_start_spectral_scan, 216);
KH_SLOT_AT(kh_stop_spectral_scan, 217);
KH_SLOT_AT(kh_is_spectral_enabled, 218);
KH_SLOT_AT(kh_is_spectral_active, 219);
KH_SLOT_AT(kh_get_ctl_chan_nf, 220);
KH_SLOT_AT(kh_get_ext_chan_nf, 221);
KH_SLOT_AT(kh_promisc_mode, 222);
KH_SLOT_AT(kh_read_pktlog_reg, 223);
KH_SLOT_AT(kh_write_pktlog_reg, 224);
KH_SLOT_AT(kh_set_proxy_sta, 225);
KH_SLOT_AT(kh_get_cal_intervals, 226);
KH_SLOT_AT(kh_fill_radiotap_hdr, 227);
KH_SLOT_AT(kh_chk_rssi_update_tx_pwr, 228);
KH_SLOT_AT(kh_is_rssi_tx_power_reduced, 229);
KH_SLOT_AT(kh_hwgreentx_set_pal_spare, 230);
KH_SLOT_AT(kh_mci_setup, 231);
KH_SLOT_AT(kh_mci_send_message, 232);
KH_SLOT_AT(kh_mci_get_interrupt, 233);
KH_SLOT_AT(kh_mci_state, 234);
KH_SLOT_AT(kh_mci_detach, 235);
KH_SLOT_AT(kh_reset_hw_beacon_proc_crc, 236);
KH_SLOT_AT(kh_get_hw_beacon_rssi, 237);
KH_SLOT_AT(kh_set_hw_beacon_rssi_threshold, 238);
KH_SLOT_AT(kh_reset_hw_beacon_rssi, 239);
KH_SLOT_AT(kh_set_hw_beacon_proc, 240);
KH_SLOT_AT(kh_set_high_phy_flc_pwr_thresh, 241);
KH_SLOT_AT(kh_wait_bt_cal_done, 242);
KH_SLOT_AT(kh_check_channel, 243);
KH_SLOT_AT(kh_set_hwmfpsupport, 244);
KH_SLOT_AT(kh_set_rx_mitigation_value, 245);
KH_SLOT_AT(kh_set_rx_mitigation_flag, 246);
KH_SLOT_AT(kh_get_channel_edges, 247);
KH_SLOT_AT(kh_get_wireless_modes, 248);
KH_SLOT_AT(kh_eeprom_read, 249);
KH_SLOT_AT(kh_eeprom_write, 250);
KH_SLOT_AT(kh_get_eeprom_image, 251);
KH_SLOT_AT(kh_get_chip_power_limits, 252);
KH_SLOT_AT(kh_reserved_253, 253);
static_assert(offsetof(kel_hal, kh_get_spur_chan) == KH_NUM_SLOTS * sizeof(void (*)()),
              "exactly 254 method slots precede the common fields");
static_assert(offsetof(kel_hal, kh_analog_2ghz_rev) + sizeof(uint16_t) - offsetof(kel_hal, kh_devid) == 16,
              "the revision block is 16 bytes");
#undef KH_SLOT_AT

/* ---- attach, detach and the common services --------------------------------------- */

/* Recognises the chip by PCI device id and attaches its family; the process-
   wide OS callback becomes the record's first word. Null on failure with the
   status set (1 for an unknown device id, else the family's). PASSIVE. */
kel_hal* kel_hal_os_attach(uint16_t devid, void* osdev, kel_dev* sc, const kel_hal_bus_record* bus,
                           const kel_hal_config_block* config, kdl_mem_handle* os_context,
                           const kel_hal_os_callbacks* callbacks, uint32_t* status);
/* The dispatch: family attach by device id, then the handle's locks and its
   "HAL" print module. PASSIVE. */
kel_hal* kel_hal_attach(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                        uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                        uint32_t* status);
/* The family's kh_detach: it unregisters the print module and frees the
   state block. PASSIVE. */
void kel_hal_detach(kel_hal* kh);
/* Fills kh_config from the device layer's block and sets the fixed defaults.
   Every family's new-state routine calls it before reading the configuration. */
void kel_hal_config_init(kel_hal* kh, const kel_hal_config_block* config);
/* The start of every family's new-state routine: a zero-filled state block
   of block_size bytes through the allocator handle, the family template over
   its handle, the attach arguments and the family tag, the configuration
   (kel_hal_config_init), and flags bit 0 when the block says the board keeps
   no calibration data in flash. Null with status 2 when the allocation
   fails (reported under the caller's name). PASSIVE. */
kel_hal* kel_hal_new_handle(const char* caller, uint32_t block_size, const kel_hal* family_template, uint32_t magic,
                            uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                            kdl_mem_handle* os_context, const kel_hal_config_block* config, uint32_t* status);
/* Turns the wake-on-wireless offload feature word and halNlo off. */
void kel_hal_disable_offloads(kel_hal* kh);
/* The device layer's OS callback on (kh_sc, a, b, c); 0 when none was given. */
int kel_hal_os_callback(kel_hal* kh, uint32_t a, void* b, uint32_t c);

/* Noise-immunity notify hook: the packet log registers one; the families'
   noise-immunity code reports through kel_hal_ani_notify. Last registration wins. */
typedef void (*kel_hal_ani_notify_fn)(void* a, void* b, uint16_t c);
void kel_hal_set_ani_notify_hook(kel_hal_ani_notify_fn hook);
void kel_hal_ani_notify(void* a, void* b, uint16_t c);

/* HAL print categories; 32 is always on (attach-time messages). */
constexpr uint32_t KH_DBG_RESET = 0;
constexpr uint32_t KH_DBG_PHY_IO = 1;
constexpr uint32_t KH_DBG_REG_IO = 2;
constexpr uint32_t KH_DBG_RF_PARAM = 3;
constexpr uint32_t KH_DBG_QUEUE = 4;
constexpr uint32_t KH_DBG_EEPROM_DUMP = 5;
constexpr uint32_t KH_DBG_EEPROM = 6;
constexpr uint32_t KH_DBG_NF_CAL = 7;
constexpr uint32_t KH_DBG_CALIBRATE = 8;
constexpr uint32_t KH_DBG_CHANNEL = 9;
constexpr uint32_t KH_DBG_INTERRUPT = 10;
constexpr uint32_t KH_DBG_DFS = 11;
constexpr uint32_t KH_DBG_DMA = 12;
constexpr uint32_t KH_DBG_REGULATORY = 13;
constexpr uint32_t KH_DBG_TX = 14;
constexpr uint32_t KH_DBG_TX_DESC = 15;
constexpr uint32_t KH_DBG_RX = 16;
constexpr uint32_t KH_DBG_RX_DESC = 17;
constexpr uint32_t KH_DBG_ANI = 18;
constexpr uint32_t KH_DBG_BEACON = 19;
constexpr uint32_t KH_DBG_KEYCACHE = 20;
constexpr uint32_t KH_DBG_POWER_MGMT = 21;
constexpr uint32_t KH_DBG_MALLOC = 22;
constexpr uint32_t KH_DBG_FORCE_BIAS = 23;
constexpr uint32_t KH_DBG_POWER_OVERRIDE = 24;
constexpr uint32_t KH_DBG_SPUR_MITIGATE = 25;
constexpr uint32_t KH_DBG_PRINT_REG = 26;
constexpr uint32_t KH_DBG_TIMER = 27;
constexpr uint32_t KH_DBG_BT_COEX = 28;
constexpr uint32_t KH_DBG_RADIO_RETENTION = 29;
constexpr uint32_t KH_DBG_UNMASKABLE = 32;
constexpr uint32_t KH_PRINT_LEVEL = 30;
constexpr uint32_t KH_PRINT_BUFFER_SIZE = 512;

/* Prints through the handle's print module when the category is enabled;
   without a handle (attach failures) through the OS print directly. */
void kel_hal_debug_print(kel_hal* kh, uint32_t category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* Formats into the layer's 512-byte text buffer (truncating) and emits
   nothing further: register dumps and traces cost a call and no output. */
void kel_hal_print(kel_hal* kh, const char* format, ...) __attribute__((format(printf, 2, 3)));
/* The print module's output callback; the same with an argument list. */
void kel_hal_print_cb(void* context, const char* format, va_list args);
/* The text last formatted by kel_hal_print or kel_hal_print_cb. */
const char* kel_hal_print_text(void);
/* "xx:xx:xx:xx:xx:xx" in the layer's 18-byte buffer, overwritten by the next call. */
const char* kel_hal_mac_to_text(const uint8_t* mac);
