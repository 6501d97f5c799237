/*
 * Connects a scripted station to the simulated air: frames the station produces go out at one
 * fixed rate, and frames heard are handed to it, its answers being sent at once. The station holds
 * the protocol state, while this side holds the place on the air, the beacons and one timer. The
 * timer keeps going only while the station waits for an answer, and start, start_at and associate
 * set it off again. QoS data is offered to the aggregating sender first and goes out alone when
 * that does not take it.
 */
#include "sim/air/station_on_air.h"

#include "platform/sim_control.h"
#include "sim/air/peer_send.h"

namespace sim_air {

namespace {

constexpr int64_t kTickUs = 10000;   // how often unanswered requests are looked at

}  // namespace

// The two callbacks look at the station when they are called, so an agreement made after
// construction counts. They capture this, which ties the sender's use of them to this object's
// life.
StationOnAir::StationOnAir(Air& air, sim_peers::ScriptedStation& station, const sim_peers::Mac& mac,
                           uint16_t freq_mhz)
    : air_(air), station_(station), freq_(freq_mhz), rate_kbps_(freq_mhz < 3000 ? 1000 : 6000),
      ampdu_(
          air, this, mac, [this](const sim_peers::Mac&, uint8_t tid) { return station_.tx_agreement(tid); },
          [this] { return AmpduSender::Setup{freq_, rate_kbps_, station_.config().ht, false}; })
{
    air_.join(this, mac.data(), freq_);
}

StationOnAir::~StationOnAir()
{
    // The pending tick captures this and would run on a dead object if left scheduled. The event
    // can only be cancelled while the simulated world still exists.
    if (plat::world_exists() && tick_event_)
        plat::cancel_device_event(tick_event_);
    air_.leave(this);
}

void StationOnAir::send(const sim_peers::Frame& f) { send_as_peer(air_, this, freq_, rate_kbps_, f); }

void StationOnAir::start()
{
    send(station_.start((uint64_t)plat::now_us()));
    // A non-zero id means a tick is already pending; calling tick again would start a second chain
    // beside the first.
    if (!tick_event_)
        tick();
}

void StationOnAir::start_at(const sim_peers::Mac& bssid)
{
    send(station_.start_at(bssid, (uint64_t)plat::now_us()));
    if (!tick_event_)
        tick();
}

bool StationOnAir::associate()
{
    const sim_peers::Frame f = station_.associate((uint64_t)plat::now_us());
    if (f.empty())
        return false;
    send(f);
    if (!tick_event_)
        tick();
    return true;
}

void StationOnAir::tick()
{
    // This event has fired, so its id is spent. Were it kept, a later start would believe a tick
    // pending and never look for unanswered requests.
    tick_event_ = 0;
    for (const sim_peers::Frame& f : station_.advance((uint64_t)plat::now_us()))
        send(f);
    const auto s = station_.state();
    using State = sim_peers::ScriptedStation::State;
    // In other states no request is outstanding and the chain ends with the id at 0.
    if (s == State::Probing || s == State::Authenticating || s == State::Associating)
        tick_event_ = plat::schedule_device_event((plat::now_us() + kTickUs) * 10, [this] { tick(); });
}

bool StationOnAir::send_data(const sim_peers::Mac& dest, const std::vector<uint8_t>& body)
{
    const sim_peers::Frame f = station_.data_to_ds(dest, body);
    if (f.empty())
        return false;
    send(f);
    return true;
}

bool StationOnAir::send_qos_data(const sim_peers::Mac& dest, const std::vector<uint8_t>& body, uint8_t tid)
{
    const sim_peers::Frame f = station_.qos_data_to_ds(dest, body, tid);
    if (f.empty())
        return false;
    if (!ampdu_.queue(f))
        send(f);
    return true;
}

bool StationOnAir::request_block_ack(uint8_t tid, uint16_t buffer_size)
{
    const sim_peers::Frame f = station_.addba_request(tid, buffer_size);
    if (f.empty())
        return false;
    send(f);
    return true;
}

bool StationOnAir::send_delba(uint8_t tid, bool initiator)
{
    const sim_peers::Frame f = station_.delba(tid, initiator);
    if (f.empty())
        return false;
    send(f);
    return true;
}

bool StationOnAir::leave()
{
    const sim_peers::Frame f = station_.leave(3);
    if (f.empty())
        return false;
    send(f);
    return true;
}

void StationOnAir::air_receive(const AirFrame& frame)
{
    // The beacon is kept and still goes on to the station below like other frames.
    if (sim_peers::mgmt_subtype(frame.bytes) == sim_peers::kBeacon)
        beacons_.push_back(frame);
    for (const sim_peers::Frame& answer : station_.receive(frame.bytes, (uint64_t)plat::now_us()))
        send(answer);
}

}  // namespace sim_air
