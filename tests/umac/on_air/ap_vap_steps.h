// The protocol layer's steps for the on-air tests: an access-point vap on
// an adapter's radio (created and started as the soft-AP port would) and the
// resource manager's multi-channel mode, which no OID or setting turns on.
// The adapter is brought up through the host; these reach past it to the
// radio of its port 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/kelsim/scenario.h"

struct ieee80211_radio;

struct ieee80211_vap;
struct ieee80211_resmgr_noa_schedule;

namespace on_air {

// What an access-point vap is made with beyond its SSID and channel.
struct AccessPointOptions {
    uint32_t ext2_flags = 0;        // the vap's extra flags (0x8000: the group owner's mark)
    bool record_absences = false;   // an absence handler registered, as a group owner's
};

// One absence schedule given to the access-point vap's handler: count (255
// repeats until replaced, 1 once), priority (3 periodic, 1 one-shot), start
// (TSF, us), duration and interval (us); the virtual time of the call.
struct Absence {
    uint8_t count;
    uint32_t priority, start, duration, interval;
    int64_t at_us;
};

// The radio under adapter s's port 0, or null before the adapter is up.
ieee80211_radio* radio_of(kelsim::Scenario& scenario, size_t s = 0);

// Several channels on adapter s's radio at once (the resource manager's
// multi-channel mode) on or off; 0, or the refusal. Only while no vap runs.
int32_t set_multichannel(kelsim::Scenario& scenario, bool on, size_t s = 0);

// An access-point vap on adapter s's radio, stopped at the latest when the
// object goes (before the scenario goes down).
class AccessPointVap {
public:
    explicit AccessPointVap(kelsim::Scenario& scenario, size_t s = 0) : scenario_(scenario), s_(s) {}
    ~AccessPointVap() { stop(); }
    AccessPointVap(const AccessPointVap&) = delete;
    AccessPointVap& operator=(const AccessPointVap&) = delete;

    // Creates the vap, sets its SSID, channel and open security and starts
    // its BSS, given a second to beacon; 0, or the first call's failure.
    int32_t start(const std::string& ssid, uint8_t channel, const AccessPointOptions& options = AccessPointOptions());
    void stop();
    // The absence schedules its handler was given, call by call.
    const std::vector<std::vector<Absence>>& absences() const { return absences_; }

private:
    static void record_absence(void* arg, ieee80211_resmgr_noa_schedule* schedules, uint8_t count);

    kelsim::Scenario& scenario_;
    size_t s_;
    ieee80211_vap* vap_ = nullptr;
    bool absence_handler_ = false;
    std::vector<std::vector<Absence>> absences_;
};

}  // namespace on_air
