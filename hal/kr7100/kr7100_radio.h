// Radio backends of the kr7100 family (kr7110, kr7120, kr7130, kr7140,
// kr7150): the eight operations each radio's attach installs in the state
// block, through which reset, calibration and transmit power reach the radio;
// the radios' register tables and bank layouts; channel, RF bank and power
// table programming.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

struct kr7100_rf_backend {
    void (*detach)(kel_hal* kh);
    /* Writes the radio's register tables (modes column, frequency column);
       returns the running write count. */
    uint32_t (*writeRegs)(kel_hal* kh, uint32_t modes_index, uint32_t freq_index, uint32_t writes);
    uint32_t* (*getRfBank)(kel_hal* kh, uint32_t bank);
    bool (*setChannel)(kel_hal* kh, kel_hal_chan_entry* chan);
    bool (*setRfRegs)(kel_hal* kh, kel_hal_chan_entry* chan, uint32_t modes_index, uint16_t* xpd_gains);
    bool (*setPowerTable)(kel_hal* kh, int16_t* lowest, int16_t* highest, kel_hal_chan_entry* chan,
                            uint16_t* xpd_gains);
    bool (*getChipPowerLimits)(kel_hal* kh, kel_channel* chans, uint32_t nchans);
    int16_t (*getNfAdjust)(kel_hal* kh, const kel_hal_chan_entry* chan);
};

/* The radios, in the order of their tables. */
enum kr7100_radio_id : uint32_t { KR7110 = 0, KR7120, KR7130, KR7140, KR7150, KR7100_RADIOS };

constexpr uint32_t KR7100_RF_BANKS = 8;
constexpr uint32_t KR7100_MODES = 5;              // 11a, turbo A, 11b, 11g, 108g (modes index 1-5)
constexpr uint32_t KR7100_BB_GAIN_ROWS = 64;      // 0x9A00-0x9AFC
constexpr uint32_t KR7100_RF_BANK_DATA = 0x989C;  // every bank word but a bank's last

/* A bank's last word goes to its own register. */
constexpr uint32_t kr7100RfBankLastReg(uint32_t bank) { return 0x98E0 + 4 * bank; }

struct kr7100_ini_pair {
    uint32_t reg, val;
};
struct kr7100_ini_modes {
    uint32_t reg;
    uint32_t val[KR7100_MODES];   // by modes index 1-5
};
struct kr7100_ini_gain {
    uint32_t reg;
    uint32_t val[2];              // by frequency index 1 (5 GHz), 2 (2 GHz)
};

/* A radio's constant data: its INI tables, the bank layout of its shadow
   words and its bank tables (one row per bank word, register then one value
   per mode; bank 1 holds one value, in the first column). */
struct kr7100_radio_ini {
    const char* name;
    const kr7100_ini_modes* modes;
    uint32_t n_modes;
    const kr7100_ini_pair* common;
    uint32_t n_common;
    const kr7100_ini_gain* gain;          // KR7100_BB_GAIN_ROWS rows
    uint32_t bank_words;                  // the shadow block
    uint32_t bank_first[KR7100_RF_BANKS]; // first shadow word of each bank
    uint32_t bank_count[KR7100_RF_BANKS]; // 0: the radio has no such bank
    const kr7100_ini_modes* bank_rows[KR7100_RF_BANKS];
    const kr7100_ini_modes* bank6_alt;    // kr7150 on MAC 15: bank 6's second register column
    uint32_t power_entries;               // power-control table: 64 PCDAC or 128 PDADC entries
    uint32_t scratch_bytes;               // power-curve scratch (0: none)
};

const kr7100_radio_ini* kr7100RadioIni(uint32_t radio);

/* Allocate the radio's buffers and fill the backend: true, or false with
   the status (2 when an allocation fails); the backend's detach is in place
   before the first allocation, so the family detach frees what a failed
   attach took. PASSIVE. */
