// The kr7300 radio: channel check, HT40 channel centres, INI mode columns,
// the baseband RF-mode register and the synthesizer. Called on the reset and
// channel paths at PASSIVE; no lock is taken here.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* Centres of a channel, MHz. All three equal the frequency on a 20 MHz
   channel. */
struct kr7300_chan_centers {
    uint16_t synth_center;   // where the synthesizer is tuned
    uint16_t ctl_center;     // control channel
    uint16_t ext_center;     // extension channel
};

/* INI mode columns; KR7300_INI_MODE_NONE for a channel kind with none. */
constexpr uint32_t KR7300_INI_MODE_NONE = 0;
constexpr uint32_t KR7300_INI_MODE_5G = 1;        // 5 GHz OFDM and HT20
constexpr uint32_t KR7300_INI_MODE_5G_HT40 = 2;
constexpr uint32_t KR7300_INI_MODE_2G_HT40 = 3;
constexpr uint32_t KR7300_INI_MODE_2G = 4;        // 2 GHz CCK, OFDM and HT20
constexpr uint32_t KR7300_INI_MODE_2G_TURBO = 5;
uint32_t kr7300_ini_mode_column(uint32_t channel_flags);

/* Installs the channel setter and the chip-power-limit filler; status 0.
   Always true. Attach. */
bool kr7300_radio_attach(kel_hal* kh, uint32_t* status);
/* Sets the maximum and minimum transmit power of every entry to 63. True. */
bool kr7300_radio_get_chip_power_limits(kel_hal* kh, kel_channel* chans, uint32_t nchans);

/* The channel's list entry, or null when the handle or channel is null, the
   channel is not marked as exactly one band, its modulation bits are not an
   odd count, or the list has no such usable channel (kh_chan_lock). */
kel_hal_chan_entry* kr7300_check_chan(kel_hal* kh, const kel_channel* chan);

void kr7300_get_channel_centers(kel_hal* kh, const kel_channel* chan, kr7300_chan_centers* centers);
void kr7300_get_channel_centers(kel_hal* kh, const kel_hal_chan_entry* chan, kr7300_chan_centers* centers);

/* Register 0xA208 for the channel (nothing without one). */
void kr7300_set_rf_mode(kel_hal* kh, const kel_hal_chan_entry* chan);
/* The same from a channel's flags (the chip reset's caller has no entry). */
void kr7300_set_rf_mode_flags(kel_hal* kh, uint32_t channel_flags);

/* Tunes the synthesizer to the channel and makes it kh_curchan. False, with
   nothing written, on a MAC 0x200 revision 0-2 chip for a 2 GHz frequency
   that has no channel number 1-14. */
bool kr7300_set_channel(kel_hal* kh, kel_hal_chan_entry* chan);
