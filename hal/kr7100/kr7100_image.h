// The kr7100 family's names for the calibration-image values the common
// parser keeps by position (kel_hal_legacy_eeprom): the board values, noise
// floor thresholds, RF bank values, power maxima and CCK deltas the reset,
// calibration, radio and transmit-power code use.
//
// Each name sits on the parsed field of its width and mode:
//   per mode (0 11a, 1 11b, 2 11g):
//     noiseFloorThresh  pair3_lo (the only signed one)    xpdGainMask  xpdMask
//     rfXpdFlag         status_bit0                       bv9844       blk_hi7
//     bv9848            blk_mid6                          rfB7Value    split_6bit
//     bvA20c            spec_6bit                         bv9924       ext_7bit
//     bv9834hi/lo       pair1_hi/lo                       bv9850hi/lo  pair2_hi/lo
//     bv9828            blk_byte                          bv9910       pair3_hi
//     bv9864            status_hi8
//   by band (0 5 GHz, 1 2 GHz), the image's version 0x5000 fields:
//     bvTurbo9844 a/g_v5_7bit  bvTurbo9848 a/g_v5_split  bvTurboA20c a/g_v5_6bit
//     bvTurbo9850lo/hi a/g_v5_byte1/2
//   iqCalDefaultI/Q     a_split_b8_13 / a_split_b3_7 (5 GHz), g_spec4_b5_10 / g_spec4_b0_4 (2 GHz)
//   antenna-gain maxima word1_high (5 GHz), word1_low (2 GHz), signed
//   rf5gA/rf5gB         per 5 GHz sub-band, the eight 3-bit values of the 11a block
//                       in stream order: (a_blk5_hi3, a_blk5_mid3), (a_blk5_lo3,
//                       a_blk5_3bit[0]), (a_blk5_3bit[1], [2]), ([3], [4])
//   rf2gA/rf2gB         b/g_blk5_hi3, b/g_blk5_lo3;  rf2gC/rf2gD  b/g_ext_lo3, b/g_ext_hi3
//   rf5gFlagA/B         layout_b13, layout_b12
//   turbo maxima        a_ext_6bit (5 GHz), g_spec_hi6 (2 GHz)
//   extended range      header_value (5 GHz), g_spec_lo7 (2 GHz)
//   CCK-to-OFDM delta   g_split_byte;  channel-14 filter delta  g_spec5_byte;
//   cckOfdmGainDelta    g_split_hi5
//   spurChans           v5003_pairs (5 GHz value, 2 GHz value)
#pragma once

#include <cstdint>

#include "hal/kel_hal_legacy_eeprom.h"

constexpr uint16_t KR7100_POWER_MAP_PCDAC = 0;   // kr7110 basic layout
constexpr uint16_t KR7100_POWER_MAP_EXPN = 1;    // kr7120 expanded layout
constexpr uint16_t KR7100_POWER_MAP_PDADC = 2;   // kr7130/kr7140/kr7150 detector layout

