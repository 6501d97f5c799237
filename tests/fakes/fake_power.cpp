#include "tests/fakes/fake_power.h"

#include "tests/fakes/fake_umac_services.h"
#include "umac/power/ieee80211_power.h"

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
