// kr7200 beacon timers: the access-point and ad hoc beacon schedule and the
// station's target beacon, beacon wake-up and DTIM timers. Called by the
// device layer's beacon configuration under its serialisation.
#pragma once

#include <cstdint>

#include "hal/kr7200/kr7200_state.h"

constexpr uint32_t KR7200_BEACON_PERIOD_MASK = 0x7FFFF;   // 1/8 TU
constexpr uint32_t KR7200_BEACON_ENABLE = 0x00800000;
constexpr uint32_t KR7200_BEACON_RESET_TSF = 0x01000000;

/* next in 1/8 TU; period word: period (1/8 TU) | 0x00800000 | 0x01000000
   (reset the TSF). */
void kr7200BeaconInit(kel_hal* kh, uint32_t next_beacon, uint32_t period, uint32_t opmode);
void kr7200SetStaBeaconTimers(kel_hal* kh, const kel_hal_beacon_state* bs);
