// The kr7300 host-interface map, the revision read, and the choice of the
// register initialisation arrays by chip and by the image's gain types.
// The arrays are placeholders: only their selection and shapes are checked,
// and the rows given exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_ini.h"
#include "hal/kr7300/kr7300_recv.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;

/* ---- host-interface map -------------------------------------------------------- */

struct MapRow {
    // The role is the index into both maps and the other two are the register offsets expected
    // there. An expected 0 means that the map holds 0 for that role: role 2 sits at 0x4008 on the
    // PCIe map and at 0 on the SoC map.
    uint32_t role, pcie, soc;
};
// The rows also pin down that the maps are not one to one: roles 9 and 10 share a register, and so
// do 14 and 15, on both maps. Code that writes through one role of such a pair therefore also
// writes the other.
const MapRow kMapRows[] = {
    {0, 0x4000, 0x4000},  {1, 0x4004, 0x40C0},  {2, 0x4008, 0},       {5, 0x4014, 0x4004},
    {7, 0x401C, 0},       {8, 0x4020, 0x400C},  {9, 0x4028, 0x4010},  {10, 0x4028, 0x4010},
    {14, 0x4038, 0x4020}, {15, 0x4038, 0x4020}, {17, 0x4040, 0},      {19, 0x4048, 0x4028},
    {21, 0x4050, 0x4030}, {22, 0x4054, 0x4034}, {27, 0x4068, 0x4048}, {29, 0x4070, 0x4050},
    {31, 0x4078, 0},      {34, 0x4084, 0x40C4}, {37, 0x4090, 0},      {38, 0x4098, 0},
    {39, 0x40A0, 0x4074}, {40, 0x40A4, 0x40C8}, {41, 0, 0},           {43, 0, 0},
    {44, 0x40B0, 0},      {45, 0x40B4, 0x4078}, {49, 0x40C4, 0x4088}, {53, 0x40D4, 0x4098},
};

TEST(Kr7300HostifMap, RolesSitAtTheirRegistersOnBothMaps)
{
    for (const MapRow& r : kMapRows) {
        EXPECT_EQ(kr7300_hostif_map_pcie[r.role], r.pcie) << "role " << r.role;
        EXPECT_EQ(kr7300_hostif_map_soc[r.role], r.soc) << "role " << r.role;
    }
    // Roles 45 to 53 are consecutive 32-bit registers on both maps, so they can be computed. Role
    // 49 gives 0x40B4 + 4 * 4 = 0x40C4 and 0x4078 + 4 * 4 = 0x4088, which agrees with its row in
    // the table above.
    for (uint32_t i = 45; i <= 53; i++) {
        EXPECT_EQ(kr7300_hostif_map_pcie[i], 0x40B4 + 4 * (i - 45));
        EXPECT_EQ(kr7300_hostif_map_soc[i], 0x4078 + 4 * (i - 45));
    }
}

class Kr7300Revisions : public Kr7300Test {};

// Device 0x31 has its MAC version forced to 0x300, while the revision still comes from the
// register. The simulated register is given version 0x280 on purpose, so a result of 0x300 cannot
// have been decoded from it, and the revision of 2 shows that the register was read at all.
TEST_F(Kr7300Revisions, SocDeviceReadsAsMac300ThroughItsOwnRegister)
{
    sim::Kr7300ChipConfig cfg;
    cfg.devid = 0x31;
    cfg.mac_version = 0x280;  // whatever the register holds
    cfg.mac_rev = 2;
    make(cfg);
    EXPECT_EQ(std::memcmp(kr_->kh_hostif_regs, kr7300_hostif_map_soc, sizeof kr7300_hostif_map_soc), 0);
    // Logging starts only after the chip is made, so the log holds just the accesses of the
    // explicit call below. That call may touch one register, 0x400C, which is role 8 on the SoC
    // map; the PCIe map would have led it to 0x4020.
    chip().bus().set_logging(true);
    kr7300_read_revisions(kh());
    EXPECT_EQ(kh()->kh_mac_version, 0x300u);
    EXPECT_EQ(kh()->kh_mac_rev, 2);
    ASSERT_EQ(chip().bus().log().size(), 1u);
    EXPECT_EQ(chip().bus().log()[0].offset, 0x400Cu);
}

// No explicit revision read is made here: the version and revision must already be decoded when
// make() returns, because the map has to be chosen before the revision register can be found.
TEST_F(Kr7300Revisions, PcieDeviceTakesThePcieMapAndDecodesTheRegister)
{
    sim::Kr7300ChipConfig cfg;
    cfg.devid = 0x30;
    cfg.mac_version = 0x2C0;
    cfg.mac_rev = 1;
    make(cfg);
    EXPECT_EQ(std::memcmp(kr_->kh_hostif_regs, kr7300_hostif_map_pcie, sizeof kr7300_hostif_map_pcie), 0);
    EXPECT_EQ(kh()->kh_mac_version, 0x2C0u);
    EXPECT_EQ(kh()->kh_mac_rev, 1);
}

