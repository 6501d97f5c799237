// LED control: up to three status LEDs (link, activity, connection) on GPIO
// pins, the chip's own LED outputs, or handed to the hardware layer as a
// state. A small state machine follows radio, scan, association and
// traffic; outside RUN blinker A steps the state's pattern on the LED
// thread's tick, in RUN blinker B blinks at a rate the data traffic selects,
// on the blink timer. One spin lock guards the block; the blink timer
// callback (timer context), the LED thread and the data paths all take it.
#include <cstring>

#include "lmac/kel_dev_core.h"

namespace {

constexpr uint32_t kLink = 0;
constexpr uint32_t kActivity = 1;
constexpr uint32_t kConnection = 2;
// gpio_write returns this when the LED has no valid pin, and no hardware call is made then.
constexpr uint32_t kNoGpio = 12;
constexpr uint32_t kTrafficRows = 17;
constexpr uint32_t kSampleMs = 400;
// At or below this many bytes since the last sample, select_blink_rate keeps the RUN record's own
// durations if its caller asks for the idle default.
constexpr int32_t kIdleBytes = 20;
constexpr uint32_t kScanModeDurationMs = 4000;
constexpr uint32_t kGpioOutPlain = 0;
constexpr uint32_t kGpioOutPowerLed = 3;
constexpr uint32_t kGpioOutNetworkLed = 4;

// threshold, on, off (ms)
const kel_led_rate kTrafficT1[kTrafficRows] = {
    {108, 40, 10},  {96, 40, 10},   {72, 40, 10},   {54, 40, 10},   {48, 44, 11},  {36, 50, 13},
    {24, 57, 14},   {18, 67, 16},   {12, 80, 20},   {11, 100, 25},  {9, 133, 34},  {6, 160, 40},
    {5, 200, 50},   {3, 240, 58},   {2, 267, 66},   {1, 400, 100},  {0, 500, 130},
};
// Thresholds fall row by row and end in 0, so the first row that fits is the fastest one earned
// and the last row catches the rest. This table differs from kTrafficT1 only in that last row:
// 400/100 instead of 500/130.
const kel_led_rate kTrafficT2[kTrafficRows] = {
    {108, 40, 10},  {96, 40, 10},   {72, 40, 10},   {54, 40, 10},   {48, 44, 11},  {36, 50, 13},
    {24, 57, 14},   {18, 67, 16},   {12, 80, 20},   {11, 100, 25},  {9, 133, 34},  {6, 160, 40},
    {5, 200, 50},   {3, 240, 58},   {2, 267, 66},   {1, 400, 100},  {0, 400, 100},
};
// On and off times are equal in each row, so the LED blinks evenly instead of staying mostly lit.
const kel_led_rate kTrafficT3[kTrafficRows] = {
    {108, 25, 25},  {96, 30, 30},   {72, 30, 30},   {54, 30, 30},   {48, 30, 30},   {36, 30, 30},
    {24, 35, 35},   {18, 40, 40},   {12, 45, 45},   {11, 50, 50},   {9, 60, 60},    {6, 70, 70},
    {5, 80, 80},    {3, 90, 90},    {2, 100, 100},  {1, 130, 130},  {0, 150, 150},
};
// As kTrafficT3 down to threshold 36, then slower; only the last row is uneven, 350 on and 300
// off.
const kel_led_rate kTrafficT4[kTrafficRows] = {
    {108, 25, 25},  {96, 30, 30},   {72, 30, 30},   {54, 30, 30},   {48, 30, 30},   {36, 30, 30},
    {24, 40, 40},   {18, 45, 45},   {12, 50, 50},   {11, 62, 62},   {9, 83, 83},    {6, 100, 100},
    {5, 125, 125},  {3, 150, 150},  {2, 163, 163},  {1, 250, 250},  {0, 350, 300},
};

bool has(const kel_led* led, uint32_t flag) { return (led->flags & flag) != 0; }
// kel_led_init creates the timer only for setups that blink on it, so code that starts, cancels or
// frees it asks here first.
bool timer_exists(kel_led* led) { return kel_internal_timer_is_initialized(&led->blink_timer); }

// The LED thread asks kel_led_is_idle without the lock, so running and freed
// change and are read atomically.
void store(uint32_t* field, uint32_t value) { InterlockedExchange((volatile LONG*)field, (LONG)value); }
uint32_t load(const uint32_t* field) { return (uint32_t)ReadAcquire((const volatile LONG*)field); }

/* ---- LED drivers ---- */

uint32_t gpio_write(kel_led* led, uint32_t i, uint32_t level)
{
    const kel_led_gpio& g = led->gpio[i];
    // The caller passes a logical level, 1 for lit. An active-low LED has on_level 0, so level 1
    // writes 0 to its pin.
    if (!g.valid)
        return kNoGpio;
    led->kh->kh_gpio_set(led->kh, g.pin, level ? g.on_level : g.off_level);
    return 0;
}

void link_driver(kel_led* led, uint32_t level)
{
    kel_hal* kh = led->kh;
    if (has(led, KEL_LED_F_CHIP_LEDS))
        kh->kh_set_power_led_state(kh, (uint8_t)level);
    if (!led->shared_pin[kLink]) {
        gpio_write(led, kLink, level);
        return;
    }
    // A pin shared with another function is let go while the LED is off.
    const kel_led_gpio& g = led->gpio[kLink];
    if (g.valid && level == 1) {
        // The level is set before the pin becomes an output, so the pin starts driving with the
        // lit value and not with an older one.
        kh->kh_gpio_set(kh, g.pin, g.on_level);
        kh->kh_gpio_cfg_output(kh, g.pin, kGpioOutPlain);
    } else {
        kh->kh_gpio_cfg_input(kh, g.pin);
    }
}

void activity_driver(kel_led* led, uint32_t level)
{
    if (has(led, KEL_LED_F_CHIP_LEDS))
        led->kh->kh_set_network_led_state(led->kh, (uint8_t)level);
    gpio_write(led, kActivity, level);
}

void connection_driver(kel_led* led, uint32_t level) { gpio_write(led, kConnection, level); }

void blinker_step(kel_led* led, kel_led_blinker* b)
{
    // The phase is both the LED level and the index into durations: phase 0 lasts durations[0],
    // the off time, and phase 1 lasts durations[1], the on time.
    b->phase = 1 - b->phase;
    b->driver(led, b->phase);
}

// Stores the level as the phase too, so that the next blinker_step flips away from what the LED
// shows.
void blinker_set(kel_led* led, kel_led_blinker* b, uint32_t level)
{
    b->phase = level;
    b->driver(led, level);
}

/* ---- blink rate ---- */

// Durations from the RUN record, or from the traffic row the bytes counted
// since the last sample select; true when both are non-zero.
bool select_blink_rate(kel_led* led, bool idle_default, bool reset)
{
    // With reset the count is taken and zeroed in one atomic step, so bytes are not counted in two
    // samples. Without it, exchanging 0 for 0 is just an atomic read.
    const int32_t count = reset ? InterlockedExchange(&led->traffic_bytes, 0)
                                : InterlockedCompareExchange(&led->traffic_bytes, 0, 0);
    const kel_led_pattern& run = led->patterns[KEL_LED_RUN];
    led->durations[0] = run.off_ms;
    led->durations[1] = run.on_ms;
    // Without idle_default even a tiny count picks a table row, which lets a first frame start the
    // blinking at the slowest rate.
    if (count > kIdleBytes || !idle_default) {
        // One unit is 16384 bytes. 200000 bytes give 12 units, which skips the rows from 108 down
        // to 18 and takes {12, 80, 20}: 80 ms on, 20 ms off. When traffic_rows is 0 the loop does
        // not run and the RUN durations stand.
        const int32_t units = count >> 14;
        for (int32_t i = 0; i < led->traffic_rows; i++) {
            const kel_led_rate& row = led->traffic[i];
            if ((int32_t)row.threshold <= units) {
                led->durations[0] = row.off_ms;
                led->durations[1] = row.on_ms;
                break;
            }
        }
    }
    return led->durations[0] && led->durations[1];
}

void start_blink_timer(kel_led* led, uint32_t period)
{
    kel_internal_timer_set_period(&led->blink_timer, period);
    kel_internal_timer_start(&led->blink_timer);
}

int blink_timer_cb(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    kel_led* led = (kel_led*)arg;
    int result;
    kdl_os_spin_lock(&led->lock);
    if (has(led, KEL_LED_F_DISABLED)) {
        // Halted while this run waited for the lock: no re-arm.
        result = 1;
    } else if (led->durations[led->blinker_b.phase]) {
        blinker_step(led, &led->blinker_b);
        // The period is read after the step, so it is the time of the phase just entered. A rate
        // that kel_led_control selected meanwhile takes effect here, without restarting the timer.
        kel_internal_timer_set_period(&led->blink_timer, led->durations[led->blinker_b.phase]);
        result = 0;
    } else {
        // A zero duration means the blinking is over: the LED rests at its RUN level and the timer
        // stops, until kel_led_report_traffic starts it again.
        blinker_set(led, &led->blinker_b, led->patterns[KEL_LED_RUN].activity);
        result = 1;
    }
    os_spin_unlock(&led->lock);
    return result;
}

/* ---- outputs ---- */

void output_prepare(kel_led* led)
{
    kel_hal* kh = led->kh;
    // Pins are set up only while the block is disabled, so callers must run this before they clear
    // KEL_LED_F_DISABLED.
    if (!has(led, KEL_LED_F_DISABLED))
        return;
    if (has(led, KEL_LED_F_CHIP_LEDS) || has(led, KEL_LED_F_HW_STATE) || led->custom_mode == 3) {
        kh->kh_gpio_cfg_output(kh, 1, kGpioOutPowerLed);
        kh->kh_gpio_cfg_output(kh, 2, kGpioOutNetworkLed);
    }
    if (has(led, KEL_LED_F_GPIO)) {
        // The off levels are written before the pins become outputs below, so the LEDs do not
        // light up during setup. A shared link pin is left out there because link_driver switches
        // its direction along with its level.
        link_driver(led, 0);
        activity_driver(led, 0);
        connection_driver(led, 0);
        for (uint32_t i = 0; i < 3; i++)
            if (led->gpio[i].valid && !led->shared_pin[i])
                kh->kh_gpio_cfg_output(kh, led->gpio[i].pin, kGpioOutPlain);
    }
}

bool pin_in_use(const kel_led* led, uint32_t pin)
{
    for (const kel_led_gpio& g : led->gpio)
        if (g.valid && g.pin == pin)
            return true;
    return false;
}

void output_release(kel_led* led)
{
    kel_hal* kh = led->kh;
    if (!kh || !has(led, KEL_LED_F_DISABLED))
        return;
    // Pins 1 and 2 are the ones output_prepare gives to the chip's LED functions. They return to
    // inputs unless one of the three LEDs is assigned to them.
    for (uint32_t pin = 1; pin <= 2; pin++)
        if (!pin_in_use(led, pin))
            kh->kh_gpio_cfg_input(kh, pin);
}

/* ---- configuration ---- */

void set_records(kel_led* led, const kel_led_pattern& a, const kel_led_pattern& s, const kel_led_pattern& r)
{
    // The four states before a connection share record a. Records of states not named here keep
    // what kel_led_init put there.
    led->patterns[KEL_LED_INIT] = a;
    led->patterns[KEL_LED_READY] = a;
    led->patterns[KEL_LED_AUTH] = a;
    led->patterns[KEL_LED_ASSOC] = a;
    led->patterns[KEL_LED_SCAN] = s;
    led->patterns[KEL_LED_RUN] = r;
}

void pattern_setup(kel_led* led, const kel_led_config* cfg)
{
    // With function words the blinkers drive different LEDs: A link and B activity, or the reverse
    // with swap. Without them both drive the same LED, activity normally and link with swap.
    const bool fw = has(led, KEL_LED_F_FUNC_WORDS);
    if (cfg->swap) {
        led->blinker_a.driver = fw ? activity_driver : link_driver;
        led->blinker_b.driver = link_driver;
    } else {
        led->blinker_a.driver = fw ? link_driver : activity_driver;
        led->blinker_b.driver = activity_driver;
    }
    led->blinker_a.phase = 0;
    led->blinker_b.phase = 0;
    led->traffic = kTrafficT1;
    led->traffic_rows = kTrafficRows;
    const bool chip = cfg->chip_led != 0;
    const bool steady = cfg->steady_on != 0;
    if (chip || has(led, KEL_LED_F_GPIO))
        led->flags |= KEL_LED_F_TIMER_BLINK;
    else
        led->flags &= ~KEL_LED_F_TIMER_BLINK;
    // Zero means SCAN has no minimum time. That also turns kel_led_scan_start off, so the modes
    // that want a scan display must set a duration below.
    led->scanStateDuration = 0;

    // Both durations are non-zero, so RUN with this record blinks even without traffic. RUN
    // records that end in 0, 0 hold the LEDs steady until traffic selects a row.
    const kel_led_pattern r_default = {1, 0, 1, 130, 500};
    if (fw) {
        const kel_led_pattern a = {1, 0, 0, (chip || steady) ? 0u : 3000u, (chip || steady) ? 0u : 500u};
        set_records(led, a, a, r_default);
    } else if (has(led, KEL_LED_F_GPIO) && !chip && !steady) {
        switch (led->custom_mode) {
        case 0: {
            const kel_led_pattern a = {1, 1, 0, 200, 5000};
            set_records(led, a, a, {1, 1, 1, 0, 0});
            led->traffic = kTrafficT2;
            break;
        }
        case 1:
            // This is the one mode with a separate SCAN record and a minimum time for it, so short
            // scans remain visible.
            set_records(led, {0, 1, 0, 100, 1000}, {0, 1, 0, 250, 100}, r_default);
            led->scanStateDuration = kScanModeDurationMs;
            break;
        case 2: {
            const kel_led_pattern a = {1, 0, 0, 0, 0};
            set_records(led, a, a, r_default);
            break;
        }
        case 4: {
            const kel_led_pattern a = {1, 1, 0, 4800, 200};
            set_records(led, a, a, {1, 1, 1, 0, 0});
            led->traffic = kTrafficT3;
            break;
        }
        case 7: {
            // Bits 0 and 3 of mode7_level fill the first two fields; a value of 8 gives 0 and 1.
            // The durations are zero and no traffic table is set, so select_blink_rate returns
            // false and the LEDs stay steady.
            const kel_led_pattern a = {cfg->mode7_level & 1, (cfg->mode7_level >> 3) & 1, 0, 0, 0};
            set_records(led, a, a, a);
            led->blinker_b.driver = connection_driver;
            led->flags |= KEL_LED_F_HW_STATE;
            led->flags &= ~KEL_LED_F_TIMER_BLINK;
            led->traffic = nullptr;
            led->traffic_rows = 0;
            break;
        }
        case -128: {
            const kel_led_pattern a = {1, 1, 0, 4800, 200};
            set_records(led, a, a, {1, 0, 1, 0, 0});
            led->traffic = kTrafficT4;
            break;
        }
        default: {
            const kel_led_pattern a = {1, 1, 0, 200, 5000};
            set_records(led, a, a, r_default);
            break;
        }
        }
    } else if (chip) {
        // Zero durations keep the LED steady outside RUN, on or off as default_on says; swap
        // decides which of the two LEDs gets that level.
        const uint32_t on = cfg->default_on ? 1 : 0;
        const kel_led_pattern a = cfg->swap ? kel_led_pattern{0, on, 0, 0, 0} : kel_led_pattern{on, 0, 0, 0, 0};
        set_records(led, a, a, cfg->swap ? kel_led_pattern{0, 1, 1, 130, 500} : r_default);
    } else if (steady) {
        const kel_led_pattern a = {1, 1, 0, 0, 0};
        set_records(led, a, a, {1, 1, 1, 0, 0});
    } else {
        const kel_led_pattern a = {1, 1, 0, 0, 0};
        set_records(led, a, a, r_default);
    }
}

void assign_gpio(kel_led* led, const kel_led_config* cfg)
{
    for (uint32_t i = 0; i < 3; i++) {
        led->gpio[i] = {};
        led->shared_pin[i] = cfg->shared_pin[i];
        // With chip LEDs, or a pin number at or past gpio_pin_count, the entry stays zeroed and
        // therefore invalid.
        if (!cfg->chip_led && cfg->gpio_pin[i] < led->gpio_pin_count) {
            const bool high = cfg->active_high[i] != 0;
            led->gpio[i] = {1, cfg->gpio_pin[i], (uint8_t)(high ? 0 : 1), (uint8_t)(high ? 1 : 0)};
        }
    }
    // A configured function word overrides the pin assignment.
    for (uint32_t i = 0; i < 3; i++) {
        // Bit 0 marks the word as present, bits 1 to 3 hold the pin and bit 4 the lit level. 0x15
        // gives pin 2 with on level 1 and off level 0. This applies even when chip_led kept the
        // loop above from assigning a pin.
        const uint16_t w = cfg->function_word[i];
        const uint32_t pin = (w >> 1) & 7;
        if ((w & 1) && pin < led->gpio_pin_count) {
            const uint8_t on = (w >> 4) & 1;
            led->gpio[i] = {1, (uint8_t)pin, (uint8_t)!on, on};
        }
    }
}

uint64_t now_ms() { return os_get_timestamp_ms(); }

}  // namespace

