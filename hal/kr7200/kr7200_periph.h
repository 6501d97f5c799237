// GPIO pins, generic timers with the second TSF, and spectral scan with the
// radar switch of the kr7200 family.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"
#include "hal/kel_hal_spectral.h"

constexpr uint32_t KR7200_GPIO_REFUSED = 0xFFFFFFFF;   // kh_gpio_get of a pin the chip does not have
constexpr uint32_t KR7200_GPIO_OUT_TYPES = 7;          // output source types 0-6
constexpr uint32_t KR7200_GPIO_INTR_LOW = 0;           // kh_gpio_set_intr types
constexpr uint32_t KR7200_GPIO_INTR_HIGH = 1;
constexpr uint32_t KR7200_GPIO_INTR_OFF = 2;
constexpr uint32_t KR7200_TIMER_NONE = 0xFFFFFFFF;     // no generic timer free
constexpr uint32_t KR7200_TIMER_FIRST = 7;
constexpr uint32_t KR7200_TIMER_LAST = 15;

/* Slots 68-72, 74. A pin the chip does not have is refused by each. */
bool kr7200GpioCfgInput(kel_hal* kh, uint32_t pin);
bool kr7200GpioCfgOutput(kel_hal* kh, uint32_t pin, uint32_t type);
bool kr7200GpioCfgOutputLEDoff(kel_hal* kh, uint32_t pin, uint32_t type);
uint32_t kr7200GpioGet(kel_hal* kh, uint32_t pin);
bool kr7200GpioSet(kel_hal* kh, uint32_t pin, uint32_t value);
void kr7200GpioSetIntr(kel_hal* kh, uint32_t pin, uint32_t type);

/* Slots 199-203. tsf: 0 the main TSF, 1 the second. */
uint32_t kr7200AllocGenericTimer(kel_hal* kh, uint32_t tsf);
void kr7200FreeGenericTimer(kel_hal* kh, uint32_t timer);
void kr7200StartGenericTimer(kel_hal* kh, uint32_t timer, uint32_t next, uint32_t period);
void kr7200StopGenericTimer(kel_hal* kh, uint32_t timer);
void kr7200GetGenTimerInterrupts(kel_hal* kh, uint32_t* trigger, uint32_t* thresh);
/* Runs the second TSF. */
void kr7200StartTsf2(kel_hal* kh);

/* Slots 214-219. Configure and get answer the radar parameter the chip
   reads back. */
uint32_t kr7200ConfigureSpectralScan(kel_hal* kh, kel_hal_spectral_param* params);
uint32_t kr7200GetSpectralParams(kel_hal* kh, kel_hal_spectral_param* params);
uint32_t kr7200StartSpectralScan(kel_hal* kh);
uint32_t kr7200StopSpectralScan(kel_hal* kh);
uint32_t kr7200IsSpectralEnabled(kel_hal* kh);
uint32_t kr7200IsSpectralActive(kel_hal* kh);
/* The configuration kept across a reset. */
uint32_t kr7200GetSpectralConfig(kel_hal* kh);
void kr7200RestoreSpectralConfig(kel_hal* kh, uint32_t saved);

/* Slots 220, 221: the control and extension channel's noise floor, dBm
   (the band's nominal value while a measurement runs). */
int16_t kr7200GetCtlChanNF(kel_hal* kh);
int16_t kr7200GetExtChanNF(kel_hal* kh);
