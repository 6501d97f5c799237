// The reset primitives of the kr7100 family that attach, detach and every
// reset share: the reset-control sequence, the orderly MAC stop, the chip
// reset with its clock and PHY-mode selection, and the operating-mode bits.
#include "hal/kel_hal_reg.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_state.h"
#include "kdl/os/win_nwf/kdl.h"

namespace {

constexpr uint32_t REG_CR = 0x0008;          // bit 5 receive disable, bit 2 receive enabled
constexpr uint32_t REG_RXDP = 0x000C;
constexpr uint32_t REG_CFG = 0x0014;
constexpr uint32_t REG_IER = 0x0024;
constexpr uint32_t REG_ISR_RAC = 0x00C0;
constexpr uint32_t REG_Q_TXE = 0x0840;
constexpr uint32_t REG_Q_TXD = 0x0880;
constexpr uint32_t REG_Q_STS = 0x0A00;       // + 4q: bits 0-1 frames pending
constexpr uint32_t REG_RC = 0x4000;
constexpr uint32_t REG_STA_ID1 = 0x8004;
constexpr uint32_t REG_PHY_TURBO = 0x9804;
constexpr uint32_t REG_PHY_PLL = 0x987C;
constexpr uint32_t REG_PHY_MODE = 0xA200;

constexpr uint32_t RC_MAC = 0x1;
constexpr uint32_t RC_BB = 0x2;
constexpr uint32_t RC_PCI = 0x10;

bool pcie_variant(kel_hal* kh)
{
    const uint32_t mac = kh->kh_mac_version;
    return mac == 9 || mac == 14 || kr7100_from_hal(kh)->kh_isPciExpress;
}

bool is_2ghz(const kel_hal_chan_entry* c) { return (c->channel_flags & CHANNEL_2GHZ) != 0; }

}  // namespace

// Asks receive and all ten transmit queues to stop, then polls until both are idle. False means
// something was still running after ten passes of 50 us, and kr7100SetResetReg then resets harder.
bool kr7100MacStop(kel_hal* kh)
{
    KH_REG_WRITE(kh, REG_CR, KH_REG_READ(kh, REG_CR) | (1u << 5));
    KH_REG_WRITE(kh, REG_Q_TXD, KH_REG_READ(kh, REG_Q_TXD) | 0x3FF);
    // Each bit is a condition still to be met. PENDING is not there at the start: it joins once no
    // queue is enabled any more, because the frame counts are final only then.
    constexpr uint32_t RX = 4, TXE = 2, PENDING = 1;
    uint32_t pending = RX | TXE;
    for (uint32_t pass = 0; pass < 10 && pending; pass++) {
        if ((pending & RX) && !(KH_REG_READ(kh, REG_CR) & (1u << 2)))
            pending &= ~RX;
        if ((pending & TXE) && !(KH_REG_READ(kh, REG_Q_TXE) & 0x3FF)) {
            pending &= ~TXE;
            pending |= PENDING;
        }
        if (pending & PENDING) {
            uint32_t frames = 0;
            for (uint32_t q = 0; q < KR7100_NUM_TX_QUEUES; q++)
                frames += KH_REG_READ(kh, REG_Q_STS + 4 * q) & 3;
            if (frames == 0)
                pending &= ~PENDING;
        }
        OS_DELAY(50);
    }
    if (pending) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s:Failed to stop the MAC state 0x%x\n", __func__, pending);
        return false;
    }
    return true;
}

bool kr7100SetResetReg(kel_hal* kh, uint32_t bits)
{
    // Taken from the request before bits is altered, so it tells which of the two low bits to wait
    // on. A request of 0x13 waits for both to read 1; a request of 0 becomes all ones and waits
    // for both to read 0.
    const uint32_t expected = bits ? bits : 0xFFFFFFFF;
    // PCI Express parts never have the bus reset bit written.
    if (kh->kh_mac_version == 9 || kh->kh_mac_version == 14 || kr7100_from_hal(kh)->kh_isPciExpress)
        bits &= ~RC_PCI;
    // Only a MAC or bus reset needs the chip awake and the MAC quiet; a baseband reset or a
    // release goes straight to the write.
    if (bits & (RC_MAC | RC_PCI)) {
        if (!kr7100SetPowerMode(kh, KR7100_PM_AWAKE, true))
            return false;
        // Interrupts go off first, and the read back pushes the write out to the chip before the
        // MAC is stopped.
        KH_REG_WRITE(kh, REG_IER, 0);
        (void)KH_REG_READ(kh, REG_IER);
        // A MAC that stopped in order does not need the bus reset, so that bit is dropped. One
        // that did not is reset together with the baseband, and with the bus where the part allows
        // it.
        if (kr7100MacStop(kh)) {
            bits &= ~RC_PCI;
            OS_DELAY(15);
            (void)KH_REG_READ(kh, REG_RXDP);
        } else {
            OS_DELAY(15);
            (void)KH_REG_READ(kh, REG_RXDP);
            bits |= pcie_variant(kh) ? (RC_MAC | RC_BB) : (RC_MAC | RC_BB | RC_PCI);
            const bool old_mac = kh->kh_mac_version < 5 || (kh->kh_mac_version == 5 && kh->kh_mac_rev < 5);
            if (kh->kh_bus_type == 0 && old_mac) {
                uint8_t buf[2] = {0, 0};
                for (int i = 0; i < 32; i++)
                    (void)kel_hal_os_callback(kh, 6, buf, sizeof buf);
            }
        }
    }
    (void)KH_REG_READ(kh, REG_RXDP);
    KH_REG_WRITE(kh, REG_RC, bits);
    OS_DELAY(15);
    const bool ok = kel_hal_wait(kh, REG_RC, expected & 3, bits & 3, 100000) != 0;
    // Runs for a release or a baseband reset, when the MAC is not being held in reset and its
    // registers can be used. The outcome of the wait above is still what gets returned.
    if (!(bits & RC_MAC)) {
        KH_REG_WRITE(kh, REG_CFG, 0);
        if (kr7100SetPowerMode(kh, KR7100_PM_AWAKE, true))
            (void)KH_REG_READ(kh, REG_ISR_RAC);
    }
    return ok;
}

