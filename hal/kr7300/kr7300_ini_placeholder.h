// Building blocks of the kr7300 chip-set data files.
//
// The register initialisation values are the chip maker's and are not part
// of this source tree: each table here is a placeholder of the exact shape
// the chip set needs (rows and columns), with registers in the table's
// register block and every value 0, except the rows whose contents are known
// exactly, which the data files write out. Replacing a placeholder with the
// real rows changes nothing else.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_recv.h"
#include "hal/kr7300/kr7300_state.h"

template <uint32_t Rows, uint32_t Cols>
struct kr7300_ini_rows {
    static_assert(Rows > 0 && (Cols == 2 || Cols == 3 || Cols == 5), "an INI table has 2, 3 or 5 columns");
    uint32_t w[Rows * Cols];
};

/* A write to a receive queue pointer hands the chip a buffer at that bus
   address, so no placeholder row may land on one. */
constexpr bool kr7300_ini_never_a_row(uint32_t reg) { return reg == KR_RXDP_HP || reg == KR_RXDP_LP; }

/* Rows of consecutive 32-bit registers from first_reg (passing over the
   receive queue pointers), values 0. */
template <uint32_t Rows, uint32_t Cols>
constexpr kr7300_ini_rows<Rows, Cols> kr7300_ini_placeholder(uint32_t first_reg)
{
    kr7300_ini_rows<Rows, Cols> t{};
    uint32_t reg = first_reg;
    for (uint32_t r = 0; r < Rows; r++, reg += 4) {
        while (kr7300_ini_never_a_row(reg))
            reg += 4;
        t.w[r * Cols] = reg;
    }
    return t;
}

/* The same table with one row given exactly (register and values). */
template <uint32_t Rows, uint32_t Cols>
constexpr kr7300_ini_rows<Rows, Cols> kr7300_ini_row(kr7300_ini_rows<Rows, Cols> t, uint32_t row,
                                                     const uint32_t (&values)[Cols])
{
    for (uint32_t c = 0; c < Cols; c++)
        t.w[row * Cols + c] = values[c];
    return t;
}

template <uint32_t Rows, uint32_t Cols>
constexpr kr7300_ini_array kr7300_ini_desc(const kr7300_ini_rows<Rows, Cols>& t)
{
    return kr7300_ini_array{t.w, Rows, Cols};
}

constexpr kr7300_ini_array KR7300_INI_EMPTY = {nullptr, 0, 0};

/* Register blocks the placeholders are laid in, by table role. */
constexpr uint32_t KR7300_INI_MAC_BASE = 0x0008;
constexpr uint32_t KR7300_INI_MAC_POST_BASE = 0x1030;
constexpr uint32_t KR7300_INI_BB_CORE_BASE = 0x9800;
constexpr uint32_t KR7300_INI_BB_PRE_BASE = 0x9C00;
constexpr uint32_t KR7300_INI_BB_POST_BASE = 0x9E00;
constexpr uint32_t KR7300_INI_ADDL_MODES_BASE = 0x9F00;
constexpr uint32_t KR7300_INI_ADDL_MODES2_BASE = 0x9F80;
constexpr uint32_t KR7300_INI_RX_GAIN_EXTRA_BASE = 0x9FA0;
constexpr uint32_t KR7300_INI_RX_GAIN_BASE = 0xA000;
constexpr uint32_t KR7300_INI_CCK_FILTER_BASE = 0xA398;   // 0xA398, 0xA39C, 0xA3A0
constexpr uint32_t KR7300_INI_TX_GAIN_BASE = 0xA410;
constexpr uint32_t KR7300_INI_SOC_PRE_BASE = 0x7000;
constexpr uint32_t KR7300_INI_SOC_POST_BASE = 0x7010;
constexpr uint32_t KR7300_INI_RADIO_CORE_BASE = 0x16000;
constexpr uint32_t KR7300_INI_RADIO_POST_BASE = 0x16400;
constexpr uint32_t KR7300_INI_SERDES_BASE = 0x18C00;      // 0x18C00, 0x18C04, 0x18C08
