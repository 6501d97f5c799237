// Power modes, SM power save and wake-on-wireless of the kr7200 family.
// PASSIVE or DISPATCH under the device layer's serialisation of power
// changes and resets; nothing here locks.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

/* Power modes of slot 105. */
constexpr uint32_t KR7200_PM_AWAKE = 0;
constexpr uint32_t KR7200_PM_FULL_SLEEP = 1;
constexpr uint32_t KR7200_PM_NETWORK_SLEEP = 2;

/* Wake-on-wireless enable flags and wake reasons. */
constexpr uint32_t KR7200_WOW_PATTERN = 0x1;
constexpr uint32_t KR7200_WOW_MAGIC = 0x2;
constexpr uint32_t KR7200_WOW_KEEP_ALIVE = 0x4;
constexpr uint32_t KR7200_WOW_BEACON_MISS = 0x8;
constexpr uint32_t KR7200_WOW_PATTERNS = 6;

/* Slot 105: moves the chip to the mode and records it (also when waking
   failed): false when waking failed or for an unknown mode (nothing
   changed then). */
bool kr7200SetPowerMode(kel_hal* kh, uint32_t mode, bool set_chip);
bool kr7200SetPowerModeAwake(kel_hal* kh, bool set_chip);
void kr7200SetPowerModeNetworkSleep(kel_hal* kh, bool set_chip);
void kr7200SetPowerModeSleep(kel_hal* kh, bool set_chip);
/* Receive stopped and the chip left to sleep with the host off: false when
   receive did not stop within 100 ms. */
bool kr7200SetPowerModeWowSleep(kel_hal* kh);
/* Slot 106: MIMO power save on the chips that have it (capability 61). */
void kr7200SetSmPowerMode(kel_hal* kh, uint32_t mode);
/* Slot 107: pattern index 0-5 (others ignored), 256 pattern and 32 mask
   bytes. */
void kr7200WowApplyPattern(kel_hal* kh, const uint8_t* pattern, const uint8_t* mask, uint32_t index,
                           uint32_t length);
/* Slot 108: arms the events and puts the chip to sleep; true. */
bool kr7200WowEnable(kel_hal* kh, uint32_t events, uint32_t timer_s, bool clear_bssid, bool offload);
/* Slot 109: the reasons the chip woke (KR7200_WOW_*), disarming it. */
uint32_t kr7200WowWakeUp(kel_hal* kh, bool offload);
/* The keep-alive null-data frame and its descriptor in the chip; true. */
bool kr7200WowCreateKeepAlivePattern(kel_hal* kh);
/* The PCIe SerDes table for sleep, then 1 ms. */
void kr7200WowWriteSleepSerdes(kel_hal* kh);
/* Drives the wake-on-wireless GPIO reset line low (attach, once). */
void kr7200WowSetGpioResetLow(kel_hal* kh);
