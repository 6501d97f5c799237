// Pool memory with per-tag accounting and failure injection, the verifier's
// report channel, captured debug output and the record of busy waits. The
// platform runs on one OS thread, so none of it takes an OS lock.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>

#include "platform/internal.h"
#include "platform/sanitizers.h"

#ifdef KEL_ASAN
#include <sanitizer/asan_interface.h>
#endif
#ifdef KEL_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace plat::detail {

namespace {

constexpr uint32_t kLiveMagic = 0x4C4F4F50;   // "POOL"
constexpr uint32_t kFreedMagic = 0x45455246;  // "FREE"

// Every pool block starts with its header: the accounting travels with the
// block, so allocating and freeing need no table.
struct PoolHeader {
    PoolHeader* prev;   // list of outstanding blocks
    PoolHeader* next;
    uint64_t seq;       // order of allocation, for the leak report
    size_t size;
    ULONG tag;
    uint32_t magic;
    uint32_t paged;     // from paged pool: freed at APC level at most
    uint32_t reserved;
};
static_assert(sizeof(PoolHeader) % 16 == 0, "blocks keep malloc's alignment");

// Platform objects (timers, work items, threads, interrupts) are counted
// beside pool blocks.
struct Object {
    size_t size;
    ULONG tag;
    uint64_t seq;
};

struct PoolState {
    PoolHeader live{nullptr, nullptr, 0, 0, 0, 0, 0, 0};  // sentinel of the outstanding list
    size_t live_count = 0;
    std::unordered_map<void*, Object> objects;
    uint64_t seq = 0;
    uint64_t fail_at = 0;      // attempt number that fails, 0 = none
    std::vector<ULONG> fail_tags;
    ULONG nth_tag = 0;         // with nth_left: the nth_left-th allocation of this tag fails
    uint64_t nth_left = 0;
    bool fill = true;          // new blocks filled, as the verifier asks
    // Freed blocks wait here before going back to malloc, so that a second
    // free of the same block still finds its header; under AddressSanitizer
    // their bodies are poisoned while they wait.
    static constexpr size_t kQuarantine = 64;
    PoolHeader* quarantine[kQuarantine] = {};
    size_t quarantine_next = 0;
    // The allocations failure injection failed (the last kFailedKept), with
    // the return addresses of the stack that asked, symbolised only when read.
    static constexpr size_t kFailedKept = 64;
    static constexpr int kFailedDepth = 24;
    struct Failed {
        uint64_t attempt;
        ULONG tag;
        const char* what;
        int depth;
        void* pcs[kFailedDepth];
    };
    std::vector<Failed> failed;

