// Action frames whose body the caller built completely (Wi-Fi Direct,
// hotspot, radio measurement, roaming): a header around the body, the
// caller's completion, and the vap's forced pause respected; and the action
// frames the protocol layer builds itself from an argument record (block
// ack, HT, 20/40 coexistence, SA Query, WMM traffic streams).
#include <cstring>

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/frame/ieee80211_action.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/node/ieee80211_node.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_utils.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_pause.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

// Writes management action frames into pool buffers and hands them to ieee80211_send_mgmt or, for
// a ready-made body on a force-paused vap, to the node's save queue. wlan_vap_send_action_frame
// checks the channel before ieee80211_vap_send_action_frame copies such a body behind a header.
// ieee80211_send_action goes through the category twice, first to refuse and then, with a buffer
// in hand, to write. ADDTS and DELTS come in through send_wmm_ts, which packs a descriptor into a
// record that ieee80211_send_action turns into an element. On a station that path also updates the
// stream slots and time counters kept in the radio, before the frame is sent.
#define ACT_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_ACTION, __VA_ARGS__)

namespace {

constexpr uint32_t IEEE80211_MSG_ACTION = 24;   /* the output category */
constexpr int32_t kInvalid = (int32_t)0xC000000D;
constexpr int32_t kNoResources = (int32_t)0xC000009A;
constexpr uint8_t kFcAction = 0xD0;
constexpr uint32_t kHdrLen = 24;

}  // namespace

// A nonzero return means the completion was never attached, so the caller must not wait for it. A
// return of 0 covers a queued frame, a sent one and a failed send alike; the last is only logged.
// A null bssid is replaced by the BSSID of the node the frame goes through.
int32_t ieee80211_vap_send_action_frame(wlan_if_t vap, const uint8_t* da, const uint8_t* sa, const uint8_t* bssid,
                                        const uint8_t* body, uint32_t len, ieee80211_wbuf_complete_fn cb, void* arg)
{
    if (len > IEEE80211_ACTION_BODY_MAX)
        return kNoResources;
    if (!ieee80211_vap_started(vap)) {
        ACT_DPRINTF(vap, "%s: Error: vap is not set\n", __func__);
        return kInvalid;
    }
    ieee80211_radio* ic = vap->iv_ic;
    wbuf* buf = MpWbufAlloc(ic->ic_osdev, WBUF_TX_MGMT, IEEE80211_MGMT_FRAME_MAX);
    if (!buf)
        return kNoResources;
    /* the pool buffer's headroom leaves less than header plus the largest
       body; what does not fit is refused like a body over the limit */
    if (kHdrLen + len > (uint32_t)(buf->buf_size - (buf->data - buf->buf_start))) {
        MpWbufFree(buf);
        return kNoResources;
    }
    // Without a node for the destination, the frame goes through the BSS node. Either way one
    // reference is held from here and has to be dropped on each path out.
    ieee80211_node* ni = ieee80211_node_for_rx(vap, da);
    if (!ni)
        ni = ieee80211_vap_get_bss_node_ref(vap);
    if (!ni || !vap->iv_bss) {
        ACT_DPRINTF(vap, "%s: Error: ni is null\n", __func__);
        // The node may have been found while iv_bss is null, so its reference can be live here.
        if (ni)
            ieee80211_node_unref(ni);
        MpWbufFree(buf);
        return kInvalid;
    }
    uint8_t* frm = ieee80211_build_mgmt_header(vap, vap->iv_bss, buf->data, kFcAction, sa, da,
                                               bssid ? bssid : ni->ni_bssid);
    memcpy(frm, body, len);
    // The length counts on the header builder advancing by exactly kHdrLen, since the body was
    // copied to the position it returned.
    buf->pktlen = (uint16_t)(kHdrLen + len);
    // Attached only after the last refusal, so the early exits free a buffer that carries no
    // completion.
    if (cb)
        ieee80211_wbuf_set_complete_handler(buf, cb, arg);
    if (vap->iv_pause_flags & IEEE80211_VAP_FORCE_PAUSED) {
        ACT_DPRINTF(vap, "[%s] queue action management frame, the vap is in forced pause state\n", __func__);
        ieee80211_node_saveq_queue(ni, buf, 0);
    } else if (ieee80211_send_mgmt(vap, ni, buf, 0) != 0) {
        ACT_DPRINTF(vap, "[%s] failed to send management frame\n", __func__);
    }
    ieee80211_node_unref(ni);
    return 0;
}

