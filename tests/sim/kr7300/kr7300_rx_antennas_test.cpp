// A simulated kr7300 board with LNA combining: the receive status of a frame
// heard on the air carries each configuration's RSSI by the pair programmed
// in 0x9E28, the LNA codes in the chain-2 byte, the combined RSSI and the
// antenna-select code of the configuration the frame came in on.
#include <memory>
#include <vector>

#include "platform/sim_control.h"
#include "sim/air/air.h"
#include "sim/kr7300/kr7300_air_link.h"
#include "sim/kr7300/kr7300_rx_antennas.h"
#include "tests/sim/kr7300/dma_fixture.h"

namespace {

constexpr uint8_t kChipMac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x00, 0x01};
constexpr uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x0B};
constexpr int8_t kNone = sim::Kr7300RxAntennas::kNone;

struct Peer : sim_air::AirRadio {
    void air_receive(const sim_air::AirFrame&) override {}
};

// 0x9E28 with a main and alternate configuration, and what the register
// keeps around them.
uint32_t comb_reg(uint32_t main, uint32_t alt) { return main << 27 | alt << 25 | 0x81FF81FFu; }

struct Heard {
    uint8_t chain[3];     // status word 1 bytes 0-2
    uint8_t ext[3];       // status word 5 bytes 0-2
    int8_t combined;      // status word 5 byte 3
    uint32_t antenna;     // status word 4 bits 8-10
};

class Kr7300RxAntennasTest : public kel_test::Kr7300DmaTest {
protected:
    void SetUp() override
    {
        Kr7300DmaTest::SetUp();
        air_ = std::make_unique<sim_air::Air>();
        link_ = std::make_unique<sim::Kr7300AirLink>(*chip_, *air_, kChipMac);
        kel_test::tune(*chip_, 2437);
        air_->join(&peer_, kPeerMac, 2437);
        wr(0x8, 0);   // receive on
    }
    void TearDown() override
    {
        air_->leave(&peer_);
        link_.reset();
        air_.reset();
        Kr7300DmaTest::TearDown();
    }
    // One beacon of the peer heard at the link's RSSI: its receive status.
    Heard hear(int8_t link_rssi)
    {
        bufs_.emplace_back(400, 0);
        std::vector<uint32_t>& buf = bufs_.back();
        wr(0x78, map(buf));
        air_->set_link_rssi(&peer_, link_.get(), link_rssi);
        std::vector<uint8_t> beacon = {0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        beacon.insert(beacon.end(), kPeerMac, kPeerMac + 6);
        beacon.insert(beacon.end(), kPeerMac, kPeerMac + 6);
        beacon.resize(36, 0);
        sim_air::TxParams p;
        air_->transmit(&peer_, beacon, p);
        EXPECT_TRUE(plat::quiesce());
        EXPECT_EQ(3u, buf[11] & 3) << "done, frame ok";
        Heard h{};
        for (int i = 0; i < 3; i++) {
            h.chain[i] = (uint8_t)(buf[1] >> (8 * i));
            h.ext[i] = (uint8_t)(buf[5] >> (8 * i));
        }
        h.combined = (int8_t)(buf[5] >> 24);
        h.antenna = (buf[4] >> 8) & 7;
        return h;
    }

    std::unique_ptr<sim_air::Air> air_;
    std::unique_ptr<sim::Kr7300AirLink> link_;
    Peer peer_;
    std::vector<std::vector<uint32_t>> bufs_;
};

TEST_F(Kr7300RxAntennasTest, WithoutCombiningEveryChainCarriesTheLinksRssi)
{
    link_->antennas().set_offset(1, -20);   // not used without combining
    link_->antennas().set_antenna_code(0, 5);
    wr(0x9E28, comb_reg(1, 2));
    const Heard h = hear(33);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(33, h.chain[i]) << "chain " << i;
        EXPECT_EQ(33, h.ext[i]) << "extension chain " << i;
    }
    EXPECT_EQ(33, h.combined);
    EXPECT_EQ(0u, h.antenna);
}

