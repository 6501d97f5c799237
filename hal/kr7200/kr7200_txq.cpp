// kr7200 transmit queues and DMA.
#include "hal/kr7200/kr7200_txq.h"

#include <cstring>

#include "hal/kel_hal_capability.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_interrupt.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_reset_regs.h"
#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7200_reg;

namespace {

// Keeps a software record of each transmit queue and programs the queue hardware from it. A queue
// is first claimed and given its properties in memory; the reset step then turns that record into
// register values and into the queue's bit in five interrupt masks, so changed properties reach
// the hardware only at the next reset. Starting, stopping and aborting DMA work on the registers
// directly and share one pending count to learn when a queue has drained. The masks live in the
// HAL state and are written out together whenever a queue is reset or released.
constexpr uint32_t Q_MISC_DEFAULT = 0x800;
constexpr uint32_t Q_MISC_CBR = 0x001;
constexpr uint32_t Q_MISC_CBR_OVF = 0x100;
constexpr uint32_t Q_MISC_RDYTIME_EXP = 0x200;
constexpr uint32_t Q_MISC_BEACON = 0xA2;
constexpr uint32_t Q_MISC_CAB = 0x62;
constexpr uint32_t Q_RDYTIME_EN = 0x01000000;
constexpr uint32_t D_MISC_DEFAULT = 0x1102;
constexpr uint32_t D_MISC_POST_FRAME_BACKOFF_OFF = 0x200000;
constexpr uint32_t D_MISC_FRAG_BURST_BACKOFF = 0x200;
constexpr uint32_t D_MISC_BEACON = 0x250000;
constexpr uint32_t D_MISC_CAB = 0x40000;
constexpr uint32_t D_MISC_UAPSD = 0x200000;
constexpr uint32_t D_MISC_LOCKOUT_OFF = 0x240000;
constexpr uint32_t D_RETRY_STATION_LIMITS = 0x82000;
constexpr uint32_t D_CHNTIME_EN = 0x100000;
constexpr uint32_t D_GBL_ABORT = 0x10000000;
constexpr uint32_t PCU_MISC_ABORT = 0x01040000;
constexpr uint32_t QUIET1_KILL = 0x000A0000;
constexpr uint32_t QUIET_PERIOD_KILL = 100;
constexpr uint32_t STOP_POLL_US = 100;
constexpr uint32_t KILL_STALL_US = 200;
constexpr uint32_t ABORT_POLLS = 1000;
constexpr uint32_t ABORT_POLL_US = 5;

uint32_t num_queues(const kel_hal* kh) { return kh->kh_caps.kh_num_tx_queues; }

// Returns true for a number the caller must reject. Both limits matter: the first is the queue
// count reported in the capabilities, the second is the bound the queue table is indexed by here.
bool invalid_queue(kel_hal* kh, uint32_t q, const char* func)
{
    if (q < num_queues(kh) && q < KR7200_NUM_TX_QUEUES)
        return false;
    kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: invalid queue num %u\n", func, q);
    return true;
}

bool is_11b(const kel_hal* kh)
{
    // Without a current channel the flags count as 0, so the answer is false and the queue reset
    // falls back to the larger-rate default of 15 for cwmin.
    const uint32_t f = kh->kh_curchan ? kh->kh_curchan->channel_flags : 0;
    return (f & CHANNEL_CCK) && (f & CHANNEL_2GHZ);
}

void set_queue_bit(uint32_t* mask, uint32_t q, bool on) { *mask = on ? (*mask | (1u << q)) : (*mask & ~(1u << q)); }

void write_secondary_masks(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // Each mask holds one bit per queue in ten bits, so two masks share a register: one in bits
    // 9:0, the other in bits 25:16. With queue 3 set in both the ok and desc masks, S0 becomes
    // 0x00080008.
    wr(kh, KR7200_IMR_S0, (kr->kh_tx_ok_mask & 0x3FF) | ((kr->kh_tx_desc_mask << 16) & 0x3FF0000));
    wr(kh, KR7200_IMR_S1, (kr->kh_tx_err_mask & 0x3FF) | ((kr->kh_tx_eol_mask << 16) & 0x3FF0000));
    // Only the low ten bits of S2 are replaced; the rest of the register is kept, hence the
    // read-modify-write instead of a plain write.
    rmw(kh, KR7200_IMR_S2, 0x3FF, kr->kh_tx_urn_mask & 0x3FF);
}

/* The after-beacon queue's ready time: TU into microseconds, less the
   beacon leads. Below the leads it would go negative and spill into the
   enable bits, so it stops at 0 and keeps to its 24 bits. */
uint32_t cab_ready_time(const kel_hal* kh, uint32_t ready_time_tu)
{
    const kel_hal_config& c = kh->kh_config;
    // The sum is signed and 64 bits wide so that large leads can push it below zero without
    // wrapping. For 80 TU, no extra backoff, a software lead of 10240 and a DMA lead of 2048 it
    // gives 81920 - 10240 + 2048 = 73728.
    int64_t us = (int64_t)ready_time_tu * 1024 - (int64_t)c.kh_beacon_extra_backoff - (int64_t)c.kh_beacon_sw_lead +
                 (int64_t)c.kh_beacon_dma_lead;
    if (us < 0)
        us = 0;
    return (uint32_t)us & 0xFFFFFF;
}

/* Ends the frame on the air with a quiet period in the current TU; once
   more when the TSF crossed into the next TU meanwhile. */
void kill_last_frame(kel_hal* kh)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        const uint32_t tsf = rd(kh, KR7200_TSF_L32);
        wr(kh, KR7200_QUIET1, QUIET1_KILL);
        wr(kh, KR7200_QUIET_PERIOD, QUIET_PERIOD_KILL);
        // The quiet time is given in TU, and one TU is 1024 microseconds, so the shift by 10
        // converts the TSF: 5000 becomes TU 4.
        wr(kh, KR7200_QUIET_NEXT, tsf >> 10);
        rmw(kh, KR7200_TIMER_MODE, 0, KR7200_TIMER_MODE_QUIET);
        // If the TU is still the same, the start just programmed is the current one and the
        // setting holds. Otherwise it already lies in the past, and the loop programs it afresh,
        // at most once more.
        if ((rd(kh, KR7200_TSF_L32) >> 10) == (tsf >> 10))
            break;
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: TSF moved while setting the quiet time\n", __func__);
    }
    // The forced idle state is left on when this function returns; the caller clears it after its
    // second wait. Only the quiet timer is switched off here, after the stall has given it time to
    // act.
    rmw(kh, KR7200_DIAG_SW, 0, KR7200_DIAG_FORCE_CH_IDLE);
    OS_DELAY(KILL_STALL_US);
    rmw(kh, KR7200_TIMER_MODE, KR7200_TIMER_MODE_QUIET, 0);
}

}  // namespace

