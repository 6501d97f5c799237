// Stand-in of the group owner's answer to a move of its BSS until the Wi-Fi
// Direct protocol's group-owner side is built: the group owner may not move
// (a second channel is needed beside it). Weak, so that the real answer
// takes its place once linked.
#include "umac/p2p/ieee80211_p2p_prot.h"

__attribute__((weak)) int wlan_p2p_prot_go_support_bss_channel_change(wlan_if_t, struct ieee80211_chan*)
{
    return 0;
}
