// Calibration images of the kr7200 family's 4k layout (kr7230, kr7250),
// built field by field for the tests, the runner and the fuzz seeds: the
// image bytes, and the EEPROM words holding them from word 0x40 in either
// byte order with a checksum that fits.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

struct Kr7200Image4k {
    static constexpr uint32_t kSize = 376;
    static constexpr uint32_t kEepromStart = 0x40;

    static constexpr uint32_t kLength = 0, kChecksum = 2, kVersion = 4, kCapabilityFlags = 6, kRegDomain = 8,
                              kMacAddress = 12, kRxChainMask = 18, kTxChainMask = 19, kRfSilent = 20, kWord22 = 22,
                              kDeviceCapability = 24, kDeviceType = 30, kTxGainType = 31, kCustomerData = 32;
    static constexpr uint32_t kAntCtrlChain = 52, kAntCtrlCommon = 56, kAntennaGain = 60, kSettling = 61,
                              kAtten = 62, kMargin = 63, kAdcSize = 64, kTimingA = 67, kTimingB = 68, kTimingC = 69,
                              kThreshold = 70, kChainThreshold = 71, kXpdGainMask = 72, kIqCorrI = 74, kIqCorrQ = 75,
                              kPdGainOverlap = 76, kBiasA = 77, kBiasB = 78, kTimingD = 80, kTimingE = 81,
                              kHt40PowerInc = 82, kAttenB = 83, kMarginB = 84, kSettlingHt40 = 85, kAttenC = 86,
                              kMarginC = 87, kBiasC = 88, kBiasModel = 89, kBiasD = 90, kBiasE = 91, kBiasF = 92,
                              kBiasG = 93, kBiasH = 94, kBiasI = 95, kScaleValue = 98, kSpurs = 100;
    /* three 2 GHz piers of chain 0: records of 20 bytes, powers [2 gains][5]
       (quarter dB) then VPDs [2][5] */
    static constexpr uint32_t kPierBins = 120, kPierData = 123, kPierRecord = 20;
    static constexpr uint32_t kTargetCck = 183, kTargetOfdm = 198, kTargetHt20 = 213, kTargetHt40 = 240,
                              kCtlIndex = 267, kCtlData = 279;

    std::vector<uint8_t> bytes = std::vector<uint8_t>(kSize, 0);

    void set8(uint32_t off, uint8_t v) { bytes.at(off) = v; }
    void set16(uint32_t off, uint16_t v);
    void set32(uint32_t off, uint32_t v);
    void set_version(uint16_t major, uint16_t minor) { set16(kVersion, (uint16_t)(major << 12 | minor)); }
    void set_pier(uint32_t pier, uint32_t gain, const std::vector<uint8_t>& powers, const std::vector<uint8_t>& vpds);
    void set_target(uint32_t table, uint32_t entry, uint8_t bin, const std::vector<uint8_t>& powers);
};

// A valid image: version 14.3, length 376, MAC address 00:03:7F:11:22:44,
// regulatory domain 0x0010, chain masks 1, customer data "kelwifi-4k";
// antenna controls 0x0102 (chain) and 0x0304 (common); gains 3 and 2 (mask
// 0xC), overlap 10, bias model 2; piers at 2412, 2437 and 2472 MHz; target
// powers 34 (CCK), 32 (OFDM), 30 (HT20), 28 (HT40) half dB; no CTL.
Kr7200Image4k kr7200_image_4k();

// EEPROM contents (total words): the magic in word 0 and the image from
// word 0x40, the checksum made to fit (unless keep_checksum). other_order:
// the words as a writer of the other byte order left them.
std::vector<uint16_t> kr7200_eeprom_words_4k(Kr7200Image4k image, bool other_order = false,
                                             uint32_t total_words = 2048, bool keep_checksum = false);

}  // namespace sim
