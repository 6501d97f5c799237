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
constexpr uint32_t LENGTH = 0, CHECKSUM = 2, VERSION = 4, CAPABILITY_FLAGS = 6, REGULATORY_DOMAIN = 8,
                   MAC_ADDRESS = 12, RX_CHAIN_MASK = 18, TX_CHAIN_MASK = 19, RF_SILENT = 20, UNREAD_WORD = 22,
                   DEVICE_CAPABILITY = 24, DEVICE_TYPE = 30, TX_GAIN_TYPE = 31, CUSTOMER_DATA = 32;
/* the modal header's fields */
constexpr uint32_t ANT_CTRL_CHAIN = 52, ANT_CTRL_COMMON = 56, ANTENNA_GAIN = 60, SETTLING = 61, ATTENUATION = 62,
                   MARGIN = 63, ADC_SIZE = 64, TIMING_A = 67, TIMING_B = 68, TIMING_C = 69, THRESHOLD = 70,
                   CHAIN_THRESHOLD = 71, XPD_GAIN_MASK = 72, IQ_CORR_I = 74, IQ_CORR_Q = 75, PD_GAIN_OVERLAP = 76,
                   BIAS_A = 77, BIAS_B = 78, XPA_BIAS_LEVEL = 79, TIMING_D = 80, TIMING_E = 81, HT40_POWER_INC = 82,
                   ATTENUATION_B = 83, MARGIN_B = 84, SETTLING_HT40 = 85, ATTENUATION_C = 86, MARGIN_C = 87,
                   BIAS_C = 88, BIAS_MODEL = 89, BIAS_D = 90, BIAS_E = 91, BIAS_F = 92, BIAS_G = 93, BIAS_H = 94,
                   BIAS_I = 95, SCALE_VALUE = 98, SPURS = 100;
/* calibration piers (chain 0), target powers, band edges */
constexpr uint32_t PIER_BINS = 120, PIER_DATA = 123, PIERS = 3, PIER_RECORD = 20;
constexpr uint32_t TARGET_CCK = 183, TARGET_OFDM = 198, TARGET_HT20 = 213, TARGET_HT40 = 240, CTL_INDEX = 267,
                   CTL_DATA = 279, CTL_ENTRIES = 12, CTL_ENTRY_BYTES = 8;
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
