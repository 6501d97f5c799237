// Receive on enhanced-DMA chips: two hardware FIFOs of bare buffer
// addresses (high and low priority), the chip writing a status block at the
// front of each buffer. Completed buffers leave a FIFO at interrupt time for
// a software queue; the bottom half checks and indicates them.
#include <cstring>

#include "kdl/os/win_nwf/mp_services.h"
#include "lmac/kel_dev_core.h"

namespace {

constexpr uint32_t kProcBadTag = 12;
constexpr uint32_t kProcInProgress = 15;
constexpr uint32_t kCapEdma = 75;
constexpr uint32_t kCapFifoDepth = 80;
constexpr uint32_t kCapRxBufSize = 81;
constexpr uint32_t kCapEdmaIndicate = 104;
constexpr uint32_t kMaxFifoSlots = 128;            // 8-bit indices and depth
// Status bits that stop a frame from being indicated. The two masks differ in bit 0 alone, so a
// frame whose rs_status is 0x01 is dropped outside monitor mode and passed on in monitor mode.
constexpr uint8_t kDropOutsideMonitor = 0xA7;
constexpr uint8_t kDropInMonitor = 0xA6;
// End-of-list and overrun are in both masks, so either one makes kel_rx_edma_intr harvest both
// FIFOs.
constexpr uint32_t kRxIntrHp = KEL_INT_RX | KEL_INT_RXEOL | KEL_INT_RXORN;
constexpr uint32_t kRxIntrLp = KEL_INT_RXHP | KEL_INT_RXEOL | KEL_INT_RXORN;

bool monitor(kel_dev* sc) { return sc->sc_opmode == HAL_M_MONITOR; }

kdl_mem_handle* mem_of(kel_dev* sc) { return sc->sc_osdev ? sc->sc_osdev->MemoryHandle : nullptr; }

// Works because kel_rx_fifo_setup accepts only powers of two: with 16 slots the mask is 15, and
// index 15 + 1 wraps to 0.
uint32_t fifo_mask(const kel_rx_fifo* f) { return f->rxfifohwsize - 1; }

struct dequeue_args {
    kel_rx_fifo* fifo;
    kel_buf* bf;
};

// Runs through kel_sync_with_intr because kel_rx_intr appends to the same list at interrupt time.
// An empty list is reported as a null bf.
BOOLEAN kel_rx_fifo_dequeue_sync(NDIS_HANDLE context)
{
    dequeue_args* a = (dequeue_args*)context;
    a->bf = IsListEmpty(&a->fifo->rxqueue) ? nullptr : kel_buf_of(RemoveHeadList(&a->fifo->rxqueue));
    return TRUE;
}

struct requeue_args {
    kel_dev* sc;
    kel_buf* bf;
};

// Puts a record back on the free list and, if end-of-list is masked, undoes the masking done by
// kel_rx_edma_intr. The list and the interrupt mask are both used at interrupt time, so this must
// run synchronised with the interrupt.
BOOLEAN kel_rx_edma_requeue_sync(NDIS_HANDLE context)
{
    requeue_args* a = (requeue_args*)context;
    kel_dev* sc = a->sc;
    InsertTailList(&sc->sc_rxbuf, &a->bf->bf_list);
    if (!(kel_dev_imask(sc) & KEL_INT_RXEOL)) {
        // A buffer is back: end-of-list and overrun may interrupt again.
        if (kel_dev_flags3(sc) & KEL_F3_EDMA_RX_BH) {
            // While the bottom half runs, the mask is changed without a kh_set_interrupts call;
            // outside it, the other branch turns interrupts off and then sets the new mask.
            kel_dev_imask_change(sc, 0, KEL_INT_RXEOL | KEL_INT_RXORN);
        } else {
            kel_hal* kh = sc->sc_hal;
            kh->kh_set_interrupts(kh, 0, false);
            kh->kh_set_interrupts(kh, kel_dev_imask_change(sc, 0, KEL_INT_RXEOL | KEL_INT_RXORN), false);
        }
    }
    return TRUE;
}

BOOLEAN fill_fifos_sync(NDIS_HANDLE context)
{
    kel_rx_fill_fifos((kel_dev*)context);
    return TRUE;
}

BOOLEAN removebuffer_all_sync(NDIS_HANDLE context)
{
    kel_rx_removebuffer_all((kel_dev*)context);
    return TRUE;
}

BOOLEAN drain_sync(NDIS_HANDLE context)
{
    kel_dev* sc = (kel_dev*)context;
    kel_rx_intr(sc, KEL_RX_QUEUE_HP);
    kel_rx_intr(sc, KEL_RX_QUEUE_LP);
    return TRUE;
}

// The status block and frame of a buffer that passed its checks, or why not.
bool frame_goes_on(kel_dev* sc, kel_rx_status* rs, kel_rx_ind* ind)
{
    kel_dev_mode_stats* ms = kel_mode_stats(sc);
    kel_rx_count_errors(sc, rs, ind);
    // A PHY error ends here, after the general error count, and touches none of the per-mode
    // counters below.
    if (rs->rs_status & KEL_RXERR_PHY)
        return false;
    // One counter is raised per errored frame, and decrypt wins: a status with both the decrypt
    // and MIC bits counts and flags as a decrypt error.
    if (rs->rs_status & KEL_RXERR_DECRYPT) {
        ms->counters[KEL_MS_RX_DECRYPT]++;
        ind->ri_flags |= KEL_RI_DECRYPTERR;
    } else if (rs->rs_status & KEL_RXERR_MIC) {
        ms->counters[KEL_MS_RX_MIC]++;
        ind->ri_flags |= KEL_RI_MICERR;
    } else {
        ms->counters[KEL_MS_RX_OTHER]++;
    }
    // Monitor mode returns here, so KEL_RI_HW is set in the other modes only.
    if (monitor(sc))
        return !(rs->rs_status & kDropInMonitor);
    if (rs->rs_status & kDropOutsideMonitor)
        return false;
    if (rs->rs_status & KEL_RXERR_HW)
        ind->ri_flags |= KEL_RI_HW;
    return true;
}

// Gives the protocol layer an early look at a frame before it is indicated. Without
// KEL_F3_EDMA_RX_IND, frames of both FIFOs go to rx_frame_hook; with it, high-priority frames go
// to pwrsave_rx_update and low-priority frames reach neither hook.
void kel_rx_edma_frame_hook(kel_dev* sc, uint32_t qtype, const uint8_t* frame, const kel_rx_status* rs)
{
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    if (!cb)
        return;
    if (!(kel_dev_flags3(sc) & KEL_F3_EDMA_RX_IND)) {
        if (cb->rx_frame_hook)
            cb->rx_frame_hook(sc->sc_ieee, frame, rs->rs_keyix, 0);
    } else if (qtype == KEL_RX_QUEUE_HP && cb->pwrsave_rx_update) {
        // The early indication of capability-104 chips.
        cb->pwrsave_rx_update(sc->sc_ieee, frame, rs->rs_keyix, rs->rs_status11_bit7, 0);
    }
}

}  // namespace

