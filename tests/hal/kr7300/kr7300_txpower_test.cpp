// kr7300 transmit power and open-loop power control on the simulated chip:
// targets from the image, PA pre-distortion back-off, regulatory and CTL
// limits, the power-per-rate registers, the per-chain corrections.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_txpower.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;
namespace L = kr7300_image_layout;

/* The power-per-rate registers in write order and the targets in their
   lanes, high byte first (-1: lane written 0). */
struct RateReg {
    // Offset of one power-per-rate register. The row order is itself checked:
    // PowerPerRateRegistersFollowTheBaseWriteInTableOrder compares the write log with it, and it
    // is not ascending, since 0xA3E4 and 0xA3E8 come before 0xA3D8.
    uint32_t reg;
    // Element 0 is bits 31-24 and element 3 is bits 7-0. Between them the rows name each of the
    // targets 0 to 35 at least once, and targets 0 and 4 fill several lanes.
    int lanes[4];
};
const RateReg kRateRegs[] = {
    {0xA3C0, {0, 0, 0, 0}},     {0xA3C4, {3, 2, 1, 0}},     {0xA3C8, {4, 4, -1, 4}},
    {0xA3CC, {7, 6, 5, 4}},     {0xA3D0, {11, 10, 9, 8}},   {0xA3D4, {15, 14, 13, 12}},
    {0xA3E4, {19, 18, 17, 16}}, {0xA3E8, {35, 34, 21, 20}}, {0xA3D8, {25, 24, 23, 22}},
    {0xA3DC, {29, 28, 27, 26}}, {0xA3EC, {33, 32, 31, 30}},
};

class Kr7300TxPower : public Kr7300Test {
protected:
    // Must run before the other helpers, as it makes the chip whose image they fill. The chain
    // mask is set to 1 so that no chain back-off is mixed into the expected values;
    // Kr7300ChainPower sets its own mask afterwards.
    void chip_of(uint32_t mac, uint32_t rev = 0)
    {
        make_mac(mac, rev);
        kr_->kh_tx_chainmask = 1;
    }
    uint8_t* img() { return kr_->kh_image.bytes; }
    // Stores the value low byte first, one byte at a time, so the image layout does not depend on
    // the host's byte order or on the offset's alignment.
    void u32(uint32_t off, uint32_t v)
    {
        for (uint32_t i = 0; i < 4; i++)
            img()[off + i] = (uint8_t)(v >> (8 * i));
    }

    /* Every target table of both bands holds v at every bin. */
    void all_targets(uint8_t v)
    {
        // One fill runs from the CCK table to the end of the 2 GHz HT40 table (3 bins of 14
        // groups), so it overwrites everything laid out between them. A test that wants its own
        // legacy or HT values has to write them after this call.
        std::memset(img() + L::target_cck, v, L::target_2g_ht40 + 3 * 14 - L::target_cck);
        std::memset(img() + L::target_5g, v, L::target_5g_ht40 + 8 * 14 - L::target_5g);
    }
    /* The 2 GHz legacy table: bins 2412, 2437, 2472 with group values. */
    void legacy_2g(uint8_t a, uint8_t b, uint8_t c)
    {
        // A 2 GHz bin byte is the frequency less 2300 MHz, so 112 is 2412. A 5 GHz byte counts 5
        // MHz steps from 4800, so 76 is 5180.
        const uint8_t bins[3] = {112, 137, 172};
        std::memcpy(img() + L::target_bins_2g, bins, 3);
        for (uint32_t g = 0; g < 4; g++) {
            img()[L::target_2g + 0 * 4 + g] = a;
            img()[L::target_2g + 1 * 4 + g] = b;
            img()[L::target_2g + 2 * 4 + g] = c;
        }
    }
    /* 2 GHz CTL entry i: code, one edge at 2412 MHz with the power. */
    void ctl_2g(uint32_t i, uint8_t code, uint8_t power)
    {
        img()[L::ctl_index_2g + i] = code;
        uint8_t* bins = img() + L::ctl_edge_bins_2g + 4 * i;
        // 0xFF marks an unused edge, so the entry ends after its first edge until a test fills
        // further slots.
        std::memset(bins, 0xFF, 4);
        bins[0] = 112;
        // The power shares its byte with flag bits 7-6. A plain value such as 40 leaves them 0,
        // which is enough for a channel exactly on the edge; Kr7300CtlEdge covers the cases where
        // the flag decides.
        img()[L::ctl_edge_power_2g + 4 * i] = power;
    }

