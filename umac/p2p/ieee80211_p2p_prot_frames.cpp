// GO Negotiation, Invitation and Provision Discovery frames: the OS
// layer's send requests turned into transmit requests for the discovery
// machine, the seven frame builders, and the P2P elements of the device's
// probe requests and responses.
#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/p2p/ieee80211_p2p_prot_chan.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"

// Turns send requests into queued transmit requests and builds the frames from them. The two entry
// functions check a request, copy it with its additional elements into one p2p_tx_event_info, add
// what the scan table or the answered frame tells about the peer, and post it to the discovery
// machine. The builders work from that copy: frame_start writes the action header, the P2P
// attributes follow under prot->lock, and frame_finish appends the additional elements and checks
// for overflow. The two probe functions instead write a bare P2P element into a caller's buffer.
#define P2P_DPRINTF(vap, ...)                                        \
    do {                                                             \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P)) \
            ieee80211_vap_print((vap), __VA_ARGS__);                 \
    } while (0)

#define STATUS_INVALID_PARAMETER_P2P 0xC000000Du
#define STATUS_NO_MEMORY_P2P 0xC000009Au

/* ---- sizes ---- */

/* Every attribute a frame can carry, at its largest, with the device's
   current name and secondary types; each further element of a split body
   costs its 6-byte header. */
uint32_t p2p_prot_p2p_ie_max_len(struct ieee80211_p2p_prot* prot, uint32_t frame_type)
{
    // A Provision Discovery Response is built without a P2P element, so its additional elements
    // may fill the whole room behind the action header. If p2p_prot_build_prov_disc_resp_frame
    // ever writes an element, this case has to go.
    if (frame_type == P2P_TX_PROV_DISC_RESP)
        return 0;
    // Attribute header of 3 bytes and country string of 3, then per class its number, a channel
    // count and the channels, with both tables counted as full.
    const uint32_t chan_list = 3 + 3 + P2P_MAX_REG_CLASSES * (2 + P2P_MAX_REG_CLASS_CHANNELS);
    // Attribute header, device address, config methods, primary type, count byte, secondary types,
    // and a 4-byte header in front of the name. Name and type count can change at run time, so the
    // result can't be kept as a constant.
    const uint32_t dev_info = 3 + 6 + 2 + WPS_DEV_TYPE_LEN + 1 + WPS_DEV_TYPE_LEN * prot->num_sec_dev_types + 4 +
                              prot->device_name_len;
    /* status, capability, intent, timeouts, listen and operating channel,
       extended listen timing, intended address, group ID, BSSID, flags */
    const uint32_t attrs = 4 + 5 + 4 + 5 + 8 + 8 + 7 + 9 + 41 + 9 + 4 + chan_list + dev_info;
    const uint32_t body = 4 + attrs;
    // Adds the element ID and length bytes and the headers of further elements. A body of 450
    // bytes gives 450 + 2 + 6 * 3 = 470. An element holds up to 255 bytes, so dividing by 200 errs
    // on the large side.
    return body + 2 + 6 * (body / 200 + 1);
}

/* The additional elements and their length of a send request. */
static void add_ies_of(const struct p2p_tx_action_params* p, const uint8_t** ies, uint32_t* len)
{
    *ies = nullptr;
    *len = 0;
    // The elements sit in a different parameter struct for each type, so the union member read has
    // to match frame_type. Both entry functions have rejected unknown types before they come here.
    switch (p->frame_type) {
    case P2P_TX_GO_NEG_REQ:
        *ies = p->u.req.u.go_neg.ies;
        *len = p->u.req.u.go_neg.ies_len;
        break;
    case P2P_TX_PROV_DISC_REQ:
        *ies = p->u.req.u.prov_disc.ies;
        *len = p->u.req.u.prov_disc.ies_len;
        break;
    case P2P_TX_INVITE_REQ:
        *ies = p->u.req.u.invit.ies;
        *len = p->u.req.u.invit.ies_len;
        break;
    case P2P_TX_GO_NEG_RESP:
        *ies = p->u.reply.u.go_neg_resp.ies;
        *len = p->u.reply.u.go_neg_resp.ies_len;
        break;
    case P2P_TX_GO_NEG_CONF:
        *ies = p->u.reply.u.go_neg_conf.ies;
        *len = p->u.reply.u.go_neg_conf.ies_len;
        break;
    case P2P_TX_PROV_DISC_RESP:
        *ies = p->u.reply.u.prov_disc_resp.ies;
        *len = p->u.reply.u.prov_disc_resp.ies_len;
        break;
    case P2P_TX_INVITE_RESP:
        *ies = p->u.reply.u.invit_resp.ies;
        *len = p->u.reply.u.invit_resp.ies_len;
        break;
    default:
        break;
    }
    // A length without a pointer counts as no elements, which keeps alloc_tx from copying from
    // null.
    if (!*ies)
        *len = 0;
}

