// Arithmetic every chip family and the device layer share: frame air time at
// a rate, rate-table set-up, the MAC clock of the current channel with the
// microsecond/clock conversions, the mode indexes that select rows of the
// clock and noise-floor tables, the nominal noise floor of a channel, the
// IEEE channel number of a frequency and a bit reversal for radio banks.
//
// Nothing here allocates or takes a lock except kel_hal_get_chan_noise, which
// looks the channel up under kh_chan_lock (DISPATCH or below).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/kel_hal.h"

/* Phy kinds of a rate-table entry. */
constexpr uint8_t KH_PHY_CCK = 0;
constexpr uint8_t KH_PHY_OFDM = 2;
constexpr uint8_t KH_PHY_TURBO = 3;
constexpr uint8_t KH_PHY_HT = 4;

constexpr uint32_t KH_MAX_RATES = 36;        // entries of one rate table
constexpr uint8_t KH_RATE_INDEX_NONE = 0xFF; // rate_code_to_index: no entry

/* One rate of a rate table (16 bytes). */
struct kel_hal_rate_entry {
    uint8_t valid;            // family flag byte; the common code does not read it
    uint8_t phy;              // KH_PHY_*
    uint32_t rate_kbps;
    uint8_t rate_code;        // hardware rate code
    uint8_t short_preamble;   // ORed into rate_code for the short-preamble variant, 0 for none
    uint8_t dot11_rate;       // 802.11 rate value (bit 7 basic)
    uint8_t control_rate;     // index of the entry the acknowledgement goes at
    uint16_t lp_ack_duration; // us, long preamble; kel_hal_setup_rate_table
    uint16_t sp_ack_duration; // us, short preamble; kel_hal_setup_rate_table
};
static_assert(sizeof(kel_hal_rate_entry) == 16, "a rate entry is 16 bytes");
static_assert(offsetof(kel_hal_rate_entry, rate_kbps) == 4);
static_assert(offsetof(kel_hal_rate_entry, lp_ack_duration) == 12);

/* A wireless mode's rate table, owned by its chip family (slot 0). */
struct kel_hal_rate_table {
    uint32_t rate_count;                 // valid entries in info
    uint8_t rate_code_to_index[256];     // KH_RATE_INDEX_NONE for none; kel_hal_setup_rate_table
    kel_hal_rate_entry info[KH_MAX_RATES];
};
static_assert(offsetof(kel_hal_rate_table, info) == 260);

/* Timing values of a channel's mode (kel_hal_get_mode_timing). */
struct kel_hal_mode_timing {
    uint32_t clock_mhz;       // MAC clock of the mode
    int16_t nominal_nf;       // nominal noise floor, dBm
    uint32_t cca_threshold;   // slot 185
};

/* Base mode indexes (rows of the clock and noise-floor tables). */
constexpr uint32_t KH_MODE_INDEX_11A = 0;
constexpr uint32_t KH_MODE_INDEX_TURBO = 1;
constexpr uint32_t KH_MODE_INDEX_11B = 2;
constexpr uint32_t KH_MODE_INDEX_11G = 3;
constexpr uint32_t KH_MODE_INDEX_108G = 4;
constexpr uint32_t KH_MODE_INDEX_XMODE = 5;
constexpr uint32_t KH_MODE_INDEX_HT_5GHZ = 6;
constexpr uint32_t KH_MODE_INDEX_HT_2GHZ = 7;

/* Mode indexes of a channel: 0..5 (base) and 0..7 (HT rows apart). Both
   record kinds carry the same frequency and flags. */
uint32_t kel_hal_chan_to_mode_index(kel_hal* kh, const kel_channel* chan);
uint32_t kel_hal_chan_to_mode_index(kel_hal* kh, const kel_hal_chan_entry* chan);
uint32_t kel_hal_chan_to_ht_mode_index(kel_hal* kh, const kel_channel* chan);
uint32_t kel_hal_chan_to_ht_mode_index(kel_hal* kh, const kel_hal_chan_entry* chan);
/* One KH_MODE_* bit for the channel; a null channel gives KH_MODE_11NG_HT20. */
uint32_t kel_hal_chan_to_wireless_mode(kel_hal* kh, const kel_channel* chan);
uint32_t kel_hal_chan_to_wireless_mode(kel_hal* kh, const kel_hal_chan_entry* chan);

/* MAC clock of the current channel, MHz (doubled on HT40). Meant for use
   after the first reset; before one it answers the no-channel clock, 44. */
uint32_t kel_hal_get_mac_clock(kel_hal* kh);
/* Microseconds <-> MAC clocks at the current channel's clock (44 MHz
   without one); clocks are halved / quartered on half- / quarter-rate
   channels, the reverse conversion is not adjusted. */
uint32_t kel_hal_usec_to_clks(kel_hal* kh, uint32_t usec);
uint32_t kel_hal_clks_to_usec(kel_hal* kh, uint32_t clks);
/* Fills the record for the channel's mode: 1, or 0 when the mode has no
   row or the family has no CCA-threshold slot (record untouched). */
uint32_t kel_hal_get_mode_timing(kel_hal* kh, const kel_channel* chan, kel_hal_mode_timing* out);
/* Slot 128 of every family: the entry's measured noise floor, else the
   mode's nominal one plus the family's adjustment (slot 253); 0 for a
   channel not in the list. Takes kh_chan_lock. */
int16_t kel_hal_get_chan_noise(kel_hal* kh, const kel_channel* chan);

/* True on a public-safety SKU (4.9 GHz channels numbered in 0.5 MHz steps). */
bool kel_hal_is_public_safety_sku(kel_hal* kh);
/* IEEE channel number of a frequency; negative below 2407 MHz. */
int kel_hal_freq_to_ieee_chan(kel_hal* kh, uint32_t mhz, uint32_t flags);

/* Air time of a frame of len bytes at rate index rix, us (truncated to 16
   bits). 0 for a 0 kbit/s rate, an unknown phy, a rate index outside the
   table and a rate too slow to carry a bit per symbol, the last three with
   a message. Transmit path: no lock, no allocation. */
uint16_t kel_hal_computetxtime(kel_hal* kh, const kel_hal_rate_table* rt, uint32_t len, uint16_t rix,
                               bool short_preamble);
/* Fills the code-to-index map and the acknowledgement durations once: a
   table whose map entry 0 is nonzero is taken as already set up. */
void kel_hal_setup_rate_table(kel_hal* kh, kel_hal_rate_table* rt);

/* The low n bits of value in reverse order; bits above n are dropped. */
uint32_t kel_hal_reverse_bits(uint32_t value, uint32_t n);
