// The radio-test personality's objects and resources: the driver entry's
// control device and slots, add-device's slot and interface, start with its
// ranges, contiguous buffer, class and interrupt, the chip's quiescing,
// failures that leave nothing behind, stop, removal and power.
#include "tests/radiotest/radiotest_fixture.h"

namespace radiotest_test {
namespace {

// These tests take the radio-test driver through loading, adding, starting, stopping and removing
// devices, and check its slot table and the platform's resource counts after each step. Loading
// creates the control device and eight slots whose index of -1 means free. Adding a device chooses
// a slot without claiming it; starting claims it and takes its mappings and interrupt, and
// stopping gives those back. The contiguous buffer stays until the driver unloads. Three
// table-driven fixtures cover the choice of slot, failing starts and the register writes that
// quiesce the chip.
class Personality : public RadioTest {};

TEST_F(Personality, EntryMakesTheControlDeviceAndEightFreeSlots)
{
    // Capturing has to be on before the driver loads, as the line looked for is printed by its
    // entry routine.
    plat::capture_debug_prints(true);
    ASSERT_EQ(STATUS_SUCCESS, load());
    bool printed = false;
    for (const auto& p : plat::debug_prints())
        printed |= p.text == "Tarv:DriverEntry: 1.5 for X64\n";
    EXPECT_TRUE(printed);
    PDEVICE_OBJECT control = IoDriverWdm(host_->driver_object())->DeviceObject;
    ASSERT_NE(nullptr, control);
    // Only the control device exists so far; function devices come with add-device.
    EXPECT_EQ(1u, plat::device_objects());
    EXPECT_EQ(0x22u, control->DeviceType);
    EXPECT_EQ(sizeof(DEVICE_OBJECT) + 72, control->Size) << "a 72-byte extension";
    EXPECT_EQ(1u, ((tarv_device_extension*)control->DeviceExtension)->control);
    EXPECT_EQ(&TarvUnload, host_->driver_object()->DriverUnload);
    EXPECT_EQ(&TarvAddDevice, host_->driver_object()->AddDevice);
    // One pool block for each of the eight slots.
    EXPECT_EQ(8u, plat::outstanding_allocations_with_tag(TARV_POOL_TAG));
    for (tarv_slot* s : g_TarvSlots)
        EXPECT_EQ(-1, s->index);
    // The large buffers are not allocated at load; the table stays empty until a device starts.
    for (PVOID b : g_TarvContiguous)
        EXPECT_EQ(nullptr, b);
}

TEST_F(Personality, AFailingFifthSlotFreesEverything)
{
    // Four slot allocations succeed before the fifth fails, so the entry routine has real work to
    // undo.
    plat::fail_nth_allocation_with_tag(TARV_POOL_TAG, 5);
    EXPECT_EQ(STATUS_NO_MEMORY, load());
    // The entry routine failed, so the fixture's flag is put back: no driver is loaded that would
    // need unloading.
    loaded_ = false;
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(TARV_POOL_TAG));
    EXPECT_EQ(0u, plat::device_objects());
    // A failed entry must not leave its add-device routine registered.
    EXPECT_EQ(nullptr, host_->driver_object()->AddDevice);
}

TEST_F(Personality, AFailingDeviceCreationReturnsItsStatus)
{
    plat::fail_next_device_creation(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, load());
    loaded_ = false;
    // No slot memory may remain, wherever in the entry routine the device creation stands.
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(TARV_POOL_TAG));
}

// One row of the add-device table. For rows with a failing status the test returns early, so their
// slot and uart values are not looked at.
struct AddCase {
    const char* desc;
    const char16_t* description;
    std::vector<int> taken;   // slots already in use
    NTSTATUS status;
    ULONG slot;
    bool uart;
};

