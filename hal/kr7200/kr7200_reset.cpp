// Reset and channel change of the kr7200 family, with the chip's reset
// primitives, PLL and PHY mode.
#include "hal/kr7200/kr7200_reset.h"

#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_channels.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7200/kr7200_btcoex.h"
#include "hal/kr7200/kr7200_cal.h"
#include "hal/kr7200/kr7200_capability.h"
#include "hal/kr7200/kr7200_counters.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_ini_writer.h"
#include "hal/kr7200/kr7200_mac.h"
#include "hal/kr7200/kr7200_periph.h"
#include "hal/kr7200/kr7200_power.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_reset_regs.h"
#include "hal/kr7200/kr7200_spur.h"
#include "hal/kr7200/kr7200_txq.h"
#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7200_reg;

namespace {

// Resets the chip and moves it between channels. kr7200Reset takes a family-wide gate, wakes the
// chip and tries kr7200ChannelChange where fast_change_wanted allows it; otherwise, or when that
// fails, full_reset resets the chip through kr7200ResetChip and programs it again in a fixed
// order. Settings are carried across a full reset either by registers that full_reset reads
// beforehand or by fields of the handle. The reset primitives can also be used alone, to disable
// the PHY or the whole chip, and then the PLL is set without a channel.
constexpr uint32_t REG_HOST_RESET = 0x4000;
constexpr uint32_t REG_HOST_4028 = 0x4028;
constexpr uint32_t REG_HOST_402C = 0x402C;
constexpr uint32_t REG_RTC_RC = 0x7000;
constexpr uint32_t REG_PLL = 0x7014;
constexpr uint32_t REG_RTC_RESET = 0x7040;
constexpr uint32_t REG_RTC_STATUS = 0x7044;
constexpr uint32_t REG_RTC_7048 = 0x7048;
constexpr uint32_t REG_RTC_FORCE_WAKE = 0x704C;
constexpr uint32_t RTC_ON = 2;
constexpr uint32_t RTC_WAIT_US = 100000;
constexpr uint32_t REG_PHY_MODE = 0xA200;
constexpr uint32_t REG_RX_STOP = 0x997C;
constexpr uint32_t REG_RX_STOP_ACK = 0x9C20;
constexpr uint32_t REG_SETTLING = 0x9914;
constexpr uint32_t REG_RX_CHAINMASK = 0x99A4;
constexpr uint32_t REG_CAL_CHAINMASK = 0xA39C;
constexpr uint32_t REG_PHY_FRAME_CTL = 0x9944;
constexpr uint32_t REG_STA_ID0 = 0x8000;
constexpr uint32_t REG_STA_ID1 = 0x8004;
constexpr uint32_t REG_BSS_ID0 = 0x8008;
constexpr uint32_t REG_BSS_ID1 = 0x800C;
constexpr uint32_t REG_DEF_ANTENNA = 0x8058;
constexpr uint32_t REG_BSSMSKL = 0x80E0;
constexpr uint32_t REG_BSSMSKU = 0x80E4;
constexpr uint32_t REG_1F04 = 0x1F04;
constexpr uint32_t MODE_BITS = CHANNEL_OFDM | CHANNEL_CCK | CHANNEL_HT20 | CHANNEL_HT40PLUS | CHANNEL_HT40MINUS;
constexpr uint32_t FAST_CHANGE_MODE_BITS = 0x701F0;
constexpr uint32_t WAPI_KEY_TYPE = 6;

/* One reset at a time in the whole family, whichever adapter it belongs to. */
volatile LONG kr7200_reset_in_progress = 0;

bool is_2ghz(const kel_channel* c) { return (c->channel_flags & CHANNEL_2GHZ) != 0; }
bool is_5ghz(const kel_channel* c) { return (c->channel_flags & CHANNEL_5GHZ) != 0; }
bool ofdm_or_ht(uint32_t flags)
{
    return (flags & (CHANNEL_OFDM | CHANNEL_HT20 | CHANNEL_HT40PLUS | CHANNEL_HT40MINUS)) != 0;
}

/* MAC 0x80 from revision 1, and every later chip. */
bool late_kr7220(const kel_hal* kh)
{
    return kh->kh_mac_version > KR7200_MAC_KR7220 ||
           (kh->kh_mac_version == KR7200_MAC_KR7220 && kh->kh_mac_rev >= 1);
}
/* MAC above 0x180, or 0x180 from revision 3. */
bool late_kr7240(const kel_hal* kh)
{
    return kh->kh_mac_version > KR7200_MAC_KR7240 ||
           (kh->kh_mac_version == KR7200_MAC_KR7240 && kh->kh_mac_rev >= 3);
}

// The board parameter is consulted only for images of minor version 17 and up; older ones follow
// the configuration alone. kr7200InitPLL and kr7200SetPhyMode both ask this and must get the same
// answer.
bool fast_clock_5g(kel_hal* kh)
{
    return kh->kh_config.kc_common.kc_fast_clock &&
           (kr7200_image_minor(kr7200_from_hal(kh)) < 17 || kr7200EepromGetParam(kh, KR7200_EEP_FSTCLK_5G));
}

void copy_entry_flags(kel_channel* chan, const kel_hal_chan_entry* hchan)
{
    chan->channel_flags = hchan->channel_flags;
    chan->priv_flags = hchan->priv_flags;
}

void mark_current(kel_hal* kh)
{
    kel_hal_chan_entry* cur = kh->kh_curchan;
    if (!cur)
        return;
    cur->tsf_saved = 0;
    cur->tsf_at_entry = kr7200GetTsf64(kh);
}

void spur_mitigate(kel_hal* kh, const kel_hal_chan_entry* hchan)
{
    if (kh->kh_mac_version < KR7200_MAC_KR7220)
        kr7200SpurMitigate(kh, hchan);
    else
        kr7220SpurMitigate(kh, hchan);
}

// Packs address bytes with the first one lowest: 00:11:22:33:44:55 gives 0x33221100 here and
// 0x5544 from u16_of on bytes 4 and 5. The cast on b[3] keeps the shift by 24 out of signed int.
uint32_t u32_of(const uint8_t* b) { return (uint32_t)b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24; }
uint32_t u16_of(const uint8_t* b) { return (uint32_t)b[0] | b[1] << 8; }

// False sends kr7200Reset to the full reset. The usual route needs the caller's consent, equal
// mode bits and a different channel number; the KR7250 route needs only equal mode bits and an
// unchanged operating mode.
bool fast_change_wanted(kel_hal* kh, const kel_channel* chan, bool allow_chan_change, uint32_t opmode)
{
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const kel_hal_chan_entry* cur = kh->kh_curchan;
    if (kr->kh_chip_full_sleep || !cur)
        return false;
    const bool same_mode = (chan->channel_flags & FAST_CHANGE_MODE_BITS) == (cur->channel_flags & FAST_CHANGE_MODE_BITS);
    /* A kr7220 moves to a 5 GHz channel by a full reset only, and to any
       channel when its configuration says so. */
    const bool kr7220 = kr7200_is_mac(kh, KR7200_MAC_KR7220);
    if (allow_chan_change && !(kr7220 && kh->kh_config.kc_common.kc_kr7220_no_fast_change) &&
        !(kr7220 && is_5ghz(chan)) && same_mode && chan->channel != cur->channel)
        return true;
    return kr7200_is_mac(kh, KR7200_MAC_KR7250) && same_mode && opmode == kh->kh_opmode;
}

/* Steps 10 to 30 of a full reset: 0 or the status it fails with. */
uint32_t full_reset(kel_hal* kh, uint32_t opmode, kel_channel* chan, kel_hal_chan_entry* hchan, uint32_t macmode)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const uint32_t mac = kh->kh_mac_version;
    kr->kh_dma_stuck = 0;

