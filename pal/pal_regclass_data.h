// The data behind the PAL's preferred channel lists: regulatory classes per
// domain code, and the countries announced with their real name.
#pragma once

#include <cstdint>

struct PAL_REGCLASS {
    uint8_t regclass;
    uint8_t channels[13];     // the list ends at the first 0
};

struct PAL_REGDOMAIN {
    uint8_t domain;           // 16 US, 48 Europe, 64 Japan, 0xFF none
    const PAL_REGCLASS* classes;
    uint32_t count;
};

constexpr uint32_t PAL_ANNOUNCED_COUNTRIES = 5;

struct PAL_ANNOUNCED_COUNTRY {
    char country[2];
    uint8_t regclass;
};

const PAL_REGDOMAIN* pal_regdomain_table(uint32_t* count);
// PAL_ANNOUNCED_COUNTRIES entries.
const PAL_ANNOUNCED_COUNTRY* pal_announced_countries();
