// Two vaps of one kr7300 on two channels at once, on the simulated air: the
// station port connected to scripted access point A on channel 1 (2412 MHz),
// and an access-point vap on channel 11 (2462 MHz) marked as a group owner
// with an absence handler, as the group owner will be, which scripted
// station B joins. The radio moves between the two channels in the slots
// the off-channel scheduler gives the vaps; the capture shows each vap's
// frames only on its own channel and only in its own slots, the station
// telling A it sleeps (a Null frame with the power-management bit) before
// each absence. A scan adds a one-shot absence; data moves on both BSSs;
// stopping the access point brings the radio back to one channel. The same
// access-point vap takes an HT and QoS scripted station as an HT station,
// and alone on the radio beacons at every target beacon transmission time.
// The station port is the operating system's; the access-point vap and the
// multi-channel mode are the protocol layer's, reached past the miniport.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim_control.h"
#include "sim/peers/ht_peer.h"
#include "tests/support/numbered_body.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/scenario_fixture.h"
#include "tests/support/tshark.h"
#include "tests/umac/on_air/ap_vap_steps.h"
#include "tools/kelsim/scenario.h"

namespace {

constexpr uint32_t kInterval = 102400;     // us, both BSSs
constexpr uint32_t kHalf = kInterval / 2;
constexpr uint32_t kGroupOwnerMark = 0x8000;
constexpr uint32_t kConnectPhase = 100000;   // us after one of A's TBTTs
constexpr int64_t kSlack = 5000;           // us: a frame begun as its slot ends still belongs to it

class ApVapOnAir : public kel_test::CapturedScenarioTest {
protected:
    // A on channel 1 (2412 MHz), B on channel 11 (2462 MHz) looking for
    // "kelsoft", the air captured; the adapter installed with the
    // parameters, up with two channels allowed on its radio, scanned and
    // connected to A.
    void connect_to_a(std::vector<std::pair<std::u16string, ULONG>> parameters)
    {
        kelsim::ScenarioConfig config;
        config.ap.channel = 1;
        config.scripted_station = true;
        config.station_channel = 11;
        config.station_ssid = "kelsoft";
        config.adapter_parameters = std::move(parameters);
        make(config, "mc");
        ASSERT_TRUE(scenario_->up().ok());
        ASSERT_EQ(0, on_air::set_multichannel(*scenario_, true)) << "the radio may carry two channels";
        ASSERT_TRUE(scenario_->scan().ok());
        // The chip's TSF starts with the station's BSS and the access
        // point's beacons follow it: connecting half an interval off A's
        // beacon times puts A's TBTTs half an interval after the access
        // point's.
        plat::run_for_us((int64_t)(kInterval - (uint64_t)plat::now_us() % kInterval) + (int64_t)kConnectPhase);
        ASSERT_TRUE(scenario_->connect().ok());
        scenario_->set_packet_filter();
    }
};

uint64_t le64(const std::vector<uint8_t>& f, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | f[at + (size_t)i];
    return v;
}

bool from(const kel_test::PcapRecord& r, const sim_peers::Mac& mac)
{
    const std::vector<uint8_t> a2 = kel_test::addr_of(r.frame, 2);
    return a2.size() == 6 && std::equal(mac.begin(), mac.end(), a2.begin());
}

bool is_null_pm(const std::vector<uint8_t>& f, bool pm)
{
    return f.size() >= 24 && f[0] == 0x48 && (f[1] & 0x01) && ((f[1] & 0x10) != 0) == pm;
}

// Once the access point stopped: the station stays on A's channel, awake,
// and the access point is gone from the air.
void one_channel_after(const std::vector<kel_test::PcapRecord>& air, int64_t stopped, const sim_peers::Mac& ap,
                       const sim_peers::Mac& sta)
{
    for (const kel_test::PcapRecord& r : air) {
        if ((int64_t)r.time_us < stopped + 200000)
            continue;
        EXPECT_FALSE(from(r, ap)) << "at " << r.time_us;
        if (from(r, sta)) {
            EXPECT_EQ(2412, r.freq_mhz) << "at " << r.time_us;
            EXPECT_FALSE(is_null_pm(r.frame, true)) << "no absence any more, at " << r.time_us;
        }
    }
}

// The numbers of the frames tshark finds malformed or with an expert error,
// those the filter names left out.
std::string bad_frames(const std::string& pcap, const std::string& left_out)
{
    const std::string bad = "(_ws.malformed || _ws.expert.severity >= 0x800000)";
    const std::string filter = left_out.empty() ? bad : bad + " && !(" + left_out + ")";
    return kel_test::run_command("tshark -r " + pcap + " -Y '" + filter + "' -T fields -e frame.number 2>/dev/null");
}

TEST_F(ApVapOnAir, TwoVapsOnTwoChannelsShareTheRadioInTheirSlots)
{
    // Scans while connected, as the installation may allow.
    connect_to_a({{u"bkScanEnable", 1}});
    if (HasFatalFailure())
        return;

    on_air::AccessPointOptions options;
    options.ext2_flags = kGroupOwnerMark;
    options.record_absences = true;
    on_air::AccessPointVap ap_vap(*scenario_);
    ASSERT_EQ(0, ap_vap.start("kelsoft", 11, options));
    ASSERT_TRUE(scenario_->scripted_station_joins()) << "B joins the access point in its slots";
    plat::run_for_ms(500);

    // The group owner's absence: the station's half of every interval.
    // (before the access point's start the handler heard there is none)
    const std::vector<std::vector<on_air::Absence>>& calls0 = ap_vap.absences();
    auto first = std::find_if(calls0.begin(), calls0.end(), [](const auto& c) { return !c.empty(); });
    ASSERT_NE(calls0.end(), first);
    ASSERT_EQ(1u, first->size());
    const on_air::Absence noa = (*first)[0];
    EXPECT_EQ(255, noa.count);
    EXPECT_EQ(3u, noa.priority);
    EXPECT_EQ(kHalf, noa.duration);
    EXPECT_EQ(kInterval, noa.interval);
    const int64_t slots_from = noa.at_us;

    // Data both ways with A: what A sends while the station is away waits
    // for its return (it said it sleeps).
    const kelsim::TrafficResult t = scenario_->exchange(40, 4, 100);
    EXPECT_TRUE(t.ok());
    EXPECT_EQ(40u, t.ap_took);
    EXPECT_EQ(40u, t.indicated);
    const int64_t slots_to = plat::now_us();

    // A scan through the OID: the owner is told of a one-shot absence
    // beside the periodic one.
    const size_t calls = ap_vap.absences().size();
    const kelsim::ScanResult scan = scenario_->scan();
    EXPECT_TRUE(scan.ok()) << "the scan found A";
    bool oneshot = false;
    for (size_t i = calls; i < ap_vap.absences().size(); i++) {
        const std::vector<on_air::Absence>& call = ap_vap.absences()[i];
        oneshot = oneshot || (call.size() == 2 && call[0].count == 255 && call[0].priority == 3 &&
                              call[1].count == 1 && call[1].priority == 1 && call[1].interval == 0);
    }
    EXPECT_TRUE(oneshot) << "count 2: the periodic absence and the scan's one-shot";

    // Stopping the access point: one channel again.
    ap_vap.stop();
    const int64_t stopped = plat::now_us();
    const kelsim::TrafficResult after = scenario_->exchange(10, 5, 100);
    EXPECT_TRUE(after.ok());
    scenario_->down();
    scenario_->pcap()->close();

    // The chip's TSF against the virtual clock, from the access point's
    // beacons (their time stamp is the TSF as they start).
    const sim_peers::Mac sta = scenario_->chip_mac(), ap = scenario_->access_point_mac();
    const std::vector<kel_test::PcapRecord> air = kel_test::read_radiotap_pcap(pcap_path_);
    int64_t tsf_zero = -1;
    for (const kel_test::PcapRecord& r : air)
        if (from(r, ap) && kel_test::mgmt_subtype_of(r.frame) == sim_peers::kBeacon && r.frame.size() >= 32) {
            tsf_zero = (int64_t)r.time_us - (int64_t)le64(r.frame, 24);
            break;
        }
    ASSERT_GE(tsf_zero, 0);
    // A's TBTTs half an interval after the access point's.
    for (const kel_test::PcapRecord& r : air)
        if (from(r, ap) && kel_test::mgmt_subtype_of(r.frame) == sim_peers::kBeacon) {
            const int64_t phase = (int64_t)((r.time_us % kInterval + kInterval) % kInterval);
            EXPECT_NEAR((double)(kInterval - phase), (double)kHalf, 1000.0) << "A's beacons go at multiples of the interval";
            break;
        }

    // Whose slot a virtual time is in: the station's from the absence's
    // start for half an interval, the access point's the other half.
    auto in_station_slot = [&](int64_t us, int64_t slack) {
        const int64_t rel = ((us - tsf_zero - (int64_t)noa.start) % kInterval + kInterval) % kInterval;
        return rel < (int64_t)kHalf + slack || rel >= (int64_t)kInterval - slack;
    };
    auto in_ap_slot = [&](int64_t us, int64_t slack) {
        const int64_t rel = ((us - tsf_zero - (int64_t)noa.start) % kInterval + kInterval) % kInterval;
        return rel >= (int64_t)kHalf - slack;
    };

    size_t sta_frames = 0, ap_beacons = 0, leaving_nulls = 0, absences_seen = 0;
    for (const kel_test::PcapRecord& r : air) {
        const int64_t at = (int64_t)r.time_us;
        if (at < slots_from || at >= slots_to)
            continue;
        if (from(r, sta)) {
            sta_frames++;
            EXPECT_EQ(2412, r.freq_mhz) << "station frame at " << at;
            EXPECT_TRUE(in_station_slot(at, kSlack)) << "station frame in its own slot, at " << at;
            leaving_nulls += is_null_pm(r.frame, true);
        } else if (from(r, ap)) {
            EXPECT_EQ(2462, r.freq_mhz) << "access-point frame at " << at;
            EXPECT_TRUE(in_ap_slot(at, kSlack)) << "access-point frame in its own slot, at " << at;
            ap_beacons += kel_test::mgmt_subtype_of(r.frame) == sim_peers::kBeacon;
        }
    }
    // The station is never away while A holds it awake: before each
    // absence its last frame to A carries the power-management bit (a Null
    // when it was awake in its slot).
    for (int64_t at = slots_from + (int64_t)kInterval; at < slots_to; at += kInterval) {
        const int64_t rel = ((at - tsf_zero - (int64_t)noa.start) % kInterval + kInterval) % kInterval;
        const int64_t leave = at + ((int64_t)kHalf - rel + kInterval) % kInterval;
        if (leave >= slots_to)
            break;
        absences_seen++;
        const kel_test::PcapRecord* last = nullptr;
        for (const kel_test::PcapRecord& r : air)
            if (from(r, sta) && (r.frame[0] & 0x0C) == 0x08 && (int64_t)r.time_us <= leave + kSlack)
                last = &r;
        ASSERT_NE(nullptr, last);
        EXPECT_TRUE(last->frame[1] & 0x10) << "asleep for A before the absence at " << leave << " (last frame at "
                                           << last->time_us << ")";
    }
    EXPECT_GT(sta_frames, 20u);
    EXPECT_GT(ap_beacons, 15u) << "the access point beacons in its slots";
    EXPECT_GT(absences_seen, 15u);
    EXPECT_GT(leaving_nulls, 10u) << "the station left A's channel awake, with a Null, again and again";

    one_channel_after(air, stopped, ap, sta);

    if (!kel_test::have_tshark())
        return;
    // The access point's probe responses carry the pre-standard HT
    // Information element (id 52), which tshark reads as a Neighbor Report:
    // those are left out (see the report); nothing else may be bad.
    EXPECT_EQ("", bad_frames(pcap_path_, "wlan.fc.type_subtype == 5 && wlan.tag.number == 52"))
        << "no malformed frame, no expert error";
}

// Frames of the two vaps by their phase in the beacon interval (us): the
// fewest of them outside their own half for the best place of the
// station's half.
size_t outside_their_halves(const std::vector<int64_t>& station, const std::vector<int64_t>& ap)
{
    size_t best = SIZE_MAX;
    for (int64_t start = 0; start < (int64_t)kInterval; start += 256) {
        auto in_station_half = [&](int64_t phase, int64_t slack) {
            const int64_t rel = ((phase - start) % kInterval + kInterval) % kInterval;
            return rel < (int64_t)kHalf + slack || rel >= (int64_t)kInterval - slack;
        };
        size_t out = 0;
        for (int64_t p : station)
            out += !in_station_half(p, kSlack);
        for (int64_t p : ap)
            out += in_station_half(p, -kSlack);
        best = std::min(best, out);
    }
    return best;
}

// The operating system's own way to the same two channels: the station port
// connected to A by its OIDs, a second port made by OID_DOT11_CREATE_MAC and
// started as a soft access point on channel 11 by the soft AP's OIDs on that
// port; B joins it, and data moves both ways on both BSSs while the radio
// takes turns; OID_DOT11_DELETE_MAC brings it back to one channel.
TEST_F(ApVapOnAir, ASoftApOnACreatedPortAndTheStationCarryDataOnTwoChannels)
{
    connect_to_a({{u"defaultApChannel", 11}, {u"defaultApPhyMode", 3}});
    if (HasFatalFailure())
        return;

    const kelsim::CreateMacResult made = scenario_->create_mac();
    ASSERT_TRUE(made.ok()) << std::hex << made.status;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->start_soft_ap("kelsoft", 0, made.port));
    ASSERT_TRUE(scenario_->scripted_station_joins()) << "B joins the soft AP in its slots";
    ASSERT_EQ(1u, scenario_->association_decisions().size());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, scenario_->association_decisions()[0]) << "accepted on the created port";
    plat::run_for_ms(500);
    const int64_t slots_from = plat::now_us();

    // Data both ways with A on the station port.
    const kelsim::TrafficResult t = scenario_->exchange(40, 4, 100);
    EXPECT_TRUE(t.ok());
    EXPECT_EQ(40u, t.ap_took);
    EXPECT_EQ(40u, t.indicated);

    // Data both ways with B on the created port: the host's frames wait in
    // the driver for the access point's slot; B sends in it, once it heard
    // the access point's beacon.
    sim_air::StationOnAir& b_air = *scenario_->scripted_station_on_air();
    const sim_peers::ScriptedStation& b = *scenario_->scripted_station();
    const sim_peers::Mac wired{0x02, 0x77, 0, 0, 0, 0x09};
    host::DataPath& dp = scenario_->data_path();
    const size_t completions_before = dp.completions().size(), indications_before = dp.indications().size();
    uint32_t first_down = 0;
    constexpr uint32_t kFrames = 40, kPerRound = 4;
    for (uint32_t n = 0; n < kFrames; n += kPerRound) {
        std::vector<std::vector<uint8_t>> down;
        for (uint32_t i = n; i < n + kPerRound; i++)
            down.push_back(kel_test::numbered_body('d', i));
        const uint32_t id = scenario_->send_chain_to_station(kelsim::kPeerStationMac, wired, down, 0, made.port);
        if (n == 0)
            first_down = id;
        const size_t beacons = b_air.beacons().size();
        for (int waited = 0; waited < 300 && b_air.beacons().size() == beacons; waited++)
            plat::run_for_ms(1);
        for (uint32_t i = n; i < n + kPerRound; i++)
            EXPECT_TRUE(b_air.send_data(wired, kel_test::numbered_body('u', i)));
        plat::run_for_ms(100);
        dp.return_indications();
    }
    plat::run_for_ms(1000);
    dp.return_indications();
    const int64_t slots_to = plat::now_us();

    size_t completed_ok = 0;
    for (size_t i = completions_before; i < dp.completions().size(); i++)
        completed_ok += dp.completions()[i].id >= first_down && dp.completions()[i].status == NDIS_STATUS_SUCCESS;
    EXPECT_EQ(kFrames, completed_ok) << "every frame to B completed once, with success";
    std::vector<uint32_t> to_b, to_host;
    for (const sim_peers::DataReceived& d : b.data_received())
        if (int64_t n = kel_test::number_of(d.body, 'd'); n >= 0)
            to_b.push_back((uint32_t)n);
    for (size_t i = indications_before; i < dp.indications().size(); i++)
        if (int64_t n = kel_test::number_of(dp.indications()[i].data, 'u'); n >= 0) {
            to_host.push_back((uint32_t)n);
            EXPECT_EQ(made.port, dp.indications()[i].port) << "indicated on the soft AP's port";
        }
    std::vector<uint32_t> all(kFrames);
    for (uint32_t i = 0; i < kFrames; i++)
        all[i] = i;
    EXPECT_EQ(all, to_b) << "B took every frame once, in order";
    EXPECT_EQ(all, to_host) << "the host was given each of B's frames once, in order";

    // Deleting the port stops its access point: one channel again. (The
    // pause around the delete comes as the station's first frame back on
    // A's channel is on the air: the flush resets the chip, and the station
    // must still hear and send after it.)
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->delete_mac(made.port));
    const int64_t stopped = plat::now_us();
    const kelsim::TrafficResult after = scenario_->exchange(10, 5, 100);
    EXPECT_TRUE(after.ok()) << "up " << after.up << " completed ok " << after.up_completed_ok << ", A took "
                            << after.ap_took << "; down " << after.down << " heard " << after.down_heard
                            << " indicated " << after.indicated << " twice " << after.indicated_twice;
    scenario_->down();
    scenario_->pcap()->close();

    // Each vap's frames on its own channel and in its own half of the
    // interval; the station away from A only with a Null PM=1 first.
    const sim_peers::Mac sta = scenario_->chip_mac();
    const std::vector<kel_test::PcapRecord> air = kel_test::read_radiotap_pcap(pcap_path_);
    int64_t tsf_zero = -1;
    for (const kel_test::PcapRecord& r : air)
        if (from(r, made.mac) && kel_test::mgmt_subtype_of(r.frame) == sim_peers::kBeacon && r.frame.size() >= 32) {
            tsf_zero = (int64_t)r.time_us - (int64_t)le64(r.frame, 24);
            break;
        }
    ASSERT_GE(tsf_zero, 0) << "the soft AP beaconed";
    std::vector<int64_t> sta_phases, ap_phases;
    size_t ap_beacons = 0, ap_data = 0, b_data = 0, leaving_nulls = 0;
    const sim_peers::Mac b_mac = kelsim::kPeerStationMac;
    for (const kel_test::PcapRecord& r : air) {
        const int64_t at = (int64_t)r.time_us;
        if (at < slots_from || at >= slots_to)
            continue;
        const int64_t phase = ((at - tsf_zero) % kInterval + kInterval) % kInterval;
        if (from(r, sta)) {
            EXPECT_EQ(2412, r.freq_mhz) << "station frame at " << at;
            sta_phases.push_back(phase);
            leaving_nulls += is_null_pm(r.frame, true);
        } else if (from(r, made.mac)) {
            EXPECT_EQ(2462, r.freq_mhz) << "soft-AP frame at " << at;
            ap_phases.push_back(phase);
            ap_beacons += kel_test::mgmt_subtype_of(r.frame) == sim_peers::kBeacon;
            ap_data += (r.frame[0] & 0x0C) == 0x08;
        } else if (from(r, b_mac)) {
            EXPECT_EQ(2462, r.freq_mhz);
            b_data += (r.frame[0] & 0x0C) == 0x08;
        }
    }
    EXPECT_EQ(0u, outside_their_halves(sta_phases, ap_phases)) << "each vap's frames in its own half";
    EXPECT_GT(sta_phases.size(), 20u);
    EXPECT_GT(ap_beacons, 15u);
    EXPECT_GE(ap_data, kFrames);
    EXPECT_GE(b_data, kFrames);
    EXPECT_GT(leaving_nulls, 10u) << "the station left A's channel with a Null, again and again";
    one_channel_after(air, stopped, made.mac, sta);

    if (!kel_test::have_tshark())
        return;
    EXPECT_EQ("", bad_frames(pcap_path_, "")) << "no malformed frame, no expert error";
}

