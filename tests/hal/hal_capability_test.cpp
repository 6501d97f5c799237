// Common capability answers, configuration values by id, device information
// and the small accessors.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "hal/kel_hal.h"
#include "hal/kel_hal_capability.h"
#include "tests/fakes/hal_stub_family.h"

namespace {

/* These functions only touch the handle: no simulated machine needed. */
class HalCapability : public ::testing::Test {
protected:
    // Runs before each test, so each one works on a newly created handle and can set its fields
    // freely without affecting the next test.
    void SetUp() override
    {
        // The reset has to come before the create: the stub family is reached through free
        // functions, so its state outlives a fixture object, and a handle made first could pick up
        // settings from an earlier test.
        kel_fake::reset_stub_family();
        kh_ = kel_fake::stub_create(KH_MAGIC_KR7300, 0x30, &config_);
    }
    // Detaches the handle made in SetUp, so a test must leave kh_ pointing at it and must not
    // detach it itself.
    void TearDown() override { kel_hal_detach(kh_); }

    // With the defaults, a test that cares just about the result code writes get(id) and passes
    // sub-id 0 and a null out pointer. Tests that check the stored value pass the address of a
    // variable they have preset.
    uint32_t get(uint32_t id, uint32_t sub = 0, uint32_t* value = nullptr)
    {
        return kel_hal_get_capability(kh_, id, sub, value);
    }

