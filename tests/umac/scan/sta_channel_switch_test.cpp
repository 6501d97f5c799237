// A station's channel switch announced in an action frame, its completion
// (through the scripted resource manager), and the TSF offset kept from the
// BSS's beacons.
#include <string>
#include <vector>

#include "kdl/os/win_nwf/wbuf.h"
#include "tests/fakes/fake_resmgr.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/fakes/fake_umac_services.h"
#include "tests/umac/scan/scan_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/frame/ieee80211_beacon_rx.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/resmgr/ieee80211_resmgr.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;
// The 0x02 in the first octet marks a locally administered unicast address. The joined scan entry
// and the hand-built beacon both use it, so the beacon counts as the BSS's own.
const uint8_t kAp[6] = {0x02, 0xA0, 0x00, 0x00, 0x00, 0x01};
// Expected where an announcement is turned down before any request is made: the channel already in
// use, an unknown channel, or a switch still running. The literal doesn't fit a signed 32-bit
// value, so the cast makes it negative.
constexpr int32_t kInvalid = (int32_t)0xC000000D;
// As the resource manager's answer this means the switch was taken and finishes later. The element
// parser then returns 0 to its caller, not this value.
constexpr int32_t kPending = 0x3FDCDFFF;

struct Switches {
    std::vector<uint32_t> ms;
};
// The context pointer handed back to the lambda is the Switches registered in SetUp, so each
// indication appends its delay in order. The other handlers stay null through the value
// initialisation.
const ieee80211_mlme_handler_table kSwitchRecorder = [] {
    ieee80211_mlme_handler_table t{};
    t.mlme_channel_switch_indication = [](void* c, uint32_t ms, wlan_if_t) { ((Switches*)c)->ms.push_back(ms); };
    return t;
}();

class StaSwitch : public ScanTest {
protected:
    void SetUp() override
    {
        ScanTest::SetUp();
        ch6 = ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11G);
        ch11 = ieee80211_chan_lookup_ieee_mode(ic(), 11, IEEE80211_MODE_11G);
        ASSERT_TRUE(ch6 && ch11);
        entry = kel_fake::make_scan_entry(kAp, ch6, {'k', 'e', 'l'});
        kel_fake::add_element(entry, 1, {0x82, 0x84, 0x8B, 0x96});
        ASSERT_EQ(0, wlan_join_bss_from_scan(vap_, entry.get()));
        // Read after the join, so that ni is the node of the BSS just joined.
        ni = vap_->iv_bss;
        // Association id 1 with the two top bits set, as the field is carried in frames.
        ni->ni_associd = 0xC001;
        // In TUs of 1024 us. The expected delays depend on it: a count of 10 gives 10 x 100 x
        // 1.024 = 1024 ms.
        ni->ni_intval = 100;
        // All three start on channel 6, which makes channel 11 a real change and channel 6 the
        // "SameChannel" case.
        ic()->ic_curchan = vap_->iv_bsschan = ni->ni_chan = ch6;
        // The MLME's indications reach only listed nodes.
        ASSERT_EQ(0, ieee80211_vap_register_mlme_events(vap_, &switches, &kSwitchRecorder));
    }
    void TearDown() override
    {
        // Takes the same handler and context pointers as the registration, and runs before the
        // base teardown while vap_ is still usable.
        ieee80211_vap_unregister_mlme_events(vap_, &switches, &kSwitchRecorder);
        ScanTest::TearDown();
    }
    kel_fake::FakeResmgr& rm() { return kel_fake::resmgr_fake(); }

    ieee80211_chan* ch6 = nullptr;
    ieee80211_chan* ch11 = nullptr;
    ieee80211_node* ni = nullptr;
    kel_fake::FakeScanEntry entry;
    Switches switches;
};

struct ActionCase {
    const char* name;
    Bytes body;          // category and action first
    int32_t answer;      // the resource manager's
    int32_t result;
    bool requested;      // a switch was asked for
    int count;           // the node's switch count afterwards
};

