// The device layer's transmit start, which must run at DISPATCH, for the
// send engine and packet buffers.
#include "lmac/kel_tx.h"
#include "kdl/os/win_nwf/mp_wbuf_pool.h"

NDIS_STATUS MpCallAtDispatch(wbuf* buf, MP_TX_FRAGMENT* fragments, ULONG count, PVOID tx_arg)
{
    KIRQL old_irql;
    KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    NDIS_STATUS status = kel_tx_start_dma(buf, fragments, count, (kel_tx_control*)tx_arg);
    KeLowerIrql(old_irql);
    return status;
}
