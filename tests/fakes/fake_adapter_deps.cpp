#include "tests/fakes/fake_adapter_deps.h"

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/adapter/kel_pwrsave.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/resmgr/ieee80211_resmgr.h"

namespace kel_fake {

AdapterDeps& adapter_deps()
{
    static AdapterDeps d;
    return d;
}

void reset_adapter_deps() { adapter_deps() = AdapterDeps(); }

int AdapterDeps::count(const std::string& name) const
{
    int n = 0;
    for (const std::string& s : log)
        n += s == name;
    return n;
}

}  // namespace kel_fake

using kel_fake::adapter_deps;

namespace {
void note(const char* name) { adapter_deps().log.emplace_back(name); }
}  // namespace


/* ---- power save and U-APSD */

void kel_net80211_uapsd_rx_trigger(void*, const uint8_t*, uint16_t, uint32_t) { note("uapsd_rx_trigger"); }
void kel_net80211_pwrsave_rx_update(void*, const uint8_t*, uint16_t, uint8_t, uint32_t) { note("pwrsave_rx_update"); }
// A pool buffer of the radio's OS device (none without one).
wbuf* kel_net80211_uapsd_alloc_qosnull(void* upper)
{
    void* osdev = upper ? static_cast<ieee80211_radio*>(upper)->ic_osdev : nullptr;
    return osdev ? MpWbufAlloc(osdev, WBUF_TX_MGMT, 0) : nullptr;
}
wbuf* kel_net80211_uapsd_get_qosnull(void*, wbuf* buf, uint32_t) { return buf; }
void kel_net80211_uapsd_eosp_done(void*, wbuf*, uint32_t) { note("uapsd_eosp_done"); }
void pause_control_cb(void* arg, ieee80211_node* ni)
{
    auto* a = static_cast<kel_pause_args*>(arg);
    adapter_deps().pauses.push_back({"lmac", ni, a->vap, a->pause, a->force});
}
void kel_net80211_node_traffic_pause_cb(void* arg, ieee80211_node* ni)
{
    auto* a = static_cast<kel_pause_args*>(arg);
    adapter_deps().pauses.push_back({"traffic", ni, a->vap, a->pause, a->force});
}

/* ---- frames, completion, MLME */

wbuf* ieee80211_beacon_alloc(ieee80211_node*, ieee80211_beacon_offsets*) { note("beacon_alloc"); return nullptr; }
int ieee80211_beacon_update(ieee80211_node*, ieee80211_beacon_offsets*, wbuf*, int)
{
    note("beacon_update");
    return adapter_deps().beacon_update_result;
}
int32_t ieee80211_send_action(ieee80211_node* ni, ieee80211_action_args* args, void*)
{
    adapter_deps().actions.push_back({ni, (ni->ni_flags & IEEE80211_NODE_TEMP) ? 1u : 0u, *args});
    return 0;
}
void ieee80211_beacon_miss(wlan_dev_t) { note("beacon_miss"); }
void ieee80211_notify_beacon_rssi(wlan_dev_t) { note("beacon_rssi"); }

/* ---- protocol */

uint32_t wlan_vap_param_get(wlan_if_t, uint32_t id)
{
    auto it = adapter_deps().vap_params.find(id);
    return it == adapter_deps().vap_params.end() ? 0 : it->second;
}

/* ---- nodes */

int ieee80211_node_ht40_capable(ieee80211_node*) { return adapter_deps().ht40_capable; }
