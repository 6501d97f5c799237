// The kr7200 family's calibration image: word access to the EEPROM behind
// the chip, the image buffer and its layout, the attach, the dispatch of
// every image-dependent operation to the layout in hand, and the routines
// the three layouts share (frequency bins, interpolation, pier bracketing,
// target powers).
//
// The image is read and checked once at attach (PASSIVE); afterwards it is
// read-only and the dispatch operations run inside the reset, channel
// change and calibration paths, which the device layer serialises.
#pragma once

#include <cstdint>

#include "hal/kr7200/kr7200_state.h"

/* EEPROM word 0 (never part of the image). */
constexpr uint16_t KR7200_EEPROM_MAGIC = 0xA55A;
/* The host reaches the EEPROM through a window of 2048 word registers. */
constexpr uint32_t KR7200_EEPROM_WINDOW = 0x2000;
constexpr uint32_t KR7200_EEPROM_WINDOW_WORDS = 2048;
constexpr uint32_t KR7200_EEPROM_STATUS = 0x407C;  // bits 0-15 the word read; busy bits above

/* The version word (image offset 4) of every layout. */
constexpr uint32_t KR7200_IMAGE_VERSION_OFFSET = 4;
constexpr uint16_t KR7200_IMAGE_MAJOR = 14;

/* Spur-channel answer for "no spur". */
constexpr uint16_t KR7200_NO_SPUR = 0x8000;

/* Parameter-query ids (kr7200EepromGetParam). */
enum kr7200EepromParam : uint32_t {
    KR7200_EEP_NFTHRESH_5 = 0,       // chain-0 threshold, 5 GHz modal header
    KR7200_EEP_NFTHRESH_2 = 1,       // chain-0 threshold, 2 GHz modal header
    KR7200_EEP_MAC_LSW = 2,          // MAC address bytes 4, 5 (byte 4 high)
    KR7200_EEP_MAC_MID = 3,          // bytes 2, 3
    KR7200_EEP_MAC_MSW = 4,          // bytes 0, 1
    KR7200_EEP_REG_0 = 5,            // regulatory domain word 0
    KR7200_EEP_REG_1 = 6,
    KR7200_EEP_OP_CAP = 7,           // device capability word
    KR7200_EEP_OP_MODE = 8,          // operating-capability flags
    KR7200_EEP_RF_SILENT = 9,
    KR7200_EEP_OB_5 = 10,            // bias values, 5 GHz
    KR7200_EEP_DB_5 = 11,
    KR7200_EEP_OB_2 = 12,            // bias values, 2 GHz
    KR7200_EEP_DB_2 = 13,
    KR7200_EEP_MINOR_REV = 14,
    KR7200_EEP_TX_MASK = 15,
    KR7200_EEP_RX_MASK = 16,
    KR7200_EEP_FSTCLK_5G = 17,
    KR7200_EEP_RXGAIN_TYPE = 18,
    KR7200_EEP_OL_PWRCTRL = 19,
    KR7200_EEP_TXGAIN_TYPE = 20,
    KR7200_EEP_RC_CHAIN_MASK = 21,   // auxiliary chain mask
    KR7200_EEP_DAC_HPWR_5G = 22,
    KR7200_EEP_FRAC_N_5G = 23,
    KR7200_EEP_DEV_TYPE = 24,
    KR7200_EEP_TEMPSENSE_SLOPE = 25,
    KR7200_EEP_TEMPSENSE_SLOPE_PAL_ON = 26,
    KR7200_EEP_PWR_TABLE_OFFSET = 27,  // signed, dB
    KR7200_EEP_ANT_DIV_CTL1 = 28,
    KR7200_EEP_ANT_DIV_CTL2 = 29,
    KR7200_EEP_PAPRD_ENABLED = 30,
    KR7200_EEP_MODAL_VER = 31,
    KR7200_EEP_DEV_TYPE_BIT4 = 32,
};

/* Per-rate target powers of one frequency bin, half dB (byte layouts). */
constexpr uint32_t KR7200_LEGACY_RATES = 4;
constexpr uint32_t KR7200_HT_RATES = 8;
struct TargetPowerLegacy {
    uint8_t bChannel;
    uint8_t tPow2x[KR7200_LEGACY_RATES];
};
struct TargetPowerHt {
    uint8_t bChannel;
    uint8_t tPow2x[KR7200_HT_RATES];
};
/* A band edge: bin; power in bits 0-5, flags in bits 6-7. */
struct CtlEdge {
    uint8_t bChannel;
    uint8_t ctl;
};
static_assert(sizeof(TargetPowerLegacy) == 5 && sizeof(TargetPowerHt) == 9 && sizeof(CtlEdge) == 2,
              "target-power and band-edge records are byte records");

/* ---- method slots (249-251) ---------------------------------------------------- */

/* Reads EEPROM word addr: false after 100000 us without completion, or for
   a word outside the 2048-word window (nothing read). */
bool kr7200EepromRead(kel_hal* kh, uint32_t addr, uint16_t* data);
/* Writes EEPROM word addr with GPIO 3 (the write protection) driven low
   around it: false after 50000 polls, or outside the window (nothing
   written). The image buffer is not changed. */
bool kr7200EepromWrite(kel_hal* kh, uint32_t addr, uint16_t data);
/* The image buffer and its size, 3256 whatever the layout. */
uint32_t kr7200GetEepromImage(kel_hal* kh, void** image);

/* ---- attach and dispatch ----------------------------------------------------------- */

