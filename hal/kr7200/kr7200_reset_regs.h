// Reset-time register programming of the kr7200 family: the registers a
// full reset programs after the register tables, and the channel centres
// the image layouts and radio backends share.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

/* Centre frequencies of a channel, MHz: equal on a 20 MHz channel. */
struct kr7200ChanCenters {
    uint16_t synth_center;
    uint16_t ctl_center;
    uint16_t ext_center;
};

/* The centres of an HT40 channel follow its extension side and the
   extension spacing of the last reset (25 MHz when 1); any other channel
   has all three at its frequency. */
void kr7200GetChannelCenters(kel_hal* kh, const kel_channel* chan, kr7200ChanCenters* centers);
void kr7200GetChannelCenters(kel_hal* kh, const kel_hal_chan_entry* chan, kr7200ChanCenters* centers);
