/*
 * Builds a two-chain calibration image and turns it into EEPROM words. kr7200_image_7240() fills
 * the fields shared by both variants, then writes the pier area either as single open-loop powers
 * or as closed-loop power and VPD curves, depending on its argument. kr7200_eeprom_words_7240()
 * takes the finished image by value, swaps the multi-byte fields of a copy when the other byte
 * order is asked for, and passes the bytes on to be laid out as words.
 */
#include "sim/kr7200/kr7200_image_7240.h"

#include <algorithm>
#include <cstring>

#include "sim/kr7200/kr7200_cal_image.h"

namespace sim {

namespace {

using I = Kr7200Image7240;

/* The multi-byte fields a writer of the other byte order stores in its own
   order within otherwise swapped words. */
void swap_fields(std::vector<uint8_t>& b)
{
    for (uint32_t off : {I::kLength, I::kChecksum, I::kVersion, I::kRegDomain, I::kRegDomain + 2, I::kRfSilent,
                         I::kWord22, I::kDeviceCapability, I::kSpurs, I::kSpurs + 4, I::kSpurs + 8, I::kSpurs + 12,
                         I::kSpurs + 16})
        std::swap(b[off], b[off + 1]);
    // Both per-chain words and the common one are 32 bits wide, so their four bytes reverse end
    // for end; swapping bytes in pairs alone would leave the two halves in the wrong order.
    for (uint32_t off : {I::kAntCtrlChain, I::kAntCtrlChain + 4, I::kAntCtrlCommon}) {
        std::swap(b[off], b[off + 3]);
        std::swap(b[off + 1], b[off + 2]);
    }
}

}  // namespace

void Kr7200Image7240::set_mac(const uint8_t (&mac)[6])
{
    // mac is a reference to an array, so sizeof gives 6 and not the size of a pointer.
    std::memcpy(bytes.data() + kMacAddress, mac, sizeof mac);
}

void Kr7200Image7240::set_open_loop_pier(uint32_t chain, uint32_t pier, int8_t power)
{
    // Only the first byte of the pier's slot is written. A negative power keeps its two's
    // complement bits, so -5 is stored as 0xFB.
    bytes.at(kPierData + kChainPierBytes * chain + kPierSlot * pier) = (uint8_t)power;
}

void Kr7200Image7240::set_closed_loop_pier(uint32_t chain, uint32_t pier, const std::vector<uint8_t>& powers,
                                           const std::vector<uint8_t>& vpds)
{
    // Each pier takes eight bytes, four powers and then four VPDs. They lie in the same area as
    // the open-loop powers, so filling both forms in one image would overwrite one with the other.
    const uint32_t rec = kPierData + kChainPierBytes * chain + 8 * pier;
    for (uint32_t g = 0; g < 4; g++) {
        bytes.at(rec + g) = powers.at(g);
        bytes.at(rec + 4 + g) = vpds.at(g);
    }
}

Kr7200Image7240 kr7200_image_7240(bool open_loop)
{
    Kr7200Image7240 im;
    im.set16(I::kLength, I::kSize);
    im.set_version(14, 3);
    im.set8(I::kCapabilityFlags, 0x02);
    im.set16(I::kRegDomain, 0x0010);
    im.set_mac({0x00, 0x03, 0x7F, 0x11, 0x22, 0x55});
    im.set8(I::kRxChainMask, 3);
    im.set8(I::kTxChainMask, 3);
    im.set8(I::kPowerTableOffset, (uint8_t)-5);
    const char customer[] = "kelwifi-7240";
    std::memcpy(im.bytes.data() + I::kCustomerData, customer, sizeof customer - 1);
    im.set32(I::kAntCtrlChain, 0x0102);
    im.set32(I::kAntCtrlChain + 4, 0x0203);
    im.set32(I::kAntCtrlCommon, 0x0304);
    im.set8(I::kXpdGainMask, 0x6);
    im.set8(I::kPdGainOverlap, 10);
    im.set8(I::kHt40PowerInc, 2);
    const uint8_t bins[3] = {112, 137, 172};
    std::memcpy(im.bytes.data() + I::kPierBins, bins, sizeof bins);
    if (open_loop) {
        im.set8(I::kOpenLoop, 1);
        im.set8(I::kTempSlope, 10);
        const int8_t powers[3] = {30, 32, 34};
        for (uint32_t c = 0; c < 2; c++)
            for (uint32_t p = 0; p < 3; p++)
                im.set_open_loop_pier(c, p, powers[p]);
        im.set8(I::kOpenLoopTemp, 100);
    } else {
        // Both chains of mask 3 get the same curves. Pier 2, for example, has powers 16, 56, 80, 0
        // against VPDs 0, 60, 120, 0; only the first two powers move with the pier.
        for (uint32_t c = 0; c < 2; c++)
            for (uint32_t p = 0; p < 3; p++)
                im.set_closed_loop_pier(c, p, {(uint8_t)(8 * p), (uint8_t)(40 + 8 * p), 80, 0}, {0, 60, 120, 0});
    }
    for (uint32_t p = 0; p < 3; p++) {
        im.set_target(I::kTargetCck, p, bins[p], {34, 34, 34, 34});
        im.set_target(I::kTargetOfdm, p, bins[p], {32, 32, 32, 32});
        im.set_target(I::kTargetHt20, p, bins[p], {30, 30, 30, 30, 30, 30, 30, 30});
        im.set_target(I::kTargetHt40, p, bins[p], {28, 28, 28, 28, 28, 28, 28, 28});
    }
    return im;
}

std::vector<uint16_t> kr7200_eeprom_words_7240(Kr7200Image7240 image, bool other_order, uint32_t total_words,
                                               bool keep_checksum)
{
    std::vector<uint8_t> b = image.bytes;
    if (other_order)
        swap_fields(b);
    return kr7200_layout_eeprom_words(std::move(b), I::kEepromStart, other_order, total_words, keep_checksum);
}

}  // namespace sim
