// kr7300 power modes: the RTC's force-wake and status registers driven to
// awake, network sleep and full sleep, with the wake-up budget and its
// forced fallback, the second TSF, the PCIe work-around register and the
// Bluetooth message interface kept consistent; and the 802.11n
// spatial-multiplexing power save. Runs in the caller's context; the device
// layer serialises mode changes (its power-save hold count keeps the chip
// awake around hardware access). Busy-waits.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* Power modes (slot 105 and kr7300_get_power_mode). */
constexpr uint32_t KR7300_PM_AWAKE = 0;
constexpr uint32_t KR7300_PM_FULL_SLEEP = 1;
constexpr uint32_t KR7300_PM_NETWORK_SLEEP = 2;
constexpr uint32_t KR7300_PM_UNDEFINED = 3;

/* RTC states in bits 0-5 of 0x7044. */
constexpr uint32_t KR7300_RTC_SHUTDOWN = 1;
constexpr uint32_t KR7300_RTC_ON = 2;
constexpr uint32_t KR7300_RTC_SLEEP = 4;
constexpr uint32_t KR7300_RTC_ON_ALT = 8;

/* The wake-up budget: polls 50 us apart, then forced sequences. */
constexpr uint32_t KR7300_WAKE_POLLS = 200;
constexpr uint32_t KR7300_WAKE_POLL_US = 50;
constexpr uint32_t KR7300_WAKE_FORCED_TRIES = 10;

/* The MAC's power-save indication (0x8004 bit 18). */
constexpr uint32_t KR_STA_ID1_PWR_SAV = 1u << 18;

/* Slot 105: true done, false failed. With set_chip false only the
   bookkeeping runs (KR_WA, the power-save indication, TSF2, 0x7034); the RTC
   is not touched. */
bool kr7300_set_power_mode(kel_hal* kh, uint32_t mode, bool set_chip);
/* The mode the RTC reports. */
uint32_t kr7300_get_power_mode(kel_hal* kh);
bool kr7300_set_power_mode_awake(kel_hal* kh, bool set_chip);
bool kr7300_set_power_mode_awake_force(kel_hal* kh, bool set_chip);
void kr7300_set_power_mode_network_sleep(kel_hal* kh, bool set_chip);
void kr7300_set_power_mode_sleep(kel_hal* kh, bool set_chip);
/* Wake-on-wireless arming: receive DMA stopped, the chip left to wake on
   interrupt. False when the DMA does not stop within 100 ms. */
bool kr7300_set_power_mode_wow_sleep(kel_hal* kh);
/* Slot 106: mode 0-3 (other values write nothing); kept in kh_sm_power_mode. */
void kr7300_set_sm_power_mode(kel_hal* kh, uint32_t mode);