bool kr7110RfAttach(kel_hal* kh, uint32_t* status);
bool kr7120RfAttach(kel_hal* kh, uint32_t* status);
bool kr7130RfAttach(kel_hal* kh, uint32_t* status);
bool kr7140RfAttach(kel_hal* kh, uint32_t* status);
bool kr7150RfAttach(kel_hal* kh, uint32_t* status);

/* Detach: frees the bank block, the power table and (not kr7110) the
   scratch area that are allocated, clearing each pointer. */
void kr7110RfDetach(kel_hal* kh);
void kr7100RfDetach(kel_hal* kh);

/* ---- register loading (writeRegs) and banks ---------------------------------- */
uint32_t kr7110WriteRegs(kel_hal* kh, uint32_t modes_index, uint32_t freq_index, uint32_t n);
uint32_t kr7120WriteRegs(kel_hal* kh, uint32_t modes_index, uint32_t freq_index, uint32_t n);
uint32_t kr7130WriteRegs(kel_hal* kh, uint32_t modes_index, uint32_t freq_index, uint32_t n);
uint32_t kr7140WriteRegs(kel_hal* kh, uint32_t modes_index, uint32_t freq_index, uint32_t n);
uint32_t kr7150WriteRegs(kel_hal* kh, uint32_t modes_index, uint32_t freq_index, uint32_t n);
/* A bank's shadow words, or null for a bank the radio does not have; the
   kr7110 reaches the shared lookup through its own entry. */
uint32_t* kr7100GetRfBank(kel_hal* kh, uint32_t bank);
uint32_t* kr7110GetRfBank(kel_hal* kh, uint32_t bank);
int16_t kr7110GetNfAdjust(kel_hal* kh, const kel_hal_chan_entry* chan);

/* ---- channel programming ---------------------------------------------------------- */
bool kr7110SetChannel(kel_hal* kh, kel_hal_chan_entry* chan);
bool kr7120SetChannel(kel_hal* kh, kel_hal_chan_entry* chan);
bool kr7130SetChannel(kel_hal* kh, kel_hal_chan_entry* chan);
bool kr7140SetChannel(kel_hal* kh, kel_hal_chan_entry* chan);
bool kr7150SetChannel(kel_hal* kh, kel_hal_chan_entry* chan);

/* ---- RF bank programming ----------------------------------------------------------- */
bool kr7110SetRfRegs(kel_hal* kh, kel_hal_chan_entry* chan, uint32_t modes_index, uint16_t* xpd_gains);
bool kr7120SetRfRegs(kel_hal* kh, kel_hal_chan_entry* chan, uint32_t modes_index, uint16_t* xpd_gains);
bool kr7130SetRfRegs(kel_hal* kh, kel_hal_chan_entry* chan, uint32_t modes_index, uint16_t* xpd_gains);
bool kr7140SetRfRegs(kel_hal* kh, kel_hal_chan_entry* chan, uint32_t modes_index, uint16_t* xpd_gains);
bool kr7150SetRfRegs(kel_hal* kh, kel_hal_chan_entry* chan, uint32_t modes_index, uint16_t* xpd_gains);

/* ---- power tables -------------------------------------------------------------------- */
bool kr7110SetPowerTable(kel_hal* kh, int16_t* lowest, int16_t* highest, kel_hal_chan_entry* chan,
                         uint16_t* xpd_gains);
bool kr7120SetPowerTable(kel_hal* kh, int16_t* lowest, int16_t* highest, kel_hal_chan_entry* chan,
                         uint16_t* xpd_gains);
bool kr7130SetPowerTable(kel_hal* kh, int16_t* lowest, int16_t* highest, kel_hal_chan_entry* chan,
                         uint16_t* xpd_gains);
bool kr7140SetPowerTable(kel_hal* kh, int16_t* lowest, int16_t* highest, kel_hal_chan_entry* chan,
                         uint16_t* xpd_gains);
bool kr7150SetPowerTable(kel_hal* kh, int16_t* lowest, int16_t* highest, kel_hal_chan_entry* chan,
                         uint16_t* xpd_gains);
