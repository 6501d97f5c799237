// kr7300 power modes and the spatial-multiplexing power save.
#include "hal/kr7300/kr7300_power.h"

#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_capability.h"
#include "hal/kr7300/kr7300_chip_reset.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_timers.h"

using namespace kr7300_reg;

namespace {

// Moves the chip between awake, network sleep and full sleep by driving the RTC force-wake
// register, and polls the RTC status on the way up. kr7300_set_power_mode dispatches: going down
// it settles Bluetooth, the second TSF and the sleep clock before the mode function releases
// force-wake, and going up it wakes the RTC before touching them. The mode functions share
// kh_wa_saved, written whole to KR_WA when waking and with one bit cleared when sleeping.
// Wake-on-wireless arming and spatial-multiplexing power save are separate entries that the
// dispatcher does not call.
constexpr uint32_t KR_CR = 0x0008;
constexpr uint32_t KR_CR_RXD = 0x20;               // receive off
constexpr uint32_t KR_CR_RX_ACTIVE = 0xC;          // bits 2-3: receive DMA still running
constexpr uint32_t KR_SM_PWR_CTRL = 0x8070;
constexpr uint32_t KR_WA_L1_BIT = 1u << 14;        // cleared in KR_WA while the chip sleeps
constexpr uint32_t KR_TSF2_RUNNING = 1u << 0;      // of KR_TSF2_ENABLE
constexpr uint32_t KR_MCI_FLAG_HALT_BT = KR7300_MCI_FLAG_BT_HALTED;
constexpr uint32_t KR_MCI_SLEEP_INT_MASK = 0x23E;  // 0x183C bits cleared before sleeping (MAC 0x280, 0x2C0)
constexpr uint32_t KR_TX_HOLD_CTRL = 0x1948;       // MCI coexistence control 2 (transmit hold check)
constexpr uint32_t KR_TX_HOLD_PROBE = 0x8068;
constexpr uint32_t KR_TX_HOLD_WARM_RST = 0x194C;
constexpr uint32_t KR_DIAG_SW_TX_HOLD = 0x80C0000;
constexpr uint32_t KR_DEAD_REREADS = 100000;
constexpr uint32_t KR_WOW_DMA_TIMEOUT_US = 100000;
constexpr uint32_t KR_WA_SLEEP_AUTO_CAP = 1u << 5; // capability word 1: automatic sleep
constexpr uint32_t KR7300_CAP_SM_POWER_SAVE = 61;
constexpr uint32_t KR_WAKE_LOG_US = 500;           // the figure of the wake-up failure message

// Indexed by the KR7300_PM_ values, so the order must follow those constants.
const char* const kModeNames[] = {"AWAKE", "FULL-SLEEP", "NETWORK SLEEP", "UNDEFINED"};

// Values above 2 all share the last entry, so an unchecked mode can be logged without reading past
// the array.
const char* mode_name(uint32_t mode) { return kModeNames[mode < 3 ? mode : 3]; }

/* The MCI mode word owns the power-save indication while it is non-zero. */
bool mci_owns_pwr_sav(kel_hal* kh) { return kr7300_mci_state(kh, KR7300_MCI_STATE_GET_MODE, nullptr) != 0; }

// The arguments of rmw are the bits to clear, then the bits to set. While the MCI mode word is
// non-zero this changes nothing, so callers cannot assume the bit follows their request.
void set_pwr_sav(kel_hal* kh, bool on)
{
    if (!mci_owns_pwr_sav(kh))
        rmw(kh, KR_STA_ID1, on ? 0 : KR_STA_ID1_PWR_SAV, on ? KR_STA_ID1_PWR_SAV : 0);
}

// kh_wa_saved is the reference copy. The sleeping variant masks it on the fly and never stores the
// result, so this write brings the low-power bit back on wake.
void write_wa(kel_hal* kh) { wr(kh, hostif(kh, KR_HOSTIF_WA), kr7300_from_hal(kh)->kh_wa_saved); }

/* KR_WA with the low-power bit cleared, unless wake-on-wireless keeps it. */
void write_wa_sleeping(kel_hal* kh)
{
    // With bit 31 of the wake-on-wireless setting on, the register is not written at all and keeps
    // what the last wake put there.
    if (!(kh->kh_config.kc_common.kc_wow_feature & (1u << 31)))
        wr(kh, hostif(kh, KR_HOSTIF_WA), kr7300_from_hal(kh)->kh_wa_saved & ~KR_WA_L1_BIT);
}

void sleep_clock(kel_hal* kh)
{
    if (kr7300_has_mci(kh))
        wr(kh, KR_RTC_SLEEP_CLK, 2);
}

/* The second TSF stops only when no generic timer runs on it. */
void stop_tsf2_if_unused(kel_hal* kh)
{
    // Which register tells whether timers use the TSF depends on the chip: a select register on
    // Morvath and Tesselin, the low eight mode bits on MAC 0x240. Other chips return with nothing
    // changed.
    bool unused;
    if (kr7300_is_morvath_or_tesselin(kh))
        unused = rd(kh, KR_TSF2_SELECT) == 0;
    else if (kr7300_is_mac(kh, KR7300_MAC_240))
        unused = (rd(kh, KR_GEN_TIMER_MODE) & 0xFF) == 0;
    else
        return;
    if (unused)
        rmw(kh, KR_TSF2_ENABLE, KR_TSF2_RUNNING, 0);
}

/* A register that reads 0xDEADBEEF while the chip settles is read again. */
uint32_t read_settled(kel_hal* kh, uint32_t reg)
{
    uint32_t v = rd(kh, reg);
    // One first read plus up to 99,999 more, 10 us apart, so a chip that never settles costs about
    // a second of busy-waiting. The last value is then returned even if it is still the dead
    // pattern.
    for (uint32_t i = 1; i < KR_DEAD_REREADS && v == KH_REG_DEAD; i++) {
        OS_DELAY(10);
        v = rd(kh, reg);
    }
    return v;
}

/* The register dump of a failed power-on reset. The register base is not
   printed: no kernel address reaches the log. */
void dump_failed_power_on(kel_hal* kh, const char* fn, int line)
{
    kel_hal_debug_print(kh, KH_DBG_UNMASKABLE,
                        "[Red-X]%s_%d, 0x7044(%x), 0x7014(%x), 0x704c(%x), 0x8068(%x), 0x806c(%x), 0xa20c(%x). "
                        "0x7040(%x), 0x4004(%x), REGBase(%x)\n",
                        fn, line, rd(kh, KR_RTC_STATUS), rd(kh, KR_RTC_PLL_CONTROL), rd(kh, KR_RTC_FORCE_WAKE),
                        rd(kh, KR_TX_HOLD_PROBE), rd(kh, 0x806C), rd(kh, KR_PHY_ACTIVE), rd(kh, KR_RTC_RESET),
                        rd(kh, 0x4004), 0u);
}

void dump_six(kel_hal* kh, const char* fn, int line)
{
    kel_hal_debug_print(kh, KH_DBG_POWER_MGMT,
                        "[Red-X]%s_%d, 0x7044(%x), 0x7014(%x), 0x704c(%x), 0x8068(%x), 0x806c(%x), 0xa20c(%x)\n", fn,
                        line, rd(kh, KR_RTC_STATUS), rd(kh, KR_RTC_PLL_CONTROL), rd(kh, KR_RTC_FORCE_WAKE),
                        rd(kh, KR_TX_HOLD_PROBE), rd(kh, 0x806C), rd(kh, KR_PHY_ACTIVE));
}

// Compares the whole state field, so KR7300_RTC_ON_ALT, which kr7300_get_power_mode counts as
// awake, does not end a wake poll.
inline bool rtc_on(uint32_t status) { return (status & KR_RTC_STATUS_MASK) == KR7300_RTC_ON; }

/* After the force-wake bit was set: polls the RTC state 50 us apart, setting
   the bit again after each miss; true once the RTC is on. A forced wake
   (traced_by: its name) logs every state it reads. */
bool poll_awake(kel_hal* kh, const char* traced_by)
{
    // One delay here and one after each of 200 misses bound the wait at 201 x 50 us, about 10 ms.
    OS_DELAY(KR7300_WAKE_POLL_US);
    for (uint32_t i = 0; i < KR7300_WAKE_POLLS; i++) {
        const uint32_t status = rd(kh, KR_RTC_STATUS);
        if (traced_by)
            kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "[Red-X]%s, KR_RTC_STATUS(%x) -> %x\n", traced_by, status,
                                status & KR_RTC_STATUS_MASK);
        if (rtc_on(status))
            return true;
        OS_DELAY(KR7300_WAKE_POLL_US);
        rmw(kh, KR_RTC_FORCE_WAKE, 0, 1);
    }
    return false;
}

