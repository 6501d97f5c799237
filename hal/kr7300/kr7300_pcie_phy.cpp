// kr7300 PCIe, PHY and receive services.
#include "hal/kr7300/kr7300_pcie_phy.h"

#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_mac.h"

/* Placeholder periods: the table's kinds and periods are the family's
   choice (1 receive IQ mismatch, 2 temperature compensation). */
const kel_hal_cal_interval kr7300_cal_interval_defaults[KR7300_CAL_INTERVALS] = {
    {0x1, 30000, 0},
    {0x2, 30000, 0},
};

using namespace kr7300_reg;

namespace {

constexpr uint32_t KR_PCIE_PHY_REG = 0x570C;
constexpr uint32_t KR_PCIE_PHY_SELECT_MASK = 0xFF000000;
constexpr uint32_t KR_PCIE_PHY_SELECT = 0x17000000;
constexpr uint32_t KR_PCIE_PHY_WRITE = 0x27000000;
constexpr uint32_t KR_PCIE_PM_BIT19 = 1u << 19;
constexpr uint32_t KR_PCIE_POWERSAVE_LEAVE = 2;

constexpr uint32_t KR_PCIE_MON_ERR0 = 0x40E0;
constexpr uint32_t KR_PCIE_MON_ERR1 = 0x40E4;
constexpr uint32_t KR_PCIE_MON_CTL = 0x40E8;
// The select bits are the odd positions 1 to 9, the run bits the even positions 0 to 8, so the two
// masks never overlap.
constexpr uint32_t KR_PCIE_MON_SELECT = 0x2AA;
constexpr uint32_t KR_PCIE_MON_RUN = 0x155;

constexpr uint32_t KR_RIMT = 0x002C;             // receive mitigation: last-packet, first-packet timers
constexpr uint32_t KR_RIMT_LAST_DEFAULT = 500;
constexpr uint32_t KR_RIMT_FIRST_DEFAULT = 2000;

constexpr uint32_t KR_AES_MUTE_MASK0 = 0x8060;
constexpr uint32_t KR_PCU_MISC_MODE2 = 0x8344;
constexpr uint32_t KR_MISC2_MGMT_CRYPT = 1u << 1;
constexpr uint32_t KR_MISC2_NO_CRYPT_FOR_NON_DATA = 1u << 2;

constexpr uint32_t KR_PROXY_STA_CTL = 0x8264;
constexpr uint32_t KR_PROXY_STA_VALUE = 0x9D400010;
constexpr uint32_t KR_PROXY_STA_BITS = 0x8300;
constexpr uint32_t KR_PCU_MISC_MODE = 0x8120;

constexpr uint32_t KR_HWBCN_PROC1 = 0x83C8;
constexpr uint32_t KR_RSSI_THR = 0x8018;
constexpr uint32_t KR_RSSI_THR_RESET_BCN_RSSI = 1u << 29;
constexpr uint32_t KR_BCN_RSSI_AVE = 0x8010;

constexpr uint32_t KR_PHY_PPM_TRIGGER = 0xA370;
constexpr uint32_t KR_PHY_CHAN_INFO_CTL = 0xA34C; // bit 6: chains swapped in the dump
constexpr uint32_t KR_PHY_PPM_OFFSET = 0xA378;
constexpr uint32_t KR_PHY_PPM_FORCE = 0x9804;
constexpr uint32_t KR_PHY_PPM_FORCE_ON = 1u << 12;
constexpr uint32_t KR_PHY_RSSI_CHAIN0 = 0xA380;
constexpr uint32_t KR_PHY_RSSI_CHAIN1 = 0xB380;
constexpr uint32_t KR_PHY_RSSI_CHAIN2 = 0xC380;
constexpr int32_t KR7300_PPM_LIMIT = 320;

constexpr uint32_t KR_PHY_TIMING5 = 0x9824;
constexpr uint32_t KR_PHY_TIMING6 = 0x9828;
constexpr uint32_t KR_PHY_TIMING7 = 0x982C;

constexpr uint32_t KR_PHY_A20C = 0xA20C;

const uint32_t kr7300_rx_iq_regs[3] = {0x98DC, 0xA8DC, 0xB8DC};


}  // namespace

