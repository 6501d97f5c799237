// The reset onto a channel (slot 2): the fast channel change with a
// noise-floor reload when only the frequency changes, else the full reset
// (chip reset, register arrays, board settings, addresses, synthesizer,
// queues, interrupts, DMA, initial calibration, noise floor), with the
// Bluetooth calibration handshakes of the combo chips woven in.
#include "hal/kr7200/kr7200.h"
#include "hal/kr7300/kr7300.h"
#include "hal/kr7300/kr7300_ani.h"
#include "hal/kr7300/kr7300_antenna.h"
#include "hal/kr7300/kr7300_board.h"
#include "hal/kr7300/kr7300_btcoex.h"
#include "hal/kr7300/kr7300_cal.h"
#include "hal/kr7300/kr7300_chip_reset.h"
#include "hal/kr7300/kr7300_keycache.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_power.h"
#include "hal/kr7300/kr7300_recv.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_reset.h"
#include "hal/kr7300/kr7300_reset_regs.h"
#include "hal/kr7300/kr7300_spectral.h"
#include "hal/kr7300/kr7300_timers.h"
#include "hal/kr7300/kr7300_txq.h"

using namespace kr7300_reg;

namespace {

constexpr uint32_t BT_CAL_WAIT_US = 25000;
constexpr uint32_t NF_LOAD_RETRIES = 3;
constexpr uint32_t RTC_WAIT_US = 65536;

bool is_2ghz(const kel_channel* c) { return (c->channel_flags & CHANNEL_2GHZ) != 0; }

// Having the MCI block is tested first, and its ready flag is looked at only on chips that have
// one.
bool mci_ready(kel_hal* kh) { return kr7300_has_mci(kh) && kr7300_mci_of(kh)->ready; }

/* The peak-detector setting Bluetooth coexistence asked for, again. */
void reapply_peakdet(kel_hal* kh, const kel_channel* chan, bool scanning)
{
    // Zero means no setting was requested. Scans and 5 GHz channels are skipped as well.
    const uint32_t cfg = kr7300_coex_of(kh)->peakdet_cfg;
    if (is_2ghz(chan) && !scanning && cfg)
        kr7300_bt_coex_set_peakdet(kh, cfg);
}

// The first four bytes go low byte first into one register and the last two into the lower half of
// the next: bytes 1 to 6 give 0x04030201 and 0x0605. hi_extra must stay within bits 16-31, or it
// would corrupt the address.
void write_addr(kel_hal* kh, uint32_t lo_reg, uint32_t hi_reg, const uint8_t* a, uint32_t hi_extra)
{
    wr(kh, lo_reg, (uint32_t)a[0] | ((uint32_t)a[1] << 8) | ((uint32_t)a[2] << 16) | ((uint32_t)a[3] << 24));
    wr(kh, hi_reg, (uint32_t)a[4] | ((uint32_t)a[5] << 8) | hi_extra);
}

/* Bluetooth asked to calibrate: grant it, wait for it, and do nothing else. */
void grant_bt_cal(kel_hal* kh)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    kel_hal_debug_print(kh, KH_DBG_BT_COEX, "(MCI) %s: Stop rx for BT cal.\n", __func__);
    mci->bt_state = KR7300_BT_CALIBRATING;
    // The MCI interrupts stay masked while the reply is awaited here, and are unmasked on both
    // outcomes.
    kr7300_mci_mask_interrupts(kh);
    kel_hal_debug_print(kh, KH_DBG_BT_COEX, "(MCI) %s: Send WLAN_CAL_GRANT\n", __func__);
    kr7300_mci_send_cal_gpm(kh, KR7300_GPM_WLAN_CAL_GRANT, 0, true);
    kel_hal_debug_print(kh, KH_DBG_BT_COEX, "(MCI) %s: BT is calibrating.\n", __func__);
    // Waits at most 25 ms. A timeout is only logged, and the state becomes awake either way, so a
    // silent Bluetooth side cannot hold up later resets.
    if (kr7300_mci_await_gpm(kh, KR7300_GPM_BT_CAL_DONE, 0, (int32_t)BT_CAL_WAIT_US))
        kel_hal_debug_print(kh, KH_DBG_BT_COEX, "(MCI) %s: Got BT_CAL_DONE.\n", __func__);
    else
        kel_hal_debug_print(kh, KH_DBG_BT_COEX,
                            "(MCI) %s: ### BT cal takes too long. Force bt_state to be bt_awake.\n", __func__);
    mci->bt_state = KR7300_BT_AWAKE;
    kr7300_mci_unmask_interrupts(kh);
}

