// kr7100 power: the chip's sleep modes and the MAC's power-save bit, the PCI
// Express SerDes power-save sequence, and wake-on-wireless (frame patterns,
// the keep-alive frame in MAC memory, arming and the wake-up reason).
#include "hal/kel_hal_reg.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_state.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "kdl/os/win_nwf/kdl.h"

namespace {

// Puts the chip and its MAC to sleep, wakes them and arms wake-on-wireless, by direct register
// writes. kr7100SetPowerMode picks one of three helpers; each changes the MAC's power-save bit
// and, when set_chip is true, the sleep field of REG_SCR, and the new mode is then kept in the
// state block. For wake-on-wireless, patterns are loaded one at a time, kr7100WowEnable writes the
// keep-alive frame and arms the chip, and kr7100WowWakeUp reads the reason after resume.
constexpr uint32_t REG_SCR = 0x4004;         // bits 16-17 sleep control
constexpr uint32_t REG_PCICFG = 0x4010;      // bit 16: still asleep
constexpr uint32_t REG_STA_ID1 = 0x8004;     // bit 18: power save
constexpr uint32_t REG_SERDES = 0x4080;
constexpr uint32_t REG_SERDES_LOAD = 0x4084;
constexpr uint32_t REG_L1_TIMER = 0x407C;
constexpr uint32_t REG_PCIE_PM = 0x4068;
constexpr uint32_t REG_GPIOCR = 0x4014;
constexpr uint32_t REG_GPIODO = 0x4018;

constexpr uint32_t SCR_MASK = 3u << 16;
constexpr uint32_t SCR_SLEEP = 1u << 16;
constexpr uint32_t SCR_NETWORK_SLEEP = 2u << 16;
constexpr uint32_t STA_ID1_PWR_SAV = 1u << 18;
constexpr uint32_t WAKE_TRIES = 40;

constexpr uint32_t REG_WOW_PATTERN_EN = 0x8154;
constexpr uint32_t REG_WOW_PATTERN = 0x7104;  // + 0x100 x index
constexpr uint32_t REG_WOW_MASK = 0x7C00;     // + 0x20 x index
constexpr uint32_t WOW_PATTERNS = 6;
constexpr uint32_t WOW_PATTERN_BYTES = 256;
constexpr uint32_t WOW_MASK_BYTES = 32;
constexpr uint32_t REG_KEEPALIVE = 0x7000;
constexpr uint32_t REG_WOW_REASON = 0x8174;

const char* mode_name(uint32_t mode)
{
    static const char* const names[] = {"AWAKE", "FULL-SLEEP", "NETWORK SLEEP"};
    // kr7100SetPowerMode prints the mode before its switch has checked it, so an out-of-range
    // value must not index the array.
    return mode < 3 ? names[mode] : "UNDEFINED";
}

// Replaces only bits 16-17. The value is ORed in as it is, so it must be 0 (awake) or one of the
// SCR_ constants, already shifted.
void set_scr(kel_hal* kh, uint32_t value)
{
    KH_REG_WRITE(kh, REG_SCR, (KH_REG_READ(kh, REG_SCR) & ~SCR_MASK) | value);
}

}  // namespace

// Without set_chip only the power-save bit is cleared and the result is true. When the chip does
// not wake, the function returns early and the power-save bit stays set.
bool kr7100SetPowerModeAwake(kel_hal* kh, bool set_chip)
{
    if (set_chip) {
        set_scr(kh, 0);
        OS_DELAY(10);
        uint32_t tries = 0;
        // Up to 40 rounds of 50 us; the 41st read that still shows bit 16 set gives up. Each round
        // repeats the wake request as well as waiting.
        while (KH_REG_READ(kh, REG_PCICFG) & (1u << 16)) {
            if (tries++ == WAKE_TRIES) {
                kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s: Failed to wakeup in %ums\n", __func__, 100u);
                return false;
            }
            OS_DELAY(50);
            set_scr(kh, 0);
        }
    }
    KH_REG_WRITE(kh, REG_STA_ID1, KH_REG_READ(kh, REG_STA_ID1) & ~STA_ID1_PWR_SAV);
    return true;
}

