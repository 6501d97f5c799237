// kr7100 adaptive noise immunity on the simulated kr7100: attach and its
// counters, channel states, the knobs and their registers, the poll's
// windows, the MIB interrupt and the reset.
#include <gtest/gtest.h>

#include <string>

#include "hal/kr7100/kr7100_ani.h"
#include "tests/hal/kr7100/kr7100_fixture.h"

namespace {

using kr7100_test::Kr7100Test;

// Each counter starts its trigger's distance below 0xC00000, the value at which bits 22 and 23 are
// both set. The OFDM base is 0xBFFE0C, so 500 errors bring the counter exactly to 0xC00000; the
// CCK one needs 200 from 0xBFFF38.
constexpr uint32_t BASE_OFDM = 0xC00000 - 500, BASE_CCK = 0xC00000 - 200;

// Takes width bits of v from bit first up, without sign extension, so negative settings are
// compared as masked two's complement. The width must stay under 32, or the shift that builds the
// mask is undefined.
uint32_t field(uint32_t v, uint32_t first, uint32_t width) { return (v >> first) & ((1u << width) - 1); }

// Tests call start() first, then move simulated time with listen() and let the driver judge it
// with poll(). The register pokes stand for what the hardware would have counted in between.
class Kr7100AniTest : public Kr7100Test {
protected:
    /* An attached chip with noise immunity on, in station mode, on 2412 MHz. */
    void start(uint32_t mac = 10, uint32_t rev = 5, uint8_t radio = 0x62)
    {
        config_.kc_common.kc_ani_enable = 1;
        make_chip(chip_of(mac, rev, radio));
        ASSERT_NE(attach(), nullptr);
        // Cleared here and not just at construction, because a test may call start() twice with
        // different chips.
        chan_ = kel_hal_chan_entry{};
        chan_.channel = 2412;
        chan_.channel_flags = CHANNEL_G;
        kh()->kh_curchan = &chan_;
        kh()->kh_opmode = HAL_M_STA;
        // Seeds the cycle counter with one millisecond in the unit listen() uses, 44000 cycles per
        // ms.
        chip().bus().poke(0x80F8, 44000);
        // This reset must leave a current state selected: st() returns that pointer, and the tests
        // dereference it without a check.
        kr7100AniReset(kh(), true);
        ASSERT_NE(st(), nullptr);
    }
    kel_hal_ani_state* st() { return k()->kh_aniCurState; }
    const kel_hal_ani_stats& stats() { return k()->kh_aniStats; }
    /* Cycle counters moved on by ms of pure listening. */
    void listen(uint32_t ms)
    {
        // Only this one counter advances, so none of the added time looks busy. listen(450) adds
        // 19,800,000 cycles.
        chip().bus().poke(0x80F8, chip().bus().peek(0x80F8) + ms * 44000);
    }
    void poll(int32_t rssi = 0)
    {
        kel_hal_node_stats ns{};
        // The RSSI is handed over in units of 1/128, the same scale as avg_beacon_rssi.
        ns.ns_rssi[0] = rssi * 128;
        kh()->kh_ani_kr_poll(kh(), &ns, nullptr);
    }
    void TearDown() override
    {
        // kh_curchan was lent the address of a fixture member, so it is taken back before the base
        // class tears down. k() is null when nothing is attached.
        if (k())
            kh()->kh_curchan = nullptr;
        Kr7100Test::TearDown();
    }
    kel_hal_chan_entry chan_{};
};

TEST_F(Kr7100AniTest, HardwareCountersByChipAndTheirBases)
{
    // The revision matters as well as the MAC: 5.6 has no hardware counters, 5.9 has them.
    struct Case {
        uint32_t mac, rev;
        uint8_t radio;
        bool counters;
    } cases[] = {{5, 6, 0x36, false}, {5, 9, 0x36, true}, {7, 3, 0x51, true}, {10, 5, 0x62, true}, {14, 0, 0xA2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mac) + "." + std::to_string(c.rev));
        config_.kc_common.kc_ani_enable = 1;
        make_chip(chip_of(c.mac, c.rev, c.radio));
        ASSERT_NE(attach(), nullptr);
        EXPECT_EQ(k()->kh_hasPhyCounters != 0, c.counters);
        EXPECT_EQ(k()->kh_aniFlags & 1, 1u);
        EXPECT_EQ(k()->kh_aniPeriod, 100u);
        EXPECT_EQ(chip().bus().peek(0x812C), c.counters ? BASE_OFDM : 0u);
        EXPECT_EQ(chip().bus().peek(0x8134), c.counters ? BASE_CCK : 0u);
        // The last of the 64 states is checked to show that attach gives the base to the whole
        // table and not just to the state in use.
        EXPECT_EQ(k()->kh_aniStates[63].ofdm_base, c.counters ? BASE_OFDM : 0u);
        EXPECT_EQ(chip().bus().peek(0x8130), c.counters ? 0x20000u : 0u);
        log_registers();
        detach();
        // The log was started after attach, so the bases written there don't count. What remains
        // is detach's single write of 0, or no write on a chip without counters.
        EXPECT_EQ(writes_to(0x812C), c.counters ? std::vector<uint32_t>{0} : std::vector<uint32_t>{});
    }
}

