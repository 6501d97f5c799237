// kr7300 beacon timers and generic timers: beacon transmission and reception
// timers for access-point, ad hoc and station operation, and the generic
// timers that interrupt at a TSF or second-TSF value, starting the second
// TSF when its first timer is taken. The timer-mode registers change under
// kh_hw_lock; the device layer serialises allocation.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

constexpr uint32_t KR_NEXT_TBTT = 0x8200;
constexpr uint32_t KR_NEXT_DMA_BEACON_ALERT = 0x8204;
constexpr uint32_t KR_NEXT_SWBA = 0x8208;
constexpr uint32_t KR_NEXT_TIM = 0x8210;
constexpr uint32_t KR_NEXT_DTIM = 0x8214;
constexpr uint32_t KR_BEACON_PERIOD = 0x8220;
constexpr uint32_t KR_DMA_BEACON_PERIOD = 0x8224;
constexpr uint32_t KR_SWBA_PERIOD = 0x8228;
constexpr uint32_t KR_TIM_PERIOD = 0x8230;
constexpr uint32_t KR_DTIM_PERIOD = 0x8234;
constexpr uint32_t KR_SLEEP1 = 0x80D4;
constexpr uint32_t KR_SLEEP2 = 0x80D8;
constexpr uint32_t KR_RSSI_THR = 0x8018;           // bits 8-15 beacon-miss threshold
constexpr uint32_t KR_TSFOOR_THRESHOLD = 0x813C;
constexpr uint32_t KR_GEN_TIMER7_NEXT = 0x821C;
constexpr uint32_t KR_GEN_TIMER7_PERIOD = 0x823C;
constexpr uint32_t KR_GEN_TIMER_NEXT(uint32_t n) { return 0x8180 + 4 * (n - 8); }    // timers 8-15
constexpr uint32_t KR_GEN_TIMER_PERIOD(uint32_t n) { return 0x81A0 + 4 * (n - 8); }
constexpr uint32_t KR_GEN_TIMER_MODE = 0x81C0;     // bit n - 8
constexpr uint32_t KR_TSF2_SELECT = 0x83D8;        // bit n: timer n on TSF2 (MAC 0x280, 0x2C0)
constexpr uint32_t KR_TSF2_ENABLE = 0x83A0;
constexpr uint32_t KR_TSF2_RESET = 1u << 25;       // of KR_RESET_TSF
constexpr uint32_t KR_TSF2_RESET_BUSY = 1u << 24;  // of KR_SLP32_MODE

/* Timer-mode register bits. */
constexpr uint32_t KR_TIMER_MODE_TBTT = 1u << 0;
constexpr uint32_t KR_TIMER_MODE_DBA = 1u << 1;
constexpr uint32_t KR_TIMER_MODE_SWBA = 1u << 2;
constexpr uint32_t KR_TIMER_MODE_TIM = 1u << 4;
constexpr uint32_t KR_TIMER_MODE_DTIM = 1u << 5;
constexpr uint32_t KR_TIMER_MODE_GEN7 = 1u << 7;

constexpr uint32_t KR7300_GEN_TIMER_TSF = 0;
constexpr uint32_t KR7300_GEN_TIMER_TSF2 = 1;
constexpr uint32_t KR7300_GEN_TIMER_FIRST = 7;      // the TSF timer
constexpr uint32_t KR7300_GEN_TIMER_LAST = 15;
constexpr uint32_t KR7300_GEN_TIMER_NONE = 0xFFFFFFFF;
constexpr uint32_t KR7300_BEACON_RESET_TSF = 0x1000000;   // of kh_beacon_init's period word
constexpr uint32_t KR7300_BEACON_PERIOD_MASK = 0x7FFFF;   // 1/8 TU

/* Slots 130, 131 and 199-203. */
void kr7300_beacon_init(kel_hal* kh, uint32_t next_beacon, uint32_t period, uint32_t opmode);
void kr7300_set_sta_beacon_timers(kel_hal* kh, const kel_hal_beacon_state* bs);
uint32_t kr7300_alloc_generic_timer(kel_hal* kh, uint32_t tsf);
void kr7300_free_generic_timer(kel_hal* kh, uint32_t timer);
void kr7300_start_generic_timer(kel_hal* kh, uint32_t timer, uint32_t next, uint32_t period);
void kr7300_stop_generic_timer(kel_hal* kh, uint32_t timer);
void kr7300_get_gen_timer_interrupts(kel_hal* kh, uint32_t* trigger, uint32_t* thresh);
/* (Re)starts TSF2 once a timer on it was allocated; nothing otherwise.
   Busy-waits up to 10 ms. */
void kr7300_start_tsf2(kel_hal* kh);
