// Register-initialisation arrays of the kr7200 family: the arrays of each
// chip and revision (kr7200_ini_*.cpp) and their choice at attach.
#pragma once

#include <cstdint>

#include "hal/kr7200/kr7200_state.h"

/* The arrays one chip revision can be given; roles it has none for stay
   empty. */
struct kr7200_ini_chipset {
    kr7200IniArray modes{};
    kr7200IniArray common{};
    kr7200IniArray bank0{}, bb_rfgain{}, bank1{}, bank2{}, bank3{}, bank6{}, bank6_tpc{}, bank7{};
    kr7200IniArray addac{};
    kr7200IniArray pcie_serdes[2]{};        // by the PCIe clock-request setting: off, on
    kr7200IniArray pcie_serdes_sleep{};
    kr7200IniArray fast_clock{};
    kr7200IniArray kr7250_rev0_modes{}, kr7250_ani_modes{};
    kr7200IniArray cck_2484[2]{};           // normal, 2484 MHz CCK filter (kr7250; kr7240 revision 1 and later)
    kr7200IniArray kr7250_tx_gain[2]{};     // transmit-gain type 1, the other types
    kr7200IniArray rx_gain[3]{};            // kr7220: by minor version and receive-gain type
    kr7200IniArray tx_gain[4]{};            // kr7220: other, type 1; kr7230: by type and the kr7230E 2.0 test
};

/* kr7200 proper (MAC 0x0C/0x0D) and MAC 0x40 (ADDAC by revision: 1, others). */
extern const kr7200_ini_chipset kr7200_ini_vor;
extern const kr7200_ini_chipset kr7200_ini_mac40;
extern const kr7200IniArray kr7200_ini_mac40_addac[2];
extern const kr7200_ini_chipset kr7200_ini_kr7220;     // revision 1 and later
extern const kr7200_ini_chipset kr7200_ini_kr7230;     // revision 2 and later
extern const kr7200_ini_chipset kr7200_ini_kr7250;
extern const kr7200_ini_chipset kr7200_ini_kr7240_r0;
extern const kr7200_ini_chipset kr7200_ini_kr7240_r1;  // revision 1 and later

/* MAC above 0xC0, or 0xC0 after revision 1, with analog register 0x7868
   bits 0-2 reading 1. */
bool kr7200IsKr7230E20(kel_hal* kh);