int32_t wlan_vap_send_action_frame(wlan_if_t vap, uint32_t freq, ieee80211_wbuf_complete_fn cb, void* arg,
                                   const uint8_t* da, const uint8_t* sa, const uint8_t* bssid, const uint8_t* body,
                                   uint32_t len)
{
    ieee80211_radio* ic = vap->iv_ic;
    // Without a real current channel this is 0, and any nonzero request is then refused. A request
    // of 0 means no particular channel: with the radio on 2412, both 0 and 2412 pass and 2437 does
    // not.
    const uint32_t cur = ieee80211_chan_is_real(ic->ic_curchan) ? ic->ic_curchan->ic_freq : 0;
    if (freq && freq != cur) {
        ACT_DPRINTF(vap, "%s: Error: frequency does not match. req=%d, curr=%d\n", __func__, (int)freq, (int)cur);
        return kInvalid;
    }
    return ieee80211_vap_send_action_frame(vap, da, sa, bssid, body, len, cb, arg);
}

/* ---- action frames the protocol layer speaks itself ------------------------------------ */

namespace {

constexpr uint8_t kCatQos = 1;
constexpr uint8_t kCatBa = 3;
constexpr uint8_t kCatPublic = 4;
constexpr uint8_t kCatHt = 7;
constexpr uint8_t kCatSaQuery = 8;
constexpr uint8_t kCatWmm = 17;
constexpr uint8_t kElem2040 = 72;
constexpr uint8_t kElemIntolerantReport = 73;
constexpr uint8_t kElemVendor = 221;
constexpr uint32_t kRadio2040Off = 0x40000000;   /* ic_flags: 20/40 coexistence off */
constexpr uint32_t kWmmBodyOff = 8;              /* the TSPEC body inside a TSPEC record */
constexpr uint32_t kCwmWidth40 = 1;

// Low byte first, whatever the host's byte order: 0x1234 is written as 34 12. The returned
// position lets calls follow one another.
uint8_t* put16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    return p + 2;
}

uint8_t* put32(uint8_t* p, uint32_t v)
{
    p = put16(p, (uint16_t)v);
    return put16(p, (uint16_t)(v >> 16));
}


/* Access category of a traffic stream's TSID. */
uint32_t tsid_ac(uint32_t tsid)
{
    // The result indexes the radio's admitted and used time counters. A TSID taken from the
    // four-bit field can reach 15; the default keeps 6 and above at index 3.
    switch (tsid) {
    case 1:
    case 2: return 1;
    case 4:
    case 5: return 2;
    case 0:
    case 3: return 0;
    default: return 3;
    }
}

bool lifetime_on(wlan_if_t vap)
{
    const ieee80211_vap_qos_hooks* h = ieee80211_vap_qos_hooks_of(vap);
    // True implies that the vap has a hook table, so callers use the table after this test without
    // a null check of their own.
    return h && h->msdu_lifetime_enabled && h->msdu_lifetime_enabled(ieee80211_vap_qos_ctx(vap));
}

/* The WMM traffic-stream bookkeeping of a station's ADDTS request or DELTS;
   the position after any element appended. */
uint8_t* wmm_station_side(ieee80211_node* ni, uint8_t action, const uint8_t* elem, uint8_t* frm)
{
    wlan_if_t vap = ni->ni_vap;
    ieee80211_radio* ic = ni->ni_ic;
    const ieee80211_vap_qos_hooks* hooks = ieee80211_vap_qos_hooks_of(vap);
    void* ctx = ieee80211_vap_qos_ctx(vap);
    // The TSID sits in bits 1 to 4 of the first TSPEC byte, where ieee80211_wmm_tspec_pack puts
    // it: 0x6D shifted right by one is 0x36, and its low four bits give 6.
    const uint8_t tsid = (uint8_t)((elem[kWmmBodyOff] >> 1) & 0x0F);
    if (action == 0) {
        /* one slot rule for the stored streams: TSID 6 first, any other second */
        memcpy(ic->ic_tspec[tsid == 6 ? 0 : 1], elem, IEEE80211_WMM_TSPEC_RECORD);
        if (lifetime_on(vap) && hooks->tspec_element) {
            uint8_t out[16];
            uint8_t out_len = 0;
            // The hook delivers only the element's body; the id and length are added below. A
            // length left at 0 means that nothing is appended.
            hooks->tspec_element(ctx, tsid, kdl_le32(elem + kWmmBodyOff + IEEE80211_WMM_TSPEC_MIN_PHY), out, &out_len);
            if (out_len) {
                // Keeps the copy below within the local array, so at most 18 bytes are added to
                // the frame.
                if (out_len > sizeof(out))
                    out_len = sizeof(out);
                *frm++ = kElemVendor;
                *frm++ = out_len;
                memcpy(frm, out, out_len);
                frm += out_len;
            }
        }
    } else if (action == 2) {
        const uint32_t ac = tsid_ac(tsid);
        // All stored streams are forgotten whichever TSID the DELTS names, while the time counters
        // are reset for that TSID's category alone; TSID 5 clears entry 2.
        memset(ic->ic_tspec, 0, sizeof(ic->ic_tspec));
        ic->ic_tspec_in_force = 0;
        ic->ic_dp.admittedtime[ac] = 0;
        ic->ic_dp.usedtime[ac] = 0;
        if (lifetime_on(vap) && hooks->admission_state)
            hooks->admission_state(ctx, 0);
    }
    return frm;
}

}  // namespace

