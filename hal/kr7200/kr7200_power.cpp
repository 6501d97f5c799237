// Power modes, SM power save and wake-on-wireless of the kr7200 family.
#include "hal/kr7200/kr7200_power.h"

#include "hal/kel_hal_reg.h"
#include "hal/kr7200/kr7200_capability.h"
#include "hal/kr7200/kr7200_ini_writer.h"
#include "hal/kr7200/kr7200_mac.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_reset.h"
#include "hal/kr7200/kr7200_state.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7200_reg;

namespace {

constexpr uint32_t REG_RTC_RESET = 0x7040;
constexpr uint32_t REG_RTC_STATUS = 0x7044;
constexpr uint32_t RTC_STATUS_MASK = 0xF;
constexpr uint32_t RTC_SHUTDOWN = 1;
constexpr uint32_t RTC_ON = 2;
constexpr uint32_t REG_RTC_FORCE_WAKE = 0x704C;
constexpr uint32_t REG_STA_ID1 = 0x8004;
constexpr uint32_t STA_ID1_PWR_SAV = 1u << 18;
constexpr uint32_t WAKE_POLLS = 200;
constexpr uint32_t WAKE_POLL_US = 50;
constexpr uint32_t REG_CR = 0x0008;
constexpr uint32_t CR_RX_DISABLE = 0x20;
constexpr uint32_t CR_RX_ENABLED = 0x4;
constexpr uint32_t RX_STOP_US = 100000;
constexpr uint32_t REG_WOW_PATTERN = 0x825C;
constexpr uint32_t WOW_STATUS_MASK = 0x32FF00;   // pattern, magic, keep-alive, beacon-miss status
constexpr uint32_t WOW_PATTERN_DATA = 0xE100;
constexpr uint32_t WOW_PATTERN_MASK = 0xEC00;
constexpr uint32_t WOW_KEEP_ALIVE_DESC = 0xE000;
constexpr uint32_t WOW_KEEP_ALIVE_FRAME = 0xE030;

// Decides both the bus setup in kr7200WowEnable and its undoing in kr7200WowWakeUp; the two must
// go on using the same condition.
inline bool late_kr7220_pcie(const kel_hal* kh)
{
    const uint32_t mac = kh->kh_mac_version;
    return kh->kh_chip_flag && (mac > KR7200_MAC_KR7220 || (mac == KR7200_MAC_KR7220 && kh->kh_mac_rev >= 1));
}

inline uint32_t rtc_status(kel_hal* kh) { return rd(kh, REG_RTC_STATUS) & RTC_STATUS_MASK; }


}  // namespace

/* ---- power modes --------------------------------------------------------------------------------- */

bool kr7200SetPowerModeAwake(kel_hal* kh, bool set_chip)
{
    // With set_chip false the RTC is not touched and just the station's power-save bit is cleared.
    if (set_chip) {
        // A chip that is shut down needs a power-on reset and its PLL set up before a wake request
        // can succeed. If that reset fails, nothing further is written.
        if (rtc_status(kh) == RTC_SHUTDOWN) {
            if (!kr7200SetResetType(kh, KR7200_RESET_POWER_ON))
                return false;
            kr7200InitPLL(kh, nullptr);
        }
        rmw(kh, REG_RTC_FORCE_WAKE, 0, 1);
        OS_DELAY(WAKE_POLL_US);
        uint32_t i;
        // Up to 200 rounds of 50 us, 10 ms in all, with the wake request repeated in each round.
        // Leaving the loop with i equal to WAKE_POLLS means that the RTC did not report on.
        for (i = 0; i < WAKE_POLLS; i++) {
            if (rtc_status(kh) == RTC_ON)
                break;
            OS_DELAY(WAKE_POLL_US);
            rmw(kh, REG_RTC_FORCE_WAKE, 0, 1);
        }
        if (i == WAKE_POLLS) {
            kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s: Failed to wakeup in %uus\n", __func__,
                                WAKE_POLLS * WAKE_POLL_US);
            return false;
        }
    }
    // Comes last, so after a failed wake the power-save bit is still as it was.
    rmw(kh, REG_STA_ID1, STA_ID1_PWR_SAV, 0);
    return true;
}

void kr7200SetPowerModeNetworkSleep(kel_hal* kh, bool set_chip)
{
    // Set while the chip is still held awake; the wake request is given up afterwards.
    rmw(kh, REG_STA_ID1, 0, STA_ID1_PWR_SAV);
    if (!set_chip)
        return;
    if (kh->kh_caps.hc_word2 & 0x20)
        rmw(kh, REG_RTC_FORCE_WAKE, 1, 0);
    else
        wr(kh, REG_RTC_FORCE_WAKE, 2);
}

