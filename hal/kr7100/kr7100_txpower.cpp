// kr7100 transmit power: the per-rate power table from the image's target
// powers, the conformance test limits, the channel's regulatory maximum and
// the caller's limits, the radio's power-control table for the range the
// rates span, and the per-rate power registers.
#include "hal/kel_hal_channels.h"
#include "hal/kel_hal_reg.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_image.h"
#include "hal/kr7100/kr7100_radio.h"
#include "hal/kr7100/kr7100_state.h"

namespace {

constexpr uint32_t RATES = 16;
constexpr int32_t MAX_POWER = 63;
const int32_t tpc_scale_db[5] = {0, 3, 6, 9, 63};

kel_channel channel_of(const kel_hal_chan_entry* e)
{
    kel_channel c{};
    c.channel = e->channel;
    c.channel_flags = e->channel_flags;
    c.priv_flags = e->priv_flags;
    c.max_reg_tx_power = e->max_reg_tx_power;
    c.max_tx_power = e->max_tx_power;
    c.min_tx_power = e->min_tx_power;
    return c;
}

bool is_2ghz_ofdm(uint32_t flags) { return (flags & CHANNEL_2GHZ) && (flags & CHANNEL_OFDM); }

/* Edge limit of the CTLs matching ctl: a world CTL (high nibble 0xF) takes
   the smallest over every CTL of its band kind, a specific one the first. */
int32_t ctl_limit(const kel_hal_legacy_eeprom& ee, uint16_t freq, uint32_t ctl)
{
    int32_t e = MAX_POWER;
    const uint32_t n = ee.ctl_count < 16 ? ee.ctl_count : 16;
    const bool world = (ctl & 0xF0) == 0xF0;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t c = ee.ctl_codes[i];
        if (c == 0)
            continue;
        if (c != ctl && !(world && (c & 0xF) == (ctl & 0xF)))
            continue;
        uint16_t chans[KH_LEGACY_CTL_EDGES];
        int16_t powers[KH_LEGACY_CTL_EDGES];
        uint16_t flags[KH_LEGACY_CTL_EDGES];
        for (uint32_t j = 0; j < KH_LEGACY_CTL_EDGES; j++) {
            chans[j] = ee.ctl_edges[i][j].channel;
            powers[j] = (int16_t)ee.ctl_edges[i][j].power;
            flags[j] = ee.ctl_edges[i][j].flag;
        }
        const int32_t v = kr7100CtlEdgePower(freq, chans, powers, flags);
        if (world) {
            e = v < e ? v : e;
        } else {
            e = v;
            break;
        }
    }
    return e;
}

int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }

/* A rate group's power: the lowest-rate target less the TPC reduction, the
   caller's limit, then the floor (the power before it is kept for the report). */
int32_t limited(int32_t p, int32_t target, int32_t tpc, int32_t limit, int32_t floor, int32_t* low_power,
                bool* floored)
{
    p = min32(p, target) - 2 * tpc;
    if (p < 0)
        p = 0;
    p = min32(p, limit);
    if (p < floor) {
        *low_power = p;
        *floored = true;
        p = floor;
    }
    return p;
}

}  // namespace

void kr7100TargetPowerForChannel(kel_hal*, const kel_hal_chan_entry* e, const kel_hal_legacy_target_list& list,
                                 int16_t* out)
{
    const uint32_t n = list.count < KH_LEGACY_TARGETS_A ? list.count : KH_LEGACY_TARGETS_A;
    for (uint32_t i = 0; i < 4; i++)
        out[i] = 0;
    if (n == 0)
        return;
    uint16_t freqs[KH_LEGACY_TARGETS_A];
    for (uint32_t i = 0; i < n; i++)
        freqs[i] = (uint16_t)list.entry[i].channel;
    uint16_t lo, hi;
    kr7100BracketFrequency(e->channel, freqs, n, &lo, &hi);
    uint32_t ilo = 0, ihi = 0;
    for (uint32_t i = 0; i < n; i++)
        if (freqs[i] == lo)
            ilo = i;
    for (uint32_t i = n; i-- > 0;)
        if (freqs[i] == hi)
            ihi = i;
    for (uint32_t i = 0; i < 4; i++)
        out[i] = kr7100InterpolatePercent(e->channel, lo, hi, list.entry[ilo].power[i], list.entry[ihi].power[i]);
}

int32_t kr7100CtlEdgePower(uint16_t freq, const uint16_t* chans, const int16_t* powers, const uint16_t* flags)
{
    uint32_t n = 0;
    while (n < KH_LEGACY_CTL_EDGES && chans[n] != 0)
        n++;
    if (n == 0)
        return MAX_POWER;
    uint16_t lo, hi;
    kr7100BracketFrequency(freq, chans, n, &lo, &hi);
    uint32_t at = 0;
    for (uint32_t i = 0; i < n; i++)
        if (chans[i] == lo) {
            at = i;
            break;
        }
    if ((lo == hi && lo == freq) || flags[at])
        return powers[at];
    return MAX_POWER;
}

