// The LEDs of the whole driver on the simulated kr7300, chosen by the
// adapter's registry values and seen only on the chip's GPIO outputs on the
// virtual clock while the OS drives the driver through the host. With the
// LEDs' pins and custom mode 1: INIT's blink after start, SCAN's quick
// blink for at least its 4000 ms, RUN with link and connection on and the
// activity LED at the traffic's row, INIT again after the disconnect; with
// the pins' polarity words, the on level each names. With the LED function
// words: the pins and polarity they name, the link LED's
// slow blink, RUN's levels.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_gpio_outputs.h"
#include "tests/support/scenario_fixture.h"

namespace {

constexpr uint32_t kLink = 3, kAct = 4, kConn = 5;
constexpr ULONG kScanRequest = 0x0D01030B;   // OID_DOT11_SCAN_REQUEST

// A wildcard active scan the user forced (the scan type's bit 31): the one
// the LEDs show.
std::vector<uint8_t> forced_scan()
{
    std::vector<uint8_t> b(56 + 36, 0);
    auto put = [&](size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); };
    put(0, 3);               // any BSS type
    for (size_t i = 4; i < 10; i++)
        b[i] = 0xFF;         // the broadcast BSSID
    put(12, 0x80000001);     // active, forced
    put(24, 1);              // one SSID, the wildcard
    put(40, 36);             // no PHY-type information, no elements
    put(48, 36);
    return b;
}

class LedScenario : public kel_test::ScenarioTest {
protected:
    void build(std::vector<std::pair<std::u16string, ULONG>> parameters)
    {
        kelsim::ScenarioConfig config;
        config.adapter_parameters = std::move(parameters);
        scenario_ = std::make_unique<kelsim::Scenario>(config);
        gpio_ = std::make_unique<sim::Kr7300GpioOutputs>(scenario_->chip());
    }
    void TearDown() override
    {
        gpio_.reset();
        ScenarioTest::TearDown();
    }
    // The (level, ms) spans of the pin between its changes in [from, to).
    std::vector<std::pair<uint32_t, int64_t>> spans(uint32_t pin, int64_t from, int64_t to)
    {
        std::vector<std::pair<uint32_t, int64_t>> out;
        const auto c = gpio_->changes_of(pin);
        for (size_t i = 0; i + 1 < c.size(); i++)
            if (c[i].time_ms >= from && c[i + 1].time_ms <= to)
                out.push_back({c[i].level, c[i + 1].time_ms - c[i].time_ms});
        return out;
    }
    void expect_blink(uint32_t pin, int64_t from, int64_t to, uint32_t on_level, int64_t on_ms, int64_t off_ms,
                      const char* what)
    {
        const auto s = spans(pin, from, to);
        ASSERT_GE(s.size(), 3u) << what;
        for (size_t i = 1; i < s.size(); i++) {
            const int64_t want = s[i].first == on_level ? on_ms : off_ms;
            EXPECT_GE(s[i].second, want) << what << ", span " << i;
            EXPECT_LE(s[i].second, want + 50) << what << ", span " << i;
        }
    }
    void finish()
    {
        EXPECT_TRUE(scenario_->down().ok());
        gpio_.reset();
        scenario_.reset();
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
    }

    std::unique_ptr<sim::Kr7300GpioOutputs> gpio_;
};

