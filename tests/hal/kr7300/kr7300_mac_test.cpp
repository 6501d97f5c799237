// kr7300 TSF, MAC timing, addresses and counters on the simulated chip.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hal/kr7300/kr7300.h"
#include "kdl/os/win_nwf/kdl.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;
using sim::Kr7300Chip;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

class Kr7300Mac : public Kr7300Test {
protected:
    void SetUp() override
    {
        Kr7300Test::SetUp();
        make();
    }
    // A current channel for the clock conversions (2 GHz: 44 MHz MAC clock).
    void on_channel(uint32_t flags)
    {
        kh()->kh_curchan = add_channel(flags & CHANNEL_5GHZ ? 5180 : 2437, flags);
    }
};

/* ---- TSF ------------------------------------------------------------------------ */

TEST_F(Kr7300Mac, TsfReadsFollowTheVirtualClockHighWordFirst)
{
    chip().set_tsf(0x0000123480000000ull);
    log_registers();
    EXPECT_EQ(kh()->kh_get_tsf64(kh()), 0x0000123480000000ull);
    EXPECT_EQ(reads(), (std::vector<uint32_t>{0x8050, 0x804C}));
    plat::run_for_us(1500);
    EXPECT_EQ(kh()->kh_get_tsf32(kh()), 0x80000000u + 1500);

    chip().set_tsf2(0x77FFFFFFF0ull);
    EXPECT_EQ(kh()->kh_get_tsf2_64(kh()), 0x77FFFFFFF0ull);
    plat::run_for_us(0x20);
    EXPECT_EQ(kh()->kh_get_tsf2_32(kh()), 0x10u) << "low word wraps";
    EXPECT_EQ(kh()->kh_get_tsf2_64(kh()), 0x7800000010ull);
}

TEST_F(Kr7300Mac, ResetTsfWaitsForTheWriteStatusThenResets)
{
    chip().set_tsf(5000000);
    chip().set_tsf_write_busy_polls(3);
    plat::record_stalls(true);
    log_registers();
    kh()->kh_reset_tsf(kh());
    EXPECT_EQ(reads(), (std::vector<uint32_t>{0x8244, 0x8244, 0x8244, 0x8244}));
    EXPECT_EQ(plat::stalls(), (std::vector<ULONG>{10, 10, 10}));
    EXPECT_EQ(writes(), (Writes{{0x8020, 0x01000000}}));
    EXPECT_EQ(chip().tsf_resets(), 1u);
    EXPECT_LT(chip().tsf(), 100u);
}

TEST_F(Kr7300Mac, ResetTsfGoesOnAfterTenBusyReads)
{
    capture_prints();
    chip().set_tsf_write_busy_polls(-1);
    plat::record_stalls(true);
    log_registers();
    kh()->kh_reset_tsf(kh());
    EXPECT_EQ(reads().size(), 10u);
    EXPECT_EQ(plat::stalls().size(), 9u) << "stalls only between reads";
    EXPECT_TRUE(printed("kr7300_reset_tsf: KR_SLP32_TSF_WRITE_STATUS limit exceeded"));
    EXPECT_EQ(chip().tsf_resets(), 1u);
}

/* ---- addresses and operating mode --------------------------------------------------- */

TEST_F(Kr7300Mac, AssociationIdAndBssidGoToTheirRegisters)
{
    const uint8_t bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    log_registers();
    kh()->kh_write_associd(kh(), bssid, 0xC123);
    EXPECT_EQ(writes(), (Writes{{0x8008, 0x33221100}, {0x800C, 0x01235544}}));
    EXPECT_EQ(std::memcmp(kr_->kh_bssid, bssid, 6), 0);
    EXPECT_EQ(kr_->kh_assoc_id, 0xC123);
}

TEST_F(Kr7300Mac, ForceTsfSyncProgramsStationModeFirst)
{
    const uint8_t bssid[6] = {1, 2, 3, 4, 5, 6};
    chip().bus().poke(0x8004, 0x00030005);
    log_registers();
    kh()->kh_force_tsf_sync(kh(), bssid, 7);
    EXPECT_EQ(writes(), (Writes{{0x8004, 0x10000005}, {0x8008, 0x04030201}, {0x800C, 0x00070605}}));
}

