// The hardware object's life cycle: creation, resources, the PCI probe and
// configuration with the bridge fix-ups, the attach of the protocol and
// device layers, the low-power state, and release.
#include "include/kel_vendor.h"
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw_internal.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_registry.h"
#include "ndis/mp_status.h"
#include "umac/radio/ieee80211_radio.h"

namespace {

// Brings the adapter from a bare handle to a running radio and back. HwAttach makes the two linked
// records the other functions work on, HwSetResource maps the registers into the bus record, and
// the probe checks and sets up configuration space before HwAttachDevice starts the upper layers
// on that mapping. For sleep, HwSetRadioState either arms the device or stops it and notes which
// in LowPowerArmed; HwRestoreRadioState reads that note to choose its way back.
// HwDetachLowerLayers must come before HwRelease, which frees the memory the radio lives in.
constexpr ULONG kTagKelH = KEL_POOL_TAG("KelH");
constexpr const char* kSource = "..\\kel_hw.c";
constexpr ULONG kCodeNotFound = NDIS_ERROR_CODE_ADAPTER_NOT_FOUND;
constexpr ULONG kCodeDisabled = NDIS_ERROR_CODE_ADAPTER_DISABLED;
constexpr uint32_t kHalWowApLossWakeOff = 1u << 9;   // the offload word's engine AP-loss wake off

constexpr USHORT kCmdMemoryWriteInvalidate = 0x10;
constexpr USHORT kCmdBusMaster = 0x4;
// By bit: 0x200 fast back-to-back, 0x100 SERR, 0x40 parity error response, 0x4 bus master. The
// memory-space bit 0x2 is not in this value, so it stays as read unless the registry bits add it.
constexpr USHORT kCmdRequired = 0x344;     // memory, bus master, SERR, fast back-to-back
constexpr UCHAR kLatencyTimer = 0x80;
constexpr USHORT kConfig40Default = 0x80;

constexpr ULONG kPciAddressPort = 0xCF8;
constexpr ULONG kPciDataPort = 0xCFC;
constexpr ULONG kBridgeScanFunctions = 768;   // buses 0 to 2, 32 devices, 8 functions

constexpr ULONG kPowerCycleRegister = 0x705C;

// The caller's line is passed on so that the tracked allocation is recorded against the caller and
// not this helper. Null on failure.
void* alloc_zeroed(NDIS_HANDLE handle, ULONG size, int line)
{
    void* p = kdl_os_mem_alloc_tracked(handle, size, kTagKelH, NormalPoolPriority, kSource, line, 0);
    if (p)
        NdisZeroMemory(p, size);
    return p;
}

// PCI configuration space of the adapter: bytes moved.
ULONG config_read(HW_BUS_INFO* bus, ULONG offset, void* buffer, ULONG length)
{
    // A count below length is the only sign of failure, so callers that depend on the value must
    // compare it.
    return NdisMGetBusData(bus->MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, offset, buffer, length);
}

ULONG config_write(HW_BUS_INFO* bus, ULONG offset, const void* buffer, ULONG length)
{
    return NdisMSetBusData(bus->MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, offset, (PVOID)buffer, length);
}

ULONG HwPortReadDword(ULONG port) { return READ_PORT_ULONG((PULONG)(uintptr_t)port); }
void HwPortWriteDword(ULONG port, ULONG value) { WRITE_PORT_ULONG((PULONG)(uintptr_t)port, value); }

// Configuration space is little-endian: bytes 0x80, 0x11 give 0x1180.
USHORT header16(const UCHAR* h, ULONG offset) { return (USHORT)(h[offset] | h[offset + 1] << 8); }

// Read-modify-write of a bridge register with bit 3 cleared.
void clear_bridge_bit3(ULONG bridge_address, ULONG reg)
{
    // The address port keeps its selection, so the read and the write-back below reach the same
    // bridge register without selecting it again.
    HwPortWriteDword(kPciAddressPort, bridge_address + reg);
    ULONG value = HwPortReadDword(kPciDataPort);
    HwPortWriteDword(kPciDataPort, value & ~0x8u);
}

// The bridge only triggers this; the register cleared is the adapter's own cache line size.
void HwFixupBridge1180(KEL_HW* hw)
{
    UCHAR cache_line = 0;
    config_read(hw->BusInfo, 0x0C, &cache_line, 1);
    if (cache_line) {
        cache_line = 0;
        config_write(hw->BusInfo, 0x0C, &cache_line, 1);
    }
}

// True means the bridge model is known. For 0x7114 no register is changed: only a marker is left
// in registry group 4, and the answer is true even without that group.
bool HwFixupBridge1217(KEL_HW* hw, ULONG bridge_address, USHORT device)
{
    switch (device) {
    case 0x6832:
    case 0x6933:
    case 0x6972:
        clear_bridge_bit3(bridge_address, 0x94);
        return true;
    case 0x6872:
        clear_bridge_bit3(bridge_address, 0xD4);
        return true;
    case 0x7114:
        if (UCHAR* g4 = MpGetRegistryGroup(hw->BusInfo->Adapter, 4))
            g4[MP_G4_BRIDGE_MARKER] = 1;
        return true;
    default:
        return false;
    }
}

void HwFixupBridge1524(KEL_HW* hw)
{
    // This is the adapter's register 0x40, which HwConfigurePci has written just before the scan;
    // the zero must come second to last.
    USHORT zero = 0;
    config_write(hw->BusInfo, 0x40, &zero, 2);
}

// The device layer's notifications (the spectral sample batches) go to the
// companions as the adapter's private status. DISPATCH or below.
void HwOsNotify(void* osdev, void* data, uint32_t length)
{
    // The cast relies on HwAttachDevice, which stores the HW_BUS_INFO as ic_osdev and hands the
    // same pointer to kel_attach.
    if (osdev && data)
        MpIndicatePrivateStatus((HW_BUS_INFO*)osdev, data, length);
}

const ieee80211_os_handler_table kHwOsHandlers = {nullptr, HwOsNotify};

}  // namespace

