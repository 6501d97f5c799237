/*
 * Plays the channel resource manager for tests, answering requests from scripts and keeping what
 * was asked. An accepted request queues a notification, and one shared timer later takes out what
 * is due, switches the radio's current channel if the entry names one, and calls the registered
 * handlers. All of this lives in a single static world that every radio shares, with the first
 * radio created supplying the timer and the channel. A manager must be created before scripted
 * notifications can arrive, since without a timer they stay queued.
 */
#include "tests/fakes/fake_resmgr.h"

#include <algorithm>

#include "tests/fakes/fake_umac_services.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/vap/ieee80211_vap.h"

namespace kel_fake {

namespace {

// A notification waiting for its time. A null chan leaves the radio's current channel as it is.
struct Pending {
    int64_t due_ms;
    int32_t type;
    int32_t status;
    ieee80211_chan* chan;     // made current before the handlers run
};

// The state tests can see, plus the private part that drives delivery. ic is the first radio
// created, and scripted channel changes and the search for a ready vap use it even when a second
// radio made the request.
struct ResmgrWorld {
    FakeResmgr state;
    wlan_dev_t ic = nullptr;
    MP_TIMER* timer = nullptr;
    int radios = 0;           // live creates: a second radio shares the first's timer
    std::vector<Pending> pending;
};

// Its address is the resource manager handle.
ResmgrWorld& world()
{
    static ResmgrWorld w;
    return w;
}

// An opaque value for callers to pass back; the functions here ignore it and go to world()
// directly.
ieee80211_resmgr* handle() { return reinterpret_cast<ieee80211_resmgr*>(&world()); }

void log(const char* name) { umac_services().log.emplace_back(name); }

// Calls the handlers in slot order, in the caller's context. Each slot is looked at just before
// its call, so a handler that unregisters a later one keeps it from running. The notification is
// on the stack and valid only during the call.
void deliver(int32_t type, int32_t status, wlan_if_t vap)
{
    ieee80211_resmgr_notification n{};
    n.type = type;
    n.req_id = 0x5555;
    n.status = status;
    n.vap = vap;
    FakeResmgr& s = world().state;
    for (int i = 0; i < 8; i++) {
        if (s.handlers[i])
            s.handlers[i](handle(), &n, s.contexts[i]);
    }
}

// Sets the one timer for the earliest entry, which need not be the first in the list.
void arm_next()
{
    ResmgrWorld& w = world();
    if (w.pending.empty() || !w.timer)
        return;
    int64_t due = w.pending.front().due_ms;
    for (const Pending& p : w.pending)
        due = std::min(due, p.due_ms);
    int64_t delay = due - (int64_t)os_get_timestamp_ms();
    // An entry already overdue gives a negative delay, which as an unsigned value would become a
    // very long wait, so it is raised to 0: due 1050 at time 1000 waits 50, at time 1080 it waits
    // 0.
    MpTimerSet(&w.timer, (uint32_t)std::max<int64_t>(delay, 0));
}

// DISPATCH: every notification that is due, in the order it was scheduled.
void timer_routine(PVOID, PVOID, PVOID, PVOID)
{
    ResmgrWorld& w = world();
    const int64_t now = (int64_t)os_get_timestamp_ms();
    std::vector<Pending> due;
    // Puts what is still waiting in front and what is due behind, each part in its scheduled
    // order. At time 20, entries due at 30, 10 and 20 leave 30 waiting and deliver 10, then 20.
    auto it = std::stable_partition(w.pending.begin(), w.pending.end(), [now](const Pending& p) { return p.due_ms > now; });
    due.assign(it, w.pending.end());
    // Due entries leave the queue before any handler runs, because a handler may make a new
    // request and so add to pending during the loop.
    w.pending.erase(it, w.pending.end());
    for (const Pending& p : due) {
        if (p.chan && w.ic)
            ieee80211_ic_set_current_channel(w.ic, p.chan);
        deliver(p.type, p.status, nullptr);
    }
    // The timer was set for the earliest entry only, so what remains needs a new start.
    arm_next();
}

// Even a delay of 0 goes through the timer, so the requester gets its answer before the
// notification is delivered.
void schedule(int64_t delay_ms, int32_t type, int32_t status, ieee80211_chan* chan)
{
    world().pending.push_back({(int64_t)os_get_timestamp_ms() + delay_ms, type, status, chan});
    arm_next();
}

wlan_if_t first_ready_vap(wlan_dev_t ic)
{
    for (ieee80211_vap* v = ic ? ic->ic_vaps.tqh_first : nullptr; v; v = v->iv_list.tqe_next) {
        if (ieee80211_vap_is_ready(v))
            return v;
    }
    return nullptr;
}

}  // namespace

int FakeResmgr::registered() const
{
    int n = 0;
    for (auto* h : handlers)
        n += h != nullptr;
    return n;
}

int FakeResmgr::registered(const void* context) const
{
    int n = 0;
    // The handler must be checked as well as the context: re-registration clears a slot's handler
    // but leaves its old context behind.
    for (int i = 0; i < 8; i++)
        n += handlers[i] != nullptr && contexts[i] == context;
    return n;
}

int FakeResmgr::offchan_requests() const
{
    return (int)std::count_if(requests.begin(), requests.end(), [](const ResmgrRequest& r) { return r.offchan; });
}

int FakeResmgr::bsschan_requests() const
{
    return (int)std::count_if(requests.begin(), requests.end(), [](const ResmgrRequest& r) { return !r.offchan; });
}

FakeResmgr& resmgr_fake() { return world().state; }

// Forgets the timer without freeing it, so live managers must be deleted before the reset.
void reset_resmgr_fake()
{
    ResmgrWorld& w = world();
    w.state = FakeResmgr();
    w.pending.clear();
    w.ic = nullptr;
    w.timer = nullptr;
    w.radios = 0;
}

void resmgr_notify(int32_t type, int32_t status, wlan_if_t vap) { deliver(type, status, vap); }

}  // namespace kel_fake

