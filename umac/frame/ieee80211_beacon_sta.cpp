// Beacons of a station's own BSS: the record of the last beacon, ERP and
// slot-time changes, TIM and DTIM for power save, WME changes and U-APSD
// loss, HT changes, power constraint, the join completion, the TSF offset,
// and the channel switch announced by the BSS (in beacons or action frames)
// with its timer and completion.
#include <cstring>

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_beacon_rx.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_sta.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/node/ieee80211_node.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/power/ieee80211_sta_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"

#define BCN_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_MLME, __VA_ARGS__)

namespace {

constexpr uint32_t kAddr2 = 10;
constexpr uint32_t kAddr3 = 16;
constexpr uint16_t kCapSpectrum = 0x0100;
constexpr uint16_t kCapShortSlot = 0x0400;
constexpr uint8_t kErpUseProtection = 0x02;
constexpr uint8_t kErpLongPreamble = 0x04;
constexpr uint16_t kQosFlagWme = 0x2;
constexpr uint8_t kQosInfoUapsd = 0x80;
constexpr uint16_t kReasonUapsdLost = 32;
constexpr uint8_t kChanExtCsa = 0x20;
constexpr uint32_t kChanHtAny = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;
constexpr uint32_t kChanHt40 = IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;
// The resource manager's answer for a request it has taken but will complete later; it is neither
// success nor refusal.
constexpr int32_t kAsync = 0x3FDCDFFF;
constexpr uint16_t kCsaReqId = 0x1234;
constexpr uint32_t kCsaFailMs = 60000;
/* iv_csa.pending after a switch: the BSS has yet to be heard there, within
   this many of its beacon intervals. */
constexpr uint8_t kCsaAwaitBss = 2;
constexpr uint32_t kCsaAwaitBeacons = 10;
constexpr uint8_t kBeaconSubtype = 0x80;
constexpr int32_t kStatusInvalid = (int32_t)0xC000000D;
constexpr uint8_t kIdTim = 5;
constexpr uint8_t kIdCsa = 37;
constexpr uint8_t kIdEcsa = 60;
constexpr uint32_t kCsaSearchLen = 5;    /* a whole CSA element */
constexpr uint32_t kEcsaSearchLen = 6;   /* a whole ECSA element */
constexpr uint64_t kTsfOffsetMinUs = 80;
constexpr uint32_t kPreambleUs = 192;
constexpr uint32_t kBcnTsfOff = 24;

bool ssid_matches(struct ieee80211_scan_entry* se, const ieee80211_node* ni)
{
    uint8_t len = 0;
    const uint8_t* ssid = ieee80211_scan_entry_ssid(se, &len);
    // A hidden or missing SSID cannot contradict the node's, so it counts as a match.
    if (!ssid || len == 0)
        return true;
    return len <= ni->ni_esslen && std::memcmp(ssid, ni->ni_essid, len) == 0;
}

/* The channel a switch element names (CSA: new channel at element offset 3
   of a 3-byte body; ECSA: offset 4 of a 4-byte body), in the band of the
   vap's BSS channel; null without a usable element. */
ieee80211_chan* switch_target(wlan_if_t vap, const uint8_t* csa, const uint8_t* ecsa, uint8_t* count)
{
    // -1 marks that no element was usable; *count is then left alone, so callers preset it.
    int ieee = -1;
    // The CSA element wins when both are present. With bytes 37, 3, 1, 36, 10 the new channel is
    // 36 and the count 10.
    if (csa && csa[1] >= 3) {
        ieee = csa[3];
        *count = csa[4];
    } else if (ecsa && ecsa[1] >= 4) {
        ieee = ecsa[4];
        *count = ecsa[5];
    }
    if (ieee < 0)
        return nullptr;
    /* The channel of that number in the BSS channel's mode (so its band). */
    const ieee80211_chan* bss = vap->iv_bsschan;
    // Without a real BSS channel there is no mode or band to hold the result to, so any channel of
    // that number will do.
    if (!ieee80211_chan_is_real(bss))
        return ieee80211_chan_lookup_ieee_mode(vap->iv_ic, ieee, IEEE80211_MODE_AUTO);
    const uint32_t band = bss->ic_flags & (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_5GHZ);
    // The BSS's own phy mode is tried first, then any mode. The second lookup can land in another
    // band.
    ieee80211_chan* c = ieee80211_chan_lookup_ieee_mode(vap->iv_ic, ieee, (uint32_t)ieee80211_chan_phymode(bss));
    if (!c)
        c = ieee80211_chan_lookup_ieee_mode(vap->iv_ic, ieee, IEEE80211_MODE_AUTO);
    // A BSS on 5 GHz announcing channel 6 gets null here rather than a 2.4 GHz channel. *count has
    // been written by then even so.
    return c && (c->ic_flags & band) ? c : nullptr;
}

void post_power(wlan_if_t vap, uint16_t event)
{
    // Without a station power save state the event is simply dropped.
    if (vap->iv_pwrsave_sta)
        ieee80211_sta_power_post((struct ieee80211_sta_power*)vap->iv_pwrsave_sta, event, 0, nullptr);
}

void erp_iter(void*, wlan_if_t vap, int) { ieee80211_vap_set_erp_changed(vap); }

// Handles the loss as if the BSS had sent a deauthentication. The flag is cleared first, so the
// next beacon does not find it set and report the loss again.
void uapsd_lost(ieee80211_node* ni)
{
    ni->ni_flags &= ~IEEE80211_NODE_UAPSD;
    ieee80211_mlme_recv_deauth(ni, kReasonUapsdLost);
}

/* The TIM to act on is the beacon's own: the entry may hold a probe
   response whose elements later beacons do not replace, and a probe
   response carries no TIM, so a dozing station would never learn of the
   frames buffered for it. */
const uint8_t* beacon_tim(const struct wbuf* buf, uint32_t subtype, struct ieee80211_scan_entry* se)
{
    constexpr uint32_t kElementsAt = 24 + 12;   /* header, time stamp, interval, capability */
    if (subtype != kBeaconSubtype)
        return ieee80211_scan_entry_tim_ie(se);
    // A beacon of 36 bytes or fewer ends before its first element.
    if (buf->pktlen <= kElementsAt)
        return nullptr;
    uint8_t len = 0;
    const uint8_t* body = nullptr;
    if (ieee80211_find_ie(buf->data + kElementsAt, buf->pktlen - kElementsAt, kIdTim, &len, &body) != 0)
        return nullptr;
    // The search yields the element's body; two bytes back are the id and length, which
    // process_tim expects at tim[0] and tim[1].
    return body - 2;
}

/* TIM: bit 0 of the control posts DTIM; the partial bitmap covers octets
   N1 = control & 0xFE to N1 + length - 4. */
void process_tim(wlan_if_t vap, ieee80211_node* ni, const uint8_t* tim)
{
    // Four is the least usable length: count, period, control and one bitmap octet.
    if (tim[1] < 4)
        return;
    const uint8_t count = tim[2], period = tim[3], control = tim[4];
    if (control & 0x01)
        post_power(vap, IEEE80211_PWRSAVE_EVENT_DTIM);
    // The bitmap is sent without its leading zero octets, and the control's upper bits tell how
    // many were left out. Control 0x02 with length 5 covers octets 2 to 3.
    const uint32_t n1 = control & 0xFE;
    const uint32_t n2 = n1 + tim[1] - 4;
    const uint32_t aid = IEEE80211_NODE_AID(ni);
    const uint32_t octet = aid / 8;
    // AID 20 is bit 4 of octet 2, so with n1 = 2 it is tested in tim[5]. An octet outside the sent
    // range means nothing is buffered; the range test must come first, as it also keeps the index
    // inside the element.
    if (octet >= n1 && octet <= n2 && (tim[5 + (octet - n1)] & (1u << (aid % 8))))
        post_power(vap, IEEE80211_PWRSAVE_EVENT_TIM);
    // The DTIM values are recorded even when no event was posted for this station.
    ni->ni_dtim_count = count;
    ni->ni_dtim_period = period;
    vap->iv_dtim_period = period;
}

// Follows the BSS's WME state from the scan entry. The parameter element is preferred and the
// information element is read only in its absence, so at most one of the two pointers is set.
void process_wme(wlan_if_t vap, ieee80211_node* ni, struct ieee80211_scan_entry* se)
{
    const uint8_t* param = ieee80211_scan_entry_wmeparam_ie(se);
    const uint8_t* info = param ? nullptr : ieee80211_scan_entry_wmeinfo_ie(se);
    // With neither element the BSS no longer offers WME, and a station relying on U-APSD cannot go
    // on with it.
    if (!param && !info) {
        ni->ni_qos_flags &= (uint16_t)~kQosFlagWme;
        if (ni->ni_flags & IEEE80211_NODE_UAPSD)
            uapsd_lost(ni);
        return;
    }
    ni->ni_qos_flags |= kQosFlagWme;
    if (vap->iv_opmode == IEEE80211_M_BTAMP)
        return;
    uint8_t qosinfo = 0;
    const int changed = param ? ieee80211_parse_wme_params(vap, param, &qosinfo, 0)
                              : ieee80211_parse_wme_info(vap, info, &qosinfo);
    // Zero or a negative result ends the work here, so the U-APSD check below runs only for an
    // element that brought a change.
    if (changed <= 0)
        return;
    if (ni->ni_flags & IEEE80211_NODE_QOS) {
        if (param)
            ieee80211_wme_updateparams(vap);
        else
            ieee80211_wme_updateinfo(vap);
    }
    // The BSS withdrew U-APSD while this station uses it, although WME itself goes on.
    if ((ni->ni_flags & IEEE80211_NODE_UAPSD) && !(qosinfo & kQosInfoUapsd))
        uapsd_lost(ni);
}

/* Asks the resource manager for the switch; 0 when it ran or was taken. */
int32_t request_switch(wlan_if_t vap, ieee80211_chan* chan)
{
    ieee80211_radio* ic = vap->iv_ic;
    // Marks the radio busy before the request, since other switch paths test this flag before
    // starting. It is cleared below only if the switch runs here. On a refusal it stays set and
    // the caller must clear it; on an asynchronous start it stays set until
    // ieee80211_csa_complete.
    ic->ic_csa_running = 1;
    int32_t r = ieee80211_resmgr_request_chanswitch(ic->ic_resmgr, vap, chan, kCsaReqId);
    if (r == kAsync)
        return 0;
    if (r != 0)
        return r;
    // A result of 0 leaves the channel change to be done here. The vap's channel and its BSS node
    // follow only if the radio really moved.
    r = ieee80211_ic_set_current_channel(ic, chan);
    if (r == 0) {
        vap->iv_bsschan = ic->ic_curchan;
        if (vap->iv_bss)
            ieee80211_node_set_bss_channel(vap->iv_bss);
    }
    ic->ic_csa_running = 0;
    return r;
}

// One timer serves two waits, told apart by iv_csa.pending: kCsaAwaitBss means the wait for the
// BSS on its new channel ran out, any other nonzero value that an announced switch is due.
void csa_timer_routine(PVOID, PVOID context, PVOID, PVOID)
{
    wlan_if_t vap = (wlan_if_t)context;
    ieee80211_radio* ic = vap->iv_ic;
    if (vap->iv_csa.pending == kCsaAwaitBss) {
        /* The BSS never showed on the channel it was said to move to: the
           station lost it, and says so. */
        vap->iv_csa.pending = 0;
        // The reference holds the BSS node while the MLME is told. A station that is no longer
        // associated has nothing to lose and reports nothing.
        ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
        if (bss) {
            if (bss->ni_associd)
                ieee80211_mlme_recv_csa(bss, kCsaFailMs);
            ieee80211_node_unref(bss);
        }
        return;
    }
    ieee80211_node* ni = vap->iv_csa.ni;
    // Worked out before pending is cleared below, as it depends on it. A target equal to the BSS
    // channel means the move has already happened, and a running switch is left to finish.
    const bool due = vap->iv_csa.pending && !ic->ic_csa_running && vap->iv_csa.target &&
                     vap->iv_csa.target != vap->iv_bsschan && ni;
    MpTimerCancel(&vap->iv_csa.timer);
    vap->iv_csa.pending = 0;
    if (due && request_switch(vap, vap->iv_csa.target) != 0) {
        // request_switch leaves the flag set when refused; unless cleared here, it would block
        // later switches.
        ic->ic_csa_running = 0;
        ieee80211_mlme_recv_csa(ni, kCsaFailMs);
    }
}

}  // namespace

