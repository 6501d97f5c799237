// GPIO pins, generic timers and the second TSF, spectral scan and the
// channel noise floor of the kr7200 family against the simulated chip.
#include <gtest/gtest.h>

#include <vector>

#include "hal/kr7200/kr7200_interrupt.h"
#include "hal/kr7200/kr7200_periph.h"
#include "platform/sim_control.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using kr7200_test::Kr7200Test;

// Attaches one family member after another, presets registers, calls the driver's function
// pointers and checks both the register contents and the order of the writes. start() restarts the
// log once the attach is over, so the attach's own writes never count in a test. Pin levels, time
// and interrupt causes come from the simulated chip, which lets the tests follow an event from the
// pin or timer up to the pending interrupt flags.
class Kr7200PeriphTest : public Kr7200Test {
protected:
    kel_hal* start(uint32_t mac, uint32_t rev = 1)
    {
        kel_hal* h = attach_of(mac, rev);
        if (h)
            log_registers();
        return h;
    }
    uint32_t peek(uint32_t reg) { return chip().bus().peek(reg); }
    // Presets a register without leaving an entry in the write log; the tests that expect exactly
    // one logged write after a poke depend on this.
    void poke(uint32_t reg, uint32_t v) { chip().bus().poke(reg, v); }
    // Position of the first write to reg in the log (-1: none).
    int first_write(uint32_t reg)
    {
        const auto w = writes();
        for (size_t i = 0; i < w.size(); i++)
            if (w[i].first == reg)
                return (int)i;
        return -1;
    }
};

TEST_F(Kr7200PeriphTest, OutputMultiplexerOfOlderChipsIsCorrectedFirst)
{
    /* MAC 0x80 revision 0: the first register's bits 4-8 move up one. */
    ASSERT_NE(start(0x80, 0), nullptr);
    poke(0x4060, 0x800001F7);
    ASSERT_TRUE(kh()->kh_gpio_cfg_output(kh(), 2, 3));
    const uint32_t corrected = 0x800003E7;   // bit 4 cleared, 5-9 from 4-8
    // Each pin has five bits, so pin 2 sits in bits 10-14, and signal 3 is coded as 5. The single
    // expected entry means that the moved bits and the new field go out in one write.
    EXPECT_EQ(writes_to(0x4060), std::vector<uint32_t>{(corrected & ~(0x1Fu << 10)) | (5u << 10)});
    // The drive field has two bits per pin: pin 2 uses bits 4-5, and 3 means driven.
    EXPECT_EQ(peek(0x404C) & (3u << 4), 3u << 4);
    /* the second register is taken as it reads */
    poke(0x4064, 0x1F0);
    ASSERT_TRUE(kh()->kh_gpio_cfg_output(kh(), 7, 6));
    // The first register holds pins 0-5, so pin 7 is the second field here, bits 5-9. The result
    // is 0x70; bit 4 is still set, which it would not be if the bits had been moved up as in the
    // first register.
    EXPECT_EQ(peek(0x4064), (0x1F0u & ~(0x1Fu << 5)) | (3u << 5)) << "bits 4-8 as they read";

    /* revision 1 reads the first register as it is */
    ASSERT_NE(start(0x80, 1), nullptr);
    poke(0x4060, 0x800001F7);
    ASSERT_TRUE(kh()->kh_gpio_cfg_output_led_off(kh(), 2, 1));
    EXPECT_EQ(peek(0x4060), 0x800001F7u | (1u << 10));
    EXPECT_EQ(peek(0x404C) & (3u << 4), 0u) << "LED off: output not driven";
    // Signal 7 has no output on this chip, so the call is refused.
    EXPECT_FALSE(kh()->kh_gpio_cfg_output(kh(), 2, 7));
}

