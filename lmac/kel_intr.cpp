// Interrupt service: the line-based and message-signalled interrupt
// routines classify the hardware layer's causes into sc_intr_status and
// decide whether the deferred routine must run; the deferred routine runs
// the receive, transmit, beacon, timer and recovery work and re-enables the
// chip's interrupts. Also the MIB storm filter and the GPIO dispatch.
#include "kdl/os/win_nwf/mp_services.h"
#include "lmac/kel_dev_core.h"

namespace {

constexpr uint32_t kDbgIntr = 12;
constexpr uint32_t kEdmaOpenWhileScheduled = KEL_INT_GLOBAL | KEL_INT_RXORN | KEL_INT_RXEOL;
static_assert(kEdmaOpenWhileScheduled == 0x80000030, "EDMA keeps these open until the deferred routine");
constexpr uint32_t kRxLegacy = KEL_INT_RX | KEL_INT_RXEOL | KEL_INT_RXORN;                  // 0x31
constexpr uint32_t kRxEdma = KEL_INT_RX | KEL_INT_RXHP | KEL_INT_RXEOL | KEL_INT_RXORN;     // 0x33
constexpr uint32_t kMibSuspectGapMs = 21;
constexpr uint32_t kMibSuspectWindowMs = 100;
constexpr uint32_t kMibStormCount = 500;
constexpr uint32_t kMibQuietMs = 50;
// With the step below this bounds the wait at 101 * 10 = 1010 us, about one millisecond of busy
// waiting.
constexpr uint32_t kHandleWaitPolls = 101;
constexpr uint32_t kHandleWaitStepUs = 10;

// One counter of deferred passes for the whole driver (generic-timer poll),
// interlocked: two adapters' deferred routines run on two processors.
volatile LONG g_dpc_passes_since_gen_timer;

bool edma(kel_dev* sc) { return (kel_dev_flags3(sc) & KEL_F3_EDMA) != 0; }

// Each set bit has its own counter, so a cause made of several bits raises several counters.
void count_cause(kel_dev* sc, uint32_t cause)
{
    for (uint32_t bit = 0; bit < 32; bit++)
        if (cause & (1u << bit))
            sc->sc_stats.ast_intr_counts[bit]++;
}

// Interrupt-routine prints carry the packet-log context marker.
template <typename... Args>
void intr_print(kel_dev* sc, const char* format, Args... args)
{
    sc->sc_print_ctx = 0x80000000;
    kel_debug_print(sc, kDbgIntr, format, args...);
    sc->sc_print_ctx = 0;
}

uint32_t now_ms() { return (uint32_t)os_get_timestamp_ms(); }

// Reads and clears the collected causes as one step with respect to the interrupt routine. Without
// that, a cause ORed in between the read and the clear could be lost.
BOOLEAN take_status_sync(NDIS_HANDLE context)
{
    void** args = (void**)context;
    kel_dev* sc = (kel_dev*)args[0];
    uint32_t* out = (uint32_t*)args[1];
    *out = sc->sc_intr_status;
    sc->sc_intr_status &= ~*out;
    return TRUE;
}

uint32_t take_status(kel_dev* sc)
{
    uint32_t status = 0;
    void* args[2] = {sc, &status};
    kdl_os_spin_lock(&sc->sc_intr_lock);
    // NDIS runs the callback while holding the interrupt's own lock, which a normal spin lock
    // cannot replace. The call is synchronous, so the argument array may live on this stack. With
    // no interrupt handle the callback is simply called directly.
    NDIS_HANDLE intr = MpGetInterruptHandle(sc->sc_osdev ? sc->sc_osdev->Adapter : nullptr);
    if (intr)
        NdisMSynchronizeWithInterruptEx(intr, 0, take_status_sync, args);
    else
        take_status_sync(args);
    os_spin_unlock(&sc->sc_intr_lock);
    return status;
}

// The interrupt routines count themselves in; false (counts undone) while a
// reset holds the chip.
bool intr_enter(kel_dev* sc)
{
    // The counts go up before the hold flag is tested. Code that sets the flag and then looks at
    // the counts will thus either see this routine or have it turn back; testing first would leave
    // a gap.
    InterlockedIncrement(&sc->sc_inuse_cnt);
    InterlockedIncrement(&sc->sc_intr_cnt);
    if (!ReadAcquire(&sc->sc_hold_reset))
        return true;
    InterlockedDecrement(&sc->sc_intr_cnt);
    InterlockedDecrement(&sc->sc_inuse_cnt);
    return false;
}

void intr_leave(kel_dev* sc)
{
    InterlockedDecrement(&sc->sc_intr_cnt);
    InterlockedDecrement(&sc->sc_inuse_cnt);
}

// The interrupt routines' common tail for a device that is not running.
uint32_t ack_invalid(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    uint32_t discard = 0;
    // Interrupts are switched off first, then the pending causes are read and thrown away. The
    // result 0 asks for no deferred run.
    kh->kh_set_interrupts(kh, 0, true);
    kh->kh_get_pending_interrupts(kh, &discard, 0, 0, true);
    intr_print(sc, "%s: recv interrupts when invalid.\n", __func__);
    return 0;
}

void reenable(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    kdl_os_spin_lock(&sc->sc_txrx_lock);
    // While deferred work is blocked or a reset holds the chip, the mask stays as it is, and
    // whoever lifts that state has to restore interrupts.
    if (!ReadAcquire(&sc->sc_dpc_block) && !ReadAcquire(&sc->sc_hold_reset)) {
        if (!edma(sc)) {
            kh->kh_set_interrupts(kh, kel_dev_imask(sc), false);
        } else if (kel_dev_in_wow(sc)) {
            kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: Chip in wow process, don't reset intr reg to be %x\n", __func__,
                            kel_dev_imask(sc));
        } else {
            // EDMA chips may still have the reduced mask left by kel_common_intr, so it is taken
            // to zero before the full mask is written.
            kh->kh_set_interrupts(kh, 0, false);
            kh->kh_set_interrupts(kh, kel_dev_imask(sc), false);
        }
    }
    os_spin_unlock(&sc->sc_txrx_lock);
}

}  // namespace

