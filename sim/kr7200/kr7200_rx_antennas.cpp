/*
 * Looks up the control word's offsets and fills the RSSI fields of the receive status from them.
 */
#include "sim/kr7200/kr7200_rx_antennas.h"

#include <algorithm>

#include "sim/kr7200/kr7200_dma.h"

namespace sim {

void Kr7200RxAntennas::receive(uint32_t ctrl_reg, int8_t link_rssi, Kr7200RxMeta& meta) const
{
    const auto it = chains_.find(ctrl_reg);
    meta.rssi = link_rssi;
    for (int c = 0; c < 3; c++)
        meta.chain_rssi[c] = link_rssi;
    if (it == chains_.end())
        return;
    int8_t strongest = kNone;
    for (int c = 0; c < 3; c++) {
        const int8_t off = it->second[c];
        // The floor of -127 keeps a weak chain apart from kNone: -90 with offset -60 gives -127,
        // not -128.
        meta.chain_rssi[c] = off == kNone ? kNone : (int8_t)std::clamp((int)link_rssi + off, -127, 127);
        strongest = std::max(strongest, meta.chain_rssi[c]);
    }
    meta.rssi = strongest;
}

}  // namespace sim