// Runs fn so that it cannot interleave with the interrupt handler. NDIS calls it at device level
// with the interrupt lock held, so fn must be short, must not block and must not synchronise
// again. With no interrupt handle it is called directly.
void kel_sync_with_intr(kel_dev* sc, BOOLEAN (*fn)(NDIS_HANDLE), void* context)
{
    NDIS_HANDLE intr = MpGetInterruptHandle(sc->sc_osdev ? sc->sc_osdev->Adapter : nullptr);
    if (intr)
        NdisMSynchronizeWithInterruptEx(intr, 0, fn, context);
    else
        fn(context);
}

// Switches the receive operations and the transmit bottom half to the enhanced-DMA routines when
// the chip has the capability. Otherwise the table stays as the caller filled it, so it must be
// filled before this call.
void kel_edma_attach(kel_dev* sc, kel_dev_ops* ops)
{
    kel_hal* kh = sc->sc_hal;
    if (kel_dev_hal_cap(kh, kCapEdma)) {
        kel_dev_word_set(&sc->sc_flags3, KEL_F3_EDMA, true);
        ops->rx_init = kel_rx_edma_init;
        ops->rx_tasklet = kel_rx_edma_tasklet;
        ops->rx_requeue = kel_rx_edma_requeue;
        ops->rx_cleanup = kel_rx_edma_cleanup;
        ops->tx_tasklet = kel_tx_edma_tasklet;
    } else {
        kel_dev_word_set(&sc->sc_flags3, KEL_F3_EDMA, false);
    }
    kel_dev_word_set(&sc->sc_flags3, KEL_F3_EDMA_RX_IND, kel_dev_hal_cap(kh, kCapEdmaIndicate));
}

