// Register initialisation arrays of the kr7300 chips: Tesselin: MAC 0x2C0 revision 2 and later.
// Placeholders of the exact shapes these chips need (kr7300_ini_placeholder.h);
// rows known exactly are written out.
#include "hal/kr7300/kr7300_ini.h"
#include "hal/kr7300/kr7300_ini_placeholder.h"

namespace {

// Builds the constant register tables for Tesselin revision 2 and up and publishes them as one
// kr7300_ini_chipset. kr7300_ini_select copies the register tables into kh_ini for all these
// revisions. The gain functions use this set for revision 2 only, since kr7300_gain_chipset_for
// sends later ones to the revision 0 set.
constexpr auto mac_core = kr7300_ini_placeholder<158, 2>(KR7300_INI_MAC_BASE);
constexpr auto mac_post = kr7300_ini_placeholder<8, 5>(KR7300_INI_MAC_POST_BASE);
constexpr auto bb_core = kr7300_ini_placeholder<137, 2>(KR7300_INI_BB_CORE_BASE);
constexpr auto bb_post = kr7300_ini_placeholder<42, 5>(KR7300_INI_BB_POST_BASE);
constexpr auto radio_core = kr7300_ini_placeholder<40, 2>(KR7300_INI_RADIO_CORE_BASE);
constexpr auto radio_post = kr7300_ini_placeholder<5, 5>(KR7300_INI_RADIO_POST_BASE);
constexpr auto soc_pre = kr7300_ini_placeholder<5, 2>(KR7300_INI_SOC_PRE_BASE);
constexpr auto soc_post = kr7300_ini_placeholder<1, 5>(KR7300_INI_SOC_POST_BASE);
// With 259 rows this runs from 0xA000 to 0xA408 and ends just below the transmit gain block at
// 0xA410. The type 1 table has three rows fewer and ends at 0xA3FC.
constexpr auto rx_default = kr7300_ini_placeholder<259, 2>(KR7300_INI_RX_GAIN_BASE);
constexpr auto cck = kr7300_ini_placeholder<3, 2>(KR7300_INI_CCK_FILTER_BASE);
constexpr auto addl_modes = kr7300_ini_placeholder<9, 3>(KR7300_INI_ADDL_MODES_BASE);
// A single row, written after the gain and mode tables. kr7300_process_ini writes this slot for
// Morvath and Tesselin chips only.
constexpr auto bus_extra = kr7300_ini_placeholder<1, 2>(0x2002C);

constexpr auto rx_gain_type1 = kr7300_ini_placeholder<256, 2>(KR7300_INI_RX_GAIN_BASE);

// Each transmit table has 56 rows of a register and four mode values, covering 0xA410 to 0xA4EC.
constexpr auto tx_gain_type0 = kr7300_ini_placeholder<56, 5>(KR7300_INI_TX_GAIN_BASE);
constexpr auto tx_gain_type1 = kr7300_ini_placeholder<56, 5>(KR7300_INI_TX_GAIN_BASE);
constexpr auto tx_gain_type2 = kr7300_ini_placeholder<56, 5>(KR7300_INI_TX_GAIN_BASE);
constexpr auto tx_gain_type3 = kr7300_ini_placeholder<56, 5>(KR7300_INI_TX_GAIN_BASE);

constexpr auto serdes_default = kr7300_ini_placeholder<3, 2>(KR7300_INI_SERDES_BASE);
constexpr auto serdes_pll_on = kr7300_ini_placeholder<3, 2>(KR7300_INI_SERDES_BASE);
// Used for both power states whenever clock request is configured, whatever the power-save bits
// say.
constexpr auto serdes_clkreq = kr7300_ini_placeholder<3, 2>(KR7300_INI_SERDES_BASE);

}  // namespace

// Type 0 doubles as the default transmit table, so on revision 2 a request for the empty types 4
// to 6 keeps type 0. The list positions are the gain types and the SerDes indexes, so entries must
// not be reordered.
const kr7300_ini_chipset kr7300_ini_tesselin_r2 = {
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
    .tx_gain_default = kr7300_ini_desc(tx_gain_type0),
    .tx_gain = {kr7300_ini_desc(tx_gain_type0), kr7300_ini_desc(tx_gain_type1),
                kr7300_ini_desc(tx_gain_type2), kr7300_ini_desc(tx_gain_type3),
                KR7300_INI_EMPTY, KR7300_INI_EMPTY, KR7300_INI_EMPTY},
    .cck_filter = kr7300_ini_desc(cck),
    .addl_modes = kr7300_ini_desc(addl_modes),
    .bus_extra = kr7300_ini_desc(bus_extra),
    .serdes = {kr7300_ini_desc(serdes_default), kr7300_ini_desc(serdes_pll_on),
               kr7300_ini_desc(serdes_clkreq)},
};
