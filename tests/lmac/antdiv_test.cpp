// Receive antenna diversity against the fake hardware layer. LNA combining:
// when it evaluates (512 counted frames ending an aggregate, early while
// probing), the first probe cycle, the decision and probe steps, the bias
// table and margins, the record's trailing bytes. Slow antenna diversity:
// the dwell, the walk and the settling on the chain that stands out, the
// RSSI minimum, refusals, suspend and resume, other BSSs, the packet-log
// texts and the default configuration.
#include <cstring>
#include <string>
#include <vector>

#include "hal/kel_hal_records.h"
#include "lmac/kel_features.h"
#include "platform/sim_control.h"
#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {
namespace {

/* ---- LNA combining ------------------------------------------------------------------------------- */

class LnaCombTest : public LmacTest {
protected:
    // Capability 105 has to be in place before attach_ok(), because attach is where
    // KEL_F3_ANT_COMB gets decided. The pair and group go into the fake chip, from which an
    // evaluation reads its current configuration. LNA codes run from 0 to 3: 1 and 2 are the
    // single LNAs, 0 and 3 the combined settings.
    void up(uint8_t group = 0, uint8_t main = 1, uint8_t alt = 2)
    {
        cap(105);
        attach_ok();
        ASSERT_TRUE(sc->sc_flags3 & KEL_F3_ANT_COMB);
        comb = &sc->sc_antcomb;
        hal_chip().comb.main_lna_conf = main;
        hal_chip().comb.alt_lna_conf = alt;
        hal_chip().comb.conf_group = group;
        hal_state().calls.clear();
    }
    // n frames of the RSSI pair, alt_pct of them on the alternate
    // configuration (differing LNA codes); the last one may be followed by
    // more subframes of its aggregate.
    void frames(int n, int8_t main, int8_t alt, int alt_pct = 0, bool more_after_last = false)
    {
        // Integer division rounds down: 30 % of 512 frames is 153, 10 % is 51. These alternate
        // frames come first in the run, so the share seen part way through is higher than the
        // final one.
        const int on_alt = n * alt_pct / 100;
        for (int i = 0; i < n; i++) {
            kel_rx_status rs{};
            rs.rs_rssi_ctl[0] = main;
            rs.rs_rssi_ctl[1] = alt;
            // The third RSSI byte carries two LNA codes, one at bit 4 and one at bit 2. Codes 1
            // and 2 (value 24) differ and count the frame for the alternate; codes 1 and 1 (value
            // 20) count it for the main.
            rs.rs_rssi_ctl[2] = (int8_t)(i < on_alt ? (1 << 4 | 2 << 2) : (1 << 4 | 1 << 2));
            rs.rs_more_aggr = more_after_last && i == n - 1;
            kel_ant_comb_update(comb, &rs);
        }
    }
    // Each evaluation writes one configuration to the hardware, so the number of recorded writes
    // is the number of evaluations. last() needs at least one of them, which is why tests assert
    // the count before they call it.
    size_t evaluations() const { return kel_fake::hal_state(sc->sc_hal).comb_sets.size(); }
    const kel_ant_comb_config& last() const { return kel_fake::hal_state(sc->sc_hal).comb_sets.back(); }
    kel_ant_comb* comb = nullptr;
};

// Frame count and aggregate end are separate conditions. Frame 512 fills the count but announces
// more subframes, so the count stays at 512 and nothing is written. The next frame has a main RSSI
// of 0; it still ends the aggregate and so triggers the evaluation.
TEST_F(LnaCombTest, AnEvaluationTakes512FramesEndingTheirAggregateAndWritesTheTrailingBytes)
{
    up();
    EXPECT_EQ(95, comb->eval_count);
    frames(511, 40, 30);
    EXPECT_EQ(0u, evaluations());
    frames(1, 40, 30, 0, true);
    EXPECT_EQ(0u, evaluations()) << "the 512th frame is not the aggregate's last";
    EXPECT_EQ(512, comb->pkt_count);
    frames(1, 0, 30);
    ASSERT_EQ(1u, evaluations()) << "the aggregate's end, even of a frame without RSSI on both chains";
    EXPECT_EQ(0, comb->pkt_count) << "counts cleared";
    EXPECT_EQ(0, last().div_off);
    EXPECT_EQ(15, last().rx_switch);
    EXPECT_EQ(15, last().tx_switch);
}

// The evaluation counter starts at 95 after attach, so five evaluations bring it to 100, where a
// probe cycle starts and the counter returns to 0. No frame here is on the alternate, so the same
// evaluation also drops the pending scan.
TEST_F(LnaCombTest, TheFirstProbeCycleStartsAtTheFifthEvaluation)
{
    up();
    for (int e = 1; e <= 5; e++) {
        frames(512, 40, 30);
        ASSERT_EQ((size_t)e, evaluations());
        EXPECT_EQ(e < 5 ? 0 : 1, comb->scan_on) << "evaluation " << e;
    }
    EXPECT_EQ(0, comb->eval_count);
    EXPECT_EQ(0, comb->alt_good) << "the alternate's share was 0 %";
    EXPECT_EQ(0, comb->scan_pending) << "taken back by the decision with no good alternate";
}

// Two shortcuts apply while probing: 256 frames with a low alternate share, or more than 50 ms
// since the last switch. Each half of the test holds one of them back so that the other alone can
// fire.
TEST_F(LnaCombTest, WhileProbingAnEvaluationComesEarly)
{
    up();
    // Zero keeps the counter far from the value that would start a probe cycle of its own.
    comb->eval_count = 0;
    comb->scan_on = comb->alt_good = 1;
    // A fresh switch time keeps the 50 ms rule out of the way, so the frame count alone decides.
    comb->last_switch_ms = (uint32_t)os_get_timestamp_ms();
    frames(255, 40, 30);
    EXPECT_EQ(0u, evaluations());
    frames(1, 40, 30);
    EXPECT_EQ(1u, evaluations()) << "256 frames with the alternate's share under the threshold";

    // The evaluation above changed the probe state, so it is set up again before the time rule is
    // tried.
    comb->scan_on = comb->alt_good = 1;
    comb->last_switch_ms = (uint32_t)os_get_timestamp_ms();
    // Ten frames, five of them on the alternate, satisfy neither the count nor the time condition.
    frames(10, 40, 30, 50);
    EXPECT_EQ(1u, evaluations());
    // The limit is exclusive, so the simulated clock moves 51 ms; the next frame then notices the
    // elapsed time.
    plat::run_for_ms(51);
    frames(1, 40, 30);
    EXPECT_EQ(2u, evaluations()) << "more than 50 ms since the last switch";
}

// One row holds the state before an evaluation, the frames fed in, and the pair expected in the
// hardware afterwards. cm and ca are the current main and alternate codes, conf0 to conf3 the RSSI
// remembered for each LNA code, and main, alt and alt_pct describe the 512 frames.
struct DecisionCase {
    const char* what;
    uint8_t group, cm, ca;
    uint8_t scan_on, scan_pending, alt_good, probe_step;
    int8_t conf0, conf1, conf2, conf3;
    uint8_t probe1_ok;
    int8_t main, alt;
    int alt_pct;
    uint8_t next_main, next_alt;
};

// Probe plan throughout: main 2, alternates 0 then 3. While probing the
// alternate's frames come first, so that 256 frames do not end early.
const DecisionCase kDecisions[] = {
    {"a good alternate on 1 becomes the main", 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 35, 40, 1, 2},
    {"a weak alternate: unchanged", 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 30, 10, 1, 2},
    {"a pair without a single LNA: back to the singles", 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 30, 10, 2, 1},
    {"alternate 1 measured: try 3", 0, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 40, 45, 10, 2, 3},
    {"alternate 2 measured: try 3", 0, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 40, 45, 10, 1, 3},
    {"alternate 3 measured: try 0", 0, 1, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 40, 45, 10, 1, 0},
    {"alternate 0 measured, 3 best", 0, 1, 0, 1, 0, 0, 0, 0, 40, 30, 45, 0, 40, 20, 10, 1, 3},
    {"alternate 0 measured, 0 beats 2", 0, 2, 0, 1, 0, 0, 0, 0, 10, 30, 0, 0, 40, 35, 10, 2, 0},
    {"probe step 0", 0, 1, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 40, 30, 30, 2, 0},
    {"probe step 1", 0, 2, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 40, 30, 30, 2, 3},
    {"probe step 2: only probe 1 was good", 0, 2, 3, 1, 1, 1, 2, 0, 50, 0, 0, 1, 40, 35, 30, 1, 0},
    {"probe step 2: nothing good, back to a single LNA", 0, 2, 3, 1, 1, 1, 2, 0, 30, 0, 0, 0, 40, 10, 30, 2, 1},
    {"pending without a good alternate", 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 40, 30, 10, 1, 2},
    {"group 3: an alternate 3 below is good enough", 3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 37, 10, 2, 1},
};

class LnaDecisionTest : public LnaCombTest, public ::testing::WithParamInterface<DecisionCase> {};

// In the row "alternate 0 measured, 3 best", the frames give code 0 an RSSI of 20, while codes 2
// and 3 are remembered at 30 and 45. Main 1 stays and 3 becomes the alternate. In the group 3 row,
// 37 against 40 is within the margin of 3, so main and alternate swap although the alternate had
// just 10 % of the frames.
TEST_P(LnaDecisionTest, DecisionAndProbeSteps)
{
    const DecisionCase& c = GetParam();
    up(c.group, c.cm, c.ca);
    // With the counter at 0 no new cycle can begin, so the outcome depends on the row's own probe
    // state.
    comb->eval_count = 0;
    comb->scan_on = c.scan_on;
    comb->scan_pending = c.scan_pending;
    comb->alt_good = c.alt_good;
    comb->probe_step = c.probe_step;
    comb->probe_main_conf = 2, comb->probe1_conf = 0, comb->probe2_conf = 3;
    comb->probe1_ok = c.probe1_ok;
    comb->probe1_rssi = 30;
    comb->rssi_conf0 = c.conf0, comb->rssi_conf1 = c.conf1, comb->rssi_conf2 = c.conf2, comb->rssi_conf3 = c.conf3;
    comb->last_switch_ms = (uint32_t)os_get_timestamp_ms();
    // The rows that probe with a good alternate use 30 %. At frame 256 all 153 alternate frames
    // have been seen, a share of 59 %, so the run goes on to 512 and evaluates once.
    frames(512, c.main, c.alt, c.alt_pct);
    ASSERT_EQ(1u, evaluations());
    EXPECT_EQ(c.next_main, last().main_lna_conf) << c.what;
    EXPECT_EQ(c.next_alt, last().alt_lna_conf) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, LnaDecisionTest, ::testing::ValuesIn(kDecisions));

// The bias depends on group and pair, and for some pairs also on the alternate's share: group 1
// with (1,0) gives 0x3F at 31 %, but 1 at 30 % or while scanning. The override of 5 is taken in
// group 2, even for equal codes, and ignored in groups 0 and 1.
TEST_F(LnaCombTest, BiasByGroupAndPairAndTheOverrideOfGroupsTwoAndThree)
{
    up();
    struct BiasCase {
        uint8_t group, main, alt, scan_on, override_bias;
        int32_t alt_ratio;
        uint8_t bias;
    };
    const BiasCase cases[] = {
        {0, 1, 2, 0, 0, 0, 2},       {3, 0, 2, 0, 0, 0, 0x39},    {2, 1, 2, 0, 5, 0, 5},
        {2, 1, 1, 0, 5, 0, 5},       {1, 1, 2, 0, 5, 0, 1},       {0, 0, 1, 0, 5, 0, 0x3B},
        {1, 1, 0, 0, 0, 31, 0x3F},   {1, 1, 0, 0, 0, 30, 1},      {1, 1, 0, 1, 0, 31, 1},
        {2, 2, 0, 0, 0, 31, 1},      {2, 2, 0, 0, 0, 30, 2},      {2, 2, 3, 1, 0, 31, 2},
        {3, 3, 1, 0, 0, 0, 6},       {0, 2, 1, 0, 0, 0, 0},
    };
    for (const BiasCase& c : cases) {
        kel_ant_comb_config conf{};
        conf.main_lna_conf = c.main;
        conf.alt_lna_conf = c.alt;
        // 0x2A is none of the expected table values, so finding it afterwards proves the bias was
        // left alone.
        conf.fast_div_bias = 0x2A;
        conf.main_flag = conf.alt_flag = 1;
        comb->scan_on = c.scan_on;
        comb->bias_override = c.override_bias;
        kel_ant_comb_set_bias(comb, c.alt_ratio, 30, c.group, &conf);
        const std::string what = "group " + std::to_string(c.group) + " (" + std::to_string(c.main) + "," +
                                 std::to_string(c.alt) + ")";
        EXPECT_EQ(c.bias, conf.fast_div_bias) << what;
        // Both flags start at 1. A pair of two different codes clears them in groups 1 to 3; group
        // 0, and a pair of equal codes, leave them set.
        const bool in_table = c.main != c.alt;
        EXPECT_EQ(in_table && c.group >= 1 ? 0 : 1, conf.main_flag) << what;
        EXPECT_EQ(in_table && c.group >= 1 ? 0 : 1, conf.alt_flag) << what;
    }
    kel_ant_comb_config same{};
    same.main_lna_conf = same.alt_lna_conf = 2;
    same.fast_div_bias = 0x2A;
    comb->bias_override = 0;
    kel_ant_comb_set_bias(comb, 0, 30, 3, &same);
    EXPECT_EQ(0x2A, same.fast_div_bias) << "a pair not in the table keeps the bias read";
}

// For groups 0 to 2 the expected rssi_margin of 0 equals the zeroed start value, so it is the
// lna_margin of -1 that shows the function wrote its result.
TEST(LnaCombMargins, MarginsByGroup)
{
    const int8_t expect[4][2] = {{0, -1}, {0, -1}, {0, -1}, {-9, 3}};
    for (uint8_t group = 0; group < 4; group++) {
        kel_ant_comb_config conf{};
        conf.conf_group = group;
        kel_ant_comb_set_margins(&conf);
        EXPECT_EQ(expect[group][0], conf.rssi_margin) << (int)group;
        EXPECT_EQ(expect[group][1], conf.lna_margin) << (int)group;
    }
}

// For pairs of single LNAs the alternate passes within a margin of the main, whatever its share.
// Against a main of 40, group 1 with (1,2) accepts 35 but not 34, and group 2 with (2,1) accepts
// 38 but not 37. Group 3 accepts 37 for (1,2), but wants 43 for (2,1).
TEST(LnaCombAltCheck, ByGroup)
{
    // group, ratio, cm, ca, alt, main -> answer (threshold 30, low 3)
    struct C {
        uint8_t group;
        int32_t ratio;
        uint8_t cm, ca;
        int32_t alt, main;
        uint32_t answer;
    };
    // The rows with ratio 31 or 30 show the share rule: it must exceed the threshold of 30. Group
    // 0 looks at nothing else, so an RSSI of 0 passes at 31 and 99 fails at 30. Group 1 with (0,3)
    // also needs an alternate RSSI above the low limit; 3 fails even against a main of 2.
    const C cases[] = {
        {1, 0, 1, 2, 35, 40, 1}, {1, 0, 1, 2, 34, 40, 0}, {2, 0, 2, 1, 38, 40, 1}, {2, 0, 2, 1, 37, 40, 0},
        {3, 0, 1, 2, 37, 40, 1}, {3, 0, 1, 2, 36, 40, 0}, {3, 0, 2, 1, 43, 40, 1}, {3, 0, 2, 1, 42, 40, 0},
        {1, 31, 0, 3, 20, 40, 1}, {1, 31, 0, 3, 2, 40, 0}, {0, 31, 1, 2, 0, 40, 1}, {0, 30, 1, 2, 99, 40, 0},
        {1, 31, 0, 3, 3, 2, 0},
    };
    for (const C& c : cases)
        EXPECT_EQ(c.answer, kel_ant_comb_alt_check(c.group, c.ratio, 30, c.cm, c.ca, c.alt, c.main, 3))
            << (int)c.group << " " << c.ratio << " (" << (int)c.cm << "," << (int)c.ca << ") " << c.alt << "/" << c.main;
}

/* ---- slow antenna diversity ------------------------------------------------------------------------- */

std::vector<std::string>* g_texts = nullptr;
// The hook is a plain function pointer and can't capture the fixture, so it reaches the running
// test's list through g_texts, which is null between tests.
int keep_text(kel_dev*, const char* text, uint32_t)
{
    if (g_texts)
        g_texts->push_back(text);
    return 0;
}

const uint8_t kBss[6] = {0x02, 0xB5, 0, 0, 0, 1};

class SlowAntDivTest : public LmacTest {
protected:
    // The packet-log hook table is global. The fixture saves the old pointer and puts it back in
    // TearDown, since hooks_ and texts die with the fixture and must not stay reachable.
    void SetUp() override
    {
        LmacTest::SetUp();
        saved_ = kel_pktlog_hook_table;
        hooks_.pktlog_log_text = keep_text;
        kel_pktlog_hook_table = &hooks_;
        g_texts = &texts;
    }
    void TearDown() override
    {
        kel_pktlog_hook_table = saved_;
        g_texts = nullptr;
        LmacTest::TearDown();
    }
    // The settings must be written before attach_ok(). A beacon is weak below RSSI 20, a
    // configuration is kept at least 100 ms, and a new one gets 50 ms to settle. Clearing the
    // records last hides whatever attach and start did themselves.
    void up(uint8_t default_cfg = 1)
    {
        config_.slow_antdiv_enable = 1;
        config_.slow_antdiv_threshold = 20;
        config_.slow_antdiv_min_dwell_ms = 100;
        config_.slow_antdiv_settle_ms = 50;
        hal_config_.kc_common.kc_default_antenna = default_cfg;
        attach_ok();
        d = &sc->sc_antdiv;
        kel_slow_ant_div_start(d, 3, kBss);
        hal_state().calls.clear();
        texts.clear();
    }
    // Time reaches the algorithm through the TSF, which counts microseconds, hence the factor
    // 1000. Byte 0 of the header is the frame type, 0x80 for a beacon, and the BSSID is the third
    // address, at byte 16.
    void beacon_at(uint64_t ms, int8_t c0, int8_t c1, int8_t c2, const uint8_t* bssid = kBss, uint8_t fc = 0x80)
    {
        kel_fake::hal_set_tsf(sc->sc_hal, ms * 1000);
        uint8_t h[24] = {fc};
        std::memcpy(h + 16, bssid, 6);
        kel_rx_status rs{};
        rs.rs_rssi_ctl[0] = c0, rs.rs_rssi_ctl[1] = c1, rs.rs_rssi_ctl[2] = c2;
        kel_slow_ant_div(d, h, &rs);
    }
    std::vector<uint64_t> selects() const
    {
        std::vector<uint64_t> v;
        for (const kel_fake::HalCall& c : kel_fake::hal_state(sc->sc_hal).only("select_ant_config"))
            v.push_back(c.a);
        return v;
    }
    kel_slow_antdiv* d = nullptr;
    std::vector<std::string> texts;
    kel_pktlog_hooks hooks_{};
    const kel_pktlog_hooks* saved_ = nullptr;
};

// At 150 ms the dwell of 100 ms is over and the weakest chain is at 5, under 20, so the RSSIs are
// kept for configuration 0 and configuration 1 is tried. At 200 ms the second set arrives and the
// chains are compared: chain 0 differs most, 10 against 5, and prefers configuration 0.
TEST_F(SlowAntDivTest, WeakBeaconsAfterTheDwellWalkTheConfigurationsAndTheStandoutChainDecides)
{
    up();
    EXPECT_EQ(2, d->antdiv_num_antcfg) << "more than one configuration: two";
    beacon_at(50, 10, 15, 5);
    EXPECT_TRUE(selects().empty()) << "inside the minimum dwell";
    beacon_at(150, 10, 15, 5);
    EXPECT_EQ((std::vector<uint64_t>{1}), selects());
    EXPECT_EQ(KEL_ANTDIV_SCAN, d->antdiv_state);
    EXPECT_EQ(1, d->cur_antcfg);
    EXPECT_EQ(0, d->best_antcfg);
    // Values of 30 would change the outcome if they were used. The log below shows 5, 14 and 6 for
    // configuration 1, so beacons during settling leave no trace.
    beacon_at(170, 30, 30, 30);
    beacon_at(199, 5, 14, 6);
    EXPECT_EQ(1u, selects().size()) << "inside the settle time";
    // The switch was at 150 ms, so 200 ms is exactly the settle time, and that already counts as
    // settled.
    beacon_at(200, 5, 14, 6);
    // Chain 0 spreads 5, chain 1 1, chain 2 1: chain 0's best, configuration 0.
    EXPECT_EQ((std::vector<uint64_t>{1, 0}), selects());
    EXPECT_EQ(0, d->cur_antcfg);
    EXPECT_EQ(0, d->best_antcfg);
    EXPECT_EQ(KEL_ANTDIV_IDLE, d->antdiv_state);
    EXPECT_EQ((std::vector<std::string>{"SlowAntDiv: select_antcfg = 1\n",
                                        "SlowAntDiv: best cfg (chain0) = 0 (cfg0:10, cfg1:5, sdev:5)\n",
                                        "SlowAntDiv: best cfg (chain1) = 0 (cfg0:15, cfg1:14, sdev:1)\n",
                                        "SlowAntDiv: best cfg (chain2) = 1 (cfg0:5, cfg1:6, sdev:1)\n",
                                        "SlowAntDiv: select best cfg = 0\n"}),
              texts);
}

// Chains 0 and 1 both differ by 10 but prefer opposite configurations, 1 and 0. The tie goes to
// chain 0, and its choice is already selected, so no second select is issued.
TEST_F(SlowAntDivTest, EqualSpreadsLeaveItToChainZero)
{
    up();
    beacon_at(150, 10, 20, 15);
    beacon_at(200, 20, 10, 15);
    EXPECT_EQ((std::vector<uint64_t>{1}), selects()) << "chain 0 names configuration 1, already in use";
    EXPECT_EQ(1, d->cur_antcfg);
    EXPECT_EQ(KEL_ANTDIV_IDLE, d->antdiv_state);
}

TEST_F(SlowAntDivTest, TheMinimumSkipsAMissingChainOneButNotAMissingChainZero)
{
    up();
    beacon_at(150, 25, -128, -128);
    EXPECT_TRUE(selects().empty());
    beacon_at(160, 25, 19, -128);
    EXPECT_EQ(1u, selects().size()) << "chain 1's 19 is under the trigger";
    // The first half left a scan running, so the second starts with a newly attached device.
    free_dev();
    up();
    beacon_at(150, -128, 30, 30);
    EXPECT_EQ(1u, selects().size()) << "chain 0's -128 counts";
}

// After the refusal at 150 ms the state is still idle, and the beacon at 162 ms tries again at
// once. A refused select therefore does not start a new dwell of 100 ms.
TEST_F(SlowAntDivTest, ARefusedSelectChangesNothingAndOtherBssesAreIgnored)
{
    up();
    hal_chip().select_answer = 1;
    beacon_at(150, 5, 5, 5);
    EXPECT_EQ(1u, selects().size());
    EXPECT_EQ(KEL_ANTDIV_IDLE, d->antdiv_state);
    EXPECT_EQ(0, d->cur_antcfg);
    EXPECT_TRUE(texts.empty());
    hal_chip().select_answer = 0;
    const uint8_t other[6] = {0x02, 0xB5, 0, 0, 0, 2};
    beacon_at(160, 5, 5, 5, other);
    beacon_at(161, 5, 5, 5, kBss, 0x50);
    EXPECT_EQ(1u, selects().size()) << "another BSS's beacon and a probe response";
    beacon_at(162, 5, 5, 5);
    EXPECT_EQ(2u, selects().size()) << "tried again with the next beacon";
}

// The two operations act contrary to their names, as the notes on the calls say: antdiv_resume
// suspends and antdiv_pause resumes.
TEST_F(SlowAntDivTest, SuspendSelectsTheDefaultAndResumeClearsIt)
{
    up(1);
    EXPECT_EQ(1, d->def_antcfg);
    sc->sc_ops.antdiv_resume(sc);   // slot 251 suspends
    EXPECT_EQ((std::vector<uint64_t>{1}), selects());
    EXPECT_EQ(1, d->suspended);
    EXPECT_EQ(1, d->cur_antcfg);
    // 500 ms is well past the dwell and the RSSI is weak, so the suspended flag is what holds the
    // select back.
    beacon_at(500, 5, 5, 5);
    EXPECT_EQ(1u, selects().size()) << "suspended";
    sc->sc_ops.antdiv_pause(sc);    // slot 252 resumes
    EXPECT_EQ(0, d->suspended);
    EXPECT_EQ((std::vector<uint64_t>{1, 1}), selects()) << "back home, the configuration held goes in force again";
    kel_slow_ant_div_stop(d);
    sc->sc_ops.antdiv_resume(sc);
    EXPECT_EQ(2u, selects().size()) << "not running: nothing";
    EXPECT_EQ(0, d->suspended);
    // Set by hand, because the suspend call on a stopped record left the flag at 0.
    d->suspended = 1;
    sc->sc_ops.antdiv_pause(sc);
    EXPECT_EQ(0, d->suspended) << "resume clears it in any case";
    EXPECT_EQ(2u, selects().size()) << "and selects nothing when not running";
}

TEST_F(SlowAntDivTest, ADefaultConfigurationAboveOneCountsAsZero)
{
    up(2);
    EXPECT_EQ(0, d->def_antcfg);
}

}  // namespace
}  // namespace lmac_test
