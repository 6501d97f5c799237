// The device layer's public interface: the device object `kel_dev` (fields
// `sc_`...), its configuration, the per-station record `kel_node`, the
// per-vap record `kel_dev_vap`, the operations and callback tables, attach
// and free. The protocol layer's adapter and the NDIS layer's hardware object
// include this header only.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "hal/kel_hal.h"
#include "kdl/os/win_nwf/hw_bus_info.h"
#include "kdl/os/win_nwf/kdl.h"
#include "lmac/kel_aggr.h"
#include "lmac/kel_dev_ops.h"
#include "lmac/kel_features.h"
#include "lmac/kel_txrx.h"

/* ---- flag words -------------------------------------------------------------- */

/* sc_flags */
constexpr uint32_t KEL_F_INVALID = 1u << 0;           // chip not running
constexpr uint32_t KEL_F_MIB = 1u << 1;               // capability 4
constexpr uint32_t KEL_F_DIVERSITY_SUPP = 1u << 2;    // capability 5
constexpr uint32_t KEL_F_DIVERSITY = 1u << 3;
constexpr uint32_t KEL_F_WMM_QUEUES = 1u << 5;        // all four data queues exist
constexpr uint32_t KEL_F_CAP9 = 1u << 7;
constexpr uint32_t KEL_F_CAP16 = 1u << 8;
constexpr uint32_t KEL_F_STA_OPTION = 1u << 9;
constexpr uint32_t KEL_F_BSSID_MASK = 1u << 13;       // capability 18
constexpr uint32_t KEL_F_CAP20 = 1u << 14;
constexpr uint32_t KEL_F_SCANNING = 1u << 15;
constexpr uint32_t KEL_F_NO_STA_BEACONS = 1u << 16;
constexpr uint32_t KEL_F_CIPHER5 = 1u << 18;
constexpr uint32_t KEL_F_FLUSH = 1u << 19;
constexpr uint32_t KEL_F_STAGGERED_BEACONS = 1u << 20;
constexpr uint32_t KEL_F_RFKILL = 1u << 22;           // radio switch in use
constexpr uint32_t KEL_F_RFKILL_POLL = 1u << 23;
constexpr uint32_t KEL_F_HW_PHY_ON = 1u << 24;
constexpr uint32_t KEL_F_SW_PHY_ON = 1u << 25;
constexpr uint32_t KEL_F_TX_AGGR = 1u << 26;
constexpr uint32_t KEL_F_RX_AGGR = 1u << 27;
constexpr uint32_t KEL_F_PS_NO_RX_ABORT = 1u << 28;   // capability 48
constexpr uint32_t KEL_F_NETSLEEP_WAKE = 1u << 29;    // network-sleep wake event seen
constexpr uint32_t KEL_F_JOINED = 1u << 31;

/* sc_flags2 */
constexpr uint32_t KEL_F2_PER_ASSOC_CHAINMASK = 1u << 0;
constexpr uint32_t KEL_F2_VAP_UP = 1u << 1;
constexpr uint32_t KEL_F2_CAP40 = 1u << 2;
constexpr uint32_t KEL_F2_HT = 1u << 3;               // capability 30
constexpr uint32_t KEL_F2_CAP96 = 1u << 4;
constexpr uint32_t KEL_F2_TX_STBC = 1u << 5;          // capability 59 bit 0
constexpr uint32_t KEL_F2_RX_STBC_SHIFT = 6;          // capability 58, two bits
constexpr uint32_t KEL_F2_RX_STBC_MASK = 3u << KEL_F2_RX_STBC_SHIFT;
constexpr uint32_t KEL_F2_AGGR_FORMED = 1u << 8;
constexpr uint32_t KEL_F2_AMSDU_IN_AMPDU = 1u << 9;
constexpr uint32_t KEL_F2_BIT10 = 1u << 10;
constexpr uint32_t KEL_F2_FULL_RESET = 1u << 11;      // next channel set does a full reset
constexpr uint32_t KEL_F2_BIT12 = 1u << 12;
constexpr uint32_t KEL_F2_WOW = 1u << 13;             // capability 37
constexpr uint32_t KEL_F2_WOW_SLEEP = 1u << 14;
constexpr uint32_t KEL_F2_WOW_BMISS = 1u << 15;
constexpr uint32_t sc_wowenable = 1u << 16;           // software offload enabled; configuration switches 16..19
constexpr uint32_t KEL_F2_WOW_CFG17 = 1u << 17;
constexpr uint32_t KEL_F2_WOW_CFG18 = 1u << 18;
constexpr uint32_t KEL_F2_WOW_CFG19 = 1u << 19;
constexpr uint32_t KEL_F2_OFFLOAD = 1u << 20;         // any of bits 21..26
constexpr uint32_t KEL_F2_OFFLOAD_BITS = 0x3Fu << 21;
constexpr uint32_t KEL_F2_CAP131 = 1u << 27;
constexpr uint32_t KEL_F2_CAP132 = 1u << 28;
constexpr uint32_t KEL_F2_NLO = 1u << 31;             // capability 133

