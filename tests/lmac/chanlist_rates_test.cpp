// Channel list, wireless modes, rate tables and maps, transmit power,
// spatial-multiplexing power save and the small services.
#include <cstring>

#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {
namespace {

// Covers the channel list, the mapping from channels to modes, rate tables, transmit power, power
// save and a few helpers. Tests shape the chip before attach through next_chip, cap and config_,
// and change an attached one through hal_chip and live_cap. After attach they call one driver
// function and look at the driver state, the hardware calls or the callbacks to the protocol
// layer. The rate tests share small tables built in SetUp, whose few entries make every expected
// index and rate easy to work out. The power tests use a fixture of their own with fixed chip
// answers.
class ChanListTest : public LmacTest {
protected:
    void SetUp() override
    {
        LmacTest::SetUp();
        // 11a: 6, 24 and 54 Mb/s; 11g adds 1 Mb/s CCK.
        rates_11a_ = kel_fake::make_rate_table({{6000, 0x0B, 0x8C}, {24000, 0x09, 48}, {54000, 0x0C, 108}});
        // Each entry is the rate in kb/s, the hardware code and the rate in units of 500 kb/s. Bit
        // 0x80 of the last marks a basic rate: 0x82 is 2, or 1 Mb/s, with the mark.
        rates_11g_ = kel_fake::make_rate_table({{1000, 0x1B, 0x82}, {6000, 0x0B, 12}, {54000, 0x0C, 108}});
        half_ = kel_fake::make_rate_table({{3000, 0x0B, 6}});
        quarter_ = kel_fake::make_rate_table({{1500, 0x0B, 3}});
    }
    // Kept as members because the driver stores pointers to the tables it is given, as the checks
    // on sc_rates and sc_currates show.
    kel_hal_rate_table rates_11a_{}, rates_11g_{}, half_{}, quarter_{};
};

/* ---- channel list --------------------------------------------------------------- */

TEST_F(ChanListTest, AttachHandsTheHardwareLayersChannelListToTheProtocolLayer)
{
    attach_ok();
    const kel_fake::CallbackRecorder& cb = kel_fake::callbacks();
    ASSERT_EQ(1u, cb.count("setup_channel_list"));
    EXPECT_EQ(&upper_, cb.upper_seen);
    ASSERT_FALSE(cb.channels.empty());
    bool has_2412 = false, has_5180 = false;
    for (const kel_channel& c : cb.channels) {
        // Frequency and band flag must agree on the same entry; a 2412 MHz channel marked as 5 GHz
        // would not count.
        has_2412 |= c.channel == 2412 && (c.channel_flags & CHANNEL_2GHZ);
        has_5180 |= c.channel == 5180 && (c.channel_flags & CHANNEL_5GHZ);
    }
    EXPECT_TRUE(has_2412);
    EXPECT_TRUE(has_5180);
    EXPECT_LE(cb.channels.size(), KEL_MAX_CHANNELS);
}

TEST_F(ChanListTest, ModeMasksAreAndedAfterDroppingModesOfMissingBases)
{
    config_.wmode_sel = KH_MODE_11B | KH_MODE_11G | KH_MODE_108G;
    // Traced: without 11g this mask loses 108g too, since 108g builds on it. What both masks then
    // share is 11b alone. Combining them before dropping would leave 108g in the list without its
    // base mode.
    config_.wmode_sel_ht = KH_MODE_ALL & ~KH_MODE_11G;  // no 11g: 108g goes with it
    attach_ok();
    const kel_fake::CallbackRecorder& cb = kel_fake::callbacks();
    ASSERT_FALSE(cb.channels.empty());
    for (const kel_channel& c : cb.channels) {
        // The passive flag may be added to a channel by the regulatory rules and says nothing
        // about the mode, so it is masked out.
        EXPECT_EQ(CHANNEL_B, c.channel_flags & ~CHANNEL_PASSIVE) << c.channel << " flags 0x" << std::hex
                                                                  << c.channel_flags;
    }
}

TEST_F(ChanListTest, ListFailureFreesTheTableAndReportsTheDomain)
{
    attach_ok();
    hal_chip().caps[{KH_CAP_REG_DMN, 0}] = {KH_CAP_YES, 0x0FFF};
    // Set in the capability answer and in the hardware layer's own field, so both sources name the
    // same unknown domain.
    sc->sc_hal->kh_regdomain = 0x0FFF;  // no such pair: the builder refuses
    // Attach has already delivered one list; clearing the record makes the count of 0 below speak
    // for the failing call.
    kel_fake::callbacks().calls.clear();
    EXPECT_EQ(STATUS_INVALID_PARAMETER, kel_getchannels(sc, 0, 0, 0));
    EXPECT_TRUE(kel_fake::services().asserted("unable to collect channel list from hal"));
    EXPECT_EQ(0u, kel_fake::callbacks().count("setup_channel_list"));
}

TEST_F(ChanListTest, TableAllocationFailureReturnsInsufficientResources)
{
    attach_ok();
    // Armed after attach, so that the first allocation to fail is the channel table itself.
    plat::fail_nth_allocation(1);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, kel_getchannels(sc, 840, 0, 0));
    plat::clear_failure_injection();
    EXPECT_TRUE(kel_fake::services().asserted("unable to allocate channel table"));
}