// The caller keeps its node reference. A return of 0 does not prove that a frame left: a public
// action on a vap that is not a station and a WMM action of 3 or more are skipped with 0. data is
// the channel list of args->third bytes for the public category and a TSPEC record for WMM; the
// other categories ignore it. A new category needs a case in both switches, or it is refused by
// the first or sent with only its category and action bytes.
int32_t ieee80211_send_action(struct ieee80211_node* ni, struct ieee80211_action_args* args, void* data)
{
    wlan_if_t vap = ni->ni_vap;
    ieee80211_radio* ic = ni->ni_ic;
    const uint8_t cat = args->category;
    const uint8_t action = args->action;
    bool protect = false;
    uint32_t wbuf_flags = 0;

    /* refusals before any buffer is taken */
    switch (cat) {
    case kCatQos: ACT_DPRINTF(vap, "%s: QoS action mgt frames not supported\n", __func__); return kInvalid;
    case kCatBa:
        if (action > 2) {
            ACT_DPRINTF(vap, "%s: invalid BA action mgt frame\n", __func__);
            return kInvalid;
        }
        break;
    case kCatPublic:
        if (vap->iv_opmode != IEEE80211_M_STA)
            return 0;
        if (action != 0) {
            ACT_DPRINTF(vap, "%s: action mgt frame has invalid action %d\n", __func__, (int)action);
            return kInvalid;
        }
        if (ieee80211_ic_flags_get(ic) & kRadio2040Off)
            return kInvalid;
        /* the channel list must fit its element and come with the request */
        if (args->third > 254 || (args->third && !data))
            return kInvalid;
        break;
    case kCatHt:
        if (action > 1) {
            ACT_DPRINTF(vap, "%s: invalid HT action mgt frame\n", __func__);
            return kInvalid;
        }
        break;
    case kCatSaQuery: break;
    case kCatWmm:
        if (action >= 3)
            return 0;
        // The record is read from offset kWmmBodyOff further down, so WMM cannot do without it.
        if (!data)
            return kInvalid;
        break;
    default: ACT_DPRINTF(vap, "%s: action mgt frame has invalid category %d\n", __func__, (int)cat); return kInvalid;
    }

    uint8_t* frm = nullptr;
    // frm comes back at the start of the frame body, while buf->data stays at the header; the
    // final length is the distance between the two.
    wbuf* buf = ieee80211_alloc_mgmt_frame(ni, kFcAction, &frm, 0);
    if (!buf)
        return kNoResources;
    *frm++ = cat;
    *frm++ = action;
    switch (cat) {
    case kCatBa: {
        const uint8_t tid = (uint8_t)args->first;
        if (action == 0) {
            // These zeros go into the frame as they are when the radio has no setup hook.
            uint16_t params = 0, timeout = 0, start = 0;
            if (ic->ic_ba_request_setup)
                ic->ic_ba_request_setup(ni, tid, &params, &timeout, &start, (uint16_t)args->second);
            // The buffer size occupies the bits from 6 up: params 0x1002 prints as 64. The dialog
            // token written next is the TID plus one, so TID 0 uses token 1.
            ACT_DPRINTF(vap, "%s: ADDBA request action mgt frame. TID %d, buffer size %d\n", __func__, (int)tid,
                        (int)(params >> 6));
            *frm++ = (uint8_t)(tid + 1);
            frm = put16(frm, params);
            frm = put16(frm, timeout);
            frm = put16(frm, start);
        } else if (action == 1) {
            // The token comes from the radio's hook because a response has to repeat the one in
            // the peer's request.
            uint8_t token = 0;
            uint16_t status = 0, params = 0, timeout = 0;
            if (ic->ic_ba_response_setup)
                ic->ic_ba_response_setup(ni, tid, &token, &status, &params, &timeout);
            ACT_DPRINTF(vap, "%s: ADDBA response action mgt frame. TID %d, buffer size %d, status %d\n", __func__,
                        (int)tid, (int)(params >> 6), (int)status);
            *frm++ = token;
            frm = put16(frm, status);
            frm = put16(frm, params);
            frm = put16(frm, timeout);
        } else {
            // The initiator flag is bit 11 and the TID fills bits 12 to 15: TID 5 sent by the
            // initiator gives 0x5800, on air 00 58.
            const uint16_t params = (uint16_t)(((args->second & 1) << 11) | ((tid & 0x0F) << 12));
            ACT_DPRINTF(vap, "%s: DELBA action mgt frame. TID %d, initiator %d, reason %d\n", __func__, (int)tid,
                        (int)args->second, (int)args->third);
            frm = put16(frm, params);
            frm = put16(frm, (uint16_t)args->third);
        }
        // Applies to all three block ack frames, and depends on this peer having management frame
        // protection.
        protect = ieee80211_node_pmf_enabled(vap, ni) != 0;
        break;
    }
    case kCatPublic:
        ACT_DPRINTF(vap, "%s: HT 2040 coexist action mgt frame.\n", __func__);
        *frm++ = kElem2040;
        *frm++ = 1;
        *frm++ = args->first ? 0x04 : 0x00;
        *frm++ = kElemIntolerantReport;
        *frm++ = (uint8_t)(args->third + 1);
        *frm++ = (uint8_t)args->second;
        // The report's length byte counts the byte from args->second plus the list, so three
        // channels give 4, and the limit of 254 checked earlier gives 255, the most one byte
        // holds. The test also keeps a null data away from memcpy when the list is empty.
        if (args->third)
            memcpy(frm, data, args->third);
        frm += args->third;
        break;
    case kCatHt:
        if (action == 0) {
            // Without a width hook the frame announces 20 MHz.
            const int width = ic->ic_cwm_get_width ? ic->ic_cwm_get_width(ic) : 0;
            ACT_DPRINTF(vap, "%s: HT txchwidth action mgt frame. Width %d\n", __func__, width);
            *frm++ = (uint32_t)width == kCwmWidth40 ? 1 : 0;
        } else {
            ACT_DPRINTF(vap, "%s: HT mimo pwr save action mgt frame\n", __func__);
            *frm++ = (uint8_t)((args->first & 1) | ((args->second & 1) << 1));
            // Of the frames built here only this one carries the flag; it reaches the buffer after
            // the switch.
            wbuf_flags = IEEE80211_WBUF_ACTION;
        }
        break;
    case kCatSaQuery:
        frm = put16(frm, (uint16_t)args->first);
        protect = ieee80211_node_pmf_enabled(vap, ni) != 0;
        break;
    case kCatWmm: {
        *frm++ = (uint8_t)args->first;
        *frm++ = (uint8_t)args->second;
        // Remembers where the TSPEC element starts, because frm moves past it and wmm_station_side
        // reads the stream back from the finished element.
        uint8_t* elem = frm;
        // Id, length, OUI, type, subtype and version take 8 bytes, so the TSPEC body lies at
        // kWmmBodyOff in the element just as in the caller's record.
        frm = ieee80211_add_wme_info_ie(frm, ni, WME_TSPEC_OUI_SUBTYPE, (const uint8_t*)data + kWmmBodyOff,
                                        IEEE80211_WMM_TSPEC_BODY);
        // The bookkeeping belongs to the station's role and may add an element, so it must run
        // before the length is taken. It is not undone when the send fails.
        if (vap->iv_opmode == IEEE80211_M_STA) {
            frm = wmm_station_side(ni, action, elem, frm);
            if (lifetime_on(vap)) {
                const ieee80211_vap_qos_hooks* hooks = ieee80211_vap_qos_hooks_of(vap);
                // Either the vap's policy hook or the peer's own state is enough to protect the
                // frame; neither is asked while the lifetime feature is off.
                protect = (hooks->pmf_required && hooks->pmf_required(vap, nullptr, nullptr, 0)) ||
                          ieee80211_node_pmf_enabled(vap, ni);
            }
        }
        break;
    }
    default: break;
    }
    if (protect)
        buf->data[1] |= IEEE80211_FC1_PROTECTED;
    buf->flags |= wbuf_flags;
    buf->pktlen = (uint16_t)(frm - buf->data);
    return ieee80211_send_mgmt(vap, ni, buf, 0);
}

