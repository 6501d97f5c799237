/*
 * Joins a simulated chip to the simulated air in both directions. Going out, callbacks installed
 * by the constructor take frames from the DMA, turn the descriptor's rate fields into air
 * parameters and, where the DMA passes a done callback, answer it with the outcome. Coming in,
 * air_receive filters by address, fills the receive metadata, decrypts and injects the frame into
 * the DMA. The callbacks capture this, so chip and air must both outlive the link, whose
 * destructor detaches them before it leaves the air.
 */
#include "sim/kr7200/kr7200_air_link.h"

#include <cstring>

#include "sim/air/block_ack.h"
#include "sim/air/data_header.h"
#include "sim/air/fcs.h"
#include "sim/cipher/key_cache.h"
#include "sim/kr7200/kr7200_chip.h"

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

// HT20 long-guard rates of MCS 0-7; the second stream doubles them.
constexpr uint32_t kMcsKbps[8] = {6500, 13000, 19500, 26000, 39000, 52000, 58500, 65000};

}  // namespace

// The entry number sits above the valid bit: entry 5 gives 0x100 | 5 << 9 = 0xB00. A negative
// index leaves both out, while the outcome bit is added either way.
uint32_t kr7200_rx_key_status(const KeyCacheRxResult& r)
{
    uint32_t rs8 = r.key_index >= 0 ? kRs8KeyValid | (uint32_t)(r.key_index & 0x7F) << 9 : 0;
    switch (r.outcome) {
    case kRxKeyMiss:
        rs8 |= kRs8KeyMiss;
        break;
    case kRxDecryptError:
        rs8 |= kRs8DecryptError;
        break;
    case kRxMicError:
        rs8 |= kRs8MicError;
        break;
    default:
        break;
    }
    return rs8;
}

