// Station power save in the whole driver on the simulated kr7300 and air,
// driven only as the operating system drives it: OID_DOT11_POWER_MGMT_REQUEST
// at the highest level makes the station tell the access point it sleeps
// (a null frame with the power-management bit) and its chip doze; frames
// from the DS then wait at the access point, whose beacons name the station
// in their TIM; woken for the beacon, the station fetches them (a PS-Poll,
// answered with one frame, More Data set while more wait; or by telling the
// access point it is awake) and indicates every one, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ndis/mp_oid_ids.h"
#include "sim/kr7300/kr7300_rtc.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/scenario_fixture.h"

namespace {

constexpr uint8_t kFcBeacon = 0x80;
constexpr uint8_t kFcData = 0x08;
constexpr uint8_t kFcNull = 0x48;     // data, subtype 4
constexpr uint8_t kFcPsPoll = 0xA4;   // control, subtype 10
constexpr uint8_t kFcPowerMgmt = 0x10;
constexpr uint8_t kFcMoreData = 0x20;
constexpr size_t kNumberAt = 24 + 8;   // header, LLC/SNAP and the EtherType
constexpr uint8_t kMark = 'p';

const sim_peers::Mac kWired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

std::vector<uint8_t> numbered_body(uint8_t n) { return {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, n, kMark}; }

// Whether a beacon's TIM names the association id.
bool tim_names(const std::vector<uint8_t>& beacon, uint16_t aid)
{
    size_t at = 36;
    while (at + 2 <= beacon.size() && at + 2 + beacon[at + 1] <= beacon.size()) {
        const uint8_t* e = beacon.data() + at;
        if (e[0] == 5 && e[1] >= 4) {
            const size_t n1 = e[4] & 0xFE, octet = aid / 8;
            return octet >= n1 && octet <= n1 + e[1] - 4 && (e[5 + octet - n1] & (1u << (aid % 8)));
        }
        at += 2 + beacon[at + 1];
    }
    return false;
}

struct PowerSaveCase {
    const char* desc;
    ULONG ps_poll;                       // the station's PS-Poll switch, "psPollEnabled"
    uint8_t frames;                      // held for the station
    std::vector<std::string> station;    // what happens on the air after the first TIM naming it
};

void PrintTo(const PowerSaveCase& c, std::ostream* os) { *os << c.desc; }

class StationPowerSave : public kel_test::CapturedScenarioTest, public ::testing::WithParamInterface<PowerSaveCase> {
protected:
    void SetUp() override
    {
        CapturedScenarioTest::SetUp();
        kelsim::ScenarioConfig config;
        config.adapter_parameters.push_back({u"psPollEnabled", GetParam().ps_poll});
        make(config, "station_power_save");
    }
    void set_level(uint8_t level)
    {
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_POWER_MGMT_REQUEST, {level, 0, 0, 0}));
    }
};

