// Register access and polling against the simulated register bus, and the
// serialised access through the adapter's interrupt.
#include <gtest/gtest.h>

#include <string>

#include "hal/kel_hal.h"
#include "hal/kel_hal_reg.h"
#include "ndis/kel_hw.h"
#include "sim/chip/pci_config.h"
#include "sim/chip/register_bus.h"
#include "tests/fakes/fake_mp_interrupt.h"
#include "tests/fakes/hal_stub_family.h"
#include "tests/support/platform_fixture.h"

namespace {

class HalReg : public kel_test::PlatformTest {
protected:
    // The OS device record is filled in before the handle is pointed at it. The adapter handle and
    // adapter pointer are just addresses of fixture members, which gives each a distinct value to
    // compare with.
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_fake::reset_stub_family();
        kel_fake::reset_interrupt_handle();
        bus_ = std::make_unique<sim::RegisterBus>();
        kh_ = kel_fake::stub_create(KH_MAGIC_KR7300, 0x30, &config_);
        kh_->kh_sh = bus_->base();
        osdev_.MiniportAdapterHandle = &adapter_token_;
        osdev_.Adapter = reinterpret_cast<MP_ADAPTER*>(&adapter_record_);
        kh_->kh_osdev = &osdev_;
    }
    void TearDown() override
    {
        // The trace level is a global, so it is put back here; a test that raised it would
        // otherwise make later tests print their writes.
        kel_hal_reg_write_trace_level = 0;
        kel_hal_detach(kh_);
        bus_.reset();
        kel_fake::reset_interrupt_handle();
        PlatformTest::TearDown();
    }

    // Counts the logged reads of one register. Logging must have been switched on beforehand, and
    // each comparison adds 0 or 1 to the total.
    size_t reads_of(uint32_t reg) const
    {
        size_t n = 0;
        for (const sim::RegisterBus::Access& a : bus_->log())
            n += !a.write && a.offset == reg;
        return n;
    }

    kel_hal_config_block config_{};
    std::unique_ptr<sim::RegisterBus> bus_;
    kel_hal* kh_ = nullptr;
    HW_BUS_INFO osdev_{};
    int adapter_token_ = 0;
    int adapter_record_ = 0;
};

// Also checks the registers 4 bytes below and above the written one, which would show a wrong
// offset or too wide a write.
TEST_F(HalReg, ReadAndWriteReachTheRegisterAtItsOffset)
{
    bus_->poke(0x8004, 0x12345678);
    EXPECT_EQ(kel_hal_reg_read(kh_, 0x8004, "t", 1), 0x12345678u);
    kel_hal_reg_write(kh_, 0x9800, 0xCAFEF00D);
    EXPECT_EQ(bus_->peek(0x9800), 0xCAFEF00Du);
    EXPECT_EQ(bus_->peek(0x97FC), 0u);
    EXPECT_EQ(bus_->peek(0x9804), 0u);
}

TEST_F(HalReg, DeadChipReadIsTracedWithCallerAndReturned)
{
    bus_->poke(0x4020, KH_REG_DEAD);
    // Puts a known text in the print buffer, so the checks can tell a new trace line from one
    // printed earlier.
    kel_hal_print(kh_, "nothing yet");
    EXPECT_EQ(kel_hal_reg_read(kh_, 0x4020, "kr7300_probe", 321), 0xDEADBEEFu);
    EXPECT_STREQ(kel_hal_print_text(), "func:kr7300_probe: line:321  READ 0x4020 => 0xdeadbeef\n");

    // An ordinary value leaves no trace.
    kel_hal_print(kh_, "nothing yet");
    // Differs from KH_REG_DEAD in the last bit, so the whole value has to match before a read is
    // traced.
    bus_->poke(0x4020, 0xDEADBEEE);
    kel_hal_reg_read(kh_, 0x4020, "kr7300_probe", 322);
    EXPECT_STREQ(kel_hal_print_text(), "nothing yet");
}

