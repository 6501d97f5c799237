// The initial calibration after a full reset or a band/mode change: the
// offset (AGC) calibration with carrier leak and transmit IQ, the software
// peak-detector calibration, reuse of results kept per channel, the radio
// retention table, and the Bluetooth calibration handshake on combo chips.
#include "hal/kel_hal_channels.h"
#include "hal/kr7300/kr7300_cal.h"
#include "hal/kr7300/kr7300_chip_reset.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_reset_regs.h"

using namespace kr7300_reg;

namespace {

constexpr uint32_t R_A2D8 = 0xA2D8;         // bit 1: measure the carrier leak
constexpr uint32_t R_A254 = 0xA254;
// These are bits 20, 16 and 11 of the AGC control register. They are cleared for the run when
// retained results were restored, and the saved register value brings them back afterwards.
constexpr uint32_t AGC_KEEP_BITS = 0x110800;
constexpr uint32_t AGC_CAL_US = 100000;
constexpr uint32_t BT_GRANT_US = 50000;
constexpr uint32_t LEAK_BASE[3] = {0xA300, 0xB300, 0xC300};
constexpr uint32_t PK_R1[2] = {0x16008, 0x16408};
constexpr uint32_t PK_R2[2] = {0x1600C, 0x1640C};
constexpr uint32_t PK_R3[2] = {0x16104, 0x16504};

// On MAC 240 the two transmit IQ registers sit elsewhere: 0xA644 becomes 0xA5C4, and 0xA648, like
// any other argument, becomes 0xA5C8. Callers therefore pass the common address and must not use
// this for a third register.
uint32_t txiq_reg(kel_hal* kh, uint32_t reg)
{
    if (kr7300_is_mac(kh, KR7300_MAC_240))
        return reg == 0xA644 ? 0xA5C4 : 0xA5C8;
    return reg;
}

/* The 6-bit peak-detector offset field of a chain's second register. */
uint32_t pk_shift(bool is_2ghz) { return is_2ghz ? 19 : 9; }

// The exchange with Bluetooth is worthwhile only when a calibration will really run, so calibrate
// must already hold its final value when this is called. It also needs a 2 GHz channel, an awake
// Bluetooth side and a configuration that does not forbid it.
bool bt_cal_handshake(kel_hal* kh, const kel_channel* chan, bool calibrate)
{
    return kr7300_has_mci(kh) && (chan->channel_flags & CHANNEL_2GHZ) &&
           kr7300_mci_of(kh)->bt_state == KR7300_BT_AWAKE && calibrate &&
           !(kr7300_mci_config(kh) & KR7300_MCICFG_NO_WLAN_CAL);
}

}  // namespace

// Finds the 6-bit peak-detector offset of one chain by successive approximation, from the highest
// bit down, and leaves the result in the chain's second register. The chain must be 0 or 1,
// because the register tables have two entries.
void manual_pk_cal(kel_hal* kh, uint32_t chain, bool is_2ghz)
{
    const uint32_t r1 = PK_R1[chain], r2 = PK_R2[chain], r3 = PK_R3[chain];
    rmw(kh, r1, (1u << 1) | (is_2ghz ? 0x70000000u : 0x03800000u), 1u << 31);
    rmw(kh, r3, 1u << 11, 1u << 12);
    // The cleared bits are the four just above the offset field: 25-28 at 2 GHz, where the field
    // starts at bit 19, and 15-18 otherwise, where it starts at bit 9.
    rmw(kh, r2, is_2ghz ? 0x1E000000u : 0x00078000u, 0xE0000000u);
    uint32_t acc = 0;
    // Each trial adds one bit, waits 100 microseconds and reads bit 2 back: 0 keeps the bit, 1
    // drops it. If the readback turns to 1 above 37, the trials 32, 48, 40, 36, 38 and 37 keep 32,
    // 4 and 1, giving 37. The sum cannot pass 63, so it fits the field.
    for (int32_t b = 5; b >= 0; b--) {
        field(kh, r2, pk_shift(is_2ghz), 6, acc + (1u << b));
        OS_DELAY(100);
        if (!((rd(kh, r2) >> 2) & 1))
            acc += 1u << b;
    }
    // The last trial may have been rejected and is still in the register, so the accepted sum has
    // to be written once more.
    field(kh, r2, pk_shift(is_2ghz), 6, acc);
    rmw(kh, r1, 1u << 31, 0);
    rmw(kh, r3, 1u << 12, 0);
    // Only bit 29 is dropped here. Bits 31 and 30, set at the start, stay set; bit 31 is also the
    // one kr7300_restore_rtt_cals sets when it puts saved offsets back.
    rmw(kh, r2, 1u << 29, 0);
}

