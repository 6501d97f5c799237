// The resource manager object: creation and its failures, the notification
// slots, the requests and what is posted, the mode, a country change, the
// chip power state and the device-layer pause of a vap.
#include <string>
#include <vector>

#include "tests/umac/resmgr_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/tsftimer/ieee80211_tsftimer.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace umac_test {
namespace {

using kel_fake::umac_services;

// ---- creation on a bare radio ---------------------------------------------------------

class ResmgrCreate : public UmacTest {
protected:
    // The manager goes before the TSF-timer manager because its scheduler, when there is one, was
    // built on those timers. A test that has already deleted its manager leaves ic_resmgr null, so
    // the delete here is then called with null. The timer pointer is cleared before the base
    // teardown so that nothing later finds the detached manager.
    void TearDown() override
    {
        ieee80211_resmgr_delete(ic()->ic_resmgr);
        ieee80211_tsf_timer_detach(ic()->ic_tsf_timer[0]);
        ic()->ic_tsf_timer[0] = nullptr;
        UmacTest::TearDown();
    }
    // The radio's TSF-timer manager, as the radio attach makes it.
    void give_tsf_timers() { ic()->ic_tsf_timer[0] = ieee80211_tsf_timer_attach(ic(), 0); }
};

TEST_F(ResmgrCreate, RecordsFullSleepWithoutTellingTheChipAndASecondOneIsRefused)
{
    ieee80211_resmgr* rm = ieee80211_resmgr_create(ic(), 0);
    ASSERT_NE(nullptr, rm);
    // The test itself stores the new manager in the radio. With that pointer filled, the second
    // creation further down has to return null, and the delete has to empty it again.
    ic()->ic_resmgr = rm;
    EXPECT_EQ(FULL_SLEEP, rm->rm_pwrsave);
    EXPECT_EQ(0, kel_fake::slot_calls(ic(), 30)) << "ic_pwrsave_set_state";
    EXPECT_EQ(0, rm->rm_mode);
    EXPECT_EQ(ic(), rm->rm_ic);
    EXPECT_STREQ("IDLE", ieee80211_sm_current_state_name(rm->rm_sm));
    EXPECT_EQ(nullptr, rm->rm_oc_scheduler) << "no TSF-timer manager: single channel only";
    EXPECT_EQ(0u, ic()->ic_caps_ext & 0x4);
    EXPECT_EQ(nullptr, ieee80211_resmgr_create(ic(), 0));

    ieee80211_resmgr_delete(rm);
    EXPECT_EQ(nullptr, ic()->ic_resmgr);
}

TEST_F(ResmgrCreate, ATsfTimerManagerMakesTheRadioMultiChannelCapableWithAScheduler)
{
    give_tsf_timers();
    // The baseline is taken after the timer manager exists, so its own allocations are not counted
    // as leaked by the resource manager.
    const size_t before = plat::outstanding_allocations();
    ieee80211_resmgr* rm = ieee80211_resmgr_create(ic(), 0);
    ASSERT_NE(nullptr, rm);
    ic()->ic_resmgr = rm;
    EXPECT_EQ(0x4u, ic()->ic_caps_ext & 0x4);
    ASSERT_NE(nullptr, rm->rm_oc_scheduler);
    EXPECT_NE(nullptr, rm->rm_scan_req) << "the scan request comes with the scheduler";
    ieee80211_resmgr_delete(rm);
    EXPECT_EQ(nullptr, ic()->ic_resmgr);
    EXPECT_EQ(before, plat::outstanding_allocations()) << "the scheduler and its scan request went with it:\n"
                                                       << plat::leak_report();
}

TEST_F(ResmgrCreate, EveryFailureUnwindsWhatWasBuilt)
{
    give_tsf_timers();
    const size_t before = plat::outstanding_allocations();
    int failures = 0;
    ieee80211_resmgr* rm = nullptr;
    // Round n lets the n-th allocation of a creation fail, so each round stops one step deeper. If
    // creation made 8 allocations, rounds 1 to 8 would fail and round 9 would succeed, leaving
    // failures at 8. A failed allocation that creation tolerated would end the loop early, which
    // the minimum count after the loop catches. The bound of 50 ends the loop if creation never
    // succeeds.
    for (uint64_t n = 1; n < 50 && !rm; n++) {
        plat::fail_nth_allocation(n);
        rm = ieee80211_resmgr_create(ic(), 0);
        // Injection is switched off before anything is checked. In the last round the chosen
        // allocation is never reached, and the pending failure would otherwise hit a later,
        // unrelated one.
        plat::clear_failure_injection();
        if (!rm) {
            failures++;
            EXPECT_EQ(before, plat::outstanding_allocations()) << "allocation " << n << " failed:\n"
                                                               << plat::leak_report();
        }
    }
    ASSERT_NE(nullptr, rm);
    EXPECT_GE(failures, 8) << "the object, the machine, the scheduler with its timer, pools and scan request, "
                              "and the can-pause timer";
    ieee80211_resmgr_delete(rm);
    EXPECT_EQ(before, plat::outstanding_allocations());
}

TEST_F(ResmgrCreate, TheSettingsChooseHowTheMachineIsDelivered)
{
    ic()->ic_resmgr_low_priority = 1;
    ieee80211_resmgr* rm = ieee80211_resmgr_create(ic(), 0);
    ASSERT_NE(nullptr, rm);
    EXPECT_NE(OS_MESGQ_DELIVERY_TIMER, rm->rm_sm->queue.mode) << "a work item at PASSIVE";
    // This manager was never stored in ic_resmgr, so the next creation is not refused as a second
    // one, and the teardown has nothing left to delete.
    ieee80211_resmgr_delete(rm);

    ic()->ic_resmgr_low_priority = 0;
    rm = ieee80211_resmgr_create(ic(), 0);
    ASSERT_NE(nullptr, rm);
    EXPECT_EQ(OS_MESGQ_DELIVERY_TIMER, rm->rm_sm->queue.mode);
    ieee80211_resmgr_delete(rm);

    // Synchronous delivery is refused by the engine: no manager.
    const size_t before = plat::outstanding_allocations();
    ic()->ic_resmgr_sync_events = 1;
    EXPECT_EQ(nullptr, ieee80211_resmgr_create(ic(), 0));
    EXPECT_EQ(before, plat::outstanding_allocations());
}

TEST_F(ResmgrCreate, TheRadioAttachGivesTheSettingsTheirDefaults)
{
    attach();
    EXPECT_EQ(1, ic()->ic_go_prefer_single);
    EXPECT_EQ(0, ic()->ic_resmgr_sync_events);
    EXPECT_EQ(0, ic()->ic_resmgr_low_priority);
    EXPECT_EQ(1, ic()->ic_full_sleep_when_idle);
    EXPECT_EQ(0, ic()->ic_vap_pause_option);
    EXPECT_EQ(0, ic()->ic_ocs_node_pause);
    EXPECT_EQ(0, ic()->canpause_timeout);
    ASSERT_NE(nullptr, ic()->ic_resmgr);
    ieee80211_ic_detach(ic());
    // The test has detached the radio itself, so the flag is cleared to keep the fixture from
    // treating it as still attached.
    attached_ = false;
}

// ---- notification slots ------------------------------------------------------------------

struct SlotLog {
    // The three vectors grow together, one entry per handler call: who ran, at which interrupt
    // level, and a copy of the notification.
    std::vector<int> order;
    std::vector<KIRQL> levels;
    std::vector<ieee80211_resmgr_notification> seen;
};
// The handlers are plain functions and their context argument already carries a number, so they
// reach the log through this pointer. It is set only between the SetUp and TearDown of
// ResmgrSlots; a handler running outside that span would dereference null.
SlotLog* g_slots = nullptr;

// Each N yields a different function address, which lets a test register distinct handlers with
// equal contexts. The logged number combines both halves of the pair: slot_handler<2> with context
// 9 records 2 * 100 + 9 = 209. Contexts must stay below 100 to keep the numbers unambiguous.
template <int N>
void slot_handler(ieee80211_resmgr*, ieee80211_resmgr_notification* n, void* context)
{
    g_slots->order.push_back(N * 100 + (int)(intptr_t)context);
    g_slots->levels.push_back(KeGetCurrentIrql());
    g_slots->seen.push_back(*n);
}

class ResmgrSlots : public ResmgrTest {
protected:
    void SetUp() override
    {
        ResmgrTest::SetUp();
        // The fixture's own recorder is taken out so that it neither occupies one of the slots
        // being counted nor runs among the handlers under test.
        ieee80211_resmgr_unregister_notification_handler(rm(), record_note, this);
        g_slots = &log_;
    }
    void TearDown() override
    {
        g_slots = nullptr;
        ResmgrTest::TearDown();
    }
    // Turns a small integer into a context pointer. It is only compared and converted back, never
    // dereferenced.
    void* ctx(int i) { return (void*)(intptr_t)i; }
    SlotLog log_;
};

TEST_F(ResmgrSlots, APairRegisteredTwiceTakesOneSlotAndANinthIsRefused)
{
    // Slots already taken before the test registers anything. The later counts build on this
    // number, so the test does not depend on how many there are.
    const int scanner = resmgr_handlers();
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(0, ieee80211_resmgr_register_notification_handler(rm(), slot_handler<1>, ctx(1)));
    EXPECT_EQ(scanner + 1, resmgr_handlers());
    // Each new context makes a new pair, so each round takes one more slot until all 8 are in use.
    // Starting from one occupied slot, the pair above makes two and contexts 2 to 7 fill the other
    // six.
    for (int i = 2; resmgr_handlers() < 8; i++)
        ASSERT_EQ(0, ieee80211_resmgr_register_notification_handler(rm(), slot_handler<1>, ctx(i)));
    EXPECT_EQ(KEL_STATUS_INSUFFICIENT_RESOURCES,
              ieee80211_resmgr_register_notification_handler(rm(), slot_handler<2>, ctx(1)));
    EXPECT_EQ(0, ieee80211_resmgr_register_notification_handler(rm(), slot_handler<1>, ctx(1)))
        << "re-registering a pair needs no free slot";
    // Removal must match the whole pair: here the context is registered but with another handler,
    // and in the next check the handler is registered but with another context. Neither may free a
    // slot, which the final count of 7 (8 less the one real removal) confirms.
    EXPECT_EQ(KEL_STATUS_NOT_FOUND, ieee80211_resmgr_unregister_notification_handler(rm(), slot_handler<2>, ctx(1)));
    EXPECT_EQ(KEL_STATUS_NOT_FOUND, ieee80211_resmgr_unregister_notification_handler(rm(), slot_handler<1>, ctx(99)));
    EXPECT_EQ(0, ieee80211_resmgr_unregister_notification_handler(rm(), slot_handler<1>, ctx(1)));
    EXPECT_EQ(7, resmgr_handlers());
}

TEST_F(ResmgrSlots, HandlersRunInSlotOrderAtDispatchWithTheRequestId)
{
    ieee80211_scan_detach_prepare(ic()->ic_scanner);   // the scanner would act on the notification
    for (int i = 1; i <= 3; i++)
        ASSERT_EQ(0, ieee80211_resmgr_register_notification_handler(rm(), slot_handler<1>, ctx(i)));
    ASSERT_EQ(0, ieee80211_resmgr_unregister_notification_handler(rm(), slot_handler<1>, ctx(2)));
    ASSERT_EQ(0, ieee80211_resmgr_register_notification_handler(rm(), slot_handler<2>, ctx(9)));   // slot of 2
    ASSERT_EQ(0, ieee80211_resmgr_register_notification_handler(rm(), slot_handler<1>, ctx(4)));

    ieee80211_vap* vap = add_vap(IEEE80211_M_STA);
    ieee80211_resmgr_notify(rm(), CHAN_SWITCH_COMPLETE, 0x1234, vap);
    // The handler with context 9 was registered after the one with context 3 but reuses the slot
    // freed by context 2, so it runs second. Running in registration order would have given 101,
    // 103, 209, 104 instead.
    EXPECT_EQ((std::vector<int>{101, 209, 103, 104}), log_.order);
    for (KIRQL l : log_.levels)
        EXPECT_EQ(DISPATCH_LEVEL, l) << "under the notification lock";
    for (const ieee80211_resmgr_notification& n : log_.seen) {
        EXPECT_EQ(CHAN_SWITCH_COMPLETE, n.type);
        EXPECT_EQ(0x5555, n.req_id);
        EXPECT_EQ(0x1234, n.status);
        EXPECT_EQ(vap, n.vap);
    }
}

// ---- requests --------------------------------------------------------------------------------

class ResmgrRequests : public ResmgrTest {
protected:
    // Counts the events posted but not yet handled. Posting does not run the machine, so the
    // number is meaningful until settle() drains the queue.
    LONG queued() { return rm()->rm_sm->queue.num_queued; }
    // An event every state but VAPPRESTART drops.
    int32_t post_csa_complete(ieee80211_vap* vap)
    {
        ieee80211_resmgr_event ev{};
        ev.vap = vap;
        return ieee80211_resmgr_sm_dispatch(rm(), IEEE80211_RESMGR_EVENT_CSA_COMPLETE, &ev);
    }
};

TEST_F(ResmgrRequests, AStartOrSwitchNeedsTheVapsRecordAndARealChannel)
{
    ieee80211_vap* bare = create_vap(IEEE80211_M_STA);   // no record
    ieee80211_vap* sta = add_vap(IEEE80211_M_STA);
    ieee80211_chan* c = chan(2412, IEEE80211_CHAN_11NG_HT20);
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_resmgr_vap_start(rm(), bare, c, 0, 0));
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_resmgr_vap_start(rm(), sta, IEEE80211_CHAN_ANYC, 0, 0));
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_resmgr_request_chanswitch(rm(), bare, c, 0)) << "no answer would come";
    EXPECT_EQ(0, queued());
    EXPECT_EQ(IEEE80211_E_PENDING, ieee80211_resmgr_vap_start(rm(), sta, c, 0, 0));
    EXPECT_EQ(1, queued());
    // Frequency and mode are already in the vap's record while the start is still queued: they are
    // written by the request itself, not by the machine handling the event. The mode keeps only
    // the channel flags inside the mask.
    EXPECT_EQ(2412u, priv(sta)->rv_chan_freq);
    EXPECT_EQ(c->ic_flags & 0x7EDF0u, priv(sta)->rv_chan_mode);
    settle();
    EXPECT_EQ((std::vector<std::string>{"VAP_START_COMPLETE"}), notes());
}

