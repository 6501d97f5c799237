/*
 * Puts a P2P group owner on the simulated air, around an access point object ap_ that builds the
 * frames and tracks the stations. Control enters through the beacon event and through air_receive,
 * whose answers go by way of send() into queue_. drain() empties that queue while the owner is
 * present and schedules itself for the end of an absence; beacons bypass it and are skipped
 * instead. The schedule in noa_ is shared by beaconing, sending, receiving and acknowledging.
 * Times are in the owner's own TSF and are turned back into simulation time when an event is
 * scheduled.
 */
#include "sim/peers/scripted_p2p_go.h"

#include <algorithm>
#include <cstring>

#include "platform/sim_control.h"
#include "sim/peers/scripted_frames.h"

namespace sim_peers {

namespace {

constexpr uint8_t kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};
constexpr uint8_t kWscOui[4] = {0x00, 0x50, 0xF2, 0x04};
constexpr uint8_t kWmmOui[3] = {0x00, 0x50, 0xF2};
constexpr uint8_t kAttrCapability = 2, kAttrDeviceId = 3, kAttrNoa = 12;
constexpr uint8_t kGroupOwner = 0x01, kGroupFormation = 0x40;
constexpr uint8_t kDeviceCapability = 0x25;   // service discovery, concurrent, invitation procedure
constexpr uint8_t kP2pNoticeOfAbsence = 0;
constexpr uint8_t kFcQosNull = 0xC8;
constexpr uint8_t kFcPowerMgmt = 0x10, kFcMoreData = 0x20, kFcToDs = 0x01;
constexpr uint8_t kQosEosp = 0x10;
// Room kept before an absence: the frame's airtime plus the wait for the
// medium and the acknowledgement.
constexpr uint64_t kMarginUs = 400;

void put_le32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; i++)
        v.push_back((uint8_t)(x >> (8 * i)));
}

// Index and CTWindow octet, then 13 octets per descriptor (1 + 4 + 4 + 4, low octet first): two
// descriptors give 28 octets.
std::vector<uint8_t> noa_attr_body(const NoaHeard& n)
{
    std::vector<uint8_t> b = {n.index, n.ct_oppps};
    for (const NoaDescriptor& d : n.desc) {
        b.push_back(d.count);
        put_le32(b, d.duration);
        put_le32(b, d.interval);
        put_le32(b, d.start);
    }
    return b;
}

// The access category (0 BE, 1 BK, 2 VI, 3 VO) of a TID, and its U-APSD
// flag in the QoS Info (VO 1, VI 2, BK 4, BE 8).
uint8_t uapsd_bit_of_tid(uint8_t tid)
{
    // The mask folds TIDs 8 to 15 onto 0 to 7. TIDs 0 and 3 reach the default, best effort.
    switch (tid & 7) {
    case 1:
    case 2:
        return 4;
    case 4:
    case 5:
        return 2;
    case 6:
    case 7:
        return 1;
    default:
        return 8;
    }
}

}  // namespace

// U-APSD is signalled through WMM, so asking for it switches both on in a copy of the AP config.
// freq_ and rate_kbps_ read ap_, which therefore has to be declared before them in the class.
P2pGoOnAir::P2pGoOnAir(sim_air::Air& air, const P2pGoConfig& config)
    : air_(air), config_(config), ap_([&config] {
          ApConfig c = config.ap;
          if (config.uapsd) {
              c.wmm = true;
              c.uapsd = true;
          }
          return c;
      }()),
      freq_(ap_.config().freq_mhz()), rate_kbps_(lowest_basic_rate_kbps(ap_.config().rates))
{
    // The elements are set before the first beacon can be built, and the air is joined before
    // anything can be sent.
    rebuild_elements();
    air_.join(this, ap_.config().bssid.data(), freq_);
    next_beacon();
}

P2pGoOnAir::~P2pGoOnAir()
{
    // The pending callbacks capture `this`, so they must be cancelled before the object goes,
    // provided there is still a world to cancel them in.
    if (plat::world_exists()) {
        plat::cancel_device_event(beacon_event_);
        if (drain_event_)
            plat::cancel_device_event(drain_event_);
    }
    air_.leave(this);
}

uint64_t P2pGoOnAir::tsf() const { return (uint64_t)(plat::now_us() + config_.tsf_ahead_us); }

uint64_t P2pGoOnAir::interval_us() const
{
    // One TU is 1024 us, and an interval of 0 falls back to 100 TU = 102400 us. The result is
    // never 0, which the divisions by it rely on.
    return (uint64_t)(ap_.config().beacon_interval_tu ? ap_.config().beacon_interval_tu : 100) * 1024;
}

