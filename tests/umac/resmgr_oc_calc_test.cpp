// Schedule computation: periodic slots around the vaps' beacons, one-shot
// slots after them, the precedence of colliding slots and the round robin
// between two channels, the reshaping of the slot list, the wrap guard and
// the failures that keep what was there.
#include <string>
#include <vector>

#include "tests/umac/resmgr_oc_fixture.h"
#include "umac/p2p/ieee80211_p2p_beacon_interval.h"

namespace umac_test {
namespace {

// Tests build requests and slots by hand or through a vap, drive either a whole scheduler run
// (run_at, run_event) or one step of the computation directly, then read the resulting list back
// through slots() and owners(). The direct calls need the state a run would otherwise set, such as
// base_tsf, the window bounds or wrap_state, so those tests fill it in first. Slots come from the
// scheduler's fixed pool, and several tests end by checking that free and scheduled slots still
// add up to OC_SCHED_NUM_TIMESLOTS.
class OcCalc : public OcTest {
protected:
    // A slot of the schedule or parked nowhere: owned by req, [start, end).
    ieee80211_rm_ocs_timeslot* make_slot(uint32_t start, uint32_t end, ieee80211_resmgr_oc_sched_req* r)
    {
        // Taken from the scheduler's own pool, so the slot counts against OC_SCHED_NUM_TIMESLOTS
        // until it is given back. It is on no schedule list until append() or the insertion under
        // test links it.
        ieee80211_rm_ocs_timeslot* s = ieee80211_rm_ocs_timeslot_alloc(sched());
        s->start = start;
        s->end = end;
        s->req = r;
        return s;
    }
    void append(uint32_t start, uint32_t end, ieee80211_resmgr_oc_sched_req* r)
    {
        // Adds at the tail without sorting or collision checks, so callers append in ascending
        // start order.
        InsertTailList(&schedule().slots, &make_slot(start, end, r)->link);
    }
    // Makes a request beyond those req() returns for a vap, which lets one vap own two periodic
    // requests or a test pick an unusual mix of priority and type. The duration passed at
    // allocation is 10 ms, while ieee80211_resmgr_oc_sched_req_duration_set takes microseconds.
    ieee80211_resmgr_oc_sched_req* new_req(wlan_if_t vap, int periodic, int priority, int type)
    {
        ieee80211_resmgr_oc_sched_req* r = ieee80211_resmgr_oc_sched_req_alloc(rm(), vap, 10, 0, priority, periodic, type);
        extra_.push_back(r);
        return r;
    }
    void TearDown() override
    {
        // The extra requests are freed before the base TearDown because freeing them still needs
        // rm().
        for (ieee80211_resmgr_oc_sched_req* r : extra_)
            ieee80211_resmgr_oc_sched_req_free(rm(), r);
        OcTest::TearDown();
    }
    std::vector<ieee80211_resmgr_oc_sched_req*> extra_;
};

TEST_F(OcCalc, OnePeriodicRequestCoversTheWindowFromTwoIntervalsBeforeItsFirstTbttInOneSlot)
{
    ieee80211_vap* v = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_resmgr_oc_sched_req* r = req(v, 1);
    ieee80211_resmgr_oc_sched_req_start(rm(), r);
    // With the base 50000 us before TBTT0, TBTT0 is the first beacon after it, and the window runs
    // to TBTT0 + 2470480.
    const uint64_t base = kTbtt0 - 50000;
    ASSERT_EQ(0, run_at(base, OC_SCHED_EVENT_START_REQUEST));
    EXPECT_EQ(kBi, r->interval);
    // Slots of 20480 us at TBTT - 10000 for TBTT0 - 2 BI ... TBTT0 + 24 BI
    // (the last that ends by base + 2500000 + 20480), merged into one.
    ASSERT_EQ(1u, slots().size());
    EXPECT_EQ(uint32_t(kTbtt0 - 10000 - 2 * kBi), slots()[0].start);
    // The slot at 24 intervals ends at TBTT0 + 2457600 + 10480 = TBTT0 + 2468080, inside the
    // window. One interval later it would end at TBTT0 + 2570480, past it. That leaves 27 slots,
    // from -2 to 24, to merge.
    EXPECT_EQ(uint32_t(kTbtt0 - 10000 + 24 * kBi + 20480), slots()[0].end);
    EXPECT_LE(slots()[0].end, uint32_t(base + 2500000 + 20480));
    EXPECT_EQ(uint32_t(base), schedule().window_start);
    EXPECT_EQ(uint32_t(base + 2500000 + 20480), schedule().window_end);
    EXPECT_EQ(OC_REQ_STATE_SCHEDULED, r->state);
    EXPECT_EQ(r, sched()->cur_req);
    // The merged slot already covers the base, so its owner is current at once and the next event
    // is the slot's end.
    EXPECT_EQ(slots()[0].end, timer_at());
}

struct PlacementCase {
    const char* desc;
    uint16_t intval_tu;
    int64_t tsf_offset;    // of the vap
    uint32_t adjust_tu;
    // Negative offsets are stored modulo 2^32. Adding TBTT0 and truncating to 32 bits again gives
    // the right start, so uint32_t(-10000) means 10000 us before TBTT0.
    uint32_t first_start;  // of the merged slot, relative to TBTT0
};

class OcPlacement : public OcCalc, public ::testing::WithParamInterface<PlacementCase> {};

// The 20480 us slots of one vap merge into one, so the start of that slot alone shows where the
// beacon grid was placed. With bss_ahead the first TBTT after the base is TBTT0 - 30000, and the
// slot starts 10000 us and two intervals before that.
TEST_P(OcPlacement, TheVapsBeaconTimingSetsTheSlots)
{
    const PlacementCase& c = GetParam();
    ieee80211_vap* v = oc_vap(IEEE80211_M_STA, 1, c.intval_tu, c.tsf_offset, c.adjust_tu);
    ieee80211_resmgr_oc_sched_req_start(rm(), req(v, 1));
    ASSERT_EQ(0, run_at(kTbtt0 - 50000, OC_SCHED_EVENT_START_REQUEST));
    ASSERT_EQ(1u, slots().size());
    EXPECT_EQ(uint32_t(kTbtt0 + c.first_start), slots()[0].start);
    EXPECT_EQ(ieee80211_get_beacon_interval_us(v), req(v, 1)->interval);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OcPlacement,
    ::testing::Values(PlacementCase{"plain", 100, 0, 0, uint32_t(-10000 - 2 * 102400)},
                      // The BSS's TSF runs 30000 ahead: its TBTTs come 30000 earlier.
                      PlacementCase{"bss_ahead", 100, 30000, 0, uint32_t(-30000 - 10000 - 2 * 102400)},
                      PlacementCase{"bss_behind", 100, -30000, 0, uint32_t(30000 - 10000 - 2 * 102400)},
                      PlacementCase{"tsf_adjust", 100, 0, 5, uint32_t(5 * 1024 - 10000 - 2 * 102400)},
                      // A beacon announcing 0 counts as 100 TU.
                      PlacementCase{"interval_0", 0, 0, 0, uint32_t(-10000 - 2 * 102400)}),
    [](const auto& info) { return std::string(info.param.desc); });

// A's slots span [T - 10000, T + 10480) and B's [T - 5000, T + 15480), so neither fits beside the
// other and equal priority leaves the choice to the round robin.
TEST_F(OcCalc, TwoSamePriorityChannelsTakeContestedSlotsInTurnThePlacedOneFirst)
{
    ieee80211_vap* a = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_vap* b = oc_vap(IEEE80211_M_STA, 6, 100, -5000);   // TBTTs 5 ms later: every slot collides
    names_ = {{req(a, 1), 'A'}, {req(b, 1), 'B'}};
    ieee80211_resmgr_oc_sched_req_start(rm(), req(a, 1));
    ieee80211_resmgr_oc_sched_req_start(rm(), req(b, 1));
    // The computation alone: arming the timer would purge the slots that
    // already ended.
    set_tsf(kTbtt0 - 50000);
    // The computation is called directly, so the base a run would derive from the TSF is set here.
    sched()->base_tsf = uint32_t(kTbtt0 - 50000);
    ASSERT_EQ(0, ieee80211_rm_ocs_calc_schedule(sched(), 0));
    const std::string o = owners();
    ASSERT_GE(o.size(), 20u);
    // A was started first and is placed first, so B's slot is the challenger in the first contest
    // and loses it.
    EXPECT_EQ('A', o[0]) << "the request already in the schedule keeps the first";
    // ... and the second contested interval is B's: its slot holds B's TBTT
    // one interval before TBTT0.
    const uint32_t b_tbtt = uint32_t(kTbtt0 + 5000 - kBi);
    ASSERT_GE(slots().size(), 2u);
    EXPECT_EQ(req(b, 1), slots()[1].req);
    EXPECT_LE(slots()[1].start, b_tbtt);
    EXPECT_GT(slots()[1].end, b_tbtt);
    for (size_t i = 1; i < o.size(); i++)
        EXPECT_NE(o[i - 1], o[i]) << "slot " << i << " of " << o;
    // Each slot sits on its own owner's beacon: A at TBTT - 10000, B 5 ms
    // later, and the gap between neighbours is shared.
    std::vector<OcSlot> s = slots();
    // From A's end at T + 10480 to B's start at T + 102400 - 5000 there are 86920 us, and both
    // slots grow by half of that, 43460, until they touch.
    for (size_t i = 0; i + 1 < s.size(); i++)
        EXPECT_EQ(s[i].end, s[i + 1].start) << "slot " << i;
    // Walks the free list of policy entries. A contest parks the losing slot on such an entry, so
    // an entry missing here would also mean a slot that never returned to the pool.
    EXPECT_EQ(size_t(OC_SCHED_NUM_POLICY_ENTRIES), [&] {
        size_t n = 0;
        for (LIST_ENTRY* e = sched()->free_pes.Flink; e != &sched()->free_pes; e = e->Flink)
            n++;
        return n;
    }()) << "the policy entries went back with their parked slots";
    EXPECT_EQ(size_t(OC_SCHED_NUM_TIMESLOTS), free_slots() + s.size());
}

// The computation gives up before it touches the slot list, so the old slots remain, even though
// the request that owns them has been stopped.
TEST_F(OcCalc, NoHighPriorityRequestFailsAndKeepsTheSchedule)
{
    ieee80211_vap* v = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_resmgr_oc_sched_req_start(rm(), req(v, 1));
    ASSERT_EQ(0, run_at(kTbtt0 - 50000, OC_SCHED_EVENT_START_REQUEST));
    const std::vector<OcSlot> kept = slots();
    ieee80211_resmgr_oc_sched_req_stop(rm(), req(v, 1));
    ieee80211_resmgr_oc_sched_req_start(rm(), req(v, 2));   // low priority: held, never scheduled
    sched()->base_tsf = uint32_t(kTbtt0);
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_rm_ocs_calc_schedule(sched(), 0));
    EXPECT_EQ(kept, slots());
}

TEST_F(OcCalc, AnExhaustedSlotPoolFailsWithTheSlotsPlacedSoFar)
{
    ieee80211_vap* v = oc_vap(IEEE80211_M_STA, 1, 1);   // 1 TU: 2441 slots in the window
    ieee80211_resmgr_oc_sched_req* r = req(v, 1);
    // Shorter than the 1024 us interval, so consecutive slots neither overlap nor touch and the
    // pool is drained one slot per beacon.
    r->duration = 512;
    ieee80211_resmgr_oc_sched_req_start(rm(), r);
    sched()->base_tsf = uint32_t(kTbtt0);
    EXPECT_EQ(IEEE80211_E_NOMEM, ieee80211_rm_ocs_calc_schedule(sched(), 0));
    EXPECT_EQ(size_t(OC_SCHED_NUM_TIMESLOTS), slots().size());
    EXPECT_EQ(0u, free_slots());
    // A length of still 512 us shows that the merging was not reached: it would have joined these
    // slots, all of one vap, gaps included.
    for (const OcSlot& s : slots())
        EXPECT_EQ(512u, s.end - s.start);
    // The run keeps the recompute flag and arms from what is there.
    sched()->run_state = OC_SCHED_RUN_RUNNING;
    set_tsf(kTbtt0 + 100);
    // The run reports success although its computation ran out of slots. The recompute flag that
    // stays set is what makes a later run try again.
    EXPECT_EQ(0, run_event(OC_SCHED_EVENT_START_REQUEST));
    EXPECT_EQ(1, sched()->recompute);
    EXPECT_TRUE(timer_armed());
}

struct WrapCase {
    const char* desc;
    uint64_t tsf;
    int wrap_state;
};

// The schedule holds 32-bit times, and the window reaches about 2.5 s past the base. Within
// 2520000 us of a multiple of 2^32, on either side, the computation works on a shifted base so
// that slot times keep their plain order.
class OcWrap : public OcCalc, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(OcWrap, NearTheWrapTheWindowIsComputedShiftedAndArmedBack)
{
    const WrapCase& c = GetParam();
    ieee80211_resmgr_oc_sched_req* scan = rm()->rm_scan_req;
    ieee80211_resmgr_oc_sched_req_start(rm(), scan);
    ASSERT_EQ(0, run_at(c.tsf, OC_SCHED_EVENT_START_REQUEST));
    EXPECT_EQ(c.wrap_state, sched()->wrap_state);
    const uint32_t low = (uint32_t)c.tsf;
    // State 1 moves the base down and state 2 moves it up. For just_after_the_wrap the low word is
    // 3000 and the base becomes 2523000, which leaves room for slots that start before it.
    const uint32_t shifted = c.wrap_state == 1 ? low - 2520000 : c.wrap_state == 2 ? low + 2520000 : low;
    EXPECT_EQ(shifted, sched()->base_tsf);
    ASSERT_EQ(1u, slots().size());
    EXPECT_EQ(shifted, slots()[0].start) << "slot times in shifted terms";
    // The shift is taken out again before arming, and the sum may wrap: below_the_wrap has a low
    // word of 2^32 - 5001, so the timer is set to 4999.
    EXPECT_EQ(low + 10000, timer_at()) << "the timer at the hardware's TSF";
    EXPECT_EQ(scan, sched()->cur_req);

