// Spectral scan parameters exchanged with the device layer (slots 214, 215).
#pragma once

#include <cstdint>

/* 0xFFFF in a 16-bit field leaves that setting as it is. */
constexpr uint16_t KH_SPECTRAL_KEEP = 0xFFFF;
struct kel_hal_spectral_param {
    uint16_t fft_period;     // 4 bits used
    uint16_t scan_period;    // 8 bits used
    uint16_t scan_count;     // 12 bits used; 128 is written as 0
    uint32_t short_report;   // 1: short reports
};
