// kr7100 transmit power on the simulated kr7100: the per-rate table from
// targets, CTLs, regulatory and caller limits; the PCDAC and PDADC power
// tables from the image's curves; the rate and table registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "hal/kr7100/kr7100_image.h"
#include "hal/kr7100/kr7100_radio.h"
#include "tests/hal/kr7100/kr7100_fixture.h"

namespace {

using kr7100_test::Kr7100Test;

/* One detector gain of a PDADC pier: five points, powers in quarter dB,
   readings rising by 2 per quarter dB from base. */
void vpd_gain(kel_hal_legacy_vpd_gain& g, int16_t first, int16_t last, uint16_t base, uint16_t npoints = 5)
{
    g.points = npoints;
    for (uint32_t i = 0; i < KH_LEGACY_7130_POINTS; i++) {
        // The points are evenly spaced: 40 to 80 gives 40, 50, 60, 70, 80, and base 20 gives
        // readings 20, 40, 60, 80, 100. When last is below first the powers fall, and readings
        // under zero wrap in the unsigned cast: 80 to 40 from base 20 gives 20, 0, 65516 and so
        // on.
        g.power[i] = (int16_t)(first + (last - first) * (int32_t)i / 4);
        g.vpd[i] = (uint16_t)(base + 2 * (g.power[i] - first));
    }
}

class Kr7100TxPowerTest : public Kr7100Test {
protected:
    // Replaces the chip and attaches again, so one test can go through several chips. The ASSERT
    // returns only from this helper, not from the test that called it.
    void attach_chip(uint32_t mac, uint32_t rev, uint8_t radio)
    {
        make_chip(chip_of(mac, rev, radio));
        ASSERT_NE(attach(), nullptr) << status_;
        chan_ = kel_hal_chan_entry{};
    }
    // Goes through k() on each call, so after another attach_chip() it must be called again; a
    // reference taken earlier belongs to the earlier state.
    kel_hal_legacy_eeprom& ee() { return k()->kh_eeImage; }
    /* The channel as the current one, so the CTL and antenna lookups find it. */
    kel_hal_chan_entry* current(uint16_t mhz, uint32_t flags, int8_t max_reg_dbm)
    {
        chan_.channel = mhz;
        chan_.channel_flags = flags;
        chan_.max_reg_tx_power = max_reg_dbm;
        // The handle keeps a pointer to the fixture's chan_, so a later call to current() changes
        // the channel in place, and TearDown() has to clear the pointer.
        kh()->kh_curchan = &chan_;
        return &chan_;
    }
    void targets(uint32_t mode, int16_t chan, int16_t p54, int16_t p48, int16_t p36, int16_t p6)
    {
        kel_hal_legacy_target_list& l = ee().target_power[mode];
        // With a single record there is nothing to interpolate, so the same targets apply at any
        // frequency. The powers run from the 54 Mb/s rate down to the 6 Mb/s rate.
        l.count = 1;
        l.entry[0] = {chan, {p54, p48, p36, p6}};
    }
    /* Two gains on two 11g piers with equal curves: gain 3 from 20 to 40
       half dB, gain 0 from 4 to 24. */
    void pdadc_two_gains(uint32_t mode, uint16_t f1, uint16_t f2)
    {
        ee().power_layout = KR7100_POWER_MAP_PDADC;
        kel_hal_legacy_vpd_mode& m = ee().vpd[mode];
        // Clearing the mode leaves gains 1 and 2 with no points, so only gains 3 and 0 count as
        // used.
        m = kel_hal_legacy_vpd_mode{};
        m.pier_count = 2;
        for (uint32_t p = 0; p < 2; p++) {
            m.pier[p].channel = p ? f2 : f1;
            // In half dB gain 3 covers 20 to 40 and gain 0 covers 4 to 24. Readings rise by 4 per
            // half dB, which is the step the table tests expect between entries.
            vpd_gain(m.pier[p].gain[3], 40, 80, 20);
            vpd_gain(m.pier[p].gain[0], 8, 48, 10);
        }
    }
    // The table is read as signed so that an index below zero would show as negative and not as a
    // large number.
    int16_t rate(uint32_t i) { return (int16_t)k()->kh_ratePowerTable[i]; }
    // k() is null if attach failed, hence the test. The current channel is cleared before the base
    // teardown because chan_ belongs to this fixture and not to the handle.
    void TearDown() override
    {
        if (k())
            kh()->kh_curchan = nullptr;
        Kr7100Test::TearDown();
    }

