// The default calibration-image layout (the kr7200 itself, MAC 0x40 and the
// kr7220): its byte layout, and its implementations of the image
// operations other than transmit power.
#pragma once

#include <cstdint>

#include "hal/kr7200/kr7200_eeprom.h"

/* Byte offsets of the default layout: 3256 bytes from EEPROM word 0x100,
   multi-byte fields little-endian. */
namespace kr7200EepromDef {

constexpr uint32_t EEPROM_START = 0x100;  // EEPROM word of image byte 0
constexpr uint32_t SIZE = KR7200_IMAGE_BYTES;

/* base header */
constexpr uint32_t length = 0;
constexpr uint32_t checksum = 2;
constexpr uint32_t version = 4;
constexpr uint32_t capabilityFlags = 6;
constexpr uint32_t regulatoryDomain = 8;  // two 16-bit words
constexpr uint32_t macAddress = 12;
constexpr uint32_t rxChainMask = 18;
constexpr uint32_t txChainMask = 19;
constexpr uint32_t rfSilentWord = 20;
constexpr uint32_t UNREAD_WORD = 22;  // a 16-bit word no code reads (swapped with the others)
constexpr uint32_t deviceCapability = 24;
constexpr uint32_t deviceType = 30;
constexpr uint32_t PWDCLKIND = 31;
constexpr uint32_t fastClock5G = 32;
constexpr uint32_t rxGainType = 34;
constexpr uint32_t dacSetting5G = 35;
constexpr uint32_t openLoopPowerControl = 36;
constexpr uint32_t dacSetting = 37;
constexpr uint32_t txGainType = 38;
constexpr uint32_t auxChainMask = 39;
constexpr uint32_t cckSetting = 40;
constexpr uint32_t powerTableOffset = 41;  // signed, dB
constexpr uint32_t fracN5G = 42;
constexpr uint32_t CUSTOMER_DATA = 64;  // 64 bytes
static_assert(fracN5G < CUSTOMER_DATA && macAddress + 6 == rxChainMask, "the base header's fields");

/* modal headers (kr7200EepromDefModal): index 0 5 GHz, 1 2 GHz */
constexpr uint32_t MODAL_5G = 128;
constexpr uint32_t MODAL_2G = 232;
constexpr uint32_t MODAL_SIZE = 104;
}  // namespace kr7200EepromDef

/* Offsets within one modal header. */
namespace kr7200EepromDefModal {
constexpr uint32_t chainAntennaControl = 0;  // 3 x 32 bits
constexpr uint32_t commonAntennaControl = 12;  // 32 bits: configuration 0 low half, 1 high half
constexpr uint32_t antennaGain = 16;  // 3 bytes
constexpr uint32_t settling = 19;
constexpr uint32_t chainAttenuation = 20;  // 3 bytes each from here
constexpr uint32_t chainMargin = 23;
constexpr uint32_t adcSize = 26;
constexpr uint32_t pgaSize = 27;
constexpr uint32_t timingA = 31;
constexpr uint32_t timingB = 32;
constexpr uint32_t timingC = 33;
constexpr uint32_t threshold = 34;
constexpr uint32_t chainThreshold = 35;
constexpr uint32_t xpdGainMask = 38;
constexpr uint32_t iqCorrI = 40;
constexpr uint32_t iqCorrQ = 43;
constexpr uint32_t pdGainOverlap = 46;
constexpr uint32_t biasA = 47;
constexpr uint32_t biasB = 48;
constexpr uint32_t xpaBiasLevel = 49;  // 255: by frequency (xpaBiasLevelFreq)
constexpr uint32_t twoChainValue = 50;
constexpr uint32_t threeChainValue = 51;
constexpr uint32_t timingD = 52;
constexpr uint32_t timingE = 53;
constexpr uint32_t ht40PowerIncrease = 54;
constexpr uint32_t chainAttenuationB = 55;
constexpr uint32_t chainMarginB = 58;
constexpr uint32_t settlingHt40 = 61;
constexpr uint32_t chainAttenuationC = 62;
constexpr uint32_t chainMarginC = 65;
constexpr uint32_t biasA2 = 68;
constexpr uint32_t biasB2 = 69;
constexpr uint32_t modalFlags = 70;  // bit 5 0x7894 bit 21, bit 6 external PA on, bit 7 configuration 1
constexpr uint32_t miscBits = 71;
constexpr uint32_t xpaBiasLevelFreq = 72;  // 3 x 16 bits: bin in bits 0-7, level in 14-15; 0 ends
constexpr uint32_t spurChannels = 84;  // 5 x 4 bytes: 16-bit spur (100 kHz), 2 bytes unused
constexpr uint32_t SPUR_STRIDE = 4;
constexpr uint32_t SPURS = 5;

static_assert(chainAttenuation + 3 == chainMargin && chainMargin + 3 == adcSize &&
                  chainThreshold + 3 == xpdGainMask && iqCorrI + 3 == iqCorrQ && iqCorrQ + 3 == pdGainOverlap &&
                  chainAttenuationB + 3 == chainMarginB && chainMarginB + 3 == settlingHt40 &&
                  chainAttenuationC + 3 == chainMarginC && chainMarginC + 3 == biasA2,
              "the per-chain arrays hold three chains");
static_assert(spurChannels + SPURS * SPUR_STRIDE == kr7200EepromDef::MODAL_SIZE, "spurs end the modal header");
}  // namespace kr7200EepromDefModal

namespace kr7200EepromDef {

/* calibration piers, target powers, conformance-test limits */
constexpr uint32_t PIER_BINS_5G = 336;  // 8
constexpr uint32_t PIER_BINS_2G = 344;  // 4
constexpr uint32_t PIER_DATA_5G = 348;  // [3 chains][8 piers] x 40
constexpr uint32_t PIER_DATA_2G = 1308;  // [3 chains][4 piers] x 40
constexpr uint32_t PIER_RECORD = 40;
constexpr uint32_t TARGET_LEGACY_5G = 1788;  // 8 x TargetPowerLegacy
constexpr uint32_t TARGET_HT20_5G = 1828;  // 8 x TargetPowerHt
constexpr uint32_t TARGET_HT40_5G = 1900;
constexpr uint32_t TARGET_CCK_2G = 1972;  // 3 x TargetPowerLegacy
constexpr uint32_t TARGET_LEGACY_2G = 1987;  // 4
constexpr uint32_t TARGET_HT20_2G = 2007;  // 4 x TargetPowerHt
constexpr uint32_t TARGET_HT40_2G = 2043;
constexpr uint32_t CTL_INDEX = 2079;  // 24 bytes, 0 ends
constexpr uint32_t CTL_EDGES = 2103;  // 24 x [3][8] CtlEdge
constexpr uint32_t CTLS = 24;
constexpr uint32_t CTL_EDGE_BYTES = 3 * 8 * sizeof(CtlEdge);
constexpr uint32_t RESERVED = 3255;

static_assert(MODAL_2G + MODAL_SIZE == PIER_BINS_5G, "the modal headers end where the piers begin");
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

}  // namespace kr7200EepromDef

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
