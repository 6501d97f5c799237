// Fake of the miniport's MpGetInterruptHandle: tests choose the handle the
// hardware layer gets back and see which adapter it asked for.
#pragma once

#include "ndis/mp_interrupt.h"

namespace kel_fake {

void set_interrupt_handle(NDIS_HANDLE handle);
// The adapter of the last MpGetInterruptHandle call, and the number of calls.
MP_ADAPTER* last_interrupt_adapter();
unsigned interrupt_handle_queries();
void reset_interrupt_handle();

}  // namespace kel_fake
