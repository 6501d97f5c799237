// Choice of the kr7300 register initialisation arrays: by chip at attach,
// then the gain tables by the calibration image's gain types.
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_ini.h"

// Decides which register and gain tables a device uses and copies their descriptors into kh_ini.
// MAC version and revision give a chip-set id, and this function turns the id into its data, or
// null for an unknown chip. kr7300_ini_select must run first, because it clears the whole of
// kh_ini before filling it. The two gain functions then replace the default gain tables according
// to the gain types, using a separate chip-set mapping.
const kr7300_ini_chipset* kr7300_ini_chipset_data(uint32_t chipset)
{
    // The order must follow the KR7300_CHIPSET_* ids, which count from 1: id 1 reads entry 0.
    static const kr7300_ini_chipset* const data[KR7300_CHIPSET_COUNT] = {
        &kr7300_ini_mac200_r2,   &kr7300_ini_mac200_r1,  &kr7300_ini_mac240_r1,   &kr7300_ini_mac240_r0,
        &kr7300_ini_mac300,      &kr7300_ini_morvath21,  &kr7300_ini_morvath20,   &kr7300_ini_tesselin_r2,
        &kr7300_ini_tesselin_r0, &kr7300_ini_mac1c0_r4,  &kr7300_ini_others,      &kr7300_ini_morvath_r0,
    };
    if (chipset == KR7300_CHIPSET_NONE || chipset > KR7300_CHIPSET_COUNT)
        return nullptr;
    return data[chipset - 1];
}

// Maps the MAC to its register tables. An unknown version, or MAC 0x1C0 below revision 3, gives
// KR7300_CHIPSET_NONE, which leaves kh_ini empty.
uint32_t kr7300_chipset_for(uint32_t mac_version, uint32_t mac_rev)
{
    switch (mac_version) {
    case KR7300_MAC_1C0:
        if (mac_rev >= 4)
            return KR7300_CHIPSET_MAC1C0_R4;
        return mac_rev == 3 ? KR7300_CHIPSET_OTHERS : KR7300_CHIPSET_NONE;
    case KR7300_MAC_200:
        if (mac_rev == 2)
            return KR7300_CHIPSET_MAC200_R2;
        // Revision 0 and revisions from 3 up both end here, so a newer revision does not get the
        // revision 2 tables.
        return mac_rev == 1 ? KR7300_CHIPSET_MAC200_R1 : KR7300_CHIPSET_OTHERS;
    case KR7300_MAC_240:
        return mac_rev >= 1 ? KR7300_CHIPSET_MAC240_R1 : KR7300_CHIPSET_MAC240_R0;
    case KR7300_MAC_MORVATH:
        if (mac_rev >= 3)
            return KR7300_CHIPSET_MORVATH_21;
        if (mac_rev == 2)
            return KR7300_CHIPSET_MORVATH_20;
        // Revision 1 uses the shared tables although revisions 0 and 2 have their own.
        return mac_rev == 1 ? KR7300_CHIPSET_OTHERS : KR7300_CHIPSET_MORVATH_R0;
    case KR7300_MAC_TESSELIN:
        return mac_rev >= 2 ? KR7300_CHIPSET_TESSELIN_R2 : KR7300_CHIPSET_TESSELIN_R0;
    case KR7300_MAC_300:
        return KR7300_CHIPSET_MAC300;
    default:
        return KR7300_CHIPSET_NONE;
    }
}

// Differs from kr7300_chipset_for only above Morvath revision 3 and Tesselin revision 2. Morvath
// revision 4, for example, gets the 2.1 register tables but the gain tables of
// KR7300_CHIPSET_OTHERS.
uint32_t kr7300_gain_chipset_for(uint32_t mac_version, uint32_t mac_rev)
{
    /* The gain tables of the newest revisions are those of the chips named;
       later revisions fall back to the older tables. */
    if (mac_version == KR7300_MAC_MORVATH && mac_rev > 3)
        return KR7300_CHIPSET_OTHERS;
    if (mac_version == KR7300_MAC_TESSELIN && mac_rev > 2)
        return KR7300_CHIPSET_TESSELIN_R0;
    return kr7300_chipset_for(mac_version, mac_rev);
}

