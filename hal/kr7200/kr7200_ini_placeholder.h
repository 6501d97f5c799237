// Building blocks of the kr7200 chip-set data files.
//
// The register initialisation values are the chip maker's and are not part
// of this source tree: each table here is a placeholder of the exact shape
// the chip needs (rows and columns), its registers laid through the table's
// register block and every value 0, except the rows whose contents are
// known exactly, which the data files write out. Replacing a placeholder
// with the real rows changes nothing else.
#pragma once

#include <cstdint>

#include "hal/kr7200/kr7200_state.h"

template <uint32_t Rows, uint32_t Cols>
struct kr7200_ini_rows {
    static_assert(Rows > 0 && (Cols == 2 || Cols == 3 || Cols == 6), "an INI table has 2, 3 or 6 columns");
    uint32_t w[Rows * Cols];
};

/* Rows whose registers run through first..last in 4-byte steps, starting
   over at first when the block is shorter than the table (shift registers
   take many writes); values 0. */
template <uint32_t Rows, uint32_t Cols>
constexpr kr7200_ini_rows<Rows, Cols> kr7200_ini_placeholder(uint32_t first, uint32_t last)
{
    kr7200_ini_rows<Rows, Cols> t{};
    const uint32_t span = (last - first) / 4 + 1;
    for (uint32_t r = 0; r < Rows; r++)
        t.w[r * Cols] = first + 4 * (r % span);
    return t;
}

/* The same table with one row given exactly (register and values). */
template <uint32_t Rows, uint32_t Cols>
constexpr kr7200_ini_rows<Rows, Cols> kr7200_ini_row(kr7200_ini_rows<Rows, Cols> t, uint32_t row,
                                                     const uint32_t (&values)[Cols])
{
    for (uint32_t c = 0; c < Cols; c++)
        t.w[row * Cols + c] = values[c];
    return t;
}

template <uint32_t Rows, uint32_t Cols>
constexpr kr7200IniArray kr7200_ini_desc(const kr7200_ini_rows<Rows, Cols>& t)
{
    return kr7200IniArray{t.w, Rows, Cols};
}

/* Register blocks and the rows every table of a role begins with. */
constexpr uint32_t KR7200_INI_MODES_FIRST = 0x1030;
constexpr uint32_t KR7200_INI_MODES_LAST = 0xC968;
constexpr uint32_t KR7200_INI_COMMON_FIRST = 0x000C;
constexpr uint32_t KR7200_INI_COMMON_LAST = 0xD384;
constexpr uint32_t KR7200_INI_ADDAC_FIRST = 0x989C;
constexpr uint32_t KR7200_INI_ADDAC_LAST = 0x98C4;
constexpr uint32_t KR7200_INI_BANK_FIRST = 0x989C;
constexpr uint32_t KR7200_INI_BANK_LAST = 0x98F0;
constexpr uint32_t KR7200_INI_RFGAIN_FIRST = 0x9A00;
constexpr uint32_t KR7200_INI_RFGAIN_LAST = 0x9AFC;
constexpr uint32_t KR7200_INI_RX_GAIN_FIRST = 0x9A00;
constexpr uint32_t KR7200_INI_RX_GAIN_LAST = 0xABFC;
constexpr uint32_t KR7200_INI_TX_GAIN_KR7220 = 0xA274;
constexpr uint32_t KR7200_INI_TX_GAIN_FIRST = 0xA300;
constexpr uint32_t KR7200_INI_TX_GAIN_LAST = 0xA7D4;
constexpr uint32_t KR7200_INI_SERDES_FIRST = 0x4040;
constexpr uint32_t KR7200_INI_SERDES_LAST = 0x4044;
constexpr uint32_t KR7200_INI_2484_FIRST = 0xA1F4;
constexpr uint32_t KR7200_INI_2484_LAST = 0xA1FC;
constexpr uint32_t KR7200_INI_ANI_FIRST = 0x9850;
constexpr uint32_t KR7200_INI_ANI_LAST = 0x99C0;

constexpr uint32_t KR7200_INI_MODES_ROW0[6] = {KR7200_INI_MODES_FIRST, 0x230, 0x460, 0x2C0, 0x160, 0x1E0};
constexpr uint32_t KR7200_INI_MODES_ROW0_KR7240[6] = {KR7200_INI_MODES_FIRST, 0, 0, 0x2C0, 0x160, 0x1E0};
constexpr uint32_t KR7200_INI_COMMON_ROW0[2] = {KR7200_INI_COMMON_FIRST, 0};
constexpr uint32_t KR7200_INI_ADDAC_ROW0[2] = {KR7200_INI_ADDAC_FIRST, 0};

template <uint32_t Rows>
constexpr kr7200_ini_rows<Rows, 6> kr7200_ini_modes(const uint32_t (&row0)[6] = KR7200_INI_MODES_ROW0)
{
    return kr7200_ini_row(kr7200_ini_placeholder<Rows, 6>(KR7200_INI_MODES_FIRST, KR7200_INI_MODES_LAST), 0, row0);
}
template <uint32_t Rows>
constexpr kr7200_ini_rows<Rows, 2> kr7200_ini_common()
{
    return kr7200_ini_row(kr7200_ini_placeholder<Rows, 2>(KR7200_INI_COMMON_FIRST, KR7200_INI_COMMON_LAST), 0,
                          KR7200_INI_COMMON_ROW0);
}
template <uint32_t Rows>
constexpr kr7200_ini_rows<Rows, 2> kr7200_ini_addac()
{
    return kr7200_ini_row(kr7200_ini_placeholder<Rows, 2>(KR7200_INI_ADDAC_FIRST, KR7200_INI_ADDAC_LAST), 0,
                          KR7200_INI_ADDAC_ROW0);
}
/* The two PCIe SerDes registers: nine words to 0x4040, then 0x4044. */
constexpr kr7200_ini_rows<10, 2> kr7200_ini_serdes()
{
    kr7200_ini_rows<10, 2> t{};
    for (uint32_t r = 0; r < 10; r++)
        t.w[2 * r] = r < 9 ? KR7200_INI_SERDES_FIRST : KR7200_INI_SERDES_LAST;
    return t;
}
