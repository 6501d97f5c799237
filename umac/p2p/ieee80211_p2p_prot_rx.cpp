// Received P2P public action frames: dispatch by subtype, validation of the
// GO Negotiation, Invitation and Provision Discovery frames, the received
// context later replies answer from, and the indication to the OS layer.
#include "umac/p2p/ieee80211_p2p_prot_rx.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/p2p/ieee80211_p2p_prot_chan.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

// The do/while (0) wrapper makes the macro one statement, which validate_p2p_go_neg_req needs:
// there an else follows the macro directly, and a bare if would capture it. A null vap prints
// nothing. The arguments are evaluated only when P2P messages are on, so they must have no side
// effects the code depends on.
#define P2P_DPRINTF(vap, ...)                                        \
    do {                                                             \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P)) \
            ieee80211_vap_print((vap), __VA_ARGS__);                 \
    } while (0)

#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
// Expands its argument six times, so pass a plain pointer and no expression with side effects. It
// supplies exactly the six values MAC_FMT consumes.
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]
// Length of the three-address 802.11 management header: frame control 2, duration 2, three
// addresses 18, sequence control 2. The action body starts right behind it.
#define WLAN_HDR_LEN 24
#define P2P_PUBLIC_ACTION_CATEGORY 4
#define P2P_PUBLIC_ACTION_VENDOR 9


// Blocks here are allocated and freed through this one handle, so each OS_FREE must name the same
// handle as its OS_MALLOC.
static kdl_mem_handle* rx_mem(struct ieee80211_p2p_prot* prot) { return ieee80211_ic_mem(prot->ic); }

int proc_rx_mgmt_frame(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_event* ev)
{
    // The values are the frame control byte with type and subtype bits in place: 0x50 probe
    // response, 0x80 beacon, 0xD0 action. Only the first two can produce a non-zero result; action
    // frames are handled for their side effects and return 0.
    switch (ev->rx_frame.subtype) {
    case 0x50:
    case 0x80:
        // Runs for each beacon and probe response, before the desired-peer test, so the device
        // filters are refreshed even when no desired peer is active.
        update_dev_filters(prot);
        if (!prot->desired_peer.active)
            return 0;
        return check_for_desired_peers(prot, ev->rx_frame.frame, ev->rx_frame.frame_len, ev->rx_frame.chan_freq);
    case 0xD0:
        proc_rx_action_frame(prot, ev);
        return 0;
    default:
        return 0;
    }
}

void proc_rx_action_frame(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_event* ev)
{
    const uint32_t frame_len = ev->rx_frame.frame_len;
    // Two body bytes are the least that category and action need. A 25-byte frame is dropped here
    // and logged with len=1; a 26-byte frame passes and is judged again by the stricter length
    // test for public action frames. The conditional in the log keeps the unsigned subtraction
    // from wrapping on frames shorter than the header.
    if (!ev->rx_frame.frame || frame_len < WLAN_HDR_LEN + 2) {
        P2P_DPRINTF(prot->vap, "%s: action frame too short, len=%d\n", __func__,
                    frame_len < WLAN_HDR_LEN ? 0 : (int)(frame_len - WLAN_HDR_LEN));
        return;
    }
    const uint8_t* body = ev->rx_frame.frame + WLAN_HDR_LEN;
    const uint32_t len = frame_len - WLAN_HDR_LEN;
    if (body[0] != P2P_PUBLIC_ACTION_CATEGORY) {
        P2P_DPRINTF(prot->vap, "%s: unsupport action frame category=%d\n", __func__, body[0]);
        return;
    }
    proc_rx_public_action_frame(prot, ev, body, len);
}

