// Receive on chips without enhanced DMA: the descriptor ring the chip fills
// in order with its held descriptor, receive buffers and their free list,
// start, stop and flush, the receive and multicast filters, and the bottom
// half that checks each completed descriptor and hands good frames to the
// per-frame processing.
#include <cstring>

#include "lmac/kel_dev_core.h"
#include "lmac/kel_passthru.h"

namespace {

// Moves receive records around a loop: kel_rx_buf_link chains a record to the chip, kel_rx_tasklet
// picks it up once completed, and kel_rx_requeue brings it back when its buffer is returned. Two
// bf_status flags steer the loop: KEL_RXBUF_STALE marks the one completed record kept on sc_rxbuf
// as the held one, and KEL_RXBUF_FREE_PENDING marks a held record whose buffer may already be used
// again. sc_rxbuflock covers the list, the flags and sc_rxlink; sc_txrx_lock is taken inside it
// and orders the chaining against a reset. Records reach the chip only while sc_rx_started is at
// least 1 and no reset holds the device.
constexpr uint32_t kProcInProgress = 15;
constexpr uint32_t kApStopWaitUs = 3000;
constexpr uint32_t kMapRetries = 3;
constexpr uint8_t kMonitorPass = 0x59;          // CRC, decryption, MIC, 0x40
constexpr uint8_t kMonitorPassPhy = 0x5B;       // and PHY errors
// Bits 0x08, 0x10 and 0x40 are absent from this mask, so a frame whose only fault is decryption or
// MIC still goes up, with its indication flag set.
constexpr uint8_t kDropOutsideMonitor = 0xA7;   // CRC, PHY, FIFO, 0x20, 0x80
constexpr uint32_t kNetifPromisc = 0x2;
constexpr uint32_t kNetifAllMulti = 0x4;
constexpr uint32_t kNetifNoBeacons = 0x8;
constexpr uint32_t kPhyErrFilterBits = KEL_RX_FILTER_PHYERR | KEL_RX_FILTER_PHYRADAR;
constexpr uint8_t kFcTypeMask = 0x0C;
constexpr uint8_t kFcTypeCtl = 0x04;

bool monitor(kel_dev* sc) { return sc->sc_opmode == HAL_M_MONITOR; }
bool monitor_filter(kel_dev* sc) { return (sc->sc_rx_monitor_flags & 1) != 0; }

uint32_t netif_flags(kel_dev* sc)
{
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    return (cb && cb->get_netif_flags) ? cb->get_netif_flags(sc->sc_ieee) : 0;
}

// Virtual address of the descriptor a link word names, null outside the pool.
void* next_desc(kel_dev* sc, kel_buf* bf)
{
    // Word 0 of a descriptor is the bus address of the next one, 0 at the end of the chain. The
    // lower bound is tested before the subtraction because that is unsigned. With a pool at 0x1000
    // of length 0x400, link 0x1080 gives offset 0x80, while 0x1400 gives 0x400 and is refused.
    const uint32_t link = ((uint32_t*)bf->bf_desc)[0];
    const kel_descdma* dd = &sc->sc_rxdma;
    if (!link || link < dd->dd_desc_paddr || link - dd->dd_desc_paddr >= dd->dd_desc_len)
        return nullptr;
    return (uint8_t*)dd->dd_desc + (link - dd->dd_desc_paddr);
}

// Appends at the tail, so records get new buffers in the order they lost them. On an empty list
// both ends become bf.
void slist_push(kel_buf_slist* l, kel_buf* bf)
{
    bf->bf_next = nullptr;
    if (l->last)
        l->last->bf_next = bf;
    else
        l->first = bf;
    l->last = bf;
}

// The previous held record stops being held; bf becomes the held one. The
// caller holds sc_rxbuflock.
void hold(kel_dev* sc, kel_buf** held, kel_buf* bf)
{
    // The held record stays on the list because sc_rxlink may still point at its link word, which
    // kel_rx_buf_link would clear on reuse. Once a successor has completed, it can go. With A held
    // and B completing on a list A, B, C, A is taken off and B becomes held; if A was already
    // returned, it is relinked at the tail, giving B, C, A. If A is neither returned nor without a
    // buffer, it is on no list until kel_rx_requeue sees STALE clear and inserts it.
    kel_buf* h = *held;
    if (h) {
        RemoveEntryList(&h->bf_list);
        h->bf_status &= ~KEL_RXBUF_STALE;
        if (!h->bf_mpdu) {
            slist_push(&sc->sc_rxfreebuf, h);  // the refill gives it a buffer
        } else if (h->bf_status & KEL_RXBUF_FREE_PENDING) {
            InsertTailList(&sc->sc_rxbuf, &h->bf_list);
            kel_rx_buf_link(sc, h, true);
        }
    }
    bf->bf_status |= KEL_RXBUF_STALE;
    *held = bf;
}

// Counts an errored frame and sets its indication flags; false when the
// frame goes no further. The caller holds sc_rxbuflock.
bool rx_error_filter(kel_dev* sc, kel_buf* bf, kel_rx_status* rs, uint32_t result, const uint8_t* hdr,
                     kel_rx_ind* ind)
{
    kel_dev_mode_stats* ms = kel_mode_stats(sc);
    // Done on the last subframe of an aggregate only, using the address kept from an earlier good
    // frame, since the header of this one may be damaged.
    if (rs->rs_isaggr && !rs->rs_more_aggr)
        kel_cfend_check(sc, rs, result, bf, sc->sc_rx_lastaddr);
    kel_rx_count_errors(sc, rs, ind);
    if (rs->rs_status & KEL_RXERR_PHY) {
        uint64_t tsf = sc->sc_hal->kh_get_tsf64(sc->sc_hal);
        kel_rx_spectral(sc, bf, rs, tsf);
        // PHY errors end here except in monitor mode with the monitor filter bit clear; spectral
        // processing has had its look by then.
        if (!(monitor(sc) && !monitor_filter(sc)))
            return false;
    }
    if (rs->rs_status & KEL_RXERR_DECRYPT) {
        ms->counters[KEL_MS_RX_DECRYPT]++;
        ind->ri_flags |= KEL_RI_DECRYPTERR;
    } else if (rs->rs_status & KEL_RXERR_MIC) {
        // A MIC error on a control frame is not taken as real: the status bit is cleared, so the
        // frame is counted under other errors and carries no MIC flag. The length test comes first
        // because hdr[0] is read.
        if (rs->rs_datalen >= 1 && (hdr[0] & kFcTypeMask) == kFcTypeCtl) {
            ms->counters[KEL_MS_RX_OTHER]++;
            rs->rs_status &= ~KEL_RXERR_MIC;
        } else {
            ms->counters[KEL_MS_RX_MIC]++;
            ind->ri_flags |= KEL_RI_MICERR;
        }
    } else {
        ms->counters[KEL_MS_RX_OTHER]++;
    }
    if (monitor(sc)) {
        const uint8_t pass = monitor_filter(sc) ? kMonitorPass : kMonitorPassPhy;
        // Every remaining error bit must be in the pass mask. Status 0x09 passes with 0x59, as
        // both bits are in it; 0x0D fails because of 0x04.
        return (rs->rs_status & ~pass) == 0;
    }
    if (rs->rs_status & kDropOutsideMonitor)
        return false;
    if (rs->rs_status & KEL_RXERR_HW)
        ind->ri_flags |= KEL_RI_HW;
    return true;
}

// Refills records waiting for a packet buffer; append: put them on sc_rxbuf
// directly (enhanced DMA, the caller holds sc_rxbuflock) instead of
// returning them through kel_rx_requeue.
void refill_free_list(kel_dev* sc, bool append)
{
    // A record is only looked at here and is unlinked after its buffer is allocated and mapped, so
    // a failure leaves it at the head for the next refill.
    uint32_t fed = 0;
    while (kel_buf* bf = sc->sc_rxfreebuf.first) {
        wbuf* buf = OsAllocRxWbuf(sc, sc->sc_rxbufsize);
        if (!buf) {
            kel_debug_print(sc, KEL_DBG_ALWAYS, "%s[%d] --- Could not allocate Mbuf - try again later \n", __func__,
                            __LINE__);
            break;
        }
        uint32_t bus = 0;
        // Bus address 0 means the mapping failed; it is tried three times in all before the buffer
        // is given back.
        for (uint32_t tries = 0; tries < kMapRetries && !bus; tries++) {
            bus = wbuf_map_single(sc->sc_osdev, buf, 1, nullptr);
            if (!bus)
                kel_debug_print(sc, KEL_DBG_ALWAYS, "%s[%d]: Could not map mbuf into physical memory. Retrying.\n",
                                __func__, __LINE__);
        }
        if (!bus) {
            MpWbufComplete(sc->sc_osdev, buf);  // retries spent: the record waits for the next refill
            break;
        }
        // The record and the buffer point at each other: the first pointer in the buffer's context
        // leads back to bf, which is how a returned buffer finds its record.
        bf->bf_mpdu = buf;
        bf->bf_buf_addr[0] = bus;
        *(kel_buf**)buf->context = bf;
        // Unlinked before it is handed on, since from then on the record belongs to the receive
        // list. Taking the last record must also clear the tail, or the next slist_push would
        // append behind a record that has left.
        sc->sc_rxfreebuf.first = bf->bf_next;
        if (!sc->sc_rxfreebuf.first)
            sc->sc_rxfreebuf.last = nullptr;
        bf->bf_next = nullptr;
        if (append)
            InsertTailList(&sc->sc_rxbuf, &bf->bf_list);
        else
            kel_rx_requeue(sc, buf);
        fed++;
    }
    kel_debug_print(sc, KEL_DBG_ALWAYS, "---- %s[%d] ---- Fed back %d buffers to HW Q ---\n", __func__, __LINE__,
                    fed);
}

}  // namespace

