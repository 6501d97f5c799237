// The kr7100 radios' synthesiser programming: a channel's frequency into
// the radio's channel and reference selects, written bit-reversed.
#include "hal/kel_hal_channels.h"
#include "hal/kel_hal_reg.h"
#include "hal/kr7100/kr7100_radio.h"
#include "hal/kr7100/kr7100_state.h"

namespace {

// Tunes a radio to one channel by packing its frequency into two synthesiser registers. Four
// radios share set_channel, which derives a channel select and a reference select from the
// frequency in MHz; kr7110 starts from the IEEE channel number and maps 2 GHz channels onto 5 GHz
// synthesiser channels. kh_curchan changes only after both register writes, so a rejected channel
// leaves the previous one recorded.
constexpr uint32_t REG_SYNTH0 = 0x989C;
constexpr uint32_t REG_SYNTH1 = 0x98D8;
constexpr uint32_t REG_SYNTH1_KR7110 = 0x98D0;
constexpr uint32_t REG_PHY_CCK_FILTER = 0xA204;   // bit 4: the 2484 MHz filter

bool invalid(kel_hal* kh, uint32_t f)
{
    kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid channel %u MHz\n", __func__, f);
    return false;
}

/* The channel-14 filter on 2 GHz: on at 2484 MHz, off elsewhere. */
void set_cck_filter(kel_hal* kh, uint32_t f)
{
    const uint32_t v = KH_REG_READ(kh, REG_PHY_CCK_FILTER);
    KH_REG_WRITE(kh, REG_PHY_CCK_FILTER, f == 2484 ? v | 0x10 : v & ~0x10u);
}

/* The 5 GHz channel select d and case (1-4), or 0 when none fits. */
uint32_t select_5ghz(uint32_t f, uint32_t* d)
{
    // The caller passes only f above 4799, so the subtractions here cannot wrap. For 4942 this
    // gives 1400 / 25 + 1 = 57.
    if (f % 5 == 2 && f <= 5435) {
        *d = ((f - 2) * 10 - 48000) / 25 + 1;
        return 1;
    }
    // Cases 2 to 4 all yield the distance from 4800 in 5 MHz steps, 5180 giving 19 << 2 = 76.
    // Their order still matters, because the case number picks the reference: the widest spacing
    // is tried first.
    if (f % 20 == 0 && f >= 5120) {
        *d = ((f - 4800) / 20) << 2;
        return 2;
    }
    if (f % 10 == 0) {
        *d = ((f - 4800) / 10) << 1;
        return 3;
    }
    if (f % 5 == 0) {
        *d = (f - 4800) / 5;
        return 4;
    }
    return 0;
}

/* The shared synthesiser word of kr7120/kr7130/kr7140/kr7150. */
bool set_channel(kel_hal* kh, kel_hal_chan_entry* chan, bool ref1)
{
    const uint32_t f = chan->channel;
    const bool kr7150 = kr7100_from_hal(kh)->kh_radio == KR7150;
    uint32_t chan_sel, ref_sel = 0, offset = 0;
    if (f > 4799) {
        uint32_t d = 0;
        const uint32_t c = select_5ghz(f, &d);
        if (c == 0)
            return invalid(kh, f);
        static const uint32_t ref[5] = {0, 0, 3, 2, 1};
        // Without ref1, 5180 takes reference 3, 5190 takes 2 and 5185 takes 1.
        ref_sel = c == 1 ? 0 : ref1 ? 1 : ref[c];
        chan_sel = kel_hal_reverse_bits(d & 0xFF, 8);
    } else {
        if (kr7150) {
            if (f < 2272)
                return invalid(kh, f);
            chan_sel = kel_hal_reverse_bits((f - 2272) & 0xFF, 8);
        } else {
            uint32_t d;
            // There are two 5 MHz grids: 2412 is 2192 + 44 * 5, while 2484 misses that one and
            // fits 2224 + 52 * 5 with the offset bit set.
            if (f >= 2192 && (f - 2192) % 5 == 0) {
                d = ((f - 2192) / 5) & 0x3F;
            } else if (f >= 2224 && (f - 2224) % 5 == 0) {
                d = ((f - 2224) / 5) & 0x3F;
                offset = 1;
            } else {
                return invalid(kh, f);
            }
            chan_sel = kel_hal_reverse_bits(d << 2, 8);
        }
        set_cck_filter(kh, f);
    }
    // The channel select fills bits 4-11 and so straddles both registers. For 2412 on kr7120, 44
    // << 2 reverses to 0x0D, the word is 0x10D1, and 0xD1 and 0x10 are written.
    const uint32_t word = 1 | (offset << 1) | (kel_hal_reverse_bits(ref_sel, 2) << 2) | (chan_sel << 4) | (1u << 12);
    KH_REG_WRITE(kh, REG_SYNTH0, word & 0xFF);
    KH_REG_WRITE(kh, REG_SYNTH1, (word >> 8) & 0x7F);
    kh->kh_curchan = chan;
    return true;
}

/* kr7110's 2 GHz rows by IEEE channel + 19: offset bit, 8-bit select, 5 GHz synthesiser channel. */
struct kr7110_2g_row {
    uint32_t offset, select, synth;
};
// The caller has limited c to -19..15. Results run from 96 to 136, and channels -6 to 1 all give
// 116.
kr7110_2g_row kr7110_2g(int32_t c)
{
    if (c <= -7)
        return {1, 70, (uint32_t)(96 + c + 19)};
    if (c <= 0)
        return {1, 70, 116};
    if (c <= 13)
        return {1, 70, (uint32_t)(115 + c)};
    if (c == 14)
        return {1, 68, 124};
    return {1, 70, 136};
}

}  // namespace

