/*
 * Plays the operating system's side of a Wi-Fi Direct device port on top of the P2P protocol
 * object. open() creates that object with this port as callback argument, so it has to succeed
 * before anything is sent or searched for. request() and reply() build parameters that send()
 * hands down, and what happens next comes back through on_event() into the public record vectors
 * and the log. Frames that can be answered leave a duplicated context in `indicated`, which
 * reply() borrows and close() frees.
 */
#include "tests/ndis_kr7300/p2p_port.h"

#include <cstdio>
#include <cstring>

#include "ndis/port_main.h"
#include "platform/sim_control.h"
#include "tools/kelsim/scenario.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace kelsim {

namespace {

const uint8_t kPrimaryType[8] = {0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05};
// The OS layer's WSC element of probe requests and responses: version 1.0,
// request type enrollee (information only).
const uint8_t kWsc[] = {0xDD, 0x0E, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x3A, 0x00, 0x01, 0x00};
// The OS layer's WSC element of a Provision Discovery Response: Config
// Methods push button.
const uint8_t kWscPdResp[] = {0xDD, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x08, 0x00, 0x02, 0x00, 0x80};
const char kOwnGroup[] = "DIRECT-kw";

std::string mac_text(const uint8_t* a)
{
    // Six pairs of hex digits, five colons and the terminator: 12 + 5 + 1 = 18.
    char buf[18];
    snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return buf;
}

void own_group(p2p_group_id_rec* g, const uint8_t* owner)
{
    memcpy(g->dev_addr, owner, 6);
    // The length leaves out the terminator, 9 for this name. sizeof works because kOwnGroup is an
    // array; with a pointer it would give the pointer's size.
    g->ssid_len = sizeof kOwnGroup - 1;
    memcpy(g->ssid, kOwnGroup, g->ssid_len);
}

}  // namespace

const char* p2p_frame_type_name(uint32_t frame_type)
{
    static const char* const kNames[] = {"?", "GO_NEG_REQ", "GO_NEG_RESP", "GO_NEG_CONF", "PROV_DISC_REQ",
                                         "PROV_DISC_RESP", "INVITE_REQ", "INVITE_RESP"};
    return frame_type < 8 ? kNames[frame_type] : "?";
}

// The protocol object holds `this` as its callback argument, so it has to go before the port does.
P2pPort::~P2pPort() { close(); }

bool P2pPort::open(Scenario& scenario, size_t adapter, const std::string& name)
{
    MP_PORT* port = scenario.port(adapter);
    auto* ic = port ? (ieee80211_radio*)port->DeviceHandle : nullptr;
    if (!ic)
        return false;
    prot_ = wlan_p2p_prot_create(ic, nullptr, this, on_event);
    if (!prot_)
        return false;
    plat::run_for_ms(10);
    ieee80211_vap_set_started(prot_->vap);
    memcpy(addr_, prot_->vap->iv_myaddr, 6);
    // A nonzero return is a failure, and || stops at the first one. close() then deletes the
    // half-configured object and leaves prot_ null.
    if (wlan_p2p_prot_set_param_array(prot_, WLAN_P2P_PROT_DEVICE_NAME, (uint8_t*)name.data(),
                                      (uint32_t)name.size()) ||
        wlan_p2p_prot_set_param_array(prot_, WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE, (uint8_t*)kPrimaryType, 8) ||
        wlan_p2p_prot_set_param(prot_, WLAN_P2P_PROT_WPS_CONFIG_METHODS, 0x0188) ||
        wlan_p2p_prot_set_appie(prot_, IEEE80211_FRAME_TYPE_PROBEREQ, kWsc, sizeof kWsc) ||
        wlan_p2p_prot_set_appie(prot_, IEEE80211_FRAME_TYPE_PROBERESP, kWsc, sizeof kWsc)) {
        close();
        return false;
    }
    log.push_back("p2p device " + mac_text(addr_) + " \"" + name + "\"");
    return true;
}

void P2pPort::close()
{
    // Makes a second close harmless, as when the destructor runs after an explicit close() or
    // after a failed open().
    if (!prot_)
        return;
    // The duplicates are released through prot_, so this comes before the deletion. The entries
    // stay readable afterwards with a null ctx, but parameters built by reply() still hold the old
    // pointer and must not be used again.
    for (Indicated& i : indicated) {
        if (!i.ctx)
            continue;
        p2p_os_reply_head head{i.frame_type, i.ctx};
        wlan_p2p_prot_free_req_context(prot_, &head);
        i.ctx = nullptr;
    }
    // prot_ stays set until the deletion is over, because event() uses it for frames indicated
    // while the stop and the 10 ms run.
    wlan_p2p_prot_stop(prot_, IEEE80211_SCAN_CANCEL_SYNC);
    plat::run_for_ms(10);
    wlan_p2p_prot_delete(prot_);
    prot_ = nullptr;
}

int P2pPort::set_param(uint32_t id, uint32_t value) { return wlan_p2p_prot_set_param(prot_, id, value); }

