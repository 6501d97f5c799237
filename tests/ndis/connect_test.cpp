// The station's infrastructure connection: the connect request over the
// candidate list, join with its retry, authentication and association with
// theirs, the AP's departures, the connection's completion and the
// disconnect, against the MLME's recorded requests and scripted completions.
#include <cstring>
#include <string>
#include <vector>

#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_nlo.h"
#include "ndis/extsta/sta_ft.h"
#include "ndis/extsta/sta_roam.h"
#include "umac/crypto/ieee80211_security.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_named_events.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/fakes/fake_umac_services.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_priv.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "kdl/os/win_nwf/mp_timer.h"

namespace ndis_test {
namespace {

// The two BSSIDs differ in the last byte alone, so a check that must tell A from B has to compare
// all six bytes, as the memcmp calls below do.
const uint8_t kApA[6] = {0x0A, 0x4B, 0x45, 0, 0, 0xA1};
const uint8_t kApB[6] = {0x0A, 0x4B, 0x45, 0, 0, 0xB2};

// MLME handler slots the fake completes.
constexpr int kJoin = 0;
constexpr int kAuth = 2;
constexpr int kAssoc = 4;
// These two slots go through mlme_indicate with a peer address and a reason. The slots above go
// through complete() with a status.
constexpr int kDeauthIndication = 9;
constexpr int kDisassocIndication = 12;

// Reads four bytes in host order. memcpy is used because the offset need not be aligned for a
// ULONG. The caller must make sure that off + 4 lies within the buffer; nothing is checked here.
ULONG u32(const std::vector<uint8_t>& b, size_t off)
{
    ULONG v = 0;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// Fixture with two candidate APs, A on 2.4 GHz and B on 5 GHz. Candidate lists and MLME
// completions are scripted, so an exchange stands still after each request until the test
// completes it. That lets a test look at the state between two steps. TearDown also checks that
// the station gave back every reference it took on either entry.
class ConnectTest : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        chan_a_.ic_freq = 2437;
        chan_a_.ic_ieee = 6;
        chan_b_.ic_freq = 5180;
        chan_b_.ic_ieee = 36;
        // Both entries carry the same three name bytes, which target() writes into a roam target
        // too, so A and B count as two APs of one network. Each entry points at its channel
        // member, so a test can change the channel's flags later and the entry sees it.
        ea_entry_ = kel_fake::make_scan_entry(kApA, &chan_a_, {'k', 'e', 'l'});
        eb_entry_ = kel_fake::make_scan_entry(kApB, &chan_b_, {'k', 'e', 'l'});
        ea_ = ea_entry_.get();
        eb_ = eb_entry_.get();
        // Taken before the station touches the entries. TearDown compares against these counts, so
        // they must be read before the first connect.
        refs_ea_ = ieee80211_scan_entry_reference_count(ea_);
        refs_eb_ = ieee80211_scan_entry_reference_count(eb_);
        svc().mlme_requests.clear();
        svc().candidates.clear();
        svc().script_candidates = true;
        svc().script_mlme = true;   // the engine's MLME requests are recorded and completed by the tests
        // Done last, so that whatever set-up indicated is gone and a test can compare the full
        // list from codes().
        adapter_->clear_indications();
    }
    void TearDown() override
    {
        // A test may end connected or in the middle of an exchange, with references still held on
        // the entries. The reset drops them, so it has to come before the two counts are compared,
        // and scripting stays on until it is through.
        StaResetConnection(port_, 0, 1, 1);
        svc().candidates.clear();
        EXPECT_EQ(refs_ea_, ieee80211_scan_entry_reference_count(ea_)) << "every reference on A given back";
        EXPECT_EQ(refs_eb_, ieee80211_scan_entry_reference_count(eb_)) << "every reference on B given back";
        // Put back here and not in the test that sets it: a fatal assertion leaves the test body
        // early, but TearDown still runs.
        radio()->ic_same_candidate_retry = 0;
        svc().script_mlme = false;
        svc().script_candidates = false;
        OidTest::TearDown();
    }
    kel_fake::UmacServices& svc() { return kel_fake::umac_services(); }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }
    STA_CONNECTION& conn() { return StaOf(port_)->Conn; }
    STA_CONNECT_CONTEXT* ctx() { return StaConnectContext(port_); }
    // Answers the outstanding request of that slot. The tests use 0 for success, 16 for a
    // time-out, -1 for a cancel, and other positive values for a refusal or another failure.
    void complete(int slot, int32_t status) { kel_fake::mlme_complete(port_->Vap, slot, status); }

    // Returns copies in the order of indication, so the result stays usable after
    // clear_indications().
    std::vector<host::StatusRecord> of(NDIS_STATUS code)
    {
        std::vector<host::StatusRecord> out;
        for (const auto& i : adapter_->indications())
            if (i.code == code)
                out.push_back(i);
        return out;
    }
    // Every code in order, whatever its kind. Comparing the whole list therefore also fails on an
    // extra or misplaced indication, which of() would not show.
    std::vector<NDIS_STATUS> codes()
    {
        std::vector<NDIS_STATUS> out;
        for (const auto& i : adapter_->indications())
            out.push_back(i.code);
        return out;
    }
    // The status words of the association and connection completions.
    std::vector<ULONG> assoc_statuses()
    {
        // The address starts at offset 4 and takes 6 bytes, to offset 10; the status word follows
        // at the next multiple of four, 12.
        std::vector<ULONG> out;
        for (const auto& r : of(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION))
            out.push_back(u32(r.buffer, 12));
        return out;
    }
    std::vector<ULONG> conn_statuses()
    {
        // The connection completion has no address in front, so its status sits directly after the
        // 4-byte header. The roaming completion is read at the same offset.
        std::vector<ULONG> out;
        for (const auto& r : of(NDIS_STATUS_DOT11_CONNECTION_COMPLETION))
            out.push_back(u32(r.buffer, 4));
        return out;
    }
    std::vector<std::string> requests()
    {
        std::vector<std::string> out;
        for (const auto& r : svc().mlme_requests)
            out.push_back(r.type);
        return out;
    }
    // One entry for each request of that type, so the size of the result also tells how often the
    // request was sent.
    std::vector<uint32_t> timeouts(const std::string& type)
    {
        std::vector<uint32_t> out;
        for (const auto& r : svc().mlme_requests)
            if (r.type == type)
                out.push_back(r.timeout_ms);
        return out;
    }
    // Connect with the candidates and run the exchange up to the
    // association request.
    void connect_to_association(std::vector<ieee80211_scan_entry*> candidates)
    {
        // The list must be in place before the connect, because the station builds its candidates
        // inside that call.
        svc().candidates = candidates;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
        complete(kJoin, 0);
        complete(kAuth, 0);
        // The association request is out and unanswered here. Tests use this point to inject
        // time-outs, refusals, a departing AP or a hand-made response.
        ASSERT_EQ(STA_AS_ASSOCIATING, conn().AssocState);
    }
    void connect_fully(std::vector<ieee80211_scan_entry*> candidates)
    {
        // Leaves the connect's indications and requests recorded. A test that looks at what
        // happens afterwards clears them first.
        connect_to_association(candidates);
        complete(kAssoc, 0);
        ASSERT_EQ(STA_ASSOC_STATE_ASSOCIATED, conn().AssocState);
    }

    // Declared before the scan entries that point at them, so the channels are destroyed after the
    // entries.
    ieee80211_chan chan_a_{}, chan_b_{};
    kel_fake::FakeScanEntry ea_entry_, eb_entry_;
    // Plain pointers into the two owners above. After an element is added to an entry they have to
    // be read from the owner again, or checked to be unchanged.
    ieee80211_scan_entry* ea_ = nullptr;
    ieee80211_scan_entry* eb_ = nullptr;
    uint8_t refs_ea_ = 0, refs_eb_ = 0;
};

/* ---- connect ---------------------------------------------------------------------------------------- */

struct RevisionCase {
    ULONG ndis;
    UCHAR revision;
    ULONG size;        // the fixed part; the PHY list follows it
    // Always size + 4 in the table below: the PHY list starts where the fixed part ends and takes
    // four bytes here, and the beacon follows it.
    ULONG beacon_at;
};

class ConnectRevision : public ConnectTest, public ::testing::WithParamInterface<RevisionCase> {};

