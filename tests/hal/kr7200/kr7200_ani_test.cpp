// Adaptive noise immunity of the kr7200 family against the simulated chip:
// the commands' register fields, the poll's windows and triggers, the MIB
// interrupt, per-channel states and the access point's function mask.
#include <gtest/gtest.h>

#include <vector>

#include "hal/kel_hal_txtime.h"
#include "hal/kr7200/kr7200_ani.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using kr7200_test::Kr7200Test;

struct Notified {
    int calls = 0;
    uint16_t flag = 0;
    kr7200AniNotifyRecord rec{};
};
Notified g_notified;

void record_notify(void*, void* rec, uint16_t flag)
{
    g_notified.calls++;
    g_notified.flag = flag;
    g_notified.rec = *static_cast<kr7200AniNotifyRecord*>(rec);
}

class Kr7200AniTest : public Kr7200Test {
protected:
    void TearDown() override
    {
        kel_hal_set_ani_notify_hook(nullptr);
        Kr7200Test::TearDown();
    }

    /* An attached chip of the MAC version with noise immunity on, on the
       first of its channels, after the receive start's reset. */
    void start(uint32_t mac, uint32_t opmode = HAL_M_STA, uint16_t mhz = 2412, uint32_t flags = CHANNEL_G | CHANNEL_HT20)
    {
        config_.kc_common.kc_ani_enable = 1;
        ASSERT_NE(attach_of(mac, 1), nullptr);
        set_channels({entry(2412, CHANNEL_G | CHANNEL_HT20), entry(2437, CHANNEL_G | CHANNEL_HT20),
                      entry(5180, CHANNEL_A | CHANNEL_HT20)});
        for (auto c : {sim::Kr7200Chip::kTxFrame, sim::Kr7200Chip::kRxFrame, sim::Kr7200Chip::kCycles})
            chip().set_counter_rate(c, 0);
        chip().set_counter(sim::Kr7200Chip::kCycles, 1000);
        kh()->kh_opmode = opmode;
        tune(mhz, flags);
        g_notified = Notified{};
        kel_hal_set_ani_notify_hook(record_notify);
    }
    void tune(uint16_t mhz, uint32_t flags)
    {
        kh()->kh_curchan = find(mhz, flags);
        ASSERT_NE(kh()->kh_curchan, nullptr);
        kr7200AniReset(kh());
    }
    kr7200AniState& st() { return *kr()->kh_curani; }
    const kr7200AniStats& stats() { return kr()->kh_ani_stats; }
    uint32_t peek(uint32_t reg) { return chip().bus().peek(reg); }
    uint32_t field_of(uint32_t reg, uint32_t shift, uint32_t width) { return (peek(reg) >> shift) & ((1u << width) - 1); }

    /* Lets ms of listening pass (no frames) in which the chip counts OFDM
       and CCK errors, then polls with the beacon RSSI. */
    void listen(uint32_t ms, uint32_t ofdm, uint32_t cck, int32_t rssi = 0)
    {
        const uint32_t clock = kel_hal_get_mac_clock(kh());
        chip().set_counter(sim::Kr7200Chip::kCycles, chip().counter(sim::Kr7200Chip::kCycles) + ms * clock * 1000);
        chip().periph().add_phy_errors(ofdm, cck);
        poll(rssi);
    }
    void poll(int32_t rssi)
    {
        kel_hal_node_stats ns{};
        ns.ns_rssi[0] = rssi * 128;
        kr7200AniKrPoll(kh(), &ns, nullptr);
    }
};

