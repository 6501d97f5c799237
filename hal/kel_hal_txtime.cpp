// Transmit time, MAC clocks and channel arithmetic shared by every family.
#include "hal/kel_hal_txtime.h"

#include <cstring>

#include "hal/kel_hal_channels.h"

/* MAC clock by HT mode index, MHz: normal row, and the row that applies
   while slot 12 reports the fast clock. */
static const uint8_t kel_hal_clock_mhz[2][8] = {
    /* 11a turbo 11b 11g 108g xmode HT5 HT2 */
    {40, 80, 44, 44, 88, 40, 40, 44},
    {44, 80, 44, 44, 88, 40, 44, 44},
};

/* Nominal noise floor by base mode index, dBm. */
static const int16_t kel_hal_nominal_nf[6] = {-96, -93, -98, -96, -93, -96};

constexpr uint32_t KH_NO_CHANNEL_CLOCK = 44;  // MHz, before the first reset
constexpr uint32_t CHANNEL_HT = CHANNEL_HT20 | CHANNEL_HT40PLUS | CHANNEL_HT40MINUS;
constexpr uint32_t CHANNEL_HT40 = CHANNEL_HT40PLUS | CHANNEL_HT40MINUS;

// Narrowing the slot's answer to bool keeps it 0 or 1, the two valid rows of the clock table. A
// family without the slot uses the normal row.
static bool fast_clock(kel_hal* kh)
{
    return kh->kh_is_fast_clock_enabled && kh->kh_is_fast_clock_enabled(kh);
}

/* 2 GHz OFDM without turbo, or 802.11n on 2 GHz. */
static bool is_11g_class(uint32_t flags)
{
    // Masking with the whole 108G pattern, not with G alone, is what rejects a channel that also
    // has the turbo part set.
    return (flags & CHANNEL_108G) == CHANNEL_G || ((flags & CHANNEL_HT) && (flags & CHANNEL_2GHZ));
}

// The order of tests decides when several match: CCK wins over everything, and the full 108G
// pattern is tried before the plain turbo test. The result stays within 0..5, which the six-entry
// noise-floor table relies on.
static uint32_t mode_index(uint32_t flags)
{
    if (flags & CHANNEL_CCK)
        return KH_MODE_INDEX_11B;
    if (is_11g_class(flags))
        return KH_MODE_INDEX_11G;
    if ((flags & CHANNEL_108G) == CHANNEL_108G)
        return KH_MODE_INDEX_108G;
    if (flags & CHANNEL_TURBO)
        return KH_MODE_INDEX_TURBO;
    if (flags & CHANNEL_XMODE)
        return KH_MODE_INDEX_XMODE;
    // HT on 5 GHz has no base row of its own, so without CCK, turbo or XMODE flags it is treated
    // as 11a.
    return KH_MODE_INDEX_11A;
}

// Adds the HT rows 6 and 7 to the base indexes. The result may index the eight-column clock table
// but not the noise-floor table, which ends at 5.
static uint32_t ht_mode_index(uint32_t flags)
{
    if (flags & CHANNEL_CCK)
        return KH_MODE_INDEX_11B;
    if ((flags & CHANNEL_HT) && is_11g_class(flags))
        return KH_MODE_INDEX_HT_2GHZ;
    if ((flags & CHANNEL_HT) && (flags & CHANNEL_5GHZ))
        return KH_MODE_INDEX_HT_5GHZ;
    return mode_index(flags);
}

static uint32_t wireless_mode(uint32_t flags)
{
    // A 5 GHz channel with none of the four flags tested here is not rejected; it falls through to
    // the tests below and may reach the final default.
    if (flags & CHANNEL_5GHZ) {
        if (flags & CHANNEL_HT20)
            return KH_MODE_11NA_HT20;
        if (flags & CHANNEL_HT40PLUS)
            return KH_MODE_11NA_HT40PLUS;
        if (flags & CHANNEL_HT40MINUS)
            return KH_MODE_11NA_HT40MINUS;
        if (flags & CHANNEL_OFDM)
            return KH_MODE_11A;
    }
    if (flags & CHANNEL_2GHZ) {
        if (flags & CHANNEL_HT40PLUS)
            return KH_MODE_11NG_HT40PLUS;
        if (flags & CHANNEL_HT40MINUS)
            return KH_MODE_11NG_HT40MINUS;
    }
    if ((flags & CHANNEL_108G) == CHANNEL_G)
        return KH_MODE_11G;
    if ((flags & CHANNEL_B) == CHANNEL_B)
        return KH_MODE_11B;
    // HT20 on 2 GHz has no test of its own and arrives here, as do flags that match nothing above.
    return KH_MODE_11NG_HT20;
}

