// MDLs, NET_BUFFERs, NET_BUFFER_LISTs and lookaside lists. Every record is
// pool memory under the pool's tag, so leaks and failure injection cover
// them like any other allocation.
#include <atomic>
#include <cstring>

#include "platform/internal.h"
#include "platform/ndis_nbl.h"

using namespace plat::detail;

namespace {

// MDL mapping failure injection: a countdown to the attempt that fails,
// armed by a test, so that on the data path, where nothing is armed, an
// attempt costs two loads.
std::atomic<uint64_t> g_map_fail_in{0};
// While set, every attempt fails and the countdown in g_map_fail_in doesn't move, because
// mapping_fails returns before touching it.
std::atomic<bool> g_map_fail_all{false};

// Decides one mapping attempt and uses up one step of an armed countdown. With the countdown at 3,
// the first two attempts take it to 2 and 1 and succeed; the third sees fetch_sub return 1 and
// fails, leaving 0, which is the disarmed state.
bool mapping_fails()
{
    if (g_map_fail_all.load(std::memory_order_relaxed))
        return true;
    // The test against zero must come before the subtraction: taking one from a disarmed counter
    // would wrap it to a huge value and arm it.
    return g_map_fail_in.load(std::memory_order_relaxed) != 0 &&
           g_map_fail_in.fetch_sub(1, std::memory_order_relaxed) == 1;
}

constexpr ULONG kMdlTag = KEL_POOL_TAG("NdMd");
// Stored in a pool record on creation and cleared before the record is freed; the entry points
// that take a pool handle, or follow one from a list, compare it before trusting the other fields.
constexpr ULONG kPoolMagic = 0x4E424C50;
constexpr ULONG kLookasideMagic = 0x4C4B5344;

struct NblPool {
    ULONG magic;
    ULONG tag;
    // When false, NdisAllocateNetBufferList returns lists without a buffer and
    // NdisAllocateNetBufferAndNetBufferList refuses the pool.
    BOOLEAN allocate_nb;
    // Used for a list whose caller passes a context size of zero.
    USHORT context_size;
    ULONG data_size;
    // Lists handed out and not yet freed. It is raised only once a list's memory exists, so a path
    // that abandons a list after alloc_nbl has to lower it again.
    LONG outstanding;
};

// Places CurrentMdl/CurrentMdlOffset at DataOffset.
void locate_current(PNET_BUFFER nb)
{
    ULONG rem = nb->DataOffset;
    PMDL m = nb->MdlChain;
    // Stops on the last MDL even if the offset reaches or passes its end, so CurrentMdl is null
    // only for an empty chain. With MDLs of 100 and 50 bytes, offset 120 gives the second MDL at
    // 20, and offset 100 gives the second at 0 rather than the first at its end.
    while (m && rem >= m->ByteCount && m->Next) {
        rem -= m->ByteCount;
        m = m->Next;
    }
    nb->CurrentMdl = m;
    nb->CurrentMdlOffset = rem;
}

// The data space a pool with a data size gives each buffer, behind it.
struct PoolData {
    MDL mdl;
};

// An MDL a retreat allocated, with its buffer behind the record.
struct RetreatMdl {
    // Has to stay the first member: the chain links to this MDL, and retreat_of casts that pointer
    // back to the whole record.
    MDL mdl;
    ULONG magic;
    ULONG hidden;           // unused front bytes of the following MDL hidden meanwhile
};
constexpr SHORT kMdlRetreatAllocated = 0x4000;
constexpr ULONG kRetreatMagic = 0x52545254;

// Returns the retreat record around an MDL, or null for any other MDL. The flag is tested first
// because an ordinary MDL has no magic field behind it to read.
RetreatMdl* retreat_of(PMDL m)
{
    if (!(m->MdlFlags & kMdlRetreatAllocated))
        return nullptr;
    auto* r = (RetreatMdl*)m;
    return r->magic == kRetreatMagic ? r : nullptr;
}

}  // namespace

// The address was fixed when the MDL was set up, so mapping only returns it; the priority is
// ignored. A null MDL returns before mapping_fails runs and so doesn't use up a step of the
// countdown.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG)
{
    if (!mdl || mapping_fails())
        return nullptr;
    return mdl->MappedSystemVa;
}

