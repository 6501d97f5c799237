// kr7300 beacon timers and generic timers on the simulated chip: the timer
// registers for access point, ad hoc and station; generic-timer allocation
// with the TSF2 start, their registers, and a timer firing at its TSF2
// value on the virtual clock.
#include <gtest/gtest.h>

#include <vector>

#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_timers.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/kr7300/kr7300_gen_timers.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;

class Kr7300Timers : public Kr7300Test {
protected:
    void SetUp() override
    {
        Kr7300Test::SetUp();
        make();
        // Bits 7 and 9 to 15 are set, which are the timers free to hand out; bit 8 is clear. It
        // must follow make(), which supplies the block kr_ points to.
        kr_->kh_gen_timer_free = 0xFE80;  // as the capability fill leaves it
    }
    uint32_t reg(uint32_t r) { return chip().bus().peek(r); }
    uint32_t alloc(uint32_t tsf) { return kh()->kh_alloc_generic_timer(kh(), tsf); }
};

/* ---- generic timers ------------------------------------------------------------------------------ */

TEST_F(Kr7300Timers, TsfGivesTimer7OnceAndTsf2GivesNineToFifteenStartingTsf2Once)
{
    EXPECT_EQ(alloc(KR7300_GEN_TIMER_TSF), 7u);
    EXPECT_EQ(alloc(KR7300_GEN_TIMER_TSF), KR7300_GEN_TIMER_NONE);
    EXPECT_EQ(chip().tsf2_resets(), 0u);
    log_registers();
    std::vector<uint32_t> got;
    // Eight requests meet seven free timers, so the last one gets KR7300_GEN_TIMER_NONE.
    for (int i = 0; i < 8; i++)
        got.push_back(alloc(KR7300_GEN_TIMER_TSF2));
    EXPECT_EQ(got, (std::vector<uint32_t>{9, 10, 11, 12, 13, 14, 15, KR7300_GEN_TIMER_NONE}))
        << "timer 8 is not free";
    EXPECT_EQ(chip().tsf2_resets(), 1u);
    EXPECT_EQ(chip().bus().writes_to(0x83A0), std::vector<uint32_t>{1});
    EXPECT_EQ(kr_->kh_tsf2_started, 1u);

    // A freed timer is handed out again, but TSF2 has already been started and must not be reset
    // under the timers that run on it.
    kh()->kh_free_generic_timer(kh(), 9);
    EXPECT_EQ(alloc(KR7300_GEN_TIMER_TSF2), 9u);
    EXPECT_EQ(chip().tsf2_resets(), 1u);
}

TEST_F(Kr7300Timers, Tsf2StartWaitsForTheResetAndGivesUpAfterAThousandPolls)
{
    kr7300_start_tsf2(kh());
    EXPECT_EQ(chip().tsf2_resets(), 0u) << "nothing before a TSF2 timer was taken";

    capture_prints();
    kr_->kh_tsf2_started = 1;
    chip().set_tsf2_reset_busy_polls(3);
    int64_t t0 = plat::now_us();
    kr7300_start_tsf2(kh());
    // The start waits 50 us and then 10 us for each busy poll, here 80 us in total.
    EXPECT_EQ(plat::now_us() - t0, 50 + 3 * 10);
    EXPECT_FALSE(printed("TSF2 reset failed"));

    chip().set_tsf2_reset_busy_polls(-1);
    t0 = plat::now_us();
    kr7300_start_tsf2(kh());
    EXPECT_TRUE(printed("kr7300_start_tsf2: TSF2 reset failed."));
    // After the thousandth poll there is no further wait, so 999 waits and the first 50 us make
    // 10040 us.
    EXPECT_EQ(plat::now_us() - t0, 50 + 999 * 10);
}

struct StartCase {
    const char* desc;
    uint32_t mac, timer;
    uint32_t next_reg, period_reg, mode_reg, mode_bit;
    bool tsf2_select;
};
// Timer 7 lies in the first bank, at 0x8200 + 7 * 4. Timers from 8 up count from 0 in the second
// bank: timer 10 is index 2, so 0x8180 + 8 = 0x8188, with mode bit 2.
const StartCase kStartCases[] = {
    {"timer 7 on Morvath", 0x280, 7, 0x821C, 0x823C, 0x8240, 1u << 7, true},
    {"timer 10 on Morvath", 0x280, 10, 0x8188, 0x81A8, 0x81C0, 1u << 2, true},
    {"timer 15 on MAC 0x300", 0x300, 15, 0x819C, 0x81BC, 0x81C0, 1u << 7, false},
};