// Valid only for buffers whose context was filled with their record, as kel_rx_init and the refill
// do; no check is made.
kel_buf* kel_rx_buf_of(wbuf* buf) { return *(kel_buf**)buf->context; }

// The causes are tested independently, so a frame with both CRC and FIFO errors raises both
// counters but the total only once. The PHY code is cut to five bits to stay within 32 counters:
// 0x25 is counted at index 5.
void kel_rx_count_errors(kel_dev* sc, const kel_rx_status* rs, kel_rx_ind* ind)
{
    kel_dev_mode_stats* ms = kel_mode_stats(sc);
    ms->counters[KEL_MS_RX_ERRORS]++;
    if (rs->rs_status & KEL_RXERR_CRC) {
        ms->counters[KEL_MS_RX_CRC]++;
        ind->ri_flags |= KEL_RI_CRCERR;
    }
    if (rs->rs_status & KEL_RXERR_FIFO)
        ms->counters[KEL_MS_RX_FIFO]++;
    if (rs->rs_status & KEL_RXERR_PHY) {
        ms->counters[KEL_MS_RX_PHY]++;
        ms->counters[KEL_MS_RX_PHY_CODES + (rs->rs_phyer & 0x1F)]++;
    }
}

// Does nothing when the buffer has no method for it, and the caller is not told.
void wbuf_set_pktlen(wbuf* buf, uint16_t len)
{
    if (buf->methods && buf->methods->set_pktlen)
        buf->methods->set_pktlen(buf, len);
}

