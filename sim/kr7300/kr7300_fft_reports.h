// The spectral reports of a simulated kr7300: while the scan is active
// (0xA228 bit 1) and PHY errors of this kind pass the filter (0x810C bit 5),
// every FFT period ((bits 4-7 + 1) x 100 us) the chip delivers one FFT report
// of a test spectrum through the low-priority receive queue as a PHY-error
// frame: error code, control and extension RSSI per chain, the time stamp.
// The report: the bins (56 for 20 MHz; 64 + 64 for 40 MHz), the magnitude
// field of each half (bitmap weight: the bins at least half the half's
// largest; maximum magnitude: that bin << max_exp; maximum index: 20 MHz the
// bin - 29 in six bits, 40 MHz the bin within its half), max_exp, then the
// trailer: two pulse lengths and the bandwidth byte (bit 4: an FFT report).
// A report can come a byte short (the first bin lost) or long (bytes
// slipped in at 30 and 32, as the chip is known to do).
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class Kr7300Chip;

class Kr7300FftReports {
public:
    static constexpr uint32_t kSpectral = 0xA228;
    static constexpr uint32_t kActive = 1u << 1;
    static constexpr uint32_t kPhyErrMask = 0x810C;
    static constexpr uint32_t kPhyErrFft = 1u << 5;
    static constexpr uint32_t kPeriodUnitUs = 100;

    struct Spectrum {
        std::vector<uint8_t> bins;   // 56 (20 MHz) or 128 (40 MHz)
        uint8_t max_exp = 0;
        uint8_t bwinfo = 0x10;
        uint8_t phy_error = 38;
        int8_t rssi_ctl = 30;
        int8_t rssi_ext = 30;
        int length_error = 0;        // -1 a byte short, +1 or +2 bytes long
    };
    // Flat noise at floor with one tone at bin (0-55, or 0-127 on 40 MHz).
    static Spectrum tone(bool ht40, uint32_t bin, uint8_t level, uint8_t floor = 2);
    // The report bytes of a spectrum as the chip sends them.
    static std::vector<uint8_t> report(const Spectrum& s);

    explicit Kr7300FftReports(Kr7300Chip& chip);
    ~Kr7300FftReports();
    Kr7300FftReports(const Kr7300FftReports&) = delete;
    Kr7300FftReports& operator=(const Kr7300FftReports&) = delete;

    void set_spectrum(const Spectrum& s) { spectrum_ = s; }
    uint32_t sent() const { return sent_; }
    // Reports that found no receive buffer.
    uint32_t lost() const { return lost_; }

private:
    void follow(uint32_t value);
    void schedule(uint64_t generation);
    void tick(uint64_t generation);
    bool running() const;

    Kr7300Chip& chip_;
    Spectrum spectrum_;
    uint64_t generation_ = 0;   // a started chain of reports; a stop ends it
    uint64_t event_ = 0;
    bool scheduled_ = false;
    uint32_t sent_ = 0;
    uint32_t lost_ = 0;
};

}  // namespace sim
