// A soft access point started with a station joining, and a Wi-Fi Direct
// group owner started with a client joining, with their N-th allocation
// failing: a start refused with its status (the OS's MAC reset and a new
// start then work), a peer the access point could not take in (it is taken
// in when it tries again), or a BSS that carries the peer's data.
#include <gtest/gtest.h>

#include "sim/peers/scripted_p2p_client.h"
#include "tests/lowres/lowres_sweep.h"

namespace {

const char kSsid[] = "kelwifi-lowres";
const char kGoSsid[] = "DIRECT-lr-kelwifi";
constexpr uint8_t kApChannel = 11;
constexpr ULONG kResetMac = 3;
const sim_peers::Mac kWired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::vector<uint8_t> kUp = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'l', 'o', 'w', 'u', 'p'};

std::string up(lowres::Run& run)
{
    return run.scenario->up().ok() ? std::string() : std::string("the adapter did not come up");
}

size_t indicated(kelsim::Scenario& s, const std::vector<uint8_t>& body)
{
    size_t n = 0;
    for (const host::ReceiveIndication& r : s.data_path().indications())
        n += r.data.size() >= body.size() && std::equal(body.begin(), body.end(), r.data.end() - (ptrdiff_t)body.size());
    return n;
}

// ---- the soft access point and the scripted station

NDIS_STATUS g_ap_started = NDIS_STATUS_FAILURE;

lowres::Outcome start_and_join(lowres::Run& run)
{
    kelsim::Scenario& s = *run.scenario;
    lowres::Outcome o;
    g_ap_started = s.start_soft_ap(kSsid);
    // A station the access point could not take in hears so on the air.
    o.failed = g_ap_started != NDIS_STATUS_SUCCESS || !s.scripted_station_joins();
    return o;
}

std::string station_data_moves(kelsim::Scenario& s)
{
    const size_t before = indicated(s, kUp);
    if (!s.scripted_station_on_air()->send_data(kWired, kUp))
        return "the station is not associated";
    plat::run_for_ms(100);
    return indicated(s, kUp) == before + 1 ? std::string() : std::string("the station's frame was not indicated");
}

std::string softap_works(lowres::Run& run) { return station_data_moves(*run.scenario); }

std::string softap_again(lowres::Run& run)
{
    kelsim::Scenario& s = *run.scenario;
    const std::string told = "; told before: " + lowres::indications_since(s, run.mark);
    if (g_ap_started != NDIS_STATUS_SUCCESS) {
        // A start refused: the OS resets the port and starts it again.
        const kelsim::ResetResult reset = s.dot11_reset(kResetMac);
        const NDIS_STATUS start = reset.status == NDIS_STATUS_SUCCESS ? s.start_soft_ap(kSsid) : NDIS_STATUS_FAILURE;
        if (start != NDIS_STATUS_SUCCESS)
            return "the access point could not be started again (reset " + lowres::hex(reset.status) + ", start " +
                   lowres::hex(start) + ")" + told;
    }
    // A station not taken in tries again.
    if (s.scripted_station()->state() != sim_peers::ScriptedStation::State::Associated && !s.scripted_station_joins())
        return "the station could not join when it tried again" + told;
    return station_data_moves(s);
}

TEST(LowResources, SoftAccessPointStartAndAStationJoiningFailCleanlyOrWork)
{
    lowres::Phase phase;
    phase.name = "softap";
    phase.config.ap.channel = 1;   // the scripted access point elsewhere
    phase.config.scripted_station = true;
    phase.config.station_channel = kApChannel;
    phase.config.station_ssid = kSsid;
    phase.config.adapter_parameters = {{u"defaultApChannel", kApChannel}, {u"defaultApPhyMode", 8}};
    phase.prepare = up;
    phase.operate = [](lowres::Run& run) {
        run.mark = run.scenario->adapter()->indications().size();
        return start_and_join(run);
    };
    phase.works = softap_works;
    phase.retry = softap_again;
    lowres::sweep(phase);
}

// ---- the group owner and a P2P client

// The client of the current run (one scenario at a time) and the start's status.
std::unique_ptr<sim_peers::P2pClientOnAir> g_client;
NDIS_STATUS g_started = NDIS_STATUS_FAILURE;

bool client_joins(kelsim::Scenario& s, uint32_t channel = kApChannel)
{
    sim_peers::P2pClientConfig c;
    c.freq_mhz = (uint16_t)(2407 + 5 * channel);
    c.ssid = kGoSsid;
    g_client = std::make_unique<sim_peers::P2pClientOnAir>(s.air(), c);
    g_client->start();
    plat::run_for_ms(300);
    return g_client->associated();
}

lowres::Outcome owner_starts(lowres::Run& run)
{
    kelsim::Scenario& s = *run.scenario;
    run.mark = s.adapter()->indications().size();
    lowres::Outcome o;
    g_started = s.start_group_owner(kGoSsid);
    o.failed = g_started != NDIS_STATUS_SUCCESS || !client_joins(s);
    return o;
}

std::string client_data_moves(kelsim::Scenario& s)
{
    const size_t before = indicated(s, kUp);
    if (!g_client->send_data(kWired, kUp))
        return "the client is not associated";
    plat::run_for_ms(100);
    return indicated(s, kUp) == before + 1 ? std::string() : std::string("the client's frame was not indicated");
}

std::string owner_works(lowres::Run& run) { return client_data_moves(*run.scenario); }

std::string owner_again(lowres::Run& run)
{
    kelsim::Scenario& s = *run.scenario;
    const std::string told = "; told before: " + lowres::indications_since(s, run.mark);
    std::string problem;
    if (g_started != NDIS_STATUS_SUCCESS) {
        const kelsim::ResetResult reset = s.dot11_reset(kResetMac);
        const NDIS_STATUS start = reset.status == NDIS_STATUS_SUCCESS ? s.start_group_owner(kGoSsid) : NDIS_STATUS_FAILURE;
        if (start != NDIS_STATUS_SUCCESS)
            problem = "the group owner could not be started again (reset " + lowres::hex(reset.status) + ", start " +
                      lowres::hex(start) + ")" + told;
    }
    // The owner started again after the OS's reset may have taken another
    // channel: the client looks where the adapter says it is.
    if (problem.empty() && (!g_client || !g_client->associated()) && !client_joins(s, s.statistics().channel))
        problem = "the client could not join when it tried again (its state " +
                  std::to_string((int)g_client->station().state()) + ", the start " + lowres::hex(g_started) + ")" + told;
    if (problem.empty())
        problem = client_data_moves(s);
    return problem;
}

TEST(LowResources, GroupOwnerStartAndAClientJoiningFailCleanlyOrWork)
{
    lowres::Phase phase;
    phase.name = "group-owner";
    phase.config.ap.channel = 1;
    phase.config.adapter_parameters = {{u"defaultApChannel", kApChannel}, {u"defaultApPhyMode", 8}};
    phase.prepare = up;
    phase.operate = owner_starts;
    phase.works = owner_works;
    phase.retry = owner_again;
    phase.finish = [](lowres::Run&) { g_client.reset(); };
    lowres::sweep(phase);
}

}  // namespace
