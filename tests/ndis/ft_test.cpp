// The station's fast transition (802.11r) and radio measurement (802.11k):
// the waits of an FT attempt against the MLME's recorded requests, the
// supplicant's element hand-overs, the vendor indications as bytes, the
// roam's choice of FT authentication, and the 802.11k frames as sent.
#include "tests/ndis/ft_fixture.h"

namespace ndis_test {
namespace {

/* ---- the association wait ----------------------------------------------------------------------------- */

TEST_F(FtTest, AnApWithoutMobilityDomainIsAssociatedWithoutWaiting)
{
    // The FT algorithm is on, so the missing Mobility Domain element is the reason no wait begins.
    // Compare the next test, where the same steps with A hold the association back.
    ft_algorithm();
    svc().candidates = {en_};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
    complete(kJoin, 0);
    complete(kAuth, 0);
    EXPECT_EQ((std::vector<std::string>{"join", "auth", "assoc"}), requests()) << "associated at once";
    EXPECT_EQ(0, ft()->AssocWaitCount);
}

// One way for the association wait to end, with the delay and the elements expected of the request
// that follows.
struct AssocWaitCase {
    const char* desc;
    bool supplicant_answers;
    int64_t sent_after_ms;        // when the association request goes
    std::vector<uint8_t> slot3;   // the elements it carries
};

class FtAssocWait : public FtTest, public ::testing::WithParamInterface<AssocWaitCase> {};

// Completing the authentication starts the wait. It ends either by a hand-over, which sends the
// request in the same instant, or by the 400 ms expiry, which sends it without elements.
TEST_P(FtAssocWait, TheAssociationWaitsForTheSupplicantOrItsSilence)
{
    const AssocWaitCase& c = GetParam();
    ft_algorithm();
    svc().candidates = {ea_};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
    complete(kJoin, 0);
    // Taken before the authentication completes, since that completion starts the wait. The clock
    // is the simulated one, so the difference below is exactly 0 or 400.
    const int64_t start = plat::now_ms();
    complete(kAuth, 0);
    EXPECT_EQ((std::vector<std::string>{"join", "auth"}), requests()) << "held for the supplicant";
    EXPECT_EQ(1, ft()->AssocWaitCount);
    if (c.supplicant_answers) {
        std::vector<uint8_t> r = record(4, kMdie);
        // A hand-over has two steps: StaFtSyncWait claims the end of the wait, TRUE for the
        // association and FALSE for the authentication, and only after it returns true are the
        // elements passed on.
        ASSERT_TRUE(StaFtSyncWait(port_, TRUE));
        EXPECT_EQ(NDIS_STATUS_SUCCESS, Sta11SetFtAssocIes(port_, r.data(), (ULONG)r.size()));
        EXPECT_EQ(1, radio()->ic_ft_auth) << "the elements begin with a Mobility Domain element";
    } else {
        // Stops one millisecond short and then steps onto the limit, which pins the expiry to 400
        // ms from both sides.
        plat::run_for_ms(399);
        EXPECT_EQ(2u, svc().mlme_requests.size()) << "not before 400 ms";
        plat::run_for_ms(1);
    }
    ASSERT_EQ(3u, svc().mlme_requests.size());
    EXPECT_EQ("assoc", svc().mlme_requests[2].type);
    EXPECT_EQ(c.sent_after_ms, svc().mlme_requests[2].at_ms - start);
    // Slot 3 holds the association request's extra elements. It gets the five bytes of kMdie
    // without the record's head, and stays empty when the supplicant is silent.
    EXPECT_EQ(c.slot3, slot(3));
    EXPECT_EQ(0, ft()->AssocWaitCount);
    // A late hand-over after the wait ended runs nothing.
    if (!c.supplicant_answers) {
        // The expiry has already claimed the end, so a second claim must fail; otherwise a late
        // supplicant could send the association request twice.
        EXPECT_FALSE(StaFtSyncWait(port_, TRUE));
    }
}

// The description becomes part of the test's name, and GoogleTest accepts only letters, digits and
// underscores there; each must also be unique within its suite.
INSTANTIATE_TEST_SUITE_P(Waits, FtAssocWait,
                         ::testing::Values(AssocWaitCase{"supplicant", true, 0, kMdie},
                                           AssocWaitCase{"silence", false, 400, {}}),
                         [](const auto& i) { return std::string(i.param.desc); });

/* ---- the FT authentication ------------------------------------------------------------------------------- */

TEST_F(FtTest, TheFtAuthenticationAsksTheSupplicantWithTheTargetsBeacon)
{
    roam_to_b_waiting_for_auth();
    // The payload has a fixed part of 56 bytes, then the beacon record. In the fixed part the
    // BSSID is at 4, the SSID length at 12, the SSID at 16, and the record's offset and length at
    // 48 and 52.
    const auto req = vendor(STA_FT_IND_AUTH_REQUEST);
    ASSERT_EQ(1u, req.size());
    const std::vector<uint8_t>& p = req[0];
    uint32_t beacon = 0;
    // With a null buffer the call only reports the length; the second call below takes that length
    // and fills the buffer.
    wlan_scan_entry_copy_beacon_buf(eb_, nullptr, &beacon);
    ASSERT_GT(beacon, 0u);
    // 69 is 56 bytes of fixed part, 12 of record head and one byte after the beacon.
    ASSERT_EQ(beacon + 69, p.size());
    EXPECT_EQ(0x80, p[0]);
    EXPECT_EQ(1, p[1]);
    // The header's size field is 16 bits wide, low byte first, and covers the whole payload with
    // the beacon in it.
    EXPECT_EQ(beacon + 69, (ULONG)(p[2] | p[3] << 8));
    EXPECT_EQ(0, std::memcmp(p.data() + 4, kApB, 6));
    EXPECT_EQ(3u, u32(p, 12));
    EXPECT_EQ(0, std::memcmp(p.data() + 16, "kel", 3));
    EXPECT_EQ(56u, u32(p, 48)) << "the beacon record's offset";
    // The record's length is its three 32-bit words, the beacon and the one byte behind it: 12 +
    // beacon + 1.
    EXPECT_EQ(beacon + 13, u32(p, 52));
    EXPECT_EQ(1u, u32(p, 56));
    EXPECT_EQ(3u, u32(p, 60));
    EXPECT_EQ(beacon, u32(p, 64));
    std::vector<uint8_t> stored(beacon);
    wlan_scan_entry_copy_beacon_buf(eb_, stored.data(), &beacon);
    EXPECT_EQ(stored, std::vector<uint8_t>(p.begin() + 68, p.begin() + 68 + beacon));
    EXPECT_EQ(1, ft()->AuthWaitCount);
}

// StaIndicateFtAuthRequest is called directly, without a connection or a roam, because only the
// layout of its payload matters here.
TEST_F(FtTest, ATargetWithoutAStoredBeaconIsAskedForWithoutARecord)
{
    kel_fake::FakeScanEntry bare = kel_fake::make_scan_entry(kApB, &chan_, {'k', 'e', 'l'});
    ieee80211_scan_entry* e = bare.get();
    e->se_beacon_len = 0;   // heard of, no frame kept
    // Starts at 1 so that the zero checked next must have been written by the call.
    uint32_t beacon = 1;
    wlan_scan_entry_copy_beacon_buf(e, nullptr, &beacon);
    ASSERT_EQ(0u, beacon);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaIndicateFtAuthRequest(port_, e));
    const auto req = vendor(STA_FT_IND_AUTH_REQUEST);
    ASSERT_EQ(1u, req.size());
    // The payload keeps the size it would have with a beacon of zero bytes, 0 + 69. Only the
    // offset 8 and the length 0 tell the reader that there is no record.
    ASSERT_EQ(69u, req[0].size());
    EXPECT_EQ(8u, u32(req[0], 48)) << "the record's offset without a beacon";
    EXPECT_EQ(0u, u32(req[0], 52));
}

// A command that finds the wait ended by an expiry still running answers only
// when that expiry is done.
TEST_F(FtTest, ACommandAfterTheExpiryTookTheWaitAnswersWhenTheExpiryIsDone)
{
    roam_to_b_waiting_for_auth();
    ASSERT_EQ(1, ft()->AuthWaitCount);
    // The real timer has to go first: it would otherwise fire at 400 ms and lower the count a
    // second time, besides the routine set up below.
    MpTimerCancel(&ft()->AuthWaitTimer);
    // This leaves the state in the middle of an expiry: the end is taken, so the flag reads 0,
    // while the count is still 1 because the routine has not finished.
    InterlockedExchange(&ft()->AuthWaitOpen, 0);   // the expiry took the wait's end
    MP_TIMER* done = nullptr;
    // The lambda captures nothing, as it must to serve as a plain timer routine; the counter
    // reaches it through the context argument. Lowering the count is the last act of an expiry,
    // and it is what StaFtSyncWait waits for.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpTimerCreate(port_->MiniportAdapterHandle, &done,
                                                 [](PVOID, PVOID count, PVOID, PVOID) {
                                                     InterlockedDecrement((volatile LONG*)count);
                                                 },
                                                 (PVOID)&ft()->AuthWaitCount));
    MpTimerSet(&done, 250);   // its routine finishes then
    const int64_t start = plat::now_ms();
    EXPECT_FALSE(StaFtSyncWait(port_, FALSE)) << "the elements come too late";
    EXPECT_EQ(0, ft()->AuthWaitCount);
    // A return before 250 ms would mean the command answered while the expiry was still at work on
    // the same attempt.
    EXPECT_GE(plat::now_ms() - start, 250);
    MpTimerFree(&done);
}