    kel_hal_chan_entry chan_{};
};

/* ---- rate table ------------------------------------------------------------------ */

TEST_F(Kr7100TxPowerTest, OfdmRatesFromTargetsRegulatoryAndLimit)
{
    attach_chip(10, 5, 0x62);
    // Rates 0 to 4 take the last target 34, and rates 5, 6 and 7 take 32, 28 and 26. All are in
    // half dB, so the regulatory 20 dBm is 40 and limits none of them.
    targets(0, 5180, 26, 28, 32, 34);
    struct Case {
        int32_t limit;
        uint8_t floor_db;
        int16_t r0_4, r5, r6, r7, lowest, highest;
        uint32_t reported;
    } cases[] = {
        {63, 0, 34, 32, 28, 26, 26, 34, 34},
        {20, 0, 20, 20, 20, 20, 20, 20, 20},
        {20, 12, 24, 24, 24, 24, 24, 24, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        // The floor is in dB and the rates in half dB: a floor of 12 lifts the limit of 20 to 24
        // for every rate. The reported level stays at 20, the value before the floor.
        k()->kh_txPowerFloor = c.floor_db;
        kel_hal_chan_entry* e = current(5180, CHANNEL_A, 20);
        int16_t lo, hi;
        ASSERT_TRUE(kr7100SetRateTable(kh(), e, 0, c.limit, &lo, &hi));
        for (uint32_t i = 0; i <= 4; i++)
            EXPECT_EQ(rate(i), c.r0_4) << i;
        EXPECT_EQ(rate(5), c.r5);
        EXPECT_EQ(rate(6), c.r6);
        EXPECT_EQ(rate(7), c.r7);
        EXPECT_EQ(lo, c.lowest);
        EXPECT_EQ(hi, c.highest);
        EXPECT_EQ(k()->kh_reportedPowerLevel, c.reported);
        EXPECT_EQ(kh()->kh_max_power_level, c.reported);
        for (uint32_t i = 8; i <= 14; i++)
            EXPECT_EQ(rate(i), 0) << "no CCK rates on 11a";
    }
}

TEST_F(Kr7100TxPowerTest, CtlEdgesWorldTakesTheSmallestSpecificTheFirst)
{
    attach_chip(10, 5, 0x62);
    // Targets of 40 lie above the edge powers of 30, 20 and 10, and the regulatory limit of 30 dBm
    // is 60, so a lower rate can come only from a CTL.
    targets(0, 5180, 40, 40, 40, 40);
    ee().ctl_count = 32;
    // The code 0x10 appears twice with different powers, 30 and 10. That tells the two lookups
    // apart: the specific one stops at the first match, the world one goes on to the smallest.
    const uint16_t codes[3] = {0x10, 0x30, 0x10};
    const uint16_t powers[3] = {30, 20, 10};
    for (uint32_t i = 0; i < 3; i++) {
        ee().ctl_codes[i] = codes[i];
        ee().ctl_edges[i][0] = {5180, powers[i], 0};
        ee().ctl_edges[i][1] = {5320, 50, 0};
    }
    struct Case {
        uint8_t ctl;
        uint16_t mhz;
        int16_t rate0;
    } cases[] = {
        {0x10, 5180, 30},   // the first 0x10
        {0xF0, 5180, 10},   // every CTL of low nibble 0: the smallest
        {0x30, 5180, 20},
        {0x10, 5200, 40},   // between edges, not in band: no limit (63), the target
        {0x20, 5180, 40},   // no such CTL
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ctl) + " " + std::to_string(c.mhz));
        kel_hal_chan_entry* e = current(c.mhz, CHANNEL_A, 30);
        e->ctl = c.ctl;
        int16_t lo, hi;
        kr7100SetRateTable(kh(), e, 0, 63, &lo, &hi);
        EXPECT_EQ(rate(0), c.rate0);
    }
    // 5200 lies between the edges at 5180 and 5320. With the flag set on the lower edge its 30 now
    // applies there, where the same channel got the target of 40 before.
    ee().ctl_edges[0][0].flag = 1;   // in band: the edge holds between edges too
    kel_hal_chan_entry* e = current(5200, CHANNEL_A, 30);
    e->ctl = 0x10;
    int16_t lo, hi;
    kr7100SetRateTable(kh(), e, 0, 63, &lo, &hi);
    EXPECT_EQ(rate(0), 30);
}

TEST_F(Kr7100TxPowerTest, TargetsInterpolateAndAZeroTargetGivesZero)
{
    attach_chip(10, 5, 0x62);
    kel_hal_legacy_target_list& l = ee().target_power[0];
    l.count = 2;
    l.entry[0] = {5180, {20, 24, 28, 40}};
    l.entry[1] = {5280, {30, 0, 38, 50}};
    kel_hal_chan_entry e{};
    // 5230 is halfway between 5180 and 5280, so 20 and 30 give 25. For the second rate 24 and 0
    // would average 12, but a zero at one end makes the result 0.
    e.channel = 5230;
    int16_t out[4];
    kr7100TargetPowerForChannel(kh(), &e, l, out);
    EXPECT_EQ(out[0], 25);
    EXPECT_EQ(out[1], 0) << "a 0 at either end";
    EXPECT_EQ(out[2], 33);
    EXPECT_EQ(out[3], 45);
    e.channel = 5100;
    kr7100TargetPowerForChannel(kh(), &e, l, out);
    EXPECT_EQ(out[3], 40) << "below the first record: that record";
}

/* ---- PDADC tables ------------------------------------------------------------------ */

