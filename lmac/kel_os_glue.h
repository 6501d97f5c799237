// Services the miniport supplies to the device layer (the interrupt handle
// comes from ndis/mp_interrupt.h).
#pragma once

struct kel_dev;

/* Asks the owning adapter for an internal hardware reset; it runs later at
   PASSIVE through reset_start, reset and reset_end. Any level. */
void OsRequestReset(kel_dev* sc);
/* Stores the radio-on flag in sc_flags bit 24 when it differs and has the
   adapter indicate the hardware radio state. */
void OsSetRadioState(kel_dev* sc, int radio_on);