// A level of 1 is still silent and 2 is the first that prints. The line shows the offset and the
// value, both in hex.
TEST_F(HalReg, WritesAreTracedOnlyAboveTraceLevelOne)
{
    kel_hal_print(kh_, "none");
    kel_hal_reg_write_trace_level = 1;
    kel_hal_reg_write(kh_, 0x8000, 5);
    EXPECT_STREQ(kel_hal_print_text(), "none");
    kel_hal_reg_write_trace_level = 2;
    kel_hal_reg_write(kh_, 0x8000, 6);
    EXPECT_STREQ(kel_hal_print_text(), "WRITE 0x8000 <= 0x6\n");
    EXPECT_EQ(bus_->peek(0x8000), 6u);
}

// Pairs a timeout with the number of polls it allows, which is the timeout divided by 10 and
// rounded down.
struct WaitCase {
    uint32_t timeout_us;
    size_t polls;  // reads before the diagnostic one
};

class HalWaitTimeout : public HalReg, public ::testing::WithParamInterface<WaitCase> {};

// The register holds 1, and 1 & 3 is not 2, so the wait runs out. With 25 us there are 25 / 10 = 2
// polls, each followed by a 10 us stall, then one more read for the report: 3 reads and 20 us on
// the clock.
TEST_P(HalWaitTimeout, PollsTimeoutOverTenTimesThenReadsOnceMore)
{
    const WaitCase& c = GetParam();
    bus_->poke(0x7000, 0x1);
    bus_->set_logging(true);
    plat::record_stalls(true);
    int64_t t0 = plat::now_us();
    EXPECT_EQ(kel_hal_wait(kh_, 0x7000, 0x3, 0x2, c.timeout_us), 0u);
    EXPECT_EQ(reads_of(0x7000), c.polls + 1);
    std::vector<ULONG> stalls = plat::stalls();
    EXPECT_EQ(stalls, std::vector<ULONG>(c.polls, 10));
    EXPECT_EQ(plat::now_us() - t0, (int64_t)(10 * c.polls));
}

// Timeouts below 10 us allow no poll at all, so such a wait fails even if the register already
// holds the value.
INSTANTIATE_TEST_SUITE_P(Table, HalWaitTimeout,
                         ::testing::Values(WaitCase{0, 0}, WaitCase{5, 0}, WaitCase{9, 0}, WaitCase{10, 1},
                                           WaitCase{25, 2}, WaitCase{100, 10}));

// Polls happen at 0, 10, 20, 30 and 40 us. The bit appears at 35 us, so the fifth read is the
// first to see it and the wait ends there, long before its 1000 us.
TEST_F(HalReg, WaitSeesValueThatSettlesDuringThePoll)
{
    int64_t start = plat::now_us();
    // Bit 1 of the register comes up 35 us after the wait begins.
    bus_->on_read(0x7000, [start](uint32_t, uint32_t) -> uint32_t { return plat::now_us() - start >= 35 ? 2 : 0; });
    bus_->set_logging(true);
    EXPECT_EQ(kel_hal_wait(kh_, 0x7000, 0x2, 0x2, 1000), 1u);
    EXPECT_EQ(reads_of(0x7000), 5u);  // at 0, 10, 20, 30 and 40 us
}

// The value that marks a dead chip gets no special treatment here: if the caller waits for exactly
// that value, it counts as a match.
TEST_F(HalReg, WaitMatchesDeadChipValueWithFullMask)
{
    bus_->poke(0x7000, KH_REG_DEAD);
    EXPECT_EQ(kel_hal_wait(kh_, 0x7000, 0xFFFFFFFF, 0xDEADBEEF, 100), 1u);
}

