// Register initialisation arrays of the kr7220 (MAC 0x80) revision 1 and
// later. Placeholders of the exact shapes (kr7200_ini_placeholder.h).
#include "hal/kr7200/kr7200_ini.h"
#include "hal/kr7200/kr7200_ini_placeholder.h"

namespace {

// Builds the kr7220's register tables as compile-time constants and gathers their descriptors into
// the one chip set that kr7200IniSelect and kr7200IniSelectGainTables copy from at attach.
template <uint32_t Rows>
constexpr kr7200_ini_rows<Rows, 6> rx_gain()
{
    return kr7200_ini_placeholder<Rows, 6>(KR7200_INI_RX_GAIN_FIRST, KR7200_INI_RX_GAIN_LAST);
}
template <uint32_t Rows>
constexpr kr7200_ini_rows<Rows, 6> tx_gain()
{
    return kr7200_ini_placeholder<Rows, 6>(KR7200_INI_TX_GAIN_KR7220, KR7200_INI_TX_GAIN_LAST);
}

constexpr auto modes = kr7200_ini_modes<46>();
constexpr auto common = kr7200_ini_common<340>();
constexpr auto serdes_clkreq_off = kr7200_ini_serdes();
constexpr auto serdes_clkreq_on = kr7200_ini_serdes();
constexpr auto serdes_sleep = kr7200_ini_serdes();
// Three columns, the register and the values for modes columns 1 and 2, are enough because
// kr7200ProcessIni writes this table on 5 GHz channels alone.
constexpr auto fast_clock = kr7200_ini_placeholder<13, 3>(KR7200_INI_MODES_FIRST, KR7200_INI_MODES_LAST);
constexpr auto rx_gain_0 = rx_gain<130>();
constexpr auto rx_gain_1 = rx_gain<130>();
constexpr auto rx_gain_2 = rx_gain<130>();
constexpr auto tx_gain_other = tx_gain<31>();
constexpr auto tx_gain_type1 = tx_gain<31>();

}  // namespace

// The gain positions are indices computed in kr7200IniSelectGainTables: receive table 0 serves
// gain type 1, table 1 serves type 0 and table 2 the rest, so reordering them would select the
// wrong gains.
const kr7200_ini_chipset kr7200_ini_kr7220 = {
    .modes = kr7200_ini_desc(modes),
    .common = kr7200_ini_desc(common),
    .pcie_serdes = {kr7200_ini_desc(serdes_clkreq_off), kr7200_ini_desc(serdes_clkreq_on)},
    .pcie_serdes_sleep = kr7200_ini_desc(serdes_sleep),
    .fast_clock = kr7200_ini_desc(fast_clock),
    .rx_gain = {kr7200_ini_desc(rx_gain_0), kr7200_ini_desc(rx_gain_1), kr7200_ini_desc(rx_gain_2)},
    .tx_gain = {kr7200_ini_desc(tx_gain_other), kr7200_ini_desc(tx_gain_type1)},
};