class AddDevice : public RadioTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(AddDevice, PicksTheSlotAndRegistersTheInterface)
{
    const AddCase& c = GetParam();
    ASSERT_EQ(STATUS_SUCCESS, load());
    // A slot counts as taken when its index is not -1, so setting the index is enough to occupy it
    // without starting a device.
    for (int i : c.taken)
        g_TarvSlots[i]->index = i;
    host::PciFunctionSpec spec = wlan_spec();
    spec.description = c.description;
    // Starts as a value that is not STATUS_SUCCESS, so a status that was never filled in cannot
    // pass for success.
    NTSTATUS s = -1;
    host::PciFunction* f = add(spec, &s);
    // Frees the slots again before the first check on the result, because a failing ASSERT leaves
    // the function at once and would skip this.
    for (int i : c.taken)
        g_TarvSlots[i]->index = -1;
    ASSERT_EQ(c.status, s);
    if (s != STATUS_SUCCESS) {
        // The one device object left is the control device.
        EXPECT_EQ(1u, plat::device_objects()) << "the function device is gone";
        EXPECT_TRUE(plat::device_interfaces().empty());
        return;
    }
    PDEVICE_OBJECT fdo = f->top();
    // The top of the stack differs from the bus driver's object only if the driver attached a
    // device of its own.
    ASSERT_NE(f->pdo(), fdo);
    auto* ext = ext_of(f);
    EXPECT_EQ(c.slot, ext->slot);
    EXPECT_EQ(0u, ext->control);
    EXPECT_EQ(f->pdo(), ext->lower);
    // Each driver in a stack needs its own location in a request, so the new device has to ask for
    // one more than the device below it.
    EXPECT_EQ(f->pdo()->StackSize + 1, fdo->StackSize);
    EXPECT_TRUE(fdo->Flags & DO_BUFFERED_IO);
    // While this flag is set the I/O manager refuses to open the device, so add-device has to
    // clear it.
    EXPECT_FALSE(fdo->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(std::u16string(SDDL_DEVOBJ_SYS_ALL_ADM_ALL), plat::device_sddl(fdo));
    auto ifs = plat::device_interfaces();
    ASSERT_EQ(1u, ifs.size());
    EXPECT_TRUE(IsEqualGUID(c.uart ? TARV_INTERFACE_GUID_UART : TARV_INTERFACE_GUID_WLAN, ifs[0].guid));
    EXPECT_FALSE(ifs[0].enabled) << "enabled only once started";
    // A UNICODE_STRING counts its length in bytes, hence the division by 2 to get characters.
    EXPECT_EQ(ifs[0].link, std::u16string(ext->link.Buffer, ext->link.Length / 2));
    EXPECT_EQ(g_TarvSlots[c.slot]->index, -1) << "chosen, claimed only at start";
}

// The description decides the kind: it is a UART if it contains UART in capitals, and such a
// function searches from slot 4. In UUART the match begins at the second letter, and with 4 and 5
// taken the choice falls on 6. With 4 to 7 taken a UART fails although 0 to 3 are free.
const AddCase kAddCases[] = {
    {"WLAN", u"kr7300 Wireless", {}, STATUS_SUCCESS, 0, false},
    {"second WLAN function", u"kr7300 Wireless", {0}, STATUS_SUCCESS, 1, false},
    {"UART", u"Combo UART Function", {}, STATUS_SUCCESS, 4, true},
    {"UART after a false start", u"UUART", {4, 5}, STATUS_SUCCESS, 6, true},
    {"UART only from slot 4", u"UART", {4, 5, 6, 7}, STATUS_INSUFFICIENT_RESOURCES, 0, true},
    {"uart is not UART", u"uart", {}, STATUS_SUCCESS, 0, false},
    {"none free", u"kr7300", {0, 1, 2, 3, 4, 5, 6, 7}, STATUS_INSUFFICIENT_RESOURCES, 0, false},
};
INSTANTIATE_TEST_SUITE_P(Table, AddDevice, ::testing::ValuesIn(kAddCases));

TEST_F(Personality, AFailingInterfaceRegistrationDeletesTheDevice)
{
    ASSERT_EQ(STATUS_SUCCESS, load());
    plat::fail_next_interface_registration(STATUS_INVALID_DEVICE_STATE);
    NTSTATUS s = -1;
    host::PciFunction* f = add(wlan_spec(), &s);
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, s);
    // With the bus driver's object on top again, the function device has been detached as well as
    // deleted.
    EXPECT_EQ(f->pdo(), f->top());
    EXPECT_EQ(1u, plat::device_objects());
}