    // The hardware reaches it (across the wrap where there is one).
    advance(10000);
    EXPECT_EQ(OC_REQ_STATE_STOPPED, scan->state) << "the scan period ended";
}

// The guard's edges are exact: 2520000 us before the wrap is shifted and 2520001 is not, and
// 2519999 us after it is still shifted.
INSTANTIATE_TEST_SUITE_P(Cases, OcWrap,
                         ::testing::Values(WrapCase{"below_the_wrap", 0x1FFFFFFFFull - 5000, 1},
                                           WrapCase{"guard_edge_high", 0x100000000ull - 2520000, 1},
                                           WrapCase{"just_out_of_the_guard", 0x100000000ull - 2520001, 0},
                                           WrapCase{"just_after_the_wrap", 0x100000000ull + 3000, 2},
                                           WrapCase{"guard_edge_low", 0x100000000ull + 2519999, 2},
                                           WrapCase{"middle", 0x180000000ull, 0}),
                         [](const auto& info) { return std::string(info.param.desc); });

// ---- collisions -------------------------------------------------------------------------------------

struct Kind {
    int periodic;
    int priority;
    int type;
};
// A higher number is a higher priority. It decides only between two periodic slots: a one-shot
// displaces a periodic slot whatever their priorities.
constexpr Kind kPeriodicHigh{1, 2, OC_REQ_TYPE_VAP};
constexpr Kind kPeriodicLow{1, 1, OC_REQ_TYPE_VAP};
constexpr Kind kOneShotVap{0, 2, OC_REQ_TYPE_VAP};
constexpr Kind kOneShotScan{0, 2, OC_REQ_TYPE_SCAN};

struct CollisionCase {
    const char* desc;
    Kind n;        // the slot being placed
    Kind x;        // the slot in the schedule
    int policy;
    // True when the new slot displaces what it overlaps, false when the slot already in the
    // schedule stays.
    bool n_wins;
};

class OcCollision : public OcCalc, public ::testing::WithParamInterface<CollisionCase> {};

// N, [1500, 2800), cuts into [1000, 2000) and [2500, 3000) but not into [5000, 6000). A win must
// therefore remove exactly two slots, and a loss must leave all three as they were.
TEST_P(OcCollision, PrecedenceThenPolicyAndTheLoserGoesWhole)
{
    const CollisionCase& c = GetParam();
    sched()->policy = c.policy;
    ieee80211_vap* a = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_vap* b = oc_vap(IEEE80211_M_STA, 6);
    ieee80211_resmgr_oc_sched_req* rx = new_req(a, c.x.periodic, c.x.priority, c.x.type);
    ieee80211_resmgr_oc_sched_req* ry = new_req(a, c.x.periodic, c.x.priority, c.x.type);
    ieee80211_resmgr_oc_sched_req* rn = new_req(b, c.n.periodic, c.n.priority, c.n.type);
    names_ = {{rx, 'x'}, {ry, 'y'}, {rn, 'n'}};
    schedule().window_start = 0;
    schedule().window_end = 100000;
    append(1000, 2000, rx);
    append(2500, 3000, ry);
    append(5000, 6000, rx);
    // N overlaps x and the slot after it.
    ieee80211_rm_ocs_timeslot* n = make_slot(1500, 2800, rn);
    uint32_t cursor = 0;
    // Returns 0 whether N wins or loses, so the outcome is read from the list and from the cursor.
    EXPECT_EQ(0, ieee80211_rm_ocs_find_timeslot_insertion_pt(sched(), &schedule(), n, &cursor));
    if (c.n_wins) {
        EXPECT_EQ("nx", owners()) << "both overlapped slots dropped whole";
        EXPECT_EQ(1500u, slots()[0].start);
        // The cursor tells the caller where placement can go on: after N's own end when it was
        // inserted, otherwise after the end of the slot that blocked it, here 2000.
        EXPECT_EQ(2800u, cursor);
        EXPECT_EQ(1500u, rn->previous_pending_timeslot_tsf);
    } else {
        EXPECT_EQ("xyx", owners());
        EXPECT_EQ(1000u, slots()[0].start) << "untouched";
        EXPECT_EQ(2000u, cursor);
    }
    // Slots that lost may still be parked on the policy list, neither free nor scheduled, so the
    // pool adds up only after this cleanup.
    ieee80211_rm_ocs_cleanup_sched_policy_list(sched(), &schedule());
    EXPECT_EQ(size_t(OC_SCHED_NUM_TIMESLOTS), free_slots() + slots().size()) << "no slot lost";
}

// The first rows are settled by kind: a one-shot beats a periodic slot, a vap's one-shot beats a
// scan's, and two one-shots of the same type leave the placed one. Priority then separates
// periodic slots, and only on a tie does the policy matter.
INSTANTIATE_TEST_SUITE_P(
    Table, OcCollision,
    ::testing::Values(CollisionCase{"oneshot_over_periodic", kOneShotVap, kPeriodicHigh, 1, true},
                      CollisionCase{"oneshot_scan_over_periodic", kOneShotScan, kPeriodicLow, 1, true},
                      CollisionCase{"vap_oneshot_over_scan_oneshot", kOneShotVap, kOneShotScan, 1, true},
                      CollisionCase{"scan_oneshot_under_vap_oneshot", kOneShotScan, kOneShotVap, 1, false},
                      CollisionCase{"oneshot_under_oneshot_same_type", kOneShotVap, kOneShotVap, 1, false},
                      CollisionCase{"scan_under_scan", kOneShotScan, kOneShotScan, 1, false},
                      CollisionCase{"periodic_under_oneshot", kPeriodicHigh, kOneShotScan, 1, false},
                      CollisionCase{"higher_periodic_wins", kPeriodicHigh, kPeriodicLow, 1, true},
                      CollisionCase{"lower_periodic_loses", kPeriodicLow, kPeriodicHigh, 1, false},
                      CollisionCase{"round_robin_first_turn_keeps_x", kPeriodicHigh, kPeriodicHigh, 1, false},
                      CollisionCase{"mru_keeps_x", kPeriodicHigh, kPeriodicHigh, 2, false},
                      CollisionCase{"unknown_policy_keeps_x", kPeriodicHigh, kPeriodicHigh, 7, false}),
    [](const auto& info) { return std::string(info.param.desc); });

// ---- one-shot placement ------------------------------------------------------------------------------

TEST_F(OcCalc, ANonUrgentOneShotWaitsUntilEveryOwnerHadASlotAnUrgentOneStartsAtTheBase)
{
    ieee80211_vap* go = oc_vap(IEEE80211_M_HOSTAP, 1);
    // Half an interval puts the station's TBTTs 51200 us after the owner's, so their slots do not
    // collide and the two share the channel time evenly.
    ieee80211_vap* sta = oc_vap(IEEE80211_M_STA, 6, 100, -int64_t(kBi) / 2);
    make_group_owner(go);
    ieee80211_resmgr_oc_sched_req_start(rm(), req(go, 1));
    ieee80211_resmgr_oc_sched_req_start(rm(), req(sta, 1));
    ieee80211_resmgr_oc_sched_req* scan = rm()->rm_scan_req;
    ieee80211_resmgr_oc_sched_req_start(rm(), scan);
    names_ = {{req(go, 1), 'G'}, {req(sta, 1), 'S'}, {scan, 'x'}};
    // After the gap split the owner holds [TBTT - 25360, TBTT + 25840) and
    // the station the rest; the base falls inside a station slot.
    const uint64_t base = kTbtt0 - 40000;
    // The owner's slot ends at TBTT0 + 10480 and the station's starts at TBTT0 + 41200. Half of
    // the 30720 us between them moves the boundary to TBTT0 + 25840. The base, TBTT0 - 40000, lies
    // in the station's slot before that, [-76560, -25360).
    ASSERT_EQ(0, run_at(base, OC_SCHED_EVENT_START_REQUEST));
    std::vector<OcSlot> s = slots();
    size_t i = 0;
    while (i < s.size() && s[i].req != scan)
        i++;
    ASSERT_LT(i, s.size()) << owners();
    ASSERT_GT(i, 0u);
    EXPECT_EQ(req(go, 1), s[i - 1].req) << owners();
    EXPECT_EQ(uint32_t(kTbtt0 - 25360), s[i - 1].start) << "the owner's first slot after the base";
    EXPECT_EQ(s[i - 1].end, s[i].start) << "the scan begins at its end";
    EXPECT_EQ(uint32_t(kTbtt0 + 25840), s[i].start);
    // The scan needs only 10 ms, but it overlaps the station's slot, which is dropped whole, and
    // the merging then stretches the scan up to the owner's next slot.
    EXPECT_EQ(uint32_t(kTbtt0 + kBi - 25360), s[i].end) << "the station's slot it displaced, gap and all";

    // Urgent: at the base, over the periodic slots it overlaps.
    scan->urgent = 1;
    set_tsf(base + 1);
    ASSERT_EQ(0, run_event(OC_SCHED_EVENT_START_REQUEST));
    s = slots();
    i = 0;
    while (i < s.size() && s[i].req != scan)
        i++;
    ASSERT_LT(i, s.size());
    // The start is exact because a gap before a one-shot goes to the slot in front of it. Only a
    // gap behind it lengthens the one-shot.
    EXPECT_EQ(uint32_t(base + 1), s[i].start);
    EXPECT_EQ(scan, sched()->cur_req);
}

// The limit includes the request's own duration, so in effect a one-shot has to start within 2.5 s
// of the base. That is why the 2.6 s request itself is placed.
TEST_F(OcCalc, AOneShotEndingPastTheWindowIsNotPlaced)
{
    ieee80211_vap* v = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_resmgr_oc_sched_req* longer = new_req(v, 0, 2, OC_REQ_TYPE_VAP);
    ieee80211_resmgr_oc_sched_req_duration_set(longer, 2600000);
    ieee80211_resmgr_oc_sched_req* after = new_req(v, 0, 2, OC_REQ_TYPE_VAP);
    names_ = {{longer, 'L'}, {after, 'a'}};
    ieee80211_resmgr_oc_sched_req_start(rm(), longer);
    ieee80211_resmgr_oc_sched_req_start(rm(), after);
    ASSERT_EQ(0, run_at(kTbtt0, OC_SCHED_EVENT_START_REQUEST));
    EXPECT_EQ("L", owners()) << "the second would start 2.6 s in and end past base + 2.5 s + its 10 ms";
    EXPECT_EQ(2600000u, slots()[0].end - slots()[0].start);

    // Now the second request starts 2.49 s in and ends at 2.5 s, below its limit of 2.51 s.
    ieee80211_resmgr_oc_sched_req_duration_set(longer, 2490000);
    set_tsf(kTbtt0 + 1);
    ASSERT_EQ(0, run_event(OC_SCHED_EVENT_START_REQUEST));
    EXPECT_EQ("La", owners()) << "ends at base + 2.5 s: placed";
}

// ---- reshaping -------------------------------------------------------------------------------------

TEST_F(OcCalc, NeighboursOfTwoVapsShareTheGapAndTheEndsAreEqualised)
{
    ieee80211_vap* a = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_vap* b = oc_vap(IEEE80211_M_STA, 6);
    ieee80211_resmgr_oc_sched_req* pa = req(a, 1);
    ieee80211_resmgr_oc_sched_req* pb = req(b, 1);
    ieee80211_resmgr_oc_sched_req* pa2 = new_req(a, 1, 2, OC_REQ_TYPE_VAP);
    ieee80211_resmgr_oc_sched_req* oa = req(a, 4);
    append(1050, 1100, pa);   // first: shorter than a's next (200) even after the split
    append(1300, 1500, pb);   // gap 200 to a: shared
    append(1500, 1700, pa);   // touches: nothing to share
    append(1800, 2000, pa2);  // same vap, another request: no split
    append(2100, 2300, oa);   // one-shot: no split
    append(2400, 2500, pb);   // last: shorter than b's earlier (300 after the split)
    // Sharing the gap comes first: a's slot grows to [1050, 1200) and b's to [1200, 1500). Then
    // the first slot, now 150 long, is extended backwards to a's 200, and the last one forwards
    // from 100 to b's 300.
    ieee80211_rm_ocs_adjust_timeslots(sched(), &schedule());
    EXPECT_EQ((std::vector<OcSlot>{{1000, 1200, pa},
                                   {1200, 1500, pb},
                                   {1500, 1700, pa},
                                   {1800, 2000, pa2},
                                   {2100, 2300, oa},
                                   {2400, 2700, pb}}),
              slots());
}

TEST_F(OcCalc, MergingJoinsAVapsPeriodicSlotsAndOneShotsAbsorbTheGaps)
{
    ieee80211_vap* a = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_vap* b = oc_vap(IEEE80211_M_STA, 6);
    ieee80211_resmgr_oc_sched_req* pa = req(a, 1);
    ieee80211_resmgr_oc_sched_req* pb = req(b, 1);
    ieee80211_resmgr_oc_sched_req* scan = rm()->rm_scan_req;
    append(1000, 1100, pa);
    append(1200, 1300, pa);   // same owner: joined, gap and all
    append(1400, 1500, pa);
    append(1700, 1800, scan); // absorbs 1500-1700 before (into a's slot) and 1800-2000 after
    append(2000, 2100, pb);
    append(2300, 2400, pa);
    // The gap from 2100 to 2300 stays, as it lies between periodic slots of two different vaps.
    // The two slots joined into the first one go back to the pool, which the final count checks.
    ieee80211_rm_ocs_merge_timeslots(sched(), &schedule());
    EXPECT_EQ((std::vector<OcSlot>{{1000, 1700, pa}, {1700, 2000, scan}, {2000, 2100, pb}, {2300, 2400, pa}}),
              slots());
    EXPECT_EQ(size_t(OC_SCHED_NUM_TIMESLOTS), free_slots() + slots().size());
}

TEST_F(OcCalc, TheNextBoundaryPurgesPastPeriodicSlotsAndSkipsFinishedOneShots)
{
    ieee80211_vap* a = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_resmgr_oc_sched_req* pa = req(a, 1);
    ieee80211_resmgr_oc_sched_req* done = req(a, 4);
    ieee80211_resmgr_oc_sched_req* later = req(a, 0);
    // The states decide how a one-shot's slot is seen: a completed one counts as idle time, a
    // scheduled one still owns its slot.
    done->state = OC_REQ_STATE_COMPLETED;
    later->state = OC_REQ_STATE_SCHEDULED;
    schedule().window_start = 0;
    schedule().window_end = 9000;
    append(1000, 2000, pa);
    append(2000, 3000, done);
    append(4000, 5000, later);
    append(6000, 7000, pa);
    // With no wrap shift in force, the times returned are the slot times themselves.
    sched()->wrap_state = 0;
    uint32_t tsf = 0;
    ieee80211_resmgr_oc_sched_req* owner = nullptr;
    int found = 0;
    struct Step {
        uint32_t now;
        int purge;
        uint32_t tsf;
        ieee80211_resmgr_oc_sched_req* owner;
        int found;
        // Purging removes periodic slots that have ended but leaves one-shots in the list. After
        // the step at 7500 both one-shot slots remain, although both lie in the past.
        size_t slots_after;
    };
    const Step steps[] = {
        {1500, 0, 2000, pa, 1, 4},      // in a slot: its end
        {2500, 0, 4000, nullptr, 1, 4}, // a finished one-shot's slot is a gap
        {2500, 1, 4000, nullptr, 1, 3}, // purging drops the past periodic slot
        {4200, 1, 5000, later, 1, 3},
        {7500, 1, 9000, nullptr, 1, 2}, // past every slot: the window end
        {9500, 1, 0, nullptr, 0, 2},    // past the window: nothing
    };
    for (const Step& st : steps) {
        // The function takes the current time from last_run_tsf and not from the hardware, so
        // setting this field moves the clock.
        sched()->last_run_tsf = st.now;
        // Cleared before each step so that the flag seen afterwards was set by this call.
        sched()->recompute = 0;
        tsf = 0;
        ASSERT_EQ(0, ieee80211_rm_ocs_get_next_tsftimer(sched(), &tsf, &owner, st.purge, &found));
        EXPECT_EQ(st.found, found) << st.now;
        if (found) {
            EXPECT_EQ(st.tsf, tsf) << st.now;
        }
        // The owner is not reset between steps, so the null expected at 2500, right after pa at
        // 1500, shows that the function clears it itself.
        EXPECT_EQ(st.owner, owner) << st.now;
        EXPECT_EQ(st.slots_after, slots().size()) << st.now;
        // From the last slot's start at 6000 on, no further slot follows, so the function asks for
        // a new schedule.
        const bool last_or_none = !found || st.now >= 6000;
        EXPECT_EQ(last_or_none ? 1 : 0, sched()->recompute) << st.now;
    }
    // The output pointer for the time is required, and a null one is refused.
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_rm_ocs_get_next_tsftimer(sched(), nullptr, &owner, 0, &found));
}