/* ---- set-up, properties, release ------------------------------------------------- */

uint32_t kr7200SetupTxQueue(kel_hal* kh, uint32_t type, const kel_hal_txq_info* props)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const int32_t n = (int32_t)num_queues(kh);
    int32_t q;

    // Special queues sit at fixed places counted from the top, and data queues take the first free
    // place below them. With ten queues, data uses 0 to 5, UAPSD 6, CF-End 7, CAB 8 and beacon 9.
    switch (type) {
    case HAL_TX_QUEUE_DATA:
        for (q = 0; q < (int32_t)KR7200_NUM_TX_QUEUES && q < n - 4 && kr->kh_txq[q].type != HAL_TX_QUEUE_INACTIVE; q++)
            ;
        // Reaching n - 4 means that each data place is taken; going further would hand out a queue
        // reserved for a special type.
        if (q == n - 4) {
            kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: no available tx queue\n", __func__);
            return KR7200_TX_QUEUE_NONE;
        }
        break;
    case HAL_TX_QUEUE_BEACON:
        q = n - 1;
        break;
    case HAL_TX_QUEUE_CAB:
        q = n - 2;
        break;
    case HAL_TX_QUEUE_UAPSD:
        q = n - 4;
        break;
    case HAL_TX_QUEUE_CFEND:
        q = n - 3;
        break;
    default:
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: bad tx queue type %u\n", __func__, type);
        return KR7200_TX_QUEUE_NONE;
    }
    if (q < 0 || q >= (int32_t)KR7200_NUM_TX_QUEUES)
        return KR7200_TX_QUEUE_NONE;
    kel_hal_tx_queue* txq = &kr->kh_txq[q];
    if (txq->type != HAL_TX_QUEUE_INACTIVE) {
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: tx queue %u already active\n", __func__, (uint32_t)q);
        return KR7200_TX_QUEUE_NONE;
    }
    // Clearing the whole record drops what an earlier owner left, such as a CBR period or burst
    // time. The type is set afterwards, since the clearing would wipe it.
    std::memset(txq, 0, sizeof *txq);
    txq->type = type;
    if (props) {
        txq->family_word = props->setup_word;
        kr7200SetTxQueueProps(kh, (uint32_t)q, props);
    } else {
        txq->flags = KR7200_TXQ_TXINT | KR7200_TXQ_TXDESCINT | KR7200_TXQ_TXURNINT;
        txq->aifs = 2;
        // The default is stored as a marker, not a number, because the right value depends on the
        // channel in use when the queue is reset.
        txq->cwmin = KH_TXQ_USE_DEFAULT;
        txq->cwmax = 1023;
        txq->short_retry = kh->kh_config.kc_common.kh_defaultShortRetry;
        txq->long_retry = 10;
    }
    kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: queue %u\n", __func__, (uint32_t)q);
    return (uint32_t)q;
}