    // Read before the chip reset and written back with the station registers; a reading of 0 is
    // replaced by 1.
    uint32_t saved_def_ant = rd(kh, REG_DEF_ANTENNA);
    if (saved_def_ant == 0)
        saved_def_ant = 1;
    const uint32_t saved_sta_id1 = rd(kh, REG_STA_ID1);
    // The same condition makes kr7200ResetChip choose the power-on reset, so the clock is carried
    // over by hand. Zero doubles as nothing saved.
    uint64_t saved_tsf = 0;
    if (mac == KR7200_MAC_KR7220 && kr7200EepromGetParam(kh, KR7200_EEP_OL_PWRCTRL))
        saved_tsf = kr7200GetTsf64(kh);
    const uint32_t saved_1f04 = rd(kh, REG_1F04);
    kr7200DeactivateBaseband(kh);

    if (!kr7200ResetChip(kh, chan)) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: chip reset failed\n", "kr7200Reset");
        return KH_STATUS_RESET_FAILED;
    }
    if (saved_tsf)
        kr7200SetTsf64(kh, saved_tsf);
    if (mac >= KR7200_MAC_KR7220)
        rmw(kh, 0x4054, 0, 0x20000);
    // The 0x80 bit is added to the PHY mode that kr7200SetPhyMode wrote during the chip reset. Bit
    // 31 of 0x8358 is then dropped and raised again, in that order, once the other two bits are
    // set.
    if (late_kr7240(kh)) {
        rmw(kh, 0x8358, 0, 0x400);
        rmw(kh, REG_PHY_MODE, 0, 0x80);
        rmw(kh, 0x8358, 0x80000000, 0);
        rmw(kh, 0x8358, 0, 0x80000000);
    }

    const uint32_t ini_status = kr7200ProcessIni(kh, chan, hchan, macmode);
    if (ini_status != KH_OK)
        return ini_status;

    kr->kh_immunity_state = 0;
    if (kel_hal_get_capability(kh, 39, 0, nullptr) == KH_CAP_NOT_SUPPORTED) {
        if (kr->kh_rifs_enabled) {
            kr->kh_rifs_enabled = 0;
            for (uint32_t& w : kr->kh_rifs_saved)
                w = 0;
        }
    } else if (kh->kh_curchan && kr7200GetCapability(kh, 52, 0, nullptr) == KH_CAP_YES) {
        kr7200SetRifsDelay(kh, kr->kh_rifs_enabled != 0);
    }

    kr7200InitMFP(kh);
    // Takes the starting values as they stand after kr7200ProcessIni, to go with the immunity
    // state set to 0 above. Bits 14 to 20 of 0x986C form the first field, so 0x80000 there yields
    // 0x20.
    const uint32_t v986c = rd(kh, 0x986C), v9868 = rd(kh, 0x9868);
    kr->kh_immunity_saved[0] = (v986c >> 14) & 0x7F;
    kr->kh_immunity_saved[1] = (v986c >> 21) & 0x7F;
    kr->kh_immunity_saved[2] = (v9868 >> 17) & 0x7F;
    kr->kh_immunity_saved[3] = (v9868 >> 24) & 0x7F;
    kr->kh_immunity_saved[4] = v9868 & 0x1F;
    kr->kh_immunity_saved[5] = (v986c >> 8) & 0x3F;

    if (ofdm_or_ht(chan->channel_flags))
        kr7200SetDeltaSlope(kh, hchan);
    spur_mitigate(kh, hchan);
    if (!kr7200EepromSetBoardValues(kh, hchan)) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: error setting board options\n", "kr7200Reset");
        return KH_STATUS_RESET_FAILED;
    }

    kr7200SetOperatingMode(kh, opmode);
    wr(kh, REG_STA_ID0, u32_of(kr->kh_mac_addr));
    // Builds the whole register: address bytes 4 and 5 in the low half, and above them fixed and
    // configured bits plus the one bit kept from before the reset. The 0x20000000 bit set further
    // down has to come after this write, or it would be lost.
    wr(kh, REG_STA_ID1, u16_of(kr->kh_mac_addr + 4) | (saved_sta_id1 & 0x2000000) | 0x800000 |
                             (kh->kh_config.kc_cfg3 ? 0x1000000u : 0) | kr->kh_sta_id1_defaults);
    wr(kh, REG_BSSMSKL, u32_of(kr->kh_bssid_mask));
    wr(kh, REG_BSSMSKU, u16_of(kr->kh_bssid_mask + 4));
    wr(kh, REG_DEF_ANTENNA, saved_def_ant);
    wr(kh, REG_BSS_ID0, u32_of(kr->kh_bssid));
    // The association id takes 14 bits above the last two BSSID bytes, so 0xC001 adds just
    // 0x10000.
    wr(kh, REG_BSS_ID1, u16_of(kr->kh_bssid + 4) | ((uint32_t)(kr->kh_assoc_id & 0x3FFF) << 16));
    wr(kh, 0x80, 0xFFFFFFFF);
    wr(kh, 0x8018, 0x700);

    if (!kr->kh_radio_ops.set_channel || !kr->kh_radio_ops.set_channel(kh, hchan)) {
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: unable to set channel\n", "kr7200Reset");
        return KH_STATUS_RESET_FAILED;
    }

    // Gives each queue its own bit: queue 3 writes 0x8 to 0x100C. This covers all
    // KR7200_NUM_TX_QUEUES, while the queue reset below stops at the number the capabilities
    // report.
    for (uint32_t i = 0; i < KR7200_NUM_TX_QUEUES; i++)
        wr(kh, 0x1000 + 4 * i, 1u << i);
    InterlockedExchange(&kr->kh_intr_txqs, 0);
    for (uint32_t q = 0; q < kh->kh_caps.kh_num_tx_queues; q++)
        kr7200ResetTxQueue(kh, q);

    kr7200InitInterruptMasks(kh, opmode);
    if (kr7200GetCapability(kh, KH_CAP_RFKILL, 1, nullptr) == KH_CAP_YES)
        kr7200EnableRfKill(kh);
    kr7200InitQosRegs(kh);
    kr7200InitUserSettings(kh);

    if (late_kr7240(kh)) {
        wr(kh, 0x1030, 0x3AB);
        wr(kh, 0x1070, 0x420);
        wr(kh, 0x10B0, 0xA5EB);
        wr(kh, 0x8014, 0x16001D56);
        wr(kh, 0x801C, 0x12E00074);
        rmw(kh, 0x8264, 0, 0x20000000);
        rmw(kh, 0x4024, 0, 0xC0);
    }
    if (mac >= KR7200_MAC_KR7220) {
        rmw(kh, 0x8264, 0, 0x20000000);
        if (kr->kh_last_key_type == WAPI_KEY_TYPE)
            rmw(kh, 0x8344, 0, 0x40000);
    }
    if (late_kr7240(kh))
        rmw(kh, 0x8344, 0, 0x20000);

    // Stored only now, so a reset that failed earlier leaves the old mode for fast_change_wanted
    // to compare with.
    kh->kh_opmode = opmode;
    rmw(kh, REG_STA_ID1, 0, 0x20000000);
    kr7200SetDma(kh);

    wr(kh, 0x4080, 8);
    wr(kh, 0x20, 0);
    if (kr->kh_rx_mitigation)
        wr(kh, 0x2C, 700u << 16 | 250);
    if (kr->kh_tx_mitigation)
        wr(kh, 0x28, 750u << 16 | 300);

    kr7200InitBB(kh, chan);
    if (!kr7200InitCal(kh, chan)) {
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: initial calibration failed\n", "kr7200Reset");
        return KH_STATUS_SELFTEST_FAILED;
    }

    const uint8_t rx = kr->kh_rx_chainmask;
    // Only the two-chain masks are handled here; for 1 and 7 this step writes nothing. The receive
    // mask may be narrowed to one chain while the calibration mask keeps both.
    if (rx == 5 || rx == 3) {
        wr(kh, REG_RX_CHAINMASK, kr->kh_11n.kh_single_rx_chain ? 1 : rx);
        wr(kh, REG_CAL_CHAINMASK, rx);
    }
    // Keeps bits 3 to 11 of the value read before the reset and sets the low two: 0x1234 becomes
    // 0x233.
    wr(kh, REG_1F04, (saved_1f04 & 0xFF8) | 3);
    if (kr->kh_btcoex_info.bt_coex_config)
        kr7200InitBTCoex(kh);
    if (mac == KR7200_MAC_KR7240)
        kr7200StartTsf2(kh);
    if (kr7200GetCapability(kh, 61, 0, nullptr) == KH_CAP_YES)
        kr7200SetSmPowerMode(kh, kr->kh_sm_power_mode);
    if (mac <= KR7200_MAC_KR7240)
        rmw(kh, REG_PHY_FRAME_CTL, 1u << 29, 0);
    return KH_OK;
}

}  // namespace