TEST_F(Kr7300Timers, StartAndStopProgramTheTimersRegistersUnderTheirModeBits)
{
    for (const StartCase& c : kStartCases) {
        SCOPED_TRACE(c.desc);
        kh()->kh_mac_version = c.mac;
        // The seeds show which bits are touched: bit 7 here must be cleared for timer 7 and kept
        // for timer 10, and bit 4 of 0xB8 must survive both start and stop.
        chip().bus().poke(0x83D8, 0x80);
        chip().bus().poke(0xB8, 0x10);
        log_registers();
        kh()->kh_start_generic_timer(kh(), c.timer, 0x11223344, 5000);
        EXPECT_EQ(reg(c.next_reg), 0x11223344u);
        EXPECT_EQ(reg(c.period_reg), 5000u);
        EXPECT_EQ(reg(c.mode_reg) & c.mode_bit, c.mode_bit);
        // Each timer has two enable bits, at n and n + 16; timer 7 gives 0x00800090 together with
        // the seed.
        EXPECT_EQ(reg(0xB8), 0x10u | 1u << c.timer | 1u << (c.timer + 16));
        if (!c.tsf2_select) {
            EXPECT_TRUE(chip().bus().writes_to(0x83D8).empty());
        } else if (c.timer == 7) {
            EXPECT_EQ(reg(0x83D8), 0u) << "timer 7 runs on the TSF";
        } else {
            EXPECT_EQ(reg(0x83D8), 0x80u | 1u << c.timer);
        }

        kh()->kh_stop_generic_timer(kh(), c.timer);
        EXPECT_EQ(reg(c.mode_reg) & c.mode_bit, 0u);
        EXPECT_EQ(reg(0xB8), 0x10u);
        if (c.tsf2_select && c.timer > 7) {
            EXPECT_EQ(reg(0x83D8), 0x80u);
        }
    }
}

TEST_F(Kr7300Timers, TimersOutsideSevenToFifteenAreIgnored)
{
    log_registers();
    // The numbers lie on both sides of the range; 40 is also beyond the width of a 32-bit mask.
    for (uint32_t n : {0u, 6u, 16u, 40u}) {
        kh()->kh_start_generic_timer(kh(), n, 1, 1);
        kh()->kh_stop_generic_timer(kh(), n);
        kh()->kh_free_generic_timer(kh(), n);
    }
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(kr_->kh_gen_timer_free, 0xFE80);
}

TEST_F(Kr7300Timers, GenericTimerFiresAtItsTsf2ValueAndAgainAfterItsPeriod)
{
    kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_GENTIMER, false);
    const uint32_t n = alloc(KR7300_GEN_TIMER_TSF2);
    ASSERT_EQ(n, 9u);
    const uint32_t next = (uint32_t)chip().tsf2() + 5000;
    kh()->kh_start_generic_timer(kh(), n, next, 10000);

    uint32_t flags = 0, trigger = 0, thresh = 0;
    // The two steps end 10 us before and 10 us after the 5000 us mark, so firing too early and too
    // late are both noticed.
    plat::run_for_us(4990);
    kh()->kh_get_pending_interrupts(kh(), &flags, KR7300_INTR_LINE, 0, false);
    EXPECT_EQ(flags & HAL_INT_GENTIMER, 0u);
    plat::run_for_us(20);
    EXPECT_TRUE(kh()->kh_get_pending_interrupts(kh(), &flags, KR7300_INTR_LINE, 0, false));
    EXPECT_EQ(flags & HAL_INT_GENTIMER, HAL_INT_GENTIMER);
    kh()->kh_get_gen_timer_interrupts(kh(), &trigger, &thresh);
    EXPECT_EQ(trigger, 1u << n);
    EXPECT_EQ(chip().gen_timers().fired(n), 1u);

    // The clock is now at 15010 us after the start and the second firing was due at 15000.
    plat::run_for_us(10000);
    EXPECT_EQ(chip().gen_timers().fired(n), 2u);
    kh()->kh_stop_generic_timer(kh(), n);
    plat::run_for_us(30000);
    EXPECT_EQ(chip().gen_timers().fired(n), 2u) << "a stopped timer stays quiet";
}

/* ---- beacon timers --------------------------------------------------------------------------------- */

struct StaCase {
    const char* desc;
    uint32_t intval, dtim, sleep;
    uint32_t beacon_period, dtim_period, next_beacon;
};
// Each period is the longer of its own and the sleep time. When both come out equal, the next
// beacon is the next DTIM, 1300; otherwise it stays 1100, as with 100 and 300 in the second row.
const StaCase kStaCases[] = {
    {"sleep as long as the DTIM period: both periods 300, next beacon = next DTIM", 100, 300, 300, 300, 300, 1300},
    {"no sleep: beacons every 100", 100, 300, 0, 100, 300, 1100},
    {"sleep beyond the DTIM period", 100, 300, 500, 500, 500, 1300},
};

