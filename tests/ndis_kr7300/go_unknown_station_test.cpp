// The whole driver as a Wi-Fi Direct group owner whose device port listens
// on social channel 6 beside its open group on channel 11, a scripted
// client joined, driven only by the host as the operating system's Wi-Fi
// Direct service: a station nobody knows sends PS-Polls or association
// requests to the owner, which sends it away each time through a temporary
// node made for the answer, while the radio keeps going to the listen
// channel and back. Nothing the answers leave behind is used once freed
// (the pool's quarantine reports it at once), the group goes on, and the
// adapter halts with nothing left.
#include <algorithm>
#include <memory>
#include <vector>

#include "platform/host/host_wfd.h"
#include "sim/peers/scripted_p2p_client.h"
#include "tests/support/scenario_fixture.h"

namespace {

namespace wfd = host::wfd;
using sim_peers::Mac;

const char kGroupSsid[] = "DIRECT-un-kel";
constexpr uint8_t kGroupChannel = 11;
constexpr uint16_t kGroupFreq = 2462;
const Mac kStranger{0x02, 0x5E, 0x11, 0, 0, 0x99};   // never authenticated, never associated

// A radio on the group's channel that sends what the test hands it and
// takes nothing for itself.
struct Stranger : sim_air::AirRadio {
    explicit Stranger(sim_air::Air& air) : air(air) { air.join(this, kStranger.data(), kGroupFreq); }
    ~Stranger() override { air.leave(this); }
    void air_receive(const sim_air::AirFrame& f) override
    {
        if (f.bytes.size() >= 10 && std::equal(kStranger.begin(), kStranger.end(), f.bytes.begin() + 4))
            heard.push_back(f.bytes);
    }
    void send(std::vector<uint8_t> frame) { air.transmit(this, std::move(frame), sim_air::TxParams()); }
    sim_air::Air& air;
    std::vector<std::vector<uint8_t>> heard;   // frames to it
};

// A PS-Poll from the stranger to the owner (association id 1).
std::vector<uint8_t> ps_poll(const Mac& bssid)
{
    std::vector<uint8_t> f = {0xA4, 0x10, 0x01, 0xC0};
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), kStranger.begin(), kStranger.end());
    return f;
}

// An association request from the stranger, which never authenticated.
std::vector<uint8_t> assoc_request(const Mac& bssid)
{
    std::vector<uint8_t> f = {0x00, 0x00, 0x3A, 0x01};
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), kStranger.begin(), kStranger.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), {0x00, 0x00, 0x21, 0x04, 0x0A, 0x00, 0x00, (uint8_t)(sizeof kGroupSsid - 1)});
    f.insert(f.end(), kGroupSsid, kGroupSsid + sizeof kGroupSsid - 1);
    f.insert(f.end(), {0x01, 0x08, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C});
    return f;
}

struct StrangerCase {
    const char* desc;
    std::vector<uint8_t> (*frame)(const Mac& bssid);
};

class GoUnknownStation : public kel_test::CapturedScenarioTest, public ::testing::WithParamInterface<StrangerCase> {
protected:
    void SetUp() override
    {
        CapturedScenarioTest::SetUp();
        kelsim::ScenarioConfig config;
        config.ap.channel = 1;   // the scripted access point, switched off
        make(config, "go_unknown_station");
    }
    void TearDown() override
    {
        if (scenario_ && scenario_->adapter())
            scenario_->adapter()->set_indication_hook(nullptr);
        stranger_.reset();
        client_.reset();
        service_.reset();
        CapturedScenarioTest::TearDown();
    }

