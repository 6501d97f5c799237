// Entry of the kr7300 family from the attach dispatch. The family's attach
// is not part of this build yet: every chip is reported unsupported.
#include "hal/kr7300/kr7300.h"

kel_hal* kr7300_attach(uint16_t, void*, kel_dev*, void*, volatile uint32_t*, uint32_t, kdl_mem_handle*,
                       const kel_hal_config_block*, uint32_t* status)
{
    if (status)
        *status = KH_STATUS_UNSUPPORTED;
    return nullptr;
}