struct OpmodeCase {
    uint32_t opmode;
    uint32_t sta_id1;    // 0x8004 after, from 0x00030005
    int cfg_bit5;        // 0x0014 bit 5 after (from set), -1 untouched
};

class Kr7300Opmode : public Kr7300Mac, public ::testing::WithParamInterface<OpmodeCase> {};

TEST_P(Kr7300Opmode, ProgramsModeBitsAndTheApAdhocIndication)
{
    const OpmodeCase& c = GetParam();
    chip().bus().poke(0x8004, 0x00030005);
    // Bit 5 starts opposite to what the mode wants, so only a write gets it there.
    chip().bus().poke(0x0014, (c.cfg_bit5 == 1 ? 0 : 0x20) | 0x1);
    kh()->kh_opmode = c.opmode;
    log_registers();
    kh()->kh_set_pcu_config(kh());
    EXPECT_EQ(chip().bus().peek(0x8004), c.sta_id1);
    if (c.cfg_bit5 < 0) {
        EXPECT_TRUE(chip().bus().writes_to(0x0014).empty());
    } else {
        EXPECT_EQ((chip().bus().peek(0x0014) >> 5) & 1, (uint32_t)c.cfg_bit5);
        EXPECT_EQ(chip().bus().peek(0x0014) & 1, 1u) << "the other bits stay";
    }
}

const OpmodeCase kOpmodes[] = {
    {HAL_M_IBSS, 0x10020005, 1},
    {HAL_M_STA, 0x10000005, -1},
    {HAL_M_MONITOR, 0x10000005, -1},
    {HAL_M_HOSTAP, 0x10010005, 0},
    {3, 0x00030005, -1},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Opmode, ::testing::ValuesIn(kOpmodes));

TEST_F(Kr7300Mac, BssidMaskAndStationAddressAreKeptAndTheMaskWritten)
{
    uint8_t mask[6];
    kh()->kh_get_bss_id_mask(kh(), mask);
    for (uint8_t b : mask)
        EXPECT_EQ(b, 0xFF);
    const uint8_t m[6] = {0xFF, 0xFF, 0xFF, 0xF0, 0x0F, 0xAA};
    log_registers();
    EXPECT_TRUE(kh()->kh_set_bss_id_mask(kh(), m));
    EXPECT_EQ(writes(), (Writes{{0x80E0, 0xF0FFFFFF}, {0x80E4, 0xAA0F}}));
    kh()->kh_get_bss_id_mask(kh(), mask);
    EXPECT_EQ(std::memcmp(mask, m, 6), 0);

    const uint8_t mac[6] = {0x02, 0x4B, 0x45, 1, 2, 3};
    log_registers();
    EXPECT_TRUE(kh()->kh_set_mac_address(kh(), mac));
    EXPECT_TRUE(writes().empty()) << "the address reaches the chip at the next reset";
    uint8_t out[6];
    kh()->kh_get_mac_address(kh(), out);
    EXPECT_EQ(std::memcmp(out, mac, 6), 0);
}

/* ---- slot time and ACK time-out ---------------------------------------------------- */

TEST_F(Kr7300Mac, SlotTimeBelowNineIsRejectedAndNineAccepted)
{
    capture_prints();
    on_channel(CHANNEL_2GHZ | CHANNEL_HT20);
    log_registers();
    EXPECT_FALSE(kh()->kh_set_slot_time(kh(), 8));
    EXPECT_EQ(kr_->kh_slot_time, 0xFFFFFFFFu);
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(printed("kr7300_set_slot_time: bad slot time 8"));
    EXPECT_TRUE(kh()->kh_set_slot_time(kh(), 9));
    EXPECT_EQ(kr_->kh_slot_time, 9u);
    EXPECT_EQ(chip().bus().writes_to(0x1070), std::vector<uint32_t>{9 * 44});
}