// Hands the vap to the timer as its context, which csa_timer_routine casts back.
void ieee80211_csa_timer_attach(wlan_if_t vap)
{
    MpTimerCreateCtx(vap->iv_ic->ic_osdev, &vap->iv_csa.timer, csa_timer_routine, vap);
}

void ieee80211_csa_timer_detach(wlan_if_t vap)
{
    // Covers a vap that has no timer to tear down.
    if (!vap->iv_csa.timer)
        return;
    // Cancelled before it is freed, so that a wait still armed is not left on a freed timer.
    MpTimerCancel(&vap->iv_csa.timer);
    MpTimerFree(&vap->iv_csa.timer);
    vap->iv_csa.pending = 0;
}

// Finishes a switch requested by ieee80211_process_csa_ecsa_ie, either directly from there or
// later for an asynchronous one. On success the vap adopts the radio's channel and starts waiting
// for the BSS; on failure the MLME is told. Both ways end with ic_csa_running cleared, which lets
// the next switch start.
void ieee80211_csa_complete(struct ieee80211_node* ni, int32_t status)
{
    wlan_if_t vap = ni->ni_vap;
    ieee80211_radio* ic = vap->iv_ic;
    if (status != 0) {
        ieee80211_mlme_recv_csa(ni, kCsaFailMs);
    } else {
        vap->iv_bsschan = ic->ic_curchan;
        if (vap->iv_bss)
            ieee80211_node_set_bss_channel(vap->iv_bss);
        /* Without management-frame protection anyone may announce a switch
           in the BSS's name: unless the BSS is heard on the new channel the
           station has lost it, and must say so, or it stays connected to
           nobody (the operating system's scans and connects refused). */
        if (vap->iv_csa.timer) {
            vap->iv_csa.pending = kCsaAwaitBss;
            // The interval is in time units of 1024 us: ten intervals of 100 give 10 * 100 * 1024
            // / 1000 = 1024 ms. A frame of the own BSS seen by ieee80211_recv_beacon_sta cancels
            // the wait.
            MpTimerSet(&vap->iv_csa.timer, kCsaAwaitBeacons * ni->ni_intval * 1024u / 1000u);
        }
        // Read after the update above, so this is the new channel. The delay reported for a radar
        // channel uses the stored count: 5 beacons at interval 100 give 512 ms.
        const ieee80211_chan* c = vap->iv_bsschan;
        /* A radar channel not yet cleared: the MLME learns when the switch
           is due. */
        if (ieee80211_chan_is_real(c) && (c->ic_flagext & IEEE80211_CHANEXT_DFS) &&
            !(c->ic_flagext & IEEE80211_CHANEXT_DFS_CLEAR))
            ieee80211_mlme_recv_csa(ni, (uint32_t)ni->ni_csa_count * ni->ni_intval * 1024u / 1000u);
    }
    ic->ic_csa_running = 0;
}

