// Power states of the chip (awake, full sleep, network sleep), the
// power-save hold around chip access, PHY state, radio on/off, device
// removal, PCI configuration access and PCIe link power save.
#include "kdl/os/win_nwf/mp_services.h"
#include "lmac/kel_dev_core.h"

namespace {

// Moves the chip between awake, network sleep and full sleep, and brackets radio start and stop
// with those moves. State requests meet in kel_pwrsave_set_state, which stores the target in
// sc_pwrsave_pending and has apply_state_sync carry it out in step with the interrupt routine.
// sc_pwrsave_hold counts the users who need the chip awake; while it is above zero, sleep requests
// only change sc_pwrsave_restore, which the last release applies. These fields are guarded by
// sc_pwrsave_lock, while radio changes also take sc_reset_mutex. Link power save is a
// read-modify-write of one PCI configuration byte, deferred in some coexistence cases.
constexpr uint8_t kDefaultLcrOffset = 0x70;

bool btcoex_active(kel_dev* sc) { return (kel_dev_flags3(sc) & KEL_F3_BTCOEX) != 0; }

// An offset of zero means none was recorded for this device, so the default applies.
uint32_t lcr_offset(kel_dev* sc) { return sc->sc_pcie_lcr_offset ? sc->sc_pcie_lcr_offset : kDefaultLcrOffset; }

uint8_t read_lcr(kel_dev* sc)
{
    // Starts at 0 so that a read which delivers nothing gives a defined value.
    uint8_t byte = 0;
    kel_pci_read_config(sc->sc_osdev, lcr_offset(sc), &byte, 1);
    return byte;
}

void write_lcr(kel_dev* sc, uint8_t byte) { kel_pci_write_config(sc->sc_osdev, lcr_offset(sc), &byte, 1); }

// Moves cause bits in both sc_imask and the chip's mask.
void update_imask(kel_dev* sc, uint32_t set, uint32_t clear)
{
    kel_hal* kh = sc->sc_hal;
    // The chip's mask is read separately because it can differ from sc_imask, for instance while
    // interrupts are masked for sleep.
    uint32_t chip = kh->kh_get_interrupts(kh);
    // A bit named in both set and clear ends up cleared, here and in the chip's mask below.
    kel_dev_imask_change(sc, clear, set & ~clear);
    kh->kh_set_interrupts(kh, (chip | set) & ~clear, false);
}

// The state change proper, synchronised with the interrupt routine: moves
// the chip from sc_pwrsave_state to sc_pwrsave_pending.
BOOLEAN apply_state_sync(NDIS_HANDLE context)
{
    kel_dev* sc = (kel_dev*)context;
    kel_hal* kh = sc->sc_hal;
    uint32_t cur = sc->sc_pwrsave_state;
    uint32_t next = sc->sc_pwrsave_pending;
    bool rx_abort_ok = !(kel_dev_flags(sc) & KEL_F_PS_NO_RX_ABORT);

    // On this exit sc_pwrsave_state keeps its old value, so after a removal the recorded state
    // stops changing and the chip is no longer touched.
    if (cur == next || (kel_dev_flags3(sc) & KEL_F3_REMOVED))
        return TRUE;

    if (next == KEL_PM_FULL_SLEEP) {
        if (cur != KEL_PM_FULL_SLEEP) {  // from awake or network sleep
            // Receive is aborted and its DMA stopped before the power mode drops, while the chip
            // is still in its earlier state.
            kh->kh_set_rx_abort(kh, true);
            kh->kh_stop_dma_receive(kh, 0);
            kh->kh_set_power_mode(kh, KEL_PM_FULL_SLEEP, true);
        }
    } else if (next == KEL_PM_NETWORK_SLEEP) {
        if (cur == KEL_PM_AWAKE) {
            // With KEL_F_PS_NO_RX_ABORT set, only the power mode changes; the receive abort and
            // the interrupt mask are left alone in both directions.
            if (!rx_abort_ok) {
                kh->kh_set_power_mode(kh, KEL_PM_NETWORK_SLEEP, true);
            } else if (!(kel_dev_flags(sc) & KEL_F_NETSLEEP_WAKE)) {
                // Asleep between beacons the chip reports its wake event,
                // and the TSF cannot be trusted to be in range.
                uint32_t chip = kh->kh_get_interrupts(kh);
                // The masks are rewritten only if they are not yet in the sleeping arrangement,
                // which is BMISC on and TSFOOR off.
                if (!(chip & KEL_INT_BMISC) || (chip & KEL_INT_TSFOOR))
                    update_imask(sc, KEL_INT_BMISC, KEL_INT_TSFOOR);
                // The chip goes to sleep only if the receive abort was accepted.
                if (kh->kh_set_rx_abort(kh, true))
                    kh->kh_set_power_mode(kh, KEL_PM_NETWORK_SLEEP, true);
            }
            // With a wake event already seen the chip stays awake.
        }
        // full sleep -> network sleep: no chip access
    } else {  // awake
        // Power comes first: the receive abort and mask accesses below need the chip awake.
        kh->kh_set_power_mode(kh, KEL_PM_AWAKE, true);
        if (rx_abort_ok) {
            kh->kh_set_rx_abort(kh, false);
            uint32_t chip = kh->kh_get_interrupts(kh);
            // Full sleep never swapped TSFOOR for BMISC, so only a leftover BMISC is removed.
            // Coming from network sleep, the swap made on entry is reversed.
            if (cur == KEL_PM_FULL_SLEEP) {
                if (chip & KEL_INT_BMISC)
                    update_imask(sc, 0, KEL_INT_BMISC);
            } else if ((chip & KEL_INT_BMISC) || !(chip & KEL_INT_TSFOOR)) {
                update_imask(sc, KEL_INT_TSFOOR, KEL_INT_BMISC);
            }
        }
    }
    // The requested state is recorded even where the chip's power mode was left alone, so a later
    // request for awake still differs from it and undoes the abort and mask changes.
    sc->sc_pwrsave_state = next;
    if (next == KEL_PM_FULL_SLEEP)
        kel_dev_word_set(&sc->sc_flags2, KEL_F2_FULL_RESET, true);
    return TRUE;
}

// Must be called with sc_pwrsave_lock held. The lock is dropped while the coexistence code runs,
// so another thread may change the power state meanwhile, and the caller must work out again
// whatever it had derived from it.
void post_power_event(kel_dev* sc, uint32_t value)
{
    os_spin_unlock(&sc->sc_pwrsave_lock);
    kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_POWER_STATE, &value);
    kdl_os_spin_lock(&sc->sc_pwrsave_lock);
}