NTSTATUS kel_rx_fifo_setup(kel_dev* sc, uint32_t qtype)
{
    kel_rx_fifo* f = &sc->sc_rxfifo[qtype];
    uint32_t size = 0;
    uint32_t status = sc->sc_hal->kh_get_capability(sc->sc_hal, kCapFifoDepth, qtype, &size);
    if (status != KH_CAP_YES)
        return (NTSTATUS)status;
    // Indices wrap by masking in 8 bits: a power of two the indices can hold.
    if (size == 0 || size > kMaxFifoSlots || (size & (size - 1)))
        return STATUS_INSUFFICIENT_RESOURCES;
    // The slots must start zeroed: a null slot means empty, and it is what ends the harvest loop
    // in kel_rx_intr.
    f->rxfifo = (wbuf**)OS_MALLOC(mem_of(sc), size * sizeof(wbuf*), kdl_os_mem_zero_cb);
    if (!f->rxfifo)
        return STATUS_INSUFFICIENT_RESOURCES;
    f->rxfifohwsize = size;
    f->rxfifoheadindex = f->rxfifotailindex = f->rxfifodepth = 0;
    InitializeListHead(&f->rxqueue);
    kdl_os_spin_lock_init(&f->rxqlock);
    return STATUS_SUCCESS;
}

// Sets up locks and lists first, then the FIFOs, then one record, packet buffer and status per
// entry. The order matters because every failure goes through kel_rx_edma_cleanup, which walks
// those lists. Nothing is given to the chip here; kel_edma_startrecv does that.
NTSTATUS kel_rx_edma_init(kel_dev* sc, uint32_t nbufs)
{
    kel_hal* kh = sc->sc_hal;
    NTSTATUS status = STATUS_SUCCESS;
    kdl_os_spin_lock_init(&sc->sc_rxflushlock);
    kdl_os_spin_lock_init(&sc->sc_rxbuflock);
    sc->sc_rx_flush_guard = 0;
    sc->sc_rxbufsize = sc->sc_rxstatuslen + KEL_RX_BUF_SIZE;
    sc->sc_rxfreebuf.first = sc->sc_rxfreebuf.last = nullptr;
    sc->sc_rxnbufs = 0;
    InitializeListHead(&sc->sc_rxbuf);
    // Done ahead of the setup loop, so that if the first FIFO fails, the clean-up still finds a
    // valid empty queue on the second.
    for (kel_rx_fifo& f : sc->sc_rxfifo)
        InitializeListHead(&f.rxqueue);
    kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: cachelsz %u rxbufsize %u\n", __func__, sc->sc_cachelsz, sc->sc_rxbufsize);
    // The chip is told the room for frame data, without the status block: the subtraction gives
    // back KEL_RX_BUF_SIZE, 3852.
    kh->kh_set_capability(kh, kCapRxBufSize, 1, sc->sc_rxbufsize - sc->sc_rxstatuslen, nullptr);

    for (uint32_t q = 0; q < KEL_NUM_RX_FIFOS && status == STATUS_SUCCESS; q++)
        status = kel_rx_fifo_setup(sc, q);
    if (status != STATUS_SUCCESS)
        goto fail;

    sc->sc_rxedma_bufs = (kel_buf*)OS_MALLOC(mem_of(sc), nbufs * sizeof(kel_buf), kdl_os_mem_zero_cb);
    sc->sc_rxedma_status = (kel_rx_status*)OS_MALLOC(mem_of(sc), nbufs * sizeof(kel_rx_status), kdl_os_mem_zero_cb);
    // A zero count is treated like a failed allocation; the clean-up frees whichever array was
    // obtained.
    if (!nbufs || !sc->sc_rxedma_bufs || !sc->sc_rxedma_status) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto fail;
    }
    for (uint32_t i = 0; i < nbufs; i++) {
        kel_buf* bf = &sc->sc_rxedma_bufs[i];
        wbuf* buf = OsAllocRxWbuf(sc, sc->sc_rxbufsize);
        if (!buf) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto fail;
        }
        bf->bf_mpdu = buf;
        sc->sc_rxnbufs = i + 1;  // the clean-up returns every buffer given so far
        *(kel_buf**)buf->context = bf;
        bf->bf_buf_addr[0] = wbuf_map_single(sc->sc_osdev, buf, 1, nullptr);
        if (!bf->bf_buf_addr[0]) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto fail;
        }
        // The descriptor pointer refers to a software status record, not to chip memory.
        // kel_rx_intr parses the status block of the buffer into it and kel_rx_handler reads it
        // later.
        bf->bf_desc = (kel_desc*)&sc->sc_rxedma_status[i];
        // A record joins the free list only after its buffer is mapped, so whatever is taken from
        // the list has an address to push.
        InsertTailList(&sc->sc_rxbuf, &bf->bf_list);
    }
    return STATUS_SUCCESS;

