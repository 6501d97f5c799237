// The choice of the register-initialisation arrays at attach: by chip and
// revision first, the gain tables once the calibration image is read.
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_ini.h"
#include "hal/kr7200/kr7200_reg.h"

namespace {

// Fills the handle's kh_ini with descriptors of the constant tables that fit its MAC version and
// revision; the rows themselves are not copied. kr7200IniSelect needs only the chip identity and
// the configuration, while kr7200IniSelectGainTables asks the calibration image for its revision
// and gain types, so it has to run after that image is read. A chip or revision with no matching
// case leaves kh_ini as it was. kr7200ProcessIni later writes what was chosen here.
constexpr uint32_t REG_SYNTH_7868 = 0x7868;

void take_common_roles(kr7200_ini_set* ini, const kr7200_ini_chipset& cs, uint32_t clock_req)
{
    ini->modes = cs.modes;
    ini->common = cs.common;
    ini->pcie_serdes = cs.pcie_serdes[clock_req ? 1 : 0];
    ini->pcie_serdes_sleep = cs.pcie_serdes_sleep;
}

void take_two_chip_roles(kr7200_ini_set* ini, const kr7200_ini_chipset& cs)
{
    ini->modes = cs.modes;
    ini->common = cs.common;
    ini->bank0 = cs.bank0;
    ini->bb_rfgain = cs.bb_rfgain;
    ini->bank1 = cs.bank1;
    ini->bank2 = cs.bank2;
    ini->bank3 = cs.bank3;
    ini->bank6 = cs.bank6;
    ini->bank6_tpc = cs.bank6_tpc;
    ini->bank7 = cs.bank7;
    ini->addac = cs.addac;
}

}  // namespace

// The version test comes first, so a kr7230 of revision 0 or 1 answers false without a register
// read. Otherwise bits 0-2 decide: a reading of 0x09 gives 1 and true, 0x0A gives 2 and false.
bool kr7200IsKr7230E20(kel_hal* kh)
{
    const uint32_t mac = kh->kh_mac_version;
    if (!(mac > KR7200_MAC_KR7230 || (mac == KR7200_MAC_KR7230 && kh->kh_mac_rev > 1)))
        return false;
    return (kr7200_reg::rd(kh, REG_SYNTH_7868) & 7) == 1;
}

void kr7200IniSelect(kel_hal* kh)
{
    kr7200_ini_set* ini = &kr7200_from_hal(kh)->kh_ini;
    const uint32_t rev = kh->kh_mac_rev;
    const uint32_t clock_req = kh->kh_config.halPcieClockReq;
    switch (kh->kh_mac_version) {
    case KR7200_MAC_KR7250:
        ini->modes = kr7200_ini_kr7250.modes;
        ini->common = kr7200_ini_kr7250.common;
        ini->kr7250_rev0_modes = kr7200_ini_kr7250.kr7250_rev0_modes;
        ini->kr7250_ani_modes = kr7200_ini_kr7250.kr7250_ani_modes;
        ini->kr7250_2484 = kr7200_ini_kr7250.cck_2484[0];
        ini->kr7250_2484_cck = kr7200_ini_kr7250.cck_2484[1];
        // Both transmit-gain tables are kept, as kr7200ProcessIni picks between them by gain type
        // when it writes the tables.
        ini->kr7250_tx_gain_type1 = kr7200_ini_kr7250.kr7250_tx_gain[0];
        ini->kr7250_tx_gain = kr7200_ini_kr7250.kr7250_tx_gain[1];
        break;
    case KR7200_MAC_KR7240: {
        const kr7200_ini_chipset& cs = rev ? kr7200_ini_kr7240_r1 : kr7200_ini_kr7240_r0;
        take_common_roles(ini, cs, clock_req);
        if (rev) {
            ini->kr7240_2484 = cs.cck_2484[0];
            ini->kr7240_2484_cck = cs.cck_2484[1];
        }
        break;
    }
    case KR7200_MAC_KR7230:
        if (rev >= 2)
            take_common_roles(ini, kr7200_ini_kr7230, clock_req);
        break;
    case KR7200_MAC_KR7220:
        if (rev >= 1) {
            take_common_roles(ini, kr7200_ini_kr7220, clock_req);
            ini->fast_clock = kr7200_ini_kr7220.fast_clock;
            kh->kh_config.halPciePowerSaveEnable = 0;
        }
        break;
    case KR7200_MAC_VOR:
    case KR7200_MAC_VOR_PCI:
        take_two_chip_roles(ini, kr7200_ini_vor);
        break;
    case KR7200_MAC_40:
        take_two_chip_roles(ini, kr7200_ini_mac40);
        // The MAC 0x40 chip set carries an empty ADDAC table, so this has to follow the copy
        // above: revision 1 takes entry 0, other revisions entry 1.
        ini->addac = kr7200_ini_mac40_addac[rev == 1 ? 0 : 1];
        break;
    default:
        break;
    }
}

void kr7200IniSelectGainTables(kel_hal* kh)
{
    kr7200_ini_set* ini = &kr7200_from_hal(kh)->kh_ini;
    const uint32_t rev = kh->kh_mac_rev;
    const uint32_t minor = kr7200EepromGetParam(kh, KR7200_EEP_MINOR_REV);
    switch (kh->kh_mac_version) {
    case KR7200_MAC_KR7240: {
        const kr7200_ini_chipset& cs = rev ? kr7200_ini_kr7240_r1 : kr7200_ini_kr7240_r0;
        ini->rx_gain = cs.rx_gain[0];
        ini->tx_gain = cs.tx_gain[0];
        break;
    }
    case KR7200_MAC_KR7220:
        if (rev >= 1) {
            const uint32_t rx_type = kr7200EepromGetParam(kh, KR7200_EEP_RXGAIN_TYPE);
            // Before minor revision 17 the gain type does not count and table 2 is used; from 17
            // on, type 1 gives table 0, type 0 gives table 1 and another value gives table 2.
            const uint32_t rx = minor < 17 ? 2 : rx_type == 1 ? 0 : rx_type == 0 ? 1 : 2;
            ini->rx_gain = kr7200_ini_kr7220.rx_gain[rx];
            // At minor revision 18 the transmit type is not even read and table 0 is used; at 19,
            // type 1 selects table 1.
            const bool type1 = minor >= 19 && kr7200EepromGetParam(kh, KR7200_EEP_TXGAIN_TYPE) == 1;
            ini->tx_gain = kr7200_ini_kr7220.tx_gain[type1 ? 1 : 0];
        }
        break;
    case KR7200_MAC_KR7230:
        if (rev >= 2) {
            const bool type1 = kr7200EepromGetParam(kh, KR7200_EEP_TXGAIN_TYPE) == 1;
            ini->tx_gain = kr7200_ini_kr7230.tx_gain[(type1 ? 2 : 0) + (kr7200IsKr7230E20(kh) ? 1 : 0)];
        }
        break;
    default:
        break;
    }
}