// Falls back to 0 when the upper layer supplies no callback.
uint32_t ht_macmode(kel_dev* sc)
{
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    return (cb && cb->get_ht_macmode) ? cb->get_ht_macmode(sc->sc_ieee, &sc->sc_curchan) : 0;
}

// A failed reset is only reported; callers get no result and carry on with their sequence.
void reset_onto_curchan(kel_dev* sc, uint32_t macmode)
{
    kel_hal* kh = sc->sc_hal;
    uint32_t hal_status = KH_OK;
    if (!kh->kh_reset(kh, sc->sc_opmode, &sc->sc_curchan, macmode, sc->sc_cur_txchainmask, sc->sc_cur_rxchainmask,
                      sc->sc_ht_macmode, false, &hal_status, (kel_dev_flags(sc) & KEL_F_SCANNING) != 0))
        kel_assert_noop("%s: unable to reset hardware; hal status %u\n", __func__, hal_status);
}

}  // namespace

// The running flag is tested and cleared under the lock, so concurrent callers stop the timer
// once. A device without the timer returns before touching the lock.
void kel_c3_war_stop(kel_dev* sc)
{
    if (!sc->sc_c3_war_timer)
        return;
    kdl_os_spin_lock(&sc->sc_c3_war_lock);
    if (sc->sc_c3_war_running) {
        kel_gen_timer_stop(sc, sc->sc_c3_war_timer);
        sc->sc_c3_war_running = 0;
        kel_assert_noop("%s: sc_c3_war_timer is stopped!!\n", __func__);
    }
    os_spin_unlock(&sc->sc_c3_war_lock);
}