TEST_F(ResmgrRequests, HomeChannelWithOnlyStoppedVapsIsRefusedAndNothingPosted)
{
    add_vap(IEEE80211_M_STA);
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_resmgr_request_bsschan(rm(), 0));
    EXPECT_EQ(0, queued());
    settle();
    EXPECT_TRUE(notes_.empty());
}

// The two ways a vap counts as going away: its node count is zero, or it carries the deleted mark.
// Each case sets just one of them, so each condition is shown to be enough alone.
struct DropCase {
    const char* desc;
    bool no_nodes;
};

class ResmgrDrops : public ResmgrRequests, public ::testing::WithParamInterface<DropCase> {};

TEST_P(ResmgrDrops, EventsOfAVapGoingAwayAreDroppedAtPosting)
{
    ieee80211_vap* sta = add_vap(IEEE80211_M_STA);
    const uint32_t nodes = sta->iv_node_count;
    const int32_t refs = ieee80211_atomic_read(&sta->iv_bss->ni_refcnt);
    if (GetParam().no_nodes)
        sta->iv_node_count = 0;
    else
        ieee80211_vap_set_deleted(sta);
    // The caller still gets the pending result although nothing is queued, so the return value
    // does not tell that the event was dropped. The empty queue, the unchanged reference count and
    // the missing notification show it.
    EXPECT_EQ(IEEE80211_E_PENDING, ieee80211_resmgr_vap_start(rm(), sta, chan(2412, IEEE80211_CHAN_B), 0, 0));
    vap_event(sta, kVapUp);
    EXPECT_EQ(0, queued());
    EXPECT_EQ(refs, ieee80211_atomic_read(&sta->iv_bss->ni_refcnt));
    settle();
    EXPECT_TRUE(notes_.empty());
    EXPECT_EQ(VAP_STOPPED, priv(sta)->rv_state);
    // The real node count is put back, and the mark cleared, so that the teardown finds the vap as
    // it was built. Both are undone in either case, whichever one was applied.
    sta->iv_node_count = nodes;
    ieee80211_vap_clear_deleted(sta);
}

