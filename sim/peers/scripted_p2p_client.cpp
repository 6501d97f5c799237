/*
 * Runs a Wi-Fi Direct client around a ScriptedStation, which does the joining while this code adds
 * the P2P parts and the timing. Outgoing frames all pass through send, which adapts them, and
 * drain, which keeps them in order and waits out the owner's absences. air_receive first refreshes
 * the TSF offset and the Notice of Absence that drain relies on, then hands the frame to the
 * station and sends its answers. tick drives the station while it is joining. The two scheduled
 * events call back into the object, so the destructor cancels them.
 */
#include "sim/peers/scripted_p2p_client.h"

#include <algorithm>

#include "platform/sim_control.h"
#include "sim/peers/scripted_frames.h"

namespace sim_peers {

namespace {

// The last of the four bytes is the type that follows the OUI; it tells P2P elements from other
// vendor elements with the same OUI.
constexpr uint8_t kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};
constexpr uint8_t kAttrCapability = 2;
constexpr uint8_t kAttrDeviceInfo = 13;
constexpr uint8_t kAttrNoa = 12;
// One count byte and three 32-bit fields: duration, interval and start.
constexpr size_t kNoaDescLen = 13;
constexpr uint8_t kCategoryPublic = 4;
constexpr uint8_t kCategoryVendor = 0x7F;
constexpr uint8_t kSubtypeAction = 13;
constexpr int64_t kTickUs = 10000;
// Room kept before an absence: the frame's airtime at the band's lowest
// rate plus the wait for the medium and the acknowledgement.
constexpr uint32_t kMarginUs = 400;

uint32_t le32_at(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

void put_p2p_element(Frame& f, const std::vector<uint8_t>& attributes)
{
    std::vector<uint8_t> body(kP2pOui, kP2pOui + 4);
    body.insert(body.end(), attributes.begin(), attributes.end());
    put_element(f, 221, body);
}

bool is_p2p_element(const uint8_t* e, size_t len) { return len >= 4 && std::equal(kP2pOui, kP2pOui + 4, e); }

// Where a descriptor's absence holds t: true with the end of that absence.
bool desc_absent(const NoaDescriptor& d, uint32_t t, uint32_t* end)
{
    if (d.duration == 0)
        return false;
    // The signed difference keeps this right when the 32-bit TSF wraps: a start of 0xFFFFFF00 and
    // a t of 0x100 give 512. A start still ahead comes out negative and means present. This holds
    // for times less than 2^31 us apart.
    const int32_t since = (int32_t)(t - d.start);
    if (since < 0)
        return false;
    uint32_t k = 0;
    if (d.count != 1) {
        if (d.interval == 0)
            return false;
        // k is the period t falls in. With start 1000, interval 102400, duration 30000 and count
        // 3, t = 210000 gives k = 2, a begin of 205800 and an end of 235800, so the owner is away.
        // With count 2 the periods would be over. A count of 1 never gets here, so its interval
        // may be 0.
        k = (uint32_t)since / d.interval;
        if (d.count != 255 && k >= d.count)
            return false;
    }
    const uint32_t begin = d.start + k * d.interval;
    if ((uint32_t)(t - begin) >= d.duration)
        return false;
    *end = begin + d.duration;
    return true;
}

}  // namespace

// Walks two nested lists: elements with a one-byte length and, inside P2P elements, attributes
// with a two-byte length. The first well-formed NoA attribute wins, and out is written only then.
// An element or P2P attribute that overruns its container ends the search with false.
bool parse_noa(const Frame& f, size_t off, NoaHeard* out)
{
    size_t at = off;
    while (at + 2 <= f.size()) {
        const uint8_t id = f[at];
        const size_t len = f[at + 1];
        if (at + 2 + len > f.size())
            return false;
        const uint8_t* e = &f[at + 2];
        if (id == 221 && is_p2p_element(e, len)) {
            size_t a = 4;
            while (a + 3 <= len) {
                const size_t alen = (size_t)e[a + 1] | (size_t)e[a + 2] << 8;
                if (a + 3 + alen > len)
                    return false;
                // Two bytes, index and CTWindow, come before the descriptors, so valid lengths are
                // 2, 15, 28 and so on. Length 2 gives a notice that is present but has no
                // descriptors; an attribute of another length is passed over.
                if (e[a] == kAttrNoa && alen >= 2 && (alen - 2) % kNoaDescLen == 0) {
                    NoaHeard n;
                    n.present = true;
                    n.index = e[a + 3];
                    n.ct_oppps = e[a + 4];
                    for (size_t d = a + 5; d + kNoaDescLen <= a + 3 + alen; d += kNoaDescLen)
                        n.desc.push_back({e[d], le32_at(&e[d + 1]), le32_at(&e[d + 5]), le32_at(&e[d + 9])});
                    *out = n;
                    return true;
                }
                a += 3 + alen;
            }
        }
        at += 2 + len;
    }
    return false;
}

bool noa_absent(const NoaHeard& noa, uint32_t t)
{
    uint32_t end = 0;
    for (const NoaDescriptor& d : noa.desc)
        if (desc_absent(d, t, &end))
            return true;
    return false;
}

uint32_t noa_absence_end(const NoaHeard& noa, uint32_t t)
{
    uint32_t end = t;
    for (const NoaDescriptor& d : noa.desc) {
        uint32_t e = 0;
        // When absences overlap, the latest end counts, compared by signed difference so that a
        // TSF wrap does not upset it. An absence that begins just at that end is not joined on;
        // drain finds it when it tests again.
        if (desc_absent(d, t, &e) && (int32_t)(e - end) > 0)
            end = e;
    }
    return end;
}

Frame p2p_action_frame(const Mac& to, const Mac& from, const Mac& bssid, uint8_t subtype, uint8_t token,
                       const std::vector<uint8_t>& attributes, uint16_t seq)
{
    Frame f = mgmt_header(kSubtypeAction, to, from, bssid, seq);
    // Category at 24, OUI and type at 25 to 28, subtype at 29 and token at 30 put the elements at
    // kMgmtHdrLen + 7, where air_receive starts parsing.
    f.push_back(kCategoryVendor);
    f.insert(f.end(), kP2pOui, kP2pOui + 4);
    f.push_back(subtype);
    f.push_back(token);
    put_p2p_element(f, attributes);
    return f;
}

P2pClientOnAir::P2pClientOnAir(sim_air::Air& air, const P2pClientConfig& config)
    : air_(air), config_(config), station_([&config] {
          StationConfig c;
          c.mac = config.mac;
          c.ssid = config.ssid;
          return c;
      }())
{
    // The air is given a pointer to this object, so the object must stay in place until the
    // destructor leaves, and the air must outlive it.
    air_.join(this, config_.mac.data(), config_.freq_mhz);
}

P2pClientOnAir::~P2pClientOnAir()
{
    if (plat::world_exists()) {
        // A pending event holds this; if it fired after destruction it would run on a dead object.
        if (tick_event_)
            plat::cancel_device_event(tick_event_);
        if (drain_event_)
            plat::cancel_device_event(drain_event_);
    }
    air_.leave(this);
}

void P2pClientOnAir::start()
{
    send(station_.start((uint64_t)plat::now_us()));
    // With a tick already pending, another call would start a second chain of ticks.
    if (!tick_event_)
        tick();
}

void P2pClientOnAir::tick()
{
    // The event has just fired, so its id is cleared first; unless a new tick is scheduled below,
    // 0 tells start and air_receive that none is pending.
    tick_event_ = 0;
    for (const Frame& f : station_.advance((uint64_t)plat::now_us()))
        send(f);
    const auto s = station_.state();
    using State = ScriptedStation::State;
    // The scheduler is given tenths of a microsecond: at clock 5000 us the next tick is (5000 +
    // 10000) * 10 = 150000. Once the station leaves these three states the chain stops.
    if (s == State::Probing || s == State::Authenticating || s == State::Associating)
        tick_event_ = plat::schedule_device_event((plat::now_us() + kTickUs) * 10, [this] { tick(); });
}

// The station's frames as a P2P client sends them: its probe requests for
// the wildcard "DIRECT-" SSID and its association requests with its P2P
// element.
void P2pClientOnAir::send(Frame f)
{
    const uint8_t subtype = mgmt_subtype(f);
    if (subtype == kProbeReq) {
        // The station's own probe request is thrown away and rebuilt, numbered from this class's
        // seq_. The association request below is kept and only extended at its end.
        Frame p = mgmt_header(kProbeReq, kBroadcastMac, config_.mac, kBroadcastMac, seq_++);
        put_ssid_and_rates(p, "DIRECT-");
        std::vector<uint8_t> attrs;
        put_p2p_attribute(attrs, kAttrCapability, {0x25, 0x00});
        put_p2p_element(p, attrs);
        f = p;
    } else if (subtype == kAssocReq) {
        std::vector<uint8_t> info(config_.device.begin(), config_.device.end());
        info.insert(info.end(), {0x01, 0x88});                                       // config methods
        info.insert(info.end(), {0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05});   // primary device type
        info.push_back(0);                                                          // no secondary types
        // The name's length is written high byte first, unlike the P2P attribute around it, with
        // the high byte fixed at 0. The whole P2P element must also fit its one-byte length, which
        // leaves room for a name of at most 222 bytes.
        info.insert(info.end(), {0x10, 0x11, 0, (uint8_t)config_.name.size()});
        info.insert(info.end(), config_.name.begin(), config_.name.end());
        std::vector<uint8_t> attrs;
        put_p2p_attribute(attrs, kAttrCapability, {0x25, 0x00});
        put_p2p_attribute(attrs, kAttrDeviceInfo, info);
        put_p2p_element(f, attrs);
    }
    queue_.push_back(std::move(f));
    drain();
}

// Sends what is queued unless the owner is, or is about to be, away: then
// waits for the end of that absence.
void P2pClientOnAir::drain()
{
    // A pending event means the front frame is waiting for an absence to end. New frames stay
    // queued behind it, which keeps the order, even if a newer notice has meanwhile dropped that
    // absence.
    if (drain_event_)
        return;
    while (!queue_.empty()) {
        uint64_t tsf = 0;
        // Without both a notice and a known TSF an absence cannot be placed in time, so the frame
        // goes out at once.
        if (noa_.present && go_tsf(&tsf)) {
            const uint32_t now = (uint32_t)tsf;
            // Bits times 1000 over kbit/s gives microseconds: 100 bytes take 800 us at 1000
            // kbit/s, so with the margin the owner has to be there 1200 us from now as well.
            const uint32_t airtime = (uint32_t)(queue_.front().size() * 8 * 1000 / rate_kbps());
            const uint32_t last = now + airtime + kMarginUs;
            uint32_t until = 0;
            if (noa_absent(noa_, now))
                until = noa_absence_end(noa_, now);
            else if (noa_absent(noa_, last))
                until = noa_absence_end(noa_, last);
            if (until) {
                // Counts waits, not frames: a frame that runs into another absence after waking is
                // counted again.
                held_++;
                // The signed difference survives a TSF wrap, and 50 us more puts the retry past
                // the end: now 210000 and until 235800 give a wait of 25850. The event runs drain
                // again, which repeats the tests.
                const int64_t wait = (int32_t)(until - now) + 50;
                drain_event_ = plat::schedule_device_event((plat::now_us() + wait) * 10, [this] {
                    drain_event_ = 0;
                    drain();
                });
                return;
            }
        }
        Frame& f = queue_.front();
        // A unicast frame's duration covers the acknowledgement.
        const uint16_t nav = f[4] & 1 ? 0 : sim_air::Air::ack_duration_us(config_.freq_mhz, rate_kbps());
        f[2] = (uint8_t)nav;
        f[3] = (uint8_t)(nav >> 8);
        sim_air::TxParams p;
        p.rate_kbps = rate_kbps();
        p.rate_500k = (uint16_t)(rate_kbps() / 500);
        air_.transmit(this, f, p);
        // f refers to the queue's front, so the frame is removed only after the transmit call.
        queue_.pop_front();
    }
}

// Adds the offset to the platform clock. The offset is signed because the owner's TSF may be
// behind that clock; on false, tsf is left alone.
bool P2pClientOnAir::go_tsf(uint64_t* tsf) const
{
    if (!tsf_known_)
        return false;
    *tsf = (uint64_t)((int64_t)plat::now_us() + tsf_offset_);
    return true;
}

void P2pClientOnAir::air_receive(const sim_air::AirFrame& frame)
{
    const Frame& f = frame.bytes;
    const uint8_t subtype = mgmt_subtype(f);
    const bool mine = associated() && f.size() >= kMgmtHdrLen && frame_addr(f, 3) == station_.bssid();
    // Probe responses count before association too, so the TSF and a notice can be known while
    // joining. The 12 bytes are the fixed fields, whose first 8 are read below.
    const bool answer = subtype == kProbeResp && f.size() >= kMgmtHdrLen + 12 && frame_addr(f, 1) == config_.mac;
    if ((subtype == kBeacon && mine && f.size() >= kMgmtHdrLen + 12) || answer) {
        if (subtype == kBeacon)
            beacons_.push_back(frame);
        // The time stamp is the owner's TSF as its first bit went out.
        uint64_t ts = 0;
        for (int i = 7; i >= 0; i--)
            ts = ts << 8 | f[kMgmtHdrLen + i];
        // Ties the stamp to the clock time timestamp_us plus the delay. For a stamp of 900000, a
        // timestamp_us of 500000 and a delay of 200, the offset is 399800, and at clock 600000
        // go_tsf gives 999800.
        tsf_offset_ = (int64_t)ts - (int64_t)frame.timestamp_us - sim_air::Air::stamp_delay_us(frame.rate_kbps);
        tsf_known_ = true;
        // A beacon is taken as the full current state, so one without a readable notice clears
        // noa_. A probe response or action frame without one leaves the last notice standing.
        NoaHeard n;
        if (parse_noa(f, kMgmtHdrLen + 12, &n))
            noa_ = n;
        else if (subtype == kBeacon)
            noa_ = NoaHeard{};   // the owner announces none any more
    } else if (subtype == kSubtypeAction && f.size() >= kMgmtHdrLen + 7 && f[kMgmtHdrLen] == kCategoryVendor &&
               is_p2p_element(&f[kMgmtHdrLen + 1], 4) && (frame_addr(f, 1) == config_.mac || (f[4] & 1))) {
        p2p_actions_.push_back(f);
        NoaHeard n;
        if (parse_noa(f, kMgmtHdrLen + 7, &n))
            noa_ = n;
    }
    // The station comes after the updates above, so its answers are held or sent by the newest
    // notice.
    for (const Frame& answer : station_.receive(f, (uint64_t)plat::now_us()))
        send(answer);
    // Ticks stop outside the joining states. This sets them going again when a received frame
    // finds the station not associated and no tick pending.
    if (!tick_event_ && station_.state() != ScriptedStation::State::Associated)
        tick();
}

bool P2pClientOnAir::send_data(const Mac& dest, const std::vector<uint8_t>& body)
{
    Frame f = station_.data_to_ds(dest, body);
    if (f.empty())
        return false;
    // True means the frame was accepted for sending; it may still wait in the queue for an absence
    // to end.
    send(std::move(f));
    return true;
}

bool P2pClientOnAir::send_null(bool power_save)
{
    if (!associated())
        return false;
    const Mac bssid = station_.bssid();
    Frame f = mgmt_header(0, bssid, config_.mac, bssid, seq_++);
    f[0] = 0x48;   // null data
    // Bit 0x01 is To DS and 0x10 is power management, so going to sleep sends 0x11 and waking
    // sends 0x01.
    f[1] = (uint8_t)(0x01 | (power_save ? 0x10 : 0));
    send(std::move(f));
    return true;
}

bool P2pClientOnAir::send_presence_request(uint8_t token, const NoaDescriptor& wanted)
{
    if (!associated())
        return false;
    // Index and CTWindow are 0, then comes one descriptor in the order parse_noa reads: count,
    // duration, interval, start, 15 bytes in all.
    std::vector<uint8_t> noa = {0, 0, wanted.count};
    for (uint32_t v : {wanted.duration, wanted.interval, wanted.start})
        noa.insert(noa.end(), {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)});
    std::vector<uint8_t> attrs;
    put_p2p_attribute(attrs, kAttrNoa, noa);
    const Mac bssid = station_.bssid();
    send(p2p_action_frame(bssid, config_.mac, bssid, 1, token, attrs, seq_++));
    return true;
}

void P2pClientOnAir::send_public_action(const Mac& to, const std::vector<uint8_t>& body)
{
    // This works without an association; the destination then stands in for the BSSID in the third
    // address.
    Frame f = mgmt_header(kSubtypeAction, to, config_.mac, associated() ? station_.bssid() : to, seq_++);
    f.push_back(kCategoryPublic);
    f.insert(f.end(), body.begin(), body.end());
    send(std::move(f));
}

}  // namespace sim_peers
