// The PCI probe and configuration at initialise: the header read, the device
// id check, the command register and its bus-master check, the cache line,
// and the bridge fix-ups of the legacy configuration scan.
#include <memory>

#include "ndis/mp_registry.h"
#include "sim/chip/pci_bus.h"
#include "tests/ndis/ndis_fixture.h"

namespace ndis_test {
namespace {

// Prepares a simulated PCI configuration space, lets the miniport initialise against it and checks
// the status, the error log and the bytes written back. The tests follow the probe from the header
// read and id check through the command register and cache line to the bridge scan. Configuration
// and registry values have to be in place before initialise(), because the code under test runs
// inside that call.
class PciTest : public MiniportTest {
protected:
    // Returns the host's status instead of asserting success, since a refused device is the
    // expected result of several tests.
    NDIS_STATUS initialise()
    {
        EXPECT_EQ(STATUS_SUCCESS, load());
        add();
        return host_->initialize(adapter_);
    }
};

TEST_F(PciTest, AShortHeaderReadIsNotFoundWithValue65)
{
    // The standard PCI header is 64 bytes long, so a read that yields 63 is one byte short.
    pci_.short_read_at(0, 63);
    EXPECT_EQ(NDIS_STATUS_ADAPTER_NOT_FOUND, initialise());
    EXPECT_EQ(std::vector<std::string>{entry(0xC000138B, {0x65})}, log_of(adapter_));
    EXPECT_TRUE(pci_.writes_at(0x04).empty()) << "nothing programmed";
}

TEST_F(PciTest, AnUnlistedDeviceIsNotFoundWithValue67)
{
    pci_.write16(0x02, 0x0011);
    EXPECT_EQ(NDIS_STATUS_ADAPTER_NOT_FOUND, initialise());
    EXPECT_EQ(std::vector<std::string>{entry(0xC000138B, {0x67})}, log_of(adapter_));
    EXPECT_EQ(0u, dev().attaches);
}

TEST_F(PciTest, AnotherVendorIsNotFound)
{
    // Only the vendor id is changed, and the log value is the same 0x67 as for an unlisted device.
    pci_.write16(0x00, 0x168C);
    EXPECT_EQ(NDIS_STATUS_ADAPTER_NOT_FOUND, initialise());
    EXPECT_EQ(std::vector<std::string>{entry(0xC000138B, {0x67})}, log_of(adapter_));
}

TEST_F(PciTest, CommandDropsWriteInvalidateAndAddsTheRequiredAndRegistryBits)
{
    pci_.write16(0x04, 0x0012);              // memory decoding and write-and-invalidate
    mp().set_u16(4, MP_G4_COMMAND_BITS, 0x0400);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, initialise());
    auto w = pci_.writes_at(0x04);
    ASSERT_EQ(1u, w.size());
    ASSERT_EQ(2u, w[0].bytes.size());
    // The start value 0x0012 loses 0x0010 and becomes 0x0002; the registry adds 0x0400, giving
    // 0x0402. The remaining 0x0344 are bits that the driver requires, among them bus mastering
    // (0x0004). The low byte comes first, and the register is written once, as two bytes.
    EXPECT_EQ(0x0746, w[0].bytes[0] | w[0].bytes[1] << 8);
    EXPECT_EQ(0x0746, pci_.read16(0x04));
    EXPECT_EQ(0x80, pci_.read8(0x0D)) << "latency timer";
}

struct BusMasterCase {
    const char* desc;
    // Bit 0x0004 is bus mastering: 0x0006 has it already and 0x0002 does not.
    uint16_t command;        // before initialise
    int write_bytes;         // the command write moves at most this many bytes (-1 all)
    bool sticks;
    NDIS_STATUS status;
    std::vector<std::string> log;
};

class BusMaster : public PciTest, public ::testing::WithParamInterface<BusMasterCase> {};

// A device that is already mastering comes up even if the command write fails or the bit does not
// stick. For the others the log tells the failures apart: 0x66 for a short write, 0x68 for a bit
// that does not hold.
TEST_P(BusMaster, OnlyADeviceNotYetMasteringIsChecked)
{
    const BusMasterCase& c = GetParam();
    pci_.write16(0x04, c.command);
    pci_.short_write_at(0x04, c.write_bytes);
    pci_.set_bus_master_sticks(c.sticks);
    EXPECT_EQ(c.status, initialise());
    EXPECT_EQ(c.log, log_of(adapter_));
    EXPECT_EQ(c.status == NDIS_STATUS_SUCCESS ? 1u : 0u, dev().attaches);
}

const BusMasterCase kBusMasterCases[] = {
    {"already mastering survives a failed write", 0x0006, 0, true, NDIS_STATUS_SUCCESS, {}},
    {"already mastering survives a bit that does not stick", 0x0006, -1, false, NDIS_STATUS_SUCCESS, {}},
    {"a short write", 0x0002, 1, true, NDIS_STATUS_ADAPTER_NOT_FOUND, {entry(0xC000138B, {0x66})}},
    {"a bit that does not stick", 0x0002, -1, false, NDIS_STATUS_ADAPTER_NOT_FOUND, {entry(0x80001396, {0x68})}},
    {"a bit that sticks", 0x0002, -1, true, NDIS_STATUS_SUCCESS, {}},
};
INSTANTIATE_TEST_SUITE_P(Table, BusMaster, ::testing::ValuesIn(kBusMasterCases));

struct CacheLineCase {
    const char* desc;
    uint8_t before;
    uint16_t registry;
    uint8_t after;
};

class CacheLine : public PciTest, public ::testing::WithParamInterface<CacheLineCase> {};

TEST_P(CacheLine, AZeroCacheLineIsSet)
{
    const CacheLineCase& c = GetParam();
    pci_.write8(0x0C, c.before);
    mp().set_u16(4, MP_G4_CACHE_LINE, c.registry);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, initialise());
    EXPECT_EQ(c.after, pci_.read8(0x0C));
    // Counts the driver's writes and not the write8() above, so a cache line that was already set
    // must show none.
    EXPECT_EQ(c.before ? 0u : 1u, pci_.writes_at(0x0C).size());
}