void kr7300_manual_pk_cal_chains(kel_hal* kh, bool is_2ghz)
{
    // A bit mask of the chains to calibrate: 1 is chain 0 alone, 3 is both. On other MACs it stays
    // 0 and the function does nothing.
    uint32_t set = 0;
    if (kr7300_is_mac(kh, KR7300_MAC_TESSELIN) || kr7300_is_mac(kh, KR7300_MAC_240))
        set = 1;
    else if (kr7300_is_mac(kh, KR7300_MAC_MORVATH))
        set = 3;
    for (uint32_t c = 0; c < 2; c++)
        if (set & (1u << c))
            manual_pk_cal(kh, c, is_2ghz);
}

void kr7300_clear_saved_cals(kel_hal* kh, kel_hal_chan_entry* entry)
{
    // Bit 1 of the reuse setting decides whether saved results are dropped. Only the saved marks
    // are cleared; the stored values remain but are not used until a new calibration sets the
    // marks again.
    if (!(kh->kh_config.kc_common.kc_cal_reuse & 2))
        return;
    entry->tx_iq_saved = 0;
    entry->carrier_leak_saved = 0;
}

// Puts a channel's kept results back into the hardware. True means the retention table was
// restored; false tells kr7300_init_cal to calibrate and store a new set.
bool kr7300_restore_rtt_cals(kel_hal* kh, kel_hal_chan_entry* entry)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const bool is_2ghz = (entry->channel_flags & CHANNEL_2GHZ) != 0;
    const bool pkdet = (entry->cal_flags & 1) != 0;
    // This comes before the retention check on purpose of order: the peak-detector offsets live in
    // the channel entry, not in a retention set, so they are written back even when the function
    // then returns false for lack of a set.
    if (pkdet) {
        for (uint32_t c = 0; c < 2; c++)
            field(kh, PK_R2[c], pk_shift(is_2ghz), 6, entry->pkdet_offset[c]);
        rmw(kh, PK_R2[1], 0, 1u << 31);
        rmw(kh, PK_R2[0], 0, 1u << 31);
        kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION,
                            "(RTT) %s: use SW pkdet cal turn on local mode for pkdet cal\n", __func__);
    }
    if (!kr7300_rtt_enabled(kr) || entry->rtt_set_count <= 0) {
        kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "(RTT) no saved cal results\n");
        return false;
    }
    kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "(RTT) %s: enable RTT - chan = %d\n", __func__, entry->channel);
    kr7300_rtt_enable(kh);
    kr7300_rtt_set_mask(kh, pkdet ? 0x30 : 0x10);
    if (!kr7300_rfbus_request(kh))
        kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "(RTT) %s: RFBUS request fail\n", __func__);
    // The index is checked against the three slots, and an out-of-range value falls back to slot 0
    // instead of reading past the array.
    const uint32_t set = entry->rtt_latest_set < 3 ? entry->rtt_latest_set : 0;
    for (uint32_t c = 0; c < kr->kh_rtt_chains && c < 2; c++)
        kr7300_rtt_write_table(kh, c, entry->rtt_sets[set][c], KR7300_RTT_WORDS);
    // The tables must be filled before the restore is forced, and the RF bus is held across both
    // steps. Retention is switched off again whatever the outcome.
    const bool ok = kr7300_rtt_force_restore(kh);
    kr7300_rfbus_release(kh);
    kr7300_rtt_disable(kh);
    kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "(RTT) %s: disable RTT\n", __func__);
    return ok;
}