struct AuthWaitCase {
    const char* desc;
    bool supplicant_answers;
    int64_t sent_after_ms;
    std::vector<uint8_t> slot5;
};

class FtAuthWait : public FtTest, public ::testing::WithParamInterface<AuthWaitCase> {};

// Mirrors the association wait with lead 0, FALSE and slot 5. The join is already recorded here,
// so the authentication is the second request, at index 1.
TEST_P(FtAuthWait, TheSupplicantsElementsContinueAtOnceElseTheWaitsEndSends)
{
    const AuthWaitCase& c = GetParam();
    roam_to_b_waiting_for_auth();
    // The wait began when roam_to_b_waiting_for_auth answered the join, and no simulated time has
    // passed since, so 400 ms from here is the expiry.
    const int64_t start = plat::now_ms();
    if (c.supplicant_answers) {
        std::vector<uint8_t> r = record(0, kMdie);
        ASSERT_TRUE(StaFtSyncWait(port_, FALSE));
        EXPECT_EQ(NDIS_STATUS_SUCCESS, Sta11SetFtAuthIes(port_, r.data(), (ULONG)r.size()));
    } else {
        plat::run_for_ms(399);
        EXPECT_EQ(1u, svc().mlme_requests.size());
        plat::run_for_ms(1);
    }
    ASSERT_EQ(2u, svc().mlme_requests.size());
    EXPECT_EQ("auth", svc().mlme_requests[1].type);
    EXPECT_EQ(c.sent_after_ms, svc().mlme_requests[1].at_ms - start);
    // Silence does not stop the attempt: the authentication is still sent, with an empty slot 5.
    EXPECT_EQ(c.slot5, slot(5)) << "the authentication frame's elements";
    EXPECT_EQ(0, ft()->AuthWaitCount);
    EXPECT_EQ(1, vendor(STA_FT_IND_AUTH_REQUEST).size()) << "asked once";
}

INSTANTIATE_TEST_SUITE_P(Waits, FtAuthWait,
                         ::testing::Values(AuthWaitCase{"supplicant", true, 0, kMdie},
                                           AuthWaitCase{"silence", false, 400, {}}),
                         [](const auto& i) { return std::string(i.param.desc); });