TEST_F(Kr7100TxPowerTest, PdadcTwoGainsBoundariesAndTable)
{
    attach_chip(10, 5, 0x62);
    pdadc_two_gains(2, 2412, 2472);
    // The overlap is read from the low bits of this register, so it must be set before the table
    // is built. It decides how far each gain's section runs past its boundary.
    chip().bus().poke(0xA26C, 2);   // gain overlap
    kel_hal_chan_entry e{};
    // 2442 is midway between the piers. Their curves are equal, so interpolation changes nothing
    // and the expected numbers follow from one curve.
    e.channel = 2442;
    e.channel_flags = CHANNEL_G;
    log_registers();
    int16_t lo = 0, hi = 0;
    uint16_t xpd[2] = {};
    ASSERT_TRUE(k()->kh_rfBackend.setPowerTable(kh(), &lo, &hi, &e, xpd));
    EXPECT_EQ(xpd[0], 3);
    EXPECT_EQ(xpd[1], 0);
    // The table starts at gain 3's lowest power, 20 half dB, and the offset is its negative. It is
    // later added to each rate to turn a power into a table index.
    EXPECT_EQ(k()->kh_powerOffset, -20);
    // The first boundary is the middle of gain 3's maximum and gain 0's minimum, (40 + 4) / 2 =
    // 22. The last used gain ends at its maximum plus 4, 24 + 4 = 28, and the unused boundaries
    // repeat it. The overlap of 2 stays in the low bits.
    EXPECT_EQ(chip().bus().peek(0xA26C), 2u | 22u << 4 | 28u << 10 | 28u << 16 | 28u << 22);
    EXPECT_EQ((chip().bus().peek(0xA258) >> 14) & 3, 1u) << "two gains on the first pier";
    std::vector<uint32_t> t;
    for (uint32_t i = 0; i < 128; i++)
        t.push_back(k()->kh_powerTable[i]);
    /* Gain 3 from its start to the boundary plus the overlap, then gain 0
       from ss 16 (22 - 4 - 2), extended with its slope to 2 + 28 - 4. */
    const std::vector<uint32_t> head = {20, 24, 28, 32, 74, 78, 82, 86, 86, 90, 94, 98, 102, 106};
    // Gain 3 supplies 22 + 2 - 20 = 4 entries, 20 to 32. Gain 0 at index 16 reads 10 + 4 * 16 = 74
    // and its curve ends at index 19 with 86. The extension starts from 86 again at index 20 and
    // climbs by 4 to 106 at index 25, 14 entries in all.
    EXPECT_EQ(std::vector<uint32_t>(t.begin(), t.begin() + 14), head);
    // The last value, 106, is repeated to the end of the 128 entries, so an index past the
    // computed part still finds a valid reading.
    EXPECT_EQ(t[127], 106u);
    const auto w = writes_to(0xA280);
    ASSERT_EQ(w.size(), 1u);
    // Four table bytes share a register, the lowest index in the lowest byte. The 128 entries take
    // 32 registers, the last of them at 0xA2FC.
    EXPECT_EQ(w[0], 20u | 24u << 8 | 28u << 16 | 32u << 24);
    EXPECT_EQ(chip().bus().peek(0xA2FC), 106u * 0x01010101u);
}

TEST_F(Kr7100TxPowerTest, PdadcOnePointCurveDropsOnlyItsGain)
{
    attach_chip(10, 5, 0x62);
    pdadc_two_gains(2, 2412, 2472);
    // One point is too few for a curve. Both piers are changed, so gain 0 drops out for the whole
    // mode and gain 3 has to carry the table alone.
    for (auto& p : ee().vpd[2].pier)
        p.gain[0].points = 1;
    chip().bus().poke(0xA26C, 2);
    kel_hal_chan_entry e{};
    e.channel = 2412;
    e.channel_flags = CHANNEL_G;
    int16_t lo = 0, hi = 0;
    uint16_t xpd[2] = {};
    ASSERT_TRUE(k()->kh_rfBackend.setPowerTable(kh(), &lo, &hi, &e, xpd));
    EXPECT_EQ(xpd[0], 3);
    EXPECT_EQ(chip().bus().peek(0xA26C) & 0x3F0, 44u << 4) << "one gain: its maximum + 4";
    EXPECT_EQ(k()->kh_powerTable[0], 20);
    // Entry 19 reads 20 + 4 * 19 = 96 on gain 3's own curve; with two gains the table had already
    // gone over to gain 0 by this index.
    EXPECT_EQ(k()->kh_powerTable[19], 96u) << "gain 3 alone up to its boundary";
}

