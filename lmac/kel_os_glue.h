// Services the miniport supplies to the device layer (the interrupt handle
// comes from ndis/mp_interrupt.h).
#pragma once

#include <cstdint>

struct kel_dev;
struct wbuf;

/* Asks the owning adapter for an internal hardware reset; it runs later at
   PASSIVE through reset_start, reset and reset_end. Any level. */
void OsRequestReset(kel_dev* sc);
/* Stores the radio-on flag in sc_flags bit 24 when it differs and has the
   adapter indicate the hardware radio state. */
void OsSetRadioState(kel_dev* sc, int radio_on);
/* Runs the adapter's receive processing (the receive tasklet and the
   indication of received packets). DISPATCH. */
void OsIndicateReceive(kel_dev* sc);
/* Runs the adapter's transmit completion. DISPATCH. */
void OsTxComplete(kel_dev* sc);
/* A receive packet buffer (kind 3) of the size from the miniport, or null. */
wbuf* OsAllocRxWbuf(kel_dev* sc, uint32_t size);
