// The group owner's management-frame filters and its P2P elements: probe
// requests answered by the owner itself, associating stations limited and
// marked, Presence Requests answered, frames for the OS as RX_FRAME events;
// on the way out a Status attribute for P2P clients' association responses
// and the NoA in probe responses; the beacon and probe-response elements.
#include <cstring>

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/node/ieee80211_node.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_go_ps.h"
#include "umac/proto/ieee80211_utils.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/vap/ieee80211_vap.h"

// Sorts management frames on their way into and out of a group owner's vap and keeps the P2P
// elements it advertises. ieee80211_p2p_go_input_filter_mgmt checks address, length and channel,
// wraps the frame in an event on its stack and passes it to the action, association or probe
// handler. A result of 1 marks a frame answered or turned away here, and 0 covers the other cases.
// Beacon attributes and the NoA attribute share go->lock, while the current and pending
// probe-response elements are swapped under go->presp_lock. The output filter relies on the
// p2p_peer mark that association handling leaves on the node.
#define GO_DPRINTF(vap, ...)                                          \
    do {                                                              \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P))  \
            ieee80211_vap_print((vap), __VA_ARGS__);                  \
    } while (0)

// The subtypes are written as they stand in the first frame control octet, with the subtype in the
// high four bits, so they compare directly with f[0] & 0xF0.
#define SUBTYPE_ASSOC_REQ 0x00
#define SUBTYPE_ASSOC_RESP 0x10
#define SUBTYPE_REASSOC_REQ 0x20
#define SUBTYPE_REASSOC_RESP 0x30
#define SUBTYPE_PROBE_REQ 0x40
#define SUBTYPE_PROBE_RESP 0x50
#define SUBTYPE_ACTION 0xD0
#define WLAN_HDR_LEN 24
// A 24-byte header and the 2-byte capability field come before the status code in an association
// response, hence 24 + 2 = 26.
#define ASSOC_RESP_STATUS_OFFSET 26
#define P2P_ACTION_PRESENCE_REQ 1
#define STATUS_TOO_MANY_STATIONS 17
#define APP_IE_BEACON 1
#define APP_IE_PROBE_RESP 2
#define APP_IE_ASSOC_RESP 4
#define GO_P2P_IE_MAX (6 + 255)

