// The test tool's requests: open and close, the version and resource
// queries, configuration and port access, interrupt-event capture, and the
// reply's framing for every buffer size.
#include "tests/radiotest/radiotest_fixture.h"

namespace radiotest_test {
namespace {

// Base of the request tests and of the table-driven suites below: it brings up one WLAN function,
// opens it and can make it interrupt with a chosen cause.
class Requests : public RadioTest {
protected:
    // Keeps the function in f_ for tests that later send it PnP requests or count its
    // configuration accesses. A failed open is reported but still returns null.
    host::WdmHost::Handle* up_and_open()
    {
        f_ = bring_up_wlan();
        host::WdmHost::Handle* h = open();
        EXPECT_NE(nullptr, h);
        return h;
    }
    // The WLAN function interrupts with these causes (the 0x4008 test).
    void interrupt(uint32_t cause, uint32_t status_base = 0x5000)
    {
        // Revision 100 is one that takes the 0x4008 test, and the 1 poked there makes the
        // interrupt count as pending.
        wlan_regs_->poke(0x4020, 100);
        wlan_regs_->poke(0x4008, 1);
        wlan_regs_->poke(0xC0, cause);
        // Five status words follow the cause register, numbered upward so a test can tell them
        // apart: a base of 0x7000 gives 0x7000 to 0x7004.
        for (uint32_t i = 0; i < 5; i++)
            wlan_regs_->poke(0xC4 + 4 * i, status_base + i);
        plat::raise_interrupt(kWlanLine);
        plat::pump();
    }
    host::PciFunction* f_ = nullptr;
};

TEST_F(Requests, OpenNeedsTheMakersVendorId)
{
    // Changed before the function is brought up, so the driver never sees the expected id.
    wlan_pci_->write16(0, 0x168C);
    bring_up_wlan();
    // Starts as success, so the refusal checked below must have been written by the open.
    NTSTATUS s = 0;
    EXPECT_EQ(nullptr, open(TARV_INTERFACE_GUID_WLAN, 0, &s));
    EXPECT_EQ((NTSTATUS)0x80000010, s);
    EXPECT_EQ(0u, g_TarvSlots[0]->open);
    EXPECT_EQ(0u, plat::user_mappings());
}

TEST_F(Requests, ASecondOpenIsRefusedWhileTheToolHoldsTheDevice)
{
    up_and_open();
    NTSTATUS s = 0;
    EXPECT_EQ(nullptr, open(TARV_INTERFACE_GUID_WLAN, 0, &s));
    EXPECT_EQ((NTSTATUS)0x80000011, s);
    // The refused open must neither add mappings of its own nor take away those of the holder.
    EXPECT_EQ(2u, plat::user_mappings()) << "the first open's mappings only";
}

TEST_F(Requests, OnlyTheSystemAndAdministratorsOpen)
{
    host::PciFunction* f = bring_up_wlan();
    // The driver reads the vendor id from configuration space during an open, so an unchanged
    // count shows that the request did not get that far.
    const unsigned reads = f->config_reads();
    NTSTATUS s = 0;
    // Goes to the WDM host directly because the fixture's open helper passes true for the
    // administrator flag.
    EXPECT_EQ(nullptr, wdm_->open(TARV_INTERFACE_GUID_WLAN, 0, false, &s));
    EXPECT_EQ(STATUS_ACCESS_DENIED, s);
    EXPECT_EQ(0u, g_TarvSlots[0]->open);
    EXPECT_EQ(reads, f->config_reads()) << "the driver never saw the open";
    EXPECT_NE(nullptr, open()) << "an administrator opens";
}

TEST_F(Requests, OpenMapsAndRewritesTheConfigurationFromTheSlot)
{
    bring_up_wlan();
    // Drops the writes recorded during start, so that only those made by the open are counted.
    wlan_pci_->clear_writes();
    ASSERT_NE(nullptr, open());
    tarv_slot* slot = g_TarvSlots[0];
    EXPECT_EQ(1u, slot->open);
    EXPECT_EQ(1u, slot->ranges[0].user_mapped);
    EXPECT_EQ(2u, plat::user_mappings()) << "the range and the buffer";
    // Offset 0x10 is the first base address register and must be given the range's physical
    // address again.
    auto bar = wlan_pci_->writes_at(0x10);
    ASSERT_EQ(1u, bar.size());
    EXPECT_EQ(words({(uint32_t)kWlanBase}), bar[0].bytes);
    auto line = wlan_pci_->writes_at(0x3C);
    ASSERT_EQ(1u, line.size());
    // The interrupt line byte receives the level the driver was assigned, not kWlanLine, and as a
    // single byte, so the neighbouring fields are left alone.
    EXPECT_EQ(std::vector<uint8_t>{KEL_SIM_DIRQL}, line[0].bytes);
    // The two writes checked above are the whole rewrite; a further write anywhere would raise
    // this count.
    EXPECT_EQ(2u, wlan_pci_->writes().size());
}

TEST_F(Requests, AFailedMappingFailsTheOpenAndUndoesTheOthers)
{
    bring_up_wlan();
    // An open makes two mappings, one for the range and one for the buffer. Failing the second
    // leaves one already made, which the error path has to undo.
    plat::fail_nth_user_mapping(2);
    NTSTATUS s = 0;
    EXPECT_EQ(nullptr, open(TARV_INTERFACE_GUID_WLAN, 0, &s));
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, s);
    EXPECT_EQ(0u, plat::user_mappings());
    EXPECT_EQ(0u, g_TarvSlots[0]->open);
    // Shows that the failed attempt left the slot in a state from which it can be opened.
    EXPECT_NE(nullptr, open()) << "and a later open succeeds";
}

// One request size and its expected completion. The in and out fields are byte counts, and
// information is the number of reply bytes reported, header included.
struct FramingCase {
    const char* desc;
    ULONG code;
    ULONG in;
    ULONG out;
    NTSTATUS status;
    uint32_t result;       // 0xFFFFFFFF: no reply written
    ULONG information;
};

class Framing : public Requests, public ::testing::WithParamInterface<FramingCase> {};

// The input is all zeros, so a case differs from the next only by its code and its sizes. A
// refusal carried in the reply is told apart from a request failed by its status.
TEST_P(Framing, ChecksBothBufferSizesBeforeReading)
{
    const FramingCase& c = GetParam();
    host::WdmHost::Handle* h = up_and_open();
    host::IoReply r = ioctl(h, c.code, std::vector<uint8_t>(c.in, 0), c.out);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.information, r.information);
    if (c.result != 0xFFFFFFFF) {
        EXPECT_EQ(c.result, result(r));
        // The reported byte count covers the 8-byte header and the header's length word does not:
        // 16 bytes for the version mean a data length of 8.
        EXPECT_EQ(c.information - 8, r.word(1)) << "data length";
    } else if (c.out >= 4) {
        EXPECT_EQ(0xEEEEEEEEu, r.word(0)) << "nothing written";
    }
}

