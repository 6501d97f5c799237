// Spur mitigation: the OFDM spur filter and its masks for the first image
// spur inside the channel, the CCK (MRC) spur filter, the pilot de-weighting
// of the two combo chips, and the configured spur list of slots 177/178.
#include "hal/kr7300/kr7300_cal.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_reg.h"

using namespace kr7300_reg;

namespace {

// Programs the baseband to suppress interference at known frequencies near a channel, and keeps a
// configured frequency list in the handle's config. The entry point runs the OFDM step first,
// which clears its filter and mask enables before looking for a spur, then the CCK filter, then
// the pilot step, which sets some of those same enables and mask fields again, so the order
// matters. Spur offsets are taken in whole MHz from a centre worked out from the channel and its
// HT40 side, and negative ones are stored as two's complement cut to the field width. The list
// setter and getter touch only the config.
constexpr uint32_t R_980C = 0x980C;
constexpr uint32_t R_9818 = 0x9818;
constexpr uint32_t R_981C = 0x981C;
constexpr uint32_t R_982C = 0x982C;
constexpr uint32_t R_9C0C = 0x9C0C;
constexpr uint32_t R_9C10 = 0x9C10;
constexpr uint32_t R_A220 = 0xA220;
constexpr uint32_t R_A224 = 0xA224;
constexpr uint32_t R_9FCC = 0x9FCC;
constexpr uint32_t R_A204 = 0xA204;
constexpr uint32_t R_A208 = 0xA208;

// Lies outside both ranges the setter accepts, so it cannot be mistaken for a stored frequency.
constexpr uint16_t SPUR_NONE = 0x8000;

void set_bit(kel_hal* kh, uint32_t reg, uint32_t bit) { rmw(kh, reg, 0, 1u << bit); }
void clr_bit(kel_hal* kh, uint32_t reg, uint32_t bit) { rmw(kh, reg, 1u << bit, 0); }

bool is_ht40(const kel_channel* chan) { return (chan->channel_flags & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS)) != 0; }
// Reads the live register, so the chip must already hold the HT40 side of the channel being
// handled.
bool ext_above(kel_hal* kh) { return (rd(kh, R_A204) >> 4) & 1; }

// Bin 140 is 2440 MHz on 2 GHz; bin 100 is 5300 MHz on 5 GHz.
int32_t spur_mhz(uint8_t bin, bool is_2ghz) { return is_2ghz ? 2300 + bin : 4800 + 5 * bin; }

int32_t iabs(int32_t v) { return v < 0 ? -v : v; }

/* Mask index of an offset, 7 bits. */
uint32_t mask_index(int32_t d)
{
    // Division truncates toward zero, so negatives are moved one further down: an offset of -3
    // gives -9, then -10, stored as 118; +3 gives 9.
    int32_t k = (d * 16) / 5;
    if (k < 0)
        k -= 1;
    return (uint32_t)k & 0x7F;
}

/* One of the two mask sets: the index into its three index fields, the
   weight into its two weight fields, then its pilot mask. */
void mask_set(kel_hal* kh, bool second, uint32_t index, uint32_t weight, uint32_t pilot_mask)
{
    // Both sets share 0x9C0C and 0x9C10, the second 12 bits above the first, while each has a
    // pilot register of its own.
    const uint32_t index_shift = second ? 17 : 5, weight_shift = second ? 12 : 0;
    const uint32_t pilot_reg = second ? R_A224 : R_A220;
    field(kh, R_9C0C, index_shift, 7, index);
    field(kh, pilot_reg, 10, 7, index);
    field(kh, R_9C10, index_shift, 7, index);
    field(kh, R_9C0C, weight_shift, 5, weight);
    field(kh, R_9C10, weight_shift, 5, weight);
    field(kh, pilot_reg, 0, 10, pilot_mask);
}

}  // namespace

void kr7300_spur_mitigate(kel_hal* kh, const kel_channel* chan)
{
    kr7300_spur_mitigate_ofdm(kh, chan);
    if (!kr7300_is_mac(kh, KR7300_MAC_TESSELIN))
        kr7300_spur_mitigate_mrc_cck(kh, chan);
    // Bit 31 of the word is the enable; the remaining bits are decoded in the pilot step.
    if (kr7300_is_morvath_or_tesselin(kh) && (kh->kh_config.kc_common.kc_pilot_deweight >> 31))
        kr7300_pilot_deweight(kh, chan);
}