uint32_t kel_hal_chan_to_mode_index(kel_hal*, const kel_channel* chan) { return mode_index(chan->channel_flags); }

uint32_t kel_hal_chan_to_mode_index(kel_hal*, const kel_hal_chan_entry* chan)
{
    return mode_index(chan->channel_flags);
}

uint32_t kel_hal_chan_to_ht_mode_index(kel_hal*, const kel_channel* chan)
{
    return ht_mode_index(chan->channel_flags);
}

uint32_t kel_hal_chan_to_ht_mode_index(kel_hal*, const kel_hal_chan_entry* chan)
{
    return ht_mode_index(chan->channel_flags);
}

uint32_t kel_hal_chan_to_wireless_mode(kel_hal*, const kel_channel* chan)
{
    return chan ? wireless_mode(chan->channel_flags) : KH_MODE_11NG_HT20;
}

uint32_t kel_hal_chan_to_wireless_mode(kel_hal*, const kel_hal_chan_entry* chan)
{
    return chan ? wireless_mode(chan->channel_flags) : KH_MODE_11NG_HT20;
}

uint32_t kel_hal_get_mac_clock(kel_hal* kh)
{
    const kel_hal_chan_entry* c = kh->kh_curchan;
    if (!c)
        return KH_NO_CHANNEL_CLOCK;
    uint32_t clk = kel_hal_clock_mhz[fast_clock(kh)][ht_mode_index(c->channel_flags)];
    // The table holds the 20 MHz clock, so HT40 doubles it: on 5 GHz 40 becomes 80, or 88 when the
    // fast row gives 44.
    if (c->channel_flags & CHANNEL_HT40)
        clk *= 2;
    return clk;
}

uint32_t kel_hal_usec_to_clks(kel_hal* kh, uint32_t usec)
{
    const kel_hal_chan_entry* c = kh->kh_curchan;
    if (!c)
        return usec * KH_NO_CHANNEL_CLOCK;
    // Uses the base mode index and no HT40 doubling, so the factor can differ from
    // kel_hal_get_mac_clock. Multiplying before the division below keeps precision: 9 us on a
    // quarter-rate 11a channel is 9 * 40 / 4 = 90 clocks.
    uint32_t clks = usec * kel_hal_clock_mhz[fast_clock(kh)][mode_index(c->channel_flags)];
    if (c->channel_flags & CHANNEL_HALF)
        clks /= 2;
    else if (c->channel_flags & CHANNEL_QUARTER)
        clks /= 4;
    return clks;
}

uint32_t kel_hal_clks_to_usec(kel_hal* kh, uint32_t clks)
{
    const kel_hal_chan_entry* c = kh->kh_curchan;
    if (!c)
        return clks / KH_NO_CHANNEL_CLOCK;
    // The division drops the remainder: 100 clocks at 44 MHz give 2 us.
    return clks / kel_hal_clock_mhz[fast_clock(kh)][mode_index(c->channel_flags)];
}

uint32_t kel_hal_get_mode_timing(kel_hal* kh, const kel_channel* chan, kel_hal_mode_timing* out)
{
    uint32_t ix = mode_index(chan->channel_flags);
    // Both checks come before the first store, and the index bound also guards the six-entry
    // noise-floor table.
    if (ix > KH_MODE_INDEX_XMODE || !kh->kh_get_cca_threshold)
        return 0;
    out->clock_mhz = kel_hal_clock_mhz[fast_clock(kh)][ix];
    out->nominal_nf = kel_hal_nominal_nf[ix];
    out->cca_threshold = kh->kh_get_cca_threshold(kh);
    return 1;
}