TEST_F(Kr7100TxPowerTest, PdadcImageDataTheCurveCannotHoldFailsTheTable)
{
    attach_chip(10, 5, 0x62);
    capture_prints();
    struct Case {
        // 160 quarter dB is 80 half dB, more steps than the 64 a curve can hold. In the second
        // case the range runs backwards. Both must fail the build before a table is loaded.
        const char* desc;
        int16_t first, last;
    } cases[] = {
        {"range past the 64-entry curve", 0, 160},
        {"maximum below its minimum", 80, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        pdadc_two_gains(2, 2412, 2472);
        for (auto& p : ee().vpd[2].pier)
            vpd_gain(p.gain[3], c.first, c.last, 20);
        kel_hal_chan_entry e{};
        e.channel = 2412;
        e.channel_flags = CHANNEL_G;
        int16_t lo = 0, hi = 0;
        uint16_t xpd[2] = {};
        EXPECT_FALSE(k()->kh_rfBackend.setPowerTable(kh(), &lo, &hi, &e, xpd));
        EXPECT_TRUE(printed("get pdadc failed"));
    }
}

TEST_F(Kr7100TxPowerTest, PdadcTableStopsAt128Entries)
{
    attach_chip(10, 5, 0x62);
    kel_hal_legacy_vpd_mode& m = ee().vpd[2];
    m = kel_hal_legacy_vpd_mode{};
    m.pier_count = 1;
    m.pier[0].channel = 2412;
    // All four gains get the same curve, 0 to 60 half dB. With the overlap of 15 the rule of the
    // two-gain test would ask for sections of 45, 30, 30 and 64 entries, 169 in all, so the fill
    // has to stop at the table's end.
    for (auto& g : m.pier[0].gain)
        vpd_gain(g, 0, 120, 0);
    chip().bus().poke(0xA26C, 15);
    kel_hal_chan_entry e{};
    e.channel = 2412;
    e.channel_flags = CHANNEL_G;
    int16_t lo = 0, hi = 0;
    uint16_t xpd[4] = {};
    uint8_t table[128] = {};
    uint16_t bounds[4] = {};
    int16_t minimum = 0;
    EXPECT_TRUE(kr7100PdadcTable(kh(), KR7140, 2412, 2, 15, &minimum, bounds, xpd, table));
    // The middle of one gain's maximum and the next one's minimum, (60 + 0) / 2 = 30. The last
    // boundary is 60 + 4 = 64.
    EXPECT_EQ(bounds[0], 30);
    EXPECT_EQ(bounds[3], 64);
    EXPECT_TRUE(k()->kh_rfBackend.setPowerTable(kh(), &lo, &hi, &e, xpd));
}

/* A gain whose curve has a single step extrapolates with slope 1 from
   nothing before the curve: an empty curve gives 127. */
TEST_F(Kr7100TxPowerTest, PdadcEmptyCurveExtrapolatesTo127)
{
    attach_chip(10, 5, 0x62);
    kel_hal_legacy_vpd_mode& m = ee().vpd[2];
    m = kel_hal_legacy_vpd_mode{};
    m.pier_count = 1;
    m.pier[0].channel = 2412;
    // First and last power are both 40 quarter dB, so the curve spans no steps. The minimum is 20
    // half dB and the boundary 20 + 4 = 24.
    vpd_gain(m.pier[0].gain[3], 40, 40, 20);
    uint8_t table[128] = {};
    uint16_t bounds[4] = {}, xpd[4] = {};
    int16_t minimum = 0;
    ASSERT_TRUE(kr7100PdadcTable(kh(), KR7140, 2412, 2, 2, &minimum, bounds, xpd, table));
    EXPECT_EQ(minimum, 20);
    EXPECT_EQ(bounds[0], 24);
    EXPECT_EQ(table[0], 127);
    EXPECT_EQ(table[127], 127);
}

TEST_F(Kr7100TxPowerTest, TwoGhzPdadcRadiosRefuse5Ghz)
{
    // Two different radios go through the same checks. Both the table builder and the channel
    // limits have to refuse a 5 GHz channel, as callers reach them separately.
    for (uint32_t mac : {7u, 14u}) {
        attach_chip(mac, mac == 7 ? 3 : 0, mac == 7 ? 0x51 : 0xA2);
        capture_prints();
        kel_hal_chan_entry e{};
        e.channel = 5180;
        e.channel_flags = CHANNEL_A;
        int16_t lo = 0, hi = 0;
        uint16_t xpd[2] = {};
        EXPECT_FALSE(k()->kh_rfBackend.setPowerTable(kh(), &lo, &hi, &e, xpd));
        EXPECT_TRUE(printed("illegal mode"));
        kel_channel c{};
        c.channel = 5180;
        c.channel_flags = CHANNEL_A;
        EXPECT_FALSE(k()->kh_rfBackend.getChipPowerLimits(kh(), &c, 1));
    }
}

TEST_F(Kr7100TxPowerTest, PdadcChannelLimitsFromTheRecords)
{
    attach_chip(10, 5, 0x62);
    pdadc_two_gains(2, 2412, 2472);
    // Raising the top power on the second pier only makes the maximum depend on frequency: 48 at
    // the first pier, 68 at the second, and (48 + 68) / 2 = 58 at 2442. The minimum comes from
    // gain 3, which starts at 40 on both piers.
    ee().vpd[2].pier[1].gain[0].power[4] = 68;
    kel_channel c[3] = {};
    const uint16_t f[3] = {2400, 2442, 2484};
    for (uint32_t i = 0; i < 3; i++) {
        c[i].channel = f[i];
        c[i].channel_flags = CHANNEL_G;
    }
    ASSERT_TRUE(k()->kh_rfBackend.getChipPowerLimits(kh(), c, 3));
    /* Maximum: the last power of the first used slot from 0; minimum: the
       first power of the first used slot from 3. */
    EXPECT_EQ((int)c[0].max_tx_power, 48) << "below the first: the first record's";
    EXPECT_EQ((int)c[1].max_tx_power, 58);
    EXPECT_EQ((int)c[2].max_tx_power, 68);
    EXPECT_EQ((int)c[1].min_tx_power, 40);
}

/* ---- PCDAC tables ------------------------------------------------------------------ */

TEST_F(Kr7100TxPowerTest, FullPowerTableExtrapolatesAndCaps)
{
    attach_chip(5, 6, 0x36);
    capture_prints();
    // The two points lie on a line of slope 1, so the power at index i is i + 10. Below index 10
    // the line is extended downwards, and from index 35 the cap of 45 holds where the line would
    // reach 73.
    const uint16_t pcdacs[2] = {10, 40};
    const int16_t powers[2] = {20, 50};
    int16_t out[64];
    ASSERT_TRUE(getFullPwrTable(kh(), 2, pcdacs, powers, 45, out));
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(out[9], 19);
    EXPECT_EQ(out[34], 44);
    for (uint32_t i = 35; i < 64; i++)
        EXPECT_EQ(out[i], 45) << i;
    // One point gives no slope, so the call fails and says so.
    EXPECT_FALSE(getFullPwrTable(kh(), 1, pcdacs, powers, 45, out));
    EXPECT_TRUE(printed("at least 2 pcdac values needed"));
}

TEST_F(Kr7100TxPowerTest, Kr7110TableIsNonDecreasingFromTheMinimumsIndex)
{
    attach_chip(5, 6, 0x17);
    kel_hal_legacy_eeprom& x = ee();
    /* Two piers; powers (hundredths) rising with a dip at the top. */
    for (uint32_t p = 0; p < KH_LEGACY_A_PIERS; p++) {
        kel_hal_legacy_pier& pier = x.raw_a[p];
        pier.channel = (uint16_t)(5180 + 100 * p);
        x.a_piers[p] = pier.channel;
        pier.pcdac_count = 11;
        for (uint32_t i = 0; i < 11; i++) {
            pier.pcdac[i] = (uint16_t)(1 + 6 * i);
            pier.power[i] = (int16_t)(600 + 250 * i + 20 * p);
        }
        // The dip puts the last step's power below the one before it. A table that simply followed
        // the steps would fall back at the top, which the ordering check below would catch.
        pier.power[10] = pier.power[9] - 100;
    }
    kel_hal_chan_entry e{};
    // Halfway between the piers at 5180 and 5280, whose lowest powers are 600 and 620, so the
    // interpolated minimum is 610.
    e.channel = 5230;
    e.channel_flags = CHANNEL_A;
    int16_t lo = 0, hi = 0;
    ASSERT_TRUE(k()->kh_rfBackend.setPowerTable(kh(), &lo, &hi, &e, nullptr));
    const uint16_t* t = k()->kh_powerTable;
    /* The minimum (610 hundredths) rounds to 600: entries 0-12 hold its index 0. */
    for (uint32_t i = 0; i <= 12; i++)
        EXPECT_EQ(t[i], 0) << i;
    for (uint32_t i = 1; i < 64; i++) {
        EXPECT_GE(t[i], t[i - 1]) << i;
        EXPECT_LE(t[i], 63) << i;
    }
    EXPECT_GT(t[13], 0);
    EXPECT_EQ(k()->kh_powerOffset, 0);
}

TEST_F(Kr7100TxPowerTest, Kr7120GainMasksAndTheFirstChannelBelowTheList)
{
    attach_chip(5, 6, 0x36);
    capture_prints();
    kel_hal_legacy_eeprom& x = ee();
    // The image takes pointers to these arrays, not copies. They are static so that they outlive
    // the test body, and the entry is cleared at the end so that the handle no longer refers to
    // them.
    static uint16_t chans[2] = {5180, 5500};
    static kel_hal_legacy_expn_pier piers[2] = {};
    for (uint32_t p = 0; p < 2; p++) {
        piers[p] = kel_hal_legacy_expn_pier{};
        piers[p].channel = chans[p];
        piers[p].max_power = 60;
        kel_hal_legacy_gain_set& s = piers[p].set[0];
        s.gain_index = 1;
        s.points = 4;
        const uint16_t pc[4] = {1, 20, 40, 63};
        for (uint32_t i = 0; i < 4; i++) {
            s.pcdac[i] = pc[i];
            // The first pier runs 10, 22, 34, 46 and the second 6 higher throughout, so an
            // interpolated result differs from both records.
            s.power[i] = (int16_t)(10 + 12 * i + 6 * p);
        }
    }
    x.expn_power[0] = {chans, 2, piers};
    // Bit 1 of the mask selects the set whose gain_index is 1. With a single gain both xpd outputs
    // carry that index.
    x.xpdMask[0] = 0x2;
    kel_hal_chan_entry e{};
    e.channel_flags = CHANNEL_A;
    uint16_t xpd[2] = {};
    int16_t lo = 0, hi = 0;
    e.channel = 5100;
    ASSERT_TRUE(k()->kh_rfBackend.setPowerTable(kh(), &lo, &hi, &e, xpd));
    // The table is copied because the next call overwrites it. A channel below the list must give
    // the same table and offset as the first record's own channel.
    std::vector<uint16_t> below(k()->kh_powerTable, k()->kh_powerTable + 64);
    const int16_t off_below = k()->kh_powerOffset;
    e.channel = 5180;
    ASSERT_TRUE(k()->kh_rfBackend.setPowerTable(kh(), &lo, &hi, &e, xpd));
    EXPECT_EQ(std::vector<uint16_t>(k()->kh_powerTable, k()->kh_powerTable + 64), below);
    EXPECT_EQ(k()->kh_powerOffset, off_below);
    EXPECT_EQ(xpd[0], 1);
    EXPECT_EQ(xpd[1], 1);
    EXPECT_EQ(hi, 46 / 2);
    // The top power of 46 quarter dB is 23 half dB, and the offset moves it to the last index, 63.
    // A rate at the maximum then lands on entry 63.
    EXPECT_EQ(k()->kh_powerOffset, 63 - 23);
    e.channel = 5340;
    ASSERT_TRUE(k()->kh_rfBackend.setPowerTable(kh(), &lo, &hi, &e, xpd));
    // 5340 is midway, so the top is (46 + 52) / 2 = 49 quarter dB, and the integer division gives
    // 24.
    EXPECT_EQ(hi, 49 / 2) << "between the records: interpolated";

    // An empty mask selects no gain and 0x7 selects three, while the tables take one or two. Each
    // refusal has its own message, so the test can tell them apart.
    x.xpdMask[0] = 0;
    EXPECT_FALSE(k()->kh_rfBackend.setPowerTable(kh(), &lo, &hi, &e, xpd));
    EXPECT_TRUE(printed("not supported by calibrated xpdMask"));
    x.xpdMask[0] = 0x7;
    EXPECT_FALSE(k()->kh_rfBackend.setPowerTable(kh(), &lo, &hi, &e, xpd));
    EXPECT_TRUE(printed("A maximum of 2 xpdGains"));
    x.expn_power[0] = {};
}

/* Image data the tables cannot hold: a kr7110 minimum above 63 half dB
   fills the table with its index and no further; a kr7120 curve flat from
   its top takes index 0 everywhere. */
TEST_F(Kr7100TxPowerTest, PcdacTablesStayInsideTheirSixtyFourEntries)
{
    attach_chip(5, 6, 0x17);
    for (uint32_t p = 0; p < KH_LEGACY_A_PIERS; p++) {
        kel_hal_legacy_pier& pier = ee().raw_a[p];
        pier.channel = (uint16_t)(5180 + 100 * p);
        pier.pcdac_count = 11;
        for (uint32_t i = 0; i < 11; i++) {
            pier.pcdac[i] = (uint16_t)(1 + 6 * i);
            // 4000 hundredths is 40 dB, or 80 half dB. Filling up to the minimum would run 17
            // entries past the end if the loop did not also stop at 64.
            pier.power[i] = (int16_t)(4000 + 10 * i);
        }
    }
    kel_hal_chan_entry e{};
    e.channel = 5180;
    e.channel_flags = CHANNEL_A;
    int16_t lo = 0, hi = 0;
    ASSERT_TRUE(k()->kh_rfBackend.setPowerTable(kh(), &lo, &hi, &e, nullptr));
    for (uint32_t i = 0; i < 64; i++)
        EXPECT_EQ(k()->kh_powerTable[i], 0) << i;

    attach_chip(5, 6, 0x36);
    static uint16_t chans[1] = {5180};
    static kel_hal_legacy_expn_pier pier = {};
    pier = kel_hal_legacy_expn_pier{};
    pier.channel = 5180;
    pier.max_power = 60;
    // All four steps have the same power, so there is no rise to divide by or to search along.
    pier.set[0] = {1, 4, {1, 20, 40, 63}, {30, 30, 30, 30}};
    ee().expn_power[0] = {chans, 1, &pier};
    ee().xpdMask[0] = 0x2;
    uint16_t xpd[2] = {};
    ASSERT_TRUE(k()->kh_rfBackend.setPowerTable(kh(), &lo, &hi, &e, xpd));
    for (uint32_t i = 0; i < 64; i++)
        EXPECT_EQ(k()->kh_powerTable[i], 0) << i;
    ee().expn_power[0] = {};
}

/* ---- transmit power ------------------------------------------------------------------- */

TEST_F(Kr7100TxPowerTest, RateRegistersOffsetsAndTheExtendedRange)
{
    struct Case {
        uint32_t mac, rev;
        uint8_t radio;
        bool plus4;
    } cases[] = {{10, 5, 0x62, false}, {9, 1, 0x62, false}, {14, 0, 0xA2, true}};
    // The loop runs the same image on three chips. Only the one with MAC 14 adds 4 to the
    // extended-range rate, so every other expected value is shared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mac);
        attach_chip(c.mac, c.rev, c.radio);
        targets(2, 2412, 26, 28, 32, 34);
        targets(1, 2412, 30, 32, 34, 36);
        ee().version = 0x3002;   // the extended-range rate is rate 0's
        pdadc_two_gains(2, 2412, 2472);
        chip().bus().poke(0xA26C, 2);
        kel_hal_chan_entry* e = current(2412, CHANNEL_G, 30);
        // The extra offset goes in when registers are written and not into the rate table, which
        // is why rate() below shows the plain values.
        kh()->kh_power_limit_extra = 2;
        log_registers();
        uint16_t xpd[2];
        ASSERT_TRUE(kr7100SetTransmitPower(kh(), e, xpd, 63, 0, 0));
        /* Every rate less the table's minimum (20). */
        EXPECT_EQ(rate(0), 34 - 20);
        EXPECT_EQ(rate(7), 26 - 20);
        EXPECT_EQ(rate(8), 36 - 20);
        EXPECT_EQ(rate(15), 34 - 20 + (c.plus4 ? 4 : 0));
        const uint32_t x = 2;
        // Rates 0 to 3 share this register, one byte each: 14 + 2 = 16 in every byte.
        EXPECT_EQ(chip().bus().peek(0x9934), (14 + x) * 0x01010101u);
        // Rates 4 to 7 go in from the lowest byte: 34, 32, 28 and 26, each less 20, give 14, 12, 8
        // and 6.
        EXPECT_EQ(chip().bus().peek(0x9938), 6u << 24 | 8u << 16 | 12u << 8 | 14u) << "no extra offset";
        EXPECT_EQ(chip().bus().peek(0xA234) & 0xFF00, (rate(15) + x) << 8);
        EXPECT_EQ(chip().bus().peek(0x993C), 0x40u);
        EXPECT_TRUE(writes_to(0xA180).empty()) << "PDADC radios load no PCDAC table";
    }
}