// The P2P element (Capability, Device ID, the NoA when one is announced),
// then the WSC element (version, configured, Selected Registrar on cue).
void P2pGoOnAir::rebuild_elements()
{
    // The schedule and the two flags are turned into bytes here, so a change to any of them takes
    // effect only after another call.
    std::vector<uint8_t> attrs;
    put_p2p_attribute(attrs, kAttrCapability,
             {kDeviceCapability, (uint8_t)(kGroupOwner | (config_.group_formation ? kGroupFormation : 0))});
    put_p2p_attribute(attrs, kAttrDeviceId, std::vector<uint8_t>(config_.device.begin(), config_.device.end()));
    if (noa_.present)
        put_p2p_attribute(attrs, kAttrNoa, noa_attr_body(noa_));
    std::vector<uint8_t> p2p(kP2pOui, kP2pOui + 4);
    p2p.insert(p2p.end(), attrs.begin(), attrs.end());
    std::vector<uint8_t> wsc(kWscOui, kWscOui + 4);
    wsc.insert(wsc.end(), {0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x44, 0x00, 0x01, 0x02});
    if (config_.selected_registrar)
        wsc.insert(wsc.end(), {0x10, 0x41, 0x00, 0x01, 0x01});
    Frame e;
    put_element(e, 221, p2p);
    put_element(e, 221, wsc);
    ap_.set_elements(e);
}

void P2pGoOnAir::set_ready(bool group_formation, bool selected_registrar)
{
    config_.group_formation = group_formation;
    config_.selected_registrar = selected_registrar;
    rebuild_elements();
}

void P2pGoOnAir::set_noa(uint8_t ct_window, bool opp_ps, const std::vector<NoaDescriptor>& desc)
{
    noa_.present = true;
    noa_.index = next_index_++;
    // Bit 7 is opportunistic power save, the lower seven bits the window in TU: 10 with the flag
    // gives 0x8A.
    noa_.ct_oppps = (uint8_t)((ct_window & 0x7F) | (opp_ps ? 0x80 : 0));
    // Descriptors beyond the fourth are dropped, which bounds the attribute body at 2 + 4 * 13 =
    // 54 octets.
    noa_.desc.assign(desc.begin(), desc.begin() + (long)std::min<size_t>(desc.size(), 4));
    rebuild_elements();
}

void P2pGoOnAir::clear_noa()
{
    // next_index_ is not reset, so the next schedule gets a new index and is not mistaken for the
    // one withdrawn.
    noa_ = NoaHeard{};
    rebuild_elements();
}

void P2pGoOnAir::send_noa_action(const Mac& to)
{
    std::vector<uint8_t> attrs;
    put_p2p_attribute(attrs, kAttrNoa, noa_attr_body(noa_));
    // Goes through the queue like other frames, so a notice issued during an absence waits until
    // the owner is back.
    send(p2p_action_frame(to, ap_.config().bssid, ap_.config().bssid, kP2pNoticeOfAbsence, token_++, attrs, seq_++));
}

bool P2pGoOnAir::in_noa_at(uint64_t t) const { return noa_.present && noa_absent(noa_, (uint32_t)t); }

bool P2pGoOnAir::all_clients_asleep() const
{
    bool any = false;
    // clients_ can still name stations that are no longer associated, and these are passed over.
    // With nobody associated the result is false, so an empty group causes no opportunistic
    // absence.
    for (const Mac& c : clients_) {
        if (!ap_.associated(c))
            continue;
        if (!ap_.dozing(c))
            return false;
        any = true;
    }
    return any;
}

bool P2pGoOnAir::absent_at(uint64_t t) const
{
    if (in_noa_at(t))
        return true;
    const bool opp_ps = noa_.present && (noa_.ct_oppps & 0x80);
    if (!opp_ps || !all_clients_asleep())
        return false;
    // The owner stays for the window after each beacon time and may leave for the rest. With a
    // window of 10 and an interval of 102400 us it is present for 10240 us, then absent for 92160
    // us.
    return t % interval_us() >= (uint64_t)(noa_.ct_oppps & 0x7F) * 1024;
}

// The first time from t on at which it is present.
uint64_t P2pGoOnAir::presence_after(uint64_t t) const
{
    // The end of one absence may lie inside another, hence the repetition. The limit of 8 ends the
    // search under a schedule that never leaves a gap; the time returned can then still be an
    // absent one.
    for (int i = 0; i < 8 && absent_at(t); i++) {
        if (in_noa_at(t))
            t += (uint32_t)(noa_absence_end(noa_, (uint32_t)t) - (uint32_t)t);
        else
            t = (t / interval_us() + 1) * interval_us();
    }
    return t;
}

