// LED control: the pattern selection by configuration, the GPIO assignment,
// the state machine with its scan minimum, disable and suspend, the traffic
// blink rate and the blink timer, the custom LED and the LED thread's
// operations.
#include <cstring>
#include <vector>

#include "platform/sim_control.h"
#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {
namespace {

// Exercises the LED block through the fake hardware layer: a test fills config_, attaches, usually
// starts the block, then checks the block's own fields and the GPIO calls and levels that the fake
// recorded. Configuration has to be in place before up(), because attaching is what turns it into
// patterns, pins and a traffic table. A parameterized suite checks that selection row by row, and
// the other tests follow the states, samples and blinking over simulated time. Time moves only
// when a test advances it, and the LED thread's tick happens only when a test calls it.
constexpr uint8_t kLinkPin = 3, kActPin = 4, kConnPin = 5;

class LedTest : public LmacTest {
protected:
    void SetUp() override
    {
        LmacTest::SetUp();
        // With seven pins the valid numbers are 0 to 6; the tests for ignored pins depend on 7 and
        // 9 being out of range.
        cap(36, 0, 7);  // seven GPIO pins
        kel_led_config& c = config_.led;
        c.gpio_pin[0] = kLinkPin;
        c.gpio_pin[1] = kActPin;
        c.gpio_pin[2] = kConnPin;
        c.active_high[0] = c.active_high[1] = c.active_high[2] = 1;
    }
    // Attaches the block without starting it. Tests set further config_ fields before this call.
    // The mode is signed because -128 is one of the values tested.
    void up(int8_t mode = 1)
    {
        config_.led.custom_mode = mode;
        attach_ok();
        led = &sc->sc_led_control;
    }
    // Clears the recorded calls after starting, so later counts and order checks see only what the
    // test itself caused. The pin levels in gpio_out are kept, so level() still reports what the
    // start wrote.
    void start()
    {
        kel_led_start_control(led, 1);
        hal_state().calls.clear();
    }
    // 99 stands for a pin that was never written, so an expected 0 cannot pass on an untouched
    // pin. The count() check comes first because indexing the map would insert an entry.
    uint32_t level(uint32_t pin) { return hal_state().gpio_out.count(pin) ? hal_state().gpio_out[pin] : 99; }
    void advance(uint32_t ms) { plat::run_for_ms(ms); }
    // Null until up() has attached the device.
    kel_led* led = nullptr;
};

/* ---- selection of the patterns ---------------------------------------------------------- */

struct SelCase {
    const char* what;
    int8_t mode;
    // These and the next two fields are copied into the configuration; the remaining ones are
    // expected results.
    uint8_t steady, chip, swap;
    uint16_t func0;
    uint32_t mode7;
    // Expected patterns: the first for INIT, READY, AUTH and ASSOC alike, the second for SCAN, the
    // third for RUN. Each lists link, activity and connection level, then off and on time in ms.
    kel_led_pattern a, s, r;
    uint32_t scan_ms;
    int rows;                 // traffic rows
    kel_led_rate last_row;    // row 16 of the table chosen (when rows)
    kel_led_rate first_row;
    // Which side drives the LEDs: the hardware layer, told of each state, or the block's blink
    // timer. Every row expects exactly one of the two.
    bool hw_state;
    bool timer_blink;
};

// The order is threshold, on time, off time, so {108, 40, 10} means 40 ms on and 10 ms off from
// 108 units of 16384 bytes per sample. Threshold 0 marks the last row, which catches the lightest
// traffic that still blinks.
const kel_led_rate kT1Last = {0, 500, 130}, kT1First = {108, 40, 10};
const kel_led_rate kT2Last = {0, 400, 100};
const kel_led_rate kT3Last = {0, 150, 150}, kT3First = {108, 25, 25};
const kel_led_rate kT4Last = {0, 350, 300};

class LedSelection : public LedTest, public ::testing::WithParamInterface<SelCase> {};

// Several rows show which setting wins. Function word 0 replaces mode 1's patterns and its 4000 ms
// scan minimum but keeps its traffic table; adding steady-on then only zeroes the blink times. In
// mode 7, bit 0 of the level word lights the link LED and bit 3 the activity LED: 0x9 gives both,
// 0x8 activity alone.
const SelCase kSelCases[] = {
    {"custom mode 1", 1, 0, 0, 0, 0, 0, {0, 1, 0, 100, 1000}, {0, 1, 0, 250, 100}, {1, 0, 1, 130, 500}, 4000, 17,
     kT1Last, kT1First, false, true},
    {"custom mode 0", 0, 0, 0, 0, 0, 0, {1, 1, 0, 200, 5000}, {1, 1, 0, 200, 5000}, {1, 1, 1, 0, 0}, 0, 17, kT2Last,
     kT1First, false, true},
    {"custom mode 2", 2, 0, 0, 0, 0, 0, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 1, 130, 500}, 0, 17, kT1Last,
     kT1First, false, true},
    {"custom mode 4", 4, 0, 0, 0, 0, 0, {1, 1, 0, 4800, 200}, {1, 1, 0, 4800, 200}, {1, 1, 1, 0, 0}, 0, 17, kT3Last,
     kT3First, false, true},
    {"custom mode -128", -128, 0, 0, 0, 0, 0, {1, 1, 0, 4800, 200}, {1, 1, 0, 4800, 200}, {1, 0, 1, 0, 0}, 0, 17,
     kT4Last, kT3First, false, true},
    {"custom mode 7", 7, 0, 0, 0, 0, 0x9, {1, 1, 0, 0, 0}, {1, 1, 0, 0, 0}, {1, 1, 0, 0, 0}, 0, 0, {}, {}, true,
     false},
    {"custom mode 7, activity only", 7, 0, 0, 0, 0, 0x8, {0, 1, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 1, 0, 0, 0}, 0, 0, {},
     {}, true, false},
    {"another custom mode", 5, 0, 0, 0, 0, 0, {1, 1, 0, 200, 5000}, {1, 1, 0, 200, 5000}, {1, 0, 1, 130, 500}, 0, 17,
     kT1Last, kT1First, false, true},
    {"steady-on", 1, 1, 0, 0, 0, 0, {1, 1, 0, 0, 0}, {1, 1, 0, 0, 0}, {1, 1, 1, 0, 0}, 0, 17, kT1Last, kT1First,
     false, true},
    {"function words", 1, 0, 0, 0, 0x1 | (6 << 1) | 0x10, 0, {1, 0, 0, 3000, 500}, {1, 0, 0, 3000, 500},
     {1, 0, 1, 130, 500}, 0, 17, kT1Last, kT1First, false, true},
    {"function words, steady-on", 1, 1, 0, 0, 0x1 | (6 << 1), 0, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0},
     {1, 0, 1, 130, 500}, 0, 17, kT1Last, kT1First, false, true},
};

