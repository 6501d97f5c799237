// The simulated register bus as the driver reaches it through the platform's
// register access calls.
#include "platform/kernel_api.h"
#include "sim/chip/pci_config.h"
#include "sim/chip/register_bus.h"
#include "tests/support/platform_fixture.h"

namespace {

// Drives the simulated register bus through the platform's register access calls, and the PCI
// configuration space by direct calls. Each bus test gets its own bus of 0x70000 bytes, and reg()
// turns an offset into the address those calls take. Values go in or come out by peek and poke
// where a test needs the stored word itself, apart from a hooked access.
class RegisterBusTest : public kel_test::PlatformTest {
protected:
    // The offset counts bytes, hence the char pointer: added to a ULONG pointer, 0x10 would land
    // at 0x40.
    volatile ULONG* reg(uint32_t off) { return (volatile ULONG*)((volatile char*)bus.base() + off); }
    sim::RegisterBus bus{0x70000};
};

TEST_F(RegisterBusTest, RegisterReadsBackTheLastWrite)
{
    WRITE_REGISTER_ULONG(reg(0x8000), 0x12345678);
    // The last aligned word of the space: 0x70000 - 4.
    WRITE_REGISTER_ULONG(reg(0x6FFFC), 0xCAFEF00D);
    EXPECT_EQ(0x12345678u, READ_REGISTER_ULONG(reg(0x8000)));
    EXPECT_EQ(0xCAFEF00Du, READ_REGISTER_ULONG(reg(0x6FFFC)));
    EXPECT_EQ(0u, READ_REGISTER_ULONG(reg(0x8004)));
    // A byte write changes its own lane only: offset 1 is bits 8-15, so 0x56 becomes 0xAB and the
    // other three bytes stay.
    WRITE_REGISTER_UCHAR((volatile UCHAR*)reg(0x8001), 0xAB);
    EXPECT_EQ(0x1234AB78u, bus.peek(0x8000));
}

TEST_F(RegisterBusTest, ReadHookSuppliesTheValue)
{
    int reads = 0;
    bus.on_read(0x4020, [&](uint32_t, uint32_t stored) {
        reads++;
        return stored | 0x80000000;
    });
    bus.poke(0x4020, 0x5);
    EXPECT_EQ(0x80000005u, READ_REGISTER_ULONG(reg(0x4020)));
    EXPECT_EQ(1, reads);
}

TEST_F(RegisterBusTest, WriteHookDecidesWhatIsStored)
{
    // A write-one-to-clear status register.
    bus.poke(0x80, 0xF0);
    // The hook has to store the result itself; here 0xF0 & ~0x30 leaves 0xC0.
    bus.on_write(0x80, [&](uint32_t off, uint32_t v) { bus.poke(off, bus.peek(off) & ~v); });
    WRITE_REGISTER_ULONG(reg(0x80), 0x30);
    EXPECT_EQ(0xC0u, READ_REGISTER_ULONG(reg(0x80)));
}

TEST_F(RegisterBusTest, AccessLogKeepsOrderValuesAndTime)
{
    bus.set_logging(true);
    WRITE_REGISTER_ULONG(reg(0x10), 1);
    KeStallExecutionProcessor(5);
    WRITE_REGISTER_ULONG(reg(0x14), 2);
    (void)READ_REGISTER_ULONG(reg(0x10));
    WRITE_REGISTER_ULONG(reg(0x10), 3);
    const auto& log = bus.log();
    ASSERT_EQ(4u, log.size());
    EXPECT_TRUE(log[0].write);
    EXPECT_EQ(0x10u, log[0].offset);
    // The 5 microsecond stall is 50 units of 100 ns, so the accesses themselves must add no time.
    EXPECT_EQ(50, log[1].time_100ns - log[0].time_100ns);
    EXPECT_FALSE(log[2].write);
    EXPECT_EQ(1u, log[2].value);
    EXPECT_EQ((std::vector<uint32_t>{1, 3}), bus.writes_to(0x10));
    EXPECT_EQ(1u, bus.unmodelled().count(0x14));
}

TEST_F(RegisterBusTest, AccessOutsideTheSpaceIsReported)
{
    expect_reports(true);
    // The first offset past the end, which reads as all ones.
    EXPECT_EQ(0xFFFFFFFFu, READ_REGISTER_ULONG(reg(0x70000)));
    EXPECT_TRUE(reported("outside"));
}

TEST(PciConfigTest, ConfigSpaceCarriesTheProjectVendorId)
{
    sim::PciConfig pci(0x30, 0x4B45, 0x1234, 2);
    EXPECT_EQ(0x4B45, pci.vendor_id());
    EXPECT_EQ(0x30, pci.device_id());
    EXPECT_EQ(0x1234, pci.read16(sim::PciConfig::kSubsystemId));
    // The vendor id fills the low half of the first dword, the device id the high half.
    EXPECT_EQ(0x00304B45u, pci.read32(0));
    pci.write16(0x70, 0xBEEF);
    uint8_t buf[4];
    EXPECT_EQ(4u, pci.read(0x70, buf, 4));
    EXPECT_EQ(0xEF, buf[0]);
    // The space is 4096 bytes, so only 4094 and 4095 remain: a short count, not a failure.
    EXPECT_EQ(2u, pci.read(4094, buf, 4)) << "reads stop at the end of the space";
}

// A request of no bytes may carry no buffer: it moves nothing and leaves the
// space as it was (the bus driver passes such requests straight through).
TEST(PciConfigTest, ZeroLengthRequestsWithoutABufferMoveNothing)
{
    sim::PciConfig pci(0x30);
    const uint32_t before = pci.read32(0);
    for (uint32_t offset : {0u, 0x44u, 4095u}) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(0u, pci.read(offset, nullptr, 0));
        EXPECT_EQ(0u, pci.write(offset, nullptr, 0));
        EXPECT_EQ(0u, pci.config_read(offset, nullptr, 0));
        EXPECT_EQ(0u, pci.config_write(offset, nullptr, 0));
    }
    EXPECT_EQ(before, pci.read32(0));
}

}  // namespace
