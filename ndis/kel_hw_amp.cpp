// The hardware object's calls for a Bluetooth high-speed (AMP) link. The
// link's activity goes to the device too (its wake-on-wireless rekey flag:
// the offload engine takes the chip only while the Bluetooth side's
// transport is open); the coexistence state has no device operation and
// stays in the hardware object; the short-range power is the device's
// maximum transmit power.
#include "ndis/kel_hw_amp.h"

#include "ndis/kel_hw_internal.h"

namespace {

constexpr LONG kCoexFlag = 0x1;
constexpr LONG kCoexOpen = 0x2;

}  // namespace

void HwSetAmpActive(KEL_HW* hw, BOOLEAN on)
{
    InterlockedExchange(&hw->AmpActive, on ? 1 : 0);
    if (HwOps(hw) && HwOps(hw)->set_wow_rekey_flag)
        HwOps(hw)->set_wow_rekey_flag(HwDev(hw), (uint32_t)(on & 0xFF));
}

BOOLEAN HwIsAmpActive(KEL_HW* hw) { return InterlockedCompareExchange(&hw->AmpActive, 0, 0) ? TRUE : FALSE; }

void HwSetAmpCoexState(KEL_HW* hw, BOOLEAN flag, BOOLEAN open)
{
    InterlockedExchange(&hw->AmpCoexState, (flag ? kCoexFlag : 0) | (open ? kCoexOpen : 0));
}

ULONG HwGetAmpCoexState(KEL_HW* hw) { return (ULONG)InterlockedCompareExchange(&hw->AmpCoexState, 0, 0); }

NDIS_STATUS HwSetCap15Sub2(KEL_HW* hw, USHORT* value)
{
    uint32_t power = 0;
    *value = 0;
    if (HwOps(hw) && HwOps(hw)->get_max_txpower && HwOps(hw)->get_max_txpower(HwDev(hw), &power) == 0)
        *value = (USHORT)power;
    return NDIS_STATUS_SUCCESS;
}