    // Lives in the fixture because its address goes into stub_create; it stays valid until after
    // TearDown has detached the handle.
    kel_hal_config_block config_{};
    kel_hal* kh_ = nullptr;
};

/* Ids whose answer is one bit of a flag word: 0 when set, 13 when clear. */
struct FlagCase {
    // Capability id handed to get(), with sub-id 0.
    uint32_t id;
    uint32_t word;  // 1, 2 or 3
    // Bit position from 0 to 31, used as 1u << bit, so 16 stands for the mask 0x00010000.
    uint32_t bit;
};

// The first row, {9, 1, 16}, says that capability 9 is answered by bit 16 of hc_word1. Ids 10, 91,
// 94 and 103 also depend on a flag word but answer differently (inverted, or through the out
// value), so they are tested elsewhere and must not be added here.
const FlagCase kFlagCases[] = {
    {9, 1, 16},  {12, 1, 2},  {13, 1, 3},  {14, 1, 4},  {18, 1, 17}, {19, 1, 18}, {21, 1, 8},   {23, 1, 20},
    {24, 1, 21}, {30, 1, 22}, {31, 1, 26}, {32, 1, 27}, {37, 1, 29}, {38, 1, 30}, {39, 1, 31},  {96, 1, 23},
    {40, 2, 0},  {41, 2, 1},  {45, 2, 2},  {46, 2, 3},  {47, 2, 4},  {48, 2, 5},  {49, 2, 6},   {50, 2, 7},
    {55, 2, 8},  {60, 2, 9},  {62, 2, 11}, {63, 2, 12}, {64, 2, 13}, {75, 2, 15}, {83, 2, 10},  {90, 2, 14},
    {93, 2, 18}, {101, 2, 20}, {104, 2, 22}, {105, 2, 23}, {118, 3, 5}, {121, 3, 6},
};

// Joins the fresh handle of HalCapability with one table row per test, which the body fetches with
// GetParam().
class HalCapabilityFlag : public HalCapability, public ::testing::WithParamInterface<FlagCase> {};

// Tries two opposite patterns in the word. For bit 16 the first is 0xFFFEFFFF, where all the other
// bits are set and the answer must still be 13, so a neighbouring bit cannot stand in. The second
// is 0x00010000, where that one bit is enough for 0.
TEST_P(HalCapabilityFlag, AnswersFromItsBitOnly)
{
    const FlagCase& c = GetParam();
    // Any number other than 1 or 2 selects hc_word3, so a mistyped word number in the table would
    // not be reported as such; rows must use 1, 2 or 3.
    uint32_t* word = c.word == 1 ? &kh_->kh_caps.hc_word1 : c.word == 2 ? &kh_->kh_caps.hc_word2
                                                                        : &kh_->kh_caps.hc_word3;
    *word = ~(1u << c.bit);
    EXPECT_EQ(get(c.id), KH_CAP_NOT_SUPPORTED);
    *word = 1u << c.bit;
    EXPECT_EQ(get(c.id), KH_CAP_YES);
}

// Each row becomes a separate test with its own SetUp and a name ending in the row's index, so a
// failure at /0 belongs to the first row, id 9.
INSTANTIATE_TEST_SUITE_P(Table, HalCapabilityFlag, ::testing::ValuesIn(kFlagCases));

// Makes 300 x 6 = 1800 queries and checks that 12 is kept for unknown ids. A known id has to
// answer 0 or 13 for each sub-id tried, even one it does not have.
TEST_F(HalCapability, EveryIdAnswersByTheConvention)
{
    // Fill the record with arbitrary non-zero contents: every id must still
    // answer 0, 12 or 13 and never write through a null out pointer.
    memset(&kh_->kh_caps, 0xA5, sizeof kh_->kh_caps);
    // These two settings lie in kh_config, which the memset above does not reach. They switch on
    // the configuration side of the offload ids 120 and 126 to 133, leaving their answers to the
    // chip bits.
    kh_->kh_config.kc_common.kc_wow_feature = 1;
    kh_->kh_config.halNlo = 1;
    // The list has to change together with the capability function: an id missing here must answer
    // 12 and a listed one must not, so adding or dropping an id there without editing this set
    // fails the test. Gaps such as 4, 8, 16 and 17 are deliberate expectations too.
    const std::set<uint32_t> handled = {
        0,  1,  2,  3,  5,  6,  7,  9,  10, 11, 12, 13, 14, 15, 18, 19,  20,  21,  22,  23,  24,  25,  28,
        29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 44, 45,  46,  47,  48,  49,  50,  51,  55,
        56, 57, 58, 59, 60, 62, 63, 64, 65, 66, 70, 71, 73, 74, 75, 76,  77,  78,  79,  80,  82,  83,  85,
        86, 87, 88, 90, 91, 93, 94, 95, 96, 99, 100, 101, 102, 103, 104, 105, 109, 114, 115, 118, 120, 121,
        125, 126, 127, 128, 129, 130, 131, 132, 133, 134};
    // The highest listed id is 134, so ids 135 to 299 check that everything tried past the end of
    // the list answers 12.
    for (uint32_t id = 0; id < 300; id++) {
        // Goes past the sub-ids in use. Id 15, for example, knows 0 to 4, so sub-id 5 must give 13
        // and not 12.
        for (uint32_t sub = 0; sub < 6; sub++) {
            uint32_t r = get(id, sub, nullptr);
            EXPECT_TRUE(r == KH_CAP_YES || r == KH_CAP_NOT_HANDLED || r == KH_CAP_NOT_SUPPORTED)
                << "id " << id << " sub " << sub << " -> " << r;
            // count() on a set gives 0 or 1, so this asks whether the id is listed. Both branches
            // print the id because the loop carries on after a failed expectation.
            if (!handled.count(id))
                EXPECT_EQ(r, KH_CAP_NOT_HANDLED) << "id " << id;
            else
                EXPECT_NE(r, KH_CAP_NOT_HANDLED) << "id " << id;
        }
    }
}

// One query for a value: fill prepares the handle, then both the result code and the number stored
// through the out pointer are compared.
struct ValueCase {
    uint32_t id;
    uint32_t sub;
    // A plain function pointer is enough because the lambdas in the table capture nothing. An
    // empty lambda means the row checks what a newly created handle answers.
    void (*fill)(kel_hal*);
    // Written as a number: 0 is the supported answer and 13 the unsupported one.
    uint32_t result;
    // What the out variable must hold afterwards, also when the result is 13: the rows for 42, 77
    // and 103 expect a 0 to be stored along with the refusal.
    uint32_t value;
};

// For id 25, sub-id 2, the answer is repacked from kh_rfkill_word: the pin sits above the two
// lowest bits and the polarity is bit 1. 0x1E >> 2 is 7 and bit 1 is set, giving 1 << 16 | 7 =
// 0x10007; 0xFC >> 2 is 63 with bit 1 clear, giving 0x3F. Compare also 91 and 103 on an untouched
// handle: 91 succeeds with value 0, while 103 answers 13.
const ValueCase kValueCases[] = {
    {0, 0, [](kel_hal* kh) { kh->kh_regdomain = 0x8348; }, 0, 0x8348},
    {6, 0, [](kel_hal* kh) { kh->kh_caps.hc_keycache_size = 128; }, 0, 128},
    {7, 0, [](kel_hal* kh) { kh->kh_caps.kh_num_tx_queues = 10; }, 0, 10},
    {11, 0, [](kel_hal* kh) { kh->kh_caps.hc_cap11 = 0x11111111; }, 0, 0x11111111},
    {15, 1, [](kel_hal* kh) { kh->kh_power_limit = 60; }, 0, 60},
    {15, 2, [](kel_hal* kh) { kh->kh_max_power_level = 40; }, 0, 40},
    {15, 3, [](kel_hal* kh) { kh->kh_tp_scale = 3; }, 0, 3},
    {15, 4, [](kel_hal* kh) { kh->kh_power_limit_extra = 0x1234; }, 0, 0x1234},
    {25, 2, [](kel_hal* kh) { kh->kh_rfkill_word = 0x1E; }, 0, 0x10007},   // pin 7, polarity 1
    {25, 2, [](kel_hal* kh) { kh->kh_rfkill_word = 0x00FC; }, 0, 0x3F},    // pin 63, polarity 0
    {33, 0, [](kel_hal* kh) { kh->kh_caps.hc_tx_chainmask = 7; }, 0, 7},
    {34, 0, [](kel_hal* kh) { kh->kh_caps.hc_rx_chainmask = 3; }, 0, 3},
    {35, 0, [](kel_hal* kh) { kh->kh_caps.hc_tx_trig_level_max = 0x3F; }, 0, 0x3F},
    {36, 0, [](kel_hal* kh) { kh->kh_caps.hc_num_gpio_pins = 17; }, 0, 17},
    {42, 0, [](kel_hal* kh) { kh->kh_caps.hc_rts_aggr_limit = 8192; }, 0, 8192},
    {42, 0, [](kel_hal*) {}, 13, 0},
    {44, 0, [](kel_hal* kh) { kh->kh_dfs_domain = 2; }, 0, 2},
    {51, 0, [](kel_hal* kh) { kh->kh_caps.hc_reg_cap_bits = 0x4B; }, 0, 0x4B},
    {56, 0, [](kel_hal*) {}, 0, 1},
    {57, 0, [](kel_hal*) {}, 0, 1},
    {65, 0, [](kel_hal* kh) { kh->kh_caps.hc_cap65 = 0xFFFF; }, 0, 0xFFFF},
    {66, 0, [](kel_hal* kh) { kh->kh_caps.hc_cap66 = 2; }, 0, 2},
    {70, 0, [](kel_hal* kh) { kh->kh_caps.hc_cap70 = 2; }, 0, 2},
    {71, 0, [](kel_hal* kh) { kh->kh_cap71_value = 5; }, 0, 5},
    {73, 0, [](kel_hal* kh) { kh->kh_caps.hc_cap73 = 9; }, 0, 9},
    {74, 0, [](kel_hal* kh) { kh->kh_caps.hc_cap74 = 8; }, 0, 8},
    {76, 0, [](kel_hal* kh) { kh->kh_caps.hc_num_tx_maps = 4; }, 0, 4},
    {77, 0, [](kel_hal*) {}, 13, 0},
    {79, 0, [](kel_hal* kh) { kh->kh_caps.hc_rx_status_len = 48; }, 0, 48},
    {80, 0, [](kel_hal* kh) { kh->kh_caps.hc_rx_fifo_depth[0] = 16; }, 0, 16},
    {80, 1, [](kel_hal* kh) { kh->kh_caps.hc_rx_fifo_depth[1] = 128; }, 0, 128},
    {82, 0, [](kel_hal* kh) { kh->kh_caps.hc_cap82 = 0x82; }, 0, 0x82},
    {85, 0, [](kel_hal*) {}, 0, 0xFFFFFFFF},
    {88, 0, [](kel_hal*) {}, 0, 0xFFFFFFFF},
    {91, 0, [](kel_hal* kh) { kh->kh_caps.hc_word2 = 1u << 17; }, 0, 1},
    {91, 0, [](kel_hal*) {}, 0, 0},
    {94, 0, [](kel_hal* kh) { kh->kh_caps.hc_word2 = 1u << 19; }, 0, 1},
    {100, 0, [](kel_hal* kh) { kh->kh_caps.hc_rx_tstamp_bits = 15; }, 0, 15},
    {102, 0, [](kel_hal* kh) { kh->kh_caps.hc_cal_interval = 1000; }, 0, 1000},
    {103, 0, [](kel_hal* kh) { kh->kh_caps.hc_word2 = 1u << 21; }, 0, 1},
    {103, 0, [](kel_hal*) {}, 13, 0},
    {109, 0, [](kel_hal* kh) { kh->kh_caps.hc_cap109 = 109; }, 0, 109},
    {114, 0, [](kel_hal* kh) { kh->kh_caps.hc_cap114 = 114; }, 0, 114},
    {115, 0, [](kel_hal* kh) { kh->kh_caps.hc_cap115 = 115; }, 0, 115},
    {125, 0, [](kel_hal* kh) { kh->kh_caps.hc_cap125 = 125; }, 0, 125},
    {134, 0, [](kel_hal* kh) { kh->kh_caps.hc_cap134 = 0x86; }, 0, 0x86},
};

// Gives each value row its own handle, so a field set by one row's fill cannot make another row
// pass.
class HalCapabilityValue : public HalCapability, public ::testing::WithParamInterface<ValueCase> {};

// Runs the row's fill on the handle first and then queries, since the answers are read from the
// fields that fill sets.
TEST_P(HalCapabilityValue, AnswersTheRecordValue)
{
    const ValueCase& c = GetParam();
    c.fill(kh_);
    // A preset that no row expects. Rows whose expected value is 0 would pass without any store if
    // the variable started at 0.
    uint32_t value = 0xBAD;
    EXPECT_EQ(get(c.id, c.sub, &value), c.result);
    EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(Table, HalCapabilityValue, ::testing::ValuesIn(kValueCases));

// Looks at sub-ids just past the last one in use for ids 15, 25, 29 and 80. The final check on v
// shows that none of these calls touched the out variable, unlike the refusals of 42, 77 and 103,
// which store 0.
TEST_F(HalCapability, SubIdsOutsideTheTableAreNotSupported)
{
    uint32_t v = 0xBAD;
    // Sub-id 0 of id 15 just says that the capability exists. It succeeds without storing a value;
    // the numbers come from sub-ids 1 to 4.
    EXPECT_EQ(get(15, 0, &v), KH_CAP_YES);
    EXPECT_EQ(get(15, 5, &v), KH_CAP_NOT_SUPPORTED);
    EXPECT_EQ(get(25, 3, &v), KH_CAP_NOT_SUPPORTED);
    EXPECT_EQ(get(29, 2, &v), KH_CAP_NOT_SUPPORTED);
    EXPECT_EQ(get(80, 2, &v), KH_CAP_NOT_SUPPORTED);
    EXPECT_EQ(v, 0xBADu);
}

// Changes one field at a time and asks before and after, so each new answer can be traced to the
// field that was just set.
TEST_F(HalCapability, RadioKillAndChipFlagAnswers)
{
    EXPECT_EQ(get(25, 1), KH_CAP_NOT_SUPPORTED);
    // Sub-id 1 of id 25 reports the enable flag, while sub-id 2 reports the pin and polarity word.
    kh_->kh_rfkill_enabled = 1;
    EXPECT_EQ(get(25, 1), KH_CAP_YES);
    EXPECT_EQ(get(29, 0), KH_CAP_NOT_SUPPORTED);
    kh_->kh_chip_flag = 1;
    EXPECT_EQ(get(29, 0), KH_CAP_YES);
    EXPECT_EQ(get(29, 1), KH_CAP_NOT_SUPPORTED);
    kh_->kh_config.kc_common.kc_cfg7 = 1;
    EXPECT_EQ(get(29, 1), KH_CAP_YES);
    // A value of 2 turns the answer back to 13, so kc_cfg7 is compared with exactly 1 and not just
    // tested for being non-zero. kh_chip_flag is still 1 here and does not cause the refusal.
    kh_->kh_config.kc_common.kc_cfg7 = 2;
    EXPECT_EQ(get(29, 1), KH_CAP_NOT_SUPPORTED);
    // Capability 10 is inverted: the bit means "not supported".
    EXPECT_EQ(get(10), KH_CAP_YES);
    // Replaces the whole word with 0x8000. Setting the bit takes capability 10 away, the opposite
    // of the ids in kFlagCases.
    kh_->kh_caps.hc_word1 = 1u << 15;
    EXPECT_EQ(get(10), KH_CAP_NOT_SUPPORTED);
    EXPECT_EQ(get(95), KH_CAP_NOT_SUPPORTED);
    kh_->kh_caps.hc_cap95 = 1;
    EXPECT_EQ(get(95), KH_CAP_YES);
}

/* Offload capabilities need their chip bit, the feature word's bit 0 and
   their own "off" bit of the feature word clear. */
struct OffloadCase {
    uint32_t id;
    // 2 selects hc_word2; any other number selects hc_word3.
    uint32_t word;
    uint32_t bit;
    // Signed so that -1 can mark a capability without an off bit; the test then skips that step
    // and never shifts by a negative count.
    int off_bit;  // -1: none
};

// Supplies one offload row per test on top of the fresh capability handle.
class HalCapabilityOffload : public HalCapability, public ::testing::WithParamInterface<OffloadCase> {};

// Begins with all conditions met, then takes away one at a time. Each refusal therefore has a
// single cause, provided the condition removed before is put back first.
TEST_P(HalCapabilityOffload, NeedsChipBitFeatureBitAndNoOffBit)
{
    const OffloadCase& c = GetParam();
    uint32_t* word = c.word == 2 ? &kh_->kh_caps.hc_word2 : &kh_->kh_caps.hc_word3;
    *word = 1u << c.bit;
    kh_->kh_config.kc_common.kc_wow_feature = 1;
    EXPECT_EQ(get(c.id), KH_CAP_YES);
    kh_->kh_config.kc_common.kc_wow_feature = 0;
    EXPECT_EQ(get(c.id), KH_CAP_NOT_SUPPORTED);
    if (c.off_bit >= 0) {
        // The shift binds tighter than the |, so for id 120 with off bit 1 the word is 1 | 2 = 3.
        // Bit 0 stays set, which makes the off bit the reason for the refusal.
        kh_->kh_config.kc_common.kc_wow_feature = 1 | 1u << c.off_bit;
        EXPECT_EQ(get(c.id), KH_CAP_NOT_SUPPORTED);
    }
    // Puts the feature word back to its granting value before the chip bit is cleared; otherwise
    // the last refusal would prove nothing about the chip bit.
    kh_->kh_config.kc_common.kc_wow_feature = 1;
    *word = 0;
    EXPECT_EQ(get(c.id), KH_CAP_NOT_SUPPORTED);
}

// The chip bits run from 28 to 31 in hc_word2 and go on with 0 to 3 in hc_word3. The first six
// rows have off bits 1 to 6 and the last two have none.
INSTANTIATE_TEST_SUITE_P(Table, HalCapabilityOffload,
                         ::testing::Values(OffloadCase{120, 2, 28, 1}, OffloadCase{126, 2, 29, 2},
                                           OffloadCase{127, 2, 30, 3}, OffloadCase{128, 2, 31, 4},
                                           OffloadCase{129, 3, 0, 5}, OffloadCase{130, 3, 1, 6},
                                           OffloadCase{131, 3, 2, -1}, OffloadCase{132, 3, 3, -1}));

// Id 133 is kept out of the offload table because its second condition is the value of halNlo, not
// a bit of the feature word.
TEST_F(HalCapability, NetworkListOffloadNeedsChipBitAndNloLevel)
{
    kh_->kh_caps.hc_word3 = 1u << 4;
    EXPECT_EQ(get(133), KH_CAP_NOT_SUPPORTED);
    // Each of the three levels is enough by itself. The later try with 8 shows that a non-zero
    // level is not sufficient.
    for (uint32_t level : {1u, 2u, 4u}) {
        kh_->kh_config.halNlo = level;
        EXPECT_EQ(get(133), KH_CAP_YES) << level;
    }
    kh_->kh_config.halNlo = 8;
    EXPECT_EQ(get(133), KH_CAP_NOT_SUPPORTED);
    // Goes back to an accepted level so that the last refusal comes from the missing chip bit.
    kh_->kh_config.halNlo = 1;
    kh_->kh_caps.hc_word3 = 0;
    EXPECT_EQ(get(133), KH_CAP_NOT_SUPPORTED);
}

// Id 15, sub-id 3, is the setting that the get side reads from kh_tp_scale. A request of 9 is
// stored as 4, while 2 is below the limit and stored as it is.
TEST_F(HalCapability, SetPowerScaleIsClampedToFour)
{
    // The call still returns true when it lowers the value, so a caller has to read the setting
    // back to learn what was stored.
    EXPECT_TRUE(kel_hal_set_capability(kh_, 15, 3, 9, nullptr));
    EXPECT_EQ(kh_->kh_tp_scale, 4u);
    EXPECT_TRUE(kel_hal_set_capability(kh_, 15, 3, 2, nullptr));
    EXPECT_EQ(kh_->kh_tp_scale, 2u);
}

// The saved state is dropped on the change from disabled to enabled and kept by a call that
// repeats the current setting. The order of the calls matters, as each one starts from the setting
// the last one left.
TEST_F(HalCapability, EnablingRadioKillClearsItsState)
{
    kh_->kh_rfkill_state = 7;
    EXPECT_TRUE(kel_hal_set_capability(kh_, 25, 1, 0, nullptr));  // disabled -> disabled: state kept
    EXPECT_EQ(kh_->kh_rfkill_state, 7u);
    EXPECT_TRUE(kel_hal_set_capability(kh_, 25, 1, 5, nullptr));  // disabled -> enabled: state cleared
    EXPECT_EQ(kh_->kh_rfkill_state, 0u);
    // The request was 5 but the field holds 1: any non-zero value is stored as a plain flag.
    EXPECT_EQ(kh_->kh_rfkill_enabled, 1u);
    kh_->kh_rfkill_state = 3;
    EXPECT_TRUE(kel_hal_set_capability(kh_, 25, 1, 1, nullptr));  // enabled -> enabled: kept
    EXPECT_EQ(kh_->kh_rfkill_state, 3u);
    EXPECT_TRUE(kel_hal_set_capability(kh_, 25, 1, 0, nullptr));
    EXPECT_EQ(kh_->kh_rfkill_enabled, 0u);
}

// This refusal leaves the status variable alone, so the 99 survives. A caller that looks at status
// without first checking the return value would read its own old contents, unlike with the ids in
// SetOtherIdsGivesStatus12.
TEST_F(HalCapability, SetRadioKillPinIsRefusedWithoutStatus)
{
    uint32_t status = 99;
    EXPECT_FALSE(kel_hal_set_capability(kh_, 25, 2, 1, &status));
    EXPECT_EQ(status, 99u);
}

// The mode is held in two places, and a change has to reach both: hc_cap70 is what a query of id
// 70 answers from, and kc_hw_mfp is the copy in the configuration.
TEST_F(HalCapability, SetMfpModeStoresCapabilityAndConfigurationCopy)
{
    EXPECT_TRUE(kel_hal_set_capability(kh_, 70, 0, 2, nullptr));
    EXPECT_EQ(kh_->kh_caps.hc_cap70, 2u);
    EXPECT_EQ(kh_->kh_config.kc_common.kc_hw_mfp, 2u);
}

// Covers ids that can be read but not set, such as 0 and 15 with sub-id 1, as well as an unknown
// id, 200.
TEST_F(HalCapability, SetOtherIdsGivesStatus12)
{
    // The first element names the pair type, and the braced ones after it are converted to that
    // type.
    for (auto [id, sub] : {std::pair{0u, 0u}, {15u, 1u}, {25u, 0u}, {2u, 0u}, {200u, 0u}}) {
        // Set to 0 in each round, so that a 12 left by the previous id cannot pass for a new one.
        uint32_t status = 0;
        EXPECT_FALSE(kel_hal_set_capability(kh_, id, sub, 1, &status)) << id;
        EXPECT_EQ(status, KH_STATUS_NOT_HANDLED) << id;
        // The status pointer is optional: a refusal must work without one.
        EXPECT_FALSE(kel_hal_set_capability(kh_, id, sub, 1, nullptr));
    }
}

/* Configuration values: width and sign of each id. */
struct ConfigCase {
    uint32_t id;
    uint32_t written;
    // The 32-bit number expected back after the stored field has been widened again, with its sign
    // where the field is signed.
    uint32_t read_back;
};

// Runs each width check on its own handle, with the configuration values still at their starting
// state.
class HalConfigParam : public HalCapability, public ::testing::WithParamInterface<ConfigCase> {};

// Writes 32 bits and reads them back through the same id, which shows the width of the field in
// between. The get call answers 4, the size of the out value, however narrow the field is.
TEST_P(HalConfigParam, StoresTheLowBitsOfItsWidth)
{
    const ConfigCase& c = GetParam();
    EXPECT_EQ(kel_hal_set_config_param(kh_, c.id, &c.written), 0);
    uint32_t v = 0xBAD;
    EXPECT_EQ(kel_hal_get_config_param(kh_, c.id, &v), 4u);
    EXPECT_EQ(v, c.read_back);
}

// Id 7 keeps 8 bits, so 0x1FF comes back as 0xFF. Id 30 keeps 16, so 0x12345 becomes 0x2345. Id 28
// is a signed byte: 0xFF is stored as -1 and read back as 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(Table, HalConfigParam,
                         ::testing::Values(ConfigCase{0, 0x12345678, 0x12345678}, ConfigCase{2, 7, 7},
                                           ConfigCase{7, 0x1FF, 0xFF}, ConfigCase{12, 0xFFFFFFFF, 0xFFFFFFFF},
                                           ConfigCase{13, 0x102, 0x02}, ConfigCase{22, 0x2222, 0x2222},
                                           ConfigCase{28, 0xFF, 0xFFFFFFFF}, ConfigCase{29, 0x17F, 0x7F},
                                           ConfigCase{30, 0x12345, 0x2345}, ConfigCase{33, 0x133, 0x33},
                                           ConfigCase{36, 0x102, 0x02}));

// The two functions signal an unknown id differently: get returns 0 bytes and leaves the variable
// alone, while set returns -1.
TEST_F(HalCapability, ConfigDefaultsAndUnhandledIds)
{
    uint32_t v = 0xBAD;
    EXPECT_EQ(kel_hal_get_config_param(kh_, 0, &v), 4u);
    EXPECT_EQ(v, 512u);
    EXPECT_EQ(kel_hal_get_config_param(kh_, 1, &v), 4u);
    EXPECT_EQ(v, 10240u);
    for (uint32_t id : {16u, 35u, 37u, 100u, 0xFFFFFFFFu}) {
        v = 0xBAD;
        EXPECT_EQ(kel_hal_get_config_param(kh_, id, &v), 0u) << id;
        EXPECT_EQ(v, 0xBADu);
        uint32_t one = 1;
        EXPECT_EQ(kel_hal_set_config_param(kh_, id, &one), -1) << id;
    }
}

// The field is set directly because the set call refuses this id. Reading 3 afterwards shows that
// the refused 9 was not stored.
TEST_F(HalCapability, ConfigValue14IsReadOnly)
{
    kh_->kh_config.kc_common.kc_cfg14 = 3;
    uint32_t nine = 9, v = 0;
    EXPECT_EQ(kel_hal_set_config_param(kh_, 14, &nine), -1);
    EXPECT_EQ(kel_hal_get_config_param(kh_, 14, &v), 4u);
    EXPECT_EQ(v, 3u);
}

TEST_F(HalCapability, PrintMaskValueSwitchesCategoriesZeroTo29Only)
{
    // Category 32 is bit 0 of mask byte 4, since 32 / 8 = 4 with no remainder. It is set first so
    // that the end of the test can show that a 32-bit mask write does not reach it.
    kdl_print_mask_set_bit(kh_->kh_print_module.mask, 32, true);
    uint32_t all = 0xFFFFFFFF;
    EXPECT_EQ(kel_hal_set_config_param(kh_, KH_CONFIG_PRINT_MASK, &all), 0);
    uint32_t v = 0;
    EXPECT_EQ(kel_hal_get_config_param(kh_, KH_CONFIG_PRINT_MASK, &v), 4u);
    // Bits 30 and 31 of the written value are dropped: 0xFFFFFFFF comes back as 0x3FFFFFFF.
    EXPECT_EQ(v, 0x3FFFFFFFu);
    // Bits 2 and 8. Reading back exactly 0x104 shows that a write also switches off the categories
    // left out, and does not just add to those already on.
    uint32_t some = 0x00000104;
    kel_hal_set_config_param(kh_, KH_CONFIG_PRINT_MASK, &some);
    kel_hal_get_config_param(kh_, KH_CONFIG_PRINT_MASK, &v);
    EXPECT_EQ(v, 0x104u);
    EXPECT_EQ(kh_->kh_print_module.mask[4] & 1, 1);  // category 32 untouched
}

// Gives each field a different number so that swapped items would show up. An unknown type returns
// 0, which a real field could hold as well, so the test also checks the printed message.
TEST_F(HalCapability, DeviceInformationItems)
{
    kh_->kh_mac_version = 0x280;
    kh_->kh_mac_rev = 3;
    kh_->kh_phy_rev = 0x11;
    kh_->kh_analog_5ghz_rev = 0x55;
    kh_->kh_analog_2ghz_rev = 0x22;
    EXPECT_EQ(kel_hal_get_device_info(kh_, 0), KH_MAGIC_KR7300);
    EXPECT_EQ(kel_hal_get_device_info(kh_, 1), 0x280u);
    EXPECT_EQ(kel_hal_get_device_info(kh_, 2), 3u);
    EXPECT_EQ(kel_hal_get_device_info(kh_, 3), 0x11u);
    EXPECT_EQ(kel_hal_get_device_info(kh_, 4), 0x55u);
    EXPECT_EQ(kel_hal_get_device_info(kh_, 5), 0x22u);
    // The message reaches the text buffer only with its category enabled and the output callback
    // in place, so both are set before the unknown type is asked for.
    kdl_print_mask_set_bit(kh_->kh_print_module.mask, 32, true);
    kh_->kh_print_module.output = kel_hal_print_cb;
    EXPECT_EQ(kel_hal_get_device_info(kh_, 6), 0u);
    EXPECT_STREQ(kel_hal_print_text(), "kel_hal_get_device_info: Unknown type 6\n");
}

struct CustomerCase {
    uint32_t length;
    // Bytes at the start of the buffer that must have changed; the rest must keep their preset.
    uint32_t copied;
    // The number of bytes that were not copied: 13 - 5 = 8 for a length of 5, and 0 once all have
    // been handed out.
    uint32_t result;
};

class HalCustomerData : public HalCapability, public ::testing::WithParamInterface<CustomerCase> {};

// Fills the source with 0x40, 0x41 and so on, and the target with 0xEE, so each byte shows whether
// it was copied and from which position. The 32-byte buffer is larger than the longest request,
// 20, so a copy that ran on past the data would be seen.
TEST_P(HalCustomerData, CopiesLengthOrAllThirteen)
{
    const CustomerCase& c = GetParam();
    for (uint32_t i = 0; i < KH_CUSTOMER_DATA_LEN; i++)
        kh_->kh_customer_data[i] = (uint8_t)(0x40 + i);
    uint8_t buf[32];
    memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(kel_hal_get_customer_data(kh_, buf, c.length), c.result);
    for (uint32_t i = 0; i < sizeof buf; i++)
        EXPECT_EQ(buf[i], i < c.copied ? 0x40 + i : 0xEE) << i;
}

// A length of 0 means all 13 bytes, not none, so a caller passing 0 still needs room for 13. A
// length of 20 is cut to 13.
INSTANTIATE_TEST_SUITE_P(Table, HalCustomerData,
                         ::testing::Values(CustomerCase{5, 5, 8}, CustomerCase{1, 1, 12}, CustomerCase{12, 12, 1},
                                           CustomerCase{13, 13, 0}, CustomerCase{0, 13, 0},
                                           CustomerCase{20, 13, 0}));

// Reads the option back through kel_hal_get_mfp_support, which reports what
// kel_hal_set_bool_option stored. The refused 2 must leave the earlier 1 in place.
TEST_F(HalCapability, BoolOptionTakesZeroOrOne)
{
    EXPECT_EQ(kel_hal_set_bool_option(kh_, 1), 0u);
    EXPECT_EQ(kel_hal_get_mfp_support(kh_), 1u);
    EXPECT_EQ(kel_hal_set_bool_option(kh_, 2), KH_STATUS_NOT_HANDLED);
    EXPECT_EQ(kel_hal_get_mfp_support(kh_), 1u);
    EXPECT_EQ(kel_hal_set_bool_option(kh_, 0), 0u);
    EXPECT_EQ(kel_hal_get_mfp_support(kh_), 0u);
}

// The previous value is returned as it was, 3 and not 1, and the second call proves that the first
// one cleared it.
TEST_F(HalCapability, GetAndClearFlagReturnsPreviousValue)
{
    kh_->kh_cfend_pending = 3;
    EXPECT_EQ(kel_hal_get_and_clear_flag(kh_), 3);
    EXPECT_EQ(kel_hal_get_and_clear_flag(kh_), 0);
}

}  // namespace