void NdisQueryMdl(PMDL mdl, PVOID* virtual_address, PULONG length, ULONG priority)
{
    *virtual_address = MmGetSystemAddressForMdlSafe(mdl, priority);
    *length = mdl ? mdl->ByteCount : 0;
}

// Allocates just the describing record; the buffer at virtual_address stays the caller's, and
// NdisFreeMdl leaves it alone.
PMDL NdisAllocateMdl(NDIS_HANDLE, PVOID virtual_address, UINT length)
{
    auto* m = (PMDL)pool_alloc(sizeof(MDL), kMdlTag, false);
    if (!m)
        return nullptr;
    std::memset(m, 0, sizeof(MDL));
    m->StartVa = virtual_address;
    m->MappedSystemVa = virtual_address;
    m->ByteCount = length;
    m->Size = (SHORT)sizeof(MDL);
    return m;
}

void NdisFreeMdl(PMDL mdl) { pool_free(mdl, "NdisFreeMdl"); }

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE, PNET_BUFFER_LIST_POOL_PARAMETERS p)
{
    if (!p || p->Header.Type != NDIS_OBJECT_TYPE_DEFAULT)
        return nullptr;
    auto* pool = (NblPool*)pool_alloc(sizeof(NblPool), p->PoolTag, false);
    if (!pool)
        return nullptr;
    pool->magic = kPoolMagic;
    pool->tag = p->PoolTag;
    pool->allocate_nb = p->fAllocateNetBuffer;
    pool->context_size = p->ContextSize;
    pool->data_size = p->DataSize;
    pool->outstanding = 0;
    return (NDIS_HANDLE)pool;
}

// Lists must be freed before their pool, since NdisFreeNetBufferList reads the pool record through
// the list's handle. Outstanding lists are reported, but the pool is freed all the same.
void NdisFreeNetBufferListPool(NDIS_HANDLE h)
{
    auto* pool = (NblPool*)h;
    if (!pool || pool->magic != kPoolMagic) {
        verifier_report_string("NdisFreeNetBufferListPool: not a pool");
        return;
    }
    if (pool->outstanding != 0)
        verifier_report_string("NdisFreeNetBufferListPool: lists from the pool are still allocated");
    pool->magic = 0;
    pool_free(pool, "NdisFreeNetBufferListPool");
}

// Shared first step of both list allocators. The context area sits directly behind the list in one
// allocation, so freeing the list frees both, and both start zeroed.
static PNET_BUFFER_LIST alloc_nbl(NblPool* pool, USHORT context_size)
{
    size_t ctx = context_size ? context_size : pool->context_size;
    auto* nbl = (PNET_BUFFER_LIST)pool_alloc(sizeof(NET_BUFFER_LIST) + ctx, pool->tag, false);
    if (!nbl)
        return nullptr;
    std::memset(nbl, 0, sizeof(NET_BUFFER_LIST) + ctx);
    nbl->NdisPoolHandle = (NDIS_HANDLE)pool;
    nbl->Context = ctx ? (PVOID)(nbl + 1) : nullptr;
    nbl->ContextSize = (ULONG)ctx;
    pool->outstanding++;
    return nbl;
}

PNET_BUFFER_LIST NdisAllocateNetBufferList(NDIS_HANDLE h, USHORT context_size, USHORT)
{
    auto* pool = (NblPool*)h;
    if (!pool || pool->magic != kPoolMagic) {
        verifier_report_string("NdisAllocateNetBufferList: not a pool");
        return nullptr;
    }
    PNET_BUFFER_LIST nbl = alloc_nbl(pool, context_size);
    if (!nbl || !pool->allocate_nb)
        return nbl;
    // A pool of lists with buffers gives each list one buffer; with a data
    // size, the buffer's data space comes with it, all of it unused (the
    // data offset at its end): a retreat makes room for a frame.
    auto* nb = (PNET_BUFFER)pool_alloc(sizeof(NET_BUFFER) + (pool->data_size ? sizeof(PoolData) + pool->data_size : 0),
                                       pool->tag, false);
    if (!nb) {
        // Undoes what alloc_nbl did, so the caller gets either a complete list or null, with the
        // pool's count as it was before.
        pool->outstanding--;
        pool_free(nbl, "NdisAllocateNetBufferList");
        return nullptr;
    }
    std::memset(nb, 0, sizeof(NET_BUFFER));
    nb->NdisPoolHandle = h;
    if (pool->data_size) {
        auto* d = (PoolData*)(nb + 1);
        std::memset(d, 0, sizeof *d);
        PMDL m = &d->mdl;
        m->StartVa = (PUCHAR)(d + 1);
        m->MappedSystemVa = m->StartVa;
        m->ByteCount = pool->data_size;
        m->Size = (SHORT)sizeof(MDL);
        nb->MdlChain = m;
        // With a single MDL, locate_current leaves the current offset at its end, so the whole
        // space counts as room in front. With a data size of 2048, a retreat by 14 moves the
        // offset to 2034 in place, without a new MDL.
        nb->DataOffset = pool->data_size;
        locate_current(nb);
    }
    nbl->FirstNetBuffer = nb;
    return nbl;
}