TEST_F(Kr7100AniTest, SixtyFifthChannelTakesStateZero)
{
    start();
    capture_prints();
    kel_hal_chan_entry e{};
    // start() gave state 0 to 2412 MHz, so the 63 new frequencies 4905 to 5215 take states 1 to 63
    // in order and fill the table.
    for (uint32_t i = 1; i < 64; i++) {
        e.channel = (uint16_t)(4900 + 5 * i);
        EXPECT_EQ(kr7100AniFindChannelState(kh(), &e), i);
    }
    e.channel = 2412;
    e.channel_flags = CHANNEL_B;
    EXPECT_EQ(kr7100AniFindChannelState(kh(), &e), 0u) << "frequency alone decides";
    // The 65th frequency finds no free entry and shares state 0 with 2412. A normal hit on 2412
    // returns 0 too, so the message is what marks this case.
    e.channel = 5900;
    EXPECT_EQ(kr7100AniFindChannelState(kh(), &e), 0u);
    EXPECT_TRUE(printed("No more channel states left. Using channel 0"));
}

TEST_F(Kr7100AniTest, ResetWithoutRestoreProgramsTheMostImmuneLevels)
{
    start();
    log_registers();
    kr7100AniReset(kh(), false);
    // 4, 7 and 2 are the top noise, spur and first-step levels: the control call refuses 5, 8 and
    // 3.
    EXPECT_EQ(st()->noise_level, 4);
    EXPECT_EQ(st()->spur_level, 7);
    EXPECT_EQ(st()->ofdm_weak_off, 0);
    EXPECT_EQ(st()->cck_weak_thresh, 1);
    EXPECT_EQ(st()->firstep_level, 2);
    const auto r = [this](uint32_t reg) { return chip().bus().peek(reg); };
    // A level reaches the register through its table as a signed value cut to the field: -62 in 8
    // bits reads as 194, -12 in 7 bits as 116.
    EXPECT_EQ(field(r(0x9850), 20, 8), (uint32_t)(uint8_t)-62);
    EXPECT_EQ(field(r(0x985C), 15, 7), (uint32_t)(-12 & 0x7F));
    EXPECT_EQ(field(r(0x985C), 7, 8), (uint32_t)(uint8_t)-70);
    EXPECT_EQ(field(r(0x9858), 18, 8), (uint32_t)(uint8_t)-80);
    EXPECT_EQ(field(r(0x9924), 1, 7), 16u);
    EXPECT_EQ(field(r(0x986C), 0, 1), 1u);
    EXPECT_EQ(field(r(0x986C), 14, 7), 50u);
    EXPECT_EQ(field(r(0x9868), 0, 5), 16u);
    EXPECT_EQ(field(r(0xA208), 0, 6), 6u);
    EXPECT_EQ(field(r(0x9858), 12, 6), 8u);
    EXPECT_EQ(r(0x812C), BASE_OFDM) << "restarted";
    EXPECT_EQ(r(0x810C) & 0x02020000, 0u) << "hardware counters: no PHY error frames";

    /* Without hardware counters the receive path counts: PHY error frames pass. */
    start(5, 6, 0x36);
    // MAC 5 rev 6 is the chip without counters, so the same reset must now set the two filter bits
    // that were clear above.
    kr7100AniReset(kh(), false);
    EXPECT_EQ(chip().bus().peek(0x810C) & 0x02020000, 0x02020000u);
}