int16_t kel_hal_get_chan_noise(kel_hal* kh, const kel_channel* chan)
{
    const kel_hal_chan_entry* e = kel_hal_checkchannel(kh, chan);
    if (!e) {
        kel_hal_debug_print(kh, KH_DBG_NF_CAL, "%s: invalid channel %u/0x%x; no mapping\n", __func__,
                            chan->channel, chan->channel_flags);
        return 0;
    }
    // Zero stands for "not measured", so it selects the nominal value below.
    if (e->raw_noise_floor)
        return e->raw_noise_floor;
    int16_t adjust = kh->kh_reserved_253 ? kh->kh_reserved_253(kh, e) : 0;
    // With an 11a nominal of -96 and a family adjustment of 2 the answer is -94.
    return (int16_t)(kel_hal_nominal_nf[mode_index(e->channel_flags)] + adjust);
}

bool kel_hal_is_public_safety_sku(kel_hal* kh)
{
    uint16_t rd = kel_hal_get_eeprom_regdomain(kh);
    if (rd == 0x12 || rd == 0x834A)  // 0x834A: country 842 with the country-code bit
        return true;
    // These two region values are not enough alone; the configured country code must be 842 as
    // well.
    return (rd == 0 || rd == 0x1FF) && kh->kh_countrycode == 842;
}

/* 4.9 GHz public-safety numbering: 0.5 MHz steps above 4940 MHz. */
static int public_safety_chan(int f) { return (f * 10 + (f % 5 == 2 ? 5 : 0) - 49400) / 5; }

int kel_hal_freq_to_ieee_chan(kel_hal* kh, uint32_t mhz, uint32_t flags)
{
    const int f = (int)mhz;
    if (flags & CHANNEL_2GHZ) {
        if (f == 2484)
            return 14;
        // 5 MHz steps from 2407: 2412 gives 1 and 2437 gives 6.
        if (f < 2484)
            return (f - 2407) / 5;
        // Above 2484 the steps are 20 MHz: 2512 gives 15 and 2532 gives 16.
        return 15 + (f - 2512) / 20;
    }
    if (flags & CHANNEL_5GHZ) {
        // Must precede the general rule below. On a public-safety SKU 4942 stands for 4942.5 MHz
        // and gives (49420 + 5 - 49400) / 5 = 5, while the general rule would give 188.
        if (f > 4940 && f < 4990 && kel_hal_is_public_safety_sku(kh))
            return public_safety_chan(f);
        // Up to 5000 MHz numbers count from 4000, so 4920 gives 184; above it they count from
        // 5000, so 5180 gives 36.
        if (f <= 5000)
            return (f - 4000) / 5;
        return (f - 5000) / 5;
    }
    // With neither band flag set, the frequency alone picks the numbering rule.
    if (f == 2484)
        return 14;
    if (f < 2484)
        return (f - 2407) / 5;
    if (f < 5000) {
        if (f > 4940 && f < 4990 && kel_hal_is_public_safety_sku(kh))
            return public_safety_chan(f);
        if (f > 4900)
            return (f - 4000) / 5;
        return 15 + (f - 2512) / 20;
    }
    return (f - 5000) / 5;
}

/* Symbols of `bits` at `bits_per_symbol`, rounded up. */
static inline uint32_t symbols(uint32_t bits, uint32_t bits_per_symbol)
{
    return (bits + bits_per_symbol - 1) / bits_per_symbol;
}