uint32_t wbuf_map_single(void* osdev, wbuf* buf, uint32_t direction, void* context)
{
    return wbuf_call_dma_map(osdev, buf, direction, context);
}

// A null lock ends the call before the filter runs. The filter is asked before the lock is taken,
// so frames it refuses never contend for it.
void kel_rx_spectral(kel_dev* sc, kel_buf* bf, kel_rx_status* rs, uint64_t tsf)
{
    kdl_os_spinlock* lock = kel_spectral_lock(sc);
    if (!lock || !kel_spectral_phyerr_filter(sc, bf, rs))
        return;
    kdl_os_spin_lock(lock);
    kel_process_spectraldata(sc, bf, rs, tsf);
    os_spin_unlock(lock);
}

// Builds the filter from the operating mode, the interface flags and the station and access point
// counts. It also switches hardware beacon processing on or off, so a call has an effect even if
// the result is not written to the chip.
uint32_t kel_calc_rx_filter(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    const bool scanning = (kel_dev_flags(sc) & KEL_F_SCANNING) != 0;
    // The PHY error bits are carried over from what the chip has now, because nothing here decides
    // them; the rest is rebuilt on each call.
    uint32_t rfilt = (kh->kh_get_rx_filter(kh) & kPhyErrFilterBits) | KEL_RX_FILTER_UCAST | KEL_RX_FILTER_MCAST |
                     KEL_RX_FILTER_BCAST;
    // Probe requests are left out only for a station with no access point interface beside it and
    // no scan running.
    if (!(sc->sc_opmode == HAL_M_STA && sc->sc_napvaps == 0 && !scanning))
        rfilt |= KEL_RX_FILTER_PROBEREQ;
    uint32_t netif = 0;
    if (sc->sc_opmode != HAL_M_HOSTAP) {
        netif = netif_flags(sc);
        if (netif & kNetifPromisc)
            rfilt |= KEL_RX_FILTER_PROM;
        if (sc->sc_opmode == HAL_M_MONITOR) {
            rfilt |= KEL_RX_FILTER_PROM;
            rfilt &= ~KEL_RX_FILTER_UCAST;
        }
    }
    const bool beacons = (sc->sc_opmode == HAL_M_STA && !(netif & kNetifNoBeacons)) ||
                         sc->sc_opmode == HAL_M_IBSS || (kel_dev_flags(sc) & KEL_F_NO_STA_BEACONS) || scanning;
    if (beacons) {
        // With two or more interfaces, say one station and one access point (1 + 1 > 1), beacons
        // of different networks matter, so the plain beacon bit is used. Only a lone interface
        // outside IBSS and scanning can leave beacons to the hardware.
        if (sc->sc_opmode == HAL_M_IBSS || scanning || sc->sc_nstavaps + sc->sc_napvaps > 1) {
            rfilt |= KEL_RX_FILTER_BEACON;
        } else if (kel_get_hwbeaconproc_active(sc)) {
            rfilt &= ~(KEL_RX_FILTER_BEACON | KEL_RX_FILTER_MYBEACON);
            rfilt |= KEL_RX_FILTER_HWBEACON;
        } else {
            rfilt &= ~KEL_RX_FILTER_MYBEACON;
            rfilt |= KEL_RX_FILTER_BEACON;
        }
    }
    // Follows the bit just chosen, so the processing and the filter agree; the off call also
    // covers the case where no beacons are wanted.
    if (rfilt & KEL_RX_FILTER_HWBEACON)
        kel_hwbeaconproc_on(sc);
    else
        kel_hwbeaconproc_off(sc);
    if (sc->sc_opmode == HAL_M_HOSTAP || sc->sc_napvaps) {
        rfilt &= ~KEL_RX_FILTER_MYBEACON;
        rfilt |= KEL_RX_FILTER_PSPOLL | KEL_RX_FILTER_BEACON;
    }
    if (sc->sc_nstavaps > 1)
        rfilt |= KEL_RX_FILTER_MCAST_BCAST_ALL;
    return rfilt;
}

