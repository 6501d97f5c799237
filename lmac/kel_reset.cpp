// The reset protocol: reset start quiesces the device (interrupts masked,
// in-flight transmit queueing, receive returns, interrupt and deferred
// routines drained), drains transmit and receive; reset puts the chip onto
// the current channel; reset end hands the frames kept meanwhile to their
// queues and restarts receive, beacons, interrupts and the queues. Also the
// waits the reset, open, stop and the channel set share.
#include "lmac/kel_dev_core.h"

namespace {

constexpr uint32_t kQuiesceStallUs = 100;
constexpr uint32_t kPollUs = 100;
constexpr uint32_t kIntrQuietPolls = 100;
constexpr uint32_t kDpcPolls = 101;
constexpr uint32_t kDbgRxIntr = 14;

bool edma(kel_dev* sc) { return (kel_dev_flags3(sc) & KEL_F3_EDMA) != 0; }
bool btcoex(kel_dev* sc) { return (kel_dev_flags3(sc) & KEL_F3_BTCOEX) != 0; }

uint32_t ht_macmode(kel_dev* sc)
{
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    return (cb && cb->get_ht_macmode) ? cb->get_ht_macmode(sc->sc_ieee, &sc->sc_curchan) : 0;
}

// Hands a held list to its queue frame by frame: each hand-over keeps its own
// chain, and the queue links the frames as it does for new ones.
void requeue_held(kel_dev* sc, kel_txq* txq, LIST_ENTRY* held)
{
    while (kel_buf* bf = kel_list_first(held)) {
        LIST_ENTRY one;
        InitializeListHead(&one);
        kel_list_cut_to_tail(&one, held, bf->bf_lastbf ? bf->bf_lastbf : bf);
        _kel_tx_txqaddbuf(sc, txq, &one);
    }
}

// The receive flush of reset start: with no_flush the chip is reset first
// and what is left is delivered; otherwise it is discarded.
void flush_receive(kel_dev* sc, uint32_t no_flush)
{
    if (InterlockedCompareExchange(&sc->sc_rx_flush_guard, 1, 0) != 0)
        return;  // a flush is already running
    const uint32_t mode = no_flush ? KEL_RX_FLUSH_FORCE : KEL_RX_FLUSH_DISCARD;
    if (no_flush)
        kel_reset(sc);
    if (edma(sc))
        kel_rx_edma_tasklet(sc, mode);
    else
        kel_rx_tasklet(sc, mode);
    if (InterlockedCompareExchange(&sc->sc_rx_flush_guard, 0, 1) != 1)
        kel_debug_print(sc, kDbgRxIntr, "%s: flush is not protected.\n", __func__);
}

}  // namespace

/* ---- waits ------------------------------------------------------------------------------------ */

void kel_reset_wait_tx_rx_finished(kel_dev* sc)
{
    // The counted operations decrement without sc_txrx_lock, so a wait under
    // it only drains what started before the hold went up.
    for (LONG n; (n = ReadAcquire(&sc->sc_txaddbuf_cnt)) != 0;) {
        kel_debug_print(sc, KEL_DBG_STATE, "Waiting for tx_txqaddbuf:%s, %d\n", __func__, (int)n);
        KeStallExecutionProcessor(1);
    }
    for (LONG n; (n = ReadAcquire(&sc->sc_rx_return_cnt)) != 0;) {
        kel_debug_print(sc, KEL_DBG_STATE, "Waiting for rx_return:%s, %d\n", __func__, (int)n);
        KeStallExecutionProcessor(1);
    }
}

void kel_reset_hold_and_wait(kel_dev* sc)
{
    kdl_os_spin_lock(&sc->sc_txrx_lock);
    InterlockedIncrement(&sc->sc_hold_reset);
    kel_reset_wait_tx_rx_finished(sc);
    os_spin_unlock(&sc->sc_txrx_lock);
}