/* sc_flags3 */
constexpr uint32_t sc_nlo_enable = 1u << 0;           // a network-list offload profile is set
constexpr uint32_t KEL_F3_SLOW_ANTDIV = 1u << 1;
constexpr uint32_t KEL_F3_REMOVED = 1u << 2;
constexpr uint32_t KEL_F3_GPIO_INTR = 1u << 3;        // configured GPIO pin
constexpr uint32_t KEL_F3_BTCOEX = 1u << 4;           // Bluetooth coexistence active
constexpr uint32_t KEL_F3_GEN_TIMERS = 1u << 5;       // capability 83
constexpr uint32_t KEL_F3_ANT_COMB = 1u << 6;         // capability 105
constexpr uint32_t KEL_F3_ANT_COMB_CFG = 1u << 7;
constexpr uint32_t KEL_F3_GPIO_SEEN = 1u << 8;
constexpr uint32_t KEL_F3_EDMA = 1u << 9;             // capability 75
constexpr uint32_t KEL_F3_BB_WATCHDOG = 1u << 10;     // capability 92
constexpr uint32_t KEL_F3_LDPC = 1u << 11;
constexpr uint32_t KEL_F3_CAP101 = 1u << 12;
constexpr uint32_t KEL_F3_EDMA_RX_IND = 1u << 13;     // capability 104
constexpr uint32_t KEL_F3_EDMA_RX_BH = 1u << 14;      // the enhanced-DMA receive bottom half runs
constexpr uint32_t KEL_F3_CAP110 = 1u << 15;
constexpr uint32_t KEL_F3_OSNETIF_FLOWCNTRL = 1u << 16;
constexpr uint32_t KEL_F3_ETHFLOWMAC = 1u << 17;
constexpr uint32_t KEL_F3_PS_MASK_INTR = 1u << 18;    // mask interrupts around full sleep
constexpr uint32_t KEL_F3_PROXYSTA = 1u << 19;
constexpr uint32_t KEL_F3_LEGACY_SINGLE_CHAIN = 1u << 20;
constexpr uint32_t KEL_F3_MULTICHAN_RUNNING = 1u << 21;  // the off-channel scheduler runs several channels
constexpr uint32_t KEL_F3_WOW_REKEY = 1u << 22;

/* ---- interrupt causes (the hardware layer's cause word and sc_imask) ---------------- */

constexpr uint32_t KEL_INT_RX = 0x00000001;
constexpr uint32_t KEL_INT_RXHP = 0x00000002;
constexpr uint32_t KEL_INT_RXEOL = 0x00000010;
constexpr uint32_t KEL_INT_RXORN = 0x00000020;
constexpr uint32_t KEL_INT_TX = 0x00000040;
constexpr uint32_t KEL_INT_BMISC = 0x00000100;       // network-sleep wake event
constexpr uint32_t KEL_INT_MCI = 0x00000200;
constexpr uint32_t KEL_INT_BB_WATCHDOG = 0x00000400;
constexpr uint32_t KEL_INT_TXURN = 0x00000800;
constexpr uint32_t KEL_INT_MIB = 0x00001000;
constexpr uint32_t KEL_INT_SWBA = 0x00010000;
constexpr uint32_t KEL_INT_BRSSI = 0x00020000;
constexpr uint32_t KEL_INT_BMISS = 0x00040000;
constexpr uint32_t KEL_INT_PSPOLL_A = 0x00200000;    // station power save, first event
constexpr uint32_t KEL_INT_PSPOLL_B = 0x00C00000;    // station power save, second event
constexpr uint32_t KEL_INT_GPIO = 0x01000000;
constexpr uint32_t KEL_INT_TSFOOR = 0x04000000;      // TSF out of range
constexpr uint32_t KEL_INT_GENTIMER = 0x08000000;
constexpr uint32_t KEL_INT_TXTIMEOUT = 0x10000000;
constexpr uint32_t KEL_INT_CST = 0x20000000;
constexpr uint32_t KEL_INT_FATAL = 0x40000000;
constexpr uint32_t KEL_INT_GLOBAL = 0x80000000;

/* ---- power states --------------------------------------------------------------------- */

constexpr uint32_t KEL_PM_AWAKE = 0;
constexpr uint32_t KEL_PM_FULL_SLEEP = 1;
constexpr uint32_t KEL_PM_NETWORK_SLEEP = 2;

/* ---- sizes ------------------------------------------------------------------------------- */

constexpr uint32_t KEL_MAX_VAPS = 8;
constexpr uint32_t KEL_NUM_WIRELESS_MODES = 11;
constexpr uint32_t KEL_KEYMAX = 128;
constexpr uint32_t KEL_MAX_CHANNELS = 255;
constexpr uint32_t KEL_MAX_REG_CLASSES = 10;
constexpr uint32_t KEL_NUM_GPIO_HANDLERS = 32;
constexpr uint32_t KEL_NUM_GEN_TIMERS = 16;
constexpr uint32_t KEL_NUM_MODE_STATS = 12;

/* Print categories of the "KEL" module; 32 is always on. */
constexpr uint32_t KEL_DBG_XMIT = 0;
constexpr uint32_t KEL_DBG_RATE = 4;
constexpr uint32_t KEL_DBG_RESET = 5;
constexpr uint32_t KEL_DBG_BEACON = 7;
constexpr uint32_t KEL_DBG_CALIBRATE = 16;
constexpr uint32_t KEL_DBG_STATE = 18;
constexpr uint32_t KEL_DBG_POWER_SAVE = 27;
constexpr uint32_t KEL_DBG_FATAL = 31;
constexpr uint32_t KEL_DBG_ALWAYS = 32;

/* ---- configuration --------------------------------------------------------------------------- */