fail:
    kel_rx_edma_cleanup(sc);
    return status;
}

// Also serves a half-finished kel_rx_edma_init, hence the null tests. Packet buffers are released
// by walking the record array rather than the lists, so a buffer is found wherever its record is
// queued. The chip must have stopped receiving before this runs.
void kel_rx_edma_cleanup(kel_dev* sc)
{
    for (uint32_t q = 0; q < KEL_NUM_RX_FIFOS; q++) {
        kel_rx_fifo* f = &sc->sc_rxfifo[q];
        if (f->rxfifo) {
            kel_rx_removebuffer(sc, q);
            OS_FREE(mem_of(sc), f->rxfifo);
            f->rxfifo = nullptr;
        }
        // A null Flink means the list head was never initialised, and splicing it would follow a
        // null pointer.
        if (f->rxqueue.Flink)
            kel_list_splice_tail(&sc->sc_rxbuf, &f->rxqueue);
    }
    for (uint32_t i = 0; sc->sc_rxedma_bufs && i < sc->sc_rxnbufs; i++) {
        kel_buf* bf = &sc->sc_rxedma_bufs[i];
        if (bf->bf_mpdu) {
            MpWbufComplete(sc->sc_osdev, bf->bf_mpdu);
            bf->bf_mpdu = nullptr;
        }
    }
    // The list links lie inside the records about to be freed, so the head is emptied first.
    InitializeListHead(&sc->sc_rxbuf);
    if (sc->sc_rxedma_status)
        OS_FREE(mem_of(sc), sc->sc_rxedma_status);
    if (sc->sc_rxedma_bufs)
        OS_FREE(mem_of(sc), sc->sc_rxedma_bufs);
    sc->sc_rxedma_status = nullptr;
    sc->sc_rxedma_bufs = nullptr;
    sc->sc_rxnbufs = 0;
    kdl_os_spin_lock_destroy(&sc->sc_rxbuflock);
}

// Hands one buffer to the chip. The caller must have taken the record off the free list, made sure
// a slot is free, and be synchronised with the interrupt, since kel_rx_intr changes the same
// indices and depth.
void kel_rx_fifo_push(kel_dev* sc, kel_buf* bf, uint32_t qtype)
{
    kel_rx_fifo* f = &sc->sc_rxfifo[qtype];
    bf->bf_status = 0;
    // Wipes the status block left by the previous frame, which could otherwise be parsed as a new
    // completion. It has to happen before the address is given to the chip below.
    std::memset(bf->bf_mpdu->buf_start, 0, sc->sc_rxstatuslen);
    f->rxfifo[f->rxfifotailindex] = bf->bf_mpdu;
    f->rxfifotailindex = (uint8_t)((f->rxfifotailindex + 1) & fifo_mask(f));
    f->rxfifodepth++;
    if (f->rxfifodepth > f->rxfifohwsize)
        kel_assert_noop("PANIC depth more than size %d sz %d\n", f->rxfifodepth, f->rxfifohwsize);
    // Comes last: once the address is written the chip may fill the buffer, so the slot and
    // indices must already describe it.
    sc->sc_hal->kh_set_rx_dp(sc->sc_hal, bf->bf_buf_addr[0], qtype);
}

