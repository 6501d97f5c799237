// The adapter torn down while the access point's frames are being
// indicated, whatever the chip family: a connected station receives a stream
// from the scripted access point and is halted, paused then halted, or
// pulled out (surprise removal) then halted, once a given number of the
// stream's frames have reached the host. The host gives the lists back at
// once, or holds each one longer than a halt takes; either way the halt
// returns with none of them left with the host and nothing of the driver
// allocated (the lists, their contexts, the pools).
//
// The same teardowns with traffic both ways: the host sends a chain of
// frames while the access point sends its stream, and the teardown starts
// a given time after the burst, frames still in the chip both ways. Every
// frame sent completes exactly once, and nothing of the driver is left.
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

// A two-way case: the teardown, the instant after the burst and the
// network's security.
struct TwoWayTeardownCase {
    Teardown how;
    int64_t after_us;   // from the burst (the host's chain and the access point's stream) to the teardown
    bool wpa2;
};

inline std::ostream& operator<<(std::ostream& os, const TwoWayTeardownCase& c)
{
    static const char* const kHow[] = {"halt", "pause then halt", "pull out then halt"};
    return os << kHow[(int)c.how] << ", " << c.after_us << " us after the burst, " << (c.wpa2 ? "WPA2" : "open");
}

// Every teardown at instants across the burst, on an open network, and at
// two of them with WPA2; at each the host's chain is still being sent.
inline std::vector<TwoWayTeardownCase> two_way_teardown_cases()
{
    std::vector<TwoWayTeardownCase> out;
    for (Teardown how : {Teardown::Halt, Teardown::PauseThenHalt, Teardown::PullOutThenHalt}) {
        for (int64_t after_us : {1000, 1500, 3000, 10000})
            out.push_back({how, after_us, false});
        for (int64_t after_us : {1500, 3000})
            out.push_back({how, after_us, true});
    }
    return out;
}

// The teardowns' common part. Its teardown (CapturedScenarioTest's, the air
// not captured) ends with the leak check.
class TeardownScenarioTest : public CapturedScenarioTest {
protected:
    static constexpr size_t kStream = 16;
    const sim_peers::Mac kWired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

    // A station connected on a chip of the PCI id (the MAC version names a
    // kr7100's or a kr7200's), its packet filter set; null when it failed.
    kelsim::Scenario* connected(uint16_t devid, uint32_t mac_version, uint32_t mac_rev, bool wpa2 = false)
    {
        kelsim::ScenarioConfig config;
        config.devid = devid;
        config.mac_version = mac_version;
        config.mac_rev = mac_rev;
        if (wpa2)
            config.ap.passphrase = "kelwifi passphrase";
        scenario_ = std::make_unique<kelsim::Scenario>(config);
        kelsim::Scenario& s = *scenario_;
        EXPECT_TRUE(s.up().ok());
        EXPECT_TRUE(s.scan().ok());
        EXPECT_TRUE(s.connect().ok());
        if (testing::Test::HasFailure())
            return nullptr;
        s.set_packet_filter();
        return &s;
    }

    // The access point's stream to the station, marked by way.
    bool send_stream(kelsim::Scenario& s, uint8_t way)
    {
        for (size_t i = 0; i < kStream; i++)
            if (!s.ap_on_air().send_data(s.chip_mac(), kWired, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, way, (uint8_t)i}))
                return false;
        return true;
    }

    // The adapter taken down as asked, then halted: no list left with the
    // host, nothing indicated afterwards, the driver unloaded.
    void take_down(kelsim::Scenario& s, Teardown how)
    {
        host::DataPath& dp = s.data_path();
        switch (how) {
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

class ReceiveTeardownTest : public TeardownScenarioTest, public testing::WithParamInterface<TeardownCase> {
protected:
    // Longer than a halt takes (its station's departure included).
    static constexpr int64_t kHeldUs = 3000000;

    // The sweep's body on a chip of the PCI id.
    void run(uint16_t devid, uint32_t mac_version = 10, uint32_t mac_rev = 5)
    {
        const TeardownCase& c = GetParam();
        kelsim::Scenario* s = connected(devid, mac_version, mac_rev);
        ASSERT_TRUE(s);
        host::DataPath& dp = s->data_path();
        dp.return_after(c.returns == ListReturns::AtOnce ? 0 : kHeldUs);
        const size_t before = dp.indications().size();
        ASSERT_TRUE(send_stream(*s, 's'));
        for (int step = 0; step < 10000 && dp.indications().size() - before < c.indicated; step++)
            plat::run_for_us(100);
        ASSERT_EQ(c.indicated, dp.indications().size() - before) << "the teardown's instant in the stream";
        if (c.returns == ListReturns::Held) {
            ASSERT_EQ(c.indicated, dp.held_indications());
        }
        take_down(*s, c.how);
    }
};

class TwoWayTeardownTest : public TeardownScenarioTest, public testing::WithParamInterface<TwoWayTeardownCase> {
protected:
    static constexpr size_t kChain = 48;

    void run(uint16_t devid, uint32_t mac_version = 10, uint32_t mac_rev = 5)
    {
        const TwoWayTeardownCase& c = GetParam();
        kelsim::Scenario* s = connected(devid, mac_version, mac_rev, c.wpa2);
        ASSERT_TRUE(s);
        host::DataPath& dp = s->data_path();
        // The host gives every list back as it comes: none is held at the teardown.
        dp.return_after(0);
        const size_t completions = dp.completions().size();
        std::vector<std::vector<uint8_t>> bodies;
        for (size_t i = 0; i < kChain; i++)
            bodies.push_back({0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'u', (uint8_t)i});
        const uint32_t first = s->send_chain(kWired, bodies);
        ASSERT_TRUE(send_stream(*s, 'd'));
        plat::run_for_us(c.after_us);
        ASSERT_NE(0u, dp.outstanding_sends()) << "the chain still on its way at the teardown";
        take_down(*s, c.how);

        EXPECT_EQ(0u, dp.outstanding_sends());
        std::vector<unsigned> seen(kChain, 0);
        for (size_t i = completions; i < dp.completions().size(); i++) {
            const uint32_t id = dp.completions()[i].id;
            if (id >= first && id < first + kChain)
                seen[id - first]++;
        }
        for (size_t i = 0; i < kChain; i++)
            EXPECT_EQ(1u, seen[i]) << "completions of frame " << i << " of the chain";
    }
};

}  // namespace kel_test
