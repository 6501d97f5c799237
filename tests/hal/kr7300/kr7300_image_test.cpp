// Accessors of the kr7300 calibration image and the family's interpolation.
#include <gtest/gtest.h>

#include <cstring>

#include "hal/kr7300/kr7300_image.h"
#include "sim/kr7300/kr7300_cal_image.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using sim::Kr7300Image;
using kr7300_test::Kr7300Test;
namespace L = kr7300_image_layout;

/* ---- interpolation ------------------------------------------------------- */

struct InterpCase {
    const char* desc;
    // y_low and y_up are the values at 2412 and 2437; x is the frequency asked for.
    int32_t y_low, y_up, x;
    int32_t expect;
};

class Kr7300Interpolate : public ::testing::TestWithParam<InterpCase> {};

// In the table, r is twice the offset from the lower value, cut toward zero; the result adds r / 2
// and r % 2. For 10 to 13 at 2427, 2 * 3 * 15 / 25 is 3.6, so r = 3 and the result is 10 + 1 + 1 =
// 12. Falling values mirror this, so 13 to 10 gives 13 - 1 - 1 = 11.
TEST_P(Kr7300Interpolate, RoundsHalfStepsAwayFromZero)
{
    const InterpCase& c = GetParam();
    const int32_t xs[2] = {2412, 2437};
    const int32_t ys[2] = {c.y_low, c.y_up};
    EXPECT_EQ(kr7300_interpolate(c.x, xs, ys, 2), c.expect);
}

const InterpCase kInterpCases[] = {
    {"rising, even r", 10, 15, 2422, 12},   // r = 4, half 2
    {"rising, r = 6", 10, 15, 2427, 13},    // half 3
    {"falling, r = -6", 15, 10, 2427, 12},  // half -3
    {"rising, odd r", 10, 13, 2427, 12},    // r = 3: 1 plus remainder 1
    {"falling, odd r", 13, 10, 2427, 11},   // r = -3: -1 plus remainder -1
    {"at the lower point", 10, 15, 2412, 10},
    {"at the upper point", 10, 15, 2437, 15},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Interpolate, ::testing::ValuesIn(kInterpCases));

// The function has to search all the points for the closest on each side, since callers may pass
// them in any order. At 5340 these are 5180 and 5500, found at indexes 1 and 0, and halfway
// between 10 and 20 gives 15.
TEST(Kr7300InterpolateEdges, OutsideThePointsTakesTheNearestAndNoPointsGiveTheMarker)
{
    const int32_t xs[3] = {5500, 5180, 5785};  // not sorted
    const int32_t ys[3] = {20, 10, 30};
    EXPECT_EQ(kr7300_interpolate(5000, xs, ys, 3), 10) << "all points above";
    EXPECT_EQ(kr7300_interpolate(5900, xs, ys, 3), 30) << "all points below";
    EXPECT_EQ(kr7300_interpolate(5340, xs, ys, 3), 15);
    const int32_t one_x[1] = {2437};
    const int32_t one_y[1] = {7};
    EXPECT_EQ(kr7300_interpolate(2412, one_x, one_y, 1), 7);
    EXPECT_EQ(kr7300_interpolate(2484, one_x, one_y, 1), 7);
    // The count alone decides that there are no points; the arrays passed here are valid.
    EXPECT_EQ(kr7300_interpolate(2412, one_x, one_y, 0), (int32_t)0xC0000000);
}

/* ---- accessors --------------------------------------------------------------- */

class Kr7300ImageAccess : public Kr7300Test {
protected:
    // Copies a complete image over the block's own, so fields set by an earlier load() do not
    // survive. It needs a block, so make() must come first.
    void load(const Kr7300Image& img) { std::memcpy(kr_->kh_image.bytes, img.bytes.data(), KR7300_IMAGE_SIZE); }
};