/* A zeroed transmit request with the send request and its elements copied
   in, or null (no memory). */
static struct p2p_tx_event_info* alloc_tx(struct ieee80211_p2p_prot* prot, struct p2p_tx_action_params* params,
                                          const uint8_t* ies, uint32_t ies_len)
{
    // The elements are stored right behind the struct in the same allocation, so one OS_FREE
    // releases both. Both callers run ies_too_long first, which bounds ies_len and keeps this sum
    // from wrapping.
    const uint32_t size = (uint32_t)sizeof(struct p2p_tx_event_info) + ies_len;
    auto* tx = (struct p2p_tx_event_info*)OS_MALLOC(ieee80211_ic_mem(prot->ic), size, nullptr);
    if (!tx) {
        P2P_DPRINTF(prot->vap, "%s: Error: OS_MALLOC failed. Size=%d.\n", __func__, size);
        return nullptr;
    }
    memset(tx, 0, size);
    tx->size = size;
    // Stops before queue_link, so the copy's own link stays zero and isn't tied into a list the
    // caller's params may be on. The ies pointers copied here still point at the caller's memory;
    // the bytes themselves are copied behind the struct below.
    memcpy(&tx->params, params, offsetof(struct p2p_tx_action_params, queue_link));
    tx->params.prot = prot;
    // Keeps the address of the caller's own request. Later writes to tx->params change the copy
    // and don't reach it.
    tx->orig = params;
    tx->add_ies_offset = sizeof(struct p2p_tx_event_info);
    tx->add_ies_len = ies_len;
    if (ies_len)
        memcpy((uint8_t*)tx + tx->add_ies_offset, ies, ies_len);
    return tx;
}

/* Posts the request's event; a refused post frees it. */
static int post_tx(struct ieee80211_p2p_prot* prot, uint16_t event, struct p2p_tx_event_info* tx)
{
    struct p2p_disc_event_data d;
    memset(&d, 0, sizeof(d));
    d.event = event;
    d.u.tx_info = tx;
    // Any refusal is reported as no memory, whatever code p2p_disc_post gave. Both entry functions
    // return this result directly and don't touch tx again, since it may be freed by then.
    if (p2p_disc_post(prot, event, &d) != 0) {
        OS_FREE(ieee80211_ic_mem(prot->ic), tx);
        return (int)STATUS_NO_MEMORY_P2P;
    }
    return 0;
}

/* Elements that cannot fit the frame beside its P2P element. */
static int ies_too_long(struct ieee80211_p2p_prot* prot, uint32_t frame_type, uint32_t ies_len)
{
    const uint32_t room = P2P_TX_FRAME_BUF_LEN - P2P_PUBLIC_ACTION_HDR_LEN;
    const uint32_t p2p = p2p_prot_p2p_ie_max_len(prot, frame_type);
    // Tests ies_len against the room first, so that room - ies_len can't wrap. Comparing the sum
    // instead would let an ies_len of 0xFFFFFFF0 and a P2P element of 300 wrap to 284 and pass.
    if (ies_len <= room && p2p <= room - ies_len)
        return 0;
    P2P_DPRINTF(prot->vap, "%s: Error: elements of %d bytes do not fit the frame (type=%d).\n", __func__, ies_len,
                frame_type);
    return 1;
}

/* ---- entries ---- */

/* The answered frame's Operating Channel attribute into the reply. */
static void take_peer_op_chan(const struct ieee80211_p2p_rx_context* rx, uint32_t* given,
                              struct p2p_op_chan_rec* rec)
{
    // Without the attribute both outputs stay as they are; given is not cleared here, so a value
    // already in the caller's params survives.
    if (!rx->msg.operating_channel)
        return;
    *given = 1;
    memcpy(rec, rx->msg.operating_channel, sizeof(*rec));
}

