// Entry of the kr7300 family from the attach dispatch, alone in its unit so
// that a test build can put a fake family in its place at link time.
#include "hal/kr7300/kr7300.h"
#include "hal/kr7300/kr7300_reset.h"

kel_hal* kr7300_attach(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                       uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                       uint32_t* status)
{
    kel_hal_kr7300* kr =
        kr7300_new_state(devid, osdev, sc, bus_tag, reg_base, bus_type, os_context, config, status);
    if (!kr)
        return nullptr;
    const uint32_t st = kr7300_attach_chip(&kr->kh, devid, bus_type);
    if (st != KH_OK) {
        kr7300_detach(&kr->kh);
        if (status)
            *status = st;
        return nullptr;
    }
    if (status)
        *status = KH_OK;
    return &kr->kh;
}
