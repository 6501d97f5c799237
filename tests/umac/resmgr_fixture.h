// Fixture of the resource manager's tests: an attached radio (the real
// resource manager with its off-channel scheduler and multi-channel
// machine side), vaps with their resource-manager records
// and BSS nodes, a recorder of every notification, and vap events delivered
// as the vap state machine and the pause code would deliver them. Machine
// events are delivered from the zero-delay timer of its queue, on the
// virtual clock.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "tests/umac/umac_fixture.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"

namespace umac_test {

// One call of a group owner's absence handler.
struct NoaCall {
    wlan_if_t vap;
    uint8_t count;
    std::vector<ieee80211_resmgr_noa_schedule> schedules;
};

struct ResmgrNote {
    int32_t type;
    int32_t status;
    wlan_if_t vap;
    uint16_t req_id;
    int64_t at_ms;
    uint16_t freq;          // the radio's current channel at the notification
    std::string state;      // the machine's state at the notification
};

class ResmgrTest : public UmacTest {
protected:
    void SetUp() override;
    void TearDown() override;

    ieee80211_resmgr* rm() { return ic()->ic_resmgr; }
    ieee80211_resmgr_vap_priv* priv(wlan_if_t vap) { return ieee80211_resmgr_priv_of(vap); }
    std::string state();
    // A vap as its creation leaves it: ready and started, its record, and
    // for a station the pause through power save.
    ieee80211_vap* add_vap(uint32_t opmode);
    // The radio's channel record of that frequency and those flags.
    ieee80211_chan* chan(uint16_t freq, uint32_t flags);
    // Delivers what the machine has queued.
    void settle();
    void run(int64_t ms);
    // A vap event as the vap code delivers it, then settle.
    void vap_event(wlan_if_t vap, uint32_t type);
    // vap_start on the channel, VAP_START_COMPLETE 0, then the vap up: by
    // its event alone, or (own_machine) by its state machine reaching RUN,
    // for the vaps whose later standby and resume the machine drives.
    void bring_up(wlan_if_t vap, ieee80211_chan* c, bool own_machine = false);
    // Holds the vap's BSS node, as a frame still in flight would: a BSS
    // stop for the resource manager then leaves the vap's machine in
    // STOPPING (the old node not yet released) until standby().
    void hold_bss(wlan_if_t vap);
    // The held BSS node released after the stop replaced it: the running
    // vap's machine goes into STANDBY; from then on the machine's state is
    // recorded in resumed_in_ when the vap reports that it is back (the
    // resource manager handles it later, from its queue).
    void standby(wlan_if_t vap);
    ieee80211_node* held_bss_ = nullptr;
    std::vector<std::string> resumed_in_;
    // Posts an event the way the requests do.
    void post(uint16_t event, wlan_if_t vap = nullptr, void* data = nullptr);

    // Notifications as "TYPE" or "TYPE/status".
    std::vector<std::string> notes(bool with_status = false) const;
    const ResmgrNote* last_note(int32_t type) const;
    int count_notes(int32_t type) const;
    std::vector<int> pwrsave() const { return radio_->pwrsave_states; }

    static void record_note(ieee80211_resmgr* rm, ieee80211_resmgr_notification* n, void* arg);

    // Marks the vap a group owner (its extra flag) and registers a recording
    // absence handler for it.
    void make_group_owner(wlan_if_t vap);
    static void record_noa(void* arg, ieee80211_resmgr_noa_schedule* schedules, uint8_t count);
    struct NoaArg {
        ResmgrTest* test;
        wlan_if_t vap;
    };
    std::deque<NoaArg> noa_args_;
    std::vector<NoaCall> noa_calls_;

    std::vector<ResmgrNote> notes_;
    int64_t t0_ = 0;
};

// Vap event types.
enum {
    kVapUp = 0,
    kVapLeftNetSleep = 2,
    kVapNetSleep = 3,
    kVapStopped = 4,
    kVapPaused = 5,
    kVapPauseFailed = 6,
    kVapUnpaused = 7,
    kVapCsaDone = 8,
    kVapStandby = 9,
    kVapBackFromStandby = 10,
};

}  // namespace umac_test
