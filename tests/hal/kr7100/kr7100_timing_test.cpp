// kr7100 addresses, TSF, beacon timers, MIB counters and MAC timing on the
// simulated kr7100.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "hal/kel_hal_txtime.h"
#include "tests/hal/kr7100/kr7100_fixture.h"

namespace {

using kr7100_test::Kr7100Test;
using C = sim::Kr7100Chip;

// Each test starts from a state that new_state() has built after the base fixture is up, and reads
// results straight from the simulated bus with reg().
class Kr7100Timing : public Kr7100Test {
protected:
    void SetUp() override
    {
        Kr7100Test::SetUp();
        new_state();
    }
    /* The handle's current channel: a list entry of this frequency and flags. */
    void on_channel(uint16_t mhz, uint32_t flags)
    {
        // Clearing the entry first drops a tsf_saved or priv_flags value left by an earlier case.
        // kh_curchan points into the handle's own list, so it stays valid after this helper
        // returns.
        kh()->kh_channels[0] = kel_hal_chan_entry{};
        kh()->kh_channels[0].channel = mhz;
        kh()->kh_channels[0].channel_flags = flags;
        kh()->kh_nchan = 1;
        kh()->kh_curchan = &kh()->kh_channels[0];
    }
    uint32_t reg(uint32_t r) { return chip().bus().peek(r); }
};

TEST_F(Kr7100Timing, AddressesBssidMaskAndAssociationId)
{
    const uint8_t bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    kr7100WriteAssocid(kh(), bssid, 0x7ABC);
    // Address bytes go in lowest byte first: bytes 0 to 3 fill this register, and bytes 4 and 5
    // the low half of the next.
    EXPECT_EQ(reg(0x8008), 0x33221100u);
    // The id 0x7ABC needs 15 bits. Shifted to bit 16 and masked it leaves 0x3ABC0000, so the
    // register reads 0x3ABC5544 while kh_assocId keeps the whole value.
    EXPECT_EQ(reg(0x800C), 0x5544u | ((0x7ABCu << 16) & 0x3FFFFFFF)) << "a 14-bit id in bits 16-29";
    EXPECT_EQ(k()->kh_assocId, 0x7ABC);
    const uint8_t mask[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x0F};
    EXPECT_TRUE(kr7100SetBssIdMask(kh(), mask));
    EXPECT_EQ(reg(0x80E0), 0xFFFFFFFFu);
    EXPECT_EQ(reg(0x80E4), 0x0FF0u);
    uint8_t out[6];
    kr7100GetBssIdMask(kh(), out);
    EXPECT_EQ(std::memcmp(out, mask, 6), 0);
    const uint8_t mac[6] = {2, 4, 6, 8, 10, 12};
    log_registers();
    // The setter changes only the stored address and the getter returns that, so callers see the
    // new address before the chip has it.
    EXPECT_TRUE(kr7100SetMacAddress(kh(), mac));
    EXPECT_TRUE(writes().empty()) << "the next reset writes it";
    kr7100GetMacAddress(kh(), out);
    EXPECT_EQ(std::memcmp(out, mac, 6), 0);
    kr7100ForceTsfSync(kh(), bssid, 5);
    EXPECT_EQ(reg(0x8004) & 0x30000u, 0u);
    EXPECT_TRUE(reg(0x8004) & (1u << 28)) << "station mode";
    EXPECT_EQ(reg(0x800C), 0x5544u | (5u << 16));
}

TEST_F(Kr7100Timing, Tsf64ReadsTheHighWordAgainWhenTheLowOneCarried)
{
    // The low word is one tick from wrapping and reads advance the clock, so a carry falls between
    // the word reads. Pairing high word 1 with a wrapped low word would give about 0x100000000, a
    // full 2^32 too small. The upper bound leaves room for a few ticks.
    chip().set_tsf(0x00000001FFFFFFFFull);
    chip().set_tsf_tick_per_read(1);
    const uint64_t t = kr7100GetTsf64(kh());
    EXPECT_GE(t, 0x0000000200000000ull) << "not the stale high word with the wrapped low one";
    EXPECT_LE(t, 0x0000000200000004ull);
    chip().set_tsf(0x123456789ull);
    chip().set_tsf_tick_per_read(0);
    EXPECT_EQ(kr7100GetTsf64(kh()), 0x123456789ull);
    EXPECT_EQ(kr7100GetTsf32(kh()), 0x23456789u);
    EXPECT_EQ(kr7100GetTsf2_64(kh()), ~0ull);
}

TEST_F(Kr7100Timing, ResetTsfWritesTheBeaconControlTwiceWithBit24)
{
    // The poked value has bit 23 and a period of 0x64. Adding bit 24 gives 0x01800064, so the
    // reset keeps the beacon setup already in the register.
    chip().bus().poke(0x8020, 0x00800064);
    chip().set_tsf(5000000);
    log_registers();
    kr7100ResetTsf(kh());
    const auto w = writes_to(0x8020);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], 0x01800064u);
    EXPECT_EQ(w[1], 0x01800064u);
    EXPECT_LT(chip().tsf(), 10u);
}

