// Open, stop and the capability queries: bringing the chip up on a channel
// with its interrupt mask, quiescing it again, and translating hardware-layer
// capabilities and device flags into the device-layer capability ids.
#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_channels.h"
#include "lmac/kel_dev_core.h"

namespace {

// Brings the chip from stopped to receiving and back, and answers capability queries from
// hardware-layer values, device flags and stored chain masks. Open quiesces the chip, resets it
// under the reset mutex, starts receive, sets the interrupt mask and only then clears
// KEL_F_INVALID. Stop sets that flag again, waits for current users and puts the chip to sleep.
// The flag therefore decides, in the stop paths, whether the chip may be touched.
constexpr uint32_t kOtherResetPolls = 1001;
constexpr uint32_t kOtherResetPollUs = 100;
constexpr uint32_t kInuseWaitMs = 1000;
constexpr uint32_t kBaseImask = KEL_INT_GLOBAL | KEL_INT_FATAL | KEL_INT_TX | KEL_INT_RXORN | KEL_INT_RXEOL;
// Pins the combined value at build time, so a changed interrupt constant cannot alter the base
// mask unnoticed.
static_assert(kBaseImask == 0xC0000070, "base interrupt mask");

// Reduces whatever the capability query returns to 0 or 1; callers that need the number itself use
// kel_dev_hal_cap_value.
uint32_t cap_bit(kel_hal* kh, uint32_t id, uint32_t sub_id = 0) { return kel_dev_hal_cap(kh, id, sub_id) ? 1 : 0; }

// Chains a chain mask selects, for the capability answer.
uint32_t chains_of_mask(uint32_t mask)
{
    switch (mask) {
    case 1:
        return 1;
    case 3:
    case 5:
    case 6:
        return 2;
    case 7:
        return 3;
    default:
        return 0;
    }
}

bool valid(kel_dev* sc) { return !(kel_dev_flags(sc) & KEL_F_INVALID); }

// Starts from the fixed base and adds sources by capability, device flag and operating mode. A
// station without extras gets the base plus receive, TSFOOR and GENTIMER. It also has a side
// effect, the rfkill delay detection below, so it is more than a calculation.
uint32_t build_imask(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    uint32_t imask = kBaseImask;
    imask |= (kel_dev_flags3(sc) & KEL_F3_EDMA) ? (KEL_INT_RX | KEL_INT_RXHP) : KEL_INT_RX;
    if (kel_dev_hal_cap(kh, 31))
        imask |= KEL_INT_CST;
    if (kel_dev_flags2(sc) & KEL_F2_HT)
        imask |= KEL_INT_TXTIMEOUT;
    // These two modes follow another station's timer, so they also listen for the timer running
    // out of range; the MIB source depends on its flag as well.
    if (sc->sc_opmode == HAL_M_STA || sc->sc_opmode == HAL_M_IBSS) {
        if (kel_dev_flags(sc) & KEL_F_MIB)
            imask |= KEL_INT_MIB;
        imask |= KEL_INT_TSFOOR;
    }
    // Three independent users share the GPIO source: rfkill here, the GPIO pin armed in
    // kel_get_caps, and Bluetooth coexistence. Each one alone is enough to set the bit.
    if ((kel_dev_flags(sc) & KEL_F_RFKILL) && sc->sc_rfkill.rf_use_intr) {
        imask |= KEL_INT_GPIO;
        if (sc->sc_config.rfkill_delay_detect)
            kel_rfkill_delay_detect(sc);
    }
    if (kel_dev_flags3(sc) & KEL_F3_GPIO_INTR)
        imask |= KEL_INT_GPIO;
    if ((kel_dev_flags3(sc) & KEL_F3_BTCOEX) && sc->sc_btinfo.hw_gpio_armed)
        imask |= KEL_INT_GPIO;
    if (kel_dev_flags3(sc) & KEL_F3_BB_WATCHDOG)
        imask |= KEL_INT_BB_WATCHDOG;
    if (sc->sc_mci.mci_attached)
        imask |= KEL_INT_MCI;
    return imask | KEL_INT_GENTIMER;
}

}  // namespace

/* ---- queries ---------------------------------------------------------------------- */

uint32_t kel_get_device_info(kel_dev* sc, uint32_t type)
{
    // Types 0 to 4 map to hardware-layer types 1 to 5, one higher. Type 5 is answered from the
    // current channel instead.
    if (type <= 4)
        return kel_hal_get_device_info(sc->sc_hal, type + 1);
    if (type == 5)
        return kel_halchan2mode(&sc->sc_curchan);
    kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: Unknown type %d\n", __func__, type);
    return 0;
}