TEST_F(Kr7200PeriphTest, InputsByChipAndPinsTheChipDoesNotHave)
{
    const struct {
        uint32_t mac, pins;
    } cases[] = {{0x0C, 14}, {0x80, 10}, {0xC0, 12}, {0x140, 16}, {0x180, 12}};
    for (const auto& c : cases) {
        ASSERT_NE(start(c.mac), nullptr);
        ASSERT_EQ(kh()->kh_caps.hc_num_gpio_pins, c.pins);
        const uint32_t last = c.pins - 1;
        // The last pin is the one most likely to be missed by a wrong shift or mask, since the
        // input bits lie at different places by chip.
        chip().set_gpio_input(last, true);
        EXPECT_EQ(kh()->kh_gpio_get(kh(), last), 1u) << std::hex << c.mac;
        EXPECT_EQ(kh()->kh_gpio_get(kh(), 0), 0u) << std::hex << c.mac;
        chip().set_gpio_input(last, false);
        EXPECT_EQ(kh()->kh_gpio_get(kh(), last), 0u) << std::hex << c.mac;
        EXPECT_EQ(kh()->kh_gpio_get(kh(), c.pins), KR7200_GPIO_REFUSED) << std::hex << c.mac;

        /* every operation refuses a pin past the count, writing nothing */
        log_registers();
        // c.pins is the first number past the end, so a check that is off by one would let it
        // through.
        EXPECT_FALSE(kh()->kh_gpio_cfg_input(kh(), c.pins));
        EXPECT_FALSE(kh()->kh_gpio_cfg_output(kh(), c.pins, 0));
        EXPECT_FALSE(kh()->kh_gpio_cfg_output_led_off(kh(), c.pins, 0));
        EXPECT_FALSE(kh()->kh_gpio_set(kh(), c.pins, 1));
        kh()->kh_gpio_set_intr(kh(), c.pins, KR7200_GPIO_INTR_HIGH);
        kh()->kh_gpio_set_intr(kh(), 31, KR7200_GPIO_INTR_OFF);
        EXPECT_TRUE(writes().empty()) << std::hex << c.mac;
    }
    /* a kr7250 reading all ones has no inputs */
    ASSERT_NE(start(0x140), nullptr);
    chip().set_gpio_input(2, true);
    // Pin 2 is really high, but the filter makes 0x4048 read as all ones in its low 30 bits. The
    // driver must take that pattern as no valid reading and return 0.
    chip().bus().set_read_filter([](uint32_t off, uint32_t v) { return off == 0x4048 ? 0x3FFFFFFFu : v; });
    EXPECT_EQ(kh()->kh_gpio_get(kh(), 2), 0u);
    chip().bus().set_read_filter(nullptr);
}

TEST_F(Kr7200PeriphTest, OutputLevelInvertedOnTheKr7250)
{
    for (uint32_t mac : {0x80u, 0x140u}) {
        ASSERT_NE(start(mac), nullptr);
        // The bit starts set, so on the kr7250 level 1 has to clear it, while on the kr7220 level
        // 0 does.
        poke(0x4048, 0x10);
        ASSERT_TRUE(kh()->kh_gpio_set(kh(), 4, 1));
        EXPECT_EQ(peek(0x4048) & 0x10, mac == 0x140 ? 0u : 0x10u) << std::hex << mac;
        ASSERT_TRUE(kh()->kh_gpio_set(kh(), 4, 0));
        EXPECT_EQ(peek(0x4048) & 0x10, mac == 0x140 ? 0x10u : 0u) << std::hex << mac;
        ASSERT_TRUE(kh()->kh_gpio_cfg_input(kh(), 4));
        EXPECT_EQ(peek(0x404C) & (3u << 8), 0u);
    }
}

TEST_F(Kr7200PeriphTest, ArmedPinInterruptsAtItsLevel)
{
    ASSERT_NE(start(0x80), nullptr);
    kh()->kh_gpio_set_intr(kh(), 1, KR7200_GPIO_INTR_HIGH);
    kh()->kh_gpio_set_intr(kh(), 3, KR7200_GPIO_INTR_LOW);
    // A set polarity bit means that the pin interrupts when low. The mask 0xA picks pins 1 and 3.
    EXPECT_EQ(peek(0x4050) & 0xA, 0x8u) << "pin 3 low, pin 1 high";
    // Pin n uses bit 18 + n, so pins 1 and 3 are bits 19 and 21. Arming has to set them in all
    // four registers.
    for (uint32_t reg : {0x4030u, 0x4034u, 0x402Cu, 0x403Cu})
        EXPECT_EQ(peek(reg) & 0xFFFC0000, (1u << 19) | (1u << 21)) << std::hex << reg;
    EXPECT_EQ(kr()->kh_gpio_intr_mask, 0xAu);
    // Setting the interrupt mask rewrites 0x4030, and the pins armed before must survive that.
    kr7200SetInterrupts(kh(), HAL_INT_GLOBAL | HAL_INT_GPIO, false);
    EXPECT_EQ(peek(0x4030) & 0xFFFC0000, 0xAu << 18);

    /* pin 1 high raises its cause; pin 3 staying high does not */
    chip().set_gpio_input(3, true);
    EXPECT_EQ(chip().dma().sync_cause(), 0u);
    chip().set_gpio_input(1, true);
    EXPECT_EQ(chip().dma().sync_cause(), 1u << 19);
    uint32_t flags = 0;
    ASSERT_TRUE(kr7200GetPendingInterrupts(kh(), &flags, 0, 0, false));
    EXPECT_TRUE(flags & HAL_INT_GPIO);
}

