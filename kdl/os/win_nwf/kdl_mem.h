// Tracked pool memory and allocator handles. Every tracked block carries a
// header (who asked, size, guard magic) and a trailer magic, and sits on one
// global list so that whatever is left at unload is freed in one sweep. The
// lower layers allocate only through OS_MALLOC/OS_FREE on an allocator handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ndis_api.h"

constexpr uint32_t KDL_MEM_MAGIC_ALLOCATED = 0x76028412;
constexpr uint32_t KDL_MEM_MAGIC_FREED = 0x82962503;
constexpr uint32_t KDL_MEM_MAGIC_TRAILER = 0x83395627;

// Header in front of every tracked block; the caller's bytes follow it
// directly, then the trailer magic (unaligned when size % 4 != 0).
struct kdl_os_mem_header {
    LIST_ENTRY links;   // global tracked list; its spin lock
    const char* file;   // requester's source file
    int32_t line;       // requester's source line
    uint32_t size;      // caller's size in bytes
    uint32_t value;     // caller value (always 0)
    uint32_t magic;     // KDL_MEM_MAGIC_ALLOCATED, KDL_MEM_MAGIC_FREED once freed
};
static_assert(offsetof(kdl_os_mem_header, links) == 0);
static_assert(offsetof(kdl_os_mem_header, file) == 2 * sizeof(void*));
static_assert(offsetof(kdl_os_mem_header, line) == 3 * sizeof(void*));
static_assert(offsetof(kdl_os_mem_header, size) == 3 * sizeof(void*) + 4);
static_assert(offsetof(kdl_os_mem_header, value) == 3 * sizeof(void*) + 8);
static_assert(offsetof(kdl_os_mem_header, magic) == 3 * sizeof(void*) + 12);

typedef void* (*kdl_mem_alloc_fn)(void* context, uint32_t size);
typedef void (*kdl_mem_free_fn)(void* block);
typedef void (*kdl_mem_lock_fn)(void* lock_data);
// Init callback of OS_MALLOC, called with a fresh block; returns 0.
typedef int (*kdl_mem_init_fn)(void* block, uint32_t size);

// Allocator handle. Created at attach, destroyed at detach; the handle list is
// changed only there, and the callers serialise those.
struct kdl_mem_handle {
    void* reserved0;            // zero at creation
    uintptr_t busy;             // destroy refuses while non-zero
    uintptr_t creator_b;        // second creation argument
    void* reserved1;            // zero at creation
    kdl_mem_alloc_fn alloc;     // allocate callback
    kdl_mem_free_fn free;       // free callback
    void* alloc_ctx;            // first argument of alloc
    kdl_mem_lock_fn lock;       // stored for the owner; allocation takes no lock
    kdl_mem_lock_fn unlock;
    void* lock_data;            // argument of lock/unlock
    uintptr_t creator_a;        // first creation argument
    kdl_mem_handle* next;       // global handle list, starting at the default handle
};
static_assert(offsetof(kdl_mem_handle, busy) == 1 * sizeof(void*));
static_assert(offsetof(kdl_mem_handle, alloc) == 4 * sizeof(void*));
static_assert(offsetof(kdl_mem_handle, lock_data) == 9 * sizeof(void*));
static_assert(offsetof(kdl_mem_handle, next) == 11 * sizeof(void*));
static_assert(sizeof(kdl_mem_handle) == 12 * sizeof(void*));

// Tracked allocation from NDIS memory (priority 16, value 0 by convention).
// Returns the caller's block (not cleared) or null. PASSIVE or DISPATCH; the
// first call must happen before any concurrency (driver entry).
void* kdl_os_mem_alloc_tracked(NDIS_HANDLE handle, uint32_t size, uint32_t tag, uint32_t priority,
                               const char* file, int32_t line, uint32_t value);
// Frees a block of kdl_os_mem_alloc_tracked: stamps the header, unlinks it,
// zeroes size + 4 bytes and returns it to NDIS. Null is ignored.
void kdl_os_mem_free_tracked(void* block);
// Returns every block still tracked to NDIS (unload). Does nothing when the
// list was never set up or was already emptied.
void kdl_os_mem_free_all(void);
// Tracked allocation with priority 16 and value 0.
void* kdl_os_mem_alloc_path(NDIS_HANDLE handle, uint32_t size, uint32_t tag, const char* file, int32_t line);

// Allocator callbacks. The allocation context is the OS device record, whose
// first word is the NDIS miniport handle; blocks are tagged "KelH".
void* kdl_os_mem_alloc_cb(void* context, uint32_t size);
void kdl_os_mem_free_cb(void* block);
int kdl_os_mem_zero_cb(void* block, uint32_t size);

// Allocates through the handle's callback (the default handle when null);
// calls init on a non-null result when given. Null when the handle has no
// allocate callback or the allocation fails.
void* OS_MALLOC(kdl_mem_handle* handle, uint32_t size, kdl_mem_init_fn init);
// Frees through the handle's callback (the default handle when null).
void OS_FREE(kdl_mem_handle* handle, void* block);

// Creates a handle (memory from the parent, else from alloc(alloc_ctx)) and
// links it behind the default handle. Null on allocation failure.
kdl_mem_handle* kdl_mem_handle_create(uintptr_t creator_a, uintptr_t creator_b, kdl_mem_alloc_fn alloc,
                                      kdl_mem_free_fn free, void* alloc_ctx, kdl_mem_lock_fn lock,
                                      kdl_mem_lock_fn unlock, void* lock_data, kdl_mem_handle* parent);
// 0 destroyed, 1 null handle, 3 busy (the handle stays linked and allocated).
int kdl_mem_handle_destroy(kdl_mem_handle* handle, kdl_mem_handle* parent);
// Installs the default handle's callbacks. A second installation with
// callbacks keeps the first; one with both callbacks null clears it.
void kdl_mem_framework_init(kdl_mem_alloc_fn alloc, kdl_mem_free_fn free, void* alloc_ctx, kdl_mem_lock_fn lock,
                            kdl_mem_lock_fn unlock, void* lock_data);