/* The combo chips whose Bluetooth may hold the transmitter across a sleep
   release it through a coexistence warm reset. */
void check_tx_hold(kel_hal* kh)
{
    // Both registers are saved here and written back below, which is why they are read through
    // read_settled: a dead pattern taken for content would be stored in the chip.
    const uint32_t ctrl2 = read_settled(kh, KR_TX_HOLD_CTRL);
    wr(kh, KR_TX_HOLD_CTRL, ctrl2 | (1u << 23));
    const uint32_t diag = read_settled(kh, KR_DIAG_SW);
    wr(kh, KR_DIAG_SW, diag | KR_DIAG_SW_TX_HOLD);
    const uint32_t probe = rd(kh, KR_TX_HOLD_PROBE);
    const uint32_t rx_stat = rd(kh, KR_MCI_RX_STAT);
    // Restored before the samples are judged, so the probe bits are gone whether or not a hold is
    // found.
    wr(kh, KR_TX_HOLD_CTRL, ctrl2);
    wr(kh, KR_DIAG_SW, diag);
    // Both signs must agree: bit 12 of the MCI receive status, and exactly 2 in the low two probe
    // bits. A probe of 6 matches (6 & 3 = 2), a probe of 7 does not.
    if ((rx_stat & (1u << 12)) && (probe & 3) == 2) {
        kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s: TX_HOLD! Set BTCOEX_RC_WARM_RST!\n", __func__);
        // The warm reset is a pulse: bit 0 is set, cleared again, and then given 50 us.
        rmw(kh, KR_TX_HOLD_WARM_RST, 0, 1);
        rmw(kh, KR_TX_HOLD_WARM_RST, 1, 0);
        OS_DELAY(50);
    }
}

}  // namespace