/* ---- state machine ---- */

void kel_led_state_transition(kel_led* led, uint32_t state)
{
    // Callers hold led->lock. A state asked for while disabled is dropped, not remembered;
    // kel_led_enable goes by saved_state.
    if (has(led, KEL_LED_F_DISABLED))
        return;
    const uint64_t now = now_ms();
    // RUN is exempt and shows at once. With SCAN entered at 1000 ms and a duration of 4000, READY
    // asked for at 3000 is only saved, and kel_led_control applies it from 5000 on.
    if (led->state == KEL_LED_SCAN && state != KEL_LED_RUN && now - led->scan_start_ms < led->scanStateDuration) {
        // SCAN shows for its minimum time; the control tick applies this later.
        led->saved_state = state;
        return;
    }
    const bool changed = led->state != state;
    led->state = state;
    // The hardware layer is told the state on each call, repeated or not, unless hw_led_off is
    // set. Without GPIO LEDs there is nothing left to drive here.
    if (has(led, KEL_LED_F_HW_STATE)) {
        if (!led->hw_led_off)
            led->kh->kh_set_led_state(led->kh, state);
        if (!has(led, KEL_LED_F_GPIO))
            return;
    }
    if (state < KEL_LED_RUN) {
        // Repeating the current state must not restart its pattern.
        if (!changed)
            return;
        // The blink timer belongs to RUN; left going, it would keep stepping blinker B over the
        // new state's levels.
        if (timer_exists(led))
            kel_internal_timer_cancel(&led->blink_timer);
        const kel_led_pattern& p = led->patterns[state];
        // An LED that blinker A will blink is not written here, since the control tick steps it.
        // With a zero on time it gets its steady level now.
        if (!(led->blinker_a.driver == link_driver && p.on_ms))
            link_driver(led, p.link);
        if (!(led->blinker_a.driver == activity_driver && p.on_ms))
            activity_driver(led, p.activity);
        connection_driver(led, p.connection);
        led->durations[0] = p.off_ms;
        led->durations[1] = p.on_ms;
        if (state == KEL_LED_SCAN)
            led->scan_start_ms = now;
        return;
    }
    if (state == KEL_LED_RUN) {
        if (changed) {
            led->last_toggle_ms = 0;
            InterlockedExchange(&led->traffic_bytes, 0);
        }
        // An active timer means RUN is already blinking, and rewriting the steady levels would
        // disturb the current phase.
        if (!timer_exists(led) || kel_internal_timer_is_active(&led->blink_timer))
            return;
        const kel_led_pattern& run = led->patterns[KEL_LED_RUN];
        link_driver(led, run.link);
        activity_driver(led, run.activity);
        connection_driver(led, run.connection);
        // If the RUN record has zero durations and no traffic is counted, this is false: the LEDs
        // stay at the levels just written and the first reported frame starts the timer.
        if (select_blink_rate(led, true, false)) {
            blinker_step(led, &led->blinker_b);
            start_blink_timer(led, led->durations[run.activity]);
        }
    }
}

