// A radio of the test's own on a channel, under an address nobody uses: it
// hears every frame there (kept in order, with the time each began),
// acknowledges none, and sends whatever it is given, under any address.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/air/air.h"

namespace kel_test {

class AirBystander : public sim_air::AirRadio {
public:
    AirBystander(sim_air::Air& air, uint16_t freq) : air_(air)
    {
        const uint8_t own[6] = {0x02, 0xB7, 0x5A, 0xD0, 0x00, 0x01};
        air_.join(this, own, freq);
    }
    ~AirBystander() override { air_.leave(this); }
    AirBystander(const AirBystander&) = delete;
    AirBystander& operator=(const AirBystander&) = delete;

    void air_receive(const sim_air::AirFrame& frame) override { heard_.push_back(frame); }
    bool air_acknowledges() const override { return false; }
    const std::vector<sim_air::AirFrame>& heard() const { return heard_; }
    void send(const std::vector<uint8_t>& frame) { air_.transmit(this, frame, sim_air::TxParams()); }

private:
    sim_air::Air& air_;
    std::vector<sim_air::AirFrame> heard_;
};

}  // namespace kel_test