// On success the caller owns the object and gives it back through HwRelease. If the first
// allocation fails *out is not written, so the status must be checked before the pointer is used.
NDIS_STATUS HwAttach(NDIS_HANDLE adapter_handle, KEL_HW** out, MP_ADAPTER* adapter)
{
    auto* hw = (KEL_HW*)alloc_zeroed(adapter_handle, sizeof(KEL_HW), __LINE__);
    if (!hw)
        return NDIS_STATUS_RESOURCES;
    auto* bus = (HW_BUS_INFO*)alloc_zeroed(adapter_handle, sizeof(HW_BUS_INFO), __LINE__);
    if (!bus) {
        kdl_os_mem_free_tracked(hw);
        *out = nullptr;
        return NDIS_STATUS_RESOURCES;
    }
    hw->BusInfo = bus;
    bus->MiniportAdapterHandle = adapter_handle;
    bus->Adapter = adapter;
    bus->MemoryWriteInvalidate = 0;
    *out = hw;
    return NDIS_STATUS_SUCCESS;
}

// Takes one resource descriptor per call. Types other than interrupt and memory are accepted and
// ignored, so a caller can pass its whole list through.
NDIS_STATUS HwSetResource(KEL_HW* hw, const CM_PARTIAL_RESOURCE_DESCRIPTOR* resource)
{
    HW_BUS_INFO* bus = hw->BusInfo;
    switch (resource->Type) {
    case CmResourceTypeInterrupt:
        bus->InterruptLevel = resource->u.Interrupt.Level;
        return NDIS_STATUS_SUCCESS;
    case CmResourceTypeMemory: {
        bus->PhysicalAddress = (ULONGLONG)resource->u.Memory.Start.QuadPart;
        NDIS_STATUS status = NdisMMapIoSpace(&bus->RegisterBase, bus->MiniportAdapterHandle, resource->u.Memory.Start,
                                             resource->u.Memory.Length);
        if (status != NDIS_STATUS_SUCCESS) {
            NdisWriteErrorLogEntry(bus->MiniportAdapterHandle, NDIS_ERROR_CODE_RESOURCE_CONFLICT, 1,
                                   HW_ERROR_VALUE_MAPPING);
            return status;
        }
        // Set only after the mapping worked: HwAttachDevice checks register offsets against this
        // length and HwRelease unmaps with it.
        bus->RegisterLength = resource->u.Memory.Length;
        return NDIS_STATUS_SUCCESS;
    }
    default:
        return NDIS_STATUS_SUCCESS;
    }
}

