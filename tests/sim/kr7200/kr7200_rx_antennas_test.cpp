// A simulated kr7200 board's receive antennas: the control word in force in
// 0x9964 decides what each chain hears of the link; the combined RSSI is
// the strongest chain's.
#include <gtest/gtest.h>

#include <array>

#include "sim/kr7200/kr7200_dma.h"
#include "sim/kr7200/kr7200_rx_antennas.h"

namespace {

constexpr int8_t kNone = sim::Kr7200RxAntennas::kNone;

struct ChainCase {
    const char* desc;
    uint32_t in_force;          // 0x9964
    int8_t link;
    std::array<int8_t, 3> chains;
    int8_t combined;
};

class Kr7200RxAntennasTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Kr7200RxAntennasTest, TheControlWordInForceDecidesWhatEachChainHears)
{
    const ChainCase& c = GetParam();
    sim::Kr7200RxAntennas a;
    a.set_chains(0x1111, {-20, -22, kNone});
    a.set_chains(0x2222, {5, 100, -3});
    sim::Kr7200RxMeta meta;
    a.receive(c.in_force, c.link, meta);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(c.chains[i], meta.chain_rssi[i]) << "chain " << i;
    EXPECT_EQ(c.combined, meta.rssi);
}

const ChainCase kChainCases[] = {
    {"a word with nothing set: the link on every chain", 0x3333, 33, {33, 33, 33}, 33},
    {"configuration 0's offsets, chain 2 deaf", 0x1111, 40, {20, 18, kNone}, 20},
    {"configuration 1's, clamped at 127", 0x2222, 40, {45, 127, 37}, 127},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7200RxAntennasTest, ::testing::ValuesIn(kChainCases));

}  // namespace
