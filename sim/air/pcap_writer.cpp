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

namespace {

// The largest radiotap header written: its 8 bytes, flags, rate, a pad
// byte, channel, signal, MCS, up to three pad bytes, A-MPDU status.
constexpr size_t kRadiotapMax = 8 + 1 + 1 + 1 + 4 + 1 + 3 + 3 + 8;

// Little-endian fields into a fixed buffer: a record's headers are built
// on the stack, so a captured frame costs no allocation.
struct Fill {
    uint8_t* p;
    size_t n = 0;
    void u8(uint8_t v) { p[n++] = v; }
    void u16(uint16_t v)
    {
        u8((uint8_t)v);
        u8((uint8_t)(v >> 8));
    }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            u8((uint8_t)(v >> (8 * i)));
    }
};

// Fills out (kRadiotapMax bytes) with the radiotap header; returns its length.
size_t fill_radiotap(uint8_t* out, bool padded, bool fcs, const AirInfo& info)
{
    // Fields in bit order with their alignment: flags (1), rate (2),
    // channel (3: frequency and flags, 2-aligned), dBm signal (5), MCS (19),
    // A-MPDU status (20, 4-aligned).
    uint32_t present = 1u << 1;
    Fill body{out + 8};
    body.u8((uint8_t)((padded ? kRadiotapFlagsDataPad : 0) | (fcs ? kRadiotapFlagsFcs : 0)));
    if (info.rate_500k) {
        present |= 1u << 2;
        body.u8((uint8_t)info.rate_500k);
    }
    if (info.freq_mhz) {
        present |= 1u << 3;
        if ((8 + body.n) % 2)
            body.u8(0);
        body.u16(info.freq_mhz);
        body.u16(info.chan_flags);
    }
    if (info.signal_dbm) {
        present |= 1u << 5;
        body.u8((uint8_t)info.signal_dbm);
    }
    if (info.mcs >= 0) {
        // Known: bandwidth, MCS index, guard interval, format (mixed), FEC
        // (BCC), STBC (none) and extension streams (none).
        present |= 1u << 19;
        body.u8(0x7F);
        body.u8((uint8_t)((info.ht40 ? 1 : 0) | (info.short_gi ? 0x04 : 0)));
        body.u8((uint8_t)info.mcs);
    }
    if (info.ampdu_ref) {
        // Reference number, flags (last sub-frame known, and whether this is
        // it), delimiter CRC, reserved; 4-aligned.
        present |= 1u << 20;
        while ((8 + body.n) % 4)
            body.u8(0);
        body.u32(info.ampdu_ref);
        body.u16((uint16_t)(0x0002 | (info.ampdu_last ? 0x0004 : 0)));
        body.u8(0);
        body.u8(0);
    }
    Fill head{out};
    head.u8(0);
    head.u8(0);
    head.u16((uint16_t)(8 + body.n));
    head.u32(present);
    return 8 + body.n;
}

// A record's header: time stamp and lengths.
void fill_record_header(uint8_t* out, uint64_t time_us, uint32_t len)
{
    Fill h{out};
    h.u32((uint32_t)(time_us / 1000000));
    h.u32((uint32_t)(time_us % 1000000));
    h.u32(len);
    h.u32(len);
}

}  // namespace

std::vector<uint8_t> radiotap_header(bool padded, bool fcs, const AirInfo& info)
{
    uint8_t rt[kRadiotapMax];
    return std::vector<uint8_t>(rt, rt + fill_radiotap(rt, padded, fcs, info));
}

PcapWriter::PcapWriter(const std::string& path, uint32_t link_type, uint64_t limit_bytes)
    : link_type_(link_type), path_(path), limit_bytes_(limit_bytes)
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
    put32(h, link_type_);
    std::fwrite(h.data(), 1, h.size(), file_);
    bytes_ = h.size();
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
    uint8_t head[16 + kRadiotapMax];
    size_t rt = 0;
    if (link_type_ == kLinkTypeRadiotap)
        rt = fill_radiotap(head + 16, padded, fcs, info);
    fill_record_header(head, time_us, (uint32_t)(rt + frame.size()));
    append(head, 16 + rt, frame.data(), frame.size());
}

void PcapWriter::write_ppi(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& fields,
                           const std::vector<uint8_t>& frame, uint64_t time_us)
{
    if (!file_)
        return;
    std::vector<uint8_t> body;
    for (const auto& [type, data] : fields) {
        put16(body, type);
        put16(body, (uint16_t)data.size());
        body.insert(body.end(), data.begin(), data.end());
    }
    std::vector<uint8_t> rec;
    const uint32_t len = (uint32_t)(8 + body.size() + frame.size());
    put32(rec, (uint32_t)(time_us / 1000000));
    put32(rec, (uint32_t)(time_us % 1000000));
    put32(rec, len);
    put32(rec, len);
    rec.push_back(0);   // PPI version
    rec.push_back(0);   // flags: fields not aligned
    put16(rec, (uint16_t)(8 + body.size()));
    put32(rec, PcapWriter::kLinkTypeIeee80211);   // the PPI header's data link type
    rec.insert(rec.end(), body.begin(), body.end());
    rec.insert(rec.end(), frame.begin(), frame.end());
    append(rec);
}

void PcapWriter::write_h4(uint32_t direction, uint8_t h4_type, const std::vector<uint8_t>& packet, uint64_t time_us)
{
    if (!file_)
        return;
    std::vector<uint8_t> rec;
    const uint32_t len = (uint32_t)(4 + 1 + packet.size());
    put32(rec, (uint32_t)(time_us / 1000000));
    put32(rec, (uint32_t)(time_us % 1000000));
    put32(rec, len);
    put32(rec, len);
    for (int shift = 24; shift >= 0; shift -= 8)
        rec.push_back((uint8_t)(direction >> shift));
    rec.push_back(h4_type);
    rec.insert(rec.end(), packet.begin(), packet.end());
    append(rec);
}

void PcapWriter::append(const std::vector<uint8_t>& record) { append(record.data(), record.size(), nullptr, 0); }

void PcapWriter::append(const uint8_t* head, size_t head_len, const uint8_t* body, size_t body_len)
{
    if (bytes_ + head_len + body_len > limit_bytes_) {
        if (!truncated_)
            std::fprintf(stderr, "capture %s: reached its limit of %llu bytes; later frames are not written\n",
                         path_.c_str(), (unsigned long long)limit_bytes_);
        truncated_ = true;
        return;
    }
    std::fwrite(head, 1, head_len, file_);
    if (body_len)
        std::fwrite(body, 1, body_len, file_);
    bytes_ += head_len + body_len;
}

}  // namespace sim_air