// Follows one roam through both waits: join, authentication wait, authentication, the AP's answer
// passed up, association wait, reassociation. Each wait is claimed with StaFtSyncWait before its
// elements are handed over.
TEST_F(FtTest, AWholeFtRoamIndicatesTheResponseAndReassociatesWithTheSupplicantsElements)
{
    roam_to_b_waiting_for_auth();
    ft_algorithm();
    std::vector<uint8_t> auth = record(0, kMdie);
    ASSERT_TRUE(StaFtSyncWait(port_, FALSE));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11SetFtAuthIes(port_, auth.data(), (ULONG)auth.size()));
    // The AP's answer, as the protocol layer keeps it for the supplicant.
    const std::vector<uint8_t> answer = {54, 3, 0x34, 0x12, 0x01, 55, 2, 0xAA, 0xBB};
    ASSERT_NE(nullptr, port_->Vap->iv_bss);
    // Must come before the authentication completes, since the completion sends the indication
    // that carries these elements.
    mlme_process_authresp_elements(port_->Vap->iv_bss, answer.data(), (uint32_t)answer.size());
    complete(kAuth, 0);
    const auto done = vendor(STA_FT_IND_AUTH_COMPLETE);
    ASSERT_EQ(1u, done.size());
    const std::vector<uint8_t>& p = done[0];
    // A fixed part of 60 bytes and then the elements, here 69 bytes in all. The offset at 52 is
    // therefore 60, and the length at 56 is 9.
    ASSERT_EQ(60 + answer.size(), p.size());
    EXPECT_EQ(0, std::memcmp(p.data() + 4, kApB, 6));
    EXPECT_EQ(0u, u32(p, 48)) << "association status";
    EXPECT_EQ(60u, u32(p, 52));
    EXPECT_EQ(answer.size(), u32(p, 56));
    EXPECT_EQ(answer, std::vector<uint8_t>(p.begin() + 60, p.end()));
    // Join and authentication only. Completing the authentication opened the second wait, which
    // holds the reassociation back.
    EXPECT_EQ(2u, svc().mlme_requests.size()) << "the reassociation waits for the supplicant";

    std::vector<uint8_t> reassoc = record(4, kMdie);
    ASSERT_TRUE(StaFtSyncWait(port_, TRUE));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11SetFtAssocIes(port_, reassoc.data(), (ULONG)reassoc.size()));
    ASSERT_EQ(3u, svc().mlme_requests.size());
    EXPECT_EQ("reassoc", svc().mlme_requests[2].type);
    // A reassociation request names the AP the station is leaving, so this has to be A although
    // the request goes to B.
    EXPECT_EQ(0, std::memcmp(svc().mlme_requests[2].prev_bssid.data(), kApA, 6)) << "the current AP named";
    EXPECT_EQ(kMdie, slot(3));
    complete(kReassoc, 0);
    EXPECT_EQ(STA_ASSOC_STATE_ASSOCIATED, conn().AssocState);
    // Every station indication is mirrored with the 802.11r signature.
    size_t mirrored = 0;
    for (const auto& i : adapter_->indications())
        if (i.code == NDIS_STATUS_MEDIA_SPECIFIC_INDICATION && u32(i.buffer, 8) == NDIS_STATUS_DOT11_ROAMING_COMPLETION)
            mirrored++;
    EXPECT_EQ(1u, mirrored);
}

// ft_algorithm() is left out, so no RSN algorithm is set; the FT authentication of the attempt is
// by itself enough to open the association wait.
TEST_F(FtTest, AnFtRoamWithoutRsnWaitsForTheReassociationElementsToo)
{
    roam_to_b_waiting_for_auth();
    std::vector<uint8_t> auth = record(0, kMdie);
    ASSERT_TRUE(StaFtSyncWait(port_, FALSE));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11SetFtAuthIes(port_, auth.data(), (ULONG)auth.size()));
    complete(kAuth, 0);
    EXPECT_EQ((std::vector<std::string>{"join", "auth"}), requests()) << "open system, yet an FT attempt";
    EXPECT_EQ(1, ft()->AssocWaitCount);
    // Nobody hands over elements, so this runs to the expiry. The request that follows is still a
    // reassociation, as the station is roaming from A.
    plat::run_for_ms(400);
    ASSERT_EQ(3u, svc().mlme_requests.size());
    EXPECT_EQ("reassoc", svc().mlme_requests[2].type);
    EXPECT_EQ(0, radio()->ic_fast_transition) << "the expiry ends the FT authentication of the attempt";
}

TEST_F(FtTest, ARoamsNextCandidateAfterAFailedOneStillAuthenticatesWithFt)
{
    connected_to_a();
    // B is tried first. A, the AP of the current connection, is the candidate left when B fails.
    svc().candidates = {eb_, ea_};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaPerformRoam(port_, TRUE));
    complete(kJoin, 1);   // B refused: the attempt ends, the roam goes on with A
    ASSERT_EQ((std::vector<std::string>{"join", "join"}), requests());
    EXPECT_EQ(ea_, svc().mlme_requests[1].entry);
    // Ending the failed attempt must not leave the choice of FT cleared; it is made again for the
    // next candidate.
    EXPECT_EQ(1, radio()->ic_fast_transition) << "A is of the same mobility domain";
    complete(kJoin, 0);
    EXPECT_EQ(2u, svc().mlme_requests.size()) << "the FT authentication waits for the supplicant";
    // One indication, for A. B failed at the join, before its authentication wait could begin.
    EXPECT_EQ(1u, vendor(STA_FT_IND_AUTH_REQUEST).size());
}

/* ---- the companion's commands through the NIC-specific extension ---------------------------------------------- */

struct CommandCase {
    const char* desc;
    ULONG code;
    size_t payload;
    bool radio_11r;
    NDIS_STATUS expect;
    ULONG needed;
};

class FtCommand : public FtTest, public ::testing::WithParamInterface<CommandCase> {};

// No connection is made, so no wait is open. A case can succeed only because the command accepts
// late elements without acting on them.
TEST_P(FtCommand, LengthsGatesAndTheWaitComeBeforeTheStation)
{
    const CommandCase& c = GetParam();
    radio()->ic_mobility_domain = c.radio_11r ? 1 : 0;
    // The extension's buffer begins with a 24-byte header: the request kind at 0, the code at 4,
    // bytes read at 16, bytes needed at 20. The payload starts at 24.
    std::vector<uint8_t> b(24 + c.payload, 0);
    put32(b, 0, 1);   // set
    put32(b, 4, c.code);
    if (c.payload >= 8)
        put32(b, 24, 8);   // an empty element record
    ULONG written = 0, read = 0, needed = 0;
    EXPECT_EQ(c.expect, MpNicSpecificExtensionMethod(port_, b.data(), (ULONG)b.size(), (ULONG)b.size(), &written, &read,
                                                     &needed));
    // Read from the header in the buffer, where the caller of the command finds it, and not from
    // the local variable.
    EXPECT_EQ(c.needed, u32(b, 20));
    EXPECT_TRUE(requests().empty()) << "nothing reached the exchanges";
}