/* ---- power-save hold ---------------------------------------------------------- */

void kel_ps_wakeup(kel_dev* sc)
{
    kdl_os_spin_lock(&sc->sc_pwrsave_lock);
    // Only the first hold saves the state and wakes the chip. If the chip is in network sleep and
    // two users nest, the first stores network sleep and the second just raises the count to 2.
    if (InterlockedIncrement(&sc->sc_pwrsave_hold) == 1) {
        // Has to be saved before the next call, which overwrites sc_pwrsave_state.
        sc->sc_pwrsave_restore = sc->sc_pwrsave_state;
        kel_pwrsave_set_state(sc, KEL_PM_AWAKE);
    }
    os_spin_unlock(&sc->sc_pwrsave_lock);
}

// Ends one hold begun by kel_ps_wakeup. Only the release that brings the count to zero changes the
// chip, to whatever sc_pwrsave_restore holds by then, which may differ from the state first saved.
void kel_ps_restore(kel_dev* sc)
{
    kdl_os_spin_lock(&sc->sc_pwrsave_lock);
    // An end without its begin would leave the count below zero, and the next
    // begin would no longer wake the chip: report it and ignore it.
    if (InterlockedCompareExchange(&sc->sc_pwrsave_hold, 0, 0) <= 0) {
        kel_assert_noop("%s: ps count error!\n", __func__);
        os_spin_unlock(&sc->sc_pwrsave_lock);
        return;
    }
    if (InterlockedDecrement(&sc->sc_pwrsave_hold) == 0) {
        // While this flag is set, kel_pwrsave_set_state bends any other request to
        // sc_pwrsave_restore.
        sc->sc_pwrsave_restoring = 1;
        kel_pwrsave_set_state(sc, sc->sc_pwrsave_restore);
        sc->sc_pwrsave_restoring = 0;
        // The lock may have been dropped inside the call for a coexistence event, letting a new
        // hold in; that is reported and the count is kept.
        if (InterlockedCompareExchange(&sc->sc_pwrsave_hold, 0, 0) != 0)
            kel_assert_noop("%s: ps count error!\n", __func__);
    }
    os_spin_unlock(&sc->sc_pwrsave_lock);
}

/* ---- power states ---------------------------------------------------------------- */

void kel_pwrsave_set_state(kel_dev* sc, uint32_t next)
{
    // The caller must hold sc_pwrsave_lock, because post_power_event releases and retakes it.
    kel_hal* kh = sc->sc_hal;
    bool mask_for_sleep, unmask_after_wake, leaving_netsleep;
    // These three decisions depend on the current state and on the target, so they are recomputed
    // each time the lock was dropped or the target changed.
    auto work_out = [&]() {
        uint32_t cur = sc->sc_pwrsave_state;
        bool mask_intr = (kel_dev_flags3(sc) & KEL_F3_PS_MASK_INTR) != 0;
        mask_for_sleep = next == KEL_PM_FULL_SLEEP && mask_intr;
        unmask_after_wake = next == KEL_PM_AWAKE && cur == KEL_PM_FULL_SLEEP && mask_intr;
        leaving_netsleep = cur == KEL_PM_NETWORK_SLEEP && next == KEL_PM_AWAKE;
    };
    work_out();

    // Coexistence hears about network sleep before the chip enters it (1), and about the wake-up
    // only after it has happened (0).
    if (btcoex_active(sc) && next == KEL_PM_NETWORK_SLEEP) {
        post_power_event(sc, 1);
        work_out();
    }
    // A hold ending restores its state; a contrary request meanwhile loses.
    while (sc->sc_pwrsave_restoring && next != sc->sc_pwrsave_restore) {
        // Suppose a release is restoring network sleep and, while the lock is dropped for the
        // event, another thread takes a hold. That thread sets the restore state to awake, and
        // this loop then keeps the chip awake for it.
        kel_assert_noop("%s: synch ps restore state, original restore state: %d, new ps restore state: %d\n",
                        __func__, sc->sc_pwrsave_restore, next);
        next = sc->sc_pwrsave_restore;
        work_out();
    }

    // apply_state_sync takes only the device as its context, so the target travels through this
    // field and must be set before the call.
    sc->sc_pwrsave_pending = next;
    if (mask_for_sleep)
        kh->kh_set_interrupts(kh, 0, false);

    // Without an interrupt handle there is no interrupt routine to exclude, so the change runs
    // directly.
    NDIS_HANDLE intr = MpGetInterruptHandle(sc->sc_osdev ? sc->sc_osdev->Adapter : nullptr);
    if (intr)
        NdisMSynchronizeWithInterruptEx(intr, 0, apply_state_sync, sc);
    else
        apply_state_sync(sc);

    // The mask was zeroed on the way into full sleep, so it is reloaded from sc_imask, but only
    // once the chip is awake again.
    if (unmask_after_wake)
        kh->kh_set_interrupts(kh, kel_dev_imask(sc), false);
    if (btcoex_active(sc) && leaving_netsleep)
        post_power_event(sc, 0);
}

