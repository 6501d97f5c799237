// Pool memory with per-tag accounting and failure injection, the verifier's
// report channel, captured debug output and the record of busy waits.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "platform/internal.h"

namespace plat::detail {

namespace {

struct Block {
    size_t size;
    ULONG tag;
    uint64_t seq;
    bool object;    // a platform object (timer, work item, thread), not pool memory
};

struct PoolState {
    std::mutex mu;
    std::unordered_map<void*, Block> blocks;
    uint64_t seq = 0;
    uint64_t attempts = 0;
    uint64_t fail_at = 0;      // attempt number that fails, 0 = none
    std::vector<ULONG> fail_tags;
};

PoolState& P()
{
    static PoolState p;
    return p;
}

struct VerifierState {
    std::mutex mu;
    plat::VerifierSink sink;
    std::vector<std::string> reports;
};

VerifierState& V()
{
    static VerifierState v;
    return v;
}

struct PrintState {
    std::mutex mu;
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

constexpr unsigned char kFreshFill = 0xA5;   // pool memory is not zeroed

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
    plat::VerifierSink sink;
    {
        std::lock_guard<std::mutex> g(V().mu);
        V().reports.push_back(text);
        sink = V().sink;
    }
    if (sink)
        sink(text);
    else
        std::fprintf(stderr, "platform verifier: %s\n", text.c_str());
}

// Decides whether this allocation attempt fails (called for every attempt).
bool inject_failure(ULONG tag)
{
    std::lock_guard<std::mutex> g(P().mu);
    PoolState& p = P();
    p.attempts++;
    if (p.fail_at != 0 && p.attempts == p.fail_at) {
        p.fail_at = 0;
        return true;
    }
    for (ULONG t : p.fail_tags)
        if (t == tag)
            return true;
    return false;
}

void track_object(void* object, size_t size, ULONG tag)
{
    std::lock_guard<std::mutex> g(P().mu);
    P().blocks[object] = Block{size, tag, ++P().seq, true};
}

bool untrack_object(void* object)
{
    std::lock_guard<std::mutex> g(P().mu);
    return P().blocks.erase(object) != 0;
}

void* pool_alloc(size_t size, ULONG tag, bool paged)
{
    if (world_alive()) {
        KIRQL irql = KeGetCurrentIrql();
        if (irql > DISPATCH_LEVEL || (paged && irql > APC_LEVEL)) {
            char buf[128];
            std::snprintf(buf, sizeof buf, "pool allocation (tag %s, %s) at interrupt level %u",
                          tag_text(tag).c_str(), paged ? "paged" : "non-paged", irql);
            verifier_report_string(buf);
            return nullptr;
        }
    }
    if (inject_failure(tag))
        return nullptr;
    void* p = std::malloc(size ? size : 1);
    if (!p)
        return nullptr;
    std::memset(p, kFreshFill, size);
    std::lock_guard<std::mutex> g(P().mu);
    P().blocks[p] = Block{size, tag, ++P().seq, false};
    return p;
}

void pool_free(void* block, const char* caller)
{
    if (!block) {
        verifier_report_string(std::string(caller) + ": freeing a null block");
        return;
    }
    bool known;
    size_t size = 0;
    {
        std::lock_guard<std::mutex> g(P().mu);
        auto it = P().blocks.find(block);
        known = it != P().blocks.end() && !it->second.object;
        if (known) {
            size = it->second.size;
            P().blocks.erase(it);
        }
    }
    if (!known) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s: %p is not an allocated pool block (double free?)", caller, block);
        verifier_report_string(buf);
        return;
    }
    std::memset(block, 0xEE, size);
    std::free(block);
}

void record_stall(ULONG microseconds)
{
    std::lock_guard<std::mutex> g(D().mu);
    if (D().record_stalls)
        D().stalls.push_back(microseconds);
}

}  // namespace plat::detail

using namespace plat::detail;

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag)
{
    return pool_alloc(size, tag, type == PagedPool);
}

PVOID ExAllocatePoolWithTagPriority(POOL_TYPE type, SIZE_T size, ULONG tag, EX_POOL_PRIORITY)
{
    return pool_alloc(size, tag, type == PagedPool);
}

void ExFreePoolWithTag(PVOID block, ULONG) { pool_free(block, "ExFreePoolWithTag"); }
void ExFreePool(PVOID block) { pool_free(block, "ExFreePool"); }

PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE, UINT length, ULONG tag, EX_POOL_PRIORITY)
{
    return pool_alloc(length, tag, false);
}

NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* virtual_address, UINT length, ULONG tag)
{
    *virtual_address = pool_alloc(length, tag, false);
    return *virtual_address ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

void NdisFreeMemory(PVOID virtual_address, UINT, UINT) { pool_free(virtual_address, "NdisFreeMemory"); }

void NdisFreeMemoryWithTagPriority(NDIS_HANDLE, PVOID virtual_address, ULONG)
{
    pool_free(virtual_address, "NdisFreeMemoryWithTagPriority");
}

static ULONG print_common(ULONG component, ULONG level, const char* format, va_list ap)
{
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, ap);
    std::lock_guard<std::mutex> g(D().mu);
    if (D().capture)
        D().prints.push_back(plat::DebugPrint{component, level, format, buf});
    static const bool echo = std::getenv("KEL_DEBUG_PRINT") != nullptr;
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

void pool_init_world()
{
    {
        std::lock_guard<std::mutex> g(P().mu);
        P().blocks.clear();
        P().attempts = 0;
        P().fail_at = 0;
        P().fail_tags.clear();
    }
    {
        std::lock_guard<std::mutex> g(D().mu);
        D().capture = false;
        D().prints.clear();
        D().record_stalls = false;
        D().stalls.clear();
    }
}

// At teardown every block still allocated is reported and released.
void pool_check_world()
{
    std::vector<std::pair<void*, Block>> left;
    {
        std::lock_guard<std::mutex> g(P().mu);
        for (auto& kv : P().blocks)
            left.push_back(kv);
        P().blocks.clear();
        P().fail_at = 0;
        P().fail_tags.clear();
    }
    std::sort(left.begin(), left.end(), [](auto& a, auto& b) { return a.second.seq < b.second.seq; });
    for (auto& [ptr, b] : left) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "leak: %zu bytes with tag %s still allocated at teardown", b.size,
                      tag_text(b.tag).c_str());
        verifier_report_string(buf);
        if (!b.object)
            std::free(ptr);
    }
}

void set_verifier_sink(VerifierSink sink)
{
    std::lock_guard<std::mutex> g(V().mu);
    V().sink = std::move(sink);
}

std::vector<std::string> verifier_reports()
{
    std::lock_guard<std::mutex> g(V().mu);
    return V().reports;
}

void clear_verifier_reports()
{
    std::lock_guard<std::mutex> g(V().mu);
    V().reports.clear();
}

void verifier_report(const char* format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    verifier_report_string(buf);
}

size_t outstanding_allocations()
{
    std::lock_guard<std::mutex> g(P().mu);
    return P().blocks.size();
}

size_t outstanding_allocations_with_tag(ULONG tag)
{
    std::lock_guard<std::mutex> g(P().mu);
    size_t n = 0;
    for (auto& kv : P().blocks)
        if (kv.second.tag == tag)
            n++;
    return n;
}

uint64_t allocation_count()
{
    std::lock_guard<std::mutex> g(P().mu);
    return P().attempts;
}

std::string leak_report()
{
    std::lock_guard<std::mutex> g(P().mu);
    std::string out;
    for (auto& kv : P().blocks) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%zu bytes tag %s\n", kv.second.size, tag_text(kv.second.tag).c_str());
        out += buf;
    }
    return out;
}

void fail_nth_allocation(uint64_t n)
{
    std::lock_guard<std::mutex> g(P().mu);
    P().fail_at = n ? P().attempts + n : 0;
}

void fail_allocations_with_tag(ULONG tag, bool on)
{
    std::lock_guard<std::mutex> g(P().mu);
    auto& v = P().fail_tags;
    v.erase(std::remove(v.begin(), v.end(), tag), v.end());
    if (on)
        v.push_back(tag);
}

void clear_failure_injection()
{
    std::lock_guard<std::mutex> g(P().mu);
    P().fail_at = 0;
    P().fail_tags.clear();
}

void capture_debug_prints(bool on)
{
    std::lock_guard<std::mutex> g(D().mu);
    D().capture = on;
}

std::vector<DebugPrint> debug_prints()
{
    std::lock_guard<std::mutex> g(D().mu);
    return D().prints;
}

void clear_debug_prints()
{
    std::lock_guard<std::mutex> g(D().mu);
    D().prints.clear();
}

void record_stalls(bool on)
{
    std::lock_guard<std::mutex> g(D().mu);
    D().record_stalls = on;
    D().stalls.clear();
}

std::vector<ULONG> stalls()
{
    std::lock_guard<std::mutex> g(D().mu);
    return D().stalls;
}

}  // namespace plat
