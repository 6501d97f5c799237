// The simulated kr7100 on the simulated air: the link follows the channel
// the chip's synthesiser is tuned to; each frame the transmit DMA takes goes
// on the air at its first series' rate and ends (status, causes) once the
// air says how it went: a unicast frame unanswered ends with excessive
// retries. Each frame heard for the chip's address or a group address lands
// in its receive ring with the rate code and RSSI it was heard with and its
// FCS behind it, while receive runs; a protected one opened by the key cache
// (sim/cipher) first, its status naming the key index, a decryption or
// MIC error, or the key miss. The transmit DMA seals a frame whose
// descriptor names a key index with that entry.
#pragma once

#include <cstdint>

#include "sim/air/air.h"

namespace sim {

class Kr7100Chip;

// Legacy rate codes of the kr7100 descriptors (CCK 0x18-0x1E, OFDM 0x08-0x0F)
// and their rates; false for a code that names none.
bool kr7100_rate_of_code(uint8_t code, uint32_t* kbps, uint16_t* rate_500k);
uint8_t kr7100_code_of_rate(uint32_t kbps);

class Kr7100AirLink : public sim_air::AirRadio {
public:
    // Joins on the frequency the chip is tuned to (2412 before any tuning).
    Kr7100AirLink(Kr7100Chip& chip, sim_air::Air& air, const uint8_t mac[6]);
    ~Kr7100AirLink() override;
    Kr7100AirLink(const Kr7100AirLink&) = delete;
    Kr7100AirLink& operator=(const Kr7100AirLink&) = delete;

    void air_receive(const sim_air::AirFrame& frame) override;
    bool air_acknowledges() const override;
    // Frames heard for the chip that found no free receive descriptor or
    // receive off.
    uint32_t rx_dropped() const { return rx_dropped_; }

private:
    Kr7100Chip& chip_;
    sim_air::Air& air_;
    uint8_t mac_[6];
    uint32_t rx_dropped_ = 0;
};

}  // namespace sim
