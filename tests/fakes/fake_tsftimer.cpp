/*
 * Keeps two timer managers in a static array, with time that moves only when a test sets or
 * advances it. Starting and stopping a timer only marks and counts it; the firing happens inside
 * advance_tsf(), while set_tsf() changes the time without firing. A manager must have been
 * attached before it can give out timers, since their memory comes from the attached radio's pool.
 * Each timer stays in its manager's list from allocation to free.
 */
#include "tests/fakes/fake_tsftimer.h"

#include <algorithm>

#include "tests/fakes/fake_umac_services.h"
#include "umac/radio/ieee80211_radio.h"

struct ieee80211_tsftimer {
    ieee80211_tsftimer_mgr* mgr;
    ieee80211_tsftimer_function trigger;
    uint32_t arg;
    void* ctx;
    ieee80211_tsftimer_function tsf_changed;
    bool armed;
    // Low 32 bits of the TSF; stopping or firing leaves the value in place and clears only the
    // armed flag.
    uint32_t expiry;
    int starts;
    int stops;
};

struct ieee80211_tsftimer_mgr {
    int id;
    wlan_dev_t ic;
    uint64_t tsf;
    std::vector<ieee80211_tsftimer*> timers;
};

namespace kel_fake {

namespace {

ieee80211_tsftimer_mgr g_mgr[2] = {{0, nullptr, 0, {}}, {1, nullptr, 0, {}}};

// The low word a is at or past b, in 32-bit wrap arithmetic.
bool reached(uint32_t now, uint32_t expiry) { return (int32_t)(now - expiry) >= 0; }

}  // namespace

ieee80211_tsftimer_mgr* tsf_manager(int tsf_id) { return &g_mgr[tsf_id]; }
void set_tsf(int tsf_id, uint64_t tsf) { g_mgr[tsf_id].tsf = tsf; }
uint64_t get_tsf(int tsf_id) { return g_mgr[tsf_id].tsf; }

void install_tsf_reads(ieee80211_radio* ic)
{
    // The readers look at the manager on each call, so a later set_tsf() shows without installing
    // them again.
    ic->ic_gettsf32 = [](ieee80211_radio*) { return (uint32_t)g_mgr[0].tsf; };
    ic->ic_gettsf64 = [](ieee80211_radio*) { return g_mgr[0].tsf; };
    ic->ic_gettsf2_32 = [](ieee80211_radio*) { return (uint32_t)g_mgr[1].tsf; };
    ic->ic_gettsf2_64 = [](ieee80211_radio*) { return g_mgr[1].tsf; };
}

int advance_tsf(int tsf_id, uint64_t us)
{
    ieee80211_tsftimer_mgr* m = &g_mgr[tsf_id];
    m->tsf += us;
    int fired = 0;
    // The list is searched afresh after each callback, because a callback may start, stop,
    // allocate or free timers and so invalidate a running iteration.
    for (;;) {
        ieee80211_tsftimer* due = nullptr;
        uint32_t now = (uint32_t)m->tsf;
        for (ieee80211_tsftimer* t : m->timers) {
            // The earliest expiry is picked by signed difference, so order holds across the 32-bit
            // wrap. At now 0x10, expiries 0xFFFFFFF0 and 5 are both due, and 0xFFFFFFF0 goes
            // first, as it lies 21 before 5. Equal expiries fire in list order.
            if (t->armed && reached(now, t->expiry) && (!due || (int32_t)(t->expiry - due->expiry) < 0))
                due = t;
        }
        if (!due)
            return fired;
        // Disarmed before the callback, so that a restart made inside it is kept. A restart at a
        // time already reached fires again within this same call.
        due->armed = false;
        fired++;
        due->trigger(due, due->arg, due->ctx, now);
    }
}

void tsf_changed(int tsf_id)
{
    ieee80211_tsftimer_mgr* m = &g_mgr[tsf_id];
    // Walks a copy, so callbacks may allocate timers meanwhile; they must not free one still to be
    // visited, as the copy keeps its pointer.
    std::vector<ieee80211_tsftimer*> all = m->timers;
    for (ieee80211_tsftimer* t : all) {
        if (t->tsf_changed)
            t->tsf_changed(t, t->arg, t->ctx, (uint32_t)m->tsf);
    }
}

std::vector<FakeTsfTimerInfo> tsf_timers(int tsf_id)
{
    std::vector<FakeTsfTimerInfo> out;
    for (ieee80211_tsftimer* t : g_mgr[tsf_id].timers)
        out.push_back({t, t->armed, t->expiry, t->starts, t->stops});
    return out;
}

void reset_tsf_fake()
{
    for (int i = 0; i < 2; i++) {
        // Timers should be freed before the reset, because freeing one looks up its pool through
        // this radio pointer.
        g_mgr[i].ic = nullptr;
        g_mgr[i].tsf = 0;
        g_mgr[i].timers.clear();
    }
}

}  // namespace kel_fake

using kel_fake::umac_services;

ieee80211_tsftimer_mgr* ieee80211_tsf_timer_attach(wlan_dev_t ic, int tsf_id)
{
    umac_services().log.emplace_back(tsf_id == 0 ? "tsf_timer_attach0" : "tsf_timer_attach1");
    if (umac_services().tsf_attach_fails)
        return nullptr;
    kel_fake::g_mgr[tsf_id].ic = ic;
    return &kel_fake::g_mgr[tsf_id];
}

// The radio pointer stays set, so timers freed after the detach still find their pool.
void ieee80211_tsf_timer_detach(ieee80211_tsftimer_mgr* mgr)
{
    umac_services().log.emplace_back(mgr->id == 0 ? "tsf_timer_detach0" : "tsf_timer_detach1");
}

ieee80211_tsftimer* ieee80211_tsftimer_alloc(ieee80211_tsftimer_mgr* mgr, uint32_t, ieee80211_tsftimer_function trigger,
                                             uint32_t arg, void* ctx, ieee80211_tsftimer_function tsf_changed)
{
    if (!mgr || !mgr->ic)
        return nullptr;
    auto* t = (ieee80211_tsftimer*)OS_MALLOC(ieee80211_ic_mem(mgr->ic), sizeof(ieee80211_tsftimer), nullptr);
    if (!t)
        return nullptr;
    *t = ieee80211_tsftimer{mgr, trigger, arg, ctx, tsf_changed, false, 0, 0, 0};
    mgr->timers.push_back(t);
    return t;
}

int ieee80211_tsftimer_start(ieee80211_tsftimer* timer, uint32_t next_tsf, uint32_t)
{
    if (!timer)
        return IEEE80211_E_INVAL;
    timer->armed = true;
    timer->expiry = next_tsf;
    timer->starts++;
    return 0;
}

int ieee80211_tsftimer_stop(ieee80211_tsftimer* timer)
{
    if (!timer)
        return IEEE80211_E_INVAL;
    timer->armed = false;
    timer->stops++;
    return 0;
}

int ieee80211_tsftimer_free(ieee80211_tsftimer* timer, int)
{
    if (!timer)
        return IEEE80211_E_INVAL;
    auto& v = timer->mgr->timers;
    // Unlinked before the memory goes back, so the manager's list does not keep a pointer to a
    // freed timer.
    v.erase(std::remove(v.begin(), v.end(), timer), v.end());
    OS_FREE(ieee80211_ic_mem(timer->mgr->ic), timer);
    return 0;
}
