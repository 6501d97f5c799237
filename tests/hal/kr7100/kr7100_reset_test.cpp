// kr7100 reset and channel change against the simulated kr7100: the full
// reset's registers and their order where it matters, the registers a reset
// keeps, the guards, the fast channel change and what sends a channel change
// down the full path, 11b run as 11g, and the delta-slope arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hal/kr7100/kr7100_reset.h"
#include "hal/kr7100/kr7100_txq.h"
#include "tests/hal/kr7100/kr7100_fixture.h"

namespace {

using kr7100_test::Kr7100Test;

// Put into status_ before each reset, so a test can tell a status that was left alone from one
// that was written. The refusals below write 12.
constexpr uint32_t NO_STATUS = 99;
constexpr uint32_t MODES_PROBE = 0x9820;   // a modes row whose placeholder names its column
constexpr uint32_t COMMON_PROBE = 0x0034;  // a quoted common row (5)

// Fixture for the reset tests. attach_chip() builds a chip, attaches the HAL and fills the channel
// list; reset() then runs the reset slot on chan_ and status_. Tests look at the outcome in two
// ways: reg() gives a register's present value, while wrote(), writes_to() and first_write()
// search the log, which log_registers() starts afresh. A test that wants the writes of a single
// reset must therefore call log_registers() just before it.
class Kr7100Reset : public Kr7100Test {
protected:
    // The image has to be in place before attach(). Null comes back when attach() fails, so
    // callers assert on the result before using kh(). Printed messages are captured from after the
    // attach on.
    kel_hal* attach_chip(uint32_t mac, uint32_t rev, uint8_t radio = 0x36, bool pcie = false)
    {
        make_chip(chip_of(mac, rev, radio, pcie));
        const uint8_t mac_addr[6] = {0x00, 0x03, 0x7F, 0x12, 0x34, 0x56};
        put_image(sim::kr7100_detector_image(mac_addr));
        kel_hal* h = attach();
        if (!h)
            return nullptr;
        set_channels({{2412, CHANNEL_G}, {2412, CHANNEL_B}, {2437, CHANNEL_G}, {2462, CHANNEL_G},
                      {2467, CHANNEL_G}, {5180, CHANNEL_A}, {5200, CHANNEL_A}});
        capture_prints();
        return h;
    }
    void set_channels(std::vector<std::pair<uint16_t, uint32_t>> list)
    {
        // Pairs sort by frequency and then by flags, so the order in which a test lists its
        // channels does not matter.
        std::sort(list.begin(), list.end());
        // kh_curchan points into kh_channels, which is about to be overwritten; left as it was, it
        // would name whatever channel lands in that place.
        kh()->kh_curchan = nullptr;
        kh()->kh_nchan = (uint32_t)list.size();
        for (size_t i = 0; i < list.size(); i++) {
            kel_hal_chan_entry e{};
            e.channel = list[i].first;
            e.channel_flags = list[i].second;
            // The two limits use different units: 20 is in dBm, 63 in half-dB steps. The lower one
            // wins, 2 * 20 = 40 = 0x28, which is the byte repeated in 0x80E8 after a full reset.
            e.max_reg_tx_power = 20;
            e.max_tx_power = 63;
            kh()->kh_channels[i] = e;
        }
    }
    // Flags must match exactly, so 2412 as 11g and 2412 as 11b are separate entries. A test can
    // also use a non-null result as proof that a reset left an entry's flags unchanged.
    kel_hal_chan_entry* find(uint16_t mhz, uint32_t flags)
    {
        for (uint32_t i = 0; i < kh()->kh_nchan; i++)
            if (kh()->kh_channels[i].channel == mhz && kh()->kh_channels[i].channel_flags == flags)
                return &kh()->kh_channels[i];
        return nullptr;
    }
    /* Slot 2 as the device layer calls it. */
    bool reset(uint16_t mhz, uint32_t flags, bool chan_change = false, uint32_t opmode = HAL_M_STA)
    {
        // The channel is rebuilt for each call, so nothing a former reset wrote into it carries
        // over.
        chan_ = kel_channel{mhz, flags, 0, 0, 0, 0, 0, 0};
        status_ = NO_STATUS;
        return kh()->kh_reset(kh(), opmode, &chan_, 0, 1, 1, 0, chan_change, &status_, false);
    }
    bool wrote(uint32_t reg) const { return !writes_to(reg).empty(); }
    uint32_t reg(uint32_t r) { return chip().bus().peek(r); }
    /* Index of the first write of reg in the log, or -1. */
    long first_write(uint32_t r) const
    {
        const auto w = writes();
        for (size_t i = 0; i < w.size(); i++)
            if (w[i].first == r)
                return (long)i;
        return -1;
    }
    // The caller's copy of the channel, kept as a member so that tests can check what the reset
    // wrote back into it.
    kel_channel chan_{};
};

/* MAC 10 rev 5 (kr7140, group 1) and MAC 15 (kr7150, group 2) with the
   detector image; the channel's modes column shows in the placeholder row. */
TEST_F(Kr7100Reset, FullResetProgramsTheChipForTheChannel)
{
    struct Case {
        uint32_t mac, rev;
        uint16_t mhz;
        uint32_t flags;
        // The placeholder row stores its own column number, so reading MODES_PROBE after a reset
        // tells which column was loaded: 1 for 11a, 3 for 11b, 4 for 11g.
        uint32_t column;      // modes index
        uint32_t clock;       // 0x987C
        bool two_ghz;
    } cases[] = {
        {10, 5, 5180, CHANNEL_A, 1, 0x04, false},
        {10, 5, 2412, CHANNEL_G, 4, 0xEB, true},
        {10, 5, 2412, CHANNEL_B, 3, 0xEB, true},
        {15, 0, 2412, CHANNEL_G, 4, 0xEB, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "MAC " << c.mac << " at " << c.mhz);
        ASSERT_NE(attach_chip(c.mac, c.rev, c.mac == 10 ? 0x62 : 0), nullptr) << status_;
        // Zeros here make the reset's own values stand out: 0x8018 must come back as 0x781 and
        // 0x8058 as 1. The 0x1234 in 0x1140 does the opposite job and must still be there
        // afterwards.
        chip().bus().poke(0x8018, 0);
        chip().bus().poke(0x8058, 0);
        chip().bus().poke(0x1140, 0x1234);
        log_registers();
        ASSERT_TRUE(reset(c.mhz, c.flags)) << status_;
        EXPECT_EQ(status_, NO_STATUS) << "success leaves the status alone";
        EXPECT_EQ(chip().tuned_mhz(), c.mhz);
        // The current channel must be the HAL's own list entry, not the chan_ the caller passed
        // in.
        EXPECT_EQ(kh()->kh_curchan, find(c.mhz, c.flags));
        const auto rc = writes_to(0x4000);
        // Asserted rather than expected, because the next lines index the first two writes.
        ASSERT_GE(rc.size(), 2u);
        EXPECT_EQ(rc[0], 3u) << "MAC and baseband; the bus bit dropped once the MAC stopped";
        EXPECT_EQ(rc[1], 0u);
        EXPECT_EQ(writes_to(0x8018), std::vector<uint32_t>{0x781}) << "a 0 antenna word comes back as 0x781";
        EXPECT_EQ(writes_to(0x8058), std::vector<uint32_t>{1});
        EXPECT_EQ(reg(0x1140), 0x1234u) << "kept across the reset";
        EXPECT_EQ(reg(0x987C), c.clock);
        // The order of these two writes depends on the band, so the final values alone would not
        // show a mistake; the positions in the log do.
        if (c.two_ghz) {
            EXPECT_LT(first_write(0xA200), first_write(0x987C)) << "PHY mode before the clock on 2 GHz";
        } else {
            EXPECT_LT(first_write(0x987C), first_write(0xA200)) << "the clock first on 5 GHz";
        }
        EXPECT_EQ(reg(MODES_PROBE), c.column);
        // The 11b value differs from the others in bit 4 alone, 0x1F against 0x0F in the low byte.
        EXPECT_EQ(reg(0x1040), c.column == 3 ? 0x2FFC1Fu : 0x2FFC0Fu);
        EXPECT_EQ(reg(COMMON_PROBE), 5u);
        EXPECT_EQ(reg(0xA324), c.column) << "the radio's modes table, its column";
        EXPECT_LT(first_write(COMMON_PROBE), first_write(0xA324)) << "the family's tables, then the radio's";
        EXPECT_EQ(reg(0x8028), 0x30u) << "beacon rows loaded by a full reset";
        EXPECT_LT(first_write(0x9800), first_write(0x1040)) << "0x9800 = 7 before the tables";
        EXPECT_LT(first_write(MODES_PROBE), first_write(COMMON_PROBE)) << "modes, then common";
        EXPECT_EQ(reg(0x00A0), 0x80965u);
        EXPECT_EQ(reg(0x80E8), 0x282828u) << "63 capped at twice the regulatory 20 dBm";
        EXPECT_EQ(writes_to(0x9878).front(), 0x0Eu) << "before the clock set-up rewrites it";
        // One write with bits 0 and 1 both set is enough; other writes to 0x9860 during the reset
        // are allowed.
        const auto agc = writes_to(0x9860);
        EXPECT_TRUE(std::any_of(agc.begin(), agc.end(), [](uint32_t v) { return (v & 3) == 3; }))
            << "offset calibration and noise floor started";
        EXPECT_EQ(kh()->kh_opmode, (uint32_t)HAL_M_STA);
        // The mask leaves the bits that tell the modes apart. The calibration state stays 0 for
        // 11b and is 1 for the other modes.
        EXPECT_EQ(k()->kh_iqCalState, (c.flags & 0x701F0) == CHANNEL_B ? 0u : 1u);
        // Each of the ten queues gets a bit of its own, for example 1 << 3 = 8 at 0x100C for queue
        // 3.
        for (uint32_t q = 0; q < 10; q++)
            EXPECT_EQ(reg(0x1000 + 4 * q), 1u << q);

        // Same channel, now as an access point. With the log restarted, an empty list for 0x987C
        // means this second reset left the clock alone. In 0x00A0 the mode change shows as bit 12.
        log_registers();
        ASSERT_TRUE(reset(c.mhz, c.flags, false, HAL_M_HOSTAP));
        EXPECT_TRUE(writes_to(0x987C).empty()) << "the clock is written only when it differs";
        EXPECT_EQ(reg(0x00A0), 0x81965u) << "access point";
    }
}

TEST_F(Kr7100Reset, HalfAndQuarterRateInterFrameTiming)
{
    ASSERT_NE(attach_chip(10, 5, 0x62), nullptr) << status_;
    struct Case {
        uint32_t flags;
        // slot10f0 is the value of the field in bits 10-19 of 0x10F0, the others are whole
        // registers. The half-rate parts of r801c add up to 0x1F9B3F93, the quarter-rate ones to
        // 0x1FB63F89.
        uint32_t r801c, r1070, r10b0, slot10f0;
    } cases[] = {
        {CHANNEL_A | CHANNEL_HALF, 0x3F80 | 0x13 | 0x1B0000 | 0x1F800000, 0x104, 0xDAC, 20},
        {CHANNEL_A | CHANNEL_QUARTER, 0x3F80 | 0x9 | 0x360000 | 0x1F800000, 0xD2, 0xD48, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << std::hex << c.flags);
        // Starting from all ones shows how much each write replaces: 0x801C is expected to change
        // as a whole, while 0x10F0 must keep its ones outside bits 10-19.
        chip().bus().poke(0x801C, 0xFFFFFFFF);
        chip().bus().poke(0x10F0, 0xFFFFFFFF);
        const kel_channel ch{5180, c.flags, 0, 0, 0, 0, 0, 0};
        kr7100SetIFSTiming(kh(), &ch);
        EXPECT_EQ(reg(0x801C), c.r801c);
        EXPECT_EQ(reg(0x1070), c.r1070);
        EXPECT_EQ(reg(0x10B0), c.r10b0);
        EXPECT_EQ(reg(0x10F0), ~(0x3FFu << 10) | c.slot10f0 << 10);
    }
}

/* Every CCK rate of the 11g table gets the air time of a 14-byte frame at
   its control rate, long preamble at its code and short at code + s. */
TEST_F(Kr7100Reset, CckAckDurationsForBothPreambles)
{
    ASSERT_NE(attach_chip(10, 5, 0x62), nullptr) << status_;
    const kel_channel ch{2412, CHANNEL_G, 0, 0, 0, 0, 0, 0};
    kr7100SetRateDurations(kh(), &ch);
    const kel_hal_rate_table* rt = kr7100GetRateTable(kh(), KH_MODE_11G);
    ASSERT_NE(rt, nullptr);
    // Counts the entries that reach the short-preamble check. Without the final check on it, a
    // table with no such entry would pass with that part untested.
    int short_codes = 0;
    for (uint32_t i = 0; i < rt->rate_count; i++) {
        const kel_hal_rate_entry& r = rt->info[i];
        if (r.phy != KH_PHY_CCK)
            continue;
        SCOPED_TRACE(testing::Message() << "rate code " << std::hex << (int)r.rate_code);
        // The registers are indexed by rate code, four bytes apart. A code of 0x10 with a
        // short_preamble of 4 would use 0x8740 for the long preamble and 0x8750 for the short one.
        EXPECT_EQ(reg(0x8700 + 4 * r.rate_code), kel_hal_computetxtime(kh(), rt, 14, r.control_rate, false));
        if (r.short_preamble) {
            short_codes++;
            EXPECT_EQ(reg(0x8700 + 4 * (r.rate_code + r.short_preamble)),
                      kel_hal_computetxtime(kh(), rt, 14, r.control_rate, true));
        }
    }
    EXPECT_GT(short_codes, 0);
}

/* The PHY revision decides the late baseband writes: 0x42 brings 0x982C,
   0xA228 and 0x8060, 0x43 also 0xA254. */
TEST_F(Kr7100Reset, ThePhyRevisionChoosesTheLateBasebandWrites)
{
    struct Case {
        uint16_t phy_rev;
        bool from_42, from_43;
    } cases[] = {
        {0x41, false, false},
        {0x42, true, false},
        {0x43, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "PHY revision " << c.phy_rev);
        ASSERT_NE(attach_chip(10, 5, 0x62), nullptr) << status_;
        // Set after the attach and before the reset, so that the rows differ in the PHY revision
        // and not in the chip.
        kh()->kh_phy_rev = c.phy_rev;
        // Eighteen ones make the cleared bits visible. From revision 0x42 on, bit 9 goes to 0 and
        // bits 10-16 take the value 2, which turns 0x3FFFF into 0x209FF. The 0x55 in 0xA254
        // likewise shows whether that register was cleared.
        chip().bus().poke(0xA228, 0x3FFFF);
        chip().bus().poke(0xA254, 0x55);
        log_registers();
        ASSERT_TRUE(reset(5180, CHANNEL_A)) << status_;
        EXPECT_EQ(writes_to(0x8060), c.from_42 ? std::vector<uint32_t>{0xF} : std::vector<uint32_t>{});
        EXPECT_EQ(reg(0x982C) == 0x2A002u, c.from_42);
        EXPECT_EQ(reg(0xA228), c.from_42 ? ((0x3FFFFu & ~(1u << 9) & ~(0x7Fu << 10)) | 2u << 10) : 0x3FFFFu);
        EXPECT_EQ(reg(0xA254), c.from_43 ? 0u : 0x55u);
    }
}

/* Every radio on every band its image covers, the image of its layout
   from the simulator's builder. */
TEST_F(Kr7100Reset, EveryRadioResetsOntoItsBandsWithItsImage)
{
    struct Case {
        const char* radio;
        uint32_t mac, rev;
        uint8_t radio_rev;
        std::vector<std::pair<uint16_t, uint32_t>> chans;
        // A 0 under clock_5g belongs to a radio whose row lists no 5 GHz channel, so it is not
        // compared with anything.
        uint32_t clock_5g, clock_2g;   // 0x987C by the chip's group
    } cases[] = {
        {"kr7110", 5, 6, 0x17, {{5180, CHANNEL_A}, {2412, CHANNEL_G}, {2412, CHANNEL_B}}, 0xAA, 0xAB},
        {"kr7120", 5, 6, 0x36, {{5180, CHANNEL_A}, {2412, CHANNEL_G}, {2412, CHANNEL_B}}, 0xEA, 0xEB},
        {"kr7130", 7, 3, 0, {{2412, CHANNEL_G}, {2412, CHANNEL_B}}, 0, 0xEB},
        {"kr7140", 10, 5, 0x62, {{5180, CHANNEL_A}, {2412, CHANNEL_G}, {2412, CHANNEL_B}}, 0x04, 0xEB},
        {"kr7150", 15, 0, 0, {{2412, CHANNEL_G}, {2412, CHANNEL_B}}, 0, 0xEB},
    };
    const uint8_t mac_addr[6] = {0x00, 0x03, 0x7F, 0x12, 0x34, 0x56};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.radio);
        make_chip(chip_of(c.mac, c.rev, c.radio_rev));
        // The image is chosen by the radio revision in the chip's configuration, so make_chip()
        // has to run first.
        put_image(sim::kr7100_image_for(c.mac, chip().config().radio_5g_rev, mac_addr));
        ASSERT_NE(attach(), nullptr) << status_;
        // Checked before any reset, since a wrong radio would make the rest of the row test
        // something else.
        ASSERT_STREQ(k()->kh_radioIni->name, c.radio);
        set_channels({{2412, CHANNEL_G}, {2412, CHANNEL_B}, {5180, CHANNEL_A}});
        for (const auto& [mhz, flags] : c.chans) {
            SCOPED_TRACE(mhz);
            EXPECT_TRUE(reset(mhz, flags)) << status_;
            EXPECT_EQ(chip().tuned_mhz(), mhz);
            EXPECT_EQ(reg(0x987C), mhz > 5000 ? c.clock_5g : c.clock_2g);
        }
    }
}

