// The PA pre-distortion trainer of a simulated kr7300: a synthetic power
// amplifier curve encoded as the trainer's 48 binned-sum words in two banks
// (0x9B00-0x9BBC, bank chosen by 0xA370 bit 3), the trainer's done bit and
// AGC power in status 1, the transmit gain table 0xA500-0xA57C and the
// thermometer and voltage fields the driver reads. A test runs a training
// with train(), or arms the model so that the next transmitted frame marked
// for PAPRD (through the DMA engine's frame sink) runs it, or every such
// frame while the model stays armed (a run over several chains); the
// pre-distortion table and enable bits the driver writes per chain are read
// back from the chain's registers; the encoder is also used alone by the
// fit's tests.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

class Kr7300Chip;
struct Kr7300TxFrame;

// One trainer bin: sample count and the three sums.
struct PaprdBin {
    uint32_t count = 0;        // 16 bits
    uint32_t sum_x = 0;        // 27 bits
    uint32_t sum_y = 0;        // 21 bits
    int32_t sum_theta = 0;     // 27-bit two's complement
};

struct PaprdWords {
    std::array<uint32_t, 48> lower{};   // bank bit clear
    std::array<uint32_t, 48> upper{};   // bank bit set
};

// Packs 23 bins into the trainer's two banks of 48 words.
PaprdWords paprd_encode(const std::vector<PaprdBin>& bins);

// A synthetic amplifier: bin j carries output amplitude 32 j + 16 (sum_y
// offset 0) reached by input amplitude y (1 + compression (y / 736)^4), and
// phase phase_slope (y / 736)^2; every bin holds count samples.
std::vector<PaprdBin> paprd_synthetic_curve(double compression, double phase_slope, uint32_t count = 200);

class Kr7300PaprdModel {
public:
    static constexpr uint32_t kResults = 0x9B00;
    static constexpr uint32_t kBankSelect = 0xA370;   // bit 3
    static constexpr uint32_t kGainTable = 0xA500;    // 32 words
    static constexpr uint32_t kControl0 = 0x98F0;     // per chain, bit 0 enable
    static constexpr uint32_t kTable = 0x9920;        // per chain, 24 words
    static constexpr uint32_t kChainStride = 0x1000;

    Kr7300PaprdModel(Kr7300Chip& chip, uint32_t trainer_base);
    // A finished training: the result words from the curve, status 1 done with
    // the AGC power in bits 9-16.
    void train(const std::vector<PaprdBin>& bins, uint32_t agc2_pwr = 0xF0);
    // The next frame handed to on_frame with PAPRD chain bits trains on bins.
    void arm(const std::vector<PaprdBin>& bins, uint32_t agc2_pwr = 0xF0);
    // Every frame handed to on_frame with PAPRD chain bits trains on bins,
    // until disarm().
    void arm_all(const std::vector<PaprdBin>& bins, uint32_t agc2_pwr = 0xF0);
    void disarm();
    // For the DMA engine's transmit sink.
    void on_frame(const Kr7300TxFrame& frame);
    uint32_t trainings() const { return trainings_; }
    // The PAPRD chain bits of each training frame seen, in order.
    const std::vector<uint32_t>& frame_chains() const { return frame_chains_; }
    // The chain's pre-distortion table (24 words at 0x9920 + 0x1000 per
    // chain) and its enable bit (0x98F0 bit 0), as last written.
    std::array<uint32_t, 24> table(uint32_t chain) const;
    bool enabled(uint32_t chain) const;
    // Writes the 32 gain-table words.
    void set_gain_table(const std::array<uint32_t, 32>& words);
    // Thermometer and voltage now and at calibration, their slopes.
    void set_thermal(uint32_t therm, uint32_t therm_cal, uint32_t volt, uint32_t volt_cal, uint32_t therm_slope,
                     uint32_t volt_slope);
    uint32_t trainer_base() const { return base_; }

private:
    Kr7300Chip& chip_;
    uint32_t base_;
    PaprdWords words_{};
    std::vector<PaprdBin> armed_;
    uint32_t armed_agc2_pwr_ = 0;
    bool armed_all_ = false;
    std::vector<uint32_t> frame_chains_;
    uint32_t trainings_ = 0;
};

}  // namespace sim
