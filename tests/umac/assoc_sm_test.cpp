// The association state machine against the recording MLME: join,
// authentication and (re)association in turn, the attempt limits, the quick
// reconnect after a deauthentication or disassociation, the stops (with the
// wait for a cancelled request and the disassociation) and what the owner
// hears.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/umac/umac_fixture.h"
#include "umac/mlme/ieee80211_assoc_sm.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

using kel_fake::umac_services;
using umac_test::UmacTest;

const uint8_t kAp[6] = {0x00, 0x03, 0x7F, 0x10, 0x20, 0x30};
const uint8_t kPrev[6] = {0x00, 0x03, 0x7F, 0x99, 0x99, 0x99};

// These numbers go unchanged to the fake's mlme_complete and mlme_indicate, so they must match its
// slots and cannot be renumbered for tidiness.
enum Slot { kJoin = 0, kAuth = 2, kAssoc = 4, kReassoc = 5, kDeauth = 9, kDisassoc = 12 };

struct OwnerEvent {
    int64_t at_ms;
    uint32_t event, reason, status;
    // The time is left out of the comparison, so expected events write 0 for at_ms and tests that
    // care about timing read the field themselves.
    bool operator==(const OwnerEvent& o) const
    {
        return event == o.event && reason == o.reason && status == o.status;
    }
};

class AssocSm : public UmacTest {
protected:
    // The vap's BSSID and the scan entry both carry kAp, the address that indicate() later uses as
    // the sender. The handler is registered before any test starts the machine, so no event is
    // missed.
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        vap = create_vap(IEEE80211_M_STA);
        ieee80211_addr_copy(vap->iv_bss->ni_bssid, kAp);
        fake_entry = kel_fake::make_scan_entry(kAp, nullptr, {'k', 'e', 'l'});
        entry = fake_entry.get();
        umac_services().script_disassoc = true;
        sm = wlan_assoc_sm_create(ic()->ic_osdev, vap);
        ASSERT_NE(nullptr, sm);
        wlan_assoc_sm_set_event_handler(sm, record, this);
    }
    // The machine was created on the vap and the device, so it is deleted before the base class
    // takes those down.
    void TearDown() override
    {
        if (sm)
            wlan_assoc_sm_delete(sm);
        UmacTest::TearDown();
    }
    // A static function because the machine takes a plain function pointer; the fixture comes back
    // through arg. The simulated time is stored at delivery, which lets tests measure delays from
    // it.
    static void record(wlan_assoc_sm_t, void* arg, wlan_assoc_sm_event* ev)
    {
        ((AssocSm*)arg)->owner.push_back({plat::now_ms(), ev->event, ev->reason, ev->last_status});
    }
    // Runs simulated time for one millisecond so that queued work is carried out. Each complete()
    // and indicate() therefore also moves the clock by 1 ms, which matters in tests near a time
    // limit.
    void settle() { plat::run_for_ms(1); }
    void complete(int slot, int32_t status)
    {
        kel_fake::mlme_complete(vap, slot, status);
        settle();
    }
    void indicate(int slot, uint16_t reason)
    {
        kel_fake::mlme_indicate(vap, slot, kAp, reason);
        settle();
    }
    std::vector<std::string> requests()
    {
        std::vector<std::string> out;
        for (const auto& r : umac_services().mlme_requests)
            out.push_back(r.type);
        return out;
    }
    int count(const std::string& type)
    {
        auto r = requests();
        return (int)std::count(r.begin(), r.end(), type);
    }
    // Start, then join, authentication and association all succeed.
    void connect()
    {
        ASSERT_EQ(0, wlan_assoc_sm_start(sm, entry, nullptr));
        settle();
        complete(kJoin, 0);
        complete(kAuth, 0);
        complete(kAssoc, 0);
        // A failed ASSERT in a helper returns only from the helper, so the calling test carries
        // on. Checking for an empty list first keeps back() from being called on it.
        ASSERT_FALSE(owner.empty());
        ASSERT_EQ(0u, owner.back().event);
    }

    ieee80211_vap* vap = nullptr;
    kel_fake::FakeScanEntry fake_entry;
    ieee80211_scan_entry* entry = nullptr;
    wlan_assoc_sm_t sm = nullptr;
    std::vector<OwnerEvent> owner;
};

