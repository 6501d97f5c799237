// The physical-link machine as the Bluetooth host and the AMP port see it:
// the HCI events a link ends with, the requests it makes of the 802.11
// side, its timers on the PAL clock, and the reports of the radio.
#include <cstring>

#include "pal/pal_links.h"
#include "pal/pal_link_sm.h"
#include "pal/pal_timer.h"
#include "pal/pal_txq.h"
#include "tests/pal/pal_link_fixture.h"

namespace {

using pal_test::amp_assoc;
using pal_test::Bytes;
using pal_test::cmd;
using pal_test::PalLinkTest;

// The first byte of a recorded event is its code and the second counts the bytes that follow, so
// each expected record below reads code, count, parameters.
constexpr uint8_t kPlc = 0x40, kChannelSelected = 0x41, kDplc = 0x42, kAsc = 0x4D, kCc = 0x0E;

// The error travels in the status byte, ahead of the handle. In dplc the status is fixed at zero
// and the cause comes last, after the handle, so the two layouts can't be swapped.
Bytes plc(uint8_t status, uint8_t handle) { return {kPlc, 2, status, handle}; }
Bytes dplc(uint8_t handle, uint8_t reason) { return {kDplc, 3, 0x00, handle, reason}; }

class PalLinkSmTest : public PalLinkTest {
protected:
    // The link-ending events (Physical Link Complete, Disconnection Physical
    // Link Complete) the host got, in order.
    std::vector<Bytes> endings()
    {
        // Both kinds go into one list in the order received. Comparing the whole list therefore
        // also fails on a repeated ending, or on a disconnection event for a link that never
        // connected.
        std::vector<Bytes> out;
        for (const auto& e : events_of(ctx()))
            if (e.bytes[0] == kPlc || e.bytes[0] == kDplc)
                out.push_back(e.bytes);
        return out;
    }
    int64_t time_of(uint8_t code)
    {
        // Takes the latest event with the code, so after a connection and a second ending it gives
        // the later time. With no such event the result is -1, which makes a comparison against a
        // request's time fail instead of passing by chance.
        auto e = events_of(ctx(), code);
        return e.empty() ? -1 : e.back().at_ms;
    }
    // Also true for a handle that was never created. Tests that need the link to have existed
    // check that first, through connected_link or pal_find_link.
    bool ended(uint8_t handle) { return pal_find_link(ctx(), handle) == nullptr; }
    // Answers the PAL's messages 1 and 3 as a responder would, until the
    // link ends or connects.
    void answer_handshake(uint8_t handle, int64_t max_ms = 20000)
    {
        pal_test::ScriptedPeer peer(kPeerAddress, kLocalAddress, kKey, &bus_);
        // Lives outside the predicate, because eapol_sent() returns the full list on each poll.
        // The index makes sure a frame already answered isn't answered again.
        size_t answered = 0;
        run_until(
            [&] {
                // This is a copy, so frames the PAL sends in response to the replies below don't
                // disturb the loop. They are picked up on the next poll.
                const auto sent = eapol_sent();
                for (; answered < sent.size(); answered++) {
                    const Bytes& m = sent[answered].payload;
                    // Size tells the two messages apart. A key frame without key data is a 4-byte
                    // EAPOL header plus a 95-byte descriptor, 99 bytes, and is taken for message
                    // 1. Any other length is answered as message 3, which carries key data.
                    const Bytes reply = m.size() == 99 ? peer.m2_for(m) : peer.m4_for(m);
                    receive_eapol(handle, reply);
                }
                // Looked up anew on each poll, since the link may have ended in the cycles between
                // two polls and an older pointer would no longer be usable.
                PAL_PHYS_LINK* l = pal_find_link(ctx(), handle);
                return !l || l->major == PAL_MAJOR_CONNECTED;
            },
            max_ms);
    }
};

/* ---- the channel ---------------------------------------------------------------------------------- */

TEST_F(PalLinkSmTest, NoCommonChannelEndsWithPhysicalLinkComplete39Alone)
{
    open_link(1, true, amp_assoc(kPeerAddress, kNoCommonList));
    // The extra time lets a late BSS start or a second event show up before the checks that expect
    // neither.
    run_ms(500);
    EXPECT_EQ(std::vector<Bytes>{plc(0x39, 1)}, endings());
    EXPECT_TRUE(ended(1));
    EXPECT_EQ(0, calls(8)) << "no BSS for a link without a channel";
    EXPECT_TRUE(events_of(ctx(), kChannelSelected).empty());
}

TEST_F(PalLinkSmTest, CommonChannelStartsTheBssThenAddsThePeerAndSaysChannelSelected)
{
    open_link(1, true, amp_assoc(kPeerAddress, kCommonList));
    PAL_PHYS_LINK* l = pal_find_link(ctx(), 1);
    ASSERT_NE(nullptr, l);
    // Byte 4 of channel_choice is the channel number that the BSS start request sends to the
    // 802.11 side.
    EXPECT_EQ(1, l->channel_choice[4]) << "the first common channel";
    ASSERT_TRUE(run_until([&] { return calls(13) == 1; }, 1000));
    EXPECT_EQ(1, calls(8));
    EXPECT_LT(first_call_ms(8), first_call_ms(13)) << "the peer is added once the BSS runs";
    // Compares the full list, so exactly one event may have come: one parameter byte, holding
    // handle 1.
    EXPECT_EQ((std::vector<Bytes>{{kChannelSelected, 1, 1}}), [&] {
        std::vector<Bytes> v;
        for (auto& e : events_of(ctx(), kChannelSelected))
            v.push_back(e.bytes);
        return v;
    }());
    EXPECT_EQ(1, ctx()->link_80211);
    EXPECT_TRUE(endings().empty());
}

TEST_F(PalLinkSmTest, SecondLinkSkipsTheBssStart)
{
    ASSERT_NE(nullptr, connected_link(1));
    const Bytes second = {0x02, 0x4B, 0x45, 0x00, 0x00, 0x88};
    // Connecting link 1 already started the BSS and announced its channel. Without clearing both
    // records, the counts below would include link 1's calls and events.
    fake().calls.clear();
    fake().events.clear();
    side_.peer_answers = false;   // link 2 stays where the addition leaves it
    // Handle 2, a key length of 32, key type 3, then the key itself.
    const Bytes create = cmd(0x0435, pal_test::cat({{2, 32, 3}, kKey}));
    const Bytes assoc = amp_assoc(second, kCommonList);
    // After the handle come the length sent so far (zero) and the remaining length, both as two
    // bytes with the low one first. The high byte of the remaining length is written as zero, so
    // this form only works for an AMP_ASSOC shorter than 256 bytes sent in one piece.
    const Bytes write = cmd(0x140B, pal_test::cat({{2, 0, 0, (uint8_t)assoc.size(), 0}, assoc}));
    ASSERT_EQ(0, command(create));
    ASSERT_EQ(0, command(write));
    run_ms(150);
    EXPECT_EQ(0, calls(8)) << "the BSS is there already";
    // The accept timer tests take the first slot 12 call as the moment the timer is armed. The
    // second link gets past the BSS step without that call.
    EXPECT_EQ(0, calls(12));
    ASSERT_EQ(1, calls(13));
    const auto selected = events_of(ctx(), kChannelSelected);
    ASSERT_EQ(1u, selected.size());
    EXPECT_EQ((Bytes{kChannelSelected, 1, 2}), selected[0].bytes);
    // Equality is allowed, because the event and the addition may fall in the same worker cycle.
    EXPECT_LE(selected[0].at_ms, first_call_ms(13)) << "said at once, with the peer's addition";
    EXPECT_EQ(PAL_MAJOR_AUTH, pal_find_link(ctx(), 2)->major);
}

/* ---- how a link ends before it connects ----------------------------------------------------------- */

struct EndCase {
    const char* name;
    // Takes the base fixture, since PalLinkEndTest is only declared further down. Rows that change
    // the scripted answers cast to it, which is valid because that suite is the only one run with
    // these rows.
    std::function<void(PalLinkSmTest&)> setup;
    uint8_t reason;
    bool bss_stopped;   // the end stops the BSS
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in a
// failure message, where it would otherwise dump the raw bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class PalLinkEndTest : public PalLinkSmTest, public ::testing::WithParamInterface<EndCase> {
public:
    // The scripted answers are a protected member of the fixture, and the setup lambdas in the
    // table are not members, so they need this public way in.
    Side& side() { return side_; }
};

// There are two ways to fail a step. Setting result[n] makes slot n refuse the request at once,
// while the side flags let the request through and report its failure afterwards. The reasons
// differ: a refused BSS start ends the link with 0x1F, a reported start failure with 0x09.
const EndCase kEndCases[] = {
    {"BssStartFails", [](PalLinkSmTest& t) { ((PalLinkEndTest&)t).side().bss_fails = true; }, 0x09, false},
    {"BssStartRefused", [](PalLinkSmTest&) { kel_fake::pal_fake().result[8] = TRUE; },
     0x1F, false},
    {"PeerAdditionRefused", [](PalLinkSmTest&) { kel_fake::pal_fake().result[13] = TRUE; }, 0x0D, true},
    {"PeerConnectionFails", [](PalLinkSmTest& t) { ((PalLinkEndTest&)t).side().peer_fails = true; }, 0x08, true},
    {"KeyInstallationRefused", [](PalLinkSmTest&) { kel_fake::pal_fake().result[21] = TRUE; }, 0x03, true},
    {"BssStopRefused",
     [](PalLinkSmTest&) {
         // The BSS must be running before its stop can be refused, so the peer's addition is
         // refused as well to bring the link down. On its own that gives 0x0D; the refused stop
         // turns the reason into 0x1F.
         kel_fake::pal_fake().result[13] = TRUE;
         kel_fake::pal_fake().result[9] = TRUE;
     },
     0x1F, false},
};

TEST_P(PalLinkEndTest, OnePhysicalLinkCompleteWithTheReason)
{
    // Has to come before open_link, which sets the link's requests going; a refusal scripted later
    // could miss the step it is meant for.
    GetParam().setup(*this);
    open_link(1, true, amp_assoc(kPeerAddress, kCommonList));
    // The key installation is reached only when the handshake is answered. For a link that fails
    // earlier this returns as soon as the link is gone.
    answer_handshake(1);
    run_ms(500);
    EXPECT_EQ(std::vector<Bytes>{plc(GetParam().reason, 1)}, endings());
    EXPECT_TRUE(ended(1));
    if (GetParam().bss_stopped) {
        EXPECT_EQ(1, calls(9));
        EXPECT_LT(first_call_ms(9), time_of(kPlc)) << "the end waits for the BSS to stop";
    }
    // Only rows with a completed BSS stop check link_80211. With bss_stopped false the expression
    // is 0 whatever the field holds.
    EXPECT_EQ(0, ctx()->link_80211 && GetParam().bss_stopped);
}

// The generator's result becomes part of the test name, so each case name must be unique and made
// of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Ends, PalLinkEndTest, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

/* ---- the accept timer ------------------------------------------------------------------------------ */

struct TimerCase {
    const char* name;
    bool initiator;
    bool bss_answers, peer_answers;
    uint8_t major_at_expiry;
    uint8_t reason;
};

void PrintTo(const TimerCase& c, std::ostream* os) { *os << c.name; }

class PalAcceptTimerTest : public PalLinkSmTest, public ::testing::WithParamInterface<TimerCase> {};

// The expiry reason depends on the step reached: 0x08 while the BSS is still awaited, 0x10 from
// the peer's addition onwards. In the last row everything is answered, but no scripted peer runs,
// so the responder sits in the 4-way step without a message 1.
const TimerCase kTimerCases[] = {
    {"BssNeverStartsInitiator", true, false, true, PAL_MAJOR_CONNECTING, 0x08},
    {"BssNeverStartsResponder", false, false, true, PAL_MAJOR_CONNECTING, 0x08},
    {"PeerNeverJoins", true, true, false, PAL_MAJOR_AUTH, 0x10},
    {"MessageOneNeverComes", false, true, true, PAL_MAJOR_4WAY, 0x10},
};

TEST_P(PalAcceptTimerTest, ExpiresAfter9576MillisecondsWithTheStepsReason)
{
    const TimerCase& c = GetParam();
    side_.bss_answers = c.bss_answers;
    side_.peer_answers = c.peer_answers;
    open_link(1, c.initiator, amp_assoc(kPeerAddress, kCommonList));
    // The slot 12 call stands for the moment of arming. Measuring from it keeps the time spent
    // inside open_link out of the result.
    const int64_t armed = first_call_ms(12);
    ASSERT_GE(armed, 0);
    // Stops 176 ms short of the timeout, when the link must still exist and be in the step named
    // by the case.
    run_ms(9400);
    ASSERT_FALSE(ended(1));
    EXPECT_EQ(c.major_at_expiry, pal_find_link(ctx(), 1)->major);
    ASSERT_TRUE(run_until([&] { return ended(1); }, 1000));
    EXPECT_EQ(std::vector<Bytes>{plc(c.reason, 1)}, endings());
    // 9576 ms is 1596 of the 6 ms steps. Expiring early is not tolerated at all, while up to 250
    // ms are granted for the worker to act on the expiry.
    EXPECT_GE(time_of(kPlc) - armed, 9576);
    EXPECT_LE(time_of(kPlc) - armed, 9576 + 250);
}

INSTANTIATE_TEST_SUITE_P(Steps, PalAcceptTimerTest, ::testing::ValuesIn(kTimerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The timeout counts whole 10-slot steps of 6 ms: 1585 slots are 158 steps,
// 948 ms (not 951, nor 954 rounded up).
TEST_F(PalLinkSmTest, TheAcceptTimeoutRoundsDownToWholeTenSlotSteps)
{
    side_.bss_answers = false;
    // Must be set before open_link, because the timer is already armed when that returns.
    ctx()->amp_info.conn_accept_timeout = 1585;
    open_link(1, true, amp_assoc(kPeerAddress, kCommonList));
    ASSERT_GE(first_call_ms(12), 0);
    PAL_PHYS_LINK* l = pal_find_link(ctx(), 1);
    ASSERT_NE(nullptr, l);
    EXPECT_TRUE(pal_timer_linked(&l->link_timer.timer));
    EXPECT_EQ(948u, l->link_timer.timer.delay);
    ASSERT_TRUE(run_until([&] { return ended(1); }, 2000));
    EXPECT_EQ(std::vector<Bytes>{plc(0x08, 1)}, endings());
}

/* ---- disconnection and reset ---------------------------------------------------------------------- */

struct DisconnectCase {
    const char* name;
    bool removal_answers, stop_answers;
    int64_t after_stop_ms;   // the event's delay after the BSS stop request
    int64_t stop_after_removal_ms;
};

void PrintTo(const DisconnectCase& c, std::ostream* os) { *os << c.name; }

class PalDisconnectTest : public PalLinkSmTest, public ::testing::WithParamInterface<DisconnectCase> {};

// The 50 ms values stand for an answer that arrives promptly. Without the report of the peer's
// removal the BSS stop is requested after 2000 ms, and without the report of the BSS stop the link
// ends 5000 ms after that request.
const DisconnectCase kDisconnectCases[] = {
    {"PeerRemovedThenBssStopped", true, true, 50, 50},
    {"BssStopNeverReported", true, false, 5000, 50},
    {"PeerRemovalNeverReported", false, true, 50, 2000},
};

TEST_P(PalDisconnectTest, DisconnectionCompleteWith16AfterPeerAndBss)
{
    const DisconnectCase& c = GetParam();
    ASSERT_NE(nullptr, connected_link(1));
    side_.removal_answers = c.removal_answers;
    side_.stop_answers = c.stop_answers;
    // Drops the Physical Link Complete of the successful connection, which endings() would
    // otherwise return ahead of the disconnection.
    fake().events.clear();
    fake().calls.clear();
    // The host passes reason 0x13, yet the event checked below carries 0x16: the command's reason
    // is not echoed.
    host(cmd(0x0437, {1, 0x13}));
    ASSERT_TRUE(run_until([&] { return ended(1); }, 10000));
    EXPECT_EQ(std::vector<Bytes>{dplc(1, 0x16)}, endings()) << "no Physical Link Complete for a connected link";
    const int64_t removal = first_call_ms(14), stop = first_call_ms(9);
    ASSERT_GE(removal, 0);
    ASSERT_GE(stop, 0);
    EXPECT_NEAR(c.stop_after_removal_ms, stop - removal, 50);
    EXPECT_NEAR(c.after_stop_ms, time_of(kDplc) - stop, 50);
    EXPECT_EQ(0, ctx()->link_80211 && c.stop_answers);
}

INSTANTIATE_TEST_SUITE_P(Answers, PalDisconnectTest, ::testing::ValuesIn(kDisconnectCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PalLinkSmTest, ResetPalEndsTheLinkSilentlyAndCompletesAfterTheBssStop)
{
    ASSERT_NE(nullptr, connected_link(1));
    fake().events.clear();
    fake().calls.clear();
    // Withholding the answer holds the reset between the stop request and its completion, so the
    // test can look at that interval and then inject report 5 itself.
    side_.stop_answers = false;
    host(cmd(0x0C03));
    ASSERT_TRUE(run_until([&] { return calls(9) == 1; }, 3000));
    run_ms(500);
    EXPECT_TRUE(events_of(ctx(), kCc).empty()) << "not before the BSS stopped";
    kel_fake::inject_report(ctx(), 5, false);
    ASSERT_TRUE(run_until([&] { return !events_of(ctx(), kCc).empty(); }, 500));
    EXPECT_EQ((std::vector<kel_fake::PalEvent>{}).size(), events_of(ctx(), kDplc).size());
    EXPECT_TRUE(endings().empty()) << "a reset reports no link's end";
    // Four bytes follow the count: 1 for the commands the host may send, the opcode 0x0C03 with
    // its low byte first, and status 0.
    EXPECT_EQ((Bytes{kCc, 4, 1, 0x03, 0x0C, 0x00}), events_of(ctx(), kCc)[0].bytes);
    EXPECT_TRUE(ended(1));
    EXPECT_EQ(0, ctx()->reset_pending);
}

TEST_F(PalLinkSmTest, ResetPalWithTwoLinksCompletesOnceTheLastOneStoppedTheBss)
{
    const Bytes second = {0x02, 0x4B, 0x45, 0x00, 0x00, 0x88};
    ASSERT_NE(nullptr, connected_link(1));
    ASSERT_NE(nullptr, connected_link(2, second));
    fake().events.clear();
    fake().calls.clear();
    host(cmd(0x0C03));
    // Both links must be gone before the counts are taken, since the single BSS stop belongs to
    // whichever link ends last.
    ASSERT_TRUE(run_until([&] { return ended(1) && ended(2); }, 3000));
    run_ms(200);
    EXPECT_EQ(1, calls(9)) << "the BSS stops with the last link";
    EXPECT_TRUE(endings().empty());
    const auto cc = events_of(ctx(), kCc);
    ASSERT_EQ(1u, cc.size());
    EXPECT_EQ((Bytes{kCc, 4, 1, 0x03, 0x0C, 0x00}), cc[0].bytes);
    EXPECT_GT(cc[0].at_ms, first_call_ms(9));
}

TEST_F(PalLinkSmTest, ResetPalWithTwoLinksBeforeTheirBssCompletesOnce)
{
    // Neither link gets a remote AMP_ASSOC, so both are still without a BSS when the reset arrives
    // and there is no BSS stop to wait for.
    for (uint8_t h = 1; h <= 2; h++)
        host(cmd(0x0435, pal_test::cat({{h, 32, 3}, kKey})));
    fake().events.clear();
    host(cmd(0x0C03));
    run_ms(200);
    EXPECT_TRUE(ended(1) && ended(2));
    EXPECT_TRUE(endings().empty());
    const auto cc = events_of(ctx(), kCc);
    ASSERT_EQ(1u, cc.size()) << "one answer to one command";
    EXPECT_EQ((Bytes{kCc, 4, 1, 0x03, 0x0C, 0x00}), cc[0].bytes);
}

TEST_F(PalLinkSmTest, ResetPalCompletesWhenTheBssStopGoesUnanswered)
{
    ASSERT_NE(nullptr, connected_link(1));
    side_.stop_answers = false;
    fake().events.clear();
    fake().calls.clear();
    host(cmd(0x0C03));
    ASSERT_TRUE(run_until([&] { return !events_of(ctx(), kCc).empty(); }, 8000));
    // The same 5000 ms wait as for a disconnection whose BSS stop is never reported; after it the
    // reset completes anyway.
    EXPECT_NEAR(5000, events_of(ctx(), kCc)[0].at_ms - first_call_ms(9), 100);
    EXPECT_TRUE(endings().empty());
    EXPECT_TRUE(ended(1));
}

/* ---- link supervision ----------------------------------------------------------------------------- */

TEST_F(PalLinkSmTest, SupervisionEvery6400MillisecondsLostAtTheFourthMiss)
{
    PAL_PHYS_LINK* l = connected_link(1);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(0x7D00, l->supervision_timeout);
    const int64_t connected = time_of(kPlc);
    pal_test::supervision_unanswered() = true;
    // Brackets the first request: none after 6300 ms, one after 6500 ms.
    run_ms(6400 - 100);
    EXPECT_EQ(0, pal_test::supervision_sends());
    run_ms(200);
    EXPECT_EQ(1, pal_test::supervision_sends());
    ASSERT_TRUE(run_until([&] { return ended(1); }, 30000));
    EXPECT_EQ(4, pal_test::supervision_sends());
    // The events were not cleared after connecting, so the first ending is the successful Physical
    // Link Complete. Only the last one is compared.
    EXPECT_EQ(std::vector<Bytes>{dplc(1, 0x08)}, std::vector<Bytes>{endings().back()});
    EXPECT_NEAR(4 * 6400, time_of(kDplc) - connected, 300);
}

TEST_F(PalLinkSmTest, AnsweredSupervisionKeepsTheLink)
{
    ASSERT_NE(nullptr, connected_link(1));
    // An unanswered link would be lost after 4 x 6400 = 25600 ms. Running 30000 ms passes that
    // point and leaves room for four requests.
    run_ms(30000);
    EXPECT_GE(pal_test::supervision_sends(), 4);
    ASSERT_FALSE(ended(1));
    EXPECT_EQ(PAL_MAJOR_CONNECTED, pal_find_link(ctx(), 1)->major);
}

/* ---- the reports that concern the whole PAL, and their answers ------------------------------------ */

struct ReportCase {
    const char* name;
    uint8_t code;
    bool failed;
    bool with_address;   // the peer's address in the record
    uint32_t answer;
    LONG state;          // the PAL state after it
    Bytes amp_status_change;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class PalReportTest : public PalLinkSmTest, public ::testing::WithParamInterface<ReportCase> {};

// No link exists in these cases. A BSS report that no link is waiting for is answered 3, a peer
// result whose address matches no link is answered 1, and neither changes the PAL state.
const ReportCase kReportCases[] = {
    {"PortCreationFailed", 0, true, false, 0, PAL_STATE_PORT_FAILED, {}},
    {"PortDeleted", 1, false, false, 0, PAL_STATE_DOWN, {}},
    {"PortDeletionFailed", 1, true, false, 0, PAL_STATE_DELETE_FAILED, {}},
    {"RadioAvailable", 16, false, false, 0, PAL_STATE_READY, {kAsc, 2, 0, 6}},
    {"RadioGone", 25, false, false, 0, PAL_STATE_READY, {kAsc, 2, 0, 0}},
    {"BssStartedWithoutALinkStartingOne", 3, false, false, 3, PAL_STATE_READY, {}},
    {"BssStoppedWithoutALinkStoppingIt", 5, false, false, 3, PAL_STATE_READY, {}},
    {"PeerResultForNoLink", 13, false, true, 1, PAL_STATE_READY, {}},
    {"BssStopFailedDoesNothing", 6, false, false, 0, PAL_STATE_READY, {}},
};

TEST_P(PalReportTest, AnswerStateAndAnnouncement)
{
    const ReportCase& c = GetParam();
    PAL_80211_EVENT e{};
    e.bytes[PAL_EV_CODE] = c.code;
    e.bytes[PAL_EV_FAILED] = c.failed;
    if (c.with_address)
        std::memcpy(e.bytes + PAL_EV_ADDR, kPeerAddress.data(), 6);
    // Called directly and not through the message queue, because the return value is part of what
    // is checked.
    EXPECT_EQ(c.answer, pal_80211_event(ctx(), c.code, e.bytes));
    EXPECT_EQ(c.state, ctx()->state);
    const auto asc = events_of(ctx(), kAsc);
    EXPECT_EQ(c.amp_status_change.empty() ? 0u : 1u, asc.size());
    if (!asc.empty()) {
        EXPECT_EQ(c.amp_status_change, asc[0].bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, PalReportTest, ::testing::ValuesIn(kReportCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PalLinkSmTest, NullReportIsAnswered3)
{
    EXPECT_EQ(3u, pal_80211_event(ctx(), 3, nullptr));
}

/* ---- the radio ------------------------------------------------------------------------------------ */

struct RadioCase {
    const char* name;
    int deregister_failures;   // of the first, then the second request
    int deregisters_after_on;
    int reregisters;
    LONG state_after_on;
};

void PrintTo(const RadioCase& c, std::ostream* os) { *os << c.name; }

class PalRadioTest : public PalLinkSmTest, public ::testing::WithParamInterface<RadioCase> {};

// The deregister counts are totals over off and on. With one failure, the request at power-off
// fails, the one at power-on succeeds and registration follows, giving 2 and 1. With two failures
// the retry fails too, so nothing is registered again and the PAL stays down.
const RadioCase kRadioCases[] = {
    {"Deregistered", 0, 1, 1, PAL_STATE_READY},
    {"DeregistrationFailedOnceIsRetried", 1, 2, 1, PAL_STATE_READY},
    {"DeregistrationFailingAgainLeavesTheRadioDown", 2, 2, 0, PAL_STATE_DOWN},
};

TEST_P(PalRadioTest, OffStopsAndDeregistersOnRegistersAndAnnounces)
{
    const RadioCase& c = GetParam();
    fake().deregister_fails = c.deregister_failures > 0;
    ASSERT_EQ(0, kel_fake::inject_report(ctx(), 26, false));
    run_ms(100);
    EXPECT_EQ((std::vector<Bytes>{{kAsc, 2, 0, 0}}), [&] {
        std::vector<Bytes> v;
        for (auto& e : events_of(ctx(), kAsc))
            v.push_back(e.bytes);
        return v;
    }());
    EXPECT_EQ((LONG)PAL_TXQ_STOPPED, ctx()->txq.mode);
    EXPECT_EQ((LONG)PAL_STATE_DOWN, ctx()->state);
    EXPECT_EQ(1, fake().transport_deregisters);
    EXPECT_EQ(0, ctx()->amp_info.local_info[PAL_AMPI_AMP_STATUS]);

    // Reprogrammed between the two reports, so a count of 1 fails only the request made at
    // power-off and a count of 2 fails both.
    fake().deregister_fails = c.deregister_failures > 1;
    fake().events.clear();
    ASSERT_EQ(0, kel_fake::inject_report(ctx(), 27, false));
    run_ms(100);
    // The transmit queue runs again in every case, including the one where the PAL state stays
    // down.
    EXPECT_EQ((LONG)PAL_TXQ_RUNNING, ctx()->txq.mode);
    EXPECT_EQ(c.deregisters_after_on, fake().transport_deregisters);
    EXPECT_EQ(c.reregisters, fake().transport_reregisters);
    EXPECT_EQ(c.state_after_on, ctx()->state);
    const bool announced = c.state_after_on == (LONG)PAL_STATE_READY;
    EXPECT_EQ(announced ? 1u : 0u, events_of(ctx(), kAsc).size());
    if (announced) {
        EXPECT_EQ((Bytes{kAsc, 2, 0, 6}), events_of(ctx(), kAsc)[0].bytes);
        EXPECT_EQ(6, ctx()->amp_info.local_info[PAL_AMPI_AMP_STATUS]);
    }
}

INSTANTIATE_TEST_SUITE_P(Transport, PalRadioTest, ::testing::ValuesIn(kRadioCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PalLinkSmTest, PeerDownForTheRadioSaysUnavailableThenEndsTheLink)
{
    ASSERT_NE(nullptr, connected_link(1));
    fake().events.clear();
    PAL_80211_EVENT e{};
    e.bytes[PAL_EV_CODE] = 12;
    e.bytes[PAL_EV_REASON] = 6;
    std::memcpy(e.bytes + PAL_EV_ADDR, kPeerAddress.data(), 6);
    // Goes through the queue, so the worker handles it in its own cycle as it would a real report.
    ASSERT_EQ(0, PalQueueMessage(ctx(), PAL_MSG_80211_EVENT, 12, e.bytes, sizeof e.bytes));
    ASSERT_TRUE(run_until([&] { return ended(1); }, 7000));
    EXPECT_EQ((Bytes{kAsc, 2, 0, 0}), events_of(ctx(), kAsc).at(0).bytes);
    EXPECT_EQ(6, ctx()->amp_info.local_info[PAL_AMPI_AMP_STATUS]) << "the stored status stays";
    EXPECT_EQ(std::vector<Bytes>{dplc(1, 0x16)}, endings());
}

}  // namespace