void proc_rx_public_action_frame(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_event* ev,
                                 const uint8_t* body, uint32_t len)
{
    // A vendor frame needs seven body bytes: category, action, three OUI bytes, OUI type and P2P
    // subtype. Testing once here lets the code below read body[2] to body[6] without further
    // checks, and keeps len - 6 at 1 or more.
    if (len <= 6) {
        P2P_DPRINTF(prot->vap, "%s: public action frame too short, len=%d\n", __func__, len);
        return;
    }
    // Address 2 of the management header, the transmitter, follows frame control, duration and
    // address 1 (2 + 2 + 6 = 10). It points into the received frame and is in bounds because
    // proc_rx_action_frame has checked the header length.
    const uint8_t* ta = ev->rx_frame.frame + 10;
    switch (body[1]) {
    case P2P_PUBLIC_ACTION_VENDOR:
        if (body[2] != 0x50 || body[3] != 0x6F || body[4] != 0x9A) {
            P2P_DPRINTF(prot->vap, "%s: unknown OUI %02x:%02x:%02x\n", __func__, body[2], body[3], body[4]);
            return;
        }
        if (body[5] != P2P_OUI_TYPE) {
            P2P_DPRINTF(prot->vap, "%s: unknown OUI type %d\n", __func__, body[5]);
            return;
        }
        // Drops category, action, OUI and OUI type, so the callee's data starts at the subtype
        // byte.
        proc_rx_p2p_public_action_frame(prot, ev, ta, body + 6, len - 6);
        return;
    case P2P_GAS_INITIAL_REQUEST:
        // GAS requests are answered only in certification mode; otherwise the peer gets no reply
        // at all.
        if (!prot->ic->ic_p2p_cert) {
            P2P_DPRINTF(prot->vap, "%s: GAS Initial Request ignored\n", __func__);
            return;
        }
    {
        /* The certification answer: no service, but an ANQP element. */
        uint8_t none[1];
        // An empty but non-null buffer: a null pointer would end the response at its query
        // response length instead. The one-byte array exists only to give the buffer a start
        // address, as its capacity is 0.
        struct p2p_buf tlvs;
        p2p_buf_init(&tlvs, none, 0);
        // In a GAS frame body[2] is the dialog token, not an OUI byte; echoing it lets the
        // requester match the answer to its query. The status is 0, and comeback delay and update
        // indicator are both 1.
        wlan_p2p_send_sd_response_action_frame(prot, ta, body[2], 0, 1, 1, &tlvs);
        return;
    }
    case P2P_GAS_INITIAL_RESPONSE:
        if (prot->ic->ic_p2p_cert)
            P2P_DPRINTF(prot->vap, "%s: GAS Initial Response received\n", __func__);
        return;
    default:
        P2P_DPRINTF(prot->vap, "%s: Unsupported public action frame, action field=%x\n", __func__, body[1]);
        return;
    }
}

/* ---- validators ---- */

int validate_p2p_go_neg_req(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_parsed_msg* msg,
                            const uint8_t*, const uint8_t* ta)
{
    wlan_if_t vap = prot->vap;
    // Missing attributes fall into two classes here. Capability, GO Intent and Configuration
    // Timeout are only logged and the request stays valid, so users of the parsed message must
    // still test those pointers for null. Listen Channel, Operating Channel, Channel List,
    // Intended Interface Address and Device Info are required and make it invalid.
    if (!msg->capability)
        P2P_DPRINTF(vap, "%s: Mandatory Capability attribute missing from GO Negotiation Request\n", __func__);
    if (!msg->go_intent)
        P2P_DPRINTF(vap, "%s: Mandatory GO Intent attribute missing from GO Negotiation Request\n", __func__);
    else if (*msg->go_intent >= 32) {
        // The byte holds the intent in its upper bits and the tie breaker in bit 0, so 15 is the
        // highest intent. A value of 31 is intent 15 with the tie breaker set and passes; 32 would
        // be intent 16 and is refused. The shift makes the log show the intent alone.
        P2P_DPRINTF(vap, "%s: Invalid GO Intent value (%u) received\n", __func__, *msg->go_intent >> 1);
        return 0;
    }
    if (!msg->config_timeout)
        P2P_DPRINTF(vap, "%s: Mandatory Configuration Timeout attribute missing\n", __func__);
    if (!msg->listen_channel) {
        P2P_DPRINTF(vap, "%s: No Listen Channel attribute received\n", __func__);
        return 0;
    }
    if (!msg->operating_channel) {
        P2P_DPRINTF(vap, "%s: No Operating Channel attribute received\n", __func__);
        return 0;
    }
    if (!msg->channel_list) {
        P2P_DPRINTF(vap, "%s: No Channel List attribute received\n", __func__);
        return 0;
    }
    if (!msg->intended_addr) {
        P2P_DPRINTF(vap, "%s: No Intended P2P Interface Address attribute received\n", __func__);
        return 0;
    }
    if (!msg->p2p_device_addr) {
        P2P_DPRINTF(vap, "%s: No P2P Device Info attribute received\n", __func__);
        return 0;
    }
    // The device address claimed inside the message must be the address that transmitted it,
    // otherwise one device could negotiate in another's name. The null test above has to come
    // first.
    if (memcmp(msg->p2p_device_addr, ta, IEEE80211_ADDR_LEN) != 0) {
        P2P_DPRINTF(vap, "%s: Unexpected GO Negotiation Request SA=" MAC_FMT " != dev_addr=" MAC_FMT "\n",
                    __func__, MAC_ARGS(ta), MAC_ARGS(msg->p2p_device_addr));
        return 0;
    }
    // A request has no outcome to report, so a Status attribute is tolerated only when it says
    // success.
    if (msg->status && *msg->status != 0) {
        P2P_DPRINTF(vap, "%s: Unexpected Status attribute (%d) in GO Negotiation Request\n", __func__,
                    *msg->status);
        return 0;
    }
    return 1;
}

