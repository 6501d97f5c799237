// Register initialisation arrays of the kr7240 (MAC 0x180), revision 0 and
// revision 1 and later. Placeholders of the exact shapes
// (kr7200_ini_placeholder.h).
#include "hal/kr7200/kr7200_ini.h"
#include "hal/kr7200/kr7200_ini_placeholder.h"

namespace {

// Builds two sets of compile-time register tables, one for revision 0 and one for later revisions,
// and publishes each as a chip set. Both attach-time selectors pick between them by whether the
// revision is zero. A chip set keeps only pointers to the rows, so the tables have to be named
// constants that live as long as the program.
constexpr kr7200_ini_rows<258, 6> rx_gain()
{
    return kr7200_ini_placeholder<258, 6>(KR7200_INI_RX_GAIN_FIRST, KR7200_INI_RX_GAIN_LAST);
}
constexpr kr7200_ini_rows<45, 6> tx_gain()
{
    return kr7200_ini_placeholder<45, 6>(KR7200_INI_TX_GAIN_FIRST, KR7200_INI_TX_GAIN_LAST);
}
// The block spans (0xA1FC - 0xA1F4) / 4 + 1 = 3 registers, so the three rows name each of them
// once.
constexpr kr7200_ini_rows<3, 2> table_2484()
{
    return kr7200_ini_placeholder<3, 2>(KR7200_INI_2484_FIRST, KR7200_INI_2484_LAST);
}

// The kr7240's first row differs from the default one in columns 1 and 2, the 5 GHz ones, which
// hold 0 here rather than 0x230 and 0x460.
constexpr auto r0_modes = kr7200_ini_modes<43>(KR7200_INI_MODES_ROW0_KR7240);
constexpr auto r0_common = kr7200_ini_common<368>();
constexpr auto r0_serdes_clkreq_off = kr7200_ini_serdes();
constexpr auto r0_serdes_clkreq_on = kr7200_ini_serdes();
constexpr auto r0_serdes_sleep = kr7200_ini_serdes();
constexpr auto r0_rx_gain = rx_gain();
constexpr auto r0_tx_gain = tx_gain();

constexpr auto r1_modes = kr7200_ini_modes<43>(KR7200_INI_MODES_ROW0_KR7240);
constexpr auto r1_common = kr7200_ini_common<365>();
constexpr auto r1_serdes_clkreq_off = kr7200_ini_serdes();
constexpr auto r1_serdes_clkreq_on = kr7200_ini_serdes();
constexpr auto r1_serdes_sleep = kr7200_ini_serdes();
constexpr auto r1_normal_2484 = table_2484();
constexpr auto r1_cck_2484 = table_2484();
constexpr auto r1_rx_gain = rx_gain();
constexpr auto r1_tx_gain = tx_gain();

}  // namespace

// No 2484 MHz pair is given, and kr7200IniSelect copies that role only for a nonzero revision.
const kr7200_ini_chipset kr7200_ini_kr7240_r0 = {
    .modes = kr7200_ini_desc(r0_modes),
    .common = kr7200_ini_desc(r0_common),
    .pcie_serdes = {kr7200_ini_desc(r0_serdes_clkreq_off), kr7200_ini_desc(r0_serdes_clkreq_on)},
    .pcie_serdes_sleep = kr7200_ini_desc(r0_serdes_sleep),
    .rx_gain = {kr7200_ini_desc(r0_rx_gain)},
    .tx_gain = {kr7200_ini_desc(r0_tx_gain)},
};

const kr7200_ini_chipset kr7200_ini_kr7240_r1 = {
    .modes = kr7200_ini_desc(r1_modes),
    .common = kr7200_ini_desc(r1_common),
    .pcie_serdes = {kr7200_ini_desc(r1_serdes_clkreq_off), kr7200_ini_desc(r1_serdes_clkreq_on)},
    .pcie_serdes_sleep = kr7200_ini_desc(r1_serdes_sleep),
    .cck_2484 = {kr7200_ini_desc(r1_normal_2484), kr7200_ini_desc(r1_cck_2484)},
    .rx_gain = {kr7200_ini_desc(r1_rx_gain)},
    .tx_gain = {kr7200_ini_desc(r1_tx_gain)},
};
