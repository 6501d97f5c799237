// Radio backends of the kr7100 family (kr7110, kr7120, kr7130, kr7140,
// kr7150): the eight operations each radio's attach installs in the state
// block, through which reset, calibration and transmit power reach the radio.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

struct kr7100_rf_backend {
    void (*detach)(kel_hal* kh);
    /* Writes the radio's register tables (modes column, frequency column);
       returns the running write count. */
    uint32_t (*write_regs)(kel_hal* kh, uint32_t modes_index, uint32_t freq_index, uint32_t writes);
    uint32_t* (*get_rf_bank)(kel_hal* kh, uint32_t bank);
    bool (*set_channel)(kel_hal* kh, kel_hal_chan_entry* chan);
    bool (*set_rf_regs)(kel_hal* kh, kel_hal_chan_entry* chan, uint32_t modes_index, uint16_t* xpd_gains);
    bool (*set_power_table)(kel_hal* kh, int16_t* lowest, int16_t* highest, kel_hal_chan_entry* chan,
                            uint16_t* xpd_gains);
    bool (*get_chip_power_limits)(kel_hal* kh, kel_channel* chans, uint32_t nchans);
    int16_t (*get_nf_adjust)(kel_hal* kh, const kel_hal_chan_entry* chan);
};

/* Allocate the radio's buffers and fill the backend: true, or false with
   the status (2 when an allocation fails). PASSIVE. */
bool kr7110RfAttach(kel_hal* kh, uint32_t* status);
bool kr7120RfAttach(kel_hal* kh, uint32_t* status);
bool kr7130RfAttach(kel_hal* kh, uint32_t* status);
bool kr7140RfAttach(kel_hal* kh, uint32_t* status);
bool kr7150RfAttach(kel_hal* kh, uint32_t* status);