int wlan_p2p_prot_tx_action_request_fr(struct ieee80211_p2p_prot* prot, struct p2p_tx_action_params* params)
{
    uint16_t event;
    // Set just for a Provision Discovery Request that names a group. It switches the peer lookup
    // below from a device to the owner of that group.
    const struct p2p_group_id_rec* grp = nullptr;
    switch (params->frame_type) {
    case P2P_TX_GO_NEG_REQ:
        event = P2P_DISC_EVENT_TX_GO_NEG_REQ;
        break;
    case P2P_TX_PROV_DISC_REQ:
        event = P2P_DISC_EVENT_TX_PROV_DISC_REQ;
        if (params->u.req.u.prov_disc.grp_id_given)
            grp = &params->u.req.u.prov_disc.grp_id;
        break;
    case P2P_TX_INVITE_REQ:
        event = P2P_DISC_EVENT_TX_INVITE_REQ;
        break;
    default:
        P2P_DPRINTF(prot->vap, "%s: Error: unsupported frame type %d\n", __func__, params->frame_type);
        return (int)STATUS_INVALID_PARAMETER_P2P;
    }
    const uint8_t* ies;
    uint32_t ies_len;
    add_ies_of(params, &ies, &ies_len);
    // Checked ahead of the scan lookup and the allocation, so this rejection has nothing to
    // release.
    if (ies_too_long(prot, params->frame_type, ies_len))
        return (int)STATUS_INVALID_PARAMETER_P2P;

    struct p2p_ssid ssid;
    memset(&ssid, 0, sizeof(ssid));
    if (grp) {
        // An ssid_len larger than the buffer must not steer the memcpy, so it is cut to the
        // buffer's size.
        ssid.len = grp->ssid_len <= sizeof(ssid.ssid) ? grp->ssid_len : (uint32_t)sizeof(ssid.ssid);
        memcpy(ssid.ssid, grp->ssid, ssid.len);
    }
    struct ieee80211_scan_entry* entry = nullptr;
    struct ieee80211_scan_p2p_info info;
    memset(&info, 0, sizeof(info));
    // A hit comes back with a reference on entry, which has to be dropped on the failure path as
    // well as after use. With a group, the filter asks for a group owner with that SSID.
    const int found = find_p2p_peer(prot, params->u.req.peer_addr, grp ? P2P_FILTER_GO : P2P_FILTER_DEVICE,
                                    grp ? &ssid : nullptr, &entry, &info);

    struct p2p_tx_event_info* tx = alloc_tx(prot, params, ies, ies_len);
    if (!tx) {
        if (found && entry)
            ieee80211_scan_entry_reference_dec(entry, __func__, __LINE__);
        return (int)STATUS_NO_MEMORY_P2P;
    }
    if (found && entry) {
        // peer_addr is the address of the scan entry, while peer_dev_addr below is the one the
        // request named; the two can differ when a group owner was looked up. An entry without a
        // channel gives a frequency of 0.
        tx->dest_freq = info.chan ? info.chan->ic_freq : 0;
        memcpy(tx->peer_addr, ieee80211_scan_entry_macaddr(entry), IEEE80211_ADDR_LEN);
        ieee80211_scan_entry_reference_dec(entry, __func__, __LINE__);
    } else {
        // Nothing is known about where the peer listens: dest_freq and peer_addr stay zero from
        // alloc_tx, and the flag tells the discovery machine that the peer has to be found first.
        tx->needs_minifind = 1;
    }
    if (grp) {
        tx->grp_id_given = 1;
        tx->grp_id = *grp;
        // The struct copy brings the raw length along, so it is cut again and readers of
        // tx->grp_id can use ssid_len as it is.
        if (tx->grp_id.ssid_len > sizeof(tx->grp_id.ssid))
            tx->grp_id.ssid_len = sizeof(tx->grp_id.ssid);
    }
    memcpy(tx->peer_dev_addr, params->u.req.peer_addr, IEEE80211_ADDR_LEN);
    tx->timeout_ms = params->u.req.timeout_ms;
    tx->dialog_token = params->u.req.dialog_token;
    P2P_DPRINTF(prot->vap, "%s: type=%d token=%d freq=%d minifind=%d\n", __func__, params->frame_type,
                tx->dialog_token, tx->dest_freq, tx->needs_minifind);
    return post_tx(prot, event, tx);
}

