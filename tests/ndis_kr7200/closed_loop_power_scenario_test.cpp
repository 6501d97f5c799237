// The whole driver on a kr7240 whose 7240-type image calibrates closed
// loop, with piers of different single powers (pier p: 8p and 40 + 8p
// quarter dB for its two gains): joined to an access point on channel 3,
// between the 2412 and 2437 MHz piers, it resets there, connects and moves
// data, and the gain boundaries the chip is given lie strictly between the
// ones of the two piers (10 and 20 on the first, 14 and 24 on the second).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "sim/kr7200/kr7200_chip.h"
#include "sim/kr7200/kr7200_image_7240.h"
#include "tests/support/scenario_fixture.h"

namespace {

class Kr7240ClosedLoop : public kel_test::CapturedScenarioTest {};

TEST_F(Kr7240ClosedLoop, AChannelBetweenPiersOfDifferentPowersGetsThePowerBetweenThem)
{
    kelsim::ScenarioConfig config;
    config.devid = 0x24;
    config.mac_version = 0x180;
    config.mac_rev = 1;
    config.ap.channel = 3;   // 2422 MHz, bin 122: between the piers of bins 112 and 137
    make(config, "kr7240_closed_loop");
    kelsim::Scenario& s = *scenario_;
    ASSERT_NE(nullptr, s.kr7200());
    // The board's image, closed loop, in place of the typical open-loop one.
    sim::Kr7200Image7240 image = sim::kr7200_image_7240(false);
    const sim_peers::Mac me = s.chip_mac();
    uint8_t mac[6];
    std::copy(me.begin(), me.end(), mac);
    image.set_mac(mac);
    image.set16(sim::Kr7200Image7240::kRegDomain, 0);
    s.kr7200()->eeprom() = sim::kr7200_eeprom_words_7240(image);
    s.kr7200()->bus().set_logging(true);

    ASSERT_TRUE(s.up().ok());
    ASSERT_TRUE(s.scan().ok());
    ASSERT_TRUE(s.connect().ok()) << "the reset onto 2422 MHz works";
    EXPECT_EQ(2422u, s.kr7200()->tuned_mhz());
    s.set_packet_filter();
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_TRUE(s.send_to_ap(wired, {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'p', 'w'}).ok());

    // The boundaries the last power step gave the chip (0xA26C bits 4-9,
    // 10-15, and the last one copied in 16-21).
    const std::vector<uint32_t> bounds = s.kr7200()->bus().writes_to(0xA26C);
    ASSERT_FALSE(bounds.empty()) << "the power step ran";
    const uint32_t b = bounds.back();
    const uint32_t b0 = (b >> 4) & 0x3F, b1 = (b >> 10) & 0x3F;
    EXPECT_GT(b0, 10u);
    EXPECT_LT(b0, 14u);
    EXPECT_GT(b1, 20u);
    EXPECT_LT(b1, 24u);
    EXPECT_EQ(b1, (b >> 16) & 0x3F);
    EXPECT_TRUE(s.disconnect().ok());
}

}  // namespace