// Wraps an MDL chain the caller supplies. The chain is linked, not copied, and
// NdisFreeNetBufferList doesn't free its MDLs, so they remain the caller's to release.
PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE h, USHORT context_size, USHORT, PMDL mdl_chain,
                                                       ULONG data_offset, SIZE_T data_length)
{
    auto* pool = (NblPool*)h;
    if (!pool || pool->magic != kPoolMagic || !pool->allocate_nb) {
        verifier_report_string("NdisAllocateNetBufferAndNetBufferList: not a pool of lists with buffers");
        return nullptr;
    }
    PNET_BUFFER_LIST nbl = alloc_nbl(pool, context_size);
    if (!nbl)
        return nullptr;
    auto* nb = (PNET_BUFFER)pool_alloc(sizeof(NET_BUFFER), pool->tag, false);
    if (!nb) {
        pool->outstanding--;
        pool_free(nbl, "NdisAllocateNetBufferAndNetBufferList");
        return nullptr;
    }
    std::memset(nb, 0, sizeof(NET_BUFFER));
    nb->MdlChain = mdl_chain;
    nb->DataOffset = data_offset;
    nb->DataLength = (ULONG)data_length;
    nb->NdisPoolHandle = h;
    locate_current(nb);
    nbl->FirstNetBuffer = nb;
    return nbl;
}

void NdisFreeNetBufferList(PNET_BUFFER_LIST nbl)
{
    if (!nbl) {
        verifier_report_string("NdisFreeNetBufferList: null list");
        return;
    }
    auto* pool = (NblPool*)nbl->NdisPoolHandle;
    if (!pool || pool->magic != kPoolMagic) {
        verifier_report_string("NdisFreeNetBufferList: list does not come from a pool");
        return;
    }
    PNET_BUFFER nb = nbl->FirstNetBuffer;
    while (nb) {
        // Read before the buffer is freed, as the link lives inside it.
        PNET_BUFFER next = nb->Next;
        if (nb->RetreatMdls)
            verifier_report_string("NdisFreeNetBufferList: a retreat MDL was never advanced away");
        pool_free(nb, "NdisFreeNetBufferList");
        nb = next;
    }
    pool->outstanding--;
    pool_free(nbl, "NdisFreeNetBufferList");
}

