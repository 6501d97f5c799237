// The first-generation calibration-image parser. Every word comes through
// slot 249 and every failed read ends the parse; counts that index the
// record's arrays are bounded by the arrays, whatever the image says.
#include "hal/kel_hal_legacy_eeprom.h"

#include <cstring>

#include "hal/kel_hal_capability.h"
#include "kdl/os/win_nwf/kdl_mem.h"

namespace {

using rec_t = kel_hal_legacy_eeprom;

// Image versions at which the parser changes its reading of the image. They are compared as plain
// numbers, so a version between two of them follows the lower one: 0x4004 is read by the 0x4003
// rules.
constexpr uint16_t V3003 = 0x3003, V3004 = 0x3004, V4000 = 0x4000, V4001 = 0x4001, V4002 = 0x4002,
                   V4003 = 0x4003, V4006 = 0x4006, V5000 = 0x5000, V5003 = 0x5003;

// Reads one image word. An adapter whose read slot is null fails here like a bad read, so callers
// need just one test.
bool rd(kel_hal* kh, uint32_t off, uint16_t* w) { return kh->kh_eeprom_read && kh->kh_eeprom_read(kh, off, w); }

// Takes n bits of w starting at bit lo, right-aligned: bits(0xA5C3, 8, 7) gives 0x25. The mask is
// built in 32 bits, so n may be as large as 16.
uint16_t bits(uint16_t w, unsigned lo, unsigned n) { return static_cast<uint16_t>((w >> lo) & ((1u << n) - 1)); }

/* Values packed most significant first across consecutive words. */
struct MsbReader {
    kel_hal* kh;
    uint32_t next;       // word offset of the next word to load
    uint16_t word = 0;
    int left = 0;        // bits of word not yet taken
    bool ok = true;
    // With first_bit below 15 the first word is loaded here and its bits above first_bit are
    // skipped, so ok can already be false after construction. With the default nothing is read
    // until the first get.
    MsbReader(kel_hal* k, uint32_t off, int first_bit = 15) : kh(k), next(off)
    {
        if (first_bit < 15) {   // begin inside the first word
            ok = rd(kh, next++, &word);
            left = first_bit + 1;
        }
    }
    // Gathers n bits, crossing into the next word when the current one runs out. After a failed
    // read ok stays false and later calls return 0 without touching the image, so a caller may
    // take a whole batch of values and test ok once at the end.
    uint16_t get(int n)
    {
        uint16_t v = 0;
        while (n > 0 && ok) {
            if (left == 0) {
                ok = rd(kh, next++, &word);
                left = 16;
                if (!ok)
                    break;
            }
            const int take = n < left ? n : left;
            // Earlier bits move up to make room for the new ones. With 2 bits left in the word and
            // 6 wanted, the first pass takes those 2 and the second takes the top 4 of the next
            // word.
            v = static_cast<uint16_t>((v << take) | bits(word, left - take, take));
            left -= take;
            n -= take;
        }
        return v;
    }
};

/* Values packed least significant first across consecutive words. */
struct LsbReader {
    kel_hal* kh;
    uint32_t next;
    uint32_t acc = 0;
    int have = 0;
    bool ok = true;
    LsbReader(kel_hal* k, uint32_t off) : kh(k), next(off) {}
    // Tops the accumulator up with whole words until n bits are there, then takes them from the
    // low end. For the widths used here, at most 7 bits, no more than 6 bits are left before a
    // load, so acc needs 22 bits at most.
    uint16_t get(int n)
    {
        while (have < n && ok) {
            uint16_t w;
            ok = rd(kh, next++, &w);
            // The new word goes above the bits still waiting, so a value that straddles two words
            // has its low part in the earlier word.
            acc |= static_cast<uint32_t>(w) << have;
            have += 16;
        }
        const uint16_t v = static_cast<uint16_t>(acc & ((1u << n) - 1));
        acc >>= n;
        have -= n;
        return v;
    }
};

// Origin for the calibration offsets used by the basic raw-power, target-power and CTL readers.
// From 0x4000 on it is worked back from the image's own pointer: the first target list is read at
// base + 0x55, which is exactly target_power_offset, and the CTL edges at base + 0x6F, 0x1A words
// further on. The header must therefore be read first.
uint32_t cal_base(const rec_t* r)
{
    if (r->version < V3003)
        return 0x100;
    if (r->version < V4000)
        return 0x150;
    return static_cast<uint32_t>(r->target_power_offset) - 0x55;
}

/* ---- header ------------------------------------------------------------------ */

struct Offsets {
    // Word offsets of one header layout. The mode array is indexed 0 for 11a, 1 for 11b and 2 for
    // 11g, like the per-mode arrays of the record.
    uint32_t header, second, mode[KH_LEGACY_MODES], ctl;
};
// Used below 0x3003. Here the mode blocks lie back to back: 11 words from 0xC5 end at 0xD0, 10
// words from there at 0xDA, and 10 more at 0xE4, where the CTL codes begin.
constexpr Offsets kOldOffsets = {0xC2, 0xC4, {0xC5, 0xD0, 0xDA}, 0xE4};
constexpr Offsets kNewOffsets = {0xC2, 0xC3, {0xD4, 0xF2, 0x10D}, 0x128};

// Reads the block of mode m at off. The block grows with the image version, so pos walks forward
// word by word and each version test decides whether further words exist. The order of the reads
// is the layout itself: leaving one out would shift every field after it.
bool read_mode_block(kel_hal* kh, rec_t* r, uint32_t m, uint32_t off)
{
    const uint16_t v = r->version;
    uint16_t w[7];
    uint32_t pos = off;
    // The 11a block has one fixed word more than the other two, because its 3-bit fields spill
    // over from w[5] into w[6].
    const uint32_t block_words = m == 0 ? 7 : 6;
    for (uint32_t i = 0; i < block_words; i++)
        if (!rd(kh, pos++, &w[i]))
            return false;
    r->blk_hi7[m] = bits(w[0], 8, 7);
    r->blk_mid6[m] = bits(w[0], 2, 6);
    // The 6-bit values begin in the two low bits of w[0] and run on without gaps: the first is
    // bits 1-0 of w[0] followed by bits 15-12 of w[1]. The reader fetches these words again on its
    // own and leaves pos alone.
    MsbReader ant(kh, off, 1);
    for (uint32_t i = 0; i < KH_LEGACY_ANT_CTL; i++)
        r->ant_ctl[m][i] = ant.get(6);
    if (!ant.ok)
        return false;
    r->blk_byte[m] = static_cast<uint8_t>(w[5] >> 8);
    if (m == 0) {
        r->a_blk5_hi3 = bits(w[5], 5, 3);
        r->a_blk5_mid3 = bits(w[5], 2, 3);
        // This field straddles two words, with its two high bits at the bottom of w[5] and its low
        // bit at the top of w[6]: 10 and 1 give 5.
        r->a_blk5_lo3 = static_cast<uint16_t>((bits(w[5], 0, 2) << 1) | bits(w[6], 15, 1));
        // Five fields from bit 14 down to bit 0, with shifts of 12, 9, 6, 3 and 0.
        for (uint32_t i = 0; i < 5; i++)
            r->a_blk5_3bit[i] = bits(w[6], 12 - 3 * i, 3);
    } else {
        (m == 1 ? r->b_blk5_hi3 : r->g_blk5_hi3) = bits(w[5], 4, 3);
        (m == 1 ? r->b_blk5_lo3 : r->g_blk5_lo3) = bits(w[5], 0, 3);
    }

    uint16_t p1, p2, p3, status;
    if (!rd(kh, pos++, &p1) || !rd(kh, pos++, &p2) || !rd(kh, pos++, &p3) || !rd(kh, pos++, &status))
        return false;
    r->pair1_hi[m] = p1 >> 8;
    r->pair1_lo[m] = p1 & 0xFF;
    r->pair2_hi[m] = p2 >> 8;
    r->pair2_lo[m] = p2 & 0xFF;
    r->pair3_hi[m] = static_cast<uint8_t>(p3 >> 8);
    // The one signed byte of the three pairs: 0xCA is stored as -54. Below 0x3003 the header
    // reader later replaces this value and pair1_lo with fixed ones.
    r->pair3_lo[m] = static_cast<int8_t>(p3 & 0xFF);
    r->status_hi8[m] = bits(status, 5, 8);
    r->xpdMask[m] = bits(status, 1, 4);
    r->status_bit0[m] = bits(status, 0, 1);
    if (v >= V4000) {
        if (m == 0)
            r->a_status_b13 = bits(status, 13, 1);
        else if (m == 2)
            r->g_status_b13 = bits(status, 13, 1);
    }

    uint16_t ext = 0;
    // Images below 0x3003 have no such word in the block; the header reader fetches their 11b and
    // 11g values from 0xEC and 0xED instead.
    if (v >= V3003) {
        if (!rd(kh, pos++, &ext))
            return false;
        r->ext_7bit[m] = bits(ext, 6, 7);
        if (m == 0) {
            r->a_ext_6bit = bits(ext, 0, 6);
        } else {
            (m == 1 ? r->b_ext_lo3 : r->g_ext_lo3) = bits(ext, 0, 3);
            (m == 1 ? r->b_ext_hi3 : r->g_ext_hi3) = bits(ext, 3, 3);
        }
    }
    // Images below 0x3004 have no split word, so fixed values stand in and pos does not advance.
    if (v < V3004) {
        r->split_6bit[m] = 10;
        r->g_split_byte = 15;
    } else {
        uint16_t split;
        if (!rd(kh, pos++, &split))
            return false;
        // The low three bits come from the top of the previous word and the high three from the
        // bottom of this one: 5 in ext and 3 in split give 5 + 3 * 8 = 29.
        r->split_6bit[m] = static_cast<uint16_t>(bits(ext, 13, 3) | (bits(split, 0, 3) << 3));
        if (m == 2) {
            r->g_split_byte = static_cast<uint8_t>(split >> 3);
            // Older images keep the 15 that the header reader stored before it called this
            // function.
            if (v >= V4006)
                r->g_split_hi5 = bits(split, 11, 5);
        } else if (m == 0 && v >= V4000) {
            r->a_split_b8_13 = bits(split, 8, 6);
            r->a_split_b3_7 = bits(split, 3, 5);
        }
    }
    if (v < V4000)
        return true;

    // Indexed by position after the split word, counting from 1; s[0] is not used.
    uint16_t s[8] = {};
    if (m == 0) {
        // A 0x4000 image has no further words in its 11a block, while its 11b and 11g blocks do go
        // on.
        if (v < V4001)
            return true;
        if (!rd(kh, pos++, &s[1]))
            return false;
        r->spec_6bit[0] = bits(s[1], 0, 6);
        if (v >= V5000) {
            if (!rd(kh, pos++, &s[2]) || !rd(kh, pos++, &s[3]))
                return false;
            r->a_v5_7bit = bits(s[1], 6, 7);
            r->a_v5_split = static_cast<uint16_t>(bits(s[1], 13, 3) | (bits(s[2], 0, 3) << 3));
            r->a_v5_6bit = bits(s[2], 3, 6);
            // Seven low bits from the top of s[2] and the eighth from bit 0 of s[3]; the next byte
            // then starts at bit 1 of s[3].
            r->a_v5_byte1 = static_cast<uint8_t>(bits(s[2], 9, 7) | (bits(s[3], 0, 1) << 7));
            r->a_v5_byte2 = static_cast<uint8_t>(s[3] >> 1);
        }
        return true;
    }
    if (m == 1) {
        if (!rd(kh, pos++, &s[1]) || !rd(kh, pos++, &s[2]))
            return false;
        // Two channel bins to a word, low byte first, stored as MHz. A bin of 255 stays 255, which
        // the 7120 reader takes as an unused pier.
        r->b_piers[0] = kel_hal_legacy_fbin_2ghz(s[1] & 0xFF, v);
        r->b_piers[1] = kel_hal_legacy_fbin_2ghz(s[1] >> 8, v);
        r->b_piers[2] = kel_hal_legacy_fbin_2ghz(s[2] & 0xFF, v);
        if (v >= V4001)
            r->spec_6bit[1] = bits(s[2], 8, 6);
        return true;
    }
    for (uint32_t i = 1; i <= 4; i++)
        if (!rd(kh, pos++, &s[i]))
            return false;
    r->g_piers[0] = kel_hal_legacy_fbin_2ghz(s[1] & 0xFF, v);
    r->g_piers[1] = kel_hal_legacy_fbin_2ghz(s[1] >> 8, v);
    r->g_spec_lo7 = bits(s[2], 0, 7);
    r->g_spec_hi6 = bits(s[2], 7, 6);
    r->g_piers[2] = kel_hal_legacy_fbin_2ghz(s[3] & 0xFF, v);
    if (v >= V4001)
        r->spec_6bit[2] = bits(s[3], 8, 6);
    r->g_spec4_b5_10 = bits(s[4], 5, 6);
    r->g_spec4_b0_4 = bits(s[4], 0, 5);
    // From 0x4002 on the image supplies this byte; before that the default of 15 set by the header
    // reader remains.
    if (v >= V4002) {
        if (!rd(kh, pos++, &s[5]))
            return false;
        r->g_spec5_byte = bits(s[5], 0, 8);
    }
    if (v >= V5000) {
        if (!rd(kh, pos++, &s[6]) || !rd(kh, pos++, &s[7]))
            return false;
        r->g_v5_7bit = bits(s[5], 8, 7);
        // Bit 15 of s[5] is the lowest bit and s[6] supplies the five above it. s[5] has been read
        // by now, since 0x5000 is past the 0x4002 test.
        r->g_v5_split = static_cast<uint16_t>(bits(s[5], 15, 1) | (bits(s[6], 0, 5) << 1));
        r->g_v5_6bit = bits(s[6], 5, 6);
        r->g_v5_byte1 = static_cast<uint8_t>(bits(s[6], 11, 5) | (bits(s[7], 0, 3) << 5));
        r->g_v5_byte2 = static_cast<uint8_t>(s[7] >> 3);
    }
    return true;
}

// Reads the part of the image that steers the later steps: the mode enables, the power layout, the
// data offsets and the CTL codes. The caller must have set r->version, because each offset and
// field width depends on it. On false the record is left partly filled.
bool kel_hal_legacy_eeprom_read_header(kel_hal* kh, rec_t* r)
{
    const uint16_t v = r->version;
    // Defaults for fields that older images lack. They must be set before the mode blocks are
    // read, since a block overwrites them where its version has the field.
    r->g_spec5_byte = 15;
    r->g_split_hi5 = 15;
    r->ctl_count = v < V3003 ? 16 : 32;
    const Offsets& o = v < V3003 ? kOldOffsets : kNewOffsets;

    uint16_t h, w1;
    if (!rd(kh, o.header, &h) || !rd(kh, o.second, &w1))
        return false;
    r->turbo5_disable = bits(h, 15, 1);
    if (v >= V4000) {
        r->turbo2_disable = bits(h, 3, 1);
    } else {
        // Images below 0x4000 have no such bit in the header word, so the answer comes from
        // configuration parameter 17, and stays 0 unless that call supplies a value.
        uint32_t cfg17 = 0;
        kel_hal_get_config_param(kh, 17, &cfg17);
        r->turbo2_disable = cfg17 != 0;
    }
    r->rfkill_present = bits(h, 14, 1);
    r->header_code = bits(h, 11, 3);
    // Copied to the adapter at once, so it stays set even when a later read ends the parse.
    kh->kh_cap71_value = r->header_code;
    r->header_value = bits(h, 4, 7);
    r->mode_11a_enable = bits(h, 0, 1);
    r->mode_11b_enable = bits(h, 1, 1);
    r->mode_11g_enable = bits(h, 2, 1);
    r->word1_high = static_cast<uint8_t>(w1 >> 8);
    r->word1_low = static_cast<uint8_t>(w1);
    if (v >= V4000) {
        uint16_t layout, tp;
        if (!rd(kh, o.second + 1, &layout) || !rd(kh, o.second + 2, &tp))
            return false;
        r->power_layout = bits(layout, 14, 2);
        r->layout_b13 = bits(layout, 13, 1);
        r->layout_b12 = bits(layout, 12, 1);
        r->layout_value = bits(layout, 0, 12);
        // Needed by cal_base from 0x4000 on, so the target powers and CTL edges cannot be found
        // before this word is read.
        r->target_power_offset = bits(tp, 0, 12);
        r->tp_flag = static_cast<uint8_t>(bits(tp, 14, 1));
    }
    if (v >= V5000) {
        uint16_t d;
        if (!rd(kh, o.second + 5, &d))
            return false;
        // Start of the per-mode data in the 7130 layout, in words; read_raw_7130 begins there.
        r->data_offset = bits(d, 4, 12);
    }
    for (uint32_t m = 0; m < KH_LEGACY_MODES; m++)
        if (!read_mode_block(kh, r, m, o.mode[m]))
            return false;
    // These two words follow directly after the 16 CTL codes, which take the eight words 0xE4 to
    // 0xEB.
    if (v < V3003) {
        uint16_t eb, eg;
        if (!rd(kh, 0xEC, &eb) || !rd(kh, 0xED, &eg))
            return false;
        r->b_ext_lo3 = bits(eb, 0, 3);
        r->b_ext_hi3 = bits(eb, 3, 3);
        r->g_ext_lo3 = bits(eg, 0, 3);
        r->g_ext_hi3 = bits(eg, 3, 3);
    }
    r->constants[0] = 0;
    r->constants[1] = 1;
    r->constants[2] = 1;
    r->constants[3] = 4;
    uint32_t pos = o.ctl;
    // Two codes to a word, high byte first, so 32 codes take 16 words. pos ends on the word after
    // the last code, where the 0x5003 pairs begin.
    for (uint32_t i = 0; i < r->ctl_count; i += 2) {
        uint16_t w;
        if (!rd(kh, pos++, &w))
            return false;
        r->ctl_codes[i] = w >> 8;
        r->ctl_codes[i + 1] = w & 0xFF;
    }
    if (v >= V5003) {
        // The pairs are stored as two columns: the second half of pair i lies five words after its
        // first half.
        for (uint32_t i = 0; i < KH_LEGACY_V5003_PAIRS; i++)
            if (!rd(kh, pos + i, &r->v5003_pairs[i][0]) || !rd(kh, pos + i + 5, &r->v5003_pairs[i][1]))
                return false;
    }
    // Has to come after the mode blocks, which have stored the image's own bytes in these fields;
    // run earlier, the fixed values would be overwritten.
    if (v < V3003) {
        static const int16_t p3[3] = {-54, -1, -1};
        static const uint16_t p1[3] = {15, 28, 28};
        for (uint32_t m = 0; m < KH_LEGACY_MODES; m++) {
            r->pair3_lo[m] = p3[m];
            r->pair1_lo[m] = p1[m];
        }
    }
    if (!rd(kh, v < V4000 ? 0xCF : 0xCA, &r->regdomain))
        return false;
    // A second place that can enable 11a, looked at just when the header bit is clear: bit 15 of
    // this word below 0x4000, bit 11 from there on. It is settled before the later steps, which
    // test mode_11a_enable to decide what to read.
    if (r->mode_11a_enable == 0)
        r->mode_11a_enable = bits(r->regdomain, v < V4000 ? 15 : 11, 1);
    return true;
}

/* ---- 11a piers ------------------------------------------------------------------ */

bool kel_hal_legacy_eeprom_read_piers(kel_hal* kh, rec_t* r)
{
    const uint16_t v = r->version;
    // With a layout other than the basic one and 11a off there is nothing to read, and a_piers is
    // left as it was.
    if (v >= V4000 && r->power_layout != 0 && !r->mode_11a_enable)
        return true;
    // a_pier_count is not set by this parser and must be in the record beforehand; the clamp keeps
    // a larger count inside the array.
    const uint32_t count = r->a_pier_count < KH_LEGACY_A_PIERS ? r->a_pier_count : KH_LEGACY_A_PIERS;
    // Old images pack 7-bit bins without gaps, so a bin may cross a word boundary; newer ones have
    // two 8-bit bins to a word, high byte first.
    if (v < V3003) {
        MsbReader in(kh, 0x100);
        for (uint32_t i = 0; i < KH_LEGACY_A_PIERS; i++)
            r->a_piers[i] = in.get(7);
        if (!in.ok)
            return false;
    } else {
        for (uint32_t i = 0; i < count; i += 2) {
            uint16_t w;
            if (!rd(kh, 0x150 + i / 2, &w))
                return false;
            r->a_piers[i] = w >> 8;
            // With an odd count the low byte of the last word belongs to no pier and is dropped.
            if (i + 1 < count)
                r->a_piers[i + 1] = w & 0xFF;
        }
    }
    for (uint32_t i = 0; i < KH_LEGACY_A_PIERS; i++)
        r->a_piers[i] = kel_hal_legacy_fbin_5ghz(r->a_piers[i], v);
    return true;
}

/* ---- raw power: basic layout -------------------------------------------------------- */

bool invalid_mode(kel_hal* kh, const char* who, uint32_t mode)
{
    kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: invalid mode 0x%x\n", who, mode);
    return false;
}

// Reads one mode of the basic layout: each pier has a highest and a lowest pcdac and a power at
// fixed percentages between them. The channels come from the pier lists read earlier, not from
// this data.
bool read_basic_mode(kel_hal* kh, rec_t* r, uint32_t mode)
{
    const uint32_t base = cal_base(r);
    kel_hal_legacy_pier* piers;
    const uint16_t* channels;
    uint32_t n, off;
    switch (mode) {
    // The areas follow one another: the 50 words between offsets 5 and 55 hold ten piers of five
    // words, and the 15 between 55 and 70 hold three.
    case 0: piers = r->raw_a; channels = r->a_piers; n = KH_LEGACY_A_PIERS; off = base + 5; break;
    case 1: piers = r->raw_b; channels = r->b_piers; n = KH_LEGACY_G_PIERS; off = base + 55; break;
    case 2: piers = r->raw_g; channels = r->g_piers; n = KH_LEGACY_G_PIERS; off = base + 70; break;
    default: return invalid_mode(kh, "readEepromRawPowerCalInfo", mode);
    }
    static const uint16_t pct_old[KH_LEGACY_PCDACS] = {0, 5, 10, 20, 30, 50, 70, 85, 90, 95, 100};
    static const uint16_t pct_new[KH_LEGACY_PCDACS] = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    const uint16_t* pct = r->version <= 0x3001 ? pct_old : pct_new;
    for (uint32_t p = 0; p < n; p++, off += 5) {
        kel_hal_legacy_pier& pier = piers[p];
        // A new reader for each pier, because a pier starts on a word boundary: 13 values of 6
        // bits make 78 bits, and the last 2 bits of the five words are dropped.
        MsbReader in(kh, off);
        pier.channel = channels[p];
        pier.pcdac_max = in.get(6);
        pier.pcdac_min = in.get(6);
        for (uint32_t i = 0; i < KH_LEGACY_PCDACS; i++)
            pier.power[i] = static_cast<int16_t>(in.get(6));
        if (!in.ok)
            return false;
        // Places each point between the two limits by its percentage, rounded down: limits 10 and
        // 60 at 30 percent give (30 * 60 + 70 * 10) / 100 = 25.
        for (uint32_t i = 0; i < KH_LEGACY_PCDACS; i++)
            pier.pcdac[i] =
                static_cast<uint16_t>((pct[i] * pier.pcdac_max + (100 - pct[i]) * pier.pcdac_min) / 100);
        // Just the first pcdac_count powers are scaled, 40 becoming 2000; the count must already
        // be in the record, and the clamp bounds it by the array.
        const uint32_t scaled = pier.pcdac_count < KH_LEGACY_PCDACS ? pier.pcdac_count : KH_LEGACY_PCDACS;
        for (uint32_t i = 0; i < scaled; i++)
            pier.power[i] = static_cast<int16_t>(pier.power[i] * 50);
    }
    return true;
}

/* ---- raw power: 7120 layout ------------------------------------------------------------- */

struct Raw7120 {
    // One pier of the 7120 layout, unpacked from its five words but not yet assigned to gains. x0
    // and delta go to set 0 and x3 to set 3.
    uint16_t channel;
    int8_t x0[4];
    uint16_t delta[3];
    int8_t x3[3];
    int8_t max_power;
    uint16_t first_pcdac;
};

// Makes one zeroed allocation that holds the channel list followed by the piers. Its address is
// kept in channels, and freeing that pointer releases both. An earlier block of the same mode is
// not freed here, so a record must be detached before it is parsed again.
bool eepromAllocExpnPower7120(kel_hal* kh, rec_t* r, uint32_t mode, uint32_t piers)
{
    // Rounds the channel list up to the alignment of the pier structure: three channels take 6
    // bytes, and with an alignment of 4 the piers start at byte 8.
    const uint32_t list = (piers * sizeof(uint16_t) + alignof(kel_hal_legacy_expn_pier) - 1) &
                          ~static_cast<uint32_t>(alignof(kel_hal_legacy_expn_pier) - 1);
    const uint32_t size = list + piers * sizeof(kel_hal_legacy_expn_pier);
    uint8_t* block = static_cast<uint8_t*>(OS_MALLOC(kh->kh_os_context, size ? size : 1, nullptr));
    if (!block) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s unable to allocate raw data struct (gen3)\n", __func__);
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: did not allocate power struct\n", __func__);
        return false;
    }
    memset(block, 0, size ? size : 1);
    // Recorded in the record before the data is expanded, so detach can still find the block when
    // a later step fails.
    kel_hal_legacy_expn_power& e = r->expn_power[mode];
    e.channels = reinterpret_cast<uint16_t*>(block);
    e.pier_count = piers;
    e.piers = reinterpret_cast<kel_hal_legacy_expn_pier*>(block + list);
    for (uint32_t p = 0; p < piers; p++) {
        e.piers[p].set[0].points = 4;
        e.piers[p].set[3].points = 3;
    }
    return true;
}

