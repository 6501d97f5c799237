#include "sim/kr7200/kr7200_cal_image.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

using I = Kr7200DefaultImage;

uint16_t swap16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }

/* The multi-byte fields a writer of the other byte order stores in its own
   order within otherwise swapped words. */
void swap_fields(std::vector<uint8_t>& b)
{
    auto swap2 = [&](uint32_t off) { std::swap(b[off], b[off + 1]); };
    auto swap4 = [&](uint32_t off) {
        std::swap(b[off], b[off + 3]);
        std::swap(b[off + 1], b[off + 2]);
    };
    for (uint32_t off : {I::kLength, I::kChecksum, I::kVersion, I::kRegDomain, I::kRegDomain + 2, I::kRfSilent,
                         I::kWord22, I::kDeviceCapability})
        swap2(off);
    for (uint32_t m : {I::kModal5G, I::kModal2G}) {
        for (uint32_t i = 0; i < 4; i++)
            swap4(m + 4 * i);
        for (uint32_t i = 0; i < 5; i++)
            swap2(m + I::kSpurs + 4 * i);
    }
}

uint16_t word_at(const std::vector<uint8_t>& b, uint32_t w) { return (uint16_t)(b[2 * w] | (b[2 * w + 1] << 8)); }

}  // namespace

void Kr7200DefaultImage::set16(uint32_t off, uint16_t v)
{
    bytes.at(off) = (uint8_t)v;
    bytes.at(off + 1) = (uint8_t)(v >> 8);
}

void Kr7200DefaultImage::set32(uint32_t off, uint32_t v)
{
    set16(off, (uint16_t)v);
    set16(off + 2, (uint16_t)(v >> 16));
}

uint16_t Kr7200DefaultImage::get16(uint32_t off) const { return (uint16_t)(bytes.at(off) | (bytes.at(off + 1) << 8)); }

void Kr7200DefaultImage::set_mac(const uint8_t (&mac)[6])
{
    for (uint32_t i = 0; i < 6; i++)
        bytes.at(kMacAddress + i) = mac[i];
}

Kr7200DefaultImage kr7200_default_image()
{
    Kr7200DefaultImage im;
    im.set16(I::kLength, I::kSize);
    im.set_version(14, 20);
    im.set16(I::kRegDomain, 0x0010);
    im.set_mac({0x00, 0x03, 0x7F, 0x11, 0x22, 0x33});
    im.set8(I::kRxChainMask, 3);
    im.set8(I::kTxChainMask, 3);
    const char customer[] = "kelwifi-7200";
    std::memcpy(im.bytes.data() + I::kCustomerData, customer, sizeof customer - 1);
    return im;
}

std::vector<uint16_t> kr7200_eeprom_words(Kr7200DefaultImage image, bool other_order, uint32_t total_words,
                                          bool keep_checksum)
{
    std::vector<uint8_t> b = image.bytes;
    if (other_order)
        swap_fields(b);
    /* The checksum the driver computes over the words as it holds them
       after its word swap, which is b now. */
    const uint16_t length = other_order ? swap16(word_at(b, 0)) : word_at(b, 0);
    const uint32_t covered = std::min<uint32_t>(length, I::kSize) / 2;
    if (!keep_checksum && covered > 1) {
        b[I::kChecksum] = b[I::kChecksum + 1] = 0;
        uint16_t sum = 0;
        for (uint32_t w = 0; w < covered; w++)
            sum ^= word_at(b, w);
        const uint16_t fit = (uint16_t)(sum ^ 0xFFFF);
        b[I::kChecksum] = (uint8_t)fit;
        b[I::kChecksum + 1] = (uint8_t)(fit >> 8);
    }
    std::vector<uint16_t> words(total_words, 0);
    words.at(0) = other_order ? 0x5AA5 : 0xA55A;
    for (uint32_t w = 0; w < I::kSize / 2; w++) {
        const uint16_t v = word_at(b, w);
        words.at(I::kEepromStart + w) = other_order ? swap16(v) : v;
    }
    return words;
}

}  // namespace sim