// Fills 55 bytes, integers low byte first, each bit field masked so that an oversized value cannot
// spill into its neighbour. Traffic type 1, TSID 6, direction 3 and access_policy0 0 give a first
// byte of 0x6D. The access policy straddles two bytes, bit 7 of the first and bit 0 of the second.
// wmm_station_side reads the TSID and the minimum PHY rate back by position, so the order of the
// fields must stay.
void ieee80211_wmm_tspec_pack(const struct ieee80211_wmm_tspec_desc* d, uint8_t body[IEEE80211_WMM_TSPEC_BODY])
{
    uint8_t* p = body;
    *p++ = (uint8_t)((d->traffic_type & 1) | ((d->tsid & 0x0F) << 1) | ((d->direction & 3) << 5) |
                     ((d->access_policy0 & 1) << 7));
    *p++ = (uint8_t)((d->access_policy1 & 1) | ((d->aggregation & 1) << 1) | ((d->apsd & 1) << 2) |
                     ((d->user_priority & 7) << 3) | ((d->ack_policy & 3) << 6));
    *p++ = 0;   /* schedule */
    p = put16(p, d->nominal_msdu_size);
    p = put16(p, d->max_msdu_size);
    p = put32(p, d->min_service_interval);
    p = put32(p, d->max_service_interval);
    p = put32(p, d->inactivity_interval);
    p = put32(p, d->suspension_interval);
    p = put32(p, d->service_start_time);
    p = put32(p, d->min_data_rate);
    p = put32(p, d->mean_data_rate);
    p = put32(p, d->peak_data_rate);
    p = put32(p, d->burst_size);
    p = put32(p, d->delay_bound);
    p = put32(p, d->min_phy_rate);
    p = put16(p, d->surplus_bandwidth);
    put16(p, d->medium_time);
}