INSTANTIATE_TEST_SUITE_P(Vaps, ResmgrDrops,
                         ::testing::Values(DropCase{"without_nodes", true}, DropCase{"deleted", false}),
                         [](const auto& info) { return std::string(info.param.desc); });

// A full queue (16 events): the request is lost, its node reference released
// and the failure reported.
struct FullCase {
    const char* desc;
    // What the caller sees when the post is lost differs by request: the off-channel and
    // home-channel requests return 0, a vap start returns the invalid-argument error, and a
    // channel switch still returns pending.
    int expect;
};

class ResmgrFullQueue : public ResmgrRequests, public ::testing::WithParamInterface<FullCase> {
protected:
    // Picks the request by the name of the case. Any name without a branch ends in the channel
    // switch at the bottom, so a new case needs its own branch or it silently repeats that one.
    int request(ieee80211_vap* sta)
    {
        const std::string d = GetParam().desc;
        if (d == "offchan")
            return ieee80211_resmgr_request_offchan(rm(), chan(2462, IEEE80211_CHAN_B), 0, 0, 50);
        if (d == "bsschan")
            return ieee80211_resmgr_request_bsschan(rm(), 0);
        if (d == "vap_start")
            return ieee80211_resmgr_vap_start(rm(), sta, chan(2462, IEEE80211_CHAN_B), 0, 0);
        return ieee80211_resmgr_request_chanswitch(rm(), sta, chan(2462, IEEE80211_CHAN_B), 0);
    }
};

