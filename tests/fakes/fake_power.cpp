#include "tests/fakes/fake_power.h"

#include <algorithm>

namespace kel_fake {

PowerFake& power_fake()
{
    static PowerFake f;
    return f;
}

void reset_power_fake()
{
    power_fake() = PowerFake();
}

void power_report(uint32_t type, int32_t status)
{
    ieee80211_sta_power_event ev = {type, status};
    auto notify = power_fake().notify;
    for (auto& n : notify)
        n.first(nullptr, &ev, n.second);
}

}  // namespace kel_fake

using kel_fake::power_fake;

int ieee80211_sta_power_register_notify(ieee80211_sta_power*, ieee80211_sta_power_notify_fn fn, void* arg)
{
    auto& n = power_fake().notify;
    n.erase(std::remove(n.begin(), n.end(), std::make_pair(fn, arg)), n.end());
    n.emplace_back(fn, arg);
    return 0;
}

int ieee80211_sta_power_unregister_notify(ieee80211_sta_power*, ieee80211_sta_power_notify_fn fn, void* arg)
{
    auto& n = power_fake().notify;
    auto it = std::find(n.begin(), n.end(), std::make_pair(fn, arg));
    if (it == n.end())
        return IEEE80211_E_NOENT;
    n.erase(it);
    return 0;
}

int ieee80211_sta_power_pause(ieee80211_sta_power*, uint32_t timeout_ms)
{
    power_fake().pause_requests.push_back(timeout_ms);
    return power_fake().refuse_pause ? 1 : 0;
}

int ieee80211_sta_power_unpause(ieee80211_sta_power*)
{
    power_fake().unpause_requests++;
    return power_fake().refuse_unpause ? 1 : 0;
}

void ieee80211_node_saveq_flush(ieee80211_node* ni) { power_fake().flushed[ni]++; }
void ieee80211_node_saveq_age(ieee80211_node* ni) { power_fake().aged[ni]++; }
void ieee80211_node_saveq_set_maxlen(ieee80211_node* ni, int queue, uint32_t maxlen)
{
    if (queue == 0)
        power_fake().data_maxlen[ni] = maxlen;
}