TEST_F(AssocSm, JoinAuthenticateAssociateThenConnectedWithOwnerEventZero)
{
    ASSERT_EQ(0, wlan_assoc_sm_start(sm, entry, nullptr));
    // One reference belongs to the fake entry from its creation, the second is taken by the start.
    EXPECT_EQ(2u, entry->se_refcount) << "the machine holds the entry";
    settle();
    ASSERT_EQ(std::vector<std::string>{"join"}, requests());
    EXPECT_EQ(entry, umac_services().mlme_requests[0].entry);
    EXPECT_EQ(60000u, umac_services().mlme_requests[0].timeout_ms) << "600 x 100 ms";
    complete(kJoin, 0);
    complete(kAuth, 0);
    // The entry records progress: 1 after authentication, 2 after association. A later start reads
    // it to decide which steps it can leave out.
    EXPECT_EQ(1u, entry->se_assoc_state);
    complete(kAssoc, 0);

    EXPECT_EQ((std::vector<std::string>{"join", "auth", "assoc"}), requests());
    EXPECT_EQ(200u, umac_services().mlme_requests[1].timeout_ms);
    EXPECT_EQ(200u, umac_services().mlme_requests[2].timeout_ms);
    EXPECT_EQ(2u, entry->se_assoc_state);
    EXPECT_EQ(1, vap->iv_mlme->im_connection_up);
    EXPECT_EQ((std::vector<OwnerEvent>{{0, 0, 0, 0}}), owner);
}

TEST_F(AssocSm, AssociatedEntryRejoinsAndReassociatesToThePreviousBssid)
{
    // State 2 makes the machine go from the join straight to the association step, and the
    // previous BSSID passed to the start turns that step into a reassociation.
    entry->se_assoc_state = 2;
    ASSERT_EQ(0, wlan_assoc_sm_start(sm, entry, kPrev));
    settle();
    complete(kJoin, 0);
    ASSERT_EQ((std::vector<std::string>{"join", "reassoc"}), requests()) << "no authentication";
    EXPECT_TRUE(ieee80211_addr_eq(kPrev, umac_services().mlme_requests[1].prev_bssid.data()));
    complete(kReassoc, 0);
    EXPECT_EQ(0u, owner.at(0).event);
}

TEST_F(AssocSm, SixAuthenticationTimeoutsEndTheRunWithReasonTwoAndNoSeventhRequest)
{
    ASSERT_EQ(0, wlan_assoc_sm_start(sm, entry, nullptr));
    settle();
    complete(kJoin, 0);
    for (int i = 0; i < 6; i++)
        complete(kAuth, 16);
    // The wait leaves room for a delayed retry, such as the 30 ms one after a request that fails
    // to start. Seven requests in all are one join and six authentications.
    plat::run_for_ms(100);
    EXPECT_EQ(6, count("auth"));
    EXPECT_EQ(7u, requests().size());
    ASSERT_EQ(1u, owner.size());
    EXPECT_EQ((OwnerEvent{0, 1, 2, 16}), owner[0]) << "ended, authentication failed, the last status";
    EXPECT_EQ(1u, entry->se_refcount) << "the reference goes back at INIT";
    EXPECT_EQ(1, kel_fake::umac_calls("mlme_connection_reset")) << "the join is undone";
}

TEST_F(AssocSm, FourFailedJoinsEndTheRunWithoutReason)
{
    ASSERT_EQ(0, wlan_assoc_sm_start(sm, entry, nullptr));
    settle();
    // The join has a lower limit than the other two steps: four attempts instead of six. Its
    // failure is reported with reason 0, next to the status of the last attempt.
    for (int i = 0; i < 4; i++)
        complete(kJoin, 16);
    EXPECT_EQ(4u, requests().size());
    ASSERT_EQ(1u, owner.size());
    EXPECT_EQ((OwnerEvent{0, 1, 0, 16}), owner[0]);
}