/* The function mask at attach, and each command's register fields. */
TEST_F(Kr7200AniTest, CommandsWriteTheirFieldsAndTheKr7220HasNoNoiseLevel)
{
    start(0x0C);
    EXPECT_EQ(kr()->kh_ani_function_mask, 0xFFFFu);
    ASSERT_EQ(kr7200AniControl(kh(), HAL_ANI_NOISE_IMMUNITY_LEVEL, 1, 0), 1u);
    EXPECT_EQ(field_of(0x9850, 20, 8), (uint32_t)kr()->kh_ni_total_desired[1] & 0xFF);
    EXPECT_EQ(field_of(0x985C, 7, 8), (uint32_t)kr()->kh_ni_coarse_low[1] & 0xFF);
    EXPECT_EQ(field_of(0x985C, 15, 7), (uint32_t)kr()->kh_ni_coarse_high[1] & 0x7F);
    EXPECT_EQ(field_of(0x9858, 18, 8), (uint32_t)kr()->kh_ni_firpwr[1] & 0xFF);
    EXPECT_EQ(stats().ast_ani_nidown, 1u) << "4 -> 1";
    EXPECT_EQ(g_notified.calls, 1);
    EXPECT_EQ(g_notified.rec.noise_level, 1);
    EXPECT_EQ(g_notified.rec.ani_enabled, 1);

    ASSERT_EQ(kr7200AniControl(kh(), HAL_ANI_OFDM_WEAK_SIGNAL_DETECTION, 0, 0), 1u);
    EXPECT_EQ(field_of(0x986C, 14, 7), 127u);
    EXPECT_EQ(field_of(0x9868, 0, 5), 31u);
    EXPECT_EQ(field_of(0x99C0, 7, 7), 127u);
    EXPECT_EQ(field_of(0x99C0, 0, 7), 127u);
    EXPECT_EQ(field_of(0x99C0, 14, 7), 127u);
    EXPECT_EQ(field_of(0x99C0, 21, 7), 127u);
    EXPECT_EQ(peek(0x986C) & 1, 0u);
    ASSERT_EQ(kr7200AniControl(kh(), HAL_ANI_OFDM_WEAK_SIGNAL_DETECTION, 1, 0), 1u);
    EXPECT_EQ(field_of(0x986C, 14, 7), 50u);
    EXPECT_EQ(field_of(0x986C, 21, 7), 40u);
    EXPECT_EQ(field_of(0x9868, 17, 7), 77u);
    EXPECT_EQ(field_of(0x9868, 24, 7), 64u);
    EXPECT_EQ(field_of(0x9868, 0, 5), 16u);
    EXPECT_EQ(field_of(0x986C, 8, 6), 48u);
    EXPECT_EQ(field_of(0x99C0, 0, 7), 77u);
    EXPECT_EQ(field_of(0x99C0, 7, 7), 64u);
    EXPECT_EQ(field_of(0x99C0, 14, 7), 50u);
    EXPECT_EQ(field_of(0x99C0, 21, 7), 40u);
    EXPECT_EQ(peek(0x986C) & 1, 1u);
    EXPECT_EQ(stats().ast_ani_ofdmoff, 1u);
    EXPECT_EQ(stats().ast_ani_ofdmon, 1u);

    ASSERT_EQ(kr7200AniControl(kh(), HAL_ANI_CCK_WEAK_SIGNAL_THR, 1, 0), 1u);
    EXPECT_EQ(field_of(0xA208, 0, 6), 6u);
    ASSERT_EQ(kr7200AniControl(kh(), HAL_ANI_FIRSTEP_LEVEL, 2, 0), 1u);
    EXPECT_EQ(field_of(0x9858, 12, 6), 8u);
    ASSERT_EQ(kr7200AniControl(kh(), HAL_ANI_SPUR_IMMUNITY_LEVEL, 3, 0), 1u);
    EXPECT_EQ(field_of(0x9924, 1, 7), 8u);

    log_registers();
    const int before = g_notified.calls;
    EXPECT_EQ(kr7200AniControl(kh(), HAL_ANI_NOISE_IMMUNITY_LEVEL, 5, 0), 0u);
    EXPECT_EQ(kr7200AniControl(kh(), HAL_ANI_FIRSTEP_LEVEL, 3, 0), 0u);
    EXPECT_EQ(kr7200AniControl(kh(), HAL_ANI_SPUR_IMMUNITY_LEVEL, 8, 0), 0u);
    EXPECT_EQ(kr7200AniControl(kh(), 0x40, 0, 0), 0u);
    EXPECT_TRUE(writes().empty()) << "refused commands write nothing";
    EXPECT_EQ(g_notified.calls, before) << "and notify nothing";

    start(0x80);
    EXPECT_EQ(kr()->kh_ani_function_mask, 0xFFFDu);
    EXPECT_EQ(kr7200AniControl(kh(), HAL_ANI_NOISE_IMMUNITY_LEVEL, 1, 0), 0u) << "masked on a kr7220";
}