TEST_F(Personality, StartMapsTheRangesAndTheBufferAndConnectsTheInterrupt)
{
    sim::RegisterBus& big = *bus(0x200000);
    // The marker sits at 1.5 MiB, inside the 2 MiB range but beyond the 1 MiB that the slot
    // records as its length.
    big.poke(0x180000, 0xB16B00B5);
    // Byte 0x0B of PCI configuration space is the base class, the top byte of the doubleword at
    // offset 8.
    wlan_pci_->write8(0x0B, TARV_CLASS_WIRELESS);
    ASSERT_EQ(STATUS_SUCCESS, load());
    host::PciFunctionSpec spec = wlan_spec();
    spec.ranges[0] = host::PciRange{false, kWlanBase, 0x200000, &big, nullptr};
    spec.latched = true;
    host::PciFunction* f = bring_up(spec);
    tarv_slot* slot = slot_of(f);
    EXPECT_EQ(0, slot->index);
    EXPECT_EQ(f->top(), slot->fdo);
    ASSERT_EQ(1u, slot->range_count);
    EXPECT_EQ(0x100000u, slot->ranges[0].length) << "recorded at most 1 MiB";
    EXPECT_EQ(kWlanBase, slot->ranges[0].physical);
    EXPECT_EQ(TARV_RANGE_MEMORY, slot->ranges[0].kind);
    // The memory range and the interrupt; the range table above counts only the former.
    ASSERT_EQ(2u, slot->resource_count);
    EXPECT_EQ(0x200000u, slot->resources[0].length) << "mapped whole";
    // Reads past the recorded length through the kernel address, which works only because the
    // whole range was mapped.
    EXPECT_EQ(0xB16B00B5u, READ_REGISTER_ULONG((volatile ULONG*)((PUCHAR)slot->ranges[0].kernel + 0x180000)));
    EXPECT_EQ(TARV_RESOURCE_INTERRUPT, slot->resources[1].kind);
    EXPECT_EQ((ULONG)kWlanLine, slot->vector);
    EXPECT_EQ(KEL_SIM_DIRQL, slot->irq_level);
    EXPECT_EQ(1u, slot->mode) << "latched";
    EXPECT_EQ(1u, slot->connected);
    EXPECT_EQ(1u, plat::connected_interrupt_objects());
    EXPECT_EQ(TARV_CLASS_WIRELESS, slot->base_class) << "from configuration offset 8";
    EXPECT_EQ(TARV_CONTIG_SIZE, slot->contig_size);
    EXPECT_NE(0u, slot->contig_physical);
    // The last byte of the buffer, not just its first, has to lie below 4 GiB.
    EXPECT_LE(slot->contig_physical + TARV_CONTIG_SIZE - 1, 0xFFFFFFFFull);
    EXPECT_TRUE(plat::device_interfaces()[0].enabled);

    // Stop and start again: the buffer and its address stay.
    const ULONGLONG physical = slot->contig_physical;
    // Stopping frees the slot, the mapping and the interrupt, but leaves the one contiguous block
    // for the next start.
    ASSERT_EQ(STATUS_SUCCESS, wdm_->pnp(f, IRP_MN_STOP_DEVICE));
    EXPECT_EQ(-1, slot->index);
    EXPECT_EQ(0u, plat::io_space_views());
    EXPECT_EQ(0u, plat::connected_interrupt_objects());
    EXPECT_EQ(1u, plat::contiguous_blocks());
    ASSERT_EQ(STATUS_SUCCESS, wdm_->start(f));
    EXPECT_EQ(physical, slot->contig_physical);
    // Still one block: the second start reused the buffer instead of allocating another.
    EXPECT_EQ(1u, plat::contiguous_blocks());
}