/* A WMM traffic-stream frame (0 ADDTS request, 2 DELTS) with the stream's
   TSPEC to the peer's node. */
static int32_t send_wmm_ts(wlan_if_t vap, const uint8_t* peer, const struct ieee80211_wmm_tspec_desc* d,
                           uint8_t action, const char* what)
{
    ieee80211_node* ni = ieee80211_node_for_rx(vap, peer);
    if (!ni) {
        ACT_DPRINTF(vap, "%s: could not send %s, no node found for %s\n", __func__, what, ieee80211_mac_str(peer).s);
        return kInvalid;
    }
    // The 8 bytes before the body stay zero; ieee80211_send_action reads only from kWmmBodyOff on
    // and writes the element's head itself.
    uint8_t record[IEEE80211_WMM_TSPEC_RECORD] = {};
    // Works on a copy, so clearing the medium time leaves the caller's descriptor alone.
    ieee80211_wmm_tspec_desc desc = *d;
    if (action == 0)
        desc.medium_time = 0;   /* the AP grants the medium time */
    ieee80211_wmm_tspec_pack(&desc, record + kWmmBodyOff);
    ieee80211_action_args args = {kCatWmm, action, 0, 0, 0};
    // The record lives on this stack, which suffices because its contents are copied during the
    // call. The result is dropped: callers get an error only when the peer has no node.
    ieee80211_send_action(ni, &args, record);
    ieee80211_node_unref(ni);
    return 0;
}

// The descriptor's medium time goes out unchanged here, unlike in an ADDTS. On a station the call
// also clears the stored streams.
int32_t wlan_send_delts(wlan_if_t vap, const uint8_t* peer, const struct ieee80211_wmm_tspec_desc* d)
{
    return send_wmm_ts(vap, peer, d, 2, "DELTS");
}

// On a station the request is stored in the radio's slot for its TSID as it is sent, before the
// access point has answered.
int32_t wlan_send_addts(wlan_if_t vap, const uint8_t* peer, const struct ieee80211_wmm_tspec_desc* d)
{
    return send_wmm_ts(vap, peer, d, 0, "ADDTS");
}
