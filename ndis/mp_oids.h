// What the adapter's life cycle calls of the OID path: the request
// handlers it registers, the supported-OID list of the general attributes
// and the PHY-state change. Their bodies come with the OID path; until then
// the declarations are all there is.
#pragma once

#include "platform/ndis_miniport.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;
struct _MP_WORKITEM;

NDIS_STATUS MPOidRequest(NDIS_HANDLE adapter_context, struct _NDIS_OID_REQUEST* request);
NDIS_STATUS MPDirectOidRequest(NDIS_HANDLE adapter_context, struct _NDIS_OID_REQUEST* request);
// The OIDs the miniport supports, for the general attributes.
const ULONG* MpSupportedOidList(ULONG* length_in_bytes);
// The adapter's port array: removes a listed port, moving the later ones
// down (built with the adapter's halt, which needs it).
void MpRemovePortFromList(MP_ADAPTER* adapter, struct _MP_PORT* port, const char* caller);
// Thin wrappers over the NDIS port calls; the NDIS status.
NDIS_STATUS MpDeactivateNdisPort(MP_ADAPTER* adapter, ULONG port_number);
NDIS_STATUS MpFreeNdisPort(MP_ADAPTER* adapter, ULONG port_number);
// Starts a PHY-state change not caused by an OID.
void MpRequestPhyStateChange(MP_ADAPTER* adapter, ULONG state);
// The PHY-state work item; frees its work item at the end. PASSIVE.
void MpPHYStateChangeWorkItem(PVOID adapter, struct _MP_WORKITEM* work_item);