// Moves up to count buffers from the free list into a FIFO and stops early when the list runs dry.
// With 16 slots and a depth of 13, callers pass 3; if two buffers are free, both are pushed and
// the depth ends at 15. The callers hold off the interrupt, as the free list is shared with it.
void kel_rx_addbuffer(kel_dev* sc, uint32_t qtype, uint32_t count)
{
    kel_rx_fifo* f = &sc->sc_rxfifo[qtype];
    if (f->rxfifodepth == f->rxfifohwsize)
        kel_rx_removebuffer(sc, qtype);
    if (IsListEmpty(&sc->sc_rxbuf)) {
        kel_debug_print(sc, KEL_DBG_ALWAYS, "%s[%d]: Out of buffers\n", __func__, __LINE__);
        return;
    }
    for (uint32_t pushed = 0; pushed < count && !IsListEmpty(&sc->sc_rxbuf); pushed++) {
        if (f->rxfifodepth == f->rxfifohwsize) {
            kel_assert_noop("%s: size = %d rxfifodepth=%d\n", __func__, f->rxfifohwsize, f->rxfifodepth);
            return;
        }
        kel_buf* bf = kel_buf_of(RemoveHeadList(&sc->sc_rxbuf));
        kel_rx_fifo_push(sc, bf, qtype);
    }
}

// Takes back every buffer the FIFO still records and rewinds both indices to 0. Only the software
// view changes, so the chip must no longer be writing to these buffers. All slots are scanned
// instead of head to tail, so the result does not depend on the indices.
void kel_rx_removebuffer(kel_dev* sc, uint32_t qtype)
{
    kel_rx_fifo* f = &sc->sc_rxfifo[qtype];
    for (uint32_t i = 0; i < f->rxfifohwsize; i++) {
        wbuf* buf = f->rxfifo[i];
        if (!buf)
            continue;
        kel_buf* bf = kel_rx_buf_of(buf);
        if (!bf)
            kel_assert_noop("%s[%d] PANIC wbuf %p Index %d\n", __func__, __LINE__, (void*)buf, i);
        else
            InsertTailList(&sc->sc_rxbuf, &bf->bf_list);
        f->rxfifo[i] = nullptr;
        f->rxfifodepth--;
    }
    f->rxfifoheadindex = f->rxfifotailindex = 0;
    if (f->rxfifodepth)
        kel_assert_noop("PANIC depth non-zero %d\n", f->rxfifodepth);
}

void kel_rx_removebuffer_all(kel_dev* sc)
{
    for (uint32_t q = 0; q < KEL_NUM_RX_FIFOS; q++)
        if (sc->sc_rxfifo[q].rxfifo)
            kel_rx_removebuffer(sc, q);
}

// The high-priority FIFO is served first when buffers are short: with 20 free and two empty
// 16-slot FIFOs it gets 16 and the low-priority one 4.
void kel_rx_fill_fifos(kel_dev* sc)
{
    // Only the free slots: buffers the chip holds stay where they are.
    for (uint32_t q = 0; q < KEL_NUM_RX_FIFOS; q++) {
        kel_rx_fifo* f = &sc->sc_rxfifo[q];
        if (f->rxfifo && f->rxfifodepth < f->rxfifohwsize)
            kel_rx_addbuffer(sc, q, f->rxfifohwsize - f->rxfifodepth);
    }
}

// Harvests the FIFOs named by the status bits. out_sched is set to 1 when there is work for the
// bottom half and is never cleared here, so the caller must initialise it.
void kel_rx_edma_intr(kel_dev* sc, uint32_t status, int* out_sched)
{
    kel_hal* kh = sc->sc_hal;
    if (status & KEL_INT_RXORN)
        sc->sc_stats.ast_intr_counts[5]++;
    if (status & KEL_INT_RXEOL)
        sc->sc_stats.ast_intr_counts[4]++;
    if (status & kRxIntrHp) {
        kel_rx_intr(sc, KEL_RX_QUEUE_HP);
        *out_sched = 1;
    }
    if (status & kRxIntrLp) {
        kel_rx_intr(sc, KEL_RX_QUEUE_LP);
        *out_sched = 1;
    }
    if (status & KEL_INT_RXEOL) {
        // Off until a buffer comes back.
        kh->kh_set_interrupts(kh, 0, false);
        // End-of-list and overrun are masked as a pair, and kel_rx_edma_requeue_sync restores them
        // as a pair. With no free buffers the FIFO cannot be refilled, so leaving them on would
        // let the same condition keep interrupting.
        kh->kh_set_interrupts(kh, kel_dev_imask_change(sc, KEL_INT_RXEOL | KEL_INT_RXORN, 0), false);
    }
}