// Adds a fixed per-phy overhead to the payload time. CCK divides bits by rate; the other phys
// round up to whole symbols, because a partly filled symbol still takes its full time. For 1500
// bytes at 54000 kbit/s OFDM, 12022 bits at 216 per symbol make 56 symbols, so 56 * 4 + 36 = 260
// us.
uint16_t kel_hal_computetxtime(kel_hal* kh, const kel_hal_rate_table* rt, uint32_t len, uint16_t rix,
                               bool short_preamble)
{
    /* An unset control rate (0xFF) or a stray index must not read past the table. */
    if (rix >= rt->rate_count || rix >= KH_MAX_RATES) {
        kel_hal_debug_print(kh, KH_DBG_PHY_IO, "%s: rate ix %u outside the table (%u rates)\n", __func__, rix,
                            rt->rate_count);
        return 0;
    }
    const kel_hal_rate_entry* r = &rt->info[rix];
    const uint32_t kbps = r->rate_kbps;
    if (kbps == 0)
        return 0;

    const kel_hal_chan_entry* cur = kh->kh_curchan;
    const uint32_t data_bits = len * 8 + 22;  // service and tail bits of OFDM
    uint32_t bits_per_symbol, tx_time;

    switch (r->phy) {
    case KH_PHY_CCK: {
        uint32_t preamble = (short_preamble && r->short_preamble) ? 96 : 192;
        // 1500 bytes at 11000 kbit/s with the long preamble: 192 + 1090 + 10 = 1292 us.
        tx_time = preamble + (len * 8 * 1000) / kbps + 10;
        return (uint16_t)tx_time;
    }
    case KH_PHY_OFDM:
        // Symbols last 16 us on quarter-rate channels, 8 us on half-rate and 4 us otherwise,
        // including when there is no current channel. A 14-byte frame at 24 bits per symbol needs
        // 6 symbols, hence 240, 120 or 60 us.
        if (cur && (cur->channel_flags & CHANNEL_QUARTER)) {
            bits_per_symbol = kbps * 16 / 1000;
            // A zero here would divide by zero in symbols(); the break leads to the message after
            // the switch.
            if (!bits_per_symbol)
                break;
            tx_time = symbols(data_bits, bits_per_symbol) * 16 + 144;
        } else if (cur && (cur->channel_flags & CHANNEL_HALF)) {
            bits_per_symbol = kbps * 8 / 1000;
            if (!bits_per_symbol)
                break;
            tx_time = symbols(data_bits, bits_per_symbol) * 8 + 72;
        } else {
            bits_per_symbol = kbps * 4 / 1000;
            if (!bits_per_symbol)
                break;
            tx_time = symbols(data_bits, bits_per_symbol) * 4 + 36;
        }
        return (uint16_t)tx_time;
    case KH_PHY_TURBO:
        // Turbo carries twice the bits in the same 4 us symbol: 12000 kbit/s gives 96 bits per
        // symbol.
        bits_per_symbol = kbps * 8 / 1000;
        if (!bits_per_symbol)
            break;
        return (uint16_t)(symbols(data_bits, bits_per_symbol) * 4 + 22);
    case KH_PHY_HT:
        bits_per_symbol = kbps * 4 / 1000;
        if (!bits_per_symbol)
            break;
        return (uint16_t)(symbols(data_bits, bits_per_symbol) * 4 + 16 + (kbps >= 1000 ? 76 : 173));
    default:
        kel_hal_debug_print(kh, KH_DBG_PHY_IO, "%s: unknown phy %u (rate ix %u)\n", __func__, r->phy, rix);
        return 0;
    }

    /* Too slow for one bit per symbol: no meaningful air time. */
    kel_hal_debug_print(kh, KH_DBG_PHY_IO, "%s: rate %u kbps too low for phy %u (rate ix %u)\n", __func__, kbps,
                        r->phy, rix);
    return 0;
}

void kel_hal_setup_rate_table(kel_hal* kh, kel_hal_rate_table* rt)
{
    // Filling the map with 0xFF below is what makes entry 0 nonzero and later calls return here,
    // unless a rate with code 0 overwrites it with index 0.
    if (rt->rate_code_to_index[0] != 0)
        return;  // already set up
    memset(rt->rate_code_to_index, KH_RATE_INDEX_NONE, sizeof rt->rate_code_to_index);
    // The clamp keeps an oversized rate_count from running past info.
    const uint32_t n = rt->rate_count < KH_MAX_RATES ? rt->rate_count : KH_MAX_RATES;
    for (uint32_t i = 0; i < n; i++) {
        kel_hal_rate_entry* r = &rt->info[i];
        rt->rate_code_to_index[r->rate_code] = (uint8_t)i;
        // With short_preamble 0 this repeats the store above. If two rates share a code, the later
        // index wins.
        rt->rate_code_to_index[r->rate_code | r->short_preamble] = (uint8_t)i;
        // Air time of a 14-byte acknowledgement at the control rate. A control_rate of 0xFF is
        // caught by the range check in kel_hal_computetxtime and gives 0.
        r->lp_ack_duration = kel_hal_computetxtime(kh, rt, 14, r->control_rate, false);
        r->sp_ack_duration = kel_hal_computetxtime(kh, rt, 14, r->control_rate, true);
    }
}

uint32_t kel_hal_reverse_bits(uint32_t value, uint32_t n)
{
    uint32_t out = 0;
    for (uint32_t i = 0; i < n; i++) {
        // The lowest bit goes in first and is pushed furthest left: value 0x05 with n = 6 turns
        // 000101 into 101000, 0x28.
        out = (out << 1) | (value & 1);
        value >>= 1;
    }
    return out;
}
