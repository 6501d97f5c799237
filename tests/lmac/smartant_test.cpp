// Smart antenna against the fake hardware layer: attach limits, a training
// pass (100 ms per pattern, the 20 ms check, skip counters), monitoring
// (the limit doubling while passes agree, a drift training again), the
// beacon ranking per peer and its ageing, the fixed mode, the train
// operation, the status record and the peak index.
#include <cstring>
#include <string>
#include <vector>

#include "lmac/kel_features.h"
#include "lmac/kel_smartant.h"
#include "platform/sim_control.h"
#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {
namespace {

// Four patterns, the first two also transmit patterns; each told apart by
// its receive switch code.
const kel_smartant_pattern kPatterns[] = {
    {"c0", "a0", 1, 1, 1},
    {"c0", "a1", 2, 2, 2},
    {"c0", "a2", 1, 3, 15},
    {"c0", "a3", 2, 4, 15},
};
// The second number is how many entries, counted from the first, may transmit: patterns 0 and 1
// here, so 2 and 3 serve for receiving alone.
const kel_smartant_table kTable = {4, 2, kPatterns};
const uint8_t kAp[6] = {0x02, 0xA0, 0, 0, 0, 1};

// Drives the smart antenna block without a radio: up() attaches it, data() and beacon() feed it
// made-up receive records, and simulated time runs its timers. What it decided is read back from
// its fields through sa and from the configurations the fake hardware layer recorded.
class SmartAntTest : public LmacTest {
protected:
    // Attaches the table by hand, because the device attach makes no block unless capability 125
    // is set. A failed assertion ends up() alone and leaves sa null.
    void up(const kel_smartant_table* table = &kTable)
    {
        start_services();
        attach_ok();
        sc->sc_smartant_enable = 1;
        ASSERT_TRUE(kel_smartant_attach_table(sc, table));
        sa = (kel_smartant*)sc->sc_smartant;
        hal_state().calls.clear();
    }
    // Takes the codes from kPatterns whatever table the block holds, so 0 to 3 are the valid
    // arguments.
    kel_rx_status status_of(uint8_t pattern, int8_t rssi = 40) const
    {
        kel_rx_status rs{};
        const uint8_t code = kPatterns[pattern].cfg_code;
        rs.rs_rssi_ctl[0] = rssi;
        // The configuration code is packed twice, into bits 5:4 and 3:2: code 2 gives 0x20 | 0x08
        // = 0x28, code 1 gives 0x14.
        rs.rs_rssi_ctl[2] = (int8_t)(code << 4 | code << 2);
        rs.rs_antenna = kPatterns[pattern].rx_switch;
        return rs;
    }
    // Data frames heard on the pattern in use at the rate.
    void data(uint32_t rate, int frames = 1)
    {
        const uint8_t h[24] = {0x08, 0x02};
        for (int i = 0; i < frames; i++) {
            // Built anew for each frame, since an update may itself switch cur_rx, as when a poor
            // pattern is dropped after three frames; the rest then arrive on the new pattern.
            const kel_rx_status rs = status_of(sa->cur_rx);
            kel_smartant_rx_update(sa, h, &rs, rate);
        }
    }
    void beacon(const uint8_t* from, uint8_t pattern, int8_t rssi)
    {
        uint8_t h[24] = {0x80};
        std::memcpy(h + 10, from, 6);
        const kel_rx_status rs = status_of(pattern, rssi);
        // Written straight into the block, so no configuration is applied and applied() shows
        // nothing of it. A test that cares where the antenna stands must set cur_rx again
        // afterwards.
        sa->cur_rx = pattern;
        kel_smartant_rx_update(sa, h, &rs, 1000);
    }
    // The receive switch codes applied (one per configuration set).
    std::vector<int> applied() const
    {
        std::vector<int> v;
        for (const kel_ant_comb_config& c : kel_fake::hal_state(sc->sc_hal).comb_sets)
            v.push_back(c.rx_switch);
        return v;
    }
    // A training pass to its end, a frame every 10 ms at the rate of the
    // pattern in use.
    void pass(const uint32_t (&rates)[4])
    {
        // Bounded at 60 steps of 10 ms: four patterns of 100 ms need about 400 ms, so a pass that
        // does not finish leaves the loop at 600 ms and the caller's check of the state fails
        // instead of hanging.
        for (int t = 0; t < 60 && sa->state == KEL_SMARTANT_TRAINING; t++) {
            data(rates[sa->cur_rx]);
            plat::run_for_ms(10);
        }
    }
    // One monitor period with enough traffic at the rate.
    void monitor(uint32_t rate)
    {
        data(rate, 150);
        plat::run_for_ms(KEL_SMARTANT_MONITOR_MS);
    }
    // Borrowed from sc, which owns the block; not to be used after kel_smartant_detach.
    kel_smartant* sa = nullptr;
};

TEST_F(SmartAntTest, ThirteenPatternsFailTheAttachAndTheDeviceAttachTakesTheChipsSetting)
{
    std::vector<kel_smartant_pattern> many(13, kPatterns[0]);
    const kel_smartant_table too_many = {13, 2, many.data()};
    attach_ok();
    EXPECT_FALSE(kel_smartant_attach_table(sc, &too_many));
    EXPECT_EQ(nullptr, sc->sc_smartant);
    free_dev();

    cap(125, 0, 1);
    attach_ok();
    EXPECT_EQ(1u, sc->sc_smartant_enable);
    ASSERT_NE(nullptr, sc->sc_smartant);
    const auto* block = (const kel_smartant*)sc->sc_smartant;
    EXPECT_EQ(&kel_smartant_default_patterns, block->table);
    EXPECT_EQ(1, block->monitor_limit);
    EXPECT_EQ(KEL_SMARTANT_IDLE, block->state);
    // The free takes the block, its timers and its peers (the leak check).
}

TEST_F(SmartAntTest, ATrainingPassTriesEachPatternForAStepAndDropsAWorseOneEarly)
{
    up();
    kel_smartant_vap_up(sa, kAp);
    ASSERT_EQ(KEL_SMARTANT_MONITORING, sa->state);
    hal_state().comb_sets.clear();
    monitor(100);
    ASSERT_EQ(KEL_SMARTANT_TRAINING, sa->state) << "no best rate yet: the first period trains";
    const int64_t start = plat::now_us();
    // Against the best of 100, a rate of 40 is below half and costs three passes, while 80 and 90
    // stay above 75 and cost nothing. None of them beats pattern 0.
    pass({100, 40, 80, 90});
    EXPECT_EQ(KEL_SMARTANT_MONITORING, sa->state);
    // Pattern 1 fell below half the best after three frames: the best
    // pattern back at once, and skipped in the next three passes.
    EXPECT_EQ((std::vector<int>{1, 2, 1, 3, 4, 1}), applied());
    EXPECT_EQ(3, sa->skip[1]);
    EXPECT_EQ(0, sa->skip[2]) << "80 is above three quarters of 100";
    EXPECT_EQ(0, sa->best_rx);
    // The pass is driven in steps of 10 ms, hence the allowance: at least 390 ms. Dropping pattern
    // 1 early must not shorten the pass; its slot runs on with the best pattern in use.
    EXPECT_GE(plat::now_us() - start, 4 * KEL_SMARTANT_STEP_MS * 1000 - 10000) << "100 ms per pattern";
    // Every training configuration turned hardware diversity off.
    for (const kel_ant_comb_config& c : hal_state().comb_sets)
        EXPECT_EQ(1, c.div_off);
    EXPECT_GE(hal_state().count("set_capability"), 4u);
    for (const kel_fake::HalCall& c : hal_state().only("set_capability")) {
        EXPECT_EQ(5u, c.a);
        EXPECT_EQ(0u, c.c);
    }
}

TEST_F(SmartAntTest, TheTwentyMillisecondCheckJudgesAPatternThatHasTooFewFrames)
{
    up();
    kel_smartant_vap_up(sa, kAp);
    monitor(100);
    pass({100, 100, 100, 100});
    monitor(50);   // drift: below 85 %
    ASSERT_EQ(KEL_SMARTANT_TRAINING, sa->state);
    ASSERT_EQ(0, sa->cur_rx);
    data(100, 3);
    plat::run_for_ms(KEL_SMARTANT_STEP_MS);
    ASSERT_EQ(1, sa->cur_rx);
    hal_state().comb_sets.clear();
    data(60);      // one frame, then silence: the check judges it at 20 ms
    // One millisecond past the check. 60 lies between 50 and 75, so the pattern is given up with a
    // skip of 2 where a rate under 50 would cost 3.
    plat::run_for_ms(KEL_SMARTANT_CHECK_MS + 1);
    EXPECT_EQ(1u, sa->rx_done);
    EXPECT_EQ((std::vector<int>{1}), applied()) << "back to the best at once";
    EXPECT_EQ(2, sa->skip[1]) << "below three quarters, not below half";
}

TEST_F(SmartAntTest, ASkippedPatternSitsOutAPassAndCountersStopAtFiveAndClearWhileSteady)
{
    up();
    kel_smartant_vap_up(sa, kAp);
    monitor(100);
    pass({100, 100, 100, 100});
    // Planted before the pass starts: the pass must count it down to 3 and leave the pattern
    // alone. Had pattern 3 been measured, its rate of 20 would have raised the counter instead.
    sa->skip[3] = 4;
    monitor(50);
    ASSERT_EQ(KEL_SMARTANT_TRAINING, sa->state);
    pass({100, 100, 100, 20});
    EXPECT_EQ(3, sa->skip[3]) << "skipped once (4 - 1), not measured";
    EXPECT_EQ((uint8_t)(KEL_SA_SKIPPED | KEL_SA_VISITED), sa->rx[3].flags);

    monitor(50);
    ASSERT_EQ(KEL_SMARTANT_TRAINING, sa->state);
    data(100, 3);
    plat::run_for_ms(KEL_SMARTANT_STEP_MS);
    ASSERT_EQ(1, sa->cur_rx);
    // Set while pattern 1 is already in use; set earlier, the pass would skip the pattern and
    // count down instead of measuring it.
    sa->skip[1] = 4;
    data(40, 3);
    EXPECT_EQ(5, sa->skip[1]) << "4 + 3 stops at 5";
    pass({100, 100, 100, 100});
    ASSERT_EQ(KEL_SMARTANT_MONITORING, sa->state);
    monitor(100);
    EXPECT_EQ(KEL_SMARTANT_MONITORING, sa->state);
    EXPECT_EQ(0, sa->skip[1]) << "a steady period clears them";
    EXPECT_EQ(0, sa->skip[3]);
}

TEST_F(SmartAntTest, AgreeingPassesDoubleTheMonitorLimitUpToEight)
{
    up();
    kel_smartant_vap_up(sa, kAp);
    monitor(100);
    std::vector<int> limits;
    for (int p = 0; p < 4; p++) {
        ASSERT_EQ(KEL_SMARTANT_TRAINING, sa->state) << "pass " << p;
        // 80 stays above three quarters of 100, so no skip counter leaves a pattern out and
        // pattern 0 wins again; the limit goes from 1 to 2, 4 and 8 and stays there.
        pass({100, 80, 80, 80});
        limits.push_back(sa->monitor_limit);
        int periods = 0;
        while (sa->state == KEL_SMARTANT_MONITORING && periods < 20) {
            monitor(100);
            periods++;
        }
        EXPECT_EQ(sa->monitor_limit, periods) << "steady periods before the next pass";
    }
    EXPECT_EQ((std::vector<int>{2, 4, 8, 8}), limits);
    // Another best pattern starts over at 1.
    pass({50, 80, 100, 80});
    EXPECT_EQ(1, sa->monitor_limit);
    EXPECT_EQ(2, sa->best_rx);
}

TEST_F(SmartAntTest, ADriftOutside85To115PercentTrainsAtOnceAndTooLittleTrafficNever)
{
    up();
    kel_smartant_vap_up(sa, kAp);
    monitor(100);
    pass({100, 80, 80, 80});
    ASSERT_EQ(2, sa->monitor_limit);
    // One steady period would not reach the limit of 2, so training after a single period can come
    // from the drift alone: 116 is just over 115 % of 100.
    monitor(116);
    EXPECT_EQ(KEL_SMARTANT_TRAINING, sa->state) << "116 %";
    pass({100, 80, 80, 80});
    ASSERT_EQ(KEL_SMARTANT_MONITORING, sa->state);
    for (uint32_t rate : {85u, 115u}) {
        data(rate, 150);
        kel_smartant_stats before = sa->rx_all;
        plat::run_for_ms(KEL_SMARTANT_MONITOR_MS);
        EXPECT_EQ(KEL_SMARTANT_MONITORING, sa->state) << rate << " (" << before.avg << ")";
        // Both rates are inside the bounds and count as steady periods; starting the count again
        // keeps them from reaching the limit, which would also train.
        sa->monitor_count = 0;
    }
    data(10, 99);
    for (int i = 0; i < 5; i++)
        plat::run_for_ms(KEL_SMARTANT_MONITOR_MS);
    EXPECT_EQ(KEL_SMARTANT_MONITORING, sa->state) << "fewer than 100 samples";
}

TEST_F(SmartAntTest, WithoutDataThePatternFollowsTheStrongestBeaconsOfTheAccessPoint)
{
    up();
    beacon(kAp, 0, 20);
    beacon(kAp, 1, 40);
    beacon(kAp, 2, 30);
    beacon(kAp, 2, 50);   // 30/2 + 50/2 = 40: not above pattern 1's
    sa->cur_rx = 0;
    kel_smartant_vap_up(sa, kAp);
    ASSERT_FALSE(applied().empty());
    EXPECT_EQ(2, applied().back()) << "pattern 1's receive switch";
    EXPECT_EQ(1, sa->cur_rx);
    EXPECT_EQ(1, sa->cur_tx) << "a transmit pattern";
    beacon(kAp, 3, 90);
    sa->cur_rx = 1;
    plat::run_for_ms(KEL_SMARTANT_MONITOR_MS);
    EXPECT_EQ(KEL_SMARTANT_MONITORING, sa->state);
    EXPECT_EQ(4, applied().back()) << "the next quiet period follows the beacons again";
    EXPECT_EQ(3, sa->cur_rx);
    EXPECT_EQ(1, sa->cur_tx) << "pattern 3 transmits on the best transmit pattern found with it";
}

TEST_F(SmartAntTest, PeersAgeOutOnlyWhenALaterBeaconWalksPastThem)
{
    up();
    const uint8_t a[6] = {2, 0, 0, 0, 0, 0xA}, b[6] = {2, 0, 0, 0, 0, 0xB}, c[6] = {2, 0, 0, 0, 0, 0xC};
    beacon(a, 0, 10);
    beacon(b, 0, 10);
    plat::run_for_ms(KEL_SMARTANT_PEER_AGE_MS + 1000);
    EXPECT_EQ(2, sa->npeers) << "nothing walks the list by itself";
    // The walk starts at a, which has aged and is removed, and ends at b, which matches and is
    // refreshed although it is just as old.
    beacon(b, 0, 10);
    EXPECT_EQ(1, sa->npeers) << "a passed on the way to b";
    plat::run_for_ms(KEL_SMARTANT_PEER_AGE_MS + 1000);
    beacon(b, 0, 10);
    EXPECT_EQ(1, sa->npeers) << "the matching entry stays whatever its age";
    beacon(c, 0, 10);
    EXPECT_EQ(2, sa->npeers);
}

TEST_F(SmartAntTest, ThePeerListIsBoundedAndTheStatusRecordHasARowPerPeer)
{
    up();
    std::vector<uint8_t> st(KEL_SMARTANT_STATUS_MAX + 16, 0xEE);
    // Eight senders more than fit, each with its number in the last two address bytes and its
    // number plus one as strength.
    for (uint32_t i = 0; i < KEL_SMARTANT_MAX_PEERS + 8; i++) {
        const uint8_t mac[6] = {2, 0, 0, 0, (uint8_t)(i >> 8), (uint8_t)i};
        beacon(mac, 0, (int8_t)(i + 1));
    }
    EXPECT_EQ(KEL_SMARTANT_MAX_PEERS, sa->npeers);
    kel_smartant_vap_up(sa, kAp);
    const uint32_t len = sc->sc_ops.smartant_get_status(sc, st.data());
    EXPECT_EQ(KEL_SMARTANT_STATUS_MAX, len);
    EXPECT_EQ(0xEE, st[len]) << "nothing past the record";
    // The record opens with four words, then the BSSID at 16 and the peer rows from 22; a row is
    // the address followed by the strengths per pattern. Senders 0 to 7 were evicted, so the first
    // row's address ends in 8 and its first strength is 8 + 1 = 9.
    uint32_t w[4];
    std::memcpy(w, st.data(), sizeof w);
    EXPECT_EQ(1u, w[0]);
    EXPECT_EQ(1u, w[1]) << "active";
    EXPECT_EQ(KEL_SMARTANT_MAX_PEERS, w[3]);
    EXPECT_EQ(0, std::memcmp(kAp, &st[16], 6));
    // The oldest gave way: the first row is the ninth peer heard.
    EXPECT_EQ(8, st[22 + 5]);
    EXPECT_EQ(9, st[22 + 6]) << "its strength on pattern 0";

    kel_smartant_detach(sc);
    EXPECT_EQ(KEL_SMARTANT_STATUS_HEADER, sc->sc_ops.smartant_get_status(sc, st.data()));
    std::memcpy(w, st.data(), sizeof w);
    EXPECT_EQ(0u, w[0]) << "no block";
    sc->sc_smartant_enable = 0;
}

TEST_F(SmartAntTest, FixedModeAppliesTheDevicesBytesAndModeTenResumes)
{
    up();
    kel_smartant_vap_up(sa, kAp);
    ASSERT_EQ(KEL_SMARTANT_MONITORING, sa->state);
    sc->sc_smartant_fixed[1] = 2;
    sc->sc_smartant_fixed[2] = 1;
    sc->sc_flags |= KEL_F_DIVERSITY;
    hal_state().comb_sets.clear();
    // The low bytes are what reaches the record: 0x103, 0x207 and 0x309 turn up as 3, 7 and 9.
    const uint32_t fixed[4] = {KEL_SMARTANT_MODE_FIXED, 0x103, 0x207, 0x309};
    sc->sc_ops.smartant_set_mode(sc, fixed);
    ASSERT_EQ(1u, hal_state().comb_sets.size());
    const kel_ant_comb_config& c = hal_state().comb_sets[0];
    EXPECT_EQ((std::vector<int>{3, 2, 0, 0, 0, 0, 0, 0, 1, 7, 9}),
              (std::vector<int>{c.main_lna_conf, c.alt_lna_conf, c.fast_div_bias, c.main_flag, c.alt_flag,
                                c.conf_group, c.rssi_margin, c.lna_margin, c.div_off, c.rx_switch, c.tx_switch}));
    EXPECT_FALSE(sc->sc_flags & KEL_F_DIVERSITY);
    EXPECT_EQ(1u, hal_state().count("set_capability"));
    std::vector<uint8_t> st(KEL_SMARTANT_STATUS_MAX, 0);
    EXPECT_EQ(KEL_SMARTANT_STATUS_HEADER, sc->sc_ops.smartant_get_status(sc, st.data()));
    EXPECT_EQ(0, st[4]) << "not active in mode 15";
    // Nothing else changes the configuration in mode 15, and no timer runs.
    data(100, 200);
    // Four periods with 200 samples in hand would start training in the normal mode.
    plat::run_for_ms(4 * KEL_SMARTANT_MONITOR_MS);
    kel_smartant_chan_config(sa, nullptr);
    EXPECT_EQ(2u, hal_state().comb_sets.size()) << "only the channel change re-applied the fixed record";
    EXPECT_EQ(KEL_SMARTANT_IDLE, sa->state);

    const uint32_t set[4] = {KEL_SMARTANT_MODE_SET, 0, 0, 0};
    sc->sc_ops.smartant_set_mode(sc, set);
    EXPECT_EQ(KEL_SMARTANT_MONITORING, sa->state) << "back with the stored BSSID";
}

TEST_F(SmartAntTest, TheTrainOperationStepsThroughPatternsWithACodeOtherThanZeroAndThree)
{
    // The codes are 0, 1, 3 and 2 in order: patterns 0 and 2 are passed over, so the operation
    // goes to 1, then 3, and wraps to 1.
    const kel_smartant_pattern mixed[] = {
        {"c0", "a0", 0, 1, 1}, {"c0", "a1", 1, 2, 2}, {"c0", "a2", 3, 3, 3}, {"c0", "a3", 2, 4, 4}};
    const kel_smartant_table table = {4, 4, mixed};
    up(&table);
    kel_smartant_vap_up(sa, kAp);
    std::vector<int> steps;
    for (int i = 0; i < 4; i++) {
        sc->sc_ops.smartant_train(sc, 1);
        steps.push_back(sa->manual_index);
    }
    EXPECT_EQ((std::vector<int>{1, 3, 1, 3}), steps);
    EXPECT_EQ(KEL_SMARTANT_IDLE, sa->state);
    sc->sc_ops.smartant_train(sc, 0);
    EXPECT_EQ(KEL_SMARTANT_MONITORING, sa->state);
    data(100, 101);
    sc->sc_ops.smartant_train(sc, 1);
    EXPECT_EQ(KEL_SMARTANT_MONITORING, sa->state) << "over 100 samples: the request is ignored";
}

struct PeakCase {
    std::vector<int8_t> values;
    uint8_t index;
    uint16_t spread;
};

// The spread adds up how far the values lie below the peak: for -128, 20, 0 it is 148 + 0 + 20 =
// 168, more than a signed byte holds. Of equal peaks the first counts, so 5, 9, 9 gives index 1.
TEST(AntPeakIndex, FirstLargestAndTheSumOfDistancesToIt)
{
    const PeakCase cases[] = {
        {{5, 9, 9}, 1, 4},
        {{-3, -3}, 0, 0},
        {{-128, 20, 0}, 1, 168},
        {{7}, 0, 0},
    };
    for (const PeakCase& c : cases) {
        uint8_t index = 0xFF;
        uint16_t spread = 0xFFFF;
        kel_ant_peak_index(c.values.data(), (uint32_t)c.values.size(), &index, &spread);
        EXPECT_EQ(c.index, index);
        EXPECT_EQ(c.spread, spread);
    }
    uint8_t index = 0xAA;
    kel_ant_peak_index(nullptr, 3, &index, nullptr);
    const int8_t one = 1;
    kel_ant_peak_index(&one, 0, &index, nullptr);
    EXPECT_EQ(0xAA, index) << "nothing written";
}

}  // namespace
}  // namespace lmac_test
