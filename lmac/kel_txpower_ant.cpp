// Transmit power settings, the RSSI input of the power reduction, receive
// and transmit antennas and the chain masks. Power values end in a
// recomputation; antenna changes end in an internal reset requested from the
// NDIS layer.
#include "lmac/kel_dev_core.h"
#include "lmac/kel_rx.h"
#include "lmac/kel_settings.h"

namespace {

constexpr uint32_t kPowerLimitMax = 64;  // half dB, exclusive

/* 1/128 dB to dB, rounding the half up; the no-value marker passes unchanged. */
int32_t rssi_to_db(int32_t v)
{
    // Tested before the division, which would otherwise turn the marker into an ordinary reading.
    if (v == KEL_RSSI_NONE)
        return v;
    // For example, 200 leaves a remainder of 72 and becomes 327 / 128 = 2, while 130 leaves 2 and
    // becomes 1.
    return (v % 128 >= 64) ? (v + 127) / 128 : v / 128;
}

// Runs the power update again with the stored overall limit, so that changed band or user values
// are taken into account.
void recompute(kel_dev* sc) { kel_update_txpow(sc, sc->sc_txpowlimit); }

}  // namespace

// Keeps the raw reading in 1/128 dB in the first RSSI slot, but gives the HAL whole dB.
// KEL_F_NETSLEEP_WAKE is cleared on the way unless KEL_F_PS_NO_RX_ABORT is set.
void kel_update_tx_power_by_rssi(kel_dev* sc, int32_t rssi)
{
    sc->sc_ani_rssi.rssi[0] = rssi;
    if (!(kel_dev_flags(sc) & KEL_F_PS_NO_RX_ABORT))
        kel_dev_word_set(&sc->sc_flags, KEL_F_NETSLEEP_WAKE, false);
    kel_hal* kh = sc->sc_hal;
    kh->kh_chk_rssi_update_tx_pwr(kh, rssi_to_db(rssi));
}

// Stores the band's cap without a recomputation; kel_tx_set_rate picks it up for frames set up
// afterwards. Values from 64 half dB upwards are refused and leave the old cap in place.
NTSTATUS kel_set_ht_power_limit(kel_dev* sc, uint16_t limit, uint32_t is_2ghz)
{
    if (limit >= kPowerLimitMax)
        return STATUS_INVALID_PARAMETER;
    if (is_2ghz)
        sc->sc_txpow_limit_2g = limit;
    else
        sc->sc_txpow_limit_5g = limit;
    return STATUS_SUCCESS;
}

// Sets two limits at once: value becomes the band's cap and limit the overall one. Only value is
// range-checked. Both are stored before the recomputation, which works from the new overall limit.
NTSTATUS kel_set_txpower_limit2(kel_dev* sc, uint32_t value, uint16_t limit, uint32_t is_2ghz)
{
    if (value >= kPowerLimitMax)
        return STATUS_INVALID_PARAMETER;
    if (is_2ghz)
        sc->sc_txpow_limit_2g = (uint16_t)value;
    else
        sc->sc_txpow_limit_5g = (uint16_t)value;
    sc->sc_txpowlimit = limit;
    recompute(sc);
    return STATUS_SUCCESS;
}

// Zero means no request: it returns success and leaves an earlier user value in force.
NTSTATUS kel_set_txpower_user(kel_dev* sc, int16_t value, uint32_t is_2ghz)
{
    if (!sc || value == 0)
        return STATUS_SUCCESS;
    // The lock keeps the value and its force flag together. It is dropped before the recomputation
    // starts.
    kdl_os_spin_lock(&sc->sc_txpow_lock);
    if (is_2ghz)
        sc->sc_txpow_user_2g = value;
    else
        sc->sc_txpow_user_5g = value;
    sc->sc_txpow_force = 1;
    os_spin_unlock(&sc->sc_txpow_lock);
    recompute(sc);
    return STATUS_SUCCESS;
}

// The mask is the subscript into sc_chain_table, which yields the chain count that chain_select
// compares with a rate's needs. Mask and count must change together, so set them through these
// functions.
uint8_t kel_set_tx_chainmask(kel_dev* sc, uint8_t mask)
{
    sc->sc_cur_txchainmask = mask;
    sc->sc_tx_chainmask = mask;
    sc->sc_tx_chains = sc->sc_chain_table[mask];
    return mask;
}

uint8_t kel_set_rx_chainmask(kel_dev* sc, uint8_t mask)
{
    sc->sc_cur_rxchainmask = mask;
    sc->sc_rx_chainmask = mask;
    sc->sc_rx_chains = sc->sc_chain_table[mask];
    return mask;
}

// Differs from kel_set_tx_chainmask in recording the mask as the legacy one; sc_tx_chainmask keeps
// its value. The current mask and the chain count change in both.
void kel_set_tx_chainmask_cfg(kel_dev* sc, uint8_t mask)
{
    sc->sc_cur_txchainmask = mask;
    sc->sc_tx_chainmask_legacy = mask;
    sc->sc_tx_chains = sc->sc_chain_table[mask];
}

