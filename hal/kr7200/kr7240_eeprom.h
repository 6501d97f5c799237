// The 7240-type calibration-image layout (kr7240): its implementations of
// the image operations.
#pragma once

#include <cstdint>

#include "hal/kr7200/kr7200_eeprom.h"

bool kr7240FillEeprom(kel_hal* kh);
uint32_t kr7240CheckEeprom(kel_hal* kh);
uint32_t kr7240EepromGetParam(kel_hal* kh, uint32_t param);
uint32_t kr7240EepromGetAntCfg(kel_hal* kh, const kel_hal_chan_entry* chan, uint8_t index, uint32_t* config);
bool kr7240EepromSetBoardValues(kel_hal* kh, const kel_hal_chan_entry* chan);
uint32_t kr7200EepromKr7240SetTransmitPower(kel_hal* kh, const uint8_t* image, kel_hal_chan_entry* chan,
                                            uint16_t ctl, uint16_t ant_reduction, uint16_t reg_max,
                                            uint16_t limit);
