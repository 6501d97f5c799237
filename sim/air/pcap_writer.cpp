#include "sim/air/pcap_writer.h"

namespace sim_air {

namespace {

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint8_t kRadiotapFlagsFcs = 0x10;
constexpr uint8_t kRadiotapFlagsDataPad = 0x20;

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back((uint8_t)(v >> (8 * i)));
}

void put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}

}  // namespace

std::vector<uint8_t> radiotap_header(bool padded, bool fcs, const AirInfo& info)
{
    // Fields in bit order with their alignment: flags (1), rate (2),
    // channel (3: frequency and flags, 2-aligned), dBm signal (5).
    uint32_t present = 1u << 1;
    std::vector<uint8_t> body;
    body.push_back((uint8_t)((padded ? kRadiotapFlagsDataPad : 0) | (fcs ? kRadiotapFlagsFcs : 0)));
    if (info.rate_500k) {
        present |= 1u << 2;
        body.push_back((uint8_t)info.rate_500k);
    }
    if (info.freq_mhz) {
        present |= 1u << 3;
        if ((8 + body.size()) % 2)
            body.push_back(0);
        put16(body, info.freq_mhz);
        put16(body, info.chan_flags);
    }
    if (info.signal_dbm) {
        present |= 1u << 5;
        body.push_back((uint8_t)info.signal_dbm);
    }
    std::vector<uint8_t> rt = {0, 0};
    put16(rt, (uint16_t)(8 + body.size()));
    put32(rt, present);
    rt.insert(rt.end(), body.begin(), body.end());
    return rt;
}

PcapWriter::PcapWriter(const std::string& path, uint32_t link_type) : link_type_(link_type)
{
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_)
        return;
    std::vector<uint8_t> h;
    put32(h, kPcapMagic);
    put16(h, 2);   // version 2.4
    put16(h, 4);
    put32(h, 0);   // time zone
    put32(h, 0);   // accuracy
    put32(h, 65535);
    put32(h, link_type);
    std::fwrite(h.data(), 1, h.size(), file_);
}

PcapWriter::~PcapWriter() { close(); }

void PcapWriter::close()
{
    if (file_)
        std::fclose(file_);
    file_ = nullptr;
}

void PcapWriter::write(const std::vector<uint8_t>& frame, uint64_t time_us, bool padded, bool fcs,
                       const AirInfo& info)
{
    if (!file_)
        return;
    std::vector<uint8_t> head;
    if (link_type_ == kLinkTypeRadiotap) {
        head = radiotap_header(padded, fcs, info);
    } else if (link_type_ == kLinkTypePpi) {
        // PPI: version 0, flags 0, length, DLT 105; one 802.11 common field
        // (type 2, 20 bytes): TSF, flags (FCS present), rate, frequency,
        // channel flags, FHSS hop and pattern, dBm signal and noise.
        head = {0, 0};
        put16(head, 8 + 4 + 20);
        put32(head, kLinkTypeIeee80211);
        put16(head, 2);
        put16(head, 20);
        for (int i = 0; i < 8; i++)
            head.push_back(0);
        put16(head, fcs ? 0x1 : 0x0);
        put16(head, info.rate_500k);
        put16(head, info.freq_mhz);
        put16(head, info.chan_flags);
        head.push_back(0);
        head.push_back(0);
        head.push_back((uint8_t)info.signal_dbm);
        head.push_back(0);
    }
    std::vector<uint8_t> rec;
    const uint32_t len = (uint32_t)(head.size() + frame.size());
    put32(rec, (uint32_t)(time_us / 1000000));
    put32(rec, (uint32_t)(time_us % 1000000));
    put32(rec, len);
    put32(rec, len);
    rec.insert(rec.end(), head.begin(), head.end());
    rec.insert(rec.end(), frame.begin(), frame.end());
    std::fwrite(rec.data(), 1, rec.size(), file_);
}

}  // namespace sim_air
