// The device object's attach and free on the real kr7300 hardware layer and
// a simulated kr7300 with a calibration image in its EEPROM.
#include <gtest/gtest.h>

#include <cstring>

#include "hal/kel_hal_capability.h"
#include "hal/kr7300/kr7300.h"
#include "hal/kr7300/kr7300_keycache.h"
#include "sim/kr7300/kr7300_rtc.h"
#include "tests/lmac/kr7300/kr7300_attach_fixture.h"

namespace {

using DevAttachKr7300 = kel_test::Kr7300AttachTest;

// The log is started before attach so that the type-word writes of all 128 entries are caught. The
// device is freed inside the test, before the allocation count is compared with the baseline.
TEST_F(DevAttachKr7300, AttachesThroughTheRealHardwareLayerAndFreesEverything)
{
    chip_->bus().clear_log();
    chip_->bus().set_logging(true);
    ASSERT_EQ(attach(), STATUS_SUCCESS);
    ASSERT_NE(sc_, nullptr);
    EXPECT_EQ(kel_hal_get_device_info(sc_->sc_hal, 0), KH_MAGIC_KR7300);

    // The address in the fixture's typical image; this test uses the fixture directly, so
    // shape_image changes nothing.
    const uint8_t image_mac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x12, 0x34};
    EXPECT_EQ(0, std::memcmp(sc_->sc_hwaddr, image_mac, 6));
    EXPECT_EQ(sc_->sc_keymax, 128u);

    /* Every entry in use was reset: its type word written with the clear cipher. */
    EXPECT_EQ(cleared_key_entries(chip_->bus(), KR_KEYCACHE(0), 128, KR_KEY_TYPE_OFF, KR_KEY_TYPE_CLR).size(), 128u);

    EXPECT_EQ(chip_->rtc().state(), sim::Kr7300Rtc::kShutDown) << "the chip sleeps until the first open";

    kel_dev_free(sc_);
    sc_ = nullptr;
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
}

// Mixes flags expected to be set with flags expected to be clear, so neither setting everything
// nor setting nothing would pass.
TEST_F(DevAttachKr7300, MessageInterfaceCoexistenceTakesItsFlagsFromTheChipsQueries)
{
    // Both settings have to be in place before attach, which fills sc_btinfo and starts the
    // watchdog timer checked below.
    config_.btcoex_enable = 5;
    config_.btcoex.agent = 1;
    ASSERT_EQ(STATUS_SUCCESS, attach());
    const kel_bt_coex_info& bt = sc_->sc_btinfo;
    ASSERT_TRUE(sc_->sc_flags3 & KEL_F3_BTCOEX);
    EXPECT_EQ(1, sc_->sc_mci.mci_attached) << "the chip has the message interface (MAC 0x280)";
    EXPECT_TRUE(bt.flags & KEL_BTF_MORVATH) << "query 30";
    EXPECT_TRUE(bt.flags & KEL_BTF_MCI_TUNING) << "query 23 with the default configuration";
    EXPECT_FALSE(bt.flags & (KEL_BTF_TESSELIN_1 | KEL_BTF_TESSELIN_2)) << "queries 31, 32";
    EXPECT_FALSE(bt.flags & KEL_BTF_CONCUR_ALLOWED) << "query 25: no concurrent-transmit mode configured";
    EXPECT_TRUE(bt.flags & btCoexAgent);
    // bt is a const reference while the timer query takes a non-const pointer, hence the cast.
    EXPECT_TRUE(kel_internal_timer_is_active(const_cast<kel_internal_timer*>(&bt.watchdog_timer)));
    kel_dev_free(sc_);
    sc_ = nullptr;
}

}  // namespace