using kel_fake::world;

ieee80211_resmgr* ieee80211_resmgr_create(wlan_dev_t ic, int)
{
    kel_fake::log("resmgr_create");
    // One manager for every radio: the first radio's timer serves them all
    // (tests with two radios delete them in reverse order).
    if (world().radios++ == 0) {
        world().ic = ic;
        MpTimerCreateCtx(ic->ic_osdev, &world().timer, kel_fake::timer_routine, nullptr);
    }
    return kel_fake::handle();
}
void ieee80211_resmgr_create_complete(ieee80211_resmgr*) { kel_fake::log("resmgr_create_complete"); }
void ieee80211_resmgr_delete_prepare(ieee80211_resmgr*) { kel_fake::log("resmgr_delete_prepare"); }
void ieee80211_resmgr_delete(ieee80211_resmgr*)
{
    kel_fake::log("resmgr_delete");
    // Only the last delete tears down. With two radios the count goes 2 to 1 and returns here,
    // then 1 to 0 and frees the timer the first radio supplied.
    if (world().radios > 0 && --world().radios > 0)
        return;
    if (world().timer)
        MpTimerFree(&world().timer);
    // Notifications not yet delivered are dropped along with the manager.
    world().pending.clear();
    world().ic = nullptr;
}
int ieee80211_resmgr_vattach(ieee80211_resmgr*, wlan_if_t) { kel_fake::log("resmgr_vattach"); return 0; }
void ieee80211_resmgr_vdetach(ieee80211_resmgr*, wlan_if_t) { kel_fake::log("resmgr_vdetach"); }

// Registers a handler and context pair in the lowest free slot. Fails when the test refuses
// registration or when eight other pairs are already held.
int32_t ieee80211_resmgr_register_notification_handler(ieee80211_resmgr*, ieee80211_resmgr_notification_handler handler,
                                                        void* context)
{
    kel_fake::log("resmgr_register_notification_handler");
    kel_fake::FakeResmgr& s = world().state;
    if (s.refuse_registration)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    for (int i = 0; i < 8; i++) {
        // The same pair registered twice would be called twice per notification, so its earlier
        // slot is emptied first. The pair may then land in a different slot, which changes its
        // place in the calling order.
        if (s.handlers[i] == handler && s.contexts[i] == context)
            s.handlers[i] = nullptr;
    }
    for (int i = 0; i < 8; i++) {
        if (!s.handlers[i]) {
            s.handlers[i] = handler;
            s.contexts[i] = context;
            return 0;
        }
    }
    return KEL_STATUS_INSUFFICIENT_RESOURCES;
}

int32_t ieee80211_resmgr_unregister_notification_handler(ieee80211_resmgr*,
                                                          ieee80211_resmgr_notification_handler handler, void* context)
{
    kel_fake::log("resmgr_unregister_notification_handler");
    kel_fake::FakeResmgr& s = world().state;
    for (int i = 0; i < 8; i++) {
        // Both parts must match, since one handler may be registered with several contexts.
        if (s.handlers[i] == handler && s.contexts[i] == context) {
            s.handlers[i] = nullptr;
            s.contexts[i] = nullptr;
            return 0;
        }
    }
    return KEL_STATUS_NOT_FOUND;
}

