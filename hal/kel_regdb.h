// Regulatory database: the constant tables the channel-list builder derives a
// country's channels from, and the plain table lookups over them.
//
// Everything here is compiled-in constant data; nothing changes at run time,
// so every function may be called at any interrupt level and takes no lock.

#pragma once

#include <cstddef>
#include <cstdint>

/* Row counts. The band-table counts are also the number of rows the builder
   walks for the matching mode. */
inline constexpr uint32_t KEL_REGDB_NBANDS_11B = 26;
inline constexpr uint32_t KEL_REGDB_NBANDS_11G = 20;
inline constexpr uint32_t KEL_REGDB_NBANDS_11G_TURBO = 5;
inline constexpr uint32_t KEL_REGDB_NBANDS_5GHZ = 62;
inline constexpr uint32_t KEL_REGDB_NBANDS_5GHZ_TURBO = 64;
inline constexpr uint32_t KEL_REGDB_NDOMAINS = 62;
inline constexpr uint32_t KEL_REGDB_NPAIRS = 111;
inline constexpr uint32_t KEL_REGDB_NCOUNTRIES = 186;
inline constexpr uint32_t KEL_REGDB_NMODES = 12;
inline constexpr uint32_t KEL_REGDB_NMKK_GATES = 4;
inline constexpr uint32_t KEL_REGDB_N5GHZ_BAND_CLASSES = 7;

/* Band-row passive-scan mask bits with a meaning of their own. */
inline constexpr uint64_t KEL_REG_PSCAN_FROM_2467 = 1ULL << 16; /* passive only from 2467 MHz up unless both masks have bit 6 */
inline constexpr uint64_t KEL_REG_PSCAN_BIT6 = 1ULL << 6;
inline constexpr uint64_t KEL_REG_PSCAN_ECM = 1ULL << 63;       /* extended-channel band */

/* Domain-pair passive mask that leaves the unitary domain's mask as it is. */
inline constexpr uint64_t KEL_REG_PAIR_PSCAN_ALL = 0x7FFFFFFFFFFFFFFFULL;

/* Unitary-domain CTL groups. */
inline constexpr uint8_t KEL_REG_CTL_FCC = 0x10;
inline constexpr uint8_t KEL_REG_CTL_ETSI = 0x30;
inline constexpr uint8_t KEL_REG_CTL_MKK = 0x40;
inline constexpr uint8_t KEL_REG_CTL_NONE = 0xFF;

/* Special domain enums and country codes. */
inline constexpr uint16_t KEL_REG_DEBUG_DOMAIN = 0x1FF;
inline constexpr uint16_t KEL_REG_DEBUG_COUNTRY = 511;
inline constexpr uint16_t KEL_REG_NO_OUTDOOR_LIMIT = 7000; /* MHz */

/* Country allow bits. */
inline constexpr uint8_t KEL_REG_ALLOW_11G = 0x01;
inline constexpr uint8_t KEL_REG_ALLOW_11A_TURBO = 0x02;
inline constexpr uint8_t KEL_REG_ALLOW_108G = 0x04;
inline constexpr uint8_t KEL_REG_ALLOW_11NG_HT20 = 0x08;
inline constexpr uint8_t KEL_REG_ALLOW_11NG_HT40 = 0x10;
inline constexpr uint8_t KEL_REG_ALLOW_11NA_HT20 = 0x20;
inline constexpr uint8_t KEL_REG_ALLOW_11NA_HT40 = 0x40;

/* A run of channels in one of the five band tables. */
struct kel_reg_band {
    uint16_t low_mhz;     /* first channel centre, MHz */
    uint16_t high_mhz;    /* last channel centre, MHz (inclusive) */
    uint8_t max_power;    /* regulatory maximum, dBm */
    uint8_t antenna_max;  /* dBi */
    uint8_t width;        /* channel bandwidth, MHz: 20, 10 half, 5 quarter, 40 turbo */
    uint8_t spacing;      /* step between channel centres, MHz */
    uint64_t dfs_mask;    /* radar detection where the domain's DFS mask shares a bit */
    uint64_t pscan_mask;  /* passive where the domain's passive mask shares a bit */
    uint8_t reg_class;    /* regulatory class, 0 none */
};

/* Unitary regulatory domain. Each bitmap has bit n of word 0 for band row n
   and bit n of word 1 for row 64 + n. */
