// Adapter initialise: the attributes in order for each NDIS version, the
// state it leaves, the PHY tables, the resource check, and a failure at
// every step unwinding to nothing.
#include <cstring>
#include <functional>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/mp_interrupt.h"
#include "ndis/mp_registry.h"
#include "ndis/extsta/sta_scan.h"
#include "tests/ndis/ndis_fixture.h"

namespace ndis_test {
namespace {

class InitializeTest : public MiniportTest {};

// One row of settings followed by the attributes expected from them. The version and the two
// switches are the input; everything from reg_revision on is compared with what the miniport
// handed to NDIS.
struct AttrCase {
    const char* desc;
    ULONG version;
    uint32_t softap;
    uint16_t pm_switch;
    UCHAR reg_revision;
    ULONG reg_flags;
    UCHAR native_revision;
    USHORT native_size;
    bool ap_part;
    bool wfd_part;
    UCHAR general_revision;
    USHORT general_size;
    USHORT pm_size;                 // the PM block the general attributes name; 0 none
};

class Attributes : public InitializeTest, public ::testing::WithParamInterface<AttrCase> {};

TEST_P(Attributes, RegistrationNative80211AndGeneralInOrder)
{
    const AttrCase& c = GetParam();
    // The version and both switches have to be in place before bring_up(), since the attributes
    // are registered while it runs.
    host_->set_ndis_version(c.version);
    mp().set_u32(0, MP_G0_SOFTAP, c.softap);
    mp().set_u16(0, MP_G0_PM_CAPABILITIES, c.pm_switch);
    bring_up();

    const auto& attrs = adapter_->attributes();
    // Exactly three sets, in this order: registration, native 802.11, general. A surprise-removal
    // setting adds a fourth, which the rows here leave out.
    ASSERT_EQ(3u, attrs.size());
    EXPECT_EQ(0x9E, attrs[0].header.Type);
    EXPECT_EQ(0xA1, attrs[1].header.Type);
    EXPECT_EQ(0x9F, attrs[2].header.Type);

    auto reg = attrs[0].as<NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES>();
    EXPECT_EQ(c.reg_revision, reg.Header.Revision);
    EXPECT_EQ(32, reg.Header.Size);
    EXPECT_EQ(c.reg_flags, reg.AttributeFlags);
    EXPECT_EQ(2u, reg.CheckForHangTimeInSeconds);
    EXPECT_EQ(5, reg.InterfaceType);

    auto nat = attrs[1].as<NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES>();
    EXPECT_EQ(c.native_revision, nat.Header.Revision);
    EXPECT_EQ(c.native_size, nat.Header.Size);
    // The mask takes out the three Wi-Fi Direct modes, which are checked on their own below. What
    // remains is 0x80000004, or 0x8000000C once the soft AP adds its bit.
    EXPECT_EQ(c.ap_part ? 0x8000000Cu : 0x80000004u, nat.OpModeCapability & ~0x70u) << "the soft AP adds bit 0x8";
    EXPECT_EQ(0u, nat.NumOfTXBuffers);
    EXPECT_EQ(512u, nat.NumOfRXBuffers);
    EXPECT_TRUE(nat.MultiDomainCapabilityImplemented);
    // Only the pointer's value is compared. The memory behind it is already freed, so it must not
    // be read here; the same holds for ExtStaAttributes.
    EXPECT_EQ(c.ap_part, nat.ExtAPAttributes != nullptr) << "the soft AP's part went to NDIS (freed since)";
    EXPECT_EQ(c.wfd_part, !attrs[1].wfd.empty()) << "the Wi-Fi Direct part from NDIS 6.30 on";
    EXPECT_EQ(c.wfd_part ? 0x70u : 0u, nat.OpModeCapability & 0x70) << "with its three modes";
    EXPECT_NE(nullptr, nat.ExtStaAttributes) << "the station's part went to NDIS (freed since: no leak)";

    auto gen = attrs[2].as<NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES>();
    EXPECT_EQ(c.general_revision, gen.Header.Revision);
    EXPECT_EQ(c.general_size, gen.Header.Size);
    EXPECT_EQ(2318u, gen.MtuSize);
    EXPECT_EQ(0x4Du, gen.MacOptions);
    EXPECT_EQ(16u, gen.MediaType);
    EXPECT_EQ(9u, gen.PhysicalMediumType);
    EXPECT_EQ(54000000u, gen.MaxXmitLinkSpeed);
    // All bits set is how NDIS writes an unknown link speed: there is no connection yet, while the
    // maximum above is already fixed at 54 Mbit/s.
    EXPECT_EQ(~0ULL, gen.XmitLinkSpeed);
    EXPECT_EQ(0x0Fu, gen.SupportedPacketFilters);
    EXPECT_EQ(32u, gen.MaxMulticastListSize);
    EXPECT_EQ(71, gen.IfType);
    EXPECT_EQ(64u, gen.DataBackFillSize);
    EXPECT_EQ(0, std::memcmp(gen.PermanentMacAddress, table().hw_mac, 6)) << "the default port's vap address";
    EXPECT_EQ(c.pm_size, attrs[2].pm_capabilities.size());
}

// The first row turns the soft AP on and still expects no AP part, because that part begins with
// NDIS 6.20. The PM switch matters in the 6.30 rows only: 6.20 with the switch at 0 still names a
// 52-byte block, whereas 6.30 with 0 names none.
const AttrCase kAttrCases[] = {
    {"NDIS 6.1", kNdis61, 1, 1, 1, 0x40, 1, 40, false, false, 1, 216, 16},
    {"NDIS 6.20", kNdis620, 1, 1, 1, 0x40, 2, 56, true, false, 2, 224, 52},
    {"NDIS 6.20 without soft AP", kNdis620, 0, 0, 1, 0x40, 2, 56, false, false, 2, 224, 52},
    {"NDIS 6.30", kNdis630, 1, 1, 2, 0x140, 3, 64, true, true, 2, 224, 60},
    {"NDIS 6.30 without PM capabilities", kNdis630, 0, 0, 2, 0x140, 3, 64, false, true, 2, 224, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Attributes, ::testing::ValuesIn(kAttrCases));

TEST_F(InitializeTest, PmCapabilitiesOf630CarryTheWakeEvents)
{
    // Without this switch NDIS 6.30 gets no PM block at all, and there would be nothing to copy
    // below.
    mp().set_u16(0, MP_G0_PM_CAPABILITIES, 1);
    table().wow_offload_enabled = 1;
    table().wow.capable = true;
    table().wow.caps = 1u << 24;   // wake on a four-way handshake request
    table().wow.nlo = 1;
    bring_up();
    auto gen = adapter_->attributes_of(0x9F).at(0);
    NDIS_PM_CAPABILITIES pm{};
    // The block was captured as raw bytes, so it is copied into a structure before its fields are
    // read.
    std::memcpy(&pm, gen.pm_capabilities.data(), sizeof pm);
    EXPECT_EQ(0x80, pm.Header.Type);
    EXPECT_EQ(2, pm.Header.Revision);
    EXPECT_EQ(60, pm.Header.Size);
    EXPECT_EQ(0x2u, pm.SupportedWakeUpEvents);
    // 0xB is 0x1 + 0x2 + 0x8, one bit for each of the three events. The last two depend on the
    // wake settings made above.
    EXPECT_EQ(0xBu, pm.MediaSpecificWakeUpEvents) << "AP lost always, 4-way request, network-list discovery";
}

TEST_F(InitializeTest, SurpriseRemovalSetsTheRegistrationAttributesAgainWithFlag4)
{
    mp().set_u32(0, MP_G0_SURPRISE_REMOVAL, 1);
    bring_up();
    auto regs = adapter_->attributes_of(0x9E);
    // The registration attributes are set twice, and the second set carries the extra flag: 0x140
    // as usual for NDIS 6.30, plus 0x4, gives 0x144.
    ASSERT_EQ(2u, regs.size());
    EXPECT_EQ(0x144u, regs[1].as<NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES>().AttributeFlags);
}

TEST_F(InitializeTest, EachPhyIs1092BytesWithTheRadiosRates)
{
    bring_up();
    auto nat = adapter_->attributes_of(0xA1).at(0);
    MP_ADAPTER* a = adapter_of(adapter_);
    ASSERT_EQ(a->PhyCount, nat.phys.size());
    // Without this check an empty PHY list would let the loop pass without testing anything.
    ASSERT_GT(nat.phys.size(), 0u);
    for (const auto& p : nat.phys) {
        EXPECT_EQ(0x80, p.Header.Type);
        EXPECT_EQ(1, p.Header.Revision);
        EXPECT_EQ(1092, p.Header.Size);
        EXPECT_EQ(2346u, p.uMPDUMaxLength);
        EXPECT_EQ(4u, p.uNumberSupportedPowerLevels);
        // Index 3 is the last of the four power levels.
        EXPECT_EQ(50u, p.TxPowerLevels[3]);
        EXPECT_EQ(2u, p.DiversitySupport) << "no antenna diversity";
        EXPECT_GT(p.uNumDataRateMappingEntries, 0u);
        EXPECT_EQ(p.DataRateMappingEntries[0].ucDataRateIndex, p.DataRateMappingEntries[0].usDataRateValue);
        // Send and receive rates must be the same set, compared over 255 bytes of the value
        // tables.
        EXPECT_EQ(0, std::memcmp(p.SupportedDataRatesValue.ucSupportedTxDataRatesValue,
                                 p.SupportedDataRatesValue.ucSupportedRxDataRatesValue, 255));
    }
}

TEST_F(InitializeTest, InitialiseEndsPausedWithOneReferenceAndTheWatchdogArmed)
{
    mp().set_u32(0, MP_G0_WATCHDOG_PERIOD, 500);
    MP_ADAPTER* a = bring_up();
    EXPECT_EQ(MP_ADAPTER_STATE_INITIALIZED, a->State);
    // Initialise ends with one pause outstanding, so the adapter does not count as running yet.
    EXPECT_EQ(1, a->PauseCount);
    EXPECT_EQ(1, a->RefCount);
    EXPECT_EQ(1u, a->DevicePowerState);
    // The same value marks a mode without a PHY in the PHY tables, so here no PHY is current.
    EXPECT_EQ(0xFFFFFFFFu, a->CurrentPhyId);
    EXPECT_EQ(1u, a->CurrentPowerLevel);
    ASSERT_NE(nullptr, a->WatchdogTimer);
    // Having the timer object is not enough; it must also be queued, or the watchdog would never
    // fire.
    EXPECT_TRUE(plat::timer_info(a->WatchdogTimer->NdisTimer).queued);
    EXPECT_EQ(1u, a->RadioOn);
    EXPECT_FALSE(a->Flags & MP_ADAPTER_RADIO_OFF);
    EXPECT_EQ(1u, dev().count("open")) << "the device was opened";
}

TEST_F(InitializeTest, ARadioSwitchedOffLeavesFlagRadioOffAndCancelsThePortsActivity)
{
    // Set before bring-up, so that initialise itself finds the radio off.
    table().hw_phystate = 0;
    MP_ADAPTER* a = bring_up();
    EXPECT_EQ(0u, a->RadioOn);
    EXPECT_TRUE(a->Flags & MP_ADAPTER_RADIO_OFF);
    EXPECT_EQ(1u, dev().count("radio_disable"));
    // Stops the test here if the port has no scan state, since the next line reads through the
    // pointer.
    ASSERT_NE(nullptr, StaScanState(a->PortList[0]));
    EXPECT_TRUE(StaScanState(a->PortList[0])->Flags & STA_SCAN_STOPPED) << "the station port's scans stopped";
}

TEST_F(InitializeTest, ADelayedRadioArmsTheRadioTimerAndKeepsTheSoftwareRadioOff)
{
    // The interval is in seconds: 3 here matches the 3000 ms that pass below.
    mp().set_u32(0, MP_G0_RADIO_POLL_INTERVAL, 3);
    MP_ADAPTER* a = bring_up();
    ASSERT_NE(nullptr, a->RadioPollTimer);
    EXPECT_EQ(0u, a->SwRadioState);
    EXPECT_EQ(0u, table().sw_phystate) << "the software state goes to the device off";
    EXPECT_TRUE(a->Flags & MP_ADAPTER_RADIO_OFF);
    // Moves the simulated time up to the timer's expiry. The software state then goes on, the
    // device's radio is enabled once and the radio-off flag is cleared.
    plat::run_for_ms(3000);
    EXPECT_EQ(1u, table().sw_phystate) << "switched on once the interval passed";
    EXPECT_EQ(1u, dev().count("radio_enable")) << "by the PHY-state work item";
    EXPECT_FALSE(a->Flags & MP_ADAPTER_RADIO_OFF);
}

/* ---- PHY tables ------------------------------------------------------------------------- */

TEST_F(InitializeTest, PhyTablesGiveOneHtPhyForEveryHtModeAndNoneForAuto)
{
    MP_ADAPTER* a = bring_up();
    ieee80211_radio* ic = &a->Hw->Radio.radio;
    // 11b, 11a, 11g, 11ng HT20, 11na HT20, 11na HT40+ in the protocol layer's order.
    ic->ic_modecaps = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 7) | (1u << 8) | (1u << 9);
    // Called directly so that the tables follow the capabilities just written and not those
    // present at bring-up.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpBuildPhyTables(a));
    ASSERT_EQ(4u, a->PhyCount);
    ULONG ht = a->PhyOfPhyMode[8];
    EXPECT_EQ(7u, a->PhyTypes[ht]);
    EXPECT_EQ(ht, a->PhyOfPhyMode[7]);
    EXPECT_EQ(ht, a->PhyOfPhyMode[9]);
    // Modes 1, 2 and 3 map to the Windows PHY types 4 (OFDM), 5 (HR-DSSS) and 6 (ERP); the HT PHY
    // above is type 7.
    EXPECT_EQ(4u, a->PhyTypes[a->PhyOfPhyMode[1]]);
    EXPECT_EQ(5u, a->PhyTypes[a->PhyOfPhyMode[2]]);
    EXPECT_EQ(6u, a->PhyTypes[a->PhyOfPhyMode[3]]);
    EXPECT_EQ(0xFFFFFFFFu, a->PhyOfPhyMode[0]);
    // Mode 4 is not among the capability bits set above, so it has no PHY.
    EXPECT_EQ(0xFFFFFFFFu, a->PhyOfPhyMode[4]);
    EXPECT_EQ(0xFFFFFFFFu, MpGetPhyIdForMode(a, 0));
    // The capability bits for modes 5 and 6 are not set either, yet the lookup answers with the
    // PHY of the matching plain mode.
    EXPECT_EQ(a->PhyOfPhyMode[1], MpGetPhyIdForMode(a, 5)) << "turbo A shares the 11a PHY";
    EXPECT_EQ(a->PhyOfPhyMode[3], MpGetPhyIdForMode(a, 6)) << "turbo G shares the 11g PHY";
}

/* ---- resources ---------------------------------------------------------------------------- */

struct ResourceCase {
    const char* desc;
    std::vector<UCHAR> types;
    ULONG value;
};

class Resources : public InitializeTest, public ::testing::WithParamInterface<ResourceCase> {};

TEST_P(Resources, AMissingOrForbiddenResourceIsAConflict)
{
    ASSERT_EQ(STATUS_SUCCESS, load());
    host::AdapterSpec s = spec();
    // A memory resource gets the real register window from the adapter's description, so only the
    // set of types can cause the conflict. Ports and interrupts get fixed numbers.
    for (UCHAR t : GetParam().types)
        s.resources.push_back(host::Resource{t, t == CmResourceTypeMemory ? s.register_base : 0x300,
                                             t == CmResourceTypeMemory ? s.register_length : 0x20, kLine});
    add(&s);
    EXPECT_EQ(NDIS_STATUS_RESOURCE_CONFLICT, host_->initialize(adapter_));
    // The whole log is compared, so a second entry for another missing resource would fail the
    // test.
    EXPECT_EQ(std::vector<std::string>{entry(0xC0001388, {GetParam().value})}, log_of(adapter_));
    EXPECT_EQ(0u, adapter_->mapped_windows());
}

// A port wins over whatever is missing: the last row lacks both memory and interrupt and still
// logs 103. With no port, a missing interrupt gives 107 and missing memory 108.
const ResourceCase kResourceCases[] = {
    {"I/O port beside memory and interrupt", {CmResourceTypeMemory, CmResourceTypePort, CmResourceTypeInterrupt}, 103},
    {"no interrupt", {CmResourceTypeMemory}, 107},
    {"no memory", {CmResourceTypeInterrupt}, 108},
    {"I/O port only", {CmResourceTypePort}, 103},
};
INSTANTIATE_TEST_SUITE_P(Table, Resources, ::testing::ValuesIn(kResourceCases));

TEST_F(InitializeTest, AFailedRegisterMappingIsLoggedOnceWithValue70)
{
    ASSERT_EQ(STATUS_SUCCESS, load());
    add();
    adapter_->fail_register_mapping(true);
    EXPECT_EQ(NDIS_STATUS_RESOURCES, host_->initialize(adapter_));
    // This value is hexadecimal, 112 in decimal, unlike the decimal values in the resource table.
    EXPECT_EQ(std::vector<std::string>{entry(0xC0001388, {0x70})}, log_of(adapter_));
}

/* ---- a failure at every step --------------------------------------------------------------- */

struct FailCase {
    const char* desc;
    std::function<void(MiniportTest&)> inject;
    NDIS_STATUS status;
    std::vector<std::string> log;
};

class FailureAtEveryStep : public InitializeTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailureAtEveryStep, OneLogEntryAtMostAndNothingLeft)
{
    const FailCase& c = GetParam();
    // These settings turn on the watchdog, the delayed radio and the send monitor, so that a late
    // failure also has their timers and threads to unwind.
    mp().set_u32(0, MP_G0_WATCHDOG_PERIOD, 500);
    mp().set_u32(0, MP_G0_RADIO_POLL_INTERVAL, 5);
    mp().set_u32(0, MP_G0_SEND_MONITOR_ENABLE, 1);
    mp().set_u16(0, MP_G0_SEND_MONITOR_PERIOD, 1);
    ASSERT_EQ(STATUS_SUCCESS, load());
    add();
    // Counted after load and add, so what the driver and the adapter's own set-up hold is not
    // taken for a leak.
    const size_t before = plat::outstanding_allocations();
    c.inject(*this);
    EXPECT_EQ(c.status, host_->initialize(adapter_));
    // Lifted before the checks, so the injected failure does not reach anything that runs after
    // initialise.
    plat::clear_failure_injection();
    EXPECT_EQ(c.log, log_of(adapter_));
    EXPECT_EQ(before, plat::outstanding_allocations()) << plat::leak_report();
    EXPECT_EQ(0u, plat::live_timer_objects());
    EXPECT_EQ(0u, plat::live_threads());
    EXPECT_EQ(0u, adapter_->mapped_windows());
    // Ten seconds is twice the radio interval of 5 set above, so a radio timer left behind would
    // expire within it and touch freed memory.
    plat::run_for_ms(10000);   // nothing of the adapter may fire any more
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(KEL_POOL_TAG("RtlS"))) << "no station port left";
}