uint32_t kr7300_get_power_mode(kel_hal* kh)
{
    // The masked state must equal one of the known values. A mix such as 5, shutdown and sleep
    // together, is reported as undefined.
    const uint32_t state = rd(kh, KR_RTC_STATUS) & KR_RTC_STATUS_MASK;
    switch (state) {
    case KR7300_RTC_SHUTDOWN:
        return KR7300_PM_FULL_SLEEP;
    case KR7300_RTC_ON:
    case KR7300_RTC_ON_ALT:
        return KR7300_PM_AWAKE;
    case KR7300_RTC_SLEEP:
        return KR7300_PM_NETWORK_SLEEP;
    default:
        kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s: unknown power mode 0x%x\n", __func__, state);
        return KR7300_PM_UNDEFINED;
    }
}

// The fallback of kr7300_set_power_mode_awake. It runs the power-on reset whatever state the RTC
// reports, and traces each step.
bool kr7300_set_power_mode_awake_force(kel_hal* kh, bool set_chip)
{
    write_wa(kh);
    OS_DELAY(10);
    // On MAC 0x300, or without set_chip, the RTC steps are skipped and the call succeeds after the
    // KR_WA write and the power-save update.
    if (set_chip && !kr7300_is_mac(kh, KR7300_MAC_300)) {
        if (!kr7300_set_reset_reg(kh, KR7300_RESET_POWER_ON)) {
            dump_failed_power_on(kh, __func__, __LINE__);
            return false;
        }
        dump_six(kh, __func__, __LINE__);
        rmw(kh, KR_RTC_FORCE_WAKE, 0, 1);
        dump_six(kh, __func__, __LINE__);
        if (!poll_awake(kh, __func__)) {
            kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s: Failed to wakeup in %uus\n", __func__,
                                KR_WAKE_LOG_US);
            dump_six(kh, __func__, __LINE__);
            return false;
        }
    }
    // Reached only when the RTC steps succeeded or were skipped, so a failed attempt leaves the
    // power-save indication as it was.
    set_pwr_sav(kh, false);
    dump_six(kh, __func__, __LINE__);
    return true;
}

