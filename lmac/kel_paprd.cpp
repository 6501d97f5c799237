// PA pre-distortion training: three buffers sharing one prepared frame,
// the run over the transmit chains one at a time, the completion that asks
// the hardware layer to fit the curve, and the application of the tables.
#include <cstring>

#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_txtime.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_txrx.h"

namespace {

// Trains the power amplifier's correction curve by sending a prepared frame on one transmit chain
// at a time. kel_paprd_cal picks the chain and sets up the chip, kel_sendpaprd_single queues the
// frame, and kel_tx_paprd_complete judges the result and calls kel_paprd_cal again for a repeat or
// the next chain. When each chain in the mask has a curve, the channel is marked done, and
// kel_apply_paprd_table accepts it. Progress lives in the sc_paprd fields and in the channel's
// paprd_state.
constexpr uint32_t kCapPaprd = 103;
constexpr uint32_t kTrainBufs = 3;
constexpr uint32_t kTrainSegs = 4;
constexpr uint32_t kFrameSize = 2000;
constexpr uint16_t kFrameLen = 1800;
constexpr uint8_t kChanDone = 0x01;
constexpr uint8_t kChanWritten = 0x02;
constexpr int32_t kCurveOk = 0;
constexpr int32_t kCurveRetrain = 15;
constexpr uint8_t kRetrainMax = 5;
constexpr int8_t kFailuresMax = 100;
constexpr uint32_t kMacVersionSlowRate = 0x280;
constexpr uint32_t kMaxPower = 60;

/* The lowest chain of the mask not in done, 3 when none. */
uint8_t lowest_chain(uint32_t mask, uint32_t done)
{
    for (uint8_t c = 0; c < 3; c++)
        if ((mask & (1u << c)) && !(done & (1u << c)))
            return c;
    return 3;
}

// Decides both the training rate at init and the matching rate index at send time, so the two must
// use the same test.
bool mac_0x280(kel_dev* sc) { return kel_hal_get_device_info(sc->sc_hal, 1) == kMacVersionSlowRate; }

void prepare_buf(kel_dev* sc, kel_buf* bf, wbuf* buf)
{
    bf->bf_frmlen = buf->pktlen;
    bf->bf_buf_len[0] = buf->pktlen;
    // All the training buffers point to the same packet; they differ in their descriptors, not in
    // their data.
    bf->bf_mpdu = buf;
    bf->bf_vdata = buf->data;
    bf->bf_txflags |= KEL_TXCTL_F_DATA;
    bf->bf_txflags &= (uint16_t)~KEL_TXCTL_F_BAR;
    bf->bf_state_flags &= ~(KEL_BUFS_AGGR | KEL_BUFS_BA | KEL_BUFS_PAPRD);
    // A training frame always stands alone, so it is its own last buffer and last frame.
    bf->bf_lastbf = bf;
    bf->bf_lastfrm = bf;
    bf->bf_flags = 0;
    bf->bf_buf_addr[0] = wbuf_map_single(sc->sc_osdev, buf, 0, nullptr);
    sc->sc_hal->kh_set_desc_link(sc->sc_hal, bf->bf_desc, 0);
}

/* The buffer's chain from the list back to the training pool. */
void return_to_pool(kel_dev* sc, kel_buf* bf, LIST_ENTRY* head)
{
    kdl_os_spin_lock(&sc->sc_paprd_lock);
    if (kel_list_contains(head, bf))
        kel_list_cut_to_tail(&sc->sc_paprdbuf, head, bf);
    os_spin_unlock(&sc->sc_paprd_lock);
}

// The run ends: the calibration may read its state and start the next.
// Last, after every write of the run's.
void end_run(kel_dev* sc) { InterlockedExchange(&sc->sc_paprd_busy, 0); }

// Counts towards the limit that turns training off, and sets the spare setting back to 1 after
// kel_paprd_cal had set it to 0. The -1 lets callers return the result directly.
int step_failed(kel_dev* sc)
{
    sc->sc_paprd_failures++;
    kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: failed!!\n", __func__, __LINE__);
    sc->sc_hal->kh_hwgreentx_set_pal_spare(sc->sc_hal, 1);
    return -1;
}

}  // namespace

