// The BT-AMP port's events to the PAL: the port event record handed to the
// event callback the PAL installed in the adapter.
#include "kdl/os/win_nwf/mp_adapter_record.h"
#include "ndis/btamp/amp_pal_ops.h"
#include "ndis/p2p/port_roles.h"

void Amp11IndicatePalEvent(MP_PORT* port, ULONG event, PVOID status, PVOID data, ULONG length)
{
    MP_ADAPTER* a = port ? port->Adapter : nullptr;
    if (!a)
        return;
    PVOID callback = nullptr;
    NdisMoveMemory(&callback, a->PalCallbacks + offsetof(MP_PAL_CALLBACKS, EventCallback), sizeof callback);
    if (!callback)
        return;
    AMP_PORT_EVENT record{};
    record.PortNumber = port->PortNumber;
    record.Type = event;
    record.Status = (NDIS_STATUS)(uintptr_t)status;
    record.DataLength = data ? length : 0;
    record.Data = data;
    ((void (*)(const AMP_PORT_EVENT*, MP_ADAPTER*))callback)(&record, a);
}