void kr7100SetPowerModeSleep(kel_hal* kh, bool set_chip)
{
    // The reverse of the wake-up order: the MAC register is changed first, so it is not accessed
    // after the chip has been told to sleep.
    KH_REG_WRITE(kh, REG_STA_ID1, KH_REG_READ(kh, REG_STA_ID1) | STA_ID1_PWR_SAV);
    if (set_chip)
        set_scr(kh, SCR_SLEEP);
}

void kr7100SetPowerModeNetworkSleep(kel_hal* kh, bool set_chip)
{
    KH_REG_WRITE(kh, REG_STA_ID1, KH_REG_READ(kh, REG_STA_ID1) | STA_ID1_PWR_SAV);
    if (set_chip)
        set_scr(kh, SCR_NETWORK_SLEEP);
}

bool kr7100SetPowerMode(kel_hal* kh, uint32_t mode, bool set_chip)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s: %s -> %s (%s)\n", __func__, mode_name(k->kh_powerMode),
                        mode_name(mode), set_chip ? "set chip " : "");
    bool ok = true;
    switch (mode) {
    case KR7100_PM_AWAKE:
        ok = kr7100SetPowerModeAwake(kh, set_chip);
        break;
    case KR7100_PM_FULL_SLEEP:
        kr7100SetPowerModeSleep(kh, set_chip);
        // Set on each full-sleep request, even without set_chip. The other modes leave it alone,
        // so it still reads 1 after a later wake-up through here.
        k->kh_chipSlept = 1;
        break;
    case KR7100_PM_NETWORK_SLEEP:
        kr7100SetPowerModeNetworkSleep(kh, set_chip);
        break;
    default:
        kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s: unknown power mode %u\n", __func__, mode);
        return false;
    }
    // Stored even when the wake-up failed, so a recorded AWAKE does not prove that the chip woke;
    // the return value tells. An unknown mode has returned before this and leaves the old one in
    // place.
    k->kh_powerMode = mode;
    return ok;
}

void kr7100ConfigPciPowerSave(kel_hal* kh, uint32_t restore, uint32_t)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    const kel_hal_config& cfg = kh->kh_config;
    // A halPciePowerSaveEnable of 2 turns the whole sequence off, and a restore also needs
    // kc_pcie_serdes to be set.
    if (!k->kh_isPciExpress || cfg.halPciePowerSaveEnable == 2)
        return;
    if (restore && !cfg.kc_common.kc_pcie_serdes)
        return;
    const bool clock_option = cfg.halPcieClockReq != 0;
    // Only two words vary. In the sixth, restore sets bit 12 and the clock option clears bit 0: a
    // first set-up with the clock option gives 0x001DEFFE, a restore without it 0x001DFFFF.
    const uint32_t words[] = {
        0x9248FC00,
        0x24924924,
        0x28000039,
        0x53160824,
        k->kh_serdesVariant ? 0xF6800579u : 0xE5980579u,
        restore ? (clock_option ? 0x001DFFFEu : 0x001DFFFFu) : (clock_option ? 0x001DEFFEu : 0x001DEFFFu),
        0x1AAABE40,
        0xBE105554,
        0x000E3007,
    };
    // All nine words go to the same register, so their order in the array is the only thing that
    // tells them apart. The write to REG_SERDES_LOAD must come after the last one.
    for (uint32_t w : words)
        KH_REG_WRITE(kh, REG_SERDES, w);
    KH_REG_WRITE(kh, REG_SERDES_LOAD, 0);
    OS_DELAY(1000);
    const uint32_t l1 = cfg.kc_common.kc_pcie_l1_timer;
    KH_REG_WRITE(kh, REG_L1_TIMER, l1 ? l1 : 15);
}