// GoogleTest finds this by argument lookup and prints the case name in failures instead of a raw
// byte dump.
void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

class StaSwitchAction : public StaSwitch, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(StaSwitchAction, UsableElementsAskForTheSwitch)
{
    const ActionCase& c = GetParam();
    rm().chanswitch_answer = c.answer;
    // Cleared first, so a count of 0 afterwards shows that the announcement stored nothing.
    ni->ni_csa_count = 0;
    EXPECT_EQ(c.result, ieee80211_process_csa_ecsa_ie(ni, c.body.data(), (uint32_t)c.body.size()));
    // Fatal on mismatch, because the next check indexes the first request.
    ASSERT_EQ(c.requested ? 1u : 0u, rm().chanswitch_requests.size());
    if (c.requested) {
        EXPECT_EQ(ch11, rm().chanswitch_requests[0]);
    }
    // The count is kept once a request is made, even a refused one ("Refused" ends at 5).
    // "SameChannel" carries 5 too but leaves 0.
    EXPECT_EQ(c.count, ni->ni_csa_count);
    // Taken by the resource manager: running until its completion; done or
    // refused: never left running.
    EXPECT_EQ(c.requested && c.answer == kPending ? 1 : 0, ic()->ic_csa_running);
}

// After category and action come element id, length and payload. "CsaTaken" reads as element 37, 3
// bytes: mode 1, channel 11, count 5. Element 60 adds an operating class (81) before the channel.
// An element one byte short is passed over with result 0, whereas a well-formed one naming a bad
// channel gives kInvalid. The names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaSwitchAction,
    ::testing::Values(ActionCase{"CsaTaken", {0, 4, 37, 3, 1, 11, 5}, kPending, 0, true, 5},
                      ActionCase{"EcsaTaken", {4, 4, 60, 4, 1, 81, 11, 7}, kPending, 0, true, 7},
                      ActionCase{"CsaTooShort", {0, 4, 37, 2, 1, 11}, kPending, 0, false, 0},
                      ActionCase{"EcsaTooShort", {4, 4, 60, 3, 1, 81, 11}, kPending, 0, false, 0},
                      ActionCase{"NoElement", {0, 4, 221, 3, 1, 2, 3}, kPending, 0, false, 0},
                      ActionCase{"SameChannel", {0, 4, 37, 3, 1, 6, 5}, kPending, kInvalid, false, 0},
                      ActionCase{"UnknownChannel", {0, 4, 37, 3, 1, 200, 5}, kPending, kInvalid, false, 0},
                      ActionCase{"Refused", {0, 4, 37, 3, 1, 11, 5}, -5, -5, true, 5},
                      ActionCase{"SwitchedAtOnce", {0, 4, 37, 3, 1, 11, 5}, 0, 0, true, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StaSwitch, SwitchedAtOnceMovesTheBssChannel)
{
    // With 0 the move happens inside the processing call; no separate completion is delivered
    // here.
    rm().chanswitch_answer = 0;
    const Bytes csa = {0, 4, 37, 3, 1, 11, 5};
    EXPECT_EQ(0, ieee80211_process_csa_ecsa_ie(ni, csa.data(), (uint32_t)csa.size()));
    EXPECT_EQ(ch11, vap_->iv_bsschan);
    EXPECT_EQ(ch11, ic()->ic_curchan);
    EXPECT_TRUE(ch6->ic_flagext & 0x20) << "the old current channel is marked";
}

TEST_F(StaSwitch, SecondAnnouncementWhileRunningAsksNothing)
{
    const Bytes csa = {0, 4, 37, 3, 1, 11, 5};
    EXPECT_EQ(0, ieee80211_process_csa_ecsa_ie(ni, csa.data(), (uint32_t)csa.size()));
    // The same bytes that were accepted a moment ago are now rejected, and the request list stays
    // at one.
    EXPECT_EQ(kInvalid, ieee80211_process_csa_ecsa_ie(ni, csa.data(), (uint32_t)csa.size()));
    EXPECT_EQ(1u, rm().chanswitch_requests.size());
}

TEST_F(StaSwitch, CompletionTakesTheChannelOrReportsTheFailure)
{
    // The completion is called directly, so the test sets by hand the state a finished switch
    // would leave: the running flag and the new current channel.
    ic()->ic_csa_running = 1;
    ic()->ic_curchan = ch11;
    ieee80211_csa_complete(ni, 0);
    EXPECT_EQ(ch11, vap_->iv_bsschan);
    EXPECT_EQ(0, ic()->ic_csa_running);
    EXPECT_TRUE(switches.ms.empty()) << "a cleared channel needs no notice";

    // A radar channel not cleared yet: the MLME hears when the switch is due.
    ch6->ic_flagext |= IEEE80211_CHANEXT_DFS;
    ic()->ic_curchan = ch6;
    ni->ni_csa_count = 10;
    ic()->ic_csa_running = 1;
    ieee80211_csa_complete(ni, 0);
    EXPECT_EQ(ch6, vap_->iv_bsschan);
    ch6->ic_flagext |= IEEE80211_CHANEXT_DFS_CLEAR;
    // The same completion with the channel now marked clear adds no notice; the final list of two
    // entries proves it.
    ieee80211_csa_complete(ni, 0);
    // Channel 6 becomes an ordinary channel again before the failure step. The complement is
    // computed as int, hence the narrowing cast.
    ch6->ic_flagext &= (uint8_t)~(IEEE80211_CHANEXT_DFS | IEEE80211_CHANEXT_DFS_CLEAR);

    // Current and BSS channel differ on purpose: had the failed completion copied the current
    // channel, iv_bsschan would read 11 instead of 6.
    ic()->ic_curchan = ch11;
    ic()->ic_csa_running = 1;
    ieee80211_csa_complete(ni, 3);
    EXPECT_EQ(ch6, vap_->iv_bsschan) << "a failed switch keeps the channel";
    EXPECT_EQ(0, ic()->ic_csa_running);
    // The radar channel's notice: count 10 x 100 TU; the failure: 60000 ms.
    EXPECT_EQ((std::vector<uint32_t>{1024, 60000}), switches.ms);
}

TEST_F(StaSwitch, BeaconAnnouncementArmsTheTimerWhichAsksForTheNamedChannel)
{
    // A beacon of the BSS with spectrum management: CSA to channel 11 in 10
    // beacons of 100 TU.
    kel_fake::FakeScanEntry b = kel_fake::make_scan_entry(kAp, ch6, {'k', 'e', 'l'});
    b.capinfo = (uint16_t)(ni->ni_capinfo | 0x0100);
    // Matches the node's present value, so the beacon brings no ERP change besides the
    // announcement.
    b.erp = ni->ni_erp;
    kel_fake::add_element(b, 1, {0x82, 0x84, 0x8B, 0x96});
    // Mode 1, channel 11, count 10.
    kel_fake::add_element(b, 37, {1, 11, 10});
    // The 24-byte management header: frame control and duration (4), broadcast receiver (6),
    // transmitter and BSSID (6 each), sequence control (2). The elements must follow directly
    // after it.
    Bytes f = {0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    f.insert(f.end(), kAp, kAp + 6);
    f.insert(f.end(), kAp, kAp + 6);
    f.insert(f.end(), {0, 0});
    f.insert(f.end(), b.body.begin(), b.body.end());
    // The buffer only points into f, so f must be complete by now and outlive the receive call.
    wbuf w{};
    w.data = f.data();
    w.pktlen = (uint16_t)f.size();
    ieee80211_rx_status rs{};
    ieee80211_recv_beacon_sta(ni, &w, 0x80, &rs, b.get());
    EXPECT_EQ(ch11, vap_->iv_csa.target) << "channel 11 in the BSS channel's band";
    EXPECT_EQ(1, vap_->iv_csa.pending);
    // The two runs bracket the deadline: nothing at 1000 ms, the request by 1030 ms.
    run(1000);
    EXPECT_TRUE(rm().chanswitch_requests.empty()) << "1024 ms";
    run(30);
    ASSERT_EQ(1u, rm().chanswitch_requests.size());
    EXPECT_EQ(ch11, rm().chanswitch_requests[0]);
    EXPECT_EQ(0, vap_->iv_csa.pending);
}

/* ---- TSF offset ------------------------------------------------------------------------------------------- */

class TsfOffset : public StaSwitch {
protected:
    // A 100-byte beacon at 1 Mb/s: 608 us on the air after the preamble
    // rule, so the local TSF is the receive stamp minus 608.
    void beacon(uint64_t stamp, uint64_t rx_tstamp, uint32_t kbps = 1000)
    {
        Bytes f(100, 0);
        f[0] = 0x80;
        // The timestamp sits right after the 24-byte header, low byte first: 0x0102 puts 0x02 in
        // f[24] and 0x01 in f[25].
        for (int i = 0; i < 8; i++)
            f[24 + i] = (uint8_t)(stamp >> (8 * i));
        wbuf b{};
        b.data = f.data();
        b.pktlen = (uint16_t)f.size();
        ieee80211_rx_status rs{};
        rs.rs_ratekbps = kbps;
        rs.rs_tstamp = rx_tstamp;
        ieee80211_vap_compute_tsf_offset(vap_, &b, &rs);
    }
    // A running total, so the steps below compare against accumulated counts.
    int told() { return kel_fake::umac_calls("resmgr_vap_tsf_offset_changed"); }
};

TEST_F(TsfOffset, OffsetSignAndChangesBeyondEightyMicroseconds)
{
    vap_->iv_create_flags |= IEEE80211_P2PCLI_VAP;
    const uint64_t rx = 1000000;
    const uint64_t local = rx - 608;
    struct Step {
        int64_t delta;          // beacon stamp - local TSF
        // Magnitude only; the sign is held apart in the next field.
        uint64_t offset;
        uint32_t negative;
        int told;               // resource manager told so far
    };
    // Each step starts from the offset the previous one left, so the order matters. 1060 is stored
    // although it differs from 1000 by only 60, but the resource manager isn't told. At -1200 the
    // magnitude stays 1200, so only a comparison that includes the sign sees the change.
    const Step steps[] = {
        {50, 0, 0, 0},          // under 80: none
        {1000, 1000, 0, 1},     // a change
        {1060, 1060, 0, 1},     // within 80 of the last
        {1200, 1200, 0, 2},
        {-1200, 1200, 1, 3},    // the sign flips
        {-79, 0, 0, 4},         // back to none: 1200 + 0 > 80
        {40, 0, 0, 4},
    };
    for (const Step& s : steps) {
        // Added as signed values so that negative deltas work: 999392 - 1200 = 998192.
        beacon((uint64_t)((int64_t)local + s.delta), rx);
        EXPECT_EQ(s.offset, vap_->iv_tsf_offset.offset) << s.delta;
        EXPECT_EQ(s.negative, vap_->iv_tsf_offset.direction) << s.delta;
        EXPECT_EQ(s.told, told()) << s.delta;
    }
}

TEST_F(TsfOffset, RateZeroChangesNothing)
{
    beacon(5000, 1000000, 500);   // below 1 Mb/s
    EXPECT_EQ(0u, vap_->iv_tsf_offset.offset);
    EXPECT_EQ(0, told());
    // The same stamps at the default 1000 kb/s are reported, so the rate alone held back the first
    // beacon. The offset here is 5000 - 999392, far beyond 80.
    beacon(5000, 1000000);
    EXPECT_EQ(1, told());
}

}  // namespace
}  // namespace umac_test