// The short cases are one byte under the minimum: 8 for a record head, 12 for a head behind a
// 4-byte lead, 48 for a roam target. The 802_11r_off case has a payload of full length, so its
// refusal comes from the switch alone.
INSTANTIATE_TEST_SUITE_P(
    Commands, FtCommand,
    ::testing::Values(CommandCase{"auth_ies_short", 0xFF100111, 7, true, NDIS_STATUS_BUFFER_OVERFLOW, 8},
                      CommandCase{"assoc_ies_short", 0xFF100112, 11, true, NDIS_STATUS_BUFFER_OVERFLOW, 12},
                      CommandCase{"roam_target_short", 0xFF100113, 47, true, NDIS_STATUS_BUFFER_OVERFLOW, 48},
                      CommandCase{"auth_ies_no_wait_pending", 0xFF100111, 8, true, NDIS_STATUS_SUCCESS, 0},
                      CommandCase{"assoc_ies_no_wait_pending", 0xFF100112, 12, true, NDIS_STATUS_SUCCESS, 0},
                      CommandCase{"802_11r_off", 0xFF100111, 8, false, NDIS_STATUS_NOT_SUPPORTED, 0},
                      CommandCase{"beacon_report_short", 0xFF100211, 10, true, NDIS_STATUS_NOT_SUPPORTED, 0}),
    [](const auto& i) { return std::string(i.param.desc); });

// Unlike the direct calls above, the test does not call StaFtSyncWait; the command has to claim
// the wait itself before it passes the elements on.
TEST_F(FtTest, TheSupplicantsElementsThroughTheExtensionEndTheWait)
{
    roam_to_b_waiting_for_auth();
    std::vector<uint8_t> b(24, 0);
    put32(b, 0, 1);
    put32(b, 4, 0xFF100111);
    const std::vector<uint8_t> r = record(0, kMdie);
    b.insert(b.end(), r.begin(), r.end());
    ULONG written = 0, read = 0, needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpNicSpecificExtensionMethod(port_, b.data(), (ULONG)b.size(), (ULONG)b.size(),
                                                                &written, &read, &needed));
    // The whole record counts as read, head and elements: 8 + 5 = 13 bytes.
    EXPECT_EQ(r.size(), u32(b, 16)) << "bytes read";
    ASSERT_EQ(2u, svc().mlme_requests.size());
    EXPECT_EQ("auth", svc().mlme_requests[1].type);
    EXPECT_EQ(kMdie, slot(5));
    EXPECT_EQ(0, ft()->AuthWaitCount);
}

/* ---- element records ------------------------------------------------------------------------------------- */

struct RecordCase {
    const char* desc;
    ULONG offset;
    ULONG length;
    size_t payload;           // bytes handed over
    NDIS_STATUS expect;
    // The default, the largest size_t, means that slot 5 takes c.length bytes. A case gives its
    // own number only when the command succeeds without using the elements.
    size_t slot5 = ~size_t{0};   // the elements slot 5 takes, when not all of them
};

class FtAuthRecord : public FtTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(FtAuthRecord, ElementsMustLieInsideWhatWasHandedOver)
{
    const RecordCase& c = GetParam();
    roam_to_b_waiting_for_auth();
    // Built with at least 8 bytes so that both head fields can be written, then cut to the case's
    // size; this is how a record of 7 bytes comes about.
    std::vector<uint8_t> r(c.payload < 8 ? 8 : c.payload, 0x36);
    put32(r, 0, c.offset);
    put32(r, 4, c.length);
    r.resize(c.payload);
    // The wait is claimed for the refused records too, so the refusal comes from the check of the
    // record and not from a wait already over.
    ASSERT_TRUE(StaFtSyncWait(port_, FALSE));
    EXPECT_EQ(c.expect, Sta11SetFtAuthIes(port_, r.data(), (ULONG)r.size()));
    if (c.expect == NDIS_STATUS_SUCCESS) {
        EXPECT_EQ(c.slot5 == ~size_t{0} ? c.length : c.slot5, slot(5).size());
        EXPECT_EQ("auth", svc().mlme_requests.back().type);
    } else {
        // Only the join is listed. A refused record neither sends the authentication nor leaves a
        // stored copy behind.
        EXPECT_EQ(1u, svc().mlme_requests.size()) << "nothing sent";
        EXPECT_EQ(nullptr, ft()->AuthIes.Data);
    }
}

// With 20 bytes handed over, 8 + 12 just fits and 8 + 13 does not; an offset of 21 is outside even
// with no elements. In length_wraps, 8 + 0xFFFFFFFC is 4 in 32-bit arithmetic and would seem to
// fit, so the check must not rely on that sum. With 2306 bytes of elements the command succeeds
// and the authentication goes out, but slot 5 stays empty.
INSTANTIATE_TEST_SUITE_P(
    Records, FtAuthRecord,
    ::testing::Values(RecordCase{"elements_to_the_end", 8, 12, 20, NDIS_STATUS_SUCCESS},
                      RecordCase{"none", 8, 0, 8, NDIS_STATUS_SUCCESS},
                      RecordCase{"one_byte_past", 8, 13, 20, NDIS_STATUS_RESOURCES},
                      RecordCase{"offset_past", 21, 0, 20, NDIS_STATUS_RESOURCES},
                      RecordCase{"length_wraps", 8, 0xFFFFFFFC, 20, NDIS_STATUS_RESOURCES},
                      RecordCase{"short_of_its_head", 0, 0, 7, NDIS_STATUS_RESOURCES},
                      // The authentication frame's elements fit in 2306 bytes.
                      RecordCase{"largest_that_fits", 8, 2305, 8 + 2305, NDIS_STATUS_SUCCESS},
                      RecordCase{"too_long_for_the_frame", 8, 2306, 8 + 2306, NDIS_STATUS_SUCCESS, 0}),
    [](const auto& i) { return std::string(i.param.desc); });