// Moves completed buffers from the head of a FIFO to its software queue, in the order they were
// pushed, then refills the free slots. It ends at an empty slot or at the first buffer the chip
// has not finished. It takes no lock itself: callers run it at device level or synchronised with
// the interrupt.
void kel_rx_intr(kel_dev* sc, uint32_t qtype)
{
    kel_hal* kh = sc->sc_hal;
    kel_rx_fifo* f = &sc->sc_rxfifo[qtype];
    if (!f->rxfifo)
        return;
    const uint32_t mask = fifo_mask(f);
    while (wbuf* buf = f->rxfifo[f->rxfifoheadindex]) {
        kel_buf* bf = kel_rx_buf_of(buf);
        bf->bf_status |= KEL_RXBUF_SEEN;
        kel_rx_status* rs = (kel_rx_status*)bf->bf_desc;
        uint32_t r = kh->kh_proc_rx_desc_fast(kh, nullptr, 0, nullptr, rs, buf->buf_start);
        kel_bt_coex_rx_update(sc, rs);
        // A bad tag condemns this buffer and the one after it. This one is queued below with its
        // drop mark; the next keeps its mark and is queued when its own turn comes. If the next
        // slot is empty, this buffer stays at the head and is parsed again later, but the mark
        // stays until kel_rx_fifo_push clears it, so it is dropped even if it then parses well.
        if (r == kProcBadTag) {
            bf->bf_status |= KEL_RXBUF_DROP;
            wbuf* next = f->rxfifo[(f->rxfifoheadindex + 1) & mask];
            if (!next)
                break;  // decided at the next interrupt
            kel_buf* nbf = kel_rx_buf_of(next);
            nbf->bf_status |= KEL_RXBUF_DROP;
            kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: Marking first DP 0x%x for drop\n", __func__, bf->bf_buf_addr[0]);
            kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: Marking second DP 0x%x for drop\n", __func__,
                            nbf->bf_buf_addr[0]);
        } else if (r == kProcInProgress) {
            break;
        }
        // The list entry is free to use here, because a record in a FIFO slot is on no list.
        InsertTailList(&f->rxqueue, &bf->bf_list);
        f->rxfifo[f->rxfifoheadindex] = nullptr;
        f->rxfifoheadindex = (uint8_t)((f->rxfifoheadindex + 1) & mask);
        if (f->rxfifodepth == 0)
            kel_assert_noop("kel_rx_intr: depth 0 PANIC\n");
        else
            f->rxfifodepth--;
    }
    // Refills at once instead of waiting for the bottom half, so the chip has buffers while the
    // harvested frames are still being processed.
    if (f->rxfifohwsize > f->rxfifodepth)
        kel_rx_addbuffer(sc, qtype, f->rxfifohwsize - f->rxfifodepth);
}

// The flag is set around both passes so that requeues made inside them take the mask-only path in
// kel_rx_edma_requeue_sync. High-priority frames are handled first.
uint32_t kel_rx_edma_tasklet(kel_dev* sc, uint32_t flush)
{
    kel_dev_word_set(&sc->sc_flags3, KEL_F3_EDMA_RX_BH, true);
    kel_rx_handler(sc, flush, KEL_RX_QUEUE_HP);
    kel_rx_handler(sc, flush, KEL_RX_QUEUE_LP);
    kel_dev_word_set(&sc->sc_flags3, KEL_F3_EDMA_RX_BH, false);
    return 0;
}