/* Each radio's PDADC table and gain boundaries for a frequency from a
   detector data set (the shared builder, kr7100PdadcTable). */
bool kr7130getGainBoundariesAndPdadcsForPowers(kel_hal* kh, uint16_t freq, uint32_t mode, int32_t overlap,
                                               int16_t* minimum, uint16_t* boundaries, uint16_t* xpd_gains,
                                               uint8_t* table);
bool kr7140GainBoundariesAndPdadcs(kel_hal* kh, uint16_t freq, uint32_t mode, int32_t overlap, int16_t* minimum,
                                   uint16_t* boundaries, uint16_t* xpd_gains, uint8_t* table);
bool kr7150GainBoundariesAndPdadcs(kel_hal* kh, uint16_t freq, uint32_t mode, int32_t overlap, int16_t* minimum,
                                   uint16_t* boundaries, uint16_t* xpd_gains, uint8_t* table);
/* One gain's detector curve from the minimum to the maximum power (half dB):
   the kr7140's entry into the shared routine; false with fewer than 2 points. */
bool kr7140FillVpdCurve(int32_t min_pwr, int32_t max_pwr, const int16_t* powers, const uint16_t* readings,
                        uint32_t n, int16_t* curve);
/* A channel's maximum and minimum power (half dB) from the detector records;
   false without data for its band. */
bool kr7130ChannelPowerLimits(kel_hal* kh, const kel_channel& c, int8_t* maximum, int8_t* minimum);
bool kr7140ChannelPowerLimits(kel_hal* kh, const kel_channel& c, int8_t* maximum, int8_t* minimum);
bool kr7110GetChipPowerLimits(kel_hal* kh, kel_channel* chans, uint32_t nchans);
bool kr7120GetChipPowerLimits(kel_hal* kh, kel_channel* chans, uint32_t nchans);
bool kr7130GetChipPowerLimits(kel_hal* kh, kel_channel* chans, uint32_t nchans);
bool kr7140GetChipPowerLimits(kel_hal* kh, kel_channel* chans, uint32_t nchans);

/* Shared arithmetic of the power code. */
/* Lower and upper neighbours of a frequency in an ascending list (x 100, tolerance 10). */
void kr7100BracketFrequency(uint16_t freq, const uint16_t* list, uint32_t count, uint16_t* lower, uint16_t* upper);
int16_t kr7100InterpolatePercent(uint16_t x, uint16_t x_lo, uint16_t x_hi, int16_t y_lo, int16_t y_hi);
/* Indices around a value in an ascending list. */
void kr7100BracketIndex(int32_t value, const int32_t* list, uint32_t count, uint32_t* lower, uint32_t* upper);
int32_t kr7100InterpolateLinear(int32_t x, int32_t x_lo, int32_t x_hi, int32_t y_lo, int32_t y_hi);
/* One gain's power-per-PCDAC curve: false with fewer than 2 points. */
bool getFullPwrTable(kel_hal* kh, uint32_t n, const uint16_t* pcdacs, const int16_t* powers, int16_t cap,
                     int16_t* out64);
/* Linear between two channels' values, truncated to 8 bits. */
int8_t kr7100InterpolateChannel8(int32_t f, int32_t f_lo, int32_t f_hi, int32_t v_lo, int32_t v_hi);
/* Every channel's limits by limits(); the failures printed and reported false. */
bool kr7100ReportPowerLimits(kel_hal* kh, kel_channel* chans, uint32_t nchans,
                             bool (*limits)(kel_hal*, const kel_channel&, int8_t*, int8_t*));
/* PDADC table and gain boundaries for a frequency from a detector data set. */
bool kr7100PdadcTable(kel_hal* kh, uint32_t radio, uint16_t freq, uint32_t mode, int32_t overlap, int16_t* minimum,
                      uint16_t* boundaries, uint16_t* xpd_gains, uint8_t* table);
