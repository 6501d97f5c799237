// AMP_ASSOC of the links and the channel choice: the blocks the PAL builds
// for the host, the remote ones it stores, the preferred channel lists with
// their regulatory classes, and the physical link's channel taken from the
// local and the remote lists. All on the PAL worker.
#pragma once

#include "pal/pal_types.h"

// TLV types of an AMP_ASSOC.
constexpr uint8_t PAL_TLV_MAC_ADDRESS = 1;
constexpr uint8_t PAL_TLV_PREFERRED_CHANNELS = 2;
constexpr uint8_t PAL_TLV_PAL_CAPABILITIES = 4;
constexpr uint8_t PAL_TLV_PAL_VERSION = 5;
constexpr uint32_t PAL_TLV_HEADER = 3;   // type, 16-bit little-endian length

// Preferred channel list: a 3-byte country, then triplets.
constexpr uint8_t PAL_REG_EXTENSION_ID = 201;   // first byte of a regulatory triplet
constexpr uint8_t PAL_REGCLASS_DEFAULT = 254;   // with domain code 0xFF: channels 1-11
constexpr uint32_t PAL_PCL_MAX = 248;           // list buffer of the PAL
constexpr uint32_t PAL_PCL_DEFAULT_LENGTH = 6;  // "XXX", 201, 254, 0

// Regulatory domain codes (the 2.4 GHz group the 802.11 side reports).
constexpr uint8_t PAL_DOMAIN_US = 16;
constexpr uint8_t PAL_DOMAIN_EU = 48;
constexpr uint8_t PAL_DOMAIN_JP = 64;
constexpr uint8_t PAL_DOMAIN_NONE = 0xFF;

// One Command Complete carries at most this much of an AMP_ASSOC.
constexpr uint32_t PAL_AMP_ASSOC_FRAGMENT = 248;

constexpr uint32_t PAL_REGCLASS_MAX_CHANNELS = 13;
constexpr uint32_t PAL_CHANNEL_LIST_MAX = 64;

struct PAL_TLV {
    uint8_t type;
    uint16_t length;
    const uint8_t* value;   // inside the block searched
};

// (channel, regulatory class) as the expansion and the matching keep them.
struct PAL_CHANNEL_ENTRY {
    uint8_t channel;
    uint8_t regclass;
};

struct PAL_CHANNEL_LIST {
    PAL_CHANNEL_ENTRY entries[PAL_CHANNEL_LIST_MAX];
    uint32_t count;
};

// Working space of one channel choice: each side's lists by band, and the
// common channels found.
struct PAL_CHANNEL_SCRATCH {
    PAL_CHANNEL_LIST local_24, local_5;
    PAL_CHANNEL_LIST remote_24, remote_5;
    PAL_CHANNEL_LIST common;
};

// Writes a TLV at pos; the position after it.
uint8_t* pal_tlv_put(uint8_t* pos, uint8_t type, uint16_t length, const uint8_t* value);
// The first TLV of that type within block_length bytes (and the 672-byte
// buffer). A TLV whose value would run past the block is absent, as is every
// TLV after it. True when found.
bool pal_tlv_find(const uint8_t* block, uint8_t type, PAL_TLV* out, uint32_t block_length);

// The default list into buffer (capacity in *length, at least 6); *length = 6.
void pal_pcl_default(uint8_t* buffer, uint32_t* length);
// Completes a bare country at the start of buffer with the 2.4 GHz class of
// the country's domain (asked of the 802.11 side, stored in the link), or
// replaces it by the default list; *length = 6 (capacity in, at least 6).
void pal_pcl_from_country(PAL_PHYS_LINK* link, uint8_t* buffer, uint32_t* length);

// Builds the link's AMP_ASSOC: TLVs 1 (local address), 2 (the list), 5, 4.
// A list of 3 bytes or fewer is completed from its country; its first three
// bytes become the local country. A list too long for one Command Complete
// is cut at a triplet.
void pal_build_amp_assoc(PAL_CONTEXT* context, PAL_PHYS_LINK* link, uint32_t list_length, const uint8_t* list);
// The same with the list the 802.11 side reported (country, triplets).
void pal_build_amp_assoc_from_data(PAL_CONTEXT* context, PAL_PHYS_LINK* link, const uint8_t* data,
                                   uint32_t length);
// The same with the default list.
void pal_build_amp_assoc_default(PAL_CONTEXT* context, PAL_PHYS_LINK* link);

// The channels of a regulatory class of a domain into out (13 bytes); their
// number, 0 for a pair not known.
uint32_t pal_regclass_channels(uint8_t out[PAL_REGCLASS_MAX_CHANNELS], uint8_t domain, uint8_t regclass);
// True when the PAL has the regulatory classes of the domain code (US,
// Europe, Japan, none): the channels of a band in another are not offered.
bool pal_country_ok(uint8_t domain);
// True when the triplet after the one at offset is a sub-band triplet.
bool pal_pcl_next_is_subband(const uint8_t* list, uint32_t length, uint32_t offset);
// True unless (the country's first two characters, class) is announced with
// the real country.
bool pal_country_unlisted(const char* country, uint8_t regclass);
// Expands a list (at least 6 bytes) with its domain code into a 2.4 GHz list
// (channels up to 14) and a 5 GHz list.
void pal_pcl_expand(const uint8_t* list, uint32_t length, uint8_t domain, PAL_CHANNEL_LIST* band_24,
                    PAL_CHANNEL_LIST* band_5);
// Local against remote: the preferred channel when common, else the first
// common channel in local order, else channel 0 class 0. Uses common as
// its record.
PAL_CHANNEL_ENTRY pal_channel_match(const PAL_CHANNEL_LIST* local, const PAL_CHANNEL_LIST* remote,
                                    uint32_t preferred, PAL_CHANNEL_LIST* common);
// The choice from both links' preferred channel lists (their domain codes
// already stored): 5 GHz first. Entry: four zero bytes, channel, class.
// False when a side has no usable list.
bool pal_channel_choose(PAL_CHANNEL_SCRATCH* scratch, PAL_PHYS_LINK* local, PAL_PHYS_LINK* link, uint8_t entry[6]);
// Clears the link's channel choice, asks the 802.11 side for both
// countries' domain codes and chooses. The chosen channel, 0 for none.
uint8_t pal_select_channel(PAL_CHANNEL_SCRATCH* scratch, PAL_PHYS_LINK* local, PAL_PHYS_LINK* link);

// The HCI commands (rows of the command table).
uint8_t HCI_Read_Local_AMP_ASSOC(PAL_CONTEXT* context, const uint8_t* packet);
uint8_t HCI_Write_Remote_AMP_ASSOC(PAL_CONTEXT* context, const uint8_t* packet);
