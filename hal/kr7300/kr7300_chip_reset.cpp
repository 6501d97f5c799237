// kr7300 chip reset control, power-on and PLL.
#include "hal/kr7300/kr7300_chip_reset.h"

#include "hal/kel_hal_reg.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7300/kr7300_board.h"
#include "hal/kr7300/kr7300_ini.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_power.h"
#include "hal/kr7300/kr7300_radio.h"
#include "hal/kr7300/kr7300_reg.h"
#include "platform/kernel_api.h"

using namespace kr7300_reg;

namespace {

constexpr uint32_t KR_HOSTIF_SYNC_REPAIR = 31;      // tested and repaired on the newer combo chips
constexpr uint32_t KR_HOST_RESET_PULSE = 0x100;
constexpr uint32_t KR_RTC_RC_WARM = 1;
constexpr uint32_t KR_RTC_RC_COLD = 3;
constexpr uint32_t KR_RTC_RC_BUSY = 3;
constexpr uint32_t KR_RTC_FORCE_WAKE_RESET = 3;
constexpr uint32_t KR_SLEEP_CLK_RESET = 2;
constexpr uint32_t KR_DERIVED_CLK_VALUE = 10;

/* Radio PLL registers. */
constexpr uint32_t KR_RADIO_PLL_DPLL = 0x16180;
constexpr uint32_t KR_RADIO_PLL_DPLL2 = 0x16184;
constexpr uint32_t KR_RADIO_PLL_DPLL3 = 0x16188;
constexpr uint32_t KR_RADIO_PLL_BB = 0x16244;
constexpr uint32_t KR_RADIO_PLL_BB2 = 0x16248;
constexpr uint32_t KR_RADIO_SOC_PLL = 0x16C40;
constexpr uint32_t KR_RADIO_SOC_PLL2 = 0x16C44;
constexpr uint32_t KR_MAC300_CLK_A = 0x8244;
constexpr uint32_t KR_MAC300_CLK_B = 0x824C;

constexpr uint32_t KR_PLL_SETTLE_US = 1000;
constexpr uint32_t KR_PLL_STEP_US = 100;

/* KR_WA written back, then the force-wake word every reset starts from. */
void reset_prologue(kel_hal* kh)
{
    // The saved copy is written and not a value read back, so kh_wa_saved must be valid before the
    // first reset.
    const kel_hal_kr7300* kr = kr7300_from_hal(kh);
    wr(kh, hostif(kh, KR_HOSTIF_WA), kr->kh_wa_saved);
    OS_DELAY(10);
    wr(kh, KR_RTC_FORCE_WAKE, KR_RTC_FORCE_WAKE_RESET);
}

/* The performance counter in microseconds since an earlier reading; 0 when
   the counter has no frequency. */
uint64_t counter_elapsed_us(LARGE_INTEGER start)
{
    LARGE_INTEGER freq;
    const LARGE_INTEGER now = KeQueryPerformanceCounter(&freq);
    if (freq.QuadPart == 0)
        return 0;
    // Ticks are multiplied before the division to keep microsecond precision: 5000 ticks at 10 MHz
    // give 500. The product overflows 64 bits only past about 1.8e13 ticks, 21 days at that rate,
    // far longer than a reset.
    return (uint64_t)(now.QuadPart - start.QuadPart) * 1000000ull / (uint64_t)freq.QuadPart;
}

bool is_mac200_early(const kel_hal* kh) { return kr7300_is_mac(kh, KR7300_MAC_200) && kh->kh_mac_rev <= 2; }

// The control word 0x1142C is 0x142C with bit 16 set. The bit is held while the dividers change
// and dropped by the last write, with a settle delay after both.
void pll_mac200_early(kel_hal* kh)
{
    const bool c25 = kr7300_from_hal(kh)->kh_clk_25mhz != 0;
    wr(kh, KR_RADIO_PLL_BB, c25 ? 0x18E82F01 : 0x19E82F01);
    field(kh, KR_RADIO_PLL_BB2, 23, 7, 1);
    wr(kh, KR_RTC_PLL_CONTROL, 0x1142C);
    OS_DELAY(KR_PLL_SETTLE_US);
    wr(kh, KR_RTC_CLOCK, c25 ? 0xE04A3D : 0x886666);
    field(kh, KR_RADIO_PLL_DPLL2, 19, 7, c25 ? 0x1D : 0x3D);
    field(kh, KR_RADIO_PLL_DPLL2, 26, 4, 6);
    field(kh, KR_RADIO_PLL_DPLL3, 23, 7, 1);
    wr(kh, KR_RTC_PLL_CONTROL, 0x142C);
    OS_DELAY(KR_PLL_SETTLE_US);
}

void pll_mac240_tesselin(kel_hal* kh)
{
    // Tesselin's word differs by bit 18 only. The later read-modify-writes touch just bit 16, so
    // that difference survives to the end.
    wr(kh, KR_RTC_PLL_CONTROL, kr7300_is_tesselin(kh) ? 0x4142C : 0x142C);
    OS_DELAY(KR_PLL_SETTLE_US);
    rmw(kh, KR_RTC_PLL_CONTROL, 0, 1u << 16);
    OS_DELAY(KR_PLL_SETTLE_US);
    // The second of two nested holds: bit 16 of the control register is set first, then bit 16 of
    // DPLL2. They are released in reverse order, with a settle delay after each release.
    rmw(kh, KR_RADIO_PLL_DPLL2, 0, 1u << 16);
    field(kh, KR_RADIO_PLL_DPLL2, 19, 7, 0x40);
    field(kh, KR_RADIO_PLL_DPLL2, 26, 4, 4);
    // This and the next two fields cover all 32 bits of the register: 5 at bit 27 and 0x58 at bit
    // 18 add up to 0x29600000, the word pll_mac300 writes in one go when the clock is not 25 MHz.
    field(kh, KR_RADIO_PLL_DPLL, 27, 5, 5);
    field(kh, KR_RADIO_PLL_DPLL, 18, 9, 0x58);
    field(kh, KR_RADIO_PLL_DPLL, 0, 18, 0);
    field(kh, KR_RADIO_PLL_DPLL2, 13, 3, 1);
    rmw(kh, KR_RADIO_PLL_DPLL2, 0, 1u << 30);
    rmw(kh, KR_RADIO_PLL_DPLL2, 0, 1u << 18);
    field(kh, KR_RADIO_PLL_DPLL3, 23, 7, 6);
    rmw(kh, KR_RADIO_PLL_DPLL2, 1u << 16, 0);
    OS_DELAY(KR_PLL_SETTLE_US);
    rmw(kh, KR_RTC_PLL_CONTROL, 1u << 16, 0);
    OS_DELAY(KR_PLL_SETTLE_US);
}

void pll_mac300(kel_hal* kh)
{
    const bool c25 = kr7300_from_hal(kh)->kh_clk_25mhz != 0;
    wr(kh, KR_RTC_PLL_CONTROL, 0x1142C);
    OS_DELAY(KR_PLL_SETTLE_US);
    rmw(kh, KR_RADIO_PLL_DPLL2, 0, 1u << 16);
    OS_DELAY(KR_PLL_STEP_US);
    wr(kh, KR_RADIO_PLL_DPLL, c25 ? 0x1951EB85 : 0x29600000);
    OS_DELAY(KR_PLL_STEP_US);
    // The mask keeps bits 0 to 12, 16 to 18 and 31. Bit 16, set above, therefore stays set while
    // the new dividers go in and is cleared by the next line.
    wr(kh, KR_RADIO_PLL_DPLL2, (rd(kh, KR_RADIO_PLL_DPLL2) & 0x80071FFF) | 0x50C02000);
    rmw(kh, KR_RADIO_PLL_DPLL2, 1u << 16, 0);
    OS_DELAY(KR_PLL_SETTLE_US);
    wr(kh, KR_RTC_PLL_CONTROL, 0x142C);
    OS_DELAY(KR_PLL_SETTLE_US);
}

}  // namespace