int validate_p2p_go_neg_resp(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_parsed_msg* msg,
                             const uint8_t*, const uint8_t*)
{
    wlan_if_t vap = prot->vap;
    // Status comes first because it decides which other attributes are needed; without it the
    // response cannot be interpreted.
    if (!msg->status) {
        P2P_DPRINTF(vap, "%s: No Status attribute received\n", __func__);
        return 0;
    }
    // A rejection is a well-formed response and counts as valid, although none of the later
    // attributes has been checked. A result of 1 therefore doesn't promise that go_intent,
    // intended_addr or channel_list are present.
    if (*msg->status != 0) {
        P2P_DPRINTF(vap, "%s: GO Negotiation rejected: status %d\n", __func__, *msg->status);
        return 1;
    }
    if (!msg->capability)
        P2P_DPRINTF(vap, "%s: Mandatory Capability attribute missing from GO Negotiation Response\n", __func__);
    if (!msg->p2p_device_addr)
        P2P_DPRINTF(vap, "%s: Mandatory P2P Device Info attribute missing from GO Negotiation Response\n",
                    __func__);
    if (!msg->intended_addr) {
        P2P_DPRINTF(vap, "%s: No Intended P2P Interface Address attribute received\n", __func__);
        return 0;
    }
    // Unlike in the request, a missing GO Intent is fatal in a successful response.
    if (!msg->go_intent) {
        P2P_DPRINTF(vap, "%s: No GO Intent attribute received\n", __func__);
        return 0;
    }
    if (*msg->go_intent >= 32) {
        P2P_DPRINTF(vap, "%s: Invalid GO Intent value (%u) received\n", __func__, *msg->go_intent >> 1);
        return 0;
    }
    if (!msg->config_timeout)
        P2P_DPRINTF(vap, "%s: Mandatory Configuration Timeout attribute missing\n", __func__);
    if (!msg->operating_channel)
        P2P_DPRINTF(vap, "%s: Mandatory Operating Channel attribute missing\n", __func__);
    if (!msg->channel_list) {
        P2P_DPRINTF(vap, "%s: No Channel List attribute received\n", __func__);
        return 0;
    }
    return 1;
}

int validate_p2p_go_neg_conf(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_parsed_msg* msg,
                             const uint8_t*, const uint8_t*)
{
    wlan_if_t vap = prot->vap;
    // This is the only way a confirmation becomes invalid. The attributes checked further down are
    // merely logged when absent.
    if (!msg->status) {
        P2P_DPRINTF(vap, "%s: No Status attribute received\n", __func__);
        return 0;
    }
    if (*msg->status != 0)
        return 1;
    if (!msg->capability)
        P2P_DPRINTF(vap, "%s: Mandatory Capability attribute missing\n", __func__);
    if (!msg->operating_channel)
        P2P_DPRINTF(vap, "%s: Mandatory Operating Channel attribute missing\n", __func__);
    if (!msg->channel_list)
        P2P_DPRINTF(vap, "%s: Mandatory Channel List attribute missing\n", __func__);
    if (!msg->group_id)
        P2P_DPRINTF(vap, "%s: Mandatory P2P Group ID attribute missing\n", __func__);
    return 1;
}

