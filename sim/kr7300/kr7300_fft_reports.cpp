/*
 * Turns a test spectrum into FFT report bytes and feeds them to the low-priority receive queue on
 * a repeating timed event. Writes to either of two registers reach follow, which starts or stops
 * the chain; each tick sends a report and schedules the next. The spectrum is read afresh at every
 * tick, so a new one applies from the next report.
 */
#include "sim/kr7300/kr7300_fft_reports.h"

#include <algorithm>

#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/kr7300/kr7300_dma.h"

namespace sim {

namespace {

constexpr uint16_t kVendor = 0x4B45;
constexpr uint32_t kRxDone = 1u << 0;
constexpr uint32_t kRxPhyErr = 1u << 4;
constexpr uint32_t kLpQueue = 1;

// The magnitude field of one half.
void magnitude(const uint8_t* bins, size_t n, uint8_t max_exp, int32_t index_bias, uint8_t* out)
{
    // Among equal bins the first gives the index. An all-zero half counts every bin in the weight,
    // capped at 63.
    const uint8_t* top = std::max_element(bins, bins + n);
    uint32_t weight = 0;
    for (size_t i = 0; i < n; i++)
        weight += bins[i] * 2 >= *top;
    weight = std::min<uint32_t>(weight, 0x3F);
    const uint32_t mag = std::min<uint32_t>((uint32_t)*top << max_exp, 0xFFF);
    const uint32_t index = (uint32_t)((int32_t)(top - bins) + index_bias) & 0x3F;
    // Packed low bits first: weight in 6 bits, magnitude in 12, index in 6. A 20 MHz tone of 100
    // at bin 40 over floor 2 with max_exp 0 has weight 1, magnitude 100 and index 11, which gives
    // the bytes 1, 25, 44.
    out[0] = (uint8_t)(weight | (mag & 3) << 6);
    out[1] = (uint8_t)(mag >> 2);
    out[2] = (uint8_t)((mag >> 10) | index << 2);
}

}  // namespace

Kr7300FftReports::Spectrum Kr7300FftReports::tone(bool ht40, uint32_t bin, uint8_t level, uint8_t floor)
{
    Spectrum s;
    s.bins.assign(ht40 ? 128 : 56, floor);
    if (bin < s.bins.size())
        s.bins[bin] = level;
    return s;
}

std::vector<uint8_t> Kr7300FftReports::report(const Spectrum& s)
{
    const bool ht40 = s.bins.size() == 128;
    std::vector<uint8_t> r(s.bins);
    // Any size but 128 counts as 20 MHz and is cut or zero-filled to 56, so magnitude never reads
    // past the bins.
    r.resize(ht40 ? 128 : 56, 0);
    uint8_t field[3];
    if (ht40) {
        magnitude(r.data(), 64, s.max_exp, 0, field);
        r.insert(r.end(), field, field + 3);
        magnitude(r.data() + 64, 64, s.max_exp, 0, field);
        r.insert(r.end(), field, field + 3);
    } else {
        magnitude(r.data(), 56, s.max_exp, -29, field);
        r.insert(r.end(), field, field + 3);
    }
    r.push_back(s.max_exp & 7);
    r.insert(r.end(), {0x00, 0x00, s.bwinfo});
    if (s.length_error == -1 || s.length_error == 1)
        r.erase(r.begin());
    // A length_error of 1 has already lost its first byte, so a 63-byte report goes to 62 and then
    // 64.
    if (s.length_error >= 1) {
        r.insert(r.begin() + 30, 0xEE);
        r.insert(r.begin() + 32, 0xEE);
    }
    return r;
}

Kr7300FftReports::Kr7300FftReports(Kr7300Chip& chip) : chip_(chip)
{
    auto observer = [this](uint32_t, uint32_t) { follow(chip_.bus().peek(kSpectral)); };
    chip_.bus().after_write(kSpectral, this, observer);
    chip_.bus().after_write(kPhyErrMask, this, observer);
}

Kr7300FftReports::~Kr7300FftReports()
{
    chip_.bus().drop_observers(this);
    if (scheduled_)
        plat::cancel_device_event(event_);
}

bool Kr7300FftReports::running() const
{
    return (chip_.bus().peek(kSpectral) & kActive) && (chip_.bus().peek(kPhyErrMask) & kPhyErrFft) &&
           !chip_.removed();
}

void Kr7300FftReports::follow(uint32_t)
{
    if (!running()) {
        if (scheduled_)
            plat::cancel_device_event(event_);
        scheduled_ = false;
        return;
    }
    // A further write while an event is pending must not start a second chain or move the due
    // time.
    if (scheduled_)
        return;
    schedule(++generation_);
}

void Kr7300FftReports::schedule(uint64_t generation)
{
    const uint32_t fft_period = (chip_.bus().peek(kSpectral) >> 4) & 0xF;
    const int64_t due = plat::now_100ns() + (int64_t)(fft_period + 1) * kPeriodUnitUs * 10;
    event_ = plat::schedule_device_event(due, [this, generation] { tick(generation); });
    scheduled_ = true;
}

void Kr7300FftReports::tick(uint64_t generation)
{
    scheduled_ = false;
    if (generation != generation_ || !running())
        return;
    if (!spectrum_.bins.empty()) {
        const std::vector<uint8_t> bytes = report(spectrum_);
        // The unsigned casts keep a negative RSSI in its own byte: -1 packs as 0xFF instead of
        // sign-extending over its neighbours.
        const uint8_t c = (uint8_t)spectrum_.rssi_ctl;
        const uint8_t e = (uint8_t)spectrum_.rssi_ext;
        uint32_t s[12] = {};
        s[0] = (uint32_t)kVendor << 16;
        s[1] = c | c << 8 | c << 16;
        s[2] = (uint32_t)bytes.size();
        s[3] = (uint32_t)chip_.tsf();
        s[5] = e | e << 8 | e << 16 | (uint32_t)c << 24;
        s[11] = kRxDone | kRxPhyErr | (uint32_t)spectrum_.phy_error << 8;
        if (chip_.dma().inject_rx_raw(kLpQueue, s, bytes))
            sent_++;
        else
            lost_++;
    }
    schedule(generation);
}

}  // namespace sim