    uint32_t set_power(kel_hal_chan_entry* e, uint32_t cfg_ctl, int32_t limit)
    {
        // The fixed 0 and 63 are the antenna allowance and the regulatory power, which
        // RegulatoryLimitTakesTheAntennaSurplusAndTheScaleStep varies instead. Here only the last
        // argument is left to limit the targets.
        return kr7300_eeprom_set_transmit_power(kh(), &kr_->kh_image, e, cfg_ctl, 0, 63, limit);
    }

    /* The 36 targets as the power-per-rate registers hold them. */
    std::vector<int> programmed()
    {
        // Starts at -1, which no register byte can give, so a target missing from the table would
        // show up in a comparison.
        std::vector<int> t(36, -1);
        for (const RateReg& r : kRateRegs) {
            const uint32_t v = chip().bus().peek(r.reg);
            for (int lane = 0; lane < 4; lane++)
                if (r.lanes[lane] >= 0)
                    t[r.lanes[lane]] = (v >> (8 * (3 - lane))) & 0xFF;
        }
        return t;
    }
};

/* ---- targets ------------------------------------------------------------------ */

struct TargetCase {
    const char* desc;
    uint16_t freq;
    uint8_t expect;
};

class Kr7300TargetAtFrequency : public Kr7300TxPower, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(Kr7300TargetAtFrequency, TakesTheBinOrTheNearestEnd)
{
    chip_of(0x280, 3);
    // The middle bin is the highest, so each case has its own answer: 30 and 28 at the ends, with
    // no extrapolation beyond them, and 34 on the bin.
    legacy_2g(30, 34, 28);
    const TargetCase& c = GetParam();
    uint8_t t[36];
    // Calls the table lookup directly, before limits, back-off or registers come into play. The
    // array needs room for all 36 targets although only the four legacy groups are checked here.
    kr7300_set_target_power_from_eeprom(kh(), c.freq, t);
    for (uint32_t g = 0; g < 4; g++)
        EXPECT_EQ(t[KR7300_TGT_LEGACY + g], c.expect) << c.desc << " group " << g;
}

// Between 2412 and 2437 the exact value at 2422 is 30 + 4 x 10 / 25 = 31.6, and the expected 32
// shows that the step is rounded, not cut.
const TargetCase kTargetCases[] = {
    {"on the middle bin", 2437, 34},
    {"below the first bin", 2400, 30},
    {"above the last bin", 2484, 28},
    {"between bins", 2422, 32},  // 30 -> 34 over 25 MHz at 10: r = 3, 1 + 1
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300TargetAtFrequency, ::testing::ValuesIn(kTargetCases));

TEST_F(Kr7300TxPower, EachTableFillsItsOwnTargetsByGroupColumn)
{
    chip_of(0x280, 3);
    /* 5 GHz HT40: column g of bin 0 is 10 + g; every bin the same. */
    for (uint32_t b = 0; b < 8; b++) {
        img()[L::target_bins_5g_ht40 + b] = (uint8_t)(76 + 4 * b);  // 5180 MHz and up
        // Each group column has its own value, so a lookup that mixed up columns would be seen.
        // The rows are alike, which keeps the choice of bin out of this test.
        for (uint32_t g = 0; g < 14; g++)
            img()[L::target_5g_ht40 + 14 * b + g] = (uint8_t)(10 + g);
    }
    // The CCK table has only two bins, here 2412 and 2472 MHz. Both get the same row, so the 5180
    // MHz lookup, which lies above both, gives 40 + g whichever end it takes.
    img()[L::target_bins_cck] = 112;
    img()[L::target_bins_cck + 1] = 172;
    for (uint32_t g = 0; g < 4; g++)
        img()[L::target_cck + g] = img()[L::target_cck + 4 + g] = (uint8_t)(40 + g);
    uint8_t t[36];
    kr7300_set_target_power_from_eeprom(kh(), 5180, t);
    for (uint32_t g = 0; g < 14; g++)
        EXPECT_EQ(t[KR7300_TGT_HT40 + g], 10 + g);
    for (uint32_t g = 0; g < 4; g++)
        EXPECT_EQ(t[KR7300_TGT_CCK + g], 40 + g) << "CCK always from the 2 GHz table";
}

