#include "sim/kr7100/kr7100_cal_image.h"

namespace sim {

namespace {

constexpr uint32_t kWords = 1024;
constexpr uint32_t kChecksumStart = 0xC0;

uint32_t covered_end(const std::vector<uint16_t>& w)
{
    const uint16_t upper = w[0x1C];
    if (upper == 0)
        return kWords;
    const int64_t len = (int64_t)((((uint32_t)upper & 0xFFF0) << 12) | w[0x1B]) - kChecksumStart;
    if (len <= 0)
        return kChecksumStart;
    const int64_t end = kChecksumStart + len;
    return end > kWords ? kWords : (uint32_t)end;
}

}  // namespace

uint16_t kr7100_checksum(const std::vector<uint16_t>& words)
{
    uint16_t sum = 0;
    const uint32_t end = covered_end(words);
    for (uint32_t i = kChecksumStart; i < end && i < words.size(); i++)
        sum ^= words[i];
    return sum;
}

std::vector<uint16_t> kr7100_eeprom_words(const Kr7100Image& img)
{
    std::vector<uint16_t> w(kWords, 0);
    w[1] = img.protect;
    w[2] = img.serdes_word;
    w[15] = img.rfkill_word;
    w[0x1B] = img.lower_size;
    w[0x1C] = img.upper_size;
    w[0x1D] = (uint16_t)((img.mac[4] << 8) | img.mac[5]);
    w[0x1E] = (uint16_t)((img.mac[2] << 8) | img.mac[3]);
    w[0x1F] = (uint16_t)((img.mac[0] << 8) | img.mac[1]);
    w[0x3F] = img.protect;
    for (uint32_t i = 0; i < 6; i++)
        w[0xB0 + i] = (uint16_t)(img.customer[2 * i] | (img.customer[2 * i + 1] << 8));
    w[0xBF] = img.regdomain;
    w[0xC1] = img.version;

    uint16_t header = img.modes & 7;
    if (img.turbo5_disable)
        header |= 1u << 15;
    if (img.rfkill)
        header |= 1u << 14;
    if (img.version >= 0x4000 && img.turbo2_disable)
        header |= 1u << 3;
    w[0xC2] = header;
    if (img.version >= 0x4000) {
        const uint32_t second = img.version >= 0x3003 ? 0xC3 : 0xC4;
        w[second + 1] = (uint16_t)(img.layout << 14);
        w[second + 2] = 0x200;  // target powers at 0x200; calibration data from 0x1AB
    }
    w[img.version < 0x4000 ? 0xCF : 0xCA] = img.regcaps;
    if (img.version >= 0x5001)
        w[0xC9] = img.caps;
    for (const auto& kv : img.extra)
        if (kv.first < kWords)
            w[kv.first] = kv.second;
    if (img.fix_checksum) {
        w[kChecksumStart] = 0;
        w[kChecksumStart] = (uint16_t)(kr7100_checksum(w) ^ 0xFFFF);
    }
    return w;
}

}  // namespace sim