// A wrong size still completes with STATUS_SUCCESS and reports result 1 in a bare 8-byte header.
// The status itself fails only when the output cannot hold that header, as with 7 bytes, or when
// the code is not served. The resource reply is 136 bytes, the header plus 128 of data.
const FramingCase kFramingCases[] = {
    {"version", TARV_IOCTL_VERSION, 0, 1032, STATUS_SUCCESS, 0, 16},
    {"version, output one short", TARV_IOCTL_VERSION, 0, 1031, STATUS_SUCCESS, 1, 8},
    {"version with input", TARV_IOCTL_VERSION, 4, 1032, STATUS_SUCCESS, 1, 8},
    {"resources", TARV_IOCTL_RESOURCES, 8, 4096, STATUS_SUCCESS, 0, 136},
    {"resources, input short", TARV_IOCTL_RESOURCES, 7, 1032, STATUS_SUCCESS, 1, 8},
    {"resources, input long", TARV_IOCTL_RESOURCES, 9, 1032, STATUS_SUCCESS, 1, 8},
    {"access, input short", TARV_IOCTL_ACCESS, 12, 1032, STATUS_SUCCESS, 1, 8},
    {"access, output short", TARV_IOCTL_ACCESS, 16, 100, STATUS_SUCCESS, 1, 8},
    {"event, input short", TARV_IOCTL_EVENT, 71, 1032, STATUS_SUCCESS, 1, 8},
    {"event, no input", TARV_IOCTL_EVENT, 0, 1032, STATUS_SUCCESS, 1, 8},
    {"no room for the header", TARV_IOCTL_VERSION, 0, 7, STATUS_BUFFER_TOO_SMALL, 0xFFFFFFFF, 0},
    {"no output buffer", TARV_IOCTL_ACCESS, 16, 0, STATUS_BUFFER_TOO_SMALL, 0xFFFFFFFF, 0},
    {"another code", 0x222015, 0, 1032, STATUS_INVALID_DEVICE_REQUEST, 0xFFFFFFFF, 0},
    {"another method", 0x222004, 0, 1032, STATUS_INVALID_DEVICE_REQUEST, 0xFFFFFFFF, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Framing, ::testing::ValuesIn(kFramingCases));

TEST_F(Requests, TheVersionIsOneFive)
{
    host::WdmHost::Handle* h = up_and_open();
    host::IoReply r = ioctl(h, TARV_IOCTL_VERSION, {});
    EXPECT_EQ(0u, result(r));
    EXPECT_EQ(1u, data(r, 0));
    EXPECT_EQ(5u, data(r, 1));
    // The data is two words long, so the third must still hold the host's fill pattern.
    EXPECT_EQ(0xEEEEEEEEu, data(r, 2)) << "nothing past the data";
}

TEST_F(Requests, AFailedOutputMappingCompletesWithAnError)
{
    host::WdmHost::Handle* h = up_and_open();
    // Set after the open, so the first mapping to fail is the one for this request's output
    // buffer. Without it there is nowhere to write a result code, and the status has to carry the
    // error.
    plat::fail_nth_mdl_mapping(1);
    host::IoReply r = ioctl(h, TARV_IOCTL_VERSION, {});
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, r.status);
    EXPECT_EQ(0u, r.information);
}

