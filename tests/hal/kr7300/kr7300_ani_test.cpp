// kr7300 adaptive noise immunity on the simulated chip: PHY error counters
// and cycle counters running on the virtual clock, polled once a second as
// the device layer does; levels, their baseband registers, the per-channel
// records and the commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hal/kel_hal_txtime.h"
#include "hal/kr7300/kr7300_ani.h"
#include "hal/kr7300/kr7300_recv.h"
#include "sim/kr7300/kr7300_chip.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;
using sim::Kr7300Chip;

// These are the base values that levels are added to. All four differ, so an offset applied to the
// wrong register's base shows up in the checks.
constexpr uint32_t kIniFirstep = 10, kIniFirstepLow = 8, kIniCycpwr = 12, kIniCycpwrExt = 14;

struct Levels {
    int ofdm, cck;
    bool operator==(const Levels& o) const { return ofdm == o.ofdm && cck == o.cck; }
};
// gtest prints a failed comparison through this operator. It has to stay in the namespace of
// Levels to be found.
std::ostream& operator<<(std::ostream& os, const Levels& l) { return os << "ofdm " << l.ofdm << " cck " << l.cck; }

// A test sets error rates with errors() and signal strength with set_rssi(), and poll() lets the
// driver compare the counters with the virtual time that has passed. The outcome is read twice:
// levels() gives the current channel's record, and the register helpers give what reached the
// chip. Tests can also call the level setters directly, without any poll.
class Kr7300Ani : public Kr7300Test {
protected:
    void SetUp() override
    {
        Kr7300Test::SetUp();
        start(0x280);
    }
    // Tests call this again to replace the chip with another MAC version or operating mode, which
    // discards levels set before. The order matters: the driver takes its base values from the
    // registers, so poke_ini() runs before the defaults are initialised, and commands are refused
    // while no current channel is set.
    void start(uint32_t mac, uint32_t opmode = HAL_M_STA)
    {
        sim::Kr7300ChipConfig cfg;
        cfg.mac_version = mac;
        cfg.mac_rev = 2;
        make(cfg);
        kh()->kh_config.kc_common.kc_ani_enable = 1;
        kh()->kh_opmode = opmode;
        chan_a_ = add_channel(2412, CHANNEL_G);
        chan_b_ = add_channel(2437, CHANNEL_G);
        kh()->kh_curchan = chan_a_;
        poke_ini();
        kr7300_ani_attach(kh());
        kr_->kh_ani_word = KR7300_ANI_WORD_ALL;  // as hardware attach leaves it
        kr7300_ani_init_defaults(kh(), 0);
        kh()->kh_start_pcu_receive(kh(), false);
        chip().set_counter(Kr7300Chip::kCycleCount, 0x1000);  // a running chip's counter is never 0
        // Counter rates are counts per microsecond, so the MAC clock in MHz can be passed as it
        // is.
        chip().set_counter_rate(Kr7300Chip::kCycleCount, kel_hal_get_mac_clock(kh()));
        set_rssi(20);
    }
    void poke_ini()
    {
        chip().bus().poke(0x9E10, kIniFirstep << 12);
        chip().bus().poke(0x9820, kIniFirstepLow << 6);
        chip().bus().poke(0x9810, kIniCycpwr << 1);
        chip().bus().poke(0x9830, kIniCycpwrExt << 9);
    }
    void errors(double ofdm_per_s, double cck_per_s)
    {
        // Rates per second are scaled to counts per microsecond: 1500 errors/s becomes 0.0015,
        // which adds 1500 between two polls one second apart.
        chip().set_counter_rate(Kr7300Chip::kPhyErr1, ofdm_per_s / 1e6);
        chip().set_counter_rate(Kr7300Chip::kPhyErr2, cck_per_s / 1e6);
    }
    // The beacon RSSI of the statistics the next poll hands in (and of the
    // copy the hardware layer keeps).
    void set_rssi(int db)
    {
        // The statistic is in 1/128 dB, so 20 dB is stored as 2560 and -3 dB as -384.
        stats_.ns_rssi[0] = db * 128;
        kr_->kh_ani_stats_in = stats_;
    }
    void poll() { kh()->kh_ani_kr_poll(kh(), &stats_, nullptr); }
    // One poll now, then one per second; the levels after each.
    std::vector<Levels> poll_seconds(int n)
    {
        std::vector<Levels> out;
        for (int i = 0; i < n; i++) {
            // The first poll happens without waiting, so n polls span n - 1 seconds and entry i of
            // the result shows the levels after i seconds.
            if (i)
                plat::run_for_ms(1000);
            poll();
            out.push_back(levels());
        }
        return out;
    }
    Levels levels() const { return {kr_->kh_curani->ofdm_level, kr_->kh_curani->cck_level}; }
    uint32_t field(uint32_t reg, uint32_t shift, uint32_t width)
    {
        return (chip().bus().peek(reg) >> shift) & ((1u << width) - 1);
    }
    uint32_t firstep_reg() { return field(0x9E10, 12, 6); }
    uint32_t cycpwr_reg() { return field(0x9810, 1, 7); }
    // The INI values must be back in the registers before the defaults are initialised. Otherwise
    // the driver would take a raised value as its new base: 12 + 6 = 18 would become the base, and
    // the next offset would be added on top of it.
    void change_channel(kel_hal_chan_entry* c, bool scanning)
    {
        kh()->kh_curchan = c;
        poke_ini();  // a reset writes the INI values again
        kr7300_ani_init_defaults(kh(), 0);
        kr7300_ani_reset(kh(), scanning);
    }