/* ---- resets --------------------------------------------------------------------------- */

bool kr7300_set_reset(kel_hal* kh, uint32_t type)
{
    reset_prologue(kh);

    const uint32_t timeouts =
        kr7300_is_mac(kh, KR7300_MAC_300) ? KR_SYNC_LOCAL_TIMEOUT_MAC300 : KR_SYNC_BUS_TIMEOUTS;
    if (rd(kh, hostif(kh, KR_HOSTIF_SYNC_CAUSE)) & timeouts) {
        // After a recorded bus timeout the sync interrupts are masked and the host reset is
        // raised. It stays raised across the RTC reset and is dropped once that has finished.
        wr(kh, hostif(kh, KR_HOSTIF_SYNC_ENABLE), 0);
        wr(kh, hostif(kh, KR_HOSTIF_RESET_CONTROL), KR_HOST_RESET_PULSE);
    }

    if ((kr7300_is_morvath(kh) && kh->kh_mac_rev >= 3) || (kr7300_is_tesselin(kh) && kh->kh_mac_rev >= 2)) {
        const uint32_t reg = hostif(kh, KR_HOSTIF_SYNC_REPAIR);
        const uint32_t v = ~rd(kh, reg);
        // True when exactly one of the top two bits is set. A read of 0x40000000 inverts to
        // 0xBFFFFFFF, whose top bits are 10, so the repair is written; a read of 0 gives 11 and is
        // left alone.
        if ((v & 0xC0000000) != 0 && (v & 0xC0000000) != 0xC0000000) {
            kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: ERROR val=0x%08X\n", __func__, v);
            wr(kh, reg, v | 0x20000000);
        }
    }

    if (kr7300_has_mci(kh))
        kr7300_mci_state(kh, KR7300_MCI_STATE_CHECK_GPM_OFFSET, nullptr);

    uint64_t tsf = 0;
    LARGE_INTEGER start{};
    if (type == KR7300_RESET_COLD) {
        // A cold reset loses the TSF, so it is read together with the performance counter just
        // before the reset, and the time until the restore can be added.
        tsf = kr7300_get_tsf64(kh);
        start = KeQueryPerformanceCounter(nullptr);
    }

    wr(kh, KR_RTC_RC, type == KR7300_RESET_COLD ? KR_RTC_RC_COLD : KR_RTC_RC_WARM);
    OS_DELAY(50);
    // Writing 0 ends the request; the chip is out of reset only when bits 0 and 1 also read back
    // 0, which the wait below checks.
    wr(kh, KR_RTC_RC, 0);
    if (!kel_hal_wait(kh, KR_RTC_RC, KR_RTC_RC_BUSY, 0, KR_RTC_RESET_TIMEOUT_US)) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: RTC stuck in MAC reset\n", __func__);
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: KR_RTC_RC = 0x%x\n", __func__, rd(kh, KR_RTC_RC));
        return false;
    }
    wr(kh, hostif(kh, KR_HOSTIF_RESET_CONTROL), 0);

    // A TSF of 1000000 and a reset of 320 us give 1000320. If the counter reports no frequency,
    // the old TSF goes back without the advance.
    if (type == KR7300_RESET_COLD)
        kr7200SetTsf64(kh, tsf + counter_elapsed_us(start));

    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr->kh_rtc_reset_done = 1;
    // The reset leaves the interrupt enable off; disable requests made of
    // the chip before it are void, or one left unmatched would keep the
    // enable after the reset off for good.
    InterlockedExchange(&kr->kh_ier_ref_count, 0);
    return true;
}