/* ---- reset primitives -------------------------------------------------------------------------------- */

bool kr7200SetReset(kel_hal* kh, uint32_t type)
{
    wr(kh, REG_RTC_FORCE_WAKE, 3);
    uint32_t host_reset = 1;
    if (rd(kh, REG_HOST_4028) & 0x3000) {
        wr(kh, REG_HOST_402C, 0);
        host_reset = 0x101;
    }
    wr(kh, REG_HOST_RESET, host_reset);
    // Cold raises both reset bits, warm only the lower one. They are held for 100 us, released,
    // and polled for up to 100000 us until both read 0; host reset is let go only after that.
    wr(kh, REG_RTC_RC, type == KR7200_RESET_COLD ? 3 : 1);
    OS_DELAY(100);
    wr(kh, REG_RTC_RC, 0);
    if (!kel_hal_wait(kh, REG_RTC_RC, 3, 0, RTC_WAIT_US)) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: RTC stuck in MAC reset\n", __func__);
        return false;
    }
    wr(kh, REG_HOST_RESET, 0);
    return true;
}

// Holds the RTC reset at 0 for 2 us, then waits for the status to read RTC_ON. The revisions are
// read only once the RTC is up, and the sequence ends in a warm reset.
bool kr7200SetResetPowerOn(kel_hal* kh)
{
    wr(kh, REG_RTC_FORCE_WAKE, 3);
    wr(kh, REG_HOST_RESET, 1);
    wr(kh, REG_RTC_RESET, 0);
    OS_DELAY(2);
    wr(kh, REG_HOST_RESET, 0);
    wr(kh, REG_RTC_RESET, 1);
    if (!kel_hal_wait(kh, REG_RTC_STATUS, 0xF, RTC_ON, RTC_WAIT_US)) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: RTC not waking up\n", __func__);
        return false;
    }
    kr7200ReadRevisions(kh);
    return kr7200SetReset(kh, KR7200_RESET_WARM);
}

