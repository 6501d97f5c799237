// Management and control frame receive: PMF decryption, the dispatch by
// subtype, authentication, departures and probe requests, the Management
// MIC check of group-addressed robust frames, the station's SA Query
// procedure and the tables of networks seen.
#include "umac/frame/ieee80211_mgmt_input.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_random.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_beacon_rx.h"
#include "umac/frame/ieee80211_hotspot.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_rx_services.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/node/ieee80211_node.h"
#include "umac/proto/ieee80211_utils.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

namespace {

constexpr uint32_t IEEE80211_MSG_INPUT = 25;   /* the input category */
#define IN_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_INPUT, __VA_ARGS__)

// Cast to a signed type, this value is negative, so the handlers' refusal code can't be mistaken
// for the 0 of a frame handed on.
constexpr int32_t kInvalid = (int32_t)0xC000000D;
constexpr uint32_t kHdrLen = 24;
// The 24-byte header plus three 16-bit fields (algorithm, sequence, status): 24 + 6 = 30. A
// departure carries just the reason code, hence 24 + 2 = 26 below.
constexpr uint32_t kAuthFixed = 30;
constexpr uint32_t kLeaveFixed = 26;
// These values are compared with the whole subtype part of frame-control byte 0, not with a
// shifted subtype number, so they step by 0x10.
constexpr uint8_t kSubtypeAssocReq = 0x00;
constexpr uint8_t kSubtypeAssocResp = 0x10;
constexpr uint8_t kSubtypeReassocReq = 0x20;
constexpr uint8_t kSubtypeReassocResp = 0x30;
constexpr uint8_t kSubtypeAuth = 0xB0;
constexpr uint8_t kSubtypeActionNoAck = 0xE0;
constexpr uint8_t kElemSsid = 0;
constexpr uint8_t kElemRates = 1;
constexpr uint8_t kElemChallenge = 16;
constexpr uint8_t kElemVendor = 221;
constexpr uint8_t kMaxRatesLen = 36;
constexpr uint8_t kMaxSsidLen = 32;
// Header bits left out of the MIC's input, because a sender may change them when it repeats a
// frame. ieee80211_check_mmie clears them before it computes the MIC.
constexpr uint8_t kFc1MmieMask = IEEE80211_FC1_RETRY | IEEE80211_FC1_PWR_MGT | IEEE80211_FC1_MORE_DATA;
// The packet number is 48 bits wide. The upper 16 bits of the stored counter are not part of it
// and must survive an update.
constexpr uint64_t kIpnMask = 0xFFFFFFFFFFFFull;
constexpr uint16_t kIgtkKeyIdFirst = 4, kIgtkKeyIdSecond = 5;

uint64_t le48(const uint8_t* p)
{
    uint64_t v = 0;
    // Starts at the last byte because the number is sent low byte first: 01 02 00 00 00 00 gives
    // 0x0201.
    for (int i = 5; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

bool is_broadcast(const uint8_t* a)
{
    static const uint8_t all[IEEE80211_ADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return memcmp(a, all, IEEE80211_ADDR_LEN) == 0;
}

/* Protection is required with the node: PMF negotiated, or the station
   port asks for it. */
bool pmf_required(wlan_if_t vap, ieee80211_node* ni)
{
    if (ieee80211_node_pmf_enabled(vap, ni))
        return true;
    const ieee80211_vap_qos_hooks* hooks = ieee80211_vap_qos_hooks_of(vap);
    // A missing hook table or a missing hook counts as "not required", so without the station port
    // the negotiated state alone decides.
    return hooks && hooks->pmf_required && hooks->pmf_required(vap, ni, nullptr, 0);
}

/* The station port's own PMF requirement, asked about the vap alone. */
bool port_requires_pmf(wlan_if_t vap)
{
    const ieee80211_vap_qos_hooks* hooks = ieee80211_vap_qos_hooks_of(vap);
    // The null node is what sets this question apart from the one in pmf_required. recv_leave uses
    // it to choose between querying the access point and plainly refusing the frame.
    return hooks && hooks->pmf_required && hooks->pmf_required(vap, nullptr, nullptr, 0);
}

/* Address 1 must be ours and address 3 the node's BSSID. */
bool for_me(wlan_if_t vap, ieee80211_node* ni, const uint8_t* f)
{
    return ieee80211_addr_eq(f + IEEE80211_HDR_ADDR1, vap->iv_myaddr) &&
           ieee80211_addr_eq(f + IEEE80211_HDR_ADDR3, ni->ni_bssid);
}

/* ---- tables of networks seen -------------------------------------------------------- */

void update_seen_tables(wlan_if_t vap, const uint8_t* f, const ieee80211_rx_status* rs)
{
    // The SSID comes from last_ssid in the vap's state, not from the frame. The frame supplies
    // just the transmitter address for the second table.
    ieee80211_vap_mgmt_rx* st = &vap->iv_mgmt_rx;
    const uint8_t len = st->last_ssid_len <= sizeof(st->last_ssid) ? st->last_ssid_len : (uint8_t)sizeof(st->last_ssid);
    kdl_os_spin_lock(&st->seen_lock);
    // A full table starts over before the search, not after it. With 100 entries the count drops
    // to 0, nothing is searched, and the current SSID goes into slot 0 even if a later slot
    // already holds it. The old entries stay in the array, where wlan_vap_seen_ssid_lookup still
    // compares them.
    if (st->seen_ssid_count > IEEE80211_SEEN_SSIDS - 1)
        st->seen_ssid_count = 0;
    int found = -1;
    for (int i = 0; i < st->seen_ssid_count; i++) {
        if (memcmp(st->seen_ssid[i].ssid, st->last_ssid, len) == 0) {
            found = i;
            break;
        }
    }
    // The index is the match or the first slot past the count. The check above keeps the count at
    // 99 or less here, so the slot lies within the 100 entries.
    ieee80211_seen_ssid* e = &st->seen_ssid[found >= 0 ? found : st->seen_ssid_count];
    // The chain RSSI is refreshed on each sighting, while the receive word further down is stored
    // once, when the entry is made. Without a receive status both are 0.
    for (int c = 0; c < 3; c++)
        e->chain_rssi[c] = rs ? (uint8_t)rs->rs_rssictl[c] : 0;
    if (found < 0) {
        // A reused entry keeps no bytes of the SSID it held: lookups compare all 32.
        memset(e->ssid, 0, sizeof(e->ssid));
        memcpy(e->ssid, st->last_ssid, len);
        e->len = len;
        e->rx_word = rs ? rs->rs_numchains : 0;
        st->seen_ssid_count++;
    }
    os_spin_unlock(&st->seen_lock);

    // Transmitter addresses are collected just while a desired SSID is configured, and the first
    // configured one is the one compared.
    if (vap->iv_des_nssid == 0)
        return;
    const wlan_ssid_entry* des = &vap->iv_des_ssid[0];
    if (des->len > len || memcmp(st->last_ssid, des->ssid, des->len) != 0)
        return;
    // Wraps like the SSID table: with 8 addresses held, the next matching frame resets the count
    // and its transmitter takes slot 0.
    if (st->seen_bssid_count > IEEE80211_SEEN_BSSIDS - 1)
        st->seen_bssid_count = 0;
    const uint8_t* ta = f + IEEE80211_HDR_ADDR2;
    for (int i = 0; i < st->seen_bssid_count; i++) {
        if (ieee80211_addr_eq(st->seen_bssid[i], ta))
            return;
    }
    ieee80211_addr_copy(st->seen_bssid[st->seen_bssid_count++], ta);
}

void deliver_hotspot(wlan_if_t vap, ieee80211_node*, wbuf* wbuf, uint32_t subtype, ieee80211_rx_status* rs)
{
    // The event lives on the stack and its frame and rs fields point at the caller's data, so they
    // are good for the length of the delivery call. The transmitter address is copied into the
    // event itself.
    ieee80211_hs_event ev = {};
    ev.type = 0;
    ev.subtype = subtype;
    ev.frame_len = wbuf->pktlen;
    ieee80211_addr_copy(ev.ta, wbuf->data + IEEE80211_HDR_ADDR2);
    ev.rs = rs;
    ev.frame = wbuf->data;
    ieee80211_hs_deliver_event(vap, &ev);
}

/* ---- SA Query --------------------------------------------------------------------- */

/* One request of the running procedure, with a fresh identifier; the
   answer may name any of them. */
void saquery_send(wlan_if_t vap, ieee80211_node* ni)
{
    ieee80211_vap_mgmt_rx* st = &vap->iv_mgmt_rx;
    uint16_t id;
    // Without a random identifier this request is skipped. The procedure goes on, because both
    // callers set the timer before they call here.
    if (pal_get_random_bytes(&id, sizeof(id)) != 0)
        return;
    uint8_t* body = nullptr;
    wbuf* buf = ieee80211_alloc_mgmt_frame(ni, IEEE80211_FC0_SUBTYPE_ACTION, &body, 0);
    if (!buf)
        return;
    body[0] = IEEE80211_ACTION_CAT_SA_QUERY;
    body[1] = 0;
    // The identifier goes out low byte first: 0x1234 is sent as 34 12.
    // ieee80211_sta_saquery_response compares it as a 16-bit number.
    body[2] = (uint8_t)id;
    body[3] = (uint8_t)(id >> 8);
    // Counts from the start of the buffer's data, so the length covers the header as well as the
    // four body bytes.
    buf->pktlen = (uint16_t)(body + 4 - buf->data);
    if (ieee80211_node_pmf_enabled(vap, ni))
        buf->data[1] |= IEEE80211_FC1_PROTECTED;
    kdl_os_spin_lock(&vap->iv_lock);
    // The procedure may have been answered, ended or replaced while the frame was built without
    // the lock, so its state is tested again here. The bound on saquery_nids also keeps the store
    // below inside saquery_ids.
    const bool pending = st->saquery_pending && st->saquery_ni == ni && st->saquery_nids < IEEE80211_SAQUERY_MAX_REQUESTS;
    if (pending)
        st->saquery_ids[st->saquery_nids++] = id;
    os_spin_unlock(&vap->iv_lock);
    if (!pending) {
        // A frame that is not sent still belongs to this function and must be released here.
        MpWbufRelease(buf);
        return;
    }
    ieee80211_send_mgmt(vap, ni, buf, 0);
}

/* Takes the running procedure off the vap; its node reference is the
   caller's. iv_lock held. */
ieee80211_node* saquery_take_locked(ieee80211_vap_mgmt_rx* st)
{
    // May be null when no procedure is pending. saquery_start_ms and saquery_ran are left as they
    // are, since saquery_start needs them to hold back the next procedure after this one has
    // ended.
    ieee80211_node* ni = st->saquery_ni;
    st->saquery_pending = 0;
    st->saquery_nids = 0;
    st->saquery_ni = nullptr;
    return ni;
}

/* Asks again, or, the maximum time-out past without a protected answer,
   ends the procedure and acts on the frame that started it. */
void saquery_timeout(PVOID, PVOID context, PVOID, PVOID)
{
    auto vap = (wlan_if_t)context;
    ieee80211_vap_mgmt_rx* st = &vap->iv_mgmt_rx;
    kdl_os_spin_lock(&vap->iv_lock);
    // An answer may have ended the procedure just before this tick got the lock.
    if (!st->saquery_pending) {
        os_spin_unlock(&vap->iv_lock);
        return;
    }
    if (st->saquery_ni != vap->iv_bss) {
        /* The association it asked about has ended: nothing to ask. */
        ieee80211_node* gone = saquery_take_locked(st);
        os_spin_unlock(&vap->iv_lock);
        ieee80211_node_unref(gone);
        return;
    }
    // Unsigned subtraction stays right when the millisecond count wraps: a start at 0xFFFFFF00 and
    // a current time of 0x100 give 512.
    const uint32_t elapsed = (uint32_t)os_get_timestamp_ms() - st->saquery_start_ms;
    if (elapsed < IEEE80211_SAQUERY_TIMEOUT_MS) {
        // An answer can end the procedure and drop its reference as soon as the lock is released,
        // so the send below needs a reference of its own.
        ieee80211_node* ni = ieee80211_node_addref(st->saquery_ni);
        const uint32_t left = IEEE80211_SAQUERY_TIMEOUT_MS - elapsed;
        os_spin_unlock(&vap->iv_lock);
        // The last wait is cut short so that the procedure ends at the limit. With ticks on time,
        // requests go out at 0, 206, 412, 618 and 824 ms. At 824 just 200 ms are left, so the next
        // tick comes at 1024. That makes five requests, which is what
        // IEEE80211_SAQUERY_MAX_REQUESTS works out to: 1229 / 206 = 5.
        MpTimerSet(&st->saquery_timer, left < IEEE80211_SAQUERY_RETRY_MS ? left : IEEE80211_SAQUERY_RETRY_MS);
        if (st->saquery_nids < IEEE80211_SAQUERY_MAX_REQUESTS)
            saquery_send(vap, ni);
        ieee80211_node_unref(ni);
        return;
    }
    // Copied under the lock, because once the procedure is off the vap a new one may overwrite
    // both fields.
    const uint8_t subtype = st->saquery_subtype;
    const uint16_t reason = st->saquery_reason;
    ieee80211_node* ni = saquery_take_locked(st);
    os_spin_unlock(&vap->iv_lock);
    /* No protected answer: the frame stands, unless the association it
       spoke of has ended meanwhile. */
    if (ieee80211_node_pmf_enabled(vap, ni)) {
        IN_DPRINTF(vap, "SA Query unanswered: %s with reason %d\n",
                   subtype == IEEE80211_FC0_SUBTYPE_DEAUTH ? "deauthentication" : "disassociation", (int)reason);
        if (subtype == IEEE80211_FC0_SUBTYPE_DEAUTH)
            ieee80211_mlme_recv_deauth(ni, reason);
        else
            ieee80211_mlme_recv_disassoc(ni, reason);
    }
    // This is the reference saquery_start took. It is held until here so that the node outlives
    // the MLME call.
    ieee80211_node_unref(ni);
}

/* The station's check on its access point after an unprotected departure:
   one procedure at a time, and none sooner than the maximum time-out after
   the last one started, so that forged frames cannot make the station
   flood the air with requests. */
void saquery_start(ieee80211_node* ni, uint8_t subtype, uint16_t reason)
{
    wlan_if_t vap = ni->ni_vap;
    ieee80211_vap_mgmt_rx* st = &vap->iv_mgmt_rx;
    // The timer is made on first use and kept for later procedures until
    // ieee80211_sta_saquery_detach frees it. If it can't be made, no procedure starts and the
    // departure has no effect.
    if (!st->saquery_timer &&
        MpTimerCreateCtx(vap->iv_ic->ic_osdev, &st->saquery_timer, saquery_timeout, vap) != NDIS_STATUS_SUCCESS)
        return;
    const uint32_t now = (uint32_t)os_get_timestamp_ms();
    kdl_os_spin_lock(&vap->iv_lock);
    // After a start at 5000 ms, another is refused up to 6023 and allowed from 6024, even if the
    // first was answered at once. saquery_ran is tested first so that a start time that was never
    // set isn't taken for a recent procedure.
    if (st->saquery_pending || (st->saquery_ran && now - st->saquery_start_ms < IEEE80211_SAQUERY_TIMEOUT_MS)) {
        os_spin_unlock(&vap->iv_lock);
        return;
    }
    st->saquery_pending = 1;
    st->saquery_ran = 1;
    st->saquery_nids = 0;
    st->saquery_subtype = subtype;
    st->saquery_reason = reason;
    st->saquery_start_ms = now;
    // The pending procedure owns this reference. Whoever takes the node off with
    // saquery_take_locked has to drop it.
    st->saquery_ni = ieee80211_node_addref(ni);
    os_spin_unlock(&vap->iv_lock);
    // Set before the first request, so that a request that can't be built or sent still leaves a
    // timer to retry and finally end the procedure.
    MpTimerSet(&st->saquery_timer, IEEE80211_SAQUERY_RETRY_MS);
    saquery_send(vap, ni);
}

/* Departures: the common address, length and protection checks. */
int32_t recv_leave(ieee80211_node* ni, wbuf* wbuf, bool deauth)
{
    wlan_if_t vap = ni->ni_vap;
    const uint8_t* f = wbuf->data;
    const uint32_t len = wbuf->pktlen;
    if (len < kHdrLen) {
        vap->iv_mgmt_rx.stats.is_rx_tooshort++;
        return kInvalid;
    }
    // A group-addressed departure can't carry our address in address 1, so the BSSID in address 3
    // is the sole address test for it. A unicast one must pass both.
    const bool group = ieee80211_is_multicast(f + IEEE80211_HDR_ADDR1);
    if (group) {
        if (!ieee80211_addr_eq(f + IEEE80211_HDR_ADDR3, ni->ni_bssid))
            return kInvalid;
    } else if (!for_me(vap, ni, f)) {
        IN_DPRINTF(vap, "frame not for me\n");
        return kInvalid;
    }
    if (len < kLeaveFixed) {
        IN_DPRINTF(vap, "ie too short\n");
        vap->iv_mgmt_rx.stats.is_rx_tooshort++;
        return kInvalid;
    }
    const uint16_t reason = kdl_le16(f + kHdrLen);
    // The order of the tests matters: ieee80211_check_mmie advances the replay counter when it
    // accepts a frame, so it runs just for an unprotected group frame that needs it. A unicast
    // frame has no such way out and must have the Protected bit, which ieee80211_recv_mgmt lets
    // through after a successful decryption.
    if (pmf_required(vap, ni) && !(f[1] & IEEE80211_FC1_PROTECTED) &&
        (!group || !ieee80211_check_mmie(vap, ni, f, f + len))) {
        /* A class 2 or 3 frame the access point says it got from us: it may
           have lost our association. Ask it under protection whether the
           link is really gone; only silence ends it. The query is the
           station's check on its access point; an access point only
           discards what a protected station would have sent protected, or
           a forger could make it drop a dozing station. */
        if ((reason == IEEE80211_REASON_NOT_AUTHED_CLASS2 || reason == IEEE80211_REASON_NOT_AUTHED_CLASS3) &&
            !port_requires_pmf(vap) && vap->iv_opmode == IEEE80211_M_STA) {
            // The MLME hears nothing yet. The association stands until saquery_timeout finds the
            // query unanswered. The result is 0 even if saquery_start declines because a procedure
            // is running or ran too recently.
            saquery_start(ni, deauth ? IEEE80211_FC0_SUBTYPE_DEAUTH : IEEE80211_FC0_SUBTYPE_DISASSOC, reason);
            IN_DPRINTF(vap, "Received Unprotected %s with reason %d\n", deauth ? "Deauth" : "Disassoc", (int)reason);
            return 0;
        }
        IN_DPRINTF(vap, deauth ? "deauth frame is not encrypted\n" : "disassoc frame is not encrypted\n");
        return kInvalid;
    }
    if (deauth) {
        IN_DPRINTF(vap, "Received Deauth with reason %d\n", (int)reason);
        ieee80211_mlme_recv_deauth(ni, reason);
    } else {
        IN_DPRINTF(vap, "Received Disassoc with reason %d\n", (int)reason);
        ieee80211_mlme_recv_disassoc(ni, reason);
    }
    return 0;
}

}  // namespace

int ieee80211_recv_mgmt(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                        struct ieee80211_rx_status* rs)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    if (!wbuf->data || wbuf->pktlen < kHdrLen)
        return 0;
    const uint8_t* f = wbuf->data;
    // Authentication frames can be protected too, but they are not in this list:
    // ieee80211_recv_auth decrypts them itself and tolerates a failure.
    if ((f[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_MGT && (f[1] & IEEE80211_FC1_PROTECTED) &&
        (subtype == IEEE80211_FC0_SUBTYPE_DEAUTH || subtype == IEEE80211_FC0_SUBTYPE_DISASSOC ||
         subtype == IEEE80211_FC0_SUBTYPE_ACTION || subtype == kSubtypeActionNoAck)) {
        IN_DPRINTF(vap, "Received MFP frame with Subtype 0x%2X\n", (unsigned)subtype);
        // Broadcast frames are counted apart from the rest. A multicast address other than
        // broadcast falls under the unicast counters.
        ieee80211_vap_stats* stats =
            &vap->iv_stats[is_broadcast(f + IEEE80211_HDR_ADDR1) ? IEEE80211_STATS_MCAST : IEEE80211_STATS_UCAST];
        const bool ok = ieee80211_crypto_decap(ni, wbuf, (int)ieee80211_hdrsize_padded(ic, f), rs) != nullptr;
        // A protected frame is also refused, and counted as a decryption failure, when it decrypts
        // but protection isn't required with this node.
        if (!ok || !pmf_required(vap, ni)) {
            stats->ivs_rx_mfp_decrypt_fail++;
            IN_DPRINTF(vap, "Decrypt Error MFP frame with Subtype 0x%2X\n", (unsigned)subtype);
            return -1;
        }
        stats->ivs_rx_mfp_decrypt_ok++;
    }

    // The handlers' results are dropped, so the caller gets 0 even for a frame that a handler
    // refused. Each refusal shows at most in the counters.
    switch (subtype) {
    case kSubtypeAssocReq:
    case kSubtypeReassocReq: ieee80211_recv_asreq(ni, wbuf, subtype); break;
    case kSubtypeAssocResp:
    case kSubtypeReassocResp: ieee80211_recv_assocresp(ni, wbuf, subtype); break;
    case IEEE80211_FC0_SUBTYPE_PROBE_REQ: ieee80211_recv_probereq(ni, wbuf, subtype); break;
    case IEEE80211_FC0_SUBTYPE_PROBE_RESP:
    case IEEE80211_FC0_SUBTYPE_BEACON:
        ieee80211_recv_beacon(ni, wbuf, subtype, rs);
        update_seen_tables(vap, wbuf->data, rs);
        break;
    case IEEE80211_FC0_SUBTYPE_DISASSOC: ieee80211_recv_disassoc(ni, wbuf, subtype); break;
    case kSubtypeAuth: ieee80211_recv_auth(ni, wbuf, subtype, rs); break;
    case IEEE80211_FC0_SUBTYPE_DEAUTH: ieee80211_recv_deauth(ni, wbuf, subtype); break;
    case IEEE80211_FC0_SUBTYPE_ACTION:
    case kSubtypeActionNoAck:
        ieee80211_recv_action(ni, wbuf, subtype, rs);
        // The hotspot event follows whatever ieee80211_recv_action returned, so listeners also get
        // action frames that it dropped.
        if (ic->ic_config.rp_hotspot)
            deliver_hotspot(vap, ni, wbuf, subtype, rs);
        break;
    default: break;
    }
    return 0;
}

int ieee80211_recv_ctl(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype, struct ieee80211_rx_status*)
{
    // Any other operating mode ignores PS-Polls, as just an access point buffers frames for dozing
    // stations.
    if (ni->ni_vap->iv_opmode == IEEE80211_M_HOSTAP && subtype == IEEE80211_FC0_SUBTYPE_PS_POLL)
        ieee80211_recv_pspoll(ni, wbuf);
    return 0;
}

int32_t ieee80211_recv_auth(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t, struct ieee80211_rx_status* rs)
{
    wlan_if_t vap = ni->ni_vap;
    ieee80211_mgmt_rx_stats* stats = &vap->iv_mgmt_rx.stats;
    if (wbuf->pktlen < kHdrLen) {
        stats->is_rx_tooshort++;
        return kInvalid;
    }
    if (wbuf->data[1] & IEEE80211_FC1_PROTECTED) {
        /* shared key, third frame: a failed decryption leaves the frame as
           it came and the MLME judges the challenge */
        if (ieee80211_crypto_decap(ni, wbuf, (int)ieee80211_hdrsize_padded(ni->ni_ic, wbuf->data), rs))
            wbuf->data[1] &= (uint8_t)~IEEE80211_FC1_PROTECTED;
    }
    // Address and length are read after the decryption, not before it, because decryption can
    // change where the frame starts and how long it is. That is also why the header length is
    // tested a second time.
    const uint8_t* f = wbuf->data;
    const uint32_t len = wbuf->pktlen;
    if (len < kHdrLen || !for_me(vap, ni, f)) {
        IN_DPRINTF(vap, "frame not for me\n");
        return kInvalid;
    }
    if (len < kAuthFixed) {
        IN_DPRINTF(vap, "ie too short\n");
        stats->is_rx_tooshort++;
        return kInvalid;
    }
    const uint16_t algo = kdl_le16(f + 24);
    const uint16_t seq = kdl_le16(f + 26);
    const uint16_t status = kdl_le16(f + 28);
    const uint8_t* ies = f + kAuthFixed;
    uint32_t ie_len = len - kAuthFixed;
    const uint8_t* challenge = nullptr;
    uint8_t challenge_len = 0;
    if (algo == IEEE80211_AUTH_ALG_SHARED) {
        if (ie_len >= 2) {
            // The element's full size, two bytes of id and length plus its content: a 128-byte
            // challenge needs 130. It is checked against what is left before the content is used.
            const uint32_t need = 2u + ies[1];
            if (need > ie_len) {
                IN_DPRINTF(vap, "ie %d/%d too long\n", (int)ies[0], (int)(need - ie_len));
                stats->is_rx_auth_dropped++;
                return kInvalid;
            }
            // A challenge is taken off the front, so the MLME gets it apart from the remaining
            // elements. Another element in first place stays in ies, and challenge stays null.
            if (ies[0] == kElemChallenge) {
                challenge = ies + 2;
                challenge_len = ies[1];
                ies += need;
                ie_len -= need;
            }
        }
        // The second and third frames of the shared key exchange carry the challenge text. A
        // non-zero status is let through without one, so that the MLME learns of the refusal.
        if ((seq == 2 || seq == 3) && status == 0 && challenge_len == 0) {
            IN_DPRINTF(vap, "no challenge\n");
            stats->is_rx_auth_dropped++;
            return kInvalid;
        }
    }
    // The challenge and the elements point into the frame buffer, so they last no longer than the
    // buffer does.
    ieee80211_mlme_recv_auth(ni, algo, seq, status, challenge, challenge_len, ies, ie_len, wbuf);
    return 0;
}

int32_t ieee80211_recv_deauth(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t)
{
    return recv_leave(ni, wbuf, true);
}

int32_t ieee80211_recv_disassoc(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t)
{
    return recv_leave(ni, wbuf, false);
}

int32_t ieee80211_recv_probereq(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t)
{
    wlan_if_t vap = ni->ni_vap;
    ieee80211_mgmt_rx_stats* stats = &vap->iv_mgmt_rx.stats;
    const uint8_t* f = wbuf->data;
    const uint32_t len = wbuf->pktlen;
    // A station never answers probe requests, and a group address as transmitter can't be replied
    // to. All four refusals share the one counter.
    if (vap->iv_opmode == IEEE80211_M_STA || !ieee80211_vap_is_ready(vap) || len < kHdrLen ||
        (f[IEEE80211_HDR_ADDR2] & 0x01)) {
        stats->is_rx_tooshort++;
        return kInvalid;
    }
    const uint8_t* ssid = nullptr;
    const uint8_t* rates = nullptr;
    ieee80211_vendor_capture* cap = vap->iv_mgmt_rx.capture;
    const uint8_t* end = f + len;
    // Both tests keep the walk inside the frame: first that id and length are there, then that the
    // content is. With 5 bytes left and a length byte of 6, the element would need 8, so the walk
    // ends and the elements found so far are still used. If an element is repeated, the last one
    // counts.
    for (const uint8_t* p = f + kHdrLen; end - p >= 2 && 2 + p[1] <= end - p; p += 2 + p[1]) {
        switch (p[0]) {
        case kElemSsid: ssid = p; break;
        case kElemRates: rates = p; break;
        case kElemVendor:
            if (cap && cap->enable && p[1] >= 3 && memcmp(p + 2, cap->oui, 3) == 0) {
                // The buffer holds 255 bytes. Content of up to 253 bytes is stored whole with its
                // two header bytes. At 254 or 255 the copy stops at 255, and the length byte
                // inside it then states more than was stored. The cut also lets the size fit the
                // 8-bit len.
                const uint32_t n = p[1] > sizeof(cap->ie) - 2 ? sizeof(cap->ie) : 2u + p[1];
                memcpy(cap->ie, p, n);
                cap->len = (uint8_t)n;
            }
            break;
        default: break;
        }
    }
    // Vendor elements have been captured by this point, so a request refused below may still have
    // updated the capture.
    if (!rates) {
        IN_DPRINTF(vap, "no rates\n");
        stats->is_rx_elem_missing++;
        return kInvalid;
    }
    if (rates[1] > kMaxRatesLen) {
        IN_DPRINTF(vap, "bad rates len %d\n", (int)rates[1]);
        stats->is_rx_elem_toobig++;
        return kInvalid;
    }
    if (!ssid) {
        IN_DPRINTF(vap, "no ssid\n");
        stats->is_rx_elem_missing++;
        return kInvalid;
    }
    if (ssid[1] > kMaxSsidLen) {
        IN_DPRINTF(vap, "bad ssid len %d\n", (int)ssid[1]);
        stats->is_rx_elem_toobig++;
        return kInvalid;
    }
    // A named SSID must equal ours in length and bytes. An empty one asks any network to answer,
    // which a network hiding its SSID does not do.
    if (ssid[1]) {
        const ieee80211_node* bss = vap->iv_bss;
        if (!bss || bss->ni_esslen != ssid[1] || memcmp(bss->ni_essid, ssid + 2, ssid[1]) != 0) {
            stats->is_rx_ssidmismatch++;
            return kInvalid;
        }
    } else if (vap->iv_flags & IEEE80211_F_HIDESSID) {
        IN_DPRINTF(vap, "no ssid with ssid suppression enabled\n");
        stats->is_rx_ssidmismatch++;
        return kInvalid;
    }
    // A reply goes out just while the scanner reports the home channel ready. Otherwise the
    // request is passed over without being counted, and the result is still 0.
    if (ieee80211_scanner_state(vap->iv_ic) & IEEE80211_SCAN_STATE_HOME_READY)
        ieee80211_send_proberesp(ni, f + IEEE80211_HDR_ADDR2, nullptr, 0);
    return 0;
}

int ieee80211_check_mmie(wlan_if_t vap, struct ieee80211_node* ni, const uint8_t* frame, const uint8_t* end)
{
    if (!ieee80211_node_pmf_enabled(vap, ni))
        return 1;
    /* the element must follow a whole header */
    if (!frame || end < frame || (uint32_t)(end - frame) < kHdrLen + IEEE80211_MMIE_BYTES)
        return 0;
    // The element is located from the end of the frame, not by walking the elements, because it
    // must be the last one. The check above guarantees at least 24 + 18 = 42 bytes, so it can't
    // overlap the header.
    const uint8_t* m = end - IEEE80211_MMIE_BYTES;
    if (m[0] != IEEE80211_MMIE_ELEMID || m[1] != IEEE80211_MMIE_BYTES - 2)
        return 0;
    ieee80211_crypto_key* igtk = &vap->iv_igtk;
    /* Only the installed IGTK's id (4 or 5) names the key the MIC is
       checked under. */
    const uint16_t keyid = kdl_le16(m + 2);
    if (!igtk->wk_valid || keyid != igtk->wk_keyix || (keyid != kIgtkKeyIdFirst && keyid != kIgtkKeyIdSecond)) {
        IN_DPRINTF(vap, "BC/MC MGMT frame MMIE key id %u, IGTK %u\n", (unsigned)keyid, (unsigned)igtk->wk_keyix);
        return 0;
    }
    const uint8_t* ipn_bytes = m + 4;
    const uint8_t* rmic = m + 10;
    const uint64_t ipn = le48(ipn_bytes);
    // The stored value is a 48-bit number like the received one, so the two compare directly. With
    // 5 stored, a frame numbered 5 or less is refused and 6 is the lowest accepted.
    const uint64_t stored = igtk->wk_keyrsc[0] & kIpnMask;
    /* The installed IPN is the last one the access point used: a frame at
       it may be one sent before the key reached us. */
    if (ipn <= stored) {
        IN_DPRINTF(vap,
                   "BC/MC MGMT frame Replay Counter Failed mmie ipn %02X %02X %02X %02X %02X %02X drvr ipn "
                   "%02X %02X %02X %02X %02X %02X\n",
                   ipn_bytes[0], ipn_bytes[1], ipn_bytes[2], ipn_bytes[3], ipn_bytes[4], ipn_bytes[5],
                   (unsigned)(stored & 0xFF), (unsigned)((stored >> 8) & 0xFF), (unsigned)((stored >> 16) & 0xFF),
                   (unsigned)((stored >> 24) & 0xFF), (unsigned)((stored >> 32) & 0xFF),
                   (unsigned)((stored >> 40) & 0xFF));
        return 0;
    }
    uint8_t aad[20];
    // The MIC also covers part of the header: two frame-control bytes and the three addresses, 2 +
    // 18 = 20. Duration and sequence control are left out.
    aad[0] = frame[0];
    aad[1] = (uint8_t)(frame[1] & ~kFc1MmieMask);
    memcpy(aad + 2, frame + IEEE80211_HDR_ADDR1, 18);
    uint8_t cmic[8];
    // The body handed over runs to the end of the frame, with the Management MIC element included.
    if (ieee80211_bip_compute_mic(igtk, aad, frame + kHdrLen, (uint32_t)(end - frame) - kHdrLen, cmic) != 0 ||
        memcmp(cmic, rmic, sizeof(cmic)) != 0) {
        IN_DPRINTF(vap,
                   "BC/MC MGMT frame MMIE MIC check Failed rmic %02X %02X %02X %02X %02X %02X %02X %02X cmic %02X "
                   "%02X %02X %02X %02X %02X %02X %02X\n",
                   rmic[0], rmic[1], rmic[2], rmic[3], rmic[4], rmic[5], rmic[6], rmic[7], cmic[0], cmic[1], cmic[2],
                   cmic[3], cmic[4], cmic[5], cmic[6], cmic[7]);
        return 0;
    }
    /* Only a verified frame moves the counter. */
    igtk->wk_keyrsc[0] = (igtk->wk_keyrsc[0] & ~kIpnMask) | ipn;
    return 1;
}

int ieee80211_sta_saquery_response(wlan_if_t vap, uint16_t id)
{
    ieee80211_vap_mgmt_rx* st = &vap->iv_mgmt_rx;
    ieee80211_node* ni = nullptr;
    kdl_os_spin_lock(&vap->iv_lock);
    bool mine = false;
    // With nothing pending the loop doesn't run, so a late or unasked answer matches nothing. An
    // answer to an earlier request counts as much as one to the latest.
    for (uint8_t i = 0; st->saquery_pending && i < st->saquery_nids; i++)
        mine |= st->saquery_ids[i] == id;
    if (mine)
        ni = saquery_take_locked(st);
    os_spin_unlock(&vap->iv_lock);
    if (!mine)
        return 0;
    // Done after the lock is released, as the timer's handler takes iv_lock itself. A tick that
    // still gets through finds nothing pending and returns.
    MpTimerCancel(&st->saquery_timer);
    if (ni)
        ieee80211_node_unref(ni);
    return 1;
}

void ieee80211_sta_saquery_detach(wlan_if_t vap)
{
    ieee80211_vap_mgmt_rx* st = &vap->iv_mgmt_rx;
    if (st->saquery_timer) {
        MpTimerCancel(&st->saquery_timer);
        MpTimerFree(&st->saquery_timer);
    }
    kdl_os_spin_lock(&vap->iv_lock);
    // Taken whether or not a procedure is pending. Without one the node is null and there is no
    // reference to drop.
    ieee80211_node* ni = saquery_take_locked(st);
    os_spin_unlock(&vap->iv_lock);
    if (ni)
        ieee80211_node_unref(ni);
}

int wlan_vap_seen_ssid_lookup(wlan_if_t vap, const uint8_t key[32], uint8_t rssi[3], uint32_t* word)
{
    ieee80211_vap_mgmt_rx* st = &vap->iv_mgmt_rx;
    int found = 0;
    kdl_os_spin_lock(&st->seen_lock);
    for (const ieee80211_seen_ssid& e : st->seen_ssid) {
        // Entries are padded with zeros up to 32 bytes, so a shorter SSID matches when the key is
        // padded the same way.
        if (memcmp(e.ssid, key, 32) != 0)
            continue;
        memcpy(rssi, e.chain_rssi, 3);
        *word = e.rx_word;
        // The search goes on after a match, so with duplicates the highest slot supplies the
        // result. Without a match, rssi and word are left untouched.
        found = 1;
    }
    os_spin_unlock(&st->seen_lock);
    return found;
}