// Turns the unpacked piers into per-gain curves. The lowest gain in the mask goes to set 0 and a
// second one to set 3, whatever their numbers: mask 0x6 puts gain 1 in set 0 and gain 2 in set 3.
// An empty mask leaves just channel and maximum power in each pier.
bool eepromExpandPower7120(kel_hal* kh, rec_t* r, uint32_t mode, const Raw7120* raw, uint32_t piers)
{
    if (mode >= KH_LEGACY_MODES)
        return invalid_mode(kh, "readEepromRawPowerCalInfo7120", mode);
    const uint16_t mask = r->xpdMask[mode];
    uint32_t gains[KH_LEGACY_GAINS], ngains = 0;
    for (uint32_t g = 0; g < KH_LEGACY_GAINS; g++)
        if (mask & (1u << g))
            gains[ngains++] = g;
    // The layout carries data for two gains, so a mask with three or more bits cannot be served
    // and ends the parse.
    if (ngains > 2) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: too many xpdGains in dataset: %u\n", __func__, ngains);
        return false;
    }
    if (piers == 0) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: no channels\n", __func__);
        return false;
    }
    kel_hal_legacy_expn_power& e = r->expn_power[mode];
    for (uint32_t p = 0; p < piers; p++) {
        kel_hal_legacy_expn_pier& out = e.piers[p];
        e.channels[p] = raw[p].channel;
        out.channel = raw[p].channel;
        out.max_power = raw[p].max_power;
        if (ngains >= 1) {
            kel_hal_legacy_gain_set& s = out.set[0];
            s.gain_index = static_cast<uint16_t>(gains[0]);
            s.points = 4;
            s.pcdac[0] = raw[p].first_pcdac;
            // The image stores steps, not positions: a first pcdac of 1 with steps 10, 12 and 15
            // gives 1, 11, 23 and 38.
            for (uint32_t i = 1; i < 4; i++)
                s.pcdac[i] = static_cast<uint16_t>(s.pcdac[i - 1] + raw[p].delta[i - 1]);
            for (uint32_t i = 0; i < 4; i++)
                s.power[i] = raw[p].x0[i];
        }
        if (ngains == 2) {
            // The second gain has no pcdacs in the image; its three powers belong to these fixed
            // positions.
            static const uint16_t pcdacs[3] = {20, 35, 63};
            kel_hal_legacy_gain_set& s = out.set[3];
            s.gain_index = static_cast<uint16_t>(gains[1]);
            s.points = 3;
            for (uint32_t i = 0; i < 3; i++) {
                s.pcdac[i] = pcdacs[i];
                s.power[i] = raw[p].x3[i];
            }
        }
    }
    return true;
}