TEST_F(Kr7300Mac, Ht40DoublesTheClocksAndTheAckTimeoutReadsBack)
{
    on_channel(CHANNEL_2GHZ | CHANNEL_HT40PLUS);
    EXPECT_TRUE(kh()->kh_set_slot_time(kh(), 9));
    EXPECT_EQ(chip().bus().peek(0x1070), 2u * 9 * 44);

    chip().bus().poke(0x8014, 0xABCDFFFF);  // bits 14-31 belong to other fields
    EXPECT_TRUE(kh()->kh_set_ack_timeout(kh(), 64));
    EXPECT_EQ(chip().bus().peek(0x8014), 0xABCDC000u | (2 * 64 * 44));
    EXPECT_EQ(kh()->kh_get_ack_timeout(kh()), 64u);
    EXPECT_EQ(kr_->kh_ack_timeout, 64u);
}

TEST_F(Kr7300Mac, TimingLimitsComeFromTheRegisterWidths)
{
    on_channel(CHANNEL_2GHZ | CHANNEL_HT40PLUS);
    const uint32_t slot_max = 0xFFFF / 44 / 2;
    const uint32_t ack_max = 0x3FFF / 44 / 2;
    EXPECT_TRUE(kh()->kh_set_slot_time(kh(), slot_max));
    EXPECT_FALSE(kh()->kh_set_slot_time(kh(), slot_max + 1));
    EXPECT_TRUE(kh()->kh_set_ack_timeout(kh(), ack_max));
    EXPECT_FALSE(kh()->kh_set_ack_timeout(kh(), ack_max + 1));
    EXPECT_EQ(kr_->kh_ack_timeout, 0xFFFFFFFFu);
}

/* ---- quiet time ------------------------------------------------------------------------ */

TEST_F(Kr7300Mac, QuietFlagsWithAnEmptyLowHalfTurnQuietOff)
{
    chip().bus().poke(0x8240, 0xFF);
    log_registers();
    EXPECT_EQ(kh()->kh_set_quiet(kh(), 100, 10, 0, 0x10000), 0u);
    EXPECT_EQ(writes(), (Writes{{0x8240, 0xBF}}));
}

TEST_F(Kr7300Mac, QuietProgramsPeriodDurationAndStartInOrder)
{
    chip().set_tsf(0x12345678);
    log_registers();
    EXPECT_EQ(kh()->kh_set_quiet(kh(), 100, 10, 0, 1), 0u);
    const Writes expect = {
        {0x80FC, 1u << 17}, {0x8100, 10u << 16}, {0x8238, 100u << 10}, {0x8218, 0x12345678u >> 10}, {0x8240, 0x40},
    };
    EXPECT_EQ(writes(), expect);
}

TEST_F(Kr7300Mac, QuietRetriesOnceWhenTheTsfMovesAndKeepsTheFirstStart)
{
    capture_prints();
    chip().set_tsf(0x400 * 50 + 1000);  // time unit 50
    int moves = 1;
    chip().bus().on_write(0x8218, [&](uint32_t off, uint32_t v) {
        chip().bus().poke(off, v);
        if (moves-- > 0)
            chip().set_tsf(chip().tsf() + 0x400);
    });
    log_registers();
    EXPECT_EQ(kh()->kh_set_quiet(kh(), 100, 10, 0, 1), 0u);
    EXPECT_EQ(chip().bus().writes_to(0x8218), (std::vector<uint32_t>{50, 50}));
    EXPECT_TRUE(printed("kr7300_set_quiet: TSF have moved while trying to set quiet time TSF: 0x0000cbe8"));
}

TEST_F(Kr7300Mac, QuietGivesUpAfterTheTsfMovesTwice)
{
    chip().bus().on_write(0x8218, [&](uint32_t off, uint32_t v) {
        chip().bus().poke(off, v);
        chip().set_tsf(chip().tsf() + 0x400);
    });
    log_registers();
    EXPECT_EQ(kh()->kh_set_quiet(kh(), 100, 10, 77, 1), KR7300_QUIET_TSF_MOVED);
    EXPECT_EQ(chip().bus().writes_to(0x8218), (std::vector<uint32_t>{77, 77}));
}

/* ---- RIFS ---------------------------------------------------------------------------- */