bool same(const kel_led_pattern& a, const kel_led_pattern& b)
{
    return a.link == b.link && a.activity == b.activity && a.connection == b.connection && a.off_ms == b.off_ms &&
           a.on_ms == b.on_ms;
}

TEST_P(LedSelection, TheFirstMatchingLineSetsTheRecords)
{
    const SelCase& c = GetParam();
    config_.led.steady_on = c.steady;
    config_.led.chip_led = c.chip;
    config_.led.swap = c.swap;
    config_.led.function_word[0] = c.func0;
    config_.led.mode7_level = c.mode7;
    up(c.mode);
    for (uint32_t s : {KEL_LED_INIT, KEL_LED_READY, KEL_LED_AUTH, KEL_LED_ASSOC})
        EXPECT_TRUE(same(c.a, led->patterns[s])) << c.what << ": state " << s;
    EXPECT_TRUE(same(c.s, led->patterns[KEL_LED_SCAN])) << c.what;
    EXPECT_TRUE(same(c.r, led->patterns[KEL_LED_RUN])) << c.what;
    EXPECT_TRUE(same({1, 1, 1, 0, 0}, led->patterns[KEL_LED_WPS])) << c.what << ": left as it was";
    EXPECT_TRUE(same({0, 0, 0, 0, 0}, led->patterns[KEL_LED_RESET])) << c.what;
    EXPECT_EQ(c.scan_ms, led->scanStateDuration) << c.what;
    // Stops the case on a wrong count, because row 16 below exists only in a table of 17 rows.
    // Mode 7 has no rows, so nothing is read for it.
    ASSERT_EQ(c.rows, led->traffic_rows) << c.what;
    if (c.rows) {
        EXPECT_EQ(c.last_row.on_ms, led->traffic[16].on_ms) << c.what;
        EXPECT_EQ(c.last_row.off_ms, led->traffic[16].off_ms) << c.what;
        EXPECT_EQ(c.first_row.on_ms, led->traffic[0].on_ms) << c.what;
    }
    EXPECT_EQ(c.hw_state, (led->flags & KEL_LED_F_HW_STATE) != 0) << c.what;
    EXPECT_EQ(c.timer_blink, (led->flags & KEL_LED_F_TIMER_BLINK) != 0) << c.what;
    EXPECT_EQ(1u, kel_led_get_field(led)) << "GPIO LEDs need the LED thread";
}