/* The configuration given to kel_dev_attach and copied into sc_config. */
struct kel_dev_config {
    uint32_t debug_mask;            // bits 0..31 switch print categories 0..31 on
    uint8_t macaddr[6];             // override; used when locally administered unicast
    uint8_t xchanmode;              // extended channel mode
    uint16_t txpow;                 // configured transmit power, 0 = band limits
    uint32_t regdomain;             // override, 16 bits used; 0 = none
    char country[4];                // ISO name, used when the chip reports no domain
    uint32_t wmode_sel;             // wireless-mode mask of the channel list
    uint32_t wmode_sel_ht;          // second mask; also tells whether HT modes are allowed
    uint16_t p2p_on_chan_time;      // ms a Wi-Fi Direct transmit stays on the peer's channel
    uint8_t pcie_aspm_mode;         // sc_aspm_mode
    uint8_t pcie_aspm_bits;         // sc_aspm_bits
    uint8_t tx_aggr;                // transmit aggregation
    uint8_t rx_aggr;                // receive aggregation
    uint8_t amsdu_in_ampdu;
    uint32_t max_aggr_len;          // bytes
    uint32_t max_aggr_subframes;
    uint8_t cap40_enable;
    uint32_t cap40_value;
    uint8_t spectral_enable;
    uint16_t spectral_scan_count;   // spectral scan defaults
    uint16_t spectral_scan_period;
    uint16_t spectral_fft_period;
    uint32_t rb_mode;               // rb detector: mode, quiet time (ms), threshold
    uint16_t rb_timeout;
    uint8_t rb_threshold;
    uint8_t ht_tx_chainmask;        // 0 = the chip's (capability 33)
    uint8_t ht_rx_chainmask;        // 0 = the chip's (capability 34)
    uint8_t legacy_tx_chainmask;
    uint8_t legacy_rx_chainmask;
    uint8_t rx_config[5];           // chain-mask evaluation: reference, minimum 5/2 GHz, difference 5/2 GHz
    uint8_t wow_switch[4];          // bit 0 of each: sc_flags2 bits 16..19
    uint8_t wow_pme;                // arming enables PME on the PCI function
    uint8_t beacon_value;           // copied for the beacon code
    uint8_t rfkill_disable;
    uint8_t rfkill_delay_detect;
    uint8_t flags2_bit10_value;
    uint8_t slow_antdiv_enable;
    int8_t slow_antdiv_threshold;
    uint32_t slow_antdiv_min_dwell_ms;
    uint32_t slow_antdiv_settle_ms;
    uint32_t ant_div_low_rssi;      // LNA combining: the alternate's low-RSSI threshold
    uint8_t ant_div_fast_bias;      // its bias override, 0 none
    uint8_t ant_div_dbg;            // debug category of the diversity messages
    uint8_t stbc_enable;            // capabilities 58 and 59
    uint8_t ldpc_enable;            // capability 99
    uint8_t btcoex_enable;          // 0 off, 1-3 2-wire, 4 3-wire, 5 message interface
    kel_bt_coex_config btcoex;
    uint8_t gpio_pin;               // 0 = none
    uint8_t gpio_force;
    uint8_t c3_war_enable;
    uint8_t c3_war_value;           // generic-timer period; 0 = no timer
    uint8_t c3_war_fallback;        // restart the fallback timer on every completion
    uint8_t flowctrl;               // bit 0 OS flow control, bit 1 Ethernet flow control
    uint8_t smartant_enable;
    uint8_t cap96_disable;
    uint8_t mci_int_defer;          // MCI interrupts processed in a work item
    uint16_t gen_timer_poll_limit;
    kel_led_config led;
    uint8_t shmem_attempts;         // shared-memory allocation attempts, at least 1 used
    uint8_t seqnum_defer;           // number aggregating tids' frames in the scheduler
    uint8_t eapol_tries;            // series-0 tries of EAPOL frames, 0 = 13
    uint8_t data_tries;             // the protocol layer's own frames (wbuf flag bit 1)
    uint8_t mgmt_tries;             // other frames of fixed rate, 0 = 4
    uint8_t tx_intr_period;         // frames per interrupt request on a queue
    uint8_t rts_all_data;           // RTS on every 802.11n data frame
    uint32_t burst_enable;          // transmit bursts (TXOP)
    uint32_t burst_duration;        // us
    uint32_t burst_length_limit;    // bytes: shorter aggregates burst
    uint32_t rx_stop_delay_ms;      // access point: wait after stopping enhanced-DMA receive
    uint8_t paprd_enable;           // PA pre-distortion training allowed
    uint8_t tx_total_tries;         // tries per frame over all four rate series (rate control, aggregation)
    uint8_t per_assoc_chainmask;    // a station's receive chain mask follows its association
    uint8_t hw_beacon_proc_disable; // no hardware beacon processing even where the chip has it
    uint8_t txq_min_depth;          // frames a queue keeps in the hardware before single frames wait
    uint8_t lna_div_enable;         // LNA diversity may use the antenna shared with Bluetooth
    uint8_t bt_ant_share;           // the board shares an antenna with Bluetooth
};

/* ---- per-vap and per-station records ------------------------------------------------------------ */

/* One attached vap. */
struct kel_dev_vap {
    void* av_if_data;                   // the protocol layer's vap handle
    int32_t av_opmode;                  // HAL_M_*
    kel_buf* av_bcbuf;                  // beacon buffer
    void* av_boff;                      // beacon element offsets
    uint16_t av_bcn_txflags;
    uint16_t av_bcn_txpower;
    uint8_t av_bcn_rate;
    int32_t av_bslot;                   // -1 none
    uint16_t av_bcn_ratecode;
    kel_txq av_mcastq;                  // multicast (content-after-beacon) frames
    uint8_t av_flags;                   // 0x02 up
    uint64_t av_tsfadjust;              // TSF offset of the vap's beacons
    uint64_t av_tsfadjust_override;
    void* av_rc;                        // rate-control record
    uint8_t av_config[12];              // fixed rates, retries, short-retry tolerance
    volatile LONG av_stopping;
    volatile LONG av_beacon_cabq_use_count;
    void* av_vap_info;
    uint8_t av_bssid[6];
};
constexpr uint8_t KEL_AV_UP = 0x02;