// Writes the peer's operating channel and rx_frame_valid into the caller's params before alloc_tx
// copies them, which is how they reach the builder; those assignments have to stay ahead of
// alloc_tx. rx is dereferenced after the switch, hence the null check in each accepted case.
int wlan_p2p_prot_tx_action_reply_fr(struct ieee80211_p2p_prot* prot, struct p2p_tx_action_params* params)
{
    struct ieee80211_p2p_rx_context* rx = params->u.reply.rx_context;
    uint16_t event;
    int go_role = 0;
    int use_chan_list = 0;
    switch (params->frame_type) {
    case P2P_TX_GO_NEG_RESP: {
        event = P2P_DISC_EVENT_TX_GO_NEG_RESP;
        if (!rx)
            return (int)STATUS_INVALID_PARAMETER_P2P;
        struct p2p_go_neg_resp_params* p = &params->u.reply.u.go_neg_resp;
        // Bit 0 of the intent byte is the tie breaker and the intent starts at bit 1, so 0x0F is
        // compared as intent 7. The builder later sends the whole byte.
        go_role = p2p_go_determine((uint8_t)(p->go_intent >> 1), rx->peer_go_intent);
        take_peer_op_chan(rx, &p->peer_op_chan_given, &p->peer_op_chan);
        p->rx_frame_valid = rx->frame_valid;
        use_chan_list = rx->has_chan_list != 0;
        break;
    }
    case P2P_TX_GO_NEG_CONF: {
        event = P2P_DISC_EVENT_TX_GO_NEG_CONF;
        if (!rx)
            return (int)STATUS_INVALID_PARAMETER_P2P;
        struct p2p_go_neg_conf_params* p = &params->u.reply.u.go_neg_conf;
        take_peer_op_chan(rx, &p->peer_op_chan_given, &p->peer_op_chan);
        p->rx_frame_valid = rx->frame_valid;
        use_chan_list = rx->has_chan_list != 0;
        break;
    }
    // This response carries no P2P element, so no channel data is taken from rx; rx is still
    // needed for the frequency and kind of the answered frame.
    case P2P_TX_PROV_DISC_RESP:
        event = P2P_DISC_EVENT_TX_PROV_DISC_RESP;
        if (!rx)
            return (int)STATUS_INVALID_PARAMETER_P2P;
        break;
    case P2P_TX_INVITE_RESP: {
        event = P2P_DISC_EVENT_TX_INVITE_RESP;
        if (!rx)
            return (int)STATUS_INVALID_PARAMETER_P2P;
        struct p2p_invit_resp_params* p = &params->u.reply.u.invit_resp;
        p->rx_frame_valid = rx->frame_valid;
        take_peer_op_chan(rx, &p->peer_op_chan_given, &p->peer_op_chan);
        use_chan_list = rx->has_chan_list != 0;
        break;
    }
    default:
        P2P_DPRINTF(prot->vap, "%s: Error: unsupported frame type %d\n", __func__, params->frame_type);
        return (int)STATUS_INVALID_PARAMETER_P2P;
    }
    const uint8_t* ies;
    uint32_t ies_len;
    add_ies_of(params, &ies, &ies_len);
    if (ies_too_long(prot, params->frame_type, ies_len))
        return (int)STATUS_INVALID_PARAMETER_P2P;

    struct p2p_tx_event_info* tx = alloc_tx(prot, params, ies, ies_len);
    if (!tx)
        return (int)STATUS_NO_MEMORY_P2P;
    // The answer goes out on the frequency the request came in on, so no scan lookup is made and
    // needs_minifind stays 0.
    tx->dest_freq = rx->rx_freq;
    tx->go_role = go_role;
    memcpy(tx->peer_dev_addr, params->u.reply.peer_addr, IEEE80211_ADDR_LEN);
    tx->timeout_ms = params->u.reply.timeout_ms;
    tx->dialog_token = params->u.reply.dialog_token;
    tx->rx_frame_type = rx->rx_kind;
    if (params->frame_type == P2P_TX_INVITE_RESP) {
        tx->we_are_GO = rx->we_are_GO;
        tx->start_new_group = rx->start_new_group;
    }
    // Without a Channel List from the peer, peer_chan_list_valid and the intersection stay zero
    // from alloc_tx. p2p_prot_build_invit_resp_frame turns a positive answer into no common
    // channels in that state.
    if (use_chan_list) {
        tx->peer_chan_list_valid = 1;
        tx->peer_chan_list = rx->chan_list;
        memcpy(tx->peer_chan_list_country, rx->chan_list_country, 3);
        p2p_chan_list_intersect(&prot->chan_list, &tx->peer_chan_list, &tx->intersect_chan_list);
    }
    P2P_DPRINTF(prot->vap, "%s: type=%d token=%d freq=%d\n", __func__, params->frame_type, tx->dialog_token,
                tx->dest_freq);
    return post_tx(prot, event, tx);
}

/* ---- builders ---- */

static void frame_start(struct p2p_tx_event_info* tx, struct p2p_buf* b, uint8_t subtype)
{
    // The frame is written straight into tx->frame and b is a cursor over it, so building the same
    // request again starts over from the first byte.
    p2p_buf_init(b, tx->frame, sizeof(tx->frame));
    p2p_buf_add_public_action_hdr(b, subtype, tx->dialog_token);
}

/* Appends the additional elements and sets the frame length. */
static int frame_finish(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx, struct p2p_buf* b)
{
    // The builders set the P2P element's length before they call this; added any earlier, these
    // elements would end up inside that element.
    if (tx->add_ies_len)
        p2p_buf_put_data(b, p2p_tx_add_ies(tx), tx->add_ies_len);
    // The appends in the builders aren't checked one by one; running out of room shows up here,
    // and a payload_len of 0 goes with the error.
    if (!p2p_buf_ok(b)) {
        P2P_DPRINTF(prot->vap, "%s: Error: frame (type=%d) does not fit %d bytes\n", __func__,
                    p2p_tx_frame_type(tx), (int)sizeof(tx->frame));
        tx->payload_len = 0;
        return (int)STATUS_INVALID_PARAMETER_P2P;
    }
    tx->payload_len = (int32_t)p2p_buf_len(b);
    return 0;
}

static void add_device_info(struct ieee80211_p2p_prot* prot, struct p2p_buf* b)
{
    // The vap's own MAC address serves as the device address. Callers hold prot->lock, as the
    // name, types and config methods are read here.
    p2p_buf_add_device_info(b, prot->vap->iv_myaddr, prot->device_name, prot->device_name_len, prot->config_methods,
                            prot->pri_dev_type, prot->num_sec_dev_types, prot->sec_dev_types);
}

