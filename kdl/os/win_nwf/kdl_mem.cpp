// Tracked pool memory and the allocator framework.
#include "kdl/os/win_nwf/kdl_mem.h"

#include <cstdio>
#include <cstring>

#include "kdl/os/win_nwf/kdl_os.h"

#ifndef KEL_CHECKED_BUILD
// Hands out pool blocks that carry a header in front and a 4-byte trailer behind, and keeps them
// on one global list until they are freed, so that whatever remains can be released in one sweep.
// Above this sits a layer of handles that hold allocation callbacks: OS_MALLOC and OS_FREE go
// through a handle, or through the default one when given null. The default handle also heads the
// list of created handles. A block has to go back by the route it came from, because the tracked
// free steps back over the header to find the real start.
#define KEL_CHECKED_BUILD 0
#endif
#if KEL_CHECKED_BUILD
#include "platform/debug_check.h"
#endif

namespace {

constexpr uint32_t kTrailerSize = sizeof(uint32_t);
constexpr uint32_t kPriorityNormal = 16;
constexpr uint32_t kTagKelH = KEL_POOL_TAG("KelH");

// Global tracked list. Set up lazily by the first allocation (driver entry,
// before any concurrency), emptied and marked uninitialised at unload.
struct TrackedList {
    LIST_ENTRY head;        // lock
    kdl_os_spinlock lock;
    uint8_t initialised;
};
TrackedList g_tracked;

kdl_mem_handle g_default_handle;  // empty until the first attach installs callbacks

#if KEL_CHECKED_BUILD
// A damaged header is reported and the block left alone (its links cannot be
// trusted); a damaged trailer is reported and the block freed as usual.
bool check_guards(kdl_os_mem_header* header, void* block)
{
    char text[192];
    if (header->magic != KDL_MEM_MAGIC_ALLOCATED) {
        std::snprintf(text, sizeof text, "tracked free of %p: header magic 0x%08x (%s)", block, header->magic,
                      header->magic == KDL_MEM_MAGIC_FREED ? "already freed" : "overwritten");
        PlatReportCorruption(text);
        return false;
    }
    uint32_t trailer;
    // Copied out bytewise, since the trailer follows the last requested byte and may be unaligned:
    // for a size of 10 it takes bytes 10 to 13.
    std::memcpy(&trailer, (uint8_t*)block + header->size, sizeof trailer);
    if (trailer != KDL_MEM_MAGIC_TRAILER) {
        std::snprintf(text, sizeof text, "tracked free of %p (%u bytes from %s:%d): trailer 0x%08x overwritten", block,
                      header->size, header->file ? header->file : "?", header->line, trailer);
        PlatReportCorruption(text);
    }
    return true;
}
#endif

}  // namespace

void* kdl_os_mem_alloc_tracked(NDIS_HANDLE handle, uint32_t size, uint32_t tag, uint32_t priority, const char* file,
                               int32_t line, uint32_t value)
{
    if (!g_tracked.initialised) {
        kdl_os_spin_lock_init(&g_tracked.lock);
        InitializeListHead(&g_tracked.head);
        g_tracked.initialised = 1;
    }
    // The pool length is 32 bits: refuse sizes whose header and trailer would wrap it.
    if (size > UINT32_MAX - sizeof(kdl_os_mem_header) - kTrailerSize)
        return nullptr;
    uint32_t total = (uint32_t)sizeof(kdl_os_mem_header) + size + kTrailerSize;
    auto* header = (kdl_os_mem_header*)NdisAllocateMemoryWithTagPriority(handle, total, tag,
                                                                         (EX_POOL_PRIORITY)priority);
    if (!header)
        return nullptr;
    header->file = file;
    header->line = line;
    header->size = size;
    header->value = value;
    header->magic = KDL_MEM_MAGIC_ALLOCATED;
    // The caller gets the address just past the header; kdl_os_mem_free_tracked subtracts one
    // header to get back.
    uint8_t* block = (uint8_t*)(header + 1);
    const uint32_t trailer = KDL_MEM_MAGIC_TRAILER;
    std::memcpy(block + size, &trailer, sizeof trailer);

    kdl_os_spin_lock(&g_tracked.lock);
    InsertTailList(&g_tracked.head, &header->links);
    os_spin_unlock(&g_tracked.lock);
    return block;
}

void kdl_os_mem_free_tracked(void* block)
{
    if (!block)
        return;
    auto* header = (kdl_os_mem_header*)block - 1;
#if KEL_CHECKED_BUILD
    if (!check_guards(header, block))
        return;
#endif
    header->magic = KDL_MEM_MAGIC_FREED;
    kdl_os_spin_lock(&g_tracked.lock);
    RemoveEntryList(&header->links);
    os_spin_unlock(&g_tracked.lock);
    // Clears the block and its trailer but leaves the header, so the freed mark written above is
    // not wiped.
    std::memset(block, 0, (size_t)header->size + kTrailerSize);
    NdisFreeMemory(header, 0, 0);
}

