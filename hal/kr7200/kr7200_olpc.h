// Open-loop power control of the kr7200 family (the kr7220 from revision 1
// and the kr7240, when the image asks for it): the detector offsets or the
// kr7240's correction fields follow the temperature; and the transmit power
// limit. PASSIVE, in the reset and the device layer's periodic work.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

/* Sets up open-loop power control at a full reset. */
void kr7200OpenLoopPowerControlInit(kel_hal* kh);
/* Corrects the transmit gain for the temperature measured now (slot 96). */
void kr7200OpenLoopPowerControlTempCompensation(kel_hal* kh);
/* The kr7240's form: the correction fields of both chains from the slope. */
void kr7200OpenLoopPowerControlTempCompensationPell(kel_hal* kh);
/* Stores the limit (half dB, at most 63) and its companion word and sets the
   transmit power of the current channel again (slot 9): false without a
   current channel or when that fails. */
bool kr7200SetTxPowerLimit(kel_hal* kh, uint32_t limit, uint16_t extra, uint32_t unused);
