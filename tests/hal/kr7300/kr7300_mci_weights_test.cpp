// kr7300 MCI coexistence weights, band switch, look-ahead, observation and
// statistics on the simulated combo chip.
#include <gtest/gtest.h>

#include <vector>

#include "hal/kr7300/kr7300_btcoex.h"
#include "hal/kr7300/kr7300_mac.h"
#include "tests/hal/kr7300/kr7300_mci_fixture.h"

namespace {

using kr7300_test::Kr7300MciTest;
using Words = std::vector<uint32_t>;

// Checks how the kr7300 driver chooses, writes and reports its MCI coexistence settings on a
// simulated combo chip. A test calls combo() with a MAC value, a revision and a configuration
// word, sets flags in the handle, runs a driver entry point and compares the handle or the
// registers with expected values. Parameterised suites hold the tables for weights, priorities,
// band switches and observation sets; single tests cover ordering and the paths that must write
// nothing. The counter here is shared with the power limit hook and set back to zero before each
// test.
unsigned g_power_limit_calls;
// Replaces kh_set_tx_power_limit in the power restore test. A free function has no fixture to keep
// its count in, hence the file-scope counter.
bool count_power_limit(kel_hal*, uint32_t, uint16_t, uint32_t)
{
    g_power_limit_calls++;
    return true;
}

// Offers two views that can differ: weights() copies the four words in the handle, weight_regs()
// reads the four registers from the bus.
class Kr7300MciWeights : public Kr7300MciTest {
protected:
    void SetUp() override
    {
        // The counter needs zeroing here because a global outlives the fixture object that gtest
        // creates for each test.
        Kr7300MciTest::SetUp();
        g_power_limit_calls = 0;
    }
    Words weights() const { return Words(kr_->kh_coex.wlan_weights, kr_->kh_coex.wlan_weights + 4); }
    Words weight_regs() const
    {
        Words out;
        for (uint32_t i = 0; i < 4; i++)
            out.push_back(chip_->bus().peek(KR_MCI_WLAN_WEIGHT0 + 4 * i));
        return out;
    }
};

/* ---- choosing the weights ------------------------------------------------------------------------ */

struct ChooseCase {
    const char* name;
    uint32_t mac;
    uint32_t config;
    uint32_t stomp;
    uint32_t coex_flags;
    Words words;
};
class Kr7300MciChoose : public Kr7300MciWeights, public ::testing::WithParamInterface<ChooseCase> {};

TEST_P(Kr7300MciChoose, SettingSelectsItsRow)
{
    const ChooseCase& c = GetParam();
    combo(c.mac, 2, c.config);
    coex()->flags = c.coex_flags;
    // Distinct old values show which words the call leaves alone: with type 9, words 0 and 1
    // become 9 while 0xA0A0A0A2 and 0xA0A0A0A3 must survive.
    for (uint32_t i = 0; i < 4; i++)
        coex()->wlan_weights[i] = 0xA0A0A0A0 + i;
    kh()->kh_bt_coex_set_weights(kh(), c.stomp);
    EXPECT_EQ(weights(), c.words);
}

// The three rows with type 2 differ only in the coexistence flags: bits 5 and 7 give a mixed
// pattern, bit 7 alone gives 0x5F bytes, no flag gives 0x3B bytes. The two rows with type 4 differ
// only in the value from configuration bit 24 upwards. Types 0 and 3 expect the same words.
INSTANTIATE_TEST_SUITE_P(
    Rows, Kr7300MciChoose,
    ::testing::Values(
        ChooseCase{"None", 0x280, 0, 0, 0, {0x01017D01, 0x01010101, 0x01010101, 0x01010101}},
        ChooseCase{"StompNone", 0x280, 0, 3, 0, {0x01017D01, 0x01010101, 0x01010101, 0x01010101}},
        ChooseCase{"Low", 0x280, 0, 1, 0, {0x01017D01, 0x41414101, 0x41414101, 0x41414141}},
        ChooseCase{"StompFlags5And7", 0x280, 0, 2, 0xA0, {0x01017D01, 0x013B0101, 0x3B3B0101, 0x3B3B013B}},
        ChooseCase{"StompFlag7", 0x280, 0, 2, 0x80, {0x01017D01, 0x5F5F5F01, 0x5F5F5F01, 0x5F5F5F5F}},
        ChooseCase{"Stomp", 0x280, 0, 2, 0, {0x01017D01, 0x3B3B3B01, 0x3B3B3B01, 0x3B3B3B3B}},
        ChooseCase{"AllTesselinArch1", 0x2C0, 1u << 24, 4, 0, {0x01017D01, 0x7D7D7D01, 0x7D7D7D01, 0x7D7D7D7D}},
        ChooseCase{"All", 0x2C0, 2u << 24, 4, 0, {0x01017D41, 0x41414101, 0x41414141, 0x41414141}},
        ChooseCase{"Five", 0x280, 0, 5, 0, {0x01013B3B, 0x3B3B3B01, 0x3B3B3B3B, 0x3B3B3B3B}},
        ChooseCase{"Six", 0x280, 0, 6, 0, {0xFFFFFF01, 0xFFFFFFFF, 0xFFFFFF01, 0xFFFFFFFF}},
        ChooseCase{"OtherValueKeepsWords2And3", 0x280, 0, 9, 0, {9, 9, 0xA0A0A0A2, 0xA0A0A0A3}}),
    [](const ::testing::TestParamInfo<ChooseCase>& i) { return std::string(i.param.name); });

struct PriorityCase {
    const char* name;
    uint32_t mac;
    uint32_t config;
    bool concur;
    uint8_t tx_chainmask;
    uint32_t coex_flags;
    Words words;
};
class Kr7300MciPriority : public Kr7300MciWeights, public ::testing::WithParamInterface<PriorityCase> {};

// Starts from the type 0 row and expects the priority 0x20 only in the bytes the condition opens.
// With all of them open, word 1 becomes 0x20010101, word 2 0x01200101 and word 3 0x01200120; word
// 0 keeps its value.
TEST_P(Kr7300MciPriority, StompPriorityReplacesTheBytesItsConditionAllows)
{
    const PriorityCase& c = GetParam();
    combo(c.mac, 2, c.config);
    uint32_t prio = 0x20;   // byte 0: sets 0 and 3
    kh()->kh_mci_state(kh(), KR7300_MCI_STATE_SET_CONCUR_TX_PRI, &prio);
    if (c.concur)
        mci()->flags |= KR7300_MCI_FLAG_CONCUR_TX;
    kr_->kh_tx_chainmask = c.tx_chainmask;
    coex()->flags = c.coex_flags;
    kh()->kh_bt_coex_set_weights(kh(), 0);
    EXPECT_EQ(weights(), c.words);
}

// On 0x280, chain mask 2 opens words 1 to 3 but mask 3 only word 1. On 0x2C0 with a 1 at
// configuration bit 24 and no concurrent flag, word 1 takes the priority only if
// KR7300_COEX_LOW_ACK_POWER is set.
INSTANTIATE_TEST_SUITE_P(
    Conditions, Kr7300MciPriority,
    ::testing::Values(
        PriorityCase{"ConcurrentOnTesselin", 0x2C0, 0, true, 1, 0, {0x01017D01, 0x20010101, 0x01200101, 0x01200120}},
        PriorityCase{"MorvathTwoChains", 0x280, 0, false, 2, 0, {0x01017D01, 0x20010101, 0x01200101, 0x01200120}},
        PriorityCase{"WordOneOnly", 0x280, 0, false, 3, 0, {0x01017D01, 0x20010101, 0x01010101, 0x01010101}},
        PriorityCase{"TesselinArch1WithoutLowAck", 0x2C0, 1u << 24, false, 1, 0,
                     {0x01017D01, 0x01010101, 0x01010101, 0x01010101}},
        PriorityCase{"TesselinArch1WithLowAck", 0x2C0, 1u << 24, false, 1, KR7300_COEX_LOW_ACK_POWER,
                     {0x01017D01, 0x20010101, 0x01010101, 0x01010101}}),
    [](const ::testing::TestParamInfo<PriorityCase>& i) { return std::string(i.param.name); });

// Type 2 raises output bit 5 and type 3 lowers it. Type 2 comes first because a pin that starts
// low could pass the second check without being written.
TEST_F(Kr7300MciWeights, ObservationPinFollowsStompWithConfigurationBit3)
{
    combo(0x280, 3, (1u << 3) | KR7300_MCICFG_PRINT_WEIGHTS);
    kh()->kh_bt_coex_set_weights(kh(), 2);
    EXPECT_EQ((chip().bus().peek(chip().gpio_out_reg()) >> 5) & 1, 1u);
    kh()->kh_bt_coex_set_weights(kh(), 3);
    EXPECT_EQ((chip().bus().peek(chip().gpio_out_reg()) >> 5) & 1, 0u);
    EXPECT_TRUE(printed("(MCI) Weights: type = 3 0,0x01017d01 0x01010101 0x01010101 0x01010101"));
}

/* ---- writing, enable, disable ------------------------------------------------------------------------ */

TEST_F(Kr7300MciWeights, DisableWritesStompNoneEnableWritesTheWeightsAndAckSettings)
{
    combo(0x280, 3);
    kh()->kh_bt_coex_set_weights(kh(), 1);
    coex()->quiet_ack = 1;
    coex()->flags = KR7300_COEX_LOW_ACK_POWER;
    EXPECT_EQ(kh()->kh_bt_coex_enable(kh()), 0u);
    EXPECT_EQ(weight_regs(), (Words{0x01017D01, 0x41414101, 0x41414101, 0x41414141}));
    EXPECT_EQ((chip().bus().peek(KR_QUIET1) >> 17) & 1, 1u);
    EXPECT_EQ(chip().bus().peek(KR_ACK_POWER), 0u);
    EXPECT_EQ(coex()->enabled, 1u);

    // Type 1 was the last choice, yet disabling must put the stomp none row in the registers, so
    // none of the 0x41 bytes may remain.
    kh()->kh_bt_coex_disable(kh());
    EXPECT_EQ(weight_regs(), (Words{0x01017D01, 0x01010101, 0x01010101, 0x01010101}));
    EXPECT_EQ(coex()->enabled, 0u);
    EXPECT_TRUE(printed("Set weight to stomp none."));
}

// The first write sees both flags and calls nothing. The second sees only the restore flag, calls
// the hook and clears the flag. The third finds no flag, so the count stays at 1.
TEST_F(Kr7300MciWeights, PendingPowerRestoreIsAppliedOnceConcurrentTransmitIsOff)
{
    combo(0x280, 3);
    kh()->kh_set_tx_power_limit = count_power_limit;
    mci()->flags = KR7300_MCI_FLAG_CONCUR_TX | KR7300_MCI_FLAG_PWR_RESTORE;
    kr7300_mci_bt_coex_write_weights_regs(kh());
    EXPECT_EQ(g_power_limit_calls, 0u);
    mci()->flags = KR7300_MCI_FLAG_PWR_RESTORE;
    kr7300_mci_bt_coex_write_weights_regs(kh());
    kr7300_mci_bt_coex_write_weights_regs(kh());
    EXPECT_EQ(g_power_limit_calls, 1u);
    EXPECT_EQ(mci()->flags, 0u);
    EXPECT_TRUE(printed("concur tx power restored"));
}

/* ---- band switch --------------------------------------------------------------------------------- */

TEST_F(Kr7300MciWeights, ForcedSwitchTo2GhzOnMorvathRevision0StillClearsTheDiscontinuityBit)
{
    // Going to 2 GHz must take only bit 1 out of the discontinuity register, so 0x3 becomes 0x1.
    combo(0x280, 0);
    chip().bus().poke(KR_GLB_SWREG_DISCONT, 0x3);
    mci()->flags = KR7300_MCI_FLAG_IS_2G;
    kr7300_mci_2g5g_switch(kh(), true);
    EXPECT_EQ(chip().bus().peek(KR_GLB_SWREG_DISCONT), 0x1u);
    EXPECT_EQ(chip().bus().peek(KR_MCI_TX_CTRL) & 4, 4u);
    EXPECT_EQ(chip().bus().peek(KR_MORVATH_LNA_SEL), 2u);
    EXPECT_EQ(mci()->lna_sel, 1u);
    EXPECT_TRUE(model().sent().empty()) << "a forced switch sends nothing";

    // Without the 2 GHz flag the same call goes the other way. It builds on the register left by
    // the first half: 0x1 returns to 0x3.
    mci()->flags = 0;
    kr7300_mci_2g5g_switch(kh(), true);
    EXPECT_EQ(chip().bus().peek(KR_GLB_SWREG_DISCONT), 0x3u);
    EXPECT_EQ(mci()->lna_sel, 0u);
}

// The 2 GHz flag alone must not cause a write; the switch needs the force argument or a pending
// status. The log starts after the set-up so that only the switch is judged.
TEST_F(Kr7300MciWeights, SwitchWithoutForceOrPendingStatusLeavesTheChipAlone)
{
    combo(0x2C0, 2);
    mci()->flags = KR7300_MCI_FLAG_IS_2G;
    log_registers();
    kr7300_mci_2g5g_switch(kh(), false);
    EXPECT_TRUE(writes().empty());
}

struct SwitchCase {
    const char* name;
    uint32_t arch;
    bool is_2g;
    std::vector<uint8_t> headers;      // messages in order (GPM = update flags)
    uint32_t tx_ctrl_bit2;
    uint32_t discont_bit1;
    uint32_t osla;                     // 0x18AC bit 5
};
class Kr7300MciSwitch : public Kr7300MciWeights, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(Kr7300MciSwitch, PendingBandStatusMovesTheLnaAndTellsBluetooth)
{
    const SwitchCase& c = GetParam();
    combo(0x280, 3, c.arch << 24);
    enable_interface();
    mci()->bt_state = KR7300_BT_AWAKE;
    mci()->flags = KR7300_MCI_FLAG_BAND_PENDING | (c.is_2g ? KR7300_MCI_FLAG_IS_2G : 0);
    // This bit and the look-ahead bit start at the opposite of the expected value, so a pass needs
    // a real change. For 2 GHz the register starts at 2 and bit 1 must end at 0; for 5 GHz it
    // starts at 0 and bit 1 must end at 1.
    chip().bus().poke(KR_GLB_SWREG_DISCONT, c.is_2g ? 2 : 0);
    chip().bus().poke(KR_MCI_COEX_CTRL, 4 | (c.osla ? 0 : 0x20));   // look-ahead the other way
    kr7300_mci_2g5g_switch(kh(), false);
    EXPECT_EQ(headers(), c.headers);
    EXPECT_EQ((chip().bus().peek(KR_MCI_TX_CTRL) >> 2) & 1, c.tx_ctrl_bit2);
    EXPECT_EQ((chip().bus().peek(KR_GLB_SWREG_DISCONT) >> 1) & 1, c.discont_bit1);
    EXPECT_EQ((chip().bus().peek(KR_MCI_COEX_CTRL) >> 5) & 1, c.osla);
    // A pending bit left set would make the next unforced call switch again.
    EXPECT_EQ(mci()->flags & KR7300_MCI_FLAG_BAND_PENDING, 0u);
}

// The order of messages counts, since headers() is compared as a list. With arch 1 on 2 GHz the
// GPM precedes LNA_TRANS; with arch 3 on 5 GHz LNA_TAKE precedes the GPM. Arch 0 and 2 send only
// GPMs, two and one.
const uint8_t G = KR7300_MCI_GPM;
INSTANTIATE_TEST_SUITE_P(
    Bands, Kr7300MciSwitch,
    ::testing::Values(SwitchCase{"TwoGhzShared", 1, true, {G, KR7300_MCI_LNA_TRANS}, 0, 0, 1},
                      SwitchCase{"TwoGhz", 0, true, {G, G}, 1, 0, 1},
                      SwitchCase{"FiveGhzShared", 3, false, {KR7300_MCI_LNA_TAKE, G}, 1, 1, 0},
                      SwitchCase{"FiveGhz", 2, false, {G}, 1, 1, 0}),
    [](const ::testing::TestParamInfo<SwitchCase>& i) { return std::string(i.param.name); });

/* ---- look-ahead and observation ------------------------------------------------------------------- */

TEST_F(Kr7300MciWeights, LookAheadProgramsTheAggregationThreshold)
{
    // The threshold travels from configuration bits 8 upwards to bits 12 to 14 of
    // KR_MCI_COEX_CTRL. The printed share is (thresh + 1) / 8, so 7 gives 100.0% and 0 gives
    // 12.5%.
    combo(0x2C0, 2, 7u << 8);
    kr7300_mci_osla_setup(kh(), true);
    EXPECT_EQ(chip().bus().peek(KR_MCI_SCHED_CTRL) & 3, 3u);
    EXPECT_EQ(chip().bus().peek(KR_MCI_SCHED_CTRL2) & 1, 1u);
    const uint32_t ctrl = chip().bus().peek(KR_MCI_COEX_CTRL);
    EXPECT_EQ((ctrl >> 12) & 7, 7u);
    EXPECT_EQ(ctrl & 0x60, 0x60u);
    EXPECT_TRUE(printed("SCHED aggr thresh: on, thresh=7 (100.0%)"));

    // Turning the threshold off clears bit 6 but keeps look-ahead on in bit 5; only the call with
    // false clears bit 5.
    combo(0x280, 3, KR7300_MCICFG_AGGR_THRESH_OFF);
    kr7300_mci_osla_setup(kh(), true);
    EXPECT_EQ(chip().bus().peek(KR_MCI_COEX_CTRL) & 0x60, 0x20u);
    EXPECT_TRUE(printed("SCHED aggr thresh: off"));
    kr7300_mci_osla_setup(kh(), false);
    EXPECT_EQ(chip().bus().peek(KR_MCI_COEX_CTRL) & 0x20, 0u);

    combo(0x280, 3, 0);
    kr7300_mci_osla_setup(kh(), true);
    EXPECT_TRUE(printed("thresh=0 (12.5%)"));
}

struct ObsCase {
    uint32_t config;
    uint32_t mux[4];    // multiplexer values of pins 3, 2, 1, 0
};
class Kr7300MciObservation : public Kr7300MciWeights, public ::testing::WithParamInterface<ObsCase> {};

// If several sets are configured the first one wins: bits 3 and 4 together give the signals of bit
// 3, not those of bit 4.
TEST_P(Kr7300MciObservation, FirstConfiguredSetRoutesItsSignals)
{
    combo(0x280, 3, GetParam().config);
    kr7300_mci_observation_set_up(kh());
    const uint32_t mux = chip().bus().peek(chip().gpio_mux_reg(0));
    // The register packs 5 bits per pin with pin 0 lowest, while mux[] starts at pin 3: i = 0
    // reads from bit 15, i = 3 from bit 0.
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ((mux >> (5 * (3 - i))) & 0x1F, GetParam().mux[i]) << "pin " << 3 - i;
    EXPECT_EQ((chip().bus().peek(0x405C) >> 17) & 1, 1u);
    EXPECT_EQ(chip().bus().peek(0x4088), 0x4Bu);
    EXPECT_EQ(chip().bus().peek(KR_GLB_SWREG_DISCONT) & 0x60000, 0x40000u);
    EXPECT_EQ(chip().bus().peek(KR_GLB_GPIO_CONTROL) & 0x2F, 0x2Fu);
    EXPECT_EQ((chip().bus().peek(KR_MCI_COEX_CTRL2) >> 23) & 3, 2u);
    EXPECT_EQ(chip().bus().peek(0x8048) & 0x080C0000, 0x080C0000u);
    EXPECT_EQ((chip().bus().peek(0x58) >> 12) & 0x3F, 2u | (3u << 3));
    EXPECT_EQ(chip().bus().peek(0xA364) >> 29, 7u);
}

/* Mux values of signal types 7-14: 22, 23, 24, 25, 20, 19, 9, 8. */
INSTANTIATE_TEST_SUITE_P(Sets, Kr7300MciObservation,
                         ::testing::Values(ObsCase{1u << 2, {22, 23, 24, 25}}, ObsCase{(1u << 3) | (1u << 4), {20, 19, 9, 8}},
                                           ObsCase{1u << 4, {9, 8, 24, 25}}));

// Even the registers that get the same value for each tested set must stay unwritten.
TEST_F(Kr7300MciWeights, WithoutAnObservationSetNothingIsRouted)
{
    combo(0x280, 3, 0);
    log_registers();
    kr7300_mci_observation_set_up(kh());
    EXPECT_TRUE(writes().empty());
}

/* ---- statistics ------------------------------------------------------------------------------------ */

TEST_F(Kr7300MciWeights, RenewFreezesReadsClearsAndAccumulatesTheCounters)
{
    combo(0x2C0, 2, KR7300_MCICFG_STATS);
    kr7300_mci_stat_setup(kh());
    EXPECT_EQ(chip().bus().peek(KR_MCI_STAT_CTRL), 0x7F9u);
    // Counter i gets 10 + i, so a swapped or shifted read shows up as a wrong value.
    for (uint32_t i = 0; i < 19; i++)
        model().add_to_counter(i, 10 + i);
    log_registers();
    EXPECT_EQ(kr7300_mci_stat_renew_counter(kh(), 1), 0);
    // Bit 2 turns 0x7F9 into 0x7FD and freezes, bit 1 on top gives 0x7FF and clears, then both are
    // taken back in turn. Without the freeze, events arriving between the read and the clear could
    // be lost.
    EXPECT_EQ(chip().bus().writes_to(KR_MCI_STAT_CTRL), (Words{0x7FD, 0x7FF, 0x7FD, 0x7F9}))
        << "freeze, clear pulse, thaw";
    for (uint32_t i = 0; i < 19; i++) {
        EXPECT_EQ(mci()->stats_last[i], 10 + i);
        EXPECT_EQ(model().counter(i), 0u) << "cleared on the chip";
    }
    for (uint32_t i = 0; i < 19; i++)
        model().add_to_counter(i, 1);
    // A second renewal, now through the state call. stats_last is overwritten with 1 while
    // stats_acc adds up: 28 + 1 = 29 for counter 18, 10 + 1 = 11 for counter 0.
    uint32_t flags = 2;
    kh()->kh_mci_state(kh(), KR7300_MCI_STATE_STAT_RENEW, &flags);
    EXPECT_EQ(mci()->stats_last[18], 1u);
    EXPECT_EQ(mci()->stats_acc[18], 29u);
    EXPECT_EQ(mci()->stats_acc[0], 11u);

    EXPECT_EQ(kr7300_mci_stat_renew_counter(kh(), 4), 0);
    EXPECT_EQ(mci()->stats_acc[18], 0u);
    EXPECT_EQ(mci()->stats_last[18], 0u);
}

// A chip that no longer answers must end the renewal before anything changes, or the results of
// dead reads would end up in the sums.
TEST_F(Kr7300MciWeights, RenewOnAGoneChipReturnsMinusOne)
{
    combo(0x2C0, 2, KR7300_MCICFG_STATS);
    mci()->stats_acc[3] = 5;
    model().set_dead(true);
    log_registers();
    EXPECT_EQ(kr7300_mci_stat_renew_counter(kh(), 1), -1);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(mci()->stats_acc[3], 5u);
}

// Without the configuration bit, set-up does not leave the register as it was: it clears bit 0,
// turning 0x7F9 into 0x7F8.
TEST_F(Kr7300MciWeights, StatisticsStayOffWithoutTheConfigurationBit)
{
    combo(0x2C0, 2, 0);
    chip().bus().poke(KR_MCI_STAT_CTRL, 0x7F9);
    kr7300_mci_stat_setup(kh());
    EXPECT_EQ(chip().bus().peek(KR_MCI_STAT_CTRL), 0x7F8u);
    uint32_t flags = 1;
    log_registers();
    kh()->kh_mci_state(kh(), KR7300_MCI_STATE_STAT_RENEW, &flags);
    EXPECT_TRUE(writes().empty()) << "operation 37 needs configuration bit 29";
}

}  // namespace
