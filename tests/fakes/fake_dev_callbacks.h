// A recorder of the device layer's upward callbacks (kel_dev_callbacks):
// the table the tests hand to kel_dev_attach, with the answers the device
// layer asks for (20/40 MAC mode, keep the chip awake) taken from settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lmac/kel_dev_ops.h"

namespace kel_fake {

struct RateSetupCall {
    uint32_t mode;
    uint32_t kind;
    const kel_hal_rate_table* table;
};

struct CallbackRecorder {
    // settings
    uint32_t ht_macmode = 0;
    uint32_t keep_chip_awake = 0;
    // records
    std::vector<std::string> calls;             // callback names in order
    std::vector<kel_channel> channels;          // the last setup_channel_list
    std::vector<uint8_t> reg_classes;
    std::vector<RateSetupCall> rate_setups;
    std::vector<std::pair<uint32_t, uint32_t>> txpow_updates;  // (current limit, maximum)
    std::vector<void*> rate_notified_nodes;
    std::vector<const kel_channel*> macmode_channels;
    void* upper_seen = nullptr;                 // first argument of the last call

    size_t count(const std::string& name) const;
};

CallbackRecorder& callbacks();
void reset_callbacks();
// The recording table.
const kel_dev_callbacks* recording_callbacks();

}  // namespace kel_fake