void kel_led_state_transition_locked(kel_led* led, uint32_t state)
{
    // For callers outside the lock. Functions here that already hold it call
    // kel_led_state_transition directly.
    kdl_os_spin_lock(&led->lock);
    kel_led_state_transition(led, state);
    os_spin_unlock(&led->lock);
}

/* ---- lifecycle ---- */

void kel_led_init(kel_dev* sc, void* osdev, kel_hal* kh, kel_led* led, const kel_led_config* config,
                  uint32_t hw_led_input)
{
    led->osdev = osdev;
    led->sc = sc;
    led->kh = kh;
    std::memset(led->patterns, 0, sizeof(led->patterns));
    led->patterns[KEL_LED_RUN] = {1, 1, 1, 0, 0};
    led->patterns[KEL_LED_WPS] = {1, 1, 1, 0, 0};
    led->state = KEL_LED_RESET;
    led->saved_state = KEL_LED_RESET;
    // The block starts disabled, so transitions are ignored until kel_led_start_control or
    // kel_led_enable clears the flag.
    led->flags = KEL_LED_F_DISABLED;
    led->durations[0] = led->durations[1] = 0;
    led->last_toggle_ms = 0;
    led->soft_blink = 0;
    led->running = 0;
    led->freed = 0;

    uint32_t pins = 0;
    kh->kh_get_capability(kh, 36, 0, &pins);
    // The count limits the pins assign_gpio accepts, so it must be set first. If it is 0, no pin
    // becomes valid.
    led->gpio_pin_count = pins;
    assign_gpio(led, config);

    bool func_words = false;
    bool any_gpio = false;
    for (uint32_t i = 0; i < 3; i++) {
        func_words = func_words || (config->function_word[i] & 1);
        any_gpio = any_gpio || led->gpio[i].valid;
    }
    // These flags must be set before pattern_setup runs, because it picks drivers and records by
    // them.
    if (func_words)
        led->flags |= KEL_LED_F_FUNC_WORDS;
    if (any_gpio)
        led->flags |= KEL_LED_F_GPIO;
    // Only bit 0 turns the chip LED calls on, while the other tests of chip_led accept any
    // non-zero value.
    if (config->chip_led & 1)
        led->flags |= KEL_LED_F_CHIP_LEDS;
    led->custom_mode = config->custom_mode;
    led->hw_led_off = (int8_t)config->hw_led_off;
    // Handing states to the hardware layer is the fallback when neither chip LEDs nor GPIO LEDs
    // are configured.
    if (!config->chip_led && !any_gpio && hw_led_input)
        led->flags |= KEL_LED_F_HW_STATE;

    pattern_setup(led, config);
    kdl_os_spin_lock_init(&led->lock);
    // soft_blink says the LED thread has work, and kel_led_start_control sets running only with
    // it. Mode 7 with GPIO LEDs has soft_blink but no timer, as pattern_setup cleared the timer
    // flag.
    if (config->chip_led || has(led, KEL_LED_F_GPIO)) {
        led->soft_blink = 1;
        if (has(led, KEL_LED_F_TIMER_BLINK))
            kel_internal_timer_init(osdev, &led->blink_timer, 0, blink_timer_cb, led);
    }
}

