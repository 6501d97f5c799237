// Driver entry: the choice between the radio-test and the miniport
// personalities, the NDIS version the characteristics announce, the
// miniport registration and unload.
#include "ndis/mp_main.h"

#include "kdl/os/win_nwf/adapter_list.h"
#include "kdl/os/win_nwf/kdl_mem.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_interrupt.h"
#include "ndis/mp_oids.h"

// Decides at load which personality the driver takes and, for the miniport, registers its handlers
// with NDIS. One DWORD under the service key selects the radio-test entry, which then replaces the
// rest of the load. Otherwise the running NDIS version and a second DWORD settle the
// characteristics' revision and the version announced. Registration fills g_MpDriverHandle, which
// unload gives back before the remaining allocations are freed.
PDRIVER_OBJECT g_MpDriverObject;
NDIS_HANDLE g_MpDriverHandle;
NDIS_HANDLE g_MpDriverContext;
KMUTEX g_MpControlDeviceMutex;

namespace {

constexpr ULONG kTagCpuc = KEL_POOL_TAG("CPUC");
// The major version sits in the high 16 bits and the minor in the low ones: 0x60001 is 6.1, and
// 0x6001E is 6.30 because 0x1E is 30.
constexpr ULONG kNdis61 = 0x60001;
constexpr ULONG kNdis630 = 0x6001E;

// Reads the value only: the key is opened for querying, nothing more.
void read_service_dword(PUNICODE_STRING registry_path, PCWSTR name, ULONG* value)
{
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, registry_path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    // Every failure from here on leaves the output untouched, so the caller's initial value serves
    // as the default.
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes)))
        return;

    ULONG size = 0;
    // The first query passes no buffer and only learns the size needed, which covers the
    // information header as well as the data.
    NTSTATUS status = ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, nullptr, 0, &size);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || size == 0) {
        ZwClose(key);
        return;
    }
    auto* info = (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(PagedPool, size, kTagCpuc);
    if (!info) {
        ZwClose(key);
        return;
    }
    // The value can change between the two queries. If it no longer fits, this one fails and the
    // default stays.
    status = ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, info, size, &size);
    // Exactly four bytes are copied, so a string or a value of another length is ignored.
    if (NT_SUCCESS(status) && info->Type == REG_DWORD && info->DataLength == sizeof(ULONG))
        NdisMoveMemory(value, info->Data, sizeof(ULONG));
    ExFreePoolWithTag(info, 0);
    ZwClose(key);
}

}  // namespace

void MpReadServiceDwordZul(PUNICODE_STRING registry_path, ULONG* value)
{
    read_service_dword(registry_path, u"Zul", value);
}

void MpReadServiceDwordNotBlue(PUNICODE_STRING registry_path, ULONG* value)
{
    read_service_dword(registry_path, u"NotBlue", value);
}

// NDIS calls this during registration, and a failure status would make the registration fail;
// there are no optional handlers to add.
NDIS_STATUS MPSetOptions(NDIS_HANDLE, NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }

// Serves as the cancel handler for both ordinary and direct OID requests; a cancel has no effect
// on the request.
void MpCancelOidRequestNop(NDIS_HANDLE, PVOID) {}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path)
{
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    ULONG zul = 0;
    ULONG not_blue = 0;

    MpReadServiceDwordZul(registry_path, &zul);
    // Only the exact value 1 selects the radio test. A missing or malformed value leaves the 0 set
    // above and continues with the miniport.
    if (zul == 1)
        return TarvDriverEntry(driver_object, registry_path);

    g_MpDriverObject = driver_object;

    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars;
    NdisZeroMemory(&chars, sizeof chars);
    const ULONG version = NdisGetVersion();
    // NDIS 6.1 and older get the shorter revision 1 layout, announced as 6.0. A version of
    // 0x60014, which is 6.20, falls into the middle branch and is announced with minor 20.
    if (version <= kNdis61) {
        chars.Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
        chars.Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
        chars.MinorNdisVersion = 0;
    } else if (version < kNdis630) {
        chars.Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
        chars.Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
        chars.MinorNdisVersion = 20;
    } else {
        chars.Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
        chars.Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
        chars.MinorNdisVersion = 30;
    }
    MpReadServiceDwordNotBlue(registry_path, &not_blue);
    // Zero, which is also what a missing value leaves, replaces the choice made above with 6.40;
    // any other value keeps it.
    if (not_blue == 0) {
        chars.Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
        chars.Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
        chars.MinorNdisVersion = 40;
        DbgPrintEx(0, 0, "640_done\n");
    }

    chars.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
    chars.MajorNdisVersion = 6;
    chars.MajorDriverVersion = 1;
    chars.MinorDriverVersion = 9;
    chars.Flags = 0;
    chars.SetOptionsHandler = MPSetOptions;
    chars.InitializeHandlerEx = MPInitialize;
    chars.HaltHandlerEx = MPHalt;
    chars.UnloadHandler = MPUnload;
    chars.PauseHandler = MPPause;
    chars.RestartHandler = MPRestart;
    chars.OidRequestHandler = MPOidRequest;
    chars.SendNetBufferListsHandler = MPSendNetBufferLists;
    chars.ReturnNetBufferListsHandler = MPReturnNetBufferLists;
    chars.CancelSendHandler = MPCancelSend;
    chars.CheckForHangHandlerEx = MPCheckForHang;
    chars.ResetHandlerEx = MPReset;
    chars.DevicePnPEventNotifyHandler = MPDevicePnPEventNotify;
    chars.ShutdownHandlerEx = MPShutdown;
    chars.CancelOidRequestHandler = MpCancelOidRequestNop;
    // The direct OID handlers belong to the revision 2 layout. Under revision 1 they lie past the
    // announced size, so NDIS does not look at them.
    chars.DirectOidRequestHandler = MPDirectOidRequest;
    chars.CancelDirectOidRequestHandler = MpCancelOidRequestNop;

    status = NdisMRegisterMiniportDriver(driver_object, registry_path, g_MpDriverContext, &chars, &g_MpDriverHandle);
    if (status == NDIS_STATUS_SUCCESS)
        KeInitializeMutex(&g_MpControlDeviceMutex, 0xFFFF);
    else if (g_MpDriverHandle)
        NdisMDeregisterMiniportDriver(g_MpDriverHandle);
    MpGlobalAdapterListInit();
    return status;
}

void MPUnload(PDRIVER_OBJECT)
{
    // Deregistering comes first, so that the memory is released only after NDIS has given up the
    // handlers that could use it.
    NdisMDeregisterMiniportDriver(g_MpDriverHandle);
    g_MpDriverHandle = nullptr;
    kdl_os_mem_free_all();
}