// Walks the exchange one completion at a time. Each completion makes the station send the next
// request, so the time-out checked after each step belongs to the request just sent.
TEST_P(ConnectRevision, OneCandidateRunsJoinAuthenticationAndAssociationToBothCompletions)
{
    const RevisionCase& c = GetParam();
    // The version decides which layout the association completion gets, so it is set before the
    // connect.
    host_->set_ndis_version(c.ndis);
    svc().candidates = {ea_};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
    // Authentication is not requested together with the join; it waits for the join's completion.
    EXPECT_EQ((std::vector<std::string>{"join"}), requests());
    EXPECT_EQ(ea_, svc().mlme_requests[0].entry);
    // The first four bytes of the report are copied into a vector just so that u32() can read
    // them.
    EXPECT_EQ(2u, u32(std::vector<uint8_t>(port_->NotificationReport, port_->NotificationReport + 4), 0))
        << "the notification report tells a connect";
    ASSERT_EQ(1u, svc().candidate_builds.size());
    EXPECT_EQ(0, svc().candidate_builds[0].high_cost_check) << "not strict";
    EXPECT_EQ((std::vector<uint32_t>{400}), timeouts("join"));
    complete(kJoin, 0);
    EXPECT_EQ((std::vector<uint32_t>{1000}), timeouts("auth"));
    complete(kAuth, 0);
    EXPECT_EQ((std::vector<uint32_t>{400}), timeouts("assoc"));
    complete(kAssoc, 0);

    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_CONNECTION_START, NDIS_STATUS_DOT11_ASSOCIATION_START,
                                        NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
                                        NDIS_STATUS_DOT11_CONNECTION_COMPLETION, NDIS_STATUS_DOT11_LINK_QUALITY}),
              codes())
        << "the completion indicates the link quality at once";
    auto done = of(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
    ASSERT_EQ(1u, done.size());
    const auto& b = done[0].buffer;
    EXPECT_EQ(c.revision, b[1]);
    // The header's 16-bit size, low byte first: 96 is stored as 0x60, 0x00. The shift binds
    // tighter than the or, so no brackets are needed.
    EXPECT_EQ(c.size, (ULONG)(b[2] | b[3] << 8));
    EXPECT_EQ(0, std::memcmp(b.data() + 4, kApA, 6));
    EXPECT_EQ(0u, u32(b, 12));
    // Offset 64 holds the offset of the PHY list. It equals the size of the fixed part, which is
    // how the list is known to follow directly.
    EXPECT_EQ(c.size, u32(b, 64)) << "PHY list";
    EXPECT_EQ(c.beacon_at, u32(b, 36)) << "beacon";
    EXPECT_EQ((std::vector<ULONG>{0}), conn_statuses());
    auto quality = of(NDIS_STATUS_DOT11_LINK_QUALITY);
    ASSERT_EQ(1u, quality.size());
    // The address at offset 12 ends at 18, and one more byte for the quality makes 19.
    EXPECT_EQ(19u, quality[0].buffer.size());
    EXPECT_EQ(0, std::memcmp(quality[0].buffer.data() + 12, kApA, 6)) << "the AP's quality";
    EXPECT_EQ(STA_ASSOC_STATE_ASSOCIATED, conn().AssocState);
    EXPECT_EQ(STA_CONN_STATE_CONNECTED, conn().ConnState);
    // The connect counts as one pending operation and so does a running exchange. Zero means both
    // were given back, which a reset waits for.
    EXPECT_EQ(0, ctx()->PendingOperations);
}

// Revision 2 is eight bytes longer than revision 1, which moves the PHY list and the beacon by
// eight as well: 88 and 92 against 96 and 100.
const RevisionCase kRevisions[] = {{kNdis630, 2, 96, 100}, {kNdis620, 1, 88, 92}};
INSTANTIATE_TEST_SUITE_P(Revisions, ConnectRevision, ::testing::ValuesIn(kRevisions));

// The join hands the BSS node's option byte to the vap only when the node's
// flag word carries bit 0.
TEST_F(ConnectTest, TheJoinTakesTheBssNodesOptionByteOnlyWhenItsFlagBitIsSet)
{
    for (const bool flagged : {false, true}) {
        SCOPED_TRACE(flagged);
        ieee80211_vap* vap = port_->Vap;
        ieee80211_node* bss = wlan_vap_get_bss_node(vap);
        ASSERT_NE(nullptr, bss);
        // Both vap fields start cleared in each pass, so what is found after the join was put
        // there by this join and not by the pass before.
        vap->iv_options &= ~IEEE80211_VOPT_BSS_OPTION;
        vap->iv_bss_option = 0;
        // The node holds the byte in both passes. With the flag bit clear the vap must stay at 0,
        // which shows that the flag decides and not the byte's value.
        bss->ni_option = 0xA5;
        bss->ni_flags = flagged ? (bss->ni_flags | IEEE80211_NODE_AUTH) : (bss->ni_flags & ~IEEE80211_NODE_AUTH);
        svc().candidates = {ea_};
        ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
        complete(kJoin, 0);
        EXPECT_EQ(flagged, (vap->iv_options & IEEE80211_VOPT_BSS_OPTION) != 0);
        EXPECT_EQ(flagged ? 0xA5 : 0, vap->iv_bss_option);
        EXPECT_EQ(STA_AS_AUTHENTICATING, conn().AssocState) << "authentication starts either way";
        // The second pass connects again on the same port, and a connect is refused while another
        // one runs, so each pass ends its own.
        ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Disconnect(port_));
        plat::run_for_ms(100);
    }
}

// A connection start clears the beacon-action flag beacon reception raises,
// only while the radio's option is on.
TEST_F(ConnectTest, TheConnectionStartClearsTheBeaconActionFlagOnlyWithTheOptionOn)
{
    auto* ic = (ieee80211_radio*)port_->DeviceHandle;
    ASSERT_NE(nullptr, ic);
    for (const bool option : {false, true}) {
        SCOPED_TRACE(option);
        ic->ic_beacon_action_option = option ? 1 : 0;
        // Raised again in each pass. With the option off it must still be 1 after the connect,
        // with the option on it must be 0.
        ic->ic_beacon_action_flag = 1;
        svc().candidates = {ea_};
        ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
        // Checked before the join is completed: the flag is cleared when the connection starts,
        // not when it succeeds.
        EXPECT_EQ(option ? 0 : 1, ic->ic_beacon_action_flag);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Disconnect(port_));
        plat::run_for_ms(100);
    }
    ic->ic_beacon_action_option = 0;
}

TEST_F(ConnectTest, AnEmptyListWaitsForTwoConnectionScansThenFailsWithExhaustedCandidates)
{
    // Cleared first, so that finding the bit set afterwards proves that the connect asked for the
    // scan.
    StaScanState(port_)->Flags &= ~STA_SCAN_PERIODIC_NOW;
    // SetUp left the candidate list empty. The connect is still accepted, and the station stays in
    // connecting without indicating a start, since there is no candidate to try yet.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
    EXPECT_TRUE(adapter_->indications().empty());
    EXPECT_EQ(STA_CS_CONNECTING, conn().ConnState);
    EXPECT_EQ(STA_AS_IDLE, conn().AssocState);
    EXPECT_TRUE(StaScanState(port_)->Flags & STA_SCAN_PERIODIC_NOW) << "a scan asked of the periodic decision";
    EXPECT_EQ(0, ctx()->PendingOperations);

    // Stands for two connection scans that brought nothing. Starting again with the list still
    // empty then gives up, and the connection start and its failed completion are both indicated
    // within that one call.
    ctx()->ConnectionScanCount = 2;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaStartConnection(port_, FALSE));
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_CONNECTION_START, NDIS_STATUS_DOT11_CONNECTION_COMPLETION}),
              codes());
    EXPECT_EQ((std::vector<ULONG>{STA_ASSOC_CANDIDATES_EXHAUSTED}), conn_statuses());
    EXPECT_EQ(STA_CS_IDLE, conn().ConnState);
}

TEST_F(ConnectTest, ASecondConnectOrARestartOutsideConnectingIsRefused)
{
    // No connect has been requested, so the station is not in connecting and there is nothing to
    // restart.
    EXPECT_EQ((NDIS_STATUS)0xC0000001, StaStartConnection(port_, FALSE));
    svc().candidates = {ea_};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
    // The first connect still waits for its join. The second is turned away with a different
    // status and must leave the pending count alone, or a later reset would wait for an operation
    // that does not exist.
    EXPECT_EQ((NDIS_STATUS)0xC001000D, Sta11Connect(port_));
    EXPECT_EQ(1, ctx()->PendingOperations) << "only the running connect";
}

TEST_F(ConnectTest, ADisconnectDuringTheJoinCancelsWithoutTryingAnotherCandidate)
{
    // B is listed so that an ordinary join failure would have somewhere to go. A cancel has to end
    // the request without moving on to it.
    svc().candidates = {ea_, eb_};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Disconnect(port_));
    EXPECT_EQ((std::vector<std::string>{"join"}), requests()) << "B is never tried";
    // The completion is already there when the disconnect returns, so the disconnect sees the
    // cancelled join through to its end. The connection reports the cancel itself, not exhausted
    // candidates.
    EXPECT_EQ((std::vector<ULONG>{STA_ASSOC_CANCELLED}), conn_statuses());
    EXPECT_TRUE(assoc_statuses().empty()) << "no association was started";
    EXPECT_EQ(STA_CS_IDLE, conn().ConnState);
    EXPECT_EQ(0, ctx()->PendingOperations);
    EXPECT_EQ((NDIS_STATUS)0xC0000001, Sta11Disconnect(port_)) << "nothing left to disconnect";
}

