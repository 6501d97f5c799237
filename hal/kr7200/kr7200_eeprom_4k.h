// The 4k calibration-image layout (kr7230, kr7250): its implementations of
// the image operations.
#pragma once

#include <cstdint>

#include "hal/kr7200/kr7200_eeprom.h"

/* Image offsets of the 4k layout: the header, one 2 GHz modal header, three
   piers of chain 0, target powers and band edges. */
namespace kr7200_4k {
constexpr uint32_t SIZE = 376;
constexpr uint32_t EEPROM_START = 0x40;   // EEPROM word of image byte 0
constexpr uint32_t length = 0, checksum = 2, version = 4, capabilityFlags = 6, regulatoryDomain = 8,
                   macAddress = 12, rxChainMask = 18, txChainMask = 19, rfSilentWord = 20, UNREAD_WORD = 22,
                   deviceCapability = 24, deviceType = 30, txGainType = 31, CUSTOMER_DATA = 32;
/* the modal header (kr7200Eeprom4kModal) and its fields, as image offsets */
constexpr uint32_t kr7200Eeprom4kModal = 52;
constexpr uint32_t chainAntennaControl = 52, commonAntennaControl = 56, antennaGain = 60, settling = 61,
                   chainAttenuation = 62, chainMargin = 63, adcSize = 64, timingA = 67, timingB = 68, timingC = 69,
                   threshold = 70, chainThreshold = 71, xpdGainMask = 72, iqCorrI = 74, iqCorrQ = 75,
                   pdGainOverlap = 76, biasA = 77, biasB = 78, xpaBiasLevel = 79, timingD = 80, timingE = 81,
                   ht40PowerIncrease = 82, chainAttenuationB = 83, chainMarginB = 84, settlingHt40 = 85,
                   chainAttenuationC = 86, chainMarginC = 87, biasC = 88, biasModelVersion = 89, biasD = 90,
                   biasE = 91, biasF = 92, biasG = 93, biasH = 94, biasI = 95, scaleValue = 98, spurChannels = 100;
/* calibration piers (chain 0), target powers, band edges */
constexpr uint32_t PIER_BINS = 120, PIER_DATA = 123, PIERS = 3, PIER_RECORD = 20;
constexpr uint32_t TARGET_CCK = 183, TARGET_OFDM = 198, TARGET_HT20 = 213, TARGET_HT40 = 240, CTL_INDEX = 267,
                   CTL_DATA = 279, CTL_ENTRIES = 12, CTL_ENTRY_BYTES = 8;
static_assert(CUSTOMER_DATA + 20 == kr7200Eeprom4kModal && chainAntennaControl == kr7200Eeprom4kModal &&
                  spurChannels + 5 * 4 == PIER_BINS,
              "the modal header lies between the customer data and the piers");
static_assert(CTL_DATA + CTL_ENTRIES * CTL_ENTRY_BYTES + 1 == SIZE, "376 bytes in all");
}  // namespace kr7200_4k

bool kr7200FillEeprom4k(kel_hal* kh);
uint32_t kr7200CheckEeprom4k(kel_hal* kh);
uint32_t kr7200Eeprom4kGetParam(kel_hal* kh, uint32_t param);
uint32_t kr7200Eeprom4kGetAntCfg(kel_hal* kh, const kel_hal_chan_entry* chan, uint8_t index, uint32_t* config);
void kr7200Eeprom4kSetAddac(kel_hal* kh, const kel_hal_chan_entry* chan);
bool kr7200Eeprom4kSetBoardValues(kel_hal* kh, const kel_hal_chan_entry* chan);
uint32_t kr7200Eeprom4kSetTransmitPower(kel_hal* kh, const uint8_t* image, kel_hal_chan_entry* chan, uint16_t ctl,
                                        uint16_t ant_reduction, uint16_t reg_max, uint16_t limit);
/* The power-calibration step: the gains, boundaries and PDADC table of
   chain 0 when the image enables it; false when the curve cannot be
   computed. */
bool kr7200Eep4kSetPowerCalTable(kel_hal* kh, kel_hal_chan_entry* chan, int16_t* index_offset);
/* The register value unchanged (the 4k and 7240-type layouts). */
uint32_t kr7200EepromIniFixupNone(kel_hal* kh, const uint8_t* image, uint32_t reg, uint32_t value);
