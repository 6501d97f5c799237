// Voice and video beside a second channel: which vaps carry it, the access
// point's beacon shift beside a station, and the reshaping of the periodic
// slots for one and for two such vaps.
#include <map>
#include <string>
#include <vector>

#include "tests/umac/resmgr_oc_fixture.h"

namespace umac_test {
namespace {

constexpr uint32_t kMedia = 0x10000;   // extra flag: the vap carries voice or video

class OcVovi : public OcTest {
protected:
    void SetUp() override
    {
        OcTest::SetUp();
        // The device callbacks below capture nothing, so they reach the running fixture through
        // this static pointer. It has to be set before a test creates a vap through vovi_vap.
        vovi_ = this;
    }
    void TearDown() override
    {
        vovi_ = nullptr;
        OcTest::TearDown();
    }
    // A vap whose device layer keeps a TSF-adjust override: read back as
    // the override (item 2) and as the effective adjust (item 1) once set.
    ieee80211_vap* vovi_vap(uint32_t opmode, int channel, bool media, int64_t tsf_offset = 0)
    {
        ieee80211_vap* vap = oc_vap(opmode, channel, 100, tsf_offset);
        if (media)
            vap->iv_flags_ext2 |= kMedia;
        // Item 1 falls back to adjust_ both when no override exists and when it is 0, so writing 0
        // amounts to removing the override. The lookup uses find() so that a read does not create
        // an entry.
        vap->iv_vap_info_get = [](ieee80211_vap* v, uint32_t item, uint32_t* a, uint32_t* b) {
            *b = 0;
            auto it = vovi_->override_.find(v);
            if (item == 2)
                *a = it == vovi_->override_.end() ? 0 : it->second;
            else if (item == 1)
                *a = it != vovi_->override_.end() && it->second ? it->second : vovi_->adjust_[v];
            else
                return -1;
            return 0;
        };
        // Every accepted write is appended to sets_, even one that repeats the old value. Tests
        // can therefore check how often the scheduler wrote, which the final value in override_
        // would not show.
        vap->iv_vap_info_set = [](ieee80211_vap* v, uint32_t item, uint32_t a, uint32_t) {
            if (item != 2)
                return -1;
            vovi_->override_[v] = a;
            vovi_->sets_.push_back({v, a});
            return 0;
        };
        return vap;
    }
    // The slot comes out of the scheduler's own pool and is not yet in a list. The caller links
    // it, so that the code under test can release it like one of its own.
    ieee80211_rm_ocs_timeslot* make_slot(uint32_t start, uint32_t end, ieee80211_resmgr_oc_sched_req* r)
    {
        ieee80211_rm_ocs_timeslot* s = ieee80211_rm_ocs_timeslot_alloc(sched());
        s->start = start;
        s->end = end;
        s->req = r;
        return s;
    }
    // Slots are appended in the order given, so the cases must list them by ascending start time.
    void load(const std::vector<OcSlot>& in)
    {
        for (const OcSlot& s : in)
            InsertTailList(&schedule().slots, &make_slot(s.start, s.end, s.req)->link);
    }
    // Free slots plus scheduled ones. A slot that was unlinked but not returned would be in
    // neither, and the sum would fall below OC_SCHED_NUM_TIMESLOTS.
    size_t pool_total() { return free_slots() + slots().size(); }

