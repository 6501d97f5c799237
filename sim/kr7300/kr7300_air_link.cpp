#include "sim/kr7300/kr7300_air_link.h"

#include <cstring>
#include <memory>

#include "platform/sim_control.h"
#include "sim/air/crc32.h"

#include "sim/kr7300/kr7300_beacon_timers.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/kr7300/kr7300_dma.h"
#include "sim/kr7300/kr7300_key_cache.h"
#include "sim/kr7300/kr7300_wow_match.h"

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

constexpr uint32_t kRxMoreAggr = 1u << 16;
constexpr uint32_t kRxAggr = 1u << 17;

bool is_beacon(const std::vector<uint8_t>& f) { return f.size() >= 32 && f[0] == 0x80; }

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

Kr7300AirLink::Kr7300AirLink(Kr7300Chip& chip, sim_air::Air& air, const uint8_t mac[6]) : chip_(chip), air_(air)
{
    std::memcpy(mac_, mac, 6);
    chip_.on_tune([this](uint16_t f) { tune(f); });
    if (chip_.tuned_mhz() && !chip_.removed())
        tune(chip_.tuned_mhz());
    chip_.dma().set_transmitter(
        [this](const Kr7300TxFrame& f, bool expect_ack, std::function<void(const Kr7300TryResult&)> done) {
            sim_air::TxParams p;
            if (!kr7300_rate_of_code(f.rate_code, &p.rate_kbps, &p.rate_500k)) {
                p.rate_kbps = 1000;
                p.rate_500k = 2;
            }
            if (f.rate_code >= 0x80 && f.rate_code < 0x80 + 32) {
                p.mcs = (int8_t)(f.rate_code - 0x80);
                p.ht40 = f.ht40;
                p.short_gi = f.short_gi;
            }
            p.no_ack = !expect_ack;
            if (!joined_) {
                // Not tuned (or off the bus): the try goes nowhere. It ends
                // when a frame would have, unanswered.
                const int64_t end = plat::now_us() + sim_air::Air::airtime_us(f.bytes.size(), p.rate_kbps);
                auto id = std::make_shared<uint64_t>(0);
                *id = plat::schedule_device_event(end * 10, [this, id, done] {
                    lost_tries_.erase(*id);
                    done(Kr7300TryResult{});
                });
                lost_tries_.insert(*id);
                return;
            }
            if (is_beacon(f.bytes)) {
                // The TSF as the time stamp's first bit goes out, as 802.11
                // has it and a receiver's reckoning takes it.
                Kr7300Chip* chip = &chip_;
                const int64_t delay = sim_air::Air::stamp_delay_us(p.rate_kbps);
                p.at_start = [chip, delay](std::vector<uint8_t>& bytes) {
                    sim_air::stamp_tsf(bytes, chip->tsf() + (uint64_t)delay);
                };
            }
            auto answered = [done](const sim_air::TxResult& r) {
                Kr7300TryResult t;
                t.acked = r.acked;
                sim_air::BlockAckInfo ba;
                if (sim_air::parse_block_ack(r.response, &ba)) {
                    t.block_ack = true;
                    t.ba_seq = ba.ssn;
                    t.ba_bitmap = ba.bitmap;
                }
                done(t);
            };
            if (!f.ampdu.empty())
                air_.transmit_ampdu(this, f.ampdu, p, answered);
            else
                air_.transmit(this, f.bytes, p, answered);
        });
}

Kr7300AirLink::~Kr7300AirLink()
{
    chip_.on_tune(nullptr);
    chip_.dma().set_transmitter(nullptr);
    if (plat::world_exists())
        for (uint64_t id : lost_tries_)
            plat::cancel_device_event(id);
    if (joined_)
        air_.leave(this);
}

uint16_t Kr7300AirLink::freq() const { return joined_ ? air_.channel_of(this) : 0; }

void Kr7300AirLink::tune(uint16_t freq_mhz)
{
    if (chip_.removed())
        return;
    if (!joined_) {
        air_.join(this, mac_, freq_mhz);
        joined_ = true;
    } else {
        air_.tune(this, freq_mhz);
    }
}

