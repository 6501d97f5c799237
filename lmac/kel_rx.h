// The receive indication record the device layer hands to the protocol
// layer with each received frame.
#pragma once

#include <cstdint>

/* What the device layer tells the protocol layer about a received frame. */
struct kel_rx_ind {
    uint32_t ri_numchains;
    uint64_t ri_tsf;                    // 0 in access-point mode
    int8_t ri_rssi;
    int8_t ri_rssictl[3];
    int8_t ri_rssiextn[3];
    int8_t ri_abs_rssi;                 // rs_rssi - 95
    uint8_t ri_rate;                    // 500 kbit/s units
    uint8_t ri_ratecode;
    uint32_t ri_ratekbps;
    uint32_t ri_flags;                  // KEL_RI_*
};
static_assert(sizeof(kel_rx_ind) == 40, "a 40-byte indication record");

constexpr uint32_t KEL_RI_CRCERR = 0x001;
constexpr uint32_t KEL_RI_MICERR = 0x002;
constexpr uint32_t KEL_RI_DECRYPTERR = 0x004;
constexpr uint32_t KEL_RI_RSSI = 0x008;
constexpr uint32_t KEL_RI_CHAIN_CTL = 0x010;
constexpr uint32_t KEL_RI_CHAIN_EXT = 0x020;
constexpr uint32_t KEL_RI_40 = 0x040;
constexpr uint32_t KEL_RI_LONG_GI = 0x080;
constexpr uint32_t KEL_RI_INDICATE = 0x100;
constexpr uint32_t KEL_RI_HW = 0x200;
