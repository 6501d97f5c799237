// The requests every vap owns: created with its record, moved by the vap's
// transitions and its MLME, freed with it; and the vap's next TBTT and
// beacon interval as the scheduler reads them.
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/umac/resmgr_oc_fixture.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/p2p/ieee80211_p2p_beacon_interval.h"

namespace umac_test {
namespace {

class OcVap : public OcTest {
protected:
    // The event goes to the vap's MLME and not to the scheduler, so it has an effect only if the
    // scheduler has registered a listener there. The value-initialised struct leaves every field
    // but the type zero.
    void mlme_event(wlan_if_t vap, uint32_t type)
    {
        ieee80211_mlme_event ev{};
        ev.type = type;
        ieee80211_mlme_deliver_event(vap->iv_mlme, &ev);
    }
    void transition(wlan_if_t vap, int t) { ieee80211_resmgr_oc_sched_vap_transition(rm(), vap, priv(vap), t); }
    // The TSF is set before the switch, so a run of the scheduler starts from a known time 50 ms
    // ahead of kTbtt0. Tests that check last_run_tsf count on this value.
    void scheduler_on()
    {
        set_tsf(kTbtt0 - 50000);
        ieee80211_resmgr_oc_sched_set_state(rm(), OC_SCHED_ON);
    }
};

struct ReqCase {
    int index;
    int periodic;
    uint32_t duration;
    uint32_t interval;
    int priority;
    int urgent;
};

TEST_F(OcVap, EveryVapGetsAChannelShareOfAHundredAndFiveRequests)
{
    ieee80211_vap* v = add_vap(IEEE80211_M_STA);
    EXPECT_EQ(100, priv(v)->rv_chan_share);
    EXPECT_EQ(100, ieee80211_resmgr_vap_status(rm(), v));
    // Columns follow ReqCase. Times are in microseconds: requests 0 and 4 are urgent one-shots of
    // one second, and request 1 is the beacon slot, 20 TU (20480) in every 100 TU (102400).
    // Requests 2 and 3 start out with no duration.
    const ReqCase table[] = {
        {0, 0, 1000000, 0, 2, 1}, {1, 1, 20480, 102400, 2, 0}, {2, 0, 0, 0, 1, 0},
        {3, 1, 0, 0, 1, 0},       {4, 0, 1000000, 0, 2, 1},
    };
    for (const ReqCase& c : table) {
        ieee80211_resmgr_oc_sched_req* r = req(v, c.index);
        // A missing request ends the test here, because the checks below dereference r.
        ASSERT_NE(nullptr, r) << c.index;
        EXPECT_EQ(v, r->vap) << c.index;
        EXPECT_EQ(c.periodic, r->periodic) << c.index;
        EXPECT_EQ(c.duration, r->duration) << c.index;
        EXPECT_EQ(c.interval, r->interval) << c.index;
        EXPECT_EQ(c.priority, r->priority) << c.index;
        EXPECT_EQ(c.urgent, r->urgent) << c.index;
        EXPECT_EQ(OC_REQ_TYPE_VAP, r->type) << c.index;
        EXPECT_EQ(OC_REQ_STATE_IDLE, r->state) << c.index;
    }
}

TEST_F(OcVap, DetachingAVapTakesItsQueuedRequestsOutAndFreesThem)
{
    ieee80211_vap* v = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_vap* other = oc_vap(IEEE80211_M_STA, 6);
    // One periodic and one one-shot request of the same vap are queued, so the detach has to
    // unlink from two kinds of list. The other vap's periodic request shows that only the detached
    // vap's entries go.
    ieee80211_resmgr_oc_sched_req_start(rm(), req(v, 1));
    ieee80211_resmgr_oc_sched_req_start(rm(), req(v, 4));
    ieee80211_resmgr_oc_sched_req_start(rm(), req(other, 1));
    // The count is taken after the starts, so the difference below is the detach alone: five
    // requests. The vap's private record is not among them, which is why rv_sched_req can still be
    // read afterwards.
    const size_t before = plat::outstanding_allocations();
    ieee80211_resmgr_oc_sched_vdetach(rm(), priv(v));
    EXPECT_EQ(before - 5, plat::outstanding_allocations());
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(nullptr, priv(v)->rv_sched_req[i]);
    EXPECT_TRUE(IsListEmpty(&sched()->oneshot_list));
    EXPECT_EQ(&req(other, 1)->link, sched()->high_prio_periodic_list[1].Flink) << "the other vap's stays";
    EXPECT_TRUE(IsListEmpty(&sched()->high_prio_periodic_list[0]));
}

TEST_F(OcVap, BeaconLossAndAuthenticationQueueTheMlmeRequestAndTheResetWithdrawsIt)
{
    ieee80211_vap* v = oc_vap(IEEE80211_M_STA, 1);
    scheduler_on();
    // With the scheduler on, the start transition is what makes the scheduler listen to this vap's
    // MLME. Without it the events below would not reach request 4.
    transition(v, OC_SCHED_VAP_TRANSITION_START);
    ieee80211_resmgr_oc_sched_req* r = req(v, 4);
    struct Step {
        uint32_t mlme;
        int state;      // of request 4 once the machine ran the scheduler
        bool listed;
    };
    // The steps build on each other. The join comes right after an authentication, so SCHEDULED
    // there means the state was left as it was, and the last clear shows that the request can
    // still be withdrawn.
    const Step steps[] = {
        {IEEE80211_MLME_EVENT_BEACON_MISS, OC_REQ_STATE_SCHEDULED, true},
        {IEEE80211_MLME_EVENT_BEACON_MISS_CLEAR, OC_REQ_STATE_STOPPED, false},
        {IEEE80211_MLME_EVENT_STA_AUTH, OC_REQ_STATE_SCHEDULED, true},
        {IEEE80211_MLME_EVENT_STA_JOIN, OC_REQ_STATE_SCHEDULED, true},   // not its business
        {IEEE80211_MLME_EVENT_BEACON_MISS_CLEAR, OC_REQ_STATE_STOPPED, false},
    };
    uint64_t tsf = fake().tsf64;
    for (const Step& s : steps) {
        set_tsf(tsf += 100);
        // Delivery only posts a message to the resource manager's queue; the request changes when
        // settle() runs the machine. The count must therefore be read before the event and
        // compared before settle().
        const uint32_t queued = rm()->rm_sm->queue.num_queued;
        mlme_event(v, s.mlme);
        const bool posts = s.mlme != IEEE80211_MLME_EVENT_STA_JOIN;
        EXPECT_EQ(queued + (posts ? 1 : 0), rm()->rm_sm->queue.num_queued) << s.mlme;
        settle();
        EXPECT_EQ(s.state, r->state) << s.mlme;
        EXPECT_EQ(s.listed, ocs_req_linked(r)) << s.mlme;
        if (s.listed) {
            EXPECT_EQ(r, sched()->cur_req) << "urgent: at the base of the schedule computed for it";
        }
    }

    // The stop transition removes the listener.
    transition(v, OC_SCHED_VAP_TRANSITION_STOP);
    // The request is already STOPPED from the last step, so its state alone would prove little.
    // The empty queue below shows that the event was not even posted.
    mlme_event(v, IEEE80211_MLME_EVENT_BEACON_MISS);
    EXPECT_EQ(OC_REQ_STATE_STOPPED, r->state);
    EXPECT_EQ(0u, rm()->rm_sm->queue.num_queued);
}

TEST_F(OcVap, AStartRestartsTheStartRequestAnActiveOneStartsTheBeaconSlotsAStopStopsAll)
{
    ieee80211_vap* v = oc_vap(IEEE80211_M_STA, 1);
    scheduler_on();
    ieee80211_resmgr_oc_sched_req* start = req(v, 0);
    ieee80211_resmgr_oc_sched_req_start(rm(), start);
    // This pretends that 400 ms of the request's second have been used, so that a restart can be
    // told from a start that changes nothing.
    start->elapsed = 400000;
    transition(v, OC_SCHED_VAP_TRANSITION_START);
    EXPECT_EQ(0u, start->elapsed) << "its time counts from 0 again";
    EXPECT_EQ(OC_REQ_STATE_SCHEDULED, start->state) << "the scheduler ran";
    EXPECT_EQ(uint32_t(kTbtt0 - 50000), sched()->last_run_tsf);
    EXPECT_EQ(start, sched()->cur_req);

    // Moving the TSF gives this run a time of its own, so last_run_tsf shows that the active
    // transition ran the scheduler again.
    set_tsf(kTbtt0 + 100);
    transition(v, OC_SCHED_VAP_TRANSITION_ACTIVE);
    EXPECT_EQ(OC_REQ_STATE_SCHEDULED, req(v, 1)->state);
    EXPECT_EQ(uint32_t(kTbtt0 + 100), sched()->last_run_tsf);

    // With the one-shot queued beside the periodic request, the stop has both kinds to take out.
    ieee80211_resmgr_oc_sched_req_start(rm(), req(v, 4));
    set_tsf(kTbtt0 + 200);
    transition(v, OC_SCHED_VAP_TRANSITION_STOP);
    for (int i = 0; i < 5; i++)
        EXPECT_FALSE(ocs_req_linked(req(v, i))) << i;
    // The stop marks only requests that had been started: request 1 becomes STOPPED, while request
    // 2 keeps its initial IDLE.
    EXPECT_EQ(OC_REQ_STATE_STOPPED, req(v, 1)->state);
    EXPECT_EQ(OC_REQ_STATE_IDLE, req(v, 2)->state) << "never started";
    EXPECT_EQ(1, sched()->recompute) << "nothing to compute from: the next event tries again";
}

TEST_F(OcVap, WithTheSchedulerOffTransitionsDoNothing)
{
    ieee80211_vap* v = oc_vap(IEEE80211_M_STA, 1);
    // A TSF other than zero makes the last_run_tsf check meaningful: a run would have stored
    // kTbtt0 there.
    set_tsf(kTbtt0);
    for (int t : {OC_SCHED_VAP_TRANSITION_START, OC_SCHED_VAP_TRANSITION_ACTIVE}) {
        transition(v, t);
        // The inner function is called directly as well, so the test covers both entry points with
        // the scheduler off.
        ieee80211_resmgr_oc_sched_vap_transition_priv(rm(), v, priv(v), t);
    }
    EXPECT_EQ(OC_REQ_STATE_IDLE, req(v, 0)->state);
    EXPECT_EQ(OC_REQ_STATE_IDLE, req(v, 1)->state);
    EXPECT_EQ(0u, sched()->last_run_tsf) << "no run";
    mlme_event(v, IEEE80211_MLME_EVENT_BEACON_MISS);
    EXPECT_EQ(OC_REQ_STATE_IDLE, req(v, 4)->state) << "no listener";
}

struct TbttCase {
    const char* desc;
    uint64_t tsf;
    int64_t offset;       // the vap's (negative: the BSS's TSF is the radio's minus it)
    uint16_t intval_tu;
    uint64_t next;        // in the radio's TSF
};

class OcNextTbtt : public OcVap, public ::testing::WithParamInterface<TbttCase> {};

// The result is the first multiple of the interval, in the BSS's time, that is at least 5000 us
// ahead, turned back into the radio's time and cut to 32 bits. For bss_behind, with BI 102400, the
// radio's 1021000 is the BSS's 1020000; adding 5000 gives 1025000, the next multiple is 1126400,
// and the radio's time for it is 1127400.
TEST_P(OcNextTbtt, TheBeaconAfterTheNextFiveMillisecondsInTheRadiosTime)
{
    const TbttCase& c = GetParam();
    ieee80211_vap* v = oc_vap(IEEE80211_M_STA, 1, c.intval_tu, c.offset);
    set_tsf(c.tsf);
    EXPECT_EQ(uint32_t(c.next), ieee80211_resmgr_vap_next_tbtt(v));
}

// The last case needs the full 64-bit TSF. Its next beacon is number 125830, at 12884992000, whose
// low word is 90112. Counting from the low word 1000 alone would give 102400 instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, OcNextTbtt,
    ::testing::Values(TbttCase{"six_ms_away", kTbtt0 - 6000, 0, 100, kTbtt0},
                      TbttCase{"four_ms_away_the_next", kTbtt0 - 4000, 0, 100, kTbtt0 + kBi},
                      TbttCase{"exactly_five_ms", kTbtt0 - 5000, 0, 100, kTbtt0},
                      TbttCase{"on_a_tbtt", kTbtt0, 0, 100, kTbtt0 + kBi},
                      // BSS = radio - 1000: the radio's 10 BI - 3000 is the BSS's 10 BI - 4000.
                      TbttCase{"bss_behind", kTbtt0 - 3000, -1000, 100, kTbtt0 + kBi + 1000},
                      // BSS = radio + 1000: the radio's 10 BI - 7000 is the BSS's 10 BI - 6000.
                      TbttCase{"bss_ahead", kTbtt0 - 7000, 1000, 100, kTbtt0 - 1000},
                      TbttCase{"interval_200", 2 * kTbtt0 - 100000, 0, 200, 2 * kTbtt0},
                      TbttCase{"interval_0_is_100", kTbtt0 - 6000, 0, 0, kTbtt0},
                      TbttCase{"past_the_low_word", (1ull << 32) * 3 + 1000, 0, 100,
                               ((1ull << 32) * 3 / kBi + 1) * kBi}),
    [](const auto& info) { return std::string(info.param.desc); });

TEST_F(OcVap, TheBeaconIntervalOfABssWithoutOneIsAHundredTimeUnits)
{
    ieee80211_vap* v = oc_vap(IEEE80211_M_STA, 1, 0);
    EXPECT_EQ(102400u, ieee80211_get_beacon_interval_us(v));
    // The interval is changed on the BSS node after the first call, so the function has to read it
    // afresh: 200 * 1024 = 204800. Both an interval of 0 and a null vap fall back to 100 * 1024.
    v->iv_bss->ni_intval = 200;
    EXPECT_EQ(204800u, ieee80211_get_beacon_interval_us(v));
    EXPECT_EQ(102400u, ieee80211_get_beacon_interval_us(nullptr));
}

}  // namespace
}  // namespace umac_test