TEST_F(Kr7300Mac, RxRifsIsRefusedOnChipsWithoutTheRifsDelay)
{
    kh()->kh_caps.hc_word1 = 0;
    log_registers();
    EXPECT_TRUE(kh()->kh_set_11n_rx_rifs(kh(), false)) << "capability 39 off: nothing to do";
    kh()->kh_caps.hc_word1 = 1u << 31;
    EXPECT_FALSE(kh()->kh_set_11n_rx_rifs(kh(), false)) << "capability 108: not on MAC 0x280";
    EXPECT_TRUE(writes().empty());
}

struct RifsCase {
    uint32_t flags;
    uint32_t delay;
};

class Kr7300Rifs : public Kr7300Mac, public ::testing::WithParamInterface<RifsCase> {};

TEST_P(Kr7300Rifs, OffSavesAndSetsTheSearchDelayOnRestores)
{
    sim::Kr7300ChipConfig cfg;
    cfg.mac_version = 0x1C0;
    cfg.mac_rev = 3;
    make(cfg);
    kh()->kh_caps.hc_word1 = 1u << 31;
    kr_->kh_rifs_enabled = 1;
    on_channel(GetParam().flags);
    chip().bus().poke(0xA230, 0xABCDE123);
    chip().bus().poke(0x9E38, 0x12345678);
    EXPECT_TRUE(kh()->kh_set_11n_rx_rifs(kh(), false));
    EXPECT_EQ(chip().bus().peek(0x9E38), 0x10005678u);
    EXPECT_EQ(chip().bus().peek(0xA230), 0xABCDE000u | GetParam().delay);
    EXPECT_EQ(kr_->kh_rifs_enabled, 0u);
    EXPECT_TRUE(kh()->kh_set_11n_rx_rifs(kh(), true));
    EXPECT_EQ(chip().bus().peek(0x9E38), 0x12345678u);
    EXPECT_EQ(chip().bus().peek(0xA230), 0xABCDE123u);
    EXPECT_EQ(kr_->kh_rifs_enabled, 1u);
    log_registers();
    EXPECT_TRUE(kh()->kh_set_11n_rx_rifs(kh(), true));
    EXPECT_TRUE(writes().empty()) << "already on";
}

const RifsCase kRifs[] = {
    {CHANNEL_2GHZ | CHANNEL_HT40PLUS, 0x268},
    {CHANNEL_5GHZ | CHANNEL_HT40MINUS, 0x370},
    {CHANNEL_2GHZ | CHANNEL_HT20, 0x134},
    {CHANNEL_5GHZ | CHANNEL_HT20, 0x1B8},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Rifs, ::testing::ValuesIn(kRifs));

/* ---- 802.11n MAC ------------------------------------------------------------------------ */

TEST_F(Kr7300Mac, Mac2040FollowsTheModeUnlessConfiguredOff)
{
    kh()->kh_set_11n_mac2040(kh(), 1);
    EXPECT_EQ(chip().bus().peek(0x8318), 1u);
    kh()->kh_set_11n_mac2040(kh(), 0);
    EXPECT_EQ(chip().bus().peek(0x8318), 0u);
    kh()->kh_config.kc_mac2040_disable = 1;
    kh()->kh_set_11n_mac2040(kh(), 1);
    EXPECT_EQ(chip().bus().peek(0x8318), 0u);
}

TEST_F(Kr7300Mac, RxClearControlIsTwoReadModifyWrites)
{
    chip().bus().poke(0x8048, 0x5);
    log_registers();
    kh()->kh_set_11n_rx_clear(kh(), 3);
    EXPECT_EQ(writes(), (Writes{{0x8048, 0x10000005}, {0x8048, 0x30000005}}));
    EXPECT_EQ(kh()->kh_get_11n_rx_clear(kh()), 3u);
    kh()->kh_set_11n_rx_clear(kh(), 2);
    EXPECT_EQ(chip().bus().peek(0x8048), 0x20000005u);
    EXPECT_EQ(kh()->kh_get_11n_rx_clear(kh()), 0u);
}

/* ---- busy counters --------------------------------------------------------------------- */

