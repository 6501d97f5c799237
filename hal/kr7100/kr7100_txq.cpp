// kr7100 transmit queues and DMA.
#include "hal/kr7100/kr7100_txq.h"

#include <cstring>

#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_reg.h"
#include "hal/kr7100/kr7100.h"
#include "kdl/os/win_nwf/kdl.h"

namespace {

constexpr uint32_t REG_TXCFG = 0x0030;
constexpr uint32_t REG_Q_TXE = 0x0840;
constexpr uint32_t REG_Q_TXD = 0x0880;
constexpr uint32_t REG_Q_RDYTIMESHDN = 0x0A40;
constexpr uint32_t REG_Q_COMP_INDEX = 0x0B00;
constexpr uint32_t REG_Q_COMP_WORD = 0x0B04;
constexpr uint32_t REG_Q_COMP_CMD = 0x0B08;
constexpr uint32_t REG_DIAG_SW = 0x8048;
constexpr uint32_t REG_TSF_L32 = 0x804C;
constexpr uint32_t REG_QUIET2 = 0x80FC;
constexpr uint32_t REG_QUIET1 = 0x8100;
constexpr uint32_t q_txdp(uint32_t q) { return 0x0800 + 4 * q; }
constexpr uint32_t q_cbr(uint32_t q) { return 0x08C0 + 4 * q; }
constexpr uint32_t q_rdytime(uint32_t q) { return 0x0900 + 4 * q; }
constexpr uint32_t q_misc(uint32_t q) { return 0x09C0 + 4 * q; }
constexpr uint32_t q_sts(uint32_t q) { return 0x0A00 + 4 * q; }
constexpr uint32_t d_lcl_ifs(uint32_t q) { return 0x1040 + 4 * q; }
constexpr uint32_t d_retry(uint32_t q) { return 0x1080 + 4 * q; }
constexpr uint32_t d_chntime(uint32_t q) { return 0x10C0 + 4 * q; }
constexpr uint32_t d_misc(uint32_t q) { return 0x1100 + 4 * q; }

constexpr uint32_t DIAG_FORCE_CH_IDLE = 0x00400000;
constexpr uint32_t QUIET_ENABLE = 0x10000;
constexpr uint32_t QUIET_KILL = 0x000A0064;   // duration 10, period 100
constexpr uint32_t STOP_POLL_US = 100;
constexpr uint32_t KILL_STALL_US = 200;

void rmw(kel_hal* kh, uint32_t reg, uint32_t clear, uint32_t set)
{
    KH_REG_WRITE(kh, reg, (KH_REG_READ(kh, reg) & ~clear) | set);
}

uint32_t num_queues(const kel_hal* kh) { return kh->kh_caps.kh_num_tx_queues; }

bool invalid_queue(kel_hal* kh, uint32_t q, const char* func)
{
    if (q < num_queues(kh) && q < KR7100_NUM_TX_QUEUES)
        return false;
    kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: invalid queue num %u\n", func, q);
    return true;
}

void set_queue_bit(uint32_t* mask, uint32_t q, bool on) { *mask = on ? (*mask | (1u << q)) : (*mask & ~(1u << q)); }

/* The after-beacon queue's ready time: TU into microseconds, less the
   beacon alert leads. Below the leads it would go negative and spill into
   the enable bit, so it stops at 0 and keeps to its 24 bits. */
uint32_t cab_ready_time(const kel_hal* kh, uint32_t ready_time_tu)
{
    const kel_hal_config& c = kh->kh_config;
    int64_t us = (int64_t)ready_time_tu * 1024 + (int64_t)c.kh_beacon_dma_lead -
                 (int64_t)c.kh_beacon_extra_backoff - (int64_t)c.kh_beacon_sw_lead;
    if (us < 0)
        us = 0;
    return (uint32_t)us & 0xFFFFFF;
}

/* Ends the frame on the air with a quiet period starting in the current
   TU; once more when the TSF crossed into the next TU meanwhile. */
void kill_last_frame(kel_hal* kh)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        const uint32_t tsf = KH_REG_READ(kh, REG_TSF_L32);
        KH_REG_WRITE(kh, REG_QUIET1, QUIET_KILL);
        KH_REG_WRITE(kh, REG_QUIET2, ((tsf >> 10) & 0xFFFF) + QUIET_ENABLE);
        if ((KH_REG_READ(kh, REG_TSF_L32) >> 10) == (tsf >> 10))
            break;
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: TSF have moved while trying to set quiet time TSF: 0x%08x\n",
                            __func__, tsf);
    }
    rmw(kh, REG_DIAG_SW, 0, DIAG_FORCE_CH_IDLE);
    OS_DELAY(KILL_STALL_US);
    rmw(kh, REG_QUIET2, QUIET_ENABLE, 0);
}

