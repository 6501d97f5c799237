// kr7300 transmit queues.
#include "hal/kr7300/kr7300_txq.h"

#include <cstring>

#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_reg.h"
#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7300_reg;

namespace {

// Manages the hardware transmit queues, from claiming a queue to stopping its DMA.
// kr7300_setup_tx_queue only fills a software record; kr7300_reset_tx_queue then turns that record
// into register values and interrupt bits, so changed properties take effect at the next reset.
// Four interrupt masks in the handle, one bit per queue, are shared by set-up and release and
// written out together. Stopping and aborting both rely on kr7300_num_tx_pending to tell when a
// queue is empty. The FIFO trigger level and the transmit status ring are handled here as well.
constexpr uint32_t KR_Q_MISC_DEFAULT = 0x800;
constexpr uint32_t KR_Q_MISC_CBR = 0x001;
constexpr uint32_t KR_Q_MISC_CBR_OVF = 0x100;
constexpr uint32_t KR_Q_MISC_RDYTIME_EXP = 0x200;
constexpr uint32_t KR_Q_MISC_BEACON = 0xA2;
constexpr uint32_t KR_Q_MISC_CAB = 0x62;
constexpr uint32_t KR_Q_MISC_TYPE5 = 0x20;
constexpr uint32_t KR_D_MISC_DEFAULT = 0x1102;
constexpr uint32_t KR_D_MISC_POST_FRAME_BACKOFF_OFF = 0x200000;
constexpr uint32_t KR_D_MISC_FRAG_BURST_BACKOFF = 0x200;
constexpr uint32_t KR_D_MISC_BEACON = 0x250000;
constexpr uint32_t KR_D_MISC_CAB = 0x40000;
constexpr uint32_t KR_D_MISC_UAPSD = 0x200000;
constexpr uint32_t KR_D_MISC_LOCKOUT_OFF = 0x240000;
constexpr uint32_t KR_D_RETRY_STATION_LIMITS = 0x82000;  // station short and long limits 32
constexpr uint32_t KR_D_CHNTIME_EN = 0x100000;
constexpr uint32_t KR_STOP_POLL_US = 100;
constexpr uint32_t KR_STOP_KILL_STALL_US = 200;
constexpr uint32_t KR_QUIET_PERIOD_KILL = 100;
constexpr uint32_t KR_ABORT_POLLS = 1000;
constexpr uint32_t KR_ABORT_POLL_US = 5;

uint32_t num_queues(const kel_hal* kh) { return kh->kh_caps.kh_num_tx_queues; }

/* A queue number the handle has a record for. */
bool valid_queue(const kel_hal* kh, uint32_t q) { return q < num_queues(kh) && q < KR7300_NUM_TX_QUEUES; }

// Returns true for a bad number, so callers leave on true; func is the caller's name for the log.
bool invalid_queue(kel_hal* kh, uint32_t q, const char* func)
{
    if (valid_queue(kh, q))
        return false;
    kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: invalid queue num %u\n", func, q);
    return true;
}

bool is_2ghz_cck(const kel_hal* kh)
{
    // Without a current channel the flags count as 0 and the answer is false, so the reset falls
    // back to the smaller contention window.
    const uint32_t f = kh->kh_curchan ? kh->kh_curchan->channel_flags : 0;
    return (f & CHANNEL_2GHZ) && (f & CHANNEL_CCK);
}

// Interlocked: the interrupt mask is programmed from the deferred routine
// while a queue's set-up changes its bit at PASSIVE.
void set_queue_bit(uint32_t* mask, uint32_t q, bool on)
{
    // Each mask is a single word shared by all queues, so a plain read and write could lose
    // another queue's bit changed in between.
    if (on)
        InterlockedOr((volatile LONG*)mask, (LONG)(1u << q));
    else
        InterlockedAnd((volatile LONG*)mask, (LONG) ~(1u << q));
}

// Rewrites the enables of all ten queues from the four masks, so the masks must be updated first.
void set_tx_q_interrupts(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: tx ok 0x%x err 0x%x eol 0x%x urn 0x%x\n", __func__,
                        kr->kh_txok_interrupt_mask, kr->kh_txerr_interrupt_mask, kr->kh_txeol_interrupt_mask,
                        kr->kh_txurn_interrupt_mask);
    wr(kh, KR_IMR_S0, kr->kh_txok_interrupt_mask & 0x3FF);
    // Two sets share this register: errors in bits 0 to 9 and end-of-list in bits 16 to 25, so
    // queue 9 uses bits 9 and 25.
    wr(kh, KR_IMR_S1, (kr->kh_txerr_interrupt_mask & 0x3FF) | ((kr->kh_txeol_interrupt_mask << 16) & 0x3FF0000));
    // Only the low ten bits belong to the queues; the rest of this register is preserved.
    rmw(kh, KR_IMR_S2, 0x3FF, kr->kh_txurn_interrupt_mask & 0x3FF);
}

