// A whole-driver scenario with the host as the operating system's Wi-Fi
// Direct service on one adapter and a scripted P2P device of the test's on
// the air: the scripted access point (channel 11) switched off once the
// driver is up, and the device port made as the OS makes it before it
// discovers or listens.
#pragma once

#include <memory>
#include <string>

#include "platform/host/host_wfd.h"
#include "sim/air/p2p_device_on_air.h"
#include "tests/support/scenario_fixture.h"

namespace kel_test {

class WfdDeviceScenarioTest : public CapturedScenarioTest {
protected:
    void make_scenario(const std::string& name, kelsim::ScenarioConfig config = kelsim::ScenarioConfig())
    {
        config.ap.channel = 11;
        make(config, name);
    }
    void TearDown() override
    {
        peer_on_air_.reset();
        service_.reset();
        CapturedScenarioTest::TearDown();
    }
    // The driver up, the access point silent, the device port (service
    // discovery, concurrent operation and invitation, the name, the
    // additional IEs when given) and the peer on the air on its frequency
    // (the peer outlives the fixture's teardown).
    void up(sim_peers::ScriptedP2pDevice& peer, uint16_t peer_freq, const std::string& name,
            const host::wfd::AdditionalIe* ies = nullptr)
    {
        ASSERT_TRUE(scenario_->up().ok());
        scenario_->silence(0);
        service_ = std::make_unique<host::wfd::Service>(scenario_->host(), scenario_->adapter());
        host::wfd::DeviceCapability cap;
        cap.service_discovery = cap.concurrent_operation = cap.invitation_procedure = true;
        host::wfd::DeviceInfo info;
        info.name = name;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->create_device_port(cap, info, ies, &port_, &mac_));
        peer_on_air_ = std::make_unique<sim_air::P2pDeviceOnAir>(scenario_->air(), peer, peer_freq);
    }

    std::unique_ptr<host::wfd::Service> service_;
    std::unique_ptr<sim_air::P2pDeviceOnAir> peer_on_air_;
    ULONG port_ = 0;
    sim_peers::Mac mac_{};   // the device port's address
};

}  // namespace kel_test