// The message shows the register unmasked next to the mask and the wanted value: 0x11 & 0xF0 is
// 0x10, which is not 0x20. It is captured only because the category and the output callback are
// set first.
TEST_F(HalReg, WaitTimeoutIsReportedInCategoryOne)
{
    kdl_print_mask_set_bit(kh_->kh_print_module.mask, KH_DBG_PHY_IO, true);
    kh_->kh_print_module.output = kel_hal_print_cb;
    bus_->poke(0x7000, 0x11);
    EXPECT_EQ(kel_hal_wait(kh_, 0x7000, 0xF0, 0x20, 25), 0u);
    EXPECT_STREQ(kel_hal_print_text(),
                 "kel_hal_wait: timeout (25 us) on reg 0x7000: 0x00000011 & 0x000000f0 != 0x00000020\n");
}

/* Serialised register mode with a real interrupt connected to the adapter. */
class HalRegSerialised : public HalReg {
protected:
    // The device is registered before the interrupt is connected, and the resulting handle is then
    // given to the fake that the register code asks. The bus hooks note the IRQL of each access,
    // which is how the tests tell a serialised access from a direct one.
    void SetUp() override
    {
        HalReg::SetUp();
        plat::register_adapter_device(&adapter_token_, &pci_, kLine);
        ASSERT_EQ(kel_test::connect_interrupt(&adapter_token_, this, isr, nullptr, &intr_), NDIS_STATUS_SUCCESS);
        kh_->kh_config.kel_hal_serialize_reg_mode = 1;
        kel_fake::set_interrupt_handle(intr_);
        bus_->on_read(kReg, [this](uint32_t, uint32_t stored) {
            read_levels_.push_back(KeGetCurrentIrql());
            return stored;
        });
        // The hook stores the value itself with poke, so that later reads and peek see what was
        // written.
        bus_->on_write(kReg, [this](uint32_t off, uint32_t value) {
            write_levels_.push_back(KeGetCurrentIrql());
            bus_->poke(off, value);
        });
    }
    // The interrupt goes first, while the device and the HAL handle still exist, since its routine
    // reads through kh_.
    void TearDown() override
    {
        NdisMDeregisterInterruptEx(intr_);
        plat::unregister_adapter_device(&adapter_token_);
        HalReg::TearDown();
    }

    // Reads a register through the HAL from inside the interrupt. It returns TRUE to claim the
    // interrupt and clears queue_dpc because no deferred work is wanted.
    static BOOLEAN isr(NDIS_HANDLE ctx, PBOOLEAN queue_dpc, PULONG)
    {
        HalRegSerialised* self = static_cast<HalRegSerialised*>(ctx);
        self->isr_value_ = kel_hal_reg_read(self->kh_, kReg, "isr", 1);
        *queue_dpc = FALSE;
        return TRUE;
    }

    static constexpr uint32_t kReg = 0x0024;
    static constexpr int kLine = 3;
    sim::PciConfig pci_{0x30};
    NDIS_HANDLE intr_ = nullptr;
    std::vector<KIRQL> read_levels_, write_levels_;
    uint32_t isr_value_ = 0;
};

// Both starting levels must end in accesses at KEL_SIM_DIRQL. The second read finds 0x78, so the
// serialised write before it really reached the register.
TEST_F(HalRegSerialised, AccessAtPassiveAndDispatchRunsUnderTheInterrupt)
{
    bus_->poke(kReg, 0x77);
    EXPECT_EQ(kel_hal_reg_read(kh_, kReg, "t", 1), 0x77u);
    kel_hal_reg_write(kh_, kReg, 0x78);
    EXPECT_EQ(kel_fake::last_interrupt_adapter(), osdev_.Adapter);

    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(kel_hal_reg_read(kh_, kReg, "t", 2), 0x78u);
    kel_hal_reg_write(kh_, kReg, 0x79);
    KeLowerIrql(old);

    EXPECT_EQ(read_levels_, (std::vector<KIRQL>{KEL_SIM_DIRQL, KEL_SIM_DIRQL}));
    EXPECT_EQ(write_levels_, (std::vector<KIRQL>{KEL_SIM_DIRQL, KEL_SIM_DIRQL}));
    EXPECT_EQ(bus_->peek(kReg), 0x79u);
}