void kel_led_start_control(kel_led* led, uint32_t radio_on)
{
    kdl_os_spin_lock(&led->lock);
    led->flags &= ~KEL_LED_F_SUSPENDED;
    // Both calls act only while the block is disabled, so starting it again when enabled leaves
    // the pins alone.
    output_release(led);
    output_prepare(led);
    // With the radio off the pins are prepared but the block stays disabled; kel_led_enable can
    // turn it on later.
    if (radio_on) {
        led->flags &= ~KEL_LED_F_DISABLED;
        kel_led_state_transition(led, KEL_LED_INIT);
    }
    if (led->soft_blink)
        store(&led->running, 1);
    os_spin_unlock(&led->lock);
}

void kel_led_enable(kel_led* led)
{
    kdl_os_spin_lock(&led->lock);
    // A suspended block ignores enable until kel_led_start_control clears the suspend flag.
    if (!has(led, KEL_LED_F_SUSPENDED) && has(led, KEL_LED_F_DISABLED)) {
        output_prepare(led);
        led->flags &= ~KEL_LED_F_DISABLED;
        kel_led_state_transition(led, led->saved_state);
    }
    os_spin_unlock(&led->lock);
}

void kel_led_disable(kel_led* led)
{
    kdl_os_spin_lock(&led->lock);
    if (!has(led, KEL_LED_F_SUSPENDED) && !has(led, KEL_LED_F_DISABLED)) {
        // Enable returns to the state before a scan, not to SCAN.
        if (led->state != KEL_LED_SCAN)
            led->saved_state = led->state;
        kel_led_state_transition(led, KEL_LED_RESET);
        // The order matters: a transition is ignored once this flag is set, and output_release
        // does nothing until it is.
        led->flags |= KEL_LED_F_DISABLED;
        output_release(led);
    }
    os_spin_unlock(&led->lock);
}