int P2pPort::discover(const uint8_t* dev_addr, uint32_t mask, uint32_t timeout_ms, uint32_t disc_type)
{
    // Declared outside the if block because req.filters points at it during the call below. With
    // mask 0 no filter is passed and dev_addr is not read, so it may be null; otherwise the low
    // eight bits of mask are used.
    p2p_device_filter want{};
    p2p_disc_request req{};
    req.disc_type = disc_type;
    req.timeout = timeout_ms;
    if (mask) {
        memcpy(want.dev_addr, dev_addr, 6);
        want.bitmask = (uint8_t)mask;
        req.filters = &want;
        req.num_filters = 1;
    }
    return wlan_p2p_prot_disc_scan_request(prot_, &req);
}

// The reference stays good while later calls grow params_, since the vector moves the pointers and
// not the parameters. A Provision Discovery request gets just the common fields.
p2p_tx_action_params& P2pPort::request(uint32_t frame_type, const uint8_t* peer, uint8_t token, uint32_t timeout_ms)
{
    params_.push_back(std::make_unique<p2p_tx_action_params>());
    p2p_tx_action_params& p = *params_.back();
    p.frame_type = frame_type;
    p.prot = prot_;
    p.u.req.dialog_token = token;
    memcpy(p.u.req.peer_addr, peer, 6);
    p.u.req.timeout_ms = timeout_ms;
    if (frame_type == P2P_TX_GO_NEG_REQ) {
        // The intent sits above the tie breaker in bit 0: intent 7 with the bit set is 15.
        p.u.req.u.go_neg.go_intent = (7 << 1) | 1;
        p.u.req.u.go_neg.go_config_timeout = 100;
        p.u.req.u.go_neg.client_config_timeout = 20;
        memcpy(p.u.req.u.go_neg.intended_addr, addr_, 6);
    } else if (frame_type == P2P_TX_INVITE_REQ) {
        p.u.req.u.invit.go_config_timeout = 100;
        p.u.req.u.invit.client_config_timeout = 20;
        own_group(&p.u.req.u.invit.grp_id, addr_);
    }
    return p;
}

// Reads `to` during the call only, but the parameters keep its ctx pointer without owning it, so
// send them before close().
p2p_tx_action_params& P2pPort::reply(uint32_t frame_type, const Indicated& to, uint32_t timeout_ms)
{
    params_.push_back(std::make_unique<p2p_tx_action_params>());
    p2p_tx_action_params& p = *params_.back();
    p.frame_type = frame_type;
    p.prot = prot_;
    memcpy(p.u.reply.peer_addr, to.ta, 6);
    p.u.reply.dialog_token = to.token;
    p.u.reply.rx_context = to.ctx;
    p.u.reply.timeout_ms = timeout_ms;
    const uint32_t valid = to.ctx ? to.ctx->frame_valid : 0;
    if (frame_type == P2P_TX_GO_NEG_RESP) {
        auto& r = p.u.reply.u.go_neg_resp;
        r.go_intent = 7 << 1;
        r.go_config_timeout = 100;
        r.client_config_timeout = 20;
        memcpy(r.intended_addr, addr_, 6);
        // The group owner from the two intents; the requester's tie breaker
        // decides equal ones.
        const uint8_t theirs = to.ctx ? to.ctx->peer_go_intent : 0;
        // Against our 7, a peer byte of 12 (intent 6) makes us owner and 16 (intent 8) does not.
        // At intent 7 a byte of 14 makes us owner, while 15, the value request() fills in, leaves
        // it to the peer. Without a context theirs is 0 and we are owner.
        r.we_are_GO = 7 > (theirs >> 1) || (7 == (theirs >> 1) && !(theirs & 1));
        r.group_capab = r.we_are_GO ? 0x01 : 0;
        if (r.we_are_GO)
            own_group(&r.grp_id, addr_);
        r.rx_frame_valid = valid;
    } else if (frame_type == P2P_TX_GO_NEG_CONF) {
        auto& c = p.u.reply.u.go_neg_conf;
        const ieee80211_p2p_parsed_msg* m = to.ctx ? &to.ctx->msg : nullptr;
        // The attribute is a 6-byte device address followed by the SSID, so the length check keeps
        // the subtraction from wrapping. A length of 15 gives a 9-byte SSID, 6 an empty one, and
        // 45 is cut from 39 to 32. Without a usable group ID the port takes the owner role itself.
        if (m && m->group_id && m->group_id_len >= 6) {   // the peer is the owner
            memcpy(c.grp_id.dev_addr, m->group_id, 6);
            c.grp_id.ssid_len = (uint32_t)(m->group_id_len - 6 > 32 ? 32 : m->group_id_len - 6);
            memcpy(c.grp_id.ssid, m->group_id + 6, c.grp_id.ssid_len);
        } else {
            c.we_are_GO = 1;
            c.group_capab = 0x01;
            own_group(&c.grp_id, addr_);
        }
        c.rx_frame_valid = valid;
    } else if (frame_type == P2P_TX_PROV_DISC_RESP) {
        p.u.reply.u.prov_disc_resp.ies = kWscPdResp;
        p.u.reply.u.prov_disc_resp.ies_len = sizeof kWscPdResp;
    } else if (frame_type == P2P_TX_INVITE_RESP) {
        auto& r = p.u.reply.u.invit_resp;
        r.go_config_timeout = 100;
        r.client_config_timeout = 20;
        r.rx_frame_valid = valid;
    }
    return p;
}

