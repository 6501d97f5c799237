// Register initialisation arrays of the kr7230 (MAC 0xC0) revision 2 and
// later. Placeholders of the exact shapes (kr7200_ini_placeholder.h).
#include "hal/kr7200/kr7200_ini.h"
#include "hal/kr7200/kr7200_ini_placeholder.h"

namespace {

// Builds the compile-time register tables of the kr7230 and publishes their descriptors as one
// chip set; it has four transmit-gain tables and no receive-gain table, and kr7200ProcessIni
// writes none for this chip.
constexpr kr7200_ini_rows<37, 6> tx_gain()
{
    return kr7200_ini_placeholder<37, 6>(KR7200_INI_TX_GAIN_FIRST, KR7200_INI_TX_GAIN_LAST);
}

constexpr auto modes = kr7200_ini_modes<302>();
constexpr auto common = kr7200_ini_common<316>();
constexpr auto serdes_clkreq_off = kr7200_ini_serdes();
constexpr auto serdes_clkreq_on = kr7200_ini_serdes();
constexpr auto serdes_sleep = kr7200_ini_serdes();
constexpr auto tx_gain_other = tx_gain();
constexpr auto tx_gain_other_e20 = tx_gain();
constexpr auto tx_gain_type1 = tx_gain();
constexpr auto tx_gain_type1_e20 = tx_gain();

}  // namespace

// The transmit-gain index is 2 for type 1 plus 1 when kr7200IsKr7230E20 holds, so type 1 on such a
// chip takes entry 3; the order here must match that sum.
const kr7200_ini_chipset kr7200_ini_kr7230 = {
    .modes = kr7200_ini_desc(modes),
    .common = kr7200_ini_desc(common),
    .pcie_serdes = {kr7200_ini_desc(serdes_clkreq_off), kr7200_ini_desc(serdes_clkreq_on)},
    .pcie_serdes_sleep = kr7200_ini_desc(serdes_sleep),
    .tx_gain = {kr7200_ini_desc(tx_gain_other), kr7200_ini_desc(tx_gain_other_e20), kr7200_ini_desc(tx_gain_type1),
                kr7200_ini_desc(tx_gain_type1_e20)},
};