int validate_p2p_invit_req(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_parsed_msg* msg,
                           const uint8_t*, const uint8_t*)
{
    wlan_if_t vap = prot->vap;
    // These three attributes are what proc_rx_with_context dereferences or parses for an
    // invitation, so it does so only after a result of 1. Operating Channel isn't tested here,
    // since whether it is needed depends on the invitation flags.
    if (!msg->group_id) {
        P2P_DPRINTF(vap, "%s: Mandatory P2P Group ID attribute missing from Invitation Request\n", __func__);
        return 0;
    }
    if (!msg->channel_list) {
        P2P_DPRINTF(vap, "%s: Mandatory Channel List attribute missing from Invitation Request\n", __func__);
        return 0;
    }
    if (!msg->invitation_flags) {
        P2P_DPRINTF(vap, "%s: Mandatory Invitation Flags attribute missing from Invitation Request\n", __func__);
        return 0;
    }
    return 1;
}

int validate_p2p_prov_disc_req(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_parsed_msg* msg,
                               const uint8_t*, const uint8_t*)
{
    // Nothing is required of this request: missing attributes are logged and the result is 1 in
    // every case.
    if (!msg->capability)
        P2P_DPRINTF(prot->vap, "%s: Capability attribute missing from Provision Discovery Request\n", __func__);
    if (!msg->group_id)
        P2P_DPRINTF(prot->vap, "%s: Group ID attribute missing from Provision Discovery Request\n", __func__);
    return 1;
}

int validate_event_param(struct ieee80211_p2p_prot* prot, uint32_t event, const void* data, uint32_t len)
{
    // The range tests depend on the numeric order of the event constants. An event inserted within
    // a range joins its class without any change here, and one added outside needs its own term.
    const bool with_data = (event >= P2P_DISC_EVENT_TX_GO_NEG_REQ && event <= P2P_DISC_EVENT_TX_PROV_DISC_RESP) ||
                           (event >= P2P_DISC_EVENT_SCAN_START && event <= P2P_DISC_EVENT_RX_MGMT) ||
                           event == P2P_DISC_EVENT_DISC_SCAN_REQ || event == P2P_DISC_EVENT_APP_IE_UPDATE;
    const bool without = (event >= P2P_DISC_EVENT_START && event <= P2P_DISC_EVENT_SHUTDOWN) ||
                         event == P2P_DISC_EVENT_START_GO || event == P2P_DISC_EVENT_START_CLIENT ||
                         event == P2P_DISC_EVENT_SCAN_INIT || event == P2P_DISC_EVENT_LISTEN_ST_DISC_REQ ||
                         event == P2P_DISC_EVENT_START_PEND_DISCSCAN ||
                         (event >= P2P_DISC_EVENT_DISC_SCAN_STOP && event <= P2P_DISC_EVENT_TMR_DISC_SCAN_EXPIRE);
    // Both branches only log. The result is 0 whatever was found, so a caller can't take it as a
    // verdict on the event.
    if (with_data) {
        if (!data || len < P2P_DISC_EVENT_DATA_LEN)
            P2P_DPRINTF(prot->vap, "%s: Error: event %s without its data, len=%d\n", __func__,
                        p2p_disc_event_name(event), len);
    } else if (!without) {
        P2P_DPRINTF(prot->vap, "%s: unhandled event %s\n", __func__, p2p_disc_event_name(event));
    }
    return 0;
}

/* ---- handlers ---- */

/* One zeroed head of the given size with room for the elements after the
   dialog token behind it, or null (reported). */