// Above DISPATCH_LEVEL the access runs at the caller's own level: the hooks record DISPATCH_LEVEL
// + 1 and not the interrupt's level.
TEST_F(HalRegSerialised, AccessAboveDispatchGoesDirect)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL + 1, &old);
    kel_hal_reg_read(kh_, kReg, "t", 1);
    kel_hal_reg_write(kh_, kReg, 1);
    KeLowerIrql(old);
    EXPECT_EQ(read_levels_, (std::vector<KIRQL>{DISPATCH_LEVEL + 1}));
    EXPECT_EQ(write_levels_, (std::vector<KIRQL>{DISPATCH_LEVEL + 1}));
}

// The routine already runs with the interrupt's lock held, and a spin lock cannot be taken twice
// by its holder, so trying to serialise here would hang. A single recorded read with the right
// value shows the direct path.
TEST_F(HalRegSerialised, InterruptRoutineReadsDirectlyWithoutRetakingItsLock)
{
    bus_->poke(kReg, 0x5A);
    plat::raise_interrupt(kLine);
    plat::pump();
    EXPECT_EQ(plat::interrupts_delivered(kLine), 1u);
    EXPECT_EQ(isr_value_, 0x5Au);
    EXPECT_EQ(read_levels_, (std::vector<KIRQL>{KEL_SIM_DIRQL}));
}

// Without an interrupt handle the access must still happen, at the caller's level. The two queries
// show that the handle is asked for on each access and not remembered from the first.
TEST_F(HalRegSerialised, NoInterruptRegisteredYetGoesDirect)
{
    kel_fake::set_interrupt_handle(nullptr);
    kel_hal_reg_read(kh_, kReg, "t", 1);
    kel_hal_reg_write(kh_, kReg, 1);
    EXPECT_EQ(read_levels_, (std::vector<KIRQL>{PASSIVE_LEVEL}));
    EXPECT_EQ(write_levels_, (std::vector<KIRQL>{PASSIVE_LEVEL}));
    EXPECT_EQ(kel_fake::interrupt_handle_queries(), 2u);
}

// Serialising needs the mode to be exactly 1; a mode of 2 behaves like 0. Each mode adds one read,
// hence two recorded levels.
TEST_F(HalRegSerialised, ModeOtherThanOneNeverAsksForTheInterrupt)
{
    for (uint32_t mode : {0u, 2u}) {
        kh_->kh_config.kel_hal_serialize_reg_mode = mode;
        kel_hal_reg_read(kh_, kReg, "t", 1);
        kel_hal_reg_write(kh_, kReg, 1);
    }
    EXPECT_EQ(kel_fake::interrupt_handle_queries(), 0u);
    EXPECT_EQ(read_levels_, (std::vector<KIRQL>{PASSIVE_LEVEL, PASSIVE_LEVEL}));
}

// The adapter is found through the OS device record, so without one the access goes direct and the
// interrupt is not asked for, although the mode is still 1.
TEST_F(HalRegSerialised, NoOsDeviceRecordGoesDirect)
{
    kh_->kh_osdev = nullptr;
    kel_hal_reg_read(kh_, kReg, "t", 1);
    EXPECT_EQ(kel_fake::interrupt_handle_queries(), 0u);
    EXPECT_EQ(read_levels_, (std::vector<KIRQL>{PASSIVE_LEVEL}));
}

// Compares at two levels, so a function that returned a fixed number would fail. The level is
// lowered again before the test ends.
TEST_F(HalReg, CurrentIrqlIsTheProcessorsLevel)
{
    EXPECT_EQ(get_current_irql(), (uint32_t)PASSIVE_LEVEL);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(get_current_irql(), (uint32_t)DISPATCH_LEVEL);
    KeLowerIrql(old);
}

}  // namespace