// Decides between restoring and calibrating. Without retention the internal routine gets store
// false and calibrate true; after a good restore both are false; after a failed one both are true.
// An unknown channel fails before any register is touched.
bool kr7300_init_cal(kel_hal* kh, const kel_channel* chan, bool fast)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kel_hal_chan_entry* entry = kel_hal_checkchannel(kh, chan);
    if (!entry)
        return false;
    kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "(FCS) %s CAL\n", fast ? "FCS" : "FULL RESET");
    bool store = false, calibrate = true;
    if (kr7300_rtt_enabled(kr)) {
        const bool ok = kr7300_restore_rtt_cals(kh, entry);
        kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, ok ? "(RTT) restore success\n" : "(RTT) restore failed\n");
        store = calibrate = !ok;
    }
    // Retention is switched on with empty tables so that the coming calibration can fill them. It
    // stays on when this function calls the internal routine, which switches it off on both its
    // success and its failure path.
    if (store) {
        kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "(RTT) %s: enable RTT - chan = %d\n", __func__,
                            entry->channel);
        kr7300_rtt_enable(kh);
        kr7300_rtt_set_mask(kh, 0);
        kr7300_rtt_clear_table(kh, 0);
        kr7300_rtt_clear_table(kh, 1);
    }
    return kr7300_init_cal_internal(kh, chan, entry, store, calibrate, fast);
}