void kr7200SetPowerModeSleep(kel_hal* kh, bool set_chip)
{
    rmw(kh, REG_STA_ID1, 0, STA_ID1_PWR_SAV);
    if (!set_chip)
        return;
    rmw(kh, REG_RTC_FORCE_WAKE, 1, 0);
    wr(kh, 0x4000, 0x101);
    const uint32_t mac = kh->kh_mac_version;
    // The three versions named keep their RTC reset bit. Should the RTC then report shutdown,
    // kr7200SetPowerModeAwake brings the chip back with a power-on reset.
    if (mac != KR7200_MAC_VOR && mac != KR7200_MAC_VOR_PCI && mac != KR7200_MAC_KR7250)
        rmw(kh, REG_RTC_RESET, 1, 0);
}

// Carries out the mode and records it. An unknown mode returns before any register or state is
// changed.
bool kr7200SetPowerMode(kel_hal* kh, uint32_t mode, bool set_chip)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    bool ok = true;
    switch (mode) {
    case KR7200_PM_AWAKE:
        ok = kr7200SetPowerModeAwake(kh, set_chip);
        break;
    case KR7200_PM_FULL_SLEEP:
        kr7200SetPowerModeSleep(kh, set_chip);
        // Raised here even when set_chip is false, and not lowered by the awake case.
        kr->kh_chip_full_sleep = 1;
        break;
    case KR7200_PM_NETWORK_SLEEP:
        kr7200SetPowerModeNetworkSleep(kh, set_chip);
        break;
    default:
        kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s: unknown power mode %u\n", __func__, mode);
        return false;
    }
    // The mode is recorded whatever the outcome, so a failed wake shows in the return value alone.
    kr->kh_power_mode = mode;
    return ok;
}

bool kr7200SetPowerModeWowSleep(kel_hal* kh)
{
    rmw(kh, REG_STA_ID1, 0, STA_ID1_PWR_SAV);
    // Receive has to come to rest before the chip goes to sleep. If it does not, the function
    // gives up before the force-wake write and the chip stays awake.
    wr(kh, REG_CR, CR_RX_DISABLE);
    if (!kel_hal_wait(kh, REG_CR, CR_RX_ENABLED, 0, RX_STOP_US)) {
        kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s: dma failed to stop in 10ms KR_CR=0x%08x KR_DIAG_SW=0x%08x\n",
                            __func__, rd(kh, REG_CR), rd(kh, 0x8048));
        return false;
    }
    wr(kh, 0x000C, 0);
    // The KR7220 from revision 1 on is left without this write; other chips and its revision 0 get
    // it.
    if (!(kh->kh_mac_version == KR7200_MAC_KR7220 && kh->kh_mac_rev >= 1))
        wr(kh, REG_RTC_FORCE_WAKE, 2);
    return true;
}

/* ---- SM power save ---------------------------------------------------------------------------------- */

void kr7200SetSmPowerMode(kel_hal* kh, uint32_t mode)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // Without this capability neither the register nor the stored mode changes.
    if (kr7200GetCapability(kh, 61, 0, nullptr) != KH_CAP_YES)
        return;
    // The receive chain mask goes to bits 8-10: chains 0 and 1 give 0x300, so mode 1 writes 0x311.
    // Mode 0 clears the whole register, chain bits included.
    const uint32_t m = ((uint32_t)kr->kh_rx_chainmask << 8) & 0x700;
    switch (mode) {
    case 0: wr(kh, 0x8070, 0); break;
    case 1: wr(kh, 0x8070, m | 0x11); break;
    case 2: wr(kh, 0x8070, m | 0x15); break;
    case 3: wr(kh, 0x8070, m | 0x13); break;
    default: break;
    }
    kr->kh_sm_power_mode = mode;
}

/* ---- wake-on-wireless ---------------------------------------------------------------------------------- */