bool kr7200SetResetType(kel_hal* kh, uint32_t type)
{
    wr(kh, REG_RTC_FORCE_WAKE, 3);
    switch (type) {
    case KR7200_RESET_POWER_ON:
        return kr7200SetResetPowerOn(kh);
    case KR7200_RESET_WARM:
    case KR7200_RESET_COLD:
        return kr7200SetReset(kh, type);
    default:
        return false;
    }
}

// A null channel counts as 2 GHz at full width, which is how kr7200PhyDisable and kr7200Disable
// call it: 0xEB below KR7200_MAC_40, 0x1458 from there up to KR7220, and 0x142C from KR7220 on. A
// half-width 5 GHz channel on the first group gives 0x1E0 | 0xA, which is 0x1EA.
void kr7200InitPLL(kel_hal* kh, const kel_channel* chan)
{
    const uint32_t mac = kh->kh_mac_version;
    const uint32_t flags = chan ? chan->channel_flags : 0;
    const bool five = (flags & CHANNEL_5GHZ) != 0;
    uint32_t pll;
    if (mac < KR7200_MAC_40) {
        pll = (flags & CHANNEL_QUARTER) ? 0x2E0 : (flags & CHANNEL_HALF) ? 0x1E0 : 0xE0;
        pll |= five ? 0xA : 0xB;
    } else {
        pll = (flags & CHANNEL_QUARTER) ? 0x9400 : (flags & CHANNEL_HALF) ? 0x5400 : 0x1400;
        if (mac < KR7200_MAC_KR7220)
            pll |= five ? 0x50 : 0x58;
        else
            pll |= five ? 0x28 : 0x2C;
        // Replaces the whole value, width bits included. The choice must match the 0x104 bits in
        // kr7200SetPhyMode, which depend on the same conditions.
        if (five && late_kr7220(kh))
            pll = fast_clock_5g(kh) ? 0x142C : 0x2850;
    }
    wr(kh, REG_PLL, pll);
    if (mac == KR7200_MAC_KR7250) {
        OS_DELAY(500);
        wr(kh, 0x50040, 0x204);
    }
    OS_DELAY(100);
    wr(kh, REG_RTC_7048, 2);
}