constexpr uint32_t KEL_NUM_RSSI_GROUPS = 4;   // beacons, other frames, all frames of the BSS, acknowledgements
constexpr uint32_t KEL_RSSI_GROUP_BEACON = 0;
constexpr uint32_t KEL_RSSI_GROUP_DATA = 1;
constexpr uint32_t KEL_RSSI_GROUP_ALL = 2;
constexpr uint32_t KEL_RSSI_GROUP_TX = 3;
/* One RSSI group: combined, control chains 0..2, extension chains 0..2. */
constexpr uint32_t KEL_RSSI_COMBINED = 0;
constexpr uint32_t KEL_RSSI_CTL0 = 1;
constexpr uint32_t KEL_RSSI_EXT0 = 4;

/* One station. */
struct kel_node {
    void* an_node;                      // the protocol layer's node handle
    kel_dev* an_sc;
    kel_dev_vap* an_avp;
    LIST_ENTRY an_uapsd_q;
    uint32_t an_uapsd_qdepth;
    kel_buf* an_uapsd_last_frm;
    kel_buf* an_uapsd_last_stage_frm;
    LIST_ENTRY an_uapsd_stage_q;
    uint32_t an_uapsd_stage_qdepth;
    uint16_t an_max_ampdu_len;
    uint16_t an_mpdu_density;
    uint8_t an_weptkip_rxdelim;
    kel_tx_tid an_tx_tid[KEL_NUM_TIDS];
    kel_tx_ac an_tx_ac[KEL_NUM_ACS];
    kel_rx_tid an_rx_tid[KEL_NUM_TIDS];
    void* an_rc;                        // rate-control node
    uint8_t an_smps;                    // spatial-multiplexing power-save mode of the peer
    uint8_t an_flags;                   // KEL_NODE_*
    uint16_t an_rate_flags;             // rate flags of the adapter's node rate set-up
    uint32_t an_swrenabled;
    LIST_ENTRY an_softxmit_q;           // frames behind a software retry; an_swr_lock
    uint32_t an_softxmit_qdepth;
    kdl_os_spinlock an_swr_lock;
    uint32_t an_swr_txq[KEL_NUM_TX_QUEUES];
    uint32_t an_total_swrtx_pendfrms;
    uint32_t an_swr_success;
    uint32_t an_swr_flushed;
    LIST_ENTRY an_list;                 // sc_nodes; sc_node_lock
    uint16_t an_leaving;
    volatile LONG an_active_tx_cnt;     // frames inside the transmit start path
    int32_t an_rssi[KEL_NUM_RSSI_GROUPS][7];  // 1/128 dB, KEL_RSSI_NONE without a sample
    uint32_t an_tx_rate_avg;            // kbit/s x 128
    uint32_t an_rx_data_rate_avg;       // kbit/s x 128
    uint32_t an_tx_rate_last;           // kbit/s
    uint32_t an_rx_data_rate_last;      // kbit/s
    uint8_t an_tx_ratecode_last;
    uint8_t an_rx_data_ratecode_last;
    uint32_t an_swr_need_cleardest[KEL_NUM_TX_QUEUES];  // the next resend on the queue clears the destination mask; an_swr_lock
};
constexpr uint8_t KEL_NODE_CLEAN = 0x01;
constexpr uint8_t KEL_NODE_PWRSAVE = 0x02;
constexpr uint8_t KEL_NODE_UAPSD = 0x04;
constexpr uint8_t KEL_NODE_SWR_FLUSH = 0x08;
constexpr uint8_t KEL_NODE_TEMP = 0x10;
constexpr uint8_t KEL_NODE_LEFT = 0x20;       // a goodbye is on its way: no data follows it

/* ---- the device object ---------------------------------------------------------------------------- */

/* Rate code -> LED blink times and rates of the current mode. */
struct kel_hwmap_entry {
    uint32_t rate_kbps;
    uint8_t ieeerate;         // 802.11 rate in 500 kb/s units
    uint16_t led_on;          // ms
    uint16_t led_off;         // ms
};

/* One wireless mode's counters: 64-bit, by KEL_MS_* index (the first five
   are the receive errors the protocol layer adds into its own records). */
enum : uint32_t {
    KEL_MS_RX_ERRORS,
    KEL_MS_RX_CRC,
    KEL_MS_RX_DECRYPT,
    KEL_MS_RX_MIC,
    KEL_MS_RX_PHY,
    KEL_MS_RX_FIFO,
    KEL_MS_RX_OTHER,
    KEL_MS_RX_SPANNED,             // frames spanning buffers dropped
    KEL_MS_TX_SHORT_RETRIES,
    KEL_MS_TX_LONG_RETRIES,
    KEL_MS_TX_RTS,                 // frames sent with RTS
    KEL_MS_RX_PHY_CODES,           // 32 counters by rs_phyer & 0x1f
    KEL_MS_TX_FRAMES = KEL_MS_RX_PHY_CODES + 32,   // frames sent and acknowledged
    KEL_MS_TX_FAILED,              // frames that ended with an error
    KEL_MS_RX_FRAMES,              // good frames handed up
    KEL_MS_RX_MCAST,               // of them group-addressed
    KEL_MS_COUNT,
};
struct kel_dev_mode_stats {
    uint64_t counters[KEL_MS_COUNT];
};