bool kills_stuck_frames(const kel_hal* kh)
{
    switch (kh->kh_mac_version) {
    case 7: case 9: case 10: case 11: case 14: case 15:
        return true;
    default:
        return false;
    }
}

}  // namespace

/* ---- set-up, properties, release ------------------------------------------------- */

uint32_t kr7100SetupTxQueue(kel_hal* kh, uint32_t type, const kel_hal_txq_info* props)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    const int32_t n = (int32_t)num_queues(kh);
    int32_t q;

    switch (type) {
    case HAL_TX_QUEUE_DATA:
        for (q = 0; q < n && q < (int32_t)KR7100_NUM_TX_QUEUES && k->kh_txq[q].type != HAL_TX_QUEUE_INACTIVE; q++)
            ;
        if (q == n || q == (int32_t)KR7100_NUM_TX_QUEUES) {
            kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: no available tx queue\n", __func__);
            return KR7100_TX_QUEUE_NONE;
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
        if (n > 12 || (n > 2 && k->kh_txq[q].type != HAL_TX_QUEUE_INACTIVE)) {
            kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: no available UAPSD tx queue\n", __func__);
            return KR7100_TX_QUEUE_NONE;
        }
        break;
    default:
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: bad tx queue type %u\n", __func__, type);
        return KR7100_TX_QUEUE_NONE;
    }
    kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: queue %u\n", __func__, (uint32_t)q);
    /* The queue count comes from the image: one above ten would index past
       the state's ten queues. */
    if (q < 0 || q >= (int32_t)KR7100_NUM_TX_QUEUES)
        return KR7100_TX_QUEUE_NONE;
    kel_hal_tx_queue* txq = &k->kh_txq[q];
    if (txq->type != HAL_TX_QUEUE_INACTIVE) {
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: tx queue %u already active\n", __func__, (uint32_t)q);
        return KR7100_TX_QUEUE_NONE;
    }
    std::memset(txq, 0, sizeof *txq);
    txq->type = type;
    if (props) {
        txq->family_word = props->setup_word;
        kel_hal_set_tx_q_props(kh, txq, props);
    } else {
        txq->flags = KR7100_TXQ_TXINT | KR7100_TXQ_TXDESCINT | KR7100_TXQ_TXURNINT;
        txq->aifs = 2;
        txq->cwmin = KH_TXQ_USE_DEFAULT;
        txq->cwmax = 1023;
        txq->short_retry = kh->kh_config.kc_common.kh_defaultShortRetry;
        txq->long_retry = 10;
    }
    return (uint32_t)q;
}

bool kr7100SetTxQueueProps(kel_hal* kh, uint32_t q, const kel_hal_txq_info* props)
{
    if (invalid_queue(kh, q, __func__))
        return false;
    return kel_hal_set_tx_q_props(kh, &kr7100_from_hal(kh)->kh_txq[q], props);
}

bool kr7100GetTxQueueProps(kel_hal* kh, uint32_t q, kel_hal_txq_info* props)
{
    if (invalid_queue(kh, q, __func__))
        return false;
    return kel_hal_get_tx_q_props(kh, props, &kr7100_from_hal(kh)->kh_txq[q]);
}

bool kr7100ReleaseTxQueue(kel_hal* kh, uint32_t q)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    if (invalid_queue(kh, q, __func__))
        return false;
    if (k->kh_txq[q].type == HAL_TX_QUEUE_INACTIVE) {
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: inactive queue %u\n", __func__, q);
        return false;
    }
    kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: release queue %u\n", __func__, q);
    k->kh_txq[q].type = HAL_TX_QUEUE_INACTIVE;
    set_queue_bit(&k->kh_txOkMask, q, false);
    set_queue_bit(&k->kh_txErrMask, q, false);
    set_queue_bit(&k->kh_txDescMask, q, false);
    set_queue_bit(&k->kh_txEolMask, q, false);
    set_queue_bit(&k->kh_txUrnMask, q, false);
    kr7100SetTxQInterrupts(kh);
    return true;
}

