#include "sim/kr7300/kr7300_air_link.h"

#include "sim/kr7300/kr7300_chip.h"
#include "sim/kr7300/kr7300_dma.h"

namespace sim {

namespace {

struct RateCode {
    uint8_t code;
    uint32_t kbps;
};

// CCK codes (with the short-preamble variants) and OFDM codes (the SIGNAL
// field's RATE bits).
constexpr RateCode kLegacy[] = {
    {0x1B, 1000}, {0x1A, 2000}, {0x19, 5500}, {0x18, 11000}, {0x1E, 2000}, {0x1D, 5500}, {0x1C, 11000},
    {0x0B, 6000}, {0x0F, 9000}, {0x0A, 12000}, {0x0E, 18000}, {0x09, 24000}, {0x0D, 36000}, {0x08, 48000},
    {0x0C, 54000},
};

// HT20 long-guard rates of MCS 0-7, kbit/s; more streams multiply them.
constexpr uint32_t kMcsKbps[8] = {6500, 13000, 19500, 26000, 39000, 52000, 58500, 65000};

bool is_group(const std::vector<uint8_t>& f) { return f.size() < 10 || (f[4] & 1) != 0; }

// The frame as the chip takes it off the air: with its FCS (CRC-32, low byte first).
std::vector<uint8_t> with_fcs(const std::vector<uint8_t>& f)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : f) {
        crc ^= b;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    crc = ~crc;
    std::vector<uint8_t> out(f);
    for (int i = 0; i < 4; i++)
        out.push_back((uint8_t)(crc >> (8 * i)));
    return out;
}

}  // namespace

bool kr7300_rate_of_code(uint8_t code, uint32_t* kbps, uint16_t* rate_500k)
{
    if (code >= 0x80 && code < 0x80 + 32) {
        const uint32_t mcs = code - 0x80u;
        *kbps = kMcsKbps[mcs % 8] * (mcs / 8 + 1);
        *rate_500k = 0;
        return true;
    }
    for (const RateCode& r : kLegacy)
        if (r.code == code) {
            *kbps = r.kbps;
            *rate_500k = (uint16_t)(r.kbps / 500);
            return true;
        }
    return false;
}

uint8_t kr7300_code_of_rate(uint32_t kbps, int ht_mcs)
{
    if (ht_mcs >= 0)
        return (uint8_t)(0x80 + ht_mcs);
    for (const RateCode& r : kLegacy)
        if (r.kbps == kbps)
            return r.code;
    return 0x1B;
}

Kr7300AirLink::Kr7300AirLink(Kr7300Chip& chip, sim_air::Air& air, const uint8_t mac[6], uint16_t freq_mhz)
    : chip_(chip), air_(air)
{
    air_.join(this, mac, freq_mhz);
    chip_.dma().set_tx_sink([this](const Kr7300TxFrame& f) {
        sim_air::TxParams p;
        if (!kr7300_rate_of_code(f.rate_code, &p.rate_kbps, &p.rate_500k)) {
            p.rate_kbps = 1000;
            p.rate_500k = 2;
        }
        acked_ = air_.transmit(this, f.bytes, p) || is_group(f.bytes);
    });
    chip_.dma().set_tx_ack([this](const Kr7300TxFrame&) { return acked_; });
}

Kr7300AirLink::~Kr7300AirLink()
{
    chip_.dma().set_tx_sink(nullptr);
    chip_.dma().set_tx_ack(nullptr);
    air_.leave(this);
}

void Kr7300AirLink::air_receive(const sim_air::AirFrame& frame)
{
    Kr7300RxMeta meta;
    meta.rssi = frame.rssi;
    int mcs = -1;
    if (frame.rate_500k == 0)
        for (int m = 0; m < 32 && mcs < 0; m++)
            if (kMcsKbps[m % 8] * (uint32_t)(m / 8 + 1) == frame.rate_kbps)
                mcs = m;
    meta.rate_code = kr7300_code_of_rate(frame.rate_kbps, mcs);
    if (!chip_.dma().rx_running())
        receive_off_++;
    else if (chip_.dma().inject_rx(1, with_fcs(frame.bytes), meta))
        received_++;
    else
        no_buffer_++;
}

}  // namespace sim