static void add_group_id(struct p2p_buf* b, const struct p2p_group_id_rec* g)
{
    // The Provision Discovery and Invitation builders pass the group ID from the copied params,
    // where ssid_len is still as the caller gave it, so it is bounded here.
    const uint32_t len = g->ssid_len <= sizeof(g->ssid) ? g->ssid_len : (uint32_t)sizeof(g->ssid);
    p2p_buf_add_group_id(b, g->dev_addr, g->ssid, len);
}

// Feeds a list of one class with one channel to the normal list encoder, so that a restricted
// device offers nothing else. The builders call it with prot->lock held: it must not take the
// lock, and they have to release it when this fails. The result reports just a failed allocation;
// lack of room in buf shows up in frame_finish.
int p2p_prot_add_single_channel_list(struct ieee80211_p2p_prot* prot, struct p2p_buf* buf, uint8_t reg_class,
                                     uint8_t chan)
{
    auto* list = (struct p2p_chan_list*)OS_MALLOC(ieee80211_ic_mem(prot->ic), sizeof(struct p2p_chan_list), nullptr);
    if (!list) {
        P2P_DPRINTF(prot->vap, "%s: Error: OS_MALLOC failed. Size=%d.\n", __func__, (int)sizeof(struct p2p_chan_list));
        return (int)STATUS_NO_MEMORY_P2P;
    }
    memset(list, 0, sizeof(*list));
    list->num_classes = 1;
    list->classes[0].reg_class = reg_class;
    list->classes[0].channel[0] = chan;
    list->classes[0].num_channels = 1;
    p2p_buf_add_channel_list(buf, prot->country, list);
    OS_FREE(ieee80211_ic_mem(prot->ic), list);
    return 0;
}

int p2p_prot_build_group_neg_req_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx)
{
    const struct p2p_go_neg_req_params* p = &tx->params.u.req.u.go_neg;
    struct p2p_buf b;
    frame_start(tx, &b, P2P_GO_NEG_REQ);
    kdl_os_spin_lock(&prot->lock);
    // Remembers where the element's length belongs. p2p_buf_update_ie_len fills it in once the
    // attributes are written, as the size isn't known before.
    uint8_t* len = p2p_buf_add_ie_hdr(&b);
    p2p_buf_add_capability(&b, prot->dev_capab, p->group_capab);
    p2p_buf_add_go_intent(&b, p->go_intent);
    p2p_buf_add_config_timeout(&b, p->go_config_timeout, p->client_config_timeout);
    p2p_buf_add_listen_channel(&b, prot->country, prot->listen_reg_class, prot->listen_chan_num);
    if (prot->listen_interval)
        p2p_buf_add_ext_listen_timing(&b, prot->listen_period, prot->listen_interval);
    p2p_buf_add_intended_addr(&b, p->intended_addr);

    int have_pref = 0;
    uint32_t freq = 0;
    uint8_t rc = 0, ch = 0;
    // A nonzero result means one channel has to be used, given in freq, rc and ch. Otherwise
    // have_pref tells whether rc and ch hold a mere preference.
    const int restricted = p2p_prot_is_op_chan_restricted(prot, &prot->chan_list, &have_pref, &freq, &rc, &ch);
    uint8_t op_class = prot->op_reg_class, op_chan = prot->op_chan_num;
    if (restricted) {
        // A restriction that no listed channel satisfies leaves nothing to negotiate, so no frame
        // is built. This early return and the one below have to release the lock themselves.
        if (freq == 0) {
            os_spin_unlock(&prot->lock);
            P2P_DPRINTF(prot->vap, "%s: restricted op chan without a compatible frequency\n", __func__);
            return (int)STATUS_INVALID_PARAMETER_P2P;
        }
        const int r = p2p_prot_add_single_channel_list(prot, &b, rc, ch);
        if (r) {
            os_spin_unlock(&prot->lock);
            return r;
        }
        op_class = rc;
        op_chan = ch;
    } else {
        // A preference moves the operating channel but doesn't shorten the list: with class 81
        // channel 6 configured and channel 11 preferred, the frame names channel 11 and still
        // offers the full list.
        p2p_buf_add_channel_list(&b, prot->country, &prot->chan_list);
        if (have_pref) {
            op_class = rc;
            op_chan = ch;
        }
    }
    add_device_info(prot, &b);
    p2p_buf_add_operating_channel(&b, prot->country, op_class, op_chan);
    os_spin_unlock(&prot->lock);
    p2p_buf_update_ie_len(&b, len, nullptr);
    return frame_finish(prot, tx, &b);
}