// Walks the modes from word 0x150 with one running offset. A disabled mode takes no space in the
// image, so skipping it must not move off.
bool readEepromRawPowerCalInfo7120(kel_hal* kh, rec_t* r)
{
    const uint16_t v = r->version;
    uint32_t off = 0x150;
    for (uint32_t mode = 0; mode < KH_LEGACY_MODES; mode++) {
        const bool enabled = mode == 0 ? r->mode_11a_enable : mode == 1 ? r->mode_11b_enable : r->mode_11g_enable;
        if (!enabled)
            continue;
        uint16_t chans[KH_LEGACY_A_PIERS];
        uint32_t n = 0;
        if (mode == 0) {
            bool end = false;
            for (uint32_t i = 0; i < KH_LEGACY_A_PIERS / 2 && !end; i++) {
                uint16_t w;
                if (!rd(kh, off + i, &w))
                    return false;
                const uint8_t lo = w & 0xFF, hi = w >> 8;
                // Low byte first here, and a zero bin ends the list. The offset still moves past
                // the full list below, since the list has a fixed size.
                if (lo == 0) {
                    end = true;
                } else {
                    chans[n++] = kel_hal_legacy_fbin_5ghz(lo, v);
                    if (hi == 0)
                        end = true;
                    else
                        chans[n++] = kel_hal_legacy_fbin_5ghz(hi, v);
                }
            }
            off += KH_LEGACY_A_PIERS / 2;
        } else {
            // 11b and 11g have no channel list in this area. Their piers come from the header,
            // already in MHz, and an entry of 255 has no data words.
            const uint16_t* header = mode == 1 ? r->b_piers : r->g_piers;
            for (uint32_t i = 0; i < KH_LEGACY_G_PIERS; i++)
                if (header[i] != 255)
                    chans[n++] = header[i];
        }
        Raw7120 raw[KH_LEGACY_A_PIERS] = {};
        for (uint32_t p = 0; p < n; p++, off += 5) {
            uint16_t w[5];
            for (uint32_t i = 0; i < 5; i++)
                if (!rd(kh, off + i, &w[i]))
                    return false;
            Raw7120& x = raw[p];
            x.channel = chans[p];
            x.x0[0] = static_cast<int8_t>(w[0] & 0xFF);
            x.x0[1] = static_cast<int8_t>(w[0] >> 8);
            x.x0[2] = static_cast<int8_t>(w[1] & 0xFF);
            x.x0[3] = static_cast<int8_t>(w[1] >> 8);
            // Three 5-bit steps at bits 0, 5 and 10.
            for (uint32_t i = 0; i < 3; i++)
                x.delta[i] = bits(w[2], 5 * i, 5);
            x.x3[0] = static_cast<int8_t>(w[3] & 0xFF);
            x.x3[1] = static_cast<int8_t>(w[3] >> 8);
            x.x3[2] = static_cast<int8_t>(w[4] & 0xFF);
            // Before 0x4003 the high byte of the last word is the maximum power and the first
            // pcdac is fixed at 1. Later images use bits 8-13 of that word for the first pcdac, so
            // the maximum is taken from the last point of set 0.
            if (v < V4003) {
                x.max_power = static_cast<int8_t>(w[4] >> 8);
                x.first_pcdac = 1;
            } else {
                x.max_power = x.x0[3];
                x.first_pcdac = bits(w[4], 8, 6);
            }
        }
        // An enabled mode without a channel gets a one-byte block here, and the expansion then
        // rejects it, which fails the whole parse.
        if (!eepromAllocExpnPower7120(kh, r, mode, n))
            return false;
        if (!eepromExpandPower7120(kh, r, mode, raw, n)) {
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: did not expand power struct\n", __func__);
            return false;
        }
    }
    return true;
}