    PoolState() { live.prev = live.next = &live; }
};

PoolState& P()
{
    static PoolState p;
    return p;
}

struct VerifierState {
    plat::VerifierSink sink;
    std::vector<std::string> reports;
};

VerifierState& V()
{
    static VerifierState v;
    return v;
}

struct PrintState {
    bool capture = false;
    std::vector<plat::DebugPrint> prints;
    bool record_stalls = false;
    std::vector<ULONG> stalls;
};

PrintState& D()
{
    static PrintState d;
    return d;
}

constexpr unsigned char kFreshFill = 0xA5;   // pool memory is not zeroed (the verifier's fill)

// Blocks leaving the quarantine are kept for reuse by size class (64 bytes
// each, up to 4 KB with the header), so that the hot path's blocks, which the
// header puts past the C heap's per-thread cache, need no trip through its
// bins. Sanitizer builds give every block leaving the quarantine back to the
// C heap, whose own quarantine goes on catching a use after free (and, under
// ThreadSanitizer, orders the reuse).
#ifdef KEL_SANITIZED
constexpr bool kReuse = false;
#else
constexpr bool kReuse = true;
#endif
constexpr size_t kClassBytes = 64;
constexpr size_t kClasses = 64;
constexpr uint32_t kKeptPerClass = 32;

struct Kept {
    Kept* next;
};

struct ReuseCache {
    Kept* head[kClasses] = {};
    uint32_t count[kClasses] = {};
};

ReuseCache& R()
{
    static ReuseCache r;
    return r;
}

// The class of a block of `size` bytes (header included), kClasses when too big.
size_t class_of(size_t size)
{
    return (sizeof(PoolHeader) + (size ? size : 1) + kClassBytes - 1) / kClassBytes - 1;
}

void free_to_heap(void* h)
{
#ifdef KEL_TSAN
    tsan_quiet_free(h);
#else
    std::free(h);
#endif
}

// Gives a block back: to the reuse cache when it has room, else to the C heap.
void release_block(PoolHeader* h)
{
    if (!h)
        return;
    if (big_block(sizeof(PoolHeader) + h->size)) {
        big_give(h, sizeof(PoolHeader) + h->size, alignof(std::max_align_t));
        return;
    }
    const size_t c = class_of(h->size);
    ReuseCache& r = R();
    if (kReuse && c < kClasses && r.count[c] < kKeptPerClass) {
        Kept* k = (Kept*)h;
        k->next = r.head[c];
        r.head[c] = k;
        r.count[c]++;
        return;
    }
    free_to_heap(h);
}

// A block for `size` bytes: a kept one of its class, or one from the C heap
// (of its whole class, so that it fits any size of the class when kept).
PoolHeader* take_block(size_t size)
{
    if (big_block(sizeof(PoolHeader) + size))
        return (PoolHeader*)big_take(sizeof(PoolHeader) + size, alignof(std::max_align_t));
    const size_t c = class_of(size);
    if (!kReuse || c >= kClasses)
        return (PoolHeader*)std::malloc(sizeof(PoolHeader) + (size ? size : 1));
    ReuseCache& r = R();
    if (Kept* k = r.head[c]) {
        r.head[c] = k->next;
        r.count[c]--;
        return (PoolHeader*)k;
    }
    return (PoolHeader*)std::malloc((c + 1) * kClassBytes);
}

}  // namespace

// Blocks of 64 KB and more (the miniport's descriptor and buffer arrays,
// its shared memory) are kept when freed for the next bring-up of the same
// sizes: every test brings the driver up anew, and the C heap, the
// sanitizer's above all, maps such blocks fresh each time, whose page
// faults cost more than the test. A kept block is poisoned, so a use of it
// after its free still reports until it is handed out again, and so is the
// slack past the size asked for. Not under ThreadSanitizer, which would see
// the reuse as a race.
namespace {

constexpr size_t kBigBytes = 64 * 1024;
constexpr size_t kBigGrain = 16 * 1024;
constexpr size_t kBigSlots = 64;
constexpr size_t kBigKeptBytes = 64u << 20;
#ifdef KEL_TSAN
constexpr bool kKeepBig = false;
#else
constexpr bool kKeepBig = true;
#endif

struct BigBlock {
    void* block;
    size_t capacity;
    size_t align;
};

struct BigKeeper {
    std::mutex mu;
    BigBlock slots[kBigSlots] = {};
    size_t next = 0;     // slot the next kept block takes (oldest first out)
    size_t bytes = 0;
};

BigKeeper& B()
{
    static BigKeeper b;
    return b;
}

size_t big_capacity(size_t bytes) { return (bytes + kBigGrain - 1) & ~(kBigGrain - 1); }

void poison(void* block, size_t bytes)
{
#ifdef KEL_ASAN
    ASAN_POISON_MEMORY_REGION(block, bytes);
#else
    (void)block;
    (void)bytes;
#endif
}

// Makes [block, block + bytes) usable and the rest of the capacity not.
void hand_out(void* block, size_t bytes, size_t capacity)
{
#ifdef KEL_ASAN
    ASAN_POISON_MEMORY_REGION(block, capacity);
    ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#else
    (void)block;
    (void)bytes;
    (void)capacity;
#endif
}

}  // namespace

bool big_block(size_t bytes) { return kKeepBig && bytes >= kBigBytes; }

void* big_take(size_t bytes, size_t align)
{
    const size_t capacity = big_capacity(bytes);
    {
        BigKeeper& b = B();
        std::lock_guard<std::mutex> hold(b.mu);
        for (size_t i = 0; i < kBigSlots; i++) {
            BigBlock& k = b.slots[(b.next + kBigSlots - 1 - i) % kBigSlots];   // the latest kept first
            if (k.block && k.capacity == capacity && k.align == align) {
                void* block = k.block;
                k.block = nullptr;
                b.bytes -= capacity;
                hand_out(block, bytes, capacity);
                return block;
            }
        }
    }
    void* block = align > 16 ? std::aligned_alloc(align, capacity) : std::malloc(capacity);
    if (block)
        hand_out(block, bytes, capacity);
    return block;
}