static void* alloc_rx_block(struct ieee80211_p2p_prot* prot, uint32_t head, uint32_t len, uint32_t* ie_len)
{
    // len counts from the dialog token, so at least that byte must exist. A length of exactly 1 is
    // accepted and gives an element length of 0.
    if (len < 1) {
        P2P_DPRINTF(prot->vap, "%s: invalid frame. Ignored.\n", __func__);
        return nullptr;
    }
    *ie_len = len - 1;
    // One allocation holds head and elements, so a single OS_FREE releases both. With len 101, 100
    // element bytes follow the head; the dialog token isn't stored there.
    const uint32_t size = head + *ie_len;
    void* p = OS_MALLOC(rx_mem(prot), size, nullptr);
    if (!p) {
        P2P_DPRINTF(prot->vap, "%s: OS_MALLOC failed, size=%d\n", __func__, size);
        return nullptr;
    }
    // Only the head is cleared. The element area stays uninitialised until the caller copies into
    // it, which must happen before the block is indicated.
    memset(p, 0, head);
    return p;
}

/* GO Negotiation Request and Response, Invitation Request, Provision
   Discovery Request: a context and the element copy in one block. */
static void proc_rx_with_context(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_event* ev,
                                 const uint8_t* ta, const uint8_t* data, uint32_t len, uint32_t frame_type)
{
    wlan_if_t vap = prot->vap;
    uint32_t ie_len = 0;
    // Whatever the paths below don't set, such as we_are_GO, start_new_group or peer_go_intent,
    // keeps the zero it gets from this allocation.
    auto* ctx = (struct ieee80211_p2p_rx_context*)alloc_rx_block(prot, sizeof(struct ieee80211_p2p_rx_context), len,
                                                                 &ie_len);
    if (!ctx)
        return;
    if (ieee80211_p2p_parse(prot->ic, vap, data, len, &ctx->msg) != 0) {
        P2P_DPRINTF(vap, "%s: invalid frame. Ignored.\n", __func__);
        // The parsed message lives inside the block, so what it holds is released before the block
        // itself, here and at the end.
        p2p_free_parsed_ies(&ctx->msg);
        OS_FREE(rx_mem(prot), ctx);
        return;
    }
    struct ieee80211_p2p_parsed_msg* msg = &ctx->msg;
    // The elements begin directly behind the context, in the room alloc_rx_block added. The copy
    // skips the dialog token, which the indication carries separately.
    uint8_t* ies = (uint8_t*)(ctx + 1);
    memcpy(ies, data + 1, ie_len);
    ctx->ie_len = ie_len;
    int forced_status = 0;
    switch (frame_type) {
    case P2P_TX_GO_NEG_REQ:
        ctx->frame_valid = (uint32_t)validate_p2p_go_neg_req(prot, msg, data, ta);
        break;
    case P2P_TX_GO_NEG_RESP:
        /* The certification test setting answers every success as "not
           available": the status the validator and the OS layer see. */
        if (prot->ic->ic_p2p_force_resp_status && msg->status && *msg->status == 0) {
            *(uint8_t*)msg->status = P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE;
            // The status is now non-zero, so the validator takes its rejection path and returns 1
            // without looking at the remaining attributes. The flag remembers that the element
            // copy still holds the old status.
            forced_status = 1;
        }
        ctx->frame_valid = (uint32_t)validate_p2p_go_neg_resp(prot, msg, data, ta);
        break;
    case P2P_TX_INVITE_REQ:
        ctx->frame_valid = (uint32_t)validate_p2p_invit_req(prot, msg, data, ta);
        break;
    default:
        ctx->frame_valid = (uint32_t)validate_p2p_prov_disc_req(prot, msg, data, ta);
        break;
    }
    ctx->rx_freq = (uint16_t)ev->rx_frame.chan_freq;
    // This is a borrowed pointer to the event being delivered, and the context that holds it is
    // freed before this function returns.
    ctx->rx_event = ev;
    if (frame_type == P2P_TX_GO_NEG_REQ || frame_type == P2P_TX_GO_NEG_RESP) {
        // The intent can be absent even in a valid frame: a request merely logs that, and a
        // rejecting response isn't checked for it. The stored byte still includes the tie breaker
        // in bit 0, so 31 means intent 15 with the bit set.
        if (msg->go_intent)
            ctx->peer_go_intent = *msg->go_intent;
    }
    // A Provision Discovery Request skips the channel list step, and its rx_kind stays at the zero
    // from the allocation.
    if (frame_type != P2P_TX_PROV_DISC_REQ) {
        ctx->rx_kind = frame_type;
        proc_channel_list_attrib(prot, ctx);
    }
    // frame_valid guarantees that invitation_flags and group_id are non-null, so this test must
    // stay ahead of the dereference. Bit 0 of the flags chooses the case: 0x01 starts a group
    // again, while 0x00 invites into a running one.
    if (frame_type == P2P_TX_INVITE_REQ && ctx->frame_valid) {
        ctx->start_new_group = (*msg->invitation_flags & 0x01) ? 1 : 0;
        uint8_t grp_dev[IEEE80211_ADDR_LEN];
        const uint8_t* ssid = nullptr;
        uint32_t ssid_len = 0;
        // The order of the two conditions matters: grp_dev is uninitialised until the parse has
        // succeeded. If the group's device address is our own, the peer is inviting us to a group
        // we own.
        if (wlan_p2p_parse_group_id(vap, msg->group_id, (uint32_t)msg->group_id_len, grp_dev, &ssid, &ssid_len) ==
                0 &&
            memcmp(grp_dev, vap->iv_myaddr, IEEE80211_ADDR_LEN) == 0)
            ctx->we_are_GO = 1;
        if (!ctx->start_new_group) {
            // A running group already has a channel, and a joiner must be told which. The request
            // passed validate_p2p_invit_req without it, so the verdict is withdrawn here; the
            // frame is still indicated, with frame_valid 0.
            if (!msg->operating_channel) {
                P2P_DPRINTF(vap, "%s: Error: joining a group without Operating Channel attribute\n", __func__);
                ctx->frame_valid = 0;
            } else if (!ctx->we_are_GO && ssid) {
                // Operating Channel is three bytes of country string, then the operating class in
                // op[3] and the channel number in op[4]. Class 81 with channel 6, for example,
                // stands for 2437 MHz.
                const uint8_t* op = msg->operating_channel;
                const int freq = wlan_p2p_channel_to_freq(op, op[3], op[4]);
                // Only a positive result is a frequency. A negative one would turn into a huge
                // value in the unsigned cast and end up in the cache.
                if (freq > 0)
                    p2p_prot_update_p2p_cache(prot, nullptr, ssid, ssid_len, (uint32_t)freq);
            }
        }
    }
    // The element copy was taken before the status was overwritten through msg, so it is patched
    // separately. Without this the OS layer would read success in the elements while the context
    // says rejected.
    if (forced_status)
        ieee80211_p2p_hack_p2p_ie_status_code(prot->ic, vap, ies, ie_len, P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE);

    // The indication is itself part of the context block, so it needs no allocation and disappears
    // with it.
    struct p2p_rx_frame_indication* ind = &ctx->indication;
    ind->type = IEEE80211_P2P_PROT_EVENT_RX_ACT_FRAME;
    ind->frame_type = frame_type;
    if (frame_type == P2P_TX_GO_NEG_REQ || frame_type == P2P_TX_GO_NEG_RESP) {
        memcpy(ind->u.go_neg.ta, ta, IEEE80211_ADDR_LEN);
        ind->u.go_neg.dialog_token = msg->dialog_token;
        ind->u.go_neg.rx_context = ctx;
        ind->u.go_neg.ies = ies;
        ind->u.go_neg.ie_len = ie_len;
    } else {
        memcpy(ind->u.req.ta, ta, IEEE80211_ADDR_LEN);
        // Offset 16 is address 3 of the management header, the BSSID. The negotiation variant
        // above records only the transmitter.
        memcpy(ind->u.req.bssid, ev->rx_frame.frame + 16, IEEE80211_ADDR_LEN);
        ind->u.req.dialog_token = msg->dialog_token;
        ind->u.req.rx_context = ctx;
        ind->u.req.ies = ies;
        ind->u.req.ie_len = ie_len;
    }
    P2P_DPRINTF(vap, "%s: indicate frame type %d from " MAC_FMT ", token %d, valid %d\n", __func__, frame_type,
                MAC_ARGS(ta), msg->dialog_token, ctx->frame_valid);
    // Invalid frames are indicated as well, so the receiver has to look at frame_valid in the
    // context. The indication, the context and the elements all lie in the block freed right after
    // this call; anything needed later must be copied before the handler returns.
    prot->evhandler(prot->evhandler_arg, ind);
    p2p_free_parsed_ies(&ctx->msg);
    OS_FREE(rx_mem(prot), ctx);
}