void kr7300_spur_mitigate_ofdm(kel_hal* kh, const kel_channel* chan)
{
    const bool ht40 = is_ht40(chan);
    const bool above = ext_above(kh);
    const int32_t c = ht40 ? (above ? chan->channel + 10 : chan->channel - 10) : chan->channel;
    const int32_t r = ht40 ? 19 : 10;

    // Everything is switched off before the search, so a channel without a nearby spur does not
    // keep the previous channel's filter.
    clr_bit(kh, R_980C, 30);
    field(kh, R_9818, 20, 10, 0);
    field(kh, R_9818, 0, 20, 0);
    clr_bit(kh, R_982C, 28);
    clr_bit(kh, R_9818, 30);
    clr_bit(kh, R_9818, 31);
    clr_bit(kh, R_980C, 31);
    clr_bit(kh, R_981C, 8);
    clr_bit(kh, R_981C, 26);
    clr_bit(kh, R_981C, 17);
    clr_bit(kh, R_980C, 28);
    clr_bit(kh, R_980C, 29);
    field(kh, R_9C0C, 5, 7, 0);
    field(kh, R_A220, 10, 7, 0);
    field(kh, R_9C10, 5, 7, 0);
    field(kh, R_9C0C, 0, 5, 0);
    field(kh, R_9C10, 0, 5, 0);
    field(kh, R_A220, 0, 10, 0);
    field(kh, R_981C, 18, 8, 0);

    const bool is_2ghz = (chan->channel_flags & CHANNEL_2GHZ) != 0;
    const uint8_t* bins = kr7300_spur_bins_get(kh, is_2ghz);
    uint32_t i = 0;
    int32_t d = 0;
    // A zero bin ends the list, and the first spur closer than the limit wins.
    for (; i < 5; i++) {
        if (bins[i] == 0)
            return;
        d = spur_mhz(bins[i], is_2ghz) - c;
        if (iabs(d) < r)
            break;
    }
    if (i == 5)
        return;

    uint32_t sub = 0;
    int32_t delta_phase, spur_freq;
    if (ht40) {
        // HT40 measures the phase from the centre of the 20 MHz half holding the spur; sub is 0
        // when that half is the control channel. Control 2437 with the extension above has centre
        // 2447, so a spur at 2440 gives d = -7, sub 0 and (3 * 512) / 11 = 139.
        if (d < 0) {
            sub = above ? 0 : 1;
            delta_phase = ((d + 10) * 512) / 11;
        } else {
            sub = above ? 1 : 0;
            delta_phase = ((d - 10) * 512) / 11;
        }
        // Half the HT20 factor because offsets reach twice as far: 18 here and 9 there both give
        // 471859, which fits a signed 20-bit field.
        spur_freq = (d * 0x20000) / 5;
    } else {
        delta_phase = (d * 512) / 11;
        spur_freq = (d * 0x40000) / 5;
    }

    set_bit(kh, R_980C, 30);
    field(kh, R_9818, 20, 10, (uint32_t)delta_phase & 0x3FF);
    field(kh, R_9818, 0, 20, (uint32_t)spur_freq & 0xFFFFF);
    field(kh, R_982C, 28, 1, sub);
    set_bit(kh, R_9818, 30);
    if (!(kr7300_is_mac(kh, KR7300_MAC_TESSELIN) && r == 10 && c == 2437))
        set_bit(kh, R_9818, 31);
    set_bit(kh, R_980C, 31);
    field(kh, R_981C, 0, 8, 0x22);
    set_bit(kh, R_981C, 8);
    if (!kr7300_is_mac(kh, KR7300_MAC_300) && ((rd(kh, R_A208) >> 2) & 1))
        set_bit(kh, R_981C, 26);
    set_bit(kh, R_981C, 17);
    set_bit(kh, R_980C, 28);
    set_bit(kh, R_980C, 29);

    mask_set(kh, false, mask_index(d), 0xC, 0xA0);
    field(kh, R_981C, 18, 8, 0xFF);

    // Only the bin right after the match is tried for the second mask set; i < 4 keeps the read
    // inside the five bins.
    if (kr7300_is_mac(kh, KR7300_MAC_TESSELIN) && i < 4 && bins[i + 1] != 0) {
        const int32_t d2 = spur_mhz(bins[i + 1], is_2ghz) - c;
        if (iabs(d2) < r)
            mask_set(kh, true, mask_index(d2), 0xE, 0xA0);
    }
}

