// The host loads the driver and brings an adapter up over the real protocol
// layer adapter and device layer (the hardware layer table-driven below them):
// a chip interrupt reaches the device layer's interrupt routine and then its
// deferred routine, whose transmit pass calls back into the miniport; halt
// and unload leave nothing.
#include <memory>

#include "lmac/kel_dev.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_glue.h"
#include "ndis/mp_main.h"
#include "ndis/mp_registry.h"
#include "platform/host/host.h"
#include "sim/chip/pci_config.h"
#include "sim/chip/register_bus.h"
#include "tests/fakes/fake_adapter_deps.h"
#include "tests/fakes/fake_lmac_hal.h"
#include "tests/fakes/fake_lmac_services.h"
#include "tests/fakes/fake_miniport.h"
#include "tests/fakes/fake_umac_services.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "umac/adapter/kel_adapter.h"

namespace {

constexpr uint16_t kDevidKr7300 = 0x30;
// The adapter is given this line and the test raises it; the two must be the same for the
// interrupt to reach the driver.
constexpr int kLine = 9;

class DriverOnDevice : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        // The fakes and the driver's globals outlive a single test, so they are put back to their
        // starting state before anything is counted or loaded.
        kel_test::reset_os_layer_globals();
        kel_fake::reset_fake_hal();
        kel_fake::reset_services();
        kel_fake::reset_umac_services();
        kel_fake::reset_adapter_deps();
        kel_fake::reset_miniport();
        kel_adapter_first_attach = 1;
        g_MpDriverHandle = nullptr;
        // Taken before the host exists, so whatever the host and the driver allocate later must be
        // gone again in TearDown.
        baseline_ = plat::outstanding_allocations();
        // Offset 4 is the PCI command register; bit 1 enables memory space, through which the
        // registers are reached.
        pci_.write16(0x04, 0x0002);
        auto& caps = kel_fake::fake_hal().chip.caps;
        caps[{30, 0}] = {KH_CAP_YES, 0};
        caps[{33, 0}] = {KH_CAP_YES, 7};
        caps[{34, 0}] = {KH_CAP_YES, 7};
        // Descriptor layouts the send and receive engines' set-up needs.
        caps[{76, 0}] = {KH_CAP_YES, 4};
        caps[{77, 0}] = {KH_CAP_YES, kel_fake::kFakeTxDescLen};
        caps[{78, 0}] = {KH_CAP_YES, 36};
        host_ = std::make_unique<host::Host>();
        kel_fake::miniport().set_u16(0, MP_G0_HANG_LIMIT, 5);
        kel_fake::miniport().set_u16(0, MP_G0_INTERNAL_RESET_LIMIT, 2);
        kel_fake::miniport().set_u32(0, MP_G0_SW_RADIO_STATE, 1);
    }

    void TearDown() override
    {
        // Pending work is finished first, then the host goes, and only then are allocations
        // compared. The OS layer's memory is freed after the checks, so that this clean-up cannot
        // affect their result.
        plat::quiesce();
        host_.reset();
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        EXPECT_EQ(0u, kel_fake::fake_hal().live) << "hardware-layer handles not detached";
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        PlatformTest::TearDown();
    }

    // The adapter is given pointers to pci_ and regs_. Members are destroyed in reverse order,
    // which would end those two before the host, so TearDown resets the host explicitly.
    std::unique_ptr<host::Host> host_;
    sim::PciConfig pci_{kDevidKr7300};
    sim::RegisterBus regs_{0x10000};
    size_t baseline_ = 0;
};

TEST_F(DriverOnDevice, InitialiseInterruptHaltAndUnload)
{
    ASSERT_EQ(STATUS_SUCCESS, host_->load(DriverEntry));
    host::AdapterSpec spec;
    spec.config = &pci_;
    spec.registers = &regs_;
    spec.line = kLine;
    host::Adapter* adapter = host_->add_adapter(spec);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, host_->initialize(adapter));
    EXPECT_TRUE(adapter->error_log().empty());
    EXPECT_EQ(1u, kel_fake::fake_hal().live);
    kel_hal* kh = kel_fake::fake_hal().last;
    ASSERT_NE(nullptr, kh);
    kel_fake::HalState& chip = kel_fake::hal_state(kh);

    // Bring-up has already made calls to both fakes; clearing them lets the exact counts below
    // cover this one interrupt only.
    chip.calls.clear();
    kel_fake::miniport().calls.clear();
    // Cause and pending flag are set before the line is raised, since the interrupt routine reads
    // them as soon as it runs.
    chip.causes = KEL_INT_TX;
    chip.intr_pending = true;
    plat::raise_interrupt(kLine);
    plat::run_for_ms(1);
    EXPECT_EQ(1u, plat::interrupts_delivered(kLine));
    ASSERT_EQ(1u, chip.count("get_pending_interrupts")) << "the device layer's interrupt routine ran";
    auto masks = chip.only("set_interrupts");
    // Exactly two writes in this order: the routine masks with 0, and the deferred routine then
    // writes a non-zero mask. Without the second the chip would stay silent.
    ASSERT_EQ(2u, masks.size());
    EXPECT_EQ(0u, masks[0].a) << "masked in the interrupt routine";
    EXPECT_NE(0u, masks[1].a) << "re-enabled at the end of the deferred routine";

    plat::run_for_ms(10000);
    // One check every two seconds gives five in ten seconds, and none of them asks for a reset.
    EXPECT_EQ(5u, adapter->hang_checks());
    EXPECT_EQ(0u, adapter->resets_requested());

    host_->halt(adapter);
    EXPECT_EQ(0u, kel_fake::fake_hal().live);
    EXPECT_EQ(0u, adapter->timers_after_halt());
    // Halt must bring the count back to its value after loading; what the driver itself holds may
    // stay until unload.
    EXPECT_EQ(host_->allocations_after_load(), adapter->allocations_after_halt()) << plat::leak_report();
    host_->unload();
    EXPECT_FALSE(host_->registered());
}

}  // namespace
