// The station's parts of the native 802.11 attributes and the CCX state the
// hang checks read. Their bodies come with the station port; until then the
// declarations are all there is.
#pragma once

#include "platform/ndis_miniport.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;
struct _MP_PORT;

// Fill (allocating) and free the extended-station and virtual Wi-Fi parts;
// the frees accept parts never built.
NDIS_STATUS StaBuildAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes);
void StaFreeAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes);
NDIS_STATUS MpBuildVWifiAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes);
void MpFreeVWifiAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes);
// True while the CCX layer is active on the port.
BOOLEAN StaCcxIsActive(struct _MP_PORT* port);