void kr7300_spur_mitigate_mrc_cck(kel_hal* kh, const kel_channel* chan)
{
    static const int32_t morvath[] = {2440, 2464};
    static const int32_t others[] = {2420, 2440, 2464, 2480};
    int32_t list[5];
    uint32_t n = 0;
    int32_t centre = chan->channel, range;

    if ((kr7300_is_mac(kh, KR7300_MAC_200) && kh->kh_mac_rev <= 2) || kr7300_is_mac(kh, KR7300_MAC_240) ||
        kr7300_is_mac(kh, KR7300_MAC_300)) {
        const uint8_t* bins = kr7300_spur_bins_get(kh, true);
        if (bins[0] == 0)
            return;
        // Unused bins become 2300 MHz, too far from any Wi-Fi channel to match.
        for (uint32_t i = 0; i < 5; i++)
            list[n++] = 2300 + bins[i];
        if (is_ht40(chan)) {
            range = 19;
            centre = ext_above(kh) ? chan->channel - 10 : chan->channel + 10;
        } else {
            range = 10;
        }
    } else if (kr7300_is_mac(kh, KR7300_MAC_MORVATH)) {
        for (int32_t f : morvath)
            list[n++] = f;
        range = 5;
    } else {
        for (int32_t f : others)
            list[n++] = f;
        range = 10;
    }

    // The first spur in range is programmed and ends the search; with none, the code below turns
    // the filter off. Channel 2437 and spur 2440 give 3 * 0x80000 / 11 = 142987.
    for (uint32_t i = 0; i < n; i++) {
        const int32_t d = list[i] - centre;
        if (iabs(d) >= range)
            continue;
        int32_t s = (iabs(d) * 0x80000) / 11;
        if (d < 0)
            s = -s;
        field(kh, KR_PHY_AGC_CONTROL, 6, 4, 7);
        field(kh, R_9FCC, 1, 8, 0x7F);
        field(kh, R_9FCC, 29, 2, 2);
        set_bit(kh, R_9FCC, 0);
        field(kh, R_9FCC, 9, 20, (uint32_t)s & 0xFFFFF);
        return;
    }
    field(kh, KR_PHY_AGC_CONTROL, 6, 4, 5);
    clr_bit(kh, R_9FCC, 0);
    field(kh, R_9FCC, 9, 20, 0);
}