/* ---- PCIe ------------------------------------------------------------------------ */

void kr7300_config_pci_power_save(kel_hal* kh, uint32_t restore, uint32_t power_off)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const kel_hal_config& cfg = kh->kh_config;
    if (!kr->kh_is_pcie)
        return;
    // On this MAC a configured word whose top byte is 0x17 is written with 0x27 there instead:
    // 0x17001234 goes out as 0x27001234. It happens before the power-save check, so the leave
    // setting does not suppress it.
    if (kr7300_is_mac(kh, KR7300_MAC_MORVATH) &&
        (cfg.kc_common.kc_pcie_phy & KR_PCIE_PHY_SELECT_MASK) == KR_PCIE_PHY_SELECT)
        wr(kh, KR_PCIE_PHY_REG, (cfg.kc_common.kc_pcie_phy & 0xFFFFFF) | KR_PCIE_PHY_WRITE);
    if (cfg.halPciePowerSaveEnable == KR_PCIE_POWERSAVE_LEAVE)
        return;
    // The power-management bit and the workaround word are written when restore is 0. A configured
    // workaround word wins over the one saved in the state block. The SerDes table below is chosen
    // by power_off alone.
    if (restore == 0) {
        rmw(kh, kr7300_hostif(kr, KR_HOSTIF_PM_CONTROL), 0, KR_PCIE_PM_BIT19);
        wr(kh, kr7300_hostif(kr, KR_HOSTIF_WA), cfg.kc_common.kc_pcie_wa ? cfg.kc_common.kc_pcie_wa : kr->kh_wa_saved);
    }
    if (!cfg.kc_common.kc_pcie_serdes)
        return;
    const kr7300_ini_array& set = power_off ? kr->kh_ini.serdes_power_off : kr->kh_ini.serdes_power_on;
    // Each row starts with a register address and its value, so a table with fewer than two
    // columns cannot be used. Further columns are skipped by the stride.
    if (!set.table || set.cols < 2)
        return;
    for (uint32_t r = 0; r < set.rows; r++)
        wr(kh, set.table[r * set.cols], set.table[r * set.cols + 1]);
}

uint32_t kr7300_start_pcie_error_monitor(kel_hal* kh, uint32_t flag)
{
    // The error registers are zeroed before the monitor runs, so that a later read covers this
    // run. The select bits go out in a first write and the run bits follow in a second.
    wr(kh, KR_PCIE_MON_ERR0, 0);
    wr(kh, KR_PCIE_MON_ERR1, 0);
    uint32_t v = rd(kh, KR_PCIE_MON_CTL);
    v = flag ? v | KR_PCIE_MON_SELECT : v & ~KR_PCIE_MON_SELECT;
    wr(kh, KR_PCIE_MON_CTL, v);
    wr(kh, KR_PCIE_MON_CTL, v | KR_PCIE_MON_RUN);
    return 0;
}

uint32_t kr7300_read_pcie_error_monitor(kel_hal* kh, uint8_t* record)
{
    // The result is 0 with or without a record, so the caller cannot tell from it whether bytes
    // were stored. Three bytes come from the first register and two from the second, lowest byte
    // first.
    if (!record)
        return 0;
    const uint32_t e0 = rd(kh, KR_PCIE_MON_ERR0);
    const uint32_t e1 = rd(kh, KR_PCIE_MON_ERR1);
    record[0] = (uint8_t)e0;
    record[1] = (uint8_t)(e0 >> 8);
    record[2] = (uint8_t)(e0 >> 16);
    record[3] = (uint8_t)e1;
    record[4] = (uint8_t)(e1 >> 8);
    return 0;
}

uint32_t kr7300_stop_pcie_error_monitor(kel_hal* kh)
{
    // Clears the run bits and leaves the selection and the error registers unwritten.
    rmw(kh, KR_PCIE_MON_CTL, KR_PCIE_MON_RUN, 0);
    return 0;
}

/* ---- receive ------------------------------------------------------------------------ */

