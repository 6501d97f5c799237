// A recording stand-in of the action frame sender (ieee80211_send_action):
// every call with its node and argument record, answered with a status the
// test sets; and the node's HT40 test (ieee80211_node_ht40_capable),
// answered from a setting.
#pragma once

#include <cstdint>
#include <vector>

#include "umac/frame/ieee80211_mgmt_frames.h"

namespace kel_fake {

struct SentAction {
    ieee80211_node* ni;
    uint32_t temp;   // the node was a temporary one
    ieee80211_action_args args;
};

std::vector<SentAction>& sent_actions();
// The answer of the next calls (0 by default).
int32_t& send_action_status();
// ieee80211_node_ht40_capable's answer (1 by default).
int& node_ht40_capable();
// Also restores the HT40 answer.
void reset_sent_actions();

}  // namespace kel_fake
