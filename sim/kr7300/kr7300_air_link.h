// A simulated kr7300 on the air. The link follows the chip's tuning: it
// joins the air on the channel the synthesizer was loaded with (until then
// it hears nothing) and moves whenever the chip is tuned elsewhere. The
// chip's transmit DMA sends through it try by try (timed transmission, see
// Kr7300Dma) at the rate of each try's series; frames heard on its channel
// land in its receive queue with the rate code and RSSI they arrived with,
// and a unicast frame to it is acknowledged while receive runs. An
// aggregate goes as one A-MPDU at its series' MCS, width and guard
// interval, and the Block Ack that answers it reaches the transmit status;
// a sub-frame heard lands with the aggregate flags of its receive status,
// and the chip answers an A-MPDU or a Block Ack Request with a Block Ack of
// what it heard (the air's scoreboard for it) while receive runs. A chip off
// the bus stays where it was tuned, but its DMA stopped: it neither sends,
// receives nor acknowledges anything.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "sim/air/air.h"
#include "sim/kr7300/kr7300_rx_antennas.h"

namespace sim {

class Kr7300Chip;

// kbit/s and 500 kbit/s units of a transmit rate code; false for an unknown
// code (500 kbit/s units are 0 for HT codes).
bool kr7300_rate_of_code(uint8_t code, uint32_t* kbps, uint16_t* rate_500k);
// The receive rate code for a rate in kbit/s (HT: 0x80 + MCS from ht_mcs >= 0).
uint8_t kr7300_code_of_rate(uint32_t kbps, int ht_mcs = -1);

class Kr7300AirLink : public sim_air::AirRadio {
public:
    // The link's address is the chip's (the MAC address of its calibration
    // image, which the driver programs).
    Kr7300AirLink(Kr7300Chip& chip, sim_air::Air& air, const uint8_t mac[6]);
    ~Kr7300AirLink() override;
    Kr7300AirLink(const Kr7300AirLink&) = delete;
    Kr7300AirLink& operator=(const Kr7300AirLink&) = delete;

    // The channel the link listens on (0: not yet tuned).
    uint16_t freq() const;
    void air_receive(const sim_air::AirFrame& frame) override;
    bool air_acknowledges() const override;
    // The addresses the chip answers for: its station address (0x8000,
    // 0x8004 bits 0-15) under the BSSID mask (0x80E0, 0x80E4 bits 0-15),
    // as for the access-point vaps beside a station.
    bool air_owns(const uint8_t to[6]) const override;
    // What the receive antennas make of the link with the pair now in 0x9E28.
    int8_t air_measures(int8_t link_rssi) const override;

    uint64_t received() const { return received_; }
    // Frames lost while receive was off (stopped, aborted, asleep) and those
    // lost with receive running for want of a buffer: only these mean the
    // driver's receive queue ran dry.
    uint64_t receive_off() const { return receive_off_; }
    uint64_t no_buffer() const { return no_buffer_; }
    // The board's receive antennas: what each LNA configuration hears.
    Kr7300RxAntennas& antennas() { return antennas_; }

private:
    void tune(uint16_t freq_mhz);

    Kr7300Chip& chip_;
    sim_air::Air& air_;
    uint8_t mac_[6];
    bool joined_ = false;
    std::set<uint64_t> lost_tries_;   // tries sent while not on the air, ending unanswered
    std::vector<uint8_t> rx_bytes_;   // the frame being received, kept for its capacity
    uint64_t received_ = 0;
    uint64_t receive_off_ = 0;
    uint64_t no_buffer_ = 0;
    Kr7300RxAntennas antennas_;
};

}  // namespace sim
