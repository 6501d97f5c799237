// kr7300 GPIO pins and the small radio services on the simulated chip.
#include <gtest/gtest.h>

#include <vector>

#include "hal/kr7300/kr7300.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// Each pin takes two direction bits in kOe, so pins 0 to 15 fill its 32 bits and pin 16 has to use
// kOe2.
constexpr uint32_t kOut = 0x4048, kIn = 0x404C, kOe = 0x4050, kOe2 = 0x4054, kPol = 0x4058;
constexpr uint32_t kMux1 = 0x4068, kMux2 = 0x406C, kMux3 = 0x4070;
constexpr uint32_t kSyncCause = 0x4028, kSyncEnable = 0x402C, kAsyncMask = 0x4030, kSyncMask = 0x4034;
constexpr uint32_t kAsyncCause = 0x4038, kAsyncEnable = 0x403C;

class Kr7300Gpio : public Kr7300Test {
protected:
    void SetUp() override
    {
        Kr7300Test::SetUp();
        make();
        // Accepts pins 0 to 16. The count sits in the state block, so a test that calls make()
        // again must set it again.
        kh()->kh_caps.hc_num_gpio_pins = 17;
    }
};

struct MuxCase {
    uint32_t pin;
    uint32_t reg;
    uint32_t shift;
};

class Kr7300GpioMux : public Kr7300Gpio, public ::testing::WithParamInterface<MuxCase> {};

TEST_P(Kr7300GpioMux, FiveBitFieldOfTheRightRegister)
{
    // All three registers start as ones so that a write disturbing a neighbouring field would
    // show. For pin 3 the field is at bit 15 and the single expected write is 0xFFF97FFF.
    const MuxCase& c = GetParam();
    for (uint32_t reg : {kMux1, kMux2, kMux3})
        chip().bus().poke(reg, 0xFFFFFFFF);
    log_registers();
    kr7300_gpio_cfg_output_mux(kh(), c.pin, 0x12);
    EXPECT_EQ(writes(), (Writes{{c.reg, ~(0x1Fu << c.shift) | (0x12u << c.shift)}}));
}

// Six pins share a register, five bits each, so the shift is 5 * (pin % 6): pin 16 gives 20. Pins
// 5 and 6, and 11 and 12, sit on either side of the register boundaries.
const MuxCase kMux[] = {
    {3, kMux1, 15}, {5, kMux1, 25}, {6, kMux2, 0}, {11, kMux2, 25}, {12, kMux3, 0}, {16, kMux3, 20},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300GpioMux, ::testing::ValuesIn(kMux));

// The selection tables, as the family fixes them, for every signal type.
TEST_F(Kr7300Gpio, EverySignalTypeSelectsItsMultiplexerValue)
{
    // Indexed by signal type. Pin 1 owns bits 5 to 9 of kMux1, hence the shift by 5 in the checks.
    const uint32_t output[17] = {0, 1, 2, 5, 6, 4, 3, 22, 23, 24, 25, 20, 19, 9, 8, 29, 30};
    for (uint32_t type = 0; type < 17; type++) {
        ASSERT_TRUE(kh()->kh_gpio_cfg_output(kh(), 1, type)) << type;
        EXPECT_EQ(output[type], (chip().bus().peek(kMux1) >> 5) & 0x1F) << "type " << type;
    }
    // The LED-off variant takes only types 0 to 6 and shares the first seven values of the table.
    for (uint32_t type = 0; type < 7; type++) {
        ASSERT_TRUE(kh()->kh_gpio_cfg_output_led_off(kh(), 1, type)) << type;
        EXPECT_EQ(output[type], (chip().bus().peek(kMux1) >> 5) & 0x1F) << "LED-off type " << type;
    }
}

