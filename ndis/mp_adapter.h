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
// Calls f on every listed port in array order.
template <typename F>
void MpForEachPort(MP_ADAPTER* adapter, F f)
{
    for (ULONG i = 0; i < adapter->NumberOfPorts && i < MP_MAX_PORTS; i++)
        if (adapter->PortList[i])
            f(adapter->PortList[i]);
}
// The adapter mutex with owner bookkeeping. PASSIVE.
void MpAcquireAdapterMutex(MP_ADAPTER* adapter, const char* function, ULONG line);
void MpReleaseAdapterMutex(MP_ADAPTER* adapter, const char* function, ULONG line);
void MpQueueInit(MP_QUEUE* queue);
BOOLEAN MpQueueIsEmpty(const MP_QUEUE* queue);
// An empty step: 0.
NDIS_STATUS MpNopSuccess(void);