/* Chooses the layout by MAC version, installs the spur-channel getter, reads
   and checks the image: 0, 3 (unreadable, unless the configuration allows
   running without an image) or 7 (check failed). */
uint32_t kr7200EepromAttach(kel_hal* kh);
/* The layout by MAC version: 2 for 0x180, 1 for 0xC0 and 0x140, else 0. */
uint32_t kr7200EepromLayoutOf(uint32_t mac_version);

uint32_t kr7200CheckEeprom(kel_hal* kh);
bool kr7200FillEeprom(kel_hal* kh);
uint32_t kr7200EepromGetParam(kel_hal* kh, uint32_t param);
/* 0 with the configuration's value, or 12 when the image has none. */
uint32_t kr7200EepromGetAntCfg(kel_hal* kh, const kel_hal_chan_entry* chan, uint8_t index, uint32_t* config);
uint8_t kr7200EepromGetNumAntConfig(kel_hal* kh, bool is_2ghz);
const uint8_t* kr7200EepromGetCustomerData(kel_hal* kh);
void kr7200EepromSetAddac(kel_hal* kh, const kel_hal_chan_entry* chan);
bool kr7200EepromSetBoardValues(kel_hal* kh, const kel_hal_chan_entry* chan);
/* Powers in half dB: 0, or 3 when the power set-up failed. */
uint32_t kr7200EepromSetTransmitPower(kel_hal* kh, const uint8_t* image, kel_hal_chan_entry* chan, uint16_t ctl,
                                      uint16_t ant_reduction, uint16_t reg_max, uint16_t limit);
uint32_t kr7200EepromIniFixup(kel_hal* kh, const uint8_t* image, uint32_t reg, uint32_t value);

/* kh_get_spur_chan: by the configured spur mode, the configured spur (1),
   the image's (2) or none (0x8000). */
uint16_t kr7200EepromGetSpurChan(kel_hal* kh, uint16_t index, bool is_2ghz);

/* The parameters of the header fields the default and 4k layouts keep at
   the same offsets (ids 2-9): true with *answer set, false for other ids. */
bool kr7200EepromHeaderParam(const kel_hal* kh, uint32_t param, uint32_t* answer);

/* ---- the steps every layout's check shares ------------------------------------------ */

/* Byte order of the image in hand, found from EEPROM word 0. */
struct kr7200ImageOrder {
    bool swapped;   // the EEPROM held the image in the other byte order
};
/* Reads EEPROM word 0 and, when the image comes from the EEPROM, checks the
   magic in either order, swapping every 16-bit word of the layout's first
   `bytes` bytes when it was the other: false (status 7) when the read fails
   or neither order matches. */
bool kr7200EepromCheckMagic(kel_hal* kh, uint32_t bytes, kr7200ImageOrder* order);
/* The exclusive-or of the 16-bit words the length field covers (at most
   the layout's bytes), as the buffer stands. */
uint16_t kr7200EepromChecksum(const kel_hal* kh, uint32_t bytes, const kr7200ImageOrder* order);
/* Whether the checksum, the major and the minor version let the image be used. */
bool kr7200EepromVersionOk(kel_hal* kh, uint16_t checksum);
/* Exchanges the two bytes of the 16-bit field at off / reverses the four
   bytes of the 32-bit field at off. */
void kr7200EepromSwap16(kel_hal* kh, uint32_t off);
void kr7200EepromSwap32(kel_hal* kh, uint32_t off);

/* Little-endian fields of the image buffer. */
inline uint16_t kr7200_image16(const kel_hal_kr7200* kr, uint32_t off)
{
    return (uint16_t)(kr->kh_image[off] | (kr->kh_image[off + 1] << 8));
}
inline uint32_t kr7200_image32(const kel_hal_kr7200* kr, uint32_t off)
{
    return (uint32_t)kr7200_image16(kr, off) | ((uint32_t)kr7200_image16(kr, off + 2) << 16);
}
inline uint16_t kr7200_image_minor(const kel_hal_kr7200* kr)
{
    return kr7200_image16(kr, KR7200_IMAGE_VERSION_OFFSET) & 0x0FFF;
}

/* ---- the routines every layout shares ---------------------------------------------------- */

/* MHz of a frequency bin is kr7200FbinToFreq (kr7200.h); the other way: */
uint8_t kr7200FreqToFbin(uint16_t mhz, bool is_2ghz);
/* y1 when x1 == x2, else the straight line through (x1, y1), (x2, y2) at x,
   truncated toward zero. */
int16_t kr7200Interpolate(uint16_t x, uint16_t x1, uint16_t x2, int16_t y1, int16_t y2);
/* The list entries around target: true with lower == upper on an exact
   match or outside the list, false with the bracketing pair. */
bool kr7200GetLowerUpperIndex(uint8_t target, const uint8_t* list, uint16_t count, uint16_t* lower,
                              uint16_t* upper);
/* The target powers of the channel: the entry at its frequency, the
   interpolation of the two around it, or the nearest end of the table
   (entry 0 also when the first entry is empty). The output's bin is kept
   when it interpolates. */
void kr7200GetTargetPowers(kel_hal* kh, const kel_hal_chan_entry* chan, const TargetPowerHt* table, uint16_t count,
                           TargetPowerHt* out, uint16_t rates, bool synth_center);
void kr7200GetTargetPowersLeg(kel_hal* kh, const kel_hal_chan_entry* chan, const TargetPowerLegacy* table,
                              uint16_t count, TargetPowerLegacy* out, uint16_t rates, bool ext_center);