/* ---- queue programming ------------------------------------------------------------ */

bool kr7100ResetTxQueue(kel_hal* kh, uint32_t q)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    if (invalid_queue(kh, q, __func__))
        return false;
    kel_hal_tx_queue* txq = &k->kh_txq[q];
    if (txq->type == HAL_TX_QUEUE_INACTIVE) {
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: inactive queue %u\n", __func__, q);
        return true;
    }
    kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: reset queue %u\n", __func__, q);

    uint32_t cwmin = txq->cwmin;
    if (cwmin == KH_TXQ_USE_DEFAULT) {
        const uint32_t f = kh->kh_curchan ? kh->kh_curchan->channel_flags : 0;
        cwmin = (f & CHANNEL_B) == CHANNEL_B ? 31 : 15;
    }
    KH_REG_WRITE(kh, d_lcl_ifs(q),
                 (cwmin & 0x3FF) | ((txq->cwmax << 10) & 0xFFC00) | ((txq->aifs << 20) & 0xFF00000));
    KH_REG_WRITE(kh, d_retry(q), (txq->short_retry & 0xF) | ((txq->long_retry << 4) & 0xF0) | 0x82000);
    KH_REG_WRITE(kh, q_misc(q), 0x800);
    rmw(kh, d_misc(q), 0, 0x100);

    if (txq->cbr_period) {
        KH_REG_WRITE(kh, q_cbr(q), (txq->cbr_period & 0xFFFFFF) | (txq->cbr_overflow_limit << 24));
        rmw(kh, q_misc(q), 0, txq->cbr_overflow_limit ? 0x101 : 0x1);
    }
    if (txq->ready_time && txq->type != HAL_TX_QUEUE_CAB)
        KH_REG_WRITE(kh, q_rdytime(q), (txq->ready_time & 0xFFFFFF) | 0x1000000);
    KH_REG_WRITE(kh, d_chntime(q), (txq->burst_time & 0xFFFFF) | (txq->burst_time ? 0x100000 : 0));
    if (txq->burst_time && (txq->flags & KR7100_TXQ_RDYTIME_EXP))
        rmw(kh, q_misc(q), 0, 0x200);
    if (txq->flags & KR7100_TXQ_BACKOFF_DISABLE)
        rmw(kh, d_misc(q), 0, 0x200000);
    if (txq->flags & KR7100_TXQ_FRAG_BURST_BACKOFF)
        rmw(kh, d_misc(q), 0, 0x200);

    if (txq->type == HAL_TX_QUEUE_BEACON) {
        rmw(kh, q_misc(q), 0, 0xA2);
        rmw(kh, d_misc(q), 0, 0x250000);
    } else if (txq->type == HAL_TX_QUEUE_CAB) {
        rmw(kh, q_misc(q), 0, 0x62);
        KH_REG_WRITE(kh, q_rdytime(q), cab_ready_time(kh, txq->ready_time) | 0x1000000);
        rmw(kh, d_misc(q), 0, 0x40000);
    }
    if (txq->uapsd_data & 1)
        rmw(kh, d_misc(q), 0, 0x240000);
    if (txq->family_word) {
        KH_REG_WRITE(kh, REG_Q_COMP_INDEX, 2 * q + 80);
        KH_REG_WRITE(kh, REG_Q_COMP_WORD, txq->family_word);
        KH_REG_WRITE(kh, REG_Q_COMP_CMD, 9);
        rmw(kh, q_misc(q), 0, 0x1000);
    }

    set_queue_bit(&k->kh_txOkMask, q, txq->flags & KR7100_TXQ_TXINT);
    set_queue_bit(&k->kh_txErrMask, q, txq->flags & KR7100_TXQ_TXINT);
    set_queue_bit(&k->kh_txDescMask, q, txq->flags & KR7100_TXQ_TXDESCINT);
    set_queue_bit(&k->kh_txEolMask, q, txq->flags & KR7100_TXQ_TXEOLINT);
    set_queue_bit(&k->kh_txUrnMask, q, txq->flags & KR7100_TXQ_TXURNINT);
    kr7100SetTxQInterrupts(kh);
    return true;
}

