#include "tests/fakes/fake_power.h"

#include "tests/fakes/fake_umac_services.h"
#include "umac/frame/ieee80211_rx_services.h"
#include "umac/node/ieee80211_node.h"
#include "umac/power/ieee80211_power.h"
#include "umac/vap/ieee80211_vap_pause.h"

namespace kel_fake {

FakePower& power_fake()
{
    static FakePower p;
    return p;
}

void reset_power_fake() { power_fake() = FakePower(); }

}  // namespace kel_fake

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

int ieee80211_sta_power_unpause(ieee80211_sta_power* power)
{
    kel_fake::power_fake().unpaused.push_back(power);
    kel_fake::power_fake().unpause_ms.push_back((int64_t)os_get_timestamp_ms());
    return kel_fake::power_fake().unpause_status;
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

int ieee80211_node_pause(ieee80211_node* ni)
{
    kel_fake::power_fake().node_pauses++;
    kdl_os_spin_lock(&ni->ni_lock);
    int count = ++ni->ni_pause_count;
    ni->ni_flags |= IEEE80211_NODE_PAUSED;
    os_spin_unlock(&ni->ni_lock);
    return count;
}
int ieee80211_node_pause_release(ieee80211_node* ni)
{
    if (!ni)
        return 0;
    kel_fake::power_fake().node_releases++;
    kdl_os_spin_lock(&ni->ni_lock);
    if (ni->ni_pause_count)
        ni->ni_pause_count--;
    int count = ni->ni_pause_count;
    os_spin_unlock(&ni->ni_lock);
    return count;
}