TEST_F(Kr7300Gpio, OutputSelectsTheSignalThenDrivesThePin)
{
    log_registers();
    EXPECT_TRUE(kh()->kh_gpio_cfg_output(kh(), 7, 16));
    // The order matters: the signal is selected before the pin is driven, so the pin never outputs
    // the previous signal. Type 16 selects 30, and pin 7 has direction bits 14 and 15.
    EXPECT_EQ(writes(), (Writes{{kMux2, 30u << 5}, {kOe, 3u << 14}}));

    log_registers();
    EXPECT_FALSE(kh()->kh_gpio_cfg_output(kh(), 7, 17));
    EXPECT_TRUE(writes().empty());

    // The earlier output call left direction bits 14 and 15 set, so reading 0 below shows that
    // this call clears them.
    EXPECT_TRUE(kh()->kh_gpio_cfg_output_led_off(kh(), 7, 3));
    EXPECT_EQ(chip().bus().peek(kMux2), 5u << 5);
    EXPECT_EQ(chip().bus().peek(kOe), 0u) << "not driven: the LED stays off";
    log_registers();
    EXPECT_FALSE(kh()->kh_gpio_cfg_output_led_off(kh(), 7, 7));
    EXPECT_TRUE(writes().empty());
}

TEST_F(Kr7300Gpio, InputClearsTheDirectionBits)
{
    chip().bus().poke(kOe, 0xFFFFFFFF);
    EXPECT_TRUE(kh()->kh_gpio_cfg_input(kh(), 2));
    // Pin 2 owns bits 4 and 5, so only 0x30 is removed.
    EXPECT_EQ(chip().bus().peek(kOe), 0xFFFFFFCFu);
}

TEST_F(Kr7300Gpio, Pin16DirectionLivesInTheSecondRegister)
{
    // With 0x5 preset, a pin 16 shift that wrapped round to bits 0 and 1 would turn kOe into 0x7.
    chip().bus().poke(kOe, 0x5);
    log_registers();
    EXPECT_TRUE(kh()->kh_gpio_cfg_output(kh(), 16, 0));
    EXPECT_EQ(chip().bus().peek(kOe2), 3u);
    EXPECT_EQ(chip().bus().peek(kOe), 0x5u) << "pin 0's bits untouched";
    EXPECT_TRUE(kh()->kh_gpio_cfg_input(kh(), 16));
    EXPECT_EQ(chip().bus().peek(kOe2), 0u);
}

TEST_F(Kr7300Gpio, PinsPastTheCountAreRefusedWithoutATouch)
{
    log_registers();
    EXPECT_FALSE(kh()->kh_gpio_cfg_output(kh(), 17, 0));
    EXPECT_FALSE(kh()->kh_gpio_cfg_output_led_off(kh(), 17, 0));
    EXPECT_FALSE(kh()->kh_gpio_cfg_input(kh(), 40));
    EXPECT_FALSE(kh()->kh_gpio_set(kh(), 32, 1));
    kh()->kh_gpio_set_intr(kh(), 17, 1);
    // All ones cannot be mistaken for a pin level, which is 0 or 1.
    EXPECT_EQ(kh()->kh_gpio_get(kh(), 17), 0xFFFFFFFFu);
    // The whole log is checked, not just the writes: a refused pin must not cause a register read
    // either.
    EXPECT_TRUE(chip().bus().log().empty());
}

TEST_F(Kr7300Gpio, GetAndSetFollowThePins)
{
    chip().set_gpio_input(4, true);
    chip().set_gpio_input(16, true);
    EXPECT_EQ(kh()->kh_gpio_get(kh(), 4), 1u);
    EXPECT_EQ(kh()->kh_gpio_get(kh(), 5), 0u);
    EXPECT_EQ(kh()->kh_gpio_get(kh(), 16), 1u);
    chip().set_gpio_input(4, false);
    EXPECT_EQ(kh()->kh_gpio_get(kh(), 4), 0u);

    chip().bus().poke(kOut, 0x100);
    // Only the low bit of the value counts. Without the masking, 3 << 3 would also raise pin 4 and
    // give 0x118.
    EXPECT_TRUE(kh()->kh_gpio_set(kh(), 3, 3));
    EXPECT_EQ(chip().bus().peek(kOut), 0x108u) << "value AND 1";
    EXPECT_TRUE(kh()->kh_gpio_set(kh(), 8, 0));
    EXPECT_EQ(chip().bus().peek(kOut), 0x008u);
}

