// Frames for the cipher tests and benchmarks: a packet buffer over storage
// of its own with room in front and behind, whose method table pushes,
// pulls, extends and trims by moving the data pointer and length (kind 4,
// no OS packet behind it).
#pragma once

#include <cstdint>
#include <vector>

#include "kdl/os/win_nwf/wbuf.h"

namespace kel_fake {

struct TestFrame {
    std::vector<uint8_t> storage;
    wbuf buf{};

    // The bytes with headroom in front and tailroom behind them.
    TestFrame(const std::vector<uint8_t>& bytes, uint16_t headroom = 64, uint16_t tailroom = 64);
    TestFrame(const TestFrame&) = delete;
    TestFrame& operator=(const TestFrame&) = delete;

    std::vector<uint8_t> bytes() const { return {buf.data, buf.data + buf.pktlen}; }
    // Puts new bytes in at the same headroom.
    void assign(const std::vector<uint8_t>& bytes, uint16_t headroom = 64);
};

}  // namespace kel_fake