// Makes the fake of the named miniport function answer with the given status.
void fail_status(const char* name, NDIS_STATUS s) { kel_fake::miniport().status[name] = s; }

// The rows that fail the nth allocation depend on the order in which initialise allocates. Under
// KelM the first block is the adapter, the second the registry block and the third the PAL object;
// under RtlS the second is the CCX state. An allocation added in between shifts these rows to
// another step.
const FailCase kFailCases[] = {
    {"adapter block", [](MiniportTest&) { plat::fail_allocations_with_tag(KEL_POOL_TAG("KelM"), true); },
     NDIS_STATUS_RESOURCES, {}},
    {"worker thread", [](MiniportTest&) { plat::fail_next_thread_creation(); }, STATUS_INSUFFICIENT_RESOURCES, {}},
    {"registry block", [](MiniportTest&) { plat::fail_nth_allocation_with_tag(KEL_POOL_TAG("KelM"), 2); },
     NDIS_STATUS_RESOURCES, {}},
    {"PAL object", [](MiniportTest&) { plat::fail_nth_allocation_with_tag(KEL_POOL_TAG("KelM"), 3); },
     NDIS_STATUS_RESOURCES, {}},
    {"work items", [](MiniportTest&) { plat::fail_allocations_with_tag(KEL_POOL_TAG("Qwit"), true); },
     NDIS_STATUS_RESOURCES, {}},
    {"hardware object", [](MiniportTest&) { plat::fail_allocations_with_tag(KEL_POOL_TAG("KelH"), true); },
     NDIS_STATUS_RESOURCES, {}},
    {"PCI header short", [](MiniportTest& t) { t.pci_.short_read_at(0, 63); }, NDIS_STATUS_ADAPTER_NOT_FOUND,
     {entry(0xC000138B, {0x65})}},
    {"register mapping", [](MiniportTest& t) { t.adapter_->fail_register_mapping(true); }, NDIS_STATUS_RESOURCES,
     {entry(0xC0001388, {0x70})}},
    {"device attach", [](MiniportTest& t) { t.table().attach_status = STATUS_UNSUCCESSFUL; }, STATUS_UNSUCCESSFUL,
     {entry(0xC000138B)}},
    {"default port's CCX state", [](MiniportTest&) { plat::fail_nth_allocation_with_tag(KEL_POOL_TAG("RtlS"), 2); },
     NDIS_STATUS_RESOURCES, {}},
    {"default port block", [](MiniportTest&) { plat::fail_allocations_with_tag(KEL_POOL_TAG("RtlS"), true); },
     NDIS_STATUS_RESOURCES, {}},
    {"port start", [](MiniportTest&) { fail_status("StaAdhocInitialize", NDIS_STATUS_FAILURE); }, NDIS_STATUS_FAILURE,
     {}},
    {"send engine", [](MiniportTest& t) { t.table().refuse.insert("tx_init"); }, NDIS_STATUS_RESOURCES, {}},
    {"receive engine", [](MiniportTest& t) { t.table().refuse.insert("rx_init"); }, NDIS_STATUS_RESOURCES, {}},
    {"station attributes",
     [](MiniportTest& t) { t.mp().on_call = [](const std::string& name) {
                               // Failing this tag from the start would stop at the default port's
                               // block, as in an earlier row. Waiting for this call lets the port
                               // come up first, so the failure falls on the station attributes.
                               if (name == "StaAdhocInitialize")   // the port is up: its pair lists fail
                                   plat::fail_allocations_with_tag(KEL_POOL_TAG("RtlS"), true);
                           }; },
     NDIS_STATUS_RESOURCES, {}},
    {"interrupt", [](MiniportTest&) { plat::fail_allocations_with_tag(KEL_POOL_TAG("NdIn"), true); },
     NDIS_STATUS_RESOURCES, {entry(0xC000138C, {110})}},
    {"device open", [](MiniportTest& t) { t.table().refuse.insert("open"); }, STATUS_UNSUCCESSFUL, {}},
    {"send monitor thread",
     // Armed once the native attributes are registered: no thread starts
     // between them and the monitor.
     [](MiniportTest& t) { t.dev().on_call = [&t](const std::string&) {
                               // Arming this at once would hit the worker thread, which is created
                               // much earlier. The hook runs on device calls and does nothing
                               // until the native attributes have been recorded.
                               if (!t.adapter_->attributes_of(0xA1).empty())
                                   plat::fail_next_thread_creation();
                           }; },
     NDIS_STATUS_FAILURE, {}},
};
INSTANTIATE_TEST_SUITE_P(Table, FailureAtEveryStep, ::testing::ValuesIn(kFailCases));

}  // namespace
}  // namespace ndis_test