/* 150 ms windows: the OFDM limit is 75 errors, the CCK limit 30. On a
   kr7220 the OFDM trigger cannot raise the noise level and raises the spur
   level; the CCK trigger with a beacon above the low threshold raises the
   first step. */
TEST_F(Kr7200AniTest, PollTriggersOnErrorRatesOverTheListenTime)
{
    struct Case {
        const char* desc;
        uint32_t ofdm, cck;
        bool ofdm_trigger, cck_trigger;
    };
    const Case cases[] = {
        {"100 OFDM errors", 100, 0, true, false},
        {"76 OFDM errors", 76, 0, true, false},
        {"75 OFDM errors", 75, 0, false, false},
        {"50 OFDM and 30 CCK", 50, 30, false, false},
        {"31 CCK errors", 0, 31, false, true},
        {"both over: OFDM first", 100, 100, true, false},
    };
    for (const Case& c : cases) {
        start(0x80);
        st().noiseImmunityLevel = 2;
        ASSERT_EQ(kr7200AniControl(kh(), HAL_ANI_SPUR_IMMUNITY_LEVEL, 3, 0), 1u);
        listen(0, 0, 0);  // the first poll only takes the counters' start
        const kr7200AniStats before = stats();
        listen(150, c.ofdm, c.cck, 20);
        EXPECT_EQ(stats().ast_ani_niup, before.ast_ani_niup) << c.desc << ": the noise level is masked";
        EXPECT_EQ(st().noiseImmunityLevel, 2) << c.desc;
        EXPECT_EQ(st().spurImmunityLevel, c.ofdm_trigger ? 4 : 3) << c.desc;
        EXPECT_EQ(st().firstepLevel, c.cck_trigger ? 1 : 0) << c.desc;
        if (c.ofdm_trigger || c.cck_trigger) {
            EXPECT_EQ(st().listenTime, 0u) << c.desc << ": a decision restarts the window";
            EXPECT_EQ(st().ofdmPhyErrCount, 0u) << c.desc;
            EXPECT_EQ(peek(0x812C), 0xBFFE0Cu) << c.desc;
        } else {
            EXPECT_EQ(st().listenTime, 150u) << c.desc << ": the window keeps growing";
            EXPECT_EQ(st().ofdmPhyErrCount, c.ofdm) << c.desc;
        }
        EXPECT_EQ(stats().ast_ani_ofdmerrs - before.ast_ani_ofdmerrs, c.ofdm) << c.desc;
    }
}

/* With noise and spur immunity at their tops, the OFDM trigger follows the
   beacon: above 40 weak-signal detection goes off (and the spur level to
   0), above 7 it stays on and the first step rises, at 7 and below (2 GHz)
   detection goes off and the first step stays. */
TEST_F(Kr7200AniTest, TheOfdmTriggerFollowsTheBeaconAtEachThreshold)
{
    struct Case {
        int32_t rssi;
        bool weak_off;
        int spur, firstep;
    } cases[] = {{41, true, 0, 0}, {40, false, 7, 1}, {8, false, 7, 1}, {7, true, 7, 0}};
    for (const Case& c : cases) {
        start(0x0C);
        ASSERT_EQ(kr7200AniControl(kh(), HAL_ANI_NOISE_IMMUNITY_LEVEL, 4, 0), 1u);
        ASSERT_EQ(kr7200AniControl(kh(), HAL_ANI_SPUR_IMMUNITY_LEVEL, 7, 0), 1u);
        listen(0, 0, 0);
        listen(150, 100, 0, c.rssi);
        EXPECT_EQ(st().ofdmWeakSigDetectOff != 0, c.weak_off) << c.rssi;
        EXPECT_EQ(st().spurImmunityLevel, c.spur) << c.rssi;
        EXPECT_EQ(st().firstepLevel, c.firstep) << c.rssi;
    }
}

/* The CCK trigger with noise immunity at its top: a beacon above 7 raises
   the first step, one at 7 takes it back to 0. */
