// Counters, channel load, RIFS, immunity and antenna controls of the kr7200
// family: the MIB and cycle counters, the receive-clear and PPM controls,
// the RIFS receive switch and its delay workaround, interference immunity
// and the antenna selections. The device layer serialises hardware access.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"
#include "hal/kel_hal_records.h"

/* Slots 82, 83, 184: the five MIB counters accumulated, copied, cleared. */
void kr7200UpdateMibMacStats(kel_hal* kh);
void kr7200GetMibMacStats(kel_hal* kh, kel_hal_mib_stats* stats);
void kr7200ClearMibCounters(kel_hal* kh);
/* Slot 182: the four cycle counters and whether the frame counters moved. */
void kr7200GetMibCycleCounts(kel_hal* kh, kel_hal_cycle_counts* counts);
/* Slot 169: busy percentages since the last call; false without a usable
   earlier sample (the first call, a wrap, no cycles). */
bool kr7200GetMibCycleCountsPct(kel_hal* kh, uint32_t* rx_clear_pct, uint32_t* rx_frame_pct,
                                uint32_t* tx_frame_pct);
/* Slot 165: extension-channel busy since the last call, 0-100, or 0xFF. */
uint32_t kr7200Get11nExtBusy(kel_hal* kh);
/* Slot 183. */
void kr7200GetVowStats(kel_hal* kh, kel_hal_vow_stats* stats, uint32_t mask);
/* Slots 167, 168. */
uint32_t kr7200Get11nRxClear(kel_hal* kh);
void kr7200Set11nRxClear(kel_hal* kh, uint32_t flags);
/* Slots 185, 186. */
uint32_t kr7200GetCcaThreshold(kel_hal* kh);
uint32_t kr7200GetCurRssi(kel_hal* kh);
/* Slots 171-176: clock-offset (PPM) tracking. */
uint32_t kr7200PpmGetRssiDump(kel_hal* kh);
uint32_t kr7200PpmArmTrigger(kel_hal* kh);
uint32_t kr7200PpmGetTrigger(kel_hal* kh);
void kr7200PpmForce(kel_hal* kh);
void kr7200PpmUnForce(kel_hal* kh);
uint32_t kr7200PpmGetForceState(kel_hal* kh);
/* Slot 158: RIFS reception; false when the chip leaves it to the delay
   workaround's absence. */
bool kr7200Set11nRxRifs(kel_hal* kh, bool enable);
/* The RIFS delay workaround around keys that disturb RIFS, and at reset. */
bool kr7200SetRifsDelay(kel_hal* kh, bool enable);
/* Slot 161: interference immunity on (thresholds at their maxima) or off
   (the thresholds saved at reset); nothing when already so. */
void kr7200SetImmunity(kel_hal* kh, bool on);
/* Slot 85. */
uint32_t kr7200GetDefAntenna(kel_hal* kh);
/* Slot 92: true. */
bool kr7200SetAntennaSwitch(kel_hal* kh, uint32_t setting, const kel_channel* chan, uint8_t* tx_chainmask,
                            uint8_t* rx_chainmask, uint8_t* changed);
/* Slot 94: 0, or 12 for a configuration the current band does not have. */
uint32_t kr7200SelectAntConfig(kel_hal* kh, uint32_t index);
/* Slot 84: the family reports no RF gain. */
uint32_t kr7200GetRfGain(kel_hal* kh);
/* Slot 136: nothing to set. */
void kr7200SetExtraParam(kel_hal* kh, uint32_t a, uint32_t b);
