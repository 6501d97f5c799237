/*
 * Builds a 376-byte calibration image in memory and turns it into EEPROM words. The setters write
 * little-endian values at fixed offsets in the image's byte vector, and kr7200_image_4k() uses
 * them to fill one known image, which a caller can alter before converting it.
 * kr7200_eeprom_words_4k() works on a copy, swaps its multi-byte fields first when the other byte
 * order is asked for, and leaves the word layout to kr7200_layout_eeprom_words().
 */
#include "sim/kr7200/kr7200_image_4k.h"

#include "sim/kr7200/kr7200_cal_image.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

using I = Kr7200Image4k;


/* The multi-byte fields a writer of the other byte order stores in its own
   order within otherwise swapped words. */
void swap_fields(std::vector<uint8_t>& b)
{
    for (uint32_t off : {I::kLength, I::kChecksum, I::kVersion, I::kRegDomain, I::kRegDomain + 2, I::kRfSilent,
                         I::kWord22, I::kDeviceCapability, I::kSpurs, I::kSpurs + 4, I::kSpurs + 8, I::kSpurs + 12,
                         I::kSpurs + 16})
        std::swap(b[off], b[off + 1]);
    // These fields are 32 bits wide, so all four bytes reverse: 0x0102, stored as 02 01 00 00,
    // becomes 00 00 01 02.
    for (uint32_t off : {I::kAntCtrlChain, I::kAntCtrlCommon}) {
        std::swap(b[off], b[off + 3]);
        std::swap(b[off + 1], b[off + 2]);
    }
}

}  // namespace

void Kr7200Image4k::set16(uint32_t off, uint16_t v)
{
    bytes.at(off) = (uint8_t)v;
    bytes.at(off + 1) = (uint8_t)(v >> 8);
}

void Kr7200Image4k::set32(uint32_t off, uint32_t v)
{
    set16(off, (uint16_t)v);
    set16(off + 2, (uint16_t)(v >> 16));
}

void Kr7200Image4k::set_pier(uint32_t pier, uint32_t gain, const std::vector<uint8_t>& powers,
                             const std::vector<uint8_t>& vpds)
{
    // gain must be 0 or 1, since 2 would put the powers over the VPDs. Pier 2 starts at 123 + 40 =
    // 163; its gain 1 powers fill 168-172 and its VPDs 178-182, right up to the CCK targets at
    // 183. Fewer than five values make at() throw.
    const uint32_t rec = kPierData + kPierRecord * pier;
    for (uint32_t i = 0; i < 5; i++) {
        bytes.at(rec + 5 * gain + i) = powers.at(i);
        bytes.at(rec + 10 + 5 * gain + i) = vpds.at(i);
    }
}

void Kr7200Image4k::set_target(uint32_t table, uint32_t entry, uint8_t bin, const std::vector<uint8_t>& powers)
{
    // The record size follows from the number of powers passed, so every entry of a table needs
    // the same count. CCK entry 2, with four powers, starts at 183 + 5 * 2 = 193.
    const uint32_t rec = table + (1 + (uint32_t)powers.size()) * entry;
    bytes.at(rec) = bin;
    for (size_t i = 0; i < powers.size(); i++)
        bytes.at(rec + 1 + i) = powers[i];
}

Kr7200Image4k kr7200_image_4k()
{
    Kr7200Image4k im;
    im.set16(I::kLength, I::kSize);
    im.set_version(14, 3);
    im.set16(I::kRegDomain, 0x0010);
    const uint8_t mac[6] = {0x00, 0x03, 0x7F, 0x11, 0x22, 0x44};
    std::memcpy(im.bytes.data() + I::kMacAddress, mac, sizeof mac);
    im.set8(I::kRxChainMask, 1);
    im.set8(I::kTxChainMask, 1);
    const char customer[] = "kelwifi-4k";
    std::memcpy(im.bytes.data() + I::kCustomerData, customer, sizeof customer - 1);
    im.set32(I::kAntCtrlChain, 0x0102);
    im.set32(I::kAntCtrlCommon, 0x0304);
    im.set8(I::kXpdGainMask, 0xC);
    im.set8(I::kPdGainOverlap, 10);
    im.set8(I::kHt40PowerInc, 2);
    im.set8(I::kBiasModel, 2);
    // Each bin is the frequency in MHz less 2300, so 112 is 2412.
    const uint8_t bins[3] = {112, 137, 172};
    std::memcpy(im.bytes.data() + I::kPierBins, bins, sizeof bins);
    for (uint32_t p = 0; p < 3; p++) {
        im.set_pier(p, 0, {8, 24, 40, 56, 72}, {20, 60, 100, 140, 180});
        im.set_pier(p, 1, {56, 72, 88, 104, 120}, {30, 70, 110, 150, 190});
        im.set_target(I::kTargetCck, p, bins[p], {34, 34, 34, 34});
        im.set_target(I::kTargetOfdm, p, bins[p], {32, 32, 32, 32});
        im.set_target(I::kTargetHt20, p, bins[p], {30, 30, 30, 30, 30, 30, 30, 30});
        im.set_target(I::kTargetHt40, p, bins[p], {28, 28, 28, 28, 28, 28, 28, 28});
    }
    return im;
}

std::vector<uint16_t> kr7200_eeprom_words_4k(Kr7200Image4k image, bool other_order, uint32_t total_words,
                                             bool keep_checksum)
{
    std::vector<uint8_t> b = image.bytes;
    if (other_order)
        swap_fields(b);
    return kr7200_layout_eeprom_words(std::move(b), I::kEepromStart, other_order, total_words, keep_checksum);
}

}  // namespace sim
