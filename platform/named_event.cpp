// Named synchronisation events (IoCreateSynchronizationEvent): one event per
// name in the global name space, created signalled as the kernel creates
// them, opened again by every later call with the same name; each call hands
// out a handle of its own, closed with ZwClose, and the event goes with its
// last handle. Tests open the events by name as a user-mode companion would.
#include <map>

#include "platform/internal.h"
#include "platform/io_event.h"

namespace plat::detail {

namespace {

constexpr uint32_t kEventHandleMagic = 0x4E45564E;
constexpr ULONG kEventTag = KEL_POOL_TAG("IoEv");

struct NamedEvent {
    KEVENT event;
    unsigned handles = 0;
};

struct EventHandle {
    uint32_t magic;
    std::u16string name;
};

std::map<std::u16string, NamedEvent*>& Events()
{
    static std::map<std::u16string, NamedEvent*> events;
    return events;
}

}  // namespace

bool close_event_handle(HANDLE handle)
{
    auto* h = (EventHandle*)handle;
    if (!h || h->magic != kEventHandleMagic)
        return false;
    h->magic = 0;
    auto it = Events().find(h->name);
    if (it != Events().end() && --it->second->handles == 0) {
        delete it->second;
        Events().erase(it);
    }
    untrack_object(h);
    delete h;
    return true;
}

// A handle never closed stays a tracked object, which the pool check reports.
void named_events_reset_world()
{
    for (auto& e : Events())
        delete e.second;
    Events().clear();
}

}  // namespace plat::detail

using namespace plat::detail;

PKEVENT IoCreateSynchronizationEvent(PUNICODE_STRING name, PHANDLE handle)
{
    if (self()->irql != PASSIVE_LEVEL)
        verifier_report_string("IoCreateSynchronizationEvent: called above PASSIVE level");
    if (!name || !name->Buffer || !name->Length || !handle) {
        verifier_report_string("IoCreateSynchronizationEvent: no name or handle");
        return nullptr;
    }
    if (inject_failure(kEventTag))
        return nullptr;
    const std::u16string key(name->Buffer, name->Length / sizeof(WCHAR));
    NamedEvent*& e = Events()[key];
    if (!e) {
        e = new NamedEvent;
        KeInitializeEvent(&e->event, SynchronizationEvent, TRUE);
    }
    e->handles++;
    auto* h = new EventHandle{kEventHandleMagic, key};
    track_object(h, sizeof(EventHandle), kEventTag);
    *handle = (HANDLE)h;
    return &e->event;
}