void big_give(void* block, size_t bytes, size_t align)
{
    const size_t capacity = big_capacity(bytes);
    void* evicted = nullptr;
    {
        BigKeeper& b = B();
        std::lock_guard<std::mutex> hold(b.mu);
        if (b.bytes + capacity <= kBigKeptBytes) {
            BigBlock& k = b.slots[b.next];
            if (k.block) {
                evicted = k.block;
                b.bytes -= k.capacity;
            }
            poison(block, capacity);
            k = BigBlock{block, capacity, align};
            b.bytes += capacity;
            b.next = (b.next + 1) % kBigSlots;
            block = nullptr;
        }
    }
    std::free(block);
    std::free(evicted);
}

namespace {

void flush_quarantine()
{
    PoolState& p = P();
    for (PoolHeader*& h : p.quarantine) {
        release_block(h);
        h = nullptr;
    }
    p.quarantine_next = 0;
}

}  // namespace

std::string tag_text(ULONG tag)
{
    std::string s;
    for (int i = 0; i < 4; i++) {
        char c = (char)((tag >> (8 * i)) & 0xFF);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

void verifier_report_string(const std::string& text)
{
    KEL_TSAN_QUIET();
    V().reports.push_back(text);
    plat::VerifierSink sink = V().sink;
    if (sink)
        sink(text);
    else
        std::fprintf(stderr, "platform verifier: %s\n", text.c_str());
}

uint64_t g_alloc_attempts = 0;
bool g_fail_armed = false;

namespace {

void rearm()
{
    PoolState& p = P();
    g_fail_armed = p.fail_at != 0 || !p.fail_tags.empty() || p.nth_left != 0;
}

}  // namespace

// The attempt (already counted) with some failure injection armed.
bool inject_failure_armed(ULONG tag)
{
    PoolState& p = P();
    bool fail = false;
    if (p.nth_left != 0 && tag == p.nth_tag && --p.nth_left == 0) {
        fail = true;
    } else if (p.fail_at != 0 && g_alloc_attempts == p.fail_at) {
        p.fail_at = 0;
        fail = true;
    } else {
        for (ULONG t : p.fail_tags)
            if (t == tag)
                fail = true;
    }
    rearm();
    if (fail)
        note_failed_allocation("pool", tag, g_alloc_attempts);
    return fail;
}

void note_failed_allocation(const char* what, ULONG tag, uint64_t attempt)
{
    KEL_TSAN_QUIET();
    PoolState& p = P();
    if (p.failed.size() == PoolState::kFailedKept)
        p.failed.erase(p.failed.begin());
    PoolState::Failed f{attempt, tag, what, 0, {}};
    f.depth = backtrace(f.pcs, PoolState::kFailedDepth);
    p.failed.push_back(f);
}

void track_object(void* object, size_t size, ULONG tag)
{
    KEL_TSAN_QUIET();
    P().objects[object] = Object{size, tag, ++P().seq};
}

bool untrack_object(void* object)
{
    KEL_TSAN_QUIET();
    return P().objects.erase(object) != 0;
}

void* pool_alloc(size_t size, ULONG tag, bool paged)
{
    if (world_alive() && t_self) {
        KIRQL irql = t_self->irql;
        if (irql > DISPATCH_LEVEL || (paged && irql > APC_LEVEL)) {
            verifier_report("pool allocation (tag %s, %s) at interrupt level %u", tag_text(tag).c_str(),
                            paged ? "paged" : "non-paged", irql);
            return nullptr;
        }
    }
    if (inject_failure(tag))
        return nullptr;
    PoolHeader* h = take_block(size);
    if (!h)
        return nullptr;
    PoolState& p = P();
    h->size = size;
    h->tag = tag;
    h->magic = kLiveMagic;
    h->paged = paged ? 1 : 0;
    h->seq = ++p.seq;
    h->next = &p.live;
    h->prev = p.live.prev;
    p.live.prev->next = h;
    p.live.prev = h;
    p.live_count++;
    void* block = h + 1;
    if (p.fill)
        std::memset(block, kFreshFill, size);
    return block;
}

void pool_free(void* block, const char* caller, bool check_tag, ULONG tag)
{
    if (!block) {
        verifier_report("%s: freeing a null block", caller);
        return;
    }
    if (world_alive() && t_self && t_self->irql > DISPATCH_LEVEL)
        verifier_report("%s: pool freed at interrupt level %u", caller, t_self->irql);
    auto* h = (PoolHeader*)block - 1;
    if (((uintptr_t)block & 15) != 0 || h->magic != kLiveMagic) {
        verifier_report("%s: %p is not an allocated pool block (double free?)", caller, block);
        return;
    }
    if (h->paged && world_alive() && t_self && t_self->irql > APC_LEVEL && t_self->irql <= DISPATCH_LEVEL)
        verifier_report("%s: paged pool (tag %s) freed at interrupt level %u", caller, tag_text(h->tag).c_str(),
                        t_self->irql);
    if (check_tag && tag != 0 && tag != h->tag)   // tag 0: no check, as the kernel
        verifier_report("%s: block allocated with tag %s freed with tag %s", caller, tag_text(h->tag).c_str(),
                        tag_text(tag).c_str());
    PoolState& p = P();
    h->prev->next = h->next;
    h->next->prev = h->prev;
    p.live_count--;
    h->magic = kFreedMagic;
#ifdef KEL_TSAN
    // Released now, as far as the contexts that used the block go; the
    // quarantine's later release is the platform's.
    __tsan_write_range(block, h->size);
#endif
    // The body stays poisoned while it waits, so that a use after free is
    // reported; the header stays readable for the double-free check.
    poison(block, h->size);
    PoolHeader*& slot = p.quarantine[p.quarantine_next];
    release_block(slot);
    slot = h;
    p.quarantine_next = (p.quarantine_next + 1) % PoolState::kQuarantine;
}

void record_stall(ULONG microseconds)
{
    if (D().record_stalls)
        D().stalls.push_back(microseconds);
}

}  // namespace plat::detail

using namespace plat::detail;

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag)
{
    PLAT_STRESS_POINT();
    return pool_alloc(size, tag, type == PagedPool);
}

