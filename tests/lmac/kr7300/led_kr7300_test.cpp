// LED control on the real kr7300 hardware layer: what the simulated chip's
// GPIO pins show, on the virtual clock, as the LED thread ticks: INIT's
// blink, SCAN for its minimum, RUN with the traffic blink on the timer.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lmac/kel_dev.h"
#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_gpio_outputs.h"
#include "tests/lmac/kr7300/kr7300_attach_fixture.h"

namespace {

constexpr uint32_t kLink = 3, kAct = 4, kConn = 5;

class LedKr7300 : public kel_test::Kr7300AttachTest {
protected:
    void SetUp() override
    {
        Kr7300AttachTest::SetUp();
        gpio_ = std::make_unique<sim::Kr7300GpioOutputs>(*chip_);
        start_services();
        kel_led_config& c = config_.led;
        c.gpio_pin[0] = kLink;
        c.gpio_pin[1] = kAct;
        c.gpio_pin[2] = kConn;
        c.active_high[0] = c.active_high[1] = c.active_high[2] = 1;
        c.custom_mode = 1;
        ASSERT_EQ(STATUS_SUCCESS, attach());
        led_ = &sc_->sc_led_control;
    }
    void drop_chip() override
    {
        gpio_.reset();
        Kr7300AttachTest::drop_chip();
    }

    // The LED thread: a tick every 50 ms for ms.
    void ticks(int64_t ms)
    {
        for (int64_t t = 0; t < ms; t += 50) {
            sc_->sc_ops.led_control(sc_);
            plat::run_for_ms(50);
        }
    }
    // The times (ms) the pin spent at each level between its changes since from.
    std::vector<std::pair<uint32_t, int64_t>> spans(uint32_t pin, int64_t from)
    {
        std::vector<std::pair<uint32_t, int64_t>> out;
        const auto c = gpio_->changes_of(pin);
        for (size_t i = 0; i + 1 < c.size(); i++)
            if (c[i].time_ms >= from)
                out.push_back({c[i].level, c[i + 1].time_ms - c[i].time_ms});
        return out;
    }

    std::unique_ptr<sim::Kr7300GpioOutputs> gpio_;
    kel_led* led_ = nullptr;
};

TEST_F(LedKr7300, ThePinsShowInitThenScanForItsMinimumThenRunWithTheTrafficBlink)
{
    kel_led_start_control(led_, 1);
    for (uint32_t pin : {kLink, kAct, kConn}) {
        EXPECT_TRUE(gpio_->driven(pin)) << pin;
        EXPECT_EQ(0u, gpio_->function(pin)) << "plain output, pin " << pin;
    }
    EXPECT_EQ(0u, gpio_->level(kLink));
    EXPECT_EQ(0u, gpio_->level(kConn));
    EXPECT_EQ(1u, sc_->sc_ops.led_get_field(sc_)) << "the LED thread runs";

    // INIT blinks the activity LED: on 1000 ms, off 100 ms.
    const int64_t t0 = plat::now_ms();
    ticks(3500);
    auto s = spans(kAct, t0);
    ASSERT_GE(s.size(), 3u);
    for (size_t i = 1; i < s.size(); i++) {
        const int64_t want = s[i].first ? 1000 : 100;
        EXPECT_GE(s[i].second, want) << "span " << i;
        EXPECT_LE(s[i].second, want + 50) << "span " << i;
    }

    // SCAN for 4000 ms (250 off, 100 on), then back.
    sc_->sc_ops.led_scan_start(sc_);
    const int64_t scan = plat::now_ms();
    ticks(2000);
    s = spans(kAct, scan + 100);
    ASSERT_GE(s.size(), 3u);
    for (size_t i = 0; i < s.size(); i++)
        EXPECT_LE(s[i].second, 300) << "the scan's quick blink";
    EXPECT_EQ(KEL_LED_SCAN, led_->state);
    kel_led_state_transition_locked(led_, KEL_LED_READY);
    ticks(2100);
    EXPECT_EQ(KEL_LED_READY, led_->state) << "after 4000 ms";

    // RUN: link and connection on, the activity LED at the T1 row the traffic selects.
    kel_led_state_transition_locked(led_, KEL_LED_RUN);
    EXPECT_EQ(1u, gpio_->level(kLink));
    EXPECT_EQ(1u, gpio_->level(kConn));
    const int64_t run = plat::now_ms();
    for (int i = 0; i < 20; i++) {
        kel_led_report_traffic(led_, 108 * 16384 / 10);
        ticks(50);
    }
    // The RUN record's first period (130/500 ms) ends, then the samples' row.
    s = spans(kAct, run + 700);
    ASSERT_GE(s.size(), 4u);
    for (size_t i = 0; i < s.size(); i++) {
        EXPECT_EQ(s[i].first ? 40 : 10, s[i].second) << "row 0: 40 on, 10 off; span " << i;
    }
    kel_led_halt_control(led_);
}

}  // namespace