/* ---- channel to wireless mode ----------------------------------------------------- */

struct ModeCase {
    uint32_t flags;
    uint32_t mode;
};

class HalChan2ModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(HalChan2ModeTest, FirstWholeMatchWins)
{
    kel_channel chan{};
    // Stays at 5180 for the 2 GHz flag sets too: the mode follows from the flags, not from the
    // frequency.
    chan.channel = 5180;
    chan.channel_flags = GetParam().flags;
    EXPECT_EQ(GetParam().mode, kel_halchan2mode(&chan)) << std::hex << GetParam().flags;
}

// A mode matches when all of its bits are present, and the order of the tests settles overlaps.
// 0x10140 holds both 0x140 (mode 0) and 0x10100 (mode 5) and gives 0. 0x150 also holds 0x140 but
// gives 3, and 0xD0 also holds 0xC0 but gives 4, so those longer patterns have to be tested before
// the shorter ones.
const ModeCase kModeCases[] = {
    {0x10100, 5},  // 5 GHz HT20
    {0x10140, 0},  // the 5 GHz OFDM test comes first
    {0xD0, 4},     {0x150, 3},     {0x140, 0},     {0xC0, 2},      {0xA0, 1},
    {0x10080, 6},  {0x20100, 7},   {0x40100, 8},   {0x20080, 9},   {0x40080, 10},
    {0x100D0, 4},  // 108g before 11g HT20
    {0x0, 1},      // no mode: 11b
};

INSTANTIATE_TEST_SUITE_P(Flags, HalChan2ModeTest, ::testing::ValuesIn(kModeCases));

/* ---- rate tables and maps ------------------------------------------------------------------ */

TEST_F(ChanListTest, EachModeWithATableIsAnnouncedAndModeZeroBecomesCurrent)
{
    next_chip().rate_tables[KH_MODE_11A] = &rates_11a_;
    next_chip().rate_tables[KH_MODE_11G] = &rates_11g_;
    // Keys 0x200 and 0x400 select the half-rate and quarter-rate tables, which are stored apart
    // from the per-mode array.
    next_chip().rate_tables[0x200] = &half_;
    next_chip().rate_tables[0x400] = &quarter_;
    attach_ok();

    EXPECT_EQ(&rates_11a_, sc->sc_rates[0]);
    EXPECT_EQ(&rates_11g_, sc->sc_rates[2]);
    EXPECT_EQ(nullptr, sc->sc_rates[1]);
    EXPECT_EQ(&half_, sc->sc_half_rates);
    EXPECT_EQ(&quarter_, sc->sc_quarter_rates);
    const auto& setups = kel_fake::callbacks().rate_setups;
    // Two modes with tables, then half and quarter rate, in that order; modes without a table are
    // not announced.
    ASSERT_EQ(4u, setups.size());
    EXPECT_EQ(0u, setups[0].mode);
    EXPECT_EQ(&rates_11a_, setups[0].table);
    EXPECT_EQ(2u, setups[1].mode);
    EXPECT_EQ(1u, setups[2].kind) << "half rate";
    EXPECT_EQ(2u, setups[3].kind) << "quarter rate";
    EXPECT_EQ(&rates_11a_, sc->sc_currates);
    EXPECT_EQ(0u, sc->sc_curmode);
}

