// Doubles of the NDIS layer's hardware-object services that the adapter hands
// to the device layer (interface flags, the multicast filter over an address
// list, keep-awake) and of OsCwmNotify, which runs a callback at PASSIVE from
// an I/O work item; the work-item allocation can be made to fail.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kel_fake {

struct HwObject {
    uint32_t netif_flags = 0x1;
    std::vector<std::array<uint8_t, 6>> mcast;   // the adapter's multicast list
    uint32_t keep_awake = 0;
    bool no_work_item = false;                   // OsCwmNotify finds no work item
    unsigned notifies = 0;                       // callbacks queued
    unsigned refused = 0;                        // callbacks refused
};

HwObject& hw_object();
void reset_hw_object();

}  // namespace kel_fake