int kel_reset_wait_intr_dpc_finished(kel_dev* sc)
{
    for (uint32_t polls = 0; ReadAcquire(&sc->sc_intr_cnt); polls++) {
        OS_DELAY(kPollUs);
        if (polls >= kIntrQuietPolls)
            kel_debug_print(sc, KEL_DBG_STATE, "Waiting for intr return timeout:%s, %d\n", __func__,
                            (int)ReadAcquire(&sc->sc_intr_cnt));
    }
    for (uint32_t polls = 0; ReadAcquire(&sc->sc_dpc_cnt) && polls < kDpcPolls; polls++)
        OS_DELAY(kPollUs);
    if (const LONG n = ReadAcquire(&sc->sc_dpc_cnt))
        kel_debug_print(sc, KEL_DBG_STATE, "Waiting for dpc return timeout:%s, %d\n", __func__, (int)n);
    return 0;
}

NTSTATUS kel_wait_sc_inuse_cnt(kel_dev* sc, uint32_t ms)
{
    const uint64_t limit_us = (uint64_t)ms * 1000;
    uint64_t waited_us = 0;
    while (InterlockedCompareExchange(&sc->sc_inuse_cnt, 0, 0) != 0) {
        if (waited_us > limit_us) {
            kel_assert_noop("%s: sc_inuse count(%d) stuck after waiting for %d msec. Investigate!!!\n", __func__,
                            (int)ReadAcquire(&sc->sc_inuse_cnt), (int)ms);
            return STATUS_UNSUCCESSFUL;
        }
        OS_DELAY(kPollUs);
        waited_us += kPollUs;
    }
    return STATUS_SUCCESS;
}

/* ---- shared with the channel set ------------------------------------------------------------------ */

void kel_reset_quiesce(kel_dev* sc, const char* who, uint32_t no_flush)
{
    kel_hal* kh = sc->sc_hal;
    kdl_os_spin_lock(&sc->sc_txrx_lock);
    InterlockedIncrement(&sc->sc_dpc_block);
    kel_assert_noop("%s %d %d,flush %d\n", who, (int)ReadAcquire(&sc->sc_hold_reset),
                    (int)ReadAcquire(&sc->sc_dpc_block), (int)no_flush);
    kh->kh_set_interrupts(kh, 0, false);
    os_spin_unlock(&sc->sc_txrx_lock);

    OS_DELAY(kQuiesceStallUs);

    kdl_os_spin_lock(&sc->sc_txrx_lock);
    InterlockedIncrement(&sc->sc_hold_reset);
    InterlockedExchange(&sc->sc_reset_queue, 1);
    kel_reset_wait_tx_rx_finished(sc);
    os_spin_unlock(&sc->sc_txrx_lock);

    kel_reset_wait_intr_dpc_finished(sc);
    InterlockedDecrement(&sc->sc_dpc_block);
    kel_assert_noop("%s %d %d\n", who, (int)ReadAcquire(&sc->sc_hold_reset), (int)ReadAcquire(&sc->sc_dpc_block));
}

void kel_reset_release_hold(kel_dev* sc)
{
    if (edma(sc)) {
        InterlockedExchange(&sc->sc_reset_queue, 0);
        InterlockedDecrement(&sc->sc_hold_reset);
        return;
    }
    // Queue locks in queue order, then sc_txrx_lock: the order every
    // transmit path takes them in.
    for (uint32_t q = 0; q < KEL_NUM_TX_QUEUES; q++)
        if (sc->sc_txqsetup & (1u << q))
            kdl_os_spin_lock(&sc->sc_txq[q].axq_lock);
    kdl_os_spin_lock(&sc->sc_txrx_lock);
    InterlockedExchange(&sc->sc_reset_queue, 0);
    if (InterlockedDecrement(&sc->sc_hold_reset) != 0)
        kel_assert_noop("Wow, still multiple reset in process,--investigate---\n");
    for (uint32_t q = 0; q < KEL_NUM_TX_QUEUES; q++) {
        if (!(sc->sc_txqsetup & (1u << q)))
            continue;
        kel_txq_held* held = &sc->sc_txq_held[q];
        LIST_ENTRY frames;
        InitializeListHead(&frames);
        kdl_os_spin_lock(&held->lock);
        kel_list_splice_tail(&frames, &held->list);
        os_spin_unlock(&held->lock);
        requeue_held(sc, &sc->sc_txq[q], &frames);
    }
    os_spin_unlock(&sc->sc_txrx_lock);
    for (int32_t q = KEL_NUM_TX_QUEUES - 1; q >= 0; q--)
        if (sc->sc_txqsetup & (1u << q))
            os_spin_unlock(&sc->sc_txq[q].axq_lock);
}