/* The PCIe SerDes pair for the power-off and power-on states. */
static void serdes_select(kel_hal_kr7300* kr, uint32_t chipset, const kr7300_ini_chipset* c)
{
    kel_hal_config* cfg = &kr->kh.kh_config;
    const bool clkreq = cfg->halPcieClockReq != 0;
    const uint32_t bits = cfg->halPllPwrSave;
    uint32_t off, on;

    switch (chipset) {
    case KR7300_CHIPSET_MAC240_R1:
    case KR7300_CHIPSET_MAC240_R0: {
        /* Four tables per clock-request state: bits 3/4 pick the pair, bits
           1/2 the member. */
        const uint32_t group = clkreq ? 0 : 4;
        if (bits & 1) {
            // Bits 3 and 1 choose the power-off table, bits 4 and 2 the power-on table. Without
            // clock request, bits 0x0B give off = 4 + 2 + 1 = 7 and on = 4.
            off = group + 2 * ((bits >> 3) & 1) + ((bits >> 1) & 1);
            on = group + 2 * ((bits >> 4) & 1) + ((bits >> 2) & 1);
        } else {
            // With bit 0 clear the other bits are ignored and both states share one table: without
            // clock request that is 7 for revision 1 and up, and 6 for revision 0.
            off = on = group + (chipset == KR7300_CHIPSET_MAC240_R1 ? 3 : 2);
        }
        break;
    }
    case KR7300_CHIPSET_MORVATH_21:
    case KR7300_CHIPSET_MORVATH_20:
    case KR7300_CHIPSET_TESSELIN_R2:
    case KR7300_CHIPSET_TESSELIN_R0:
        // Clock request takes priority here, and the power-save bits are then not looked at.
        if (clkreq) {
            off = on = KR7300_SERDES_CLKREQ;
        } else if (bits & 1) {
            off = (bits & 2) ? KR7300_SERDES_PLL_ON : KR7300_SERDES_DEFAULT;
            on = (bits & 4) ? KR7300_SERDES_PLL_ON : KR7300_SERDES_DEFAULT;
        } else {
            off = on = KR7300_SERDES_DEFAULT;
        }
        break;
    case KR7300_CHIPSET_MAC1C0_R4:
    case KR7300_CHIPSET_OTHERS: {
        const uint32_t pll = clkreq ? KR7300_SERDES_PLL_ON_CLKREQ : KR7300_SERDES_PLL_ON;
        // Bit 0 must be set together with bit 1 for power-off or bit 2 for power-on. A value of 3
        // gives the PLL table for off and the default for on.
        off = (bits & 3) == 3 ? pll : KR7300_SERDES_DEFAULT;
        on = (bits & 5) == 5 ? pll : KR7300_SERDES_DEFAULT;
        break;
    }
    case KR7300_CHIPSET_MORVATH_R0:
        if (clkreq) {
            off = on = KR7300_SERDES_CLKREQ;
        } else {
            off = on = KR7300_SERDES_DEFAULT;
            // This changes the device configuration itself, so later readers of halPllPwrSave see
            // 0.
            cfg->halPllPwrSave = 0;
        }
        break;
    default:
        // Both SerDes entries stay as the reset of kh_ini left them.
        return;  // no SerDes tables on this chip
    }
    kr->kh_ini.serdes_power_off = c->serdes[off];
    kr->kh_ini.serdes_power_on = c->serdes[on];
}

