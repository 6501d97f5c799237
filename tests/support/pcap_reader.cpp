/*
 * Turns a capture file into records and picks fields out of 802.11 frames. The reader checks the
 * file header, then takes one record at a time, and the radiotap parser splits each into radio
 * fields and the bare frame. A record that is cut short or does not parse ends the reading, and
 * those before it are still returned.
 */
#include "tests/support/pcap_reader.h"

#include <cstdio>

namespace kel_test {

namespace {

// The top byte is widened to unsigned before the shift, since 0x80 and above would reach the sign
// bit of an int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

// The fields of bits 0-5 of the radiotap present word, with their sizes and
// alignments: TSFT, flags, rate, channel, FHSS, dBm signal.
bool parse_radiotap(const std::vector<uint8_t>& rec, PcapRecord* out)
{
    if (rec.size() < 8)
        return false;
    const uint16_t len = le16(&rec[2]);
    const uint32_t present = le32(&rec[4]);
    // Bit 31 announces a further present word, which would move the fields away from offset 8, so
    // such a header is refused.
    if (len > rec.size() || (present & 0x80000000u))
        return false;
    static const struct {
        size_t size, align;
    } kFields[] = {{8, 8}, {1, 1}, {1, 1}, {4, 2}, {2, 1}, {1, 1}};
    size_t off = 8;
    for (int bit = 0; bit < 6; bit++) {
        if (!(present & (1u << bit)))
            continue;
        // Rounds up to the field's alignment, counted from the start of the header: with flags at
        // 8 and no rate, the channel moves from 9 to 10.
        off = (off + kFields[bit].align - 1) / kFields[bit].align * kFields[bit].align;
        if (off + kFields[bit].size > len)
            return false;
        if (bit == 2)
            out->rate_500k = rec[off];
        if (bit == 3) {
            out->freq_mhz = le16(&rec[off]);
            out->chan_flags = le16(&rec[off + 2]);
        }
        off += kFields[bit].size;
    }
    // Fields above bit 5 are not read; cutting at the header's own length steps over them.
    out->frame.assign(rec.begin() + len, rec.end());
    return true;
}

}  // namespace

std::vector<PcapRecord> read_radiotap_pcap(const std::string& path)
{
    std::vector<PcapRecord> out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    uint8_t h[24];
    if (std::fread(h, 1, sizeof h, f) != sizeof h || le32(h) != 0xA1B2C3D4 || le32(&h[20]) != 127) {
        std::fclose(f);
        return out;
    }
    uint8_t rh[16];
    while (std::fread(rh, 1, sizeof rh, f) == sizeof rh) {
        const uint32_t caplen = le32(&rh[8]);
        std::vector<uint8_t> rec(caplen);
        if (std::fread(rec.data(), 1, caplen, f) != caplen)
            break;
        PcapRecord r;
        r.time_us = (uint64_t)le32(rh) * 1000000 + le32(&rh[4]);
        if (!parse_radiotap(rec, &r))
            break;
        out.push_back(std::move(r));
    }
    std::fclose(f);
    return out;
}

uint8_t mgmt_subtype_of(const std::vector<uint8_t>& frame)
{
    if (frame.size() < 24 || (frame[0] & 0x0C) != 0)
        return 0xFF;
    return frame[0] >> 4;
}

std::vector<uint8_t> addr_of(const std::vector<uint8_t>& frame, int which)
{
    // Address 1 starts at byte 4, behind frame control and duration, and address 2 at byte 10.
    const size_t at = 4 + 6 * (size_t)(which - 1);
    if (frame.size() < at + 6)
        return {};
    return std::vector<uint8_t>(frame.begin() + (long)at, frame.begin() + (long)at + 6);
}

}  // namespace kel_test