// The ids run against the address order: id 4 returns the first two bytes and id 2 the last two.
TEST_F(Kr7300ImageAccess, MacAddressPacksHighByteFirst)
{
    make();
    load(Kr7300Image().mac({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(kr7300_image_param_get(kh(), 4), 0x0011u);
    EXPECT_EQ(kr7300_image_param_get(kh(), 3), 0x2233u);
    EXPECT_EQ(kr7300_image_param_get(kh(), 2), 0x4455u);
}

struct ParamCase {
    uint32_t id;
    uint32_t expect;
};

class Kr7300ImageParam : public Kr7300ImageAccess, public ::testing::WithParamInterface<ParamCase> {};

// All rows read the same image, so each field gets a value that a wrong offset or nibble would
// miss. The two halves of the regulatory domain are ids 5 and 6, and id 15 is the upper nibble of
// the chain masks 0x75.
TEST_P(Kr7300ImageParam, ReadsItsField)
{
    make();
    Kr7300Image img;
    img.u16(L::regulatory_domain, 0x8348).u16(L::regulatory_domain + 2, 0x001F);
    img.u8(L::device_capabilities, 0x30).u8(L::operating_flags, 0x03).u8(L::radio_switch_config, 0x1F);
    img.u8(L::chain_masks, 0x75).u8(L::device_kind, 5).u8(L::misc_config, 0x09);
    img.u8(L::feature_flags, 0x30).u32(L::switching_regulator, 0x12345678).u8(L::antenna_diversity_control, 0x41);
    load(img);
    EXPECT_EQ(kr7300_image_param_get(kh(), GetParam().id), GetParam().expect);
}

// The last row holds ids that give 0 with this image, among them 34, just past the highest id with
// a field here, and the largest 32-bit value.
const ParamCase kParamCases[] = {
    {5, 0x8348}, {6, 0x001F}, {7, 0x30}, {8, 0x03}, {9, 0x1F}, {15, 7}, {16, 5}, {19, 0},
    {24, 5},     {28, 1},     {29, 1},   {30, 0x12345678},      {31, 1}, {32, 0x41}, {33, 1},
    {0, 0},      {1, 0},      {10, 0},   {34, 0},              {0xFFFFFFFF, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300ImageParam, ::testing::ValuesIn(kParamCases));

// For MAC 0x2C0 revision 2 the parameter is 0xC9 whatever the image holds, so two different bytes
// are tried. On the default chip the same id returns the image byte, as the table above shows with
// 0x41.
TEST_F(Kr7300ImageAccess, DiversityParameterIsFixedOnTesselin)
{
    sim::Kr7300ChipConfig cfg;
    cfg.mac_version = 0x2C0;
    cfg.mac_rev = 2;
    make(cfg);
    load(Kr7300Image().u8(L::antenna_diversity_control, 0x00));
    EXPECT_EQ(kr7300_image_param_get(kh(), 32), 0xC9u);
    load(Kr7300Image().u8(L::antenna_diversity_control, 0x41));
    EXPECT_EQ(kr7300_image_param_get(kh(), 32), 0xC9u);
}

TEST_F(Kr7300ImageAccess, AttenuationInterpolatesAcrossTheFiveGigahertzBand)
{
    make();
    Kr7300Image img;
    // The + 1 picks chain 1 in each per-chain array. The low, modal and high values belong to
    // 5180, 5500 and 5785 MHz, so 5340, halfway between the first two, gives 15 from 10 and 20.
    img.u8(L::modal_5g + L::modal::attenuation_db + 1, 20).u8(L::attenuation_db_low + 1, 10)
        .u8(L::attenuation_db_high + 1, 31);
    img.u8(L::modal_5g + L::modal::attenuation_margin + 1, 8).u8(L::attenuation_margin_low + 1, 4)
        .u8(L::attenuation_margin_high + 1, 12);
    img.u8(L::modal_2g + L::modal::attenuation_db + 1, 17).u8(L::modal_2g + L::modal::attenuation_margin + 1, 3);
    load(img);
    EXPECT_EQ(kr7300_attenuation_db_get(kh(), 1, 5180), 10);
    EXPECT_EQ(kr7300_attenuation_db_get(kh(), 1, 5500), 20);
    EXPECT_EQ(kr7300_attenuation_db_get(kh(), 1, 5785), 31);
    EXPECT_EQ(kr7300_attenuation_db_get(kh(), 1, 5340), 15);
    EXPECT_EQ(kr7300_attenuation_margin_get(kh(), 1, 5180), 4);
    EXPECT_EQ(kr7300_attenuation_margin_get(kh(), 1, 5500), 8);
    EXPECT_EQ(kr7300_attenuation_margin_get(kh(), 1, 5785), 12);
    EXPECT_EQ(kr7300_attenuation_db_get(kh(), 1, 2437), 17) << "below 4000 MHz: modal_2g";
    EXPECT_EQ(kr7300_attenuation_margin_get(kh(), 1, 2437), 3);
    EXPECT_EQ(kr7300_attenuation_db_get(kh(), 3, 5180), 0) << "no chain 3";
    EXPECT_EQ(kr7300_attenuation_margin_get(kh(), 3, 2437), 0);
}

// A low-edge value of 0 turns interpolation off altogether: the high-edge value 31 is ignored even
// at 5785, and the modal value 20 holds across the band.
TEST_F(Kr7300ImageAccess, AttenuationWithoutALowEdgeValueIsTheModalValue)
{
    make();
    load(Kr7300Image()
             .u8(L::modal_5g + L::modal::attenuation_db, 20)
             .u8(L::attenuation_db_high, 31)
             .u8(L::modal_2g + L::modal::attenuation_db, 7));
    EXPECT_EQ(kr7300_attenuation_db_get(kh(), 0, 5180), 20);
    EXPECT_EQ(kr7300_attenuation_db_get(kh(), 0, 5785), 20);
    EXPECT_EQ(kr7300_attenuation_db_get(kh(), 0, 4920), 20) << "the 4.9 GHz band takes the 5 GHz values";
    // 4000 MHz itself already counts as 5 GHz; 3999 is the last frequency that reads the 2 GHz
    // block.
    EXPECT_EQ(kr7300_attenuation_db_get(kh(), 0, 4000), 20);
    EXPECT_EQ(kr7300_attenuation_db_get(kh(), 0, 3999), 7);
}

TEST_F(Kr7300ImageAccess, CalibrationPierGivesFrequencyAndSignedCorrection)
{
    make();
    Kr7300Image img;
    // The bins are coded frequencies: 2300 + 137 = 2437 in the 2 GHz band and 4800 + 5 * 197 =
    // 5785 in the 5 GHz band.
    img.u8(L::cal_pier_bins_2g + 2, 137);  // 2437 MHz
    // Records are 6 bytes long and grouped by chain, with 3 piers per chain here and 8 in the 5
    // GHz band. Chain 1, pier 2 is record 5, at byte 30; chain 2, pier 7 below is record 23, at
    // byte 138.
    const uint32_t rec2 = L::cal_records_2g + (1 * 3 + 2) * 6;
    // Byte 0 is the signed correction, so 0xFE reads as -2; byte 1 is the voltage and byte 2 the
    // temperature.
    img.u8(rec2 + 0, 0xFE).u8(rec2 + 1, 44).u8(rec2 + 2, 120);
    img.u8(L::cal_pier_bins_5g + 7, 197);  // 5785 MHz
    const uint32_t rec5 = L::cal_records_5g + (2 * 8 + 7) * 6;
    img.u8(rec5 + 0, 0x05).u8(rec5 + 1, 40).u8(rec5 + 2, 130);
    load(img);

    uint16_t f = 0;
    int16_t corr = 0;
    uint8_t temp = 0, volt = 0;
    EXPECT_EQ(kr7300_eeprom_cal_pier_get(kh(), false, 2, 1, &f, &corr, &temp, &volt), 0);
    EXPECT_EQ(f, 2437);
    EXPECT_EQ(corr, -2);
    EXPECT_EQ(temp, 120);
    EXPECT_EQ(volt, 44);
    EXPECT_EQ(kr7300_eeprom_cal_pier_get(kh(), true, 7, 2, &f, &corr, &temp, &volt), 0);
    EXPECT_EQ(f, 5785);
    EXPECT_EQ(corr, 5);
    EXPECT_EQ(temp, 130);
    EXPECT_EQ(volt, 40);
}

struct BadPier {
    bool is_5ghz;
    uint32_t pier, chain;
    const char* message;
};

class Kr7300BadPier : public Kr7300ImageAccess, public ::testing::WithParamInterface<BadPier> {};

TEST_P(Kr7300BadPier, ReturnsMinusOneAndLeavesTheOutputs)
{
    make();
    // Must follow make(), because the print module being redirected belongs to the new block.
    capture_prints();
    // Four different nonzero values, so that a store to any output before the index check would be
    // noticed.
    uint16_t f = 1;
    int16_t corr = 2;
    uint8_t temp = 3, volt = 4;
    const BadPier& c = GetParam();
    EXPECT_EQ(kr7300_eeprom_cal_pier_get(kh(), c.is_5ghz, c.pier, c.chain, &f, &corr, &temp, &volt), -1);
    EXPECT_EQ(f, 1);
    EXPECT_EQ(corr, 2);
    EXPECT_EQ(temp, 3);
    EXPECT_EQ(volt, 4);
    EXPECT_TRUE(printed(c.message)) << c.message;
}

// Each row uses the first index out of range and keeps the other one valid, so only one check can
// be the cause of the message.
const BadPier kBadPiers[] = {
    {false, 0, 3, "Invalid chain index, must be less than 3"},
    {false, 3, 0, "Invalid 2GHz cal pier index, must be less than 3"},
    {true, 8, 0, "Invalid 5GHz cal pier index, must be less than 8"},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300BadPier, ::testing::ValuesIn(kBadPiers));

TEST_F(Kr7300ImageAccess, BandAccessorsReadTheirBandsBlock)
{
    make();
    Kr7300Image img;
    // The bands get different patterns so that reading the wrong block shows. In these accessors
    // true means 2 GHz, the reverse of the is_5ghz argument of the pier accessor.
    img.u32(L::modal_2g + L::modal::antenna_switch_common, 0x11223344)
        .u32(L::modal_5g + L::modal::antenna_switch_common, 0x55667788);
    img.u32(L::modal_2g + L::modal::antenna_switch_common2, 0x0A0B0C0D);
    // Chain entries are 16 bits wide, so chain 2 starts at byte 4.
    img.u16(L::modal_5g + L::modal::antenna_switch_chain + 4, 0x0ABC);
    img.u16(L::modal_2g + L::modal::spdt_switch_setting, 0x0123);
    img.u8(L::modal_5g + L::modal::xpa_bias_level, 9);
    img.u8(L::modal_2g + L::modal::spur_channels, 117).u8(L::modal_2g + L::modal::spur_channels + 1, 137);
    load(img);
    EXPECT_EQ(kr7300_antenna_switch_common_get(kh(), true), 0x11223344u);
    EXPECT_EQ(kr7300_antenna_switch_common_get(kh(), false), 0x55667788u);
    EXPECT_EQ(kr7300_antenna_switch_common2_get(kh(), true), 0x0A0B0C0Du);
    EXPECT_EQ(kr7300_antenna_switch_chain_get(kh(), 2, false), 0x0ABC);
    EXPECT_EQ(kr7300_antenna_switch_chain_get(kh(), 3, false), 0) << "no chain 3";
    EXPECT_EQ(kr7300_spdt_switch_get(kh(), true), 0x0123);
    EXPECT_EQ(kr7300_xpa_bias_level_get(kh(), false), 9);
    const uint8_t* spurs = kr7300_spur_bins_get(kh(), true);
    EXPECT_EQ(spurs[0], 117);
    EXPECT_EQ(spurs[1], 137);
    EXPECT_EQ(spurs[2], 0);
}

TEST_F(Kr7300ImageAccess, WholeImageAccessors)
{
    make();
    // One byte holds both gain table types: 0x52 gives 5 for transmit from the upper nibble and 2
    // for receive from the lower.
    load(Kr7300Image().u8(L::gain_table_types, 0x52).u8(L::tuning_caps, 0x3F).u8(L::misc_config, 0x06));
    EXPECT_EQ(kr7300_tx_gain_type_get(kh()), 5u);
    EXPECT_EQ(kr7300_rx_gain_type_get(kh()), 2u);
    EXPECT_EQ(kr7300_tuning_caps_param_get(kh()), 0x3F);
    EXPECT_EQ(kr7300_thermometer_select_get(kh()), 2);
    load(Kr7300Image().u8(L::misc_config, 0x00));
    // The stored selection is one higher than the one returned, so a zero field comes back as -1.
    EXPECT_EQ(kr7300_thermometer_select_get(kh()), -1) << "no thermometer override";
    EXPECT_EQ(kr7300_image_base_header_get(kh()), kr_->kh_image.bytes + 28);

    void* image = nullptr;
    // The call returns the image size and hands out a pointer to the block's own bytes, not a
    // copy, so the pointer is valid only as long as the block.
    EXPECT_EQ(kh()->kh_get_eeprom_image(kh(), &image), 1088u);
    EXPECT_EQ(image, kr_->kh_image.bytes);
    EXPECT_EQ(kr7300_spur_channel_none(kh(), 0, true), 0x8000);
    EXPECT_EQ(kr7300_ant_config_get(kh(), 1), 12u);
}

}  // namespace