TEST_P(ResmgrFullQueue, ALostPostReleasesItsReferenceAndIsReported)
{
    ieee80211_vap* sta = add_vap(IEEE80211_M_STA);
    // The vap has to be running: with only stopped vaps the home-channel request is refused before
    // it tries to post, and the full queue would not be exercised.
    bring_up(sta, chan(2412, IEEE80211_CHAN_B));
    const int32_t refs = ieee80211_atomic_read(&sta->iv_bss->ni_refcnt);
    // The filler events are ones the current state drops, so draining them later releases their
    // references without moving the machine. Nothing may settle inside this loop, or the queue
    // would not fill up.
    for (int i = 0; i < IEEE80211_RESMGR_QUEUE_DEPTH; i++)
        ASSERT_EQ(0, post_csa_complete(sta));
    ASSERT_EQ(IEEE80211_RESMGR_QUEUE_DEPTH, queued());
    const int32_t queued_refs = ieee80211_atomic_read(&sta->iv_bss->ni_refcnt);
    EXPECT_EQ(refs + IEEE80211_RESMGR_QUEUE_DEPTH, queued_refs) << "every queued event holds one";
    EXPECT_EQ(GetParam().expect, request(sta));
    // The lost request must give back the reference it took for its event. With 3 references at
    // the start and 16 queued events the count is 19 before and after the request, and settling
    // brings it back to 3.
    EXPECT_EQ(queued_refs, ieee80211_atomic_read(&sta->iv_bss->ni_refcnt));
    settle();
    EXPECT_EQ(refs, ieee80211_atomic_read(&sta->iv_bss->ni_refcnt)) << "released by the handlers";
}