// Runs on a fresh port that has never connected, then once more with the FT object gone; the two
// states give different statuses.
TEST_F(FtTest, CommandsWithoutObjectOrBssAreRefusedUntouched)
{
    std::vector<uint8_t> r = record(4, kMdie);
    EXPECT_EQ(NDIS_STATUS_FAILURE, Sta11SetFtAssocIes(port_, r.data(), (ULONG)r.size())) << "no current BSS";
    EXPECT_EQ(NDIS_STATUS_FAILURE, Sta11SetFtAuthIes(port_, r.data(), (ULONG)r.size()));
    EXPECT_EQ(nullptr, ft()->AssocIes.Data);
    std::vector<uint8_t> target(48, 0);
    // The length is checked before the BSS: there is no connection in either call, yet 47 bytes
    // give the length error and 48 the general failure.
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, Sta11SetFtRoamTarget(port_, target.data(), 47));
    EXPECT_EQ(NDIS_STATUS_FAILURE, Sta11SetFtRoamTarget(port_, target.data(), 48));
    // TearDown frees the object again and resets the connection without it, so both calls have to
    // accept a port that has no FT object.
    StaFreeFt(port_);
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, Sta11SetFtAuthIes(port_, r.data(), (ULONG)r.size()));
    EXPECT_TRUE(requests().empty());
}

/* ---- targeted roam ---------------------------------------------------------------------------------------- */

TEST_F(FtTest, TheRoamTargetRoamsToTheNamedBss)
{
    connected_to_a();
    // Without a mobility-domain answer the target request counts the AP as lost.
    radio()->ic_ft_auth = 0;
    // A stands first, so a roam that simply took the first candidate would pick the wrong AP.
    svc().candidates = {ea_, eb_};
    // The target's layout: the SSID length at 0, the SSID from 4, the BSSID from 36, 48 bytes
    // altogether.
    std::vector<uint8_t> target(48, 0);
    put32(target, 0, 3);
    std::memcpy(target.data() + 4, "kel", 3);
    std::memcpy(target.data() + 36, kApB, 6);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, Sta11SetFtRoamTarget(port_, target.data(), 48));
    // This is the route the request takes to a roam here: the current AP is marked as lost, and
    // the roam then looks for the named BSS.
    EXPECT_EQ(1, StaScanState(port_)->BeaconLostFound);
    ASSERT_EQ((std::vector<std::string>{"join"}), requests());
    EXPECT_EQ(eb_, svc().mlme_requests[0].entry) << "the target, not the first candidate";
    EXPECT_EQ(0, port_->Vap->iv_targeted_roam) << "set only while the request runs";
}

/* ---- the roam's choice of FT authentication ------------------------------------------------------------- */

struct ChoiceCase {
    const char* desc;
    uint8_t md_response;
    bool same_domain;
    uint8_t options;
    UCHAR pairwise, group;
    uint8_t expect;
    uint8_t radio_11r = 1;
};

class FtRoamChoice : public FtTest, public ::testing::WithParamInterface<ChoiceCase> {};

// Sets the inputs by hand and calls StaFtChooseRoamAuth directly with B as the target; no
// connection or roam is involved.
TEST_P(FtRoamChoice, FtAuthenticationOnlyWithinTheDomainAndAsTheOptionsSay)
{
    const ChoiceCase& c = GetParam();
    radio()->ic_ft_auth = c.md_response;
    // The connection's own domain is either B's or a different one, 0x9999.
    const std::vector<uint8_t> own = c.same_domain ? kMdie : std::vector<uint8_t>{54, 3, 0x99, 0x99, 0x01};
    ieee80211_parse_mobility_domain_ie(port_->Vap, own.data());
    port_->Vap->iv_ft_options = c.options;
    // Set before the key flags, which count only on an active object.
    ft()->Active = 1;
    StaFtSetPairwiseKeyFlag(port_, c.pairwise);
    StaFtSetGroupKeyFlag(port_, c.group);
    // 7 is neither of the values the choice writes, so finding it afterwards proves the field was
    // left alone. The case with 802.11r off expects exactly that.
    radio()->ic_fast_transition = 7;
    radio()->ic_mobility_domain = c.radio_11r;
    StaFtChooseRoamAuth(port_, eb_);
    EXPECT_EQ(c.expect, radio()->ic_fast_transition);
}

// Option 0x2 allows FT whatever the keys; with 0x42 both the pairwise and the group key flag must
// be set, so a missing group key turns the choice to 0. Without the option, the AP's answer or a
// matching domain the result is 0 even with both keys present.
INSTANTIATE_TEST_SUITE_P(
    Choices, FtRoamChoice,
    ::testing::Values(ChoiceCase{"any_keys", 1, true, 0x2, 0, 0, 1}, ChoiceCase{"no_option", 1, true, 0, 1, 1, 0},
                      ChoiceCase{"keys_needed_both", 1, true, 0x42, 1, 1, 1},
                      ChoiceCase{"keys_needed_group_missing", 1, true, 0x42, 1, 0, 0},
                      ChoiceCase{"no_md_response", 0, true, 0x2, 1, 1, 0},
                      ChoiceCase{"other_domain", 1, false, 0x2, 1, 1, 0},
                      ChoiceCase{"802_11r_off_leaves_it", 1, true, 0x2, 1, 1, 7, 0}),
    [](const auto& i) { return std::string(i.param.desc); });

// A new connect request forgets the mobility-domain answer and the keys of
// the last connection; without an active object the key flags read 0.
TEST_F(FtTest, ANewConnectRequestClearsTheDomainAnswerAndTheKeyFlags)
{
    radio()->ic_ft_auth = 1;
    ft()->Active = 1;
    // The setter returns the flag as stored, which shows that both were really 1 before the
    // request clears them.
    EXPECT_EQ(1, StaFtSetPairwiseKeyFlag(port_, 1));
    EXPECT_EQ(1, StaFtSetGroupKeyFlag(port_, 1));
    StaFtNewConnectRequest(port_);
    EXPECT_EQ(0, radio()->ic_ft_auth);
    EXPECT_EQ(0, StaFtGetPairwiseKeyFlag(port_));
    EXPECT_EQ(0, StaFtGetGroupKeyFlag(port_));
    // Set again while the object is active; the zeros read below therefore come from the object
    // being inactive and not from the clearing above.
    StaFtSetPairwiseKeyFlag(port_, 1);
    StaFtSetGroupKeyFlag(port_, 1);
    ft()->Active = 0;
    EXPECT_EQ(0, StaFtGetPairwiseKeyFlag(port_)) << "an inactive object";
    EXPECT_EQ(0, StaFtGetGroupKeyFlag(port_));
}