bool kr7200SetTxQueueProps(kel_hal* kh, uint32_t q, const kel_hal_txq_info* props)
{
    if (invalid_queue(kh, q, __func__))
        return false;
    return kel_hal_set_tx_q_props(kh, &kr7200_from_hal(kh)->kh_txq[q], props);
}

bool kr7200GetTxQueueProps(kel_hal* kh, uint32_t q, kel_hal_txq_info* props)
{
    if (invalid_queue(kh, q, __func__))
        return false;
    return kel_hal_get_tx_q_props(kh, props, &kr7200_from_hal(kh)->kh_txq[q]);
}

bool kr7200ReleaseTxQueue(kel_hal* kh, uint32_t q)
{
    // Only an active queue can be released. Its bit is taken out of all five masks before they are
    // written, so the hardware stops raising per-queue transmit interrupts for it.
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (invalid_queue(kh, q, __func__))
        return false;
    if (kr->kh_txq[q].type == HAL_TX_QUEUE_INACTIVE) {
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: inactive queue %u\n", __func__, q);
        return false;
    }
    kr->kh_txq[q].type = HAL_TX_QUEUE_INACTIVE;
    set_queue_bit(&kr->kh_tx_ok_mask, q, false);
    set_queue_bit(&kr->kh_tx_err_mask, q, false);
    set_queue_bit(&kr->kh_tx_desc_mask, q, false);
    set_queue_bit(&kr->kh_tx_eol_mask, q, false);
    set_queue_bit(&kr->kh_tx_urn_mask, q, false);
    write_secondary_masks(kh);
    return true;
}

/* ---- queue reset --------------------------------------------------------------------- */