INSTANTIATE_TEST_SUITE_P(Requests, ResmgrFullQueue,
                         ::testing::Values(FullCase{"offchan", 0}, FullCase{"bsschan", 0},
                                           FullCase{"vap_start", IEEE80211_E_INVAL},
                                           FullCase{"chanswitch", IEEE80211_E_PENDING}),
                         [](const auto& info) { return std::string(info.param.desc); });

TEST_F(ResmgrRequests, DeferredAndQueuedEventsReleaseTheirNodesWhenTheVapAndTheRadioGo)
{
    ieee80211_vap* ap = add_vap(IEEE80211_M_HOSTAP);
    ieee80211_vap* sta = add_vap(IEEE80211_M_STA);
    bring_up(ap, chan(2412, IEEE80211_CHAN_B));
    const int32_t ap_refs = ieee80211_atomic_read(&ap->iv_bss->ni_refcnt);
    const int32_t sta_refs = ieee80211_atomic_read(&sta->iv_bss->ni_refcnt);
    // The station's start moves the access point: VAPPRESTART defers the
    // access point's next request in its slot.
    ASSERT_EQ(IEEE80211_E_PENDING, ieee80211_resmgr_vap_start(rm(), sta, chan(5180, IEEE80211_CHAN_A), 0, 0));
    settle();
    // The deferral checked below happens only in this state, so the test stops here if the
    // station's start has not led to it.
    ASSERT_EQ("VAPPRESTART", state());
    ieee80211_resmgr_request_chanswitch(rm(), ap, chan(2437, IEEE80211_CHAN_B), 0);
    settle();
    // The switch request has left the queue but is not finished: it sits in the access point's
    // record, still holding its node reference. Hence the count is one above the value taken
    // before.
    EXPECT_EQ(IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST, priv(ap)->rv_deferred_id);
    EXPECT_EQ(ap_refs + 1, ieee80211_atomic_read(&ap->iv_bss->ni_refcnt));
    // One more still queued when the radio goes.
    ieee80211_resmgr_request_chanswitch(rm(), sta, chan(2437, IEEE80211_CHAN_B), 0);
    EXPECT_EQ(1, queued());
    EXPECT_EQ(sta_refs + 1, ieee80211_atomic_read(&sta->iv_bss->ni_refcnt));

    // Detaching the access point must drop its deferred event together with the reference, which
    // is checked at once, before the manager itself goes.
    ieee80211_resmgr_vdetach(rm(), ap);
    EXPECT_EQ(ap_refs, ieee80211_atomic_read(&ap->iv_bss->ni_refcnt));
    ieee80211_resmgr_vdetach(rm(), sta);
    // The radio's detach order.
    ieee80211_resmgr_unregister_notification_handler(rm(), record_note, this);
    ieee80211_scan_detach_prepare(ic()->ic_scanner);
    ieee80211_resmgr_delete_prepare(rm());
    ieee80211_resmgr_delete(rm());
    EXPECT_EQ(nullptr, ic()->ic_resmgr);
    // The station's reference belonged to an event that was never handled. It is checked only
    // after the whole sequence of detach, prepare and delete, so the test does not fix which of
    // those steps releases it.
    EXPECT_EQ(sta_refs, ieee80211_atomic_read(&sta->iv_bss->ni_refcnt));
}

