// The common half of the transmit-queue property slots: copies between the
// caller's property record and a family's queue record, with the contention
// parameters rounded to what the hardware can program.
#include "hal/kel_hal_capability.h"

/* The smallest 2^n - 1 not below min(request, 1024): 1024 and more give 2047. */
static uint32_t round_cw(uint32_t request)
{
    uint32_t bound = request < 1024 ? request : 1024;
    uint32_t cw = 1;
    while (cw < bound)
        cw = 2 * cw + 1;
    return cw;
}

bool kel_hal_get_tx_q_props(kel_hal* kh, kel_hal_txq_info* props, const kel_hal_tx_queue* q)
{
    if (q->type == HAL_TX_QUEUE_INACTIVE) {
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: inactive queue\n", __func__);
        return false;
    }
    props->version = q->version;
    props->subtype = q->subtype;
    props->flags = q->flags;
    props->priority = q->priority;
    props->aifs = q->aifs;
    props->cwmin = q->cwmin;
    props->cwmax = q->cwmax;
    props->short_retry = q->short_retry;
    props->long_retry = q->long_retry;
    props->cbr_period = q->cbr_period;
    props->cbr_overflow_limit = q->cbr_overflow_limit;
    props->burst_time = q->burst_time;
    props->ready_time = q->ready_time;
    return true;
}

bool kel_hal_set_tx_q_props(kel_hal* kh, kel_hal_tx_queue* q, const kel_hal_txq_info* props)
{
    if (q->type == HAL_TX_QUEUE_INACTIVE) {
        kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: inactive queue\n", __func__);
        return false;
    }
    kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: queue %p\n", __func__, (void*)q);

    q->version = props->version;
    q->subtype = props->subtype;
    q->flags = props->flags;
    q->priority = props->priority;
    q->aifs = props->aifs == KH_TXQ_USE_DEFAULT ? 2 : (props->aifs < 255 ? props->aifs : 255);
    q->cwmin = props->cwmin == KH_TXQ_USE_DEFAULT ? KH_TXQ_USE_DEFAULT : round_cw(props->cwmin);
    q->cwmax = props->cwmax == KH_TXQ_USE_DEFAULT ? 1023 : round_cw(props->cwmax);
    q->short_retry = props->short_retry == 0 ? kh->kh_config.kc_common.kh_defaultShortRetry
                                             : (props->short_retry < 15 ? props->short_retry : 15);
    q->long_retry = props->long_retry == 0 ? kh->kh_config.kc_common.kc_long_retry
                                           : (props->long_retry < 15 ? props->long_retry : 15);
    q->cbr_period = props->cbr_period;
    q->cbr_overflow_limit = props->cbr_overflow_limit;
    q->burst_time = props->burst_time;
    q->ready_time = props->ready_time;
    /* U-APSD traffic on a data queue: the family disables lock-out back-off. */
    if (props->subtype == 4 && q->type == HAL_TX_QUEUE_DATA)
        q->uapsd_data = 1;
    return true;
}
