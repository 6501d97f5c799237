// Descriptor pools: one shared-memory block of descriptors per pool with its
// records in chunks, the enhanced-DMA transmit-status ring, and taking and
// returning transmit records.
#include <cstring>

#include "lmac/kel_dev_core.h"

namespace {

// Builds and tears down the memory shared with the chip, and manages the transmit records that
// describe it. Setup allocates one block, then records in chunks, and gives each record its slice
// of the block as a CPU pointer and a bus address. Cleanup reverses this and zeroes the pool
// description. At run time transmit records are taken from the free list one at a time and
// returned as whole lists, both under sc_txbuflock. The status ring is a plain block without
// records, used only with enhanced DMA.
uint32_t shmem_attempts(kel_dev* sc) { return sc->sc_config.shmem_attempts ? sc->sc_config.shmem_attempts : 1; }

kdl_mem_handle* mem_of(kel_dev* sc) { return sc->sc_osdev ? sc->sc_osdev->MemoryHandle : nullptr; }

// The walk stops at the first null entry, so it also frees an array that was only partly filled.
void free_chunks(kel_dev* sc, kel_buf** chunks)
{
    for (kel_buf** c = chunks; *c; c++)
        OS_FREE(mem_of(sc), *c);
    OS_FREE(mem_of(sc), chunks);
}

}  // namespace

// Only the bytes between the two offsets are cleared; fields outside that span keep their values.
void kel_buf_state_clear(kel_buf* bf)
{
    std::memset((char*)bf + KEL_BUF_STATE_START, 0, KEL_BUF_STATE_END - KEL_BUF_STATE_START);
}

void kel_buf_state_copy(kel_buf* dst, const kel_buf* src)
{
    std::memcpy((char*)dst + KEL_BUF_STATE_START, (const char*)src + KEL_BUF_STATE_START,
                KEL_BUF_STATE_END - KEL_BUF_STATE_START);
}

void kel_list_splice_tail(LIST_ENTRY* dst, LIST_ENTRY* src)
{
    // Without this return, an empty source would have its own head linked into the destination.
    if (IsListEmpty(src))
        return;
    LIST_ENTRY* first = src->Flink;
    LIST_ENTRY* last = src->Blink;
    LIST_ENTRY* tail = dst->Blink;
    tail->Flink = first;
    first->Blink = tail;
    last->Flink = dst;
    dst->Blink = last;
    InitializeListHead(src);
}

// Moves entries in order up to and including last. That record must be on src, because nothing
// else ends the loop.
void kel_list_cut_to_tail(LIST_ENTRY* dst, LIST_ENTRY* src, kel_buf* last)
{
    for (;;) {
        LIST_ENTRY* e = RemoveHeadList(src);
        InsertTailList(dst, e);
        if (kel_buf_of(e) == last)
            return;
    }
}

bool kel_descdma_crosses_page(uint32_t daddr, uint32_t set_len)
{
    // With 4096-byte pages and a 256-byte set, offset 3840 still fits exactly and 3844 crosses.
    // set_len must not exceed the page, or the subtraction wraps.
    return (daddr & (KEL_DESCDMA_PAGE - 1)) > KEL_DESCDMA_PAGE - set_len;
}