bool P2pGoOnAir::air_acknowledges() const { return !silent_ && !absent_at(tsf()); }

void P2pGoOnAir::next_beacon()
{
    const uint64_t now = tsf();
    const uint64_t bi = interval_us();
    // The call from the constructor finds no event yet and merely schedules the first one; later
    // calls come from the event and beacon as well.
    if (beacon_event_) {
        // At a TBTT of its own TSF: beacons unless away or switched off.
        const uint64_t tbtt = (now + bi / 2) / bi * bi;
        if (silent_ || absent_at(tbtt)) {
            skipped_++;
        } else {
            transmit(ap_.beacon(tbtt));
            beacons_++;
        }
    }
    const uint64_t next = (now / bi + 1) * bi;
    // Subtracting the offset gives simulation time, and the factor 10 turns microseconds into
    // units of 100 ns.
    beacon_event_ = plat::schedule_device_event((int64_t)(next - (uint64_t)config_.tsf_ahead_us) * 10, [this] { next_beacon(); });
}

// At its lowest basic rate, a unicast frame with the duration of its
// acknowledgement, a beacon's or probe response's time stamp its TSF as the
// stamp's first bit goes out.
void P2pGoOnAir::transmit(Frame f)
{
    // The lowest bit of the receiver address marks group frames, which nobody acknowledges, so
    // their duration is 0.
    const bool unicast = f.size() >= 10 && !(f[4] & 1);
    const uint16_t nav = unicast ? sim_air::Air::ack_duration_us(freq_, rate_kbps_) : 0;
    f[2] = (uint8_t)nav;
    f[3] = (uint8_t)(nav >> 8);
    sim_air::TxParams p;
    p.rate_kbps = rate_kbps_;
    p.rate_500k = (uint16_t)(rate_kbps_ / 500);
    const uint8_t subtype = mgmt_subtype(f);
    if ((subtype == kBeacon || subtype == kProbeResp) && f.size() >= kMgmtHdrLen + 8) {
        const int64_t ahead = config_.tsf_ahead_us + sim_air::Air::stamp_delay_us(rate_kbps_);
        // The stamp is taken when transmission starts, not now, because the medium may delay the
        // frame. Only the fixed offset is captured by value.
        p.at_start = [ahead](std::vector<uint8_t>& bytes) { sim_air::stamp_tsf(bytes, (uint64_t)(plat::now_us() + ahead)); };
    }
    air_.transmit(this, f, p);
}

void P2pGoOnAir::send(Frame f)
{
    queue_.push_back(std::move(f));
    drain();
}

// Sends what is queued unless it is, or is about to be, away: then waits
// until it is back.
void P2pGoOnAir::drain()
{
    // While a wake-up is pending nothing is sent, so frames queued meanwhile keep their order
    // behind those already waiting.
    if (drain_event_)
        return;
    while (!queue_.empty()) {
        if (silent_) {
            queue_.clear();
            return;
        }
        const uint64_t now = tsf();
        // Presence is tested now and at the expected end of the exchange, so a frame that would
        // run into an absence waits until after it.
        const uint64_t last = now + (uint64_t)sim_air::Air::airtime_us(queue_.front().size(), rate_kbps_) + kMarginUs;
        uint64_t back = now;
        if (absent_at(now))
            back = presence_after(now);
        else if (absent_at(last))
            back = presence_after(last);
        if (back != now) {
            drain_event_ = plat::schedule_device_event((int64_t)(back - (uint64_t)config_.tsf_ahead_us + 20) * 10, [this] {
                // Must be cleared before drain() runs, which would otherwise return at once and
                // leave the queue standing.
                drain_event_ = 0;
                drain();
            });
            return;
        }
        transmit(std::move(queue_.front()));
        queue_.pop_front();
    }
}

bool P2pGoOnAir::send_data(const Mac& sta, const Mac& source, const std::vector<uint8_t>& body, uint8_t tid)
{
    const Frame f = ap_.qos_station(sta) ? ap_.qos_data_to(sta, source, body, tid) : ap_.data_to(sta, source, body);
    if (f.empty())
        return false;
    // A frame that hold() accepts stays with ap_ and skips the queue. True therefore means
    // accepted, not sent.
    if (!ap_.hold(f))
        send(f);
    return true;
}

uint8_t P2pGoOnAir::uapsd_flags(const Mac& sta) const
{
    for (const auto& [mac, flags] : uapsd_)
        if (mac == sta)
            return flags;
    return 0;
}