/* Bluetooth woke during the WLAN calibration: tell it, then calibrate again. */
bool recalibrate_after_bt_wake(kel_hal* kh, const kel_channel* chan, kel_hal_chan_entry* entry, bool result)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    // kr7300_reset marks Bluetooth asleep before the full reset, so a raised 0x1 or 0x1000 with
    // that state still in place shows a wake-up during the calibration. Otherwise the first result
    // stands.
    if (!is_2ghz(chan) || mci->bt_state != KR7300_BT_ASLEEP ||
        !(kr7300_mci_check_int(kh, 0x1) || kr7300_mci_check_int(kh, 0x1000)))
        return result;
    kel_hal_debug_print(kh, KH_DBG_BT_COEX, "(MCI) ### %s: BT wakes up during WLAN calibration.\n", __func__);
    // 0x1001 combines the two bits tested above.
    wr(kh, KR_MCI_RX_RAW, 0x1001);
    kel_hal_debug_print(kh, KH_DBG_BT_COEX, "(MCI) send REMOTE_RESET\n");
    kr7300_mci_send_remote_reset_msg(kh, true);
    kr7300_mci_send_sys_waking(kh, true);
    OS_DELAY(1);
    const uint32_t arch = kr7300_mci_ant_arch(kh);
    if (arch == 1 || arch == 3)
        kr7300_mci_send_lna_transfer(kh, true);
    mci->bt_state = KR7300_BT_AWAKE;
    // Bit 16 is cleared for the second calibration and set again afterwards, whether or not it
    // succeeds.
    rmw(kh, KR_PHY_TIMING_CTRL4, 1u << 16, 0);
    kel_hal_debug_print(kh, KH_DBG_BT_COEX, "(MCI) %s: Re-calibrate.\n", __func__);
    // The first run's saved results are dropped, and the second result replaces the first, even if
    // the first was a success.
    kr7300_clear_saved_cals(kh, entry);
    result = kr7300_init_cal(kh, chan, false);
    rmw(kh, KR_PHY_TIMING_CTRL4, 0, 1u << 16);
    return result;
}

bool cap_supported(kel_hal* kh, uint32_t id, uint32_t sub_id)
{
    uint32_t result = 0;
    // A missing method or a non-zero return counts as unsupported; the value stored in result is
    // not used.
    return kh->kh_get_capability && kh->kh_get_capability(kh, id, sub_id, &result) == 0;
}

void program_rx_mitigation(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (kr->kh_rx_mitigation_enabled) {
        uint32_t last = 500, first = 2000;
        const uint32_t cfg = kh->kh_config.kc_common.kc_rx_mitigation;
        // The low half of cfg is a right shift and the high half a multiplier: 0x00030001 gives
        // last = (500 >> 1) * 3 = 750 and first = (2000 >> 1) * 3 = 3000. The masks keep both
        // within their 16-bit fields.
        if (cfg && kr->kh_rx_mitigation_value && kr7300_is_mac(kh, KR7300_MAC_TESSELIN)) {
            const uint32_t s = cfg & 0xFFFF, m = cfg >> 16;
            last = ((500u >> s) * m) & 0xFFFF;
            first = ((2000u >> s) * m) & 0xFFFF;
        }
        field(kh, 0x002C, 0, 16, last);
        field(kh, 0x002C, 16, 16, first);
    }
    const kel_hal_config_common& common = kh->kh_config.kc_common;
    // The value must be non-zero as well as enabled, so a zero setting leaves the register alone.
    if (kr->kh_rx_mitigation_flag && common.kc_reg_9884_enable && common.kc_reg_9884_value)
        wr(kh, 0x9884, common.kc_reg_9884_value);
    if (kr->kh_intr_config_flag) {
        field(kh, 0x0028, 0, 16, 300);
        field(kh, 0x0028, 16, 16, 750);
    }
}