// Runs the switch at once instead of arming the countdown timer. Returns 0 when there is no usable
// element and when the request succeeded or was taken for later; an unusable or unchanged channel,
// or a switch already running, gives kStatusInvalid, and a refusal returns the resource manager's
// status.
int32_t ieee80211_process_csa_ecsa_ie(struct ieee80211_node* ni, const uint8_t* body, uint32_t len)
{
    wlan_if_t vap = ni->ni_vap;
    ieee80211_radio* ic = vap->iv_ic;
    if (!body || len <= 2)
        return 0;
    // Skips the two bytes in front of the elements; a body with nothing behind them was turned
    // away above.
    const uint8_t* frm = body + 2;
    const uint32_t rest = len - 2;
    uint8_t elen = 0;
    const uint8_t* ebody = nullptr;
    const uint8_t* csa = nullptr;
    const uint8_t* ecsa = nullptr;
    // The search window is exactly one whole element, cut to what is left of the frame, so a
    // complete CSA element is found only if it starts right at frm. The ECSA search below works
    // the same way with six bytes.
    if (ieee80211_find_ie(frm, rest < kCsaSearchLen ? rest : kCsaSearchLen, kIdCsa, &elen, &ebody) == 0)
        csa = ebody - 2;
    if (ieee80211_find_ie(frm, rest < kEcsaSearchLen ? rest : kEcsaSearchLen, kIdEcsa, &elen, &ebody) == 0)
        ecsa = ebody - 2;
    /* Only elements long enough for their fields name a channel. */
    if (csa && csa[1] < 3)
        csa = nullptr;
    if (ecsa && ecsa[1] < 4)
        ecsa = nullptr;
    if (!csa && !ecsa)
        return 0;
    uint8_t count = 0;
    ieee80211_chan* chan = switch_target(vap, csa, ecsa, &count);
    // The current channel is marked as announcing a switch even if the target is rejected below.
    // Later beacons without a switch element clear the mark.
    if (ieee80211_chan_is_real(ic->ic_curchan))
        ic->ic_curchan->ic_flagext |= kChanExtCsa;
    int32_t result = kStatusInvalid;
    // Three things stop the switch: no channel of that number in the BSS's band, a switch under
    // way, or a target the BSS is already on.
    if (chan && !ic->ic_csa_running && chan != vap->iv_bsschan) {
        ic->ic_csa_running = 1;
        // Stored before the request because ieee80211_csa_complete reads it for the radar channel
        // delay.
        ni->ni_csa_count = count;
        result = ieee80211_resmgr_request_chanswitch(ic->ic_resmgr, vap, chan, kCsaReqId);
        if (result == 0) {
            // The outcome of setting the channel goes to the MLME through the completion; the
            // return value stays 0 either way.
            ieee80211_csa_complete(ni, ieee80211_ic_set_current_channel(ic, chan));
        } else if (result == kAsync) {
            result = 0;   /* the resource manager completes it */
        } else {
            ic->ic_csa_running = 0;   /* a refused switch must not block the next one */
        }
    }
    BCN_DPRINTF(vap, "%s: Exited.\n", __func__);
    return result;
}

