// The 4k calibration-image layout (kr7230, kr7250): its implementations of
// the image operations.
#pragma once

#include <cstdint>

#include "hal/kr7200/kr7200_eeprom.h"

bool kr7200FillEeprom4k(kel_hal* kh);
uint32_t kr7200CheckEeprom4k(kel_hal* kh);
uint32_t kr7200Eeprom4kGetParam(kel_hal* kh, uint32_t param);
uint32_t kr7200Eeprom4kGetAntCfg(kel_hal* kh, const kel_hal_chan_entry* chan, uint8_t index, uint32_t* config);
void kr7200Eeprom4kSetAddac(kel_hal* kh, const kel_hal_chan_entry* chan);
bool kr7200Eeprom4kSetBoardValues(kel_hal* kh, const kel_hal_chan_entry* chan);
uint32_t kr7200Eeprom4kSetTransmitPower(kel_hal* kh, const uint8_t* image, kel_hal_chan_entry* chan, uint16_t ctl,
                                        uint16_t ant_reduction, uint16_t reg_max, uint16_t limit);
/* The register value unchanged (the 4k and 7240-type layouts). */
uint32_t kr7200EepromIniFixupNone(kel_hal* kh, const uint8_t* image, uint32_t reg, uint32_t value);