INSTANTIATE_TEST_SUITE_P(Table, LedSelection, ::testing::ValuesIn(kSelCases));

// Level word 0x1 has only bit 0 set, so the link pin is high and the other two are written low.
TEST_F(LedTest, ModeSevenShowsStaticLevelsAndHandsEveryStateToTheHardwareLayer)
{
    config_.led.mode7_level = 0x1;
    up(7);
    start();
    EXPECT_EQ(1u, level(kLinkPin));
    EXPECT_EQ(0u, level(kActPin));
    EXPECT_EQ(0u, level(kConnPin));
    for (uint32_t s : {KEL_LED_READY, KEL_LED_RUN, KEL_LED_INIT, KEL_LED_WPS})
        kel_led_state_transition_locked(led, s);
    std::vector<uint64_t> states;
    // The first argument of each recorded call is the state. Comparing the whole list catches a
    // missing, repeated or reordered hand-over.
    for (const auto& c : hal_state().only("set_led_state"))
        states.push_back(c.a);
    EXPECT_EQ((std::vector<uint64_t>{KEL_LED_READY, KEL_LED_RUN, KEL_LED_INIT, KEL_LED_WPS}), states);
    kel_led_report_traffic(led, 100000);
    EXPECT_FALSE(kel_internal_timer_is_initialized(&led->blink_timer)) << "no blink timer";
}

TEST_F(LedTest, FunctionWordsOverridePinsAndPinsBeyondTheChipAreIgnored)
{
    config_.led.gpio_pin[0] = 9;                             // beyond seven pins: no link LED
    // Bit 0 makes the word count, the pin sits in the bits above it, and 0x10 is the polarity bit.
    // This word is 0x0D: pin 6 with 0x10 clear, so off is 1 and on is 0.
    config_.led.function_word[1] = 0x1 | (6 << 1);           // activity on pin 6, active low
    config_.led.function_word[2] = 0x1 | (7 << 1) | 0x10;    // pin 7 of a 7-pin chip: ignored
    up(2);
    EXPECT_EQ(0, led->gpio[0].valid);
    const kel_led_gpio& act = led->gpio[1];
    EXPECT_TRUE(act.valid && act.pin == 6 && act.off_level == 1 && act.on_level == 0);
    // A function word with an impossible pin is dropped and the slot falls back to its configured
    // pin. The link slot above has no such fallback, since its configured pin 9 is itself out of
    // range.
    const kel_led_gpio& conn = led->gpio[2];
    EXPECT_TRUE(conn.valid && conn.pin == kConnPin && conn.off_level == 0 && conn.on_level == 1)
        << "the configured pin stays";
    start();
    kel_led_state_transition_locked(led, KEL_LED_RUN);
    for (const auto& c : hal_state().only("gpio_set"))
        EXPECT_NE(9u, c.a) << "nothing written for the LED without a pin";
    EXPECT_EQ(0u, level(6)) << "active low: on is 0";
    EXPECT_EQ(1u, level(kConnPin));
}