TEST_F(Personality, AFunctionWithoutAnInterruptStartsWithNothingConnected)
{
    ASSERT_EQ(STATUS_SUCCESS, load());
    // The argument -1 gives the function no interrupt line, so its start resources hold only the
    // memory range.
    host::PciFunctionSpec spec = wlan_spec(-1);
    host::PciFunction* f = bring_up(spec);
    tarv_slot* slot = slot_of(f);
    EXPECT_EQ(0, slot->index);
    EXPECT_EQ(1u, slot->resource_count) << "the range alone";
    EXPECT_EQ(0u, slot->connected);
    EXPECT_EQ(nullptr, slot->interrupt);
    EXPECT_EQ(0u, plat::connected_interrupt_objects());
}

TEST_F(Personality, ASecondStartOfARunningSlotIsRefused)
{
    host::PciFunction* f = bring_up_wlan();
    EXPECT_EQ(STATUS_INVALID_PARAMETER, wdm_->start(f));
    EXPECT_EQ(0, slot_of(f)->index) << "the running slot is left as it was";
    // One view, as before: the refused start left no second mapping behind.
    EXPECT_EQ(1u, plat::io_space_views());
}

TEST_F(Personality, ALowerDriversFailureOfStartIsReturnedUnchanged)
{
    ASSERT_EQ(STATUS_SUCCESS, load());
    NTSTATUS s = -1;
    host::PciFunction* f = add(wlan_spec(), &s);
    // The lower driver has to start the device first, so its failure must end the start before a
    // slot is claimed or a range mapped.
    f->fail_start((NTSTATUS)0xC0000185);
    EXPECT_EQ((NTSTATUS)0xC0000185, wdm_->start(f));
    EXPECT_EQ(-1, g_TarvSlots[0]->index);
    EXPECT_EQ(0u, plat::io_space_views());
    EXPECT_FALSE(plat::device_interfaces()[0].enabled);
}

// One row of the failing-start table. arm is a plain function pointer, so the lambdas in the table
// cannot capture anything.
struct StartFailure {
    const char* desc;
    int ranges;                   // memory ranges of the function
    void (*arm)();                // the failure
};

class StartFails : public RadioTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFails, ReleasingEverythingAndFreeingTheSlot)
{
    ASSERT_EQ(STATUS_SUCCESS, load());
    host::PciFunctionSpec spec = wlan_spec();
    spec.ranges.clear();
    for (int i = 0; i < GetParam().ranges; i++)
        spec.ranges.push_back(host::PciRange{false, kWlanBase + 0x10000u * i, 0x1000, bus(0x1000), nullptr});
    NTSTATUS s = -1;
    host::PciFunction* f = add(spec, &s);
    ASSERT_EQ(STATUS_SUCCESS, s);
    // Measured after add-device, so that the comparison below covers only what the start
    // allocates.
    const size_t before = plat::outstanding_allocations();
    // The failures that count allocations or mappings count from here, so they are armed only once
    // add-device is done and hit the start's own requests.
    GetParam().arm();
    EXPECT_FALSE(NT_SUCCESS(wdm_->start(f)));
    // The injected failures are withdrawn before the checks, so that the repeated start below can
    // succeed.
    plat::clear_failure_injection();
    plat::fail_nth_io_space_mapping(0);
    plat::fail_nth_contiguous_allocation(0);
    EXPECT_EQ(-1, g_TarvSlots[0]->index);
    EXPECT_EQ(0u, plat::io_space_views());
    EXPECT_EQ(0u, plat::connected_interrupt_objects());
    // The contiguous buffer, once there, stays for the next start.
    EXPECT_EQ(before + plat::contiguous_blocks(), plat::outstanding_allocations()) << plat::leak_report();
    EXPECT_FALSE(plat::device_interfaces()[0].enabled);
    // With six or seven ranges the start fails because of the function's own resources, not an
    // injected failure, so trying again would not help.
    if (GetParam().ranges < 6) {
        EXPECT_EQ(STATUS_SUCCESS, wdm_->start(f)) << "the slot can start once the failure is gone";
        EXPECT_EQ(0, g_TarvSlots[0]->index);
    }
}