// Empties one software queue. Each record taken off it is either requeued, when the frame is
// dropped, or passed to kel_rx_indicate_frame; a new early exit must keep to this or the buffer is
// lost to receive.
void kel_rx_handler(kel_dev* sc, uint32_t flush, uint32_t qtype)
{
    kel_rx_fifo* f = &sc->sc_rxfifo[qtype];
    int chainmask_changed = 0;
    if (!f->rxqueue.Flink)
        return;
    // The guard is tested again for every frame, so raising it stops a delivering pass between
    // frames. The discard and force modes ignore it and run until the queue is empty.
    while (!sc->sc_rx_flush_guard || flush != KEL_RX_FLUSH_DELIVER) {
        dequeue_args a = {f, nullptr};
        // The spin lock keeps other bottom-half callers apart, and the synchronised call keeps out
        // kel_rx_intr, which does not take this lock.
        kdl_os_spin_lock(&f->rxqlock);
        kel_sync_with_intr(sc, kel_rx_fifo_dequeue_sync, &a);
        os_spin_unlock(&f->rxqlock);
        kel_buf* bf = a.bf;
        if (!bf)
            break;
        wbuf* buf = bf->bf_mpdu;
        if (!buf) {
            kel_debug_print(sc, KEL_DBG_ALWAYS, "no mpdu (%s)\n", __func__);
            continue;
        }
        if (bf->bf_status & KEL_RXBUF_DROP) {
            kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: Dropping DP 0x%x\n", __func__, bf->bf_buf_addr[0]);
            kel_rx_edma_requeue(sc, buf);
            continue;
        }
        if (flush == KEL_RX_FLUSH_DISCARD) {
            kel_rx_edma_requeue(sc, buf);
            continue;
        }
        kel_rx_ind ind;
        std::memset(&ind, 0, sizeof ind);
        uint8_t* frame = buf->buf_start + sc->sc_rxstatuslen;
        bf->bf_vdata = frame;
        kel_rx_status* rs = (kel_rx_status*)bf->bf_desc;
        // Every completed frame, errored ones too: the log counts the bad.
        const uint32_t room = sc->sc_rxbufsize > sc->sc_rxstatuslen ? sc->sc_rxbufsize - sc->sc_rxstatuslen : 0;
        // The length comes from the chip and is not yet checked, so one larger than the buffer's
        // room is logged as 0 to keep the log from reading past the end.
        kel_pktlog_note_rx(sc, buf->buf_start, rs, frame, rs->rs_datalen <= room ? rs->rs_datalen : 0);
        if (rs->rs_status == 0) {
            // Frames spread over several buffers are not assembled: a part marked as having more
            // to come goes straight back to the free list.
            if (rs->rs_more) {
                kel_rx_edma_requeue(sc, buf);
                continue;
            }
        } else {
            if ((rs->rs_status & KEL_RXERR_PHY)) {
                uint64_t tsf = sc->sc_hal->kh_get_tsf64(sc->sc_hal);
                // Called for its counting; the result is ignored because it is false for any PHY
                // error. The buffer is requeued only after the spectral code has used it.
                frame_goes_on(sc, rs, &ind);
                kel_rx_spectral(sc, bf, rs, tsf);
                kel_rx_edma_requeue(sc, buf);
                continue;
            }
            if (!frame_goes_on(sc, rs, &ind)) {
                kel_rx_edma_requeue(sc, buf);
                continue;
            }
        }
        // Only a length the buffer holds is believed.
        if (rs->rs_datalen < 1 || rs->rs_datalen > sc->sc_rxbufsize - sc->sc_rxstatuslen) {
            sc->sc_stats.ast_rx_corrupt++;
            kel_rx_edma_requeue(sc, buf);
            continue;
        }
        // The hook sees frames with a clean status or with the hardware error bit alone.
        if (flush != KEL_RX_FLUSH_DISCARD && (rs->rs_status & ~KEL_RXERR_HW) == 0)
            kel_rx_edma_frame_hook(sc, qtype, frame, rs);
        // The length first covers status block and data, then the pull strips the status from the
        // front. For a 48-byte status and 1500 data bytes, 1548 is set and 1500 remain.
        wbuf_set_pktlen(buf, (uint16_t)(rs->rs_datalen + sc->sc_rxstatuslen));
        if (buf->methods && buf->methods->pull)
            buf->methods->pull(buf, (uint16_t)sc->sc_rxstatuslen);
        // Nothing is requeued after this call: the buffer now belongs to the indication path, so
        // neither bf nor buf may be used again here.
        kel_rx_indicate_frame(sc, bf, rs, frame[0], &ind, &chainmask_changed);
    }
    // However many frames reported a changed chain mask, one reset is requested, after the loop.
    if (chainmask_changed) {
        kel_assert_noop("Reset rx chain mask. Do internal reset. (%s)\n", __func__);
        OsRequestReset(sc);
    }
}