bool Kr7300AirLink::air_acknowledges() const { return !chip_.removed() && chip_.dma().rx_running(); }

bool Kr7300AirLink::air_owns(const uint8_t to[6]) const
{
    const uint32_t lo = chip_.bus().peek(0x8000), hi = chip_.bus().peek(0x8004);
    const uint32_t mask_lo = chip_.bus().peek(0x80E0), mask_hi = chip_.bus().peek(0x80E4);
    const uint8_t mac[6] = {(uint8_t)lo, (uint8_t)(lo >> 8), (uint8_t)(lo >> 16), (uint8_t)(lo >> 24), (uint8_t)hi,
                            (uint8_t)(hi >> 8)};
    const uint8_t mask[6] = {(uint8_t)mask_lo, (uint8_t)(mask_lo >> 8), (uint8_t)(mask_lo >> 16),
                             (uint8_t)(mask_lo >> 24), (uint8_t)mask_hi, (uint8_t)(mask_hi >> 8)};
    if (!(lo | (hi & 0xFFFF)))
        return false;   // no address programmed yet
    for (int i = 0; i < 6; i++)
        if ((to[i] ^ mac[i]) & mask[i])
            return false;
    return true;
}

int8_t Kr7300AirLink::air_measures(int8_t link_rssi) const
{
    return antennas_.measured_at(chip_.bus().peek(Kr7300RxAntennas::kCombReg), link_rssi);
}

void Kr7300AirLink::air_receive(const sim_air::AirFrame& frame)
{
    Kr7300RxMeta meta;
    meta.rssi = frame.rssi;
    int mcs = frame.mcs;
    if (frame.rate_500k == 0 && mcs < 0)
        for (int m = 0; m < 32 && mcs < 0; m++)
            if (kMcsKbps[m % 8] * (uint32_t)(m / 8 + 1) == frame.rate_kbps)
                mcs = m;
    meta.rate_code = kr7300_code_of_rate(frame.rate_kbps, mcs);
    // Receive status word 4: short guard interval, 40 MHz; word 11: a
    // sub-frame of an aggregate, and more of it to come.
    meta.status4 = (frame.short_gi ? 1u : 0) | (frame.ht40 ? 2u : 0);
    if (frame.ampdu_ref)
        meta.status11 |= kRxAggr | (frame.ampdu_last ? 0 : kRxMoreAggr);
    // Each chain's RSSI, and with LNA combining the configuration it came in on.
    antennas_.receive(chip_.bus().peek(Kr7300RxAntennas::kCombReg), frame.rssi, meta);
    chip_.beacon_timers().heard(frame.bytes, meta.rssi);
    chip_.wow_match().heard(frame.bytes);
    if (!chip_.dma().rx_running()) {
        receive_off_++;
        return;
    }
    // The one copy of the frame: room behind it for the FCS and the
    // header's padding. A protected frame passes the key cache on its way in
    // (in place); the FCS (CRC-32, low byte first) follows what it gives;
    // the padding goes in behind the header as the DMA places it.
    std::vector<uint8_t>& bytes = rx_bytes_;
    bytes.reserve(frame.bytes.size() + 8);
    bytes.assign(frame.bytes.begin(), frame.bytes.end());
    const Kr7300RxDecrypt d = Kr7300KeyCache(chip_.bus()).decrypt(bytes);
    meta.key_index = d.key_index;
    meta.status11 |= d.status11;
    const uint32_t fcs = sim_air::crc32(bytes.data(), bytes.size());
    for (int i = 0; i < 4; i++)
        bytes.push_back((uint8_t)(fcs >> (8 * i)));
    const size_t hdr = kr7300_data_header_len(bytes);
    if (hdr & 3)
        bytes.insert(bytes.begin() + (long)hdr, ((hdr + 3) & ~(size_t)3) - hdr, 0);
    if (chip_.dma().inject_rx(1, bytes, meta))
        received_++;
    else
        no_buffer_++;
}

}  // namespace sim
