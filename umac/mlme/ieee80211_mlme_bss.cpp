// MLME operations on a vap's BSS and its peers: the station keep-alive,
// the per-vap element stores and the received management events.
#include <cstring>

#include "umac/crypto/ieee80211_security.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_sta.h"
#include "umac/node/ieee80211_node.h"
#include "umac/power/ieee80211_power.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

// Decides when a quiet station link needs a keep-alive, holds element blobs on the vap, and takes
// peers out of the node table, whether this side asks for it or a received frame reports it. Blob
// access goes through store_ie and read_ie under the vap lock. Departures share a pattern: find or
// reference the node, perhaps send a frame, let the node leave, then deliver an MLME event.
// Received frames are sorted by operating mode, and ad hoc in AP mode falls through to the access
// point's path for deauthentication and authentication. im_connection_up, set by
// wlan_mlme_connection_up, gates both the keep-alive and the ad hoc departure checks.
#define MLME_BSS_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_MLME, __VA_ARGS__)

namespace {

// The same 15 seconds in two units: kTickMs is compared with millisecond timestamps and kTickS
// turns the interval, in seconds, into ticks. They have to change together, along with the period
// at which the tick is called.
constexpr uint32_t kTickMs = 15000;
constexpr uint16_t kTickS = 15;

// Rounds the interval up to whole ticks: 30 s gives (30 + 14) / 15 = 2, 31 s gives 3. An interval
// of 0 gives 0, which the tick treats as switched off.
uint16_t keepalive_reload(wlan_if_t vap) { return (uint16_t)((vap->iv_keepalive_interval + kTickS - 1) / kTickS); }

}  // namespace

void ieee80211_mlme_sta_keepalive_tick(wlan_if_t vap)
{
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    if (!mlme || !mlme->im_connection_up)
        return;
    // A frame from the BSS within the last period restarts the countdown. The decrement below
    // still runs in the same tick: with an interval of 30 s the count goes to 2, then 1, and the
    // next quiet tick reaches 0 and sends.
    if (os_get_timestamp_ms() - vap->iv_last_bss_rx < kTickMs)
        vap->iv_keepalive_countdown = keepalive_reload(vap);
    // Zero means the keep-alive is off or was never armed; leaving here also keeps the decrement
    // from passing below zero.
    if (vap->iv_keepalive_countdown == 0)
        return;
    if (--vap->iv_keepalive_countdown != 0)
        return;
    // The power-save module gets the first try. Without one, or when it returns nonzero, a plain
    // null data frame goes to the BSS node, if there is one.
    auto* pwr = (ieee80211_sta_power*)vap->iv_pwrsave_sta;
    if ((!pwr || ieee80211_sta_power_send_keepalive(pwr) != 0) && vap->iv_bss)
        ieee80211_send_nulldata(vap->iv_bss, 0);
    // Rearms after a send so that a link that stays quiet gets another frame one interval later.
    if (vap->iv_keepalive_interval)
        vap->iv_keepalive_countdown = keepalive_reload(vap);
}

