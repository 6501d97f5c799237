// The driver entry: the personality switch, the NDIS version announced for
// each running version and "NotBlue" value, registration and unload.
#include <cstring>

#include "kdl/os/win_nwf/adapter_list.h"
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/mp_interrupt.h"
#include "platform/wdm_control.h"
#include "radiotest/tarv.h"
#include "tests/ndis/ndis_fixture.h"

namespace ndis_test {
namespace {

// Loads the driver through the host under different service-key values and running NDIS versions,
// then checks what the entry registered or returned. Values, versions and failures are scripted
// before load(), because the entry consults them during that call; afterwards the tests read the
// characteristics, driver object, debug prints and allocations. "Zul" decides whether the miniport
// registers at all, and "NotBlue" decides which NDIS version it announces. The table-driven suites
// reuse this fixture for those two values, and the remaining tests cover handlers, key access, a
// refused registration and unload.
class DriverEntryTest : public MiniportTest {};

TEST_F(DriverEntryTest, ZulOneRunsTheRadioTestEntryAndRegistersNothing)
{
    host_->set_service_dword(u"Zul", 1);
    // Capture must be on before load(), since the text looked for below is printed during the
    // entry itself.
    plat::capture_debug_prints(true);
    EXPECT_EQ(STATUS_SUCCESS, load());
    EXPECT_EQ(0u, host_->registrations());
    EXPECT_EQ(nullptr, g_MpDriverHandle);
    EXPECT_EQ(&TarvAddDevice, host_->driver_object()->AddDevice);
    EXPECT_EQ(&TarvUnload, host_->driver_object()->DriverUnload);
    // The entry leaves one device object behind, and the count must fall back to zero once the
    // unload routine has run.
    EXPECT_EQ(1u, plat::device_objects());
    bool printed = false;
    for (const auto& p : plat::debug_prints())
        printed |= p.text == "Tarv:DriverEntry: 1.5 for X64\n";
    EXPECT_TRUE(printed);
    host_->unload();
    EXPECT_EQ(0u, plat::device_objects());
}

TEST_F(DriverEntryTest, ZulOneReturnsTheRadioTestEntrysFailure)
{
    host_->set_service_dword(u"Zul", 1);
    // Armed ahead of load() so that the device creation inside the radio-test entry is the one
    // that fails.
    plat::fail_next_device_creation((NTSTATUS)0xC0000022);
    EXPECT_EQ((NTSTATUS)0xC0000022, load()) << "the radio-test entry's status unchanged";
    EXPECT_EQ(0u, host_->registrations());
    EXPECT_EQ(0u, plat::device_objects());
}

struct ZulCase {
    const char* desc;
    ULONG type;
    std::vector<uint8_t> data;
};

class ZulLoads : public DriverEntryTest, public ::testing::WithParamInterface<ZulCase> {};

TEST_P(ZulLoads, AnyOtherZulLoadsTheMiniport)
{
    // REG_NONE marks the row where the value is not written at all, so the entry meets a missing
    // "Zul" rather than an odd one.
    if (GetParam().type != REG_NONE)
        host_->set_service_value(u"Zul", GetParam().type, GetParam().data);
    EXPECT_EQ(STATUS_SUCCESS, load());
    EXPECT_EQ(0u, mp().count("TarvDriverEntry"));
    EXPECT_TRUE(host_->registered());
    EXPECT_EQ(host_->driver_object(), g_MpDriverObject);
}

// Near misses of the one accepted form, a four-byte REG_DWORD holding 1. The bytes 1, 0, 0 would
// read as 1 if the length were ignored, and the text row fails on its type.
const ZulCase kZulCases[] = {
    {"absent", REG_NONE, {}},
    {"two", REG_DWORD, {2, 0, 0, 0}},
    {"one as text", REG_SZ, {'1', 0}},
    {"one in three bytes", REG_DWORD, {1, 0, 0}},
};
INSTANTIATE_TEST_SUITE_P(Table, ZulLoads, ::testing::ValuesIn(kZulCases));

struct VersionCase {
    const char* desc;
    ULONG ndis_version;
    int not_blue;             // -1 absent, -2 a REG_BINARY 1, else a REG_DWORD
    UCHAR revision;
    USHORT size;
    UCHAR minor;
};

class AnnouncedVersion : public DriverEntryTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(AnnouncedVersion, FollowsTheRunningVersionOnlyWhenNotBlueIsSet)
{
    const VersionCase& c = GetParam();
    host_->set_ndis_version(c.ndis_version);
    // -2 stores the same four bytes as a DWORD 1 but typed REG_BINARY, so only the type differs;
    // -1 matches neither branch and leaves the value absent.
    if (c.not_blue == -2)
        host_->set_service_value(u"NotBlue", REG_BINARY, {1, 0, 0, 0});
    else if (c.not_blue >= 0)
        host_->set_service_dword(u"NotBlue", (ULONG)c.not_blue);
    plat::capture_debug_prints(true);
    ASSERT_EQ(STATUS_SUCCESS, load());
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& ch = host_->characteristics();
    EXPECT_EQ(NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, ch.Header.Type);
    EXPECT_EQ(c.revision, ch.Header.Revision);
    EXPECT_EQ(c.size, ch.Header.Size);
    EXPECT_EQ(6, ch.MajorNdisVersion);
    EXPECT_EQ(c.minor, ch.MinorNdisVersion);
    EXPECT_EQ(1, ch.MajorDriverVersion);
    EXPECT_EQ(9, ch.MinorDriverVersion);
    // Revision 1 is 136 bytes: the direct-OID handlers lie beyond it.
    EXPECT_EQ(c.revision == 2, ch.DirectOidRequestHandler != nullptr);
    bool printed = false;
    for (const auto& p : plat::debug_prints())
        printed |= p.text == "640_done\n" && p.component == 0 && p.level == 0;
    // The print goes with announcing minor 40, so rows where "NotBlue" takes effect must not
    // produce it.
    EXPECT_EQ(c.minor == 40, printed);
}

// Without a usable non-zero "NotBlue" the driver announces 6.40 even on 6.1. With 1 it follows the
// system: 6.1 gives 6.0 with the 136-byte revision 1, 6.20 gives 6.20, and 0x60028 (minor 0x28 =
// 40) stops at 6.30.
const VersionCase kVersionCases[] = {
    {"absent on 6.30", kNdis630, -1, 2, 152, 40},
    {"absent on 6.20", kNdis620, -1, 2, 152, 40},
    {"absent on 6.1", kNdis61, -1, 2, 152, 40},
    {"zero on 6.20", kNdis620, 0, 2, 152, 40},
    {"one on 6.1", kNdis61, 1, 1, 136, 0},
    {"one on 6.0", 0x60000, 1, 1, 136, 0},
    {"one on 6.20", kNdis620, 1, 2, 152, 20},
    {"one on 6.30", kNdis630, 1, 2, 152, 30},
    {"one on 6.40", 0x60028, 1, 2, 152, 30},
    {"binary one on 6.20 is ignored", kNdis620, -2, 2, 152, 40},
};
INSTANTIATE_TEST_SUITE_P(Table, AnnouncedVersion, ::testing::ValuesIn(kVersionCases));

TEST_F(DriverEntryTest, HandlersAreRegisteredAndTheCancelHandlersDoNothing)
{
    ASSERT_EQ(STATUS_SUCCESS, load());
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& ch = host_->characteristics();
    EXPECT_EQ(&MPInitialize, ch.InitializeHandlerEx);
    EXPECT_EQ(&MPHalt, ch.HaltHandlerEx);
    EXPECT_EQ(&MPUnload, ch.UnloadHandler);
    EXPECT_EQ(&MPCheckForHang, ch.CheckForHangHandlerEx);
    EXPECT_EQ(&MpCancelOidRequestNop, ch.CancelOidRequestHandler);
    EXPECT_EQ(&MpCancelOidRequestNop, ch.CancelDirectOidRequestHandler);
    EXPECT_EQ(0u, ch.Flags);
    // The null context and made-up request id would fault if the handler dereferenced either.
    ch.CancelOidRequestHandler(nullptr, (PVOID)0x1234);
    EXPECT_TRUE(mp().calls.empty() || mp().index_of("MPOidRequest") < 0);
}

TEST_F(DriverEntryTest, TheServiceKeyIsOpenedForQueryingOnlyAndClosed)
{
    // 2 rather than 1 keeps the entry on the miniport path, where "NotBlue" is read as well, which
    // gives the second open.
    host_->set_service_dword(u"Zul", 2);
    host_->set_service_dword(u"NotBlue", 1);
    ASSERT_EQ(STATUS_SUCCESS, load());
    auto opens = plat::registry_opens();
    ASSERT_EQ(2u, opens.size()) << "one open per value";
    for (const auto& o : opens) {
        EXPECT_EQ((ACCESS_MASK)KEY_QUERY_VALUE, o.access) << "reading needs no more";
        EXPECT_EQ((ULONG)(OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE), o.attributes);
    }
    EXPECT_EQ(0u, plat::open_key_handles());
}

TEST_F(DriverEntryTest, ARefusedRegistrationIsReturnedAndTheAdapterListStillWorks)
{
    host_->refuse_registration((NDIS_STATUS)0xC0010004);
    EXPECT_EQ((NTSTATUS)0xC0010004, load());
    EXPECT_FALSE(host_->registered());
    EXPECT_EQ(nullptr, g_MpDriverHandle);
    // The probe's own address serves as its handle, a key no other adapter can share.
    MP_ADAPTER probe{};
    probe.MiniportAdapterHandle = &probe;
    MpGlobalAdapterListAdd(&probe);
    EXPECT_EQ(&probe, MpGlobalAdapterLookup(&probe)) << "the list is initialised on failure too";
    // The probe lives on the stack, so it must leave the global list before the test returns.
    MpGlobalAdapterListRemove(&probe);
}

TEST_F(DriverEntryTest, UnloadDeregistersAndReleasesWhatIsStillTracked)
{
    ASSERT_EQ(STATUS_SUCCESS, load());
    // Deliberately never freed here: the count can return to the baseline only if the unload
    // releases it.
    void* left = kdl_os_mem_alloc_tracked(host_->driver_object(), 64, KEL_POOL_TAG("KelM"), 16, "test", 1, 0);
    ASSERT_NE(nullptr, left);
    host_->unload();
    EXPECT_FALSE(host_->registered());
    EXPECT_EQ(1u, host_->deregistrations());
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << "the tracked block went with the unload";
}

}  // namespace
}  // namespace ndis_test