/* A rate under the PDADC table's minimum is its first entry, never full power. */
TEST_F(Kr7100TxPowerTest, RateBelowTheTableMinimumTakesIndexZero)
{
    attach_chip(10, 5, 0x62);
    targets(2, 2412, 26, 28, 32, 34);
    targets(1, 2412, 30, 32, 34, 36);
    pdadc_two_gains(2, 2412, 2472);
    kel_hal_chan_entry* e = current(2412, CHANNEL_G, 30);
    uint16_t xpd[2];
    // The limit of 10 is under the table's minimum of 20, so the index would be -10. Kept to six
    // bits that would read 54, near the top of the table, so negative values have to be raised to
    // 0.
    ASSERT_TRUE(kr7100SetTransmitPower(kh(), e, xpd, 10, 0, 0));
    for (uint32_t i = 0; i < 16; i++)
        EXPECT_EQ(rate(i), 0) << i;
    EXPECT_EQ(chip().bus().peek(0x9934), 0u);
}

TEST_F(Kr7100TxPowerTest, PcdacRadiosLoadTheirTable)
{
    attach_chip(5, 6, 0x17);
    kel_hal_legacy_eeprom& x = ee();
    for (uint32_t p = 0; p < KH_LEGACY_A_PIERS; p++) {
        kel_hal_legacy_pier& pier = x.raw_a[p];
        pier.channel = (uint16_t)(5180 + 100 * p);
        pier.pcdac_count = 11;
        for (uint32_t i = 0; i < 11; i++) {
            pier.pcdac[i] = (uint16_t)(1 + 6 * i);
            pier.power[i] = (int16_t)(600 + 250 * i);
        }
    }
    targets(0, 5180, 26, 28, 32, 34);
    kel_hal_chan_entry* e = current(5180, CHANNEL_A, 30);
    log_registers();
    uint16_t xpd[2];
    ASSERT_TRUE(kr7100SetTransmitPower(kh(), e, xpd, 63, 0, 0));
    const uint16_t* t = k()->kh_powerTable;
    for (uint32_t i = 0; i < 32; i++) {
        // Two entries share a register, the even index in the low half and the odd one in the high
        // half, each as a byte above 0xFF. The 64 entries fill 32 registers from 0xA180 to 0xA1FC.
        const uint32_t want = ((uint32_t)t[2 * i + 1] << 8 | 0xFF) << 16 | ((uint32_t)t[2 * i] << 8 | 0xFF);
        EXPECT_EQ(chip().bus().peek(0xA180 + 4 * i), want) << i;
        EXPECT_EQ(writes_to(0xA180 + 4 * i).size(), 1u);
    }
    EXPECT_EQ(rate(0), 34) << "kr7110: no offset";
}