BOOLEAN HwIsSupportedDeviceId(USHORT device_id)
{
    for (USHORT id : kHwSupportedDeviceIds)
        if (id == device_id)
            return TRUE;
    return FALSE;
}

// The two outputs are filled only for a short read or an unsupported device. A failure in
// HwConfigurePci leaves them alone, because that function writes its own error log entry.
NDIS_STATUS HwProbePciDevice(KEL_HW* hw, ULONG* error_code, ULONG* error_value)
{
    UCHAR header[64];
    if (config_read(hw->BusInfo, 0, header, sizeof header) < sizeof header) {
        *error_code = kCodeNotFound;
        *error_value = HW_ERROR_VALUE_SHORT_READ;
        return NDIS_STATUS_ADAPTER_NOT_FOUND;
    }
    if (header16(header, 0x00) != KEL_PCI_VENDOR_ID || !HwIsSupportedDeviceId(header16(header, 0x02))) {
        *error_code = kCodeNotFound;
        *error_value = HW_ERROR_VALUE_UNSUPPORTED;
        return NDIS_STATUS_ADAPTER_NOT_FOUND;
    }
    return HwConfigurePci(hw, header);
}

// The header is the caller's snapshot from before any write here, and later steps rely on its old
// values. Without registry group 4 the built-in defaults apply and the bridge scan is left out.
NDIS_STATUS HwConfigurePci(KEL_HW* hw, const UCHAR header[64])
{
    HW_BUS_INFO* bus = hw->BusInfo;
    ULONG code = kCodeNotFound;
    ULONG value = 0;
    UCHAR* g4 = MpGetRegistryGroup(bus->Adapter, 4);

    bus->VendorId = header16(header, 0x00);
    bus->RevisionId = header[0x08];
    bus->SubsystemVendorId = header16(header, 0x2C);
    bus->SubsystemId = header16(header, 0x2E);
    bus->DeviceId = header16(header, 0x02);
    bus->CacheLineSize = header[0x0C];

    const USHORT command = header16(header, 0x04);
    // The flag survives only if it was already 1 and the device has the bit on. HwAttach starts it
    // at 0.
    bus->MemoryWriteInvalidate = bus->MemoryWriteInvalidate == 1 && (command & kCmdMemoryWriteInvalidate) ? 1 : 0;

    // Memory write and invalidate is dropped, the required bits are added, and then the registry's
    // extra bits. With no extra bits, 0x0012 becomes 0x0346.
    USHORT new_command = (USHORT)((command & ~kCmdMemoryWriteInvalidate) | kCmdRequired |
                                  (g4 ? MpRegU16(g4, MP_G4_COMMAND_BITS) : 0));
    ULONG written = config_write(bus, 0x04, &new_command, 2);
    // A device already mastering the bus goes on whatever the write did.
    if (!(command & kCmdBusMaster)) {
        if (written != 2) {
            value = HW_ERROR_VALUE_SHORT_WRITE;
            goto fail;
        }
        // A complete write does not prove that the bit stuck, so it is read back; a device that
        // refuses bus mastering is reported as disabled.
        USHORT read_back = 0;
        if (config_read(bus, 0x04, &read_back, 2) != 2) {
            value = HW_ERROR_VALUE_SHORT_READ;
            goto fail;
        }
        if (!(read_back & kCmdBusMaster)) {
            code = kCodeDisabled;
            value = HW_ERROR_VALUE_DISABLED;
            goto fail;
        }
    }

    {
        // These variables sit in their own block because C++ does not allow the earlier jumps to
        // the fail label to pass initialised variables that are still in scope there.
        UCHAR latency = kLatencyTimer;
        if (config_write(bus, 0x0D, &latency, 1) != 1) {
            code = kCodeDisabled;
            value = HW_ERROR_VALUE_DISABLED;
            goto fail;
        }
        USHORT v40 = g4 ? MpRegU16(g4, MP_G4_CONFIG_0x40) : kConfig40Default;
        if (config_write(bus, 0x40, &v40, 2) != 2) {
            code = kCodeDisabled;
            value = HW_ERROR_VALUE_DISABLED;
            goto fail;
        }
    }

    // Runs after the write to 0x40 and before the cache line default, since the fix-ups change
    // both of those registers.
    if (g4 && g4[MP_G4_BRIDGE_SCAN])
        HwScanPciBridges(hw);

    // Tests the snapshot, not the register: a size that was set at the probe and then cleared by
    // HwFixupBridge1180 stays cleared. Only a size of 0 at the probe gets the registry value, or 1
    // if none is configured. A failed write here does not fail the probe.
    if (header[0x0C] == 0) {
        USHORT configured = g4 ? MpRegU16(g4, MP_G4_CACHE_LINE) : 0;
        UCHAR cache_line = configured ? (UCHAR)configured : 1;
        config_write(bus, 0x0C, &cache_line, 1);
        bus->CacheLineSize = cache_line;
    }
    return NDIS_STATUS_SUCCESS;

fail:
    // The log entry carries the precise cause, while the caller gets the same status for each of
    // them.
    NdisWriteErrorLogEntry(bus->MiniportAdapterHandle, code, 1, value);
    return NDIS_STATUS_ADAPTER_NOT_FOUND;
}