TEST_F(Kr7100Timing, AccessPointBeaconInit)
{
    kh()->kh_opmode = HAL_M_HOSTAP;
    on_channel(5180, CHANNEL_A);
    kh()->kh_curchan->tsf_saved = 77;
    log_registers();
    // Times are passed in eighths of a TU, so 800 is 100 TU. The timers at 0x802C and 0x8030 stay
    // in eighths, at 800 - 4 and 800 - 80, while the period register takes 800 / 8 = 0x64 with bit
    // 23 kept.
    kr7100BeaconInit(kh(), 800, 800 | 0x800000, HAL_M_HOSTAP);
    EXPECT_EQ(writes_to(0x8028), std::vector<uint32_t>{0});
    EXPECT_EQ(writes_to(0x802C), std::vector<uint32_t>{796});
    EXPECT_EQ(writes_to(0x8030), std::vector<uint32_t>{720});
    EXPECT_EQ(writes_to(0x8034), std::vector<uint32_t>{101});
    EXPECT_EQ(writes_to(0x8020), std::vector<uint32_t>{0x800064});
    EXPECT_EQ(kh()->kh_curchan->tsf_saved, 77u) << "no TSF reset asked";
}

TEST_F(Kr7100Timing, BeaconInitByModeAndTsfReset)
{
    struct Case {
        uint32_t opmode;
        uint32_t t0, t1, t2;
        bool adhoc_bit;
    } cases[] = {
        {HAL_M_STA, 100, 0xFFFF, 0x7FFFF, false},
        {HAL_M_MONITOR, 100, 0xFFFF, 0x7FFFF, false},
        {HAL_M_IBSS, 100, 796, 720, true},
    };
    for (const auto& c : cases) {
        new_state();
        kh()->kh_opmode = c.opmode;
        on_channel(2412, CHANNEL_G);
        kh()->kh_curchan->tsf_saved = 77;
        k()->kh_ibssWindow = 4;
        log_registers();
        // Bit 24 of the period asks for the TSF reset, bit 23 goes through to 0x8020, and bits 16
        // to 18 are stray input that must not. The reset is a write of its own, ahead of the
        // period, and also zeroes tsf_saved.
        kr7100BeaconInit(kh(), 800, 800 | 0x1800000 | 0x70000, c.opmode);
        EXPECT_EQ(reg(0x8028), c.t0) << c.opmode;
        EXPECT_EQ(reg(0x802C), c.t1) << c.opmode;
        EXPECT_EQ(reg(0x8030), c.t2) << c.opmode;
        // The period of 100 TU plus the window of 4 set above.
        EXPECT_EQ(reg(0x8034), 104u) << "window end";
        EXPECT_EQ((reg(0x0030) >> 11) & 1, c.adhoc_bit ? 1u : 0u);
        const auto b = writes_to(0x8020);
        ASSERT_EQ(b.size(), 2u);
        EXPECT_EQ(b[0], 0x01000000u) << "TSF reset first";
        EXPECT_EQ(b[1], 0x800064u) << "bits 16-22 of the period dropped";
        EXPECT_EQ(kh()->kh_curchan->tsf_saved, 0u);
        EXPECT_TRUE(kh()->kh_curchan->priv_flags & 0x08) << "channel marked";
    }
}