TEST_F(Requests, TheResourceReportTellsWhereTheToolFindsTheChip)
{
    // Poked in advance so that the value can be found again through the address reported to the
    // tool.
    wlan_regs_->poke(0x4020, 0x000A01C8);
    host::WdmHost::Handle* h = up_and_open();
    host::IoReply r = ioctl(h, TARV_IOCTL_RESOURCES, words({0, 0}));
    ASSERT_EQ(0u, result(r));
    ASSERT_EQ(128u, r.word(1));
    tarv_slot* slot = g_TarvSlots[0];
    // The TARV_REPORT offsets count bytes from the start of the data, and data() takes a word
    // index.
    auto at = [&](ULONG offset) { return data(r, offset / 4); };
    EXPECT_EQ((uint32_t)slot->contig_physical, at(TARV_REPORT_CONTIG_PHYS));
    EXPECT_EQ(KEL_SIM_DIRQL, at(TARV_REPORT_IRQ_LEVEL));
    EXPECT_EQ(0x200000u, at(TARV_REPORT_CONTIG_SIZE));
    EXPECT_EQ((uint32_t)kWlanBase, at(TARV_REPORT_RANGE_PHYS));
    EXPECT_EQ(kWlanLength, at(TARV_REPORT_RANGE_LENGTH));
    EXPECT_EQ(1u, at(TARV_REPORT_RANGE_COUNT));
    EXPECT_EQ(TARV_RANGE_MEMORY, at(TARV_REPORT_RANGE_KIND));
    // The second entry of each range array is in the list because this function has one range; the
    // driver leaves unused entries alone rather than clearing them.
    for (ULONG unlisted : {0u, 4u, 20u, TARV_REPORT_RANGE_PHYS + 4, TARV_REPORT_RANGE_USER + 4, TARV_REPORT_RANGE_KIND + 4})
        EXPECT_EQ(0xEEEEEEEEu, at(unlisted)) << "offset " << unlisted << " is not written";
    // The tool's own view: the chip's register, and the buffer the driver sees.
    EXPECT_EQ(0x000A01C8u, plat::user_read32(at(TARV_REPORT_RANGE_USER) + 0x4020));
    // Written through the user address and read through the kernel address, which proves that both
    // lead to the same memory.
    plat::user_write32(at(TARV_REPORT_CONTIG_USER) + 0x1000, 0xFEEDF00D);
    EXPECT_EQ(0xFEEDF00Du, *(uint32_t*)((uint8_t*)slot->contig_kernel + 0x1000));
}