/* The full-reset body from the chip reset to the initial calibration; false
   with the status on a failure. */
bool full_reset_body(kel_hal* kh, uint32_t opmode, kel_channel* chan, kel_hal_chan_entry* entry, uint32_t macmode,
                     bool scanning, bool was_asleep, bool had_prev, uint32_t saved_antenna, uint32_t saved_8004,
                     uint32_t* status)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr7300_phy_a20c_clear(kh);
    // The chip must be awake here. Registers that have to survive this step are read by
    // kr7300_reset beforehand and passed in.
    if (!kr7300_chip_reset(kh, chan)) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: chip reset failed\n", __func__);
        *status = KH_STATUS_RESET_FAILED;
        return false;
    }
    rmw(kh, hostif(kh, KR_HOSTIF_GPIO_IN_MUX), 0, 0x20000);
    const uint32_t ini = kr7300_process_ini(kh, chan, entry, macmode);
    // Done before the result of kr7300_process_ini is checked, so the peak-detector setting is put
    // back on the failure path too.
    reapply_peakdet(kh, chan, scanning);
    if (ini != KH_OK) {
        *status = ini;
        return false;
    }
    kr->kh_ani_cached_level = 0;
    // Bit 0 of the flags mirrors bit 31 of 0xA644 on these two chips only; bit 2 mirrors bit 1 of
    // 0xA2D8 on every chip. Both are read after the register arrays are loaded.
    if (kr7300_is_morvath_or_tesselin(kh))
        kr->kh_cal_flags = (uint8_t)((kr->kh_cal_flags & ~1u) | (rd(kh, 0xA644) >> 31));
    kr->kh_cal_flags = (uint8_t)((kr->kh_cal_flags & ~4u) | (((rd(kh, 0xA2D8) >> 1) & 1) << 2));
    // The stored RIFS choice is applied again only when a channel was set before this reset.
    if (had_prev && cap_supported(kh, 108, 0))
        kr7300_set_rifs_delay(kh, kr->kh_rifs_enabled != 0);
    if (kr7300_has_mci(kh))
        kr7300_mci_reset(kh, false, is_2ghz(chan), was_asleep);
    kr7300_init_mfp(kh);

    // These fields are captured after the register arrays are loaded and before
    // kr7300_ani_init_defaults runs, so they hold the start values rather than adapted ones. Both
    // registers are read once and then split.
    const uint32_t r9828 = rd(kh, 0x9828), r9824 = rd(kh, 0x9824);
    kr->kh_ani_ini_defaults[0] = (int32_t)((r9828 >> 14) & 0x7F);
    kr->kh_ani_ini_defaults[1] = (int32_t)((r9828 >> 21) & 0x7F);
    kr->kh_ani_ini_defaults[2] = (int32_t)((r9824 >> 17) & 0x7F);
    kr->kh_ani_ini_defaults[3] = (int32_t)((r9824 >> 24) & 0x7F);
    kr->kh_ani_ini_defaults[4] = (int32_t)(r9824 & 0x1F);
    kr->kh_ani_ini_defaults[5] = (int32_t)((r9828 >> 8) & 0x3F);

    // The slope applies to OFDM and HT channels, so a channel with none of these flags skips it.
    if (chan->channel_flags & (CHANNEL_OFDM | CHANNEL_HT20 | CHANNEL_HT40PLUS | CHANNEL_HT40MINUS))
        kr7300_set_delta_slope(kh, entry);
    kr7300_spur_mitigate(kh, chan);
    if (!kr7300_board_settings_apply(kh, entry)) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: error setting board options\n", __func__);
        *status = KH_STATUS_RESET_FAILED;
        return false;
    }

    // 0x8004 holds the last two address bytes together with control bits, and the whole register
    // is written. The bit saved before the chip reset therefore has to be merged in here or it
    // would be lost.
    write_addr(kh, 0x8000, 0x8004, kr->kh_macaddr,
               saved_8004 | 0x800000 | (kh->kh_config.kc_cfg3 ? 0x1000000u : 0) | kr->kh_keycache_word);
    kr7300_set_operating_mode(kh, opmode);
    write_addr(kh, 0x80E0, 0x80E4, kr->kh_bssid_mask, 0);
    wr(kh, 0x8058, saved_antenna);
    // The association id is cut to 14 bits and placed in bits 16-29, above the BSSID bytes: id 5
    // adds 0x50000.
    write_addr(kh, 0x8008, 0x800C, kr->kh_bssid, ((uint32_t)kr->kh_assoc_id & 0x3FFF) << 16);
    wr(kh, 0x0080, 0xFFFFFFFF);
    field(kh, 0x8018, 8, 8, 7);
    field(kh, 0x8018, 24, 5, 8);
    rmw(kh, 0x83C8, 0, 0x11);
    // Zero leaves the register alone. Otherwise the low byte goes into bits 8-15 and bit 0 is set:
    // 0x2A gives 0x2A in that field plus the set bit.
    if (kh->kh_config.kc_common.kc_reg_83cc) {
        field(kh, 0x83CC, 8, 8, kh->kh_config.kc_common.kc_reg_83cc & 0xFF);
        rmw(kh, 0x83CC, 0, 1);
    }
    if (!kr7300_set_channel(kh, entry)) {
        *status = KH_STATUS_RESET_FAILED;
        return false;
    }
    // Ten consecutive registers each get their own bit: q = 3 writes 0x8 to 0x100C.
    for (uint32_t q = 0; q < 10; q++)
        wr(kh, 0x1000 + 4 * q, 1u << q);
    // Bounded both by what the chip reports and by the driver's own limit, so a larger reported
    // count cannot run past it.
    for (uint32_t q = 0; q < kh->kh_caps.kh_num_tx_queues && q < KR7300_NUM_TX_QUEUES; q++)
        kr7300_reset_tx_queue(kh, q);
    kr7300_init_interrupt_masks(kh, opmode);
    // Set only once the masks have been built for this operating mode.
    kr->kh_imr_initialised = 1;
    if (cap_supported(kh, KH_CAP_RFKILL, 1))
        kr7300_enable_rf_kill(kh);
    kr7300_ani_init_defaults(kh, macmode);
    kr7200InitQosRegs(kh);
    kr7300_init_user_settings(kh);
    rmw(kh, 0x8264, 0, 1u << 29);
    if ((kr->kh_key_cipher & KH_CIPHER_MASK) == KH_CIPHER_WAPI)
        rmw(kh, 0x8344, 0, 1u << 18);
    kh->kh_opmode = opmode;
    // A read-modify-write, so the address bytes and control bits written to 0x8004 above are kept.
    rmw(kh, 0x8004, 0, 1u << 29);
    kr7300_set_dma(kh);
    if (!kr7300_has_mci(kh))
        wr(kh, hostif(kh, KR_HOSTIF_OBS), 8);
    wr(kh, 0x0020, 0);
    program_rx_mitigation(kh);
    // Both registers get the mask that kr7300_reset has already limited to the chains the chip
    // has.
    wr(kh, 0xA2A0, kr->kh_rx_chainmask);
    wr(kh, 0xA2C0, kr->kh_rx_chainmask);
    kr7300_init_bb(kh, chan);

    // Results saved for this channel before the reset are discarded, so kr7300_init_cal does not
    // start from them.
    kr7300_clear_saved_cals(kh, entry);
    bool result = kr7300_init_cal(kh, chan, false);
    if (mci_ready(kh)) {
        result = recalibrate_after_bt_wake(kh, chan, entry, result);
        // Undoes the masking done by kr7300_reset, and comes before the result check so a failed
        // calibration does not leave these interrupts masked.
        kr7300_mci_unmask_interrupts(kh);
    }
    if (!result) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: Init Cal Failed\n", __func__);
        *status = KH_STATUS_SELFTEST_FAILED;
        return false;
    }
    return true;
}

}  // namespace