namespace {

constexpr int32_t kInvalid = (int32_t)0xC000000D;
constexpr int32_t kNoMem = (int32_t)0xC000009A;
// Returned by read_ie when the caller's buffer is too small. Like the two codes above it is
// negative as an int32_t, and 0 is success.
constexpr int32_t kOverflow = (int32_t)0x80000005;

/* Replaces a store's bytes; the vap lock is held. */
int32_t store_ie(wlan_if_t vap, ieee80211_ie_buf* b, const uint8_t* data, uint32_t len)
{
    // The buffer grows but does not shrink: after a 60-byte blob, a 20-byte one reuses the same
    // memory. The new block is allocated before the old one is freed, so a failed allocation
    // leaves the old bytes and length as they were.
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
    // Length 0 empties the store but keeps its buffer for later; data may be null then, so the
    // copy is skipped.
    if (len)
        memcpy(b->ie, data, len);
    return 0;
}

int32_t read_ie(wlan_if_t vap, const ieee80211_ie_buf* b, uint8_t* buf, uint32_t* written, uint32_t buf_len)
{
    // The length and the bytes are read under one hold of the lock, so a concurrent store_ie
    // cannot change one between them.
    kdl_os_spin_lock(&vap->iv_lock);
    *written = b->length;
    int32_t r = 0;
    // *written already holds the stored length, so a caller that gets kOverflow knows what size to
    // retry with. With 30 bytes stored and buf_len 20, nothing is copied and *written is 30.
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
    // ftype indexes iv_app_ie directly, so the bound must hold before the array is touched. Null
    // data is accepted only with length 0, which clears the blob.
    if (ftype > IEEE80211_FRAME_TYPE_AUTH || (len && !data))
        return kInvalid;
    kdl_os_spin_lock(&vap->iv_lock);
    vap->iv_app_ie_changed = 0;
    int32_t r = store_ie(vap, &vap->iv_app_ie[ftype], data, len);
    // Raised also when store_ie ran out of memory, in which case the previous blob is still in
    // place.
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
    // The vap holds one such blob, so a later call replaces an earlier one. Unlike
    // wlan_mlme_set_appie, this leaves iv_app_ie_changed alone.
    kdl_os_spin_lock(&vap->iv_lock);
    int32_t r = store_ie(vap, &vap->iv_hs_ie, data, len);
    os_spin_unlock(&vap->iv_lock);
    return r;
}

/* ---- peers: disassociation requests and received departures ---------------------- */

namespace {

constexpr uint16_t kDefaultDisassocReason = 8;
constexpr uint32_t kVapEventConnectionUp = 12;
constexpr uint16_t kCsaDisassocReason = 1;

// Packs the parameters of sta_disassoc_node into the single pointer that a node walk passes along.
// A null reason selects kDefaultDisassocReason, as happens when wlan_mlme_stop_bss walks the
// nodes.
struct sta_disassoc_arg {
    const uint16_t* reason;
    bool send;
};

/* One node of the vap leaves with the reason (8 without one), told to it by
   a frame when it has an association id and send is set. */
void sta_disassoc_node(void* arg, ieee80211_node* ni)
{
    auto* a = (sta_disassoc_arg*)arg;
    wlan_if_t vap = ni->ni_vap;
    // The vap's own BSS node is not a departing peer, so a walk over the nodes must pass it by.
    if (ni == vap->iv_bss)
        return;
    const uint16_t reason = a->reason ? *a->reason : kDefaultDisassocReason;
    const uint8_t* mac = ni->ni_macaddr;
    if (a->send) {
        MLME_BSS_DPRINTF(vap, "disassoc station %s \n", ieee80211_mac_str(mac).s);
        if (ni->ni_associd)
            ieee80211_send_disassoc_nocb(ni, reason);
    } else {
        MLME_BSS_DPRINTF(vap, "disassoc station %s, but don't send mgmt frame\n", ieee80211_mac_str(mac).s);
    }
    // The leave comes after the frame, which still needs the node, and before the event, so that
    // listeners hear of a peer that has already left.
    ieee80211_node_leave(ni);
    IEEE80211_DELIVER_EVENT_MLME(vap, mlme_disassoc_complete, mac, reason, 0);
}

bool is_broadcast(const uint8_t* mac)
{
    static const uint8_t all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return memcmp(mac, all, 6) == 0;
}

}  // namespace

// Has the shape of a node-walk callback: reason points to a uint16_t or is null.
// wlan_mlme_stop_bss uses it to clear out the peers of an access point or BT-AMP vap.
void sta_disassoc(void* reason, ieee80211_node* ni)
{
    sta_disassoc_arg a = {(const uint16_t*)reason, true};
    sta_disassoc_node(&a, ni);
}

// The silent twin of sta_disassoc: the node leaves and the event is delivered, but the peer gets
// no frame.
void sta_disassoc_without_tx_frame(void* reason, ieee80211_node* ni)
{
    sta_disassoc_arg a = {(const uint16_t*)reason, false};
    sta_disassoc_node(&a, ni);
}

int32_t wlan_mlme_disassoc_request_with_callback(wlan_if_t vap, const uint8_t* mac, uint16_t reason,
                                                 ieee80211_wbuf_complete_fn cb, void* arg)
{
    // A broadcast address means all peers, associated or not. The walk goes through
    // sta_disassoc_node, which takes no callback, so cb and arg matter only for a single peer.
    if (is_broadcast(mac)) {
        if (vap->iv_opmode == IEEE80211_M_STA) {
            MLME_BSS_DPRINTF(vap, "%s: unexpected station vap with all 0xff mac address", __func__);
            return 0;
        }
        sta_disassoc_arg a = {&reason, true};
        ieee80211_vap_iterate_nodes(vap, sta_disassoc_node, &a, IEEE80211_NODE_ITER_ASSOC | IEEE80211_NODE_ITER_UNASSOC);
        return 0;
    }
    // The lookup returns a referenced node, which the unref below gives back once the frame and
    // the leave are done. An unknown address is reported as kNoMem.
    ieee80211_node* ni = ieee80211_node_lookup(&vap->iv_ic->ic_sta, mac);
    if (!ni)
        return kNoMem;
    int32_t r = ieee80211_send_disassoc_frame(ni, reason, cb, arg);
    // An access point drops the peer even if the send failed; the other modes keep the node here.
    // After a failed send the error is returned and no completion event is delivered.
    if (vap->iv_opmode == IEEE80211_M_HOSTAP)
        ieee80211_node_leave(ni);
    ieee80211_node_unref(ni);
    if (r != 0)
        return r;
    IEEE80211_DELIVER_EVENT_MLME(vap, mlme_disassoc_complete, mac, reason, 0);
    return 0;
}

int32_t wlan_mlme_disassoc_request(wlan_if_t vap, const uint8_t* mac, uint16_t reason)
{
    return wlan_mlme_disassoc_request_with_callback(vap, mac, reason, nullptr, nullptr);
}

// First half of a split request: it only sends the frame, and the peer stays in the node table
// until wlan_mlme_ap_disassoc_request_complete removes it and delivers the event.
int32_t wlan_mlme_ap_disassoc_request_start(wlan_if_t vap, const uint8_t* mac, uint16_t reason,
                                            ieee80211_wbuf_complete_fn cb, void* arg)
{
    ieee80211_node* ni = ieee80211_node_lookup(&vap->iv_ic->ic_sta, mac);
    if (!ni)
        return kNoMem;
    int32_t r = ieee80211_send_disassoc_frame(ni, reason, cb, arg);
    ieee80211_node_unref(ni);
    return r;
}

int32_t wlan_mlme_ap_disassoc_request_complete(wlan_if_t vap, const uint8_t* mac, uint16_t reason)
{
    // Looks the peer up afresh, as no reference is kept from the start call. If the peer went in
    // between, kNoMem is returned and no event is delivered.
    ieee80211_node* ni = ieee80211_node_lookup(&vap->iv_ic->ic_sta, mac);
    if (!ni)
        return kNoMem;
    ieee80211_node_leave(ni);
    ieee80211_node_unref(ni);
    IEEE80211_DELIVER_EVENT_MLME(vap, mlme_disassoc_complete, mac, reason, 0);
    return 0;
}

namespace {

/* The IBSS checks of a received departure: false when it is ignored. */
bool ibss_departure_counts(wlan_if_t vap, ieee80211_node* ni, bool check_joined)
{
    if (!vap->iv_mlme || !vap->iv_mlme->im_connection_up || ni == vap->iv_bss)
        return false;
    // A deauthentication asks for this check, a disassociation does not. Outside AP mode a
    // deauthentication from a peer in any state but 2 is ignored; in AP mode the state does not
    // matter.
    if (check_joined && ni->ni_ibss_state != 2 && !vap->iv_ic->ic_ibss_ap_mode)
        return false;
    ni->ni_ibss_state = 0;   /* the ad hoc watchdog's not-joined count restarts with it */
    return true;
}

/* Access point and BT-AMP: the node leaves; told only when the leave took it
   out of the table. */
bool ap_departure(wlan_if_t vap, ieee80211_node* ni)
{
    if (ni == vap->iv_bss)
        return false;
    // The leave may drop the last other reference, so one is held across it.
    ieee80211_node_addref(ni);
    const bool removed = ieee80211_node_leave(ni) != 0;
    ieee80211_node_unref(ni);
    return removed;
}

}  // namespace

void ieee80211_mlme_recv_deauth(ieee80211_node* ni, uint16_t reason)
{
    wlan_if_t vap = ni->ni_vap;
    uint8_t mac[IEEE80211_ADDR_LEN];
    // Copied up front because the node may be gone by the time the event is delivered after
    // ap_departure.
    ieee80211_addr_copy(mac, ni->ni_macaddr);
    switch (vap->iv_opmode) {
    case IEEE80211_M_IBSS:
        if (!ibss_departure_counts(vap, ni, true))
            return;
        // Plain ad hoc reports the departure but keeps the node; in AP mode the peer is treated as
        // an access point's client and removed below.
        if (!vap->iv_ic->ic_ibss_ap_mode) {
            IEEE80211_DELIVER_EVENT_MLME(vap, mlme_deauth_indication, mac, reason);
            return;
        }
        [[fallthrough]];
    case IEEE80211_M_HOSTAP:
    case IEEE80211_M_BTAMP:
        if (ap_departure(vap, ni))
            IEEE80211_DELIVER_EVENT_MLME(vap, mlme_deauth_indication, mac, reason);
        return;
    default: IEEE80211_DELIVER_EVENT_MLME(vap, mlme_deauth_indication, mac, reason); return;
    }
}

void ieee80211_mlme_recv_disassoc(ieee80211_node* ni, uint16_t reason)
{
    wlan_if_t vap = ni->ni_vap;
    uint8_t mac[IEEE80211_ADDR_LEN];
    ieee80211_addr_copy(mac, ni->ni_macaddr);
    switch (vap->iv_opmode) {
    case IEEE80211_M_IBSS:
        // Differs from the deauthentication path: plain ad hoc reports the event without checks
        // and leaves ni_ibss_state alone, while AP mode needs an established connection. In
        // neither case is the node removed.
        if (vap->iv_ic->ic_ibss_ap_mode && !ibss_departure_counts(vap, ni, false))
            return;
        IEEE80211_DELIVER_EVENT_MLME(vap, mlme_disassoc_indication, mac, reason);
        return;
    case IEEE80211_M_HOSTAP:
    case IEEE80211_M_BTAMP:
        if (ap_departure(vap, ni))
            IEEE80211_DELIVER_EVENT_MLME(vap, mlme_disassoc_indication, mac, reason);
        return;
    default: IEEE80211_DELIVER_EVENT_MLME(vap, mlme_disassoc_indication, mac, reason); return;
    }
}

void ieee80211_mlme_recv_csa(ieee80211_node* ni, uint32_t ms)
{
    wlan_if_t vap = ni->ni_vap;
    if (vap->iv_opmode != IEEE80211_M_STA)
        return;
    uint8_t mac[IEEE80211_ADDR_LEN];
    // Table membership and address are read together under the node lock, which is released before
    // the events so that their handlers do not run under it.
    kdl_os_spin_lock(&ni->ni_lock);
    const bool listed = ni->ni_table != nullptr;
    ieee80211_addr_copy(mac, ni->ni_macaddr);
    os_spin_unlock(&ni->ni_lock);
    if (!listed)
        return;
    // The order matters to listeners: they learn of the channel switch first, then get a
    // disassociation for the old link.
    IEEE80211_DELIVER_EVENT_MLME(vap, mlme_channel_switch_indication, ms, vap);
    IEEE80211_DELIVER_EVENT_MLME(vap, mlme_disassoc_indication, mac, kCsaDisassocReason);
}

// Hands the frame to the handler for the vap's mode. The elements go only to the station handler
// and the wbuf only to the access point and BT-AMP ones; modes not listed drop the frame.
void ieee80211_mlme_recv_auth(ieee80211_node* ni, uint16_t algo, uint16_t seq, uint16_t status,
                              const uint8_t* challenge, uint8_t challenge_len, const uint8_t* ies, uint32_t ie_len,
                              wbuf* wbuf)
{
    wlan_if_t vap = ni->ni_vap;
    switch (vap->iv_opmode) {
    case IEEE80211_M_STA: mlme_recv_auth_sta(ni, algo, seq, status, challenge, challenge_len, ies, ie_len); break;
    case IEEE80211_M_IBSS:
        if (!vap->iv_ic->ic_ibss_ap_mode) {
            mlme_recv_auth_ibss(ni, algo, seq, status);
            break;
        }
        [[fallthrough]];
    case IEEE80211_M_HOSTAP: mlme_recv_auth_ap(ni, algo, seq, status, challenge, challenge_len, wbuf); break;
    case IEEE80211_M_BTAMP: mlme_recv_auth_btamp(ni, algo, seq, status, challenge, challenge_len, wbuf); break;
    default: break;
    }
}

int32_t wlan_mlme_connection_up(wlan_if_t vap)
{
    vap->iv_mlme->im_connection_up = 1;
    // Such a station returns 1 with the flag already set but without the connection-up event. In
    // the other cases the event goes out and 0 is returned.
    if (vap->iv_opmode == IEEE80211_M_STA && wlan_vap_is_key_mgmt_auth(vap))
        return 1;
    ieee80211_vap_event ev = {kVapEventConnectionUp};
    ieee80211_vap_notify_event_handlers(vap, &ev);
    return 0;
}

uint32_t wlan_get_assoc_comeback_time(wlan_if_t vap) { return vap->iv_assoc_comeback_time; }
uint32_t ieee80211_vap_get_assoc_comeback_time(wlan_if_t vap) { return vap->iv_assoc_comeback_time; }

// Both outputs are zeroed first, so a vap without a BSS node reads as rate 0. The node reference
// is held while mlme_get_linkrate works on it.
void wlan_get_linkrate(wlan_if_t vap, uint32_t* rx_rate, uint32_t* tx_rate)
{
    *rx_rate = 0;
    *tx_rate = 0;
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
    if (!bss)
        return;
    mlme_get_linkrate(bss, rx_rate, tx_rate);
    ieee80211_node_unref(bss);
}

int ieee80211_ic_flag_bit5(wlan_dev_t ic) { return (ic->ic_feature_flags & IEEE80211_FEAT_IBSS_HT40) != 0; }

// An unset stamp or no elapsed time gives 0; otherwise the age is the elapsed time plus 1000 ms,
// capped at 76000. So 500 ms gives 1500, and both 75000 and 80000 give 76000. A stamp ahead of the
// clock wraps to a huge unsigned value and also lands on the cap, which keeps the cast to 32 bits
// lossless.
uint32_t ieee80211_mlme_candidate_age(uint64_t stamp_ms)
{
    if (stamp_ms == 0)
        return 0;
    const uint64_t elapsed = os_get_timestamp_ms() - stamp_ms;
    if (elapsed == 0)
        return 0;
    if (elapsed > 75000)
        return 76000;
    return (uint32_t)elapsed + 1000;
}