bool kr7300_set_power_mode_awake(kel_hal* kh, bool set_chip)
{
    write_wa(kh);
    OS_DELAY(10);
    if (set_chip && !kr7300_is_mac(kh, KR7300_MAC_300)) {
        // A bit test, not a comparison: only a chip with the shutdown bit set needs the power-on
        // reset. One in network sleep (state 4) goes straight to force-wake.
        if (rd(kh, KR_RTC_STATUS) & KR7300_RTC_SHUTDOWN) {
            if (!kr7300_set_reset_reg(kh, KR7300_RESET_POWER_ON)) {
                dump_failed_power_on(kh, __func__, __LINE__);
                return false;
            }
        }
        rmw(kh, KR_RTC_FORCE_WAKE, 0, 1);
        if (!poll_awake(kh, nullptr)) {
            kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s: Failed to wakeup in %uus\n", __func__,
                                KR_WAKE_LOG_US);
            // Each try repeats the reset and the full poll, so ten failures add over 100 ms of
            // busy-waiting. A success can return at once because the forced path has already
            // cleared the power-save indication.
            for (uint32_t t = 0; t < KR7300_WAKE_FORCED_TRIES; t++)
                if (kr7300_set_power_mode_awake_force(kh, set_chip))
                    return true;
            kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: Failed to wakeup after 10 tries\n", __func__);
            return false;
        }
    }
    // The revision test binds to Morvath only; Tesselin qualifies at any revision. Both also need
    // an antenna amplifier shared with Bluetooth.
    if ((kr7300_is_morvath(kh) && kh->kh_mac_rev == 2) || kr7300_is_tesselin(kh)) {
        if (kr7300_mci_shares_lna(kh))
            check_tx_hold(kh);
    }
    set_pwr_sav(kh, false);
    return true;
}

void kr7300_set_power_mode_network_sleep(kel_hal* kh, bool set_chip)
{
    // The indication is set while force-wake is still held, before the RTC may go down.
    set_pwr_sav(kh, true);
    if (set_chip) {
        // With the automatic-sleep capability, clearing force-wake bit 0 is enough and the other
        // bits stay. Without it the whole register is written as 2.
        if (kh->kh_caps.hc_word1 & KR_WA_SLEEP_AUTO_CAP) {
            // Done before force-wake is released, while the MCI registers are still reachable.
            if (kr7300_is_morvath_or_tesselin(kh))
                rmw(kh, KR_MCI_RX_EN, KR_MCI_SLEEP_INT_MASK, 0);
            rmw(kh, KR_RTC_FORCE_WAKE, 1, 0);
            if (kr7300_is_morvath_or_tesselin(kh))
                OS_DELAY(30);
        } else {
            wr(kh, KR_RTC_FORCE_WAKE, 2);
        }
    }
    write_wa_sleeping(kh);
}

void kr7300_set_power_mode_sleep(kel_hal* kh, bool set_chip)
{
    set_pwr_sav(kh, true);
    if (set_chip && !kr7300_is_mac(kh, KR7300_MAC_300)) {
        // These two families get their timer enables and MCI receive cleared first, with 100 us to
        // settle, so that none of them is active when force-wake is released.
        if (kr7300_is_morvath_or_tesselin(kh)) {
            // Plain updates: the device layer runs this synchronised with the
            // interrupt, above the level kh_hw_lock may be taken at.
            rmw(kh, KR_TIMER_MODE, 0xFF, 0);
            rmw(kh, KR_GEN_TIMER_MODE, 0xFF, 0);
            rmw(kh, 0x824C, 0xFFFFF, 0);
            wr(kh, KR_MCI_RX_EN, 0);
            OS_DELAY(100);
        }
        rmw(kh, KR_RTC_FORCE_WAKE, 1, 0);
        if (kr7300_is_morvath_or_tesselin(kh))
            OS_DELAY(100);
        // Clearing bit 0 of the RTC reset register follows the release of force-wake.
        // kr7300_set_power_mode_awake answers a shut-down RTC with a power-on reset.
        if (!kr7300_is_morvath_r0(kh)) {
            rmw(kh, KR_RTC_RESET, 1, 0);
            OS_DELAY(2);
        }
    }
    // KR_WA comes last on the way down and first on the way up.
    write_wa_sleeping(kh);
}