// Writes the whole register, so bits added separately, like 0x80 in full_reset, have to be set
// after it. A null channel leaves the register as it is.
void kr7200SetPhyMode(kel_hal* kh, const kel_channel* chan)
{
    if (!chan)
        return;
    const uint32_t f = chan->channel_flags;
    uint32_t mode = 0;
    if ((f & CHANNEL_B) == CHANNEL_B || (f & 0xD0) == CHANNEL_G ||
        ((f & CHANNEL_2GHZ) && (f & (CHANNEL_HT20 | CHANNEL_HT40PLUS | CHANNEL_HT40MINUS))))
        mode |= 0x4;
    if (kh->kh_mac_version < KR7200_MAC_KR7220 && (f & CHANNEL_2GHZ))
        mode |= 0x2;
    if (late_kr7220(kh) && (f & CHANNEL_5GHZ) && fast_clock_5g(kh))
        mode |= 0x104;
    wr(kh, REG_PHY_MODE, mode);
}

// The channel's PLL and PHY mode are set only after the reset and wake-up have succeeded. The
// full-sleep mark is also cleared only then, since fast_change_wanted and the noise floor step in
// kr7200Reset rely on it.
bool kr7200ResetChip(kel_hal* kh, const kel_channel* chan)
{
    const bool power_on =
        kr7200_is_mac(kh, KR7200_MAC_KR7220) && kr7200EepromGetParam(kh, KR7200_EEP_OL_PWRCTRL) != 0;
    if (!kr7200SetResetType(kh, power_on ? KR7200_RESET_POWER_ON : KR7200_RESET_WARM))
        return false;
    if (!kr7200SetPowerMode(kh, KR7200_PM_AWAKE, true))
        return false;
    kr7200_from_hal(kh)->kh_chip_full_sleep = 0;
    kr7200InitPLL(kh, chan);
    kr7200SetPhyMode(kh, chan);
    return true;
}