struct kel_dev_stats {
    uint32_t ast_intr_counts[32];   // interrupts by cause bit
    uint32_t ast_flush_marks[2];    // started, ended
    uint32_t ast_ant_switches;
    uint32_t ast_bbpanic_resets;
    uint32_t ast_mib_storms;
    /* transmit */
    uint32_t ast_tx_nobuf;          // no free kel_buf
    uint32_t ast_txq_fail[10];      // failures per queue
    uint32_t ast_tx_shortpre;
    uint32_t ast_tx_noack;
    uint32_t ast_tx_protect;        // frames given protection
    uint32_t ast_tx_complete;
    uint32_t ast_tx_xretries;
    uint32_t ast_tx_filtered;
    uint32_t ast_tx_fifoerr;
    uint32_t ast_tx_xtxop;
    uint32_t ast_tx_timer_exp;
    uint32_t ast_tx_other_err;
    uint32_t ast_tx_swr_dropped;
    uint32_t ast_tx_swr_success;
    uint32_t ast_tx_altrate;        // sent on a later series
    uint32_t ast_tx_antenna[8];
    uint32_t ast_tx_aggr_flags[3];  // aggregate status flags 0x4, 0x8, 0x10
    int8_t ast_tx_rssi;             // last acknowledgement RSSI
    int8_t ast_tx_rssi_chain[6];
    /* receive */
    uint32_t ast_rx_corrupt;        // corrupt descriptors
    uint32_t ast_rx_antenna[8];
    uint32_t ast_rx_frames;
    uint32_t ast_rx_mgmt;
    uint32_t ast_rx_data;
    uint32_t rx_rifs_on_count;      // the rb detector switched RIFS reception on / off
    uint32_t rx_rifs_off_count;
    int8_t ast_rx_rssi[7];          // last seen: combined, control 0..2, extension 0..2
    /* calibration */
    uint32_t ast_per_cal;           // calibrations run
    uint32_t ast_per_calfail;       // calibrations that failed
    uint32_t ast_per_rfgain;        // resets asked for an RF gain out of bounds
    /* drain */
    uint32_t ast_tx_drain_aggr;     // aggregates taken back by a drain
    uint32_t ast_tx_drain_unaggr;   // block-ack members drained that were not aggregated
    kel_dev_mode_stats ast_mode[KEL_NUM_MODE_STATS];
};

/* Noise-immunity statistics handed to the hardware layer by address. */
struct kel_ani_rssi {
    int32_t rssi[3];                // 1/128 dB, 295 none
    uint32_t word;
};

/* The MIB storm filter. */
struct kel_mib_storm {
    uint32_t state;                 // 0 normal, 1 suspect, 2 storm
    uint32_t index;                 // storms so far
    uint32_t start_ms;
    uint32_t last_ms;               // last MIB interrupt
    uint32_t count;
};

/* Buffers held per hardware queue while a reset runs. */
struct kel_txq_held {
    kdl_os_spinlock lock;
    LIST_ENTRY list;
};

struct kel_gpio_handler {
    void (*handler)(void* context, uint32_t pin, uint32_t mask);
    void* context;
};

/* The radio switch. */
struct kel_rfkill {
    uint16_t rf_gpio_pin;
    uint16_t rf_polarity;     // pin level that means radio-off
    uint32_t rf_use_intr;     // the chip raises a GPIO interrupt for the switch
    uint32_t rf_intr_pending;
    uint32_t rf_delay_armed;
    kel_internal_timer rf_poll_timer;
};

/* The generic hardware timers. */
struct kel_gen_timer_table {
    kel_gen_timer* gt_timers[KEL_NUM_GEN_TIMERS];
    uint16_t gt_active_mask;
    kdl_os_spinlock gt_table_lock;
    kdl_os_spinlock gt_hw_lock;
    uint8_t gt_lsb_index[32];           // lowest-set-bit table, built at attach
};

struct kel_dev {
    kel_dev_ops sc_ops;                     // private copy of the template; the adapter's ops pointer
    void* sc_ieee;                          // the protocol layer's radio handle
    const kel_dev_callbacks* sc_ieee_ops;
    HW_BUS_INFO* sc_osdev;                  // OS device context
    kel_dev_config sc_config;

    kdl_os_spinlock sc_txpow_lock;
    uint8_t sc_tx_chainmask;                // HT
    uint8_t sc_rx_chainmask;
    uint8_t sc_tx_chainmask_legacy;
    uint8_t sc_rx_chainmask_legacy;
    uint32_t sc_max_aggr_len;
    uint32_t sc_max_aggr_subframes;
    uint32_t sc_country_code;               // 0 = none
    uint32_t sc_xchanmode;

    /* transmit power; sc_txpow_lock */
    int16_t sc_txpow_user_2g;               // user adjustment, negative lowers the power
    int16_t sc_txpow_user_5g;
    uint16_t sc_txpow_force;                // 1: the next update programs the limit
    uint16_t sc_txpow_limit_2g;             // HT power limit, half dB; 63 at attach
    uint16_t sc_txpow_limit_5g;
    uint16_t sc_txpow_config;               // non-zero replaces the band limit
    uint16_t sc_txpow_setting;              // power scale 0..4 (capability 15 sub-id 3)
    uint16_t sc_curtxpow;                   // limit read back from the hardware layer

    uint8_t sc_aspm_mode;                   // PCIe link power save managed
    uint8_t sc_aspm_bits;                   // link-control bits to restore
    uint8_t sc_pcie_lcr_offset;             // link-control register offset, 0 = 0x70
    uint8_t sc_cabq_readytime;              // percent of the beacon interval
    kel_dev_stats sc_stats;
    void* sc_spectral;                      // spectral-scan block
    uint32_t sc_spectral_scan;              // a user's spectral scan runs
    uint32_t sc_spectral_chansel;           // a channel-selection spectral scan runs
    uint8_t sc_spectral_dcbin_mask;         // low bits of the DC bin the chip leaves unusable
    void* sc_green_ap;                      // stays absent
    kdl_os_spinlock sc_green_ap_lock;

    uint8_t sc_rixmap[256];                 // rate code -> index of sc_currates, 0xFF none
    kel_hwmap_entry sc_hwmap[256];
    uint8_t sc_protrix;                     // protection-frame rate index
    uint8_t sc_mgmt_rix;                    // management rate index, set by rate control