/* ---- vendor indications -------------------------------------------------------------------------------------- */

struct VendorCase {
    ULONG payload;
    bool indicated_without_pool;   // with every 'RtlS' allocation refused
};

class FtVendor : public FtTest, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(FtVendor, PayloadsUpTo1004BytesAreBuiltOnTheStack)
{
    const VendorCase& c = GetParam();
    std::vector<uint8_t> payload(c.payload);
    // Each byte is its index modulo 256, so a payload copied from a shifted position would not
    // compare equal.
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = (uint8_t)i;
    // Refusing the tag makes visible where the buffer comes from. It is lifted right after the two
    // calls, before an assertion can leave the test.
    plat::fail_allocations_with_tag(kRtlS, true);
    StaIndicateFtVendor(port_, 0x12345678, nullptr, payload.data(), c.payload);
    StaIndicateRrmVendor(port_, 0x9ABCDEF0, nullptr, payload.data(), c.payload);
    plat::fail_allocations_with_tag(kRtlS, false);
    const auto& all = adapter_->indications();
    // With 1004 bytes both indications arrive; at 1005 a pool buffer is needed, its allocation
    // fails, and both are dropped without a trace.
    ASSERT_EQ(c.indicated_without_pool ? 2u : 0u, all.size());
    if (!c.indicated_without_pool)
        return;
    const uint8_t subtype[2] = {STA_VENDOR_SUBTYPE_FT, STA_VENDOR_SUBTYPE_RRM};
    // Layout: length, four signature bytes, type, payload length, payload, a 4-byte zero trailer.
    // The first field leaves out itself and the trailer, so a payload of 1004 gives 1016 there and
    // 1024 bytes in all.
    for (size_t k = 0; k < 2; k++) {
        const host::StatusRecord& r = all[k];
        EXPECT_EQ(NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, r.code);
        EXPECT_EQ(c.payload + 20, r.size);
        EXPECT_EQ(c.payload + 12, u32(r.buffer, 0));
        // Three bytes are common to the two kinds; the fourth, the subtype, is what separates FT
        // from radio measurement indications.
        EXPECT_EQ((std::vector<uint8_t>{0x0A, 0x4B, 0x45, subtype[k]}),
                  std::vector<uint8_t>(r.buffer.begin() + 4, r.buffer.begin() + 8));
        EXPECT_EQ(k ? 0x9ABCDEF0u : 0x12345678u, u32(r.buffer, 8));
        EXPECT_EQ(c.payload, u32(r.buffer, 12));
        EXPECT_EQ(payload, std::vector<uint8_t>(r.buffer.begin() + 16, r.buffer.begin() + 16 + c.payload));
        EXPECT_EQ(0u, u32(r.buffer, 16 + c.payload)) << "the trailer";
    }
}

// 1004 and 1005 stand on either side of the limit, and 0 shows that an empty payload is still
// indicated.
INSTANTIATE_TEST_SUITE_P(Sizes, FtVendor, ::testing::Values(VendorCase{0, true}, VendorCase{1004, true},
                                                            VendorCase{1005, false}));

TEST_F(FtTest, StationIndicationsAreMirroredOnlyWith80211rOn)
{
    for (uint8_t on : {0, 1}) {
        radio()->ic_mobility_domain = on;
        adapter_->clear_indications();
        StaIndicateLinkQuality(port_, kApA, 40);
        // The station's own indication is there in both rounds; the second one is its mirror with
        // the vendor signature.
        EXPECT_EQ(on ? 2u : 1u, adapter_->indications().size()) << "802.11r " << (int)on;
    }
}

/* ---- 802.11k ------------------------------------------------------------------------------------------------- */

class RrmTest : public FtTest {
protected:
    void SetUp() override
    {
        FtTest::SetUp();
        connected_to_a();
        // The BSS node the frames go to, the vap sending.
        std::memcpy(port_->Vap->iv_bss->ni_macaddr, kApA, 6);
        std::memcpy(port_->Vap->iv_bss->ni_bssid, kApA, 6);
        // The flag's earlier state is kept, so that TearDown clears it only if it was not set
        // before.
        started_ = port_->Vap->iv_state_flags & IEEE80211_VAP_STARTED;
        port_->Vap->iv_state_flags |= IEEE80211_VAP_STARTED;
        // The AP's node, as the association leaves it in the station table.
        ap_ = ieee80211_node_clone_bss(port_->Vap, kApA);
        ASSERT_NE(nullptr, ap_);
        kel_fake::fake_dev().tx.clear();
    }
    void TearDown() override
    {
        // Frames still held by the fake device are completed first, while the node and the vap
        // they were sent through still exist.
        kel_fake::fake_dev().complete_all_tx();
        if (ap_)
            ieee80211_node_unref(ap_);   // the table's reference goes with the vap
        if (!started_)
            port_->Vap->iv_state_flags &= ~IEEE80211_VAP_STARTED;
        FtTest::TearDown();
    }
    // The action body (from the category) of each frame sent.
    std::vector<std::vector<uint8_t>> bodies()
    {
        // 0xD0 is the first frame control byte of an action frame, and the management header
        // before the body is 24 bytes long. Frames of other types and those without a body are
        // skipped.
        std::vector<std::vector<uint8_t>> out;
        for (const auto& t : kel_fake::fake_dev().tx)
            if (t.bytes.size() > 24 && t.bytes[0] == 0xD0)
                out.emplace_back(t.bytes.begin() + 24, t.bytes.end());
        return out;
    }
    uint32_t started_ = 0;
    ieee80211_node* ap_ = nullptr;
};