/* ---- states ---------------------------------------------------------------------------- */

TEST_F(LedTest, ATransitionWithinTheScanMinimumOnlyBecomesTheSavedStateUntilTheTick)
{
    up(1);
    start();
    ASSERT_EQ(KEL_LED_INIT, led->state);
    // Starts the 4000 ms minimum of mode 1 and stores the state being left. From here the clock
    // reads 1000 ms at the READY request, 3000 at the first tick and 4000 at the second, so
    // reaching the minimum exactly is enough.
    kel_led_scan_start(led);
    ASSERT_EQ(KEL_LED_SCAN, led->state);
    EXPECT_EQ(KEL_LED_INIT, led->saved_state);
    advance(1000);
    kel_led_state_transition_locked(led, KEL_LED_READY);
    EXPECT_EQ(KEL_LED_SCAN, led->state) << "SCAN stays for 4000 ms";
    EXPECT_EQ(KEL_LED_READY, led->saved_state);
    advance(2000);
    kel_led_control(led);
    EXPECT_EQ(KEL_LED_SCAN, led->state);
    advance(1000);
    kel_led_control(led);
    EXPECT_EQ(KEL_LED_READY, led->state) << "the tick applies it once the minimum passed";
    // A second scan begins and no time passes, so RUN arrives well inside the minimum and still
    // takes effect at once.
    kel_led_scan_start(led);
    kel_led_state_transition_locked(led, KEL_LED_RUN);
    EXPECT_EQ(KEL_LED_RUN, led->state) << "RUN is not held back";
}

TEST_F(LedTest, ScanEndFromAScanThatBeganInInitShowsReady)
{
    up(1);
    start();
    kel_led_scan_start(led);
    ASSERT_EQ(KEL_LED_SCAN, led->state);
    // The configuration changes to a mode without the SCAN minimum.
    sc->sc_config.led.custom_mode = 2;
    kel_led_reconfig(sc);
    ASSERT_EQ(0u, led->scanStateDuration);
    // The state saved at scan start was INIT, so READY here shows that ending a scan does not
    // simply restore the saved state.
    kel_led_scan_end(led);
    EXPECT_EQ(KEL_LED_READY, led->state);
}

TEST_F(LedTest, DisableInScanKeepsTheEarlierSavedStateForEnable)
{
    up(1);
    start();
    kel_led_state_transition_locked(led, KEL_LED_READY);
    kel_led_scan_start(led);
    ASSERT_EQ(KEL_LED_SCAN, led->state);
    // Passing the minimum does not end SCAN by itself; without a tick the block is still in SCAN
    // when it is disabled.
    advance(4000);  // the scan's minimum shown, no tick yet
    kel_led_disable(led);
    EXPECT_EQ(KEL_LED_RESET, led->state);
    EXPECT_EQ(0u, level(kLinkPin));
    EXPECT_EQ(0u, level(kActPin));
    // The request is not remembered either: enabling afterwards gives READY, not RUN.
    kel_led_state_transition_locked(led, KEL_LED_RUN);
    EXPECT_EQ(KEL_LED_RESET, led->state) << "dropped while disabled";
    kel_led_enable(led);
    EXPECT_EQ(KEL_LED_READY, led->state) << "the state before the scan";
}