/* ---- raw power: 7130 layout ----------------------------------------------------------- */

bool read_raw_7130(kel_hal* kh, rec_t* r)
{
    const uint16_t v = r->version;
    uint32_t off = r->data_offset;
    // Words per pier by number of gains. A gain of four points takes 12 + 3 * 10 = 42 bits and the
    // last one, with five, 52; two gains need 94 bits and so 6 words, four need 178 and so 12.
    static const uint32_t words_per_pier[KH_LEGACY_GAINS + 1] = {0, 4, 6, 9, 12};
    for (uint32_t mode = 0; mode < KH_LEGACY_MODES; mode++) {
        const bool enabled = mode == 0 ? r->mode_11a_enable : mode == 1 ? r->mode_11b_enable : r->mode_11g_enable;
        if (!enabled)
            continue;
        kel_hal_legacy_vpd_mode& vm = r->vpd[mode];
        const uint32_t max_piers = mode == 0 ? KH_LEGACY_7130_PIERS_A : KH_LEGACY_7130_PIERS_G;
        // Two bins to a word, so pier_count cannot pass max_piers even when no zero bin ends the
        // list.
        const uint32_t list_words = max_piers / 2;
        vm.pier_count = 0;
        for (uint32_t i = 0; i < list_words; i++) {
            uint16_t w;
            if (!rd(kh, off + i, &w))
                return false;
            const uint8_t b[2] = {static_cast<uint8_t>(w & 0xFF), static_cast<uint8_t>(w >> 8)};
            bool end = false;
            for (uint8_t bin : b) {
                if (bin == 0) {
                    end = true;
                    break;
                }
                vm.pier[vm.pier_count++].channel =
                    mode == 0 ? kel_hal_legacy_fbin_5ghz(bin, v) : kel_hal_legacy_fbin_2ghz(bin, v);
            }
            // The break on a zero bin leaves just the inner loop; this one stops reading further
            // list words.
            if (end)
                break;
        }
        off += list_words;

        uint32_t gains[KH_LEGACY_GAINS], ngains = 0;   // highest gain index first
        for (int g = KH_LEGACY_GAINS - 1; g >= 0; g--)
            if (r->xpdMask[mode] & (1u << g))
                gains[ngains++] = static_cast<uint32_t>(g);
        for (uint32_t p = 0; p < vm.pier_count; p++) {
            // Each pier begins on a word boundary, so a new reader drops the unused bits at the
            // end of the one before.
            LsbReader in(kh, off + p * words_per_pier[ngains]);
            for (uint32_t s = 0; s < ngains; s++) {
                const bool last = s + 1 == ngains;
                // Stored under the gain's own index, unlike the 7120 layout, so gains absent from
                // the mask leave holes in the array.
                kel_hal_legacy_vpd_gain& out = vm.pier[p].gain[gains[s]];
                out.points = last ? 5 : 4;
                // The order matters, since each get consumes bits: power comes before vpd, here
                // and in the steps below.
                const uint16_t pwr = in.get(5), vpd = in.get(7);
                out.power[0] = static_cast<int16_t>(pwr * 4);
                out.vpd[0] = vpd;
                for (uint32_t l = 1; l < (last ? 5u : 4u); l++) {
                    const uint16_t dp = in.get(4), dv = in.get(6);
                    out.vpd[l] = static_cast<uint16_t>(out.vpd[l - 1] + dv);
                    // The start value counts in units of 4 and the steps in units of 2: a start of
                    // 5 and a step of 3 give 20 and then 26.
                    out.power[l] = static_cast<int16_t>(out.power[l - 1] + 2 * dp);
                }
            }
            if (!in.ok)
                return false;
        }
        off += vm.pier_count * words_per_pier[ngains];
    }
    return true;
}

