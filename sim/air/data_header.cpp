/*
 * Works out a data frame's MAC header length from its frame control bits, and inserts or removes
 * the padding that aligns the body to 4 bytes. A 26-byte QoS header gets two zero bytes, a 24-byte
 * one none.
 */
#include "sim/air/data_header.h"

#include <algorithm>

namespace sim_air {

size_t data_header_len(const std::vector<uint8_t>& f)
{
    if (f.size() < 24 || (f[0] & 0x0C) != 0x08)
        return 0;
    size_t len = 24;
    if ((f[1] & 0x03) == 0x03)
        len += 6;   // four addresses
    if (f[0] & 0x80) {
        len += 2;   // QoS control
        if (f[1] & 0x80)
            len += 4;   // HT control
    }
    return f.size() >= len ? len : 0;
}

std::vector<uint8_t> pad_data_header(const std::vector<uint8_t>& f)
{
    const size_t hdr = data_header_len(f);
    std::vector<uint8_t> out(f);
    if (hdr & 3)
        out.insert(out.begin() + (long)hdr, ((hdr + 3) & ~(size_t)3) - hdr, 0);
    return out;
}

void unpad_data_header(std::vector<uint8_t>& f)
{
    const size_t hdr = data_header_len(f);
    // The min() keeps the erase within a frame that ends before its padding would.
    if (hdr & 3)
        f.erase(f.begin() + (long)hdr, f.begin() + (long)std::min(f.size(), (hdr + 3) & ~(size_t)3));
}

}  // namespace sim_air