TEST_F(AssocSm, SixFailedAssociationsEndWithReasonOne)
{
    ASSERT_EQ(0, wlan_assoc_sm_start(sm, entry, nullptr));
    settle();
    complete(kJoin, 0);
    complete(kAuth, 0);
    for (int i = 0; i < 6; i++)
        complete(kAssoc, 17);
    EXPECT_EQ(6, count("assoc"));
    ASSERT_EQ(1u, owner.size());
    EXPECT_EQ((OwnerEvent{0, 1, 1, 17}), owner[0]);
    // Authentication had raised the state to 1. It must fall back to 0 when the run ends, or the
    // next start could skip authentication.
    EXPECT_EQ(0u, entry->se_assoc_state);
}

TEST_F(AssocSm, RequestThatFailsToStartIsRetriedAfterThirtyMilliseconds)
{
    ASSERT_EQ(0, wlan_assoc_sm_start(sm, entry, nullptr));
    settle();
    complete(kJoin, 0);
    // The failure is set before the authentication completes because the association request is
    // issued while that completion is handled. The fake records a request even when it refuses it,
    // which gives the start time for the 30 ms measurement.
    umac_services().mlme_start_status = IEEE80211_E_FAIL;
    complete(kAuth, 0);   // the association request fails to start
    const int64_t failed_at = umac_services().mlme_requests.back().at_ms;
    umac_services().mlme_start_status = 0;
    // 40 ms covers one 30 ms retry but would not reach a second one, so exactly two association
    // requests are expected.
    plat::run_for_ms(40);
    ASSERT_EQ((std::vector<std::string>{"join", "auth", "assoc", "assoc"}), requests());
    EXPECT_EQ(30, umac_services().mlme_requests.back().at_ms - failed_at);
}

// One loss of the link: when it comes, with which reason, and whether the machine joins again. For
// a reconnect the expected status is the reason code from the frame; for an ended run it is 0.
struct LossCase {
    const char* name;
    int slot;          // deauthentication or disassociation
    uint16_t reason;
    int64_t after_ms;  // since the association
    uint32_t param68;
    OwnerEvent expect; // what the owner hears next
    bool rejoins;
};

class LinkLoss : public AssocSm, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LinkLoss, QuickReconnectWithinOneSecondOrOnReasonElseTheRunEnds)
{
    const LossCase& c = GetParam();
    if (c.param68)
        wlan_vap_param_set(vap, IEEE80211_VAP_PARAM_RECONNECT_ON_REASON, c.param68);
    connect();
    // The target time is absolute and in units of 100 ns, hence the factor 10000. An association
    // reported at 5 ms with after_ms 999 gives 1004 ms, or 10,040,000 units. Running for a
    // relative time would add the part of connect() that follows the event and blur the limit
    // between 999 and 1000.
    plat::run_until_100ns((owner.back().at_ms + c.after_ms) * 10000);   // from the association
    // Requests and events from connecting are dropped, so the checks see only what the loss
    // caused.
    umac_services().mlme_requests.clear();
    owner.clear();
    indicate(c.slot, c.reason);
    ASSERT_EQ(1u, owner.size());
    EXPECT_EQ(c.expect, owner[0]);
    EXPECT_EQ(c.rejoins ? std::vector<std::string>{"join"} : std::vector<std::string>{}, requests());
    EXPECT_EQ(0u, entry->se_assoc_state);
}