TEST_F(Kr7100TxPowerTest, LimitIsClampedAndRefusedBeforeTheFirstReset)
{
    attach_chip(10, 5, 0x62);
    log_registers();
    // Without a current channel there is nothing to compute for. The refused 40 is not stored
    // either, so the limit still reads 63.
    EXPECT_FALSE(kh()->kh_set_tx_power_limit(kh(), 40, 0, 0)) << "no current channel";
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(kh()->kh_power_limit, 63);
    targets(2, 2412, 26, 28, 32, 34);
    targets(1, 2412, 30, 32, 34, 36);
    pdadc_two_gains(2, 2412, 2472);
    current(2412, CHANNEL_G, 30);
    // 100 is above the highest index and is cut to 63, while the extra offset of 3 is stored as
    // given.
    EXPECT_TRUE(kh()->kh_set_tx_power_limit(kh(), 100, 3, 0));
    EXPECT_EQ(kh()->kh_power_limit, 63);
    EXPECT_EQ(kh()->kh_power_limit_extra, 3);
    EXPECT_TRUE(kh()->kh_set_tx_power_limit(kh(), 24, 0, 0));
    // The new limit of 24 is below the target of 34, so it sets the rate; less the table's minimum
    // that is index 4.
    EXPECT_EQ(rate(0), 24 - 20);
}