// On failure everything allocated is released and dd is zeroed, so a later cleanup has nothing to
// free. head may be null when the caller wants no list.
NTSTATUS kel_descdma_setup(kel_dev* sc, kel_descdma* dd, LIST_ENTRY* head, const char* name, uint32_t nbuf,
                           uint32_t ndesc, bool is_tx, uint32_t frags_per_msdu)
{
    const uint32_t desc_len = is_tx ? sc->sc_txdesclen : KEL_RX_DESC_LEN;
    if (is_tx && sc->sc_num_txmaps == 1)
        nbuf *= frags_per_msdu;  // every frame may still use that many records
    kel_debug_print(sc, 0, "%s: %s DMA: %u buffers %u desc/buf %d desc_len\n", __func__, name, nbuf, ndesc,
                    (int)desc_len);
    if (desc_len % 4 != 0 || desc_len == 0 || ndesc == 0 || nbuf == 0) {
        kel_debug_print(sc, 0, "%s: kel_desc not DWORD aligned\n", __func__);
        std::memset(dd, 0, sizeof *dd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    const uint32_t set_len = desc_len * ndesc;
    // Chips that cannot split a transaction across 4 KB keep every set in one page.
    const bool page_rule = set_len <= KEL_DESCDMA_PAGE && !kel_dev_hal_cap(sc->sc_hal, 50);
    uint64_t size64 = (uint64_t)set_len * nbuf;
    // Counts whole sets per page plus one page for the remainder: 100 sets of 96 bytes, 42 to a
    // 4096-byte page, take 2 + 1 = 3 pages, 12288 bytes instead of 9600.
    if (page_rule)
        size64 = ((uint64_t)nbuf / (KEL_DESCDMA_PAGE / set_len) + 1) * KEL_DESCDMA_PAGE;
    if (size64 > 0xFFFFFFFFu) {
        std::memset(dd, 0, sizeof *dd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const uint32_t size = (uint32_t)size64;

    const uint32_t nchunks = (nbuf + KEL_DESCDMA_CHUNK - 1) / KEL_DESCDMA_CHUNK;
    // Declared ahead of the first goto, since C++ does not allow a jump past an initialised
    // variable into its scope.
    kel_buf** chunks = nullptr;
    uint8_t* cur = nullptr;
    uint32_t made = 0;

    std::memset(dd, 0, sizeof *dd);
    uint32_t paddr = 0;
    void* va = os_alloc_shared_memory(sc->sc_osdev, size, &paddr, 0, shmem_attempts(sc));
    if (!va)
        goto fail;
    // Filled in before the next allocation because the failure path frees the block from these
    // fields.
    dd->dd_name = name;
    dd->dd_desc = va;
    dd->dd_desc_paddr = paddr;
    dd->dd_desc_len = size;

    // The extra entry is the null that ends the walk in free_chunks, so the array has to come
    // zeroed.
    chunks = (kel_buf**)OS_MALLOC(mem_of(sc), (nchunks + 1) * sizeof(kel_buf*), kdl_os_mem_zero_cb);
    if (!chunks)
        goto fail_free_block;
    if (head)
        InitializeListHead(head);

    cur = (uint8_t*)va;
    for (uint32_t c = 0; c < nchunks; c++) {
        const uint32_t n = (nbuf - made) < KEL_DESCDMA_CHUNK ? (nbuf - made) : KEL_DESCDMA_CHUNK;
        kel_buf* chunk = (kel_buf*)OS_MALLOC(mem_of(sc), n * sizeof(kel_buf), kdl_os_mem_zero_cb);
        if (!chunk)
            goto fail_free_chunks;
        chunks[c] = chunk;
        for (uint32_t i = 0; i < n; i++, made++) {
            kel_buf* bf = &chunk[i];
            uint32_t daddr = paddr + (uint32_t)(cur - (uint8_t*)va);
            if (page_rule && kel_descdma_crosses_page(daddr, set_len)) {
                // Skips the rest of the page: a 96-byte set at offset 4032 moves on by 64 bytes.
                // The bus address is then recomputed so that it still matches the CPU pointer.
                cur += KEL_DESCDMA_PAGE - (daddr & (KEL_DESCDMA_PAGE - 1));
                daddr = paddr + (uint32_t)(cur - (uint8_t*)va);
            }
            bf->bf_desc = (kel_desc*)cur;
            bf->bf_daddr = daddr;
            if (head)
                InsertTailList(head, &bf->bf_list);
            cur += set_len;
        }
    }
    dd->dd_bufptr = chunks;
    return STATUS_SUCCESS;

// The labels fall through, each undoing one earlier stage. The list is reset because its entries
// lay in the freed chunks.
fail_free_chunks:
    free_chunks(sc, chunks);
    if (head)
        InitializeListHead(head);
fail_free_block:
    os_free_shared_memory(sc->sc_osdev, dd->dd_desc_len, dd->dd_desc, dd->dd_desc_paddr, 0);
fail:
    std::memset(dd, 0, sizeof *dd);
    return STATUS_INSUFFICIENT_RESOURCES;
}

// Works on a zeroed dd too, where it only resets the list. No record of the pool may still be in
// use, since all of them are freed here.
int kel_descdma_cleanup(kel_dev* sc, kel_descdma* dd, LIST_ENTRY* head)
{
    if (dd->dd_desc)
        os_free_shared_memory(sc->sc_osdev, dd->dd_desc_len, dd->dd_desc, dd->dd_desc_paddr, 0);
    if (head)
        InitializeListHead(head);
    if (dd->dd_bufptr)
        free_chunks(sc, dd->dd_bufptr);
    std::memset(dd, 0, sizeof *dd);
    return 0;
}

NTSTATUS kel_txstatus_setup(kel_dev* sc, kel_descdma* dd, const char* name, uint32_t nbuf)
{
    std::memset(dd, 0, sizeof *dd);
    const uint32_t size = sc->sc_txstatuslen * nbuf;
    uint32_t paddr = 0;
    void* va = size ? os_alloc_shared_memory(sc->sc_osdev, size, &paddr, 0, shmem_attempts(sc)) : nullptr;
    if (!va)
        return STATUS_INSUFFICIENT_RESOURCES;
    dd->dd_name = name;
    dd->dd_desc = va;
    dd->dd_desc_paddr = paddr;
    dd->dd_desc_len = size;
    return STATUS_SUCCESS;
}

void kel_txstatus_cleanup(kel_dev* sc, kel_descdma* dd)
{
    if (dd->dd_desc)
        os_free_shared_memory(sc->sc_osdev, dd->dd_desc_len, dd->dd_desc, dd->dd_desc_paddr, 0);
    std::memset(dd, 0, sizeof *dd);
}

NTSTATUS kel_tx_edma_init(kel_dev* sc)
{
    if (!(kel_dev_flags3(sc) & KEL_F3_EDMA))
        return STATUS_SUCCESS;
    kdl_os_spin_lock_init(&sc->sc_txs_lock);
    NTSTATUS status = kel_txstatus_setup(sc, &sc->sc_txsdma, "txs", KEL_TXS_RING_ENTRIES);
    if (status != STATUS_SUCCESS)
        return status;
    kel_hal* kh = sc->sc_hal;
    // The ring is announced only once its memory exists, with both its CPU and bus addresses.
    kh->kh_setup_tx_status_ring(kh, sc->sc_txsdma.dd_desc, sc->sc_txsdma.dd_desc_paddr,
                                (uint16_t)KEL_TXS_RING_ENTRIES);
    return STATUS_SUCCESS;
}

void kel_tx_edma_cleanup(kel_dev* sc)
{
    // A zero length means no ring was built, or it was already released, so a repeated call does
    // nothing.
    if ((kel_dev_flags3(sc) & KEL_F3_EDMA) && sc->sc_txsdma.dd_desc_len)
        kel_txstatus_cleanup(sc, &sc->sc_txsdma);
}

kel_buf* kel_txbuf_take(kel_dev* sc)
{
    kdl_os_spin_lock(&sc->sc_txbuflock);
    kel_buf* bf = nullptr;
    if (!IsListEmpty(&sc->sc_txbuf))
        bf = kel_buf_of(RemoveHeadList(&sc->sc_txbuf));
    os_spin_unlock(&sc->sc_txbuflock);
    if (!bf)
        return nullptr;
    // Done outside the lock: the record is off the free list and belongs to this caller alone. An
    // empty pool has already returned null.
    kel_txbuf_init(sc, bf);
    return bf;
}

void kel_txbuf_init(kel_dev* sc, kel_buf* bf)
{
    bf->bf_status = 0;
    bf->bf_lastbf = nullptr;
    bf->bf_lastfrm = nullptr;
    bf->bf_next = nullptr;
    // All buffer slots count as free again. The descriptor pointer and bus address assigned at
    // pool setup are not reassigned here.
    bf->bf_avail = (uint16_t)sc->sc_num_txmaps;
    kel_buf_state_clear(bf);
    std::memset(bf->bf_buf_addr, 0, sizeof bf->bf_buf_addr);
    std::memset(bf->bf_buf_len, 0, sizeof bf->bf_buf_len);
}

// The whole list goes back in one splice, however long it is, and the caller's list is left empty.
void kel_txbuf_return_list(kel_dev* sc, LIST_ENTRY* list)
{
    kdl_os_spin_lock(&sc->sc_txbuflock);
    kel_list_splice_tail(&sc->sc_txbuf, list);
    os_spin_unlock(&sc->sc_txbuflock);
}
