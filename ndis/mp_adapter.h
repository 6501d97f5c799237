// The miniport adapter object: allocation, registry, attributes, the adapter
// mutex and the flag helpers. The record itself (MP_ADAPTER) is laid out in
// kdl/os/win_nwf/mp_adapter_record.h, where the OS layer reads it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kdl/os/win_nwf/mp_adapter_record.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_engines.h"
#include "platform/ndis_api.h"

// ---- the adapter object ------------------------------------------------------------------

// Allocates the adapter with its services and hardware object. 0 or a failure
// status with *adapter null and everything built freed. PASSIVE.
NDIS_STATUS MpAllocateAdapter(NDIS_HANDLE adapter_handle, MP_ADAPTER** adapter);
// Releases the ports' and lower layers' objects (before MpFreeAdapter).
void MpTerminateAdapter(MP_ADAPTER* adapter);
// Frees the hardware object, the work items, buffers and the block.
void MpFreeAdapter(MP_ADAPTER* adapter);
// Copies group 0 into the adapter and derives the feature flags. 0.
NDIS_STATUS MpApplyAdapterRegistry(MP_ADAPTER* adapter, UCHAR* group0);
// Checks the translated resources; the error code and value for the log.
NDIS_STATUS MpValidateResources(MP_ADAPTER* adapter, PNDIS_RESOURCE_LIST resources, ULONG* error_code,
                                ULONG* error_value);
NDIS_STATUS MpInitializeLowerLayers(MP_ADAPTER* adapter);
NDIS_STATUS MpBuildPhyTables(MP_ADAPTER* adapter);
// 0xFFFFFFFF (any PHY) for mode 0; mode 5 and 6 share the PHYs of 1 and 3.
ULONG MpGetPhyIdForMode(MP_ADAPTER* adapter, ULONG phy_mode);
NDIS_STATUS MpSetNative80211Attributes(MP_ADAPTER* adapter);
NDIS_STATUS MpBuildPhyAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes);
void MpFreePhyAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes);
NDIS_STATUS MpSetGeneralAttributes(MP_ADAPTER* adapter);
// The port's current address from its vap, traffic counters cleared; the
// maximum frame size (which it returns).
ULONG MpPortSyncMacAddress(struct _MP_PORT* port);
// Counts a soft-AP vap. 0.
NDIS_STATUS MpAcquireApVapSlot(MP_ADAPTER* adapter);
// 0, or 0xC0010015 when no vap was counted (the count stays 0).
NDIS_STATUS MpReleaseApVapSlot(MP_ADAPTER* adapter);
// The status with which the data path refuses work, from the flags.
NDIS_STATUS MpGetRefusalStatus(MP_ADAPTER* adapter);
// 1 when this call wrote the hardware-failure log entry and asked for removal.
ULONG MpReportHardwareFailure(MP_ADAPTER* adapter);
// Atomic flag changes; the previous flags.
LONG MpAtomicModifyFlags(MP_ADAPTER* adapter, LONG set, LONG clear);
// The flags as other processors last changed them.
inline LONG MpReadFlags(MP_ADAPTER* adapter) { return ReadAcquire(&adapter->Flags); }
// The port array changes only under the adapter mutex, but the OS's
// requests, the PAL's, the data path and the indications look ports up
// without it, on any processor. A port is stored in its slot before the count
// that lists it is raised; slots and count are read atomically, so a reader
// that finds a port also sees the fields it was published with.
inline ULONG MpPortCount(MP_ADAPTER* adapter)
{
    const ULONG count = (ULONG)ReadAcquire((LONG const volatile*)&adapter->NumberOfPorts);
    return count < MP_MAX_PORTS ? count : MP_MAX_PORTS;
}
// The kernel's ReadPointerAcquire and WritePointerRelease: no locked cycle
// on the send path's lookups.
inline struct _MP_PORT* MpPortAt(MP_ADAPTER* adapter, ULONG index)
{
    return __atomic_load_n(&adapter->PortList[index], __ATOMIC_ACQUIRE);
}
// Under the adapter mutex.
inline void MpSetPortAt(MP_ADAPTER* adapter, ULONG index, struct _MP_PORT* port)
{
    __atomic_store_n(&adapter->PortList[index], port, __ATOMIC_RELEASE);
}
// Calls f on every listed port in array order.
template <typename F>
void MpForEachPort(MP_ADAPTER* adapter, F f)
{
    const ULONG count = MpPortCount(adapter);
    for (ULONG i = 0; i < count; i++)
        if (struct _MP_PORT* port = MpPortAt(adapter, i))
            f(port);
}
// The adapter mutex with owner bookkeeping. PASSIVE.
void MpAcquireAdapterMutex(MP_ADAPTER* adapter, const char* function, ULONG line);
void MpReleaseAdapterMutex(MP_ADAPTER* adapter, const char* function, ULONG line);
void MpQueueInit(MP_QUEUE* queue);
BOOLEAN MpQueueIsEmpty(const MP_QUEUE* queue);
// An empty step: 0.
NDIS_STATUS MpNopSuccess(void);
