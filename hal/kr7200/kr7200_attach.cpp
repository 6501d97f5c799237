// Entry of the kr7200 family from the attach dispatch, alone in its unit so
// that a test build can put a fake family in its place at link time.
#include "hal/kr7200/kr7200.h"
#include "hal/kr7200/kr7200_state.h"

kel_hal* kr7200Attach(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                      uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                      uint32_t* status)
{
    kel_hal_kr7200* kr =
        kr7200NewState(devid, osdev, sc, bus_tag, reg_base, bus_type, os_context, config, status);
    if (!kr)
        return nullptr;
    const uint32_t st = kr7200AttachChip(&kr->kh);
    if (st != KH_OK)
        goto fail_detach;
    if (status)
        *status = KH_OK;
    return &kr->kh;

fail_detach:
    /* The detach puts the chip to sleep and frees whatever was built. */
    kr7200Detach(&kr->kh);
    if (status)
        *status = st;
    return nullptr;
}