void kr7200WowApplyPattern(kel_hal* kh, const uint8_t* pattern, const uint8_t* mask, uint32_t index,
                           uint32_t length)
{
    if (index >= KR7200_WOW_PATTERNS)
        return;
    // Keeps the enable bits of patterns already loaded and writes everything above bit 7 as 0.
    // That would also wipe the magic-packet bits, so patterns must be applied before
    // kr7200WowEnable.
    wr(kh, REG_WOW_PATTERN, (rd(kh, REG_WOW_PATTERN) & 0xFF) | (1u << index));
    // Reads 256 bytes of pattern and 32 of mask whatever length says, so both buffers must be that
    // large; shorter patterns have to be padded. Slots are 0x100 and 0x20 apart: index 2 uses
    // 0xE300 and 0xEC40.
    for (uint32_t i = 0; i < 64; i++)
        wr(kh, WOW_PATTERN_DATA + 0x100 * index + 4 * i, kdl_le32(pattern + 4 * i));
    for (uint32_t i = 0; i < 8; i++)
        wr(kh, WOW_PATTERN_MASK + 0x20 * index + 4 * i, kdl_le32(mask + 4 * i));
    if (kh->kh_mac_version >= KR7200_MAC_KR7230) {
        // Four lengths share a register, the lowest index in the top byte: index 1 is at bit 16 of
        // 0x8360, index 5 at bit 16 of 0x8364.
        const uint32_t reg = index < 4 ? 0x8360 : 0x8364;
        const uint32_t shift = 8 * (3 - (index % 4));
        rmw(kh, reg, 0xFFu << shift, (length & 0xFF) << shift);
    }
    // Bits 8-15 are the positions of the pattern status bits, so kr7200WowWakeUp can use the flags
    // directly as a mask.
    kr7200_from_hal(kh)->kh_wow_flags |= 1u << (8 + index);
}

bool kr7200WowCreateKeepAlivePattern(kel_hal* kh)
{
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // Without a current channel the non-CCK rate code 0x0B is used.
    const bool cck = kh->kh_curchan && (kh->kh_curchan->channel_flags & CHANNEL_CCK);
    const uint32_t desc[12] = {28u | (63u << 16) | (1u << 25), 0, 0x00070000, cck ? 0x1Bu : 0x0Bu, 0, 0, 0,
                               (uint32_t)kr->kh_tx_chainmask << 2, 0, 0, 0, 0};
    for (uint32_t i = 0; i < 12; i++)
        wr(kh, WOW_KEEP_ALIVE_DESC + 4 * i, desc[i]);

    /* Null data to the distribution system: frame control, duration, the
       BSSID, our address, the BSSID again, sequence 0. */
    uint8_t frame[24] = {0x48, 0x01, 0x3D, 0x00};
    // The addresses come from the driver's state, not from the chip, so clearing the BSSID
    // registers later in kr7200WowEnable does not affect this frame.
    for (uint32_t i = 0; i < 6; i++) {
        frame[4 + i] = kr->kh_bssid[i];
        frame[10 + i] = kr->kh_mac_addr[i];
        frame[16 + i] = kr->kh_bssid[i];
    }
    // The bytes go out as little-endian words; the first four become 0x003D0148.
    for (uint32_t i = 0; i < 6; i++)
        wr(kh, WOW_KEEP_ALIVE_FRAME + 4 * i, kdl_le32(frame + 4 * i));
    return true;
}

void kr7200WowWriteSleepSerdes(kel_hal* kh)
{
    uint32_t count = 0;
    kr7200IniWrite(kh, &kr7200_from_hal(kh)->kh_ini.pcie_serdes_sleep, 1, &count, 0);
    OS_DELAY(1000);
}