BOOLEAN HwScanPciBridges(KEL_HW* hw)
{
    bool applied = false;
    for (ULONG i = 0; i < kBridgeScanFunctions; i++) {
        // Bit 31 enables the configuration access, and i holds bus, device and function in 8, 5
        // and 3 bits. For i = 300 that is bus 1, device 5, function 4, at address 0x80012C00.
        const ULONG address = 0x80000000u + i * 0x100;
        HwPortWriteDword(kPciAddressPort, address);
        const ULONG id = HwPortReadDword(kPciDataPort);
        // The vendor is the low half: 0x04781180 is vendor 0x1180, device 0x0478. An absent
        // function reads as all ones and matches no case.
        const USHORT vendor = (USHORT)id;
        const USHORT device = (USHORT)(id >> 16);
        if (vendor == 0x1180 && device == 0x0478) {
            HwFixupBridge1180(hw);
            applied = true;
        } else if (vendor == 0x1217) {
            // Or-ed in, so an unknown model does not erase a fix-up applied earlier in the scan.
            applied |= HwFixupBridge1217(hw, address, device);
        } else if (vendor == 0x1524 && (device == 0x1410 || device == 0x1421)) {
            HwFixupBridge1524(hw);
            applied = true;
        }
    }
    return applied ? TRUE : FALSE;
}

