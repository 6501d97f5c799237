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
constexpr uint32_t LENGTH = 0, CHECKSUM = 2, VERSION = 4, CAPABILITY_FLAGS = 6, REGULATORY_DOMAIN = 8,
                   MAC_ADDRESS = 12, RX_CHAIN_MASK = 18, TX_CHAIN_MASK = 19, RF_SILENT = 20, UNREAD_WORD = 22,
                   DEVICE_CAPABILITY = 24, DEVICE_TYPE = 30, OPEN_LOOP = 31, POWER_TABLE_OFFSET = 32,
                   TEMP_SLOPE = 33, TEMP_SLOPE2 = 34, CUSTOMER_DATA = 64;
/* the modal header's fields (per-chain fields: chain 0, then chain 1) */
constexpr uint32_t ANT_CTRL_CHAIN = 96, ANT_CTRL_COMMON = 104, ANTENNA_GAIN = 108, SETTLING = 110,
                   ATTENUATION = 111, MARGIN = 113, ADC_SIZE = 115, TIMING_A = 116, TIMING_B = 117, TIMING_C = 118,
                   THRESHOLD = 119, CHAIN_THRESHOLD = 120, XPD_GAIN_MASK = 122, IQ_CORR_I = 124, IQ_CORR_Q = 126,
                   PD_GAIN_OVERLAP = 128, XPA_BIAS_LEVEL = 129, TIMING_D = 130, TIMING_E = 131,
                   HT40_POWER_INC = 132, ATTENUATION_B = 133, MARGIN_B = 135, SETTLING_HT40 = 137,
                   ANALOG_BIAS = 139, SPURS = 175;
/* calibration piers: bins, then per chain three 40-byte slots */
constexpr uint32_t PIER_BINS = 195, PIERS = 3, PIER_DATA = 198, CHAIN_PIER_BYTES = 120, PIER_SLOT = 40,
                   OPEN_LOOP_TEMP = 208;
constexpr uint32_t CHAINS = 2;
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
