// The device object's attach and free on the real kr7100 hardware layer and
// a simulated kr7100 with a calibration image in its EEPROM.
#include <gtest/gtest.h>

#include <cstring>

#include "hal/kel_hal_capability.h"
#include "hal/kr7100/kr7100.h"
#include "sim/kr7100/kr7100_cal_image.h"
#include "sim/kr7100/kr7100_chip.h"
#include "tests/lmac/dev_attach_fixture.h"

namespace {

constexpr uint16_t kDevid = 0x13;
const uint8_t kImageMac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x71, 0x00};

class DevAttachKr7100 : public kel_test::DevAttachTest {
protected:
    void SetUp() override
    {
        DevAttachTest::SetUp();
        sim::Kr7100ChipConfig cc;
        cc.mac_version = 10;
        cc.mac_rev = 5;
        cc.radio_5g_rev = 0;
        chip_ = std::make_unique<sim::Kr7100Chip>(cc);
        chip_->eeprom() = sim::kr7100_eeprom_words(sim::kr7100_detector_image(kImageMac));
        bring_up(kDevid, chip_->base(), chip_->bus().size());
    }
    void drop_chip() override { chip_.reset(); }

    std::unique_ptr<sim::Kr7100Chip> chip_;
};

TEST_F(DevAttachKr7100, AttachesThroughTheRealHardwareLayerAndFreesEverything)
{
    chip_->bus().clear_log();
    chip_->bus().set_logging(true);
    ASSERT_EQ(attach(), STATUS_SUCCESS);
    ASSERT_NE(sc_, nullptr);
    EXPECT_EQ(kel_hal_get_device_info(sc_->sc_hal, 0), KH_MAGIC_KR7100) << "the PCI id picked the family";
    EXPECT_EQ(0, std::memcmp(sc_->sc_hwaddr, kImageMac, 6)) << "the image's address";
    EXPECT_EQ(sc_->sc_keymax, 128u);

    /* Every entry was reset: its type word (entry + 0x14) written with the clear cipher 7. */
    EXPECT_EQ(cleared_key_entries(chip_->bus(), 0x8800, 128, 0x14, 7).size(), 128u);
    EXPECT_TRUE(chip_->asleep()) << "the chip sleeps until the first open";

    kel_dev_free(sc_);
    sc_ = nullptr;
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
}

}  // namespace
