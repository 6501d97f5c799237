// Register initialisation arrays of the two-chip members: the kr7200 proper
// (MAC 0x0C/0x0D) and MAC 0x40, with the kr7210 radio's bank arrays.
// Placeholders of the exact shapes (kr7200_ini_placeholder.h).
#include "hal/kr7200/kr7200_ini.h"
#include "hal/kr7200/kr7200_ini_placeholder.h"

namespace {

template <uint32_t Rows, uint32_t Cols>
constexpr kr7200_ini_rows<Rows, Cols> bank()
{
    return kr7200_ini_placeholder<Rows, Cols>(KR7200_INI_BANK_FIRST, KR7200_INI_BANK_LAST);
}

constexpr auto vor_modes = kr7200_ini_modes<63>();
constexpr auto vor_common = kr7200_ini_common<374>();
constexpr auto vor_addac = kr7200_ini_addac<37>();
constexpr auto mac40_modes = kr7200_ini_modes<64>();
constexpr auto mac40_common = kr7200_ini_common<374>();

/* The kr7210 radio's banks, shared by both members. */
constexpr auto bank0 = bank<2, 2>();
constexpr auto rfgain = kr7200_ini_placeholder<64, 3>(KR7200_INI_RFGAIN_FIRST, KR7200_INI_RFGAIN_LAST);
constexpr auto bank1 = bank<2, 2>();
constexpr auto bank2 = bank<2, 2>();
constexpr auto bank3 = bank<1, 3>();
constexpr auto bank6 = bank<33, 3>();
constexpr auto bank6_tpc = bank<33, 3>();
constexpr auto bank7 = bank<3, 2>();

/* MAC 0x40's ADDAC tables; the reset writes a handle's working copy, which
   the layout adjusts for the board's external-PA bias. */
constexpr auto mac40_addac_rev1 = kr7200_ini_addac<32>();
constexpr auto mac40_addac_other = kr7200_ini_addac<32>();

/* Both members share the radio's banks; MAC 0x40 takes its ADDAC table
   by revision (kr7200_ini_mac40_addac). */
constexpr kr7200_ini_chipset two_chip(const kr7200IniArray& modes, const kr7200IniArray& common,
                                      const kr7200IniArray& addac)
{
    return kr7200_ini_chipset{
        .modes = modes,
        .common = common,
        .bank0 = kr7200_ini_desc(bank0),
        .bb_rfgain = kr7200_ini_desc(rfgain),
        .bank1 = kr7200_ini_desc(bank1),
        .bank2 = kr7200_ini_desc(bank2),
        .bank3 = kr7200_ini_desc(bank3),
        .bank6 = kr7200_ini_desc(bank6),
        .bank6_tpc = kr7200_ini_desc(bank6_tpc),
        .bank7 = kr7200_ini_desc(bank7),
        .addac = addac,
    };
}

}  // namespace

const kr7200_ini_chipset kr7200_ini_vor =
    two_chip(kr7200_ini_desc(vor_modes), kr7200_ini_desc(vor_common), kr7200_ini_desc(vor_addac));
const kr7200_ini_chipset kr7200_ini_mac40 =
    two_chip(kr7200_ini_desc(mac40_modes), kr7200_ini_desc(mac40_common), kr7200IniArray{});

const kr7200IniArray kr7200_ini_mac40_addac[2] = {kr7200_ini_desc(mac40_addac_rev1),
                                                  kr7200_ini_desc(mac40_addac_other)};