// Event 3 announces a quick reconnect, with reason 5 after a deauthentication and 4 after a
// disassociation; event 1 ends the run. The window is open at 999 ms and closed at 1000. With the
// parameter set, reason 2 reconnects even after 5000 ms, and a deauthentication with reason 8
// outside the window ends with owner reason 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkLoss,
    ::testing::Values(LossCase{"deauth_at_999_ms", kDeauth, 3, 999, 0, {0, 3, 5, 3}, true},
                      LossCase{"deauth_at_1000_ms", kDeauth, 3, 1000, 0, {0, 1, 0, 0}, false},
                      LossCase{"deauth_reason_8_ends_with_6", kDeauth, 8, 1000, 0, {0, 1, 6, 0}, false},
                      LossCase{"disassoc_at_500_ms", kDisassoc, 3, 500, 0, {0, 3, 4, 3}, true},
                      LossCase{"reason_2_with_param_68", kDeauth, 2, 5000, 1, {0, 3, 5, 2}, true},
                      LossCase{"reason_4_without_param_68", kDisassoc, 4, 5000, 0, {0, 1, 0, 0}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AssocSm, SixthQuickReconnectIsRefusedEvenWithinOneSecond)
{
    connect();
    // Each round takes only a few simulated milliseconds, so the one-second window stays open
    // throughout. The sixth loss is refused by the count of reconnects, which a successful
    // association does not set back.
    for (int i = 0; i < 5; i++) {
        owner.clear();
        indicate(kDeauth, 3);
        ASSERT_EQ(3u, owner.at(0).event) << "reconnect " << i + 1;
        complete(kJoin, 0);
        complete(kAuth, 0);
        complete(kAssoc, 0);
        ASSERT_EQ(0u, owner.back().event);
    }
    owner.clear();
    indicate(kDeauth, 3);
    ASSERT_EQ(1u, owner.size());
    EXPECT_EQ(1u, owner[0].event);
}

TEST_F(AssocSm, BeaconMissEndsWithReasonThreeAndResetRequestRejoins)
{
    connect();
    umac_services().mlme_requests.clear();
    // Indication 7 restarts from the join but leaves the entry's association state alone, unlike a
    // lost link, which sets it to 0. It is tested before indication 5 because that one ends the
    // run.
    kel_fake::misc_indicate(vap, 7);
    settle();
    EXPECT_EQ(std::vector<std::string>{"join"}, requests());
    complete(kJoin, 0);
    complete(kAssoc, 0);   // the entry is still associated: straight to association
    EXPECT_EQ(0u, owner.back().event);
    owner.clear();
    kel_fake::misc_indicate(vap, 5);
    settle();
    ASSERT_EQ(1u, owner.size());
    EXPECT_EQ((OwnerEvent{0, 1, 3, 0}), owner[0]);
}

TEST_F(AssocSm, SecondStartOrStopIsRefused)
{
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_assoc_sm_start(sm, nullptr, nullptr));
    EXPECT_EQ(KEL_STATUS_NOT_FOUND, wlan_assoc_sm_stop(sm, 0)) << "not running";
    ASSERT_EQ(0, wlan_assoc_sm_start(sm, entry, nullptr));
    EXPECT_EQ(KEL_STATUS_NOT_FOUND, wlan_assoc_sm_start(sm, entry, nullptr));
    // The refused second start must not take another reference, or the entry would never be
    // released.
    EXPECT_EQ(2u, entry->se_refcount);
    settle();
    ASSERT_EQ(0, wlan_assoc_sm_stop(sm, 0));
    // The second stop comes before the first has been worked off by settle(), so the request to
    // stop already counts as not running.
    EXPECT_EQ(KEL_STATUS_NOT_FOUND, wlan_assoc_sm_stop(sm, 0));
    settle();
    ASSERT_EQ(1u, owner.size());
    // Event 2 marks an end that the owner asked for; event 1 is the machine ending by itself.
    EXPECT_EQ((OwnerEvent{0, 2, 0, 0xFF}), owner[0]) << "ended after a stop: the cancelled join's status";
    EXPECT_EQ(0, wlan_assoc_sm_start(sm, entry, nullptr)) << "stopped: may start again";
    settle();
}