TEST_F(Kr7200AniTest, TheCckTriggerFollowsTheBeaconAtTheLowThreshold)
{
    for (int32_t rssi : {8, 7}) {
        start(0x0C);
        ASSERT_EQ(kr7200AniControl(kh(), HAL_ANI_NOISE_IMMUNITY_LEVEL, 4, 0), 1u);
        ASSERT_EQ(kr7200AniControl(kh(), HAL_ANI_FIRSTEP_LEVEL, 1, 0), 1u);
        listen(0, 0, 0);
        listen(150, 0, 31, rssi);
        EXPECT_EQ(st().firstepLevel, rssi == 8 ? 2 : 0) << rssi;
    }
    // On 5 GHz a weak beacon leaves the first step where it is.
    start(0x0C, HAL_M_STA, 5180, CHANNEL_A | CHANNEL_HT20);
    ASSERT_EQ(kr7200AniControl(kh(), HAL_ANI_NOISE_IMMUNITY_LEVEL, 4, 0), 1u);
    ASSERT_EQ(kr7200AniControl(kh(), HAL_ANI_FIRSTEP_LEVEL, 1, 0), 1u);
    listen(0, 0, 0);
    listen(150, 0, 31, 7);
    EXPECT_EQ(st().firstepLevel, 1);
}

/* Over five periods with few errors immunity drops one step; a window
   of exactly one period decides nothing. */
TEST_F(Kr7200AniTest, QuietAirLowersImmunityAfterFivePeriods)
{
    start(0x0C);
    listen(0, 0, 0);
    listen(100, 500, 500);
    EXPECT_EQ(st().listenTime, 100u) << "not more than one period: no decision";
    EXPECT_EQ(st().spurImmunityLevel, 7);
    start(0x0C);
    listen(0, 0, 0);
    listen(501, 100, 50);  // limits 100 and 50
    EXPECT_EQ(st().spurImmunityLevel, 6) << "first step already 0: the spur level drops";
    EXPECT_EQ(st().noiseImmunityLevel, 4);
    EXPECT_EQ(st().listenTime, 0u);
    listen(501, 101, 0);
    EXPECT_EQ(st().spurImmunityLevel, 6) << "one error too many: restart only";
    EXPECT_EQ(st().listenTime, 0u);
    listen(1000, 201, 100);  // limits 200 and 100 over a whole second
    EXPECT_EQ(st().spurImmunityLevel, 6) << "one OFDM error over";
    listen(1000, 200, 101);
    EXPECT_EQ(st().spurImmunityLevel, 6) << "one CCK error over";
    listen(1000, 200, 100);
    EXPECT_EQ(st().spurImmunityLevel, 5);
}

/* The poll's error counters: a counter below its base (cleared behind
   noise immunity's back) is re-armed with no decision; a negative listen
   time restarts. */
TEST_F(Kr7200AniTest, CounterBelowItsBaseAndNegativeListenTime)
{
    start(0x80);
    listen(0, 0, 0);
    chip().set_counter(sim::Kr7200Chip::kCycles,
                       chip().counter(sim::Kr7200Chip::kCycles) + 150 * kel_hal_get_mac_clock(kh()) * 1000);
    chip().bus().poke(0x812C, 5);
    chip().bus().poke(0x8134, st().cckPhyErrBase + 100);
    log_registers();
    poll(20);
    EXPECT_EQ(peek(0x812C), 0xBFFE0Cu) << "re-armed with its base";
    EXPECT_EQ(writes_to(0x8130), std::vector<uint32_t>{0x20000});
    EXPECT_FALSE(wrote(0x8134)) << "the CCK counter was not below its base";
    EXPECT_EQ(st().firstepLevel, 0) << "no decision in that poll";
    EXPECT_EQ(st().listenTime, 150u);

    const kr7200AniStats before = stats();
    chip().set_counter(sim::Kr7200Chip::kRxFrame, chip().counter(sim::Kr7200Chip::kRxFrame) + 1000000);
    chip().bus().poke(0x812C, st().ofdmPhyErrBase + 400);
    poll(20);
    EXPECT_EQ(stats().ast_ani_lneg, before.ast_ani_lneg + 1);
    EXPECT_EQ(st().listenTime, 0u) << "restarted";
    EXPECT_EQ(peek(0x812C), 0xBFFE0Cu);
    EXPECT_EQ(st().spurImmunityLevel, 7);
    EXPECT_EQ(st().firstepLevel, 0) << "without a decision";

    /* A cycle counter that went back counts a restart of the listen time. */
    chip().set_counter(sim::Kr7200Chip::kCycles, 10);
    poll(20);
    EXPECT_EQ(stats().ast_ani_lzero, before.ast_ani_lzero + 1);
}