/* The content-after-beacon queue becomes ready once the beacon has gone:
   its ready time (TU) moved by the beacon alert leads and back-off, which
   are microseconds. Never negative. */
uint32_t cab_ready_time(const kel_hal* kh, uint32_t ready_time_tu)
{
    const kel_hal_config& c = kh->kh_config;
    // Signed 64-bit arithmetic holds the product and lets the result go below zero. A ready time
    // of 10 TU is 10240 us; with a DMA lead of 2000, a software lead of 10000 and a back-off of 50
    // it becomes 2190 us.
    int64_t us = (int64_t)ready_time_tu * 1024 + (int64_t)c.kh_beacon_dma_lead - (int64_t)c.kh_beacon_sw_lead -
                 (int64_t)c.kh_beacon_extra_backoff;
    if (us < 0)
        us = 0;
    return (uint32_t)us & 0xFFFFFF;
}

}  // namespace

/* ---- set-up, properties, release ---------------------------------------------------------- */

uint32_t kr7300_setup_tx_queue(kel_hal* kh, uint32_t type, const kel_hal_txq_info* props)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    // Signed on purpose: with fewer than four queues n - 4 goes negative, and the checks below
    // then refuse instead of wrapping to a huge index.
    const int32_t n = (int32_t)num_queues(kh);
    int32_t q;

    switch (type) {
    case HAL_TX_QUEUE_DATA:
        // Data queues take the lowest free number and stay clear of the top four, which are
        // reserved for the special types. With ten queues, data uses 0 to 5, PAPRD 6, UAPSD 7, CAB
        // 8 and beacon 9.
        for (q = 0; q < (int32_t)KR7300_NUM_TX_QUEUES && q < n - 4 && kr->kh_txq[q].type != HAL_TX_QUEUE_INACTIVE; q++)
            ;
        if (q >= (int32_t)KR7300_NUM_TX_QUEUES || q >= n - 4) {
            kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: no available tx queue\n", __func__);
            return KR7300_TX_QUEUE_NONE;
        }
        break;
    case HAL_TX_QUEUE_BEACON:
        q = n - 1;
        break;
    case HAL_TX_QUEUE_CAB:
        q = n - 2;
        break;
    case HAL_TX_QUEUE_UAPSD:
        q = n - 3;
        break;
    case HAL_TX_QUEUE_PAPRD:
        q = n - 4;
        break;
    default:
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: bad tx queue type %u\n", __func__, type);
        return KR7300_TX_QUEUE_NONE;
    }

    kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: queue %u\n", __func__, (uint32_t)q);
    // Catches a special queue whose number came out negative and keeps the index within the ten
    // interrupt bits.
    if (q < 0 || q > 9)
        return KR7300_TX_QUEUE_NONE;
    kel_hal_tx_queue* txq = &kr->kh_txq[q];
    // A special type has one fixed queue, so a second set-up without a release in between fails
    // here.
    if (txq->type != HAL_TX_QUEUE_INACTIVE) {
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: tx queue %u already active\n", __func__, (uint32_t)q);
        return KR7300_TX_QUEUE_NONE;
    }
    // Clears what an earlier owner of the queue left behind; the type is stored afterwards because
    // this would wipe it.
    std::memset(txq, 0, sizeof *txq);
    txq->type = type;
    if (props) {
        txq->family_word = props->setup_word;
        kr7300_set_tx_queue_props(kh, (uint32_t)q, props);
    } else {
        txq->flags = KH_TXQ_TXINT_ENABLE | KH_TXQ_TXDESCINT_ENABLE | KH_TXQ_TXURNINT_ENABLE;
        txq->aifs = 2;
        // A marker, not a window size: the reset replaces it with 15 or 31 according to the
        // channel.
        txq->cwmin = KH_TXQ_USE_DEFAULT;
        txq->cwmax = 1023;
        txq->short_retry = kh->kh_config.kc_common.kh_defaultShortRetry;
        txq->long_retry = kh->kh_config.kc_common.kc_long_retry;
        txq->family_word = 0;
    }
    return (uint32_t)q;
}

