// Notice of absence: what a group owner is told after each computation,
// periodic and one-shot, and the announcement of a single-channel
// off-channel period.
#include <string>
#include <vector>

#include "tests/umac/resmgr_oc_fixture.h"

namespace umac_test {
namespace {

class OcNoa : public OcTest {
protected:
    // A group owner on channel 1 and a station on channel 6 whose TBTTs
    // come half an interval after the owner's, both with their beacon slots.
    void owner_and_station()
    {
        go_ = oc_vap(IEEE80211_M_HOSTAP, 1);
        make_group_owner(go_);
        sta_ = oc_vap(IEEE80211_M_STA, 6, 100, -int64_t(kBi) / 2);
        ieee80211_resmgr_oc_sched_req_start(rm(), req(go_, 1));
        ieee80211_resmgr_oc_sched_req_start(rm(), req(sta_, 1));
    }
    const NoaCall& last_call()
    {
        static const NoaCall none{};
        return noa_calls_.empty() ? none : noa_calls_.back();
    }
    ieee80211_vap* go_ = nullptr;
    ieee80211_vap* sta_ = nullptr;
};

bool same(const ieee80211_resmgr_noa_schedule& a, const ieee80211_resmgr_noa_schedule& b)
{
    return a.count == b.count && a.priority == b.priority && a.start == b.start && a.duration == b.duration &&
           a.interval == b.interval;
}

std::string str(const ieee80211_resmgr_noa_schedule& s)
{
    return "{" + std::to_string(s.count) + "," + std::to_string(s.priority) + "," + std::to_string(s.start) + "," +
           std::to_string(s.duration) + "," + std::to_string(s.interval) + "}";
}

// The periodic absence: from the start of the station's slot that follows
// the owner's first (after the gap split: [TBTT + 25840, TBTT + 77040)),
// half of every interval.
constexpr uint32_t kStationSlot = uint32_t(kTbtt0 - 2 * kBi + 25840);
const ieee80211_resmgr_noa_schedule kPeriodic{255, 3, kStationSlot, kBi / 2, kBi};

TEST_F(OcNoa, AnOwnerBesideAStationIsAwayForTheStationsHalfOfEveryInterval)
{
    owner_and_station();
    ASSERT_EQ(0, run_at(kTbtt0 - 50000, OC_SCHED_EVENT_START_REQUEST));
    ASSERT_EQ(1u, noa_calls_.size());
    EXPECT_EQ(go_, last_call().vap);
    ASSERT_EQ(1, last_call().count);
    EXPECT_TRUE(same(kPeriodic, last_call().schedules[0])) << str(last_call().schedules[0]);
}

TEST_F(OcNoa, AScanSlotAddsAOneShotAbsence)
{
    owner_and_station();
    ieee80211_resmgr_oc_sched_req_start(rm(), rm()->rm_scan_req);
    ASSERT_EQ(0, run_at(kTbtt0 - 40000, OC_SCHED_EVENT_START_REQUEST));
    ASSERT_EQ(2, last_call().count);
    EXPECT_TRUE(same(kPeriodic, last_call().schedules[0])) << str(last_call().schedules[0]);
    // After the owner's first slot past the base, over the station's slot.
    const ieee80211_resmgr_noa_schedule oneshot{1, 1, uint32_t(kTbtt0 + 25840), kBi / 2, 0};
    EXPECT_TRUE(same(oneshot, last_call().schedules[1])) << str(last_call().schedules[1]);
}

// Past the start of the owner's slot the station's slot is the first one in
// the window; the scan still waits until the owner has had its next slot.
TEST_F(OcNoa, AScanWaitsForTheOwnersNextSlotWhenTheStationsComesFirst)
{
    owner_and_station();
    ieee80211_resmgr_oc_sched_req_start(rm(), rm()->rm_scan_req);
    const uint32_t base = uint32_t(kTbtt0 + 10000);
    ASSERT_EQ(0, run_at(kTbtt0 + 10000, OC_SCHED_EVENT_START_REQUEST));
    ASSERT_EQ(2, last_call().count);
    uint32_t first_vap_end = 0, owner_end = 0;
    for (const OcSlot& s : slots()) {
        if (s.start < base)
            continue;
        if (!first_vap_end && (s.req == req(go_, 1) || s.req == req(sta_, 1)))
            first_vap_end = s.end;
        if (!owner_end && s.req == req(go_, 1))
            owner_end = s.end;
    }
    ASSERT_NE(0u, owner_end);
    ASSERT_NE(owner_end, first_vap_end) << "the station's slot comes first";
    EXPECT_EQ(owner_end, last_call().schedules[1].start) << str(last_call().schedules[1]);
}

// Once the start request's computation is done, a timer run inside the
// window keeps the schedule and tells the owner nothing new; one past the
// window's end computes it again.
TEST_F(OcNoa, TheScheduleHoldsInsideItsWindowAndIsComputedAgainPastIt)
{
    owner_and_station();
    ASSERT_EQ(0, run_at(kTbtt0 - 50000, OC_SCHED_EVENT_START_REQUEST));
    set_tsf(kTbtt0);
    run_event(OC_SCHED_EVENT_TSF_TIMER_EXPIRED);
    ASSERT_EQ(0, sched()->recompute);
    const size_t told = noa_calls_.size();
    const ieee80211_rm_ocs_schedule& s = sched()->schedules[sched()->cur_sched];
    const uint32_t end = ieee80211_rm_ocs_from_sched(sched(), s.window_end);
    set_tsf(kTbtt0 + kBi);
    run_event(OC_SCHED_EVENT_TSF_TIMER_EXPIRED);
    EXPECT_EQ(told, noa_calls_.size()) << "inside the window";
    set_tsf(uint64_t(end) + 1);
    run_event(OC_SCHED_EVENT_TSF_TIMER_EXPIRED);
    EXPECT_EQ(told + 1, noa_calls_.size()) << "one past its end";
}

TEST_F(OcNoa, AOneShotOnTheOwnersChannelAddsNoneAndMovesThePeriodicStartByWholeIntervals)
{
    owner_and_station();
    ieee80211_vap* near = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_resmgr_oc_sched_req_start(rm(), req(near, 4));   // urgent, 1 s from the base
    ASSERT_EQ(0, run_at(kTbtt0 - 50000, OC_SCHED_EVENT_START_REQUEST));
    ASSERT_EQ(1, last_call().count);
    uint32_t end = 0;
    for (const OcSlot& s : slots())
        if (s.req == req(near, 4))
            end = s.end;
    ASSERT_NE(0u, end);
    const ieee80211_resmgr_noa_schedule& p = last_call().schedules[0];
    EXPECT_EQ(kPeriodic.duration, p.duration);
    EXPECT_EQ(kPeriodic.interval, p.interval);
    EXPECT_EQ(0u, (p.start - kStationSlot) % kBi) << "in step with the slots";
    EXPECT_LE(p.start, end);
    EXPECT_GT(p.start + kBi, end) << "the first absence after the vap's one-shot period";
}

TEST_F(OcNoa, AnOwnerAloneIsToldItHasNoAbsence)
{
    go_ = oc_vap(IEEE80211_M_HOSTAP, 1);
    make_group_owner(go_);
    ieee80211_resmgr_oc_sched_req_start(rm(), req(go_, 1));
    ASSERT_EQ(0, run_at(kTbtt0 - 50000, OC_SCHED_EVENT_START_REQUEST));
    ASSERT_EQ(1u, noa_calls_.size());
    EXPECT_EQ(0, last_call().count);
}

TEST_F(OcNoa, NearTheWrapTheAbsenceStartIsTheHardwaresTime)
{
    owner_and_station();
    // The same beacon timing 2^32 us later: the low word wraps inside the
    // window, so the window is computed shifted.
    const uint64_t wrap = 1ull << 32;
    const uint64_t tbtt = (wrap / kBi + 1) * kBi;    // first TBTT after the wrap
    ASSERT_EQ(0, run_at(tbtt - 50000, OC_SCHED_EVENT_START_REQUEST));
    ASSERT_EQ(2, sched()->wrap_state);
    ASSERT_EQ(1, last_call().count);
    EXPECT_EQ(uint32_t(tbtt - 2 * kBi + 25840), last_call().schedules[0].start);
}

// The periodic walk on hand-made schedules: G the owner's periodic slots,
// S and T other vaps', o a one-shot.
struct WalkCase {
    const char* desc;
    const char* pattern;   // slots of 100 us each, back to back
    bool found;
    uint32_t start, duration, interval;
};

class OcNoaWalk : public OcNoa, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(OcNoaWalk, FromTheOwnersFirstSlotToItsNextOne)
{
    const WalkCase& c = GetParam();
    go_ = oc_vap(IEEE80211_M_HOSTAP, 1);
    make_group_owner(go_);
    ieee80211_vap* s = oc_vap(IEEE80211_M_STA, 6);
    ieee80211_vap* t = oc_vap(IEEE80211_M_STA, 11);
    uint32_t at = 1000;
    for (const char* p = c.pattern; *p; p++, at += 100) {
        ieee80211_resmgr_oc_sched_req* r = *p == 'G' ? req(go_, 1) : *p == 'S' ? req(s, 1) : *p == 'T' ? req(t, 1)
                                                                                             : rm()->rm_scan_req;
        ieee80211_rm_ocs_timeslot* slot = ieee80211_rm_ocs_timeslot_alloc(sched());
        slot->start = at;
        slot->end = at + 100;
        slot->req = r;
        InsertTailList(&schedule().slots, &slot->link);
    }
    ieee80211_rm_ocs_compute_notice_of_absence_periodic(sched(), &schedule());
    ieee80211_resmgr_vap_priv* p = priv(go_);
    ASSERT_EQ(c.found ? 1 : 0, p->rv_noa_periodic_valid);
    if (c.found) {
        EXPECT_EQ(c.start, p->rv_noa_periodic.start);
        EXPECT_EQ(c.duration, p->rv_noa_periodic.duration);
        EXPECT_EQ(c.interval, p->rv_noa_periodic.interval);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OcNoaWalk,
                         ::testing::Values(WalkCase{"plain", "GSG", true, 1100, 100, 200},
                                           WalkCase{"second_owner_slot_keeps_a", "GGSG", true, 1200, 100, 300},
                                           WalkCase{"two_others", "GSTG", true, 1100, 200, 300},
                                           WalkCase{"others_before_ignored", "SGSG", true, 1200, 100, 200},
                                           WalkCase{"oneshot_starts_over", "GoSGSG", true, 1400, 100, 200},
                                           WalkCase{"oneshot_after_the_other", "GSoG", false, 0, 0, 0},
                                           WalkCase{"owner_alone", "GGG", false, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.desc); });

// ---- the single-channel announcement ------------------------------------------------------------------

TEST_F(OcNoa, ActiveOwnersAreToldOfTheOffChannelPeriod)
{
    go_ = oc_vap(IEEE80211_M_HOSTAP, 1);
    make_group_owner(go_);
    ieee80211_vap* idle_owner = oc_vap(IEEE80211_M_HOSTAP, 1);
    make_group_owner(idle_owner);
    priv(idle_owner)->rv_state = VAP_STOPPED;
    ieee80211_vap* unmarked = oc_vap(IEEE80211_M_HOSTAP, 1);
    make_group_owner(unmarked);
    unmarked->iv_flags_ext2 &= ~(uint32_t)IEEE80211_FEXT2_P2P_GO;
    rm()->rm_offchan_estimate = 30;
    set_tsf(0x5123456789ull);

    EXPECT_EQ(1, ieee80211_rm_send_noa_for_active_go(rm(), 1));
    ASSERT_EQ(1u, noa_calls_.size()) << "the active, marked owner only";
    EXPECT_EQ(go_, noa_calls_[0].vap);
    EXPECT_EQ(1, noa_calls_[0].count);
    const ieee80211_resmgr_noa_schedule expected{1, 1, 0x23456789u, 50000, 0};
    EXPECT_TRUE(same(expected, noa_calls_[0].schedules[0])) << str(noa_calls_[0].schedules[0]);

    EXPECT_EQ(1, ieee80211_rm_send_noa_for_active_go(rm(), 0));
    ASSERT_EQ(2u, noa_calls_.size());
    EXPECT_EQ(0, noa_calls_[1].count) << "the absence ends";

    ieee80211_resmgr_flag_set(rm(), IEEE80211_RESMGR_F_MULTICHAN);
    EXPECT_EQ(0, ieee80211_rm_send_noa_for_active_go(rm(), 1)) << "the scheduler announces absences then";
    EXPECT_EQ(2u, noa_calls_.size());
    ieee80211_resmgr_flag_clear(rm(), IEEE80211_RESMGR_F_MULTICHAN);

    priv(go_)->rv_state = VAP_PAUSED;
    EXPECT_EQ(0, ieee80211_rm_send_noa_for_active_go(rm(), 1)) << "no active owner";
    EXPECT_EQ(2u, noa_calls_.size());
}

TEST_F(OcNoa, RegistrationIsOncePerVapAndUnregisteringStopsTheCalls)
{
    go_ = oc_vap(IEEE80211_M_HOSTAP, 1);
    make_group_owner(go_);
    // Again for the same vap: kept as it was.
    noa_args_.push_back({this, nullptr});
    EXPECT_EQ(0, ieee80211_resmgr_register_noa_event_handler(rm(), go_, record_noa, &noa_args_.back()));
    EXPECT_EQ(0, ieee80211_resmgr_register_noa_event_handler(rm(), go_, nullptr, nullptr)) << "no handler: nothing";
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_resmgr_register_noa_event_handler(rm(), nullptr, record_noa, this));
    EXPECT_EQ(1, ieee80211_rm_send_noa_for_active_go(rm(), 1));
    ASSERT_EQ(1u, noa_calls_.size());
    EXPECT_EQ(go_, noa_calls_[0].vap) << "the first registration's argument";

    EXPECT_EQ(0, ieee80211_resmgr_unregister_noa_event_handler(rm(), go_, record_noa, nullptr));
    EXPECT_EQ(0, ieee80211_rm_send_noa_for_active_go(rm(), 1));
    EXPECT_EQ(1u, noa_calls_.size());
    EXPECT_EQ(0, ieee80211_resmgr_unregister_noa_event_handler(rm(), go_, record_noa, nullptr)) << "not there: fine";
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_resmgr_unregister_noa_event_handler(rm(), nullptr, record_noa, nullptr));
}

}  // namespace
}  // namespace umac_test