static const uint8_t kBroadcast[IEEE80211_ADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The length octet must be at least 4, for three OUI octets and the type. The avail test comes
// before e[2] to e[5] are read, so a short tail is rejected without being read past its end.
static bool is_p2p_ie(const uint8_t* e, uint32_t avail)
{
    return avail >= 2 && e[0] == IEEE80211_ELEMID_VENDOR && e[1] > 3 && avail >= 6u && e[2] == p2p_oui[0] &&
           e[3] == p2p_oui[1] && e[4] == p2p_oui[2] && e[5] == P2P_OUI_TYPE;
}

// Walks the elements by their length octets and stops at the first P2P one. An element that claims
// more bytes than remain ends the walk with 0: with len 10, an element at offset 4 whose length
// octet is 8 would need 14 bytes.
int ieee80211_p2p_ie_present(const uint8_t* ies, uint32_t len)
{
    uint32_t off = 0;
    while (off + 2 <= len) {
        const uint32_t elen = ies[off + 1];
        if (off + 2 + elen > len)
            return 0;
        if (is_p2p_ie(ies + off, 2 + elen))
            return 1;
        off += 2 + elen;
    }
    return 0;
}

/* ---- the elements ---- */

uint32_t ieee80211_p2p_go_build_p2p_ie(struct ieee80211_p2p_go* go, uint32_t kind, uint8_t* p, uint32_t room)
{
    if (go->bcn_p2p_attrs_len == 0 && go->noa_attr_len == 0)
        return 0;
    // The attributes set by wlan_p2p_go_update_p2p_ie go into the beacon kind alone; a probe
    // response takes just the NoA attribute from here.
    const uint32_t bcn = kind == 1 ? go->bcn_p2p_attrs_len : 0;
    const uint32_t total = 6 + bcn + go->noa_attr_len;
    if (total > room)
        return 0;
    uint8_t* w = p2p_build_ie_header(p);
    if (bcn) {
        memcpy(w, go->bcn_p2p_attrs, bcn);
        w += bcn;
    }
    if (go->noa_attr_len) {
        memcpy(w, go->noa_attr, go->noa_attr_len);
        w += go->noa_attr_len;
    }
    // The length octet does not count itself or the element id, so it is the total less 2. With 10
    // bytes of beacon attributes and an 18-byte NoA attribute, total is 34 and the octet is 32.
    p[1] = (uint8_t)(total - 2);
    return total;
}

// Rebuilds the beacon's P2P element from the two attribute sources. It takes go->lock itself, so
// callers release the lock first, as wlan_p2p_go_update_p2p_ie does. If the allocation fails, the
// beacon keeps the element it had.
void ieee80211_p2p_go_update_beacon_p2p_ie(struct ieee80211_p2p_go* go)
{
    kdl_os_spin_lock(&go->lock);
    const uint32_t total = (uint32_t)go->bcn_p2p_attrs_len + go->noa_attr_len;
    // With neither source present, the beacon's element is withdrawn by setting zero length,
    // rather than leaving an outdated one on the air.
    if (total == 0) {
        os_spin_unlock(&go->lock);
        if (wlan_mlme_app_ie_set(go->app_ie, APP_IE_BEACON, nullptr, 0) != 0)
            GO_DPRINTF(go->vap, "%s wlan_mlme_app_ie_set 0 len failed \n", __func__);
        return;
    }
    kdl_mem_handle* mem = ieee80211_ic_mem(go->ic);
    // The size is computed and the buffer filled under one hold of the lock, so the attributes
    // cannot grow between the two. The extra 6 bytes are for the element header.
    uint8_t* ie = (uint8_t*)OS_MALLOC(mem, total + 6, nullptr);
    if (!ie) {
        os_spin_unlock(&go->lock);
        GO_DPRINTF(go->vap, "%s: unable to alloc memory. size=%d\n", __func__, (int)(total + 6));
        return;
    }
    const uint32_t n = ieee80211_p2p_go_build_p2p_ie(go, 1, ie, total + 6);
    os_spin_unlock(&go->lock);
    wlan_mlme_app_ie_set(go->app_ie, APP_IE_BEACON, ie, n);
    OS_FREE(mem, ie);
}

// Takes ownership of ie and parks it as the pending element; probe_request makes it current later.
// A pending buffer that was not yet promoted is replaced and freed, so the latest call wins.
void ieee80211_p2p_go_store_proberesp_p2p_ie(struct ieee80211_p2p_go* go, uint8_t* ie, uint32_t len)
{
    kdl_os_spin_lock(&go->presp_lock);
    uint8_t* old = go->new_presp_p2p_ie;
    go->new_presp_p2p_ie = ie;
    go->new_presp_p2p_ie_len = (uint16_t)len;
    os_spin_unlock(&go->presp_lock);
    if (old)
        OS_FREE(ieee80211_ic_mem(go->ic), old);
}

// attrs holds bare attributes without an element header, which the builder adds. Ownership passes
// to the group owner, and a null pointer clears them whatever len says.
int wlan_p2p_go_update_p2p_ie(struct ieee80211_p2p_go* go, uint8_t* attrs, uint32_t len)
{
    kdl_os_spin_lock(&go->lock);
    uint8_t* old = go->bcn_p2p_attrs;
    go->bcn_p2p_attrs = attrs;
    go->bcn_p2p_attrs_len = attrs ? (uint16_t)len : 0;
    os_spin_unlock(&go->lock);
    // The old buffer is freed after the swap, when no reader under go->lock can reach it any more.
    if (old)
        OS_FREE(ieee80211_ic_mem(go->ic), old);
    ieee80211_p2p_go_update_beacon_p2p_ie(go);
    return 0;
}

// Splits the given elements in two: P2P ones are held by the group owner, the others go to the
// vap. Elements of 7, 10 and 4 bytes with the middle one P2P give other_len 11 and p2p_len 10.
int wlan_p2p_GO_set_appie(struct ieee80211_p2p_go* go, uint32_t frame_type, const uint8_t* ies, uint32_t len)
{
    if (frame_type != APP_IE_PROBE_RESP && frame_type != APP_IE_ASSOC_RESP)
        return (int)P2P_GO_INVALID_PARAM;
    kdl_mem_handle* mem = ieee80211_ic_mem(go->ic);
    // One byte is allocated for an empty list so that a real buffer still results. A non-null
    // pending pointer is what tells probe_request to promote, so an empty set can replace an
    // earlier one.
    const uint32_t size = len ? len : 1;
    // Each buffer has room for the whole input, since all elements may fall on the same side.
    uint8_t* p2p = (uint8_t*)OS_MALLOC(mem, size, nullptr);
    uint8_t* other = (uint8_t*)OS_MALLOC(mem, size, nullptr);
    if (!p2p || !other) {
        if (p2p)
            OS_FREE(mem, p2p);
        if (other)
            OS_FREE(mem, other);
        return (int)P2P_GO_NO_RESOURCES;
    }
    uint32_t p2p_len = 0, other_len = 0, off = 0;
    while (off < len) {
        // The first test guards the read of the length octet in the second. A malformed list is
        // refused before anything is stored, so the elements set earlier stay in force.
        if (off + 2 > len || off + 2 + ies[off + 1] > len) {
            GO_DPRINTF(go->vap, "%s: invalid ie setup by os shim\n", __func__);
            OS_FREE(mem, p2p);
            OS_FREE(mem, other);
            return (int)P2P_GO_INVALID_PARAM;
        }
        const uint32_t elen = 2u + ies[off + 1];
        if (is_p2p_ie(ies + off, elen)) {
            memcpy(p2p + p2p_len, ies + off, elen);
            p2p_len += elen;
        } else {
            memcpy(other + other_len, ies + off, elen);
            other_len += elen;
        }
        off += elen;
    }
    const int rc = wlan_mlme_set_appie(go->vap, frame_type, other, other_len);
    OS_FREE(mem, other);
    // The p2p buffer now belongs to the group owner and must not be freed here. It is stored even
    // when the vap refused the other elements; rc reports only the vap's result.
    ieee80211_p2p_go_store_proberesp_p2p_ie(go, p2p, p2p_len);
    return rc;
}

/* ---- the input filter ---- */

static bool ieee80211_p2p_go_ssid_matches(wlan_if_t vap, const uint8_t* ssid)
{
    const struct ieee80211_node* bss = vap->iv_bss;
    return bss && ssid[1] == bss->ni_esslen && memcmp(ssid + 2, bss->ni_essid, ssid[1]) == 0;
}

static void answer_presence_request(struct ieee80211_p2p_go* go, const uint8_t* f, uint8_t token)
{
    struct ieee80211_p2p_noa_info noa;
    memset(&noa, 0, sizeof(noa));
    uint32_t offset = 0;
    /* Without power save the owner has no absences: an empty NoA. */
    if (go->go_ps)
        p2p_go_ps_get_noa_snapshot(go->go_ps, &noa, &offset);
    // The answer goes to the request's transmitter address at f + 10 and repeats its token, with
    // status 0. The offset comes from the same snapshot as the NoA, so the two belong together.
    wlan_p2p_send_presence_response_action_frame(go, f + 10, token, &noa, offset, 0);
}

// The event points into the received frame and copies none of it, so its frame, ie and src_addr
// fields last no longer than the frame's data. Without a receive status the rssi is reported as 0.
static void fill_rx_event(struct ieee80211_p2p_event* ev, const uint8_t* f, uint32_t len, uint32_t subtype,
                          const uint8_t* ies, uint32_t ie_len, const struct ieee80211_rx_status* rs, uint16_t freq,
                          uint32_t chan_flags, struct wbuf* frame)
{
    memset(ev, 0, sizeof(*ev));
    ev->type = IEEE80211_P2P_EVENT_RX_FRAME;
    ev->rx_frame.subtype = (uint16_t)subtype;
    ev->rx_frame.frame_len = len;
    ev->rx_frame.frame = f;
    ev->rx_frame.ie_len = ie_len;
    ev->rx_frame.ie = ies;
    ev->rx_frame.src_addr = f + 10;
    ev->rx_frame.rssi = rs ? rs->rs_rssi : 0;
    ev->rx_frame.chan_freq = freq;
    ev->rx_frame.chan_flags = chan_flags;
    ev->rx_frame.wbuf = frame;
}

// Handles P2P action frames for the group owner, then offers the frame to the OS. A Presence
// Request is answered here and still goes on to the token check and event below. The result is 0
// on each path.
static int action_frame(struct ieee80211_p2p_go* go, wlan_if_t vap, const uint8_t* f, uint32_t len,
                        struct ieee80211_p2p_event* ev)
{
    wlan_dev_t ic = go->ic;
    if (ic->ic_p2p_devport && ieee80211_addr_eq(f + 4, vap->iv_myaddr)) {
        uint8_t p2p_subtype = 0, token = 0;
        const uint8_t* body = nullptr;
        uint32_t body_len = 0;
        if (ieee80211_parse_p2p_vender_specific_action_frame(vap, f, len, &p2p_subtype, &body, &body_len, &token)) {
            struct ieee80211_p2p_parsed_msg msg;
            memset(&msg, 0, sizeof(msg));
            const bool parsed = body_len && ieee80211_p2p_parse_ies(ic, vap, body, body_len, &msg) == 0;
            // The reply needs only the header and the token, so it is sent even when the body is
            // empty or its elements do not parse.
            if (p2p_subtype == P2P_ACTION_PRESENCE_REQ)
                answer_presence_request(go, f, token);
            if (parsed)
                p2p_free_parsed_ies(&msg);
        }
    }
    uint8_t pub_subtype = 0, pub_token = 0;
    // A P2P action frame whose dialog token fails the check raises no event. Frames that do not
    // parse as this kind skip the check and are delivered.
    if (ieee80211_parse_p2p_action_frame_type_and_dialog_token(vap, f, len, &pub_subtype, &pub_token) &&
        !ieee80211_check_p2p_dialog_token(vap, &go->dialog_tokens, f, pub_subtype, pub_token))
        return 0;
    ieee80211_p2p_go_deliver_p2p_event(go, ev);
    return 0;
}

// Marks the node as a P2P peer or not and decides whether the station may go on. A legacy station
// is turned away only when reject_legacy_assoc is set, and that case sends no response from here.
static int assoc_request(struct ieee80211_p2p_go* go, struct ieee80211_node* ni, uint32_t subtype,
                         const struct ieee80211_p2p_parsed_msg* msg)
{
    wlan_if_t vap = go->vap;
    int result = 0;
    if (!msg->p2p_attributes) {
        ni->p2p_peer = 0;
        if (go->reject_legacy_assoc)
            result = 1;
    } else {
        // The mark is set before any response is sent below, because the output filter reads it to
        // decide whether an association response gets a P2P element.
        ni->p2p_peer = 1;
    }
    // A station that already has an association id is not counted against the limit, so it can
    // reassociate in a full group. With max_clients 8 and 8 associated, a new station gets status
    // 17.
    if (ni->ni_associd == 0 && ieee80211_vap_assoc_count(vap) >= go->max_clients) {
        ieee80211_send_assoc_resp(ni, subtype == SUBTYPE_REASSOC_REQ, STATUS_TOO_MANY_STATIONS);
        result = 1;
    }
    return result;
}

static int probe_request(struct ieee80211_p2p_go* go, struct ieee80211_node* ni, const uint8_t* f,
                         const struct ieee80211_p2p_parsed_msg* msg, struct ieee80211_p2p_event* ev)
{
    wlan_if_t vap = go->vap;
    // The event is raised before the checks below, so the OS also hears of probe requests that the
    // owner leaves unanswered.
    ieee80211_p2p_go_deliver_p2p_event(go, ev);
    const uint8_t* ssid = msg->ssid;
    if (!ssid)
        return 0;
    const bool empty = ssid[1] == 0;
    // With a hidden SSID, a request with an empty SSID is not answered, as a reply would disclose
    // the name. Otherwise an empty SSID, the P2P wildcard or the group's own name passes.
    if ((vap->iv_flags & IEEE80211_F_HIDESSID) && empty)
        return 0;
    if (!(msg->flags & P2P_PARSED_WILDCARD_SSID) && !empty && !ieee80211_p2p_go_ssid_matches(vap, ssid))
        return 0;
    if (msg->rates[0] == 0)
        return 0;
    struct ieee80211_rate_set rates;
    // rates[0] is the count and the rates follow it. The count is capped so that the copy fits
    // rs_rates.
    rates.rs_nrates = msg->rates[0] <= IEEE80211_RATE_MAXSIZE ? msg->rates[0] : IEEE80211_RATE_MAXSIZE;
    memcpy(rates.rs_rates, msg->rates + 1, rates.rs_nrates);
    // A P2P group owner does not respond to devices that support only 802.11b rates, so the
    // request ends here with 1 and no reply.
    if (ieee80211_rateset_is_11b_only(&rates))
        return 1;
    // A requester without P2P attributes gets a response with no P2P elements passed in.
    if (!msg->p2p_attributes) {
        const int rc = ieee80211_send_proberesp(ni, f + 10, nullptr, 0);
        if (rc != 0)
            GO_DPRINTF(vap, "%s: sending of PROBE_RESP failed (no p2p IE). ret=0x%x\n", __func__, (unsigned)rc);
        return 1;
    }
    kdl_mem_handle* mem = ieee80211_ic_mem(go->ic);
    uint8_t* stale = nullptr;
    kdl_os_spin_lock(&go->presp_lock);
    // A pending element becomes current at the first P2P request answered after it was stored.
    // With none pending, the current one is used again.
    if (go->new_presp_p2p_ie) {
        stale = go->presp_p2p_ie;
        go->presp_p2p_ie = go->new_presp_p2p_ie;
        go->presp_p2p_ie_len = go->new_presp_p2p_ie_len;
        go->new_presp_p2p_ie = nullptr;
        go->new_presp_p2p_ie_len = 0;
    }
    const uint8_t* ie = go->presp_p2p_ie;
    const uint32_t ie_len = go->presp_p2p_ie_len;
    os_spin_unlock(&go->presp_lock);
    if (stale)
        OS_FREE(mem, stale);
    const int rc = ieee80211_send_proberesp(ni, f + 10, ie, ie_len);
    if (rc != 0)
        GO_DPRINTF(vap, "%s: sending of PROBE_RESP failed. ret=0x%x\n", __func__, (unsigned)rc);
    return 1;
}

// The order of the checks matters: the length test makes the address reads at f + 4 and f + 10
// valid, and the channel and element checks come before the event is filled from them.
int ieee80211_p2p_go_input_filter_mgmt(struct ieee80211_node* ni, struct wbuf* frame, uint32_t subtype,
                                       void* rx_status)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    if (!ieee80211_vap_started(vap))
        return 0;
    const uint8_t* f = wbuf_get_data_ptr(frame);
    const uint32_t len = wbuf_get_pktlen(frame);
    if (len < WLAN_HDR_LEN)
        return 0;
    if (!ieee80211_addr_eq(f + 4, kBroadcast) && !ieee80211_addr_eq(f + 4, vap->iv_myaddr)) {
        /* A probe request to the P2P device address (the interface address
           but for its first octet) is for the owner too. */
        const bool device_addr = subtype == SUBTYPE_PROBE_REQ && ic->ic_p2p_devport &&
                                 (vap->iv_create_flags & IEEE80211_P2PGO_VAP) &&
                                 memcmp(f + 5, vap->iv_myaddr + 1, IEEE80211_ADDR_LEN - 1) == 0;
        if (!device_addr)
            return 0;
    }
    struct ieee80211_p2p_go* go = (struct ieee80211_p2p_go*)ieee80211_get_filter_context(vap);
    if (!go)
        return 0;
    uint16_t freq = 0;
    uint32_t chan_flags = 0;
    struct ieee80211_chan* cur = ic->ic_get_current_channel ? ic->ic_get_current_channel(ic, &freq, &chan_flags) : nullptr;
    if (!ieee80211_chan_is_real(cur))
        return 0;
    freq = cur->ic_freq;
    chan_flags = cur->ic_flags;
    // The node's own channel is preferred, with the bss node's as fallback. If neither is real,
    // bss_freq is 0 and the frequency comparison below fails.
    const struct ieee80211_chan* bss_chan = ni->ni_chan ? ni->ni_chan : (vap->iv_bss ? vap->iv_bss->ni_chan : nullptr);
    const uint16_t bss_freq = ieee80211_chan_is_real(bss_chan) ? bss_chan->ic_freq : 0;

    const uint8_t* ies = nullptr;
    uint32_t ie_len = 0;
    // Action frames have no element list at a fixed place, so action_frame parses their body
    // itself.
    if (subtype != SUBTYPE_ACTION) {
        ies = ieee80211_get_mgmt_body(f, len, (uint8_t)subtype);
        /* Elements that do not lie inside the frame are not ours to read. */
        if (!ies || ies < f || ies > f + len)
            return 0;
        ie_len = (uint32_t)(f + len - ies);
    }
    struct ieee80211_p2p_event ev;
    fill_rx_event(&ev, f, len, subtype, ies, ie_len, (const struct ieee80211_rx_status*)rx_status, freq,
                  chan_flags, frame);
    if (subtype == SUBTYPE_ACTION) {
        ev.rx_frame.ie = nullptr;
        ev.rx_frame.ie_len = 0;
        return action_frame(go, vap, f, len, &ev);
    }
    if (subtype != SUBTYPE_ASSOC_REQ && subtype != SUBTYPE_REASSOC_REQ && subtype != SUBTYPE_PROBE_REQ)
        return 0;
    // Requests heard while the radio is away from the group's channel are dropped before any event
    // or reply: tuned to 2437 with the group on 2412, the result is 1. Action frames have already
    // been handled by then.
    if (freq != bss_freq)
        return 1;
    struct ieee80211_p2p_parsed_msg msg;
    memset(&msg, 0, sizeof(msg));
    if (ieee80211_p2p_parse_ies(ic, vap, ies, ie_len, &msg) != 0)
        return 0;
    const int result = subtype == SUBTYPE_PROBE_REQ ? probe_request(go, ni, f, &msg, &ev)
                                                    : assoc_request(go, ni, subtype, &msg);
    // The parsed message is released only after the handler returns, because the handlers read its
    // SSID, rates and attributes.
    p2p_free_parsed_ies(&msg);
    return result;
}

