// Beacon generation: the vaps' beacon buffers, the beacon descriptor, the
// hand-over of buffered group frames to the content-after-beacon queue and
// the beacon tasklet run on every software beacon alert.
#include <cstring>

#include "hal/kel_hal_txtime.h"
#include "lmac/kel_beacon.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_txrx.h"

// Builds and sends beacons when the beacon alert fires, and judges from a beacon still pending
// whether the transmitter is stuck. The tasklet picks the vaps due, has kel_beacon_generate
// refresh each frame and fill its descriptor, then starts the beacon queue. In burst mode the
// beacons of all vaps are chained and sent together; in staggered mode each alert serves one slot.
// When a beacon announces group frames, those move from the vap's own queue to the shared CAB
// queue before the beacon is started. Each vap keeps one buffer from sc_bbuf, which must be
// allocated before any beacon can be generated.
bool kel_bcn_hang_check_wanted(kel_dev* sc);

namespace {

constexpr uint32_t kFrameTypeBeacon = 3;
constexpr uint32_t kUnsetKey = 0xFFFFFFFFu;
constexpr uint32_t kBusyClear = 98;         // receive-clear above this: a busy medium
constexpr uint32_t kDtimMcast = 0x01;       // element-offset record byte 4: the TIM announces group frames
constexpr uint32_t kStaggeredSlotsMax = 8;

bool edma(const kel_dev* sc) { return (kel_dev_flags3(sc) & KEL_F3_EDMA) != 0; }

// Null both for an id beyond the table and for an entry with no vap, so callers need a single
// test.
kel_dev_vap* vap_of(kel_dev* sc, uint32_t if_id) { return if_id < KEL_MAX_VAPS ? sc->sc_vaps[if_id] : nullptr; }

void wbuf_unmap_single(void* osdev, wbuf* buf, uint32_t direction, uint32_t context)
{
    if (buf->methods && buf->methods->unmap_single)
        buf->methods->unmap_single(osdev, buf, direction, context);
}

/* Gives a beacon frame back to the protocol layer with an all-zero status. */
void give_back(kel_dev* sc, kel_buf* bf)
{
    wbuf* buf = bf->bf_mpdu;
    // Detached first, so the buffer no longer points at a frame the protocol layer may release.
    // Callers make sure bf_mpdu is not null.
    bf->bf_mpdu = nullptr;
    wbuf_unmap_single(sc->sc_osdev, buf, 0, 0);
    const kel_tx_complete_status status{};
    if (sc->sc_ieee_ops && sc->sc_ieee_ops->tx_complete)
        sc->sc_ieee_ops->tx_complete(sc->sc_ieee, buf, &status);
}

bool dtim_mcast(const kel_dev_vap* avp)
{
    // av_boff stays null until the protocol layer fills it in, and then no group frames are
    // announced.
    return avp->av_boff && (static_cast<const uint8_t*>(avp->av_boff)[4] & kDtimMcast);
}

/* The vap's group frames onto the CAB queue; av_mcastq's lock first. */
void move_mcast_to_cabq(kel_dev* sc, kel_dev_vap* avp)
{
    kel_hal* kh = sc->sc_hal;
    kel_txq* mq = &avp->av_mcastq;
    kel_txq* cabq = sc->sc_cabq;
    kdl_os_spin_lock(&mq->axq_lock);
    kdl_os_spin_lock(&cabq->axq_lock);
    if (!IsListEmpty(&mq->axq_q)) {
        kel_buf* first = kel_list_first(&mq->axq_q);
        if (!edma(sc)) {
            // Without EDMA the moved chain is hooked on by writing its first address into the link
            // of the last queued descriptor. If there is no such link, the hardware pointer is set
            // instead.
            if (cabq->axq_link)
                *static_cast<uint32_t*>(cabq->axq_link) = first->bf_daddr;
            else
                kh->kh_set_tx_dp(kh, cabq->axq_qnum, first->bf_daddr);
            cabq->axq_depth += mq->axq_depth;
            cabq->axq_totalqueued += mq->axq_totalqueued;
            // The CAB queue takes over the tail and the link of the moved chain, so the next call
            // appends behind it.
            cabq->axq_lastbf = mq->axq_lastbf;
            cabq->axq_link = mq->axq_link;
            kel_list_splice_tail(&cabq->axq_q, &mq->axq_q);
            mq->axq_depth = 0;
            mq->axq_totalqueued = 0;
            mq->axq_lastbf = nullptr;
            mq->axq_link = nullptr;
        } else if (cabq->axq_depth < KEL_TXFIFO_DEPTH) {
            kel_list_splice_tail(&cabq->axq_fifo[cabq->axq_tailindex], &mq->axq_q);
            // Counts FIFO slots, not frames, in EDMA mode; axq_totalqueued carries the frames.
            cabq->axq_depth++;
            cabq->axq_totalqueued += mq->axq_totalqueued;
            // The last index, KEL_TXFIFO_DEPTH - 1, wraps to 0.
            cabq->axq_tailindex = (uint8_t)((cabq->axq_tailindex + 1) % KEL_TXFIFO_DEPTH);
            mq->axq_depth = 0;
            mq->axq_totalqueued = 0;
            mq->axq_link = nullptr;
            kh->kh_set_tx_dp(kh, cabq->axq_qnum, first->bf_daddr);
        }
    }
    // Looks at the queue rather than at what was just moved, so frames left from an earlier beacon
    // get the queue started too.
    bool cab_busy = edma(sc) ? cabq->axq_depth != 0 : !IsListEmpty(&cabq->axq_q);
    if (cab_busy)
        kh->kh_start_tx_dma(kh, cabq->axq_qnum);
    os_spin_unlock(&cabq->axq_lock);
    os_spin_unlock(&mq->axq_lock);
}

bool cabq_has_frames(kel_dev* sc)
{
    kel_txq* cabq = sc->sc_cabq;
    // EDMA batches sit in axq_fifo and not in axq_q, so there the depth has to be asked. Callers
    // check that sc_cabq exists.
    return edma(sc) ? cabq->axq_depth != 0 : !IsListEmpty(&cabq->axq_q);
}

/* A missed alert: count it and decide whether the beacon is stuck. */
void missed_beacon(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    uint32_t rx_clear = 0, rx_frame = 0, tx_frame = 0;
    bool busy_known = kh->kh_get_mib_cycle_counts_pct(kh, &rx_clear, &rx_frame, &tx_frame);
    sc->sc_bmisscount++;
    // The limit grows with the number of vaps: with two it is 18, so misses 1 to 17 take the early
    // branch and the 18th counts as stuck.
    const uint32_t n = 9u * sc->sc_nvaps;
    if (sc->sc_bmisscount < n) {
        // Nothing sent and a receive-clear figure of 99 or more means the medium, not the
        // transmitter, may be holding the beacon back. Immunity, if configured, is then switched
        // on until the tasklet finds the queue empty.
        if (busy_known && tx_frame == 0 && rx_clear > kBusyClear) {
            if (sc->sc_bmiss_immunity)
                kh->kh_set_immunity(kh, true);
            sc->sc_bmiss_busy++;
        }
        if (kel_bcn_hang_check_wanted(sc)) {
            sc->sc_bcn_hang_check = 1;
        } else if (sc->sc_bstuck_noreset) {
            kel_assert_noop("%s: missed %u consecutive beacons\n", __func__, sc->sc_bmisscount);
            if (busy_known)
                kel_assert_noop("%s: busy times: rx_clear=%d, rx_frame=%d, tx_frame=%d\n", __func__, rx_clear,
                                rx_frame, tx_frame);
            else
                kel_assert_noop("%s: unable to obtain busy times\n", __func__);
        } else {
            kel_debug_print(sc, KEL_DBG_BEACON, "%s: missed %u consecutive beacons\n", __func__, sc->sc_bmisscount);
        }
        return;
    }
    if (!sc->sc_bstuck_noreset) {
        kel_debug_print(sc, KEL_DBG_BEACON, "%s: beacon is officially stuck\n", __func__);
        if (busy_known && rx_clear > kBusyClear) {
            sc->sc_bcn_hang_flags |= KEL_BCN_HANG_BB_FOUND;
            kel_assert_noop(rx_frame < 99 ? "Interference detected\n" : "Busy environment detected\n");
            kel_assert_noop("rx_clear=%d, rx_frame=%d, tx_frame=%d\n", rx_clear, rx_frame, tx_frame);
            sc->sc_bmiss_busy = 0;
        }
    } else if (sc->sc_bmisscount == n) {
        kel_assert_noop("%s: beacon is officially stuck\n", __func__);
        kh->kh_dma_reg_dump(kh);
    }
}

void flip_antenna(kel_dev* sc)
{
    if (kel_dev_flags(sc) & KEL_F_DIVERSITY)
        return;
    // Antenna 1 gives 2, while 2 and any other even value give 1.
    uint32_t other = (sc->sc_defant & 1) ? 2 : 1;
    // Keeps the index inside the counters used here: a default antenna of 3 or more is read as
    // entry 0.
    uint32_t def = sc->sc_defant < 3 ? sc->sc_defant : 0;
    // The other antenna must lead by more than 2, which stops flipping on small differences: 5
    // against 8 flips, 5 against 7 does not.
    if (sc->sc_ant_tx[def] + 2 < sc->sc_ant_tx[other]) {
        kel_debug_print(sc, KEL_DBG_BEACON, "%s: flip defant to %u, %u > %u\n", __func__, other,
                        sc->sc_ant_tx[other], sc->sc_ant_tx[def]);
        kel_set_def_antenna(sc, other);
    }
    // Cleared whether or not the antenna changed, so each decision rests on the counts since the
    // last one.
    sc->sc_ant_tx[1] = 0;
    sc->sc_ant_tx[2] = 0;
}

}  // namespace