NTSTATUS kel_tx_paprd_init(kel_dev* sc)
{
    // Initialised before the early exits, so the pool is a valid empty list even when training is
    // disabled or unsupported. Both of those cases are a success for the caller.
    InitializeListHead(&sc->sc_paprdbuf);
    if (!sc->sc_config.paprd_enable) {
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s Registry disabled PAPRD\n", __func__);
        return STATUS_SUCCESS;
    }
    if (!kel_dev_hal_cap(sc->sc_hal, kCapPaprd)) {
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s No support for PAPRD\n", __func__);
        return STATUS_SUCCESS;
    }
    sc->sc_paprd_enabled = 1;
    sc->sc_paprd_chain = 0;
    sc->sc_paprd_rate = mac_0x280(sc) ? 0x0B : 0x0C;
    sc->sc_paprd_frames = 1;
    kdl_os_spin_lock_init(&sc->sc_paprd_lock);
    NTSTATUS status =
        kel_descdma_setup(sc, &sc->sc_paprddma, &sc->sc_paprdbuf, "paprd", kTrainBufs, 1, true, kTrainSegs);
    if (status != STATUS_SUCCESS) {
        kel_debug_print(sc, KEL_DBG_ALWAYS, "%s failed to allocate PAPRD tx descriptors: %d\n", __func__, status);
        return status;
    }
    wbuf* buf = MpWbufAlloc(sc->sc_osdev, WBUF_TX_INTERNAL, kFrameSize);
    // The training frame is 1800 bytes long: a buffer too short to hold them
    // would let the chip read past it.
    if (buf && (size_t)(buf->data - buf->buf_start) + kFrameLen > buf->buf_size) {
        MpWbufFree(buf);
        buf = nullptr;
    }
    if (!buf) {
        kel_debug_print(sc, KEL_DBG_ALWAYS, "%s failed to allocate PAPRD wbuf\n", __func__);
        // Without a frame there is nothing to send, so training is turned off. The descriptors
        // stay until kel_tx_paprd_cleanup releases them.
        sc->sc_paprd_enabled = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    buf->kind = WBUF_TX_INTERNAL;
    buf->pktlen = kFrameLen;
    buf->buf_size = kFrameLen;
    for (LIST_ENTRY* e = sc->sc_paprdbuf.Flink; e != &sc->sc_paprdbuf; e = e->Flink)
        prepare_buf(sc, kel_buf_of(e), buf);
    return STATUS_SUCCESS;
}

void kel_tx_paprd_cleanup(kel_dev* sc)
{
    if (!kel_dev_hal_cap(sc->sc_hal, kCapPaprd))
        return;
    kdl_os_spin_lock(&sc->sc_paprd_lock);
    // The packet is shared, so it is taken from the first buffer and freed once; freeing it per
    // buffer would release the same memory several times.
    kel_buf* bf = kel_list_first(&sc->sc_paprdbuf);
    wbuf* buf = bf ? bf->bf_mpdu : nullptr;
    if (bf)
        bf->bf_mpdu = nullptr;
    os_spin_unlock(&sc->sc_paprd_lock);
    // Freed after the spin lock is released; the pointer was detached from the buffer while the
    // lock was held.
    if (buf) {
        buf->kind = WBUF_TX_MGMT;
        MpWbufFree(buf);
    }
    // A length of 0 means the descriptors were never set up, for example because the registry
    // disabled training.
    if (sc->sc_paprddma.dd_desc_len)
        kel_descdma_cleanup(sc, &sc->sc_paprddma, &sc->sc_paprdbuf);
}

// Starts or continues training on the current channel. 0 means that the channel is already done or
// a frame was queued, -1 that nothing is running from this call. The curve itself is made later,
// in the completion.
int kel_paprd_cal(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    kel_channel* chan = &sc->sc_curchan;
    kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: PAPRD enable %d channel %d\n", __func__, __LINE__,
                    sc->sc_paprd_enabled, chan->channel);
    if (!sc->sc_paprd_enabled) {
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: PAPRD Not ENABLED %d\n", __func__, __LINE__,
                        sc->sc_paprd_enabled);
        return -1;
    }
    // Turns training off once the count passes 100, that is at the 101st failure. A successful
    // apply sets the count back to 0, so only failures since then add up.
    if (sc->sc_paprd_failures > kFailuresMax) {
        sc->sc_paprd_enabled = 0;
        return -1;
    }
    if (chan->paprd_state & kChanDone) {
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: PAPRD Already done channel %d\n", __func__, __LINE__,
                        chan->channel);
        return 0;
    }
    chan->paprd_state &= (uint8_t)~(kChanDone | kChanWritten);
    sc->sc_paprd_abort = 0;
    // The channel record is wiped at each open, but this number is not part of it. Coming back to
    // the channel trained last just marks it done again, without sending frames.
    if (sc->sc_paprd_last_chan == chan->channel) {
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: PAPRD Already done channel %d\n", __func__, __LINE__,
                        chan->channel);
        chan->paprd_state |= kChanDone;
        end_run(sc);
        return 0;
    }
    kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: PAPRD start at chain %d\n", __func__, __LINE__,
                    sc->sc_paprd_chain);
    // Only a fresh run picks its first chain here. Once a chain is finished, the completion has
    // already chosen the next one, and starting over would repeat finished work.
    if (!sc->sc_paprd_chains_done) {
        sc->sc_paprd_chain = lowest_chain(sc->sc_cur_txchainmask, 0);
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: PAPRD start at chain %d\n", __func__, __LINE__,
                        sc->sc_paprd_chain);
    }
    // The correction is switched off before training; kel_apply_paprd_table turns it on again once
    // the curves exist.
    kh->kh_enable_paprd(kh, 0, chan);
    kh->kh_hwgreentx_set_pal_spare(kh, 0);
    if (kh->kh_paprd_init_table(kh, chan) != 0) {
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: kel_hal_paprd_init_table return not 0\n", __func__,
                        __LINE__);
        return step_failed(sc);
    }
    // Guards the shift and the chain argument against the "none" value 3 and against a chain that
    // has left the mask since it was chosen.
    const uint32_t chain = sc->sc_paprd_chain;
    if (chain >= 3 || !(sc->sc_cur_txchainmask & (1u << chain)))
        return -1;
    if (!kh->kh_paprd_thermal_send(kh)) {
        // Makes the next completion hand back its buffer and stop there, without asking for a
        // curve.
        sc->sc_paprd_skip = 1;
        const int failed = step_failed(sc);
        end_run(sc);
        return failed;
    }
    kh->kh_paprd_force_agc_clr(kh, 1);
    // The gain table is set up for this one chain, so it must precede the frame sent on that
    // chain.
    kh->kh_paprd_setup_gain_table(kh, chain);
    for (uint32_t i = 0; i < sc->sc_paprd_frames; i++)
        if (kel_sendpaprd_single(sc, sc->sc_paprd_rate, chain) != 0)
            return step_failed(sc);
    return 0;
}