TEST_F(ConnectTest, TheSameCandidateIsRepeatedFiveTimesInAllAcrossTheRequest)
{
    // With this option a failed candidate is tried again before the next one gets its turn. The
    // repeats come from one budget of five for the whole request, not five for each candidate.
    radio()->ic_same_candidate_retry = 1;
    svc().candidates = {ea_, eb_};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
    // Every join ends in a failure that is neither a time-out nor a cancel.
    for (int i = 0; i < 20 && conn().ConnState == STA_CS_CONNECTING; i++)
        complete(kJoin, 1);
    // The loop above stops as soon as the station leaves connecting. Its bound of 20 keeps a
    // candidate that is repeated without end from hanging the test.
    std::vector<ieee80211_scan_entry*> joined;
    for (const auto& r : svc().mlme_requests)
        joined.push_back(r.entry);
    // A is joined once and repeated five times, six joins in all. That uses up the budget, so B
    // gets its first try and no repeat.
    EXPECT_EQ((std::vector<ieee80211_scan_entry*>{ea_, ea_, ea_, ea_, ea_, ea_, eb_}), joined);
    EXPECT_EQ((std::vector<ULONG>{STA_ASSOC_CANDIDATES_EXHAUSTED}), conn_statuses());
    // Seven attempts at 2 each make 14: 12 on A and 2 on B.
    EXPECT_EQ(7u * 2, ieee80211_scan_entry_assoc_fail_count(ea_) + ieee80211_scan_entry_assoc_fail_count(eb_))
        << "each failed attempt adds 2";
}

TEST_F(ConnectTest, WithoutTheOptionAFailedAttemptMovesToTheNextCandidate)
{
    svc().candidates = {ea_, eb_};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
    // Status 1 is neither a time-out nor a cancel, so the join itself is not retried. A is marked
    // down by one and B is joined at once.
    complete(kJoin, 1);
    ASSERT_EQ(2u, svc().mlme_requests.size());
    EXPECT_EQ(eb_, svc().mlme_requests[1].entry);
    EXPECT_EQ(1, ieee80211_scan_entry_demerit(ea_));
}

TEST_F(ConnectTest, ASecuredBssCancelsTheRadiosScansAndHoldsTheStationsFor2Seconds)
{
    // Element 48 is the RSN element. Its presence is what makes this BSS a secured one; the entry
    // from SetUp has none and counts as open.
    kel_fake::add_element(ea_entry_, 48, {1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 2});
    // Read again from the owner after the element was added, so that the candidate list and the
    // reference check use the entry as it is now.
    ea_ = ea_entry_.get();
    // A scan of another requestor, queued behind one that runs.
    USHORT other = 0;
    ASSERT_EQ(0, wlan_scan_get_requestor_id(port_->Vap, "Other", &other));
    ieee80211_scan_params params{};
    wlan_set_default_scan_params(port_->Vap, &params, port_->Vap->iv_opmode, 1, 0, 0, 0, 0, nullptr, 0);
    uint32_t ids[2] = {};
    // Two scans of the same requestor: one runs and one waits behind it, so both a running and a
    // queued scan must be seen to go.
    ASSERT_EQ(0, wlan_scan_start(port_->Vap, &params, other, 1, &ids[0]));
    ASSERT_EQ(0, wlan_scan_start(port_->Vap, &params, other, 1, &ids[1]));
    connect_fully({ea_});
    for (uint32_t id : ids) {
        ieee80211_scan_request_info info{};
        // A non-zero result means that the scheduler no longer knows the request.
        EXPECT_NE(0, wlan_scan_get_request_info(port_->Vap, id, &info)) << "scan " << id << " cancelled";
    }
    ieee80211_scan_scheduler* ssc = radio()->ic_scanner->ss_scheduler;
    // The hold names the station's own requestor, while the scans cancelled above belonged to
    // another one. The cancel and the hold are thus two separate effects.
    EXPECT_EQ(StaScanState(port_)->ExtStaRequestor, ssc->ssc_suspend_requestor);
    EXPECT_EQ(2000u, ssc->ssc_suspend_duration);
    EXPECT_EQ(0, ssc->ssc_enabled);
    // One millisecond past the 2000 ms hold.
    plat::run_for_ms(2001);
    EXPECT_EQ(1, ssc->ssc_enabled) << "the hold ends";
    wlan_scan_clear_requestor_id(port_->Vap, other);
}

// The counterpart of the test above. The connection is complete when the scheduler is looked at,
// so a hold placed anywhere during the exchange would show.
TEST_F(ConnectTest, AnOpenBssLeavesTheScanSchedulerRunning)
{
    connect_fully({ea_});
    EXPECT_EQ(1, radio()->ic_scanner->ss_scheduler->ssc_enabled);
}

/* ---- join ---------------------------------------------------------------------------------------------- */

struct JoinCase {
    const char* desc;
    // Whether A is stored as the last connection before the connect. It shortens the join's
    // time-out, because the station expects to find that BSS again.
    bool remembered;
    bool passive;
    uint32_t timeout;
};

class JoinRetry : public ConnectTest, public ::testing::WithParamInterface<JoinCase> {};

// A time-out sends the same join again with the same time limit, and a second one ends the
// attempt. As no association was started, the outcome shows in the connection completion and in
// the entry's failure count, not in an association indication.
TEST_P(JoinRetry, ATimeOutIsRetriedOnceThenTheAttemptFailsWithoutAnAssociationIndication)
{
    const JoinCase& c = GetParam();
    if (c.passive)
        chan_a_.ic_flags |= IEEE80211_CHAN_PASSIVE;
    if (c.remembered) {
        // The remembered BSS is A itself, the one candidate, so the join takes the shorter
        // time-out. The context is written with the connection lock held.
        kdl_os_spin_lock(&conn().ConnLock);
        StaSetLastConnectionContext(port_, ea_);
        os_spin_unlock(&conn().ConnLock);
    }
    svc().candidates = {ea_};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
    complete(kJoin, 16);
    complete(kJoin, 16);
    EXPECT_EQ((std::vector<uint32_t>{c.timeout, c.timeout}), timeouts("join"));
    EXPECT_TRUE(assoc_statuses().empty());
    EXPECT_TRUE(of(NDIS_STATUS_DOT11_ASSOCIATION_START).empty());
    EXPECT_EQ((std::vector<ULONG>{STA_ASSOC_CANDIDATES_EXHAUSTED}), conn_statuses());
    EXPECT_EQ(2u, ieee80211_scan_entry_assoc_fail_count(ea_)) << "attempt failed with 10, not cancelled";
    // A failed attempt also forgets the remembered BSS, so the next join does not use the short
    // time-out again.
    EXPECT_FALSE(StaHasLastConnectionContext(port_));
}

// A fresh join gets 400 ms and a remembered BSS 20 ms. On a passive-only channel the remembered
// BSS gets 100 ms more, 120 in all.
const JoinCase kJoinCases[] = {
    {"fresh", false, false, 400},
    {"remembered BSS", true, false, 20},
    {"remembered BSS on a passive-only channel", true, true, 120},
};
INSTANTIATE_TEST_SUITE_P(Table, JoinRetry, ::testing::ValuesIn(kJoinCases),
                         [](const auto& i) { return std::string(i.param.remembered ? (i.param.passive ? "Passive" : "Remembered") : "Fresh"); });

TEST_F(ConnectTest, AJoinThatCannotStartFailsTheAttemptAndTriesTheNext)
{
    svc().candidates = {ea_, eb_};
    svc().mlme_start_status = 0x3FFFFFFF;   // a negated failure
    // Both joins fail to start inside this call, so the connection completion is indicated before
    // it returns. The caller must not take success here to mean that an attempt is running.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_)) << "the request is answered by its completion";
    // Set back before the checks, so that requests made after this point can start again.
    svc().mlme_start_status = 0;
    // The fake records a request even when it refuses to start it, so two entries mean that A and
    // then B were tried.
    EXPECT_EQ(2u, svc().mlme_requests.size());
    EXPECT_EQ((std::vector<ULONG>{STA_ASSOC_CANDIDATES_EXHAUSTED}), conn_statuses());
    EXPECT_EQ(0, ctx()->PendingOperations);
}

/* ---- exchanges ------------------------------------------------------------------------------------------ */

TEST_F(ConnectTest, FourAuthenticationTimeOutsMakeTheApUnreachableAndTheNextCandidateIsJoined)
{
    // The first authentication and three repeats make four requests. The fourth time-out does not
    // send a fifth but gives A up and joins B.
    svc().candidates = {ea_, eb_};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
    complete(kJoin, 0);
    for (int i = 0; i < 4; i++)
        complete(kAuth, 16);
    EXPECT_EQ((std::vector<std::string>{"join", "auth", "auth", "auth", "auth", "join"}), requests());
    EXPECT_EQ(eb_, svc().mlme_requests.back().entry);
    EXPECT_EQ((std::vector<uint32_t>{1000, 1000, 1000, 1000}), timeouts("auth"));
    EXPECT_TRUE(conn_statuses().empty());
    EXPECT_EQ(2u, ieee80211_scan_entry_assoc_fail_count(ea_));
    // A's exchange gave its own operation back. B's join is running now, and a join adds none to
    // the count.
    EXPECT_EQ(1, ctx()->PendingOperations) << "the connect's only";
}

