/*
 * Sends one action frame on a chosen frequency by borrowing the radio for a short scan, and passes
 * received action frames to registered listeners. wlan_hs_send_action_frame stores the whole frame
 * in the radio's ic_hotspot object and starts a one-channel scan. The frame goes out later, when
 * ieee80211_hs_scan_evhandler learns that this scan is on the foreign channel and hands it to
 * wlan_vap_send_action_frame. The object belongs to the radio, so a second send from any of its
 * vaps overwrites the first. Listeners are a separate path: their table lives in the vap and is
 * guarded by iv_lock.
 */
#include "umac/frame/ieee80211_hotspot.h"

#include <string.h>

#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

#define HS_PRINT(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_MLME, __VA_ARGS__)

namespace {

constexpr int32_t kDwellRestMs = 100;
constexpr uint32_t kDwellFlags = 45;
constexpr uint32_t kTimeLeftMarkMs = 58;
constexpr int32_t kTooBig = -1;

struct ieee80211_hs* hs_of(wlan_if_t vap) { return static_cast<struct ieee80211_hs*>(vap->iv_ic->ic_hotspot); }

// The handler is registered before the scan starts so that no event of it is missed.
// wlan_scan_start gets hs_scan_id to fill, and the handler compares that id with the one in each
// event.
int32_t hs_start_scan(wlan_if_t vap, struct ieee80211_hs* hs)
{
    wlan_scan_register_event_handler(vap, ieee80211_hs_scan_evhandler, hs);
    if (wlan_scan_get_requestor_id(vap, "HOTSPOT", &hs->hs_requestor) != 0) {
        HS_PRINT(vap, "HS: %s : wlan_scan_get_requestor_id failed\n", __func__);
        return IEEE80211_E_INVAL;
    }
    if (wlan_scan_start(vap, &hs->hs_scan_params, hs->hs_requestor, IEEE80211_HS_SCAN_PRIORITY, &hs->hs_scan_id) != 0)
        return 0x3FDCDFFF;
    return 0;
}

/* The dwell: one channel, as long as the frame needs it. */
int32_t hs_send_action_scan(wlan_if_t vap, struct ieee80211_hs* hs)
{
    struct ieee80211_scan_params* p = &hs->hs_scan_params;
    memset(p, 0, sizeof(*p));
    wlan_set_default_scan_params(vap, p, vap->iv_opmode, 0, 1, 0, 0, 0, nullptr, 0);
    p->type = IEEE80211_SCAN_FOREGROUND;
    // Minimum and maximum are equal, so the dwell is a fixed hs_dwell_ms whether the active or the
    // passive limits apply.
    p->min_dwell_time_active = p->max_dwell_time_active = (int32_t)hs->hs_dwell_ms;
    p->min_dwell_time_passive = p->max_dwell_time_passive = (int32_t)hs->hs_dwell_ms;
    p->min_rest_time = p->max_rest_time = kDwellRestMs;
    p->repeat_probe_time = 0;
    p->flags = kDwellFlags;
    p->num_channels = 1;
    // The list points into the radio's object, not at a local, so it stays valid after this
    // function returns.
    p->chan_list = &hs->hs_chan;
    wlan_scan_register_event_handler(vap, ieee80211_hs_scan_evhandler, hs);
    HS_PRINT(vap, "%s num_channels %d chan_1 %d\n", __func__, p->num_channels, (int)hs->hs_chan);
    return hs_start_scan(vap, hs);
}

// The result goes to the log only. For a start at 1000 ms with a 50 ms dwell, 30 ms are left at
// 1020 ms; past 1050 ms the unsigned subtraction would wrap, so 0 is used.
void print_pending_scan(wlan_if_t vap, struct ieee80211_hs* hs)
{
    if (!(ieee80211_scanner_state(vap->iv_ic) & IEEE80211_SCAN_STATE_IN_PROGRESS))
        return;
    struct ieee80211_scan_request_info info;
    memset(&info, 0, sizeof(info));
    wlan_scan_get_last_scan_info(vap, &info);
    uint64_t end = info.start_time + (uint64_t)(info.max_dwell_time_active > 0 ? info.max_dwell_time_active : 0);
    uint64_t now = os_get_timestamp_ms();
    uint32_t left = end > now ? (uint32_t)(end - now) : 0;
    HS_PRINT(vap,
             "%s:%d send_action seq #%d chan %d dst %s dwell time %d, hasTimeLeft[%d] scanTimeLeft[%u] min dt[%u] "
             "sst[%u]\n",
             __func__, __LINE__, (int)hs->hs_seq, (int)hs->hs_chan, ieee80211_mac_str(hs->hs_a1).s,
             (int)hs->hs_dwell_ms, left > kTimeLeftMarkMs, left, (uint32_t)info.min_dwell_time_active,
             (uint32_t)info.start_time);
}

}  // namespace

