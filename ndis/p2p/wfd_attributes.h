// The Wi-Fi Direct part of the native 802.11 attributes. Its body comes with
// the Wi-Fi Direct ports; until then the declaration is all there is.
#pragma once

#include "platform/ndis_miniport.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;

NDIS_STATUS WfdBuildAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes);
// Accepts a part never built.
void WfdFreeAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes);