TEST_F(Kr7200PeriphTest, DisarmingClearsOnlyThePinsOwnCause)
{
    ASSERT_NE(start(0x80), nullptr);
    kh()->kh_gpio_set_intr(kh(), 2, KR7200_GPIO_INTR_HIGH);
    kh()->kh_gpio_set_intr(kh(), 5, KR7200_GPIO_INTR_HIGH);
    // Three causes are pending at once: the completion time-out, pin 2 in bit 20 and pin 5 in bit
    // 23.
    chip().dma().raise_sync(KR7200_SYNC_RADM_CPL_TIMEOUT | (1u << 20) | (1u << 23));
    log_registers();
    kh()->kh_gpio_set_intr(kh(), 2, KR7200_GPIO_INTR_OFF);
    // A cause is cleared by writing a one to it. Writing back the value just read would also drop
    // the time-out and pin 5 before anyone handled them.
    EXPECT_EQ(writes_to(KR7200_SYNC_CAUSE), std::vector<uint32_t>{1u << 20});
    EXPECT_EQ(chip().dma().sync_cause(), KR7200_SYNC_RADM_CPL_TIMEOUT | (1u << 23))
        << "the completion time-out and pin 5 still pending";
    EXPECT_EQ(kr()->kh_gpio_intr_mask, 1u << 5);
    EXPECT_EQ(peek(0x403C) & 0xFFFC0000, 1u << 23);
    EXPECT_FALSE(wrote(0x4050)) << "disarming leaves the polarity";
}

TEST_F(Kr7200PeriphTest, TimersByChipAndTheSecondTsf)
{
    ASSERT_NE(start(0x80), nullptr);
    // The second argument picks the TSF. Only the kr7240 among the chips here hands out timers on
    // the second one.
    EXPECT_EQ(kh()->kh_alloc_generic_timer(kh(), 1), KR7200_TIMER_NONE);
    EXPECT_EQ(kh()->kh_alloc_generic_timer(kh(), 0), 7u);
    EXPECT_EQ(kh()->kh_alloc_generic_timer(kh(), 0), 8u);
    EXPECT_FALSE(wrote(0x83A0));

    ASSERT_NE(start(0x180), nullptr);
    // Timers on the second TSF start at 8, and the first allocation also starts that TSF.
    EXPECT_EQ(kh()->kh_alloc_generic_timer(kh(), 1), 8u);
    EXPECT_TRUE(chip().periph().tsf2_started());
    EXPECT_EQ(kh()->kh_alloc_generic_timer(kh(), 1), 9u);
    EXPECT_EQ(writes_to(0x83A0).size(), 1u) << "the second TSF started once";
    EXPECT_EQ(kh()->kh_alloc_generic_timer(kh(), 0), 7u);
    EXPECT_EQ(kh()->kh_alloc_generic_timer(kh(), 0), KR7200_TIMER_NONE) << "only timer 7 on the main TSF";
    kh()->kh_free_generic_timer(kh(), 8);
    EXPECT_EQ(kh()->kh_alloc_generic_timer(kh(), 1), 8u);
    // Timer 9 was never freed, so the second TSF stays marked as used throughout.
    EXPECT_EQ(kr()->kh_tsf2_used, 1u);

    /* a two-chip member has timer 7 only */
    ASSERT_NE(start(0x0C), nullptr);
    EXPECT_EQ(kh()->kh_alloc_generic_timer(kh(), 0), 7u);
    EXPECT_EQ(kh()->kh_alloc_generic_timer(kh(), 0), KR7200_TIMER_NONE);
}