TEST_F(LedScenario, PinsAndCustomModeOneShowInitScanForItsMinimumRunAndInitAgain)
{
    // The polarity words are not given: the LEDs light at level 0.
    build({{u"gpioPinFunc0", kLink}, {u"gpioPinFunc1", kAct}, {u"gpioPinFunc2", kConn}, {u"gpioLedCustom", 1}});
    constexpr uint32_t on = 0, off = 1;
    ASSERT_TRUE(scenario_->up().ok());
    for (uint32_t pin : {kLink, kAct, kConn}) {
        EXPECT_TRUE(gpio_->driven(pin)) << "pin " << pin;
        EXPECT_EQ(0u, gpio_->function(pin)) << "a plain output, pin " << pin;
    }

    // INIT: the activity LED on 1000 ms, off 100 ms; link and connection off.
    const int64_t t0 = plat::now_ms();
    plat::run_for_ms(3500);
    EXPECT_EQ(off, gpio_->level(kLink));
    EXPECT_EQ(off, gpio_->level(kConn));
    expect_blink(kAct, t0, plat::now_ms(), on, 1000, 100, "INIT");

    // SCAN: 100 ms on, 250 off, for at least 4000 ms although the scan ends
    // sooner; then READY's blink, INIT's record.
    const int64_t scan = plat::now_ms();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, kScanRequest, forced_scan()));
    plat::run_for_ms(8000);
    expect_blink(kAct, scan + 400, scan + 3950, on, 100, 250, "SCAN");
    expect_blink(kAct, scan + 4500, plat::now_ms(), on, 1000, 100, "READY after the scan's minimum");

    // RUN: link and connection on; the activity LED at the T1 row the data
    // rate selects (16-32 KB a 400 ms sample: 400 ms on, 100 off), and
    // RUN's own record (500 on, 130 off) once the traffic stops.
    ASSERT_TRUE(scenario_->scan().ok());
    ASSERT_TRUE(scenario_->connect().ok());
    scenario_->set_packet_filter();
    EXPECT_EQ(on, gpio_->level(kLink)) << "associated";
    EXPECT_EQ(on, gpio_->level(kConn));
    const int64_t run = plat::now_ms();
    EXPECT_TRUE(scenario_->exchange(1000, 20, 20).ok());
    const int64_t traffic_end = plat::now_ms();
    plat::run_for_ms(2000);
    size_t row_on = 0, row_off = 0;
    for (const auto& span : spans(kAct, run + 500, traffic_end)) {
        row_on += span.first == on && span.second == 400;
        row_off += span.first == off && span.second == 100;
    }
    EXPECT_GE(row_on, 2u) << "the traffic row's on time";
    EXPECT_GE(row_off, 2u) << "and its off time";
    expect_blink(kAct, traffic_end + 800, plat::now_ms(), on, 500, 130, "RUN without traffic");

    // The disconnect takes the vap down: INIT, the link LED off.
    ASSERT_TRUE(scenario_->disconnect().ok());
    plat::run_for_ms(200);
    EXPECT_EQ(off, gpio_->level(kLink));
    EXPECT_EQ(off, gpio_->level(kConn));
    finish();
}

// Pins chosen by the registry with their polarity words, one LED at a time:
// an active-high LED lights at level 1, an active-low one at level 0.
TEST_F(LedScenario, RegistryPolarityWordsSetEachPinsOnLevel)
{
    struct Row {
        ULONG link, act, conn;   // "gpioFunc0ActHi".."gpioFunc2ActHi"
    };
    for (const Row& r : {Row{1, 1, 1}, Row{0, 1, 1}, Row{1, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << "active high " << r.link << r.act << r.conn);
        build({{u"gpioPinFunc0", kLink},
               {u"gpioPinFunc1", kAct},
               {u"gpioPinFunc2", kConn},
               {u"gpioLedCustom", 1},
               {u"gpioFunc0ActHi", r.link},
               {u"gpioFunc1ActHi", r.act},
               {u"gpioFunc2ActHi", r.conn}});
        ASSERT_TRUE(scenario_->up().ok());
        // INIT: link and connection off, the activity LED 1000 ms on, 100 off.
        const int64_t t0 = plat::now_ms();
        plat::run_for_ms(3500);
        EXPECT_EQ(1 - r.link, gpio_->level(kLink));
        EXPECT_EQ(1 - r.conn, gpio_->level(kConn));
        expect_blink(kAct, t0, plat::now_ms(), r.act, 1000, 100, "INIT");
        // RUN: link and connection on.
        ASSERT_TRUE(scenario_->scan().ok());
        ASSERT_TRUE(scenario_->connect().ok());
        EXPECT_EQ(r.link, gpio_->level(kLink));
        EXPECT_EQ(r.conn, gpio_->level(kConn));
        finish();
    }
}

TEST_F(LedScenario, FunctionWordsNameThePinsAndTheirPolarity)
{
    // Enabled, the pin, active high.
    auto word = [](uint32_t pin) -> ULONG { return 1 | pin << 1 | 0x10; };
    build({{u"LinkLEDFunc", word(kLink)}, {u"ActivityLEDFunc", word(kAct)}, {u"ConnectionLEDFunc", word(kConn)}});
    ASSERT_TRUE(scenario_->up().ok());
    const int64_t t0 = plat::now_ms();
    plat::run_for_ms(8000);
    // The link LED blinks slowly (500 ms on every 3.5 s), the others are off.
    expect_blink(kLink, t0, plat::now_ms(), 1, 500, 3000, "INIT");
    EXPECT_EQ(0u, gpio_->level(kAct));
    EXPECT_EQ(0u, gpio_->level(kConn));
    ASSERT_TRUE(scenario_->scan().ok());
    ASSERT_TRUE(scenario_->connect().ok());
    EXPECT_EQ(1u, gpio_->level(kLink));
    EXPECT_EQ(1u, gpio_->level(kConn));
    finish();
}

}  // namespace