void kel_enable_interrupts(kel_dev* sc) { sc->sc_hal->kh_set_interrupts(sc->sc_hal, kel_dev_imask(sc), false); }

// Only the hardware is masked. The driver's own mask is not changed here, which lets
// kel_enable_interrupts put the same set back.
void kel_disable_interrupts(kel_dev* sc) { sc->sc_hal->kh_set_interrupts(sc->sc_hal, 0, false); }

// A three-state filter: 0 is calm, 1 is suspicious and 2 is a storm with the MIB cause masked. It
// has to be called for interrupts without MIB too, since those end a suspicion and are the way out
// of a storm.
void kel_filter_mib_intr(kel_dev* sc, int is_mib)
{
    kel_mib_storm* f = &sc->sc_mib_storm;
    const uint32_t now = now_ms();
    // Unsigned subtraction keeps the gap right when the millisecond counter wraps. last_ms moves
    // only on MIB interrupts, so this is the time since the last one.
    const uint32_t gap = now - f->last_ms;
    switch (f->state) {
    case 0:
        if (is_mib && gap < kMibSuspectGapMs) {
            f->state = 1;
            f->start_ms = now;
            f->count++;
        }
        break;
    case 1:
        // Any interrupt without MIB, a gap of 21 ms or more, or more than 100 ms since the start
        // drops the suspicion. From a count of 1, the first quick MIB makes 2 and 498 more reach
        // 500, all of which must fit in that window.
        if (!is_mib || gap >= kMibSuspectGapMs || now - f->start_ms > kMibSuspectWindowMs) {
            f->state = 0;
            f->count = 1;
        } else if (++f->count >= kMibStormCount) {
            f->index++;
            f->state = 2;
            // Removes MIB from the driver's mask; kel_common_intr writes that mask to the chip
            // right after the filter returns.
            kel_dev_imask_change(sc, KEL_INT_MIB, 0);
            sc->sc_stats.ast_mib_storms++;
            intr_print(sc,
                       "%d.%03d | %s: Start Mib Storm index=%3d intrCount=%8d start=%d.%03d duration=%6u ms\n",
                       now / 1000, now % 1000, __func__, f->index, f->count, f->start_ms / 1000,
                       f->start_ms % 1000, now - f->start_ms);
        }
        break;
    default:
        if (is_mib) {
            f->count++;
        } else if (gap > kMibQuietMs) {
            intr_print(sc,
                       "%d.%03d | %s: Mib Storm index=%3d intrCount=%8d start=%d.%03d duration=%6u ms\n",
                       now / 1000, now % 1000, __func__, f->index, f->count, f->start_ms / 1000,
                       f->start_ms % 1000, now - f->start_ms);
            kel_dev_imask_change(sc, 0, KEL_INT_MIB);
            f->state = 0;
            f->count = 1;
        }
        break;
    }
    if (is_mib)
        f->last_ms = now;
}