void kr7300_set_rx_mitigation_value(kel_hal* kh, uint32_t value)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    // The value is remembered even while mitigation is disabled, but the timers are then left as
    // they are.
    kr->kh_rx_mitigation_value = value;
    if (!kr->kh_rx_mitigation_enabled)
        return;
    const uint32_t word = kh->kh_config.kc_common.kc_rx_mitigation;
    uint32_t last = KR_RIMT_LAST_DEFAULT;
    uint32_t first = KR_RIMT_FIRST_DEFAULT;
    // The configured word holds a right shift in its low half and a multiplier in its high half:
    // 0x00030002 turns 500 into (500 >> 2) * 3 = 375 and 2000 into 1500. value acts purely as a
    // switch here, zero selecting the defaults. Products are cut to 16 bits, the width of each
    // timer field.
    if (word != 0 && value != 0 && kr7300_is_mac(kh, KR7300_MAC_TESSELIN)) {
        const uint32_t shift = word & 0xFFFF;
        const uint32_t mult = word >> 16;
        /* A shift past the width leaves nothing of the timer. */
        last = shift < 32 ? ((KR_RIMT_LAST_DEFAULT >> shift) * mult) & 0xFFFF : 0;
        first = shift < 32 ? ((KR_RIMT_FIRST_DEFAULT >> shift) * mult) & 0xFFFF : 0;
    }
    field(kh, KR_RIMT, 0, 16, last);
    field(kh, KR_RIMT, 16, 16, first);
}

void kr7300_set_rx_mitigation_flag(kel_hal* kh, uint32_t value) { kr7300_from_hal(kh)->kh_rx_mitigation_flag = value; }

void kr7300_set_rx_abort_nowait(kel_hal* kh, uint32_t value) { kr7300_from_hal(kh)->kh_rx_abort_nowait = value; }

/* ---- management-frame protection and proxy station ----------------------------- */

void kr7300_set_hwmfpsupport(kel_hal* kh, uint32_t mode)
{
    // The capability is recorded for any mode, including ones the switch does not know. Modes
    // other than 1 and 2 write no register here, so the crypto bits keep what an earlier mode set.
    kel_hal_set_capability(kh, 70, 0, mode, nullptr);
    switch (mode) {
    case 0:
        kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s forced to use QOSDATA\n", __func__);
        break;
    case 2: {
        kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s using HW crypto\n", __func__);
        // Replaces the upper half of the mask register and keeps the lower half.
        rmw(kh, KR_AES_MUTE_MASK0, 0xFFFF0000, 0xC7FF0000);
        // The two crypt bits exclude each other: this mode clears one and sets the other, and
        // pass-through does the reverse.
        rmw(kh, KR_PCU_MISC_MODE2, KR_MISC2_NO_CRYPT_FOR_NON_DATA, KR_MISC2_MGMT_CRYPT);
        const uint32_t qos = kel_hal_get_mfp_support(kh) ? 0x10 : 0xFF;
        field(kh, KR_PCU_MISC_MODE2, 8, 8, qos);
        kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s using HW crypto, mfp_qos = %x\n", __func__, qos);
        break;
    }
    case 1:
        kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s using passthru\n", __func__);
        rmw(kh, KR_PCU_MISC_MODE2, KR_MISC2_MGMT_CRYPT, KR_MISC2_NO_CRYPT_FOR_NON_DATA);
        break;
    default:
        break;
    }
}

uint32_t kr7300_set_proxy_sta(kel_hal* kh, bool on)
{
    (void)rd(kh, KR_PROXY_STA_CTL);
    // The control word and bit 28 of the mode register are written in both directions; on decides
    // just the update of 0x8300.
    wr(kh, KR_PROXY_STA_CTL, KR_PROXY_STA_VALUE);
    if (on)
        rmw(kh, KR_PROXY_STA_BITS, 0, 0x2C2);
    else
        rmw(kh, KR_PROXY_STA_BITS, 0xC2, 0);
    rmw(kh, KR_PCU_MISC_MODE, 0, 1u << 28);
    return 0;
}

/* ---- hardware beacon processing ------------------------------------------------------ */

void kr7300_set_hw_beacon_proc(kel_hal* kh, bool on)
{
    // Bits 0 and 4 are switched as a pair.
    constexpr uint32_t bits = (1u << 0) | (1u << 4);
    rmw(kh, KR_HWBCN_PROC1, on ? 0 : bits, on ? bits : 0);
}