void kel_led_halt_control(kel_led* led)
{
    if (!led->kh)  // never initialised (attach stopped before the LEDs)
        return;
    kdl_os_spin_lock(&led->lock);
    // Set under the lock before the cancel, so a timer callback already waiting for the lock sees
    // it and does not re-arm. The LEDs are not driven here and keep their last level.
    led->flags |= KEL_LED_F_DISABLED;
    store(&led->running, 0);
    if (timer_exists(led))
        kel_internal_timer_cancel(&led->blink_timer);
    os_spin_unlock(&led->lock);
}

void kel_led_suspend(kel_led* led)
{
    kdl_os_spin_lock(&led->lock);
    led->flags |= KEL_LED_F_SUSPENDED | KEL_LED_F_DISABLED;
    // The lock is released first because kel_led_halt_control takes it itself.
    os_spin_unlock(&led->lock);
    kel_led_halt_control(led);
}

void kel_led_free(kel_led* led)
{
    kel_led_halt_control(led);
    led->soft_blink = 0;
    store(&led->freed, 1);
    // Cleared here as well because kel_led_halt_control returns before doing so when led->kh is
    // null.
    store(&led->running, 0);
    if (timer_exists(led))
        kel_internal_timer_free(&led->blink_timer);
}

void kel_led_reconfig(kel_dev* sc)
{
    kel_led* led = &sc->sc_led_control;
    // pattern_setup looks at custom_mode only when this flag is set, so it goes first.
    led->flags |= KEL_LED_F_GPIO;
    led->custom_mode = sc->sc_config.led.custom_mode;
    pattern_setup(led, &sc->sc_config.led);
}