int kel_sendpaprd_single(kel_dev* sc, uint8_t rate, uint32_t chain)
{
    kel_hal* kh = sc->sc_hal;
    kdl_os_spin_lock(&sc->sc_paprd_lock);
    // Taken off the pool under the lock, so two senders cannot get the same buffer.
    // kel_tx_paprd_complete is what puts it back.
    kel_buf* bf = kel_list_first(&sc->sc_paprdbuf);
    if (bf)
        RemoveEntryList(&bf->bf_list);
    os_spin_unlock(&sc->sc_paprd_lock);
    if (!bf) {
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: no PAPRD buffer, head %p\n", __func__, __LINE__,
                        (void*)sc->sc_paprdbuf.Flink);
        return -1;
    }
    // The transmit queue takes a list, so the single buffer is wrapped in a local one. If queuing
    // fails, the same list is handed to the completion.
    LIST_ENTRY list;
    InitializeListHead(&list);
    InsertTailList(&list, &bf->bf_list);
    kel_txq* txq = sc->sc_paprdq;
    bf->bf_node = nullptr;
    bf->bf_qnum = txq->axq_qnum;
    // Marks the frame as training; the completion clears the mark again.
    bf->bf_state_flags |= KEL_BUFS_PAPRD;
    wbuf* buf = bf->bf_mpdu;
    buf->node = nullptr;
    bf->bf_state_flags &= ~(KEL_BUFS_AGGR | KEL_BUFS_BA);
    bf->bf_txflags &= (uint16_t)~KEL_TXCTL_F_BAR;
    uint8_t* h = buf->data;
    // The header is rebuilt for each send because the packet is shared and sc_myaddr can change
    // between runs.
    std::memset(h, 0, 24);
    h[0] = 0x08;                 // data
    h[2] = 10;                   // duration
    // The three addresses sit at offsets 4, 10 and 16, and all carry the device's own address, so
    // the frame is directed at no other station.
    for (int a = 0; a < 3; a++)
        std::memcpy(h + 4 + 6 * a, sc->sc_myaddr, 6);
    // Rounds up to a multiple of 4: 1800 stays 1800, while 1801 would become 1804.
    bf->bf_buf_len[0] = (buf->pktlen + 3u) & ~3u;
    kel_debug_print(sc, KEL_DBG_CALIBRATE,
                    "==== %s[%d] bf %p bf->bf_frmlen %d wbuf_get_len(%d), bf->flags %x que num %d  bf->bf_buf_len %d\n",
                    __func__, __LINE__, (void*)bf, bf->bf_frmlen, buf->pktlen, bf->bf_flags, bf->bf_qnum,
                    bf->bf_buf_len[0]);
    // Capped at 60: a current limit of 70 sends at 60, one of 40 at 40.
    uint32_t power = sc->sc_curtxpow < kMaxPower ? sc->sc_curtxpow : kMaxPower;
    kh->kh_set_desc_link(kh, bf->bf_desc, 0);
    kh->kh_set_11n_tx_desc(kh, bf->bf_desc, buf->pktlen + 4u, 0, power, 0xFFFFFFFFu, 0, bf->bf_flags);
    kh->kh_fill_tx_desc(kh, bf->bf_desc, bf->bf_buf_addr, bf->bf_buf_len, 0, bf->bf_qnum, 0, true, true, bf->bf_desc);
    kh->kh_set_paprd_tx_desc(kh, bf->bf_desc, chain);
    // Has to match the rate chosen at init: 0x0B goes with index 0, 0x0C with index 7.
    const uint8_t rix = mac_0x280(sc) ? 0 : 7;
    const uint32_t cap =
        (sc->sc_curchan.channel_flags & CHANNEL_2GHZ) ? sc->sc_txpow_limit_2g : sc->sc_txpow_limit_5g;
    kel_hal_11n_rate_series series[KEL_NUM_RATE_SERIES] = {};
    // All series are filled alike with one try each, so a fallback series keeps the same rate.
    for (kel_hal_11n_rate_series& s : series) {
        s.tries = 1;
        s.rate = rate;
        s.rate_index = rix;
        // The trained chain is added to the current mask: mask 1 and chain 1 give 3.
        s.ch_sel = sc->sc_cur_txchainmask | (1u << chain);
        s.tx_power_cap = cap;
        s.pkt_duration = kel_pkt_duration(sc, rix, bf, false, false, false);
    }
    kh->kh_set_11n_rate_scenario(kh, bf->bf_desc, bf->bf_desc, false, 0, 0, series, KEL_NUM_RATE_SERIES, 0,
                                 0xFFFFFFFFu);
    kdl_os_spin_lock(&txq->axq_lock);
    NTSTATUS status = kel_tx_txqaddbuf(sc, txq, &list);
    if (status == STATUS_SUCCESS) {
        os_spin_unlock(&txq->axq_lock);
        return 0;
    }
    kel_debug_print(sc, KEL_DBG_CALIBRATE, "++++====%s[%d]: kel_tx_txqaddbuf failed \n", __func__, __LINE__);
    // Must be released before the completion runs, as that can call kel_paprd_cal and come back
    // here to take the same queue lock; holding it would deadlock.
    os_spin_unlock(&txq->axq_lock);
    // Going through the completion returns the buffer to the pool, so a refused frame does not
    // cost one for good.
    kel_tx_paprd_complete(sc, bf, &list);
    return -1;
}

