// Addresses, TSF, timing, LEDs and bus power save of the kr7200 family.
// The device layer serialises hardware access; none of these locks.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

/* Slot 5: programs the PCIe SerDes and the bus workaround for power-up
   (power_off 0) or power-down; restore 1 leaves the SerDes alone. Nothing
   off PCI Express. PASSIVE. */
void kr7200ConfigPciPowerSave(kel_hal* kh, uint32_t restore, uint32_t power_off);

/* Slots 58-61: the stored station address and BSSID mask (the address is
   written to the chip at reset; the mask at once). */
void kr7200GetMacAddress(kel_hal* kh, uint8_t* mac);
bool kr7200SetMacAddress(kel_hal* kh, const uint8_t* mac);
void kr7200GetBssIdMask(kel_hal* kh, uint8_t* mask);
bool kr7200SetBssIdMask(kel_hal* kh, const uint8_t* mask);
/* Slots 66, 67, 6. */
void kr7200WriteAssocid(kel_hal* kh, const uint8_t* bssid, uint16_t assoc_id);
void kr7200ForceTsfSync(kel_hal* kh, const uint8_t* bssid, uint16_t assoc_id);
void kr7200SetPcuConfig(kel_hal* kh);

/* Slots 76-80: the TSF; TSF2 only on the kr7240 (all ones elsewhere, no
   register read). */
uint32_t kr7200GetTsf32(kel_hal* kh);
uint64_t kr7200GetTsf64(kel_hal* kh);
uint32_t kr7200GetTsf2_32(kel_hal* kh);
uint64_t kr7200GetTsf2_64(kel_hal* kh);
void kr7200ResetTsf(kel_hal* kh);

/* Microseconds to MAC clocks, doubled on an HT40 channel. */
uint32_t kr7200UsecToClksHt40(kel_hal* kh, uint32_t us);
/* Slots 87-89: false (and -1 stored) for a value the register cannot hold. */
bool kr7200SetSlotTime(kel_hal* kh, uint32_t us);
bool kr7200SetAckTimeout(kel_hal* kh, uint32_t us);
uint32_t kr7200GetAckTimeout(kel_hal* kh);
/* Slots 91, 225: 0. */
uint32_t kr7200SetQuiet(kel_hal* kh, uint32_t period, uint32_t duration, uint32_t next_start, uint32_t flags);
uint32_t kr7200SetProxySTA(kel_hal* kh, bool on);
/* Slots 63-65. */
void kr7200SetLedState(kel_hal* kh, uint32_t state);
void kr7200SetPowerLedState(kel_hal* kh, uint32_t on);
void kr7200SetNetworkLedState(kel_hal* kh, uint32_t on);
/* Slot 81: whether the revision register still names this chip. */
bool kr7200DetectCardPresent(kel_hal* kh);
/* Reset: the RF-silent input and its baseband switch; the baseband off. */
void kr7200EnableRfKill(kel_hal* kh);
void kr7200DeactivateBaseband(kel_hal* kh);
