// kr7300 GPIO pins and three small radio services (HT40 extension channel,
// fast clock, radar panic recovery). The pin operations are read-modify-write
// sequences without a lock: the device layer calls them from one context at
// a time.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* In the cause, enable and mask registers pin p is bit p + 18; only pins
   0-13 have such a bit. */
constexpr uint32_t KR7300_GPIO_INTR_SHIFT = 18;
constexpr uint32_t KR7300_GPIO_INTR_PINS = 14;
constexpr uint32_t KR7300_GPIO_SIGNAL_TYPES = 17;   // output signal types 0-16
constexpr uint32_t KR7300_GPIO_LED_OFF_TYPES = 7;   // 0-6
constexpr uint32_t KR7300_GPIO_INTR_LEVEL_LOW = 0;
constexpr uint32_t KR7300_GPIO_INTR_LEVEL_HIGH = 1;
constexpr uint32_t KR7300_GPIO_INTR_DISABLE = 2;

/* Slots 68-75. A pin at or above the pin count is refused. */
bool kr7300_gpio_cfg_input(kel_hal* kh, uint32_t pin);
bool kr7300_gpio_cfg_output(kel_hal* kh, uint32_t pin, uint32_t type);
bool kr7300_gpio_cfg_output_led_off(kel_hal* kh, uint32_t pin, uint32_t type);
uint32_t kr7300_gpio_get(kel_hal* kh, uint32_t pin);   // 0xFFFFFFFF for a pin past the count
bool kr7300_gpio_set(kel_hal* kh, uint32_t pin, uint32_t value);
uint32_t kr7300_gpio_get_intr(kel_hal* kh);
void kr7300_gpio_set_intr(kel_hal* kh, uint32_t pin, uint32_t level);
uint32_t kr7300_gpio_get_mask(kel_hal* kh);
/* The pin's output multiplexer field := value. */
void kr7300_gpio_cfg_output_mux(kel_hal* kh, uint32_t pin, uint32_t value);

/* Slot 11: the HT40 extension channel's list entry, null on a 20 MHz
   channel or when the list has none (kh_chan_lock). */
kel_hal_chan_entry* kr7300_get_extension_channel(kel_hal* kh);
/* Slot 12: a 5 GHz current channel with the fast-clock setting on. */
bool kr7300_is_fast_clock_enabled(kel_hal* kh);
/* Slot 209: true when the last baseband panic is one handled here. */
bool kr7300_handle_radar_bb_panic(kel_hal* kh);
