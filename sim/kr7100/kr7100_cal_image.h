// Calibration images of the kr7100 family, word by word, for the simulated
// chip's EEPROM: the header the common parser reads (modes, turbo and RF-kill
// flags, the three power layouts), the version, protection, size, regulatory
// domain, capability and regulatory-capability words, the customer data, the
// station address and the checksum over the covered words (kept in word
// 0xC0, which nothing else reads).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace sim {

struct Kr7100Image {
    uint16_t version = 0x5003;      // word 0xC1
    uint16_t modes = 0x7;           // header word bits: 0 11a, 1 11b, 2 11g
    bool turbo5_disable = false;    // header bit 15
    bool turbo2_disable = false;    // header bit 3 (from 0x4000)
    bool rfkill = false;            // header bit 14; the pin word is 15
    uint16_t rfkill_word = 0;       // word 15: pin in bits 2-7, polarity bit 1
    uint16_t layout = 0;            // power layout (from 0x4000)
    uint16_t protect = 0;           // word 0x3F, and word 1 (PCI Express boards)
    uint16_t serdes_word = 0x40;    // word 2 (PCI Express boards: 0x40 the first SerDes variant)
    uint16_t regdomain = 0x10;      // word 0xBF
    uint16_t caps = 0;              // word 0xC9 (read from 0x5001)
    uint16_t regcaps = 0x480;       // word 0xCF below 0x4000, else 0xCA
    uint16_t upper_size = 0;        // word 0x1C; 0: the checksum covers 0xC0-0x3FF
    uint16_t lower_size = 0;        // word 0x1B
    uint8_t mac[6] = {0x00, 0x03, 0x7F, 0x12, 0x34, 0x56};
    uint8_t customer[12] = {};      // words 0xB0-0xB5, low byte first
    std::map<uint32_t, uint16_t> extra;  // any other word, written last
    bool fix_checksum = true;       // make the covered words XOR to 0xFFFF
};

// The 1024 EEPROM words of the image.
std::vector<uint16_t> kr7100_eeprom_words(const Kr7100Image& image);
// XOR of the words the image's size words make the checksum cover.
uint16_t kr7100_checksum(const std::vector<uint16_t>& words);

}  // namespace sim