void kdl_os_mem_free_all(void)
{
    if (!g_tracked.initialised)
        return;
    kdl_os_spin_lock(&g_tracked.lock);
    // Each block is unlinked before it is freed, because the link lies inside the memory being
    // released. Guards are not checked and contents are not cleared on this path.
    while (!IsListEmpty(&g_tracked.head)) {
        PLIST_ENTRY entry = RemoveHeadList(&g_tracked.head);
        NdisFreeMemory(CONTAINING_RECORD(entry, kdl_os_mem_header, links), 0, 0);
    }
    os_spin_unlock(&g_tracked.lock);
    // The next allocation sees this and sets up the lock and the list afresh.
    g_tracked.initialised = 0;
}

void* kdl_os_mem_alloc_path(NDIS_HANDLE handle, uint32_t size, uint32_t tag, const char* file, int32_t line)
{
    return kdl_os_mem_alloc_tracked(handle, size, tag, kPriorityNormal, file, line, 0);
}

void* kdl_os_mem_alloc_cb(void* context, uint32_t size)
{
    // The OS device record's first word is the NDIS miniport handle.
    NDIS_HANDLE handle = context ? *(NDIS_HANDLE*)context : nullptr;
    return kdl_os_mem_alloc_path(handle, size, kTagKelH, "kdl/os/win_nwf/kdl_os_mem_pvt", 133);
}

void kdl_os_mem_free_cb(void* block) { kdl_os_mem_free_tracked(block); }

int kdl_os_mem_zero_cb(void* block, uint32_t size)
{
    std::memset(block, 0, size);
    return 0;
}

void* OS_MALLOC(kdl_mem_handle* handle, uint32_t size, kdl_mem_init_fn init)
{
    if (!handle)
        handle = &g_default_handle;
    // Without an alloc callback, as on the default handle before kdl_mem_framework_init has run,
    // the result is null.
    void* block = handle->alloc ? handle->alloc(handle->alloc_ctx, size) : nullptr;
    if (block && init)
        init(block, size);
    return block;
}

void OS_FREE(kdl_mem_handle* handle, void* block)
{
    if (!handle)
        handle = &g_default_handle;
    if (handle->free)
        handle->free(block);
}

kdl_mem_handle* kdl_mem_handle_create(uintptr_t creator_a, uintptr_t creator_b, kdl_mem_alloc_fn alloc,
                                      kdl_mem_free_fn free, void* alloc_ctx, kdl_mem_lock_fn lock,
                                      kdl_mem_lock_fn unlock, void* lock_data, kdl_mem_handle* parent)
{
    kdl_mem_handle* handle;
    // The handle's own memory comes from the parent when there is one, else from the callback
    // passed in. kdl_mem_handle_destroy must be given the same parent, since it picks the free
    // routine by that argument.
    if (parent)
        handle = (kdl_mem_handle*)OS_MALLOC(parent, sizeof(kdl_mem_handle), nullptr);
    else
        handle = alloc ? (kdl_mem_handle*)alloc(alloc_ctx, sizeof(kdl_mem_handle)) : nullptr;
    if (!handle)
        return nullptr;
    handle->next = g_default_handle.next;
    g_default_handle.next = handle;
    handle->creator_a = creator_a;
    handle->creator_b = creator_b;
    handle->alloc = alloc;
    handle->free = free;
    handle->alloc_ctx = alloc_ctx;
    handle->lock = lock;
    handle->unlock = unlock;
    handle->lock_data = lock_data;
    handle->reserved0 = nullptr;
    handle->reserved1 = nullptr;
    handle->busy = 0;
    return handle;
}

int kdl_mem_handle_destroy(kdl_mem_handle* handle, kdl_mem_handle* parent)
{
    if (!handle)
        return 1;
    // A busy handle is turned away before it is unlinked, so it stays in the list unchanged. The
    // results are 1 for null, 3 for busy and 0 for done.
    if (handle->busy != 0)
        return 3;
    // Starts at the default handle, so the newest handle, which stands right behind it, is
    // unlinked like the others by rewriting the next field before it.
    for (kdl_mem_handle* h = &g_default_handle; h->next; h = h->next) {
        if (h->next == handle) {
            h->next = handle->next;
            break;
        }
    }
    if (parent)
        OS_FREE(parent, handle);
    else if (handle->free)
        handle->free(handle);
    return 0;
}

void kdl_mem_framework_init(kdl_mem_alloc_fn alloc, kdl_mem_free_fn free, void* alloc_ctx, kdl_mem_lock_fn lock,
                            kdl_mem_lock_fn unlock, void* lock_data)
{
    // The first complete pair of callbacks stays, along with its context and lock routines; a
    // later call that brings callbacks returns here. A call with both callbacks null passes the
    // test and clears them. The list of handles, held in next, is untouched either way.
    if (g_default_handle.alloc && g_default_handle.free && (alloc || free))
        return;
    g_default_handle.alloc = alloc;
    g_default_handle.free = free;
    g_default_handle.alloc_ctx = alloc_ctx;
    g_default_handle.lock = lock;
    g_default_handle.unlock = unlock;
    g_default_handle.lock_data = lock_data;
}
