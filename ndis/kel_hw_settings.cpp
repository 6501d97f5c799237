// The hardware object's station settings: the association id the device
// keeps for wake-on-wireless and the band a new group prefers.
#include "ndis/kel_hw_internal.h"
#include "ndis/mp_registry.h"

void HwSetAssocId(KEL_HW* hw, USHORT aid)
{
    if (HwOps(hw) && HwOps(hw)->wow_set_info_u16)
        HwOps(hw)->wow_set_info_u16(HwDev(hw), aid);
}

BOOLEAN HwPrefers2GHz(KEL_HW* hw)
{
    const UCHAR* g = hw && hw->BusInfo ? MpGetRegistryGroup(hw->BusInfo->Adapter, 4) : nullptr;
    if (!g)
        return FALSE;
    USHORT value;
    NdisMoveMemory(&value, g + MP_G4_WFD_GO_PREFER_2G, sizeof value);
    return value ? TRUE : FALSE;
}
