// Addresses, TSF, timing, LEDs and bus power save of the kr7200 family.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

/* Slot 5: programs the PCIe SerDes and the bus workaround for power-up
   (power_off 0) or power-down; restore 1 leaves the SerDes alone. PASSIVE. */
void kr7200ConfigPciPowerSave(kel_hal* kh, uint32_t restore, uint32_t power_off);