PVOID ExAllocatePoolWithTagPriority(POOL_TYPE type, SIZE_T size, ULONG tag, EX_POOL_PRIORITY)
{
    PLAT_STRESS_POINT();
    return pool_alloc(size, tag, type == PagedPool);
}

void ExFreePoolWithTag(PVOID block, ULONG tag)
{
    PLAT_STRESS_POINT();
    pool_free(block, "ExFreePoolWithTag", true, tag);
}

void ExFreePool(PVOID block)
{
    PLAT_STRESS_POINT();
    pool_free(block, "ExFreePool", false, 0);
}

PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE, UINT length, ULONG tag, EX_POOL_PRIORITY)
{
    PLAT_STRESS_POINT();
    return pool_alloc(length, tag, false);
}

NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* virtual_address, UINT length, ULONG tag)
{
    PLAT_STRESS_POINT();
    *virtual_address = pool_alloc(length, tag, false);
    return *virtual_address ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

void NdisFreeMemory(PVOID virtual_address, UINT, UINT)
{
    PLAT_STRESS_POINT();
    pool_free(virtual_address, "NdisFreeMemory", false, 0);
}

void NdisFreeMemoryWithTagPriority(NDIS_HANDLE, PVOID virtual_address, ULONG tag)
{
    PLAT_STRESS_POINT();
    pool_free(virtual_address, "NdisFreeMemoryWithTagPriority", true, tag);
}

static ULONG print_common(ULONG component, ULONG level, const char* format, va_list ap)
{
    static const bool echo = std::getenv("KEL_DEBUG_PRINT") != nullptr;
    if (!D().capture && !echo)
        return 0;  // nobody reads it: no text is built
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, ap);
    if (D().capture)
        D().prints.push_back(plat::DebugPrint{component, level, format, buf});
    if (echo)
        std::fputs(buf, stderr);
    return 0;
}

