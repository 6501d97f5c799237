#include "umac/p2p/ieee80211_p2p_beacon_interval.h"

#include "umac/node/ieee80211_node.h"
#include "umac/vap/ieee80211_vap.h"

/* The value the device layer's beacon configuration takes for an interval
   of 0: callers divide by the result and step through time with it. */
static constexpr uint32_t kDefaultIntvalTu = 100;

uint32_t ieee80211_get_beacon_interval_us(wlan_if_t vap)
{
    uint32_t tu = 0;
    struct ieee80211_node* ni = vap ? ieee80211_vap_get_bss_node_ref(vap) : nullptr;
    if (ni) {
        tu = ni->ni_intval;
        ieee80211_node_unref(ni);
    }
    return (tu ? tu : kDefaultIntvalTu) * 1024u;
}