bool kr7300_reset(kel_hal* kh, uint32_t opmode, kel_channel* chan, uint32_t macmode, uint8_t tx_chainmask,
                  uint8_t rx_chainmask, uint32_t ext_spacing, bool allow_chan_change, uint32_t* status_out,
                  bool scanning)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    uint32_t dummy = 0;
    uint32_t* status = status_out ? status_out : &dummy;

    /* One reset at a time per adapter; another adapter's reset is no reason to fail. */
    const LONG busy = InterlockedCompareExchange(&kr->kh_already_in_reset, 1, 0);
    // The loser returns directly and not through leave, which would clear the flag that belongs to
    // the reset still running.
    if (busy) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s[%d]: already_in_reset = %d, just return false\n\n", __func__,
                            __LINE__, busy);
        *status = KH_STATUS_RESET_BUSY;
        return false;
    }
    // Every return from here on must go through leave; otherwise the flag stays 1 and each later
    // reset fails as busy.
    auto leave = [&](bool ok) {
        InterlockedExchange(&kr->kh_already_in_reset, 0);
        return ok;
    };

    *status = KH_OK;
    // Sampled before the wake-up below, because the fast path, the noise-floor store and the
    // Bluetooth mute all depend on how the chip was found.
    const bool was_asleep = kr->kh_chip_full_sleep != 0;
    kel_hal_chan_entry* prev = kh->kh_curchan;
    if (kh->kh_config.kc_common.kc_rssi_tx_power & 1)
        kh->kh_rssi_tx_power_state = 0;
    if (kr7300_has_mci(kh) &&
        ((kr7300_is_mac(kh, KR7300_MAC_MORVATH) && kh->kh_mac_rev >= 2) || kr7300_is_mac(kh, KR7300_MAC_TESSELIN)))
        kr7300_mci_note_band(kh, is_2ghz(chan));
    kr->kh_ext_prot_spacing = ext_spacing;
    // The caller's masks are cut to the chains present: 7 on a chip with mask 3 becomes 3. The
    // calibration masks below ignore the caller and use all the chains present.
    kr->kh_tx_chainmask = tx_chainmask & kh->kh_caps.hc_tx_chainmask;
    kr->kh_rx_chainmask = rx_chainmask & kh->kh_caps.hc_rx_chainmask;
    kr->kh_cal_tx_chainmask = kh->kh_caps.hc_tx_chainmask;
    kr->kh_cal_rx_chainmask = kh->kh_caps.hc_rx_chainmask;

    kel_hal_chan_entry* entry = kr7300_check_chan(kh, chan);
    // An unmapped channel is refused before reception is touched.
    if (!entry) {
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid channel %u/0x%x; no mapping\n", __func__, chan->channel,
                            chan->channel_flags);
        *status = KH_STATUS_NOT_HANDLED;
        return leave(false);
    }
    entry->cal_flags &= (uint8_t)~0x8u;
    chan->priv_flags &= (uint8_t)~0x2u;

    bool fast_allowed = allow_chan_change;
    // A sleeping chip has no reception to stop, so the abort and the DMA wait are skipped.
    if (kr7300_get_power_mode(kh) == KR7300_PM_FULL_SLEEP) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s[%d]: Chip is already in full sleep\n", __func__, __LINE__);
    } else {
        const bool aborted = kr7300_set_rx_abort(kh, true);
        kr7300_set_rx_filter(kh, 0);
        // The DMA stop is tried only after a successful abort. Either failure just rules out the
        // fast change, since the full reset begins with a chip reset.
        if (!aborted || !kr7300_stop_dma_receive(kh, 0)) {
            kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s[%d]: kr7300_stop_dma_receive failed\n", __func__,
                                __LINE__);
            fast_allowed = false;
        }
    }

    if (kr7300_has_mci(kh) && kr7300_mci_of(kh)->bt_state == KR7300_BT_CAL_REQUESTED) {
        grant_bt_cal(kh);
        // The Bluetooth request uses up this call: it reports success although neither the fast
        // change nor the full reset ran, so the requested channel has not been set.
        return leave(true);
    }

    if (!kr7300_set_power_mode(kh, KR7300_PM_AWAKE, true)) {
        *status = KH_STATUS_CHIP_ASLEEP;
        return leave(false);
    }
    // The old channel's noise floor is collected before anything below moves the radio, and only
    // if there was a channel and the chip was not asleep.
    if (prev && !was_asleep)
        kr7300_store_new_nf(kh, prev, scanning);
    kr->kh_11n.kh_nf_limits = is_2ghz(chan) ? &kr->kh_11n.kh_nf_limits_2g : &kr->kh_11n.kh_nf_limits_5g;

    // Forcing needs every saved result a fast change would reuse: transmit IQ, carrier leak and at
    // least one RTT set. It then allows the fast path even for the same channel or for different
    // flags.
    const bool forced = kh->kh_config.kc_common.kc_force_chan_change && kr7300_mci_of(kh)->cal_reuse &&
                        (kh->kh_config.kc_common.kc_cal_reuse & 1) && entry->tx_iq_saved && entry->carrier_leak_saved &&
                        kr7300_rtt_enabled(kr) && entry->rtt_set_count > 0;
    // Unless forced, only the frequency may differ: 2412 to 2437 with equal flags qualifies, while
    // asking for 2412 again goes to the full reset.
    const bool try_fast =
        fast_allowed && !was_asleep && prev &&
        (forced || (chan->channel != prev->channel &&
                    (chan->channel_flags & CHANNEL_ALL) == (prev->channel_flags & CHANNEL_ALL)));
    // A failed change is not an error; control falls through to the full reset.
    if (try_fast && kr7300_channel_change(kh, chan, entry, macmode)) {
        if (mci_ready(kh))
            kr7300_mci_2g5g_switch(kh, false);
        chan->channel_flags = entry->channel_flags;
        chan->priv_flags = entry->priv_flags;
        reapply_peakdet(kh, chan, scanning);
        const bool loaded = kr7300_load_nf(kh, kh->kh_curchan, scanning);
        kr7300_start_nf_cal(kh);
        // If the noise floor did not load, the fast change is not accepted and the full reset
        // below follows.
        if (loaded) {
            kel_hal_debug_print(kh, KH_DBG_RESET, "%s:partial reset", __func__);
            return leave(true);
        }
    }

    kel_hal_debug_print(kh, KH_DBG_RESET, "%s:full reset", __func__);
    if (kr7300_has_mci(kh)) {
        kr7300_mci_mask_interrupts(kh);
        // Bluetooth is muted only over a link that was ready on a chip that was awake, with 20 us
        // allowed before the coexistence control is cleared.
        if (kr7300_mci_of(kh)->ready && !was_asleep) {
            kr7300_mci_mute_bt(kh);
            OS_DELAY(20);
            wr(kh, KR_MCI_COEX_CTRL, 0);
        }
        // These two values are the starting point for the body: recalibrate_after_bt_wake looks
        // for the asleep state, and mci_ready stays false until the link has been set up again.
        kr7300_mci_of(kh)->bt_state = KR7300_BT_ASLEEP;
        kr7300_mci_of(kh)->ready = 0;
    }

    // Read before the loop because the chip reset comes first in the body. Zero is replaced by 1
    // so that no empty antenna setting is written back.
    uint32_t saved_antenna = rd(kh, 0x8058);
    if (saved_antenna == 0)
        saved_antenna = 1;
    // Keeps bit 25 of 0x8004 and bits 3-11 of 0x1F04. The first is merged with the address in the
    // body, the second is written back after it with the low two bits set.
    const uint32_t saved_8004 = rd(kh, 0x8004) & 0x2000000;
    const uint32_t saved_1f04 = rd(kh, 0x1F04) & 0xFF8;

    // Each pass repeats the whole body. Noise-floor load failures at retries 0, 1 and 2 lead to an
    // RTC reset and another pass; the next one gives up, so there are at most four passes.
    for (uint32_t retries = 0;;) {
        if (!full_reset_body(kh, opmode, chan, entry, macmode, scanning, was_asleep, prev != nullptr, saved_antenna,
                             saved_8004, status))
            return leave(false);
        wr(kh, 0x1F04, saved_1f04 | 3);
        if (kr->kh_coex.enabled) {
            kr7300_init_bt_coex(kh);
            if (mci_ready(kh)) {
                kr7300_mci_sync_bt_state(kh);
                kr7300_mci_2g5g_switch(kh, true);
                kr7300_mci_block* mci = kr7300_mci_of(kh);
                // With Bluetooth awake and a query due, a flush is flagged as well.
                if (mci->bt_state == KR7300_BT_AWAKE && (mci->flags & KR7300_MCI_FLAG_QUERY_DUE))
                    mci->flags |= KR7300_MCI_FLAG_FLUSH;
            }
        }
        kr7300_start_tsf2(kh);
        if (cap_supported(kh, 61, 0))
            kr7300_set_sm_power_mode(kh, kr->kh_sm_power_mode);
        // The caller's channel record receives the flags of the mapped entry, as on the fast path.
        chan->channel_flags = entry->channel_flags;
        chan->priv_flags = entry->priv_flags;
        // The only way to the steps after the loop; a failure in the body returns at once without
        // a retry.
        if (kr7300_load_nf(kh, kh->kh_curchan, scanning))
            break;
        if (retries >= NF_LOAD_RETRIES) {
            kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: *** Load NF fail for 3 times!! return false. ***\n",
                                __func__);
            return leave(false);
        }
        retries++;
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: *** Do RTC Reset ***\n", __func__);
        // The noise-floor bit is cleared first, so the load that just failed is no longer
        // requested when the RTC is reset.
        rmw(kh, KR_PHY_AGC_CONTROL, KR_AGC_NF, 0);
        wr(kh, KR_RTC_RESET, 0);
        OS_DELAY(10);
        // The reset is held for 10 us and then released. The result of the wait that follows is
        // ignored, because the next pass resets the chip anyway.
        wr(kh, KR_RTC_RESET, 1);
        (void)kel_hal_wait(kh, 0x7044, 0x3F, 2, RTC_WAIT_US);
    }

    kr7300_start_nf_cal(kh);
    if (cap_supported(kh, 92, 0))
        kr7300_config_bb_panic_watchdog(kh);
    // Bits 8-11 of the panic status equal to 0xB, as in 0x0B00, switch PHY restart off. The flag
    // then makes each later full reset switch it off again, whatever the status says by then.
    if (((kr->kh_bb_panic_status >> 8) & 0xF) == 0xB || kh->kh_phy_restart_disabled) {
        kr7300_disable_phy_restart(kh, true);
        kh->kh_phy_restart_disabled = 1;
    }
    kr7300_spectral_save_baseband(kh);
    if (kh->kh_keysearch_always)
        kr7300_enable_keysearch_always(kh, true);
    kr7300_control_signals_for_green_tx_mode(kh);
    return leave(true);
}
