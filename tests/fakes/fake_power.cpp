#include "tests/fakes/fake_power.h"

#include <algorithm>

#include "tests/fakes/fake_umac_services.h"
#include "umac/frame/ieee80211_rx_services.h"
#include "umac/node/ieee80211_node.h"

namespace kel_fake {

FakePower& power_fake()
{
    static FakePower p;
    return p;
}

void reset_power_fake() { power_fake() = FakePower(); }

void power_report(uint32_t type, int32_t status)
{
    ieee80211_sta_power_event ev = {type, status};
    auto notify = power_fake().notify;   // a handler may unregister
    for (auto& n : notify)
        n.first(nullptr, &ev, n.second);
}

}  // namespace kel_fake

using kel_fake::power_fake;
using kel_fake::umac_services;

int ieee80211_power_vattach(wlan_if_t, int, uint16_t, uint16_t, uint16_t, uint32_t, uint32_t, uint32_t, uint8_t,
                            uint8_t)
{
    umac_services().log.emplace_back("power_vattach");
    return 0;
}
void ieee80211_power_vdetach(wlan_if_t) { umac_services().log.emplace_back("power_vdetach"); }
void ieee80211_set_uapsd_flags(wlan_if_t, uint8_t flags)
{
    umac_services().log.emplace_back("set_uapsd_flags");
    umac_services().last_uapsd_flags = flags;
}
void ieee80211_node_saveq_attach(ieee80211_node*) { umac_services().saveq_attached++; }
void ieee80211_node_saveq_cleanup(ieee80211_node*) {}
void ieee80211_node_saveq_detach(ieee80211_node*) { umac_services().saveq_detached++; }
void ieee80211_node_saveq_flush(ieee80211_node* ni) { power_fake().flushed[ni]++; }
void ieee80211_node_saveq_age(ieee80211_node* ni) { power_fake().aged[ni]++; }
void ieee80211_node_saveq_set_maxlen(ieee80211_node* ni, int queue, uint32_t maxlen)
{
    if (queue == 0)
        power_fake().data_maxlen[ni] = maxlen;
}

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
    return power_fake().pause_status;
}

int ieee80211_sta_power_unpause(ieee80211_sta_power* power)
{
    power_fake().unpaused.push_back(power);
    power_fake().unpause_ms.push_back((int64_t)os_get_timestamp_ms());
    return power_fake().unpause_status;
}

void ieee80211_node_saveq_queue(ieee80211_node* ni, wbuf* buf, int type)
{
    kel_fake::power_fake().saved.emplace_back(ni, type);
    kel_fake::power_fake().saved_frames.push_back(buf);
}
void ieee80211_sta_power_tx_pending_inc(ieee80211_sta_power*)
{
    auto& p = kel_fake::power_fake();
    if (++p.tx_pending > p.tx_pending_peak)
        p.tx_pending_peak = p.tx_pending;
}
void ieee80211_sta_power_tx_pending_dec(ieee80211_sta_power*) { kel_fake::power_fake().tx_pending--; }
void ieee80211_ap_ps_count_hook(ieee80211_node* ni, int pwr_mgt) { kel_fake::power_fake().ps_count.emplace_back(ni, pwr_mgt); }