// The driver's access-point vap (one channel here) with an HT and QoS
// scripted station: the station names its HT Capabilities and WMM when it
// associates, and the driver's access point answers it as an HT station,
// with its own HT Capabilities and HT Operation in the association response.
// The elements of a management frame from its fixed fields on: ids in order.
std::vector<uint8_t> element_ids(const std::vector<uint8_t>& f, size_t fixed)
{
    std::vector<uint8_t> ids;
    for (size_t i = 24 + fixed; i + 2 <= f.size() && i + 2 + f[i + 1] <= f.size(); i += 2 + f[i + 1])
        ids.push_back(f[i]);
    return ids;
}

bool has(const std::vector<uint8_t>& ids, uint8_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

TEST_F(ApVapOnAir, TheAccessPointVapTakesTheHtStationAsAnHtStation)
{
    kelsim::ScenarioConfig config;
    config.ap.channel = 11;
    config.scripted_station = true;
    config.station_channel = 1;
    config.station_ssid = "kelsoft";
    config.station_ht.enabled = true;
    make(config, "mc");
    ASSERT_TRUE(scenario_->up().ok());
    on_air::AccessPointVap ap_vap(*scenario_);
    ASSERT_EQ(0, ap_vap.start("kelsoft", 1));
    ASSERT_TRUE(scenario_->scripted_station_joins());
    ap_vap.stop();
    scenario_->down();
    scenario_->pcap()->close();

    const sim_peers::Mac ap = scenario_->access_point_mac();
    bool request = false, response = false;
    for (const kel_test::PcapRecord& r : kel_test::read_radiotap_pcap(pcap_path_)) {
        const std::vector<uint8_t> a2 = kel_test::addr_of(r.frame, 2);
        const uint8_t subtype = kel_test::mgmt_subtype_of(r.frame);
        if (subtype == sim_peers::kAssocReq && a2.size() == 6 && a2[5] == kelsim::kPeerStationMac[5]) {
            const std::vector<uint8_t> ids = element_ids(r.frame, 4);
            request = has(ids, sim_peers::kIeHtCap) && has(ids, sim_peers::kIeVendor);
        }
        if (subtype == sim_peers::kAssocResp && a2 == std::vector<uint8_t>(ap.begin(), ap.end())) {
            EXPECT_EQ(0, r.frame[26] | r.frame[27] << 8) << "status";
            const std::vector<uint8_t> ids = element_ids(r.frame, 6);
            response = has(ids, sim_peers::kIeHtCap) && has(ids, sim_peers::kIeHtOp);
        }
    }
    EXPECT_TRUE(request) << "the station's HT Capabilities and WMM";
    EXPECT_TRUE(response) << "answered as an HT station";
    if (!kel_test::have_tshark())
        return;
    // The access point's association and probe responses to an HT station
    // carry the pre-standard HT elements (ids 51 and 52), which tshark reads
    // as AP Channel and Neighbor Reports: those frames are left out.
    EXPECT_EQ("", bad_frames(pcap_path_,
                             "(wlan.fc.type_subtype == 1 || wlan.fc.type_subtype == 5) && wlan.tag.number == 52"));
}

// An access-point vap of the driver (its beacon template and the device
// layer's beacon timers) on channel 1: the chip sends its beacons at each
// target beacon transmission time, and a scripted station hears them
// 102.4 ms apart.
TEST_F(ApVapOnAir, AloneOnTheRadioItBeaconsEvery102MsToAScriptedStation)
{
    kelsim::ScenarioConfig config;
    config.ap.channel = 11;
    config.scripted_station = true;
    config.station_channel = 1;
    config.station_ssid = "kelsoft";
    make(config, "mc");
    ASSERT_TRUE(scenario_->up().ok());
    on_air::AccessPointVap ap_vap(*scenario_);
    ASSERT_EQ(0, ap_vap.start("kelsoft", 1));
    plat::run_for_ms(1000);
    ap_vap.stop();
    EXPECT_TRUE(scenario_->down().ok());
    scenario_->pcap()->close();

    const sim_peers::Mac ap = scenario_->access_point_mac();
    const std::vector<uint8_t> ap_addr(ap.begin(), ap.end());
    std::vector<uint64_t> beacons;
    for (const kel_test::PcapRecord& r : kel_test::read_radiotap_pcap(pcap_path_))
        if (kel_test::mgmt_subtype_of(r.frame) == sim_peers::kBeacon && kel_test::addr_of(r.frame, 2) == ap_addr) {
            EXPECT_EQ(2412, r.freq_mhz);
            beacons.push_back(r.time_us);
        }
    ASSERT_GE(beacons.size(), 15u) << "about 2 s of beacons";
    for (size_t i = 1; i < beacons.size(); i++)
        EXPECT_EQ(102400u, beacons[i] - beacons[i - 1]) << "beacon " << i;
    const sim_air::StationOnAir* sta = scenario_->scripted_station_on_air();
    size_t heard = 0;
    for (const sim_air::AirFrame& b : sta->beacons())
        heard += std::equal(ap.begin(), ap.end(), b.bytes.begin() + 10);
    EXPECT_GE(heard, 15u) << "the scripted station heard them";
    if (!kel_test::have_tshark())
        return;
    const std::string bad = kel_test::run_command("tshark -r " + pcap_path_ + " -Y 'wlan.fc.type_subtype == 8 && _ws.malformed' 2>/dev/null");
    EXPECT_EQ("", bad) << "the beacons decode cleanly";
}

}  // namespace