/* ---- regulatory and CTL limits ----------------------------------------------------- */

struct CtlCase {
    const char* desc;
    uint32_t cfg_ctl;
    uint8_t expect;
};

class Kr7300CtlGroup : public Kr7300TxPower, public ::testing::WithParamInterface<CtlCase> {};

TEST_P(Kr7300CtlGroup, DecidesWhichMatchingEdgesCount)
{
    chip_of(0x280, 3);
    // 60 lies above the power of all three edges set below and under the limit of 63, so an edge
    // that counts shows its own power and an ignored one leaves 60.
    all_targets(60);
    ctl_2g(0, 0x12, 40);  // group 1, 11g
    ctl_2g(1, 0x12, 20);  // group 1 again, lower
    ctl_2g(2, 0x32, 10);  // group 3
    kel_hal_chan_entry* e = add_channel(2412, CHANNEL_G);
    // The high four bits of cfg_ctl choose the group. 0x10 stops at entry 0 and gives 40 although
    // entry 1 is lower, 0xF0 goes through the groups and keeps the minimum 10, and 0x20 matches
    // none of these entries.
    set_power(e, GetParam().cfg_ctl, 63);
    const std::vector<int> t = programmed();
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(t[i], GetParam().expect) << GetParam().desc;
}

const CtlCase kCtlCases[] = {
    {"one group: its first match, not the lower later one", 0x10, 40},
    {"all groups: the lowest matching edge", 0xF0, 10},
    {"a group without entries: no limit", 0x20, 60},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300CtlGroup, ::testing::ValuesIn(kCtlCases));

TEST_F(Kr7300TxPower, CtlEdgeSwitchMakesEveryMatchingEdgeALimitOfNothing)
{
    chip_of(0x280, 3);
    all_targets(60);
    ctl_2g(0, 0x12, 10);
    kh()->kh_config.kc_common.kc_ctl_edge_disable = 1;
    kel_hal_chan_entry* e = add_channel(2412, CHANNEL_G);
    // The matching edge would allow only 10. With the switch set it drops out, and the result is
    // the lower of target 60 and limit 50.
    set_power(e, 0x10, 50);
    EXPECT_EQ(programmed()[0], 50) << "the regulatory limit still holds";
}

struct ChainCase {
    uint8_t mask;
    // The target per chain, after the share of the other active chains has been taken off.
    int target;
    // The level reported for the channel, with the chains' contribution added back.
    uint16_t level;
};

class Kr7300ChainPower : public Kr7300TxPower, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(Kr7300ChainPower, MoreChainsLowerTheTargetsButRaiseTheReportedLevel)
{
    chip_of(0x280, 3);
    // Set after chip_of(), which resets the mask to 1.
    kr_->kh_tx_chainmask = GetParam().mask;
    all_targets(60);
    kel_hal_chan_entry* e = add_channel(2412, CHANNEL_G);
    // Powers are in half dB. Two chains take 6 off the limit, 40 to 34, and add 6 back for the
    // report. Three chains take 9 off, giving 31, but add 10 back, giving 41, as 10 log 3 is about
    // 9.5 half dB and the two steps round it differently.
    set_power(e, 0x10, 40);
    EXPECT_EQ(programmed()[0], GetParam().target);
    EXPECT_EQ(kh()->kh_max_power_level, GetParam().level);
}

const ChainCase kChainCases[] = {{1, 40, 40}, {3, 34, 40}, {7, 31, 41}};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300ChainPower, ::testing::ValuesIn(kChainCases));

