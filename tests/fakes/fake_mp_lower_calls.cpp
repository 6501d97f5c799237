// The miniport calls packet buffers make into the lower layers, recorded:
// the transmit start at DISPATCH and the receive buffer requeue. Weak: an
// executable that links the real miniport core gets the real calls.
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw.h"
#include "tests/fakes/fake_mp_wbuf_pool.h"

using kel_fake::wbuf_pool;

__attribute__((weak)) NDIS_STATUS MpCallAtDispatch(wbuf* buf, MP_TX_FRAGMENT* fragments, ULONG count, PVOID tx_arg)
{
    kel_fake::WbufPool& p = wbuf_pool();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    if (p.record) {
        kel_fake::TxStart s{buf, std::vector<MP_TX_FRAGMENT>(fragments, fragments + count), tx_arg,
                            KeGetCurrentIrql()};
        p.tx_starts.push_back(s);
    }
    NDIS_STATUS status = p.tx_start_hook ? p.tx_start_hook(buf, fragments, count, tx_arg) : p.tx_start_result;
    KeLowerIrql(old);
    return status;
}

__attribute__((weak)) void HwRxRequeue(KEL_HW* hw, wbuf* buf)
{
    wbuf_pool().requeued.push_back(buf);
    wbuf_pool().requeue_hw.push_back(hw);
}