TEST_F(ResmgrRequests, ModeChangesOnlyWhileEveryVapIsStopped)
{
    ieee80211_vap* sta = add_vap(IEEE80211_M_STA);
    EXPECT_EQ(0, ieee80211_resmgr_setmode(rm(), 0));
    bring_up(sta, chan(2412, IEEE80211_CHAN_B));
    // With a running vap the request reports pending and the mode stays 0. After the vap has
    // stopped the test asks again, and that call makes the change at once.
    EXPECT_EQ(IEEE80211_E_PENDING, ieee80211_resmgr_setmode(rm(), 1));
    EXPECT_EQ(0, ieee80211_resmgr_get_mode(rm()));
    vap_event(sta, kVapStopped);
    EXPECT_EQ(0, ieee80211_resmgr_setmode(rm(), 1));
    EXPECT_EQ(1, ieee80211_resmgr_get_mode(rm()));
    EXPECT_EQ(0, ieee80211_resmgr_setmode(rm(), 1)) << "the same mode";

    EXPECT_EQ(100, ieee80211_resmgr_vap_status(rm(), sta)) << "the channel share";
    ieee80211_oc_scheduler* sched = rm()->rm_oc_scheduler;
    // Without a scheduler, going back from mode 1 to mode 0 is still allowed, but mode 1 is
    // refused and leaves the mode at 0. The pointer is put back at the end of the test so that the
    // manager again owns its scheduler when it is deleted.
    rm()->rm_oc_scheduler = nullptr;   // a radio without scheduler
    EXPECT_EQ(0, ieee80211_resmgr_setmode(rm(), 0));
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_resmgr_setmode(rm(), 1));
    EXPECT_EQ(0, ieee80211_resmgr_get_mode(rm()));
    EXPECT_EQ(0, ieee80211_resmgr_vap_status(rm(), sta)) << "no scheduler, no channel share";
    rm()->rm_oc_scheduler = sched;
}