TEST_F(Kr7200PeriphTest, StartedTimerFiresEveryPeriodUntilStopped)
{
    ASSERT_NE(start(0x80), nullptr);
    const uint32_t now = kh()->kh_get_tsf32(kh());
    kh()->kh_start_generic_timer(kh(), 9, now + 1000, 500);
    // Timers 8-15 share a block indexed from 8: timer 9 has its start at 0x8180 + 4, its period at
    // 0x81A0 + 4 and enable bit 1.
    EXPECT_EQ(peek(0x8184), now + 1000);
    EXPECT_EQ(peek(0x81A4), 500u);
    EXPECT_EQ(peek(0x81C0) & 0xFF, 0x2u);
    // Each timer has a trigger bit n and a second bit 16 + n, here 9 and 25. The mask leaves out
    // bits 0-6, which belong to no generic timer.
    EXPECT_EQ(peek(0x00B8) & 0xFFFFFF80, (1u << 9) | (1u << 25));
    kr7200SetInterrupts(kh(), HAL_INT_GLOBAL | HAL_INT_GENTIMER, false);

    plat::run_for_us(999);
    EXPECT_EQ(chip().periph().timer_fired(9), 0u);
    // 999 + 1600 = 2599 us have passed since the start, so the fire at 3000 is still to come.
    plat::run_for_us(1600);
    EXPECT_EQ(chip().periph().timer_fired(9), 4u) << "at 1000, 1500, 2000, 2500";
    uint32_t flags = 0;
    ASSERT_TRUE(kr7200GetPendingInterrupts(kh(), &flags, 0, 0, false));
    EXPECT_TRUE(flags & HAL_INT_GENTIMER);
    uint32_t trigger = 0, thresh = 0;
    kh()->kh_get_gen_timer_interrupts(kh(), &trigger, &thresh);
    EXPECT_EQ(trigger, 1u << 9);

    kh()->kh_stop_generic_timer(kh(), 9);
    EXPECT_EQ(peek(0x81C0) & 0xFF, 0u);
    EXPECT_EQ(peek(0x00B8) & 0xFFFFFF80, 0u);
    // 2000 us are four periods, so a timer still running would have raised the count.
    plat::run_for_us(2000);
    EXPECT_EQ(chip().periph().timer_fired(9), 4u);

    /* timer 7 has its own row; numbers outside 7-15 are ignored */
    log_registers();
    kh()->kh_start_generic_timer(kh(), 7, now + 5000, 0);
    EXPECT_EQ(peek(0x821C), now + 5000);
    EXPECT_EQ(peek(0x8240) & 0x80, 0x80u);
    EXPECT_EQ(peek(0x00B8) & 0xFFFFFF80, (1u << 7) | (1u << 23));
    const size_t n = writes().size();
    // 6 and 16 are the nearest numbers outside the range. The count taken before them shows that
    // they reach no register.
    kh()->kh_start_generic_timer(kh(), 6, 1, 1);
    kh()->kh_start_generic_timer(kh(), 16, 1, 1);
    kh()->kh_free_generic_timer(kh(), 40);
    EXPECT_EQ(writes().size(), n);
}

TEST_F(Kr7200PeriphTest, Kr7240TimersOnTheSecondTsfFireOnlyOnceItRuns)
{
    ASSERT_NE(start(0x180), nullptr);
    const uint32_t now = kh()->kh_get_tsf32(kh());
    kh()->kh_start_generic_timer(kh(), 8, now + 100, 0);
    plat::run_for_us(200);
    EXPECT_EQ(chip().periph().timer_fired(8), 0u);
    ASSERT_EQ(kh()->kh_alloc_generic_timer(kh(), 1), 8u);
    // now + 100 has already passed, so the timer needs a new start time that still lies ahead.
    kh()->kh_start_generic_timer(kh(), 8, now + 300, 0);
    plat::run_for_us(200);
    EXPECT_EQ(chip().periph().timer_fired(8), 1u);
}

