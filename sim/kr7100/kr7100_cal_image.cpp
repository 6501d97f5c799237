/*
 * Builds a 1024-word EEPROM image from a Kr7100Image description, and supplies ready-made
 * descriptions for the power layouts. kr7100_image_for() picks a description from the MAC version
 * and radio revision, and kr7100_eeprom_words() turns it into words. That function starts from
 * zeroed words, which matters because put_power_data() ORs many packed fields into place. Fixed
 * words come first, then power data, then the caller's extra words, and the checksum last because
 * it depends on the others.
 */
#include "sim/kr7100/kr7100_cal_image.h"

#include <algorithm>
#include <cstddef>

namespace sim {

namespace {

constexpr uint32_t kWords = 1024;
constexpr uint32_t kChecksumStart = 0xC0;

// Returns the word index where checksum coverage stops, exclusive. The size counts from word 0, so
// subtracting and adding 0xC0 mainly serves the clamping: an upper word of 1 and a lower word of
// 0x300 give a length of 0x240 and an end of 0x300. A size of 0xC0 or less covers nothing, and a
// large one stops at 1024.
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

/* Bits laid most significant first from a word on. */
struct MsbWriter {
    std::vector<uint16_t>& w;
    uint32_t pos;
    int used = 0;
    // Writes the low n bits of v, crossing word boundaries as needed. Bits are only ORed in, so
    // the target words must start at zero; writing stops silently at the end of the image. Putting
    // 61, 1 and 12 as six bits each gives 0xF413, with the last two bits of 12 opening the next
    // word.
    void put(uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--) {
            if (pos >= w.size())
                return;
            if ((v >> i) & 1)
                w[pos] |= (uint16_t)(1u << (15 - used));
            if (++used == 16) {
                used = 0;
                pos++;
            }
        }
    }
};

/* Bits laid least significant first. */
struct LsbWriter {
    std::vector<uint16_t>& w;
    uint32_t pos;
    int used = 0;
    // Same contract as the writer above, but both the value and the word fill from bit 0 upwards.
    // Putting 10 in five bits, 20 in seven and 5 in four gives 0x528A.
    void put(uint32_t v, int n)
    {
        for (int i = 0; i < n; i++) {
            if (pos >= w.size())
                return;
            if ((v >> i) & 1)
                w[pos] |= (uint16_t)(1u << used);
            if (++used == 16) {
                used = 0;
                pos++;
            }
        }
    }
};

// One byte per frequency: 5180 becomes 76 here, and 2412 becomes 112 in bin2(). Frequencies must
// lie at or above the respective base for the byte to be meaningful.
uint16_t bin5(uint16_t mhz) { return (uint16_t)((mhz - 4800) / 5); }
uint16_t bin2(uint16_t mhz) { return (uint16_t)(mhz - 2300); }

constexpr uint32_t kCalBase = 0x200 - 0x55;   // the target-power word's 0x200
constexpr uint32_t kModeBlock[3] = {0xD4, 0xF2, 0x10D};
constexpr uint32_t kVpdData = 0x140;

// Fills in the gain masks, target powers and CTLs for each layout, then the calibration records of
// the chosen layout. The layouts share word ranges such as 0x150 onwards, so only one set of
// records may be written per image.
void put_power_data(std::vector<uint16_t>& w, const Kr7100Image& img)
{
    /* Status words: the calibrated gain mask. */
    for (uint32_t m = 0; m < 3; m++)
        w[kModeBlock[m] + (m == 0 ? 10 : 9)] |= (uint16_t)((img.xpd_mask[m] & 0xF) << 1);
    /* Target powers. */
    const uint32_t first[3] = {kCalBase + 0x55, kCalBase + 0x65, kCalBase + 0x69};
    // The starts work out to 0x200, 0x210 and 0x214, with CTL edges from 0x21A. At two words per
    // target that leaves room for 8, 2 and 3 targets, and a longer list would run into its
    // neighbour.
    for (uint32_t m = 0; m < 3; m++) {
        uint32_t off = first[m];
        for (const Kr7100Target& t : img.targets[m]) {
            const uint16_t bin = m == 0 ? bin5(t.mhz) : bin2(t.mhz);
            // The third power straddles the two words, its top two bits here and its low four in
            // the next. For 5180 MHz with all powers at 30 the pair is 0x4C79, 0xE79E.
            w[off++] = (uint16_t)(bin << 8 | (t.power[3] & 0x3F) << 2 | ((t.power[2] >> 4) & 3));
            w[off++] = (uint16_t)((t.power[2] & 0xF) << 12 | (t.power[1] & 0x3F) << 6 | (t.power[0] & 0x3F));
        }
    }
    /* CTL codes and their band edges. */
    uint32_t off = kCalBase + 0x6F;
    for (std::size_t c = 0; c < img.ctls.size() && c < 32; c++) {
        const Kr7100Ctl& ctl = img.ctls[c];
        w[0x128 + c / 2] |= (uint16_t)(c % 2 ? ctl.code : ctl.code << 8);
        // The low four bits of the code decide which frequency scale its edges use: 0 and 3 take
        // the 5 GHz scale, other values the 2 GHz one.
        const bool two_ghz = (ctl.code & 0xF) != 0 && (ctl.code & 0xF) != 3;
        Kr7100CtlEdge e[8] = {};
        // Edges beyond the eighth are ignored and unused slots stay zero, which the lambda below
        // keeps as zero instead of converting to a frequency byte.
        for (std::size_t i = 0; i < ctl.edges.size() && i < 8; i++)
            e[i] = ctl.edges[i];
        auto bin = [two_ghz](uint16_t mhz) { return mhz == 0 ? 0 : two_ghz ? bin2(mhz) : bin5(mhz); };
        for (uint32_t i = 0; i < 4; i++)
            w[off + i] = (uint16_t)(bin(e[2 * i].mhz) << 8 | bin(e[2 * i + 1].mhz));
        // Four words of edge frequencies are followed by four of powers, two edges per word. The
        // even edge has its power in bits 8-13 and its in-band flag in bit 14; the odd edge uses
        // bits 0-5 and bit 6.
        for (uint32_t i = 0; i < 4; i++)
            w[off + 4 + i] = (uint16_t)((e[2 * i].power & 0x3F) << 8 | (e[2 * i].in_band ? 1 << 14 : 0) |
                                        (e[2 * i + 1].power & 0x3F) | (e[2 * i + 1].in_band ? 1 << 6 : 0));
        off += 8;
    }
    if (img.layout == 0 && !img.pcdac_a.empty()) {
        /* 11a piers at 0x150, high byte first; their records from the base + 5. */
        for (std::size_t i = 0; i < img.pcdac_a.size() && i < 10; i++)
            w[0x150 + i / 2] |= (uint16_t)(i % 2 ? bin5(img.pcdac_a[i].mhz) : bin5(img.pcdac_a[i].mhz) << 8);
        for (std::size_t i = 0; i < img.pcdac_a.size() && i < 10; i++) {
            const Kr7100PcdacPier& p = img.pcdac_a[i];
            // Twelve bits of PCDAC limits and eleven six-bit powers make 78 bits, which is why a
            // record takes five words with two bits left over.
            MsbWriter out{w, (uint32_t)(kCalBase + 5 + 5 * i)};
            out.put(p.pcdac_max, 6);
            out.put(p.pcdac_min, 6);
            for (uint8_t v : p.power)
                out.put(v, 6);
        }
    }
    /* 2 GHz pier frequencies in the 11b and 11g blocks' words. */
    auto bin_or_none = [](const std::vector<uint16_t>& v, size_t i) { return i < v.size() ? bin2(v[i]) : 0xFF; };
    if (!img.piers_b.empty()) {
        // A pier that is absent reads 0xFF. With piers 2412, 2447 and 2484 this word is 0x9370 and
        // the low byte of the next is 0xB8.
        w[0xFE] = (uint16_t)(bin_or_none(img.piers_b, 0) | bin_or_none(img.piers_b, 1) << 8);
        w[0xFF] = (uint16_t)((w[0xFF] & 0xFF00) | bin_or_none(img.piers_b, 2));
    }
    if (!img.piers_g.empty()) {
        w[0x119] = (uint16_t)(bin_or_none(img.piers_g, 0) | bin_or_none(img.piers_g, 1) << 8);
        w[0x11B] = (uint16_t)((w[0x11B] & 0xFF00) | bin_or_none(img.piers_g, 2));
    }
    if (img.layout == 0) {
        /* 11b and 11g records from the base + 55 and + 70, five words each. */
        const std::vector<Kr7100PcdacPier>* sets[2] = {&img.pcdac_b, &img.pcdac_g};
        for (uint32_t m = 0; m < 2; m++)
            for (std::size_t i = 0; i < sets[m]->size() && i < 3; i++) {
                const Kr7100PcdacPier& p = (*sets[m])[i];
                // Three records per mode fill offsets 55-69 and 70-84, ending right before the
                // target powers at offset 0x55 (85). A fourth 11b record would overwrite the first
                // 11g one, hence the limit of three.
                MsbWriter out{w, (uint32_t)(kCalBase + (m ? 70 : 55) + 5 * i)};
                out.put(p.pcdac_max, 6);
                out.put(p.pcdac_min, 6);
                for (uint8_t v : p.power)
                    out.put(v, 6);
            }
    }
    if (img.layout == 1 && !img.expn_a.empty()) {
        for (std::size_t i = 0; i < img.expn_a.size() && i < 10; i++)
            w[0x150 + i / 2] |= (uint16_t)(i % 2 ? bin5(img.expn_a[i].mhz) << 8 : bin5(img.expn_a[i].mhz));
        for (std::size_t i = 0; i < img.expn_a.size() && i < 10; i++) {
            const Kr7100ExpnPier& p = img.expn_a[i];
            const uint32_t at = 0x155 + 5 * (uint32_t)i;
            // The casts to uint8_t keep a negative power from sign-extending over the neighbouring
            // byte. Powers 10 and 22 pack as 0x160A.
            w[at] = (uint16_t)((uint8_t)p.x0[0] | (uint8_t)p.x0[1] << 8);
            w[at + 1] = (uint16_t)((uint8_t)p.x0[2] | (uint8_t)p.x0[3] << 8);
            // Three five-bit steps, lowest first: 19, 20 and 23 pack as 0x5E93.
            w[at + 2] = (uint16_t)((p.delta[0] & 0x1F) | (p.delta[1] & 0x1F) << 5 | (p.delta[2] & 0x1F) << 10);
            w[at + 3] = (uint16_t)((uint8_t)p.x3[0] | (uint8_t)p.x3[1] << 8);
            w[at + 4] = (uint16_t)((uint8_t)p.x3[2] | (p.first_pcdac & 0x3F) << 8);
        }
        /* The 2 GHz records follow, 11b then 11g, for the modes the header enables. */
        uint32_t at = 0x155 + 5 * (uint32_t)std::min<std::size_t>(img.expn_a.size(), 10);
        const std::vector<Kr7100ExpnPier>* sets[2] = {&img.expn_b, &img.expn_g};
        for (uint32_t m = 0; m < 2; m++) {
            // A disabled mode takes no space, so the 11g records move down when 11b is off.
            if (!((img.modes >> (m + 1)) & 1))
                continue;
            for (const Kr7100ExpnPier& p : *sets[m]) {
                w[at] = (uint16_t)((uint8_t)p.x0[0] | (uint8_t)p.x0[1] << 8);
                w[at + 1] = (uint16_t)((uint8_t)p.x0[2] | (uint8_t)p.x0[3] << 8);
                w[at + 2] = (uint16_t)((p.delta[0] & 0x1F) | (p.delta[1] & 0x1F) << 5 | (p.delta[2] & 0x1F) << 10);
                w[at + 3] = (uint16_t)((uint8_t)p.x3[0] | (uint8_t)p.x3[1] << 8);
                w[at + 4] = (uint16_t)((uint8_t)p.x3[2] | (p.first_pcdac & 0x3F) << 8);
                at += 5;
            }
        }
    }
    if (img.layout == 2 && img.version >= 0x5000) {
        w[0xC3 + 5] = (uint16_t)(kVpdData << 4);
        static const uint32_t words_per_pier[5] = {0, 4, 6, 9, 12};
        uint32_t at = kVpdData;
        for (uint32_t m = 0; m < 3; m++) {
            if (!((img.modes >> m) & 1))
                continue;
            // The frequency list has a fixed size, ten bytes for 11a and four for the other modes,
            // whatever the number of piers. The records start after the whole list.
            const uint32_t list_words = m == 0 ? 5 : 2;
            const auto& piers = img.vpd[m];
            for (std::size_t i = 0; i < piers.size() && i < 2 * list_words; i++) {
                const uint16_t b = m == 0 ? bin5(piers[i].mhz) : bin2(piers[i].mhz);
                w[at + i / 2] |= (uint16_t)(i % 2 ? b << 8 : b);
            }
            at += list_words;
            // The number of mask bits sets both how many gains are packed and the record size.
            // Mask 0x9 has two gains, so each pier takes six words.
            uint32_t ngains = 0;
            for (uint32_t g = 0; g < 4; g++)
                ngains += (img.xpd_mask[m] >> g) & 1;
            for (const Kr7100VpdPier& p : piers) {
                LsbWriter out{w, at};
                for (std::size_t s = 0; s < p.gains.size() && s < ngains; s++) {
                    const auto& pts = p.gains[s];
                    // The first point is stored whole in 12 bits and each later one as a 10-bit
                    // step. Four points need 42 bits and five need 52, so two gains take 94 of the
                    // 96 bits in six words.
                    out.put((uint32_t)(pts[0].power / 4), 5);
                    out.put(pts[0].vpd, 7);
                    for (std::size_t l = 1; l < pts.size(); l++) {
                        // Steps are unsigned, so points must rise in both power and vpd. The
                        // fields hold power steps up to 30 and vpd steps up to 63.
                        out.put((uint32_t)((pts[l].power - pts[l - 1].power) / 2), 4);
                        out.put((uint32_t)(pts[l].vpd - pts[l - 1].vpd), 6);
                    }
                }
                at += words_per_pier[ngains];
            }
        }
    }
}

}  // namespace

