// kr7300 interrupts: the causes read at device interrupt level and mapped to
// the device layer's flags, the masks with the reference-counted global
// enable, and the MSI re-arm. kh_get_pending_interrupts and
// kh_is_interrupt_pending run in the device layer's interrupt routine;
// kh_set_interrupts runs synchronised with that interrupt by the device layer.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* The device layer's interrupt flags. */
constexpr uint32_t HAL_INT_RX = 0x00000001;
constexpr uint32_t HAL_INT_RXLP = 0x00000002;      // the second receive flag
constexpr uint32_t HAL_INT_RXEOL = 0x00000010;
constexpr uint32_t HAL_INT_RXORN = 0x00000020;
constexpr uint32_t HAL_INT_TX = 0x00000040;
constexpr uint32_t HAL_INT_AUTO_SLEEP = 0x00000100; // requested only: 0xB8 bit 4 without automatic sleep
constexpr uint32_t HAL_INT_MCI = 0x00000200;
constexpr uint32_t HAL_INT_BB_PANIC = 0x00000400;
constexpr uint32_t HAL_INT_MIB = 0x00001000;
constexpr uint32_t HAL_INT_SWBA = 0x00010000;
constexpr uint32_t HAL_INT_BMISS = 0x00040000;
constexpr uint32_t HAL_INT_GPIO = 0x01000000;
constexpr uint32_t HAL_INT_TSFOOR = 0x04000000;
constexpr uint32_t HAL_INT_GENTIMER = 0x08000000;
constexpr uint32_t HAL_INT_FATAL = 0x40000000;
constexpr uint32_t HAL_INT_GLOBAL = 0x80000000;

/* Interrupt types of kh_get_pending_interrupts. */
constexpr uint32_t KR7300_INTR_LINE = 0;
constexpr uint32_t KR7300_INTR_MSI = 1;

/* MAC interrupt registers. */
constexpr uint32_t KR_IER = 0x0024;
constexpr uint32_t KR_ISR = 0x0080;              // primary status, write-one-to-clear
constexpr uint32_t KR_ISR_S0 = 0x0084;
constexpr uint32_t KR_ISR_S1 = 0x0088;
constexpr uint32_t KR_ISR_S2 = 0x008C;
constexpr uint32_t KR_ISR_S5 = 0x0098;
constexpr uint32_t KR_IMR = 0x00A0;
constexpr uint32_t KR_IMR_S2 = 0x00AC;
constexpr uint32_t KR_IMR_S5 = 0x00B8;
constexpr uint32_t KR_ISR_RAC = 0x00C0;          // read-and-clear copy of the primary status
constexpr uint32_t KR_ISR_S5_S = 0x00DC;         // read-and-clear copy of secondary status 5
constexpr uint32_t KR_RTC_STATUS = 0x7044;       // bits 0-5: 2 when the MAC is on
constexpr uint32_t KR_RTC_STATUS_ON = 2;
/* MCI registers read at interrupt level. */
constexpr uint32_t KR_MCI_INTERRUPT_RAW = 0x1828;
constexpr uint32_t KR_MCI_RX_MSG_RAW = 0x1838;
constexpr uint32_t KR_MCI_RX_STATUS = 0x1844;
constexpr uint32_t KR_MCI_CONT_STATUS = 0x1848;

/* Synchronous cause bits: the bus time-outs (MAC 0x300 has only its own local one). */
constexpr uint32_t KR_SYNC_RADM_CPL_TIMEOUT = 0x1000;
constexpr uint32_t KR_SYNC_LOCAL_TIMEOUT = 0x2000;
constexpr uint32_t KR_SYNC_BUS_TIMEOUTS = KR_SYNC_RADM_CPL_TIMEOUT | KR_SYNC_LOCAL_TIMEOUT;
constexpr uint32_t KR_SYNC_LOCAL_TIMEOUT_MAC300 = 0x10;

/* Asynchronous cause bits that mean the MAC (1), the MCI (7) or a GPIO
   (18-31) needs service. */
constexpr uint32_t KR_INTR_ASYNC_SERVICE = 0xFFFC0082;
constexpr uint32_t KR_INTR_ASYNC_MAC = 0x2;
constexpr uint32_t KR_INTR_ASYNC_MCI = 0x80;
constexpr uint32_t KR_INTR_GPIO_BITS = 0xFFFC0000;

/* Default synchronous cause mask of the chip. */
uint32_t kr7300_sync_default_mask(const kel_hal* kh);
/* The MSI control mask of the chip. */
uint32_t kr7300_msi_mask(const kel_hal* kh);

/* Slots 132-135, 137. */
bool kr7300_is_interrupt_pending(kel_hal* kh);
bool kr7300_get_pending_interrupts(kel_hal* kh, uint32_t* masked, uint32_t type, uint8_t msi_vector, bool no_rtc);
uint32_t kr7300_get_interrupts(kel_hal* kh);
uint32_t kr7300_set_interrupts(kel_hal* kh, uint32_t ints, bool no_rtc);
uint32_t kr7300_get_extra_param(kel_hal* kh, uint32_t index);

/* Hands over the MCI raw interrupt and received-message bits gathered by the
   interrupt routine and leaves none behind; bits gathered concurrently stay
   for the next call. Any level. */
void kr7300_mci_take_interrupt_words(kel_hal* kh, uint32_t* raw_intr, uint32_t* rx_msg_intr);