bool kr7300_set_reset_power_on(kel_hal* kh)
{
    reset_prologue(kh);
    wr(kh, KR_RTC_RESET, 0);
    OS_DELAY(2);
    wr(kh, KR_RTC_RESET, 1);
    if (!kel_hal_wait(kh, KR_RTC_STATUS, KR_RTC_STATUS_MASK, KR_RTC_STATUS_ON, KR_RTC_RESET_TIMEOUT_US)) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: RTC not waking up for %d\n", __func__,
                            (int)KR_RTC_RESET_TIMEOUT_US);
        return false;
    }
    // The revisions must be read before the warm reset, because kr7300_set_reset chooses its
    // timeout bits and the sync repair by chip and revision.
    kr7300_read_revisions(kh);
    return kr7300_set_reset(kh, KR7300_RESET_WARM);
}

bool kr7300_set_reset_reg(kel_hal* kh, uint32_t type)
{
    reset_prologue(kh);
    // An unknown type keeps this false, though the prologue above and the sleep clock write below
    // still happen.
    bool ok = false;
    if (type == KR7300_RESET_POWER_ON)
        ok = kr7300_set_reset_power_on(kh);
    else if (type == KR7300_RESET_WARM || type == KR7300_RESET_COLD)
        ok = kr7300_set_reset(kh, type);
    // Written after a failed reset as well; the result of the reset is returned unchanged.
    if (kr7300_has_mci(kh))
        wr(kh, KR_RTC_SLEEP_CLK, KR_SLEEP_CLK_RESET);
    return ok;
}

/* ---- PLL ---------------------------------------------------------------------------------- */

void kr7300_init_pll(kel_hal* kh, const kel_channel* chan)
{
    if (is_mac200_early(kh)) {
        pll_mac200_early(kh);
    } else if (kr7300_is_mac(kh, KR7300_MAC_240) || kr7300_is_tesselin(kh)) {
        pll_mac240_tesselin(kh);
    } else if (kr7300_is_mac(kh, KR7300_MAC_300)) {
        pll_mac300(kh);
    } else {
        // A null channel counts as not slow, so it gets the 2 GHz word 0x142C, as does 5 GHz with
        // the fast clock.
        const bool slow_5g = chan && (chan->channel_flags & CHANNEL_5GHZ) && !kh->kh_config.kc_common.kc_fast_clock;
        wr(kh, KR_RTC_PLL_CONTROL, slow_5g ? 0x1428 : 0x142C);
    }

    OS_DELAY(KR_PLL_STEP_US);
    wr(kh, KR_RTC_DERIVED_CLK, KR_DERIVED_CLK_VALUE);
    // MAC 0x300 needs further clock words matched to its reference clock, written after the common
    // derived clock setting.
    if (kr7300_is_mac(kh, KR7300_MAC_300)) {
        const bool c25 = kr7300_from_hal(kh)->kh_clk_25mhz != 0;
        wr(kh, KR_RTC_PLL_CONTROL2, c25 ? 0x2F8 : 0x4C2);
        wr(kh, KR_MAC300_CLK_A, c25 ? 0x10F3D7 : 0x10F400);
        wr(kh, KR_MAC300_CLK_B, c25 ? 0x1E7AE : 0x1E800);
        OS_DELAY(KR_PLL_STEP_US);
        wr(kh, KR_RADIO_SOC_PLL, 0x633C8176);
        wr(kh, KR_RADIO_SOC_PLL2, 0x10200000);
    }
}

