/*
 * Builds a calibration image in memory and lays it out as 16-bit EEPROM words. The setters write
 * little-endian fields at the layout's offsets, and bytes.at throws on an offset outside the
 * image. kr7200_default_image fills an image through them, and kr7200_eeprom_words turns an image
 * into words. For the other byte order the multi-byte fields are swapped first, then the checksum
 * is fitted, then whole words are swapped; the order matters because the checksum covers the bytes
 * as they stand between the two swaps.
 */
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
    // With the later swap of whole words this cancels out for 16-bit fields: length 3256 (0x0CB8)
    // is held here as bytes 0C B8 and lands in the EEPROM as 0x0CB8 again, while single-byte
    // fields end up exchanged within their word.
    for (uint32_t off : {I::kLength, I::kChecksum, I::kVersion, I::kRegDomain, I::kRegDomain + 2, I::kRfSilent,
                         I::kWord22, I::kDeviceCapability})
        swap2(off);
    for (uint32_t m : {I::kModal5G, I::kModal2G}) {
        // Four 32-bit antenna control words: one for each of three chains, then the common one at
        // offset 12.
        for (uint32_t i = 0; i < 4; i++)
            swap4(m + 4 * i);
        // Spur entries lie 4 bytes apart, and just the first two bytes of each are swapped.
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

// Powers fill the first 20 bytes of a record and VPDs the next 20, five per gain. For 2 GHz, chain
// 1, pier 2, gain 1 the record starts at 1308 + 160 + 80 = 1548, so powers go to 1553 and VPDs to
// 1573. Short vectors leave the remaining bytes as they were, and extra values are ignored.
void Kr7200DefaultImage::set_pier(bool is_2ghz, uint32_t chain, uint32_t pier, uint32_t gain,
                                  const std::vector<uint8_t>& powers, const std::vector<uint8_t>& vpds)
{
    const uint32_t rec = pier_record(is_2ghz, chain, pier);
    for (uint32_t i = 0; i < 5 && i < powers.size(); i++)
        bytes.at(rec + 5 * gain + i) = powers[i];
    for (uint32_t i = 0; i < 5 && i < vpds.size(); i++)
        bytes.at(rec + 20 + 5 * gain + i) = vpds[i];
}

// The table offset itself decides the entry size: 9 bytes for the four HT tables, 5 otherwise.
// Entry 2 of kTargetHt20_2G therefore starts at 2007 + 18 = 2025.
void Kr7200DefaultImage::set_target(uint32_t table, uint32_t entry, uint8_t bin, const std::vector<uint8_t>& powers)
{
    const bool ht = table == kTargetHt20_5G || table == kTargetHt40_5G || table == kTargetHt20_2G ||
                    table == kTargetHt40_2G;
    const uint32_t off = table + entry * (ht ? 9 : 5);
    bytes.at(off) = bin;
    for (uint32_t i = 0; i < powers.size() && i < (ht ? 8u : 4u); i++)
        bytes.at(off + 1 + i) = powers[i];
}

// Writes all eight edges of the group, padding missing ones with bin 0xFF and value 0, so a
// shorter list leaves nothing of an earlier one. Power takes the low six bits and flags the top
// two: power 40 with flags 1 is stored as 0x68.
void Kr7200DefaultImage::set_ctl(uint32_t i, uint8_t index_byte, uint32_t group,
                                 const std::vector<std::array<uint8_t, 3>>& edges)
{
    bytes.at(kCtlIndex + i) = index_byte;
    const uint32_t off = kCtlEdges + kCtlEntryBytes * i + 16 * group;
    for (uint32_t e = 0; e < 8; e++) {
        bytes.at(off + 2 * e) = e < edges.size() ? edges[e][0] : 0xFF;
        bytes.at(off + 2 * e + 1) = e < edges.size() ? (uint8_t)((edges[e][1] & 0x3F) | (edges[e][2] << 6)) : 0;
    }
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

    // The 2 GHz bins count MHz from 2300 and the 5 GHz bins count 5 MHz steps from 4800: 112 is
    // 2412 MHz and 76 is 5180 MHz. 0xFF fills the unused slots.
    const uint8_t bins2[] = {112, 137, 172, 0xFF};
    const uint8_t bins5[] = {76, 104, 140, 180, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(im.bytes.data() + I::kPierBins2G, bins2, sizeof bins2);
    std::memcpy(im.bytes.data() + I::kPierBins5G, bins5, sizeof bins5);
    for (bool two : {false, true}) {
        const uint32_t m = I::modal(two);
        // The two bits of this mask go with the two curves written below into gain slots 0 and 1
        // of each record; slots 2 and 3 stay zero.
        im.set8(m + I::kXpdGainMask, 0xC);
        im.set8(m + I::kPdGainOverlap, 10);
        im.set8(m + I::kHt40PowerInc, 2);
        for (uint32_t chain = 0; chain < 3; chain++)
            for (uint32_t pier = 0; pier < (two ? 3u : 4u); pier++) {
                im.set_pier(two, chain, pier, 0, {8, 24, 40, 56, 72}, {20, 60, 100, 140, 180});
                im.set_pier(two, chain, pier, 1, {56, 72, 88, 104, 120}, {30, 70, 110, 150, 190});
            }
    }
    // The CCK table holds three entries: 1972 + 3 * 5 = 1987 is already the start of the legacy
    // table, so a fourth would overwrite it.
    for (uint32_t e = 0; e < 3; e++)
        im.set_target(I::kTargetCck2G, e, bins2[e], {34, 34, 34, 34});
    for (uint32_t e = 0; e < 4; e++) {
        const uint8_t bin = e < 3 ? bins2[e] : 0xFF;
        im.set_target(I::kTargetLegacy2G, e, bin, {32, 32, 32, 32});
        im.set_target(I::kTargetHt20_2G, e, bin, {30, 30, 30, 30, 30, 30, 30, 30});
        im.set_target(I::kTargetHt40_2G, e, bin, {28, 28, 28, 28, 28, 28, 28, 28});
    }
    for (uint32_t e = 0; e < 8; e++) {
        im.set_target(I::kTargetLegacy5G, e, bins5[e], {32, 32, 32, 32});
        im.set_target(I::kTargetHt20_5G, e, bins5[e], {30, 30, 30, 30, 30, 30, 30, 30});
        im.set_target(I::kTargetHt40_5G, e, bins5[e], {28, 28, 28, 28, 28, 28, 28, 28});
    }
    return im;
}

std::vector<uint16_t> kr7200_eeprom_words(Kr7200DefaultImage image, bool other_order, uint32_t total_words,
                                          bool keep_checksum)
{
    std::vector<uint8_t> b = image.bytes;
    if (other_order)
        swap_fields(b);
    return kr7200_layout_eeprom_words(std::move(b), I::kEepromStart, other_order, total_words, keep_checksum);
}

std::vector<uint16_t> kr7200_layout_eeprom_words(std::vector<uint8_t> b, uint32_t start, bool other_order,
                                                 uint32_t total_words, bool keep_checksum)
{
    const uint32_t size = (uint32_t)b.size();
    /* The checksum the driver computes over the words as it holds them
       after its word swap, which is b now. */
    const uint16_t length = other_order ? swap16(word_at(b, 0)) : word_at(b, 0);
    // The smaller of length field and image size bounds the sum, so an overlong length cannot read
    // past the bytes. Word 1 is the checksum itself, so a span of one word or less gets none.
    const uint32_t covered = std::min<uint32_t>(length, size) / 2;
    if (!keep_checksum && covered > 1) {
        // The field is zeroed to keep its old value out of the sum. Storing the complement then
        // makes the XOR of all covered words 0xFFFF, which holds in either byte order because XOR
        // treats the two bytes separately.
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
    for (uint32_t w = 0; w < size / 2; w++) {
        const uint16_t v = word_at(b, w);
        // at() throws when total_words is too small; the default image needs 256 + 1628 = 1884
        // words.
        words.at(start + w) = other_order ? swap16(v) : v;
    }
    return words;
}

}  // namespace sim