bool kr7300_set_tx_queue_props(kel_hal* kh, uint32_t q, const kel_hal_txq_info* props)
{
    // Only the queue number is checked here; the shared helper fills the record, and no register
    // changes until the queue is reset.
    if (invalid_queue(kh, q, __func__))
        return false;
    return kel_hal_set_tx_q_props(kh, &kr7300_from_hal(kh)->kh_txq[q], props);
}

bool kr7300_get_tx_queue_props(kel_hal* kh, uint32_t q, kel_hal_txq_info* props)
{
    if (invalid_queue(kh, q, __func__))
        return false;
    return kel_hal_get_tx_q_props(kh, props, &kr7300_from_hal(kh)->kh_txq[q]);
}

bool kr7300_release_tx_queue(kel_hal* kh, uint32_t q)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (invalid_queue(kh, q, __func__))
        return false;
    // A second release of the same queue is reported as a failure.
    if (kr->kh_txq[q].type == HAL_TX_QUEUE_INACTIVE) {
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: inactive queue %u\n", __func__, q);
        return false;
    }
    kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: release queue %u\n", __func__, q);
    // Release touches the record and the interrupt enables only; ending the queue's DMA is the job
    // of kr7300_stop_tx_dma.
    kr->kh_txq[q].type = HAL_TX_QUEUE_INACTIVE;
    set_queue_bit(&kr->kh_txok_interrupt_mask, q, false);
    set_queue_bit(&kr->kh_txerr_interrupt_mask, q, false);
    set_queue_bit(&kr->kh_txeol_interrupt_mask, q, false);
    set_queue_bit(&kr->kh_txurn_interrupt_mask, q, false);
    set_tx_q_interrupts(kh);
    return true;
}

/* ---- queue reset ------------------------------------------------------------------------ */