    kdl_print_module sc_print;              // "KEL"
    uint32_t sc_print_ctx;                  // 0x80000000 while the interrupt routine prints
    void (*sc_set_def_antenna)(kel_dev* sc, uint32_t antenna);
    kel_hal* sc_hal;
    kel_rate_ctx* sc_rc;
    uint32_t sc_intr_status;                // causes not yet taken by the deferred routine
    kdl_os_spinlock sc_intr_lock;
    volatile LONG sc_inuse_cnt;             // interrupt routine in use
    uint32_t sc_flags;                      // KEL_F_*
    uint32_t sc_flags2;                     // KEL_F2_*
    uint32_t sc_flags3;                     // KEL_F3_*
    uint32_t sc_reset_internal;
    volatile LONG sc_in_reset;              // another module resets the chip
    volatile LONG sc_chan_set_busy;         // a channel change owns the reset path
    uint32_t sc_opmode;                     // HAL_M_*, station at attach

    const kel_hal_rate_table* sc_rates[KEL_NUM_WIRELESS_MODES];
    const kel_hal_rate_table* sc_currates;
    uint32_t sc_curmode;
    const kel_hal_rate_table* sc_half_rates;
    const kel_hal_rate_table* sc_quarter_rates;

    uint16_t sc_curaid;
    kel_channel sc_curchan;
    uint8_t sc_curbssid[6];
    uint8_t sc_myaddr[6];
    uint8_t sc_hwaddr[6];                   // permanent address
    uint32_t sc_rc_hal_values[4];           // capabilities 85..88

    /* vaps */
    kel_dev_vap* sc_vaps[KEL_MAX_VAPS];
    uint16_t sc_nvaps;
    volatile LONG sc_nstavaps;
    volatile LONG sc_napvaps;

    uint32_t sc_imask;                      // interrupt mask given to the hardware layer
    uint32_t sc_keymax;                     // at most 128
    uint8_t sc_keymap[KEL_KEYMAX / 8];      // key slots in use; sc_keylock once a free can be deferred
    // Per slot: the frames inside the device layer that the chip will seal
    // with its entry, and whether a key is written there or is being retired
    // (kel_keycache.cpp). Changed interlocked; a clear and a write under sc_keylock.
    volatile LONG sc_keyuse[KEL_KEYMAX];
    uint8_t sc_keyowner[KEL_KEYMAX];        // a companion entry's key, whose clear it waits for
    kdl_os_spinlock sc_keylock;
    uint8_t sc_bssidmask[6];
    kel_led sc_led_control;

    /* receive */
    uint32_t sc_rxbufsize;                  // bytes of a receive packet buffer
    kel_descdma sc_rxdma;                   // legacy descriptor pool "rx"
    LIST_ENTRY sc_rxbuf;                    // records in ring order (EDMA: not in a FIFO); sc_rxbuflock
    kel_buf_slist sc_rxfreebuf;             // records waiting for a packet buffer; sc_rxbuflock
    uint32_t sc_rxnbufs;
    kdl_os_spinlock sc_rxflushlock;
    volatile LONG sc_rx_flush_guard;        // 1 while a flush runs; compare-and-swap
    kdl_os_spinlock sc_rxbuflock;
    uint32_t* sc_rxlink;                    // link word of the last receive descriptor; sc_rxbuflock
    volatile LONG sc_rx_started;            // starts minus stops
    kel_rx_fifo sc_rxfifo[KEL_NUM_RX_FIFOS];  // enhanced DMA
    kel_buf* sc_rxedma_bufs;                // enhanced DMA: the record array
    kel_rx_status* sc_rxedma_status;        // enhanced DMA: one status record per record
    uint32_t sc_rx_monitor_flags;           // bit 0: monitor mode passes PHY errors on too
    uint8_t sc_rx_lastaddr[6];              // address of the last good frame
    uint8_t sc_defant;
    uint8_t sc_rxotherant;
    uint16_t sc_cachelsz;                   // bytes
    uint8_t sc_rx_timeout[4];               // reorder time-outs per access category, ms
    uint8_t sc_rxchain_ref;                 // chain-mask evaluation: 0 combined, 1 chain 1, 2 chain 2
    uint8_t sc_rxchain_min5g;
    uint8_t sc_rxchain_min2g;
    uint8_t sc_rxchain_diff5g;
    uint8_t sc_rxchain_diff2g;
    uint32_t sc_txdesclen;                  // capability 77
    uint32_t sc_txstatuslen;                // capability 78
    uint32_t sc_rxstatuslen;                // capability 79
    uint32_t sc_num_txmaps;                 // capability 76
    uint32_t sc_rtsaggrlimit;               // capability 42

    kel_txq_held sc_txq_held[KEL_NUM_TX_QUEUES];
    volatile LONG sc_hold_reset;
    volatile LONG sc_dpc_block;
    volatile LONG sc_reset_queue;
    volatile LONG sc_txaddbuf_cnt;
    volatile LONG sc_rx_return_cnt;
    volatile LONG sc_dpc_cnt;
    volatile LONG sc_intr_cnt;
    KGUARDED_MUTEX sc_reset_mutex;          // resets, open, radio on/off
    kel_workitem sc_cal_work;

