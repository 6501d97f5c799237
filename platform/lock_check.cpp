// The verifier's view of locks: which context holds what, where it was
// taken, and the order in which locks are taken. Taking A then B on one path
// and B then A on another is reported once, with both places, as the
// kernel's deadlock detection does.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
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
    std::unordered_set<std::pair<const void*, const void*>, PairHash> reported;
};

Order& O()
{
    static Order o;
    return o;
}

}  // namespace

// The function and source line of a code address of a file without a
// symbol table entry for it (a static function, an executable), from the
// file's debug information; empty when it cannot be had.
static std::string source_line(const char* file, unsigned long offset)
{
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, "addr2line -f -C -e '%s' %#lx 2>/dev/null", file, offset - 1);
    std::FILE* p = popen(cmd, "r");
    if (!p)
        return "";
    char fn[256] = "", where[256] = "";
    const bool got = std::fgets(fn, sizeof fn, p) && std::fgets(where, sizeof where, p);
    pclose(p);
    if (!got || fn[0] == '?')
        return "";
    fn[std::strcspn(fn, "\n")] = 0;
    where[std::strcspn(where, " \n")] = 0;
    const char* base = std::strrchr(where, '/');
    return std::string(fn) + " (" + (base ? base + 1 : where) + ")";
}

std::string describe_site(void* site)
{
    char buf[256];
    Dl_info info;
    if (site && dladdr(site, &info) && info.dli_fname) {
        const char* base = info.dli_fname;
        for (const char* c = base; *c; c++)
            if (*c == '/')
                base = c + 1;
        if (info.dli_sname) {
            std::snprintf(buf, sizeof buf, "%s+%#lx", info.dli_sname,
                          (unsigned long)((char*)site - (char*)info.dli_saddr));
        } else {
            const unsigned long offset = (unsigned long)((char*)site - (char*)info.dli_fbase);
            const std::string line = source_line(info.dli_fname, offset);
            if (!line.empty())
                return line;
            std::snprintf(buf, sizeof buf, "%s+%#lx", base, offset);
        }
    } else {
        std::snprintf(buf, sizeof buf, "%p", site);
    }
    return buf;
}

void note_order_slow(const void* lock, void* site)
{
    PKTHREAD me = t_self;
    if (!me)
        return;
    Frame* f = me->frame;
    if (f->held_count == 0)
        return;
    Order& o = O();
    for (int i = 0; i < f->held_count; i++) {
        const HeldLock& h = f->held[i];
        if (h.lock == lock)
            continue;
        auto key = std::make_pair(h.lock, lock);
        if (o.edges.count(key))
            continue;
        auto inverse = o.edges.find(std::make_pair(lock, h.lock));
        if (inverse != o.edges.end() && o.reported.insert(std::make_pair(lock, h.lock)).second) {
            o.reported.insert(key);
            verifier_report("lock order inversion: T%d takes %p at %s while holding %p taken at %s; T%d took %p at %s "
                            "while holding %p taken at %s",
                            me->id, lock, describe_site(site).c_str(), h.lock, describe_site(h.site).c_str(),
                            inverse->second.thread, h.lock, describe_site(inverse->second.second_site).c_str(), lock,
                            describe_site(inverse->second.first_site).c_str());
        }
        o.edges.emplace(key, Edge{h.site, site, me->id});
        o.touching[h.lock].push_back(lock);
        o.touching[lock].push_back(h.lock);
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
    Order& o = O();
    if (o.touching.empty())
        return;
    auto it = o.touching.find(lock);
    if (it == o.touching.end())
        return;
    std::vector<const void*> others = std::move(it->second);
    o.touching.erase(it);
    for (const void* other : others) {
        o.edges.erase(std::make_pair(lock, other));
        o.edges.erase(std::make_pair(other, lock));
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
    Order& o = O();
    o.edges.clear();
    o.touching.clear();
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