TEST_F(Kr7100Timing, StationBeaconTimersWakeForTheDtimWhenThePeriodsMatch)
{
    struct Case {
        uint32_t interval, dtim, sleep;
        uint32_t wake_target;   // TU the chip wakes for (3 TU early)
        uint32_t periods;
    } cases[] = {
        {100, 300, 300, 5300, 300 | (300u << 16)},   // sleep 300: both periods 300 -> the DTIM
        {100, 300, 0, 5000, 100 | (300u << 16)},     // the next beacon
        {100, 100, 0, 5300, 100 | (100u << 16)},     // equal periods
    };
    for (const auto& c : cases) {
        kel_hal_beacon_state bs{};
        bs.bs_nexttbtt = 5000;
        bs.bs_nextdtim = 5300;
        bs.bs_intval = c.interval;
        bs.bs_dtimperiod = c.dtim;
        bs.bs_sleepduration = c.sleep;
        bs.bs_timoffset = 0;
        bs.bs_bmissthreshold = 7;
        bs.bs_tsfoor_threshold = 0x4240;
        // Stale bits are poked in to show which fields are replaced. In 0x8020 the low half and
        // bits 16 to 22 are rewritten; in 0x8018 bits 11 to 15 end up clear, which leaves the
        // threshold 7 above an untouched low byte.
        chip().bus().poke(0x8020, 0x00FF1234);
        chip().bus().poke(0x8018, 0xFFFFFFFF);
        kr7100SetStaBeaconTimers(kh(), &bs);
        // In eighths of a TU this is 5300 * 8 - 24 = 42376, where 24 is the lead of 3 TU; the
        // value fits the 19-bit mask with room to spare.
        EXPECT_EQ(reg(0x80D4), ((5300u * 8 - 24) & 0x7FFFF) | 0x0A180000);
        EXPECT_EQ(reg(0x80D8), ((c.wake_target * 8 - 24) & 0x7FFFF) | 0x0A000000) << c.sleep;
        EXPECT_EQ(reg(0x80DC), c.periods);
        EXPECT_EQ(reg(0x8028), 5000u);
        EXPECT_EQ(reg(0x8020), 0x00800000u | c.interval) << "TIM offset 0: bits 16-22 clear";
        EXPECT_EQ(reg(0x8018), 0xFFFF07FFu);
        EXPECT_EQ(reg(0x813C), 0x4240u);
        EXPECT_EQ(reg(0x8004) & (1u << 20), 0u);
    }
    // A nonzero TIM offset is stored plus 4, so 10 reads back as 14. With the cfp fields set, bit
    // 20 of 0x8004 comes on, and bs_cfpnext 9 becomes 9 * 8 = 72.
    kel_hal_beacon_state bs{};
    bs.bs_intval = 100;
    bs.bs_timoffset = 10;
    bs.bs_cfpmaxduration = 20;
    bs.bs_cfpperiod = 2;
    bs.bs_cfpnext = 9;
    kr7100SetStaBeaconTimers(kh(), &bs);
    EXPECT_EQ(reg(0x8020) & 0x7F0000, 14u << 16);
    EXPECT_TRUE(reg(0x8004) & (1u << 20));
    EXPECT_EQ(reg(0x8024), 2u);
    EXPECT_EQ(reg(0x8038), 20u);
    EXPECT_EQ(reg(0x8030), 72u);
}

TEST_F(Kr7100Timing, SlotTimeAndAckTimeout)
{
    on_channel(5180, CHANNEL_A);
    const uint32_t clk = kel_hal_usec_to_clks(kh(), 1);
    EXPECT_FALSE(kr7100SetSlotTime(kh(), 5));
    EXPECT_EQ(k()->kh_slotTime, -1) << "the next reset applies nothing";
    EXPECT_TRUE(kr7100SetSlotTime(kh(), 9));
    EXPECT_EQ(reg(0x1070), 9 * clk);
    EXPECT_EQ(k()->kh_slotTime, 9);
    // The smallest number of microseconds whose clocks no longer fit in 16 bits. The refusal also
    // drops the 9 stored before and leaves -1.
    EXPECT_FALSE(kr7100SetSlotTime(kh(), 0xFFFF / clk + 1));
    EXPECT_EQ(k()->kh_slotTime, -1);
    chip().bus().poke(0x8014, 0xABCD0000);
    EXPECT_TRUE(kr7100SetAckTimeout(kh(), 25));
    EXPECT_EQ(reg(0x8014), 0xABCD0000u | (25 * clk));
    EXPECT_EQ(kr7100GetAckTimeout(kh()), 25u);
    // The limit here is 14 bits, against 16 for the slot time.
    EXPECT_FALSE(kr7100SetAckTimeout(kh(), 0x3FFF / clk + 1));
    EXPECT_EQ(k()->kh_ackTimeout, -1);
}

