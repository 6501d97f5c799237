// Shared between the hardware object's units.
#pragma once

#include "ndis/kel_hw_object.h"

constexpr ULONG HW_SUPPORTED_DEVICE_IDS = 24;
extern const USHORT kHwSupportedDeviceIds[HW_SUPPORTED_DEVICE_IDS];