int P2pPort::send(p2p_tx_action_params& params)
{
    // The type also tells which union member was filled, u.req or u.reply, so a caller changing
    // frame_type after building must stay on the same side. Any type not listed goes out as a
    // request.
    const bool is_reply = params.frame_type == P2P_TX_GO_NEG_RESP || params.frame_type == P2P_TX_GO_NEG_CONF ||
                          params.frame_type == P2P_TX_PROV_DISC_RESP || params.frame_type == P2P_TX_INVITE_RESP;
    const int st = is_reply ? wlan_p2p_prot_tx_action_reply_fr(prot_, &params)
                            : wlan_p2p_prot_tx_action_request_fr(prot_, &params);
    char line[96];
    snprintf(line, sizeof line, "send %s -> 0x%x", p2p_frame_type_name(params.frame_type), (unsigned)st);
    log.push_back(line);
    return st;
}

// The pointers lead into `indicated`, and the next received frame may reallocate it. Use them
// before running the simulation further, or fetch them again.
std::vector<const P2pPort::Indicated*> P2pPort::indicated_of(uint32_t frame_type) const
{
    std::vector<const Indicated*> out;
    for (const Indicated& i : indicated)
        if (i.frame_type == frame_type)
            out.push_back(&i);
    return out;
}

void P2pPort::on_event(void* arg, const void* ev) { ((P2pPort*)arg)->event(ev); }

void P2pPort::event(const void* ev)
{
    // The event structures begin with their type, which selects the cast below.
    const uint32_t type = *(const uint32_t*)ev;
    char line[160];
    if (type == IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL) {
        disc_done.push_back(((const p2p_prot_disc_compl_event*)ev)->status);
        snprintf(line, sizeof line, "discovery complete 0x%x", (unsigned)disc_done.back());
    } else if (type == IEEE80211_P2P_PROT_EVENT_TX_ACT_FRAME_COMPL) {
        const auto* e = (const p2p_tx_compl_event*)ev;
        // Completions of these two requests are reported in a different union member from the
        // rest, so status and token must be read from the matching one.
        const bool scan_addr = e->frame_type == P2P_TX_PROV_DISC_REQ || e->frame_type == P2P_TX_INVITE_REQ;
        Completed c;
        c.frame_type = e->frame_type;
        c.status = scan_addr ? e->u.with_scan_addr.status : e->u.plain.status;
        c.token = scan_addr ? e->u.with_scan_addr.dialog_token : e->u.plain.dialog_token;
        completed.push_back(c);
        snprintf(line, sizeof line, "sent %s token 0x%02x status 0x%x", p2p_frame_type_name(c.frame_type), c.token,
                 (unsigned)c.status);
    } else if (type == IEEE80211_P2P_PROT_EVENT_RX_ACT_FRAME) {
        const auto* ind = (const p2p_rx_frame_indication*)ev;
        Indicated i;
        i.frame_type = ind->frame_type;
        switch (ind->frame_type) {
        case P2P_TX_GO_NEG_REQ:
        case P2P_TX_GO_NEG_RESP:
            memcpy(i.ta, ind->u.go_neg.ta, 6);
            i.token = ind->u.go_neg.dialog_token;
            // The duplicate lets reply() answer after this callback has returned. The entry in
            // `indicated` owns it until close().
            i.ctx = wlan_p2p_prot_dup_req_context(prot_, ind->u.go_neg.rx_context);
            break;
        case P2P_TX_GO_NEG_CONF:
            memcpy(i.ta, ind->u.go_neg_conf.ta, 6);
            i.token = ind->u.go_neg_conf.dialog_token;
            // Other frame types keep the default 0xFF here. A Confirmation gets no context, so its
            // ctx stays null.
            i.status = ind->u.go_neg_conf.status;
            break;
        case P2P_TX_PROV_DISC_REQ:
        case P2P_TX_INVITE_REQ:
            memcpy(i.ta, ind->u.req.ta, 6);
            i.token = ind->u.req.dialog_token;
            i.ctx = wlan_p2p_prot_dup_req_context(prot_, ind->u.req.rx_context);
            break;
        // Provision Discovery and Invitation responses land here, along with any unlisted type,
        // and keep no context.
        default:
            memcpy(i.ta, ind->u.resp.ta, 6);
            i.token = ind->u.resp.dialog_token;
            break;
        }
        indicated.push_back(i);
        snprintf(line, sizeof line, "received %s token 0x%02x from %s%s", p2p_frame_type_name(i.frame_type), i.token,
                 mac_text(i.ta).c_str(), i.ctx ? (i.ctx->frame_valid ? " (valid)" : " (not valid)") : "");
    } else {
        snprintf(line, sizeof line, "event %u", (unsigned)type);
    }
    log.push_back(line);
}

}  // namespace kelsim