TEST_F(ResmgrRequests, ACountryChangeLooksTheChannelUpAgain)
{
    ieee80211_vap* sta = add_vap(IEEE80211_M_STA);
    ieee80211_chan* old = chan(2437, IEEE80211_CHAN_11NG_HT20);
    bring_up(sta, old);
    ASSERT_EQ(old, priv(sta)->rv_bsschan);
    ASSERT_EQ(old, sta->iv_bsschan);
    const ieee80211_vap_misc_handler_table* table = nullptr;
    void* context = nullptr;
    // The country callback is reached through the vap's table of registered handlers, along with
    // the context it was registered with, so the test calls it as a real country change would. If
    // several entries had one, the last would be used.
    for (int i = 0; i < IEEE80211_MAX_MISC_HANDLERS; i++) {
        if (sta->iv_misc_table[i] && sta->iv_misc_table[i]->wlan_country_changed) {
            table = sta->iv_misc_table[i];
            context = sta->iv_misc_ctx[i];
        }
    }
    ASSERT_NE(nullptr, table);

    // The list is rebuilt: the record moved.
    ieee80211_chan* moved = kel_fake::add_channel(ic(), old->ic_freq, old->ic_flags | IEEE80211_CHAN_PASSIVE, 6);
    // Marking the old record unavailable keeps the lookup from returning it, so the new record
    // with the same frequency is the one to be found.
    old->ic_flagext |= IEEE80211_CHANEXT_UNAVAILABLE;
    ic()->ic_prevchan = nullptr;
    table->wlan_country_changed(context, 0, sta);
    EXPECT_EQ(moved, priv(sta)->rv_bsschan) << "found by frequency and mode, passive ignored";
    EXPECT_EQ(moved, sta->iv_bsschan);

    // Gone from the list: the old record stays.
    moved->ic_flagext |= IEEE80211_CHANEXT_UNAVAILABLE;
    // Both records for this frequency and mode are now unavailable, so the lookup finds nothing.
    // The pointer must then keep its last value rather than become null.
    table->wlan_country_changed(context, 0, sta);
    EXPECT_EQ(moved, priv(sta)->rv_bsschan);

    // The vap's own channel is replaced only when it was the same record.
    moved->ic_flagext = 0;
    ieee80211_chan* own = chan(2437, IEEE80211_CHAN_B);
    sta->iv_bsschan = own;
    // The manager's record again points to the old channel, which is still unavailable, while the
    // vap's own pointer names a third record. The lookup therefore moves the manager's pointer to
    // the new record, but the vap's pointer differs from the old one and is left alone.
    priv(sta)->rv_bsschan = old;
    table->wlan_country_changed(context, 0, sta);
    EXPECT_EQ(moved, priv(sta)->rv_bsschan);
    EXPECT_EQ(own, sta->iv_bsschan);
}

// ---- chip power state ----------------------------------------------------------------------------

enum class Stim { kStart, kNetSleep, kAwake, kStopped, kScanStarted, kScanRestarted, kScanCompleted, kMultichan };

// One sequence of stimuli with the power states the chip must be told, in order. As the cases
// show, 1 is awake, 2 full sleep and 3 network sleep. A step that needs no change adds no entry,
// so the second list can be shorter than the first.
struct PowerCase {
    const char* desc;
    uint8_t full_sleep_when_idle;
    std::vector<Stim> steps;
    std::vector<int> expect;   // ic_pwrsave_set_state calls
};

class ResmgrPower : public ResmgrTest, public ::testing::WithParamInterface<PowerCase> {
protected:
    // Hands the manager's scan handler a made-up event with only the type filled in. No scan runs,
    // so the steps control exactly when a scan seems to be active.
    void scan_event(uint32_t type)
    {
        ieee80211_scan_event ev{};
        ev.type = type;
        ieee80211_resmgr_scan_event_handler(sta_, &ev, rm());
    }
    ieee80211_vap* sta_ = nullptr;
};

TEST_P(ResmgrPower, TheChipFollowsTheNeedsOfVapsAndScans)
{
    const PowerCase& c = GetParam();
    ic()->ic_full_sleep_when_idle = c.full_sleep_when_idle;
    sta_ = add_vap(IEEE80211_M_STA);
    settle();
    // Calls made while the vap was being added are discarded, so the expected lists start with the
    // first step.
    radio_->pwrsave_states.clear();
    for (Stim s : c.steps) {
        switch (s) {
        case Stim::kStart:
            // The start wakes the chip inside the request, before the queued event is handled.
            // That is why the state is checked before settle(): the machine is still idle while
            // the chip is already awake.
            ieee80211_resmgr_vap_start(rm(), sta_, chan(2412, IEEE80211_CHAN_B), 0, 0);
            EXPECT_EQ("IDLE", state()) << "awake before the start is handled";
            EXPECT_EQ(AWAKE, rm()->rm_pwrsave);
            settle();
            break;
        case Stim::kNetSleep: vap_event(sta_, kVapNetSleep); break;
        case Stim::kAwake: vap_event(sta_, kVapLeftNetSleep); break;
        case Stim::kStopped: vap_event(sta_, kVapStopped); break;
        case Stim::kScanStarted: scan_event(IEEE80211_SCAN_STARTED); break;
        case Stim::kScanRestarted: scan_event(IEEE80211_SCAN_RESTARTED); break;
        case Stim::kScanCompleted: scan_event(IEEE80211_SCAN_COMPLETED); break;
        case Stim::kMultichan:
            // Setting the flag is followed by a network-sleep event, which makes the manager work
            // out the power state again. A chip already awake must stay so without a call, and a
            // dozing one must be woken although its vap reports sleep once more.
            ieee80211_resmgr_flag_set(rm(), IEEE80211_RESMGR_F_MULTICHAN);
            vap_event(sta_, kVapNetSleep);
            break;
        }
    }
    EXPECT_EQ(c.expect, pwrsave());
    ieee80211_resmgr_flag_clear(rm(), IEEE80211_RESMGR_F_MULTICHAN);
}

