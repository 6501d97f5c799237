// Chip register access and polling. Every register access of the hardware
// layer goes through kel_hal_reg_read / kel_hal_reg_write; with serialised
// register mode on they run synchronised with the adapter's interrupt.
//
// Any context up to device interrupt level may call these; nothing here
// allocates or sleeps.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"
#include "platform/ndis_api.h"

/* The value a chip that is asleep or gone answers with. */
constexpr uint32_t KH_REG_DEAD = 0xDEADBEEF;

/* Writes are traced through kel_hal_print when this is above 1. A static
   setting: nothing in the driver changes it. */
extern uint32_t kel_hal_reg_write_trace_level;

/* Reads register reg; a 0xDEADBEEF answer is traced with the caller's
   function name and line and still returned. */
uint32_t kel_hal_reg_read(kel_hal* kh, uint32_t reg, const char* func, uint32_t line);
/* Writes register reg (traced when the trace level is above 1). */
void kel_hal_reg_write(kel_hal* kh, uint32_t reg, uint32_t value);

/* The raw accesses: under NdisMSynchronizeWithInterruptEx when serialised
   mode is 1, an interrupt is registered and the caller is at DISPATCH or
   below; directly otherwise. */
uint32_t kel_hal_reg_read_raw(kel_hal* kh, uint32_t reg);
void kel_hal_reg_write_raw(kel_hal* kh, uint32_t reg, uint32_t value);

/* Record handed to the interrupt-synchronised callbacks. */
struct kel_hal_reg_sync {
    kel_hal* kh;
    uint32_t reg;
    uint32_t value;  // result of a read, operand of a write
};
/* Run at the interrupt's level under its lock: the read stores the register
   into the record, the write stores the record's value into the register.
   Typed as the NDIS synchronise routine; they always answer TRUE. */
BOOLEAN kel_hal_reg_read_sync_cb(NDIS_HANDLE record);
BOOLEAN kel_hal_reg_write_sync_cb(NDIS_HANDLE record);

/* The processor's current interrupt request level (2 = DISPATCH). */
uint32_t get_current_irql(void);

/* Polls every 10 us until (register & mask) == value: 1 when seen, 0 after
   timeout_us (one diagnostic read and a trace in category 1). Busy-waits;
   wherever a register read may run. */
uint32_t kel_hal_wait(kel_hal* kh, uint32_t reg, uint32_t mask, uint32_t value, uint32_t timeout_us);

/* Shorthand for family code: the caller's own function name and line. */
#define KH_REG_READ(kh, reg) kel_hal_reg_read((kh), (reg), __func__, __LINE__)
#define KH_REG_WRITE(kh, reg, value) kel_hal_reg_write((kh), (reg), (value))