// An HT code splits into stream and base rate: 0x89 is MCS 9, so 13000 * 2 = 26000 kbps. HT codes
// report rate_500k as 0, which air_receive takes as the sign of an HT rate. On false both outputs
// stay untouched.
bool kr7200_rate_of_code(uint8_t code, uint32_t* kbps, uint16_t* rate_500k)
{
    if (code >= 0x80 && code < 0x90) {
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

// Ambiguous rates go to the first match: HT 26000 kbps comes back as MCS 3, not MCS 9, and legacy
// 2000 as 0x1A, not 0x1E. An HT rate that fits no MCS falls through to the legacy table, and a
// rate found nowhere becomes 0x1B.
uint8_t kr7200_code_of_rate(uint32_t kbps, bool ht)
{
    if (ht) {
        for (uint32_t m = 0; m < 16; m++)
            if (kMcsKbps[m % 8] * (m / 8 + 1) == kbps)
                return (uint8_t)(0x80 + m);
    }
    for (const RateCode& r : kLegacy)
        if (r.kbps == kbps)
            return r.code;
    return 0x1B;
}

Kr7200AirLink::Kr7200AirLink(Kr7200Chip& chip, sim_air::Air& air, const uint8_t mac[6], uint16_t freq_mhz)
    : chip_(chip), air_(air)
{
    std::memcpy(mac_, mac, 6);
    air_.join(this, mac_, freq_mhz);
    chip_.set_tune_sink([this](uint32_t mhz) {
        if (mhz && mhz != air_.channel_of(this))
            air_.tune(this, (uint16_t)mhz);
    });
    // Off the bus, what the chip handed the air and the air has not yet
    // started goes nowhere.
    chip_.set_removal_sink([this] { air_.leave(this); });
    chip_.dma().set_tx_sink([this](const Kr7200TxFrame& f) { air_.transmit(this, f.bytes, tx_params(f)); });
    chip_.dma().set_ack_sink([this](const Kr7200TxFrame& f, Kr7200Dma::AckDone done) {
        air_.transmit(this, f.bytes, tx_params(f), [done](const sim_air::TxResult& r) { done(r.acked); });
    });
    chip_.dma().set_ampdu_sink([this](const Kr7200TxFrame& f, Kr7200Dma::AmpduDone done) {
        // The answer may come after the link is gone: it holds nothing of it.
        air_.transmit_ampdu(this, f.ampdu, tx_params(f), [done](const sim_air::TxResult& r) {
            Kr7200BlockAck ba;
            sim_air::BlockAckInfo info;
            // When the response does not parse, ba goes back as constructed, so the DMA gets an
            // answer either way.
            if (sim_air::parse_block_ack(r.response, &info)) {
                ba.received = true;
                ba.ssn = info.ssn;
                ba.bitmap = info.bitmap;
                ba.tid = info.tid;
            }
            done(ba);
        });
    });
}

sim_air::TxParams Kr7200AirLink::tx_params(const Kr7200TxFrame& f)
{
    sim_air::TxParams p;
    if (!kr7200_rate_of_code(f.rate_code, &p.rate_kbps, &p.rate_500k)) {
        p.rate_kbps = 1000;
        p.rate_500k = 2;
    }
    // For HT, rate_kbps stays the HT20 long-guard figure; width and guard interval travel as flags
    // beside the MCS.
    if (f.rate_code >= 0x80 && f.rate_code < 0x90) {
        p.mcs = (int8_t)(f.rate_code - 0x80);
        p.ht40 = f.ht40;
        p.short_gi = f.short_gi;
    }
    return p;
}

Kr7200AirLink::~Kr7200AirLink()
{
    chip_.dma().set_tx_sink(nullptr);
    chip_.dma().set_ampdu_sink(nullptr);
    chip_.dma().set_ack_sink(nullptr);
    chip_.set_tune_sink(nullptr);
    chip_.set_removal_sink(nullptr);
    air_.leave(this);
}

bool Kr7200AirLink::air_acknowledges() const
{
    // Bit 2 stays set while a requested receive stop is still counting down in the chip's kCr
    // handlers, so frames are acknowledged until then.
    return (chip_.bus().peek(Kr7200Chip::kCr) & 0x4) != 0 && !chip_.bus().removed();
}

void Kr7200AirLink::air_receive(const sim_air::AirFrame& frame)
{
    // Address 1 fills bytes 4-9, so a shorter frame cannot be matched. The low bit of its first
    // byte marks a group address, which passes without a comparison.
    if (frame.bytes.size() < 10)
        return;
    const uint8_t* ra = frame.bytes.data() + 4;
    if (!(ra[0] & 1) && std::memcmp(ra, mac_, 6) != 0)
        return;
    Kr7200RxMeta meta;
    meta.rate_code = frame.mcs >= 0 && frame.mcs < 16 ? (uint8_t)(0x80 + frame.mcs)
                                                      : kr7200_code_of_rate(frame.rate_kbps, frame.rate_500k == 0);
    // Status word 3: short guard interval, 40 MHz; word 8: a sub-frame of
    // an aggregate, and more of it to come.
    meta.rs3 |= (frame.short_gi ? 1u : 0) | (frame.ht40 ? 2u : 0);
    if (frame.ampdu_ref)
        meta.rs8_bits |= kRs8Aggr | (frame.ampdu_last ? 0 : kRs8MoreAggr);
    antennas_.receive(chip_.bus().peek(Kr7200RxAntennas::kAntCtrlReg), frame.rssi, meta);
    // Decryption changes the bytes in place, hence the copy of the const frame. The key status
    // must be in meta before injection, and the FCS goes on after decryption, behind the opened
    // bytes.
    std::vector<uint8_t> bytes = frame.bytes;
    meta.rs8_bits |= kr7200_rx_key_status(KeyCache(chip_.bus()).decrypt(bytes));
    if (!chip_.dma().inject_rx(sim_air::pad_data_header(sim_air::with_fcs(bytes)), meta))
        rx_dropped_++;
}

}  // namespace sim
