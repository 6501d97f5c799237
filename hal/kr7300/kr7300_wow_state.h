// The wake-on-wireless and network-list offload records of the kr7300 state
// block. The device layer calls the WoW operations one at a time while it
// arms and disarms the chip; nothing here is touched from another context.
#pragma once

#include <cstdint>

constexpr uint32_t KR7300_SW_PATTERNS = 6;          // software patterns 16-21
constexpr uint32_t KR7300_SW_PATTERN_BYTES = 146;   // valid, length, 16 mask bytes, 128 pattern bytes
constexpr uint32_t KR7300_SW_PATTERN_MAX_LEN = 128;
constexpr uint32_t KR7300_SW_PATTERN_STORE = KR7300_SW_PATTERNS * KR7300_SW_PATTERN_BYTES;  // 876
constexpr uint32_t KR7300_GTK_BYTES = 32;

/* kr7300_wow_block::flags */
constexpr uint32_t KR7300_WOW_FLAG_FIXED_PATTERN = 1u << 0;  // short magic armed
constexpr uint32_t KR7300_WOW_FLAG_SW_PATTERNS = 1u << 1;    // a software pattern is stored

struct kr7300_wow_block {
    uint32_t event_mask;             // hardware wake status layout: 8-15 patterns 0-7, 17 magic, 20, 21
    uint32_t pattern_mask2;          // bits 8-15: hardware patterns 8-15
    uint8_t sw_patterns[KR7300_SW_PATTERN_STORE];
    uint32_t flags;                  // KR7300_WOW_FLAG_*
    uint32_t in_wow;                 // 1 once the chip was put into WoW
    uint32_t saved_wa;               // KR_WA as last programmed for the offload (Morvath 2.1+, feature bit 21)
    uint32_t nlo_status;             // the engine's network-list result (0xFFF0)
    int32_t gtk_key_index;           // refreshed group key: -1 none
    uint8_t gtk_key[KR7300_GTK_BYTES];
    uint32_t timer_wakeup_ms;        // OEM timer wake-up interval
    uint32_t swwow_version;          // software-WoW version in bits 24-25
    uint32_t mcast_shadow[2];        // bits added to 0x8040 / 0x8044 during the offload period
    uint32_t saved_associd;          // 0x800C bits 16-26 saved by prep
    uint32_t saved_8344_bit5;        // 0x8344 bit 5 saved by prep
    uint32_t engine_armed;           // 1 when the last arming handed the chip to the offload engine
};

constexpr uint32_t KR7300_NLO_INFO_BYTES = 4184;
constexpr uint32_t KR7300_NLO_INI_BYTES = 2740;     // record 2: INI arrays 1-6
constexpr uint32_t KR7300_NLO_INI2_BYTES = 160;     // record 5: INI arrays 7 and 8
constexpr uint32_t KR7300_NLO_PROFILE_BYTES = 1168; // record 3: a word, then at most 1164 profile bytes
constexpr uint32_t KR7300_NLO_WINDOW_SAVED = 767;   // words of the window kept across a download

struct kr7300_nlo_block {
    uint8_t info[KR7300_NLO_INFO_BYTES];       // record 1 and, from byte 1284, record 2
    uint8_t ini2[KR7300_NLO_INI2_BYTES];       // record 5
    uint8_t profile[KR7300_NLO_PROFILE_BYTES]; // record 3
    uint32_t profile_len;                      // record 3's length; 0 when no profile
    uint32_t window_saved[KR7300_NLO_WINDOW_SAVED];
    uint32_t feature_nlo;                      // kr7300_wow_set_feature operations 1-4
    uint32_t feature_second;
    uint32_t feature_wow;
    uint32_t feature_ap;
    uint32_t saved_wow_feature;                // wow_feature at the first call
    uint32_t saved_wow_feature_taken;
};