bool kr7200WowEnable(kel_hal* kh, uint32_t events, uint32_t timer_s, bool clear_bssid, bool)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const uint32_t mac = kh->kh_mac_version;
    // Starts from the flags kr7200WowApplyPattern has collected. The events armed below are added
    // and the sum is stored at the end.
    uint32_t armed = kr->kh_wow_flags;

    if (late_kr7220_pcie(kh)) {
        uint32_t base = (mac == KR7200_MAC_KR7230 || mac == KR7200_MAC_KR7240) ? 0x4A050B : 0x40073B;
        // On a KR7230 or KR7240 0x4A050B becomes 0x6E050B, on the others 0x40073B becomes
        // 0x64073B. Bit 14 is added if the configuration has it set.
        uint32_t wa = (base | 0x240000) & ~(1u << 15);
        if (kh->kh_config.kc_common.kc_pcie_wa & (1u << 14))
            wa |= 1u << 14;
        wr(kh, 0x4004, wa);
        // Revisions 0 and 1 of the KR7230 do not get the SerDes sleep table.
        if (!(mac == KR7200_MAC_KR7230 && kh->kh_mac_rev <= 1))
            kr7200WowWriteSleepSerdes(kh);
    }
    rmw(kh, 0x4014, 1u << 21, (1u << 28) | (1u << 22) | (1u << 15));
    rmw(kh, REG_WOW_PATTERN, 0, 1u << 29);
    wr(kh, 0x8260, 0x80922);
    wr(kh, 0x8274, (events & KR7200_WOW_BEACON_MISS) ? 0x40000000 : 0xFFFFFFFF);
    wr(kh, 0x8278, (events && mac != KR7200_MAC_KR7220) ? 32 * kh->kh_config.kc_common.kc_wow_beacon : 0xFFFFFFFF);
    wr(kh, 0x8288, 4000);
    kr7200WowCreateKeepAlivePattern(kh);
    // The frame is written in either case; these two low bits decide whether it is used. Bit 20 is
    // where the keep-alive status appears on waking.
    if (events & KR7200_WOW_KEEP_ALIVE) {
        rmw(kh, 0x827C, 0x3, 0);
        armed |= 1u << 20;
    } else {
        rmw(kh, 0x827C, 0x1, 0x2);
    }
    rmw(kh, 0x8018, 0xFF00, 0x20 << 8);
    // Chips before the KR7220 cannot wake on missed beacons here: dropping the event takes the
    // disabling branch below and keeps bit 21 out of the armed flags.
    if (mac < KR7200_MAC_KR7220)
        events &= ~KR7200_WOW_BEACON_MISS;
    if (events & KR7200_WOW_BEACON_MISS) {
        rmw(kh, 0x8270, 0, 1);
        armed |= 1u << 21;
    } else {
        rmw(kh, 0x8270, 1, 0);
    }
    if (events & KR7200_WOW_MAGIC) {
        // Bit 16 is what differs between armed and not armed; bit 18 is set in both cases. The
        // status comes back in bit 17, hence the flag.
        rmw(kh, REG_WOW_PATTERN, 0, (1u << 16) | (1u << 18));
        armed |= 1u << 17;
    } else {
        rmw(kh, REG_WOW_PATTERN, 1u << 16, 1u << 18);
    }
    if (mac >= KR7200_MAC_KR7230)
        wr(kh, 0x8368, 0xFF);
    rmw(kh, 0x4014, 0, 0x0F408000);
    if (timer_s) {
        // These are the registers of generic timer 7, so that timer must not be in use for
        // anything else. The first expiry is timer_s seconds from now, later ones 30 s apart. The
        // product is 32 bits wide, which limits timer_s to 4294.
        wr(kh, 0x821C, rd(kh, 0x804C) + timer_s * 1000000);
        wr(kh, 0x823C, 30000000);
        rmw(kh, 0x8240, 0, 1u << 7);
        rmw(kh, 0x00B8, 0, 1u << 7);
        rmw(kh, 0x00A0, 0, 1u << 28);
        if (clear_bssid) {
            wr(kh, 0x8008, 0);
            wr(kh, 0x800C, 0);
        }
    }
    rmw(kh, REG_STA_ID1, 1u << 29, 0);
    // Everything above has to be programmed by now, since this stops receive and lets the chip go
    // to sleep.
    kr7200SetPowerModeWowSleep(kh);
    kr->kh_wow_flags = armed;
    return true;
}

uint32_t kr7200WowWakeUp(kel_hal* kh, bool)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // Status of events that were not armed is masked out. With pattern 1 and magic armed, 0x20200
    // reports both reasons. The read has to come before the register is rewritten below.
    const uint32_t s = rd(kh, REG_WOW_PATTERN) & WOW_STATUS_MASK & kr->kh_wow_flags;
    uint32_t reasons = 0;
    if (s & 0xFF00)
        reasons |= KR7200_WOW_PATTERN;
    if (s & (1u << 17))
        reasons |= KR7200_WOW_MAGIC;
    if (s & (1u << 20))
        reasons |= KR7200_WOW_KEEP_ALIVE;
    if (s & (1u << 21))
        reasons |= KR7200_WOW_BEACON_MISS;
    rmw(kh, 0x4014, 0x0F000000, 1u << 21);
    // The mask leaves out the eight pattern enables and bits 16, 18, 20 and 21, so patterns and
    // magic packets are no longer matched.
    wr(kh, REG_WOW_PATTERN, rd(kh, REG_WOW_PATTERN) & 0xFFCAFF00);
    if (kh->kh_mac_version >= KR7200_MAC_KR7220)
        rmw(kh, 0x4004, 0, (1u << 15) | (1u << 18) | (1u << 21));
    wr(kh, 0x8018, 0x700);
    // Takes the SerDes back to its power-up setting after the sleep table of kr7200WowEnable.
    if (late_kr7220_pcie(kh))
        kr7200ConfigPciPowerSave(kh, 0, 0);
    // Forgets the patterns too; they must be applied again before the next sleep.
    kr->kh_wow_flags = 0;
    return reasons;
}

void kr7200WowSetGpioResetLow(kel_hal* kh)
{
    // Bit 4 is the lower of the two drive bits of pin 2, the register having two bits per pin. The
    // reads push the write out to the chip.
    rmw(kh, 0x404C, 0, 1u << 4);
    rd(kh, 0x404C);
    rd(kh, 0x4048);
}
