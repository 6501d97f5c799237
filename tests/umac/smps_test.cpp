// Dynamic SM power save of a station vap: the sampling on the activity
// timer, the decision's thresholds and hysteresis, the HT action frame that
// announces it, the radio's chains and the CTS once it is delivered, a
// failed announcement, and a switch or radio that does not allow it.
#include <vector>

#include "tests/umac/power_fixture.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/node/ieee80211_node.h"
#include "umac/power/ieee80211_power_smps.h"

namespace umac_test {
namespace {

// Drives the dynamic SM power save of a station vap over a fake radio and checks what it sends and
// what it tells the chains. A sample of transmitted bytes, taken on the timer or forced by feed(),
// may start an announcement; the completion of that action frame then settles the state, and on
// success the chain update and the CTS follow. The hooks put on the radio report through
// file-level globals, which SetUp points at the running fixture. A test calls up() before it feeds
// samples or raises vap events, since up() creates the vap and finds its smps object.
constexpr uint8_t kRssiThreshold = 30;
constexpr uint8_t kDataThreshold = 10;   // Mbit/s
// Bytes in one 100 ms interval for a throughput in Mbit/s.
constexpr uint32_t bytes_for(uint32_t mbps) { return mbps * 100 * 125; }

struct ChainUpdate {
    ieee80211_node* node;
    int smps_off;
    int dyn;
    int ratechg;
};
// The radio hooks are lambdas that capture nothing, so they reach the running fixture's updates_
// through this pointer. It is valid between SetUp and TearDown.
std::vector<ChainUpdate>* g_updates = nullptr;
int8_t g_rssi = 50;

class Smps : public PowerTest {
protected:
    void SetUp() override
    {
        PowerTest::SetUp();
        g_updates = &updates_;
        g_rssi = 50;
    }
    void TearDown() override
    {
        g_updates = nullptr;
        PowerTest::TearDown();
    }
    // The radio (switch, HT capability's SM power-save field) and a ready
    // station vap whose BSS node is HT.
    void up(uint8_t dynamic = 1, uint16_t smps_field = 1)
    {
        config.rp_ps_param_g = dynamic;
        config.rp_roam_threshold_a = kRssiThreshold;
        config.rp_roam_threshold_b = kDataThreshold;
        attach_radio();
        // Replaces just bits 2-3 of the capability word: field 1 gives 0x0004 there, field 3 gives
        // 0x000C, and the other bits stay as the radio set them.
        ic()->ic_htcap = (uint16_t)((ic()->ic_htcap & ~0x000C) | (smps_field << 2));
        ic()->ic_sm_pwrsave_update = [](ieee80211_node* ni, int off, int dyn, int ratechg) {
            g_updates->push_back({ni, off, dyn, ratechg});
        };
        ic()->ic_get_noderssi = [](ieee80211_node*, uint8_t, uint8_t) { return g_rssi; };
        station();
        // The HT flag has to be on the BSS node before sampling starts; without it the first tick
        // stops the timer, as ANonHtBssNodeStopsTheSampling shows.
        bss_->ni_flags |= IEEE80211_NODE_HT;
        smps_ = vap_->iv_pwrsave_smps;
        ASSERT_NE(nullptr, smps_);
    }
    // Sampling without the timer: running, and one check per sample.
    void feed(uint32_t mbps, int samples)
    {
        // Set by hand because no vap-up event has started the sampling in the tests that call only
        // feed().
        smps_->ips_running = 1;
        for (int i = 0; i < samples; i++) {
            // Assigned rather than added, so each check sees exactly one interval's bytes: 10
            // Mbit/s is 10 * 100 * 125 = 125000.
            vap_->iv_tx_bytes = bytes_for(mbps);
            EXPECT_EQ(1, ieee80211_pwrsave_smps_check(smps_));
        }
    }
    // The HT SM power-save actions sent: their control bytes.
    std::vector<uint8_t> actions()
    {
        std::vector<uint8_t> out;
        for (const auto& m : fake().mgt_frames)
            if (m.bytes.size() >= 27 && m.bytes[0] == 0xD0 && m.bytes[24] == 7 && m.bytes[25] == 1) {
                EXPECT_NE(0u, m.flags & IEEE80211_WBUF_ACTION) << "its completion is delivered";
                out.push_back(m.bytes[26]);
            }
        return out;
    }
    // Counts CTS frames (first byte 0xC4) and checks that each carries the BSS node's address as
    // receiver, at offset 4 after frame control and duration.
    int ctses()
    {
        int n = 0;
        for (const auto& m : fake().mgt_frames)
            if (!m.bytes.empty() && m.bytes[0] == 0xC4) {
                EXPECT_EQ(0, memcmp(m.bytes.data() + 4, bss_->ni_macaddr, 6));
                EXPECT_NE(0u, m.flags & IEEE80211_WBUF_CTS_OPTION);
                n++;
            }
        return n;
    }
    bool active() { return (vap_->iv_state_flags & IEEE80211_VAP_SMPS) != 0; }