struct CombCase {
    const char* desc;
    uint32_t main, alt;         // programmed in 0x9E28
    int8_t offset[4];           // per configuration
    int8_t link;                // the link's RSSI
    uint8_t chain0, chain1;     // the main's and the alternate's RSSI bytes
    uint32_t on;                // the configuration it came in on (chain-2 bits 2-3)
    int8_t combined;
    bool fast_diversity = true;  // the board's: without it every frame comes in on the main
};

class Kr7300Combining : public Kr7300RxAntennasTest, public ::testing::WithParamInterface<CombCase> {};

TEST_P(Kr7300Combining, ThePairInTheRegisterDecidesTheChainBytesAndCodes)
{
    const CombCase& c = GetParam();
    sim::Kr7300RxAntennas& a = link_->antennas();
    a.set_combining(true);
    a.set_fast_diversity(c.fast_diversity);
    for (uint8_t conf = 0; conf < 4; conf++) {
        a.set_offset(conf, c.offset[conf]);
        a.set_antenna_code(conf, (uint8_t)(conf + 4));
    }
    wr(0x9E28, comb_reg(c.main, c.alt));
    const Heard h = hear(c.link);
    EXPECT_EQ(c.chain0, h.chain[0]);
    EXPECT_EQ(c.chain1, h.chain[1]);
    EXPECT_EQ(c.main, (uint32_t)(h.chain[2] >> 4) & 3) << "main configuration in bits 4-5";
    EXPECT_EQ(c.on, (uint32_t)(h.chain[2] >> 2) & 3) << "the configuration it came in on in bits 2-3";
    EXPECT_EQ(0u, h.chain[2] & ~0x3Cu);
    EXPECT_EQ(h.chain[0], h.ext[0]);
    EXPECT_EQ(h.chain[2], h.ext[2]);
    EXPECT_EQ(c.combined, h.combined);
    EXPECT_EQ(c.on + 4, h.antenna) << "the antenna-select code of that configuration";
    EXPECT_EQ(1u, a.came_in_on((uint8_t)c.on));
    EXPECT_EQ(c.combined, link_->air_measures(c.link)) << "what a sender's rate control sees";
}

const CombCase kCombCases[] = {
    {"main stronger", 1, 2, {0, 0, -10, 0}, 33, 33, 23, 1, 33},
    {"alternate stronger", 1, 2, {0, -10, 5, 0}, 33, 23, 38, 2, 38},
    {"equal: the main", 2, 1, {0, 0, 0, 0}, 20, 20, 20, 2, 20},
    {"alternate hears nothing", 2, 1, {0, kNone, 3, 0}, 20, 23, 0x80, 2, 23},
    {"main hears nothing", 3, 0, {4, 0, 0, kNone}, 20, 0x80, 24, 0, 24},
    {"clamped to 127", 0, 3, {0, 0, 0, 20}, 120, 120, 127, 3, 127},
    {"no fast diversity: the main though weaker", 1, 2, {0, -10, 5, 0}, 33, 23, 38, 1, 23, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Combining, ::testing::ValuesIn(kCombCases));

TEST_F(Kr7300RxAntennasTest, ANewPairInTheRegisterTakesEffectWithTheNextFrame)
{
    sim::Kr7300RxAntennas& a = link_->antennas();
    a.set_combining(true);
    a.set_offset(1, 6);
    a.set_offset(2, -6);
    wr(0x9E28, comb_reg(1, 2));
    Heard h = hear(30);
    EXPECT_EQ(36, h.chain[0]);
    EXPECT_EQ(24, h.chain[1]);
    wr(0x9E28, comb_reg(2, 1));
    h = hear(30);
    EXPECT_EQ(24, h.chain[0]) << "the main is configuration 2 now";
    EXPECT_EQ(36, h.chain[1]);
    EXPECT_EQ(1u, (uint32_t)(h.chain[2] >> 2) & 3) << "came in on the stronger alternate";
    // The air changes: configuration 2 is the better one now.
    a.set_offset(2, 10);
    h = hear(30);
    EXPECT_EQ(40, h.chain[0]);
    EXPECT_EQ(2u, (uint32_t)(h.chain[2] >> 2) & 3);
    EXPECT_EQ(40, h.combined);
}

}  // namespace
