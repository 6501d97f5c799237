// The named events a user-mode companion opens to learn of the station's
// wake-ups, offload matches and connections; no data travels with a signal.
#include "ndis/mp_named_events.h"

#include "platform/io_event.h"

namespace {

// The names by slot; user mode finds the events by their GUID parts.
const WCHAR* const kEventNames[4] = {
    u"\\BaseNamedObjects\\Global\\3F5283A1-1BC9-45C1-AF55-F6892FB4FEB2",
    u"\\BaseNamedObjects\\Global\\D90DEF6C-70D6-4548-B2C0-51878C3A3464",
    u"\\BaseNamedObjects\\Global\\0DC9537E-1577-43AE-99F1-E149EA091113",
    u"\\BaseNamedObjects\\Global\\63D4CF91-5DA9-4161-90A7-39AA595F578F",
};

// The wake event first: it is the one the companion relies on most.
constexpr ULONG kCreationOrder[4] = {MP_EVENT_WAKE, MP_EVENT_ROAM_RETRY, MP_EVENT_NLO_CONNECTED,
                                     MP_EVENT_NLO_NO_MATCH};

}  // namespace

NDIS_STATUS MpCreateNamedEvents(MP_PORT* port)
{
    for (ULONG slot : kCreationOrder) {
        auto& e = port->NotificationEvents[slot];
        if (e.Handle)
            continue;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, kEventNames[slot]);
        HANDLE handle = nullptr;
        PKEVENT event = IoCreateSynchronizationEvent(&name, &handle);
        if (!event)
            continue;
        e.Handle = handle;
        e.Event = event;
        KeClearEvent(event);
    }
    return NDIS_STATUS_SUCCESS;
}