TEST_F(Requests, TheReportListsEachRangeAtItsOwnOffsets)
{
    // Loads by itself because bring_up_wlan would start the function with the standard single
    // range.
    ASSERT_EQ(STATUS_SUCCESS, load());
    host::PciFunctionSpec spec = wlan_spec();
    spec.ranges.push_back(host::PciRange{false, kWlanBase + 0x100000u, 0x2000, bus(0x2000), nullptr});
    bring_up(spec);
    host::WdmHost::Handle* h = open();
    ASSERT_NE(nullptr, h);
    host::IoReply r = ioctl(h, TARV_IOCTL_RESOURCES, words({0, 0}));
    ASSERT_EQ(0u, result(r));
    auto at = [&](ULONG offset) { return data(r, offset / 4); };
    EXPECT_EQ(2u, at(TARV_REPORT_RANGE_COUNT));
    // Each property is an array of 4-byte entries indexed by range, so the second range is found 4
    // bytes on.
    EXPECT_EQ((uint32_t)kWlanBase + 0x100000u, at(TARV_REPORT_RANGE_PHYS + 4));
    EXPECT_EQ(0x2000u, at(TARV_REPORT_RANGE_LENGTH + 4));
    EXPECT_EQ(TARV_RANGE_MEMORY, at(TARV_REPORT_RANGE_KIND + 4));
    EXPECT_EQ((uint32_t)(ULONG_PTR)g_TarvSlots[0]->ranges[1].user, at(TARV_REPORT_RANGE_USER + 4));
    // Two ranges sharing a user address would mean one mapping had been reported twice.
    EXPECT_NE(at(TARV_REPORT_RANGE_USER), at(TARV_REPORT_RANGE_USER + 4));
    // Entry 2, at 8 bytes, is the first beyond the two ranges and must keep the fill pattern.
    for (ULONG unlisted : {TARV_REPORT_RANGE_PHYS + 8, TARV_REPORT_RANGE_USER + 8, TARV_REPORT_RANGE_LENGTH + 8,
                           TARV_REPORT_RANGE_KIND + 8})
        EXPECT_EQ(0xEEEEEEEEu, at(unlisted)) << "offset " << unlisted << " is not written";
}

TEST_F(Requests, CloseUndoesTheMappingsAndAReopenWorks)
{
    host::WdmHost::Handle* h = up_and_open();
    close(h);
    EXPECT_EQ(0u, plat::user_mappings());
    EXPECT_EQ(0u, g_TarvSlots[0]->open);
    // A read through the new handle shows that the reopened device really serves requests.
    EXPECT_EQ(STATUS_SUCCESS, wdm_->read(open()));
}

TEST_F(Requests, AStoppedSlotAnswersNotOpen)
{
    host::WdmHost::Handle* h = up_and_open();
    // The query alone is enough to drop the mappings, before any stop arrives. The handle stays
    // open, so requests on it must be answered with result 5 instead of touching ranges that are
    // gone.
    ASSERT_EQ(STATUS_SUCCESS, wdm_->pnp(f_, IRP_MN_QUERY_STOP_DEVICE));
    EXPECT_EQ(0u, plat::user_mappings()) << "the tool's mappings go before the ranges";
    EXPECT_EQ(5u, result(ioctl(h, TARV_IOCTL_RESOURCES, words({0, 0}))));
    EXPECT_EQ(5u, result(access(h, TARV_CONFIG_READ, 0, 4)));
    EXPECT_EQ(5u, result(fetch(h)));
    EXPECT_EQ(0u, result(ioctl(h, TARV_IOCTL_VERSION, {}))) << "the version needs no slot";
}

// One access request and its reply. The answer is data word 1, and the last two fields separate
// requests that reached the bus driver from those settled before it.
struct AccessCase {
    const char* desc;
    uint32_t command, offset, size, value;
    bool fail_reads;
    uint32_t result;
    uint32_t answer;
    int reads, writes;     // configuration requests the bus driver saw
};

class Access : public Requests, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(Access, ServesConfigurationSpaceWithinItsLimits)
{
    const AccessCase& c = GetParam();
    host::WdmHost::Handle* h = up_and_open();
    // Written after the open and directly into the simulated space, so it is not counted as a
    // request from the driver.
    wlan_pci_->write32(0x40, 0x12345678);
    // Switched on only now, because the open itself has to read the vendor id.
    f_->fail_config_reads(c.fail_reads);
    const unsigned reads = f_->config_reads(), writes = f_->config_writes();
    wlan_pci_->clear_writes();
    host::IoReply r = access(h, c.command, c.offset, c.size, c.value);
    EXPECT_EQ(c.result, result(r));
    // The data is four words: the command echoed, the answer and two zeros. It has this form for
    // refused commands too.
    EXPECT_EQ(16u, r.word(1));
    EXPECT_EQ(c.command, data(r, 0));
    EXPECT_EQ(c.answer, data(r, 1));
    EXPECT_EQ(0u, data(r, 2));
    EXPECT_EQ(0u, data(r, 3));
    EXPECT_EQ(c.reads, (int)(f_->config_reads() - reads));
    EXPECT_EQ(c.writes, (int)(f_->config_writes() - writes));
}

