// TSF timers until they are built: one manager per TSF (0 primary, 1
// second) with a TSF the test sets; timers are pool allocations (a failed
// allocation gives null, a timer left allocated is a leak); started timers
// fire when the test moves the TSF past them, and the TSF-changed callbacks
// when the test says the TSF jumped. The managers' attach and detach are
// logged in the umac services record.
#pragma once

#include <cstdint>
#include <vector>

#include "umac/tsftimer/ieee80211_tsftimer.h"

namespace kel_fake {

struct FakeTsfTimerInfo {
    ieee80211_tsftimer* timer;
    bool armed;
    uint32_t expiry;      // low word of the last start
    int starts;
    int stops;
};

// The manager of a TSF id as the radio attach received it.
ieee80211_tsftimer_mgr* tsf_manager(int tsf_id);
// The TSF of a manager (64-bit, us) and its reads through the radio's
// ic_gettsf32/64 and ic_gettsf2_32/64 slots, which install_tsf_reads fills.
void set_tsf(int tsf_id, uint64_t tsf);
uint64_t get_tsf(int tsf_id);
void install_tsf_reads(ieee80211_radio* ic);
// Moves the TSF forward and fires, in expiry order, every started timer it
// reaches (a callback may start its timer again). The timers fired.
int advance_tsf(int tsf_id, uint64_t us);
// The TSF under the timers jumped: every timer's TSF-changed callback.
void tsf_changed(int tsf_id);
// The manager's allocated timers, oldest first.
std::vector<FakeTsfTimerInfo> tsf_timers(int tsf_id);
void reset_tsf_fake();

}  // namespace kel_fake