uint32_t kel_beaconq_setup(kel_dev* sc, kel_hal* kh)
{
    kel_hal_txq_info qi{};
    qi.aifs = 1;
    // A contention window of 0 leaves no random backoff, so the beacon is not delayed by one.
    qi.cwmin = 0;
    qi.cwmax = 0;
    qi.flags = edma(sc) ? 1 : 2;
    return kh->kh_setup_tx_queue(kh, HAL_TX_QUEUE_BEACON, &qi);
}

void kel_beaconq_config(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    kel_hal_txq_info qi{};
    // The current settings are read first, so that fields not assigned below are written back
    // unchanged.
    kh->kh_get_tx_queue_props(kh, sc->sc_bhalq, &qi);
    if (sc->sc_opmode == HAL_M_HOSTAP || sc->sc_opmode == HAL_M_STA) {
        qi.aifs = 1;
        qi.cwmin = 0;
        qi.cwmax = 0;
    } else {
        qi.aifs = sc->sc_beacon_qi.aifs;
        // Other modes share beacon sending with their neighbours and keep a backoff with the lower
        // bound doubled: a cwmin of 15 becomes 30.
        qi.cwmin = 2 * sc->sc_beacon_qi.cwmin;
        qi.cwmax = sc->sc_beacon_qi.cwmax;
    }
    if (!kh->kh_set_tx_queue_props(kh, sc->sc_bhalq, &qi)) {
        kel_assert_noop("%s: unable to update h/w beacon queue parameters\n", __func__);
        return;
    }
    // Reached only when the new settings were accepted; otherwise the queue is left as it was.
    kh->kh_reset_tx_queue(kh, sc->sc_bhalq);
}

