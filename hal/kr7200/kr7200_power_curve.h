// Transmit-power computations the three kr7200 image layouts share: the
// closed-loop power curves (pier intercepts to the PDADC table and gain
// boundaries) and the per-rate target powers under the regulatory, user
// and band-edge limits. One algorithm each; what differs between the
// default, 4k and 7240-type layouts is data (kr7200CurveLayout,
// kr7200RateLayout).
//
// PASSIVE, inside the reset, channel change and transmit-power-limit paths
// the device layer serialises. The work curves are the handle's.
#pragma once

#include <cstdint>

#include "hal/kr7200/kr7200_eeprom.h"

/* ---- closed-loop power curves ----------------------------------------------------------------- */

constexpr uint32_t KR7200_PDADC_ENTRIES = 128;
constexpr uint32_t KR7200_PD_GAINS = 4;

struct kr7200CurveLayout {
    uint16_t record_bytes;      // one pier record of a chain
    uint16_t intercepts;        // per gain
    uint16_t vpd_offset;        // where the VPDs start in a record
    uint16_t gains_used;        // the per-gain loops stop after this many
    bool refuse_more_gains;     // more than gains_used: refused before anything is computed
    bool extend_on_tie;         // extrapolate above the curve when the target index equals the copy limit
    bool copy_last_boundary;    // boundaries past the last gain copy it (else 58)
    bool chip_rules;            // the default layout's rules for the two-chip members
};
extern const kr7200CurveLayout kr7200_curve_default;
extern const kr7200CurveLayout kr7200_curve_4k;
extern const kr7200CurveLayout kr7200_curve_7240;

/* The VPD at power minimum + 2j (quarter dB) for j = 0 .. (max - min) / 2,
   interpolated or extrapolated from the intercepts; true. */
bool kr7200FillVpdTable(uint8_t pwr_min, uint8_t pwr_max, const uint8_t* powers, const uint8_t* vpds, uint16_t count,
                        uint8_t* out);
/* The channel's PDADC table and gain boundaries from one chain's pier
   records. false (nothing usable written) for a gain count of 0, more gains
   than the layout takes, no usable pier, or a power range that is empty or
   needs more than the 64-entry work curve. */
bool kr7200GetGainBoundariesAndPdadcs(kel_hal* kh, const kr7200CurveLayout* layout, const kel_hal_chan_entry* chan,
                                      const uint8_t* piers, const uint8_t* bins, uint16_t pier_count, uint16_t overlap,
                                      int16_t* min_pwr, uint16_t* boundaries, uint8_t* pdadc, uint16_t gains);
bool kr7200EepromDefGetGainBoundariesAndPdadcs(kel_hal* kh, const kel_hal_chan_entry* chan, const uint8_t* piers,
                                               const uint8_t* bins, uint16_t pier_count, uint16_t overlap,
                                               int16_t* min_pwr, uint16_t* boundaries, uint8_t* pdadc, uint16_t gains);
bool kr7200Eep4kGetGainBoundariesAndPdadcs(kel_hal* kh, const kel_hal_chan_entry* chan, const uint8_t* piers,
                                           const uint8_t* bins, uint16_t pier_count, uint16_t overlap,
                                           int16_t* min_pwr, uint16_t* boundaries, uint8_t* pdadc, uint16_t gains);
bool kr7240EepromGetGainBoundariesAndPdadcs(kel_hal* kh, const kel_hal_chan_entry* chan, const uint8_t* piers,
                                            const uint8_t* bins, uint16_t pier_count, uint16_t overlap,
                                            int16_t* min_pwr, uint16_t* boundaries, uint8_t* pdadc, uint16_t gains);

/* ---- per-rate target powers ---------------------------------------------------------------------- */

constexpr uint32_t KR7200_RATE_POWERS = 36;
/* 36 target powers, half dB (layout in the .cpp). */
typedef int16_t kr7200RatePowerArray[KR7200_RATE_POWERS];