TEST_F(ChanListTest, SetCurModeFillsTheRateMapsAndTheLedBlinkTable)
{
    next_chip().rate_tables[KH_MODE_11A] = &rates_11a_;
    attach_ok();
    kel_setcurmode(sc, 0);

    // The map goes from hardware code to table index, following the order of the entries in SetUp.
    EXPECT_EQ(0, sc->sc_rixmap[0x0B]);
    EXPECT_EQ(1, sc->sc_rixmap[0x09]);
    EXPECT_EQ(2, sc->sc_rixmap[0x0C]);
    // 0xFF means no such rate: code 0x1B is in the 11g table but not in the 11a table used here.
    EXPECT_EQ(0xFF, sc->sc_rixmap[0x1B]);

    const kel_hwmap_entry& r54 = sc->sc_hwmap[0x0C];
    EXPECT_EQ(108, r54.ieeerate);
    EXPECT_EQ(54000u, r54.rate_kbps);
    EXPECT_EQ(40, r54.led_on);
    EXPECT_EQ(10, r54.led_off);
    // The table holds 0x8C; without bit 0x80 that is 12, or 6 Mb/s.
    EXPECT_EQ(12, sc->sc_hwmap[0x0B].ieeerate) << "the basic-rate bit is dropped";
    EXPECT_EQ(160, sc->sc_hwmap[0x0B].led_on);
    EXPECT_EQ(40, sc->sc_hwmap[0x0B].led_off);
    // A code without an entry still gets blink times, the slow 500 and 130, so the LED code finds
    // usable values for any code.
    const kel_hwmap_entry& unknown = sc->sc_hwmap[0x55];
    EXPECT_EQ(500, unknown.led_on);
    EXPECT_EQ(130, unknown.led_off);
    EXPECT_EQ(0u, unknown.rate_kbps);
    EXPECT_EQ(0, sc->sc_protrix);
    EXPECT_EQ(0, sc->sc_mgmt_rix);
}

TEST_F(ChanListTest, ProtectionRateIndexDependsOnCapability116)
{
    // Every mode gets the same table, so a difference in the protection index can come only from
    // the mode and the capability.
    for (uint32_t mode = 0; mode < KEL_NUM_WIRELESS_MODES; mode++)
        next_chip().rate_tables[kel_mode_to_hal_mode(mode)] = &rates_11g_;
    attach_ok();
    for (uint32_t mode = 0; mode < KEL_NUM_WIRELESS_MODES; mode++) {
        kel_setcurmode(sc, mode);
        // In this table index 1 is 6 Mb/s and index 0 is 1 Mb/s, so mode 2 protects with the OFDM
        // rate.
        EXPECT_EQ(mode == 2 ? 1 : 0, sc->sc_protrix) << "without capability 116, mode " << mode;
    }
    // Changed on the attached chip: the capability is looked at on each kel_setcurmode, not once
    // at attach.
    live_cap(116);
    for (uint32_t mode = 0; mode < KEL_NUM_WIRELESS_MODES; mode++) {
        const bool g_modes = mode == 2 || mode == 4 || mode == 6 || mode == 9 || mode == 10;
        kel_setcurmode(sc, mode);
        EXPECT_EQ(g_modes ? 4 : 0, sc->sc_protrix) << "with capability 116, mode " << mode;
    }
}