void set_busy(Kr7300Chip& chip, uint32_t rx_clear, uint32_t ext, uint32_t cycles)
{
    chip.set_counter(Kr7300Chip::kRxClearCount, rx_clear);
    chip.set_counter(Kr7300Chip::kExtRxClearCount, ext);
    chip.set_counter(Kr7300Chip::kCycleCount, cycles);
}

TEST_F(Kr7300Mac, ExtensionBusyAnswers255FirstThenAPercentage)
{
    capture_prints();
    set_busy(chip(), 1000, 0x1000, 0x100);
    EXPECT_EQ(kh()->kh_get_11n_ext_busy(kh()), 255u);
    EXPECT_TRUE(printed("kr7300_get_11n_ext_busy: cycle counter wrap. ExtBusy = 0"));
    set_busy(chip(), 2000, 0x1000 + 0x28F5C29, 0x100 + 0x30000000);
    EXPECT_EQ(kh()->kh_get_11n_ext_busy(kh()), 5u) << "(0x51EB8 x 100) / 0x600000";
}

struct ExtBusyCase {
    const char* desc;
    uint32_t d_ext, d_cycles;
    uint32_t busy;
};

class Kr7300ExtBusy : public Kr7300Mac, public ::testing::WithParamInterface<ExtBusyCase> {};

TEST_P(Kr7300ExtBusy, FromTheCounterDeltas)
{
    const ExtBusyCase& c = GetParam();
    set_busy(chip(), 10, 10, 10);
    kh()->kh_get_11n_ext_busy(kh());
    set_busy(chip(), 10, 10 + c.d_ext, 10 + c.d_cycles);
    EXPECT_EQ(kh()->kh_get_11n_ext_busy(kh()), c.busy) << c.desc;
    EXPECT_EQ(kr_->kh_ext_busy_cycles, 10 + c.d_cycles) << "the values read become the snapshot";
}

const ExtBusyCase kExtBusy[] = {
    {"quarter", 250, 1000, 25},
    {"no cycles passed", 0, 0, 255},
    {"busier than the cycles", 2000, 1000, 100},
    {"large delta, small cycle count", 0x30000000, 0x50, 255},
    {"largest direct delta", 0x28F5C28, 0x28F5C28, 100},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300ExtBusy, ::testing::ValuesIn(kExtBusy));

TEST_F(Kr7300Mac, ExtensionBusyAfterACounterWentBackIsUnknown)
{
    set_busy(chip(), 100, 100, 100);
    kh()->kh_get_11n_ext_busy(kh());
    set_busy(chip(), 50, 200, 200);  // receive clear went back
    EXPECT_EQ(kh()->kh_get_11n_ext_busy(kh()), 255u);
}

TEST_F(Kr7300Mac, BusyPercentagesStayRightOverIntervalsLongerThanASecond)
{
    capture_prints();
    chip().set_counter(Kr7300Chip::kCycleCount, 1);
    chip().set_counter_rate(Kr7300Chip::kCycleCount, 44);      // 44 MHz
    chip().set_counter_rate(Kr7300Chip::kRxClearCount, 22);
    chip().set_counter_rate(Kr7300Chip::kRxFrameCount, 11);
    chip().set_counter_rate(Kr7300Chip::kTxFrameCount, 4.4);
    uint32_t rc = 99, rf = 99, tf = 99;
    EXPECT_FALSE(kh()->kh_get_mib_cycle_counts_pct(kh(), &rc, &rf, &tf));
    EXPECT_TRUE(printed("cycle counter wrap"));
    EXPECT_EQ(rc, 99u);
    EXPECT_FALSE(kh()->kh_get_mib_cycle_counts_pct(kh(), &rc, &rf, &tf)) << "no cycle passed";
    plat::run_for_ms(2000);  // 88 million cycles: x100 no longer fits 32 bits
    ASSERT_TRUE(kh()->kh_get_mib_cycle_counts_pct(kh(), &rc, &rf, &tf));
    EXPECT_EQ(rc, 50u);
    EXPECT_EQ(rf, 25u);
    EXPECT_EQ(tf, 10u);
}