bool kr7300_reset_tx_queue(kel_hal* kh, uint32_t q)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (invalid_queue(kh, q, __func__))
        return false;
    kel_hal_tx_queue* txq = &kr->kh_txq[q];
    if (txq->type == HAL_TX_QUEUE_INACTIVE) {
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: inactive queue %u\n", __func__, q);
        // Nothing to program counts as success here, unlike in the release, so a caller can reset
        // all queues in a loop.
        return true;
    }
    kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: reset queue %u\n", __func__, q);

    // Resolved in a local copy: the record keeps the marker, so a reset after a channel change
    // chooses again.
    uint32_t cwmin = txq->cwmin;
    if (cwmin == KH_TXQ_USE_DEFAULT)
        cwmin = is_2ghz_cck(kh) ? 31 : 15;
    // The override is stored in the record, so it also reaches the beacon queue's second write
    // below.
    if (kh->kh_config.kc_common.kc_aifs_override)
        txq->aifs = kh->kh_config.kc_common.kc_aifs_override;

    // The minimum window is in bits 0 to 9, the maximum in bits 10 to 19 and AIFS from bit 20.
    // Values of 15, 1023 and 2 give 0x2FFC0F.
    wr(kh, KR_D_LCL_IFS(q), (cwmin & 0x3FF) | (txq->cwmax & 0x3FF) << 10 | (txq->aifs & 0xFF) << 20);
    wr(kh, KR_D_RETRY_LIMIT(q), (txq->short_retry & 0xF) | KR_D_RETRY_STATION_LIMITS);
    // Both registers get their full base value first, which drops bits from an earlier
    // configuration. The steps below only add bits, so they have to come after these writes.
    wr(kh, KR_Q_MISC(q), KR_Q_MISC_DEFAULT);
    wr(kh, KR_D_MISC(q), KR_D_MISC_DEFAULT);

    if (txq->cbr_period) {
        // The period takes the low 24 bits and the overflow limit the top eight; a zero limit also
        // leaves the overflow bit off.
        wr(kh, KR_Q_CBRCFG(q), (txq->cbr_period & 0xFFFFFF) | txq->cbr_overflow_limit << 24);
        rmw(kh, KR_Q_MISC(q), 0, txq->cbr_overflow_limit ? KR_Q_MISC_CBR | KR_Q_MISC_CBR_OVF : KR_Q_MISC_CBR);
    }
    // The CAB queue is left out because its ready time must first be corrected for the beacon
    // timing, in the switch below.
    if (txq->ready_time && txq->type != HAL_TX_QUEUE_CAB)
        wr(kh, KR_Q_RDYTIMECFG(q), (txq->ready_time & 0xFFFFFF) | KR_Q_RDYTIMECFG_EN);
    // Written in both cases, so that a zero burst time switches off a limit set earlier.
    wr(kh, KR_D_CHNTIME(q), txq->burst_time ? (txq->burst_time & 0xFFFFF) | KR_D_CHNTIME_EN : 0);
    if (txq->burst_time && (txq->flags & KH_TXQ_RDYTIME_EXP_POLICY))
        rmw(kh, KR_Q_MISC(q), 0, KR_Q_MISC_RDYTIME_EXP);
    if (txq->flags & KH_TXQ_BACKOFF_DISABLE)
        rmw(kh, KR_D_MISC(q), 0, KR_D_MISC_POST_FRAME_BACKOFF_OFF);
    if (txq->flags & KH_TXQ_FRAG_BURST_BACKOFF)
        rmw(kh, KR_D_MISC(q), 0, KR_D_MISC_FRAG_BURST_BACKOFF);

    switch (txq->type) {
    case HAL_TX_QUEUE_BEACON:
        rmw(kh, KR_Q_MISC(q), 0, KR_Q_MISC_BEACON);
        rmw(kh, KR_D_MISC(q), 0, KR_D_MISC_BEACON);
        // Outside IBSS the beacon goes out without random back-off: both windows are zero and only
        // AIFS remains. This replaces the value written above and so must follow it. In an IBSS,
        // stations compete to send the beacon, so the window stays.
        if (kh->kh_opmode != HAL_M_IBSS)
            wr(kh, KR_D_LCL_IFS(q), (txq->aifs & 0xFF) << 20);
        break;
    case HAL_TX_QUEUE_CAB:
        rmw(kh, KR_Q_MISC(q), 0, KR_Q_MISC_CAB);
        // Enabled even when the corrected time is 0, unlike the ready time of the other types.
        wr(kh, KR_Q_RDYTIMECFG(q), cab_ready_time(kh, txq->ready_time) | KR_Q_RDYTIMECFG_EN);
        rmw(kh, KR_D_MISC(q), 0, KR_D_MISC_CAB);
        break;
    case HAL_TX_QUEUE_UAPSD:
        rmw(kh, KR_D_MISC(q), 0, KR_D_MISC_UAPSD);
        break;
    case KH_TXQ_TYPE5:
        rmw(kh, KR_Q_MISC(q), 0, KR_Q_MISC_TYPE5);
        break;
    default:
        break;
    }
    // Independent of the queue type, hence after the switch.
    if (txq->uapsd_data & 1)
        rmw(kh, KR_D_MISC(q), 0, KR_D_MISC_LOCKOUT_OFF);

    wr(kh, KR_Q_DESC_CRCCHK, 1);

    // Success and error share one flag. Each call sets or clears the bit, so a flag removed since
    // the last reset also turns its interrupt off.
    set_queue_bit(&kr->kh_txok_interrupt_mask, q, txq->flags & KH_TXQ_TXINT_ENABLE);
    set_queue_bit(&kr->kh_txerr_interrupt_mask, q, txq->flags & KH_TXQ_TXINT_ENABLE);
    set_queue_bit(&kr->kh_txeol_interrupt_mask, q, txq->flags & KH_TXQ_TXEOLINT_ENABLE);
    set_queue_bit(&kr->kh_txurn_interrupt_mask, q, txq->flags & KH_TXQ_TXURNINT_ENABLE);
    set_tx_q_interrupts(kh);
    return true;
}

