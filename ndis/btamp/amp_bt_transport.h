// The PAL's transport to the Bluetooth-side driver.
#pragma once

#include "pal/pal_types.h"

// Sets up the transport block and opens the Bluetooth-side driver. 0 on
// success. PASSIVE.
uint8_t Amp11BtInit(PAL_CONTEXT* context, PVOID driver_object, ULONG value);
// Closes the transport; nothing reaches the PAL through it afterwards. PASSIVE.
void Amp11BtShutdown(PAL_CONTEXT* context);
// Radio back: the PAL registers with the Bluetooth side again. PASSIVE.
void Amp11BtReregister(PAL_CONTEXT* context);
// Radio gone: the PAL deregisters; true when the request failed. PASSIVE.
bool Amp11BtDeregister(PAL_CONTEXT* context);