/* The indication of a frame nothing answers: one block with the elements. */
struct p2p_rx_plain_block {
    struct p2p_rx_frame_indication ind;
    // A flexible array adds nothing to sizeof, so the head size passed to alloc_rx_block covers
    // the indication alone and the element bytes are added to it.
    uint8_t ies[];
};

static void proc_rx_without_context(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_event* ev,
                                    const uint8_t* ta, const uint8_t* data, uint32_t len, uint32_t frame_type)
{
    wlan_if_t vap = prot->vap;
    uint32_t ie_len = 0;
    auto* blk = (struct p2p_rx_plain_block*)alloc_rx_block(prot, sizeof(struct p2p_rx_plain_block), len, &ie_len);
    if (!blk)
        return;
    // The parsed message can stay on the stack because the indication takes only values from it,
    // and its element pointer refers to the copy in the block.
    struct ieee80211_p2p_parsed_msg msg;
    if (ieee80211_p2p_parse(prot->ic, vap, data, len, &msg) != 0) {
        P2P_DPRINTF(vap, "%s: invalid frame. Ignored.\n", __func__);
        p2p_free_parsed_ies(&msg);
        OS_FREE(rx_mem(prot), blk);
        return;
    }
    memcpy(blk->ies, data + 1, ie_len);
    struct p2p_rx_frame_indication* ind = &blk->ind;
    ind->type = IEEE80211_P2P_PROT_EVENT_RX_ACT_FRAME;
    ind->frame_type = frame_type;
    int indicate = 1;
    if (frame_type == P2P_TX_GO_NEG_CONF) {
        // The verdict is used for the log line only. It is 0 exactly when Status is missing, which
        // is also the condition that drops the frame below, so the two agree.
        const int valid = validate_p2p_go_neg_conf(prot, &msg, data, ta);
        P2P_DPRINTF(vap, "%s: GO Negotiation Confirmation valid=%d\n", __func__, valid);
        /* No status to report without the attribute: the frame is dropped. */
        if (!msg.status) {
            P2P_DPRINTF(vap, "%s: invalid frame. Ignored.\n", __func__);
            indicate = 0;
        } else {
            memcpy(ind->u.go_neg_conf.ta, ta, IEEE80211_ADDR_LEN);
            ind->u.go_neg_conf.dialog_token = msg.dialog_token;
            // A non-zero status is passed on like any other, so the OS layer learns of a
            // negotiation the peer ended with a failure.
            ind->u.go_neg_conf.status = *msg.status;
            ind->u.go_neg_conf.ies = blk->ies;
            ind->u.go_neg_conf.ie_len = ie_len;
        }
    } else {
        memcpy(ind->u.resp.ta, ta, IEEE80211_ADDR_LEN);
        memcpy(ind->u.resp.bssid, ev->rx_frame.frame + 16, IEEE80211_ADDR_LEN);
        ind->u.resp.dialog_token = msg.dialog_token;
        ind->u.resp.ies = blk->ies;
        ind->u.resp.ie_len = ie_len;
    }
    // A dropped confirmation skips only the handler call and still goes through both releases
    // below.
    if (indicate)
        prot->evhandler(prot->evhandler_arg, ind);
    p2p_free_parsed_ies(&msg);
    OS_FREE(rx_mem(prot), blk);
}