TEST_F(Kr7300Gpio, InterruptOfPin3SetsBit21InTheFourRegistersInOrder)
{
    chip().bus().poke(kPol, 0xF);
    log_registers();
    kh()->kh_gpio_set_intr(kh(), 3, 1);
    // A pin's interrupt bit is 18 plus the pin number, so pin 3 has bit 21. Level 1 clears the
    // polarity bit (0xF becomes 0x7), and polarity is written before anything is enabled. The
    // software mask kh_gpio_intr_mask is indexed by pin instead, without the offset of 18.
    const Writes expect = {
        {kPol, 0x7},                {kAsyncEnable, 1u << 21}, {kAsyncMask, 1u << 21},
        {kSyncEnable, 1u << 21},    {kSyncMask, 1u << 21},
    };
    EXPECT_EQ(writes(), expect);
    EXPECT_EQ(kr_->kh_gpio_intr_mask, 1u << 3);

    kh()->kh_gpio_set_intr(kh(), 5, 0);
    EXPECT_EQ(chip().bus().peek(kPol), 0x27u) << "level 0 sets the polarity bit";
    EXPECT_EQ(kr_->kh_gpio_intr_mask, (1u << 3) | (1u << 5));
}

TEST_F(Kr7300Gpio, DisablingClearsTheBitsAndAcknowledgesOnlyThePinsCause)
{
    kh()->kh_gpio_set_intr(kh(), 3, 1);
    kh()->kh_gpio_set_intr(kh(), 4, 1);
    chip().raise_sync((1u << 21) | (1u << 22) | 0x1000);
    log_registers();
    // The value 2 disables the interrupt. Bit 22 in the four expected values is pin 4 staying
    // enabled, and polarity is not written.
    kh()->kh_gpio_set_intr(kh(), 3, 2);
    const Writes expect = {
        {kAsyncEnable, 1u << 22}, {kAsyncMask, 1u << 22}, {kSyncEnable, 1u << 22}, {kSyncMask, 1u << 22},
        {kSyncCause, 1u << 21},
    };
    EXPECT_EQ(writes(), expect);
    EXPECT_EQ(kr_->kh_gpio_intr_mask, 1u << 4);
    // Writing a one clears that cause bit, so the acknowledge must carry bit 21 alone; writing
    // back the value read would also drop the other two pending causes.
    EXPECT_EQ(chip().bus().peek(kSyncCause), (1u << 22) | 0x1000)
        << "pin 4's interrupt and the completion time-out stay pending";
}

TEST_F(Kr7300Gpio, PinsWithoutAnInterruptBitAreLeftAlone)
{
    log_registers();
    // Pin 14 is within the pin count of 17, so it is refused only for want of an interrupt bit;
    // pin 13, at bit 31, is the last that has one.
    kh()->kh_gpio_set_intr(kh(), 14, 1);  // bit 32 does not exist
    EXPECT_TRUE(chip().bus().log().empty());
}

TEST_F(Kr7300Gpio, PendingPinInterruptsFromBothCauses)
{
    chip().raise_sync(1u << 20);
    chip().raise_async(1u << 22);
    // The two causes are combined and shifted down by 18: sync bit 20 is pin 2 and async bit 22 is
    // pin 4.
    EXPECT_EQ(kh()->kh_gpio_get_intr(kh()), (1u << 2) | (1u << 4));
    chip().raise_sync(1u << 31);
    EXPECT_EQ(kh()->kh_gpio_get_intr(kh()), (1u << 2) | (1u << 4) | (1u << 13)) << "the highest pin bit";
}

TEST_F(Kr7300Gpio, MaskByDeviceAndPinCount)
{
    // 0xFFF4 leaves out pins 0, 1, 3 and 16; the other device id below gets all 17 pins.
    EXPECT_EQ(kh()->kh_gpio_get_mask(kh()), 0xFFF4u) << "device id 0x30";
    sim::Kr7300ChipConfig cfg;
    cfg.devid = 0x32;
    make(cfg);
    kh()->kh_caps.hc_num_gpio_pins = 17;
    EXPECT_EQ(kh()->kh_gpio_get_mask(kh()), 0x1FFFFu);
}

