// Adaptive noise immunity of the kr7200 family: PHY error rates over the
// time the receiver listened raise or lower five baseband immunity settings,
// kept per channel. The device layer serialises the poll, the MIB-interrupt
// processing and the resets; nothing here locks.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"
#include "hal/kel_hal_records.h"

/* Commands of kr7200AniControl (bits of the function mask). */
constexpr uint32_t HAL_ANI_PRESENT = 0x01;
constexpr uint32_t HAL_ANI_NOISE_IMMUNITY_LEVEL = 0x02;
constexpr uint32_t HAL_ANI_OFDM_WEAK_SIGNAL_DETECTION = 0x04;
constexpr uint32_t HAL_ANI_CCK_WEAK_SIGNAL_THR = 0x08;
constexpr uint32_t HAL_ANI_FIRSTEP_LEVEL = 0x10;
constexpr uint32_t HAL_ANI_SPUR_IMMUNITY_LEVEL = 0x20;

/* PHY error counters: a counter has reached its threshold with bits 22 and 23 set. */
constexpr uint32_t KR7200_PHY_ERR_OFDM = 0x812C;
constexpr uint32_t KR7200_PHY_ERR_OFDM_MASK = 0x8130;
constexpr uint32_t KR7200_PHY_ERR_CCK = 0x8134;
constexpr uint32_t KR7200_PHY_ERR_CCK_MASK = 0x8138;
constexpr uint32_t KR7200_PHY_ERR_MAX = 0xC00000;

/* Record handed to kel_hal_ani_notify after every accepted command. */
struct kr7200AniNotifyRecord {
    uint8_t ani_enabled;
    uint8_t noise_level;
    uint8_t spur_level;
    uint8_t ofdm_weak_off;
    uint8_t cck_weak_thr;
    uint8_t zero5;
    uint16_t firstep_level;
    uint16_t listen_time;      // ms, low 16 bits
    uint16_t zero10;
    uint32_t cycle_count;
    uint32_t ofdm_errors;
    uint32_t cck_errors;
    uint32_t zero24;
    int32_t reserved[6];
};
static_assert(sizeof(kr7200AniNotifyRecord) == 52, "the 52-byte notification");

/* Sets up the per-channel immunity states and the PHY error counters
   (attach). PASSIVE. */
void kr7200AniAttach(kel_hal* kh);
/* Stops the PHY error counters when attach started them. PASSIVE. */
void kr7200AniDetach(kel_hal* kh);
/* MIB counters on (the receive start) and off (the receive stop). */
void kr7200EnableMibCounters(kel_hal* kh);
void kr7200DisableMibCounters(kel_hal* kh);
/* Immunity state of the current channel back into the chip (the receive start). */
void kr7200AniReset(kel_hal* kh);

/* Slots 53 and 54: the periodic poll (the channel is not used) and the MIB
   interrupt's PHY error processing. */
void kr7200AniKrPoll(kel_hal* kh, kel_hal_node_stats* stats, const kel_channel* chan);
void kr7200ProcessMibIntr(kel_hal* kh, kel_hal_node_stats* stats);

/* One command: 1 done (and notified), 0 refused (out of range, unknown or
   masked by the function mask). */
uint32_t kr7200AniControl(kel_hal* kh, uint32_t cmd, uint32_t value, uint32_t notify);

void kr7200AniOfdmErrTrigger(kel_hal* kh, uint32_t notify);
void kr7200AniCckErrTrigger(kel_hal* kh, uint32_t notify);
void kr7200AniLowerImmunity(kel_hal* kh);
void kr7200AniRestart(kel_hal* kh);
/* Milliseconds listened since the last call; 0 after a cycle-counter wrap. */
int32_t kr7200AniGetListenTime(kel_hal* kh);
/* The state of a frequency, claiming a free one; state 0 when all are taken. */
uint32_t kr7200GetAniChannelIndex(kel_hal* kh, const kel_hal_chan_entry* chan);