uint32_t kel_get_caps(kel_dev* sc, uint32_t id)
{
    kel_hal* kh = sc->sc_hal;
    // The ids are the device layer's own numbering and differ from the hardware layer's: id 0 asks
    // for capability 14, id 1 for 13. The answers differ in form too: many are 0 or 1, others are
    // counts, masks or raw values.
    switch (id) {
    case 0:
        return cap_bit(kh, 14);
    case 1:
        return cap_bit(kh, 13);
    case 3:
        return kel_hal_get_wireless_modes(kh, (uint16_t)sc->sc_country_code) & 0x22;
    case 4:
        return cap_bit(kh, 21);
    case 5:
        return ((kel_dev_flags(sc) & KEL_F_CAP16) || kel_dev_hal_cap(kh, 15)) ? 1 : 0;
    case 6:
        return (kel_dev_flags(sc) & KEL_F_DIVERSITY) ? 1 : 0;
    case 7:
        return (kel_dev_flags(sc) & KEL_F_BSSID_MASK) ? 1 : 0;
    case 8:
        return cap_bit(kh, 3);
    case 9:
        return cap_bit(kh, 19, 1);
    case 10:
        return cap_bit(kh, 22);
    case 11:
        return (kel_dev_flags(sc) & KEL_F_WMM_QUEUES) ? 1 : 0;
    case 12:
        return (kel_dev_flags2(sc) & KEL_F2_HT) ? 1 : 0;
    case 13:
        return (kel_dev_flags2(sc) & KEL_F2_CAP96) ? 1 : 0;
    case 14:
        // This is a field, not a switch: the shift moves it down to bit 0, so the answer can be
        // larger than 1.
        return (kel_dev_flags2(sc) & KEL_F2_RX_STBC_MASK) >> KEL_F2_RX_STBC_SHIFT;
    case 15:
        return (kel_dev_flags2(sc) & KEL_F2_TX_STBC) ? 1 : 0;
    case 16:
        return (kel_dev_flags3(sc) & KEL_F3_LDPC) ? 1 : 0;
    case 17:
        return cap_bit(kh, 43);
    case 18:
        return cap_bit(kh, 47);
    case 19:
        return cap_bit(kh, 49);
    case 20:
        return (kel_dev_flags2(sc) & KEL_F2_BIT10) ? 1 : 0;
    case 21:
        return (kel_dev_flags2(sc) & KEL_F2_BIT12) ? 1 : 0;
    case 22: {
        uint32_t mask = kel_dev_hal_cap_value(kh, 33);
        // A mismatch with the stored mask is only reported. The answer still follows the hardware
        // layer's mask, while ids 24 and 25 return the stored masks.
        if (mask != sc->sc_cur_txchainmask)
            kel_assert_noop("%s[%d] tx chainmask mismatch actual %d sc_chainmak %d\n", __func__, __LINE__, mask,
                            sc->sc_cur_txchainmask);
        return chains_of_mask(mask);
    }
    case 23: {
        uint32_t mask = kel_dev_hal_cap_value(kh, 34);
        if (mask != sc->sc_cur_rxchainmask)
            kel_assert_noop("%s[%d] rx chainmask mismatch actual %d sc_chainmak %d\n", __func__, __LINE__, mask,
                            sc->sc_cur_rxchainmask);
        return chains_of_mask(mask);
    }
    case 24:
        return sc->sc_cur_rxchainmask;
    case 25:
        return sc->sc_cur_txchainmask;
    case 26:
        return cap_bit(kh, 61);
    case 27: {
        uint8_t pin = sc->sc_config.gpio_pin;
        // Needs a configured pin, and either hardware support or the force setting; pin 0 means
        // none is configured.
        if (!pin || !(kel_dev_hal_cap(kh, 63) || sc->sc_config.gpio_force))
            return 0;
        // The answer is built up from 0x51: 0x53 when the seen flag was set, 0x59 when the pin
        // reads 0, and 0x5B for both.
        uint32_t answer = 0x51;
        if (kel_dev_flags3(sc) & KEL_F3_GPIO_SEEN) {
            answer += 2;
            // Asking consumes the event: the flag is cleared, so a second query no longer reports
            // it.
            kel_dev_word_set(&sc->sc_flags3, KEL_F3_GPIO_SEEN, false);
        }
        if (kh->kh_gpio_get(kh, pin) == 0) {
            answer += 8;
        } else {
            // The pin reads high, so its interrupt is armed to catch a change. The flag makes
            // build_imask include the GPIO source when the mask is next built, which keeps it
            // across a reopen.
            kh->kh_gpio_set_intr(kh, pin, 0);
            kel_dev_word_set(&sc->sc_flags3, KEL_F3_GPIO_INTR, true);
        }
        return answer;
    }
    case 28:
        return cap_bit(kh, 75);
    case 29:
        return cap_bit(kh, 64);
    case 30:
        return cap_bit(kh, 67);
    case 31:
        return cap_bit(kh, 72);
    case 32:
        return kel_dev_hal_cap_value(kh, 71);
    case 33:
        return kel_dev_hal_cap_value(kh, 94);
    case 34:
        // Passes on the call's own return value, with no place given for a result, unlike the
        // neighbours that go through a helper.
        return kh->kh_get_capability(kh, 108, 0, nullptr);
    case 35:
        return sc->sc_cap107_word & 1;
    case 36:
        return kel_dev_hal_cap_value(kh, 114);
    case 37:
        return kel_dev_hal_cap_value(kh, 115);
    case 38:
        return sc->sc_mac_version > 0x7F ? 1 : 0;
    default:  // 2 and anything above 38
        return 0;
    }
}

