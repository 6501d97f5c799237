// Chip register access and polling.
#include "hal/kel_hal_reg.h"

#include "kdl/os/win_nwf/hw_bus_info.h"
#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/mp_services.h"
#include "platform/kernel_api.h"

// Routes each register access either straight to the mapped registers or through NDIS, which runs
// a callback synchronised with the adapter's interrupt. The read and write used by the rest of the
// layer add tracing on top of the raw pair, and the raw pair asks sync_interrupt for a handle,
// taking null as the direct path. On the synchronised path a record on the caller's stack carries
// the operands in and, for a read, the result back. The polling loop is built on the traced read,
// so each pass makes the same choice afresh.
uint32_t kel_hal_reg_write_trace_level = 0;

// reg is a byte offset, so it is added to a byte pointer before the cast: 0x10 moves 16 bytes,
// where ULONG arithmetic would move 64.
static inline volatile ULONG* reg_addr(kel_hal* kh, uint32_t reg)
{
    return (volatile ULONG*)((volatile uint8_t*)kh->kh_sh + reg);
}

uint32_t get_current_irql(void) { return KeGetCurrentIrql(); }

BOOLEAN kel_hal_reg_read_sync_cb(NDIS_HANDLE record)
{
    kel_hal_reg_sync* s = (kel_hal_reg_sync*)record;
    s->value = READ_REGISTER_ULONG(reg_addr(s->kh, s->reg));
    return TRUE;
}

BOOLEAN kel_hal_reg_write_sync_cb(NDIS_HANDLE record)
{
    kel_hal_reg_sync* s = (kel_hal_reg_sync*)record;
    WRITE_REGISTER_ULONG(reg_addr(s->kh, s->reg), s->value);
    return TRUE;
}

/* The interrupt to synchronise with, or null for a direct access. The
   interrupt routine itself runs above DISPATCH and always goes direct. */
static NDIS_HANDLE sync_interrupt(kel_hal* kh)
{
    // The kh_osdev test must come before the Adapter lookup below, which dereferences it.
    if (kh->kh_config.kel_hal_serialize_reg_mode != 1 || !kh->kh_osdev)
        return nullptr;
    NDIS_HANDLE intr = MpGetInterruptHandle(((HW_BUS_INFO*)kh->kh_osdev)->Adapter);
    if (!intr || get_current_irql() > DISPATCH_LEVEL)
        return nullptr;
    return intr;
}

uint32_t kel_hal_reg_read_raw(kel_hal* kh, uint32_t reg)
{
    NDIS_HANDLE intr = sync_interrupt(kh);
    if (!intr)
        return READ_REGISTER_ULONG(reg_addr(kh, reg));
    kel_hal_reg_sync s = {kh, reg, 0};
    // The stack record is good enough because NDIS returns only after the callback has run, so
    // s.value is filled in by then.
    NdisMSynchronizeWithInterruptEx(intr, 0, kel_hal_reg_read_sync_cb, &s);
    return s.value;
}

void kel_hal_reg_write_raw(kel_hal* kh, uint32_t reg, uint32_t value)
{
    NDIS_HANDLE intr = sync_interrupt(kh);
    if (!intr) {
        WRITE_REGISTER_ULONG(reg_addr(kh, reg), value);
        return;
    }
    kel_hal_reg_sync s = {kh, reg, value};
    NdisMSynchronizeWithInterruptEx(intr, 0, kel_hal_reg_write_sync_cb, &s);
}

uint32_t kel_hal_reg_read(kel_hal* kh, uint32_t reg, const char* func, uint32_t line)
{
    uint32_t value = kel_hal_reg_read_raw(kh, reg);
    if (value == KH_REG_DEAD)
        kel_hal_print(kh, "func:%s: line:%d  READ 0x%x => 0x%x\n", func, (int)line, reg, value);
    return value;
}

void kel_hal_reg_write(kel_hal* kh, uint32_t reg, uint32_t value)
{
    if (kel_hal_reg_write_trace_level > 1)
        kel_hal_print(kh, "WRITE 0x%x <= 0x%x\n", reg, value);
    kel_hal_reg_write_raw(kh, reg, value);
}

uint32_t kel_hal_wait(kel_hal* kh, uint32_t reg, uint32_t mask, uint32_t value, uint32_t timeout_us)
{
    // Integer division sets the number of passes: 25 us gives 2, and anything below 10 gives none,
    // so the call then answers 0 without comparing.
    for (uint32_t i = 0; i < timeout_us / 10; i++) {
        if ((kel_hal_reg_read(kh, reg, __func__, __LINE__) & mask) == value)
            return 1;
        OS_DELAY(10);
    }
    uint32_t last = kel_hal_reg_read(kh, reg, __func__, __LINE__);
    kel_hal_debug_print(kh, KH_DBG_PHY_IO, "%s: timeout (%d us) on reg 0x%x: 0x%08x & 0x%08x != 0x%08x\n",
                        __func__, (int)timeout_us, reg, last, mask, value);
    return 0;
}