struct AuthEndCase {
    const char* desc;
    // Given to complete(kAuth, ...) in order, one for each authentication request the station is
    // expected to send. The number of requests must therefore equal the length of this list.
    std::vector<int32_t> completions;
};

// Covers the two ways an authentication ends without an answer from the AP.
class AuthenticationEnd : public ConnectTest, public ::testing::WithParamInterface<AuthEndCase> {};

// The flag stands for an association start indicated before the exchange, so
// that the attempt's ending status is indicated and can be read.
TEST_P(AuthenticationEnd, RetriesRunningOutOrACancelEndTheAttemptAsUnreachable)
{
    svc().candidates = {ea_};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
    complete(kJoin, 0);
    ctx()->AssocStartIndicated = 1;
    for (int32_t c : GetParam().completions)
        complete(kAuth, c);
    // Both endings are reported as an unreachable AP. The connection then says that its candidates
    // are exhausted, since A was the only one.
    EXPECT_EQ((std::vector<ULONG>{STA_ASSOC_UNREACHABLE}), assoc_statuses());
    EXPECT_EQ((std::vector<ULONG>{STA_ASSOC_CANDIDATES_EXHAUSTED}), conn_statuses());
    EXPECT_EQ(GetParam().completions.size(), timeouts("auth").size());
    EXPECT_EQ(0, ctx()->PendingOperations);
}

// A cancel takes a single completion: unlike a time-out it is not followed by another request.
const AuthEndCase kAuthEnds[] = {
    {"four time-outs", {16, 16, 16, 16}},
    {"cancelled", {-1}},
};
INSTANTIATE_TEST_SUITE_P(Table, AuthenticationEnd, ::testing::ValuesIn(kAuthEnds));

TEST_F(ConnectTest, AnAuthenticationRefusalEndsTheAttemptWithTheStatusCode)
{
    svc().candidates = {ea_};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
    complete(kJoin, 0);
    // An answer with a status other than 0 is final: the request is not repeated as after a
    // time-out. No association start was indicated in this test, so the attempt's own status is
    // not indicated, and the connection completion is what can be checked.
    complete(kAuth, 13);
    EXPECT_EQ((std::vector<ULONG>{STA_ASSOC_CANDIDATES_EXHAUSTED}), conn_statuses());
    EXPECT_EQ(0, ctx()->PendingOperations);
}

TEST_F(ConnectTest, AnAssociationIsTriedTwiceAtMost)
{
    // The association request and one repeat, against four tries for an authentication. Here the
    // association start has been indicated by the station, so the attempt's ending status is
    // indicated without setting the flag by hand.
    connect_to_association({ea_});
    complete(kAssoc, 16);
    EXPECT_EQ(2u, timeouts("assoc").size());
    EXPECT_EQ(1u, of(NDIS_STATUS_DOT11_ASSOCIATION_START).size()) << "the re-send indicates no second start";
    complete(kAssoc, 16);
    EXPECT_EQ(2u, timeouts("assoc").size());
    EXPECT_EQ((std::vector<ULONG>{STA_ASSOC_UNREACHABLE}), assoc_statuses());
    EXPECT_EQ((std::vector<ULONG>{STA_ASSOC_CANDIDATES_EXHAUSTED}), conn_statuses());
    EXPECT_EQ(0, ctx()->PendingOperations);
}

// The protocol layer sends the request inside the call the station makes
// under its connection lock; the copy is kept there.
TEST_F(ConnectTest, TheRequestSentInsideTheAssociationCallIsKept)
{
    // Makes the fake send a 40-byte frame from within the association request. The copy must not
    // depend on anything that happens after that call returns.
    svc().assoc_request_frame = std::vector<uint8_t>(40, 0x5A);
    connect_to_association({ea_});
    // Cleared before the first fatal assertion, so that a failure here cannot leave the frame
    // behind in the shared services.
    svc().assoc_request_frame.clear();
    ASSERT_NE(nullptr, ctx()->SavedAssocReq);
    EXPECT_EQ(40, ctx()->SavedAssocReqLength);
    // The last of the 40 bytes, which shows that the frame was copied to its end.
    EXPECT_EQ(0x5A, ctx()->SavedAssocReq[39]);
}

class DeauthenticatedWhilePending : public ConnectTest, public ::testing::WithParamInterface<int32_t> {};

// The AP leaves while its answer is still awaited. The state changes at once, but the attempt ends
// when the outstanding association request completes. Even a completion with status 0 must then
// not lead to an association.
TEST_P(DeauthenticatedWhilePending, TheResponseOrTimeOutEndsTheAttemptWithTheReason)
{
    connect_to_association({ea_});
    kel_fake::mlme_indicate(port_->Vap, kDeauthIndication, kApA, 7);
    EXPECT_EQ(STA_AS_DEAUTHENTICATED, conn().AssocState);
    complete(kAssoc, GetParam());
    // The status is a base value plus the reason the AP gave, 7 here.
    EXPECT_EQ((std::vector<ULONG>{STA_ASSOC_PEER_DEAUTHENTICATED + 7}), assoc_statuses());
    EXPECT_EQ(1u, timeouts("assoc").size()) << "no re-send after the AP left";
    EXPECT_EQ(0, ctx()->PendingOperations);
}

// 0 is an accepting response that arrives too late, 16 is a time-out, which would otherwise cause
// a re-send.
INSTANTIATE_TEST_SUITE_P(ResponseOrTimeOut, DeauthenticatedWhilePending, ::testing::Values(0, 16));

TEST_F(ConnectTest, ARefusalWithStatus30CarriesTheComebackTime)
{
    // The comeback time is the last word of the revision 2 layout: offset 92 plus 4 bytes gives
    // 96. Revision 1 ends at 88 and has no room for it, so the test needs the newer version.
    host_->set_ndis_version(kNdis630);
    port_->Vap->iv_assoc_comeback_time = 1234;
    connect_to_association({ea_});
    complete(kAssoc, 30);
    auto done = of(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
    ASSERT_EQ(1u, done.size());
    // 0x30000 plus the status code: 30 is 0x1E, which gives 0x3001E.
    EXPECT_EQ(0x3001Eu, u32(done[0].buffer, 12));
    EXPECT_EQ(1234u, u32(done[0].buffer, 92));
}

TEST_F(ConnectTest, TheResponseGivesTheAssociationIdOnlyWhenItHoldsTheField)
{
    connect_to_association({ea_});
    // The field takes two bytes from offset 2, so a frame needs at least four. With three, its
    // first byte is there and its second is not.
    uint8_t bytes[3] = {0x11, 0x00, 0x05};
    wbuf frame{};
    frame.data = bytes;
    frame.pktlen = sizeof bytes;
    // The handler is called directly because complete() takes only a status, while this test has
    // to supply the association id and the response frame.
    StaMlmeHandlers.mlme_assoc_complete(port_, 0, 5, &frame);
    EXPECT_EQ(0u, dev().count("wow_set_info_u16")) << "a 3-byte frame has no field at offset 2";
    // The id passed as an argument is kept all the same. A short frame costs the device its
    // information, not the association.
    EXPECT_EQ(5, ctx()->AssociationId);
    EXPECT_EQ(STA_ASSOC_STATE_ASSOCIATED, conn().AssocState);
}

// The parameter is the frame length: 4 is just enough to hold the field, 6 leaves bytes after it.
class AssociationIdField : public ConnectTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(AssociationIdField, TheResponseFieldAtOffset2ReachesTheDevice)
{
    connect_to_association({ea_});
    uint8_t bytes[6] = {0x11, 0x00, 0x05, 0xC0, 0, 0};
    wbuf frame{};
    frame.data = bytes;
    frame.pktlen = GetParam();
    StaMlmeHandlers.mlme_assoc_complete(port_, 0, 5, &frame);
    auto calls = dev().only("wow_set_info_u16");
    ASSERT_EQ(1u, calls.size());
    // The bytes 0x05, 0xC0 read low byte first give 0xC005. The device gets the field as it stands
    // in the frame, with its two top bits still set, and not the bare id 5.
    EXPECT_EQ(0xC005u, calls[0].args[0]);
}

INSTANTIATE_TEST_SUITE_P(FrameSizes, AssociationIdField, ::testing::Values(4, 6));

class BeaconRssiArming : public ConnectTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BeaconRssiArming, AnAcceptedResponseArmsTheThresholdOnlyWithHardwareBeaconProcessing)
{
    // The parameter is the table's switch for hardware beacon processing. With 0 the same accepted
    // response must not arm anything.
    table().hwbeaconproc_active = GetParam();
    StaOf(port_)->RoamPolicy = 4;   // profile 4 off a known channel: the fallback group 2, 30
    connect_to_association({ea_});
    complete(kAssoc, 0);
    // Set back as soon as the response has been handled, since the threshold was read during the
    // completion.
    StaOf(port_)->RoamPolicy = 0;
    auto calls = dev().only("hw_beacon_rssi_threshold_enable");
    ASSERT_EQ(GetParam() ? 1u : 0u, calls.size());
    if (!calls.empty()) {
        EXPECT_EQ(30u, calls[0].args[0]) << "the current roam threshold";
    }
    table().hwbeaconproc_active = 0;
}

