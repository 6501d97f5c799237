// Register initialisation arrays of the kr7250 (MAC 0x140). Placeholders of
// the exact shapes (kr7200_ini_placeholder.h); the revision-0 extra rows
// name their registers exactly.
#include "hal/kr7200/kr7200_ini.h"
#include "hal/kr7200/kr7200_ini_placeholder.h"

namespace {

constexpr kr7200_ini_rows<2, 6> rev0_modes()
{
    kr7200_ini_rows<2, 6> t{};
    t.w[0] = 0x9910;
    t.w[6] = 0x9828;
    return t;
}
constexpr kr7200_ini_rows<3, 2> table_2484()
{
    return kr7200_ini_placeholder<3, 2>(KR7200_INI_2484_FIRST, KR7200_INI_2484_LAST);
}
constexpr kr7200_ini_rows<33, 6> tx_gain()
{
    return kr7200_ini_placeholder<33, 6>(KR7200_INI_TX_GAIN_FIRST, KR7200_INI_TX_GAIN_LAST);
}
/* Eight immunity registers from 0x9850 to 0x99C0. */
constexpr kr7200_ini_rows<8, 6> ani_modes()
{
    auto t = kr7200_ini_placeholder<8, 6>(KR7200_INI_ANI_FIRST, KR7200_INI_ANI_LAST);
    t.w[7 * 6] = KR7200_INI_ANI_LAST;
    return t;
}

constexpr auto modes = kr7200_ini_modes<303>();
constexpr auto common = kr7200_ini_common<325>();
constexpr auto rev0 = rev0_modes();
constexpr auto ani = ani_modes();
constexpr auto normal_2484 = table_2484();
constexpr auto cck_2484 = table_2484();
constexpr auto tx_gain_type1 = tx_gain();
constexpr auto tx_gain_other = tx_gain();

}  // namespace

const kr7200_ini_chipset kr7200_ini_kr7250 = {
    .modes = kr7200_ini_desc(modes),
    .common = kr7200_ini_desc(common),
    .kr7250_rev0_modes = kr7200_ini_desc(rev0),
    .kr7250_ani_modes = kr7200_ini_desc(ani),
    .cck_2484 = {kr7200_ini_desc(normal_2484), kr7200_ini_desc(cck_2484)},
    .kr7250_tx_gain = {kr7200_ini_desc(tx_gain_type1), kr7200_ini_desc(tx_gain_other)},
};