// A (re)association request: the U-APSD flags of its WMM Information element.
void P2pGoOnAir::note_association(const Frame& f)
{
    // Elements start after capability and listen interval, 2 + 2 octets; a reassociation request
    // adds the 6 octets of the current AP's address.
    const size_t fixed = mgmt_subtype(f) == kReassocReq ? 10 : 4;
    const Mac sa = frame_addr(f, 2);
    uint8_t flags = 0;
    size_t at = kMgmtHdrLen + fixed;
    while (at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size()) {
        const uint8_t* b = &f[at + 2];
        const size_t len = f[at + 1];
        // Type 2, subtype 0 is the WMM Information element. Octet 6 is the QoS Info, and its low
        // four bits are the flags that uapsd_bit_of_tid matches.
        if (f[at] == 221 && len >= 7 && std::memcmp(b, kWmmOui, 3) == 0 && b[3] == 2 && b[4] == 0)
            flags = b[6] & 0x0F;
        at += 2 + len;
    }
    // The old entry goes first, as uapsd_flags returns the first match and a reassociation would
    // otherwise keep its former flags. A station not in the list has flags 0 and cannot trigger.
    uapsd_.erase(std::remove_if(uapsd_.begin(), uapsd_.end(), [&sa](const auto& e) { return e.first == sa; }),
                 uapsd_.end());
    uapsd_.push_back({sa, flags});
    clients_.insert(sa);
}

// A trigger: QoS data or QoS Null to the BSS with the power-management bit
// on a trigger-enabled category. Everything held goes, the last with EOSP.
std::vector<Frame> P2pGoOnAir::serve_uapsd(const Frame& f)
{
    if (!config_.uapsd || f.size() < kMgmtHdrLen + 2 || (f[0] != sim_air::kFcQosData && f[0] != kFcQosNull) ||
        (f[1] & 0x03) != kFcToDs || !(f[1] & kFcPowerMgmt) || frame_addr(f, 1) != ap_.config().bssid)
        return {};
    const Mac sta = frame_addr(f, 2);
    const uint8_t tid = f[kMgmtHdrLen] & 0x0F;
    if (!ap_.associated(sta) || !(uapsd_flags(sta) & uapsd_bit_of_tid(tid)))
        return {};
    service_periods_++;
    std::vector<Frame> out = ap_.take_held(sta);
    // EOSP sits in the QoS Control field, so the last frame must have one. If nothing was held, or
    // the last frame is not QoS data, a QoS Null is added to end the service period.
    if (out.empty() || out.back()[0] != sim_air::kFcQosData) {
        Frame n = mgmt_header(0, sta, ap_.config().bssid, ap_.config().bssid, seq_++);
        n[0] = kFcQosNull;
        n[1] = 0x02;   // from the DS
        n.push_back(tid);
        n.push_back(0);
        out.push_back(n);
    }
    for (size_t i = 0; i + 1 < out.size(); i++)
        out[i][1] |= kFcMoreData;
    out.back()[kMgmtHdrLen] |= kQosEosp;
    return out;
}

void P2pGoOnAir::air_receive(const sim_air::AirFrame& frame)
{
    GoHeard h;
    h.bytes = frame.bytes;
    h.tsf = (uint64_t)((int64_t)frame.timestamp_us + config_.tsf_ahead_us);
    h.in_noa = in_noa_at(h.tsf);
    h.absent = silent_ || absent_at(h.tsf);
    // Recorded before the absence test, so frames sent to an absent owner appear in the log,
    // marked as such, although they get no answer.
    heard_.push_back(h);
    if (h.absent)
        return;
    const Frame& f = frame.bytes;
    const uint8_t subtype = mgmt_subtype(f);
    if ((subtype == kAssocReq || subtype == kReassocReq) && f.size() >= kMgmtHdrLen && frame_addr(f, 1) == ap_.config().bssid)
        note_association(f);
    std::vector<Frame> answers = ap_.receive(f, (uint64_t)plat::now_us());
    // A P2P search names the wildcard "DIRECT-": a group owner answers it too.
    std::vector<uint8_t> ssid;
    // Applies only if ap_ gave no answer of its own, which avoids two responses to one request.
    if (subtype == kProbeReq && answers.empty() && ap_.config().answer_probes &&
        find_element(f, kMgmtHdrLen, 0, &ssid) && ssid == std::vector<uint8_t>{'D', 'I', 'R', 'E', 'C', 'T', '-'})
        answers.push_back(ap_.probe_response(frame_addr(f, 2), tsf()));
    // Comes after ap_.receive, so the frame's own answers are queued ahead of the service period
    // it triggers.
    const std::vector<Frame> sp = serve_uapsd(f);
    answers.insert(answers.end(), sp.begin(), sp.end());
    for (Frame& a : answers)
        send(std::move(a));
}

}  // namespace sim_peers