/* ---- the operations built on them ------------------------------------------------------------- */

bool kr7300_chip_reset(kel_hal* kh, const kel_channel* chan)
{
    // Order matters: reset, wake, regulator, PLL, then RF mode. The full-sleep mark is cleared
    // only after the wake has succeeded, so a failure leaves it as it was.
    if (!kr7300_set_reset_reg(kh, KR7300_RESET_WARM))
        return false;
    if (!kr7300_set_power_mode(kh, KR7300_PM_AWAKE, true))
        return false;
    kr7300_from_hal(kh)->kh_chip_full_sleep = 0;
    if (is_mac200_early(kh))
        kr7300_internal_regulator_apply(kh);
    kr7300_init_pll(kh, chan);
    if (chan)
        kr7300_set_rf_mode_flags(kh, chan->channel_flags);
    return true;
}

bool kr7300_disable(kel_hal* kh)
{
    // Unlike kr7300_chip_reset, the wake comes before the reset, and a failed wake means no reset
    // is attempted.
    if (!kr7300_set_power_mode(kh, KR7300_PM_AWAKE, true))
        return false;
    if (!kr7300_set_reset_reg(kh, KR7300_RESET_COLD))
        return false;
    kr7300_init_pll(kh, nullptr);
    return true;
}

bool kr7300_phy_disable(kel_hal* kh)
{
    if (kr7300_is_morvath_or_tesselin(kh)) {
        kr7300_mci_block* mci = kr7300_mci_of(kh);
        KR7300_COEX_PRINT(kh, "(MCI) %s: Give LNA and SPDT control to BT.\n", __func__);
        // The messages to Bluetooth go out before the warm reset. The LNA message is sent only
        // where the LNA is shared, with 50 us allowed for it.
        if (kr7300_mci_shares_lna(kh)) {
            kr7300_mci_send_lna_take(kh, true);
            OS_DELAY(50);
        }
        rmw(kh, KR_GLB_SWREG_DISCONT, 0, 1u << 1);
        // The 2 GHz flag is cleared before the send, so the band status no longer reports WLAN on
        // 2 GHz.
        mci->flags &= ~KR7300_MCI_FLAG_IS_2G;
        mci->flags |= KR7300_MCI_FLAG_BAND_PENDING;
        kr7300_mci_send_band_flags(kh, true);
        // Set again after the send, so the band status stays due and is reported once more later.
        mci->flags |= KR7300_MCI_FLAG_BAND_PENDING;
    }
    if (!kr7300_set_reset_reg(kh, KR7300_RESET_WARM))
        return false;
    kr7300_init_pll(kh, nullptr);
    return true;
}

// A true return means software holds the radio; the caller gives it back with
// kr7300_rfbus_release.
bool kr7300_rfbus_request(kel_hal* kh)
{
    wr(kh, KR_PHY_RFBUS_REQ, 1);
    if (!kel_hal_wait(kh, KR_PHY_RFBUS_GRANT, 1, 1, KR_RTC_RESET_TIMEOUT_US)) {
        kel_hal_debug_print(kh, KH_DBG_PHY_IO, "%s: Could not kill baseband RX\n", __func__);
        return false;
    }
    return true;
}

void kr7300_rfbus_release(kel_hal* kh) { wr(kh, KR_PHY_RFBUS_REQ, 0); }

uint32_t kr7300_disable_phy_restart(kel_hal* kh, bool disable)
{
    // The register bit means enabled, so the argument is inverted: disable true writes 0.
    field(kh, KR_PHY_RESTART_REG, 0, 1, disable ? 0 : 1);
    return rd(kh, KR_PHY_RESTART_REG);
}

void kr7300_init_bb(kel_hal* kh, const kel_channel* chan)
{
    uint32_t d = rd(kh, KR_PHY_SETTLE) & 0x3FFF;
    // CCK settles longer. A field of 2200 gives 400 for CCK and 220 otherwise, so the delays are
    // 500 and 320 us. The 14-bit mask keeps 4 * d far from overflow.
    d = (chan->channel_flags & CHANNEL_CCK) ? (4 * d) / 22 : d / 10;
    wr(kh, KR_PHY_ACTIVE, 1);
    OS_DELAY(d + 100);
}
