// Entry of the kr7100 family from the attach dispatch, alone in its unit so
// that a test build can put a fake family in its place at link time.
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_state.h"

kel_hal* kr7100Attach(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                      uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                      uint32_t* status)
{
    kel_hal_debug_print(nullptr, KH_DBG_UNMASKABLE, "%s: sc %p st %p sh %p\n", __func__, static_cast<void*>(sc),
                        bus_tag, static_cast<volatile void*>(reg_base));
    kel_hal_kr7100* k =
        kr7100NewState(devid, osdev, sc, bus_tag, reg_base, bus_type, os_context, config, status);
    if (!k)
        return nullptr;
    const uint32_t st = kr7100AttachChip(&k->kh);
    if (st != KH_OK) {
        /* The detach puts the chip to sleep and frees whatever was built. */
        kr7100Detach(&k->kh);
        if (status)
            *status = st;
        return nullptr;
    }
    if (status)
        *status = KH_OK;
    return &k->kh;
}
