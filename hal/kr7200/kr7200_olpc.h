// Open-loop power control of the kr7200 family (the kr7220 from revision 1
// and the kr7240, when the image asks for it).
#pragma once

#include "hal/kel_hal.h"

/* Sets up open-loop power control at a full reset. PASSIVE. */
void kr7200OpenLoopPowerControlInit(kel_hal* kh);
/* Corrects the transmit gain for the temperature measured now (slot 96). */
void kr7200OpenLoopPowerControlTempCompensation(kel_hal* kh);