/* ---- events ---- */

void kel_led_scan_start(kel_led* led)
{
    kdl_os_spin_lock(&led->lock);
    // Without a minimum scan time this does nothing, and the LEDs keep showing the state they had.
    if (!has(led, KEL_LED_F_SUSPENDED) && !has(led, KEL_LED_F_DISABLED) && led->scanStateDuration) {
        led->saved_state = led->state;
        kel_led_state_transition(led, KEL_LED_SCAN);
    }
    os_spin_unlock(&led->lock);
}

void kel_led_scan_end(kel_led* led)
{
    kdl_os_spin_lock(&led->lock);
    // Ends only a SCAN without a minimum time; otherwise kel_led_control leaves SCAN when the time
    // is up. A saved INIT comes back as READY.
    if (!has(led, KEL_LED_F_SUSPENDED) && !has(led, KEL_LED_F_DISABLED) && led->state == KEL_LED_SCAN &&
        !led->scanStateDuration)
        kel_led_state_transition(led, led->saved_state == KEL_LED_INIT ? KEL_LED_READY : led->saved_state);
    os_spin_unlock(&led->lock);
}

void kel_led_report_traffic(kel_led* led, uint32_t length)
{
    kdl_os_spin_lock(&led->lock);
    // Bytes moved during a scan or outside RUN do not count towards the blink rate.
    if (!has(led, KEL_LED_F_SUSPENDED) && led->state == KEL_LED_RUN && !(kel_dev_flags(led->sc) & KEL_F_SCANNING)) {
        InterlockedExchangeAdd(&led->traffic_bytes, (LONG)length);
        // Starts the blinking on the first traffic after a steady spell. The count is not reset,
        // so the next sample in kel_led_control still includes these bytes. A 60-byte frame is 0
        // units and takes the table's last row.
        if (has(led, KEL_LED_F_TIMER_BLINK) && timer_exists(led) &&
            !kel_internal_timer_is_active(&led->blink_timer) && select_blink_rate(led, false, false)) {
            blinker_step(led, &led->blinker_b);
            start_blink_timer(led, led->durations[led->blinker_b.phase]);
        }
    }
    os_spin_unlock(&led->lock);
}

