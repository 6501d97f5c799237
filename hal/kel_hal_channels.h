// Channel-list builder and channel lookup: from a country code, the
// regulatory word of the calibration image and the chip's limits, the list
// of channels the adapter may use (kh_channels, sorted), copied out to the
// device layer; and the lookups every later channel operation goes through.
//
// kh_chan_lock (a spin lock, DISPATCH) covers the build from the moment the
// array is rewritten and every lookup; the builder itself runs at PASSIVE or
// DISPATCH and allocates nothing.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"
#include "hal/kel_regdb.h"

/* kh_regdomain: bit 15 marks the low 15 bits as a country code; bit 14 is
   ignored. */
constexpr uint16_t KH_RD_COUNTRY_FLAG = 0x8000;
constexpr uint16_t KH_RD_IGNORED_BIT = 0x4000;
constexpr uint16_t KH_RD_WORLD_0199 = 0x199;

/* kh_regcap bits (calibration image). */
constexpr uint16_t KH_REGCAP_EN_FCC_DFS_HT40 = 0x4;
constexpr uint16_t KH_REGCAP_EN_JAP_HT40 = 0x8;
constexpr uint16_t KH_REGCAP_EN_JAP_DFS_HT40 = 0x10;

/* Capability 51 (regulatory capability word) bits read here. */
constexpr uint32_t KH_REGCAP51_FCC_MIDBAND = 0x40;   // pair 0x3A instead of 0x10 (bit 6)
constexpr uint32_t KH_REGCAP51_MKK_BANDS = 0x380;    // bits 7-9: any MKK band enabled

/* Wireless-mode groups. */
constexpr uint32_t KH_MODES_5GHZ = 0x18643;
constexpr uint32_t KH_MODES_2GHZ = 0x602C;
constexpr uint32_t KH_MODES_HT = 0x1F800;
constexpr uint32_t KH_MODES_HT40 = KH_MODE_11NG_HT40PLUS | KH_MODE_11NG_HT40MINUS | KH_MODE_11NA_HT40PLUS |
                                   KH_MODE_11NA_HT40MINUS;

constexpr uint16_t KH_DEBUG_COUNTRY = 0x1FF;
constexpr uint16_t KH_DEFAULT_COUNTRY = 840;  // an unprogrammed image

/* The regulatory state as the device layer reads it. */
struct kel_hal_regdomain_info {
    uint16_t country_code;   // kh_countrycode
    uint16_t regdomain;      // kh_regdomain as stored
    uint16_t regdomain_5ghz; // unitary domain of the current list
    uint16_t regdomain_2ghz;
    uint16_t is_world;       // 1: no country-code bit and a world SKU
    char iso_name[2];
};

/* ---- the builder and the lookups ------------------------------------------- */

/* Builds the channel list for country cc and the wireless modes in
   mode_select into kh_channels and the caller's array (at most capacity,
   never more than 256), adds the bands' regulatory classes to the caller's
   class list, and writes the count. True when at least one channel was
   built. A rejection (bad country or image domain, no unitary domain)
   returns false with the previous list and regulatory fields untouched. */
bool kel_hal_init_channels(kel_hal* kh, kel_channel* chans, uint32_t capacity, uint32_t* nchans,
                           uint8_t* reg_classes, uint32_t reg_class_capacity, uint32_t* nreg_classes, uint16_t cc,
                           uint32_t mode_select, bool enable_outdoor, bool enable_extended);

/* The entry with the channel's frequency and identity bits (CHANNEL_ALL),
   the current channel tried first; null when none, or when the entry is a
   DFS channel on which interference was found. Takes kh_chan_lock. */
kel_hal_chan_entry* kel_hal_checkchannel(kel_hal* kh, const kel_channel* chan);

/* CTL byte for transmit-power limiting: by channel kind for a world SKU
   without a country, else the entry's (an 11b CTL on an 11g channel reads
   as the 11g one); 255 when the channel is not in the list. */
uint8_t kel_hal_get_ctl(kel_hal* kh, const kel_channel* chan);
/* The entry's antenna maximum, dBi; 0 when not in the list. */
int8_t kel_hal_get_chan_antenna_max(kel_hal* kh, const kel_channel* chan);
/* twice_gain - 2 x antenna maximum as a signed byte, 0 when negative or
   the channel is not in the list. */
uint8_t kel_hal_get_antenna_reduction(kel_hal* kh, const kel_channel* chan, uint8_t twice_gain);
void kel_hal_get_regdomain_info(kel_hal* kh, kel_hal_regdomain_info* out);
/* Wireless modes country cc allows on this chip; 0 when the country or its
   5 GHz domain is not in the tables. */
uint32_t kel_hal_get_wireless_modes(kel_hal* kh, uint16_t cc);
/* A value with bit 15 becomes its country's pair enum (0 for an unknown
   country); other values are returned as given. */
uint16_t kel_hal_regdomain_of_country(kel_hal* kh, uint16_t value);

/* ---- table functions ------------------------------------------------------- */

/* kh_regdomain without the ignored bit 14. */
uint16_t kel_hal_get_eeprom_regdomain(kel_hal* kh);
/* A world SKU: world-family pair (0x60..0x6C) or 0x199. */
bool kel_hal_is_world_sku(uint16_t eeprom_rd);
/* True when capability 51 has any bit of mask. */
bool kel_hal_regcap_bit(kel_hal* kh, uint32_t mask);
bool kel_hal_get_regcap_bit6(kel_hal* kh);
/* The country an image domain stands for; 0 when none. */
uint16_t kel_hal_get_default_country(kel_hal* kh);
bool isEepromValid(kel_hal* kh);
bool isCountryCodeValid(kel_hal* kh, uint16_t cc);
/* The unitary domain of pair `domain` (0: the image's) for the band of
   `band_flags` into *out, with the pair's passive mask and flags applied.
   False, with a message, when the pair or unitary domain is missing or a
   unitary enum was given directly. */
bool getWmRD(kel_hal* kh, uint16_t domain, uint32_t band_flags, kel_reg_domain* out);
/* The chip's modes less those the country does not allow. */
uint32_t kel_hal_country_modes(kel_hal* kh, const kel_reg_country* country, const kel_reg_domain* rd5);
/* Appends a nonzero class not yet in the list at the first zero slot. */
void kel_hal_add_reg_class(uint8_t* list, uint32_t capacity, uint32_t* count, uint8_t reg_class);
/* Frequency difference, else identity-bit difference; 0 for the same channel. */
int kel_hal_chan_compare(const kel_hal_chan_entry* a, const kel_hal_chan_entry* b);
/* Stable insertion sort by kel_hal_chan_compare. */
void kel_hal_sort_channels(kel_hal_chan_entry* entries, uint32_t n);
/* Seeds the entry's noise-floor history with the band's nominal floor. */
void kel_hal_init_nf_history(kel_hal* kh, kel_hal_chan_entry* entry);