bool kr7200PhyDisable(kel_hal* kh)
{
    if (!kr7200SetResetType(kh, KR7200_RESET_WARM))
        return false;
    kr7200InitPLL(kh, nullptr);
    return true;
}

bool kr7200Disable(kel_hal* kh)
{
    if (!kr7200SetPowerMode(kh, KR7200_PM_AWAKE, true))
        return false;
    if (!kr7200SetResetType(kh, KR7200_RESET_COLD))
        return false;
    kr7200InitPLL(kh, nullptr);
    return true;
}

/* ---- reset and channel change ---------------------------------------------------------------------- */

kel_hal_chan_entry* kr7200CheckChan(kel_hal* kh, const kel_channel* chan)
{
    const uint32_t f = chan->channel_flags;
    if (((f & CHANNEL_2GHZ) != 0) == ((f & CHANNEL_5GHZ) != 0)) {
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid channel %u/0x%x; not marked as 2GHz or 5GHz\n",
                            __func__, chan->channel, f);
        return nullptr;
    }
    // An even count of mode bits is refused, which covers no mode at all and two modes at once.
    if ((__builtin_popcount(f & MODE_BITS) & 1) == 0) {
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid channel %u/0x%x; not marked as OFDM or CCK or HT\n",
                            __func__, chan->channel, f);
        return nullptr;
    }
    return kel_hal_checkchannel(kh, chan);
}

// In kr7200Reset a false return leads to full_reset, so an early return may leave REG_RX_STOP set.
// Transmit must be drained beforehand: one queue with something pending is enough to refuse.
bool kr7200ChannelChange(kel_hal* kh, const kel_channel* chan, kel_hal_chan_entry* hchan, uint32_t macmode)
{
    for (uint32_t q = 0; q < KR7200_NUM_TX_QUEUES; q++)
        if (kr7200NumTxPending(kh, q)) {
            kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: transmit queue %u not empty\n", __func__, q);
            return false;
        }
    wr(kh, REG_RX_STOP, 1);
    if (!kel_hal_wait(kh, REG_RX_STOP_ACK, 1, 1, RTC_WAIT_US)) {
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: could not kill baseband RX\n", __func__);
        return false;
    }
    kr7200Set11nRegs(kh, chan, macmode);
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (!kr->kh_radio_ops.set_channel || !kr->kh_radio_ops.set_channel(kh, hchan))
        return false;
    if (!kr7200SetChannelTxPower(kh, chan, hchan))
        return false;
    // A register value of 1000 gives 181 + 100 us on a CCK channel and 100 + 100 us on others. The
    // receiver is released only after this wait.
    uint32_t d = rd(kh, REG_SETTLING) & 0x3FFF;
    d = (chan->channel_flags & CHANNEL_CCK) ? d * 4 / 22 : d / 10;
    OS_DELAY(d + 100);
    wr(kh, REG_RX_STOP, 0);
    if (ofdm_or_ht(chan->channel_flags))
        kr7200SetDeltaSlope(kh, hchan);
    spur_mitigate(kh, hchan);
    if (!hchan->fast_change_marker)
        hchan->fast_change_marker = 1;
    return true;
}