// The expected flag equals "bit 13 clear" for 0x240 and 0x1C0, but stays 1 for 0x280 and 0x2C0
// even with the bit set.
struct PcieCase {
    uint32_t mac;
    bool bit13;
    uint32_t expect;
};

class Kr7300PcieFlag : public Kr7300Test, public ::testing::WithParamInterface<PcieCase> {};

TEST_P(Kr7300PcieFlag, FollowsBit13ExceptOnTheComboChips)
{
    sim::Kr7300ChipConfig cfg;
    cfg.mac_version = GetParam().mac;
    cfg.mac_rev = 1;
    // The simulator's setting is the inverse of the register bit: a case with bit13 true makes a
    // chip whose pcie setting is false.
    cfg.pcie = !GetParam().bit13;
    make(cfg);
    EXPECT_EQ(kr_->kh_is_pcie, GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(Table, Kr7300PcieFlag,
                         ::testing::Values(PcieCase{0x240, false, 1}, PcieCase{0x240, true, 0},
                                           PcieCase{0x1C0, true, 0}, PcieCase{0x280, true, 1},
                                           PcieCase{0x2C0, true, 1}, PcieCase{0x300, false, 1}));

/* ---- chip sets --------------------------------------------------------------- */

struct ChipsetCase {
    // The last two fields are separate results because the gain tables may come from a different
    // chip set than the other arrays. A chip set of 0 means that the version and revision pair has
    // none.
    uint32_t mac, rev, chipset, gain_chipset;
};
// The two results part in two rows: 0x280 revision 4 attaches as chip set 6 but takes its gain
// tables from 11, and 0x2C0 revision 3 attaches as 8 but takes them from 9. The last two rows are
// versions without a chip set, and 0x1C0 revisions 0 and 2 have none either. Revisions past the
// last distinct one fall back in different ways: 0x1C0 revision 9 stays with 10, whereas 0x200
// revision 3 goes to 11.
const ChipsetCase kChipsetCases[] = {
    {0x1C0, 0, 0, 0},   {0x1C0, 2, 0, 0},   {0x1C0, 3, 11, 11}, {0x1C0, 4, 10, 10}, {0x1C0, 9, 10, 10},
    {0x200, 0, 11, 11}, {0x200, 1, 2, 2},   {0x200, 2, 1, 1},   {0x200, 3, 11, 11}, {0x240, 0, 4, 4},
    {0x240, 1, 3, 3},   {0x240, 6, 3, 3},   {0x280, 0, 12, 12}, {0x280, 1, 11, 11}, {0x280, 2, 7, 7},
    {0x280, 3, 6, 6},   {0x280, 4, 6, 11},  {0x2C0, 0, 9, 9},   {0x2C0, 1, 9, 9},   {0x2C0, 2, 8, 8},
    {0x2C0, 3, 8, 9},   {0x300, 0, 5, 5},   {0x300, 7, 5, 5},   {0x180, 0, 0, 0},   {0x340, 1, 0, 0},
};

class Kr7300Chipset : public ::testing::TestWithParam<ChipsetCase> {};

TEST_P(Kr7300Chipset, VersionAndRevisionPickTheChipSet)
{
    EXPECT_EQ(kr7300_chipset_for(GetParam().mac, GetParam().rev), GetParam().chipset);
    EXPECT_EQ(kr7300_gain_chipset_for(GetParam().mac, GetParam().rev), GetParam().gain_chipset);
}

INSTANTIATE_TEST_SUITE_P(Table, Kr7300Chipset, ::testing::ValuesIn(kChipsetCases));

/* Rows (and columns where they vary) of each array chosen at attach. */
struct Shape {
    uint32_t rows, cols;
};
// The plain counts belong to arrays whose column count is the same on all the chips listed and is
// given at the check itself. The Shape members are for arrays whose width changes with the chip,
// such as radio_post with 2 columns on MAC 0x240 and 5 on 0x280.
struct AttachRows {
    uint32_t chipset, mac, rev;
    uint32_t mac_core, mac_post, bb_pre, bb_core, bb_post, radio_core;
    Shape radio_post;
    uint32_t soc_pre;
    Shape soc_post;
    uint32_t rx_gain, tx_gain, cck;
    Shape addl_modes;
    uint32_t addl_modes2, radio_post_extra, bus_extra;
    // When true, both SerDes arrays must have three rows; when false, both must be empty.
    bool serdes;
};

// There is one row for each chip set from 1 to 12, made with a version and revision that select
// it. Chip sets 6, 7 and 12 have a transmit gain count of 0: attach leaves that array empty and
// the image's gain type has to fill it later. Chip sets 6 and 7 have equal shapes but for
// bus_extra, with two rows against one.
const AttachRows kAttachRows[] = {
    {1, 0x200, 2, 158, 8, 0, 133, 41, 61, {0, 0}, 3, {1, 2}, 128, 81, 3, {4, 2}, 0, 0, 0, false},
    {2, 0x200, 1, 158, 8, 0, 133, 41, 61, {0, 0}, 3, {1, 2}, 128, 82, 3, {4, 2}, 0, 0, 0, false},
    {3, 0x240, 1, 158, 8, 16, 133, 35, 61, {5, 2}, 8, {0, 0}, 134, 90, 3, {0, 0}, 0, 0, 0, true},
    {4, 0x240, 0, 158, 8, 16, 133, 41, 61, {5, 2}, 8, {0, 0}, 128, 69, 3, {0, 0}, 0, 0, 0, true},
    {5, 0x300, 0, 160, 8, 0, 170, 45, 102, {5, 5}, 5, {1, 5}, 256, 69, 0, {9, 3}, 3, 0, 0, false},
    {6, 0x280, 3, 159, 8, 0, 146, 55, 54, {4, 5}, 4, {1, 5}, 256, 0, 3, {9, 3}, 0, 3, 2, true},
    {7, 0x280, 2, 159, 8, 0, 146, 55, 54, {4, 5}, 4, {1, 5}, 256, 0, 3, {9, 3}, 0, 3, 1, true},
    {8, 0x2C0, 2, 158, 8, 0, 137, 42, 40, {5, 5}, 5, {1, 5}, 259, 56, 3, {9, 3}, 0, 0, 1, true},
    {9, 0x2C0, 1, 158, 8, 0, 137, 42, 40, {5, 5}, 5, {1, 5}, 259, 56, 3, {9, 3}, 0, 0, 1, true},
    {10, 0x1C0, 4, 155, 8, 0, 159, 52, 140, {9, 5}, 6, {1, 5}, 256, 102, 3, {9, 3}, 0, 0, 0, true},
    {11, 0x1C0, 3, 155, 8, 0, 159, 52, 140, {9, 5}, 6, {1, 5}, 256, 102, 3, {9, 3}, 0, 0, 0, true},
    {12, 0x280, 0, 160, 8, 0, 153, 46, 56, {7, 5}, 3, {1, 5}, 256, 0, 3, {9, 3}, 0, 0, 0, true},
};

// An empty array must also have a null table, so code can test either. The column count is
// compared only when there are rows, which means that the cols argument of a call with rows 0 has
// no effect.
void expect_shape(const kr7300_ini_array& a, uint32_t rows, uint32_t cols, const char* what)
{
    EXPECT_EQ(a.rows, rows) << what;
    if (rows) {
        EXPECT_NE(a.table, nullptr) << what;
        EXPECT_EQ(a.cols, cols) << what;
    } else {
        EXPECT_EQ(a.table, nullptr) << what;
    }
}

class Kr7300IniAttach : public Kr7300Test, public ::testing::WithParamInterface<AttachRows> {
protected:
    // The chip is made from the parameter before a test body runs. Each body still calls
    // kr7300_ini_select itself, so what it examines is the result of that call.
    void SetUp() override
    {
        Kr7300Test::SetUp();
        sim::Kr7300ChipConfig cfg;
        cfg.mac_version = GetParam().mac;
        cfg.mac_rev = GetParam().rev;
        make(cfg);
    }
};

TEST_P(Kr7300IniAttach, EachArrayHasTheChipSetsShape)
{
    const AttachRows& r = GetParam();
    // This is an assertion that stops the test, because with the wrong chip set the shape checks
    // below would all compare against another chip's row and bury the real cause.
    ASSERT_EQ(kr7300_chipset_for(r.mac, r.rev), r.chipset);
    kr7300_ini_select(kh());
    const kr7300_ini_set& s = kr_->kh_ini;
    expect_shape(s.mac_pre, 0, 2, "MAC pre");
    expect_shape(s.mac_core, r.mac_core, 2, "MAC core");
    expect_shape(s.mac_post, r.mac_post, 5, "MAC post");
    expect_shape(s.bb_pre, r.bb_pre, 2, "baseband pre");
    expect_shape(s.bb_core, r.bb_core, 2, "baseband core");
    expect_shape(s.bb_post, r.bb_post, 5, "baseband post");
    expect_shape(s.radio_pre, 0, 2, "radio pre");
    expect_shape(s.radio_core, r.radio_core, 2, "radio core");
    expect_shape(s.radio_post, r.radio_post.rows, r.radio_post.cols, "radio post");
    expect_shape(s.soc_pre, r.soc_pre, 2, "SoC pre");
    expect_shape(s.soc_core, 0, 2, "SoC core");
    expect_shape(s.soc_post, r.soc_post.rows, r.soc_post.cols, "SoC post");
    expect_shape(s.rx_gain, r.rx_gain, 2, "receive gain");
    expect_shape(s.tx_gain, r.tx_gain, 5, "transmit gain");
    expect_shape(s.cck_filter, r.cck, 2, "CCK filter");
    expect_shape(s.addl_modes, r.addl_modes.rows, r.addl_modes.cols, "additional modes");
    expect_shape(s.addl_modes2, r.addl_modes2, 2, "additional modes 2");
    expect_shape(s.radio_post_extra, r.radio_post_extra, 5, "radio post extra");
    expect_shape(s.bus_extra, r.bus_extra, 2, "bus extra");
    expect_shape(s.rx_gain_extra1, 0, 2, "receive-gain extra 1");
    expect_shape(s.rx_gain_extra2, 0, 5, "receive-gain extra 2");
    expect_shape(s.rx_gain_extra3, 0, 5, "receive-gain extra 3");
    if (r.serdes) {
        expect_shape(s.serdes_power_off, 3, 2, "SerDes power off");
        expect_shape(s.serdes_power_on, 3, 2, "SerDes power on");
    } else {
        expect_shape(s.serdes_power_off, 0, 2, "SerDes power off");
        expect_shape(s.serdes_power_on, 0, 2, "SerDes power on");
    }
}

TEST_P(Kr7300IniAttach, PlaceholderRegistersStayInTheirBlocks)
{
    kr7300_ini_select(kh());
    const kr7300_ini_set& s = kr_->kh_ini;
    // Both bounds are inclusive. The receive gain window ends at 0xA40F and the transmit gain
    // window begins at 0xA410, so a gain row placed in the wrong table fails. The CCK window lies
    // inside the receive gain one and holds just the three registers 0xA398, 0xA39C and 0xA3A0.
    struct Block {
        const kr7300_ini_array* a;
        uint32_t lo, hi;
    } blocks[] = {
        {&s.mac_core, 0, 0x97FF},       {&s.mac_post, 0, 0x97FF},       {&s.bb_pre, 0x9800, 0xBFFF},
        {&s.bb_core, 0x9800, 0xBFFF},   {&s.bb_post, 0x9800, 0xBFFF},   {&s.radio_core, 0x16000, 0x17FFF},
        {&s.radio_post, 0x16000, 0x17FFF}, {&s.soc_pre, 0x7000, 0x7FFF}, {&s.soc_post, 0x7000, 0x7FFF},
        {&s.rx_gain, 0xA000, 0xA40F},   {&s.tx_gain, 0xA410, 0xBFFF},   {&s.cck_filter, 0xA398, 0xA3A0},
    };
    for (const Block& b : blocks) {
        for (uint32_t i = 0; i < b.a->rows; i++) {
            // Tables are flat and stored row by row, with the register offset in the first column.
            // Row 2 of a five-column table thus starts at element 10. The other columns are values
            // and are not held to the block.
            uint32_t reg = b.a->table[i * b.a->cols];
            EXPECT_GE(reg, b.lo);
            EXPECT_LE(reg, b.hi);
            // Registers are 32 bits wide, so an offset with either of its two low bits set would
            // not name one.
            EXPECT_EQ(reg & 3, 0u);
        }
    }
}

// A write to a receive queue pointer hands the chip a buffer at that bus
// address: no initialisation row may name one.
TEST_P(Kr7300IniAttach, NoArrayQueuesAReceiveBuffer)
{
    kr7300_ini_select(kh());
    const kr7300_ini_set& s = kr_->kh_ini;
    // The walk below steps through the set as if it were one C array. The assertion stops the
    // build when a member is added that breaks the multiple, and a further kr7300_ini_array member
    // is covered without a change here.
    static_assert(sizeof(kr7300_ini_set) % sizeof(kr7300_ini_array) == 0, "the set is a run of arrays");
    // The walk relies on mac_pre being the first member. The number printed on a failure is the
    // position of the array in the declaration of the set, counted from 0 for mac_pre.
    const kr7300_ini_array* arrays = &s.mac_pre;
    for (size_t n = 0; n < sizeof(s) / sizeof(arrays[0]); n++) {
        const kr7300_ini_array& a = arrays[n];
        for (uint32_t i = 0; i < a.rows; i++) {
            const uint32_t reg = a.table[i * a.cols];
            EXPECT_NE(reg, KR_RXDP_HP) << "array " << n << " row " << i;
            EXPECT_NE(reg, KR_RXDP_LP) << "array " << n << " row " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Kr7300IniAttach, ::testing::ValuesIn(kAttachRows));

class Kr7300Ini : public Kr7300Test {
protected:
    // This overload hides the fixture's chip() accessor in the classes derived from here, so in
    // them an unqualified chip takes a version and a revision and makes a new chip.
    void chip(uint32_t mac, uint32_t rev)
    {
        sim::Kr7300ChipConfig cfg;
        cfg.mac_version = mac;
        cfg.mac_rev = rev;
        make(cfg);
    }
    // Copies one row so that it can be compared whole. For a five-column table, row 1 is elements
    // 5 to 9. The caller must keep n below the row count, since nothing here checks it.
    static std::vector<uint32_t> row(const kr7300_ini_array& a, uint32_t n)
    {
        return std::vector<uint32_t>(a.table + n * a.cols, a.table + (n + 1) * a.cols);
    }
};

TEST_F(Kr7300Ini, RowsGivenExactlyAreThere)
{
    const kr7300_ini_chipset& s1 = kr7300_ini_mac200_r2;
    EXPECT_EQ(row(s1.mac_core, 0), (std::vector<uint32_t>{0x0008, 0}));
    EXPECT_EQ(row(s1.mac_post, 0), (std::vector<uint32_t>{0x1030, 0x230, 0x460, 0x2C0, 0x160}));
    ASSERT_EQ(s1.soc_post.rows, 1u);
    EXPECT_EQ(row(s1.soc_post, 0), (std::vector<uint32_t>{0x7010, 0x22}));

    const kr7300_ini_chipset& s6 = kr7300_ini_morvath21;
    // The default and PLL-on tables differ in a single bit of their first value, 0x18212EDE
    // against 0x18213EDE, which is bit 12. Their other two rows are equal, hence the shared loop
    // below.
    const kr7300_ini_array& def = s6.serdes[KR7300_SERDES_DEFAULT];
    const kr7300_ini_array& pll = s6.serdes[KR7300_SERDES_PLL_ON];
    EXPECT_EQ(row(def, 0), (std::vector<uint32_t>{0x18C00, 0x18212EDE}));
    EXPECT_EQ(row(pll, 0), (std::vector<uint32_t>{0x18C00, 0x18213EDE}));
    for (const kr7300_ini_array* a : {&def, &pll}) {
        EXPECT_EQ(row(*a, 1), (std::vector<uint32_t>{0x18C04, 0x000801D8}));
        EXPECT_EQ(row(*a, 2), (std::vector<uint32_t>{0x18C08, 0x0003780C}));
    }
    EXPECT_EQ(row(s6.cck_filter, 0), (std::vector<uint32_t>{0xA398, 0}));
    EXPECT_EQ(row(s6.cck_filter, 1), (std::vector<uint32_t>{0xA39C, 0x6F7F0301}));
    EXPECT_EQ(row(s6.cck_filter, 2), (std::vector<uint32_t>{0xA3A0, 0xCA9228EE}));

    for (const kr7300_ini_chipset* c : {&kr7300_ini_morvath21, &kr7300_ini_morvath20}) {
        // Only the register column is fixed for these rows. With five columns, elements 0, 5 and
        // 10 are the registers of rows 0, 1 and 2; in the two-column bus_extra below, element 2 is
        // the register of row 1.
        EXPECT_EQ(c->radio_post_extra.table[0], 0x160ACu);
        EXPECT_EQ(c->radio_post_extra.table[5], 0x16140u);
        EXPECT_EQ(c->radio_post_extra.table[10], 0x16540u);
    }
    EXPECT_EQ(s6.bus_extra.table[0], 0x20008u);
    EXPECT_EQ(s6.bus_extra.table[2], 0x2002Cu);
    for (const kr7300_ini_chipset* c : {&kr7300_ini_morvath20, &kr7300_ini_tesselin_r2, &kr7300_ini_tesselin_r0})
        EXPECT_EQ(c->bus_extra.table[0], 0x2002Cu);
}

TEST_F(Kr7300Ini, AdditionalModesFollowTheReferenceClockOnMac200)
{
    chip(0x200, 1);
    kr7300_ini_select(kh());
    EXPECT_EQ(kr_->kh_ini.addl_modes.table, kr7300_ini_mac200_r1.addl_modes.table);
    kr_->kh_clk_25mhz = 1;
    // The set holds table pointers picked at selection time, so a change of the clock flag has no
    // effect until the selection runs again.
    kr7300_ini_select(kh());
    EXPECT_EQ(kr_->kh_ini.addl_modes.table, kr7300_ini_mac200_r1.addl_modes_25mhz.table);
    // Without this check the two comparisons above could both hold with one shared table, and the
    // test would say nothing about the clock.
    EXPECT_NE(kr7300_ini_mac200_r1.addl_modes.table, kr7300_ini_mac200_r1.addl_modes_25mhz.table);
    EXPECT_EQ(kr_->kh_ini.addl_modes.rows, 4u);
}

TEST_F(Kr7300Ini, PcieSettingsAreLeftAloneOnlyOnMac240)
{
    chip(0x240, 1);
    kh()->kh_config.halPciePowerSaveEnable = 2;
    kr7300_ini_select(kh());
    EXPECT_EQ(kh()->kh_config.halPciePowerSaveEnable, 2u);
    // The version is changed in place instead of making a new chip, so that the power-save setting
    // of 2 is still there when the second selection runs. That selection then has to be what sets
    // it to 0.
    kh()->kh_mac_version = 0x280;
    kh()->kh_mac_rev = 3;
    kr7300_ini_select(kh());
    EXPECT_EQ(kh()->kh_config.halPciePowerSaveEnable, 0u);
}

/* ---- PCIe SerDes ------------------------------------------------------------------ */

struct SerdesCase {
    const char* desc;
    uint32_t mac, rev;
    bool clkreq;
    // Loaded into halPllPwrSave before the selection. The selection may rewrite that setting,
    // which is why the value afterwards is a separate field: on 0x280 revision 0 without a clock
    // request, 0x07 becomes 0.
    uint8_t bits;
    uint32_t off, on;      // index into the chip set's SerDes tables
    uint8_t bits_after;
};

class Kr7300Serdes : public Kr7300Ini, public ::testing::WithParamInterface<SerdesCase> {};

TEST_P(Kr7300Serdes, ClockRequestAndPllBitsPickThePair)
{
    const SerdesCase& c = GetParam();
    chip(c.mac, c.rev);
    // The clock request and PLL settings must be in place before the selection, which reads them
    // once to pick the two tables.
    kh()->kh_config.halPcieClockReq = c.clkreq;
    kh()->kh_config.halPllPwrSave = c.bits;
    kr7300_ini_select(kh());
    const kr7300_ini_chipset* data = kr7300_ini_chipset_data(kr7300_chipset_for(c.mac, c.rev));
    // Table pointers are compared, not contents, so the right values taken from the wrong slot
    // would still fail.
    EXPECT_EQ(kr_->kh_ini.serdes_power_off.table, data->serdes[c.off].table);
    EXPECT_EQ(kr_->kh_ini.serdes_power_on.table, data->serdes[c.on].table);
    EXPECT_EQ(kh()->kh_config.halPllPwrSave, c.bits_after);
}

// On MAC 0x240 with PLL bits set, the rows fit a group base plus a two-bit number: the base is 0
// with a clock request and 4 without, bits 3 and 1 give the number for power off, and bits 4 and 2
// that for power on. For 0x05 without a request that is 4 + 0 and 4 + 1; for 0x0B with one it is 0
// + 3 and 0 + 0. With no bits at all the pair is 7, 7 without a request and 2, 2 with one. The
// other chips use the named slots.
const SerdesCase kSerdesCases[] = {
    {"240r0: off by bits 3/1, on by bits 4/2", 0x240, 0, false, 0x05, 4, 5, 0x05},
    {"240r0: all bits, clock request off", 0x240, 0, false, 0x1F, 7, 7, 0x1F},
    {"240r0: clock request group", 0x240, 0, true, 0x0B, 3, 0, 0x0B},
    {"240r1: no PLL bits", 0x240, 1, false, 0x00, 7, 7, 0x00},
    {"240r0: no PLL bits", 0x240, 0, true, 0x00, 2, 2, 0x00},
    {"Morvath 2.1: clock request wins", 0x280, 3, true, 0x07, KR7300_SERDES_CLKREQ, KR7300_SERDES_CLKREQ, 0x07},
    {"Morvath 2.1: power-off PLL only", 0x280, 3, false, 0x03, KR7300_SERDES_PLL_ON, KR7300_SERDES_DEFAULT, 0x03},
    {"Tesselin: bit 0 clear", 0x2C0, 2, false, 0x06, KR7300_SERDES_DEFAULT, KR7300_SERDES_DEFAULT, 0x06},
    {"1C0r4: both PLL", 0x1C0, 4, false, 0x07, KR7300_SERDES_PLL_ON, KR7300_SERDES_PLL_ON, 0x07},
    {"others: power-on PLL, clock request", 0x200, 0, true, 0x05, KR7300_SERDES_DEFAULT,
     KR7300_SERDES_PLL_ON_CLKREQ, 0x05},
    {"Morvath r0: default clears the PLL bits", 0x280, 0, false, 0x07, KR7300_SERDES_DEFAULT,
     KR7300_SERDES_DEFAULT, 0x00},
    {"Morvath r0: clock request", 0x280, 0, true, 0x07, KR7300_SERDES_CLKREQ, KR7300_SERDES_CLKREQ, 0x07},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Serdes, ::testing::ValuesIn(kSerdesCases));

// The table test compares each pointer with its own slot, which would also pass if two slots held
// one table. This rules that out for the pair chosen here.
TEST_F(Kr7300Ini, Mac240PowerOnAndOffTablesStayDistinct)
{
    chip(0x240, 0);
    kh()->kh_config.halPllPwrSave = 0x05;
    kr7300_ini_select(kh());
    EXPECT_NE(kr_->kh_ini.serdes_power_off.table, kr_->kh_ini.serdes_power_on.table);
}

/* ---- gain tables by the image's gain types ----------------------------------------- */

struct TxGainCase {
    const char* desc;
    uint32_t mac, rev, type;
    uint32_t rows;          // rows afterwards (0: empty)
    bool kept;              // the attach default stays
    bool green;
};

class Kr7300TxGain : public Kr7300Ini, public ::testing::WithParamInterface<TxGainCase> {};

TEST_P(Kr7300TxGain, TypeSelectsTheChipsTable)
{
    const TxGainCase& c = GetParam();
    chip(c.mac, c.rev);
    // The transmit type is the high half of the byte, so type 5 is stored as 0x50. The low half,
    // the receive type, is 0 in these cases.
    kr_->kh_image.bytes[kr7300_image_layout::gain_table_types] = (uint8_t)(c.type << 4);
    kr7300_ini_select(kh());
    // A copy, not a reference: the next call overwrites the same member, and a reference would
    // then compare it with itself. The order matters too, since the selection of the set puts the
    // default in place and the type selection replaces or keeps it.
    const kr7300_ini_array before = kr_->kh_ini.tx_gain;
    kr7300_tx_gain_table_select(kh());
    EXPECT_EQ(kr_->kh_ini.tx_gain.rows, c.rows);
    if (c.kept)
        EXPECT_EQ(kr_->kh_ini.tx_gain.table, before.table);
    else
        EXPECT_NE(kr_->kh_ini.tx_gain.table, before.table);
    EXPECT_EQ(kr_->kh_green_tx, c.green ? 1u : 0u);
}

// Keeping the default and setting the green flag are independent: 0x240 revision 0 with type 6
// keeps its table and still sets the flag. Where attach left the array empty, keeping means 0 rows
// and a null table. The last column of tables is chosen by the gain chip set, so 0x280 revision 4,
// which attaches as 6, gets the 102-row table of 11.
const TxGainCase kTxGainCases[] = {
    {"200r2 type 0 is the default", 0x200, 2, 0, 81, true, false},
    {"200r2 type 1", 0x200, 2, 1, 81, false, false},
    {"200r2 type 4 keeps", 0x200, 2, 4, 81, true, false},
    {"200r2 type 9 is type 0", 0x200, 2, 9, 81, true, false},
    {"200r1 type 1", 0x200, 1, 1, 81, false, false},
    {"240r1 type 5 green", 0x240, 1, 5, 90, false, true},
    {"240r1 type 6 green", 0x240, 1, 6, 90, false, true},
    {"240r1 type 4 keeps", 0x240, 1, 4, 90, true, false},
    {"240r0 type 5 green", 0x240, 0, 5, 69, false, true},
    {"240r0 type 6 keeps, green", 0x240, 0, 6, 69, true, true},
    {"300 type 4", 0x300, 0, 4, 69, false, false},
    {"300 type 5", 0x300, 0, 5, 73, false, false},
    {"Morvath 2.1 type 0", 0x280, 3, 0, 65, false, false},
    {"Morvath 2.1 type 2: the others' table", 0x280, 3, 2, 102, false, false},
    {"Morvath 2.1 type 4", 0x280, 3, 4, 59, false, false},
    {"Morvath 2.1 type 5 keeps (empty)", 0x280, 3, 5, 0, true, false},
    {"Morvath 2.0 type 3: the others' table", 0x280, 2, 3, 102, false, false},
    {"Morvath r0 type 4 keeps (empty)", 0x280, 0, 4, 0, true, false},
    {"Morvath r0 type 0", 0x280, 0, 0, 61, false, false},
    {"Morvath r4 takes the others' type 0", 0x280, 4, 0, 102, false, false},
    {"Tesselin r3 takes the earlier Tesselin's", 0x2C0, 3, 1, 56, false, false},
    {"1C0r4 type 1", 0x1C0, 4, 1, 102, false, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300TxGain, ::testing::ValuesIn(kTxGainCases));

TEST_F(Kr7300Ini, MorvathTypesTwoAndThreeShareTheOthersTables)
{
    chip(0x280, 3);
    for (uint8_t type : {2, 3}) {
        kr_->kh_image.bytes[kr7300_image_layout::gain_table_types] = (uint8_t)(type << 4);
        // The set is selected afresh for each type, so type 3 starts from the attach default and
        // not from the table that type 2 left behind.
        kr7300_ini_select(kh());
        kr7300_tx_gain_table_select(kh());
        EXPECT_EQ(kr_->kh_ini.tx_gain.table, kr7300_ini_others.tx_gain[type].table);
    }
}

TEST_F(Kr7300Ini, LaterRevisionsTakeTheOlderChipsGainTables)
{
    chip(0x2C0, 3);
    // Both halves of the byte ask for type 1, transmit in the high half and receive in the low
    // one, so one byte serves both selections below.
    kr_->kh_image.bytes[kr7300_image_layout::gain_table_types] = 0x11;
    kr7300_ini_select(kh());
    // The two sources are checked on one chip: the core arrays come from chip set 8, picked by
    // kr7300_chipset_for, and the gain tables from chip set 9, picked by kr7300_gain_chipset_for.
    EXPECT_EQ(kr_->kh_ini.mac_core.table, kr7300_ini_tesselin_r2.mac_core.table) << "attach: revision 2 and later";
    kr7300_tx_gain_table_select(kh());
    kr7300_rx_gain_table_select(kh());
    EXPECT_EQ(kr_->kh_ini.tx_gain.table, kr7300_ini_tesselin_r0.tx_gain[1].table);
    EXPECT_EQ(kr_->kh_ini.rx_gain.table, kr7300_ini_tesselin_r0.rx_gain_type1.table);
}

struct RxGainCase {
    const char* desc;
    uint32_t mac, rev, type;
    uint32_t rows;
    bool kept;
    uint32_t extra1, extra2, extra3;
};

class Kr7300RxGain : public Kr7300Ini, public ::testing::WithParamInterface<RxGainCase> {};

TEST_P(Kr7300RxGain, TypeSelectsTheChipsTableAndExtras)
{
    const RxGainCase& c = GetParam();
    chip(c.mac, c.rev);
    // The receive type is the low half of the byte. Type 15 is stored as 0x0F and so leaves the
    // transmit type at 0.
    kr_->kh_image.bytes[kr7300_image_layout::gain_table_types] = (uint8_t)c.type;
    kr7300_ini_select(kh());
    const kr7300_ini_array before = kr_->kh_ini.rx_gain;
    kr7300_rx_gain_table_select(kh());
    EXPECT_EQ(kr_->kh_ini.rx_gain.rows, c.rows);
    EXPECT_EQ(kr_->kh_ini.rx_gain.cols, 2u);
    if (c.kept)
        EXPECT_EQ(kr_->kh_ini.rx_gain.table, before.table);
    else
        EXPECT_NE(kr_->kh_ini.rx_gain.table, before.table);
    // A count of 0 also demands a null table, so a type that has no extras must leave the attach
    // state untouched here.
    expect_shape(kr_->kh_ini.rx_gain_extra1, c.extra1, 2, "extra 1");
    expect_shape(kr_->kh_ini.rx_gain_extra2, c.extra2, 5, "extra 2");
    expect_shape(kr_->kh_ini.rx_gain_extra3, c.extra3, 5, "extra 3");
}

// The same type gives different extras by chip: type 2 brings all three on 0x280 revisions 2 and 3
// and none on revision 0, and type 3 on revision 3 brings just the third. In the kept rows the
// number of rows is that of the attach default, such as 259 on 0x2C0 revision 2.
const RxGainCase kRxGainCases[] = {
    {"200r2 type 0 is the default", 0x200, 2, 0, 128, true, 0, 0, 0},
    {"200r2 type 1", 0x200, 2, 1, 128, false, 0, 0, 0},
    {"240r1 type 1", 0x240, 1, 1, 134, false, 0, 0, 0},
    {"Tesselin r2 type 0", 0x2C0, 2, 0, 259, true, 0, 0, 0},
    {"Tesselin r2 type 1", 0x2C0, 2, 1, 256, false, 0, 0, 0},
    {"Tesselin r2 type 2 is the default", 0x2C0, 2, 2, 259, true, 0, 0, 0},
    {"Morvath 2.1 type 2 with extras", 0x280, 3, 2, 256, false, 1, 6, 1},
    {"Morvath 2.0 type 2 with extras", 0x280, 2, 2, 256, false, 1, 6, 1},
    {"Morvath 2.1 type 3 with extra 3", 0x280, 3, 3, 256, false, 0, 0, 1},
    {"Morvath r0 type 2", 0x280, 0, 2, 256, false, 0, 0, 0},
    {"300 type 2", 0x300, 0, 2, 260, false, 0, 0, 0},
    {"1C0r4 type 3 keeps", 0x1C0, 4, 3, 256, true, 0, 0, 0},
    {"1C0r4 type 15 is the default", 0x1C0, 4, 15, 256, true, 0, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300RxGain, ::testing::ValuesIn(kRxGainCases));

TEST(Kr7300IniData, EveryChipSetHasItsData)
{
    // These are the numbers just outside the valid range. 0 matters most, since it is what
    // kr7300_chipset_for returns for a version it has no chip set for, and the lookup must answer
    // it with null.
    EXPECT_EQ(kr7300_ini_chipset_data(0), nullptr);
    EXPECT_EQ(kr7300_ini_chipset_data(13), nullptr);
    std::vector<const kr7300_ini_chipset*> seen;
    for (uint32_t s = 1; s <= KR7300_CHIPSET_COUNT; s++) {
        const kr7300_ini_chipset* c = kr7300_ini_chipset_data(s);
        ASSERT_NE(c, nullptr) << s;
        // Comparing each newcomer with those seen before covers all the pairs, so no two chip sets
        // can share one data block by mistake.
        for (const kr7300_ini_chipset* o : seen)
            EXPECT_NE(c, o) << s;
        seen.push_back(c);
    }
}

}  // namespace