// Sent without a payload, so the request consists of the driver's defaults and the BSSID of the
// current AP.
TEST_F(RrmTest, TheBeaconMeasurementRequestIsByteExact)
{
    ULONG read = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11RrmSendReqAction(port_, nullptr, 0, &read));
    ASSERT_EQ(1u, bodies().size());
    // The element's length 23 is 3 bytes of token, mode and type, 13 from the class to the BSSID,
    // and 7 of subelement. The subelement asks for the elements 0, 48, 54, 70 and 221 of the
    // beacons found.
    const std::vector<uint8_t> expect = {5, 0, 1, 1, 0,                          // category, action, token, repetitions
                                         38, 23, 1, 0x12, 5,                     // element, token, mode, beacon
                                         0, 1, 16, 0, 80, 0, 0,                  // class, channel, intervals, mode
                                         0x0A, 0x4B, 0x45, 0, 0, 0xA1,           // the BSSID
                                         10, 5, 0, 48, 54, 70, 221};             // the Request subelement
    EXPECT_EQ(expect, bodies()[0]);
}

// The payload is a 16-bit count and then that many bytes for the frame.
struct NeighborCase {
    const char* desc;
    std::vector<uint8_t> payload;
    NDIS_STATUS expect;
    std::vector<uint8_t> body;   // sent, when it succeeded
};

class RrmNeighbor : public RrmTest, public ::testing::WithParamInterface<NeighborCase> {};

// On success the body is category 5, action 4 and token 1, with the counted bytes behind them
// unchanged; a refused request must send nothing.
TEST_P(RrmNeighbor, TheNeighborReportRequestCarriesTheRequestBytesWhenTheyFit)
{
    const NeighborCase& c = GetParam();
    ULONG read = 0;
    EXPECT_EQ(c.expect, Sta11NRSendReqAction(port_, c.payload.empty() ? nullptr : (PVOID)c.payload.data(),
                                             (ULONG)c.payload.size(), &read));
    if (c.expect == NDIS_STATUS_SUCCESS) {
        ASSERT_EQ(1u, bodies().size());
        EXPECT_EQ(c.body, bodies()[0]);
    } else {
        EXPECT_TRUE(bodies().empty());
    }
}

// The count n and the bytes really present are given separately, so a case can claim more than it
// hands over.
std::vector<uint8_t> neighbor_request(USHORT n, size_t given)
{
    std::vector<uint8_t> r(2 + given, 0x5A);
    std::memcpy(r.data(), &n, 2);
    return r;
}

// In the ssid case the count 5 covers an SSID element: ID 0, length 3, "kel". A count of 6 with 5
// bytes present reaches past the buffer. With 2500 the buffer does hold all the bytes, so the
// refusal there is for the size of the frame.
INSTANTIATE_TEST_SUITE_P(
    Requests, RrmNeighbor,
    ::testing::Values(NeighborCase{"ssid", {5, 0, 0, 3, 'k', 'e', 'l'}, NDIS_STATUS_SUCCESS, {5, 4, 1, 0, 3, 'k', 'e', 'l'}},
                      NeighborCase{"empty", {0, 0}, NDIS_STATUS_SUCCESS, {5, 4, 1}},
                      NeighborCase{"none", {}, NDIS_STATUS_INVALID_PARAMETER, {}},
                      NeighborCase{"length_past_buffer", neighbor_request(6, 5), NDIS_STATUS_INVALID_PARAMETER, {}},
                      NeighborCase{"longer_than_a_frame", neighbor_request(2500, 2500), NDIS_STATUS_INVALID_PARAMETER,
                                   {}}),
    [](const auto& i) { return std::string(i.param.desc); });

// A report as the caller hands it over, and the length the command must ask for when it is too
// short.
struct ReportCase {
    const char* desc;
    std::vector<uint8_t> payload;
    NDIS_STATUS expect;
    ULONG needed;
};

class RrmReport : public RrmTest, public ::testing::WithParamInterface<ReportCase> {};

// token, repetitions (16-bit), 2 bytes, element 39 of length L: token, mode, type 5, body.
std::vector<uint8_t> report(UCHAR element_length, size_t given)
{
    std::vector<uint8_t> r = {7, 1, 0, 0, 0, 39, element_length, 1, 0, 5};
    // Cuts the report or pads it with 0x11 to the size given, without touching the length at byte
    // 6, so the two can disagree.
    r.resize(given, 0x11);
    return r;
}

TEST_P(RrmReport, TheBeaconReportNeedsItsWholeElement)
{
    const ReportCase& c = GetParam();
    // read starts at 99, so the 0 expected after a failure must have been written by the call.
    ULONG read = 99, needed = 0;
    // An empty payload goes in as a null pointer with a length of 11, the smallest the command
    // accepts. The refusal is then for the missing buffer and not for the length.
    EXPECT_EQ(c.expect, Sta11RrmBeaconReport(port_, c.payload.empty() ? nullptr : (PVOID)c.payload.data(),
                                             c.payload.empty() ? 11 : (ULONG)c.payload.size(), &read, &needed));
    EXPECT_EQ(c.needed, needed);
    // The element starts at byte 5 with a 2-byte head, so the whole report is 5 + 2 + its length:
    // 27 for an element of 20.
    EXPECT_EQ(c.expect == NDIS_STATUS_SUCCESS ? c.payload[6] + 7u : 0u, read);
    if (c.expect == NDIS_STATUS_SUCCESS) {
        ASSERT_EQ(1u, bodies().size());
        // Category 5, report action 1, the caller's token, the element whole.
        std::vector<uint8_t> expect = {5, 1, 7};
        // The five bytes before the element are not sent, apart from the token. With a length of
        // 20 the range is 22 bytes and the body 25.
        expect.insert(expect.end(), c.payload.begin() + 5, c.payload.begin() + 5 + 2 + c.payload[6]);
        EXPECT_EQ(expect, bodies()[0]);
    } else {
        EXPECT_TRUE(bodies().empty());
    }
}