TEST_P(StationPowerSave, AtTheHighestLevelTheStationDozesAndFetchesEveryHeldFrameInOrder)
{
    const PowerSaveCase& c = GetParam();
    ASSERT_TRUE(scenario_->up().ok());
    ASSERT_TRUE(scenario_->scan().ok());
    ASSERT_TRUE(scenario_->connect().ok());
    scenario_->set_packet_filter();
    ASSERT_TRUE(scenario_->exchange(4, 2, 50).ok());

    const sim_peers::Mac sta = scenario_->chip_mac();
    const uint16_t aid = scenario_->ap().aid(sta);
    set_level(24);
    for (int i = 0; i < 50 && !scenario_->ap().dozing(sta); i++)
        plat::run_for_ms(20);
    ASSERT_TRUE(scenario_->ap().dozing(sta)) << "the station said it sleeps";
    plat::run_for_ms(5);
    EXPECT_EQ(sim::Kr7300Rtc::kSleep, scenario_->chip().rtc().state()) << "its chip dozes";

    host::DataPath& path = scenario_->data_path();
    const size_t before = path.indications().size();
    for (uint8_t n = 1; n <= c.frames; n++)
        ASSERT_TRUE(scenario_->ap_on_air().send_data(sta, kWired, numbered_body(n)));
    EXPECT_EQ(c.frames, scenario_->ap().held(sta)) << "held while the station dozes";
    plat::run_for_ms(600);

    std::vector<uint8_t> got;
    for (size_t i = before; i < path.indications().size(); i++) {
        const std::vector<uint8_t>& d = path.indications()[i].data;
        if (d.size() > kNumberAt + 1 && d[kNumberAt + 1] == kMark)
            got.push_back(d[kNumberAt]);
    }
    std::vector<uint8_t> all(c.frames);
    for (uint8_t n = 1; n <= c.frames; n++)
        all[n - 1] = n;
    EXPECT_EQ(all, got) << "every frame once, in order";
    EXPECT_EQ(0u, scenario_->ap().held(sta));
    EXPECT_EQ(c.station.front() == "ps-poll" ? 1u : 0u, scenario_->ap().ps_polls());
    EXPECT_TRUE(scenario_->ap().dozing(sta)) << "asleep again once the traffic is over";

    set_level(0);
    plat::run_for_ms(100);
    EXPECT_FALSE(scenario_->ap().dozing(sta)) << "awake at level 0";
    EXPECT_TRUE(scenario_->disconnect().ok());

    // The air: from the first beacon naming the station, the station's
    // answer within a few milliseconds, then the frames as the access point
    // gave them.
    plat::quiesce();
    scenario_->pcap()->close();
    const std::vector<kel_test::PcapRecord> air = kel_test::read_radiotap_pcap(pcap_path_);
    const std::vector<uint8_t> mac(sta.begin(), sta.end());
    size_t first_tim = air.size();
    for (size_t i = 0; i < air.size() && first_tim == air.size(); i++)
        if (!air[i].frame.empty() && air[i].frame[0] == kFcBeacon && tim_names(air[i].frame, aid))
            first_tim = i;
    ASSERT_LT(first_tim, air.size()) << "a beacon named the station";
    std::vector<std::string> seen;
    uint64_t answered_us = 0;
    for (size_t i = first_tim + 1; i < air.size() && seen.size() < c.station.size(); i++) {
        const std::vector<uint8_t>& f = air[i].frame;
        if (f.size() < 16)
            continue;
        const bool from_sta = kel_test::addr_of(f, 2) == mac;
        std::string what;
        if (from_sta && f[0] == kFcNull)
            what = f[1] & kFcPowerMgmt ? "null PM=1" : "null PM=0";
        else if (from_sta && f[0] == kFcPsPoll)
            what = "ps-poll";
        else if (f[0] == kFcData && kel_test::addr_of(f, 1) == mac && f.size() > kNumberAt + 1 && f[kNumberAt + 1] == kMark)
            what = "data " + std::to_string(f[kNumberAt]) + (f[1] & kFcMoreData ? " more" : "");
        if (what.empty())
            continue;
        if (seen.empty())
            answered_us = air[i].time_us - air[first_tim].time_us;
        seen.push_back(what);
    }
    EXPECT_EQ(c.station, seen);
    EXPECT_LT(answered_us, 5000u) << "woken for the beacon";
    expect_clean_air();
}

INSTANTIATE_TEST_SUITE_P(
    Fetch, StationPowerSave,
    // One frame: nothing more from the station until level 0 wakes it.
    ::testing::Values(PowerSaveCase{"one frame by PS-Poll: the station stays asleep", 1, 1, {"ps-poll", "data 1", "null PM=0"}},
                      PowerSaveCase{"three by PS-Poll: More Data wakes the station for the rest",
                                    1,
                                    3,
                                    {"ps-poll", "data 1 more", "null PM=0", "data 2", "data 3"}},
                      PowerSaveCase{"three by waking", 0, 3, {"null PM=0", "data 1", "data 2", "data 3"}}));

}  // namespace