    ieee80211_pwrsave_smps* smps_ = nullptr;
    std::vector<ChainUpdate> updates_;
};

TEST_F(Smps, AnIdleLinkAnnouncesItOnTheTimerAndOnceDeliveredDropsToOneChainAndSendsACts)
{
    up();
    // Must be set before the first tick: the completion then arrives within the send, so the state
    // is already ON when run() returns instead of waiting in ANNOUNCING.
    fake().complete_mgt = true;   // every frame completes at once, delivered
    kel_fake::vap_event(vap_, 0);
    run(99);
    EXPECT_TRUE(actions().empty()) << "one interval first";
    run(2);
    EXPECT_EQ((std::vector<uint8_t>{0x03}), actions()) << "enable 1, dynamic";
    EXPECT_EQ(IEEE80211_SMPS_ON, smps_->ips_state);
    ASSERT_EQ(1u, updates_.size());
    EXPECT_EQ(bss_, updates_[0].node);
    EXPECT_EQ(0, updates_[0].smps_off) << "one chain";
    EXPECT_EQ(1, updates_[0].dyn);
    EXPECT_EQ(1, updates_[0].ratechg);
    EXPECT_EQ(1, ctses());
    EXPECT_TRUE(active());
    // An empty mask means the completion handler is no longer registered, so completions of later
    // frames do not reach the state machine through it.
    EXPECT_EQ(0u, kel_fake::txrx_mask(vap_, ieee80211_pwrsave_smps_txrx_event_handler, smps_))
        << "the handler gone";
    run(1000);
    EXPECT_EQ(1u, actions().size()) << "no announcement again while in force";
    // Heavy traffic ends it: all chains back and the end announced.
    for (int i = 0; i < 5; i++) {
        // Each run(100) covers one interval, so each assignment becomes one sample of 30 Mbit/s.
        // Five of them replace all the idle samples, which brings the average to 30, well past the
        // 14 at which the ON state still holds.
        vap_->iv_tx_bytes = bytes_for(kDataThreshold + 20);
        run(100);
    }
    EXPECT_EQ((std::vector<uint8_t>{0x03, 0x02}), actions());
    EXPECT_EQ(IEEE80211_SMPS_OFF, smps_->ips_state);
    ASSERT_EQ(2u, updates_.size());
    EXPECT_EQ(1, updates_[1].smps_off) << "every chain";
    EXPECT_FALSE(active());
    // Event 1 takes the vap down, where event 0 brought it up. The frame count is taken after it,
    // so frames sent by the event itself would not matter.
    kel_fake::vap_event(vap_, 1);
    const size_t sent = fake().mgt_frames.size();
    run(1000);
    EXPECT_EQ(sent, fake().mgt_frames.size()) << "no sampling while down";
}

struct DecisionCase {
    const char* name;
    uint32_t start_state;   // OFF or ON (entered first)
    uint32_t mbps;          // each of five samples: the average
    int8_t rssi;
    uint32_t state;
};

class SmpsDecision : public Smps, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(SmpsDecision, TheAverageOfFiveSamplesAgainstTheThresholds)
{
    const DecisionCase& c = GetParam();
    up();
    fake().complete_mgt = true;
    // ON is reached the real way, through an idle sample and a delivered announcement, so the
    // handler and flags are as they would be in use.
    if (c.start_state == IEEE80211_SMPS_ON) {
        feed(0, 1);
        ASSERT_EQ(IEEE80211_SMPS_ON, smps_->ips_state);
    }
    // Drops the update made by entering ON; the count at the end then covers only the decision
    // under test.
    updates_.clear();
    g_rssi = c.rssi;
    // The last four samples had the same throughput: the fifth makes the average.
    for (uint16_t& sample : smps_->ips_samples)
        sample = (uint16_t)c.mbps;
    // Without the overwritten history a single sample would be diluted: after idle samples, 15
    // Mbit/s would average to 3. With all five equal, the average is exactly c.mbps.
    feed(c.mbps, 1);
    EXPECT_EQ(c.state, smps_->ips_state);
    EXPECT_EQ(c.state != c.start_state ? 1u : 0u, updates_.size());
}

// Each row sits on or next to a limit. From OFF, entering takes an average below 10 with RSSI
// above 30 (9 and 31), or no traffic at all, even at RSSI 5. From ON, 14 still holds and 15
// leaves, a margin that keeps a link near 10 from flapping; RSSI 29 leaves even at 10 Mbit/s.
INSTANTIATE_TEST_SUITE_P(
    Table, SmpsDecision,
    ::testing::Values(DecisionCase{"belowStrongEnters", IEEE80211_SMPS_OFF, 9, 31, IEEE80211_SMPS_ON},
                      DecisionCase{"atThresholdStaysOff", IEEE80211_SMPS_OFF, 10, 31, IEEE80211_SMPS_OFF},
                      DecisionCase{"rssiAtThresholdStaysOff", IEEE80211_SMPS_OFF, 9, 30, IEEE80211_SMPS_OFF},
                      DecisionCase{"noTrafficWeakEnters", IEEE80211_SMPS_OFF, 0, 5, IEEE80211_SMPS_ON},
                      DecisionCase{"atThresholdStaysOn", IEEE80211_SMPS_ON, 10, 31, IEEE80211_SMPS_ON},
                      DecisionCase{"hysteresisStaysOn", IEEE80211_SMPS_ON, 14, 31, IEEE80211_SMPS_ON},
                      DecisionCase{"aboveHysteresisLeaves", IEEE80211_SMPS_ON, 15, 31, IEEE80211_SMPS_OFF},
                      DecisionCase{"weakLeaves", IEEE80211_SMPS_ON, 10, 29, IEEE80211_SMPS_OFF}),
    [](const ::testing::TestParamInfo<DecisionCase>& i) { return std::string(i.param.name); });

TEST_F(Smps, AFailedAnnouncementReturnsToOffWithoutTouchingTheChains)
{
    up();
    fake().complete_mgt = true;
    // The frame still completes at once, but with a failure status, so the state goes through
    // ANNOUNCING back to OFF within one feed().
    fake().tx_mgt_status = 1;
    feed(0, 1);
    EXPECT_EQ((std::vector<uint8_t>{0x03}), actions());
    EXPECT_EQ(IEEE80211_SMPS_OFF, smps_->ips_state);
    EXPECT_TRUE(updates_.empty()) << "no ic_sm_pwrsave_update";
    EXPECT_FALSE(active());
    EXPECT_EQ(0, ctses());
    EXPECT_EQ(0u, kel_fake::txrx_mask(vap_, ieee80211_pwrsave_smps_txrx_event_handler, smps_));
    // Tried again at the next sample; in force, a failed frame repeats the end.
    fake().tx_mgt_status = 0;
    feed(0, 1);
    ASSERT_EQ(IEEE80211_SMPS_ON, smps_->ips_state);
    // Reports a failure while already ON. That sends the end frame (0x02) once more but does not
    // move the state, unlike a failure during ANNOUNCING.
    ieee80211_pwrsave_smps_set_state(smps_, IEEE80211_SMPS_FAILED);
    EXPECT_EQ((std::vector<uint8_t>{0x03, 0x03, 0x02}), actions());
    EXPECT_EQ(IEEE80211_SMPS_ON, smps_->ips_state) << "state unchanged";
}

TEST_F(Smps, OnlyAnActionFramesCompletionEndsTheAnnouncement)
{
    up();
    // complete_mgt is left unset, so the announcement stays pending and the test can deliver
    // completions by hand.
    feed(0, 1);
    ASSERT_EQ(IEEE80211_SMPS_ANNOUNCING, smps_->ips_state);
    const uint8_t data_header[24] = {0x08, 0x01};
    ieee80211_txrx_event ev{IEEE80211_VAP_OUTPUT_EVENT_COMPLETE, data_header, 0};
    ieee80211_vap_txrx_deliver_event(vap_, &ev);
    EXPECT_EQ(IEEE80211_SMPS_ANNOUNCING, smps_->ips_state) << "a data frame's completion";
    const uint8_t action_header[24] = {0xD0};
    // Same event with only the header changed from data (0x08) to action (0xD0): the handler tells
    // the frames apart by their frame control byte.
    ev.frame = action_header;
    ieee80211_vap_txrx_deliver_event(vap_, &ev);
    EXPECT_EQ(IEEE80211_SMPS_ON, smps_->ips_state);
}

struct NeverCase {
    const char* name;
    uint8_t dynamic;
    uint16_t smps_field;   // the radio's HT capability bits 2-3
};

class SmpsNever : public Smps, public ::testing::WithParamInterface<NeverCase> {};

TEST_P(SmpsNever, NoSampleEverChangesTheState)
{
    const NeverCase& c = GetParam();
    up(c.dynamic, c.smps_field);
    fake().complete_mgt = true;
    EXPECT_EQ(0, ieee80211_pwrsave_smps_is_enabled(vap_));
    kel_fake::vap_event(vap_, 0);
    run(1000);
    // The timer run alone could pass just because sampling never started. feed() forces the
    // checks, and the idle samples would enter ON on the first one if the switch and radio allowed
    // it.
    feed(0, 5);
    EXPECT_TRUE(actions().empty());
    EXPECT_EQ(IEEE80211_SMPS_OFF, smps_->ips_state);
    EXPECT_TRUE(updates_.empty());
}

// Each row blocks one thing: the first has the switch off on a dynamic-capable radio, the other
// two have it on with a field other than 1.
INSTANTIATE_TEST_SUITE_P(Table, SmpsNever,
                         ::testing::Values(NeverCase{"switchOff", 0, 1}, NeverCase{"staticRadio", 1, 0},
                                           NeverCase{"disabledRadio", 1, 3}),
                         [](const ::testing::TestParamInfo<NeverCase>& i) { return std::string(i.param.name); });

TEST_F(Smps, ANonHtBssNodeStopsTheSampling)
{
    up();
    // Cleared after up(), which sets it, and before the vap-up event, so the first tick already
    // finds a node without HT.
    bss_->ni_flags &= ~(uint32_t)IEEE80211_NODE_HT;
    kel_fake::vap_event(vap_, 0);
    run(1000);
    EXPECT_TRUE(actions().empty());
    bss_->ni_flags |= IEEE80211_NODE_HT;
    run(1000);
    EXPECT_TRUE(actions().empty()) << "the timer stays stopped until the next vap up";
    // A down and up cycle restarts the timer. The 101 ms after it hold one tick, hence a single
    // announcement.
    kel_fake::vap_event(vap_, 1);
    kel_fake::vap_event(vap_, 0);
    run(101);
    EXPECT_EQ(1u, actions().size());
}

TEST_F(Smps, OnTheSecondTsfTheTimerIsATsfTimer)
{
    config.rp_ps_param_g = 1;
    // Done without up(), which attaches the radio with the default argument and so would not give
    // it the second TSF.
    attach_radio(true);
    ic()->ic_htcap = (uint16_t)((ic()->ic_htcap & ~0x000C) | (1 << 2));
    station();
    ASSERT_NE(nullptr, vap_->iv_pwrsave_smps);
    EXPECT_EQ(nullptr, vap_->iv_pwrsave_smps->ips_timer);
    EXPECT_NE(nullptr, vap_->iv_pwrsave_smps->ips_tsf_timer);
}

}  // namespace
}  // namespace umac_test
