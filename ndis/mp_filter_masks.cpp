// The adapter's per-port filter masks, which the device layer's receive
// filter reads: a port is promiscuous or takes all multicast by its packet
// filter's groups.
#include "ndis/mp_adapter.h"
#include "ndis/mp_oids.h"
#include "ndis/port_main.h"

namespace {

constexpr ULONG kPromiscuousGroup = 0x02200020;    // promiscuous data, management and control
constexpr ULONG kAllMulticastGroup = 0x00100004;   // all-multicast data and management

}  // namespace

void MpUpdatePortFilterMasks(MP_PORT* port)
{
    MP_ADAPTER* a = port->Adapter;
    const ULONG bit = 1u << port->PortIndex;
    const ULONG filter = (ULONG)InterlockedCompareExchange((volatile LONG*)&port->PacketFilter, 0, 0);
    LOCK_STATE state;
    NdisAcquireReadWriteLock(&a->PortLock, TRUE, &state);
    a->PromiscuousPorts = filter & kPromiscuousGroup ? a->PromiscuousPorts | bit : a->PromiscuousPorts & ~bit;
    a->AllMulticastPorts = filter & kAllMulticastGroup ? a->AllMulticastPorts | bit : a->AllMulticastPorts & ~bit;
    NdisReleaseReadWriteLock(&a->PortLock, &state);
}
