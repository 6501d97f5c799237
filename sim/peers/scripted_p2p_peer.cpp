/*
 * Plays a P2P device that ends up as a group owner. Every frame from the air goes to device_
 * first; then P2P probe requests and action frames meant for this device are acted on. A confirmed
 * negotiation schedules start_group(), which puts a P2pGoOnAir with its own radio on the same air.
 * partner_ and awaiting_confirmation_ carry the negotiation from the request to its confirmation.
 */
#include "sim/peers/scripted_p2p_peer.h"

#include <algorithm>

#include "platform/sim_control.h"
#include "sim/peers/scripted_frames.h"

namespace sim_peers {

namespace {

constexpr uint32_t kRateKbps = 6000;   // P2P devices send no 802.11b rates
const std::vector<uint8_t> kP2pWildcard = {'D', 'I', 'R', 'E', 'C', 'T', '-'};
constexpr uint8_t kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};

// Whether the elements from `off` on hold a P2P element.
bool has_p2p_element(const Frame& f, size_t off)
{
    // Both the two header bytes and the whole body must fit, so a truncated last element ends the
    // walk instead of being read past the frame.
    while (off + 2 <= f.size() && off + 2 + f[off + 1] <= f.size()) {
        if (f[off] == 221 && f[off + 1] >= 4 && std::equal(kP2pOui, kP2pOui + 4, f.begin() + (long)off + 2))
            return true;
        off += 2 + f[off + 1];
    }
    return false;
}

}  // namespace

P2pPeerOnAir::P2pPeerOnAir(sim_air::Air& air, const P2pPeerConfig& config)
    : air_(air), config_(config), device_(config.device), freq_(channel_freq_mhz(config.device.listen_channel))
{
    air_.join(this, config_.device.mac.data(), freq_);
}

P2pPeerOnAir::~P2pPeerOnAir()
{
    // The scheduled lambda holds this pointer, so a pending start must not outlive the peer.
    if (start_event_ && plat::world_exists())
        plat::cancel_device_event(start_event_);
    group_.reset();
    air_.leave(this);
}

// A unicast frame with the duration of its acknowledgement, a probe
// response's time stamp the clock as it starts.
void P2pPeerOnAir::send(Frame f)
{
    // f[4] opens address 1 and its low bit marks a group address. Group frames get no
    // acknowledgement, so their duration is 0.
    const bool unicast = f.size() >= 10 && !(f[4] & 1);
    const uint16_t nav = unicast ? sim_air::Air::ack_duration_us(freq_, kRateKbps) : 0;
    f[2] = (uint8_t)nav;
    f[3] = (uint8_t)(nav >> 8);
    sim_air::TxParams p;
    p.rate_kbps = kRateKbps;
    p.rate_500k = (uint16_t)(kRateKbps / 500);
    if (mgmt_subtype(f) == kProbeResp)
        p.at_start = [](std::vector<uint8_t>& bytes) { sim_air::stamp_tsf(bytes, (uint64_t)plat::now_us()); };
    air_.transmit(this, f, p);
}

void P2pPeerOnAir::air_receive(const sim_air::AirFrame& frame)
{
    const Frame& f = frame.bytes;
    // Comes before the filters, so the device also records frames addressed to others.
    device_.hear(f);
    if (f.size() < kMgmtHdrLen || (f[0] & 0x0C) != 0)
        return;
    const Mac to = frame_addr(f, 1);
    if (to != config_.device.mac && to != kBroadcastMac)
        return;
    const uint8_t subtype = mgmt_subtype(f);
    if (subtype == kProbeReq)
        answer_probe(f);
    else if (subtype == 13 && to == config_.device.mac)
        on_action(f);
}

// A device in its listen state answers P2P searches only: the wildcard
// SSID and a P2P element.
void P2pPeerOnAir::answer_probe(const Frame& f)
{
    std::vector<uint8_t> ssid;
    if (!find_element(f, kMgmtHdrLen, 0, &ssid) || ssid != kP2pWildcard || !has_p2p_element(f, kMgmtHdrLen))
        return;
    send(device_.probe_response(frame_addr(f, 2), (uint64_t)plat::now_us()));
    probe_responses_++;
}

void P2pPeerOnAir::on_action(const Frame& f)
{
    P2pActionSeen in;
    if (!ScriptedP2pDevice::decode_p2p_action(f, &in) || in.malformed)
        return;
    if (in.subtype == kGoNegReq) {
        if (!config_.answer_negotiation || group_)
            return;
        const Frame answer = device_.answer(f);
        if (answer.empty())
            return;
        send(answer);
        negotiation_responses_++;
        // A refusal leaves this false, so a confirmation that follows it starts nothing.
        awaiting_confirmation_ = config_.device.answer_status == 0 && device_.negotiated_go();
        partner_ = in.from;
        return;
    }
    if (in.subtype == kGoNegConf && awaiting_confirmation_ && in.from == partner_) {
        const auto status = in.values.find(0);
        if (status == in.values.end() || status->second.size() != 1 || status->second[0] != 0)
            return;
        // Cleared first, so a repeated confirmation schedules no second start. The event time is
        // in 100 ns units: 50 ms * 10000 = 500000.
        awaiting_confirmation_ = false;
        // Not from inside the air's delivery: the group joins the air.
        start_event_ = plat::schedule_device_event(plat::now_100ns() + config_.group_start_ms * 10000, [this] {
            // The event has fired, so the destructor has nothing left to cancel.
            start_event_ = 0;
            start_group();
        });
    }
}

void P2pPeerOnAir::start_group()
{
    // A direct call may come before the scheduled one; the later call then keeps the existing
    // group.
    if (group_)
        return;
    const P2pDeviceConfig& d = config_.device;
    P2pGoConfig c;
    c.ap.bssid = d.go_mac;
    c.ap.ssid = d.group_ssid;
    c.ap.channel = d.op_channel;
    // Units of 500 kb/s, with the top bit marking a basic rate: 0x8C is 12 units, 6 Mb/s, basic;
    // 0x6C is 108 units, 54 Mb/s, not basic.
    c.ap.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
    c.ap.passphrase = config_.passphrase;
    c.device = d.mac;
    c.group_formation = true;
    c.selected_registrar = true;
    group_ = std::make_unique<P2pGoOnAir>(air_, c);
}

}  // namespace sim_peers