// Writes the receive filter, addresses and multicast filter between a wakeup and its restore,
// which must stay paired. kel_startrecv relies on it because kel_stoprecv leaves the receive
// filter at 0.
void kel_opmode_init(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    kel_ps_wakeup(sc);
    const uint32_t rfilt = kel_calc_rx_filter(sc);
    kh->kh_set_rx_filter(kh, rfilt);
    if (kel_dev_flags(sc) & KEL_F_BSSID_MASK)
        kh->kh_set_bss_id_mask(kh, sc->sc_bssidmask);
    kh->kh_set_pcu_config(kh);
    kh->kh_set_mac_address(kh, sc->sc_myaddr);
    // All ones is kept for the all-multicast case. Otherwise both words start at zero for the
    // callback to fill, and stay zero if there is no callback.
    uint32_t mfilt[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    if (!(netif_flags(sc) & kNetifAllMulti)) {
        mfilt[0] = mfilt[1] = 0;
        const kel_dev_callbacks* cb = sc->sc_ieee_ops;
        if (cb && cb->get_mcast_filter)
            cb->get_mcast_filter(sc->sc_ieee, mfilt);
    }
    kh->kh_set_multicast_filter(kh, mfilt[0], mfilt[1]);
    kel_debug_print(sc, KEL_DBG_STATE, "%s: RX filter 0x%x, MC filter %08x:%08x\n", __func__, rfilt, mfilt[0],
                    mfilt[1]);
    kel_ps_restore(sc);
}

NTSTATUS kel_rx_init(kel_dev* sc, uint32_t nbufs)
{
    NTSTATUS status;
    // Locks and lists are set up before anything can fail, because the failure path runs
    // kel_rx_cleanup, which walks the list and destroys the locks.
    kdl_os_spin_lock_init(&sc->sc_rxflushlock);
    kdl_os_spin_lock_init(&sc->sc_rxbuflock);
    sc->sc_rx_flush_guard = 0;
    sc->sc_rxbufsize = KEL_RX_BUF_SIZE;
    sc->sc_rxfreebuf.first = sc->sc_rxfreebuf.last = nullptr;
    InitializeListHead(&sc->sc_rxbuf);
    kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: cachelsz %u rxbufsize %u\n", __func__, sc->sc_cachelsz, sc->sc_rxbufsize);

    status = kel_descdma_setup(sc, &sc->sc_rxdma, &sc->sc_rxbuf, "rx", nbufs, 1, false, KEL_MAX_TX_SEGS);
    if (status != STATUS_SUCCESS) {
        kel_assert_noop("failed to allocate rx descriptors: %d\n", status);
        goto fail;
    }
    sc->sc_rxnbufs = nbufs;
    for (LIST_ENTRY* e = sc->sc_rxbuf.Flink; e != &sc->sc_rxbuf; e = e->Flink) {
        kel_buf* bf = kel_buf_of(e);
        wbuf* buf = OsAllocRxWbuf(sc, sc->sc_rxbufsize);
        if (!buf) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto fail;
        }
        // Stored before the mapping is tried, so that a failed mapping still leaves the buffer
        // where kel_rx_cleanup finds and releases it. Records not reached yet have no buffer and
        // are skipped there.
        bf->bf_mpdu = buf;
        *(kel_buf**)buf->context = bf;
        bf->bf_buf_addr[0] = wbuf_map_single(sc->sc_osdev, buf, 1, nullptr);
        if (!bf->bf_buf_addr[0]) {
            // A buffer the chip cannot reach is never handed to it.
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto fail;
        }
    }
    sc->sc_rxlink = nullptr;
    return STATUS_SUCCESS;

fail:
    kel_rx_cleanup(sc);
    return status;
}

