// The device object's attach and free on the real kr7200 hardware layer and
// a simulated kr7200-family chip with its calibration image in the EEPROM,
// one chip of each member and layout.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "hal/kel_hal_capability.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7200/kr7200_keycache.h"
#include "hal/kr7200/kr7200_power.h"
#include "hal/kr7200/kr7200_state.h"
#include "sim/kr7200/kr7200_chip.h"
#include "sim/kr7200/kr7200_images.h"
#include "tests/lmac/dev_attach_fixture.h"

namespace {

// Runs the same attach and free on five simulated chips that differ in MAC version, revision and
// EEPROM layout. SetUp builds the chip from the test parameter, fills its EEPROM to suit the MAC
// version and passes its register window to bring_up. The test then compares what the hardware
// layer found out with the parameter, checks the key-cache resets in the bus log and the sleep
// state in the registers, and ends with a leak check after the free.
constexpr uint16_t kDevid = 0x24;
const uint8_t kImageMac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x72, 0x00};

struct Chip {
    const char* name;
    // mac and rev configure the simulated chip; layout is not given to it but is the value the
    // hardware layer is expected to arrive at.
    uint32_t mac, rev, layout;
    bool rtc_off;   // full sleep also holds the RTC in reset
};

void PrintTo(const Chip& c, std::ostream* os) { *os << c.name; }

class DevAttachKr7200 : public kel_test::DevAttachTest, public ::testing::WithParamInterface<Chip> {
protected:
    void SetUp() override
    {
        DevAttachTest::SetUp();
        sim::Kr7200ChipConfig cc;
        cc.devid = kDevid;
        cc.mac_version = GetParam().mac;
        cc.mac_rev = GetParam().rev;
        chip_ = std::make_unique<sim::Kr7200Chip>(cc);
        chip_->eeprom() = sim::kr7200_typical_eeprom(cc.mac_version, kImageMac);
        bring_up(kDevid, chip_->base(), chip_->bus().size());
    }
    // The chip owns the registers the device works on, so its destruction is left to this hook
    // instead of happening in the test.
    void drop_chip() override { chip_.reset(); }

    std::unique_ptr<sim::Kr7200Chip> chip_;
};

TEST_P(DevAttachKr7200, AttachesThroughTheRealHardwareLayerAndFreesEverything)
{
    const Chip& c = GetParam();
    chip_->bus().clear_log();
    chip_->bus().set_logging(true);
    ASSERT_EQ(attach(), STATUS_SUCCESS);
    ASSERT_NE(sc_, nullptr);
    EXPECT_EQ(kel_hal_get_device_info(sc_->sc_hal, 0), KH_MAGIC_KR7200) << "the PCI id picked the family";
    EXPECT_EQ(sc_->sc_hal->kh_mac_version, c.mac);
    EXPECT_EQ(kr7200_from_hal(sc_->sc_hal)->kh_eep_layout, c.layout);
    EXPECT_EQ(0, std::memcmp(sc_->sc_hwaddr, kImageMac, 6)) << "the image's address";

    /* Every entry was reset: its type word written with the clear cipher. */
    ASSERT_GT(sc_->sc_keymax, 0u);
    // The type word is a word index, hence the factor 4 for a byte offset. The number of entries
    // comes from the device rather than a constant, and the check above that it is not zero keeps
    // this from passing as 0 == 0.
    EXPECT_EQ(cleared_key_entries(chip_->bus(), KR7200_KEYCACHE, sc_->sc_keymax, 4 * KR7200_KEY_TYPE_WORD,
                                  KR7200_KEYTYPE_CLR)
                  .size(),
              sc_->sc_keymax);
    /* The chip in full sleep until the first open. */
    EXPECT_EQ(chip_->bus().peek(sim::Kr7200Chip::kRtcForceWake) & 1, 0u) << "force wake released";
    EXPECT_EQ(chip_->bus().peek(0x4000), 0x101u) << "the host interface asleep";
    // Chips whose full sleep holds the RTC in reset read 1, such as kr7220; the others read 2,
    // such as kr7250.
    EXPECT_EQ(chip_->rtc_status(), c.rtc_off ? 1u : 2u);
    EXPECT_EQ(kr7200_from_hal(sc_->sc_hal)->kh_power_mode, KR7200_PM_FULL_SLEEP);

    free_device();
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
}

// Two layouts are covered by two chips each, and the 7240 layout by one. The lambda makes the
// chip's name the test's suffix, so names have to stay unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Layouts, DevAttachKr7200,
                         ::testing::Values(Chip{"kr7200", 0x0C, 1, KR7200_LAYOUT_DEFAULT, false},
                                           Chip{"kr7220", 0x80, 1, KR7200_LAYOUT_DEFAULT, true},
                                           Chip{"kr7230", 0xC0, 2, KR7200_LAYOUT_4K, true},
                                           Chip{"kr7250", 0x140, 0, KR7200_LAYOUT_4K, false},
                                           Chip{"kr7240", 0x180, 1, KR7200_LAYOUT_7240, true}),
                         [](const ::testing::TestParamInfo<Chip>& i) { return std::string(i.param.name); });

}  // namespace