// Handles the quick causes on the spot and returns 1 if the deferred routine must run, else 0. The
// callers have already merged status into sc_intr_status, which is where kel_handle_intr finds the
// causes.
uint32_t kel_common_intr(kel_dev* sc, uint32_t status)
{
    kel_hal* kh = sc->sc_hal;
    int sched = 0;

    if (!(status & KEL_INT_MIB))
        kel_filter_mib_intr(sc, 0);
    // A fatal cause skips all the others, since the deferred routine answers it with a reset.
    if (status & KEL_INT_FATAL) {
        count_cause(sc, KEL_INT_FATAL);
        sched = 1;
        goto schedule;
    }
    if ((status & KEL_INT_RXORN) && !edma(sc)) {
        count_cause(sc, KEL_INT_RXORN);
        sched = 1;
        goto schedule;
    }
    if (status & KEL_INT_SWBA)
        sched = 1;
    if (status & KEL_INT_TXURN) {
        count_cause(sc, KEL_INT_TXURN);
        kh->kh_update_tx_trig_level(kh, true);
    }
    if (!edma(sc)) {
        if (status & KEL_INT_RXEOL) {
            // The bits leave the driver's mask as well, so reenable does not bring them back by
            // itself; they return only when they are put back into that mask.
            kh->kh_set_interrupts(kh, kel_dev_imask_change(sc, KEL_INT_RXEOL | KEL_INT_RXORN, 0), false);
            count_cause(sc, KEL_INT_RXEOL);
            sched = 1;
        }
        if (status & KEL_INT_RX)
            sched = 1;
    } else {
        kel_rx_edma_intr(sc, status, &sched);
    }
    if (status & KEL_INT_TX)
        sched = 1;
    if (status & KEL_INT_BMISS) {
        count_cause(sc, KEL_INT_BMISS);
        // During this sleep state a beacon miss is recorded in the flags and does not schedule
        // kel_bmiss_tasklet by itself.
        if (kel_dev_flags2(sc) & KEL_F2_WOW_SLEEP) {
            intr_print(sc, "%s: During Wow Sleep and got BMISS\n", __func__);
            kel_dev_word_change(&sc->sc_flags2, KEL_F2_WOW_SLEEP, KEL_F2_WOW_BMISS);
        } else {
            sched = 1;
        }
    }
    if (status & KEL_INT_BRSSI) {
        count_cause(sc, KEL_INT_BRSSI);
        // The cause is masked and the threshold zeroed at once, so the same condition does not
        // keep interrupting before kel_brssi_tasklet has run.
        kh->kh_set_interrupts(kh, kel_dev_imask_change(sc, KEL_INT_BRSSI, 0), false);
        kh->kh_set_hw_beacon_rssi_threshold(kh, 0);
        sched = 1;
    }
    if (status & KEL_INT_CST)
        count_cause(sc, KEL_INT_CST);
    if (status & KEL_INT_TXTIMEOUT) {
        count_cause(sc, KEL_INT_TXTIMEOUT);
        sched = 1;
    }
    if (status & KEL_INT_MIB) {
        count_cause(sc, KEL_INT_MIB);
        kh->kh_set_interrupts(kh, 0, false);
        kel_filter_mib_intr(sc, 1);
        kh->kh_process_mib_intr(kh, (kel_hal_node_stats*)&sc->sc_ani_rssi);
        // The mask is read again after the filter on purpose: if the filter has just declared a
        // storm, this write leaves MIB off.
        kh->kh_set_interrupts(kh, kel_dev_imask(sc), false);
    }
    if (status & KEL_INT_GPIO) {
        if ((kel_dev_flags(sc) & KEL_F_RFKILL) && sc->sc_rfkill.rf_use_intr && kel_rfkill_gpio_intr(sc))
            sched = 1;
        // Works once per arming: when the pin reads 0 the event is noted and KEL_F3_GPIO_INTR is
        // cleared, so later GPIO interrupts skip this block.
        if ((kel_dev_flags3(sc) & KEL_F3_GPIO_INTR) && kh->kh_gpio_get(kh, sc->sc_config.gpio_pin) == 0) {
            kel_dev_word_set(&sc->sc_flags3, KEL_F3_GPIO_SEEN, true);
            kh->kh_gpio_set_intr(kh, sc->sc_config.gpio_pin, 2);
            kel_dev_word_set(&sc->sc_flags3, KEL_F3_GPIO_INTR, false);
        }
        if ((kel_dev_flags3(sc) & KEL_F3_BTCOEX) && sc->sc_btinfo.hw_gpio_armed)
            sched = 1;
    }
    if (status & (KEL_INT_PSPOLL_A | KEL_INT_PSPOLL_B))
        sched = 1;
    if ((status & KEL_INT_BMISC) && !(kel_dev_flags(sc) & KEL_F_PS_NO_RX_ABORT)) {
        kh->kh_set_rx_abort(kh, false);
        kel_dev_word_set(&sc->sc_flags, KEL_F_NETSLEEP_WAKE, true);
        sched = 1;
    }
    if (status & (KEL_INT_GENTIMER | KEL_INT_MCI))
        sched = 1;
    if (status & KEL_INT_TSFOOR) {
        kel_debug_print(sc, KEL_DBG_POWER_SAVE, "%s: HAL_INT_TSFOOR - syncing beacon\n", __func__);
        kel_dev_word_set(&sc->sc_flags, KEL_F_NETSLEEP_WAKE, true);
        sched = 1;
    }
    if (status & KEL_INT_BB_WATCHDOG)
        sched = 1;

schedule:
    if (sched) {
        intr_print(sc, "%s: Scheduling BH/DPC\n", __func__);
        // Masked until the deferred routine has run.
        kh->kh_set_interrupts(kh, 0, false);
        // ANDing with the driver's mask never opens a cause that is masked there. A mask of
        // 0x80000035 leaves 0x80000030 open; other chips stay fully masked until the deferred
        // routine ends.
        if (edma(sc))
            kh->kh_set_interrupts(kh, kel_dev_imask(sc) & kEdmaOpenWhileScheduled, false);
    }
    return sched ? 1 : 0;
}

