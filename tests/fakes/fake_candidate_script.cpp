// The candidate list scripted for the units that read it (the connection
// machine's and the miniport's connect tests): while
// umac_services().script_candidates is set, every build lists
// umac_services().candidates as given (a reference on each, dropped by the
// free) and records its arguments; otherwise the real list runs.
#include "tests/fakes/fake_umac_services.h"
#include "umac/scan/ieee80211_candidate_aplist.h"
#include "umac/scan/ieee80211_scan_entry.h"

#define KEL_CAT(a, b) a##b
// Two levels are needed because ## pastes its operands unexpanded. KEL_NAME first expands
// KEL_CL_BUILD to the mangled symbol, then KEL_CAT joins the prefix to it; a single level would
// give __wrap_KEL_CL_BUILD.
#define KEL_NAME(prefix, sym) KEL_CAT(prefix, sym)
#define KEL_CL_BUILD _Z25wlan_candidate_list_buildP13ieee80211_vapiP20ieee80211_scan_entryj
#define KEL_CL_COUNT _Z25wlan_candidate_list_countP13ieee80211_vap
#define KEL_CL_GET _Z23wlan_candidate_list_getP13ieee80211_vapj
#define KEL_CL_FREE _Z24wlan_candidate_list_freeP13ieee80211_vap

extern "C" {
void KEL_NAME(__real_, KEL_CL_BUILD)(wlan_if_t vap, int high_cost_check, ieee80211_scan_entry* current_ap,
                                     uint32_t max_age_ms);
uint32_t KEL_NAME(__real_, KEL_CL_COUNT)(wlan_if_t vap);
ieee80211_scan_entry* KEL_NAME(__real_, KEL_CL_GET)(wlan_if_t vap, uint32_t index);
void KEL_NAME(__real_, KEL_CL_FREE)(wlan_if_t vap);

void KEL_NAME(__wrap_, KEL_CL_BUILD)(wlan_if_t vap, int high_cost_check, ieee80211_scan_entry* current_ap,
                                     uint32_t max_age_ms)
{
    auto& s = kel_fake::umac_services();
    // The switch is read afresh in each of the four functions, so it must not change between a
    // build and its free, or the free goes to the other list.
    if (!s.script_candidates)
        return KEL_NAME(__real_, KEL_CL_BUILD)(vap, high_cost_check, current_ap, max_age_ms);
    s.candidate_builds.push_back({high_cost_check, current_ap, max_age_ms});
    // The count is fixed here: candidates appended later stay unlisted until the next build, and
    // listed ones must stay in the vector until the free, which indexes up to this count.
    s.candidate_count = (uint32_t)s.candidates.size();
    // One free drops one reference per entry, so every scripted build needs its own free.
    for (ieee80211_scan_entry* se : s.candidates)
        wlan_scan_entry_reference_inc(se, "candidate_list_build", 0);
}

uint32_t KEL_NAME(__wrap_, KEL_CL_COUNT)(wlan_if_t vap)
{
    auto& s = kel_fake::umac_services();
    return s.script_candidates ? s.candidate_count : KEL_NAME(__real_, KEL_CL_COUNT)(vap);
}

ieee80211_scan_entry* KEL_NAME(__wrap_, KEL_CL_GET)(wlan_if_t vap, uint32_t index)
{
    auto& s = kel_fake::umac_services();
    if (!s.script_candidates)
        return KEL_NAME(__real_, KEL_CL_GET)(vap, index);
    return index < s.candidate_count ? s.candidates[index] : nullptr;
}

void KEL_NAME(__wrap_, KEL_CL_FREE)(wlan_if_t vap)
{
    auto& s = kel_fake::umac_services();
    if (!s.script_candidates)
        return KEL_NAME(__real_, KEL_CL_FREE)(vap);
    for (uint32_t i = 0; i < s.candidate_count; i++)
        wlan_scan_entry_reference_dec(s.candidates[i], "ieee80211_candidate_list_free", 0);
    // With the count at 0 a repeated free drops no reference twice, and get answers null for any
    // index.
    s.candidate_count = 0;
}
}