/* GO Negotiation Response (response 1) and Confirmation (0). */
static int build_gon_answer(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx, int response)
{
    int changed = 0;
    const struct p2p_chan_list* list = nullptr;
    uint8_t op_class = 0, op_chan = 0;
    // Settles the channel list and the operating channel for the answer. It is handed the whole
    // tx, so status and we_are_GO are read after it, and it runs before prot->lock is taken.
    p2p_prot_check_and_set_chan_info(prot, tx, response, &changed, &list, &op_class, &op_chan);
    // Both pointers view the same union. The one that matches response holds the values, hence the
    // choice at each use.
    const struct p2p_go_neg_resp_params* rp = &tx->params.u.reply.u.go_neg_resp;
    const struct p2p_go_neg_conf_params* cp = &tx->params.u.reply.u.go_neg_conf;
    const uint32_t status = response ? rp->status : cp->status;
    const uint32_t we_are_go = response ? rp->we_are_GO : cp->we_are_GO;
    struct p2p_buf b;
    frame_start(tx, &b, response ? P2P_GO_NEG_RESP : P2P_GO_NEG_CONF);
    kdl_os_spin_lock(&prot->lock);
    uint8_t* len = p2p_buf_add_ie_hdr(&b);
    p2p_buf_add_status(&b, (uint8_t)status);
    p2p_buf_add_capability(&b, prot->dev_capab, response ? rp->group_capab : cp->group_capab);
    // Intent, timeouts, intended address and device info belong to the response alone; the
    // confirmation carries status, capability, channels and group ID.
    if (response) {
        p2p_buf_add_go_intent(&b, rp->go_intent);
        p2p_buf_add_config_timeout(&b, rp->go_config_timeout, rp->client_config_timeout);
    }
    // Channel 0 means that none was settled, and the attribute is left out. A device that becomes
    // group owner also records the channel it has just announced.
    if (op_chan) {
        p2p_buf_add_operating_channel(&b, prot->country, op_class, op_chan);
        if (we_are_go)
            p2p_prot_update_selected_op_chan(prot, op_chan, op_class);
    }
    if (response)
        p2p_buf_add_intended_addr(&b, rp->intended_addr);
    if (list)
        p2p_buf_add_channel_list(&b, prot->country, list);
    if (response)
        add_device_info(prot, &b);
    // The group ID describes the group this device will own, so as a client it sends none.
    if (we_are_go)
        add_group_id(&b, response ? &rp->grp_id : &cp->grp_id);
    os_spin_unlock(&prot->lock);
    p2p_buf_update_ie_len(&b, len, nullptr);
    return frame_finish(prot, tx, &b);
}

int p2p_prot_build_group_neg_resp_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx)
{
    return build_gon_answer(prot, tx, 1);
}

int p2p_prot_build_group_neg_conf_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx)
{
    return build_gon_answer(prot, tx, 0);
}

int p2p_prot_build_prov_disc_req_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx)
{
    const struct p2p_prov_disc_req_params* p = &tx->params.u.req.u.prov_disc;
    struct p2p_buf b;
    frame_start(tx, &b, P2P_PROV_DISC_REQ);
    kdl_os_spin_lock(&prot->lock);
    uint8_t* len = p2p_buf_add_ie_hdr(&b);
    p2p_buf_add_capability(&b, prot->dev_capab, p->group_capab);
    add_device_info(prot, &b);
    if (p->grp_id_given)
        add_group_id(&b, &p->grp_id);
    os_spin_unlock(&prot->lock);
    p2p_buf_update_ie_len(&b, len, nullptr);
    return frame_finish(prot, tx, &b);
}

int p2p_prot_build_prov_disc_resp_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx)
{
    struct p2p_buf b;
    // No attribute is read from prot, so the lock isn't taken. Without additional elements the
    // frame is just the action header.
    frame_start(tx, &b, P2P_PROV_DISC_RESP);
    return frame_finish(prot, tx, &b);
}

static int is_own_address(struct ieee80211_p2p_prot* prot, const uint8_t* addr)
{
    return memcmp(addr, prot->vap->iv_myaddr, IEEE80211_ADDR_LEN) == 0;
}

