// The adapter torn down while the access point's frames are being
// indicated, whatever the chip family: a connected station receives a stream
// from the scripted access point and is halted, paused then halted, or
// pulled out (surprise removal) then halted, once a given number of the
// stream's frames have reached the host. The host gives the lists back at
// once, or holds each one longer than a halt takes; either way the halt
// returns with none of them left with the host and nothing of the driver
// allocated (the lists, their contexts, the pools).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "platform/sim_control.h"
#include "tests/support/scenario_fixture.h"

namespace kel_test {

enum class Teardown { Halt, PauseThenHalt, PullOutThenHalt };
enum class ListReturns { AtOnce, Held };

struct TeardownCase {
    Teardown how;
    ListReturns returns;
    size_t indicated;   // frames of the stream the host was indicated when the teardown starts
};

inline std::ostream& operator<<(std::ostream& os, const TeardownCase& c)
{
    static const char* const kHow[] = {"halt", "pause then halt", "pull out then halt"};
    return os << kHow[(int)c.how] << ", lists " << (c.returns == ListReturns::AtOnce ? "back at once" : "held")
              << ", after " << c.indicated << " indicated";
}

// Every teardown against instants across the stream, the lists given back
// at once or held.
inline std::vector<TeardownCase> receive_teardown_cases()
{
    std::vector<TeardownCase> out;
    for (Teardown how : {Teardown::Halt, Teardown::PauseThenHalt, Teardown::PullOutThenHalt})
        for (ListReturns returns : {ListReturns::AtOnce, ListReturns::Held})
            for (size_t indicated : {0u, 1u, 3u, 8u, 16u})
                out.push_back({how, returns, indicated});
    return out;
}

// Its teardown (CapturedScenarioTest's, the air not captured) ends with the
// leak check.
class ReceiveTeardownTest : public CapturedScenarioTest, public testing::WithParamInterface<TeardownCase> {
protected:
    static constexpr size_t kStream = 16;
    // Longer than a halt takes (its station's departure included).
    static constexpr int64_t kHeldUs = 3000000;

    // The sweep's body on a chip of the PCI id (the MAC version names a
    // kr7100's or a kr7200's).
    void run(uint16_t devid, uint32_t mac_version = 10, uint32_t mac_rev = 5)
    {
        kelsim::ScenarioConfig config;
        config.devid = devid;
        config.mac_version = mac_version;
        config.mac_rev = mac_rev;
        const TeardownCase& c = GetParam();
        scenario_ = std::make_unique<kelsim::Scenario>(config);
        kelsim::Scenario& s = *scenario_;
        ASSERT_TRUE(s.up().ok());
        ASSERT_TRUE(s.scan().ok());
        ASSERT_TRUE(s.connect().ok());
        s.set_packet_filter();
        host::DataPath& dp = s.data_path();
        dp.return_after(c.returns == ListReturns::AtOnce ? 0 : kHeldUs);
        const size_t before = dp.indications().size();
        const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        for (size_t i = 0; i < kStream; i++)
            ASSERT_TRUE(s.ap_on_air().send_data(s.chip_mac(), wired, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 's',
                                                                      (uint8_t)i}));
        for (int step = 0; step < 10000 && dp.indications().size() - before < c.indicated; step++)
            plat::run_for_us(100);
        ASSERT_EQ(c.indicated, dp.indications().size() - before) << "the teardown's instant in the stream";
        if (c.returns == ListReturns::Held) {
            ASSERT_EQ(c.indicated, dp.held_indications());
        }

        switch (c.how) {
        case Teardown::Halt:
            break;
        case Teardown::PauseThenHalt:
            EXPECT_EQ(NDIS_STATUS_SUCCESS, s.pause());
            EXPECT_EQ(0u, dp.held_indications()) << "the pause waited for every list";
            plat::run_for_ms(5);   // the rest of the stream reaches a paused adapter
            break;
        case Teardown::PullOutThenHalt:
            s.pull_out();
            break;
        }
        s.halt();
        EXPECT_EQ(0u, dp.held_indications()) << "the halt returned with lists still with the host";
        const size_t indications = dp.indications().size();
        plat::run_for_ms(100);
        EXPECT_EQ(indications, dp.indications().size()) << "nothing indicated after the halt";
        EXPECT_TRUE(s.down().unloaded);
    }
};

}  // namespace kel_test
