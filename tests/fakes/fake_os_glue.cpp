// Recording stand-ins of the miniport's services to the device layer
// (lmac/kel_os_glue.h): the reset request, the radio switch, the receive and
// transmit-completion passes (which can run the device's tasklets) and the
// receive buffers from the engines' fake. They log into the device layer's
// service log. Weak: an executable that links the real miniport core gets
// the real services.
#include "lmac/kel_dev.h"
#include "lmac/kel_os_glue.h"
#include "kdl/os/win_nwf/mp_wbuf_pool.h"
#include "tests/fakes/fake_lmac_services.h"

namespace {

kel_fake::ServiceLog& log() { return kel_fake::services(); }
void note(const char* name) { log().note(name); }

}  // namespace

/* ---- miniport ----------------------------------------------------------------- */

__attribute__((weak)) void OsRequestReset(kel_dev*) { note("OsRequestReset"); }
// As the miniport: a changed state is stored in sc_flags bit 24 and reported.
__attribute__((weak)) void OsSetRadioState(kel_dev* sc, int radio_on)
{
    note("OsSetRadioState");
    const bool on = radio_on != 0;
    if (on == ((sc->sc_flags & KEL_F_HW_PHY_ON) != 0))
        return;
    volatile LONG* word = reinterpret_cast<volatile LONG*>(&sc->sc_flags);
    if (on)
        InterlockedOr(word, (LONG)KEL_F_HW_PHY_ON);
    else
        InterlockedAnd(word, (LONG)~KEL_F_HW_PHY_ON);
    log().radio_states.push_back(on ? 1 : 0);
}

__attribute__((weak)) void OsIndicateReceive(kel_dev* sc)
{
    note("OsIndicateReceive");
    if (log().set.os_runs_tasklets && sc->sc_ops.rx_tasklet)
        sc->sc_ops.rx_tasklet(sc, 0);
}

__attribute__((weak)) void OsTxComplete(kel_dev* sc)
{
    note("OsTxComplete");
    if (log().set.os_runs_tasklets && sc->sc_ops.tx_tasklet)
        sc->sc_ops.tx_tasklet(sc);
}

// A receive buffer of the miniport's kind, its data mapped for the device.
__attribute__((weak)) wbuf* OsAllocRxWbuf(kel_dev* sc, uint32_t size)
{
    note("OsAllocRxWbuf");
    kel_fake::ServiceLog& l = log();
    if (l.set.rx_wbuf_fail_after >= 0 && l.rx_wbufs_given >= l.set.rx_wbuf_fail_after)
        return nullptr;
    wbuf* buf = MpAllocRxBuffer(sc->sc_osdev ? sc->sc_osdev->Adapter : nullptr, size);
    if (buf)
        l.rx_wbufs_given++;
    return buf;
}