bool kr7200ResetTxQueue(kel_hal* kh, uint32_t q)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (invalid_queue(kh, q, __func__))
        return false;
    kel_hal_tx_queue* txq = &kr->kh_txq[q];
    if (txq->type == HAL_TX_QUEUE_INACTIVE) {
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: inactive queue %u\n", __func__, q);
        // An inactive queue has nothing to program, so skipping it counts as success; only a bad
        // queue number fails.
        return true;
    }

    uint32_t cwmin = txq->cwmin;
    if (cwmin == KH_TXQ_USE_DEFAULT)
        cwmin = is_11b(kh) ? 31 : 15;
    // One word holds cwmin in bits 9:0, cwmax in bits 19:10 and aifs in bits 27:20. The values 15,
    // 1023 and 2 give 0x2FFC0F.
    wr(kh, KR7200_D_LCL_IFS(q), (cwmin & 0x3FF) | ((txq->cwmax << 10) & 0xFFC00) | ((txq->aifs << 20) & 0xFF00000));
    wr(kh, KR7200_D_RETRY(q), (txq->short_retry & 0xF) | D_RETRY_STATION_LIMITS);
    // Both misc registers are first set to their defaults, which removes options from an earlier
    // use of the queue. The steps below only add bits, so these writes must stay ahead of them.
    wr(kh, KR7200_Q_MISC(q), Q_MISC_DEFAULT);
    wr(kh, KR7200_D_MISC(q), D_MISC_DEFAULT);

    if (txq->cbr_period) {
        wr(kh, KR7200_Q_CBR(q), (txq->cbr_period & 0xFFFFFF) | (txq->cbr_overflow_limit << 24));
        rmw(kh, KR7200_Q_MISC(q), 0, Q_MISC_CBR | (txq->cbr_overflow_limit ? Q_MISC_CBR_OVF : 0));
    }
    // The after-beacon queue is left out because its ready time is in TU and is converted in the
    // switch below; here the stored value is written as it stands.
    if (txq->ready_time && txq->type != HAL_TX_QUEUE_CAB)
        wr(kh, KR7200_Q_RDYTIMECFG(q), (txq->ready_time & 0xFFFFFF) | Q_RDYTIME_EN);
    // A burst time of 0 also clears the enable bit, so this register is written in either case and
    // no old limit survives.
    wr(kh, KR7200_D_CHNTIME(q), (txq->burst_time & 0xFFFFF) | (txq->burst_time ? D_CHNTIME_EN : 0));
    if (txq->burst_time && (txq->flags & KR7200_TXQ_RDYTIME_EXP))
        rmw(kh, KR7200_Q_MISC(q), 0, Q_MISC_RDYTIME_EXP);
    if (txq->flags & KR7200_TXQ_BACKOFF_DISABLE)
        rmw(kh, KR7200_D_MISC(q), 0, D_MISC_POST_FRAME_BACKOFF_OFF);
    if (txq->flags & KR7200_TXQ_FRAG_BURST_BACKOFF)
        rmw(kh, KR7200_D_MISC(q), 0, D_MISC_FRAG_BURST_BACKOFF);

    switch (txq->type) {
    case HAL_TX_QUEUE_BEACON:
        rmw(kh, KR7200_Q_MISC(q), 0, Q_MISC_BEACON);
        rmw(kh, KR7200_D_MISC(q), 0, D_MISC_BEACON);
        break;
    case HAL_TX_QUEUE_CAB:
        rmw(kh, KR7200_Q_MISC(q), 0, Q_MISC_CAB);
        wr(kh, KR7200_Q_RDYTIMECFG(q), cab_ready_time(kh, txq->ready_time) | Q_RDYTIME_EN);
        rmw(kh, KR7200_D_MISC(q), 0, D_MISC_CAB);
        break;
    case HAL_TX_QUEUE_UAPSD:
        rmw(kh, KR7200_D_MISC(q), 0, D_MISC_UAPSD);
        break;
    default:
        break;
    }
    if (txq->uapsd_data & 1)
        rmw(kh, KR7200_D_MISC(q), 0, D_MISC_LOCKOUT_OFF);

    // One flag drives both the ok and the error mask. Each bit is set or cleared from the flags,
    // so a flag that was dropped since the last reset also turns its interrupt off.
    set_queue_bit(&kr->kh_tx_ok_mask, q, txq->flags & KR7200_TXQ_TXINT);
    set_queue_bit(&kr->kh_tx_err_mask, q, txq->flags & KR7200_TXQ_TXINT);
    set_queue_bit(&kr->kh_tx_desc_mask, q, txq->flags & KR7200_TXQ_TXDESCINT);
    set_queue_bit(&kr->kh_tx_eol_mask, q, txq->flags & KR7200_TXQ_TXEOLINT);
    set_queue_bit(&kr->kh_tx_urn_mask, q, txq->flags & KR7200_TXQ_TXURNINT);
    write_secondary_masks(kh);
    return true;
}

/* ---- queue DMA ---------------------------------------------------------------------- */

uint32_t kr7200GetTxDP(kel_hal* kh, uint32_t q) { return rd(kh, KR7200_Q_TXDP(q)); }

