// The Bluetooth-coexistence records of the kr7300 state block: the message
// coexistence interface (MCI) with its GPM ring, and the wired coexistence
// unit whose weight words the MCI shares. The device layer serialises the
// callers (its coexistence code and the chip reset); only the BT state is
// changed from another context while the calibration wait polls it.
#pragma once

#include <cstdint>

/* MCI flags word (kr7300_mci_block::flags). */
constexpr uint32_t KR7300_MCI_FLAG_BAND_PENDING = 1u << 0;   // band status must reach Bluetooth
constexpr uint32_t KR7300_MCI_FLAG_IS_2G = 1u << 1;          // WLAN is on 2 GHz
constexpr uint32_t KR7300_MCI_FLAG_QUERY_DUE = 1u << 2;      // a Bluetooth status query is due
constexpr uint32_t KR7300_MCI_FLAG_UNHALT_DUE = 1u << 3;     // an UNHALT must still be sent
constexpr uint32_t KR7300_MCI_FLAG_BT_HALTED = 1u << 4;      // Bluetooth GPMs halted
constexpr uint32_t KR7300_MCI_FLAG_FLUSH = 1u << 5;          // profile information must be flushed
constexpr uint32_t KR7300_MCI_FLAG_CONCUR_TX = 1u << 6;      // concur_tx_en
constexpr uint32_t KR7300_MCI_FLAG_PWR_RESTORE = 1u << 7;    // pwr_restore_req

/* BT state (kr7300_mci_block::bt_state). */
constexpr uint8_t KR7300_BT_ASLEEP = 0;
constexpr uint8_t KR7300_BT_AWAKE = 1;
constexpr uint8_t KR7300_BT_CAL_REQUESTED = 2;
constexpr uint8_t KR7300_BT_CALIBRATING = 3;

constexpr uint32_t KR7300_MCI_STAT_COUNTERS = 19;
constexpr uint32_t KR7300_AIC_BT_CHANNELS = 79;

struct kr7300_mci_block {
    /* GPM ring and schedule buffer, one allocation of the device layer */
    uint32_t gpm_pa;                  // bus address, written to 0x1820
    uint8_t* gpm_va;                  // entry i at gpm_va + 16 i
    uint32_t gpm_len;                 // entries
    uint32_t gpm_idx;                 // next entry the driver reads
    uint32_t sched_pa;                // bus address, written to 0x1818
    uint8_t* sched_va;

    /* link state */
    uint32_t ready;                   // set by the MCI reset, cleared by shutdown and full chip resets
    volatile uint8_t bt_state;        // KR7300_BT_*; re-read by the calibration wait
    uint32_t flags;                   // KR7300_MCI_FLAG_*
    uint8_t wlan_ver_major, wlan_ver_minor;
    uint8_t bt_ver_major, bt_ver_minor;
    uint32_t bt_ver_known;
    uint32_t wlan_channels[4];        // the channel-map GPM, body from the device layer
    uint32_t wlan_channels_pending;   // 1: the channel map must be (re)sent
    uint32_t wlan_cal_seq;            // next WLAN_CAL_REQ sequence number
    uint32_t wlan_cal_done;           // next WLAN_CAL_DONE sequence number
    uint32_t last_recovery_tsf;       // TSF (low 32 bits) of the last receive recovery
    uint32_t weak_signal;             // read by the IQ calibration
    uint32_t mode_word;               // operations 34, 35; owns 0x8004 bit 18 while non-zero
    uint32_t cal_reuse;               // read by the chip reset's fast-change decision

    /* weights and statistics */
    uint8_t stomp_priority[3];        // operation 20: sets 0/3, 2/5, 1
    uint32_t lna_sel;                 // Morvath 2 GHz LNA selection
    uint32_t stats_last[KR7300_MCI_STAT_COUNTERS];
    uint32_t stats_acc[KR7300_MCI_STAT_COUNTERS];

    /* antenna isolation calibration; its own code fills these */
    uint8_t aic_state;                // 0 idle, 1 calibrating, 2 done, 3 error
    uint8_t aic_cal_channels;
    uint32_t aic_normal;              // table loaded: the MCI reset loads it again
    uint32_t aic_results[KR7300_AIC_BT_CHANNELS];
};

/* Coexistence flags (kr7300_coex_block::flags). */
constexpr uint32_t KR7300_COEX_LOW_ACK_POWER = 1u << 0;
constexpr uint32_t KR7300_COEX_LOWER_TX_POWER = 1u << 1;
constexpr uint32_t KR7300_COEX_LNA_DIV_REQUESTED = 1u << 2;
constexpr uint32_t KR7300_COEX_LNA_DIV_ON = 1u << 3;
constexpr uint32_t KR7300_COEX_CONCUR_TX = 1u << 4;
constexpr uint32_t KR7300_COEX_STOMP_LOW_A = 1u << 5;     // stomp-low weight pattern, first choice
constexpr uint32_t KR7300_COEX_ACK_SENSITIVE = 1u << 6;
constexpr uint32_t KR7300_COEX_STOMP_LOW_B = 1u << 7;     // stomp-low weight pattern, second choice

/* Coexistence schemes. */
constexpr uint8_t KR7300_COEX_SCHEME_NONE = 0;
constexpr uint8_t KR7300_COEX_SCHEME_3WIRE = 4;
constexpr uint8_t KR7300_COEX_SCHEME_MCI = 5;

struct kr7300_coex_block {
    /* copied from the device layer's set-up record */
    uint32_t module;
    uint8_t scheme;                   // KR7300_COEX_SCHEME_* (1-3 two-signal schemes)
    uint8_t bt_active_pin;            // GPIO input
    uint8_t bt_priority_pin;          // GPIO input, scheme 4
    uint8_t wlan_active_pin;          // GPIO output
    uint32_t polarity;
    uint32_t antenna_flag;            // 1: 0x8120 bit 20 follows enable/disable
    uint8_t isolation_cfg;

    uint32_t enabled;
    uint32_t mode;                    // 0x8170
    uint32_t bt_weights[4];           // 0x83AC-0x83B8
    uint32_t wlan_weights[4];         // words 0, 1: 0x8174, 0x81C4; all four: the MCI weights
    uint32_t mode2;                   // 0x817C
    uint32_t flags;                   // KR7300_COEX_*
    uint32_t peakdet_cfg;             // kh_bt_coex_peakdet_cfg; re-applied by the chip reset
    uint32_t quiet_ack;               // 0x80FC bit 17
    uint8_t isolation;                // antenna isolation, dB, of the quiet-ACK rule
};
