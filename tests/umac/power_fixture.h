// Fixture of the power-save tests: an attached radio (OS timers, or TSF
// timers on a second TSF when asked), a station vap that is ready, with an
// access point as its BSS node and an OS port, and helpers that drive its
// station power save as beacons, frames and timers would.
#pragma once

#include <string>
#include <vector>

#include "tests/fakes/fake_radio.h"
#include "tests/umac/umac_fixture.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/power/ieee80211_power.h"
#include "umac/power/ieee80211_sta_power.h"
#include "umac/tsftimer/ieee80211_tsftimer.h"

namespace umac_test {

class PowerTest : public UmacTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Radio attach with the power-save settings of the registry group
    // (sleep times 300/200/100 ms, awake times 400/300/200 ms) and the
    // radio's own power-save settings.
    void attach_radio(bool tsf2 = false);
    // A ready station vap whose BSS node is an access point (AID 5, beacon
    // interval 100 TU), with an OS port; its notifications recorded.
    ieee80211_vap* station();
    // The station vap up with power-save mode 2: the machine in ACTIVE.
    void start(uint32_t mode = 2);
    // Idle past the inactivity time: NO_ACTIVITY sends a PM=1 null.
    void go_idle();
    // go_idle, then the null completes: the machine in SLEEP.
    void sleep();
    // Lets the machine handle what was posted.
    void settle() { plat::run_for_ms(1); }
    void run(int64_t ms) { plat::run_for_ms(ms); }
    // TSFs under the real TSF timers (0 primary, 1 second): set, or moved
    // forward so that the fake radio's hardware timers interrupt (how many
    // times: the result).
    void set_tsf(int tsf_id, uint64_t tsf) { kel_fake::set_tsf(ic(), tsf_id, tsf); }
    int advance_tsf(int tsf_id, uint64_t us) { return kel_fake::advance_tsf(ic(), tsf_id, us); }
    // The allocated timers of a TSF's manager, oldest first (none without it).
    std::vector<ieee80211_tsftimer*> tsf_timers(int tsf_id);
    // Starts of the hardware timer under a TSF's manager.
    int tsf_hw_starts(int tsf_id);

    uint32_t state() { return ieee80211_sm_current_state(pwr()->ips_sm); }
    ieee80211_sta_power* pwr() { return kel_fake::sta_power(vap_); }
    uint32_t flags() { return pwr()->ips_flags; }
    std::vector<std::string> sent() { return kel_fake::frames().kinds(); }
    // Vap events 2 and 3 (network sleep left, entered) seen so far.
    std::vector<uint32_t> nwsleep_events;

    ieee80211_vap* vap_ = nullptr;
    ieee80211_node* bss_ = nullptr;
    kel_fake::PowerNotes notes_;
};

}  // namespace umac_test
