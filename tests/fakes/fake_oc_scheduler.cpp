#include "tests/fakes/fake_oc_scheduler.h"

#include <algorithm>

#include "umac/resmgr/ieee80211_resmgr_priv.h"

namespace kel_fake {

FakeOcScheduler& oc_fake()
{
    static FakeOcScheduler f;
    return f;
}

void reset_oc_fake() { oc_fake() = FakeOcScheduler(); }

}  // namespace kel_fake

using kel_fake::oc_fake;

namespace {
// Stands for the scheduler object; never read.
int scheduler_token;
}  // namespace

int ieee80211_resmgr_oc_scheduler_create(ieee80211_resmgr* resmgr, int)
{
    oc_fake().creates++;
    if (oc_fake().create_status != 0)
        return oc_fake().create_status;
    resmgr->rm_oc_scheduler = reinterpret_cast<ieee80211_oc_scheduler*>(&scheduler_token);
    return 0;
}

void ieee80211_resmgr_oc_scheduler_delete(ieee80211_resmgr* resmgr)
{
    oc_fake().deletes++;
    resmgr->rm_oc_scheduler = nullptr;
}

int ieee80211_resmgr_oc_scheduler(ieee80211_resmgr*, int event)
{
    oc_fake().events.push_back(event);
    return 0;
}

int ieee80211_resmgr_oc_sched_req_start(ieee80211_resmgr*, ieee80211_resmgr_oc_sched_req* req)
{
    oc_fake().req_starts.push_back(req);
    return 0;
}

int ieee80211_resmgr_oc_sched_req_stop(ieee80211_resmgr*, ieee80211_resmgr_oc_sched_req* req)
{
    oc_fake().req_stops.push_back(req);
    return 0;
}

int ieee80211_resmgr_oc_sched_register_noa_event_handler(ieee80211_resmgr*, wlan_if_t vap,
                                                         ieee80211_resmgr_noa_event_handler, void*)
{
    oc_fake().noa_registered.push_back(vap);
    return 0;
}

int ieee80211_resmgr_oc_sched_unregister_noa_event_handler(ieee80211_resmgr*, wlan_if_t vap)
{
    auto& r = oc_fake().noa_registered;
    r.erase(std::remove(r.begin(), r.end(), vap), r.end());
    return 0;
}

void ieee80211_resmgr_oc_sched_vattach(ieee80211_resmgr*, wlan_if_t, ieee80211_resmgr_vap_priv*)
{
    oc_fake().vattaches++;
}

void ieee80211_resmgr_oc_sched_vdetach(ieee80211_resmgr*, ieee80211_resmgr_vap_priv*) { oc_fake().vdetaches++; }

int32_t ieee80211_resmgr_oc_sched_get_vap_status(ieee80211_resmgr*, ieee80211_resmgr_vap_priv*)
{
    return oc_fake().vap_status;
}

int ieee80211_rm_send_noa_for_active_go(ieee80211_resmgr*, int count)
{
    oc_fake().noa_calls.push_back(count);
    return count ? oc_fake().noa_answer : 0;
}

int ieee80211_resmgr_off_chan_scheduler_bsschan_event_handler(ieee80211_resmgr*, uint16_t event,
                                                             ieee80211_resmgr_event*)
{
    oc_fake().bsschan_layer.push_back(event);
    return 0;
}

int ieee80211_resmgr_needs_oc_scheduler(ieee80211_resmgr*, uint16_t, ieee80211_resmgr_event*)
{
    oc_fake().needs_scheduler_calls++;
    return 0;
}

void ieee80211_resmgr_state_oc_chanswitch_entry(void*) {}
void ieee80211_resmgr_state_oc_chanswitch_exit(void*) {}
int ieee80211_resmgr_state_oc_chanswitch_event(void*, uint16_t, uint16_t, void*) { return 0; }