/* The seven frames' handlers: requests and the negotiation response keep a
   context, the others only their elements. */
#define P2P_RX_FRAME_HANDLER(name, path, frame_type) \
    static void name(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_event* ev, const uint8_t* ta, \
                     const uint8_t* data, uint32_t len) \
    { \
        path(prot, ev, ta, data, len, frame_type); \
    }
// The P2P_TX_ value, not the over-the-air subtype, becomes frame_type: it selects the branches
// inside the shared path and is what the OS layer sees in the indication. A frame type given to
// the wrong path would fall into that path's last branch and be filled in as another frame.
P2P_RX_FRAME_HANDLER(proc_rx_p2p_go_neg_req, proc_rx_with_context, P2P_TX_GO_NEG_REQ)
P2P_RX_FRAME_HANDLER(proc_rx_p2p_go_neg_resp, proc_rx_with_context, P2P_TX_GO_NEG_RESP)
P2P_RX_FRAME_HANDLER(proc_rx_p2p_go_neg_conf, proc_rx_without_context, P2P_TX_GO_NEG_CONF)
P2P_RX_FRAME_HANDLER(proc_rx_p2p_invit_req, proc_rx_with_context, P2P_TX_INVITE_REQ)
P2P_RX_FRAME_HANDLER(proc_rx_p2p_invit_resp, proc_rx_without_context, P2P_TX_INVITE_RESP)
P2P_RX_FRAME_HANDLER(proc_rx_p2p_prov_disc_req, proc_rx_with_context, P2P_TX_PROV_DISC_REQ)
P2P_RX_FRAME_HANDLER(proc_rx_p2p_prov_disc_resp, proc_rx_without_context, P2P_TX_PROV_DISC_RESP)
#undef P2P_RX_FRAME_HANDLER