/* ---- queue DMA ------------------------------------------------------------------------------ */

uint32_t kr7300_get_tx_dp(kel_hal* kh, uint32_t q) { return rd(kh, KR_Q_TXDP(q)); }

bool kr7300_set_tx_dp(kel_hal* kh, uint32_t q, uint32_t txdp)
{
    // Writes the descriptor address alone; it does not check the queue number or whether the queue
    // is running.
    wr(kh, KR_Q_TXDP(q), txdp);
    return true;
}

uint32_t kr7300_num_tx_pending(kel_hal* kh, uint32_t q)
{
    uint32_t n = rd(kh, KR_Q_STS(q)) & KR_Q_STS_PEND_FRAMES;
    // The frame count can read 0 while the queue is still enabled. Reporting 1 then keeps the stop
    // and abort loops waiting until the queue is really idle.
    if (n == 0 && (rd(kh, KR_Q_TXE) & (1u << q)))
        n = 1;
    return n;
}

/* Ends the frame on the air with a quiet period that starts in the current
   TU; retried once when the TSF crosses into the next TU meanwhile. */
static void kill_last_frame(kel_hal* kh)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        const uint32_t tsf = rd(kh, KR_TSF_L32);
        wr(kh, KR_QUIET2, KR_QUIET_ENABLE_VALUE);
        wr(kh, KR_QUIET_PERIOD, KR_QUIET_PERIOD_KILL);
        // The TSF counts microseconds, and the shift by 10 turns it into TUs of 1024 us.
        wr(kh, KR_QUIET_NEXT, tsf >> 10);
        rmw_hw_locked(kh, KR_TIMER_MODE, 0, KR_TIMER_MODE_QUIET);
        const uint32_t again = rd(kh, KR_TSF_L32);
        // If the TU changed, the start just written may already have passed. A TSF of 10230 is TU
        // 9 and 10245 is TU 10, so that pair causes the second attempt.
        if ((again >> 10) == (tsf >> 10))
            break;
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: TSF have moved while trying to set quiet time TSF: 0x%08x\n",
                            __func__, again);
    }
    // Left set on return: the caller clears it once the queue is empty.
    rmw(kh, KR_DIAG_SW, 0, KR_DIAG_FORCE_CH_IDLE);
    OS_DELAY(KR_STOP_KILL_STALL_US);
    // Ends the quiet period after the stall, so that it does not recur.
    rmw_hw_locked(kh, KR_TIMER_MODE, KR_TIMER_MODE_QUIET, 0);
}

