// Register initialisation arrays of the kr7300 chips: MAC 0x1C0 revision 3,
// MAC 0x200 revisions 0 and 3 and later, MAC 0x280 revision 1.
// Placeholders of the exact shapes these chips need (kr7300_ini_placeholder.h);
// rows known exactly are written out.
#include "hal/kr7300/kr7300_ini.h"
#include "hal/kr7300/kr7300_ini_placeholder.h"

namespace {

// Holds the register tables shared by several chips that have no set of their own, and publishes
// them as one kr7300_ini_chipset. Besides the chips for which kr7300_chipset_for returns
// KR7300_CHIPSET_OTHERS, Morvath parts borrow from it: revisions above 3 take their gain tables
// here, and the Morvath chip sets take transmit gain types 2 and 3. A change to a gain table
// therefore reaches more chips than the register tables do.
constexpr auto mac_core = kr7300_ini_placeholder<155, 2>(KR7300_INI_MAC_BASE);
constexpr auto mac_post = kr7300_ini_placeholder<8, 5>(KR7300_INI_MAC_POST_BASE);
constexpr auto bb_core = kr7300_ini_placeholder<159, 2>(KR7300_INI_BB_CORE_BASE);
constexpr auto bb_post = kr7300_ini_placeholder<52, 5>(KR7300_INI_BB_POST_BASE);
constexpr auto radio_core = kr7300_ini_placeholder<140, 2>(KR7300_INI_RADIO_CORE_BASE);
constexpr auto radio_post = kr7300_ini_placeholder<9, 5>(KR7300_INI_RADIO_POST_BASE);
constexpr auto soc_pre = kr7300_ini_placeholder<6, 2>(KR7300_INI_SOC_PRE_BASE);
constexpr auto soc_post = kr7300_ini_placeholder<1, 5>(KR7300_INI_SOC_POST_BASE);
constexpr auto rx_default = kr7300_ini_placeholder<256, 2>(KR7300_INI_RX_GAIN_BASE);
constexpr auto cck = kr7300_ini_placeholder<3, 2>(KR7300_INI_CCK_FILTER_BASE);
constexpr auto addl_modes = kr7300_ini_placeholder<9, 3>(KR7300_INI_ADDL_MODES_BASE);

// Type 1 is the one alternative receive table here. For type 2, kr7300_rx_gain_table_select goes
// back to the default, and for type 3 it leaves the current table in place.
constexpr auto rx_gain_type1 = kr7300_ini_placeholder<256, 2>(KR7300_INI_RX_GAIN_BASE);

constexpr auto tx_gain_type0 = kr7300_ini_placeholder<102, 5>(KR7300_INI_TX_GAIN_BASE);
constexpr auto tx_gain_type1 = kr7300_ini_placeholder<102, 5>(KR7300_INI_TX_GAIN_BASE);
// Types 2 and 3 are also read directly by kr7300_tx_gain_table_select for Morvath chips, so they
// must keep their positions in the tx_gain list.
constexpr auto tx_gain_type2 = kr7300_ini_placeholder<102, 5>(KR7300_INI_TX_GAIN_BASE);
constexpr auto tx_gain_type3 = kr7300_ini_placeholder<102, 5>(KR7300_INI_TX_GAIN_BASE);

constexpr auto serdes_default = kr7300_ini_placeholder<3, 2>(KR7300_INI_SERDES_BASE);
constexpr auto serdes_pll_on = kr7300_ini_placeholder<3, 2>(KR7300_INI_SERDES_BASE);
// serdes_select picks this table instead of serdes_pll_on when PCIe clock request is configured.
constexpr auto serdes_pll_on_clkreq = kr7300_ini_placeholder<3, 2>(KR7300_INI_SERDES_BASE);

}  // namespace

// Type 0 is also the default transmit table, so it stays in use when the requested type is one of
// the empty entries 4 to 6.
const kr7300_ini_chipset kr7300_ini_others = {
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
    .serdes = {kr7300_ini_desc(serdes_default), kr7300_ini_desc(serdes_pll_on),
               kr7300_ini_desc(serdes_pll_on_clkreq)},
};