INSTANTIATE_TEST_SUITE_P(HardwareBeaconProcessing, BeaconRssiArming, ::testing::Values(0u, 1u));

TEST_F(ConnectTest, ARefusedResponseArmsNoThreshold)
{
    // Switched on, so that the refusal is the one reason left for the threshold not to be armed.
    table().hwbeaconproc_active = 1;
    connect_to_association({ea_});
    complete(kAssoc, 17);
    EXPECT_EQ(0u, dev().count("hw_beacon_rssi_threshold_enable"));
    table().hwbeaconproc_active = 0;
}

TEST_F(ConnectTest, ADeauthenticationWhileAssociatedIndicatesTheLossAndPenalisesTheAp)
{
    connect_fully({ea_});
    adapter_->clear_indications();
    // Compared as a difference, because the connect itself may already have changed the count.
    const uint32_t before = ieee80211_scan_entry_assoc_fail_count(ea_);
    StaScanState(port_)->Flags &= ~STA_SCAN_PERIODIC_NOW;
    kel_fake::mlme_indicate(port_->Vap, kDeauthIndication, kApA, 6);
    auto lost = of(NDIS_STATUS_DOT11_DISASSOCIATION);
    ASSERT_EQ(1u, lost.size());
    EXPECT_EQ(0, std::memcmp(lost[0].buffer.data() + 4, kApA, 6));
    // The loss carries the base for a deauthentication plus the AP's reason 6. A disassociation
    // uses a base of its own, as the next test shows.
    EXPECT_EQ(STA_ASSOC_PEER_DEAUTHENTICATED + 6, u32(lost[0].buffer, 12));
    EXPECT_EQ(before + 2, ieee80211_scan_entry_assoc_fail_count(ea_));
    EXPECT_EQ(STA_AS_IDLE, conn().AssocState);
    // The connection lets go of the entry when the AP leaves, which also gives its reference back.
    EXPECT_EQ(nullptr, conn().CurrentBss);
    EXPECT_TRUE(StaScanState(port_)->Flags & STA_SCAN_PERIODIC_NOW) << "the reconnect is left to the periodic decision";
    EXPECT_EQ(1, ieee80211_scan_entry_demerit(ea_));
}

TEST_F(ConnectTest, ADisassociationWhileAssociatedIndicatesItsOwnStatus)
{
    connect_fully({ea_});
    adapter_->clear_indications();
    kel_fake::mlme_indicate(port_->Vap, kDisassocIndication, kApA, 3);
    auto lost = of(NDIS_STATUS_DOT11_DISASSOCIATION);
    ASSERT_EQ(1u, lost.size());
    EXPECT_EQ(STA_ASSOC_PEER_DISASSOCIATED + 3, u32(lost[0].buffer, 12));
}

TEST_F(ConnectTest, ADeauthenticationBeforeAuthenticationIsOnlyCounted)
{
    // The join is complete and the authentication is still running. A deauthentication in this
    // state changes a counter and nothing else, so the exchange goes on.
    svc().candidates = {ea_};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
    complete(kJoin, 0);
    kel_fake::mlme_indicate(port_->Vap, kDeauthIndication, kApA, 2);
    EXPECT_EQ(1u, ctx()->IgnoredDeauths);
    EXPECT_EQ(STA_AS_AUTHENTICATING, conn().AssocState);
}

/* ---- candidates' age -------------------------------------------------------------------------------------- */

struct AgeCase {
    // One call of StaCandidateMaxAge. The kind selects which of the two scan times is used and
    // how; -1 is turned into a stored time of 0, which means that there was no such scan.
    const char* desc;
    ULONG kind;
    int64_t os_scan_ago;     // ms; -1 none
    int64_t full_scan_ago;   // ms; -1 none
    ULONG max_age;
};

class CandidateAge : public ConnectTest, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(CandidateAge, FollowsTheKindAndTheLastScans)
{
    const AgeCase& c = GetParam();
    // Moves the clock far enough that a scan 80 s ago still has a time above 0. Otherwise it could
    // be taken for no scan.
    plat::run_for_ms(100000);
    const int64_t now = plat::now_ms();
    // The operating system's scan is kept in the station's state and the last full scan in the
    // radio's scanner. They are set separately, so a case shows which of them its kind looks at.
    StaScanState(port_)->LastFullScanTime = c.os_scan_ago < 0 ? 0 : (ULONGLONG)(now - c.os_scan_ago);
    radio()->ic_scanner->ss_last_full_scan_time = c.full_scan_ago < 0 ? 0 : (uint64_t)(now - c.full_scan_ago);
    EXPECT_EQ(c.max_age, StaCandidateMaxAge(port_, c.kind));
    StaScanState(port_)->LastFullScanTime = 0;
    radio()->ic_scanner->ss_last_full_scan_time = 0;
}

// For kinds 0 and 1, a scan 10 s ago gives 10000 + 1000 = 11000 ms, so what that scan found still
// counts. At 80 s kind 0 falls to 0 and kind 1 to 76000. After a loss, 76000 is added to the
// scan's age: 10000 + 76000 = 86000. Kind 3 needs no scan time, and an unlisted kind gives 0.
const AgeCase kAgeCases[] = {
    {"OS scan 10 s ago", 0, 10000, -1, 11000},
    {"OS scan 80 s ago", 0, 80000, -1, 0},
    {"no OS scan", 0, -1, 10000, 0},
    {"full scan 10 s ago", 1, -1, 10000, 11000},
    {"full scan 80 s ago", 1, -1, 80000, 76000},
    {"no full scan", 1, -1, -1, 0},
    {"after a loss, full scan 10 s ago", 2, -1, 10000, 86000},
    {"after a loss, no full scan", 2, -1, -1, 76000},
    {"voice or targeted roam", 3, -1, -1, 751000},
    {"another kind", 4, 10000, 10000, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, CandidateAge, ::testing::ValuesIn(kAgeCases));

/* ---- disconnect --------------------------------------------------------------------------------------------- */

struct DisconnectCase {
    const char* desc;
    // Set in the adapter for the length of the disconnect. It changes the status that is
    // indicated, not the frames that are sent.
    LONG adapter_flags;
    ULONG status;
};

class Disconnect : public ConnectTest, public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(Disconnect, WhileAssociatedDisassociatesDeauthenticatesAndIndicates)
{
    const DisconnectCase& c = GetParam();
    connect_fully({ea_});
    adapter_->clear_indications();
    svc().deauths.clear();
    // Has the disassociation request recorded, so that its reason can be checked.
    svc().script_disassoc = true;
    // The flag is set just around the call and without touching the adapter's other bits. Left on,
    // it would make the fixture's own reset look like part of an adapter reset.
    InterlockedOr(&a_->Flags, c.adapter_flags);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Disconnect(port_));
    InterlockedAnd(&a_->Flags, ~c.adapter_flags);
    svc().script_disassoc = false;
    ASSERT_EQ(1u, svc().disassocs.size());
    // The disassociation and the deauthentication carry different reasons, 8 here and 3 below, and
    // each is sent once.
    EXPECT_EQ(8u, svc().disassocs[0].second);
    ASSERT_EQ(1u, svc().deauths.size());
    EXPECT_EQ(3, svc().deauths[0].second);
    auto lost = of(NDIS_STATUS_DOT11_DISASSOCIATION);
    ASSERT_EQ(1u, lost.size());
    EXPECT_EQ(c.status, u32(lost[0].buffer, 12));
    EXPECT_EQ(STA_CS_IDLE, conn().ConnState);
    EXPECT_EQ(STA_AS_IDLE, conn().AssocState);
    EXPECT_EQ(1u, ieee80211_scan_entry_assoc_state(ea_));
}

const DisconnectCase kDisconnectCases[] = {
    {"by the operating system", 0, STA_ASSOC_DISASSOCIATED_BY_OS},
    {"while resetting", (LONG)MP_ADAPTER_RESET_IN_PROGRESS, STA_ASSOC_DISASSOCIATED_BY_RESET},
};
INSTANTIATE_TEST_SUITE_P(Table, Disconnect, ::testing::ValuesIn(kDisconnectCases),
                         [](const auto& i) { return std::string(i.param.adapter_flags ? "Resetting" : "Os"); });

