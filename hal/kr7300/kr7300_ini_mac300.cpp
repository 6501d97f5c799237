// Register initialisation arrays of the kr7300 chips: MAC 0x300 (the system-on-chip variant).
// Placeholders of the exact shapes these chips need (kr7300_ini_placeholder.h);
// rows known exactly are written out.
#include "hal/kr7300/kr7300_ini.h"
#include "hal/kr7300/kr7300_ini_placeholder.h"

namespace {

// Holds the register initialisation arrays of the MAC 0x300 chip set as compile-time constants and
// gathers them into the one kr7300_ini_chipset that other code can reach. The arrays are private
// to this unit, so a new one takes effect once a descriptor for it is placed in a slot of that
// structure.
constexpr auto mac_core = kr7300_ini_placeholder<160, 2>(KR7300_INI_MAC_BASE);
constexpr auto mac_post = kr7300_ini_placeholder<8, 5>(KR7300_INI_MAC_POST_BASE);
constexpr auto bb_core = kr7300_ini_placeholder<170, 2>(KR7300_INI_BB_CORE_BASE);
constexpr auto bb_post = kr7300_ini_placeholder<45, 5>(KR7300_INI_BB_POST_BASE);
constexpr auto radio_core = kr7300_ini_placeholder<102, 2>(KR7300_INI_RADIO_CORE_BASE);
constexpr auto radio_post = kr7300_ini_placeholder<5, 5>(KR7300_INI_RADIO_POST_BASE);
constexpr auto soc_pre = kr7300_ini_placeholder<5, 2>(KR7300_INI_SOC_PRE_BASE);
constexpr auto soc_post = kr7300_ini_placeholder<1, 5>(KR7300_INI_SOC_POST_BASE);
constexpr auto rx_default = kr7300_ini_placeholder<256, 2>(KR7300_INI_RX_GAIN_BASE);
constexpr auto addl_modes = kr7300_ini_placeholder<9, 3>(KR7300_INI_ADDL_MODES_BASE);
constexpr auto addl2 = kr7300_ini_placeholder<3, 2>(KR7300_INI_ADDL_MODES2_BASE);

constexpr auto rx_gain_type1 = kr7300_ini_placeholder<256, 2>(KR7300_INI_RX_GAIN_BASE);
// Larger than the default and type 1 arrays, 260 against 256, though it starts from the same base.
constexpr auto rx_gain_type2 = kr7300_ini_placeholder<260, 2>(KR7300_INI_RX_GAIN_BASE);

constexpr auto tx_gain_type0 = kr7300_ini_placeholder<69, 5>(KR7300_INI_TX_GAIN_BASE);
constexpr auto tx_gain_type1 = kr7300_ini_placeholder<69, 5>(KR7300_INI_TX_GAIN_BASE);
constexpr auto tx_gain_type2 = kr7300_ini_placeholder<69, 5>(KR7300_INI_TX_GAIN_BASE);
constexpr auto tx_gain_type3 = kr7300_ini_placeholder<69, 5>(KR7300_INI_TX_GAIN_BASE);
constexpr auto tx_gain_type4 = kr7300_ini_placeholder<69, 5>(KR7300_INI_TX_GAIN_BASE);
// Type 5 has 73 where types 0 to 4 have 69, so a size must not be carried over from one type to
// another.
constexpr auto tx_gain_type5 = kr7300_ini_placeholder<73, 5>(KR7300_INI_TX_GAIN_BASE);

}  // namespace

// Slots not named here stay empty, among them bb_pre, cck_filter, the SerDes tables and
// receive-gain type 3, which therefore keeps what the chip has. Transmit type 0 serves as the
// attach default too, so a change to it alters both. The last transmit slot, type 6, is empty on
// purpose and must stay in place to keep the slots matched to their types. Designated initialisers
// have to follow the order of the structure's fields.
const kr7300_ini_chipset kr7300_ini_mac300 = {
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
    .tx_gain_default = kr7300_ini_desc(tx_gain_type0),
    .tx_gain = {kr7300_ini_desc(tx_gain_type0), kr7300_ini_desc(tx_gain_type1),
                kr7300_ini_desc(tx_gain_type2), kr7300_ini_desc(tx_gain_type3),
                kr7300_ini_desc(tx_gain_type4), kr7300_ini_desc(tx_gain_type5), KR7300_INI_EMPTY},
    .addl_modes = kr7300_ini_desc(addl_modes),
    .addl_modes2 = kr7300_ini_desc(addl2),
};