TEST_F(Kr7300TxPower, Ht20GroupsTwelveAndThirteenEscapeTheCtlStepAndCoexistence)
{
    chip_of(0x280, 3);
    all_targets(50);
    // The coexistence step needs its scheme, its flag and the isolation value together. An
    // isolation of 20 gives 2 x (30 - 20) = 20 off, so the limited HT20 targets go from 40 to 20.
    kr_->kh_coex.scheme = KR7300_COEX_SCHEME_3WIRE;
    kr_->kh_coex.flags = KR7300_COEX_LOWER_TX_POWER;
    kr_->kh_coex.isolation_cfg = 20;  // 2 x (30 - 20) off
    kel_hal_chan_entry* e = add_channel(2412, CHANNEL_2GHZ | CHANNEL_HT20);
    set_power(e, 0x10, 40);
    const std::vector<int> t = programmed();
    for (uint32_t i = KR7300_TGT_HT20; i < KR7300_TGT_HT20 + 12; i++)
        EXPECT_EQ(t[i], 20) << i;
    // Targets 20 and 21 are HT20 groups 12 and 13. They keep the table's 50, so neither the limit
    // of 40 nor the 20 for coexistence reaches them.
    EXPECT_EQ(t[20], 50);
    EXPECT_EQ(t[21], 50);
    EXPECT_EQ(t[4], 40) << "CCK is limited but never lowered for coexistence";
    EXPECT_EQ(kh()->kh_max_power_level, 20) << "an HT20 channel reports HT20 group 0";
}

TEST_F(Kr7300TxPower, RegulatoryLimitTakesTheAntennaSurplusAndTheScaleStep)
{
    chip_of(0x280, 3);
    all_targets(60);
    // A gain of 6 against the allowance of 2 passed below costs 4 units of the regulatory power.
    img()[L::modal_2g + L::modal::antenna_gain] = 6;
    // This is a step number, not a power. Step 2 stands for 6 dB, hence 12 of the half-dB units.
    kh()->kh_tp_scale = 2;  // 6 dB
    kel_hal_chan_entry* e = add_channel(2412, CHANNEL_G);
    /* allowed = 50 + (2 - 6) - 2 x 6 = 34 */
    kr7300_eeprom_set_transmit_power(kh(), &kr_->kh_image, e, 0x10, 2, 50, 63);
    EXPECT_EQ(programmed()[0], 34);
}

TEST_F(Kr7300TxPower, ConcurrentTransmitCapsTheLegacyGroupsAtTheChipsCap)
{
    chip_of(0x280, 3);
    all_targets(30);
    // Comes after all_targets(), which would overwrite the legacy table. The other tables stay at
    // 30, well above their caps.
    legacy_2g(19, 19, 19);  // one above MAC 0x280's legacy cap
    kr_->kh_coex.scheme = KR7300_COEX_SCHEME_MCI;
    kr_->kh_coex.flags = KR7300_COEX_CONCUR_TX;
    kel_hal_chan_entry* e = add_channel(2412, CHANNEL_2GHZ | CHANNEL_HT40PLUS);
    // A limit of 63 lowers nothing, so the drops seen below come from the concurrent-transmit caps
    // alone: 19 to 18 for legacy, 30 to 20 for HT20 and 30 to 16 for HT40.
    set_power(e, 0x10, 63);
    const std::vector<int> t = programmed();
    EXPECT_EQ(t[0], 18) << "MAC 0x280's legacy cap";
    EXPECT_EQ(t[8], 20);
    EXPECT_EQ(t[22], 16);
    EXPECT_EQ(t[4], 30) << "CCK is not capped";
}

TEST_F(Kr7300TxPower, PowerPerRateRegistersFollowTheBaseWriteInTableOrder)
{
    chip_of(0x280, 3);
    uint8_t t[36];
    // Each target carries its own index in the low six bits, so a lane's value tells which target
    // went there. Bit 6 is set in every input and must be cut off: target 5 is passed as 0x45 and
    // expected as 0x05.
    for (uint32_t i = 0; i < 36; i++)
        t[i] = (uint8_t)(0x40 + i);  // bits 6-7 are not part of a lane
    // Logging starts after the chip is made, so the list holds only the writes of the call under
    // test.
    log_registers();
    kr7300_power_per_rate_write(kh(), t);
    // The write of 0 to 0xA458 has to come first. Comparing whole vectors checks the order, the
    // values and that no other register is written.
    std::vector<std::pair<uint32_t, uint32_t>> expect = {{0xA458, 0}};
    for (const RateReg& r : kRateRegs) {
        uint32_t v = 0;
        for (int lane = 0; lane < 4; lane++)
            v = (v << 8) | (r.lanes[lane] >= 0 ? (uint32_t)r.lanes[lane] : 0);
        expect.emplace_back(r.reg, v);
    }
    EXPECT_EQ(writes(), expect);
}

