// Adaptive noise immunity of the kr7200 family.
#pragma once

#include "hal/kel_hal.h"

/* Sets up the per-channel immunity states and the PHY error counters
   (attach). PASSIVE. */
void kr7200AniAttach(kel_hal* kh);
/* Stops the PHY error counters when attach started them. PASSIVE. */
void kr7200AniDetach(kel_hal* kh);
/* MIB counters on (the receive start) and off (the receive stop). */
void kr7200EnableMibCounters(kel_hal* kh);
void kr7200DisableMibCounters(kel_hal* kh);
/* Immunity state of the current channel back into the chip (the receive start). */
void kr7200AniReset(kel_hal* kh);