    kel_hal_node_stats stats_{};
    kel_hal_chan_entry* chan_a_ = nullptr;
    kel_hal_chan_entry* chan_b_ = nullptr;
};

/* ---- raising and lowering ----------------------------------------------------------------------- */

TEST_F(Kr7300Ani, SustainedErrorsRaiseOfdmThenCckThenOfdmEveryTwoSeconds)
{
    errors(1500, 700);
    const std::vector<Levels> got = poll_seconds(7);
    // Starting from the defaults 3 and 2, the steps fall at 2, 4 and 6 seconds, the entries with
    // index 2, 4 and 6. Only one of the two levels moves at a time, even though both error rates
    // are high throughout.
    const std::vector<Levels> expect = {{3, 2}, {3, 2}, {4, 2}, {4, 2}, {4, 3}, {4, 3}, {5, 3}};
    EXPECT_EQ(got, expect);
    EXPECT_EQ(kr_->kh_curani->spur_level, 5);
    EXPECT_EQ(cycpwr_reg(), kIniCycpwr + 4) << "spur level 5: +4";
    EXPECT_EQ(firstep_reg(), kIniFirstep + 4) << "first-step level 4: +4";
    // The low first-step and extension fields get the same offset on their own bases: 8 + 4 = 12
    // here and 14 + 4 = 18 below.
    EXPECT_EQ(field(0x9820, 6, 6), kIniFirstepLow + 4);
    EXPECT_EQ(field(0x9830, 9, 7), kIniCycpwrExt + 4);
    // Six seconds at 1500 errors/s make about 9000, so the total has to survive the level changes
    // along the way.
    EXPECT_GT(kr_->kh_ani_counters[KR7300_ANI_OFDM_ERRORS], 8000u);
}

TEST_F(Kr7300Ani, OfdmLevel9AndCckLevel8AreTheLimits)
{
    kr7300_ani_set_odfm_noise_immunity_level(kh(), 9);
    kr7300_ani_set_cck_noise_immunity_level(kh(), 8);
    // Logging starts after the setters, whose own register writes would otherwise make the check
    // for no writes fail.
    log_registers();
    kr7300_ani_ofdm_err_trigger(kh());
    kr7300_ani_cck_err_trigger(kh());
    EXPECT_EQ(levels(), (Levels{9, 8}));
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(kr_->kh_curani->ofdm_weak_off, 0) << "weak signal stays on below the high RSSI";
}

TEST_F(Kr7300Ani, StationAtLowRssiStopsAtCckLevel6)
{
    struct Case {
        int rssi;
        int expect;
    };
    // RSSI 7 and 8 sit on either side of the limit, and -3 shows that a negative value counts as
    // low. No poll runs in this test, so the setter sees the RSSI through the copy in
    // kh_ani_stats_in.
    for (Case c : {Case{7, 6}, Case{-3, 6}, Case{8, 8}}) {
        SCOPED_TRACE(c.rssi);
        set_rssi(c.rssi);
        kr7300_ani_set_cck_noise_immunity_level(kh(), 8);
        EXPECT_EQ(levels().cck, c.expect);
        EXPECT_EQ(kr_->kh_curani->mrc_cck_off, 1);
        // Going back to level 2 gives each case the same starting point, so a level left by the
        // previous case cannot pass for a result.
        kr7300_ani_set_cck_noise_immunity_level(kh(), 2);
    }
}

