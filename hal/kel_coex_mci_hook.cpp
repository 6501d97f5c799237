/*
 * Drops each reported message without reading payload, which may be null.
 */
#include "hal/kel_coex_mci_hook.h"

void kel_coex_mci_hook(kel_hal*, uint32_t, uint8_t, uint8_t, const void*) {}