/* ---- CTL band edges ---------------------------------------------------------------- */

struct EdgeCase {
    const char* desc;
    bool is_2ghz;
    uint16_t freq;
    // 63 means that the entry sets no limit at this frequency.
    int32_t expect;
    // Cases that leave this out have the flag set; the last three rows pass 0 to clear it.
    uint8_t flag = 0x40;  // bits 7-6 of every edge's power byte
};

class Kr7300CtlEdge : public Kr7300TxPower, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(Kr7300CtlEdge, WalksTheEntrysEdges)
{
    chip_of(0x280, 3);
    const EdgeCase& c = GetParam();
    /* Entry 0 of each band: edges 2412 (power 30), 2462 (power 20) / 5180
       (30), 5320 (20), then empty; every edge with the case's flag. */
    ctl_2g(0, 0x12, c.flag | 30);
    img()[L::ctl_edge_bins_2g + 1] = 162;
    img()[L::ctl_edge_power_2g + 1] = c.flag | 20;
    // A 5 GHz entry has eight edge slots. Clearing them all first leaves only the two edges set
    // below.
    std::memset(img() + L::ctl_edge_bins_5g, 0xFF, 8);
    img()[L::ctl_edge_bins_5g] = 76;
    img()[L::ctl_edge_bins_5g + 1] = 104;
    img()[L::ctl_edge_power_5g] = c.flag | 30;
    img()[L::ctl_edge_power_5g + 1] = c.flag | 20;
    // On an edge its power counts with or without the flag. Past an edge, up to the next one, the
    // power counts only if that edge has the flag, else 63. Beyond the last edge the two bands
    // differ: 2 GHz carries a flagged edge on, so 2472 gives 20, while 5 GHz returns 63.
    EXPECT_EQ(kr7300_ctl_edge_power_get(&kr_->kh_image, c.freq, 0, c.is_2ghz), c.expect) << c.desc;
}

