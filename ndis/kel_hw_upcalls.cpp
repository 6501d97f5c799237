// The queries the device layer makes back into the NDIS layer through its
// callback table: the receive-filter flags, the multicast hash and whether
// the chip is armed for low power.
#include "ndis/kel_hw_internal.h"
#include "ndis/mp_adapter.h"

uint32_t HwGetRxFilterFlags(void* upper)
{
    auto* hw = static_cast<KEL_HW*>(upper);
    MP_ADAPTER* adapter = hw->BusInfo->Adapter;
    LOCK_STATE state;
    NdisAcquireReadWriteLock(&adapter->PortLock, FALSE, &state);
    uint32_t flags = 0x1;
    if (adapter->PromiscuousPorts)
        flags |= 0x2;
    if (adapter->AllMulticastPorts)
        flags |= 0x4;
    NdisReleaseReadWriteLock(&adapter->PortLock, &state);
    return flags;
}

uint32_t HwGetMulticastHash(void* upper, uint32_t filter[2])
{
    auto* hw = static_cast<KEL_HW*>(upper);
    MP_ADAPTER* adapter = hw->BusInfo->Adapter;
    LOCK_STATE state;
    NdisAcquireReadWriteLock(&adapter->PortLock, FALSE, &state);
    uint32_t count = adapter->MulticastCount < MP_MAX_MCAST_LIST ? adapter->MulticastCount : MP_MAX_MCAST_LIST;
    kel_net80211_mcast_hash(adapter->MulticastList, count, filter);
    NdisReleaseReadWriteLock(&adapter->PortLock, &state);
    return count;
}

uint32_t HwIsLowPowerArmed(void* upper)
{
    auto* hw = static_cast<KEL_HW*>(upper);
    return InterlockedCompareExchange(&hw->LowPowerArmed, 0, 0) == 1 ||
           (InterlockedCompareExchange(&hw->OffloadFlags, 0, 0) & HW_OFFLOAD_NLO_ARMED);
}
