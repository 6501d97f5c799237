// The device object's attach and free on the real kr7100 hardware layer and
// a simulated kr7100 with a calibration image in its EEPROM.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "hal/kel_hal_capability.h"
#include "hal/kr7100/kr7100.h"
#include "lmac/kel_dev.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "platform/sim_control.h"
#include "sim/chip/pci_config.h"
#include "sim/kr7100/kr7100_cal_image.h"
#include "sim/kr7100/kr7100_chip.h"
#include "tests/fakes/fake_dev_callbacks.h"
#include "tests/fakes/fake_lmac_services.h"
#include "tests/fakes/fake_mp_interrupt.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"

namespace {

// Attaches a device object to a simulated chip, checks what attach left in the object and the
// chip, then frees it and looks for leaks. SetUp builds the chip with its EEPROM image first,
// since the OS device and the bus record both take their register base from it, and notes the
// allocation count last. The test judges the key-cache resets from the logged register writes.
// TearDown frees a device the test still holds, compares the allocations, and only then takes down
// the memory handle and the chip.
constexpr uint16_t kDevid = 0x13;
const uint8_t kImageMac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x71, 0x00};

class DevAttachKr7100 : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        kel_fake::reset_callbacks();
        kel_fake::reset_services();
        kel_fake::reset_interrupt_handle();

        sim::Kr7100ChipConfig cc;
        cc.mac_version = 10;
        cc.mac_rev = 5;
        cc.radio_5g_rev = 0;
        chip_ = std::make_unique<sim::Kr7100Chip>(cc);
        chip_->eeprom() = sim::kr7100_eeprom_words(sim::kr7100_detector_image(kImageMac));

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
        // Taken after the memory handle exists, so what the handle itself holds is part of the
        // baseline. That is why TearDown compares before destroying the handle.
        baseline_ = plat::outstanding_allocations();
    }

    void TearDown() override
    {
        // Reached with a device only if an assertion stopped the test early; the test sets sc_ to
        // null after its own free, which prevents a second one here.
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

    // Only its address is used, as the adapter handle that adapter_, osdev_ and the registered PCI
    // device share.
    int handle_storage_ = 0;
    MP_ADAPTER adapter_{};
    HW_BUS_INFO osdev_{};
    sim::PciConfig pci_{kDevid};
    std::unique_ptr<sim::Kr7100Chip> chip_;
    kdl_mem_handle* mem_ = nullptr;
    kel_hal_bus_record bus_{};
    kel_dev_config config_{};
    kel_hal_config_block hal_config_{};
    int upper_ = 0;
    kel_dev* sc_ = nullptr;
    kel_dev_ops* ops_ = nullptr;
    size_t baseline_ = 0;
};

TEST_F(DevAttachKr7100, AttachesThroughTheRealHardwareLayerAndFreesEverything)
{
    // Logging has to be on before attach, because the entry resets checked below happen inside it.
    chip_->bus().clear_log();
    chip_->bus().set_logging(true);
    const NTSTATUS st = kel_dev_attach(kDevid, &bus_, &upper_, kel_fake::recording_callbacks(), &osdev_, &sc_,
                                       &ops_, mem_, &config_, &hal_config_);
    ASSERT_EQ(st, STATUS_SUCCESS);
    ASSERT_NE(sc_, nullptr);
    EXPECT_EQ(kel_hal_get_device_info(sc_->sc_hal, 0), KH_MAGIC_KR7100) << "the PCI id picked the family";
    EXPECT_EQ(0, std::memcmp(sc_->sc_hwaddr, kImageMac, 6)) << "the image's address";
    EXPECT_EQ(sc_->sc_keymax, 128u);

    /* Every entry was reset: its type word (entry + 0x14) written with the clear cipher 7. */
    std::set<uint32_t> reset_entries;
    // Entries are 32 bytes apart from 0x8800. A write of 7 to 0x8894 is at distance 0x94 = 148:
    // 148 % 32 is 0x14, the type word, and 148 / 32 gives entry 4. The set counts an entry once
    // however often it is written, so 128 means that none was missed.
    for (const sim::RegisterBus::Access& a : chip_->bus().log())
        if (a.write && a.offset >= 0x8800 && a.offset < 0x8800 + 128 * 32 && (a.offset - 0x8800) % 32 == 0x14 &&
            a.value == 7)
            reset_entries.insert((a.offset - 0x8800) / 32);
    EXPECT_EQ(reset_entries.size(), 128u);
    EXPECT_TRUE(chip_->asleep()) << "the chip sleeps until the first open";

    kel_dev_free(sc_);
    sc_ = nullptr;
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
}

}  // namespace