bool kr7120SetChannel(kel_hal* kh, kel_hal_chan_entry* chan) { return set_channel(kh, chan, false); }
bool kr7130SetChannel(kel_hal* kh, kel_hal_chan_entry* chan) { return set_channel(kh, chan, false); }
bool kr7140SetChannel(kel_hal* kh, kel_hal_chan_entry* chan) { return set_channel(kh, chan, true); }
bool kr7150SetChannel(kel_hal* kh, kel_hal_chan_entry* chan) { return set_channel(kh, chan, true); }

bool kr7110SetChannel(kel_hal* kh, kel_hal_chan_entry* chan)
{
    const uint32_t f = chan->channel;
    int32_t c = kel_hal_freq_to_ieee_chan(kh, chan->channel, chan->channel_flags);
    uint32_t a = 0;
    if (chan->channel_flags & CHANNEL_2GHZ) {
        if (c < -19 || c > 15)
            return invalid(kh, f);
        const kr7110_2g_row row = kr7110_2g(c);
        a = (kel_hal_reverse_bits(row.select, 8) << 5) | (row.offset << 4);
        c = (int32_t)row.synth;
        set_cck_filter(kh, f);
    }
    // The 2 GHz rows yield at least 96, so this stops only other channels; below 24 the
    // subtraction would go negative.
    if (c < 24)
        return invalid(kh, f);
    uint32_t s, mode;
    // Even channels up to 144 count in steps of two, the rest in single steps: 36 gives 6, 149
    // gives 125.
    if (c > 144 || (c & 1)) {
        s = (uint32_t)c - 24;
        mode = 3;
    } else {
        s = ((uint32_t)c - 24) / 2;
        mode = 1;
    }
    const uint32_t r = kel_hal_reverse_bits(s & 0xFF, 8);
    // The low six bits of r sit above mode here and its top two go to the second register; a is
    // split by bytes in the same way. Channel 36 writes 0x81, then 5.
    KH_REG_WRITE(kh, REG_SYNTH0, (((r << 2) & 0xFF) | mode | (a << 8)) & 0xFFFF);
    KH_REG_WRITE(kh, REG_SYNTH1_KR7110, ((r >> 6) & 3) | 4 | (a & 0xFF00));
    kh->kh_curchan = chan;
    return true;
}