void ieee80211_vap_compute_tsf_offset(wlan_if_t vap, struct wbuf* wbuf, struct ieee80211_rx_status* rs)
{
    // The time stamp takes bytes 24 to 31, so at least 32 bytes are needed.
    if (!rs || !wbuf || !wbuf->data || wbuf->pktlen < kBcnTsfOff + 8)
        return;
    // Whole Mbps, so 5500 kbps becomes 5. Anything under 1000 kbps becomes 0 and must leave before
    // the division below.
    const uint32_t rate_mbps = rs->rs_ratekbps / 1000;
    if (rate_mbps == 0) {
        BCN_DPRINTF(vap, "%s : rate_mbps is zero!\n", __func__);
        return;
    }
    const int64_t airtime = ((int64_t)wbuf->pktlen * 8 - kPreambleUs) / rate_mbps;
    const uint64_t local = rs->rs_tstamp - (uint64_t)airtime;
    uint64_t stamp = 0;
    // The time stamp is sent low byte first, so the loop starts at its last byte.
    for (int i = 7; i >= 0; i--)
        stamp = (stamp << 8) | wbuf->data[kBcnTsfOff + i];
    // The offset is kept as magnitude and direction; 1 means the BSS's clock is behind the local
    // one. Subtracting the smaller from the larger keeps the unsigned difference from wrapping.
    uint32_t negative = stamp < local ? 1 : 0;
    uint64_t offset = negative ? local - stamp : stamp - local;
    // Differences under 80 us are taken as no offset. The direction is cleared too, so that zero
    // has a single form.
    if (offset < kTsfOffsetMinUs) {
        offset = 0;
        negative = 0;
    }
    // Reading the old pair, comparing and storing the new one form one step under the lock, so
    // offset and direction stay a matching pair.
    kdl_os_spin_lock(&vap->iv_lock);
    const uint64_t old = vap->iv_tsf_offset.offset;
    const uint32_t old_negative = vap->iv_tsf_offset.direction ? 1 : 0;
    bool changed;
    // With opposite directions the distance is the sum: from 100 ahead to 90 behind is 190 us, a
    // change. With the same direction it is the difference: 1000 to 1050 is 50 us, no change.
    if (negative != old_negative)
        changed = offset + old > kTsfOffsetMinUs;
    else
        changed = (offset > old ? offset - old : old - offset) > kTsfOffsetMinUs;
    // Stored even when the change is too small to announce, so the next frame is measured against
    // this one.
    vap->iv_tsf_offset.offset = offset;
    vap->iv_tsf_offset.direction = negative;
    os_spin_unlock(&vap->iv_lock);
    if (!changed)
        return;
    // Called after the lock is released, so the listeners do not run with iv_lock held.
    ieee80211_resmgr_vap_tsf_offset_changed(vap);
    if (vap->iv_create_flags & IEEE80211_P2PCLI_VAP)
        ieee80211_p2p_client_tsf_changed(vap);
}