TEST_F(Kr7100AniTest, ControlRangesAndCounting)
{
    start();
    capture_prints();
    const uint32_t before = chip().bus().peek(0x9850);
    // The noise table has five entries, so 4 is the highest level and 5 is refused before the
    // register is touched. The message prints the level against the table size.
    EXPECT_FALSE(kr7100AniControl(kh(), HAL_ANI_NOISE_LEVEL, 5));
    EXPECT_TRUE(printed("level out of range (5 > 5)"));
    EXPECT_EQ(chip().bus().peek(0x9850), before);
    EXPECT_FALSE(kr7100AniControl(kh(), HAL_ANI_FIRSTEP_LEVEL, 3));
    EXPECT_FALSE(kr7100AniControl(kh(), HAL_ANI_SPUR_IMMUNITY_LEVEL, 8));
    EXPECT_FALSE(kr7100AniControl(kh(), 64, 0));
    EXPECT_TRUE(printed("invalid cmd 64"));
    EXPECT_TRUE(kr7100AniControl(kh(), HAL_ANI_NOP, 0));

    // Taken as a baseline because the resets in start() may already have counted changes.
    const uint32_t on = stats().ofdm_weak_on, off = stats().ofdm_weak_off;
    EXPECT_TRUE(kr7100AniControl(kh(), HAL_ANI_OFDM_WEAK_SIGNAL, 1));
    EXPECT_EQ(stats().ofdm_weak_on, on) << "already on: not counted";
    EXPECT_TRUE(kr7100AniControl(kh(), HAL_ANI_OFDM_WEAK_SIGNAL, 0));
    EXPECT_EQ(stats().ofdm_weak_off, off + 1);
    // With weak-signal detection off, this threshold goes to 127, the field's maximum; with it on,
    // the reset test reads 50.
    EXPECT_EQ(field(chip().bus().peek(0x986C), 14, 7), 127u);
    const uint32_t raised = stats().noise_raised;
    // The statistics count changes, not steps: 0 to 3 adds one to raised, and 3 to 1 adds one to
    // lowered.
    EXPECT_TRUE(kr7100AniControl(kh(), HAL_ANI_NOISE_LEVEL, 3));
    EXPECT_TRUE(kr7100AniControl(kh(), HAL_ANI_NOISE_LEVEL, 1));
    EXPECT_EQ(stats().noise_raised, raised + 1);
    EXPECT_EQ(stats().noise_lowered, 1u);
}