bool kr7200Reset(kel_hal* kh, uint32_t opmode, kel_channel* chan, uint32_t macmode, uint8_t tx_chainmask,
                 uint8_t rx_chainmask, uint32_t ext_spacing, bool allow_chan_change, uint32_t* status, bool scanning)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // Does not wait for the other reset: a second caller, even for another adapter, fails at once
    // with KH_STATUS_RESET_BUSY. Each return after this point has to put the gate back to 0, or no
    // adapter could be reset again.
    if (InterlockedCompareExchange(&kr7200_reset_in_progress, 1, 0) != 0) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: another reset is in progress\n", __func__);
        if (status)
            *status = KH_STATUS_RESET_BUSY;
        return false;
    }
    auto fail = [&](uint32_t st) {
        if (status)
            *status = st;
        InterlockedExchange(&kr7200_reset_in_progress, 0);
        return false;
    };

    kr->kh_ext_prot_spacing = ext_spacing;
    if (kh->kh_config.kc_common.kc_rssi_tx_power & 1)
        kh->kh_rssi_tx_power_state = 0;
    const uint32_t mac = kh->kh_mac_version;
    // Limits the masks to one chain or two by MAC version: with & 3, mask 7 becomes 3 and 5
    // becomes 1.
    if (mac == KR7200_MAC_KR7230 || mac == KR7200_MAC_KR7250) {
        tx_chainmask &= 1;
        rx_chainmask &= 1;
    } else if (mac == KR7200_MAC_KR7220 || mac == KR7200_MAC_KR7240) {
        tx_chainmask &= 3;
        rx_chainmask &= 3;
    }
    kr->kh_tx_chainmask = tx_chainmask;
    kr->kh_rx_chainmask = rx_chainmask;

    kel_hal_chan_entry* hchan = kr7200CheckChan(kh, chan);
    if (!hchan)
        return fail(KH_STATUS_NOT_HANDLED);

    if (!kr7200SetPowerMode(kh, KR7200_PM_AWAKE, true)) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: chip did not wake up\n", __func__);
        InterlockedExchange(&kr7200_reset_in_progress, 0);
        return false;
    }
    // Has to run before the channel moves, while the noise floor readings still belong to the old
    // one. It is skipped if the chip was in full sleep.
    if (kh->kh_curchan && !kr->kh_chip_full_sleep)
        kr7200StoreNewNf(kh, kh->kh_curchan, scanning);
    kel_hal_11n_shared* shared = kr7200_shared(kh);
    shared->kh_nf_limits = is_2ghz(chan) ? &shared->kh_nf_limits_2g : &shared->kh_nf_limits_5g;
    // Saved before the channel work and written back after either path.
    const bool spectral = kr7200IsSpectralActive(kh);
    const uint32_t spectral_saved = spectral ? kr7200GetSpectralConfig(kh) : 0;
    if (mac == KR7200_MAC_KR7250)
        kr7250Write2484Ini(kh, chan);

    // fast_change_wanted only picks the path; a change that then fails drops into the full reset
    // below. Success here returns without writing *status.
    if (fast_change_wanted(kh, chan, allow_chan_change, opmode) &&
        kr7200ChannelChange(kh, chan, hchan, macmode)) {
        copy_entry_flags(chan, hchan);
        mark_current(kh);
        if (kh->kh_curchan) {
            kr7200LoadNF(kh, kh->kh_curchan, scanning);
            kr7200StartNFCal(kh);
        }
        if (mac == KR7200_MAC_KR7250)
            kr7250LoadAniReg(kh, chan);
        if (spectral)
            kr7200RestoreSpectralConfig(kh, spectral_saved);
        // With receive DMA stuck a channel change is not enough, so the full reset runs even
        // though the change succeeded.
        if (!kr->kh_dma_stuck) {
            InterlockedExchange(&kr7200_reset_in_progress, 0);
            return true;
        }
    }

    const uint32_t st = full_reset(kh, opmode, chan, hchan, macmode);
    if (st != KH_OK)
        return fail(st);
    if (spectral)
        kr7200RestoreSpectralConfig(kh, spectral_saved);
    if (status)
        *status = KR7200_STATUS_RESET_DONE;
    // The caller's channel takes over the flags of the matched entry. The gate opens last, once
    // the time stamps are in place.
    copy_entry_flags(chan, hchan);
    mark_current(kh);
    InterlockedExchange(&kr7200_reset_in_progress, 0);
    return true;
}