uint32_t kr7200NumTxPending(kel_hal* kh, uint32_t q)
{
    // The status field can read 0 while the queue is still enabled. Counting that as one pending
    // frame keeps the stop and abort loops waiting until the enable bit has gone too.
    uint32_t n = rd(kh, KR7200_Q_STS(q)) & 3;
    if (n == 0 && (rd(kh, KR7200_Q_TXE) & (1u << q)))
        n = 1;
    return n;
}

bool kr7200StartTxDma(kel_hal* kh, uint32_t q)
{
    wr(kh, KR7200_Q_TXE, 1u << q);
    return true;
}

bool kr7200StopTxDma(kel_hal* kh, uint32_t q, uint32_t timeout_us)
{
    // A timeout of 0 selects the default of 4000 microseconds, which makes 40 polls of 100. The
    // same number of polls is used again after a kill, so a stuck queue can take about twice the
    // timeout.
    const uint32_t polls = (timeout_us ? timeout_us : KR7200_STOP_TX_DEFAULT_US) / STOP_POLL_US;
    // The disable request stays in place through both waits, so the queue cannot go on to further
    // frames while the last one is being ended. The register is written whole here and at the end,
    // so stops of two queues must not overlap.
    wr(kh, KR7200_Q_TXD, 1u << q);

    uint32_t n = polls;
    while (n > 0 && kr7200NumTxPending(kh, q)) {
        OS_DELAY(STOP_POLL_US);
        n--;
    }
    if (n == 0) {
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: queue %u DMA did not stop\n", __func__, q);
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: QSTS 0x%x Q_TXE 0x%x Q_TXD 0x%x Q_CBR 0x%x\n", __func__,
                            rd(kh, KR7200_Q_STS(q)), rd(kh, KR7200_Q_TXE), rd(kh, KR7200_Q_TXD),
                            rd(kh, KR7200_Q_CBR(q)));
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: Q_MISC 0x%x Q_RDYTIMECFG 0x%x Q_RDYTIMESHDN 0x%x\n", __func__,
                            rd(kh, KR7200_Q_MISC(q)), rd(kh, KR7200_Q_RDYTIMECFG(q)), rd(kh, KR7200_Q_RDYTIMESHDN));
    }

    /* A queue that drained in the first loop stopped, whatever its poll
       count came to. */
    bool stopped = true;
    if (kr7200NumTxPending(kh, q)) {
        // The polite wait failed, so the frame on the air is cut short and the queue gets a
        // second, equally long wait.
        kill_last_frame(kh);
        uint32_t left = polls;
        while (kr7200NumTxPending(kh, q)) {
            if (left == 0 || --left == 0)
                break;
            OS_DELAY(STOP_POLL_US);
        }
        // Undoes the forced idle that the kill left on; this must happen whether or not the queue
        // drained.
        rmw(kh, KR7200_DIAG_SW, KR7200_DIAG_FORCE_CH_IDLE, 0);
        stopped = left != 0;
        // The pending count is read once more, so a queue that drained right at the end of the
        // wait is not marked as stuck.
        if (!stopped && kr7200NumTxPending(kh, q)) {
            kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: queue %u stuck after the kill\n", __func__, q);
            kr7200_from_hal(kh)->kh_dma_stuck = 1;
        }
    }
    wr(kh, KR7200_Q_TXD, 0);
    return stopped;
}