void kr7300_pilot_deweight(kel_hal* kh, const kel_channel* chan)
{
    const uint32_t cfg = kh->kh_config.kc_common.kc_pilot_deweight;
    const bool ht40 = is_ht40(chan);
    const int32_t c = ht40 ? (ext_above(kh) ? chan->channel + 10 : chan->channel - 10) : chan->channel;
    // Four 7-bit edges above 2402 MHz bound two windows, f1-f2 and f3-f4, whose pilots are left
    // alone.
    const int32_t f1 = 2402 + (int32_t)(cfg & 0x7F), f2 = 2402 + (int32_t)((cfg >> 7) & 0x7F);
    const int32_t f3 = 2402 + (int32_t)((cfg >> 14) & 0x7F), f4 = 2402 + (int32_t)((cfg >> 21) & 0x7F);
    const uint32_t w = ((cfg >> 28) & 7) * 2;
    uint32_t p_mask = 0;
    // Each weight bit widens to two mask bits: a config weight of 5 gives w = 10, bits 1 and 3,
    // and a mask of 0xCC.
    for (uint32_t j = 0; j < 5; j++)
        if (w & (1u << j))
            p_mask |= 3u << (2 * j);

    static const int32_t ht20_pilots[] = {-21, -7, 7, 21};
    static const int32_t ht40_pilots[] = {-53, -25, -11, 11, 25, 53};
    const int32_t* pilots = ht40 ? ht40_pilots : ht20_pilots;
    const uint32_t npilots = ht40 ? 6 : 4;
    int32_t taken[2];
    uint32_t ntaken = 0;
    for (uint32_t i = 0; i < npilots && ntaken < 2; i++) {
        // Pilots are subcarrier numbers, 10/32 MHz apart: -21 around 2437 is 2431. At most two
        // outside the windows are taken, lowest first.
        const int32_t mhz = c + (pilots[i] * 10) / 32;
        if (mhz < f1 || (f2 < mhz && mhz < f3) || mhz > f4)
            taken[ntaken++] = pilots[i];
    }
    if (ntaken == 0)
        return;

    set_bit(kh, R_981C, 17);
    rmw(kh, R_980C, 0, (1u << 28) | (1u << 29));
    // A single pilot uses only the second set, leaving the OFDM spur's mask in the first; two
    // pilots overwrite it. Pilot -21 becomes index 86.
    if (ntaken == 2)
        mask_set(kh, false, (uint32_t)(2 * taken[0]) & 0x7F, w, p_mask);
    mask_set(kh, true, (uint32_t)(2 * taken[ntaken - 1]) & 0x7F, w, p_mask);
    field(kh, R_981C, 18, 8, 0xFF);
    field(kh, R_981C, 0, 8, 0x12);
    field(kh, R_980C, 17, 4, 0xF);
}

uint32_t kr7300_set_spur_info(kel_hal* kh, uint32_t enable, uint32_t count, const uint16_t* values)
{
    kel_hal_config* cfg = &kh->kh_config;
    cfg->kc_spur_enable = enable;
    // Any other value stores the flag but keeps the old list; with 1, a null values pointer just
    // empties it.
    if (enable != 1)
        return 0;
    for (auto& pair : cfg->kc_spur_chans)
        pair[0] = pair[1] = KH_CONFIG_NOT_SET;
    uint32_t n2 = 0, n5 = 0;
    for (uint32_t i = 0; values && i < count; i++) {
        const uint16_t v = values[i];
        // Up to five entries per band are kept, 2 GHz in column 1 and 5 GHz in column 0; surplus
        // or out-of-range values are dropped silently.
        if (v >= 20001 && v <= 29998 && n2 < 5) {
            kel_hal_debug_print(kh, KH_DBG_ANI, "1 set spur %d\n", v);
            cfg->kc_spur_chans[n2++][1] = (int16_t)v;
        } else if (v >= 50001 && v <= 59998 && n5 < 5) {
            kel_hal_debug_print(kh, KH_DBG_ANI, "2 set spur %d\n", v);
            // 5 GHz values overflow int16_t and are held as negatives, 52000 as -13536; readers
            // must cast back to uint16_t.
            cfg->kc_spur_chans[n5++][0] = (int16_t)v;
        }
    }
    return 0;
}

uint32_t kr7300_get_spur_info(kel_hal* kh, uint32_t* enable, uint32_t count, int16_t* values)
{
    for (uint32_t i = 0; values && i < count; i++)
        values[i] = 0;
    if (enable)
        *enable = kh->kh_config.kc_spur_enable;
    uint32_t n = 0;
    // Each pair yields its 5 GHz value before its 2 GHz one, so setting 24400, 52000 reads back as
    // 52000, 24400. Output stops at count, and unfilled entries stay 0.
    for (const auto& pair : kh->kh_config.kc_spur_chans) {
        if ((uint16_t)pair[0] != SPUR_NONE) {
            kel_hal_debug_print(kh, KH_DBG_ANI, "1. get spur %d\n", (uint16_t)pair[0]);
            if (values && n < count)
                values[n] = pair[0];
            n++;
        }
        if ((uint16_t)pair[1] != SPUR_NONE) {
            kel_hal_debug_print(kh, KH_DBG_ANI, "2. get spur %d\n", (uint16_t)pair[1]);
            if (values && n < count)
                values[n] = pair[1];
            n++;
        }
    }
    return 0;
}