void kr7300_reset_hw_beacon_proc_crc(kel_hal* kh) { rmw(kh, KR_HWBCN_PROC1, 0, 1u << 1); }

void kr7300_set_hw_beacon_rssi_threshold(kel_hal* kh, uint32_t threshold)
{
    field(kh, KR_RSSI_THR, 0, 8, threshold);
    // The copy in the state block keeps the low 8 bits, the same width as the register field, so
    // 0x1FF is remembered as 0xFF.
    kr7300_from_hal(kh)->kh_hw_beacon_rssi_threshold = (uint8_t)threshold;
}

void kr7300_reset_hw_beacon_rssi(kel_hal* kh) { rmw(kh, KR_RSSI_THR, 0, KR_RSSI_THR_RESET_BCN_RSSI); }

// The average sits in bits 4 to 11: a register value of 0x2A0 gives 0x2A.
uint32_t kr7300_get_hw_beacon_rssi(kel_hal* kh) { return (rd(kh, KR_BCN_RSSI_AVE) >> 4) & 0xFF; }

/* ---- PPM tracking ------------------------------------------------------------------- */

uint32_t kr7300_ppm_arm_trigger(kel_hal* kh)
{
    const uint32_t v = rd(kh, KR_PHY_PPM_TRIGGER);
    // The time is read just before the arm bit is written, so the returned TSF marks a moment no
    // later than the arming.
    const uint32_t tsf = kr7300_get_tsf32(kh);
    wr(kh, KR_PHY_PPM_TRIGGER, v | 1);
    return tsf;
}

// The sense is inverted: 1 means the bit set by kr7300_ppm_arm_trigger has gone back to 0, and 0
// means it is still set.
uint32_t kr7300_ppm_get_trigger(kel_hal* kh) { return (rd(kh, KR_PHY_PPM_TRIGGER) & 1) ? 0 : 1; }

uint32_t kr7300_ppm_force_offset(kel_hal* kh)
{
    (void)rd(kh, KR_PHY_CHAN_INFO_CTL);
    const uint32_t raw = rd(kh, KR_PHY_PPM_OFFSET) & 0xFFF;
    const bool negative = (raw & 0x800) != 0;
    // The raw offset is 12-bit two's complement, and the limit is applied to its magnitude so both
    // signs clamp alike. 0xE00 is -512, is limited to -320 and goes out as 0xEC0.
    int32_t magnitude = negative ? 0x1000 - (int32_t)raw : (int32_t)raw;
    if (magnitude > KR7300_PPM_LIMIT) {
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s Correcting ppm out of range %x\n", "kr7300_ppm_force",
                            (uint32_t)magnitude);
        magnitude = KR7300_PPM_LIMIT;
    }
    const uint32_t offset = (uint32_t)(negative ? -magnitude : magnitude) & 0xFFF;
    // The mask clears 13 bits, the old offset and the force bit, so that no stale offset bits mix
    // with the new ones.
    wr(kh, KR_PHY_PPM_FORCE, (rd(kh, KR_PHY_PPM_FORCE) & 0xFFFFE000) | KR_PHY_PPM_FORCE_ON | offset);
    return offset;
}

void kr7300_ppm_force(kel_hal* kh) { (void)kr7300_ppm_force_offset(kh); }

// Drops the force bit but leaves the last offset in the register.
void kr7300_ppm_un_force(kel_hal* kh) { rmw(kh, KR_PHY_PPM_FORCE, KR_PHY_PPM_FORCE_ON, 0); }

// Returns the force bit (bit 12) together with the offset. After kr7300_ppm_un_force the result
// can still be nonzero, so test bit 12 to learn whether forcing is on.
uint32_t kr7300_ppm_get_force_state(kel_hal* kh) { return rd(kh, KR_PHY_PPM_FORCE) & 0x1FFF; }