// Receives the finished frame, and also a frame the queue refused. It may start the next send
// itself, so the caller must not hold the queue lock or the training lock.
void kel_tx_paprd_complete(kel_dev* sc, kel_buf* bf, LIST_ENTRY* head)
{
    kel_hal* kh = sc->sc_hal;
    kel_channel* chan = &sc->sc_curchan;
    bf->bf_state_flags &= ~KEL_BUFS_PAPRD;
    if (!sc->sc_paprd_enabled) {
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: PAPRD Not ENABLED %d\n", __func__, __LINE__,
                        sc->sc_paprd_enabled);
        // The buffer still goes back: the pool would shrink with every late completion.
        return_to_pool(sc, bf, head);
        return;
    }
    kh->kh_paprd_force_agc_clr(kh, 0);
    // Before any retry below, because kel_paprd_cal may take a buffer from the pool at once.
    return_to_pool(sc, bf, head);
    if (sc->sc_paprd_skip) {
        sc->sc_paprd_skip = 0;
        return;
    }
    // An aborted run says nothing about the channel, so the done mark is withdrawn and no curve is
    // made.
    if (sc->sc_paprd_abort) {
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: ABORT PAPRD CAL \n", __func__, __LINE__);
        chan->paprd_state &= (uint8_t)~kChanDone;
        return;
    }
    if (!kh->kh_paprd_is_done(kh)) {
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]:  PAPRD CAL failed on chain %d\n", __func__, __LINE__,
                        sc->sc_paprd_chain);
        sc->sc_paprd_failures++;
        // Retries at once only while no reset is held or queued; otherwise the run ends here, so
        // that training does not get in the way of the reset.
        if (!ReadAcquire(&sc->sc_hold_reset) && !ReadAcquire(&sc->sc_reset_queue)) {
            kel_paprd_cal(sc);
            return;
        }
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]:  PAPRD CAL failed by reset ,chain %d\n", __func__, __LINE__,
                        sc->sc_paprd_chain);
        end_run(sc);
        return;
    }
    int32_t r = kh->kh_paprd_create_curve(kh, chan, sc->sc_paprd_chain);
    if (r == kCurveRetrain) {
        sc->sc_paprd_retrain++;
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: kel_hal_paprd_create_curve return re-Train, loop %d\n",
                        __func__, __LINE__, sc->sc_paprd_retrain);
        // Retrain answers 1 to 4 start another try, the fifth ends the run. A good curve sets the
        // count back to 0.
        if (sc->sc_paprd_retrain < kRetrainMax)
            kel_paprd_cal(sc);
        else
            end_run(sc);
    } else if (r == kCurveOk) {
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: kel_hal_paprd_create_curve return ok, retval %d, loop %d\n",
                        __func__, __LINE__, r, sc->sc_paprd_retrain);
        sc->sc_paprd_retrain = 0;
        // Example with mask 5: chain 0 finishes and done becomes 1, so the next chain is 2. After
        // it done is 5, equal to the mask, and the channel is complete.
        sc->sc_paprd_chains_done |= (uint8_t)(1u << sc->sc_paprd_chain);
        if (sc->sc_paprd_chains_done == sc->sc_cur_txchainmask) {
            chan->paprd_state |= kChanDone;
            // Remembered outside the channel record, so that kel_paprd_cal can recognise the
            // channel after a reopen.
            sc->sc_paprd_last_chan = chan->channel;
            sc->sc_paprd_chain = 0;
            end_run(sc);
        } else {
            sc->sc_paprd_chain = lowest_chain(sc->sc_cur_txchainmask, sc->sc_paprd_chains_done);
            kel_paprd_cal(sc);
        }
    } else {
        kel_debug_print(sc, KEL_DBG_CALIBRATE,
                        "%s[%d]: kel_hal_paprd_create_curve return failed, retval %d, loop %d\n", __func__, __LINE__,
                        r, sc->sc_paprd_retrain);
        end_run(sc);
    }
}