TEST_F(ConnectTest, TheResetWaitsForTheExchangeToFinish)
{
    svc().candidates = {ea_};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
    complete(kJoin, 0);
    // One for the connect and one for the authentication that is running. The reset has to wait
    // until both are gone.
    ASSERT_EQ(2, ctx()->PendingOperations);
    // The answer is on its way: the cancel finds no time-out to bring forward.
    MpTimerCancel(&port_->Vap->iv_mlme->im_timeout_timer);
    const int64_t start = plat::now_ms();
    // Completes the authentication as cancelled while the reset below is waiting. The port travels
    // as the timer's context, because a callback passed as a plain function pointer cannot capture
    // anything.
    NDIS_HANDLE timer = kel_test::make_timer_object(
        [](PVOID, PVOID ctx, PVOID, PVOID) { kel_fake::mlme_complete(((MP_PORT*)ctx)->Vap, kAuth, -1); }, port_);
    ASSERT_NE(nullptr, timer);
    LARGE_INTEGER due;
    // A negative due time is relative and counts in units of 100 ns: 300 times 10000 units is 300
    // ms.
    due.QuadPart = -300 * 10000LL;
    NdisSetTimerObject(timer, due, 0, nullptr);
    StaResetConnection(port_, 1, 1, 0);
    NdisFreeTimerObject(timer);
    // Not before 300 ms, or the reset returned with the exchange still open. Less than 400 ms
    // means that it noticed the end soon after the completion.
    EXPECT_GE(plat::now_ms() - start, 300);
    EXPECT_LT(plat::now_ms() - start, 400);
    EXPECT_EQ(0, ctx()->PendingOperations);
    EXPECT_EQ((std::vector<ULONG>{STA_ASSOC_CANCELLED}), conn_statuses());
}

/* ---- roaming ---------------------------------------------------------------------------------------------- */

constexpr int kReassoc = 5;

// Adds to the connect fixture a station that is allowed to roam, has no cap on the roam's duration
// and has lost no beacons. The periodic timer is stopped, so a roam happens when a test calls for
// it and not when the clock is moved.
class RoamTest : public ConnectTest {
protected:
    void SetUp() override
    {
        ConnectTest::SetUp();
        StaOf(port_)->RoamingEnabled = 1;
        StaOf(port_)->RoamTimeCap = 0;
        scan()->BeaconLostFound = 0;
        // Recorded in advance, because the roaming start carries this reason and a test reads it
        // back.
        StaCcxSetRoamReason(port_, STA_ROAM_REASON_LOW_QUALITY);
        // The tests run the roam themselves.
        MpTimerCancel(&scan()->PeriodicTimer);
    }
    void TearDown() override
    {
        port_->Vap->iv_targeted_roam = 0;
        // Takes down the 802.11r object that target() may have created. It comes before the base
        // fixture's TearDown because it still needs the port.
        StaFreeFt(port_);
        chan_a_.ic_flags = 0;
        ConnectTest::TearDown();
    }
    STA_SCAN_STATE* scan() { return StaScanState(port_); }
    // Names the BSSID that a targeted roam should go to. The buffer is laid out by hand: a 4-byte
    // name length, the name from offset 4 in a field of 32 bytes, then the BSSID at offset 36.
    void target(const uint8_t* bssid)
    {
        // The target lives in the 802.11r object (inactive here: the radio's switch is off).
        port_->Vap->iv_targeted_roam = 1;
        // Must come before the store at the end, since the object that StaFtOf returns is set up
        // here.
        ASSERT_EQ(NDIS_STATUS_SUCCESS, StaInitFt(port_));
        auto* t = (UCHAR*)kdl_os_mem_alloc_tracked(port_->MiniportAdapterHandle, STA_FT_TARGET_SIZE, 0, 0, "test",
                                                   __LINE__, 0);
        ASSERT_NE(nullptr, t);
        std::memset(t, 0, STA_FT_TARGET_SIZE);
        const ULONG len = 3;
        std::memcpy(t, &len, 4);
        std::memcpy(t + 4, "kel", 3);
        std::memcpy(t + 36, bssid, 6);
        // The buffer belongs to the 802.11r object from here on; the test does not free it.
        StaFtOf(port_)->RoamTarget = t;
    }
    // at() throws when fewer requests were made than a test expects, instead of reading past the
    // end.
    ieee80211_scan_entry* joined(size_t i) { return svc().mlme_requests.at(i).entry; }
};

TEST_F(RoamTest, RoamingOffRefuses)
{
    connect_fully({ea_});
    StaOf(port_)->RoamingEnabled = 0;
    // A usable candidate is on offer, so the refusal can come only from the switch.
    svc().candidates = {eb_};
    EXPECT_EQ(NDIS_STATUS_FAILURE, StaPerformRoam(port_, TRUE));
    EXPECT_EQ(STA_ASSOC_STATE_ASSOCIATED, conn().AssocState) << "nothing changed";
}

// The usual roam: the station stays associated with A until B answers, and so can send a
// reassociation that names A. No deauthentication goes out and no loss of A is indicated.
TEST_F(RoamTest, AStillValidAssociationReassociatesNamingTheOldBssid)
{
    connect_fully({ea_});
    adapter_->clear_indications();
    // Drops the connect's own requests, so that index 0 is the roam's join.
    svc().mlme_requests.clear();
    svc().candidates = {eb_};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaPerformRoam(port_, TRUE));
    ASSERT_EQ(1u, svc().mlme_requests.size());
    EXPECT_EQ("join", svc().mlme_requests[0].type);
    EXPECT_EQ(eb_, joined(0));
    EXPECT_TRUE(svc().deauths.empty()) << "no deauthentication while still associated";
    complete(kJoin, 0);
    complete(kAuth, 0);
    ASSERT_EQ(3u, svc().mlme_requests.size());
    EXPECT_EQ("reassoc", svc().mlme_requests[2].type);
    EXPECT_EQ(0, std::memcmp(svc().mlme_requests[2].prev_bssid.data(), kApA, 6)) << "the old AP named";
    complete(kReassoc, 0);
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_ROAMING_START, NDIS_STATUS_DOT11_ASSOCIATION_START,
                                        NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, NDIS_STATUS_DOT11_ROAMING_COMPLETION,
                                        NDIS_STATUS_DOT11_LINK_QUALITY}),
              codes());
    EXPECT_EQ(STA_ROAM_REASON_LOW_QUALITY, u32(of(NDIS_STATUS_DOT11_ROAMING_START)[0].buffer, 48));
    EXPECT_EQ(1, of(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION)[0].buffer[16]) << "bReAssocReq";
    EXPECT_EQ(0u, u32(of(NDIS_STATUS_DOT11_ROAMING_COMPLETION)[0].buffer, 4));
    EXPECT_EQ(eb_, conn().CurrentBss);
    EXPECT_EQ(STA_ASSOC_STATE_ASSOCIATED, conn().AssocState);
    // Leaving by a roam costs the old AP one failure, half of what a failed attempt or a
    // deauthentication adds.
    EXPECT_EQ(1u, ieee80211_scan_entry_assoc_fail_count(ea_)) << "the old AP counts one failure";
    EXPECT_EQ(0, ctx()->PendingOperations);
}

TEST_F(RoamTest, NoBetterCandidateLeavesTheAssociationAlone)
{
    connect_fully({ea_});
    adapter_->clear_indications();
    svc().mlme_requests.clear();
    // The list holds the AP the station is already on. The roam reports success, but sends nothing
    // and indicates nothing, not even a roaming start.
    svc().candidates = {ea_};
    EXPECT_EQ(NDIS_STATUS_SUCCESS, StaPerformRoam(port_, TRUE));
    EXPECT_TRUE(svc().mlme_requests.empty());
    EXPECT_TRUE(adapter_->indications().empty());
    EXPECT_EQ(0, ctx()->PendingOperations);
}

// After a scan, a connected station the decision asks to roam roams; one
// still connecting without an association starts its connection again.
TEST_F(RoamTest, AfterAScanAConnectedStationRoamsWhenTheDecisionAsks)
{
    connect_fully({ea_});
    adapter_->clear_indications();
    svc().mlme_requests.clear();
    svc().candidates = {eb_};
    // Stands for the verdict the scan's evaluation would have left behind.
    StaScanState(port_)->ScanRoamNeeded = 1;
    // The reconnect step is called with the connection lock held and leaves it held, so the test
    // takes and releases it itself.
    sta_conn::lock(port_);
    StaReconnectAfterScan(port_);
    sta_conn::unlock(port_);
    StaScanState(port_)->ScanRoamNeeded = 0;
    ASSERT_EQ(1u, svc().mlme_requests.size());
    EXPECT_EQ("join", svc().mlme_requests[0].type);
    EXPECT_EQ(eb_, joined(0));
}

struct LostCase {
    const char* desc;
    uint32_t channel_flags;
    // The number of deauthentications expected: none on a passive-scan-only channel, where the
    // station does not send to an AP it no longer hears.
    size_t deauths;
    uint8_t ft_auth = 0;   // a mobility-domain answer recorded while 802.11r is off
};
class LostBeaconRoam : public RoamTest, public ::testing::WithParamInterface<LostCase> {};