bool kr7200AbortTxDma(kel_hal* kh)
{
    // The value 0x3FF has one bit for each of the ten queues, so all are disabled at once before
    // the abort bits are set.
    wr(kh, KR7200_Q_TXD, 0x3FF);
    rmw(kh, KR7200_PCU_MISC, 0, PCU_MISC_ABORT);
    rmw(kh, KR7200_DIAG_SW, 0, KR7200_DIAG_FORCE_CH_IDLE);
    rmw(kh, KR7200_D_GBL_MISC, 0, D_GBL_ABORT);

    for (uint32_t q = 0; q < KR7200_NUM_TX_QUEUES; q++) {
        uint32_t polls = 0;
        while (kr7200NumTxPending(kh, q)) {
            // Each queue gets its own budget of 1000 polls, 5 microseconds apart, or about 5 ms.
            if (++polls >= ABORT_POLLS) {
                kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: queue %u still pending\n", __func__, q);
                return false;
            }
            OS_DELAY(ABORT_POLL_US);
        }
    }

    // With all queues drained, the abort bits and the disable requests are taken back, so that
    // queues can be started again.
    rmw(kh, KR7200_PCU_MISC, PCU_MISC_ABORT, 0);
    rmw(kh, KR7200_DIAG_SW, KR7200_DIAG_FORCE_CH_IDLE, 0);
    rmw(kh, KR7200_D_GBL_MISC, D_GBL_ABORT, 0);
    wr(kh, KR7200_Q_TXD, 0);
    return true;
}

/* ---- trigger level and pending queues ------------------------------------------------- */

bool kr7200UpdateTxTrigLevel(kel_hal* kh, bool increase)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const int32_t ceiling = (int32_t)kh->kh_config.kc_common.kh_max_tx_trig_level;
    // The stored level answers this case early, without masking interrupts or reading the
    // register.
    if (increase && (int32_t)kr->kh_11n.kh_tx_trig_level >= ceiling)
        return false;

    // The global interrupt enable is off while the register is read and rewritten, and the mask
    // returned here is put back afterwards.
    const uint32_t saved = kr7200SetInterrupts(kh, kr->kh_intr_mask & ~HAL_INT_GLOBAL, false);
    const uint32_t txcfg = rd(kh, KR7200_TXCFG);
    const uint32_t cur = (txcfg >> 4) & 0x3F;
    uint32_t level = cur;
    if (increase && (int32_t)cur < ceiling)
        level = cur + 1;
    else if (!increase && cur > 1)
        level = cur - 1;
    if (level != cur)
        wr(kh, KR7200_TXCFG, (txcfg & ~0x3F0u) | (level << 4));
    kr7200SetInterrupts(kh, saved, false);
    kr->kh_11n.kh_tx_trig_level = (uint16_t)level;
    return level != cur;
}

void kr7200GetTxIntrQueue(kel_hal* kh, uint32_t* txqs)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // The exchange returns the pending set as it was before the clearing, so reading and taking
    // are one atomic step and a bit raised meanwhile is not lost. With 0x0B pending and 0x06 asked
    // for, 0x09 stays pending and the caller gets 0x02.
    const LONG before = InterlockedAnd(&kr->kh_intr_txqs, (LONG)~*txqs);
    *txqs &= (uint32_t)before;
}

/* ---- channel queries ------------------------------------------------------------------- */

kel_hal_chan_entry* kr7200GetExtensionChannel(kel_hal* kh)
{
    if (!kh->kh_curchan)
        return nullptr;
    kr7200ChanCenters c{};
    kr7200GetChannelCenters(kh, kh->kh_curchan, &c);
    // Equal centres mean that the channel has no extension half. Otherwise the result points into
    // the HAL's own channel table, so the caller must not free it; it is null if the table lacks
    // that frequency.
    if (c.ctl_center == c.ext_center)
        return nullptr;
    for (uint32_t i = 0; i < kh->kh_nchan && i < KH_MAX_CHANNELS; i++)
        if (kh->kh_channels[i].channel == c.ext_center)
            return &kh->kh_channels[i];
    return nullptr;
}

bool kr7200IsFastClockEnabled(kel_hal* kh)
{
    const kel_hal_chan_entry* chan = kh->kh_curchan;
    if (!kr7200_is_mac(kh, KR7200_MAC_KR7220) || kh->kh_mac_rev == 0 || !chan ||
        !(chan->channel_flags & CHANNEL_5GHZ) || !kh->kh_config.kc_common.kc_fast_clock)
        return false;
    // Images with a minor revision below 17 count as enabled without asking for the 5 GHz
    // parameter; from 17 on, the parameter decides.
    return kr7200EepromGetParam(kh, KR7200_EEP_MINOR_REV) < 17 || kr7200EepromGetParam(kh, KR7200_EEP_FSTCLK_5G);
}
