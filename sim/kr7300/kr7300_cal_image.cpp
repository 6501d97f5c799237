/*
 * Builds calibration data for simulated stores in stages that pass plain byte vectors along.
 * Chained setters fill an image; two images are compared into offset-and-bytes records, which are
 * flattened into a patch list; such data is wrapped into a block with a packed header and a
 * checksum; and blocks are laid downward into a store. Out-of-range offsets, oversized records and
 * chains that overrun the store throw, while header fields are cut to their bit widths.
 */
#include "sim/kr7300/kr7300_cal_image.h"

#include <stdexcept>

namespace sim {

Kr7300Image& Kr7300Image::u8(uint32_t off, uint8_t v)
{
    // at() throws past byte 1087; the wider setters come through here too, low byte first.
    bytes.at(off) = v;
    return *this;
}

Kr7300Image& Kr7300Image::u16(uint32_t off, uint16_t v)
{
    u8(off, (uint8_t)v);
    return u8(off + 1, (uint8_t)(v >> 8));
}

Kr7300Image& Kr7300Image::u32(uint32_t off, uint32_t v)
{
    u16(off, (uint16_t)v);
    return u16(off + 2, (uint16_t)(v >> 16));
}

Kr7300Image& Kr7300Image::mac(const std::vector<uint8_t>& address)
{
    for (size_t i = 0; i < 6; i++)
        u8(2 + (uint32_t)i, address.at(i));
    return *this;
}

Kr7300Image Kr7300Image::typical()
{
    Kr7300Image img;
    img.u8(0, 2).u8(1, 2).mac({0x00, 0x0A, 0x4B, 0x45, 0x12, 0x34});
    img.u16(28, 0x0010).u8(32, 0x33).u8(33, 0x03);
    return img;
}

std::vector<uint8_t> kr7300_patch_list(const std::vector<Kr7300PatchRecord>& records)
{
    std::vector<uint8_t> out;
    for (const Kr7300PatchRecord& r : records) {
        if (r.bytes.size() > 255)
            throw std::invalid_argument("a patch record carries at most 255 bytes");
        out.push_back(r.offset);
        out.push_back((uint8_t)r.bytes.size());
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    }
    return out;
}

std::vector<uint8_t> kr7300_patch_diff(const std::vector<uint8_t>& base, const std::vector<uint8_t>& target)
{
    if (base.size() != target.size())
        throw std::invalid_argument("patch base and target differ in size");
    std::vector<Kr7300PatchRecord> records;
    size_t position = 0, i = 0;
    while (i < target.size()) {
        if (base[i] == target[i]) {
            i++;
            continue;
        }
        size_t start = i;
        // A longer run is cut at 255 bytes and resumes with offset 0: 300 differing bytes give
        // records of 255 and 45.
        while (i < target.size() && base[i] != target[i] && i - start < 255)
            i++;
        size_t gap = start - position;
        // With the first difference at byte 300, an empty record moves 255 on and the real one
        // carries offset 45.
        while (gap > 255) {
            records.push_back({255, {}});
            gap -= 255;
        }
        records.push_back({(uint8_t)gap, std::vector<uint8_t>(target.begin() + start, target.begin() + i)});
        position = i;
    }
    return kr7300_patch_list(records);
}

std::vector<uint8_t> kr7300_block(uint32_t code, uint32_t reference, const std::vector<uint8_t>& data,
                                  const Kr7300BlockOptions& o)
{
    uint32_t length = o.length_override >= 0 ? (uint32_t)o.length_override : (uint32_t)data.size();
    std::vector<uint8_t> out;
    out.push_back((uint8_t)((code << 5) | (reference & 0x1F)));
    // The reference has six bits and the length eleven, split over bytes: code 3, reference 33,
    // length 0x123 and major 1 give 0x61, 0x92, 0x31.
    out.push_back((uint8_t)((((reference >> 5) & 1) << 7) | ((length >> 4) & 0x7F)));
    out.push_back((uint8_t)(((length & 0xF) << 4) | (o.major & 0xF)));
    out.push_back(o.minor);
    uint32_t sum = 0;
    for (uint8_t b : data)
        sum += b;
    if (o.corrupt_checksum)
        sum += 1;
    out.insert(out.end(), data.begin(), data.end());
    out.push_back((uint8_t)sum);
    out.push_back((uint8_t)(sum >> 8));
    return out;
}

std::vector<uint8_t> kr7300_store(uint32_t size, uint32_t top, const std::vector<std::vector<uint8_t>>& blocks,
                                  uint8_t fill)
{
    std::vector<uint8_t> store(size, fill);
    int64_t address = top;
    for (const std::vector<uint8_t>& block : blocks) {
        for (size_t k = 0; k < block.size(); k++) {
            // Signed, so that a chain running below 0 is caught. With top 1023 a 10-byte block
            // fills 1023 down to 1014 and the next starts at 1013.
            int64_t a = address - (int64_t)k;
            if (a < 0 || a >= (int64_t)size)
                throw std::out_of_range("block chain does not fit the store");
            store[(size_t)a] = block[k];
        }
        address -= (int64_t)block.size();
    }
    return store;
}

}  // namespace sim
