/*
 * Drives the real station power save from a test and reads back what it did. Vap events and
 * null-frame completions go in through the vap's own notification paths. Results come out either
 * from the state machine's history or through a PowerNotes recorder registered with the power-save
 * object.
 */
#include "tests/fakes/fake_power.h"

#include "tests/fakes/fake_frames.h"
#include "tests/fakes/fake_umac_services.h"
#include "umac/power/ieee80211_sta_power.h"
#include "umac/vap/ieee80211_vap.h"

namespace kel_fake {

FakePower& power_fake()
{
    static FakePower p;
    return p;
}

void reset_power_fake() { power_fake() = FakePower(); }

ieee80211_sta_power* sta_power(ieee80211_vap* vap) { return static_cast<ieee80211_sta_power*>(vap->iv_pwrsave_sta); }

void vap_event(ieee80211_vap* vap, uint32_t type)
{
    ieee80211_vap_event ev{type};
    ieee80211_vap_notify_event_handlers(vap, &ev);
}

std::vector<uint32_t> sta_power_posted(ieee80211_vap* vap)
{
    std::vector<uint32_t> out;
    ieee80211_sm* sm = sta_power(vap)->ips_sm;
    for (uint32_t i = 0; i < IEEE80211_HSM_HISTORY_DEPTH; i++) {
        // The history is a ring whose index marks the oldest entry: with depth 10 and index 3 the
        // walk visits 3 to 9, then 0 to 2.
        const ieee80211_sm_history_rec& r = sm->history[(sm->history_index + i) % IEEE80211_HSM_HISTORY_DEPTH];
        if (r.kind == IEEE80211_HSM_HIST_EVENT_POSTED)
            out.push_back(r.value);
    }
    return out;
}

void complete_null(ieee80211_vap* vap, uint32_t status)
{
    txrx_event(vap, IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL, status);
}

void PowerNotes::attach(ieee80211_vap* vap)
{
    pwr = sta_power(vap);
    ieee80211_sta_power_register_notify(pwr, handler, this);
}

// Must run before the recorder is destroyed or moved, since its address is the registered
// argument. A second call does nothing.
void PowerNotes::detach()
{
    if (pwr)
        ieee80211_sta_power_unregister_notify(pwr, handler, this);
    pwr = nullptr;
}

int PowerNotes::count(uint32_t type, uint32_t status) const
{
    int n = 0;
    for (const auto& e : notes)
        n += e.first == type && e.second == status;
    return n;
}

void PowerNotes::handler(ieee80211_sta_power*, ieee80211_sta_power_event* ev, void* arg)
{
    static_cast<PowerNotes*>(arg)->notes.emplace_back(ev->type, ev->status);
}

}  // namespace kel_fake