// Requires a channel marked done and returns -1 otherwise without touching the chip. Tables are
// loaded per active chain first, and the correction is enabled last, so it does not start on
// tables that are still being written.
int kel_apply_paprd_table(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    kel_channel* chan = &sc->sc_curchan;
    if (!sc->sc_paprd_enabled) {
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: PAPRD Not ENABLED %d\n", __func__, __LINE__,
                        sc->sc_paprd_enabled);
        return -1;
    }
    if (!(chan->paprd_state & kChanDone)) {
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: PAPRD Not complete %d\n", __func__, __LINE__,
                        chan->paprd_state);
        return -1;
    }
    InterlockedExchange(&sc->sc_paprd_busy, 0);
    // A usable result clears the failure count, so the limit in kel_paprd_cal starts again from 0.
    sc->sc_paprd_failures = 0;
    kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: paprd_done %d write %d\n", __func__, __LINE__,
                    chan->paprd_state & kChanDone, (chan->paprd_state & kChanWritten) ? 1 : 0);
    // Only chains in the mask get a table. The index is the chain number, except for mask 2, where
    // the single active chain 1 is passed as 0.
    for (uint32_t i = 0; i < 3; i++)
        if (sc->sc_cur_txchainmask & (1u << i))
            kh->kh_populate_paprd_single_table(kh, chan, sc->sc_cur_txchainmask == 2 ? 0 : i);
    kh->kh_hwgreentx_set_pal_spare(kh, 1);
    kh->kh_enable_paprd(kh, 1, chan);
    return 0;
}
