// How the kr7300 family adapts to the chip in hand at attach: the revision
// read, the host-interface register map, and the choice of register
// initialisation arrays by chip and by the calibration image's gain types.
// Selection cannot fail. PASSIVE, at attach.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* Chips that share one set of initialisation arrays. */
enum kr7300_chipset : uint32_t {
    KR7300_CHIPSET_NONE = 0,         // a chip the family does not drive
    KR7300_CHIPSET_MAC200_R2 = 1,
    KR7300_CHIPSET_MAC200_R1 = 2,
    KR7300_CHIPSET_MAC240_R1 = 3,    // revision 1 and later
    KR7300_CHIPSET_MAC240_R0 = 4,
    KR7300_CHIPSET_MAC300 = 5,
    KR7300_CHIPSET_MORVATH_21 = 6,   // 0x280 revision 3 and later
    KR7300_CHIPSET_MORVATH_20 = 7,   // 0x280 revision 2
    KR7300_CHIPSET_TESSELIN_R2 = 8,  // 0x2C0 revision 2 and later
    KR7300_CHIPSET_TESSELIN_R0 = 9,  // 0x2C0 revisions 0 and 1
    KR7300_CHIPSET_MAC1C0_R4 = 10,   // revision 4 and later
    KR7300_CHIPSET_OTHERS = 11,      // 0x1C0 r3, 0x200 r0 and r3+, 0x280 r1
    KR7300_CHIPSET_MORVATH_R0 = 12,
};
constexpr uint32_t KR7300_CHIPSET_COUNT = 12;

/* SerDes tables of a chip set, by the chip set's scheme:
   MAC 0x240 (both sets): index = 4 * (clock request off) + 2 * pair + member;
   sets with a PLL-on and a clock-request table: DEFAULT, PLL_ON, CLKREQ;
   MAC 0x1C0 r4 and the others: DEFAULT, PLL_ON, PLL_ON_CLKREQ;
   Morvath revision 0: DEFAULT, CLKREQ. */
constexpr uint32_t KR7300_SERDES_DEFAULT = 0;
constexpr uint32_t KR7300_SERDES_PLL_ON = 1;
constexpr uint32_t KR7300_SERDES_CLKREQ = 2;
constexpr uint32_t KR7300_SERDES_PLL_ON_CLKREQ = 2;
constexpr uint32_t KR7300_SERDES_TABLES = 8;

/* Transmit-gain types with tables of their own; 7-15 take type 0's. */
constexpr uint32_t KR7300_TX_GAIN_TYPES = 7;

/* Every initialisation array of one chip set; arrays a chip set does not
   have stay empty. An empty array in a gain slot means the chip keeps what
   it has for that gain type. */
struct kr7300_ini_chipset {
    kr7300_ini_array mac_core = {}, mac_post = {};
    kr7300_ini_array bb_pre = {}, bb_core = {}, bb_post = {};
    kr7300_ini_array radio_core = {}, radio_post = {};
    kr7300_ini_array soc_pre = {}, soc_post = {};
    kr7300_ini_array rx_gain_default = {};        // attach default, and receive-gain types 0 and 4-15
    kr7300_ini_array rx_gain_type1 = {};
    kr7300_ini_array rx_gain_type2 = {};          // empty: type 2 takes the default
    kr7300_ini_array rx_gain_type2_extra[3] = {}; // extras 1, 2, 3 with type 2
    kr7300_ini_array rx_gain_type3 = {};          // empty: type 3 keeps what is there
    kr7300_ini_array rx_gain_type3_extra3 = {};
    kr7300_ini_array tx_gain_default = {};        // attach default
    kr7300_ini_array tx_gain[KR7300_TX_GAIN_TYPES] = {};
    kr7300_ini_array cck_filter = {};
    kr7300_ini_array addl_modes = {};             // 40 MHz reference clock (or the only version)
    kr7300_ini_array addl_modes_25mhz = {};       // 25 MHz reference clock, where the chip has one
    kr7300_ini_array addl_modes2 = {};
    kr7300_ini_array radio_post_extra = {};
    kr7300_ini_array bus_extra = {};
    kr7300_ini_array serdes[KR7300_SERDES_TABLES] = {};
};

/* The data of each chip set (one data file per chip set). */
extern const kr7300_ini_chipset kr7300_ini_mac200_r2;
extern const kr7300_ini_chipset kr7300_ini_mac200_r1;
extern const kr7300_ini_chipset kr7300_ini_mac240_r1;
extern const kr7300_ini_chipset kr7300_ini_mac240_r0;
extern const kr7300_ini_chipset kr7300_ini_mac300;
extern const kr7300_ini_chipset kr7300_ini_morvath21;
extern const kr7300_ini_chipset kr7300_ini_morvath20;
extern const kr7300_ini_chipset kr7300_ini_tesselin_r2;
extern const kr7300_ini_chipset kr7300_ini_tesselin_r0;
extern const kr7300_ini_chipset kr7300_ini_mac1c0_r4;
extern const kr7300_ini_chipset kr7300_ini_others;
extern const kr7300_ini_chipset kr7300_ini_morvath_r0;

/* The data of a chip set, null for KR7300_CHIPSET_NONE or out of range. */
const kr7300_ini_chipset* kr7300_ini_chipset_data(uint32_t chipset);
/* The chip set attach uses for a MAC version and revision. */
uint32_t kr7300_chipset_for(uint32_t mac_version, uint32_t mac_rev);
/* The chip set whose gain tables the calibration image selects from: as at
   attach, except that Morvath above revision 3 takes the others' and
   Tesselin above revision 2 the earlier Tesselin's. */
uint32_t kr7300_gain_chipset_for(uint32_t mac_version, uint32_t mac_rev);

/* The two host-interface maps, by role. */
extern const uint32_t kr7300_hostif_map_pcie[KR7300_HOSTIF_COUNT];
extern const uint32_t kr7300_hostif_map_soc[KR7300_HOSTIF_COUNT];

/* Device id 0x31 takes the system-on-chip map, every other id the PCIe map. */
void kr7300_hostif_map_select(kel_hal* kh, uint16_t devid);
/* Reads the silicon-revision register through the map: MAC version and
   revision, and the PCI Express flag. The chip must be awake. */
void kr7300_read_revisions(kel_hal* kh);
/* Chooses the INI set for the chip's version and revision, with the PCIe
   SerDes pair from the configuration (which it may adjust: the PCIe
   power-save mode and, on Morvath revision 0, the PLL bits). */
void kr7300_ini_select(kel_hal* kh);
/* Transmit- then receive-gain arrays by the calibration image's gain types. */
void kr7300_tx_gain_table_select(kel_hal* kh);
void kr7300_rx_gain_table_select(kel_hal* kh);