void kr7300_ini_select(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr7300_ini_set* ini = &kr->kh_ini;
    const uint32_t chipset = kr7300_chipset_for(kh->kh_mac_version, kh->kh_mac_rev);
    const kr7300_ini_chipset* c = kr7300_ini_chipset_data(chipset);

    *ini = kr7300_ini_set{};
    // An unknown chip keeps the emptied set, and its PCIe power-save setting is not changed.
    if (!c)
        return;
    ini->mac_core = c->mac_core;
    ini->mac_post = c->mac_post;
    ini->bb_pre = c->bb_pre;
    ini->bb_core = c->bb_core;
    ini->bb_post = c->bb_post;
    ini->radio_core = c->radio_core;
    ini->radio_post = c->radio_post;
    ini->soc_pre = c->soc_pre;
    ini->soc_post = c->soc_post;
    // These defaults stand until the gain functions replace them, and remain where those find no
    // table for the type.
    ini->rx_gain = c->rx_gain_default;
    ini->tx_gain = c->tx_gain_default;
    ini->cck_filter = c->cck_filter;
    // The 25 MHz variant is used only if the chip set has one. Otherwise the ordinary table serves
    // both clocks.
    ini->addl_modes = (kr->kh_clk_25mhz && c->addl_modes_25mhz.rows) ? c->addl_modes_25mhz : c->addl_modes;
    ini->addl_modes2 = c->addl_modes2;
    ini->radio_post_extra = c->radio_post_extra;
    ini->bus_extra = c->bus_extra;
    serdes_select(kr, chipset, c);

    /* Only the MAC 0x240 chips may leave their PCIe settings alone. */
    if (chipset != KR7300_CHIPSET_MAC240_R1 && chipset != KR7300_CHIPSET_MAC240_R0)
        kh->kh_config.halPciePowerSaveEnable = 0;
}

void kr7300_tx_gain_table_select(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const uint32_t chipset = kr7300_gain_chipset_for(kh->kh_mac_version, kh->kh_mac_rev);
    const kr7300_ini_chipset* c = kr7300_ini_chipset_data(chipset);
    if (!c)
        return;
    uint32_t type = kr7300_tx_gain_type_get(kh);
    // A type outside the list is treated as type 0, which keeps the index within tx_gain.
    if (type >= KR7300_TX_GAIN_TYPES)
        type = 0;

    kr7300_ini_array table = c->tx_gain[type];
    /* The Morvath chips share the others' tables for types 2 and 3. */
    if ((chipset == KR7300_CHIPSET_MORVATH_21 || chipset == KR7300_CHIPSET_MORVATH_20 ||
         chipset == KR7300_CHIPSET_MORVATH_R0) &&
        (type == 2 || type == 3))
        table = kr7300_ini_others.tx_gain[type];
    // An empty entry leaves the table already in kh_ini in place.
    if (table.rows)
        kr->kh_ini.tx_gain = table;
    // The flag is only ever set here, so choosing another type later does not clear it.
    if ((chipset == KR7300_CHIPSET_MAC240_R1 || chipset == KR7300_CHIPSET_MAC240_R0) && (type == 5 || type == 6))
        kr->kh_green_tx = 1;
}

void kr7300_rx_gain_table_select(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr7300_ini_set* ini = &kr->kh_ini;
    const kr7300_ini_chipset* c =
        kr7300_ini_chipset_data(kr7300_gain_chipset_for(kh->kh_mac_version, kh->kh_mac_rev));
    if (!c)
        return;

    switch (kr7300_rx_gain_type_get(kh)) {
    case 1:
        ini->rx_gain = c->rx_gain_type1;
        break;
    case 2:
        // Without a type 2 table the default is put back and the extras are left alone.
        if (!c->rx_gain_type2.rows) {
            ini->rx_gain = c->rx_gain_default;
            break;
        }
        ini->rx_gain = c->rx_gain_type2;
        // The first extra stands for all three: if it has rows, the others are copied along with
        // it.
        if (c->rx_gain_type2_extra[0].rows) {
            ini->rx_gain_extra1 = c->rx_gain_type2_extra[0];
            ini->rx_gain_extra2 = c->rx_gain_type2_extra[1];
            ini->rx_gain_extra3 = c->rx_gain_type2_extra[2];
        }
        break;
    case 3:
        // Unlike type 2, a missing type 3 table leaves the current receive table as it is.
        if (c->rx_gain_type3.rows) {
            ini->rx_gain = c->rx_gain_type3;
            ini->rx_gain_extra3 = c->rx_gain_type3_extra3;
        }
        break;
    default:
        ini->rx_gain = c->rx_gain_default;
        break;
    }
}