// With the beacons lost the old association is given up before the new attempt. The station
// deauthenticates where it may send, stops the BSS and indicates the loss, and then joins B with a
// plain association, because no association is left to carry over.
TEST_P(LostBeaconRoam, DeauthenticatesStopsTheBssAndIndicatesTheLossBeforeTheAttempt)
{
    const LostCase& c = GetParam();
    connect_fully({ea_});
    chan_a_.ic_flags = c.channel_flags;
    adapter_->clear_indications();
    svc().mlme_requests.clear();
    svc().deauths.clear();
    svc().stop_bss.clear();
    scan()->BeaconLostFound = 1;
    svc().candidates = {eb_};
    // The connect has already built a list, so the roam's first build is the one at this index.
    const size_t builds = svc().candidate_builds.size();
    radio()->ic_ft_auth = c.ft_auth;
    const NDIS_STATUS roamed = StaPerformRoam(port_, TRUE);
    // Put back before the first fatal assertion, so that a failure cannot leave it set on the
    // radio.
    radio()->ic_ft_auth = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, roamed);
    ASSERT_LT(builds, svc().candidate_builds.size());
    EXPECT_EQ(0, svc().candidate_builds[builds].high_cost_check) << "not strict after the loss";
    EXPECT_EQ(StaCandidateMaxAge(port_, 2), svc().candidate_builds[builds].max_age_ms) << "the age after a loss";
    ASSERT_EQ(c.deauths, svc().deauths.size()) << c.desc;
    if (c.deauths) {
        EXPECT_EQ(0, std::memcmp(svc().deauths[0].first.data(), port_->Vap->iv_bss->ni_macaddr, 6));
        EXPECT_EQ(1, svc().deauths[0].second) << "reason 1";
    }
    ASSERT_FALSE(svc().stop_bss.empty());
    // The roam's first stop of the BSS is the one checked; others may follow it.
    EXPECT_EQ(4u, svc().stop_bss[0].second);
    auto lost = of(NDIS_STATUS_DOT11_DISASSOCIATION);
    ASSERT_EQ(1u, lost.size());
    EXPECT_EQ(STA_ASSOC_UNREACHABLE, u32(lost[0].buffer, 12));
    EXPECT_EQ(NDIS_STATUS_DOT11_DISASSOCIATION, codes()[0]) << "the loss first, then the roaming start";
    ASSERT_EQ(1u, svc().mlme_requests.size());
    EXPECT_EQ(eb_, joined(0));
    complete(kJoin, 0);
    complete(kAuth, 0);
    EXPECT_EQ("assoc", svc().mlme_requests.back().type) << "the association is gone: a new one";
    complete(kAssoc, 0);
    EXPECT_EQ(0u, u32(of(NDIS_STATUS_DOT11_ROAMING_COMPLETION).at(0).buffer, 4));
}

const LostCase kLost[] = {
    {"active channel", 0, 1},
    {"passive-scan-only channel", IEEE80211_CHAN_PASSIVE, 0},
    {"a domain answer without 802.11r", 0, 1, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, LostBeaconRoam, ::testing::ValuesIn(kLost));

struct LimitCase {
    const char* desc;
    // 2 marks a connection made by a fast scan, which gets the shorter limit.
    USHORT last_connection_type;
    ULONG cap_ms;
    ULONG elapsed_ms;
    bool ends;
};
class RoamLimit : public RoamTest, public ::testing::WithParamInterface<LimitCase> {};

// The limit counts from StaStartRoaming and is looked at when a roam is performed. Past it, the
// period ends with a failed roaming completion and a disconnect; before it, nothing is indicated.
TEST_P(RoamLimit, TheRoamingPeriodEndsAtItsLimit)
{
    const LimitCase& c = GetParam();
    connect_fully({ea_});
    // With no candidates left no attempt can succeed, so the elapsed time alone decides how the
    // call ends.
    svc().candidates = {};
    plat::run_for_ms(100);
    StaStartRoaming(port_, STA_ROAM_REASON_LOW_QUALITY);
    ctx()->LastConnectionType = c.last_connection_type;
    StaOf(port_)->RoamTimeCap = c.cap_ms;
    // Drops the roaming start, so that the completion checked below comes from the call at the
    // limit.
    adapter_->clear_indications();
    plat::run_for_ms(c.elapsed_ms);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, StaPerformRoam(port_, TRUE));
    auto done = of(NDIS_STATUS_DOT11_ROAMING_COMPLETION);
    if (c.ends) {
        ASSERT_EQ(1u, done.size()) << c.desc;
        EXPECT_EQ(STA_ASSOC_CANDIDATES_EXHAUSTED, u32(done[0].buffer, 4));
        EXPECT_EQ(0u, ctx()->LastConnectionType);
        EXPECT_EQ(STA_CS_IDLE, conn().ConnState) << "disconnected";
    } else {
        EXPECT_TRUE(done.empty()) << c.desc;
    }
    ctx()->LastConnectionType = 0;
}

// The base limit is 5000 ms for a fast-scan connection and 20000 otherwise, and a cap other than 0
// can only lower it: a cap of 3000 turns 20000 into 3000, while 30000 leaves 5000 as it is. Pairs
// such as 4999 and 5001 sit on either side of a limit.
const LimitCase kLimits[] = {
    {"fast-scan connection, 5 s", 2, 0, 5001, true},
    {"fast-scan connection, within 5 s", 2, 0, 4999, false},
    {"otherwise 20 s", 0, 0, 20001, true},
    {"otherwise within 20 s", 0, 0, 19999, false},
    {"capped by the maximum roam duration", 0, 3000, 3001, true},
    {"a larger cap changes nothing", 2, 30000, 5001, true},
};
INSTANTIATE_TEST_SUITE_P(Table, RoamLimit, ::testing::ValuesIn(kLimits));

// How a roaming period ends tells the offload companion, while its match is
// pending: a failed roam that turns into a retry scan through the roam-retry
// event, a roam that completes (whatever its status) through the connected
// event, which also clears the match.
enum class RoamEnd { kRetried, kEndsAtItsLimit, kRoamsToB };

struct RoamEndCase {
    const char* desc;
    RoamEnd end;
    // With 0 the station is still connected and roaming as before, but no companion waits for the
    // result, so neither event may be signalled.
    UCHAR match_pending;
    UCHAR offload_supported;
    bool retry_signalled;
    bool connected_signalled;
};
class RoamEndEvents : public RoamTest, public ::testing::WithParamInterface<RoamEndCase> {};

// Runs the same roaming period to one of three ends and reads both events afterwards, so a case
// also fails when the wrong one is signalled.
TEST_P(RoamEndEvents, TellTheOffloadCompanionOnlyWhileItsMatchIsPending)
{
    const RoamEndCase& c = GetParam();
    connect_fully({ea_});
    svc().candidates = c.end == RoamEnd::kRoamsToB ? std::vector<ieee80211_scan_entry*>{eb_}
                                                   : std::vector<ieee80211_scan_entry*>{};
    plat::run_for_ms(100);
    StaStartRoaming(port_, STA_ROAM_REASON_LOW_QUALITY);
    // Gives the period the 5 s limit of a fast-scan connection, which the case that ends at its
    // limit exceeds by 1 ms.
    ctx()->LastConnectionType = 2;
    // Asked for with only the current BSS left, a roam whose join fails is retried.
    StaOf(port_)->ForcedRoam = c.end == RoamEnd::kRetried ? 1 : 0;
    STA_NLO_STATE* nlo = StaNloState(port_);
    ASSERT_NE(nullptr, nlo);
    nlo->Flags = STA_NLO_FLAG_MATCH_DRIVEN;
    nlo->Active = 1;
    nlo->MatchPending = c.match_pending;
    nlo->ResultsConsumed = 0;
    table().wow.offload_supported = c.offload_supported;
    KEVENT retry, connected;
    // Both start unsignalled, and reading the state later does not reset them.
    KeInitializeEvent(&retry, SynchronizationEvent, FALSE);
    KeInitializeEvent(&connected, SynchronizationEvent, FALSE);
    // The port gets pointers to events on this function's stack, so they must be taken out again
    // before it returns. The checks from here to that point are not fatal ones, so the lines that
    // take them out are reached.
    port_->NotificationEvents[MP_EVENT_ROAM_RETRY] = {(HANDLE)&retry, &retry};
    port_->NotificationEvents[MP_EVENT_NLO_CONNECTED] = {(HANDLE)&connected, &connected};
    adapter_->clear_indications();
    svc().mlme_requests.clear();
    // Past the fast-scan connection's 5 s the roaming period ends without a try.
    plat::run_for_ms(c.end == RoamEnd::kEndsAtItsLimit ? 5001 : 100);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, StaPerformRoam(port_, TRUE));
    if (c.end == RoamEnd::kRetried) {
        complete(kJoin, 1);
    } else if (c.end == RoamEnd::kRoamsToB) {
        complete(kJoin, 0);
        complete(kAuth, 0);
        complete(kReassoc, 0);
    }
    EXPECT_EQ(c.retry_signalled ? 1 : 0, KeReadStateEvent(&retry)) << c.desc;
    EXPECT_EQ(c.connected_signalled ? 1 : 0, KeReadStateEvent(&connected)) << c.desc;
    // A roam that is retried is not over and indicates no completion. The other two ends do, one
    // as a failure and one as a success.
    EXPECT_EQ(c.end != RoamEnd::kRetried, !of(NDIS_STATUS_DOT11_ROAMING_COMPLETION).empty()) << c.desc;
    if (c.connected_signalled)
        EXPECT_EQ(0, nlo->MatchPending) << c.desc;
    else
        EXPECT_EQ(c.match_pending, nlo->MatchPending) << c.desc;
    EXPECT_EQ(c.end != RoamEnd::kRetried ? 1 : 0, nlo->ResultsConsumed) << c.desc;
    port_->NotificationEvents[MP_EVENT_ROAM_RETRY] = {nullptr, nullptr};
    port_->NotificationEvents[MP_EVENT_NLO_CONNECTED] = {nullptr, nullptr};
    nlo->Flags = 0;
    nlo->Active = 0;
    nlo->MatchPending = 0;
    table().wow.offload_supported = 0;
    ctx()->LastConnectionType = 0;
}