/* Image offsets and rules of one layout's per-rate computation. */
struct kr7200RateLayout {
    /* target tables and their entry counts, per band (index 0 5 GHz, 1 2 GHz; 0 count: none) */
    uint16_t cck[2], cck_count[2];
    uint16_t ofdm[2], ofdm_count[2];
    uint16_t ht20[2], ht20_count[2];
    uint16_t ht40[2], ht40_count[2];
    uint16_t ctl_index, ctl_count;
    uint16_t ctl_data, ctl_entry_bytes, ctl_edges, ctl_groups;
    uint16_t antenna_gain[2];    // first antennaGain byte per band
    uint8_t antenna_gains;       // bytes compared (the largest counts)
    bool antenna_gain_signed;
    int8_t two_chain_cut, three_chain_cut;  // scaled power taken off for two and three chains
    bool only_2ghz;              // no target looked up off 2 GHz (the 7240-type layout)
    bool three_chain_edges;      // three chains select the third edge group (else keep the edge value)
};
extern const kr7200RateLayout kr7200_rates_default;
extern const kr7200RateLayout kr7200_rates_4k;
extern const kr7200RateLayout kr7200_rates_7240;

/* The band-edge power at the frequency over n edges: the edge's power on
   it, the lower edge's between two only with a flag bit, 63 otherwise. */
uint16_t kr7200GetMaxEdgePower(uint16_t freq, const CtlEdge* edges, uint32_t n, bool is_2ghz);
uint16_t kr7200EepromDefGetMaxEdgePower(uint16_t freq, const CtlEdge* edges, bool is_2ghz);
uint16_t kr7200Eep4kGetMaxEdgePower(uint16_t freq, const CtlEdge* edges, bool is_2ghz);

/* Fills the rate power array: false (array untouched) when the chain mask,
   or the handle's transmit chain mask for 0, selects no chain. */
bool kr7200SetPowerPerRateTable(kel_hal* kh, const kr7200RateLayout* layout, const kel_hal_chan_entry* chan,
                                int16_t* powers, uint16_t ctl, uint16_t ant_reduction, uint16_t reg_max,
                                uint16_t limit, uint8_t chainmask);
bool kr7200EepromDefSetPowerPerRateTable(kel_hal* kh, const kel_hal_chan_entry* chan, int16_t* powers, uint16_t ctl,
                                         uint16_t ant_reduction, uint16_t reg_max, uint16_t limit, uint8_t chainmask);
bool kr7200Eep4kSetPowerPerRateTable(kel_hal* kh, const kel_hal_chan_entry* chan, int16_t* powers, uint16_t ctl,
                                     uint16_t ant_reduction, uint16_t reg_max, uint16_t limit, uint8_t chainmask);
bool kr7240EepromSetPowerPerRateTable(kel_hal* kh, const kel_hal_chan_entry* chan, int16_t* powers, uint16_t ctl,
                                      uint16_t ant_reduction, uint16_t reg_max, uint16_t limit, uint8_t chainmask);

/* ---- open-loop piers ------------------------------------------------------------------------------- */

/* The piers around the channel's synthesiser centre among the bins before
   the first empty one: true when it is on pier lo (or clamped to it). */
bool kr7200OpenLoopPiers(kel_hal* kh, const kel_hal_chan_entry* chan, const uint8_t* bins, uint16_t count,
                         uint16_t* lo, uint16_t* hi);

/* ---- power-calibration registers every layout writes ------------------------------------------------ */

/* 0xA258: the number of power-detector gains (bits 14-15, less one) and the
   first three gains (bits 16-21). */
void kr7200WritePdGains(kel_hal* kh, uint16_t num, const uint16_t* gains);
/* A chain's PDADC table into 0xA280 + its offset, four entries a word. */
void kr7200WritePdadcTable(kel_hal* kh, uint32_t chain_offset, const uint8_t* pdadc);
/* The gains whose bits the mask sets, bit 3 first, at most max of them:
   their count. */
uint16_t kr7200PdGainsFromMask(uint8_t mask, uint16_t max, uint16_t* gains);
/* Moves the PDADC table down by shift entries (at most 128), the entries
   left at the top taking the value the first one moved out held. */
void kr7200ShiftPdadcTable(uint8_t* pdadc, uint32_t shift);
/* The power-per-rate registers of the single-chip layouts from the rate
   array: the CCK registers when cck, the HT40 ones on an HT40 channel
   (0xA3CC and 0xA3D0 raised by ht40_inc). */
void kr7200WriteSingleChipRatePowers(kel_hal* kh, const int16_t* a, bool cck, bool ht40, int16_t ht40_inc);
/* Four 6-bit powers of the rate array at bits 0, 8, 16 and 24, each lowered
   by its drop: one power-per-rate register. */
uint32_t kr7200PackRatePowers(const int16_t* a, const uint8_t (&idx)[4], const int16_t (&drop)[4]);

