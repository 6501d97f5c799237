// Capabilities of the kr7200 family: the capability record filled at
// attach, the queries and switches the family answers itself, and the
// management-frame-protection mode. No locks: the device layer serialises
// capability changes.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

/* Bits of kh_sta_id1_defaults. */
constexpr uint32_t KR7200_STA_ID1_MIC_HW = 1u << 27;   // capability 2 (set at creation)
constexpr uint32_t KR7200_STA_ID1_BIT31 = 1u << 31;    // capability 19
/* Bits of kh_misc_mode. */
constexpr uint32_t KR7200_MISC_MODE_BIT2 = 1u << 2;    // capability 3
constexpr uint32_t KR7200_MISC_MODE_BIT3 = 1u << 3;    // capability 20 sub-id 1

/* The most queue records and key-cache entries the family has. */
constexpr uint16_t KR7200_MAX_TX_QUEUES = 10;
constexpr uint16_t KR7200_MAX_KEYCACHE = 128;

/* Fills the capability record from the chip and the calibration image;
   true. PASSIVE (attach). */
bool kr7200FillCapabilityInfo(kel_hal* kh);
/* Slot 55: 0 yes (value in *result when given), 1 off, 12 sub-id not
   handled, 13 not supported; ids the family does not answer go to the
   common query. */
uint32_t kr7200GetCapability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t* result);
/* Slot 56: true, or the common setter's answer for the ids it passes on. */
bool kr7200SetCapability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t value, uint32_t* status);
/* Slot 244: records the protection mode (capability 70) and, from MAC 0x40
   on, programs hardware crypto (2) or pass-through (1). */
void kr7200_set_hwmfpsupport(kel_hal* kh, uint32_t mode);
