// The kr7100 family's entry point and the kr7100 operations other families
// borrow for their templates.
#pragma once

#include "hal/kel_hal.h"

/* Attaches a kr7100-family chip (device ids 0x13, 0x1D, 0x1113, 0xF013; the
   dispatch passes 0x1A, 0x1B, 0x1C, 0x1014 and 0xFF19 as 0x13), or null
   with the status set. Resolves serialised register mode 2 to 0. PASSIVE. */
kel_hal* kr7100Attach(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                      uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                      uint32_t* status);

/* Shared stubs of the method templates. */
bool kel_stub_one_a(kel_hal* kh);                           // slot 181: 1
bool kel_stub_one_b(kel_hal* kh, uint32_t q);               // slot 23: 1, nothing else
void kel_stub_void_c(kel_hal* kh, uint32_t a, uint32_t b);  // slot 136: nothing
uint32_t kel_stub_zero_a(kel_hal* kh);                      // slot 84: 0
uint32_t kel_stub_zero_b(kel_hal* kh, uint32_t unused, uint32_t a, uint32_t b);  // slot 195: 0

/* Wireless modes and radio-kill capability from the first-generation image. */
bool kr7100FillCapabilityInfo(kel_hal* kh);
/* The capability record's key-cache size (slot 100). */
uint16_t kr7100GetKeyCacheSize(kel_hal* kh);