/* The chip's counters raise the MIB cause once one reaches 0xC00000; its
   handler acts only on a saturated counter, triggers with the notify flag
   set and re-arms the counters. */
TEST_F(Kr7200AniTest, MibInterruptRunsTheOfdmTriggerWithTheNotifyFlag)
{
    start(0x80);
    ASSERT_EQ(kr7200AniControl(kh(), HAL_ANI_SPUR_IMMUNITY_LEVEL, 3, 0), 1u);
    ASSERT_EQ(peek(0x812C), 0xBFFE0Cu);
    chip().periph().add_phy_errors(499, 199);
    EXPECT_EQ(chip().dma().isr() & 0x1000, 0u) << "0xBFFFFF and 0xBFFFFF: no MIB cause yet";
    chip().bus().poke(0x8258, 0);
    kel_hal_node_stats ns{};
    log_registers();
    kr7200ProcessMibIntr(kh(), &ns);
    EXPECT_EQ(writes_to(0x8124), std::vector<uint32_t>{0});
    EXPECT_EQ(writes_to(0x8128), std::vector<uint32_t>{0});
    EXPECT_EQ(writes_to(0x8258), std::vector<uint32_t>{1}) << "re-armed when bit 1 was clear";
    EXPECT_EQ(st().spurImmunityLevel, 3) << "no counter saturated: nothing decided";

    g_notified = Notified{};
    chip().periph().add_phy_errors(2, 0);
    ASSERT_EQ(peek(0x812C), 0xC00001u);
    EXPECT_EQ(chip().dma().isr() & 0x1000, 0x1000u) << "the MIB cause";
    chip().bus().poke(0x8258, 2);
    log_registers();
    kr7200ProcessMibIntr(kh(), &ns);
    EXPECT_FALSE(wrote(0x8258));
    EXPECT_EQ(st().spurImmunityLevel, 4) << "501 errors > 500";
    EXPECT_EQ(g_notified.calls, 1);
    EXPECT_EQ(g_notified.flag, 1);
    EXPECT_EQ(g_notified.rec.ofdm_errors, 501u);
    EXPECT_EQ(g_notified.rec.spur_level, 4);
    EXPECT_EQ(peek(0x812C), 0xBFFE0Cu) << "restarted";
    EXPECT_EQ(st().ofdmPhyErrCount, 0u);

    /* A CCK counter reaching 0xC00000 raises the cause as well. */
    chip().bus().mmio_write32(0x0080, 0x1000);
    EXPECT_EQ(chip().dma().isr() & 0x1000, 0u) << "written back";
    chip().periph().add_phy_errors(0, 200);
    EXPECT_EQ(peek(0x8134), 0xC00000u);
    EXPECT_EQ(chip().dma().isr() & 0x1000, 0x1000u);
}

/* An access point: on 5 GHz every command is masked, so the reset leaves
   the immunity registers alone; on 2 GHz only first step and spur level
   remain and go to their minimum. The mask outlives the mode. */
TEST_F(Kr7200AniTest, AccessPointMasksCommandsByBand)
{
    config_.kc_common.kc_ani_ofdm_trig_high = 800;
    start(0x0C, HAL_M_HOSTAP, 5180, CHANNEL_A | CHANNEL_HT20);
    EXPECT_EQ(kr()->kh_ani_function_mask, 0u);
    EXPECT_EQ(st().ofdmTrigHigh, 800u) << "the configured trigger";
    EXPECT_EQ(st().cckTrigHigh, 200u) << "one left at 0 keeps its default";
    EXPECT_EQ(peek(0x812C), 0xC00000u - 800);
    EXPECT_NE(peek(0x803C) & 0x100, 0u) << "PHY errors reported to software";
    log_registers();
    for (uint32_t cmd : {1u, 2u, 4u, 8u, 16u, 32u})
        EXPECT_EQ(kr7200AniControl(kh(), cmd, 0, 0), 0u) << cmd;
    tune(5180, CHANNEL_A | CHANNEL_HT20);
    for (uint32_t reg : {0x9850u, 0x9858u, 0x985Cu, 0x9868u, 0x986Cu, 0x99C0u, 0xA208u, 0x9924u})
        EXPECT_FALSE(wrote(reg)) << std::hex << reg;

    start(0x0C, HAL_M_HOSTAP);
    EXPECT_EQ(kr()->kh_ani_function_mask, 0x30u);
    EXPECT_EQ(st().spurImmunityLevel, 0);
    EXPECT_EQ(field_of(0x9924, 1, 7), 2u);
    EXPECT_EQ(st().noiseImmunityLevel, 4) << "masked: left as it was";
    kh()->kh_opmode = HAL_M_STA;
    tune(2437, CHANNEL_G | CHANNEL_HT20);
    EXPECT_EQ(kr()->kh_ani_function_mask, 0x30u) << "until the next attach";
}

