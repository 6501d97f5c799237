// kr7300 adaptive noise immunity: PHY error rates over receive listen time
// raise or lower an OFDM and a CCK immunity level per channel, each mapped
// onto the baseband's detection thresholds. The device layer serialises
// the poll, the MIB-interrupt processing and the resets; nothing here locks.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* Commands of kr7300_ani_control. */
constexpr uint32_t KR7300_ANI_PRESENT = 0x01;
constexpr uint32_t KR7300_ANI_OFDM_WEAK_SIGNAL = 0x04;
constexpr uint32_t KR7300_ANI_FIRSTEP_LEVEL = 0x10;
constexpr uint32_t KR7300_ANI_SPUR_IMMUNITY_LEVEL = 0x20;
constexpr uint32_t KR7300_ANI_MODE = 0x40;
constexpr uint32_t KR7300_ANI_MRC_CCK = 0x100;
constexpr uint32_t KR7300_ANI_WORD_ALL = 0xFFFF;        // commands allowed after attach
constexpr uint32_t KR7300_ANI_WORD_HOSTAP_2GHZ = 0x130;

constexpr uint8_t KR7300_ANI_OFDM_MAX = 9;
constexpr uint8_t KR7300_ANI_CCK_MAX = 8;
constexpr uint8_t KR7300_ANI_OFDM_DEFAULT = 3;
constexpr uint8_t KR7300_ANI_CCK_DEFAULT = 2;
constexpr uint8_t KR7300_ANI_SPUR_DEFAULT = 3;
constexpr uint8_t KR7300_ANI_FIRSTEP_DEFAULT = 2;
constexpr uint32_t KR7300_ANI_PERIOD_MS = 1000;

/* kh_ani_counters */
enum kr7300_ani_counter {
    KR7300_ANI_SPUR_UP, KR7300_ANI_SPUR_DOWN, KR7300_ANI_WEAK_ON, KR7300_ANI_WEAK_OFF,
    KR7300_ANI_MRC_OFF, KR7300_ANI_MRC_ON, KR7300_ANI_FIRSTEP_UP, KR7300_ANI_FIRSTEP_DOWN,
    KR7300_ANI_OFDM_ERRORS, KR7300_ANI_CCK_ERRORS, KR7300_ANI_RESETS, KR7300_ANI_CYCLE_RESTARTS,
    KR7300_ANI_BAD_LISTEN_TIMES,
};

/* PHY error counters and their masks. */
constexpr uint32_t KR_PHY_ERR_1 = 0x812C;          // OFDM errors
constexpr uint32_t KR_PHY_ERR_MASK_1 = 0x8130;
constexpr uint32_t KR_PHY_ERR_2 = 0x8134;          // CCK errors
constexpr uint32_t KR_PHY_ERR_MASK_2 = 0x8138;
constexpr uint32_t KR_PHY_ERR_MASK_1_OFDM = 0x20000;
constexpr uint32_t KR_PHY_ERR_MASK_2_CCK = 0x2000000;
constexpr uint32_t KR_FILT_OFDM = 0x8124;
constexpr uint32_t KR_FILT_CCK = 0x8128;
constexpr uint32_t KR_MIB_INTR_STATUS = 0x8358;

/* Record handed to kel_hal_ani_notify on every accepted command. */
struct kr7300_ani_notify_record {
    uint8_t ani_enabled;
    uint8_t ofdm_level;
    uint8_t spur_level;
    uint8_t ofdm_weak_off;
    uint8_t cck_level;
    uint16_t firstep_level;
    uint16_t listen_time;     // ms, low 16 bits
    uint32_t cycles_total;
    uint32_t ofdm_errs_per_s;
    uint32_t cck_errs_per_s;
    uint8_t last_rssi;
};
static_assert(sizeof(kr7300_ani_notify_record) == 28, "notify record");

/* Whether noise immunity decides anything: switched on and, on MAC 0x300,
   only for a station. */
bool kr7300_ani_runs(const kel_hal* kh);

/* Life cycle: attach initialises every record and the MIB counters (the
   configuration's switch turns it on); detach stops the counters. */
void kr7300_ani_attach(kel_hal* kh);
void kr7300_ani_detach(kel_hal* kh);
/* The current channel's record, its ini values read from the chip (reload:
   only for a new record or changed channel flags). */
void kr7300_ani_init_defaults(kel_hal* kh, uint32_t macmode);
void kr7300_ani_reload(kel_hal* kh, uint32_t macmode);
/* Channel change: restores the channel's levels or the defaults. */
void kr7300_ani_reset(kel_hal* kh, bool scanning);
bool kr7300_ani_control(kel_hal* kh, uint32_t cmd, uint32_t param);

/* Slots 53 and 54. */
void kr7300_ani_kr_poll(kel_hal* kh, kel_hal_node_stats* stats, const kel_channel* chan);
void kr7300_process_mib_intr(kel_hal* kh, kel_hal_node_stats* stats);

void kr7300_enable_mib_counters(kel_hal* kh);
void kr7300_disable_mib_counters(kel_hal* kh);
/* The record index of a channel, claiming a free record (new = 1) when the
   channel has none; record 0 when all are taken. */
uint32_t kr7300_get_ani_channel_index(kel_hal* kh, const kel_hal_chan_entry* chan, uint32_t* is_new);
int32_t kr7300_ani_get_listen_time(kel_hal* kh);
void kr7300_ani_load_ini_paramaters(kel_hal* kh, kr7300_ani_state* st);
void kr7300_ani_restart(kel_hal* kh);
void kr7300_ani_lower_immunity(kel_hal* kh);
void kr7300_ani_ofdm_err_trigger(kel_hal* kh);
void kr7300_ani_cck_err_trigger(kel_hal* kh);
void kr7300_ani_set_odfm_noise_immunity_level(kel_hal* kh, uint8_t level);
void kr7300_ani_set_cck_noise_immunity_level(kel_hal* kh, uint8_t level);
