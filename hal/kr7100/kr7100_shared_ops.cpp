// kr7100 operations and shared stubs that the other families' method
// templates borrow.
#include "hal/kr7100/kr7100.h"

bool kel_stub_one_a(kel_hal*) { return true; }

bool kel_stub_one_b(kel_hal*, uint32_t) { return true; }

void kel_stub_void_c(kel_hal*, uint32_t, uint32_t) {}

uint32_t kel_stub_zero_a(kel_hal*) { return 0; }

uint32_t kel_stub_zero_b(kel_hal*, uint32_t, uint32_t, uint32_t) { return 0; }