bool kr7100ChipReset(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    // Puts everything into reset, wakes the chip, then releases it with a request of 0. Without a
    // channel the work ends there and clock and PHY mode stay unselected.
    if (!kr7100SetResetReg(kh, RC_MAC | RC_BB | RC_PCI) || !kr7100SetPowerMode(kh, KR7100_PM_AWAKE, true) ||
        !kr7100SetResetReg(kh, 0))
        return false;
    // Allows the fast channel change again, which kr7100Reset refuses while this is set.
    kr7100_from_hal(kh)->kh_chipSlept = 0;
    if (!chan)
        return true;

    const uint32_t mac = kh->kh_mac_version;
    const uint32_t major = (kh->kh_analog_5ghz_rev >> 4) & 0xF;
    const uint32_t group = (mac == 9 || mac == 10)                                            ? 1
                           : ((major >= 3 && major <= 6) || mac == 7 || mac == 11 || mac == 14 || mac == 15) ? 2
                                                                                                : 3;
    const uint32_t f = chan->channel_flags;
    uint32_t clock;
    if (group == 1)
        clock = is_2ghz(chan) ? 0xEB : 0x04;
    else if (group == 2)
        clock = is_2ghz(chan) ? 0xEB : (f & CHANNEL_HALF) ? 0x1EA : (f & CHANNEL_QUARTER) ? 0x2EA : 0xEA;
    else
        clock = is_2ghz(chan) ? 0xAB : (f & CHANNEL_HALF) ? 0x1AA : (f & CHANNEL_QUARTER) ? 0x2AA : 0xAA;
    // The value adds up from group, modulation and band: group 2 on 2 GHz OFDM gives 8 + 4 + 2 =
    // 14, the same channel as CCK 8 + 1 + 2 = 11, and group 3 on 5 GHz OFDM gives 0.
    uint32_t phy_mode = group == 3 ? 0 : 8;
    if ((f & CHANNEL_OFDM) && is_2ghz(chan))
        phy_mode += 4;
    if (f & CHANNEL_CCK)
        phy_mode += 1;
    if (!(f & CHANNEL_5GHZ))
        phy_mode += 2;
    const uint32_t turbo = (f & CHANNEL_TURBO) ? 3 : 0;

    // The 300 us for the clock to settle are spent only when the setting really changes.
    auto write_clock = [kh, clock]() {
        if (KH_REG_READ(kh, REG_PHY_PLL) != clock) {
            KH_REG_WRITE(kh, REG_PHY_PLL, clock);
            OS_DELAY(300);
        }
    };
    // The order depends on the band: 2 GHz sets turbo and PHY mode before the clock, 5 GHz sets
    // the clock first.
    if (is_2ghz(chan)) {
        KH_REG_WRITE(kh, REG_PHY_TURBO, turbo);
        KH_REG_WRITE(kh, REG_PHY_MODE, phy_mode);
        write_clock();
    } else {
        write_clock();
        KH_REG_WRITE(kh, REG_PHY_TURBO, turbo);
        KH_REG_WRITE(kh, REG_PHY_MODE, phy_mode);
    }
    return true;
}

void kr7100SetOperatingMode(kel_hal* kh, uint32_t opmode)
{
    // Both mode bits are cleared first, so no earlier mode lingers: ad hoc then sets bit 17, an
    // access point bit 16, station and monitor neither. An unknown mode leaves the register
    // unwritten. Station and monitor also leave bit 5 of REG_CFG as it was.
    const uint32_t v = KH_REG_READ(kh, REG_STA_ID1) & ~((1u << 16) | (1u << 17));
    switch (opmode) {
    case HAL_M_IBSS:
        KH_REG_WRITE(kh, REG_STA_ID1, v | (1u << 17) | (1u << 28));
        KH_REG_WRITE(kh, REG_CFG, KH_REG_READ(kh, REG_CFG) | (1u << 5));
        break;
    case HAL_M_STA:
    case HAL_M_MONITOR:
        KH_REG_WRITE(kh, REG_STA_ID1, v | (1u << 28));
        break;
    case HAL_M_HOSTAP:
        KH_REG_WRITE(kh, REG_STA_ID1, v | (1u << 16) | (1u << 28));
        KH_REG_WRITE(kh, REG_CFG, KH_REG_READ(kh, REG_CFG) & ~(1u << 5));
        break;
    default:
        break;
    }
}

// The baseband stays in reset afterwards; kr7100ChipReset is what releases it. With only this bit
// requested, the MAC is not stopped.
bool kr7100PhyDisable(kel_hal* kh) { return kr7100SetResetReg(kh, RC_BB); }

bool kr7100Disable(kel_hal* kh)
{
    // Requests the same reset as kr7100ChipReset but without the release, so the chip is held in
    // reset until the next chip reset.
    if (!kr7100SetPowerMode(kh, KR7100_PM_AWAKE, true))
        return false;
    return kr7100SetResetReg(kh, RC_MAC | RC_BB | RC_PCI);
}