// Makes room for delta bytes in front of the data, in place if the current MDL has enough unused
// front, otherwise by putting a new MDL before it. Only the current MDL's front is considered, not
// space in MDLs before it. The caller's allocation handler is ignored, and a failure leaves the
// buffer unchanged.
NDIS_STATUS NdisRetreatNetBufferDataStart(PNET_BUFFER nb, ULONG delta, ULONG data_backfill,
                                          NET_BUFFER_ALLOCATE_MDL_HANDLER)
{
    // DataOffset counts from the start of the chain and so is at least CurrentMdlOffset; this one
    // test keeps both subtractions from wrapping. The backfill plays no part here, since nothing
    // is allocated.
    if (nb->CurrentMdl && nb->CurrentMdlOffset >= delta) {
        nb->DataOffset -= delta;
        nb->CurrentMdlOffset -= delta;
        nb->DataLength += delta;
        return NDIS_STATUS_SUCCESS;
    }
    // Added in 64 bits because the 32-bit sum could wrap: 0xFFFFFFF0 plus 0x20 would come out as
    // 0x10 and yield a far too small buffer.
    if ((uint64_t)delta + data_backfill > 0xFFFFFFFFu - sizeof(RetreatMdl))
        return NDIS_STATUS_RESOURCES;
    auto* r = (RetreatMdl*)pool_alloc(sizeof(RetreatMdl) + delta + data_backfill, kMdlTag, false);
    if (!r)
        return NDIS_STATUS_RESOURCES;
    std::memset(r, 0, sizeof(RetreatMdl));
    PMDL m = &r->mdl;
    m->StartVa = (PUCHAR)(r + 1);
    m->MappedSystemVa = m->StartVa;
    m->ByteCount = delta + data_backfill;
    m->Size = (SHORT)sizeof(MDL);
    m->MdlFlags = kMdlRetreatAllocated;
    r->magic = kRetreatMagic;

    // The new bytes must lead straight into the data: hide the unused front
    // of the MDL holding the data start until the new MDL goes again.
    PMDL cur = nb->CurrentMdl;
    // Example: the current MDL has its data at offset 10, and the retreat is 14 with a backfill of
    // 2. The new MDL holds 16 bytes, the 10 are hidden, DataOffset becomes 10 - 10 + 2 = 2, and
    // the 14 new bytes run up to the old data.
    const ULONG skip = cur ? nb->CurrentMdlOffset : 0;
    if (cur && skip) {
        cur->ByteOffset += skip;
        cur->ByteCount -= skip;
        cur->MappedSystemVa = (PUCHAR)cur->MappedSystemVa + skip;
    }
    r->hidden = skip;
    // Finds the link that points at the current MDL, so the new one goes directly before it and
    // earlier MDLs keep their place. On an empty chain it becomes the only MDL.
    PMDL* link = &nb->MdlChain;
    while (*link && *link != cur)
        link = &(*link)->Next;
    m->Next = *link;
    *link = m;
    nb->DataOffset = nb->DataOffset - skip + data_backfill;
    nb->CurrentMdl = m;
    nb->CurrentMdlOffset = data_backfill;
    nb->DataLength += delta;
    // Counts retreat MDLs still in the chain; NdisFreeNetBufferList reports a buffer where this
    // isn't back at zero.
    nb->RetreatMdls++;
    return NDIS_STATUS_SUCCESS;
}

// Moves the data start forward by delta and, if free_mdl is set, removes the retreat MDLs left
// behind it. Without free_mdl they stay linked until a later advance that sets it. The caller's
// free handler is ignored.
void NdisAdvanceNetBufferDataStart(PNET_BUFFER nb, ULONG delta, BOOLEAN free_mdl, NET_BUFFER_FREE_MDL_HANDLER)
{
    if (delta > nb->DataLength) {
        verifier_report_string("NdisAdvanceNetBufferDataStart: advancing past the end of the data");
        // Clamped so that DataLength ends at zero instead of wrapping.
        delta = nb->DataLength;
    }
    nb->DataOffset += delta;
    nb->DataLength -= delta;
    // Needed before the loop below, which uses the new CurrentMdl as its stopping point.
    locate_current(nb);
    if (!free_mdl)
        return;
    // Retreat MDLs now wholly before the data start go, giving their
    // successor back the bytes they hid.
    for (PMDL* link = &nb->MdlChain; *link && *link != nb->CurrentMdl;) {
        PMDL m = *link;
        RetreatMdl* r = retreat_of(m);
        if (!r) {
            link = &m->Next;
            continue;
        }
        PMDL next = m->Next;
        *link = next;
        // DataOffset counts from the chain start, so it loses the removed MDL's bytes and gains
        // those its successor gets back. Undoing the retreat by 14 above: 2 + 14 = 16, less 16 is
        // 0, plus 10 is 10, the original offset.
        nb->DataOffset -= m->ByteCount;
        if (next && r->hidden) {
            next->ByteOffset -= r->hidden;
            next->ByteCount += r->hidden;
            next->MappedSystemVa = (PUCHAR)next->MappedSystemVa - r->hidden;
            nb->DataOffset += r->hidden;
        }
        nb->RetreatMdls--;
        r->magic = 0;
        pool_free(r, "NdisAdvanceNetBufferDataStart");
    }
    // Bytes given back to the current MDL shift the data start within it, from 0 to 10 in that
    // example, so the position is worked out again.
    locate_current(nb);
}

