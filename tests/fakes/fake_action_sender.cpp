/*
 * Keeps a log of action-frame sends and two preset answers in function-local statics, which the
 * replaced functions use directly and reset_sent_actions puts back.
 */
#include "tests/fakes/fake_action_sender.h"

#include "umac/node/ieee80211_node.h"

namespace kel_fake {

std::vector<SentAction>& sent_actions()
{
    static std::vector<SentAction> s;
    return s;
}

int32_t& send_action_status()
{
    static int32_t s = 0;
    return s;
}

int& node_ht40_capable()
{
    static int s = 1;
    return s;
}

void reset_sent_actions()
{
    sent_actions().clear();
    send_action_status() = 0;
    node_ht40_capable() = 1;
}

}  // namespace kel_fake

int32_t ieee80211_send_action(ieee80211_node* ni, ieee80211_action_args* args, void*)
{
    // The arguments are copied and the temporary flag is read at the call, as the caller's record
    // and the node may change afterwards.
    kel_fake::sent_actions().push_back({ni, (ni->ni_flags & IEEE80211_NODE_TEMP) ? 1u : 0u, *args});
    return kel_fake::send_action_status();
}

int ieee80211_node_ht40_capable(ieee80211_node*) { return kel_fake::node_ht40_capable(); }