// Picks the reader by version and layout. A layout value that the version does not support falls
// through to the basic reader, which reads 11a in any case and the other two modes when enabled.
bool readEepromRawPowerCalInfo(kel_hal* kh, rec_t* r)
{
    if (r->version >= V4000 && r->power_layout == KH_LEGACY_LAYOUT_7120)
        return readEepromRawPowerCalInfo7120(kh, r);
    if (r->version >= V5000 && r->power_layout == KH_LEGACY_LAYOUT_7130)
        return read_raw_7130(kh, r);
    if (!read_basic_mode(kh, r, 0))
        return false;
    if (r->mode_11b_enable && !read_basic_mode(kh, r, 1))
        return false;
    if (r->mode_11g_enable && !read_basic_mode(kh, r, 2))
        return false;
    return true;
}

/* ---- target powers ----------------------------------------------------------------------- */

bool read_target_list(kel_hal* kh, rec_t* r, uint32_t mode)
{
    const uint16_t v = r->version;
    const bool old = v < V3003;
    const uint32_t base = cal_base(r);
    uint32_t off, n;
    switch (mode) {
    case 0: off = base + 0x55; n = KH_LEGACY_TARGETS_A; break;
    case 1: off = base + 0x65; n = KH_LEGACY_TARGETS_B; break;
    case 2: off = base + 0x69; n = KH_LEGACY_TARGETS_G; break;
    default: return invalid_mode(kh, "readEepromTargetPowerCalInfo", mode);
    }
    kel_hal_legacy_target_list& list = r->target_power[mode];
    list.count = 0;
    for (uint32_t e = 0; e < n; e++) {
        uint16_t w0, w1;
        if (!rd(kh, off++, &w0))
            return false;
        // Old images have a 7-bit bin at the top of the word and newer ones an 8-bit bin, which
        // moves the powers below it down by one bit.
        const uint16_t bin = old ? bits(w0, 9, 7) : bits(w0, 8, 8);
        if (bin == 0)
            continue;
        if (!rd(kh, off++, &w1))
            return false;
        kel_hal_legacy_target& t = list.entry[list.count++];
        t.channel = static_cast<int16_t>(mode == 0 ? kel_hal_legacy_fbin_5ghz(bin, v) : kel_hal_legacy_fbin_2ghz(bin, v));
        if (old) {
            t.power[3] = static_cast<int16_t>(bits(w0, 3, 6));
            t.power[2] = static_cast<int16_t>((bits(w0, 0, 3) << 3) | bits(w1, 13, 3));
            t.power[1] = static_cast<int16_t>(bits(w1, 7, 6));
            t.power[0] = static_cast<int16_t>(bits(w1, 1, 6));
        } else {
            t.power[3] = static_cast<int16_t>(bits(w0, 2, 6));
            // The third power straddles the two words: 01 at the bottom of w0 and 0100 at the top
            // of w1 give 20.
            t.power[2] = static_cast<int16_t>((bits(w0, 0, 2) << 4) | bits(w1, 12, 4));
            t.power[1] = static_cast<int16_t>(bits(w1, 6, 6));
            t.power[0] = static_cast<int16_t>(bits(w1, 0, 6));
        }
    }
    return true;
}