/* ---- open and stop ------------------------------------------------------------------- */

NTSTATUS kel_open(kel_dev* sc, const kel_channel* chan, uint32_t init_hold)
{
    kel_hal* kh = sc->sc_hal;
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    // Without the callback the width mode is 0.
    uint32_t macmode = (cb && cb->get_ht_macmode) ? cb->get_ht_macmode(sc->sc_ieee, chan) : 0;
    kel_debug_print(sc, KEL_DBG_RESET, "%s: mode %d\n", __func__, sc->sc_opmode);

    // Has to come first, because kel_stop_locked takes a power-save hold and relies on this state.
    kel_pwrsave_init(sc, init_hold);
    kel_stop_locked(sc);

    // The current masks go back to the configured ones at each open. They also index the chain
    // table, so both masks must be set before the counts are looked up.
    sc->sc_cur_txchainmask = sc->sc_tx_chainmask;
    sc->sc_cur_rxchainmask = sc->sc_rx_chainmask;
    sc->sc_tx_chains = sc->sc_chain_table[sc->sc_cur_txchainmask];
    sc->sc_rx_chains = sc->sc_chain_table[sc->sc_cur_rxchainmask];
    kh->kh_config_pci_power_save(kh, 0, 0);
    // Clearing the whole record also wipes paprd_state, so training done on the previous channel
    // does not count for this one.
    sc->sc_curchan = kel_channel{};
    sc->sc_curchan.channel = chan->channel;
    sc->sc_curchan.channel_flags = chan->channel_flags;
    if (sc->sc_config.c3_war_enable)
        kel_c3_war_stop(sc);

    // The mutex and the hold on resets cover the chip reset. Both ways out below must lower
    // sc_hold_reset and release the mutex, or later resets would stay blocked.
    KeAcquireGuardedMutex(&sc->sc_reset_mutex);
    kel_reset_hold_and_wait(sc);

    uint32_t hal_status = KH_OK;
    kel_ps_wakeup(sc);
    bool reset_ok = kh->kh_reset(kh, sc->sc_opmode, &sc->sc_curchan, macmode, sc->sc_cur_txchainmask,
                                 sc->sc_cur_rxchainmask, sc->sc_ht_macmode, false, &hal_status,
                                 (kel_dev_flags(sc) & KEL_F_SCANNING) != 0);
    // The hold is returned before the result is examined, so the failure exit has no power-save
    // state to undo.
    kel_ps_restore(sc);
    if (!reset_ok) {
        if (hal_status == KH_STATUS_RESET_BUSY) {
            // Another module is resetting the chip: let it finish, then go on.
            kel_assert_noop("%s: The other module is doing the reset, so just wait until it finish. "
                            "sc_in_reset = %d\n",
                            __func__, sc->sc_in_reset);
            // Up to 1001 polls of 100 microseconds, about 100 ms. If the other reset is still
            // running then, this is logged and the open goes on regardless.
            for (uint32_t polls = 0; polls < kOtherResetPolls && InterlockedCompareExchange(&sc->sc_in_reset, 0, 0);
                 polls++)
                NdisMSleep(kOtherResetPollUs);
            if (InterlockedCompareExchange(&sc->sc_in_reset, 0, 0))
                kel_assert_noop("%s: [Warning] Wait timeout, the other module is still doing the reset after "
                                "100ms, need investigation!!!\n",
                                __func__);
        } else {
            kel_debug_print(sc, KEL_DBG_RESET, "%s: unable to reset hardware; hal status %u (freq %u flags 0x%x)\n",
                            __func__, hal_status, sc->sc_curchan.channel, sc->sc_curchan.channel_flags);
            InterlockedDecrement(&sc->sc_hold_reset);
            KeReleaseGuardedMutex(&sc->sc_reset_mutex);
            // KEL_F_INVALID has not been cleared at this point, so a device that was stopped
            // before stays marked as stopped.
            return STATUS_UNSUCCESSFUL;
        }
    }
    InterlockedDecrement(&sc->sc_hold_reset);
    KeReleaseGuardedMutex(&sc->sc_reset_mutex);
    kel_update_txpow(sc, sc->sc_txpowlimit);

    // The mutex and the reset hold are already released here, so this exit only reports the
    // failure.
    if (kel_startrecv(sc) != STATUS_SUCCESS) {
        kel_assert_noop("%s: unable to start recv logic\n", __func__);
        return STATUS_UNSUCCESSFUL;
    }
    kel_dev_set_imask(sc, build_imask(sc));
    kel_chan_change(sc, &sc->sc_curchan);
    kel_pcie_aspm_set(sc, sc->sc_aspm_mode == 0);

    // Cleared last, once receive runs and the interrupt mask is set, because code that tests this
    // flag takes the chip as usable from here on.
    kel_dev_word_set(&sc->sc_flags, KEL_F_INVALID, false);
    const uint32_t phys = KEL_F_HW_PHY_ON | KEL_F_SW_PHY_ON;
    kel_led_start_control(&sc->sc_led_control, (kel_dev_flags(sc) & phys) == phys);
    return STATUS_SUCCESS;
}