// The table holds six resources, so six ranges and an interrupt are one too many. The other rows
// fail at different points of the start: failing the second mapping, for example, leaves the first
// one to be undone.
const StartFailure kStartFailures[] = {
    {"seven ranges", 7, [] {}},
    {"six ranges and the interrupt: seven resources", 6, [] {}},
    {"the spin lock", 1, [] { plat::fail_nth_allocation_with_tag(TARV_POOL_TAG, 1); }},
    {"the second mapping", 2, [] { plat::fail_nth_io_space_mapping(2); }},
    {"the contiguous buffer", 2, [] { plat::fail_nth_contiguous_allocation(1); }},
    {"the interrupt connection", 2, [] { plat::fail_allocations_with_tag(KEL_POOL_TAG("IoIn"), true); }},
};
INSTANTIATE_TEST_SUITE_P(Table, StartFails, ::testing::ValuesIn(kStartFailures));

TEST_F(Personality, FiveRangesAndTheInterruptFillTheResourceTableExactly)
{
    ASSERT_EQ(STATUS_SUCCESS, load());
    host::PciFunctionSpec spec = wlan_spec();
    spec.ranges.clear();
    for (uint32_t i = 0; i < 5; i++)
        spec.ranges.push_back(host::PciRange{false, kWlanBase + 0x10000u * i, 0x1000, bus(0x1000), nullptr});
    NTSTATUS s = -1;
    host::PciFunction* f = add(spec, &s);
    ASSERT_EQ(STATUS_SUCCESS, s);
    ASSERT_EQ(STATUS_SUCCESS, wdm_->start(f));
    EXPECT_EQ(5u, g_TarvSlots[0]->range_count);
    // Five ranges and one interrupt make six entries, the largest number that still starts.
    EXPECT_EQ(TARV_MAX_RESOURCES, g_TarvSlots[0]->resource_count);
    EXPECT_EQ(1u, g_TarvSlots[0]->connected);
}

// One row of the quiescing table: the values the chip shows before the start and the register
// writes, as offset and value, expected in exactly this order.
struct QuiesceCase {
    const char* desc;
    uint32_t revision;    // register 0x4020
    uint32_t r4010;
    uint8_t base_class;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
};

class Quiesce : public RadioTest, public ::testing::WithParamInterface<QuiesceCase> {};

TEST_P(Quiesce, WritesTheChipsStopSequence)
{
    const QuiesceCase& c = GetParam();
    // The registers and the class are prepared before the device is brought up, because the start
    // reads them to choose the sequence.
    wlan_regs_->poke(0x4020, c.revision);
    wlan_regs_->poke(0x4010, c.r4010);
    wlan_pci_->write8(0x0B, c.base_class);
    wlan_regs_->set_logging(true);
    bring_up_wlan();
    std::vector<std::pair<uint32_t, uint32_t>> got;
    // Reads are skipped and the writes keep their order, so an extra, missing or swapped write
    // fails the comparison.
    for (const auto& a : wlan_regs_->log())
        if (a.write)
            got.emplace_back(a.offset, a.value);
    EXPECT_EQ(c.writes, got);
}