TEST_F(Kr7300Ani, QuietChannelLowersOnlyPastFivePeriodsAlternatingOfdmAndCck)
{
    kr7300_ani_set_odfm_noise_immunity_level(kh(), 5);
    kr7300_ani_set_cck_noise_immunity_level(kh(), 4);
    errors(100, 50);
    const std::vector<Levels> got = poll_seconds(14);
    // The first lowering shows at index 6, after six seconds, and the second at index 12. OFDM
    // goes first and CCK second, after which ofdm_turn is 1 again.
    const std::vector<Levels> expect = {{5, 4}, {5, 4}, {5, 4}, {5, 4}, {5, 4}, {5, 4}, {4, 4},
                                        {4, 4}, {4, 4}, {4, 4}, {4, 4}, {4, 4}, {4, 3}, {4, 3}};
    EXPECT_EQ(got, expect);
    EXPECT_EQ(kr_->kh_curani->ofdm_turn, 1u);
}

TEST_F(Kr7300Ani, HighErrorRatesBelowTheTriggersChangeNothing)
{
    // 900 and 500 errors/s stay below the rates that raise a level. Five polls span four seconds,
    // twice as long as the first raise takes at 1500 errors/s.
    errors(900, 500);
    const std::vector<Levels> got = poll_seconds(5);
    for (const Levels& l : got)
        EXPECT_EQ(l, (Levels{3, 2}));
}

/* ---- channels ------------------------------------------------------------------------------------ */

TEST_F(Kr7300Ani, ReturningToAChannelRestoresItsLevels)
{
    kr7300_ani_set_odfm_noise_immunity_level(kh(), 6);
    kr7300_ani_set_cck_noise_immunity_level(kh(), 5);
    change_channel(chan_b_, false);
    EXPECT_EQ(levels(), (Levels{3, 2})) << "a new channel starts at the defaults";
    EXPECT_EQ(cycpwr_reg(), kIniCycpwr);

    // change_channel() has put the plain INI values back, so the raised register values below can
    // only come from the restored record: 12 + 6 = 18 for the cycle power field.
    change_channel(chan_a_, false);
    EXPECT_EQ(levels(), (Levels{6, 5}));
    EXPECT_EQ(kr_->kh_curani->spur_level, 6);
    EXPECT_EQ(cycpwr_reg(), kIniCycpwr + 6);
    EXPECT_EQ(firstep_reg(), kIniFirstep + 6) << "CCK level 5 first step, above OFDM 6's";
    EXPECT_EQ(kr_->kh_curani->mrc_cck_off, 1);
}

TEST_F(Kr7300Ani, ScanningProgramsTheDefaultsAndTheNextPollRestoresTheChannel)
{
    kr7300_ani_set_odfm_noise_immunity_level(kh(), 7);
    change_channel(chan_a_, true);
    EXPECT_EQ(levels(), (Levels{7, 2})) << "the record keeps its levels";
    EXPECT_EQ(kr_->kh_curani->must_restore, 1u);
    // Spur level 3 has an offset of 0, so the default leaves the INI value 12 on the chip. The
    // record still says 7, and the next poll writes 12 + 8 = 20.
    EXPECT_EQ(cycpwr_reg(), kIniCycpwr) << "spur level 3 on the chip";
    poll();
    EXPECT_EQ(kr_->kh_curani->must_restore, 0u);
    EXPECT_EQ(cycpwr_reg(), kIniCycpwr + 8) << "spur level 7 again";
}

TEST_F(Kr7300Ani, AccessPointResetsEveryChannelToTheDefaults)
{
    start(0x280, HAL_M_HOSTAP);
    kr7300_ani_set_odfm_noise_immunity_level(kh(), 7);
    change_channel(chan_b_, false);
    change_channel(chan_a_, false);
    EXPECT_EQ(levels(), (Levels{3, 2}));
    EXPECT_EQ(kr_->kh_ani_word, KR7300_ANI_WORD_HOSTAP_2GHZ | KR7300_ANI_MODE);
}

TEST_F(Kr7300Ani, TheTwoHundredFiftySixthChannelSharesRecordZero)
{
    capture_prints();
    uint32_t is_new = 0;
    kel_hal_chan_entry c{};
    c.channel_flags = CHANNEL_A;
    // There are 255 records, 0 to 254. Channel A holds record 0 and values of i from 1 to 254 take
    // the rest, so i = 255 finds none free and gets record 0, still reported as new.
    for (uint16_t i = 1; i < 256; i++) {  // record 0 holds channel A
        c.channel = (uint16_t)(5000 + i);
        ASSERT_EQ(kr7300_get_ani_channel_index(kh(), &c, &is_new), i < 255 ? i : 0u);
        ASSERT_EQ(is_new, 1u);
    }
    EXPECT_TRUE(printed("No more channel states left. Using channel 0"));
    // A full table does not stop a known channel from being found: 5002 was stored with i = 2 and
    // comes back as record 2, not new.
    c.channel = 5002;
    EXPECT_EQ(kr7300_get_ani_channel_index(kh(), &c, &is_new), 2u);
    EXPECT_EQ(is_new, 0u);
}

