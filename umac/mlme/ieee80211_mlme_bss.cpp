// MLME operations on a vap's BSS and its peers: the station keep-alive,
// the per-vap element stores and the received management events.
#include <cstring>

#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/node/ieee80211_node.h"
#include "umac/power/ieee80211_power.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

constexpr uint32_t kTickMs = 15000;
constexpr uint16_t kTickS = 15;

uint16_t keepalive_reload(wlan_if_t vap) { return (uint16_t)((vap->iv_keepalive_interval + kTickS - 1) / kTickS); }

}  // namespace

void ieee80211_mlme_sta_keepalive_tick(wlan_if_t vap)
{
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    if (!mlme || !mlme->im_connection_up)
        return;
    if (os_get_timestamp_ms() - vap->iv_last_bss_rx < kTickMs)
        vap->iv_keepalive_countdown = keepalive_reload(vap);
    if (vap->iv_keepalive_countdown == 0)
        return;
    if (--vap->iv_keepalive_countdown != 0)
        return;
    auto* pwr = (ieee80211_sta_power*)vap->iv_pwrsave_sta;
    if ((!pwr || ieee80211_sta_power_send_keepalive(pwr) != 0) && vap->iv_bss)
        ieee80211_send_nulldata(vap->iv_bss, 0);
    if (vap->iv_keepalive_interval)
        vap->iv_keepalive_countdown = keepalive_reload(vap);
}
