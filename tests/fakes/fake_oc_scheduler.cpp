/*
 * Gives the resource manager neutral answers at its off-channel scheduler hooks. Several of them
 * leave a count or a log entry in one static FakeOcScheduler, which reset_oc_fake replaces with a
 * default one so that records do not carry over between tests.
 */
#include "tests/fakes/fake_oc_scheduler.h"

#include "umac/resmgr/ieee80211_resmgr_oc_sched_priv.h"

namespace kel_fake {

FakeOcScheduler& oc_fake()
{
    static FakeOcScheduler f;
    return f;
}

void reset_oc_fake() { oc_fake() = FakeOcScheduler(); }

}  // namespace kel_fake

using kel_fake::oc_fake;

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

// No vap carries voice or video.
void ieee80211_rm_ocs_get_vovi_parameter(ieee80211_resmgr_oc_sched_req*, int, int*, int*, uint32_t* offset)
{
    // The two int outputs are not written, so the caller's values stand; only the offset is set.
    oc_fake().vovi_parameter_calls++;
    *offset = 0;
}

void ieee80211_rm_ocs_adjust_for_vovi(ieee80211_oc_scheduler*, ieee80211_rm_ocs_schedule*, int count, uint32_t)
{
    // Only the count is kept; the schedule goes back to the caller as it came in.
    oc_fake().vovi_adjust_counts.push_back(count);
}