bool readEepromTargetPowerCalInfo(kel_hal* kh, rec_t* r)
{
    if (!read_target_list(kh, r, 0))
        return false;
    // One enabled 2.4 GHz mode is enough to have both the 11b and the 11g list read.
    if (r->mode_11b_enable || r->mode_11g_enable)
        return read_target_list(kh, r, 1) && read_target_list(kh, r, 2);
    return true;
}

/* ---- CTL band edges ------------------------------------------------------------------------ */

bool kel_hal_legacy_eeprom_read_ctl(kel_hal* kh, rec_t* r)
{
    const uint16_t v = r->version;
    const bool old = v < V3003;
    uint32_t off = cal_base(r) + 0x6F;
    const uint32_t count = r->ctl_count < KH_LEGACY_CTLS ? r->ctl_count : KH_LEGACY_CTLS;
    for (uint32_t c = 0; c < count; c++) {
        const uint16_t code = r->ctl_codes[c];
        kel_hal_legacy_ctl_edge* edge = r->ctl_edges[c];
        // An unused code still occupies its record, so the offset moves on by the full size; the
        // edges of this slot are left as they were.
        if (code == 0) {
            off += old ? 7 : 8;
            continue;
        }
        // Old records hold all the channels first and then all the powers: eight edges of 7 + 6
        // bits make 104 bits, in seven words. There is no flag in them.
        if (old) {
            MsbReader in(kh, off);
            for (uint32_t i = 0; i < KH_LEGACY_CTL_EDGES; i++)
                edge[i].channel = in.get(7);
            for (uint32_t i = 0; i < KH_LEGACY_CTL_EDGES; i++)
                edge[i].power = in.get(6);
            if (!in.ok)
                return false;
            off += 7;
        } else {
            for (uint32_t i = 0; i < 4; i++) {
                uint16_t w;
                if (!rd(kh, off++, &w))
                    return false;
                edge[2 * i].channel = w >> 8;
                edge[2 * i + 1].channel = w & 0xFF;
            }
            // The second four words give the powers in the same edge order, each byte with the
            // power in bits 0-5 and the flag in bit 6.
            for (uint32_t i = 0; i < 4; i++) {
                uint16_t w;
                if (!rd(kh, off++, &w))
                    return false;
                edge[2 * i].power = bits(w, 8, 6);
                edge[2 * i].flag = bits(w, 14, 1);
                edge[2 * i + 1].power = bits(w, 0, 6);
                edge[2 * i + 1].flag = bits(w, 6, 1);
            }
        }
        // The low four bits of the code choose the band: 0 and 3 are 5 GHz, other values 2.4 GHz.
        // Code 0x10 is therefore converted as 5 GHz and 0x11 as 2.4 GHz.
        const bool is_2ghz = (code & 0xF) != 0 && (code & 0xF) != 3;
        for (uint32_t i = 0; i < KH_LEGACY_CTL_EDGES; i++)
            if (edge[i].channel != 0)
                edge[i].channel = is_2ghz ? kel_hal_legacy_fbin_2ghz(edge[i].channel, v)
                                          : kel_hal_legacy_fbin_5ghz(edge[i].channel, v);
    }
    return true;
}

}  // namespace