// Also overwrites the restore state, so a hold in progress will end with the chip awake rather
// than in the state it had saved.
void kel_pwrsave_awake(kel_dev* sc)
{
    kdl_os_spin_lock(&sc->sc_pwrsave_lock);
    sc->sc_pwrsave_restore = KEL_PM_AWAKE;
    if (sc->sc_pwrsave_state != KEL_PM_AWAKE)
        kel_pwrsave_set_state(sc, KEL_PM_AWAKE);
    os_spin_unlock(&sc->sc_pwrsave_lock);
}

void kel_pwrsave_fullsleep(kel_dev* sc)
{
    kdl_os_spin_lock(&sc->sc_pwrsave_lock);
    // Comparing with 0 and exchanging with 0 reads the counter atomically without changing it.
    if (InterlockedCompareExchange(&sc->sc_pwrsave_hold, 0, 0) == 0)
        kel_pwrsave_set_state(sc, KEL_PM_FULL_SLEEP);
    else
        sc->sc_pwrsave_restore = KEL_PM_FULL_SLEEP;
    os_spin_unlock(&sc->sc_pwrsave_lock);
}

// Never lightens a full sleep: neither a chip already in full sleep nor a pending restore to full
// sleep is turned into network sleep.
void kel_pwrsave_netsleep(kel_dev* sc)
{
    kdl_os_spin_lock(&sc->sc_pwrsave_lock);
    if (InterlockedCompareExchange(&sc->sc_pwrsave_hold, 0, 0) == 0) {
        if (sc->sc_pwrsave_state != KEL_PM_FULL_SLEEP)
            kel_pwrsave_set_state(sc, KEL_PM_NETWORK_SLEEP);
    } else if (sc->sc_pwrsave_restore != KEL_PM_FULL_SLEEP) {
        sc->sc_pwrsave_restore = KEL_PM_NETWORK_SLEEP;
    }
    os_spin_unlock(&sc->sc_pwrsave_lock);
}

uint32_t kel_pwrsave_get_state(kel_dev* sc) { return sc->sc_pwrsave_state; }

void kel_pwrsave_awake_op(kel_dev* sc) { kel_pwrsave_awake(sc); }
void kel_pwrsave_netsleep_op(kel_dev* sc) { kel_pwrsave_netsleep(sc); }
void kel_pwrsave_fullsleep_op(kel_dev* sc) { kel_pwrsave_fullsleep(sc); }
uint32_t kel_pwrsave_get_state_op(kel_dev* sc) { return kel_pwrsave_get_state(sc); }

// Applies the state at once, without looking at the hold count or updating the restore state,
// unlike the three requests above.
void kel_pwrsave_set_state_op(kel_dev* sc, uint32_t state)
{
    kdl_os_spin_lock(&sc->sc_pwrsave_lock);
    kel_pwrsave_set_state(sc, state);
    os_spin_unlock(&sc->sc_pwrsave_lock);
}

