// kr7100 spur mitigation.
#include "hal/kr7100/kr7100_spur.h"

#include "hal/kel_hal_reg.h"
#include "hal/kr7100/kr7100_image.h"

namespace {

// Masks out a known interference frequency that falls inside the channel. kr7100SetSpurMitigation
// looks the spur up once per channel entry, turns its distance from the channel into a phase step
// and a group of weighted bins, and writes these to the PHY; with no spur it switches the filter
// off if it was on. Spur positions and offsets are in 100 kHz units from 2300 or 4900 MHz.
constexpr uint16_t NO_SPUR = 0x8000;
constexpr uint32_t MODE_MASK = 0x701F0;

void rmw(kel_hal* kh, uint32_t reg, uint32_t clear, uint32_t set)
{
    KH_REG_WRITE(kh, reg, (KH_REG_READ(kh, reg) & ~clear) | set);
}

/* The image's spur nearest the channel within the search window, or none. */
uint16_t find_spur(kel_hal* kh, const kel_hal_chan_entry* chan, int32_t offset)
{
    const kel_hal_legacy_eeprom& ee = kr7100_from_hal(kh)->kh_eeImage;
    const uint32_t b = (chan->channel_flags & CHANNEL_2GHZ) ? 1 : 0;
    const int32_t range = (chan->channel_flags & CHANNEL_TURBO) ? 174 : 87;
    // The first entry inside the window wins, even if a later one lies closer. The end marker has
    // to be tested before masking, because 0x8000 & 0x3FFF is 0 and would pass for a position.
    for (uint32_t i = 0; i < KH_LEGACY_V5003_PAIRS; i++) {
        const uint16_t s = kr7100Ee::spurChans(ee, i, b);
        if (s == NO_SPUR)
            break;
        const int32_t f = s & 0x3FFF;
        if (offset - range <= f && f <= offset + range)
            return (uint16_t)f;
    }
    return NO_SPUR;
}

// Clears the same registers and fields that the programming path sets, leaving the other bits of
// the shared registers alone.
void filter_off(kel_hal* kh)
{
    rmw(kh, 0x990C, 0xFF000000, 0);
    rmw(kh, 0x9920, 0x70000000, 0);
    static const uint32_t cleared[] = {0x99A0, 0x9980, 0x9998, 0x9900, 0x9904, 0x9908, 0x9988, 0x998C, 0x9990};
    for (uint32_t r : cleared)
        KH_REG_WRITE(kh, r, 0);
    rmw(kh, 0x9984, 0xFFFFF, 0);
    rmw(kh, 0x999C, 0xFFFFF, 0);
    rmw(kh, 0x990C, 0x3FFF, 0);
    rmw(kh, 0x9994, 0x3FFF, 0);
}

}  // namespace

bool kr7100NearSpurBoundary(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    const uint32_t mac = kh->kh_mac_version;
    const uint32_t major = kh->kh_analog_5ghz_rev & 0xF0;
    // The spacing changes the answer: 2462 leaves 22 with 40 and is not near, but leaves 30 with
    // 32 and is. An exact multiple never counts as near.
    const bool wide = mac == 7 || mac == 9 || mac == 10 || mac == 11 || mac == 15 || (major >= 0x30 && major <= 0x60);
    const uint32_t d = wide ? 40 : 32;
    const uint32_t r = chan->channel % d;
    return r != 0 && (r < 10 || r > 22);
}