Kr7100Image kr7100_detector_image(const uint8_t (&mac)[6])
{
    Kr7100Image img;
    img.layout = 2;
    for (int i = 0; i < 6; i++)
        img.mac[i] = mac[i];
    const std::vector<std::vector<uint16_t>> piers = {{5180, 5320, 5500, 5700, 5825}, {2412, 2472}, {2412, 2472}};
    for (uint32_t m = 0; m < 3; m++) {
        img.xpd_mask[m] = 0x9;   // gains 3 and 0
        for (uint16_t mhz : piers[m]) {
            Kr7100VpdPier p{mhz, {}};
            p.gains.push_back({{40, 20}, {50, 40}, {60, 60}, {70, 80}});
            p.gains.push_back({{8, 10}, {18, 30}, {28, 50}, {38, 70}, {48, 90}});
            img.vpd[m].push_back(p);
        }
        img.targets[m] = {{piers[m].front(), {30, 30, 30, 30}}};
    }
    return img;
}

Kr7100Image kr7100_expanded_image(const uint8_t (&mac)[6])
{
    Kr7100Image img;
    img.layout = 1;
    for (int i = 0; i < 6; i++)
        img.mac[i] = mac[i];
    // From a first PCDAC of 1, the steps 19, 20 and 23 lead to 20, 40 and 63. The frequency is
    // left at 0 and set per 11a pier below.
    const Kr7100ExpnPier a = {0, {10, 22, 34, 46}, {19, 20, 23}, {0, 0, 0}, 1};
    const Kr7100ExpnPier b = {0, {16, 28, 40, 52}, {19, 20, 23}, {0, 0, 0}, 1};
    img.expn_a = {a, b, b};
    img.expn_a[0].mhz = 5180;
    img.expn_a[1].mhz = 5500;
    img.expn_a[2].mhz = 5825;
    // The 2 GHz records carry no frequency of their own in the image, so these lists are what
    // places them.
    img.piers_b = img.piers_g = {2412, 2447, 2484};
    img.expn_b = img.expn_g = {a, b, b};
    for (uint32_t m = 0; m < 3; m++) {
        img.xpd_mask[m] = 0x2;
        img.targets[m] = {{m ? (uint16_t)2412 : (uint16_t)5180, {30, 30, 30, 30}}};
    }
    return img;
}