// The retry event needs a pending match and an adapter with offload support; dropping either one
// silences it. The connected event is signalled for a period that fails at its limit as well as
// for a roam that reaches B.
const RoamEndCase kRoamEnds[] = {
    {"retried, match pending", RoamEnd::kRetried, 1, 1, true, false},
    {"retried, no match pending", RoamEnd::kRetried, 0, 1, false, false},
    {"retried, adapter without offload", RoamEnd::kRetried, 1, 0, false, false},
    {"ends at its limit, match pending", RoamEnd::kEndsAtItsLimit, 1, 1, false, true},
    {"roams to B, match pending", RoamEnd::kRoamsToB, 1, 1, false, true},
    {"roams to B, no match pending", RoamEnd::kRoamsToB, 0, 1, false, false},
};
INSTANTIATE_TEST_SUITE_P(Table, RoamEndEvents, ::testing::ValuesIn(kRoamEnds));

struct TargetCase {
    const char* desc;
    const uint8_t* target;
    int first_joined;   // 0: A, 1: B
};
class TargetedRoam : public RoamTest, public ::testing::WithParamInterface<TargetCase> {};

// The station is connected to B, and A comes first in the list. A targeted roam looks for its
// BSSID and starts there, even though B is the current AP. When the target is not listed, it falls
// back to the head of the list, A.
TEST_P(TargetedRoam, StartsAtTheTargetWhenListed)
{
    const TargetCase& c = GetParam();
    connect_fully({eb_});
    svc().mlme_requests.clear();
    svc().candidates = {ea_, eb_};
    target(c.target);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaPerformRoam(port_, TRUE));
    ASSERT_EQ(1u, svc().mlme_requests.size()) << c.desc;
    EXPECT_EQ(c.first_joined ? eb_ : ea_, joined(0)) << c.desc;
    EXPECT_EQ(0u, ieee80211_scan_entry_assoc_fail_count(eb_)) << "a targeted roam does not penalise";
}

// Shares its first five bytes with A and B but is not in the candidate list.
const uint8_t kAbsent[6] = {0x0A, 0x4B, 0x45, 0, 0, 0xCC};
const TargetCase kTargets[] = {
    {"target listed second", kApB, 1},
    {"target absent: the first candidate", kAbsent, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, TargetedRoam, ::testing::ValuesIn(kTargets));

/* ---- PMKID candidates ------------------------------------------------------------------------------------- */

TEST_F(RoamTest, PmkidCandidatesEveryTwoMinutesOnlyWhenTheyChange)
{
    // RSN elements: A allows pre-authentication, B not.
    kel_fake::add_element(ea_entry_, 48, {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F,
                                          0xAC, 1, 0x01, 0x00});
    kel_fake::add_element(eb_entry_, 48, {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F,
                                          0xAC, 1, 0x00, 0x00});
    // Adding the elements must have left the entries where they were, since the pointers and
    // reference counts from SetUp are still in use.
    ASSERT_EQ(ea_, ea_entry_.get());
    ASSERT_EQ(eb_, eb_entry_.get());
    connect_fully({ea_});
    const uint32_t rsna = 6;
    // Changed after the connect, so that the connection itself was made with the earlier mode. It
    // is set back at the end of the test.
    ASSERT_EQ(0, wlan_set_authmodes(port_->Vap, &rsna, 1));
    plat::run_for_ms(1000);
    adapter_->clear_indications();
    svc().candidates = {ea_, eb_};
    StaIndicatePmkidCandidates(port_);
    auto list = of(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST);
    ASSERT_EQ(1u, list.size());
    const auto& b = list[0].buffer;
    // A 12-byte head and two entries of 12 bytes each, 36 in all. The head gives the count at
    // offset 4 and the start of the list at offset 8.
    ASSERT_EQ(12u + 2 * 12, b.size());
    EXPECT_EQ(2u, u32(b, 4));
    EXPECT_EQ(12u, u32(b, 8));
    EXPECT_EQ(0, std::memcmp(b.data() + 12, kApA, 6));
    // In an entry the flags follow the address at 8 bytes from its start: 12 + 8 = 20 for A and 24
    // + 8 = 32 for B.
    EXPECT_EQ(1u, u32(b, 20)) << "pre-authentication from RSN capabilities bit 0";
    EXPECT_EQ(0, std::memcmp(b.data() + 24, kApB, 6));
    EXPECT_EQ(0u, u32(b, 32));

    adapter_->clear_indications();
    StaIndicatePmkidCandidates(port_);
    EXPECT_TRUE(of(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST).empty()) << "not twice within 120 s";
    plat::run_for_ms(120000);
    // The two minutes are over, so this call does compare the lists. The order does not count, and
    // two known candidates are not indicated again.
    svc().candidates = {eb_, ea_};
    StaIndicatePmkidCandidates(port_);
    EXPECT_TRUE(of(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST).empty()) << "the same two reordered";
    plat::run_for_ms(120000);
    // One of the two is gone. A shorter list is a change as much as a new candidate would be.
    svc().candidates = {eb_};
    StaIndicatePmkidCandidates(port_);
    EXPECT_EQ(1u, of(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST).size()) << "a changed list";
    const uint32_t open = 1;
    wlan_set_authmodes(port_->Vap, &open, 1);
}

/* ---- peer indications of an independent BSS, the active BSS blocked ------------------------------------------ */

TEST_F(ConnectTest, AnIndependentBssVapsPeerIndicationsGoToTheAdhocNetwork)
{
    const uint32_t mode = port_->Vap->iv_opmode;
    // With this mode the same MLME handlers pass a peer's departure on to the ad hoc network, and
    // no indication of the infrastructure connection is made.
    port_->Vap->iv_opmode = 0;   // independent BSS
    kel_fake::station_scan_world().adhoc_left_reasons.clear();
    kel_fake::mlme_indicate(port_->Vap, kDisassocIndication, kApA, 1);
    kel_fake::mlme_indicate(port_->Vap, kDisassocIndication, kApA, 8);
    // Reason 1 is turned into the status 7. Another reason is added to 0x20000, so 8 gives
    // 0x20008.
    EXPECT_EQ((std::vector<ULONG>{7, 0x20008}), kel_fake::station_scan_world().adhoc_left_reasons)
        << "reason 1: disassociated by the OS; else the peer left";
    kel_fake::mlme_indicate(port_->Vap, kDeauthIndication, kApA, 3);
    EXPECT_EQ(1u, mp().count("StaAdhocPeerDeauthenticated"));
    StaAssociationRequestIndication(port_, kApA, 0, nullptr);
    EXPECT_EQ(1u, mp().count("StaAdhocPeerJoined"));
    // Back to a station vap, so that the same call can be seen to have no effect: the count below
    // stays at 1.
    port_->Vap->iv_opmode = mode;
    StaAssociationRequestIndication(port_, kApA, 0, nullptr);
    EXPECT_EQ(1u, mp().count("StaAdhocPeerJoined")) << "a station vap has no use for it";
    EXPECT_TRUE(adapter_->indications().empty());
}

TEST_F(ConnectTest, BlockingTheActiveBssMarksItsEntry)
{
    // There is no current BSS yet, so the call must return without touching an entry. That A is
    // not blocked is checked after the connect.
    StaBlockActiveBss(port_, 5000);   // none: nothing
    connect_fully({ea_});
    EXPECT_FALSE(ieee80211_scan_entry_is_blocked(ea_));
    plat::run_for_ms(100);   // time stamps away from 0
    StaBlockActiveBss(port_, 5000);
    EXPECT_TRUE(ieee80211_scan_entry_is_blocked(ea_));
    // Blocking applies to the entry of the current BSS alone, although B carries the same network
    // name.
    EXPECT_FALSE(ieee80211_scan_entry_is_blocked(eb_));
}

}  // namespace
}  // namespace ndis_test