// Releases the buffers of records on sc_rxbuf, then the descriptors. The buffers must go first, as
// the walk reads the records. Records on sc_rxfreebuf have no buffer, so emptying that list is
// enough.
void kel_rx_cleanup(kel_dev* sc)
{
    if (sc->sc_rxbuf.Flink) {
        for (LIST_ENTRY* e = sc->sc_rxbuf.Flink; e != &sc->sc_rxbuf; e = e->Flink) {
            kel_buf* bf = kel_buf_of(e);
            if (bf->bf_mpdu) {
                MpWbufComplete(sc->sc_osdev, bf->bf_mpdu);
                bf->bf_mpdu = nullptr;
            }
        }
    }
    if (sc->sc_rxdma.dd_desc_len)
        kel_descdma_cleanup(sc, &sc->sc_rxdma, &sc->sc_rxbuf);
    sc->sc_rxfreebuf.first = sc->sc_rxfreebuf.last = nullptr;
    kdl_os_spin_lock_destroy(&sc->sc_rxflushlock);
    kdl_os_spin_lock_destroy(&sc->sc_rxbuflock);
}

// Prepares a record's descriptor and appends it to the chip's chain. The callers here hold
// sc_rxbuflock, which keeps sc_rxlink and the list in step, and bf_mpdu must be set because its
// start and size are read. Clearing bf_status also ends any STALE or FREE_PENDING mark.
void kel_rx_buf_link(kel_dev* sc, kel_buf* bf, bool rxenable)
{
    kel_hal* kh = sc->sc_hal;
    bf->bf_status = 0;
    kdl_os_spin_lock(&sc->sc_txrx_lock);
    uint32_t* ds = (uint32_t*)bf->bf_desc;
    ds[0] = 0;
    ds[1] = bf->bf_buf_addr[0];
    bf->bf_vdata = bf->bf_mpdu->buf_start;
    kh->kh_setup_rx_desc(kh, ds, bf->bf_mpdu->buf_size, 0);
    // Tested under sc_txrx_lock, the lock a reset holds while raising sc_hold_reset. So either the
    // hold is seen here, or the count raised below is seen by kel_reset_wait_tx_rx_finished, which
    // waits for it to reach zero.
    if (ReadAcquire(&sc->sc_hold_reset) || sc->sc_rx_started < 1) {
        os_spin_unlock(&sc->sc_txrx_lock);
        return;  // linked at the next start
    }
    InterlockedIncrement(&sc->sc_rx_return_cnt);
    os_spin_unlock(&sc->sc_txrx_lock);
    // With a chain present, the previous descriptor's link word is made to point here; without
    // one, the chip gets the address directly. That is why sc_rxlink has to be null whenever the
    // chain is broken.
    if (sc->sc_rxlink)
        *sc->sc_rxlink = bf->bf_daddr;
    else
        kh->kh_set_rx_dp(kh, bf->bf_daddr, 0);
    sc->sc_rxlink = &ds[0];
    if (rxenable && !sc->sc_in_reset)
        kh->kh_enable_receive(kh);
    // Lowered without sc_txrx_lock on purpose: the reset waits for zero while holding that lock,
    // so taking it here would deadlock.
    InterlockedDecrement(&sc->sc_rx_return_cnt);
}

void kel_rx_requeue(kel_dev* sc, wbuf* buf)
{
    if (kel_dev_flags3(sc) & KEL_F3_EDMA) {
        kel_rx_edma_requeue(sc, buf);
        return;
    }
    kel_buf* bf = kel_rx_buf_of(buf);
    kdl_os_spin_lock(&sc->sc_rxbuflock);
    // The held record is still on sc_rxbuf, and inserting it twice would corrupt the list. It is
    // only marked, and hold or the empty-chain case in kel_rx_tasklet puts it back later.
    if (bf->bf_status & KEL_RXBUF_STALE) {
        bf->bf_status |= KEL_RXBUF_FREE_PENDING;
    } else {
        InsertTailList(&sc->sc_rxbuf, &bf->bf_list);
        kel_rx_buf_link(sc, bf, true);
    }
    os_spin_unlock(&sc->sc_rxbuflock);
}