// Turns a 5 GHz channel bin into MHz. From 0x3003 on the step is 5 MHz from 4800, so bin 76 is
// 5180. The value 255 passes through unchanged as a marker.
uint16_t kel_hal_legacy_fbin_5ghz(uint16_t bin, uint16_t version)
{
    if (bin == 255)
        return 255;
    if (version > 0x3002)
        return static_cast<uint16_t>(bin * 5 + 4800);
    // Old bins change step at 63: bin 62 is 5720 in steps of 10 MHz, and bin 63 is 5725 in steps
    // of 5.
    return static_cast<uint16_t>(bin < 63 ? bin * 10 + 5100 : bin * 5 + 5410);
}

// Turns a 2.4 GHz bin into MHz in steps of 1: 2412 is bin 112 from 0x3003 on and bin 12 before.
// 255 passes through here as well.
uint16_t kel_hal_legacy_fbin_2ghz(uint16_t bin, uint16_t version)
{
    if (bin == 255)
        return 255;
    return static_cast<uint16_t>(bin + (version > 0x3002 ? 2300 : 2400));
}

// Runs the parse steps in the order they depend on each other and stops at the first failure.
// version, a_pier_count and pcdac_count must be set by the caller. A return of 0 leaves a partly
// filled record that may own 7120 blocks, so it still needs detach.
uint32_t kel_hal_legacy_eeprom_attach(kel_hal* kh, kel_hal_legacy_eeprom* r)
{
    if (!kel_hal_legacy_eeprom_read_header(kh, r) || !kel_hal_legacy_eeprom_read_piers(kh, r) ||
        !readEepromRawPowerCalInfo(kh, r) || !readEepromTargetPowerCalInfo(kh, r) ||
        !kel_hal_legacy_eeprom_read_ctl(kh, r))
        return 0;
    return 1;
}

// Frees the 7120 blocks through channels, which is the start of each allocation; piers points into
// the same block and must not be freed by itself.
void kel_hal_legacy_free_expn_power(kel_hal* kh, kel_hal_legacy_eeprom* r)
{
    for (kel_hal_legacy_expn_power& e : r->expn_power) {
        if (e.channels)
            OS_FREE(kh->kh_os_context, e.channels);
        // Clears both pointers and the count, so a second call finds nothing to free.
        e = kel_hal_legacy_expn_power{};
    }
}

void kel_hal_legacy_eeprom_detach(kel_hal* kh, kel_hal_legacy_eeprom* r)
{
    // The same test that selects the 7120 reader, the one step here that allocates. version and
    // power_layout must therefore keep their parsed values until detach.
    if (r->version >= V4000 && r->power_layout == KH_LEGACY_LAYOUT_7120)
        kel_hal_legacy_free_expn_power(kh, r);
}
