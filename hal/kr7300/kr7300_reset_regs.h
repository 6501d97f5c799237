// kr7300 per-reset register setup: the small setters the full reset, the
// INI processing and the fast channel change finish the chip's configuration
// with (802.11n and half/quarter-rate baseband settings, OFDM delta slope,
// narrow-channel inter-frame spacing, chain masks, interrupt masks,
// management-frame protection, the user settings kept in the state block,
// DMA settings). They keep no state of their own. PASSIVE, on the reset and
// channel paths the device layer serialises.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* The 802.11n baseband mode (HT40, extension spacing), the narrow-channel
   settings, the MAC's 20/40 mode and the two fixed MAC words. */
void kr7300_set_11n_regs(kel_hal* kh, const kel_channel* chan, uint32_t macmode);
/* The OFDM delta-slope coefficients for the channel's synthesizer centre,
   normal and short guard interval. */
void kr7300_set_delta_slope(kel_hal* kh, const kel_hal_chan_entry* chan);
/* Inter-frame spacing of a half- or quarter-rate channel (other channels:
   nothing). */
void kr7300_set_ifs_timing(kel_hal* kh, const kel_channel* chan);
/* Receive and transmit chain masks (receive 1 when forced to one chain). */
void kr7300_init_chain_masks(kel_hal* kh, uint32_t rx_mask, uint32_t tx_mask);
/* kh_intr_mask and KR_IMR for the operating mode and the mitigations, MSI,
   and the host interface's synchronous causes. */
void kr7300_init_interrupt_masks(kel_hal* kh, uint32_t opmode);
/* Management-frame protection as capability 70 says. */
void kr7300_init_mfp(kel_hal* kh);
/* The settings kept in the state block, written again. */
void kr7300_init_user_settings(kel_hal* kh);
/* DMA burst and FIFO settings and the transmit status ring reset. */
void kr7300_set_dma(kel_hal* kh);