Kr7100Image kr7100_basic_image(const uint8_t (&mac)[6])
{
    Kr7100Image img;
    img.layout = 0;
    for (int i = 0; i < 6; i++)
        img.mac[i] = mac[i];
    auto pier = [](uint16_t mhz) {
        Kr7100PcdacPier p{mhz, 1, 61, {}};
        // Eleven powers rise from 12 to 52 in steps of 4, which stays inside the six-bit field.
        for (uint8_t j = 0; j < 11; j++)
            p.power[j] = (uint8_t)(12 + 4 * j);
        return p;
    };
    for (uint16_t i = 0; i < 10; i++)
        img.pcdac_a.push_back(pier((uint16_t)(5180 + 20 * i)));
    img.piers_b = img.piers_g = {2412, 2447, 2484};
    for (uint16_t mhz : img.piers_b) {
        img.pcdac_b.push_back(pier(mhz));
        img.pcdac_g.push_back(pier(mhz));
    }
    for (uint32_t m = 0; m < 3; m++)
        img.targets[m] = {{m ? (uint16_t)2412 : (uint16_t)5180, {30, 30, 30, 30}}};
    return img;
}

Kr7100Image kr7100_image_for(uint32_t mac_version, uint8_t radio_5g_rev, const uint8_t (&mac)[6])
{
    const uint32_t major = (radio_5g_rev >> 4) & 0xF;
    // The upper four bits of the revision select the layout: 0x46 has a major revision of 4 and
    // takes the expanded one, while 0 takes the basic one.
    if (mac_version == 5 && major >= 3 && major <= 6)
        return kr7100_expanded_image(mac);
    if (mac_version == 5)
        return kr7100_basic_image(mac);
    Kr7100Image img = kr7100_detector_image(mac);
    // The kr7130 and kr7150 radios are 2.4 GHz ones: their boards leave 11a off.
    const bool kr7120 = major >= 3 && major <= 6;
    if (mac_version == 7 || mac_version == 11 || ((mac_version == 14 || mac_version == 15) && !kr7120))
        img.modes &= (uint16_t)~1u;
    return img;
}