void kel_pwrsave_init(kel_dev* sc, uint32_t init_hold)
{
    kel_hal* kh = sc->sc_hal;
    // A nonzero init_hold keeps the holds already counted; otherwise counting starts afresh.
    if (!init_hold)
        InterlockedExchange(&sc->sc_pwrsave_hold, 0);
    sc->sc_pwrsave_restoring = 0;
    sc->sc_pwrsave_restore = KEL_PM_AWAKE;
    sc->sc_pwrsave_state = KEL_PM_AWAKE;
    // The chip is forced awake to match the state just recorded, without going through
    // apply_state_sync, which would see no change and do nothing.
    kh->kh_set_power_mode(kh, KEL_PM_AWAKE, true);
    if (!(kel_dev_flags(sc) & KEL_F_PS_NO_RX_ABORT))
        kh->kh_set_rx_abort(kh, false);
    // Keeps the low two bits as found, so that kel_pcie_aspm_control can put them back later.
    if (btcoex_active(sc) && kel_dev_hal_cap(kh, 93))
        sc->sc_btinfo.pcie_lcr_bits = read_lcr(sc) & 0x03;
}

/* ---- PHY state, removal, presence ------------------------------------------------------ */

uint32_t kel_get_hw_phystate(kel_dev* sc) { return (kel_dev_flags(sc) & KEL_F_HW_PHY_ON) ? 1 : 0; }
uint32_t kel_get_sw_phystate(kel_dev* sc) { return (kel_dev_flags(sc) & KEL_F_SW_PHY_ON) ? 1 : 0; }

// Only bit 0 of the argument counts: 1 and 3 switch the flag on, 2 switches it off.
void kel_set_sw_phystate(kel_dev* sc, uint32_t on)
{
    kel_dev_word_set(&sc->sc_flags, KEL_F_SW_PHY_ON, (on & 1) != 0);
}

// KEL_F_INVALID makes radio enable and disable fail early, and KEL_F3_REMOVED keeps power changes
// away from the chip.
void kel_notify_device_removal(kel_dev* sc)
{
    kel_dev_word_set(&sc->sc_flags, KEL_F_INVALID, true);
    kel_dev_word_set(&sc->sc_flags3, KEL_F3_REMOVED, true);
}

uint32_t kel_detect_card_present_op(kel_dev* sc)
{
    return sc->sc_hal->kh_detect_card_present(sc->sc_hal) ? 1 : 0;
}

/* ---- radio on and off ----------------------------------------------------------------------- */

NTSTATUS kel_radio_enable(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    uint32_t macmode = ht_macmode(sc);
    if (kel_dev_flags(sc) & KEL_F_INVALID)
        return STATUS_UNSUCCESSFUL;

    KeAcquireGuardedMutex(&sc->sc_reset_mutex);
    kel_ps_wakeup(sc);
    // After a radio disable, the hold above has saved full sleep as the state to restore. This
    // call replaces it with awake; without it the release below would put the chip back to sleep.
    kel_pwrsave_awake(sc);
    kel_pcie_aspm_update(sc, 0);
    kel_c3_war_stop(sc);
    reset_onto_curchan(sc, macmode);
    kel_update_txpow(sc, sc->sc_txpowlimit);
    kel_beacon_config(sc, KEL_BEACON_CONFIG_RESET, 255);
    // Interrupts are opened after the reset and the beacon setup, from the driver's own mask.
    kh->kh_set_interrupts(kh, kel_dev_imask(sc), false);
    // A receive failure is reported only; the function still returns success.
    if (kel_startrecv(sc) != STATUS_SUCCESS)
        kel_assert_noop("%s: unable to start recv logic\n", __func__);
    kel_led_enable(&sc->sc_led_control);
    kel_ps_restore(sc);
    KeReleaseGuardedMutex(&sc->sc_reset_mutex);
    return STATUS_SUCCESS;
}

