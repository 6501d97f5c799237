/*
 * Works out how a frame is heard on the main and alternate configurations packed in the comb
 * register, and fills the receive status from that. heard_at() gives one configuration's strength,
 * taken_on() picks between the two, and receive() reports both and counts the choice.
 */
#include "sim/kr7300/kr7300_rx_antennas.h"

#include <algorithm>

#include "sim/kr7300/kr7300_dma.h"

namespace sim {

int8_t Kr7300RxAntennas::heard_at(uint8_t conf, int8_t link_rssi) const
{
    const int8_t off = offset_[conf & 3];
    if (off == kNone)
        return kNone;
    // The floor is -127, since -128 means nothing is heard: -120 with offset -20 gives -127.
    return (int8_t)std::clamp((int)link_rssi + off, -127, 127);
}

uint8_t Kr7300RxAntennas::taken_on(uint32_t comb_reg, int8_t link_rssi) const
{
    const uint8_t main = (comb_reg >> 27) & 3, alt = (comb_reg >> 25) & 3;
    // The comparison is strict, so a tie stays on main.
    return fast_diversity_ && heard_at(alt, link_rssi) > heard_at(main, link_rssi) ? alt : main;
}

int8_t Kr7300RxAntennas::measured_at(uint32_t comb_reg, int8_t link_rssi) const
{
    return combining_ ? heard_at(taken_on(comb_reg, link_rssi), link_rssi) : link_rssi;
}

void Kr7300RxAntennas::receive(uint32_t comb_reg, int8_t link_rssi, Kr7300RxMeta& meta)
{
    meta.per_chain = combining_;
    if (!combining_) {
        meta.chain_rssi[0] = meta.chain_rssi[1] = meta.chain_rssi[2] = link_rssi;
        meta.rssi = link_rssi;
        return;
    }
    const uint8_t main = (comb_reg >> 27) & 3, alt = (comb_reg >> 25) & 3;
    const int8_t main_rssi = heard_at(main, link_rssi), alt_rssi = heard_at(alt, link_rssi);
    const uint8_t on = taken_on(comb_reg, link_rssi);
    meta.chain_rssi[0] = main_rssi;
    meta.chain_rssi[1] = alt_rssi;
    // Main 1 with the frame taken on 2 gives 0x18.
    meta.chain_rssi[2] = (int8_t)(main << 4 | on << 2);
    meta.rssi = on == main ? main_rssi : alt_rssi;
    meta.status4 = (meta.status4 & ~(7u << 8)) | (uint32_t)code_[on] << 8;
    counts_[on]++;
}

}  // namespace sim