/* ---- queue DMA ---------------------------------------------------------------------- */

uint32_t kr7100GetTxDP(kel_hal* kh, uint32_t q) { return KH_REG_READ(kh, q_txdp(q)); }

uint32_t kr7100NumTxPending(kel_hal* kh, uint32_t q)
{
    uint32_t n = KH_REG_READ(kh, q_sts(q)) & 3;
    if (n == 0 && (KH_REG_READ(kh, REG_Q_TXE) & (1u << q)))
        n = 1;
    return n;
}

bool kr7100StartTxDma(kel_hal* kh, uint32_t q)
{
    kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: queue %u\n", __func__, q);
    KH_REG_WRITE(kh, REG_Q_TXE, 1u << q);
    return true;
}

void kr7100SelectStartTxDma(kel_hal* kh, uint32_t which)
{
    if (which == 1)
        kh->kh_start_tx_dma = kr7100StartTxDma;
}

bool kr7100StopTxDma(kel_hal* kh, uint32_t q, uint32_t timeout_us)
{
    if (timeout_us == 0)
        timeout_us = KR7100_STOP_TX_DEFAULT_US;
    KH_REG_WRITE(kh, REG_Q_TXD, 1u << q);

    uint32_t n = timeout_us / STOP_POLL_US;
    bool pending = true;
    for (uint32_t i = 0; i < n; i++) {
        if (!kr7100NumTxPending(kh, q)) {
            pending = false;
            break;
        }
        OS_DELAY(STOP_POLL_US);
    }
    const bool stopped = !pending;
    if (pending) {
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: queue %u DMA did not stop in 100 msec\n", __func__, q);
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: QSTS 0x%x Q_TXE 0x%x Q_TXD 0x%x Q_CBR 0x%x\n", __func__,
                            KH_REG_READ(kh, q_sts(q)), KH_REG_READ(kh, REG_Q_TXE), KH_REG_READ(kh, REG_Q_TXD),
                            KH_REG_READ(kh, q_cbr(q)));
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: Q_MISC 0x%x Q_RDYTIMECFG 0x%x Q_RDYTIMESHDN 0x%x\n", __func__,
                            KH_REG_READ(kh, q_misc(q)), KH_REG_READ(kh, q_rdytime(q)),
                            KH_REG_READ(kh, REG_Q_RDYTIMESHDN));
    }

    const uint32_t left = kr7100NumTxPending(kh, q);
    if (left && kills_stuck_frames(kh)) {
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: Num of pending TX Frames %d on Q %d\n", __func__, (int)left, (int)q);
        kill_last_frame(kh);
        uint32_t count = timeout_us / STOP_POLL_US;
        while (kr7100NumTxPending(kh, q)) {
            if (count == 0 || --count == 0) {
                kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: Failed to stop Tx DMA in %d msec after killing last frame\n",
                                    __func__, (int)(timeout_us / 1000));
                break;
            }
            OS_DELAY(STOP_POLL_US);
        }
        rmw(kh, REG_DIAG_SW, DIAG_FORCE_CH_IDLE, 0);
    }
    KH_REG_WRITE(kh, REG_Q_TXD, 0);
    return stopped;
}

/* ---- trigger level and pending queues ------------------------------------------------- */

bool kr7100UpdateTxTrigLevel(kel_hal* kh, bool increase)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    const uint32_t saved = k->kh_imask;
    kr7100SetInterrupts(kh, saved & ~KR7100_INT_GLOBAL, false);
    const uint32_t txcfg = KH_REG_READ(kh, REG_TXCFG);
    const uint32_t cur = (txcfg >> 4) & 0x3F;
    uint32_t level = cur;
    if (increase)
        level = cur + (37 - cur) / 2;
    else if (cur > 1)
        level = cur - 1;
    if (level != cur)
        KH_REG_WRITE(kh, REG_TXCFG, (txcfg & ~0x3F0u) | ((level << 4) & 0x3F0));
    kr7100SetInterrupts(kh, saved, false);
    k->kh_txTrigLevel = (uint16_t)level;
    return level != cur;
}

void kr7100GetTxIntrQueue(kel_hal* kh, uint32_t* txqs)
{
    const LONG before = InterlockedAnd(&kr7100_from_hal(kh)->kh_txIntrPending, (LONG)~*txqs);
    *txqs &= (uint32_t)before;
}