TEST_F(Kr7200PeriphTest, SpectralConfigurationByChip)
{
    // A field given as K must keep what the register holds; the second case keeps a count of 0xFF
    // this way.
    const uint16_t K = KH_SPECTRAL_KEEP;
    const struct {
        uint32_t mac;
        kel_hal_spectral_param in;
        uint32_t before, after;
        uint16_t count_back;
    } cases[] = {
        /* kr7220: count in bits 16-23, short report bit 24 */
        {0x80, {0x5, 0x12, 0x34, 1}, 0, 0x5u << 4 | 0x12u << 8 | 0x34u << 16 | 1u << 24 | 1, 0x34},
        {0x80, {K, K, K, 0}, 0x01FF0F02, 0x00FF0F03, 0xFF},
        /* the others: count in bits 16-27 (128 written as 0), short bit 28, bit 30 */
        {0xC0, {K, K, 128, 0}, 0x0ABC0000, 1u << 30 | 1, 0},
        {0xC0, {0x3, K, 0x345, 1}, 0, 0x3u << 4 | 0x345u << 16 | 1u << 28 | 1u << 30 | 1, 0x345},
        {0x140, {K, 0x7, K, 0}, 0x10000000, 0x7u << 8 | 1u << 30 | 1, 0},
    };
    for (const auto& c : cases) {
        ASSERT_NE(start(c.mac), nullptr);
        poke(0x9910, c.before);
        poke(0x9958, 5u << 24);
        poke(0x9954, 0x1);
        // The call writes the count and the short report flag back into its argument, so it gets a
        // copy and the table stays as it is.
        kel_hal_spectral_param p = c.in;
        EXPECT_EQ(kh()->kh_configure_spectral_scan(kh(), &p), 10u) << std::hex << c.mac;
        EXPECT_EQ(peek(0x9910), c.after) << std::hex << c.mac;
        EXPECT_EQ(p.scan_count, c.count_back) << std::hex << c.mac;
        EXPECT_EQ(p.short_report, c.in.short_report == 1 ? 1u : 0u);
        /* radar off before the scan is touched */
        EXPECT_LT(first_write(0x9954), first_write(0x9910));
        EXPECT_EQ(peek(0x9954), 0x80FFF000u);
        EXPECT_EQ(peek(0x810C), 0xFFFFFFFFu);
        EXPECT_EQ(peek(0x803C) & 0x2000, 0x2000u);
        kel_hal_spectral_param q{};
        EXPECT_EQ(kh()->kh_get_spectral_params(kh(), &q), 10u);
        EXPECT_EQ(q.scan_count, c.count_back);
    }
}

TEST_F(Kr7200PeriphTest, StartStopAndRestore)
{
    ASSERT_NE(start(0xC0), nullptr);
    // Bit 14 is set beforehand because starting a scan has to clear it.
    poke(0x9940, 1u << 14);
    EXPECT_EQ(kh()->kh_is_spectral_enabled(kh()), 0u);
    kh()->kh_start_spectral_scan(kh());
    EXPECT_LT(first_write(0x9954), first_write(0x9910));
    EXPECT_EQ(peek(0x9940) & (1u << 14), 0u);
    EXPECT_EQ(kh()->kh_is_spectral_enabled(kh()), 1u);
    EXPECT_EQ(kh()->kh_is_spectral_active(kh()), 1u);
    kh()->kh_stop_spectral_scan(kh());
    EXPECT_EQ(kh()->kh_is_spectral_active(kh()), 0u);
    EXPECT_EQ(kh()->kh_is_spectral_enabled(kh()), 0u);

    /* restore writes only a configuration that changed */
    poke(0x9910, 0x1234);
    log_registers();
    kr7200RestoreSpectralConfig(kh(), 0x1234);
    EXPECT_FALSE(wrote(0x9910));
    EXPECT_TRUE(wrote(0x9954));
    // The saved value differs from the register, so it is written, with bit 24 added: 0x4321
    // becomes 0x01004321. The comparison uses the saved value without that bit, which is why
    // 0x1234 caused no write above.
    kr7200RestoreSpectralConfig(kh(), 0x4321);
    EXPECT_EQ(writes_to(0x9910), std::vector<uint32_t>{0x01004321});
}

TEST_F(Kr7200PeriphTest, ChannelNoiseFloorIsNominalWhileMeasuring)
{
    for (uint32_t mac : {0x0Cu, 0x80u}) {
        ASSERT_NE(start(mac), nullptr);
        // No channel is set here, so the test selects the 2.4 GHz limits itself; the nominal value
        // is read through this pointer.
        kr7200_shared(kh())->kh_nf_limits = &kr7200_shared(kh())->kh_nf_limits_2g;
        const int16_t nominal = kr7200_shared(kh())->kh_nf_limits_2g.nominal;
        // The nine-bit noise fields lie at other bit positions on members below MAC 0x80.
        const uint32_t cs = mac < 0x80 ? 19 : 20, es = mac < 0x80 ? 23 : 16;
        poke(0x9864, 0x19Cu << cs);     // bit 8 set: 0x19C - 512 = -100
        poke(0x99BC, 0x05Au << es);     // 90
        // Bit 1 marks a measurement in progress. The noise fields then cannot be relied on, so the
        // nominal value is returned in their place.
        poke(0x9860, 0x2);
        EXPECT_EQ(kh()->kh_get_ctl_chan_nf(kh()), nominal);
        EXPECT_EQ(kh()->kh_get_ext_chan_nf(kh()), nominal);
        poke(0x9860, 0);
        EXPECT_EQ(kh()->kh_get_ctl_chan_nf(kh()), -100) << std::hex << mac;
        EXPECT_EQ(kh()->kh_get_ext_chan_nf(kh()), 90) << std::hex << mac;
    }
}

}  // namespace
