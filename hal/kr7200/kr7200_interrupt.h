// kr7200 interrupts: the cause registers (primary status, secondary S0, S1,
// S2, S5 and the host interface's synchronous and asynchronous causes)
// translated into the device layer's interrupt flags, cleared once read, and
// the masks programmed from a flag word. The pending test and the
// translation run back to back in the device layer's interrupt routine;
// kh_set_interrupts runs at any level under the device layer's
// serialisation.
#pragma once

#include <cstdint>

#include "hal/kr7200/kr7200_state.h"
#include "hal/kr7300/kr7300_interrupt.h"  // the device layer's HAL_INT_* flags

/* Flags of this family beside the shared names. */
constexpr uint32_t KR7200_INT_S5_TIMER = 0x00000100;  // S5 bit 0x10 (chips without capability word 2 bit 0x20)

/* Registers. */
constexpr uint32_t KR7200_IER = 0x0024;
constexpr uint32_t KR7200_ISR = 0x0080;
constexpr uint32_t KR7200_ISR_S0 = 0x0084;
constexpr uint32_t KR7200_ISR_S1 = 0x0088;
constexpr uint32_t KR7200_ISR_S2 = 0x008C;
constexpr uint32_t KR7200_ISR_S5 = 0x0098;
constexpr uint32_t KR7200_IMR = 0x00A0;
constexpr uint32_t KR7200_IMR_S5 = 0x00B8;
constexpr uint32_t KR7200_HOST_RESET = 0x4000;
constexpr uint32_t KR7200_SYNC_CAUSE = 0x4028;
constexpr uint32_t KR7200_SYNC_ENABLE = 0x402C;
constexpr uint32_t KR7200_ASYNC_MASK = 0x4030;
constexpr uint32_t KR7200_SYNC_MASK = 0x4034;
constexpr uint32_t KR7200_ASYNC_CAUSE = 0x4038;
constexpr uint32_t KR7200_ASYNC_ENABLE = 0x403C;
constexpr uint32_t KR7200_RTC_STATUS = 0x7044;

constexpr uint32_t KR7200_ASYNC_MAC = 0x2;
constexpr uint32_t KR7200_GPIO_CAUSES = 0xFFFC0000;     // bits 18-31, one per pin
constexpr uint32_t KR7200_SYNC_DEFAULT = 0xFFFE3F60;    // causes the host is told about
constexpr uint32_t KR7200_SYNC_RADM_CPL_TIMEOUT = 0x1000;

bool kr7200IsInterruptPending(kel_hal* kh);
/* Flags of the pending causes into *masked (0 when none); false when the
   interrupt is not this chip's. With clear_only the primary status is left
   unread and the asynchronous cause is cleared rather than interpreted. */
bool kr7200GetPendingInterrupts(kel_hal* kh, uint32_t* masked, uint32_t type, uint8_t msi_vector, bool clear_only);
uint32_t kr7200GetInterrupts(kel_hal* kh);
/* The previous flag word. With cause_only only the host-interface enables
   change. */
uint32_t kr7200SetInterrupts(kel_hal* kh, uint32_t ints, bool cause_only);
