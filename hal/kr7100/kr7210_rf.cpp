// kr7210 radio-backend detach and chip power limits.
#include "hal/kr7100/kr7210_rf.h"

#include "hal/kel_hal_reg.h"
#include "hal/kr7200/kr7200_state.h"
#include "kdl/os/win_nwf/kdl.h"

void kr7210RfDetach(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // Binding by reference lets the loop null the handle's own pointers, so a second detach finds
    // nothing to free.
    for (uint32_t*& bank : kr->kh_rf_banks) {
        if (bank)
            OS_FREE(kh->kh_os_context, bank);
        bank = nullptr;
    }
}

bool kr7210GetChipPowerLimits(kel_hal*, kel_channel* chans, uint32_t nchans)
{
    // With nchans zero, chans is never read and the result is still true.
    for (uint32_t i = 0; i < nchans; i++) {
        chans[i].max_tx_power = 63;
        chans[i].min_tx_power = 63;
    }
    return true;
}
