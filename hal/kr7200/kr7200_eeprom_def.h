// The default calibration-image layout (the kr7200 itself, MAC 0x40 and the
// kr7220): its byte layout, and its implementations of the image
// operations other than transmit power.
#pragma once

#include <cstdint>

#include "hal/kr7200/kr7200_eeprom.h"

/* Byte offsets of the default layout: 3256 bytes from EEPROM word 0x100,
   multi-byte fields little-endian. */
namespace kr7200_def {

constexpr uint32_t EEPROM_START = 0x100;  // EEPROM word of image byte 0
constexpr uint32_t SIZE = KR7200_IMAGE_BYTES;

/* base header */
constexpr uint32_t LENGTH = 0;
constexpr uint32_t CHECKSUM = 2;
constexpr uint32_t VERSION = 4;
constexpr uint32_t CAPABILITY_FLAGS = 6;
constexpr uint32_t REGULATORY_DOMAIN = 8;  // two 16-bit words
constexpr uint32_t MAC_ADDRESS = 12;
constexpr uint32_t RX_CHAIN_MASK = 18;
constexpr uint32_t TX_CHAIN_MASK = 19;
constexpr uint32_t RF_SILENT = 20;
constexpr uint32_t UNREAD_WORD = 22;        // a 16-bit word no code reads (swapped with the others)
constexpr uint32_t DEVICE_CAPABILITY = 24;
constexpr uint32_t DEVICE_TYPE = 30;
constexpr uint32_t PWDCLKIND = 31;
constexpr uint32_t FAST_CLOCK_5G = 32;
constexpr uint32_t RX_GAIN_TYPE = 34;
constexpr uint32_t DAC_SETTING_5G = 35;
constexpr uint32_t OPEN_LOOP_PWR_CTRL = 36;
constexpr uint32_t DAC_SETTING = 37;
constexpr uint32_t TX_GAIN_TYPE = 38;
constexpr uint32_t AUX_CHAIN_MASK = 39;
constexpr uint32_t CCK_SETTING = 40;
constexpr uint32_t POWER_TABLE_OFFSET = 41;  // signed, dB
constexpr uint32_t FRAC_N_5G = 42;
constexpr uint32_t CUSTOMER_DATA = 64;       // 64 bytes

/* modal headers: index 0 5 GHz, 1 2 GHz */
constexpr uint32_t MODAL_5G = 128;
constexpr uint32_t MODAL_2G = 232;
constexpr uint32_t MODAL_SIZE = 104;
namespace modal {
constexpr uint32_t ANT_CTRL_CHAIN = 0;       // 3 x 32 bits
constexpr uint32_t ANT_CTRL_COMMON = 12;     // 32 bits: configuration 0 low half, 1 high half
constexpr uint32_t ANTENNA_GAIN = 16;        // 3 bytes
constexpr uint32_t SETTLING = 19;
constexpr uint32_t ATTEN = 20;               // 3 bytes each from here
constexpr uint32_t MARGIN = 23;
constexpr uint32_t ADC_SIZE = 26;
constexpr uint32_t PGA_SIZE = 27;
constexpr uint32_t TIMING_A = 31;
constexpr uint32_t TIMING_B = 32;
constexpr uint32_t TIMING_C = 33;
constexpr uint32_t THRESHOLD = 34;
constexpr uint32_t CHAIN_THRESHOLD = 35;
constexpr uint32_t XPD_GAIN_MASK = 38;
constexpr uint32_t IQ_CORR_I = 40;
constexpr uint32_t IQ_CORR_Q = 43;
constexpr uint32_t PD_GAIN_OVERLAP = 46;
constexpr uint32_t BIAS_A = 47;
constexpr uint32_t BIAS_B = 48;
constexpr uint32_t XPA_BIAS_LEVEL = 49;      // 255: by frequency (XPA_BIAS_FREQ)
constexpr uint32_t TWO_CHAIN_VALUE = 50;
constexpr uint32_t THREE_CHAIN_VALUE = 51;
constexpr uint32_t TIMING_D = 52;
constexpr uint32_t TIMING_E = 53;
constexpr uint32_t HT40_POWER_INC = 54;
constexpr uint32_t ATTEN_B = 55;
constexpr uint32_t MARGIN_B = 58;
constexpr uint32_t SETTLING_HT40 = 61;
constexpr uint32_t ATTEN_C = 62;
constexpr uint32_t MARGIN_C = 65;
constexpr uint32_t BIAS_A2 = 68;
constexpr uint32_t BIAS_B2 = 69;
constexpr uint32_t FLAGS = 70;               // bit 5 0x7894 bit 21, bit 6 external PA on, bit 7 configuration 1
constexpr uint32_t MISC_BITS = 71;
constexpr uint32_t XPA_BIAS_FREQ = 72;       // 3 x 16 bits: bin in bits 0-7, level in 14-15; 0 ends
constexpr uint32_t SPUR_CHANNELS = 84;       // 5 x 4 bytes: 16-bit spur (100 kHz), 2 bytes unused
constexpr uint32_t SPUR_STRIDE = 4;
constexpr uint32_t SPURS = 5;
}  // namespace modal

/* calibration piers, target powers, conformance-test limits */
constexpr uint32_t PIER_BINS_5G = 336;   // 8
constexpr uint32_t PIER_BINS_2G = 344;   // 4
constexpr uint32_t PIER_DATA_5G = 348;   // [3 chains][8 piers] x 40
constexpr uint32_t PIER_DATA_2G = 1308;  // [3 chains][4 piers] x 40
constexpr uint32_t PIER_RECORD = 40;
constexpr uint32_t TARGET_LEGACY_5G = 1788;  // 8 x TargetPowerLegacy
constexpr uint32_t TARGET_HT20_5G = 1828;    // 8 x TargetPowerHt
constexpr uint32_t TARGET_HT40_5G = 1900;
constexpr uint32_t TARGET_CCK_2G = 1972;     // 3 x TargetPowerLegacy
constexpr uint32_t TARGET_LEGACY_2G = 1987;  // 4
constexpr uint32_t TARGET_HT20_2G = 2007;    // 4 x TargetPowerHt
constexpr uint32_t TARGET_HT40_2G = 2043;
constexpr uint32_t CTL_INDEX = 2079;         // 24 bytes, 0 ends
constexpr uint32_t CTL_EDGES = 2103;         // 24 x [3][8] CtlEdge
constexpr uint32_t CTLS = 24;
constexpr uint32_t CTL_EDGE_BYTES = 3 * 8 * sizeof(CtlEdge);
constexpr uint32_t RESERVED = 3255;

static_assert(MODAL_2G + MODAL_SIZE == PIER_BINS_5G, "the modal headers end where the piers begin");
static_assert(modal::SPUR_CHANNELS + modal::SPURS * modal::SPUR_STRIDE == MODAL_SIZE, "spurs end the modal header");
static_assert(PIER_DATA_5G + 3 * 8 * PIER_RECORD == PIER_DATA_2G, "5 GHz pier data");
static_assert(PIER_DATA_2G + 3 * 4 * PIER_RECORD == TARGET_LEGACY_5G, "2 GHz pier data");
static_assert(TARGET_LEGACY_5G + 8 * sizeof(TargetPowerLegacy) == TARGET_HT20_5G &&
                  TARGET_HT20_5G + 8 * sizeof(TargetPowerHt) == TARGET_HT40_5G &&
                  TARGET_HT40_5G + 8 * sizeof(TargetPowerHt) == TARGET_CCK_2G &&
                  TARGET_CCK_2G + 3 * sizeof(TargetPowerLegacy) == TARGET_LEGACY_2G &&
                  TARGET_LEGACY_2G + 4 * sizeof(TargetPowerLegacy) == TARGET_HT20_2G &&
                  TARGET_HT20_2G + 4 * sizeof(TargetPowerHt) == TARGET_HT40_2G &&
                  TARGET_HT40_2G + 4 * sizeof(TargetPowerHt) == CTL_INDEX,
              "target-power tables in their order");
static_assert(CTL_EDGES + CTLS * CTL_EDGE_BYTES == RESERVED && RESERVED + 1 == SIZE, "3256 bytes in all");

}  // namespace kr7200_def