void kr7100CorrectCckPower(kel_hal* kh, int32_t delta)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    uint16_t* rate = k->kh_ratePowerTable;
    uint16_t* table = k->kh_powerTable;
    const int32_t gain_delta = kr7100Ee::cckOfdmGainDelta(k->kh_eeImage);
    static const uint32_t ofdm[] = {0, 1, 2, 3, 4, 5, 6, 7, 15};
    uint16_t out[RATES];
    for (uint32_t i = 8; i <= 14; i++) {
        int32_t n = rate[i] - gain_delta;
        if (n < 0)
            n = 0;
        uint32_t moves = 0;
        for (bool again = true; again;) {
            again = false;
            for (uint32_t j : ofdm) {
                if (n < 0)
                    n = 0;
                if (n != rate[j])
                    continue;
                if (rate[j] == 0)
                    n++;
                else if (moves <= 50)
                    n--;
                else
                    n++;
                moves++;
                again = true;
                break;
            }
            if (moves > 200)
                break;
        }
        if (n > MAX_POWER)
            n = MAX_POWER;
        int32_t src = rate[i] - delta;
        if (src < 0)
            src = 0;
        if (src > MAX_POWER)
            src = MAX_POWER;
        table[n] = table[src];
        out[i] = (uint16_t)n;
    }
    for (uint32_t i = 8; i <= 14; i++)
        rate[i] = out[i];
}

bool kr7100SetRateTable(kel_hal* kh, const kel_hal_chan_entry* e, int32_t tpc, int32_t limit, int16_t* lowest,
                        int16_t* highest)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    const kel_hal_legacy_eeprom& ee = k->kh_eeImage;
    uint16_t* rate = k->kh_ratePowerTable;
    const int32_t twice_max_rd = 2 * e->max_reg_tx_power;
    int32_t lo = MAX_POWER, hi = -MAX_POWER;
    int32_t low_power = MAX_POWER;
    bool floored = false;
    const kel_channel c = channel_of(e);
    const uint32_t ctl = kel_hal_get_ctl(kh, &c);
    const int32_t e_ofdm = ctl_limit(ee, e->channel, ctl);
    const int32_t e_cck = is_2ghz_ofdm(e->channel_flags) ? ctl_limit(ee, e->channel, (ctl & 0xF0) | 1) : e_ofdm;
    const uint32_t band = (e->channel_flags & CHANNEL_2GHZ) ? 1 : 0;
    const int32_t reduction = kel_hal_get_antenna_reduction(kh, &c, (uint8_t)kr7100Ee::antennaGainMax(ee, band));
    const int32_t floor = 2 * k->kh_txPowerFloor;

    if (e->channel_flags & CHANNEL_OFDM) {
        int16_t t[4];
        kr7100TargetPowerForChannel(kh, e, ee.target_power[band ? 2 : 0], t);
        int32_t p = min32(e_ofdm, twice_max_rd - reduction);
        if (e->channel_flags & CHANNEL_TURBO) {
            if (ee.version >= 0x3001)
                p = min32(p, kr7100Ee::turboMaxPower(ee, 0));
            if (band && ee.version >= 0x4000)
                p = min32(p, kr7100Ee::turboMaxPower(ee, 1));
        }
        p = limited(p, t[3], tpc, limit, floor, &low_power, &floored);
        for (uint32_t i = 0; i <= 4; i++)
            rate[i] = (uint16_t)p;
        rate[5] = (uint16_t)min32(p, t[2]);
        rate[6] = (uint16_t)min32(p, t[1]);
        rate[7] = (uint16_t)min32(p, t[0]);
        rate[15] = ee.version >= 0x4000 ? (uint16_t)min32(p, kr7100Ee::xrMaxPower(ee, band)) : rate[0];
        lo = rate[7];
        hi = rate[0];
        k->kh_highestRatePower = (uint32_t)hi;
        kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s: MaxRD: %d TurboMax: %d MaxCTL: %d TPC_Reduction %d\n",
                            __func__, twice_max_rd, kr7100Ee::turboMaxPower(ee, 0), e_ofdm, 2 * tpc);
    }
    if ((e->channel_flags & CHANNEL_CCK) || is_2ghz_ofdm(e->channel_flags)) {
        int16_t t[4];
        kr7100TargetPowerForChannel(kh, e, ee.target_power[1], t);
        int32_t p = min32(e_cck, twice_max_rd - reduction);
        p = limited(p, t[3], tpc, limit, floor, &low_power, &floored);
        rate[8] = (uint16_t)min32(p, t[3]);
        rate[9] = rate[10] = (uint16_t)min32(p, t[2]);
        rate[11] = rate[12] = (uint16_t)min32(p, t[1]);
        rate[13] = rate[14] = (uint16_t)min32(p, t[0]);
        lo = min32(lo, rate[13]);
        hi = hi > rate[9] ? hi : rate[9];
    }
    k->kh_reportedPowerLevel = (uint32_t)(floored ? low_power : hi);
    kh->kh_max_power_level = (uint16_t)k->kh_reportedPowerLevel;
    *lowest = (int16_t)lo;
    *highest = (int16_t)hi;
    return true;
}