/* ---- through the image and attach ------------------------------------------------------ */

TEST_F(Kr7100TxPowerTest, DetectorImageThroughAttachToTheRateRegisters)
{
    sim::Kr7100Image img;
    img.layout = 2;
    img.xpd_mask[2] = 0x9;   // gains 3 and 0
    for (uint16_t mhz : {2412, 2472}) {
        sim::Kr7100VpdPier p{mhz, {}};
        // Each pair is a power in quarter dB and its reading. The gain with four points ends up in
        // slot 3 and the one with five in slot 0.
        p.gains.push_back({{40, 20}, {50, 40}, {60, 60}, {70, 80}});
        p.gains.push_back({{8, 10}, {18, 30}, {28, 50}, {38, 70}, {48, 90}});
        img.vpd[2].push_back(p);
    }
    img.targets[2] = {{2412, {26, 28, 32, 34}}};
    img.targets[1] = {{2412, {30, 32, 34, 36}}};
    // The single CTL is for 11g and carries an in-band edge of 30. That is under the 34 of the
    // lower rates and above the 26 of rate 7, so only some rates change.
    img.ctls = {{0x12, {{2412, 30, true}, {2472, 40, true}}}};
    make_chip(chip_of(10, 5, 0x62));
    put_image(img);
    ASSERT_NE(attach(), nullptr) << status_;
    const kel_hal_legacy_vpd_pier& p0 = ee().vpd[2].pier[0];
    EXPECT_EQ(ee().vpd[2].pier_count, 2);
    EXPECT_EQ(p0.gain[3].power[3], 70);
    EXPECT_EQ(p0.gain[0].vpd[4], 90);
    EXPECT_EQ(ee().target_power[2].entry[0].power[3], 34);
    EXPECT_EQ(ee().ctl_edges[0][1].channel, 2472);

    kel_hal_chan_entry* e = current(2412, CHANNEL_G, 30);
    e->ctl = 0x12;
    chip().bus().poke(0xA26C, 2);
    ASSERT_TRUE(kh()->kh_set_tx_power_limit(kh(), 63, 0, 0));
    EXPECT_EQ(k()->kh_powerOffset, -20);
    EXPECT_EQ(rate(0), 30 - 20) << "the CTL edge";
    EXPECT_EQ(rate(7), 26 - 20);
    EXPECT_EQ(rate(8), 36 - 20) << "no 11b CTL: the target";
    // Gain 3 now ends at 70 quarter dB, or 35 half dB, so the first boundary is (35 + 4) / 2, cut
    // to 19. Gain 0 still ends at 24 + 4 = 28.
    EXPECT_EQ(chip().bus().peek(0xA26C), 2u | 19u << 4 | 28u << 10 | 28u << 16 | 28u << 22);
    EXPECT_EQ(chip().bus().peek(0x9934) & 0x3F, 10u);
}