// Returns 2 when a reset holds the chip or nothing is pending, 1 when the deferred routine must
// run, and 0 when the interrupt needs no further work.
uint32_t kel_intr(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    uint32_t result = 2;
    if (!intr_enter(sc))
        return 2;
    if (!kh->kh_is_interrupt_pending(kh)) {
        result = 2;
    } else if (kel_dev_flags(sc) & KEL_F_INVALID) {
        result = ack_invalid(sc);
    } else {
        uint32_t status = 0;
        kh->kh_get_pending_interrupts(kh, &status, 0, 0, false);
        const uint32_t imask = kel_dev_imask(sc);
        intr_print(sc, "%s: status 0x%x  Mask: 0x%x\n", __func__, status, imask);
        // Causes that are not enabled are dropped: status 0x31 under mask 0x80000001 leaves 0x01.
        status &= imask;
        if (!status) {
            intr_print(sc, "%s: Not My Interrupt\n", __func__);
            result = 0;
        } else {
            // Merged, not assigned, because earlier causes may still be waiting for the deferred
            // routine to take them.
            sc->sc_intr_status |= status;
            result = kel_common_intr(sc, status);
        }
    }
    intr_leave(sc);
    return result;
}

uint32_t kel_mesg_intr(kel_dev* sc, uint32_t message_id)
{
    kel_hal* kh = sc->sc_hal;
    uint32_t result;
    if (!intr_enter(sc))
        return 2;
    uint32_t status = 0;
    // The message number goes along with the read, and there is no pending test as in kel_intr. An
    // empty status is not singled out either; it still passes through kel_common_intr.
    kh->kh_get_pending_interrupts(kh, &status, 1, (uint8_t)message_id, false);
    const uint32_t imask = kel_dev_imask(sc);
    intr_print(sc, "%s: status 0x%x  Mask: 0x%x\n", __func__, status, imask);
    if (kel_dev_flags(sc) & KEL_F_INVALID) {
        result = ack_invalid(sc);
    } else {
        status &= imask;
        sc->sc_intr_status |= status;
        result = kel_common_intr(sc, status);
    }
    intr_leave(sc);
    return result;
}