/* The family's entries into the parsed image, by the family's names. */
namespace kr7100Ee {

inline uint16_t powerMapType(const kel_hal_legacy_eeprom& ee) { return ee.power_layout; }

/* ---- per mode (0 11a, 1 11b, 2 11g) ---- */
inline int16_t noiseFloorThresh(const kel_hal_legacy_eeprom& ee, uint32_t m) { return ee.pair3_lo[m]; }
inline uint16_t xpdGainMask(const kel_hal_legacy_eeprom& ee, uint32_t m) { return ee.xpdMask[m]; }
inline uint16_t rfXpdFlag(const kel_hal_legacy_eeprom& ee, uint32_t m) { return ee.status_bit0[m]; }
inline uint16_t rfB7Value(const kel_hal_legacy_eeprom& ee, uint32_t m) { return ee.split_6bit[m]; }
inline uint16_t bv9910(const kel_hal_legacy_eeprom& ee, uint32_t m) { return ee.pair3_hi[m]; }
inline uint16_t bv9844(const kel_hal_legacy_eeprom& ee, uint32_t m) { return ee.blk_hi7[m]; }
inline uint8_t bv9850lo(const kel_hal_legacy_eeprom& ee, uint32_t m) { return (uint8_t)ee.pair2_lo[m]; }
inline uint8_t bv9850hi(const kel_hal_legacy_eeprom& ee, uint32_t m) { return (uint8_t)ee.pair2_hi[m]; }
inline uint16_t bv9848(const kel_hal_legacy_eeprom& ee, uint32_t m) { return ee.blk_mid6[m]; }
inline uint16_t bv9834hi(const kel_hal_legacy_eeprom& ee, uint32_t m) { return ee.pair1_hi[m]; }
inline uint16_t bv9834lo(const kel_hal_legacy_eeprom& ee, uint32_t m) { return ee.pair1_lo[m]; }
inline uint16_t bv9828(const kel_hal_legacy_eeprom& ee, uint32_t m) { return ee.blk_byte[m]; }
inline uint16_t bv9864(const kel_hal_legacy_eeprom& ee, uint32_t m) { return ee.status_hi8[m]; }
inline uint16_t bv9924(const kel_hal_legacy_eeprom& ee, uint32_t m) { return ee.ext_7bit[m]; }
inline uint16_t bvA20c(const kel_hal_legacy_eeprom& ee, uint32_t m) { return ee.spec_6bit[m]; }

/* ---- by band (0 5 GHz, 1 2 GHz) ---- */
inline uint16_t bvTurbo9844(const kel_hal_legacy_eeprom& ee, uint32_t b) { return b ? ee.g_v5_7bit : ee.a_v5_7bit; }
inline uint16_t bvTurbo9848(const kel_hal_legacy_eeprom& ee, uint32_t b) { return b ? ee.g_v5_split : ee.a_v5_split; }
inline uint16_t bvTurboA20c(const kel_hal_legacy_eeprom& ee, uint32_t b) { return b ? ee.g_v5_6bit : ee.a_v5_6bit; }
inline uint8_t bvTurbo9850lo(const kel_hal_legacy_eeprom& ee, uint32_t b) { return b ? ee.g_v5_byte1 : ee.a_v5_byte1; }
inline uint8_t bvTurbo9850hi(const kel_hal_legacy_eeprom& ee, uint32_t b) { return b ? ee.g_v5_byte2 : ee.a_v5_byte2; }
inline uint16_t iqCalDefaultI(const kel_hal_legacy_eeprom& ee, uint32_t b) { return b ? ee.g_spec4_b5_10 : ee.a_split_b8_13; }
inline uint16_t iqCalDefaultQ(const kel_hal_legacy_eeprom& ee, uint32_t b) { return b ? ee.g_spec4_b0_4 : ee.a_split_b3_7; }
inline int8_t antennaGainMax(const kel_hal_legacy_eeprom& ee, uint32_t b)
{
    return (int8_t)(b ? ee.word1_low : ee.word1_high);
}
inline uint16_t turboMaxPower(const kel_hal_legacy_eeprom& ee, uint32_t b) { return b ? ee.g_spec_hi6 : ee.a_ext_6bit; }
inline uint16_t xrMaxPower(const kel_hal_legacy_eeprom& ee, uint32_t b) { return b ? ee.g_spec_lo7 : ee.header_value; }
/* Spur list entry i (0x8000 ends it). */
inline uint16_t spurChans(const kel_hal_legacy_eeprom& ee, uint32_t i, uint32_t b) { return ee.v5003_pairs[i][b]; }

/* ---- RF bank values ---- */
/* 5 GHz sub-band of a frequency: 0 for 4001-5259 (and below 4001, where
   both values read 0), 1 for 5260-5499, 2 for 5500-5724, 3 from 5725. */
inline uint16_t rf5g(const kel_hal_legacy_eeprom& ee, uint32_t sub_band, bool b_value)
{
    const uint16_t v[8] = {ee.a_blk5_hi3,     ee.a_blk5_mid3,    ee.a_blk5_lo3,     ee.a_blk5_3bit[0],
                           ee.a_blk5_3bit[1], ee.a_blk5_3bit[2], ee.a_blk5_3bit[3], ee.a_blk5_3bit[4]};
    return sub_band < 4 ? v[2 * sub_band + (b_value ? 1 : 0)] : 0;
}
inline uint16_t rf5gA(const kel_hal_legacy_eeprom& ee, uint32_t sb) { return rf5g(ee, sb, false); }
inline uint16_t rf5gB(const kel_hal_legacy_eeprom& ee, uint32_t sb) { return rf5g(ee, sb, true); }
/* 2 GHz values: g false for 11b, true for 11g. */
inline uint16_t rf2gA(const kel_hal_legacy_eeprom& ee, bool g) { return g ? ee.g_blk5_hi3 : ee.b_blk5_hi3; }
inline uint16_t rf2gB(const kel_hal_legacy_eeprom& ee, bool g) { return g ? ee.g_blk5_lo3 : ee.b_blk5_lo3; }
inline uint16_t rf2gC(const kel_hal_legacy_eeprom& ee, bool g) { return g ? ee.g_ext_lo3 : ee.b_ext_lo3; }
inline uint16_t rf2gD(const kel_hal_legacy_eeprom& ee, bool g) { return g ? ee.g_ext_hi3 : ee.b_ext_hi3; }
inline uint16_t rf5gFlagA(const kel_hal_legacy_eeprom& ee) { return (uint16_t)ee.layout_b13; }
inline uint16_t rf5gFlagB(const kel_hal_legacy_eeprom& ee) { return (uint16_t)ee.layout_b12; }

/* ---- CCK deltas (11g) ---- */
inline uint8_t cckOfdmDelta(const kel_hal_legacy_eeprom& ee) { return ee.g_split_byte; }
inline uint16_t ch14FilterDelta(const kel_hal_legacy_eeprom& ee) { return ee.g_spec5_byte; }
inline uint16_t cckOfdmGainDelta(const kel_hal_legacy_eeprom& ee) { return ee.g_split_hi5; }

}  // namespace kr7100Ee
