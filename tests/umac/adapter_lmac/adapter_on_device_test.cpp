// The adapter on the real device layer over the table-driven hardware layer:
// attach, open, stop and detach end with nothing allocated and every
// hardware-layer handle detached.
#include <cstring>
#include <memory>

#include "ndis/kel_hw_object.h"
#include "ndis/mp_adapter.h"
#include "sim/chip/pci_config.h"
#include "tests/fakes/fake_adapter_deps.h"
#include "tests/fakes/fake_dev_callbacks.h"
#include "tests/fakes/fake_lmac_hal.h"
#include "tests/fakes/fake_lmac_services.h"
#include "tests/fakes/fake_umac_services.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "umac/adapter/kel_adapter.h"
#include "umac/adapter/kel_cwm.h"

namespace {

// The same id is given to the simulated PCI configuration space and to kel_attach, so that both
// describe one device.
constexpr uint16_t kDevidKr7300 = 0x30;

// Builds by hand what the driver's upper part would supply: the adapter, its bus record, a memory
// handle and a zeroed hardware object. Both the software stack and the fake hardware layer are
// then held to a zero balance when the test ends.
class AdapterOnDevice : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        // The globals and the recording fakes outlive a test, so they are put back before anything
        // here uses them.
        kel_test::reset_os_layer_globals();
        kel_fake::reset_fake_hal();
        kel_fake::reset_services();
        kel_fake::reset_umac_services();
        kel_fake::reset_adapter_deps();
        // Makes the coming attach count as the first one again, whatever earlier tests in the
        // process did.
        kel_adapter_first_attach = 1;
        MpGlobalAdapterListInit();
        // Taken before the adapter's services start, so whatever they allocate has to be given
        // back by TearDown as well.
        baseline_ = plat::outstanding_allocations();

        kel_test::start_adapter_services(&adapter_, &handle_);
        plat::register_adapter_device(&handle_, &pci_, 11);
        osdev_.MiniportAdapterHandle = &handle_;
        osdev_.Adapter = &adapter_;
        osdev_.CacheLineSize = 16;
        mem_ = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &osdev_, nullptr, nullptr,
                                     nullptr, nullptr);
        osdev_.MemoryHandle = mem_;
        NdisInitializeReadWriteLock(&adapter_.PortLock);
        hw_ = std::make_unique<KEL_HW>();
        // The radio record inside this object is what kel_attach fills in, and it must start as
        // zeroes. The fields below are set after the clearing for the same reason.
        std::memset(hw_.get(), 0, sizeof(KEL_HW));
        hw_->BusInfo = &osdev_;
        hw_->Radio.mem_handle = mem_;

        config_.wmode_sel = KH_MODE_ALL;
        config_.wmode_sel_ht = KH_MODE_ALL;
        // The attach reads its capabilities from this table, so it is filled before any test body
        // runs.
        auto& caps = kel_fake::fake_hal().chip.caps;
        caps[{30, 0}] = {KH_CAP_YES, 0};
        caps[{33, 0}] = {KH_CAP_YES, 7};
        caps[{34, 0}] = {KH_CAP_YES, 7};
    }

    void TearDown() override
    {
        // The order is strict: pending work ends first, then the device and services go, then the
        // hardware object is freed, and only then is the allocation balance compared.
        plat::quiesce();
        plat::unregister_adapter_device(&handle_);
        kel_test::stop_adapter_services(&adapter_);
        hw_.reset();
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        EXPECT_EQ(0u, kel_fake::fake_hal().live) << "hardware-layer handles not detached";
        // Comes after the comparison, because freeing everything earlier would hide a leak.
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        PlatformTest::TearDown();
    }

    int handle_ = 0;
    MP_ADAPTER adapter_{};
    HW_BUS_INFO osdev_{};
    sim::PciConfig pci_{kDevidKr7300};
    kdl_mem_handle* mem_ = nullptr;
    std::unique_ptr<KEL_HW> hw_;   // its memory is the radio record
    kel_hal_bus_record bus_{};
    kel_dev_config config_{};
    kel_hal_config_block hal_config_{};
    ieee80211_reg_params proto_{};
    size_t baseline_ = 0;
};

TEST_F(AdapterOnDevice, AttachOpenStopDetachLeavesNothingBehind)
{
    kel_net80211_radio* kr = &hw_->Radio;
    ASSERT_EQ(STATUS_SUCCESS, kel_attach(kDevidKr7300, &bus_, kr, &osdev_, &config_, &hal_config_, &proto_));
    ASSERT_NE(nullptr, kr->dev);
    EXPECT_EQ(kr->dev->sc_ieee, static_cast<void*>(kr)) << "the radio record is the device layer's upper handle";
    EXPECT_GT(kr->radio.ic_nchans, 0) << "the device's channel list reached the radio";

    ASSERT_EQ(STATUS_SUCCESS, kel_net80211_open_once(kr, 0));
    EXPECT_FALSE(kr->dev->sc_flags & KEL_F_INVALID) << "the device runs";
    // Opening has to bring the device to the channel the radio considers current, so both sides
    // are compared by frequency.
    EXPECT_EQ(kr->radio.ic_curchan->ic_freq, kr->dev->sc_curchan.channel);
    EXPECT_EQ(0, kr->dev->sc_pwrsave_hold);
    EXPECT_FALSE(kel_fake::hal_state(kr->dev->sc_hal).key_resets.empty()) << "the key cache was cleared";
    // Lets 15 seconds of simulated time pass with the device open, so that timers running
    // meanwhile also have to be gone by the end.
    plat::run_for_ms(15000);

    kel_net80211_stop(kr);
    EXPECT_EQ(0, kr->opened);
    // Detach follows stop and clears the pointers to the device layer and the memory handle. The
    // fixture therefore does not release the memory handle itself.
    EXPECT_EQ(0, kel_detach(kr));
    EXPECT_EQ(nullptr, kr->dev);
    EXPECT_EQ(nullptr, kr->mem_handle);
}

}  // namespace