TEST_F(AssocSm, StopWhileACancelledRequestCompletesWaitsInMlmeWait)
{
    ASSERT_EQ(0, wlan_assoc_sm_start(sm, entry, nullptr));
    settle();
    complete(kJoin, 0);
    MpTimerCancel(&vap->iv_mlme->im_timeout_timer);   // the request's timer is out of the cancel's reach
    ASSERT_EQ(0, wlan_assoc_sm_stop(sm, 0));
    // The machine could finish only by ignoring the outstanding request. 50 ms of silence shows
    // that it waits for the completion.
    plat::run_for_ms(50);
    EXPECT_TRUE(owner.empty()) << "the authentication request is still pending";
    // Calls the fake directly instead of complete(), whose settle() would advance the clock before
    // the time is taken. The machine then has 10 ms to notice the completion and tell the owner.
    kel_fake::mlme_complete(vap, kAuth, -1);
    const int64_t ended = plat::now_ms();
    plat::run_for_ms(20);
    ASSERT_EQ(1u, owner.size());
    EXPECT_EQ(2u, owner[0].event);
    EXPECT_LE(owner[0].at_ms - ended, 10);
}

TEST_F(AssocSm, StopWithDisassociationSendsReasonEightAndEndsOnItsCompletion)
{
    connect();
    owner.clear();
    ASSERT_EQ(0, wlan_assoc_sm_stop(sm, IEEE80211_ASSOC_SM_STOP_DISASSOC));
    // The stop only queues the work; the disassociation goes out while simulated time runs.
    settle();
    ASSERT_EQ(1u, umac_services().disassocs.size());
    EXPECT_TRUE(ieee80211_addr_eq(kAp, umac_services().disassocs[0].first.data()));
    EXPECT_EQ(8u, umac_services().disassocs[0].second);
    // A zero status reports the frame as sent. The callback gets back the argument stored with the
    // send, through which the machine recognises its own request.
    ieee80211_tx_status ok{0, 0};
    umac_services().disassoc_callback(vap, nullptr, umac_services().disassoc_arg, kAp, nullptr, nullptr, &ok);
    settle();
    ASSERT_EQ(1u, owner.size());
    EXPECT_EQ(2u, owner[0].event);
    EXPECT_EQ(1, kel_fake::umac_calls("mlme_connection_reset"));
    EXPECT_EQ(0u, entry->se_assoc_state);
}

TEST_F(AssocSm, SynchronousDisassociationStopEndsThroughTheQueueAndStopsTheBss)
{
    connect();
    owner.clear();
    // Both flags together: the end still needs simulated time to pass, but the machine stops the
    // BSS instead of resetting the connection, as the last checks show.
    ASSERT_EQ(0, wlan_assoc_sm_stop(sm, IEEE80211_ASSOC_SM_STOP_DISASSOC | IEEE80211_ASSOC_SM_STOP_SYNC));
    settle();
    ASSERT_EQ(1u, umac_services().disassocs.size());
    // settle() has already used 1 ms, so this reaches about 8 ms, still below the 10 ms limit. The
    // next 3 ms cross it and bring the second send.
    plat::run_for_ms(7);
    EXPECT_EQ(1u, umac_services().disassocs.size());
    plat::run_for_ms(3);
    ASSERT_EQ(2u, umac_services().disassocs.size()) << "no completion within 10 ms: sent again";
    // A failed transmission is retried after 20 ms; a send that fails ends it.
    umac_services().disassoc_status = IEEE80211_E_FAIL;
    ieee80211_tx_status failed{IEEE80211_TX_ERROR, 3};
    umac_services().disassoc_callback(vap, nullptr, umac_services().disassoc_arg, kAp, nullptr, nullptr, &failed);
    // 19 ms is just short of the 20 ms retry delay, so nothing may have ended yet. Two more
    // milliseconds pass it, the third send fails and the owner hears the end.
    plat::run_for_ms(19);
    EXPECT_TRUE(owner.empty());
    plat::run_for_ms(2);
    EXPECT_EQ(3u, umac_services().disassocs.size());
    ASSERT_EQ(1u, owner.size());
    EXPECT_EQ(2u, owner[0].event);
    ASSERT_EQ(1u, umac_services().stop_bss.size());
    EXPECT_EQ(0x04u, umac_services().stop_bss[0].second);
    // The asynchronous stop resets the connection once; here the BSS stop takes its place, so a
    // reset as well would undo the link twice.
    EXPECT_EQ(0, kel_fake::umac_calls("mlme_connection_reset"));
}

}  // namespace