/* ---- small radio services ------------------------------------------------------------ */

TEST_F(Kr7300Gpio, ExtensionChannelOfAnHt40Channel)
{
    add_channel(2437, CHANNEL_2GHZ | CHANNEL_HT40PLUS);
    kel_hal_chan_entry* ext = add_channel(2457, CHANNEL_G);
    kh()->kh_curchan = &kh()->kh_channels[0];
    // HT40PLUS puts the extension channel above the primary one: 2437 + 20 = 2457. With the
    // spacing setting at 1 the distance becomes 25 MHz.
    EXPECT_EQ(kh()->kh_get_extension_channel(kh()), ext);
    kr_->kh_ext_prot_spacing = 1;  // 2462 is not in the list
    EXPECT_EQ(kh()->kh_get_extension_channel(kh()), nullptr);
    kh()->kh_curchan = ext;
    EXPECT_EQ(kh()->kh_get_extension_channel(kh()), nullptr) << "a 20 MHz channel";
    kh()->kh_curchan = nullptr;
    EXPECT_EQ(kh()->kh_get_extension_channel(kh()), nullptr);
}

TEST_F(Kr7300Gpio, FastClockOnlyOn5GhzWithTheSetting)
{
    EXPECT_FALSE(kh()->kh_is_fast_clock_enabled(kh())) << "no channel";
    kh()->kh_curchan = add_channel(5180, CHANNEL_A);
    EXPECT_FALSE(kh()->kh_is_fast_clock_enabled(kh()));
    kh()->kh_config.kc_common.kc_fast_clock = 1;
    EXPECT_TRUE(kh()->kh_is_fast_clock_enabled(kh()));
    kh()->kh_curchan = add_channel(5200, CHANNEL_5GHZ | CHANNEL_HT20);
    EXPECT_TRUE(kh()->kh_is_fast_clock_enabled(kh()));
    // 5240 lies in the 5 GHz band but has no flags, which shows that the decision rests on the
    // channel flags and not on the frequency.
    kh()->kh_curchan = add_channel(5240, 0);
    EXPECT_FALSE(kh()->kh_is_fast_clock_enabled(kh()));
}

TEST_F(Kr7300Gpio, RadarPanicRecoveryPulsesTheRadarField)
{
    kr_->kh_bb_panic_status = 0x04000539;
    chip().bus().poke(0x9834, 0x80123456);
    plat::record_stalls(true);
    log_registers();
    EXPECT_TRUE(kh()->kh_handle_radar_bb_panic(kh()));
    // Both writes change the top byte only, to 0xFF and then 0xE4, and keep the low 24 bits.
    EXPECT_EQ(chip().bus().writes_to(0x9834), (std::vector<uint32_t>{0xFF123456, 0xE4123456}));
    EXPECT_EQ(plat::stalls(), std::vector<ULONG>{1});
}

TEST_F(Kr7300Gpio, OtherPanicsAreNotHandledExceptTheKnownOneOnMac300)
{
    kr_->kh_bb_panic_status = 0x04000409;
    log_registers();
    EXPECT_FALSE(kh()->kh_handle_radar_bb_panic(kh())) << "MAC 0x280";
    sim::Kr7300ChipConfig cfg;
    cfg.devid = 0x31;
    cfg.mac_version = 0x300;
    // make() replaces both the block and the chip, so the panic status and the logging have to be
    // set up again.
    make(cfg);
    kr_->kh_bb_panic_status = 0x04000409;
    log_registers();
    EXPECT_TRUE(kh()->kh_handle_radar_bb_panic(kh()));
    // On this MAC the status is reported as handled without a register write.
    EXPECT_TRUE(writes().empty());
    kr_->kh_bb_panic_status = 0x12345678;
    EXPECT_FALSE(kh()->kh_handle_radar_bb_panic(kh()));
}

}  // namespace
