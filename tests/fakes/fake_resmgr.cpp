#include "tests/fakes/fake_resmgr.h"

#include <algorithm>

namespace kel_fake {

ResmgrFake& resmgr_fake()
{
    static ResmgrFake f;
    return f;
}

void reset_resmgr_fake()
{
    resmgr_fake() = ResmgrFake();
}

void resmgr_notify(uint32_t type, wlan_if_t vap, int32_t status)
{
    ieee80211_resmgr_notification n = {type, vap, status};
    auto handlers = resmgr_fake().handlers;
    for (auto& h : handlers)
        h.first(nullptr, &n, h.second);
}

}  // namespace kel_fake

using kel_fake::resmgr_fake;

int ieee80211_resmgr_register_notification_handler(ieee80211_resmgr*, ieee80211_resmgr_notification_handler handler,
                                                   void* arg)
{
    auto& h = resmgr_fake().handlers;
    h.erase(std::remove(h.begin(), h.end(), std::make_pair(handler, arg)), h.end());
    if (h.size() >= 8)
        return IEEE80211_E_NOMEM;
    h.emplace_back(handler, arg);
    return 0;
}

int ieee80211_resmgr_unregister_notification_handler(ieee80211_resmgr*, ieee80211_resmgr_notification_handler handler,
                                                     void* arg)
{
    auto& h = resmgr_fake().handlers;
    auto it = std::find(h.begin(), h.end(), std::make_pair(handler, arg));
    if (it == h.end())
        return IEEE80211_E_NOENT;
    h.erase(it);
    return 0;
}

int ieee80211_resgmr_lmac_vap_pause_control(wlan_if_t vap, int pause)
{
    resmgr_fake().lmac_pause_calls.emplace_back(vap, pause);
    resmgr_fake().lmac_paused[vap] = pause;
    return 0;
}
