// Stand-ins of the protocol layer's and the miniport's entries that the
// whole driver reaches but that are not built yet: a Wi-Fi Direct protocol
// helper. Weak, so that the recording fakes of the unit tests take their
// place where both are linked.
#include <cstdint>
#include <cstring>

#include "kdl/os/win_nwf/mp_services.h"
#include "umac/node/ieee80211_node.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

// A fixed device address, as a peer's P2P element would give.
__attribute__((weak)) int wlan_p2p_prot_get_dev_addr_from_ie(wlan_if_t, const uint8_t*, uint32_t, uint32_t,
                                                             uint8_t* addr)
{
    static const uint8_t kDev[6] = {0x02, 0xD1, 0xEC, 0x00, 0x00, 0x01};
    std::memcpy(addr, kDev, sizeof(kDev));
    return 0;
}