// XORs the covered words, with word 0xC0 itself included. The second loop bound keeps a vector
// shorter than the covered range from being read past its end.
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
    // The station address is stored with its word order reversed, the last two bytes in the lowest
    // word and the earlier byte of each pair in the high half.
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
        // The layout number sits in the top two bits, so layout 2 is stored as 0x8000.
        w[second + 1] = (uint16_t)(img.layout << 14);
        w[second + 2] = 0x200;  // target powers at 0x200; calibration data from 0x1AB
    }
    w[img.version < 0x4000 ? 0xCF : 0xCA] = img.regcaps;
    if (img.version >= 0x4000)
        put_power_data(w, img);
    if (img.version >= 0x5001)
        w[0xC9] = img.caps;
    // These override whatever was built above, and come before the checksum so that it accounts
    // for them. Indexes past the image are skipped.
    for (const auto& kv : img.extra)
        if (kv.first < kWords)
            w[kv.first] = kv.second;
    // Zeroing the checksum word first keeps an old value out of the sum. If the other words XOR to
    // 0x1234, the word becomes 0xEDCB and the covered range XORs to 0xFFFF.
    if (img.fix_checksum) {
        w[kChecksumStart] = 0;
        w[kChecksumStart] = (uint16_t)(kr7100_checksum(w) ^ 0xFFFF);
    }
    return w;
}

}  // namespace sim