// Always reads 256 pattern bytes and 32 mask bytes, so shorter patterns must be padded by the
// caller. The mask has 256 bits, as many as the pattern has bytes. For index 2 the pattern starts
// at 0x7104 + 0x200 = 0x7304 and the mask at 0x7C00 + 0x40 = 0x7C40. An index of 6 or more is
// ignored.
void kr7100WowApplyPattern(kel_hal* kh, const uint8_t* pattern, const uint8_t* mask, uint32_t index, uint32_t)
{
    if (index >= WOW_PATTERNS)
        return;
    KH_REG_WRITE(kh, REG_WOW_PATTERN_EN, (KH_REG_READ(kh, REG_WOW_PATTERN_EN) | (1u << index)) & 0xFF);
    for (uint32_t i = 0; i < WOW_PATTERN_BYTES; i += 4)
        KH_REG_WRITE(kh, REG_WOW_PATTERN + 0x100 * index + i, kdl_le32(pattern + i));
    for (uint32_t i = 0; i < WOW_MASK_BYTES; i += 4)
        KH_REG_WRITE(kh, REG_WOW_MASK + 0x20 * index + i, kdl_le32(mask + i));
}

// The last six words are the 24-byte header, and the length of 28 adds the 4-byte checksum. The
// addresses are packed without gaps, so the seventh word holds the end of the BSSID and the first
// two bytes of our address. They are copied as they stand now; a later change of BSSID needs a new
// load.
void kr7100WowLoadKeepAlive(kel_hal* kh)
{
    const kel_hal_kr7100* k = kr7100_from_hal(kh);
    const uint8_t* b = k->kh_bssid;
    const uint8_t* a = k->kh_macAddr;
    /* Transmit control: a 28-byte frame at power 63; then a null data frame
       to the access point (To DS, duration 60): BSSID, our address, BSSID. */
    const uint32_t words[] = {
        0x023F001C,
        0,
        0x0007FFFF,
        13,
        0x003C0148,
        kdl_le32(b),
        (uint32_t)b[4] | ((uint32_t)b[5] << 8) | ((uint32_t)a[0] << 16) | ((uint32_t)a[1] << 24),
        kdl_le32(a + 2),
        kdl_le32(b),
        (uint32_t)b[4] | ((uint32_t)b[5] << 8),
    };
    for (uint32_t i = 0; i < sizeof words / sizeof words[0]; i++)
        KH_REG_WRITE(kh, REG_KEEPALIVE + 4 * i, words[i]);
}

bool kr7100WowEnable(kel_hal* kh, uint32_t events, uint32_t, bool, bool)
{
    KH_REG_WRITE(kh, 0x8164, 0);
    KH_REG_WRITE(kh, 0x8188, 0);
    KH_REG_WRITE(kh, 0x818C, 0);
    KH_REG_WRITE(kh, 0x8160, 0xFF);
    kr7100WowLoadKeepAlive(kh);
    // Bit 1 is the only event tested here; the others change nothing in this function.
    if (events & 2)
        KH_REG_WRITE(kh, 0x8150, 1);
    KH_REG_WRITE(kh, REG_GPIODO, 0);
    KH_REG_WRITE(kh, REG_GPIOCR, 0xF);
    KH_REG_WRITE(kh, REG_GPIODO, 1);
    // Bit 6 is pulsed by separate writes. Starting from 0 the register goes 0x440, 0x400, 0x490,
    // which leaves bits 4, 7 and 10 set and bit 6 clear.
    KH_REG_WRITE(kh, REG_PCIE_PM, KH_REG_READ(kh, REG_PCIE_PM) | 0x440);
    KH_REG_WRITE(kh, REG_PCIE_PM, KH_REG_READ(kh, REG_PCIE_PM) & ~0x40u);
    KH_REG_WRITE(kh, REG_PCIE_PM, KH_REG_READ(kh, REG_PCIE_PM) | 0x490);
    return true;
}

uint32_t kr7100WowWakeUp(kel_hal* kh, bool)
{
    KH_REG_WRITE(kh, REG_GPIODO, 0);
    KH_REG_WRITE(kh, REG_GPIOCR, 0xF);
    KH_REG_WRITE(kh, REG_GPIODO, 2);
    // Read before bit 6 is pulsed below, so the caller gets the reason as it stood before the
    // pulse, undecoded.
    const uint32_t reason = KH_REG_READ(kh, REG_WOW_REASON);
    KH_REG_WRITE(kh, REG_PCIE_PM, KH_REG_READ(kh, REG_PCIE_PM) | 0x40);
    KH_REG_WRITE(kh, REG_PCIE_PM, KH_REG_READ(kh, REG_PCIE_PM) & ~0x40u);
    return reason;
}
