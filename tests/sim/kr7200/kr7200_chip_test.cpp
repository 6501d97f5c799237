// The simulated kr7200 as the driver reaches it through the platform's
// register access: the GPIO input field by MAC version, the EEPROM write
// protection on GPIO 3, the Bluetooth side's BT-active line raising the
// GPIO cause at the armed level, and the image builder's checksum in
// either byte order.
#include <memory>

#include "platform/kernel_api.h"
#include "platform/sim_control.h"
#include "sim/kr7200/kr7200_cal_image.h"
#include "sim/kr7200/kr7200_chip.h"
#include "tests/support/platform_fixture.h"

namespace {

class Kr7200ChipModel : public kel_test::PlatformTest {
protected:
    void build(const sim::Kr7200ChipConfig& cfg = sim::Kr7200ChipConfig())
    {
        chip_ = std::make_unique<sim::Kr7200Chip>(cfg);
    }
    uint32_t rd(uint32_t off) { return READ_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip_->base() + off)); }
    void wr(uint32_t off, uint32_t v)
    {
        WRITE_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip_->base() + off), v);
    }
    std::unique_ptr<sim::Kr7200Chip> chip_;
};

TEST_F(Kr7200ChipModel, GpioInputsSitWhereTheMacVersionPutsThem)
{
    struct Case {
        uint32_t mac, shift;
    } cases[] = {{0x0C, 14}, {0x40, 14}, {0x80, 10}, {0xC0, 12}, {0x140, 16}, {0x180, 11}};
    for (const auto& c : cases) {
        sim::Kr7200ChipConfig cfg;
        cfg.mac_version = c.mac;
        build(cfg);
        wr(0x4048, 0x5);  // outputs
        chip_->set_gpio_input(2, true);
        EXPECT_EQ(rd(0x4048), 0x5u | (1u << (c.shift + 2))) << std::hex << c.mac;
    }
}

TEST_F(Kr7200ChipModel, EepromWritesNeedGpio3DrivenLow)
{
    build();
    wr(0x2000 + 4 * 9, 0x1111);
    EXPECT_EQ(chip_->eeprom_writes_refused(), 1u);
    wr(0x4060, 0);
    wr(0x404C, 3u << 6);
    wr(0x4048, 0x8);  // driven, but high
    wr(0x2000 + 4 * 9, 0x2222);
    EXPECT_EQ(chip_->eeprom_writes_refused(), 2u);
    wr(0x4048, 0);
    wr(0x2000 + 4 * 9, 0x3333);
    EXPECT_EQ(chip_->eeprom_writes_accepted(), 1u);
    EXPECT_EQ(chip_->eeprom()[9], 0x3333);
}

TEST_F(Kr7200ChipModel, BtActiveLinePulsesOnTheVirtualClockAndAssertsTheArmedLevel)
{
    build();
    const uint32_t pin = 5, bit = 1u << (18 + pin), in = 1u << (chip_->gpio_input_shift() + pin);
    wr(0x403C, bit);   // asynchronous cause enabled for the pin, armed for high
    wr(0x4030, bit);
    chip_->bt_active_pulses(pin, 1000, 300, 2000, 3);
    plat::run_for_us(999);
    EXPECT_EQ(rd(0x4048) & in, 0u);
    EXPECT_EQ(rd(0x4038) & bit, 0u);
    EXPECT_FALSE(chip_->dma().line());
    plat::run_for_us(2);   // risen
    EXPECT_NE(rd(0x4048) & in, 0u);
    EXPECT_NE(rd(0x4038) & bit, 0u);
    EXPECT_TRUE(chip_->dma().line());
    wr(0x4038, bit);   // a level: written back, it stays while the pin does
    EXPECT_NE(rd(0x4038) & bit, 0u);
    wr(0x4050, 1u << pin);   // armed for low instead: gone
    EXPECT_EQ(rd(0x4038) & bit, 0u);
    EXPECT_FALSE(chip_->dma().line());
    plat::run_for_us(300);   // fallen: the low level asserts it
    EXPECT_EQ(rd(0x4048) & in, 0u);
    EXPECT_NE(rd(0x4038) & bit, 0u);
    EXPECT_TRUE(chip_->dma().line());
    wr(0x4050, 0);
    plat::run_for_us(2000);
    EXPECT_EQ(chip_->bt_active_edges(), 2u);
    plat::run_for_us(10000);
    EXPECT_EQ(chip_->bt_active_edges(), 3u) << "three pulses, then the line rests low";
    EXPECT_EQ(rd(0x4048) & in, 0u);
    EXPECT_EQ(rd(0x4038) & bit, 0u);

    // A later call replaces what is left; the chip's reset stops the line.
    chip_->bt_active_pulses(pin, 0, 100, 1000, 100);
    plat::run_for_us(2500);
    EXPECT_EQ(chip_->bt_active_edges(), 6u);
    chip_->reset();
    plat::run_for_us(5000);
    EXPECT_EQ(chip_->bt_active_edges(), 0u);
}

TEST(Kr7200ImageBuilder, ChecksumFitsInEitherOrder)
{
    for (bool other : {false, true}) {
        const std::vector<uint16_t> w = sim::kr7200_eeprom_words(sim::kr7200_default_image(), other);
        uint16_t sum = 0;
        for (uint32_t i = 0; i < 1628; i++)
            sum ^= w[0x100 + i];
        /* The exclusive-or is taken per word, so a byte swap of every word
           swaps the sum too. */
        EXPECT_EQ(sum, 0xFFFF) << other;
        EXPECT_EQ(w[0], other ? 0x5AA5 : 0xA55A);
        /* A 16-bit field reads as itself in either order: the other order
           stores the words swapped and those fields swapped again. */
        EXPECT_EQ(w[0x100], 0x0CB8) << "the length, 3256";
    }
}

}  // namespace