ULONG DbgPrint(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    ULONG r = print_common(0xFFFFFFFF, 0, format, ap);
    va_end(ap);
    return r;
}

ULONG DbgPrintEx(ULONG component_id, ULONG level, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    ULONG r = print_common(component_id, level, format, ap);
    va_end(ap);
    return r;
}

namespace plat {

void pool_init_world(bool fill)
{
    PoolState& p = P();
    p.fill = fill;
    p.live.prev = p.live.next = &p.live;
    p.live_count = 0;
    p.objects.clear();
    g_alloc_attempts = 0;
    p.fail_at = 0;
    p.fail_tags.clear();
    p.nth_left = 0;
    p.failed.clear();
    rearm();
    flush_quarantine();
    D().capture = false;
    D().prints.clear();
    D().record_stalls = false;
    D().stalls.clear();
}

namespace {

struct Outstanding {
    uint64_t seq;
    size_t size;
    ULONG tag;
    void* release;   // pool block to free at teardown, null for objects
};

std::vector<Outstanding> outstanding_list()
{
    PoolState& p = P();
    std::vector<Outstanding> out;
    for (PoolHeader* h = p.live.next; h != &p.live; h = h->next)
        out.push_back(Outstanding{h->seq, h->size, h->tag, h});
    for (auto& kv : p.objects)
        out.push_back(Outstanding{kv.second.seq, kv.second.size, kv.second.tag, nullptr});
    std::sort(out.begin(), out.end(), [](const Outstanding& a, const Outstanding& b) { return a.seq < b.seq; });
    return out;
}

}  // namespace

// At teardown every block still allocated is reported and released.
void pool_check_world()
{
    PoolState& p = P();
    std::vector<Outstanding> left = outstanding_list();
    p.live.prev = p.live.next = &p.live;
    p.live_count = 0;
    p.objects.clear();
    p.fail_at = 0;
    p.fail_tags.clear();
    rearm();
    for (const Outstanding& o : left) {
        verifier_report("leak: %zu bytes with tag %s still allocated at teardown", o.size, tag_text(o.tag).c_str());
        release_block((PoolHeader*)o.release);
    }
    flush_quarantine();
}

void set_verifier_sink(VerifierSink sink) { V().sink = std::move(sink); }

std::vector<std::string> verifier_reports() { return V().reports; }

void clear_verifier_reports() { V().reports.clear(); }

void verifier_report(const char* format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    verifier_report_string(buf);
}

size_t outstanding_allocations() { return P().live_count + P().objects.size(); }

size_t outstanding_allocations_with_tag(ULONG tag)
{
    size_t n = 0;
    for (const Outstanding& o : outstanding_list())
        if (o.tag == tag)
            n++;
    return n;
}

uint64_t allocation_count() { return g_alloc_attempts; }

std::string leak_report()
{
    std::string out;
    for (const Outstanding& o : outstanding_list()) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%zu bytes tag %s\n", o.size, tag_text(o.tag).c_str());
        out += buf;
    }
    return out;
}

void fail_nth_allocation(uint64_t n)
{
    P().fail_at = n ? g_alloc_attempts + n : 0;
    rearm();
}

void fail_allocations_with_tag(ULONG tag, bool on)
{
    auto& v = P().fail_tags;
    v.erase(std::remove(v.begin(), v.end(), tag), v.end());
    if (on)
        v.push_back(tag);
    rearm();
}

void fail_nth_allocation_with_tag(ULONG tag, uint64_t n)
{
    P().nth_tag = tag;
    P().nth_left = n;
    rearm();
}

void clear_failure_injection()
{
    P().fail_at = 0;
    P().fail_tags.clear();
    P().nth_left = 0;
    rearm();
}