TEST_F(Kr7100AniTest, PollWindowsHighTriggersThenLowAndRestart)
{
    start();
    poll();   // first listen time unknown: restart
    EXPECT_EQ(stats().listen_failures, 1u);
    // The rows build on each other. The limit scales the trigger of 500 by listen time: 500 x 450
    // / 1000 = 225, so 300 errors raise the noise level and 200 don't. Time adds up until a
    // restart, hence 100 + 350 = 450 and later 450 + 51 = 501.
    struct Case {
        const char* desc;
        uint32_t ms;
        uint32_t ofdm_errors;
        uint8_t noise, spur;
        bool restarted;
    } cases[] = {
        {"100 ms: keep accumulating", 100, 400, 0, 2, false},
        {"450 ms, 300 errors over 225: raise", 350, 300, 1, 2, true},
        {"450 ms, 200 errors: nothing yet", 450, 200, 1, 2, false},
        {"501 ms, few errors: lower", 51, 10, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        // Sets the total since the last restart, not an increment, because the driver takes the
        // base off the raw counter.
        chip().bus().poke(0x812C, st()->ofdm_base + c.ofdm_errors);
        listen(c.ms);
        log_registers();
        poll();
        EXPECT_EQ(st()->noise_level, c.noise);
        EXPECT_EQ(st()->spur_level, c.spur);
        // A restart shows as a rewrite of the OFDM counter; a window that goes on leaves the
        // register alone.
        EXPECT_EQ(!writes_to(0x812C).empty(), c.restarted);
        if (c.restarted) {
            EXPECT_EQ(st()->listen_time, 0u);
        }
    }
}

TEST_F(Kr7100AniTest, CounterUnderItsBaseIsRewrittenWithoutADecision)
{
    start();
    capture_prints();
    poll();
    listen(450);
    chip().bus().poke(0x812C, 5);
    // 1000 CCK errors in 450 ms are far over 200 x 0.45 = 90, so a decision taken in spite of the
    // bad OFDM counter would show.
    chip().bus().poke(0x8134, BASE_CCK + 1000);
    log_registers();
    poll();
    EXPECT_EQ(writes_to(0x812C), std::vector<uint32_t>{BASE_OFDM});
    EXPECT_EQ(writes_to(0x8130), std::vector<uint32_t>{0x20000});
    EXPECT_TRUE(writes_to(0x8134).empty());
    EXPECT_TRUE(printed("phyCnt1 0x5, resetting counter value to 0xbffe0c"));
    EXPECT_EQ(st()->noise_level, 0) << "no decision";
    EXPECT_EQ(st()->listen_time, 0u) << "the window not taken";
}

TEST_F(Kr7100AniTest, AccessPointStopsAfterTheSpurLevel)
{
    start();
    kh()->kh_opmode = HAL_M_HOSTAP;
    // With noise already at its top level the raise has to look at the later knobs, where the
    // operating mode matters.
    kr7100AniControl(kh(), HAL_ANI_NOISE_LEVEL, 4);
    st()->avg_beacon_rssi = 60 * 128;
    // A copy by value, so the comparisons below see the state as it was before the call.
    const kel_hal_ani_state before = *st();
    kr7100AniRaiseOnOfdmErrors(kh());
    EXPECT_EQ(st()->ofdm_weak_off, before.ofdm_weak_off);
    EXPECT_EQ(st()->firstep_level, before.firstep_level);
    EXPECT_EQ(st()->spur_level, before.spur_level);
    // Nothing but the mode changes between the two calls, so the different outcome comes from it
    // alone.
    kh()->kh_opmode = HAL_M_STA;
    kr7100AniRaiseOnOfdmErrors(kh());
    EXPECT_EQ(st()->ofdm_weak_off, 1) << "station, strong beacons: weak-signal detection off";
    EXPECT_EQ(st()->spur_level, 0);
}

TEST_F(Kr7100AniTest, TriggerTooHighForTheCountersGivesBaseZero)
{
    start();
    capture_prints();
    // One more than 0xC00000: the subtraction would wrap to 0xFFFFFFFF, so the base is held at 0.
    // The CCK base is worked out separately and stays.
    st()->ofdm_trig_high = 0xC00001;
    kr7100AniRestart(kh());
    EXPECT_EQ(st()->ofdm_base, 0u);
    EXPECT_EQ(chip().bus().peek(0x812C), 0u);
    EXPECT_EQ(st()->cck_base, BASE_CCK);
    EXPECT_TRUE(printed("OFDM Trigger is too high for hw counters"));
}

TEST_F(Kr7100AniTest, MibInterruptAtBits22And23Raises)
{
    start();
    // 0xBFFE0C + 400 = 0xBFFF9C, still short of 0xC00000, so the interrupt bit stays clear.
    chip().add_phy_errors(400, 0);
    EXPECT_EQ(chip().isr() & 0x1000, 0u);
    kh()->kh_process_mib_intr(kh(), nullptr);
    EXPECT_EQ(st()->noise_level, 0) << "counters not at 0xC00000: nothing";
    chip().add_phy_errors(101, 0);
    EXPECT_EQ(chip().isr() & 0x1000, 0x1000u);
    kel_hal_node_stats ns{};
    ns.ns_count = 9;
    kh()->kh_process_mib_intr(kh(), &ns);
    EXPECT_EQ(st()->noise_level, 1);
    // 400 + 101 errors: the earlier call, which took no decision, neither loses its errors nor
    // counts them twice.
    EXPECT_EQ(stats().ofdm_phy_errors, 501u);
    EXPECT_EQ(stats().last_node_stats.ns_count, 9u);
    EXPECT_EQ(chip().bus().peek(0x812C), BASE_OFDM) << "restarted";
}

}  // namespace
