// The P2P device address of a scan entry, from the elements of its beacon
// or probe response. Apart from the protocol object, so that the scan table
// does not link it.
#include <cstring>

#include "umac/frame/ieee80211_ie.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/p2p/ieee80211_p2p_parse.h"
#include "umac/proto/ieee80211_utils.h"
#include "umac/vap/ieee80211_vap.h"

#define P2P_DPRINTF(vap, ...)                                        \
    do {                                                             \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P)) \
            ieee80211_vap_print((vap), __VA_ARGS__);                 \
    } while (0)

int wlan_p2p_prot_get_dev_addr_from_ie(wlan_if_t vap, const uint8_t* ie, uint32_t len, uint32_t subtype,
                                       wlan_dev_t ic, uint8_t* addr)
{
    struct ieee80211_p2p_parsed_msg msg;
    memset(&msg, 0, sizeof(msg));
    if (ieee80211_p2p_parse_ies(ic, vap, ie, len, &msg)) {
        P2P_DPRINTF(vap, "%s: Error in parsing IE. SubType=0x%x\n", __func__, subtype);
        return 0;
    }
    const uint8_t* found = nullptr;
    if (subtype == IEEE80211_FC0_SUBTYPE_BEACON) {
        found = msg.device_id;
        if (!found)
            P2P_DPRINTF(vap, "%s: Error, beacon missing Device ID\n", __func__);
    } else if (subtype == IEEE80211_FC0_SUBTYPE_PROBE_RESP) {
        found = msg.p2p_device_addr;
        if (!found)
            P2P_DPRINTF(vap, "%s: Error, Probe Resp missing Device Info.\n", __func__);
    }
    if (found)
        memcpy(addr, found, IEEE80211_ADDR_LEN);
    p2p_free_parsed_ies(&msg);
    return found ? 1 : 0;
}