// Stops traffic in order: resets held off, interrupts masked, transmit drained, receive stopped
// and flushed, then a reset before the PHY goes down. An invalid device is refused before the
// mutex is taken.
NTSTATUS kel_radio_disable(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    uint32_t macmode = ht_macmode(sc);
    if (kel_dev_flags(sc) & KEL_F_INVALID)
        return STATUS_UNSUCCESSFUL;

    KeAcquireGuardedMutex(&sc->sc_reset_mutex);
    // Paired with the decrement of sc_hold_reset at the end; a new exit in between must undo it
    // too.
    kel_reset_hold_and_wait(sc);

    kel_ps_wakeup(sc);
    kel_led_disable(&sc->sc_led_control);
    kh->kh_set_interrupts(kh, 0, false);
    kel_reset_draintxq(sc, 0, 0);
    kel_stoprecv(sc, 0);
    kel_flushrecv(sc);
    kel_c3_war_stop(sc);
    reset_onto_curchan(sc, macmode);
    kh->kh_phy_disable(kh);
    // The switch must still be able to turn the radio back on.
    if (kel_dev_flags(sc) & KEL_F_RFKILL)
        kh->kh_set_interrupts(kh, KEL_INT_GLOBAL | KEL_INT_GPIO, false);
    kel_pcie_aspm_update(sc, 1);
    kel_pwrsave_fullsleep(sc);  // under the hold: full sleep becomes the state to restore
    // If this was the last hold, the chip enters full sleep here.
    kel_ps_restore(sc);

    InterlockedDecrement(&sc->sc_hold_reset);
    KeReleaseGuardedMutex(&sc->sc_reset_mutex);
    return STATUS_SUCCESS;
}

/* ---- PCI configuration and PCIe link power save ---------------------------------------------- */

uint32_t kel_pci_read_config(HW_BUS_INFO* osdev, uint32_t offset, void* buffer, uint32_t length)
{
    return NdisMGetBusData(osdev->MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, offset, buffer, length);
}

// Returns the number of bytes written, as the read form returns the number read; a short count is
// how a failure shows.
uint32_t kel_pci_write_config(HW_BUS_INFO* osdev, uint32_t offset, const void* buffer, uint32_t length)
{
    return NdisMSetBusData(osdev->MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, offset, (PVOID)buffer, length);
}

int kel_pci_read_config_cb(kel_dev* sc, uint32_t offset, void* buffer, uint32_t length)
{
    return (int)kel_pci_read_config(sc->sc_osdev, offset, buffer, length);
}

void kel_pcie_aspm_set(kel_dev* sc, uint32_t enable)
{
    kel_hal* kh = sc->sc_hal;
    if (kel_dev_hal_cap(kh, 111) && kel_dev_hal_cap(kh, 29))
        write_lcr(sc, (uint8_t)(read_lcr(sc) | 0x80));
    if (kel_dev_hal_cap(kh, 29, 1) && kel_dev_hal_cap(kh, 29)) {
        if (!btcoex_active(sc) || !kel_dev_hal_cap(kh, 93) || kel_bt_coex_get_info(sc, 0, nullptr) == 0) {
            // Only the low two bits are replaced. With 0xC3 read and sc_aspm_bits at 2, enabling
            // writes 0xC2 and disabling writes 0xC0.
            uint8_t byte = read_lcr(sc) & (uint8_t)~0x03;
            if (enable)
                byte |= sc->sc_aspm_bits;
            write_lcr(sc, byte);
        } else {
            // Coexistence is in charge of the link here, so the wanted bits are only stored;
            // kel_pcie_aspm_control writes them when it next allows power save.
            sc->sc_btinfo.pcie_lcr_bits = enable ? sc->sc_aspm_bits : 0;
        }
    }
}

void kel_pcie_aspm_update(kel_dev* sc, uint32_t enable)
{
    if (sc->sc_aspm_mode)
        kel_pcie_aspm_set(sc, enable);
}

// Clears the two link bits, or puts back those last stored in sc_btinfo, leaving the rest of the
// byte unchanged.
void kel_pcie_aspm_control(kel_dev* sc, uint32_t disable)
{
    if (!kel_dev_hal_cap(sc->sc_hal, 93))
        return;
    uint8_t byte = read_lcr(sc) & (uint8_t)~0x03;
    if (!disable)
        byte |= sc->sc_btinfo.pcie_lcr_bits;
    write_lcr(sc, byte);
}
