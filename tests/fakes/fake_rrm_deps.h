// The miniport services radio measurement calls: the two link-measurement
// statistics of the hardware object and the report indication, recorded.
#pragma once

#include <cstdint>
#include <vector>

namespace kel_fake {

struct RrmIndication {
    void* port;
    uint32_t type;
    std::vector<uint8_t> payload;
};

struct RrmDeps {
    uint8_t stat_a = 0x11;   // HwGetRrmStatA
    uint8_t stat_b = 0x22;   // HwGetRrmStatB
    std::vector<RrmIndication> indications;
};

RrmDeps& rrm_deps();
void reset_rrm_deps();

}  // namespace kel_fake