constexpr USHORT kLookasideDefaultDepth = 256;

// Entries every lookaside list keeps for reuse: allocated pool, but no leak.
// The platform runs on one OS thread: a plain count.
static size_t g_lookaside_kept = 0;

// Sets up an empty list without allocating any entries. A depth of zero selects the default, and
// null allocate or free routines select the pool calls.
void NdisInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                       ULONG, SIZE_T size, ULONG tag, USHORT depth)
{
    list->Size = (ULONG)size;
    list->Tag = tag;
    list->Depth = depth ? depth : kLookasideDefaultDepth;
    list->Allocate = allocate;
    list->Free = free;
    list->Outstanding = 0;
    list->Magic = kLookasideMagic;
    list->FreeEntries = nullptr;
    list->FreeCount = 0;
}

// Gives an entry back to where it came from: a list with its own allocate routine needs the
// matching free routine, since without one the entry goes to pool_free.
static void release_entry(PNPAGED_LOOKASIDE_LIST list, PVOID entry)
{
    if (list->Free)
        list->Free(entry);
    else
        pool_free(entry, "NdisFreeToNPagedLookasideList");
}

void NdisDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list)
{
    if (list->Magic != kLookasideMagic) {
        verifier_report_string("NdisDeleteNPagedLookasideList: not an initialised lookaside list");
        return;
    }
    if (list->Outstanding != 0)
        verifier_report_string("NdisDeleteNPagedLookasideList: entries are still allocated");
    while (PVOID entry = list->FreeEntries) {
        // The link is stored in the entry's own first bytes, so it has to be read before the entry
        // is released.
        list->FreeEntries = *(PVOID*)entry;
        g_lookaside_kept--;
        release_entry(list, entry);
    }
    list->FreeCount = 0;
    list->Magic = 0;
}

// Takes the most recently kept entry if there is one, otherwise allocates. A reused entry isn't
// cleared: it holds old contents, with its first bytes overwritten by the link. Outstanding rises
// only when an entry is really handed out.
PVOID NdisAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list)
{
    PLAT_STRESS_POINT();
    if (list->Magic != kLookasideMagic) {
        verifier_report_string("NdisAllocateFromNPagedLookasideList: not an initialised lookaside list");
        return nullptr;
    }
    PVOID p;
    if (list->FreeEntries) {
        // A kept entry: no pool call, but the attempt still counts for
        // failure injection.
        if (inject_failure(list->Tag))
            return nullptr;
        p = list->FreeEntries;
        list->FreeEntries = *(PVOID*)p;
        list->FreeCount--;
        g_lookaside_kept--;
    } else {
        p = list->Allocate ? list->Allocate(NonPagedPool, list->Size, list->Tag) : pool_alloc(list->Size, list->Tag, false);
    }
    if (p)
        list->Outstanding++;
    return p;
}

void NdisFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID entry)
{
    PLAT_STRESS_POINT();
    if (list->Magic != kLookasideMagic) {
        verifier_report_string("NdisFreeToNPagedLookasideList: not an initialised lookaside list");
        return;
    }
    list->Outstanding--;
    // An entry smaller than a pointer can't hold the link and is always released. With the default
    // depth, 256 entries are kept and a further one freed goes straight to release_entry.
    if (list->FreeCount < list->Depth && list->Size >= sizeof(PVOID)) {
        *(PVOID*)entry = list->FreeEntries;
        list->FreeEntries = entry;
        list->FreeCount++;
        g_lookaside_kept++;
        return;
    }
    release_entry(list, entry);
}

namespace plat {

size_t lookaside_kept_entries() { return g_lookaside_kept; }

// Arms the countdown: 1 fails the next attempt, 3 the third from now, and 0 disarms it. A new call
// replaces whatever was left of the previous count.
void fail_nth_mdl_mapping(uint64_t n) { g_map_fail_in.store(n, std::memory_order_relaxed); }

void fail_mdl_mappings(bool on) { g_map_fail_all.store(on, std::memory_order_relaxed); }

// Clears both kinds of mapping failure, so that nothing armed earlier carries over.
void mdl_mapping_reset_world()
{
    g_map_fail_all.store(false, std::memory_order_relaxed);
    g_map_fail_in.store(0, std::memory_order_relaxed);
}

}  // namespace plat