void kel_set_rx_chainmask_cfg(kel_dev* sc, uint8_t mask)
{
    sc->sc_cur_rxchainmask = mask;
    sc->sc_rx_chainmask_legacy = mask;
    sc->sc_rx_chains = sc->sc_chain_table[mask];
}

// Selecting an antenna overrides the configured chain masks, and selecting 0 brings them back. The
// HAL gets the current masks by pointer, and its changed output decides whether the configured
// ones follow.
NTSTATUS kel_set_tx_antenna_select(kel_dev* sc, uint32_t antenna)
{
    uint8_t* saved = sc->sc_saved_chainmask;
    // A zero first entry means nothing is saved. Saving only then keeps a second selection in a
    // row from overwriting the configured masks with those of the first.
    if (!saved[0]) {
        saved[0] = sc->sc_tx_chainmask;
        saved[1] = sc->sc_rx_chainmask;
        saved[2] = sc->sc_tx_chainmask_legacy;
        saved[3] = sc->sc_rx_chainmask_legacy;
    }
    kel_hal* kh = sc->sc_hal;
    uint8_t changed = 0;
    if (!kh->kh_set_antenna_switch(kh, antenna, &sc->sc_curchan, &sc->sc_cur_txchainmask,
                                   &sc->sc_cur_rxchainmask, &changed))
        return STATUS_UNSUCCESSFUL;
    if (changed) {
        if (antenna == 0) {
            sc->sc_tx_chainmask = saved[0];
            sc->sc_rx_chainmask = saved[1];
            sc->sc_tx_chainmask_legacy = saved[2];
            sc->sc_rx_chainmask_legacy = saved[3];
            // Clearing the copy lets the next selection save the masks afresh, including changes
            // made in between.
            saved[0] = saved[1] = saved[2] = saved[3] = 0;
        } else {
            sc->sc_tx_chainmask = sc->sc_tx_chainmask_legacy = sc->sc_cur_txchainmask;
            sc->sc_rx_chainmask = sc->sc_rx_chainmask_legacy = sc->sc_cur_rxchainmask;
        }
    }
    kel_debug_print(sc, KEL_DBG_RESET, "%s: Tx Antenna Switch. Do internal reset.\n", __func__);
    // The reset is requested after every successful switch, even when the HAL reported no change
    // to the masks.
    OsRequestReset(sc);
    return STATUS_SUCCESS;
}

void kel_set_def_antenna(kel_dev* sc, uint32_t antenna)
{
    kel_hal* kh = sc->sc_hal;
    kh->kh_set_def_antenna(kh, antenna);
    // Compared before sc_defant is overwritten, so that only real changes count as switches.
    if (sc->sc_defant != antenna)
        sc->sc_stats.ast_ant_switches++;
    sc->sc_defant = (uint8_t)antenna;
    sc->sc_rxotherant = 0;
}

// Only bit 0 of the argument decides the flag, while the HAL receives the whole value. The
// returned flag word is built from the word kel_dev_word_set gave back, with the diversity bit
// forced to the requested state.
uint32_t kel_set_diversity(kel_dev* sc, uint32_t on)
{
    kel_hal* kh = sc->sc_hal;
    kh->kh_set_capability(kh, 5, 1, on, nullptr);
    const uint32_t before = kel_dev_word_set(&sc->sc_flags, KEL_F_DIVERSITY, (on & 1) != 0);
    return (on & 1) ? before | KEL_F_DIVERSITY : before & ~KEL_F_DIVERSITY;
}

uint32_t kel_get_max_txpower(kel_dev* sc, uint32_t* power)
{
    kel_hal* kh = sc->sc_hal;
    return kh->kh_get_capability(kh, KH_CAP_TXPOW, 2, power);
}

uint32_t kel_get_default_antenna(kel_dev* sc) { return sc->sc_defant; }

uint32_t kel_get_current_tx_antenna(kel_dev* sc) { return sc->sc_curtxant; }

// Acts only when both configuration switches are on. The wake-up and restore must stay paired
// around the HAL call.
void kel_set_lna_div_use_bt_ant(kel_dev* sc, uint32_t on)
{
    kel_ps_wakeup(sc);
    if (sc->sc_config.lna_div_enable && sc->sc_config.bt_ant_share) {
        if (on) {
            kel_dev_word_set(&sc->sc_flags3, KEL_F3_ANT_COMB, true);
            kel_ant_comb_init(&sc->sc_antcomb, sc);
        } else if (kel_dev_flags3(sc) & KEL_F3_ANT_COMB_CFG) {
            kel_dev_word_set(&sc->sc_flags3, KEL_F3_ANT_COMB, true);
        } else {
            kel_dev_word_set(&sc->sc_flags3, KEL_F3_ANT_COMB, false);
        }
        kel_hal* kh = sc->sc_hal;
        // The hook is optional in the HAL, hence the test before the call.
        if (kh->kh_ant_ctrl_set_lna_div_use_bt_ant)
            kh->kh_ant_ctrl_set_lna_div_use_bt_ant(kh, on, &sc->sc_curchan);
    }
    kel_ps_restore(sc);
}
