// The trainer-word encoder and the synthetic amplifier curve.
#include <cmath>

#include "sim/kr7300/kr7300_paprd_model.h"

namespace sim {

PaprdWords paprd_encode(const std::vector<PaprdBin>& bins)
{
    PaprdWords w;
    // Bins past 23 are ignored and absent ones stay zero; each bin uses words j and j + 23, so
    // words 46 and 47 are always zero.
    for (size_t j = 0; j < bins.size() && j < 23; j++) {
        const PaprdBin& b = bins[j];
        // Keeps the 27-bit two's complement form: -1 becomes 0x7FFFFFF.
        const uint32_t theta = static_cast<uint32_t>(b.sum_theta) & 0x7FFFFFF;
        w.lower[j] = (b.count & 0xFFFF) | ((b.sum_x & 0xFFFF) << 16);
        w.upper[j] = ((b.sum_x >> 16) & 0x7FF) | ((b.sum_y & 0x1F) << 11);
        w.lower[j + 23] = ((b.sum_y >> 5) & 0xFFFF) | ((theta & 0xFFFF) << 16);
        w.upper[j + 23] = (theta >> 16) & 0x7FF;
    }
    return w;
}

std::vector<PaprdBin> paprd_synthetic_curve(double compression, double phase_slope, uint32_t count)
{
    std::vector<PaprdBin> bins(23);
    for (uint32_t j = 0; j < 23; j++) {
        const double y = 32.0 * j + 16.0;
        const double r = y / 736.0;
        // Example: j = 11 gives y = 368 and r = 0.5, so compression 0.16 yields x = 371.68 and,
        // with 200 samples, sum_x = 74336.
        const double x = y * (1.0 + compression * r * r * r * r);
        const double theta = phase_slope * r * r;
        bins[j].count = count;
        bins[j].sum_x = static_cast<uint32_t>(std::lround(x * count)) & 0x7FFFFFF;
        bins[j].sum_y = 0;
        bins[j].sum_theta = static_cast<int32_t>(std::lround(theta * count / 32.0));
    }
    return bins;
}

}  // namespace sim
