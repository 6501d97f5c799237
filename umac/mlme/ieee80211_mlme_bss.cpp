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

namespace {

constexpr int32_t kInvalid = (int32_t)0xC000000D;
constexpr int32_t kNoMem = (int32_t)0xC000009A;
constexpr int32_t kOverflow = (int32_t)0x80000005;

/* Replaces a store's bytes; the vap lock is held. */
int32_t store_ie(wlan_if_t vap, ieee80211_ie_buf* b, const uint8_t* data, uint32_t len)
{
    if (len > b->capacity) {
        auto* grown = (uint8_t*)OS_MALLOC(ieee80211_ic_mem(vap->iv_ic), len, nullptr);
        if (!grown)
            return kNoMem;
        if (b->ie)
            OS_FREE(ieee80211_ic_mem(vap->iv_ic), b->ie);
        b->ie = grown;
        b->capacity = len;
    }
    b->length = (uint16_t)len;
    if (len)
        memcpy(b->ie, data, len);
    return 0;
}

int32_t read_ie(wlan_if_t vap, const ieee80211_ie_buf* b, uint8_t* buf, uint32_t* written, uint32_t buf_len)
{
    kdl_os_spin_lock(&vap->iv_lock);
    *written = b->length;
    int32_t r = 0;
    if (b->length > buf_len)
        r = kOverflow;
    else if (b->length)
        memcpy(buf, b->ie, b->length);
    os_spin_unlock(&vap->iv_lock);
    return r;
}

}  // namespace

int32_t wlan_mlme_set_appie(wlan_if_t vap, uint32_t ftype, const uint8_t* data, uint32_t len)
{
    if (ftype > IEEE80211_FRAME_TYPE_AUTH || (len && !data))
        return kInvalid;
    kdl_os_spin_lock(&vap->iv_lock);
    vap->iv_app_ie_changed = 0;
    int32_t r = store_ie(vap, &vap->iv_app_ie[ftype], data, len);
    vap->iv_app_ie_changed = 1;
    os_spin_unlock(&vap->iv_lock);
    return r;
}

int32_t wlan_mlme_get_appie(wlan_if_t vap, uint32_t ftype, uint8_t* buf, uint32_t* written, uint32_t buf_len)
{
    if (ftype > IEEE80211_FRAME_TYPE_AUTH)
        return kInvalid;
    return read_ie(vap, &vap->iv_app_ie[ftype], buf, written, buf_len);
}

int32_t wlan_mlme_get_optie(wlan_if_t vap, uint8_t* buf, uint32_t* written, uint32_t buf_len)
{
    return read_ie(vap, &vap->iv_opt_ie, buf, written, buf_len);
}

int32_t wlan_mlme_set_hsie(wlan_if_t vap, uint32_t index, const uint8_t* data, uint32_t len)
{
    if (index > IEEE80211_FRAME_TYPE_AUTH || (len && !data))
        return kInvalid;
    kdl_os_spin_lock(&vap->iv_lock);
    int32_t r = store_ie(vap, &vap->iv_hs_ie, data, len);
    os_spin_unlock(&vap->iv_lock);
    return r;
}
