// LED control on the real kr7300 hardware layer: what the simulated chip's
// GPIO pins show, on the virtual clock, as the LED thread ticks: INIT's
// blink, SCAN for its minimum, RUN with the traffic blink on the timer.
#include <gtest/gtest.h>

#include <cstring>

#include "lmac/kel_dev.h"
#include "ndis/mp_adapter.h"
#include "platform/sim_control.h"
#include "sim/chip/pci_config.h"
#include "sim/kr7300/kr7300_cal_image.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/kr7300/kr7300_gpio_outputs.h"
#include "tests/fakes/fake_dev_callbacks.h"
#include "tests/fakes/fake_lmac_services.h"
#include "tests/fakes/fake_mp_interrupt.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"

namespace {

constexpr uint16_t kDevid = 0x30;
constexpr uint32_t kLink = 3, kAct = 4, kConn = 5;

class LedKr7300 : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        kel_fake::reset_callbacks();
        kel_fake::reset_services();
        kel_fake::reset_interrupt_handle();
        chip_ = std::make_unique<sim::Kr7300Chip>();
        sim::Kr7300Image image = sim::Kr7300Image::typical();
        image.u16(28, 0);
        chip_->eeprom_put_bytes(0, sim::kr7300_store(4096, 4095, {sim::kr7300_block(0, 0, image.bytes)}));
        gpio_ = std::make_unique<sim::Kr7300GpioOutputs>(*chip_);
        adapter_.MiniportAdapterHandle = &handle_;
        osdev_.MiniportAdapterHandle = &handle_;
        osdev_.Adapter = &adapter_;
        osdev_.RegisterBase = (PVOID)chip_->base();
        osdev_.RegisterLength = chip_->bus().size();
        osdev_.DeviceId = kDevid;
        plat::register_adapter_device(&handle_, &pci_, 1);
        kel_test::start_adapter_services(&adapter_, &handle_);
        mem_ = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &osdev_, nullptr, nullptr,
                                     nullptr, nullptr);
        osdev_.MemoryHandle = mem_;
        bus_.reg_base = chip_->base();
        config_.wmode_sel = KH_MODE_ALL;
        config_.wmode_sel_ht = KH_MODE_ALL;
        kel_led_config& c = config_.led;
        c.gpio_pin[0] = kLink;
        c.gpio_pin[1] = kAct;
        c.gpio_pin[2] = kConn;
        c.active_high[0] = c.active_high[1] = c.active_high[2] = 1;
        c.custom_mode = 1;
        hal_config_.kc_ht_enable = 1;
        ASSERT_EQ(STATUS_SUCCESS, kel_dev_attach(kDevid, &bus_, &upper_, kel_fake::recording_callbacks(), &osdev_,
                                                 &sc_, &ops_, mem_, &config_, &hal_config_));
        led_ = &sc_->sc_led_control;
    }

    void TearDown() override
    {
        if (sc_)
            kel_dev_free(sc_);
        plat::quiesce();
        kel_test::stop_adapter_services(&adapter_);
        kdl_mem_handle_destroy(mem_, nullptr);
        plat::unregister_adapter_device(&handle_);
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        gpio_.reset();
        chip_.reset();
        PlatformTest::TearDown();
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

    int handle_ = 0;
    MP_ADAPTER adapter_{};
    HW_BUS_INFO osdev_{};
    sim::PciConfig pci_{kDevid};
    std::unique_ptr<sim::Kr7300Chip> chip_;
    std::unique_ptr<sim::Kr7300GpioOutputs> gpio_;
    kdl_mem_handle* mem_ = nullptr;
    kel_hal_bus_record bus_{};
    kel_dev_config config_{};
    kel_hal_config_block hal_config_{};
    int upper_ = 0;
    kel_dev* sc_ = nullptr;
    kel_dev_ops* ops_ = nullptr;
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