TEST_F(LedTest, SuspendedIgnoresEverythingUntilStarted)
{
    up(1);
    start();
    kel_led_suspend(led);
    EXPECT_TRUE(kel_led_is_idle(led));
    // Comparing the number of recorded calls before and after proves that none of the five
    // operations below reached the hardware layer.
    const size_t calls = hal_state().calls.size();
    kel_led_enable(led);
    kel_led_scan_start(led);
    kel_led_state_transition_locked(led, KEL_LED_RUN);
    kel_led_report_traffic(led, 1000);
    kel_led_disable(led);
    EXPECT_EQ(KEL_LED_INIT, led->state);
    EXPECT_EQ(calls, hal_state().calls.size()) << "nothing written";
    // Only a start lifts the suspension; the enable above did not.
    kel_led_start_control(led, 1);
    EXPECT_FALSE(led->flags & KEL_LED_F_SUSPENDED);
    EXPECT_EQ(0u, kel_led_is_idle(led));
    kel_led_state_transition_locked(led, KEL_LED_READY);
    EXPECT_EQ(KEL_LED_READY, led->state);
}

TEST_F(LedTest, TheLedThreadsOperationsFollowTheBlocksLife)
{
    up(1);
    EXPECT_EQ(1u, sc->sc_ops.led_get_field(sc));
    // Returns 1 while the block is idle and 0 while it runs: 1 before the start, 0 after it, 1
    // again after the halt.
    EXPECT_EQ(1u, sc->sc_ops.led_is_active(sc)) << "idle before start";
    kel_led_start_control(led, 1);
    EXPECT_EQ(0u, sc->sc_ops.led_is_active(sc));
    sc->sc_ops.led_control(sc);
    kel_led_halt_control(led);
    EXPECT_EQ(1u, sc->sc_ops.led_is_active(sc));
}

TEST_F(LedTest, WithoutLedsTheThreadIsNotNeeded)
{
    // Replaces the seven pins from SetUp before attaching, so none of the configured pins 3, 4 and
    // 5 exists on this chip.
    cap(36, 0, 0);
    up(1);
    EXPECT_EQ(0u, kel_led_get_field(led));
    EXPECT_TRUE(led->flags & KEL_LED_F_HW_STATE) << "capability 29 fails: the hardware layer drives them";
}

TEST_F(LedTest, TheCustomLedTakesTheLinkPin)
{
    up(1);
    // The value 3 appears three times: as the return value, as the stored custom mode and as the
    // second argument of the pin setup. start() is not called, so the call counts below also cover
    // anything attach recorded.
    EXPECT_EQ(3, kel_led_custom_set(led, 1));
    EXPECT_EQ(3, led->custom_mode);
    ASSERT_EQ(1u, hal_state().count("gpio_cfg_output"));
    EXPECT_EQ(kLinkPin, hal_state().only("gpio_cfg_output")[0].a);
    EXPECT_EQ(3u, hal_state().only("gpio_cfg_output")[0].b);
    EXPECT_EQ(0, kel_led_custom_set(led, 0));
    ASSERT_EQ(1u, hal_state().count("gpio_cfg_output_led_off"));
    EXPECT_EQ(kLinkPin, hal_state().only("gpio_cfg_output_led_off")[0].a);
}

/* ---- traffic ------------------------------------------------------------------------------ */

struct RateCase {
    int32_t bytes;
    // Same order as durations[0] and durations[1], the reverse of the on and off order in
    // kel_led_rate.
    uint32_t off, on;
};

