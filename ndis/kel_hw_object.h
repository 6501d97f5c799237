// The hardware object's memory: the protocol layer's radio record of the
// adapter (kel_net80211_radio, whose device handle, operations pointer and
// allocator handle the attach fills), followed by the hardware object's own
// fields. Only the NDIS layer looks inside.
#pragma once

#include "ndis/kel_hw.h"
#include "umac/adapter/kel_adapter.h"

struct _KEL_HW {
    kel_net80211_radio Radio;          // first: a KEL_HW is a radio handle
    HW_BUS_INFO* BusInfo;              // also the radio's operating-system handle
    volatile LONG LowPowerArmed;       // 1 while HwSetRadioState armed wake-on-wireless
    volatile LONG Resumed;             // 1 after HwRestoreRadioState woke the armed device
    volatile LONG OffloadFlags;        // HW_OFFLOAD_*
    volatile LONG AmpActive;           // 1 while a high-speed Bluetooth link is active
    volatile LONG AmpCoexState;        // bit 0 the transport's coexistence flag, bit 1 open
};
static_assert(offsetof(KEL_HW, Radio) == 0, "the radio record comes first");

// The device handle and operations of an attached object; null before the
// attach and after the detach.
inline kel_dev* HwDev(KEL_HW* hw) { return hw->Radio.dev; }
inline kel_dev_ops* HwOps(KEL_HW* hw) { return hw->Radio.ops; }