/* ---- commands ------------------------------------------------------------------------------------ */

TEST_F(Kr7300Ani, OutOfRangeLevelsAndMissingChannelAreRefused)
{
    capture_prints();
    // The second number in the message is the count of levels, not the highest one: first step
    // accepts 0 to 8 and spur immunity 0 to 7.
    EXPECT_FALSE(kr7300_ani_control(kh(), KR7300_ANI_FIRSTEP_LEVEL, 9));
    EXPECT_TRUE(printed("HAL_ANI_FIRSTEP_LEVEL level out of range (9 > 9)"));
    EXPECT_FALSE(kr7300_ani_control(kh(), KR7300_ANI_SPUR_IMMUNITY_LEVEL, 8));
    EXPECT_TRUE(printed("HAL_ANI_SPUR_IMMUNITY_LEVEL level out of range (8 > 8)"));
    EXPECT_FALSE(kr7300_ani_control(kh(), 0x8000, 0));
    kr_->kh_ani_word = KR7300_ANI_MODE;
    EXPECT_FALSE(kr7300_ani_control(kh(), KR7300_ANI_PRESENT, 0)) << "masked by the command word";
    kh()->kh_curchan = nullptr;
    // The full command word is put back so that this refusal comes from the missing channel and
    // not from the mask used just before.
    kr_->kh_ani_word = KR7300_ANI_WORD_ALL;
    EXPECT_FALSE(kr7300_ani_control(kh(), KR7300_ANI_PRESENT, 0));
    EXPECT_TRUE(printed("kr7300_ani_control: ignoring cmd 0x01 - no channel"));
}

struct WeakCase {
    uint32_t mac;
    bool fields_written;
    bool mrc_written;
};
// The four MAC versions cover all four combinations of the two flags.
const WeakCase kWeakCases[] = {{0x300, true, true}, {0x280, false, true}, {0x240, true, false}, {0x2C0, false, false}};

TEST_F(Kr7300Ani, WeakSignalOffMaximisesTheCorrelationFieldsWhereTheChipHasThem)
{
    for (const WeakCase& c : kWeakCases) {
        SCOPED_TRACE(c.mac);
        start(c.mac);
        // This sets bit 0, the weak signal enable, and puts 5 in bits 14-20. It has to happen
        // before the INI values are loaded, because the 5 is what switching weak signal detection
        // on again must restore.
        chip().bus().poke(0x9828, 5u << 14 | 1);
        chip().bus().poke(0x9FD0, 3);
        kr7300_ani_load_ini_paramaters(kh(), kr_->kh_curani);
        ASSERT_TRUE(kr7300_ani_control(kh(), KR7300_ANI_OFDM_WEAK_SIGNAL, 0));
        EXPECT_EQ(field(0x9828, 0, 1), 0u);
        EXPECT_EQ(field(0x9828, 14, 7), c.fields_written ? 127u : 5u);
        EXPECT_EQ(field(0x9824, 0, 5), c.fields_written ? 31u : 0u);
        EXPECT_EQ(field(0x9828, 8, 6), c.fields_written ? 63u : 0u);
        ASSERT_TRUE(kr7300_ani_control(kh(), KR7300_ANI_OFDM_WEAK_SIGNAL, 1));
        EXPECT_EQ(field(0x9828, 0, 1), 1u);
        EXPECT_EQ(field(0x9828, 14, 7), 5u) << "the ini value back";
        ASSERT_TRUE(kr7300_ani_control(kh(), KR7300_ANI_MRC_CCK, 0));
        EXPECT_EQ(chip().bus().peek(0x9FD0), c.mrc_written ? 0u : 3u);
        // The record says off on each of these chips, including those where the register keeps its
        // 3.
        EXPECT_EQ(kr_->kh_curani->mrc_cck_off, 1);
    }
}

