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

// Power data of the image (version 0x4000 and later): target powers per mode
// (0 11a, 1 11b, 2 11g; the highest rate group first), CTLs with their band
// edges, the basic layout's PCDAC piers (layout 0) and the detector layout's
// piers (layout 2, version 0x5000 and later).
struct Kr7100Target {
    uint16_t mhz;
    uint8_t power[4];             // half dB, 6 bits
};
struct Kr7100CtlEdge {
    uint16_t mhz;
    uint8_t power;                // twice the limit, 6 bits
    bool in_band;
};
struct Kr7100Ctl {
    uint8_t code;
    std::vector<Kr7100CtlEdge> edges;   // up to 8
};
struct Kr7100PcdacPier {          // basic layout: 11a piers from the 0x150 list
    uint16_t mhz;
    uint8_t pcdac_min, pcdac_max; // 6 bits
    uint8_t power[11];            // half dB, 6 bits
};
struct Kr7100ExpnPier {           // 7120 layout (layout 1): 11a piers from 0x150
    uint16_t mhz;
    int8_t x0[4];                 // the first gain's four powers (the last is the pier's maximum)
    uint8_t delta[3];             // its PCDAC steps, 5 bits each
    int8_t x3[3];                 // the second gain's powers at PCDAC 20, 35, 63
    uint8_t first_pcdac;          // 6 bits
};
struct Kr7100VpdPoint {
    int16_t power;                // quarter dB: first a multiple of 4, steps even
    uint8_t vpd;
};
struct Kr7100VpdPier {
    uint16_t mhz;
    // One list per gain of the mode's mask, highest gain first: 4 points,
    // 5 for the last.
    std::vector<std::vector<Kr7100VpdPoint>> gains;
};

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
    std::vector<Kr7100Target> targets[3];
    std::vector<Kr7100Ctl> ctls;        // up to 32
    uint16_t xpd_mask[3] = {};          // status word bits 1-4 of each mode block
    std::vector<Kr7100PcdacPier> pcdac_a;
    std::vector<Kr7100ExpnPier> expn_a;
    // 2 GHz: the header's pier frequencies (up to 3 each, from version 0x4000),
    // the basic layout's records for them and the 7120 layout's (in order
    // behind the 11a records; their frequencies are the header's).
    std::vector<uint16_t> piers_b, piers_g;
    std::vector<Kr7100PcdacPier> pcdac_b, pcdac_g;
    std::vector<Kr7100ExpnPier> expn_b, expn_g;
    std::vector<Kr7100VpdPier> vpd[3];
    std::map<uint32_t, uint16_t> extra;  // any other word, written last
    bool fix_checksum = true;       // make the covered words XOR to 0xFFFF
};

// A detector-layout image (layout 2, version 0x5003) a kr7130, kr7140 or
// kr7150 resets with on every mode: two detector gains (3 and 0) on 11a
// piers 5180-5825 and 11b/11g piers 2412 and 2472, flat target powers of
// 15 dBm (30 half dB) and the given station address.
Kr7100Image kr7100_detector_image(const uint8_t (&mac)[6]);

// An expanded-layout image (layout 1) a kr7120 resets with on every band:
// one gain on 11a piers 5180, 5500 and 5825 and on 11b/11g piers 2412, 2447
// and 2484; flat targets of 15 dBm.
Kr7100Image kr7100_expanded_image(const uint8_t (&mac)[6]);

// A basic-layout image (layout 0) a kr7110 with its 2 GHz radio resets with
// on every band: PCDAC piers 5180-5360 and 2412, 2447, 2484; flat targets.
Kr7100Image kr7100_basic_image(const uint8_t (&mac)[6]);

// The image a chip of this MAC version and 5 GHz radio revision (0: the
// chip's own) resets with: on MAC 5 the expanded layout for a kr7120 radio
// (major revision 3-6) and the basic one for a kr7110, the detector layout
// otherwise, with 11a off for the 2.4 GHz radios (kr7130: MAC 7 and 11;
// kr7150: MAC 14 and 15).
Kr7100Image kr7100_image_for(uint32_t mac_version, uint8_t radio_5g_rev, const uint8_t (&mac)[6]);

// The 1024 EEPROM words of the image.
std::vector<uint16_t> kr7100_eeprom_words(const Kr7100Image& image);
// XOR of the words the image's size words make the checksum cover.
uint16_t kr7100_checksum(const std::vector<uint16_t>& words);

}  // namespace sim