uint32_t kr7300_ppm_get_rssi_dump(kel_hal* kh)
{
    const uint32_t ctl = rd(kh, KR_PHY_CHAN_INFO_CTL);
    const uint32_t chain0 = rd(kh, KR_PHY_RSSI_CHAIN0) & 0xFF;
    const uint32_t b = rd(kh, KR_PHY_RSSI_CHAIN1) & 0xFF;
    const uint32_t c = rd(kh, KR_PHY_RSSI_CHAIN2) & 0xFF;
    // Chain 0 stays in the low byte; the swap bit exchanges the other two. Readings 0x11, 0x22,
    // 0x33 give 0x332211, or 0x223311 when swapped.
    const bool swapped = (ctl & (1u << 6)) != 0;
    const uint32_t first = swapped ? c : b;
    const uint32_t second = swapped ? b : c;
    return (first << 8) | chain0 | (second << 16);
}

/* ---- interference immunity ---------------------------------------------------------- */

void kr7300_set_immunity(kel_hal* kh, bool on)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    // The stored state stands in for the hardware: if the registers are rewritten elsewhere
    // without updating it, a call with the same value will not restore them.
    if (kr->kh_immunity_state == (uint32_t)on)
        return;
    kr->kh_immunity_state = on;

    static const uint32_t immune[KR7300_IMMUNITY_FIELDS] = {127, 127, 127, 127, 31, 63};
    // The immune values are the maximum of each field: 127 in 7 bits, 31 in 5, 63 in 6. Switching
    // off writes kh_immunity_defaults, which must be filled before then.
    const uint32_t* v = on ? immune : kr->kh_immunity_defaults;
    const uint32_t b = v[0], c = v[1], d = v[2], e = v[3], f = v[4], g = v[5];
    field(kh, KR_PHY_TIMING6, 14, 7, b);
    field(kh, KR_PHY_TIMING6, 21, 7, c);
    field(kh, KR_PHY_TIMING5, 17, 7, d);
    field(kh, KR_PHY_TIMING5, 24, 7, e);
    field(kh, KR_PHY_TIMING5, 0, 5, f);
    field(kh, KR_PHY_TIMING6, 8, 6, g);
    // The four 7-bit values are repeated in this register, so both sets have to be changed
    // together.
    field(kh, KR_PHY_TIMING7, 14, 7, b);
    field(kh, KR_PHY_TIMING7, 21, 7, c);
    field(kh, KR_PHY_TIMING7, 0, 7, d);
    field(kh, KR_PHY_TIMING7, 7, 7, e);
    field(kh, KR_PHY_TIMING6, 0, 1, on ? 0 : 1);
}

/* ---- calibration intervals and power limits ----------------------------------------- */

uint32_t kr7300_get_cal_intervals(kel_hal* kh, kel_hal_cal_interval** list, uint32_t query)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    // The caller gets a pointer into the state block, not a copy, so it stays valid only as long
    // as the handle. It is set for unknown queries too.
    if (list)
        *list = kr->kh_cal_intervals;
    switch (query) {
    case 0:
        return KR7300_CAL_INTERVALS;
    case 1: {
        const uint32_t chains = (uint32_t)__builtin_popcount(kr->kh_rx_chainmask & 7);
        bool needed = false;
        uint32_t chain0 = 0;
        for (uint32_t i = 0; i < chains; i++) {
            const uint32_t v = rd(kh, kr7300_rx_iq_regs[i]);
            if (i == 0)
                chain0 = v;
            // A correction with its low 14 bits all zero counts as not calibrated. With chain 0 at
            // 0x4005 and chain 1 at 0, chain 1 alone makes the answer 1.
            if ((v & 0x3FFF) == 0)
                needed = true;
        }
        // With no receive chain the loop reads nothing, so chain 0 is read here to give the bit 14
        // test a real value.
        if (chains == 0)
            chain0 = rd(kh, kr7300_rx_iq_regs[0]);
        if (!(chain0 & (1u << 14)))
            needed = true;
        return needed ? 1 : 0;
    }
    default:
        return 0;
    }
}

bool kr7300_get_chip_power_limits(kel_hal* kh, kel_channel* chans, uint32_t nchans)
{
    const kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (!kr->kh_radio_get_chip_power_limits)
        return false;
    return kr->kh_radio_get_chip_power_limits(kh, chans, nchans);
}

void kr7300_phy_a20c_clear(kel_hal* kh) { wr(kh, KR_PHY_A20C, 0); }