void kel_gpio_intr_dispatch(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    const uint32_t mask = sc->sc_gpio_mask & kh->kh_gpio_get_intr(kh);
    for (uint32_t pin = 0; pin < KEL_NUM_GPIO_HANDLERS; pin++) {
        const kel_gpio_handler& h = sc->sc_gpio_handlers[pin];
        // A handler receives its own pin and also the full mask of pins that fired, limited to
        // those in sc_gpio_mask.
        if ((mask & (1u << pin)) && h.handler)
            h.handler(h.context, pin, mask);
    }
}

void kel_handle_intr(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    const uint32_t status = take_status(sc);
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;

    // Counted before the block test for the same reason as in intr_enter: code that blocks and
    // then watches the count cannot overlook a pass that got through.
    InterlockedIncrement(&sc->sc_dpc_cnt);
    if (ReadAcquire(&sc->sc_dpc_block)) {
        InterlockedDecrement(&sc->sc_dpc_cnt);
        return;
    }
    kel_ps_wakeup(sc);
    // This is the count kel_wait_handle_intr_completed polls. Every path from here on must leave
    // through done, or the count and the wakeup stay unbalanced.
    InterlockedIncrement(&sc->sc_intr_handling);

    if (kel_dev_flags(sc) & KEL_F_INVALID) {
        kel_debug_print(sc, kDbgIntr, "%s called when invalid.\n", __func__);
        goto done;
    }
    if (status & KEL_INT_FATAL) {
        kel_debug_print(sc, kDbgIntr, "%s: Got fatal intr\n", __func__);
        sc->sc_reset_internal = 1;
        OsRequestReset(sc);
        sc->sc_reset_internal = 0;
        goto done;
    }
    if (status & KEL_INT_BB_WATCHDOG) {
        kh->kh_print_bb_panic_info(kh);
        if (!kh->kh_handle_radar_bb_panic(kh)) {
            sc->sc_reset_internal = 1;
            kdl_os_spin_lock(&sc->sc_txrx_lock);
            // Receive is aborted around the reset request. The lock covers each switch but is
            // released for OsRequestReset itself.
            kh->kh_set_rx_abort_nowait(kh, 1);
            os_spin_unlock(&sc->sc_txrx_lock);
            OsRequestReset(sc);
            kdl_os_spin_lock(&sc->sc_txrx_lock);
            kh->kh_set_rx_abort_nowait(kh, 0);
            os_spin_unlock(&sc->sc_txrx_lock);
            sc->sc_reset_internal = 0;
            sc->sc_stats.ast_bbpanic_resets++;
        }
        goto done;
    }

    if (status & KEL_INT_SWBA)
        kel_beacon_tasklet(sc);
    // The miss limit grows with the number of interfaces: with sc_nvaps at 2 it takes 18 misses.
    // The separate test of sc_nvaps matters because with none the limit would be 0 and always
    // reached.
    if ((sc->sc_bcn_hang_check == 1 && kel_hw_beacon_stuck_check(sc)) ||
        (sc->sc_bstuck_noreset == 0 && sc->sc_nvaps && sc->sc_bmisscount >= 9u * sc->sc_nvaps)) {
        kel_bstuck_tasklet(sc);
        sc->sc_bcn_hang_flags &= ~0xC0000000u;
        goto done;  // masked until the reset re-enables interrupts
    }
    if (status & (edma(sc) ? kRxEdma : kRxLegacy)) {
        if (status & KEL_INT_RXORN)
            kel_debug_print(sc, kDbgIntr, "%s: Got RXORN intr\n", __func__);
        if (status & KEL_INT_RXEOL)
            kel_debug_print(sc, kDbgIntr, "%s: Got RXEOL intr\n", __func__);
        // Without a receive cause, the pass instead uses buffers waiting on the free list to
        // refill the receive side.
        OsIndicateReceive(sc);
    } else if (sc->sc_rxfreebuf.first) {
        kel_debug_print(sc, kDbgIntr, "%s[%d] ---- Kelbuf FreeQ Not Empty - Calling AllocRxbufs for FreeList \n",
                        __func__, __LINE__);
        if (edma(sc))
            kel_edmaAllocRxbufsForFreeList(sc);
        else
            kel_allocRxbufsForFreeList(sc);
    }
    if (status & KEL_INT_TX)
        OsTxComplete(sc);
    if (status & KEL_INT_BMISS)
        kel_bmiss_tasklet(sc);
    if (status & KEL_INT_BRSSI)
        kel_brssi_tasklet(sc);
    if (status & KEL_INT_TXTIMEOUT)
        kel_txto_tasklet(sc);
    if ((status & KEL_INT_PSPOLL_A) && cb && cb->notify_pwrsave_intr_a)
        cb->notify_pwrsave_intr_a(sc->sc_ieee);
    if ((status & KEL_INT_PSPOLL_B) && cb && cb->notify_pwrsave_intr_b)
        cb->notify_pwrsave_intr_b(sc->sc_ieee);
    if (status & KEL_INT_GPIO) {
        if (kel_dev_flags(sc) & KEL_F_RFKILL)
            kel_rfkill_intr_dpc(sc);
        if ((kel_dev_flags3(sc) & KEL_F3_BTCOEX) && sc->sc_btinfo.hw_gpio_armed)
            kel_bt_coex_gpio_intr(sc);
        kel_gpio_intr_dispatch(sc);
    }
    if (status & KEL_INT_TSFOOR) {
        kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: Got HAL_INT_TSFOOR intr\n", __func__);
        if (sc->sc_opmode == HAL_M_STA)
            kel_beacon_config(sc, KEL_BEACON_CONFIG_RESET, 255);
        kel_gen_timer_tsf_changed(sc);
    }
    // The increment is skipped when the timer cause is set. Otherwise the timers are polled once
    // the count exceeds the limit: with a limit of 10, on the eleventh pass. The count is shared
    // by all adapters while the limit belongs to each device.
    if ((status & KEL_INT_GENTIMER) ||
        (uint32_t)InterlockedIncrement(&g_dpc_passes_since_gen_timer) > sc->sc_gen_timer_poll_limit) {
        InterlockedExchange(&g_dpc_passes_since_gen_timer, 0);
        kel_gen_timer_isr(sc);
    }
    if (status & KEL_INT_MCI)
        kel_coex_mci_isr(sc);
    // Comes after all the work, so the chip stays masked, apart from the EDMA exceptions, until
    // the causes are handled. The paths that jump to done bypass it.
    reenable(sc);

done:
    InterlockedDecrement(&sc->sc_intr_handling);
    kel_ps_restore(sc);
    InterlockedDecrement(&sc->sc_dpc_cnt);
}

// Gives up after the bounded wait and returns either way, so a return does not prove the deferred
// routine has finished. Called from inside kel_handle_intr it would always run to the limit, as
// that pass holds the count itself.
void kel_wait_handle_intr_completed(kel_dev* sc)
{
    if (!ReadAcquire(&sc->sc_intr_handling))
        return;
    uint32_t polls = 0;
    while (ReadAcquire(&sc->sc_intr_handling) && polls < kHandleWaitPolls) {
        KeStallExecutionProcessor(kHandleWaitStepUs);
        polls++;
    }
    if (!ReadAcquire(&sc->sc_intr_handling))
        kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: handle intr completed, timeout(%d) \n", __func__, (int)polls);
    else
        kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: Need check why not complete intr !!!\n", __func__);
}