TEST_F(Kr7300Mac, CycleCountsReadTheFourCountersAndWhetherFramesMoved)
{
    chip().set_counter(Kr7300Chip::kTxFrameCount, 1);
    chip().set_counter(Kr7300Chip::kRxFrameCount, 2);
    chip().set_counter(Kr7300Chip::kRxClearCount, 3);
    chip().set_counter(Kr7300Chip::kCycleCount, 4);
    kel_hal_cycle_counts c{};
    kh()->kh_get_mib_cycle_counts(kh(), &c);
    EXPECT_EQ(c.tx_frame_count, 1u);
    EXPECT_EQ(c.rx_frame_count, 2u);
    EXPECT_EQ(c.rx_clear_count, 3u);
    EXPECT_EQ(c.cycle_count, 4u);
    EXPECT_EQ(c.rx_frame_moving, 0);
    EXPECT_EQ(c.tx_frame_moving, 0);

    uint32_t rx = 100;
    chip().bus().on_read(Kr7300Chip::kRxFrameCount, [&](uint32_t, uint32_t) { return rx++; });
    log_registers();
    kh()->kh_get_mib_cycle_counts(kh(), &c);
    EXPECT_EQ(reads(), (std::vector<uint32_t>{0x80EC, 0x80F0, 0x80F4, 0x80F8, 0x80EC, 0x80F0}));
    EXPECT_EQ(c.rx_frame_moving, 1);
    EXPECT_EQ(c.tx_frame_moving, 0);
}

TEST_F(Kr7300Mac, VowStatsFillOnlyTheSelectedCounters)
{
    chip().set_counter(Kr7300Chip::kRxClearCount, 30);
    chip().set_counter(Kr7300Chip::kCycleCount, 40);
    chip().set_counter(Kr7300Chip::kExtRxClearCount, 50);
    kel_hal_vow_stats s = {0xAAAA, 0xBBBB, 0, 0, 0xCCCC};
    kh()->kh_get_vow_stats(kh(), &s, 0x0C);
    EXPECT_EQ(s.tx_frame_count, 0xAAAAu);
    EXPECT_EQ(s.rx_frame_count, 0xBBBBu);
    EXPECT_EQ(s.rx_clear_count, 30u);
    EXPECT_EQ(s.cycle_count, 40u);
    EXPECT_EQ(s.ext_rx_clear_count, 0xCCCCu);
    kh()->kh_get_vow_stats(kh(), &s, 0x10);
    EXPECT_EQ(s.ext_rx_clear_count, 50u);
}

TEST_F(Kr7300Mac, ClearMibCountersPulsesTheClearBit)
{
    chip().set_counter(Kr7300Chip::kCycleCount, 12345);
    chip().bus().poke(0x40, 0x11);
    log_registers();
    kh()->kh_clear_mib_counters(kh());
    EXPECT_EQ(writes(), (Writes{{0x40, 0x15}, {0x40, 0x11}}));
    EXPECT_EQ(chip().counter(Kr7300Chip::kCycleCount), 0u);
}

TEST_F(Kr7300Mac, MibMacStatsAccumulateInRegisterOrder)
{
    const uint32_t regs[5] = {0x8090, 0x808C, 0x8088, 0x8094, 0x8098};
    for (uint32_t i = 0; i < 5; i++)
        chip().bus().poke(regs[i], 10 * (i + 1));
    kh()->kh_update_mib_mac_stats(kh());
    kh()->kh_update_mib_mac_stats(kh());
    kel_hal_mib_stats s{};
    kh()->kh_get_mib_mac_stats(kh(), &s);
    for (uint32_t i = 0; i < 5; i++)
        EXPECT_EQ(s.counter[i], 20 * (i + 1)) << i;
}

TEST_F(Kr7300Mac, SmallReadsTakeTheirFields)
{
    chip().bus().poke(0x8058, 0xFD);
    chip().bus().poke(0x9E1C, 0xFFF80FFF | (0x45u << 12));
    chip().bus().poke(0xCF84, 0x12345687);
    EXPECT_EQ(kh()->kh_get_def_antenna(kh()), 5u);
    EXPECT_EQ(kh()->kh_get_cca_threshold(kh()), 0x45u);
    EXPECT_EQ(kh()->kh_get_cur_rssi(kh()), 0x87u);
}

}  // namespace
