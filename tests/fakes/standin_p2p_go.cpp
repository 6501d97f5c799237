/*
 * Copies each buffer handed over into the record of its group owner, counts the call and then
 * frees the buffer with the memory handle of go->ic, which must therefore be valid.
 */
#include "tests/fakes/standin_p2p_go.h"

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/p2p/ieee80211_p2p_prot_go.h"
#include "umac/radio/ieee80211_radio.h"

namespace kel_fake {

P2pGoStandIn& p2p_go_standin()
{
    static P2pGoStandIn s;
    return s;
}

}  // namespace kel_fake

void ieee80211_p2p_go_store_proberesp_p2p_ie(struct ieee80211_p2p_go* go, uint8_t* ie, uint32_t len)
{
    auto& s = kel_fake::p2p_go_standin().of(go);
    s.proberesp_ie.assign(ie, ie + len);
    s.proberesp_stores++;
    // The callee owns ie, so callers must not touch it afterwards.
    OS_FREE(ieee80211_ic_mem(go->ic), ie);
}

int wlan_p2p_go_update_p2p_ie(struct ieee80211_p2p_go* go, uint8_t* attrs, uint32_t len)
{
    auto& s = kel_fake::p2p_go_standin().of(go);
    s.beacon_attrs.assign(attrs, attrs + len);
    s.beacon_updates++;
    OS_FREE(ieee80211_ic_mem(go->ic), attrs);
    return 0;
}
