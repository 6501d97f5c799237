// The kr7300 host-interface register maps and the revision read.
#include <cstring>

#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_ini.h"

/* PCI Express chips. */
const uint32_t kr7300_hostif_map_pcie[KR7300_HOSTIF_COUNT] = {
    0x4000, 0x4004, 0x4008, 0x400C, 0x4010, 0x4014, 0x4018, 0x401C,  //  0- 7
    0x4020, 0x4028, 0x4028, 0x402C, 0x4030, 0x4034, 0x4038, 0x4038,  //  8-15
    0x403C, 0x4040, 0x4044, 0x4048, 0x404C, 0x4050, 0x4054, 0x4058,  // 16-23
    0x405C, 0x4060, 0x4064, 0x4068, 0x406C, 0x4070, 0x4074, 0x4078,  // 24-31
    0x407C, 0x4080, 0x4084, 0x4088, 0x408C, 0x4090, 0x4098, 0x40A0,  // 32-39
    0x40A4, 0,      0,      0,      0x40B0, 0x40B4, 0x40B8, 0x40BC,  // 40-47
    0x40C0, 0x40C4, 0x40C8, 0x40CC, 0x40D0, 0x40D4,                  // 48-53
};

/* The system-on-chip variant (device id 0x31). */
const uint32_t kr7300_hostif_map_soc[KR7300_HOSTIF_COUNT] = {
    0x4000, 0x40C0, 0,      0,      0,      0x4004, 0x4008, 0,       //  0- 7
    0x400C, 0x4010, 0x4010, 0x4014, 0x4018, 0x401C, 0x4020, 0x4020,  //  8-15
    0x4024, 0,      0,      0x4028, 0x402C, 0x4030, 0x4034, 0x4038,  // 16-23
    0x403C, 0x4040, 0x4044, 0x4048, 0x404C, 0x4050, 0x4054, 0,       // 24-31
    0,      0x4058, 0x40C4, 0x405C, 0x4060, 0,      0,      0x4074,  // 32-39
    0x40C8, 0,      0,      0,      0,      0x4078, 0x407C, 0x4080,  // 40-47
    0x4084, 0x4088, 0x408C, 0x4090, 0x4094, 0x4098,                  // 48-53
};

void kr7300_hostif_map_select(kel_hal* kh, uint16_t devid)
{
    // Every device id other than the system-on-chip one gets the PCI Express map.
    const uint32_t* map = devid == KR7300_DEVID_SOC ? kr7300_hostif_map_soc : kr7300_hostif_map_pcie;
    // Both maps have KR7300_HOSTIF_COUNT entries, so one size serves either. The copy has to be in
    // place before host-interface roles are looked up, which includes the revision read below.
    std::memcpy(kr7300_from_hal(kh)->kh_hostif_regs, map, sizeof(kr7300_hostif_map_pcie));
}

// Needs kh_devid and the register map to be set already. The results steer later choices, such as
// the OTP bank addresses.
void kr7300_read_revisions(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    uint32_t srev = KH_REG_READ(kh, kr7300_hostif(kr, KR_HOSTIF_SREV));

    // The version keeps the top 14 bits and is moved down by 12, so 0x00240310 gives version
    // 0x240, and the next line takes revision 3 from bits 8-11. The system-on-chip variant gets
    // its version from the device id, but its revision still comes from the register.
    kh->kh_mac_version = kh->kh_devid == KR7300_DEVID_SOC ? KR7300_MAC_300 : (srev & 0xFFFC0000) >> 12;
    kh->kh_mac_rev = (uint16_t)((srev >> 8) & 0xF);
    // These two versions count as PCI Express whatever the register says; for the others a set bit
    // 13 means that the chip is not.
    if (kh->kh_mac_version == KR7300_MAC_MORVATH || kh->kh_mac_version == KR7300_MAC_TESSELIN)
        kr->kh_is_pcie = 1;
    else
        kr->kh_is_pcie = (srev & (1u << 13)) ? 0 : 1;

    // The rest only prints. A revision without a message of its own is not an error.
    if (kh->kh_mac_version == KR7300_MAC_MORVATH) {
        if (kh->kh_mac_rev == 2)
            kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "M21EMU VERSION is MORVATH_20\n");
        else if (kh->kh_mac_rev == 3)
            kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "M21EMU VERSION is MORVATH_21\n");
    } else if (kh->kh_mac_version == KR7300_MAC_TESSELIN) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "TESSELIN MAC Version = %x\n", kh->kh_mac_version);
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "TESSELIN MAC Revision = %x\n", kh->kh_mac_rev);
    }
}
