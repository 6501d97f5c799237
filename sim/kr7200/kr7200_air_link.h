// The simulated kr7200 on the simulated air: the link follows the frequency
// the chip's synthesiser words name; each frame the chip's transmit DMA
// completes goes on the air at its final series' rate (the chip itself
// completes at once; the air carries it in time afterwards), and each frame
// heard for the chip's address or a group address lands in its receive ring,
// FCS behind it, with the rate code and RSSI it was heard with (each chain's
// as the board's antennas in force hear it). The chip acknowledges only
// while its receive runs. A protected frame is opened by the key cache on
// its way in; status word 8 carries the outcome. An A-MPDU's sub-frames land
// with their aggregate flags, an HT frame with its MCS, width and guard
// interval. A chip pulled off the bus
// leaves the air at once: the frames it handed over and the air had not
// yet started are dropped, and it hears nothing more.
#pragma once

#include <cstdint>

#include "sim/air/air.h"
#include "sim/kr7200/kr7200_rx_antennas.h"

namespace sim {

class Kr7200Chip;
struct KeyCacheRxResult;

// Receive status word 8: of a frame the key cache opened, bit 8 and bits
// 9-15 the entry, bit 3 a decryption error, bit 5 a MIC error, bit 31 a
// key miss; of an A-MPDU's sub-frame bit 17, with bit 16 while more follow.
constexpr uint32_t kRs8DecryptError = 1u << 3, kRs8MicError = 1u << 5, kRs8KeyValid = 1u << 8,
                   kRs8MoreAggr = 1u << 16, kRs8Aggr = 1u << 17, kRs8KeyMiss = 1u << 31;
uint32_t kr7200_rx_key_status(const KeyCacheRxResult& r);

// Rate codes of the kr7200 descriptors (CCK, OFDM, HT 0x80 + MCS) and their
// rates; false for a code that names none.
bool kr7200_rate_of_code(uint8_t code, uint32_t* kbps, uint16_t* rate_500k);
uint8_t kr7200_code_of_rate(uint32_t kbps, bool ht);

class Kr7200AirLink : public sim_air::AirRadio {
public:
    // Joins on freq_mhz until the chip is tuned.
    Kr7200AirLink(Kr7200Chip& chip, sim_air::Air& air, const uint8_t mac[6], uint16_t freq_mhz);
    ~Kr7200AirLink() override;
    Kr7200AirLink(const Kr7200AirLink&) = delete;
    Kr7200AirLink& operator=(const Kr7200AirLink&) = delete;

    void air_receive(const sim_air::AirFrame& frame) override;
    bool air_acknowledges() const override;
    // Frames heard for the chip that found no free receive descriptor.
    uint32_t rx_dropped() const { return rx_dropped_; }
    // The board's receive antennas: what each chain hears per configuration.
    Kr7200RxAntennas& antennas() { return antennas_; }

private:
    Kr7200Chip& chip_;
    sim_air::Air& air_;
    uint8_t mac_[6];
    uint32_t rx_dropped_ = 0;
    Kr7200RxAntennas antennas_;
};

}  // namespace sim
