// Receive antenna diversity. LNA combining (chips with capability 105)
// picks the main and alternate LNA configurations the chip's fast
// diversity compares, from running RSSI averages and receive counts, and
// probes the others from time to time; receive path only, no lock. Slow
// antenna diversity walks the antenna configurations when the BSS's
// beacons grow weak and settles on the one whose RSSI stands out most;
// under its own lock (receive path, vap up/down/listen, off-channel
// suspend and resume).
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_records.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_features.h"

namespace {

// kel_ant_comb_update adds up RSSI and receive counts frame by frame; when enough have come it
// averages them, lets decide() name the next pair, programs the chip and starts counting afresh.
// Scan and probe are step machines: an evaluation sets one pair, the next reads how it did, and
// the flags in kel_ant_comb carry the position between them. Slow diversity is fed by
// kel_slow_ant_div, which swings between an idle state and a scan that settle() concludes. It
// needs init once and then start, as beacons are ignored until running is set.
constexpr uint16_t kEvalStart = 95;
constexpr uint16_t kEvalProbe = 100;
constexpr uint16_t kEvalFrames = 512;
constexpr uint16_t kEarlyFrames = 256;
constexpr uint32_t kEarlyMs = 50;
constexpr uint16_t kProbeMinFrames = 51;
constexpr uint8_t kFcBeacon = 0x80;
constexpr int8_t kNoRssi = -128;
constexpr uint32_t kTextSize = 128;
// Both marks lie above 0xFF, so they cannot be mistaken for a bias value, which is stored in eight
// bits; this is also why the group entries are 32 bits wide.
constexpr uint32_t kBiasA = 0x100;   // table marks, resolved per evaluation
constexpr uint32_t kBiasB = 0x200;

/* ---- LNA combining ------------------------------------------------------------------------------------ */

struct BiasRow {
    uint8_t main, alt;
    uint32_t group[4];   // groups 1, 2, 3, then the others
};

// Holds all twelve pairs of two different configurations from 0 to 3, so only a pair of equal ones
// finds no row.
const BiasRow kBias[] = {
    {0, 1, {1, 1, 1, 0x3B}},          {0, 2, {1, 1, 0x39, 0x3D}},       {0, 3, {1, 1, 1, 1}},
    {1, 0, {kBiasA, kBiasB, 2, 7}},   {1, 2, {1, 1, 0x3F, 2}},          {1, 3, {kBiasA, kBiasB, 2, 7}},
    {2, 0, {kBiasA, kBiasB, 3, 6}},   {2, 1, {1, 1, 3, 0}},             {2, 3, {kBiasA, kBiasB, 3, 6}},
    {3, 0, {1, 1, 1, 1}},             {3, 1, {1, 1, 6, 0x3B}},          {3, 2, {1, 1, 1, 0x3D}},
};

bool single_lna(uint8_t conf) { return conf == 1 || conf == 2; }

// Any main other than 1 gives 1, so the result is always a single configuration different from the
// main.
uint8_t other_single(uint8_t main) { return main == 1 ? 2 : 1; }

// The probe plan (probe main, first and second alternate) for the current
// pair: the alternate becomes the probe's main, the two others are probed.
bool probe_plan(uint8_t cm, uint8_t ca, uint8_t plan[3])
{
    // A row is the current main, the current alternate, then the plan. With 1 and 0 in use, 0
    // becomes the probe's main and is tried against 3, then 2. Pairs with main 0 or 3 have no row
    // and leave plan untouched.
    static const uint8_t kPlans[][5] = {
        {1, 0, 0, 3, 2}, {1, 2, 2, 0, 3}, {1, 3, 3, 0, 2}, {2, 0, 0, 3, 1}, {2, 1, 1, 0, 3}, {2, 3, 3, 0, 1},
    };
    for (const uint8_t* p : kPlans) {
        if (p[0] == cm && p[1] == ca) {
            std::memcpy(plan, p + 2, 3);
            return true;
        }
    }
    return false;
}

bool probe_ok(const kel_ant_comb* comb, int32_t alt_ratio, int32_t ratio_low, int32_t main_avg, int32_t alt_avg)
{
    // a is the lead that passes by itself, b the shortfall forgiven when the alternate also
    // receives enough. With probe main 1 at an average of 30, an alternate at 33 passes outright,
    // and one at 29 to 32 only if its share and the RSSI floor are met.
    int32_t a = 0, b = 4;
    if (comb->probe_main_conf == 2)
        a = 2, b = 4;
    else if (comb->probe_main_conf == 1)
        a = 2, b = 2;
    // A step cut short with fewer than 51 frames fails whatever its averages say.
    return comb->pkt_count >= kProbeMinFrames &&
           (alt_avg > main_avg + a ||
            (alt_ratio >= ratio_low && alt_avg >= comb->low_rssi_thresh && alt_avg > main_avg - b));
}

// Steps 9's decision: the new (main, alternate).
void decide(kel_ant_comb* comb, const kel_ant_comb_config& conf, int32_t alt_ratio, int32_t ratio_thresh,
            int32_t ratio_low, int32_t main_avg, int32_t alt_avg, uint8_t* main, uint8_t* alt)
{
    // Starts from the current pair, so a branch that sets nothing leaves the antennas as they are.
    const uint8_t cm = conf.main_lna_conf, ca = conf.alt_lna_conf;
    *main = cm;
    *alt = ca;
    // Pairs a single main with the other single configuration; a main of 0 or 3 leaves the pair
    // unchanged.
    auto singles = [&] {
        if (cm == 1)
            *main = 1, *alt = 2;
        else if (cm == 2)
            *main = 2, *alt = 1;
    };
    if (kel_ant_comb_alt_check(conf.conf_group, alt_ratio, ratio_thresh, cm, ca, alt_avg, main_avg,
                               comb->low_rssi_thresh) &&
        !comb->scan_on) {
        // The alternate has proved itself: a single one becomes the main with the other single
        // beside it, so main 1 and alternate 2 turn into 2 and 1. With alternate 0 or 3 the pair
        // stays.
        if (ca == 1)
            *main = 1, *alt = 2;
        else if (ca == 2)
            *main = 2, *alt = 1;
        return;
    }
    // An alternate of 0 or 3 that failed the check, with no scan running, is given up for the two
    // singles.
    if (!(ca == 1 || ca == 2 || comb->scan_on == 1)) {
        singles();
        return;
    }
    // Outside a scan, an alternate too far below the main is not worth scanning for. With a margin
    // of -9 and a main average of 40, anything under 31 leaves the pair alone.
    if (alt_avg < main_avg + conf.rssi_margin && comb->scan_on != 1)
        return;
    if (!comb->scan_pending) {
        // The scan spends one evaluation on each pair. From main 1 and alternate 2 it stores both
        // averages and sets 1 and 3, then stores 3 and sets 1 and 0, then stores 0 and decides
        // from all four values.
        switch (ca) {
        case 0:
            comb->rssi_conf0 = (int8_t)alt_avg;
            comb->scan_on = 0;
            // With a margin of -1, configuration 1 wins a tie (20 - 1 < 20) and loses when 2 is
            // one higher; with a margin of 3 it must lead by more than 3.
            if (comb->rssi_conf2 + conf.lna_margin < comb->rssi_conf1) {
                *main = 1;
                // Configuration 3 has to beat both others outright; between 2 and 0, a tie goes to
                // 2.
                if (comb->rssi_conf2 < comb->rssi_conf3 && comb->rssi_conf0 < comb->rssi_conf3)
                    *alt = 3;
                else
                    *alt = comb->rssi_conf2 < comb->rssi_conf0 ? 0 : 2;
            } else {
                *main = 2;
                if (comb->rssi_conf1 < comb->rssi_conf3 && comb->rssi_conf0 < comb->rssi_conf3)
                    *alt = 3;
                else
                    *alt = comb->rssi_conf2 < comb->rssi_conf0 ? 0 : 1;
            }
            break;
        case 1:
            comb->rssi_conf1 = (int8_t)alt_avg;
            comb->rssi_conf2 = (int8_t)main_avg;
            comb->scan_on = 1;
            *main = 2, *alt = 3;
            break;
        case 2:
            comb->rssi_conf2 = (int8_t)alt_avg;
            comb->rssi_conf1 = (int8_t)main_avg;
            comb->scan_on = 1;
            *main = 1, *alt = 3;
            break;
        default:
            comb->rssi_conf3 = (int8_t)alt_avg;
            comb->scan_on = 1;
            *alt = 0;
            break;
        }
        return;
    }
    if (comb->alt_good == 1) {
        // A probe takes three evaluations: step 0 sets the first pair, step 1 reads it and sets
        // the second, step 2 reads that and makes the final choice.
        const uint8_t step = comb->probe_step++;
        if (step == 0) {
            *main = comb->probe_main_conf, *alt = comb->probe1_conf;
        } else if (step == 1) {
            *main = comb->probe_main_conf, *alt = comb->probe2_conf;
            comb->probe_main_rssi = (int8_t)main_avg;
            comb->probe1_rssi = (int8_t)alt_avg;
            // The averages belong to the pair set one step earlier, so the first alternate is
            // judged here, while the second is being put in force.
            comb->probe1_ok = probe_ok(comb, alt_ratio, ratio_low, main_avg, alt_avg);
        } else if (step == 2) {
            // Clearing all three flags ends the probe, and the next evaluation takes the ordinary
            // path above.
            comb->alt_good = comb->scan_pending = comb->scan_on = 0;
            comb->probe_main_rssi = (int8_t)main_avg;
            comb->probe2_rssi = (int8_t)alt_avg;
            // Refreshes the stored value of a single configuration that was just measured, because
            // the choice of the main below compares 1 with 2.
            if (comb->probe2_conf == 3) {
                if (comb->probe_main_conf == 1)
                    comb->rssi_conf1 = (int8_t)main_avg;
                else if (comb->probe_main_conf == 2)
                    comb->rssi_conf2 = (int8_t)main_avg;
            } else if (comb->probe2_conf == 1) {
                comb->rssi_conf1 = (int8_t)alt_avg;
            } else if (comb->probe2_conf == 2) {
                comb->rssi_conf2 = (int8_t)alt_avg;
            }
            *main = comb->rssi_conf2 + conf.lna_margin < comb->rssi_conf1 ? 1 : 2;
            comb->probe2_ok = probe_ok(comb, alt_ratio, ratio_low, main_avg, alt_avg);
            // If both alternates passed, the stronger wins and a tie goes to the second; if
            // neither did, the probe's own main is taken. A single configuration is then replaced
            // by the one that is not the main, so that main and alternate never coincide.
            uint8_t a;
            if (comb->probe1_ok && comb->probe2_ok)
                a = comb->probe2_rssi < comb->probe1_rssi ? comb->probe1_conf : comb->probe2_conf;
            else if (comb->probe1_ok)
                a = comb->probe1_conf;
            else if (comb->probe2_ok)
                a = comb->probe2_conf;
            else
                a = comb->probe_main_conf;
            *alt = single_lna(a) ? other_single(*main) : a;
        }
        return;
    }
    // Reached when a probe was due but the alternate received too small a share. scan_on stays
    // set, so the next evaluation begins the pair-by-pair scan.
    comb->scan_pending = 0;
    singles();
}

/* ---- slow antenna diversity ------------------------------------------------------------------------------- */

void text(kel_dev* sc, const char* format, ...) __attribute__((format(printf, 2, 3)));
void text(kel_dev* sc, const char* format, ...)
{
    // Without a hook nothing is formatted; with one, text beyond 127 characters is cut off.
    const kel_pktlog_hooks* hooks = kel_pktlog_hook_table;
    if (!hooks || !hooks->pktlog_log_text)
        return;
    char t[kTextSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(t, sizeof t, format, args);
    va_end(args);
    hooks->pktlog_log_text(sc, t, 0);
}

bool select_cfg(kel_slow_antdiv* d, uint8_t cfg)
{
    kel_hal* kh = d->sc->sc_hal;
    // The hal reports success as 0. Code that switches updates cur_antcfg only on true, so that it
    // keeps naming the configuration in force.
    return kh->kh_select_ant_config(kh, cfg) == 0;
}

uint8_t next_cfg(const kel_slow_antdiv* d, uint8_t c)
{
    const uint8_t n = (uint8_t)(c + 1);
    // Wraps at the configured count: with two configurations, 0 gives 1 and 1 gives 0.
    return n >= d->antdiv_num_antcfg ? 0 : n;
}

// Every configuration heard: the chain whose values spread most names the best.
void settle(kel_slow_antdiv* d)
{
    uint16_t best_spread = 0;
    uint8_t best = d->cur_antcfg;
    bool any = false;
    for (uint32_t chain = 0; chain < 3; chain++) {
        uint8_t idx = 0;
        uint16_t spread = 0;
        kel_ant_peak_index(d->cfg_rssi[chain], d->antdiv_num_antcfg, &idx, &spread);
        text(d->sc, "SlowAntDiv: best cfg (chain%d) = %d (cfg0:%d, cfg1:%d, sdev:%d)\n", (int)chain, (int)idx,
             (int)d->cfg_rssi[chain][0], (int)d->cfg_rssi[chain][1], (int)spread);
        // any lets the first chain count even with a spread of 0; a later chain needs a strictly
        // larger one. Spreads of 4, 9 and 9 take the index found on chain 1.
        if (!any || spread > best_spread) {
            any = true;
            best_spread = spread;
            best = idx;
        }
    }
    // If the best is already in force, or the switch fails, cur_antcfg stays as it is; the caller
    // goes idle in each case.
    if (best != d->cur_antcfg && select_cfg(d, best)) {
        d->best_antcfg = d->cur_antcfg = best;
        text(d->sc, "SlowAntDiv: select best cfg = %d\n", (int)best);
    }
}

}  // namespace

/* ---- LNA combining ------------------------------------------------------------------------------------------ */

void kel_ant_comb_init(kel_ant_comb* comb, kel_dev* sc)
{
    std::memset(comb, 0, sizeof *comb);
    comb->sc = sc;
    // Starts close to the probe count, so the first probe falls on the fifth evaluation (96, 97,
    // 98, 99, 100) and later ones on every hundredth.
    comb->eval_count = kEvalStart;
    comb->low_rssi_thresh = (int32_t)sc->sc_config.ant_div_low_rssi;
    comb->bias_override = sc->sc_config.ant_div_fast_bias;
}

uint32_t kel_ant_comb_alt_check(uint8_t group, int32_t alt_ratio, int32_t ratio_thresh, uint8_t cm, uint8_t ca,
                                int32_t alt_avg, int32_t main_avg, int32_t low_rssi_thresh)
{
    int32_t below12, above21;
    // below12 is how far alternate 2 may lie under main 1; above21 is the lead alternate 1 needs
    // over main 2, a negative one allowing a shortfall. With a main average of 30, groups 1 and 2
    // accept 25 and 28, group 3 accepts 27 and 33. Other groups go by the receive share alone.
    if (group == 1 || group == 2)
        below12 = 5, above21 = -2;
    else if (group == 3)
        below12 = 3, above21 = 3;
    else
        return alt_ratio > 30 ? 1 : 0;
    const bool good = (cm == 1 && ca == 2 && alt_avg >= main_avg - below12) ||
                      (cm == 2 && ca == 1 && alt_avg >= main_avg + above21) || alt_ratio > ratio_thresh;
    // A good share or comparison is not enough: an average under the threshold, or not above 3,
    // still fails.
    return good && alt_avg >= low_rssi_thresh && alt_avg > 3 ? 1 : 0;
}

void kel_ant_comb_set_margins(kel_ant_comb_config* conf)
{
    if (conf->conf_group == 1 || conf->conf_group == 2)
        conf->rssi_margin = -9, conf->lna_margin = -1;
    else if (conf->conf_group == 3)
        conf->rssi_margin = -9, conf->lna_margin = 3;
    else
        conf->rssi_margin = -3, conf->lna_margin = -1;
    // Outside group 3 no shortfall is allowed: decide() then starts a scan only if the alternate's
    // average at least equals the main's.
    if (conf->conf_group != 3)
        conf->rssi_margin = 0;
}

void kel_ant_comb_set_bias(kel_ant_comb* comb, int32_t alt_ratio, int32_t ratio_thresh, uint8_t group,
                           kel_ant_comb_config* conf)
{
    // Groups 1 to 3 use columns 0 to 2; every other group shares column 3.
    const uint32_t col = group >= 1 && group <= 3 ? group - 1u : 3u;
    for (const BiasRow& row : kBias) {
        if (row.main != conf->main_lna_conf || row.alt != conf->alt_lna_conf)
            continue;
        uint32_t bias = row.group[col];
        // For the marks the alternate's receive share decides too. For main 1 and alternate 0 in
        // group 1, a share of 40 outside a scan gives 0x3F, and a share of 20 gives 1.
        if (bias == kBiasA)
            bias = !comb->scan_on && alt_ratio > 30 ? 0x3F : 1;
        else if (bias == kBiasB)
            bias = !comb->scan_on && alt_ratio > ratio_thresh ? 1 : 2;
        conf->fast_div_bias = (uint8_t)bias;
        if (col < 3)
            conf->main_flag = conf->alt_flag = 0;
        break;
    }
    // Applied last, so in these two groups a nonzero override wins over the table, whether or not
    // the pair had a row.
    if ((group == 2 || group == 3) && comb->bias_override)
        conf->fast_div_bias = comb->bias_override;
}

void kel_ant_comb_update(kel_ant_comb* comb, const kel_rx_status* rs)
{
    kel_dev* sc = comb->sc;
    const int32_t main = rs->rs_rssi_ctl[0], alt = rs->rs_rssi_ctl[1];
    // This entry is not used as an RSSI but as two two-bit codes. 0x14 holds 1 and 1 and counts
    // for the main; 0x18 holds 1 and 2 and counts for the alternate.
    const uint8_t codes = (uint8_t)rs->rs_rssi_ctl[2];
    const uint8_t c1 = (codes >> 4) & 3, c2 = (codes >> 2) & 3;
    // Judged by this frame's alternate RSSI and not by the average, so the frame that triggers an
    // evaluation also picks its thresholds.
    const bool low = alt < comb->low_rssi_thresh;
    const int32_t ratio_thresh = low ? 50 : 30, ratio_low = low ? 50 : 20;
    // A frame without a positive reading on both sides stays out of the sums, yet it can still
    // trigger an evaluation by time.
    if (main > 0 && alt > 0) {
        comb->pkt_count++;
        comb->main_rssi_sum += main;
        comb->alt_rssi_sum += alt;
        if (c1 == c2)
            comb->main_count++;
        else
            comb->alt_count++;
    }
    const uint32_t pkts = comb->pkt_count;
    // A whole percentage, rounded down: 180 of 512 frames give 35.
    const int32_t alt_ratio = pkts ? (int32_t)(comb->alt_count * 100 / pkts) : 0;
    const uint32_t now = (uint32_t)os_get_timestamp_ms();
    bool forced = false;
    if (comb->scan_on && comb->alt_good) {
        // Probe steps need not wait for the full 512 frames: 50 ms, or a poor share at frame 256,
        // ends one early. The unsigned difference stays right when the millisecond counter wraps.
        if (now - comb->last_switch_ms > kEarlyMs)
            forced = true;
        else if (pkts == kEarlyFrames && alt_ratio < ratio_thresh)
            forced = true;
    }
    // A regular evaluation also waits for the last frame of an aggregate, so that the pair is not
    // changed in the middle of one; a forced evaluation does not wait.
    if (!forced && (pkts < kEvalFrames || rs->rs_more_aggr))
        return;
    // An evaluation forced by time may find no counted frame; the averages are then 0 instead of a
    // division by zero.
    const int32_t main_avg = pkts ? comb->main_rssi_sum / (int32_t)pkts : 0;
    const int32_t alt_avg = pkts ? comb->alt_rssi_sum / (int32_t)pkts : 0;

    kel_hal* kh = sc->sc_hal;
    kel_ant_comb_config conf;
    std::memset(&conf, 0, sizeof conf);
    kh->kh_ant_div_comb_get_config(kh, &conf);
    // The margins depend on conf_group, so the chip's configuration has to be read first.
    kel_ant_comb_set_margins(&conf);
    const uint8_t cm = conf.main_lna_conf, ca = conf.alt_lna_conf;

    if (++comb->eval_count == kEvalProbe) {
        if (alt_ratio > ratio_thresh) {
            comb->alt_good = 1;
            // decide() runs later in this same evaluation and sets the first probe pair from step
            // 0.
            comb->probe_step = 0;
            if (cm == 1)
                comb->rssi_conf1 = (int8_t)main_avg;
            else if (cm == 2)
                comb->rssi_conf2 = (int8_t)main_avg;
            uint8_t plan[3];
            if (probe_plan(cm, ca, plan)) {
                comb->probe_main_conf = plan[0];
                comb->probe1_conf = plan[1];
                comb->probe2_conf = plan[2];
            }
        } else {
            comb->alt_good = 0;
        }
        comb->eval_count = 0;
        // Set whether or not the alternate did well; it keeps decide() from taking its shortcut
        // for a good alternate in this evaluation.
        comb->scan_on = 1;
        comb->scan_pending = 1;
    }

    uint8_t next_main, next_alt;
    decide(comb, conf, alt_ratio, ratio_thresh, ratio_low, main_avg, alt_avg, &next_main, &next_alt);
    conf.main_lna_conf = next_main;
    conf.alt_lna_conf = next_alt;
    // Looks up its row by the pair in conf, so the new main and alternate must already be stored
    // there.
    kel_ant_comb_set_bias(comb, alt_ratio, ratio_thresh, conf.conf_group, &conf);
    conf.div_off = 0;
    conf.rx_switch = 15;
    conf.tx_switch = 15;
    kh->kh_ant_div_comb_set_config(kh, &conf);

    comb->last_switch_ms = now;
    kel_debug_print(sc, sc->sc_config.ant_div_dbg, "ANT_DIV_COMB next_main=%d \n", (int)next_main);
    // Everything counted so far belongs to the old pair; without the reset the next averages would
    // mix two pairs.
    comb->pkt_count = 0;
    comb->main_rssi_sum = comb->alt_rssi_sum = 0;
    comb->main_count = comb->alt_count = 0;
}

/* ---- slow antenna diversity --------------------------------------------------------------------------------- */

void kel_slow_ant_div_init(kel_slow_antdiv* d, kel_dev* sc, int8_t threshold, uint32_t min_dwell_ms,
                           uint32_t settle_ms)
{
    kdl_os_spin_lock_init(&d->lock);
    d->sc = sc;
    d->rssi_trig = threshold;
    // Kept in microseconds because both times are compared with differences of the TSF, which
    // counts microseconds.
    d->min_dwell_us = min_dwell_ms * 1000;
    d->settle_us = settle_ms * 1000;
    uint32_t def = 0;
    if (!kel_hal_get_config_param(sc->sc_hal, KH_CONFIG_DEFAULT_ANTENNA, &def))
        def = 0;
    // It indexes two-configuration arrays: anything above 1 is configuration 0.
    d->def_antcfg = def > 1 ? 0 : (uint8_t)def;
    kel_debug_print(sc, sc->sc_config.ant_div_dbg,
                    "%s:slowAntDivEnabled, DefaultAntenna=%d, AntDivMinDwellTime=%d ms, AntDivSettleTime=%d ms\n",
                    __func__, (int)d->def_antcfg, (int)min_dwell_ms, (int)settle_ms);
}

void kel_slow_ant_div_start(kel_slow_antdiv* d, uint8_t count, const uint8_t* bssid)
{
    kdl_os_spin_lock(&d->lock);
    // The per-configuration arrays hold two entries, so a larger count is cut to 2.
    d->antdiv_num_antcfg = count > 1 ? 2 : count;
    d->antdiv_state = KEL_ANTDIV_IDLE;
    d->cur_antcfg = d->best_antcfg = 0;
    // With 0 here, a weak beacon can start a scan as soon as the TSF itself exceeds the dwell
    // time.
    d->last_switch_tsf = 0;
    d->suspended = 0;
    std::memcpy(d->bssid, bssid, 6);
    d->running = 1;
    os_spin_unlock(&d->lock);
}

void kel_slow_ant_div_stop(kel_slow_antdiv* d)
{
    kdl_os_spin_lock(&d->lock);
    d->suspended = 0;
    // The antenna stays on the configuration in force; only the handling of beacons ends.
    d->running = 0;
    os_spin_unlock(&d->lock);
}

void kel_slow_ant_div(kel_slow_antdiv* d, const uint8_t* hdr, const kel_rx_status* rs)
{
    kdl_os_spin_lock(&d->lock);
    // The whole first byte must be 0x80, a beacon. The BSSID is the header's third address, at
    // offset 16, so a beacon's header must be readable for 22 bytes.
    if (!d->running || d->suspended || hdr[0] != kFcBeacon || std::memcmp(hdr + 16, d->bssid, 6) != 0) {
        os_spin_unlock(&d->lock);
        return;
    }
    kel_hal* kh = d->sc->sc_hal;
    const uint8_t c = d->cur_antcfg;
    // The readings are credited to cur_antcfg, so that field must not change unless the chip has
    // really switched.
    for (uint32_t chain = 0; chain < 3; chain++)
        d->cfg_rssi[chain][c] = rs->rs_rssi_ctl[chain];
    const uint64_t now = kh->kh_get_tsf64(kh);
    d->cfg_tsf[c] = now;
    if (d->antdiv_state == KEL_ANTDIV_IDLE) {
        if (now - d->last_switch_tsf > d->min_dwell_us) {
            int8_t m = rs->rs_rssi_ctl[0];
            for (uint32_t chain = 1; chain < 3; chain++)
                if (rs->rs_rssi_ctl[chain] != kNoRssi && rs->rs_rssi_ctl[chain] < m)
                    m = rs->rs_rssi_ctl[chain];
            const uint8_t next = next_cfg(d, c);
            // The weakest reading decides: with a trigger of 20, readings of 25, 18 and 30 give 18
            // and start a scan. The configuration left behind becomes best_antcfg, which marks
            // where the round ends.
            if (m < d->rssi_trig && select_cfg(d, next)) {
                d->best_antcfg = c;
                d->cur_antcfg = next;
                d->last_switch_tsf = now;
                d->antdiv_state = KEL_ANTDIV_SCAN;
                kel_debug_print(d->sc, d->sc->sc_config.ant_div_dbg, "%s: select_antcfg = %d, antdiv_state=idle\n", __func__,
                                (int)next);
                text(d->sc, "SlowAntDiv: select_antcfg = %d\n", (int)next);
            }
        }
    } else if (now - d->last_switch_tsf >= d->settle_us) {
        // Until the settle time is over, beacons only update the readings. A scan from 0 sets 1;
        // the next one in turn would be 0 again, so both have been heard and settle() can compare
        // them.
        const uint8_t next = next_cfg(d, c);
        if (next == d->best_antcfg) {
            settle(d);
            // Restarts the dwell time even if settle() changed nothing, so that weak beacons
            // cannot set off the next scan at once.
            d->last_switch_tsf = now;
            d->antdiv_state = KEL_ANTDIV_IDLE;
        } else if (select_cfg(d, next)) {
            d->cur_antcfg = next;
            d->last_switch_tsf = now;
            text(d->sc, "SlowAntDiv: select ant cfg = %d\n", (int)next);
        }
    }
    os_spin_unlock(&d->lock);
}

void kel_scan_antdiv_suspend(kel_dev* sc)
{
    if (!(kel_dev_flags3(sc) & KEL_F3_SLOW_ANTDIV))
        return;
    kel_slow_antdiv* d = &sc->sc_antdiv;
    kdl_os_spin_lock(&d->lock);
    if (d->running) {
        // From here on beacons are ignored, so readings taken off-channel do not enter the
        // comparison. If the switch to the default succeeds, cur_antcfg follows it, and that is
        // what resume puts back in force.
        d->suspended = 1;
        if (select_cfg(d, d->def_antcfg))
            d->cur_antcfg = d->def_antcfg;
    }
    os_spin_unlock(&d->lock);
}

void kel_scan_antdiv_resume(kel_dev* sc)
{
    if (!(kel_dev_flags3(sc) & KEL_F3_SLOW_ANTDIV))
        return;
    kel_slow_antdiv* d = &sc->sc_antdiv;
    kdl_os_spin_lock(&d->lock);
    d->suspended = 0;
    // The channel changes' resets put the image's configuration back in
    // force; back home, the one diversity holds goes in force again, so that
    // its beacons are not taken for another configuration's.
    if (d->running)
        select_cfg(d, d->cur_antcfg);
    os_spin_unlock(&d->lock);
}
