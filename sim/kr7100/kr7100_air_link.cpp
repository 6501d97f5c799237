/*
 * Joins one simulated chip to the shared air through callbacks. The constructor joins the air and
 * then installs sinks that carry tuning, bus removal and transmitted frames from the chip to the
 * air. In the other direction, air_receive() filters by address, passes the frame through the key
 * cache and injects the result into the chip's receive ring. The sinks capture this, so the
 * destructor clears them before it leaves the air.
 */
#include "sim/kr7100/kr7100_air_link.h"

#include <cstring>

#include "sim/air/fcs.h"
#include "sim/cipher/key_cache.h"
#include "sim/kr7100/kr7100_chip.h"

namespace sim {

namespace {

// Receive status word 1: the key cache's outcomes.
constexpr uint32_t kDecryptError = 1u << 3;
constexpr uint32_t kMicError = 1u << 5;
constexpr uint32_t kKeyMiss = 1u << 31;

struct RateCode {
    uint8_t code;
    uint32_t kbps;
};

// CCK codes (with the short-preamble variants) and OFDM codes.
constexpr RateCode kRates[] = {
    {0x1B, 1000}, {0x1A, 2000}, {0x19, 5500}, {0x18, 11000}, {0x1E, 2000}, {0x1D, 5500}, {0x1C, 11000},
    {0x0B, 6000}, {0x0F, 9000}, {0x0A, 12000}, {0x0E, 18000}, {0x09, 24000}, {0x0D, 36000}, {0x08, 48000},
    {0x0C, 54000},
};

}  // namespace

bool kr7100_rate_of_code(uint8_t code, uint32_t* kbps, uint16_t* rate_500k)
{
    for (const RateCode& r : kRates)
        if (r.code == code) {
            *kbps = r.kbps;
            *rate_500k = (uint16_t)(r.kbps / 500);
            return true;
        }
    return false;
}

uint8_t kr7100_code_of_rate(uint32_t kbps)
{
    // The first match wins, so 2000 gives 0x1A and not 0x1E, which has the same rate. A rate
    // outside the table falls back to 0x1B, 1000 kbps.
    for (const RateCode& r : kRates)
        if (r.kbps == kbps)
            return r.code;
    return 0x1B;
}

Kr7100AirLink::Kr7100AirLink(Kr7100Chip& chip, sim_air::Air& air, const uint8_t mac[6]) : chip_(chip), air_(air)
{
    std::memcpy(mac_, mac, 6);
    air_.join(this, mac_, (uint16_t)(chip_.tuned_mhz() ? chip_.tuned_mhz() : 2412));
    chip_.set_tune_sink([this](uint32_t mhz) {
        // The chip reports each synthesiser write, even one that lands on the same frequency, so
        // repeats stop here.
        if (mhz && mhz != air_.channel_of(this))
            air_.tune(this, (uint16_t)mhz);
    });
    // Off the bus the radio is dark: what it still held for the air is dropped.
    chip_.set_removal_sink([this] { air_.leave(this); });
    chip_.set_tx_sink([this](const Kr7100TxFrame& f, Kr7100Chip::TxEnd end) {
        sim_air::TxParams p;
        if (!kr7100_rate_of_code(f.rate_codes[0], &p.rate_kbps, &p.rate_500k)) {
            p.rate_kbps = 1000;
            p.rate_500k = 2;
        }
        p.no_ack = f.no_ack;
        air_.transmit(this, f.bytes, p, [end](const sim_air::TxResult& r) { end(r.acked, 30); });
    });
}

Kr7100AirLink::~Kr7100AirLink()
{
    chip_.set_tx_sink(nullptr);
    chip_.set_tune_sink(nullptr);
    chip_.set_removal_sink(nullptr);
    air_.leave(this);
}

bool Kr7100AirLink::air_acknowledges() const { return chip_.rx_running() && !chip_.bus().removed(); }

void Kr7100AirLink::air_receive(const sim_air::AirFrame& frame)
{
    // Ten bytes cover frame control, duration and the six-byte receiver address read at offset 4;
    // a shorter frame has no complete address to test.
    if (frame.bytes.size() < 10)
        return;
    const uint8_t* ra = frame.bytes.data() + 4;
    // The low bit of the first address byte marks a group address, which is accepted without a
    // comparison.
    if (!(ra[0] & 1) && std::memcmp(ra, mac_, 6) != 0)
        return;
    Kr7100RxMeta meta;
    meta.rate_code = kr7100_code_of_rate(frame.rate_kbps);
    meta.rssi = (uint8_t)(frame.rssi < 0 ? 0 : frame.rssi);
    // A protected frame passes the key cache on its way in, in place; the
    // FCS follows what it gives.
    std::vector<uint8_t> bytes = frame.bytes;
    const KeyCacheRxResult d = KeyCache(chip_.bus()).decrypt(bytes);
    meta.key_index = d.key_index;
    meta.st1_bits |= d.outcome == kRxKeyMiss        ? kKeyMiss
                     : d.outcome == kRxDecryptError ? kDecryptError
                     : d.outcome == kRxMicError     ? kMicError
                                                    : 0;
    if (!chip_.inject_rx(sim_air::with_fcs(bytes), meta))
        rx_dropped_++;
}

}  // namespace sim
