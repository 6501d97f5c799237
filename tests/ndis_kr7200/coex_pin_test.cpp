// The whole driver on a simulated kr7200 with two-wire Bluetooth
// coexistence (the adapter installed with "btCoexEnable" 3, the BT-active
// line on GPIO 6, active high), associated with the scripted AP, while the
// Bluetooth side drives its BT-active line at a rate. The device layer
// counts the line's falls through the chip's GPIO interrupt, re-armed at
// the opposite level each time, and once a second judges them: a line busy
// for two seconds (20 falls a second or more, fewer than 400) makes it move
// the radio to the Bluetooth chain mask (one chain here) through a reset,
// which the chip shows in its receive chain mask; a quiet line changes
// nothing, and a storm of edges (400 a second or more) is taken for noise.
// The association and the data path live through it. Driven only as the
// operating system does; observed on the chip.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/support/scenario_fixture.h"

namespace {

constexpr uint32_t kRxChainmask = 0x99A4;
constexpr uint32_t kPin = 6;

struct Line {
    const char* name;
    uint32_t per_second;    // pulses of the BT-active line a second
    uint32_t seconds;       // for so long
    bool single_chain;      // the radio moves to the Bluetooth chain mask
};

const Line kLines[] = {
    {"busy", 50, 4, true},
    {"quiet", 5, 4, false},
    {"storm", 500, 6, false},
};

class Kr7200CoexPin : public kel_test::ScenarioTest, public testing::WithParamInterface<Line> {};

TEST_P(Kr7200CoexPin, BusyBtActiveLineMovesTheRadioToTheBluetoothChainMask)
{
    const Line& line = GetParam();
    kelsim::ScenarioConfig config;
    config.devid = 0x24;
    config.mac_version = 0x80;   // a kr7220: coexistence from this MAC on
    config.mac_rev = 1;
    config.ap.channel = 6;
    config.adapter_parameters = {{u"btCoexEnable", 3}, {u"btActiveGpioSelect", kPin}, {u"btActivePolarity", 1}};
    scenario_ = std::make_unique<kelsim::Scenario>(config);
    kelsim::Scenario& s = *scenario_;
    ASSERT_TRUE(s.up().ok());
    ASSERT_TRUE(s.scan().ok());
    ASSERT_TRUE(s.connect().ok());
    s.set_packet_filter();

    sim::Kr7200Chip& chip = *s.kr7200();
    const uint32_t mask_before = chip.bus().peek(kRxChainmask);
    ASSERT_NE(1u, mask_before) << "more than one chain before";
    struct Write {
        int64_t at_us;
        uint32_t value;
    };
    std::vector<Write> masks;
    chip.bus().after_write(kRxChainmask, &masks, [&](uint32_t, uint32_t v) { masks.push_back({plat::now_us(), v}); });

    const int64_t start = plat::now_us();
    chip.bt_active_pulses(kPin, 0, 1000000 / line.per_second / 2, 1000000 / line.per_second,
                          line.per_second * line.seconds);
    plat::run_for_ms(1000 * (line.seconds + 2));
    chip.bus().drop_observers(&masks);
    EXPECT_EQ(line.per_second * line.seconds, chip.bt_active_edges());

    bool single = false;
    for (const Write& w : masks)
        if (w.value == 1) {
            single = true;
            EXPECT_GE(w.at_us - start, 2000000) << "judged after two busy seconds";
        }
    EXPECT_EQ(line.single_chain, single);
    EXPECT_EQ(line.single_chain ? 1u : mask_before, chip.bus().peek(kRxChainmask));

    // Still associated: a frame each way.
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_TRUE(s.send_to_ap(wired, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'u', 'p'}).ok());
    EXPECT_TRUE(s.receive_from_ap(wired, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'd', 'o', 'w', 'n'}).ok());
    EXPECT_TRUE(s.disconnect().ok());
    EXPECT_TRUE(s.down().ok());
    scenario_.reset();
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
}

INSTANTIATE_TEST_SUITE_P(Lines, Kr7200CoexPin, testing::ValuesIn(kLines),
                         [](const testing::TestParamInfo<Line>& i) { return std::string(i.param.name); });

}  // namespace
