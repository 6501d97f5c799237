// Register initialisation arrays of the kr7300 chips: Morvath 2.1: MAC 0x280 revision 3 and later.
// Placeholders of the exact shapes these chips need (kr7300_ini_placeholder.h);
// rows known exactly are written out.
#include "hal/kr7300/kr7300_ini.h"
#include "hal/kr7300/kr7300_ini_placeholder.h"

namespace {

// Builds the constant register tables for Morvath revision 3 and up and publishes them as one
// kr7300_ini_chipset of table pointers and sizes. Each row is a register address followed by its
// values: one value in a two-column table, one per mode column in the wider ones. The select
// functions copy these descriptors into the device's kh_ini, and kr7300_process_ini writes the
// chip from there. Revisions above 3 still take the register tables from here, but
// kr7300_gain_chipset_for sends them to another chip set for gain tables.
constexpr auto mac_core = kr7300_ini_placeholder<159, 2>(KR7300_INI_MAC_BASE);
constexpr auto mac_post = kr7300_ini_placeholder<8, 5>(KR7300_INI_MAC_POST_BASE);
constexpr auto bb_core = kr7300_ini_placeholder<146, 2>(KR7300_INI_BB_CORE_BASE);
constexpr auto bb_post = kr7300_ini_placeholder<55, 5>(KR7300_INI_BB_POST_BASE);
constexpr auto radio_core = kr7300_ini_placeholder<54, 2>(KR7300_INI_RADIO_CORE_BASE);
constexpr auto radio_post = kr7300_ini_placeholder<4, 5>(KR7300_INI_RADIO_POST_BASE);
constexpr auto soc_pre = kr7300_ini_placeholder<4, 2>(KR7300_INI_SOC_PRE_BASE);
constexpr auto soc_post = kr7300_ini_placeholder<1, 5>(KR7300_INI_SOC_POST_BASE);
constexpr auto rx_default = kr7300_ini_placeholder<256, 2>(KR7300_INI_RX_GAIN_BASE);
// Each nested kr7300_ini_row call returns a copy with one row replaced, so the three calls
// together fix rows 0, 1 and 2. This table is written for channel 2484 alone.
constexpr auto cck = kr7300_ini_row(kr7300_ini_row(kr7300_ini_row(
    kr7300_ini_placeholder<3, 2>(KR7300_INI_CCK_FILTER_BASE), 0, {0xA398, 0}), 1, {0xA39C, 0x6F7F0301}),
    2, {0xA3A0, 0xCA9228EE});
constexpr auto addl_modes = kr7300_ini_placeholder<9, 3>(KR7300_INI_ADDL_MODES_BASE);
/* Radio post-stage extras: registers 0x160AC, 0x16140, 0x16540. */
constexpr auto radio_post_extra = kr7300_ini_row(kr7300_ini_row(kr7300_ini_row(kr7300_ini_placeholder<3, 5>(0x160AC),
    0, {0x160AC, 0, 0, 0, 0}), 1, {0x16140, 0, 0, 0, 0}), 2, {0x16540, 0, 0, 0, 0});
// Row 1 has to be given in full, because the placeholder would put it at 0x2000C instead of
// 0x2002C.
constexpr auto bus_extra = kr7300_ini_row(kr7300_ini_row(kr7300_ini_placeholder<2, 2>(0x20008), 0, {0x20008, 0}), 1,
                                         {0x2002C, 0});

constexpr auto rx_gain_type1 = kr7300_ini_placeholder<256, 2>(KR7300_INI_RX_GAIN_BASE);
constexpr auto rx_gain_type2 = kr7300_ini_placeholder<256, 2>(KR7300_INI_RX_GAIN_BASE);
// The three extras lie end to end: one row at 0x9FA0, six from 0x9FA4 to 0x9FB8 and one at 0x9FBC.
// The first has a single value column, while the other two are written with the channel's mode
// column.
constexpr auto rx_gain_type2_extra1 = kr7300_ini_placeholder<1, 2>(KR7300_INI_RX_GAIN_EXTRA_BASE);
constexpr auto rx_gain_type2_extra2 = kr7300_ini_placeholder<6, 5>(KR7300_INI_RX_GAIN_EXTRA_BASE + 4);
constexpr auto rx_gain_type2_extra3 = kr7300_ini_placeholder<1, 5>(KR7300_INI_RX_GAIN_EXTRA_BASE + 28);
constexpr auto rx_gain_type3 = kr7300_ini_placeholder<256, 2>(KR7300_INI_RX_GAIN_BASE);
constexpr auto rx_gain_type3_extra3 = kr7300_ini_placeholder<1, 5>(KR7300_INI_RX_GAIN_EXTRA_BASE + 28);

constexpr auto tx_gain_type0 = kr7300_ini_placeholder<65, 5>(KR7300_INI_TX_GAIN_BASE);
constexpr auto tx_gain_type1 = kr7300_ini_placeholder<65, 5>(KR7300_INI_TX_GAIN_BASE);
constexpr auto tx_gain_type4 = kr7300_ini_placeholder<59, 5>(KR7300_INI_TX_GAIN_BASE);

constexpr auto serdes_default = kr7300_ini_row(kr7300_ini_row(kr7300_ini_row(
    kr7300_ini_placeholder<3, 2>(KR7300_INI_SERDES_BASE), 0, {0x18C00, 0x18212EDE}), 1, {0x18C04, 0x000801D8}),
    2, {0x18C08, 0x0003780C});
// Starts from a copy of serdes_default and changes row 0 only, where the value differs in bit 12.
// A change to rows 1 or 2 of the default table therefore reaches this one too.
constexpr auto serdes_pll_on = kr7300_ini_row(serdes_default, 0, {0x18C00, 0x18213EDE});
constexpr auto serdes_clkreq = kr7300_ini_placeholder<3, 2>(KR7300_INI_SERDES_BASE);

}  // namespace