bool kr7200FillEepromDef(kel_hal* kh);
uint32_t kr7200CheckEepromDef(kel_hal* kh);
uint32_t kr7200EepromDefGetParam(kel_hal* kh, uint32_t param);
uint32_t kr7200EepromDefGetAntCfg(kel_hal* kh, const kel_hal_chan_entry* chan, uint8_t index, uint32_t* config);
uint8_t kr7200EepromDefGetNumAntConfig(kel_hal* kh, bool is_2ghz);
uint32_t kr7200EepromDefIniFixup(kel_hal* kh, const uint8_t* image, uint32_t reg, uint32_t value);
/* MAC 0x40 with minor 7 and later: the external-PA bias level of the
   channel into the ADDAC table's rows 6 (5 GHz) and 7 (2 GHz). */
void kr7200EepromDefSetAddac(kel_hal* kh, const kel_hal_chan_entry* chan);
/* Programs the board values of the channel's band; true (nothing written
   with an emulated image). */
bool kr7200EepromDefSetBoardValues(kel_hal* kh, const kel_hal_chan_entry* chan);

/* Per-chain registers repeat every 0x1000; a chain mask of 5 (chains 0 and
   2 wired) puts chain 1's values at +0x2000 and chain 2's at +0x1000. */
uint32_t kr7200EepromDefChainOffset(const kel_hal* kh, uint32_t chain);

/* Transmit power of the default layout: 0, or 3 when the power set-up failed. */
uint32_t kr7200EepromDefSetTransmitPower(kel_hal* kh, const uint8_t* image, kel_hal_chan_entry* chan, uint16_t ctl,
                                         uint16_t ant_reduction, uint16_t reg_max, uint16_t limit);
/* The power-detector tables of every chain the image names: false (status
   3 for the caller) for more than two gains in closed loop, a failed curve,
   or a power-table offset outside -5..59. The index offset is 0. */
bool kr7200EepromDefSetPowerCalTable(kel_hal* kh, kel_hal_chan_entry* chan, int16_t* index_offset);
/* Open loop: the channel's power (quarter dB) and detector gain index of one
   chain's piers. */
void kr7200EepromDefOpenLoopPierData(kel_hal* kh, const kel_hal_chan_entry* chan, const uint8_t* piers,
                                     const uint8_t* bins, uint16_t count, uint8_t* power, uint8_t* gain_index);
/* Open loop: the gain index into the baseband and a step ramp at count. */
void kr7200OpenLoopPowerControlGetPdadcs(kel_hal* kh, uint32_t gain_index, uint32_t count, uint8_t* pdadc);

/* The registers the strong-signal transmit-power tables copy, in the order
   they are written back. */
extern const uint32_t kr7200_rssi_txpower_regs[9];