    uint32_t sc_txqsetup;                   // bit n: sc_txq[n] set up
    kel_txq sc_txq[KEL_NUM_TX_QUEUES];
    int32_t sc_haltype2q[4];                // access category -> queue number, -1 none
    uint32_t sc_bhalq;                      // beacon queue
    kel_txq* sc_cabq;                       // content-after-beacon queue
    kel_txq* sc_uapsdq;
    kel_txq* sc_paprdq;
    kel_hal_txq_info sc_beacon_qi;          // applied by the beacon set-up
    uint32_t sc_txintrperiod;               // frames per interrupt request
    uint32_t sc_protmode;                   // 0 none, 1 RTS/CTS, 2 CTS-to-self
    uint8_t sc_minrateix;                   // management rate of the current mode
    uint32_t sc_burst_enable;               // transmit-burst values in use
    uint32_t sc_burst_duration;             // us
    uint32_t sc_burst_length_limit;         // bytes
    kel_descdma sc_txdma;                   // transmit pool "tx"
    LIST_ENTRY sc_txbuf;                    // sc_txbuflock
    kdl_os_spinlock sc_txbuflock;           // innermost transmit lock
    kel_descdma sc_bdma;                    // beacon pool
    LIST_ENTRY sc_bbuf;
    kel_descdma sc_txsdma;                  // enhanced-DMA transmit-status ring "txs"
    kdl_os_spinlock sc_txs_lock;            // the ring's consumer
    volatile LONG sc_tx_hold;               // transmit paused
    volatile LONG sc_tx_inuse;              // transmit paths in flight
    uint32_t sc_slottime;                   // us
    int32_t sc_bslot_vap[8];                // 255 free
    kel_internal_timer sc_cal_timer;
    kel_internal_timer sc_full_wake_timer;
    uint8_t sc_full_wake;
    uint32_t sc_ht_macmode;

    const uint8_t* sc_chain_table;          // chain mask -> number of chains
    uint8_t sc_tx_chains;
    uint8_t sc_rx_chains;
    uint8_t sc_cur_txchainmask;
    uint8_t sc_cur_rxchainmask;

    /* power-save hold; sc_pwrsave_lock */
    volatile LONG sc_pwrsave_hold;
    uint32_t sc_pwrsave_restore;
    uint32_t sc_pwrsave_state;              // KEL_PM_*
    uint32_t sc_pwrsave_pending;
    uint32_t sc_pwrsave_restoring;
    kdl_os_spinlock sc_pwrsave_lock;

    /* periodic calibration (the work item and its timer) */
    uint64_t sc_cal_long_time;              // last long calibration, ms up-time
    uint64_t sc_cal_short_time;             // last short calibration, ms
    uint64_t sc_cal_ani_time;               // last noise-immunity step, ms
    uint64_t sc_cal_olpc_time;              // last temperature compensation, ms
    uint32_t sc_cal_pending;                // calibration types still to complete
    uint32_t sc_cal_done;                   // 1: the hardware layer reported every calibration complete
    int16_t sc_noise_floor;                 // read after a long calibration
    uint8_t sc_coverage_class;              // programmed on 5 GHz outside a scan
    uint32_t sc_slot_update;                // a deferred slot-time update is pending
    kdl_os_spinlock sc_txrx_lock;
    kel_wow_info* sc_wow_info;
    kel_rfkill sc_rfkill;
    kel_bt_coex_info sc_btinfo;
    kel_gen_timer_table sc_gen_timers;
    uint16_t sc_gen_timer_poll_limit;
    void* sc_pktlog;
    uint32_t sc_mac_version;
    uint16_t sc_mac_rev;

    LIST_ENTRY sc_nodes;                    // sc_node_lock
    kdl_os_spinlock sc_node_lock;

    kel_slow_antdiv sc_antdiv;
    kel_ant_comb sc_antcomb;
    void* sc_smartant;
    uint32_t sc_smartant_enable;
    uint8_t sc_smartant_fixed[5];           // mode 15: code, second code, diversity off, receive and transmit switch

    kel_mib_storm sc_mib_storm;
    kel_ani_rssi sc_ani_rssi;               // handed to noise immunity

    /* C3 workaround */
    kel_gen_timer* sc_c3_war_timer;
    uint8_t sc_c3_war_running;
    uint8_t sc_c3_war_value;
    volatile LONG sc_c3_war_outstanding;
    uint32_t sc_c3_war_trigger[2];
    kdl_os_spinlock sc_c3_war_lock;
    kel_internal_timer sc_c3_war_fallback;

    kel_hal_cal_interval* sc_cal_intervals; // the hardware layer's table (kel_cal_interval_entry records)
    uint32_t sc_cal_interval_count;
    uint32_t sc_cal_min_interval;           // ms, at most 30 000
    void* sc_notify_tx_bcn;
    uint32_t sc_hwbeacon_disable_vapmask;   // bit n: no hardware beacon for vap n; written by the adapter
    kel_coex_mci sc_mci;
    uint16_t sc_txpowlimit;                 // limit applied at open and reset

    uint32_t sc_wow_state;                  // wake-on-wireless: bit 0 the chip is in the wake process
    volatile LONG sc_wow_running;           // wake-on-wireless arming in progress
    uint32_t sc_wow_wakeups;                // wake-ups from wake-on-wireless
    uint32_t sc_wow_wakeups_status;         // of those, with a non-zero wake status
    uint8_t sc_bstuck_noreset;              // missed beacon transmissions never reset
    uint32_t sc_bcn_hang_check;             // 1: ask the hardware stuck-beacon check
    uint32_t sc_bcn_hang_flags;
    uint32_t sc_bmisscount;                 // beacons not sent in a row
    uint32_t sc_gpio_mask;
    kel_gpio_handler sc_gpio_handlers[KEL_NUM_GPIO_HANDLERS];
    volatile LONG sc_intr_handling;
    volatile LONG sc_wake_refs;

