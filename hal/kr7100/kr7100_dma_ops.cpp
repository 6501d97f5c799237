// The kr7100 descriptor and DMA one-liners the kr7200 template shares: the
// descriptor layouts of both families begin with the link word and the
// first control word at byte 8.
#include "hal/kel_hal_reg.h"
#include "hal/kr7100/kr7210_rf.h"

bool kr7100SetTxDP(kel_hal* kh, uint32_t q, uint32_t txdp)
{
    KH_REG_WRITE(kh, 0x0800 + 4 * q, txdp);
    return true;
}

void kr7100SetDescLink(kel_hal*, void* ds, uint32_t link) { static_cast<volatile uint32_t*>(ds)[0] = link; }

void kr7100TxReqIntrDesc(kel_hal*, void* ds)
{
    volatile uint32_t* w = static_cast<volatile uint32_t*>(ds);
    w[2] = w[2] | 0x20000000;
}

void kr7100EnableReceive(kel_hal* kh) { KH_REG_WRITE(kh, 0x0008, 4); }
