// The kr7210 radio backend's routines that sit with the first-generation
// family, and the kr7100 descriptor and DMA one-liners the kr7200 template
// shares (kr7100EnableTpc is declared with the kr7100 family, kr7100.h).
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

/* Frees the kr7200 handle's radio buffers that are allocated and clears
   their pointers (the radio backend's detach). PASSIVE. */
void kr7210RfDetach(kel_hal* kh);
/* Every entry's maximum and minimum transmit power become 63; true. */
bool kr7210GetChipPowerLimits(kel_hal* kh, kel_channel* chans, uint32_t nchans);
/* Slot kh_set_tx_dp: register 0x0800 + 4 x queue := address; true. */
bool kr7100SetTxDP(kel_hal* kh, uint32_t q, uint32_t txdp);
/* Slot kh_set_desc_link: the descriptor's link word := link. */
void kr7100SetDescLink(kel_hal* kh, void* ds, uint32_t link);
/* Slot kh_tx_req_intr_desc: interrupt request bit 29 of the first control word. */
void kr7100TxReqIntrDesc(kel_hal* kh, void* ds);
/* Slot kh_enable_receive: 4 to the command register 0x0008. */
void kr7100EnableReceive(kel_hal* kh);
