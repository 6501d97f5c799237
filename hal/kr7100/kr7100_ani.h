// Adaptive noise immunity of the kr7100 family: the per-channel states and
// statistics the state block holds, and the entry points attach and detach
// call.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"
#include "hal/kel_hal_records.h"

constexpr uint32_t KR7100_ANI_STATES = 64;
constexpr uint32_t KR7100_ANI_LEVELS = 5;
constexpr uint32_t KR7100_ANI_TABLES = 4;

/* The noise-immunity settings attach takes from the configuration: the
   device layer's enable switch and these defaults. */
struct kel_hal_ani_config {
    uint32_t ofdm_trig_low, ofdm_trig_high;   // errors per second
    uint32_t cck_trig_high, cck_trig_low;
    uint8_t enable;
    uint8_t noise_level;                      // initial, 0-4
    uint8_t ofdm_weak_enable;
    uint8_t cck_weak_level;                   // 0 or 1
    uint8_t max_spur_level;                   // also the initial spur level
    uint8_t firstep_level;                    // initial, 0-2
    uint32_t rssi_thr_high, rssi_thr_low;
};

/* Commands of kr7100AniControl. */
constexpr uint32_t HAL_ANI_NOP = 1;
constexpr uint32_t HAL_ANI_NOISE_LEVEL = 2;
constexpr uint32_t HAL_ANI_OFDM_WEAK_SIGNAL = 4;
constexpr uint32_t HAL_ANI_CCK_WEAK_SIGNAL = 8;
constexpr uint32_t HAL_ANI_FIRSTEP_LEVEL = 16;
constexpr uint32_t HAL_ANI_SPUR_IMMUNITY_LEVEL = 32;

/* One channel's noise-immunity state. */
struct kel_hal_ani_state {
    uint16_t channel;           // MHz; 0 = free
    uint32_t channel_flags;
    uint8_t priv_flags;
    uint8_t max_spur_level;
    uint8_t noise_level;        // 0-4
    uint8_t spur_level;         // 0-7
    uint8_t firstep_level;      // 0-2
    uint8_t ofdm_weak_off;
    uint8_t cck_weak_thresh;    // 0 or 1
    uint32_t listen_time;       // ms since the last restart
    uint32_t ofdm_trig_high, ofdm_trig_low, cck_trig_high, cck_trig_low;
    uint32_t rssi_thr_low, rssi_thr_high;
    int32_t avg_beacon_rssi;    // x 128
    uint32_t last_tx_frame, last_rx_frame, last_cycles;
    uint32_t ofdm_errors, cck_errors;
    uint32_t ofdm_base, cck_base;
};

struct kel_hal_ani_stats {
    uint32_t noise_raised, noise_lowered;
    uint32_t spur_raised, spur_lowered;
    uint32_t ofdm_weak_on, ofdm_weak_off;
    uint32_t cck_high, cck_low;
    uint32_t firstep_raised, firstep_lowered;
    uint32_t ofdm_phy_errors, cck_phy_errors;
    uint32_t resets_non_sta;
    uint32_t listen_failures;
    uint32_t negative_listen;
    kel_hal_mib_stats mib;      // the five MIB counters
    kel_hal_node_stats last_node_stats;
};

/* Fills the per-level register values (attach). */
void kr7100AniInitLevelTables(kel_hal* kh);
/* Sets up the channel states and the PHY error counters (attach). PASSIVE. */
void kr7100AniAttach(kel_hal* kh);
/* Stops the PHY error counters (detach). PASSIVE. */
void kr7100AniDetach(kel_hal* kh);
/* The defaults attach copies into kh_aniConfig. */
void kr7100AniDefaultConfig(kel_hal* kh);
/* Selects the current channel's state and programs it (restore: its own
   levels, else the most immune ones). */
void kr7100AniReset(kel_hal* kh, bool restore);
/* Slot 53: periodic evaluation. DPC. */
void kr7100AniKrPoll(kel_hal* kh, kel_hal_node_stats* stats, const kel_channel* chan);
/* Slot 54: the PHY error counters near overflow. DPC. */
void kr7100ProcessMibIntr(kel_hal* kh, kel_hal_node_stats* stats);
bool kr7100AniControl(kel_hal* kh, uint32_t cmd, int32_t value);
int32_t kr7100AniGetListenTime(kel_hal* kh);
void kr7100AniRestart(kel_hal* kh);
void kr7100AniRaiseOnOfdmErrors(kel_hal* kh);
void kr7100AniRaiseOnCckErrors(kel_hal* kh);
void kr7100AniLowerLevels(kel_hal* kh);
/* A PHY error frame counted in software (chips without hardware counters). */
void kr7100AniCountPhyError(kel_hal* kh, uint8_t phy_error);
uint32_t kr7100AniFindChannelState(kel_hal* kh, const kel_hal_chan_entry* chan);
void kr7100MibCountersOn(kel_hal* kh);
void kr7100MibCountersOff(kel_hal* kh);