/* Station: a channel visited again has its levels back before the first
   poll; HT20 and HT40 on one frequency share a state. */
TEST_F(Kr7200AniTest, RevisitedChannelGetsItsLevelsBack)
{
    start(0x80);
    ASSERT_EQ(kr7200AniControl(kh(), HAL_ANI_SPUR_IMMUNITY_LEVEL, 5, 0), 1u);
    ASSERT_EQ(kr7200AniControl(kh(), HAL_ANI_FIRSTEP_LEVEL, 2, 0), 1u);
    kr7200AniState* first = kr()->kh_curani;
    tune(2437, CHANNEL_G | CHANNEL_HT20);
    EXPECT_NE(kr()->kh_curani, first);
    EXPECT_EQ(field_of(0x9924, 1, 7), 16u) << "a new channel: spur level 7";
    EXPECT_EQ(field_of(0x9858, 12, 6), 8u) << "first step 0 is not re-applied";
    ASSERT_EQ(kr7200AniControl(kh(), HAL_ANI_FIRSTEP_LEVEL, 0, 0), 1u);
    kh()->kh_channels[0].channel_flags = CHANNEL_G | CHANNEL_HT40PLUS;
    tune(2412, CHANNEL_G | CHANNEL_HT40PLUS);
    EXPECT_EQ(kr()->kh_curani, first);
    EXPECT_EQ(field_of(0x9924, 1, 7), 12u);
    EXPECT_EQ(field_of(0x9858, 12, 6), 8u);
}

TEST_F(Kr7200AniTest, The256thFrequencySharesStateZero)
{
    start(0x80);
    kr7200AniState* states = kr()->kh_ani_states;
    const uint16_t first = states[0].channel;
    for (uint16_t i = 1; i < 255; i++) {
        kel_hal_chan_entry e = entry((uint16_t)(4900 + i), CHANNEL_A);
        ASSERT_EQ(kr7200GetAniChannelIndex(kh(), &e), i);
    }
    kel_hal_chan_entry again = entry(4900 + 17, CHANNEL_A);
    EXPECT_EQ(kr7200GetAniChannelIndex(kh(), &again), 17u);
    kel_hal_chan_entry extra = entry(6000, CHANNEL_A);
    EXPECT_EQ(kr7200GetAniChannelIndex(kh(), &extra), 0u);
    EXPECT_EQ(states[0].channel, first) << "state 0 keeps its channel";
}

/* A poll before any reset chose a state, or with noise immunity off,
   decides nothing and does not touch a state. */
TEST_F(Kr7200AniTest, NothingRunsWithoutAStateOrSwitchedOff)
{
    config_.kc_common.kc_ani_enable = 0;
    ASSERT_NE(attach_of(0x80, 1), nullptr);
    EXPECT_EQ(kr()->kh_ani_enable, 0u);
    kel_hal_node_stats ns{};
    kr7200AniKrPoll(kh(), &ns, nullptr);
    chip().bus().poke(0x812C, 0xC00001);
    kr7200ProcessMibIntr(kh(), &ns);
    set_channels({entry(2412, CHANNEL_G | CHANNEL_HT20)});
    kh()->kh_curchan = &kh()->kh_channels[0];
    kr7200AniReset(kh());
    EXPECT_EQ(kr()->kh_curani, nullptr);
    EXPECT_EQ(kr()->kh_ani_stats.ast_ani_ofdmerrs, 0u);
}

}  // namespace
