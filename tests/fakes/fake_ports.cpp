// What the miniport core's tests share beside the recording fakes: a node
// released late from a thread of its own; the world the station's scan
// tests script.
#include "kdl/os/win_nwf/kdl.h"
#include "tests/fakes/fake_miniport.h"
#include "umac/node/ieee80211_node.h"

/* ---- a late release of a node ---------------------------------------------------------------------------- */

namespace {

struct LateRelease {
    ieee80211_node* ni;
    int64_t delay_ms;
};

void late_release_thread(PVOID context)
{
    auto* r = static_cast<LateRelease*>(context);
    if (r->delay_ms)
        NdisMSleep((ULONG)(r->delay_ms * 1000));
    ieee80211_node_unref(r->ni);
    delete r;
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

namespace kel_fake {

void release_node_later(ieee80211_node* ni, int64_t delay_ms)
{
    HANDLE h = nullptr;
    auto* r = new LateRelease{ni, delay_ms};
    if (NT_SUCCESS(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, late_release_thread, r))) {
        ZwClose(h);
    } else {
        ieee80211_node_unref(ni);
        delete r;
    }
}

}  // namespace kel_fake

/* ---- what the station's scans and the scan dispatch call of later units --------------------------------- */

namespace kel_fake {
StationScanWorld& station_scan_world()
{
    static StationScanWorld w;
    return w;
}
}  // namespace kel_fake



