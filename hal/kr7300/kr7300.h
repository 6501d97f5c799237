// The kr7300 family's entry points reached from the common hardware layer.
#pragma once

#include "hal/kel_hal.h"

/* Attaches a kr7300-family chip (device ids 0x30-0x34, 0x36, 0x37, 0xABCD):
   the state block beginning with kel_hal, its slots filled from the family
   template, or null with the status set. PASSIVE. */
kel_hal* kr7300_attach(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                       uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                       uint32_t* status);

/* Whether the attach takes a chip of this MAC version and revision. */
bool kr7300_is_mac_supported(uint32_t mac_version, uint32_t mac_rev);

/* The family's state block, creation, method template and the services of
   its Parts, for the common hardware layer and the family's own files. */
#include "hal/kr7300/kr7300_state.h"
#include "hal/kr7300/kr7300_gpio.h"
#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_panic.h"
#include "hal/kr7300/kr7300_pcie_phy.h"
#include "hal/kr7300/kr7300_radio.h"
#include "hal/kr7300/kr7300_rates.h"