NTSTATUS kel_stop(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    kh->kh_wait_bt_cal_done(kh);
    if (kel_dev_flags3(sc) & KEL_F3_BTCOEX)
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_STOP, nullptr);

    // With either PHY flag missing the radio is off: interrupts and LED are turned off, but the
    // transmit drain and receive stop of kel_stop_locked are left out.
    if (!(kel_dev_flags(sc) & KEL_F_SW_PHY_ON) || !(kel_dev_flags(sc) & KEL_F_HW_PHY_ON)) {
        if (!valid(sc))
            return STATUS_UNSUCCESSFUL;
        kel_pwrsave_awake(sc);
        kh->kh_set_interrupts(kh, 0, false);
        kel_led_disable(&sc->sc_led_control);
    } else {
        if (!valid(sc))
            return STATUS_UNSUCCESSFUL;  // already stopped: the chip is not touched
        // The chip has to be awake before its registers are written, here and in the other branch.
        kel_pwrsave_awake(sc);
        kel_led_disable(&sc->sc_led_control);
        kel_stop_locked(sc);
    }

    // Marked before the wait, so that code testing the flag stays out while present users finish.
    // Disabling the chip first would pull it away from under them.
    kel_dev_word_set(&sc->sc_flags, KEL_F_INVALID, true);
    kel_wait_sc_inuse_cnt(sc, kInuseWaitMs);
    kh->kh_disable(kh);
    // The counterpart of the 0, 0 call in kel_open.
    kh->kh_config_pci_power_save(kh, 1, 1);

    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    // When the protocol layer wants the chip awake, one wake reference is dropped by hand and the
    // full sleep is skipped.
    if (cb && cb->keep_chip_awake && cb->keep_chip_awake(sc->sc_ieee))
        InterlockedDecrement(&sc->sc_wake_refs);
    else
        kel_pwrsave_fullsleep(sc);
    return STATUS_SUCCESS;
}

// Quiesces traffic without changing KEL_F_INVALID. kel_open calls it before the reset and kel_stop
// while the radio is on. On a device marked invalid it clears software state and leaves
// interrupts, receiver and PHY alone.
NTSTATUS kel_stop_locked(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    kel_debug_print(sc, KEL_DBG_RESET, "%s: invalid %u\n", __func__, valid(sc) ? 0u : 1u);
    if (kel_internal_timer_is_initialized(&sc->sc_rb.timer))
        kel_internal_timer_cancel(&sc->sc_rb.timer);
    if (kel_dev_flags3(sc) & KEL_F3_OSNETIF_FLOWCNTRL)
        kel_tx_flush_start_mark(sc);

    kel_ps_wakeup(sc);
    if (!valid(sc)) {
        kel_led_halt_control(&sc->sc_led_control);
    } else if (!kh) {
        kel_assert_noop("%s[%d] : kh was NULL\n", __func__, __LINE__);
    } else if (!kh->kh_set_interrupts) {
        kel_assert_noop("%s[%d] : kh_set_interrupts was NULL\n", __func__, __LINE__);
    } else {
        kh->kh_set_interrupts(kh, 0, false);
    }

    // Runs in both states, since frames can still sit in the software queues of a device that is
    // already invalid. Interrupts are turned off first on a valid device.
    kel_draintxq(sc, 0, 0);
    if (valid(sc)) {
        kel_stoprecv(sc, 0);
        kh->kh_phy_disable(kh);
    } else {
        // The chip is not to be touched, so only the software's link to the last receive
        // descriptor is dropped, under the lock that guards the receive buffers.
        kdl_os_spin_lock(&sc->sc_rxbuflock);
        sc->sc_rxlink = nullptr;
        os_spin_unlock(&sc->sc_rxbuflock);
    }
    kel_ps_restore(sc);
    return STATUS_SUCCESS;
}