TEST_F(LedTest, TheSampledTrafficSelectsTheRow)
{
    up(0);  // RUN record 0/0, table T2
    start();
    kel_led_state_transition_locked(led, KEL_LED_RUN);
    // Above 20 bytes the count is divided by 16384 and rounded down, and the first row whose
    // threshold it reaches is used. So 12 * 16384 - 1 gives 11 and row 9, while one byte more
    // gives 12 and row 8.
    const RateCase cases[] = {
        {20, 0, 0},                  // at most 20 bytes: the RUN record's own times
        {21, 100, 400},              // row 16
        {16383, 100, 400},
        {12 * 16384 - 1, 25, 100},   // row 9 (11)
        {12 * 16384, 20, 80},        // row 8 (12)
        {108 * 16384, 10, 40},       // row 0
        {0, 0, 0},
    };
    for (const RateCase& c : cases) {
        // Keeps a blink left over from the previous case from running into this one.
        kel_internal_timer_cancel(&led->blink_timer);
        // Sets the counter directly instead of reporting a frame, which would also start the blink
        // timer.
        InterlockedExchange(&led->traffic_bytes, c.bytes);
        advance(400);
        kel_led_control(led);
        EXPECT_EQ(c.off, led->durations[0]) << c.bytes << " bytes";
        EXPECT_EQ(c.on, led->durations[1]) << c.bytes << " bytes";
        EXPECT_EQ(0, led->traffic_bytes) << "sampled and reset";
    }
}

TEST_F(LedTest, FramesWhileScanningOrOutsideRunDoNotCount)
{
    up(1);
    start();
    kel_led_report_traffic(led, 500);
    EXPECT_EQ(0, led->traffic_bytes) << "INIT";
    kel_led_state_transition_locked(led, KEL_LED_RUN);
    // The scanning flag belongs to the device, not the block: the LED state is still RUN, yet the
    // frame is not counted.
    sc->sc_flags |= KEL_F_SCANNING;
    kel_led_report_traffic(led, 500);
    EXPECT_EQ(0, led->traffic_bytes) << "scanning";
    sc->sc_flags &= ~KEL_F_SCANNING;
    kel_led_report_traffic(led, 500);
    // Exactly 500 also confirms that the two earlier reports left nothing behind.
    EXPECT_EQ(500, led->traffic_bytes);
}

TEST_F(LedTest, AFrameStartsTheBlinkAndAQuietSampleStopsItAtTheRunLevel)
{
    // This test needs the blink timer's routine to run as time passes, so the services are started
    // before the block is attached.
    start_services();
    up(0);  // RUN 1,1,1 with no blinking of its own
    start();
    kel_led_state_transition_locked(led, KEL_LED_RUN);
    EXPECT_EQ(1u, level(kActPin)) << "resting at the RUN level";
    EXPECT_FALSE(kel_internal_timer_is_active(&led->blink_timer));
    kel_led_report_traffic(led, 1500);
    EXPECT_TRUE(kel_internal_timer_is_active(&led->blink_timer));
    // 1500 bytes: row 16 of T2, 100 ms off, 400 ms on.
    uint32_t toggles = 0;
    // Remembers where the list stood, so that only writes made during the next second are counted.
    const size_t before = hal_state().only("gpio_set").size();
    plat::run_for_ms(1000);
    for (size_t i = before; i < hal_state().only("gpio_set").size(); i++)
        toggles += hal_state().only("gpio_set")[i].a == kActPin;
    // One blink takes 100 + 400 = 500 ms and changes the pin twice, so a second holds about four
    // changes. Asking for three leaves room for one that falls on the edge.
    EXPECT_GE(toggles, 3u) << "blinking on the timer";
    // The sample takes the 1500 bytes (still row 16); the next, quiet one
    // gives the RUN record's 0/0, and the timer ends on its next run.
    kel_led_control(led);
    EXPECT_EQ(100u, led->durations[0]);
    plat::run_for_ms(400);
    kel_led_control(led);
    EXPECT_EQ(0u, led->durations[0]);
    // Longer than a full 500 ms blink, so a timer run still pending has taken place and found the
    // 0/0 times.
    plat::run_for_ms(1000);
    EXPECT_FALSE(kel_internal_timer_is_active(&led->blink_timer));
    EXPECT_EQ(1u, level(kActPin)) << "back at the RUN level";
}

}  // namespace
}  // namespace lmac_test