// Revisions 144 to 163 and 224 to 239, both ends included, get the sequence of three writes, the
// other values two. 0xA596 counts as 150 because its low byte is 0x96, so the upper bits are
// ignored. For 150, bit 3 or 4 of register 0x4010 selects the two writes instead, while bits 0 to
// 2 change nothing. Class 3 gets no writes at all.
const QuiesceCase kQuiesceCases[] = {
    {"second kind", 0xA596, 0, 2, {{0x4000, 0}, {0x24, 0}, {0x4000, 3}}},
    {"second kind, wireless class", 150, 0x07, 13, {{0x4000, 0}, {0x24, 0}, {0x4000, 3}}},
    {"150 with bit 3 set", 150, 0x08, 2, {{0x24, 0}, {0x4000, 31}}},
    {"150 with bit 4 set", 150, 0x10, 2, {{0x24, 0}, {0x4000, 31}}},
    {"100", 100, 0, 2, {{0x24, 0}, {0x4000, 31}}},
    {"143, below the first range", 143, 0, 2, {{0x24, 0}, {0x4000, 31}}},
    {"144, the first range's start", 144, 0, 2, {{0x4000, 0}, {0x24, 0}, {0x4000, 3}}},
    {"163, the first range's end", 163, 0, 2, {{0x4000, 0}, {0x24, 0}, {0x4000, 3}}},
    {"164", 164, 0, 2, {{0x24, 0}, {0x4000, 31}}},
    {"223, below the second range", 223, 0, 2, {{0x24, 0}, {0x4000, 31}}},
    {"224, the second range's start", 224, 0, 2, {{0x4000, 0}, {0x24, 0}, {0x4000, 3}}},
    {"239, the second range's end", 239, 0, 2, {{0x4000, 0}, {0x24, 0}, {0x4000, 3}}},
    {"240", 240, 0, 2, {{0x24, 0}, {0x4000, 31}}},
    {"another class", 150, 0, 3, {}},
};
INSTANTIATE_TEST_SUITE_P(Table, Quiesce, ::testing::ValuesIn(kQuiesceCases));

TEST_F(Personality, AUartIsQuiescedThroughItsSecondRange)
{
    ASSERT_EQ(STATUS_SUCCESS, load());
    host::PciFunction* f = bring_up(uart_spec());
    EXPECT_EQ(4u, ext_of(f)->slot);
    EXPECT_EQ(TARV_CLASS_COMMUNICATION, slot_of(f)->base_class);
    // Each entry is window, offset and value; the window is the index of the range, so 1 stands
    // for the second.
    std::vector<std::tuple<int, uint32_t, uint32_t>> got;
    for (const auto& w : uart_->writes())
        got.emplace_back(w.window, w.offset, w.value);
    const std::vector<std::tuple<int, uint32_t, uint32_t>> want = {{1, 0x4, 0}, {1, 0x114, 0}, {1, 0x104, 1}};
    EXPECT_EQ(want, got);
    tarv_slot* slot = slot_of(f);
    ASSERT_EQ(3u, slot->range_count);
    EXPECT_EQ(TARV_RANGE_PORT, slot->ranges[2].kind);
    EXPECT_EQ(kUartPorts, slot->ranges[2].physical);
    EXPECT_EQ(nullptr, slot->ranges[2].kernel) << "ports are not memory";
    // Two views for three ranges: the memory ranges are mapped, the port range is used by its port
    // address.
    EXPECT_EQ(2u, plat::io_space_views());
}

TEST_F(Personality, QueryRemoveStopsTheSlotAndKeepsTheDeviceUntilRemove)
{
    host::PciFunction* f = bring_up_wlan();
    PDEVICE_OBJECT fdo = f->top();
    // The slot is already stopped at the query, before the removal itself arrives.
    ASSERT_EQ(STATUS_SUCCESS, wdm_->pnp(f, IRP_MN_QUERY_REMOVE_DEVICE));
    EXPECT_EQ(-1, g_TarvSlots[0]->index);
    EXPECT_EQ(fdo, f->top()) << "still attached";
    // The control device and the function device, which stays attached until the removal.
    EXPECT_EQ(2u, plat::device_objects());
    EXPECT_EQ(0u, plat::io_space_views());
    ASSERT_EQ(STATUS_SUCCESS, wdm_->pnp(f, IRP_MN_REMOVE_DEVICE));
    EXPECT_EQ(f->pdo(), f->top());
    EXPECT_EQ(1u, plat::device_objects());
    EXPECT_FALSE(plat::device_interfaces()[0].enabled);
    // The configuration read comes from the driver itself during the start, after the start
    // request has gone down, to fetch the class.
    const std::vector<UCHAR> minors = {IRP_MN_START_DEVICE, IRP_MN_READ_CONFIG, IRP_MN_QUERY_REMOVE_DEVICE,
                                       IRP_MN_REMOVE_DEVICE};
    EXPECT_EQ(minors, f->pnp_minors()) << "every request reached the bus driver";
}