NTSTATUS kel_beacon_alloc(kel_dev* sc, uint32_t if_id)
{
    kel_dev_vap* avp = vap_of(sc, if_id);
    if (!avp)
        return STATUS_INVALID_PARAMETER;
    // A vap that already has a buffer keeps it, so repeated calls do not use up the free list.
    // With the list empty the function goes on without one.
    if (!avp->av_bcbuf && !IsListEmpty(&sc->sc_bbuf)) {
        kel_buf* bf = kel_list_first(&sc->sc_bbuf);
        RemoveEntryList(&bf->bf_list);
        kel_txbuf_init(sc, bf);
        avp->av_bcbuf = bf;
    }
    kel_buf* bf = avp->av_bcbuf;
    // The old frame must go back before a new one takes its place, or nothing would point to it
    // any more.
    if (bf && bf->bf_mpdu)
        give_back(sc, bf);
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    if (!cb || !cb->get_beacon)
        return STATUS_INVALID_PARAMETER;
    wbuf* buf = cb->get_beacon(sc->sc_ieee, (uint8_t)if_id, &avp->av_boff, nullptr);
    // The buffer stays with the vap but holds no frame. kel_beacon_start_adhoc and the update path
    // test for that and send nothing.
    if (!buf) {
        kel_debug_print(sc, KEL_DBG_BEACON, "%s: cannot get wbuf\n", __func__);
        sc->sc_bcn_stats[KEL_BCN_STAT_NO_FRAME]++;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (bf) {
        bf->bf_buf_addr[0] = wbuf_map_single(sc->sc_osdev, buf, 0, nullptr);
        bf->bf_mpdu = buf;
    } else {
        // No beacon buffer left: the frame goes straight back rather than leak.
        const kel_tx_complete_status status{};
        if (cb->tx_complete)
            cb->tx_complete(sc->sc_ieee, buf, &status);
    }
    if (avp->av_bcn_rate && sc->sc_currates) {
        // Left at 0 when no table entry matches, and kel_beacon_setup then falls back to the
        // lowest rate's code.
        avp->av_bcn_ratecode = 0;
        const kel_hal_rate_table* rt = sc->sc_currates;
        for (uint32_t i = 0; i < rt->rate_count && i < KH_MAX_RATES; i++)
            if ((rt->info[i].dot11_rate & 0x7F) == avp->av_bcn_rate) {
                // The match ignores the top bit of dot11_rate, which marks a basic rate: 0x8B is
                // compared as 0x0B, or 5.5 Mbit/s.
                avp->av_bcn_ratecode = rt->info[i].rate_code;
                break;
            }
    }
    return STATUS_SUCCESS;
}

void kel_beacon_return(kel_dev* sc, kel_dev_vap* avp)
{
    kel_buf* bf = avp->av_bcbuf;
    if (!bf)
        return;
    // The frame goes back before the buffer rejoins the free list, so no free buffer still owns
    // one. A second call finds av_bcbuf null and does nothing.
    if (bf->bf_mpdu)
        give_back(sc, bf);
    InsertTailList(&sc->sc_bbuf, &bf->bf_list);
    avp->av_bcbuf = nullptr;
}

void kel_beacon_setup(kel_dev* sc, kel_dev_vap* avp, kel_buf* bf)
{
    kel_hal* kh = sc->sc_hal;
    wbuf* buf = bf->bf_mpdu;
    const uint32_t len = buf->pktlen;
    uint32_t flags = KEL_TXDESC_NOACK;
    // A completion interrupt is requested only for these two cases; otherwise the beacon finishes
    // without one.
    if ((kel_dev_flags(sc) & (1u << 10)) || sc->sc_notify_tx_bcn_registered)
        flags |= KEL_TXDESC_INTREQ;
    if ((uint32_t)avp->av_opmode == HAL_M_IBSS && (kel_dev_flags(sc) & KEL_F_CAP9)) {
        // Linked to itself, the descriptor leads the hardware back to the same beacon. In the
        // other case link 0 ends the chain, and the burst loop in the tasklet may later overwrite
        // it.
        kh->kh_set_desc_link(kh, bf->bf_desc, bf->bf_daddr);
        flags |= 0x20;
    } else {
        kh->kh_set_desc_link(kh, bf->bf_desc, 0);
    }
    const kel_hal_rate_table* rt = sc->sc_currates;
    const kel_hal_rate_entry& entry = rt->info[sc->sc_minrateix];
    uint32_t rate = avp->av_bcn_ratecode ? avp->av_bcn_ratecode : entry.rate_code;
    if (avp->av_bcn_txflags & KEL_TXCTL_F_SHORT_PREAMBLE)
        rate |= entry.short_preamble;
    bf->bf_vdata = buf->data;
    // The buffer length is rounded up to a multiple of 4, while the descriptor's frame length
    // starts from the exact value: 101 bytes give a buffer length of 104 and a frame length of
    // 105.
    bf->bf_buf_len[0] = (len + 3) & ~3u;
    kh->kh_set_11n_tx_desc(kh, bf->bf_desc, len + 4, kFrameTypeBeacon, avp->av_bcn_txpower, kUnsetKey, 0, flags);
    // Uses the bus address in bf_buf_addr, so the frame must be mapped before this function is
    // called.
    kh->kh_fill_tx_desc(kh, bf->bf_desc, bf->bf_buf_addr, bf->bf_buf_len, 0, sc->sc_bhalq, 0, true, true,
                        bf->bf_desc);
    kel_hal_11n_rate_series series[KEL_NUM_RATE_SERIES] = {};
    // One series with one try: the beacon is sent unacknowledged, so there is nothing to trigger a
    // retry.
    series[0].tries = 1;
    series[0].rate = rate;
    series[0].rate_index = sc->sc_minrateix;
    series[0].ch_sel = kel_tx_chainmask_sel(sc, sc->sc_cur_txchainmask, rate);
    series[0].tx_power_cap =
        (sc->sc_curchan.channel_flags & CHANNEL_2GHZ) ? sc->sc_txpow_limit_2g : sc->sc_txpow_limit_5g;
    kh->kh_set_11n_rate_scenario(kh, bf->bf_desc, bf->bf_desc, false, 0, 0, series, KEL_NUM_RATE_SERIES, 0, 0);
}

kel_buf* kel_beacon_generate(kel_dev* sc, uint32_t if_id)
{
    kel_dev_vap* avp = vap_of(sc, if_id);
    if (!avp)
        return nullptr;
    // Marks this vap's beacon and CAB work as in progress. Every later exit goes through out,
    // where the count is given back.
    InterlockedIncrement(&avp->av_beacon_cabq_use_count);
    kel_buf* result = nullptr;
    kel_buf* bf = avp->av_bcbuf;
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    uint32_t mcast = 0;
    // Read after the count is raised, so code that sets av_stopping and then waits for the count
    // to reach 0 cannot miss a call that got past this test.
    if (avp->av_stopping)
        goto out;
    if (!bf) {
        kel_debug_print(sc, KEL_DBG_BEACON, "%s: avp=%p av_bcbuf=%p\n", __func__, (void*)avp, (void*)bf);
        goto out;
    }
    kdl_os_spin_lock(&avp->av_mcastq.axq_lock);
    // The depth is taken before the protocol layer runs, because update_beacon needs it to decide
    // what the beacon announces.
    mcast = avp->av_mcastq.axq_depth;
    os_spin_unlock(&avp->av_mcastq.axq_lock);
    // Without update_beacon a new frame is fetched for each beacon. If that fails, bf_mpdu is null
    // and this beacon is skipped.
    if (cb && !cb->update_beacon && cb->get_beacon) {
        if (bf->bf_mpdu)
            give_back(sc, bf);
        wbuf* buf = cb->get_beacon(sc->sc_ieee, (uint8_t)if_id, &avp->av_boff, nullptr);
        if (!buf)
            goto out;
        bf->bf_mpdu = buf;
        bf->bf_buf_addr[0] = wbuf_map_single(sc->sc_osdev, buf, 0, nullptr);
    } else if (cb && cb->update_beacon) {
        if (!bf->bf_mpdu)
            goto out;
        int32_t r = cb->update_beacon(sc->sc_ieee, (uint8_t)if_id, &avp->av_boff, bf->bf_mpdu, mcast);
        // A negative answer skips this beacon but keeps the frame for the next alert.
        if (r < 0) {
            kel_debug_print(sc, KEL_DBG_BEACON,
                            "%s: if_id %d ieee layer does not want to send beacon, error number is %d\n", __func__,
                            (int)if_id, r);
            goto out;
        }
        // Only an answer of 1 has the frame mapped again; for other non-negative answers the old
        // bus address stays in use.
        if (r == 1) {
            wbuf_unmap_single(sc->sc_osdev, bf->bf_mpdu, 0, 0);
            bf->bf_buf_addr[0] = wbuf_map_single(sc->sc_osdev, bf->bf_mpdu, 0, nullptr);
        }
    }
    if (!bf->bf_mpdu)
        goto out;
    // Staggered vaps share one CAB queue, so leftovers from an earlier beacon would go out ahead
    // of this vap's group frames. The flush has to come before move_mcast_to_cabq, or it would
    // drop the new frames as well.
    if (mcast && dtim_mcast(avp) && sc->sc_cabq && cabq_has_frames(sc) && sc->sc_nvaps > 1 &&
        (kel_dev_flags(sc) & KEL_F_STAGGERED_BEACONS)) {
        kel_tx_draintxq(sc, sc->sc_cabq, 0);
        kel_debug_print(sc, KEL_DBG_BEACON, "%s: flush previous cabq traffic\n", __func__);
    }
    kel_beacon_setup(sc, avp, bf);
    // Group frames are released only when the beacon announces them, since sleeping stations stay
    // awake for them only then.
    if (dtim_mcast(avp) && sc->sc_cabq)
        move_mcast_to_cabq(sc, avp);
    result = bf;
out:
    InterlockedDecrement(&avp->av_beacon_cabq_use_count);
    return result;
}

void kel_beacon_start_adhoc(kel_dev* sc, uint32_t if_id)
{
    kel_dev_vap* avp = vap_of(sc, if_id);
    kel_buf* bf = avp ? avp->av_bcbuf : nullptr;
    if (!bf || !bf->bf_mpdu) {
        kel_debug_print(sc, KEL_DBG_BEACON, "%s: avp=%p av_bcbuf=%p\n", __func__, (void*)avp, (void*)bf);
        return;
    }
    kel_hal* kh = sc->sc_hal;
    // Sends the frame already in the buffer without asking the protocol layer for an update.
    kel_beacon_setup(sc, avp, bf);
    kh->kh_set_tx_dp(kh, sc->sc_bhalq, bf->bf_daddr);
    kh->kh_start_tx_dma(kh, sc->sc_bhalq);
    kel_debug_print(sc, KEL_DBG_BEACON, "%s: TXDP%u = %llx (%p)\n", __func__, sc->sc_bhalq,
                    (unsigned long long)bf->bf_daddr, (void*)bf->bf_desc);
}

void kel_beacon_tasklet(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    // The previous beacon has not left the queue. Nothing new is built, since its buffer and
    // descriptor may still be in use.
    if (kh->kh_num_tx_pending(kh, sc->sc_bhalq)) {
        missed_beacon(sc);
        return;
    }
    if (sc->sc_bmiss_immunity)
        kh->kh_set_immunity(kh, false);
    sc->sc_bmiss_busy = 0;
    sc->sc_bcn_hang_check = 0;
    if (sc->sc_bmisscount) {
        kel_debug_print(sc, KEL_DBG_BEACON, "%s: resume beacon xmit after %u misses\n", __func__, sc->sc_bmisscount);
        sc->sc_bmisscount = 0;
    }

    kel_buf* first = nullptr;
    uint32_t nbeacons = 0;
    uint32_t alert_slot = kStaggeredSlotsMax;  // burst mode
    if (!(kel_dev_flags(sc) & KEL_F_STAGGERED_BEACONS)) {
        uint32_t* link = nullptr;
        for (uint32_t slot = 0; slot < kStaggeredSlotsMax; slot++) {
            int32_t id = sc->sc_bslot_vap[slot];
            if (id == KEL_BSLOT_FREE || !vap_of(sc, (uint32_t)id))
                continue;
            kel_buf* bf = kel_beacon_generate(sc, (uint32_t)id);
            if (!bf)
                continue;
            // link points into the previous descriptor, so writing this beacon's address there
            // chains the two. A vap that yields no beacon is passed over without breaking the
            // chain.
            if (link)
                *link = bf->bf_daddr;
            else
                first = bf;
            kh->kh_get_desc_link_ptr(kh, bf->bf_desc, &link);
            nbeacons++;
        }
        // Ends the chain, also undoing the self-link that kel_beacon_setup may have written.
        if (link)
            *link = 0;
    } else {
        kel_beacon_conf conf;
        kel_beacon_get_conf(sc, 255, &conf);
        uint32_t intval = conf.bc_intval;
        // Both values are divisors below, so 0 in either ends the call.
        if (!intval || !sc->sc_nslots)
            return;
        uint64_t tsf = kh->kh_get_tsf64(kh);
        // Shifting by 10 turns microseconds into time units of 1024 microseconds.
        uint32_t tsftu = (uint32_t)(tsf >> 10);
        // Scales the position within the beacon interval to a slot: with an interval of 100, 4
        // slots and tsftu 1030, the position is 30 and 30 * 4 / 100 gives slot 1.
        uint32_t slot = ((tsftu % intval) * sc->sc_nslots) / intval;
        // The beacon is prepared for the slot after the current one, wrapping from the last to 0.
        // In the example above that is slot 2. The mask keeps the index within eight entries.
        int32_t id = sc->sc_bslot_vap[((slot + 1) % sc->sc_nslots) & 7];
        kel_debug_print(sc, KEL_DBG_BEACON, "%s: slot %d [tsf %llu tsftu %u intval %u] if_id %d\n", __func__,
                        (int)slot, (unsigned long long)tsf, tsftu, intval, id);
        if (id != KEL_BSLOT_FREE) {
            first = kel_beacon_generate(sc, (uint32_t)id);
            nbeacons = first ? 1 : 0;
        }
        alert_slot = slot;
    }
    // A slot-time change waits one whole beacon cycle (one alert in burst mode).
    if (sc->sc_slot_update == 1) {
        // The first alert only notes its slot, and the change is made when that slot comes round
        // again. With 4 slots that is four alerts later. In burst mode alert_slot is always 8, so
        // the next alert does it.
        sc->sc_slot_update = 2;
        sc->sc_slot_update_slot = alert_slot;
    } else if (sc->sc_slot_update == 2 && sc->sc_slot_update_slot == alert_slot) {
        kel_setslottime(sc);
    }
    // Once per beacon cycle: on each alert in burst mode, and at slot 0 in staggered mode.
    if (alert_slot == kStaggeredSlotsMax || alert_slot == 0)
        flip_antenna(sc);
    // Tested this late so that the slot-time and antenna steps above run even when no beacon is
    // due.
    if (!first)
        return;
    // A queue that fails to stop is only logged, and the new beacon is started all the same.
    if (!edma(sc) && !kh->kh_stop_tx_dma(kh, sc->sc_bhalq, 0))
        kel_debug_print(sc, KEL_DBG_BEACON, "%s: beacon queue %u did not stop?\n", __func__, sc->sc_bhalq);
    kel_pktlog_note_tx(sc, first, first, nullptr, false);
    kel_pktlog_note_tx(sc, first, first, nullptr, true);
    // Handing over the first descriptor is enough, as the others follow through their links.
    kh->kh_set_tx_dp(kh, sc->sc_bhalq, first->bf_daddr);
    kh->kh_start_tx_dma(kh, sc->sc_bhalq);
    sc->sc_bcn_stats[KEL_BCN_STAT_QUEUED] += nbeacons;
}