// In the dozing-vap case the start gives 1, the scan's start changes nothing, and the vap's
// network sleep is held back because the scan still needs the chip. Only the scan's completion
// lets it doze, giving 3, so the list is 1, 3 for four steps.
INSTANTIATE_TEST_SUITE_P(
    Needs, ResmgrPower,
    ::testing::Values(
        PowerCase{"start_wakes_a_fully_sleeping_chip", 1, {Stim::kStart}, {1}},
        PowerCase{"network_sleep_and_back", 1, {Stim::kStart, Stim::kNetSleep, Stim::kAwake}, {1, 3, 1}},
        PowerCase{"stopped_vap_lets_the_chip_sleep_fully", 1, {Stim::kStart, Stim::kStopped}, {1, 2}},
        PowerCase{"stopped_vap_network_sleep_without_idle_setting", 0, {Stim::kStart, Stim::kStopped}, {1, 3}},
        PowerCase{"scan_wakes_then_full_sleep", 1, {Stim::kScanStarted, Stim::kScanCompleted}, {1, 2}},
        PowerCase{"scan_wakes_then_network_sleep", 0, {Stim::kScanStarted, Stim::kScanCompleted}, {1, 3}},
        PowerCase{"scan_keeps_a_dozing_vaps_chip_awake", 1,
                  {Stim::kStart, Stim::kScanStarted, Stim::kNetSleep, Stim::kScanCompleted}, {1, 3}},
        PowerCase{"unchanged_state_calls_nothing", 1, {Stim::kScanStarted, Stim::kScanRestarted, Stim::kAwake}, {1}},
        PowerCase{"multi_channel_keeps_the_chip_awake", 1, {Stim::kStart, Stim::kMultichan}, {1}},
        PowerCase{"multi_channel_wakes_a_dozing_chip", 1, {Stim::kStart, Stim::kNetSleep, Stim::kMultichan}, {1, 3, 1}}),
    [](const auto& info) { return std::string(info.param.desc); });

// ---- device-layer pause -------------------------------------------------------------------------------

TEST_F(ResmgrRequests, DeviceLayerPauseIsPassedOnlyOnAChangeLmacFirst)
{
    ieee80211_vap* ap = add_vap(IEEE80211_M_HOSTAP);
    ic()->ic_mcc_pause = 1;
    radio_->calls.clear();
    ieee80211_resgmr_lmac_vap_pause_control(ap, 1);
    // Repeating the pause must reach neither device call, because the vap is already paused. Three
    // requests thus contain two changes, and each change makes two calls: slot 121 first, then
    // slot 123.
    ieee80211_resgmr_lmac_vap_pause_control(ap, 1);
    ieee80211_resgmr_lmac_vap_pause_control(ap, 0);
    std::vector<int> slots;
    for (const kel_fake::RadioCall& c : radio_->calls)
        slots.push_back(c.slot);
    EXPECT_EQ((std::vector<int>{121, 123, 121, 123}), slots);
    EXPECT_EQ((std::vector<std::pair<ieee80211_vap*, int>>{{ap, 1}, {ap, 0}}), kel_fake::pause_controls(ic(), 123));
    EXPECT_EQ(1u, radio_->pause_controls[1].extra) << "the multi-channel-pause marker";
    EXPECT_EQ(0, priv(ap)->rv_lmac_paused);
    ic()->ic_mcc_pause = 0;
}

}  // namespace
}  // namespace umac_test