// Takes sc_rxbuflock first and then synchronises with the interrupt, the same order as in drain,
// start and stop. Must not be called with sc_rxbuflock held, as the spin lock is not recursive.
void kel_rx_edma_requeue(kel_dev* sc, wbuf* buf)
{
    requeue_args a = {sc, kel_rx_buf_of(buf)};
    kdl_os_spin_lock(&sc->sc_rxbuflock);
    kel_sync_with_intr(sc, kel_rx_edma_requeue_sync, &a);
    os_spin_unlock(&sc->sc_rxbuflock);
}

// The free-list lock is needed because harvesting also refills the FIFOs from sc_rxbuf.
void kel_rx_edma_drain(kel_dev* sc)
{
    kdl_os_spin_lock(&sc->sc_rxbuflock);
    kel_sync_with_intr(sc, drain_sync, sc);
    os_spin_unlock(&sc->sc_rxbuflock);
}

NTSTATUS kel_edma_startrecv(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    kdl_os_spin_lock(&sc->sc_rxbuflock);
    // Records still waiting for a packet buffer get another try before the free list is judged
    // empty.
    if (sc->sc_rxfreebuf.first)
        kel_edma_refill_locked(sc);
    if (IsListEmpty(&sc->sc_rxbuf)) {
        os_spin_unlock(&sc->sc_rxbuflock);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Order of the start: enable receive DMA, push the buffers, set up filter and mode, and start
    // the PCU last, so that buffers are in place before frames are let in.
    kh->kh_enable_receive(kh);
    kel_sync_with_intr(sc, fill_fifos_sync, sc);
    kel_debug_print(sc, KEL_DBG_ALWAYS, "%s[%d]: RxFifoHeadHP %d RxFifoTailHP %d\n", __func__, __LINE__,
                    sc->sc_rxfifo[0].rxfifoheadindex, sc->sc_rxfifo[0].rxfifotailindex);
    kel_debug_print(sc, KEL_DBG_ALWAYS, "%s[%d]: RxFifoHeadLP %d RxFifoTailLP %d\n", __func__, __LINE__,
                    sc->sc_rxfifo[1].rxfifoheadindex, sc->sc_rxfifo[1].rxfifotailindex);
    os_spin_unlock(&sc->sc_rxbuflock);
    kel_opmode_init(sc);
    kh->kh_start_pcu_receive(kh, (kel_dev_flags(sc) & KEL_F_SCANNING) != 0);
    return STATUS_SUCCESS;
}

// Stops the chip, delivers what had already completed, then takes back the buffers left in the
// FIFOs. For a removed device the hardware is left alone, the buffers are still reclaimed, and 1
// is returned.
uint32_t kel_edma_stoprecv(kel_dev* sc, uint32_t timeout_us)
{
    kel_hal* kh = sc->sc_hal;
    uint32_t result = 1;
    if (!(kel_dev_flags3(sc) & KEL_F3_REMOVED)) {
        if (kel_dev_flags3(sc) & KEL_F3_CAP101)
            result = kh->kh_set_rx_abort(kh, true) ? 1 : 0;
        else
            kh->kh_stop_pcu_receive(kh);
        kh->kh_set_rx_filter(kh, 0);
        result = (result && kh->kh_stop_dma_receive(kh, timeout_us)) ? 1 : 0;
        // The setting is in milliseconds and the delay in microseconds: 5 becomes 5000.
        if (sc->sc_opmode == HAL_M_HOSTAP && sc->sc_config.rx_stop_delay_ms)
            OS_DELAY(sc->sc_config.rx_stop_delay_ms * 1000);
        // Frames that completed before the stop are moved to the software queues and handled now;
        // removing the buffers first would lose them. The bottom half runs without sc_rxbuflock
        // because its requeues take that lock.
        kel_rx_edma_drain(sc);
        kel_rx_edma_tasklet(sc, KEL_RX_FLUSH_DELIVER);
    }
    kdl_os_spin_lock(&sc->sc_rxbuflock);
    // The drain above may have refilled the FIFOs, so this has to come after it. It leaves them
    // empty for the next kel_edma_startrecv.
    kel_sync_with_intr(sc, removebuffer_all_sync, sc);
    os_spin_unlock(&sc->sc_rxbuflock);
    return result;
}
