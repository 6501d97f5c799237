// The 7240-type calibration-image layout (kr7240): its implementations of
// the image operations, the open- and closed-loop power-calibration step
// and the transmit-power step.
#pragma once

#include <cstdint>

#include "hal/kr7200/kr7200_eeprom.h"

/* Image offsets of the 7240-type layout: the header, one 2 GHz modal
   header, three piers of two chains, target powers and band edges. */
namespace kr7240_layout {
constexpr uint32_t SIZE = 726;
constexpr uint32_t EEPROM_START = 0x80;   // EEPROM word of image byte 0
constexpr uint32_t length = 0, checksum = 2, version = 4, capabilityFlags = 6, regulatoryDomain = 8,
                   macAddress = 12, rxChainMask = 18, txChainMask = 19, rfSilentWord = 20, UNREAD_WORD = 22,
                   deviceCapability = 24, deviceType = 30, openLoopPowerControl = 31, powerTableOffset = 32,
                   tempSlope = 33, tempSlope2 = 34, CUSTOMER_DATA = 64;
/* the modal header (kr7240EepromModal) and its fields, as image offsets (per-chain fields: chain 0, then
   chain 1) */
constexpr uint32_t kr7240EepromModal = 96;
constexpr uint32_t chainAntennaControl = 96, commonAntennaControl = 104, antennaGain = 108, settling = 110,
                   chainAttenuation = 111, chainMargin = 113, adcSize = 115, timingA = 116, timingB = 117,
                   timingC = 118, threshold = 119, chainThreshold = 120, xpdGainMask = 122, iqCorrI = 124,
                   iqCorrQ = 126, pdGainOverlap = 128, xpaBiasLevel = 129, timingD = 130, timingE = 131,
                   ht40PowerIncrease = 132, chainAttenuationB = 133, chainMarginB = 135, settlingHt40 = 137,
                   analogBias = 139, spurChannels = 175;
/* calibration piers: bins, then per chain three 40-byte slots */
constexpr uint32_t PIER_BINS = 195, PIERS = 3, PIER_DATA = 198, CHAIN_PIER_BYTES = 120, PIER_SLOT = 40,
                   OPEN_LOOP_TEMP = 208;
constexpr uint32_t CHAINS = 2;
static_assert(CUSTOMER_DATA + 32 == kr7240EepromModal && chainAntennaControl == kr7240EepromModal &&
                  spurChannels + 5 * 4 == PIER_BINS && PIER_DATA + CHAINS * CHAIN_PIER_BYTES == 438,
              "the modal header lies between the customer data and the piers, the piers before the target powers");
}  // namespace kr7240_layout

bool kr7240FillEeprom(kel_hal* kh);
uint32_t kr7240CheckEeprom(kel_hal* kh);
uint32_t kr7240EepromGetParam(kel_hal* kh, uint32_t param);
uint32_t kr7240EepromGetAntCfg(kel_hal* kh, const kel_hal_chan_entry* chan, uint8_t index, uint32_t* config);
bool kr7240EepromSetBoardValues(kel_hal* kh, const kel_hal_chan_entry* chan);
uint32_t kr7200EepromKr7240SetTransmitPower(kel_hal* kh, const uint8_t* image, kel_hal_chan_entry* chan,
                                            uint16_t ctl, uint16_t ant_reduction, uint16_t reg_max,
                                            uint16_t limit);
/* The power-calibration step of both chains: false off 2 GHz, for a power
   table offset outside -5..59, or when a closed-loop curve cannot be
   computed. */
bool kr7240EepromSetPowerCalTable(kel_hal* kh, const uint8_t* image, kel_hal_chan_entry* chan,
                                  int16_t* index_offset);
/* The open-loop transmit power of one chain's piers at the channel. */
void kr7240EepromGetTxGainIndex(kel_hal* kh, const kel_hal_chan_entry* chan, const uint8_t* piers,
                                const uint8_t* bins, uint16_t count, int8_t* power);
/* The open-loop power of a chain into 0xA398/0xB398 bits 16-23. */
void kr7240EepromOpenLoopPowerControlSetPdadcs(kel_hal* kh, uint8_t power, int16_t chain);
