// Lookups over the regulatory tables: linear, in table order, first match wins.

#include "hal/kel_regdb.h"

#include <cstring>

// Resolves country codes, ISO letters and domain enums to rows of the constant tables, and tests
// the channel bitmaps those rows carry. The longest path goes from a country to its domain pair,
// from the pair to the 2 GHz or 5 GHz unitary domain, and from there to the CTL byte. Returned
// pointers refer to the tables themselves, so a caller must not free them. A miss comes back as
// null, 0 or KEL_REG_CTL_NONE, depending on the return type. There is no mutable state, so the
// calls may come in any order.
const kel_reg_country* kel_hal_find_country(uint16_t country_code)
{
    for (uint32_t i = 0; i < KEL_REGDB_NCOUNTRIES; i++) {
        if (kel_regdb_countries[i].country_code == country_code)
            return &kel_regdb_countries[i];
    }
    return nullptr;
}

const kel_reg_pair* kel_hal_find_regdomain_pair(uint16_t reg_dmn)
{
    for (uint32_t i = 0; i < KEL_REGDB_NPAIRS; i++) {
        if (kel_regdb_pairs[i].reg_dmn == reg_dmn)
            return &kel_regdb_pairs[i];
    }
    return nullptr;
}

// Copies the row out instead of returning a pointer, so a caller can adjust its own masks and
// bitmaps while the table stays constant. A null out turns the call into a plain presence test.
int kel_hal_find_unitary_domain(uint16_t reg_dmn, kel_reg_domain* out)
{
    for (uint32_t i = 0; i < KEL_REGDB_NDOMAINS; i++) {
        if (kel_regdb_domains[i].reg_dmn == reg_dmn) {
            if (out)
                memcpy(out, &kel_regdb_domains[i], sizeof(*out));
            return 1;
        }
    }
    return 0;
}

int kel_hal_is_regdomain_pair(uint16_t reg_dmn)
{
    /* Pair 0 is the "no country set" row, never a pair the image names. */
    if (reg_dmn == 0)
        return 0;
    // Enum 0 has a real row in kel_regdb_pairs, so without the check above this search would
    // answer 1 for it.
    return kel_hal_find_regdomain_pair(reg_dmn) != nullptr;
}

// The comparison is case-sensitive and table order settles duplicates: "US" gives 840 and never
// 841, while "us" gives 0. "NA" matches the NO_COUNTRY_SET row, whose code is 0, so that hit looks
// the same as a miss.
uint16_t kel_hal_find_country_by_iso(const char* iso)
{
    if (!iso)
        return 0;
    for (uint32_t i = 0; i < KEL_REGDB_NCOUNTRIES; i++) {
        const char* name = kel_regdb_countries[i].iso_name;
        /* iso[1] is read only after iso[0] matched a letter, so a shorter
           string is never read past its terminator. */
        if (name[0] == iso[0] && name[1] == iso[1])
            return kel_regdb_countries[i].country_code;
    }
    return 0;
}

// Country 8 shows both sides: its pair 0x3 joins 5 GHz domain 0x198, whose CTL byte is 0xFF, with
// 2 GHz domain 0x199, whose byte is 0x30. A result of 255 can therefore come from a domain that
// was found, not just from a failed lookup.
uint8_t kel_hal_get_country_ctl(uint16_t country_code, int is_2ghz)
{
    // Code 0 has a country row that names pair 0x3A, so without this check it would yield 0x10
    // instead of KEL_REG_CTL_NONE.
    if (country_code == 0)
        return KEL_REG_CTL_NONE;
    const kel_reg_country* country = kel_hal_find_country(country_code);
    if (!country)
        return KEL_REG_CTL_NONE;
    const kel_reg_pair* pair = kel_hal_find_regdomain_pair(country->reg_dmn);
    if (!pair)
        return KEL_REG_CTL_NONE;
    uint16_t unitary = is_2ghz ? pair->reg_dmn_2ghz : pair->reg_dmn_5ghz;
    // Reads the single byte in place; kel_hal_find_unitary_domain would copy the whole 128-byte
    // row to deliver it.
    for (uint32_t i = 0; i < KEL_REGDB_NDOMAINS; i++) {
        if (kel_regdb_domains[i].reg_dmn == unitary)
            return kel_regdb_domains[i].ctl;
    }
    return KEL_REG_CTL_NONE;
}

uint8_t kel_hal_get_5g_band_class(uint32_t mhz)
{
    for (uint32_t i = 0; i < KEL_REGDB_N5GHZ_BAND_CLASSES; i++) {
        const kel_reg_band_class* bc = &kel_regdb_5ghz_band_classes[i];
        // The upper bound is exclusive, so adjoining rows never both match: 5250 misses the
        // 5150-5250 row and takes class 18 from 5250-5350.
        if (bc->low_mhz <= mhz && mhz < bc->high_mhz)
            return bc->reg_class;
    }
    return 0;
}

int kel_hal_chan_bitmap_empty(const uint64_t bitmap[2])
{
    return bitmap[0] == 0 && bitmap[1] == 0;
}

int kel_hal_chan_bitmap_test(const uint64_t bitmap[2], uint32_t row)
{
    // The bitmap has two words, and row 128 would already index word 2, past its end.
    if (row >= 128)
        return 0;
    // Row 69, for example, is bit 5 of word 1.
    return (bitmap[row / 64] >> (row % 64)) & 1;
}
