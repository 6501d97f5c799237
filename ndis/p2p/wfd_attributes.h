// The Wi-Fi Direct part of the native 802.11 attributes (wfd_attributes.cpp)
// and the device-type conversion of the configuration OIDs.
#pragma once

#include "platform/ndis_miniport.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;

// Only on a radio with Wi-Fi Direct: the three modes in the capability, the
// 72-byte block with a device address and two interface addresses
// allocated from the adapter's pool (kept in the adapter).
NDIS_STATUS WfdBuildAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes);
// Accepts a part never built.
void WfdFreeAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes);
// A DOT11_WFD_DEVICE_TYPE (category, sub-category in host order, OUI) as
// WPS orders it: category (big-endian), OUI, sub-category (big-endian).
void WfdConvertDeviceType(const UCHAR* oid_type, UCHAR* stored);
