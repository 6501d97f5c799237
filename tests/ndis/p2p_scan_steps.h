// The scanner's side of a P2P-type port's private scans, for the tests that
// drive the port's scan block from a PASSIVE thread and two deferred
// routines at once: the interrupt's routine brings the start or pre-emption
// of the scan the port waits for, the timer's routine its end.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>

#include "kdl/os/win_nwf/kdl_os.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/p2p_dev_port.h"
#include "ndis/p2p/port_roles.h"
#include "tests/support/concurrent.h"
#include "umac/scan/ieee80211_scan.h"

namespace ndis_test {

using P2pScanEventHandler = void (*)(struct ieee80211_vap*, struct ieee80211_scan_event*, void*);

// The scan id the port waits for, read as the scanner's context would (the
// start writes it under the adapter's lock; the scan lock comes first, as
// in the port's event handler). 0 when none is pending.
inline uint32_t p2p_current_scan(MP_PORT* p, P2P_PORT_SCAN* s)
{
    kdl_os_spin_lock(&s->Lock);
    kdl_os_spin_lock(&p->Adapter->Lock);
    const uint32_t id = s->Pending ? s->ScanId : 0;
    os_spin_unlock(&p->Adapter->Lock);
    os_spin_unlock(&s->Lock);
    return id;
}

inline void p2p_deliver_scan_event(MP_PORT* p, P2pScanEventHandler handler, uint32_t type, uint32_t id)
{
    ieee80211_scan_event e{};
    e.type = type;
    e.reason = IEEE80211_REASON_COMPLETED;
    e.scan_id = id;
    handler(p->Vap, &e, p);
}

// Every third round pre-empts the pending scan instead of starting it.
inline void add_scanner_steps(kel_test::ConcurrentSteps& steps, MP_PORT* p, P2P_PORT_SCAN* s,
                              P2pScanEventHandler handler)
{
    steps.interrupt_dpc = [=](int round) {
        if (const uint32_t id = p2p_current_scan(p, s))
            p2p_deliver_scan_event(p, handler, round % 3 == 2 ? IEEE80211_SCAN_PREEMPTED : IEEE80211_SCAN_STARTED,
                                   id);
    };
    steps.timer_dpc = [=](int) {
        if (const uint32_t id = p2p_current_scan(p, s))
            p2p_deliver_scan_event(p, handler, IEEE80211_SCAN_COMPLETED, id);
    };
}

// Ends the scan still pending after the run.
inline void end_pending_scan(MP_PORT* p, P2P_PORT_SCAN* s, P2pScanEventHandler handler)
{
    if (const uint32_t id = p2p_current_scan(p, s))
        p2p_deliver_scan_event(p, handler, IEEE80211_SCAN_COMPLETED, id);
}

// The private ids of the scan-end events among the indications.
template <typename Indications>
std::multiset<uint32_t> private_scan_ends(const Indications& indications)
{
    std::multiset<uint32_t> ended;
    for (const auto& r : indications) {
        if (r.code != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION || r.buffer.size() < 24)
            continue;
        uint32_t code = 0, id = 0;
        std::memcpy(&code, r.buffer.data() + 8, 4);
        std::memcpy(&id, r.buffer.data() + 16, 4);
        if (code == P2P_EVENT_PRIVATE_SCAN_END)
            ended.insert(id);
    }
    return ended;
}

}  // namespace ndis_test