struct kel_reg_domain {
    uint16_t reg_dmn;              /* enum */
    uint8_t ctl;                   /* conformance test limit group */
    uint64_t dfs_mask;
    uint64_t pscan_mask;
    uint32_t flags;
    uint64_t chan_11a[2];          /* rows of the 5 GHz table */
    uint64_t chan_11a_turbo[2];    /* rows of the 5 GHz turbo table */
    uint64_t chan_11a_dyn_turbo[2];/* rows of the 5 GHz turbo table */
    uint64_t chan_11b[2];          /* rows of the 11b table */
    uint64_t chan_11g[2];          /* rows of the 11g table */
    uint64_t chan_11g_turbo[2];    /* rows of the 11g turbo table */
};
static_assert(sizeof(kel_reg_domain) == 128);
static_assert(offsetof(kel_reg_domain, chan_11a) == 32);
static_assert(offsetof(kel_reg_domain, chan_11g_turbo) == 112);

/* A 5 GHz and a 2 GHz unitary domain joined under one enum (< 0x100). */
struct kel_reg_pair {
    uint16_t reg_dmn;       /* enum */
    uint16_t reg_dmn_5ghz;  /* 5 GHz unitary enum */
    uint16_t reg_dmn_2ghz;  /* 2 GHz unitary enum */
    uint32_t flags_5ghz;    /* replace the unitary domain's flags when nonzero */
    uint32_t flags_2ghz;
    uint64_t pscan_mask;    /* ANDed into the unitary domain's passive mask */
    uint16_t single_cc;     /* the country an image carrying this pair stands for, 0 none */
};

struct kel_reg_country {
    uint16_t country_code;  /* ISO 3166 numeric; 5000 and above variants; 511 debug */
    uint16_t reg_dmn;       /* domain-pair enum */
    const char* iso_name;   /* two letters */
    const char* name;
    uint8_t allow;          /* KEL_REG_ALLOW_* */
    uint16_t outdoor_chan;  /* highest outdoor channel, MHz; 7000 none */
};

struct kel_reg_mode {
    uint32_t mode;           /* wireless-mode bit */
    uint32_t channel_flags;
};

struct kel_reg_mkk_gate {
    uint16_t band_row;       /* row of the 5 GHz band table */
    uint32_t cap_bit;        /* bit of capability 51 the row needs */
};

struct kel_reg_band_class {
    uint16_t low_mhz;
    uint16_t high_mhz;       /* exclusive */
    uint8_t reg_class;
};

/* The tables (row counts above). */
extern const kel_reg_band kel_regdb_bands_11b[];
extern const kel_reg_band kel_regdb_bands_11g[];
extern const kel_reg_band kel_regdb_bands_11g_turbo[];
extern const kel_reg_band kel_regdb_bands_5ghz[];
extern const kel_reg_band kel_regdb_bands_5ghz_turbo[];
extern const kel_reg_domain kel_regdb_domains[];
extern const kel_reg_pair kel_regdb_pairs[];
extern const kel_reg_country kel_regdb_countries[];
extern const kel_reg_mode kel_regdb_modes[];
extern const kel_reg_mkk_gate kel_regdb_mkk_gates[];
extern const kel_reg_band_class kel_regdb_5ghz_band_classes[];

/* Table lookups: linear, in table order, first matching row wins. */

/* First country row with this code, or null. */
const kel_reg_country* kel_hal_find_country(uint16_t country_code);

/* Pair row with this enum, or null. */
const kel_reg_pair* kel_hal_find_regdomain_pair(uint16_t reg_dmn);

/* 1 and a copy of the unitary domain into *out (when out is not null) when
   the enum is in the table; 0 and *out untouched otherwise. */
int kel_hal_find_unitary_domain(uint16_t reg_dmn, kel_reg_domain* out);

/* 1 when a pair row has this enum; 0 is never a pair enum. */
int kel_hal_is_regdomain_pair(uint16_t reg_dmn);

/* Code of the first country whose ISO name starts with iso[0], iso[1];
   0 when none or iso is null. */
uint16_t kel_hal_find_country_by_iso(const char* iso);

/* CTL byte of the country's 2 GHz (is_2ghz nonzero) or 5 GHz unitary domain;
   255 for code 0 or when the country, its pair or the domain is missing. */
uint8_t kel_hal_get_country_ctl(uint16_t country_code, int is_2ghz);

/* Regulatory class of the first band-class row with low <= mhz < high, 0
   outside every row. */
uint8_t kel_hal_get_5g_band_class(uint32_t mhz);

/* 1 when no bit of the 128-bit channel bitmap is set. */
int kel_hal_chan_bitmap_empty(const uint64_t bitmap[2]);

/* 1 when band row `row` is set in the bitmap; 0 for rows past 127. */
int kel_hal_chan_bitmap_test(const uint64_t bitmap[2], uint32_t row);