namespace {

// One frame as "function (file:line)", or the module and offset where no
// symbols say more; empty for the frames the caller is not interested in
// (the platform's own and the OS layer's allocator).
struct Frame {
    std::string function, file, text;
};

// A source file's path from the tree's top folder on.
std::string source_path(const std::string& file)
{
    static const char* const kTop[] = {"/kdl/", "/hal/", "/lmac/", "/umac/", "/ndis/", "/pal/", "/radiotest/",
                                       "/platform/", "/sim/", "/tools/", "/tests/"};
    size_t first = std::string::npos;
    for (const char* top : kTop) {
        const size_t at = file.find(top);
        if (at < first)
            first = at;
    }
    return first == std::string::npos ? file : file.substr(first + 1);
}

// A demangled name without its parameter list and anonymous namespaces.
std::string bare_name(std::string name)
{
    if (!name.empty() && name.back() == ')') {
        int depth = 0;
        for (size_t i = name.size(); i-- > 0;) {
            depth += name[i] == ')' ? 1 : name[i] == '(' ? -1 : 0;
            if (depth == 0) {
                name.resize(i);
                break;
            }
        }
    }
    static const std::string kAnonymous = "(anonymous namespace)::";
    for (size_t at; (at = name.find(kAnonymous)) != std::string::npos;)
        name.erase(at, kAnonymous.size());
    return name;
}

Frame symbolise(void* pc)
{
    Frame f;
    // The return address lies after the call: the call's own line is one byte back.
    void* at = (char*)pc - 1;
#ifdef KEL_SANITIZED
    char buf[1024];
    __sanitizer_symbolize_pc(at, "%f\t%s\t%l", buf, sizeof buf);
    std::string line(buf);
    const size_t a = line.find('\t');
    const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b != std::string::npos) {
        f.function = line.substr(0, a);
        f.file = line.substr(a + 1, b - a - 1);
        const std::string no = line.substr(b + 1);
        if (!f.function.empty() && f.function != "<null>") {
            f.text = bare_name(f.function);
            if (!f.file.empty() && f.file != "<null>") {
                f.text += " (" + source_path(f.file) + ":" + no + ")";
            }
            return f;
        }
    }
#endif
    Dl_info info{};
    if (dladdr(at, &info) && info.dli_sname) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        f.function = status == 0 && demangled ? demangled : info.dli_sname;
        std::free(demangled);
        f.text = bare_name(f.function);
    } else {
        char text[64];
        std::snprintf(text, sizeof text, "%p", at);
        f.text = text;
        if (info.dli_fname)
            f.text += std::string(" in ") + info.dli_fname;
    }
    return f;
}

bool platform_frame(const Frame& f)
{
    const std::string path = source_path(f.file);
    static const char* const kFiles[] = {"platform/", "kdl/os/win_nwf/kdl_mem."};
    for (const char* part : kFiles)
        if (path.rfind(part, 0) == 0 && path.rfind("platform/host/", 0) != 0)
            return true;
    static const char* const kFunctions[] = {"plat::", "ExAllocatePool", "NdisAllocate", "NdisMAllocate",
                                             "OS_MALLOC", "kdl_os_mem_", "backtrace", "__interceptor_"};
    for (const char* part : kFunctions)
        if (f.function.rfind(part, 0) == 0)
            return true;
    return false;
}

}  // namespace

std::vector<FailedAllocation> failed_allocations()
{
    constexpr int kShown = 4;
    std::vector<FailedAllocation> out;
    for (const PoolState::Failed& f : P().failed) {
        FailedAllocation a;
        a.attempt = f.attempt;
        a.tag = f.tag;
        a.tag_text = f.tag ? tag_text(f.tag) : std::string(f.what);
        int shown = 0;
        for (int i = 0; i < f.depth && shown < kShown; i++) {
            const Frame frame = symbolise(f.pcs[i]);
            if (platform_frame(frame))
                continue;
            // Frames above the driver (the host, the test) end the chain.
            if (shown > 0 && source_path(frame.file).rfind("tests/", 0) == 0)
                break;
            a.site += (shown ? " <- " : "") + frame.text;
            shown++;
        }
        out.push_back(a);
    }
    return out;
}

void clear_failed_allocations() { P().failed.clear(); }

void capture_debug_prints(bool on) { D().capture = on; }

std::vector<DebugPrint> debug_prints() { return D().prints; }

void clear_debug_prints() { D().prints.clear(); }

void record_stalls(bool on)
{
    D().record_stalls = on;
    D().stalls.clear();
}

std::vector<ULONG> stalls() { return D().stalls; }

}  // namespace plat
