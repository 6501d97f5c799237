// Calibration images of the kr7200 family's 7240-type layout (kr7240),
// built field by field for the tests, the runner and the fuzz seeds: the
// image bytes with open-loop or closed-loop piers, and the EEPROM words
// holding them from word 0x80 in either byte order with a checksum that
// fits.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/kr7200/kr7200_cal_image.h"

namespace sim {

struct Kr7200Image7240 : Kr7200ImageBytes {
    Kr7200Image7240() : Kr7200ImageBytes(kSize) {}

    static constexpr uint32_t kSize = 726;
    static constexpr uint32_t kEepromStart = 0x80;

    static constexpr uint32_t kLength = 0, kChecksum = 2, kVersion = 4, kCapabilityFlags = 6, kRegDomain = 8,
                              kMacAddress = 12, kRxChainMask = 18, kTxChainMask = 19, kRfSilent = 20, kWord22 = 22,
                              kDeviceCapability = 24, kDeviceType = 30, kOpenLoop = 31, kPowerTableOffset = 32,
                              kTempSlope = 33, kTempSlope2 = 34, kCustomerData = 64;
    static constexpr uint32_t kAntCtrlChain = 96, kAntCtrlCommon = 104, kAntennaGain = 108, kSettling = 110,
                              kAtten = 111, kMargin = 113, kAdcSize = 115, kTimingA = 116, kTimingB = 117,
                              kTimingC = 118, kThreshold = 119, kChainThreshold = 120, kXpdGainMask = 122,
                              kIqCorrI = 124, kIqCorrQ = 126, kPdGainOverlap = 128, kXpaBiasLevel = 129,
                              kTimingD = 130, kTimingE = 131, kHt40PowerInc = 132, kAttenB = 133, kMarginB = 135,
                              kSettlingHt40 = 137, kAnalogBias = 139, kSpurs = 175;
    /* three 2 GHz pier bins, then per chain 120 bytes: open loop, three
       40-byte slots (byte 0 the power; byte 10 of chain 0's first slot the
       calibration temperature); closed loop, three 8-byte records at the
       area's start (powers [4 gains], then VPDs [4 gains]) */
    static constexpr uint32_t kPierBins = 195, kPierData = 198, kChainPierBytes = 120, kPierSlot = 40,
                              kOpenLoopTemp = 208;
    static constexpr uint32_t kTargetCck = 438, kTargetOfdm = 453, kTargetHt20 = 468, kTargetHt40 = 495,
                              kCtlIndex = 522, kCtlData = 534;

    void set_mac(const uint8_t (&mac)[6]);
    // Open loop: the transmit power (signed) of a chain's pier.
    void set_open_loop_pier(uint32_t chain, uint32_t pier, int8_t power);
    // Closed loop: a chain's pier record, one intercept per gain.
    void set_closed_loop_pier(uint32_t chain, uint32_t pier, const std::vector<uint8_t>& powers,
                              const std::vector<uint8_t>& vpds);
};

// A valid image: version 14.3, length 726, MAC address 00:03:7F:11:22:55,
// regulatory domain 0x0010, chain masks 3, customer data "kelwifi-7240";
// 2 GHz only (capability flags 0x02); power-table offset -5; antenna
// controls 0x0102/0x0203 (chains) and 0x0304 (common); gain mask 0x6, overlap
// 10; piers at 2412, 2437 and 2472 MHz; open loop (powers 30, 32, 34 on both
// chains, calibration temperature 100, slope 10) or closed loop (one
// intercept per gain, the powers of pier p 8p, 40 + 8p, 80 and 0 quarter
// dB, the VPDs 0, 60, 120 and 0 at every pier); target powers 34 (CCK), 32 (OFDM), 30 (HT20), 28
// (HT40) half dB; no CTL.
Kr7200Image7240 kr7200_image_7240(bool open_loop = true);

// EEPROM contents (total words): the magic in word 0 and the image from
// word 0x80, the checksum made to fit (unless keep_checksum). other_order:
// the words as a writer of the other byte order left them.
std::vector<uint16_t> kr7200_eeprom_words_7240(Kr7200Image7240 image, bool other_order = false,
                                               uint32_t total_words = 2048, bool keep_checksum = false);

}  // namespace sim