bool kr7300_set_power_mode_wow_sleep(kel_hal* kh)
{
    set_pwr_sav(kh, true);
    wr(kh, KR_CR, KR_CR_RXD);
    // Waits up to 100 ms for both receive-active bits to read 0, because the chip must not sleep
    // under a running receive DMA.
    if (!kel_hal_wait(kh, KR_CR, KR_CR_RX_ACTIVE, 0, KR_WOW_DMA_TIMEOUT_US)) {
        kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s: dma failed to stop in 10ms\nKR_CR=0x%08x\nKR_DIAG_SW=0x%08x\n",
                            __func__, rd(kh, KR_CR), rd(kh, KR_DIAG_SW));
        // Force-wake has not been touched at this point, but receive is already switched off and
        // the power-save indication may be set; neither is rolled back.
        return false;
    }
    kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s: TODO How to disable RXDP!!\n", __func__);
    stop_tsf2_if_unused(kh);
    sleep_clock(kh);
    wr(kh, KR_RTC_FORCE_WAKE, 2);
    return true;
}

bool kr7300_set_power_mode(kel_hal* kh, uint32_t mode, bool set_chip)
{
    kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s: %s -> %s (%s)\n", __func__, mode_name(kr7300_get_power_mode(kh)),
                        mode_name(mode), set_chip ? "set chip " : "");
    switch (mode) {
    case KR7300_PM_AWAKE: {
        // The result is kept rather than returned at once, so the sleep clock and TSF2 steps run
        // after a failed wake too.
        const bool ok = kr7300_set_power_mode_awake(kh, set_chip);
        sleep_clock(kh);
        // The same chips whose second TSF stop_tsf2_if_unused may have stopped on the way down; it
        // is restarted only if it is not running.
        if ((kr7300_is_morvath_or_tesselin(kh) || kr7300_is_mac(kh, KR7300_MAC_240)) &&
            !(rd(kh, KR_TSF2_ENABLE) & KR_TSF2_RUNNING))
            kr7300_start_tsf2(kh);
        return ok;
    }
    case KR7300_PM_FULL_SLEEP: {
        if (kr7300_has_mci(kh)) {
            kr7300_mci_block* mci = kr7300_mci_of(kh);
            // The halt message goes out only while the chip is awake, MCI is enabled, Bluetooth
            // has a non-zero state and no halt is flagged yet. It has to precede the sleep steps
            // below.
            if (kr7300_get_power_mode(kh) == KR7300_PM_AWAKE &&
                kr7300_mci_state(kh, KR7300_MCI_STATE_ENABLE, nullptr) != 0 && mci->bt_state != 0 &&
                !(mci->flags & KR_MCI_FLAG_HALT_BT)) {
                KR7300_COEX_PRINT(kh, "(MCI) %s: HALT BT GPM (full_sleep)\n", __func__);
                kr7300_mci_send_coex_halt_bt_gpm(kh, true, true);
            }
            // Cleared even when no halt message was sent.
            mci->ready = 0;
        }
        stop_tsf2_if_unused(kh);
        sleep_clock(kh);
        kr7300_set_power_mode_sleep(kh, set_chip);
        // Set without regard to set_chip, so it records the request and not the state of the RTC.
        kr7300_from_hal(kh)->kh_chip_full_sleep = 1;
        return true;
    }
    case KR7300_PM_NETWORK_SLEEP:
        stop_tsf2_if_unused(kh);
        sleep_clock(kh);
        kr7300_set_power_mode_network_sleep(kh, set_chip);
        return true;
    default:
        kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s: unknown power mode %u\n", __func__, mode);
        return false;
    }
}

void kr7300_set_sm_power_mode(kel_hal* kh, uint32_t mode)
{
    // Without the capability the call leaves both the register and kh_sm_power_mode alone.
    if (kr7300_get_capability(kh, KR7300_CAP_SM_POWER_SAVE, 0, nullptr) != KH_CAP_YES)
        return;
    // The low three chain bits go to bits 8-10. With chain mask 3 the base is 0x311, so mode 1
    // writes 0x311, mode 2 writes 0x315 and mode 3 writes 0x313.
    const uint32_t base = ((kr7300_from_hal(kh)->kh_rx_chainmask & 7u) << 8) | 0x11;
    switch (mode) {
    case 0:
        wr(kh, KR_SM_PWR_CTRL, 0);
        break;
    case 1:
        wr(kh, KR_SM_PWR_CTRL, base);
        break;
    case 2:
        wr(kh, KR_SM_PWR_CTRL, base | 4);
        break;
    case 3:
        wr(kh, KR_SM_PWR_CTRL, base | 2);
        break;
    default:
        break;
    }
    kr7300_from_hal(kh)->kh_sm_power_mode = mode;
}