int ieee80211_hs_attach(void** slot, wlan_dev_t ic, void* owner)
{
    if (*slot)
        return IEEE80211_E_NOENT;
    kdl_mem_handle* mem = ieee80211_ic_mem(ic);
    struct ieee80211_hs* hs = (struct ieee80211_hs*)OS_MALLOC(mem, sizeof(*hs), kdl_os_mem_zero_cb);
    if (!hs)
        return IEEE80211_E_NOMEM;
    hs->hs_owner = owner;
    hs->hs_mem = mem;
    *slot = hs;
    return 0;
}

int32_t wlan_hs_send_action_frame(wlan_if_t vap, uint32_t freq, ieee80211_wbuf_complete_fn complete, void* arg,
                                  const uint8_t* a1, const uint8_t* a2, const uint8_t* a3, const uint8_t* payload,
                                  uint32_t len)
{
    struct ieee80211_hs* hs = hs_of(vap);
    if (len > IEEE80211_HS_MAX_PAYLOAD) {
        HS_PRINT(vap, "%s:%d  buffer is too big\n", __func__, __LINE__);
        return kTooBig;
    }
    if (!hs || (len && !payload))
        return KEL_STATUS_INVALID_PARAMETER;
    hs->hs_send_count++;
    hs->hs_freq = freq;
    int chan = wlan_freq_to_chan_number(vap->iv_ic, freq, 0);
    hs->hs_chan = chan > 0 ? (uint32_t)chan : 0;
    hs->hs_dwell_ms = IEEE80211_HS_DWELL_MS;
    // Addresses and payload are copied because the frame is sent later, from the scan event, when
    // the caller's buffers may be gone. arg is kept as a bare pointer and must stay valid until
    // then.
    memcpy(hs->hs_a1, a1, IEEE80211_ADDR_LEN);
    memcpy(hs->hs_a2, a2, IEEE80211_ADDR_LEN);
    memcpy(hs->hs_a3, a3, IEEE80211_ADDR_LEN);
    if (len)
        memcpy(hs->hs_payload, payload, len);
    hs->hs_payload_len = len;
    hs->hs_complete = complete;
    hs->hs_complete_arg = arg;
    hs->hs_seq = hs->hs_send_count;
    print_pending_scan(vap, hs);
    return hs_send_action_scan(vap, hs);
}

// The first free entry is taken under iv_lock. Registering the same handler twice uses two
// entries, and it is then called twice for each event.
int32_t wlan_hs_register_event_handler(wlan_if_t vap, void* arg, ieee80211_hs_event_handler handler)
{
    int32_t rc = KEL_STATUS_INSUFFICIENT_RESOURCES;
    kdl_os_spin_lock(&vap->iv_lock);
    for (auto& l : vap->iv_hs_listeners) {
        if (!l.handler) {
            l.handler = handler;
            l.arg = arg;
            rc = 0;
            break;
        }
    }
    os_spin_unlock(&vap->iv_lock);
    return rc;
}

void ieee80211_hs_deliver_event(wlan_if_t vap, const struct ieee80211_hs_event* event)
{
    for (int i = 0; i < IEEE80211_HS_MAX_LISTENERS; i++) {
        kdl_os_spin_lock(&vap->iv_lock);
        ieee80211_hs_event_handler handler = vap->iv_hs_listeners[i].handler;
        void* arg = vap->iv_hs_listeners[i].arg;
        os_spin_unlock(&vap->iv_lock);
        // The handler runs with iv_lock released, so it may itself register a listener without
        // deadlocking.
        if (handler)
            handler(vap, event, arg);
    }
}

void ieee80211_hs_scan_evhandler(wlan_if_t vap, struct ieee80211_scan_event* event, void* arg)
{
    struct ieee80211_hs* hs = static_cast<struct ieee80211_hs*>(arg);
    HS_PRINT(vap, "HS: %s : scantype=%d\n", __func__, (int)event->type);
    // An event of another scan, or of one replaced by a later send, stops here.
    if (event->scan_id != hs->hs_scan_id) {
        HS_PRINT(vap, "HS: %s  hs_scan_id=%d scan_id=%d\n", __func__, (int)hs->hs_scan_id, (int)event->scan_id);
        return;
    }
    if (event->type != IEEE80211_SCAN_FOREIGN_CHANNEL)
        return;
    const struct ieee80211_chan* cur = vap->iv_ic->ic_curchan;
    const uint32_t cur_freq = ieee80211_chan_is_real(cur) ? cur->ic_freq : 0;
    HS_PRINT(vap, "HS: %s  hs_freq=%d cur_freq=%d\n", __func__, (int)hs->hs_freq, (int)cur_freq);
    // The frame must not go out on another channel. A current channel that is not real counts as 0
    // MHz.
    if (cur_freq != hs->hs_freq)
        return;
    if (wlan_vap_send_action_frame(vap, hs->hs_freq, hs->hs_complete, hs->hs_complete_arg, hs->hs_a1, hs->hs_a2,
                                   hs->hs_a3, hs->hs_payload, hs->hs_payload_len) != 0)
        HS_PRINT(vap, "%s:send fail!!!\n", __func__);
}