// A code map may name entries past the table's count (a map left from a
// longer table): those codes get no rate, as codes without an entry.
TEST_F(ChanListTest, CodeMapEntriesPastTheTableAreIgnored)
{
    // A copy, so the damage done here does not reach the fixture's own table.
    kel_hal_rate_table rt = rates_11a_;
    rt.info[rt.rate_count] = rt.info[rt.rate_count - 1];  // a stale entry behind the count
    // Index 3 is the first past the three valid entries and holds a believable 54 Mb/s entry. A
    // lookup that ignored the count would report 54000 here instead of 0. Index 200 below lies far
    // outside.
    rt.rate_code_to_index[0x55] = (uint8_t)rt.rate_count;
    rt.rate_code_to_index[0x56] = 200;
    next_chip().rate_tables[KH_MODE_11A] = &rt;
    attach_ok();
    kel_setcurmode(sc, 0);
    for (uint8_t code : {0x55, 0x56}) {
        EXPECT_EQ(0u, sc->sc_hwmap[code].rate_kbps) << (int)code;
        EXPECT_EQ(0, sc->sc_hwmap[code].ieeerate) << (int)code;
        EXPECT_EQ(500, sc->sc_hwmap[code].led_on) << (int)code;
    }
    EXPECT_EQ(54000u, sc->sc_hwmap[0x0C].rate_kbps);
}

TEST_F(ChanListTest, ModeWithoutATableKeepsTheCurrentTable)
{
    next_chip().rate_tables[KH_MODE_11A] = &rates_11a_;
    attach_ok();
    kel_setcurmode(sc, 7);
    EXPECT_EQ(&rates_11a_, sc->sc_currates);
    EXPECT_EQ(0u, sc->sc_curmode);
    // After such a call the old table and mode stay current, but the code-to-index map is empty
    // until a mode with a table is set.
    EXPECT_EQ(0xFF, sc->sc_rixmap[0x0C]) << "the index map is cleared first";
    EXPECT_TRUE(kel_fake::services().asserted("no h/w rate set for phy mode"));
}

TEST_F(ChanListTest, RateSetupOfAnInvalidModePrintsAndAnswersZero)
{
    attach_ok();
    plat::capture_debug_prints(true);
    // Modes run from 0 to 10, so 11 is the first value out of range.
    EXPECT_EQ(0, kel_rate_setup(sc, 11));
    auto prints = plat::debug_prints();
    ASSERT_FALSE(prints.empty());
    EXPECT_NE(std::string::npos, prints.back().text.find("invalid mode 11"));
}

/* ---- transmit power ------------------------------------------------------------------------- */

class TxPowerTest : public LmacTest {
protected:
    void bring_up(uint32_t flags)
    {
        attach_ok();
        // The recorded channel follows the band in the flags, since the band decides which limit
        // and which user adjustment apply.
        sc->sc_curchan.channel = (flags & CHANNEL_2GHZ) ? 2412 : 5180;
        sc->sc_curchan.channel_flags = flags;
        // Fixed answers: 30 is the current limit, 40 the maximum and 0 the power scale. The
        // current limit stays 30 whatever a test programs through set_tx_power_limit.
        live_cap(KH_CAP_TXPOW, 1, 30);
        live_cap(KH_CAP_TXPOW, 2, 40);
        live_cap(KH_CAP_TXPOW, 3, 0);
        // Drops the power programming done during attach, so that limits() starts empty.
        hal_state().calls.clear();
        kel_fake::callbacks().txpow_updates.clear();
    }
    std::vector<kel_fake::HalCall> limits() { return hal_state().only("set_tx_power_limit"); }
};

