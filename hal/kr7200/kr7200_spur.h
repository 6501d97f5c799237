// Spur mitigation of the kr7200 family: a known spur near the channel
// centre is described to the baseband (frequency, phase step, subcarrier
// and bin masks). Runs in every full reset and fast channel change.
#pragma once

#include "hal/kel_hal.h"

/* The kr7200 proper and MAC 0x40: a spur within 9.4 MHz of the channel,
   from the configured list or the image as the spur mode says; nothing is
   written without one. */
void kr7200SpurMitigate(kel_hal* kh, const kel_hal_chan_entry* chan);
/* MAC 0x80 and later: always the image's spurs, within 9 MHz (18 on HT40)
   of the synthesiser centre; 0xA22C bit 6 is cleared in any case. */
void kr7220SpurMitigate(kel_hal* kh, const kel_hal_chan_entry* chan);
/* Slots 178 and 177: the spur mode and the configured spurs (2 GHz and
   5 GHz, five each). */
uint32_t kr7200SetSpurInfo(kel_hal* kh, uint32_t mode, uint32_t count, const uint16_t* values);
uint32_t kr7200GetSpurInfo(kel_hal* kh, uint32_t* mode, uint32_t count, int16_t* values);