bool kr7300_stop_tx_dma(kel_hal* kh, uint32_t q, uint32_t timeout_us)
{
    // A timeout of 0 selects the default.
    const uint32_t t = timeout_us ? timeout_us : KR7300_STOP_TX_DEFAULT_US;
    wr(kh, KR_Q_TXD, 1u << q);

    // The timeout becomes a number of 100 us polls: 1000 us gives 10. The remaining count doubles
    // as the result, so it must not be changed between the loops.
    uint32_t n = t / KR_STOP_POLL_US;
    while (n > 0 && kr7300_num_tx_pending(kh, q)) {
        OS_DELAY(KR_STOP_POLL_US);
        n--;
    }
    if (n == 0) {
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: queue %u DMA did not stop in 100 msec\n", __func__, q);
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: QSTS 0x%x Q_TXE 0x%x Q_TXD 0x%x Q_CBR 0x%x\n", __func__,
                            rd(kh, KR_Q_STS(q)), rd(kh, KR_Q_TXE), rd(kh, KR_Q_TXD), rd(kh, KR_Q_CBRCFG(q)));
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: Q_MISC 0x%x Q_RDYTIMECFG 0x%x Q_RDYTIMESHDN 0x%x\n", __func__,
                            rd(kh, KR_Q_MISC(q)), rd(kh, KR_Q_RDYTIMECFG(q)), rd(kh, KR_Q_RDYTIMESHDN));
    }

    // Read again, because the queue may have drained since the last poll.
    const uint32_t pending = kr7300_num_tx_pending(kh, q);
    if (pending) {
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: Num of pending TX Frames %d on Q %d\n", __func__, (int)pending,
                            (int)q);
        kill_last_frame(kh);
        // The second wait gets a full new budget, so a call can last about twice the timeout plus
        // the 200 us stall.
        n = t / KR_STOP_POLL_US;
        while (kr7300_num_tx_pending(kh, q)) {
            // The zero test comes first, so that a timeout below one poll step does not wrap the
            // unsigned counter.
            if (n == 0 || --n == 0) {
                kel_hal_debug_print(kh, KH_DBG_QUEUE,
                                    "%s: Failed to stop Tx DMA in %d msec after killing last frame\n", __func__,
                                    (int)(t / 1000));
                break;
            }
            OS_DELAY(KR_STOP_POLL_US);
        }
        // Undoes what kill_last_frame left set, whether or not the queue drained.
        rmw(kh, KR_DIAG_SW, KR_DIAG_FORCE_CH_IDLE, 0);
    }

    wr(kh, KR_Q_TXD, 0);
    // Polls left over mean that the last wait ended because the queue was empty.
    return n != 0;
}

bool kr7300_abort_tx_dma(kel_hal* kh)
{
    // Requests the stop of all queues at once; the overrides that follow keep back-off and a busy
    // channel from delaying the frames still pending.
    wr(kh, KR_Q_TXD, KR_Q_TXD_ALL);
    rmw(kh, KR_PCU_MISC, 0, KR_PCU_MISC_ABORT);
    rmw(kh, KR_DIAG_SW, 0, KR_DIAG_FORCE_CH_IDLE);
    rmw(kh, KR_D_GBL_IFS_MISC, 0, KR_D_GBL_IFS_IGNORE_BACKOFF);

    for (uint32_t q = 0; q < KR7300_NUM_TX_QUEUES; q++) {
        // The budget is per queue: up to 1000 checks 5 us apart, about 5 ms.
        uint32_t polls = 0;
        while (kr7300_num_tx_pending(kh, q)) {
            if (++polls >= KR_ABORT_POLLS)
                return false;
            OS_DELAY(KR_ABORT_POLL_US);
        }
    }

    // Reached only when no queue has frames pending; the overrides are lifted first and the stop
    // request last.
    rmw(kh, KR_PCU_MISC, KR_PCU_MISC_ABORT, 0);
    rmw(kh, KR_DIAG_SW, KR_DIAG_FORCE_CH_IDLE, 0);
    rmw(kh, KR_D_GBL_IFS_MISC, KR_D_GBL_IFS_IGNORE_BACKOFF, 0);
    wr(kh, KR_Q_TXD, 0);
    return true;
}