// With 26 bytes against 27 the command names the 27 it needs. The ten-byte report would be whole
// by its own length, 3 + 7, but falls under the fixed minimum of 11. The last three cases have the
// right size and one changed byte each, so only that field can be the reason for the refusal.
INSTANTIATE_TEST_SUITE_P(
    Reports, RrmReport,
    ::testing::Values(ReportCase{"exactly_byte6_plus_7", report(20, 27), NDIS_STATUS_SUCCESS, 0},
                      ReportCase{"one_byte_less", report(20, 26), NDIS_STATUS_INVALID_LENGTH, 27},
                      ReportCase{"ten_bytes", report(3, 10), NDIS_STATUS_INVALID_LENGTH, 11},
                      ReportCase{"no_buffer", {}, NDIS_STATUS_INVALID_DATA, 0},
                      ReportCase{"not_a_report_element", [] { auto r = report(20, 27); r[5] = 38; return r; }(),
                                 NDIS_STATUS_INVALID_PARAMETER, 0},
                      ReportCase{"not_a_beacon_report", [] { auto r = report(20, 27); r[9] = 6; return r; }(),
                                 NDIS_STATUS_INVALID_PARAMETER, 0},
                      ReportCase{"repetitions_not_1", [] { auto r = report(20, 27); r[1] = 2; return r; }(),
                                 NDIS_STATUS_INVALID_PARAMETER, 0}),
    [](const auto& i) { return std::string(i.param.desc); });

// A received frame's type, the two wishes of the measurement, and whether the frame must go up.
struct RxCase {
    const char* desc;
    uint8_t frame_control;
    uint8_t want_beacons, want_probe_responses;
    bool indicated;
    // The packet length reported with the frame; the bytes behind it are 40 in each case.
    uint16_t length = 40;
};

class RrmRx : public FtTest, public ::testing::WithParamInterface<RxCase> {};

// Hands one frame to the receive hook and reads the indication back. The hook returns 0 whether or
// not it passes the frame up.
TEST_P(RrmRx, BeaconsAndProbeResponsesGoUpWhileTheMeasurementAsks)
{
    const RxCase& c = GetParam();
    radio()->ic_config.rp_rrm = 1;
    // The state has to exist before its flags can be written: iv_rrm is read only after this call.
    ASSERT_EQ(0, ieee80211_rrm_state_create(nullptr, port_->Vap)) << "the measurement state of an 802.11k vap";
    ieee80211_rrm* rrm = port_->Vap->iv_rrm;
    // Index 0 asks for beacons and index 1 for probe responses.
    rrm->rrm_bcnreq_flags[0] = c.want_beacons;
    rrm->rrm_bcnreq_flags[1] = c.want_probe_responses;
    std::vector<uint8_t> f(40, 0xEE);
    f[0] = c.frame_control;
    f[1] = 0;
    wbuf w{};
    w.data = f.data();
    w.buf_start = f.data();
    w.pktlen = c.length;
    ieee80211_rx_status rs{};
    rs.rs_rssi = 40;
    rs.rs_freq = 2437;
    rs.rs_tstamp = 0x1122334455667788ull;
    rs.rs_ratekbps = 6000;
    EXPECT_EQ(0, StaRrmRxFrameHook(port_, &w, &rs));
    const auto got = vendor(STA_RRM_IND_FRAME);
    // Freed before the assertions, since a failed ASSERT leaves the test at once. The payloads in
    // got are copies and stay valid.
    ieee80211_rrm_state_free(port_->Vap);
    radio()->ic_config.rp_rrm = 0;
    ASSERT_EQ(c.indicated ? 1u : 0u, got.size());
    if (!c.indicated)
        return;
    const std::vector<uint8_t>& p = got[0];
    // The 70 bytes around the frame are a 12-byte head, an 8-byte item head, the 48-byte receive
    // context and 2 zero bytes at the end; a frame of 40 gives 110.
    ASSERT_EQ(f.size() + 70, p.size());
    EXPECT_EQ(2u, u32(p, 0));
    EXPECT_EQ(2u, u32(p, 4));
    EXPECT_EQ(f.size(), u32(p, 8));
    EXPECT_EQ(f, std::vector<uint8_t>(p.begin() + 12, p.begin() + 12 + f.size()));
    // The item with the receive context follows the frame directly, so its position depends on the
    // frame's length: 52 for 40 bytes.
    const size_t item = 12 + f.size();
    EXPECT_EQ(5u, u32(p, item));
    EXPECT_EQ(48u, u32(p, item + 4));
    DOT11_EXTSTA_RECV_CONTEXT rc;
    // Copied out because the context has no guaranteed alignment inside the payload, and it holds
    // a 64-bit timestamp.
    std::memcpy(&rc, p.data() + item + 8, sizeof rc);
    EXPECT_EQ(0x80, rc.Header.Type);
    EXPECT_EQ(1, rc.Header.Revision);
    EXPECT_EQ(48, rc.Header.Size);
    EXPECT_EQ(0x4u, rc.uReceiveFlags);
    EXPECT_EQ(2437u, rc.uChCenterFrequency);
    // The receive status gives the signal above a noise floor of -95 dBm: 40 becomes -55.
    EXPECT_EQ(40 - 95, rc.lRSSI);
    // The rate is in units of 500 kbit/s, so 6000 kbit/s is 12.
    EXPECT_EQ(12, rc.ucDataRate);
    EXPECT_EQ(0x1122334455667788ull, rc.ullTimestamp);
    EXPECT_EQ(0, p[p.size() - 1] | p[p.size() - 2]);
}

// The first byte is the frame control: 0x80 a beacon, 0x50 a probe response, 0x40 a probe request,
// 0x88 a QoS data frame. beacon_unwanted sets the other flag, so mixing up the two would show. The
// empty frame has a beacon's bytes in its buffer but length 0, so the length must be checked
// before the type is read.
INSTANTIATE_TEST_SUITE_P(Frames, RrmRx,
                         ::testing::Values(RxCase{"beacon_wanted", 0x80, 1, 0, true},
                                           RxCase{"beacon_unwanted", 0x80, 0, 1, false},
                                           RxCase{"probe_response_wanted", 0x50, 0, 1, true},
                                           RxCase{"probe_request", 0x40, 1, 1, false},
                                           RxCase{"data_frame", 0x88, 1, 1, false},
                                           RxCase{"empty_frame", 0x80, 1, 1, false, 0}),
                         [](const auto& i) { return std::string(i.param.desc); });

}  // namespace
}  // namespace ndis_test