// The descriptors hold pointers into the tables above, which works because those have static
// storage. The tx_gain position is the gain type: types 2 and 3 are empty here because
// kr7300_tx_gain_table_select takes them from kr7300_ini_others. The serdes order must match the
// KR7300_SERDES_* indexes.
const kr7300_ini_chipset kr7300_ini_morvath21 = {
    .mac_core = kr7300_ini_desc(mac_core),
    .mac_post = kr7300_ini_desc(mac_post),
    .bb_core = kr7300_ini_desc(bb_core),
    .bb_post = kr7300_ini_desc(bb_post),
    .radio_core = kr7300_ini_desc(radio_core),
    .radio_post = kr7300_ini_desc(radio_post),
    .soc_pre = kr7300_ini_desc(soc_pre),
    .soc_post = kr7300_ini_desc(soc_post),
    .rx_gain_default = kr7300_ini_desc(rx_default),
    .rx_gain_type1 = kr7300_ini_desc(rx_gain_type1),
    .rx_gain_type2 = kr7300_ini_desc(rx_gain_type2),
    .rx_gain_type2_extra = {kr7300_ini_desc(rx_gain_type2_extra1), kr7300_ini_desc(rx_gain_type2_extra2),
                            kr7300_ini_desc(rx_gain_type2_extra3)},
    .rx_gain_type3 = kr7300_ini_desc(rx_gain_type3),
    .rx_gain_type3_extra3 = kr7300_ini_desc(rx_gain_type3_extra3),
    .tx_gain = {kr7300_ini_desc(tx_gain_type0), kr7300_ini_desc(tx_gain_type1),
                KR7300_INI_EMPTY, KR7300_INI_EMPTY,
                kr7300_ini_desc(tx_gain_type4), KR7300_INI_EMPTY, KR7300_INI_EMPTY},
    .cck_filter = kr7300_ini_desc(cck),
    .addl_modes = kr7300_ini_desc(addl_modes),
    .radio_post_extra = kr7300_ini_desc(radio_post_extra),
    .bus_extra = kr7300_ini_desc(bus_extra),
    .serdes = {kr7300_ini_desc(serdes_default), kr7300_ini_desc(serdes_pll_on),
               kr7300_ini_desc(serdes_clkreq)},
};
