// The channel resource manager until it is built: the radio's and vaps'
// create/attach calls (logged in the umac services log), eight notification
// slots, the scanner's off-channel and home-channel requests answered from a
// script, and the device-layer vap pause recorded with the state it leaves.
// Scripted notifications are delivered from a timer at the scripted delay,
// as the real manager delivers them from its own context; a completion makes
// the channel concerned current, as the real one does. Tests may also
// deliver a notification at once.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "umac/resmgr/ieee80211_resmgr.h"

namespace kel_fake {

constexpr int32_t kResmgrPending = IEEE80211_E_PENDING;
constexpr int32_t kResmgrNoVapUp = IEEE80211_E_INVAL;

// What follows an accepted off-channel request.
enum class OffchanOutcome { kComplete, kFail, kAbort, kSilence };

struct OffchanReply {
    int32_t answer = kResmgrPending;
    OffchanOutcome outcome = OffchanOutcome::kComplete;
    int64_t delay_ms = 0;
};

struct BsschanReply {
    int32_t answer = kResmgrPending;
    bool complete = true;      // with kResmgrPending: BSSCHAN_SWITCH_COMPLETE follows, else silence
    int64_t delay_ms = 0;
};

struct ResmgrRequest {
    int64_t at_ms;
    bool offchan;              // false: home channel
    ieee80211_chan* chan;      // off-channel requests
    uint32_t estimate_ms;
    int32_t answer;
};

struct FakeResmgr {
    // Replies in order; when empty, an off-channel request is accepted and
    // completes at once, and a home-channel request is accepted and
    // completes at once when a vap is up, else refused with kResmgrNoVapUp.
    std::deque<OffchanReply> offchan_script;
    std::deque<BsschanReply> bsschan_script;
    std::vector<ResmgrRequest> requests;
    bool refuse_registration = false;
    int mode = 0;              // ieee80211_resmgr_get_mode's answer (1: multi-channel)
    ieee80211_resmgr_notification_handler handlers[8] = {};
    void* contexts[8] = {};
    std::vector<std::pair<wlan_if_t, int>> lmac_pause_calls;   // (vap, pause)
    std::map<wlan_if_t, int> lmac_paused;                      // device-layer state per vap
    // Channel switches asked for and what they answer (taken for later:
    // the test raises CHAN_SWITCH_COMPLETE).
    std::vector<ieee80211_chan*> chanswitch_requests;
    int32_t chanswitch_answer = kResmgrPending;

    int registered() const;
    // Slots registered with that context.
    int registered(const void* context) const;
    int offchan_requests() const;
    int bsschan_requests() const;
};

FakeResmgr& resmgr_fake();
void reset_resmgr_fake();
// Calls every registered handler now with the notification.
void resmgr_notify(int32_t type, int32_t status, wlan_if_t vap = nullptr);

}  // namespace kel_fake