TEST_F(TxPowerTest, TwoGigahertzChannelProgramsTheTwoGigahertzLimit)
{
    bring_up(CHANNEL_G);
    sc->sc_txpow_limit_2g = 50;
    kel_update_txpow(sc, 60);
    auto l = limits();
    ASSERT_EQ(1u, l.size());
    EXPECT_EQ(50u, l[0].a);
    EXPECT_EQ(0u, l[0].b);
    EXPECT_EQ(60u, l[0].c);
    // The recorded power is what the chip reports, 30, and not the 50 just programmed.
    EXPECT_EQ(30, sc->sc_curtxpow) << "read back";
    ASSERT_EQ(1u, kel_fake::callbacks().txpow_updates.size());
    EXPECT_EQ(std::make_pair(30u, 40u), kel_fake::callbacks().txpow_updates[0]);
}

TEST_F(TxPowerTest, ConfiguredPowerReplacesTheBandLimitAndAnUnchangedLimitIsNotReprogrammed)
{
    bring_up(CHANNEL_A);
    sc->sc_txpow_config = 30;
    kel_update_txpow(sc, 60);
    ASSERT_EQ(1u, limits().size());
    EXPECT_EQ(30u, limits()[0].a) << "instead of the 5 GHz limit 63";
    kel_update_txpow(sc, 60);
    EXPECT_EQ(1u, limits().size()) << "30 is the limit read back: nothing to program";
    // The force request lasts for one update: it overrides the comparison with the read-back limit
    // and is then cleared.
    sc->sc_txpow_force = 1;
    kel_update_txpow(sc, 60);
    EXPECT_EQ(2u, limits().size()) << "forced";
    EXPECT_EQ(0, sc->sc_txpow_force);
    EXPECT_EQ(3u, kel_fake::callbacks().txpow_updates.size()) << "the protocol layer hears every update";
}

TEST_F(TxPowerTest, NegativeUserAdjustmentProgramsTheMaximumLessTheAdjustment)
{
    bring_up(CHANNEL_A);
    sc->sc_txpow_user_5g = -6;
    kel_update_txpow(sc, 60);
    auto l = limits();
    // Two steps: the band limit goes out first, then the maximum lowered by the adjustment, 40 - 6
    // = 34.
    ASSERT_EQ(2u, l.size());
    EXPECT_EQ(63u, l[0].a) << "the 5 GHz limit";
    EXPECT_EQ(34u, l[1].a) << "maximum 40 less 6";
    EXPECT_EQ(60u, l[1].c);
}

TEST_F(TxPowerTest, NegativeUserAdjustmentReprogramsEvenAnUnchangedLimit)
{
    bring_up(CHANNEL_A);
    sc->sc_txpow_config = 30;
    kel_update_txpow(sc, 60);
    ASSERT_EQ(1u, limits().size());
    ASSERT_EQ(30, sc->sc_curtxpow) << "the limit read back: unchanged from here";
    // The limit of 30 equals the one read back and would be skipped by itself. The adjustment
    // forces both writes, adding two calls to the first one.
    sc->sc_txpow_user_5g = -6;
    kel_update_txpow(sc, 60);
    auto l = limits();
    ASSERT_EQ(3u, l.size()) << "the limit first, then the lowered maximum";
    EXPECT_EQ(30u, l[1].a);
    EXPECT_EQ(34u, l[2].a);
}

TEST_F(TxPowerTest, UserAdjustmentBeyondTheMaximumProgramsZeroNotAWrappedLimit)
{
    bring_up(CHANNEL_G);
    // 4 - 10 is negative. The limit is passed as an unsigned number, so without stopping at 0 it
    // would wrap round to a huge power.
    live_cap(KH_CAP_TXPOW, 2, 4);
    sc->sc_txpow_user_2g = -10;
    kel_update_txpow(sc, 60);
    auto l = limits();
    ASSERT_EQ(2u, l.size());
    EXPECT_EQ(0u, l[1].a);
}