// Works in three stages: an associated station follows the changes in its BSS, then frames of the
// vap's own BSS complete a join or a switch and update the TSF offset, and last come switch
// announcements and quiet periods. The elements mostly come from the scan entry; the frame itself
// supplies the addresses, the TIM of a beacon and the time stamp for the offset.
void ieee80211_recv_beacon_sta(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                               struct ieee80211_rx_status* rs, struct ieee80211_scan_entry* se)
{
    wlan_if_t vap = ni->ni_vap;
    ieee80211_radio* ic = vap->iv_ic;
    if (!se) {
        BCN_DPRINTF(vap, "%s: scan_entry is NULL\n", __func__);
        return;
    }
    const uint8_t* f = wbuf->data;
    // Addresses 2 and 3 are both read below, so the frame must reach the end of address 3.
    if (!f || wbuf->pktlen < kAddr3 + IEEE80211_ADDR_LEN)
        return;
    if (subtype == IEEE80211_FC0_SUBTYPE_BEACON && ic->ic_beacon_action_option)
        InterlockedExchange(&ic->ic_beacon_action_flag, 1);

    // Only the associated BSS, recognised by the sender address, may change the station's settings
    // in this block.
    if (ni->ni_associd && ieee80211_addr_eq(f + kAddr2, ni->ni_bssid)) {
        const uint8_t* tsf = ieee80211_scan_entry_tsf(se);
        uint64_t t = 0;
        for (int i = 7; i >= 0; i--)
            t = (t << 8) | tsf[i];
        ni->ni_tstamp = t;
        vap->iv_last_beacon = os_get_timestamp_ms();
        InterlockedIncrement((volatile LONG*)&vap->iv_beacon_count);

        const uint8_t erp = ieee80211_scan_entry_erp(se);
        // Protection and preamble are touched only when the ERP value differs from the last one
        // seen, which spares the radio the same update on every beacon.
        if (erp != ni->ni_erp) {
            BCN_DPRINTF(vap, "erp change: was 0x%x, now 0x%x", ni->ni_erp, erp);
            if (erp & kErpUseProtection)
                ieee80211_ic_flags_set(ic, IEEE80211_F_USEPROT);
            else
                ieee80211_ic_flags_clear(ic, IEEE80211_F_USEPROT);
            // Each vap is marked, since protection is a setting of the shared radio and not of
            // this vap alone.
            wlan_for_each_vap(ic, erp_iter, nullptr);
            if (ic->ic_set_protection_mode)
                ic->ic_set_protection_mode(ic);
            ni->ni_erp = erp;
            if (erp & kErpLongPreamble)
                ieee80211_ic_flags_set(ic, IEEE80211_F_USEBARKER);
            else
                ieee80211_ic_flags_clear(ic, IEEE80211_F_USEBARKER);
        }

        const uint16_t cap = ieee80211_scan_entry_capinfo(se);
        // The exclusive or leaves only changed bits: 0x0431 against 0x0031 gives 0x0400, the short
        // slot bit. Other capability changes do not enter here.
        if ((cap ^ ni->ni_capinfo) & kCapShortSlot) {
            BCN_DPRINTF(vap, "capabilities change: was 0x%x, now 0x%x", ni->ni_capinfo, cap);
            const ieee80211_chan* c = vap->iv_bsschan;
            const uint32_t cf = ieee80211_chan_is_real(c) ? c->ic_flags : 0;
            bool shortslot;
            // The mask is compared as a whole because one matching bit would not be enough. Such a
            // channel uses the short slot whatever the BSS says; other 5 GHz channels use it with
            // HT or when the capability asks for it, and the rest follow the capability alone.
            if ((cf & IEEE80211_CHAN_A) == IEEE80211_CHAN_A)
                shortslot = true;
            else if (cf & IEEE80211_CHAN_5GHZ)
                shortslot = (cf & kChanHtAny) || (cap & kCapShortSlot);
            else
                shortslot = (cap & kCapShortSlot) != 0;
            ieee80211_set_shortslot(ic, shortslot ? 1 : 0);
            // Copies the short slot bit and nothing else; the spectrum bit is kept separately
            // further down.
            ni->ni_capinfo = (uint16_t)((ni->ni_capinfo & ~kCapShortSlot) | (cap & kCapShortSlot));
        }

        const uint8_t* tim = beacon_tim(wbuf, subtype, se);
        // The TIM is acted on only while the scanner reports the home channel ready.
        if ((ieee80211_scanner_state(ic) & IEEE80211_SCAN_STATE_HOME_READY) && tim)
            process_tim(vap, ni, tim);
        if (ic->ic_bcn_notify)
            post_power(vap, IEEE80211_PWRSAVE_EVENT_BCN_RECVD);

        process_wme(vap, ni, se);

        if (cap & kCapSpectrum) {
            uint8_t count = 0;
            ieee80211_chan* target =
                switch_target(vap, ieee80211_scan_entry_csa_ie(se), ieee80211_scan_entry_extcsa_ie(se), &count);
            // An announcement without a usable channel leaves an earlier target in place. The
            // target is only noted here; the timer armed further down makes the switch.
            if (target)
                vap->iv_csa.target = target;
            ni->ni_capinfo |= kCapSpectrum;
        } else {
            ni->ni_capinfo &= (uint16_t)~kCapSpectrum;
        }

        if (ni->ni_flags & IEEE80211_NODE_HT) {
            // Taken before the HT elements are parsed, as the parsers update the node and the
            // comparison below needs the old width.
            const uint32_t width_before = ni->ni_chwidth;
            const uint8_t* htcap = ieee80211_scan_entry_htcap_ie(se);
            const uint8_t* htinfo = ieee80211_scan_entry_htinfo_ie(se);
            if (htcap)
                ieee80211_parse_htcap(ni, htcap);
            if (htinfo)
                ieee80211_parse_htinfo_ie(ni, htinfo);
            const ieee80211_chan* c = vap->iv_bsschan;
            // A width change matters only if the peer can do 40 MHz and the BSS channel is a 40
            // MHz one.
            if ((ni->ni_htcap & IEEE80211_HTCAP_C_CHWIDTH40) && ni->ni_chwidth != width_before &&
                ieee80211_chan_is_real(c) && (c->ic_flags & kChanHt40)) {
                if (ic->ic_chwidth_change)
                    ic->ic_chwidth_change(ni);
                uint32_t rx = 0, tx = 0;
                mlme_get_linkrate(ni, &rx, &tx);
                void* ctx[IEEE80211_MAX_MISC_HANDLERS];
                const ieee80211_vap_misc_handler_table* tab[IEEE80211_MAX_MISC_HANDLERS];
                // The handlers are called from a copy of the table, in which unused slots are null
                // and skipped.
                ieee80211_vap_misc_snapshot(vap, ctx, tab);
                for (int i = 0; i < IEEE80211_MAX_MISC_HANDLERS; i++)
                    if (tab[i] && tab[i]->wlan_linkrate_notify)
                        tab[i]->wlan_linkrate_notify(ctx[i], tx, rx, vap);
            }
        }

        const uint8_t* pc = ieee80211_scan_entry_pwrcnstr_ie(se);
        if (ic->ic_config.rp_rrm && pc && pc[1] >= 1 && pc[2]) {
            // The node's power is held in half dB steps. A value of 40 gives 20 dBm, and the
            // offset becomes (8 - 20) * 2 = -24, bringing it down to 8 dBm. At 8 dBm or less the
            // offset is left as it is.
            const int dbm = vap->iv_bss ? vap->iv_bss->ni_txpower / 2 : 0;
            if (dbm > 8) {
                const ieee80211_chan* c = vap->iv_bsschan;
                const bool g24 = ieee80211_chan_is_real(c) && (c->ic_flags & IEEE80211_CHAN_2GHZ);
                ic->ic_user_txpow_offset[g24 ? 1 : 0] = (int16_t)((8 - dbm) * 2);
            }
        }
    }

    // Does not ask for an association, since the join itself is completed from here before there
    // is one.
    const bool own = ni == vap->iv_bss && ieee80211_addr_eq(f + kAddr3, ni->ni_bssid);
    // Has to come before the announcement handling below, which may set pending to 1 again and arm
    // the same timer. Without the cancel the timer would still fire after the BSS was found.
    if (own && vap->iv_csa.pending == kCsaAwaitBss) {
        vap->iv_csa.pending = 0;   /* the BSS moved as announced */
        MpTimerCancel(&vap->iv_csa.timer);
    }
    if (own) {
        // The join completes only when SSID, channel and phy mode of the entry all agree with the
        // node being joined.
        if (ssid_matches(se, ni) && ni->ni_chan && ieee80211_scan_entry_channel(se) == ni->ni_chan &&
            ieee80211_scan_entry_phymode(se) == (uint32_t)ieee80211_chan_phymode(ni->ni_chan))
            ieee80211_mlme_join_complete_infra(ni);
        if ((vap->iv_state_flags & IEEE80211_VAP_READY) && subtype == kBeaconSubtype && ic->ic_beacon_rx_notify)
            ic->ic_beacon_rx_notify(ni);
        ieee80211_vap_compute_tsf_offset(vap, wbuf, rs);
    }

    const uint8_t* csa = ieee80211_scan_entry_csa_ie(se);
    const uint8_t* ecsa = ieee80211_scan_entry_extcsa_ie(se);
    ieee80211_chan* cur = ic->ic_curchan;
    if (ieee80211_chan_is_real(cur)) {
        // The mark follows the latest frame: set by either element, cleared when both are absent.
        // A blocked entry without them leaves it unchanged.
        if (csa || ecsa)
            cur->ic_flagext |= kChanExtCsa;
        else if (!ieee80211_scan_entry_is_blocked(se))
            cur->ic_flagext &= (uint8_t)~kChanExtCsa;
    }
    // Only elements long enough for their fields announce a switch.
    const bool csa_ok = csa && csa[1] >= 3, ecsa_ok = ecsa && ecsa[1] >= 4;
    if (csa_ok || ecsa_ok) {
        // Prefers the CSA element, as switch_target does, so count and channel come from the same
        // element.
        const uint8_t count = csa_ok ? csa[4] : ecsa[5];
        // Set before the timer is armed, because csa_timer_routine takes the switch as due only if
        // it finds pending set.
        vap->iv_csa.pending = 1;
        ni->ni_csa_count = count;
        vap->iv_csa.ni = ni;
        // Each further announcement restarts the countdown with its own count: 5 at interval 100
        // gives 512 ms, 0 makes the timer due at once.
        if (vap->iv_csa.timer)
            MpTimerSet(&vap->iv_csa.timer, (uint32_t)count * ni->ni_intval * 1024u / 1000u);
    }

    if (ic->ic_ts_option && own && ssid_matches(se, ni) && ic->ic_set_quiet_voe) {
        const uint8_t* quiet = ieee80211_scan_entry_quiet_ie(se);
        // The quiet period is handed over when its countdown stands at 1. At any other count the
        // present setting stays.
        if (quiet && quiet[1] >= 1 && quiet[2] == 1) {
            ic->ic_set_quiet_voe(ni, quiet);
            ic->ic_quiet_set = 1;
        } else if (!quiet && ic->ic_quiet_set) {
            ic->ic_set_quiet_voe(ni, nullptr);
            ic->ic_quiet_set = 0;
        }
    }
}
