// Capture records of received frames that a chip family fills through slot
// 227: the fixed 64-byte radiotap-style record and the three PPI fields
// (802.11-Common, 802.11n MAC extension, 802.11n MAC+PHY extension) in their
// published byte layouts. Multi-byte fields little-endian.
#pragma once

#include <cstdint>

constexpr uint32_t KH_RADIOTAP_RECORD_LEN = 64;
struct kel_hal_radiotap_record {
    uint8_t bytes[KH_RADIOTAP_RECORD_LEN];
};
static_assert(sizeof(kel_hal_radiotap_record) == 64, "64-byte record");

/* Offsets of the radiotap-style record. */
constexpr uint32_t KH_RT_TSF = 0, KH_RT_FLAGS = 8, KH_RT_RATE = 9, KH_RT_FREQ = 10, KH_RT_RSSI = 15,
                   KH_RT_RX_FLAGS = 16, KH_RT_CHAN_FLAGS = 20, KH_RT_FREQ2 = 24, KH_RT_IEEE_CHAN = 26,
                   KH_RT_MAX_POWER = 27, KH_RT_MCS_FLAGS = 29, KH_RT_OUI = 31, KH_RT_SUBNS = 34,
                   KH_RT_VENDOR_LEN = 35, KH_RT_CHAINS = 40, KH_RT_RSSI_CTL = 42, KH_RT_RSSI_EXT = 45,
                   KH_RT_EVM = 48, KH_RT_DELIMS = 60, KH_RT_PHY_ERR = 61;

/* The PPI fields' data (without their type/length headers). */
constexpr uint32_t KH_PPI_COMMON_LEN = 20;
constexpr uint32_t KH_PPI_MAC_EXT_LEN = 12;
constexpr uint32_t KH_PPI_MACPHY_EXT_LEN = 48;
struct kel_hal_ppi_record {
    uint8_t* common;       // 20 bytes
    uint8_t* mac_ext;      // 12 bytes, or null
    uint8_t* macphy_ext;   // 48 bytes, or null
};