const EdgeCase kEdgeCases[] = {
    {"on an edge", true, 2462, 20},
    {"between edges after an in-band edge", true, 2437, 30},
    {"below the first edge", true, 2400, 63},
    {"2 GHz beyond the last edge with its flag", true, 2472, 20},
    {"5 GHz beyond the last edge", false, 5500, 63},
    {"5 GHz between edges", false, 5200, 30},
    {"on an edge without its flag", true, 2462, 20, 0},
    {"between edges after an edge without its flag", true, 2437, 63, 0},
    {"2 GHz beyond a last edge without its flag", true, 2472, 63, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300CtlEdge, ::testing::ValuesIn(kEdgeCases));

/* ---- PA pre-distortion back-off --------------------------------------------------- */

TEST_F(Kr7300TxPower, ScaleDownTableLowersItsTargetsAndStopsAtZero)
{
    chip_of(0x280, 3);
    img()[L::feature_flags] = 1u << 5;  // PAPRD on
    all_targets(30);
    /* HT groups at 1: below every reduction of the table. */
    std::memset(img() + L::target_2g_ht20, 1, 3 * 14);
    // The HT tables are set to 1 after the general fill of 30, so subtracting a reduction of 2 or
    // more would go below zero and, in a byte, wrap to a large power.
    std::memset(img() + L::target_2g_ht40, 1, 3 * 14);
    kel_hal_chan_entry* e = add_channel(2412, CHANNEL_2GHZ | CHANNEL_HT20);
    set_power(e, 0x10, 63);
    const std::vector<int> t = programmed();
    bool listed[36] = {};
    for (const kr7300_paprd_scale_entry& s : kr7300_paprd_scale_table) {
        // An assertion that ends the test, because the index is used on two 36-entry arrays right
        // below.
        ASSERT_LT(s.index, 36);
        ASSERT_GT(s.reduction, 1) << "the table must lower a target of 1 past zero for this test";
        listed[s.index] = true;
        EXPECT_EQ(t[s.index], 0) << "target " << (int)s.index << " clamps at 0, never wraps";
    }
    // HT targets that the table does not list must keep their 1. HT40 is included although the
    // channel is HT20, since the back-off goes by table entry and not by channel width.
    for (uint32_t i = KR7300_TGT_HT20; i < 36; i++) {
        if (!listed[i]) {
            EXPECT_EQ(t[i], 1) << i;
        }
    }
}

TEST_F(Kr7300TxPower, ScaleDownTableOfMac240IsItsFirstSevenEntries)
{
    chip_of(0x240, 1);
    img()[L::feature_flags] = 1u << 5;
    all_targets(30);
    kel_hal_chan_entry* e = add_channel(2412, CHANNEL_2GHZ | CHANNEL_HT20);
    set_power(e, 0x10, 63);
    const std::vector<int> t = programmed();
    for (uint32_t i = 0; i < KR7300_PAPRD_SCALE_ENTRIES; i++) {
        const kr7300_paprd_scale_entry& s = kr7300_paprd_scale_table[i];
        // MAC 0x240 applies only the first part of the shared table, so targets named by later
        // entries keep 30. The comparison expects one reduction per entry and therefore relies on
        // no target being listed twice.
        EXPECT_EQ(t[s.index], i < KR7300_PAPRD_SCALE_ENTRIES_240 ? 30 - s.reduction : 30) << i;
    }
}

TEST_F(Kr7300TxPower, RateMaskLowersEachMappedTargetOnceAndNarrowsWhereLimitsMovedIt)
{
    chip_of(0x300);
    img()[L::feature_flags] = 1u << 5;
    all_targets(30);
    /* MCS 0 and 8 both map to target 8, MCS 1 to target 9; scale factor 3. */
    const uint32_t mask = (3u << 25) | (1u << 0) | (1u << 8) | (1u << 1);
    // MAC 0x300 takes its back-off from this mask in the image rather than from the scale-down
    // table. The low bits select rates, and the bits from 25 up hold how much to take off.
    u32(L::modal_2g + L::modal::paprd_rate_mask_ht20, mask);
    kel_hal_chan_entry* e = add_channel(2412, CHANNEL_2GHZ | CHANNEL_HT20);
    // A limit of 26 lies just below the backed-off 27 and 4 below the untouched 30, so the two
    // kinds of target move by amounts on either side of the factor 3.
    set_power(e, 0x10, 26);
    const std::vector<int> t = programmed();
    EXPECT_EQ(t[8], 26) << "27 after the back-off, then limited";
    EXPECT_EQ(t[10], 26);
    /* Target 0 moved 30 -> 26 (more than 3): mask bit 0 goes; targets 1 and 8
       moved 27 -> 26 and 30 -> 26: bit 1 moved 4, bit 8 moved 1. */
    EXPECT_EQ(kr_->kh_paprd_rate_mask[0], (3u << 25) | (1u << 8));
}

TEST_F(Kr7300TxPower, RateMaskLowersOnlyOncePerTarget)
{
    chip_of(0x300);
    img()[L::feature_flags] = 1u << 5;
    all_targets(30);
    // Bits 0, 8 and 16 all map to target 8. Lowering it once gives 27; lowering it for each bit
    // would give 30 - 9 = 21.
    u32(L::modal_2g + L::modal::paprd_rate_mask_ht20, (3u << 25) | (1u << 0) | (1u << 8) | (1u << 16));
    kel_hal_chan_entry* e = add_channel(2412, CHANNEL_2GHZ | CHANNEL_HT20);
    set_power(e, 0x10, 63);
    EXPECT_EQ(programmed()[8], 27);
}

TEST_F(Kr7300TxPower, ChannelWithPaprdActiveKeepsItsTargetsButStillNarrowsTheMask)
{
    chip_of(0x300);
    img()[L::feature_flags] = 1u << 5;
    all_targets(30);
    u32(L::modal_2g + L::modal::paprd_rate_mask_ht20, (3u << 25) | (1u << 0) | (1u << 8));
    kel_hal_chan_entry* e = add_channel(2412, CHANNEL_2GHZ | CHANNEL_HT20);
    // Marks the channel before the power is set. The back-off is then skipped, so target 8 reaches
    // the limit at 30 and moves by 10 to 20, more than the factor 3, and its bit goes.
    e->cal_flags = KR7300_CHAN_PAPRD_ACTIVE;
    set_power(e, 0x10, 20);
    EXPECT_EQ(programmed()[8], 20);
    EXPECT_EQ(kr_->kh_paprd_rate_mask[0], 3u << 25) << "targets 0 and 8 moved 10";
}

TEST_F(Kr7300TxPower, Mac240KeepsTheProgrammedTargetsForTheRssiReduction)
{
    chip_of(0x240, 1);
    kh()->kh_config.kc_common.kc_rssi_tx_power = 1;
    all_targets(30);
    // Three different values are planted so that a register saved into the wrong field would be
    // noticed.
    chip().bus().poke(0x16044, 0x1234);
    chip().bus().poke(0x80E8, 0x5678);
    chip().bus().poke(0xA3E0, 0x9ABC);
    kel_hal_chan_entry* e = add_channel(2412, CHANNEL_G);
    set_power(e, 0x10, 20);
    EXPECT_EQ(kr_->kh_default_targets[0], 20);
    // The last HT40 target is still 30: on a legacy channel the limit of 20 does not reach the
    // HT40 groups, and the saved copy holds the targets as they ended up.
    EXPECT_EQ(kr_->kh_default_targets[35], 30);
    EXPECT_EQ(kr_->kh_saved_radio_16044, 0x1234u);
    EXPECT_EQ(kr_->kh_saved_ack_power, 0x5678u);
    EXPECT_EQ(kr_->kh_saved_a3e0, 0x9ABCu);
}

/* ---- open-loop power control ------------------------------------------------------- */

class Kr7300Olpc : public Kr7300TxPower {
protected:
    /* 2 GHz piers at bins with one correction each, every chain alike. */
    void piers_2g(const uint8_t (&bins)[3], const int8_t (&corr)[3])
    {
        for (uint32_t p = 0; p < 3; p++) {
            img()[L::cal_pier_bins_2g + p] = bins[p];
            for (uint32_t c = 0; c < 3; c++) {
                // Records are grouped by chain and then by pier, three piers to a chain, so chain
                // 1, pier 2 is record 5.
                uint8_t* rec = img() + L::cal_records_2g + (c * 3 + p) * L::cal_record::size;
                rec[L::cal_record::power_correction] = (uint8_t)corr[p];
                rec[L::cal_record::temperature] = (uint8_t)(100 + 10 * p);
            }
        }
    }
    // The correction sits in bits 23-16 of a register repeated every 0x1000 per chain. It is
    // returned as a raw byte, so -2 reads as 0xFE.
    uint32_t corr_field(uint32_t chain) { return (chip().bus().peek(0xA420 + 0x1000 * chain) >> 16) & 0xFF; }
};

TEST_F(Kr7300Olpc, InterpolatesBetweenTheNeighbouringPiers)
{
    chip_of(0x280, 3);
    piers_2g({112, 172, 200}, {-2, 3, 9});  // 2412, 2472, 2500
    // 2442 is midway between the first two piers. The correction is -2 + 2.5, with the step
    // rounded to 3, which gives 1. The third pier's 9 must play no part.
    kr7300_calibration_apply(kh(), 2442);
    EXPECT_EQ(corr_field(0), 1u);
    EXPECT_EQ(chip().bus().peek(0xA43C) & 0xFF, 105u) << "temperature 100 -> 110 at the midpoint";
}

TEST_F(Kr7300Olpc, OnAPierTakesItsValuesUnchanged)
{
    chip_of(0x280, 3);
    piers_2g({112, 172, 200}, {-2, 3, 9});
    kr7300_calibration_apply(kh(), 2472);
    EXPECT_EQ(corr_field(0), 3u);
    EXPECT_EQ(chip().bus().peek(0xA43C) & 0xFF, 110u);
}

TEST_F(Kr7300Olpc, NoPierWithinReachGivesZero)
{
    chip_of(0x280, 3);
    // A nonzero correction is planted first, so that the 0 read below proves the field was written
    // and not merely left alone.
    chip().bus().poke(0xA420, 0x00550000);
    /* 5 GHz piers all at 4800 MHz: 1400 MHz below 6200, none above. */
    kr7300_calibration_apply(kh(), 6200);
    EXPECT_EQ(corr_field(0), 0u);

    /* 2 GHz piers from 2412 MHz: 1012 MHz above 1400 is out of reach, 912
       above 1500 is not and gives that pier's values. */
    piers_2g({112, 172, 200}, {-2, 3, 9});
    kr7300_calibration_apply(kh(), 1400);
    EXPECT_EQ(corr_field(0), 0u);
    EXPECT_EQ(chip().bus().peek(0xA43C) & 0xFF, 0u);
    // A single neighbour within reach is used as it is. The limit lies between the 912 MHz
    // accepted here and the 1012 MHz refused above.
    kr7300_calibration_apply(kh(), 1500);
    EXPECT_EQ(corr_field(0), 0xFEu);
    EXPECT_EQ(chip().bus().peek(0xA43C) & 0xFF, 100u);
}

TEST_F(Kr7300Olpc, NegativeCorrectionIsTwosComplementAndTheTopByteStays)
{
    chip_of(0x280, 3);
    // Fills only the top byte. The result 0xABFD0000 shows it kept, with -3 stored as 0xFD in the
    // field below.
    chip().bus().poke(0xA420, 0xAB000000);
    const int32_t corr[3] = {-3, 0, 0}, volt[3] = {}, temp[3] = {};
    kr7300_power_control_override(kh(), 2412, corr, volt, temp);
    EXPECT_EQ(chip().bus().peek(0xA420), 0xABFD0000u);
}

struct ChainRegCase {
    uint32_t mac;
    bool chain1, chain2;
};

class Kr7300OlpcChains : public Kr7300Olpc, public ::testing::WithParamInterface<ChainRegCase> {};

TEST_P(Kr7300OlpcChains, WritesOnlyTheChainsTheChipHas)
{
    chip_of(GetParam().mac);
    // Started after chip_of(), so register writes made while bringing up the chip are not counted
    // as correction writes.
    log_registers();
    const int32_t corr[3] = {1, 2, 3}, volt[3] = {}, temp[3] = {};
    // chip_of() leaves the transmit chain mask at 1 in every case, so the chains written follow
    // from the MAC version and not from the mask.
    kr7300_power_control_override(kh(), 2412, corr, volt, temp);
    bool wrote[3] = {};
    for (const auto& w : writes())
        for (uint32_t c = 0; c < 3; c++)
            if (w.first == 0xA420 + 0x1000 * c || w.first == 0xA40C + 0x1000 * c)
                wrote[c] = true;
    EXPECT_TRUE(wrote[0]);
    EXPECT_EQ(wrote[1], GetParam().chain1);
    EXPECT_EQ(wrote[2], GetParam().chain2);
}

const ChainRegCase kChainRegCases[] = {
    {0x2C0, false, false}, {0x240, false, false}, {0x280, true, false}, {0x300, true, false}, {0x1C0, true, true},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300OlpcChains, ::testing::ValuesIn(kChainRegCases));

TEST_F(Kr7300Olpc, FiveGigahertzSlopeComesFromTheThreePointsWhenTheLowOneIsSet)
{
    chip_of(0x280, 3);
    // The low slope doubles as the switch: any nonzero value turns on the three-point slope. -10
    // reads back as 0xF6 at 5180, and 5785 takes the high value 20.
    img()[L::temperature_slope_low] = (uint8_t)-10;
    img()[L::modal_5g + L::modal::temperature_slope] = 0;
    img()[L::temperature_slope_high] = 20;
    const int32_t z[3] = {};
    kr7300_power_control_override(kh(), 5180, z, z, z);
    EXPECT_EQ(chip().bus().peek(0xA440) & 0xFF, 0xF6u);
    kr7300_power_control_override(kh(), 5785, z, z, z);
    EXPECT_EQ(chip().bus().peek(0xA440) & 0xFF, 20u);
    // The high slope is still 20, yet 5785 now reads 7, so a zero low slope disables the high
    // point as well.
    img()[L::temperature_slope_low] = 0;
    img()[L::modal_5g + L::modal::temperature_slope] = 7;
    kr7300_power_control_override(kh(), 5785, z, z, z);
    EXPECT_EQ(chip().bus().peek(0xA440) & 0xFF, 7u) << "without a low slope: the band's own";
}

}  // namespace