    std::map<wlan_if_t, uint32_t> override_;
    std::vector<std::pair<wlan_if_t, uint32_t>> sets_;
    static OcVovi* vovi_;
};

OcVovi* OcVovi::vovi_ = nullptr;

// ---- the parameter --------------------------------------------------------------------------------

struct ParamCase {
    const char* desc;
    uint32_t first_mode;
    bool first_media;
    uint32_t second_mode;
    bool second_media;
    // As the cases show, the bits do not simply match the unit numbers: bit 0 (0x1) marks unit 0,
    // but bit 1 (0x2) marks unit 3. A marked vap counts even without its own media flag.
    uint8_t by_number;    // the radio's voice/video byte
    uint32_t first_unit, second_unit;
    int ap, sta;
    int override_set;     // -1: not set
};

class OcVoviParam : public OcVovi, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(OcVoviParam, CountsTheVapsThatCarryVoiceOrVideoAndShiftsTheAccessPoint)
{
    const ParamCase& k = GetParam();
    ieee80211_vap* a = vovi_vap(k.first_mode, 1, k.first_media);
    // A negative TSF offset puts the BSS's clock behind the radio's, so b's beacons come a quarter
    // interval, 25600 us or 25 TU, later in the radio's time.
    ieee80211_vap* b = vovi_vap(k.second_mode, 6, k.second_media, -(int64_t)kBi / 4);
    a->iv_unit = k.first_unit;
    b->iv_unit = k.second_unit;
    ic()->ic_ocs_vovi = k.by_number;
    // The access point, or b when neither is one, starts with an override of 7. A case that
    // expects 0 can then pass only if the function really writes 0.
    override_[k.first_mode == IEEE80211_M_HOSTAP ? a : b] = 7;   // an override of its own before
    // The function adds to these counts across the calls for the individual vaps, so the caller
    // has to zero them before the first one.
    int ap = 0, sta = 0;
    uint32_t offset = 0xFFFFFFFF;
    // The third argument is the position of the request, 1 or 2. The first call only counts; the
    // beacon distance and the access point's shift need both vaps and come with the second.
    ieee80211_rm_ocs_get_vovi_parameter(req(a, 1), 1, &ap, &sta, &offset);
    EXPECT_EQ(0xFFFFFFFFu, offset) << "written by the second call only";
    EXPECT_TRUE(sets_.empty());
    ieee80211_rm_ocs_get_vovi_parameter(req(b, 1), 2, &ap, &sta, &offset);
    EXPECT_EQ(k.ap, ap);
    EXPECT_EQ(k.sta, sta);
    if (k.override_set < 0) {
        EXPECT_TRUE(sets_.empty());
    } else {
        ASSERT_EQ(1u, sets_.size());
        EXPECT_EQ(k.first_mode == IEEE80211_M_HOSTAP ? a : b, sets_[0].first);
        EXPECT_EQ((uint32_t)k.override_set, sets_[0].second);
    }
    // b's beacons a quarter interval after a's, a's shifted by its override.
    const uint32_t shift = k.first_mode == IEEE80211_M_HOSTAP ? override_[a] * 1024 : 0;
    // Overrides are in TU, hence the factor 1024. When b is the access point, its override moves
    // its beacons further from a's, so it is added here and not subtracted.
    const uint32_t later = k.first_mode == IEEE80211_M_HOSTAP ? 0 : override_[b] * 1024;
    const int64_t d = (int64_t)(kBi / 4 + later) - (int64_t)shift;
    // The distance is absolute and below one interval. For ap_and_sta it is 25600 - 25600 = 0 and
    // for sta_and_ap 25600 + 25600 = 51200. For two_stations, where b keeps its 7, it is 25600 +
    // 7168 = 32768.
    EXPECT_EQ((uint32_t)((d < 0 ? -d : d) % kBi), offset);
}

// The shift of 25 TU is written only when an access point and a station both carry voice or video.
// With an access point but no such pair, 0 is written over the earlier 7; with two stations
// nothing is written.
INSTANTIATE_TEST_SUITE_P(
    Cases, OcVoviParam,
    ::testing::Values(
        ParamCase{"ap_and_sta", IEEE80211_M_HOSTAP, true, IEEE80211_M_STA, true, 0, 1, 2, 1, 1, 25},
        ParamCase{"sta_and_ap", IEEE80211_M_STA, true, IEEE80211_M_HOSTAP, true, 0, 1, 2, 1, 1, 25},
        ParamCase{"sta_alone", IEEE80211_M_HOSTAP, false, IEEE80211_M_STA, true, 0, 1, 2, 0, 1, 0},
        ParamCase{"none", IEEE80211_M_HOSTAP, false, IEEE80211_M_STA, false, 0, 1, 2, 0, 0, 0},
        ParamCase{"by_number_0", IEEE80211_M_HOSTAP, true, IEEE80211_M_STA, false, 0x1, 1, 0, 1, 1, 25},
        ParamCase{"by_number_3", IEEE80211_M_HOSTAP, false, IEEE80211_M_STA, true, 0x2, 3, 1, 1, 1, 25},
        ParamCase{"bit_of_another_number", IEEE80211_M_HOSTAP, false, IEEE80211_M_STA, true, 0x2, 0, 1, 0, 1, 0},
        ParamCase{"two_stations", IEEE80211_M_STA, true, IEEE80211_M_STA, true, 0, 1, 2, 0, 2, -1}),
    [](const ::testing::TestParamInfo<ParamCase>& i) { return std::string(i.param.desc); });

TEST_F(OcVovi, TheAccessPointIsShiftedOnceAndBackWhenTheStationStopsCarryingVoice)
{
    ieee80211_vap* s = vovi_vap(IEEE80211_M_STA, 1, true, -(int64_t)kBi / 2);
    ieee80211_vap* a = vovi_vap(IEEE80211_M_HOSTAP, 6, true);
    // Both periodic requests have to be started, so that the scheduler sees the two vaps side by
    // side when it computes a schedule.
    ieee80211_resmgr_oc_sched_req_start(rm(), req(s, 1));
    ieee80211_resmgr_oc_sched_req_start(rm(), req(a, 1));
    uint64_t tsf = kTbtt0 - 50000;
    ASSERT_EQ(0, run_at(tsf, OC_SCHED_EVENT_START_REQUEST));
    EXPECT_EQ((std::vector<std::pair<wlan_if_t, uint32_t>>{{a, 25}}), sets_);
    // Each run takes place 1 ms after the one before. The media event makes the scheduler look at
    // the vaps again, and the device is written only if the wanted shift differs from the current
    // one.
    ASSERT_EQ(0, run_at(tsf += 1000, OC_SCHED_EVENT_MEDIA_STREAM_STATE_CHANGE));
    EXPECT_EQ(1u, sets_.size()) << "already 25";
    // Only the station's flag is cleared. The access point still carries media, which shows that
    // its shift depends on the pair and not on its own stream.
    s->iv_flags_ext2 &= ~kMedia;
    ASSERT_EQ(0, run_at(tsf += 1000, OC_SCHED_EVENT_MEDIA_STREAM_STATE_CHANGE));
    EXPECT_EQ((std::vector<std::pair<wlan_if_t, uint32_t>>{{a, 25}, {a, 0}}), sets_);
    ASSERT_EQ(0, run_at(tsf += 1000, OC_SCHED_EVENT_MEDIA_STREAM_STATE_CHANGE));
    EXPECT_EQ(2u, sets_.size()) << "already 0";
}

// ---- one voice/video vap ------------------------------------------------------------------------------

struct OneCase {
    const char* desc;
    uint8_t slot_tu;
    // The request pointers exist only once the test has made its vaps, so a row holds an index
    // that the test turns into the owner.
    std::vector<std::vector<uint32_t>> in;    // start, end, 0 voice vap / 1 other
    std::vector<std::vector<uint32_t>> out;
};

class OcVoviOne : public OcVovi, public ::testing::WithParamInterface<OneCase> {};

TEST_P(OcVoviOne, TheOtherVapsShortSlotsGrowAndNeighboursTouch)
{
    const OneCase& k = GetParam();
    ieee80211_vap* v = vovi_vap(IEEE80211_M_STA, 1, true);
    ieee80211_vap* o = vovi_vap(IEEE80211_M_HOSTAP, 6, false);
    ieee80211_resmgr_oc_sched_req* owner[2] = {req(v, 1), req(o, 1)};
    ic()->ic_ocs_slot_tu = k.slot_tu;
    std::vector<OcSlot> in, out;
    for (const auto& s : k.in)
        in.push_back({s[0], s[1], owner[s[2]]});
    for (const auto& s : k.out)
        out.push_back({s[0], s[1], owner[s[2]]});
    load(in);
    // The 1 is the number of voice or video vaps and selects the one-vap reshaping. The beacon
    // distance 12345 is arbitrary: no expected boundary is derived from it.
    ieee80211_rm_ocs_adjust_for_vovi(sched(), &schedule(), 1, 12345);
    EXPECT_EQ(out, slots());
}

// With 20 TU configured, 70000..80240 grows to 20480 us. In the first case there is room behind
// it, so it ends at 90480. In the second the next slot starts at 85000, so it grows backwards to
// 80240 - 20480 = 59760 and cuts the voice slot before it. A slot of 25600 us stays as it is even
// with 40 TU configured, and 5 TU does not shrink one of 10240. In each case the voice slots then
// stretch or shrink to meet their neighbours.
INSTANTIATE_TEST_SUITE_P(
    Cases, OcVoviOne,
    ::testing::Values(
        OneCase{"grows_at_its_end",
                20,
                {{0, 60000, 0}, {70000, 80240, 1}, {102400, 162400, 0}, {172400, 182640, 1}},
                {{0, 70000, 0}, {70000, 90480, 1}, {90480, 172400, 0}, {172400, 192880, 1}}},
        OneCase{"grows_at_its_start_when_the_gap_is_short",
                20,
                {{0, 60000, 0}, {70000, 80240, 1}, {85000, 150000, 0}},
                {{0, 59760, 0}, {59760, 80240, 1}, {80240, 150000, 0}}},
        OneCase{"a_long_slot_keeps_its_length",
                40,
                {{0, 60000, 0}, {70000, 95600, 1}, {102400, 162400, 0}},
                {{0, 70000, 0}, {70000, 95600, 1}, {95600, 162400, 0}}},
        OneCase{"a_configured_length_below_the_slot",
                5,
                {{0, 60000, 0}, {70000, 80240, 1}, {102400, 162400, 0}},
                {{0, 70000, 0}, {70000, 80240, 1}, {80240, 162400, 0}}}),
    [](const ::testing::TestParamInfo<OneCase>& i) { return std::string(i.param.desc); });

// ---- two voice/video vaps ------------------------------------------------------------------------------

struct TwoCase {
    const char* desc;
    uint32_t offset_us;
    std::vector<std::vector<uint32_t>> in;    // start, end, 0 vap A / 1 vap B
    std::vector<std::vector<uint32_t>> out;
};

class OcVoviTwo : public OcVovi, public ::testing::WithParamInterface<TwoCase> {};

TEST_P(OcVoviTwo, TheSlotsAreCutIntoAlternatingPiecesByTheBeaconDistance)
{
    const TwoCase& k = GetParam();
    ieee80211_vap* a = vovi_vap(IEEE80211_M_STA, 1, true);
    ieee80211_vap* b = vovi_vap(IEEE80211_M_HOSTAP, 6, true);
    ieee80211_resmgr_oc_sched_req* owner[2] = {req(a, 1), req(b, 1)};
    std::vector<OcSlot> in, out;
    for (const auto& s : k.in)
        in.push_back({s[0], s[1], owner[s[2]]});
    for (const auto& s : k.out)
        out.push_back({s[0], s[1], owner[s[2]]});
    load(in);
    // A count of 2 selects the alternating cut, and the distance between the two vaps' beacons
    // decides which way of cutting is used.
    ieee80211_rm_ocs_adjust_for_vovi(sched(), &schedule(), 2, k.offset_us);
    EXPECT_EQ(out, slots());
    EXPECT_EQ(size_t(OC_SCHED_NUM_TIMESLOTS), pool_total()) << "what was dropped is back in the pool";
}

// In offset_10 each round runs from the current slot's start to the next slot's end: 71680 / 4 =
// 17920. The next round starts at the fourth quarter, 53760, and (122880 - 53760) / 4 = 17280. In
// offset_90 only the gap is divided: (92160 - 10240) / 4 = 20480. In offset_45 the gap from 66560
// to 204800 is 1024 us over the cap; the excess is split, so the pieces start at 66560 + 512 =
// 67072 and each lasts 137216 / 4 = 34304.
INSTANTIATE_TEST_SUITE_P(
    Cases, OcVoviTwo,
    ::testing::Values(
        // 10 TU: every gap below 80 TU becomes quarters current, next,
        // current, next; 10 slots counted, the last 2 released.
        TwoCase{"offset_10",
                10 * 1024,
                {{0, 20480, 0}, {51200, 71680, 1}, {102400, 122880, 0}, {153600, 174080, 1}},
                {{0, 17920, 0},
                 {17920, 35840, 1},
                 {35840, 53760, 0},
                 {53760, 71040, 1},
                 {71040, 88320, 0},
                 {88320, 105600, 1},
                 {105600, 122720, 0},
                 {122720, 139840, 1}}},
        // 90 TU, and gaps of 80 TU or more: four quarter slots in each; 11
        // slots counted, the last 3 released.
        TwoCase{"offset_90_wide_gaps",
                90 * 1024,
                {{0, 10240, 0}, {92160, 102400, 1}, {194560, 204800, 0}},
                {{0, 10240, 0},
                 {10240, 30720, 1},
                 {30720, 51200, 0},
                 {51200, 71680, 1},
                 {71680, 92160, 0},
                 {92160, 102400, 1},
                 {102400, 125440, 0},
                 {125440, 148480, 1}}},
        // 30 TU: narrow gaps meet in the middle, wide ones get two halves;
        // nothing released.
        TwoCase{"offset_30",
                30 * 1024,
                {{0, 20480, 0}, {30720, 51200, 1}, {102400, 122880, 0}},
                {{0, 25600, 0}, {25600, 51200, 1}, {51200, 76800, 0}, {76800, 102400, 1}, {102400, 122880, 0}}},
        TwoCase{"offset_70",
                70 * 1024,
                {{0, 20480, 0}, {30720, 51200, 1}, {102400, 122880, 0}},
                {{0, 25600, 0}, {25600, 51200, 1}, {51200, 76800, 0}, {76800, 102400, 1}, {102400, 122880, 0}}},
        // 45 TU: a gap of 30 TU or more drops the next two slots, the gap to
        // the one after is capped at 137216 us and quartered; c mod 6 released.
        TwoCase{"offset_45",
                45 * 1024,
                {{0, 20480, 0},
                 {46080, 66560, 1},
                 {102400, 122880, 0},
                 {148480, 168960, 1},
                 {204800, 225280, 0},
                 {250880, 271360, 1},
                 {307200, 327680, 0}},
                {{0, 33280, 0},
                 {33280, 67072, 1},
                 {67072, 101376, 0},
                 {101376, 135680, 1},
                 {135680, 169984, 0},
                 {169984, 204288, 1}}}),
    [](const ::testing::TestParamInfo<TwoCase>& i) { return std::string(i.param.desc); });

TEST_F(OcVovi, MoreOrFewerThanTwoVoiceVapsLeaveTheSlotsAlone)
{
    ieee80211_vap* a = vovi_vap(IEEE80211_M_STA, 1, false);
    const std::vector<OcSlot> in = {{0, 20480, req(a, 1)}, {51200, 71680, req(a, 1)}};
    load(in);
    // The same schedule is used for both counts, so the second pass also relies on the first
    // having changed nothing. With a count of 2, this distance of 10 TU would have cut the slots.
    for (int count : {0, 3}) {
        ieee80211_rm_ocs_adjust_for_vovi(sched(), &schedule(), count, 10 * 1024);
        EXPECT_EQ(in, slots()) << count;
    }
}

}  // namespace
}  // namespace umac_test