TEST_F(Personality, OtherPnpAndPowerRequestsArePassedDown)
{
    host::PciFunction* f = bring_up_wlan();
    // Taken after the device is up, so that only the two requests below are counted.
    const unsigned started = plat::power_irps_started();
    EXPECT_EQ(STATUS_SUCCESS, wdm_->power(f, IRP_MN_SET_POWER));
    EXPECT_EQ(STATUS_SUCCESS, wdm_->power(f, IRP_MN_QUERY_POWER));
    const std::vector<UCHAR> power = {IRP_MN_SET_POWER, IRP_MN_QUERY_POWER};
    EXPECT_EQ(power, f->power_minors());
    // Two requests, each passing two drivers that call for the next one, make four.
    EXPECT_EQ(started + 4, plat::power_irps_started()) << "the driver and the bus driver each start the next";
    EXPECT_EQ(STATUS_NOT_SUPPORTED, wdm_->pnp(f, IRP_MN_QUERY_CAPABILITIES)) << "unanswered, status unchanged";
    EXPECT_EQ(IRP_MN_QUERY_CAPABILITIES, f->pnp_minors().back());
    EXPECT_EQ(0, slot_of(f)->index) << "still running";
}

TEST_F(Personality, AStopOfAnotherDevicesSlotLeavesItRunning)
{
    host::PciFunction* first = bring_up_wlan();
    // Added before the first started, the second chose the same slot and
    // cannot start; its stop must not stop the first.
    NTSTATUS s = -1;
    // Kept in a fixture member, because the second function goes on using this configuration space
    // after the spec is gone.
    extra_pci_ = std::make_unique<sim::PciConfig>(0x0030);
    host::PciFunctionSpec spec = wlan_spec(-1);
    spec.config = extra_pci_.get();
    // Uses its own base address and registers, so that the two functions do not overlap.
    spec.ranges[0] = host::PciRange{false, 0xF2000000, kWlanLength, bus(), nullptr};
    g_TarvSlots[0]->index = -1;   // as it was before the first start
    host::PciFunction* second = add(spec, &s);
    // Restored at once, since the first device has been running all along and its slot must count
    // as taken when the second one starts.
    g_TarvSlots[0]->index = 0;
    ASSERT_EQ(STATUS_SUCCESS, s);
    ASSERT_EQ(0u, ext_of(second)->slot);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, wdm_->start(second));
    // This request normally stops the slot chosen at add-device. Here slot 0 belongs to the first
    // device, so the driver has to compare the slot's owner with the device being stopped.
    EXPECT_EQ(STATUS_SUCCESS, wdm_->pnp(second, IRP_MN_QUERY_REMOVE_DEVICE));
    EXPECT_EQ(0, slot_of(first)->index);
    EXPECT_EQ(first->top(), slot_of(first)->fdo);
    EXPECT_EQ(1u, plat::io_space_views());
}

TEST_F(Personality, UnloadFreesTheSlotsAndTheBuffers)
{
    host::PciFunction* f = bring_up_wlan();
    // The device is removed before unloading, as a driver is unloaded only after its devices are
    // gone.
    ASSERT_EQ(STATUS_SUCCESS, wdm_->pnp(f, IRP_MN_REMOVE_DEVICE));
    EXPECT_EQ(1u, plat::contiguous_blocks()) << "the buffer outlives its device";
    unload();
    // Unloading is the point where the buffer kept across stops and removals is finally freed,
    // together with the slots and the control device.
    EXPECT_EQ(0u, plat::contiguous_blocks());
    EXPECT_EQ(0u, plat::device_objects());
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(TARV_POOL_TAG));
}

}  // namespace
}  // namespace radiotest_test