TEST_F(Kr7300Ani, LevelsClampAtTheFieldLimits)
{
    chip().bus().poke(0x9E10, 19u << 12);
    chip().bus().poke(0x9810, 1u << 1);
    kr7300_ani_load_ini_paramaters(kh(), kr_->kh_curani);
    kr7300_ani_control(kh(), KR7300_ANI_FIRSTEP_LEVEL, 8);
    EXPECT_EQ(firstep_reg(), 20u) << "19 + 12, at most 20";
    // Without the lower clamp, -5 would wrap to 123 in the 7-bit field and give nearly the highest
    // value instead of the lowest.
    kr7300_ani_control(kh(), KR7300_ANI_SPUR_IMMUNITY_LEVEL, 0);
    EXPECT_EQ(cycpwr_reg(), 0u) << "1 - 6, at least 0";
}

std::vector<kr7300_ani_notify_record> g_notified;
// The record is copied during the call, so the checks do not depend on how long the driver's
// pointer stays valid.
void record_notify(void*, void* rec, uint16_t) { g_notified.push_back(*static_cast<kr7300_ani_notify_record*>(rec)); }

TEST_F(Kr7300Ani, EveryAcceptedCommandNotifiesTheLevels)
{
    g_notified.clear();
    kel_hal_set_ani_notify_hook(record_notify);
    kr7300_ani_set_odfm_noise_immunity_level(kh(), 4);
    kr7300_ani_control(kh(), KR7300_ANI_FIRSTEP_LEVEL, 9);
    // The hook is removed before the assertion, which leaves the test on failure and would
    // otherwise keep the hook installed for later tests.
    kel_hal_set_ani_notify_hook(nullptr);
    ASSERT_EQ(g_notified.size(), 2u) << "spur and first step; the refused command notifies nothing";
    EXPECT_EQ(g_notified[1].ofdm_level, 4);
    EXPECT_EQ(g_notified[1].spur_level, 4);
    // OFDM level 4 raises the spur level to 4 but keeps first step at 3. The second record holds
    // both because it is sent after both commands.
    EXPECT_EQ(g_notified[1].firstep_level, 3);
    EXPECT_EQ(g_notified[1].cck_level, 2);
    EXPECT_EQ(g_notified[1].ani_enabled, 1);
    EXPECT_EQ(g_notified[1].last_rssi, 20);
}

/* ---- MIB interrupt and detach ----------------------------------------------------------------------- */

TEST_F(Kr7300Ani, MibInterruptRestartsOnASaturatedErrorCounter)
{
    // Bits 22 and 23 are both set (0xC00000 plus 5), which the handler takes as saturated. No
    // error rate is set in this test, so the counter moves only when the handler writes it.
    chip().set_counter(Kr7300Chip::kPhyErr1, 0xC00005);
    chip().bus().poke(KR_MIB_INTR_STATUS, 0);
    kh()->kh_process_mib_intr(kh(), &stats_);
    EXPECT_EQ(chip().counter(Kr7300Chip::kPhyErr1), 0u);
    EXPECT_EQ(chip().bus().peek(KR_MIB_INTR_STATUS), 1u);

    chip().set_counter(Kr7300Chip::kPhyErr1, 0x800005);
    kh()->kh_process_mib_intr(kh(), &stats_);
    EXPECT_EQ(chip().counter(Kr7300Chip::kPhyErr1), 0x800005u) << "one of bits 22-23 is not saturation";

    kr_->kh_ani_flags = 0;
    kh()->kh_process_mib_intr(kh(), &stats_);
    EXPECT_EQ(chip().counter(Kr7300Chip::kPhyErr1), 0u) << "without noise immunity the counters are zeroed";
}

TEST_F(Kr7300Ani, OnMac300OnlyAStationRunsNoiseImmunity)
{
    start(0x300, HAL_M_HOSTAP);
    errors(5000, 0);
    // Three polls span two seconds, when 1500 errors/s already raised the OFDM level in a station
    // on MAC 0x280. Here 5000 errors/s change nothing.
    poll_seconds(3);
    EXPECT_EQ(levels(), (Levels{3, 2}));
    EXPECT_FALSE(kr7300_ani_runs(kh()));
    // Only the operating mode changes here, so the different answer below cannot come from the
    // chip.
    kh()->kh_opmode = HAL_M_STA;
    EXPECT_TRUE(kr7300_ani_runs(kh()));
}

TEST_F(Kr7300Ani, DetachStopsAndZeroesTheCounters)
{
    // A nonzero count is planted so that the zero read afterwards shows that detach cleared it.
    chip().set_counter(Kr7300Chip::kPhyErr2, 77);
    log_registers();
    kr7300_ani_detach(kh());
    EXPECT_EQ(chip().bus().writes_to(0x40), std::vector<uint32_t>{6});
    EXPECT_EQ(chip().counter(Kr7300Chip::kPhyErr2), 0u);
}

}  // namespace