// Uses up one script entry per request, or the default reply when the script is empty. The request
// is kept with its answer even if refused; only a pending answer leads to a notification.
int ieee80211_resmgr_request_offchan(ieee80211_resmgr*, ieee80211_chan* chan, uint16_t, uint16_t, uint32_t estimate_ms)
{
    kel_fake::FakeResmgr& s = world().state;
    kel_fake::OffchanReply reply;
    if (!s.offchan_script.empty()) {
        reply = s.offchan_script.front();
        s.offchan_script.pop_front();
    }
    s.requests.push_back({(int64_t)os_get_timestamp_ms(), true, chan, estimate_ms, reply.answer});
    if (reply.answer == kel_fake::kResmgrPending) {
        switch (reply.outcome) {
        case kel_fake::OffchanOutcome::kComplete:
            kel_fake::schedule(reply.delay_ms, OFFCHAN_SWITCH_COMPLETE, 0, chan);
            break;
        case kel_fake::OffchanOutcome::kFail:
            // A failed switch arrives as the same event as a good one but with a status other than
            // 0, and with no channel, so the current channel does not change.
            kel_fake::schedule(reply.delay_ms, OFFCHAN_SWITCH_COMPLETE, kel_fake::kResmgrPending, nullptr);
            break;
        case kel_fake::OffchanOutcome::kAbort:
            // An abort is an event type of its own with status 0, so a handler has to look at the
            // type and not just the status.
            kel_fake::schedule(reply.delay_ms, OFFCHAN_ABORTED, 0, nullptr);
            break;
        case kel_fake::OffchanOutcome::kSilence:
            // Nothing will follow, which leaves the requester to its own timeout.
            break;
        }
    }
    return reply.answer;
}

// A scripted reply wins even when no vap is up; the refusal for a missing vap applies only once
// the script is empty.
int ieee80211_resmgr_request_bsschan(ieee80211_resmgr*, uint16_t)
{
    kel_fake::FakeResmgr& s = world().state;
    wlan_if_t vap = kel_fake::first_ready_vap(world().ic);
    kel_fake::BsschanReply reply;
    if (!s.bsschan_script.empty()) {
        reply = s.bsschan_script.front();
        s.bsschan_script.pop_front();
    } else if (!vap) {
        reply.answer = kel_fake::kResmgrNoVapUp;
    }
    s.requests.push_back({(int64_t)os_get_timestamp_ms(), false, nullptr, 0, reply.answer});
    if (reply.answer == kel_fake::kResmgrPending && reply.complete) {
        // Without a ready vap, or with one that has no fixed channel yet, the completion is still
        // delivered but the current channel stays as it is.
        ieee80211_chan* home = vap && vap->iv_bsschan != IEEE80211_CHAN_ANYC ? vap->iv_bsschan : nullptr;
        kel_fake::schedule(reply.delay_ms, BSSCHAN_SWITCH_COMPLETE, 0, home);
    }
    return reply.answer;
}

// Keeps both views: the list holds each call in order, the map only the last state per vap, so
// pause 1 then 0 leaves two calls and a state of 0.
int ieee80211_resgmr_lmac_vap_pause_control(wlan_if_t vap, int pause)
{
    kel_fake::FakeResmgr& s = world().state;
    s.lmac_pause_calls.emplace_back(vap, pause);
    s.lmac_paused[vap] = pause;
    return 0;
}

// The scripted manager never runs multi-channel operation.
int ieee80211_resmgr_is_multichan_active(ieee80211_resmgr*) { return 0; }
// Single-channel only: the mode stays 0 and a switch to 1 is refused, as a
// manager without the off-channel scheduler answers.
int ieee80211_resmgr_get_mode(ieee80211_resmgr*) { return kel_fake::resmgr_fake().mode; }
int ieee80211_resmgr_setmode(ieee80211_resmgr*, int mode) { return mode ? -1 : 0; }
int32_t ieee80211_resmgr_vap_status(ieee80211_resmgr*, wlan_if_t) { return 0; }
// Taken for later: the test raises VAP_START_COMPLETE (resmgr_notify).
int ieee80211_resmgr_vap_start(ieee80211_resmgr*, wlan_if_t, ieee80211_chan*, uint16_t, uint16_t)
{
    kel_fake::log("resmgr_vap_start");
    return kel_fake::kResmgrPending;
}
// As scripted; taken for later by default: the test raises
// CHAN_SWITCH_COMPLETE (resmgr_notify).
int ieee80211_resmgr_request_chanswitch(ieee80211_resmgr*, wlan_if_t, ieee80211_chan* chan, uint16_t)
{
    kel_fake::log("resmgr_request_chanswitch");
    kel_fake::resmgr_fake().chanswitch_requests.push_back(chan);
    return kel_fake::resmgr_fake().chanswitch_answer;
}
void ieee80211_resmgr_vap_tsf_offset_changed(wlan_if_t) { kel_fake::log("resmgr_vap_tsf_offset_changed"); }
// Media-stream notices change nothing the scripted manager answers.
int ieee80211_resmgr_media_stream_state_change(ieee80211_resmgr*, wlan_if_t, uint16_t) { return 0; }

// A group owner's absence handler: taken, never called here.
int ieee80211_resmgr_register_noa_event_handler(ieee80211_resmgr*, wlan_if_t vap, ieee80211_resmgr_noa_event_handler,
                                                void*)
{
    return vap ? 0 : 0x3FFFFFF3;
}
int ieee80211_resmgr_unregister_noa_event_handler(ieee80211_resmgr*, wlan_if_t vap, ieee80211_resmgr_noa_event_handler,
                                                  void*)
{
    // Registration stores nothing, so there is nothing to look up: a vap that never registered is
    // answered 0 too, and only a null vap gets the error.
    return vap ? 0 : 0x3FFFFFF3;
}