NDIS_STATUS HwAttachDevice(KEL_HW* hw, UCHAR* group4, UCHAR* group5, UCHAR* group3)
{
    HW_BUS_INFO* bus = hw->BusInfo;
    kel_net80211_radio* kr = &hw->Radio;
    // The bus record and the notification handlers are in place before kel_attach is called with
    // this radio.
    kr->radio.ic_osdev = bus;
    kr->radio.ic_os_handlers = &kHwOsHandlers;

    // A D3hot-D0 cycle for boards that need it; the chip register is read
    // only inside the mapped window.
    if (group4 && group4[MP_G4_POWER_CYCLE]) {
        UCHAR cap = 0;
        config_read(bus, 0x60, &cap, 1);
        // The window must reach to 0x7060, the end of this 4-byte register. The tests before the
        // read also skip it when no registers are mapped.
        if (cap != 0x10 && bus->RegisterBase && bus->RegisterLength >= kPowerCycleRegister + 4 &&
            READ_REGISTER_ULONG((volatile ULONG*)((PUCHAR)bus->RegisterBase + kPowerCycleRegister)) == 1) {
            // The low two bits of this register select the power state. Both values come from the
            // one read, so 0x0100 is written as 0x0103 and then 0x0100, and the other bits stay as
            // they were.
            USHORT pmcsr = 0;
            config_read(bus, 0x48, &pmcsr, 2);
            USHORT d3 = (USHORT)(pmcsr | 0x3);
            USHORT d0 = (USHORT)(pmcsr & ~0x3);
            config_write(bus, 0x48, &d3, 2);
            config_write(bus, 0x48, &d0, 2);
        }
    }

    // The lock has to be ready before the memory handle is created, since the handle takes its
    // address for the lock callbacks.
    HwSpinLockInit(&kr->mem_lock);
    kr->mem_handle = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, bus, kdl_os_spin_lock_cb,
                                           kdl_os_spin_unlock_cb, &kr->mem_lock, nullptr);
    if (!kr->mem_handle)
        return NDIS_STATUS_RESOURCES;
    bus->MemoryHandle = kr->mem_handle;

    if (group5) {
        // Taken after the power cycle and before MpRegistryHalConfig is given group 5. Offset
        // 0x70C is stored in two places of the group. The dword starts at 0, so a read that moves
        // nothing stores 0 and not the previous value.
        static const struct {
            ULONG config_offset;
            ULONG group_offset;
        } snapshot[] = {{0x70C, MP_G5_SNAPSHOT_70C_A}, {0x00, MP_G5_SNAPSHOT_00}, {0x08, MP_G5_SNAPSHOT_08},
                        {0x2C, MP_G5_SNAPSHOT_2C},     {0x40, MP_G5_SNAPSHOT_40}, {0x70C, MP_G5_SNAPSHOT_70C_B}};
        for (const auto& s : snapshot) {
            ULONG dword = 0;
            config_read(bus, s.config_offset, &dword, 4);
            NdisMoveMemory(group5 + s.group_offset, &dword, 4);
        }
    }

    // These records and the bus record below live on the stack, so their addresses are good only
    // until this function returns.
    kel_dev_config dev_config;
    kel_hal_config_block hal_config;
    ieee80211_reg_params proto_config;
    NdisZeroMemory(&dev_config, sizeof dev_config);
    NdisZeroMemory(&hal_config, sizeof hal_config);
    MpRegistryDeviceConfig(group4, group3, &dev_config);
    MpRegistryHalConfig(group5, &hal_config);
    // "disableWakeOnApLost" reaches the offload engine too, whose own wake on
    // the access point's deauthentication or disassociation follows bit 9 of
    // the hardware layer's offload word.
    if (dev_config.wow_switch[1] & 1)
        hal_config.kc_common.kc_wow_feature |= kHalWowApLossWakeOff;
    MpRegistryProtocolConfig(group3, &proto_config);
    kel_hal_bus_record bus_record{bus, (volatile uint32_t*)bus->RegisterBase, NdisInterfacePci};

    NTSTATUS status = kel_attach(bus->DeviceId, &bus_record, kr, bus, &dev_config, &hal_config, &proto_config);
    if (status != STATUS_SUCCESS) {
        NdisWriteErrorLogEntry(bus->MiniportAdapterHandle, kCodeNotFound, 0);
        // The handle is the hardware object's: the attach leaves it.
        kdl_mem_handle_destroy(kr->mem_handle, nullptr);
        // Both copies of the pointer are cleared so that neither is left naming the destroyed
        // handle. The register mapping stays for HwRelease to undo.
        kr->mem_handle = nullptr;
        bus->MemoryHandle = nullptr;
        return status;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS HwAllocMacAddress(KEL_HW* hw, UCHAR address[6])
{
    // Zeroed first, so the caller has a defined address even if the radio offers no allocation
    // hook and the call fails.
    NdisZeroMemory(address, 6);
    ieee80211_radio* ic = &hw->Radio.radio;
    if (!ic->ic_vap_alloc_macaddr || ic->ic_vap_alloc_macaddr(ic, address) != 0)
        return NDIS_STATUS_RESOURCES;
    return NDIS_STATUS_SUCCESS;
}

void HwFreeMacAddress(KEL_HW* hw, const UCHAR address[6])
{
    ieee80211_radio* ic = &hw->Radio.radio;
    if (ic->ic_vap_free_macaddr)
        ic->ic_vap_free_macaddr(ic, address);
}

void HwDetachLowerLayers(KEL_HW* hw)
{
    // Nothing is attached before a successful HwAttachDevice.
    if (HwDev(hw))
        kel_detach(&hw->Radio);
}

void HwRelease(KEL_HW* hw)
{
    // Order matters: unmapping needs the handle, base and length in the bus record, and the bus
    // record is reached through hw, so hw goes last. A null bus record or an unmapped window is
    // accepted. The caller's pointer is invalid afterwards.
    HW_BUS_INFO* bus = hw->BusInfo;
    if (bus) {
        if (bus->RegisterBase) {
            NdisMUnmapIoSpace(bus->MiniportAdapterHandle, bus->RegisterBase, bus->RegisterLength);
            bus->RegisterBase = nullptr;
            bus->RegisterLength = 0;
        }
        kdl_os_mem_free_tracked(bus);
    }
    kdl_os_mem_free_tracked(hw);
}

KEL_HW* HwGetDevHandle(KEL_HW* hw) { return hw; }

void HwSetRadioState(KEL_HW* hw, BOOLEAN wake_requested)
{
    kel_dev* dev = HwDev(hw);
    kel_dev_ops* ops = HwOps(hw);
    if (!dev || !ops)
        return;
    // A request alone is not enough: the device layer must offer the query and report wake offload
    // as enabled.
    const bool wake = wake_requested && ops->wow_offload_enabled && ops->wow_offload_enabled(dev);
    HwSetWowFeature(hw, 3, wake ? 1 : 0);
    // Exchanging 0 for 0 changes nothing and serves as an atomic read of the flags.
    const LONG offload = InterlockedCompareExchange(&hw->OffloadFlags, 0, 0);
    // An armed wake timer keeps the device armed in both cases, but armed NLO counts only if no
    // wake was requested. With NLO alone armed, a request that the device layer turns down ends in
    // the stop branch.
    if ((offload & HW_OFFLOAD_WAKE_TIMER_ARMED) || wake || (!wake_requested && (offload & HW_OFFLOAD_NLO_ARMED))) {
        if (ops->set_wow_enable)
            ops->set_wow_enable(dev, 0);
        InterlockedExchange(&hw->LowPowerArmed, 1);
    } else {
        // The switch polling ends before the radio stops; HwRestoreRadioState starts it again
        // after a successful open.
        if (ops->rfkill_poll_control)
            ops->rfkill_poll_control(dev, 0);
        kel_net80211_stop(&hw->Radio);
        InterlockedExchange(&hw->LowPowerArmed, 0);
    }
    InterlockedExchange(&hw->Resumed, 0);
}

// Both ways of going to sleep end in the same open call. A radio that was stopped goes straight to
// it, while an armed device was left running and must first be woken and stopped.
NDIS_STATUS HwRestoreRadioState(KEL_HW* hw, ULONG argument)
{
    kel_dev* dev = HwDev(hw);
    kel_dev_ops* ops = HwOps(hw);
    if (!dev || !ops)
        return NDIS_STATUS_FAILURE;
    if (InterlockedCompareExchange(&hw->LowPowerArmed, 0, 0) == 1) {
        if (ops->wow_wakeup)
            ops->wow_wakeup(dev);
        if (ops->stop)
            ops->stop(dev);
        // The sleep state is settled before the open, so a retry after a failed open does not wake
        // and stop the device again. Resumed stays 1 until the next HwSetRadioState.
        InterlockedExchange(&hw->LowPowerArmed, 0);
        InterlockedExchange(&hw->Resumed, 1);
        InterlockedAnd(&hw->OffloadFlags, ~(HW_OFFLOAD_NLO_ARMED | HW_OFFLOAD_WAKE_TIMER_ARMED));
        // The device was stopped above: the next open must be a first open.
        InterlockedCompareExchange(&hw->Radio.opened, 0, 1);
    }
    // Only the low 8 bits of the argument are passed on, so 0x100 would arrive as 0.
    NTSTATUS status = kel_net80211_open_once(&hw->Radio, (uint8_t)argument);
    if (status != STATUS_SUCCESS)
        return status;
    if (ops->rfkill_poll_control)
        ops->rfkill_poll_control(dev, 1);
    return NDIS_STATUS_SUCCESS;
}