struct ListingRow {
    const char* name;
    int64_t start, end;   // relative to TBTT0
    bool periodic;
    const char* label;
};

// A periodic slot is Good only when a TBTT lies strictly inside it, so one that starts or ends
// exactly on the TBTT is Bad. The TBTTs repeat every interval in both directions, hence the rows
// before and after TBTT0. A one-shot has no beacon grid and is Unknown.
TEST_F(OcCalc, TheScheduleListingLabelsEachSlotByTheTbttsInsideIt)
{
    ieee80211_vap* v = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_resmgr_oc_sched_req* periodic = req(v, 1);
    // Set by hand, since no computation runs here to fill in the interval from the vap.
    periodic->interval = kBi;
    ieee80211_resmgr_oc_sched_req* oneshot = new_req(v, 0, OC_REQ_PRIORITY_HIGH, OC_REQ_TYPE_VAP);
    set_tsf(kTbtt0 - 50000);
    const ListingRow rows[] = {
        {"around the TBTT", -10000, 10480, true, "Good"},
        {"around a later TBTT", 3 * kBi - 10, 3 * kBi + 10, true, "Good"},
        {"around an earlier TBTT", -2 * (int64_t)kBi - 10, -2 * (int64_t)kBi + 10, true, "Good"},
        {"between two TBTTs", 20000, 30000, true, "Bad"},
        {"ending on the TBTT", -5000, 0, true, "Bad"},
        {"starting on the TBTT", 0, 5000, true, "Bad"},
        {"a one-shot over the TBTT", kBi - 10, kBi + 10, false, "Unknown"},
    };
    for (const ListingRow& r : rows)
        append((uint32_t)(kTbtt0 + r.start), (uint32_t)(kTbtt0 + r.end), r.periodic ? periodic : oneshot);

    enable_debug(IEEE80211_RESMGR_MSG);
    // The level is global, so it is saved here and put back before the checks that could end the
    // test early.
    const int saved = ieee80211_rm_ocs_debug_level;
    ieee80211_rm_ocs_debug_level = OC_SCHED_DEBUG_LISTING - 1;
    fake().debug_lines.clear();
    ieee80211_rm_ocs_print_schedule(sched(), 0);
    EXPECT_TRUE(fake().debug_lines.empty()) << "below its level the schedule is not walked";

    ieee80211_rm_ocs_debug_level = OC_SCHED_DEBUG_LISTING;
    ieee80211_rm_ocs_print_schedule(sched(), 0);
    ieee80211_rm_ocs_debug_level = saved;
    const std::vector<std::string> lines = fake().debug_lines;
    // One heading, then one line per slot in list order, which lets rows[i] be matched with line i
    // + 1.
    ASSERT_EQ(1 + std::size(rows), lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("7 slots")) << lines[0];
    for (size_t i = 0; i < std::size(rows); i++) {
        const std::string& l = lines[1 + i];
        const std::string label = std::string(" ") + rows[i].label + "\n";
        // Finds the last occurrence of the label and requires it to sit at the very end of the
        // line, newline included.
        EXPECT_EQ(l.size() - label.size(), l.rfind(label)) << rows[i].name << ": " << l;
        EXPECT_NE(std::string::npos, l.find(std::to_string((uint32_t)(kTbtt0 + rows[i].start)))) << l;
    }
    EXPECT_EQ(7u, ieee80211_rm_ocs_count_timeslots(&schedule())) << "the listing leaves the schedule as it was";
}

TEST_F(OcCalc, AComputationListsItsScheduleAtTheListingLevel)
{
    ieee80211_vap* v = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_resmgr_oc_sched_req_start(rm(), req(v, 1));
    enable_debug(IEEE80211_RESMGR_MSG);
    const int saved = ieee80211_rm_ocs_debug_level;
    ieee80211_rm_ocs_debug_level = OC_SCHED_DEBUG_LISTING;
    fake().debug_lines.clear();
    ASSERT_EQ(0, run_at(kTbtt0 - 50000, OC_SCHED_EVENT_START_REQUEST));
    ieee80211_rm_ocs_debug_level = saved;
    size_t listed = 0;
    // The run may print other lines at this level, so only the heading and the slot lines are
    // counted.
    for (const std::string& l : fake().debug_lines)
        if (l.find("1 slots") != std::string::npos || l.find(" Good\n") != std::string::npos)
            listed++;
    EXPECT_EQ(2u, listed) << "the heading and the one merged periodic slot, over its TBTTs";
}

}  // namespace
}  // namespace umac_test