TEST_F(TxPowerTest, PowerChangeReappliesThePreDistortionTableOnACalibratedChannel)
{
    bring_up(CHANNEL_A);
    sc->sc_paprd_enabled = 1;
    // Bit 0 says the channel is trained and bit 1 that its table has been written. A power change
    // makes the written table stale but keeps the training, so 0x3 becomes 0x1.
    sc->sc_curchan.paprd_state = 0x3;
    kel_update_txpow(sc, 60);
    EXPECT_EQ(0x1, sc->sc_curchan.paprd_state) << "the table-written bit is cleared";
    EXPECT_EQ(1u, hal_state().count("enable_paprd")) << "the tables applied";
    sc->sc_flags |= KEL_F_SCANNING;
    // Forces the update through although the limit is unchanged, so that scanning is what keeps
    // the tables from being applied again.
    sc->sc_txpow_force = 1;
    kel_update_txpow(sc, 60);
    EXPECT_EQ(1u, hal_state().count("enable_paprd")) << "not while scanning";
}

TEST_F(TxPowerTest, PowerScaleSettingIsProgrammedReadBackAndAResetRequested)
{
    bring_up(CHANNEL_A);
    // Differs from the scale of 0 the chip reports, so it has to be programmed. On the second call
    // the chip already answers 2 and the write is left out.
    sc->sc_txpow_setting = 2;
    kel_update_txpow_setting(sc);
    auto sets = hal_state().only("set_capability");
    ASSERT_EQ(1u, sets.size());
    EXPECT_EQ(15u, sets[0].a);
    EXPECT_EQ(3u, sets[0].b);
    EXPECT_EQ(2u, sets[0].c);
    EXPECT_EQ(2, sc->sc_txpow_setting);
    EXPECT_EQ(1u, kel_fake::services().count("OsRequestReset"));
    kel_update_txpow_setting(sc);
    EXPECT_EQ(1u, hal_state().count("set_capability")) << "unchanged scale";
    EXPECT_EQ(2u, kel_fake::services().count("OsRequestReset")) << "the reset is asked for all the same";
}

/* ---- spatial-multiplexing power save ------------------------------------------------------------ */

TEST_F(ChanListTest, StationSmPowerSaveProgramsTheChipAndTellsRateControl)
{
    attach_ok();
    kel_node node{};
    node.an_sc = sc;
    // Mode 0 reaches the chip as 0 and mode 2, in the next call, as 3: the node keeps the
    // protocol's value while the chip has its own numbering.
    sc->sc_ops.update_sm_pwrsave(sc, &node, 0, 1);
    sc->sc_ops.update_sm_pwrsave(sc, &node, 2, 0);
    auto modes = hal_state().only("set_sm_power_mode");
    ASSERT_EQ(2u, modes.size());
    EXPECT_EQ(0u, modes[0].a);
    EXPECT_EQ(3u, modes[1].a);
    EXPECT_EQ(2, node.an_smps);
    EXPECT_EQ(1u, kel_fake::callbacks().count("rate_notify"));

    // The configured mask has chains 0 and 2, while the current one has been narrowed to a single
    // chain.
    sc->sc_rx_chainmask = 5;
    sc->sc_cur_rxchainmask = 1;
    // Works without a node: the receive chains are restored, and with no station to report on, the
    // rate control count stays at 1.
    sc->sc_ops.update_sm_pwrsave(sc, nullptr, 1, 1);
    EXPECT_EQ(5, sc->sc_cur_rxchainmask) << "the configured receive chains come back";
    // The number of chains is the number of bits set in mask 5.
    EXPECT_EQ(2, sc->sc_rx_chains);
    EXPECT_EQ(1u, kel_fake::callbacks().count("rate_notify"));
}