    /* values kept for the other device-layer units */
    uint8_t sc_param_33;                    // configuration id 33
    uint8_t sc_chainmask_sel;               // configuration id 5, the caller's
    uint8_t sc_saved_chainmask[4];          // tx, rx, legacy tx, legacy rx saved by the first antenna selection; [0] 0 = none
    uint8_t sc_curtxant;                    // antenna of the last frame sent successfully
    uint32_t sc_cap107_word;                // bit 0 capability-107 bit, bits 1..2 answer bits 8..9
    uint32_t sc_cap40_value;
    uint32_t sc_flags2_bit10_value;
    uint8_t rb_enabled;
    uint32_t rb_mode;
    uint16_t rb_timeout;
    uint8_t rb_threshold;
    kel_rb sc_rb;
    uint8_t sc_beacon_value;
    uint32_t sc_beacon_capmask;             // kh_get_capability_mask
    uint8_t sc_paprd_enabled;
    volatile LONG sc_notify_tx_bcn_registered;  // 1 while a beacon-transmit function is registered

    /* beacons; sc_beacon_lock serialises their configuration */
    kdl_os_spinlock sc_beacon_lock;
    uint8_t sc_nbcnvaps;                    // vaps holding a beacon slot, at most 8
    uint8_t sc_nslots;                      // 0, 1, 2, 4, 8 (16): slots in use
    uint32_t sc_bmiss_busy;                 // of the missed beacons, those in a busy medium
    uint32_t sc_bmiss_immunity;             // raise noise immunity on busy misses
    uint32_t sc_beacon_flag;                // non-zero keeps hardware beacon processing off
    uint8_t sc_hwbeaconproc_off;            // configuration: no hardware beacon processing
    uint32_t sc_wow_wake;                   // 1 after a wake-on-wireless wake until a beacon miss was skipped
    uint32_t sc_ant_tx[3];                  // transmit counts of antennas 1 and 2
    uint32_t sc_bcn_stats[5];               // KEL_BCN_STAT_*
    uint32_t sc_slot_update_slot;           // beacon alert slot at which a deferred slot-time update was armed

    /* CF-End */
    kel_txq* sc_cfendq;                     // null without the queue
    kel_descdma sc_cfenddma;
    LIST_ENTRY sc_cfendbuf;                 // the CF-End buffer while it is not queued
    uint32_t sc_cfend_sent;

    /* PA pre-distortion training */
    uint8_t sc_paprd_rate;                  // rate code of training frames
    uint8_t sc_paprd_chains_done;
    uint8_t sc_paprd_chain;
    uint8_t sc_paprd_abort;
    int8_t sc_paprd_failures;
    uint8_t sc_paprd_retrain;
    // A run is under way: the calibration starts none and leaves the run's
    // state to its completions (DISPATCH) until the one that ends it clears
    // the flag. Interlocked: the calibration (PASSIVE) sets it.
    volatile LONG sc_paprd_busy;
    uint16_t sc_paprd_frames;               // training frames per chain
    kdl_os_spinlock sc_paprd_lock;          // sc_paprdbuf
    kel_descdma sc_paprddma;
    LIST_ENTRY sc_paprdbuf;
    uint16_t sc_paprd_last_chan;            // MHz of the last complete run, 0 none
    uint8_t sc_paprd_skip;                  // ignore the next training completion
    uint32_t sc_paprd_train_count;          // training steps on the current channel

    /* pause control */
    uint32_t sc_ocs_pause_req;              // the last vap pause serves an off-channel schedule

    /* rate control */
    uint32_t sc_rc_rxcnt_ref;               // received-frame count when the first short-retry hit was seen
    uint8_t sc_rc_rxcnt_valid;              // sc_rc_rxcnt_ref holds a snapshot; a reset clears it
    uint8_t sc_rc_log_limit;                // log only one choice per re-arm of the rate log
    uint8_t sc_rc_log_armed;
    uint8_t sc_dturbo;                      // dynamic turbo enabled (legacy access point)
    uint8_t sc_dturbo_wanted;               // rate control asks for a turbo channel
    uint8_t sc_aggr_last_rix;               // first-series rate index of the last aggregate formed
    uint16_t sc_aggr_last_flags;            // and its series flags

    /* aggregation, transmit pause, software retry, U-APSD */
    kel_aggr_stats sc_aggr_stats;
    kdl_os_spinlock sc_txpause_lock;        // serialises per-vap transmit pauses
    kel_descdma sc_uapsdqnuldma;            // QoS-null pool "uapsd_qnull"
    LIST_ENTRY sc_uapsdqnulbf;              // its free records; sc_uapsdirqlock
    kdl_os_spinlock sc_uapsdirqlock;        // U-APSD queues of the nodes, the QoS-null pool, the two flags below
    uint32_t sc_uapsdqnuldepth;             // QoS-null records out of the pool
    volatile LONG sc_uapsd_pause_in_progress;
    volatile LONG sc_uapsd_trigger_in_progress;
};

static_assert(offsetof(kel_dev, sc_ops) == 0, "the device object begins with its operations");

/* ---- attach and free ----------------------------------------------------------------------------------- */

/* Creates the device object and attaches the chip. bus holds the three bus
   values of the hardware-layer attach; hal_arg_a (the allocator handle) and
   hal_arg_b (the hardware-layer configuration) go to it unchanged. On success
   *out_dev and *out_ops both receive the device object; on failure both are
   null. 0 or an NT status. PASSIVE. */
NTSTATUS kel_dev_attach(uint16_t devid, const kel_hal_bus_record* bus, void* upper,
                        const kel_dev_callbacks* callbacks, HW_BUS_INFO* osdev, kel_dev** out_dev,
                        kel_dev_ops** out_ops, kdl_mem_handle* hal_arg_a, const kel_dev_config* config,
                        const kel_hal_config_block* hal_arg_b);
/* Stops the device, releases everything attach built and frees it. PASSIVE. */
void kel_dev_free(kel_dev* sc);
/* Prints through sc_print when the category is enabled. */
void kel_debug_print(kel_dev* sc, uint32_t category, const char* format, ...) __attribute__((format(printf, 3, 4)));