void kr7100SetSpurMitigation(kel_hal* kh, kel_hal_chan_entry* chan)
{
    if (kh->kh_mac_version == 15) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s no spur mitigation\n", __func__);
        return;
    }
    const int32_t base = (chan->channel_flags & CHANNEL_2GHZ) ? 2300 : 4900;
    // 2412 MHz becomes 1120.
    const int32_t offset = (int16_t)(uint16_t)((chan->channel - base) * 10);
    // 0 means not looked up yet. A miss is cached as NO_SPUR, so the image is not searched again
    // for this entry.
    if (chan->spur_cache == 0)
        chan->spur_cache = find_spur(kh, chan, offset);
    const uint16_t spur = chan->spur_cache;
    if (spur == NO_SPUR) {
        // Bit 30 is among the bits set when the filter is programmed, so it tells whether there is
        // anything to undo.
        if (KH_REG_READ(kh, 0x9920) & (1u << 30))
            filter_off(kh);
        return;
    }

    const int32_t delta = (int32_t)spur - offset;
    int32_t freq_sd, delta_phase, bin_width;
    switch (chan->channel_flags & MODE_MASK) {
    case CHANNEL_A:
        // A spur 3 MHz above the channel has delta 30, giving freq_sd 157286 and delta_phase 153.
        freq_sd = (delta * 131072) / 25;
        delta_phase = freq_sd >> 10;
        bin_width = 3125;
        break;
    case CHANNEL_G:
        delta_phase = (delta * 256) / 55;
        freq_sd = (delta * 131072) / 25;
        bin_width = 3125;
        break;
    case CHANNEL_108G:
    case CHANNEL_108A:
        freq_sd = (delta * 65536) / 25;
        delta_phase = freq_sd >> 10;
        bin_width = 6250;
        break;
    default:
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: invalid channel flags 0x%x\n", __func__, chan->channel_flags);
        return;
    }

    // Counted in sixteenths of a bin: delta 30 gives 153, or bin 9 and 9/16. A spur between two
    // bins is spread over four bins, one exactly on a bin over three.
    const int32_t bin_offset = (delta * 1000 * 16) / bin_width;
    static const uint32_t four[4] = {1, 2, 2, 1};
    static const uint32_t three[3] = {1, 2, 1};
    const bool split = (bin_offset & 0xF) != 0;
    const uint32_t* weights = split ? four : three;
    const int32_t bins = split ? 4 : 3;
    uint32_t pilot0 = 0, pilot1 = 0, mask[4] = {};
    for (int32_t i = 0; i < bins; i++) {
        // This return and the one for invalid flags come before any register write, so the earlier
        // filter setting stays.
        if ((bin_offset >> 4) > 28) {
            kel_hal_debug_print(kh, KH_DBG_RESET, "Too many bins in spur mitigation\n");
            return;
        }
        const int32_t n = (bin_offset >> 4) + i + 25;
        const uint32_t w = weights[i];
        // Bin 26 is the centre and has no pilot bit, so later bins move down by one. For offset
        // 153, n runs from 34 to 37 and pilot1 becomes 0x1E.
        if (n >= 0 && n <= 25)
            pilot0 |= 1u << n;
        else if (n >= 27 && n <= 32)
            pilot0 |= 1u << (n - 1);
        else if (n >= 33 && n <= 52)
            pilot1 |= 1u << (n - 33);
        // Each bin takes two bits, sixteen bins to a word, starting at n = -1. The same example
        // gives mask[2] = 0x1A40; bins beyond either end are dropped.
        if (n >= -1 && n <= 14)
            mask[0] |= w << (2 * n + 2);
        else if (n >= 15 && n <= 30)
            mask[1] |= w << (2 * n - 30);
        else if (n >= 31 && n <= 46)
            mask[2] |= w << (2 * n - 62);
        else if (n >= 47 && n <= 53)
            mask[3] |= w << (2 * n - 94);
    }

    rmw(kh, 0x990C, 0xFF000000, 0xFF000000);
    rmw(kh, 0x9920, 0, 0x70000000);
    // Negative values are cut to their two's complement fields, 10 bits for the phase and 20 for
    // the frequency. Delta 30 on an 11a channel writes 0x49926666.
    KH_REG_WRITE(kh, 0x99A0,
                 (((uint32_t)delta_phase << 20) & 0x3FF00000) | 0x40000000 | ((uint32_t)freq_sd & 0xFFFFF));
    KH_REG_WRITE(kh, 0x9980, pilot0);
    rmw(kh, 0x9984, 0xFFFFF, pilot1 & 0xFFFFF);
    KH_REG_WRITE(kh, 0x9998, pilot0);
    rmw(kh, 0x999C, 0xFFFFF, pilot1 & 0xFFFFF);
    KH_REG_WRITE(kh, 0x9900, mask[0]);
    KH_REG_WRITE(kh, 0x9904, mask[1]);
    KH_REG_WRITE(kh, 0x9908, mask[2]);
    rmw(kh, 0x990C, 0x3FFF, mask[3] & 0x3FFF);
    KH_REG_WRITE(kh, 0x9988, mask[0]);
    KH_REG_WRITE(kh, 0x998C, mask[1]);
    KH_REG_WRITE(kh, 0x9990, mask[2]);
    rmw(kh, 0x9994, 0x3FFF, mask[3] & 0x3FFF);
}