bool kr7100SetTransmitPower(kel_hal* kh, kel_hal_chan_entry* e, uint16_t* xpd_gains, int32_t power_limit, uint32_t,
                            int32_t tpc)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    uint16_t* rate = k->kh_ratePowerTable;
    if (k->kh_powerTable)
        for (uint32_t i = 0; i < k->kh_powerTableSize / sizeof(uint16_t); i++)
            k->kh_powerTable[i] = 0;
    for (uint32_t i = 0; i < RATES; i++)
        rate[i] = 0;

    int32_t limit = min32(power_limit, kh->kh_power_limit);
    if (limit < 1)
        limit = 1;
    if (limit >= MAX_POWER) {
        const uint32_t scale = kh->kh_tp_scale < 5 ? kh->kh_tp_scale : 4;
        tpc = tpc > tpc_scale_db[scale] ? tpc : tpc_scale_db[scale];
    }
    int16_t lowest, highest;
    kr7100SetRateTable(kh, e, tpc, limit, &lowest, &highest);
    if (!k->kh_rfBackend.setPowerTable ||
        !k->kh_rfBackend.setPowerTable(kh, &lowest, &highest, e, xpd_gains)) {
        kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s: unable to set power table\n", __func__);
        return false;
    }
    const uint32_t mac = kh->kh_mac_version;
    if (mac != 7 && mac != 9 && mac != 10 && mac != 11)
        rate[15] = (uint16_t)(rate[15] + 4);
    for (uint32_t i = 0; i < RATES; i++) {
        /* A rate below the radio's table minimum takes the table's first
           entry, not the clamp's full power. */
        int32_t v = (int32_t)rate[i] + k->kh_powerOffset;
        if (v < 0)
            v = 0;
        rate[i] = (uint16_t)(v > MAX_POWER ? MAX_POWER : v);
    }

    const kel_hal_legacy_eeprom& ee = k->kh_eeImage;
    if (kr7100Ee::powerMapType(ee) < KR7100_POWER_MAP_PDADC) {
        if (kh->kh_phy_rev < 0x42 && is_2ghz_ofdm(e->channel_flags)) {
            const int32_t d = kr7100Ee::cckOfdmDelta(ee), f = kr7100Ee::ch14FilterDelta(ee);
            const int32_t s = e->channel == 2484 ? ((d - f) * 2) / 10 : (d * 2) / 10;
            kr7100CorrectCckPower(kh, s);
        }
        const uint16_t* t = k->kh_powerTable;
        for (uint32_t i = 0; i < 32; i++) {
            const uint32_t lo = ((uint32_t)t[2 * i] << 8 | 0xFF) & 0xFFFF;
            const uint32_t hi = ((uint32_t)t[2 * i + 1] << 8 | 0xFF) & 0xFFFF;
            KH_REG_WRITE(kh, 0xA180 + 4 * i, hi << 16 | lo);
        }
    }
    const uint32_t x = kh->kh_power_limit_extra;
    auto f6 = [](uint32_t v) { return v & 0x3F; };
    KH_REG_WRITE(kh, 0x9934, f6(rate[3] + x) << 24 | f6(rate[2] + x) << 16 | f6(rate[1] + x) << 8 | f6(rate[0] + x));
    KH_REG_WRITE(kh, 0x9938, f6(rate[7]) << 24 | f6(rate[6]) << 16 | f6(rate[5]) << 8 | f6(rate[4]));
    KH_REG_WRITE(kh, 0xA234, f6(rate[10] + x) << 24 | f6(rate[9] + x) << 16 | f6(rate[15] + x) << 8 | f6(rate[8] + x));
    KH_REG_WRITE(kh, 0xA238,
                 f6(rate[14] + x) << 24 | f6(rate[13] + x) << 16 | f6(rate[12] + x) << 8 | f6(rate[11] + x));
    KH_REG_WRITE(kh, 0x993C, 0x40);
    return true;
}

bool kr7100SetTxPowerLimit(kel_hal* kh, uint32_t limit, uint16_t extra, uint32_t tpc)
{
    kel_hal_chan_entry* e = kh->kh_curchan;
    /* Nothing to compute before the first reset has chosen a channel. */
    if (!e)
        return false;
    kh->kh_power_limit = (int16_t)(limit < (uint32_t)MAX_POWER ? limit : (uint32_t)MAX_POWER);
    kh->kh_power_limit_extra = extra;
    const uint32_t mac = kh->kh_mac_version;
    const bool cck_as_ofdm = (mac == 14 || mac == 15) && (e->channel_flags & CHANNEL_CCK);
    const uint32_t saved = e->channel_flags;
    if (cck_as_ofdm)
        e->channel_flags = (saved & ~CHANNEL_CCK) | CHANNEL_OFDM;
    uint16_t xpd[2] = {0, 0};
    const bool ok = kr7100SetTransmitPower(kh, e, xpd, kh->kh_power_limit, 0, (int32_t)tpc);
    e->channel_flags = saved;
    return ok;
}