TEST_F(Kr7300Timers, StationTimersWakeThreeTuEarlyForTheLongerOfIntervalAndSleep)
{
    for (const StaCase& c : kStaCases) {
        SCOPED_TRACE(c.desc);
        kel_hal_beacon_state bs{};
        bs.bs_nexttbtt = 1100;
        bs.bs_nextdtim = 1300;
        bs.bs_intval = c.intval | 0xABCD0000;  // upper half not used
        bs.bs_dtimperiod = c.dtim;
        bs.bs_sleepduration = c.sleep;
        // Only eight bits fit the field at bit 8, so 0x107 is written as 0x07 and the bits around
        // it stay as they were.
        bs.bs_bmissthreshold = 0x107;
        bs.bs_tsfoor_threshold = 0x4240;
        chip().bus().poke(0x8240, 0x46);
        chip().bus().poke(0x8018, 0xFFFF00FF);
        kh()->kh_set_sta_beacon_timers(kh(), &bs);
        // The state counts in time units of 1024 us, while the registers take microseconds.
        EXPECT_EQ(reg(0x8200), 1100u * 1024);
        EXPECT_EQ(reg(0x8220), c.intval * 1024);
        EXPECT_EQ(reg(0x8224), c.intval * 1024);
        EXPECT_EQ(reg(0x8018), 0xFFFF07FFu);
        EXPECT_EQ(reg(0x8230), c.beacon_period * 1024);
        EXPECT_EQ(reg(0x8234), c.dtim_period * 1024);
        EXPECT_EQ(reg(0x8214), (1300u - 3) * 1024);
        EXPECT_EQ(reg(0x8210), (c.next_beacon - 3) * 1024);
        EXPECT_EQ(reg(0x80D4), 0xA080000u);
        EXPECT_EQ(reg(0x8240), 0x71u) << "alerts off, beacon, TIM and DTIM on; quiet kept";
        EXPECT_EQ(reg(0x813C), 0x4240u);
    }
}

TEST_F(Kr7300Timers, BeaconTimeoutFollowsAutomaticSleep)
{
    kel_hal_beacon_state bs{};
    bs.bs_intval = 100;
    bs.bs_dtimperiod = 100;
    bs.bs_nexttbtt = bs.bs_nextdtim = 10;
    kh()->kh_set_sta_beacon_timers(kh(), &bs);
    EXPECT_EQ(reg(0x80D8), 0x200000u);
    // Only this capability bit changes between the two calls, so the different timeout comes from
    // it alone.
    kh()->kh_caps.hc_word2 = 1u << 5;
    kh()->kh_set_sta_beacon_timers(kh(), &bs);
    EXPECT_EQ(reg(0x80D8), 0xA000000u);
}

TEST_F(Kr7300Timers, BeaconInitProgramsTheAlertsAheadAndResetsTheTsfBeforeEnabling)
{
    chip().set_tsf(0x123456789ull);
    log_registers();
    // The times are in eighths of a time unit, 128 us each: 800 * 128 = 102400. Bits 23 and 24 of
    // the period are flags and must not reach the period registers.
    kh()->kh_beacon_init(kh(), 800, 800 | 1u << 23 | 1u << 24, HAL_M_IBSS);
    EXPECT_EQ(reg(0x8200), 102400u);
    EXPECT_EQ(reg(0x8204), 102400u - 512);
    EXPECT_EQ(reg(0x8208), 102400u - 10240);
    for (uint32_t r : {0x8220u, 0x8224u, 0x8228u})
        EXPECT_EQ(reg(r), 102400u) << std::hex << r;
    EXPECT_NE(reg(0x30) & (1u << 11), 0u) << "ad hoc beacons";
    EXPECT_EQ(reg(0x8240) & 7, 7u);
    EXPECT_EQ(chip().tsf_resets(), 1u);
    // The next-beacon times count from a TSF of zero, so the reset through 0x8020 has to come
    // first and the enabling write to 0x8240 last.
    std::vector<uint32_t> order;
    for (const auto& w : writes())
        if (w.first == 0x8020 || w.first == 0x8240)
            order.push_back(w.first);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), 0x8020u);
    EXPECT_EQ(order.back(), 0x8240u);

    chip().bus().poke(0x30, 0);
    // Without the two flag bits the TSF must keep running, so the reset count stays at 1, and an
    // access point must not set the ad hoc bit cleared above.
    kh()->kh_beacon_init(kh(), 800, 800, HAL_M_HOSTAP);
    EXPECT_EQ(reg(0x30), 0u);
    EXPECT_EQ(chip().tsf_resets(), 1u);
}

}  // namespace