// Must be called without sc_rxbuflock, since kel_rx_requeue takes it for each buffer.
void kel_allocRxbufsForFreeList(kel_dev* sc) { refill_free_list(sc, false); }

void kel_edmaAllocRxbufsForFreeList(kel_dev* sc)
{
    kdl_os_spin_lock(&sc->sc_rxbuflock);
    refill_free_list(sc, true);
    os_spin_unlock(&sc->sc_rxbuflock);
}

// For callers already holding sc_rxbuflock; the variant above would deadlock on it.
void kel_edma_refill_locked(kel_dev* sc) { refill_free_list(sc, true); }

NTSTATUS kel_startrecv(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    if (kel_dev_flags3(sc) & KEL_F3_PROXYSTA)
        kh->kh_set_proxy_sta(kh, true);
    if (kel_dev_flags3(sc) & KEL_F3_EDMA)
        return kel_edma_startrecv(sc);
    kel_rb_rx_event(sc);
    // Done before the lock, which the refill takes itself. On a first start sc_rx_started is still
    // 0, so the refilled records only join sc_rxbuf and are chained by the walk below.
    if (sc->sc_rxfreebuf.first)
        kel_allocRxbufsForFreeList(sc);

    kdl_os_spin_lock(&sc->sc_rxbuflock);
    // Only the step from 0 to 1 starts the chip, but ignored calls still count. Two starts give 1
    // and 2, so the first stop (back to 1) is ignored and the second (0) takes effect.
    LONG count = InterlockedIncrement(&sc->sc_rx_started);
    if (count != 1) {
        kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: Warning: Multiple Rx starts or stops; count=%d. Ignored this one!\n",
                        __func__, (int)count);
        os_spin_unlock(&sc->sc_rxbuflock);
        return STATUS_SUCCESS;
    }
    sc->sc_rxlink = nullptr;
    LIST_ENTRY* e = sc->sc_rxbuf.Flink;
    while (e != &sc->sc_rxbuf) {
        kel_buf* bf = kel_buf_of(e);
        // Advanced before the body, because the record may be taken off the list there.
        e = e->Flink;
        const bool last = e == &sc->sc_rxbuf;
        if (bf->bf_status & KEL_RXBUF_STALE) {
            bf->bf_status &= ~KEL_RXBUF_STALE;
            if (!(bf->bf_status & KEL_RXBUF_FREE_PENDING)) {
                // Still with the protocol layer: no longer held, so its
                // return puts it back on the ring instead of losing it.
                RemoveEntryList(&bf->bf_list);
                continue;
            }
        }
        // Receive is enabled only with the last record, when the whole chain stands. If that
        // record was skipped above, the enable after the loop does it.
        kel_rx_buf_link(sc, bf, last);
    }
    // The list is empty when all records are away. Then sc_rxlink is still null, so the first
    // buffer returned sets the chip's address and enables receive through kel_rx_buf_link.
    if (kel_buf* first = kel_list_first(&sc->sc_rxbuf)) {
        kdl_os_spin_lock(&sc->sc_txrx_lock);
        kh->kh_set_rx_dp(kh, first->bf_daddr, 0);
        kh->kh_enable_receive(kh);
        os_spin_unlock(&sc->sc_txrx_lock);
    }
    os_spin_unlock(&sc->sc_rxbuflock);
    kel_opmode_init(sc);
    kh->kh_start_pcu_receive(kh, (kel_dev_flags(sc) & KEL_F_SCANNING) != 0);
    return STATUS_SUCCESS;
}

// Returns 1 when the DMA stopped, and also when the device is removed or the stop is ignored
// because other starts are outstanding; 0 means the DMA did not stop in time.
uint32_t kel_stoprecv(kel_dev* sc, uint32_t timeout_us)
{
    kel_hal* kh = sc->sc_hal;
    if (kel_dev_flags3(sc) & KEL_F3_EDMA)
        return kel_edma_stoprecv(sc, timeout_us);
    if (kel_dev_flags3(sc) & KEL_F3_REMOVED)
        return 1;
    kdl_os_spin_lock(&sc->sc_rxbuflock);
    LONG count = InterlockedDecrement(&sc->sc_rx_started);
    os_spin_unlock(&sc->sc_rxbuflock);
    if (count != 0) {
        kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: Warning: Multiple Rx starts or stops; count=%d. Ignored this one!\n",
                        __func__, (int)count);
        return 1;
    }
    // Reception and the filter are shut before the DMA, so no new frames feed the engine while it
    // is being stopped.
    kh->kh_stop_pcu_receive(kh);
    kh->kh_set_rx_filter(kh, 0);
    uint32_t result = kh->kh_stop_dma_receive(kh, timeout_us) ? 1 : 0;
    if (sc->sc_opmode == HAL_M_HOSTAP)
        OS_DELAY(kApStopWaitUs);
    // Delivers frames completed before the stop. The start count is already 0, so records returned
    // meanwhile stay on the list without being chained to the chip. The pass ends at once if a
    // flush is running.
    kel_rx_tasklet(sc, KEL_RX_FLUSH_DELIVER);
    return result;
}