int p2p_prot_build_invit_req_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx)
{
    const struct p2p_invit_req_params* p = &tx->params.u.req.u.invit;
    // The group ID names the owner by device address, so a match with the own address means that
    // this device owns the group.
    const int we_are_go = is_own_address(prot, p->grp_id.dev_addr);
    const int reinvoke = (p->flags & 1) != 0;
    struct p2p_buf b;
    frame_start(tx, &b, P2P_INVITATION_REQ);
    kdl_os_spin_lock(&prot->lock);
    uint8_t* len = p2p_buf_add_ie_hdr(&b);
    p2p_buf_add_config_timeout(&b, p->go_config_timeout, p->client_config_timeout);
    p2p_buf_add_invitation_flags(&b, reinvoke ? 1 : 0);

    int restricted = 0;
    uint8_t cls = 0, ch = 0;
    // A reinvoked group has yet to pick its channel, so restriction and preference matter here.
    // Otherwise cls and ch stay 0 and an Operating Channel goes out only if the request specified
    // one. Reinvoking with no restriction, no preference and class 81 channel 6 configured gives
    // cls 81 and ch 6.
    if (reinvoke) {
        int have_pref = 0;
        uint32_t freq = 0;
        uint8_t rc = 0, rch = 0;
        restricted = p2p_prot_is_op_chan_restricted(prot, &prot->chan_list, &have_pref, &freq, &rc, &rch);
        if (!restricted) {
            cls = have_pref ? rc : prot->op_reg_class;
            ch = have_pref ? rch : prot->op_chan_num;
        } else if (freq && rc && rch) {
            cls = rc;
            ch = rch;
        }
    }
    uint8_t oc_class = 0, oc_chan = 0;
    // A channel specified by the request wins over the one worked out above, also under a
    // restriction.
    if (p->use_specified_op_chan) {
        oc_class = p->op_reg_class;
        oc_chan = p->op_chan;
    } else if (cls && ch) {
        oc_class = cls;
        oc_chan = ch;
    }
    if (oc_class || oc_chan) {
        p2p_buf_add_operating_channel(&b, prot->country, oc_class, oc_chan);
        if (we_are_go)
            p2p_prot_update_selected_op_chan(prot, oc_chan, oc_class);
    }
    if (p->use_grp_bssid)
        p2p_buf_add_group_bssid(&b, p->grp_bssid);
    // Under a restriction the full list would offer channels that can't be used, so a single one
    // is listed. With no compatible channel cls and ch are 0 and the list is left out.
    if (!(reinvoke && restricted)) {
        p2p_buf_add_channel_list(&b, prot->country, &prot->chan_list);
    } else if (cls && ch) {
        const int r = p2p_prot_add_single_channel_list(prot, &b, cls, ch);
        if (r) {
            os_spin_unlock(&prot->lock);
            return r;
        }
    }
    add_group_id(&b, &p->grp_id);
    add_device_info(prot, &b);
    os_spin_unlock(&prot->lock);
    p2p_buf_update_ie_len(&b, len, nullptr);
    return frame_finish(prot, tx, &b);
}

// Settles the final status before any attribute is written, because the status is the first
// attribute and also decides whether a channel list follows. P2P_SC_SUCCESS and
// P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE count as positive and go through the channel checks; any
// other status is sent as given.
int p2p_prot_build_invit_resp_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx)
{
    struct p2p_invit_resp_params* p = &tx->params.u.reply.u.invit_resp;
    const int own_chan = !tx->we_are_GO && tx->start_new_group;
    uint32_t status = p->status;
    int restricted = 0;
    uint8_t cls = 0, ch = 0;
    const struct p2p_chan_list* isect = &tx->intersect_chan_list;
    struct p2p_buf b;
    frame_start(tx, &b, P2P_INVITATION_RESP);
    kdl_os_spin_lock(&prot->lock);
    // A positive answer to a frame marked invalid becomes a refusal, which also skips the channel
    // checks below.
    if ((status == P2P_SC_SUCCESS || status == P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE) && !p->rx_frame_valid)
        status = P2P_SC_FAIL_INCOMPATIBLE_PARAMS;
    if (status == P2P_SC_SUCCESS || status == P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE) {
        if (!tx->peer_chan_list_valid || isect->num_classes == 0) {
            status = P2P_SC_FAIL_NO_COMMON_CHANNELS;
        } else {
            int have_pref = 0;
            uint32_t freq = 0;
            uint8_t rc = 0, rch = 0;
            // Asked against the intersection and not the device's full list, so that a channel
            // found is one the peer offered too.
            restricted = p2p_prot_is_op_chan_restricted(prot, isect, &have_pref, &freq, &rc, &rch);
            if (restricted) {
                if (freq && rc && rch) {
                    cls = rc;
                    ch = rch;
                    if (!tx->start_new_group) {
                        // Joining a running group means using its channel, so the restricted
                        // channel must equal the peer's. With freq 2437 and the peer on channel
                        // 11, pf is 2462 and the answer becomes no common channels. A missing
                        // attribute or an unknown channel makes pf negative, which has to be
                        // tested before the cast to unsigned.
                        const int pf = p->peer_op_chan_given
                                           ? wlan_p2p_channel_to_freq(p->peer_op_chan.country,
                                                                      p->peer_op_chan.reg_class,
                                                                      p->peer_op_chan.channel)
                                           : -1;
                        if (pf < 0)
                            status = P2P_SC_FAIL_INCOMPATIBLE_PARAMS;
                        else if ((uint32_t)pf != freq)
                            status = P2P_SC_FAIL_NO_COMMON_CHANNELS;
                    }
                } else {
                    status = P2P_SC_FAIL_NO_COMMON_CHANNELS;
                }
            } else {
                // Order of choice: the preference, the configured channel if both sides have it,
                // then the first common one. With channels 1 and 11 of class 81 in common and
                // channel 6 configured, channel 1 is taken.
                if (have_pref) {
                    cls = rc;
                    ch = rch;
                } else if (p2p_chan_list_includes(isect, prot->op_reg_class, prot->op_chan_num)) {
                    cls = prot->op_reg_class;
                    ch = prot->op_chan_num;
                } else if (isect->classes[0].num_channels) {
                    cls = isect->classes[0].reg_class;
                    ch = isect->classes[0].channel[0];
                }
                // A running group stays on its channel, so that channel must lie in the
                // intersection. For a new group the choice is still open and the test is skipped.
                if (!tx->start_new_group &&
                    !(p->peer_op_chan_given &&
                      p2p_chan_list_includes(isect, p->peer_op_chan.reg_class, p->peer_op_chan.channel)))
                    status = P2P_SC_FAIL_INCOMPATIBLE_PARAMS;
            }
        }
    }
    // Stores the status really sent in tx's copy, so that later readers of tx see a refusal
    // decided here; the caller's params don't change.
    p->status = status;
    uint8_t* len = p2p_buf_add_ie_hdr(&b);
    p2p_buf_add_status(&b, (uint8_t)status);
    p2p_buf_add_config_timeout(&b, p->go_config_timeout, p->client_config_timeout);
    if (p->use_specified_op_chan) {
        p2p_buf_add_operating_channel(&b, prot->country, p->op_reg_class, p->op_chan);
        if (own_chan)
            p2p_prot_update_selected_op_chan(prot, p->op_chan, p->op_reg_class);
    } else if (own_chan && cls && ch) {
        p2p_buf_add_operating_channel(&b, prot->country, cls, ch);
        p2p_prot_update_selected_op_chan(prot, ch, cls);
    }
    if (p->use_grp_bssid)
        p2p_buf_add_group_bssid(&b, p->grp_bssid);
    if (status == P2P_SC_SUCCESS || status == P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE) {
        // A restriction without a usable channel has already turned the status into a refusal, so
        // cls and ch are nonzero here.
        if (restricted) {
            const int r = p2p_prot_add_single_channel_list(prot, &b, cls, ch);
            if (r) {
                os_spin_unlock(&prot->lock);
                return r;
            }
        } else {
            p2p_buf_add_channel_list(&b, prot->country, isect);
        }
    }
    os_spin_unlock(&prot->lock);
    p2p_buf_update_ie_len(&b, len, nullptr);
    return frame_finish(prot, tx, &b);
}