void proc_rx_p2p_public_action_frame(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_event* ev,
                                     const uint8_t* ta, const uint8_t* data, uint32_t len)
{
    // Frames coming through proc_rx_public_action_frame have at least one byte here; the test
    // covers any other caller of this exported function.
    if (len < 1)
        return;
    const uint8_t subtype = data[0];
    // With the subtype removed, data starts at the dialog token, as the validators and parsers
    // expect. A seven-byte body arrives with len 1 and leaves 0, which alloc_rx_block then refuses
    // for the negotiation, invitation and provision discovery frames.
    data++;
    len--;
    switch (subtype) {
    case P2P_GO_NEG_REQ:
        // A new request starts with no selected operating channel. The reset must come before the
        // handler, which indicates the frame synchronously; done afterwards, it would wipe a
        // channel chosen while the request was being handled.
        p2p_prot_update_selected_op_chan(prot, 0, 0);
        proc_rx_p2p_go_neg_req(prot, ev, ta, data, len);
        break;
    case P2P_GO_NEG_RESP:
        proc_rx_p2p_go_neg_resp(prot, ev, ta, data, len);
        break;
    case P2P_GO_NEG_CONF:
        proc_rx_p2p_go_neg_conf(prot, ev, ta, data, len);
        break;
    case P2P_INVITATION_REQ:
        p2p_prot_update_selected_op_chan(prot, 0, 0);
        proc_rx_p2p_invit_req(prot, ev, ta, data, len);
        break;
    case P2P_INVITATION_RESP:
        proc_rx_p2p_invit_resp(prot, ev, ta, data, len);
        // Posted after the handler, so the OS layer has been given the response before the
        // discovery event is raised. The handler returns no result, so the event is posted even if
        // the frame was dropped as malformed.
        p2p_disc_post(prot, P2P_DISC_EVENT_RX_INVITE_RESP, nullptr);
        break;
    case P2P_DEV_DISC_REQ:
        // Device Discoverability frames are processed only in certification mode and are otherwise
        // ignored without a message.
        if (prot->ic->ic_p2p_cert)
            p2p_process_dev_disc_req(prot, ev, ta, data, len);
        break;
    case P2P_DEV_DISC_RESP:
        if (prot->ic->ic_p2p_cert)
            p2p_process_dev_disc_resp(prot, ev, ta, data, len);
        break;
    case P2P_PROV_DISC_REQ:
        proc_rx_p2p_prov_disc_req(prot, ev, ta, data, len);
        break;
    case P2P_PROV_DISC_RESP:
        proc_rx_p2p_prov_disc_resp(prot, ev, ta, data, len);
        // Same order as for the Invitation Response: indication first, then the event, which
        // carries no data of its own.
        p2p_disc_post(prot, P2P_DISC_EVENT_RX_PROV_DISC_RESP, nullptr);
        break;
    default:
        P2P_DPRINTF(prot->vap, "%s: Unsupported P2P Public Action frame type %d\n", __func__, subtype);
        break;
    }
}