// Drops what has completed. While the guard is set, delivering passes of kel_rx_tasklet end at
// their next round, so the two do not compete for frames.
void kel_flushrecv(kel_dev* sc)
{
    if (InterlockedCompareExchange(&sc->sc_rx_flush_guard, 1, 0) != 0)
        return;  // a flush is already running
    if (kel_dev_flags3(sc) & KEL_F3_EDMA)
        kel_rx_edma_tasklet(sc, KEL_RX_FLUSH_DISCARD);
    else
        kel_rx_tasklet(sc, KEL_RX_FLUSH_DISCARD);
    if (InterlockedCompareExchange(&sc->sc_rx_flush_guard, 0, 1) != 1)
        kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: flush is not protected.\n", __func__);
}

// Handles one completed record per round and takes sc_rxbuflock anew each time. A round ends by
// delivering the frame or by marking the record FREE_PENDING, since a dropped frame's buffer will
// not come back through kel_rx_requeue.
uint32_t kel_rx_tasklet(kel_dev* sc, uint32_t flush)
{
    kel_hal* kh = sc->sc_hal;
    int chainmask_changed = 0;
    for (;;) {
        if (sc->sc_rx_flush_guard && flush == KEL_RX_FLUSH_DELIVER)
            break;
        kdl_os_spin_lock(&sc->sc_rxbuflock);
        kel_buf* bf = kel_list_first(&sc->sc_rxbuf);
        if (!bf) {
            // The chain is gone, so the next record linked must be given to the chip by address.
            sc->sc_rxlink = nullptr;
            os_spin_unlock(&sc->sc_rxbuflock);
            break;
        }
        kel_buf* held = nullptr;
        if (bf->bf_status & KEL_RXBUF_STALE) {
            held = bf;
            bf = kel_list_next(&sc->sc_rxbuf, bf);
            // Only the held record is left, so it stops being held and the chain starts afresh. If
            // its buffer has come back it is relinked at once; if not, kel_rx_requeue does so on
            // return, as STALE is now clear.
            if (!bf) {
                RemoveEntryList(&held->bf_list);
                held->bf_status &= ~KEL_RXBUF_STALE;
                sc->sc_rxlink = nullptr;
                if (held->bf_status & KEL_RXBUF_FREE_PENDING) {
                    InsertTailList(&sc->sc_rxbuf, &held->bf_list);
                    kel_rx_buf_link(sc, held, true);
                }
                os_spin_unlock(&sc->sc_rxbuflock);
                break;
            }
        }
        kel_rx_status* rs = &bf->bf_rx_status;
        uint32_t result = kh->kh_proc_rx_desc(kh, bf->bf_desc, bf->bf_daddr, next_desc(sc, bf), 0, rs);
        if (result == kProcInProgress) {
            // The chip may have moved past a descriptor it never completed.
            kel_buf* nbf = kel_list_next(&sc->sc_rxbuf, bf);
            if (!nbf || kh->kh_proc_rx_desc(kh, nbf->bf_desc, nbf->bf_daddr, next_desc(sc, nbf), 0,
                                            &nbf->bf_rx_status) == kProcInProgress) {
                os_spin_unlock(&sc->sc_rxbuflock);
                break;
            }
            // Read again once the following descriptor is known to be complete, so that rs does
            // not keep the outcome of the earlier, unfinished read.
            result = kh->kh_proc_rx_desc(kh, bf->bf_desc, bf->bf_daddr, next_desc(sc, bf), 0, rs);
        }
        bf->bf_status |= KEL_RXBUF_DONE;
        bf->bf_status &= ~KEL_RXBUF_SEEN;
        // A corrupt or bufferless record also becomes the held one, so the
        // walk moves past it.
        if (rs->rs_status & KEL_RXERR_INCOMPLETE) {
            sc->sc_stats.ast_rx_corrupt++;
            hold(sc, &held, bf);
            bf->bf_status |= KEL_RXBUF_FREE_PENDING;
            os_spin_unlock(&sc->sc_rxbuflock);
            continue;
        }
        if (!bf->bf_mpdu) {
            kel_debug_print(sc, KEL_DBG_ALWAYS, "no mpdu (%s)\n", __func__);
            // Not marked FREE_PENDING: without a buffer, the next hold moves the record to
            // sc_rxfreebuf for a refill.
            hold(sc, &held, bf);
            os_spin_unlock(&sc->sc_rxbuflock);
            continue;
        }
        hold(sc, &held, bf);
        if (flush == KEL_RX_FLUSH_DISCARD) {
            bf->bf_status |= KEL_RXBUF_FREE_PENDING;
            os_spin_unlock(&sc->sc_rxbuflock);
            continue;
        }

        wbuf* buf = bf->bf_mpdu;
        uint8_t* hdr = buf->buf_start;
        // An impossible length becomes 0 here, so the header reads below, which all test datalen,
        // are skipped until the length check drops the frame.
        const uint32_t datalen = rs->rs_datalen <= sc->sc_rxbufsize ? rs->rs_datalen : 0;
        kel_rx_ind ind;
        std::memset(&ind, 0, sizeof ind);
        // Every completed frame, errored ones too: the log counts the bad.
        kel_pktlog_note_rx(sc, bf->bf_desc, rs, hdr, datalen);
        if (rs->rs_status == 0) {
            bf->bf_status |= KEL_RXBUF_SEEN;
            const uint8_t fc1 = datalen >= 2 ? hdr[1] : 0;
            const kel_dev_callbacks* cb = sc->sc_ieee_ops;
            // The low two bits are To DS and From DS of the 802.11 header. Each length test covers
            // just the bytes used: 4 + 6 = 10 for address 1, 10 + 6 = 16 for address 2, and 24 + 6
            // = 30 for a four-address header.
            if ((fc1 & 3) == 3) {
                if (datalen >= 30 && cb && cb->rx_wds_notify)
                    cb->rx_wds_notify(sc->sc_ieee, hdr, sc->sc_rx_lastaddr);
            } else if (fc1 & 2) {
                if (datalen >= 16)
                    std::memcpy(sc->sc_rx_lastaddr, hdr + 10, 6);
            } else if (datalen >= 10) {
                std::memcpy(sc->sc_rx_lastaddr, hdr + 4, 6);
            }
            // Called with sc_rxbuflock held, so the hook must not return a buffer through
            // kel_rx_requeue.
            if (flush != KEL_RX_FLUSH_DISCARD && datalen && cb && cb->rx_frame_hook)
                cb->rx_frame_hook(sc->sc_ieee, hdr, rs->rs_keyix, 0);
        } else if (!rx_error_filter(sc, bf, rs, result, hdr, &ind)) {
            bf->bf_status |= KEL_RXBUF_FREE_PENDING;
            os_spin_unlock(&sc->sc_rxbuflock);
            continue;
        }
        // A length the buffer cannot hold is a corrupt descriptor, also in monitor mode.
        if (rs->rs_datalen == 0 || rs->rs_datalen > sc->sc_rxbufsize) {
            sc->sc_stats.ast_rx_corrupt++;
            if (!monitor(sc))
                kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: Incorrect frame length %d due to rx ds status corruption\n",
                                __func__, rs->rs_datalen);
            bf->bf_status |= KEL_RXBUF_FREE_PENDING;
            os_spin_unlock(&sc->sc_rxbuflock);
            continue;
        }
        // The frame goes on in the next descriptor. Pieces are not joined here, so outside monitor
        // mode this one is counted and dropped.
        if (rs->rs_more && !monitor(sc)) {
            kel_mode_stats(sc)->counters[KEL_MS_RX_SPANNED]++;
            bf->bf_status |= KEL_RXBUF_FREE_PENDING;
            os_spin_unlock(&sc->sc_rxbuflock);
            continue;
        }
        wbuf_set_pktlen(buf, rs->rs_datalen);
        // Released before the frame is handed up, so that a kel_rx_requeue made during the call
        // can take the lock. The record is held but not FREE_PENDING, so it is not reused before
        // its buffer returns.
        os_spin_unlock(&sc->sc_rxbuflock);
        kel_rx_indicate_frame(sc, bf, rs, hdr[0], &ind, &chainmask_changed);
    }
    // Asked for once after the loop, however many frames changed the mask, and with no lock held.
    if (chainmask_changed) {
        kel_debug_print(sc, KEL_DBG_ALWAYS, "Reset rx chain mask. Do internal reset. (%s)\n", __func__);
        OsRequestReset(sc);
    }
    return 0;
}
