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

/* Interrupt mask bits the reset programs into 0xA0 (KR_IMR). */
constexpr uint32_t KR7200_IMR_BASE = 0x800924;
constexpr uint32_t KR7200_IMR_RX_MITIGATED = 0x81000000;
constexpr uint32_t KR7200_IMR_RX = 0x1;
constexpr uint32_t KR7200_IMR_TX_MITIGATED = 0x40080000;
constexpr uint32_t KR7200_IMR_TX = 0x40;
constexpr uint32_t KR7200_IMR_HOSTAP = 0x1000;

/* The 20/40 baseband mode of the channel, the MAC's 20/40 mode and the
   receive-clear timing. */
void kr7200Set11nRegs(kel_hal* kh, const kel_channel* chan, uint32_t macmode);
/* Receive and transmit chain masks of the last reset (receive mask 1 with
   the single-chain switch on). */
void kr7200InitChainMasks(kel_hal* kh);
/* The delta-slope coefficients of the channel's synthesiser centre. */
void kr7200SetDeltaSlope(kel_hal* kh, const kel_hal_chan_entry* chan);
/* Station-id mode bits for the operating mode (HAL_M_*); other modes
   write nothing. */
void kr7200SetOperatingMode(kel_hal* kh, uint32_t opmode);
void kr7200InitInterruptMasks(kel_hal* kh, uint32_t opmode);
/* Miscellaneous mode, receive chain information, slot time, ACK timeout
   and diagnostic bits kept in the handle, written again. */
void kr7200InitUserSettings(kel_hal* kh);
/* Management-frame protection as capability 70 says (MAC 0x40 on). */
void kr7200InitMFP(kel_hal* kh);
void kr7200SetDma(kel_hal* kh);
/* Baseband on, then its settling time. */
void kr7200InitBB(kel_hal* kh, const kel_channel* chan);
/* Slot 181: true for the chips with two spatial streams. */
bool kr7200IsMultiStream(kel_hal* kh);
