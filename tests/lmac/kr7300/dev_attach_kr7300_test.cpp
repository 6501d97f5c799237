// The device object's attach and free on the real kr7300 hardware layer and
// a simulated kr7300 with a calibration image in its EEPROM.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "hal/kel_hal_capability.h"
#include "hal/kr7300/kr7300.h"
#include "hal/kr7300/kr7300_keycache.h"
#include "lmac/kel_dev.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "platform/sim_control.h"
#include "sim/chip/pci_config.h"
#include "sim/kr7300/kr7300_cal_image.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/kr7300/kr7300_rtc.h"
#include "tests/fakes/fake_dev_callbacks.h"
#include "tests/fakes/fake_lmac_services.h"
#include "tests/fakes/fake_mp_interrupt.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"

namespace {

constexpr uint16_t kDevid = 0x30;

class DevAttachKr7300 : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        kel_fake::reset_callbacks();
        kel_fake::reset_services();
        kel_fake::reset_interrupt_handle();

        chip_ = std::make_unique<sim::Kr7300Chip>();
        sim::Kr7300Image image = sim::Kr7300Image::typical();
        image.u16(28, 0);
        chip_->eeprom_put_bytes(0, sim::kr7300_store(4096, 4095, {sim::kr7300_block(0, 0, image.bytes)}));

        adapter_.MiniportAdapterHandle = &handle_storage_;
        osdev_.MiniportAdapterHandle = &handle_storage_;
        osdev_.Adapter = &adapter_;
        osdev_.RegisterBase = (PVOID)chip_->base();
        osdev_.RegisterLength = chip_->bus().size();
        osdev_.DeviceId = kDevid;
        plat::register_adapter_device(&handle_storage_, &pci_, 1);
        mem_ = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &osdev_, nullptr, nullptr,
                                     nullptr, nullptr);
        ASSERT_NE(mem_, nullptr);
        osdev_.MemoryHandle = mem_;
        bus_.reg_base = chip_->base();
        config_.wmode_sel = KH_MODE_ALL;
        config_.wmode_sel_ht = KH_MODE_ALL;
        hal_config_.kc_ht_enable = 1;
        baseline_ = plat::outstanding_allocations();
    }

    void TearDown() override
    {
        if (sc_)
            kel_dev_free(sc_);
        sc_ = nullptr;
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        EXPECT_EQ(kdl_mem_handle_destroy(mem_, nullptr), 0);
        plat::unregister_adapter_device(&handle_storage_);
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        chip_.reset();
        PlatformTest::TearDown();
    }

    int handle_storage_ = 0;
    MP_ADAPTER adapter_{};
    HW_BUS_INFO osdev_{};
    sim::PciConfig pci_{kDevid};
    std::unique_ptr<sim::Kr7300Chip> chip_;
    kdl_mem_handle* mem_ = nullptr;
    kel_hal_bus_record bus_{};
    kel_dev_config config_{};
    kel_hal_config_block hal_config_{};
    int upper_ = 0;
    kel_dev* sc_ = nullptr;
    kel_dev_ops* ops_ = nullptr;
    size_t baseline_ = 0;
};

TEST_F(DevAttachKr7300, AttachesThroughTheRealHardwareLayerAndFreesEverything)
{
    chip_->bus().clear_log();
    chip_->bus().set_logging(true);
    const NTSTATUS st = kel_dev_attach(kDevid, &bus_, &upper_, kel_fake::recording_callbacks(), &osdev_, &sc_,
                                       &ops_, mem_, &config_, &hal_config_);
    ASSERT_EQ(st, STATUS_SUCCESS);
    ASSERT_NE(sc_, nullptr);
    EXPECT_EQ(kel_hal_get_device_info(sc_->sc_hal, 0), KH_MAGIC_KR7300);

    const uint8_t image_mac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x12, 0x34};
    EXPECT_EQ(0, std::memcmp(sc_->sc_hwaddr, image_mac, 6));
    EXPECT_EQ(sc_->sc_keymax, 128u);

    /* Every entry in use was reset: its type word written with the clear cipher. */
    std::set<uint32_t> reset_entries;
    for (const sim::RegisterBus::Access& a : chip_->bus().log())
        if (a.write && a.offset >= KR_KEYCACHE(0) && a.offset < KR_KEYCACHE(128) &&
            (a.offset - KR_KEYCACHE(0)) % 32 == KR_KEY_TYPE_OFF && a.value == KR_KEY_TYPE_CLR)
            reset_entries.insert((a.offset - KR_KEYCACHE(0)) / 32);
    EXPECT_EQ(reset_entries.size(), 128u);

    EXPECT_EQ(chip_->rtc().state(), sim::Kr7300Rtc::kShutDown) << "the chip sleeps until the first open";

    kel_dev_free(sc_);
    sc_ = nullptr;
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
}

TEST_F(DevAttachKr7300, MessageInterfaceCoexistenceTakesItsFlagsFromTheChipsQueries)
{
    config_.btcoex_enable = 5;
    config_.btcoex.agent = 1;
    ASSERT_EQ(STATUS_SUCCESS, kel_dev_attach(kDevid, &bus_, &upper_, kel_fake::recording_callbacks(), &osdev_, &sc_,
                                             &ops_, mem_, &config_, &hal_config_));
    const kel_bt_coex_info& bt = sc_->sc_btinfo;
    ASSERT_TRUE(sc_->sc_flags3 & KEL_F3_BTCOEX);
    EXPECT_EQ(1, sc_->sc_mci.mci_attached) << "the chip has the message interface (MAC 0x280)";
    EXPECT_TRUE(bt.flags & KEL_BTF_MORVATH) << "query 30";
    EXPECT_TRUE(bt.flags & KEL_BTF_MCI_TUNING) << "query 23 with the default configuration";
    EXPECT_FALSE(bt.flags & (KEL_BTF_TESSELIN_1 | KEL_BTF_TESSELIN_2)) << "queries 31, 32";
    EXPECT_FALSE(bt.flags & KEL_BTF_CONCUR_ALLOWED) << "query 25: no concurrent-transmit mode configured";
    EXPECT_TRUE(bt.flags & KEL_BTF_AGENT);
    EXPECT_TRUE(kel_internal_timer_is_active(const_cast<kel_internal_timer*>(&bt.watchdog_timer)));
    kel_dev_free(sc_);
    sc_ = nullptr;
}

}  // namespace