    // The device port listening on channel 6, the open group on channel 11
    // with the scripted client joined.
    void up()
    {
        ASSERT_TRUE(scenario_->up().ok());
        scenario_->silence(0);
        service_ = std::make_unique<wfd::Service>(scenario_->host(), scenario_->adapter());
        wfd::Service& os = *service_;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, os.create_port(wfd::kModeDevice, &device_port_, &device_));
        wfd::DeviceCapability cap;
        cap.concurrent_operation = true;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, os.set(device_port_, wfd::kOidDeviceCapability, wfd::encode(cap)));
        wfd::DeviceInfo info;
        info.address = device_;
        info.name = "kel-go";
        ASSERT_EQ(NDIS_STATUS_SUCCESS, os.set(device_port_, wfd::kOidDeviceInfo, wfd::encode(info)));

        ASSERT_EQ(NDIS_STATUS_SUCCESS, os.create_port(wfd::kModeGroupOwner, &group_port_, &owner_));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, os.set(group_port_, wfd::kOidDesiredGroupId, wfd::encode(wfd::GroupId{device_, kGroupSsid})));
        wfd::GroupStart start;
        start.op_class = 81;
        start.channel = kGroupChannel;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, os.set(group_port_, wfd::kOidGroupStartParameters, wfd::encode(start)));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, os.set_packet_filter(group_port_));
        const ULONG group_port = group_port_;
        scenario_->adapter()->set_indication_hook([this, group_port](const host::StatusRecord& s) {
            if (s.code != wfd::kIncomingAssociationRequestReceived || s.port != group_port || s.buffer.size() < 10)
                return;
            Mac peer;
            std::copy(s.buffer.begin() + 4, s.buffer.begin() + 10, peer.begin());
            decisions_.push_back(service_->direct_set(group_port, wfd::kOidIncomingAssociationDecision,
                                                      wfd::association_decision(peer, true)));
        });
        ASSERT_EQ(NDIS_STATUS_SUCCESS, os.set(group_port_, wfd::kOidStartGoRequest, {}));
        plat::run_for_ms(300);

        sim_peers::P2pClientConfig cc;
        cc.ssid = kGroupSsid;
        cc.freq_mhz = kGroupFreq;
        client_ = std::make_unique<sim_peers::P2pClientOnAir>(scenario_->air(), cc);
        client_->start();
        for (int i = 0; i < 300 && !client_->associated(); i++)
            plat::run_for_ms(10);
        ASSERT_TRUE(client_->associated()) << "the client joined the group";
        EXPECT_EQ(std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}, decisions_);

        // The device port listens on social channel 6 between the group's beacons.
        ASSERT_EQ(NDIS_STATUS_SUCCESS, os.set(device_port_, wfd::kOidDeviceListenChannel, {0, 0, 0, 0, 6, 0}));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, os.set(device_port_, wfd::kOidListenStateDiscoverability, {24, 0, 0, 0}));
        plat::run_for_ms(200);
        stranger_ = std::make_unique<Stranger>(scenario_->air());
    }

    std::unique_ptr<wfd::Service> service_;
    std::unique_ptr<sim_peers::P2pClientOnAir> client_;
    std::unique_ptr<Stranger> stranger_;
    std::vector<NDIS_STATUS> decisions_;
    ULONG device_port_ = 0, group_port_ = 0;
    Mac device_{}, owner_{};
};

// The stranger sends two frames at a time every 2.9 ms for a second, a
// little faster than the owner answers them: an answer waits on its node
// behind the one before it in the chip's queue when the radio leaves for
// the listen channel, and fails in the drain of that channel change.
TEST_P(GoUnknownStation, AreAnsweredWhileTheRadioGoesToTheListenChannelAndBack)
{
    ASSERT_NO_FATAL_FAILURE(up());
    size_t sent = 0;
    for (const int64_t end = plat::now_us() + 1000 * 1000; plat::now_us() < end; plat::run_for_us(2900))
        for (int k = 0; k < 2; k++, sent++)
            stranger_->send(GetParam().frame(owner_));
    plat::run_for_ms(500);
    size_t deauths = 0;
    for (const std::vector<uint8_t>& f : stranger_->heard)
        deauths += f[0] == 0xC0;
    EXPECT_GT(deauths, 0u) << "the owner sends the stranger away";
    EXPECT_LT(deauths, sent) << "the owner heard none while it listened on channel 6";
    EXPECT_TRUE(client_->associated()) << "the group goes on";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, service_->delete_port(group_port_));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, service_->delete_port(device_port_));
    EXPECT_TRUE(scenario_->down().ok()) << "halted, timers gone, nothing indicated after";
}

INSTANTIATE_TEST_SUITE_P(Stranger, GoUnknownStation,
                         ::testing::Values(StrangerCase{"PsPolls", ps_poll}, StrangerCase{"AssociationRequests", assoc_request}),
                         [](const ::testing::TestParamInfo<StrangerCase>& i) { return std::string(i.param.desc); });

}  // namespace