/* ---- FIFO trigger level ----------------------------------------------------------------------- */

bool kr7300_update_tx_trig_level(kel_hal* kh, bool increase)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    // Uses the level remembered from the last update, so a caller already at the maximum costs no
    // register access.
    if (increase && kr->kh_11n.kh_tx_trig_level >= KR_TXCFG_FTRIG_MAX)
        return false;

    // Interrupts stay off during the read and write of the shared configuration register; the
    // returned mask is put back afterwards.
    const uint32_t saved = kh->kh_set_interrupts(kh, kr->kh_intr_mask & ~HAL_INT_GLOBAL, false);
    const uint32_t txcfg = rd(kh, KR_TXCFG);
    const uint32_t cur = (txcfg >> KR_TXCFG_FTRIG_SHIFT) & 0x3F;
    uint32_t level = cur;
    // Moves one step at a time and keeps the level between 1 and the maximum. At either end level
    // stays equal to cur, the write is skipped and the function returns false.
    if (increase && cur < KR_TXCFG_FTRIG_MAX)
        level = cur + 1;
    else if (!increase && cur > 1)
        level = cur - 1;
    if (level != cur)
        wr(kh, KR_TXCFG, (txcfg & ~(0x3Fu << KR_TXCFG_FTRIG_SHIFT)) | level << KR_TXCFG_FTRIG_SHIFT);
    kh->kh_set_interrupts(kh, saved, false);
    // Remembered even when unchanged, so the copy follows the register.
    kr->kh_11n.kh_tx_trig_level = (uint16_t)level;
    return level != cur;
}

/* Shared with the kr7200 template: the level is in the 802.11n families' common record. */
uint16_t kr7300_get_tx_trig_level(kel_hal* kh) { return kr7200_shared(kh)->kh_tx_trig_level; }

/* ---- transmit status ring ------------------------------------------------------------------------ */

void kr7300_reset_tx_status_ring(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    // Reader index and contents are cleared before the addresses are written, so that old entries
    // are not taken for new statuses.
    kr->kh_ts_index = 0;
    // Without a ring the clearing is skipped, but the two addresses are still written.
    for (uint32_t i = 0; kr->kh_ts_ring && i < (uint32_t)kr->kh_ts_size * KR7300_TS_WORDS; i++)
        kr->kh_ts_ring[i] = 0;
    kel_hal_debug_print(kh, KH_DBG_DMA, "%s: TS Start 0x%x End 0x%x Virt %p, Size %d\n", __func__,
                        kr->kh_ts_start_pa, kr->kh_ts_end_pa, (void*)kr->kh_ts_ring, (int)kr->kh_ts_size);
    wr(kh, KR_Q_STATUS_RING_START, kr->kh_ts_start_pa);
    wr(kh, KR_Q_STATUS_RING_END, kr->kh_ts_end_pa);
}

void kr7300_setup_tx_status_ring(kel_hal* kh, void* ring_va, uint32_t ring_pa, uint16_t count)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr->kh_ts_start_pa = ring_pa;
    // The end lies just past the last entry: each entry is KR7300_TS_WORDS words of four bytes.
    // ring_va must map at least that much memory, as the reset clears it all.
    kr->kh_ts_end_pa = ring_pa + KR7300_TS_WORDS * 4 * (uint32_t)count;
    kr->kh_ts_size = count;
    // Volatile because the hardware writes the entries. The handle only borrows the memory, which
    // must stay valid while the ring is in use.
    kr->kh_ts_ring = (volatile uint32_t*)ring_va;
    kr7300_reset_tx_status_ring(kh);
}