TEST_F(Kr7100TxPowerTest, PcdacImageThroughAttachToThePcdacRegisters)
{
    sim::Kr7100Image img;
    img.layout = 0;
    for (uint16_t i = 0; i < 10; i++) {
        // Ten piers 20 MHz apart, each with PCDAC steps from 1 to 61 and power bytes from 12 to
        // 52. The fourth pier is therefore at 5240.
        sim::Kr7100PcdacPier p{(uint16_t)(5180 + 20 * i), 1, 61, {}};
        for (uint8_t j = 0; j < 11; j++)
            p.power[j] = (uint8_t)(12 + 4 * j);
        img.pcdac_a.push_back(p);
    }
    img.targets[0] = {{5180, {26, 28, 32, 34}}, {5320, {24, 26, 30, 32}}};
    make_chip(chip_of(5, 6, 0x17));
    put_image(img);
    ASSERT_NE(attach(), nullptr) << status_;
    EXPECT_EQ(ee().raw_a[3].channel, 5240);
    // The image stores half dB and the decoded record hundredths of a dB, so the last byte, 52,
    // becomes 2600.
    EXPECT_EQ(ee().raw_a[3].power[10], 52 * 50);
    EXPECT_EQ(ee().target_power[0].count, 2);

    // 5250 lies between the piers at 5240 and 5260 and midway between the targets at 5180 and
    // 5320. One channel thus tests interpolation of both the curve and the targets.
    kel_hal_chan_entry* e = current(5250, CHANNEL_A, 30);
    log_registers();
    ASSERT_TRUE(kh()->kh_set_tx_power_limit(kh(), 63, 0, 0));
    EXPECT_EQ(rate(0), 33) << "halfway between the two targets";
    EXPECT_EQ(k()->kh_powerOffset, 0);
    const uint16_t* t = k()->kh_powerTable;
    for (uint32_t i = 1; i < 64; i++)
        EXPECT_GE(t[i], t[i - 1]);
    // The last register of the table, so the load ran to its end and wrote it once.
    EXPECT_EQ(writes_to(0xA1FC).size(), 1u);
    (void)e;
}

TEST_F(Kr7100TxPowerTest, ExpandedImageThroughAttachToThePcdacTable)
{
    sim::Kr7100Image img;
    img.layout = 1;
    img.modes = 1;           // 11a only: the 2 GHz sets come from the header piers
    img.xpd_mask[0] = 0x2;   // one gain
    // Each record gives four powers and then the PCDAC steps between them. Starting from 1, the
    // steps 19, 20 and 23 lead to 20, 40 and 63, which is what the decoded set must show.
    img.expn_a = {{5180, {10, 22, 34, 46}, {19, 20, 23}, {0, 0, 0}, 1},
                  {5500, {16, 28, 40, 52}, {19, 20, 23}, {0, 0, 0}, 1}};
    img.targets[0] = {{5180, {26, 28, 32, 34}}};
    make_chip(chip_of(5, 6, 0x36));
    put_image(img);
    ASSERT_NE(attach(), nullptr) << status_;
    const kel_hal_legacy_expn_power& e = ee().expn_power[0];
    ASSERT_EQ(e.pier_count, 2u);
    EXPECT_EQ(e.piers[1].channel, 5500);
    EXPECT_EQ(e.piers[0].set[0].pcdac[3], 63);
    EXPECT_EQ(e.piers[0].max_power, 46);

    current(5180, CHANNEL_A, 30);
    log_registers();
    ASSERT_TRUE(kh()->kh_set_tx_power_limit(kh(), 63, 0, 0));
    // 46 quarter dB is 23 half dB, so the offset is 40. Added to the target of 34 it gives 74,
    // past the last index, which is why rate 0 is held at 63.
    EXPECT_EQ(k()->kh_powerOffset, 63 - 46 / 2);
    EXPECT_EQ(rate(0), 63) << "34 + 40, capped";
    EXPECT_EQ(writes_to(0xA180).size(), 1u);
}

}  // namespace