const CacheLineCase kCacheLineCases[] = {
    {"zero becomes one", 0, 0, 1},
    {"zero takes the registry's low byte", 0, 0x0110, 0x10},
    {"a set one is kept", 0x20, 0x0008, 0x20},
};
INSTANTIATE_TEST_SUITE_P(Table, CacheLine, ::testing::ValuesIn(kCacheLineCases));

/* ---- bridges ------------------------------------------------------------------------------ */

struct BridgeCase {
    const char* desc;
    uint16_t vendor;
    uint16_t device;
    uint32_t bus;
    uint32_t reg;               // the bridge register that loses bit 3; 0 none
    bool adapter_40_zeroed;
};

class Bridges : public PciTest, public ::testing::WithParamInterface<BridgeCase> {};

TEST_P(Bridges, TheScanFixesTheBridgesItFinds)
{
    const BridgeCase& c = GetParam();
    sim::PciBus bus;
    sim::PciConfig bridge(c.device);
    bridge.write16(0x00, c.vendor);
    // All ones in the low byte make a cleared bit 3 visible: 0xFF becomes 0xF7. Both registers
    // start this way, so a change to the wrong one would show as well.
    bridge.write32(0x94, 0xFF);
    bridge.write32(0xD4, 0xFF);
    bus.place(c.bus, 5, 1, &bridge);
    mp().set_u8(4, MP_G4_BRIDGE_SCAN, 1);
    // Gives the adapter's register 0x40 a value other than zero; only the 0x1524:0x1410 bridge
    // makes the driver zero it.
    mp().set_u16(4, MP_G4_CONFIG_0x40, 0x80);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, initialise());
    EXPECT_EQ(c.reg == 0x94 ? 0xF7u : 0xFFu, bridge.read32(0x94));
    EXPECT_EQ(c.reg == 0xD4 ? 0xF7u : 0xFFu, bridge.read32(0xD4));
    EXPECT_EQ(c.adapter_40_zeroed ? 0 : 0x80, pci_.read16(0x40));
    // 3 buses of 32 devices with 8 functions each make 768 reads. A bridge whose register is fixed
    // costs one more, because the old value is read before bit 3 is cleared, and that read is
    // subtracted here.
    EXPECT_EQ(768u, bus.data_reads() - (c.reg ? 1u : 0u)) << "every function of buses 0 to 2 once";
}

const BridgeCase kBridgeCases[] = {
    {"0x1217:0x6832", 0x1217, 0x6832, 0, 0x94, false},
    {"0x1217:0x6872 on bus 2", 0x1217, 0x6872, 2, 0xD4, false},
    {"0x1524:0x1410", 0x1524, 0x1410, 1, 0, true},
    {"another bridge", 0x1217, 0x1234, 0, 0, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Bridges, ::testing::ValuesIn(kBridgeCases));

// Uses a bridge that the scan would change, the first row of the table above, so an untouched 0xFF
// and zero data reads show that the scan did not run.
TEST_F(PciTest, WithoutTheSwitchNoBridgeIsLookedAt)
{
    sim::PciBus bus;
    sim::PciConfig bridge(0x6832);
    bridge.write16(0x00, 0x1217);
    bridge.write32(0x94, 0xFF);
    bus.place(0, 5, 1, &bridge);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, initialise());
    EXPECT_EQ(0u, bus.data_reads());
    EXPECT_EQ(0xFFu, bridge.read32(0x94));
}

}  // namespace
}  // namespace ndis_test
