// The verifier's view of locks: which context holds what, where it was
// taken, and the order in which locks are taken. Taking A then B on one path
// and B then A on another is reported once, with both places, as the
// kernel's deadlock detection does; so is a longer cycle (A then B, B then C,
// C then A), with every place on it.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/internal.h"

namespace plat::detail {

namespace {

struct PairHash {
    size_t operator()(const std::pair<const void*, const void*>& p) const
    {
        return std::hash<const void*>()(p.first) * 31 + std::hash<const void*>()(p.second);
    }
};

struct Edge {
    void* first_site;    // where the first lock was taken
    void* second_site;   // where the second was taken while the first was held
    int thread;
};

struct Order {
    std::unordered_map<std::pair<const void*, const void*>, Edge, PairHash> edges;
    std::unordered_map<const void*, std::vector<const void*>> touching;  // lock -> locks it has an edge with
    std::unordered_map<const void*, std::vector<const void*>> after;     // lock -> locks taken while it was held
    std::unordered_set<std::pair<const void*, const void*>, PairHash> reported;
};

Order& O()
{
    static Order o;
    return o;
}

}  // namespace

constinit KnownOrders g_known_orders{};

// The function and source line of a code address, from the file's debug
// information: the outermost function of the inlined chain, so that an
// always-inline wrapper (KeAcquireSpinLock) names its caller; empty when it
// cannot be had.
static std::string source_line(const char* file, unsigned long offset)
{
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, "addr2line -i -f -C -e '%s' %#lx 2>/dev/null", file, offset - 1);
    std::FILE* p = popen(cmd, "r");
    if (!p)
        return "";
    char fn[512] = "", where[512] = "";
    bool got = false;
    for (;;) {
        char f[512], w[512];
        if (!std::fgets(f, sizeof f, p) || !std::fgets(w, sizeof w, p))
            break;
        std::memcpy(fn, f, sizeof fn);
        std::memcpy(where, w, sizeof where);
        got = true;
    }
    pclose(p);
    if (!got || fn[0] == '?' || where[0] == '?')
        return "";
    fn[std::strcspn(fn, "\n")] = 0;
    where[std::strcspn(where, " \n")] = 0;
    const char* base = std::strrchr(where, '/');
    return std::string(fn) + " (" + (base ? base + 1 : where) + ")";
}

// Whether the file mapped at base is position-independent (addresses in it
// are offsets from base) rather than a fixed-address executable.
static bool position_independent(const void* base)
{
    const unsigned char* e = (const unsigned char*)base;
    if (!e || e[0] != 0x7f || e[1] != 'E' || e[2] != 'L' || e[3] != 'F')
        return true;
    uint16_t type;
    std::memcpy(&type, e + 16, sizeof type);
    return type != 2;  // ET_EXEC
}

// A code address as function and source line; as symbol or file and offset
// only when the file has no debug information for it.
std::string describe_site(void* site)
{
    KEL_TSAN_QUIET();
    static std::unordered_map<void*, std::string> known;
    auto it = known.find(site);
    if (it != known.end())
        return it->second;
    char buf[256];
    Dl_info info;
    std::string text;
    if (site && dladdr(site, &info) && info.dli_fname) {
        const char* base = info.dli_fname;
        for (const char* c = base; *c; c++)
            if (*c == '/')
                base = c + 1;
        const unsigned long offset = position_independent(info.dli_fbase)
                                         ? (unsigned long)((char*)site - (char*)info.dli_fbase)
                                         : (unsigned long)(uintptr_t)site;
        text = source_line(info.dli_fname, offset);
        if (text.empty()) {
            if (info.dli_sname)
                std::snprintf(buf, sizeof buf, "%s+%#lx", info.dli_sname,
                              (unsigned long)((char*)site - (char*)info.dli_saddr));
            else
                std::snprintf(buf, sizeof buf, "%s+%#lx", base, offset);
            text = buf;
        }
    } else {
        std::snprintf(buf, sizeof buf, "%p", site);
        text = buf;
    }
    known.emplace(site, text);
    return text;
}

// A path of earlier orders from `from` to `to` (each step a lock taken while
// the one before was held), as the locks along it; empty when none.
static std::vector<const void*> order_path(const void* from, const void* to)
{
    Order& o = O();
    if (from != to && o.after.find(from) == o.after.end())
        return {};   // nothing was ever taken while `from` was held: no search
    std::unordered_map<const void*, const void*> came_from;
    std::deque<const void*> todo{from};
    came_from.emplace(from, nullptr);
    while (!todo.empty()) {
        const void* at = todo.front();
        todo.pop_front();
        if (at == to) {
            std::vector<const void*> path;
            for (const void* p = to; p; p = came_from[p])
                path.insert(path.begin(), p);
            return path;
        }
        auto next = o.after.find(at);
        if (next == o.after.end())
            continue;
        for (const void* n : next->second)
            if (came_from.emplace(n, at).second)
                todo.push_back(n);
    }
    return {};
}