TEST_F(Kr7100Timing, CoverageClassOnlyOn5GhzOfdm)
{
    on_channel(5180, CHANNEL_A);
    const uint32_t c = kel_hal_get_mac_clock(kh());
    kr7100SetCoverageClass(kh(), 2, 1);
    // Class 2 adds 6 * c clocks, three per class, to a base of 360; 0x10B0 gets twice that
    // addition. A half-rate channel halves c and has the lower base of 260.
    EXPECT_EQ(reg(0x1070), 6 * c + 360);
    EXPECT_EQ(reg(0x10B0), 12 * c + 3680);
    const uint32_t t = (6 * c + 1000) & 0x3FFF;
    EXPECT_EQ(reg(0x8014), t | (t << 16));
    on_channel(5180, CHANNEL_A | CHANNEL_HALF);
    kr7100SetCoverageClass(kh(), 2, 1);
    EXPECT_EQ(reg(0x1070), 6 * (c / 2) + 260);
    // Each case has one reason for not writing: a 2.4 GHz channel, class 0, or a last argument of
    // 0.
    for (auto [mhz, flags, cls, now] : {std::tuple{2412, CHANNEL_G, 3, 1}, std::tuple{5180, CHANNEL_A, 0, 1},
                                        std::tuple{5180, CHANNEL_A, 3, 0}}) {
        on_channel(static_cast<uint16_t>(mhz), flags);
        log_registers();
        kr7100SetCoverageClass(kh(), static_cast<uint8_t>(cls), now);
        EXPECT_TRUE(writes().empty()) << mhz << " " << cls << " " << now;
        EXPECT_EQ(k()->kh_coverageClass, cls) << "stored all the same";
    }
}

TEST_F(Kr7100Timing, MibAndCycleCounters)
{
    // The order pairs each register with counter[i] and is not ascending: counter 0 comes from
    // 0x8090, which holds 10. Two updates add the same reading twice, giving 20.
    const uint32_t regs[5] = {0x8090, 0x808C, 0x8088, 0x8094, 0x8098};
    for (uint32_t i = 0; i < 5; i++)
        chip().bus().poke(regs[i], 10 * (i + 1));
    kr7100UpdateMibMacStats(kh());
    kr7100UpdateMibMacStats(kh());
    kel_hal_mib_stats s{};
    kr7100GetMibMacStats(kh(), &s);
    for (uint32_t i = 0; i < 5; i++)
        EXPECT_EQ(s.counter[i], 20 * (i + 1)) << i;

    chip().bus().poke(0x0040, 0x10);
    log_registers();
    kr7100ClearMibCounters(kh());
    // Bit 2 is pulsed, set and then cleared, while the 0x10 already in the register is kept in
    // both writes.
    EXPECT_EQ(writes_to(0x0040), (std::vector<uint32_t>{0x14, 0x10}));

    chip().bus().poke(0x80EC, 100);
    chip().bus().poke(0x80F0, 200);
    chip().bus().poke(0x80F4, 300);
    chip().bus().poke(0x80F8, 400);
    // This counter alone moves between reads, so it alone is flagged as moving. The count returned
    // is still 200, its first reading.
    chip().set_counter_step(0x80F0, 1);
    kel_hal_cycle_counts cc{};
    kr7100GetMibCycleCounts(kh(), &cc);
    EXPECT_EQ(cc.tx_frame_count, 100u);
    EXPECT_EQ(cc.rx_frame_count, 200u);
    EXPECT_EQ(cc.rx_clear_count, 300u);
    EXPECT_EQ(cc.cycle_count, 400u);
    EXPECT_EQ(cc.rx_frame_moving, 1);
    EXPECT_EQ(cc.tx_frame_moving, 0);
}

TEST_F(Kr7100Timing, SmallReads)
{
    // The twelve low bits are all set, so a result of 0x7F shows that they are shifted out.
    chip().bus().poke(0x9864, 0x7F << 12 | 0xFFF);
    EXPECT_EQ(kr7100GetCcaThreshold(kh()), 0x7Fu);
    chip().bus().poke(0x9C1C, 0x1234);
    EXPECT_EQ(kr7100GetCurRssi(kh()), 0x34u);
    chip().bus().poke(0x8058, 0xF5);
    EXPECT_EQ(kr7100GetDefAntenna(kh()), 5u);
    EXPECT_TRUE(kr7100DetectCardPresent(kh()));
    // Only the handle's revision changes here, so detection must be comparing it with what the
    // chip reports.
    kh()->kh_mac_rev = 7;
    EXPECT_FALSE(kr7100DetectCardPresent(kh()));
    EXPECT_EQ(kr7100SetQuiet(kh(), 100, 20, 50, 1), 0u);
    EXPECT_EQ(reg(0x8100), 100u | (20u << 16));
    EXPECT_EQ(reg(0x80FC), 50u | (1u << 16));
}

}  // namespace