bool kr7300_init_cal_internal(kel_hal* kh, const kel_channel* chan, kel_hal_chan_entry* entry, bool store,
                              bool calibrate, bool fast)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const bool rtt = kr7300_rtt_enabled(kr);
    const bool reuse = (kh->kh_config.kc_common.kc_cal_reuse & 1) != 0;
    // calibrate may be raised below by the carrier leak or transmit IQ steps. This copy keeps the
    // caller's request, so rtt && !calibrate_arg still means that retained results were restored.
    const bool calibrate_arg = calibrate;
    const bool is_2ghz = (chan->channel_flags & CHANNEL_2GHZ) != 0;
    bool bt_ok = true, run_txiq = false, standalone = false;

    // The chains used while calibrating, as a bit mask: 1, 3 or 7 for one, two or three chains.
    // The operating masks are put back near the end of a successful run.
    uint8_t k;
    if ((kr7300_is_mac(kh, KR7300_MAC_200) && kh->kh_mac_rev <= 2) || kr7300_is_mac(kh, KR7300_MAC_240) ||
        kr7300_is_mac(kh, KR7300_MAC_TESSELIN))
        k = 1;
    else if (kr7300_is_mac(kh, KR7300_MAC_300) || kr7300_is_mac(kh, KR7300_MAC_MORVATH) ||
             (kr->kh_chip_options & (1u << 17)))
        k = 3;
    else
        k = 7;
    kr->kh_cal_tx_chainmask = kr->kh_cal_rx_chainmask = k;
    kr7300_init_chain_masks(kh, k, k);

    uint32_t agc_saved = 0;
    if (rtt && !calibrate_arg) {
        agc_saved = rd(kh, KR_PHY_AGC_CONTROL);
        wr(kh, KR_PHY_AGC_CONTROL, agc_saved & ~AGC_KEEP_BITS);
    }

    // A saved carrier leak turns the measurement off. Otherwise it is turned on and forces a
    // calibration, even if the retention table was restored, because the leak values are kept
    // separately.
    if (kr->kh_cal_flags & 4) {
        if (reuse && entry->carrier_leak_saved) {
            rmw(kh, R_A2D8, 1u << 1, 0);
        } else {
            rmw(kh, R_A2D8, 0, 1u << 1);
            calibrate = true;
        }
    }

    // Half and quarter rate channels skip transmit IQ setup. With bit 1 of kh_cal_flags the
    // measurement is armed through bit 31 and runs along with the AGC calibration; without it, a
    // separate run is made before that calibration.
    if (!(chan->channel_flags & (CHANNEL_HALF | CHANNEL_QUARTER)) && (kr->kh_cal_flags & 1)) {
        field(kh, txiq_reg(kh, 0xA648), 18, 7, 0x20);
        if (kr->kh_cal_flags & 2) {
            if (reuse && entry->tx_iq_saved) {
                rmw(kh, txiq_reg(kh, 0xA644), 1u << 31, 0);
            } else {
                rmw(kh, txiq_reg(kh, 0xA644), 0, 1u << 31);
                run_txiq = true;
                calibrate = true;
            }
        } else if (!reuse || !entry->tx_iq_saved) {
            standalone = true;
            calibrate = true;
        }
    }

    kr7300_mci_block* mci = kr7300_mci_of(kh);
    // Computed once, after calibrate is final, and used again below, so a request is always
    // matched by a done message.
    const bool handshake = bt_cal_handshake(kh, chan, calibrate);
    if (handshake) {
        kel_hal_debug_print(kh, KH_DBG_BT_COEX, "(MCI) %s: Send WLAN_CAL_REQ 0x%X\n", __func__, mci->wlan_cal_seq);
        kr7300_mci_send_cal_gpm(kh, KR7300_GPM_WLAN_CAL_REQ, mci->wlan_cal_seq, true);
        mci->wlan_cal_seq++;
        kel_hal_debug_print(kh, KH_DBG_BT_COEX, "(MCI) %s: Wait for BT_CAL_GRANT\n", __func__);
        if (kr7300_mci_await_gpm(kh, KR7300_GPM_BT_CAL_GRANT, 0, (int32_t)BT_GRANT_US)) {
            kel_hal_debug_print(kh, KH_DBG_BT_COEX, "(MCI) %s: Got BT_CAL_GRANT.\n", __func__);
        } else {
            kel_hal_debug_print(kh, KH_DBG_BT_COEX, "(MCI) %s: BT is not responding.\n", __func__);
            // Calibration goes on without the grant, but bt_ok then keeps the carrier leak and the
            // retention set from being saved, so results measured without Bluetooth's consent are
            // not reused.
            bt_ok = false;
        }
    }

    if (standalone) {
        run_txiq = kr7300_tx_iq_cal_hw_run(kh);
        wr(kh, KR_PHY_ACTIVE, 0);
        OS_DELAY(5);
        wr(kh, KR_PHY_ACTIVE, 1);
    }

    // Read from the hardware because the bit is left as it was when kh_cal_flags does not have bit
    // 2 set.
    const bool measure_leak = (rd(kh, R_A2D8) >> 1) & 1;
    uint32_t settle = 0;
    if (measure_leak) {
        settle = rd(kh, R_A254);
        wr(kh, KR_PHY_ACTIVE, 0);
        OS_DELAY(5);
        // The register is raised to 0x3FFF, the largest 14-bit value, only for the measurement,
        // and changed while the PHY is inactive. The old value in settle is written back after the
        // calibration.
        wr(kh, R_A254, 0x3FFF);
        wr(kh, KR_PHY_ACTIVE, 1);
    }

    bool agc_ok = true;
    // Only a fast channel change with nothing left to measure skips this. A full reset runs the
    // AGC calibration even after a successful restore.
    if (calibrate || !fast) {
        rmw(kh, KR_PHY_AGC_CONTROL, 0, KR_AGC_CAL);
        agc_ok = kel_hal_wait(kh, KR_PHY_AGC_CONTROL, KR_AGC_CAL, 0, AGC_CAL_US) != 0;
        if (!agc_ok)
            kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "(FCS) CAL NOT DONE!!! - %d\n", chan->channel);
        entry->cal_flags |= 2;
        // After a restore, flag 2 is taken away again. MORVATH tests that flag next, so it does
        // not repeat the peak-detector search then, while TESSELIN and MAC 240 do.
        if (rtt && !calibrate_arg)
            entry->cal_flags &= (uint8_t)~2u;
        if ((kr7300_is_mac(kh, KR7300_MAC_MORVATH) && (entry->cal_flags & 2)) ||
            kr7300_is_mac(kh, KR7300_MAC_TESSELIN) || kr7300_is_mac(kh, KR7300_MAC_240)) {
            kr7300_manual_pk_cal_chains(kh, is_2ghz);
            entry->cal_flags |= 1;
            for (uint32_t c = 0; c < 2; c++)
                entry->pkdet_offset[c] = (uint8_t)((rd(kh, PK_R2[c]) >> pk_shift(is_2ghz)) & 0x3F);
        }
    }

    if (measure_leak) {
        wr(kh, R_A254, settle);
        OS_DELAY(5);
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE,
                            "Ensure reg 0x9914[13-0] value is  set back after cablication, not 0x3fff, actual value "
                            "is 0x%08x\n",
                            rd(kh, R_A254));
    }

    // Sent before the result is checked, so Bluetooth is released even if the AGC calibration
    // timed out.
    if (handshake) {
        kel_hal_debug_print(kh, KH_DBG_BT_COEX, "(MCI) %s: Send WLAN_CAL_DONE 0x%X\n", __func__, mci->wlan_cal_done);
        kr7300_mci_send_cal_gpm(kh, KR7300_GPM_WLAN_CAL_DONE, mci->wlan_cal_done, true);
        mci->wlan_cal_done++;
    }

    if (rtt && !calibrate_arg)
        wr(kh, KR_PHY_AGC_CONTROL, agc_saved);

    if (!agc_ok) {
        // The early return skips the storing step at the end, so retention enabled by
        // kr7300_init_cal must be switched off here.
        if (rtt && store)
            kr7300_rtt_disable(kh);
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE,
                            "%s: offset calibration failed to complete in 1ms; noisy environment?\n", __func__);
        return false;
    }

    if (run_txiq) {
        kr7300_tx_iq_cal_post_proc(kh, entry, bt_ok);
    } else if (entry->tx_iq_saved) {
        kr7300_tx_iq_cal_apply(kh, entry);
        kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "(FCS) TXIQCAL applied - %d\n", entry->channel);
    }

    if (reuse && (kr->kh_cal_flags & 4)) {
        // Saving needs the hardware's done bit as well as the grant; otherwise the entry stays
        // unsaved and the next calibration measures again.
        const bool leak_done = (rd(kh, KR_PHY_AGC_CONTROL) & KR_AGC_LEAK_DONE) != 0;
        if (entry->carrier_leak_saved) {
            for (uint32_t c = 0; c < 3; c++) {
                if (!(kr->kh_cal_tx_chainmask & (1u << c)))
                    continue;
                // Each chain has 16 consecutive words, so chain 0 covers 0xA300 to 0xA33C. The
                // save loop below uses the same layout and chain mask.
                for (uint32_t i = 0; i < 16; i++)
                    wr(kh, LEAK_BASE[c] + 4 * i, entry->carrier_leak[c][i]);
            }
            kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "(FCS) TX CL CAL applied - %d\n", entry->channel);
        } else if (bt_ok && leak_done) {
            for (uint32_t c = 0; c < 3; c++) {
                if (!(kr->kh_cal_tx_chainmask & (1u << c)))
                    continue;
                for (uint32_t i = 0; i < 16; i++)
                    entry->carrier_leak[c][i] = rd(kh, LEAK_BASE[c] + 4 * i);
            }
            entry->carrier_leak_saved = 1;
            kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "(FCS) TX CL CAL saved - %d\n", entry->channel);
        }
    }

    if (rtt && store) {
        if (bt_ok) {
            kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "(RTT) %s: store CAL - chan = %d\n", __func__,
                                entry->channel);
            // The three slots form a ring. The first store uses slot 0, the next two slots 1 and
            // 2. After that nothing more is stored unless bit 1 of kc_rtt is set, in which case
            // slot (2 + 1) % 3 = 0 is overwritten.
            if (entry->rtt_set_count < 3 || (kh->kh_config.kc_common.kc_rtt & 2)) {
                uint8_t index = 0;
                if (entry->rtt_set_count > 0)
                    index = (uint8_t)((entry->rtt_latest_set + 1) % 3);
                entry->rtt_latest_set = index;
                if (entry->rtt_set_count < 3)
                    entry->rtt_set_count++;
                if (!kr7300_rfbus_request(kh))
                    kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "(RTT) %s: RFBUS request fail\n", __func__);
                for (uint32_t c = 0; c < kr->kh_rtt_chains && c < 2; c++)
                    kr7300_rtt_read_table(kh, c, entry->rtt_sets[index][c], KR7300_RTT_WORDS, entry);
                if (entry->cal_flags & 1)
                    for (uint32_t c = 0; c < kr->kh_rtt_chains && c < 2; c++)
                        kr7300_rtt_write_table(kh, c, entry->rtt_sets[index][c], KR7300_RTT_WORDS);
                kr7300_rfbus_release(kh);
            }
        }
        kr7300_rtt_disable(kh);
        kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "(RTT) %s: disable RTT\n", __func__);
    }

    // Gives the operating chains back before the periodic calibrations are primed, since the
    // calibration may have run on fewer or other chains.
    kr7300_init_chain_masks(kh, kr->kh_rx_chainmask, kr->kh_tx_chainmask);
    kr7300_prime_periodic_cals(kh, chan);
    entry->cal_valid = 0;
    return true;
}