/* ---- the output filter ---- */

/* Appends n bytes when the buffer has the tail room; false otherwise. */
static bool append(struct wbuf* buf, const uint8_t* bytes, uint32_t n)
{
    // The old length is read before the tail grows, since it is the offset at which the new bytes
    // start.
    const uint32_t at = wbuf_get_pktlen(buf);
    if (n == 0 || n > 0xFFFF || ieee80211_wbuf_extend_tail(buf, (uint16_t)n) != 0)
        return false;
    memcpy(wbuf_get_data_ptr(buf) + at, bytes, n);
    return true;
}

// Adds P2P elements to association and probe responses. It returns 0 on each path, so a frame
// without enough tail room goes on without the addition. The subtype test ignores the frame type
// bits, so callers must pass management frames.
int ieee80211_p2p_go_output_filter(struct wbuf* buf, struct ieee80211_node* ni, struct wbuf*, int)
{
    if (!ni || !ni->ni_vap)
        return 0;
    struct ieee80211_p2p_go* go = (struct ieee80211_p2p_go*)ieee80211_get_filter_context(ni->ni_vap);
    const uint8_t* f = wbuf_get_data_ptr(buf);
    const uint32_t len = wbuf_get_pktlen(buf);
    if (!go || len < WLAN_HDR_LEN)
        return 0;
    const uint8_t subtype = f[0] & 0xF0;
    if ((subtype == SUBTYPE_ASSOC_RESP || subtype == SUBTYPE_REASSOC_RESP) && ni->p2p_peer) {
        // The two status octets at 26 and 27 must be present, so 28 bytes are the minimum.
        if (len < ASSOC_RESP_STATUS_OFFSET + 2)
            return 0;
        // A nonzero value kept on the node takes precedence. Otherwise the frame's little-endian
        // status is consulted, and success leaves v at 0, which means no Status attribute.
        uint8_t v = (uint8_t)ni->ni_peer_value2;
        if (v == 0) {
            const uint16_t status = (uint16_t)(f[ASSOC_RESP_STATUS_OFFSET] | (f[ASSOC_RESP_STATUS_OFFSET + 1] << 8));
            v = status == 0 ? 0 : status == 5 ? 3 : 4;
        }
        uint8_t ie[6 + 4];
        p2p_build_ie_header(ie);
        uint32_t n = 6;
        if (v) {
            // The attribute is an id, a two-byte little-endian length of 1 and the value, 4 bytes
            // in all. The element's length octet and n both grow by 4, taking the total from 6 to
            // 10.
            ie[6] = P2P_ATTR_STATUS;
            ie[7] = 1;
            ie[8] = 0;
            ie[9] = v;
            ie[1] = (uint8_t)(ie[1] + 4);
            n += 4;
        }
        append(buf, ie, n);
    } else if (subtype == SUBTYPE_PROBE_RESP) {
        const uint8_t* ies = ieee80211_get_mgmt_body(f, len, subtype);
        // A response that carries no P2P element yet is left alone, so legacy requesters are not
        // sent a NoA.
        if (!ies || ies < f || ies > f + len || !ieee80211_p2p_ie_present(ies, (uint32_t)(f + len - ies)))
            return 0;
        // The largest case fits exactly: 6 bytes of header and 57 of NoA attribute make 63.
        uint8_t ie[6 + P2P_GO_NOA_ATTR_MAX];
        kdl_os_spin_lock(&go->lock);
        const uint32_t n = ieee80211_p2p_go_build_p2p_ie(go, 2, ie, sizeof(ie));
        os_spin_unlock(&go->lock);
        append(buf, ie, n);
    }
    return 0;
}
