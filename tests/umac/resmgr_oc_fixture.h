// Fixture of the off-channel scheduler's tests: the resource manager's
// fixture with the scheduler of the attached radio, the radio's TSF set by
// the test (the TSF timers are the real ones, on the fake radio's generic
// hardware timer, which fires when the TSF passes it), vaps with a BSS
// channel, a beacon interval on their BSS node, a TSF offset and a TSF
// adjust answered as the device layer would, and readers of the schedule.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/umac/resmgr_fixture.h"
#include "umac/resmgr/ieee80211_resmgr_oc_sched_priv.h"
#include "umac/tsftimer/ieee80211_tsftimer.h"

namespace umac_test {

struct OcSlot {
    uint32_t start;
    uint32_t end;
    ieee80211_resmgr_oc_sched_req* req;
    bool operator==(const OcSlot&) const = default;
};

constexpr uint32_t kBi = 102400;                 // 100 TU
constexpr uint64_t kTbtt0 = 10000ull * kBi;       // a TBTT of every 100-TU vap without offset

class OcTest : public ResmgrTest {
protected:
    void SetUp() override;
    void TearDown() override;

    ieee80211_oc_scheduler* sched() { return rm()->rm_oc_scheduler; }
    ieee80211_rm_ocs_schedule& schedule() { return sched()->schedules[0]; }
    ieee80211_chan* ch(int n);   // 2.4 GHz channel n (11b)

    // A vap running on channel n: its record VAP_ACTIVE, BSS channel, BSS
    // node beacon interval (TU), TSF offset (us; negative: the BSS's TSF is
    // the radio's minus it) and TSF adjust (TU).
    ieee80211_vap* oc_vap(uint32_t opmode, int channel, uint16_t intval_tu = 100, int64_t tsf_offset = 0,
                          uint32_t adjust_tu = 0);
    ieee80211_resmgr_oc_sched_req* req(wlan_if_t vap, int index) { return priv(vap)->rv_sched_req[index]; }

    void set_tsf(uint64_t tsf) { fake().tsf64 = tsf; }
    // The scheduler switched on, then one run with the event at that TSF.
    int run_at(uint64_t tsf, int event);
    int run_event(int event) { return ieee80211_resmgr_oc_scheduler(rm(), event); }
    // Moves the TSF on as the hardware would (the timers that come due
    // fire) and lets the machine handle what they posted.
    void advance(uint64_t us);

    std::vector<OcSlot> slots();
    std::string owners();   // one letter per slot, from names_
    size_t free_slots();
    // The scheduler's TSF timer: armed, and at which TSF (low word).
    bool timer_armed();
    uint32_t timer_at();

    std::map<ieee80211_resmgr_oc_sched_req*, char> names_;
    std::map<wlan_if_t, uint32_t> adjust_;

    static int info_get(ieee80211_vap* vap, uint32_t item, uint32_t* a, uint32_t* b);
    static OcTest* current_;
};

}  // namespace umac_test