TEST_F(Kr7100Reset, MacThatWillNotStopGetsTheBusResetToo)
{
    ASSERT_NE(attach_chip(10, 5, 0x62), nullptr);
    // A frame left pending on queue 3 keeps the MAC from stopping. The bus bit then stays in the
    // reset word, 3 | 0x10 = 0x13, where a MAC that stops gives 3.
    chip().set_tx_pending(3, 1);
    log_registers();
    ASSERT_TRUE(reset(5180, CHANNEL_A));
    EXPECT_EQ(writes_to(0x4000)[0], 0x13u);
    EXPECT_TRUE(printed("Failed to stop the MAC state"));
}

TEST_F(Kr7100Reset, RequestsItRefuses)
{
    ASSERT_NE(attach_chip(10, 5, 0x62), nullptr);
    struct Case {
        const char* what;
        uint16_t mhz;
        uint32_t flags;
        uint32_t opmode;
        const char* message;
        // Tells early refusals from late ones. The first five rows must fail before the chip is
        // touched; the HT flag gets through the early checks and is turned down after the chip
        // reset has been done.
        bool chip_reset;   // refused after the chip reset
    } cases[] = {
        {"both bands", 2412, CHANNEL_G | CHANNEL_5GHZ, HAL_M_STA, "not marked as 2GHz or 5GHz", false},
        {"no band", 2412, CHANNEL_OFDM, HAL_M_STA, "not marked as 2GHz or 5GHz", false},
        {"OFDM and CCK", 2412, CHANNEL_G | CHANNEL_CCK, HAL_M_STA, "not marked as OFDM or CCK", false},
        {"not in the list", 2422, CHANNEL_G, HAL_M_STA, "no mapping", false},
        {"operating mode 3", 2412, CHANNEL_G, 3, "invalid operating mode 3", false},
        {"HT flag", 2412, CHANNEL_G | CHANNEL_HT20, HAL_M_STA, "invalid channel flags", true},
    };
    // The HT20 entry is listed so that its row gets past the channel lookup; otherwise it would
    // end in "no mapping" like 2422, which is left out on purpose.
    set_channels({{2412, CHANNEL_G}, {2412, CHANNEL_G | CHANNEL_HT20}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each row, so that a message printed for an earlier row cannot satisfy this
        // one.
        messages_.clear();
        const uint32_t resets = chip().resets();
        EXPECT_FALSE(reset(c.mhz, c.flags, false, c.opmode));
        EXPECT_EQ(status_, 12u);
        EXPECT_TRUE(printed(c.message));
        EXPECT_EQ(chip().resets() > resets, c.chip_reset);
    }
    chan_ = kel_channel{};
    status_ = NO_STATUS;
    EXPECT_FALSE(kh()->kh_reset(kh(), HAL_M_STA, nullptr, 0, 1, 1, 0, false, &status_, false));
    EXPECT_EQ(status_, NO_STATUS) << "no channel: the status is not touched";
    // With a null status pointer the refusal has to do without storing a code.
    EXPECT_FALSE(kh()->kh_reset(kh(), 3, &chan_, 0, 1, 1, 0, false, nullptr, false)) << "no status location";
}

TEST_F(Kr7100Reset, FastChannelChangeRetunesWithoutTheTables)
{
    ASSERT_NE(attach_chip(10, 5, 0x62), nullptr);
    ASSERT_TRUE(reset(2412, CHANNEL_G));
    kel_hal_chan_entry* e = find(2437, CHANNEL_G);
    // Bit 0 is set on the list entry, and chan_ starts with it clear. After the change it must be
    // clear in both.
    e->priv_flags = 0x1;
    // Measurements and loads are added up because either counts as a start; exactly one more is
    // expected.
    const uint32_t nf_before = chip().nf_measures() + chip().nf_loads();
    log_registers();
    ASSERT_TRUE(reset(2437, CHANNEL_G, true)) << status_;
    EXPECT_EQ(chip().tuned_mhz(), 2437u);
    EXPECT_EQ(kh()->kh_curchan, e);
    EXPECT_FALSE(wrote(MODES_PROBE)) << "no table write";
    EXPECT_FALSE(wrote(0x4000)) << "no chip reset";
    EXPECT_EQ(writes_to(0x997C), (std::vector<uint32_t>{1, 0})) << "RF bus taken, then released";
    EXPECT_EQ(chip().nf_measures() + chip().nf_loads(), nf_before + 1) << "noise floor started";
    EXPECT_EQ(e->priv_flags & 1, 0) << "bit 0 cleared";
    EXPECT_EQ(chan_.priv_flags & 1, 0);
}

TEST_F(Kr7100Reset, ChannelChangesThatTakeTheFullPath)
{
    struct Case {
        const char* what;
        uint32_t mac, rev;
        uint16_t from, to;
        uint32_t from_flags, to_flags;
        // What is done to the chip between the two resets. With 0 the request itself rules out the
        // fast path: the same frequency, a change from 11b to 11g, or MAC 7.
        int arrange;   // 1 full sleep, 2 frames pending, 3 RF bus withheld
    } cases[] = {
        {"same frequency", 10, 5, 2412, 2412, CHANNEL_G, CHANNEL_G, 0},
        {"11b to 11g", 10, 5, 2412, 2437, CHANNEL_B, CHANNEL_G, 0},
        {"MAC 7", 7, 3, 2412, 2437, CHANNEL_G, CHANNEL_G, 0},
        {"after full sleep", 10, 5, 2412, 2437, CHANNEL_G, CHANNEL_G, 1},
        {"frames pending", 10, 5, 2412, 2437, CHANNEL_G, CHANNEL_G, 2},
        {"no RF bus grant", 10, 5, 2412, 2437, CHANNEL_G, CHANNEL_G, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(attach_chip(c.mac, c.rev, c.mac == 10 ? 0x62 : 0), nullptr);
        ASSERT_TRUE(reset(c.from, c.from_flags));
        if (c.arrange == 1) {
            kh()->kh_set_power_mode(kh(), KR7100_PM_FULL_SLEEP, true);
        } else if (c.arrange == 2) {
            chip().set_tx_pending(1, 1);
            // The pending frame is there when the change begins but drains as it is polled, so the
            // full path that follows can still stop the MAC.
            chip().set_tx_drain_per_read(true);
        } else if (c.arrange == 3) {
            chip().set_rfbus_withheld(true);
        }
        // A marker in one of the beacon registers. A full reset without the channel-change flag
        // would load 0x30 here, so 0x1111 shows that the rows were skipped even though the other
        // tables were written.
        chip().bus().poke(0x8028, 0x1111);
        log_registers();
        ASSERT_TRUE(reset(c.to, c.to_flags, true)) << status_;
        EXPECT_TRUE(wrote(MODES_PROBE)) << "full path";
        EXPECT_TRUE(wrote(COMMON_PROBE));
        EXPECT_FALSE(wrote(0x8028)) << "beacon rows skipped with the channel-change flag";
        EXPECT_EQ(reg(0x8028), 0x1111u);
        EXPECT_EQ(chip().tuned_mhz(), c.to);
        EXPECT_NE(kh()->kh_curchan->tsf_at_entry, 0u) << "the TSF at entry recorded";
    }
}

TEST_F(Kr7100Reset, Mac14RunsElevenBAsElevenG)
{
    ASSERT_NE(attach_chip(14, 0, 0), nullptr);
    ASSERT_TRUE(reset(2412, CHANNEL_B)) << status_;
    // The caller asked for 11b, which is column 3 on the other chips.
    EXPECT_EQ(reg(MODES_PROBE), 4u) << "the 11g column";
    EXPECT_EQ(reg(0x1040), 0x2FFC0Fu);
    EXPECT_EQ(reg(0xA200) & 1, 0u) << "no CCK in the PHY mode";
    EXPECT_EQ(chan_.channel_flags, CHANNEL_B) << "the caller keeps CCK";
    // find() compares the flags exactly, so an entry whose CCK flag had been removed for the reset
    // and not put back would not be found.
    ASSERT_NE(find(2412, CHANNEL_B), nullptr) << "the entry keeps CCK";
}

TEST_F(Kr7100Reset, FilterWordA24cOnGroupOneAndMac15)
{
    struct Case {
        uint32_t mac, rev;
        uint16_t mhz;
        bool written;
        // 2462 and 2467 expect 0, and 2437 expects 1. For MAC 14 the value is not compared, since
        // no write is expected.
        uint32_t value;
    } cases[] = {
        {10, 5, 2462, true, 0}, {10, 5, 2467, true, 0}, {10, 5, 2437, true, 1},
        {15, 0, 2462, true, 0}, {14, 0, 2462, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "MAC " << c.mac << " at " << c.mhz);
        ASSERT_NE(attach_chip(c.mac, c.rev, c.mac == 10 ? 0x62 : 0), nullptr);
        // 7 is neither of the expected values, so the first reset has to write the register. The
        // second finds the right value already there and must leave it alone.
        chip().bus().poke(0xA24C, 7);
        log_registers();
        ASSERT_TRUE(reset(c.mhz, CHANNEL_G));
        EXPECT_EQ(wrote(0xA24C), c.written);
        if (c.written) {
            EXPECT_EQ(reg(0xA24C), c.value);
            log_registers();
            ASSERT_TRUE(reset(c.mhz, CHANNEL_G));
            EXPECT_FALSE(wrote(0xA24C)) << "already right";
        }
    }
}

TEST_F(Kr7100Reset, StuckOffsetCalibrationOnlyPrints)
{
    ASSERT_NE(attach_chip(10, 5, 0x62), nullptr);
    // -1 makes the calibration never finish. The reset must still return true, with the message as
    // the one sign of it.
    chip().set_offset_cal_reads(-1);
    EXPECT_TRUE(reset(5180, CHANNEL_A));
    EXPECT_TRUE(printed("offset calibration failed to complete in 1ms"));
}

TEST_F(Kr7100Reset, DeltaSlopeCoefficient)
{
    ASSERT_NE(attach_chip(10, 5, 0x62), nullptr);
    struct Case {
        uint16_t mhz;
        uint32_t flags;
        // The pairs equal 100 / MHz scaled by 2^(16 + exponent) and rounded: 100 / 5200 * 2^20 =
        // 20164.9 gives 20165 with exponent 4, and 100 / 2412 * 2^19 = 21736.6 gives 21737 with
        // exponent 3.
        uint32_t mantissa, exponent_field;
    } cases[] = {
        {5200, CHANNEL_A, 20165, 4},
        {2412, CHANNEL_G, 21737, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mhz);
        // Sets the 13 bits below the two fields, which lie in bits 13-16 for the exponent and
        // 17-31 for the mantissa.
        chip().bus().poke(0x9814, 0x1FFF);
        const kel_channel ch{c.mhz, c.flags, 0, 0, 0, 0, 0, 0};
        kr7100SetDeltaSlope(kh(), &ch);
        EXPECT_EQ(reg(0x9814) >> 17, c.mantissa);
        EXPECT_EQ((reg(0x9814) >> 13) & 0xF, c.exponent_field);
        EXPECT_EQ(reg(0x9814) & 0x1FFF, 0x1FFFu) << "the other bits kept";
    }
}

TEST(Kr7100FamilyTables, ShapeAndQuotedRows)
{
    EXPECT_EQ(sizeof kr7100_family_modes / sizeof kr7100_family_modes[0], 25u);
    EXPECT_EQ(kr7100_family_common[0].reg, 0x000Cu);
    EXPECT_EQ(kr7100_family_common[7].reg, 0x0054u);
    EXPECT_EQ(kr7100_family_common[7].val, 0x1Fu);
    EXPECT_EQ(kr7100_family_common[KR7100_FAMILY_COMMON_ROWS - 1].reg, 0xA248u);
    int beacon_rows = 0;
    for (uint32_t i = 0; i < KR7100_FAMILY_COMMON_ROWS; i++) {
        const uint32_t r = kr7100_family_common[i].reg;
        // The two ranges hold seven and three registers at four bytes apart, which makes the ten
        // expected below. 0x8028, the one the channel-change test watches, is among them.
        if ((r >= 0x8020 && r <= 0x8038) || (r >= 0x80D4 && r <= 0x80DC))
            beacon_rows++;
    }
    EXPECT_EQ(beacon_rows, 10);
    const kr7100_ini_modes& slot = kr7100_family_modes[14];
    EXPECT_EQ(slot.reg, 0x8014u);
    // Index 3 is the 11b column, the same one the full-reset cases expect for CHANNEL_B.
    EXPECT_EQ(slot.val[3], 0x08400840u);
}

}  // namespace