/* ---- probe elements ---- */

int p2p_prot_add_probe_req_ie(struct ieee80211_p2p_prot* prot, const struct p2p_disc_request* req, uint8_t* buf,
                              uint32_t size, uint32_t* out_len)
{
    struct p2p_buf b;
    p2p_buf_init(&b, buf, size);
    uint8_t* len = p2p_buf_add_ie_hdr(&b);
    kdl_os_spin_lock(&prot->lock);
    p2p_buf_add_capability(&b, prot->dev_capab, prot->group_capab);
    os_spin_unlock(&prot->lock);
    // The attribute holds a single address and narrows the search to that device, so with two or
    // more filters it has to stay out.
    if (req && req->num_filters == 1 && req->filters)
        p2p_buf_add_device_id(&b, req->filters[0].dev_addr);
    p2p_buf_add_listen_channel(&b, prot->country, prot->listen_reg_class, prot->listen_chan_num);
    if (prot->listen_interval)
        p2p_buf_add_ext_listen_timing(&b, prot->listen_period, prot->listen_interval);
    // body doesn't count the element's ID and length bytes, hence the 2 added below. An overflow
    // shows as a length of 0 while the function still returns 0, so callers have to check out_len.
    uint32_t body = 0;
    p2p_buf_update_ie_len(&b, len, &body);
    *out_len = p2p_buf_ok(&b) ? body + 2 : 0;
    return 0;
}

int p2p_prot_add_probe_resp_ie(struct ieee80211_p2p_prot* prot, uint8_t* buf, uint32_t size, uint32_t* out_len)
{
    struct p2p_buf b;
    p2p_buf_init(&b, buf, size);
    uint8_t* len = p2p_buf_add_ie_hdr(&b);
    kdl_os_spin_lock(&prot->lock);
    p2p_buf_add_capability(&b, prot->dev_capab, prot->group_capab);
    if (prot->listen_interval)
        p2p_buf_add_ext_listen_timing(&b, prot->listen_period, prot->listen_interval);
    // Sent here where the probe request has the listen channel. It reads the name and the device
    // types, so it has to stay inside the lock.
    add_device_info(prot, &b);
    os_spin_unlock(&prot->lock);
    uint32_t body = 0;
    p2p_buf_update_ie_len(&b, len, &body);
    *out_len = p2p_buf_ok(&b) ? body + 2 : 0;
    return 0;
}