void note_order_slow(const void* lock, void* site)
{
    KEL_TSAN_QUIET();
    PKTHREAD me = t_self;
    if (!me)
        return;
    Frame* f = me->frame;
    if (f->held_count == 0)
        return;
    Order& o = O();
    for (int i = 0; i < f->held_count; i++) {
        const HeldLock& h = f->held[i];
        if (h.lock == lock || g_known_orders.has(h.lock, lock))
            continue;
        auto key = std::make_pair(h.lock, lock);
        if (o.edges.count(key)) {
            g_known_orders.put(h.lock, lock);
            continue;
        }
        auto inverse = o.edges.find(std::make_pair(lock, h.lock));
        if (inverse != o.edges.end()) {
            if (o.reported.insert(std::make_pair(lock, h.lock)).second) {
                o.reported.insert(key);
                verifier_report("lock order inversion: T%d takes %p at %s while holding %p taken at %s; T%d took %p "
                                "at %s while holding %p taken at %s",
                                me->id, lock, describe_site(site).c_str(), h.lock, describe_site(h.site).c_str(),
                                inverse->second.thread, h.lock, describe_site(inverse->second.second_site).c_str(),
                                lock, describe_site(inverse->second.first_site).c_str());
            }
        } else if (std::vector<const void*> path = order_path(lock, h.lock); !path.empty()) {
            // A longer cycle: lock was held, on earlier paths, while taking
            // the locks that lead to h.lock.
            if (o.reported.insert(key).second) {
                char head[256];
                std::snprintf(head, sizeof head, "lock order cycle of %zu locks: T%d takes %p at ", path.size(),
                              me->id, lock);
                std::string text = head + describe_site(site);
                std::snprintf(head, sizeof head, " while holding %p taken at ", h.lock);
                text += head + describe_site(h.site) + "; earlier:";
                for (size_t j = 0; j + 1 < path.size(); j++) {
                    const Edge& e = o.edges.at(std::make_pair(path[j], path[j + 1]));
                    std::snprintf(head, sizeof head, " T%d took %p at ", e.thread, path[j + 1]);
                    text += head + describe_site(e.second_site);
                    std::snprintf(head, sizeof head, " while holding %p taken at ", path[j]);
                    text += head + describe_site(e.first_site) + ";";
                }
                verifier_report_string(text);
            }
        }
        o.edges.emplace(key, Edge{h.site, site, me->id});
        g_known_orders.put(h.lock, lock);
        o.touching[h.lock].push_back(lock);
        o.touching[lock].push_back(h.lock);
        o.after[h.lock].push_back(lock);
    }
}

void note_released_slow(const void* lock)
{
    PKTHREAD me = t_self;
    if (!me)
        return;
    for (Frame* f = me->frame; f; f = f->outer) {
        for (int i = f->held_count - 1; i >= 0; i--) {
            if (f->held[i].lock != lock)
                continue;
            for (int j = i; j + 1 < f->held_count; j++)
                f->held[j] = f->held[j + 1];
            f->held_count--;
            return;
        }
    }
    if (me->frame->untracked)
        me->frame->untracked--;
}

// A lock being initialised is a new lock, whatever used the memory before.
void forget_lock(const void* lock)
{
    KEL_TSAN_QUIET();
    Order& o = O();
    if (o.touching.empty())
        return;
    auto it = o.touching.find(lock);
    if (it == o.touching.end())
        return;
    std::vector<const void*> others = std::move(it->second);
    o.touching.erase(it);
    o.after.erase(lock);
    for (const void* other : others) {
        o.edges.erase(std::make_pair(lock, other));
        o.edges.erase(std::make_pair(other, lock));
        g_known_orders.drop(lock, other);
        g_known_orders.drop(other, lock);
        auto a = o.after.find(other);
        if (a != o.after.end()) {
            for (size_t i = 0; i < a->second.size();) {
                if (a->second[i] == lock) {
                    a->second[i] = a->second.back();
                    a->second.pop_back();
                } else {
                    i++;
                }
            }
        }
        o.reported.erase(std::make_pair(lock, other));
        o.reported.erase(std::make_pair(other, lock));
        auto t = o.touching.find(other);
        if (t == o.touching.end())
            continue;
        auto& v = t->second;
        for (size_t i = 0; i < v.size();)
            if (v[i] == lock) {
                v[i] = v.back();
                v.pop_back();
            } else {
                i++;
            }
    }
}

void lock_order_reset_world()
{
    KEL_TSAN_QUIET();
    Order& o = O();
    g_known_orders = KnownOrders{};
    o.edges.clear();
    o.touching.clear();
    o.after.clear();
    o.reported.clear();
}

void release_held_slow(Frame* f, const char* what)
{
    while (f->held_count > 0) {
        HeldLock l = f->held[--f->held_count];
        if (l.kind == LockKind::Mutex || l.kind == LockKind::GuardedMutex) {
            verifier_report("%s returned holding the mutex %p taken at %s", what, l.lock, describe_site(l.site).c_str());
            continue;
        }
        verifier_report("%s returned holding the spin lock %p taken at %s", what, l.lock,
                        describe_site(l.site).c_str());
        if (l.kind == LockKind::Spin) {
            auto* word = (volatile KSPIN_LOCK*)l.lock;
            if (*word == (KSPIN_LOCK)f)
                *word = 0;
        }
    }
    f->untracked = 0;
}

}  // namespace plat::detail