/* ---- the three operations --------------------------------------------------------------------------- */

NTSTATUS kel_reset_start(kel_dev* sc, uint32_t no_flush, uint32_t tx_stop_arg, uint32_t rx_stop_arg)
{
    kel_ps_wakeup(sc);
    if (btcoex(sc))
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_RESET_START, nullptr);
    sc->sc_rc_rxcnt_valid = 0;

    KeAcquireGuardedMutex(&sc->sc_reset_mutex);  // released by kel_reset_end
    kel_reset_quiesce(sc, __func__, no_flush);
    kel_assert_noop("Begin reset sequence......\n");

    kel_reset_draintxq(sc, no_flush ? 1 : 0, tx_stop_arg);
    if (no_flush && edma(sc))
        kel_rx_edma_drain(sc);
    kel_stoprecv(sc, rx_stop_arg);
    flush_receive(sc, no_flush);
    kel_ps_restore(sc);
    return STATUS_SUCCESS;
}

NTSTATUS kel_reset(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    const uint32_t macmode = ht_macmode(sc);
    NTSTATUS status = STATUS_SUCCESS;
    kel_ps_wakeup(sc);
    kel_c3_war_stop(sc);
    uint32_t hal_status = KH_OK;
    if (!kh->kh_reset(kh, sc->sc_opmode, &sc->sc_curchan, macmode, sc->sc_cur_txchainmask, sc->sc_cur_rxchainmask,
                      sc->sc_ht_macmode, false, &hal_status, (kel_dev_flags(sc) & KEL_F_SCANNING) != 0)) {
        kel_assert_noop("%s: unable to reset hardware; hal status %u,\nsc_opmode=%d, sc_curchan: chan=%d, Flags=0x%x, "
                        "sc_scanning=%d\n",
                        __func__, hal_status, sc->sc_opmode, sc->sc_curchan.channel, sc->sc_curchan.channel_flags,
                        (kel_dev_flags(sc) & KEL_F_SCANNING) ? 1 : 0);
        status = STATUS_UNSUCCESSFUL;
    }
    kel_ps_restore(sc);
    return status;
}

NTSTATUS kel_reset_end(kel_dev* sc, uint32_t restart_queues)
{
    kel_hal* kh = sc->sc_hal;
    kel_ps_wakeup(sc);
    kel_reset_release_hold(sc);
    if (kel_startrecv(sc) != STATUS_SUCCESS)
        kel_assert_noop("%s: unable to start recv logic\n", __func__);
    kel_chan_change(sc, &sc->sc_curchan);
    kel_update_txpow(sc, sc->sc_txpowlimit);
    kel_beacon_config(sc, KEL_BEACON_CONFIG_RESET, 255);
    sc->sc_reset_internal = 0;
    kh->kh_set_interrupts(kh, kel_dev_imask(sc), false);
    if (restart_queues) {
        for (uint32_t q = 0; q < KEL_NUM_TX_QUEUES; q++) {
            if (!(sc->sc_txqsetup & (1u << q)))
                continue;
            kel_txq* txq = &sc->sc_txq[q];
            kdl_os_spin_lock(&txq->axq_lock);
            kel_txq_schedule(sc, txq);
            os_spin_unlock(&txq->axq_lock);
        }
    }
    kel_gen_timer_rearm(sc);
    if (btcoex(sc))
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_RESET_END, nullptr);
    kel_ps_restore(sc);
    KeReleaseGuardedMutex(&sc->sc_reset_mutex);
    return STATUS_SUCCESS;
}