// Offset 512 still goes to the bus while 513 does not, yet 513 reports result 0: a read answers
// 0xDEAFBEAF and a write is dropped. A read the bus fails also reports 0, with 0xDEADBEEF as the
// answer. Sizes 0 and 5, unknown commands and ports outside the slot's ranges give result 7. The
// word at 0x42 is 0x1234, the upper half of 0x12345678 in little-endian order.
const AccessCase kAccessCases[] = {
    {"read a dword", 0, 0x40, 4, 0, false, 0, 0x12345678, 1, 0},
    {"read a word", 0, 0x42, 2, 0, false, 0, 0x1234, 1, 0},
    {"read at 512", 0, 512, 1, 0, false, 0, 0, 1, 0},
    {"read at 513", 0, 513, 4, 0, false, 0, 0xDEAFBEAF, 0, 0},
    {"read fails", 0, 0x40, 4, 0, true, 0, 0xDEADBEEF, 1, 0},
    {"read of size 0", 0, 0x40, 0, 0, false, 7, 0, 0, 0},
    {"read of size 5", 0, 0x40, 5, 0, false, 7, 0, 0, 0},
    {"write a byte", 1, 0x40, 1, 0xAB, false, 0, 0, 0, 1},
    {"write at 512", 1, 512, 4, 0xAB, false, 0, 0, 0, 1},
    {"write at 513", 1, 513, 4, 0xAB, false, 0, 0, 0, 0},
    {"write of size 0", 1, 0x40, 0, 0xAB, false, 7, 0, 0, 0},
    {"write of size 4", 1, 0x40, 4, 0xAB, false, 0, 0, 0, 1},
    {"write of size 5", 1, 0x40, 5, 0xAB, false, 7, 0, 0, 0},
    {"command 4", 4, 0x40, 4, 0, false, 7, 0, 0, 0},
    {"a port of none of its ranges", 2, 0xCF8, 2, 0, false, 7, 0, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Access, ::testing::ValuesIn(kAccessCases));

TEST_F(Requests, ConfigurationRequestsAnsweredPendingAreWaitedFor)
{
    ASSERT_EQ(STATUS_SUCCESS, load());
    wlan_pci_->write8(0x0B, TARV_CLASS_WIRELESS);
    wlan_pci_->write32(0x40, 0x12345678);
    NTSTATUS s = -1;
    f_ = add(wlan_spec(), &s);
    ASSERT_EQ(STATUS_SUCCESS, s);
    // Has to come between add and start, so that the class read during the start is already
    // answered late; this is why bring_up is not used.
    f_->pend_config(true);
    ASSERT_EQ(STATUS_SUCCESS, wdm_->start(f_));
    EXPECT_EQ(TARV_CLASS_WIRELESS, g_TarvSlots[0]->base_class) << "the class came back late";
    host::WdmHost::Handle* h = open();
    ASSERT_NE(nullptr, h) << "the vendor id came back late";
    EXPECT_EQ(0x12345678u, data(access(h, TARV_CONFIG_READ, 0x40, 4), 1));
    EXPECT_EQ(0u, result(access(h, TARV_CONFIG_WRITE, 0x40, 2, 0xBEEF)));
    EXPECT_EQ(0x1234BEEFu, wlan_pci_->read32(0x40));
    // The count is made up of the class read, the vendor id read, the open's two rewrites, and the
    // read and write requested here.
    EXPECT_GE(f_->config_pended(), 6u);
    // A request that was answered late but never completed and released would remain here.
    EXPECT_EQ(0u, plat::live_irps());
}

TEST_F(Requests, AConfigurationWriteChangesOnlyItsBytes)
{
    host::WdmHost::Handle* h = up_and_open();
    wlan_pci_->write32(0x40, 0x12345678);
    // Size 1 takes only the low byte of the value, 0xAB; the set bits above it must not reach the
    // three bytes that follow.
    EXPECT_EQ(0u, result(access(h, TARV_CONFIG_WRITE, 0x40, 1, 0xFFFFFFAB)));
    EXPECT_EQ(0x123456ABu, wlan_pci_->read32(0x40));
}

TEST_F(Requests, PortsOfTheSlotsOwnRangeAreServed)
{
    ASSERT_EQ(STATUS_SUCCESS, load());
    bring_up(uart_spec());
    host::WdmHost::Handle* h = open(TARV_INTERFACE_GUID_UART);
    ASSERT_NE(nullptr, h);
    uart_->set_port(3, 0x6C6C);
    host::IoReply r = access(h, TARV_PORT_READ, kUartPorts + 3, 2);
    EXPECT_EQ(0u, result(r));
    EXPECT_EQ(0x6C6Cu, data(r, 1));
    EXPECT_EQ(0u, result(access(h, TARV_PORT_READ, kUartPorts, 2))) << "the range's first port";
    // With size 2, only 0x1234 of the value is written.
    EXPECT_EQ(0u, result(access(h, TARV_PORT_WRITE, kUartPorts + 6, 2, 0xABCD1234)));
    EXPECT_EQ(0x1234, uart_->port(6));
    // Taken before the refused requests, so a port touched by any of them would show.
    const unsigned accesses = uart_->port_accesses();
    // A two-byte access at offset 6 ends on the range's last port and is served. At offset 7 it
    // would run one port past the end, so it is refused even though its first port belongs to the
    // range.
    for (uint32_t port : {kUartPorts - 2, kUartPorts + 7, kUartPorts + 8, 0xCF8u}) {
        EXPECT_EQ(7u, result(access(h, TARV_PORT_READ, port, 2))) << port;
        EXPECT_EQ(7u, result(access(h, TARV_PORT_WRITE, port, 2, 1))) << port;
    }
    EXPECT_EQ(accesses, uart_->port_accesses()) << "nothing accessed";
}

// ---- events ---------------------------------------------------------------------------------------

TEST_F(Requests, ArmingChecksItsWords)
{
    host::WdmHost::Handle* h = up_and_open();
    const size_t entries = plat::outstanding_allocations_with_tag(TARV_POOL_TAG);
    // The second word must be 1 and the third, the kind, must be 16; this request and the next
    // each break one of these.
    EXPECT_EQ(9u, result(event(h, {TARV_EVENT_ARM, 2, 16, 0, 4, 0, 0, 1})));
    EXPECT_EQ(9u, result(event(h, {TARV_EVENT_ARM, 1, 15, 0, 4, 0, 0, 1})));
    EXPECT_EQ(entries, plat::outstanding_allocations_with_tag(TARV_POOL_TAG)) << "nothing kept";
    plat::fail_nth_allocation_with_tag(TARV_POOL_TAG, 1);
    EXPECT_EQ(9u, result(arm(h, 4, false)));
    // A repeating entry allocates its copies when it is armed. By the third allocation the entry
    // and a copy exist already, and both must be freed again, which the count below checks.
    plat::fail_nth_allocation_with_tag(TARV_POOL_TAG, 3);
    host::IoReply refused = arm(h, 4, true);
    EXPECT_EQ(9u, result(refused)) << "a copy that cannot be made";
    EXPECT_EQ(0u, refused.word(1)) << "no data";
    EXPECT_EQ(entries, plat::outstanding_allocations_with_tag(TARV_POOL_TAG));
    // Neither arm nor fetch; an unknown event command has its own result, 8, apart from the 9 for
    // a bad arm.
    EXPECT_EQ(8u, result(event(h, {2})));
    host::IoReply r = arm(h, 4, false);
    EXPECT_EQ(0u, result(r));
    EXPECT_EQ(72u, r.word(1));
    EXPECT_EQ(0u, data(r, 0));
    // The refused requests above left nothing in the list, so only this last entry is counted.
    EXPECT_EQ(1u, g_TarvSlots[0]->armed.count);
}

TEST_F(Requests, AnEmptyFetchSaysNothingIsThere)
{
    host::WdmHost::Handle* h = up_and_open();
    host::IoReply r = fetch(h);
    EXPECT_EQ(0u, result(r));
    EXPECT_EQ(72u, r.word(1));
    // An empty list is not an error: the result is 0 and the reply has its full length. Data word
    // 1 is what tells the caller whether an entry was returned.
    EXPECT_EQ(1u, data(r, 0));
    EXPECT_EQ(0u, data(r, 1));
}

TEST_F(Requests, AOneShotEntryFiresOnceOnAMatchingCause)
{
    host::WdmHost::Handle* h = up_and_open();
    ASSERT_EQ(0u, result(arm(h, 0x4, false, 0xC00C1E)));
    interrupt(0x3);   // no bit 2
    EXPECT_EQ(0u, data(fetch(h), 1));
    // Cause 6 has bits 1 and 2 set, and the mask 4 needs only bit 2, so one shared bit is enough
    // to match.
    interrupt(0x6, 0x7000);
    EXPECT_EQ(0u, g_TarvSlots[0]->armed.count) << "gone from the armed list";
    // This cause would match as well, but the entry has already left the armed list, so the fetch
    // must still show cause 6.
    interrupt(0x4);
    host::IoReply r = fetch(h);
    // Word 1 says that an entry was found. Then come the entry as it was armed (kind, repeat flag,
    // mask, two caller's words, cookie), the cause, and the five status words as they stood at the
    // interrupt.
    const std::vector<uint32_t> want = {1, 1, 16, 0, 4, 0x11, 0x22, 0xC00C1E, 0x6, 0x7000, 0x7001, 0x7002, 0x7003, 0x7004};
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(want[i], data(r, i)) << "word " << i;
    EXPECT_EQ(0u, data(fetch(h), 1)) << "fired once";
}

TEST_F(Requests, ARepeatingEntryFiresOnEveryMatchOldestFirst)
{
    host::WdmHost::Handle* h = up_and_open();
    // A mask of 0 is stored as all ones, which is how it reads back in data word 4.
    ASSERT_EQ(0u, result(arm(h, 0, true)));
    for (uint32_t cause : {1u, 2u, 0x80000000u})
        interrupt(cause);
    // The armed entry stays in place; each match puts a copy of it in the fired list.
    EXPECT_EQ(1u, g_TarvSlots[0]->armed.count);
    // The same order as the interrupts above, so the fired list is first in, first out.
    for (uint32_t cause : {1u, 2u, 0x80000000u}) {
        host::IoReply r = fetch(h);
        EXPECT_EQ(1u, data(r, 1));
        EXPECT_EQ(0xFFFFFFFFu, data(r, 4)) << "a zero mask matches every cause";
        EXPECT_EQ(1u, data(r, 3));
        EXPECT_EQ(cause, data(r, 8));
    }
    EXPECT_EQ(0u, data(fetch(h), 1));
}

TEST_F(Requests, ARepeatingEntryOutOfCopiesCountsWhatItDrops)
{
    host::WdmHost::Handle* h = up_and_open();
    ASSERT_EQ(0u, result(arm(h, 0x1, true)));
    // Nothing is fetched in between, so the copies made at arming run out and the last two matches
    // find none; they are only counted in dropped.
    for (int i = 0; i < TARV_COPIES_PER_REPEAT + 2; i++)
        interrupt(0x1);
    EXPECT_EQ(2u, g_TarvSlots[0]->dropped);
    int fetched = 0;
    // Ends on the first empty fetch, which makes fetched the number of copies delivered.
    while (data(fetch(h), 1) == 1)
        fetched++;
    EXPECT_EQ(TARV_COPIES_PER_REPEAT, fetched);
}

// The register values to poke, with fields named after their offsets, then whether the interrupt
// routine must claim the interrupt and which cause it must record.
struct PendingCase {
    const char* desc;
    uint32_t revision, r4008, r403c, r4038, rc0, r1c;
    bool claimed;
    uint32_t cause;
};

class PendingTest : public Requests, public ::testing::WithParamInterface<PendingCase> {};

// Calls the interrupt routine directly, so its return value can be checked as well as what it
// captured.
TEST_P(PendingTest, TheRevisionChoosesThePendingTest)
{
    const PendingCase& c = GetParam();
    host::WdmHost::Handle* h = up_and_open();
    // The zero mask matches every cause, so whether an entry fires depends on the pending test
    // alone.
    ASSERT_EQ(0u, result(arm(h, 0, false)));
    for (auto [reg, v] : {std::pair{0x4020u, c.revision}, {0x4008u, c.r4008}, {0x403Cu, c.r403c}, {0x4038u, c.r4038},
                          {0xC0u, c.rc0}, {0x1Cu, c.r1c}})
        wlan_regs_->poke(reg, v);
    EXPECT_EQ(c.claimed, TarvIsr(nullptr, g_TarvSlots[0]));
    host::IoReply r = fetch(h);
    // An interrupt that is not claimed must not fire the entry either, whatever 0xC0 holds.
    EXPECT_EQ(c.claimed ? 1u : 0u, data(r, 1));
    if (c.claimed) {
        EXPECT_EQ(c.cause, data(r, 8));
    }
}

// Revisions 192 to 223, and 255, need a common bit in 0x403C and 0x4038: 0x10 and 0x30 share one,
// 0x10 and 0x20 do not, and 0x4008 is then ignored. The other revisions listed need a 1 in 0x4008;
// a 2 does not do. The revision is the low byte of its register, so 0x1FF counts as 255. When 0xC0
// reads 0, the cause is taken from 0x1C.
const PendingCase kPendingCases[] = {
    {"200, enabled cause", 200, 0, 0x10, 0x30, 0x8, 0, true, 0x8},
    {"200, cause not enabled", 200, 1, 0x10, 0x20, 0x8, 0, false, 0},
    {"255, enabled cause", 0x1FF, 0, 1, 1, 0x8, 0, true, 0x8},
    {"192 begins the range", 192, 1, 0x10, 0x20, 0x8, 0, false, 0},
    {"223 ends the range", 223, 0, 1, 1, 0x8, 0, true, 0x8},
    {"191 uses 0x4008", 191, 1, 0, 0, 0x8, 0, true, 0x8},
    {"254 uses 0x4008", 254, 1, 0, 0, 0x8, 0, true, 0x8},
    {"100, 0x4008 is 1", 100, 1, 0, 0, 0x8, 0, true, 0x8},
    {"100, 0x4008 is 2", 100, 2, 1, 1, 0x8, 0, false, 0},
    {"224 uses 0x4008", 224, 1, 0, 0, 0x8, 0, true, 0x8},
    {"0xC0 reads 0", 100, 1, 0, 0, 0, 0x1C1C, true, 0x1C1C},
};
INSTANTIATE_TEST_SUITE_P(Table, PendingTest, ::testing::ValuesIn(kPendingCases));

TEST_F(Requests, AClosedSlotClaimsNothingAndCloseFreesEveryEntry)
{
    host::WdmHost::Handle* h = up_and_open();
    const size_t before = plat::outstanding_allocations_with_tag(TARV_POOL_TAG);
    ASSERT_EQ(0u, result(arm(h, 1, false)));
    ASSERT_EQ(0u, result(arm(h, 2, false)));
    ASSERT_EQ(0u, result(arm(h, 1, true)));
    interrupt(1);
    // The first one-shot entry and a copy of the repeating one. The entry with mask 2 and the
    // repeating entry itself stay armed, so the close finds work in both lists.
    EXPECT_EQ(2u, g_TarvSlots[0]->fired.count);
    close(h);
    EXPECT_EQ(before, plat::outstanding_allocations_with_tag(TARV_POOL_TAG)) << "every entry and copy freed";
    // The same state that interrupt() uses for a claimed interrupt, so the refusal below can come
    // only from the slot being closed.
    wlan_regs_->poke(0x4020, 100);
    wlan_regs_->poke(0x4008, 1);
    EXPECT_FALSE(TarvIsr(nullptr, g_TarvSlots[0]));
}

TEST_F(Requests, AUartsCauseWordComesFromItsFirstRange)
{
    ASSERT_EQ(STATUS_SUCCESS, load());
    bring_up(uart_spec());
    host::WdmHost::Handle* h = open(TARV_INTERFACE_GUID_UART);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0u, result(arm(h, 0x2, false)));
    // Enabled before the cause is raised, so the function can signal its line.
    uart_->set_reg(sim::UartFunction::kEnable, 1);
    uart_->raise(0x2);
    plat::pump();
    host::IoReply r = fetch(h);
    EXPECT_EQ(1u, data(r, 1));
    EXPECT_EQ(0x2u, data(r, 8));
    // These are the places of the five status words, which a WLAN function fills from its
    // registers; for a UART they are zero.
    for (size_t i = 9; i < 14; i++)
        EXPECT_EQ(0u, data(r, i));
}

}  // namespace
}  // namespace radiotest_test
