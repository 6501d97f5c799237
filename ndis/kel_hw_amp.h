// The hardware object's calls for a Bluetooth high-speed (AMP) link: the
// link's activity and the coexistence state the PAL's transport reports,
// kept in the hardware object, and the transmit power short-range mode
// takes when it is off.
#pragma once

#include "ndis/kel_hw.h"

// Marks a high-speed Bluetooth link active (on != 0) or not. Any level.
void HwSetAmpActive(KEL_HW* hw, BOOLEAN on);
BOOLEAN HwIsAmpActive(KEL_HW* hw);
// The coexistence state around the Bluetooth side's transport: flag, and
// whether the transport is open. Any level.
void HwSetAmpCoexState(KEL_HW* hw, BOOLEAN flag, BOOLEAN open);
// The stored state: bit 0 the flag, bit 1 open.
ULONG HwGetAmpCoexState(KEL_HW* hw);
// The device's maximum transmit power (capability 15, sub-capability 2)
// into *value; 0 when the device does not report it. Always 0.
NDIS_STATUS HwSetCap15Sub2(KEL_HW* hw, USHORT* value);
