// Generic hardware timers: allocation on a TSF, start and stop through the
// hardware layer, the interrupt dispatch, the TSF-jump notice and the
// re-programming after a reset.
#include <cstring>
#include <vector>

#include "lmac/kel_gen_timer.h"
#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {
namespace {

// The log every callback writes to. Entries stay in call order, so one comparison with an expected
// vector checks which timers fired, through which callback and in what sequence.
struct Fired {
    std::vector<std::pair<int, char>> calls;  // (timer tag, 't' trigger / 'o' overflow / 'c' TSF changed)
};

// The argument a timer hands back to its callbacks. The timer is given its address, so a Tag must
// stay where it is for as long as its timer can fire.
struct Tag {
    Fired* fired;
    int tag;
};

int on_trigger(void* arg)
{
    Tag* t = static_cast<Tag*>(arg);
    t->fired->calls.push_back({t->tag, 't'});
    return 0;
}
int on_overflow(void* arg)
{
    Tag* t = static_cast<Tag*>(arg);
    t->fired->calls.push_back({t->tag, 'o'});
    return 0;
}
int on_changed(void* arg)
{
    Tag* t = static_cast<Tag*>(arg);
    t->fired->calls.push_back({t->tag, 'c'});
    return 0;
}

class GenTimerTest : public LmacTest {
protected:
    // The capability is set before the attach, and the channel is opened last. A failed assertion
    // here keeps the test body from running on a device that did not open.
    void SetUp() override
    {
        LmacTest::SetUp();
        cap(83);
        attach_ok();
        ASSERT_EQ(STATUS_SUCCESS, open(5180, CHANNEL_A));
    }
    // Installs all three callbacks with the tag as their common argument. A test that needs one of
    // them missing calls kel_gen_timer_alloc directly.
    kel_gen_timer* alloc(Tag* tag, uint32_t tsf = KEL_GEN_TIMER_TSF)
    {
        return kel_gen_timer_alloc(sc, tsf, on_trigger, on_overflow, on_changed, tag);
    }
    // Bit n of each mask stands for the timer with index n. This only loads the fake hardware;
    // nothing is dispatched until the test calls kel_gen_timer_isr.
    void pending(uint32_t trigger, uint32_t thresh)
    {
        hal_state().gt_trigger = trigger;
        hal_state().gt_thresh = thresh;
    }
    Fired fired_;
};

// A period of 0 is replaced by 0x7FFFFFE (2^27 - 2), both in the hardware call and in the timer's
// own record. The start time of 5000 passes through unchanged.
TEST_F(GenTimerTest, StartWithPeriodZeroProgramsTheLongestPeriod)
{
    Tag tag{&fired_, 1};
    kel_gen_timer* t = alloc(&tag);
    ASSERT_NE(nullptr, t);
    kel_gen_timer_start(sc, t, 5000, 0);
    auto starts = hal_state().only("start_generic_timer");
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ((uint64_t)t->index, starts[0].a);
    EXPECT_EQ(5000u, starts[0].b);
    EXPECT_EQ(0x7FFFFFEu, starts[0].c);
    EXPECT_EQ(0x7FFFFFEu, t->period);
    EXPECT_EQ(1, t->active);
    EXPECT_EQ(1u << t->index, sc->sc_gen_timers.gt_active_mask);

    kel_gen_timer_stop(sc, t);
    EXPECT_EQ(0, t->active);
    // Stopping also resets the stored start time to all ones, so the old 5000 does not linger in
    // the record.
    EXPECT_EQ(0xFFFFFFFFu, t->next);
    EXPECT_EQ(0u, sc->sc_gen_timers.gt_active_mask);
    // Neither call may reach the hardware: the count below stays at the one stop made while the
    // timer was active.
    kel_gen_timer_stop(sc, t);
    kel_gen_timer_stop(sc, nullptr);
    EXPECT_EQ(1u, hal_state().count("stop_generic_timer")) << "a stopped or null timer is left alone";
    kel_gen_timer_free(sc, t);
}

// One pair of pending masks and the exact callback sequence they must produce; the order of the
// entries in expect matters.
struct DispatchCase {
    const char* desc;
    uint32_t trigger, thresh;
    std::vector<std::pair<int, char>> expect;
};

class GenTimerDispatchTest : public GenTimerTest, public ::testing::WithParamInterface<DispatchCase> {};

// Timers A (index 0, started), B (index 1, started), C (index 2, allocated
// only); index 3 holds nothing.
const DispatchCase kDispatchCases[] = {
    {"trigger of one timer", 0x1, 0x0, {{0, 't'}}},
    {"trigger and threshold both pending: overflow only", 0x3, 0x1, {{0, 'o'}, {1, 't'}}},
    {"thresholds before triggers, lowest first", 0x1, 0x2, {{1, 'o'}, {0, 't'}}},
    {"unstarted and empty slots ignored", 0xC, 0xC, {}},
};

TEST_P(GenTimerDispatchTest, DispatchesOnlyStartedTimers)
{
    const DispatchCase& c = GetParam();
    Tag a{&fired_, 0}, b{&fired_, 1}, cc{&fired_, 2};
    kel_gen_timer* ta = alloc(&a);
    kel_gen_timer* tb = alloc(&b);
    kel_gen_timer* tc = alloc(&cc);
    // The masks in the table are literal bits, so the cases mean something only if the three
    // timers get indices 0, 1 and 2.
    ASSERT_EQ(0, ta->index);
    ASSERT_EQ(1, tb->index);
    ASSERT_EQ(2, tc->index);
    // Timer C is deliberately not started. With mask 0xC, bit 2 then hits an allocated but idle
    // timer and bit 3 an empty slot, and neither may call back.
    kel_gen_timer_start(sc, ta, 100, 10);
    kel_gen_timer_start(sc, tb, 200, 10);
    // For example, trigger 0x3 with threshold 0x1 has timer 0 in both masks: it gets only its
    // overflow callback, and timer 1 then gets its trigger.
    pending(c.trigger, c.thresh);
    kel_gen_timer_isr(sc);
    EXPECT_EQ(c.expect, fired_.calls) << c.desc;
    // Stop comes before free because freeing a started timer raises an assertion. For C, which
    // never started, the stop does nothing.
    for (kel_gen_timer* t : {ta, tb, tc}) {
        kel_gen_timer_stop(sc, t);
        kel_gen_timer_free(sc, t);
    }
}

INSTANTIATE_TEST_SUITE_P(Masks, GenTimerDispatchTest, ::testing::ValuesIn(kDispatchCases));

// No pending mask is set here: the trigger of timer 7 comes solely from the protocol layer's
// answer of 1, and with an answer of 0 the same started timer stays silent.
TEST_F(GenTimerTest, OverdueAnswerOfTheProtocolLayerFiresTimerSeven)
{
    std::vector<Tag> tags;
    // Each timer keeps the address of its element, so the vector must not reallocate while it
    // grows; without the reserve, the earlier timers would hold dangling arguments.
    tags.reserve(8);
    std::vector<kel_gen_timer*> timers;
    for (int i = 0; i < 8; i++) {
        tags.push_back({&fired_, i});
        timers.push_back(alloc(&tags.back()));
    }
    ASSERT_EQ(7, timers[7]->index);
    kel_gen_timer_start(sc, timers[7], 100, 0);
    kel_fake::callbacks().tsf_adjust_answer = 1;
    kel_gen_timer_isr(sc);
    EXPECT_EQ((std::vector<std::pair<int, char>>{{7, 't'}}), fired_.calls);

    fired_.calls.clear();
    kel_fake::callbacks().tsf_adjust_answer = 0;
    kel_gen_timer_isr(sc);
    EXPECT_TRUE(fired_.calls.empty());
    for (kel_gen_timer* t : timers) {
        kel_gen_timer_stop(sc, t);
        kel_gen_timer_free(sc, t);
    }
}

// Indices below 8 belong to the main TSF and those from 8 up to TSF2, so the index shows which
// clock the allocation ended on, along with tsf_id.
TEST_F(GenTimerTest, SecondTsfSelectorFallsBackToTheMainTsf)
{
    Tag tag{&fired_, 1};
    kel_gen_timer* on_tsf2 = alloc(&tag, KEL_GEN_TIMER_TSF2_OR_TSF);
    ASSERT_NE(nullptr, on_tsf2);
    EXPECT_EQ(1, on_tsf2->tsf_id);
    EXPECT_GE(on_tsf2->index, 8);

    // Switched off only after the first allocation, so the same selector is tried with and without
    // TSF2 timers on one device.
    hal_chip().tsf2_timers = false;
    kel_gen_timer* fallback = alloc(&tag, KEL_GEN_TIMER_TSF2_OR_TSF);
    ASSERT_NE(nullptr, fallback);
    EXPECT_EQ(0, fallback->tsf_id);
    EXPECT_LT(fallback->index, 8);
    EXPECT_EQ(nullptr, alloc(&tag, KEL_GEN_TIMER_TSF2)) << "TSF2 alone has no fallback";

    hal_state().gt_alloc_answer = -1;
    EXPECT_EQ(nullptr, alloc(&tag)) << "no hardware index: no timer (and no record left behind)";
    kel_gen_timer_free(sc, on_tsf2);
    kel_gen_timer_free(sc, fallback);
}

// The read returns the low 32 bits. The main TSF has different halves, 0x11111111 and 0x22222222,
// so a read of the wrong half or the wrong clock would show.
TEST_F(GenTimerTest, TimerReadsTheTsfItCountsOn)
{
    hal_chip().tsf64 = 0x1111111122222222ull;
    hal_chip().tsf2_64 = 0x33333333ull;
    Tag tag{&fired_, 1};
    kel_gen_timer* main_tsf = alloc(&tag);
    kel_gen_timer* tsf2 = alloc(&tag, KEL_GEN_TIMER_TSF2);
    EXPECT_EQ(0x22222222u, kel_gen_timer_read_tsf(sc, main_tsf));
    EXPECT_EQ(0x33333333u, kel_gen_timer_read_tsf(sc, tsf2));
    kel_gen_timer_free(sc, main_tsf);
    kel_gen_timer_free(sc, tsf2);
}

TEST_F(GenTimerTest, RearmProgramsOnlyStartedTimersAgain)
{
    Tag a{&fired_, 0}, b{&fired_, 1};
    kel_gen_timer* started = alloc(&a);
    kel_gen_timer* stopped = alloc(&b);
    kel_gen_timer_start(sc, started, 0x1234, 500);
    // Started once and then stopped, so this timer has been programmed before and must be skipped
    // because it is no longer active, not because it was never used.
    kel_gen_timer_start(sc, stopped, 0x9999, 500);
    kel_gen_timer_stop(sc, stopped);
    // Only the mask is cleared; the timer records are untouched. The re-arm therefore has to find
    // the started timer from its record and set the mask bit again itself.
    sc->sc_gen_timers.gt_active_mask = 0;  // as a chip reset leaves the hardware
    hal_state().calls.clear();

    kel_gen_timer_rearm(sc);
    auto starts = hal_state().only("start_generic_timer");
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ((uint64_t)started->index, starts[0].a);
    EXPECT_EQ(0x1234u, starts[0].b);
    EXPECT_EQ(500u, starts[0].c);
    EXPECT_EQ(1u << started->index, sc->sc_gen_timers.gt_active_mask);
    // Both timers are pending, yet only the re-armed one may call back.
    pending(0x3, 0);
    kel_gen_timer_isr(sc);
    EXPECT_EQ((std::vector<std::pair<int, char>>{{0, 't'}}), fired_.calls);
    kel_gen_timer_stop(sc, started);
    kel_gen_timer_free(sc, started);
    kel_gen_timer_free(sc, stopped);
}

// Neither timer is started: the notice goes to allocated timers whatever their state, and one with
// a null callback is passed over.
TEST_F(GenTimerTest, TsfJumpReachesEveryTimerWithACallback)
{
    Tag a{&fired_, 0}, b{&fired_, 1};
    kel_gen_timer* with = alloc(&a);
    kel_gen_timer* without = kel_gen_timer_alloc(sc, 0, on_trigger, on_overflow, nullptr, &b);
    kel_gen_timer_tsf_changed(sc);
    EXPECT_EQ((std::vector<std::pair<int, char>>{{0, 'c'}}), fired_.calls);
    kel_gen_timer_free(sc, with);
    kel_gen_timer_free(sc, without);
}

TEST_F(GenTimerTest, FreeingAStartedTimerStopsItBeforeTheIndexIsReused)
{
    Tag a{&fired_, 0}, b{&fired_, 1};
    kel_gen_timer* first = alloc(&a);
    // Kept in a local because the record is gone once the timer is freed, and the index is
    // compared with the next owner's below.
    const int32_t index = first->index;
    kel_gen_timer_start(sc, first, 100, 100);
    hal_state().calls.clear();
    kel_gen_timer_free(sc, first);
    EXPECT_TRUE(kel_fake::services().asserted("is not stopped"));
    // The copy holds just the calls made by the free, before the second allocation adds its own.
    // The order matters: stop first, then release of the index.
    auto calls = hal_state().calls;
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("stop_generic_timer", calls[0].slot);
    EXPECT_EQ("free_generic_timer", calls[1].slot);
    EXPECT_EQ(0u, sc->sc_gen_timers.gt_active_mask);

    kel_gen_timer* second = alloc(&b);
    ASSERT_EQ(index, second->index);
    // The reused index is pending as if the old run had left an interrupt behind. An empty log
    // shows that neither the old argument nor the new one was called.
    pending(1u << index, 0);
    kel_gen_timer_isr(sc);
    EXPECT_TRUE(fired_.calls.empty()) << "the new owner has not started its timer";
    kel_gen_timer_free(sc, second);
}

// With the device marked invalid, free makes no hardware call at all, but still clears the timer's
// bit in the software mask, so no later dispatch finds it.
TEST_F(GenTimerTest, FreeOnAnInvalidDeviceLeavesTheHardwareAlone)
{
    Tag a{&fired_, 0};
    kel_gen_timer* t = alloc(&a);
    kel_gen_timer_start(sc, t, 100, 100);
    sc->sc_flags |= KEL_F_INVALID;
    hal_state().calls.clear();
    kel_gen_timer_free(sc, t);
    EXPECT_TRUE(hal_state().calls.empty());
    EXPECT_EQ(0u, sc->sc_gen_timers.gt_active_mask);
    // Cleared again so that the teardown works on a valid device.
    sc->sc_flags &= ~KEL_F_INVALID;
}

// Needs no fixture: attach is run on zeroed raw memory just to fill the lookup table.
TEST(GenTimerLowestBit, TableEqualsCountTrailingZeros)
{
    kel_dev* sc = static_cast<kel_dev*>(::operator new(sizeof(kel_dev)));
    std::memset(static_cast<void*>(sc), 0, sizeof(kel_dev));
    kel_gen_timer_attach(sc);
    const uint8_t* table = sc->sc_gen_timers.gt_lsb_index;
    for (uint32_t i = 0; i < 32; i++) {
        EXPECT_EQ(i, kel_gen_timer_lowest_bit(table, 1u << i));
        // The second value has every bit from i up set, for example 0xFFFFFFF0 for i = 4, so
        // higher bits must not disturb the answer.
        EXPECT_EQ(i, kel_gen_timer_lowest_bit(table, 0xFFFFFFFFu << i));
    }
    // Mixed patterns whose lowest set bits are 15, 0, 12 and 3 in turn.
    for (uint32_t m : {0x00018000u, 0x80000001u, 0x0000F000u, 0x12345678u})
        EXPECT_EQ((uint32_t)__builtin_ctz(m), kel_gen_timer_lowest_bit(table, m)) << std::hex << m;
    // Detach runs while the memory still exists. The block came from raw operator new, so it goes
    // back the same way, without a destructor.
    kel_gen_timer_detach(sc);
    ::operator delete(sc);
}

}  // namespace
}  // namespace lmac_test