TEST_F(ChanListTest, AccessPointSmPowerSaveOnlyRecordsTheNodesMode)
{
    attach_ok();
    // As access point the power save mode belongs to the remote station, so the chip's own receive
    // mode is left alone.
    sc->sc_opmode = HAL_M_HOSTAP;
    kel_node node{};
    node.an_sc = sc;
    sc->sc_ops.update_sm_pwrsave(sc, &node, 2, 1);
    EXPECT_EQ(2, node.an_smps);
    EXPECT_EQ(0u, hal_state().count("set_sm_power_mode"));
    EXPECT_EQ(1u, kel_fake::callbacks().count("rate_notify"));
}

/* ---- small services ------------------------------------------------------------------------ */

struct TsfCase {
    const char* desc;
    uint32_t stamp_bits;   // capability 100; 0 = not supported (15)
    uint64_t tsf;
    uint32_t rstamp;
    uint64_t expect;
};

// The result is the TSF with its low bits replaced by the stamp, one stamp period earlier if the
// stamp is larger than those bits. Row one: the low 15 bits of 0x123458010 are 0x0010, less than
// 0x7FF0, so the stamp predates a wrap; 0x8000 is taken off and the result is 0x123457FF0. In row
// three 0x7F00 is below 0x7FF0, so nothing is taken off.
const TsfCase kTsfCases[] = {
    {"stamp after the TSF's low bits", 0, 0x123458010ull, 0x7FF0, 0x123457FF0ull},
    {"stamp just before the wrap", 0, 0x123450005ull, 0x7FFE, 0x12344FFFEull},
    {"stamp before the TSF", 0, 0x123457FF0ull, 0x7F00, 0x123457F00ull},
    {"bits above the stamp are ignored", 0, 0x123450100ull, 0xFFFF0080, 0x123450080ull},
    {"32-bit stamps", 32, 0x500000010ull, 0xFFFFFFF0u, 0x4FFFFFFF0ull},
    {"12-bit stamps", 12, 0x1000, 0xFFF, 0xFFF},
};

class RxTsfTest : public LmacTest, public ::testing::WithParamInterface<TsfCase> {};

TEST_P(RxTsfTest, ExtendsTheStampWithTheTsf)
{
    const TsfCase& c = GetParam();
    // A row with 0 leaves the capability unset and tests the default width of 15 bits.
    if (c.stamp_bits)
        cap(100, 0, c.stamp_bits);
    attach_ok();
    hal_chip().tsf64 = c.tsf;
    EXPECT_EQ(c.expect, kel_rx_extend_tsf(sc, c.rstamp)) << c.desc;
}

INSTANTIATE_TEST_SUITE_P(Stamps, RxTsfTest, ::testing::ValuesIn(kTsfCases));

TEST(LmacNames, OperatingModesAndAddresses)
{
    EXPECT_STREQ("HAL_M_IBSS", kel_hal_opmode_name(0));
    EXPECT_STREQ("HAL_M_STA", kel_hal_opmode_name(1));
    EXPECT_STREQ("HAL_M_HOSTAP", kel_hal_opmode_name(6));
    EXPECT_STREQ("HAL_M_MONITOR", kel_hal_opmode_name(8));
    // The valid values have gaps, so a number between two known modes must get the fallback text.
    EXPECT_STREQ("Unknown hal_opmode", kel_hal_opmode_name(2));
    const uint8_t mac[6] = {0x02, 0x1A, 0xFF, 0x30, 0x4B, 0x5C};
    EXPECT_STREQ("02:1a:ff:30:4b:5c", kel_mac_to_string(mac));
    // A null address gives a printable text, so debug prints can pass an optional address without
    // a check.
    EXPECT_STREQ("(null)", kel_mac_to_string(nullptr));
}

TEST_F(ChanListTest, NotifyUpperUsesTheOsNotifyCallback)
{
    attach_ok();
    kel_notify_upper(sc, nullptr, 23602);
    EXPECT_EQ(1u, kel_fake::callbacks().count("os_notify"));
    EXPECT_EQ(0u, kel_osnetif_flowcntrl_enabled(sc));
}

}  // namespace
}  // namespace lmac_test
