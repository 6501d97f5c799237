// Calibration images of the kr7200 family's default layout (the kr7200, MAC
// 0x40 and the kr7220), built field by field from the documented layout for
// the tests, the runner and the fuzz seeds: the image bytes, and the EEPROM
// words that hold them in either byte order with a checksum that fits.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

struct Kr7200DefaultImage {
    static constexpr uint32_t kSize = 3256;
    static constexpr uint32_t kEepromStart = 0x100;  // EEPROM word of image byte 0

    /* base header */
    static constexpr uint32_t kLength = 0, kChecksum = 2, kVersion = 4, kCapabilityFlags = 6, kRegDomain = 8,
                              kMacAddress = 12, kRxChainMask = 18, kTxChainMask = 19, kRfSilent = 20,
                              kWord22 = 22, kDeviceCapability = 24, kDeviceType = 30, kPwdClkInd = 31,
                              kFastClock5G = 32, kRxGainType = 34, kDacSetting5G = 35, kOpenLoop = 36,
                              kDacSetting = 37, kTxGainType = 38, kAuxChainMask = 39, kCckSetting = 40,
                              kPowerTableOffset = 41, kFracN5G = 42, kCustomerData = 64;
    /* modal headers and their fields */
    static constexpr uint32_t kModal5G = 128, kModal2G = 232;
    static constexpr uint32_t kAntCtrlChain = 0, kAntCtrlCommon = 12, kSettling = 19, kAtten = 20, kMargin = 23,
                              kAdcSize = 26, kPgaSize = 27, kTimingA = 31, kTimingB = 32, kTimingC = 33,
                              kThreshold = 34, kChainThreshold = 35, kIqCorrI = 40, kIqCorrQ = 43, kBiasA = 47,
                              kBiasB = 48, kXpaBiasLevel = 49, kTimingD = 52, kTimingE = 53, kAttenB = 55,
                              kMarginB = 58, kSettlingHt40 = 61, kAttenC = 62, kMarginC = 65, kBiasA2 = 68,
                              kBiasB2 = 69, kModalFlags = 70, kMiscBits = 71, kXpaBiasFreq = 72, kSpurs = 84,
                              kAntennaGain = 16, kXpdGainMask = 38, kPdGainOverlap = 46, kTwoChainValue = 50,
                              kThreeChainValue = 51, kHt40PowerInc = 54;
    /* calibration piers: bins, then [3 chains][piers] records of 40 bytes
       (quarter-dB powers [4 gains][5], then VPDs [4 gains][5]) */
    static constexpr uint32_t kPierBins5G = 336, kPierBins2G = 344, kPierData5G = 348, kPierData2G = 1308,
                              kPierRecord = 40;
    /* target powers */
    static constexpr uint32_t kTargetLegacy5G = 1788, kTargetHt20_5G = 1828, kTargetHt40_5G = 1900,
                              kTargetCck2G = 1972, kTargetLegacy2G = 1987, kTargetHt20_2G = 2007,
                              kTargetHt40_2G = 2043;
    /* conformance-test limits: 24 index bytes, then per entry [3 chain
       groups][8 edges] of (bin, power | flags << 6) */
    static constexpr uint32_t kCtlIndex = 2079, kCtlEdges = 2103, kCtlEntryBytes = 48;

    std::vector<uint8_t> bytes = std::vector<uint8_t>(kSize, 0);

    static uint32_t modal(bool is_2ghz) { return is_2ghz ? kModal2G : kModal5G; }
    void set8(uint32_t off, uint8_t v) { bytes.at(off) = v; }
    void set16(uint32_t off, uint16_t v);
    void set32(uint32_t off, uint32_t v);
    uint16_t get16(uint32_t off) const;
    void set_version(uint16_t major, uint16_t minor) { set16(kVersion, (uint16_t)(major << 12 | minor)); }
    void set_mac(const uint8_t (&mac)[6]);

    // One gain of one pier record of a chain: five powers (quarter dB) and
    // their VPDs.
    void set_pier(bool is_2ghz, uint32_t chain, uint32_t pier, uint32_t gain, const std::vector<uint8_t>& powers,
                  const std::vector<uint8_t>& vpds);
    static uint32_t pier_record(bool is_2ghz, uint32_t chain, uint32_t pier)
    {
        return (is_2ghz ? kPierData2G + 160 * chain : kPierData5G + 320 * chain) + kPierRecord * pier;
    }
    // A target-power entry: bin, then the powers (4 legacy or 8 HT).
    void set_target(uint32_t table, uint32_t entry, uint8_t bin, const std::vector<uint8_t>& powers);
    // CTL entry i: its index byte and the edges (bin, power, flags) of a
    // chain group (0-2).
    void set_ctl(uint32_t i, uint8_t index_byte, uint32_t group,
                 const std::vector<std::array<uint8_t, 3>>& edges);
};

// A valid image: version 14.20, length 3256, MAC address 00:03:7F:11:22:33,
// regulatory domain 0x0010, chain masks 3, customer data "kelwifi-7200";
// closed-loop power: gains 3 and 2 (mask 0xC), overlap 10, piers at 2412,
// 2437, 2472 and 5180, 5320, 5500, 5700 MHz with the same curves on every
// chain; target powers 34 (CCK), 32 (OFDM), 30 (HT20), 28 (HT40) half dB;
// no CTL.
Kr7200DefaultImage kr7200_default_image();

// EEPROM contents (total words) holding the image from word 0x100 with the
// magic in word 0, the checksum made to fit the length field's span (unless
// keep_checksum). other_order: the words as a writer of the other byte order
// left them, magic 0x5AA5.
std::vector<uint16_t> kr7200_eeprom_words(Kr7200DefaultImage image, bool other_order = false,
                                          uint32_t total_words = 2048, bool keep_checksum = false);
// The same for any layout: b the image bytes (its multi-byte fields already
// in the writer's order when other_order), from EEPROM word start.
std::vector<uint16_t> kr7200_layout_eeprom_words(std::vector<uint8_t> b, uint32_t start, bool other_order,
                                                 uint32_t total_words, bool keep_checksum);

}  // namespace sim