uint32_t kel_led_control(kel_led* led)
{
    kdl_os_spin_lock(&led->lock);
    const uint64_t now = now_ms();
    if (led->state == KEL_LED_RUN) {
        if (has(led, KEL_LED_F_TIMER_BLINK) && now - led->last_sample_ms >= kSampleMs) {
            led->last_sample_ms = now;
            // Only the durations change here. A running timer picks them up at its next expiry,
            // and zero durations from an idle sample make it stop.
            select_blink_rate(led, true, true);
        }
    } else if (led->durations[led->blinker_a.phase]) {
        // The minimum scan time is over, so the saved state is applied. This may replace the
        // durations, which is why the toggle check below reads them again.
        if (led->state == KEL_LED_SCAN && now - led->scan_start_ms >= led->scanStateDuration)
            kel_led_state_transition(led, led->saved_state);
        // Blinker A has no timer, so its timing is only as fine as the interval between calls of
        // this function.
        if (now - led->last_toggle_ms >= led->durations[led->blinker_a.phase]) {
            blinker_step(led, &led->blinker_a);
            led->last_toggle_ms = now;
        }
    }
    os_spin_unlock(&led->lock);
    return 0;
}

int32_t kel_led_custom_set(kel_led* led, uint32_t on)
{
    kel_hal* kh = led->kh;
    if (on) {
        // Mode 3 also makes output_prepare hand pins 1 and 2 to the chip's LED functions the next
        // time it runs. The patterns are not rebuilt here.
        led->custom_mode = 3;
        kh->kh_gpio_cfg_output(kh, led->gpio[kLink].pin, kGpioOutPowerLed);
    } else {
        led->custom_mode = 0;
        kh->kh_gpio_cfg_output_led_off(kh, led->gpio[kLink].pin, kGpioOutPowerLed);
    }
    return led->custom_mode;
}

uint32_t kel_led_get_field(kel_led* led) { return led->soft_blink; }

// Idle means freed or not running: before the start, after a halt, or when soft_blink is 0 and the
// start left running clear.
uint32_t kel_led_is_idle(kel_led* led) { return load(&led->freed) || !load(&led->running) ? 1 : 0; }
