// A data frame's MAC header as the chips' DMA sees it: a header whose
// length is not a multiple of 4 (QoS data: 26 bytes) carries the driver's
// padding up to the next multiple behind it in host memory, both ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim_air {

// The header length of a data frame (addresses, QoS and HT control; 0 for
// another frame or one too short for its header).
size_t data_header_len(const std::vector<uint8_t>& frame);
// The frame with its padding behind the header, as a chip delivers it.
std::vector<uint8_t> pad_data_header(const std::vector<uint8_t>& frame);
// Drops the padding behind the header of a frame as the driver built it.
void unpad_data_header(std::vector<uint8_t>& frame);

}  // namespace sim_air
