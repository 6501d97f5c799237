// Helpers that drive the real station power save the way its neighbours
// would: the vap's up and down events, the completion of the null frame the machine sent, and a
// recorder of its notifications. The access point's power-save count hook of
// the receive path.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "umac/power/ieee80211_power.h"

struct ieee80211_node;
struct ieee80211_sta_power;

namespace kel_fake {

struct FakePower {};

FakePower& power_fake();
void reset_power_fake();

// The station vap's power-save object.
ieee80211_sta_power* sta_power(ieee80211_vap* vap);
// Vap event (0 up, 1 down, 4 stopped, ...) to the vap's event handlers.
void vap_event(ieee80211_vap* vap, uint32_t type);
// Events posted to the vap's station power-save machine, oldest first (the
// machine's history keeps the last ten steps of every kind).
std::vector<uint32_t> sta_power_posted(ieee80211_vap* vap);
// The power-management null frame the machine waits for completed with the
// status (0 success) through the vap's transmit/receive events.
void complete_null(ieee80211_vap* vap, uint32_t status);

// Records every station power-save notification of one object.
struct PowerNotes {
    std::vector<std::pair<uint32_t, uint32_t>> notes;   // (type, status)
    ieee80211_sta_power* pwr = nullptr;
    void attach(ieee80211_vap* vap);
    void detach();
    int count(uint32_t type, uint32_t status) const;
    static void handler(ieee80211_sta_power* pwr, ieee80211_sta_power_event* ev, void* arg);
};

}  // namespace kel_fake
